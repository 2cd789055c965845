// Copies, clone, box scaling, quarter and the rotated copy.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "image/image.h"
#include "image_fixture.h"
#include "runtime/memory.h"
#include "support/allocfail.h"
#include "support/memhooks.h"

namespace {

struct ImageCopy : memhooks_fixture {
  image a{}, b{};
  void make(image* im, u32 w, u32 h, u32 fmt, u32 memtype = IMAGE_MEMDYNAMIC) {
    imagetest_make(&m, im, w, h, fmt, memtype);
  }
  void set(image* im, const std::vector<u32>& px) { memcpy(im->pixels, px.data(), px.size() * 4); }
  std::vector<u32> get(const image* im) {
    return std::vector<u32>(image_pix32(im), image_pix32(im) + im->width * im->height);
  }
  void TearDown() override {
    image_free(&a);
    image_free(&b);
    memhooks_fixture::TearDown();
  }
};

TEST_F(ImageCopy, ScaleRows) {
  struct scalecase {
    const char* name;
    u32 w, h;
    std::vector<u32> in;
    u32 W, H;
    std::vector<u32> out;
  } cases[] = {
      {"4 to 2", 4, 1, {0x000010, 0x000020, 0x100000, 0x300000}, 2, 1, {0x000018, 0x200000}},
      {"2 to 4", 2, 1, {0xFF000001, 0x000002}, 4, 1, {1, 1, 2, 2}},
      {"3 to 2", 3, 1, {0x0A0B0C, 0x0C0D0E, 0x505050}, 2, 1, {0x0B0C0D, 0x505050}},
      {"columns 3 to 2", 1, 3, {0x0A0B0C, 0x0C0D0E, 0x505050}, 1, 2, {0x0B0C0D, 0x505050}},
      {"both ways", 2, 2, {0x10, 0x20, 0x30, 0x40}, 1, 4, {0x18, 0x18, 0x38, 0x38}},
  };
  for (const scalecase& c : cases) {
    SCOPED_TRACE(c.name);
    make(&a, c.w, c.h, PIXFMT_888);
    set(&a, c.in);
    image_scale(&a, c.W, c.H);
    EXPECT_EQ(a.width, c.W);
    EXPECT_EQ(a.height, c.H);
    EXPECT_EQ(a.datasize, c.W * c.H * 4);
    EXPECT_EQ(get(&a), c.out);
  }
}

// The box walk as the format's documentation gives it, one channel at a
// time, as an oracle for the scaler's fast paths.
std::vector<u32> boxrow(const std::vector<u32>& in, u32 n, u32 m, int channels) {
  std::vector<u32> out;
  unsigned long long acc = 0, sum[4] = {}, cnt = 0;
  for (u32 k = 0; k < n; k++) {
    for (int c = 0; c < 4; c++) sum[c] += (in[k] >> (8 * c)) & 255;
    cnt++;
    acc += u64(m) * m;
    bool emitted = false;
    while (acc >= u64(m) * n) {
      acc -= u64(m) * n;
      u32 v = 0;
      for (int c = 0; c < channels; c++) v |= u32(sum[c] / cnt) << (8 * c);
      out.push_back(v);
      emitted = true;
    }
    if (emitted) {
      for (auto& x : sum) x = 0;
      cnt = 0;
    }
  }
  return out;
}

std::vector<u32> boxscale(const std::vector<u32>& in, u32 w, u32 h, u32 W, u32 H, int channels) {
  std::vector<u32> mid(W * h), out(W * H);
  for (u32 y = 0; y < h; y++) {
    std::vector<u32> row(in.begin() + y * w, in.begin() + (y + 1) * w);
    std::vector<u32> r = W == w ? row : boxrow(row, w, W, channels);
    for (u32 x = 0; x < W; x++) mid[y * W + x] = r[x];
  }
  for (u32 x = 0; x < W; x++) {
    std::vector<u32> col(h);
    for (u32 y = 0; y < h; y++) col[y] = mid[y * W + x];
    std::vector<u32> c = H == h ? col : boxrow(col, h, H, channels);
    for (u32 y = 0; y < H; y++) out[y * W + x] = channels == 3 ? c[y] & 0xFFFFFF : c[y];
  }
  return out;
}

// Sizes for the box walk: both ways down and up, one way only, single rows,
// columns and pixels, scales whose pattern of runs repeats along a row and
// scales whose pattern does not, and runs of 16, 17 and 300 sources (where
// sums of bright pixels outgrow narrow counters).
struct sizecase {
  u32 w, h, W, H;
};
const sizecase kScaleSizes[] = {
    {37, 23, 11, 7},  {64, 48, 21, 47}, {19, 5, 37, 13}, {200, 3, 9, 1}, {5, 90, 5, 4},
    {33, 33, 32, 34}, {48, 27, 32, 18}, {48, 27, 24, 9}, {6, 4, 8, 6},   {7, 5, 16, 15},
    {1, 1, 7, 5},     {9, 1, 4, 3},     {1, 9, 3, 2},    {13, 11, 1, 1}, {17, 6, 17, 9},
    {40, 7, 3, 7},    {31, 3, 29, 2},   {32, 48, 2, 3},  {34, 34, 2, 2}, {600, 2, 2, 1},
    {2, 600, 1, 2},   {3, 2, 5, 2},     {9, 2, 36, 4},   {10, 3, 20, 7}, {203, 2, 150, 1},
};

// Random pixels, or bright ones (every byte 240 or more).
std::vector<u32> randompixels(u32 n, u32* seed, bool bright) {
  std::vector<u32> v(n);
  for (u32& p : v) p = (*seed = *seed * 1664525u + 1013904223u) | (bright ? 0xF0F0F0F0u : 0);
  return v;
}

TEST_F(ImageCopy, ScaleMatchesTheBoxWalk) {
  u32 seed = 99;
  for (u32 fmt : {u32(PIXFMT_888), u32(PIXFMT_1888), u32(PIXFMT_8888)}) {
    for (const sizecase& c : kScaleSizes) {
      for (bool bright : {false, true}) {
        SCOPED_TRACE(testing::Message() << fmt << ": " << c.w << "x" << c.h << " to " << c.W << "x" << c.H
                                        << (bright ? " bright" : ""));
        // A scaled image's block holds its pixels and no more, so a read
        // past the last one meets the end of the block.
        make(&a, 1, 1, fmt);
        image_scale(&a, c.w, c.h);
        const std::vector<u32> in = randompixels(c.w * c.h, &seed, bright);
        set(&a, in);
        image_scale(&a, c.W, c.H);
        ASSERT_EQ(a.width, c.W);
        ASSERT_EQ(a.height, c.H);
        EXPECT_EQ(get(&a), boxscale(in, c.w, c.h, c.W, c.H, fmt == PIXFMT_8888 ? 4 : 3));
      }
    }
  }
}

// Each plane of a 4411 image takes the box walk on its own bytes.
TEST_F(ImageCopy, Scale4411PlanesMatchTheBoxWalk) {
  u32 seed = 5;
  for (const sizecase& c : kScaleSizes) {
    if (c.w < 2 || c.h < 2) continue;  // no chroma to scale
    for (bool bright : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " to " << c.W << "x" << c.H << (bright ? " bright" : ""));
      make(&a, c.w, c.h, PIXFMT_888, IMAGE_MEMTEMP);
      image_convertto(&a, PIXFMT_4411, 0);
      ASSERT_EQ(a.fmt, u32(PIXFMT_4411));
      const yuv420layout from = yuv420_layout(c.w, c.h);
      const u32 cw = c.w / 2, ch = c.h / 2;
      // Plane i: its offset and size before and after.
      const u32 off[3] = {0, from.voff, from.uoff}, pw[3] = {c.w, cw, cw}, ph[3] = {c.h, ch, ch};
      std::vector<u32> planes[3];
      for (int i = 0; i < 3; i++) {
        planes[i] = randompixels(pw[i] * ph[i], &seed, bright);
        for (u32 k = 0; k < planes[i].size(); k++) image_pix8(&a)[off[i] + k] = static_cast<u8>(planes[i][k] >> 24);
        for (u32& v : planes[i]) v >>= 24;
      }
      image_scale(&a, c.W, c.H);
      const u32 W = (c.W + 1) & ~1u, H = (c.H + 1) & ~1u;
      ASSERT_EQ(a.width, W);
      ASSERT_EQ(a.height, H);
      const yuv420layout to = yuv420_layout(W, H);
      const u32 toff[3] = {0, to.voff, to.uoff}, tw[3] = {W, W / 2, W / 2}, th[3] = {H, H / 2, H / 2};
      for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        const u8* p = image_pix8(&a) + toff[i];
        EXPECT_EQ(std::vector<u32>(p, p + tw[i] * th[i]), boxscale(planes[i], pw[i], ph[i], tw[i], th[i], 1));
      }
    }
  }
}

