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
// Where the chains of a row keep their order across it, as in most rows,
// the row is taken chain by chain (see orderedrow), so that a row costs a
// few steps per chain rather than per crossing; rows where chains cross
// each other often are taken sub-row by sub-row.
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
#include <atomic>

#include "graphics/vector.h"
#include "image/image.h"
#include "runtime/dbg.h"
#include "runtime/memory.h"
#include "runtime/smallmath.h"

namespace {

typedef __int128 wide;

std::atomic<bool> g_orderedrows{true};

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

struct chainfar;

struct filler {
  vectorgraphic* v;
  i32 gridh;  // sub-rows of the drawing area
  chain* chains;
  u32 nchains, capchains;
  edge* edges;
  u32 nedges, capedges;
  chainfar* far;  // per chain
  bool failed;
  // A subpath ends at another height than it started: some sub-rows' spans
  // do not all end.
  bool open;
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
    // Four steps at once; 4 rs < 4 den, so at most three carries (no
    // division, which would cost as much as the steps).
    const i64 den = st->den;
    i64 q4 = 4 * st->qs, r4 = 4 * st->rs;
    while (r4 >= den) {
      r4 -= den;
      q4++;
    }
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
  i32 px = bx, py = by, sy = by;
  u32 cur = NOCHAIN;
  while (vector_readcmd(v)) {
    if (v->op == VECOP_END) break;
    if (f->failed) continue;  // a table could not grow: nothing is drawn
    if (v->op == VECOP_MOVETO) {
      f->open |= py != sy;
      px = fix_raw(v->x);
      py = sy = fix_raw(v->y);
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
  f->open |= py != sy;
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

// A chain in play, as it stands on the next sub-row it crosses: that
// sub-row's crossing on the edge it is on, as a stepper keeps it (x and its
// remainder over den), the step of one sub-row, and the sub-row where its
// edge or the chain ends (until). An edge too far out or too steep for 32
// bits keeps its stepper in the chain's far record instead (den 0 here).
// Small, since every chain in play is read once a row; an upright one
// (q = rs = 0) is not written at all.
struct activechain {
  i32 x, r, q, rs, den;
  i32 until;
  u32 tag;  // the chain's index << 1, bit 0 set for a downward chain
  u32 e;    // the edge it is on, NOCHAIN before the first
  u32 index() const { return tag >> 1; }
  i32 wind() const { return 1 - 2 * static_cast<i32>(tag & 1); }
  bool upright() const { return (q | rs) == 0; }  // never with den 0 (see putstepper)
};

// The stepper of a chain's edge where 32 bits cannot hold it.
struct chainfar {
  stepper st;
};

inline i32 chainhi(const filler* f, const activechain& a) { return f->chains[a.index()].hi; }
inline i32 edgeend(const filler* f, const activechain& a) { return a.e == NOCHAIN ? INT32_MIN : f->edges[a.e].y1; }

// The stepper of the edge chain a is on, where it stands.
stepper getstepper(const filler* f, const activechain& a) {
  if (a.den == 0) return f->far[a.index()].st;
  return stepper{a.x, a.r, a.q, a.rs, a.den, true};
}

// Whether an edge's stepper fits 32 bits and the lanes: it lies near, and
// four steps and their remainders fit 30 bits.
bool lanesfit(const edge& e) {
  const i64 dx = 16 * (static_cast<i64>(e.x1) - e.x0), dy = static_cast<i64>(e.y1) - e.y0;
  return std::max(std::abs(16 * static_cast<i64>(e.x0)), std::abs(16 * static_cast<i64>(e.x1))) <= XFAR &&
         2 * dy < (1 << 29) && std::abs(dx) < ((i64{1} << 27) - 1) * dy;
}

// Puts a stepper into chain a, in 32 bits where they hold it (see
// lanesfit), else in the chain's far record.
void putstepper(const filler* f, activechain* a, const stepper& st) {
  if (st.near && st.den < (1 << 29) && st.qs > -(1 << 27) && st.qs < (1 << 27)) {
    a->x = static_cast<i32>(st.x);
    a->r = static_cast<i32>(st.r);
    a->q = static_cast<i32>(st.qs);
    a->rs = static_cast<i32>(st.rs);
    a->den = static_cast<i32>(st.den);
  } else {
    a->den = 0;
    a->q = INT32_MIN;  // not upright
    f->far[a->index()].st = st;
  }
}

// Puts chain a on its edge that crosses sub-row s (the next one down: the
// chain's edges follow each other in y, upward chains from their last), its
// stepper standing there.
void chainedge(const filler* f, activechain* a, i32 s) {
  const chain* c = f->chains + a->index();
  const bool down = c->wind < 0;
  u32 e = a->e;
  do {
    if (e == NOCHAIN)
      e = down ? c->first : c->first + c->count - 1;
    else
      e = down ? e + 1 : e - 1;
  } while (f->edges[e].y1 <= s);
  a->e = e;
  a->until = std::min(f->edges[e].y1, c->hi);
  stepper st;
  stepper_init(&st, f->edges[e], s);
  putstepper(f, a, st);
}

#if defined(__SSE2__)
// Four steps of four lanes: gives the crossings where they stood.
inline __m128i lanestep(__m128i* vx, __m128i* vr, __m128i q, __m128i rem, __m128i last, __m128i den) {
  const __m128i at = *vx;
  *vr = _mm_add_epi32(*vr, rem);
  const __m128i over = _mm_cmpgt_epi32(*vr, last);
  *vx = _mm_sub_epi32(_mm_add_epi32(*vx, q), over);
  *vr = _mm_sub_epi32(*vr, _mm_and_si128(over, den));
  return at;
}

// The next sixteen crossings of a chain (den not 0), into four vectors of
// four lanes: each lane starts one sub-row on from the one before and steps
// four at a time. The chain is left standing sixteen sub-rows on.
inline void lanes16(activechain* a, __m128i* x) {
  const i32 den = a->den, rs = a->rs, q = a->q;
  // Lane j: r + j rs = c den + rem, with c at most 3 (rs below den).
  __m128i vr = _mm_add_epi32(_mm_set1_epi32(a->r), _mm_set_epi32(3 * rs, 2 * rs, rs, 0));
  const __m128i c1 = _mm_cmpgt_epi32(vr, _mm_set1_epi32(den - 1)),
                c2 = _mm_cmpgt_epi32(vr, _mm_set1_epi32(2 * den - 1)),
                c3 = _mm_cmpgt_epi32(vr, _mm_set1_epi32(3 * den - 1)), vd = _mm_set1_epi32(den);
  vr = _mm_sub_epi32(vr,
                     _mm_add_epi32(_mm_add_epi32(_mm_and_si128(c1, vd), _mm_and_si128(c2, vd)), _mm_and_si128(c3, vd)));
  __m128i vx = _mm_sub_epi32(_mm_add_epi32(_mm_set1_epi32(a->x), _mm_set_epi32(3 * q, 2 * q, q, 0)),
                             _mm_add_epi32(_mm_add_epi32(c1, c2), c3));
  // Four steps: 4 rs = c4 den + r4.
  const i32 r4s = 4 * rs, c4 = (r4s >= den) + (r4s >= 2 * den) + (r4s >= 3 * den);
  const __m128i vq = _mm_set1_epi32(4 * q + c4), rem = _mm_set1_epi32(r4s - c4 * den), last = _mm_set1_epi32(den - 1);
  x[0] = lanestep(&vx, &vr, vq, rem, last, vd);
  x[1] = lanestep(&vx, &vr, vq, rem, last, vd);
  x[2] = lanestep(&vx, &vr, vq, rem, last, vd);
  x[3] = lanestep(&vx, &vr, vq, rem, last, vd);
  a->x = _mm_cvtsi128_si32(vx);
  a->r = _mm_cvtsi128_si32(vr);
}
#endif

// The first sub-row of chain a inside the area.
inline i32 chainlo(const filler* f, const activechain& a) { return f->chains[a.index()].lo; }

// Fills rec with chain a's crossings of sub-rows s0 .. s0 + 15 (UNSET where
// it crosses none). A chain that goes on below is left standing on sub-row
// s0 + 16, so that where the chains stand orders them for the next row.
void chainrow(const filler* f, activechain* a, i32 s0, i32* rec) {
  i32 k = 0;
  for (const i32 lo = chainlo(f, *a); k < 16 && s0 + k < lo; k++) rec[k] = UNSET;
  const i32 hi = chainhi(f, *a), end = std::min(16, hi - s0);
  while (k < end) {
    if (s0 + k >= edgeend(f, *a)) chainedge(f, a, s0 + k);
    const i32 n = std::min(end, edgeend(f, *a) - s0);
#if defined(__SSE2__)
    if (k == 0 && n == 16 && a->den != 0) {
      __m128i x[4];
      lanes16(a, x);
      for (i32 j = 0; j < 4; j++) _mm_storeu_si128(reinterpret_cast<__m128i*>(rec + 4 * j), x[j]);
      k = n;
      continue;
    }
#endif
    stepper st = getstepper(f, *a);
    stepper_run(&st, rec + k, n - k);
    putstepper(f, a, st);
    k = n;
  }
  for (; k < 16; k++) rec[k] = UNSET;
  if (hi > s0 + 16 && edgeend(f, *a) <= s0 + 16) chainedge(f, a, s0 + 16);
}

// Whether chain a passes the sub-row both stand on left of chain b, or at
// the same place and heads left of it: exactly, not as rounded, so that
// chains that meet in a rounded crossing keep the order they part in.
bool standsleftexactly(const filler* f, const activechain& a, const activechain& b);
inline bool standsleft(const filler* f, const activechain& a, const activechain& b) {
  if (a.den == 0 || b.den == 0) return standsleftexactly(f, a, b);
  if (a.x != b.x) return a.x < b.x;
  // Upright edges at one x stand together.
  if (a.upright() && b.upright()) return false;
  // Remainders and dens below 2^29: the products fit 64 bits.
  const i64 l = static_cast<i64>(a.r) * b.den, r = static_cast<i64>(b.r) * a.den;
  if (l != r) return l < r;
  if (a.q != b.q) return a.q < b.q;
  return static_cast<i64>(a.rs) * b.den < static_cast<i64>(b.rs) * a.den;
}
bool standsleftexactly(const filler* f, const activechain& a, const activechain& b) {
  const stepper p = getstepper(f, a), q = getstepper(f, b);
  if (p.x != q.x) return p.x < q.x;
  const wide l = wide(p.r) * q.den, r = wide(q.r) * p.den;
  if (l != r) return l < r;
  if (p.qs != q.qs) return p.qs < q.qs;
  return wide(p.rs) * q.den < wide(q.rs) * p.den;
}

// A crossing as one sortable number: x (biased, so that the numbers order
// as the crossings do) above the chain's slot and its direction (bit 0 set
// for a downward chain).
inline u32 crosslow(u32 slot, i32 wind) { return slot << 1 | static_cast<u32>(wind < 0); }
inline u64 crosskey(i32 x, u32 low) { return static_cast<u64>(static_cast<u32>(x) ^ 0x80000000u) << 32 | low; }
inline i32 keyx(u64 k) { return static_cast<i32>(static_cast<u32>(k >> 32) ^ 0x80000000u); }
inline u32 keyslot(u64 k) { return static_cast<u32>(k) >> 1; }
inline i32 keywind(u64 k) { return 1 - 2 * static_cast<i32>(k & 1); }

// Puts the n crossings of one sub-row in order, from the order the sub-row
// before had, which it mostly keeps. Past a few moves per crossing (chains
// that all cross) it sorts outright.
void sortcrossings(u64* key, u32 n) {
  u64 budget = 8 * static_cast<u64>(n);
  for (u32 i = 1; i < n; i++) {
    const u64 k = key[i];
    if (k >> 32 >= key[i - 1] >> 32) continue;
    u32 j = i;
    while (j > 0 && k >> 32 < key[j - 1] >> 32) {
      key[j] = key[j - 1];
      j--;
    }
    key[j] = k;
    budget -= std::min<u64>(budget, i - j);
    if (budget == 0) {
      std::sort(key, key + n);
      return;
    }
  }
}

// A sub-row's crossings taken from left to right: where the winding is not
// 0 the path is inside, and each stretch inside is one span (the spans
// between the crossings of a stretch, summed, give its pixels the same).
struct spans {
  i32 winding = 0, from = 0;
  __attribute__((always_inline)) inline void cross(rowwriter* rw, i32 x, i32 wind) {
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

// A row taken chain by chain, from left to right. Where the chains keep one
// order in all sixteen sub-rows (where they cross them), as in most rows of
// any shape, a chain's part in each sub-row (where the winding left of it
// turns from 0 or to 0) is known as the chains are taken in that order, and
// the coverage of the row, being a sum over sub-rows, is one over the
// chains: a crossing at x that turns the winding to 0 adds the span from
// the row's start to x, one that turns it from 0 takes it away again (the
// pixel of x gets the part of it left of x, the pixels from x's on lose a
// whole pixel each; the sums of the row's start cancel, as many spans
// ending as starting). The chains come in the order of the row before and
// are counted as they come. The last few stay at hand: a chain that crosses
// one of them in the row takes back what that one and those after it gave
// and makes a block with them, whose crossings are sorted sub-row by
// sub-row and counted when no further chain crosses into the block. A
// crossing with a chain no longer at hand leaves the row to the general
// way.
constexpr u32 WINDOW = 128;
constexpr u64 NOBLOCK = UINT64_MAX;

struct waiting {
  alignas(16) i32 x[16];  // of an upright chain (still) only the first
  i8 fa, ea, wind;        // (in this order, written as one word)
  bool still;
  i32 upto;   // the highest crossing of this chain and all before it
  u64 block;  // the first of its block, NOBLOCK for a chain alone
};

inline i32 lane(const waiting& w, i32 k) { return w.x[w.still ? 0 : k]; }

// Copies the crossings of a whole row.
inline void copy16(i32* to, const i32* from) {
#if defined(__SSE2__)
  for (i32 k = 0; k < 16; k += 4)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + k), _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + k)));
#else
  memcpy(to, from, 16 * 4);
#endif
}

struct orderedrow {
  rowwriter* rw;
  alignas(16) i32 seen[16];  // the highest crossing of each sub-row so far
  alignas(16) i32 gone[16];  // the same, of the chains no longer at hand
  i32 seenmax;               // the highest of seen
  i32 winds[16];             // each sub-row's winding so far, when not uniform
  i32 wind;                  // the same, while every sub-row has the same
  bool uniform;
  // 2 WINDOW entries, entry t % (2 WINDOW) for chain t: those let go stay
  // readable for a while.
  waiting* ring;
  u64 head, tail;  // the chains at hand: head .. tail - 1
  u64 open;        // the first of the block not yet counted, NOBLOCK for none
  // The last chain let go, when gone is its crossings and not yet copied
  // (a whole chain alone, right of all before it), else NOBLOCK.
  u64 lastgone;
  u64 sorted;  // chains counted in blocks (and taken back), a measure of the work

