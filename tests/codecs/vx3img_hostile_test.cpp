// Damaged and hostile vx3 image files, one table per family: every file is
// given in a block of exactly its length (so that the sanitizers see a read
// past it), and each must give 0 with the image cleared and the error line.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "codecs/dct.h"
#include "codecs_fixture.h"
#include "vx3_fixture.h"

namespace {

struct Vx3Hostile : vx3test_fixture {
  // Valid small files of every type that has a reader.
  std::vector<std::pair<u32, vx3bytes>> validfiles() {
    std::vector<std::pair<u32, vx3bytes>> files;
    struct kind {
      u32 fmt;
      u8 cmpfmt;
      u32 quality;
    } kinds[] = {{PIXFMT_888, 1, 90}, {PIXFMT_888, 0, 0},  {PIXFMT_888, 0, 85}, {PIXFMT_888, 0, 60},
                 {PIXFMT_888, 0, 30}, {PIXFMT_8888, 0, 0}, {PIXFMT_1888, 0, 0}, {PIXFMT_888, 2, 0},
                 {PIXFMT_565, 0, 0},  {PIXFMT_2888, 0, 0}, {PIXFMT_2565, 0, 0}, {PIXFMT_8, 0, 0},
                 {PIXFMT_4411, 0, 90}};
    for (const kind& k : kinds) {
      make(9, 7, k.fmt);
      if (image_is32(k.fmt) || k.fmt == PIXFMT_2888) vx3test_fill(&a, 0, 1);
      a.cmpfmt = k.cmpfmt;
      a.quality = k.quality;
      const vx3bytes f = vx3test_save(&m, &a);
      EXPECT_FALSE(f.empty());
      files.push_back({vx3img_get16(f.data(), 6), f});
    }
    // Types 18 and 19 have no save mode of their own.
    make(9, 7, PIXFMT_888);
    vx3test_fill(&a, 0, 2);
    vx3imgcodec c;
    vx3img_init(&c, &m);
    for (u32 type : {18u, 19u}) {
      vx3bytes f(vx3img_maxsize(type, 9, 7, 0));
      u32 len = 0;
      const bool ok = type == 18
                          ? vx3img_write18(&c, f.data(), static_cast<u32>(f.size()), &len, image_pix8(&a), 9, 7, 90)
                          : vx3img_write19(&c, f.data(), static_cast<u32>(f.size()), &len, image_pix32(&a), 9, 7);
      EXPECT_TRUE(ok);
      f.resize(len);
      files.push_back({type, f});
    }
    return files;
  }