// A scale whose pages are refused leaves the image as it was; one that gets
// them gives the box walk's pixels.
TEST_F(ImageCopy, ScaleUnderRefusedPages) {
  for (u32 fmt : {u32(PIXFMT_888), u32(PIXFMT_4411)}) {
    SCOPED_TRACE(fmt);
    image im{};
    std::vector<u8> before;
    std::vector<u32> in;
    u32 seed = 3;
    const u32 refused = allocfail_sweep({
        [&](memory* mem) {
          imagetest_make(mem, &im, 90, 70, PIXFMT_888, fmt == PIXFMT_888 ? IMAGE_MEMDYNAMIC : IMAGE_MEMTEMP);
          in = randompixels(90 * 70, &seed, false);
          memcpy(im.pixels, in.data(), in.size() * 4);
          if (fmt == PIXFMT_4411) image_convertto(&im, PIXFMT_4411, 0);
          before.assign(image_pix8(&im), image_pix8(&im) + im.datasize);
        },
        [&] {
          image_scale(&im, 600, 400);
          return im.width == 600;
        },
        [&](bool ok) {
          if (!ok) {
            EXPECT_EQ(im.width, 90u);
            EXPECT_EQ(std::vector<u8>(image_pix8(&im), image_pix8(&im) + im.datasize), before);
          } else if (fmt == PIXFMT_888) {
            EXPECT_EQ(get(&im), boxscale(in, 90, 70, 600, 400, 3));
          } else {
            std::vector<u32> luma(before.begin(), before.begin() + 90 * 70);
            EXPECT_EQ(std::vector<u32>(image_pix8(&im), image_pix8(&im) + 600 * 400),
                      boxscale(luma, 90, 70, 600, 400, 1));
          }
        },
        [&] { image_free(&im); },
    });
    EXPECT_GT(refused, 0u);
  }
}

