// image copy: rectangle copies (plain and alpha-blended), clone and the rotated copy.
#include <cstring>

#include "image/image.h"
#include "runtime/dbg.h"
#include "runtime/memory.h"
#include "runtime/smallmath.h"

namespace {

// Copies pixels between images: plain rectangles, alpha-blended rectangles, a full duplicate with
// its palette, and a rotated draw. image_copyrect picks a path by the destination's format and
// hands 32-bit destinations to image_copyrect32. The 32-bit, blended and rotated paths get their
// loop bounds from dstrange, which clips against the destination alone, so each of them tests
// source positions pixel by pixel. The 8-bit path clips against both images before its loop, and
// the 1565 path takes whole images of equal size.
i64 max64(i64 a, i64 b) { return a > b ? a : b; }
i64 min64(i64 a, i64 b) { return a < b ? a : b; }

// Formats that hold one 32-bit word per pixel.
bool isword(u32 fmt) { return image_is32(fmt) || fmt == PIXFMT_2888 || fmt == PIXFMT_1565 || fmt == PIXFMT_88880; }

// Columns i in [*i0, *i1) and rows j in [*j0, *j1) whose destination
// (dx+i, dy+j) lies inside dst; false when none.
bool dstrange(const image* dst, i64 dx, i64 dy, i64 w, i64 h, i64* i0, i64* i1, i64* j0, i64* j1) {
  // With dx = -3, w = 10 and a destination 5 wide, i0 is 3 and i1 is min(10, 5 + 3) = 8, so
  // columns 3 to 7 land on 0 to 4. The outputs stay unset on this early return, so callers must
  // stop on false.
  if (dst->pixels == nullptr || w < 1 || h < 1) return false;
  *i0 = max64(0, -dx);
  *i1 = min64(w, i64(dst->width) - dx);
  *j0 = max64(0, -dy);
  *j1 = min64(h, i64(dst->height) - dy);
  return *i0 < *i1 && *j0 < *j1;
}

}  // namespace

// Destination pixels whose source position lies outside src are overwritten with the fill value,
// not left alone.
void image_copyrect32(image* dst, const image* src, i32 dx, i32 dy, i32 sx, i32 sy, i32 w, i32 h) {
  if (dst->pixels == nullptr || src->pixels == nullptr) return;
  // The whole-image block copy is only the same as the general path when
  // the two images line up exactly and the source has every row.
  if (u32(w) == dst->width && u32(h) == dst->height && image_is32(src->fmt) && dx == 0 && dy == 0 && sx == 0 &&
      sy == 0 && src->width == dst->width && src->height >= dst->height) {
    // Equal widths make the wanted rows one unbroken run at the start of src, so a taller source
    // just has its tail ignored.
    memcpy(dst->pixels, src->pixels, u64(dst->width) * dst->height * 4);
    return;
  }
  u32 fill, orbits;
  switch (src->fmt) {
    case PIXFMT_1888:
    case PIXFMT_8888:
      fill = 0;
      orbits = 0;
      break;
    case PIXFMT_888:
      // A source without alpha is made opaque: 0x00123456 is stored as 0xFF123456, and positions
      // outside it become opaque black.
      fill = 0xFF000000u;
      orbits = 0xFF000000u;
      break;
    default: return;
  }
  i64 i0, i1, j0, j1;
  if (!dstrange(dst, dx, dy, w, h, &i0, &i1, &j0, &j1)) return;
  const u32* s = image_pix32(src);
  u32* d = image_pix32(dst);
  const i64 sw = src->width, shh = src->height;
  for (i64 j = j0; j < j1; j++) {
    u32* drow = d + u64(dst->width) * u64(dy + j);
    const i64 v = i64(sy) + j;
    const bool rowin = v >= 0 && v < shh;
    for (i64 i = i0; i < i1; i++) {
      const i64 u = i64(sx) + i;
      drow[dx + i] = rowin && u >= 0 && u < sw ? (s[u64(sw) * v + u] | orbits) : fill;
    }
  }
}

