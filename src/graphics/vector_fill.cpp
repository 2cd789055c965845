// The polygon filler: 16 sub-rows per pixel, non-zero winding. A path is cut
// into chains (runs of edges going one way in y); each chain keeps, per
// sub-row it crosses, the leftmost and rightmost x of its edge walk, and
// vertex marks. Sub-rows at vertices are skipped and made up by doubling the
// inside of a later sub-row of the same pixel row.
//
// The path is read once into its edges, chains and vertex marks; the edges
// are then walked into the chains' records, and the rows are filled from
// them. A row is written from the few entries its spans changed, with one
// value for each run between them.
//
// Everything is clipped to the drawing area: records are kept only for the
// sub-rows of the area, for each chain's own range of them, and spans are cut
// at the row's ends, so a pixel gets what it would get on a wider image. The
// edge walk costs what the sub-rows it crosses inside the area cost, however
// long the edge is.
#include <stdlib.h>
#include <string.h>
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

// More records than this (about 50 MB) and the path is not drawn.
constexpr u64 MAXRECORDS = 1u << 22;

// Leftmost and rightmost x a chain's walk reached in a sub-row; a sub-row
// it did not reach holds xl > xr.
struct chainrec {
  i32 xl, xr;
};
constexpr chainrec UNSET{INT32_MAX, INT32_MIN};
inline bool isset(const chainrec* r) { return r->xl <= r->xr; }

struct chain {
  u8 dir;          // 0 none yet, 1 up, 2 down
  i32 lo, hi;      // sub-rows touched, unclipped
  i32 ymin, ymax;  // sub-rows with records, inside the area
  chainrec* rec;
  i32 wlo, whi;  // sub-rows whose records the walks set so far
  // An edge of the chain starts away from where the one before ended (a
  // chain carried on over a move): its edges may share sub-rows anywhere,
  // not only at their ends.
  bool apart;
};

struct edge {
  i32 px, py, qx, qy;
  u32 chain;
};

// A vertex mark of a chain at a sub-row.
struct vertexmark {
  u32 chain;
  i32 y;
};

struct crossing {
  i32 xl, xr;
  u32 chain;
  i32 wind;
  u32 slot;  // in the table of chains in play
};

struct filler {
  vectorgraphic* v;
  i32 gridh;  // sub-rows of the drawing area
  chain* chains;
  u32 nchains, capchains;
  u32 cur;
  edge* edges;
  u32 nedges, capedges;
  vertexmark* vmarks;
  u32 nvmarks, capvmarks;
  bool failed;
  // Pixel rows rowfirst .. rowlast hold the chains' records; for them, per
  // sub-row: some chain has a vertex mark there, and per row: sub-rows to
  // make up.
  i32 rowfirst, rowlast;
  u8* marks;
  i32* comp;
  i32 top, bottom;
  i32 xmin, xmax;  // of the edges' ends
};

