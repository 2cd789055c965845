// image yuv: 32-bit colour to planar YUV 4:2:0 and back, full-range BT.601 in fixed point.
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cstring>

#include "image/image.h"
#include "runtime/memory.h"
#if IMAGE_HAVEAVX2
#include <immintrin.h>
#endif

namespace {

inline i32 clamp255(i32 v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

// Signed shifts floor, as the fixed-point formulas expect; the operands stay
// far inside 32 bits.
inline void toyuv(u32 p, u8* y, i32* v, i32* u) {
  i32 r = (p >> 16) & 255, g = (p >> 8) & 255, b = p & 255;
  i32 yy = (19595 * r + 38470 * g + 7471 * b) >> 16;
  *y = static_cast<u8>(yy);
  *v = clamp255((((r - yy) * 46727) >> 16) + 128);
  *u = clamp255((((b - yy) * 36962) >> 16) + 128);
}

#if defined(__SSE2__)
// What image_ycbcrtorgb adds to Y for red, green and blue, for eight chroma
// pairs (less 128) in 16-bit lanes. A product x * f / 65536 rounded to
// nearest, for a fraction f below 0.5, is the high half of 2x * f plus one,
// halved; green's two products share one rounding in a 32-bit sum.
inline void chromadeltas(__m128i cb, __m128i cr, __m128i* dr, __m128i* dg, __m128i* db) {
  const __m128i one = _mm_set1_epi16(1);
  const __m128i cr2 = _mm_add_epi16(cr, cr), cb2 = _mm_add_epi16(cb, cb);
  *dr = _mm_add_epi16(cr, _mm_srai_epi16(_mm_add_epi16(_mm_mulhi_epi16(cr2, _mm_set1_epi16(26345)), one), 1));
  *db = _mm_add_epi16(cb2, _mm_srai_epi16(_mm_add_epi16(_mm_mulhi_epi16(cb2, _mm_set1_epi16(-14942)), one), 1));
  const __m128i k = _mm_set1_epi32(static_cast<int>(u32(u16(-22554)) | u32(18734) << 16));
  const __m128i half = _mm_set1_epi32(32768);
  const __m128i lo = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(cb, cr), k), half), 16);
  const __m128i hi = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(cb, cr), k), half), 16);
  *dg = _mm_sub_epi16(_mm_packs_epi32(lo, hi), cr);
}

// Eight pixels of 16-bit R, G and B lanes (limited to 0..255 by the packs)
// into 32-bit pixels with the top byte 0.
inline void store8(__m128i r, __m128i g, __m128i b, u32* d) {
  const __m128i z = _mm_setzero_si128();
  const __m128i r8 = _mm_packus_epi16(r, r), g8 = _mm_packus_epi16(g, g), b8 = _mm_packus_epi16(b, b);
  const __m128i bg = _mm_unpacklo_epi8(b8, g8), r0 = _mm_unpacklo_epi8(r8, z);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_unpacklo_epi16(bg, r0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 4), _mm_unpackhi_epi16(bg, r0));
}

// Eight blocks of a row pair (sixteen pixels of each row) at once; each
// block's offsets serve its two pixels in both rows.
void blocks8(const u8* y0, const u8* y1, const u8* v, const u8* u, u32* d0, u32* d1) {
  const __m128i z = _mm_setzero_si128(), k128 = _mm_set1_epi16(128);
  const __m128i cr = _mm_sub_epi16(_mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(v)), z), k128);
  const __m128i cb = _mm_sub_epi16(_mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(u)), z), k128);
  __m128i dr, dg, db;
  chromadeltas(cb, cr, &dr, &dg, &db);
  const __m128i d[2][3] = {{_mm_unpacklo_epi16(dr, dr), _mm_unpacklo_epi16(dg, dg), _mm_unpacklo_epi16(db, db)},
                           {_mm_unpackhi_epi16(dr, dr), _mm_unpackhi_epi16(dg, dg), _mm_unpackhi_epi16(db, db)}};
  const u8* ys[2] = {y0, y1};
  u32* ds[2] = {d0, d1};
#pragma GCC unroll 2
  for (u32 row = 0; row < 2; row++) {
    const __m128i yv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ys[row]));
