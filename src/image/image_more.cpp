// image more: palette-aware blending, colour statistics, general dithering, rotated
// and anti-aliased lines, Bezier curves, arcs and the fmt-38 colour allocation.
#include <cstring>

#include "image/image.h"
#include "runtime/fix.h"
#include "runtime/memory.h"
#include "runtime/smallmath.h"

namespace {

i64 max64(i64 a, i64 b) { return a > b ? a : b; }
i64 min64(i64 a, i64 b) { return a < b ? a : b; }

i32 clamp32(i64 v) { return v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : static_cast<i32>(v); }

u32 blendchannel(u32 c, u32 old, u32 a) {
  u32 v = (c * a) / 255 + (old * (255 - a)) / 255;
  return v > 255 ? 255 : v;
}

u32 blendrgb(u32 argb, u32 old) {
  const u32 a = argb >> 24;
  u32 out = old & 0xFF000000u;
  for (u32 sh = 0; sh < 24; sh += 8) out |= blendchannel((argb >> sh) & 255, (old >> sh) & 255, a) << sh;
  return out;
}

bool is444(u32 fmt) { return fmt == PIXFMT_444 || fmt == PIXFMT_1444 || fmt == PIXFMT_4444; }

// Byte of a palette-format pixel (fmt 8 and 38; fmt 34 is a nibble).
u8* indexbyte(const image* im, u64 x, u64 y) {
  u8* p = image_pix8(im);
  switch (im->fmt) {
    case PIXFMT_38: return p + (u64(im->width) + 1) * y + x + 1;
    case PIXFMT_34: return p + (u64(im->linelength) + 1) * y + x / 2 + 1;
    default: return p + u64(im->width) * y + x;
  }
}

}  // namespace

u32 image_palettefind(image* im, u32 colour) {
  if (im->palette == nullptr) return 0;
  const bool small = im->fmt == 4 || im->fmt == PIXFMT_34;
  const u32 room = small ? 15 : 255;
  const u32 cap = small ? 16 : 256;
  const u32 n = im->palettecount < cap ? im->palettecount : cap;
  for (u32 i = 0; i < n; i++)
    if (im->palette[i] == colour) return i;
  if (im->palettecount >= room) return 0;
  im->palette[im->palettecount] = colour;
  return im->palettecount++;
}

void image_blendfillrect(image* im, i32 x, i32 y, i32 w, i32 h, u32 argb) {
  if (im->pixels == nullptr || w <= 0 || h <= 0) return;
  const i64 x0 = max64(x, 0), y0 = max64(y, 0);
  const i64 x1 = min64(i64(x) + w, im->width), y1 = min64(i64(y) + h, im->height);
  if (x0 >= x1 || y0 >= y1) return;
  const u32 a = argb >> 24;
  switch (im->fmt) {
    case PIXFMT_8:
    case PIXFMT_38:
    case PIXFMT_34: {
      if (im->palette == nullptr) return;
      // Each old index is blended once; the result is looked up or added.
      i32 map[256];
      for (i32& v : map) v = -1;
      const bool nib = im->fmt == PIXFMT_34;
      for (i64 yy = y0; yy < y1; yy++)
        for (i64 xx = x0; xx < x1; xx++) {
          u8* b = indexbyte(im, xx, yy);
          const bool high = nib && (xx & 1) == 0;
          u32 idx = nib ? (high ? *b >> 4 : *b & 15) : *b;
          if (map[idx] < 0)
            map[idx] = static_cast<i32>(image_palettefind(im, blendrgb(argb, im->palette[idx]) & 0xFFFFFF));
          u8 v = static_cast<u8>(map[idx]);
          if (!nib)
            *b = v;
          else if (high)
            *b = static_cast<u8>((*b & 0x0F) | (v << 4));
          else
            *b = static_cast<u8>((*b & 0xF0) | (v & 15));
        }
      return;
    }
    case PIXFMT_8888: {
      u32* p = image_pix32(im);
      for (i64 yy = y0; yy < y1; yy++)
        for (i64 xx = x0; xx < x1; xx++) {
          u32* q = p + u64(im->width) * yy + xx;
          *q = blendrgb(argb, *q);
        }
      return;
    }
    default:
      if (!is444(im->fmt)) return;
      {
        // 4-bit channels against the top four bits of each colour channel.
        u16* p = image_pix16(im);
        for (i64 yy = y0; yy < y1; yy++)
          for (i64 xx = x0; xx < x1; xx++) {
            u16* q = p + u64(im->width) * yy + xx;
            u32 out = *q & 0xF000u;
            for (u32 k = 0; k < 3; k++) {
              u32 c = (argb >> (8 * k + 4)) & 15, old = (*q >> (4 * k)) & 15;
              u32 v = (c * a) / 255 + (old * (255 - a)) / 255;
              out |= (v > 15 ? 15 : v) << (4 * k);
            }
            *q = static_cast<u16>(out);
          }
      }
      return;
  }
}

