// The polygon filler: non-zero winding, anti-aliased on 16 sub-rows per
// pixel. A path is cut into chains (runs of edges going one way in y). Each
// sub-row is sampled at its centre: an edge crosses the sub-rows whose
// centres lie between its ends, where it passes that centre (rounded to
// 1/256 pixel). Points lie on sub-row boundaries (fix4), so a vertex is never
// crossed twice nor missed, however often an outline passes it, and the
// spans between a sub-row's crossings cover the sub-row's area inside the
// path. A pixel's coverage is the sum of its 16 sub-rows' covered widths in
// 1/256 pixel: FULL when it is inside.
//
// Rows are filled top to bottom. Each row asks the chains that reach it for
// their 16 crossings there; a chain steps along its edges as the rows pass.
// So the work and the memory follow the path (its edges, and the chains that
// meet one row), never the area it spans, and no path is too large to draw.
//
// Everything is clipped to the drawing area: chains are stepped only through
// the area's sub-rows (an edge starts at its first sub-row inside), and spans
// are cut at the row's ends, so a pixel gets what it would get on a wider
// image.
#include <string.h>

#include <cmath>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>

#include "graphics/vector.h"
#include "image/image.h"
#include "runtime/dbg.h"
#include "runtime/memory.h"
#include "runtime/smallmath.h"

namespace {

typedef __int128 wide;

// A sub-row a chain does not cross.
constexpr i32 UNSET = INT32_MIN;
constexpr u32 NOCHAIN = UINT32_MAX;

// Crossings are in 1/256 pixel (XONE), kept within +-XFAR: far beyond any
// drawing, so a crossing moved there still lies on the same side of it.
constexpr i32 XONE = 256, XFAR = 1 << 30;
// A pixel's coverage, 0 .. FULL.
constexpr u32 FULL = 16 * XONE;
// Unsmoothed fills set a pixel covered more than 128/240 of its area (32-bit
// images) or 95/240 (8-bit masks).
constexpr u32 HARD32 = FULL * 128 / 240, HARD8 = FULL * 95 / 240;

// Coverage as alpha, rounded: 0 stays 0, FULL gives 255.
inline u32 covalpha(u32 c) { return c >= FULL ? 255 : (c * 255 + FULL / 2) / FULL; }

inline i32 pixelof(i32 x) { return x >> 8; }
inline u32 fracof(i32 x) { return static_cast<u32>(x & (XONE - 1)); }

// A non-horizontal edge, top end first, in 1/16 pixel: it crosses sub-rows
// y0 .. y1 - 1.
struct edge {
  i32 x0, y0, x1, y1;
};

struct chain {
  i32 wind;          // +1 up, -1 down
  i32 lo, hi;        // sub-rows lo .. hi - 1 crossed
  u32 first, count;  // its edges in the table, in the path's order
};

struct filler {
  vectorgraphic* v;
  i32 gridh;  // sub-rows of the drawing area
  chain* chains;
  u32 nchains, capchains;
  edge* edges;
  u32 nedges, capedges;
  bool failed;
  i32 xmin, xmax;  // of the path's points
};

// Appends to a table that doubles as it fills.
template <class T>
bool append(filler* f, T** table, u32* n, u32* cap, const T& item) {
  if (*n == *cap) {
    u32 c = *cap == 0 ? 32 : *cap * 2;
    if (static_cast<u64>(c) * sizeof(T) > 0xFFFF0000u) {
      f->failed = true;
      return false;
    }
    void* p = *table == nullptr ? memory_alloc(f->v->memory, c * static_cast<u32>(sizeof(T)))
                                : memory_realloc(f->v->memory, *table, c * static_cast<u32>(sizeof(T)));
    if (p == nullptr) {
      f->failed = true;
      return false;
    }
    *table = static_cast<T*>(p);
    *cap = c;
  }
  (*table)[(*n)++] = item;
  return true;
}

inline i64 floordiv(wide a, i64 b) {
  wide q = a / b;
  if ((a % b) < 0) q--;
  return static_cast<i64>(q);
}

// Where an edge passes the centres of its sub-rows, one after the other, in
// 1/256 pixel: x = 16 (x0 + (s + 1/2 - y0) dx / dy) rounded, kept as a
// quotient and a remainder of the denominator 2 dy.
struct stepper {
  i64 x, r;    // x at the next sub-row; remainder 0 .. den - 1
  i64 qs, rs;  // the step per sub-row
  i64 den;
  bool near;  // the edge lies within +-XFAR: no x to clamp
};

// The stepper of e, standing at its sub-row s (y0 <= s < y1).
void stepper_init(stepper* st, const edge& e, i64 s) {
  const i64 dx = 16 * (static_cast<i64>(e.x1) - e.x0), dy = static_cast<i64>(e.y1) - e.y0;
  st->den = 2 * dy;
  // Rounded half up: floor(((2 (s - y0) + 1) dx + dy) / 2 dy).
  const wide num = wide(2 * (s - e.y0) + 1) * dx + dy;
  const i64 q = floordiv(num, st->den);
  st->x = 16 * static_cast<i64>(e.x0) + q;
  st->r = static_cast<i64>(num - wide(q) * st->den);
  st->qs = floordiv(wide(2 * dx), st->den);
  st->rs = 2 * dx - st->qs * st->den;
  st->near = std::max(std::abs(16 * static_cast<i64>(e.x0)), std::abs(16 * static_cast<i64>(e.x1))) <= XFAR;
}

// One step of x and its remainder r by q and rem (0 .. den - 1).
inline void step(i64* x, i64* r, i64 q, i64 rem, i64 den) {
  *r += rem;
  // Without a branch: the carry follows the slope, which a branch predictor
  // cannot.
  const i64 over = ~((*r - den) >> 63);  // all ones when r reaches den
  *x += q - over;
  *r -= den & over;
}

// Gives the x at the stepper's sub-row and moves it to the next one.
inline i32 stepper_next(stepper* st) {
  const i32 x = static_cast<i32>(std::clamp<i64>(st->x, -XFAR, XFAR));
  step(&st->x, &st->r, st->qs, st->rs, st->den);
  return x;
}

// The next n crossings into out. Where there are enough, four lanes take
// every fourth sub-row each and step four sub-rows at a time, so that no
// step waits on the one before: in 16-byte vectors where the machine has
// them and the numbers fit 32 bits, else in four registers.
inline void stepper_run(stepper* st, i32* out, i32 n) {
  i32 k = 0;
  if (n >= 8 && st->near) {
    const i64 den = st->den, q4 = 4 * st->qs + 4 * st->rs / den, r4 = 4 * st->rs % den;
    i64 x[4], r[4];
    stepper t = *st;
    for (i32 j = 0; j < 4; j++) {
      x[j] = t.x;
      r[j] = t.r;
      step(&t.x, &t.r, t.qs, t.rs, t.den);
    }
#if defined(__SSE2__)
    if (den < (1 << 30) && q4 > -(1 << 30) && q4 < (1 << 30)) {
      __m128i vx = _mm_set_epi32(static_cast<i32>(x[3]), static_cast<i32>(x[2]), static_cast<i32>(x[1]),
                                 static_cast<i32>(x[0])),
              vr = _mm_set_epi32(static_cast<i32>(r[3]), static_cast<i32>(r[2]), static_cast<i32>(r[1]),
                                 static_cast<i32>(r[0]));
      const __m128i vq = _mm_set1_epi32(static_cast<i32>(q4)), vrem = _mm_set1_epi32(static_cast<i32>(r4)),
                    vmax = _mm_set1_epi32(static_cast<i32>(den - 1)), vden = _mm_set1_epi32(static_cast<i32>(den));
      for (; k + 4 <= n; k += 4) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), vx);
        vr = _mm_add_epi32(vr, vrem);
        const __m128i over = _mm_cmpgt_epi32(vr, vmax);
        vx = _mm_sub_epi32(_mm_add_epi32(vx, vq), over);
        vr = _mm_sub_epi32(vr, _mm_and_si128(over, vden));
      }
      st->x = _mm_cvtsi128_si32(vx);
      st->r = _mm_cvtsi128_si32(vr);
      for (; k < n; k++) out[k] = stepper_next(st);
      return;
    }