#pragma GCC unroll 2
    for (u32 half = 0; half < 2; half++) {
      const __m128i yy = half ? _mm_unpackhi_epi8(yv, z) : _mm_unpacklo_epi8(yv, z);
      store8(_mm_add_epi16(yy, d[half][0]), _mm_add_epi16(yy, d[half][1]), _mm_add_epi16(yy, d[half][2]),
             ds[row] + 8 * half);
    }
  }
}
#endif

}  // namespace

#if IMAGE_HAVEAVX2
namespace {

// The 256-bit forms: the same sums in sixteen 16-bit lanes.
__attribute__((target("avx2"))) inline void chromadeltas16(__m256i cb, __m256i cr, __m256i* dr, __m256i* dg,
                                                           __m256i* db) {
  const __m256i one = _mm256_set1_epi16(1);
  const __m256i cr2 = _mm256_add_epi16(cr, cr), cb2 = _mm256_add_epi16(cb, cb);
  *dr = _mm256_add_epi16(
      cr, _mm256_srai_epi16(_mm256_add_epi16(_mm256_mulhi_epi16(cr2, _mm256_set1_epi16(26345)), one), 1));
  *db = _mm256_add_epi16(
      cb2, _mm256_srai_epi16(_mm256_add_epi16(_mm256_mulhi_epi16(cb2, _mm256_set1_epi16(-14942)), one), 1));
  const __m256i k = _mm256_set1_epi32(static_cast<int>(u32(u16(-22554)) | u32(18734) << 16));
  const __m256i half = _mm256_set1_epi32(32768);
  // The interleaving and the pack both keep to their 128-bit lanes, so the
  // order comes back as it was.
  const __m256i lo = _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(cb, cr), k), half), 16);
  const __m256i hi = _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(cb, cr), k), half), 16);
  *dg = _mm256_sub_epi16(_mm256_packs_epi32(lo, hi), cr);
}

// Sixteen pixels of 16-bit R, G and B lanes, limited to 0..255.
__attribute__((target("avx2"))) inline void store16(__m256i r, __m256i g, __m256i b, u32* d) {
  const __m256i z = _mm256_setzero_si256(), top = _mm256_set1_epi16(255);
  r = _mm256_min_epi16(_mm256_max_epi16(r, z), top);
  g = _mm256_min_epi16(_mm256_max_epi16(g, z), top);
  b = _mm256_min_epi16(_mm256_max_epi16(b, z), top);
  const __m256i bg = _mm256_or_si256(b, _mm256_slli_epi16(g, 8));
  // Pixels 0-3 and 8-11, then 4-7 and 12-15.
  const __m256i lo = _mm256_unpacklo_epi16(bg, r), hi = _mm256_unpackhi_epi16(bg, r);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), _mm256_permute2x128_si256(lo, hi, 0x20));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 8), _mm256_permute2x128_si256(lo, hi, 0x31));
}

// Each 16-bit value of the low half of each 128-bit half twice.
__attribute__((target("avx2"))) inline __m256i doubled(__m256i v) { return _mm256_unpacklo_epi16(v, v); }

__attribute__((target("avx2"))) inline __m256i load16(const u8* p) {
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

}  // namespace

u32 image_ycbcrrowtorgb_avx2(const u8* y, const u8* cb, const u8* cr, u32 n, u32* dst) {
  u32 i = 0;
  const __m256i k128 = _mm256_set1_epi16(128);
  for (; i + 16 <= n; i += 16) {
    const __m256i yy = load16(y + i);
    __m256i dr, dg, db;
    chromadeltas16(_mm256_sub_epi16(load16(cb + i), k128), _mm256_sub_epi16(load16(cr + i), k128), &dr, &dg, &db);
    store16(_mm256_add_epi16(yy, dr), _mm256_add_epi16(yy, dg), _mm256_add_epi16(yy, db), dst + i);
  }
  return i;
}

