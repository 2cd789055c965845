// swrast: the pixel kernels (row copies, doubling, 2x2 averaging, row blends)
// and the row loops of the hot blits. Each has an SSE2 path (the x86-64
// baseline) beside a plain loop written from the arithmetic it must match;
// swrast_setscalar(true) selects the plain loops.
//
// Non-temporal stores are fenced inside the kernel that issues them, so that
// no caller has to know before handing the pixels to another thread.
#include <cstring>

#include "graphics/swrast.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#define SWRAST_SSE2 1
#else
#define SWRAST_SSE2 0
#endif

#if SWRAST_SSE2
namespace {

inline bool aligned16(const void* p) { return (reinterpret_cast<uintptr_t>(p) & 15) == 0; }

}  // namespace
#endif

// ---- copies -----------------------------------------------------------------------

void swrast_copydwords(const u32* src, u32* dst, u32 n) {
  u32 i = 0;
  for (; i + 2 <= n; i += 2) {
    u64 v;
    memcpy(&v, src + i, 8);
    memcpy(dst + i, &v, 8);
  }
  if (i < n) dst[i] = src[i];
}

#if SWRAST_SSE2
namespace {
template <bool LoadAligned, bool StoreAligned>
void copy128(const void* src, void* dst, u32 n) {
  const char* s = static_cast<const char*>(src);
  char* d = static_cast<char*>(dst);
  for (u32 b = 0; b < n; b++, s += 128, d += 128) {
    _mm_prefetch(s + 128, _MM_HINT_NTA);
    _mm_prefetch(s + 224, _MM_HINT_NTA);
    __m128i v[8];
    for (int k = 0; k < 8; k++) {
      const __m128i* p = reinterpret_cast<const __m128i*>(s + 16 * k);
      v[k] = LoadAligned ? _mm_load_si128(p) : _mm_loadu_si128(p);
    }
    for (int k = 0; k < 8; k++) {
      __m128i* p = reinterpret_cast<__m128i*>(d + 16 * k);
      if (StoreAligned) {
        _mm_store_si128(p, v[k]);
      } else {
        _mm_storeu_si128(p, v[k]);
      }
    }
  }
}
}  // namespace
void swrast_copy128aligned(const void* src, void* dst, u32 n) { copy128<true, true>(src, dst, n); }
void swrast_copy128unaligned(const void* src, void* dst, u32 n) { copy128<false, false>(src, dst, n); }
void swrast_copy128srcaligned(const void* src, void* dst, u32 n) { copy128<true, false>(src, dst, n); }
#else
void swrast_copy128aligned(const void* src, void* dst, u32 n) { memcpy(dst, src, static_cast<size_t>(n) * 128); }
void swrast_copy128unaligned(const void* src, void* dst, u32 n) { memcpy(dst, src, static_cast<size_t>(n) * 128); }
void swrast_copy128srcaligned(const void* src, void* dst, u32 n) { memcpy(dst, src, static_cast<size_t>(n) * 128); }
#endif

void swrast_copyrect(const u32* src, u32* dst, u32 w, u32 h, u32 dstpitch, u32 srcpitch) {
  const char* s = reinterpret_cast<const char*>(src);
  char* d = reinterpret_cast<char*>(dst);
  for (u32 j = 0; j < h; j++, s += srcpitch, d += dstpitch)
    swrast_copydwords(reinterpret_cast<const u32*>(s), reinterpret_cast<u32*>(d), w);
}

void swrast_copyrows32_scalar(swrast* sw, i32 dx, i32 dy, i32 sx, i32 sy, i32 w, i32 h) {
  for (i32 j = 0; j < h; j++)
    memcpy(sw->dst.pixels32 + static_cast<u64>(dy + j) * sw->dst.pitch + dx,
           sw->src.pixels32 + static_cast<u64>(sy + j) * sw->src.pitch + sx, static_cast<size_t>(w) * 4);
}

