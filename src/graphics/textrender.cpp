// Text renderer: glyphs of the current font drawn at the pen. Each glyph is
// clipped to the image once; inside the clip the fully covered pixels are
// stored directly and the edges go through the image library's blend.
#include <cstring>

#include "graphics/font.h"
#include "image/image.h"
#include "runtime/dbg.h"
#include "runtime/str.h"

namespace {

// Pen arithmetic wraps: advances come from font files, positions from scripts.
i32 add(i32 a, i32 b) { return static_cast<i32>(static_cast<u32>(a) + static_cast<u32>(b)); }

struct cliprect {
  i32 x0, y0, x1, y1;  // glyph-relative, x1 and y1 exclusive
  i32 gx, gy;          // glyph's top-left in the image
};

// False when nothing of the glyph lies inside the image.
bool clipglyph(const image* im, const fontglyph* g, i32 x, i32 y, cliprect* r) {
  // The position is stored before the visibility test and may be negative. Glyph column i lands in
  // image column gx + i, so the first visible column, x0, lands at 0 when the glyph hangs over the
  // left edge.
  r->gx = x;
  r->gy = y;
  // Worked in 64 bits so that neither the negated position nor position plus size can overflow.
  // With an image 100 wide and a glyph 10 wide, x = -3 gives columns 3 to 9, and x = 95 gives
  // columns 0 to 4.
  const i64 w = im->width, h = im->height;
  const i64 x0 = x < 0 ? -static_cast<i64>(x) : 0, y0 = y < 0 ? -static_cast<i64>(y) : 0;
  const i64 x1 = static_cast<i64>(x) + g->width > w ? w - x : g->width;
  const i64 y1 = static_cast<i64>(y) + g->height > h ? h - y : g->height;
  // This one test also covers an image without pixels, a glyph of zero width or height, and a
  // glyph wholly past any edge, where the range comes out empty.
  if (im->pixels == nullptr || x0 >= x1 || y0 >= y1) return false;
  r->x0 = static_cast<i32>(x0), r->y0 = static_cast<i32>(y0), r->x1 = static_cast<i32>(x1),
  r->y1 = static_cast<i32>(y1);
  return true;
}

// The bitmap lies at a byte offset from the glyph record itself, one byte per pixel, with rows
// width bytes apart and no padding.
const u8* bitmap(const fontglyph* g) { return reinterpret_cast<const u8*>(g) + g->bitmapoffset; }

i32 printtext(fontcache* c, image* im, const u16* text, bool type2) {
  const font* f = c->current;
  for (const u16* p = text; *p; p++) {
    const fontglyph* g = font_glyph(f, *p);
    // A character without a glyph draws nothing and leaves the pen alone, but still becomes the
    // previous character for kerning.
    if (g) {
      if (type2)
        textrender_drawglyphtype2(c, im, g);
      else
        textrender_drawglyph(c, im, g);
    }
    // Set only after the draw, which reads prevchar to kern this glyph against the one before it.
    c->prevchar = *p;
  }
  return c->penx;
}

i32 checkfont(const fontcache* c) {
  if (!c->current) return FONT_NOFONT;
  if (c->current->type != 1 && c->current->type != 2) return FONT_BADTYPE;
  return 0;
}

// Call only after checkfont has returned 0, since the current font is dereferenced here.
i32 printfrompen(fontcache* c, image* im, const u16* text) {
  // Keeps the last character of an earlier string out of the kerning. The continue functions skip
  // this step, so kerning carries over between their calls.
  c->prevchar = 0;
  return c->current->type == 2 ? textrender_continuetype2(c, im, text) : textrender_continue(c, im, text);
}

}  // namespace

// Each entry holds the previous character in its low 16 bits and a signed adjustment in its high
// 16. With prev 0x41, the entry 0xFFFE0041 gives -2. No match gives 0.
i32 textrender_kerning(const fontglyph* g, u16 prev) {
  if (g->kernoffset == 0) return 0;
  const u8* k = reinterpret_cast<const u8*>(g) + g->kernoffset;
  // The list carries no count: a zero word must end it.
  for (;; k += 4) {
    u32 e;
    // Copied by memcpy because a byte offset need not leave the entry aligned for a u32 read.
    std::memcpy(&e, k, 4);
    if (e == 0) return 0;
    if ((e & 0xFFFF) == prev) return static_cast<i16>(e >> 16);
  }
}

