// Elliptical arcs with the parameters of an SVG path arc, turned into cubic
// Bézier segments of at most about 45 degrees and flattened into lines.
//
// The end-point conversion works in the frame where the ellipse is the unit
// circle, relative to the start point, with 30 fraction bits, and so do the
// sines and cosines of the ellipse: with 16 bits the centre of a half circle
// moves by a pixel at a radius of 100, and points of a radius of 2000 leave
// the curve by a third of one. Start angle and sweep keep their fraction; only
// the segment count comes from the sweep in whole degrees. Anything that can
// pass 32 bits is worked in 64 or 128 bits.
#include <algorithm>

#include "graphics/vector.h"
#include "runtime/dbg.h"
#include "runtime/fix.h"
#include "runtime/smallmath.h"

namespace {

typedef __int128 wide;
constexpr i32 DEG = 65536;
constexpr i64 UNIT = i64(1) << 30;

i32 sat32(wide v) { return static_cast<i32>(v > INT32_MAX ? INT32_MAX : (v < INT32_MIN ? INT32_MIN : v)); }
i64 sat64(wide v) { return static_cast<i64>(v > INT64_MAX ? INT64_MAX : (v < INT64_MIN ? INT64_MIN : v)); }

u64 isqrtwide(wide v) {
  if (v <= 0) return 0;
  u32 shift = 0;
  while ((v >> (2 * shift)) > static_cast<wide>(UINT64_MAX)) shift++;
  return math_isqrt64(static_cast<u64>(v >> (2 * shift))) << shift;
}

i64 mul30(i64 a, i64 b) { return static_cast<i64>((wide(a) * b) >> 30); }

// Sine and cosine of a 16.16 angle in degrees, 2^30 = 1, by their series on
// the first octant.
void sincos30(i64 angle16, i64* sinout, i64* cosout) {
  const i64 turn = i64(360) * DEG, quarter = i64(90) * DEG;
  i64 a = angle16 % turn;
  if (a < 0) a += turn;
  const i64 q = a / quarter;
  i64 r = a - q * quarter;
  const bool swap = r > quarter / 2;
  if (swap) r = quarter - r;
  const i64 x = static_cast<i64>(wide(r) * 3373259426LL / (i64(180) * DEG));  // radians, 2^30
  const i64 x2 = mul30(x, x);
  i64 t = UNIT - x2 / 72;
  t = UNIT - mul30(x2, t) / 42;
  t = UNIT - mul30(x2, t) / 20;
  t = UNIT - mul30(x2, t) / 6;
  i64 sn = mul30(x, t);
  t = UNIT - x2 / 90;
  t = UNIT - mul30(x2, t) / 56;
  t = UNIT - mul30(x2, t) / 30;
  t = UNIT - mul30(x2, t) / 12;
  i64 cs = UNIT - mul30(x2, t) / 2;
  if (swap) {
    i64 k = sn;
    sn = cs;
    cs = k;
  }
  switch (q) {
    case 0: *sinout = sn, *cosout = cs; break;
    case 1: *sinout = cs, *cosout = -sn; break;
    case 2: *sinout = -sn, *cosout = -cs; break;
    default: *sinout = -cs, *cosout = sn; break;
  }
}

// The angle of a vector of any size, 16.16 degrees in [0, 360): the fixed-point
// arc tangent, then two corrections by the sine and cosine above.
i32 angleof(wide y, wide x) {
  while (y > (i64(1) << 30) || y < -(i64(1) << 30) || x > (i64(1) << 30) || x < -(i64(1) << 30)) {
    y /= 2;
    x /= 2;
  }
  while (y != 0 || x != 0) {
    if (y >= (i64(1) << 29) || y <= -(i64(1) << 29) || x >= (i64(1) << 29) || x <= -(i64(1) << 29)) break;
    y *= 2;
    x *= 2;
  }
  i64 t = fix16_atan2(static_cast<i32>(y), static_cast<i32>(x));
  const wide len = isqrtwide(x * x + y * y);
  if (len == 0) return static_cast<i32>(t);
  for (u32 k = 0; k < 2; k++) {
    i64 s, c;
    sincos30(t, &s, &c);
    wide cross = (wide(c) * y - wide(s) * x) / len;                  // sine of the rest, 2^30
    t += static_cast<i64>(cross * (i64(180) * DEG) / 3373259426LL);  // to degrees
  }
  const i64 turn = i64(360) * DEG;
  t %= turn;
  if (t < 0) t += turn;
  return static_cast<i32>(t);
}

struct ellipse {
  i64 cx, cy, rx, ry;  // 16.16
  i64 sphi, cphi;      // 2^30
};

// E(t) and its derivative by t in radians, 16.16.
void point(const ellipse& e, i64 t, i64* x, i64* y, i64* dx, i64* dy) {
  i64 s, c;
  sincos30(t, &s, &c);
  wide rxc = wide(e.rx) * c, rys = wide(e.ry) * s;  // 2^-46
  wide rxs = wide(e.rx) * s, ryc = wide(e.ry) * c;
  *x = sat64(e.cx + ((rxc * e.cphi - rys * e.sphi) >> 60));
  *y = sat64(e.cy + ((rxc * e.sphi + rys * e.cphi) >> 60));
  *dx = sat64((-rxs * e.cphi - ryc * e.sphi) >> 60);
  *dy = sat64((-rxs * e.sphi + ryc * e.cphi) >> 60);
}

i32 lerp(i64 a, i64 b, i32 t) { return sat32(a + (((b - a) * t) >> 16)); }

}  // namespace