TEST_F(ImageCopy, ScaleKeepsMemtypeAndAlphaRules) {
  make(&a, 2, 1, PIXFMT_8888, IMAGE_MEMTEMP);
  set(&a, {0x80FF0000, 0x00FF0000});
  image_scale(&a, 1, 1);
  EXPECT_EQ(a.memtype, u32(IMAGE_MEMTEMP));
  EXPECT_EQ(get(&a), std::vector<u32>{0x40FF0000});

  make(&a, 1, 2, PIXFMT_1888);
  set(&a, {0xFF000000, 0xFF0000FF});
  image_scale(&a, 1, 1);
  EXPECT_EQ(get(&a), std::vector<u32>{0x0000007F});

  // Unchanged: same size, a size below 1, a format without a scaler, a
  // size past the pixel cap (logged), a caller's buffer.
  make(&a, 2, 2, PIXFMT_888);
  void* p = a.pixels;
  image_scale(&a, 2, 2);
  image_scale(&a, 0, 5);
  {
    memhooks_capture cap;
    image_scale(&a, 1 << 20, 1 << 20);
    EXPECT_EQ(cap.text(), "error image!! fmt=888 1048576x1048576 memtype=4\n");
  }
  EXPECT_EQ(a.pixels, p);
  EXPECT_EQ(a.width, 2u);
  make(&a, 2, 2, PIXFMT_565);
  image_scale(&a, 4, 4);
  EXPECT_EQ(a.width, 2u);
}

TEST_F(ImageCopy, Scale4411RoundsUpToEvenSizes) {
  make(&a, 4, 4, PIXFMT_888, IMAGE_MEMTEMP);
  image_clear(&a, 0x808080);
  image_convertto(&a, PIXFMT_4411, 0);
  image_scale(&a, 5, 5);
  EXPECT_EQ(a.fmt, u32(PIXFMT_4411));
  EXPECT_EQ(a.width, 6u);
  EXPECT_EQ(a.height, 6u);
  image_convertto(&a, PIXFMT_888, 0);
  for (u32 v : get(&a)) EXPECT_EQ(v, 0x808080u);

  // Each plane lands at its own offset: red blocks stay red, blue ones blue.
  make(&a, 4, 4, PIXFMT_888, IMAGE_MEMTEMP);
  for (u32 y = 0; y < 4; y++)
    for (u32 x = 0; x < 4; x++) image_setpixel(&a, x, y, x < 2 ? 0xFF0000 : 0x0000FF);
  image_convertto(&a, PIXFMT_4411, 0);
  image_scale(&a, 6, 6);
  image_convertto(&a, PIXFMT_888, 0);
  EXPECT_EQ(image_getpixel(&a, 0, 0), 0xFE0000u);
  EXPECT_EQ(image_getpixel(&a, 5, 5), 0x0000FEu);
}