#endif
    for (; k + 4 <= n; k += 4)
      for (i32 j = 0; j < 4; j++) {
        out[k + j] = static_cast<i32>(x[j]);
        step(x + j, r + j, q4, r4, den);
      }
    st->x = x[0];
    st->r = r[0];
  }
  for (; k < n; k++) out[k] = stepper_next(st);
}

// Reads the path from the read position to its op 2 into its edges and
// chains: a chain is a run of edges of one subpath going one way in y
// (horizontal edges cross no sub-row and leave the run as it is).
void edgephase(filler* f, i32 bx, i32 by, u32 start) {
  vectorgraphic* v = f->v;
  v->readpos = start;
  f->xmin = INT32_MAX;
  f->xmax = INT32_MIN;
  i32 px = bx, py = by;
  u32 cur = NOCHAIN;
  while (vector_readcmd(v)) {
    if (v->op == VECOP_END) break;
    if (f->failed) continue;  // a table could not grow: nothing is drawn
    if (v->op == VECOP_MOVETO) {
      px = fix_raw(v->x);
      py = fix_raw(v->y);
      cur = NOCHAIN;
      continue;
    }
    if (v->op != VECOP_LINETO) {
      dbg_printf_i("vectorgraphic cmd=%d\n", static_cast<i32>(v->op));
      continue;
    }
    const i32 qx = fix_raw(v->x), qy = fix_raw(v->y);
    f->xmin = std::min({f->xmin, px, qx});
    f->xmax = std::max({f->xmax, px, qx});
    if (qy != py) {
      const i32 wind = qy < py ? 1 : -1;
      if (cur == NOCHAIN || f->chains[cur].wind != wind) {
        cur = f->nchains;
        if (!append(f, &f->chains, &f->nchains, &f->capchains, chain{wind, INT32_MAX, INT32_MIN, f->nedges, 0}))
          continue;
      }
      const edge e = qy > py ? edge{px, py, qx, qy} : edge{qx, qy, px, py};
      if (!append(f, &f->edges, &f->nedges, &f->capedges, e)) continue;
      chain* c = f->chains + cur;
      c->count++;
      c->lo = std::min(c->lo, e.y0);
      c->hi = std::max(c->hi, e.y1);
    }
    px = qx;
    py = qy;
  }
}

// ---- coverage and pixels -------------------------------------------------------------

struct rowwriter {
  vectorgraphic* v;
  image* im;
  u32 w;
  i32 minpix, maxpix;
  // The pixels x0 .. x0 + n - 1 the path can reach (its points' columns and
  // one more each side, inside the row): their coverage at span ends, and
  // their inside runs as differences (n + 1 entries, the last for a span
  // cut at the right).
  i64 x0, n;
  u32* cov;
  u32* delta;
  // Pixels gapa .. gapb of the row hold no entry (known from its spans).
  i64 gapa, gapb;
};

void addpixel(rowwriter* rw, i32 x, u32 val) {
  if (x >= 0 && static_cast<u32>(x) < rw->w) rw->cov[x - rw->x0] += val;
}

