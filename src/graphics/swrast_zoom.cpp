// swrast: scaling the whole source (or a cropped part of it) into a target
// rectangle. Every scaler draws only the part of its target that lies inside
// the destination and starts its stepping at the first visible column and
// row with one multiplication (index = S*i / D, error = S*i mod D), so the
// picture does not depend on how much of it is visible.
#include <cstring>

#include "graphics/swrast.h"
#include "runtime/bytebuf.h"
#include "runtime/dbg.h"
#include "runtime/fmt.h"
#include "runtime/memory.h"

namespace {

// The visible span [a, b) of a target run [pos, pos + len) on a surface side of size lim.
struct span {
  // Offsets from the start of the run, not surface coordinates; callers add x or y again.
  i32 a, b;
  bool empty() const { return a >= b; }
};
// A run of 20 at -5 on a side of 10 gives [5, 15). A run wholly outside gets b raised to a, which
// empty() reports. The sums are made in 64 bits because lim - pos can exceed an i32.
span visible(i32 pos, i32 len, u32 lim) {
  i64 a = pos < 0 ? -static_cast<i64>(pos) : 0;
  i64 b = static_cast<i64>(lim) - pos;
  if (b > len) b = len;
  if (b < a) b = a;
  return {static_cast<i32>(a), static_cast<i32>(b)};
}

// Here pitch counts pixels; rowat() below steps by pitchbytes because its pixel type varies.
inline u32* px32(const swrastsurface& s, i64 x, i64 y) { return s.pixels32 + static_cast<u64>(y) * s.pitch + x; }
inline u16* px16(const swrastsurface& s, i64 x, i64 y) { return s.pixels16 + static_cast<u64>(y) * s.pitch + x; }

// Shared bits plus half of the differing ones, so no channel sum carries into its neighbour; the
// mask drops the bit each byte would shift into the next. Channel values 5 and 8 give 0 + (13 >>
// 1) = 6.
inline u32 avg32(u32 a, u32 b) { return (a & b) + (((a ^ b) >> 1) & 0x7F7F7F7F); }
// Each field is summed apart in 32 bits, where the carry has room, and masked again after the
// shift so that its half bit does not fall into the field below.
inline u32 avg565(u32 a, u32 b) {
  return ((((a & 0xF800) + (b & 0xF800)) >> 1) & 0xF800) | ((((a & 0x7E0) + (b & 0x7E0)) >> 1) & 0x7E0) |
         ((((a & 0x1F) + (b & 0x1F)) >> 1) & 0x1F);
}
inline u32 avg8(u32 a, u32 b) { return (a + b) >> 1; }

// ---- interpolated zoom, one template per pixel size ------------------------------
template <typename P>
struct pixops;
template <>
struct pixops<u32> {
  static u32 avg(u32 a, u32 b) { return avg32(a, b); }
};
// A 16-bit pixel is averaged as 565.
template <>
struct pixops<u16> {
  static u32 avg(u32 a, u32 b) { return avg565(a, b); }
};
template <>
struct pixops<u8> {
  static u32 avg(u32 a, u32 b) { return avg8(a, b); }
};

// Source columns S onto D destination columns, columns [i0, i1) into out.
template <typename P>
void resamplerow(const P* src, u32 s, u32 d, i32 i0, i32 i1, P* out) {
  // The position is kept as idx plus e / d, so the loop needs no division. With s 3 and d 5 the
  // columns read source 0, the average of 0 and 1, 1, the average of 1 and 2, then 2.
  u64 step = s / d, rem = s % d;
  // Starting at i0 by multiplication gives the same state as stepping there from column 0, so
  // clipping does not shift the picture.
  u64 idx = static_cast<u64>(s) * i0 / d, e = static_cast<u64>(s) * i0 % d;
  // When enlarging, the last d / (2s) + 1 columns are copied without averaging: with s 2 and d 8,
  // tail is 5 and columns 5 to 7 are plain. When shrinking, tail is d and excludes nothing.
  i64 tail = d >= s ? static_cast<i64>(d) - (d / (2 * s) + 1) : static_cast<i64>(d);
  for (i32 i = i0; i < i1; i++) {
    u32 v = src[idx];
    // A column is averaged with its right neighbour only when it lies more than half a pixel in.
    // The last source column is paired with itself, which avoids a read beyond the row.
    if (i < tail && e > (d >> 1)) v = pixops<P>::avg(v, src[idx + 1 < s ? idx + 1 : idx]);
    out[i - i0] = static_cast<P>(v);
    idx += step;
    e += rem;
    // Both e and rem are below d, so one correction per step is enough.
    if (e >= d) {
      idx++;
      e -= d;
    }
  }
}

template <typename P>
P* rowat(const swrastsurface& s, i64 x, i64 y) {
  return reinterpret_cast<P*>(s.pixels8 + static_cast<u64>(y) * s.pitchbytes) + x;
}

// The source rectangle (sx, sy, s, sh) onto the target (x, y, w, h).
template <typename P>
void zoominterp(swrast* sw, memory* m, i32 sx, i32 sy, u32 s, u32 sh, i32 x, i32 y, i32 w, i32 h) {
  // Each needed source row is scaled to the visible columns first, then neighbouring results are
  // averaged downwards. A target with no visible part or an empty source returns before anything
  // is allocated.
  span cs = visible(x, w, sw->dst.width), rs = visible(y, h, sw->dst.height);
  if (cs.empty() || rs.empty() || s == 0 || sh == 0) return;
  u32 n = static_cast<u32>(cs.b - cs.a), d = static_cast<u32>(h);
  // One block holds both cached rows, each as wide as the visible span. If it cannot be had,
  // nothing is drawn.
  P* bufs = static_cast<P*>(memory_tmalloc(m, 2 * n * sizeof(P)));
  if (bufs == nullptr) return;
  P* row[2] = {bufs, bufs + n};
  // No source row has number -1, so both slots start out empty.
  i64 tag[2] = {-1, -1};
  // Returns source row r already scaled, from its slot if it is still held. Otherwise it
  // overwrites the slot with the lower tag, so asking for idx and then idx + 1 leaves the first
  // pointer valid.
  auto get = [&](u64 r) -> P* {
    for (int k = 0; k < 2; k++)
      if (tag[k] == static_cast<i64>(r)) return row[k];
    // Rows are asked for in rising order: the older one is free.
    int k = tag[0] <= tag[1] ? 0 : 1;
    resamplerow<P>(rowat<P>(sw->src, sx, sy + static_cast<i64>(r)), s, static_cast<u32>(w), cs.a, cs.b, row[k]);
    tag[k] = static_cast<i64>(r);
    return row[k];
  };
  // The same tail rule as for columns, applied to rows.
  i64 tail = d >= sh ? static_cast<i64>(d) - (d / (2 * sh) + 1) : static_cast<i64>(d);
  u64 step = sh / d, rem = sh % d;
  u64 idx = static_cast<u64>(sh) * rs.a / d, e = static_cast<u64>(sh) * rs.a % d;
  for (i32 j = rs.a; j < rs.b; j++) {
    P* out = rowat<P>(sw->dst, static_cast<i64>(x) + cs.a, static_cast<i64>(y) + j);
    P* cur = get(idx);
    // Rows blend from exactly half on, columns only beyond it. At an exact doubling the odd rows
    // are therefore averages while the odd columns are copies. The last source row has no
    // successor and is copied.
    if (j < tail && e >= (d >> 1) && idx + 1 < sh) {
      P* cur2 = cur;
      P* next = get(idx + 1);
      for (u32 i = 0; i < n; i++) out[i] = static_cast<P>(pixops<P>::avg(cur2[i], next[i]));
    } else {
      memcpy(out, cur, n * sizeof(P));
    }
    idx += step;
    e += rem;
    if (e >= d) {
      idx++;
      e -= d;
    }
  }
  memory_tfree(m, bufs);
}

// Positions in 1/256 of a source pixel, i * s * 256 / d for i = i0, i0 + 1, ...:
// the step's remainder is carried, so the last target pixel reaches as far
// into the source as the first one starts in it.
struct pos8 {
  // p is the whole position and e / d the fraction still owed. For s 3 and d 5 the step is 153
  // remainder 3, so p runs 0, 153, 307, 460, 614; 307 means column 1 with weight 51.
  u64 q, r, d, p, e;
  pos8(u32 s, u32 d_, u64 i0) : q(static_cast<u64>(s) * 256 / d_), r(static_cast<u64>(s) * 256 % d_), d(d_) {
    // i0 < d, so neither product overflows.
    p = q * i0 + r * i0 / d;
    e = r * i0 % d;
  }
  // r and e are both below d, so at most one unit is carried.
  void next() {
    p += q;
    e += r;
    if (e >= d) {
      p++;
      e -= d;
    }
  }
};

template <typename P>
void nnrow(const P* src, u32 s, u32 d, i32 i0, i32 i1, P* out) {
  // The same stepping as resamplerow() without the averaging: s 3 onto d 5 reads columns 0, 0, 1,
  // 1, 2.
  u64 step = s / d, rem = s % d, idx = static_cast<u64>(s) * i0 / d, e = static_cast<u64>(s) * i0 % d;
  for (i32 i = i0; i < i1; i++) {
    *out++ = src[idx];
    idx += step;
    e += rem;
    if (e >= d) {
      idx++;
      e -= d;
    }
  }
}

}  // namespace

