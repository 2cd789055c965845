// swrast: the blits that work pixel for pixel without scaling. Formats are
// resolved once per call; the rows of the 32-bit blends go through the row
// loops that have vector paths.
#include <cstring>

#include "graphics/swrast.h"
#include "runtime/dbg.h"

namespace {

// Copies, keys and blends rectangles from the attached source to the destination without clipping,
// so coordinates must already fit both surfaces. Each blit first checks the formats it needs,
// logging and leaving on a mismatch, then returns on an empty rectangle, then walks rows through
// pointers from row32, row16 and row8. Most 32-bit blends hand whole rows to the swrast_row
// functions, while 565 destinations are blended in place here. Two blits depart from one pixel for
// one: swrast_bltquadsize averages four source pixels into one, and the stretched coverage blit
// repeats each source pixel as a block.
inline u32* row32(const swrastsurface& s, i32 x, i32 y) { return s.pixels32 + static_cast<u64>(y) * s.pitch + x; }
inline u16* row16(const swrastsurface& s, i32 x, i32 y) { return s.pixels16 + static_cast<u64>(y) * s.pitch + x; }
inline u8* row8(const swrastsurface& s, i32 x, i32 y) { return s.pixels8 + static_cast<u64>(y) * s.pitch + x; }

inline bool empty(i32 w, i32 h) { return w <= 0 || h <= 0; }

// Returns void so that a caller can log and leave in one return statement. The callers use it
// before their first write, so a refused blit leaves the destination unchanged.
void refuse(const char* f, u32 fmt) { dbg_printf_i(f, static_cast<i32>(fmt)); }

}  // namespace

void swrast_blt(swrast* sw, i32 dx, i32 dy, i32 sx, i32 sy, i32 w, i32 h) {
  u32 df = sw->dst.fmt, sf = sw->src.fmt;
  if (df == 565) {
    // Of the 32-bit formats only 888 is accepted here; 1888 and 8888 are refused for a 565
    // destination.
    if (sf != 565 && sf != 888) return refuse("error blt srcfmt2 %u\n", sf);
    if (empty(w, h)) return;
    for (i32 j = 0; j < h; j++) {
      u16* d = row16(sw->dst, dx, dy + j);
      if (sf == 565) {
        // The pitch plays no part in the length: only the w pixels of the rectangle are copied,
        // two bytes each.
        memcpy(d, row16(sw->src, sx, sy + j), static_cast<size_t>(w) * 2);
      } else {
        swrast_blt888to565(row32(sw->src, sx, sy + j), d, static_cast<u32>(w));
      }
    }
    return;
  }
  if (!swrast_is888(df)) return refuse("error blt dstfmt %u\n", df);
  if (!swrast_is888(sf)) return refuse("error blt srcfmt1 %u\n", sf);
  if (empty(w, h)) return;
  swrast_copyrows32(sw, dx, dy, sx, sy, w, h);
}

void swrast_bltalphazero(swrast* sw, i32 dx, i32 dy, i32 sx, i32 sy, i32 w, i32 h) {
  u32 df = sw->dst.fmt, sf = sw->src.fmt;
  if (df == 565) {
    if (sf != 565 && !swrast_is888(sf)) return refuse("error bltalphazero srcfmt %u\n", sf);
    if (empty(w, h)) return;
    for (i32 j = 0; j < h; j++) {
      u16* d = row16(sw->dst, dx, dy + j);
      if (sf == 565) {
        const u16* s = row16(sw->src, sx, sy + j);
        for (i32 i = 0; i < w; i++)
          if (s[i] != 0) d[i] = s[i];
      } else {
        const u32* s = row32(sw->src, sx, sy + j);
        // The key ignores the alpha byte and is tested before the reduction to 565, so 0x000007 is
        // not transparent although it is stored as 0.
        for (i32 i = 0; i < w; i++)
          if ((s[i] & 0xFFFFFF) != 0) d[i] = static_cast<u16>(swrast_to565(s[i]));
      }
    }
    return;
  }
  if (!swrast_is888(df)) return refuse("error bltalphazero dstfmt %u\n", df);
  if (sf != 8 && sf != 565 && !swrast_is888(sf)) return refuse("error bltalphazero srcfmt %u\n", sf);
  if (empty(w, h)) return;
  for (i32 j = 0; j < h; j++) {
    u32* d = row32(sw->dst, dx, dy + j);
    if (sf == 8) {
      const u8* s = row8(sw->src, sx, sy + j);
      // Index 0 is transparent whatever colour the palette holds there. The palette must have been
      // set by attaching an 8-bit image.
      for (i32 i = 0; i < w; i++)
        if (s[i] != 0) d[i] = sw->palette[s[i]];
    } else if (sf == 565) {
      const u16* s = row16(sw->src, sx, sy + j);
      // The low bits of each expanded channel stay zero: 0xFFFF becomes 0xF8FCF8.
      for (i32 i = 0; i < w; i++)
        if (s[i] != 0) d[i] = swrast_from565(s[i]);
    } else {
      const u32* s = row32(sw->src, sx, sy + j);
      for (i32 i = 0; i < w; i++) {
        // The alpha byte is removed for the test and for the store, so written pixels have alpha
        // 0.
        u32 p = s[i] & 0xFFFFFF;
        if (p != 0) d[i] = p;
      }
    }
  }
}

