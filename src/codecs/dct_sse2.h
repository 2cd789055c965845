// dct sse2: the 128-bit helpers the block transforms share. Every product
// keeps the low 32 bits, as the scalar u32 forms do, so that both forms give
// the same bits.
#pragma once
#if defined(__SSE2__)
#include <emmintrin.h>

#include "runtime/types.h"

inline __m128i dct_k32(u32 v) { return _mm_set1_epi32(static_cast<int>(v)); }
// A multiplier for dct_mulk: the constant in both 16-bit halves of each lane.
inline __m128i dct_k16(u32 v) { return _mm_set1_epi16(static_cast<short>(v)); }

// a * k for a 16-bit constant k: a = hi * 2^16 + lo gives
// a * k = lo * k + (hi * k) << 16, each half product from the 16-bit multiplies.
inline __m128i dct_mulk(__m128i a, __m128i k) {
  return _mm_add_epi32(_mm_mullo_epi16(a, k), _mm_slli_epi32(_mm_mulhi_epu16(a, k), 16));
}

// a * k for any 32-bit constant, from its two 16-bit halves.
inline __m128i dct_mul32(__m128i a, u32 k) {
  return _mm_add_epi32(dct_mulk(a, dct_k16(k & 0xFFFF)), _mm_slli_epi32(dct_mulk(a, dct_k16(k >> 16)), 16));
}

inline void dct_transpose4(__m128i& a, __m128i& b, __m128i& c, __m128i& d) {
  const __m128i ab0 = _mm_unpacklo_epi32(a, b), ab1 = _mm_unpackhi_epi32(a, b);
  const __m128i cd0 = _mm_unpacklo_epi32(c, d), cd1 = _mm_unpackhi_epi32(c, d);
  a = _mm_unpacklo_epi64(ab0, cd0);
  b = _mm_unpackhi_epi64(ab0, cd0);
  c = _mm_unpacklo_epi64(ab1, cd1);
  d = _mm_unpackhi_epi64(ab1, cd1);
}

inline __m128i dct_load(const i32* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void dct_store(i32* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// Rows r0..r0+3 of a block as eight vectors, vector k holding column k.
inline void dct_loadrows4(const i32* block, u32 r0, __m128i* v) {
  for (u32 i = 0; i < 4; i++) {
    v[i] = dct_load(block + (r0 + i) * 8);
    v[4 + i] = dct_load(block + (r0 + i) * 8 + 4);
  }
  dct_transpose4(v[0], v[1], v[2], v[3]);
  dct_transpose4(v[4], v[5], v[6], v[7]);
}

// The inverse of dct_loadrows4 (v is changed).
inline void dct_storerows4(i32* block, u32 r0, __m128i* v) {
  dct_transpose4(v[0], v[1], v[2], v[3]);
  dct_transpose4(v[4], v[5], v[6], v[7]);
  for (u32 i = 0; i < 4; i++) {
    dct_store(block + (r0 + i) * 8, v[i]);
    dct_store(block + (r0 + i) * 8 + 4, v[4 + i]);
  }
}
#endif
