// The rich-text markup renderer: a table of texts laid out with a
// fixed-advance font (height, saved positions and the box of the drawn
// pixels, measured and drawn alike), fonts switched by tags, archive
// pictures, hostile texts and a golden page in the archive's fonts.
#include "graphics/markup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codecs/vx3_fixture.h"
#include "font_fixture.h"
#include "graphics/font.h"
#include "image/image.h"
#include "support/allocfail.h"
#include "support/golden.h"

namespace {

struct box {
  i32 x0, y0, x1, y1;  // inclusive; x0 > x1 when nothing was drawn
  bool operator==(const box& o) const { return x0 == o.x0 && y0 == o.y0 && x1 == o.x1 && y1 == o.y1; }
};
std::ostream& operator<<(std::ostream& s, const box& b) {
  return s << "(" << b.x0 << "," << b.y0 << ")-(" << b.x1 << "," << b.y1 << ")";
}
constexpr box NONE{1, 0, 0, 0};

struct Markup : fonttest_fixture {
  image im{};
  std::vector<u8> archive;
  void SetUp() override {
    fonttest_fixture::SetUp();
    image_init(&im, &m);
    image_create(&im, 400, 120, PIXFMT_888, 0);
    // A 12 x 9 picture in a test archive, beside a font with other metrics.
    image pic;
    image_init(&pic, &m);
    image_create(&pic, 12, 9, PIXFMT_888, 0);
    image_clear(&pic, 0xFF3366CCu);
    synthfont tall = fonttest_fixed("Tall");
    tall.lineheight = 20;
    tall.leading = 0;
    archive = fonttest_archive(&m, {{"gui/pic.vx3", vx3test_save(&m, &pic)}, {"fnt/tall.vx3", fonttest_write(tall)}});
    image_free(&pic);
    usearchive(archive);
    const fontbytes fixed = fonttest_write(fonttest_fixed());
    ASSERT_EQ(markup_loadfont(&c, fixed.data(), u32(fixed.size())), 1u);
    EXPECT_STREQ(c.current->filename, "Fixed");
    ASSERT_EQ(font_setfont(&c, "Fixed"), 1u);  // the name "/font" goes back to
  }
  void TearDown() override {
    image_free(&im);
    fonttest_fixture::TearDown();
  }
  box inked() {
    box b{1 << 30, 1 << 30, -1, -1};
    for (i32 y = 0; y < i32(im.height); y++)
      for (i32 x = 0; x < i32(im.width); x++)
        if ((image_getpixel(&im, x, y) & 0xFFFFFF) != 0)
          b = {std::min(b.x0, x), std::min(b.y0, y), std::max(b.x1, x), std::max(b.y1, y)};
    return b.x1 < 0 ? NONE : b;
  }
};

TEST_F(Markup, LayoutTable) {
  const i32 X = 5, Y = 3;  // the drawing origin
  struct row {
    const char16_t* text;
    i32 width;
    i32 height;
    box drawn;               // in the image, origin included
    std::vector<i32> saved;  // x, y pairs of savepos=0, 1, ...
  } rows[] = {
      {u"a b", 100, 10, {X, Y + 3, X + 23, Y + 9}, {}},
      {u"  a    b ", 100, 10, {X, Y + 3, X + 23, Y + 9}, {}},
      // The wrap test is >=, trailing blank included; even a first word wraps.
      {u"abc de<savepos=0>", 49, 10, {X, Y + 3, X + 47, Y + 9}, {X + 48, Y + 10}},
      {u"abc de<savepos=0>", 48, 22, {X, Y + 3, X + 23, Y + 21}, {X + 16, Y + 22}},
      {u"abcd", 32, 22, {X, Y + 15, X + 31, Y + 21}, {}},
      // A word ended by a tag or entity has no blank: the next one follows it.
      {u"a<b>b<zz>c", 100, 10, {X, Y + 3, X + 23, Y + 9}, {}},
      {u"a&nbsp;b<savepos=0>", 100, 10, {X, Y + 3, X + 23, Y + 9}, {X + 24, Y + 10}},
      // A blank after a closing tag separates the words around it (it goes
      // with the line end at a wrap); after a pen move it separates nothing.
      {u"a<b>b</b> c", 100, 10, {X, Y + 3, X + 31, Y + 9}, {}},
      {u"a<b>b</b> c", 32, 22, {X, Y + 3, X + 15, Y + 21}, {}},
      {u"a<x=50> b<savepos=0>", 100, 10, {X, Y + 3, X + 57, Y + 9}, {X + 58, Y + 10}},
      {u"<x=150>a<setxbreak=200>b<savepos=0>", 1000, 10, {X + 150, Y + 3, X + 207, Y + 9}, {X + 208, Y + 10}},
      {u"<x=250>a<setxbreak=200>b<savepos=0>", 1000, 22, {X, Y + 3, X + 257, Y + 21}, {X + 8, Y + 22}},
      {u"<left=40>aaaa bbbb<savepos=0>", 90, 22, {X + 40, Y + 3, X + 71, Y + 21}, {X + 72, Y + 22}},
      {u"<left=40>a<br>b</left><savepos=0><br>c<savepos=1>",
       100,
       34,
       {X, Y + 3, X + 47, Y + 33},
       {X + 48, Y + 22, X + 8, Y + 34}},
      // Nested blocks: each end goes back to the enclosing margin.
      {u"<left=20>a<left=40><br>b</left><br>c</left><br>d<savepos=0>",
       100,
       46,
       {X, Y + 3, X + 47, Y + 45},
       {X + 8, Y + 46}},
      {u"a<xoffs=10>b<yoffs=-4><savepos=0><x=3><savepos=1>",
       100,
       6,
       {X, Y + 3, X + 25, Y + 9},
       {X + 26, Y + 6, X + 3, Y + 6}},
      {u"<savepos=0>", 100, 10, NONE, {X, Y + 10}},
      // Fonts by tag: the line advance is the font's current at the break.
      {u"<font=fnt/tall.vx3>a<br>b</font><br>c<font=Tall><br>", 100, 62, {X, Y + 3, X + 7, Y + 41}, {}},
      {u"<font=Nobody>a<br>b", 100, 22, {X, Y + 3, X + 7, Y + 21}, {}},
      // A picture adds its header height, measured or drawn.
      {u"a<img src=gui/pic.vx3>b<savepos=0>", 100, 19, {X, Y + 3, X + 19, Y + 18}, {X + 16, Y + 19}},
      {u"a<img src=gui/none.vx3><img src=gui/pic.png>", 100, 10, {X, Y + 3, X + 7, Y + 9}, {}},
      {u"", 100, 10, NONE, {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.text, r.text + std::char_traits<char16_t>::length(r.text)).c_str());
    font_select(&c, "Fixed");
    const i32 measured = markup_calcrect(&c, r.width, W(r.text));
    font_select(&c, "Fixed");
    image_clear(&im, 0);
    memhooks_capture cap;
    EXPECT_EQ(markup_printrect(&c, &im, X, Y, r.width, 0xFFFFFFFFu, W(r.text)), r.height);
    cap.text();
    EXPECT_EQ(measured, r.height);
    EXPECT_EQ(inked(), r.drawn);
    for (size_t i = 0; i + 1 < r.saved.size(); i += 2) {
      ASSERT_GT(c.savedcapacity, i / 2);
      EXPECT_EQ(c.savedxpos[i / 2], r.saved[i]) << i / 2;
      EXPECT_EQ(c.savedypos[i / 2], r.saved[i + 1]) << i / 2;
    }
  }
}

TEST_F(Markup, RuleSavedArraysAndDumps) {
  image_clear(&im, 0);
  EXPECT_EQ(markup_printrect(&c, &im, 2, 1, 50, 0xFFFFFFFFu, W(u"<hr>")), 24);
  EXPECT_EQ(image_getpixel(&im, 2, 11), 0xFFAAAAAAu);
  EXPECT_EQ(image_getpixel(&im, 51, 11), 0xFFAAAAAAu);
  EXPECT_EQ(image_getpixel(&im, 52, 11), 0u);
  EXPECT_EQ(image_getpixel(&im, 30, 12), 0xFFDDDDDDu);
  EXPECT_EQ(markup_calcrect(&c, 50, W(u"<hr>")), 24);
  // The arrays grow to (index + 64) & ~15 and keep what they held.
  markup_calcrect(&c, 100, W(u"<savepos=3>"));
  EXPECT_EQ(c.savedcapacity, 64u);
  markup_calcrect(&c, 100, W(u"a<savepos=100>"));
  EXPECT_EQ(c.savedcapacity, 160u);
  EXPECT_EQ(c.savedxpos[3], 0);
  EXPECT_EQ(c.savedypos[3], 10);
  EXPECT_EQ(c.savedxpos[100], 8);
  // Unknown tags and entities go to the console as dumps; printing tags are silent.
  memhooks_capture cap;
  markup_calcrect(&c, 100, W(u"<printsize=9><printfont=x><printfactor=500>&amp;<Q>"));
  const std::string out = cap.text();
  EXPECT_NE(out.find("61 00 6D 00 70 00"), std::string::npos) << out;
  EXPECT_NE(out.find("51 00"), std::string::npos) << out;
  EXPECT_EQ(out.find("70 00 72 00"), std::string::npos) << out;
}

TEST_F(Markup, NoFontNoLayout) {
  c.current = nullptr;
  EXPECT_EQ(markup_calcrect(&c, 100, W(u"a b<br>c")), 0);
  EXPECT_EQ(markup_printrect(&c, &im, 0, 0, 100, 0xFFFFFFFFu, W(u"a")), 0);
}

TEST_F(Markup, HostileTexts) {
  std::u16string longword(1500, u'w'), longtag = u"<" + std::u16string(2000, u'x') + u">a",
                                       longentity = u"&" + std::u16string(600, u'n') + u";a";
  struct row {
    std::u16string text;
    i32 height;
    const char* log;  // part of the console output, or ""
  } rows[] = {
      // A word over the buffer is placed in pieces: 510 + 510 + 480 units.
      {longword, 10 + 3 * 12, ""},
      {u"a " + longword.substr(0, 600) + u" b", 10 + 3 * 12, ""},
      {longtag, 10, "78 00 78 00"},
      {longentity, 10, "6E 00 6E 00"},
      {u"<savepos=-1>a", 10, "savepos -1 ignored"},
      {u"<savepos=1000000000>a", 10, "savepos 1000000000 ignored"},
      {u"<savepos=4096><savepos=4095>", 10, "savepos 4096 ignored"},
      {u"\u0128\u0129\u015C\t\r\n\x01 x", 10, ""},
      {u"<x=2147483647>ab cd<xoffs=2147483647><yoffs=2147483647>e<br>", i32(22u + 0x7FFFFFFFu + 12u), ""},
      {u"<left=-2147483648>a<setxbreak=-5>b<img src=>", 10, ""},
      {u"<unterminated tag", 10, ""},
      {u"<font=>&;<>a", 10, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text.size());
    memhooks_capture cap;
    const i32 measured = markup_calcrect(&c, 100, W(r.text));
    EXPECT_EQ(markup_printrect(&c, &im, 0, 0, 100, 0xFFFFFFFFu, W(r.text)), r.height);
    EXPECT_EQ(measured, r.height);
    EXPECT_NE(cap.text().find(r.log), std::string::npos);
  }
  EXPECT_EQ(c.savedcapacity, (4095u + 64u) & ~15u);
}

TEST(MarkupAlloc, RenderingUnderRefusedPages) {
  const fontbytes fixed = fonttest_write(fonttest_fixed());
  fontcache c{};
  image im{};
  allocfail_case k;
  k.setup = [&](memory* m) {
    font_initcache(&c, m);
    image_init(&im, m);
    markup_loadfont(&c, fixed.data(), u32(fixed.size()));
  };
  // The page drawn on is made by the operation, so that the real memory
  // manager meets refusals too (its setup fits in the object's first block).
  k.op = [&] {
    image_create(&im, 400, 300, PIXFMT_888, 0);
    return im.pixels &&
           markup_printrect(&c, &im, 0, 0, 90, 0xFFFFFFFFu,
                            W(u"one two<savepos=200> "
                              u"three<font=fnt/sans_24_bold.vx3><font=fnt/sans_24.vx3><font=fnt/"
                              u"narrow_16_bold.vx3><font=fnt/mono_16.vx3><font=fnt/sans_16.vx3>x")) == 22 &&
           c.savedcapacity == 256;
  };
  k.check = [&](bool) {
    ASSERT_EQ(font_select(&c, "Fixed"), 1u);
    EXPECT_EQ(markup_calcrect(&c, 90, W(u"one two three")), 22);
  };
  k.teardown = [&] {
    image_free(&im);
    font_freecache(&c);
    pool_freeall(&c.pl);
  };
  EXPECT_GT(allocfail_sweep(k), 0u);
}

// A help-like page with a line in each of the archive's fonts.
TEST_F(Markup, GoldenPageInTheArchiveFonts) {
  c.archive = resarchive_data;
  c.archivelen = resarchive_size;
  font_freecache(&c);
  ASSERT_EQ(font_setfont(&c, "fnt/sans_16.vx3"), 1u);
  ASSERT_EQ(font_setboldfont(&c, "fnt/sans_16_bold.vx3"), 1u);
  ASSERT_EQ(font_setfont(&c, "fnt/sans_16.vx3"), 1u);
  std::u16string page =
      u"<b>Lamps and colours</b><br><hr>A lamp shows up to four colours. The <b>mini window </b>keeps them in "
      u"view.<br>";
  const char* fonts[] = {"sans_12",   "sans_16",   "sans_16_bold",   "sans_24",   "sans_24_bold",
                         "narrow_12", "narrow_14", "narrow_14_bold", "narrow_16", "narrow_16_bold",
                         "mono_12",   "mono_14",   "mono_16"};
  for (const char* f : fonts) {
    page += u"<font=fnt/" + std::u16string(f, f + strlen(f)) + u".vx3>";
    page += std::u16string(f, f + strlen(f)) + u": Größe Äpfel Übung – 20 € • AVATAR Tyrol {x=1; y=[2]}</font><br>";
  }
  image_create(&im, 560, 470, PIXFMT_888, 0);
  image_clear(&im, 0xFFFFFFFFu);
  const i32 h = markup_printrect(&c, &im, 8, 4, 544, 0xFF202020u, W(page));
  EXPECT_EQ(h, markup_calcrect(&c, 544, W(page)));
  EXPECT_GT(h, 300);
  golden_check(&im, TEST_SOURCE_DIR "/tests/graphics/golden", "markup_fonts.ppm");
}

}  // namespace