namespace {

// The distance in rows between a fetch and its use. The priming loop and the row loop of
// swrast_bltalpha share it, so that no row is missed or asked for twice.
constexpr i32 NARROWAHEAD = 4;

// The cache lines of w pixels of a source row and of the destination row.
void fetchrows(const swrast* sw, i32 dx, i32 dy, i32 sx, i32 sy, i32 w) {
  // The builtin needs its read or write argument as a constant, so each case has its own call.
  auto lines = [w](const u32* p, int write) {
    uintptr_t a = reinterpret_cast<uintptr_t>(p) & ~uintptr_t{63}, end = reinterpret_cast<uintptr_t>(p + w);
    for (; a < end; a += 64)
      if (write)
        __builtin_prefetch(reinterpret_cast<const void*>(a), 1, 3);
      else
        __builtin_prefetch(reinterpret_cast<const void*>(a), 0, 3);
  };
  lines(row32(sw->src, sx, sy), 0);
  lines(row32(sw->dst, dx, dy), 1);
}

}  // namespace

void swrast_bltalpha(swrast* sw, i32 dx, i32 dy, i32 sx, i32 sy, i32 w, i32 h) {
  u32 df = sw->dst.fmt, sf = sw->src.fmt;
  if (df != 565 && !swrast_is888(df)) return refuse("error bltalpha dstfmt %u\n", df);
  if (!swrast_is888(sf)) return refuse("error bltalpha srcfmt %u\n", sf);
  if (empty(w, h)) return;
  // A narrow blit over a wide frame (a sprite) has each destination row on a
  // page of its own, where the processor does not fetch ahead by itself: the
  // rows a few ahead are asked for, line by line, as each row starts.
  const bool narrow = df != 565 && w < 256;
  // Primes the rows that the loop below never asks for: with h 10 these are rows 0 to 3, and the
  // loop fetches 4 to 9.
  if (narrow)
    for (i32 j = 0; j < NARROWAHEAD && j < h; j++) fetchrows(sw, dx, dy + j, sx, sy + j, w);
  for (i32 j = 0; j < h; j++) {
    const u32* s = row32(sw->src, sx, sy + j);
    if (narrow) {
      if (j + NARROWAHEAD < h) fetchrows(sw, dx, dy + j + NARROWAHEAD, sx, sy + j + NARROWAHEAD, w);
      // The next rows are passed as null because fetchrows has already asked for them.
      swrast_rowalphaahead(s, row32(sw->dst, dx, dy + j), static_cast<u32>(w), nullptr, nullptr);
      continue;
    }
    if (df != 565) {
      // Rows that follow each other in memory are one stream the processor
      // fetches ahead by itself.
      bool next = j + 1 < h && (sw->src.pitch != static_cast<u32>(w) || sw->dst.pitch != static_cast<u32>(w));
      swrast_rowalphaahead(s, row32(sw->dst, dx, dy + j), static_cast<u32>(w),
                           next ? row32(sw->src, sx, sy + j + 1) : nullptr,
                           next ? row32(sw->dst, dx, dy + j + 1) : nullptr);
      continue;
    }
    u16* d = row16(sw->dst, dx, dy + j);
    for (i32 i = 0; i < w; i++) {
      u32 p = s[i], a = p >> 24;
      // Alpha from 251 replaces the pixel, and alpha below 6 leaves it alone.
      if (a >= 251) {
        d[i] = static_cast<u16>(swrast_to565(p));
      } else if (a >= 6) {
        u32 v = d[i], b = 255 - a;
        // The shift by 13 joins the division by 256 with the move from bit 8 to the 565 green
        // field at bit 5. Green 0x80 at alpha 128 over full green gives 512 + 1000 = 1512, which
        // the mask cuts to 1504, or 47 of 63.
        u32 g = ((((p & 0xFF00) * a) >> 13) + (((v & 0x7E0) * b) >> 8)) & 0x7E0;
        u32 r = ((((v & 0xF800) * b) >> 8) + (((p & 0xFF0000) * a) >> 16)) & 0xF800;
        u32 bl = ((((p & 0xFF) * a) >> 11) + (((v & 0x1F) * b) >> 8)) & 0x1F;
        d[i] = static_cast<u16>(g | r | bl);
      }
    }
  }
}