// Copies nearest pixels between two 565 surfaces or two of the 888 family. Any other pairing is
// logged and draws nothing.
void swrast_bltzoomnn(swrast* sw, i32 x, i32 y, i32 w, i32 h) {
  u32 df = sw->dst.fmt, sf = sw->src.fmt;
  if (df == 565) {
    if (sf != 565) return dbg_printf_i("error bltzoom_nn srcfmt %u\n", static_cast<i32>(sf));
  } else if (swrast_is888(df)) {
    if (!swrast_is888(sf)) return dbg_printf_i("error bltzoom_nn srcfmt %u\n", static_cast<i32>(sf));
  } else {
    return dbg_printf_i("error bltzoom_nn dstfmt %u\n", static_cast<i32>(df));
  }
  if (w <= 0 || h <= 0 || sw->src.width == 0 || sw->src.height == 0) return;
  span cs = visible(x, w, sw->dst.width), rs = visible(y, h, sw->dst.height);
  if (cs.empty() || rs.empty()) return;
  u32 sh = sw->src.height, d = static_cast<u32>(h), bpp = df == 565 ? 2 : 4;
  size_t bytes = static_cast<size_t>(cs.b - cs.a) * bpp;
  // The vertical position starts at the first visible row, like the horizontal one in nnrow().
  u64 step = sh / d, rem = sh % d, idx = static_cast<u64>(sh) * rs.a / d, e = static_cast<u64>(sh) * rs.a % d;
  // No row index equals this value, so the first visible row is scaled from the source and not
  // copied from whatever lies above the target.
  u64 last = ~0ull;
  for (i32 j = rs.a; j < rs.b; j++) {
    i64 dx = static_cast<i64>(x) + cs.a, dy = static_cast<i64>(y) + j;
    u8* out = sw->dst.pixels8 + static_cast<u64>(dy) * sw->dst.pitchbytes + dx * bpp;
    if (idx == last) {
      // The same source row as the row above: copy what was drawn there.
      memcpy(out, out - sw->dst.pitchbytes, bytes);
    } else if (bpp == 4) {
      nnrow<u32>(px32(sw->src, 0, idx), sw->src.width, static_cast<u32>(w), cs.a, cs.b, reinterpret_cast<u32*>(out));
    } else {
      nnrow<u16>(px16(sw->src, 0, idx), sw->src.width, static_cast<u32>(w), cs.a, cs.b, reinterpret_cast<u16*>(out));
    }
    last = idx;
    idx += step;
    e += rem;
    if (e >= d) {
      idx++;
      e -= d;
    }
  }
}