void swrast_copyrows32(swrast* sw, i32 dx, i32 dy, i32 sx, i32 sy, i32 w, i32 h) {
  if (swrast_scalar() || !SWRAST_SSE2) return swrast_copyrows32_scalar(sw, dx, dy, sx, sy, w, h);
  if (w <= 0 || h <= 0) return;
  u32 n = static_cast<u32>(w), blocks = n / 32, rest = n % 32;
  for (i32 j = 0; j < h; j++) {
    const u32* s = sw->src.pixels32 + static_cast<u64>(sy + j) * sw->src.pitch + sx;
    u32* d = sw->dst.pixels32 + static_cast<u64>(dy + j) * sw->dst.pitch + dx;
    if (n < 64) {
      swrast_copydwords(s, d, n);
      continue;
    }
    u32 ms = reinterpret_cast<uintptr_t>(s) & 15, md = reinterpret_cast<uintptr_t>(d) & 15;
    if (ms == 0 && md == 0) {
      swrast_copy128aligned(s, d, blocks);
    } else if (ms == 0) {
      swrast_copy128srcaligned(s, d, blocks);
    } else if (ms == md && rest >= 4 && (ms & 3) == 0) {
      // Lead pixels up to the alignment, aligned blocks from there; the tail
      // below starts at blocks * 32 and so rewrites a few of the same pixels.
      u32 lead = (16 - ms) / 4;
      swrast_copydwords(s, d, lead);
      swrast_copy128aligned(s + lead, d + lead, blocks);
    } else {
      swrast_copy128unaligned(s, d, blocks);
    }
    swrast_copydwords(s + blocks * 32, d + blocks * 32, rest);
  }
}

void swrast_blt888to565(const u32* src, u16* dst, u32 n) {
  u32 i = 0;
  for (; i + 8 <= n; i += 8)
    for (u32 k = 0; k < 8; k++) dst[i + k] = static_cast<u16>(swrast_to565(src[i + k]));
  for (; i < n; i++) dst[i] = static_cast<u16>(swrast_to565(src[i]));
}

// ---- doubling and halving ---------------------------------------------------------

void swrast_pixeldouble_scalar(const u32* src, u32* dst, u32 w, u32 h, u32 dstpitch) {
  for (u32 j = 0; j < h; j++) {
    u32* d0 = reinterpret_cast<u32*>(reinterpret_cast<char*>(dst) + static_cast<u64>(2 * j) * dstpitch);
    u32* d1 = reinterpret_cast<u32*>(reinterpret_cast<char*>(d0) + dstpitch);
    const u32* s = src + static_cast<u64>(j) * w;
    for (u32 i = 0; i < w; i++) d0[2 * i] = d0[2 * i + 1] = d1[2 * i] = d1[2 * i + 1] = s[i];
  }
}

void swrast_pixeldouble(const u32* src, u32* dst, u32 w, u32 h, u32 dstpitch) {
#if SWRAST_SSE2
  if (!swrast_scalar()) {
    for (u32 j = 0; j < h; j++) {
      u32* d0 = reinterpret_cast<u32*>(reinterpret_cast<char*>(dst) + static_cast<u64>(2 * j) * dstpitch);
      u32* d1 = reinterpret_cast<u32*>(reinterpret_cast<char*>(d0) + dstpitch);
      const u32* s = src + static_cast<u64>(j) * w;
      bool nt = aligned16(d0) && aligned16(d1);
      u32 i = 0;
      for (; i + 4 <= w; i += 4) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        __m128i lo = _mm_unpacklo_epi32(v, v), hi = _mm_unpackhi_epi32(v, v);
        __m128i* a = reinterpret_cast<__m128i*>(d0 + 2 * i);
        __m128i* b = reinterpret_cast<__m128i*>(d1 + 2 * i);
        if (nt) {
          _mm_stream_si128(a, lo);
          _mm_stream_si128(a + 1, hi);
          _mm_stream_si128(b, lo);
          _mm_stream_si128(b + 1, hi);
        } else {
          _mm_storeu_si128(a, lo);
          _mm_storeu_si128(a + 1, hi);
          _mm_storeu_si128(b, lo);
          _mm_storeu_si128(b + 1, hi);
        }
      }
      for (; i < w; i++) d0[2 * i] = d0[2 * i + 1] = d1[2 * i] = d1[2 * i + 1] = s[i];
    }
    _mm_sfence();
    return;
  }
#endif
  swrast_pixeldouble_scalar(src, dst, w, h, dstpitch);
}

