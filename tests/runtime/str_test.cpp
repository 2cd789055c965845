// Text strings: comparison, search, copying, joining, edits and numbers.
#include "runtime/str.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/memory.h"
#include "support/allocfail.h"

namespace {

TEST(StrCompare, Table) {
  struct Row {
    const char* a;
    const char* b;
    bool equal;
    bool greater;
    bool startswith;
    bool endswith;
  };
  // \x80 is negative as a signed byte, so it sorts before 'a'.
  const Row rows[] = {
      {"", "", true, false, true, true},        {"abc", "abc", true, false, true, true},
      {"b", "a", false, true, false, false},    {"a", "b", false, false, false, false},
      {"ab", "a", false, false, true, false},   {"a", "ab", false, false, false, false},
      {"abc", "", false, false, true, true},    {"", "x", false, false, false, false},
      {"a", "\x80", false, true, false, false}, {"\x80", "a", false, false, false, false},
      {"xbc", "bc", false, true, false, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string("a=\"") + r.a + "\" b=\"" + r.b + "\"");
    EXPECT_EQ(str_equal(r.a, r.b), r.equal);
    // When one text is a prefix of the other, neither counts as greater: "ab" against "a" is false
    // both ways round. Only a differing character decides.
    EXPECT_EQ(str_greater(r.a, r.b), r.greater);
    EXPECT_EQ(str_startswith(r.a, r.b), r.startswith);
    EXPECT_EQ(str_endswith(r.a, r.b), r.endswith);
  }
  // A null text is not equal to an empty one, yet as a suffix it behaves like the empty one and
  // matches. Its length is 0.
  EXPECT_FALSE(str_equal(nullptr, ""));
  EXPECT_FALSE(str_equal("", nullptr));
  EXPECT_FALSE(str_greater(nullptr, "a"));
  EXPECT_TRUE(str_endswith("abc", nullptr));
  EXPECT_EQ(str_len(nullptr), 0u);
  EXPECT_EQ(str_wlen(nullptr), 0u);
}

TEST(StrCompare, TokenAndPrefixCounts) {
  // The token is the first n characters of the second text, and the name has to be exactly that
  // long: "get" matches the first three of "getstates".
  EXPECT_TRUE(str_equaltoken("get", "getstates", 3));
  EXPECT_FALSE(str_equaltoken("gets", "getstates", 3));  // name longer than n
  EXPECT_FALSE(str_equaltoken("ge", "getstates", 3));    // name shorter than n
  EXPECT_FALSE(str_equaltoken("gex", "getstates", 3));
  EXPECT_TRUE(str_equaltoken("", "abc", 0));
  EXPECT_FALSE(str_equaltoken("", "abc", 1));
  EXPECT_FALSE(str_equaltoken("ab", "ab", 3));  // token shorter than n

  EXPECT_TRUE(str_startswithn("abcd", "abxx", 2));
  EXPECT_FALSE(str_startswithn("abcd", "abxx", 3));
  EXPECT_FALSE(str_startswithn("ab", "ab", 3));  // both must hold n
  EXPECT_TRUE(str_startswithn("", "x", 0));
  // A negative count acts like 0, and zero characters match whatever the texts are.
  EXPECT_TRUE(str_startswithn("a", "b", -4));
}

// Narrow characters are widened as signed bytes: 0xE9 is -23 and becomes 0xFFE9. The wide letter
// 0x00E9 therefore does not match the byte 0xE9, neither in the comparisons nor in str_wchr.
TEST(StrCompare, WideAgainstNarrowSignExtends) {
  const u16 a[] = {'a', 'b', 0};
  const u16 hi[] = {0xFFE9, 0};  // what the byte 0xE9 becomes
  const u16 lat[] = {0x00E9, 0};
  EXPECT_TRUE(str_wequalnarrow(a, "ab"));
  EXPECT_FALSE(str_wequalnarrow(a, "abc"));
  EXPECT_FALSE(str_wequalnarrow(a, nullptr));
  EXPECT_TRUE(str_wequalnarrow(hi, "\xE9"));
  EXPECT_FALSE(str_wequalnarrow(lat, "\xE9"));
  EXPECT_TRUE(str_wstartswithnarrow(a, "a"));
  EXPECT_FALSE(str_wstartswithnarrow(a, "abc"));
  EXPECT_EQ(str_wchr(hi, '\xE9'), hi);
  EXPECT_EQ(str_wchr(lat, '\xE9'), nullptr);
  EXPECT_TRUE(str_wequal(a, a));
  EXPECT_FALSE(str_wequal(a, lat));
  EXPECT_FALSE(str_wequal(nullptr, a));
}

TEST(StrSearch, Table) {
  const char* t = "a/b.c/d.tar.GZ";
  EXPECT_EQ(str_find(t, "b.c"), t + 2);
  EXPECT_EQ(str_find(t, "xyz"), nullptr);
  // An empty pattern is not found, whereas strstr would return the start of the text.
  EXPECT_EQ(str_find(t, ""), nullptr);
  EXPECT_EQ(str_find("", "a"), nullptr);
  const char* aab = "aab";
  EXPECT_EQ(str_find(aab, "ab"), aab + 1);    // restart after a partial match
  EXPECT_EQ(str_find(aab, "aabb"), nullptr);  // pattern runs past the text
  EXPECT_EQ(str_chr(t, '/'), t + 1);
  // Unlike strchr, a search for 0 does not return the terminator.
  EXPECT_EQ(str_chr(t, 0), nullptr);
  EXPECT_EQ(str_rchr(t, '/'), t + 5);
  EXPECT_EQ(str_rchr(t, 'x'), nullptr);
  EXPECT_EQ(str_rchr(static_cast<const char*>(nullptr), 'x'), nullptr);
  EXPECT_EQ(str_skippast(t, '/'), t + 2);
  // Without a match the result is the end of the text, not null, so it can be read as an empty
  // string straight away.
  EXPECT_EQ(str_skippast(t, 'x'), t + strlen(t));
  EXPECT_EQ(str_lastchar(t), 'Z');
  EXPECT_EQ(str_lastchar(""), 0);
  EXPECT_EQ(str_lastchar(nullptr), 0);
  EXPECT_EQ(str_find2(t, "c/"), str_find(t, "c/"));
  EXPECT_EQ(str_chr2(t, 'd'), str_chr(t, 'd'));
  EXPECT_EQ(str_rchr2(t, '.'), str_rchr(t, '.'));
}

TEST(StrSearch, FileExtension) {
  struct Row {
    const char* path;
    const char* ext;
  };
  const Row rows[] = {
      {"/c/dir/File.TXT", "txt"},
      {"readme", ""},
      {"a.tar.GZ", "gz"},
      {"dir.d/file", "d/file"},  // the last '.' of the whole path counts
      {"x.", ""},
      {"x.ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrs"},  // 19 at most
  };
  for (const Row& r : rows) {
    char dst[24];
    // The extension is at most 19 characters and a NUL, bytes 0 to 19, so the mark at index 20 has
    // to survive even the 26-letter row.
    memset(dst, '#', sizeof dst);
    str_fileext(r.path, dst);
    EXPECT_STREQ(dst, r.ext) << r.path;
    EXPECT_EQ(dst[20], '#') << r.path;
  }
}

TEST(StrCopy, BoundsAndTerminator) {
  char dst[16];
  memset(dst, '#', sizeof dst);
  // The count leaves out the terminator: a limit of 3 writes four bytes, and the buffer must hold
  // one more than the limit.
  EXPECT_EQ(str_copy(dst, "abcdef", 3), 3u);
  EXPECT_EQ(std::string(dst, 5), std::string("abc\0#", 5));  // 4 bytes written

  memset(dst, '#', sizeof dst);
  EXPECT_EQ(str_copy(dst, "ab", 10), 2u);
  EXPECT_STREQ(dst, "ab");
  // str_copy does not pad: after "ab" and its NUL the rest of the buffer stays as it was.
  EXPECT_EQ(dst[3], '#');
  EXPECT_EQ(str_copy(nullptr, "ab", 10), 0u);

  // copyn stops at the source's end and still marks dst[n].
  memset(dst, '#', sizeof dst);
  str_copyn(dst, "ab", 6);
  EXPECT_STREQ(dst, "ab");
  EXPECT_EQ(dst[6], 0);
  EXPECT_EQ(dst[7], '#');
  str_copyn(dst, "abcdefgh", 4);
  EXPECT_STREQ(dst, "abcd");

  u16 w[8];
  const u16 src[] = {1, 2, 3, 4, 0};
  EXPECT_EQ(str_wcopy(w, src, 2), 2u);
  EXPECT_EQ(w[1], 2);
  EXPECT_EQ(w[2], 0);

  // Narrowing keeps the low byte, so 0x1E9 becomes 0xE9. The result points at the terminator that
  // was written, two characters in.
  const u16 wide[] = {'a', 0x1E9, 'c', 0};
  memset(dst, '#', sizeof dst);
  char* end = str_wtonarrow(dst, wide, 2);
  EXPECT_EQ(end, dst + 2);
  EXPECT_EQ(std::string(dst), std::string("a\xE9"));
}

TEST(StrJoin, CutToTheBuffer) {
  // Buffer of 8 inside a larger block: the canary after it must survive.
  struct {
    char buf[8];
    char canary[8];
  } b;
  memset(b.canary, '#', sizeof b.canary);
  str_copy(b.buf, "abc", 7);
  // No size is passed, so the limit has to come from the type of b.buf: eight bytes, seven
  // characters and the NUL. Of the ten characters wanted, "hij" is dropped.
  EXPECT_EQ(str_cat(b.buf, "defghij"), 7u);
  EXPECT_STREQ(b.buf, "abcdefg");
  // The result is the length the text now has, not the number of characters added, so a full
  // buffer keeps answering 7.
  EXPECT_EQ(str_cat(b.buf, "x"), 7u);
  EXPECT_EQ(str_addchar(b.buf, 'y'), 7u);
  EXPECT_STREQ(b.buf, "abcdefg");
  EXPECT_EQ(b.canary[0], '#');

  // A null part is skipped. The others need 1 + 2 + 3 = 6 characters, which leaves room for only
  // the "g" of the last one.
  EXPECT_EQ(str_concat5(b.buf, "a", "bc", nullptr, "def", "ghijk"), 7u);
  EXPECT_STREQ(b.buf, "abcdefg");
  EXPECT_EQ(b.canary[0], '#');
  EXPECT_EQ(str_concat2(b.buf, "x", "y"), 2u);
  EXPECT_STREQ(b.buf, "xy");
  EXPECT_EQ(str_addchar(b.buf, 'z'), 3u);
  EXPECT_STREQ(b.buf, "xyz");
  EXPECT_EQ(str_concat3(b.buf, "1", "2", "3"), 3u);
  EXPECT_STREQ(b.buf, "123");
  EXPECT_EQ(str_concat4(b.buf, "1", "2", "3", "4"), 4u);
  EXPECT_STREQ(b.buf, "1234");
  EXPECT_EQ(str_cat(nullptr, "x", 8), 0u);

  u16 w[4] = {'a', 0};
  // Of the four units one is for the terminator, so 'b' and the sign-extended 0xE9 fit and "zz" is
  // cut.
  EXPECT_EQ(str_wcatnarrow(w, "b\xE9zz"), 3u);
  EXPECT_EQ(w[1], 'b');
  EXPECT_EQ(w[2], 0xFFE9);
  EXPECT_EQ(w[3], 0);
}

TEST(StrEdit, InPlace) {
  // The two edits differ in what they take: trimming removes spaces and tabs at both ends, while
  // str_removeblanks removes spaces anywhere and leaves tabs.
  struct Row {
    const char* in;
    const char* trimmed;
    const char* noblanks;
  };
  const Row rows[] = {
      {"  a b \t", "a b", "ab\t"}, {"\t\t", "", "\t\t"}, {"", "", ""}, {"x", "x", "x"}, {" \ta\t b", "a\t b", "\ta\tb"},
  };
  for (const Row& r : rows) {
    char t[32];
    str_copy(t, r.in, 31);
    str_trim(t);
    EXPECT_STREQ(t, r.trimmed) << '"' << r.in << '"';
    // Both functions change the text in place, so the input has to be copied again for the second
    // one.
    str_copy(t, r.in, 31);
    str_removeblanks(t);
    EXPECT_STREQ(t, r.noblanks) << '"' << r.in << '"';
  }

  std::string long_text(1200, 'x');
  long_text[0] = ' ';
  str_removeblanks(long_text.data());
  // Dropping the one blank would leave 1199 characters, but the result ends at 999, so this edit
  // also shortens long texts.
  EXPECT_EQ(strlen(long_text.c_str()), 999u);

  char t[] = "a/B/c";
  str_replacechar(t, '/', '\\');
  EXPECT_STREQ(t, "a\\B\\c");
  str_tolower(t);
  EXPECT_STREQ(t, "a\\b\\c");
  // Null is accepted and does nothing. There is no result to compare, so the test is that the call
  // returns.
  str_replacechar(nullptr, 'a', 'b');
  u16 w[] = {'a', '/', 'b', 0};
  str_wreplacechar(w, '/', '\\');
  EXPECT_EQ(w[1], '\\');
}

TEST(StrNumbers, Printing) {
  // The longest number printed here has 20 digits, so 24 bytes hold it with its NUL.
  char d[24];
  struct Row {
    i32 v;
    const char* text;
  };
  const Row rows[] = {{0, "0"}, {-12, "-12"}, {INT_MAX, "2147483647"}, {INT_MIN, "-2147483648"}};
  for (const Row& r : rows) {
    str_itoa(r.v, d);
    EXPECT_STREQ(d, r.text);
  }
  // The result points at the terminator, so a caller can carry on writing there without measuring
  // the number again.
  EXPECT_EQ(str_utoa(4294967295u, d), d + 10);
  EXPECT_STREQ(d, "4294967295");
  EXPECT_EQ(str_u64toa(18446744073709551615ull, d), d + 20);
  EXPECT_STREQ(d, "18446744073709551615");
  // Hex output has no leading zeros, but 0 still prints one digit.
  EXPECT_EQ(str_hex32(0, d), d + 1);
  EXPECT_STREQ(d, "0");
  str_hex32(0xC0000005u, d);
  EXPECT_STREQ(d, "C0000005");
  str_hex32(0x1Au, d);
  EXPECT_STREQ(d, "1A");
  EXPECT_EQ(str_hex64(0x7FF612340000ull, d), d + 12);
  EXPECT_STREQ(d, "7FF612340000");
  EXPECT_EQ(str_hexdigit(9), '9');
  EXPECT_EQ(str_hexdigit(10), 'A');
  EXPECT_EQ(str_hexdigit(15), 'F');
}

TEST(StrNumbers, Parsing) {
  // Each text goes through both parsers. They stop at the first character that is no digit of
  // theirs, and neither knows a "0x" prefix, so "0x10" is 0 in both. Leading blanks are skipped
  // only by str_atoi. On overflow the low 32 bits remain: 4294967297 is 2^32 + 1 and gives 1, and
  // of ten hex digits the last eight count.
  struct Row {
    const char* text;
    i32 atoi;
    u32 hex;
  };
  const Row rows[] = {
      {"  -12x", -12, 0},
      {"x1", 0, 0},
      {"1aF", 1, 0x1AF},
      {"0x10", 0, 0},
      {"", 0, 0},
      {"-", 0, 0},
      {"\t5", 0, 0},                         // only blanks are skipped
      {"2147483648", INT_MIN, 0x47483648u},  // both wrap silently
      {"4294967297", 1, 0x94967297u},
      {"ffffffff1", 0, 0xFFFFFFF1u},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(str_atoi(r.text), r.atoi) << r.text;
    EXPECT_EQ(str_hextoi(r.text), r.hex) << r.text;
  }
  // The count is an upper limit: 2 reads "1a", 9 stops at the end of the text, and 0 or less reads
  // nothing.
  EXPECT_EQ(str_hextoin("1aF", 2), 0x1Au);
  EXPECT_EQ(str_hextoin("1aF", 0), 0u);
  EXPECT_EQ(str_hextoin("1aF", 9), 0x1AFu);
  EXPECT_EQ(str_hextoin("1aF", -1), 0u);

  const u16 w1[] = {'-', '4', '2', 'x', 0};
  const u16 w2[] = {' ', '4', 0};
  EXPECT_EQ(str_watoi(w1), -42);
  // The wide parser does not skip blanks, unlike str_atoi, so " 4" is 0.
  EXPECT_EQ(str_watoi(w2), 0);
}

// ---- UTF-8 / UTF-16 --------------------------------------------------------

std::vector<u16> to_wide(const std::string& bytes, u32 dstsize = 64) {
  // Exactly sized heap copy, so that a read past the NUL shows under ASan.
  std::vector<char> text(bytes.begin(), bytes.end());
  text.push_back(0);
  // One unit more than the decoder is told about, all set to a marker. The last one must still
  // hold it after the call, or the decoder has written past dstsize.
  std::vector<u16> w(dstsize + 1, 0x5A5A);
  u32 n = str_utf8tow(text.data(), w.data(), dstsize);
  EXPECT_EQ(w[n], 0);
  EXPECT_EQ(w[dstsize], 0x5A5A);
  return std::vector<u16>(w.begin(), w.begin() + n);
}

TEST(StrUtf, Utf8ToWide) {
  struct Row {
    std::string bytes;
    std::vector<u16> units;
  };
  // A sequence that starts well and is then cut gives a single U+FFFD, as E2 82 does. Bytes that
  // cannot begin or continue a valid sequence give one each, so C0 AE makes two. F0 90 80 AF is
  // well formed and gives just one, because its low 16 bits would turn into the '/' of 0x002F.
  const Row rows[] = {
      {"\xC3\xA4", {0x00E4}},
      {"\xE2\x82\xAC", {0x20AC}},
      {"\xF0\x9F\x98\x80", {0xF600}},  // beyond U+FFFF: low 16 bits
      {"a\xC3", {'a', 0xFFFD}},        // cut by the end
      {"\xE2\x82", {0xFFFD}},
      {"\xF0\x9F\x98", {0xFFFD}},
      {"\xE2\x82"
       "A",
       {0xFFFD, 'A'}},                                         // a bad byte is not swallowed
      {"\xC0\xAE\xC0\xAF", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},  // overlong '.' and '/'
      {"\xE0\x80\xAF", {0xFFFD, 0xFFFD, 0xFFFD}},
      {"\xF0\x80\x80\xAF", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},
      {"\xF0\x90\x80\xAF", {0xFFFD}},                          // U+1002F would end as '/'
      {"\xF0\x90\x80\x80", {0xFFFD}},                          // U+10000 would end as NUL
      {"\xF4\x90\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},  // above U+10FFFF
      {"\x80\xBF", {0xFFFD, 0xFFFD}},
      {"\xF8\x88", {0xFFFD, 0xFFFD}},
      {"\xED\xA0\xBD\xED\xB8\x80", {0xD83D, 0xDE00}},  // what str_wtoutf8 writes
  };
  for (const Row& r : rows) {
    std::vector<u16> got = to_wide(r.bytes);
    EXPECT_EQ(got, r.units) << testing::PrintToString(r.bytes);
  }
}

TEST(StrUtf, StopsAtTheNulAndAtTheBuffer) {
  // The bytes after the NUL would complete the sequence; they must not count.
  const char cut[] = "\xE2\0\x82\xAC";
  u16 w[8];
  // The NUL ends the text right after the lead byte, so the result is one replacement unit,
  // although 82 and AC follow in memory.
  EXPECT_EQ(str_utf8tow(cut, w, 8), 1u);
  EXPECT_EQ(w[0], 0xFFFD);
  EXPECT_EQ(w[1], 0);

  // The size counts the terminator, so a buffer of 4 holds three letters.
  EXPECT_EQ(to_wide("abcdef", 4), (std::vector<u16>{'a', 'b', 'c'}));
  // The size is in units, not bytes: each letter takes two bytes of input but one unit, and two of
  // them fit beside the terminator.
  EXPECT_EQ(to_wide("\xC3\xA4\xC3\xA4\xC3\xA4", 3), (std::vector<u16>{0xE4, 0xE4}));
  EXPECT_EQ(str_utf8towide(nullptr, "abc", 8), 0u);
  EXPECT_EQ(str_utf8towide(w, "ab", 8), 2u);

  u32 extra = 9;
  EXPECT_EQ(str_utf8decode(0xC3, 0xA4, 0, 0, &extra), 0xE4u);
  EXPECT_EQ(extra, 1u);
  // The decoder gives the whole code point, 0x1F600. Cutting it to 16 bits is left to str_utf8tow,
  // whose row above expects 0xF600. The extra count tells the caller how many bytes to step over
  // besides the lead.
  EXPECT_EQ(str_utf8decode(0xF0, 0x9F, 0x98, 0x80, &extra), 0x1F600u);
  EXPECT_EQ(extra, 3u);
  EXPECT_EQ(str_utf8decode(0xE2, 0x82, 0, 0, &extra), 0xFFFDu);
  EXPECT_EQ(extra, 1u);  // the lead and its one valid continuation byte
  // A lead byte with nothing valid after it uses up only itself, so decoding goes on at the very
  // next byte.
  EXPECT_EQ(str_utf8decode(0xC3, 0, 0, 0, &extra), 0xFFFDu);
  EXPECT_EQ(extra, 0u);
}

TEST(StrUtf, WideToUtf8) {
  struct Row {
    std::vector<u16> units;
    std::string bytes;
  };
  const Row rows[] = {
      {{0x20AC}, "\xE2\x82\xAC"},
      {{0xFFFF}, ""},
      {{'a', 0xFFFF, 'b'}, "ab"},
      {{0xE4, 0x7FF, 0x800}, "\xC3\xA4\xDF\xBF\xE0\xA0\x80"},
      {{0xD83D, 0xDE00}, "\xED\xA0\xBD\xED\xB8\x80"},  // pairs stay apart
  };
  for (const Row& r : rows) {
    std::vector<u16> w = r.units;
    w.push_back(0);
    char dst[32];
    u32 n = str_wtoutf8(w.data(), dst);
    EXPECT_EQ(std::string(dst, n), r.bytes);
    EXPECT_EQ(dst[n], 0);
  }

  // Never half a sequence: 0x20AC needs 3 bytes and the NUL.
  const u16 euros[] = {0x20AC, 0x20AC, 0};
  char small[6];
  memset(small, '#', sizeof small);
  // Two euro signs would need 3 + 3 + 1 = 7 bytes and there are 6. The second is left out whole,
  // the NUL goes to index 3 and the bytes behind it are not touched.
  EXPECT_EQ(str_wtoutf8(euros, small, 6), 3u);
  EXPECT_EQ(small[3], 0);
  EXPECT_EQ(small[4], '#');
  // With 3 bytes not even the first sign fits beside its NUL, so the result is an empty but
  // terminated text.
  EXPECT_EQ(str_wtoutf8(euros, small, 3), 0u);
  EXPECT_EQ(small[0], 0);

  char one[4];
  EXPECT_EQ(str_utf8encode(0xFFFF, one), 0u);
  // The encoder adds a terminator of its own, even when it writes no bytes, so its buffer needs
  // one byte more than the sequence.
  EXPECT_EQ(one[0], 0);
  EXPECT_EQ(str_utf8encode(0x7F, one), 1u);
  EXPECT_EQ(str_utf8encode(0x80, one), 2u);
  EXPECT_EQ(one[2], 0);
}

TEST(StrUtf, ToSingleBytes) {
  // The literal is split because a hex escape takes every hex digit that follows it: "\xA2b" would
  // be read as one number. The expected text shows the mapping: the bullet becomes 0x95, the en
  // dash a '-', and U+00E4 and U+20AC keep their low bytes E4 and AC.
  char t[] =
      "a\xE2\x80\xA2"
      "b\xE2\x80\x93"
      "c\xC3\xA4\xE2\x82\xAC";
  str_utf8toansi(t);
  EXPECT_EQ(std::string(t), std::string("a\x95"
                                        "b-c\xE4\xAC"));

  std::string long_text(1500, 'q');
  str_utf8toansi(long_text.data());
  // The conversion works in place and stops at 1023 characters, so a longer text loses its tail.
  EXPECT_EQ(strlen(long_text.c_str()), 1023u);
}

// A cut never splits a sequence: it backs up to the sequence's lead byte.
TEST(StrUtf, CutAtASequenceBoundary) {
  struct Case {
    const char* text;
    u32 max;
    u32 want;
  } cases[] = {
      {"abc", 5, 3},                       // fits
      {"abc", 2, 2},                       // ASCII cuts anywhere
      {"a\xC3\xA4", 2, 1},                 // inside a two-byte sequence
      {"a\xC3\xA4", 3, 3},                 // right after it
      {"\xE2\x82\xAC\xE2\x82\xAC", 5, 3},  // inside the second of two three-byte ones
      {"\xF0\x9F\x98\x80x", 3, 0},         // inside a four-byte one at the start
      {"", 0, 0},
  };
  // The limit is in bytes, and so is the result. In the row with two euro signs, byte 5 lies
  // inside the second one, which starts at 3, so the cut falls back to 3.
  for (const Case& c : cases) EXPECT_EQ(str_utf8cut(c.text, c.max), c.want) << c.text << " max " << c.max;
}

// ---- wildcards -------------------------------------------------------------

TEST(StrWildcard, Rows) {
  struct Row {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Row rows[] = {
      {"*.txt", "a.txt", true}, {"*.txt", "A.TXT", true}, {"*.txt", ".txt", false},  // '*' takes at least one character
      {"a*b", "ab", false},     {"a*b", "axb", true},     {"a?c", "abc", true},     {"a?c", "ac", false},
      {"*", "", true},          {"*", "anything", true},  {"a*", "a", true},  // a trailing '*' may take nothing
      {"a**", "a", true},       {"a*x", "a", false},                          // but the text may not run out before 'x'
      {"a*x*", "ax", false},    {"*ab", "xaab", true},                        // a retry must not skip the second 'a'
      {"*a*b", "xaxaab", true}, {"*?", "ab", true},                           // '?' after '*' is still a wildcard
      {"*?", "a", false},       {"abc", "ab", false},     {"ab", "abc", false},     {"", "", true},
      {"", "a", false},
  };
  for (const Row& r : rows) {
    // Letters match whatever their case, as the "A.TXT" row shows. For "*a*b" on "xaxaab" the
    // first star takes "x" and the second "xaa", which leaves the 'b' to match.
    EXPECT_EQ(str_wildcardmatch(r.pattern, r.text), r.match) << '"' << r.pattern << "\" vs \"" << r.text << '"';
  }
}

TEST(StrWildcard, ConsidersOnly999Characters) {
  std::string text(1200, 'a');
  text.back() = 'z';
  // The 'z' is the 1200th character and lies beyond the part that is looked at, so the pattern
  // finds no 'z' to end on.
  EXPECT_FALSE(str_wildcardmatch("*z", text.c_str()));
  // Index 998 is the 999th and last character considered. The text goes on after it, yet the match
  // succeeds as if it ended there.
  text[998] = 'z';
  EXPECT_TRUE(str_wildcardmatch("*z", text.c_str()));
}

// ---- replace all -----------------------------------------------------------

class StrReplaceAll : public ::testing::Test {
 protected:
  // Every test gets a fresh memory object, so the in-use counts checked at the end of one cannot
  // come from another.
  void SetUp() override { m_ = memory_new(); }
  void TearDown() override { memory_freemem(m_); }
  memory* m_ = nullptr;
};

TEST_F(StrReplaceAll, Table) {
  struct Row {
    const char* text;
    const char* find;
    const char* replace;
    const char* result;
    i32 count;
  };
  const Row rows[] = {
      {"a-b-c", "-", "--", "a--b--c", 2}, {"a-b-c", "x", "--", "a-b-c", 0}, {"a-b-c", "", "--", "a-b-c", 0},
      {"aaa", "aa", "b", "ba", 1},  // occurrences do not overlap
      {"abcabc", "abc", "", "", 2},       {"xabc", "abc", "Q", "xQ", 1},    {"", "a", "b", "", 0},
  };
  for (const Row& r : rows) {
    char text[1000];
    // The replacement is made in place, so each row works on a writable copy in a buffer of 1000
    // bytes.
    str_copy(text, r.text, 999);
    // Searching goes from left to right and continues behind each hit: in "aaa" the first two
    // letters become "b" and the single 'a' left over stays. An empty search text finds nothing
    // and gives 0.
    EXPECT_EQ(str_replaceall(m_, text, r.find, r.replace), r.count) << r.text;
    EXPECT_STREQ(text, r.result) << r.text;
  }
}

TEST_F(StrReplaceAll, GrowthStaysInsideTheBuffers) {
  // A short text that grows past both the scratch buffer and the caller's
  // 1000 bytes: cut to 999, nothing written after them.
  struct {
    char text[1000];
    char canary[32];
  } b;
  memset(b.canary, '#', sizeof b.canary);
  std::string in(400, 'x');
  str_copy(b.text, in.c_str(), 999);
  // The result would be 400 * 4 = 1600 characters long. The count still covers all 400 hits,
  // including those whose replacement fell to the cut, so the return value does not tell a caller
  // that text was lost.
  EXPECT_EQ(str_replaceall(m_, b.text, "x", "yyyy"), 400);
  EXPECT_EQ(strlen(b.text), 999u);
  EXPECT_EQ(std::string(b.text), std::string(999, 'y'));
  EXPECT_EQ(b.canary[0], '#');

  // A long text (temporary block) that grows by more than 500.
  in.assign(900, 'x');
  str_copy(b.text, in.c_str(), 999);
  EXPECT_EQ(str_replaceall(m_, b.text, "x", "zz"), 900);
  EXPECT_EQ(std::string(b.text), std::string(999, 'z'));
  EXPECT_EQ(b.canary[0], '#');

  // The scratch buffer and the temporary block were given back.
  EXPECT_EQ(m_->buf1kinuse, 0);
  for (u32 i = 0; i < m_->tmpcount; i++) EXPECT_EQ(m_->tmp[i].inuse, 0) << i;
}

// With the caller holding every scratch buffer and no room left in the
// object, the replacement's own buffer must come from new pages. When they
// are refused, the caller's buffers stay taken and keep their bytes, and the
// text is left as it was.
TEST(StrReplaceAllRefused, CallersBuffersStayTheirs) {
  // 604 characters with two dashes, so both rows expect a count of 2 and can share the same call.
  // The row names tell which kind of working memory each length uses.
  const std::string longtext = std::string(300, 'a') + "-" + std::string(300, 'b') + "-c";
  struct Row {
    const char* name;
    std::string text, result;
  } rows[] = {
      {"scratch buffer", "a-b-c", "a--b--c"},
      {"temporary block", longtext, std::string(300, 'a') + "--" + std::string(300, 'b') + "--c"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The object and its buffers are set up again in the first step, and the later steps reach
    // them through these variables.
    memory* m = nullptr;
    char* outer[2] = {};
    char text[1000];
    u32 refused = allocfail_sweep({
        [&](memory* mem) {
          m = mem;
          for (char*& b : outer) {
            b = memory_getbuf1k(m);
            // All 1024 bytes are filled, with no NUL among them, so a stray write anywhere in a
            // held buffer shows up.
            memset(b, 'O', 1024);
          }
          // The filling has to come after the two buffers are taken. Done earlier, it would leave
          // no room for them.
          allocfail_fill(m);
          str_copy(text, r.text.c_str(), 999);
        },
        [&] { return str_replaceall(m, text, "-", "--") == 2; },
        [&](bool ok) {
          // Exactly the caller's two buffers may be in use afterwards, whether the replacement
          // worked or was refused.
          EXPECT_EQ(m->buf1kinuse, 2);
          EXPECT_EQ(std::string(text), ok ? r.result : r.text);
          // If the call had given back one buffer too many, the next request would hand out one
          // that the caller still holds. A null result passes both comparisons, since the request
          // may be refused too.
          char* next = memory_getbuf1k(m);
          EXPECT_NE(next, outer[0]);
          EXPECT_NE(next, outer[1]);
          // The release takes no buffer, only the memory object, so it may be called only if the
          // request succeeded. Otherwise it would give up one of the caller's two.
          if (next != nullptr) memory_releasebuf1k(m);
          for (char* b : outer) EXPECT_EQ(std::string(b, 1024), std::string(1024, 'O'));
        },
        [&] {
          // One release for each of the two buffers taken in the first step.
          memory_releasebuf1k(m);
          memory_releasebuf1k(m);
        },
    });
    // Without a single refusal the failure branch would not have run, and the test would pass
    // without proving anything.
    EXPECT_GT(refused, 0u);
  }
}

TEST_F(StrReplaceAll, LargerBufferKeepsEverything) {
  std::string in;
  for (int i = 0; i < 300; i++) in += "k=v;";
  std::string buf(4000, '#');
  // The + 1 copies the NUL too. The rest of the buffer holds '#', so the text would not end
  // without it.
  memcpy(buf.data(), in.c_str(), in.size() + 1);
  // The explicit size replaces the usual limit of 999 characters: 300 groups grow from 4 to 7
  // characters each, from 1200 to 2100 in all.
  EXPECT_EQ(str_replaceall(m_, buf.data(), "=", " := ", 4000), 300);
  std::string want;
  for (int i = 0; i < 300; i++) want += "k := v;";
  EXPECT_EQ(std::string(buf.c_str()), want);  // 2100 characters, beyond the house bound
}

}  // namespace
