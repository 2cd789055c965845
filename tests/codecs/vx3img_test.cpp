// vx3 image files: the writer's choice of type, the DCT coefficient code,
// round trips of every format through the image library's save and load, the
// lossy types against models and quality floors, and the progressive passes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "codecs/dct.h"
#include "storage/fileutil.h"
#include "support/allocfail.h"
#include "support/golden.h"
#include "vx3_fixture.h"

namespace {

// The tests save picture a and load the result into picture b, both owned by the memory object m,
// with dir as the place for their files.
struct Vx3 : vx3test_fixture {
  // A w x h 4411 picture of smooth planes, odd edges included (the image
  // library's conversion leaves those at zero).
  void make4411(image* t, u32 w, u32 h) {
    image_init(t, &m);
    image_create(t, w, h, PIXFMT_4411, 0);
    ASSERT_NE(t->pixels, nullptr);
    const yuv420layout l = yuv420_layout(w, h);
    u8* p = image_pix8(t);
    // The amplitudes keep each sample within a byte, 28 to 228 here and 58 to 198 in the colour
    // planes, so the casts never wrap and the planes stay smooth.
    for (u32 y = 0; y < h; y++)
      for (u32 x = 0; x < w; x++) p[y * w + x] = static_cast<u8>(128 + 100 * std::sin(x * 0.11 + y * 0.05));
    // The colour planes have half the size rounded down: a 61 x 45 picture fills 30 x 22 samples
    // in each. Rows step by cstride, which need not equal the number of samples filled.
    for (u32 j = 0; j < h / 2; j++)
      for (u32 i = 0; i < w / 2; i++) {
        p[l.voff + j * l.cstride + i] = static_cast<u8>(128 + 60 * std::cos(i * 0.13 - j * 0.1));
        p[l.uoff + j * l.cstride + i] = static_cast<u8>(128 + 70 * std::sin((i + j) * 0.09));
      }
  }
};

// For 888 pixels with cmpfmt 0 the quality picks the type: 90 and up gives 11, 80 to 89 gives 12,
// 50 to 79 gives 13 and 1 to 49 gives 14. Quality 0 stands for a default, 100 with cmpfmt 0 and 90
// with cmpfmt 1. Both sides of each boundary are in the table. Type 0 means that no type takes the
// pair.
TEST(Vx3Choice, TypeFromFormatModeAndQuality) {
  struct choice {
    u32 fmt;
    u8 cmpfmt;
    u32 quality, type, usequality;
  } cases[] = {
      {PIXFMT_888, 0, 0, 11, 100},  {PIXFMT_888, 0, 90, 11, 90},  {PIXFMT_888, 0, 89, 12, 89},
      {PIXFMT_888, 0, 80, 12, 80},  {PIXFMT_888, 0, 79, 13, 79},  {PIXFMT_888, 0, 50, 13, 50},
      {PIXFMT_888, 0, 49, 14, 49},  {PIXFMT_888, 1, 0, 10, 90},   {PIXFMT_1888, 1, 70, 10, 70},
      {PIXFMT_8888, 1, 0, 10, 90},  {PIXFMT_8, 0, 0, 25, 100},    {PIXFMT_1888, 0, 0, 16, 100},
      {PIXFMT_2888, 0, 0, 23, 100}, {PIXFMT_8888, 0, 0, 15, 100}, {PIXFMT_888, 2, 0, 20, 0},
      {PIXFMT_565, 3, 0, 25, 0},    {PIXFMT_4411, 3, 0, 25, 0},   {PIXFMT_2565, 0, 0, 24, 100},
      {PIXFMT_2565, 1, 0, 24, 90},  {PIXFMT_565, 0, 0, 21, 100},  {PIXFMT_565, 1, 0, 21, 90},
      {PIXFMT_4411, 0, 0, 26, 100}, {PIXFMT_4411, 1, 0, 26, 90},  {PIXFMT_4411, 2, 0, 26, 90},
      {PIXFMT_4411, 2, 70, 26, 70}, {PIXFMT_1888, 2, 0, 0, 0},    {PIXFMT_80, 0, 0, 0, 100},
      {PIXFMT_2888, 1, 0, 0, 90},   {PIXFMT_888, 7, 0, 0, 0},
  };
  for (const choice& c : cases) {
    SCOPED_TRACE(std::to_string(c.fmt) + " cmpfmt " + std::to_string(c.cmpfmt) + " quality " +
                 std::to_string(c.quality));
    // The odd start value shows up if the function picks a type without storing a quality.
    u32 q = 12345;
    EXPECT_EQ(vx3img_choosetype(c.fmt, c.cmpfmt, c.quality, &q), c.type);
    // With type 0 there is nothing to write, so the quality left in q is not part of the contract
    // tested here.
    if (c.type != 0) {
      EXPECT_EQ(q, c.usequality);
    }
  }
}

// A format no step takes: the error line, length 0, and a header of magic,
// marks, width and height only.
TEST_F(Vx3, SaveOfAnUnsupportedPairFails) {
  make(5, 3, PIXFMT_1888);
  a.cmpfmt = 2;
  u8 out[64];
  // The 0xAA fill makes the zero bytes of the header meaningful: they match only if the writer
  // stored them. The 99 in len does the same for the length.
  memset(out, 0xAA, sizeof(out));
  u32 len = 99;
  vx3imgcodec c;
  vx3img_init(&c, &m);
  testutil_capture cap;
  EXPECT_FALSE(vx3img_savevx3(&c, a.datasize, out, sizeof(out), &len, a.pixels, 5, 3, PIXFMT_1888, 2, 0, nullptr, 0));
  EXPECT_EQ(cap.text(), "error savevx3 5x3 fmt=1888 cmpfmt=2\n");
  EXPECT_EQ(len, 0u);
  // Width 5 and height 3 are 16-bit little-endian fields at offsets 8 and 10. The type field at
  // offset 6 stays 0, and the initializer fills the rest of the 32 bytes with zeros.
  const u8 header[32] = {'v', 'x', '3', ' ', 0xCD, 0xEF, 0, 0, 5, 0, 3, 0};
  EXPECT_EQ(memcmp(out, header, 32), 0);
  // Through the image library: no file is left.
  const std::string path = dir.file("bad.vx3");
  testutil_capture quiet;
  EXPECT_FALSE(image_savevx3(&a, path.c_str()));
  quiet.text();
  EXPECT_FALSE(file_exists(path.c_str()));
}

TEST(Vx3Dct, StepsAndCoefficientCode) {
  // Between 90 and 99 the step is 100 minus the quality, so 95 gives 5. It is held at 10 below
  // that range and at 1 above it.
  const std::pair<u32, u32> steps[] = {{0, 10}, {89, 10}, {90, 10}, {95, 5}, {99, 1}, {100, 1}, {120, 1}};
  for (auto [quality, step] : steps) EXPECT_EQ(vx3img_step(quality), step) << quality;
  // The DC value comes first as 16 bits, low byte first, so -2 is FE FF. A single value below 64
  // in size is one byte with 0x40 as its sign, so -7 is 0x47. A larger one takes two bytes
  // starting at 0xC0, with 0x20 as sign: -300 is E1 2C. A run is 0x80 plus its length minus one,
  // then a value whose sign is 0x80: five times -3 is 84 83. Magnitude 200 does not fit the run's
  // seven bits, so two of them are written singly.
  struct vec {
    const char* name;
    std::vector<std::pair<u32, i32>> values;  // zigzag position, value
    vx3bytes code;
  } cases[] = {
      {"63 zeros", {}, {0x00, 0x00, 0xBE, 0x00}},
      {"64 alone", {{1, 64}}, {0x00, 0x00, 0xC0, 0x40, 0xBD, 0x00}},
      {"-300 alone", {{1, -300}}, {0x00, 0x00, 0xE1, 0x2C, 0xBD, 0x00}},
      {"five -3", {{1, -3}, {2, -3}, {3, -3}, {4, -3}, {5, -3}}, {0x00, 0x00, 0x84, 0x83, 0xB9, 0x00}},
      {"DC -2 and small values", {{0, -2}, {1, 5}, {2, -7}}, {0xFE, 0xFF, 0x05, 0x47, 0xBC, 0x00}},
      {"two 200", {{1, 200}, {2, 200}}, {0x00, 0x00, 0xC0, 0xC8, 0xC0, 0xC8, 0xBC, 0x00}},
      {"three 70", {{62, 70}, {63, 70}}, {0x00, 0x00, 0xBC, 0x00, 0x81, 0x46}},
  };
  for (const vec& c : cases) {
    SCOPED_TRACE(c.name);
    i32 block[64] = {};
    // The cases list zigzag positions while the block is in plain order, so the table converts one
    // into the other.
    for (auto [p, v] : c.values) block[dct_zigzag[p]] = v;
    u8 out[160];
    const u8* end = vx3img_coefencode(nullptr, block, out);
    const u8* start = out;
    EXPECT_EQ(vx3bytes(start, end), c.code);
    i32 back[64];
    // The decoder has to write the zero coefficients too; with this fill any position it skips
    // fails the comparison.
    memset(back, 0x55, sizeof(back));
    EXPECT_EQ(vx3img_coefdecode(nullptr, back, out, end), end);
    EXPECT_EQ(memcmp(back, block, sizeof(block)), 0);
  }
  // The cosine table's first rows and its two exceptions.
  EXPECT_EQ(vx3img_cosine[0][5], 370728);
  // These entries have nearly the same magnitude but differ in the last digit, 102284 here and
  // 102283 in the two below. They are compared as exact integers because a table recomputed with
  // one rounding rule would not match all three.
  EXPECT_EQ(vx3img_cosine[1][0], 514214);
  EXPECT_EQ(vx3img_cosine[1][3], 102284);
  EXPECT_EQ(vx3img_cosine[3][6], 102283);
  EXPECT_EQ(vx3img_cosine[5][5], -102283);
}

// A white 8x8 picture at step 10: DC 203 and one run of 63 zeros per channel,
// 44 bytes, and every channel comes back as 254.
TEST_F(Vx3, WhiteBlockIs44Bytes) {
  // Quality 50 still uses step 10, as the header field at offset 12 shows. Each channel takes two
  // bytes of DC, 203 then 0, and one two-byte run, so the file is 32 + 3 * 4 = 44 bytes.
  // Quantizing loses one level, which is why white returns as 254, and the loader sets byte 3 to
  // 0xFF.
  make(8, 8, PIXFMT_888);
  image_clear(&a, 0xFFFFFF);
  a.cmpfmt = 1;
  a.quality = 50;
  const vx3bytes f = vx3test_save(&m, &a);
  const vx3bytes data = {203, 0, 0xBE, 0, 203, 0, 0xBE, 0, 203, 0, 0xBE, 0};
  ASSERT_EQ(f.size(), 44u);
  EXPECT_EQ(vx3img_get16(f.data(), 12), 10u);
  EXPECT_EQ(vx3bytes(f.begin() + 32, f.end()), data);
  ASSERT_EQ(load(f), 1u);
  EXPECT_EQ(b.cmpfmt, 1);
  for (u32 i = 0; i < 64; i++) EXPECT_EQ(image_pix32(&b)[i], 0xFFFEFEFEu) << i;
}

// Lossless formats: the pixels come back (with each type's byte-3 rule) and a
// new save of the loaded image gives the same bytes.
TEST_F(Vx3, LosslessRoundTripsThroughFiles) {
  struct lossless {
    u32 fmt;
    u8 cmpfmt;
    u32 type, w, h;
  } cases[] = {
      {PIXFMT_888, 0, 11, 37, 21}, {PIXFMT_8888, 0, 15, 19, 9}, {PIXFMT_1888, 0, 16, 8, 5}, {PIXFMT_2888, 0, 23, 1, 7},
      {PIXFMT_565, 0, 21, 33, 4},  {PIXFMT_2565, 1, 24, 5, 5},  {PIXFMT_8, 0, 25, 13, 6},   {PIXFMT_565, 3, 25, 9, 2},
      {PIXFMT_888, 2, 20, 29, 27}, {PIXFMT_888, 2, 20, 1, 5},   {PIXFMT_888, 0, 11, 1, 1},  {PIXFMT_888, 2, 20, 10, 10},
  };
  for (const lossless& c : cases) {
    SCOPED_TRACE(std::to_string(c.fmt) + "/" + std::to_string(c.cmpfmt) + " " + std::to_string(c.w) + "x" +
                 std::to_string(c.h));
    make(c.w, c.h, c.fmt);
    a.cmpfmt = c.cmpfmt;
    // A value other than 0 or 0xFF lets the checks below tell whether the picture's alpha went
    // through the file.
    a.alpha = 0x5A;
    std::mt19937 rng(c.w * 7 + c.h);
    const u64 n = u64(c.w) * c.h;
    if (image_is32(c.fmt) || c.fmt == PIXFMT_2888) vx3test_fill(&a, 0, c.w + c.h, c.fmt == PIXFMT_8888);
    // Four equal pixels followed by five random ones, repeated, give the coder both runs and
    // literals.
    if (c.fmt == PIXFMT_565 || c.fmt == PIXFMT_2565)
      for (u64 i = 0; i < n; i++) image_pix16(&a)[i] = static_cast<u16>(i % 9 < 4 ? 0xF81F : rng());
    if (c.fmt == PIXFMT_8) {
      for (u64 i = 0; i < n; i++) image_pix8(&a)[i] = static_cast<u8>(i % 5 < 2 ? 3 : rng() % 4);
      for (u32 i = 0; i < 256; i++) a.palette[i] = i * 0x010203;
    }
    const std::string path = dir.file("t.vx3");
    ASSERT_TRUE(image_savevx3(&a, path.c_str()));
    const std::string s = testutil_readfile(path);
    const vx3bytes file(s.begin(), s.end());
    ASSERT_GE(file.size(), 32u);
    EXPECT_EQ(vx3img_get16(file.data(), 6), c.type);
    ASSERT_EQ(load(file), 1u);
    ASSERT_EQ(b.width, c.w);
    ASSERT_EQ(b.height, c.h);
    EXPECT_EQ(b.fmt, c.fmt);
    if (c.fmt == PIXFMT_1888 || c.fmt == PIXFMT_2888 || c.fmt == PIXFMT_2565) {
      EXPECT_EQ(b.alpha, 0x5A);
    }
    for (u64 i = 0; i < n; i++) {
      if (image_is32(c.fmt) || c.fmt == PIXFMT_2888) {
        // Only 8888 keeps its own byte 3 in the file. For the other 32-bit formats it is cleared
        // here, and the value that the type's loader puts there is added below: 0xFF for type 11
        // and the picture's alpha 0x5A for type 16.
        const u32 want = c.fmt == PIXFMT_8888 ? image_pix32(&a)[i] : image_pix32(&a)[i] & 0xFFFFFF;
        const u32 mask = c.type == 20 || c.type == 23 ? 0xFFFFFF : 0xFFFFFFFF;  // these leave byte 3
        const u32 byte3 = c.type == 11 ? 0xFF000000 : c.type == 16 ? 0x5A000000 : 0;
        ASSERT_EQ(image_pix32(&b)[i] & mask, (want | byte3) & mask) << i;
      } else if (c.fmt == PIXFMT_8) {
        ASSERT_EQ(image_pix8(&b)[i], image_pix8(&a)[i]) << i;
      } else {
        ASSERT_EQ(image_pix16(&b)[i], image_pix16(&a)[i]) << i;
      }
    }
    if (c.fmt == PIXFMT_8) {
      // The palette is part of the pixel block, so in the loaded picture it must lie at the same
      // offset from the pixels as in the source.
      ASSERT_EQ(b.palette, reinterpret_cast<u32*>(image_pix8(&b) +
                                                  (static_cast<u8*>(static_cast<void*>(a.palette)) - image_pix8(&a))));
      EXPECT_EQ(b.palette[200], 200u * 0x010203);
    }
    // The choice of type depends on cmpfmt, so it is set to the source's value before the second
    // save; otherwise that save could pick another type.
    b.cmpfmt = c.cmpfmt;
    EXPECT_EQ(vx3test_save(&m, &b), file) << "a new save differs";
  }
}

// Height 0 gives a bare header; width 1 gives one record per channel.
TEST_F(Vx3, EmptyAndNarrowFiles) {
  make(4, 1, PIXFMT_888);
  vx3imgcodec c;
  vx3img_init(&c, &m);
  u8 out[256];
  u32 len = 0;
  for (u8 cmpfmt : {0, 1}) {
    ASSERT_TRUE(vx3img_savevx3(&c, 0, out, sizeof(out), &len, a.pixels, 4, 0, PIXFMT_888, cmpfmt, 0, nullptr, 0));
    EXPECT_EQ(len, 32u);
  }
  // Quality 60 selects type 13, which codes row pairs only, so a single row produces no data after
  // the header.
  ASSERT_TRUE(vx3img_savevx3(&c, 0, out, sizeof(out), &len, a.pixels, 4, 1, PIXFMT_888, 0, 60, nullptr, 0));
  EXPECT_EQ(len, 32u) << "type 13 has no row pair";
  image_pix32(&a)[0] = 0x00ABCDEF;
  ASSERT_TRUE(vx3img_savevx3(&c, 0, out, sizeof(out), &len, a.pixels, 1, 1, PIXFMT_888, 0, 0, nullptr, 0));
  // The channels are written lowest byte first, each as a run of one: 0x00ABCDEF gives EF, CD, AB.
  EXPECT_EQ(vx3bytes(out + 32, out + len), (vx3bytes{1, 0xEF, 1, 0xCD, 1, 0xAB}));
  ASSERT_TRUE(vx3img_savevx3(&c, 0, out, sizeof(out), &len, a.pixels, 1, 1, PIXFMT_888, 0, 85, nullptr, 0));
  // Quality 85 selects type 12, which keeps only the high nibbles E, C and A, each in one byte
  // whose run nibble 0 means a single value.
  EXPECT_EQ(vx3bytes(out + 32, out + len), (vx3bytes{0x0E, 0x0C, 0x0A}));
  // A picture the header cannot hold.
  testutil_capture quiet;
  // The width field has 16 bits, so 70000 cannot be stored. The picture has only four pixels, so
  // the refusal has to come before the row is read.
  EXPECT_FALSE(vx3img_savevx3(&c, 0, out, sizeof(out), &len, a.pixels, 70000, 1, PIXFMT_888, 0, 0, nullptr, 0));
  quiet.text();
}

// Types 12, 13 and 14 against a model of their nibbles: 12 keeps each high
// nibble, 13 averages row pairs, 14 averages 2x2 quads; an odd last row or
// column repeats its neighbour.
TEST_F(Vx3, NibbleTypesFollowTheirModel) {
  // These qualities select types 12, 13 and 14 in that order. The sizes cover even edges, odd
  // edges and a width too small for a column pair.
  for (u32 quality : {85u, 60u, 30u}) {
    for (const std::pair<u32, u32>& size : {std::pair<u32, u32>{16, 8}, {13, 7}, {1, 3}}) {
      const u32 w = size.first, h = size.second;
      SCOPED_TRACE(std::to_string(quality) + " " + std::to_string(w) + "x" + std::to_string(h));
      make(w, h, PIXFMT_888);
      vx3test_fill(&a, 0, w * h + quality);
      a.quality = quality;
      const vx3bytes f = vx3test_save(&m, &a);
      ASSERT_EQ(load(f), 1u);
      const u32* s = image_pix32(&a);
      for (u32 y = 0; y < h; y++)
        for (u32 x = 0; x < w; x++) {
          u32 want = 0;
          for (u32 sh = 0; sh < 24; sh += 8) {
            auto hi = [&](u32 xx, u32 yy) { return (s[yy * w + xx] >> sh >> 4) & 15; };
            // The row pair (and column pair) a pixel's value comes from; an
            // odd last row or column repeats the one before it.
            const u32 py = h % 2 == 1 && y == h - 1 ? h - 3 : y - y % 2;
            // At width 1 the subtraction wraps around, but px is read only in the quad case below,
            // which yields 0 before using it when the width is under 2.
            const u32 px = w % 2 == 1 && x == w - 1 ? w - 3 : x - x % 2;
            u32 v = hi(x, y);
            // The two tests run in this order on purpose: quality 30 passes both, and the quad
            // average must replace the row average.
            if (quality < 80) v = h < 2 ? 0 : (hi(x, py) + hi(x, py + 1)) >> 1;
            if (quality < 50)
              v = h < 2 || w < 2 ? 0 : (hi(px, py) + hi(px + 1, py) + hi(px, py + 1) + hi(px + 1, py + 1)) >> 2;
            // Multiplying by 17 copies the nibble into both halves of the byte, so 9 becomes 0x99,
            // before it moves to its channel.
            want |= v * 17 << sh;
          }
          ASSERT_EQ(image_pix32(&b)[y * w + x] & 0xFFFFFF, want) << x << "," << y;
        }
    }
  }
}

// The DCT types keep a quality floor on a smooth picture.
TEST_F(Vx3, DctTypesKeepTheirQuality) {
  // Both sides are odd, so the picture has partial blocks and a last row and column without a full
  // colour sample.
  const u32 w = 61, h = 45;
  // Floors a little under what the coders gave when this was written: type
  // 10's picture, type 26's planes and its 888 picture (against the image
  // library's conversion of the planes).
  struct floor {
    // At quality 0 each type uses its own default. Type 10 falls back to 90 and shares that row's
    // floor, while type 26 has the same floors as quality 100. Type 10 keeps its floor at quality
    // 50 because the step does not grow past 10.
    u32 quality;
    double type10, type26, type26rgb;
  } floors[] = {{0, 39, 45, 36}, {90, 39, 40, 30}, {95, 43, 42, 32}, {100, 49, 45, 36}, {50, 39, 31, 21}};
  for (const floor& f : floors) {
    SCOPED_TRACE(f.quality);
    make(w, h, PIXFMT_888);
    vx3test_fill(&a, 1, 3);
    a.cmpfmt = 1;
    a.quality = f.quality;
    ASSERT_EQ(load(vx3test_save(&m, &a)), 1u);
    EXPECT_GE(vx3test_psnr(image_pix32(&a), image_pix32(&b), u64(w) * h), f.type10);
    // Type 26 from the 4411 form of the same picture: its planes, and the
    // 888 picture against the image library's own conversion of them.
    image tmp;
    make4411(&tmp, w, h);
    tmp.quality = f.quality;
    const vx3bytes file = vx3test_save(&m, &tmp);
    ASSERT_EQ(vx3img_get16(file.data(), 6), 26u);
    const yuv420layout l = yuv420_layout(w, h);
    std::vector<u8> planes(l.total);
    vx3imgcodec c;
    vx3img_init(&c, &m);
    ASSERT_TRUE(vx3img_read26to4411(&c, file.data(), static_cast<u32>(file.size()), planes.data(), planes.size()));
    // Only the first w * h bytes are compared, which is the brightness plane; colour is judged
    // through the 888 picture further down.
    EXPECT_GE(vx3test_psnr8(planes.data(), image_pix8(&tmp), w * h), f.type26);
    ASSERT_EQ(load(file), 1u);
    // This converts tmp in place and destroys its planes, so it must come after the plane
    // comparison above.
    image_convertto(&tmp, PIXFMT_888, 0);
    // The library leaves the odd last column and row black: compare the rest.
    double worst = 99;
    // The score is taken row by row and the worst one counts, so a single damaged row cannot hide
    // in the average of the picture. Each row leaves out its last pixel.
    for (u32 y = 0; y + 1 < h; y++)
      worst = std::min(worst, vx3test_psnr(image_pix32(&tmp) + y * w, image_pix32(&b) + y * w, w - 1));
    EXPECT_GE(worst, f.type26rgb);
    // The odd edges take their nearest chroma: no strong false colour.
    for (u32 y = 0; y < h; y++) {
      // The last pixel of each row is compared with its left neighbour, channel by channel, and
      // may differ by at most 40 levels.
      const u32 e = image_pix32(&b)[y * w + w - 1], in = image_pix32(&b)[y * w + w - 2];
      for (u32 sh = 0; sh < 24; sh += 8) EXPECT_NEAR(double((e >> sh) & 255), double((in >> sh) & 255), 40) << y;
    }
    image_free(&tmp);
  }
}

TEST_F(Vx3, Type18PlanesAndColour) {
  const u32 w = 27, h = 19;
  image tmp;
  make4411(&tmp, w, h);
  const yuv420layout l = yuv420_layout(w, h);
  vx3bytes out(vx3img_maxsize(18, w, h, 0));
  u32 len = 0;
  vx3imgcodec c;
  vx3img_init(&c, &m);
  ASSERT_TRUE(vx3img_write18(&c, out.data(), static_cast<u32>(out.size()), &len, image_pix8(&tmp), w, h, 95));
  out.resize(len);
  // Quality 95 must be stored in the header as step 5.
  EXPECT_EQ(vx3img_get16(out.data(), 12), 5u);
  // The two length fields are cumulative data offsets.
  EXPECT_LT(vx3img_get32(out.data(), 22), vx3img_get32(out.data(), 26));
  // The offsets count from the end of the 32-byte header, so the limit is the file length minus
  // 32.
  EXPECT_LT(vx3img_get32(out.data(), 26), len - 32);
  // The eight bytes past the planes are guards: the reader is told only l.total bytes, and these
  // must still be 0xEE afterwards.
  std::vector<u8> planes(l.total + 8, 0xEE);
  ASSERT_TRUE(vx3img_read18(&c, out.data(), len, planes.data(), l.total));
  EXPECT_GE(vx3test_psnr8(planes.data(), image_pix8(&tmp), w * h), 40);
  for (u32 off : {l.voff, l.uoff})
    EXPECT_GE(vx3test_psnr8(planes.data() + off, image_pix8(&tmp) + off, l.cstride * (h / 2)), 35);
  for (u32 i = 0; i < 8; i++) EXPECT_EQ(planes[l.total + i], 0xEE);
  std::vector<u32> rgb(w * h);
  ASSERT_TRUE(vx3img_read18to888(&c, out.data(), len, rgb.data(), rgb.size() * 4));
  // The conversion overwrites the planes in tmp, so the plane comparisons have to be finished by
  // now.
  image_4411to888_t4(&tmp);
  for (u32 y = 0; y + 1 < h; y++) EXPECT_GE(vx3test_psnr(image_pix32(&tmp) + y * w, rgb.data() + y * w, w - 1), 25);
  for (u32 i = 0; i < w * h; i++) EXPECT_EQ(rgb[i] >> 24, 0xFFu);
  image_free(&tmp);
}

// ---- progressive types ---------------------------------------------------------------
struct passfile {
  // A progressive file with a reader for its 32-bit header fields. The fields at 14, 18 and 22,
  // and for type 20 also 26, hold the start of each later pass in units of 1024 bytes.
  vx3bytes bytes;
  u32 f(u32 off) const { return vx3img_get32(bytes.data(), off); }
};

passfile writeprog(memory* m, u32 type, const std::vector<u32>& px, u32 w, u32 h) {
  passfile p;
  // The 0xCC fill exposes gaps between passes that the writer leaves untouched, because the tests
  // expect zeros there.
  p.bytes.assign(vx3img_maxsize(type, w, h, 0), 0xCC);
  u32 len = 0;
  vx3imgcodec c;
  vx3img_init(&c, m);
  const bool ok = type == 19
                      ? vx3img_write19(&c, p.bytes.data(), static_cast<u32>(p.bytes.size()), &len, px.data(), w, h)
                      : vx3img_write20(&c, p.bytes.data(), static_cast<u32>(p.bytes.size()), &len, px.data(), w, h);
  EXPECT_TRUE(ok);
  p.bytes.resize(len);
  return p;
}

TEST_F(Vx3, ProgressivePassStarts) {
  std::vector<u32> one(64 * 16, 0x00112233);
  // 1x1: passes 2 and 3 at 1024, 4 and 5 at 2048.
  passfile p = writeprog(&m, 20, one, 1, 1);
  EXPECT_EQ(p.bytes.size(), 2048u);
  // The first pass holds only high nibbles for type 20, lowest channel first: 0x112233 gives 3, 2
  // and 1, each as a run of one.
  EXPECT_EQ(vx3bytes(p.bytes.begin() + 32, p.bytes.begin() + 35), (vx3bytes{0x03, 0x02, 0x01}));
  EXPECT_EQ(p.f(14), 1u);
  EXPECT_EQ(p.f(18), 1u);
  EXPECT_EQ(p.f(22), 2u);
  EXPECT_EQ(p.f(26), 2u);
  EXPECT_EQ(vx3img_get16(p.bytes.data(), 30), 15u);
  // The pass at 1024 needs three bytes for the single pixel, so the gap begins at 1027 and must be
  // zero up to the next start.
  for (size_t i = 1027; i < 2048; i++) ASSERT_EQ(p.bytes[i], 0) << "the gap is written as zeros";
  // Height 0: 1024 bytes, every start 1.
  p = writeprog(&m, 20, one, 1, 0);
  EXPECT_EQ(p.bytes.size(), 1024u);
  for (u32 off : {14u, 18u, 22u, 26u}) EXPECT_EQ(p.f(off), 1u);
  p = writeprog(&m, 19, one, 1, 0);
  // In type 19 offset 26 is a 16-bit field, not a fifth pass start as in type 20.
  EXPECT_EQ(vx3img_get16(p.bytes.data(), 26), 7u);
  // The pair pass of heights 11 and 10: rows 2, 6, 10 and 14 (a zero row past
  // the height), or 2 and 6; width 1 makes each channel one (1, v) record.
  std::vector<u32> rows(16);
  // Each row carries its number plus one in all channels, so a coded value names its row: 3 comes
  // from row 2 and 7 from row 6.
  for (u32 r = 0; r < 16; r++) rows[r] = 0x010101 * (r + 1);
  for (auto [h, want] :
       {std::pair<u32, vx3bytes>{11, {1, 3, 1, 3, 1, 3, 1, 7, 1, 7, 1, 7, 1, 11, 1, 11, 1, 11, 1, 0, 1, 0, 1, 0}},
        {10, {1, 3, 1, 3, 1, 3, 1, 7, 1, 7, 1, 7}}}) {
    SCOPED_TRACE(h);
    p = writeprog(&m, 20, rows, 1, h);
    // The start field counts blocks of 1024 bytes, so it is scaled to get the byte position of the
    // pair pass.
    const size_t at = size_t(p.f(22)) * 1024;
    ASSERT_LE(at + want.size(), p.bytes.size());
    EXPECT_EQ(vx3bytes(p.bytes.begin() + static_cast<long>(at), p.bytes.begin() + static_cast<long>(at + want.size())),
              want);
    EXPECT_EQ(p.bytes[at + want.size()], 0) << "pass 4 is longer";
  }
  // A first pass that ends on 1024 lets the next start right there.
  for (auto [w, start] : {std::pair<u32, u32>{952, 1}, {953, 2}}) {
    std::vector<u32> px(w);
    for (u32 x = 0; x < w; x++) px[x] = 0x000000 | (x % 2 + 1) << 16 | 0x0505;
    p = writeprog(&m, 19, px, w, 1);
    EXPECT_EQ(p.f(14), start) << w;
    EXPECT_EQ(p.bytes.size(), start * 1024u) << w;
  }
}

// Reads at each level against the row-replication model.
TEST_F(Vx3, ProgressiveLevels) {
  // The readers repeat rows in groups of eight, so 21 rows need a buffer of 24.
  const u32 w = 13, h = 21, rows8 = 24;
  std::vector<u32> src(w * h);
  std::mt19937 rng(20);
  for (u32& v : src) v = rng() & 0xFFFFFF;
  for (u32 type : {19u, 20u}) {
    const passfile p = writeprog(&m, type, src, w, h);
    vx3imgcodec c;
    vx3img_init(&c, &m);
    // The loop goes past the last pass of both types; a higher level must simply give the complete
    // picture.
    for (u32 level = 0; level <= 5; level++) {
      SCOPED_TRACE(std::to_string(type) + " level " + std::to_string(level));
      // The top byte 0xAB has to survive each read, and the check below includes it.
      std::vector<u32> out(w * rows8, 0xAB000000);
      const bool ok =
          type == 19
              ? vx3img_read19(&c, p.bytes.data(), static_cast<u32>(p.bytes.size()), out.data(), out.size() * 4, level)
              : vx3img_read20(&c, p.bytes.data(), static_cast<u32>(p.bytes.size()), out.data(), out.size() * 4, level);
      ASSERT_TRUE(ok);
      for (u32 y = 0; y < h; y++)
        for (u32 x = 0; x < w; x++) {
          u32 from = y, hi = 0;  // hi: only the high nibbles are known
          // Until its own pass is read, a row shows the last known row at or above it. Row 13
          // comes from row 8 at level 0, from row 12 at levels 1 and 2, and from itself at level
          // 3.
          if (type == 19) from = level == 0 ? y / 8 * 8 : level == 1 ? y / 4 * 4 : level == 2 ? y / 2 * 2 : y;
          if (type == 20) {
            // Type 20 spends one more level on the first rows: level 1 adds the rows in steps of
            // four with high nibbles only, and level 2 completes their low nibbles. Row 13 is
            // therefore exact only from level 4 on.
            from = level == 0 ? y / 8 * 8 : level <= 2 ? y / 4 * 4 : level == 3 ? y / 2 * 2 : y;
            hi = level <= 1;
          }
          u32 want = src[from * w + x];
          // Each channel keeps its high nibble and repeats it, so 0xA7 becomes 0xAA. The largest
          // product is 15 * 17 = 255, so no channel carries into the next.
          if (hi) want = ((want >> 4) & 0x0F0F0F) * 17;
          ASSERT_EQ(out[y * w + x], 0xAB000000 | want) << x << "," << y << ": byte 3 is never written";
        }
    }
  }
}

// ---- loading -----------------------------------------------------------------------------
TEST_F(Vx3, LoaderDispatch) {
  u8 f[64] = {'v', 'x', '3', ' ', 0xCD, 0xEF, 17, 0, 4, 0, 4, 0};
  for (u32 type : {17u, 22u, 9u, 27u}) {
    f[6] = static_cast<u8>(type);
    make(3, 3, PIXFMT_888);
    image_free(&b);
    // The target holds a picture before the load, so the checks show that a refused type also
    // clears the old size and pixels.
    image_create(&b, 3, 3, PIXFMT_888, 0);
    testutil_capture cap;
    EXPECT_EQ(image_loadvx3(&b, f, sizeof(f)), 0u);
    const std::string log = cap.text();
    // Searching backwards from position 0 can match only at the start, so the error line must come
    // first in the log.
    EXPECT_EQ(log.rfind("error loading fmt=" + std::to_string(type) + "\n", 0), 0u) << log;
    EXPECT_NE(log.find("dumpmem 64 bytes"), std::string::npos) << log;
    EXPECT_EQ(b.width, 0u);
    EXPECT_EQ(b.height, 0u);
    EXPECT_EQ(b.pixels, nullptr);
  }
  // Type 20 of height 13 gets rows for 16 and height 13.
  make(5, 13, PIXFMT_888);
  a.cmpfmt = 2;
  ASSERT_EQ(load(vx3test_save(&m, &a)), 1u);
  EXPECT_EQ(b.height, 13u);
  // The reader fills whole groups of eight rows, so the block must have room for 16 rows although
  // the height stays 13.
  EXPECT_GE(b.datasize, image_blocksize(PIXFMT_888, 5, 16, 0));
  // An old block of another owner is given back by its own kind.
  image_free(&b);
  // The picture gets a temporary block by hand, and the load must release it as such and leave a
  // dynamic one in its place.
  b.width = b.height = 4;
  b.fmt = PIXFMT_888;
  b.memtype = IMAGE_MEMTEMP;
  image_alloc(&b, nullptr, nullptr);
  testutil_capture cap;
  ASSERT_EQ(load(vx3test_save(&m, &a)), 1u);
  EXPECT_EQ(cap.text().find("adr not found"), std::string::npos);
  EXPECT_EQ(b.memtype, u32(IMAGE_MEMDYNAMIC));
}

TEST_F(Vx3, ResourceLoading) {
  EXPECT_FALSE(image_loadresource(&b, "no such picture.vx3"));
  EXPECT_EQ(b.pixels, nullptr);
}

// A save of the crash case: a 10 x 10 progressive picture, and 1 x 5.
TEST_F(Vx3, ProgressiveSavesOfSmallPictures) {
  for (auto [w, h] : {std::pair<u32, u32>{10, 10}, {1, 5}}) {
    make(w, h, PIXFMT_888);
    vx3test_fill(&a, 2, 7);
    a.cmpfmt = 2;
    const std::string path = dir.file("small.vx3");
    ASSERT_TRUE(image_savevx3(&a, path.c_str()));
    const std::string s = testutil_readfile(path);
    // The four later passes each start on a new 1024-byte boundary, so even five pixels give a
    // file of more than 4 * 1024 bytes.
    EXPECT_GT(s.size(), 4096u);
    ASSERT_EQ(load(vx3bytes(s.begin(), s.end())), 1u);
    for (u32 i = 0; i < w * h; i++) ASSERT_EQ(image_pix32(&b)[i] & 0xFFFFFF, image_pix32(&a)[i] & 0xFFFFFF);
  }
}

// ---- golden pictures -------------------------------------------------------------------
void guipicture(image* im) {
  // Draws a small window with flat areas, a gradient, thin lines and text, so the golden files
  // show how each type treats smooth parts and sharp edges. The drawing depends on nothing but
  // these constants, so the source is the same for each type.
  image_clear(im, 0x304050);
  image_gradientrect(im, 0, 0, 96, 20, 0x2060C0, 0xC0E0FF);
  image_fillrect(im, 4, 26, 40, 30, 0xF0F0F0);
  image_drawrect(im, 4, 26, 40, 30, 0x000000);
  image_fillrect(im, 52, 30, 40, 8, 0xE04020);
  const char16_t* text = u"Lamp 3: on";
  image_print6x13(im, 6, 30, 0x000000, reinterpret_cast<const u16*>(text), 1);
  image_print6x13(im, 50, 44, 0xFFFF80, reinterpret_cast<const u16*>(u"vx3 62"), 1);
  // The line steps through rows 60 to 62. With x up to 95, red reaches 190 and blue falls to 65,
  // so neither leaves its byte.
  for (u32 x = 0; x < 96; x++) image_setpixel(im, x, 60 + x % 3, (x * 2) << 16 | 0x8000 | (255 - x * 2));
}

TEST_F(Vx3, GoldenPictures) {
  const std::string folder = std::string(TEST_SOURCE_DIR) + "/tests/codecs/golden";
  make(96, 66, PIXFMT_888);
  guipicture(&a);
  a.cmpfmt = 2;
  const vx3bytes prog = vx3test_save(&m, &a);
  vx3imgcodec c;
  vx3img_init(&c, &m);
  for (u32 level = 0; level <= 4; level++) {
    image_free(&b);
    // The progressive reader works in groups of eight rows, so 66 rows need a picture of 72. The
    // height is set back to 66 before the comparison, which leaves the filler rows out of the
    // golden file.
    image_create(&b, 96, 72, PIXFMT_888, 0);
    ASSERT_TRUE(vx3img_read20(&c, prog.data(), static_cast<u32>(prog.size()), image_pix32(&b), b.datasize, level));
    b.height = 66;
    golden_check(&b, folder, ("type20_level" + std::to_string(level) + ".ppm").c_str());
  }
  struct saved {
    u8 cmpfmt;
    u32 quality, type;
  } kinds[] = {{0, 85, 12}, {0, 60, 13}, {0, 30, 14}, {1, 90, 10}, {9, 90, 26}};
  for (const saved& k : kinds) {
    make(96, 66, PIXFMT_888);
    guipicture(&a);
    // Type 26 takes planes, so the same drawing is made in a second picture and converted to 4411
    // before the save. The loaded result still ends up in b, as with the other kinds.
    if (k.type == 26) {
      image tmp;
      image_init(&tmp, &m);
      tmp.width = 96;
      tmp.height = 66;
      tmp.fmt = PIXFMT_888;
      tmp.memtype = IMAGE_MEMTEMP;
      image_alloc(&tmp, nullptr, nullptr);
      guipicture(&tmp);
      image_888to4411(&tmp);
      tmp.cmpfmt = k.cmpfmt;
      tmp.quality = k.quality;
      ASSERT_EQ(load(vx3test_save(&m, &tmp)), 1u);
      image_free(&tmp);
    } else {
      a.cmpfmt = k.cmpfmt;
      a.quality = k.quality;
      ASSERT_EQ(load(vx3test_save(&m, &a)), 1u);
    }
    golden_check(&b, folder, ("type" + std::to_string(k.type) + ".ppm").c_str());
  }
}

// ---- allocation failures ---------------------------------------------------------------
// The coders that take blocks of their own and the loader.
TEST(Vx3AllocFail, CodersFailCleanly) {
  // These live outside the lambdas because the steps share them: the first step builds the
  // picture, the reference file and the buffers, and the later ones use and release them.
  memory* mem = nullptr;
  image im{};
  vx3bytes file, out, pixels;
  u32 fmt = 0;
  // 0: the type-26 writer, 2: the loader (pixel block and type 26's planes).
  for (u32 which : {0u, 2u}) {
    SCOPED_TRACE(which);
    const u32 refused = allocfail_sweep({
        [&](memory* m) {
          mem = m;
          image_init(&im, m);
          im.width = 301;
          im.height = 203;
          im.fmt = PIXFMT_888;
          im.memtype = IMAGE_MEMTEMP;
          image_alloc(&im, nullptr, nullptr);
          vx3test_fill(&im, 1, 1);
          if (which != 1) image_888to4411(&im);
          im.cmpfmt = which == 1 ? 2 : 0;
          file = vx3test_save(m, &im);
          ASSERT_FALSE(file.empty());
          // The picture moves out of the memory object, and its pages go
          // back, so that the operation has to ask for its own.
          fmt = im.fmt;
          pixels.assign(image_pix8(&im), image_pix8(&im) + im.datasize);
          image_free(&im);
          image_init(&im, m);
          memory_compactmem(m);
          u32 q = 0;
          // The output buffer is sized here, outside the memory object, so that the save itself
          // meets only the coder's own requests for memory.
          out.assign(vx3img_maxsize(vx3img_choosetype(fmt, which == 1 ? 2 : 0, 0, &q), 301, 203, 0), 0);
        },
        [&] {
          if (which == 2) return image_loadvx3(&im, file.data(), static_cast<u32>(file.size())) == 1;
          vx3imgcodec c;
          vx3img_init(&c, mem);
          u32 len = 0;
          // Returning true is not enough for a successful save: the bytes must also equal the
          // reference file made before any request was refused.
          return vx3img_savevx3(&c, 0, out.data(), static_cast<u32>(out.size()), &len, pixels.data(), 301, 203, fmt,
                                which == 1 ? 2 : 0, 0, nullptr, 0) &&
                 vx3bytes(out.begin(), out.begin() + len) == file;
        },
        [&](bool ok) {
          // A failed load must leave an empty picture, with no half-filled block behind, so that
          // the free in the last step works on a consistent state.
          if (which == 2 && !ok) {
            EXPECT_EQ(im.width, 0u);
            EXPECT_EQ(im.pixels, nullptr);
          }
        },
        [&] { image_free(&im); },
    });
    // A count of zero would mean that the operation never asked for memory, and the sweep would
    // have tested nothing.
    EXPECT_GT(refused, 0u);
  }
}

}  // namespace
