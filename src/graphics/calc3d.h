// calc3d: flat pictures seen in perspective for the compositor's effect
// objects: a page turned about its left edge, planes turned about the
// vertical or tilted about the horizontal axis, a skewed parallelogram and a
// free four-corner quad. Integer arithmetic only; divisions truncate toward
// zero. Products such as coordinate x depth x 256 are worked out in 64 bits
// and narrowed afterwards.
//
// A projection fails (valid 0: neither drawn nor hiding anything) when the
// camera's F or a depth is not positive; a renderer draws nothing when a
// divisor it needs is 0. Renderers write only inside the destination and read
// only inside the source image.
#pragma once
#include "runtime/smallmath.h"
#include "runtime/types.h"

struct swrast;

struct calc3dpoint {
  i32 x, y;
};

struct calc3d {
  calc3dpoint p1, p2, p3, p4;
  rect overlap;  // the largest axis-aligned rectangle inside the quad
  i32 camx, camy, camz;
  i32 front;
  i32 F;  // front + camera z
  rect bounding;
  i32 x, y, xs, ys;
  i32 z1, z2;
  i32 dz;
  i32 rxs, rys;
  i32 cachedcolumn, cacheddepth;
  i32 skewx, skewy, skeww, skewh, skewdx, skewdy;
  u8 valid;
  u8 reserved;
};

void calc3d_rotquad(calc3d* q, i32 w, i32 h, i32 angle);
void calc3d_setcamera(calc3d* q, i32 x, i32 y, i32 z, i32 front);
bool calc3d_projectx(calc3d* q, i32 x, i32 y, i32 xs, i32 ys, i32 z1, i32 z2);
bool calc3d_projecty(calc3d* q, i32 x, i32 y, i32 xs, i32 ys, i32 z1, i32 z2);
void calc3d_skewquad(calc3d* q, i32 x, i32 y, i32 w, i32 h, i32 dx, i32 dy);
void calc3d_setquad(calc3d* q, i32 x1, i32 y1, i32 x2, i32 y2, i32 x3, i32 y3, i32 x4, i32 y4);

i32 calc3d_projectpx(const calc3d* q, i32 x, i32 z);
i32 calc3d_projectpy(const calc3d* q, i32 y, i32 z);
void calc3d_planepoint(const calc3d* q, i32 u, i32 v, i32* px, i32* py);
i32 calc3d_columndepth(const calc3d* q, i32 sx);
bool calc3d_inverse(calc3d* q, i32 i, i32 j, i32* sx, i32* u, i32* sy, i32* v);
i32 calc3d_skewx(const calc3d* q, i32 a, i32 b, i32 c);
i32 calc3d_stub(const calc3d* q);
void calc3d_dump(const calc3d* q);
void calc3d_print(const calc3d* q);

// Renderers: the swrast's source is the object's image; the types 9 and 10
// also take the object's rectangle.
void swrast_drawpage(swrast* sw, const calc3d* q, i32 x, i32 y, i32 w, i32 h);
void swrast_drawpagefiltered(swrast* sw, const calc3d* q, i32 x, i32 y, i32 w, i32 h);
void swrast_drawplanex(swrast* sw, const calc3d* q);
void swrast_drawplanexbilinear(swrast* sw, const calc3d* q);
void swrast_drawplanexhalf(swrast* sw, const calc3d* q);
void swrast_drawplaney(swrast* sw, const calc3d* q);
void swrast_drawplaneybilinear(swrast* sw, const calc3d* q);
void swrast_drawskew(swrast* sw, const calc3d* q);
void swrast_drawquad(swrast* sw, const calc3d* q);
void swrast_drawquadbilinear(swrast* sw, const calc3d* q);
void swrast_drawquadkey(swrast* sw, const calc3d* q);

// The renderer of an effect type (9 to 13, 15, 16, 17, 19 to 21) run as a dry
// run: marks with 1 every pixel of the area (ax, ay, aw, ah) it would write.
// The compositor hides below an effect object only what it draws.
void calc3d_coverage(swrast* sw, u32 type, const calc3d* q, i32 x, i32 y, i32 w, i32 h, u8* mask, i32 ax, i32 ay,
                     i32 aw, i32 ah);