  orderedrow(rowwriter* w, waiting* r)
      : rw(w),
        seenmax(INT32_MIN),
        wind(0),
        uniform(true),
        ring(r),
        head(0),
        tail(0),
        open(NOBLOCK),
        lastgone(NOBLOCK),
        sorted(0) {
    for (i32 k = 0; k < 16; k++) seen[k] = gone[k] = INT32_MIN;
  }

  waiting& at(u64 t) { return ring[t % (2 * WINDOW)]; }

  void gonecopied() {
    if (lastgone != NOBLOCK)
      for (i32 k = 0; k < 16; k++) gone[k] = lane(at(lastgone), k);
    lastgone = NOBLOCK;
  }

  // A crossing at x where the winding turns to 0 (c = 1) or from 0 (c = -1).
  inline void cross(i32 x, u32 c) {
    rowwriter* w = rw;
    const i32 p = pixelof(x);
    if (p < w->minpix) w->minpix = p;
    if (p > w->maxpix) w->maxpix = p;
    const i64 i = p - w->x0;
    if (i < 0) {
      w->delta[0] -= c * XONE;
    } else if (i >= w->n) {
      w->delta[w->n] -= c * XONE;
    } else {
      w->cov[i] += c * fracof(x);
      w->delta[i] -= c * XONE;
    }
  }