void textrender_drawglyph(fontcache* c, image* im, const fontglyph* g) {
  const i32 k = textrender_kerning(g, c->prevchar);
  cliprect r;
  const bool argb = im->fmt == PIXFMT_8888;
  if (im->fmt != PIXFMT_888 && !argb) {
    dbg_printf_i("tr2 fmt=%d\n", static_cast<i32>(im->fmt));
  } else if (clipglyph(im, g, add(add(c->penx, g->xoffset), k), add(c->peny, g->yoffset), &r)) {
    const u8* bits = bitmap(g);
    const u8* contrast = c->contrast;
    const u32 colour = c->colour, rgb = colour & 0xFFFFFFu;
    u32* pix = image_pix32(im);
    for (i32 j = r.y0; j < r.y1; j++) {
      // The row offset is computed in 64 bits so that a large row times the width does not wrap.
      const u8* src = bits + static_cast<u64>(j) * g->width;
      u32* row = pix + static_cast<u64>(r.gy + j) * im->width + r.gx;
      for (i32 i = r.x0; i < r.x1; i++) {
        // The contrast table turns the coverage byte into the alpha used below, and an alpha of 0
        // leaves the pixel as it was.
        const u32 t = contrast[src[i]];
        if (t == 0) continue;
        // Here the alpha is stored, not blended, and replaces the pixel. Alpha 0x80 with colour
        // 0xFF102030 stores 0x80102030.
        if (argb)
          row[i] = t << 24 | rgb;
        else if (t == 255)
          row[i] = colour;
        else
          image_setpixelalpha(im, r.gx + i, r.gy + j, colour, t);
      }
    }
  }
  // The pen moves even when the glyph was clipped away or the format refused, so layout does not
  // depend on what was visible.
  c->penx = add(c->penx, add(g->advance, k));
}

// Uses no contrast table and no blending: any nonzero bitmap byte stores the colour as it is.
void textrender_drawglyphtype2(fontcache* c, image* im, const fontglyph* g) {
  const i32 k = textrender_kerning(g, c->prevchar);
  cliprect r;
  if (im->fmt != PIXFMT_888) {
    dbg_printf_i("tr2 fmt=%d\n", static_cast<i32>(im->fmt));
  } else if (clipglyph(im, g, add(add(c->penx, g->xoffset), k), add(c->peny, g->yoffset), &r)) {
    const u8* bits = bitmap(g);
    u32* pix = image_pix32(im);
    for (i32 j = r.y0; j < r.y1; j++) {
      const u8* src = bits + static_cast<u64>(j) * g->width;
      u32* row = pix + static_cast<u64>(r.gy + j) * im->width + r.gx;
      for (i32 i = r.x0; i < r.x1; i++)
        if (src[i]) row[i] = c->colour;
    }
  }
  c->penx = add(c->penx, add(g->advance, k));
}

i32 textrender_continue(fontcache* c, image* im, const u16* text) { return printtext(c, im, text, false); }
i32 textrender_continuetype2(fontcache* c, image* im, const u16* text) { return printtext(c, im, text, true); }

i32 textrender_print(fontcache* c, image* im, i32 x, i32 y, u32 colour, const u16* text) {
  if (i32 bad = checkfont(c)) return bad;
  c->leftx = c->penx = x;
  c->topy = c->peny = y;
  c->rightlimit = c->bottomlimit = 99999;
  c->colour = colour;
  return printfrompen(c, im, text);
}

i32 textrender_printutf8(fontcache* c, image* im, i32 x, i32 y, u32 colour, const char* text) {
  if (!c->current) return FONT_NOFONT;
  // UTF-8 never needs more 16-bit units than it has bytes, so two bytes per input byte suffice,
  // with 100 spare for the terminator. "abc" gets 106 bytes, or 53 units.
  const u32 bytes = 2 * str_len(text) + 100;
  u16* w = static_cast<u16*>(memory_tmalloc(c->mem, bytes));
  if (!w) return FONT_NOMEMORY;
  str_utf8tow(text, w, bytes / 2);
  // An unsupported font type is found in this call, and its error is returned after the buffer is
  // freed.
  const i32 r = textrender_print(c, im, x, y, colour, w);
  memory_tfree(c->mem, w);
  return r;
}

// Pen and colour stay as earlier calls left them, but kerning starts afresh.
i32 textrender_printatpen(fontcache* c, image* im, const u16* text) {
  if (i32 bad = checkfont(c)) return bad;
  return printfrompen(c, im, text);
}

// Adds up the same advance and kerning as drawing does, without moving the pen. It starts from the
// stored prevchar and changes it, so a following continue call kerns against the last character
// measured.
i32 textrender_width(fontcache* c, const u16* text) {
  const font* f = c->current;
  if (!f) return 0;
  i32 w = 0;
  for (const u16* p = text; *p; p++) {
    if (const fontglyph* g = font_glyph(f, *p)) w = add(w, add(g->advance, textrender_kerning(g, c->prevchar)));
    c->prevchar = *p;
  }
  return w;
}

i32 textrender_textwidth(fontcache* c, const u16* text) {
  if (i32 bad = checkfont(c)) return bad;
  c->prevchar = 0;
  return textrender_width(c, text);
}
