// swrast: the perspective renderers of the compositor's effect objects. Each
// renderer is written once over a pixel sink: the drawing sink writes into
// the destination, the marking sink records which pixels of an area would be
// written (the compositor's occlusion pass asks for that). Loops run only over
// the sink's area; source reads are bounded by the source image.
#include "graphics/calc3d.h"
#include "graphics/swrast.h"
#include "graphics/swrastsc.h"

namespace {

// Draws pages, planes and quads in perspective from the attached source image. The public draw
// functions pass through draw, which builds a sink over the whole destination, while
// calc3d_coverage builds a marking sink over the caller's area; both end in render, which picks a
// template by type. The page and plane templates walk output pixels and compute the source
// position of each, with loops cut to the sink's area. The quad template walks source pixels
// instead and must ask the sink's in before each put. Both sinks run the same geometry and keying,
// so marks follow what drawing would write.
struct drawsink {
  swrastsurface* d;
  i32 x0, y0, x1, y1;  // inclusive
  bool in(i64 x, i64 y) const { return x >= x0 && x <= x1 && y >= y0 && y <= y1; }
  void put(i64 x, i64 y, u32 v) const { d->pixels32[static_cast<u64>(y) * d->pitch + x] = v; }
};

// The mask holds one byte per pixel in packed rows, relative to the area's corner: for an area at
// (10, 20) that is 5 wide, pixel (12, 21) sets byte 1 * 5 + 2 = 7. Only ones are written, so the
// caller clears the mask beforehand, and marks of several calls add up.
struct marksink {
  u8* mask;
  i32 x0, y0, x1, y1;
  bool in(i64 x, i64 y) const { return x >= x0 && x <= x1 && y >= y0 && y <= y1; }
  void put(i64 x, i64 y, u32) const { mask[static_cast<u64>(y - y0) * (x1 - x0 + 1) + (x - x0)] = 1; }
};

// The size is signed 64-bit so that it compares correctly with negative coordinates. at checks
// nothing; each renderer bounds its reads first.
struct source {
  const u32* px;
  u32 pitch;
  i64 w, h;
  u32 at(i64 x, i64 y) const { return px[static_cast<u64>(y) * pitch + x]; }
};

source sourceof(const swrast* sw) {
  return {sw->src.pixels32, sw->src.pitch, static_cast<i64>(sw->src.width), static_cast<i64>(sw->src.height)};
}

// lo returns the larger value, the tighter lower bound of a loop, and hi the smaller, the tighter
// upper bound.
inline i64 lo(i64 a, i64 b) { return a > b ? a : b; }
inline i64 hi(i64 a, i64 b) { return a < b ? a : b; }
// Averages four bytes at once, rounding down: shared bits plus half of the differing ones. The
// mask drops the bit that each shift brings in from the byte above. For 3 and 6 that is 2 + (5 >>
// 1) = 4.
inline u32 avg(u32 a, u32 b) { return (a & b) + (((a ^ b) >> 1) & 0x7F7F7F7F); }

// Per channel of the colour bytes, with weights of 2^bits: the filter of two
// rows of two pixels; alpha 0.
inline u32 filter(u32 p00, u32 p01, u32 p10, u32 p11, u32 fx, u32 fy, u32 bits) {
  u32 one = 1u << bits, r = 0;
  for (u32 sh = 0; sh < 24; sh += 8) {
    // With bits 8, values 100 and 200 and fx 64 give (100 * 192 + 200 * 64) >> 8 = 125. Each pass
    // truncates, and the weights must stay within 0..one.
    u32 t = (((p00 >> sh) & 0xFF) * (one - fx) + ((p01 >> sh) & 0xFF) * fx) >> bits;
    u32 b = (((p10 >> sh) & 0xFF) * (one - fx) + ((p11 >> sh) & 0xFF) * fx) >> bits;
    r |= ((t * (one - fy) + b * fy) >> bits) << sh;
  }
  return r;
}

template <typename Sink>
void page(const swrast* sw, const calc3d* q, i64 x, i64 y, i64 w, i64 h, const Sink& k) {
  i64 wp = q->overlap.xs, hp = q->overlap.ys;
  source s = sourceof(sw);
  if (wp <= 0 || w <= 0 || h <= 0) return;
  // The nominal size may exceed the image; reads stop at the smaller of the two, and pixels beyond
  // it are not written.
  i64 sw_ = hi(w, s.w), sh = hi(h, s.h);
  // Hidden columns are skipped, but i still counts from the page's left edge, so clipping does not
  // shift the picture.
  for (i64 i = lo(0, k.x0 - x); i < hi(wp, k.x1 - x + 1); i++) {
    // The height goes linearly from h at the left towards hp, with half of the loss above. For h
    // 200, hp 100 and wp 50, column 25 loses 50 rows: c is 150 and top is y + 25.
    i64 sk = ((h - hp) * i) / wp, c = h - sk, top = y + sk / 2, col = (w * i) / wp;
    if (c <= 0 || col >= sw_) continue;
    for (i64 r = lo(0, k.y0 - top); r < hi(c, k.y1 - top + 1); r++) {
      i64 row = (h * r) / c;
      if (row < sh) k.put(x + i, top + r, s.at(col, row));
    }
  }
}

template <typename Sink>
void pagefiltered(const swrast* sw, const calc3d* q, i64 x, i64 y, i64 w, i64 h, const Sink& k) {
  i64 wp = q->overlap.xs, hp = q->overlap.ys;
  source s = sourceof(sw);
  if (wp <= 0 || w <= 0 || h <= 0) return;
  i64 sw_ = hi(w, s.w), sh = hi(h, s.h);
  // Steps per column in 1/1024 units; dt is half of dh because the top edge takes half of the
  // height loss. For h 200, hp 100 and wp 50 they are 1024 and 2048.
  i64 dh = ((h - hp) * 1024) / wp, dt = ((h - hp) * 512) / wp, dx = (w * 1024) / wp;
  for (i64 i = lo(0, k.x0 - x); i < hi(wp, k.x1 - x + 1); i++) {
    i64 height = h * 1024 - i * dh, tp = i * dt, sxf = i * dx, c = height >> 10;
    if (c <= 0) continue;
    i64 top = y + (tp >> 10), dy = (h * 1024) / c, sx = sxf >> 10;
    u32 fx = static_cast<u32>(sxf & 1023);
    if (sx >= sw_) continue;
    for (i64 r = lo(0, k.y0 - top); r < hi(c, k.y1 - top + 1); r++) {
      // The first sample shifts with the fraction of the slanted top edge: a fraction of 256 gives
      // 768, so row 0 blends source rows 0 and 1 by 768 / 1024.
      i64 syf = (1024 - (tp & 1023)) + r * dy, sy = syf >> 10;
      if (sy >= sh) continue;
      u32 p = s.at(sx, sy);
      // The last column and row have no neighbour to blend with and stay unfiltered.
      if (sx < sw_ - 1 && sy < sh - 1)
        p = filter(p, s.at(sx + 1, sy), s.at(sx, sy + 1), s.at(sx + 1, sy + 1), fx, static_cast<u32>(syf & 1023), 10);
      k.put(x + i, top + r, p);
    }
  }
}

// Filter modes of the 8.8 planes.
enum { PLANE_NEAREST, PLANE_BILINEAR, PLANE_HALF };

template <int Mode>
u32 planesample(const source& s, i64 u, i64 v, u32 fx, u32 fy) {
  u32 p = s.at(u, v);
  // Border pixels are returned plain, which keeps the neighbour reads below inside the image.
  if (Mode == PLANE_NEAREST || u == 0 || v == 0 || u >= s.w - 1 || v >= s.h - 1) return p;
  u32 p01 = s.at(u + 1, v), p10 = s.at(u, v + 1), p11 = s.at(u + 1, v + 1);
  if (Mode == PLANE_BILINEAR) return filter(p, p01, p10, p11, fx, fy, 8);
  // This mode avoids multiplications: a fraction up to 128 counts as none, a larger one as a half
  // step.
  if (fy <= 128) return fx <= 128 ? p : avg(p, p01);
  return fx <= 128 ? avg(p, p10) : avg(avg(p, p10), avg(p11, p10));
}

// A plane turned about the vertical axis: depth runs along the columns.
template <int Mode, typename Sink>
void planex(const swrast* sw, const calc3d* q, const Sink& k) {
  source s = sourceof(sw);
  i64 bx = q->bounding.x, by = q->bounding.y, bw = q->bounding.xs, bh = q->bounding.ys;
  i64 f = q->F, cx = q->camx, cy = q->camy, xs = q->xs, ys = q->ys, rxs = q->rxs, z1 = q->z1, z2 = q->z2;
  // f and rxs are divisors below, as are the bounding sizes in the depth steps.
  if (bw <= 0 || bh <= 0 || f <= 0 || rxs <= 0) return;
  i64 uw = hi(xs, s.w), vh = hi(ys, s.h);
  for (i64 i = lo(0, k.x0 - bx); i < hi(bw, k.x1 - bx + 1); i++) {
    // Depth is linear across the box: z1 100, z2 199 and bw 50 give 150 at column 25.
    i64 z = z1 + ((z2 - z1 + 1) * i) / bw, X = bx + i, u, u8 = 0;
    if (Mode == PLANE_NEAREST) {
      // Undoes the projection: the offset from the camera is scaled by z / f, moved to the plane's
      // origin, then scaled from rxs to xs source columns. With cx 160, X 200, z 512 and f 256 the
      // point before the move is 40 * 2 + 160 = 240.
      u = ((((X - cx) * z) / f + cx) - q->x) * xs / rxs;
    } else {
      u8 = ((((X - cx) * z * 256) / f + (cx - q->x) * 256) * xs) / rxs;
      // Division truncates towards zero, so u8 from -255 to -1 lands in column 0 and passes the
      // test below. planesample returns column 0 unfiltered, so the fraction of such a value is
      // not used.
      u = u8 / 256;
    }
    // u is the same for the whole column, so one test drops it all.
    if (u < 0 || u >= uw) continue;
    for (i64 j = lo(0, k.y0 - by); j < hi(bh, k.y1 - by + 1); j++) {
      i64 Y = by + j, v, v8 = 0;
      if (Mode == PLANE_NEAREST) {
        v = (cy + ((Y - cy) * z) / f) - q->y;
      } else {
        v8 = ((Y - cy) * z * 256) / f + (cy - q->y) * 256;
        v = v8 / 256;
      }
      if (v < 0 || v >= vh) continue;
      k.put(X, Y, planesample<Mode>(s, u, v, static_cast<u32>(u8 & 0xFF), static_cast<u32>(v8 & 0xFF)));
    }
  }
}

// A plane tilted about the horizontal axis: depth runs along the rows.
template <int Mode, typename Sink>
void planey(const swrast* sw, const calc3d* q, const Sink& k) {
  source s = sourceof(sw);
  i64 bx = q->bounding.x, by = q->bounding.y, bw = q->bounding.xs, bh = q->bounding.ys;
  i64 f = q->F, cx = q->camx, cy = q->camy, xs = q->xs, ys = q->ys, rys = q->rys, z1 = q->z1, z2 = q->z2;
  if (bw <= 0 || bh <= 0 || f <= 0 || rys <= 0) return;
  i64 uw = hi(xs, s.w), vh = hi(ys, s.h);
  for (i64 j = lo(0, k.y0 - by); j < hi(bh, k.y1 - by + 1); j++) {
    // Mirrors planex: depth and v are fixed along a row, so v is tested once per row and u for
    // each pixel.
    i64 z = z1 + ((z2 - z1 + 1) * j) / bh, Y = by + j, v, v8 = 0;
    if (Mode == PLANE_NEAREST) {
      v = ((((Y - cy) * z) / f + cy) - q->y) * ys / rys;
    } else {
      v8 = ((((Y - cy) * z * 256) / f + (cy - q->y) * 256) * ys) / rys;
      v = v8 / 256;
    }
    if (v < 0 || v >= vh) continue;
    for (i64 i = lo(0, k.x0 - bx); i < hi(bw, k.x1 - bx + 1); i++) {
      i64 X = bx + i, u, u8 = 0;
      if (Mode == PLANE_NEAREST) {
        u = (cx + ((X - cx) * z) / f) - q->x;
      } else {
        u8 = ((X - cx) * z * 256) / f + (cx - q->x) * 256;
        u = u8 / 256;
      }
      if (u < 0 || u >= uw) continue;
      k.put(X, Y, planesample<Mode>(s, u, v, static_cast<u32>(u8 & 0xFF), static_cast<u32>(v8 & 0xFF)));
    }
  }
}

enum { QUAD_NEAREST, QUAD_BILINEAR, QUAD_KEY };

// Forward mapping of every source pixel onto the quad, in 16.16.
template <int Mode, typename Sink>
void quad(const swrast* sw, const calc3d* q, const Sink& k) {
  source s = sourceof(sw);
  i64 W = s.w, H = s.h;
  if (W <= 0 || H <= 0) return;
  // The left edge runs from p1 to p4 and the right from p2 to p3, in steps per source row. With
  // p1.x 10, p4.x 109 and H 50 the step is 100 * 65536 / 50, two pixels.
  i64 lx = ((static_cast<i64>(q->p4.x) - q->p1.x + 1) * 65536) / H,
      ly = ((static_cast<i64>(q->p4.y) - q->p1.y + 1) * 65536) / H;
  i64 rx = ((static_cast<i64>(q->p3.x) - q->p2.x + 1) * 65536) / H,
      ry = ((static_cast<i64>(q->p3.y) - q->p2.y + 1) * 65536) / H;
  // The whole source is walked whatever the sink's area, so the cost follows the source size.
  // Where several source pixels land on one output pixel, the last in row order wins.
  for (i64 r = 0; r < H; r++) {
    i64 leftx = q->p1.x * 65536ll + r * lx, lefty = q->p1.y * 65536ll + r * ly;
    i64 rightx = q->p2.x * 65536ll + r * rx, righty = q->p2.y * 65536ll + r * ry;
    i64 stepx = (rightx - leftx) / W, stepy = (righty - lefty) / W;
    i64 px = leftx, py = lefty;
    for (i64 c = 0; c < W; c++, px += stepx, py += stepy) {
      i64 X = px / 65536, Y = py / 65536;
      if (!k.in(X, Y)) continue;
      u32 p = s.at(c, r);
      // The key compares the whole word, so black with a nonzero alpha byte is still drawn.
      if (Mode == QUAD_KEY && p == 0) continue;
      // The weights are the top eight fraction bits of the output position, not of a source
      // position.
      if (Mode == QUAD_BILINEAR && c > 0 && r > 0 && c < W - 1 && r < H - 1)
        p = filter(p, s.at(c + 1, r), s.at(c, r + 1), s.at(c + 1, r + 1), static_cast<u32>((px >> 8) & 0xFF),
                   static_cast<u32>((py >> 8) & 0xFF), 8);
      k.put(X, Y, p);
    }
  }
}

template <typename Sink>
void render(swrast* sw, u32 type, const calc3d* q, i32 x, i32 y, i32 w, i32 h, const Sink& k) {
  // sourceof reads 32-bit pixels, so other source formats draw and mark nothing.
  if (!swrast_is888(sw->src.fmt) || k.x0 > k.x1 || k.y0 > k.y1) return;
  switch (type) {
    case SCTYPE_PAGE: page(sw, q, x, y, w, h, k); break;
    case SCTYPE_PAGEFILTERED: pagefiltered(sw, q, x, y, w, h, k); break;
    case SCTYPE_PLANEX: planex<PLANE_NEAREST>(sw, q, k); break;
    case SCTYPE_PLANEXBILINEAR: planex<PLANE_BILINEAR>(sw, q, k); break;
    case SCTYPE_PLANEXHALF: planex<PLANE_HALF>(sw, q, k); break;
    case SCTYPE_PLANEY: planey<PLANE_NEAREST>(sw, q, k); break;
    case SCTYPE_PLANEYBILINEAR: planey<PLANE_BILINEAR>(sw, q, k); break;
    case SCTYPE_QUAD: quad<QUAD_NEAREST>(sw, q, k); break;
    case SCTYPE_QUADBILINEAR: quad<QUAD_BILINEAR>(sw, q, k); break;
    case SCTYPE_QUADKEY: quad<QUAD_KEY>(sw, q, k); break;
    default: break;  // SCTYPE_SKEW draws nothing
  }
}

void draw(swrast* sw, u32 type, const calc3d* q, i32 x, i32 y, i32 w, i32 h) {
  // A zero size must leave here, since width - 1 would wrap around.
  if (!swrast_is888(sw->dst.fmt) || sw->dst.width == 0 || sw->dst.height == 0) return;
  drawsink k{&sw->dst, 0, 0, static_cast<i32>(sw->dst.width - 1), static_cast<i32>(sw->dst.height - 1)};
  render(sw, type, q, x, y, w, h, k);
}

}  // namespace