void swrast_quadavg_scalar(const u32* src, u32* dst, u32 w, u32 h, u32 dstpitch, u32 srcpitch) {
  for (u32 j = 0; j < h; j++) {
    const u8* s0 = reinterpret_cast<const u8*>(src) + static_cast<u64>(2 * j) * srcpitch;
    const u8* s1 = s0 + srcpitch;
    u8* d = reinterpret_cast<u8*>(dst) + static_cast<u64>(j) * dstpitch;
    for (u32 i = 0; i < 4 * w; i++) {
      u32 k = (i / 4) * 8 + i % 4;
      u32 sum = s0[k] + s0[k + 4] + s1[k] + s1[k + 4];
      d[i] = static_cast<u8>((sum > 0xFFFF ? 0xFFFF : sum) >> 2);
    }
  }
}

void swrast_quadavg(const u32* src, u32* dst, u32 w, u32 h, u32 dstpitch, u32 srcpitch) {
#if SWRAST_SSE2
  if (!swrast_scalar()) {
    const __m128i z = _mm_setzero_si128();
    for (u32 j = 0; j < h; j++) {
      const u32* s0 =
          reinterpret_cast<const u32*>(reinterpret_cast<const char*>(src) + static_cast<u64>(2 * j) * srcpitch);
      const u32* s1 = reinterpret_cast<const u32*>(reinterpret_cast<const char*>(s0) + srcpitch);
      u32* d = reinterpret_cast<u32*>(reinterpret_cast<char*>(dst) + static_cast<u64>(j) * dstpitch);
      u32 i = 0;
      for (; i + 2 <= w; i += 2) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s0 + 2 * i));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s1 + 2 * i));
        __m128i lo = _mm_adds_epu16(_mm_unpacklo_epi8(a, z), _mm_unpacklo_epi8(b, z));
        __m128i hi = _mm_adds_epu16(_mm_unpackhi_epi8(a, z), _mm_unpackhi_epi8(b, z));
        // lo holds pixels 0 and 1 of the pair, hi pixels 2 and 3: add the halves.
        __m128i sl = _mm_adds_epu16(lo, _mm_shuffle_epi32(lo, 0x4E));
        __m128i sh = _mm_adds_epu16(hi, _mm_shuffle_epi32(hi, 0x4E));
        __m128i r = _mm_srli_epi16(_mm_unpacklo_epi64(sl, sh), 2);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(d + i), _mm_packus_epi16(r, r));
      }
      if (i < w) swrast_quadavg_scalar(s0 + 2 * i, d + i, w - i, 1, dstpitch, srcpitch);
    }
    return;
  }
#endif
  swrast_quadavg_scalar(src, dst, w, h, dstpitch, srcpitch);
}

#if SWRAST_SSE2
namespace {
// Four pixels of two rows weighed per byte: (a * wa + b * wb) >> 8, the sum in 16 bits.
inline __m128i weigh4(const u32* a, const u32* b, __m128i wa, __m128i wb) {
  const __m128i z = _mm_setzero_si128();
  __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
  __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
  __m128i lo =
      _mm_add_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(x, z), wa), _mm_mullo_epi16(_mm_unpacklo_epi8(y, z), wb));
  __m128i hi =
      _mm_add_epi16(_mm_mullo_epi16(_mm_unpackhi_epi8(x, z), wa), _mm_mullo_epi16(_mm_unpackhi_epi8(y, z), wb));
  return _mm_packus_epi16(_mm_srli_epi16(lo, 8), _mm_srli_epi16(hi, 8));
}
}  // namespace
#endif

// ---- row blends ---------------------------------------------------------------------

void swrast_blend2rows_scalar(const u32* src, const u32* src2, u32* dst, u32 n, u32 weight, u32 weight2) {
  u32 w1 = weight & 0xFFFF, w2 = weight2 & 0xFFFF;
  for (u32 i = 0; i < 2 * n; i++) {
    u32 s = src[i], t = src2[i], r = 0;
    for (u32 sh = 0; sh < 32; sh += 8)
      r |= ((((((s >> sh) & 0xFF) * w1) + (((t >> sh) & 0xFF) * w2)) & 0xFFFF) >> 8) << sh;
    dst[i] = r;
  }
}

