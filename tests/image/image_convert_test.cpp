// Format conversion: palette reductions, fixed reductions, narrowing, expansions,
// the memtype split, the log lines and the 5-6-5 dither.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "image/image.h"
#include "image_fixture.h"
#include "runtime/memory.h"
#include "support/memhooks.h"

namespace {

struct ImageConvert : imagetest_fixture {
  void fill32(const std::vector<u32>& px) { memcpy(im.pixels, px.data(), px.size() * 4); }
  std::string convert(u32 fmt, u8 alpha = 0) {
    memhooks_capture cap;
    image_convertto(&im, fmt, alpha);
    return cap.text();
  }
};

TEST_F(ImageConvert, PaletteReduction) {
  for (u32 mt : {IMAGE_MEMTEMP, IMAGE_MEMDYNAMIC}) {
    SCOPED_TRACE(mt);
    // One colour: one entry, every index 0. Top bytes do not count.
    make(5, 3, PIXFMT_888, mt);
    image_clear(&im, 0x00123456);
    image_pix32(&im)[7] = 0xFF123456;
    EXPECT_EQ(convert(PIXFMT_8), "");
    EXPECT_EQ(im.fmt, u32(PIXFMT_8));
    EXPECT_EQ(im.palettecount, 1u);
    EXPECT_EQ(im.palette[0], 0x123456u);
    EXPECT_EQ(reinterpret_cast<u8*>(im.palette) - image_pix8(&im), 16);
    EXPECT_EQ(im.datasize, 16u + 1024);
    for (int i = 0; i < 15; i++) EXPECT_EQ(image_pix8(&im)[i], 0);

    // First-seen order, runs and returns to earlier colours.
    make(6, 1, PIXFMT_8888, mt);
    fill32({0xB, 0xB, 0xA, 0xB, 0xC, 0xA});
    EXPECT_EQ(convert(PIXFMT_8), "");
    const u8 want[] = {0, 0, 1, 0, 2, 1};
    EXPECT_EQ(memcmp(im.pixels, want, 6), 0);
    EXPECT_EQ(im.palettecount, 3u);
    EXPECT_EQ(im.palette[2], 0xCu);
  }
}

TEST_F(ImageConvert, At255ColoursAndOneMore) {
  for (u32 n : {255u, 256u}) {
    SCOPED_TRACE(n);
    // The second row returns to every colour, last first.
    make(n, 2, PIXFMT_888, IMAGE_MEMDYNAMIC);
    std::vector<u32> px;
    for (u32 i = 0; i < n; i++) px.push_back(i * 0x010203);
    for (u32 i = 0; i < n; i++) px.push_back(px[n - 1 - i]);
    fill32(px);
    std::string log = convert(PIXFMT_8);
    if (n == 255) {
      EXPECT_EQ(log, "");
      EXPECT_EQ(im.palettecount, 255u);
      for (u32 i = 0; i < n; i++) {
        ASSERT_EQ(image_pix8(&im)[i], i);
        ASSERT_EQ(image_pix8(&im)[n + i], n - 1 - i);
        ASSERT_EQ(im.palette[i], px[i]);
      }
    } else {
      // Failed: the image is as it was, pixels included.
      EXPECT_EQ(log, "image error converting 888 => 8, mt=4\n");
      EXPECT_EQ(im.fmt, u32(PIXFMT_888));
      EXPECT_EQ(im.palette, nullptr);
      EXPECT_EQ(memcmp(im.pixels, px.data(), n * 8), 0);
    }
  }
}

TEST_F(ImageConvert, SmallBlocksGetRoomForThePalette) {
  // A 4x4 dynamic block holds 544 bytes, too few for 16 indices and 1024
  // bytes of palette; the sanitizer build shows a write past it.
  make(4, 4, PIXFMT_888, IMAGE_MEMDYNAMIC);
  image_clear(&im, 0x00FF00);
  image_pix32(&im)[15] = 0x0000FF;
  convert(PIXFMT_8);
  ASSERT_EQ(im.fmt, u32(PIXFMT_8));
  EXPECT_EQ(im.datasize, 16u + 1024);
  EXPECT_EQ(im.palette[1], 0x0000FFu);
  EXPECT_EQ(image_pix8(&im)[15], 1);

  make(2, 2, PIXFMT_444, IMAGE_MEMTEMP);
  u16* p = image_pix16(&im);
  p[0] = 0x0F80;
  p[1] = p[2] = p[3] = 0xF123;  // the top four bits are no colour
  convert(PIXFMT_8);
  ASSERT_EQ(im.fmt, u32(PIXFMT_8));
  EXPECT_EQ(im.palette[0], 0xFF8800u);
  EXPECT_EQ(im.palette[1], 0x112233u);
  EXPECT_EQ(im.palettecount, 2u);
}

TEST_F(ImageConvert, FixedReductions) {
  struct fixedcase {
    u32 fmt, pixel;
    u8 index;
    u32 entry;
  } cases[] = {
      {PIXFMT_232, 0xFFFFFF, 127, 0xC0E0C0},
      {PIXFMT_232, 0x40A040, 0x20 | 0x14 | 1, 0x40A040},
      {PIXFMT_332, 0xFFFFFF, 255, 0xE0E0C0},
      {PIXFMT_332, 0x204080, (1 << 5) | (2 << 2) | 2, 0x204080},
  };
  for (const fixedcase& c : cases) {
    SCOPED_TRACE(c.pixel);
    make(3, 3, PIXFMT_888, IMAGE_MEMTEMP);
    image_clear(&im, c.pixel);
    EXPECT_EQ(convert(c.fmt), "");
    EXPECT_EQ(im.fmt, c.fmt);
    EXPECT_EQ(image_pix8(&im)[8], c.index);
    EXPECT_EQ(im.palette[c.index], c.entry);
    EXPECT_EQ(im.palettecount, 0u);
  }
}

TEST_F(ImageConvert, NarrowingAndAlpha) {
  make(2, 1, PIXFMT_888, IMAGE_MEMTEMP);
  fill32({0xFFFFFFFF, 0x00081C28});
  convert(PIXFMT_565);
  EXPECT_EQ(im.datasize, 4u);
  EXPECT_EQ(image_pix16(&im)[0], 0xFFFF);
  EXPECT_EQ(image_pix16(&im)[1], (1 << 11) | (7 << 5) | 5);

  make(2, 1, PIXFMT_2888, IMAGE_MEMTEMP);
  fill32({0x00000007, 0x00FFFFFF});
  convert(PIXFMT_2565);
  EXPECT_EQ(im.fmt, u32(PIXFMT_2565));
  EXPECT_EQ(image_pix16(&im)[0], 1);
  EXPECT_EQ(image_pix16(&im)[1], 0xFFFF);

  // Temporary blocks take the alpha argument; dynamic ones make it opaque.
  make(1, 1, PIXFMT_8888, IMAGE_MEMTEMP);
  fill32({0x11223344});
  im.cmpfmt = 1;
  convert(PIXFMT_1888, 0x80);
  EXPECT_EQ(image_pix32(&im)[0], 0x80223344u);
  EXPECT_EQ(im.alpha, 0x80);
  EXPECT_EQ(im.cmpfmt, 0);
  make(1, 1, PIXFMT_8888, IMAGE_MEMDYNAMIC);
  fill32({0x11223344});
  convert(PIXFMT_1888, 0x80);
  EXPECT_EQ(image_pix32(&im)[0], 0xFF223344u);
  EXPECT_EQ(im.alpha, 0);

  struct t4case {
    u32 to, pixel, want;
  } t4[] = {
      {PIXFMT_1565, 0x00FFFFFF, 0xFF00FFFF},
      {PIXFMT_888, 0x12345678, 0x12345678},
  };
  for (const t4case& c : t4) {
    make(1, 1, PIXFMT_8888, IMAGE_MEMDYNAMIC);
    fill32({c.pixel});
    EXPECT_EQ(convert(c.to), "");
    EXPECT_EQ(im.fmt, c.to);
    EXPECT_EQ(image_pix32(&im)[0], c.want);
  }
  make(2, 1, PIXFMT_888, IMAGE_MEMDYNAMIC);
  fill32({0x00FF0001, 0x00010203});
  convert(PIXFMT_80);
  EXPECT_EQ(im.datasize, 2u);
  EXPECT_EQ(image_pix8(&im)[0], 85);
  EXPECT_EQ(image_pix8(&im)[1], 2);
}

TEST_F(ImageConvert, ExpansionsToNewBlocks) {
  make(10, 2, PIXFMT_1, IMAGE_MEMDYNAMIC);
  image_clear(&im, 0);
  image_setpixel(&im, 9, 1, 1);
  im.palette[1] = 0xFF00FF00;
  convert(PIXFMT_8888);  // yields 888 (logged)
  EXPECT_EQ(im.fmt, u32(PIXFMT_888));
  EXPECT_EQ(im.palette, nullptr);
  EXPECT_EQ(image_getpixel(&im, 9, 1), 0xFF00FF00u);
  EXPECT_EQ(image_getpixel(&im, 8, 1), 0u);

  make(2, 1, PIXFMT_8, IMAGE_MEMDYNAMIC);
  image_pix8(&im)[0] = 3;
  image_pix8(&im)[1] = 200;
  im.palette[3] = 0x00ABCDEF;
  im.palette[200] = 0x01020304;
  EXPECT_EQ(convert(PIXFMT_8888), "image error converting 888 => 8888, mt=4\n");
  EXPECT_EQ(image_pix32(&im)[0], 0x00ABCDEFu);
  EXPECT_EQ(image_pix32(&im)[1], 0x01020304u);

  make(1, 1, PIXFMT_80, IMAGE_MEMDYNAMIC);
  image_pix8(&im)[0] = 0x7F;
  EXPECT_EQ(convert(PIXFMT_888), "");
  EXPECT_EQ(image_pix32(&im)[0], 0xFF7F7F7Fu);

  struct from565 {
    u32 to, want;
  } cases[] = {{PIXFMT_888, 0xF8FCF8}, {PIXFMT_1888, 0xFFF8FCF8}, {PIXFMT_1565, 0xFF00FFFF}};
  for (const from565& c : cases) {
    make(1, 1, PIXFMT_565, IMAGE_MEMDYNAMIC);
    image_pix16(&im)[0] = 0xFFFF;
    EXPECT_EQ(convert(c.to), "");
    EXPECT_EQ(im.fmt, c.to);
    EXPECT_EQ(im.memtype, u32(IMAGE_MEMDYNAMIC));
    EXPECT_EQ(image_pix32(&im)[0], c.want);
  }
}

TEST_F(ImageConvert, RefusalsAndLogLines) {
  make(2, 2, PIXFMT_888, IMAGE_MEMDYNAMIC);
  EXPECT_EQ(convert(PIXFMT_888), "");
  EXPECT_EQ(convert(PIXFMT_232), "image error converting 888 => 232, mt=4\n");
  make(2, 2, PIXFMT_565, IMAGE_MEMTEMP);
  EXPECT_EQ(convert(PIXFMT_888), "image error converting 565 => 888, mt=1\n");
  alignas(16) u8 buf[512];
  image_free(&im);
  image_createonbuffer(&im, buf, 2, 2, PIXFMT_888);
  EXPECT_EQ(convert(PIXFMT_565), "image convert memtype=3 !!\nimage error converting 888 => 565, mt=3\n");
}

TEST_F(ImageConvert, Dither565) {
  make(3, 2, PIXFMT_888, IMAGE_MEMDYNAMIC);
  image_clear(&im, 0xFF808080);
  image_dither565(&im);
  for (int i = 0; i < 6; i++) EXPECT_EQ(image_pix32(&im)[i], 0x808080u);

  // Only (1, 0) lies inside the spreading area: its error (7, 3, 7) goes
  // 7/16, 3/16, 5/16 and 1/16 to its neighbours before they are quantised.
  image_clear(&im, 0xFF070707);
  image_dither565(&im);
  const u32 want[] = {0x000400, 0x000400, 0x080808, 0x080408, 0x080408, 0x000400};
  for (int i = 0; i < 6; i++) EXPECT_EQ(image_pix32(&im)[i], want[i]) << i;
}

// The error diffusion one pixel and one share at a time, each neighbour
// limited and written back after every share, as an oracle for the dither's
// fast paths.
void ditherref(std::vector<u32>& px, u32 w, u32 h) {
  for (u32 y = 0; y < h; y++) {
    for (u32 x = 0; x < w; x++) {
      const u32 p = px[y * w + x];
      const u32 r = (p >> 16) & 255, g = (p >> 8) & 255, b = p & 255;
      if (x > 0 && x + 1 < w && y + 1 < h) {
        const u32 er = r & 7, eg = g & 3, eb = b & 7;
        const struct { u32 x, y, k; } shares[] = {{x + 1, y, 7}, {x - 1, y + 1, 3}, {x, y + 1, 5}, {x + 1, y + 1, 1}};
        for (const auto& s : shares) {
          u32& n = px[s.y * w + s.x];
          const u32 nr = std::min(((n >> 16) & 255) + er * s.k / 16, 255u);
          const u32 ng = std::min(((n >> 8) & 255) + eg * s.k / 16, 255u);
          const u32 nb = std::min((n & 255) + eb * s.k / 16, 255u);
          n = nr << 16 | ng << 8 | nb;
        }
      }
      px[y * w + x] = (r & 0xF8) << 16 | (g & 0xFC) << 8 | (b & 0xF8);
    }
  }
}

TEST_F(ImageConvert, Dither565MatchesTheOnePixelWalk) {
  // Widths and heights around the row and column groups a fast path may
  // take, down to a single pixel: groups of 24, 8 and 4 rows and single
  // rows below them; rows short enough to be worked on as a whole copy, and
  // longer ones whose ends alone are.
  const u32 sizes[][2] = {{1, 1},   {1, 6},   {6, 1},   {2, 2},    {3, 5},    {4, 4},   {5, 4},   {7, 8},
                          {8, 9},   {9, 3},   {16, 5},  {17, 9},   {23, 12},  {64, 13}, {13, 64}, {70, 7},
                          {1, 37},  {2, 24},  {5, 25},  {17, 31},  {31, 24},  {33, 49}, {40, 36}, {56, 24},
                          {57, 48}, {64, 25}, {65, 30}, {100, 24}, {130, 27}, {203, 50}};
  u32 seed = 7;
  // Each width of vectors the processor has, the widest last.
  for (u32 bits : {128u, 256u}) {
    image_setvectorbits(bits);
    for (const auto& sz : sizes) {
      const u32 w = sz[0], h = sz[1];
      // Random pixels with random alpha bytes, then bright ones whose spread
      // errors run into the limit of 255.
      for (u32 bright : {0u, 0xF0F0F0u}) {
        SCOPED_TRACE(testing::Message() << w << "x" << h << (bright != 0 ? " bright" : ""));
        // A scaled image's block holds its pixels and no more, so a read past
        // the last one meets the end of the block.
        make(1, 1, PIXFMT_888);
        image_scale(&im, w, h);
        std::vector<u32> px(w * h);
        for (u32& v : px) v = (seed = seed * 1664525u + 1013904223u) | bright;
        fill32(px);
        image_dither565(&im);
        ditherref(px, w, h);
        EXPECT_EQ(std::vector<u32>(image_pix32(&im), image_pix32(&im) + w * h), px) << bits << "-bit vectors";
      }
    }
  }
}

}  // namespace
