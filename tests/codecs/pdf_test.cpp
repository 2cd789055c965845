// The PDF writer: the layout of its tag markup (records, pen, divisor), the
// run escaping, the exact structure of small files, and every file it makes
// checked by qpdf and poppler's tools; a page with a picture and rules
// rendered by pdftoppm against our own picture of it.
#include "codecs/pdf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codecs/imagefile.h"
#include "codecs/vx3_fixture.h"
#include "image/image.h"
#include "pdf_fixture.h"
#include "runtime/str.h"
#include "storage/resources.h"
#include "support/allocfail.h"

namespace {

struct Pdf : memhooks_fixture {
  pdfwriter w{};
  testutil_tempdir dir{"pdf"};
  std::vector<u8> archive;
  vx3bytes picture;  // 64 x 48, smooth colours
  void SetUp() override {
    memhooks_fixture::SetUp();
    pdf_init(&w, &m);
    image im;
    image_init(&im, &m);
    image_create(&im, 64, 48, PIXFMT_888, 0);
    // Colours that change by 2 levels a pixel: poppler places a picture
    // drawn at 1:1 by bilinear sampling over one pixel more than its size,
    // which drifts by up to a pixel towards its far edges.
    for (u32 y = 0; y < 48; y++)
      for (u32 x = 0; x < 64; x++)
        image_setpixel(&im, i32(x), i32(y), 0xFF000000u | (2 * x) << 16 | (2 * y) << 8 | 100);
    picture = vx3test_save(&m, &im);
    image_free(&im);
    std::vector<resinput> in = {{"gui/pic.vx3", picture.data(), u32(picture.size())}};
    u32 len = 0;
    u8* a = resources_pack(&m, in.data(), 1, &len);
    archive.assign(a, a + len);
    memory_free(&m, a);
    usearchive();
  }
  void TearDown() override {
    pdf_free(&w);
    pool_freeall(&w.pl);
    memhooks_fixture::TearDown();
  }
  void usearchive() {
    w.archive = archive.data();
    w.archivelen = u32(archive.size());
  }
  std::string make(const std::string& markup) {
    u32 len = 0;
    u8* p = pdf_make(&w, markup.c_str(), &len);
    EXPECT_NE(p, nullptr);
    if (!p) return "";
    EXPECT_EQ(p[len], 0) << "a NUL after the last byte";
    std::string s(reinterpret_cast<char*>(p), len);
    memory_tfree(&m, p);
    usearchive();
    return s;
  }
  // The records of a run as text: "T x y text", "F name size", ...
  std::string records() {
    std::string s;
    for (pdfdraw* d = w.drawhead.next; d; d = d->next) {
      s += "TFPNCLI"[d->kind - 1];
      if (d->page != 1) s += "@" + std::to_string(d->page);
      if (d->positioned) s += "!";
      switch (d->kind) {
        case PDFDRAW_TEXT: s += " " + std::to_string(d->v[0]) + "," + std::to_string(d->v[1]) + " " + d->text; break;
        case PDFDRAW_FONT: s += std::string(" ") + d->text + " " + std::to_string(d->v[0]); break;
        case PDFDRAW_COLOUR: s += " " + std::to_string(d->v[0]); break;
        case PDFDRAW_LINE:
        case PDFDRAW_IMAGE:
          if (d->text) s += std::string(" ") + d->text;
          for (i32 v : d->v) s += " " + std::to_string(v);
          break;
        default: break;
      }
      s += ";";
    }
    return s;
  }
};

TEST_F(Pdf, TagTable) {
  struct row {
    std::string markup;
    const char* records;
    i32 penx, peny, divisor;
  } rows[] = {
      {"", "", 50000, 50000, 8},
      {"<linespace=1.5><br>", "", 50000, 68000, 2},
      {"<linespace=2.5>", "", 50000, 50000, 2},
      {"<linespace=1.0><br>", "", 50000, 62000, 1000000},
      {"<linespace=1.25><br>", "", 50000, 65000, 4},
      {"<linespace=2><br>", "", 50000, 63500, 8},
      {"<b><font=courier,10>ab", "F F11 12;F F3 10;T 50000,50000 ab;", 62000, 50000, 8},
      {"<font=Courier New,10><font=nobody,9>", "F F3 10;F F3 9;", 50000, 50000, 8},
      {"<font=symbol><b><i>", "F F4 12;F F4 12;F F4 12;", 50000, 50000, 8},
      {"<i><b></i>", "F F12 12;F F112 12;F F11 12;", 50000, 50000, 8},
      // A run is placed whole, then the pen wraps; the next run starts the line.
      {"<x=530>Wide<x=40>z", "T! 530000,50000 Wide;T! 40000,63500 z;", 46000, 63500, 8},
      // A run that would cross the limit starts the next line, without its
      // leading blank.
      {"<x=530>W<zz> ide", "T! 530000,50000 W;T 50000,63500 ide;", 50000 + (222 + 556 + 556) * 12, 63500, 8},
      {"abc>def &gt;&lt;", "T 50000,50000 def ><;", 50000 + (556 + 556 + 278 + 278 + 584 + 584) * 12, 50000, 8},
      {"a(b)c\\", "T 50000,50000 a\\(b\\)c\\\\;", 50000 + (556 + 333 + 556 + 333 + 500 + 4 * 278) * 12, 50000, 8},
      {"\xC4\xA8\xC4\xA9\xC5\x9C\t\xE2\x82\xAC\xE2\x80\xA2\xE2\x80\x93", "T 50000,50000 ??? \x80\x95-;", -1, 50000, 8},
      {"<color=FF8000>x</color>", "C 16744448;T 50000,50000 x;C 0;", -1, 50000, 8},
      {"<hr><line=10,20,30,40,1.5,ff8000><line=1,2,3,4,2,0>",
       "L 50 50 545 50 0 1;L 10 20 30 40 16744448 108;L 1 2 3 4 0 144;", 50000, 60000, 8},
      {"<top=100><left=70>a", "T! 70000,100000 a;", 70000 + 556 * 12, 100000, 8},
      {"<y=700><newpage>b", "T@2 50000,50000 b;", -1, 50000, 8},
      {"<template><page>/<pages></template>x", "N@0;T@0 50000,50000 /;P@0;T 50000,50000 x;", -1, 50000, 8},
      // Tags over 1023 bytes are ignored; tags at the line end still run.
      {"<font=courier" + std::string(1011, 'x') + ">", "F F1 12;", 50000, 50000, 8},
      {"<font=courier" + std::string(1012, 'x') + "><b", "F F11 12;", 50000, 50000, 8},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.markup.substr(0, 40));
    ASSERT_TRUE(pdf_run(&w, r.markup.c_str()));
    EXPECT_EQ(records(), r.records);
    if (r.penx >= 0) {
      EXPECT_EQ(w.penx, r.penx);
    }
    EXPECT_EQ(w.peny, r.peny);
    EXPECT_EQ(w.divisor, r.divisor);
  }
}