u32 image_ycbcr420rowstorgb_avx2(const u8* y0, const u8* y1, const u8* cb, const u8* cr, u32 n, u32* d0, u32* d1) {
  u32 i = 0;
  const __m256i k128 = _mm256_set1_epi16(128);
  for (; i + 16 <= n / 2; i += 16) {
    __m256i dr, dg, db;
    chromadeltas16(_mm256_sub_epi16(load16(cb + i), k128), _mm256_sub_epi16(load16(cr + i), k128), &dr, &dg, &db);
    // Each chroma pair's offsets for its two pixels: chroma 0-7 for pixels
    // 0-15, chroma 8-15 for pixels 16-31.
    const __m256i d[2][3] = {{doubled(_mm256_permute4x64_epi64(dr, 0x50)), doubled(_mm256_permute4x64_epi64(dg, 0x50)),
                              doubled(_mm256_permute4x64_epi64(db, 0x50))},
                             {doubled(_mm256_permute4x64_epi64(dr, 0xFA)), doubled(_mm256_permute4x64_epi64(dg, 0xFA)),
                              doubled(_mm256_permute4x64_epi64(db, 0xFA))}};
    const u8* ys[2] = {y0, y1};
    u32* ds[2] = {d0, d1};
    for (u32 row = 0; row < 2; row++)
      for (u32 h = 0; h < 2; h++) {
        const __m256i yy = load16(ys[row] + 2 * i + 16 * h);
        store16(_mm256_add_epi16(yy, d[h][0]), _mm256_add_epi16(yy, d[h][1]), _mm256_add_epi16(yy, d[h][2]),
                ds[row] + 2 * i + 16 * h);
      }
  }
  return 2 * i;
}
#endif

void image_ycbcr420rowstorgb_sse2(const u8* y0, const u8* y1, const u8* cb, const u8* cr, u32 n, u32* d0, u32* d1,
                                  u32 from) {
  u32 i = from / 2;
#if defined(__SSE2__)
  for (; i + 8 <= n / 2; i += 8) blocks8(y0 + 2 * i, y1 + 2 * i, cr + i, cb + i, d0 + 2 * i, d1 + 2 * i);
#endif
  for (u32 x = 2 * i; x < n; x++) {
    const i32 c1 = cr[x / 2] - 128, c2 = cb[x / 2] - 128;
    d0[x] = image_ycbcrtorgb(y0[x], c1, c2);
    d1[x] = image_ycbcrtorgb(y1[x], c1, c2);
  }
}

void image_ycbcr420rowstorgb(const u8* y0, const u8* y1, const u8* cb, const u8* cr, u32 n, u32* d0, u32* d1) {
  if (y1 == nullptr) {
    // One row: the second is the same row again, written over itself.
    y1 = y0;
    d1 = d0;
  }
  u32 from = 0;
#if IMAGE_HAVEAVX2
  if (__builtin_cpu_supports("avx2")) from = image_ycbcr420rowstorgb_avx2(y0, y1, cb, cr, n, d0, d1);
#endif
  image_ycbcr420rowstorgb_sse2(y0, y1, cb, cr, n, d0, d1, from);
}

void image_yuv420torgb(const u8* src, u32 w, u32 h, u32* dst) {
  const yuv420layout l = yuv420_layout(w, h);
  for (u32 j = 0; j < h / 2; j++) {
    const u8* y0 = src + u64(w) * (2 * j);
    u32* d0 = dst + u64(w) * (2 * j);
    image_ycbcr420rowstorgb(y0, y0 + w, src + l.uoff + u64(l.cstride) * j, src + l.voff + u64(l.cstride) * j,
                            2 * (w / 2), d0, d0 + w);
  }
}

#if defined(__SSE2__)
namespace {
// Sixteen pixels of full-resolution rows.
void row16(const u8* y, const u8* cb, const u8* cr, u32* d) {
  const __m128i z = _mm_setzero_si128(), k128 = _mm_set1_epi16(128);
  const __m128i yv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y));
  const __m128i bv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cb));
  const __m128i rv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cr));
#pragma GCC unroll 2
  for (u32 half = 0; half < 2; half++) {
    const __m128i yy = half ? _mm_unpackhi_epi8(yv, z) : _mm_unpacklo_epi8(yv, z);
    const __m128i c2 = _mm_sub_epi16(half ? _mm_unpackhi_epi8(bv, z) : _mm_unpacklo_epi8(bv, z), k128);
    const __m128i c1 = _mm_sub_epi16(half ? _mm_unpackhi_epi8(rv, z) : _mm_unpacklo_epi8(rv, z), k128);
    __m128i dr, dg, db;
    chromadeltas(c2, c1, &dr, &dg, &db);
    store8(_mm_add_epi16(yy, dr), _mm_add_epi16(yy, dg), _mm_add_epi16(yy, db), d + 8 * half);
  }
}
}  // namespace
#endif