// One sub-row's span from xl to xr: each pixel gets the part of it that lies
// in the pixel.
__attribute__((always_inline)) inline void addspan(rowwriter* rw, i32 xl, i32 xr) {
  i32 L = pixelof(xl), R = pixelof(xr);
  if (L < rw->minpix) rw->minpix = L;
  if (R > rw->maxpix) rw->maxpix = R;
  if (L >= 0 && L < R && R < static_cast<i32>(rw->w)) {
    // Both ends inside the row, the usual case.
    rw->cov[L - rw->x0] += XONE - fracof(xl);
    rw->cov[R - rw->x0] += fracof(xr);
    if (R - L > 1) {
      rw->delta[L + 1 - rw->x0] += XONE;
      rw->delta[R - rw->x0] -= XONE;
    }
    return;
  }
  if (L == R) {
    addpixel(rw, L, static_cast<u32>(xr - xl));
    return;
  }
  addpixel(rw, L, XONE - fracof(xl));
  addpixel(rw, R, fracof(xr));
  i64 lo = std::max<i64>(static_cast<i64>(L) + 1, 0), hi = std::min<i64>(static_cast<i64>(R) - 1, rw->w - 1);
  if (lo > hi) return;
  rw->delta[lo - rw->x0] += XONE;
  rw->delta[hi + 1 - rw->x0] -= XONE;
}

// The 8888 blend of the colour with alpha k into p, as image_blendargb does it
// (color_blend), its three channels side by side where the machine has
// 16-byte vectors.
inline u32 blendinto(u32 p, u32 colour, u32 k) {
#if defined(__SSE2__)
  // Channels as 16-bit pairs (p, colour), weighed (255 - k, k); each
  // product over 255, rounded as color_blend does, and the pair summed.
  const __m128i pc = _mm_unpacklo_epi8(
      _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<i32>(p)), _mm_cvtsi32_si128(static_cast<i32>(colour))),
      _mm_setzero_si128());
  __m128i m = _mm_mullo_epi16(pc, _mm_set1_epi32(static_cast<i32>(k << 16 | (255 - k))));
  m = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(m, _mm_set1_epi16(1)), _mm_srli_epi16(m, 8)), 8);
  m = _mm_madd_epi16(m, _mm_set1_epi16(1));
  const u32 rgb = static_cast<u32>(_mm_cvtsi128_si32(_mm_packus_epi16(_mm_packs_epi32(m, m), m))) & 0xFFFFFFu;
  const u32 alpha = k + (p >> 24);
  return rgb | (alpha > 255 ? 255 : alpha) << 24;
#else
  return color_blend(p, (colour & 0xFFFFFFu) | (k << 24));
#endif
}

void writepixel(rowwriter* rw, u32* row32, u8* row8, i32 x, i32 y, u32 c) {
  vectorgraphic* v = rw->v;
  image* im = rw->im;
  const u32 fmt = im->fmt;
  const bool is32 = image_is32(fmt);
  const u32 colour = v->color;
  if (!v->smooth) {
    if (v->alpha == 0) {
      if (fmt == PIXFMT_80) {
        if (c > HARD8) row8[x] = 0xFF;
      } else if (c > HARD32) {
        if (is32)
          row32[x] = colour | 0xFF000000u;
        else
          image_setpixel(im, x, y, colour);
      }
    } else if (c > HARD32) {
      image_setpixelalpha(im, x, y, colour, v->alpha);
    }
    return;
  }
  if (c == 0) return;
  u32 k = covalpha(c);
  if (v->solidalpha != 0) {
    k = k * v->solidalpha / 255;
    if (k == 0) return;
    u32 val = (colour & 0xFFFFFFu) | (k << 24);
    if (is32)
      row32[x] = val;
    else
      image_setpixel(im, x, y, val);
    return;
  }
  if (v->alpha == 0) {
    if (fmt == PIXFMT_80) {
      row8[x] = static_cast<u8>(k);
    } else if (fmt == PIXFMT_8888) {
      row32[x] = k == 255 ? colour | 0xFF000000u : blendinto(row32[x], colour, k);
    } else if (k < 251) {
      image_setpixelalpha(im, x, y, colour, k);
    } else {
      image_setpixel(im, x, y, colour);
    }
    return;
  }
  k = k * v->alpha / 255;
  if (fmt == PIXFMT_8888) {
    u32 p = row32[x];
    u32 rb = ((((colour & 0xFF00FFu) * k) >> 8) & 0xFF00FFu) + ((((p & 0xFF00FFu) * (255 - k)) >> 8) & 0xFF00FFu);
    u32 g = ((((colour & 0xFF00u) * k) >> 8) & 0xFF00u) + ((((p & 0xFF00u) * (255 - k)) >> 8) & 0xFF00u);
    u32 pa = (p >> 24) + k;
    row32[x] = (rb & 0xFF00FFu) | (g & 0xFF00u) | ((pa > 255 ? 255 : pa) << 24);
  } else {
    image_setpixelalpha(im, x, y, colour, k);
  }
}

// Pixels x0..x1, all of coverage c (no span ends among them): where the
// pixel written does not depend on the pixel there, one value fills them.
void writerun(rowwriter* rw, u32* row32, u8* row8, i64 x0, i64 x1, i32 y, u32 c) {
  vectorgraphic* v = rw->v;
  const u32 fmt = rw->im->fmt;
  if (c == 0) return;  // writes nothing in any mode
  i32 fill = -1;       // the value, when it is one
  if (fmt == PIXFMT_80 && v->solidalpha == 0 && v->alpha == 0) {
    if (!v->smooth) {
      if (c > HARD8) fill = 0xFF;
    } else {
      fill = static_cast<i32>(covalpha(c));
    }
    if (fill < 0) return;
    memset(row8 + x0, fill, static_cast<size_t>(x1 - x0 + 1));
    return;
  }
  if (image_is32(fmt)) {
    const u32 colour = v->color;
    u32 value = 0;
    bool one = false;
    if (!v->smooth) {
      if (v->alpha == 0) {
        if (c <= HARD32) return;
        value = colour | 0xFF000000u;
        one = true;
      }
    } else if (v->solidalpha != 0) {
      u32 k = covalpha(c) * v->solidalpha / 255;
      if (k == 0) return;
      value = (colour & 0xFFFFFFu) | (k << 24);
      one = true;
    } else if (v->alpha == 0 && fmt == PIXFMT_8888 && c >= FULL) {
      value = colour | 0xFF000000u;
      one = true;
    }
    if (one) {
      for (i64 x = x0; x <= x1; x++) row32[x] = value;
      return;
    }
  }
  for (i64 x = x0; x <= x1; x++) writepixel(rw, row32, row8, static_cast<i32>(x), y, c);
}