TEST_F(Pdf, RunEscaping) {
  const std::string a1500(1500, 'a'), a998(998, 'a');
  struct row {
    std::string in, out;
  } rows[] = {
      {"plain", "plain"},
      {"&lt;b&gt;&amp;", "<b>&amp;"},
      {"\\()", "\\\\\\(\\)"},
      {"\xC4\xA8 \xC5\x9C", "? ?"},  // their low bytes are '(' and '\'; never bare in the string
      {"\xC4\x80\xE2\x82\xAC\xC5\x92\xE2\x84\xA2", "?\x80\x8C\x99"},  // beyond Latin-1
      {"\x01\x1F\xFF\xC3", "  ??"},                                   // controls, broken sequences
      {a1500, std::string(999, 'a')},
      {a998 + "(", a998},  // an escape that does not fit is left out whole
      {a998 + "\xC3\xA4x", a998 + "\xE4"},
  };
  for (const row& r : rows) {
    u8 out[PDF_MAXRUN + 1];
    const u32 n = pdf_escaperun(r.in.data(), u32(r.in.size()), out);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), r.out) << r.in.substr(0, 20);
  }
}

TEST_F(Pdf, EmptyMarkupIsOnePage) {
  const std::string pdf = make("");
  EXPECT_EQ(pdftest_structure(pdf), 19u);
  EXPECT_EQ(pdf.substr(0, 15), "%PDF-1.3\n%\xE2\xE3\xCF\xD3\n");
  EXPECT_NE(pdf.find("/Count 1\n/Kids [17 0 R ] >>"), std::string::npos);
  EXPECT_NE(pdf.find("/Size 20\n"), std::string::npos);
  EXPECT_EQ(pdftest_content(pdf, 1), "BT\n/F1 12 Tf\n0.0000 0.0000 0.0000 rg\nET\n");
  EXPECT_NE(pdf.find("4 0 obj\n<<\n/Type /Font\n/Subtype /Type1\n/Name /F1\n/BaseFont /Helvetica\n"
                     "/Encoding /WinAnsiEncoding\n>>\nendobj\n"),
            std::string::npos);
  const std::string path = pdftest_oracles(dir, pdf, 1);
  // Every page names all thirteen base fonts, none embedded.
  const std::string fonts = pdftest_run("pdffonts '" + path + "'");
  const char* names[] = {"Helvetica",
                         "Times-Roman",
                         "Courier",
                         "Symbol",
                         "Helvetica-Bold",
                         "Times-Bold",
                         "Courier-Bold",
                         "Helvetica-Oblique",
                         "Times-Italic",
                         "Courier-Oblique",
                         "Helvetica-BoldOblique",
                         "Times-BoldItalic",
                         "Courier-BoldOblique"};
  EXPECT_EQ(pdftest_count(fonts, "Type 1            WinAnsi          no  no  no "), 13u) << fonts;
  for (const char* n : names) EXPECT_NE(fonts.find(std::string(n) + " "), std::string::npos) << n;
}