namespace {

// Distinct colours up to a small limit: keys colour + 1 (0 marks a free
// slot) in a table of at least twice as many slots as the limit, so a
// probe stays short. Pixels are added in runs; the count stops at max.
struct colourset {
  u32* slot;
  u32 mask;
  u32 count;
  u32 max;
  u32 prev;

  bool init(struct memory* m, u32 limit) {
    u32 n = 64;
    while (n < 2 * limit) n <<= 1;
    slot = static_cast<u32*>(memory_tmallocz(m, n * 4));
    mask = n - 1;
    count = 0;
    max = limit;
    prev = 0xFFFFFFFFu;
    return slot != nullptr;
  }
  void free(struct memory* m) { memory_tfree(m, slot); }
  // False once max colours are seen.
  bool add(const u32* p, u64 n) {
    for (u64 i = 0; i < n && count < max; i++) {
      const u32 c = p[i] & 0xFFFFFF;
      if (c == prev) continue;  // runs of one colour are common
      prev = c;
      u32 s = (c * 2654435761u) >> 16 & mask;
      while (slot[s] != 0 && slot[s] != c + 1) s = (s + 1) & mask;
      if (slot[s] == 0) {
        slot[s] = c + 1;
        count++;
      }
    }
    return count < max;
  }
};

// Up to this limit a table counts; above it one bit per 24-bit colour.
constexpr u32 kSmallCount = 4096;

}  // namespace

u32 image_countcolours(image* im, u32 max) {
  if (!image_is32(im->fmt) || im->pixels == nullptr || max == 0) return 0;
  const u32* p = image_pix32(im);
  const u64 n = u64(im->width) * im->height;
  // Clearing the 2 MiB of bits would cost more than a palette's count.
  if (max <= kSmallCount) {
    colourset set;
    if (!set.init(im->memory, max)) return 0;
    set.add(p, n);
    set.free(im->memory);
    return set.count;
  }
  u8* seen = static_cast<u8*>(memory_tmallocz(im->memory, 1u << 21));
  if (seen == nullptr) return 0;
  u32 count = 0;
  for (u64 i = 0; i < n && count < max; i++) {
    const u32 c = p[i] & 0xFFFFFF;
    const u8 bit = static_cast<u8>(1u << (c & 7));
    if ((seen[c >> 3] & bit) == 0) {
      seen[c >> 3] |= bit;
      count++;
    }
  }
  memory_tfree(im->memory, seen);
  return count;
}

namespace {

u32 lowbits(u32 rbits, u32 gbits, u32 bbits) {
  auto low = [](u32 bits) { return bits >= 8 ? 0u : (1u << (8 - bits)) - 1; };
  return 0xFF000000u | low(rbits) << 16 | low(gbits) << 8 | low(bbits);
}

}  // namespace

void image_setlowbits(image* im, u32 rbits, u32 gbits, u32 bbits) {
  if (!image_is32(im->fmt) || im->pixels == nullptr) return;
  const u32 orbits = lowbits(rbits, gbits, bbits);
  u32* p = image_pix32(im);
  for (u64 i = 0, n = u64(im->width) * im->height; i < n; i++) p[i] |= orbits;
}

namespace {

// The three channels of a pixel in 16-bit fields (red at 32, green at 16,
// blue at 0): a sum of a channel and its shares, and an error times its
// weight, stay inside a field.
inline u64 fields(u32 p) { return u64(p & 0xFF0000) << 16 | u64(p & 0xFF00) << 8 | (p & 0xFF); }
inline u32 packed(u64 f) { return static_cast<u32>((f >> 16 & 0xFF0000) | (f >> 8 & 0xFF00) | (f & 0xFF)); }
// Each field (below 512) limited to 255.
inline u64 limited(u64 f) {
  const u64 over = f >> 8 & 0x0000000100010001ull;
  return (f | over * 0xFF) & 0x000000FF00FF00FFull;
}
// e * k / 16 in every field (e below 256, k below 16): the bits that the
// shift brings down from the field above land above bit 11.
inline u64 share(u64 e, u32 k) { return (e * k >> 4) & 0x00000FFF0FFF0FFFull; }

struct ditherer {
  u64 kept, lost;  // the bits each channel keeps and loses, as fields
  u32 keep32;
  ditherer(u32 rbits, u32 gbits, u32 bbits) {
    auto keep = [](u32 bits) { return bits >= 8 ? 0xFFu : (0xFFu << (8 - bits)) & 0xFF; };
    keep32 = keep(rbits) << 16 | keep(gbits) << 8 | keep(bbits);
    kept = fields(keep32);
    lost = fields(0xFFFFFF) & ~kept;
  }