// The first x in [x, end] whose coverage or difference is not 0, or end + 1;
// gapa .. gapb are known to hold none.
i64 nextentry(const rowwriter* rw, i64 x, i64 end, i64 gapa, i64 gapb) {
  if (x >= gapa && x <= gapb) x = gapb + 1;
  const u32* cov = rw->cov;
  const u32* delta = rw->delta;
  i64 i = x - rw->x0, e = end - rw->x0;
  for (; i + 4 <= e + 1; i += 4) {
    u64 a, b, c, d;
    memcpy(&a, cov + i, 8);
    memcpy(&b, cov + i + 2, 8);
    memcpy(&c, delta + i, 8);
    memcpy(&d, delta + i + 2, 8);
    if ((a | b | c | d) != 0) break;
  }
  for (; i <= e; i++)
    if ((cov[i] | delta[i]) != 0) break;
  return i + rw->x0;
}

// n pixels of one value, four at a time where the machine has 16-byte
// stores.
inline void fillrun(u32* p, i64 n, u32 value) {
  i64 i = 0;
#if defined(__SSE2__)
  const __m128i v4 = _mm_set1_epi32(static_cast<int>(value));
  for (; i + 4 <= n; i += 4) _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i), v4);
#endif
  for (; i < n; i++) p[i] = value;
}

// Where a row's pixels go: its row of the image and the drawing it takes.
struct rowout {
  rowwriter* rw;
  i32 y;
  u32* row32;
  u8* row8;
  bool plain;  // smooth, opaque, 8888: written here; the others through writepixel
  u32 colour, opaque;

  rowout(rowwriter* w, i32 row) : rw(w), y(row) {
    image* im = w->im;
    row32 = image_is32(im->fmt) ? image_pix32(im) + static_cast<u64>(im->width) * static_cast<u32>(y) : nullptr;
    row8 = im->fmt == PIXFMT_80 ? image_pix8(im) + static_cast<u64>(im->width) * static_cast<u32>(y) : nullptr;
    const vectorgraphic* v = w->v;
    plain = v->smooth && v->solidalpha == 0 && v->alpha == 0 && im->fmt == PIXFMT_8888;
    colour = v->color;
    opaque = colour | 0xFF000000u;
  }
  // Pixels x0 .. x1, all of coverage c.
  void run(i64 x0, i64 x1, u32 c) {
    if (x1 < x0 || c == 0) return;
    if (!plain) {
      writerun(rw, row32, row8, x0, x1, y, c);
    } else if (c >= FULL) {
      fillrun(row32 + x0, x1 - x0 + 1, opaque);
    } else {
      const u32 k = covalpha(c);
      for (i64 i = x0; i <= x1; i++) row32[i] = blendinto(row32[i], colour, k);
    }
  }
  void pixel(i64 x, u32 c) {
    if (!plain)
      writepixel(rw, row32, row8, static_cast<i32>(x), y, c);
    else if (c != 0)
      row32[x] = c >= FULL ? opaque : blendinto(row32[x], colour, covalpha(c));
  }
};

// Writes the pixels the row's spans reached (one pixel beyond each end) and
// clears the row. Where coverage and difference are both 0 the pixels take
// the sum of the runs so far, so that stretch is written as one run.
// Returns false when the row had no span inside the area.
bool writerow(rowwriter* rw, i32 y, i64* xa, i64* xb) {
  const i64 gapa = rw->gapa, gapb = rw->gapb;
  rw->gapa = 1;
  rw->gapb = 0;
  if (rw->minpix > rw->maxpix) return false;
  *xa = std::max<i64>(static_cast<i64>(rw->minpix) - 1, 0);
  *xb = std::min<i64>(static_cast<i64>(rw->maxpix) + 1, rw->w - 1);
  rw->minpix = INT32_MAX;
  rw->maxpix = INT32_MIN;
  rw->delta[rw->n] = 0;         // the end mark of a span cut at the right
  if (*xa > *xb) return false;  // spans wholly left or right of the area
  rowout out(rw, y);
  u32 run = 0;
  for (i64 x = *xa; x <= *xb;) {
    i64 p = nextentry(rw, x, *xb, gapa, gapb);
    out.run(x, p - 1, run);
    if (p > *xb) break;
    run += rw->delta[p - rw->x0];
    rw->delta[p - rw->x0] = 0;
    u32 c = rw->cov[p - rw->x0] + run;
    rw->cov[p - rw->x0] = 0;
    out.pixel(p, c);
    x = p + 1;
  }
  return true;
}

// The row writer's work for a row whose spans all start in pixel L and end
// in pixel R, L < R, inside the area: coverage cl at L, cr at R, and add
// (the spans' inside parts) between.
void writeends(rowwriter* rw, i32 y, i64 L, u32 cl, i64 R, u32 cr, u32 add, i64* xa, i64* xb) {
  rowout out(rw, y);
  out.pixel(L, cl);
  out.run(L + 1, R - 1, add);
  out.pixel(R, cr);
  *xa = std::max<i64>(L - 1, 0);
  *xb = std::min<i64>(R + 1, rw->w - 1);
}

