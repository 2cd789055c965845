#include "runtime/glyph6x13.h"

#include <gtest/gtest.h>

namespace {

const u8* glyph(u32 code) { return image_getfont6x13() + (code - GLYPH6X13_FIRST) * GLYPH6X13_ROWS; }

bool blank(u32 code) {
  for (u32 r = 0; r < GLYPH6X13_ROWS; r++)
    if (glyph(code)[r] != 0) return false;
  return true;
}

TEST(Glyph6x13, Layout) {
  EXPECT_EQ(GLYPH6X13_BYTES, 2912u);
  const u8* t = image_getfont6x13();
  for (u32 k = 0; k < GLYPH6X13_BYTES; k++) ASSERT_LT(t[k], 0x40) << k;

  // 'A': apex in the middle column, crossbar over columns 1 to 5 in row 7.
  EXPECT_EQ(glyph('A')[7], 0x3E);
  EXPECT_EQ(glyph('A')[2], 0x08);
  // '|' is one column wide and stands in the same column in every inked row.
  for (u32 r = 0; r < GLYPH6X13_ROWS; r++) EXPECT_TRUE(glyph('|')[r] == 0 || glyph('|')[r] == glyph('|')[6]);
  // '_' lies below the baseline rows of 'x'.
  u32 lastx = 0, under = 0;
  for (u32 r = 0; r < GLYPH6X13_ROWS; r++) {
    if (glyph('x')[r]) lastx = r;
    if (glyph('_')[r]) under = r;
  }
  EXPECT_GT(under, lastx);
}

TEST(Glyph6x13, BlankAndInkedCodes) {
  EXPECT_TRUE(blank(' '));
  EXPECT_TRUE(blank(127));
  for (u32 c = 128; c < 160; c++) EXPECT_TRUE(blank(c)) << c;  // control codes: no glyphs
  EXPECT_TRUE(blank(160));                                     // no-break space
  for (u32 c = 33; c < 127; c++) EXPECT_FALSE(blank(c)) << c;
  for (u32 c = 161; c < 256; c++) EXPECT_FALSE(blank(c)) << c;
}

}  // namespace
