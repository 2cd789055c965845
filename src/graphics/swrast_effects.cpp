// swrast: rotation with a colour key, the cross-fade of two sources and the
// 6x13 text cells. Each draws only inside the destination and starts its
// stepping at the first visible pixel.
#include "graphics/swrast.h"
#include "runtime/dbg.h"
#include "runtime/glyph6x13.h"
#include "runtime/smallmath.h"

namespace {

// The pitch counts pixels, since it is added to a typed pointer, and nothing is range-checked, so
// callers must settle the coordinates first.
inline u32* px32(const swrastsurface& s, i64 x, i64 y) { return s.pixels32 + static_cast<u64>(y) * s.pitch + x; }
inline u16* px16(const swrastsurface& s, i64 x, i64 y) { return s.pixels16 + static_cast<u64>(y) * s.pitch + x; }

inline i64 clampi(i64 v, i64 lo, i64 hi) { return v < lo ? lo : v > hi ? hi : v; }

}  // namespace

void swrast_bltrotalphazero(swrast* sw, i32 x, i32 y, i32 w, i32 h, i32 angle, i32 cx, i32 cy) {
  if (!swrast_is888(sw->dst.fmt))
    return dbg_printf_i("error bltrotalphazero dstfmt %u\n", static_cast<i32>(sw->dst.fmt));
  if (!swrast_is888(sw->src.fmt))
    return dbg_printf_i("error bltrotalphazero srcfmt %u\n", static_cast<i32>(sw->src.fmt));
  if (w <= 0 || h <= 0) return;
  // The remainder keeps the sign of the angle, so -90 stays -90 here and becomes 270 below, which
  // leaves 0 to 359 for the table-style calls.
  i32 deg = angle % 360;
  if (deg < 0) deg += 360;
  i64 c = math_cosdeg(deg), s = math_sindeg(deg);
  // The mapping M(i, j) = (cx + ((i - cx)c - (j - cy)s) / 100000, cy + ((i - cx)s + (j - cy)c) / 100000).
  auto mu = [&](i64 i, i64 j) { return cx + ((i - cx) * c - (j - cy) * s) / 100000; };
  auto mv = [&](i64 i, i64 j) { return cy + ((i - cx) * s + (j - cy) * c) / 100000; };
  i64 ci[4] = {0, w - 1, 0, w - 1}, cj[4] = {0, 0, h - 1, h - 1};
  i64 bx0 = INT64_MAX, by0 = INT64_MAX, bx1 = INT64_MIN, by1 = INT64_MIN;
  for (int k = 0; k < 4; k++) {
    i64 u = mu(ci[k], cj[k]), v = mv(ci[k], cj[k]);
    bx0 = u < bx0 ? u : bx0;
    bx1 = u > bx1 ? u : bx1;
    by0 = v < by0 ? v : by0;
    by1 = v > by1 ? v : by1;
  }
  // The box's part inside the destination, in box coordinates.
  i64 i0 = clampi(bx0, -static_cast<i64>(x), INT64_MAX),
      i1 = clampi(bx1, INT64_MIN, sw->dst.width - 1 - static_cast<i64>(x));
  // The first row is raised to at least -y and the last lowered to height - 1 - y; a box wholly
  // outside leaves j0 above j1 and the loop draws nothing.
  i64 j0 = clampi(by0, -static_cast<i64>(y), INT64_MAX),
      j1 = clampi(by1, INT64_MIN, sw->dst.height - 1 - static_cast<i64>(y));
  // Reads are bounded by the smaller of the requested size and the source surface, so an oversized
  // w or h can't reach past the source pixels.
  i64 uw = w < static_cast<i64>(sw->src.width) ? w : sw->src.width,
      vh = h < static_cast<i64>(sw->src.height) ? h : sw->src.height;
  for (i64 j = j0; j <= j1; j++) {
    // These are the undivided numerators of M at the row's first visible pixel. Adding c and s per
    // pixel steps them exactly, and because the division is done on a copy, no rounding error
    // builds up along the row.
    i64 un = (i0 - cx) * c - (j - cy) * s, vn = (i0 - cx) * s + (j - cy) * c;
    u32* d = px32(sw->dst, x + i0, y + j);
    for (i64 i = i0; i <= i1; i++, d++, un += c, vn += s) {
      i64 u = cx + un / 100000, v = cy + vn / 100000;
      if (u < 0 || u >= uw || v < 0 || v >= vh) continue;
      u32 p = *px32(sw->src, u, v);
      // The key is the whole 32-bit word, so a black pixel with a nonzero top byte is still drawn.
      if (p != 0) *d = p;
    }
  }
}