// Blends in two passes, across and then down, but only for inner source pixels. Target pixels that
// fall on the first or last source row or column are copied unfiltered.
void swrast_bltzoombilinear(swrast* sw, memory* m, i32 x, i32 y, i32 w, i32 h) {
  u32 df = sw->dst.fmt, sf = sw->src.fmt;
  if (!swrast_is888(df)) return dbg_printf_i("error bltzoom_bilinear dstfmt %u\n", static_cast<i32>(df));
  if (!swrast_is888(sf)) return dbg_printf_i("error bltzoom_bilinear srcfmt %u\n", static_cast<i32>(sf));
  u32 s = sw->src.width, sh = sw->src.height;
  if (w <= 0 || h <= 0 || s == 0 || sh == 0) return;
  span cs = visible(x, w, sw->dst.width), rs = visible(y, h, sw->dst.height);
  if (cs.empty() || rs.empty()) return;
  u32 n = static_cast<u32>(cs.b - cs.a);
  // Per visible column: source column and weight; the filtered columns are one run.
  u8* block = static_cast<u8*>(memory_tmalloc(m, n * (3 * 4 + 1)));
  if (block == nullptr) return;
  // The block holds, per visible column, a 4-byte source column, two 4-byte filtered pixels and a
  // weight byte, 13 bytes in all. The bytes come last so that the 32-bit arrays stay aligned.
  i32* ix = reinterpret_cast<i32*>(block);
  u32* hrow[2] = {reinterpret_cast<u32*>(block + 4 * n), reinterpret_cast<u32*>(block + 8 * n)};
  u8* fx = block + 12 * n;
  // fa == n stands for no filtered column found so far.
  u32 fa = n, fb = n;
  pos8 px(s, static_cast<u32>(w), static_cast<u64>(cs.a));
  for (u32 k = 0; k < n; k++, px.next()) {
    // The high bits are the source column, the low eight the weight: position 307 is column 1,
    // weight 51.
    ix[k] = static_cast<i32>(px.p >> 8);
    fx[k] = static_cast<u8>(px.p & 0xFF);
    // An inner column has a right neighbour to blend with. Source columns rise with k, so the
    // inner ones form a single run [fa, fb). A source one or two pixels wide has none.
    bool inner = ix[k] != 0 && static_cast<u32>(ix[k]) < s - 1;
    if (inner && fa == n) fa = k;
    if (inner) fb = k + 1;
  }
  if (fa == n) fb = n;
  i64 tag[2] = {-1, -1};
  pos8 py(sh, static_cast<u32>(h), static_cast<u64>(rs.a));
  for (i32 j = rs.a; j < rs.b; j++, py.next()) {
    u32 iy = static_cast<u32>(py.p >> 8), fy = static_cast<u32>(py.p & 0xFF);
    u32* out = px32(sw->dst, static_cast<i64>(x) + cs.a, static_cast<i64>(y) + j);
    const u32* srow = px32(sw->src, 0, iy);
    // These rows are copied whole; for the others row iy + 1 exists in the source.
    bool edge = iy == 0 || iy >= sh - 1;
    // At n both bounds make the first copy loop draw the full row and the second one nothing.
    u32 ea = edge ? n : fa, eb = edge ? n : fb;
    for (u32 k = 0; k < ea; k++) out[k] = srow[ix[k]];
    for (u32 k = eb; k < n; k++) out[k] = srow[ix[k]];
    // The continue still runs py.next() in the loop header, so the position stays in step with j.
    if (edge || fa >= fb) continue;
    // Horizontal passes of source rows iy and iy + 1, kept while rows share them.
    int k0 = tag[0] == iy ? 0 : tag[1] == iy ? 1 : -1;
    int k1 = tag[0] == iy + 1 ? 0 : tag[1] == iy + 1 ? 1 : -1;
    if (k0 < 0) {
      // If slot 0 already holds row iy + 1, row iy goes to slot 1 so that it does not overwrite
      // it.
      k0 = k1 == 0 ? 1 : 0;
      swrast_rowbilinearh(px32(sw->src, 0, iy), ix + fa, fx + fa, hrow[k0], fb - fa);
      tag[k0] = iy;
    }
    if (k1 < 0) {
      // When iy has moved down by one, the old lower row is found as k0 and only the new lower row
      // is filtered, over the slot no longer needed.
      k1 = 1 - k0;
      swrast_rowbilinearh(px32(sw->src, 0, iy + 1), ix + fa, fx + fa, hrow[k1], fb - fa);
      tag[k1] = iy + 1;
    }
    swrast_rowbilinearv(hrow[k0], hrow[k1], out + fa, fb - fa, fy);
  }
  memory_tfree(m, block);
}

