/*
 * Checks the text formatter at three levels: the core that walks a format with an array of tagged
 * arguments, the number-field helpers, and the typed entry points that tag arguments for the
 * caller. A large table gives format, arguments, buffer size and exact output, and a sweep
 * compares plain number fields with snprintf. The last group tests the %D trace prefix, which
 * depends on the global clock and switches in g_rt, so its fixture sets both before a test and
 * clears the switches afterwards.
 */
#include "runtime/fmt.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "runtime/cal.h"
#include "runtime/fix.h"
#include "runtime/os/os_system.h"
#include "runtime/rtctx.h"

namespace {

// These short helpers let a table row list its arguments inline. The parameter type picks the
// fmt_setarg overload and with it the tag that the formatter checks against the conversion letter.
formatarg I(i32 v) {
  formatarg a{};
  fmt_setarg(a, v);
  return a;
}
// Tagged as 64 bits even for small values: L(5) prints nothing under %d but 5 under %u.
formatarg L(u64 v) {
  formatarg a{};
  fmt_setarg(a, v);
  return a;
}
formatarg S(const char* v) {
  formatarg a{};
  fmt_setarg(a, v);
  return a;
}
formatarg W(const u16* v) {
  formatarg a{};
  fmt_setarg(a, v);
  return a;
}
formatarg P(const void* v) {
  formatarg a{};
  fmt_setarg(a, v);
  return a;
}
// Takes the raw value, so 0x18000 stands for 1.5.
formatarg F16(i32 raw) {
  formatarg a{};
  fmt_setarg(a, fix16{raw});
  return a;
}
formatarg F6(i32 raw) {
  formatarg a{};
  fmt_setarg(a, fix6{raw});
  return a;
}
formatarg F4(i32 raw) {
  formatarg a{};
  fmt_setarg(a, fix4{raw});
  return a;
}

// Runs the core with a canary behind the given size, so every row also checks
// that nothing is written past size bytes.
std::string run(const char* format, const std::vector<formatarg>& args, u32 size, u32* ret) {
  // The 16 extra bytes also keep the first byte readable when size is 0.
  std::vector<char> buf(size + 16, '#');
  *ret = fmt_formattext(buf.data(), size, format, args.data(), static_cast<u32>(args.size()));
  for (u32 k = size; k < size + 16; k++) EXPECT_EQ(buf[k], '#') << "written past size at " << k;
  // With size 0 there is no room even for a NUL, so the result says whether the first byte was
  // touched.
  if (size == 0) return std::string(buf.data(), 1) == "#" ? "<untouched>" : "<written>";
  // The return value counts the characters before the closing NUL, so it stays below size even
  // when the text was cut.
  EXPECT_LT(*ret, size);
  EXPECT_EQ(buf[*ret], 0);
  // Built with an explicit length, so a zero byte written by %c stays in the compared text.
  return std::string(buf.data(), *ret);
}

struct row {
  const char* name;
  const char* format;
  std::vector<formatarg> args;
  // Room in the destination, including the closing NUL: size 4 leaves three characters.
  u32 size;
  // A std::string rather than a C string, as one expected text has a zero byte inside.
  std::string text;
};

const std::string k30 = "abcdefghijklmnopqrstuvwxyz0123";
// U+00E4 takes two bytes in UTF-8 and U+20AC three, so widths counted in units differ from widths
// counted in bytes.
const u16 kUmlautEuro[] = {'h', 0xE4, 0x20AC, 0};
const u16 kUmlautB[] = {0xE4, 'b', 0};
// 0xFFFF in the middle is dropped and the text goes on after it.
const u16 kNoChar[] = {'a', 0xFFFF, 'b', 0};

// Each row runs alone through the core. An argument of the wrong kind prints nothing but is still
// used up, so the next conversion gets the next argument: a string under the first %d of "%d,%d"
// followed by 4 gives ",4".
TEST(Formatter, Table) {
  // String text stops at size - 10, but the check comes after a character is written. With size
  // 20, ten of thirty characters appear; with 15 already there, one more still does. At size 5 the
  // limit is negative and one character is written. A spec may have 19 characters before its
  // letter; after 20, the next character is swallowed along with one argument, so a 25-digit width
  // leaves "2345d!" as plain text. Number widths are clamped to 111, so %200d gives 110 blanks and
  // the digit.
  const std::vector<row> rows = {
      // numbers
      {"d near min", "%d", {I(-2147483647)}, 64, "-2147483647"},
      {"d min", "%d", {I(INT_MIN)}, 64, "-2147483648"},
      {"x of -1", "%x", {I(-1)}, 64, "FFFFFFFF"},
      {"X of -1", "%X", {I(-1)}, 64, "FFFFFFFF"},
      {"u of -1", "%u", {I(-1)}, 64, "4294967295"},
      {"x of 2^32", "%x", {L(1ull << 32)}, 64, "100000000"},
      {"u of u64 max", "%u", {L(~0ull)}, 64, "18446744073709551615"},
      {"x of u64 max", "%x", {L(~0ull)}, 64, "FFFFFFFFFFFFFFFF"},
      {"x of pointer", "%x", {P(reinterpret_cast<void*>(0xBEEF12))}, 64, "BEEF12"},
      {"x of null pointer", "%x", {P(nullptr)}, 64, "0"},
      {"spec 05", "%05d", {I(42)}, 64, "00042"},
      {"spec 5", "%5d", {I(42)}, 64, "   42"},
      {"spec 02 hex", "%02x", {I(10)}, 64, "0A"},
      {"spec l", "%ld", {I(7)}, 64, "7"},
      {"spec 5l reads 5", "%5lu", {L(7)}, 64, "    7"},
      {"zero fill after sign", "%04d", {I(-5)}, 64, "-005"},
      {"blank fill before sign", "%4d", {I(-5)}, 64, "  -5"},
      {"negative width adds nothing", "%-5d", {I(42)}, 64, "42"},
      {"width below length", "%2d", {I(12345)}, 64, "12345"},
      {"zero-filled u", "%012u", {I(-1)}, 64, "004294967295"},
      {"zero-filled X", "%08X", {I(0xBEEF)}, 64, "0000BEEF"},
      {"blanks before width", "% 3d", {I(1)}, 64, "  1"},
      {"d of fix16 floors", "%d|%d|%d", {F16(0x28000), F16(-0x18000), F16(-1)}, 64, "2|-2|-1"},
      {"c low byte", "%c%c", {I('A'), I(0x142)}, 64, "AB"},
      {"c of a zero byte writes and counts it", "[%c]%d", {I(0x100), I(7)}, 64, std::string("[\0]7", 4)},
      {"c of a zero byte at the limit", "ab%c", {I(0)}, 3, "ab"},
      // bits
      {"b default 8", "%b", {I(5)}, 64, "-----*-*"},
      {"b spec 4", "%4b", {I(5)}, 64, "-*-*"},
      {"b spec 0 is 8", "%0b", {I(5)}, 64, "-----*-*"},
      {"b clamped to 32", "%40b", {I(-1)}, 64, std::string(32, '*')},
      {"b at the limit", "%b", {I(255)}, 4, "***"},
      // strings
      {"s cut to width", "%3s", {S("abcdef")}, 64, "abc"},
      {"s padded to width", "%6s|", {S("ab")}, 64, "ab    |"},
      {"s negative width", "%-6s|", {S("ab")}, 64, "ab|"},
      {"s NULL consumes", "%s|%d", {S(nullptr), I(3)}, 64, "|3"},
      {"w as UTF-8", "%s", {W(kUmlautEuro)}, 64, "h\xC3\xA4\xE2\x82\xAC"},
      {"w width in units",
       "%3s|",
       {W(kUmlautB)},
       64,
       "\xC3\xA4"
       "b |"},
      {"w cut in units", "%1s|", {W(kUmlautB)}, 64, "\xC3\xA4|"},
      {"w FFFF gives nothing", "%s", {W(kNoChar)}, 64, "ab"},
      {"s stops at size-10", "%s", {S(k30.c_str())}, 20, k30.substr(0, 10)},
      {"s first char past size-10", "abcdefghijklmno%s", {S("XYZ")}, 20, "abcdefghijklmnoX"},
      {"s field blanks after the cut", "%5s|", {S("abcdef")}, 12, "ab   |"},
      {"s small size signed", "%s", {S("abcdef")}, 5, "a"},
      {"s field blanks stop at limit", "%6s", {S("ab")}, 4, "a  "},
      {"s wide width not clamped", "%200s|", {S("a")}, 300, "a" + std::string(199, ' ') + "|"},
      // fixed point
      {"f of fix16", "%f %f", {F16(0x18000), F16(3 << 16)}, 64, "1.5000 3"},
      {"f of fix6", "%f", {F6(-16)}, 64, "-0.2500"},
      {"f of fix4", "%f", {F4(1)}, 64, "0.0625"},
      // argument checking
      {"d with string prints nothing", "%d,%d", {S("x"), I(4)}, 64, ",4"},
      {"d with u64 prints nothing", "%d,%d", {L(5), I(4)}, 64, ",4"},
      {"X with u64 prints nothing", "%X,%u", {L(5), L(6)}, 64, ",6"},
      {"x with string prints nothing", "%x,%s", {S("x"), S("y")}, 64, ",y"},
      {"f with int prints nothing", "%f,%d", {I(1), I(2)}, 64, ",2"},
      {"s with int prints nothing", "%s,%d", {I(1), I(2)}, 64, ",2"},
      {"missing argument", "%d-%d-%s", {I(1)}, 64, "1--"},
      // walk and limits
      {"30 chars into 10", k30.c_str(), {}, 10, k30.substr(0, 9)},
      {"number cut at limit", "%d", {I(123456)}, 4, "123"},
      {"percent", "100%%", {}, 64, "100%"},
      {"trailing percent", "100%", {}, 64, "100"},
      {"unfinished spec", "a%05", {I(1)}, 64, "a"},
      {"empty format", "", {I(1)}, 64, ""},
      {"size 1", "abc", {}, 1, ""},
      {"size 0 writes nothing", "abc", {}, 0, "<untouched>"},
      {"spec of 19 chars", "%0000000000000000005d|", {I(42)}, 64, "00042|"},
      {"spec of 25 chars", "%1234567890123456789012345d!", {I(1)}, 64, "2345d!"},
      {"spec of 20 chars skips letter and argument", "%12345678901234567890dX%d", {I(1), I(2)}, 64, "X2"},
      {"spec of 20 chars at the end", "ab%12345678901234567890", {I(1)}, 64, "ab"},
      // widths beyond the number field
      {"d width clamped", "%200d", {I(1)}, 300, std::string(110, ' ') + "1"},
      {"x zero width clamped", "%0999x", {I(0xA)}, 300, std::string(110, '0') + "A"},
      {"u64 width clamped", "%0150u", {L(~0ull)}, 300, std::string(91, '0') + "18446744073709551615"},
  };
  for (const row& r : rows) {
    // Names the row in a failure, since the checks themselves run in a shared loop.
    SCOPED_TRACE(r.name);
    u32 ret = 0;
    std::string got = run(r.format, r.args, r.size, &ret);
    EXPECT_EQ(got, r.text);
    if (r.size > 0)
      EXPECT_EQ(ret, r.text.size());
    else
      EXPECT_EQ(ret, 0u);
  }
}

TEST(Formatter, NullDestination) {
  formatarg a = I(1);
  // Without a destination the size is ignored and nothing is counted.
  EXPECT_EQ(fmt_formattext(nullptr, 10, "%d", &a, 1), 0u);
}

// snprintf agrees with the formatter on plain, blank-padded and zero-filled
// decimal and upper-case hexadecimal fields.
TEST(Formatter, AgreesWithSnprintf) {
  // Values around changes of digit count and sign, plus both ends of the range.
  const i32 ints[] = {0, 1, -1, 9, 10, -10, 42, -42, 255, 4096, 65535, -65536, 123456789, INT_MAX, INT_MIN};
  const u64 longs[] = {0, 1, 0xFFFFFFFFull, 1ull << 32, 1234567890123ull, ~0ull};
  const char* widths[] = {"", "1", "5", "05", "12", "012", "30", "030"};
  char mine[256], theirs[256];
  for (const char* w : widths) {
    for (i32 v : ints) {
      const struct {
        char mine;
        // The formatter prints upper-case digits for %x as well, so its x is compared with the X
        // of snprintf.
        const char* theirs;
      } convs[] = {{'d', "d"}, {'u', "u"}, {'X', "X"}, {'x', "X"}};
      for (const auto& c : convs) {
        std::string f = std::string("<%") + w + c.mine + ">";
        std::string g = std::string("<%") + w + c.theirs + ">";
        u32 n = fmt_sprintf_i(mine, sizeof mine, f.c_str(), v);
        int m = snprintf(theirs, sizeof theirs, g.c_str(), v);
        EXPECT_EQ(std::string(mine), std::string(theirs)) << f << " " << v;
        // snprintf returns the length it wanted to write. The two counts can be compared because
        // the widest field here is far below 256.
        EXPECT_EQ(n, static_cast<u32>(m));
      }
    }
    for (u64 v : longs) {
      std::string f = std::string("<%") + w + "u|%" + w + "x>";
      // snprintf needs ll for 64 bits, while the formatter learns the size from the argument's
      // tag.
      std::string g = std::string("<%") + w + "llu|%" + w + "llX>";
      fmt_sprintf(mine, sizeof mine, f.c_str(), v, v);
      snprintf(theirs, sizeof theirs, g.c_str(), static_cast<unsigned long long>(v),
               static_cast<unsigned long long>(v));
      EXPECT_EQ(std::string(mine), std::string(theirs)) << f << " " << v;
    }
  }
}

TEST(Formatter, NumberFields) {
  // One byte more than the longest field, for the NUL.
  char field[FMT_FIELDMAX + 1];
  // Zeros go between the sign and the digits, and the sign counts towards the width: "-005" is
  // four characters.
  EXPECT_EQ(fmt_paddec(field, "04", -5), 4u);
  EXPECT_STREQ(field, "-005");
  // A null spec means no padding.
  EXPECT_EQ(fmt_paddec(field, nullptr, INT_MIN), 11u);
  EXPECT_STREQ(field, "-2147483648");
  EXPECT_EQ(fmt_padhex32(field, "6", 0xABCu), 6u);
  EXPECT_STREQ(field, "   ABC");
  // 2^36 has ten hexadecimal digits, so ten zeros are put in front to reach 20.
  EXPECT_EQ(fmt_padhex64(field, "020", 1ull << 36), 20u);
  EXPECT_STREQ(field, "00000000001000000000");
  // The field holds 111 characters and a NUL whatever width comes in.
  memset(field, '#', sizeof field);
  // The minus makes the width negative, which adds no padding in spite of the 999.
  EXPECT_EQ(fmt_paddec(field, "-0999", 1), 1u);
  EXPECT_EQ(fmt_padhex64(field, "99999", 1), FMT_FIELDMAX);
  EXPECT_EQ(field[FMT_FIELDMAX], 0);
}

// Every named entry point must tag its arguments the way its letters say.
TEST(Formatter, TypedEntryPoints) {
  char b[512];
  const u16 w[] = {'w', 0};
  const u16 v[] = {'v', 0};
  // A wrong tag would make its conversion print nothing, so a gap in the joined text shows which
  // argument was mistagged.
  fmt_sprintf_iiisi(b, sizeof b, "%d%d%d%s%d", 1, 2, 3, "s", 4);
  EXPECT_STREQ(b, "123s4");
  fmt_sprintf_iiiis(b, sizeof b, "%d%d%d%d%s", 1, 2, 3, 4, "s");
  EXPECT_STREQ(b, "1234s");
  fmt_sprintf_iss(b, sizeof b, "%d%s%s", 1, "a", "b");
  EXPECT_STREQ(b, "1ab");
  fmt_sprintf_siiiiii(b, sizeof b, "%s%d%d%d%d%d%d", "s", 1, 2, 3, 4, 5, 6);
  EXPECT_STREQ(b, "s123456");
  // Fifteen arguments, with the last one printed in hexadecimal so that a lost or shifted one
  // shows.
  fmt_sprintf_iiiiiiiiiiiiiii(b, sizeof b, "%d%d%d%d%d%d%d%d%d%d%d%d%d%d%x", 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 1, 2, 3, 4,
                              15);
  EXPECT_STREQ(b, "12345678901234F");
  fmt_sprintf_iwiiiiiiiiiiiii(b, sizeof b, "%d%s%d%d%d%d%d%d%d%d%d%d%d%d%d", 9, w, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 1, 2,
                              3);
  EXPECT_STREQ(b, "9w1234567890123");
  fmt_sprintf_wwiiiiiiiiiiii(b, sizeof b, "%s%s%d%d%d%d%d%d%d%d%d%d%d%d", w, v, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 1, 2);
  EXPECT_STREQ(b, "wv123456789012");
  // Raw values with 4 fraction bits: 24 / 16 is 1.5 and -8 / 16 is -0.5.
  fmt_sprintf_qq(b, sizeof b, "%f/%f", fix4{24}, fix4{-8});
  EXPECT_STREQ(b, "1.5000/-0.5000");
  fmt_sprintf_pipi(b, sizeof b, "%x %d %x %d", reinterpret_cast<void*>(0x10), 2, nullptr, 3);
  EXPECT_STREQ(b, "10 2 0 3");
  // The single argument is tagged as 64 bits. %d uses it up without printing, and %u then finds
  // none left, so just the bar remains.
  fmt_sprintf_l(b, sizeof b, "%d|%u", 5);
  EXPECT_STREQ(b, "|");
}

// The trace prefix reads the main clock and switches of g_rt.
class TracePrefix : public ::testing::Test {
 protected:
  // A fixed time source. With tick 6000 and startms 1000 the prefix shows ms:5000 on every run.
  static void source(u64* tick, u32* seconds) {
    *tick = 6000;
    *seconds = 0;
  }
  void SetUp() override {
    os_settimesource(&source);
    appclock& c = g_rt.clock;
    c.day = 3;
    c.month = 2;
    c.year = 2024;
    c.hour = 9;
    c.minute = 5;
    c.second = 7;
    c.startms = 1000;
    c.msrun = 0;
    // Older than the tick of the fake source, so a formatter that moved the clock on would visibly
    // change this field.
    c.lastms = 1000;
    setflags(0, 0, 0, 0);
  }
  // The switches and the time source are global, so they must not leak into later tests.
  void TearDown() override {
    setflags(0, 0, 0, 0);
    os_settimesource(nullptr);
  }
  static void setflags(u8 date, u8 time, u8 ms, u8 tid) {
    g_rt.dbgflags.withdate = date;
    g_rt.dbgflags.withtime = time;
    g_rt.dbgflags.withmilliseconds = ms;
    g_rt.dbgflags.withthreadid = tid;
  }
  // Passes no arguments, since %D takes its values from g_rt.
  static std::string format(const char* f) {
    char b[128];
    fmt_sprintf(b, sizeof b, f);
    return b;
  }
};

TEST_F(TracePrefix, PartsBySwitch) {
  EXPECT_EQ(format("%Dx"), "x");
  setflags(1, 1, 0, 0);
  EXPECT_EQ(format("%Dx"), "03.02.2024 09:05:07 x");
  setflags(0, 0, 1, 0);
  EXPECT_EQ(format("%Dx"), "ms:5000 x");
  setflags(0, 0, 0, 1);
  // The id differs from run to run, so the expected text asks for it on the same thread that
  // formats.
  EXPECT_EQ(format("%Dx"), "tid:" + std::to_string(os_threadid()) + " x");
  setflags(1, 1, 1, 1);
  // Each part ends with its own blank, which leaves one at the end when nothing follows.
  EXPECT_EQ(format("%D"), "03.02.2024 09:05:07 ms:5000 tid:" + std::to_string(os_threadid()) + " ");
}

TEST_F(TracePrefix, TakesNoArgumentAndStopsAtLimit) {
  setflags(1, 1, 0, 0);
  char b[8];
  // Seven characters and the NUL fill the buffer. The prefix is cut in the middle of the year and
  // %d no longer fits.
  EXPECT_EQ(fmt_sprintf_i(b, sizeof b, "%D%d", 5), 7u);
  EXPECT_STREQ(b, "03.02.2");
  char big[64];
  fmt_sprintf_i(big, sizeof big, "%D%d", 5);
  // The 5 arrives at %d, which shows that %D did not use up the argument.
  EXPECT_STREQ(big, "03.02.2024 09:05:07 5");
}

// Formatting on another thread shows the main clock and leaves it as it was.
TEST_F(TracePrefix, OtherThreadOnlyReadsTheMainClock) {
  // The thread id stays off, because the text is made on the worker and would hold that thread's
  // id.
  setflags(1, 1, 1, 0);
  std::string got;
  std::thread t([&] { got = format("%D"); });
  // Joining first makes got and the clock fields ready to be read here.
  t.join();
  EXPECT_EQ(got, "03.02.2024 09:05:07 ms:5000 ");
  // Unchanged msrun and lastms show that the elapsed 5000 ms were worked out without being stored.
  EXPECT_EQ(g_rt.clock.msrun.load(), 0u);
  EXPECT_EQ(g_rt.clock.lastms.load(), 1000u);
}

}  // namespace
