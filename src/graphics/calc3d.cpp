// calc3d: building the quads of the compositor's effect objects, and the
// helpers that map between plane and screen.
#include "graphics/calc3d.h"

#include "runtime/dbg.h"
#include "runtime/fmt.h"

namespace {

// Works out the four screen corners of a turned or skewed plane, with the rectangle around them
// (bounding) and the one inside them (overlap). calc3d_setcamera has to come before
// calc3d_projectx or calc3d_projecty, which store the plane and its depths in the calc3d and set
// valid only on success. calc3d_planepoint and calc3d_inverse then use the stored fields to go
// from plane to screen and back. Intermediate sums run in 64 bits and are clamped to the 32-bit
// range, so large results saturate instead of wrapping.
inline i32 narrow(i64 v) { return v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : static_cast<i32>(v); }
inline i64 abs64(i64 v) { return v < 0 ? -v : v; }
inline i32 min32(i32 a, i32 b) { return a < b ? a : b; }
inline i32 max32(i32 a, i32 b) { return a > b ? a : b; }

// A rectangle from a corner and a size worked out in 64 bits.
void setrect(rect* r, i32 x, i32 y, i64 w, i64 h) { rect_set(r, x, y, narrow(w), narrow(h)); }

// c + ((v - c) * F) / z
inline i32 project(i64 c, i64 v, i64 f, i64 z) { return narrow(c + ((v - c) * f) / z); }

// isqrt(a*a - b*b), or -1 when that is not positive or beyond 32 bits.
i64 realsize(i64 a, i64 b) {
  // An edge of length a whose ends differ by b in depth covers this much across: 100 and 60 give
  // the root of 6400, which is 80.
  i64 v = a * a - b * b;
  // Fails when the depth difference is as long as the edge or longer, or when the value does not
  // fit the u32 that math_isqrt takes.
  if (v <= 0 || v > 0xFFFFFFFFll) return -1;
  return math_isqrt(static_cast<u32>(v));
}

}  // namespace

void calc3d_rotquad(calc3d* q, i32 w, i32 h, i32 angle) {
  // Corners are the last pixels inside the picture, hence one less than the size.
  i32 W = w - 1, H = h - 1;
  q->p1 = {0, 0};
  q->p2 = {0, H};
  if (angle == 0) {
    q->p3 = {W, H};
    q->p4 = {W, 0};
    rect_set(&q->overlap, 0, 0, W, H);
    return;
  }
  // p1 and p2 are already set at this point; p3, p4 and overlap keep their former values.
  if (angle < 1 || angle > 89) {
    dbg_println("calc3d neg rot");
    return;
  }
  // The right edge shrinks in proportion to the angle, without trigonometry, and stays centred.
  // With W = H = 90 and an angle of 30, w2 and h2 are 60 and top is 15, so p4 is (60, 15) and p3
  // is (60, 75).
  i32 w2 = narrow((static_cast<i64>(W) * (90 - angle)) / 90), h2 = narrow((static_cast<i64>(90 - angle) * H) / 90);
  i32 top = (H - h2) / 2;
  q->p3 = {w2, top + h2};
  q->p4 = {w2, top};
  rect_set(&q->overlap, 0, top, w2, h2);
}

void calc3d_setcamera(calc3d* q, i32 x, i32 y, i32 z, i32 front) {
  q->camx = x;
  q->camy = y;
  q->camz = z;
  q->front = front;
  // A point at depth F keeps its coordinates when projected; nearer points move away from the
  // camera's centre and farther ones towards it.
  q->F = narrow(static_cast<i64>(front) + z);
}

namespace {
// The common start of both projections: false when nothing may be drawn.
bool projectstart(calc3d* q, i32 x, i32 y, i32 xs, i32 ys, i32 z1, i32 z2) {
  // Cleared first, so that any early return leaves the quad marked as not drawable.
  q->valid = 0;
  q->x = x;
  q->y = y;
  q->xs = xs;
  q->ys = ys;
  q->z1 = z1;
  q->z2 = z2;
  q->dz = narrow(abs64(static_cast<i64>(z2) - z1));
  // The depths are divisors in project, so 0 must not get through.
  return q->F > 0 && z1 > 0 && z2 > 0;
}
}  // namespace