// Scales the whole source with averaging; the destination format picks the pixel type. An
// unsupported destination is reported before a source that does not match it.
void swrast_bltzoominterpolated(swrast* sw, memory* m, i32 x, i32 y, i32 w, i32 h) {
  u32 df = sw->dst.fmt, sf = sw->src.fmt;
  bool ok = (df == 8 && sf == 8) || (df == 565 && sf == 565) || (swrast_is888(df) && swrast_is888(sf));
  if (df != 8 && df != 565 && !swrast_is888(df))
    return dbg_printf_i("error bltzoom_interpolated dstfmt %u\n", static_cast<i32>(df));
  if (!ok)
    return dbg_printf_ii("error bltzoom_interpolated srcfmt %u dst=%u\n", static_cast<i32>(sf), static_cast<i32>(df));
  if (w <= 0 || h <= 0) return;
  u32 s = sw->src.width, sh = sw->src.height;
  if (df == 8) return zoominterp<u8>(sw, m, 0, 0, s, sh, x, y, w, h);
  if (df == 565) return zoominterp<u16>(sw, m, 0, 0, s, sh, x, y, w, h);
  zoominterp<u32>(sw, m, 0, 0, s, sh, x, y, w, h);
}

// A negative x or y crops that many pixels from both opposite sides of the source and widens the
// target by as much on each side. With x -10, source width 100, x1 0 and x2 200, the source keeps
// 80 columns and the target starts at -10, 220 wide. swrastsc_hiddenrect() asks here too, so
// hiding and drawing use one rectangle.
bool swrast_zoomwindowrect(const swrast* sw, i32 x, i32 y, i32 x1, i32 x2, i32 y1, i32 y2, i32* wx, i32* wy, i32* ww,
                           i32* wh) {
  i64 cx = x < 0 ? -static_cast<i64>(x) : 0, cy = y < 0 ? -static_cast<i64>(y) : 0;
  i64 sw_ = static_cast<i64>(sw->src.width) - 2 * cx, sh = static_cast<i64>(sw->src.height) - 2 * cy;
  i64 w = static_cast<i64>(x2) - x1 + 2 * cx, h = static_cast<i64>(y2) - y1 + 2 * cy;
  i64 left = static_cast<i64>(x1) - cx, top = static_cast<i64>(y1) - cy;
  // The results are written only on success: a crop that eats the whole source, an empty target or
  // one beyond i32 range returns false.
  if (sw_ <= 0 || sh <= 0 || w <= 0 || h <= 0 || w > INT32_MAX || h > INT32_MAX || left < INT32_MIN || top < INT32_MIN)
    return false;
  *wx = static_cast<i32>(left);
  *wy = static_cast<i32>(top);
  *ww = static_cast<i32>(w);
  *wh = static_cast<i32>(h);
  return true;
}