void swrast_drawpage(swrast* sw, const calc3d* q, i32 x, i32 y, i32 w, i32 h) { draw(sw, SCTYPE_PAGE, q, x, y, w, h); }
void swrast_drawpagefiltered(swrast* sw, const calc3d* q, i32 x, i32 y, i32 w, i32 h) {
  draw(sw, SCTYPE_PAGEFILTERED, q, x, y, w, h);
}
// Planes and quads take their whole geometry from q, so the rectangle arguments are unused zeros.
void swrast_drawplanex(swrast* sw, const calc3d* q) { draw(sw, SCTYPE_PLANEX, q, 0, 0, 0, 0); }
void swrast_drawplanexbilinear(swrast* sw, const calc3d* q) { draw(sw, SCTYPE_PLANEXBILINEAR, q, 0, 0, 0, 0); }
void swrast_drawplanexhalf(swrast* sw, const calc3d* q) { draw(sw, SCTYPE_PLANEXHALF, q, 0, 0, 0, 0); }
void swrast_drawplaney(swrast* sw, const calc3d* q) { draw(sw, SCTYPE_PLANEY, q, 0, 0, 0, 0); }
void swrast_drawplaneybilinear(swrast* sw, const calc3d* q) { draw(sw, SCTYPE_PLANEYBILINEAR, q, 0, 0, 0, 0); }
void swrast_drawskew(swrast*, const calc3d*) {}
void swrast_drawquad(swrast* sw, const calc3d* q) { draw(sw, SCTYPE_QUAD, q, 0, 0, 0, 0); }
void swrast_drawquadbilinear(swrast* sw, const calc3d* q) { draw(sw, SCTYPE_QUADBILINEAR, q, 0, 0, 0, 0); }
void swrast_drawquadkey(swrast* sw, const calc3d* q) { draw(sw, SCTYPE_QUADKEY, q, 0, 0, 0, 0); }

// Marks depend on the area and the source, not on the destination. The mask needs aw * ah bytes.
void calc3d_coverage(swrast* sw, u32 type, const calc3d* q, i32 x, i32 y, i32 w, i32 h, u8* mask, i32 ax, i32 ay,
                     i32 aw, i32 ah) {
  if (aw <= 0 || ah <= 0) return;
  // The sums are made in 64 bits so that ax + aw cannot overflow before the 1 is taken off.
  marksink k{mask, ax, ay, static_cast<i32>(static_cast<i64>(ax) + aw - 1),
             static_cast<i32>(static_cast<i64>(ay) + ah - 1)};
  render(sw, type, q, x, y, w, h, k);
}