void swrast_blend2rows(const u32* src, const u32* src2, u32* dst, u32 n, u32 weight, u32 weight2) {
#if SWRAST_SSE2
  if (!swrast_scalar()) {
    __m128i w1 = _mm_set1_epi16(static_cast<i16>(weight & 0xFFFF)),
            w2 = _mm_set1_epi16(static_cast<i16>(weight2 & 0xFFFF));
    u32 i = 0, m = 2 * n;
    for (; i + 4 <= m; i += 4) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), weigh4(src + i, src2 + i, w1, w2));
    }
    if (i < m) swrast_blend2rows_scalar(src + i, src2 + i, dst + i, (m - i) / 2, weight, weight2);
    return;
  }
#endif
  swrast_blend2rows_scalar(src, src2, dst, n, weight, weight2);
}

#if SWRAST_SSE2
namespace {

// The packed-word blend of four pixels, worked as the plain loop works it:
// red with blue and green with alpha in the two 16-bit halves of each pixel,
// two channels per product. Red and green keep the sum of their products;
// blue drops the fraction of each product before the sum (the low byte of the
// source product is cut off, so the shift after the sum truncates both).
// a2 holds each pixel's weight in both of its halves; the alpha byte ends 0.
inline __m128i blendpacked(__m128i s, __m128i d, __m128i a2) {
  const __m128i rbmask = _mm_set1_epi32(0x00FF00FF), gmask = _mm_set1_epi32(0x0000FF00);
  const __m128i bluecut = _mm_set1_epi32(static_cast<i32>(0xFFFFFF00u));
  __m128i b2 = _mm_sub_epi16(rbmask, a2);
  __m128i rbs = _mm_mullo_epi16(_mm_and_si128(s, rbmask), a2);
  __m128i rbd = _mm_mullo_epi16(_mm_and_si128(d, rbmask), b2);
  __m128i rb = _mm_srli_epi16(_mm_add_epi16(_mm_and_si128(rbs, bluecut), rbd), 8);
  __m128i gs = _mm_mullo_epi16(_mm_srli_epi16(s, 8), a2);
  __m128i gd = _mm_mullo_epi16(_mm_srli_epi16(d, 8), b2);
  return _mm_or_si128(rb, _mm_and_si128(_mm_add_epi16(gs, gd), gmask));
}

// Weights 0..255 in the low byte of each 32-bit lane, copied into both halves.
inline __m128i halves(__m128i a32) { return _mm_or_si128(a32, _mm_slli_epi32(a32, 16)); }

inline __m128i select(__m128i mask, __m128i a, __m128i b) {
  return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
}

// The alpha byte of each pixel in both of its halves.
inline __m128i alphahalves(__m128i s) {
  return _mm_shufflehi_epi16(_mm_shufflelo_epi16(_mm_srli_epi16(s, 8), 0xF5), 0xF5);
}

// The sign bit of each byte set where an alpha of a (the alphas of eight
// pixels, each twice) is a threshold, below 6 or above 250: (a - 134) mod 256
// as a signed byte is then 117 or more.
inline int thresholds(__m128i a) {
  a = _mm_sub_epi8(a, _mm_set1_epi8(static_cast<char>(134)));
  return _mm_movemask_epi8(_mm_cmpgt_epi8(a, _mm_set1_epi8(116)));
}

// Four pixels, some at a threshold: kept, copied whole, or blended.
inline void alphamixed4(__m128i sv, __m128i a2, u32* d) {
  __m128i* dp = reinterpret_cast<__m128i*>(d);
  __m128i dv = _mm_loadu_si128(dp);
  __m128i keep = _mm_cmpgt_epi16(_mm_set1_epi16(6), a2), copy = _mm_cmpgt_epi16(a2, _mm_set1_epi16(250));
  __m128i r = select(copy, sv, blendpacked(sv, dv, a2));
  _mm_storeu_si128(dp, select(keep, dv, r));
}

// Out of line, so that the common path keeps its own constants in registers.
__attribute__((noinline)) void alphamixed8(__m128i s0, __m128i s1, __m128i a0, __m128i a1, u32* d) {
  alphamixed4(s0, a0, d);
  alphamixed4(s1, a1, d + 4);
}

// Eight pixels; one test tells whether any alpha is a threshold, and whether
// all are (opaque and clear areas).
inline void alpha8(const u32* s, u32* d) {
  __m128i s0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
  __m128i s1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4));
  __m128i a0 = alphahalves(s0), a1 = alphahalves(s1), a = _mm_packus_epi16(a0, a1);
  __m128i* dp = reinterpret_cast<__m128i*>(d);
  int t = thresholds(a);
  if (t == 0) {
    _mm_storeu_si128(dp, blendpacked(s0, _mm_loadu_si128(dp), a0));
    _mm_storeu_si128(dp + 1, blendpacked(s1, _mm_loadu_si128(dp + 1), a1));
    return;
  }
  if (t == 0xFFFF) {
    int high = _mm_movemask_epi8(a);
    if (high == 0) return;
    if (high == 0xFFFF) {
      _mm_storeu_si128(dp, s0);
      _mm_storeu_si128(dp + 1, s1);
      return;
    }
  }
  alphamixed8(s0, s1, a0, a1, d);
}

}  // namespace
#endif

