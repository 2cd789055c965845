/*
 * Checks integer maths, rectangles, pixel colours and an id counter, mostly against hand-worked
 * rows. Where a whole range can be covered, the expected value is computed a second way: 64-bit
 * squares for the root, floating-point sine and cosine for the tables, and plain division for
 * blending. Output variables are often filled with a marker first, so that a call which should
 * leave them alone can be caught. The counter test swaps the global time source while it seeds,
 * then draws ids from several threads at once.
 */
#include "runtime/smallmath.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <set>
#include <thread>
#include <vector>

#include "runtime/cal.h"

namespace {

TEST(SmallMath, IsqrtAbsSign) {
  struct Row {
    u32 v, want;
  } rows[] = {
      {0, 0},
      {1, 1},
      {3, 1},
      {4, 2},
      {15, 3},
      {16, 4},
      {17, 4},
      {65535u * 65535u, 65535},
      {65535u * 65535u - 1, 65534},
      {0xFFFFFFFFu, 65535},
      {1u << 30, 32768},
  };
  for (const Row& r : rows) EXPECT_EQ(math_isqrt(r.v), r.want) << r.v;
  // Growing by a third each turn crosses the 32-bit range in few steps. v is 64 bits wide because
  // a u32 could not pass the end value, and (r + 1) squared can reach 2^32.
  for (u64 v = 5; v <= 0xFFFFFFFFu; v += v / 3 + 7) {
    u64 r = math_isqrt(static_cast<u32>(v));
    ASSERT_LE(r * r, v);
    ASSERT_GT((r + 1) * (r + 1), v);
  }
  EXPECT_EQ(math_abs(-7), 7);
  // The positive value does not fit in 32 bits, so INT_MIN comes back unchanged.
  EXPECT_EQ(math_abs(INT_MIN), INT_MIN);
  EXPECT_EQ(math_sign(-9), -1);
  EXPECT_EQ(math_sign(0), 0);
  EXPECT_EQ(math_sign(INT_MAX), 1);
}

TEST(SmallMath, TablesMatchOracle) {
  for (i32 d = 0; d <= 360; d++) {
    double r = d * M_PI / 180;
    // The degree tables are scaled by 100000 and rounded to the nearest integer.
    ASSERT_EQ(math_cosdeg(d), static_cast<i32>(std::floor(std::cos(r) * 100000 + 0.5))) << d;
    ASSERT_EQ(math_sindeg(d), static_cast<i32>(std::floor(std::sin(r) * 100000 + 0.5))) << d;
  }
  for (i32 s = 0; s < 400; s++) {
    double v = std::sin(2 * M_PI * s / 400) * 100000;
    // This table rounds down instead: step 1 is 1570.7 and gives 1570, step 201 is -1570.7 and
    // gives -1571. Multiples of 200 are set to 0 because the sine of a rounded pi is not exactly
    // 0.
    i32 want = (s % 200 == 0) ? 0 : static_cast<i32>(std::floor(v));
    ASSERT_EQ(math_sin400(s), want) << s;
  }
  EXPECT_EQ(math_cosdeg(60), 50000);
  EXPECT_EQ(math_sindeg(30), 50000);
  EXPECT_EQ(math_sin400(1), 1570);
  EXPECT_EQ(math_sin400(100), 100000);
  EXPECT_EQ(math_sin400(201), -1571);
  EXPECT_EQ(math_sin400(-1), math_sin400(399));
  EXPECT_EQ(math_sin400(400), math_sin400(0));
  EXPECT_EQ(math_sin400(-801), math_sin400(399));
  EXPECT_EQ(math_sin400(INT_MIN), math_sin400(352));  // -2^31 mod 400
}

TEST(SmallMath, DistanceAndIntersection) {
  EXPECT_EQ(math_distance(0, 0, 3, 4), 5u);
  EXPECT_EQ(math_distance(10, 10, 7, 6), 5u);
  EXPECT_EQ(math_distance(-20000, 0, 20000, 0), 40000u);

  i32 x = 77, y = 77;
  EXPECT_EQ(math_intersectlines(0, 0, 2, 2, 0, 2, 2, 0, &x, &y), 1);
  EXPECT_EQ(x, 1);
  EXPECT_EQ(y, 1);
  x = y = 77;
  // Both lines have slope 1. Parallel lines return 0 and leave x and y as they were, which the 77s
  // show.
  EXPECT_EQ(math_intersectlines(0, 0, 2, 2, 0, 1, 4, 5, &x, &y), 0);
  EXPECT_EQ(x, 77);
  EXPECT_EQ(y, 77);
  // The line y = 0 meets the one through (-1,-1) and (-2,1) at x = -1.5: truncated towards 0.
  EXPECT_EQ(math_intersectlines(0, 0, 1, 0, -1, -1, -2, 1, &x, &y), 1);
  EXPECT_EQ(x, -1);
  EXPECT_EQ(y, 0);
  // Extreme coordinates do not overflow the products.
  EXPECT_EQ(math_intersectlines(INT_MIN, INT_MIN, INT_MAX, INT_MAX, INT_MIN, INT_MAX, INT_MAX, INT_MIN, &x, &y), 1);
  EXPECT_EQ(x, 0);
  EXPECT_EQ(y, 0);
}

// Right and bottom are the last column and row inside the rectangle, hence the + 1 in the sizes.
// For example, left 2 with width 4 ends at column 5.
void expectrect(const rect& r, i32 left, i32 top, i32 right, i32 bottom) {
  EXPECT_EQ(r.left, left);
  EXPECT_EQ(r.top, top);
  EXPECT_EQ(r.right, right);
  EXPECT_EQ(r.bottom, bottom);
  EXPECT_EQ(r.x, left);
  EXPECT_EQ(r.y, top);
  EXPECT_EQ(r.xs, right - left + 1);
  EXPECT_EQ(r.ys, bottom - top + 1);
}

TEST(Rect, SetAndIntersect) {
  rect a, b, out;
  rect_set(&a, 2, 3, 4, 5);
  expectrect(a, 2, 3, 5, 7);
  EXPECT_EQ(a.flag, 0);
  // rect_set clears the flag, while rect_setcorners keeps it.
  a.flag = 9;
  rect_setcorners(&a, 0, 0, 9, 9);
  expectrect(a, 0, 0, 9, 9);
  EXPECT_EQ(a.flag, 9);

  rect_set(&b, 9, 4, 5, 2);  // shares column 9 only
  out.flag = 5;
  EXPECT_EQ(rect_intersect(&a, &b, &out), 1);
  expectrect(out, 9, 4, 9, 5);
  EXPECT_EQ(out.flag, 0);

  // a ends at column 9 and b starts at 10. Touching is not overlapping, so out must keep its old
  // contents.
  rect_set(&b, 10, 0, 5, 5);
  rect_set(&out, 1, 2, 3, 4);
  EXPECT_EQ(rect_intersect(&a, &b, &out), 0);
  expectrect(out, 1, 2, 3, 5);
}

TEST(Rect, Subtract) {
  rect a, b, out[4];
  rect_set(&a, 0, 0, 10, 10);

  rect_set(&b, 3, 3, 2, 2);
  // The pieces come in the order top, bottom, left, right. Top and bottom take the full width, and
  // left and right cover only b's rows 3 to 4, so no pixel is in two pieces.
  ASSERT_EQ(rect_subtract(&a, &b, out), 4);
  expectrect(out[0], 0, 0, 9, 2);
  expectrect(out[1], 0, 5, 9, 9);
  expectrect(out[2], 0, 3, 2, 4);
  expectrect(out[3], 5, 3, 9, 4);

  rect_set(&b, -5, -5, 30, 30);
  EXPECT_EQ(rect_subtract(&a, &b, out), 0);

  rect_set(&b, 20, 20, 3, 3);
  ASSERT_EQ(rect_subtract(&a, &b, out), 1);
  expectrect(out[0], 0, 0, 9, 9);

  // b over the top-left corner, then the same b against a second rectangle: b must not
  // have been clipped to the first.
  rect_set(&b, -2, -2, 5, 5);
  ASSERT_EQ(rect_subtract(&a, &b, out), 2);
  expectrect(out[0], 0, 3, 9, 9);
  expectrect(out[1], 3, 0, 9, 2);
  expectrect(b, -2, -2, 2, 2);
  rect a2;
  rect_set(&a2, -4, -4, 3, 3);
  ASSERT_EQ(rect_subtract(&a2, &b, out), 2);
  expectrect(out[0], -4, -4, -2, -3);
  expectrect(out[1], -4, -2, -3, -2);
}

TEST(Color, RgbSplitBrightness) {
  EXPECT_EQ(color_rgb(0x12, 0x34, 0x56), 0x00123456u);
  u8 r, g, b;
  color_split(0xFFABCDEFu, &r, &g, &b);
  EXPECT_EQ(r, 0xAB);
  EXPECT_EQ(g, 0xCD);
  EXPECT_EQ(b, 0xEF);

  // The percentage is a share of 255: 50 gives 127.5, cut to 127 or 0x7F. The results carry alpha
  // FF although the inputs have 0 there.
  struct Row {
    u32 c;
    i32 percent;
    u32 want;
  } rows[] = {
      {0x000000, 50, 0xFF7F7F7F},      {0xFFFFFF, -30, 0xFFB3B3B3},      // step -76.5 truncates to -76
      {0x0A0A0A, -10, 0xFF030303},                                       // p = 3 clamps at 0, step -7.65 -> -7
      {0x102030, 200, 0xFFF0FFFF},                                       // channels clamp at 255
      {0x123456, 0, 0xFF123456},       {0x123456, INT_MAX, 0xFFDEFFFF},  // p 20 -> 100: step 204
      {0x123456, INT_MIN, 0xFF000123},                                   // p 20 -> 0: step -51
  };
  for (const Row& row : rows) EXPECT_EQ(color_brightness(row.c, row.percent), row.want) << std::hex << row.c;
}

TEST(Color, BlendUsesLineLengthAndClips) {
  // 3 x 2 pixels with rows of 4 words: the fourth word of each row is padding.
  u32 px[8];
  for (u32 k = 0; k < 8; k++) px[k] = 0x80102030u;
  color_blendinto(px, 3, 2, 4, 2, 1, 0x80FF0000u);
  // Pixel (2, 1) is word 1 * 4 + 2 = 6. Alpha 0x80 + 0x80 is capped at FF, and red is 16 * 127 /
  // 255 = 7 plus 255 * 128 / 255 = 128, which makes 0x87.
  EXPECT_EQ(px[6], 0xFF870F17u);
  for (u32 k : {0u, 1u, 2u, 3u, 4u, 5u, 7u}) EXPECT_EQ(px[k], 0x80102030u) << k;

  // x = 3 would land in the padding and y = 2 behind the array, so each coordinate needs its own
  // check against the picture's size.
  for (auto [x, y] : {std::pair{3, 0}, std::pair{-1, 0}, std::pair{0, 2}, std::pair{0, -1}, std::pair{INT_MIN, 0}})
    color_blendinto(px, 3, 2, 4, x, y, 0xFFFFFFFFu);
  for (u32 k : {0u, 1u, 2u, 3u, 4u, 5u, 7u}) EXPECT_EQ(px[k], 0x80102030u) << k;

  color_blendinto(px, 3, 2, 4, 0, 0, 0xFFABCDEFu);  // opaque: the colour itself
  EXPECT_EQ(px[0], 0xFFABCDEFu);
  color_blendinto(px, 3, 2, 4, 1, 0, 0x00ABCDEFu);  // transparent: unchanged
  EXPECT_EQ(px[1], 0x80102030u);
}

// Every alpha and pixel channel against the plain division, the colour's
// channels sampled; the three channels differ in each pixel.
TEST(Color, BlendDividesExactly) {
  for (u32 a = 0; a < 256; a++)
    for (u32 pv = 0; pv < 256; pv++)
      for (u32 cv = 0; cv < 256; cv += cv < 238 ? 17 : 1) {
        u32 p = ((pv * 7) & 0xFF) << 24 | pv << 16 | (255 - pv) << 8 | (pv ^ 0x5A);
        u32 c = a << 24 | (255 - cv) << 16 | cv << 8 | (cv ^ 0xA5);
        u32 want = std::min(a + (p >> 24), 255u) << 24;
        // Each product is divided before the two are added, so both quotients are cut. Dividing
        // the sum once could give one more.
        for (u32 sh = 0; sh < 24; sh += 8)
          want |= (((p >> sh) & 0xFF) * (255 - a) / 255 + ((c >> sh) & 0xFF) * a / 255) << sh;
        ASSERT_EQ(color_blend(p, c), want) << std::hex << p << " " << c;
      }
}

void fixedtime(u64* tick, u32* seconds) {
  *tick = 5;
  *seconds = 1000;
}

TEST(IdCounter, SeedAndUniqueAcrossThreads) {
  idcounter c{};
  os_settimesource(fixedtime);
  idcounter_seed(&c);
  os_settimesource(nullptr);
  EXPECT_EQ(c.seed, 8000u);
  EXPECT_EQ(idcounter_next(&c), 8000u);
  EXPECT_EQ(idcounter_next(&c), 8001u);

  idcounter_seedwith(&c, 0x30000000u);  // x 8 wraps in 32 bits
  EXPECT_EQ(idcounter_next(&c), 0x80000000u);

  constexpr int threads = 4, each = 20000;
  std::vector<u32> got[threads];
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; t++)
    pool.emplace_back([&c, &got, t] {
      for (int k = 0; k < each; k++) got[t].push_back(idcounter_next(&c));
    });
  for (auto& th : pool) th.join();
  // The set drops duplicates, so it reaches 80000 only if no id was handed out twice.
  std::set<u32> all;
  for (auto& v : got) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), size_t(threads * each));
  // One id was drawn before the threads started, hence the 1 on top of the 80000.
  EXPECT_EQ(idcounter_next(&c), 0x80000001u + threads * each);
}

}  // namespace