void vector_bezier(vectorgraphic* v, i32 x1, i32 y1, i32 x2, i32 y2, i32 x3, i32 y3) {
  const i32 x0 = fix_raw(v->reqx), y0 = fix_raw(v->reqy);
  auto leg = [](i32 ax, i32 ay, i32 bx, i32 by) {
    i64 dx = (bx >> 16) - (ax >> 16), dy = (by >> 16) - (ay >> 16);
    return static_cast<i64>(math_isqrt64(static_cast<u64>(dx * dx + dy * dy)));
  };
  i64 n = 16;
  n = std::max(n, leg(x0, y0, x1, y1));
  n = std::max(n, leg(x1, y1, x2, y2));
  n = std::max(n, leg(x2, y2, x3, y3));
  if (n > 65536) n = 65536;  // the step stays at least one 16.16 unit
  const i32 step = static_cast<i32>(65536 / n);
  for (i32 t = step; t <= 65536 - step; t += step) {
    i32 ax = lerp(x0, x1, t), ay = lerp(y0, y1, t);
    i32 bx = lerp(x1, x2, t), by = lerp(y1, y2, t);
    i32 cx = lerp(x2, x3, t), cy = lerp(y2, y3, t);
    i32 dx = lerp(ax, bx, t), dy = lerp(ay, by, t);
    i32 ex = lerp(bx, cx, t), ey = lerp(by, cy, t);
    vector_lineto(v, lerp(dx, ex, t), lerp(dy, ey, t));
  }
}

void vector_arcsegments(vectorgraphic* v, i64 cx, i64 cy, i64 rx, i64 ry, i32 phi16, i32 x1, i32 y1, i32 t1, i32 dt) {
  i64 whole = (static_cast<i64>(dt) + DEG / 2) >> 16;  // halves up
  i64 n = (whole < 0 ? -whole : whole) * 4;
  n = (n + 179) / 180;
  if (n < 1) return;
  const i32 e = static_cast<i32>(dt / n);
  // a = sin(e) (sqrt(4 + 3 tan(e/2)^2) - 1) / 3, 2^30
  i64 se, ce, sh, ch;
  sincos30(e, &se, &ce);
  sincos30(e / 2, &sh, &ch);
  const i64 tn = static_cast<i64>(wide(sh) * UNIT / ch);
  const i64 inner = 4 * UNIT + 3 * mul30(tn, tn);
  const i64 root = static_cast<i64>(math_isqrt64(static_cast<u64>(inner) << 30));
  const i64 a = mul30(se, root - UNIT) / 3;
  ellipse el{cx, cy, rx, ry, 0, 0};
  sincos30(phi16, &el.sphi, &el.cphi);
  v->reqx = fix16{x1};
  v->reqy = fix16{y1};
  i64 px, py, pdx, pdy;
  point(el, t1, &px, &py, &pdx, &pdy);
  for (i64 k = 1; k <= n; k++) {
    i64 t = t1 + (static_cast<i64>(dt) * k) / n;
    i64 qx, qy, qdx, qdy;
    point(el, t, &qx, &qy, &qdx, &qdy);
    // Each segment starts where the curve is, not at the last point the one
    // before appended (a flattening step short of its end).
    if (k > 1) {
      v->reqx = fix16{sat32(px)};
      v->reqy = fix16{sat32(py)};
    }
    vector_bezier(v, sat32(px + mul30(a, pdx)), sat32(py + mul30(a, pdy)), sat32(qx - mul30(a, qdx)),
                  sat32(qy - mul30(a, qdy)), sat32(qx), sat32(qy));
    px = qx;
    py = qy;
    pdx = qdx;
    pdy = qdy;
  }
}

