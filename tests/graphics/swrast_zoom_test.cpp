// Scaling, rotation, cross-fade, YCbCr and text cells: hand-computed cases,
// the refusals, and that drawing partly outside the destination gives the
// visible part of the same picture.
#include <gtest/gtest.h>

#include <string>

#include "graphics/swrast.h"
#include "runtime/glyph6x13.h"
#include "swrast_fixture.h"

namespace {

struct SwrastZoom : swrasttest_fixture {
  swrast sw{};
  void attach(image* d, image* s) {
    swrast_setdst(&sw, d);
    swrast_setsrc(&sw, s);
  }
  std::vector<u32> row(image* im, u32 y) {
    std::vector<u32> v;
    for (u32 x = 0; x < im->width; x++) v.push_back(swrasttest_get(im, x, y));
    return v;
  }
};

u32 avg(u32 a, u32 b) { return (a & b) + (((a ^ b) >> 1) & 0x7F7F7F7F); }

TEST_F(SwrastZoom, ResamplingCases) {
  const u32 p0 = 0x00102030, p1 = 0x00506070, p2 = 0x00A0B0C0;
  image* s3 = make(3, 1, 888, [&](u32 x, u32) { return x == 0 ? p0 : x == 1 ? p1 : p2; });
  // interpolated 3 -> 4: errors 0, 3, 2 before the steps; the last pixel is copied
  image* d = fill(4, 1, 888, 0);
  attach(d, s3);
  swrast_bltzoominterpolated(&sw, &m, 0, 0, 4, 1);
  EXPECT_EQ(row(d, 0), (std::vector<u32>{p0, avg(p0, p1), p1, p2}));
  // the same in 565 and 8-bit rows
  image* s565 = make(3, 1, 565, [](u32 x, u32) { return x == 0 ? 0x0000u : x == 1 ? 0xFFFFu : 0x1234u; });
  image* d565 = fill(4, 1, 565, 7);
  attach(d565, s565);
  swrast_bltzoominterpolated(&sw, &m, 0, 0, 4, 1);
  EXPECT_EQ(row(d565, 0), (std::vector<u32>{0x0000, 0x7BEF, 0xFFFF, 0x1234}));
  // nearest at the same size is the identity; at twice the size each row is drawn twice
  image* src = make(5, 3, 8888, [this](u32, u32) { return rand32(); });
  image* same = fill(5, 3, 888, 0);
  attach(same, src);
  swrast_bltzoomnn(&sw, 0, 0, 5, 3);
  for (u32 y = 0; y < 3; y++) EXPECT_EQ(row(same, y), row(src, y));
  image* twice = fill(10, 6, 888, 0);
  attach(twice, src);
  swrast_bltzoomnn(&sw, 0, 0, 10, 6);
  for (u32 y = 0; y < 6; y++)
    for (u32 x = 0; x < 10; x++) ASSERT_EQ(swrasttest_get(twice, x, y), swrasttest_get(src, x / 2, y / 2));
  // bilinear never filters on the source's outer rows and columns
  image* big = fill(9, 7, 888, 0);
  attach(big, src);
  swrast_bltzoombilinear(&sw, &m, 0, 0, 9, 7);
  EXPECT_EQ(swrasttest_get(big, 0, 0), swrasttest_get(src, 0, 0));
  for (u32 x = 0; x < 9; x++) EXPECT_EQ(swrasttest_get(big, x, 0), swrasttest_get(src, x * 5 * 256 / 9 >> 8, 0));
  for (u32 y = 0; y < 7; y++) EXPECT_EQ(swrasttest_get(big, 0, y), swrasttest_get(src, 0, y * 3 * 256 / 7 >> 8));
  // an inner sample: x = 4 (pos 568: column 2, fx 56), y = 3 (pos 329: row 1, fy 73)
  u32 p00 = swrasttest_get(src, 2, 1), p01 = swrasttest_get(src, 3, 1), p10 = swrasttest_get(src, 2, 2),
      p11 = swrasttest_get(src, 3, 2), want = 0;
  for (u32 sh = 0; sh < 24; sh += 8) {
    u32 t = (((p00 >> sh) & 255) * 200 + ((p01 >> sh) & 255) * 56) >> 8;
    u32 b = (((p10 >> sh) & 255) * 200 + ((p11 >> sh) & 255) * 56) >> 8;
    want |= ((t * 183 + b * 73) >> 8) << sh;
  }
  EXPECT_EQ(swrasttest_get(big, 4, 3), want);
  // rotation by 0 copies the non-zero pixels
  image* keyed = make(4, 3, 888, [](u32 x, u32 y) { return (x + y) % 2 ? 0u : 0x00010000u * (x + 1) + y; });
  image* rot = fill(6, 5, 888, 0x00ABCDEF);
  attach(rot, keyed);
  swrast_bltrotalphazero(&sw, 1, 1, 4, 3, 0, 2, 1);
  for (u32 y = 0; y < 5; y++)
    for (u32 x = 0; x < 6; x++) {
      bool in = x >= 1 && x < 5 && y >= 1 && y < 4;
      u32 k = in ? swrasttest_get(keyed, x - 1, y - 1) : 0;
      EXPECT_EQ(swrasttest_get(rot, x, y), k != 0 ? k : 0x00ABCDEFu) << x << "," << y;
    }
}

// Bilinear zoom against the filter computed alone for every target pixel:
// source position i * size * 256 / target size, the outer source rows and
// columns copied. Large enlargements are where a rounded step lost the last
// source columns and rows.
TEST_F(SwrastZoom, BilinearMatchesExactModel) {
  struct ratio {
    u32 sw, sh, w, h;
  } ratios[] = {{7, 5, 301, 41},  {5, 300, 9, 301},    {3, 3, 257, 259}, {33, 17, 31, 15},
                {255, 9, 3, 200}, {301, 203, 97, 250}, {64, 64, 64, 64}, {2, 2, 5, 3}};
  for (const ratio& q : ratios) {
    SCOPED_TRACE(testing::Message() << q.sw << "x" << q.sh << " -> " << q.w << "x" << q.h);
    image* s = make(q.sw, q.sh, 8888, [this](u32, u32) { return rand32(); });
    image* d = fill(q.w, q.h, 888, 0x00ABCDEF);
    attach(d, s);
    swrast_bltzoombilinear(&sw, &m, 0, 0, static_cast<i32>(q.w), static_cast<i32>(q.h));
    u32 lastx = 0, lasty = 0;
    for (u32 y = 0; y < q.h; y++) {
      u64 py = static_cast<u64>(y) * q.sh * 256 / q.h;
      u32 iy = static_cast<u32>(py >> 8), fy = py & 255;
      lasty = iy;
      for (u32 x = 0; x < q.w; x++) {
        u64 px = static_cast<u64>(x) * q.sw * 256 / q.w;
        u32 ix = static_cast<u32>(px >> 8), fx = px & 255, want = 0;
        lastx = ix;
        if (ix == 0 || ix >= q.sw - 1 || iy == 0 || iy >= q.sh - 1) {
          want = swrasttest_get(s, ix, iy);
        } else {
          u32 p00 = swrasttest_get(s, ix, iy), p01 = swrasttest_get(s, ix + 1, iy), p10 = swrasttest_get(s, ix, iy + 1),
              p11 = swrasttest_get(s, ix + 1, iy + 1);
          for (u32 c = 0; c < 24; c += 8) {
            u32 t = (((p00 >> c) & 255) * (256 - fx) + ((p01 >> c) & 255) * fx) >> 8;
            u32 b = (((p10 >> c) & 255) * (256 - fx) + ((p11 >> c) & 255) * fx) >> 8;
            want |= ((t * (256 - fy) + b * fy) >> 8) << c;
          }
        }
        ASSERT_EQ(swrasttest_get(d, x, y), want) << x << "," << y;
      }
    }
    // An enlarged side ends on the source's last pixel.
    if (q.w >= q.sw) {
      EXPECT_EQ(lastx, q.sw - 1);
    }
    if (q.h >= q.sh) {
      EXPECT_EQ(lasty, q.sh - 1);
    }
  }
}

TEST_F(SwrastZoom, CrossFade) {
  image* a = fill(3, 1, 8888, 0xFF804020);
  image* b = fill(3, 1, 8888, 0x01FFFFFF);
  image* d = fill(3, 1, 888, 0);
  attach(d, a);
  swrast_setsrc2(&sw, b);
  // a = 0 is not the identity: (s * 255) >> 8 per byte, and the odd last pixel has alpha 0
  swrast_blt2imagesalpha(&sw, 0, 0, 0, 0, 3, 1, 0, 0, 0);
  EXPECT_EQ(row(d, 0), (std::vector<u32>{0xFE7F3F1F, 0xFE7F3F1F, 0x007F3F1F}));
  swrast_blt2imagesalpha(&sw, 0, 0, 0, 0, 3, 1, 0, 0, 255);
  EXPECT_EQ(row(d, 0), (std::vector<u32>{0x00FEFEFE, 0x00FEFEFE, 0x00FEFEFE}));
  // 565: each product masked before the sum
  image* a5 = fill(1, 1, 565, 0xFFFF);
  image* b5 = fill(1, 1, 565, 0x0000);
  image* d5 = fill(1, 1, 565, 0x1234);
  attach(d5, a5);
  swrast_setsrc2(&sw, b5);
  swrast_blt2imagesalpha(&sw, 0, 0, 0, 0, 1, 1, 0, 0, 128);
  EXPECT_EQ(swrasttest_get(d5, 0, 0), 0x7BEFu);
  // a second source of another pixel size is refused, nothing drawn
  swrast_setsrc2(&sw, b);
  memhooks_capture cap;
  swrast_blt2imagesalpha(&sw, 0, 0, 0, 0, 1, 1, 0, 0, 128);
  EXPECT_EQ(cap.text(), "blt2imagesalpha src2=8888 dst=565\n");
  EXPECT_EQ(swrasttest_get(d5, 0, 0), 0x7BEFu);
}

TEST_F(SwrastZoom, YCbCrVectors) {
  // One macroblock: luma 255 or 0, chroma as given.
  struct yc {
    u8 y, cr, cb;
    u32 want32;
    u16 want565;
  } cases[] = {
      {255, 128, 128, 0xFFFFFFFF, 0xFFFF},
      {0, 255, 128, 0x007F0000, 0xB000},  // the 32-bit delta saturates at 127
      {128, 128, 128, 0x80808080, 0x8410},
      {16, 0, 255, 0x10003E8F, 0x01FE},
  };
  for (const yc& c : cases) {
    std::vector<u8> y(256, c.y), cr(64, c.cr), cb(64, c.cb);
    std::vector<u32> d32(256);
    std::vector<u16> d16(256);
    for (bool scalar : {true, false}) {
      swrast_setscalar(scalar);
      swrast_yuvtorgb32(d32.data(), y.data(), cr.data(), cb.data(), 1, 1);
      EXPECT_EQ(d32[77], c.want32) << std::hex << d32[77] << " y " << int(c.y);
    }
    swrast_yuvtorgb565(d16.data(), y.data(), cr.data(), cb.data(), 1, 1);
    EXPECT_EQ(d16[200], c.want565) << std::hex << d16[200] << " y " << int(c.y);
  }
  swrast_setscalar(false);
  // Block layout: luma block 1 of block row 1 is the bottom-right quarter,
  // chroma sample (7, 7) its last 2x2 pixels.
  std::vector<u8> y(256, 0), cr(64, 128), cb(64, 128);
  y[3 * 64 + 63] = 200;
  cr[63] = 200;
  std::vector<u16> d16(256);
  swrast_yuvtorgb565(d16.data(), y.data(), cr.data(), cb.data(), 1, 1);
  EXPECT_EQ(d16[15 * 16 + 15], 0xF800u | ((200 - 50) >> 2) << 5 | 200 >> 3);
  EXPECT_EQ(d16[14 * 16 + 14], 0x6000u);  // luma 0, the same chroma: red 101
}

TEST_F(SwrastZoom, TextCells) {
  image* d = fill(12, 13, 888, 0x00000001);
  attach(d, d);
  const u8 text[] = {' ', 'A'};
  swrast_drawtextcells(&sw, 0, 0, 2, 1, 0x00FFFFFF, text, 2);
  const u8* g = image_getfont6x13() + ('A' - 32) * 13;
  for (u32 y = 0; y < 13; y++)
    for (u32 x = 0; x < 12; x++) {
      bool set = x >= 6 && (g[y] & (0x20 >> (x - 6)));
      EXPECT_EQ(swrasttest_get(d, x, y), set ? 0x00FFFFFFu : 1u) << x << "," << y;
    }
  // 0xE0 leaves its cell alone, and cells past the text's length stay blank
  image* e = fill(12, 13, 565, 3);
  attach(e, e);
  const u8 more[] = {0xE0, 'A'};
  swrast_drawtextcells(&sw, 0, 0, 2, 1, 0xFFFF, more, 1);
  for (u32 y = 0; y < 13; y++)
    for (u32 x = 0; x < 12; x++) ASSERT_EQ(swrasttest_get(e, x, y), 3u);
  // only 565 and 888 draw
  image* f = fill(6, 13, 8888, 5);
  attach(f, f);
  swrast_drawtextcells(&sw, 0, 0, 1, 1, 0xFFFF, more + 1, 1);
  for (u32 y = 0; y < 13; y++)
    for (u32 x = 0; x < 6; x++) ASSERT_EQ(swrasttest_get(f, x, y), 5u);
}

TEST_F(SwrastZoom, WindowsHalvesAndTheirLines) {
  image* s = make(8, 6, 888, [](u32 x, u32 y) { return (x * 30) << 16 | (y * 40) << 8 | 0x11; });
  image* d = fill(20, 20, 888, 0x00ABCDEF);
  attach(d, s);
  // A crop that leaves no width draws nothing.
  swrast_bltzoomwindow(&sw, &m, -4, 0, 2, 10, 2, 10);
  for (u32 y = 0; y < 20; y++)
    for (u32 x = 0; x < 20; x++) ASSERT_EQ(swrasttest_get(d, x, y), 0x00ABCDEFu);
  // Crop one column and row at each side: the 6 x 4 middle onto the window widened by 2.
  swrast_bltzoomwindow(&sw, &m, -1, -1, 5, 10, 5, 8);
  image* ref = fill(20, 20, 888, 0x00ABCDEF);
  image* mid = make(6, 4, 888, [&](u32 x, u32 y) { return swrasttest_get(s, x + 1, y + 1); });
  attach(ref, mid);
  swrast_bltzoominterpolated(&sw, &m, 4, 4, 7, 5);
  for (u32 y = 0; y < 20; y++) ASSERT_EQ(row(d, y), row(ref, y)) << y;
  // Halving: the offset must be 0 and the size the source's, else one line.
  attach(d, s);
  {
    memhooks_capture cap;
    EXPECT_EQ(swrast_bltzoomhalf(&sw, &m, 1, 2, 1, 0, 8, 6, 4, 3), 0);
    EXPECT_EQ(swrast_bltzoomhalf(&sw, &m, 1, 2, 0, 0, 8, 6, 5, 3), 0);
    EXPECT_EQ(cap.text(), "error bltzoom_interpolated 1.2 1.0 8x6 4x3\n");
  }
  EXPECT_EQ(swrast_bltzoomhalf(&sw, &m, 1, 2, 0, 0, 8, 6, 4, 3), 1);
  u32 q[4] = {swrasttest_get(s, 2, 2), swrasttest_get(s, 3, 2), swrasttest_get(s, 2, 3), swrasttest_get(s, 3, 3)},
      w = 0;
  for (u32 sh = 0; sh < 32; sh += 8)
    w |= ((((q[0] >> sh) & 255) + ((q[1] >> sh) & 255) + ((q[2] >> sh) & 255) + ((q[3] >> sh) & 255)) >> 2) << sh;
  EXPECT_EQ(swrasttest_get(d, 2, 3), w);
  EXPECT_EQ(swrast_bltzoomdouble(&sw, 0, 0), 1);
  EXPECT_EQ(swrasttest_get(d, 15, 11), swrasttest_get(s, 7, 5));
  EXPECT_EQ(swrast_bltzoomtriple(&sw), 1);
  EXPECT_EQ(swrasttest_get(d, 19, 17), swrasttest_get(s, 6, 5));
  // The timed window writes its line.
  memhooks_capture cap;
  swrast_bltzoomnnwindow(&sw, 0, 0, 16, 12, 8, 6, 2, 5, 2, 5);
  std::string line = cap.text();
  EXPECT_EQ(line.rfind("blt ", 0), 0u) << line;
  EXPECT_EQ(swrasttest_get(d, 5, 5), swrasttest_get(s, 2, 2));
}

// Drawing into a small frame equals the same drawing moved into a frame
// three times as large, cropped: the stepping starts where the frame does.
TEST_F(SwrastZoom, ClippedDrawingIsTheCropOfTheWhole) {
  image* s = make(23, 17, 8888, [this](u32, u32) { return rand32() & 0xFFFFFF00u ? rand32() : 0; });
  const u32 W = 40, H = 30;
  image* small = fill(W, H, 888, 0x00123456);
  image* large = fill(3 * W, 3 * H, 888, 0x00123456);
  struct target {
    i32 x, y, w, h;
  } targets[] = {{-13, -7, 61, 45}, {25, 20, 33, 19}, {-500, 3, 1100, 9}, {5, -40, 30, 100}};
  for (int kind = 0; kind < 5; kind++)
    for (const target& t : targets) {
      SCOPED_TRACE(testing::Message() << "kind " << kind << " at " << t.x << "," << t.y);
      for (image* im : {small, large}) {
        i32 o = im == large ? static_cast<i32>(W) : 0, oy = im == large ? static_cast<i32>(H) : 0;
        attach(im, s);
        switch (kind) {
          case 0: swrast_bltzoomnn(&sw, t.x + o, t.y + oy, t.w, t.h); break;
          case 1: swrast_bltzoominterpolated(&sw, &m, t.x + o, t.y + oy, t.w, t.h); break;
          case 2: swrast_bltzoombilinear(&sw, &m, t.x + o, t.y + oy, t.w, t.h); break;
          case 3: swrast_bltrotalphazero(&sw, t.x + o, t.y + oy, 23, 17, 30 + t.w, 11, 8); break;
          case 4: swrast_bltzoomwindow(&sw, &m, -2, -1, t.x + o, t.x + o + t.w, t.y + oy, t.y + oy + t.h); break;
        }
      }
      for (u32 y = 0; y < H; y++)
        for (u32 x = 0; x < W; x++)
          ASSERT_EQ(swrasttest_get(small, x, y), swrasttest_get(large, x + W, y + H)) << x << "," << y;
    }
}

TEST_F(SwrastZoom, Refusals) {
  image* d = fill(4, 4, 565, 0);
  image* s = fill(4, 4, 888, 0);
  attach(d, s);
  memhooks_capture cap;
  swrast_bltzoomnn(&sw, 0, 0, 4, 4);
  swrast_bltzoombilinear(&sw, &m, 0, 0, 4, 4);
  swrast_bltzoominterpolated(&sw, &m, 0, 0, 4, 4);
  swrast_bltrotalphazero(&sw, 0, 0, 4, 4, 10, 2, 2);
  EXPECT_EQ(cap.text(),
            "error bltzoom_nn srcfmt 888\nerror bltzoom_bilinear dstfmt 565\n"
            "error bltzoom_interpolated srcfmt 888 dst=565\nerror bltrotalphazero dstfmt 565\n");
  for (u32 y = 0; y < 4; y++)
    for (u32 x = 0; x < 4; x++) ASSERT_EQ(swrasttest_get(d, x, y), 0u);
}

}  // namespace
