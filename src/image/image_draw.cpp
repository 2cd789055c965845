// image drawing: clear, single pixels, lines, rectangles, gradients and alpha fills.
#include <cstring>

#include "image/image.h"
#include "runtime/dbg.h"
#include "runtime/smallmath.h"

namespace {

// Pixel writers: called only for pixels inside the image.
struct put1 {
  u8* p;
  u32 ll;
  u32 c;
  void operator()(u32 x, u32 y) const {
    // ll counts bits, so the row offset is divided by 8 only after the product has been formed in
    // 64 bits. With ll=32, pixel (10,2) lies in byte 64/8 + 10/8 = 9. The leftmost pixel of a byte
    // is its top bit, so x=10 uses the mask 0x80 >> 2 = 0x20.
    u8* b = p + (u64(ll) * y) / 8 + x / 8;
    u8 bit = static_cast<u8>(0x80 >> (x % 8));
    if (c != 0)
      *b |= bit;
    else
      *b &= static_cast<u8>(~bit);
  }
};
struct put8 {
  u8* p;
  u32 w;
  u8 c;
  void operator()(u32 x, u32 y) const { p[u64(w) * y + x] = c; }
};
// A row takes w+1 bytes, one lead byte and then the pixels, which is why both parts of the offset
// carry a +1. With w=4, pixel (0,1) is byte 5*1 + 0 + 1 = 6; byte 5 is the lead byte of that row
// and is left alone.
struct put38 {
  u8* p;
  u32 w;
  u8 c;
  void operator()(u32 x, u32 y) const { p[(u64(w) + 1) * y + x + 1] = c; }
};
// Two pixels share a byte behind a lead byte, and ll counts the row's bytes without that lead
// byte. An even x uses the high four bits and an odd x the low four, so x=5 changes the low half
// of row byte 3. The other half is masked out and written back. c must fit in four bits, or a
// write at an odd x would spill into its neighbour.
struct put34 {
  u8* p;
  u32 ll;
  u8 c;  // 0..15
  void operator()(u32 x, u32 y) const {
    u8* b = p + (u64(ll) + 1) * y + x / 2 + 1;
    if ((x & 1) == 0)
      *b = static_cast<u8>((*b & 0x0F) | (c << 4));
    else
      *b = static_cast<u8>((*b & 0xF0) | c);
  }
};
struct put565 {
  u16* p;
  u32 w;
  u16 c;
  void operator()(u32 x, u32 y) const { p[u64(w) * y + x] = c; }
};
struct put32 {
  u32* p;
  u32 w;
  u32 c;
  void operator()(u32 x, u32 y) const { p[u64(w) * y + x] = c; }
};

i64 min64(i64 a, i64 b) { return a < b ? a : b; }
i64 max64(i64 a, i64 b) { return a > b ? a : b; }

// Floor modulo that stays exact for the products of 64-bit line lengths.
__int128 floormod(__int128 a, __int128 m) {
  // In C++ the remainder takes the sign of the dividend: -4 % 5 is -4, so m is added to give 1. m
  // must be positive.
  __int128 r = a % m;
  return r < 0 ? r + m : r;
}

// The one line algorithm. Coordinates are 64-bit so that script values at
// the ends of the 32-bit range neither overflow nor make the loop run for
// billions of steps: only the steps whose long-axis coordinate lies inside
// the image are walked, starting from the exact error state of the full walk.
template <class P>
void linecore(const image* im, i64 x1, i64 y1, i64 x2, i64 y2, const P& put) {
  // Callers build the writer from the pixel pointer before they get here, so this test has to
  // stand ahead of the first put.
  if (im->pixels == nullptr) return;
  const i64 w = im->width, h = im->height;
  auto inside = [&](i64 x, i64 y) { return x >= 0 && y >= 0 && x < w && y < h; };
  // Straight lines are cut to the image and then filled with both ends included, so a span over
  // the full 32-bit range costs one row or column at most. A single point also ends here, which
  // keeps L below from being 0 when it is used as a divisor.
  if (x1 == x2) {
    if (x1 < 0 || x1 >= w) return;
    i64 lo = max64(min64(y1, y2), 0), hi = min64(max64(y1, y2), h - 1);
    for (i64 y = lo; y <= hi; y++) put(static_cast<u32>(x1), static_cast<u32>(y));
    return;
  }
  if (y1 == y2) {
    if (y1 < 0 || y1 >= h) return;
    i64 lo = max64(min64(x1, x2), 0), hi = min64(max64(x1, x2), w - 1);
    for (i64 x = lo; x <= hi; x++) put(static_cast<u32>(x), static_cast<u32>(y1));
    return;
  }
  if (max64(x1, x2) < 0 || min64(x1, x2) >= w || max64(y1, y2) < 0 || min64(y1, y2) >= h) return;
  // The walk below starts at step 1, so the start pixel has to be put here. The end pixel may be
  // put again at step L, which changes nothing because the writers store the same value twice.
  if (inside(x1, y1)) put(static_cast<u32>(x1), static_cast<u32>(y1));
  if (inside(x2, y2)) put(static_cast<u32>(x2), static_cast<u32>(y2));

  const i64 dx = x2 - x1, dy = y2 - y1;
  const i64 sx = dx > 0 ? 1 : -1, sy = dy > 0 ? 1 : -1;
  const i64 adx = dx * sx, ady = dy * sy;
  // On a tie y becomes the long axis and S equals L, so err drops below zero at each step and both
  // axes move together, as a diagonal needs.
  const bool xlong = adx > ady;
  const i64 L = xlong ? adx : ady, S = xlong ? ady : adx;
  const i64 a0 = xlong ? x1 : y1, b0 = xlong ? y1 : x1;
  const i64 sa = xlong ? sx : sy, sb = xlong ? sy : sx;
  const i64 extent = xlong ? w : h;

  // Step k (1..L) puts the long-axis coordinate at a0 + k*sa.
  i64 kmin, kmax;
  // Solves 0 <= a0 + k*sa < extent for k and joins the result with 1..L. Rising from a0=-3 with
  // extent 10 and L=20 gives kmin=3 and kmax=12, so a runs from 0 to 9. Falling from a0=12 gives
  // the same two bounds, and a runs from 9 to 0.
  if (sa > 0) {
    kmin = max64(1, -a0);
    kmax = min64(L, extent - 1 - a0);
  } else {
    kmin = max64(1, a0 - extent + 1);
    kmax = min64(L, a0);
  }
  if (kmin > kmax) return;

  // After k steps err = (L/2 - k*S) mod L, and the short axis moved once per wrap.
  const i64 k0 = kmin - 1;
  // k0 and S can both come near 2^32, so their product needs more than 64 bits. With L=5, S=2 and
  // k0=3: t=6, err = (2-6) mod 5 = 1 and wraps = (6-2+1)/5 = 1. Walking the same three steps from
  // err=2 gives 0, then -2 turned into 3 with one wrap, then 1, which is the same state.
  const __int128 t = static_cast<__int128>(k0) * S;
  i64 err = static_cast<i64>(floormod(static_cast<__int128>(L / 2) - t, L));
  const i64 wraps = static_cast<i64>((t - L / 2 + err) / L);
  i64 a = a0 + k0 * sa, b = b0 + wraps * sb;
  for (i64 k = kmin; k <= kmax; k++) {
    err -= S;
    if (err < 0) {
      err += L;
      b += sb;
    }
    a += sa;
    i64 x = xlong ? a : b, y = xlong ? b : a;
    // Only the long axis was cut in advance, so the short one can still be outside. The test must
    // come before the casts, which would turn a negative coordinate into a huge unsigned one.
    if (inside(x, y)) put(static_cast<u32>(x), static_cast<u32>(y));
  }
}

// Saturates instead of wrapping, so a pen beyond the range stays on the correct side: 2147483650
// becomes 2147483647.
i32 clamp32(i64 v) { return v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : static_cast<i32>(v); }

// Draws with the drawer of the image's format; false when it has none.
bool drawbyfmt(image* im, i64 x1, i64 y1, i64 x2, i64 y2, u32 c) {
  // The colour is cut to the size of the stored pixel, except that put1 tests the whole value
  // against zero. So 0x100 sets a pixel in the 1-bit format but stores 0 in an 8-bit one.
  switch (im->fmt) {
    case PIXFMT_1: linecore(im, x1, y1, x2, y2, put1{image_pix8(im), im->linelength, c}); return true;
    case PIXFMT_8:
    case PIXFMT_80: linecore(im, x1, y1, x2, y2, put8{image_pix8(im), im->width, static_cast<u8>(c)}); return true;
    case PIXFMT_34:
      linecore(im, x1, y1, x2, y2, put34{image_pix8(im), im->linelength, static_cast<u8>(c & 15)});
      return true;
    case PIXFMT_38: linecore(im, x1, y1, x2, y2, put38{image_pix8(im), im->width, static_cast<u8>(c)}); return true;
    case PIXFMT_565: linecore(im, x1, y1, x2, y2, put565{image_pix16(im), im->width, static_cast<u16>(c)}); return true;
    case PIXFMT_888:
    case PIXFMT_1888:
    case PIXFMT_8888: linecore(im, x1, y1, x2, y2, put32{image_pix32(im), im->width, c}); return true;
    default: return false;
  }
}

bool isinside(const image* im, i32 x, i32 y) {
  return im->pixels != nullptr && x >= 0 && y >= 0 && u32(x) < im->width && u32(y) < im->height;
}

}  // namespace