void image_ycbcrrowtorgb_sse2(const u8* y, const u8* cb, const u8* cr, u32 n, u32* dst, u32 from) {
  u32 i = from;
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) row16(y + i, cb + i, cr + i, dst + i);
#endif
  for (; i < n; i++) dst[i] = image_ycbcrtorgb(y[i], cr[i] - 128, cb[i] - 128);
}

void image_ycbcrrowtorgb(const u8* y, const u8* cb, const u8* cr, u32 n, u32* dst) {
  u32 from = 0;
#if IMAGE_HAVEAVX2
  if (__builtin_cpu_supports("avx2")) from = image_ycbcrrowtorgb_avx2(y, cb, cr, n, dst);
#endif
  image_ycbcrrowtorgb_sse2(y, cb, cr, n, dst, from);
}

namespace {

// Planes -> 32-bit pixels into a zeroed block, so odd edges read as black.
void to888(image* im, u32 memtype) {
  if (im->pixels == nullptr) return;
  u64 n = u64(im->width) * im->height * 4;
  u32* block = static_cast<u32*>(image_newblock(im->memory, memtype, n, true));
  if (block == nullptr) return;
  image_yuv420torgb(image_pix8(im), im->width, im->height, block);
  if (memtype == IMAGE_MEMTEMP)
    memory_tfree(im->memory, im->pixels);
  else
    memory_free(im->memory, im->pixels);
  im->pixels = block;
  im->datasize = static_cast<u32>(n);
  im->fmt = PIXFMT_888;
}

}  // namespace

void image_888to4411(image* im) {
  if (im->pixels == nullptr || im->memtype != IMAGE_MEMTEMP) return;
  const u32 w = im->width, h = im->height;
  const yuv420layout l = yuv420_layout(w, h);
  // Never below the size the readers of this format were written against.
  u64 pairs = (((u64(w) + 1) / 2) * (u64(h) + 1)) & ~u64(1);
  u64 legacy = l.ysize + ((pairs + 3) & ~u64(3));
  u64 n = l.total > legacy ? l.total : legacy;
  u8* block = static_cast<u8*>(image_newblock(im->memory, IMAGE_MEMTEMP, n, true));
  if (block == nullptr) return;
  const u32* src = image_pix32(im);
  for (u32 j = 0; j < h / 2; j++) {
    const u32* s0 = src + u64(w) * (2 * j);
    const u32* s1 = s0 + w;
    u8* y0 = block + u64(w) * (2 * j);
    u8* y1 = y0 + w;
    u8* vrow = block + l.voff + u64(l.cstride) * j;
    u8* urow = block + l.uoff + u64(l.cstride) * j;
    for (u32 i = 0; i < w / 2; i++) {
      i32 v[4], u[4];
      toyuv(s0[2 * i], &y0[2 * i], &v[0], &u[0]);
      toyuv(s0[2 * i + 1], &y0[2 * i + 1], &v[1], &u[1]);
      toyuv(s1[2 * i], &y1[2 * i], &v[2], &u[2]);
      toyuv(s1[2 * i + 1], &y1[2 * i + 1], &v[3], &u[3]);
      vrow[i] = static_cast<u8>((v[0] + v[1] + v[2] + v[3]) >> 2);
      urow[i] = static_cast<u8>((u[0] + u[1] + u[2] + u[3]) >> 2);
    }
  }
  memory_tfree(im->memory, im->pixels);
  im->pixels = block;
  im->datasize = static_cast<u32>(n);
  im->fmt = PIXFMT_4411;
}

void image_4411to888_temp(image* im) {
  if (im->memtype == IMAGE_MEMTEMP) to888(im, IMAGE_MEMTEMP);
}

void image_4411to888_t4(image* im) {
  if (im->memtype == IMAGE_MEMDYNAMIC) to888(im, IMAGE_MEMDYNAMIC);
}
