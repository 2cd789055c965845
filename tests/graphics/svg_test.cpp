// The SVG writer: exact texts for small lists, well-formed documents for odd
// lists (xmllint), and an independent renderer (rsvg-convert) drawing our
// documents like our own rasteriser does.
#include "graphics/svg.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "graphics/vector.h"
#include "runtime/strbuf.h"
#include "support/testutil.h"
#include "vector_fixture.h"

namespace {

// Adds text() to the vector fixture: it writes the fixture's list v as SVG into a string buffer on
// the fixture's memory object m and hands back a copy, so tests can compare whole documents.
struct Svg : vectortest_fixture {
  std::string text(const char* title = "svg") {
    strbuf sb;
    strbuf_init(&sb, &m);
    svg_savealt(&v, &sb, title);
    // Copied by length before strbuf_free releases the buffer; the literal stands in when no
    // buffer was allocated.
    std::string s(sb.buf != nullptr ? sb.buf : "", sb.len);
    strbuf_free(&sb);
    return s;
  }
};

// The start of each expected document. It stops inside the svg start tag, so a case's expect must
// begin with the width attribute and close that tag itself.
const char* PROLOG =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\" \"http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd\">\n"
    "<svg xmlns=\"http://www.w3.org/2000/svg\"\n"
    "xmlns:xlink=\"http://www.w3.org/1999/xlink\"\n"
    "xmlns:ev=\"http://www.w3.org/2001/xml-events\"\n"
    "version=\"1.1\" baseProfile=\"full\"\n";

// Checks well-formedness only. The prolog names a DTD by URL, and --nonet keeps xmllint from
// fetching it. Any non-zero status counts as a failure, so a machine without xmllint fails here
// too, with its message dropped.
bool xmlok(const std::string& doc) {
  testutil_tempdir dir("svg");
  std::string path = dir.file("doc.svg");
  testutil_writefile(path, doc);
  return std::system(("xmllint --noout --nonet '" + path + "' 2>/dev/null").c_str()) == 0;
}

struct textcase {
  const char* name;
  std::function<void(vectorgraphic*)> build;
  const char* title;
  std::string expect;  // after the prolog
};

TEST_F(Svg, SmallListsGiveExactDocuments) {
  const textcase cases[] = {
      {"filled path at 128, free line after a move, background, smooth off, 640 x 480",
       [](vectorgraphic* g) {
         vector_dimension(g, 640, 480);
         vector_nosmooth(g);
         vector_background(g, 0x102030);
         vector_color(g, 0xAB00CD);
         // The expected opacity is cut to three digits, not rounded: 128 / 255 = 0.50196 gives
         // 0.501.
         vector_alpha(g, 128);
         vector_fill(g);
         // Takes 16.16 fixed point, unlike the whole-pixel calls below: (20 << 16) + 0x8000 is
         // 20.5, written as 20.5000, while whole coordinates get no fraction.
         vector_beginpathfix(g, 10 << 16, (20 << 16) + 0x8000);
         vector_drawlineto(g, 30, 20);
         vector_drawlineto(g, 20, 40);
         // Ending the path adds a line back to its first point, hence the second "10 20.5000"
         // before the Z.
         vector_endpath(g);
         vector_smooth(g);  // too late for the head
         vector_moveto(g, 1, 2);
         vector_drawlineto(g, -3, 4);
       },
       "svg",
       "width=\"00000640px\" height=\"00000480px\"\n"
       "viewBox=\"0 0 00000640 00000480\" shape-rendering=\"crispEdges\" >\n"
       "<title>svg</title>\n<desc>svg</desc>\n"
       "<rect width=\"640\" height=\"480\" style=\"fill:rgb(16,32,48);\" />\n"
       "<path stroke=\"none\" fill=\"#ab00cd\" fill-opacity=\"0.501\" d=\"\n"
       "    M 10 20.5000\n    L 30 20\n    L 20 40\n    L 10 20.5000\n    Z\" />\n"
       "<line x1=\"1\" y1=\"2\" x2=\"-3\" y2=\"4\" stroke=\"#ab00cd\"  />\n"
       "</svg>\n"},
      {"an empty list still closes its start tag", [](vectorgraphic*) {}, "svg",
       "width=\"00001000px\" height=\"00001000px\"\nviewBox=\"0 0 00001000 00001000\" >\n"
       "<title>svg</title>\n<desc>svg</desc>\n</svg>\n"},
      {"a path left open, default green, alphas 3 and 252, escaped title",
       [](vectorgraphic* g) {
         // Alphas close to either end snap to it: 3 gives 0.000 rather than 0.011, and 252 gives
         // 1.000 rather than 0.988.
         vector_alpha(g, 3);
         vector_beginpath(g, 1, 1);
         vector_drawlineto(g, 2, 2);
         vector_endpath(g);
         vector_alpha(g, 252);
         // This path is never ended. The writer must still close the d attribute and the element,
         // but adds neither a closing line nor a Z.
         vector_beginpath(g, 5, 5);
         // Inside an open path a move becomes another M of the same element; outside one, as in
         // the first case, it sets the start of a separate line element.
         vector_moveto(g, 6, 6);
         vector_drawlineto(g, 7, 6);
       },
       "a<b & \"c\">",
       "width=\"00001000px\" height=\"00001000px\"\nviewBox=\"0 0 00001000 00001000\" >\n"
       "<title>a&#60;b &#38; &#34;c&#34;&#62;</title>\n<desc>a&#60;b &#38; &#34;c&#34;&#62;</desc>\n"
       "<path fill=\"none\" stroke=\"#00ff00\" fill-opacity=\"0.000\" d=\"\n"
       "    M 1 1\n    L 2 2\n    L 1 1\n    Z\" />\n"
       "<path fill=\"none\" stroke=\"#00ff00\" fill-opacity=\"1.000\" d=\"\n"
       "    M 5 5\n    M 6 6\n    L 7 6\n\" />\n"
       "</svg>\n"},
  };
  for (const textcase& c : cases) {
    // Brings back the defaults, so that nothing carries over: the empty list expects 1000 x 1000
    // although the case before it set 640 x 480.
    vector_reset(&v);
    c.build(&v);
    std::string doc = text(c.title);
    EXPECT_EQ(doc, PROLOG + c.expect) << c.name;
    EXPECT_TRUE(xmlok(doc)) << c.name;
  }
}

TEST_F(Svg, SavesToAFile) {
  testutil_tempdir dir("svg");
  vector_fill(&v);
  vector_circle(&v, 50, 50, 20);
  ASSERT_TRUE(svg_save(&v, dir.file("c.svg").c_str(), "svg"));
  // text() uses the title "svg" by default, and svg_save above must be given the same one, because
  // the title is part of the document.
  EXPECT_EQ(testutil_readfile(dir.file("c.svg")), text());
}

// Renders our document with rsvg-convert and compares it with our own render
// of the same list through python3 (PIL reads both).
const char* COMPARE =
    "from PIL import Image\n"
    "a = Image.open(sys.argv[1]).convert('RGBA')\n"
    "w, h = a.size\n"
    "ours = bytes.fromhex(sys.stdin.read().strip())\n"
    "pa = a.load()\n"
    "inter = union = far = 0\n"
    "mine = [[ours[4*(y*w+x)+3] >= 128 for x in range(w)] for y in range(h)]\n"
    "def near(x, y):\n"
    "  v = mine[y][x]\n"
    "  for dy in (-1, 0, 1):\n"
    "    for dx in (-1, 0, 1):\n"
    "      if 0 <= x+dx < w and 0 <= y+dy < h and mine[y+dy][x+dx] != v: return True\n"
    "  return False\n"
    "colour = alpha = 0\n"
    "for y in range(h):\n"
    "  for x in range(w):\n"
    "    o = mine[y][x]; t = pa[x, y][3] >= 128\n"
    "    inter += o and t; union += o or t\n"
    "    if o != t and not near(x, y): far += 1\n"
    "    inside = all(0 <= x+dx < w and 0 <= y+dy < h and mine[y+dy][x+dx] for dx in (-2,0,2) for dy in (-2,0,2))\n"
    "    if inside:\n"
    "      r, g, b, al = pa[x, y]; i = 4*(y*w+x)\n"
    "      mr, mg, mb, ma = ours[i+2], ours[i+1], ours[i], ours[i+3]\n"
    "      if ma == 255 and (r, g, b, al) != (mr, mg, mb, 255): colour += 1\n"
    "      if 100 < ma < 160 and abs(al - ma) > 1: alpha += 1\n"
    "print('%.4f %d %d %d' % (inter / max(union, 1), far, colour, alpha))\n";

TEST_F(Svg, AnotherRendererDrawsWhatWeDraw) {
  // Without the other renderer there is nothing to compare with, so the test is skipped rather
  // than failed.
  if (std::system("command -v rsvg-convert >/dev/null 2>&1") != 0) GTEST_SKIP() << "rsvg-convert missing";
  struct oraclecase {
    const char* name;
    std::function<void(vectorgraphic*)> build;
  } cases[] = {
      {"circle",
       [](vectorgraphic* g) {
         vector_fill(g);
         vector_circle(g, 48, 48, 30);
       }},
      {"star with a hole at alpha 128",
       [](vectorgraphic* g) {
         vector_color(g, 0x2040FF);
         vector_alpha(g, 128);
         vector_fill(g);
         for (i32 k = 0; k < 5; k++) {
           i32 s, c;
           // Steps of 144 degrees visit every second corner of a pentagon, so the edges cross and
           // the middle is wound twice; both renderers must apply the same fill rule there. Angles
           // are 16.16 degrees, and -90 puts the first point at the top, as y grows downwards.
           fix16_sincos((k * 144 - 90) * 65536, &s, &c);
           // s and c are 16.16 already, so a plain factor of 44 keeps the scale. For k = 0 the
           // sine is -1 and the point is (48, 50 - 44) = (48, 6).
           i32 x = (48 << 16) + 44 * c, y = (50 << 16) + 44 * s;
           if (k == 0)
             vector_beginpathfix(g, x, y);
           else
             vector_lineto(g, x, y);
         }
         vector_endpath(g);
       }},
      {"stroked polyline",
       [](vectorgraphic* g) {
         vector_color(g, 0xFF8000);
         vector_linewidth(g, 5);
         vector_beginpath(g, 10, 80);
         vector_drawlineto(g, 30, 12);
         vector_drawlineto(g, 60, 70);
         vector_drawlineto(g, 86, 20);
         vector_endpath(g);
       }},
      {"arc path",
       [](vectorgraphic* g) {
         vector_color(g, 0x00C0C0);
         vector_fill(g);
         vector_beginpath(g, 10, 50);
         vector_drawarcto(g, 86, 50, 40, 30, 20, 1, 1);
         vector_drawlineto(g, 48, 88);
         vector_endpath(g);
       }},
  };
  testutil_tempdir dir("svgoracle");
  for (const auto& c : cases) {
    vector_reset(&v);
    // Must follow the reset, which restores the default size. The script takes width and height
    // from the PNG and indexes our pixels with them, so the document and the canvas below must
    // both be 96 x 96.
    vector_dimension(&v, 96, 96);
    c.build(&v);
    std::string svgpath = dir.file("o.svg"), png = dir.file("o.png");
    ASSERT_TRUE(svg_save(&v, svgpath.c_str(), "svg"));
    ASSERT_EQ(std::system(("rsvg-convert -o '" + png + "' '" + svgpath + "'").c_str()), 0) << c.name;
    canvas(96, 96);
    vector_render(&v, &im);
    // Our pixels go to the script as hex text on its standard input: 96 * 96 * 4 bytes become
    // 73728 digits. The script reads each pixel as blue, green, red, alpha.
    std::string hex;
    const u8* b = static_cast<const u8*>(im.pixels);
    char two[3];
    for (u32 i = 0; i < 96 * 96 * 4; i++) {
      snprintf(two, sizeof two, "%02x", b[i]);
      hex += two;
    }
    std::string out;
    // PIL is Debian's: another python3 first in PATH hands over to the system one.
    std::string script = std::string(
                             "import os, sys\n"
                             "try:\n  import PIL\nexcept ImportError:\n"
                             "  if os.path.exists('/usr/bin/python3') and sys.executable != '/usr/bin/python3':\n"
                             "    os.execv('/usr/bin/python3', ['/usr/bin/python3'] + sys.argv)\n"
                             "  raise\n"
                             "sys.argv = ['', '") +
                         png + "']\n" + COMPARE;
    ASSERT_TRUE(testutil_python(script, hex, &out)) << c.name;
    double iou = 0;
    int far = 0, colour = 0, alpha = 0;
    // The order must match the script's final print.
    ASSERT_EQ(sscanf(out.c_str(), "%lf %d %d %d", &iou, &far, &colour, &alpha), 4) << out;
    // Antialiasing may differ along edges, so the shapes need only overlap by 98 percent of their
    // union. Two empty pictures score 0 and fail.
    EXPECT_GE(iou, 0.98) << c.name;
    // Counts pixels covered in one picture only that do not touch an edge of ours, so here no
    // difference is allowed.
    EXPECT_EQ(far, 0) << c.name;
    EXPECT_EQ(colour, 0) << c.name;
    // Taken well inside the shape, where our alpha lies between 100 and 160; the script already
    // lets the two alphas differ by 1.
    EXPECT_EQ(alpha, 0) << c.name;
  }
}

}  // namespace