void image_drawline1(image* im, i32 x1, i32 y1, i32 x2, i32 y2, u32 colour) {
  linecore(im, x1, y1, x2, y2, put1{image_pix8(im), im->linelength, colour});
}
void image_drawline8(image* im, i32 x1, i32 y1, i32 x2, i32 y2, u32 colour) {
  linecore(im, x1, y1, x2, y2, put8{image_pix8(im), im->width, static_cast<u8>(colour)});
}
void image_drawline34(image* im, i32 x1, i32 y1, i32 x2, i32 y2, u32 colour) {
  linecore(im, x1, y1, x2, y2, put34{image_pix8(im), im->linelength, static_cast<u8>(colour & 15)});
}
void image_drawline38(image* im, i32 x1, i32 y1, i32 x2, i32 y2, u32 colour) {
  linecore(im, x1, y1, x2, y2, put38{image_pix8(im), im->width, static_cast<u8>(colour)});
}
void image_drawline565(image* im, i32 x1, i32 y1, i32 x2, i32 y2, u32 colour) {
  linecore(im, x1, y1, x2, y2, put565{image_pix16(im), im->width, static_cast<u16>(colour)});
}
void image_drawline888(image* im, i32 x1, i32 y1, i32 x2, i32 y2, u32 colour) {
  linecore(im, x1, y1, x2, y2, put32{image_pix32(im), im->width, colour});
}