// Appends to a table that doubles as it fills.
template <class T>
bool append(filler* f, T** table, u32* n, u32* cap, const T& item) {
  if (*n == *cap) {
    u32 c = *cap == 0 ? 64 : *cap * 2;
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
  f->chains[f->cur] = chain{dir, INT32_MAX, INT32_MIN, 0, -1, nullptr, 0, -1, false};
  return true;
}

void touch(filler* f, i32 y) {
  chain* c = f->chains + f->cur;
  if (y < c->lo) c->lo = y;
  if (y > c->hi) c->hi = y;
}

void mark(filler* f, i32 y) {
  touch(f, y);
  append(f, &f->vmarks, &f->nvmarks, &f->capvmarks, vertexmark{f->cur, y});
}

// The Bresenham walk of one edge in 1/16 pixel, given as the leftmost and
// rightmost x it reaches in each sub-row of [rowlo, rowhi], top to bottom
// whichever way the edge goes. Closed forms of the step counts let it start
// at the first sub-row inside the range; from there it steps either way.
struct edgewalk {
  i64 px, sx, adx, ady;
  i64 y, ylast;  // the sub-row given next, and the last one
  i64 j, dj;     // the sub-row's index along the edge, and its change
  bool xmajor, flat;
  // x-major: sub-row j holds the steps first(j) .. last(j), with first(j) =
  // F(j - 1) + 1 (0 for j = 0), last(j) = min(F(j), adx) and F(j) =
  // floor((j adx + adx / 2) / ady), kept as quotient and remainder.
  i64 q0, r0, q1, r1;  // F(j - 1), F(j)
  i64 stepq, stepr;
  // y-major: x moved k times after j steps; err = ady / 2 - j adx + k ady.
  i64 k, err;
  i32 flatl, flatr;
};

bool edgewalk_init(edgewalk* w, i64 px, i64 py, i64 qx, i64 qy, i64 rowlo, i64 rowhi) {
  i64 dx = qx - px, dy = qy - py;
  i64 sx = dx < 0 ? -1 : 1, sy = dy < 0 ? -1 : 1;
  i64 adx = dx * sx, ady = dy * sy;
  i64 jlo = 0, jhi = ady;
  if (sy > 0) {
    jlo = std::max(jlo, rowlo - py);
    jhi = std::min(jhi, rowhi - py);
  } else {
    jlo = std::max(jlo, py - rowhi);
    jhi = std::min(jhi, py - rowlo);
  }
  if (jlo > jhi) return false;
  w->px = px;
  w->sx = sx;
  w->adx = adx;
  w->ady = ady;
  w->xmajor = adx > ady;
  w->flat = adx > ady && ady == 0;
  w->dj = sy > 0 ? 1 : -1;
  w->j = sy > 0 ? jlo : jhi;
  w->y = py + sy * w->j;
  w->ylast = py + sy * (sy > 0 ? jhi : jlo);
  if (w->flat) {
    w->flatl = static_cast<i32>(std::min(px, qx));
    w->flatr = static_cast<i32>(std::max(px, qx));
    return true;
  }
  if (w->xmajor) {
    const i64 err0 = adx / 2;
    w->stepq = adx / ady;
    w->stepr = adx % ady;
    wide a = wide(w->j) * adx + err0;
    w->q1 = static_cast<i64>(a / ady);
    w->r1 = static_cast<i64>(a % ady);
    w->q0 = w->q1 - w->stepq;  // only read for j >= 1
    w->r0 = w->r1 - w->stepr;
    if (w->r0 < 0) {
      w->r0 += ady;
      w->q0--;
    }
    return true;
  }
  const i64 err0 = ady / 2;
  w->k = 0;
  w->err = err0;
  if (w->j > 0) {
    wide num = wide(w->j) * adx - err0;
    wide kk = num <= 0 ? 0 : (num + ady - 1) / ady;
    w->k = static_cast<i64>(kk);
    w->err = static_cast<i64>(wide(err0) - wide(w->j) * adx + kk * ady);
  }
  return true;
}

inline void putrec(chainrec* r, i32 xl, i32 xr) {
  r->xl = std::min(r->xl, xl);
  r->xr = std::max(r->xr, xr);
}

// Walks the next n sub-rows (from w->y down) into n consecutive records:
// each record takes the leftmost and rightmost x of the sub-row, merged with
// what it holds (out, when not null, takes them instead).
template <class Out>
void edgewalk_run(edgewalk* w, i64 n, Out out) {
  const i64 adx = w->adx, ady = w->ady, px = w->px, sx = w->sx;
  if (n <= 0) return;
  if (w->flat) {
    for (i64 i = 0; i < n; i++) out(i, w->flatl, w->flatr);
  } else if (!w->xmajor) {
    i64 x = px + sx * w->k, err = w->err, k = w->k;
    // The steps without branches: whether x moves follows the slope, which
    // a branch predictor cannot. Both outcomes of err are formed from its
    // last value and one is picked, so a step waits on two operations.
    if (w->dj > 0) {
      const i64 wrap = ady - adx;
      for (i64 i = 0; i < n; i++) {
        out(i, static_cast<i32>(x), static_cast<i32>(x));
        i64 t = err - adx, u = err + wrap;
        i64 moved = t >> 63;  // all ones when err goes below 0
        err = t < 0 ? u : t;
        x += sx & moved;
        k -= moved;
      }
    } else {
      const i64 wrap = adx - ady;
      for (i64 i = 0; i < n; i++) {
        out(i, static_cast<i32>(x), static_cast<i32>(x));
        // The step that led here, undone: it moved x when err would
        // otherwise pass ady.
        i64 t = err + adx, u = err + wrap;
        i64 moved = ~(u >> 63);  // all ones when err reaches ady
        err = u >= 0 ? u : t;
        x -= sx & moved;
        k += moved;
      }
    }
    w->err = err;
    w->k = k;
  } else {
    i64 q0 = w->q0, r0 = w->r0, q1 = w->q1, r1 = w->r1, j = w->j;
    const i64 stepq = w->stepq, stepr = w->stepr;
    for (i64 i = 0; i < n; i++) {
      i64 first = j == 0 ? 0 : q0 + 1, last = std::min(q1, adx);
      i64 xa = px + sx * first, xb = px + sx * last;
      out(i, static_cast<i32>(std::min(xa, xb)), static_cast<i32>(std::max(xa, xb)));
      if (w->dj > 0) {
        q0 = q1;
        r0 = r1;
        i64 t = r1 + stepr, u = r1 + (stepr - ady);
        i64 carry = ~(u >> 63);  // all ones when r1 reaches ady
        r1 = u >= 0 ? u : t;
        q1 += stepq - carry;
        j++;
      } else {
        q1 = q0;
        r1 = r0;
        i64 t = r0 - stepr, u = r0 + (ady - stepr);
        i64 borrow = t >> 63;  // all ones when r0 goes below 0
        r0 = t < 0 ? u : t;
        q0 += borrow - stepq;
        j--;
      }
    }
    w->q0 = q0;
    w->r0 = r0;
    w->q1 = q1;
    w->r1 = r1;
  }
  w->j += w->dj * n;
  w->y += n;
}

// Writes the walk's next n sub-rows as records r[0 .. n - 1], replacing what
// they held. Where the machine has 16-byte vectors, four sub-rows go at a
// time: lane i holds the walk's state at sub-row i, kept as an x and an
// error term that counts up and wraps at ady (the walk's count of x steps
// moves once per wrap), so that four steps of a lane are one addition of
// four steps' worth, one wrap and one move. x-major walks keep two such
// lanes, for the sub-row's first and last step.
void edgewalk_store(edgewalk* w, i64 n, chainrec* r) {
  auto put = [r](i64 k, i32 xl, i32 xr) { r[k] = chainrec{xl, xr}; };
#if defined(__SSE2__)
  const i64 ady = w->ady;
  // An x-major walk's first and last sub-row (j = 0, j = ady) are the
  // scalar steps' own.
  i64 vec = n;
  if (w->xmajor) vec = std::min(vec, w->dj > 0 ? ady - w->j : w->j);
  if (!w->flat && vec >= 12 && ady < (1 << 30)) {
    const i64 px = w->px, sx = w->sx, dj = w->dj;
    // Whether the scalar error term counts up already (else it is mirrored).
    const bool up = w->xmajor ? dj > 0 : dj < 0;
    auto mirror = [up, ady](i64 e) { return up ? e : ady - 1 - e; };
    alignas(16) i32 xa[4], ea[4], xb[4], eb[4];
    for (i32 i = 0; i < 4; i++) {
      if (w->xmajor) {
        xa[i] = static_cast<i32>(px + sx * (w->q0 + 1));
        ea[i] = static_cast<i32>(mirror(w->r0));
        xb[i] = static_cast<i32>(px + sx * w->q1);
        eb[i] = static_cast<i32>(mirror(w->r1));
      } else {
        xa[i] = static_cast<i32>(px + sx * w->k);
        ea[i] = static_cast<i32>(mirror(w->err));
      }
      edgewalk_run(w, 1, [r = r + i](i64, i32 xl, i32 xr) { *r = chainrec{xl, xr}; });
    }
    // Four steps: the error term grows by rest and wraps, x moves by
    // moves steps and one more at a wrap.
    const i64 four = 4 * (w->xmajor ? w->stepr : w->adx);
    const i64 rest = four % ady, moves = 4 * (w->xmajor ? w->stepq : 0) + four / ady;
    const __m128i vrest = _mm_set1_epi32(static_cast<i32>(rest)), vmax = _mm_set1_epi32(static_cast<i32>(ady - 1)),
                  vady = _mm_set1_epi32(static_cast<i32>(ady)),
                  vmoves = _mm_set1_epi32(static_cast<i32>(static_cast<u32>(static_cast<u64>(dj * sx * moves)))),
                  vone = _mm_set1_epi32(static_cast<i32>(dj * sx));
    __m128i x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(xa)),
            e0 = _mm_load_si128(reinterpret_cast<const __m128i*>(ea));
    auto step = [&](__m128i* x, __m128i* e) {
      __m128i t = _mm_add_epi32(*e, vrest), wrap = _mm_cmpgt_epi32(t, vmax);
      *e = _mm_sub_epi32(t, _mm_and_si128(wrap, vady));
      *x = _mm_add_epi32(_mm_add_epi32(*x, vmoves), _mm_and_si128(wrap, vone));
    };
    i64 i = 4;
    if (!w->xmajor) {
      for (; i + 4 <= vec; i += 4) {
        step(&x0, &e0);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(r + i), _mm_unpacklo_epi32(x0, x0));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(r + i + 2), _mm_unpackhi_epi32(x0, x0));
      }
    } else {
      __m128i x1 = _mm_load_si128(reinterpret_cast<const __m128i*>(xb)),
              e1 = _mm_load_si128(reinterpret_cast<const __m128i*>(eb));
      for (; i + 4 <= vec; i += 4) {
        step(&x0, &e0);
        step(&x1, &e1);
        // Leftmost and rightmost: the first step's x and the last's,
        // in the order the walk goes.
        const __m128i l = sx > 0 ? x0 : x1, rr = sx > 0 ? x1 : x0;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(r + i), _mm_unpacklo_epi32(l, rr));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(r + i + 2), _mm_unpackhi_epi32(l, rr));
      }
      _mm_store_si128(reinterpret_cast<__m128i*>(xb), x1);
      _mm_store_si128(reinterpret_cast<__m128i*>(eb), e1);
    }
    _mm_store_si128(reinterpret_cast<__m128i*>(xa), x0);
    _mm_store_si128(reinterpret_cast<__m128i*>(ea), e0);
    // The scalar walk goes on from the last lane's sub-row (written again).
    const i64 last = i - 1, back = last - 4;  // w stands at sub-row 4
    w->j += dj * back;
    w->y += back;
    if (w->xmajor) {
      w->q0 = (xa[3] - px) * sx - 1;
      w->r0 = mirror(ea[3]);
      w->q1 = (xb[3] - px) * sx;
      w->r1 = mirror(eb[3]);
    } else {
      w->k = (xa[3] - px) * sx;
      w->err = mirror(ea[3]);
    }
    edgewalk_run(w, n - last, [r = r + last](i64 k, i32 xl, i32 xr) { r[k] = chainrec{xl, xr}; });
    return;
  }
