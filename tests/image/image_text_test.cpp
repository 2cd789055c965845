// 6x13 text: glyph placement, the per-format wrap edge, wrap modes, ignored units and results.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "image/image.h"
#include "runtime/glyph6x13.h"
#include "runtime/memory.h"
#include "support/memhooks.h"

namespace {

using pointset = std::set<std::pair<int, int>>;

// A glyph expected in the picture, with x and y at the top left corner of its 6x13 cell.
struct glyphat {
  char c;
  int x, y;
};

// Builds the expected ink straight from the font, apart from the text drawer. The font starts at
// the space, 13 bytes a glyph, so 'A' begins at (65 - 32) * 13 = 429. Bit 0x20 is the leftmost of
// six columns. Pixels outside w x h are left out, as clipping should do.
pointset glyphpixels(const std::vector<glyphat>& glyphs, int w, int h) {
  pointset s;
  for (const glyphat& g : glyphs) {
    // The u8 cast matters for char 0xFF, which would give a negative index where char is signed.
    const u8* rows = image_getfont6x13() + (u8(g.c) - 32) * 13;
    for (int r = 0; r < 13; r++)
      for (int k = 0; k < 6; k++) {
        int x = g.x + k, y = g.y + r;
        if ((rows[r] & (0x20 >> k)) && x >= 0 && y >= 0 && x < w && y < h) s.insert({x, y});
      }
  }
  return s;
}

std::u16string u(const char* s) {
  std::u16string t;
  // Going through u8 keeps a byte above 127 from being sign-extended into a different unit.
  for (; *s; s++) t += char16_t(u8(*s));
  return t;
}

const u16* W(const char16_t* s) { return reinterpret_cast<const u16*>(s); }

std::vector<glyphat> run(char c, int n, int x, int y) {
  std::vector<glyphat> v;
  for (int i = 0; i < n; i++) v.push_back({c, x + 6 * i, y});
  return v;
}

std::vector<glyphat> cat(std::vector<glyphat> a, const std::vector<glyphat>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct ImageText : memhooks_fixture {};

TEST_F(ImageText, LayoutTable) {
  // result is the y of the line where the text ended, even if nothing was drawn there: in the
  // 12x30 case the fifth glyph would start at 26, has no room for 13 rows, and 26 is returned.
  // Formats without a drawer return 0, whatever y was. At 60 pixels the tenth glyph ends exactly
  // on the edge, which 888 accepts and fmt 8 wraps.
  struct textcase {
    const char* name;
    u32 fmt, w, h;
    i32 x, y, wrap;
    std::u16string text;
    u32 result;
    std::vector<glyphat> glyphs;
  } cases[] = {
      {"line feed", PIXFMT_888, 60, 40, 2, 1, 0, u"A\nB", 14, {{'A', 2, 1}, {'B', 2, 14}}},
      {"888 holds ten per 60 pixels", PIXFMT_888, 60, 40, 0, 0, 0, u("AAAAAAAAAAA"), 13,
       cat(run('A', 10, 0, 0), {{'A', 0, 13}})},
      {"fmt 8 holds nine", PIXFMT_8, 60, 40, 0, 0, 0, u("AAAAAAAAAAA"), 13, cat(run('A', 9, 0, 0), run('A', 2, 0, 13))},
      {"stop", PIXFMT_888, 60, 40, 0, 0, 1, u("AAAAAAAAAAAB"), 0, run('A', 10, 0, 0)},
      {"skip to the next line", PIXFMT_888, 60, 40, 0, 0, 2, u("AAAAAAAAAAAB\nC"), 13,
       cat(run('A', 10, 0, 0), {{'C', 0, 13}})},
      {"wrap ends near the bottom",
       PIXFMT_888,
       12,
       30,
       0,
       0,
       0,
       u("AAAAA"),
       26,
       {{'A', 0, 0}, {'A', 6, 0}, {'A', 0, 13}, {'A', 6, 13}}},
      {"ignored units",
       PIXFMT_888,
       60,
       20,
       0,
       0,
       0,
       u"A\r\t\u0100\u00FFB",
       0,
       {{'A', 0, 0}, {char(0xFF), 6, 0}, {'B', 12, 0}}},
      {"empty", PIXFMT_888, 60, 20, 0, 5, 0, u"", 5, {}},
      // A start left of the image wraps after every glyph (unsigned edge test).
      {"negative start", PIXFMT_888, 60, 100, -10, 0, 0, u("AB"), 26, {}},
      {"narrow image never wraps", PIXFMT_8, 4, 20, 0, 0, 0, u("AB"), 0, {{'A', 0, 0}}},
      {"clipped at the bottom", PIXFMT_8, 20, 8, 0, 0, 0, u("W"), 0, {{'W', 0, 0}}},
      {"no drawer for 80", PIXFMT_80, 60, 20, 0, 7, 0, u("A"), 0, {}},
      {"no drawer for 565", PIXFMT_565, 60, 20, 0, 7, 0, u("A"), 0, {}},
  };
  for (const textcase& c : cases) {
    SCOPED_TRACE(c.name);
    image im;
    image_init(&im, &m);
    image_create(&im, c.w, c.h, c.fmt, 0);
    image_clear(&im, 0);
    // The scan below takes any nonzero value as ink, so these two formats get their bytes zeroed
    // directly.
    if (c.fmt == PIXFMT_565 || c.fmt == PIXFMT_80) memset(im.pixels, 0, im.datasize);
    // 0xC3 fits in 8 bits, so the same value can be expected back from 8-bit and 32-bit pixels.
    u32 r = image_print6x13(&im, c.x, c.y, 0xC3, reinterpret_cast<const u16*>(c.text.c_str()), c.wrap);
    EXPECT_EQ(r, c.result);
    pointset got;
    for (u32 y = 0; y < c.h; y++)
      for (u32 x = 0; x < c.w; x++) {
        // Reading at y * w + x works because the formats in the table have no padding or leading
        // byte in their rows; the test below covers those that do.
        u32 v = image_is32(c.fmt)     ? image_pix32(&im)[y * c.w + x]
                : c.fmt == PIXFMT_565 ? image_pix16(&im)[y * c.w + x]
                                      : image_pix8(&im)[y * c.w + x];
        if (v != 0) {
          EXPECT_EQ(v, 0xC3u);
          got.insert({int(x), int(y)});
        }
      }
    // Comparing whole sets catches stray ink as well as missing ink.
    EXPECT_EQ(got, glyphpixels(c.glyphs, c.w, c.h));
    image_free(&im);
  }
}

TEST_F(ImageText, PaddedAndBitFormats) {
  image im;
  image_init(&im, &m);
  // fmt 1: colour 0 clears the glyph's bits out of a set background.
  image_create(&im, 8, 13, PIXFMT_1, 0);
  image_clear(&im, 1);
  image_print6x13(&im, 0, 0, 0, W(u"|"), 0);
  // The glyph is at most six columns wide, so this set also serves the 6-pixel images below.
  pointset bar = glyphpixels({{'|', 0, 0}}, 8, 13);
  for (int y = 0; y < 13; y++)
    for (int x = 0; x < 8; x++) EXPECT_EQ(image_getpixel(&im, x, y), bar.count({x, y}) ? 0u : 1u);

  // fmt 38 and 34 write behind each row's leading byte.
  image_create(&im, 6, 13, PIXFMT_38, 0);
  image_clear(&im, 0);
  image_print6x13(&im, 0, 0, 9, W(u"|"), 0);
  for (int y = 0; y < 13; y++) {
    // A row is 1 + 6 = 7 bytes here; in fmt 34 it is 1 + 3 = 4, with two pixels to a byte.
    const u8* row = image_pix8(&im) + 7 * y;
    EXPECT_EQ(row[0], 0);
    for (int x = 0; x < 6; x++) EXPECT_EQ(row[1 + x], bar.count({x, y}) ? 9 : 0);
  }
  image_create(&im, 6, 13, PIXFMT_34, 0);
  image_clear(&im, 0);
  image_print6x13(&im, 0, 0, 0xA, W(u"|"), 0);
  for (auto [x, y] : bar) {
    const u8* row = image_pix8(&im) + 4 * y;
    // Even x is the high nibble: x = 2 is row[2] >> 4 and x = 3 is row[2] & 15.
    EXPECT_EQ(x % 2 == 0 ? row[1 + x / 2] >> 4 : row[1 + x / 2] & 15, 0xA);
  }
  for (u32 y = 0; y < 13; y++) EXPECT_EQ(image_pix8(&im)[4 * y], 0);
  image_free(&im);
}

}  // namespace