void swrast_bltfixedalphazero(swrast* sw, i32 dx, i32 dy, i32 sx, i32 sy, i32 w, i32 h, u32 alpha) {
  // Only the low byte of alpha counts, so 256 acts as 0. The weights add up to 255 while the
  // products are divided by 256, so results round slightly down.
  u32 df = sw->dst.fmt, sf = sw->src.fmt, a = alpha & 0xFF, b = 255 - a;
  if (swrast_is888(df)) {
    if (sf != 565 && !swrast_is888(sf)) return refuse("error bltfixedalphazero 888 srcfmt %u\n", sf);
    if (empty(w, h)) return;
    for (i32 j = 0; j < h; j++) {
      u32* d = row32(sw->dst, dx, dy + j);
      if (sf != 565) {
        swrast_rowfixedalphazero(row32(sw->src, sx, sy + j), d, static_cast<u32>(w), a);
        continue;
      }
      const u16* s = row16(sw->src, sx, sy + j);
      for (i32 i = 0; i < w; i++) {
        u32 v = s[i];
        if (v == 0) continue;
        // Multiplying by 32 lifts the 565 green field to bits 10..15, in line with the green of
        // the 32-bit pixel.
        u32 g = ((((d[i] & 0xFF00) * b) >> 8) + ((((v & 0x7E0) * 32) * a) >> 8)) & 0xFF00;
        // Red and blue share one product: blue times 255 stays below bit 16, so it cannot disturb
        // red, and the whole still fits 32 bits. The mask removes red's fraction from the green
        // byte.
        u32 rb = ((((((v & 0xF800) << 8) | ((v & 0x1F) << 3)) * a) >> 8) + (((d[i] & 0xFF00FF) * b) >> 8)) & 0xFF00FF;
        d[i] = g | rb;
      }
    }
    return;
  }
  if (df != 565) return refuse("error bltfixedalphazero dstfmt %u\n", df);
  if (sf != 565 && !swrast_is888(sf)) return refuse("error bltfixedalphazero 565 srcfmt %u\n", sf);
  if (empty(w, h)) return;
  for (i32 j = 0; j < h; j++) {
    u16* d = row16(sw->dst, dx, dy + j);
    if (sf == 565) {
      const u16* s = row16(sw->src, sx, sy + j);
      for (i32 i = 0; i < w; i++)
        if (s[i] != 0) d[i] = static_cast<u16>(swrast_blend565(s[i], d[i], a));
      continue;
    }
    const u32* s = row32(sw->src, sx, sy + j);
    for (i32 i = 0; i < w; i++) {
      u32 p = s[i], v = d[i];
      // The whole word is the key, so black with a nonzero alpha byte is blended, unlike in
      // swrast_bltalphazero.
      if (p == 0) continue;
      // Each source channel is cut to its 565 field before weighting, so its lower bits do not
      // affect the result.
      u32 bl = (((((p & 0xF8) >> 3) * a) >> 8) + (((v & 0x1F) * b) >> 8)) & 0x1F;
      u32 r = (((((p & 0xF80000) >> 8) * a) >> 8) + (((v & 0xF800) * b) >> 8)) & 0xF800;
      u32 g = (((((p & 0xFC00) >> 5) * a) >> 8) + (((v & 0x7E0) * b) >> 8)) & 0x7E0;
      d[i] = static_cast<u16>(bl | r | g);
    }
  }
}