  // Row y of the w x h pixels at p; its errors go into its right
  // neighbours and into row y + 1, which must not be done yet. Errors are
  // never negative, so limiting a channel to 255 once after several shares
  // equals limiting it after each. A pixel takes the share of its left
  // neighbour as it comes; the row below gets pixel x - 1's three shares
  // at once when pixel x is done.
  void row(u32* p, u32 w, u32 y, u32 h) const {
    u32* r = p + u64(w) * y;
    if (y + 1 == h || w < 3) {
      for (u32 x = 0; x < w; x++) r[x] &= keep32;
      return;
    }
    u32* next = r + w;
    u64 carry = 0, e1 = 0, e2 = 0;  // errors of x - 1 and x - 2
    r[0] &= keep32;
    for (u32 x = 1; x + 1 < w; x++) {
      const u64 v = limited(fields(r[x]) + carry);
      const u64 e = v & lost;
      r[x] = packed(v & kept);
      carry = share(e, 7);
      next[x - 1] = packed(limited(fields(next[x - 1]) + share(e, 3) + share(e1, 5) + share(e2, 1)));
      e2 = e1;
      e1 = e;
    }
    r[w - 1] = packed(limited(fields(r[w - 1]) + carry) & kept);
    next[w - 2] = packed(limited(fields(next[w - 2]) + share(e1, 5) + share(e2, 1)));
    next[w - 1] = packed(limited(fields(next[w - 1]) + share(e1, 1)));
  }
};

}  // namespace

void image_dither(image* im, u32 rbits, u32 gbits, u32 bbits) {
  if (!image_is32(im->fmt) || im->pixels == nullptr) return;
  const ditherer d(rbits, gbits, bbits);
  for (u32 y = 0; y < im->height; y++) d.row(image_pix32(im), im->width, y, im->height);
}

u32 image_ditherbitscount(image* im, u32 rbits, u32 gbits, u32 bbits, u32 max) {
  if (!image_is32(im->fmt) || im->pixels == nullptr || max == 0) return 0;
  colourset set;
  if (max > kSmallCount || !set.init(im->memory, max)) {
    image_dither(im, rbits, gbits, bbits);
    image_setlowbits(im, rbits, gbits, bbits);
    return image_countcolours(im, max);
  }
  const ditherer d(rbits, gbits, bbits);
  const u32 orbits = lowbits(rbits, gbits, bbits);
  const u32 w = im->width;
  u32* p = image_pix32(im);
  // A row is final once done, so its colours count at once.
  for (u32 y = 0; y < im->height; y++) {
    d.row(p, w, y, im->height);
    u32* r = p + u64(w) * y;
    for (u32 x = 0; x < w; x++) r[x] |= orbits;
    if (!set.add(r, w)) break;
  }
  set.free(im->memory);
  return set.count;
}

void image_drawlinerot(image* im, i32 x1, i32 y1, i32 x2, i32 y2, i32 cx, i32 cy, u32 colour, i32 degrees) {
  i32 d = degrees % 360;
  if (d < 0) d += 360;
  const i64 c = math_cosdeg(d), s = math_sindeg(d);
  auto rot = [&](i64 x, i64 y, i64* ox, i64* oy) {
    *ox = cx + (c * (x - cx) - s * (y - cy) + 50000) / 100000;
    *oy = cy + (s * (x - cx) + c * (y - cy) + 50000) / 100000;
  };
  i64 ax, ay, bx, by;
  rot(x1, y1, &ax, &ay);
  rot(x2, y2, &bx, &by);
  image_drawline(im, clamp32(ax), clamp32(ay), clamp32(bx), clamp32(by), colour);
}