void image_drawline(image* im, i32 x1, i32 y1, i32 x2, i32 y2, u32 colour) {
  drawbyfmt(im, x1, y1, x2, y2, colour);
  // The pen takes the end point even when the line misses the image or the format has no drawer,
  // so a chain of image_lineto calls keeps its shape across the edges.
  im->penx = x2;
  im->peny = y2;
}

void image_lineto(image* im, i32 x, i32 y, u32 colour) { image_drawline(im, im->penx, im->peny, x, y, colour); }

void image_drawlineangle(image* im, i32 x, i32 y, i32 length, i32 degrees, u32 colour) {
  // The degree tables hold 0..360 only.
  i32 d = degrees % 360;
  // The remainder of a negative angle is negative, so a full turn is added before the table
  // lookup: -90 becomes 270.
  if (d < 0) d += 360;
  // The table values are scaled by 100000, so an entry of 50000 with length 10 moves the end by 5.
  // The product is formed in 64 bits, and the division cuts toward zero.
  i64 x2 = x + (i64(math_cosdeg(d)) * length) / 100000;
  i64 y2 = y + (i64(math_sindeg(d)) * length) / 100000;
  drawbyfmt(im, x, y, x2, y2, colour);
  im->penx = clamp32(x2);
  im->peny = clamp32(y2);
}

// w and h count pixels and the far corner is inclusive: x=10 with w=5 gives r=14. The pen is left
// on that far corner (r, b), where a following image_lineto starts.
void image_drawrect(image* im, i32 x, i32 y, i32 w, i32 h, u32 colour) {
  // Corners in 64 bits so that extreme script values do not wrap.
  i64 r = i64(x) + w - 1, b = i64(y) + h - 1;
  drawbyfmt(im, x, y, r, y, colour);
  drawbyfmt(im, x, y, x, b, colour);
  drawbyfmt(im, r, y, r, b, colour);
  drawbyfmt(im, i64(x) + 1, b, r, b, colour);
  im->penx = clamp32(r);
  im->peny = clamp32(b);
}

