// Drawing: the line walk, per-format pixel addressing, clears, fills, gradients and blends.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "image/image.h"
#include "runtime/memory.h"
#include "support/memhooks.h"

namespace {

using pointset = std::set<std::pair<int, int>>;

// Images here live on the fixture's memory object, so TearDown frees the image first and only then
// runs the base teardown.
struct ImageDraw : memhooks_fixture {
  image im{};
  // image_init starts the record afresh without freeing what it held, so a test that makes a
  // second image calls image_free on the first one beforehand.
  void make(u32 w, u32 h, u32 fmt) {
    image_init(&im, &m);
    image_create(&im, w, h, fmt, 0);
    ASSERT_NE(im.pixels, nullptr);
  }
  void TearDown() override {
    image_free(&im);
    memhooks_fixture::TearDown();
  }
  // Indexes by width rather than line length, so it suits only 32-bit images whose rows have no
  // spare words. A pixel counts as drawn when it is not 0, which is why tests clear to 0 and draw
  // in a non-zero colour.
  pointset set32() const {
    pointset s;
    for (u32 y = 0; y < im.height; y++)
      for (u32 x = 0; x < im.width; x++)
        if (image_pix32(&im)[y * im.width + x] != 0) s.insert({int(x), int(y)});
    return s;
  }
};

// Both ends are included; x0 greater than x1 gives an empty set.
pointset row(int y, int x0, int x1) {
  pointset s;
  for (int x = x0; x <= x1; x++) s.insert({x, y});
  return s;
}

// A blend through an image record follows its line length and touches only
// formats with one 32-bit colour word per pixel.
TEST(ImageBlend, PixelThroughTheRecord) {
  // Two lines of four words with only three in use: (x, y) lies at px[y * 4 + x], so (0, 1) is
  // px[4] and (3, 1) is px[7].
  u32 px[8];
  for (u32& p : px) p = 0x80102030u;
  image im{};
  im.width = 3;
  im.height = 2;
  im.linelength = 4;
  im.pixels = px;
  im.fmt = PIXFMT_8888;
  color_blendpixel(&im, 0, 1, 0xFF010203u);
  EXPECT_EQ(px[4], 0xFF010203u);
  color_blendpixel(&im, 3, 1, 0xFF010203u);  // beyond the width, inside the line
  EXPECT_EQ(px[7], 0x80102030u);
  // Only the format changes, so (1, 1) would still be px[5]; it has to keep its old value.
  im.fmt = PIXFMT_565;
  color_blendpixel(&im, 1, 1, 0xFF010203u);
  EXPECT_EQ(px[5], 0x80102030u);
}

// Ties go to the row nearer the start: at x = 4 the shallow line is at y = 1.5, giving 1 when
// walked from row 0 and 2 when walked from row 3. In the extreme shallow case x = 0 is 2^31 steps
// into 2^32 - 1, so y is just over 4 across the whole image.
TEST_F(ImageDraw, LineWalkOn9x9) {
  struct linecase {
    const char* name;
    i32 x1, y1, x2, y2;
    pointset want;
  } cases[] = {
      {"shallow", 0, 0, 8, 3, {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 1}, {5, 2}, {6, 2}, {7, 3}, {8, 3}}},
      // Walking the other way rounds the middle pixel differently.
      {"shallow reversed", 8, 3, 0, 0, {{8, 3}, {7, 3}, {6, 2}, {5, 2}, {4, 2}, {3, 1}, {2, 1}, {1, 0}, {0, 0}}},
      {"steep", 1, 0, 3, 8, {{1, 0}, {1, 1}, {1, 2}, {2, 3}, {2, 4}, {2, 5}, {2, 6}, {3, 7}, {3, 8}}},
      {"45 degrees", 0, 8, 8, 0, {{0, 8}, {1, 7}, {2, 6}, {3, 5}, {4, 4}, {5, 3}, {6, 2}, {7, 1}, {8, 0}}},
      {"partly clipped", -4, -2, 12, 6, {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 2}, {5, 2}, {6, 3}, {7, 3}, {8, 4}}},
      {"outside left", -10, -10, -1, 20, {}},
      {"outside right", 20, 0, 30, 8, {}},
      {"vertical clipped", 2, -100, 2, 1, {{2, 0}, {2, 1}}},
      {"horizontal past both ends", -5, 4, 19, 4, row(4, 0, 8)},
      // Script coordinates at the ends of the range: no overflow, no
      // four-billion-step walk, and the same pixels the full walk gives.
      {"extreme horizontal", INT_MIN, 4, INT_MAX, 4, row(4, 0, 8)},
      {"extreme diagonal",
       INT_MIN,
       INT_MIN,
       INT_MAX,
       INT_MAX,
       {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 7}, {8, 8}}},
      {"extreme shallow", INT_MIN, 0, INT_MAX, 8, row(4, 0, 8)},
  };
  make(9, 9, PIXFMT_888);
  for (const linecase& c : cases) {
    SCOPED_TRACE(c.name);
    image_clear(&im, 0);
    image_drawline(&im, c.x1, c.y1, c.x2, c.y2, 0xFFFFFF);
    EXPECT_EQ(set32(), c.want);
    // The pen takes the end point as it was asked for, not as clipped: the partly clipped case
    // leaves it at (12, 6) on a 9x9 image.
    EXPECT_EQ(im.penx, c.x2);
    EXPECT_EQ(im.peny, c.y2);
  }
}

