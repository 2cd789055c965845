// image text: the built-in 6x13 glyphs, set bits only, with wrap, stop or cut at the right edge.
#include "image/image.h"
#include "runtime/glyph6x13.h"

namespace {

// The positions are unsigned on purpose: a negative start or an image
// narrower than a glyph makes the edge tests wrap around, and text that
// scripts lay out relies on exactly that behaviour.
template <class P>
u32 print6x13(const image* im, i32 x, i32 y, const u16* text, i32 wrap, bool wrapafter, const P& put) {
  const u8* font = image_getfont6x13();
  const u32 x0 = static_cast<u32>(x);
  u32 cx = x0, cy = static_cast<u32>(y);
  if (text == nullptr || im->pixels == nullptr) return cy;
  // For an image 60 wide this is 54, the last column where a whole glyph still fits.
  const u32 edge = im->width - 6;
  bool skip = false;
  for (;; text++) {
    const u16 c = *text;
    if (c == 0) return cy;
    if (c == 10) {
      cy += 13;
      cx = x0;
      skip = false;
      continue;
    }
    // These characters draw nothing and take up no width. After a cut, everything up to the next
    // line feed is dropped here.
    if (c == 13 || skip || c < 32 || c > 255) continue;
    const u8* g = font + (c - GLYPH6X13_FIRST) * GLYPH6X13_ROWS;
    for (u32 r = 0; r < GLYPH6X13_ROWS; r++) {
      u32 py = cy + r;
      // A row above the image has wrapped to a huge py and fails the same test as one below it:
      // with y = -3, rows 0 to 2 are skipped and row 3 lands on py 0.
      if (py >= im->height || g[r] == 0) continue;
      for (u32 k = 0; k < 6; k++) {
        u32 px = cx + k;
        // Bit 5 of the row byte is the leftmost of the six columns.
        if ((g[r] & (0x20 >> k)) != 0 && px < im->width) put(px, py);
      }
    }
    cx += 6;
    // The test follows the drawing, so each line gets at least one glyph slot. At width 60 from x
    // 0, the strict form lets a tenth glyph start at 54; the other form ends the line after nine.
    if (wrapafter ? cx > edge : cx >= edge) {
      if (wrap == 1) return cy;
      if (wrap == 2) {
        skip = true;
        continue;
      }
      cy += 13;
      // Only automatic wrapping stops here; explicit line feeds may run past the bottom, where the
      // row test clips them.
      if (cy >= im->height - 13) return cy;
      cx = x0;
    }
  }
}

}  // namespace

u32 image_print6x13_888(image* im, i32 x, i32 y, u32 colour, const u16* text, i32 wrap) {
  u32* p = image_pix32(im);
  const u64 w = im->width;
  return print6x13(im, x, y, text, wrap, true, [&](u32 px, u32 py) { p[w * py + px] = colour; });
}

u32 image_print6x13_444(image* im, i32 x, i32 y, u32 colour, const u16* text, i32 wrap) {
  u16* p = image_pix16(im);
  const u64 w = im->width;
  // The colour must already be in the image's 16-bit format: the upper half is dropped, not
  // converted.
  const u16 c = static_cast<u16>(colour);
  return print6x13(im, x, y, text, wrap, false, [&](u32 px, u32 py) { p[w * py + px] = c; });
}

u32 image_print6x13_8(image* im, i32 x, i32 y, u32 colour, const u16* text, i32 wrap) {
  u8* p = image_pix8(im);
  const u64 w = im->width;
  const u8 c = static_cast<u8>(colour);
  return print6x13(im, x, y, text, wrap, false, [&](u32 px, u32 py) { p[w * py + px] = c; });
}

u32 image_print6x13_1(image* im, i32 x, i32 y, u32 colour, const u16* text, i32 wrap) {
  u8* p = image_pix8(im);
  const u64 ll = im->linelength;
  return print6x13(im, x, y, text, wrap, false, [&](u32 px, u32 py) {
    // The line length counts bits here: px 10 is byte 1 of its row, mask 0x20.
    u8* b = p + (ll * py) / 8 + px / 8;
    u8 bit = static_cast<u8>(0x80 >> (px % 8));
    if (colour != 0)
      *b |= bit;
    else
      *b &= static_cast<u8>(~bit);
  });
}

u32 image_print6x13_38(image* im, i32 x, i32 y, u32 colour, const u16* text, i32 wrap) {
  u8* p = image_pix8(im);
  // Each row starts with one extra byte, which the + 1 below steps over and leaves untouched.
  const u64 row = u64(im->width) + 1;
  const u8 c = static_cast<u8>(colour);
  return print6x13(im, x, y, text, wrap, false, [&](u32 px, u32 py) { p[row * py + px + 1] = c; });
}

u32 image_print6x13_34(image* im, i32 x, i32 y, u32 colour, const u16* text, i32 wrap) {
  u8* p = image_pix8(im);
  const u64 row = u64(im->linelength) + 1;
  // Masked so that the colour cannot spill into the neighbouring pixel's half of the byte.
  const u8 c = static_cast<u8>(colour & 15);
  return print6x13(im, x, y, text, wrap, false, [&](u32 px, u32 py) {
    // Even pixels take the high half: px 5 is the low half of byte 3, counting the row's leading
    // byte as 0.
    u8* b = p + row * py + px / 2 + 1;
    *b = (px & 1) == 0 ? static_cast<u8>((*b & 0x0F) | (c << 4)) : static_cast<u8>((*b & 0xF0) | c);
  });
}

u32 image_print6x13(image* im, i32 x, i32 y, u32 colour, const u16* text, i32 wrap) {
  switch (im->fmt) {
    case PIXFMT_888:
    case PIXFMT_1888:
    case PIXFMT_8888: return image_print6x13_888(im, x, y, colour, text, wrap);
    case PIXFMT_444:
    case PIXFMT_1444:
    case PIXFMT_4444: return image_print6x13_444(im, x, y, colour, text, wrap);
    case PIXFMT_8: return image_print6x13_8(im, x, y, colour, text, wrap);
    case PIXFMT_1: return image_print6x13_1(im, x, y, colour, text, wrap);
    case PIXFMT_38: return image_print6x13_38(im, x, y, colour, text, wrap);
    case PIXFMT_34: return image_print6x13_34(im, x, y, colour, text, wrap);
    // Other formats draw nothing and give 0, not y.
    default: return 0;
  }
}
