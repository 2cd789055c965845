// Small integer math shared across the library: the process-wide id counter, abs/sign/isqrt,
// sine and cosine tables (values x 100000), distance, line intersection, rectangles and a few
// operations on 0xAARRGGBB colours.
#pragma once
#include <atomic>

#include "runtime/types.h"

struct memory;

// ---- id counter --------------------------------------------------------------------
// Shared by every thread that creates modules: next is atomic so no two callers get the same id.
struct idcounter {
  struct memory* memory;  // bound by the owner, not used by the counter
  std::atomic<u32> next;
  u32 seed;
};

void idcounter_seed(idcounter* c);  // local seconds since 1970 x 8
void idcounter_seedwith(idcounter* c, u32 localsec);
u32 idcounter_next(idcounter* c);  // hands out next, then moves it on

// ---- integers ----------------------------------------------------------------------
i32 math_abs(i32 v);  // INT_MIN stays INT_MIN
i32 math_sign(i32 v);
u32 math_isqrt(u32 v);    // floor(sqrt(v))
u64 math_isqrt64(u64 v);  // floor(sqrt(v))

// Degree 0 to 360 only (unchecked); value x 100000, rounded.
i32 math_cosdeg(i32 degree);
i32 math_sindeg(i32 degree);
// Any step, wrapped into one turn of 400 steps; value x 100000, floored.
i32 math_sin400(i32 step);

u32 math_distance(i32 x1, i32 y1, i32 x2, i32 y2);
// Intersection of the line through 1 and 2 with the line through 3 and 4. Parallel: 0 and
// x, y untouched.
i32 math_intersectlines(i32 x1, i32 y1, i32 x2, i32 y2, i32 x3, i32 y3, i32 x4, i32 y4, i32* x, i32* y);
// The same with x and y clamped to [lo, hi] where the exact point lies beyond.
i32 math_intersectlinesclamp(i32 x1, i32 y1, i32 x2, i32 y2, i32 x3, i32 y3, i32 x4, i32 y4, i32 lo, i32 hi, i32* x,
                             i32* y);

extern const i32 math_costab[361];
extern const i32 math_sintab[361];
extern const i32 math_sin400tab[400];

// ---- rectangles --------------------------------------------------------------------
// Position with size and inclusive edges, kept in step by every operation.
struct rect {
  i32 x, y, xs, ys;
  i32 top, left, right, bottom;
  i32 flag;
};

void rect_init(rect* r);
void rect_destruct(rect* r);
void rect_set(rect* r, i32 x, i32 y, i32 xs, i32 ys);
void rect_setcorners(rect* r, i32 left, i32 top, i32 right, i32 bottom);
i32 rect_intersect(const rect* a, const rect* b, rect* out);   // 0: disjoint, out untouched
i32 rect_subtract(const rect* a, const rect* b, rect out[4]);  // pieces of a minus b (0 to 4)

// ---- colours (0xAARRGGBB) ----------------------------------------------------------
u32 color_rgb(u8 r, u8 g, u8 b);  // alpha 0
void color_split(u32 c, u8* r, u8* g, u8* b);
u32 color_brightness(u32 c, i32 percent);  // opaque result
// c (its alpha a in the top byte) over the pixel p: per channel
// p (255 - a) / 255 + c a / 255, each quotient truncated; the alpha bytes add
// up to at most 255. The three channels sit in 16-bit fields of one word, so
// that one product weighs them all and x / 255 = (x + 1 + (x >> 8)) >> 8
// (exact up to 255 x 255) divides them all.
inline u32 color_blend(u32 p, u32 c) {
  auto spread = [](u32 v) {
    return (static_cast<u64>(v & 0xFF0000) << 16) | (static_cast<u64>(v & 0xFF00) << 8) | (v & 0xFF);
  };
  auto div255 = [](u64 x) {
    return ((x + 0x000100010001ull + ((x >> 8) & 0x00FF00FF00FFull)) >> 8) & 0x00FF00FF00FFull;
  };
  u32 a = c >> 24, alpha = a + (p >> 24);
  u64 q = div255(spread(p) * (255 - a)) + div255(spread(c) * a);
  return static_cast<u32>(((q >> 16) & 0xFF0000) | ((q >> 8) & 0xFF00) | (q & 0xFF)) |
         ((alpha > 255 ? 255 : alpha) << 24);
}
// The same on a bare 32-bit pixel block whose rows are linelength pixels apart.
void color_blendinto(u32* pixels, u32 width, u32 height, u32 linelength, i32 x, i32 y, u32 c);