TEST_F(ImageDraw, HorizontalLineStaysInItsRowAcrossSpareWords) {
  make(7, 3, PIXFMT_8888);
  image_clear(&im, 0);
  image_drawline(&im, -5, 1, 7 + 10, 1, 0x11223344);
  // Checks the neighbouring rows too, since a run clipped to anything but x 0..6 could spill into
  // them. image_getpixel is used because set32 assumes rows of exactly width words.
  for (u32 y = 0; y < 3; y++)
    for (u32 x = 0; x < 7; x++) EXPECT_EQ(image_getpixel(&im, x, y), y == 1 ? 0x11223344u : 0u);
}

TEST_F(ImageDraw, PaddedByteFormatsSkipTheLeadingByte) {
  // fmt 38: rows of w+1 bytes, pixel x at byte x+1.
  make(4, 3, PIXFMT_38);
  memset(im.pixels, 0xEE, 5 * 3);
  image_drawline(&im, 0, 0, 3, 2, 0x07);
  const u8* b = image_pix8(&im);
  EXPECT_EQ(b[0], 0xEE);
  EXPECT_EQ(b[1], 0x07);          // (0, 0)
  EXPECT_EQ(b[5 * 2 + 4], 0x07);  // (3, 2)
  // Bytes 5 and 10 lead rows 1 and 2 and must keep the 0xEE fill.
  EXPECT_EQ(b[5], 0xEE);
  EXPECT_EQ(b[10], 0xEE);
  image_free(&im);

  // fmt 34: rows of linelength+1 bytes, even x in the high nibble.
  make(5, 2, PIXFMT_34);
  // Five pixels need three bytes, plus the leading one: four bytes a row.
  memset(im.pixels, 0, 4 * 2);
  image_drawline(&im, 0, 1, 4, 1, 0x1A);  // only the low four bits count
  image_setpixel(&im, 1, 0, 0x3);
  b = image_pix8(&im);
  EXPECT_EQ(b[0], 0x00);
  EXPECT_EQ(b[1], 0x03);
  EXPECT_EQ(b[4], 0x00);
  // Row 1 starts at byte 4, its leading byte. Pixels 0 to 3 fill bytes 5 and 6, and pixel 4 takes
  // the high nibble of byte 7, leaving the low one 0.
  EXPECT_EQ(b[5], 0xAA);
  EXPECT_EQ(b[6], 0xAA);
  EXPECT_EQ(b[7], 0xA0);
  image_free(&im);

  // fmt 1: bit 7 leftmost, rows of linelength/8 bytes.
  make(10, 2, PIXFMT_1);
  image_clear(&im, 0);
  image_drawline(&im, 0, 1, 9, 1, 1);
  image_setpixel(&im, 4, 1, 0);
  b = image_pix8(&im);
  EXPECT_EQ(b[0], 0x00);
  // Ten pixels take two bytes a row, so row 1 starts at b[2]. The line sets FF C0, then clearing x
  // = 4 drops bit 3: 0xFF becomes 0xF7.
  EXPECT_EQ(b[2], 0xF7);
  EXPECT_EQ(b[3], 0xC0);
  EXPECT_EQ(image_getpixel(&im, 9, 1), 1u);
  EXPECT_EQ(image_getpixel(&im, 4, 1), 0u);
}

TEST_F(ImageDraw, FormatsWithoutDrawerStillMoveThePen) {
  make(4, 4, PIXFMT_2565);
  memset(im.pixels, 0, im.datasize);
  image_drawline(&im, 0, 0, 3, 3, 0xFFFF);
  EXPECT_EQ(im.penx, 3);
  EXPECT_EQ(im.peny, 3);
  for (u32 i = 0; i < im.datasize; i++) ASSERT_EQ(image_pix8(&im)[i], 0);
  image_lineto(&im, 1, 2, 0xFFFF);
  EXPECT_EQ(im.penx, 1);
  EXPECT_EQ(im.peny, 2);
}

