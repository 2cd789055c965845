// Further drawing operations: colour counting, low bits, free-precision dither,
// palette lookup and blending, rotated and anti-aliased lines, curves, fmt-38 colours.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "image/image.h"
#include "runtime/memory.h"
#include "support/memhooks.h"

namespace {

struct ImageMore : memhooks_fixture {
  image im{};
  void make(u32 w, u32 h, u32 fmt) {
    image_free(&im);
    image_init(&im, &m);
    image_create(&im, w, h, fmt, 0);
    ASSERT_NE(im.pixels, nullptr);
  }
  void set(const std::vector<u32>& px) { memcpy(im.pixels, px.data(), px.size() * 4); }
  void TearDown() override {
    image_free(&im);
    memhooks_fixture::TearDown();
  }
};

TEST_F(ImageMore, CountColours) {
  make(3, 2, PIXFMT_8888);
  set({0x01000001, 0x02000001, 0x00FFFFFF, 0x00000002, 0x00FFFFFF, 0x00000001});
  EXPECT_EQ(image_countcolors(&im, 256), 3u);  // the alpha byte does not count
  EXPECT_EQ(image_countcolours(&im, 2), 2u);
  EXPECT_EQ(image_countcolours(&im, 0), 0u);
  make(3, 2, PIXFMT_565);
  EXPECT_EQ(image_countcolours(&im, 256), 0u);
}

TEST_F(ImageMore, LowBitsAndDither) {
  make(2, 1, PIXFMT_888);
  set({0x00000000, 0x00808080});
  image_setlowbits(&im, 8, 8, 7);
  EXPECT_EQ(image_pix32(&im)[0], 0xFF000001u);
  image_setlowbits(&im, 5, 6, 5);
  EXPECT_EQ(image_pix32(&im)[1], 0xFF878387u);

  // At 5-6-5 the free-precision dither is the 5-6-5 dither.
  make(17, 9, PIXFMT_888);
  u32 seed = 12345;
  for (u32 i = 0; i < 17 * 9; i++) {
    seed = seed * 1103515245u + 12345u;
    // Every third pixel near white, so that spread errors run into the limit.
    image_pix32(&im)[i] = (seed >> 4) | (i % 3 == 0 ? 0xFAFCFAu : 0u);
  }
  image other;
  image_init(&other, &m);
  image_create(&other, 17, 9, PIXFMT_888, 0);
  memcpy(other.pixels, im.pixels, 17 * 9 * 4);
  image_ditherbits(&im, 5, 6, 5);
  image_dither565(&other);
  EXPECT_EQ(memcmp(im.pixels, other.pixels, 17 * 9 * 4), 0);
  // Full precision has no error to spread; only the alpha byte goes.
  memcpy(other.pixels, im.pixels, 17 * 9 * 4);
  image_pix32(&im)[20] |= 0xFF000000;
  image_dither(&im, 8, 8, 8);
  EXPECT_EQ(memcmp(im.pixels, other.pixels, 17 * 9 * 4), 0);
  image_free(&other);
}

TEST_F(ImageMore, PaletteFindAndBlend) {
  make(4, 1, PIXFMT_34);
  im.palettecount = 13;
  for (u32 i = 0; i < 13; i++) im.palette[i] = i * 0x111111;
  EXPECT_EQ(image_palettefind(&im, 0x333333), 3u);
  EXPECT_EQ(image_palettefind(&im, 0xABCDEF), 13u);
  EXPECT_EQ(image_palettefind(&im, 0xABCDE0), 14u);
  EXPECT_EQ(image_palettefind(&im, 0x010101), 0u);  // 15 entries: full
  EXPECT_EQ(im.palettecount, 15u);

  make(3, 2, PIXFMT_8);
  im.palettecount = 2;
  im.palette[0] = 0x000000;
  im.palette[1] = 0xFFFFFF;
  const u8 idx[] = {0, 1, 0, 1, 1, 0};
  memcpy(im.pixels, idx, 6);
  image_blendfillrect(&im, 1, -5, 9, 6, 0x80FF0000);
  const u8 want[] = {0, 2, 3, 1, 1, 0};
  EXPECT_EQ(memcmp(im.pixels, want, 6), 0);
  EXPECT_EQ(im.palette[2], 0xFF7F7Fu);
  EXPECT_EQ(im.palette[3], 0x800000u);

  make(1, 1, PIXFMT_8888);
  set({0x40FFFFFF});
  image_blendfillrect(&im, 0, 0, 1, 1, 0x80000000);
  EXPECT_EQ(image_pix32(&im)[0], 0x407F7F7Fu);
}

TEST_F(ImageMore, RotatedAndSmoothLines) {
  make(6, 6, PIXFMT_888);
  image_clear(&im, 0);
  image_drawlinerot(&im, 2, 0, 4, 0, 0, 0, 0xFF, 90);
  for (u32 y = 0; y < 6; y++) EXPECT_EQ(image_getpixel(&im, 0, y), (y >= 2 && y <= 4) ? 0xFFu : 0u) << y;
  EXPECT_EQ(im.penx, 0);
  EXPECT_EQ(im.peny, 4);

  // Half-way between two rows each row gets half the colour.
  image_clear(&im, 0);
  image_drawlineaa(&im, 0, 0, 4, 2, 0xFFFFFF);
  EXPECT_EQ(image_getpixel(&im, 0, 0), 0xFFFFFFu);
  EXPECT_EQ(image_getpixel(&im, 1, 0), 0x7F7F7Fu);
  EXPECT_EQ(image_getpixel(&im, 1, 1), 0x7F7F7Fu);
  EXPECT_EQ(image_getpixel(&im, 2, 1), 0xFFFFFFu);
  EXPECT_EQ(image_getpixel(&im, 2, 2), 0u);
  image_clear(&im, 0);
  image_aapixelh(&im, (3 << 16) + 0x4000, 5, 0, 0, 200);
  EXPECT_EQ(image_getpixel(&im, 3, 5), 150u);
  EXPECT_EQ(image_getpixel(&im, 4, 5), 50u);
  image_drawlineaa(&im, INT32_MIN, 1, INT32_MAX, 1, 0xFF);  // bounded walk
  EXPECT_EQ(image_getpixel(&im, 5, 1), 0xFFu);
}

TEST_F(ImageMore, BezierFlattening) {
  curvepoints c;
  curvepoints_init(&c, &m);
  // A straight curve within tolerance stops at depth 2: four pieces.
  const i32 line[8] = {0, 0, 3 << 16, 0, 6 << 16, 0, 9 << 16, 0};
  bezier_run(&c, line, 100 << 16);
  ASSERT_EQ(c.count, 5u);
  EXPECT_EQ(c.xy[2], 147456);  // 2.25
  EXPECT_EQ(c.xy[8], 9 << 16);
  curvepoints_free(&c);
  // Zero tolerance ends at depth 9: 512 pieces, past the first 512-point step.
  const i32 arch[8] = {0, 0, 0, 1000 << 16, 1000 << 16, 1000 << 16, 1000 << 16, 0};
  bezier_run(&c, arch, 0);
  EXPECT_EQ(c.count, 513u);
  EXPECT_EQ(c.capacity, 1024u);
  EXPECT_EQ(c.xy[2 * 512], 1000 << 16);
  curvepoints_free(&c);
}

TEST_F(ImageMore, ArcEnds) {
  make(6, 6, PIXFMT_888);
  image_clear(&im, 0);
  image_drawarc(&im, 0, 0, 4, 4, 0, 90 << 16, 0xFF, 10 << 16);
  EXPECT_EQ(image_getpixel(&im, 4, 0), 0xFFu);
  EXPECT_EQ(image_getpixel(&im, 0, 4), 0xFFu);
  EXPECT_EQ(image_getpixel(&im, 3, 3), 0xFFu);
  EXPECT_EQ(image_getpixel(&im, 1, 1), 0u);
}

TEST_F(ImageMore, Fmt38ColourAllocation) {
  make(2, 1, PIXFMT_38);
  memset(im.palette, 0, 1024);
  image_setpixel38rgb(&im, 0, 0, 0x00123456);
  image_setpixel38rgb(&im, 1, 0, 0xFF123456);
  EXPECT_EQ(image_pix8(&im)[1], 64);
  EXPECT_EQ(image_pix8(&im)[2], 64);
  EXPECT_EQ(im.palette[64], 0x123456u);

  // Full palette: the upper entries are coarsened; 200 and 201 become equal,
  // 201's pixels move to 200 and the new colour takes 201.
  for (u32 i = 1; i < 256; i++) im.palette[i] = i << 16 | (i & 15) << 12 | 0x010101;
  im.palette[200] = 0x808081;
  im.palette[201] = 0x808082;
  image_pix8(&im)[1] = 201;
  image_pix8(&im)[2] = 5;
  image_setpixel38rgb(&im, 1, 0, 0x0000FE);
  EXPECT_EQ(image_pix8(&im)[1], 200);
  EXPECT_EQ(image_pix8(&im)[2], 201);
  EXPECT_EQ(im.palette[201], 0x0000FEu);
  EXPECT_EQ(im.palette[200], 0x808080u);
  EXPECT_EQ(im.palette[5], 0x055101u);  // below the coarsened range
  EXPECT_EQ(im.palette[170], 0xA0A000u);
}

}  // namespace
