/*
 * Checks the decimal text of fix16, fix6 and fix4 values, which has either no fraction or exactly
 * four digits. Small helpers turn a raw value into a string; fixed rows cover signs, carries and
 * the ends of the range, and a sweep compares fix16 with a separate integer calculation.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "runtime/fix.h"

namespace {

std::string text16(i32 raw) {
  char buf[FIX_TEXTMAX];
  fix16 x{raw};
  u32 n = fix16_totext(&x, buf);
  // The returned length leaves out the closing NUL.
  EXPECT_EQ(n, std::string(buf).size());
  return buf;
}

std::string text6(i32 raw) {
  char buf[FIX_TEXTMAX];
  fix6 x{raw};
  fix6_totext(&x, buf);
  return buf;
}

std::string text4(i32 raw) {
  char buf[FIX_TEXTMAX];
  fix4 x{raw};
  fix4_totext(&x, buf);
  return buf;
}

TEST(FixText, Fix16Rows) {
  struct Row {
    i32 raw;
    const char* want;
  } rows[] = {
      {0, "0"},
      {3 << 16, "3"},
      {-(3 << 16), "-3"},
      {98304, "1.5000"},
      {-16384, "-0.2500"},
      {1, "0.0000"},        // positive fractions are cut, not rounded
      {-1, "-0.0001"},      // negative ones print the magnitude rounded up
      {-65533, "-1.0000"},  // magnitude .99995: carries instead of "-0.0000"
      {-65536 - 3, "-1.0001"},
      {-(2 << 16) + 3, "-2.0000"},
      {-65536 - 7, "-1.0002"},
      {INT_MAX, "32767.9999"},
      {INT_MIN, "-32768"},
      {INT_MIN + 1, "-32768.0000"},
  };
  // INT_MIN has no fraction bits and prints without a point, while INT_MIN + 1 carries up to 32768
  // and keeps its four zeros.
  for (const Row& r : rows) EXPECT_EQ(text16(r.raw), r.want) << r.raw;
}

TEST(FixText, Fix6AndFix4Rows) {
  EXPECT_EQ(text6(96), "1.5000");
  // 1/64 is 0.015625: cut to 0.0156 when positive, raised to 0.0157 when negative. A fix4 step is
  // exactly 0.0625, so both signs agree there.
  EXPECT_EQ(text6(1), "0.0156");
  EXPECT_EQ(text6(-1), "-0.0157");
  EXPECT_EQ(text6(-64), "-1");
  EXPECT_EQ(text6(INT_MIN), "-33554432");
  EXPECT_EQ(text4(1), "0.0625");
  EXPECT_EQ(text4(-1), "-0.0625");
  EXPECT_EQ(text4(-24), "-1.5000");
  EXPECT_EQ(text4(INT_MIN + 1), "-134217727.9375");
}

// Oracle sweep: positive values print floor(frac * 10000), negative ones ceil of the magnitude's.
TEST(FixText, Fix16MatchesDecimalOracle) {
  // The step is odd, so the sweep meets many different low bits instead of repeating a few
  // fractions.
  for (i64 raw = -300000; raw <= 300000; raw += 37) {
    i64 mag = raw < 0 ? -raw : raw;
    i64 ip = mag >> 16, fp = mag & 0xFFFF;
    // Adding 65535 before the shift rounds up: raw -1 gives (10000 + 65535) >> 16 = 1, printed as
    // -0.0001.
    i64 d = raw < 0 ? (fp * 10000 + 65535) >> 16 : (fp * 10000) >> 16;
    if (d == 10000) ip++, d = 0;
    char want[40];
    // The fraction bits decide, not the digits: raw 1 prints 0.0000 but raw 0 prints 0.
    if (fp == 0)
      snprintf(want, sizeof want, "%s%lld", raw < 0 ? "-" : "", (long long)ip);
    else
      snprintf(want, sizeof want, "%s%lld.%04lld", raw < 0 ? "-" : "", (long long)ip, (long long)d);
    ASSERT_EQ(text16(static_cast<i32>(raw)), want) << raw;
  }
}

}  // namespace
