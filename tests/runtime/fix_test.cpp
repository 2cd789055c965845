/*
 * Checks the fixed-point types fix4, fix8 and fix16 against hand-worked raw integers: rounding,
 * division, square root, wrapping arithmetic and angle functions. Most expectations are exact, so
 * a change in how a result is cut or rounded shows up at once. The angle tests add sweeps that
 * compare with the C math library inside a small tolerance. The tests share no state, but inside a
 * test one variable is often carried from check to check, so the order of those lines matters.
 */
#include "runtime/fix.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>

namespace {

// Angles are degrees with 16 fraction bits, so a full turn is 360 * 65536 = 23592960 raw.
constexpr i32 DEG = 65536;

TEST(Fix16, RoundingFamily) {
  struct Row {
    i32 raw, round, trunc, frac;
  } rows[] = {
      {98304, 2, 1, 32768},                                      // 1.5
      {-98304, -1, -2, 32768},                                   // -1.5: round goes up at the half, trunc is floor
      {-16384, 0, -1, 49152},                                    // -0.25
      {65535, 1, 0, 65535},    {INT_MAX, -32768, 32767, 65535},  // round wraps in 32 bits
  };
  // In each row trunc * 65536 + frac gives raw back: -98304 is -2 * 65536 + 32768. That is why
  // frac stays positive for negative values.
  for (const Row& r : rows) {
    fix16 x{r.raw};
    EXPECT_EQ(fix16_round(&x), r.round) << r.raw;
    EXPECT_EQ(fix16_trunc(&x), r.trunc) << r.raw;
    EXPECT_EQ(fix16_frac(&x), r.frac) << r.raw;
  }
  fix16 x{98304 + 1};
  fix16_roundeq(&x);
  EXPECT_EQ(fix_raw(x), 2 * 65536);
  // One raw step below -1.5. Adding the half gives -65537, which floors to -2, while -98304 itself
  // gives -1.
  x = fix16{-98305};
  fix16_roundeq(&x);
  EXPECT_EQ(fix_raw(x), -2 * 65536);
}

TEST(Fix16, CeilDivSqrt) {
  fix16 x{81920};  // 1.25
  EXPECT_EQ(fix16_ceil(&x), 2);
  x = fix16{2 * 65536};
  EXPECT_EQ(fix16_ceil(&x), 2);
  // The result is a plain integer, so it can be 32768, one more than the largest whole part a
  // fix16 holds.
  x = fix16{INT_MAX};
  EXPECT_EQ(fix16_ceil(&x), 32768);
  x = fix16{-32768};
  testing::internal::CaptureStdout();
  EXPECT_EQ(fix16_ceil(&x), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ceil neg!!\n");

  x = fix16{3 * 65536};
  // A zero divisor gives 0 instead of trapping. The other divisors here are raw values too: 3.0 /
  // 2.0 is 98304, or 1.5.
  EXPECT_EQ(fix16_div(&x, 0), 0);
  EXPECT_EQ(fix16_div(&x, 2 * 65536), 98304);
  EXPECT_EQ(fix16_div(&x, -65536), -3 * 65536);
  x = fix16{INT_MIN};
  EXPECT_EQ(fix16_divint(&x, -1), INT_MIN);  // wraps instead of trapping
  EXPECT_EQ(fix16_divint(&x, 0), 0);
  // 65536 / 3 is 21845.33, cut to 21845.
  fix16_setratio(&x, 1, 3);
  EXPECT_EQ(fix_raw(x), 21845);
  fix16_setratio(&x, -7, 2);
  EXPECT_EQ(fix_raw(x), -229376);

  EXPECT_EQ(fix16_sqrt(4 * 65536), 2 * 65536);
  EXPECT_EQ(fix16_sqrt(-65536), 0);
  // The integer root of 131072 is 362, and 362 << 8 is 92672. The low 8 bits of a result are
  // therefore zero.
  EXPECT_EQ(fix16_sqrt(2 * 65536), 92672);  // 1.4140625: isqrt keeps 8 fraction bits
  EXPECT_EQ(fix16_sqrt(INT_MAX), 46340 << 8);
}

TEST(Fix16, ArithmeticWrapsAndUses64BitProducts) {
  fix16 x{3 * 65536};
  EXPECT_EQ(fix16_mul(&x, 98304), 294912);  // 3 * 1.5
  EXPECT_EQ(fix16_mul(&x, -32768), -98304);
  x = fix16{30000 * 65536};
  // 65536 / 1000 is integer division and gives 65. The raw product is about 1.28e11, far past 32
  // bits, before the shift brings it back to 1950000.
  EXPECT_EQ(fix16_mul(&x, 65536 / 1000), 30000 * 65);  // would overflow a 32-bit product
  fix16_muleq(&x, 32768);
  EXPECT_EQ(fix_raw(x), 15000 * 65536);

  x = fix16{INT_MAX};
  EXPECT_EQ(fix16_inc(&x), INT_MIN + 65535);
  // Builds on the value that fix16_inc stored in x, one more whole unit up.
  EXPECT_EQ(fix16_addint(&x, 1), INT_MIN + 65535 + 65536);
  x = fix16{5};
  EXPECT_EQ(fix16_addinteq(&x, 2), 5 + 2 * 65536);
  // Takes the 5 raw units off again and leaves x at exactly 2.0, which the comparisons at the end
  // of this test rely on.
  EXPECT_EQ(fix16_subeq(&x, 5), 2 * 65536);
  EXPECT_EQ(fix16_oneminus(16384), 49152);
  EXPECT_EQ(fix16_abs(-5), 5);
  EXPECT_EQ(fix16_abs(INT_MIN), INT_MIN);
  EXPECT_TRUE(fix16_ltint(&x, 3));
  EXPECT_TRUE(fix16_geint(&x, 2));
  EXPECT_FALSE(fix16_gtint(&x, 2));
}

TEST(Fix4And8, Rows) {
  fix4 q;
  fix4_setint(&q, -3);
  EXPECT_EQ(fix_raw(q), -48);
  EXPECT_EQ(fix4_addint(&q, 5), 32);
  fix4_setraw(&q, 24);  // 1.5
  EXPECT_EQ(fix4_round(&q), 2);
  // -1.5 again: (-24 + 8) >> 4 is -1 when rounding, and the floor is -2, the same rule as fix16.
  fix4_setraw(&q, -24);
  EXPECT_EQ(fix4_round(&q), -1);
  EXPECT_EQ(fix4_trunc(&q), -2);

  // fix8_round: nearest, halves away from zero, symmetric for negatives.
  struct Row {
    // Unlike fix4 and fix16, -1.5 (raw -384) goes to -2 here.
    i32 raw, want;
  } rows[] = {
      {0, 0},    {127, 0},   {128, 1},   {384, 2},   {383, 1},   {-1, 0},
      {-127, 0}, {-128, -1}, {-129, -1}, {-383, -1}, {-384, -2}, {INT_MIN, -8388608},
  };
  for (const Row& r : rows) {
    fix8 x{r.raw};
    EXPECT_EQ(fix8_round(&x), r.want) << r.raw;
  }
  fix8 x;
  fix8_div(&x, 3, 2);
  EXPECT_EQ(fix_raw(x), 384);
  fix8_div(&x, 3, 0);
  EXPECT_EQ(fix_raw(x), 0);
  fix8_setint(&x, 3);
  // The return value is the rounded product, while x keeps the exact one: 768 * 128 / 256 = 384.
  EXPECT_EQ(fix8_mul(&x, 128), 2);  // 1.5 rounds to 2
  EXPECT_EQ(fix_raw(x), 384);
  fix8_setraw(&x, -96);
  // The product is stored without a shift: -96 * 4 = -384. The next call starts from that value.
  EXPECT_EQ(fix8_mulround(&x, 4), -2);  // -1.5
  EXPECT_EQ(fix8_mul(&x, 255), -1);     // -97920 / 256 truncates towards 0
  EXPECT_EQ(fix_raw(x), -382);
}

// The rows pin the exact approximate output. For y 4, x 3 it is 3480480, about 53.108 degrees,
// where the true angle is 53.130.
TEST(Fix16Trig, Atan2) {
  struct Row {
    i32 y, x, want;
  } rows[] = {
      {0, -5, 180 * DEG}, {0, 5, 0},        {0, 0, 0},       {1, 0, 90 * DEG},
      {-1, 0, 270 * DEG}, {1, 1, 45 * DEG}, {4, 3, 3480480}, {3, 4, 2414880},
  };
  for (const Row& r : rows) EXPECT_EQ(fix16_atan2(r.y, r.x), r.want) << r.y << "," << r.x;

  // Every direction, also with vectors too large for 32-bit CORDIC sums.
  for (i64 scale : {1LL, 1000LL, 65536LL, 20000000LL}) {
    // The vectors have length 100 * scale. The longest, 2000000000, still fits an i32, but the sum
    // of two such parts would not.
    for (int deg10 = 0; deg10 < 3600; deg10 += 7) {
      double a = deg10 * M_PI / 1800;
      i32 x = static_cast<i32>(std::lround(std::cos(a) * 100 * scale > 2.1e9 ? 0 : std::cos(a) * 100 * scale));
      i32 y = static_cast<i32>(std::lround(std::sin(a) * 100 * scale > 2.1e9 ? 0 : std::sin(a) * 100 * scale));
      if (x == 0 && y == 0) continue;
      // The reference comes from the rounded x and y, so rounding the coordinates does not count
      // as an error of the function.
      double want = std::fmod(std::atan2(double(y), double(x)) * 180 / M_PI + 360, 360);
      i32 got = fix16_atan2(y, x);
      ASSERT_GE(got, 0);
      ASSERT_LT(got, 360 * DEG);
      double diff = std::fabs(got / 65536.0 - want);
      // Angles just either side of 0 are close: 359.99 against 0.01 differs by 359.98, and 360
      // minus that is 0.02.
      ASSERT_LT(std::min(diff, 360 - diff), 0.05) << y << "," << x;
    }
  }
  // INT_MIN has no positive counterpart in 32 bits, so this corner catches a fold that negates in
  // i32.
  EXPECT_EQ(fix16_atan2(INT_MIN, INT_MIN), 225 * DEG);
  EXPECT_EQ(fix16_atan2(INT_MAX, INT_MAX), 45 * DEG);
}

// The table holds the exact approximations, which can pass 1.0 slightly: sin of 90 degrees is
// 65538. Callers cannot count on results within 65536.
TEST(Fix16Trig, SinCosTan) {
  struct Row {
    i32 deg, sin, cos;
  } rows[] = {
      {0, 2, 65542},     {30, 32736, 56774}, {90, 65538, 4},      {180, 0, -65536},
      {270, -65538, -4}, {-90, -65538, -4},  {359, -1090, 65522}, {720 + 30, 32736, 56774},
  };
  for (const Row& r : rows) {
    i32 s, c;
    fix16_sincos(r.deg * DEG, &s, &c);
    EXPECT_EQ(s, r.sin) << r.deg;
    EXPECT_EQ(c, r.cos) << r.deg;
    EXPECT_EQ(fix16_sin(r.deg * DEG), r.sin) << r.deg;
    i32 s1, c1;
    fix16_foldsincos(r.deg * DEG, &s1, &c1);
    EXPECT_EQ(c1, r.cos) << r.deg;
  }
  EXPECT_EQ(fix16_tan(180 * DEG), 0);
  for (i32 deg : {10, 45, 100, 200, 300}) {
    i32 s1, c1;
    fix16_foldsincos(deg * DEG, &s1, &c1);
    // The shift is done in 64 bits because a sine near 1.0 moved up by 16 no longer fits an i32.
    EXPECT_EQ(fix16_tan(deg * DEG), (i64(s1) << 16) / c1) << deg;
  }
  EXPECT_NEAR(fix16_tan(45 * DEG) / 65536.0, 1.0, 0.002);

  // Both CORDIC forms agree and stay within 2^-9 of the true values over many turns.
  for (i64 a = -720LL * DEG; a < 720LL * DEG; a += 7 * DEG + 12345) {
    i32 s1, c1, s2, c2;
    fix16_foldsincos(static_cast<i32>(a), &s1, &c1);
    fix16_foldsincos2(static_cast<i32>(a), &s2, &c2);
    ASSERT_EQ(s1, s2) << a;
    ASSERT_EQ(c1, c2) << a;
    double r = a / 65536.0 * M_PI / 180;
    ASSERT_NEAR(s1 / 65536.0, std::sin(r), 1.0 / 512) << a;
    ASSERT_NEAR(c1 / 65536.0, std::cos(r), 1.0 / 512) << a;
  }
  i32 s, c;
  fix16_sincos(INT_MIN, &s, &c);  // far outside one turn: wrapped, not looped forever
  // INT_MIN is -32768 degrees, which is 91 turns back and another -8 degrees, so the expected sine
  // is that of -8.
  double r = std::fmod(double(INT_MIN) / 65536.0, 360.0) * M_PI / 180;
  EXPECT_NEAR(s / 65536.0, std::sin(r), 1.0 / 512);
}

}  // namespace