TEST_F(Pdf, TextRunsColoursAndLines) {
  const std::string pdf = make("ab<b>cd<br>ef<x=200>gh<color=ff8000>ij<line=10,20,30,40,1.5,ff8000>");
  pdftest_structure(pdf);
  const std::string c = pdftest_content(pdf, 1);
  EXPECT_EQ(c,
            "BT\n/F1 12 Tf\n0.0000 0.0000 0.0000 rg\n/F1 12 Tf\n0.0000 0.0000 0.0000 rg\n"
            "50 792 Td\n(ab) Tj\n/F11 12 Tf\n(cd) Tj\n0 -14 Td\n(ef) Tj\n150 0 Td\n(gh) Tj\n"
            "0.9999 0.5120 0.0000 rg\n(ij) Tj\nET\n"
            "0.9999 0.5120 0.0000 RG\nq\n1.08 w\n10 822 m\n30 802 l\nS\nQ\n");
  const std::string path = pdftest_oracles(dir, pdf, 1);
  pdftest_wordsinorder(pdftest_text(path), {"abcd", "ef", "ghij"});
}

// Relative moves carry whole points; the text's absolute place never drifts
// from the pen's: the 60th line sits where its own y puts it.
TEST_F(Pdf, NoDriftOverAPage) {
  std::string markup;
  for (int i = 0; i < 54; i++) markup += "line" + std::to_string(i) + "<br>";
  ASSERT_TRUE(pdf_run(&w, (markup + "last").c_str()));
  i32 lasty = 0;
  for (pdfdraw* d = w.drawhead.next; d; d = d->next) lasty = d->v[1];
  const std::string c(reinterpret_cast<char*>(w.out), w.outlen);
  const std::string content = pdftest_content(c, 1);
  long y = 0;
  for (size_t at = content.find(" Td\n"); at != std::string::npos; at = content.find(" Td\n", at + 1)) {
    const size_t s = content.rfind('\n', at) + 1;
    y += std::stol(content.substr(content.find(' ', s) + 1));
  }
  EXPECT_EQ(y, (842000 - lasty) / 1000);
  EXPECT_EQ(lasty, 50000 + 54 * 13500);
}