void swrast_rowalpha_scalar(const u32* s, u32* d, u32 n) {
  for (u32 i = 0; i < n; i++) {
    u32 p = s[i], a = p >> 24;
    if (a >= 251) {
      d[i] = p;
    } else if (a >= 6) {
      d[i] = swrast_blend(p, d[i], a);
    }
  }
}

void swrast_rowalpha(const u32* s, u32* d, u32 n) { swrast_rowalphaahead(s, d, n, nullptr, nullptr); }

void swrast_rowalphaahead(const u32* s, u32* d, u32 n, const u32* snext, const u32* dnext) {
#if SWRAST_SSE2
  if (!swrast_scalar()) {
    // Blends seldom fit the caches (a full screen, or narrow rows spread over
    // a frame): the pixels a kilobyte ahead are asked for, on this row as far
    // as it reaches and on the next one after that.
    const u32* row = s;
    const u32* end8 = s + (n & ~7u);
    const u32* fetchend = s + ((n > 256 ? n - 256 : 0) & ~7u);
    for (; s != fetchend; s += 8, d += 8) {
      _mm_prefetch(reinterpret_cast<const char*>(s + 256), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(d + 256), _MM_HINT_T0);
      alpha8(s, d);
    }
    if (snext != nullptr) {
      // Pixel k of this row asks for pixel k + 256 - n of the next.
      ptrdiff_t k = (s - row) + 256 - static_cast<ptrdiff_t>(n);
      for (; s != end8; s += 8, d += 8, k += 8) {
        _mm_prefetch(reinterpret_cast<const char*>(snext + k), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(dnext + k), _MM_HINT_T0);
        alpha8(s, d);
      }
    }
    for (; s != end8; s += 8, d += 8) alpha8(s, d);
    if (n & 4) {
      __m128i sv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
      alphamixed4(sv, alphahalves(sv), d);
      s += 4;
      d += 4;
    }
    swrast_rowalpha_scalar(s, d, n & 3);
    return;
  }
#endif
  (void)snext;
  (void)dnext;
  swrast_rowalpha_scalar(s, d, n);
}

void swrast_rowfixedalphazero_scalar(const u32* s, u32* d, u32 n, u32 a) {
  for (u32 i = 0; i < n; i++)
    if (s[i] != 0) d[i] = swrast_blend(s[i], d[i], a);
}

void swrast_rowfixedalphazero(const u32* s, u32* d, u32 n, u32 a) {
#if SWRAST_SSE2
  if (!swrast_scalar()) {
    u32 i = 0;
    __m128i av = _mm_set1_epi16(static_cast<i16>(a & 0xFF));
    const __m128i z = _mm_setzero_si128();
    for (; i + 4 <= n; i += 4) {
      __m128i sv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
      __m128i dv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
      __m128i key = _mm_cmpeq_epi32(sv, z);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), select(key, dv, blendpacked(sv, dv, av)));
    }
    swrast_rowfixedalphazero_scalar(s + i, d + i, n - i, a);
    return;
  }
#endif
  swrast_rowfixedalphazero_scalar(s, d, n, a);
}

void swrast_rowcoverage_scalar(const u8* c, u32* d, u32 n, u32 colour) {
  for (u32 i = 0; i < n; i++) {
    if (c[i] >= 251) {
      d[i] = colour;
    } else if (c[i] > 5) {
      d[i] = swrast_blend(colour, d[i], c[i]);
    }
  }
}