void swrast_bltfixedalphapremul(swrast* sw, i32 dx, i32 dy, i32 sx, i32 sy, i32 w, i32 h, u32 alpha) {
  // Both sides are read and written as 32-bit words: any other format would
  // be walked past its end.
  u32 df = sw->dst.fmt, sf = sw->src.fmt, b = 255 - (alpha & 0xFF);
  if (!swrast_is888(df)) return refuse("error bltfixedalphapremul dstfmt %u\n", df);
  if (!swrast_is888(sf)) return refuse("error bltfixedalphapremul srcfmt %u\n", sf);
  if (empty(w, h)) return;
  for (i32 j = 0; j < h; j++) {
    const u32* s = row32(sw->src, sx, sy + j);
    u32* d = row32(sw->dst, dx, dy + j);
    for (i32 i = 0; i < w; i++) {
      u32 p = s[i];
      if (p == 0) continue;
      // Only the destination is weighted; the source is added as it is and must already be scaled
      // by alpha. Alpha 128 with source green 0x40 over 0xFF gives 0x7E81 + 0x4000, stored as
      // 0xBE. A source channel above alpha can push the sum past 255, and the mask then drops the
      // carry, so the channel wraps instead of saturating.
      u32 g = ((((d[i] & 0xFF00) * b) >> 8) + (p & 0xFF00)) & 0xFF00;
      u32 rb = ((((d[i] & 0xFF00FF) * b) >> 8) + (p & 0xFF00FF)) & 0xFF00FF;
      d[i] = g | rb;
    }
  }
}

// No blending takes place: a pixel is copied whole, alpha byte included, when its top alpha bit is
// set. Alpha 128 copies and 127 leaves the destination.
void swrast_bltalphapremul(swrast* sw, i32 dx, i32 dy, i32 sx, i32 sy, i32 w, i32 h) {
  u32 df = sw->dst.fmt, sf = sw->src.fmt;
  if (!swrast_is888(df)) return refuse("error bltalphapremul dstfmt %u\n", df);
  if (!swrast_is888(sf)) return refuse("error bltalphapremul srcfmt %u\n", sf);
  if (empty(w, h)) return;
  for (i32 j = 0; j < h; j++) {
    const u32* s = row32(sw->src, sx, sy + j);
    u32* d = row32(sw->dst, dx, dy + j);
    for (i32 i = 0; i < w; i++)
      if (s[i] & 0x80000000u) d[i] = s[i];
  }
}

void swrast_bltalpha1bit(swrast* sw, i32 dx, i32 dy, i32 w, i32 h) { swrast_bltalpha1bitat(sw, dx, dy, 0, 0, w, h); }

void swrast_bltalpha1bitat(swrast* sw, i32 dx, i32 dy, i32 sx, i32 sy, i32 w, i32 h) {
  u32 df = sw->dst.fmt, sf = sw->src.fmt;
  if (df == 565) {
    if (sf != 1565 && sf != 1888) return refuse("error bltalpha1bit srcfmt2 %u\n", sf);
  } else if (swrast_is888(df)) {
    if (sf != 1565 && !swrast_is888(sf)) return refuse("error bltalpha1bit srcfmt1 %u\n", sf);
  } else {
    return refuse("error bltalpha1bit dstfmt %u\n", df);
  }
  if (empty(w, h)) return;
  for (i32 j = 0; j < h; j++) {
    // Each accepted source format is stored in 32-bit words, so one row pointer serves them all. A
    // 1565 word keeps its 565 colour in the low half and its alpha in the top byte.
    const u32* s = row32(sw->src, sx, sy + j);
    if (df == 565) {
      u16* d = row16(sw->dst, dx, dy + j);
      for (i32 i = 0; i < w; i++) {
        u32 p = s[i];
        // Despite the one-bit name, any nonzero top byte counts as opaque.
        if ((p >> 24) != 0) d[i] = static_cast<u16>(sf == 1565 ? p & 0xFFFF : swrast_to565(p));
      }
      continue;
    }
    u32* d = row32(sw->dst, dx, dy + j);
    for (i32 i = 0; i < w; i++) {
      u32 p = s[i];
      // A 32-bit source keeps its alpha byte in the destination, while an expanded 1565 colour
      // arrives with alpha 0.
      if ((p >> 24) != 0) d[i] = sf == 1565 ? swrast_from565(p & 0xFFFF) : p;
    }
  }
}