// A chain in play: its crossings in the row at hand, and the stepper of the
// edge it is on.
struct activechain {
  i32* rec;    // 16 crossings, sub-rows s0 .. s0 + 15 of the row
  i32 lo, hi;  // sub-rows crossed inside the area, lo .. hi - 1
  i32 wind;
  u32 index;
  u32 e;    // the edge the stepper is on, NOCHAIN before the first
  i32 ey1;  // that edge's end sub-row
  stepper st;
};

// Fills a->rec with the chain's crossings of sub-rows s0 .. s0 + 15.
void chainrow(const filler* f, activechain* a, i32 s0) {
  i32* rec = a->rec;
  i32 k = 0;
  for (; k < 16 && s0 + k < a->lo; k++) rec[k] = UNSET;
  const i32 end = std::min(16, a->hi - s0);
  while (k < end) {
    const i32 s = s0 + k;
    if (s >= a->ey1) {
      // The next edge down that reaches s: the chain's edges follow each
      // other in y, upward chains from their last.
      const chain* c = f->chains + a->index;
      const bool down = c->wind < 0;
      u32 e = a->e;
      do {
        if (e == NOCHAIN)
          e = down ? c->first : c->first + c->count - 1;
        else
          e = down ? e + 1 : e - 1;
      } while (f->edges[e].y1 <= s);
      a->e = e;
      a->ey1 = f->edges[e].y1;
      stepper_init(&a->st, f->edges[e], s);
    }
    const i32 n = std::min(end, a->ey1 - s0);
    stepper_run(&a->st, rec + k, n - k);
    k = n;
  }
  for (; k < 16; k++) rec[k] = UNSET;
}

// Puts the n chains of perm in the order of their crossings c[slot] of one
// sub-row (those that do not cross it first), from the order the sub-row
// before had, which it mostly keeps; past a few moves per chain (chains
// that all cross) it sorts outright.
void sortcrossings(u32* perm, u32 n, const i32* c) {
  u64 budget = 8 * static_cast<u64>(n);
  i32 last = n == 0 ? 0 : c[perm[0]];
  for (u32 i = 1; i < n; i++) {
    const u32 slot = perm[i];
    const i32 x = c[slot];
    if (x >= last) {
      last = x;
      continue;
    }
    u32 j = i;
    while (j > 0 && x < c[perm[j - 1]]) {
      perm[j] = perm[j - 1];
      j--;
    }
    perm[j] = slot;
    budget -= std::min<u64>(budget, i - j);
    if (budget == 0) {
      std::sort(perm, perm + n, [c](u32 p, u32 q) { return c[p] < c[q]; });
      return;
    }
  }
}

// A sub-row's crossings taken from left to right: where the winding is not
// 0 the path is inside, and each stretch inside is one span (the spans
// between the crossings of a stretch, summed, give its pixels the same).
struct spans {
  i32 winding = 0, from = 0;
  inline void cross(rowwriter* rw, i32 x, i32 wind) {
    const i32 was = winding;
    winding += wind;
    if (was == 0)
      from = x;
    else if (winding == 0)
      addspan(rw, from, x);
  }
};

// The crossings of n chains, 16 each (chain by chain), sub-row by sub-row
// into out (n each).
void transpose(const i32* recs, u32 n, i32* out) {
  u32 a = 0;
#if defined(__SSE2__)
  // Four chains by four sub-rows at a time.
  for (; a + 4 <= n; a += 4)
    for (i32 k = 0; k < 16; k += 4) {
      const __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(recs + 16 * a + k)),
                    r1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(recs + 16 * (a + 1) + k)),
                    r2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(recs + 16 * (a + 2) + k)),
                    r3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(recs + 16 * (a + 3) + k));
      const __m128i t0 = _mm_unpacklo_epi32(r0, r1), t1 = _mm_unpacklo_epi32(r2, r3), t2 = _mm_unpackhi_epi32(r0, r1),
                    t3 = _mm_unpackhi_epi32(r2, r3);
      i32* o = out + static_cast<u64>(k) * n + a;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_unpacklo_epi64(t0, t1));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + n), _mm_unpackhi_epi64(t0, t1));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 2 * static_cast<u64>(n)), _mm_unpacklo_epi64(t2, t3));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 3 * static_cast<u64>(n)), _mm_unpackhi_epi64(t2, t3));
    }
#endif
  for (; a < n; a++)
    for (i32 k = 0; k < 16; k++) out[static_cast<u64>(k) * n + a] = recs[16 * a + k];
}

#if defined(__SSE2__)
// Sixteen x less base as 16-bit numbers (saturated), and their lowest and
// highest.
struct shorts {
  __m128i v[2];
  i32 lo, hi;
};
inline shorts toshorts(const __m128i* x, i32 base) {
  const __m128i b = _mm_set1_epi32(base);
  shorts s;
  s.v[0] = _mm_packs_epi32(_mm_sub_epi32(x[0], b), _mm_sub_epi32(x[1], b));
  s.v[1] = _mm_packs_epi32(_mm_sub_epi32(x[2], b), _mm_sub_epi32(x[3], b));
  __m128i lo = _mm_min_epi16(s.v[0], s.v[1]), hi = _mm_max_epi16(s.v[0], s.v[1]);
  lo = _mm_min_epi16(lo, _mm_shuffle_epi32(lo, _MM_SHUFFLE(1, 0, 3, 2)));
  hi = _mm_max_epi16(hi, _mm_shuffle_epi32(hi, _MM_SHUFFLE(1, 0, 3, 2)));
  lo = _mm_min_epi16(lo, _mm_shuffle_epi32(lo, _MM_SHUFFLE(2, 3, 0, 1)));
  hi = _mm_max_epi16(hi, _mm_shuffle_epi32(hi, _MM_SHUFFLE(2, 3, 0, 1)));
  lo = _mm_min_epi16(lo, _mm_srli_epi32(lo, 16));
  hi = _mm_max_epi16(hi, _mm_srli_epi32(hi, 16));
  s.lo = static_cast<i16>(_mm_cvtsi128_si32(lo));
  s.hi = static_cast<i16>(_mm_cvtsi128_si32(hi));
  return s;
}

