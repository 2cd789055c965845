// The stroker. It reads points that are already in the list (turned and moved
// by the builder), so while it writes the outline the builder's rotation and
// offset are set aside: the outline lies where the path lay.
#include "graphics/stroke.h"

#include <string.h>

#include "graphics/vector.h"
#include "runtime/dbg.h"
#include "runtime/fix.h"
#include "runtime/memory.h"

namespace {

constexpr i32 FIX4LO = INT32_MIN >> 12, FIX4HI = INT32_MAX >> 12;

i32 sat32(i64 v) { return static_cast<i32>(v > INT32_MAX ? INT32_MAX : (v < INT32_MIN ? INT32_MIN : v)); }

typedef __int128 wide;

// The offset of the line a -> b by distance, 16.16.
void offsetof2(const i32* a, const i32* b, i32 distance, i64* ox, i64* oy) {
  i64 dx = static_cast<i64>(b[0]) - a[0], dy = static_cast<i64>(b[1]) - a[1];
  while (dx > INT32_MAX || dx < -INT32_MAX || dy > INT32_MAX || dy < -INT32_MAX) {
    dx /= 2;
    dy /= 2;
  }
  i32 t = fix16_atan2(static_cast<i32>(dy), static_cast<i32>(dx)) - 90 * 65536;
  i32 s, c;
  fix16_sincos(t, &s, &c);
  *ox = (static_cast<i64>(distance) * c) >> 16;
  *oy = (static_cast<i64>(distance) * s) >> 16;
}

// A point of the outline, 16.16, unrounded: the list rounds it once, as it
// takes it in.
struct point16 {
  i64 x, y;
};

// Point p (fix4) moved by the offset of the line a -> b.
point16 movedby(const i32* p, const i32* a, const i32* b, i32 distance) {
  i64 ox, oy;
  offsetof2(a, b, distance, &ox, &oy);
  return point16{(static_cast<i64>(p[0]) << 12) + ox, (static_cast<i64>(p[1]) << 12) + oy};
}

i32 to16(i64 v4) { return static_cast<i32>((v4 < FIX4LO ? FIX4LO : (v4 > FIX4HI ? FIX4HI : v4)) * 4096); }

i32 clamp16(i64 v) {
  constexpr i64 lo = static_cast<i64>(FIX4LO) * 4096, hi = static_cast<i64>(FIX4HI) * 4096;
  return static_cast<i32>(v < lo ? lo : (v > hi ? hi : v));
}

// Where the offset lines of a -> b and b -> c meet, 16.16 unclamped: each
// line is its edge's own direction (exact, in 1/16 pixel) through its moved
// start, so the corner is as exact as the offset, not moved by points
// rounded to the list's grid first. False for parallel edges.
bool meet(const i32* p0, const i32* p1, const i32* p2, const i32* p3, i32 distance, wide* x, wide* y) {
  const i64 d1x = static_cast<i64>(p1[0]) - p0[0], d1y = static_cast<i64>(p1[1]) - p0[1];
  const i64 d2x = static_cast<i64>(p3[0]) - p2[0], d2y = static_cast<i64>(p3[1]) - p2[1];
  const wide den = wide(d1x) * d2y - wide(d1y) * d2x;
  if (den == 0) return false;
  const point16 p = movedby(p0, p0, p1, distance), q = movedby(p2, p2, p3, distance);
  // p + s d1 on the second line: s = ((q - p) x d2) / (d1 x d2).
  const wide num = wide(q.x - p.x) * d2y - wide(q.y - p.y) * d2x;
  auto along = [&](i64 d) {
    // Rounded to the nearest 16.16 unit.
    wide n = num * d, q = den;
    if (q < 0) {
      n = -n;
      q = -q;
    }
    return n >= 0 ? (n + q / 2) / q : -((q / 2 - n) / q);
  };
  *x = p.x + along(d1x);
  *y = p.y + along(d1y);
  return true;
}

// Whether b -> c turns straight back along a -> b.
bool reverses(const i32* a, const i32* b, const i32* c) {
  return wide(static_cast<i64>(b[0]) - a[0]) * (static_cast<i64>(c[0]) - b[0]) +
             wide(static_cast<i64>(b[1]) - a[1]) * (static_cast<i64>(c[1]) - b[1]) <
         0;
}

// The side's corner at b where a -> b turns straight back into b -> c (or
// so nearly that the edges lie parallel on the list's grid): the two
// offset lines never meet, and the side goes across from the end of one to
// the start of the other (a bevel), so that the bands on both sides of the
// turn are drawn. Gives those two points.
u32 reversal(const i32* a, const i32* b, const i32* c, i32 distance, i32* xs, i32* ys) {
  const point16 b1 = movedby(b, a, b, distance), b2 = movedby(b, b, c, distance);
  xs[0] = clamp16(b1.x);
  ys[0] = clamp16(b1.y);
  xs[1] = clamp16(b2.x);
  ys[1] = clamp16(b2.y);
  return 2;
}

// A side's corner at b, between the edges a -> b and b -> c, given the point
// x16, y16 (16.16) where their offset lines meet. On the inner side of a
// turn that point lies back along both edges; when it lies back by more than
// half of either edge (a sharp turn, or short edges), a line through it
// would cut across the neighbouring edges' bands, and their own ends meet
// through b instead: the side goes from the end of a -> b's offset in to b
// and out to the start of b -> c's. Gives the one point or those three.
u32 corner(const i32* a, const i32* b, const i32* c, i32 distance, i32 x16, i32 y16, i32* xs, i32* ys) {
  const point16 b1 = movedby(b, a, b, distance), b2 = movedby(b, b, c, distance);
  const i64 d1x = static_cast<i64>(b[0]) - a[0], d1y = static_cast<i64>(b[1]) - a[1];
  const i64 d2x = static_cast<i64>(c[0]) - b[0], d2y = static_cast<i64>(c[1]) - b[1];
  // In 16.16 against edges in 1/16 pixel: half an edge is 2048 times its
  // squared length.
  const wide back = wide(b1.x - x16) * d1x + wide(b1.y - y16) * d1y;
  const wide on = wide(x16 - b2.x) * d2x + wide(y16 - b2.y) * d2y;
  if (back > 0 &&
      (back > 2048 * (wide(d1x) * d1x + wide(d1y) * d1y) || on > 2048 * (wide(d2x) * d2x + wide(d2y) * d2y))) {
    xs[0] = clamp16(b1.x);
    ys[0] = clamp16(b1.y);
    xs[1] = to16(b[0]);
    ys[1] = to16(b[1]);
    xs[2] = clamp16(b2.x);
    ys[2] = clamp16(b2.y);
    return 3;
  }
  xs[0] = x16;
  ys[0] = y16;
  return 1;
}

struct subpath {
  i32 start[2], first[2], beforelast[2], last[2];
  u32 block;  // word index of the first line command
  u32 lines;
};

}  // namespace

