/*
 * Does integer arithmetic, line intersection, inclusive-edge rectangle operations and colour
 * adjustment without floating point. The functions keep no state between calls and only read the
 * constant tables. Distance and the 32-bit root both end in the 64-bit root, and the two public
 * intersections share one 128-bit core and differ in how they narrow its result. Intersecting and
 * subtracting rectangles build their results through the corner setter, which keeps size and edges
 * in step.
 */
#include "runtime/smallmath.h"

// Negating in unsigned arithmetic avoids the signed overflow that -INT_MIN would be.
i32 math_abs(i32 v) { return static_cast<i32>(v < 0 ? 0u - static_cast<u32>(v) : static_cast<u32>(v)); }

i32 math_sign(i32 v) { return (v > 0) - (v < 0); }

u32 math_isqrt(u32 v) { return static_cast<u32>(math_isqrt64(v)); }

i32 math_cosdeg(i32 degree) { return math_costab[degree]; }

i32 math_sindeg(i32 degree) { return math_sintab[degree]; }

i32 math_sin400(i32 step) {
  // The remainder keeps the sign of step, so negative ones move up a turn: -1 becomes 399, while
  // 850 becomes 50.
  i32 s = step % 400;
  if (s < 0) s += 400;
  return math_sin400tab[s];
}

u32 math_distance(i32 x1, i32 y1, i32 x2, i32 y2) {
  // Unsigned differences wrap instead of overflowing. The result is the floored distance while the
  // sum of squares fits in 32 bits: offsets 3 and 4 give 25, then 5.
  u32 dx = static_cast<u32>(x2) - static_cast<u32>(x1);
  u32 dy = static_cast<u32>(y2) - static_cast<u32>(y1);
  if (static_cast<i32>(dx) < 0) dx = 0u - dx;
  if (static_cast<i32>(dy) < 0) dy = 0u - dy;
  return math_isqrt(dx * dx + dy * dy);
}

namespace {

typedef __int128 wide;

// The intersection in full width; false for parallel lines.
bool intersectwide(i32 x1, i32 y1, i32 x2, i32 y2, i32 x3, i32 y3, i32 x4, i32 y4, wide* x, wide* y) {
  // Triple products of 32-bit coordinates need more than 64 bits at the extremes.
  wide d = wide(i64(y2) - y1) * (i64(x3) - x4) + wide(i64(y4) - y3) * (i64(x2) - x1);
  // Also 0 when both lines coincide or when the two points of one line are the same.
  if (d == 0) return false;
  // The line (0,0)-(4,4) crossed with (0,4)-(4,0) gives d = -32 and nx = ny = -64, so the point is
  // (2,2). The divisions truncate toward zero.
  wide nx = (wide(x3) * y4 - wide(x4) * y3) * (i64(x2) - x1) + wide(i64(x4) - x3) * (wide(x2) * y1 - wide(x1) * y2);
  wide ny = (wide(y1) - y2) * (wide(x4) * y3 - wide(x3) * y4) + wide(i64(y3) - y4) * (wide(x1) * y2 - wide(x2) * y1);
  *x = nx / d;
  *y = ny / d;
  return true;
}

}  // namespace

i32 math_intersectlines(i32 x1, i32 y1, i32 x2, i32 y2, i32 x3, i32 y3, i32 x4, i32 y4, i32* x, i32* y) {
  wide wx, wy;
  if (!intersectwide(x1, y1, x2, y2, x3, y3, x4, y4, &wx, &wy)) return 0;
  *x = static_cast<i32>(static_cast<u32>(static_cast<unsigned __int128>(wx)));
  *y = static_cast<i32>(static_cast<u32>(static_cast<unsigned __int128>(wy)));
  return 1;
}

i32 math_intersectlinesclamp(i32 x1, i32 y1, i32 x2, i32 y2, i32 x3, i32 y3, i32 x4, i32 y4, i32 lo, i32 hi, i32* x,
                             i32* y) {
  // Clamping compares in full width before narrowing, so a far-off point lands on lo or hi instead
  // of wrapping.
  wide wx, wy;
  if (!intersectwide(x1, y1, x2, y2, x3, y3, x4, y4, &wx, &wy)) return 0;
  *x = static_cast<i32>(wx < lo ? lo : (wx > hi ? hi : wx));
  *y = static_cast<i32>(wy < lo ? lo : (wy > hi ? hi : wy));
  return 1;
}

// Finds the root one binary digit at a time, from the largest power of four not above v. For 10,
// bit 4 leaves v = 6 and r = 4; bit 1 then leaves v = 1 and r = 3, the result. For 0, bit shifts
// down to 0 and the second loop never runs.
u64 math_isqrt64(u64 v) {
  u64 bit = u64(1) << 62;
  while (bit > v) bit >>= 2;
  u64 r = 0;
  while (bit != 0) {
    if (v >= r + bit) {
      v -= r + bit;
      r = (r >> 1) + bit;
    } else {
      r >>= 1;
    }
    bit >>= 2;
  }
  return r;
}