void vector_arcfix(vectorgraphic* v, i32 x1, i32 y1, i32 x2, i32 y2, i32 rx16, i32 ry16, i32 angle16, i32 large,
                   i32 sweep) {
  i64 rx = rx16 < 0 ? -static_cast<i64>(rx16) : rx16, ry = ry16 < 0 ? -static_cast<i64>(ry16) : ry16;
  if (rx == 0 || ry == 0) return;
  i64 sp, cp;
  sincos30(angle16, &sp, &cp);
  const i64 dx = static_cast<i64>(x2) - x1, dy = static_cast<i64>(y2) - y1;
  // The end point in the unit frame (the start point is its origin), 2^-30.
  const wide X = wide(dx) * cp + wide(dy) * sp, Y = -wide(dx) * sp + wide(dy) * cp;  // 2^-46 pixel
  wide ux = 0, uy = 0, q = 0, f = 0;
  for (u32 tries = 0;; tries++) {
    ux = X / rx;
    uy = Y / ry;
    q = (ux * ux + uy * uy) >> 30;
    if (q == 0) return;
    f = (wide(1) << 60) / q - UNIT / 4;
    if (f >= 0) break;
    if (tries == 3) {
      f = 0;
      break;
    }
    // Radii too small: a little over half the distance, then again.
    wide k = wide(isqrtwide(q)) * 10001;  // sqrt(q) 2^-15, times 10001
    rx = sat64(wide(rx) * k / (wide(20000) << 15));
    ry = sat64(wide(ry) * k / (wide(20000) << 15));
    if (rx == 0 || ry == 0) return;
  }
  const wide s = isqrtwide(f << 30);
  const wide mx = ux / 2, my = uy / 2, ddx = -ux, ddy = -uy;
  wide ccx, ccy;
  if ((large != 0) == (sweep != 0)) {
    ccx = mx - ((s * ddy) >> 30);
    ccy = my + ((s * ddx) >> 30);
  } else {
    ccx = mx + ((s * ddy) >> 30);
    ccy = my - ((s * ddx) >> 30);
  }
  const i32 t1 = angleof(-ccy, -ccx), t2 = angleof(uy - ccy, ux - ccx);
  i32 dt = t2 - t1;
  if ((sweep != 0 && dt < 0) || (sweep == 0 && dt >= 0)) dt = dt > 0 ? dt - 360 * DEG : dt + 360 * DEG;
  // The centre back in pixels: scaled by the radii, turned by the angle.
  const wide ex = (ccx * rx) >> 30, ey = (ccy * ry) >> 30;  // 16.16
  const i64 cx = sat64(x1 + ((ex * cp - ey * sp) >> 30)), cy = sat64(y1 + ((ex * sp + ey * cp) >> 30));
  vector_arcsegments(v, cx, cy, rx, ry, angle16, x1, y1, t1, dt);
}

void vector_arc(vectorgraphic* v, i32 x1, i32 y1, i32 x2, i32 y2, i32 rx, i32 ry, i32 angle, i32 large, i32 sweep) {
  vector_arcfix(v, vector_to16(x1), vector_to16(y1), vector_to16(x2), vector_to16(y2), vector_to16(rx), vector_to16(ry),
                vector_to16(angle % 360), large, sweep);
}

void vector_drawarc(vectorgraphic* v, i32 x1, i32 y1, i32 x2, i32 y2, i32 rx, i32 ry, i32 angle, i32 large, i32 sweep) {
  vector_arc(v, x1, y1, x2, y2, rx, ry == 0 ? rx : ry, angle, large, sweep);
}

void vector_drawarcto(vectorgraphic* v, i32 x, i32 y, i32 rx, i32 ry, i32 angle, i32 large, i32 sweep) {
  if (!v->bfill) {
    dbg_println("drawarcto no fill!");
    return;
  }
  vector_arc(v, fix16_round(&v->reqx), fix16_round(&v->reqy), x, y, rx, ry == 0 ? rx : ry, angle, large, sweep);
}

void vector_drawarctofix(vectorgraphic* v, i32 x16, i32 y16, i32 rx16, i32 ry16, i32 angle16, i32 large, i32 sweep) {
  if (!v->bfill) {
    dbg_println("drawarcto no fill!");
    return;
  }
  vector_arcfix(v, fix_raw(v->reqx), fix_raw(v->reqy), x16, y16, rx16, ry16 == 0 ? rx16 : ry16, angle16 % (360 * DEG),
                large, sweep);
}