// Projects a plane turned about a vertical axis: the left edge lies at z1, the right edge at z2,
// and xs is the length along the plane.
bool calc3d_projectx(calc3d* q, i32 x, i32 y, i32 xs, i32 ys, i32 z1, i32 z2) {
  if (!projectstart(q, x, y, xs, ys, z1, z2)) return false;
  i64 rxs = realsize(xs, q->dz);
  if (rxs < 0) return false;
  q->rxs = static_cast<i32>(rxs);
  i64 cx = q->camx, cy = q->camy, f = q->F;
  // With the camera at 0, 0, F = 500, a 100x50 plane at 0, 0 and depths 500 and 560, rxs is 80 and
  // the corners are (0, 0), (70, 0), (70, 43) and (0, 49).
  q->p1 = {project(cx, x, f, z1), project(cy, y, f, z1)};
  q->p2 = {project(cx, static_cast<i64>(x) + rxs - 1, f, z2), project(cy, y, f, z2)};
  q->p3 = {q->p2.x, project(cy, static_cast<i64>(y) + ys - 1, f, z2)};
  q->p4 = {q->p1.x, project(cy, static_cast<i64>(y) + ys - 1, f, z1)};
  // Overlap takes the inner pair of heights and bounding the outer pair. In the example above they
  // are 71x44 and 71x50, both ends being counted.
  i32 top = max32(q->p1.y, q->p2.y), bottom = min32(q->p3.y, q->p4.y);
  setrect(&q->overlap, q->p1.x, top, static_cast<i64>(q->p2.x) - q->p1.x + 1, static_cast<i64>(bottom) - top + 1);
  i32 btop = min32(q->p1.y, q->p2.y), bbottom = max32(q->p3.y, q->p4.y);
  setrect(&q->bounding, q->p1.x, btop, static_cast<i64>(q->p2.x) - q->p1.x + 1, static_cast<i64>(bbottom) - btop + 1);
  q->valid = 1;
  return true;
}

// The same for a plane turned about a horizontal axis: the top edge lies at z1 and the bottom edge
// at z2, so the edges differ in width. It sets rys and leaves rxs alone.
bool calc3d_projecty(calc3d* q, i32 x, i32 y, i32 xs, i32 ys, i32 z1, i32 z2) {
  if (!projectstart(q, x, y, xs, ys, z1, z2)) return false;
  i64 rys = realsize(ys, q->dz);
  if (rys < 0) return false;
  q->rys = static_cast<i32>(rys);
  i64 cx = q->camx, cy = q->camy, f = q->F;
  q->p1 = {project(cx, x, f, z1), project(cy, y, f, z1)};
  q->p2 = {project(cx, static_cast<i64>(x) + xs - 1, f, z1), q->p1.y};
  q->p3 = {project(cx, static_cast<i64>(x) + xs - 1, f, z2), project(cy, static_cast<i64>(y) + rys - 1, f, z2)};
  q->p4 = {project(cx, x, f, z2), q->p3.y};
  i32 left = max32(q->p1.x, q->p4.x), right = min32(q->p2.x, q->p3.x);
  setrect(&q->overlap, left, q->p1.y, static_cast<i64>(right) - left + 1,
          abs64(static_cast<i64>(q->p1.y) - q->p3.y) + 1);
  i32 bleft = min32(q->p1.x, q->p4.x), bright = max32(q->p2.x, q->p3.x);
  setrect(&q->bounding, bleft, q->p1.y, static_cast<i64>(bright) - bleft + 1,
          abs64(static_cast<i64>(q->p1.y) - q->p4.y) + 1);
  q->valid = 1;
  return true;
}

// Builds a parallelogram without any perspective: dy moves the right edge down and dx moves the
// bottom edge right. A 10x10 plane at 0, 0 with dx = 3 and dy = 2 gets the corners (0, 0), (9, 2),
// (12, 11) and (3, 9).
void calc3d_skewquad(calc3d* q, i32 x, i32 y, i32 w, i32 h, i32 dx, i32 dy) {
  q->skewx = x;
  q->skewy = y;
  q->skeww = w;
  q->skewh = h;
  q->skewdx = dx;
  q->skewdy = dy;
  i32 r = narrow(static_cast<i64>(x) + w - 1), b = narrow(static_cast<i64>(y) + h - 1);
  q->p1 = {x, y};
  q->p2 = {r, narrow(static_cast<i64>(y) + dy)};
  q->p3 = {narrow(static_cast<i64>(r) + dx), narrow(static_cast<i64>(b) + dy)};
  q->p4 = {narrow(static_cast<i64>(x) + dx), b};
  rect_setcorners(&q->bounding, min32(q->p1.x, q->p4.x), min32(q->p1.y, q->p2.y), max32(q->p2.x, q->p3.x),
                  max32(q->p3.y, q->p4.y));
  // For that example the overlap runs from (3, 2) to (9, 9), the part that lies within all four
  // edges.
  rect_setcorners(&q->overlap, max32(q->p1.x, q->p4.x), max32(q->p1.y, q->p2.y), min32(q->p2.x, q->p3.x),
                  min32(q->p3.y, q->p4.y));
  q->valid = 1;
}

// Takes finished corners, expected in the order top left, top right, bottom right, bottom left,
// since the choice of minimum and maximum below depends on it.
void calc3d_setquad(calc3d* q, i32 x1, i32 y1, i32 x2, i32 y2, i32 x3, i32 y3, i32 x4, i32 y4) {
  q->p1 = {x1, y1};
  q->p2 = {x2, y2};
  q->p3 = {x3, y3};
  q->p4 = {x4, y4};
  q->reserved = 0;
  i32 bl = min32(x1, x4), bt = min32(y1, y2), br = max32(x2, x3), bb = max32(y3, y4);
  setrect(&q->bounding, bl, bt, abs64(static_cast<i64>(br) - bl) + 1, abs64(static_cast<i64>(bb) - bt) + 1);
  i32 ol = max32(x1, x4), ot = max32(y1, y2), orr = min32(x2, x3), ob = min32(y3, y4);
  setrect(&q->overlap, ol, ot, abs64(static_cast<i64>(orr) - ol) + 1, abs64(static_cast<i64>(ob) - ot) + 1);
  q->valid = q->bounding.xs > 0 && q->bounding.ys > 0 ? 1 : 0;
}