// ---- rectangles --------------------------------------------------------------------

static i32 wrapadd(i32 a, i32 b) { return static_cast<i32>(static_cast<u32>(a) + static_cast<u32>(b)); }

static i32 wrapsub(i32 a, i32 b) { return static_cast<i32>(static_cast<u32>(a) - static_cast<u32>(b)); }

void rect_init(rect* r) { *r = rect{}; }

void rect_destruct(rect*) {}

void rect_set(rect* r, i32 x, i32 y, i32 xs, i32 ys) {
  r->x = r->left = x;
  r->y = r->top = y;
  r->xs = xs;
  r->ys = ys;
  // Edges are inclusive: x = 10 with xs = 5 ends at 14, and a size of 0 puts right one before
  // left.
  r->right = wrapsub(wrapadd(x, xs), 1);
  r->bottom = wrapsub(wrapadd(y, ys), 1);
  r->flag = 0;
}

// flag keeps its value here, so rect_intersect clears it itself.
void rect_setcorners(rect* r, i32 left, i32 top, i32 right, i32 bottom) {
  r->x = r->left = left;
  r->y = r->top = top;
  r->right = right;
  r->bottom = bottom;
  r->xs = wrapadd(wrapsub(right, left), 1);
  r->ys = wrapadd(wrapsub(bottom, top), 1);
}

i32 rect_intersect(const rect* a, const rect* b, rect* out) {
  if (a->left > b->right || b->bottom < a->top || b->left > a->right || a->bottom < b->top) return 0;
  i32 l = a->left > b->left ? a->left : b->left;
  i32 t = a->top > b->top ? a->top : b->top;
  i32 r = a->right < b->right ? a->right : b->right;
  i32 btm = a->bottom < b->bottom ? a->bottom : b->bottom;
  // The corners are already in locals, so out may be a or b.
  rect_setcorners(out, l, t, r, btm);
  out->flag = 0;
  return 1;
}

i32 rect_subtract(const rect* a, const rect* b, rect out[4]) {
  if (b->right < a->left || b->bottom < a->top || a->right < b->left || a->bottom < b->top) {
    rect_setcorners(&out[0], a->left, a->top, a->right, a->bottom);
    return 1;
  }
  // Clip a copy: callers subtract one b from several rectangles.
  i32 top = b->top > a->top ? b->top : a->top;
  i32 bottom = b->bottom < a->bottom ? b->bottom : a->bottom;
  i32 n = 0;
  // The strips above and below take the full width of a, and the side pieces only the rows
  // between, so no pieces overlap. With a covering 0..9 and b 3..5 on both axes, they are rows
  // 0..2, rows 6..9, then columns 0..2 and 6..9 of rows 3..5. If b covers a, n stays 0.
  if (top > a->top) rect_setcorners(&out[n++], a->left, a->top, a->right, top - 1);
  if (bottom < a->bottom) rect_setcorners(&out[n++], a->left, bottom + 1, a->right, a->bottom);
  i32 left = b->left > a->left ? b->left : a->left;
  i32 right = b->right < a->right ? b->right : a->right;
  if (left > a->left) rect_setcorners(&out[n++], a->left, top, left - 1, bottom);
  if (right < a->right) rect_setcorners(&out[n++], right + 1, top, a->right, bottom);
  return n;
}

// ---- colours -----------------------------------------------------------------------

u32 color_rgb(u8 r, u8 g, u8 b) { return (u32(r) << 16) | (u32(g) << 8) | u32(b); }

void color_split(u32 c, u8* r, u8* g, u8* b) {
  *r = static_cast<u8>(c >> 16);
  *g = static_cast<u8>(c >> 8);
  *b = static_cast<u8>(c);
}

static u32 clamp255(i32 v) { return v < 0 ? 0u : v > 255 ? 255u : static_cast<u32>(v); }

// Shifts all channels by one step, taken from the average as a percentage. Grey 100 is 39 percent;
// adding 20 gives 59 and a step of 51, so each channel becomes 151.
u32 color_brightness(u32 c, i32 percent) {
  i32 r = (c >> 16) & 0xFF, g = (c >> 8) & 0xFF, b = c & 0xFF;
  i32 p = ((r + g + b) / 3) * 100 / 255;
  i64 p2 = i64(p) + percent;
  if (p2 < 0) p2 = 0;
  if (p2 > 100) p2 = 100;
  i32 step = static_cast<i32>((p2 - p) * 255 / 100);
  return 0xFF000000u | (clamp255(r + step) << 16) | (clamp255(g + step) << 8) | clamp255(b + step);
}

void color_blendinto(u32* pixels, u32 width, u32 height, u32 linelength, i32 x, i32 y, u32 c) {
  if (pixels == nullptr || x < 0 || y < 0 || u32(x) >= width || u32(y) >= height) return;
  // The 64-bit product keeps the row offset from wrapping in a large block.
  u32* p = pixels + u64(linelength) * u32(y) + u32(x);
  *p = color_blend(*p, c);
}