  void expectrefused(const vx3bytes& f, const char* what) {
    testutil_capture cap;
    EXPECT_EQ(load(f), 0u) << what;
    const std::string log = cap.text();
    EXPECT_NE(log.find("error loading fmt="), std::string::npos) << what;
    EXPECT_EQ(b.width, 0u) << what;
    EXPECT_EQ(b.height, 0u) << what;
    EXPECT_EQ(b.pixels, nullptr) << what;
  }
};

// Every type, cut at every length short of its own.
TEST_F(Vx3Hostile, FilesCutAtEveryLength) {
  const auto files = validfiles();
  ASSERT_EQ(files.size(), 15u);
  for (const auto& [type, f] : files) {
    SCOPED_TRACE(type);
    ASSERT_EQ(load(f), 1u) << "the whole file loads";
    for (size_t len = 0; len < f.size(); len++) {
      vx3bytes cut(f.begin(), f.begin() + static_cast<long>(len));
      testutil_capture quiet;
      ASSERT_EQ(load(cut), 0u) << "cut at " << len;
      quiet.text();
      ASSERT_EQ(b.pixels, nullptr);
    }
  }
}

vx3bytes header(u32 type, u32 w, u32 h, std::initializer_list<std::pair<u32, u32>> fields32 = {}) {
  vx3bytes f(32, 0);
  memcpy(f.data(), "vx3 \xCD\xEF", 6);
  vx3img_put16(f.data(), 6, type);
  vx3img_put16(f.data(), 8, w);
  vx3img_put16(f.data(), 10, h);
  for (auto [off, v] : fields32) vx3img_put32(f.data(), off, v);
  return f;
}

vx3bytes with(vx3bytes f, const vx3bytes& data) {
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

TEST_F(Vx3Hostile, CraftedFiles) {
  // A valid type-20 file to damage its pass starts.
  make(6, 11, PIXFMT_888);
  vx3test_fill(&a, 2, 3);
  a.cmpfmt = 2;
  vx3bytes prog = vx3test_save(&m, &a);
  ASSERT_FALSE(prog.empty());
  vx3bytes startpast = prog, startwrap = prog;
  vx3img_put32(startpast.data(), 26, static_cast<u32>(prog.size() / 1024 + 1));
  vx3img_put32(startwrap.data(), 18, 0xFFFFFFFF);
  // A valid type-26 file to damage its plane lengths.
  image tmp;
  image_init(&tmp, &m);
  image_create(&tmp, 16, 16, PIXFMT_4411, 0);
  memset(tmp.pixels, 90, tmp.datasize);
  tmp.quality = 90;
  const vx3bytes dct26 = vx3test_save(&m, &tmp);
  image_free(&tmp);
  ASSERT_EQ(load(dct26), 1u);
  vx3bytes lie1 = dct26, lie2 = dct26, lie3 = dct26;
  vx3img_put32(lie1.data(), 22, 0xFFFFFFF0);
  vx3img_put32(lie2.data(), 26, static_cast<u32>(dct26.size()));
  vx3img_put32(lie3.data(), 22, 1);  // plane 1's blocks run out inside its own length
  vx3bytes short25 = header(25, 512, 512, {{14, 1184}, {18, 160}, {22, 8}});
  for (u32 left = 1184; left > 0; left -= left < 127 ? left : 127) {
    const u32 n = left < 127 ? left : 127;
    short25.push_back(static_cast<u8>(0x80 + n));
    for (u32 i = 0; i < n; i++) short25.push_back(static_cast<u8>(i));
  }
  // The same for 64 x 64 pixels of 2-3-2 colour: 1168 raw bytes given.
  vx3bytes short232 = header(25, 64, 64, {{14, 1168}, {18, 144}, {22, PIXFMT_232}});
  for (u32 left = 1168; left > 0; left -= left < 127 ? left : 127) {
    const u32 n = left < 127 ? left : 127;
    short232.push_back(static_cast<u8>(0x80 + n));
    for (u32 i = 0; i < n; i++) short232.push_back(static_cast<u8>(i));
  }
  struct crafted {
    const char* name;
    vx3bytes file;
  } cases[] = {
      {"shorter than a header", vx3bytes(31, 0)},
      {"no data at all", {}},
      {"type 11: a run past the channel", with(header(11, 2, 1), {0x03, 1, 0x02, 2, 0x02, 3})},
      {"type 11: a literal past the channel", with(header(11, 2, 1), {0x83, 1, 2, 3, 0x02, 2, 0x02, 3})},
      {"type 11: a literal past the data", with(header(11, 2, 1), {0x82, 1})},
      {"type 12: a nibble run past the channel", with(header(12, 2, 1), {0x21, 0x11, 0x11})},
      {"type 14: quads past the data", with(header(14, 4, 2), {0x01})},
      {"type 15: the alpha channel missing", with(header(15, 1, 1), {1, 1, 1, 2, 1, 3})},
      {"type 21: a run past the channel", with(header(21, 1, 1), {0x02, 1, 0x01, 1})},
      {"type 10: a coefficient run past 63", with(header(10, 8, 8), {0, 0, 0xBF, 0})},
      {"type 10: a block missing", with(header(10, 8, 8), {0, 0, 0xBE, 0, 0, 0, 0xBE, 0})},
      {"type 18: a block missing", with(header(18, 8, 8), {0, 0})},
      {"type 19: a pass start past the end",
       with(header(19, 1, 9, {{14, 5}, {18, 5}, {22, 5}, {26, 7}}), {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1})},
      {"type 20: a pass start past the end", startpast},
      {"type 20: a pass start that wraps", startwrap},
      {"type 25: raw size above the block", with(header(25, 2, 2, {{14, 0x7FFFFFFF}}), {0x7F, 0})},
      {"type 25: palette outside the block", with(header(25, 2, 2, {{14, 4}, {18, 0x10000}, {22, 8}}), {0x04, 0})},
      {"type 25: palette off its 32-bit grid", with(header(25, 2, 2, {{14, 20}, {18, 6}, {22, 8}}), {0x14, 0})},
      // 512 x 512 indices declared, 1184 raw bytes given (1198 of data for them).
      {"type 25: raw block shorter than the picture", short25},
      {"type 25: raw block shorter than a 232 picture", short232},
      {"type 26: plane 1 longer than the file", lie1},
      {"type 26: plane 2 longer than the file", lie2},
      {"type 26: plane 1 shorter than its blocks", lie3},
      {"type 26: no data", header(26, 16, 16)},
      {"65535 x 65535", with(header(11, 65535, 65535), {1, 0, 1, 0, 1, 0})},
      {"type 17", with(header(17, 1, 1), {1, 0, 1, 0, 1, 0})},
      {"type 22", with(header(22, 1, 1), {1, 0, 1, 0, 1, 0})},
      {"width 0", header(11, 0, 4)},
  };
  for (const crafted& c : cases) {
    SCOPED_TRACE(c.name);
    expectrefused(c.file, c.name);
  }
}

// Each type's valid small file with a header that declares 16384 x 14000
// (type 25: a raw block of 1 GB): refused before the picture is allocated,
// within a CPU limit and a memory bound that the declared picture would
// pass many times over.
TEST_F(Vx3Hostile, DeclaredSizesBeyondTheDataAreRefusedWithinBounds) {
  for (const auto& [type, f] : validfiles()) {
    SCOPED_TRACE(type);
    vx3bytes big = f;
    vx3img_put16(big.data(), 8, 16384);
    vx3img_put16(big.data(), 10, 14000);
    if (type == 25) vx3img_put32(big.data(), 14, 1u << 30);
    ASSERT_LT(big.size(), vx3img_minsize(big.data()));
    testutil_capture cap;
    const codectest_cost cost = codectest_bounded([&] { return load(big) == 0 && b.pixels == nullptr ? 0 : 1; }, 20);
    cap.text();
    ASSERT_TRUE(cost.finished) << "the load passed 20 s of CPU time";
    EXPECT_EQ(cost.result, 0) << "a picture came back";
    EXPECT_LT(cost.growkb, 64 * 1024) << "the resident set grew by " << cost.growkb << " kB";
  }
  // Exactly as long as the sizes need: no refusal before the reader runs.
  for (const auto& [type, f] : validfiles()) EXPECT_LE(vx3img_minsize(f.data()), f.size()) << type;
  // Type 25 with its own small raw block kept: the picture it declares is
  // not in it, so nothing is allocated for it.
  for (const auto& [type, f] : validfiles()) {
    if (type != 25) continue;
    vx3bytes big = f;
    vx3img_put16(big.data(), 8, 16384);
    vx3img_put16(big.data(), 10, 16384);
    testutil_capture cap;
    const codectest_cost cost = codectest_bounded([&] { return load(big) == 0 && b.pixels == nullptr ? 0 : 1; }, 20);
    cap.text();
    ASSERT_TRUE(cost.finished);
    EXPECT_EQ(cost.result, 0) << "a picture came back";
    EXPECT_LT(cost.growkb, 64 * 1024) << "the resident set grew by " << cost.growkb << " kB";
  }
}

// A type-25 raw block that holds the picture but stops before the block's
// end (its palette 4-byte aligned after the indices, as another writer may
// place it): what lies after it in the block is cleared, never what an
// earlier picture left there.
TEST_F(Vx3Hostile, Type25BlockPastTheRawDataIsCleared) {
  const u32 w = 5, h = 4;
  for (const auto& [raw, palette] : {std::pair<u32, u32>{32 + 1024, 32}, {20 + 1024, 20}}) {
    SCOPED_TRACE(raw);
    vx3bytes f = header(25, w, h, {{14, raw}, {18, palette}, {22, PIXFMT_8}});
    for (u32 i = 0; i < raw; i += 127) {
      const u32 n = raw - i < 127 ? raw - i : 127;
      f.push_back(static_cast<u8>(0x80 + n));
      for (u32 k = 0; k < n; k++) f.push_back(static_cast<u8>(i + k + 1));
    }
    // The block before holds a pattern, and is given back to be reused.
    image_create(&b, w, h, PIXFMT_8, 0);
    ASSERT_EQ(b.datasize, 32u + 1024);
    memset(b.pixels, 0xA5, b.datasize);
    ASSERT_EQ(load(f), 1u);
    ASSERT_EQ(b.datasize, 32u + 1024);
    EXPECT_EQ(reinterpret_cast<u8*>(b.palette), image_pix8(&b) + palette);
    for (u32 i = 0; i < b.datasize; i++) ASSERT_EQ(image_pix8(&b)[i], i < raw ? u8(i + 1) : 0) << i;
  }
}

// Every type loads into a format of the size table with a block that holds
// the picture, and what it loaded saves again: as type 25 (any format) to
// the same block, and as PNG where the PNG writer takes the format.
TEST_F(Vx3Hostile, EveryTypeLoadsIntoTheSizeTable) {
  const std::string vx3 = dir.path() + "/t.vx3", png = dir.path() + "/t.png";
  for (const auto& [type, f] : validfiles()) {
    SCOPED_TRACE(type);
    ASSERT_EQ(load(f), 1u);
    ASSERT_NE(image_fmtrule(b.fmt), nullptr);
    ASSERT_TRUE(image_holdspicture(&b));
    const u64 picture = image_picturebytes(b.fmt, b.width, b.height);
    std::vector<u8> pixels(image_pix8(&b), image_pix8(&b) + picture);
    const bool pngok = image_savepng(&b, png.c_str(), true);
    EXPECT_EQ(pngok, b.fmt == PIXFMT_888 || b.fmt == PIXFMT_8888 || b.fmt == PIXFMT_8);
    b.cmpfmt = 3;
    ASSERT_TRUE(image_savevx3(&b, vx3.c_str()));
    const std::string again = testutil_readfile(vx3);
    const u32 fmt = b.fmt;
    ASSERT_EQ(load(vx3bytes(again.begin(), again.end())), 1u);
    EXPECT_EQ(b.fmt, fmt);
    EXPECT_EQ(memcmp(b.pixels, pixels.data(), picture), 0);
  }
}

// The readers on their own: a pixel block too small for the file is refused
// before anything is written.
TEST_F(Vx3Hostile, ReadersCheckTheirBlock) {
  make(5, 3, PIXFMT_888);
  vx3test_fill(&a, 2, 9);
  const vx3bytes f = vx3test_save(&m, &a);
  std::vector<u32> px(5 * 3, 0x12345678);
  vx3imgcodec c;
  vx3img_init(&c, &m);
  EXPECT_FALSE(vx3img_read11(&c, f.data(), static_cast<u32>(f.size()), px.data(), px.size() * 4 - 1));
  for (u32 v : px) EXPECT_EQ(v, 0x12345678u);
  EXPECT_TRUE(vx3img_read11(&c, f.data(), static_cast<u32>(f.size()), px.data(), px.size() * 4));
  // Type 20 needs its rows up to the height rounded up to 8.
  a.cmpfmt = 2;
  const vx3bytes p = vx3test_save(&m, &a);
  std::vector<u32> rows(5 * 8);
  EXPECT_FALSE(vx3img_read20(&c, p.data(), static_cast<u32>(p.size()), rows.data(), 5 * 7 * 4, 4));
  EXPECT_TRUE(vx3img_read20(&c, p.data(), static_cast<u32>(p.size()), rows.data(), 5 * 8 * 4, 4));
}

}  // namespace
