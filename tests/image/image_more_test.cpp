// Further drawing operations: colour counting, low bits, free-precision dither,
// palette lookup and blending, rotated and anti-aliased lines, curves, fmt-38 colours.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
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

// The dither as the plain walk: each share pushed into its neighbour at
// once, limited to 255 there.
void plaindither(u32* p, u32 w, u32 h, u32 rbits, u32 gbits, u32 bbits) {
  auto keep = [](u32 bits) { return bits >= 8 ? 0xFFu : (0xFFu << (8 - bits)) & 0xFF; };
  const i32 mr = keep(rbits), mg = keep(gbits), mb = keep(bbits);
  auto spread = [](u32* px, i32 er, i32 eg, i32 eb, i32 k) {
    const i32 r = ((*px >> 16) & 255) + er * k / 16, g = ((*px >> 8) & 255) + eg * k / 16,
              b = (*px & 255) + eb * k / 16;
    *px = u32(r > 255 ? 255 : r) << 16 | u32(g > 255 ? 255 : g) << 8 | u32(b > 255 ? 255 : b);
  };
  for (u32 y = 0; y < h; y++) {
    u32* row = p + w * y;
    for (u32 x = 0; x < w; x++) {
      const i32 r = (row[x] >> 16) & 255, g = (row[x] >> 8) & 255, b = row[x] & 255;
      if (x > 0 && x + 1 < w && y + 1 < h) {
        const i32 er = r - (r & mr), eg = g - (g & mg), eb = b - (b & mb);
        spread(&row[x + 1], er, eg, eb, 7);
        spread(&row[w + x - 1], er, eg, eb, 3);
        spread(&row[w + x], er, eg, eb, 5);
        spread(&row[w + x + 1], er, eg, eb, 1);
      }
      row[x] = u32(r & mr) << 16 | u32(g & mg) << 8 | u32(b & mb);
    }
  }
}

TEST_F(ImageMore, DitherEqualsThePlainWalk) {
  // The GIF writer's precisions and the extremes, on shapes down to one
  // pixel, with near-white pixels whose shares run into the limit.
  const u32 bits[][3] = {{8, 8, 7}, {7, 8, 7}, {7, 7, 6}, {6, 6, 5}, {5, 6, 5}, {5, 5, 4}, {4, 4, 3},
                         {3, 4, 3}, {3, 3, 2}, {2, 3, 2}, {2, 2, 2}, {8, 8, 8}, {1, 1, 1}, {0, 4, 8}};
  const u32 sizes[][2] = {{1, 1}, {2, 3}, {3, 2}, {5, 1}, {1, 5}, {3, 3}, {17, 9}, {40, 23}};
  u32 seed = 99;
  for (const auto& sz : sizes)
    for (const auto& b : bits) {
      make(sz[0], sz[1], PIXFMT_8888);
      const u32 n = sz[0] * sz[1];
      std::vector<u32> want(n);
      for (u32 i = 0; i < n; i++) {
        seed = seed * 1103515245u + 12345u;
        want[i] = (seed ^ (seed >> 7)) | (i % 3 == 0 ? 0xF0F8F0u : 0u);
      }
      set(want);
      plaindither(want.data(), sz[0], sz[1], b[0], b[1], b[2]);
      image_ditherbits(&im, b[0], b[1], b[2]);
      ASSERT_EQ(memcmp(im.pixels, want.data(), n * 4), 0) << sz[0] << "x" << sz[1] << " " << b[0] << b[1] << b[2];
    }
}

TEST_F(ImageMore, DitherBitsCountEqualsTheThreeSteps) {
  // A smooth picture with noise: the fine precisions pass the limit (the
  // walk stops early), the coarse ones fit and give the same pixels.
  const u32 bits[][3] = {{8, 8, 7}, {6, 6, 5}, {4, 4, 4}, {3, 3, 2}, {2, 2, 2}};
  const u32 w = 45, h = 31;
  std::vector<u32> src(w * h);
  u32 seed = 5;
  for (u32 i = 0; i < w * h; i++) {
    seed = seed * 1103515245u + 12345u;
    src[i] = ((i % w) * 5) << 16 | ((i / w) * 8) << 8 | (seed >> 26) | (seed & 0x0F0F0F) | 0x80000000u;
  }
  std::vector<u32> counts;
  for (u32 max : {40u, 256u})
    for (const auto& b : bits) {
      make(w, h, PIXFMT_8888);
      set(src);
      const u32 got = image_ditherbitscount(&im, b[0], b[1], b[2], max);
      std::vector<u32> fast(image_pix32(&im), image_pix32(&im) + w * h);
      set(src);
      image_ditherbits(&im, b[0], b[1], b[2]);
      image_setlowbits(&im, b[0], b[1], b[2]);
      const u32 want = image_countcolours(&im, max);
      EXPECT_EQ(got, want) << b[0] << b[1] << b[2] << " max " << max;
      counts.push_back(got);
      if (want < max) {
        EXPECT_EQ(memcmp(fast.data(), im.pixels, w * h * 4), 0) << b[0] << b[1] << b[2];
      }
    }
  // Both ways out: stopped at the limit, and done with fewer colours.
  EXPECT_EQ(counts, (std::vector<u32>{40, 40, 40, 40, 32, 256, 256, 256, 128, 32}));
}

TEST_F(ImageMore, CountColoursAgainstASet) {
  // Pictures of k colours (alpha varying), counted up to max; the small
  // counts take a table, the large ones the bit per colour.
  u32 seed = 7;
  auto rnd = [&] { return seed = seed * 1103515245u + 12345u, seed >> 1 ^ seed << 9; };
  for (u32 k : {1u, 200u, 255u, 256u, 300u, 5000u})
    for (u32 max : {1u, 255u, 256u, 4096u, 4097u, 100000u}) {
      make(97, 61, PIXFMT_8888);
      std::vector<u32> pal(k);
      for (u32 i = 0; i < k; i++) pal[i] = rnd();
      pal[0] = 0xFFFFFF;
      std::vector<u32> px(97 * 61);
      std::set<u32> seen;
      u32 want = 0;
      for (u32 i = 0; i < px.size(); i++) {
        px[i] = pal[i < k ? i : rnd() % k] ^ (rnd() & 0xFF000000u);  // every colour at least once
        if (i % 5 == 0 && i > 0) px[i] = px[i - 1];                  // some runs
        if (want < max && seen.insert(px[i] & 0xFFFFFF).second) want++;
      }
      set(px);
      EXPECT_EQ(image_countcolours(&im, max), want) << k << " colours, max " << max;
    }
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
