// What peers can make the hub hold, flooded from one address and from
// several while another peer is served: answers to links that never read,
// frames that never come whole, and the budget that bounds them together.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "modules/messenger/messenger_link.h"
#include "modules/messenger/messenger_tcp.h"
#include "net_fixture.h"
#include "runtime/os/os_system.h"
#include "runtime/rtctx.h"
#include "support/memcheck.h"

namespace {

using nettest::Fixture;

constexpr u32 kAnswer = 2048;  // data bytes of each answer of the worker's receiver

class PeerMemory : public Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    wmem_ = memory_new();
    cal_init(&wclock_);
    pic_.mem = wmem_;
    pic_.clock = &wclock_;
    lamps_ = messenger_addreceiver(&a_.m, &pic_, "lamps");
    Pump();
  }
  void TearDown() override {
    Fixture::TearDown();  // a_ first: its table names the worker's memory
    memory_freemem(wmem_);
  }

  // A link accepted from ip whose peer is the test: the test's end of it.
  int Link(const std::string& name, u32 ip) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
    fds_.push_back(sv[1]);
    EXPECT_NE(tcplink_register(&a_.m, sv[0] + 1, LINK_TCPACCEPTED, 0, name.c_str(), ip), nullptr);
    return sv[1];
  }
  // n frames of "intlist" from the peer named name to a_'s "lamps".
  std::string Requests(const std::string& name, u32 n) {
    message* msg = messenger_newmessage(&a_.m, &a_.host, a_.probe, "lamps");
    msg_setname(msg, "intlist");
    msg->destaddr = msg_storestring(msg, (std::string(a_.m.hostname) + ".lamps").c_str());
    msg->senderaddr = msg_storestring(msg, (name + ".sink").c_str());
    msg->senderrec = msg_storestring(msg, "sink");
    u32 len = 0;
    u8* f = messenger_frame(&a_.m, msg, &len);
    EXPECT_NE(f, nullptr);
    std::string s;
    for (u32 i = 0; i < n; i++) s.append(reinterpret_cast<const char*>(f), len);
    memory_tfree(a_.m.mem, f);
    messenger_releasemsg(&a_.m, a_.m.threads[0].load(), msg);
    return s;
  }
  // A frame of n bytes (a multiple of 16, at least 256) from the peer named
  // from to to's receiver "x", its data filled with fill.
  std::string Relay(const std::string& from, const std::string& to, u32 n, char fill) {
    std::string f;
    for (u32 data = n - 128; f.size() != n && data < n; data += 4) {
      message* msg = messenger_newmessage(&a_.m, &a_.host, a_.probe, (to + ".x").c_str());
      msg_setname(msg, "junk");
      msg->senderaddr = msg_storestring(msg, (from + ".probe").c_str());
      const std::string bytes(data, fill);
      msg_adddata(msg, bytes.data(), data);
      u32 len = 0;
      u8* b = messenger_frame(&a_.m, msg, &len);
      EXPECT_NE(b, nullptr);
      if (b != nullptr && len == n) f.assign(reinterpret_cast<const char*>(b), len);
      if (b != nullptr) memory_tfree(a_.m.mem, b);
      messenger_releasemsg(&a_.m, a_.m.threads[0].load(), msg);
    }
    EXPECT_EQ(f.size(), n);
    return f;
  }
  // Writes all of s to fd while the hub runs.
  void SendAll(int fd, const std::string& s) {
    size_t off = 0;
    PumpUntil([&] {
      ssize_t w = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (w > 0) off += static_cast<size_t>(w);
      return off == s.size();
    });
    EXPECT_EQ(off, s.size());
  }
  // Whatever waits on fd.
  static std::string Take(int fd) {
    std::string got;
    char b[65536];
    for (ssize_t r; (r = recv(fd, b, sizeof(b), MSG_DONTWAIT)) > 0;) got.append(b, static_cast<size_t>(r));
    return got;
  }
  // The worker answers what waits for it, each with kAnswer bytes.
  void Serve() {
    static const std::string data(kAnswer, 'd');
    while (message* msg = messenger_getmessage(&a_.m, &pic_, lamps_)) {
      message* ok = messenger_newmessage(&a_.m, &pic_, lamps_, msg->senderaddr);
      msg_setname(ok, "intlist");
      msg_adddata(ok, data.data(), kAnswer);
      messenger_sendmessage(&a_.m, ok);
    }
  }
  bool Has(const std::string& name) { return messenger_findlink(&a_.m, name.c_str()) != nullptr; }
  // The link's request is answered (the worker serving) within the pumps.
  bool Answered(int fd, u32 pumps = 200) {
    std::string answer;
    return PumpUntil(
        [&] {
          Serve();
          answer += Take(fd);
          return answer.find("intlist") != std::string::npos;
        },
        pumps);
  }
  // A new link of the address asks once and is read and answered.
  bool NewLinkAnswered(u32 ip) {
    const int again = Link("again", ip);
    const std::string ask = Requests("again", 1);
    send(again, ask.data(), ask.size(), MSG_NOSIGNAL);
    return Answered(again);
  }
  // Messages of the address the hub holds.
  u32 Asked(u32 ip) const {
    for (const msgbudgetaddr& a : a_.m.budget.addrs)
      if (a.ip == ip && (a.bytes != 0 || a.requests != 0)) return a.requests;
    return 0;
  }
  // Pages of every memory object above the base at their peak.
  u32 Peak() const { return memory_peakpages.load() - base_; }
  void Base() {
    {
      testutil_capture quiet;  // the thread's line buffer is taken once, on its first line
      dbg_printf_i("%u\n", 0);
    }
    a_.Drain();
    base_ = memory_totalpages.load();
    memory_peakpages = base_;
    blocks_[0] = memory_liveblocks(a_.mem);
    blocks_[1] = memory_liveblocks(wmem_);
  }
  // Every block the flood made is given back, and the budget with it (a
  // queue's array, made on its first use, may stay).
  void GivenBack() {
    for (int i = 0; i < 3; i++) Serve(), Pump();  // answers on their way home to the worker
    a_.Drain();
    EXPECT_LE(memory_liveblocks(a_.mem), blocks_[0] + 1);
    EXPECT_LE(memory_liveblocks(wmem_), blocks_[1] + 1);
    EXPECT_EQ(a_.m.budget.total, 0u);
  }

  memory* wmem_ = nullptr;
  appclock wclock_{};
  hostthread pic_{};
  u32 lamps_ = 0;
  u32 base_ = 0;
  u32 blocks_[2] = {};
};