#endif
  edgewalk_run(w, n, put);
}

void walk(filler* f, i32 px, i32 py, i32 qx, i32 qy) {
  touch(f, py);
  touch(f, qy);
  f->xmin = std::min({f->xmin, px, qx});
  f->xmax = std::max({f->xmax, px, qx});
  if (f->nedges > 0) {
    const edge& last = f->edges[f->nedges - 1];
    if (last.chain == f->cur && (last.qx != px || last.qy != py)) f->chains[f->cur].apart = true;
  }
  append(f, &f->edges, &f->nedges, &f->capedges, edge{px, py, qx, qy, f->cur});
}

// Step 4 of a subpath: a start point between chains of different directions
// is a turning vertex.
void closesubpath(filler* f, u32 first, i32 starty) {
  if (f->chains[first].dir != f->chains[f->cur].dir) mark(f, starty);
}

// Reads the path from the read position to its op 2: its edges, chains with
// their ranges, and vertex marks.
void edgephase(filler* f, i32 bx, i32 by, u32 start) {
  vectorgraphic* v = f->v;
  v->readpos = start;
  f->top = INT32_MAX;
  f->bottom = INT32_MIN;
  f->xmin = INT32_MAX;
  f->xmax = INT32_MIN;
  i32 px = bx, py = by;
  if (!newchain(f, 0)) return;
  u8 dir = 0;
  bool firstedge = true, havesubpath = false;
  u32 subpaths = 0, firstchain = 0;
  i32 starty = py;
  while (vector_readcmd(v)) {
    if (v->op == VECOP_END) break;
    if (f->failed) continue;  // a table could not grow: nothing is drawn
    if (v->op == VECOP_MOVETO) {
      px = fix_raw(v->x);
      py = fix_raw(v->y);
      subpaths++;
      firstedge = true;
      continue;
    }
    if (v->op != VECOP_LINETO) {
      dbg_printf_i("vectorgraphic cmd=%d\n", static_cast<i32>(v->op));
      continue;
    }
    i32 qx = fix_raw(v->x), qy = fix_raw(v->y);
    if (firstedge) {
      if (subpaths > 0 && f->nchains > 1) {
        if (havesubpath) closesubpath(f, firstchain, starty);
        if (!newchain(f, 0)) continue;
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
        if (!newchain(f, edir)) continue;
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
  if (havesubpath && !f->failed) closesubpath(f, firstchain, starty);
}

// Marks the records of sub-rows y0 .. y1 as not reached.
void unsetrecs(chain* c, i32 y0, i32 y1) {
  // UNSET as one word, so that the compiler fills whole vectors of them.
  u64 unset, *words = reinterpret_cast<u64*>(c->rec + (y0 - c->ymin));
  memcpy(&unset, &UNSET, 8);
  for (i32 k = 0; k <= y1 - y0; k++) words[k] = unset;
}

// Gives each chain its records for the sub-rows of the area it touches (set
// as the rows come), and sets the vertex marks inside them, each chain's
// once per sub-row.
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
  f->rowfirst = INT32_MAX;
  f->rowlast = -1;
  for (u32 i = 0; i < f->nchains; i++) {
    const chain* c = f->chains + i;
    if (c->ymin > c->ymax) continue;
    f->rowfirst = std::min(f->rowfirst, c->ymin >> 4);
    f->rowlast = std::max(f->rowlast, c->ymax >> 4);
  }
  if (f->rowfirst > f->rowlast) f->rowfirst = f->rowlast = 0;
  u32 rows = static_cast<u32>(f->rowlast - f->rowfirst + 1);
  f->marks = static_cast<u8*>(pool_alloczero(pl, rows * 16));
  f->comp = static_cast<i32*>(pool_alloczero(pl, rows * 4));
  if (f->marks == nullptr || f->comp == nullptr) return false;
  for (u32 i = 0; i < f->nchains; i++) {
    chain* c = f->chains + i;
    c->rec = nullptr;
    if (c->ymin > c->ymax) continue;
    u32 n = static_cast<u32>(c->ymax - c->ymin + 1);
    c->rec = static_cast<chainrec*>(pool_alloc(pl, n * sizeof(chainrec)));
    if (c->rec == nullptr) return false;
    // The walks of a chain whose edges follow each other set its records
    // in one stretch (below); the others' walks merge into set records.
    c->wlo = c->ymin;
    c->whi = c->ymin - 1;
    if (c->apart) {
      unsetrecs(c, c->ymin, c->ymax);
      c->whi = c->ymax;
    }
  }
  std::sort(f->vmarks, f->vmarks + f->nvmarks, [](const vertexmark& a, const vertexmark& b) {
    return a.chain != b.chain ? a.chain < b.chain : a.y < b.y;
  });
  for (u32 i = 0; i < f->nvmarks; i++) {
    const vertexmark& m = f->vmarks[i];
    const chain* c = f->chains + m.chain;
    if (i > 0 && f->vmarks[i - 1].chain == m.chain && f->vmarks[i - 1].y == m.y) continue;
    if (m.y < c->ymin || m.y > c->ymax) continue;
    f->marks[m.y - f->rowfirst * 16] = 1;
    f->comp[(m.y >> 4) - f->rowfirst]++;
  }
  // The edges' walks, each into its chain's records (which span every
  // sub-row of the area its edges reach). The edges of a chain follow each
  // other in y, so an edge's walk meets the stretch of records the edges
  // before it set only at its ends: it merges there and writes the others
  // without reading them, and the stretch grows by it. A chain carried on
  // over a move merges everywhere into records set beforehand.
  for (u32 i = 0; i < f->nedges; i++) {
    const edge& e = f->edges[i];
    chain* c = f->chains + e.chain;
    edgewalk w;
    if (c->rec == nullptr || !edgewalk_init(&w, e.px, e.py, e.qx, e.qy, c->ymin, c->ymax)) continue;
    const i32 a = static_cast<i32>(w.y), b = static_cast<i32>(w.ylast);
    chainrec* rec = c->rec + (a - c->ymin);
    const i64 n = b - a + 1;
    auto merge = [](chainrec* r) { return [r](i64 k, i32 xl, i32 xr) { putrec(r + k, xl, xr); }; };
    if (c->apart) {
      edgewalk_run(&w, n, merge(rec));
      continue;
    }
    if (c->wlo > c->whi) {
      c->wlo = a;
      c->whi = a - 1;
    }
    if (b + 1 < c->wlo) unsetrecs(c, b + 1, c->wlo - 1);
    if (a > c->whi + 1) unsetrecs(c, c->whi + 1, a - 1);
    if (a < c->wlo || a > c->whi) rec[0] = UNSET;
    if (b < c->wlo || b > c->whi) rec[n - 1] = UNSET;
    edgewalk_run(&w, 1, merge(rec));
    edgewalk_store(&w, n - 2, rec + 1);
    if (n > 1) edgewalk_run(&w, 1, merge(rec + n - 1));
    c->wlo = std::min(c->wlo, a);
    c->whi = std::max(c->whi, b);
  }
  // Sub-rows no walk reached.
  for (u32 i = 0; i < f->nchains; i++) {
    chain* c = f->chains + i;
    if (c->rec == nullptr) continue;
    if (c->wlo > c->whi) {
      unsetrecs(c, c->ymin, c->ymax);
      continue;
    }
    if (c->wlo > c->ymin) unsetrecs(c, c->ymin, c->wlo - 1);
    if (c->whi < c->ymax) unsetrecs(c, c->whi + 1, c->ymax);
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
  // Pixels gapa .. gapb of the row hold no entry (known from its spans).
  i64 gapa, gapb;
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
    } else if (c + 15 >= 255) {
      fillrun(row32 + x0, x1 - x0 + 1, opaque);
    } else {
      for (i64 i = x0; i <= x1; i++) row32[i] = blendinto(row32[i], colour, c + 15);
    }
  }
  void pixel(i64 x, u32 c) {
    if (!plain)
      writepixel(rw, row32, row8, static_cast<i32>(x), y, c);
    else if (c != 0)
      row32[x] = c + 15 >= 255 ? opaque : blendinto(row32[x], colour, c + 15);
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
// in pixel R, L + 1 < R, inside the area: coverage cl at L, cr at R, and add
// (the spans' inside parts) between.
void writeends(rowwriter* rw, i32 y, i64 L, u32 cl, i64 R, u32 cr, u32 add, i64* xa, i64* xb) {
  rowout out(rw, y);
  out.pixel(L, cl);
  out.run(L + 1, R - 1, add);
  out.pixel(R, cr);
  *xa = std::max<i64>(L - 1, 0);
  *xb = std::min<i64>(R + 1, rw->w - 1);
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

// Whether the chains reach all 16 sub-rows from s0 and come in the order of
// their crossings (crossingless) in each.
bool inorder(const activechain* active, u32 n, i32 s0) {
  bool ok = true;
  for (u32 a = 0; a < n; a++) {
    const chainrec* rec = active[a].rec + (s0 - active[a].ymin);
    for (i32 k = 0; k < 16; k++) ok &= isset(rec + k);
  }
  for (u32 a = 1; ok && a < n; a++) {
    const chainrec* p = active[a - 1].rec + (s0 - active[a - 1].ymin);
    const chainrec* q = active[a].rec + (s0 - active[a].ymin);
    const bool index = active[a - 1].index < active[a].index;
    for (i32 k = 0; k < 16; k++)
      ok &= p[k].xl != q[k].xl ? p[k].xl < q[k].xl : (p[k].xr != q[k].xr ? p[k].xr < q[k].xr : index);
  }
  return ok;
}

#if defined(__SSE2__)
// The xl and the xr of sixteen records, four to a vector.
inline void loadrecs(const chainrec* rec, __m128i* xl, __m128i* xr) {
  for (i32 i = 0; i < 4; i++) {
    const __m128 lo = _mm_loadu_ps(reinterpret_cast<const float*>(rec + 4 * i));
    const __m128 hi = _mm_loadu_ps(reinterpret_cast<const float*>(rec + 4 * i + 2));
    xl[i] = _mm_castps_si128(_mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0)));
    xr[i] = _mm_castps_si128(_mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1)));
  }
}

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