TEST_F(ImageCopy, Quarter) {
  make(&a, 3, 3, PIXFMT_888);
  set(&a, {0xFF000004, 0x08, 0x99, 0x0C, 0x10, 0x99, 0x99, 0x99, 0x99});
  image_quarter(&a);
  EXPECT_EQ(a.width, 1u);
  EXPECT_EQ(a.height, 1u);
  EXPECT_EQ(a.datasize, 4u);
  EXPECT_EQ(get(&a), std::vector<u32>{0x0A});

  make(&a, 2, 2, PIXFMT_8888);
  set(&a, {0xFF000000, 0xFF000000, 0x01000000, 0x00000003});
  image_quarter(&a);
  EXPECT_EQ(get(&a), std::vector<u32>{0x7F000000});

  // Under 2 pixels either way there is nothing to halve.
  make(&a, 1, 5, PIXFMT_888);
  image_quarter(&a);
  EXPECT_EQ(a.width, 1u);
  EXPECT_EQ(a.height, 5u);

  struct refusal {
    u32 fmt, memtype;
    const char* line;
  } cases[] = {
      {PIXFMT_565, IMAGE_MEMDYNAMIC, "quarter_t4 fmt=565\n"},
      {PIXFMT_888, IMAGE_MEMTEMP, "!!! image quarter temp 4 2\n"},
      {PIXFMT_8888, IMAGE_MEMTEMP, "quarter_temp fmt=8888\n"},
  };
  for (const refusal& c : cases) {
    make(&a, 4, 2, c.fmt, c.memtype);
    memhooks_capture cap;
    image_quarter(&a);
    EXPECT_EQ(cap.text(), c.line);
    EXPECT_EQ(a.width, 4u);
  }
  alignas(16) u8 buf[1024];
  image_free(&a);
  image_createonbuffer(&a, buf, 2, 2, PIXFMT_888);
  memhooks_capture cap;
  image_quarter(&a);
  EXPECT_EQ(cap.text(), "image quarter memtype=3\n");
  // Called directly, the halving steps leave a block they do not own alone.
  image_quarter888(&a);
  EXPECT_EQ(a.width, 2u);
  EXPECT_EQ(a.pixels, static_cast<void*>(buf));
  make(&a, 4, 2, PIXFMT_8888, IMAGE_MEMTEMP);
  image_quarter8888(&a);
  EXPECT_EQ(a.width, 4u);
}

TEST_F(ImageCopy, CopyRect32) {
  make(&a, 2, 2, PIXFMT_888);
  set(&a, {0x01, 0x02, 0x03, 0x04});
  make(&b, 2, 2, PIXFMT_8888);
  // Whole image, one block copy: words unchanged.
  image_copyrect(&b, &a, 0, 0, 0, 0, 0, 0);
  EXPECT_EQ(get(&b), (std::vector<u32>{0x01, 0x02, 0x03, 0x04}));
  // Rectangle path: an 888 source gets alpha, and outside pixels are opaque black.
  image_copyrect(&b, &a, 0, 0, 1, 0, 2, 2);
  EXPECT_EQ(get(&b), (std::vector<u32>{0xFF000002, 0xFF000000, 0xFF000004, 0xFF000000}));
  // A smaller source with the destination's size asked for takes the same
  // path instead of reading past the source.
  make(&a, 1, 1, PIXFMT_8888);
  set(&a, {0x11});
  image_copyrect(&b, &a, 0, 0, 0, 0, 2, 2);
  EXPECT_EQ(get(&b), (std::vector<u32>{0x11, 0, 0, 0}));
  // Destination clipping, also at the ends of the coordinate range.
  image_copyrect(&b, &a, 1, -1, 0, -1, 0, 2);
  EXPECT_EQ(get(&b), (std::vector<u32>{0x11, 0x11, 0, 0}));
  image_copyrect(&b, &a, INT32_MAX, INT32_MIN, INT32_MIN, 0, INT32_MAX, INT32_MAX);
  EXPECT_EQ(get(&b), (std::vector<u32>{0x11, 0x11, 0, 0}));
  // A 2888 source is not copied.
  make(&a, 2, 2, PIXFMT_2888);
  image_clear(&a, 0);
  image_copyrect(&b, &a, 0, 0, 1, 1, 1, 1);
  EXPECT_EQ(get(&b), (std::vector<u32>{0x11, 0x11, 0, 0}));
}