namespace {

void aapair(image* im, i64 x, i64 y, bool vertical, u32 frac, u32 r, u32 g, u32 b) {
  const u32 share[2] = {65536 - frac, frac};
  for (int k = 0; k < 2; k++) {
    if (share[k] == 0) continue;
    const i64 px = vertical ? x : x + k, py = vertical ? y + k : y;
    if (px < 0 || py < 0 || px >= i64(im->width) || py >= i64(im->height)) continue;
    const u32 c = ((r * share[k]) >> 16) << 16 | ((g * share[k]) >> 16) << 8 | ((b * share[k]) >> 16);
    image_setpixel(im, static_cast<i32>(px), static_cast<i32>(py), c);
  }
}

}  // namespace

void image_aapixelv(image* im, i32 x, i32 y16, u32 r, u32 g, u32 b) {
  if (!image_is32(im->fmt)) return;
  aapair(im, x, y16 >> 16, true, static_cast<u32>(y16) & 0xFFFF, r & 255, g & 255, b & 255);
}

void image_aapixelh(image* im, i32 x16, i32 y, u32 r, u32 g, u32 b) {
  if (!image_is32(im->fmt)) return;
  aapair(im, x16 >> 16, y, false, static_cast<u32>(x16) & 0xFFFF, r & 255, g & 255, b & 255);
}

void image_drawlineaa(image* im, i32 x1, i32 y1, i32 x2, i32 y2, u32 colour) {
  if (!image_is32(im->fmt) || im->pixels == nullptr) return;
  const u32 r = (colour >> 16) & 255, g = (colour >> 8) & 255, b = colour & 255;
  const i64 dx = i64(x2) - x1, dy = i64(y2) - y1;
  const bool xlong = (dx < 0 ? -dx : dx) >= (dy < 0 ? -dy : dy);
  const i64 a1 = xlong ? x1 : y1, a2 = xlong ? x2 : y2, b1 = xlong ? y1 : x1;
  const i64 da = a2 - a1, db = xlong ? dy : dx;
  // Only the steps over the image can draw.
  const i64 lo = max64(min64(a1, a2), -1), hi = min64(max64(a1, a2), i64(xlong ? im->width : im->height));
  for (i64 a = lo; a <= hi; a++) {
    // Position on the short axis in 16.16, from the exact ratio.
    const __int128 num = static_cast<__int128>(a - a1) * db * 65536;
    const i64 p = (b1 << 16) + (da == 0 ? 0 : static_cast<i64>(num / da));
    const i64 ip = p >> 16;
    const u32 frac = static_cast<u32>(p & 0xFFFF);
    if (xlong)
      aapair(im, a, ip, true, frac, r, g, b);
    else
      aapair(im, ip, a, false, frac, r, g, b);
  }
}

void curvepoints_init(curvepoints* c, struct memory* m) {
  memset(c, 0, sizeof(*c));
  c->memory = m;
}

void curvepoints_free(curvepoints* c) {
  if (c->xy != nullptr) memory_free(c->memory, c->xy);
  struct memory* m = c->memory;
  memset(c, 0, sizeof(*c));
  c->memory = m;
}

void bezier_addpoint(curvepoints* c, i32 x, i32 y) {
  if (c->count > 0 && c->xy[2 * c->count - 2] == x && c->xy[2 * c->count - 1] == y) return;
  if (c->count == c->capacity) {
    const u32 cap = c->capacity + 512;
    i32* xy = static_cast<i32*>(memory_alloc(c->memory, cap * 8));
    if (xy == nullptr) return;
    if (c->xy != nullptr) {
      memcpy(xy, c->xy, u64(c->count) * 8);
      memory_free(c->memory, c->xy);
    }
    c->xy = xy;
    c->capacity = cap;
  }
  c->xy[2 * c->count] = x;
  c->xy[2 * c->count + 1] = y;
  c->count++;
}

void bezier_flatten(curvepoints* c, const i32* p, u32 depth) {
  if (depth >= 2) {
    const __int128 dx = i64(p[6]) - p[0], dy = i64(p[7]) - p[1];
    if (dx * dx + dy * dy <= c->tolerance || depth > 8) {
      bezier_addpoint(c, p[0], p[1]);
      bezier_addpoint(c, p[6], p[7]);
      return;
    }
  }
  // Halves by repeated midpoints.
  auto mid = [](i32 a, i32 b) { return static_cast<i32>((i64(a) + b) >> 1); };
  i32 l[8], r[8];
  for (int k = 0; k < 2; k++) {
    const i32 p01 = mid(p[k], p[2 + k]), p12 = mid(p[2 + k], p[4 + k]), p23 = mid(p[4 + k], p[6 + k]);
    const i32 p012 = mid(p01, p12), p123 = mid(p12, p23), m = mid(p012, p123);
    l[k] = p[k];
    l[2 + k] = p01;
    l[4 + k] = p012;
    l[6 + k] = m;
    r[k] = m;
    r[2 + k] = p123;
    r[4 + k] = p23;
    r[6 + k] = p[6 + k];
  }
  bezier_flatten(c, l, depth + 1);
  bezier_flatten(c, r, depth + 1);
}