namespace {

// Rows of row bytes whose first byte stays 0 ahead of the pixels: the fill
// goes behind it. Zero needs no row walk.
void clearrows(u8* p8, u64 row, u64 h, u8 fill) {
  if (fill == 0) {
    memset(p8, 0, row * h);
    return;
  }
  // row includes the lead byte and must be at least 1, or row - 1 would wrap; image_clear passes
  // the pixel bytes plus one.
  for (u64 y = 0; y < h; y++) {
    p8[row * y] = 0;
    memset(p8 + row * y + 1, fill, row - 1);
  }
}

// n pixels of one value: a block of them is written once and then copied
// onward, so a large picture costs copies rather than a step per pixel.
template <typename T>
void fillpixels(T* p, u64 n, T value) {
  const u64 first = n < 1024 ? n : 1024;
  for (u64 i = 0; i < first; i++) p[i] = value;
  for (u64 done = first; done < n;) {
    // k is at most done, so source and target do not overlap, as memcpy requires. For n=5000 the
    // loop copies 1024, then 2048, then the last 904.
    const u64 k = done < n - done ? done : n - done;
    memcpy(p + done, p, k * sizeof(T));
    done += k;
  }
}

}  // namespace

void image_clear(image* im, u32 value) {
  if (im->pixels == nullptr) return;
  u8* p8 = image_pix8(im);
  const u64 w = im->width, h = im->height;
  switch (im->fmt) {
    case PIXFMT_444:
    case PIXFMT_1444:
    case PIXFMT_4444:
    case PIXFMT_565: {
      fillpixels(image_pix16(im), im->datasize / 2, static_cast<u16>(value));
      break;
    }
    case PIXFMT_8:
    case PIXFMT_80: memset(p8, static_cast<u8>(value), w * h); break;
    case PIXFMT_888:
    case PIXFMT_1888:
    case PIXFMT_8888: {
      fillpixels(image_pix32(im), w * h, value);
      break;
    }
    // Multiplying by 16 and adding puts one index in both halves of the byte, so 5 becomes 0x55.
    // The row length has the same extra lead byte that put34 steps over.
    case PIXFMT_34: clearrows(p8, u64(im->linelength) + 1, h, static_cast<u8>(value * 16 + value)); break;
    case PIXFMT_38: clearrows(p8, w + 1, h, static_cast<u8>(value)); break;
    case PIXFMT_1:
      // A non-zero value means every pixel set, as it does for every other drawing call.
      memset(p8, value != 0 ? 0xFF : 0, (u64(im->linelength) * h) / 8);
      break;
    // Formats without a case of their own are zeroed, whatever value was asked for.
    default: memset(p8, 0, im->datasize); break;
  }
}

void image_setpixel(image* im, i32 x, i32 y, u32 value) {
  // This one test covers the writers below, which do no checking themselves. Points outside, or an
  // image without pixels, are ignored.
  if (!isinside(im, x, y)) return;
  u32 ux = static_cast<u32>(x), uy = static_cast<u32>(y);
  switch (im->fmt) {
    case PIXFMT_1: put1{image_pix8(im), im->linelength, value}(ux, uy); break;
    case PIXFMT_8: put8{image_pix8(im), im->width, static_cast<u8>(value)}(ux, uy); break;
    case PIXFMT_34: put34{image_pix8(im), im->linelength, static_cast<u8>(value & 15)}(ux, uy); break;
    case PIXFMT_38: put38{image_pix8(im), im->width, static_cast<u8>(value)}(ux, uy); break;
    case PIXFMT_565: put565{image_pix16(im), im->width, static_cast<u16>(value)}(ux, uy); break;
    case PIXFMT_888:
    case PIXFMT_1888:
    case PIXFMT_8888:
    case PIXFMT_88880: put32{image_pix32(im), im->width, value}(ux, uy); break;
    default: break;
  }
}