void swrast_bltzoomwindow(swrast* sw, memory* m, i32 x, i32 y, i32 x1, i32 x2, i32 y1, i32 y2) {
  u32 df = sw->dst.fmt, sf = sw->src.fmt;
  if (!swrast_is888(df)) return dbg_printf_i("error bltzoom_interpolated dstfmt %u\n", static_cast<i32>(df));
  if (!swrast_is888(sf))
    return dbg_printf_ii("error bltzoom_interpolated srcfmt %u dst=%u\n", static_cast<i32>(sf), static_cast<i32>(df));
  i32 wx, wy, ww, wh;
  if (!swrast_zoomwindowrect(sw, x, y, x1, x2, y1, y2, &wx, &wy, &ww, &wh)) return;
  // The rectangle test has refused any crop that leaves no source, so these negations fit and the
  // unsigned sizes passed below stay above zero.
  i32 cx = x < 0 ? -x : 0, cy = y < 0 ? -y : 0;
  zoominterp<u32>(sw, m, cx, cy, sw->src.width - 2 * static_cast<u32>(cx), sw->src.height - 2 * static_cast<u32>(cy),
                  wx, wy, ww, wh);
}

// ---- halving, tripling, doubling ---------------------------------------------------

i32 swrast_bltzoomhalf(swrast* sw, memory*, i32 x, i32 y, i32 sx, i32 sy, i32 sw_, i32 sh, i32 w, i32 h) {
  // Only the whole source can be halved; a partial one is logged and returns 0.
  if (sx != 0 || sy != 0 || static_cast<u32>(sw_) != sw->src.width || static_cast<u32>(sh) != sw->src.height) {
    char line[DBG_LINESIZE];
    fmt_sprintf(line, sizeof(line), "error bltzoom_interpolated %d.%d %d.%d %dx%d %dx%d\n", x, y, sx, sy, sw_, sh, w,
                h);
    dbg_print(line);
    return 0;
  }
  // The halves round down, so an odd width of 101 asks for w 50.
  if (w != sw_ / 2 || h != sh / 2) return 0;
  return swrast_halve(sw, x, y);
}

// Tests only the formats. The caller must know that the halved picture fits at x, y;
// swrast_halvechecked() tests that first.
i32 swrast_halve(swrast* sw, i32 x, i32 y) {
  if (!swrast_is888(sw->dst.fmt) || !swrast_is888(sw->src.fmt)) return 0;
  swrast_quadavg(sw->src.pixels32, px32(sw->dst, x, y), sw->src.width / 2, sw->src.height / 2, sw->dst.pitchbytes,
                 sw->src.pitchbytes);
  return 1;
}

// The sums are made in 64 bits so that a large x or y cannot wrap past the test.
i32 swrast_halvechecked(swrast* sw, i32 x, i32 y) {
  if (x < 0 || y < 0 || static_cast<u64>(x) + sw->src.width / 2 > sw->dst.width ||
      static_cast<u64>(y) + sw->src.height / 2 > sw->dst.height)
    return 0;
  return swrast_halve(sw, x, y);
}

