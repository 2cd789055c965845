#include "runtime/strbuf.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/fix.h"
#include "runtime/memory.h"
#include "runtime/os/os_system.h"
#include "support/testutil.h"

namespace {

class StrbufTest : public ::testing::Test {
 protected:
  void SetUp() override {
    memory_create(&mem);
    strbuf_init(&sb, &mem);
  }
  void TearDown() override {
    strbuf_free(&sb);
    memory_freemem(&mem);
  }
  std::string text() const { return sb.buf ? std::string(sb.buf, static_cast<size_t>(sb.len)) : "<null>"; }
  // Every append leaves a NUL behind the text and room for it in cap.
  void expectterminated() const {
    ASSERT_NE(sb.buf, nullptr);
    EXPECT_EQ(sb.buf[sb.len], 0);
    EXPECT_LT(sb.len, sb.cap);
  }
  memory mem;
  strbuf sb;
};

TEST_F(StrbufTest, NewBuilderIsEmptyUntilTheFirstAppend) {
  EXPECT_EQ(sb.buf, nullptr);
  EXPECT_EQ(sb.len, 0);
  EXPECT_STREQ(sb.newline, "\r\n");
  EXPECT_EQ(sb.memory, &mem);
  strbuf_addstr(&sb, nullptr);
  EXPECT_EQ(sb.buf, nullptr);
  strbuf_addstr(&sb, "a");
  EXPECT_EQ(sb.cap, 4096);
  EXPECT_EQ(text(), "a");
  expectterminated();
}

// Capacity after one append of n characters to an empty builder: the text,
// 5 reserved and 10 for the guard must fit whole pages.
TEST_F(StrbufTest, GrowsInWholePages) {
  const struct {
    u32 n;
    i32 mincap;
    i32 cap;
  } rows[] = {
      {0, 0, 4096}, {4081, 0, 4096}, {4082, 0, 8192}, {8177, 0, 8192}, {8178, 0, 12288}, {1, 10000, 12288},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.n);
    strbuf_reset(&sb);
    sb.mincap = r.mincap;
    std::string s(r.n, 'q');
    strbuf_addstr(&sb, s.c_str());
    EXPECT_EQ(sb.cap, r.cap);
    EXPECT_EQ(text(), s);
    expectterminated();
  }
}

// Growing an existing text moves it and compacts the memory object; the text
// must survive both, across several pages.
TEST_F(StrbufTest, GrowthKeepsTheText) {
  std::string want;
  for (i32 k = 0; k < 3000; k++) {
    char piece[16];
    snprintf(piece, sizeof piece, "%d,", k);
    strbuf_addstr(&sb, piece);
    want += piece;
  }
  EXPECT_EQ(text(), want);
  EXPECT_EQ(sb.cap % 4096, 0);
  expectterminated();
}

TEST_F(StrbufTest, Appends) {
  const u16 wide[] = {'h', 0xE4, 0x20AC, 0};
  const u16 narrow[] = {0x141, 'b', 0};
  strbuf_addline(&sb, "x");
  strbuf_addline(&sb, nullptr);
  strbuf_addlinew(&sb, wide);
  strbuf_addwnarrow(&sb, narrow);
  strbuf_addwnarrow(&sb, nullptr);
  strbuf_addchar(&sb, '!');
  strbuf_addbytes(&sb, "a\0b", 3);
  strbuf_addbytesline(&sb, "cd", 2);
  strbuf_addstr2(&sb, "e");
  strbuf_addbytes2(&sb, "fg", 1);
  EXPECT_EQ(text(), std::string("x\r\n\r\nh\xC3\xA4\xE2\x82\xAC\r\nAb!a\0b", 19) + "cd\r\nef");
  expectterminated();
}

TEST_F(StrbufTest, OwnLineEnd) {
  strcpy(sb.newline, "\n");
  strbuf_addline(&sb, "a");
  strbuf_setcrlf(&sb);
  strbuf_addline(&sb, "b");
  EXPECT_EQ(text(), "a\nb\r\n");
}