TEST_F(ImageCopy, CopyRectOtherFormats) {
  make(&a, 3, 2, PIXFMT_80);
  make(&b, 2, 2, PIXFMT_80);
  const u8 src[] = {1, 2, 3, 4, 5, 6};
  memcpy(a.pixels, src, 6);
  memset(b.pixels, 0, 4);
  // Clipped to both images: only source (2, 0..1) lands, at (0, 1..).
  image_copyrect(&b, &a, 0, 1, 2, 0, 5, 5);
  const u8 want[] = {0, 0, 3, 0};
  EXPECT_EQ(memcmp(b.pixels, want, 4), 0);
  image_copyrect(&b, &a, -1, -1, 0, 0, 3, 3);
  const u8 want2[] = {5, 6, 3, 0};
  EXPECT_EQ(memcmp(b.pixels, want2, 4), 0);

  make(&a, 2, 1, PIXFMT_565);
  image_pix16(&a)[0] = 0x1234;
  image_pix16(&a)[1] = 0xFFFF;
  make(&b, 2, 1, PIXFMT_1565);
  image_copyrect(&b, &a, 0, 0, 0, 0, 0, 0);
  EXPECT_EQ(get(&b), (std::vector<u32>{0xFF001234, 0xFF00FFFF}));

  struct refusal {
    u32 dstfmt, srcfmt, sw, dw, w;
    const char* line;
  } cases[] = {
      {PIXFMT_80, PIXFMT_8, 2, 2, 0, "copy80 src=8\n"},
      {PIXFMT_1565, PIXFMT_888, 2, 2, 0, "copy1565 src=888\n"},
      {PIXFMT_1565, PIXFMT_565, 2, 2, 1, "copy1565 part!\n"},
      {PIXFMT_1565, PIXFMT_565, 1, 2, 2, "copy1565 part!\n"},  // source too small
      {PIXFMT_565, PIXFMT_565, 2, 2, 0, "copy fmt=565\n"},
  };
  for (const refusal& c : cases) {
    make(&a, c.sw, 1, c.srcfmt);
    make(&b, c.dw, 1, c.dstfmt);
    memhooks_capture cap;
    image_copyrect(&b, &a, 0, 0, 0, 0, c.w, 1);
    EXPECT_EQ(cap.text(), c.line);
  }
}

TEST_F(ImageCopy, CopyAlpha) {
  make(&a, 2, 1, PIXFMT_8888);
  set(&a, {0x00FFFFFF, 0xFF0000FF});
  make(&b, 3, 1, PIXFMT_888);
  set(&b, {0x10203040, 0x10203040, 0x10203040});
  image_copyalpha(&b, &a, 0, 0, 0, 0, 3, 1);
  // Alpha 0 keeps the colour; outside the source is a zero (clear) word.
  EXPECT_EQ(get(&b), (std::vector<u32>{0x10203040, 0xFF0000FF, 0x10203040}));
  memhooks_capture cap;
  image_copyalpha(&a, &b, 0, 0, 0, 0, 0, 0);
  EXPECT_EQ(cap.text(), "copyalpha 888=>8888\n");
}