  // The entry for the next chain (the first at hand let go if the window
  // is full): fill its x, then arrive().
  inline waiting& slot() {
    if (tail - head == WINDOW) letgo();
    return at(tail);
  }

  void letgo() {
    // A block not yet counted is counted now: no chain can reach it later.
    if (open == head) {
      countrange(open, tail, 1);
      open = NOBLOCK;
    }
    const waiting& c = at(head);
    if (c.block == NOBLOCK && c.fa == 0 && c.ea == 16) {
      lastgone = head;
    } else {
      gonecopied();
      for (i32 k = c.fa; k < c.ea; k++) gone[k] = std::max(gone[k], lane(c, k));
    }
    head++;
  }

  // Takes the chain just put into slot() (crossing sub-rows fa .. ea - 1,
  // winding wd). False where it crosses a chain no longer at hand.
  inline bool arrive(i32 fa, i32 ea, i32 wd) {
    waiting& c = at(tail);
    c.fa = fa;
    c.ea = ea;
    c.wind = wd;
    c.still = false;
    c.block = NOBLOCK;
    const bool full = fa == 0 && ea == 16;
    for (i32 k = fa; k < ea; k++) seenmax = std::max(seenmax, c.x[k]);
    c.upto = seenmax;
    bool behind = false;
    if (full) {
#if defined(__SSE2__)
      __m128i bad = _mm_setzero_si128();
      for (i32 k = 0; k < 16; k += 4)
        bad = _mm_or_si128(bad, _mm_cmplt_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(c.x + k)),
                                                _mm_load_si128(reinterpret_cast<const __m128i*>(seen + k))));
      behind = _mm_movemask_epi8(bad) != 0;
#else
      for (i32 k = 0; k < 16; k++) behind |= c.x[k] < seen[k];
#endif
    } else {
      for (i32 k = fa; k < ea; k++) behind |= c.x[k] < seen[k];
    }
    if (!behind) {
      if (open != NOBLOCK) {
        countrange(open, tail, 1);
        open = NOBLOCK;
      }
      if (full) {
        copy16(seen, c.x);
        if (uniform) {
          const i32 was = wind;
          wind += wd;
          const u32 part = static_cast<u32>((was != 0) - (wind != 0));
          if (part != 0) partall(c.x, part);
        } else {
          parts(c.x, 0, 16, wd);
        }
      } else {
        for (i32 k = fa; k < ea; k++) seen[k] = c.x[k];
        parts(c.x, fa, ea, wd);
      }
      tail++;
      return true;
    }
    return behindarrive(c);
  }

  // A chain left of one before it in some sub-row.
  bool behindarrive(waiting& c) {
    gonecopied();
    for (i32 k = c.fa; k < c.ea; k++)
      if (c.x[k] < gone[k]) return false;
    // The block runs from the first chain at hand it crosses (or from that
    // one's block) to this one; what the chains before the block that is
    // still open gave is taken back.
    // Back from the last chain to the first that crosses it, up to where
    // no chain so far passes its lowest crossing.
    i32 cmin = INT32_MAX;
    for (i32 k = c.fa; k < c.ea; k++) cmin = std::min(cmin, c.x[k]);
    u64 from = tail;
#if defined(__SSE2__)
    const __m128i c0 = _mm_load_si128(reinterpret_cast<const __m128i*>(c.x)),
                  c1 = _mm_load_si128(reinterpret_cast<const __m128i*>(c.x + 4)),
                  c2 = _mm_load_si128(reinterpret_cast<const __m128i*>(c.x + 8)),
                  c3 = _mm_load_si128(reinterpret_cast<const __m128i*>(c.x + 12));
#endif
    for (u64 t = tail; t-- > head;) {
      const waiting& p = at(t);
      if (p.upto <= cmin) break;
      const i32 lo = std::max(c.fa, p.fa), hi = std::min(c.ea, p.ea);
#if defined(__SSE2__)
      if (p.still) {
        const __m128i x = _mm_set1_epi32(p.x[0]);
        const __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpgt_epi32(x, c0), _mm_cmpgt_epi32(x, c1)),
                                       _mm_or_si128(_mm_cmpgt_epi32(x, c2), _mm_cmpgt_epi32(x, c3)));
        if (_mm_movemask_epi8(m) != 0) from = t;
        continue;
      }
      if (lo == 0 && hi == 16) {
        const __m128i m =
            _mm_or_si128(_mm_or_si128(_mm_cmpgt_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(p.x)), c0),
                                      _mm_cmpgt_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(p.x + 4)), c1)),
                         _mm_or_si128(_mm_cmpgt_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(p.x + 8)), c2),
                                      _mm_cmpgt_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(p.x + 12)), c3)));
        if (_mm_movemask_epi8(m) != 0) from = t;
        continue;
      }