// Links that ask for answers and never read them, from one address and from
// several: each stops being read once about LINK_OUTHOLD waits for it, and
// ends when it takes none of that; a link from another address is answered
// all the while, and the memory comes back.
TEST_F(PeerMemory, LinksThatNeverReadTheirAnswersAreBoundedAndEnd) {
  struct Case {
    const char* what;
    u32 links;
    u32 addresses;
    u32 maxpages;  // the hub's peak through the flood (4 KB pages)
  };
  const Case cases[] = {
      {"one link", 1, 1, 1024},
      {"eight links of one address", 8, 1, 3072},
      {"sixteen links of eight addresses", 16, 8, 6144},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    // One round of the other peer first: every buffer has its working size.
    const int other = Link("other", 0x7F000009u);
    const std::string ask = Requests("other", 1);
    u32 answered = 0;
    auto served = [&] {
      send(other, ask.data(), ask.size(), MSG_NOSIGNAL);
      const u32 want = answered + 1;
      std::string got;
      bool ok = PumpUntil(
          [&] {
            Serve();
            char b[65536];
            for (ssize_t r; (r = recv(other, b, sizeof(b), MSG_DONTWAIT)) > 0;) got.append(b, static_cast<size_t>(r));
            if (got.size() >= kAnswer) answered = want;
            return answered == want;
          },
          100);  // a second of the hub's clock
      return ok;
    };
    ASSERT_TRUE(served());
    std::vector<int> fds;
    std::vector<std::string> names;
    for (u32 i = 0; i < c.links; i++) {
      names.push_back("never" + std::to_string(i));
      fds.push_back(Link(names.back(), 0x7F000001u + i % c.addresses));
    }
    Pump();
    Base();  // the link records stay in the table for the next links
    std::vector<std::string> bursts;
    for (u32 i = 0; i < c.links; i++) bursts.push_back(Requests(names[i], 1000));
    testutil_capture cap;
    // The peers write as long as the hub reads; the other peer is served
    // every few rounds.
    u32 rounds = 0, misses = 0;
    std::vector<size_t> off(c.links, 0);
    while (rounds < 20000 && std::any_of(names.begin(), names.end(), [&](const std::string& n) { return Has(n); })) {
      for (u32 i = 0; i < c.links; i++) {
        ssize_t w = send(fds[i], bursts[i].data() + off[i], bursts[i].size() - off[i], MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) off[i] = (off[i] + static_cast<size_t>(w)) % bursts[i].size();
      }
      Serve();
      Pump(10, 0);
      if (++rounds % 500 == 0 && !served()) misses++;
    }
    const std::string log = cap.text();
    EXPECT_EQ(misses, 0u) << "the other peer went unanswered";
    for (const std::string& n : names) EXPECT_FALSE(Has(n)) << n << " is still linked after " << rounds << " rounds";
    EXPECT_LT(Peak(), c.maxpages) << "the hub grew by " << Peak() << " pages";
    EXPECT_TRUE(served());
    GivenBack();
    EXPECT_NE(log.find("ended: it took none of its answers for 30 s"), std::string::npos) << log.substr(0, 2000);
    EXPECT_LT(std::count(log.begin(), log.end(), '\n'), 20) << log.substr(0, 2000);
  }
}