void bezier_run(curvepoints* c, const i32* p, i32 distance) {
  c->tolerance = i64(distance) * distance;
  bezier_flatten(c, p, 0);
}

void image_drawbezier(image* im, const i32* p, u32 colour, i32 distance) {
  curvepoints c;
  curvepoints_init(&c, im->memory);
  bezier_run(&c, p, distance);
  auto px = [](i32 v) { return static_cast<i32>((i64(v) + 0x8000) >> 16); };
  for (u32 i = 1; i < c.count; i++)
    image_drawline(im, px(c.xy[2 * i - 2]), px(c.xy[2 * i - 1]), px(c.xy[2 * i]), px(c.xy[2 * i + 1]), colour);
  curvepoints_free(&c);
}

void image_drawarc(image* im, i32 cx, i32 cy, i32 rx, i32 ry, i32 start, i32 end, u32 colour, i32 step) {
  if (end < start) return;
  // At most a few thousand segments, whatever step a script passes.
  i64 st = step > 0 ? step : 65536;
  const i64 span = i64(end) - start;
  if (span / st > 4096) st = span / 4096 + 1;
  auto point = [&](i64 a, i32* x, i32* y) {
    i32 s, c;
    fix16_sincos(static_cast<i32>(a % (360ll * 65536)), &s, &c);
    *x = clamp32(cx + ((i64(rx) * c + 0x8000) >> 16));
    *y = clamp32(cy + ((i64(ry) * s + 0x8000) >> 16));
  };
  i32 px, py, qx, qy;
  point(start, &px, &py);
  for (i64 a = start + st;; a += st) {
    const bool last = a >= end;
    point(last ? end : a, &qx, &qy);
    image_drawline(im, px, py, qx, qy, colour);
    px = qx;
    py = qy;
    if (last) break;
  }
}

void image_setpixel38rgb(image* im, i32 x, i32 y, u32 colour) {
  if (im->fmt != PIXFMT_38 || im->pixels == nullptr || im->palette == nullptr) return;
  if (x < 0 || y < 0 || u32(x) >= im->width || u32(y) >= im->height) return;
  u32* pal = im->palette;
  colour &= 0xFFFFFF;
  auto find = [&]() -> i32 {
    for (u32 i = 0; i < 256; i++)
      if (pal[i] == colour) return static_cast<i32>(i);
    for (u32 i = 64; i < 256; i++)
      if (pal[i] == 0) {
        pal[i] = colour;
        return static_cast<i32>(i);
      }
    return -1;
  };
  i32 idx = find();
  if (idx < 0) {
    // Coarsen the upper entries; entries that become equal are merged and
    // their pixels moved to the survivor, which frees entries.
    const u32 base = im->viewon ? 128 : 160;
    u8 map[256];
    for (u32 i = 0; i < 256; i++) map[i] = static_cast<u8>(i);
    for (u32 i = base; i < 256; i++) pal[i] &= 0xF0F0F0;
    bool merged = false;
    for (u32 i = base + 1; i < 256; i++)
      for (u32 j = base; j < i; j++)
        if (map[j] == j && pal[j] == pal[i]) {
          map[i] = static_cast<u8>(j);
          merged = true;
          break;
        }
    if (merged) {
      for (u32 i = base; i < 256; i++)
        if (map[i] != i) pal[i] = 0;
      for (u64 yy = 0; yy < im->height; yy++)
        for (u64 xx = 0; xx < im->width; xx++) {
          u8* b = indexbyte(im, xx, yy);
          *b = map[*b];
        }
    }
    idx = find();
  }
  if (idx < 0) {
    // Still full: the nearest entry.
    u64 best = ~u64(0);
    for (u32 i = 0; i < 256; i++) {
      i64 dr = i64((pal[i] >> 16) & 255) - ((colour >> 16) & 255);
      i64 dg = i64((pal[i] >> 8) & 255) - ((colour >> 8) & 255);
      i64 db = i64(pal[i] & 255) - (colour & 255);
      u64 d = u64(dr * dr + dg * dg + db * db);
      if (d < best) {
        best = d;
        idx = static_cast<i32>(i);
      }
    }
  }
  *indexbyte(im, u32(x), u32(y)) = static_cast<u8>(idx);
}