// The sixteen numbers less base, as bytes (each 0 .. 255).
inline __m128i bytes(const shorts& s, i32 base) {
  const __m128i b = _mm_set1_epi16(static_cast<i16>(base));
  return _mm_packus_epi16(_mm_sub_epi16(s.v[0], b), _mm_sub_epi16(s.v[1], b));
}

inline u32 bytesum(__m128i v) {
  const __m128i s = _mm_sad_epu8(v, _mm_setzero_si128());
  return static_cast<u32>(_mm_cvtsi128_si32(s) + _mm_cvtsi128_si32(_mm_unpackhi_epi64(s, s)));
}

// A row without a vertex where the same two chains run through all sixteen
// sub-rows, one left of the other in each: the spans go from the left
// chain's xl to the right chain's xr. Where the two ends keep apart and
// inside the row, within 15 pixels each, a pixel at the left end gets, from
// each sub-row, its part of the span clamped to 0 .. 15: 16 x + 15 - xl,
// and one at the right end xr - 16 x; those between get 16 x 15. The sums
// come from the sixteen sub-rows at once, as bytes. Returns 1 when it wrote
// the row (pixels xa .. xb and their neighbours), 0 when the row has no
// span, and -1 when the row is left to the general way.
i32 twochains(rowwriter* rw, i32 y, const activechain& ca, const activechain& cb, i32 s0, i64* xa, i64* xb) {
  __m128i axl[4], axr[4], bxl[4], bxr[4];
  loadrecs(ca.rec + (s0 - ca.ymin), axl, axr);
  loadrecs(cb.rec + (s0 - cb.ymin), bxl, bxr);
  // Set, and a's xl left of b's in every sub-row or right of it in every
  // one (ties are left to the general way, which orders them further).
  __m128i unset = _mm_setzero_si128(), aleft = _mm_set1_epi32(-1), bleft = aleft;
  for (i32 i = 0; i < 4; i++) {
    unset = _mm_or_si128(unset, _mm_or_si128(_mm_cmpgt_epi32(axl[i], axr[i]), _mm_cmpgt_epi32(bxl[i], bxr[i])));
    aleft = _mm_and_si128(aleft, _mm_cmpgt_epi32(bxl[i], axl[i]));
    bleft = _mm_and_si128(bleft, _mm_cmpgt_epi32(axl[i], bxl[i]));
  }
  if (_mm_movemask_epi8(unset) != 0) return -1;
  const bool afirst = _mm_movemask_epi8(aleft) == 0xFFFF;
  if (!afirst && _mm_movemask_epi8(bleft) != 0xFFFF) return -1;
  if ((afirst ? ca.wind : cb.wind) == 0) return 0;
  const __m128i* xl = afirst ? axl : bxl;
  const __m128i* xr = afirst ? bxr : axr;
  // Relative to the first sub-row's ends; ends more than 15 pixels apart
  // (or far enough to saturate) go the general way.
  const i32 xl0 = _mm_cvtsi128_si32(xl[0]), xr0 = _mm_cvtsi128_si32(xr[0]);
  const shorts ls = toshorts(xl, xl0), rs = toshorts(xr, xr0);
  if (ls.hi - ls.lo > 16 * 14 || rs.hi - rs.lo > 16 * 14) return -1;
  const i32 lmin = (xl0 + ls.lo) >> 4, lmax = (xl0 + ls.hi) >> 4, rmin = (xr0 + rs.lo) >> 4, rmax = (xr0 + rs.hi) >> 4;
  if (lmin < 0 || rmax >= static_cast<i32>(rw->w) || lmax + 1 >= rmin || lmax - lmin >= 15 || rmax - rmin >= 15)
    return -1;
  rowout out(rw, y);
  const __m128i fifteen = _mm_set1_epi8(15), sixteen = _mm_set1_epi8(16);
  // Left end: 16 (x - lmin) + 15 stays below 255 within 15 pixels, where
  // it saturates its part is 15 anyway.
  const __m128i l = bytes(ls, lmin * 16 - xl0);
  __m128i at = fifteen;
  for (i32 x = lmin; x <= lmax; x++) {
    out.pixel(x, bytesum(_mm_min_epu8(_mm_subs_epu8(at, l), fifteen)));
    at = _mm_adds_epu8(at, sixteen);
  }
  out.run(lmax + 1, rmin - 1, 16 * 15);
  const __m128i r = bytes(rs, rmin * 16 - xr0);
  at = _mm_setzero_si128();
  for (i32 x = rmin; x <= rmax; x++) {
    out.pixel(x, bytesum(_mm_min_epu8(_mm_subs_epu8(r, at), fifteen)));
    at = _mm_add_epi8(at, sixteen);
  }
  *xa = std::max<i64>(lmin - 1, 0);
  *xb = std::min<i64>(rmax + 1, rw->w - 1);
  return 1;
}
#endif