void swrast_rowcoverage(const u8* c, u32* d, u32 n, u32 colour) {
#if SWRAST_SSE2
  if (!swrast_scalar()) {
    u32 i = 0;
    const __m128i z = _mm_setzero_si128(), c250 = _mm_set1_epi32(250), six = _mm_set1_epi32(6);
    __m128i col = _mm_set1_epi32(static_cast<i32>(colour));
    for (; i + 4 <= n; i += 4) {
      u32 four;
      memcpy(&four, c + i, 4);
      if (four == 0) continue;
      __m128i a = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<i32>(four)), z), z);
      __m128i keep = _mm_cmpgt_epi32(six, a);
      __m128i copy = _mm_cmpgt_epi32(a, c250);
      __m128i dv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
      __m128i r = select(copy, col, blendpacked(col, dv, halves(a)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), select(keep, dv, r));
    }
    swrast_rowcoverage_scalar(c + i, d + i, n - i, colour);
    return;
  }
#endif
  swrast_rowcoverage_scalar(c, d, n, colour);
}

// ---- bilinear rows ------------------------------------------------------------------

void swrast_rowbilinearh_scalar(const u32* row, const i32* ix, const u8* fx, u32* out, u32 n) {
  for (u32 k = 0; k < n; k++) {
    u32 p0 = row[ix[k]], p1 = row[ix[k] + 1], f = fx[k], r = 0;
    for (u32 sh = 0; sh < 32; sh += 8)
      r |= (((((p0 >> sh) & 0xFF) * (256 - f)) + (((p1 >> sh) & 0xFF) * f)) >> 8) << sh;
    out[k] = r;
  }
}

void swrast_rowbilinearh(const u32* row, const i32* ix, const u8* fx, u32* out, u32 n) {
#if SWRAST_SSE2
  if (!swrast_scalar()) {
    const __m128i z = _mm_setzero_si128(), c256 = _mm_set1_epi16(256);
    u32 k = 0;
    for (; k + 4 <= n; k += 4) {
      // The four weights, each spread over the four lanes of its output.
      u32 f4;
      memcpy(&f4, fx + k, 4);
      __m128i f16 = _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<i32>(f4)), z);
      __m128i pairs = _mm_unpacklo_epi16(f16, f16);
      __m128i fa = _mm_unpacklo_epi32(pairs, pairs), fb = _mm_unpackhi_epi32(pairs, pairs);
      __m128i v[2];
      for (u32 h = 0; h < 2; h++) {
        __m128i q0 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + ix[k + 2 * h]));
        __m128i q1 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + ix[k + 2 * h + 1]));
        // left pixels of both outputs, then right pixels of both
        __m128i both = _mm_unpacklo_epi32(q0, q1);  // l0 l1 r0 r1
        __m128i l = _mm_unpacklo_epi8(both, z), r = _mm_unpackhi_epi8(both, z);
        __m128i f = h == 0 ? fa : fb;
        v[h] = _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(l, _mm_sub_epi16(c256, f)), _mm_mullo_epi16(r, f)), 8);
      }
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), _mm_packus_epi16(v[0], v[1]));
    }
    swrast_rowbilinearh_scalar(row, ix + k, fx + k, out + k, n - k);
    return;
  }
#endif
  swrast_rowbilinearh_scalar(row, ix, fx, out, n);
}

void swrast_rowbilinearv_scalar(const u32* top, const u32* bottom, u32* out, u32 n, u32 fy) {
  for (u32 k = 0; k < n; k++) {
    u32 a = top[k], b = bottom[k], r = 0;
    for (u32 sh = 0; sh < 24; sh += 8)
      r |= (((((a >> sh) & 0xFF) * (256 - fy)) + (((b >> sh) & 0xFF) * fy)) >> 8) << sh;
    out[k] = r;
  }
}

void swrast_rowbilinearv(const u32* top, const u32* bottom, u32* out, u32 n, u32 fy) {
#if SWRAST_SSE2
  if (!swrast_scalar()) {
    const __m128i noalpha = _mm_set1_epi32(0xFFFFFF);
    __m128i wb = _mm_set1_epi16(static_cast<i16>(fy)), wt = _mm_set1_epi16(static_cast<i16>(256 - fy));
    u32 k = 0;
    for (; k + 4 <= n; k += 4) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k),
                       _mm_and_si128(weigh4(top + k, bottom + k, wt, wb), noalpha));
    }
    swrast_rowbilinearv_scalar(top + k, bottom + k, out + k, n - k, fy);
    return;
  }
#endif
  swrast_rowbilinearv_scalar(top, bottom, out, n, fy);
}
