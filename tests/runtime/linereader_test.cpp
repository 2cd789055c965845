/*
 * Checks a reader that walks through text by a stored position, handing out whole lines,
 * comma-separated fields or tokens of limited length, and that can step back to the start of a
 * line. Helpers collect all pieces of a text into a vector, so a row can state the whole expected
 * split. Line breaks may be LF, CR or CR LF, and many rows mix them or place them at the edges of
 * the text.
 */
#include "runtime/linereader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Lines and fields come back as a pointer and a length, so each piece is copied with its length
// rather than read up to a NUL.
std::vector<std::string> lines(const char* text, bool fields) {
  linereader lr;
  linereader_init(&lr);
  linereader_settext(&lr, text);
  std::vector<std::string> out;
  const char* s;
  u32 n;
  while (fields ? linereader_nextfield(&lr, &s, &n) : linereader_nextline(&lr, &s, &n)) out.emplace_back(s, n);
  return out;
}

TEST(Linereader, LinesAndFields) {
  using V = std::vector<std::string>;
  // A comma directly before a break gives no empty last field: "a,\r\nb" is a and b, while "a,,b"
  // keeps its empty middle one.
  struct Case {
    const char* text;
    bool fields;
    V want;
  };
  const Case cases[] = {
      {"a\r\n\nb", false, V{"a", "", "b"}},
      {"\nx\n", false, V{"x"}},  // a leading break gives no empty line
      {"\r\nx", false, V{"x"}},
      {"a\r\rb", false, V{"a", "", "b"}},
      {"a\n\r\nb", false, V{"a", "", "b"}},
      {"a,b", false, V{"a,b"}},
      {"", false, V{}},
      {"\n", false, V{}},
      {"a,b\r\nc", true, V{"a", "b", "c"}},
      {"a,,b", true, V{"a", "", "b"}},
      {"a,\r\nb", true, V{"a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.text << '"' << (c.fields ? " fields" : ""));
    EXPECT_EQ(lines(c.text, c.fields), c.want);
  }
  linereader lr;
  linereader_init(&lr);
  const char* s;
  u32 n;
  // A reader that was set up but given no text reports the end at once.
  EXPECT_EQ(linereader_nextline(&lr, &s, &n), 0);  // no text
}

std::vector<std::string> tokens(const char* text, u8 sep, i32 max, u8 brk) {
  linereader lr;
  linereader_init(&lr);
  lr.sep = sep;
  std::vector<std::string> out;
  // max counts characters, so the buffer needs one more byte for the NUL.
  std::vector<char> buf(static_cast<size_t>(max) + 1);
  // The same pointer is passed each time, which makes the reader go on from its position. The
  // guard ends the loop if a fault keeps it from moving on.
  for (int guard = 0; guard < 20 && linereader_token(&lr, text, buf.data(), max, brk); guard++)
    out.emplace_back(buf.data());
  return out;
}

TEST(Linereader, Tokens) {
  using V = std::vector<std::string>;
  // brk ends a token before itself and is left for the next one: key=value gives key, then =value,
  // where it comes first and does not stop. A doubled brk is passed over, so a==b=c splits at the
  // last one. In "a\r\r\nb" with max 3, the a and two CRs use up the limit, and the LF then gives
  // an empty token.
  struct Case {
    const char* text;
    u8 sep;
    i32 max;
    u8 brk;
    V want;
  };
  const Case cases[] = {
      {"a,b", ',', 50, 0, V{"a", "b"}},
      {"abcd", 0, 2, 0, V{"ab", "cd"}},
      {"ab\n", 0, 2, 0, V{"ab", ""}},  // the LF is left for a call of its own
      {"x\r\ny\n", 0, 50, 0, V{"x", "y"}},
      {"a\r\r\nb", 0, 3, 0, V{"a", "", "b"}},  // CRs count against max
      {"key=value", 0, 50, '=', V{"key", "=value"}},
      {"a==b=c", 0, 50, '=', V{"a==b", "=c"}},
      {"=x", 0, 50, '=', V{"=x"}},  // nothing read yet: no stop
      {"a\n\nb", 0, 50, 0, V{"a", "", "b"}},
      {"", 0, 50, 0, V{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.text << "\" max " << c.max);
    EXPECT_EQ(tokens(c.text, c.sep, c.max, c.brk), c.want);
  }
}

TEST(Linereader, TokenFollowsTheTextPointerNotItsContents) {
  linereader lr;
  linereader_init(&lr);
  char buf[16] = "ab\ncd\n";
  char out[16];
  ASSERT_EQ(linereader_token(&lr, buf, out, 15, 0), 1);
  EXPECT_STREQ(out, "ab");
  // Seven bytes include the NUL. The position is 3 at this point, so the next token starts at the
  // z.
  memcpy(buf, "xy\nzw\n", 7);
  ASSERT_EQ(linereader_token(&lr, buf, out, 15, 0), 1);
  EXPECT_STREQ(out, "zw");  // same buffer: continues at pos
  // Goes back to the start of the same text; without it the next call would continue after zw.
  linereader_restart(&lr);
  ASSERT_EQ(linereader_token(&lr, buf, out, 15, 0), 1);
  EXPECT_STREQ(out, "xy");
  // A null text ends reading and also empties the output, so the old xy does not remain.
  EXPECT_EQ(linereader_token(&lr, nullptr, out, 15, 0), 0);
  EXPECT_STREQ(out, "");
}

TEST(Linereader, PrevLine) {
  struct Case {
    const char* text;
    u32 pos;
    u32 want;
  };
  const Case cases[] = {
      {"ab\ncd\nef", 6, 3},      // after "cd" and its LF: back to its start
      {"ab\r\ncd\r\nef", 8, 4},  // the same with CR LF
      {"ab\ncd\nef", 7, 6},      // inside a line: its start
      {"ab\n\ncd", 4, 3},        // after an empty line: that line
      {"ab\ncd", 3, 0},         {"abc", 2, 0},    {"abc", 1, 0}, {"abc", 0, 0},
      {"\nab\n", 0, 1},  // a leading LF is never a line start
      {"\nab\n", 1, 1},         {"\nab\n", 4, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.text << "\" at " << c.pos);
    linereader lr;
    linereader_init(&lr);
    linereader_settext(&lr, c.text);
    // Sets the position directly, so a row can also start in the middle of a line.
    lr.pos = c.pos;
    linereader_prevline(&lr);
    // With a leading LF the position can even move forward: from 0 it goes to 1, the first real
    // line start.
    EXPECT_EQ(lr.pos, c.want);
  }
  // Read a line, step back, read it again.
  linereader lr;
  linereader_init(&lr);
  const char* text = "one\ntwo\nthree\n";
  char out[16];
  linereader_token(&lr, text, out, 15, 0);
  linereader_token(&lr, text, out, 15, 0);
  EXPECT_STREQ(out, "two");
  // After two tokens the position is 8, behind the LF of "two". Stepping back puts it at 4, the
  // start of that line, not at 0.
  linereader_prevline(&lr);
  linereader_token(&lr, text, out, 15, 0);
  EXPECT_STREQ(out, "two");
}

}  // namespace