void swrast_bltquadsize(swrast* sw, i32 dx, i32 dy, i32 sx, i32 sy, i32 w, i32 h) {
  u32 df = sw->dst.fmt, sf = sw->src.fmt;
  if (!swrast_is888(df)) return refuse("error bltquadsize dstfmt %u\n", df);
  if (!swrast_is888(sf)) return refuse("error bltquadsize srcfmt1 %u\n", sf);
  if (empty(w, h)) return;
  for (i32 j = 0; j < h; j++) {
    // w and h are output sizes, so the source must hold 2w by 2h pixels from (sx, sy). The start
    // is not doubled, only the steps from it.
    const u32* s0 = row32(sw->src, sx, sy + 2 * j);
    const u32* s1 = s0 + sw->src.pitch;
    u32* d = row32(sw->dst, dx, dy + j);
    for (i32 i = 0; i < w; i++) {
      u32 a = s0[2 * i], b = s0[2 * i + 1], c = s1[2 * i], e = s1[2 * i + 1], r = 0;
      // Each channel is summed separately and rounded down: 10, 20, 30 and 41 give 101 >> 2 = 25.
      // The alpha byte of the result is 0.
      for (u32 sh = 0; sh < 24; sh += 8)
        r |= ((((a >> sh) & 0xFF) + ((b >> sh) & 0xFF) + ((c >> sh) & 0xFF) + ((e >> sh) & 0xFF)) >> 2) << sh;
      d[i] = r;
    }
  }
}

// The source is read as coverage bytes and its format is not checked, so an 8-bit surface must be
// attached. The colour must be in the destination's own format, 565 or 32-bit.
void swrast_bltalphacolors8bit(swrast* sw, i32 dx, i32 dy, i32 sx, i32 sy, i32 w, i32 h, u32 colour) {
  u32 df = sw->dst.fmt;
  if (df != 565 && !swrast_is888(df)) return refuse("error bltalphacolors8bit dstfmt %u\n", df);
  if (empty(w, h)) return;
  for (i32 j = 0; j < h; j++) {
    const u8* c = row8(sw->src, sx, sy + j);
    if (df != 565) {
      swrast_rowcoverage(c, row32(sw->dst, dx, dy + j), static_cast<u32>(w), colour);
      continue;
    }
    u16* d = row16(sw->dst, dx, dy + j);
    for (i32 i = 0; i < w; i++) {
      // Full coverage stores the colour without reading the destination; coverage of 5 or less
      // leaves the pixel as it was.
      if (c[i] >= 251) {
        d[i] = static_cast<u16>(colour);
      } else if (c[i] > 5) {
        d[i] = static_cast<u16>(swrast_blend565(colour & 0xFFFF, d[i], c[i]));
      }
    }
  }
}

void swrast_bltalphacolors8bitstretch(swrast* sw, i32 dx, i32 dy, i32 sx, i32 sy, i32 w, i32 h, u32 colour, i32 sw_,
                                      i32 sh) {
  u32 df = sw->dst.fmt;
  if (df != 565 && !swrast_is888(df)) return refuse("error bltalphacolors8bitstretched dstfmt %u\n", df);
  // w and h count source pixels here; the area drawn is w * sw_ by h * sh.
  if (empty(w, h) || sw_ <= 0 || sh <= 0) return;
  for (i32 j = 0; j < h; j++) {
    const u8* c = row8(sw->src, sx, sy + j);
    for (i32 r = 0; r < sh; r++) {
      // Each source row fills sh output rows: with sh 3, row j 2 and repeat r 1 land on dy + 7.
      i32 y = dy + j * sh + r;
      for (i32 i = 0; i < w; i++) {
        u32 cv = c[i];
        // Blank coverage is dropped before the block loop, so it costs no destination access.
        if (cv <= 5) continue;
        for (i32 k = 0; k < sw_; k++) {
          i32 x = dx + i * sw_ + k;
          if (df == 565) {
            u16* d = row16(sw->dst, x, y);
            *d = static_cast<u16>(cv >= 251 ? colour : swrast_blend565(colour & 0xFFFF, *d, cv));
          } else {
            // A blended pixel gets alpha byte 0, while full coverage stores the colour's top byte
            // unchanged.
            u32* d = row32(sw->dst, x, y);
            *d = cv >= 251 ? colour : swrast_blend(colour, *d, cv);
          }
        }
      }
    }
  }
}