#endif
      for (i32 k = lo; k < hi; k++)
        if (lane(p, k) > c.x[k]) {
          from = t;
          break;
        }
    }
    if (at(from).block != NOBLOCK) from = at(from).block;
    if (from < head) return false;  // its block began before the chains at hand
    if (open == NOBLOCK || from < open) {
      countrange(from, open == NOBLOCK ? tail : open, -1);
      open = from;
    }
    for (u64 t = open; t < tail; t++) at(t).block = open;
    c.block = open;
    for (i32 k = c.fa; k < c.ea; k++) seen[k] = std::max(seen[k], c.x[k]);
    tail++;
    return true;
  }

  void finish() {
    if (open != NOBLOCK) countrange(open, tail, 1);
    open = NOBLOCK;
  }

  // Counts the chains from .. end - 1 (sign 1), or takes back what they
  // gave (-1), sub-row by sub-row in the order of their crossings there:
  // the same as counting them one by one where they keep one order.
  void countrange(u64 from, u64 end, i32 sign) {
    if (from >= end) return;
    sorted += end - from;
    if (uniform) {
      for (i32 k = 0; k < 16; k++) winds[k] = wind;
      uniform = false;
    }
    std::pair<i32, i32> xs[WINDOW];
    for (i32 k = 0; k < 16; k++) {
      u32 m = 0;
      i32 sum = 0;
      for (u64 t = from; t < end; t++) {
        const waiting& c = at(t);
        if (k >= c.fa && k < c.ea) {
          xs[m++] = {lane(c, k), c.wind};
          sum += c.wind;
        }
      }
      if (m == 0) continue;
      std::sort(xs, xs + m,
                [](const std::pair<i32, i32>& a, const std::pair<i32, i32>& b) { return a.first < b.first; });
      // Taking back starts from the winding before them, and ends there.
      const i32 start = sign > 0 ? winds[k] : winds[k] - sum;
      i32 wk = start;
      for (u32 i = 0; i < m; i++) {
        const i32 was = wk;
        wk += xs[i].second;
        const u32 c = static_cast<u32>((was != 0) - (wk != 0));
        if (c != 0) cross(xs[i].first, sign > 0 ? c : 0u - c);
      }
      winds[k] = sign > 0 ? wk : start;
    }
    reuniform();
  }

  void reuniform() {
    i32 k = 1;
    while (k < 16 && winds[k] == winds[0]) k++;
    if (k == 16) {
      uniform = true;
      wind = winds[0];
    }
  }

  // The parts of a chain's crossings (sub-rows fa .. ea - 1), from the
  // winding left of them.
  void parts(const i32* x, i32 fa, i32 ea, i32 wd) {
    const bool full = fa == 0 && ea == 16;
    if (full && uniform) {
      const i32 was = wind;
      wind += wd;
      const u32 c = static_cast<u32>((was != 0) - (wind != 0));
      if (c != 0) partall(x, c);
      return;
    }
    if (uniform) {
      for (i32 k = 0; k < 16; k++) winds[k] = wind;
      uniform = false;
    }
    for (i32 k = fa; k < ea; k++) {
      const i32 was = winds[k];
      winds[k] += wd;
      const u32 c = static_cast<u32>((was != 0) - (winds[k] != 0));
      if (c != 0) cross(x[k], c);
    }
    if (!full) reuniform();
  }

  // Sixteen crossings of one part c: where they lie in one pixel of the
  // row, that pixel takes their sum; else they are taken one by one.
  inline void partall(const i32* x, u32 c) {
    rowwriter* w = rw;
    const i32 p = pixelof(x[0]);
    bool one = p == pixelof(x[15]) && p >= w->x0 && p - w->x0 < w->n;
    for (i32 k = 1; k < 15 && one; k++) one = pixelof(x[k]) == p;
    if (!one) {
      for (i32 k = 0; k < 16; k++) cross(x[k], c);
      return;
    }
    u32 sum = 0;
#if defined(__SSE2__)
    __m128i v = _mm_add_epi32(_mm_add_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(x)),
                                            _mm_load_si128(reinterpret_cast<const __m128i*>(x + 4))),
                              _mm_add_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(x + 8)),
                                            _mm_load_si128(reinterpret_cast<const __m128i*>(x + 12))));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
    // The parts in the pixel: the crossings less the pixel's start, summed
    // modulo 2^32 (the parts being small).
    sum = static_cast<u32>(_mm_cvtsi128_si32(v)) - static_cast<u32>(p) * (16 * XONE);
#else
    for (i32 k = 0; k < 16; k++) sum += fracof(x[k]);
#endif
    if (p < w->minpix) w->minpix = p;
    if (p > w->maxpix) w->maxpix = p;
    w->cov[p - w->x0] += c * sum;
    w->delta[p - w->x0] -= c * (16 * XONE);
  }
};

// Where a row's chains are while it is drawn. cur holds the chains from the
// rows above in their order (with those that ended in the row before, which
// are dropped as it is read), newchains those that come in at this row
// (their crossings already in recs, by slot). The chains of the row go back into
// cur in their order for the next row as they are taken, in place where the
// chains read so far left room, else first into the queue: so a chain that
// changes nothing is not written at all. The chains that end in the row are
// kept for one more row, so that the row can still be had the general way.
struct rowchains {
  const filler* f;
  activechain* cur;
  u32 ncur;
  const u32* newchains;  // the indexes of the chains that come in
  u32 nnew;
  activechain* queue;
  i32* recs;
  u32* newin;             // the new chains' slots, in the order they come in
  u32 out, qhead, qtail;  // the chains taken: cur[0 .. out - 1], then queue[qhead .. qtail - 1]
  u32 moves;              // left for putting chains in place

  i32 firstnew(u32 j, i32 s0) const { return std::max(f->chains[newchains[j]].lo - s0, 0); }
  i32 endnew(u32 j, i32 s0) const { return std::min(f->chains[newchains[j]].hi - s0, 16); }
  // New chain j as it comes in, and as it stands for the next row.
  activechain fresh(u32 j) const {
    const chain* c = f->chains + newchains[j];
    return activechain{0, 0, 0, 0, 0, INT32_MIN, newchains[j] << 1 | (c->wind < 0 ? 1u : 0u), NOCHAIN};
  }
  activechain made(u32 j, i32 s0) const {
    activechain a = fresh(j);
    if (chainhi(f, a) > s0 + 16) chainedge(f, &a, s0 + 16);
    return a;
  }
  i32 endof(const activechain& a, i32 s0) const { return std::min(chainhi(f, a) - s0, 16); }

  // Orders the new chains among themselves, by their crossings of the first
  // sub-row both cross (else the first each crosses).
  void sortnew(i32 s0) {
    for (u32 j = 0; j < nnew; j++) newin[j] = j;
    std::sort(newin, newin + nnew, [&](u32 a, u32 b) {
      const i32 fa = firstnew(a, s0), fb = firstnew(b, s0), k = std::max(fa, fb),
                l = std::min(endnew(a, s0), endnew(b, s0)) - 1;
      const i32* ra = recs + 16 * static_cast<u64>(a);
      const i32* rb = recs + 16 * static_cast<u64>(b);
      if (k <= l) {
        if (ra[k] != rb[k]) return ra[k] < rb[k];
        if (ra[l] != rb[l]) return ra[l] < rb[l];
      } else if (ra[fa] != rb[fb]) {
        return ra[fa] < rb[fb];
      }
      return a < b;
    });
  }

  // Whether new chain j goes before a chain from above crossing the row at
  // x (its sub-rows 0 .. ea - 1).
  bool comesfirst(u32 j, const i32* x, i32 ea, i32 s0) const {
    const i32 fa = firstnew(j, s0);
    const i32* r = recs + 16 * static_cast<u64>(j);
    const i32 k = std::min(fa, ea - 1);
    if (r[fa] != x[k]) return r[fa] < x[k];
    const i32 l = std::min(endnew(j, s0), ea) - 1;
    return l >= fa && r[l] < x[l];
  }

  u32 taken() const { return out + qtail - qhead; }
  activechain* at(u32 k) { return k < out ? cur + k : queue + qhead + (k - out); }