// The sixteen numbers less base, still 16-bit.
inline void lessbase(const shorts& s, i32 base, __m128i* out) {
  const __m128i b = _mm_set1_epi16(static_cast<i16>(base));
  out[0] = _mm_sub_epi16(s.v[0], b);
  out[1] = _mm_sub_epi16(s.v[1], b);
}

// The sum of sixteen 16-bit parts, each 0 .. XONE, two vectors of eight.
inline u32 partsum(__m128i a, __m128i b) {
  __m128i s = _mm_madd_epi16(_mm_add_epi16(a, b), _mm_set1_epi16(1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1)));
  return static_cast<u32>(_mm_cvtsi128_si32(s));
}

// A row that the same two chains cross in all sixteen sub-rows: each
// sub-row's span goes from the left crossing to the right one, whichever
// chain is left. Where the two ends keep apart and inside the row, within
// 15 pixels each, a pixel at the left end gets, from each sub-row, its part
// of the span clamped to 0 .. XONE: XONE (x + 1) - xl, and one at the right
// end xr - XONE x; those between get FULL. The parts of the sixteen sub-rows
// come at once, as 16-bit numbers. Returns true when it wrote the row
// (pixels xa .. xb and their neighbours), false when the row is left to the
// general way.
bool twochains(rowwriter* rw, i32 y, const i32* ra, const i32* rb, i64* xa, i64* xb) {
  __m128i xl[4], xr[4];
  for (i32 i = 0; i < 4; i++) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ra + 4 * i)),
                  b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rb + 4 * i));
    const __m128i bleft = _mm_cmpgt_epi32(a, b);
    xl[i] = _mm_or_si128(_mm_and_si128(bleft, b), _mm_andnot_si128(bleft, a));
    xr[i] = _mm_or_si128(_mm_and_si128(bleft, a), _mm_andnot_si128(bleft, b));
  }
  // Relative to the first sub-row's ends; ends more than 15 pixels apart
  // (or far enough to saturate) go the general way.
  const i32 xl0 = _mm_cvtsi128_si32(xl[0]), xr0 = _mm_cvtsi128_si32(xr[0]);
  const shorts ls = toshorts(xl, xl0), rs = toshorts(xr, xr0);
  if (ls.hi - ls.lo > XONE * 14 || rs.hi - rs.lo > XONE * 14) return false;
  const i32 lmin = pixelof(xl0 + ls.lo), lmax = pixelof(xl0 + ls.hi), rmin = pixelof(xr0 + rs.lo),
            rmax = pixelof(xr0 + rs.hi);
  if (lmin < 0 || rmax >= static_cast<i32>(rw->w) || lmax >= rmin || lmax - lmin >= 15 || rmax - rmin >= 15)
    return false;
  rowout out(rw, y);
  const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi16(XONE);
  // Left end: xl - XONE lmin and XONE (x - lmin + 1) stay below 4096 within
  // 15 pixels.
  __m128i l[2];
  lessbase(ls, lmin * XONE - xl0, l);
  __m128i at = one;
  for (i32 x = lmin; x <= lmax; x++) {
    const __m128i a = _mm_min_epi16(_mm_max_epi16(_mm_sub_epi16(at, l[0]), zero), one),
                  b = _mm_min_epi16(_mm_max_epi16(_mm_sub_epi16(at, l[1]), zero), one);
    out.pixel(x, partsum(a, b));
    at = _mm_add_epi16(at, one);
  }
  out.run(lmax + 1, rmin - 1, FULL);
  __m128i r[2];
  lessbase(rs, rmin * XONE - xr0, r);
  at = zero;
  for (i32 x = rmin; x <= rmax; x++) {
    const __m128i a = _mm_min_epi16(_mm_max_epi16(_mm_sub_epi16(r[0], at), zero), one),
                  b = _mm_min_epi16(_mm_max_epi16(_mm_sub_epi16(r[1], at), zero), one);
    out.pixel(x, partsum(a, b));
    at = _mm_add_epi16(at, one);
  }
  *xa = std::max<i64>(lmin - 1, 0);
  *xb = std::min<i64>(rmax + 1, rw->w - 1);
  return true;
}
#endif

// The chains that cross inside the area, by their first sub-row there, and
// the most that meet one pixel row.
u32 chainorder(filler* f, pool* pl, u32** order, u32* most) {
  u32* ord = static_cast<u32*>(pool_alloc(pl, f->nchains * 4 + 4));
  i32* ends = static_cast<i32*>(pool_alloc(pl, f->nchains * 4 + 4));
  if (ord == nullptr || ends == nullptr) return 0;
  u32 n = 0;
  for (u32 i = 0; i < f->nchains; i++) {
    chain* c = f->chains + i;
    c->lo = std::max(c->lo, 0);
    c->hi = std::min(c->hi, f->gridh);
    if (c->lo < c->hi) {
      ord[n] = i;
      ends[n++] = (c->hi - 1) >> 4;
    }
  }
  std::sort(ord, ord + n, [f](u32 a, u32 b) {
    return f->chains[a].lo != f->chains[b].lo ? f->chains[a].lo < f->chains[b].lo : a < b;
  });
  std::sort(ends, ends + n);
  // A chain meets rows lo >> 4 .. (hi - 1) >> 4: at the row where the i-th
  // one comes in, those that came before it and have not left are there too.
  u32 left = 0, m = 0;
  for (u32 i = 0; i < n; i++) {
    const i32 row = f->chains[ord[i]].lo >> 4;
    while (ends[left] < row) left++;
    m = std::max(m, i + 1 - left);
  }
  *order = ord;
  *most = m;
  return n;
}