TEST_F(ImageDraw, RectangleOutlines) {
  make(6, 5, PIXFMT_888);
  image_clear(&im, 0);
  // The pen ends back at the starting corner.
  image_drawrect(&im, 2, 3, 1, 1, 0xFF);
  EXPECT_EQ(set32(), (pointset{{2, 3}, {3, 3}}));
  EXPECT_EQ(im.penx, 2);
  EXPECT_EQ(im.peny, 3);

  image_clear(&im, 0);
  image_drawrect(&im, 1, 1, 4, 3, 0xFF);
  EXPECT_EQ(set32(), (pointset{{1, 1}, {2, 1}, {3, 1}, {4, 1}, {1, 2}, {4, 2}, {1, 3}, {2, 3}, {3, 3}, {4, 3}}));

  image_clear(&im, 0);
  // Columns -2..1 and rows 3..11 clip to columns 0..1 and rows 3..4.
  image_fillrect(&im, -2, 3, 4, 9, 0xAB);
  EXPECT_EQ(set32(), (pointset{{0, 3}, {1, 3}, {0, 4}, {1, 4}}));
  image_fillrect(&im, INT_MIN, INT_MIN, INT_MAX, INT_MAX, 0xAB);  // ends at -2, -2
  // There is no clear in between, so the four pixels are those of the fill before.
  EXPECT_EQ(set32().size(), 4u);
}

TEST_F(ImageDraw, ClearPerFormat) {
  // 565 covers its spare rows; fmt 1 with a non-zero value sets every bit.
  make(3, 2, PIXFMT_565);
  image_clear(&im, 0x1234F00D);
  for (u32 i = 0; i < im.datasize / 2; i++) ASSERT_EQ(image_pix16(&im)[i], 0xF00D);
  image_free(&im);

  make(10, 3, PIXFMT_1);
  image_clear(&im, 1);
  for (u32 i = 0; i < 6; i++) EXPECT_EQ(image_pix8(&im)[i], 0xFF);
  EXPECT_EQ(im.palette[1], 0xFFFFFFu);  // the palette behind the rows is kept
  image_clear(&im, 0);
  for (u32 i = 0; i < 6; i++) EXPECT_EQ(image_pix8(&im)[i], 0x00);
  image_free(&im);

  make(5, 2, PIXFMT_34);
  image_clear(&im, 0xB);
  // Each row is a leading byte and three data bytes. The clear also fills the unused low nibble
  // after the fifth pixel.
  const u8 want34[] = {0, 0xBB, 0xBB, 0xBB, 0, 0xBB, 0xBB, 0xBB};
  EXPECT_EQ(memcmp(im.pixels, want34, sizeof(want34)), 0);
  image_free(&im);

  make(2, 2, PIXFMT_38);
  image_clear(&im, 0x1C7);
  const u8 want38[] = {0, 0xC7, 0xC7, 0, 0xC7, 0xC7};
  EXPECT_EQ(memcmp(im.pixels, want38, sizeof(want38)), 0);
  image_free(&im);

  // Only w*h words of a 32-bit image; the spare area is left alone.
  make(2, 2, PIXFMT_8888);
  memset(im.pixels, 0x77, im.datasize);
  image_clear(&im, 0xDEADBEEF);
  for (u32 i = 0; i < 4; i++) EXPECT_EQ(image_pix32(&im)[i], 0xDEADBEEFu);
  EXPECT_EQ(image_pix32(&im)[4], 0x77777777u);
  image_free(&im);

  make(2, 2, PIXFMT_2888);
  memset(im.pixels, 0x77, im.datasize);
  // This format is cleared to zero bytes whatever value is passed.
  image_clear(&im, 0xFFFFFFFF);
  for (u32 i = 0; i < im.datasize; i++) ASSERT_EQ(image_pix8(&im)[i], 0);
}

TEST_F(ImageDraw, GradientRows) {
  make(3, 256, PIXFMT_888);
  image_clear(&im, 0);
  im.penx = 7;
  image_gradientrect(&im, 0, 0, 3, 256, 0x5A000000, 0xFF0000);
  EXPECT_EQ(image_getpixel(&im, 0, 0), 0x5A000000u);
  // The step is divided by the height, so the end colour is not quite reached: 255 * 128 / 256
  // gives 0x7F and 255 * 255 / 256 gives 0xFE. The top byte stays that of the first colour.
  EXPECT_EQ(image_getpixel(&im, 2, 128), 0x5A7F0000u);
  EXPECT_EQ(image_getpixel(&im, 1, 255), 0x5AFE0000u);
  EXPECT_EQ(im.penx, 7);

  // Falling channels truncate toward zero; the line covers x..x+w inclusive.
  image_clear(&im, 0);
  image_gradientrect(&im, 0, 0, 1, 3, 0x0000FF, 0x000000);
  EXPECT_EQ(image_getpixel(&im, 1, 1), 0xAAu);  // 255 - 255/3
  EXPECT_EQ(image_getpixel(&im, 2, 1), 0u);
  image_free(&im);

  make(2, 4, PIXFMT_565);
  image_gradientrect(&im, 0, 0, 1, 4, 0x0000, 0xFFFF);
  // Row 2 of 4 is half way: 31 and 63 halve and truncate to 15 and 31.
  EXPECT_EQ(image_pix16(&im)[2 * 2], (15 << 11) | (31 << 5) | 15);
}

