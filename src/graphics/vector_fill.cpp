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

void visit(filler* f, i32 y, i32 xl, i32 xr) {
  chainrec* r = recat(f, y);
  if (r == nullptr) return;
  if (!r->set) {
    r->set = 1;
    r->xl = xl;
    r->xr = xr;
    return;
  }
  if (xl < r->xl) r->xl = xl;
  if (xr > r->xr) r->xr = xr;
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
  for (i64 i = ilo;;) {
    i64 x = px + sx * k;
    out(py + sy * i, static_cast<i32>(x), static_cast<i32>(x));
    if (++i > ihi) break;
    err -= adx;
    if (err < 0) {
      err += ady;
      k++;
    }
  }
}

void walk(filler* f, i32 px, i32 py, i32 qx, i32 qy) {
  if (!f->record) {
    touch(f, py);
    touch(f, qy);
    return;
  }
  walkedge(px, py, qx, qy, 0, f->gridh - 1, [f](i64 y, i32 xl, i32 xr) { visit(f, static_cast<i32>(y), xl, xr); });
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
  u32* cov;    // coverage of the row's end pixels
  u32* delta;  // inside runs, as differences (w + 1 entries)
  i32 minpix, maxpix;
  u32 k255;  // 8888, no alpha: pixels fully covered are the colour itself
};

void addpixel(rowwriter* rw, i32 x, u32 val) {
  if (x >= 0 && static_cast<u32>(x) < rw->w) rw->cov[x] += val;
}

void addspan(rowwriter* rw, i32 xl, i32 xr, bool twice) {
  i32 L = xl >> 4, R = xr >> 4;
  if (L < rw->minpix) rw->minpix = L;
  if (R > rw->maxpix) rw->maxpix = R;
  if (L == R) {
    addpixel(rw, L, static_cast<u32>((xr & 15) - (xl & 15)));
    return;
  }
  addpixel(rw, L, static_cast<u32>(15 - (xl & 15)));
  addpixel(rw, R, static_cast<u32>(xr & 15));
  i64 lo = std::max<i64>(static_cast<i64>(L) + 1, 0), hi = std::min<i64>(static_cast<i64>(R) - 1, rw->w - 1);
  if (lo > hi) return;
  u32 add = twice ? 30 : 15;
  rw->delta[lo] += add;
  rw->delta[hi + 1] -= add;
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
      if (k == 255)
        row32[x] = colour | 0xFF000000u;
      else
        color_blendinto(row32, rw->w, 1, rw->w, x, 0, (colour & 0xFFFFFFu) | (k << 24));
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

// Writes the pixels the row's spans reached (one pixel beyond each end) and
// clears the row. Returns false when the row had no span inside the area.
bool writerow(rowwriter* rw, i32 y, i64* xa, i64* xb) {
  if (rw->minpix > rw->maxpix) return false;
  *xa = std::max<i64>(static_cast<i64>(rw->minpix) - 1, 0);
  *xb = std::min<i64>(static_cast<i64>(rw->maxpix) + 1, rw->w - 1);
  rw->minpix = INT32_MAX;
  rw->maxpix = INT32_MIN;
  image* im = rw->im;
  u32* row32 = image_is32(im->fmt) ? image_pix32(im) + static_cast<u64>(im->width) * static_cast<u32>(y) : nullptr;
  u8* row8 = im->fmt == PIXFMT_80 ? image_pix8(im) + static_cast<u64>(im->width) * static_cast<u32>(y) : nullptr;
  u32 run = 0;
  for (i64 x = *xa; x <= *xb; x++) {
    run += rw->delta[x];
    rw->delta[x] = 0;
    u32 c = rw->cov[x] + run;
    rw->cov[x] = 0;
    writepixel(rw, row32, row8, static_cast<i32>(x), y, c);
  }
  rw->delta[rw->w] = 0;
  return *xa <= *xb;
}

bool crossingless(const crossing& a, const crossing& b) {
  if (a.xl != b.xl) return a.xl < b.xl;
  if (a.xr != b.xr) return a.xr < b.xr;
  return a.chain < b.chain;
}

bool coverage(filler* f, pool* pl, image* im, u32 w, u32 h) {
  vectorgraphic* v = f->v;
  rowwriter rw{v, im, w, nullptr, nullptr, INT32_MAX, INT32_MIN, 0};
  rw.cov = static_cast<u32*>(pool_alloczero(pl, w * 4));
  rw.delta = static_cast<u32*>(pool_alloczero(pl, (w + 1) * 4));
  crossing* xs = static_cast<crossing*>(pool_alloc(pl, f->nchains * sizeof(crossing)));
  u32* order = static_cast<u32*>(pool_alloc(pl, f->nchains * 4));
  u32* active = static_cast<u32*>(pool_alloc(pl, f->nchains * 4));
  if (rw.cov == nullptr || rw.delta == nullptr || xs == nullptr || order == nullptr || active == nullptr) return false;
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
  for (i64 r = rowtop; r <= rowbot; r++) {
    for (i32 s = static_cast<i32>(r * 16), e = s + 16; s < e; s++) {
      // Chains come into play at their first sub-row and leave after their last.
      while (next < nordered && f->chains[order[next]].ymin <= s) active[nactive++] = order[next++];
      u32 n = 0, keep = 0;
      for (u32 a = 0; a < nactive; a++) {
        chain* c = f->chains + active[a];
        if (c->ymax < s) continue;
        active[keep++] = active[a];
        const chainrec* rec = c->rec + (s - c->ymin);
        if (rec->set) xs[n++] = crossing{rec->xl, rec->xr, active[a]};
      }
      nactive = keep;
      if (f->marks[s]) continue;
      if (n > 1) {
        for (u32 i = 1; i < n; i++) {
          crossing t = xs[i];
          u32 j = i;
          while (j > 0 && crossingless(t, xs[j - 1])) {
            xs[j] = xs[j - 1];
            j--;
          }
          xs[j] = t;
        }
      }
      i32 winding = 0;
      bool spans = false;
      const bool twice = f->comp[r] > 0;
      for (u32 i = 0; i < n; i++) {
        if (winding != 0 && i > 0) {
          addspan(&rw, xs[i - 1].xl, xs[i].xr, twice);
          spans = true;
        }
        u8 d = f->chains[xs[i].chain].dir;
        winding += d == 1 ? 1 : (d == 2 ? -1 : 0);
      }
      if (spans && twice) f->comp[r]--;
    }
    i64 xa, xb;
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
