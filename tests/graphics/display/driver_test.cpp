// The driver interface's block helpers and dispatcher, and the pure
// arithmetic of the two drivers: the percentage height, the texture side,
// the slot pitch and where the textured quad puts each texel.
#include "graphics/display/driver.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <string>

#include "graphics/display/drvd3d.h"
#include "graphics/display/drvgdi.h"
#include "support/testutil.h"

namespace {

TEST(DriverBlock, HelpersAndDispatcher) {
  // The driver count needs no block and no valid driver number.
  for (i32 driver : {0, 1, 7, -1}) EXPECT_EQ(driver_call(DRVOP_COUNT, driver, nullptr), 2) << driver;
  driverblock b;
  driver_initblock(&b);
  for (i32 driver : {2, 7, -1}) EXPECT_EQ(driver_call(DRVOP_DESCRIBE, driver, &b), 0) << driver;

  int owner = 0;
  memory* mem = reinterpret_cast<memory*>(&owner + 1);  // never dereferenced
  b.owner = &owner;
  b.memory = mem;
  for (u32 i = 0; i < 32; i++) b.in[i] = b.out[i] = i + 1;
  for (u32 i = 0; i < 8; i++) b.inptr[i] = b.outptr[i] = &owner;
  driver_clearout(&b);
  for (u32 i = 0; i < 32; i++) {
    EXPECT_EQ(b.out[i], 0u);
    EXPECT_EQ(b.in[i], i + 1) << "clearout keeps the inputs";
  }
  for (u32 i = 0; i < 8; i++) {
    EXPECT_EQ(b.outptr[i], nullptr);
    EXPECT_EQ(b.inptr[i], &owner);
  }
  for (u32 i = 0; i < 32; i++) b.out[i] = 9;
  driver_resetblock(&b);
  EXPECT_EQ(b.owner, &owner);
  EXPECT_EQ(b.memory, mem);
  driverblock zero;
  driver_initblock(&zero);
  zero.owner = &owner;
  zero.memory = mem;
  EXPECT_EQ(memcmp(&b, &zero, sizeof b), 0) << "every other slot is 0";
  driver_freeblock(&b);
}

TEST(DriverBlock, DumpWritesTheNonZeroSlots) {
  struct Case {
    const char* title;
    u32 in3, out17, out0;
    const char* want;
  } cases[] = {
      {"zeroed", 0, 0, 0, "zeroed\n"},
      {nullptr, 0, 0, 0, ""},
      {"blk", 5, 0xFFFFFFFF, 123456789, "blk\nin [03]:        5\nout[00]: 123456789\nout[17]:       -1\n"},
  };
  for (const Case& c : cases) {
    driverblock b;
    driver_initblock(&b);
    b.in[3] = c.in3;
    b.out[17] = c.out17;
    b.out[0] = c.out0;
    testutil_capture cap;
    driver_dumpblock(&b, c.title);
    EXPECT_EQ(cap.text(), c.want);
  }
}

TEST(DriverGdi, PercentageHeight) {
  struct Case {
    i32 height, monitor, want;
  } cases[] = {
      {5, 1080, 100},            // -5% is negative: 100
      {9, 1080, 100},            //
      {0, 1080, 0},              // 0 stays 0 (and the window is refused later)
      {-50, 1080, 540},          // half the monitor
      {-100, 768, 768},          //
      {-1, 1080, 10},            // integer division
      {10, 1080, 10},            // from 10 up a height is a height
      {480, 1080, 480},          //
      {-3, 0, 0},                //
      {INT_MIN, 1080, INT_MAX},  // no overflow: the result is refused later
  };
  for (const Case& c : cases)
    EXPECT_EQ(drvgdi_percentheight(c.height, c.monitor), c.want) << c.height << " of " << c.monitor;
}

TEST(DriverD3d, TextureSideAndPitch) {
  struct Side {
    u32 w, h, want;
  } sides[] = {
      {1920, 1080, 2048}, {640, 480, 1024}, {256, 100, 256},  {3000, 10, 3000},  {1, 1, 256},
      {2048, 2048, 2048}, {2049, 5, 2049},  {100, 513, 1024}, {960, 1080, 2048},
  };
  for (const Side& s : sides) EXPECT_EQ(drvd3d_side(s.w, s.h), s.want) << s.w << "x" << s.h;
  struct Pitch {
    u32 w, fmt, want;
  } pitches[] = {{1920, 888, 7680}, {641, 888, 2624}, {641, 565, 1344}, {16, 565, 64}, {1, 888, 64}};
  for (const Pitch& p : pitches) EXPECT_EQ(drvd3d_pitch(p.w, p.fmt), p.want) << p.w << " " << p.fmt;
}

// The texel the quad puts under the centre of window pixel (sx, sy): the
// quad's corners 0, 1 and 3 span it as an affine map, inverted here.
void texelat(const drvd3dquad& q, u32 side, double sx, double sy, i32* tx, i32* ty) {
  double ax = q.x[1] - q.x[0], ay = q.y[1] - q.y[0];  // along u
  double bx = q.x[3] - q.x[0], by = q.y[3] - q.y[0];  // along v
  double px = sx + 0.5 - q.x[0], py = sy + 0.5 - q.y[0];
  double det = ax * by - ay * bx;
  double s = (px * by - py * bx) / det;  // share of the u edge
  double t = (ax * py - ay * px) / det;  // share of the v edge
  double u = q.u[0] + s * (q.u[1] - q.u[0]) + t * (q.u[3] - q.u[0]);
  double v = q.v[0] + s * (q.v[1] - q.v[0]) + t * (q.v[3] - q.v[0]);
  *tx = static_cast<i32>(std::floor(u * side));
  *ty = static_cast<i32>(std::floor(v * side));
}

TEST(DriverD3d, QuadPutsEachTexelWhereTheFrameSays) {
  struct Case {
    u32 framew, frameh;
    u8 coldrop, linedrop, rotate90;
  } cases[] = {
      {640, 480, 0, 0, 0}, {320, 480, 1, 0, 0}, {640, 240, 0, 1, 0}, {320, 240, 1, 1, 0},
      {80, 60, 0, 0, 1},   {40, 60, 1, 0, 1},   {80, 30, 0, 1, 1},   {3000, 20, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.framew << "x" << c.frameh << " cd" << int(c.coldrop) << " ld"
                                      << int(c.linedrop) << " rot" << int(c.rotate90));
    u32 side = drvd3d_side(c.framew, c.frameh);
    drvd3dquad q = drvd3d_quad(side, c.framew, c.frameh, c.coldrop, c.linedrop, c.rotate90);
    u32 cd = c.coldrop ? 2 : 1, ld = c.linedrop ? 2 : 1;
    // The window the frame fills.
    u32 ww = c.rotate90 ? c.frameh * ld : c.framew * cd;
    u32 wh = c.rotate90 ? c.framew * cd : c.frameh * ld;
    u32 bad = 0;
    for (u32 sy = 0; sy < wh; sy += (sy < 4 || sy + 4 > wh) ? 1 : 7)
      for (u32 sx = 0; sx < ww; sx += (sx < 4 || sx + 4 > ww) ? 1 : 7) {
        i32 tx, ty;
        texelat(q, side, sx, sy, &tx, &ty);
        i32 wx = c.rotate90 ? static_cast<i32>(c.framew - 1 - sy / cd) : static_cast<i32>(sx / cd);
        i32 wy = c.rotate90 ? static_cast<i32>(sx / ld) : static_cast<i32>(sy / ld);
        if ((tx != wx || ty != wy) && bad++ < 5)
          ADD_FAILURE() << "pixel " << sx << "," << sy << " shows texel " << tx << "," << ty << ", not " << wx << ","
                        << wy;
      }
    EXPECT_EQ(bad, 0u);
  }
}

}  // namespace