  // Takes chain a (read is the first chain of cur not yet read): its place
  // for the next row.
  activechain* put(const activechain& a, u32 read) {
    activechain* p = qhead == qtail && out < read ? cur + out++ : queue + qtail++;
    if (p != &a) *p = a;
    return p;
  }
  // Moves what waits in the queue into the room the reading left.
  void drain(u32 read) {
    while (qhead < qtail && out < read) cur[out++] = queue[qhead++];
    if (qhead == qtail) qhead = qtail = 0;
  }
  // The last chain taken, moved left past those that stand right of it
  // (the exact order where they meet), a bounded number of moves a row (a
  // row that needs more goes the general way next).
  void order(i32 s0) {
    u32 k = taken() - 1;
    while (k > 0 && moves > 0 && at(k - 1)->until > s0 + 16 && standsleft(f, *at(k), *at(k - 1))) {
      std::swap(*at(k), *at(k - 1));
      k--;
      moves--;
    }
  }
};

#if defined(__SSE2__)
// A run of the usual chains, each on one edge through the row and on below
// it, while the winding is the same in every sub-row and no block is open:
// their crossings and the highest so far stay in registers, and a chain
// whose place and lanes do not change is not written. Stops before a chain
// it cannot take so (the general step takes it, from where it stood) and
// before a new chain that may come first.
// STEADY: no new chain left to come, the queue empty and every chain read
// so far taken back into its own place (as in most rows of a long path):
// each chain stays where it is.
template <bool STEADY>
void fastrun(rowchains* rc, orderedrow* o, u32* pi, u32 j, i32 s0) {
  rowwriter* rw = o->rw;
  __m128i seen0 = _mm_load_si128(reinterpret_cast<const __m128i*>(o->seen)),
          seen1 = _mm_load_si128(reinterpret_cast<const __m128i*>(o->seen + 4)),
          seen2 = _mm_load_si128(reinterpret_cast<const __m128i*>(o->seen + 8)),
          seen3 = _mm_load_si128(reinterpret_cast<const __m128i*>(o->seen + 12));
  // Where the next new chain comes in.
  const i32 newx = STEADY || j >= rc->nnew
                       ? INT32_MAX
                       : rc->recs[16 * static_cast<u64>(rc->newin[j]) + rc->firstnew(rc->newin[j], s0)];
  const i32 end = s0 + 16;
  activechain* cur = rc->cur;
  const filler* f = rc->f;
  u32* cov = rw->cov;
  u32* delta = rw->delta;
  const i64 x0 = rw->x0, n = rw->n;
  // The state in locals, put back at the end: the stores into the row would
  // otherwise make the compiler read it again after each.
  i32 wind = o->wind, minpix = rw->minpix, maxpix = rw->maxpix;
  u64 tail = o->tail, head = o->head;
  i32 seenmax = o->seenmax;
  // What the chains add to the pixel accp (inside the row), not yet there.
  i32 accp = INT32_MIN;
  u32 acov = 0, adelta = 0;
  auto flush = [&] {
    if (accp == INT32_MIN) return;
    minpix = std::min(minpix, accp);
    maxpix = std::max(maxpix, accp);
    cov[accp - x0] += acov;
    delta[accp - x0] += adelta;
    acov = adelta = 0;
  };
  // The chains at hand from here on are all whole ones alone.
  const u64 plain = tail;
  u32 i = *pi;
  const u32 ncur = rc->ncur;
  // Where the chain taken last stands for the next row.
  i32 prevx = STEADY && i > 0 ? cur[i - 1].x : INT32_MIN;
  bool prevup = STEADY && i > 0 && cur[i - 1].upright();
  for (; i < ncur; i++) {
    if (STEADY) {
      // A run of upright chains (the chains of a dense chart): each crosses
      // the row at one x, stays where it stands and is not written; little
      // state, kept in registers. A chain so steep that its x does not
      // change within the row (most long edges of a dense chart) is taken
      // the same way, only its remainder moved on.
      const u32 from = i;
      // Upright chains at one x keep their order; where it meets another
      // chain, the general step orders them.
      for (; i < ncur; i++) {
        activechain& in = cur[i];
        __builtin_prefetch(cur + i + 16, 1);
        const i32 x = in.x;
        if (in.until <= end || x < seenmax || prevx > x || tail - head == WINDOW) break;
        const bool up = in.upright();
        if (!up) {
          // Sixteen steps without a carry (q 0) or with one at each (q -1):
          // r + 16 rs below den, or r - 16 (den - rs) not below 0. A chain
          // far out or too steep (den 0) has q INT32_MIN.
          const i64 r16 = in.q == 0    ? in.r + 16 * static_cast<i64>(in.rs)
                          : in.q == -1 ? in.r - 16 * static_cast<i64>(in.den - in.rs)
                                       : -1;
          if (r16 < 0 || r16 >= in.den || prevx == x) break;
          in.r = static_cast<i32>(r16);
        } else if (prevx == x && !prevup) {
          break;
        }
        waiting& w = o->at(tail++);
        w.x[0] = x;
        const i32 wd = in.wind();
        const u32 meta = 16u << 8 | static_cast<u32>(static_cast<u8>(wd)) << 16 | 1u << 24;
        memcpy(&w.fa, &meta, 4);
        w.upto = x;
        w.block = NOBLOCK;
        seenmax = prevx = x;
        prevup = up;
        const i32 was = wind;
        wind += wd;
        if ((was == 0) != (wind == 0)) {
          const u32 c = was == 0 ? ~0u : 1u;
          const i32 p = pixelof(x);
          if (p != accp) {
            if (p < x0 || p - x0 >= n) {
              rw->minpix = minpix;
              rw->maxpix = maxpix;
              for (i32 k = 0; k < 16; k++) o->cross(x, c);
              minpix = rw->minpix;
              maxpix = rw->maxpix;
              continue;
            }
            flush();
            accp = p;
          }
          acov += c * (16 * fracof(x));
          adelta -= c * (16 * XONE);
        }
      }
      if (i != from) {
        seen0 = seen1 = seen2 = seen3 = _mm_set1_epi32(seenmax);
        if (i == ncur) break;
      }
    }
    activechain& in = cur[i];
    __builtin_prefetch(cur + i + 16, 1);
    if (!STEADY && in.until <= s0) continue;  // ended in the row before
    if (in.den == 0 || in.until <= end) break;
    // Its crossings lie between where it stands and 16 sub-rows on.
    if (!STEADY && newx != INT32_MAX && newx <= std::max(in.x, in.x + 16 * in.q + 16)) break;
    // An upright edge crosses all sixteen sub-rows at one x and stays: it is
    // checked against the highest crossing so far at once.
    const bool still = in.upright();
    const i32 wd = in.wind();
    __m128i v0, v1, v2, v3;
    if (still) {
      if (in.x < seenmax) break;
      v0 = v1 = v2 = v3 = _mm_set1_epi32(in.x);
      seenmax = in.x;
    } else {
      activechain t = in;
      __m128i v[4];
      lanes16(&t, v);
      v0 = v[0];
      v1 = v[1];
      v2 = v[2];
      v3 = v[3];
      const __m128i bad = _mm_or_si128(_mm_or_si128(_mm_cmplt_epi32(v0, seen0), _mm_cmplt_epi32(v1, seen1)),
                                       _mm_or_si128(_mm_cmplt_epi32(v2, seen2), _mm_cmplt_epi32(v3, seen3)));
      if (_mm_movemask_epi8(bad) != 0) break;
      // A straight edge's crossings go one way: the highest is an end.
      seenmax =
          std::max({seenmax, _mm_cvtsi128_si32(v0), _mm_cvtsi128_si32(_mm_shuffle_epi32(v3, _MM_SHUFFLE(3, 3, 3, 3)))});
      in.x = t.x;
      in.r = t.r;
    }
    if (tail - head == WINDOW) {
      if (head >= plain) {
        // Half the window let go at once.
        head += WINDOW / 2;
        o->lastgone = head - 1;
      } else {
        o->tail = tail;
        o->head = head;
        o->letgo();
        head = o->head;
      }
    }
    seen0 = v0;
    seen1 = v1;
    seen2 = v2;
    seen3 = v3;
    waiting& w = o->at(tail++);
    _mm_store_si128(reinterpret_cast<__m128i*>(w.x), v0);
    if (!still) {
      _mm_store_si128(reinterpret_cast<__m128i*>(w.x + 4), v1);
      _mm_store_si128(reinterpret_cast<__m128i*>(w.x + 8), v2);
      _mm_store_si128(reinterpret_cast<__m128i*>(w.x + 12), v3);
    }
    const u32 meta = 16u << 8 | static_cast<u32>(static_cast<u8>(wd)) << 16 | static_cast<u32>(still) << 24;
    memcpy(&w.fa, &meta, 4);
    w.upto = seenmax;
    w.block = NOBLOCK;
    // Its place for the next row (and in may then be another chain, when
    // it moves).
    activechain* a = STEADY ? &in : rc->put(in, i + 1);
    // Only where it stands left of the chain before (or meets it) may it
    // have to move.
    if (STEADY) {
      if (i > 0 && prevx >= a->x && standsleft(f, *a, a[-1])) {
        rc->out = i + 1;
        rc->order(s0);
      }
      prevx = in.x;
      prevup = in.upright();
    } else {
      const u32 k = rc->taken() - 1;
      const activechain* prev = k > 0 ? rc->at(k - 1) : nullptr;
      if (prev != nullptr && prev->x >= a->x && prev->until > end && standsleft(f, *a, *prev)) rc->order(s0);
      rc->drain(i + 1);
    }
    const i32 was = wind;
    wind += wd;
    if ((was == 0) != (wind == 0)) {
      const u32 c = was == 0 ? ~0u : 1u;
      const i32 p = pixelof(_mm_cvtsi128_si32(v0));
      // Chains in one pixel one after the other (dense paths) add up here
      // and go to the row once.
      if (p != accp && (still || p == pixelof(_mm_cvtsi128_si32(_mm_shuffle_epi32(v3, _MM_SHUFFLE(3, 3, 3, 3))))) &&
          p >= x0 && p - x0 < n) {
        flush();
        accp = p;
      }
      if (p == accp && still) {
        acov += c * (16 * fracof(_mm_cvtsi128_si32(v0)));
        adelta -= c * (16 * XONE);
      } else if (p == accp && p == pixelof(_mm_cvtsi128_si32(_mm_shuffle_epi32(v3, _MM_SHUFFLE(3, 3, 3, 3))))) {
        __m128i sum = _mm_add_epi32(_mm_add_epi32(v0, v1), _mm_add_epi32(v2, v3));
        sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(1, 0, 3, 2)));
        sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(2, 3, 0, 1)));
        acov += c * (static_cast<u32>(_mm_cvtsi128_si32(sum)) - static_cast<u32>(p) * (16 * XONE));
        adelta -= c * (16 * XONE);
      } else {
        rw->minpix = minpix;
        rw->maxpix = maxpix;
        for (i32 k2 = 0; k2 < 16; k2++) o->cross(lane(w, k2), c);
        minpix = rw->minpix;
        maxpix = rw->maxpix;
      }
    }
  }
  flush();
  if (STEADY) rc->out = i;
  _mm_store_si128(reinterpret_cast<__m128i*>(o->seen), seen0);
  _mm_store_si128(reinterpret_cast<__m128i*>(o->seen + 4), seen1);
  _mm_store_si128(reinterpret_cast<__m128i*>(o->seen + 8), seen2);
  _mm_store_si128(reinterpret_cast<__m128i*>(o->seen + 12), seen3);
  o->wind = wind;
  o->tail = tail;
  o->head = head;
  o->seenmax = seenmax;
  rw->minpix = minpix;
  rw->maxpix = maxpix;
  *pi = i;
}
#endif