TEST_F(Pdf, ImagesAndTheirObjectNumbers) {
  // Page 1's picture is object 20, page 2's objects follow it.
  std::string pdf = make("<image=gui/pic.vx3,0,0,200><image=gui/pic.vx3,10,20><newpage>x");
  EXPECT_EQ(pdftest_structure(pdf), 23u);
  EXPECT_NE(pdf.find("20 0 obj\n<<\n/Type /XObject /Subtype /Image\n/Width 64 /Height 48 /BitsPerComponent 8 "
                     "/ColorSpace\n/DeviceRGB /Filter [/FlateDecode]\n/Name /XO1\n"),
            std::string::npos);
  EXPECT_NE(pdf.find("/Kids [17 0 R 21 0 R ] >>"), std::string::npos);
  // Half the size at res 200, at the pen; the reuse at res 100 where asked.
  EXPECT_EQ(
      pdftest_content(pdf, 1).rfind("q\n23 0 0 17 50 775 cm\n/XO1 Do\nQ\nq\n46 0 0 34 10 788 cm\n/XO1 Do\nQ\nBT\n", 0),
      0u);
  std::string path = pdftest_oracles(dir, pdf, 2);
  const std::string list = pdftest_run("pdfimages -list '" + path + "'");
  EXPECT_EQ(pdftest_count(list, "   64    48  rgb     3   8  image  no        20  0 "), 2u) << list;
  // Pictures that cannot be written keep their numbers as null objects.
  pdf = make("<imageblock=gui/none.vx3><image=x.zi24><image=gui/pic.vx3,0,0,0>y");
  EXPECT_EQ(pdftest_structure(pdf), 22u);
  EXPECT_NE(pdf.find("20 0 obj\nnull\nendobj\n21 0 obj\nnull\nendobj\n22 0 obj\n<<\n"), std::string::npos);
  EXPECT_NE(pdf.find("/XObject <<\n/XO3 22 0 R\n>>"), std::string::npos);
  EXPECT_NE(pdftest_content(pdf, 1).find("q\n46 0 0 34 50 758 cm\n/XO3 Do\nQ\n"), std::string::npos)
      << "res 0 counts as 100";
  pdftest_oracles(dir, pdf, 1);
}

TEST_F(Pdf, ImageBlockMovesThePenAndBreaksThePage) {
  ASSERT_TRUE(pdf_run(&w, "<imageblock=gui/pic.vx3,0,0,72>"));
  EXPECT_EQ(w.peny, 50000 + 48000);
  ASSERT_TRUE(pdf_run(&w, "<y=780><imageblock=gui/pic.vx3,0,0,72>a"));
  EXPECT_EQ(w.pagecount, 2);
  EXPECT_EQ(records(), "I@2 XO1 50 50 64 48 0 72;T@2 50000,98000 a;");
}

TEST_F(Pdf, TemplateNumbersEveryPage) {
  const std::string pdf =
      make("<template><y=780><x=280>page <page> of <pages></template>first<newpage>second<newpage>third");
  pdftest_structure(pdf);
  const std::string path = pdftest_oracles(dir, pdf, 3);
  const char* words[] = {"first", "second", "third"};
  for (u32 p = 1; p <= 3; p++) {
    SCOPED_TRACE(p);
    const std::string t = pdftest_text(path, p);
    pdftest_wordsinorder(t, {words[p - 1], "page " + std::to_string(p) + " of 3"});
  }
}