bool coverage(filler* f, pool* pl, image* im, u32 w, u32 h) {
  vectorgraphic* v = f->v;
  rowwriter rw{v, im, w, INT32_MAX, INT32_MIN, 0, 0, nullptr, nullptr, 1, 0};
  u32 *order, most;
  const u32 nordered = chainorder(f, pl, &order, &most);
  if (nordered == 0) return true;
  rw.x0 = std::clamp<i64>((f->xmin >> 4) - 1, 0, w - 1);
  rw.n = std::clamp<i64>((f->xmax >> 4) + 1, rw.x0, w - 1) - rw.x0 + 1;
  rw.cov = static_cast<u32*>(pool_alloczero(pl, static_cast<u32>(rw.n) * 4));
  rw.delta = static_cast<u32*>(pool_alloczero(pl, static_cast<u32>(rw.n + 1) * 4));
  activechain* active = static_cast<activechain*>(pool_alloc(pl, most * sizeof(activechain)));
  // Per row: each chain's 16 crossings, and the same sub-row by sub-row;
  // the chains' slots in the order of their crossings so far, a slot's new
  // place when chains leave, and each slot's winding.
  i32* recs = static_cast<i32*>(pool_alloc(pl, most * 16 * 4));
  i32* cross = static_cast<i32*>(pool_alloc(pl, most * 16 * 4));
  u32* perm = static_cast<u32*>(pool_alloc(pl, most * 4));
  u32* slotto = static_cast<u32*>(pool_alloc(pl, most * 4));
  i32* winds = static_cast<i32*>(pool_alloc(pl, most * 4));
  if (rw.cov == nullptr || rw.delta == nullptr || active == nullptr || recs == nullptr || cross == nullptr ||
      perm == nullptr || slotto == nullptr || winds == nullptr)
    return false;
  i32 lowest = 0;
  for (u32 i = 0; i < nordered; i++) lowest = std::max(lowest, f->chains[order[i]].hi);
  const i64 rowbot = std::min<i64>((lowest - 1) >> 4, static_cast<i64>(h) - 1);
  i64 left = w, right = -1, top = h, bottom = -1;
  u32 next = 0, nactive = 0;
  const u32 bpp = image_is32(im->fmt) ? 4 : im->fmt == PIXFMT_80 ? 1 : 0;
  i64 fetchl = 0, fetchr = -1;
  // A row written directly: its pixels xa .. xb join the drawn region and
  // are the next row's to ask for.
  auto wrote = [&](i64 r, i64 xa, i64 xb) {
    fetchl = xa;
    fetchr = xb;
    left = std::min(left, xa);
    right = std::max(right, xb);
    top = std::min(top, r);
    bottom = std::max(bottom, r);
  };
  for (i64 r = f->chains[order[0]].lo >> 4; r <= rowbot; r++) {
    i32 s0 = static_cast<i32>(r * 16);
    // Chains leave after their last sub-row, and come in at the row of
    // their first; rows that none reaches are passed over.
    u32 keep = 0;
    for (u32 a = 0; a < nactive; a++) {
      slotto[a] = active[a].hi > s0 ? keep : NOCHAIN;
      if (active[a].hi > s0) active[keep++] = active[a];
    }
    if (keep != nactive) {
      u32 m = 0;
      for (u32 i = 0; i < nactive; i++)
        if (slotto[perm[i]] != NOCHAIN) perm[m++] = slotto[perm[i]];
    }
    nactive = keep;
    if (nactive == 0) {
      if (next == nordered) break;
      r = std::max<i64>(r, f->chains[order[next]].lo >> 4);
      if (r > rowbot) break;
      s0 = static_cast<i32>(r * 16);
    }
    for (; next < nordered && f->chains[order[next]].lo < s0 + 16; next++) {
      const chain* c = f->chains + order[next];
      perm[nactive] = nactive;
      active[nactive++] = activechain{nullptr, c->lo, c->hi, c->wind, order[next], NOCHAIN, INT32_MIN, {}};
    }
    // The pixels of a large image are seldom in the caches: those the next
    // row will likely blend (where this one's were, a line more each side)
    // are asked for while this row's spans are gathered.
    if (bpp != 0 && r + 1 <= rowbot && fetchl <= fetchr) {
      const u8* row = static_cast<const u8*>(im->pixels) + (static_cast<u64>(r + 1) * im->width + fetchl) * bpp;
      for (i64 k = 0, n = (fetchr - fetchl + 1) * bpp; k < n + 64; k += 64) __builtin_prefetch(row + k - 64, 1);
    }
    bool whole = true;  // every chain in play crosses every sub-row
    for (u32 a = 0; a < nactive; a++) {
      active[a].rec = recs + 16 * a;
      chainrow(f, active + a, s0);
      whole &= active[a].lo <= s0 && active[a].hi >= s0 + 16;
    }
    if (whole && nactive == 2) {
      // The same two chains through the whole row (every convex shape):
      // one span per sub-row.
#if defined(__SSE2__)
      {
        i64 xa, xb;
        if (twochains(&rw, static_cast<i32>(r), active[0].rec, active[1].rec, &xa, &xb)) {
          wrote(r, xa, xb);
          continue;
        }
      }
#endif
      const i32* a = active[0].rec;
      const i32* b = active[1].rec;
      i32 xls[16], xrs[16], lmin = INT32_MAX, lmax = INT32_MIN, rmin = INT32_MAX, rmax = INT32_MIN;
      for (i32 k = 0; k < 16; k++) {
        xls[k] = std::min(a[k], b[k]);
        xrs[k] = std::max(a[k], b[k]);
      }
      // The ends' extremes in a loop of their own: carried through the one
      // above they would not all stay in registers.
      for (i32 k = 0; k < 16; k++) {
        lmin = std::min(lmin, xls[k]);
        lmax = std::max(lmax, xls[k]);
        rmin = std::min(rmin, xrs[k]);
        rmax = std::max(rmax, xrs[k]);
      }
      lmin = pixelof(lmin);
      lmax = pixelof(lmax);
      rmin = pixelof(rmin);
      rmax = pixelof(rmax);
      if (lmin >= 0 && rmax < static_cast<i32>(w) && lmax < rmin) {
        // Both sides inside the row and apart: every entry the spans change
        // lies at lmin .. lmax + 1 or rmin .. rmax.
        if (lmin != lmax || rmin != rmax) {
          rw.gapa = lmax + 2;
          rw.gapb = rmin - 1;
          for (i32 k = 0; k < 16; k++) {
            i32 L = pixelof(xls[k]), R = pixelof(xrs[k]);
            rw.cov[L - rw.x0] += XONE - fracof(xls[k]);
            rw.cov[R - rw.x0] += fracof(xrs[k]);
            rw.delta[L + 1 - rw.x0] += XONE;
            rw.delta[R - rw.x0] -= XONE;
          }
        } else {
          // Steep sides: the row's ends are one pixel each.
          u32 cl = 0, cr = 0;
          for (i32 k = 0; k < 16; k++) {
            cl += XONE - fracof(xls[k]);
            cr += fracof(xrs[k]);
          }
          i64 xa, xb;
          writeends(&rw, static_cast<i32>(r), lmin, cl, rmin, cr, FULL, &xa, &xb);
          wrote(r, xa, xb);
          continue;
        }
        rw.minpix = std::min(rw.minpix, lmin);
        rw.maxpix = std::max(rw.maxpix, rmax);
        goto written;
      }
      for (i32 k = 0; k < 16; k++) addspan(&rw, xls[k], xrs[k]);
      goto written;
    }
    // More chains: their crossings sub-row by sub-row, each sub-row in
    // the order the last one had.
    for (u32 a = 0; a < nactive; a++) winds[a] = active[a].wind;
    transpose(recs, nactive, cross);
    for (i32 k = 0; k < 16; k++) {
      const i32* c = cross + static_cast<u64>(k) * nactive;
      sortcrossings(perm, nactive, c);
      spans spn;
      for (u32 i = 0; i < nactive; i++) {
        const i32 x = c[perm[i]];
        if (x != UNSET) spn.cross(&rw, x, winds[perm[i]]);
      }
    }
  written:
    i64 xa, xb;
    fetchl = std::max<i64>(rw.minpix - 1, 0);
    fetchr = std::min<i64>(static_cast<i64>(rw.maxpix) + 1, w - 1);
    if (writerow(&rw, static_cast<i32>(r), &xa, &xb)) {
      left = std::min(left, xa);
      right = std::max(right, xb);
      top = std::min(top, r);
      bottom = std::max(bottom, r);
    }
  }
  v->fillleft = static_cast<u32>(left);
  v->filltop = static_cast<u32>(top);
  v->fillright = static_cast<u32>(std::max<i64>(right, 0));
  v->fillbottom = static_cast<u32>(std::max<i64>(bottom, 0));
  if (right < 0) return true;
  if (!v->unionset) {
    v->unionleft = w;
    v->uniontop = h;
    v->unionright = 0;
    v->unionbottom = 0;
    v->unionset = 1;
  }
  v->unionleft = std::min(v->unionleft, v->fillleft);
  v->uniontop = std::min(v->uniontop, v->filltop);
  v->unionright = std::max(v->unionright, v->fillright);
  v->unionbottom = std::max(v->unionbottom, v->fillbottom);
  return true;
}

}  // namespace