// The ordered way through a row (see orderedrow). False, with the row's
// coverage cleared again, where it cannot be had that way: *read is then
// the first chain of cur not read and *took the first new chain (of newin)
// not taken. *sorted: how many chains it sorted sub-row by sub-row.
bool ordered(rowchains* rc, rowwriter* rw, i32 s0, waiting* ring, u64* sorted, u32* read, u32* took) {
  const filler* f = rc->f;
  orderedrow o(rw, ring);
  rc->sortnew(s0);
  rc->out = rc->qhead = rc->qtail = 0;
  rc->moves = 4 * (rc->ncur + rc->nnew) + 64;
  u32 j = 0, i = 0;
  bool ok = true;
  // i is the next chain of cur to read, the room the new chains go into.
  auto takenew = [&](u32 slot) {
    const activechain a = rc->made(slot, s0);
    copy16(o.slot().x, rc->recs + 16 * static_cast<u64>(slot));
    if (!o.arrive(rc->firstnew(slot, s0), rc->endnew(slot, s0), a.wind())) return false;
    rc->put(a, i);
    if (a.until > s0 + 16) rc->order(s0);
    return true;
  };
  while (i < rc->ncur) {
#if defined(__SSE2__)
    if (o.uniform && o.open == NOBLOCK) {
      if (j == rc->nnew && rc->qhead == rc->qtail && rc->out == i)
        fastrun<true>(rc, &o, &i, j, s0);
      else
        fastrun<false>(rc, &o, &i, j, s0);
      if (i == rc->ncur) break;
    }
#endif
    if (rc->cur[i].until <= s0) {  // ended in the row before
      i++;
      continue;
    }
    activechain a = rc->cur[i];
    // A far edge's stepper is not in the lanes: its row could not be had
    // back for the general way.
    if (a.den == 0) {
      ok = false;
      break;
    }
    i32* x = o.slot().x;
    chainrow(f, &a, s0, x);
    const i32 ea = rc->endof(a, s0);
    if (j < rc->nnew && rc->comesfirst(rc->newin[j], x, ea, s0)) {
      // New chains come first: this one waits aside, its crossings too.
      alignas(16) i32 mx[16];
      copy16(mx, x);
      while (ok && j < rc->nnew && rc->comesfirst(rc->newin[j], mx, ea, s0)) {
        ok = takenew(rc->newin[j]);
        j += ok;
      }
      if (!ok) break;
      copy16(o.slot().x, mx);
    }
    if (!o.arrive(0, ea, a.wind())) {
      ok = false;
      break;
    }
    i++;
    rc->put(a, i);
    if (a.until > s0 + 16) rc->order(s0);
    rc->drain(i);
  }
  while (ok && j < rc->nnew) {
    ok = takenew(rc->newin[j]);
    j += ok;
  }
  *read = i;
  *took = j;
  if (ok) {
    o.finish();
    rc->drain(UINT32_MAX);
    rc->ncur = rc->out;
    rc->nnew = 0;
    *sorted = o.sorted;
    return true;
  }
  // Back to a clear row.
  if (rw->minpix <= rw->maxpix) {
    const i64 lo = std::clamp<i64>(rw->minpix, rw->x0, rw->x0 + rw->n) - rw->x0,
              hi = std::clamp<i64>(rw->maxpix, rw->x0, rw->x0 + rw->n - 1) - rw->x0;
    if (lo <= hi) {
      memset(rw->cov + lo, 0, static_cast<size_t>(hi - lo + 1) * 4);
      memset(rw->delta + lo, 0, static_cast<size_t>(hi - lo + 1) * 4);
    }
  }
  rw->delta[0] = 0;
  rw->delta[rw->n] = 0;
  rw->minpix = INT32_MAX;
  rw->maxpix = INT32_MIN;
  return false;
}