u32 image_getpixel(const image* im, i32 x, i32 y) {
  // 0 is also the answer for formats without a case below, so a caller cannot tell a point outside
  // or an unread format from a stored 0.
  if (!isinside(im, x, y)) return 0;
  u64 ux = static_cast<u32>(x), uy = static_cast<u32>(y);
  switch (im->fmt) {
    case PIXFMT_1: {
      const u8* b = image_pix8(im) + (u64(im->linelength) * uy) / 8 + ux / 8;
      return (*b & (0x80 >> (ux % 8))) != 0 ? 1 : 0;
    }
    case PIXFMT_888:
    case PIXFMT_1888:
    case PIXFMT_8888: return image_pix32(im)[u64(im->width) * uy + ux];
    default: return 0;
  }
}

namespace {

// The part of a rectangle inside the image, in 64 bits; false when empty.
bool cliprect(const image* im, i64 x, i64 y, i64 w, i64 h, i64* x0, i64* y0, i64* x1, i64* y1) {
  if (w <= 0 || h <= 0 || im->pixels == nullptr) return false;
  *x0 = max64(x, 0);
  *y0 = max64(y, 0);
  *x1 = min64(x + w, im->width);
  *y1 = min64(y + h, im->height);
  // The far edges are exclusive: x=-5 and w=20 on an image 10 wide give x0=0 and x1=10. The
  // outputs may be unset when the result is false, so they are used only after true.
  return *x0 < *x1 && *y0 < *y1;
}

}  // namespace

void image_fillrect(image* im, i32 x, i32 y, i32 w, i32 h, u32 colour) {
  i64 x0, y0, x1, y1;
  if (!cliprect(im, x, y, w, h, &x0, &y0, &x1, &y1)) return;
  const u64 iw = im->width;
  switch (im->fmt) {
    case PIXFMT_34: {
      // A byte holds two pixels, so a fill that starts or ends in the middle of one must keep the
      // other half; going through put34 does that.
      put34 put{image_pix8(im), im->linelength, static_cast<u8>(colour & 15)};
      for (i64 yy = y0; yy < y1; yy++)
        for (i64 xx = x0; xx < x1; xx++) put(static_cast<u32>(xx), static_cast<u32>(yy));
      break;
    }
    case PIXFMT_565: {
      u16* p = image_pix16(im);
      for (i64 yy = y0; yy < y1; yy++)
        for (i64 xx = x0; xx < x1; xx++) p[iw * yy + xx] = static_cast<u16>(colour);
      break;
    }
    case PIXFMT_888:
    case PIXFMT_1888:
    case PIXFMT_8888: {
      u32* p = image_pix32(im);
      for (i64 yy = y0; yy < y1; yy++)
        for (i64 xx = x0; xx < x1; xx++) p[iw * yy + xx] = colour;
      break;
    }
    // Formats not listed are left unchanged, with no message.
    default: break;
  }
}

void image_gradientrect(image* im, i32 x, i32 y, i32 w, i32 h, u32 colour1, u32 colour2) {
  // h is the divisor of the colour steps below, so it must be at least 1.
  if (h < 1 || im->pixels == nullptr) return;
  const bool is565 = im->fmt == PIXFMT_565;
  if (!is565 && !image_is32(im->fmt)) return;
  // Channel shifts and ranges: 565 red 11/31, green 5/63, blue 0/31.
  const u32 shift[3] = {is565 ? 11u : 16u, is565 ? 5u : 8u, 0u};
  const i64 top[3] = {is565 ? 31 : 255, is565 ? 63 : 255, is565 ? 31 : 255};
  i64 c1[3], c2[3];
  for (int k = 0; k < 3; k++) {
    c1[k] = (colour1 >> shift[k]) & top[k];
    c2[k] = (colour2 >> shift[k]) & top[k];
  }
  // Only the lines that land inside the image can change a pixel.
  i64 first = max64(0, -i64(y)), last = min64(h, i64(im->height) - y);
  // i keeps counting from the rectangle's own top, so cutting lines away does not shift the
  // colours. With y=-10, h=100 and an image 50 high, i runs from 10 to 59.
  for (i64 i = first; i < last; i++) {
    // The top byte is taken from colour1 for the whole rectangle; only the three lower channels
    // are interpolated.
    u32 c = is565 ? 0 : (colour1 & 0xFF000000u);
    for (int k = 0; k < 3; k++) {
      // The difference is signed, so a channel may fall as well as rise. Dividing by h makes the
      // last line stop short of colour2: from 0 to 255 over h=4 the values are 0, 63, 127 and 191.
      i64 v = c1[k] + (i * (c2[k] - c1[k])) / h;
      v = v < 0 ? 0 : v > top[k] ? top[k] : v;
      c |= static_cast<u32>(v) << shift[k];
    }
    i64 yy = y + i;
    if (is565)
      linecore(im, x, yy, i64(x) + w, yy, put565{image_pix16(im), im->width, static_cast<u16>(c)});
    else
      linecore(im, x, yy, i64(x) + w, yy, put32{image_pix32(im), im->width, c});
  }
}

