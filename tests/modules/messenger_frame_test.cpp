/*
 * Checks the byte layout that messages have on a link, in both directions. A message is turned
 * into bytes by messenger_frame, compared word by word or handed back through
 * messenger_framemessage, and then fetched from the receiver it was addressed to. Hand-built and
 * damaged frames go down the same path to show that a refused frame leaves nothing behind. The
 * stream tests put a scripted transport below the reader, so that a test decides where one read
 * ends and the next begins. The script and the captured session names are globals, because the
 * callbacks that use them get no pointer to the test; they are reset before use.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "messenger_fixture.h"
#include "modules/messenger/messenger_link.h"

namespace {

using Bytes = std::vector<u8>;

// Least significant byte first, whatever the host's order: 0x00337876 becomes 'v', 'x', '3', 0.
void Put32(Bytes& b, u32 v) {
  for (int i = 0; i < 4; i++) b.push_back(static_cast<u8>(v >> (8 * i)));
}
// Appends the text, its zero byte and padding up to a multiple of 4 of the whole buffer, so the
// buffer must be aligned when the text starts. "set" takes 4 bytes, "abcd" takes 8.
void PutText(Bytes& b, const std::string& s) {
  for (char c : s) b.push_back(static_cast<u8>(c));
  b.push_back(0);
  while (b.size() % 4) b.push_back(0);
}
// The top byte is widened to unsigned before its shift, since a value of 0x80 or more shifted by
// 24 would not fit an int. The lower three fit.
u32 Get32(const u8* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24); }

class Frames : public msgtest::Fixture {
 protected:
  // Once for both suites of this file: a second app_init would orphan the
  // first main memory object.
  static void SetUpTestSuite() {
    // The comma expression runs app_init and yields true; as the initialiser of a function-local
    // static it runs on the first call and is skipped when the second suite starts.
    static bool done = (app_init(&g_app), true);
    (void)done;
  }
  void SetUp() override {
    Fixture::SetUp();
    sink_ = messenger_addreceiver(&m_, Main(), "sink");
    worker_ = NewWorker();
    lamps_ = messenger_addreceiver(&m_, worker_, "lamps");
    // The receiver on the worker was added from another thread's context, so one round of all
    // threads runs before a test sends to "lamps".
    Pump();
  }

  // A message made by hand, as a module of this instance would have it.
  message* Make(const char* dest) {
    message* msg = messenger_newmessage(&m_, Main(), sink_, dest);
    return msg;
  }
  // The frame comes from the messenger's memory object and has to go back there, so it is copied
  // first. The message stays the caller's.
  Bytes Frame(message* msg) {
    u32 len = 0;
    u8* f = messenger_frame(&m_, msg, &len);
    Bytes b(f, f + len);
    memory_tfree(m_.mem, f);
    return b;
  }
  // Also gives the message back through the main thread's context, so msg must not be used after
  // this call.
  Bytes FrameAndFree(message* msg) {
    Bytes b = Frame(msg);
    messenger_releasemsg(&m_, Ctx(Main()), msg);
    return b;
  }
  // The full address of a receiver of this instance. A frame with another instance's name in front
  // would be dropped instead of delivered.
  std::string Own(const char* rec) { return std::string(m_.hostname) + "." + rec; }

  // Everything the sink received since the last call, as copies.
  struct Got {
    std::string name, sender, destaddr;
    u8 origin;
    u32 originid, ip;
    std::vector<std::pair<u32, std::string>> params;  // type, value text
  };
  // Empties the receiver; id 0 stands for the sink. The values are copied out because fetching the
  // next message releases the one before it.
  std::vector<Got> Received(u32 id = 0) {
    std::vector<Got> out;
    while (message* msg = messenger_getmessage(&m_, Main(), id ? id : sink_)) {
      Got g{msg->name ? msg->name : "",
            msg->senderaddr ? msg->senderaddr : "",
            msg->destaddr ? msg->destaddr : "",
            msg->origin,
            msg->originid,
            msg->ip,
            {}};
      for (u32 i = 0; i < msg->count; i++) {
        const msgparam& p = msg->params[i];
        // Ints, strings and data get an entry; a parameter of another type leaves none. Data is
        // copied by its length, held in ival, because it may contain zero bytes.
        if (p.type == MSG_INT) g.params.push_back({p.type, std::to_string(p.ival)});
        if (p.type == MSG_STRING) g.params.push_back({p.type, p.str});
        if (p.type == MSG_DATA) g.params.push_back({p.type, std::string(static_cast<char*>(p.ptr), p.ival)});
      }
      out.push_back(g);
    }
    return out;
  }

  u32 sink_ = 0, lamps_ = 0;
  hostthread* worker_ = nullptr;
};

// Without name or parameters the frame is 32 bytes of header, 8 zero bytes and two empty texts of
// 4 bytes each: sender at 40, destination at 44, length 48.
TEST_F(Frames, EmptyMessageIsTheSmallestFrame) {
  // Built by hand, since messenger_newmessage would fill in a sender and a destination.
  message* msg = static_cast<message*>(memory_allocz(m_.mem, sizeof(message)));
  msg->mem = m_.mem;
  msg_init(msg);
  u32 len = 0;
  u8* f = messenger_frame(&m_, msg, &len);
  Bytes want;
  Put32(want, 0x00337876);  // "vx3\0"
  Put32(want, 48);
  Put32(want, 0);
  Put32(want, 0);
  Put32(want, 40);  // sender
  Put32(want, 44);  // destination
  Put32(want, 0);
  Put32(want, 0);
  // The eight words above make 32 bytes; the remaining 16, the zeros behind the records and both
  // empty texts, are zero.
  want.resize(48, 0);
  ASSERT_EQ(len, 48u);
  EXPECT_EQ(Bytes(f, f + len), want);
  memory_tfree(m_.mem, f);
  // This message did not come from the messenger, so its contents and its block are freed here in
  // two steps.
  msg_clear(msg);
  memory_free(m_.mem, msg);
}

// Compares a whole frame with bytes worked out by hand, so that a change of layout shows even when
// writer and reader change together.
TEST_F(Frames, NamedMessageGoldenBytes) {
  message* msg = Make("peer.lamps");
  msg_setname(msg, "set");
  msg_setsenderaddr(msg, "me.x");
  msg_addint(msg, 0x11223344);
  msg_addstring(msg, "abcd");
  msg_adddata(msg, "\x01\x02\x03\x04\x05", 5);
  Bytes f = FrameAndFree(msg);

  // Header 32, three records 36, zeros 8: the string area starts at 76.
  Bytes want;
  // Header words in order: magic, length, kind, offsets of name, sender and destination, parameter
  // count, and a zero. Offsets count from the start of the frame.
  Put32(want, 0x00337876);
  Put32(want, 128);
  Put32(want, 1);
  Put32(want, 76 + 8 + 12);  // name after "me.x" (8) and "peer.lamps" (12)
  Put32(want, 76);
  Put32(want, 84);
  Put32(want, 3);
  Put32(want, 0);
  Put32(want, 2), Put32(want, 0x11223344), Put32(want, 0);
  Put32(want, 3), Put32(want, 100), Put32(want, 0);  // "abcd" takes 8
  Put32(want, 4), Put32(want, 108), Put32(want, 5);  // 5 bytes take 8
  Put32(want, 0), Put32(want, 0);
  PutText(want, "me.x");
  PutText(want, "peer.lamps");
  PutText(want, "set");
  PutText(want, "abcd");
  for (u8 c : {1, 2, 3, 4, 5, 0, 0, 0}) want.push_back(c);
  // The data ends at 108 + 8 = 116, and the length is rounded up to the next multiple of 16, which
  // is 128.
  want.resize(128, 0);
  EXPECT_EQ(f, want);
  // A null result means the frame is sound; a refusal returns something other than null.
  EXPECT_EQ(messenger_framecheck(f.data(), static_cast<u32>(f.size())), nullptr);
}

// Sends parameters out and back in. Neither the pointer nor the wide string has an entry in the
// expected list.
TEST_F(Frames, ParametersRoundTrip) {
  const u16 wide[] = {'h', 'i', 0};
  message* msg = Make(Own("sink").c_str());
  msg_setname(msg, "cmd");
  msg_addint(msg, 0xFFFFFFFFu);
  msg_addpointer(msg, this);  // means nothing in another process: skipped
  msg_addstring(msg, "abc");
  msg_addstring(msg, "abcd");
  msg_addstring(msg, "");
  msg_addwstring(msg, wide);
  // Lengths 0 to 5 cover empty data and both sides of the 4-byte padding. The bytes include a zero
  // and values above 0x7F, which would expose handling as text or as signed numbers.
  for (u32 n = 0; n <= 5; n++) msg_adddata(msg, "\x00\xFF\x7F\x80\x01", n);
  // A last int behind the data shows that the records still line up after values of uneven length.
  msg_addint(msg, 7);
  Bytes f = FrameAndFree(msg);
  ASSERT_TRUE(messenger_framemessage(&m_, f.data(), static_cast<u32>(f.size()), 0x7F000001, 42));
  auto got = Received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "cmd");
  EXPECT_EQ(got[0].ip, 0x7F000001u);
  std::vector<std::pair<u32, std::string>> want = {{2, "4294967295"},
                                                   {3, "abc"},
                                                   {3, "abcd"},
                                                   {3, ""},
                                                   {4, std::string("", 0)},
                                                   {4, std::string("\x00", 1)},
                                                   {4, std::string("\x00\xFF", 2)},
                                                   {4, std::string("\x00\xFF\x7F", 3)},
                                                   {4, std::string("\x00\xFF\x7F\x80", 4)},
                                                   {4, std::string("\x00\xFF\x7F\x80\x01", 5)},
                                                   {2, "7"}};
  EXPECT_EQ(got[0].params, want);
}

TEST_F(Frames, NumberedMessageKeepsItsNumber) {
  message* msg = Make(Own("sink").c_str());
  msg_setnumber(msg, 0xCAFE);
  Bytes f = FrameAndFree(msg);
  ASSERT_TRUE(messenger_framemessage(&m_, f.data(), static_cast<u32>(f.size()), 0, 1));
  // The message stays valid until the next fetch from this receiver, so it is inspected in place.
  message* got = messenger_getmessage(&m_, Main(), sink_);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->kind, static_cast<u32>(MSG_NUMBERED));
  EXPECT_EQ(got->number, 0xCAFEu);
}

TEST_F(Frames, ArrivalIsStampedWithTheLinkWhateverTheSenderClaims) {
  // The peer writes our own name as its sender: the origin still says link,
  // and a link that is not (or no longer) a pipe of this user is trusted as
  // a TCP peer.
  message* msg = Make(Own("sink").c_str());
  msg_setname(msg, "debugfile");
  Bytes f = FrameAndFree(msg);
  // The sender's offset is at byte 16. With no parameters its text follows the header and the 8
  // zeros: 32 + 8 = 40.
  EXPECT_EQ(Get32(f.data() + 16), 40u);
  ASSERT_TRUE(messenger_framemessage(&m_, f.data(), static_cast<u32>(f.size()), 0, 77));
  auto got = Received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].sender, Own("sink"));
  EXPECT_EQ(got[0].origin, MSG_ORIGIN_REMOTE);
  EXPECT_EQ(got[0].originid, 77u);
}

TEST_F(Frames, DestinationLosesItsFirstPartOnlyWithTwoDots) {
  struct Case {
    const char* dest;
    const char* written;
  };
  // "A.B.lamps" loses "A."; "A.lamps" has one dot and stays whole, as a cut would leave a bare
  // receiver name.
  const Case cases[] = {{"A.B.lamps", "B.lamps"}, {"A.lamps", "A.lamps"}};
  for (const Case& c : cases) {
    message* msg = Make(c.dest);
    Bytes f = FrameAndFree(msg);
    // Byte 20 of the header holds the destination's offset.
    EXPECT_STREQ(reinterpret_cast<const char*>(f.data() + Get32(f.data() + 20)), c.written) << c.dest;
  }
}

TEST_F(Frames, ReceiptRoutesToMainAndWorkerReceivers) {
  // A worker receiver of an ordinary name gets its frame.
  message* msg = Make(Own("lamps").c_str());
  msg_setname(msg, "set");
  Bytes f = FrameAndFree(msg);
  ASSERT_TRUE(messenger_framemessage(&m_, f.data(), static_cast<u32>(f.size()), 0, 1));
  // The receiver belongs to a worker, so the message reaches it through a hand-over that the
  // thread passes carry out.
  Pump();
  EXPECT_EQ(Drain(worker_, lamps_), std::vector<std::string>{"set"});

  // Another instance's address is not delivered here, nor kept for an
  // instance that no link reaches.
  msg = Make("other.sink");
  msg_setname(msg, "x");
  f = FrameAndFree(msg);
  // Must exist before the frame is handed in, so that it catches the line logged about the drop.
  testutil_capture cap;
  // True says that the frame was sound, not that somebody received it; the checks below show that
  // it was dropped.
  ASSERT_TRUE(messenger_framemessage(&m_, f.data(), static_cast<u32>(f.size()), 0, 1));
  EXPECT_TRUE(Received().empty());
  EXPECT_EQ(m_.undeliveredcount, 0u);
  EXPECT_NE(cap.text().find("frame to other.sink dropped: no link to it"), std::string::npos) << cap.text();
}

std::vector<std::string> g_sessionframes;
void CaptureSession(messenger*, message* msg, u8) { g_sessionframes.push_back(msg->destrec); }

// A session receiver on the main thread gets its frame through the sessionsend hook. The same kind
// of name on a worker gets nothing, and its frame is not kept as undelivered either.
TEST_F(Frames, SessionReceiversOnlyOnTheMainThread) {
  m_.layers.sessionsend = CaptureSession;
  // The list is a global and would otherwise carry names over when the test is repeated in one
  // process.
  g_sessionframes.clear();
  messenger_addreceiver(&m_, Main(), "websess_main");
  messenger_addreceiver(&m_, worker_, "websess_worker");
  Pump();
  for (const char* rec : {"websess_main", "websess_worker"}) {
    message* msg = Make(Own(rec).c_str());
    msg_setname(msg, "n");
    Bytes f = FrameAndFree(msg);
    ASSERT_TRUE(messenger_framemessage(&m_, f.data(), static_cast<u32>(f.size()), 0, 1));
  }
  Pump();
  EXPECT_EQ(g_sessionframes, std::vector<std::string>{"websess_main"});
  EXPECT_EQ(m_.undeliveredcount, 0u);
}

// A sound frame to the sink with every kind of field, for the hostile cases.
Bytes Sample(Frames* t, const std::string& dest) {
  // Two records follow the header: the string's at 32, with its offset at 36, and the data's at
  // 44, with its offset at 48 and its length at 52. After 8 zeros the texts begin at 64.
  Bytes b;
  Put32(b, 0x00337876);
  Put32(b, 0);  // length, below
  Put32(b, 1);
  Put32(b, 0);  // name offset, below
  Put32(b, 0);
  Put32(b, 0);
  Put32(b, 2);
  Put32(b, 0);
  Put32(b, 3), Put32(b, 0), Put32(b, 0);
  Put32(b, 4), Put32(b, 0), Put32(b, 3);
  Put32(b, 0), Put32(b, 0);
  // Fills in a field once its value is known. Called just before a text is appended, b.size() is
  // that text's offset: the sender gets 64, and its 8 bytes put the destination at 72.
  auto at = [&](u32 field, u32 v) {
    for (int i = 0; i < 4; i++) b[field + i] = static_cast<u8>(v >> (8 * i));
  };
  at(16, static_cast<u32>(b.size()));
  PutText(b, "peer.x");
  at(20, static_cast<u32>(b.size()));
  PutText(b, dest);
  at(12, static_cast<u32>(b.size()));
  PutText(b, "cmd");
  at(36, static_cast<u32>(b.size()));
  PutText(b, "text");
  at(48, static_cast<u32>(b.size()));
  for (u8 c : {1, 2, 3, 0}) b.push_back(c);
  while (b.size() % 16) b.push_back(0);
  // The length goes in last because it includes the padding to a multiple of 16.
  at(4, static_cast<u32>(b.size()));
  (void)t;
  return b;
}

// Each case spoils one word of a sound frame. Both the check and the delivery must refuse it, and
// nothing may reach the sink or the undelivered messages.
TEST_F(Frames, HostileFramesAreRefusedWhole) {
  Bytes good = Sample(this, Own("sink"));
  u32 len = static_cast<u32>(good.size());
  ASSERT_EQ(messenger_framecheck(good.data(), len), nullptr);
  struct Case {
    const char* what;
    u32 field;  // byte offset of a u32 to replace
    u32 value;
  };
  // 47 is one below the smallest frame and 50 is no multiple of 16. The count past the end is one
  // record more than fits behind header and zeros. An offset of len is the first byte outside, and
  // 0xFFFFFFFC added to an offset in 32 bits wraps round to 4 below it.
  const Case cases[] = {
      {"length 0", 4, 0},
      {"length 47", 4, 47},
      {"length 50", 4, 50},
      {"length beyond the bytes", 4, len + 16},
      {"huge length", 4, 0xFFFFFFF0u},
      {"huge count", 24, 0x20000000u},
      {"count past the end", 24, (len - 40) / 12 + 1},
      {"sender outside", 16, len},
      {"destination outside", 20, 0xFFFFFFFFu},
      {"name outside", 12, len + 4},
      {"text outside", 36, len},
      {"data offset outside", 48, len},
      {"data length outside", 52, len},
      {"data wrapping round", 52, 0xFFFFFFFCu},
  };
  for (const Case& c : cases) {
    Bytes f = good;
    for (int i = 0; i < 4; i++) f[c.field + i] = static_cast<u8>(c.value >> (8 * i));
    EXPECT_NE(messenger_framecheck(f.data(), len), nullptr) << c.what;
    EXPECT_FALSE(messenger_framemessage(&m_, f.data(), len, 0, 1)) << c.what;
  }
  // Texts without their zero byte before the end of the frame.
  Bytes f = good;
  // Overwrites from the string parameter to the end, so its offset is still inside the frame but
  // no zero byte follows.
  for (u32 i = Get32(f.data() + 36); i < len; i++) f[i] = 'x';
  EXPECT_NE(messenger_framecheck(f.data(), len), nullptr) << "missing zero byte";
  f = good;
  f[0] = 'w';
  EXPECT_NE(messenger_framecheck(f.data(), len), nullptr) << "magic";
  EXPECT_TRUE(Received().empty());
  EXPECT_EQ(m_.undeliveredcount, 0u);

  // The untouched frame still passes after all the refusals, so they left no state that blocks
  // later ones.
  EXPECT_TRUE(messenger_framemessage(&m_, good.data(), len, 0, 1));
  auto got = Received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].params, (std::vector<std::pair<u32, std::string>>{{3, "text"}, {4, std::string("\1\2\3", 3)}}));
}

TEST_F(Frames, MutatedFramesNeverReadOutside) {
  Bytes good = Sample(this, Own("sink"));
  // A fixed seed makes every run go through the same frames, so a failure can be repeated.
  std::mt19937 rng(12345);
  u32 accepted = 0;
  for (int i = 0; i < 10000; i++) {
    Bytes f = good;
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; e++) {
      u32 at = rng() % f.size();
      switch (rng() % 3) {
        case 0: f[at] = static_cast<u8>(rng()); break;
        case 1: f[at] ^= static_cast<u8>(1u << (rng() % 8)); break;
        default: {  // a whole field, mostly in the header and records
          // 14 words are the 32 bytes of header and the two 12-byte records. Half of the values
          // are random, the other half lie within 7 bytes below the frame's size, where a bounds
          // check is off by one most easily.
          u32 field = (rng() % 14) * 4;
          u32 v = rng() % 2 ? rng() : static_cast<u32>(f.size()) - (rng() % 8);
          for (int k = 0; k < 4; k++) f[field + k] = static_cast<u8>(v >> (8 * k));
        }
      }
    }
    // The frame is handed over with exactly its bytes, so that ASan sees
    // any read past them.
    u32 len = static_cast<u32>(f.size()) - (rng() % 5 == 0 ? 16 : 0);
    // About one copy in five lacks its last 16 bytes, so an unedited length field then claims more
    // than the buffer holds.
    u8* exact = static_cast<u8*>(malloc(len));
    memcpy(exact, f.data(), len);
    if (messenger_framemessage(&m_, exact, len, 0, 1)) accepted++;
    free(exact);
    // Takes out what was accepted, so that messages do not pile up in the sink over the rounds.
    Received();
  }
  // Both bounds together show that the edits reached the accepting and the refusing path.
  EXPECT_GT(accepted, 0u);
  EXPECT_LT(accepted, 10000u);
}

// The stream rule over a scripted transport.
struct Script {
  std::deque<Bytes> chunks;  // each read returns at most one chunk
  bool closed = false;
};
Script g_script;
// Returns the bytes copied, -2 when nothing is there for now and -1 when the peer has closed. A
// chunk larger than n stays in front with its rest for the next read.
i32 ScriptRead(u64, void* buf, u32 n) {
  if (g_script.chunks.empty()) return g_script.closed ? -1 : -2;
  Bytes& c = g_script.chunks.front();
  u32 take = static_cast<u32>(std::min<size_t>(n, c.size()));
  memcpy(buf, c.data(), take);
  c.erase(c.begin(), c.begin() + take);
  if (c.empty()) g_script.chunks.pop_front();
  return static_cast<i32>(take);
}
i32 ScriptWrite(u64, const void*, u32 n) { return static_cast<i32>(n); }
const linkio kScriptIo = {ScriptRead, ScriptWrite, "socketrec"};

// Reads frames for a link that the messenger does not know: link_ is filled in by hand, and the
// script ignores its handle.
class Stream : public Frames {
 protected:
  void SetUp() override {
    Frames::SetUp();
    g_script = Script{};
    link_.id = 99;
    link_.handle = 1;
  }
  void TearDown() override {
    // kept holds the bytes of an unfinished frame. As link_ is in no table of the messenger, it is
    // freed here, while its memory object still exists.
    if (link_.kept != nullptr) memory_free(m_.mem, link_.kept);
    messenger_close(&m_);
    Frames::TearDown();
  }
  Bytes Named(const char* name, u32 databytes = 0) {
    message* msg = Make(Own("sink").c_str());
    msg_setname(msg, name);
    if (databytes) {
      std::string d(databytes, 'q');
      msg_adddata(msg, d.data(), databytes);
    }
    return FrameAndFree(msg);
  }
  std::vector<std::string> Names() {
    std::vector<std::string> n;
    for (auto& g : Received()) n.push_back(g.name);
    return n;
  }
  // One read pass, as on one tick: 0 when the link goes on, -1 when the peer closed, -3 when the
  // stream is broken.
  i32 Pass() { return messenger_framestream(&m_, &link_, &kScriptIo); }
  hostlink link_{};
};

TEST_F(Stream, EverySplitOfTwoFramesDeliversBothInOrder) {
  Bytes a = Named("first"), b = Named("second");
  Bytes both = a;
  both.insert(both.end(), b.begin(), b.end());
  for (size_t k = 0; k <= both.size(); k++) {
    g_script.chunks = {Bytes(both.begin(), both.begin() + k)};
    // With an empty chunk ScriptRead would return 0, which is neither data nor its -2 for nothing
    // yet.
    if (k == 0) g_script.chunks.clear();
    ASSERT_EQ(Pass(), 0);
    // The rest arrives in a later pass, as it would on the next tick.
    if (k < both.size()) g_script.chunks = {Bytes(both.begin() + k, both.end())};
    ASSERT_EQ(Pass(), 0);
    EXPECT_EQ(Names(), (std::vector<std::string>{"first", "second"})) << "split at " << k;
    // The same link serves all splits, so a leftover byte would spoil the next one.
    EXPECT_EQ(link_.keptlen, 0u);
  }
}

TEST_F(Stream, FrameOverThreeReadsArrivesOnceAfterTheThird) {
  Bytes a = Named("one");
  // The first piece of 5 bytes ends inside the length field, before the frame's size is known.
  // Frames have at least 48 bytes, so t is at least 16 and the second piece is not empty.
  size_t t = a.size() / 3;
  g_script.chunks = {Bytes(a.begin(), a.begin() + 5)};
  EXPECT_EQ(Pass(), 0);
  g_script.chunks = {Bytes(a.begin() + 5, a.begin() + t)};
  EXPECT_EQ(Pass(), 0);
  EXPECT_TRUE(Names().empty());
  g_script.chunks = {Bytes(a.begin() + t, a.end())};
  EXPECT_EQ(Pass(), 0);
  EXPECT_EQ(Names(), std::vector<std::string>{"one"});
}

// 300000 bytes of data need far more than the 65536 the receive buffer may keep, and come in about
// a hundred pieces.
TEST_F(Stream, LargeFrameGrowsTheBufferAndArrivesWhole) {
  Bytes big = Named("big", 300000);
  Bytes small = Named("after");
  // Arrives in pieces smaller than the buffer, over several passes.
  for (size_t at = 0; at < big.size(); at += 3000) {
    g_script.chunks = {Bytes(big.begin() + at, big.begin() + std::min(big.size(), at + 3000))};
    ASSERT_EQ(Pass(), 0);
  }
  g_script.chunks = {small};
  ASSERT_EQ(Pass(), 0);
  auto got = Received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].params.at(0).second, std::string(300000, 'q'));
  EXPECT_EQ(got[1].name, "after");
  EXPECT_LE(messenger_links(&m_)->recvcap, 65536u) << "the grown buffer goes back once the frame is through";
}

TEST_F(Stream, BrokenStreamsEndTheLink) {
  Bytes good = Named("ok");
  struct Case {
    const char* what;
    u32 field;
    u32 value;
  };
  const Case cases[] = {
      {"bad magic", 0, 0x00337877},
      {"length 0 would never advance", 4, 0},
      {"length 47", 4, 47},
      {"length not a multiple of 16", 4, 56},
      {"length beyond the cap", 4, 0xFFFFFFF0u},
      {"sender outside", 16, 4096},
      {"one step beyond the largest frame", 4, FRAME_MAX + 16},
  };
  for (const Case& c : cases) {
    Bytes f = good;
    for (int i = 0; i < 4; i++) f[c.field + i] = static_cast<u8>(c.value >> (8 * i));
    g_script = Script{};
    // The frame before the broken one is delivered; the one behind it must not be, since after a
    // break nothing tells where a frame begins.
    g_script.chunks = {good, f, good};
    EXPECT_EQ(Pass(), -3) << c.what;
    EXPECT_EQ(Names(), std::vector<std::string>{"ok"}) << c.what;
    EXPECT_LE(messenger_links(&m_)->recvcap, 65536u) << c.what << ": no growth for a length that is refused";
    // The link is reused for the next case, so what it kept of the broken stream is freed and
    // forgotten.
    if (link_.kept != nullptr) memory_free(m_.mem, link_.kept);
    link_.kept = nullptr;
    link_.keptlen = 0;
  }
  g_script = Script{};
  g_script.closed = true;
  EXPECT_EQ(Pass(), -1);
}

}  // namespace