// Puts chain a back on sub-row s0, as it stood before the row was taken.
void rewind(const filler* f, activechain* a, i32 s0) {
  const chain* c = f->chains + a->index();
  if (c->lo >= s0 || a->e == NOCHAIN) {
    a->e = NOCHAIN;
    a->until = INT32_MIN;
    return;
  }
  // Back along the chain to the edge that crosses s0.
  const bool down = c->wind < 0;
  u32 e = a->e;
  while (f->edges[e].y0 > s0) e = down ? e - 1 : e + 1;
  a->e = e;
  a->until = std::min(f->edges[e].y1, c->hi);
  stepper st;
  stepper_init(&st, f->edges[e], s0);
  putstepper(f, a, st);
}

// All the chains of the row into cur for the general way, those that
// ended in the row before dropped: the ones the ordered way took first
// (cur[0 .. out - 1] and the queue, put back on sub-row s0), then those of
// cur from read on, then the new ones from newin[took] on.
void gatherall(rowchains* rc, i32 s0, u32 read, u32 took) {
  const u32 q = rc->qtail - rc->qhead;
  // Those not read, without the dropped ones, then moved to follow the
  // queue's.
  u32 left = read;
  for (u32 i = read; i < rc->ncur; i++)
    if (rc->cur[i].until > s0) rc->cur[left++] = rc->cur[i];
  left -= read;
  memmove(static_cast<void*>(rc->cur + rc->out + q), rc->cur + read, left * sizeof(activechain));
  memcpy(static_cast<void*>(rc->cur + rc->out), rc->queue + rc->qhead, q * sizeof(activechain));
  u32 m = rc->out + q + left;
  for (u32 k = 0; k < rc->out + q; k++) rewind(rc->f, rc->cur + k, s0);
  for (u32 j = took; j < rc->nnew; j++) {
    rc->cur[m] = rc->fresh(rc->newin[j]);
    rewind(rc->f, rc->cur + m++, s0);
  }
  rc->ncur = m;
  rc->nnew = 0;
  rc->out = rc->qhead = rc->qtail = 0;
}

// The chains that cross inside the area, by their first sub-row there, the
// most that meet one pixel row, and the most that come in at one.
u32 chainorder(filler* f, pool* pl, u32** order, u32* most, u32* most_new) {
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
  // The most that come in at one row.
  *most_new = 0;
  for (u32 i = 0, k = 0; i < n; i = k) {
    const i32 row = f->chains[ord[i]].lo >> 4;
    for (k = i; k < n && f->chains[ord[k]].lo >> 4 == row; k++) {
    }
    *most_new = std::max(*most_new, k - i);
  }
  return n;
}

// The row's coverage where its chains cross each other or are only two (all
// in cur, their crossings in recs by slot): the crossings sub-row by
// sub-row, each sub-row's spans from its crossings in order; perm gets the
// order of the last. Gives true when it wrote the row itself (pixels xa ..
// xb).
bool generalrow(rowchains* rc, rowwriter* rw, i32 s0, i32* cross, u32* perm, u32* low, u64* key, u32* pos, i64* xa,
                i64* xb) {
  const u32 n = rc->ncur;
  const i32* recs = rc->recs;
  const i32 r = s0 >> 4;
  const u32 w = rw->w;
  bool whole = n == 2;  // the same two chains cross every sub-row
  for (u32 a = 0; a < n && whole; a++)
    whole = chainlo(rc->f, rc->cur[a]) <= s0 && chainhi(rc->f, rc->cur[a]) >= s0 + 16;
  if (whole) {
    // The same two chains through the whole row (every convex shape): one
    // span per sub-row.
    perm[0] = 0;
    perm[1] = 1;
#if defined(__SSE2__)
    if (twochains(rw, r, recs, recs + 16, xa, xb)) return true;
#endif
    const i32* a = recs;
    const i32* b = recs + 16;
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
        rw->gapa = lmax + 2;
        rw->gapb = rmin - 1;
        for (i32 k = 0; k < 16; k++) {
          i32 L = pixelof(xls[k]), R = pixelof(xrs[k]);
          rw->cov[L - rw->x0] += XONE - fracof(xls[k]);
          rw->cov[R - rw->x0] += fracof(xrs[k]);
          rw->delta[L + 1 - rw->x0] += XONE;
          rw->delta[R - rw->x0] -= XONE;
        }
      } else {
        // Steep sides: the row's ends are one pixel each.
        u32 cl = 0, cr = 0;
        for (i32 k = 0; k < 16; k++) {
          cl += XONE - fracof(xls[k]);
          cr += fracof(xrs[k]);
        }
        writeends(rw, r, lmin, cl, rmin, cr, FULL, xa, xb);
        return true;
      }
      rw->minpix = std::min(rw->minpix, lmin);
      rw->maxpix = std::max(rw->maxpix, rmax);
      return false;
    }
    for (i32 k = 0; k < 16; k++) addspan(rw, xls[k], xrs[k]);
    return false;
  }
  // Each sub-row starts from the order of the one before. The chains that
  // cross a sub-row are sorted by their crossings there and go back into
  // the places such chains held, so that a chain that does not cross it
  // (one that begins or ends within the row) keeps its place among them.
  for (u32 a = 0; a < n; a++) perm[a] = a;
  for (u32 a = 0; a < n; a++) low[a] = crosslow(a, rc->cur[a].wind());
  transpose(recs, n, cross);
  for (i32 k = 0; k < 16; k++) {
    const i32* c = cross + static_cast<u64>(k) * n;
    u32 m = 0;
    for (u32 i = 0; i < n; i++) {
      const u32 slot = perm[i];
      const i32 x = c[slot];
      if (x == UNSET) continue;
      pos[m] = i;
      key[m++] = crosskey(x, low[slot]);
    }
    sortcrossings(key, m);
    spans spn;
    for (u32 j = 0; j < m; j++) {
      perm[pos[j]] = keyslot(key[j]);
      spn.cross(rw, keyx(key[j]), keywind(key[j]));
    }
  }
  return false;
}

