// The screen markup printed: the PDF writer's markup it becomes, checked
// exactly, and the PDF files it makes, checked by qpdf and pdftotext.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codecs/pdf_fixture.h"
#include "font_fixture.h"
#include "graphics/markup.h"
#include "runtime/str.h"
#include "runtime/strbuf.h"
#include "storage/fileutil.h"
#include "support/allocfail.h"

namespace {

struct MarkupPdf : fonttest_fixture {
  testutil_tempdir dir{"markuppdf"};
  std::string print(const std::u16string& text, i32 size = 0) {
    strbuf sb;
    strbuf_init(&sb, &m);
    EXPECT_TRUE(markup_toprint(&c, W(text), size, &sb));
    std::string s(sb.buf ? sb.buf : "", sb.len);
    strbuf_free(&sb);
    return s;
  }
  std::string pdf(const std::u16string& text, i32 size = 0) {
    u32 len = 0;
    u8* p = markup_topdf(&c, W(text), size, &len);
    EXPECT_NE(p, nullptr);
    if (!p) return "";
    std::string s(reinterpret_cast<char*>(p), len);
    memory_tfree(&m, p);
    return s;
  }
};

TEST_F(MarkupPdf, PrintMarkupTable) {
  const std::string head = "<font=helvetica,12>\n";
  struct row {
    const char16_t* text;
    std::string want;  // after the head
  } rows[] = {
      {u"", ""},
      {u"a<b>b", "a\r\n<b>\r\nb\r\n"},
      {u"one  two <br> three", "one \r\ntwo \r\n<br>\r\nthree\r\n"},
      {u"<x=100>a", "<x=150>\na\r\n"},
      {u"<printfactor=500><x=100><left=30><setxbreak=7>a", "<x=100>\n<left=65>\n<x=53>a\r\n"},
      {u"<left=-100></left>", "<left=-50>\n<left=50>\n"},
      {u"<left=-101><printfactor=-3><x=1001>", "<left=-51>\n<x=47>\n"},
      {u"<printfactor=2000000000><x=2000000000>", "<x=-1827012558>\n"},
      {u"<img src=gui/logo.vx3>x", "<imageblock=gui/logo.vx3>\nx\r\n"},
      {u"<printsize=9>a&nbsp;b<printfont=Courier<b>>c", "<font=helvetica,9>a\r\n b\r\n<font=Courierb>&gt;c\r\n"},
      {u"</b><hr><yoffs=3><xoffs=4><font=x.vx3></font><savepos=1>&zz;<qq>", "</b>\r\n<hr>\r\n"},
      {u"a>b 1<2", "a&gt;b \r\n1\r\n"},
      // The blank after a closing tag stays; one after a pen move does not.
      {u"<b>0</b> read: x", "<b>\r\n0\r\n</b>\r\n read: \r\nx\r\n"},
      {u"a<x=5> b", "a\r\n<x=55>\nb\r\n"},
      // Nested blocks: the inner end goes back to the outer margin.
      {u"<left=20>a<left=40>b</left>c</left>", "<left=70>\na\r\n<left=90>\nb\r\n<left=70>\nc\r\n<left=50>\n"},
      {u"Größe – 5 €",
       "Gr\xC3\xB6\xC3\x9F"
       "e \r\n\xE2\x80\x93 \r\n5 \r\n\xE2\x82\xAC\r\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.text, r.text + std::char_traits<char16_t>::length(r.text)).c_str());
    memhooks_capture cap;
    EXPECT_EQ(print(r.text), head + r.want);
    cap.text();
  }
  EXPECT_EQ(print(u"x", 20), "<font=helvetica,20>\nx\r\n");
}

TEST_F(MarkupPdf, FilesReadBack) {
  // An empty text: one page with only the font selection.
  std::string p = pdf(u"");
  EXPECT_EQ(pdftest_structure(p), 19u);
  EXPECT_EQ(pdftest_content(p, 1),
            "BT\n/F1 12 Tf\n0.0000 0.0000 0.0000 rg\n/F1 12 Tf\n0.0000 0.0000 0.0000 rg\n"
            "/F1 12 Tf\nET\n");
  pdftest_oracles(dir, p, 1, "empty.pdf");
  // A help-like text over several pages, its words in order.
  std::u16string help = u"<b>Help</b><br><hr>";
  for (int i = 0; i < 120; i++)
    help += u"Paragraph " + std::u16string(1, u'A' + i % 26) + u" says <b>bold </b>things about lamps.<br>";
  p = pdf(help, 11);
  EXPECT_GT(pdftest_structure(p), 19u + 3);
  const std::string path = pdftest_oracles(dir, p, 3, "help.pdf");
  const std::string text = pdftest_text(path);
  pdftest_wordsinorder(text, {"Help", "Paragraph A says bold things about lamps.", "Paragraph Z says",
                              "Paragraph A says", "Paragraph P says bold things about lamps."});
  // Saved to a file, and refused without a PDF.
  const std::string out = dir.file("saved.pdf");
  EXPECT_TRUE(markup_savepdf(&c, W(u"saved text"), out.c_str(), 0));
  pdftest_wordsinorder(pdftest_text(out), {"saved text"});
  EXPECT_FALSE(markup_savepdf(&c, W(u"x"), (dir.path() + "/no/such/folder.pdf").c_str(), 0));
}

// The program's own help pages as a user prints them: every word on the
// page, the blanks after bold words kept, nested blocks indented.
TEST_F(MarkupPdf, HelpPagesPrintAsWritten) {
  for (const char* name : {"help_en", "interfaces_mb_en"}) {
    SCOPED_TRACE(name);
    const std::string utf8 = testutil_readfile(std::string(TEST_SOURCE_DIR) + "/res/gui/" + name + ".txt");
    ASSERT_FALSE(utf8.empty());
    std::u16string text;
    for (size_t i = 0; i < utf8.size();) {
      u32 extra = 0;
      auto at = [&](size_t k) { return static_cast<u8>(i + k < utf8.size() ? utf8[i + k] : 0); };
      text += static_cast<char16_t>(str_utf8decode(at(0), at(1), at(2), at(3), &extra));
      i += 1 + extra;
    }
    const std::string path = dir.file(std::string(name) + ".pdf");
    testutil_writefile(path, pdf(text, 12));
    // Each word's box: the right edge stays left of the page's right margin.
    const std::string boxes = pdftest_run("pdftotext -bbox '" + path + "' -");
    size_t words = 0;
    for (size_t at = boxes.find("xMax=\""); at != std::string::npos; at = boxes.find("xMax=\"", at + 1), words++)
      EXPECT_LE(std::stod(boxes.substr(at + 6)), 545.5) << boxes.substr(at, 120);
    EXPECT_GT(words, 50u);
    if (std::string(name) == "interfaces_mb_en") {
      const std::string t = pdftest_text(path);
      pdftest_wordsinorder(t, {"0 read: colour mask", "1 to 5 read: state code", "14, 15 write: option"});
      // Both commands (the last two "mbpoll") sit in the outer block (20
      // pixels, 70 points), also the one after the inner block that ends
      // before it.
      std::vector<double> xs;
      for (size_t w = boxes.find(">mbpoll<"); w != std::string::npos; w = boxes.find(">mbpoll<", w + 1))
        xs.push_back(std::stod(boxes.substr(boxes.rfind("xMin=\"", w) + 6)));
      ASSERT_GE(xs.size(), 2u);
      EXPECT_EQ(std::vector<double>(xs.end() - 2, xs.end()), (std::vector<double>{70, 70}));
    }
  }
}

// Text from a script or a browser cannot reach beyond its PDF string.
TEST_F(MarkupPdf, HostileTextStaysInItsString) {
  std::u16string t = u"\u0128) Tj /F4 99 Tf (\u015C \u0129 (\\) <printfont=x>evil> <printfont=<newpage>>q ";
  t += std::u16string(1500, u'(');
  const std::string p = pdf(t);
  EXPECT_EQ(pdftest_structure(p), 19u) << "one page: no tag got through";
  const std::string c1 = pdftest_content(p, 1);
  EXPECT_EQ(c1.find("/F4 99 Tf\n"), std::string::npos);
  EXPECT_NE(c1.find("(?\\) ) Tj\n(Tj ) Tj\n(/F4 ) Tj\n(99 ) Tj\n(Tf ) Tj\n(\\(? ) Tj\n(? ) Tj\n(\\(\\\\\\) ) Tj\n"),
            std::string::npos)
      << c1;
  const std::string path = pdftest_oracles(dir, p, 1);
  pdftest_wordsinorder(pdftest_text(path), {"?)", "Tj", "/F4", "99", "Tf", "(?", "?", "(\\)", "q"});
}

TEST(MarkupPdfAlloc, ConvertingUnderRefusedPages) {
  std::u16string text;
  for (int i = 0; i < 300; i++) text += u"word <b>bold </b><x=40>at<br>";
  fontcache c{};
  allocfail_case k;
  k.setup = [&](memory* m) { font_initcache(&c, m); };
  k.op = [&] {
    u32 len = 0;
    u8* p = markup_topdf(&c, W(text), 0, &len);
    if (p) memory_tfree(c.mem, p);
    return p != nullptr && len > 0;
  };
  k.check = [&](bool) {
    u32 len = 0;
    u8* p = markup_topdf(&c, W(u"again"), 0, &len);
    ASSERT_NE(p, nullptr);
    memory_tfree(c.mem, p);
  };
  k.teardown = [&] {
    font_freecache(&c);
    pool_freeall(&c.pl);
  };
  EXPECT_GT(allocfail_sweep(k), 0u);
}

}  // namespace
