// Glyph fonts from vx3 font files: loading, bounded reads of hostile files,
// glyph metrics, text width and drawing with viewport clipping.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "image/image.h"
#include "runtime/memory.h"
#include "storage/resources.h"
#include "support/memhooks.h"
#include "support/testutil.h"

namespace {

struct glyphdef {
  u16 code, advance, w, h;
  i16 xoff, yoff;
  u16 pitch;
  std::vector<u8> bits;
};

void put16(std::vector<u8>& v, size_t at, u32 x) {
  v[at] = u8(x);
  v[at + 1] = u8(x >> 8);
}
void put32(std::vector<u8>& v, size_t at, u32 x) {
  put16(v, at, x & 0xFFFF);
  put16(v, at + 2, x >> 16);
}

std::vector<u8> makefont(u16 type, const std::vector<glyphdef>& glyphs, bool terminate = true) {
  std::vector<u8> f(64 + 8 * glyphs.size() + 4, 0);
  memcpy(f.data(), "vx3 \xCD\xEF", 6);
  put16(f, 6, type);
  put16(f, 12, 13);
  put16(f, 14, 10);
  for (size_t i = 0; i < glyphs.size(); i++) {
    const glyphdef& g = glyphs[i];
    size_t at = f.size();
    f.resize(at + 16 + g.bits.size(), 0);
    put16(f, at, g.w);
    put16(f, at + 2, g.h);
    put16(f, at + 4, u16(g.xoff));
    put16(f, at + 6, u16(g.yoff));
    put16(f, at + 8, g.pitch);
    memcpy(f.data() + at + 16, g.bits.data(), g.bits.size());
    put32(f, 64 + 8 * i, g.code | u32(g.advance) << 16);
    put32(f, 64 + 8 * i + 4, u32(at));
  }
  if (terminate)
    put32(f, 64 + 8 * glyphs.size(), 1);
  else
    f.resize(64 + 8 * glyphs.size());
  return f;
}

std::vector<u8> cut(std::vector<u8> v, size_t n) {
  v.resize(n);
  return v;
}

struct ImageFont : memhooks_fixture {
  glyphfont font{};
  image im{};
  testutil_tempdir tmp{"imagefont"};
  std::string path = tmp.file("font.vx3");
  void SetUp() override {
    memhooks_fixture::SetUp();
    ASSERT_TRUE(tmp.made());
    glyphfont_open(&font, &m);
    image_init(&im, &m);
  }
  void TearDown() override {
    glyphfont_close(&font);
    image_free(&im);
    memhooks_fixture::TearDown();
  }
  bool load(const std::vector<u8>& bytes) {
    testutil_writefile(path, std::string(bytes.begin(), bytes.end()));
    return glyphfont_load(&font, path.c_str());
  }
  // "Li" at (1, 3) on a fresh 8x4 image: L at x 1..2, rows 0..2; i at
  // x 1+4+1 = 6, rows 1..2.
  void drawsli() {
    image_create(&im, 8, 4, PIXFMT_888, 0);
    image_clear(&im, 0);
    EXPECT_EQ(image_printfont(&im, &font, 1, 3, 0xFF, "Li"), 7);
    const char* want[4] = {".#......", ".#....#.", ".##...#.", "........"};
    for (u32 y = 0; y < 4; y++)
      for (u32 x = 0; x < 8; x++) EXPECT_EQ(image_getpixel(&im, x, y), want[y][x] == '#' ? 0xFFu : 0u) << x << "," << y;
  }
};

// 'L': 2x3, one bit per pixel; 'i': 1x2 one above the baseline.
const std::vector<glyphdef> kBits = {
    {'L', 4, 2, 3, 0, -3, 1, {0x80, 0x80, 0xC0}},
    {'i', 2, 1, 2, 1, -2, 1, {0x80, 0x80}},
};

TEST_F(ImageFont, LoadsAndMeasures) {
  ASSERT_TRUE(load(makefont(32, kBits)));
  EXPECT_EQ(font.type, 32u);
  EXPECT_EQ(font.lineheight, 13u);
  EXPECT_EQ(font.ascent, 10u);
  ASSERT_TRUE(glyphfont_glyph(&font, 'i'));
  EXPECT_EQ(font.advance, 2u);
  EXPECT_EQ(font.xoff, 1);
  EXPECT_EQ(font.yoff, -2);
  EXPECT_FALSE(glyphfont_glyph(&font, 'x'));
  EXPECT_EQ(glyphfont_textwidth(&font, "LiLx"), 10u);
}

TEST_F(ImageFont, ArchiveNamesComeFirst) {
  // The font's reader starts on the archive linked into the program; this
  // test gives it one that holds a font, and a file of the same name that is no font.
  ASSERT_NE(font.res->archive, nullptr);
  EXPECT_EQ(font.res->archive, resarchive_data);
  std::vector<u8> bytes = makefont(32, kBits);
  const std::string name = path;
  resinput in{name.c_str(), bytes.data(), u32(bytes.size())};
  u32 len = 0;
  u8* archive = resources_pack(&m, &in, 1, &len);
  ASSERT_NE(archive, nullptr);
  resources_free(font.res);
  resources_initarchive(font.res, &m, archive, len);
  testutil_writefile(path, "no font");
  EXPECT_TRUE(glyphfont_load(&font, ("res:" + name).c_str()));
  EXPECT_TRUE(glyphfont_load(&font, name.c_str()));
  EXPECT_EQ(glyphfont_textwidth(&font, "iii"), 6u);
  glyphfont_close(&font);
  memory_free(&m, archive);
}

std::vector<u8> texttable(const std::vector<std::string>& records) {
  std::vector<u8> f;
  for (const std::string& r : records) {
    size_t at = f.size();
    f.resize(at + 4);
    put32(f, at, u32(r.size()));
    f.insert(f.end(), r.begin(), r.end());
  }
  return f;
}

TEST_F(ImageFont, TextGlyphTables) {
  ASSERT_TRUE(load(texttable({"105\n1 2 1 -2 2 13 10 0\n#\n#\n", "76\n2 3 0 -3 4 13 10 0\n#.\n#.\n##\n",
                              "77\n2 1 0 0 3 13 10 0\n#\n", "78\n2 1 0 0 3 13 10 0\n##"})));
  EXPECT_EQ(font.type, 1u);
  EXPECT_EQ(glyphfont_textwidth(&font, "LiLx"), 10u);
  ASSERT_TRUE(glyphfont_findtext(&font, 'L'));
  EXPECT_EQ(font.height, 3u);
  EXPECT_EQ(font.yoff, -3);
  // Rows shorter than the width, or cut by the record's end, are no glyph.
  EXPECT_FALSE(glyphfont_glyph(&font, 'M'));
  EXPECT_FALSE(glyphfont_glyph(&font, 'N'));
  drawsli();
  // A record longer than the file is no table.
  std::vector<u8> cutoff = texttable({"76\n2 3 0 -3 4 13 10 0\n#.\n#.\n##\n"});
  cutoff.pop_back();
  memhooks_capture cap;
  EXPECT_FALSE(load(cutoff));
}

TEST_F(ImageFont, DamagedFilesStayInsideTheirBytes) {
  // Bytes changed and files cut at random, read from an archive block of
  // their own: whatever loads, measuring and drawing read nothing past the
  // font's bytes (the sanitizer build checks).
  const std::vector<u8> good[2] = {
      makefont(32, kBits), texttable({"76\n2 3 0 -3 4 13 10 0\n#.\n#.\n##\n", "105\n1 2 1 -2 2 13 10 0\n#\n#\n"})};
  image_create(&im, 16, 16, PIXFMT_888, 0);
  u32 seed = 1;
  auto rnd = [&] { return (seed = seed * 1103515245u + 12345u) >> 8; };
  memhooks_capture quiet;
  int loaded = 0;
  for (int round = 0; round < 400; round++) {
    std::vector<u8> f = good[round % 2];
    for (int k = rnd() % 4; k >= 0; k--) f[rnd() % f.size()] = u8(rnd());
    if (rnd() % 3 == 0) f.resize(1 + rnd() % f.size());
    resinput in{"f", f.data(), u32(f.size())};
    u32 len = 0;
    u8* archive = resources_pack(&m, &in, 1, &len);
    ASSERT_NE(archive, nullptr);
    resources_free(font.res);
    resources_initarchive(font.res, &m, archive, len);
    if (glyphfont_load(&font, "res:f")) {
      loaded++;
      glyphfont_textwidth(&font, "LiLi");
      image_printfont(&im, &font, 3, 12, 0xFFFFFF, "LiL");
    }
    glyphfont_load(&font, "res:none");  // lets go of the archive's bytes
    memory_free(&m, archive);
  }
  quiet.text();
  EXPECT_GT(loaded, 50);
}

TEST_F(ImageFont, HostileFilesAreRefused) {
  struct badcase {
    const char* name;
    std::vector<u8> bytes;
  } cases[] = {
      {"no end of index", makefont(32, kBits, false)},
      {"other file type", makefont(40, kBits)},
      {"shorter than the header", cut(makefont(32, kBits), 20)},
  };
  for (const badcase& c : cases) {
    SCOPED_TRACE(c.name);
    memhooks_capture cap;
    EXPECT_FALSE(load(c.bytes));
    EXPECT_NE(cap.text().find("glyphfont load"), std::string::npos);
    EXPECT_EQ(font.type, 0u);
  }
  // Glyph records that point or reach past the end, or rows too narrow.
  std::vector<u8> f = makefont(32, {{'a', 1, 8, 2, 0, 0, 1, {1, 2}}, {'b', 1, 9, 1, 0, 0, 1, {1}}});
  put32(f, 64 + 4, u32(f.size()) - 8);
  ASSERT_TRUE(load(f));
  EXPECT_FALSE(glyphfont_glyph(&font, 'a'));
  EXPECT_FALSE(glyphfont_glyph(&font, 'b'));
  EXPECT_FALSE(glyphfont_load(&font, "res:no such font"));
  EXPECT_FALSE(glyphfont_load(&font, "/no/such/font.vx3"));
}

TEST_F(ImageFont, DrawsAndClipsToTheViewport) {
  ASSERT_TRUE(load(makefont(32, kBits)));
  drawsli();

  image_clear(&im, 0);
  im.viewon = 1;
  im.viewx = 2;
  im.viewy = 1;
  im.vieww = 10;
  im.viewh = 10;
  image_printfont(&im, &font, 1, 3, 0xFF, "L");
  EXPECT_EQ(image_getpixel(&im, 1, 2), 0u);
  EXPECT_EQ(image_getpixel(&im, 2, 0), 0u);
  EXPECT_EQ(image_getpixel(&im, 2, 2), 0xFFu);
  im.viewon = 0;

  image_clear(&im, 0);
  EXPECT_EQ(image_printfont_ii(&im, &font, 0, 3, 0xFF, "%dL%d", 7, 8), 4);  // digits have no glyphs
}

TEST_F(ImageFont, CoverageBlends) {
  ASSERT_TRUE(load(makefont(33, {{'o', 3, 3, 1, 0, 0, 3, {255, 128, 0}}})));
  image_create(&im, 3, 1, PIXFMT_888, 0);
  image_clear(&im, 0x000000);
  image_printfont(&im, &font, 0, 0, 0xFFFFFF, "o");
  EXPECT_EQ(image_getpixel(&im, 0, 0), 0xFFFFFFFFu);
  EXPECT_EQ(image_getpixel(&im, 1, 0), 0xFF7F7F7Fu);
  EXPECT_EQ(image_getpixel(&im, 2, 0), 0u);

  image_create(&im, 4, 2, PIXFMT_38, 0);
  memset(im.pixels, 0, 10);
  memset(im.palette, 0, 1024);
  image_print38(&im, &font, 0, 1, 0x123456, "o");
  EXPECT_EQ(image_pix8(&im)[5 + 1], 64);
  EXPECT_EQ(image_pix8(&im)[5 + 2], 64);
  EXPECT_EQ(image_pix8(&im)[5 + 3], 0);
  EXPECT_EQ(im.palette[64], 0x123456u);
}

}  // namespace