// Draws at the destination's origin and cuts off what exceeds it on the right and below.
i32 swrast_bltzoomtriple(swrast* sw) {
  if (!swrast_is888(sw->dst.fmt) || !swrast_is888(sw->src.fmt)) return 0;
  u64 w = sw->src.width * 3ull, h = sw->src.height * 3ull;
  if (w > sw->dst.width) w = sw->dst.width;
  if (h > sw->dst.height) h = sw->dst.height;
  for (u64 j = 0; j < h; j++) {
    const u32* s = px32(sw->src, 0, j / 3);
    u32* d = px32(sw->dst, 0, j);
    for (u64 i = 0; i < w; i++) d[i] = s[i / 3];
  }
  return 1;
}

// Unlike the tripling, this refuses a picture that does not fit whole instead of clipping it.
i32 swrast_bltzoomdouble(swrast* sw, i32 x, i32 y) {
  if (!swrast_is888(sw->dst.fmt) || !swrast_is888(sw->src.fmt)) return 0;
  if (x < 0 || y < 0 || static_cast<u64>(x) + 2ull * sw->src.width > sw->dst.width ||
      static_cast<u64>(y) + 2ull * sw->src.height > sw->dst.height)
    return 0;
  // swrast_pixeldouble reads rows of exactly width pixels.
  if (sw->src.pitch != sw->src.width) return 0;
  swrast_pixeldouble(sw->src.pixels32, px32(sw->dst, x, y), sw->src.width, sw->src.height, sw->dst.pitchbytes);
  return 1;
}

// Keeps the low byte of each 16-bit value. srcpitch counts values, while dst is written without
// gaps between rows.
void swrast_copylowbytes(const u16* src, u8* dst, i32 w, i32 h, i32 srcpitch) {
  for (i32 j = 0; j < h; j++)
    for (i32 i = 0; i < w; i++) *dst++ = static_cast<u8>(src[static_cast<i64>(j) * srcpitch + i]);
}

// The window x1..x2, y1..y2 includes its last column and row, hence the <= loops below. The sizes
// sw_ and sh set the scale and need not equal the real source size. Unsuitable formats or sizes
// draw nothing, yet the time is still logged.
void swrast_bltzoomnnwindow(swrast* sw, i32 x, i32 y, i32 w, i32 h, i32 sw_, i32 sh, i32 x1, i32 x2, i32 y1, i32 y2) {
  benchtime_start();
  u32 df = sw->dst.fmt, sf = sw->src.fmt;
  bool wide = swrast_is888(df) && swrast_is888(sf);
  if ((wide || (df == 565 && sf == 565)) && w > 0 && h > 0 && sw_ > 0 && sh > 0) {
    // The window within the target, the destination and the source's reach.
    i64 c0 = x1 > x ? x1 : x, c1 = x2, r0 = y1 > y ? y1 : y, r1 = y2;
    if (c0 < 0) c0 = 0;
    if (r0 < 0) r0 = 0;
    c1 = c1 < static_cast<i64>(x) + w - 1 ? c1 : static_cast<i64>(x) + w - 1;
    r1 = r1 < static_cast<i64>(y) + h - 1 ? r1 : static_cast<i64>(y) + h - 1;
    if (c1 >= static_cast<i64>(sw->dst.width)) c1 = static_cast<i64>(sw->dst.width) - 1;
    if (r1 >= static_cast<i64>(sw->dst.height)) r1 = static_cast<i64>(sw->dst.height) - 1;
    for (i64 r = r0; r <= r1; r++) {
      // r0 is at least y, so the difference is not negative when cast. Columns work alike: with x
      // 10, w 40 and sw_ 20, column 25 reads 15 * 20 / 40 = 7.
      u64 v = static_cast<u64>(r - y) * static_cast<u64>(sh) / static_cast<u64>(h);
      // When sh exceeds the real source height, the rows beyond it leave the destination as it
      // was.
      if (v >= sw->src.height) continue;
      for (i64 c = c0; c <= c1; c++) {
        u64 u = static_cast<u64>(c - x) * static_cast<u64>(sw_) / static_cast<u64>(w);
        if (u >= sw->src.width) continue;
        if (wide) {
          *px32(sw->dst, c, r) = *px32(sw->src, u, v);
        } else {
          *px16(sw->dst, c, r) = *px16(sw->src, u, v);
        }
      }
    }
  }
  benchtime_log("blt");
}
