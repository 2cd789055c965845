// The SVG writer reads the list with the same pass state as the rasteriser.
// Colours are written as six lower-case hex digits by hand: the formatter's
// %x is upper case.
#include "graphics/svg.h"

#include <string.h>

#include "graphics/vector.h"
#include "runtime/dbg.h"
#include "runtime/strbuf.h"
#include "storage/fileutil.h"

namespace {

// Walks a vector command list once and appends SVG text to a string buffer. svg_save owns such a
// buffer and saves it to a file; svg_savealt resets the pass, then reads commands one by one and
// finds each command's values in v. A path element stays open across moves and lines until an end,
// another begin or the end of the list closes it, while a line outside a path becomes its own
// element starting at lastx, lasty. The start tag is finished late, by svg_writeheader, with the
// size and background that v holds at that moment.
void addcolour(strbuf* sb, u32 rgb) {
  char hex[8];
  hex[0] = '#';
  // The shift runs from 20 down to 0, so the highest digit comes first: 0x12AB00 gives 12ab00.
  for (u32 i = 0; i < 6; i++) hex[1 + i] = "0123456789abcdef"[(rgb >> (20 - 4 * i)) & 15];
  hex[7] = 0;
  strbuf_addstr(sb, hex);
}

// fill-opacity as %d.%03u: small alphas give 0.000, large ones 1.000.
void addopacity(strbuf* sb, u32 a) {
  // Without the attribute the element keeps SVG's default opacity of 1.
  if (a == 0) return;
  i32 whole = 0, milli = 0;
  // Between the cut-offs the thousandths are truncated: alpha 5 gives 19, padded to 0.019, and 250
  // gives 0.980.
  if (a >= 251)
    whole = 1;
  else if (a > 4)
    milli = static_cast<i32>(a * 1000 / 255);
  strbuf_printf_ii(sb, "fill-opacity=\"%d.%03d\" ", whole, milli);
}

void addescaped(strbuf* sb, const char* tag, const char* text) {
  strbuf_printf_s(sb, "<%s>", tag);
  // A null text still yields the empty element. The tag goes out unescaped, so it must be a plain
  // name.
  if (text != nullptr) strbuf_addhtml(sb, text);
  strbuf_printf_s(sb, "</%s>", tag);
  strbuf_addline(sb, nullptr);
}

void closepath(strbuf* sb, bool z) {
  strbuf_addstr(sb, z ? "    Z\" />" : "\" />");
  strbuf_addline(sb, nullptr);
}

}  // namespace

void svg_writeheader(vectorgraphic* v, strbuf* sb, const char* title) {
  // Calls after the first do nothing, so element writers need not know whether the head is out.
  if (v->bgdone) return;
  v->bgdone = 1;
  strbuf_printf_ii(sb, "width=\"%08dpx\" height=\"%08dpx\"", static_cast<i32>(v->dimw), static_cast<i32>(v->dimh));
  strbuf_addline(sb, nullptr);
  strbuf_printf_ii(sb, "viewBox=\"0 0 %08d %08d\" ", static_cast<i32>(v->dimw), static_cast<i32>(v->dimh));
  if (!v->smooth) strbuf_addstr(sb, "shape-rendering=\"crispEdges\" ");
  strbuf_addline(sb, ">");
  addescaped(sb, "title", title);
  addescaped(sb, "desc", title);
  // SVG paints in document order, so the background must precede every drawn element.
  if (v->bgflag) {
    u32 c = v->bgcolor;
    strbuf_printf_iiiii(sb, "<rect width=\"%d\" height=\"%d\" style=\"fill:rgb(%d,%d,%d);\" />",
                        static_cast<i32>(v->dimw), static_cast<i32>(v->dimh), static_cast<i32>((c >> 16) & 0xFF),
                        static_cast<i32>((c >> 8) & 0xFF), static_cast<i32>(c & 0xFF));
    strbuf_addline(sb, nullptr);
  }
}

void svg_savealt(vectorgraphic* v, strbuf* sb, const char* title) {
  // Set before the first strbuf_addline, so that all lines match the explicit \n of the coordinate
  // lines.
  strcpy(sb->newline, "\n");
  vector_passreset(v);
  strbuf_addline(sb, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
  strbuf_addline(sb,
                 "<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\" "
                 "\"http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd\">");
  // This tag stays open: svg_writeheader adds the size attributes and the closing bracket.
  strbuf_addline(sb, "<svg xmlns=\"http://www.w3.org/2000/svg\"");
  strbuf_addline(sb, "xmlns:xlink=\"http://www.w3.org/1999/xlink\"");
  strbuf_addline(sb, "xmlns:ev=\"http://www.w3.org/2001/xml-events\"");
  strbuf_addline(sb, "version=\"1.1\" baseProfile=\"full\"");
  bool open = false;
  while (vector_readcmd(v)) {
    switch (v->op) {
      case VECOP_BEGIN:
        // A begin inside a path starts a new element; the old one stays as built.
        if (open) closepath(sb, false);
        svg_writeheader(v, sb, title);
        strbuf_addstr(sb, v->fill ? "<path stroke=\"none\" fill=\"" : "<path fill=\"none\" stroke=\"");
        addcolour(sb, v->color & 0xFFFFFF);
        strbuf_addstr(sb, "\" ");
        addopacity(sb, v->alpha);
        strbuf_addstr(sb, "d=\"");
        strbuf_addline(sb, nullptr);
        strbuf_printf_qq(sb, "    M %f %f\n", v->x, v->y);
        open = true;
        break;
      case VECOP_LINETO:
        if (open) {
          strbuf_printf_qq(sb, "    L %f %f\n", v->x, v->y);
          break;
        }
        svg_writeheader(v, sb, title);
        strbuf_printf_qq(sb, "<line x1=\"%f\" y1=\"%f\" ", v->lastx, v->lasty);
        strbuf_printf_qq(sb, "x2=\"%f\" y2=\"%f\" ", v->x, v->y);
        strbuf_addstr(sb, "stroke=\"");
        addcolour(sb, v->color & 0xFFFFFF);
        strbuf_addstr(sb, "\"  />");
        strbuf_addline(sb, nullptr);
        // The end point becomes the next start, so consecutive free lines join up.
        v->lastx = v->x;
        v->lasty = v->y;
        break;
      case VECOP_MOVETO:
        if (open) {
          strbuf_printf_qq(sb, "    M %f %f\n", v->x, v->y);
        } else {
          v->lastx = v->x;
          v->lasty = v->y;
        }
        break;
      case VECOP_END:
        if (open) closepath(sb, true);
        open = false;
        break;
      default:
        // Only a command that vector_passsetting turns down is logged, and the pass goes on.
        if (!vector_passsetting(v)) dbg_printf_i("vectorgraphic cmd=%d\n", static_cast<i32>(v->op));
        break;
    }
  }
  if (open) closepath(sb, false);
  svg_writeheader(v, sb, title);
  strbuf_addline(sb, "</svg>");
}

bool svg_save(vectorgraphic* v, const char* path, const char* title) {
  strbuf sb;
  strbuf_init(&sb, v->memory);
  svg_savealt(v, &sb, title);
  bool ok = strbuf_save(&sb, path);
  strbuf_free(&sb);
  return ok;
}