// Depth 0 cannot be divided by, so it answers with the camera's own position.
i32 calc3d_projectpx(const calc3d* q, i32 x, i32 z) { return z == 0 ? q->camx : project(q->camx, x, q->F, z); }
i32 calc3d_projectpy(const calc3d* q, i32 y, i32 z) { return z == 0 ? q->camy : project(q->camy, y, q->F, z); }

void calc3d_planepoint(const calc3d* q, i32 u, i32 v, i32* px, i32* py) {
  i64 xs = q->xs == 0 ? 1 : q->xs;
  // Depth and x are both interpolated along the plane. With the calc3d_projectx example, u = 50
  // gives z = 500 + 61 * 50 / 100 = 530 and x = 40, which lands on screen column 37.
  i32 z = narrow(q->z1 + ((static_cast<i64>(q->z2) - q->z1 + 1) * u) / xs);
  *px = calc3d_projectpx(q, narrow((static_cast<i64>(u) * q->rxs) / xs + q->x), z);
  *py = calc3d_projectpy(q, narrow(static_cast<i64>(v) + q->y), z);
}

// Searches the plane from its left end for the first column that reaches sx on screen and returns
// its depth, or 0 if none does. Row 0 is enough, as the screen x does not depend on v.
i32 calc3d_columndepth(const calc3d* q, i32 sx) {
  for (i32 u = 0; u < q->xs; u++) {
    i32 px, py;
    calc3d_planepoint(q, u, 0, &px, &py);
    if (px >= sx) return narrow(q->z1 + ((static_cast<i64>(q->z2) - q->z1 + 1) * u) / q->xs);
  }
  return 0;
}

bool calc3d_inverse(calc3d* q, i32 i, i32 j, i32* sx, i32* u, i32* sy, i32* v) {
  *sx = narrow(static_cast<i64>(q->bounding.x) + i);
  // The depth is the same for a whole screen column, so it is searched again only when the column
  // changes. A stored 0 counts as no depth.
  if (q->cachedcolumn != *sx || q->cacheddepth == 0) {
    q->cachedcolumn = *sx;
    q->cacheddepth = calc3d_columndepth(q, *sx);
  }
  i64 z = q->cacheddepth, f = q->F;
  *sy = narrow(static_cast<i64>(q->bounding.y) + j);
  // Both are divisors below; rxs comes from calc3d_projectx.
  if (f <= 0 || q->rxs <= 0) {
    *u = *v = -1;
    return false;
  }
  *u = narrow(((((*sx - static_cast<i64>(q->camx)) * z) / f + q->camx) - q->x) * q->xs / q->rxs);
  *v = narrow((q->camy + ((*sy - static_cast<i64>(q->camy)) * z) / f) - q->y);
  // u and v are written even when the answer is false. In the example above, i = 37 and j = 20
  // find depth 530 and give u = 48, v = 21; integer division makes this slightly less than the u =
  // 50 that maps there.
  return *u >= 0 && *u < q->xs && *v >= 0 && *v < q->ys;
}

i32 calc3d_skewx(const calc3d* q, i32 a, i32 b, i32 c) {
  // skeww is the width stored by calc3d_skewquad and the divisor below. With skeww = 10, a = 5, b
  // = 4 and c = 5 the result is 5 + 20 / 10 = 7.
  if (q->skeww == 0) return a;
  return narrow((static_cast<i64>(c) * b) / q->skeww + a);
}

i32 calc3d_stub(const calc3d*) { return 0; }

void calc3d_dump(const calc3d* q) {
  dbg_printf_iiiii("cam: %d,%d,%d front: %d F: %d\n", q->camx, q->camy, q->camz, q->front, q->F);
  char line[DBG_LINESIZE];
  // Seven values are more than the print helpers used here take, so the line is first built in a
  // buffer whose size bounds it.
  fmt_sprintf(line, sizeof(line), "rect: %d.%d %dx%d z: %d-%d rxs=%d\n", q->x, q->y, q->xs, q->ys, q->z1, q->z2,
              q->rxs);
  dbg_print(line);
  dbg_printf_ii("p1: %d.%d\n", q->p1.x, q->p1.y);
  dbg_printf_ii("p2: %d.%d\n", q->p2.x, q->p2.y);
  dbg_printf_ii("p3: %d.%d\n", q->p3.x, q->p3.y);
  dbg_printf_ii("p4: %d.%d\n", q->p4.x, q->p4.y);
  dbg_printf_iiii("overlap:  %d.%d %dx%d\n", q->overlap.x, q->overlap.y, q->overlap.xs, q->overlap.ys);
  dbg_printf_iiii("bounding: %d.%d %dx%d\n", q->bounding.x, q->bounding.y, q->bounding.xs, q->bounding.ys);
}

void calc3d_print(const calc3d* q) { calc3d_dump(q); }
