// The polygon filler: 16 sub-rows per pixel, non-zero winding. A path is cut
// into chains (runs of edges going one way in y); each chain keeps, per
// sub-row it crosses, the leftmost and rightmost x of its edge walk and a
// vertex mark. Sub-rows at vertices are skipped and made up by doubling the
// inside of a later sub-row of the same pixel row.
//
// Everything is clipped to the drawing area: records are kept only for the
// sub-rows of the area, for each chain's own range of them, and spans are cut
// at the row's ends, so a pixel gets what it would get on a wider image. The
// edge walk costs what the sub-rows it crosses inside the area cost, however
// long the edge is.
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "graphics/vector.h"
#include "image/image.h"
#include "runtime/dbg.h"
#include "runtime/memory.h"
#include "runtime/smallmath.h"

namespace {

typedef __int128 wide;

// More records than this (about 50 MB) and the path is not drawn.
constexpr u64 MAXRECORDS = 1u << 22;

struct chainrec {
  i32 xl, xr;
  u8 set, mark;
};

struct chain {
  u8 dir;          // 0 none yet, 1 up, 2 down
  i32 lo, hi;      // sub-rows touched (first pass), unclipped
  i32 ymin, ymax;  // sub-rows with records, inside the area
  chainrec* rec;
};

struct crossing {
  i32 xl, xr;
  u32 chain;
  i32 wind;
  u32 slot;  // in the table of chains in play
};

struct filler {
  vectorgraphic* v;
  bool record;  // second pass: fill the records
  i32 gridh;    // sub-rows of the drawing area
  chain* chains;
  u32 nchains, capchains;
  u32 cur;
  bool failed;
  u8* marks;  // per sub-row: some chain has a vertex mark there
  i32* comp;  // per pixel row: sub-rows to make up
  i32 top, bottom;
  i32 xmin, xmax;  // of the edges' ends
};

bool newchain(filler* f, u8 dir) {
  if (f->nchains == f->capchains) {
    u32 cap = f->capchains == 0 ? 32 : f->capchains + 128;
    void* p = f->chains == nullptr ? memory_alloc(f->v->memory, cap * sizeof(chain))
                                   : memory_realloc(f->v->memory, f->chains, cap * sizeof(chain));
    if (p == nullptr) {
      f->failed = true;
      return false;
    }
    f->chains = static_cast<chain*>(p);
    f->capchains = cap;
  }
  f->cur = f->nchains++;
  chain* c = f->chains + f->cur;
  if (f->record) {
    c->dir = dir;
  } else {
    *c = chain{dir, INT32_MAX, INT32_MIN, 0, -1, nullptr};
  }
  return true;
}

void touch(filler* f, i32 y) {
  chain* c = f->chains + f->cur;
  if (y < c->lo) c->lo = y;
  if (y > c->hi) c->hi = y;
}

chainrec* recat(filler* f, i32 y) {
  chain* c = f->chains + f->cur;
  if (y < c->ymin || y > c->ymax) return nullptr;
  return c->rec + (y - c->ymin);
}

void mark(filler* f, i32 y) {
  if (!f->record) {
    touch(f, y);
    return;
  }
  chainrec* r = recat(f, y);
  if (r == nullptr || r->mark) return;
  r->mark = 1;
  f->marks[y] = 1;
  f->comp[y >> 4]++;
}

// The Bresenham walk of one edge in 1/16 pixel, reported as the leftmost and
// rightmost x it reaches in each sub-row of [rowlo, rowhi]. Closed forms of the
// step counts let it start at the first sub-row inside the range.
template <class F>
void walkedge(i64 px, i64 py, i64 qx, i64 qy, i64 rowlo, i64 rowhi, F out) {
  i64 dx = qx - px, dy = qy - py;
  i64 sx = dx < 0 ? -1 : 1, sy = dy < 0 ? -1 : 1;
  i64 adx = dx * sx, ady = dy * sy;
  if (adx > ady) {
    // x-major: sub-row j of the edge holds the steps first(j) .. first(j+1) - 1.
    i64 err0 = adx / 2;
    i64 jlo = 0, jhi = ady;
    if (sy > 0) {
      jlo = std::max(jlo, rowlo - py);
      jhi = std::min(jhi, rowhi - py);
    } else {
      jlo = std::max(jlo, py - rowhi);
      jhi = std::min(jhi, py - rowlo);
    }
    if (jlo > jhi) return;
    if (ady == 0) {
      i64 a = px, b = qx;
      out(py, static_cast<i32>(std::min(a, b)), static_cast<i32>(std::max(a, b)));
      return;
    }
    // first(j) = floor(((j - 1) adx + err0) / ady) + 1 for j >= 1, else 0; kept
    // as quotient and remainder of A = (j - 1) adx + err0.
    wide a0 = wide(jlo) * adx - adx + err0;
    i64 aq, ar;
    if (a0 < 0) {
      aq = -1;  // only for j = 0, where first is 0
      ar = 0;
    } else {
      aq = static_cast<i64>(a0 / ady);
      ar = static_cast<i64>(a0 % ady);
    }
    const i64 stepq = adx / ady, stepr = adx % ady;
    for (i64 j = jlo; j <= jhi; j++) {
      i64 first = j == 0 ? 0 : aq + 1;
      // Advance A to j + 1.
      if (j == 0) {
        aq = err0 / ady;
        ar = err0 % ady;
      } else {
        aq += stepq;
        ar += stepr;
        if (ar >= ady) {
          ar -= ady;
          aq++;
        }
      }
      i64 last = std::min(aq, adx);  // first(j + 1) - 1
      i64 xa = px + sx * first, xb = px + sx * last;
      out(py + sy * j, static_cast<i32>(std::min(xa, xb)), static_cast<i32>(std::max(xa, xb)));
    }
    return;
  }
  // y-major (or a point): one sub-row per step, x moved k(i) times.
  i64 ilo = 0, ihi = ady;
  if (sy > 0) {
    ilo = std::max(ilo, rowlo - py);
    ihi = std::min(ihi, rowhi - py);
  } else {
    ilo = std::max(ilo, py - rowhi);
    ihi = std::min(ihi, py - rowlo);
  }
  if (ilo > ihi) return;
  i64 err0 = ady / 2;
  // err(i) = err0 - i adx + k(i) ady lies in [0, ady).
  i64 k = 0, err = err0;
  if (ilo > 0) {
    wide num = wide(ilo) * adx - err0;
    wide kk = num <= 0 ? 0 : (num + ady - 1) / ady;
    k = static_cast<i64>(kk);
    err = static_cast<i64>(wide(err0) - wide(ilo) * adx + kk * ady);
  }
  i64 x = px + sx * k, y = py + sy * ilo;
  for (i64 i = ilo;;) {
    out(y, static_cast<i32>(x), static_cast<i32>(x));
    if (++i > ihi) break;
    y += sy;
    err -= adx;
    if (err < 0) {
      err += ady;
      x += sx;
    }
  }
}

void walk(filler* f, i32 px, i32 py, i32 qx, i32 qy) {
  if (!f->record) {
    touch(f, py);
    touch(f, qy);
    f->xmin = std::min({f->xmin, px, qx});
    f->xmax = std::max({f->xmax, px, qx});
    return;
  }
  // The chain's records span every sub-row of the area its edges reach.
  const chain* c = f->chains + f->cur;
  if (c->ymin > c->ymax) return;
  chainrec* rec = c->rec;
  const i64 ymin = c->ymin;
  walkedge(px, py, qx, qy, ymin, c->ymax, [rec, ymin](i64 y, i32 xl, i32 xr) {
    chainrec* r = rec + (y - ymin);
    if (!r->set) {
      r->set = 1;
      r->xl = xl;
      r->xr = xr;
      return;
    }
    if (xl < r->xl) r->xl = xl;
    if (xr > r->xr) r->xr = xr;
  });
}

// Step 4 of a subpath: a start point between chains of different directions
// is a turning vertex.
void closesubpath(filler* f, u32 first, i32 starty) {
  if (f->chains[first].dir != f->chains[f->cur].dir) mark(f, starty);
}

// Reads the path from the read position to its op 2, building chains (first
// pass: their ranges only; second pass: records and marks).
void edgephase(filler* f, i32 bx, i32 by, u32 start) {
  vectorgraphic* v = f->v;
  v->readpos = start;
  f->nchains = 0;
  f->top = INT32_MAX;
  f->bottom = INT32_MIN;
  if (!f->record) {
    f->xmin = INT32_MAX;
    f->xmax = INT32_MIN;
  }
  i32 px = bx, py = by;
  if (!newchain(f, 0)) return;
  u8 dir = 0;
  bool firstedge = true, havesubpath = false;
  u32 subpaths = 0, firstchain = 0;
  i32 starty = py;
  while (vector_readcmd(v)) {
    if (v->op == VECOP_END) break;
    if (v->op == VECOP_MOVETO) {
      px = fix_raw(v->x);
      py = fix_raw(v->y);
      subpaths++;
      firstedge = true;
      continue;
    }
    if (v->op != VECOP_LINETO) {
      if (!f->record) dbg_printf_i("vectorgraphic cmd=%d\n", static_cast<i32>(v->op));
      continue;
    }
    i32 qx = fix_raw(v->x), qy = fix_raw(v->y);
    if (firstedge) {
      if (subpaths > 0 && f->nchains > 1) {
        if (havesubpath) closesubpath(f, firstchain, starty);
        if (!newchain(f, 0)) return;
      }
      dir = 0;
    }
    u8 edir = qy < py ? 1 : (qy > py ? 2 : dir);
    if (edir != 0) {
      chain* c = f->chains + f->cur;
      if (c->dir == 0) {
        c->dir = edir;
      } else if (c->dir != edir) {
        mark(f, py);
        if (!newchain(f, edir)) return;
        mark(f, py);
      }
    }
    dir = edir;
    if (firstedge) {
      mark(f, py);
      firstchain = f->cur;
      starty = py;
      havesubpath = true;
      firstedge = false;
    }
    walk(f, px, py, qx, qy);
    px = qx;
    py = qy;
    if (qy < f->top) f->top = qy;
    if (qy > f->bottom) f->bottom = qy;
  }
  if (havesubpath) closesubpath(f, firstchain, starty);
}

// Gives each chain its records for the sub-rows of the area it touches.
bool allocrecords(filler* f, pool* pl) {
  u64 total = 0;
  for (u32 i = 0; i < f->nchains; i++) {
    chain* c = f->chains + i;
    c->ymin = std::max(c->lo, 0);
    c->ymax = std::min(c->hi, f->gridh - 1);
    if (c->ymin <= c->ymax) total += static_cast<u64>(c->ymax - c->ymin + 1);
  }
  if (total > MAXRECORDS) {
    dbg_println("vectorgraphic path too large");
    return false;
  }
  for (u32 i = 0; i < f->nchains; i++) {
    chain* c = f->chains + i;
    c->rec = nullptr;
    if (c->ymin > c->ymax) continue;
    c->rec = static_cast<chainrec*>(pool_alloczero(pl, static_cast<u32>(c->ymax - c->ymin + 1) * sizeof(chainrec)));
    if (c->rec == nullptr) return false;
  }
  return true;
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
};

void addpixel(rowwriter* rw, i32 x, u32 val) {
  if (x >= 0 && static_cast<u32>(x) < rw->w) rw->cov[x - rw->x0] += val;
}

inline void addspan(rowwriter* rw, i32 xl, i32 xr, bool twice) {
  i32 L = xl >> 4, R = xr >> 4;
  if (L < rw->minpix) rw->minpix = L;
  if (R > rw->maxpix) rw->maxpix = R;
  u32 add = twice ? 30 : 15;
  if (L >= 0 && L < R && R < static_cast<i32>(rw->w)) {
    // Both ends inside the row, the usual case.
    rw->cov[L - rw->x0] += static_cast<u32>(15 - (xl & 15));
    rw->cov[R - rw->x0] += static_cast<u32>(xr & 15);
    if (R - L > 1) {
      rw->delta[L + 1 - rw->x0] += add;
      rw->delta[R - rw->x0] -= add;
    }
    return;
  }
  if (L == R) {
    addpixel(rw, L, static_cast<u32>((xr & 15) - (xl & 15)));
    return;
  }
  addpixel(rw, L, static_cast<u32>(15 - (xl & 15)));
  addpixel(rw, R, static_cast<u32>(xr & 15));
  i64 lo = std::max<i64>(static_cast<i64>(L) + 1, 0), hi = std::min<i64>(static_cast<i64>(R) - 1, rw->w - 1);
  if (lo > hi) return;
  rw->delta[lo - rw->x0] += add;
  rw->delta[hi + 1 - rw->x0] -= add;
}

// The 8888 blend of the colour with alpha k into p, as image_blendargb does it.
inline u32 blendinto(u32 p, u32 colour, u32 k) { return color_blend(p, (colour & 0xFFFFFFu) | (k << 24)); }

void writepixel(rowwriter* rw, u32* row32, u8* row8, i32 x, i32 y, u32 c) {
  vectorgraphic* v = rw->v;
  image* im = rw->im;
  const u32 fmt = im->fmt;
  const bool is32 = image_is32(fmt);
  const u32 colour = v->color;
  if (!v->smooth) {
    if (v->alpha == 0) {
      if (fmt == PIXFMT_80) {
        if (c > 95) row8[x] = 0xFF;
      } else if (c > 128) {
        if (is32)
          row32[x] = colour | 0xFF000000u;
        else
          image_setpixel(im, x, y, colour);
      }
    } else if (c > 128) {
      image_setpixelalpha(im, x, y, colour, v->alpha);
    }
    return;
  }
  if (c == 0) return;
  u32 k = c + 15 > 255 ? 255 : c + 15;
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
    } else {
      u32 kk = c + 15;
      if (kk < 251)
        image_setpixelalpha(im, x, y, colour, kk);
      else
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
      if (c > 95) fill = 0xFF;
    } else {
      fill = c + 15 > 255 ? 255 : static_cast<i32>(c + 15);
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
        if (c <= 128) return;
        value = colour | 0xFF000000u;
        one = true;
      }
    } else if (v->solidalpha != 0) {
      u32 k = (c + 15 > 255 ? 255 : c + 15) * v->solidalpha / 255;
      if (k == 0) return;
      value = (colour & 0xFFFFFFu) | (k << 24);
      one = true;
    } else if (v->alpha == 0 && fmt == PIXFMT_8888 && c + 15 >= 255) {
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

// The first x in [x, end] whose coverage or difference is not 0, or end + 1.
i64 nextentry(const rowwriter* rw, i64 x, i64 end) {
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

// Writes the pixels the row's spans reached (one pixel beyond each end) and
// clears the row. Where coverage and difference are both 0 the pixels take
// the sum of the runs so far, so that stretch is written as one run.
// Returns false when the row had no span inside the area.
bool writerow(rowwriter* rw, i32 y, i64* xa, i64* xb) {
  if (rw->minpix > rw->maxpix) return false;
  *xa = std::max<i64>(static_cast<i64>(rw->minpix) - 1, 0);
  *xb = std::min<i64>(static_cast<i64>(rw->maxpix) + 1, rw->w - 1);
  rw->minpix = INT32_MAX;
  rw->maxpix = INT32_MIN;
  rw->delta[rw->n] = 0;  // the end mark of a span cut at the right
  if (*xa > *xb) return false;  // spans wholly left or right of the area
  image* im = rw->im;
  u32* row32 = image_is32(im->fmt) ? image_pix32(im) + static_cast<u64>(im->width) * static_cast<u32>(y) : nullptr;
  u8* row8 = im->fmt == PIXFMT_80 ? image_pix8(im) + static_cast<u64>(im->width) * static_cast<u32>(y) : nullptr;
  // The usual drawing (smooth, opaque, 8888) is written here; the others
  // through the table of writepixel.
  const vectorgraphic* v = rw->v;
  const bool plain = v->smooth && v->solidalpha == 0 && v->alpha == 0 && im->fmt == PIXFMT_8888;
  const u32 colour = v->color, opaque = colour | 0xFF000000u;
  u32 run = 0;
  for (i64 x = *xa; x <= *xb;) {
    i64 p = nextentry(rw, x, *xb);
    if (p > x && run != 0) {
      if (!plain) {
        writerun(rw, row32, row8, x, p - 1, y, run);
      } else if (run + 15 >= 255) {
        for (i64 i = x; i < p; i++) row32[i] = opaque;
      } else {
        for (i64 i = x; i < p; i++) row32[i] = blendinto(row32[i], colour, run + 15);
      }
    }
    if (p > *xb) break;
    run += rw->delta[p - rw->x0];
    rw->delta[p - rw->x0] = 0;
    u32 c = rw->cov[p - rw->x0] + run;
    rw->cov[p - rw->x0] = 0;
    if (!plain)
      writepixel(rw, row32, row8, static_cast<i32>(p), y, c);
    else if (c != 0)
      row32[p] = c + 15 >= 255 ? opaque : blendinto(row32[p], colour, c + 15);
    x = p + 1;
  }
  return true;
}

bool crossingless(const crossing& a, const crossing& b) {
  if (a.xl != b.xl) return a.xl < b.xl;
  if (a.xr != b.xr) return a.xr < b.xr;
  return a.chain < b.chain;
}

// A chain in play: its records seen from sub-row 0 (record ymin at ymin).
struct activechain {
  const chainrec* rec;
  i32 ymin, ymax;
  i32 wind;  // +1 up, -1 down, 0 none
  u32 index;
};

bool coverage(filler* f, pool* pl, image* im, u32 w, u32 h) {
  vectorgraphic* v = f->v;
  rowwriter rw{v, im, w, INT32_MAX, INT32_MIN, 0, 0, nullptr, nullptr};
  rw.x0 = std::clamp<i64>((f->xmin >> 4) - 1, 0, w - 1);
  rw.n = std::clamp<i64>((f->xmax >> 4) + 1, rw.x0, w - 1) - rw.x0 + 1;
  rw.cov = static_cast<u32*>(pool_alloczero(pl, static_cast<u32>(rw.n) * 4));
  rw.delta = static_cast<u32*>(pool_alloczero(pl, static_cast<u32>(rw.n + 1) * 4));
  crossing* xs = static_cast<crossing*>(pool_alloc(pl, f->nchains * sizeof(crossing)));
  u32* order = static_cast<u32*>(pool_alloc(pl, f->nchains * 4));
  activechain* active = static_cast<activechain*>(pool_alloc(pl, f->nchains * sizeof(activechain)));
  activechain* order2 = static_cast<activechain*>(pool_alloc(pl, f->nchains * sizeof(activechain)));
  if (rw.cov == nullptr || rw.delta == nullptr || xs == nullptr || order == nullptr || active == nullptr ||
      order2 == nullptr)
    return false;
  // Chains with records, by their first sub-row.
  u32 nordered = 0;
  for (u32 i = 0; i < f->nchains; i++)
    if (f->chains[i].rec != nullptr) order[nordered++] = i;
  std::sort(order, order + nordered, [f](u32 a, u32 b) {
    return f->chains[a].ymin != f->chains[b].ymin ? f->chains[a].ymin < f->chains[b].ymin : a < b;
  });
  i64 rowtop = std::max<i64>(f->top >> 4, 0);
  i64 rowbot = std::min<i64>(std::min<i64>(f->bottom, f->gridh - 1) >> 4, static_cast<i64>(h) - 1);
  i64 left = w, right = -1, top = h, bottom = -1;
  u32 next = 0, nactive = 0;
  i32 firstend = INT32_MAX;  // the lowest last sub-row among the chains in play
  // Brings the chains in play up to sub-row s: they come in at their first
  // sub-row and leave after their last.
  auto play = [&](i32 s) {
    if (s > firstend) {
      u32 keep = 0;
      firstend = INT32_MAX;
      for (u32 a = 0; a < nactive; a++) {
        if (active[a].ymax < s) continue;
        firstend = std::min(firstend, active[a].ymax);
        active[keep++] = active[a];
      }
      nactive = keep;
    }
    for (; next < nordered && f->chains[order[next]].ymin <= s; next++) {
      const chain* c = f->chains + order[next];
      if (c->ymax < s) continue;
      active[nactive++] = activechain{c->rec, c->ymin, c->ymax, c->dir == 1 ? 1 : (c->dir == 2 ? -1 : 0), order[next]};
      firstend = std::min(firstend, c->ymax);
    }
  };
  const u32 bpp = image_is32(im->fmt) ? 4 : im->fmt == PIXFMT_80 ? 1 : 0;
  i64 fetchl = 0, fetchr = -1;
  for (i64 r = rowtop; r <= rowbot; r++) {
    // The pixels of a large image are seldom in the caches: those the next
    // row will likely blend (where this one's were, a line more each side)
    // are asked for while this row's spans are gathered.
    if (bpp != 0 && r + 1 <= rowbot && fetchl <= fetchr) {
      const u8* row = static_cast<const u8*>(im->pixels) + (static_cast<u64>(r + 1) * im->width + fetchl) * bpp;
      for (i64 k = 0, n = (fetchr - fetchl + 1) * bpp; k < n + 64; k += 64) __builtin_prefetch(row + k - 64, 1);
    }
    const i32 s0 = static_cast<i32>(r * 16);
    u64 marks0, marks1;
    memcpy(&marks0, f->marks + s0, 8);
    memcpy(&marks1, f->marks + s0 + 8, 8);
    if ((marks0 | marks1) == 0) {
      play(s0);
      if (nactive == 2 && firstend >= s0 + 15 && (next == nordered || f->chains[order[next]].ymin > s0 + 15)) {
        // The same two chains through the whole row (every convex shape):
        // one span per sub-row or none.
        const activechain ca = active[0], cb = active[1];
        const chainrec* a = ca.rec + (s0 - ca.ymin);
        const chainrec* b = cb.rec + (s0 - cb.ymin);
        i32 comp = f->comp[r];
        for (i32 k = 0; k < 16; k++, a++, b++) {
          if (!a->set || !b->set) continue;
          bool afirst = a->xl != b->xl ? a->xl < b->xl : (a->xr != b->xr ? a->xr < b->xr : ca.index < cb.index);
          if ((afirst ? ca.wind : cb.wind) == 0) continue;
          if (afirst)
            addspan(&rw, a->xl, b->xr, comp > 0);
          else
            addspan(&rw, b->xl, a->xr, comp > 0);
          if (comp > 0) comp--;
        }
        f->comp[r] = comp;
        goto written;
      }
    }
    for (i32 s = s0, e = s0 + 16; s < e; s++) {
      // A sub-row at a vertex is skipped (chains join and leave on the next).
      if (f->marks[s]) continue;
      play(s);
      u32 n = 0;
      for (u32 a = 0; a < nactive; a++) {
        const chainrec* rec = active[a].rec + (s - active[a].ymin);
        if (rec->set) xs[n++] = crossing{rec->xl, rec->xr, active[a].index, active[a].wind, a};
      }
      if (n < 2) continue;
      bool moved = false;
      for (u32 i = 1; i < n; i++) {
        crossing t = xs[i];
        u32 j = i;
        while (j > 0 && crossingless(t, xs[j - 1])) {
          xs[j] = xs[j - 1];
          j--;
        }
        xs[j] = t;
        moved |= j != i;
      }
      if (moved) {
        // The chains in play take this sub-row's order, which the next
        // sub-rows mostly keep: their crossings then come sorted.
        u32 k = 0;
        for (u32 i = 0; i < n; i++) order2[k++] = active[xs[i].slot];
        for (u32 a = 0; a < nactive; a++) {
          const chainrec* rec = active[a].rec + (s - active[a].ymin);
          if (!rec->set) order2[k++] = active[a];
        }
        std::swap(active, order2);
      }
      i32 winding = xs[0].wind;
      bool spans = false;
      const bool twice = f->comp[r] > 0;
      for (u32 i = 1; i < n; i++) {
        if (winding != 0) {
          addspan(&rw, xs[i - 1].xl, xs[i].xr, twice);
          spans = true;
        }
        winding += xs[i].wind;
      }
      if (spans && twice) f->comp[r]--;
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

void vector_walkedge(i32 px, i32 py, i32 qx, i32 qy, i32 rowlo, i32 rowhi, void (*out)(void*, i32, i32, i32),
                     void* ctx) {
  walkedge(px, py, qx, qy, rowlo, rowhi, [&](i64 y, i32 xl, i32 xr) { out(ctx, static_cast<i32>(y), xl, xr); });
}

void vector_fillpolygon(vectorgraphic* v, image* im) {
  const u32 start = v->readpos;
  const i32 bx = fix_raw(v->x), by = fix_raw(v->y);
  u32 w = std::min(v->dimw, im->width), h = std::min(v->dimh, im->height);
  filler f{};
  f.v = v;
  f.gridh = static_cast<i32>(h * 16);
  edgephase(&f, bx, by, start);
  const u32 end = v->readpos;
  pool pl;
  pool_init(&pl, v->memory);
  if (!f.failed && w != 0 && h != 0 && im->pixels != nullptr) {
    f.marks = static_cast<u8*>(pool_alloczero(&pl, static_cast<u32>(f.gridh)));
    f.comp = static_cast<i32*>(pool_alloczero(&pl, h * 4));
    if (f.marks != nullptr && f.comp != nullptr && allocrecords(&f, &pl)) {
      f.record = true;
      edgephase(&f, bx, by, start);
      if (!f.failed) coverage(&f, &pl, im, w, h);
    }
  }
  pool_freeall(&pl);
  if (f.chains != nullptr) memory_free(v->memory, f.chains);
  v->readpos = end;
}