void vector_walkedge(i32 px, i32 py, i32 qx, i32 qy, i32 rowlo, i32 rowhi, void (*out)(void*, i32, i32), void* ctx) {
  if (py == qy) return;
  const edge e = qy > py ? edge{px, py, qx, qy} : edge{qx, qy, px, py};
  const i64 a = std::max<i64>(e.y0, rowlo), b = std::min<i64>(static_cast<i64>(e.y1) - 1, rowhi);
  if (a > b) return;
  stepper st;
  stepper_init(&st, e, a);
  // In pieces of an odd size, so that the steps go on from each piece's end
  // as the filler's go on from one row to the next.
  i32 xs[61];
  for (i64 s = a; s <= b;) {
    const i32 n = static_cast<i32>(std::min<i64>(b - s + 1, 61));
    stepper_run(&st, xs, n);
    for (i32 k = 0; k < n; k++) out(ctx, static_cast<i32>(s + k), xs[k]);
    s += n;
  }
}

void vector_fillpolygon(vectorgraphic* v, image* im) {
  const u32 start = v->readpos;
  const i32 bx = fix_raw(v->x), by = fix_raw(v->y);
  u32 w = std::min(v->dimw, im->width), h = std::min(v->dimh, im->height);
  filler f{};
  f.v = v;
  f.gridh = static_cast<i32>(h * 16);
  edgephase(&f, bx, by, start);
  pool pl;
  pool_init(&pl, v->memory);
  if (!f.failed && w != 0 && h != 0 && im->pixels != nullptr) coverage(&f, &pl, im, w, h);
  pool_freeall(&pl);
  if (f.chains != nullptr) memory_free(v->memory, f.chains);
  if (f.edges != nullptr) memory_free(v->memory, f.edges);
}
