// The text renderer: kerning on pen and pixels, the contrast curve into 888
// and 8888 images, missing glyphs, plain glyphs and the result codes.
#include <gtest/gtest.h>

#include <string>

#include "font_fixture.h"
#include "graphics/font.h"
#include "image/image.h"

namespace {

// Gives each test a black 40 x 20 image beside the font fixture. image_init is handed the
// fixture's m, so the base SetUp runs first, and TearDown frees the image before the base cleans
// up.
struct Text : fonttest_fixture {
  image im{};
  void SetUp() override {
    fonttest_fixture::SetUp();
    image_init(&im, &m);
    image_create(&im, 40, 20, PIXFMT_888, 0);
    image_clear(&im, 0xFF000000u);
  }
  void TearDown() override {
    image_free(&im);
    fonttest_fixture::TearDown();
  }
  // Columns holding a pixel other than the background, as a string of '#'/'.'.
  std::string columns(u32 bg = 0xFF000000u) {
    // Scans the full height of each column, so the string has im.width characters and shows where
    // ink lies sideways but not at what height.
    std::string s;
    for (u32 x = 0; x < im.width; x++) {
      bool ink = false;
      for (u32 y = 0; y < im.height; y++) ink |= image_getpixel(&im, x, y) != bg;
      s += ink ? '#' : '.';
    }
    return s;
  }
};

// Two 3 x 5 blocks standing on the baseline, each advancing 4. The kerns sit on the second glyph,
// V, and are keyed by the character before it: A then V pulls V left by 1, while A carries none,
// so VA stays at 8.
synthfont av(u16 format = 1) {
  synthfont f;
  f.format = format;
  f.glyphs = {fonttest_block('A', 4, 3, 5, -5), fonttest_block('V', 4, 3, 5, -5)};
  f.glyphs[1].kerns = {{'x', 2}, {'A', -1}};
  return f;
}

TEST_F(Text, KerningMovesPixelsAndPen) {
  ASSERT_EQ(load(fonttest_write(av()), "av.vx3"), 1u);
  EXPECT_EQ(textrender_print(&c, &im, 2, 10, 0xFFFFFFFFu, W(u"AV")), 2 + 4 + 4 - 1);
  // A covers columns 2 to 4 and moves the pen to 6; the pair pulls V back to 5, so it covers 5 to
  // 7 and the two blocks touch.
  EXPECT_EQ(columns().substr(0, 10), "..######..");
  EXPECT_EQ(textrender_textwidth(&c, W(u"AV")), 7);
  EXPECT_EQ(textrender_textwidth(&c, W(u"VA")), 8);
  // The pair across two calls: width keeps the previous character.
  image_clear(&im, 0xFF000000u);
  ASSERT_EQ(textrender_print(&c, &im, 0, 10, 0xFFFFFFFFu, W(u"A")), 4);
  EXPECT_EQ(c.prevchar, 'A');
  // This call changes state: it measures 4 - 1 against the A printed before, then leaves V as the
  // previous character for the next line.
  EXPECT_EQ(textrender_width(&c, W(u"V")), 3);
  EXPECT_EQ(textrender_width(&c, W(u"V")), 4) << "V after V has no pair";
  // At the pen: the previous character is reset, the colour kept.
  c.penx = 10;
  EXPECT_EQ(textrender_printatpen(&c, &im, W(u"V")), 14);
  EXPECT_EQ(image_getpixel(&im, 10, 9), 0xFFFFFFFFu);
  EXPECT_EQ(c.leftx, 0);
  EXPECT_EQ(c.rightlimit, 99999);
  EXPECT_EQ(c.bottomlimit, 99999);
}

TEST_F(Text, MissingGlyphAdvancesNothingButIsThePreviousCharacter) {
  ASSERT_EQ(load(fonttest_write(av()), "av.vx3"), 1u);
  // The font has no x, so it adds 0, yet V still finds its pair with x and starts at column 2; the
  // pen ends at 2 + 4.
  EXPECT_EQ(textrender_print(&c, &im, 0, 10, 0xFFFFFFFFu, W(u"xV")), 4 + 2);
  EXPECT_EQ(columns().substr(0, 6), "..###.");
  EXPECT_EQ(textrender_print(&c, &im, 5, 10, 0xFFFFFFFFu, W(u"")), 5);
}

TEST_F(Text, ContrastCurveInto888And8888) {
  synthfont f;
  f.glyphs = {synthglyph{'c', 6}};
  f.glyphs[0].w = 6, f.glyphs[0].h = 1, f.glyphs[0].yoff = -1;
  f.glyphs[0].bits = {46, 47, 128, 240, 255, 0};
  ASSERT_EQ(load(fonttest_write(f), "c.vx3"), 1u);
  const u32 colour = 0x80FF8040u, bg = 0xFF204060u;
  image_clear(&im, bg);
  textrender_print(&c, &im, 0, 1, colour, W(u"c"));
  auto blend = [&](u32 t) {
    u32 r = 0;
    // Each product is shifted down separately, so both truncate. For red at t = 107: 255 * 107 >>
    // 8 is 106, 32 * 148 >> 8 is 18, giving 124.
    for (u32 s = 0; s < 24; s += 8) r |= ((((colour >> s) & 255) * t >> 8) + (((bg >> s) & 255) * (255 - t) >> 8)) << s;
    return r | 0xFF000000u;
  };
  // Coverage 46 leaves the background and 47 is the first to show. 240 gives the full colour with
  // alpha forced to 255, whereas 255 stores the colour with its own alpha byte, 0x80.
  const u32 want888[6] = {bg, blend(2), blend(107), colour | 0xFF000000u, colour, bg};
  for (u32 x = 0; x < 6; x++) EXPECT_EQ(image_getpixel(&im, x, 0), want888[x]) << x;
  image_create(&im, 8, 2, PIXFMT_8888, 0);
  image_clear(&im, 0x11223344u);
  textrender_print(&c, &im, 0, 1, colour, W(u"c"));
  // Here the curve's result lands in the alpha byte and the colour channels stay unblended: 128
  // becomes 0x6B, the same 107 as above, and 240 becomes 0xFC.
  const u32 want8888[6] = {0x11223344u, 0x02FF8040u, 0x6BFF8040u, 0xFCFF8040u, 0xFFFF8040u, 0x11223344u};
  for (u32 x = 0; x < 6; x++) EXPECT_EQ(image_getpixel(&im, x, 0), want8888[x]) << x;
}

TEST_F(Text, PlainGlyphsAndOtherFormats) {
  ASSERT_EQ(load(fonttest_write(av(2)), "p.vx3"), 1u);
  EXPECT_EQ(textrender_print(&c, &im, 0, 10, 0xFF123456u, W(u"AV")), 7);
  EXPECT_EQ(image_getpixel(&im, 0, 5), 0xFF123456u);
  // Type 2 draws only into 888; type 1 into 888 and 8888; the pen advances anyway.
  image_create(&im, 10, 10, PIXFMT_565, 0);
  memhooks_capture cap;
  EXPECT_EQ(textrender_print(&c, &im, 0, 10, 0xFFFFFFFFu, W(u"AV")), 7);
  image_create(&im, 10, 10, PIXFMT_8888, 0);
  EXPECT_EQ(textrender_print(&c, &im, 0, 10, 0xFFFFFFFFu, W(u"A")), 4);
  // One line for each glyph that was not drawn: two from AV into 565, one from A into 8888.
  EXPECT_EQ(cap.text(), "tr2 fmt=565\ntr2 fmt=565\ntr2 fmt=8888\n");
}

TEST_F(Text, ResultCodesAndClipping) {
  EXPECT_EQ(textrender_print(&c, &im, 3, 3, 0, W(u"")), FONT_NOFONT);
  EXPECT_EQ(textrender_printutf8(&c, &im, 3, 3, 0, ""), FONT_NOFONT);
  EXPECT_EQ(textrender_textwidth(&c, W(u"A")), FONT_NOFONT);
  EXPECT_EQ(textrender_printatpen(&c, &im, W(u"A")), FONT_NOFONT);
  synthfont bad = av();
  bad.format = 9;
  memhooks_capture cap;
  EXPECT_EQ(load(fonttest_write(bad), "bad.vx3"), 0u);
  EXPECT_EQ(cap.text(), "load vx3 font format=9\n");
  // The refused load still leaves its mark: the code is now FONT_BADTYPE, no longer the
  // FONT_NOFONT seen before it.
  EXPECT_EQ(textrender_print(&c, &im, 3, 3, 0, W(u"A")), FONT_BADTYPE);
  EXPECT_EQ(textrender_textwidth(&c, W(u"A")), FONT_BADTYPE);
  // Glyphs half outside, far outside and at extreme pens are clipped.
  ASSERT_EQ(load(fonttest_write(av()), "av.vx3"), 1u);
  // A covers -2 to 0 and V 1 to 3, so four columns show. The last two bytes are one UTF-8
  // character the font lacks, which adds nothing to the 5.
  EXPECT_EQ(textrender_printutf8(&c, &im, -2, 3, 0xFFFFFFFFu, "AV\xC3\x84"), 5);
  EXPECT_EQ(columns().substr(0, 6), "####..");
  // The pen wraps past the largest i32; the expected value is summed unsigned because signed
  // overflow would be undefined.
  EXPECT_EQ(textrender_print(&c, &im, 0x7FFFFFFE, 0x7FFFFFFF, 0, W(u"AV")), i32(0x7FFFFFFEu + 7u));
  EXPECT_EQ(textrender_print(&c, &im, -1000000, 5, 0, W(u"A")), -1000000 + 4);
}

}  // namespace