void image_copyrect(image* dst, const image* src, i32 dx, i32 dy, i32 sx, i32 sy, i32 w, i32 h) {
  // Zero stands for the full source size, whatever sx and sy are. Negative sizes pass through and
  // end up as empty ranges.
  if (w == 0) w = static_cast<i32>(src->width);
  if (h == 0) h = static_cast<i32>(src->height);
  switch (dst->fmt) {
    case PIXFMT_888:
    case PIXFMT_1888:
    case PIXFMT_8888: image_copyrect32(dst, src, dx, dy, sx, sy, w, h); return;
    case PIXFMT_80: {
      if (src->fmt != PIXFMT_80) {
        dbg_printf_i("copy80 src=%d\n", static_cast<i32>(src->fmt));
        return;
      }
      if (dst->pixels == nullptr || src->pixels == nullptr) return;
      // Clipped to both images: the rectangle comes from scripts.
      i64 i0 = max64(max64(0, -i64(dx)), -i64(sx));
      i64 j0 = max64(max64(0, -i64(dy)), -i64(sy));
      // With sx = 6, w = 4 and a source 8 wide, at most 8 - 6 = 2 columns remain. Widening to 64
      // bits first keeps the subtraction from overflowing.
      i64 i1 = min64(min64(w, i64(dst->width) - dx), i64(src->width) - sx);
      i64 j1 = min64(min64(h, i64(dst->height) - dy), i64(src->height) - sy);
      // An inverted column range would turn into a huge unsigned length in memcpy. An empty row
      // range needs no test, since the loop then doesn't run.
      if (i0 >= i1) return;
      for (i64 j = j0; j < j1; j++)
        memcpy(image_pix8(dst) + u64(dst->width) * u64(dy + j) + u64(dx + i0),
               image_pix8(src) + u64(src->width) * u64(sy + j) + u64(sx + i0), u64(i1 - i0));
      return;
    }
    case PIXFMT_1565: {
      if (src->fmt != PIXFMT_565) {
        dbg_printf_i("copy1565 src=%d\n", static_cast<i32>(src->fmt));
        return;
      }
      // Whole images of one size only: the copy reads w*h source values.
      if (u32(w) != dst->width || u32(h) != dst->height || src->width != dst->width || src->height != dst->height) {
        dbg_print("copy1565 part!\n");
        return;
      }
      if (dst->pixels == nullptr || src->pixels == nullptr) return;
      const u16* s = image_pix16(src);
      u32* d = image_pix32(dst);
      // A 16-bit value can't carry into the top byte, so the sum only sets that byte: 0x1234
      // becomes 0xFF001234.
      for (u64 i = 0, n = u64(w) * u32(h); i < n; i++) d[i] = s[i] + 0xFF000000u;
      return;
    }
    default: dbg_printf_i("copy fmt=%d\n", static_cast<i32>(dst->fmt)); return;
  }
}

void image_copyalpha(image* dst, const image* src, i32 dx, i32 dy, i32 sx, i32 sy, i32 w, i32 h) {
  if (w == 0) w = static_cast<i32>(src->width);
  if (h == 0) h = static_cast<i32>(src->height);
  if (src->fmt != PIXFMT_8888 || (dst->fmt != PIXFMT_8888 && dst->fmt != PIXFMT_888)) {
    dbg_printf_ii("copyalpha %d=>%d\n", static_cast<i32>(src->fmt), static_cast<i32>(dst->fmt));
    return;
  }
  i64 i0, i1, j0, j1;
  if (src->pixels == nullptr || !dstrange(dst, dx, dy, w, h, &i0, &i1, &j0, &j1)) return;
  const u32* s = image_pix32(src);
  const i64 sw = src->width, shh = src->height;
  for (i64 j = j0; j < j1; j++) {
    const i64 v = i64(sy) + j;
    for (i64 i = i0; i < i1; i++) {
      const i64 u = i64(sx) + i;
      // Positions outside the source are still blended, with the value 0.
      u32 c = v >= 0 && v < shh && u >= 0 && u < sw ? s[u64(sw) * v + u] : 0;
      color_blendpixel(dst, static_cast<i32>(dx + i), static_cast<i32>(dy + j), c);
    }
  }
}