bool stroke_intersect(const i32* p0, const i32* p1, const i32* p2, const i32* p3, i32 distance, i32* x16, i32* y16) {
  wide x, y;
  if (!meet(p0, p1, p2, p3, distance, &x, &y)) return false;
  constexpr wide lo = wide(FIX4LO) * 4096, hi = wide(FIX4HI) * 4096;
  *x16 = static_cast<i32>(x < lo ? lo : (x > hi ? hi : x));
  *y16 = static_cast<i32>(y < lo ? lo : (y > hi ? hi : y));
  return true;
}

void stroke_offsetside(vectorgraphic* v, const u32* words, u32 count, const i32* start, const i32* first,
                       const i32* beforelast, const i32* last, i32 distance) {
  // The corner at the start: its point begins the side and ends it; when it
  // goes in to the start point (a closed subpath's sharp inner corner), the
  // side begins where that corner comes out and ends going through it.
  i32 fx[3], fy[3];
  u32 nf = 1;
  const bool closed = last[0] == start[0] && last[1] == start[1];
  if (!stroke_intersect(start, first, beforelast, last, distance, fx, fy)) {
    if (closed && reverses(beforelast, start, first)) {
      nf = reversal(beforelast, start, first, distance, fx, fy);
    } else {
      i64 ox, oy;
      offsetof2(start, first, distance, &ox, &oy);
      fx[0] = sat32((static_cast<i64>(start[0]) << 12) + ox);
      fy[0] = sat32((static_cast<i64>(start[1]) << 12) + oy);
    }
  } else if (closed) {
    nf = corner(beforelast, start, first, distance, fx[0], fy[0], fx, fy);
  }
  vector_beginpathfix(v, fx[nf - 1], fy[nf - 1]);
  i32 a[2] = {start[0], start[1]}, b[2] = {first[0], first[1]};
  for (u32 i = 1; i < count; i++) {
    const u32* w = words + 3 * i;
    if ((w[0] & 0xFF) != VECOP_LINETO) {
      dbg_printf_i("opcode3 %d\n", static_cast<i32>(w[0] & 0xFF));
      return;
    }
    i32 n[2] = {static_cast<i32>(w[1]), static_cast<i32>(w[2])};
    i32 xs[3], ys[3];
    u32 k = 0;
    if (stroke_intersect(a, b, b, n, distance, xs, ys))
      k = corner(a, b, n, distance, xs[0], ys[0], xs, ys);
    else if (reverses(a, b, n))
      k = reversal(a, b, n, distance, xs, ys);
    for (u32 j = 0; j < k; j++) vector_lineto(v, xs[j], ys[j]);
    a[0] = b[0];
    a[1] = b[1];
    b[0] = n[0];
    b[1] = n[1];
  }
  for (u32 j = 0; j < nf; j++) vector_lineto(v, fx[j], fy[j]);
}