TEST_F(StrbufTest, HtmlEscaping) {
  const struct {
    const char* in;
    const char* out;
  } rows[] = {
      {"a<b", "a&#60;b"},
      {"<>@$[]", "&#60;&#62;&#64;&#36;&#91;&#93;"},
      {"&\"'", "&#38;&#34;&#39;"},
      {"plain text/;=", "plain text/;="},
      {"", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    strbuf_reset(&sb);
    strbuf_addhtml(&sb, r.in);
    strbuf_addhtml(&sb, nullptr);
    EXPECT_EQ(sb.buf ? std::string(sb.buf) : std::string(), r.out);
  }
}

TEST_F(StrbufTest, FormattedAppends) {
  EXPECT_EQ(strbuf_printf_i(&sb, "%05d", 42), 5);
  EXPECT_EQ(strbuf_printf_ssi(&sb, "|%s%s%d", "a", "b", -1), 5);
  EXPECT_EQ(strbuf_printf_qq(&sb, "|%f %f", fix4{24}, fix4{16}), 9);
  EXPECT_EQ(strbuf_printf_l(&sb, "|%x", 1ull << 32), 10);
  EXPECT_EQ(text(), "00042|ab-1|1.5000 1|100000000");
  expectterminated();
  // One formatted append holds at most 1022 characters; a string argument
  // stops at 1013, ten below the size the formatter is given.
  std::string big(2000, 'z');
  std::string format = "%d" + big;
  strbuf_reset(&sb);
  EXPECT_EQ(strbuf_printf_i(&sb, format.c_str(), 7), 1022);
  EXPECT_EQ(text(), "7" + big.substr(0, 1021));
  expectterminated();
  strbuf_reset(&sb);
  EXPECT_EQ(strbuf_printf_is(&sb, "%d%s", 7, big.c_str()), 1013);
  EXPECT_EQ(text(), "7" + big.substr(0, 1012));
}

// Formatted appends near the end of a page must grow first, not write past.
TEST_F(StrbufTest, FormattedAppendAtPageEnd) {
  std::string fill(4080, 'f');
  strbuf_addstr(&sb, fill.c_str());
  EXPECT_EQ(sb.cap, 4096);
  std::string big(1500, 'y');
  strbuf_printf_s(&sb, "%s", big.c_str());
  EXPECT_EQ(text(), fill + big.substr(0, 1013));
  expectterminated();
}

TEST_F(StrbufTest, DetachAndReset) {
  strbuf_addstr(&sb, "first");
  char* taken = strbuf_detach(&sb);
  EXPECT_EQ(sb.buf, nullptr);
  EXPECT_EQ(sb.len, 0);
  EXPECT_EQ(sb.cap, 0);
  strbuf_addstr(&sb, "second");
  EXPECT_NE(sb.buf, taken);
  EXPECT_STREQ(taken, "first");
  EXPECT_EQ(text(), "second");
  memory_tfree(&mem, taken);

  strcpy(sb.newline, "\n");
  strbuf_reset(&sb);
  EXPECT_EQ(sb.buf, nullptr);
  EXPECT_EQ(sb.len, 0);
  EXPECT_EQ(sb.cap, 0);
  EXPECT_STREQ(sb.newline, "\r\n");
  EXPECT_EQ(sb.memory, &mem);
}

// With pages refused, an append that needs more room is dropped and the text
// already built stays whole (no write through a NULL buffer).
TEST_F(StrbufTest, RefusedPagesKeepTheText) {
  strbuf_addstr(&sb, "abc");
  // Larger than anything the object holds, so it needs new pages.
  std::string big(3000000, 'x');
  os_pagefail_set(1);
  strbuf_addstr(&sb, big.c_str());
  strbuf_addchar(&sb, 'y');  // still fits the first page
  strbuf_addline(&sb, big.c_str());
  os_pagefail_set(0);
  EXPECT_EQ(std::string(sb.buf, sb.len), "abcy\r\n");
  strbuf_addstr(&sb, big.c_str());
  EXPECT_EQ(sb.len, 6 + 3000000);
}

}  // namespace