void image_clone(image* dst, const image* src) {
  if (src->memtype != IMAGE_MEMTEMP && src->memtype != IMAGE_MEMDYNAMIC) {
    dbg_print("error image clone");
    return;
  }
  // The old contents are released before the fields that describe them are overwritten. A rejected
  // memory type returns earlier and leaves dst as it was.
  image_free(dst);
  dst->width = src->width;
  dst->height = src->height;
  dst->fmt = src->fmt;
  dst->memtype = src->memtype;
  image_alloc(dst, nullptr, nullptr);
  // On this return dst already carries the new size, format and memory type, but not the palette
  // count or cmpfmt.
  if (dst->pixels == nullptr || src->pixels == nullptr) return;
  memcpy(dst->pixels, src->pixels, dst->datasize < src->datasize ? dst->datasize : src->datasize);
  const pixfmtrule* r = image_fmtrule(dst->fmt);
  const u32 room = r != nullptr ? r->paletteroom : 0;
  // Addresses are compared as integers because the palette may lie outside the pixel block. With
  // base 0x1000, palette 0x1400 and room 256, the offset 1024 plus 1024 bytes must fit in
  // datasize.
  const uintptr_t base = reinterpret_cast<uintptr_t>(src->pixels), at = reinterpret_cast<uintptr_t>(src->palette);
  if (src->palette != nullptr && dst->palette != nullptr) {
    // The entries a palette of this format has room for.
    u32 n = src->palettecount < room ? src->palettecount : room;
    dst->palettecount = src->palettecount;
    memcpy(dst->palette, src->palette, u64(n) * 4);
  } else if (src->palette != nullptr && room != 0 && at >= base && at - base + 4 * u64(room) <= dst->datasize) {
    // A palette the allocation does not place (232, 332) came with the block.
    dst->palette = reinterpret_cast<u32*>(image_pix8(dst) + (at - base));
    dst->palettecount = src->palettecount;
  }
  dst->cmpfmt = src->cmpfmt;
}

void image_copyrot(image* dst, const image* src, i32 degrees, i32 dx, i32 dy, i32 cx, i32 cy) {
  // Word formats only, and whole turns folded onto the 0..360 tables.
  if (!isword(dst->fmt) || !isword(src->fmt) || dst->pixels == nullptr || src->pixels == nullptr) return;
  i32 deg = degrees % 360;
  // The remainder keeps the sign of degrees, so -90 becomes 270 here.
  if (deg < 0) deg += 360;
  const i64 c = math_cosdeg(deg), s = math_sindeg(deg);
  i64 i0, i1, j0, j1;
  // The range runs from (dx, dy) to the destination's far edges rather than over the source's
  // size, because a turned image can reach beyond its own rectangle.
  if (!dstrange(dst, dx, dy, dst->width, dst->height, &i0, &i1, &j0, &j1)) return;
  const u32* sp = image_pix32(src);
  u32* dp = image_pix32(dst);
  const i64 sw = src->width, shh = src->height;
  for (i64 j = j0; j < j1; j++) {
    u32* drow = dp + u64(dst->width) * u64(dy + j);
    for (i64 i = i0; i < i1; i++) {
      // Each destination pixel looks up its source, which leaves no holes. If c = 0 and s =
      // 100000, with cx = cy = 10, pixel (12, 10) reads u = 10, v = 12. The division drops
      // fractions toward the centre.
      const i64 u = cx + (c * (i - cx) - s * (j - cy)) / 100000;
      const i64 v = cy + (s * (i - cx) + c * (j - cy)) / 100000;
      if (u < 0 || v < 0 || u >= sw || v >= shh) continue;
      const u32 word = sp[u64(sw) * v + u];
      // A word of 0 counts as see-through and keeps the destination pixel. Other words are stored
      // as they are, without conversion between formats.
      if (word != 0) drow[dx + i] = word;
    }
  }
}