void swrast_blt2imagesalpha(swrast* sw, i32 dx, i32 dy, i32 sx, i32 sy, i32 w, i32 h, i32 s2x, i32 s2y, u32 alpha) {
  // The second source gets weight a and the first gets b; together they make 255, not 256, so two
  // wide bytes of 255 give 65025 >> 8 = 254.
  u32 df = sw->dst.fmt, sf = sw->src.fmt, s2f = sw->src2.fmt, a = alpha & 0xFF, b = 255 - a;
  bool wide = swrast_is888(df) && swrast_is888(sf);
  if (!wide && !(df == 565 && sf == 565))
    return dbg_printf_ii("blt2imagesalpha src=%d dst=%d\n", static_cast<i32>(sf), static_cast<i32>(df));
  // The second source is read with the first one's pixel size.
  if (wide ? !swrast_is888(s2f) : s2f != 565)
    return dbg_printf_ii("blt2imagesalpha src2=%d dst=%d\n", static_cast<i32>(s2f), static_cast<i32>(df));
  if (w <= 0 || h <= 0) return;
  for (i32 j = 0; j < h; j++) {
    if (wide) {
      const u32* s = px32(sw->src, sx, sy + j);
      const u32* t = px32(sw->src2, s2x, s2y + j);
      u32* d = px32(sw->dst, dx, dy + j);
      // The kernel counts pairs of pixels: with w = 7 it covers pixels 0 to 5, and the odd last
      // one is blended on its own below.
      swrast_blend2rows(s, t, d, static_cast<u32>(w) / 2, b, a);
      if (w & 1) d[w - 1] = swrast_blend(t[w - 1], s[w - 1], a);
      continue;
    }
    const u16* s = px16(sw->src, sx, sy + j);
    const u16* t = px16(sw->src2, s2x, s2y + j);
    u16* d = px16(sw->dst, dx, dy + j);
    for (i32 i = 0; i < w; i++) {
      u32 r = 0;
      // The mask walks red, green, blue, then 0 to stop. Each product is cut back to its field
      // before the sum, so fractions are lost separately: blue 31 in both sources at a = 128 gives
      // 15 + 15 = 30.
      for (u32 m = 0xF800; m != 0; m = m == 0xF800 ? 0x7E0 : m == 0x7E0 ? 0x1F : 0)
        r |= (((((s[i] & m) * b) >> 8) & m) + ((((t[i] & m) * a) >> 8) & m)) & m;
      d[i] = static_cast<u16>(r);
    }
  }
}

void swrast_drawtextcells(swrast* sw, i32 x, i32 y, i32 cols, i32 rows, u32 colour, const u8* text, u32 textlen) {
  u32 df = sw->dst.fmt;
  if ((df != 565 && df != 888) || cols <= 0 || rows <= 0 || text == nullptr) return;
  const u8* font = image_getfont6x13();
  // Only the cells that reach into the destination.
  i64 dw = sw->dst.width, dh = sw->dst.height;
  // Rounding down keeps a partly hidden cell: x = -13 skips two cells, and the third starts at -1.
  i64 c0 = x < 0 ? (-static_cast<i64>(x)) / 6 : 0, r0 = y < 0 ? (-static_cast<i64>(y)) / 13 : 0;
  // Rounding up does the same at the far edge: width 20 with x = 0 gives 4 columns, the last
  // showing two pixels.
  i64 c1 = clampi((dw - x + 5) / 6, 0, cols), r1 = clampi((dh - y + 12) / 13, 0, rows);
  for (i64 j = r0; j < r1; j++)
    for (i64 i = c0; i < c1; i++) {
      u64 at = static_cast<u64>(j) * static_cast<u64>(cols) + static_cast<u64>(i);
      // The index only grows as the loops advance, so the first one past the text ends the whole
      // draw.
      if (at >= textlen) return;
      u32 ch = text[at];
      // Skipped characters leave the background as it was but still take up their cell; the bounds
      // also keep the glyph index within 1 to 191.
      if (ch < 0x21 || ch > 0xDF) continue;
      const u8* g = font + (ch - 32) * 13;
      for (i64 r = 0; r < 13; r++) {
        i64 py = y + j * 13 + r;
        if (py < 0 || py >= dh) continue;
        for (i64 k = 0; k < 6; k++) {
          i64 px = x + i * 6 + k;
          // Bit 5 of a glyph row is its leftmost pixel, and clear bits leave the destination
          // untouched.
          if (px < 0 || px >= dw || !(g[r] & (0x20 >> k))) continue;
          if (df == 565) {
            *px16(sw->dst, px, py) = static_cast<u16>(colour);
          } else {
            *px32(sw->dst, px, py) = colour;
          }
        }
      }
    }
}
