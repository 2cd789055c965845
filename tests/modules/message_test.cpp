// The message record: where texts go, parameter growth, safe reads past the
// end, copying, clearing and the dump text.
#include "modules/message.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "modules/messenger_fixture.h"
#include "support/memcheck.h"
#include "support/memhooks.h"

namespace {

using msgtest::LiveBlocks;

// Builds message records on the fixture's memory and drives them through the msg_ calls, checking
// the fields and the texts that come out. A record starts with everything inside itself: texts go
// into its fixed area and parameters into its own slots, and only what does not fit takes more
// memory. Parameters are written in order and read back either through a cursor that moves one
// place per read or by index. Tests pair New with Free, because several compare the live blocks of
// the shared memory before and after.
class MessageTest : public memhooks_fixture {
 protected:
  message* New() {
    message* msg = static_cast<message*>(memory_allocz(&m, sizeof(message)));
    msg->mem = &m;
    msg_init(msg);
    return msg;
  }
  // The order matters: msg_clear reads the record to find what it took, so the record itself goes
  // last.
  void Free(message* msg) {
    msg_clear(msg);
    memory_free(&m, msg);
  }
  // The range is half open: a pointer exactly MSG_STRINGAREA past the start counts as outside.
  static bool InArea(const message* msg, const void* p) {
    const char* c = static_cast<const char*>(p);
    return c >= msg->strings && c < msg->strings + MSG_STRINGAREA;
  }
};

TEST_F(MessageTest, TextsGoIntoTheAreaWhileAStrictlySmallerTotalRemains) {
  // A text takes its length plus the NUL, rounded up to four bytes, and is kept in the area only
  // if used plus that stays below 1024. With 1010 characters, 1011 rounds to 1012 and fits; with
  // 1020, 1021 rounds to 1024 and does not, so used stays as it was.
  struct Case {
    u32 used;
    u32 len;
    bool inarea;
    u32 usedafter;
  } cases[] = {
      {0, 0, true, 4},                              // the empty text still takes a word
      {0, 3, true, 4},                              // 3 chars + NUL
      {0, 4, true, 8},                              // 4 chars + NUL spill into the next word
      {1016, 3, true, 1020},                        // 1016 + 4 < 1024
      {1016, 4, false, 1016},                       // 1016 + 8 is not
      {0, 1010, true, 1012},  {0, 1020, false, 0},  // 1024 is not below 1024
  };
  for (const Case& c : cases) {
    message* msg = New();
    // Presetting the fill level reaches the edge cases without storing texts to fill the area
    // first.
    msg->used = c.used;
    std::string text(c.len, 'x');
    char* s = msg_storestring(msg, text.c_str());
    EXPECT_EQ(InArea(msg, s), c.inarea) << c.used << "+" << c.len;
    EXPECT_EQ(msg->used, c.usedafter) << c.used << "+" << c.len;
    EXPECT_EQ(msg->pool.mem != nullptr, !c.inarea) << "pool bound only when needed";
    EXPECT_EQ(std::string(s), text);
    Free(msg);
  }
}

TEST_F(MessageTest, NullTextsAreStoredEmptyAndUtf16TakesWholeEightByteSteps) {
  message* msg = New();
  msg_setname(msg, nullptr);
  msg_addstring(msg, nullptr);
  msg_addwstring(msg, nullptr);
  EXPECT_EQ(msg->kind, MSG_NAMED);
  EXPECT_STREQ(msg->name, "");
  EXPECT_STREQ(msg_getstring(msg, 0), "");
  EXPECT_EQ(msg->params[1].wstr[0], 0);
  // Taken after the null texts, which use room of their own, so the difference below comes from
  // this one text.
  u32 before = msg->used;
  const u16 ab[] = {'a', 'b', 0};  // 6 bytes with the terminator
  msg_addwstring(msg, ab);
  EXPECT_EQ(msg->used - before, 8u);
  // Index 2, because the null string and the null wide text took parameters 0 and 1.
  EXPECT_EQ(msg->params[2].wstr[1], 'b');
  Free(msg);
}

TEST_F(MessageTest, ParametersMoveToLargerTablesAndKeepTheirValues) {
  message* msg = New();
  // Exactly fills the 32 slots inside the record; the next parameter forces the first move.
  for (u32 i = 0; i < 32; i++) msg_addint(msg, i * 3);
  EXPECT_EQ(msg->params, msg->slots);
  msg_addstring(msg, "thirty-three");
  EXPECT_EQ(msg->capacity, 256u);
  EXPECT_NE(msg->params, msg->slots);
  for (u32 i = 33; i < 256; i++) msg_addint(msg, i * 3);
  EXPECT_EQ(msg->capacity, 256u);
  const char bytes[5] = {1, 2, 3, 4, 5};
  msg_adddata(msg, bytes, 5);  // the 257th
  EXPECT_EQ(msg->capacity, 512u);
  EXPECT_EQ(msg->count, 257u);
  // The cursor must pass all 256 earlier parameters, the text at index 32 among them, before
  // msg_nextdata can meet the data at index 256.
  for (u32 i = 0; i < 256; i++) {
    if (i != 32) {
      ASSERT_EQ(msg_nextint(msg), i * 3) << i;
    } else {
      EXPECT_STREQ(msg_nextstring(msg), "thirty-three");
    }
  }
  u32 len = 0;
  const char* d = static_cast<const char*>(msg_nextdata(msg, &len));
  ASSERT_EQ(len, 5u);
  EXPECT_EQ(memcmp(d, bytes, 5), 0);
  Free(msg);
}

TEST_F(MessageTest, ReadsPastTheLastParameterGiveEmptyValuesAndAdvance) {
  message* small = New();
  msg_addint(small, 7);
  message* grown = New();
  // Forty texts leave unused entries in a table of 256, so the reads from 40 to 4039 cross first
  // the unused part of the table and then its end.
  for (u32 i = 0; i < 40; i++) msg_addstring(grown, "s");  // capacity 256
  for (message* msg : {small, grown}) {
    msg->cursor = msg->count;
    for (u32 i = 0; i < 1000; i++) {
      EXPECT_EQ(msg_nextint(msg), 0u);
      EXPECT_STREQ(msg_nextstring(msg), "");
      EXPECT_EQ(msg_nextpointer(msg), nullptr);
      // A nonzero start shows that the call itself writes the zero length.
      u32 len = 99;
      EXPECT_EQ(msg_nextdata(msg, &len), nullptr);
      EXPECT_EQ(len, 0u);
    }
    // Four reads in each of 1000 rounds: the cursor keeps counting past the end instead of
    // stopping at count.
    EXPECT_EQ(msg->cursor, msg->count + 4000);
    EXPECT_EQ(msg_getint(msg, 1000), 0u);
    EXPECT_STREQ(msg_getstring(msg, 0xFFFFFFFFu), "");
  }
  Free(small);
  Free(grown);
}

TEST_F(MessageTest, ReadsIgnoreTheSlotType) {
  message* msg = New();
  msg_adddata(msg, "abcdef", 6);
  msg_addint(msg, 42);
  // The integer and the data length are read from the same value, so six bytes of data read as the
  // integer 6.
  EXPECT_EQ(msg_getint(msg, 0), 6u);
  EXPECT_STREQ(msg_getstring(msg, 1), "");
  u32 len = 0;
  // The pointer is null while the length is 42, so a length alone does not prove there is data.
  EXPECT_EQ(msg_getdata(msg, 1, &len), nullptr);
  EXPECT_EQ(len, 42u);
  Free(msg);
}

TEST_F(MessageTest, CopyTakesCommandAndParametersIntoItsOwnStorage) {
  message* src = New();
  msg_setname(src, "bulk");
  // These three are set only to show below that the copy leaves them empty: it takes the command
  // and parameters, not where the message came from.
  src->senderaddr = msg_storestring(src, "a.b");
  src->routing = 3;
  src->ip = 0x01020304;
  // The three kinds alternate, and 300 of them need the table of 512, so the copy has to grow as
  // well.
  for (u32 i = 0; i < 300; i++) {
    switch (i % 3) {
      case 0: msg_addint(src, i); break;
      case 1: msg_addstring(src, std::to_string(i).c_str()); break;
      default: msg_adddata(src, &i, sizeof(i)); break;
    }
  }
  message* dst = New();
  msg_copy(dst, src);
  EXPECT_STREQ(dst->name, "bulk");
  EXPECT_EQ(dst->capacity, 512u);
  EXPECT_EQ(dst->count, 300u);
  EXPECT_EQ(dst->writeidx, 300u);
  EXPECT_EQ(dst->senderaddr, nullptr);
  EXPECT_EQ(dst->routing, 0u);
  EXPECT_EQ(dst->ip, 0u);
  for (u32 i = 0; i < 300; i++) {
    if (i % 3 == 0) {
      EXPECT_EQ(msg_getint(dst, i), i);
    } else if (i % 3 == 1) {
      EXPECT_STREQ(msg_getstring(dst, i), std::to_string(i).c_str());
      EXPECT_NE(msg_getstring(dst, i), msg_getstring(src, i));
    } else {
      u32 len = 0;
      const u32* v = static_cast<const u32*>(msg_getdata(dst, i, &len));
      ASSERT_EQ(len, 4u);
      EXPECT_EQ(*v, i);
      EXPECT_NE(static_cast<const void*>(v), msg_getdata(src, i, &len));
    }
  }
  Free(src);  // dst must not depend on anything of src's
  // 297 divides by three and is an integer; 298 leaves one and is a text, which would be lost if
  // dst still pointed into src.
  EXPECT_EQ(msg_getint(dst, 297), 297u);
  EXPECT_STREQ(msg_getstring(dst, 298), "298");
  Free(dst);
}

TEST_F(MessageTest, ClearGivesBackEveryBlockTheMessageTook) {
  // Counted before New, so the record's own block must come back too.
  u32 before = LiveBlocks(&m);
  message* msg = New();
  for (u32 i = 0; i < 300; i++) msg_adddata(msg, "0123456789", 10);  // grown twice
  msg_addstring(msg, std::string(2000, 'y').c_str());                // a pool text
  Free(msg);
  EXPECT_EQ(LiveBlocks(&m), before);
}

// A zero-length data parameter (a peer's frame or an empty archive entry can
// carry one) is a block of its own: releasing the message, or its copy, gives
// back exactly its own blocks while others live around them.
TEST_F(MessageTest, ZeroLengthDataIsABlockOfItsOwn) {
  u32 before = LiveBlocks(&m);
  void* around = memory_alloc(&m, 48);
  // The fill patterns are compared after both messages are gone, to show that no release wrote
  // into a neighbour.
  memset(around, 0x5C, 48);
  message* src = New();
  msg_adddata(src, nullptr, 0);
  msg_adddata(src, "", 0);
  msg_adddata(src, "abc", 3);
  void* later = memory_alloc(&m, 48);  // would take the address a 0-byte block did not
  memset(later, 0x6D, 48);
  message* dst = New();
  msg_copy(dst, src);
  u32 len = 99;
  void* d0 = msg_getdata(src, 0, &len);
  EXPECT_EQ(len, 0u);
  void* d1 = msg_getdata(src, 1, &len);
  void* c0 = msg_getdata(dst, 0, &len);
  EXPECT_EQ(len, 0u);
  std::vector<void*> all = {
      around, later, d0, d1, c0, msg_getdata(dst, 1, &len), msg_getdata(src, 2, &len), msg_getdata(dst, 2, &len)};
  // Sorting puts equal addresses side by side, where adjacent_find sees them.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "two live blocks share an address";
  Free(src);
  EXPECT_EQ(memory_check(&m), nullptr) << memory_check(&m);
  EXPECT_EQ(std::memcmp(msg_getdata(dst, 2, &len), "abc", 3), 0);
  Free(dst);
  for (int i = 0; i < 48; i++) {
    ASSERT_EQ(static_cast<u8*>(around)[i], 0x5C);
    ASSERT_EQ(static_cast<u8*>(later)[i], 0x6D);
  }
  memory_free(&m, later);
  memory_free(&m, around);
  EXPECT_EQ(memory_check(&m), nullptr) << memory_check(&m);
  EXPECT_EQ(LiveBlocks(&m), before);
}

TEST_F(MessageTest, DumpLines) {
  message* num = New();
  num->senderaddr = msg_storestring(num, "a.b");
  num->destaddr = msg_storestring(num, "c.d");
  msg_setnumber(num, 7);
  msg_addint(num, 5);
  message* named = New();
  named->senderaddr = msg_storestring(named, "x.y");
  named->destaddr = msg_storestring(named, "z.w");
  // Printed from the high byte down: C0, A8, 0A, 02 become 192.168.10.2. The first message sets no
  // ip and its line shows none.
  named->ip = 0xC0A80A02;
  msg_setname(named, "hello");
  msg_addstring(named, "text");
  msg_adddata(named, "abc", 3);
  const u16 w[] = {'w', 0};
  msg_addwstring(named, w);
  // The dump prints integers as signed, so all bits set comes out as -1.
  msg_addint(named, 0xFFFFFFFFu);
  memhooks_capture cap;
  msg_dump(num);
  msg_dump(named);
  EXPECT_EQ(cap.text(),
            "message a.b => c.d:\n"
            "msg=7\n"
            "par[ 0]: type=2 int 5\n"
            "message x.y => z.w: (ip 192.168.10.2)\n"
            "msg=hello\n"
            "par[ 0]: type=3 string text\n"
            "par[ 1]: type=4 data len=3\n"
            "par[ 2]: type=5 \n"
            "par[ 3]: type=2 int -1\n");
  Free(num);
  Free(named);
}

// What a peer put in a message keeps the dump's lines: control characters
// escaped, and a page's session id (the key to post as that page) cut to
// six characters wherever it appears.
TEST_F(MessageTest, DumpEscapesPeerTextAndCutsSessionIds) {
  message* msg = New();
  // Thirty characters, the length the dump takes for an id; the 29 used further down are one short
  // and stay whole.
  const std::string id = "abcdef0123456789ABCDEFGHIJKLMN";
  msg->senderaddr = msg_storestring(msg, ("1a_pc:p.websess_" + id + "_gui\x1b[2J").c_str());
  msg->destaddr = msg_storestring(msg, "1a_pc:p.ctrl");
  msg_setname(msg, "line\nfake line");
  msg_addstring(msg, ("websess_" + id + " \r\n").c_str());
  memhooks_capture cap;
  msg_dump(msg);
  // The doubled backslashes stand for a literal backslash in the output; only the single \n ends a
  // line.
  EXPECT_EQ(cap.text(),
            "message 1a_pc:p.websess_abcdef_gui\\x1b[2J => 1a_pc:p.ctrl:\n"
            "msg=line\\nfake line\n"
            "par[ 0]: type=3 string websess_abcdef \\r\\n\n");
  char shown[64];
  msg_shown(shown, ("websess_" + id.substr(0, 29)).c_str(), sizeof(shown));
  EXPECT_STREQ(shown, ("websess_" + id.substr(0, 29)).c_str()) << "not an id: kept";
  Free(msg);
}

}  // namespace