bool coverage(filler* f, pool* pl, image* im, u32 w, u32 h) {
  vectorgraphic* v = f->v;
  rowwriter rw{v, im, w, INT32_MAX, INT32_MIN, 0, 0, nullptr, nullptr, 1, 0};
  u32 *order, most, mostnew;
  const u32 nordered = chainorder(f, pl, &order, &most, &mostnew);
  if (nordered == 0) return true;
  rw.x0 = std::clamp<i64>((f->xmin >> 4) - 1, 0, w - 1);
  rw.n = std::clamp<i64>((f->xmax >> 4) + 1, rw.x0, w - 1) - rw.x0 + 1;
  rw.cov = static_cast<u32*>(pool_alloczero(pl, static_cast<u32>(rw.n) * 4));
  rw.delta = static_cast<u32*>(pool_alloczero(pl, static_cast<u32>(rw.n + 1) * 4));
  // The chains in play, those that come in at a row, and the queue (see
  // rowchains); per row each chain's 16 crossings (by slot), and the same
  // sub-row by sub-row; the slots in the order of their crossings, and each
  // slot's winding.
  rowchains rc{f, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, 0, 0, 0, 0};
  // Tables per chain in play: their sizes must fit the pool's.
  if (static_cast<u64>(most) * std::max<u64>(sizeof(activechain), 64) > 0xFFFF0000u ||
      static_cast<u64>(f->nchains) * sizeof(chainfar) > 0xFFFF0000u)
    return false;
  // The queue is empty on the general way, which has its crossings sub-row
  // by sub-row there; the two change places after it.
  const u32 chainbytes = most * static_cast<u32>(std::max<u64>(sizeof(activechain), 64));
  rc.cur = static_cast<activechain*>(pool_alloc(pl, chainbytes));
  rc.queue = static_cast<activechain*>(pool_alloc(pl, chainbytes));
  rc.recs = static_cast<i32*>(pool_alloc(pl, most * 16 * 4));
  rc.newin = static_cast<u32*>(pool_alloc(pl, mostnew * 4));
  waiting* ring = static_cast<waiting*>(pool_alloc(pl, (2 * WINDOW + 1) * sizeof(waiting)));
  if (ring != nullptr) ring = reinterpret_cast<waiting*>((reinterpret_cast<uintptr_t>(ring) + 15) & ~uintptr_t{15});
  // Far records only where some edge needs one.
  bool far = false;
  for (u32 i = 0; i < f->nedges && !far; i++) far = !lanesfit(f->edges[i]);
  f->far = far ? static_cast<chainfar*>(pool_alloc(pl, f->nchains * static_cast<u32>(sizeof(chainfar)))) : nullptr;
  u32* perm = static_cast<u32*>(pool_alloc(pl, most * 4));
  u32* low = static_cast<u32*>(pool_alloc(pl, most * 4));
  u64* key = static_cast<u64*>(pool_alloc(pl, most * 8));
  u32* pos = static_cast<u32*>(pool_alloc(pl, most * 4));
  if (rw.cov == nullptr || rw.delta == nullptr || rc.cur == nullptr || rc.queue == nullptr || rc.recs == nullptr ||
      rc.newin == nullptr || ring == nullptr || (far && f->far == nullptr) || perm == nullptr || low == nullptr ||
      key == nullptr || pos == nullptr)
    return false;
  i32 lowest = 0;
  for (u32 i = 0; i < nordered; i++) lowest = std::max(lowest, f->chains[order[i]].hi);
  const i64 rowbot = std::min<i64>((lowest - 1) >> 4, static_cast<i64>(h) - 1);
  i64 left = w, right = -1, top = h, bottom = -1;
  u32 next = 0;
  // Rows to pass before the ordered way is tried again after a row where
  // chains crossed, and how many the next failure passes.
  u32 skip = 0, backoff = 0;
  const u32 bpp = image_is32(im->fmt) ? 4 : im->fmt == PIXFMT_80 ? 1 : 0;
  i64 fetchl = 0, fetchr = -1;
  for (i64 r = f->chains[order[0]].lo >> 4; r <= rowbot; r++) {
    i32 s0 = static_cast<i32>(r * 16);
    // Chains come in at the row of their first sub-row; rows that none
    // reaches are passed over.
    u32 live = 0;
    for (u32 i = 0; i < rc.ncur && live == 0; i++) live += rc.cur[i].until > s0;
    if (live == 0) {
      rc.ncur = 0;
      if (next == nordered) break;
      r = std::max<i64>(r, f->chains[order[next]].lo >> 4);
      if (r > rowbot) break;
      s0 = static_cast<i32>(r * 16);
    }
    rc.newchains = order + next;
    for (rc.nnew = 0; next < nordered && f->chains[order[next]].lo < s0 + 16; next++) rc.nnew++;
    // The pixels of a large image are seldom in the caches: those the next
    // row will likely blend (where this one's were, a line more each side)
    // are asked for while this row's spans are gathered.
    if (bpp != 0 && r + 1 <= rowbot && fetchl <= fetchr) {
      const u8* row = static_cast<const u8*>(im->pixels) + (static_cast<u64>(r + 1) * im->width + fetchl) * bpp;
      for (i64 k = 0, nb = (fetchr - fetchl + 1) * bpp; k < nb + 64; k += 64) __builtin_prefetch(row + k - 64, 1);
    }
    for (u32 j = 0; j < rc.nnew; j++) {
      activechain a = rc.fresh(j);
      chainrow(f, &a, s0, rc.recs + 16 * static_cast<u64>(j));
    }
    const u32 n = rc.ncur + rc.nnew;
    bool done = false, direct = false;
    u32 read = 0, took = 0;
    i64 xa = 0, xb = -1;
    if (n > 2 && skip == 0 && !f->open && g_orderedrows.load(std::memory_order_relaxed)) {
      u64 sorted = 0;
      done = ordered(&rc, &rw, s0, ring, &sorted, &read, &took);
      // Where chains cross so often that most are sorted in blocks, the
      // general way is the quicker for the next rows too.
      backoff = done && sorted * 4 < n ? 0 : std::min(2 * backoff + 1, 64u);
      skip = backoff;
    } else {
      rc.sortnew(s0);
      rc.out = rc.qhead = rc.qtail = 0;
      if (skip > 0) skip--;
    }
    if (!done) {
      gatherall(&rc, s0, read, took);
      for (u32 a = 0; a < rc.ncur; a++) chainrow(f, rc.cur + a, s0, rc.recs + 16 * static_cast<u64>(a));
      direct = generalrow(&rc, &rw, s0, reinterpret_cast<i32*>(rc.queue), perm, low, key, pos, &xa, &xb);
      // The chains that go on, in the order of the last sub-row, chains
      // that met there in the order they part in.
      u32 m = 0;
      for (u32 i = 0; i < rc.ncur; i++)
        if (chainhi(f, rc.cur[perm[i]]) > s0 + 16) rc.queue[m++] = rc.cur[perm[i]];
      std::swap(rc.cur, rc.queue);
      rc.ncur = m;
      u32 moves = 16 * m + 64;
      for (u32 i = 1; i < m && moves > 0; i++)
        for (u32 k = i; k > 0 && moves > 0 && standsleft(f, rc.cur[k], rc.cur[k - 1]); k--, moves--)
          std::swap(rc.cur[k], rc.cur[k - 1]);
      if (moves == 0)
        std::sort(rc.cur, rc.cur + m, [&](const activechain& a, const activechain& b) { return standsleft(f, a, b); });
    }
    if (!direct) {
      fetchl = std::max<i64>(rw.minpix - 1, 0);
      fetchr = std::min<i64>(static_cast<i64>(rw.maxpix) + 1, w - 1);
      if (!writerow(&rw, static_cast<i32>(r), &xa, &xb)) continue;
    } else {
      // A row written directly: its pixels join the drawn region and are
      // the next row's to ask for.
      fetchl = xa;
      fetchr = xb;
    }
    left = std::min(left, xa);
    right = std::max(right, xb);
    top = std::min(top, r);
    bottom = std::max(bottom, r);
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

void vector_setorderedrows(bool on) { g_orderedrows.store(on); }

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