// Frames that never come whole: the head of the largest frame and most of
// it (or a few bytes of it), then a byte every 20 s. Each link ends LINK_FRAMEMS after its frame's
// first byte, its bytes given back, and a byte now and then costs no copy of
// the frame; links of one address hold no more than
// its share meanwhile, and another address still links and is read.
TEST_F(PeerMemory, PartialFramesEndAtTheirDeadlineWithinTheBudget) {
  struct Case {
    const char* what;
    u32 links;
    u32 addresses;
    u32 body;    // bytes of the frame sent at once
    bool turns;  // links past their address's share are first read once another's frame ended
  };
  const Case cases[] = {
      {"one link, a byte short", 1, 1, FRAME_MAX - 1, false},
      {"four links of one address", 4, 1, 3u << 20, true},
      {"eight links of four addresses", 8, 4, 3u << 20, false},
      {"the head of the largest frame and a few bytes", 1, 1, 64, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    std::string frame = Requests("x", 1);
    frame[4] = 0, frame[5] = 0, frame[6] = 0x40, frame[7] = 0;  // FRAME_MAX
    frame.resize(FRAME_MAX, 'p');
    std::vector<int> fds;
    std::vector<std::string> names;
    std::vector<size_t> off(c.links, 0);
    for (u32 i = 0; i < c.links; i++) {
      names.push_back("trickle" + std::to_string(i));
      fds.push_back(Link(names.back(), 0x7F000001u + i % c.addresses));
    }
    const int other = Link("other", 0x7F000009u);
    const std::string ask = Requests("other", 1);
    // The other peer is answered within a second of the hub's clock.
    auto served = [&] {
      send(other, ask.data(), ask.size(), MSG_NOSIGNAL);
      return PumpUntil(
          [&] {
            Serve();
            char b[65536];
            return recv(other, b, sizeof(b), MSG_DONTWAIT) > 0;
          },
          100);
    };
    ASSERT_TRUE(served());  // one round first: every buffer has its working size
    Pump();
    Base();
    u64 most = 0;
    u32 mostaddr = 0;
    testutil_capture cap;
    // As much as the hub reads of the first bytes, then a byte each 20 s.
    for (u32 round = 0; round < 2000; round++) {
      for (u32 i = 0; i < c.links; i++) {
        if (off[i] >= c.body || !Has(names[i])) continue;
        ssize_t w = send(fds[i], frame.data() + off[i], c.body - off[i], MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) off[i] += static_cast<size_t>(w);
      }
      Pump(1, 0);
      most = std::max(most, a_.m.budget.total);
      for (u32 ip = 0; ip < c.addresses; ip++)
        mostaddr = std::max(mostaddr, messenger_budgetheld(&a_.m, 0x7F000001u + ip));
    }
    EXPECT_TRUE(served()) << "another address is answered within a second";
    std::string log;
    std::optional<testutil_capture> trickling;  // from the second byte on
    for (u32 s = 0; s < 6 && std::any_of(names.begin(), names.end(), [&](const std::string& n) { return Has(n); });
         s++) {
      if (s == 1) {
        log = cap.text();
        trickling.emplace();
      }
      for (u32 i = 0; i < c.links; i++)
        if (off[i] < FRAME_MAX - 1 && Has(names[i])) send(fds[i], frame.data() + off[i]++, 1, MSG_NOSIGNAL);
      PumpUntil([] { return false; }, 20, 1000);
    }
    ASSERT_TRUE(trickling.has_value());
    const std::string trickled = trickling->text();
    log += trickled;
    for (const std::string& n : names) EXPECT_FALSE(Has(n)) << n << " still holds its frame";
    EXPECT_LE(most, MESSENGER_BUDGET);
    EXPECT_LE(mostaddr, MESSENGER_ADDRSHARE);
    // A few bytes make the hub hold a few bytes' block, whatever length their
    // head announced.
    if (c.body < 65536) {
      EXPECT_LE(mostaddr, 65536u * (c.links / c.addresses));
    }
    GivenBack();
    EXPECT_NE(log.find("ended: a frame not whole in 60 s"), std::string::npos) << log.substr(0, 2000);
    // Passes over partial frames held in their own blocks copy nothing and grow
    // no shared buffer, whatever a byte now and then adds to them.
    if (!c.turns) {
      EXPECT_EQ(trickled.find("increase recbuf"), std::string::npos) << trickled.substr(0, 2000);
    }
  }
}

// The budget: an address's share and the total bound every take, a refused
// take leaves nothing taken and says which bound refused it, and what is
// given back is free again.
TEST_F(PeerMemory, TheBudgetBoundsEachAddressAndAll) {
  messenger* m = &a_.m;
  u32 why = BUDGET_TAKEN;
  EXPECT_TRUE(messenger_budgettake(m, 1, MESSENGER_ADDRSHARE));
  EXPECT_FALSE(messenger_budgettake(m, 1, 1, &why)) << "past the address's share";
  EXPECT_EQ(why, BUDGET_SHARE);
  for (u32 ip = 2; ip < MESSENGER_BUDGET / MESSENGER_ADDRSHARE + 1; ip++)
    EXPECT_TRUE(messenger_budgettake(m, ip, MESSENGER_ADDRSHARE));
  // Nothing that holds it can give way: what the addresses hold here is
  // none of a link's or a session's.
  EXPECT_FALSE(messenger_budgettake(m, 99, 1, &why)) << "past the budget";
  EXPECT_EQ(why, BUDGET_TOTAL);
  EXPECT_EQ(m->budget.total, MESSENGER_BUDGET);
  messenger_budgetgive(m, 1, MESSENGER_ADDRSHARE);
  EXPECT_EQ(messenger_budgetheld(m, 1), 0u);
  EXPECT_TRUE(messenger_budgettake(m, 99, 1)) << "given back, taken by another";
  messenger_budgetgive(m, 99, 5) /* more than it holds: never below zero */;
  for (u32 ip = 2; ip < MESSENGER_BUDGET / MESSENGER_ADDRSHARE + 1; ip++)
    messenger_budgetgive(m, ip, MESSENGER_ADDRSHARE);
  EXPECT_EQ(m->budget.total, 0u);
}

// At a full budget the address holding most gives way to one that holds
// less: its links let go of what they hold and end. An address that would
// hold the most itself is refused, and the line says which bound refused.
TEST_F(PeerMemory, AtAFullBudgetTheAddressHoldingMostGivesWay) {
  messenger* m = &a_.m;
  const std::string blob(MESSENGER_ADDRSHARE - (MESSENGER_ADDRSHARE >> 4), 'x');  // 7.5 MB
  const u32 mb = 1u << 20;
  for (u32 i = 0; i < 6; i++) Link("peer" + std::to_string(i), 0x0A000001u + i);
  Link("peer6", 0x0A000005u);  // the fifth address's second link
  Pump();
  auto write = [&](u32 i, u32 n) {
    hostlink* l = messenger_findlink(m, ("peer" + std::to_string(i)).c_str());
    ASSERT_NE(l, nullptr) << i;
    messenger_linkwrite(m, l, reinterpret_cast<const u8*>(blob.data()), n);  // its peer takes none of it
  };
  testutil_capture cap;
  // Four addresses hold most of the budget, the first the most.
  for (u32 i = 0; i < 4; i++) write(i, static_cast<u32>(blob.size()) - i * 65536);
  ASSERT_GT(m->budget.total + 4 * mb, static_cast<u64>(MESSENGER_BUDGET));
  // One that holds nothing is served: the first address gives way.
  write(4, 4 * mb);
  Pump();
  EXPECT_TRUE(Has("peer4"));
  EXPECT_FALSE(Has("peer0"));
  for (u32 i = 1; i < 4; i++) EXPECT_TRUE(Has("peer" + std::to_string(i))) << i;
  EXPECT_LE(m->budget.total, MESSENGER_BUDGET);
  // One that would hold most is refused.
  write(5, static_cast<u32>(blob.size()));
  Pump();
  EXPECT_FALSE(Has("peer5"));
  PumpUntil([] { return false; }, 2, MESSENGER_LINEMS);  // the period's count
  // One past its address's share is refused, with the line that says so.
  write(6, 5 * mb);
  Pump();
  EXPECT_FALSE(Has("peer6"));
  EXPECT_TRUE(Has("peer4"));
  EXPECT_TRUE(Has("peer1"));
  EXPECT_EQ(cap.text(),
            "link to peer0 ended: the peers' memory is full and its address holds most\n"
            "links ended: over the memory budget (1 since the last line)\n"
            "link to peer6 ended: its address holds its share of memory\n");
}

// At a full budget the address that gives way is the one holding most for
// its own slowness (what its links hold waiting), not one whose messages
// are being served: a link that takes its answers as fast as they come is
// never it, however busy it keeps the hub.
TEST_F(PeerMemory, MessagesBeingServedNeverMakeTheirAddressGiveWay) {
  messenger* m = &a_.m;
  const u32 mb = 1u << 20;
  const std::string blob(6 * mb, 'x');
  Link("busy", 0x0A000001u);
  for (u32 i = 0; i < 5; i++) Link("slow" + std::to_string(i), 0x0A000002u + i);
  Link("new", 0x0A000010u);
  Pump();
  message* inservice = messenger_newmessage(m, &a_.host, a_.probe, "sink");
  msg_adddata(inservice, blob.data(), 6 * mb);
  inservice->ip = 0x0A000001u;
  ASSERT_TRUE(messenger_budgetcharge(m, inservice, nullptr));
  auto write = [&](const std::string& name, u32 n) {
    hostlink* l = messenger_findlink(m, name.c_str());
    ASSERT_NE(l, nullptr) << name;
    messenger_linkwrite(m, l, reinterpret_cast<const u8*>(blob.data()), n);  // its peer takes none of it
  };
  write("slow0", 5 * mb);
  for (u32 i = 1; i < 5; i++) write("slow" + std::to_string(i), 4 * mb + 3 * mb / 4);
  ASSERT_GT(m->budget.total + 4 * mb, static_cast<u64>(MESSENGER_BUDGET));
  testutil_capture cap;
  write("new", 4 * mb);
  Pump();
  EXPECT_TRUE(Has("busy"));
  EXPECT_FALSE(Has("slow0")) << "it holds most of what waits";
  for (u32 i = 1; i < 5; i++) EXPECT_TRUE(Has("slow" + std::to_string(i))) << i;
  EXPECT_TRUE(Has("new"));
  messenger_releasemsg(m, m->threads[0].load(), inservice);
}

// A peer's frames for another linked instance wait for it charged to the
// sender's address, not the receiver's: the receiver's share stays whole.
// Those it has not begun to take within LINK_RELAYMS are dropped, with a line
// that names their sender's address, and its link stays.
TEST_F(PeerMemory, RelayedFramesWaitChargedToTheirSender) {
  messenger* m = &a_.m;
  const int sender = Link("sender", 0x0A000001u);
  Link("receiver", 0x0A000002u);
  Pump();
  message* msg = messenger_newmessage(m, &a_.host, a_.probe, "receiver.x");
  msg_setname(msg, "junk");
  msg->senderaddr = msg_storestring(msg, "sender.probe");
  const std::string data(1u << 20, 'j');
  msg_adddata(msg, data.data(), static_cast<u32>(data.size()));
  u32 len = 0;
  u8* f = messenger_frame(m, msg, &len);
  ASSERT_NE(f, nullptr);
  const std::string frames =
      std::string(reinterpret_cast<const char*>(f), len) + std::string(reinterpret_cast<const char*>(f), len);
  memory_tfree(m->mem, f);
  messenger_releasemsg(m, m->threads[0].load(), msg);
  size_t off = 0;
  PumpUntil([&] {
    ssize_t w = send(sender, frames.data() + off, frames.size() - off, MSG_NOSIGNAL);
    if (w > 0) off += static_cast<size_t>(w);
    return off == frames.size() && messenger_findlink(m, "receiver")->relaybytes > len;
  });
  hostlink* to = messenger_findlink(m, "receiver");
  ASSERT_NE(to, nullptr);
  EXPECT_GT(to->relaybytes, len) << "both wait: the socket took part of the first";
  EXPECT_EQ(messenger_budgetheld(m, 0x0A000002u), 0u) << "none of it is the receiver's";
  EXPECT_GT(messenger_budgetheld(m, 0x0A000001u), len);
  testutil_capture cap;
  PumpUntil([] { return false; }, LINK_RELAYMS / 1000 + 2, 1000);
  EXPECT_TRUE(Has("receiver"));
  EXPECT_LT(to->relaybytes, len) << "the second, not begun, went";
  EXPECT_NE(cap.text().find("frames from 10.0.0.1 to receiver dropped: not taken in 10 s"), std::string::npos)
      << cap.text();
}

// A frame of the largest size a link may send is passed on like any other:
// its sender's link stays, and the receiver gets it whole.
TEST_F(PeerMemory, ARelayedFrameOfTheLargestSizeIsPassedOn) {
  const int sender = Link("sender", 0x0A000001u);
  const int receiver = Link("receiver", 0x0A000002u);
  Pump();
  const std::string f = Relay("sender", "receiver", FRAME_MAX, 'L');
  std::string got, said;
  {
    testutil_capture cap;
    size_t off = 0;
    PumpUntil([&] {
      ssize_t w = send(sender, f.data() + off, f.size() - off, MSG_NOSIGNAL);
      if (w > 0) off += static_cast<size_t>(w);
      got += Take(receiver);
      return got.find(f) != std::string::npos || !Has("sender");
    });
    said = cap.text();
  }
  EXPECT_TRUE(Has("sender")) << said;
  EXPECT_NE(got.find(f), std::string::npos) << said;
  PumpUntil([&] { return a_.m.budget.total == 0; }, 100);
  EXPECT_EQ(messenger_budgetheld(&a_.m, 0x0A000001u), 0u);
}

// Floods of frames to one receiver that takes nothing for now hold back
// their own senders only: another sender that passes on a small frame is
// read on (its request to the hub answered), and its frame goes out right
// behind the one the receiver had begun, ahead of the floods.
TEST_F(PeerMemory, ASenderThatRelaysLittleIsNeverHeldBehindAFlood) {
  const int receiver = Link("receiver", 0x0A000009u);
  int floods[4];
  for (u32 i = 0; i < 4; i++) floods[i] = Link("flood" + std::to_string(i), 0x0A000001u + i);
  const int second = Link("second", 0x0A00000Au);
  Pump();
  // Two frames each, as much as the hub reads of them.
  std::string frames[4];
  size_t off[4] = {};
  for (u32 i = 0; i < 4; i++) {
    frames[i] = Relay("flood" + std::to_string(i), "receiver", 1u << 20, 'f');
    frames[i] += frames[i];
  }
  PumpUntil(
      [&] {
        for (u32 i = 0; i < 4; i++) {
          ssize_t w = send(floods[i], frames[i].data() + off[i], frames[i].size() - off[i], MSG_NOSIGNAL);
          if (w > 0) off[i] += static_cast<size_t>(w);
        }
        return false;
      },
      100);
  ASSERT_GT(messenger_findlink(&a_.m, "receiver")->relaybytes, 3u << 20);
  SendAll(second, Relay("second", "receiver", 4096, 's') + Requests("second", 1));
  EXPECT_TRUE(Answered(second)) << "the second sender's request waited for the receiver";
  std::string got;
  PumpUntil(
      [&] {
        got += Take(receiver);
        return got.find("ssss") != std::string::npos;
      },
      500);
  const size_t at = got.find("ssss");
  ASSERT_NE(at, std::string::npos);
  EXPECT_LT(at, 2u << 20) << "the small frame waited behind the floods";
  EXPECT_TRUE(Has("receiver"));
  EXPECT_TRUE(Has("second"));
}

// Frames for an instance whose link has gone are given back at once: the
// sender's address holds nothing for it, and a new link of that address is
// read and answered as ever.
TEST_F(PeerMemory, FramesForAnInstanceThatHasGoneAreGivenBackAtOnce) {
  const u32 ip = 0x0A000001u;
  const int sender = Link("sender", ip);
  Link("receiver", 0x0A000002u);
  Pump();
  messenger_linkend(&a_.m, messenger_findlink(&a_.m, "receiver"));
  const std::string one = Relay("sender", "receiver", 1u << 20, 'g');
  testutil_capture cap;
  for (int i = 0; i < 6; i++) SendAll(sender, one);
  PumpUntil([&] { return a_.m.budget.total == 0; }, 100);
  EXPECT_EQ(messenger_budgetheld(&a_.m, ip), 0u);
  EXPECT_NE(cap.text().find("frame to receiver.x dropped: no link to it"), std::string::npos) << cap.text();
  EXPECT_TRUE(NewLinkAnswered(ip)) << "a new link of the sender's address is not read";
}

// A receiver of the sender's own address that is held back (its queue holds
// half the address's share, so no link of the address is read) and whose
// peer goes ends at once: what waited for it goes back, and a new link of
// the address is answered.
TEST_F(PeerMemory, AHeldBackLinkWhosePeerWentEndsAtOnce) {
  const u32 ip = 0x0A000001u;
  const int sender = Link("sender", ip);
  const int receiver = Link("receiver", ip);
  Pump();
  const std::string one = Relay("sender", "receiver", 1u << 20, 'h');
  size_t off = 0;
  const std::string frames = one + one + one + one + one + one;
  PumpUntil(
      [&] {
        ssize_t w = send(sender, frames.data() + off, frames.size() - off, MSG_NOSIGNAL);
        if (w > 0) off += static_cast<size_t>(w);
        return messenger_budgetheld(&a_.m, ip) > MESSENGER_ADDRSHARE / 2;
      },
      500);
  ASSERT_GT(messenger_budgetheld(&a_.m, ip), MESSENGER_ADDRSHARE / 2);
  close(receiver);
  std::erase(fds_, receiver);
  close(sender);
  std::erase(fds_, sender);
  PumpUntil([&] { return !Has("receiver"); }, 100);
  EXPECT_FALSE(Has("receiver")) << "its peer has gone";
  EXPECT_TRUE(NewLinkAnswered(ip)) << "a new link of the address is not read";
}

// Peers that keep the hub waiting cost it no call while they wait: one
// that never reads while frames wait for it, and one that sent half a
// frame. Passes with nothing new try no write that finds no room and no
// read that finds nothing; each is written to and read again as soon as
// its socket is ready.
TEST_F(PeerMemory, LinksThatWaitOnTheirPeersCostNoCallsPerPass) {
  const int never = Link("never", 0x0A000001u);
  const int half = Link("half", 0x0A000002u);
  Pump();
  hostlink* l = messenger_findlink(&a_.m, "never");
  const std::string f = Relay("other", "never", 65536, 'n');
  u32 written = 0;
  for (bool more = true; more && written < 64; written++) {
    more = l->outhead == nullptr;
    messenger_linkwrite(&a_.m, l, reinterpret_cast<const u8*>(f.data()), static_cast<u32>(f.size()));
  }
  ASSERT_NE(l->outhead, nullptr);
  const std::string ask = Requests("half", 1);
  ASSERT_EQ(send(half, ask.data(), ask.size() / 2, MSG_NOSIGNAL), static_cast<ssize_t>(ask.size() / 2));
  for (int i = 0; i < 10; i++) Pump();
  const linkstate* ls = messenger_linksmade(&a_.m);
  const u32 before = ls->vain;
  for (int i = 0; i < 100; i++) Pump();
  EXPECT_LE(ls->vain - before, 2u) << "calls in vain in 100 passes";

  // Every frame comes whole, in order behind what the hub said first.
  std::string got;
  u32 frames = 0;
  PumpUntil(
      [&] {
        got += Take(never);
        frames = 0;
        for (size_t at = got.find(f); at != std::string::npos; at = got.find(f, at + f.size())) frames++;
        return frames == written;
      },
      500);
  EXPECT_EQ(frames, written);
  EXPECT_EQ(send(half, ask.data() + ask.size() / 2, ask.size() - ask.size() / 2, MSG_NOSIGNAL),
            static_cast<ssize_t>(ask.size() - ask.size() / 2));
  EXPECT_TRUE(Answered(half)) << "the frame's rest is read";
}

// A link paused between frames while its address holds half its share
// sleeps with the rest: the whole frames it kept neither let it be read on
// (moving them out and keeping them again at every pass, the hub never
// sleeping while its peer has more to send) nor hold it back themselves once
// the rest of its address has been given back.
TEST_F(PeerMemory, ALinkPausedBetweenFramesWaitsForItsAddressWithoutASpin) {
  const u32 ip = 0x0A000001u;
  std::vector<int> fds;
  std::vector<std::string> names, bursts;
  for (u32 i = 0; i < 6; i++) {
    names.push_back("never" + std::to_string(i));
    fds.push_back(Link(names.back(), ip));
    bursts.push_back(Requests(names.back(), 1000));
  }
  Pump();
  // A link of the address that paused with whole frames kept, nothing of
  // its own waiting to go out.
  auto paused = [&]() -> size_t {
    for (size_t i = 0; i < names.size(); i++) {
      hostlink* l = messenger_findlink(&a_.m, names[i].c_str());
      if (l != nullptr && l->kept != nullptr && !messenger_linkmidframe(l) && l->outhead == nullptr) return i;
    }
    return names.size();
  };
  std::vector<size_t> off(fds.size(), 0);
  size_t at = names.size();
  for (u32 round = 0; round < 5000 && at == names.size(); round++) {
    for (size_t i = 0; i < fds.size(); i++) {
      ssize_t w = send(fds[i], bursts[i].data() + off[i], bursts[i].size() - off[i], MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w > 0) off[i] = (off[i] + static_cast<size_t>(w)) % bursts[i].size();
    }
    Serve();
    Pump(10, 0);
    if (messenger_budgetheld(&a_.m, ip) > MESSENGER_ADDRSHARE / 2) at = paused();
  }
  ASSERT_LT(at, names.size()) << "no link paused with whole frames kept";
  // Its peer has more for it: a link read on would wake every sleep.
  hostlink* l = messenger_findlink(&a_.m, names[at].c_str());
  for (int i = 0; i < 3; i++) Pump();
  EXPECT_TRUE(messenger_linkheld(&a_.m, l));
  EXPECT_EQ(l->watching & OS_WAITREAD, 0) << "watched for reading while its address holds its share";

  // The rest of the address given back, its kept frames alone do not hold
  // it: they are answered.
  for (size_t i = 0; i < names.size(); i++)
    if (i != at) messenger_linkend(&a_.m, messenger_findlink(&a_.m, names[i].c_str()));
  EXPECT_TRUE(Answered(fds[at]));
}

// A receiver that pauses reading is ended only for its own answers: a
// frame of another peer begun on its socket waits, charged to its sender,
// and the receiver survives the pause as it would without it.
TEST_F(PeerMemory, AnotherSendersFrameNeverEndsAPausingReceiver) {
  for (bool relayed : {false, true}) {
    SCOPED_TRACE(relayed ? "a frame of another address begun" : "nothing for it");
    TearDown();
    SetUp();
    const int sender = Link("sender", 0x0A000001u);
    const int receiver = Link("receiver", 0x0A000002u);
    Pump();
    const std::string f = Relay("sender", "receiver", 1u << 20, 'p');
    if (relayed) {
      SendAll(sender, f);
      PumpUntil([&] { return messenger_findlink(&a_.m, "receiver")->relaybytes != 0; }, 100);
    }
    std::string said;
    {
      testutil_capture cap;
      PumpUntil([] { return false; }, 40, 1000);
      said = cap.text();
    }
    EXPECT_TRUE(Has("receiver")) << said;
    std::string got;
    PumpUntil(
        [&] {
          got += Take(receiver);
          return got.find(f) != std::string::npos;
        },
        relayed ? 500 : 0);
    EXPECT_EQ(got.find(f) != std::string::npos, relayed) << "the frame comes whole after the pause";
  }
}

// What a link makes the hub hold counts against its address until it is
// given back, the answers made for its messages after it ended included: a
// link of that address under another name reads nothing meanwhile, another
// address is served, and all of it comes back.
TEST_F(PeerMemory, AnAddressHoldsWhatItsLinksLeftBehind) {
  const u32 ip = 0x0A000001u;
  const int first = Link("first", ip);
  const int other = Link("other", 0x0A000002u);
  Pump();
  Base();
  // The worker takes what is handed to it into its receiver's queue, and
  // answers nothing yet.
  const u32 worker = messenger_threadctx(&a_.m, &pic_)->index;
  auto pump = [&](int n) {
    for (int i = 0; i < n; i++) {
      Pump();
      messenger_threadcyclic(&a_.m, worker);
    }
  };
  const std::string burst = Requests("first", 600);
  ASSERT_EQ(send(first, burst.data(), burst.size(), MSG_NOSIGNAL), static_cast<ssize_t>(burst.size()));
  pump(50);
  const u32 asked = Asked(ip);
  EXPECT_GE(asked, MESSENGER_PEERQUEUED);
  EXPECT_LT(asked, 600u);
  messenger_linkend(&a_.m, messenger_findlink(&a_.m, "first"));
  EXPECT_EQ(Asked(ip), asked) << "its messages are still its address's";
  const u32 held = messenger_budgetheld(&a_.m, ip);
  EXPECT_GE(held, asked * static_cast<u32>(sizeof(message)));
  const int second = Link("second", ip);
  const std::string one = Requests("second", 1);
  send(second, one.data(), one.size(), MSG_NOSIGNAL);
  pump(20);
  EXPECT_EQ(Asked(ip), asked) << "a new name of that address is read no sooner";
  // Served, the first's messages leave their answers behind for a while.
  Serve();
  EXPECT_GT(messenger_budgetheld(&a_.m, ip), held);
  const std::string ask = Requests("other", 1);
  send(other, ask.data(), ask.size(), MSG_NOSIGNAL);
  std::string got[2];
  auto answered = [&](int fd, std::string* into) {
    char b[65536];
    for (ssize_t r; (r = recv(fd, b, sizeof(b), MSG_DONTWAIT)) > 0;) into->append(b, static_cast<size_t>(r));
    return into->find("intlist") != std::string::npos;
  };
  EXPECT_TRUE(PumpUntil(
      [&] {
        Serve();
        return answered(other, &got[0]);
      },
      100));
  EXPECT_TRUE(PumpUntil(
      [&] {
        Serve();
        return answered(second, &got[1]);
      },
      100));
  messenger_linkend(&a_.m, messenger_findlink(&a_.m, "second"));
  messenger_linkend(&a_.m, messenger_findlink(&a_.m, "other"));
  GivenBack();
}

// Answers made for a peer that has left go to no other peer that linked
// over TCP: they are none of its business, and its address would hold them.
TEST_F(PeerMemory, AnswersForAPeerThatLeftReachNoOtherPeer) {
  const int gone = Link("gone", 0x0A000001u);
  const int other = Link("other", 0x0A000002u);
  Pump();
  Base();
  const std::string ask = Requests("gone", 3);
  send(gone, ask.data(), ask.size(), MSG_NOSIGNAL);
  ASSERT_TRUE(PumpUntil([&] { return Asked(0x0A000001u) == 3; }, 100));
  messenger_linkend(&a_.m, messenger_findlink(&a_.m, "gone"));
  char b[65536];
  while (recv(other, b, sizeof(b), MSG_DONTWAIT) > 0) {
  }
  Serve();
  for (int i = 0; i < 10; i++) Pump();
  EXPECT_LT(recv(other, b, sizeof(b), MSG_DONTWAIT), 0) << "the answers went to another peer";
  messenger_linkend(&a_.m, messenger_findlink(&a_.m, "other"));
  GivenBack();
}

// Refused blocks and grown receive buffers are lines a peer can cause: the
// first is written, then the count when the period ends, with nothing else
// happening.
TEST_F(PeerMemory, FloodLinesAreLimitedAndTheirCountWrittenAtThePeriodsEnd) {
  // The runtime's clock began on the machine's tick, before the fixture's
  // fake one; it only moves forward, so it would stand still wherever the
  // machine has run longer than the fake tick's start: it counts from the
  // fake tick here.
  cal_init(&g_rt.clock);
  {
    testutil_capture earlier;  // what earlier tests left to count
    PumpUntil([] { return false; }, 2, MESSENGER_LINEMS);
  }
  testutil_capture cap;
  for (int i = 0; i < 100; i++) {
    os_pagefail_set(1);
    EXPECT_EQ(memory_alloc(a_.mem, 1u << 20), nullptr);
    os_pagefail_set(0);
  }
  for (int i = 0; i < 50; i++) messenger_refused(&a_.m, MSGLINE_RECBUF, "messenger increase recbuf => 65536");
  std::string log = cap.text();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
  EXPECT_NE(log.find("memory: no pages for a block"), std::string::npos) << log;
  testutil_capture quiet;
  messenger_wait(&a_.m, 0);
  EXPECT_EQ(quiet.text(), "");
  testutil_capture ended;
  PumpUntil([] { return false; }, 2, MESSENGER_LINEMS);
  EXPECT_EQ(ended.text(),
            "messenger increase recbuf (49 since the last line)\n"
            "memory: no pages for a block (99 since the last line)\n");
}

}  // namespace