void image_fillalpharect(image* im, i32 x, i32 y, i32 w, i32 h, u32 on) {
  i64 X = x, Y = y, W = w, H = h;
  if (X >= i64(im->width) || Y >= i64(im->height)) return;
  // Cutting the near side moves the start and shortens the size by the same amount: x=-3 with w=10
  // becomes X=0, W=7. A rectangle wholly to the left, such as x=-10 with w=5, ends with W=-5, so
  // the test for an empty size has to follow the cuts.
  if (X < 0) {
    W += X;
    X = 0;
  }
  if (Y < 0) {
    H += Y;
    Y = 0;
  }
  if (X + W >= i64(im->width)) W = im->width - X;
  if (Y + H >= i64(im->height)) H = im->height - Y;
  if (W <= 0 || H <= 0) return;
  if (im->fmt != PIXFMT_1565 && im->fmt != PIXFMT_1888) {
    dbg_printf_i("fillalpharect fmt=%d\n", static_cast<i32>(im->fmt));
    return;
  }
  if (im->pixels == nullptr) return;
  u32* p = image_pix32(im);
  for (i64 yy = Y; yy < Y + H; yy++) {
    u32* row = p + u64(im->width) * yy;
    // Only the top byte changes, to 0xFF or to 0; the lower 24 bits of the pixel stay as they
    // were.
    for (i64 xx = X; xx < X + W; xx++) row[xx] = on != 0 ? (row[xx] | 0xFF000000u) : (row[xx] & 0x00FFFFFFu);
  }
}

void image_setpixelalpha(image* im, i32 x, i32 y, u32 colour, u32 alpha) {
  if (alpha == 0) return;
  // From 251 up the pixel is stored outright through image_setpixel, which also serves formats
  // that are not 32-bit. Values 1..250 are mixed below, on 32-bit images only.
  if (alpha > 250) {
    image_setpixel(im, x, y, colour | 0xFF000000u);
    return;
  }
  if (!image_is32(im->fmt) || !isinside(im, x, y)) return;
  u32* p = image_pix32(im) + u64(im->width) * static_cast<u32>(y) + static_cast<u32>(x);
  const u32 a = alpha, d = *p;
  // Red and blue are scaled in one multiplication: 255*250 fits in 16 bits, so blue cannot carry
  // into red. The two weights add up to 255, which keeps the sums within a byte too. With a=128,
  // 200 over 100 gives 100 + 49 = 149.
  u32 rb = ((((colour & 0x00FF00FFu) * a) >> 8) & 0x00FF00FFu) + ((((d & 0x00FF00FFu) * (255 - a)) >> 8) & 0x00FF00FFu);
  u32 g = ((((colour & 0xFF00u) * a) >> 8) & 0xFF00u) + ((((d & 0xFF00u) * (255 - a)) >> 8) & 0xFF00u);
  *p = (rb & 0x00FF00FFu) | (g & 0xFF00u) | 0xFF000000u;
}

void image_blendargb(image* im, i32 x, i32 y, u32 argb) {
  // Drops points outside and images without pixels before color_blendpixel, which itself tests
  // only the format.
  if (!isinside(im, x, y)) return;
  color_blendpixel(im, x, y, argb);
}

void color_blendpixel(image* img, i32 x, i32 y, u32 c) {
  // Other formats do not hold one 0xAARRGGBB word per pixel.
  if (img->fmt != PIXFMT_888 && img->fmt != PIXFMT_1888 && img->fmt != PIXFMT_2888 && img->fmt != PIXFMT_8888) return;
  color_blendinto(image_pix32(img), img->width, img->height, img->linelength, x, y, c);
}