bool coverage(filler* f, pool* pl, image* im, u32 w, u32 h) {
  vectorgraphic* v = f->v;
  rowwriter rw{v, im, w, INT32_MAX, INT32_MIN, 0, 0, nullptr, nullptr, 1, 0};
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
  // Rows without records are left alone: no span can reach them.
  i64 rowtop = std::max<i64>(std::max<i64>(f->top >> 4, 0), f->rowfirst);
  i64 rowbot =
      std::min<i64>(std::min<i64>(std::min<i64>(f->bottom, f->gridh - 1) >> 4, static_cast<i64>(h) - 1), f->rowlast);
  const u8* marks = f->marks;  // from sub-row rowfirst * 16
  i32* comps = f->comp;        // from row rowfirst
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
    memcpy(&marks0, marks + (s0 - f->rowfirst * 16), 8);
    memcpy(&marks1, marks + (s0 - f->rowfirst * 16) + 8, 8);
    if ((marks0 | marks1) == 0) {
      play(s0);
      if (nactive == 2 && firstend >= s0 + 15 && (next == nordered || f->chains[order[next]].ymin > s0 + 15)) {
        // The same two chains through the whole row (every convex shape):
        // one span per sub-row or none.
#if defined(__SSE2__)
        {
          i64 xa, xb;
          const i32 done = twochains(&rw, static_cast<i32>(r), active[0], active[1], s0, &xa, &xb);
          if (done == 0) goto written;
          if (done > 0) {
            wrote(r, xa, xb);
            continue;
          }
        }
#endif
        const activechain ca = active[0], cb = active[1];
        const chainrec* a = ca.rec + (s0 - ca.ymin);
        const chainrec* b = cb.rec + (s0 - cb.ymin);
        i32 comp = comps[r - f->rowfirst], xls[16], xrs[16], lmin = INT32_MAX, lmax = INT32_MIN, rmin = INT32_MAX,
            rmax = INT32_MIN;
        u32 adds[16], m = 0;
        for (i32 k = 0; k < 16; k++, a++, b++) {
          if (!isset(a) || !isset(b)) continue;
          bool afirst = a->xl != b->xl ? a->xl < b->xl : (a->xr != b->xr ? a->xr < b->xr : ca.index < cb.index);
          if ((afirst ? ca.wind : cb.wind) == 0) continue;
          xls[m] = afirst ? a->xl : b->xl;
          xrs[m] = afirst ? b->xr : a->xr;
          adds[m] = comp > 0 ? 30 : 15;
          if (comp > 0) comp--;
          m++;
        }
        comps[r - f->rowfirst] = comp;
        if (m == 0) goto written;
        // The ends' extremes in a loop of their own: carried through the
        // one above they would not all stay in registers.
        for (u32 i = 0; i < m; i++) {
          lmin = std::min(lmin, xls[i]);
          lmax = std::max(lmax, xls[i]);
          rmin = std::min(rmin, xrs[i]);
          rmax = std::max(rmax, xrs[i]);
        }
        lmin >>= 4;
        lmax >>= 4;
        rmin >>= 4;
        rmax >>= 4;
        if (lmin >= 0 && rmax < static_cast<i32>(w) && lmax + 1 < rmin) {
          // Both sides inside the row and apart: every entry the spans
          // change lies at lmin .. lmax + 1 or rmin .. rmax.
          if (lmin != lmax || rmin != rmax) {
            rw.gapa = lmax + 2;
            rw.gapb = rmin - 1;
            for (u32 i = 0; i < m; i++) {
              i32 L = xls[i] >> 4, R = xrs[i] >> 4;
              rw.cov[L - rw.x0] += static_cast<u32>(15 - (xls[i] & 15));
              rw.cov[R - rw.x0] += static_cast<u32>(xrs[i] & 15);
              rw.delta[L + 1 - rw.x0] += adds[i];
              rw.delta[R - rw.x0] -= adds[i];
            }
          } else {
            // Steep sides: the row's ends are one pixel each.
            u32 cl = 0, cr = 0, add = 0;
            for (u32 i = 0; i < m; i++) {
              cl += static_cast<u32>(15 - (xls[i] & 15));
              cr += static_cast<u32>(xrs[i] & 15);
              add += adds[i];
            }
            i64 xa, xb;
            writeends(&rw, static_cast<i32>(r), lmin, cl, rmin, cr, add, &xa, &xb);
            wrote(r, xa, xb);
            continue;
          }
          rw.minpix = std::min(rw.minpix, lmin);
          rw.maxpix = std::max(rw.maxpix, rmax);
          goto written;
        }
        for (u32 i = 0; i < m; i++) addspan(&rw, xls[i], xrs[i], adds[i] == 30);
        goto written;
      }
      if (nactive > 2 && firstend >= s0 + 15 && (next == nordered || f->chains[order[next]].ymin > s0 + 15) &&
          inorder(active, nactive, s0)) {
        // The same chains through the whole row, in the order they hold
        // already in every sub-row: the spans come without sorting.
        i32 comp = comps[r - f->rowfirst];
        for (i32 k = 0; k < 16; k++) {
          const bool twice = comp > 0;
          bool spans = false;
          i32 winding = active[0].wind;
          const chainrec* prev = active[0].rec + (s0 + k - active[0].ymin);
          for (u32 a = 1; a < nactive; a++) {
            const chainrec* rec = active[a].rec + (s0 + k - active[a].ymin);
            if (winding != 0) {
              addspan(&rw, prev->xl, rec->xr, twice);
              spans = true;
            }
            winding += active[a].wind;
            prev = rec;
          }
          if (spans && twice) comp--;
        }
        comps[r - f->rowfirst] = comp;
        goto written;
      }
    }
    for (i32 s = s0, e = s0 + 16; s < e; s++) {
      // A sub-row at a vertex is skipped (chains join and leave on the next).
      if (marks[s - f->rowfirst * 16]) continue;
      play(s);
      u32 n = 0;
      for (u32 a = 0; a < nactive; a++) {
        const chainrec* rec = active[a].rec + (s - active[a].ymin);
        if (isset(rec)) xs[n++] = crossing{rec->xl, rec->xr, active[a].index, active[a].wind, a};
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
          if (!isset(rec)) order2[k++] = active[a];
        }
        std::swap(active, order2);
      }
      i32 winding = xs[0].wind;
      bool spans = false;
      const bool twice = comps[r - f->rowfirst] > 0;
      for (u32 i = 1; i < n; i++) {
        if (winding != 0) {
          addspan(&rw, xs[i - 1].xl, xs[i].xr, twice);
          spans = true;
        }
        winding += xs[i].wind;
      }
      if (spans && twice) comps[r - f->rowfirst]--;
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
  edgewalk w;
  if (!edgewalk_init(&w, px, py, qx, qy, rowlo, rowhi)) return;
  // In pieces of an odd size, so that the walk goes on from each piece's
  // end as the filler's walks go on from the first sub-row.
  chainrec recs[61];
  while (w.y <= w.ylast) {
    const i64 y0 = w.y, n = std::min<i64>(w.ylast - w.y + 1, 61);
    edgewalk_store(&w, n, recs);
    for (i64 k = 0; k < n; k++) out(ctx, static_cast<i32>(y0 + k), recs[k].xl, recs[k].xr);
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
  if (!f.failed && w != 0 && h != 0 && im->pixels != nullptr) {
    if (allocrecords(&f, &pl)) coverage(&f, &pl, im, w, h);
  }
  pool_freeall(&pl);
  if (f.chains != nullptr) memory_free(v->memory, f.chains);
  if (f.edges != nullptr) memory_free(v->memory, f.edges);
  if (f.vmarks != nullptr) memory_free(v->memory, f.vmarks);
}
