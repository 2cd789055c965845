// Planar YUV 4:2:0: colour values both ways, plane layout, odd sizes.
#include <gtest/gtest.h>

#include <vector>

#include "image/image.h"
#include "image_fixture.h"
#include "runtime/memory.h"
#include "support/memhooks.h"

namespace {

struct ImageYuv : imagetest_fixture {};

TEST_F(ImageYuv, ColoursThereAndBack) {
  struct colourcase {
    u32 rgb;
    u8 y, v, u;
    u32 back;
  } cases[] = {
      {0xFFFFFF, 255, 128, 128, 0xFFFFFF}, {0x000000, 0, 128, 128, 0x000000},  {0x808080, 128, 128, 128, 0x808080},
      {0xFF0000, 76, 255, 85, 0xFE0000},   {0x0000FF, 29, 107, 255, 0x0000FE}, {0xAB00FF00, 149, 21, 43, 0x00FF00},
  };
  for (const colourcase& c : cases) {
    SCOPED_TRACE(c.rgb);
    make(2, 2, PIXFMT_888, IMAGE_MEMTEMP);
    image_clear(&im, c.rgb);
    image_convertto(&im, PIXFMT_4411, 0);
    ASSERT_EQ(im.fmt, u32(PIXFMT_4411));
    const u8* b = image_pix8(&im);
    for (int i = 0; i < 4; i++) EXPECT_EQ(b[i], c.y);
    EXPECT_EQ(b[4], c.v);
    EXPECT_EQ(b[8], c.u);
    image_convertto(&im, PIXFMT_888, 0);
    ASSERT_EQ(im.fmt, u32(PIXFMT_888));
    EXPECT_EQ(im.datasize, 16u);
    for (int i = 0; i < 4; i++) EXPECT_EQ(image_pix32(&im)[i], c.back);
    image_free(&im);
  }
}

TEST_F(ImageYuv, BlockAveragesTheClampedValues) {
  // Red and blue side by side in one block: V = (255+255+107+107)>>2 and the
  // same for U, not the chroma of the averaged colour.
  make(2, 2, PIXFMT_8888, IMAGE_MEMTEMP);
  u32* p = image_pix32(&im);
  p[0] = p[2] = 0xFF0000;
  p[1] = p[3] = 0x0000FF;
  image_888to4411(&im);
  EXPECT_EQ(image_pix8(&im)[4], (255 + 255 + 107 + 107) >> 2);
  EXPECT_EQ(image_pix8(&im)[8], (85 + 85 + 255 + 255) >> 2);
}

TEST_F(ImageYuv, PlaneOffsets) {
  struct layoutcase {
    u32 w, h, voff, uoff;
  } cases[] = {{8, 8, 64, 80}, {4, 2, 8, 12}, {6, 6, 36, 48}};
  for (const layoutcase& c : cases) {
    SCOPED_TRACE(c.w * 100 + c.h);
    // Red blocks on the left, blue ones on the right.
    make(c.w, c.h, PIXFMT_888, IMAGE_MEMTEMP);
    for (u32 y = 0; y < c.h; y++)
      for (u32 x = 0; x < c.w; x++) image_setpixel(&im, x, y, x / 2 < c.w / 4 ? 0xFF0000 : 0x0000FF);
    image_convertto(&im, PIXFMT_4411, 0);
    const u8* b = image_pix8(&im);
    for (u32 j = 0; j < c.h / 2; j++)
      for (u32 i = 0; i < c.w / 2; i++) {
        bool left = i < c.w / 4;
        EXPECT_EQ(b[c.voff + (c.w / 2) * j + i], left ? 255 : 107);
        EXPECT_EQ(b[c.uoff + (c.w / 2) * j + i], left ? 85 : 255);
      }
    // The chroma of the right half survives the trip back (no shared bytes).
    image_convertto(&im, PIXFMT_888, 0);
    EXPECT_EQ(image_getpixel(&im, c.w - 1, c.h - 1), 0x0000FEu);
    EXPECT_EQ(image_getpixel(&im, 0, 0), 0xFE0000u);
    image_free(&im);
  }
}

TEST_F(ImageYuv, OddSizesConvertWholeBlocksOnly) {
  make(3, 3, PIXFMT_888, IMAGE_MEMTEMP);
  image_clear(&im, 0xFFFFFF);
  image_convertto(&im, PIXFMT_4411, 0);
  const u8* b = image_pix8(&im);
  const u8 want[9] = {255, 255, 0, 255, 255, 0, 0, 0, 0};
  for (int i = 0; i < 9; i++) EXPECT_EQ(b[i], want[i]) << i;
  image_convertto(&im, PIXFMT_888, 0);
  EXPECT_EQ(im.datasize, 36u);
  for (u32 y = 0; y < 3; y++)
    for (u32 x = 0; x < 3; x++) EXPECT_EQ(image_getpixel(&im, x, y), (x < 2 && y < 2) ? 0xFFFFFFu : 0u);
  image_free(&im);

  make(1, 1, PIXFMT_888, IMAGE_MEMTEMP);
  image_clear(&im, 0xFFFFFF);
  image_convertto(&im, PIXFMT_4411, 0);
  EXPECT_EQ(im.fmt, u32(PIXFMT_4411));
  EXPECT_EQ(image_pix8(&im)[0], 0);
}

TEST_F(ImageYuv, DynamicBlockBackTo888) {
  make(4, 2, PIXFMT_4411, IMAGE_MEMDYNAMIC);
  u8* b = image_pix8(&im);
  for (int i = 0; i < 8; i++) b[i] = 76;
  b[8] = b[9] = 255;   // V
  b[12] = b[13] = 85;  // U
  image_convertto(&im, PIXFMT_888, 0);
  EXPECT_EQ(im.fmt, u32(PIXFMT_888));
  EXPECT_EQ(im.memtype, IMAGE_MEMDYNAMIC);
  for (u32 x = 0; x < 4; x++) EXPECT_EQ(image_getpixel(&im, x, 1), 0xFE0000u);
}

TEST_F(ImageYuv, WideRowsMatchTheFormulas) {
  // Random planes over widths with and without a tail past whole groups of
  // blocks; the fixed-point JFIF matrix is the oracle.
  auto clamp = [](int v) { return v < 0 ? 0 : v > 255 ? 255 : v; };
  u32 seed = 7;
  for (u32 w : {37u, 32u, 9u}) {
    SCOPED_TRACE(w);
    const u32 h = 6;
    make(w, h, PIXFMT_4411, IMAGE_MEMDYNAMIC);
    const yuv420layout l = yuv420_layout(w, h);
    u8* b = image_pix8(&im);
    for (u64 i = 0; i < l.total; i++) b[i] = u8((seed = seed * 1103515245u + 12345u) >> 16);
    std::vector<u8> planes(b, b + l.total);
    image_convertto(&im, PIXFMT_888, 0);
    for (u32 y = 0; y < h; y++)
      for (u32 x = 0; x < w; x++) {
        u32 want = 0;
        if (x < w / 2 * 2) {
          int yy = planes[y * w + x], c1 = planes[l.voff + (y / 2) * (w / 2) + x / 2] - 128;
          int c2 = planes[l.uoff + (y / 2) * (w / 2) + x / 2] - 128;
          // The JFIF factors in 16 fraction bits, each sum rounded once.
          int r = yy + ((91881 * c1 + 32768) >> 16);
          int g = yy + ((-22554 * c2 - 46802 * c1 + 32768) >> 16);
          int bl = yy + ((116130 * c2 + 32768) >> 16);
          want = u32(clamp(r)) << 16 | u32(clamp(g)) << 8 | u32(clamp(bl));
        }
        ASSERT_EQ(image_getpixel(&im, x, y), want) << x << "," << y;
      }
    image_free(&im);
  }
}

// Every form of the row converters (the 128-bit one alone, and the 256-bit
// one with the 128-bit one after it where the processor has it) gives the
// one-pixel formula's bits, over widths around the vector groups.
TEST(ImageYuvRows, EveryFormGivesTheFormulasBits) {
  u32 seed = 3;
  auto next = [&seed] { return u8((seed = seed * 1103515245u + 12345u) >> 16); };
  const bool avx2 = IMAGE_HAVEAVX2 && __builtin_cpu_supports("avx2");
  for (u32 n = 1; n < 80; n++) {
    SCOPED_TRACE(n);
    std::vector<u8> y0(n), y1(n), cb(n), cr(n);
    for (u32 i = 0; i < n; i++) y0[i] = next(), y1[i] = next(), cb[i] = next(), cr[i] = next();
    std::vector<u32> want(n), want0(n), want1(n);
    for (u32 x = 0; x < n; x++) {
      want[x] = image_ycbcrtorgb(y0[x], cr[x] - 128, cb[x] - 128);
      want0[x] = image_ycbcrtorgb(y0[x], cr[x / 2] - 128, cb[x / 2] - 128);
      want1[x] = image_ycbcrtorgb(y1[x], cr[x / 2] - 128, cb[x / 2] - 128);
    }
    for (u32 form = 0; form < (avx2 ? 2u : 1u); form++) {
      std::vector<u32> d(n, 1), d0(n, 1), d1(n, 1);
      u32 from = 0, from2 = 0;
#if IMAGE_HAVEAVX2
      if (form == 1) {
        from = image_ycbcrrowtorgb_avx2(y0.data(), cb.data(), cr.data(), n, d.data());
        from2 = image_ycbcr420rowstorgb_avx2(y0.data(), y1.data(), cb.data(), cr.data(), n, d0.data(), d1.data());
      }
#endif
      image_ycbcrrowtorgb_sse2(y0.data(), cb.data(), cr.data(), n, d.data(), from);
      image_ycbcr420rowstorgb_sse2(y0.data(), y1.data(), cb.data(), cr.data(), n, d0.data(), d1.data(), from2);
      EXPECT_EQ(d, want) << "form " << form;
      EXPECT_EQ(d0, want0) << "form " << form;
      EXPECT_EQ(d1, want1) << "form " << form;
    }
  }
}

}  // namespace