// At 72 dpi a point is a pixel: the picture at res 72 lands pixel for pixel
// where our own copy puts it, and the rules on their rows.
TEST_F(Pdf, RenderedPageMatchesOurPicture) {
  const std::string pdf = make("<image=gui/pic.vx3,100,120,72><line=40,300,500,300,2.0,000000><y=400><hr>");
  const std::string path = pdftest_oracles(dir, pdf, 1);
  int st = -1;
  pdftest_run("pdftoppm -r 72 -singlefile '" + path + "' '" + dir.file("page") + "'", &st);
  ASSERT_EQ(st, 0);
  const std::string ppm = testutil_readfile(dir.file("page.ppm"));
  ASSERT_EQ(ppm.substr(0, 15), "P6\n595 842\n255\n");
  auto px = [&](int x, int y, int ch) { return u8(ppm[15 + (y * 595 + x) * 3 + ch]); };
  image ours, pic;
  image_init(&ours, &m);
  image_init(&pic, &m);
  image_create(&ours, 595, 842, PIXFMT_888, 0);
  image_clear(&ours, 0xFFFFFFFFu);
  ASSERT_EQ(image_loadvx3(&pic, picture.data(), u32(picture.size())), 1u);
  image_copyrect(&ours, &pic, 100, 120, 0, 0, 0, 0);
  image_drawline(&ours, 40, 300, 500, 300, 0xFF000000u);
  image_drawline(&ours, 50, 400, 545, 400, 0xFF000000u);
  // Its near edges exactly where ours are, the far ones at most a pixel out.
  for (int y = 121; y < 167; y += 9) {
    EXPECT_EQ(px(99, y, 0), 255) << y;
    EXPECT_EQ(px(100, y, 0), 0) << y;
    EXPECT_EQ(px(165, y, 0), 255) << y;
  }
  for (int x = 101; x < 163; x += 9) {
    EXPECT_EQ(px(x, 119, 2), 255) << x;
    EXPECT_EQ(px(x, 120, 2), 100) << x;
    EXPECT_EQ(px(x, 169, 2), 255) << x;
  }
  for (int y = 121; y < 120 + 47; y++)
    for (int x = 101; x < 100 + 63; x++)
      for (int ch = 0; ch < 3; ch++) {
        const int want = (image_getpixel(&ours, x, y) >> (16 - 8 * ch)) & 255;
        ASSERT_NEAR(px(x, y, ch), want, 2) << x << "," << y << " channel " << ch;
      }
  // The rules: the darkest row near each is the line's own (or the one
  // above, where the stroke's middle lies on the boundary), white beyond.
  for (int ry : {300, 400}) {
    ASSERT_EQ(image_getpixel(&ours, 200, ry), 0xFF000000u);
    int dark = ry - 3;
    for (int y = ry - 3; y <= ry + 3; y++)
      if (px(200, y, 0) < px(200, dark, 0)) dark = y;
    EXPECT_TRUE(dark == ry || dark == ry - 1) << ry << ": darkest row " << dark;
    EXPECT_LT(px(200, dark, 0), ry == 300 ? 128 : 255) << ry;
    EXPECT_EQ(px(200, ry - 3, 0), 255) << ry;
    EXPECT_EQ(px(200, ry + 2, 0), 255) << ry;
  }
  image_free(&pic);
  image_free(&ours);
}

TEST(PdfAlloc, MakingUnderRefusedPages) {
  pdfwriter w{};
  std::string markup = "<template><page></template>";
  for (int i = 0; i < 400; i++) markup += "word" + std::to_string(i) + " <b>bold</b><br>";
  allocfail_case k;
  k.setup = [&](memory* m) { pdf_init(&w, m); };
  u8* out = nullptr;
  u32 len = 0;
  k.op = [&] {
    out = pdf_make(&w, markup.c_str(), &len);
    return out != nullptr;
  };
  k.check = [&](bool ok) {
    if (ok) {
      EXPECT_GT(pdftest_structure(std::string(reinterpret_cast<char*>(out), len)), 19u + 3 * 6);
      memory_tfree(w.mem, out);
    }
    u8* again = pdf_make(&w, "x", &len);
    ASSERT_NE(again, nullptr);
    memory_tfree(w.mem, again);
  };
  k.teardown = [&] {
    pdf_free(&w);
    pool_freeall(&w.pl);
  };
  EXPECT_GT(allocfail_sweep(k), 0u);
}

}  // namespace