TEST_F(ImageDraw, AlphaOperations) {
  make(3, 3, PIXFMT_888);
  image_clear(&im, 0x00102030);
  // From 251 the source replaces the pixel outright with a top byte of 0xFF; 250 still blends.
  image_setpixelalpha(&im, 0, 0, 0x00F0E0D0, 251);
  EXPECT_EQ(image_getpixel(&im, 0, 0), 0xFFF0E0D0u);
  image_setpixelalpha(&im, 1, 0, 0x00F0E0D0, 250);
  // The weights are 250 and 255 - 250 = 5, each product shifted down by 8 on its own before
  // adding. Red and blue share one word, and the mask drops the bits that run between them. The
  // result is 0xFFEADACB.
  u32 rb = (((0xF000D0u * 250) >> 8) & 0xFF00FF) + (((0x100030u * 5) >> 8) & 0xFF00FF);
  u32 g = (((0xE000u * 250) >> 8) & 0xFF00) + (((0x2000u * 5) >> 8) & 0xFF00);
  EXPECT_EQ(image_getpixel(&im, 1, 0), 0xFF000000u | (rb & 0xFF00FF) | (g & 0xFF00));
  image_setpixelalpha(&im, 2, 0, 0xFFFFFF, 0);
  EXPECT_EQ(image_getpixel(&im, 2, 0), 0x00102030u);

  // Word 4 is pixel (1, 1) of the 3-wide image. A source alpha of 0 must keep even its top byte,
  // 0x40, while 0xFF replaces the whole word.
  image_pix32(&im)[4] = 0x40102030;
  image_blendargb(&im, 1, 1, 0x00FFFFFF);
  EXPECT_EQ(image_getpixel(&im, 1, 1), 0x40102030u);
  image_blendargb(&im, 1, 1, 0xFF000000);
  EXPECT_EQ(image_getpixel(&im, 1, 1), 0xFF000000u);

  memhooks_capture cap;
  image_fillalpharect(&im, 0, 0, 2, 2, 1);
  image_fillalpharect(&im, 5, 0, 2, 2, 1);  // empty after clipping: no line
  EXPECT_EQ(cap.text(), "fillalpharect fmt=888\n");
  EXPECT_EQ(image_getpixel(&im, 2, 2), 0x00102030u);
  image_free(&im);

  make(3, 2, PIXFMT_1888);
  image_clear(&im, 0x00123456);
  // Clips to columns 0..1 of row 1. Only the top byte changes, to 0xFF for 1 and back to 0 for 0;
  // the colour bits stay.
  image_fillalpharect(&im, -1, 1, 3, 5, 1);
  EXPECT_EQ(image_getpixel(&im, 0, 1), 0xFF123456u);
  EXPECT_EQ(image_getpixel(&im, 1, 1), 0xFF123456u);
  EXPECT_EQ(image_getpixel(&im, 2, 1), 0x00123456u);
  EXPECT_EQ(image_getpixel(&im, 0, 0), 0x00123456u);
  image_fillalpharect(&im, 0, 0, 9, 9, 0);
  EXPECT_EQ(image_getpixel(&im, 1, 1), 0x00123456u);
}

TEST_F(ImageDraw, LineAtAnAngle) {
  make(9, 9, PIXFMT_888);
  image_clear(&im, 0);
  image_drawlineangle(&im, 4, 0, 5, 90, 0xFF);  // y grows downward
  EXPECT_EQ(set32(), (pointset{{4, 0}, {4, 1}, {4, 2}, {4, 3}, {4, 4}, {4, 5}}));
  EXPECT_EQ(im.penx, 4);
  EXPECT_EQ(im.peny, 5);
  // Whole turns wrap onto the degree table.
  image_clear(&im, 0);
  // 450 is 360 + 90, so the end point matches the 90 degree line above.
  image_drawlineangle(&im, 4, 0, 5, 450, 0xFF);
  EXPECT_EQ(im.peny, 5);
  image_drawlineangle(&im, 0, 0, INT_MAX, 45, 0xFF);
  EXPECT_TRUE(set32().count({8, 8}));
  // The end is about INT_MAX * 0.707, or 1.5 billion, and the pen keeps it unclipped.
  EXPECT_GT(im.penx, 1000000000);
}

}  // namespace