TEST_F(ImageCopy, Clone) {
  make(&a, 3, 2, PIXFMT_8, IMAGE_MEMTEMP);
  memset(a.pixels, 7, 6);
  a.palette[7] = 0xABCDEF;
  a.palettecount = 9;
  a.cmpfmt = 2;
  a.alpha = 5;
  a.quality = 80;
  make(&b, 1, 1, PIXFMT_888);
  image_clone(&b, &a);
  EXPECT_EQ(b.memtype, u32(IMAGE_MEMTEMP));
  EXPECT_EQ(b.fmt, u32(PIXFMT_8));
  EXPECT_EQ(b.width, 3u);
  EXPECT_EQ(image_pix8(&b)[5], 7);
  EXPECT_EQ(b.palettecount, 9u);
  EXPECT_EQ(b.palette[7], 0xABCDEFu);
  EXPECT_EQ(b.cmpfmt, 2);
  EXPECT_EQ(b.alpha, 0);
  EXPECT_EQ(b.quality, 0u);

  alignas(16) u8 buf[1200];
  image_free(&a);
  image_createonbuffer(&a, buf, 2, 2, PIXFMT_888);
  memhooks_capture cap;
  image_clone(&b, &a);
  EXPECT_EQ(cap.text(), "error image clone");
  EXPECT_EQ(b.fmt, u32(PIXFMT_8));

  // The fixed palettes of 232 and 332 lie in the block, where the clone has them too.
  for (auto reduce : {image_888to232, image_888to332}) {
    make(&a, 5, 3, PIXFMT_888);
    image_pix32(&a)[14] = 0xFFFFFF;
    reduce(&a);
    image_clone(&b, &a);
    ASSERT_EQ(b.fmt, a.fmt);
    ASSERT_NE(b.pixels, nullptr);
    EXPECT_EQ(image_pix8(&b)[14], image_pix8(&a)[14]);
    ASSERT_NE(b.palette, nullptr);
    EXPECT_EQ(reinterpret_cast<u8*>(b.palette) - image_pix8(&b), reinterpret_cast<u8*>(a.palette) - image_pix8(&a));
    EXPECT_EQ(b.palette[image_pix8(&b)[14]], a.palette[image_pix8(&a)[14]]);
  }
}

TEST_F(ImageCopy, RotatedCopy) {
  // Source pixel (i, j) holds 1 + i + 4j; (1, 1) is 0 and so transparent.
  make(&a, 4, 4, PIXFMT_8888);
  std::vector<u32> src;
  for (u32 j = 0; j < 4; j++)
    for (u32 i = 0; i < 4; i++) src.push_back(i == 1 && j == 1 ? 0 : 1 + i + 4 * j);
  set(&a, src);
  auto S = [&](int i, int j) { return src[j * 4 + i]; };
  const u32 E = 0xEE;
  struct rotcase {
    i32 degrees, dx, cx;
    std::vector<u32> want;
  } cases[] = {
      {0,
       0,
       2,
       {S(0, 0), S(1, 0), S(2, 0), S(3, 0), S(0, 1), E, S(2, 1), S(3, 1), S(0, 2), S(1, 2), S(2, 2), S(3, 2), S(0, 3),
        S(1, 3), S(2, 3), S(3, 3)}},
      {0,
       1,
       2,
       {E, S(0, 0), S(1, 0), S(2, 0), E, S(0, 1), E, S(2, 1), E, S(0, 2), S(1, 2), S(2, 2), E, S(0, 3), S(1, 3),
        S(2, 3)}},
      // 90: dst (i, j) from src (4-j, i); -270 is the same turn.
      {90,
       0,
       2,
       {E, E, E, E, S(3, 0), S(3, 1), S(3, 2), S(3, 3), S(2, 0), S(2, 1), S(2, 2), S(2, 3), S(1, 0), E, S(1, 2),
        S(1, 3)}},
      {-270,
       0,
       2,
       {E, E, E, E, S(3, 0), S(3, 1), S(3, 2), S(3, 3), S(2, 0), S(2, 1), S(2, 2), S(2, 3), S(1, 0), E, S(1, 2),
        S(1, 3)}},
      // 180: dst (i, j) from src (4-i, 4-j).
      {180, 0, 2, {E, E, E, E, E, S(3, 3), S(2, 3), S(1, 3), E, S(3, 2), S(2, 2), S(1, 2), E, S(3, 1), S(2, 1), E}},
  };
  for (const rotcase& c : cases) {
    SCOPED_TRACE(c.degrees);
    make(&b, 4, 4, PIXFMT_888);
    image_clear(&b, E);
    image_copyrot(&b, &a, c.degrees, c.dx, 0, c.cx, c.cx);
    EXPECT_EQ(get(&b), c.want);
  }
  // Only word formats take part.
  make(&b, 4, 4, PIXFMT_8);
  memset(b.pixels, 0xEE, 16);
  image_copyrot(&b, &a, 0, 0, 0, 0, 0);
  for (int i = 0; i < 16; i++) EXPECT_EQ(image_pix8(&b)[i], 0xEE);
}

}  // namespace