void stroke_reverse(vectorgraphic* v, u32 from) {
  if (v->used < 6 || from + 6 > v->used) return;
  u32 lo = from + 3, hi = v->used - 6;  // first and last command to turn round
  while (lo < hi) {
    for (u32 k = 1; k <= 2; k++) {
      u32 t = v->words[lo + k];
      v->words[lo + k] = v->words[hi + k];
      v->words[hi + k] = t;
    }
    lo += 3;
    hi -= 3;
  }
}

void stroke_innerside(vectorgraphic* v, const u32* words, u32 count, const i32* start, const i32* first,
                      const i32* beforelast, const i32* last, i32 distance) {
  u32 from = v->used;
  stroke_offsetside(v, words, count, start, first, beforelast, last, -distance);
  if (from < v->used && (v->words[from] & 0xFF) == VECOP_BEGIN) {
    v->words[from] = (v->words[from] & ~0xFFu) | VECOP_MOVETO;
    stroke_reverse(v, from);
  }
  vector_endpath(v);
}

void stroke_outlineint(vectorgraphic* v, i32 width) { stroke_outline(v, vector_to16(width)); }

void stroke_outline(vectorgraphic* v, i32 width16) {
  if (v->pathfirst >= v->used) return;
  const u32 n = v->used - v->pathfirst;
  u32* copy = static_cast<u32*>(memory_alloc(v->memory, n * 4));
  if (copy == nullptr) return;  // the path stays as it was
  memcpy(copy, v->words + v->pathfirst, n * 4);
  v->used = v->pathfirst;
  const u8 rotate = v->rotate;
  const fix16 offx = v->offx, offy = v->offy, reqx = v->reqx, reqy = v->reqy;
  v->rotate = 0;
  v->offx = v->offy = fix16{0};
  vector_fill(v);
  const i32 h = width16 / 2;
  subpath sp{};
  bool open = false;
  auto finish = [&] {
    if (open && sp.lines != 0) {
      stroke_offsetside(v, copy + sp.block, sp.lines, sp.start, sp.first, sp.beforelast, sp.last, h);
      stroke_innerside(v, copy + sp.block, sp.lines, sp.start, sp.first, sp.beforelast, sp.last, h);
    }
    open = false;
  };
  for (u32 i = 0; i < n;) {
    const u32 op = copy[i] & 0xFF;
    const u32 operands = op == VECOP_BEGIN || op == VECOP_MOVETO || op == VECOP_LINETO ? 2 : 0;
    if (operands > n - i - 1) break;
    const i32 x = operands ? static_cast<i32>(copy[i + 1]) : 0, y = operands ? static_cast<i32>(copy[i + 2]) : 0;
    if (op == VECOP_BEGIN || op == VECOP_MOVETO) {
      finish();
      sp = subpath{{x, y}, {x, y}, {x, y}, {x, y}, i + 3, 0};
      open = true;
    } else if (op == VECOP_LINETO) {
      if (open) {
        if (sp.lines == 0) {
          sp.first[0] = x;
          sp.first[1] = y;
        }
        sp.beforelast[0] = sp.last[0];
        sp.beforelast[1] = sp.last[1];
        sp.last[0] = x;
        sp.last[1] = y;
        sp.lines++;
      }
    } else if (op == VECOP_END) {
      finish();
    } else {
      dbg_printf_i("opcode2 %d\n", static_cast<i32>(op));
      open = false;
      break;
    }
    i += 1 + operands;
  }
  finish();
  v->rotate = rotate;
  v->offx = offx;
  v->offy = offy;
  v->reqx = reqx;
  v->reqy = reqy;
  memory_free(v->memory, copy);
}
