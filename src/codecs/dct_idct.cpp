// dct idct: the one integer inverse transform, its dequantiser and its stores.
// Two passes of the LL&M flow graph with 13-bit constants: columns (1024 added
// to the scaled DC term, shift 11, a column with no AC value gives 4 x DC),
// then rows (16 added to the first value, shift 18). Sums wrap in 32 bits in
// both forms, so the vector form matches the scalar one bit for bit.
#include "codecs/dct.h"

#include "codecs/dct_sse2.h"
#if DCT_HAVEAVX2
#include <immintrin.h>
#endif

namespace {

enum : u32 {
  K2446 = 2446,
  K3196 = 3196,
  K4433 = 4433,
  K6270 = 6270,
  K7373 = 7373,
  K9633 = 9633,
  K12299 = 12299,
  K15137 = 15137,
  K16069 = 16069,
  K16819 = 16819,
  K20995 = 20995,
  K25172 = 25172,
};

// One 1-D pass over v[0..7] (each read at stride apart); a is the even part's
// first term before the shift, so each pass supplies its own rounding.
inline void pass(const u32* v, u32 stride, u32 a0, u32* out) {
  const u32 d1 = v[stride], d2 = v[2 * stride], d3 = v[3 * stride], d4 = v[4 * stride];
  const u32 d5 = v[5 * stride], d6 = v[6 * stride], d7 = v[7 * stride];
  u32 z1 = (d2 + d6) * K4433;
  const u32 t2 = z1 - d6 * K15137, t3 = z1 + d2 * K6270;
  const u32 b = d4 << 13;
  const u32 t0 = a0 + b, t1 = a0 - b;
  const u32 t10 = t0 + t3, t13 = t0 - t3, t11 = t1 + t2, t12 = t1 - t2;
  u32 o0 = d7, o1 = d5, o2 = d3, o3 = d1;
  u32 z2 = o0 + o2, z3 = o1 + o3;
  z1 = (z2 + z3) * K9633;
  z2 = z1 - z2 * K16069;
  z3 = z1 - z3 * K3196;
  z1 = (0u - (o0 + o3)) * K7373;
  o0 = o0 * K2446 + z1 + z2;
  o3 = o3 * K12299 + z1 + z3;
  z1 = (0u - (o1 + o2)) * K20995;
  o1 = o1 * K16819 + z1 + z3;
  o2 = o2 * K25172 + z1 + z2;
  out[0] = t10 + o3;
  out[1] = t11 + o2;
  out[2] = t12 + o1;
  out[3] = t13 + o0;
  out[4] = t13 - o0;
  out[5] = t12 - o1;
  out[6] = t11 - o2;
  out[7] = t10 - o3;
}

inline i32 sar(u32 v, u32 n) { return static_cast<i32>(v) >> n; }

}  // namespace

void dct_idctcore_scalar(i32* block, i32* ws) {
  const u32* in = reinterpret_cast<const u32*>(block);
  for (u32 c = 0; c < 8; c++) {
    const u32* col = in + c;
    if ((col[8] | col[16] | col[24] | col[32] | col[40] | col[48] | col[56]) == 0) {
      const i32 dc = static_cast<i32>(col[0] << 2);
      for (u32 r = 0; r < 8; r++) ws[r * 8 + c] = dc;
      continue;
    }
    u32 o[8];
    pass(col, 8, (col[0] << 13) + 1024, o);
    for (u32 r = 0; r < 8; r++) ws[r * 8 + c] = sar(o[r], 11);
  }
  const u32* w = reinterpret_cast<const u32*>(ws);
  for (u32 r = 0; r < 8; r++) {
    const u32* row = w + r * 8;
    u32 o[8];
    pass(row, 1, (row[0] + 16) << 13, o);
    for (u32 k = 0; k < 8; k++) block[r * 8 + k] = sar(o[k], 18);
  }
}

#if defined(__SSE2__)
namespace {

__attribute__((always_inline)) inline void pass4(const __m128i* v, __m128i a0, __m128i* out) {
  const __m128i d1 = v[1], d2 = v[2], d3 = v[3], d4 = v[4], d5 = v[5], d6 = v[6], d7 = v[7];
  const __m128i z1 = dct_mulk(_mm_add_epi32(d2, d6), dct_k16(K4433));
  const __m128i t2 = _mm_sub_epi32(z1, dct_mulk(d6, dct_k16(K15137)));
  const __m128i t3 = _mm_add_epi32(z1, dct_mulk(d2, dct_k16(K6270)));
  const __m128i b = _mm_slli_epi32(d4, 13);
  const __m128i t0 = _mm_add_epi32(a0, b), t1 = _mm_sub_epi32(a0, b);
  const __m128i t10 = _mm_add_epi32(t0, t3), t13 = _mm_sub_epi32(t0, t3);
  const __m128i t11 = _mm_add_epi32(t1, t2), t12 = _mm_sub_epi32(t1, t2);
  __m128i z2 = _mm_add_epi32(d7, d3), z3 = _mm_add_epi32(d5, d1);
  const __m128i z5 = dct_mulk(_mm_add_epi32(z2, z3), dct_k16(K9633));
  z2 = _mm_sub_epi32(z5, dct_mulk(z2, dct_k16(K16069)));
  z3 = _mm_sub_epi32(z5, dct_mulk(z3, dct_k16(K3196)));
  // The two negative products of the graph are subtracted instead.
  const __m128i m1 = dct_mulk(_mm_add_epi32(d7, d1), dct_k16(K7373));
  const __m128i o0 = _mm_sub_epi32(_mm_add_epi32(dct_mulk(d7, dct_k16(K2446)), z2), m1);
  const __m128i o3 = _mm_sub_epi32(_mm_add_epi32(dct_mulk(d1, dct_k16(K12299)), z3), m1);
  const __m128i m2 = dct_mulk(_mm_add_epi32(d5, d3), dct_k16(K20995));
  const __m128i o1 = _mm_sub_epi32(_mm_add_epi32(dct_mulk(d5, dct_k16(K16819)), z3), m2);
  const __m128i o2 = _mm_sub_epi32(_mm_add_epi32(dct_mulk(d3, dct_k16(K25172)), z2), m2);
  out[0] = _mm_add_epi32(t10, o3);
  out[1] = _mm_add_epi32(t11, o2);
  out[2] = _mm_add_epi32(t12, o1);
  out[3] = _mm_add_epi32(t13, o0);
  out[4] = _mm_sub_epi32(t13, o0);
  out[5] = _mm_sub_epi32(t12, o1);
  out[6] = _mm_sub_epi32(t11, o2);
  out[7] = _mm_sub_epi32(t10, o3);
}

}  // namespace

void dct_idctcore_sse2(i32* block, i32* ws) {
  // Columns: four at a time, one vector per row.
  for (u32 half = 0; half < 8; half += 4) {
    __m128i v[8], o[8];
    for (u32 r = 0; r < 8; r++) v[r] = dct_load(block + r * 8 + half);
    __m128i ac = _mm_or_si128(_mm_or_si128(_mm_or_si128(v[1], v[2]), _mm_or_si128(v[3], v[4])),
                              _mm_or_si128(_mm_or_si128(v[5], v[6]), v[7]));
    const __m128i dconly = _mm_cmpeq_epi32(ac, _mm_setzero_si128());
    const __m128i dc = _mm_slli_epi32(v[0], 2);
    if (_mm_movemask_epi8(dconly) == 0xFFFF) {
      for (u32 r = 0; r < 8; r++) dct_store(ws + r * 8 + half, dc);
      continue;
    }
    pass4(v, _mm_add_epi32(_mm_slli_epi32(v[0], 13), dct_k32(1024)), o);
    for (u32 r = 0; r < 8; r++) {
      const __m128i full = _mm_srai_epi32(o[r], 11);
      dct_store(ws + r * 8 + half, _mm_or_si128(_mm_and_si128(dconly, dc), _mm_andnot_si128(dconly, full)));
    }
  }
  // Rows: four at a time, transposed so that each vector holds one column.
  for (u32 r0 = 0; r0 < 8; r0 += 4) {
    __m128i v[8], o[8];
    dct_loadrows4(ws, r0, v);
    pass4(v, _mm_slli_epi32(_mm_add_epi32(v[0], dct_k32(16)), 13), o);
    for (u32 k = 0; k < 8; k++) o[k] = _mm_srai_epi32(o[k], 18);
    dct_storerows4(block, r0, o);
  }
}

void dct_idctcore(i32* block, i32* ws) { dct_idctcore_sse2(block, ws); }

namespace {

// A pair of 16-bit constants for _mm_madd_epi16: a times the first input
// of each pair plus b times the second.
inline __m128i kpair(i32 a, i32 b) {
  return _mm_set1_epi32(static_cast<i32>(static_cast<u32>(b) << 16 | (a & 0xFFFF)));
}

// One 1-D pass over eight lanes of 16-bit inputs v[0..7], the flow graph
// multiplied out so that each output is a sum of products of the inputs
// themselves (the same polynomial, so the same value: nothing here leaves
// 32 bits for 16-bit inputs). round is added to the even part; lanes 0-3
// of output k go to lo[k], lanes 4-7 to hi[k], before the shift.
__attribute__((always_inline)) inline void pass16(const __m128i* v, __m128i round, __m128i* lo, __m128i* hi) {
#pragma GCC unroll 8
  for (u32 h = 0; h < 2; h++) {
    const __m128i p04 = h == 0 ? _mm_unpacklo_epi16(v[0], v[4]) : _mm_unpackhi_epi16(v[0], v[4]);
    const __m128i p26 = h == 0 ? _mm_unpacklo_epi16(v[2], v[6]) : _mm_unpackhi_epi16(v[2], v[6]);
    const __m128i p17 = h == 0 ? _mm_unpacklo_epi16(v[1], v[7]) : _mm_unpackhi_epi16(v[1], v[7]);
    const __m128i p35 = h == 0 ? _mm_unpacklo_epi16(v[3], v[5]) : _mm_unpackhi_epi16(v[3], v[5]);
    const __m128i t0 = _mm_add_epi32(_mm_madd_epi16(p04, kpair(8192, 8192)), round);
    const __m128i t1 = _mm_add_epi32(_mm_madd_epi16(p04, kpair(8192, -8192)), round);
    const __m128i t3 = _mm_madd_epi16(p26, kpair(K4433 + K6270, K4433));
    const __m128i t2 = _mm_madd_epi16(p26, kpair(K4433, K4433 - K15137));
    const __m128i t10 = _mm_add_epi32(t0, t3), t13 = _mm_sub_epi32(t0, t3);
    const __m128i t11 = _mm_add_epi32(t1, t2), t12 = _mm_sub_epi32(t1, t2);
    // The odd part: inputs 1 and 7, 3 and 5 in pairs.
    const __m128i o0 = _mm_add_epi32(_mm_madd_epi16(p17, kpair(2260, -11363)), _mm_madd_epi16(p35, kpair(-6436, 9633)));
    const __m128i o1 = _mm_add_epi32(_mm_madd_epi16(p17, kpair(6437, 9633)), _mm_madd_epi16(p35, kpair(-11362, 2261)));
    const __m128i o2 =
        _mm_add_epi32(_mm_madd_epi16(p17, kpair(9633, -6436)), _mm_madd_epi16(p35, kpair(-2259, -11362)));
    const __m128i o3 = _mm_add_epi32(_mm_madd_epi16(p17, kpair(11363, 2260)), _mm_madd_epi16(p35, kpair(9633, 6437)));
    __m128i* out = h == 0 ? lo : hi;
    out[0] = _mm_add_epi32(t10, o3);
    out[7] = _mm_sub_epi32(t10, o3);
    out[1] = _mm_add_epi32(t11, o2);
    out[6] = _mm_sub_epi32(t11, o2);
    out[2] = _mm_add_epi32(t12, o1);
    out[5] = _mm_sub_epi32(t12, o1);
    out[3] = _mm_add_epi32(t13, o0);
    out[4] = _mm_sub_epi32(t13, o0);
  }
}

__attribute__((always_inline)) inline void transpose8x16(const __m128i* w, __m128i* v) {
  const __m128i a0 = _mm_unpacklo_epi16(w[0], w[1]), a1 = _mm_unpackhi_epi16(w[0], w[1]);
  const __m128i a2 = _mm_unpacklo_epi16(w[2], w[3]), a3 = _mm_unpackhi_epi16(w[2], w[3]);
  const __m128i a4 = _mm_unpacklo_epi16(w[4], w[5]), a5 = _mm_unpackhi_epi16(w[4], w[5]);
  const __m128i a6 = _mm_unpacklo_epi16(w[6], w[7]), a7 = _mm_unpackhi_epi16(w[6], w[7]);
  const __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
  const __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
  const __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
  const __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
  v[0] = _mm_unpacklo_epi64(b0, b4);
  v[1] = _mm_unpackhi_epi64(b0, b4);
  v[2] = _mm_unpacklo_epi64(b1, b5);
  v[3] = _mm_unpackhi_epi64(b1, b5);
  v[4] = _mm_unpacklo_epi64(b2, b6);
  v[5] = _mm_unpackhi_epi64(b2, b6);
  v[6] = _mm_unpacklo_epi64(b3, b7);
  v[7] = _mm_unpackhi_epi64(b3, b7);
}

// The same pass for inputs whose values 4-7 are all 0 (a block whose values
// lie in its top-left 4 x 4): the products of the zero inputs left out.
__attribute__((always_inline)) inline void pass16four(const __m128i* v, __m128i round, __m128i* lo, __m128i* hi) {
#pragma GCC unroll 8
  for (u32 h = 0; h < 2; h++) {
    const __m128i p02 = h == 0 ? _mm_unpacklo_epi16(v[0], v[2]) : _mm_unpackhi_epi16(v[0], v[2]);
    const __m128i p13 = h == 0 ? _mm_unpacklo_epi16(v[1], v[3]) : _mm_unpackhi_epi16(v[1], v[3]);
    const __m128i t10 = _mm_add_epi32(_mm_madd_epi16(p02, kpair(8192, K4433 + K6270)), round);
    const __m128i t13 = _mm_add_epi32(_mm_madd_epi16(p02, kpair(8192, -(K4433 + K6270))), round);
    const __m128i t11 = _mm_add_epi32(_mm_madd_epi16(p02, kpair(8192, K4433)), round);
    const __m128i t12 = _mm_add_epi32(_mm_madd_epi16(p02, kpair(8192, -K4433)), round);
    const __m128i o0 = _mm_madd_epi16(p13, kpair(2260, -6436));
    const __m128i o1 = _mm_madd_epi16(p13, kpair(6437, -11362));
    const __m128i o2 = _mm_madd_epi16(p13, kpair(9633, -2259));
    const __m128i o3 = _mm_madd_epi16(p13, kpair(11363, 9633));
    __m128i* out = h == 0 ? lo : hi;
    out[0] = _mm_add_epi32(t10, o3);
    out[7] = _mm_sub_epi32(t10, o3);
    out[1] = _mm_add_epi32(t11, o2);
    out[6] = _mm_sub_epi32(t11, o2);
    out[2] = _mm_add_epi32(t12, o1);
    out[5] = _mm_sub_epi32(t12, o1);
    out[3] = _mm_add_epi32(t13, o0);
    out[4] = _mm_sub_epi32(t13, o0);
  }
}

// The column pass's results (shift 11) packed into 16-bit rows; false when
// one may have been cut (rare: such values mean pixels far outside 0..255).
__attribute__((always_inline)) inline bool columns16(const __m128i* lo, const __m128i* hi, __m128i* w) {
  __m128i most = _mm_set1_epi16(-32768), least = _mm_set1_epi16(32767);
#pragma GCC unroll 8
  for (u32 r = 0; r < 8; r++) {
    w[r] = _mm_packs_epi32(_mm_srai_epi32(lo[r], 11), _mm_srai_epi32(hi[r], 11));
    most = _mm_max_epi16(most, w[r]);
    least = _mm_min_epi16(least, w[r]);
  }
  const __m128i cut =
      _mm_or_si128(_mm_cmpeq_epi16(most, _mm_set1_epi16(32767)), _mm_cmpeq_epi16(least, _mm_set1_epi16(-32768)));
  return _mm_movemask_epi8(cut) == 0;
}

// The row pass's results (shift 18; lo and hi hold column k of rows 0-3
// and 4-7) as bytes into the rows of dst.
__attribute__((always_inline)) inline void storerows(const __m128i* lo, const __m128i* hi, u8* dst, u32 stride) {
  __m128i w[8];
#pragma GCC unroll 8
  for (u32 k = 0; k < 8; k++) w[k] = _mm_packs_epi32(_mm_srai_epi32(lo[k], 18), _mm_srai_epi32(hi[k], 18));
  // Bytes: w[k] holds column k of rows 0-7; turned back into rows.
  __m128i c[4];
#pragma GCC unroll 8
  for (u32 k = 0; k < 4; k++) {
    const __m128i b = _mm_packus_epi16(w[2 * k], w[2 * k + 1]);
    c[k] = _mm_unpacklo_epi8(b, _mm_srli_si128(b, 8));
  }
  const __m128i l01 = _mm_unpacklo_epi16(c[0], c[1]), h01 = _mm_unpackhi_epi16(c[0], c[1]);
  const __m128i l23 = _mm_unpacklo_epi16(c[2], c[3]), h23 = _mm_unpackhi_epi16(c[2], c[3]);
  const __m128i rows[4] = {_mm_unpacklo_epi32(l01, l23), _mm_unpackhi_epi32(l01, l23), _mm_unpacklo_epi32(h01, h23),
                           _mm_unpackhi_epi32(h01, h23)};
#pragma GCC unroll 8
  for (u32 k = 0; k < 4; k++) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + u64(2 * k) * stride), rows[k]);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + u64(2 * k + 1) * stride), _mm_srli_si128(rows[k], 8));
  }
}

// The rows of a block as eight vectors of 16-bit values, transformed and
// stored; false (nothing stored) when a column result leaves 16 bits.
__attribute__((always_inline)) inline bool idct16(__m128i* v, u8* dst, u32 stride, i32 bias) {
  __m128i w[8], lo[8], hi[8];
  // Columns: one vector per row of the block, all eight columns at once.
  pass16(v, dct_k32(1024), lo, hi);
  if (!columns16(lo, hi, w)) return false;
  // Rows: transposed, so that vector k holds column k of every row. The
  // bias joins the rounding term (the sums stay below 2^31).
  transpose8x16(w, v);
  pass16(v, dct_k32(static_cast<u32>(16 + 32 * bias) << 13), lo, hi);
  storerows(lo, hi, dst, stride);
  return true;
}

// The same for a block whose values lie in rows and columns 0-3 (v[0..3]).
__attribute__((always_inline)) inline bool idct16four(__m128i* v, u8* dst, u32 stride, i32 bias) {
  __m128i w[8], lo[8], hi[8];
  pass16four(v, dct_k32(1024), lo, hi);
  if (!columns16(lo, hi, w)) return false;
  // Columns 4-7 of every row stay 0: only columns 0-3 are turned into vectors.
  const __m128i a0 = _mm_unpacklo_epi16(w[0], w[1]), a2 = _mm_unpacklo_epi16(w[2], w[3]);
  const __m128i a4 = _mm_unpacklo_epi16(w[4], w[5]), a6 = _mm_unpacklo_epi16(w[6], w[7]);
  const __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
  const __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
  v[0] = _mm_unpacklo_epi64(b0, b4);
  v[1] = _mm_unpackhi_epi64(b0, b4);
  v[2] = _mm_unpacklo_epi64(b1, b5);
  v[3] = _mm_unpackhi_epi64(b1, b5);
  pass16four(v, dct_k32(static_cast<u32>(16 + 32 * bias) << 13), lo, hi);
  storerows(lo, hi, dst, stride);
  return true;
}

// The 32-bit transform of a block and its store: where 16 bits do not hold.
void idct32store(i32* block, u8* dst, u32 stride, i32 bias) {
  alignas(16) i32 ws[64];
  dct_idctcore_sse2(block, ws);
  dct_storeclamped(block, dst, stride, 8, 8, bias);
}

}  // namespace

void dct_idctstore16(const i16* block, u8* dst, u32 stride, i32 bias) {
  __m128i v[8];
  for (u32 r = 0; r < 8; r++) v[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + r * 8));
  if (idct16(v, dst, stride, bias)) return;
  alignas(16) i32 b[64];
  for (u32 i = 0; i < 64; i++) b[i] = block[i];
  idct32store(b, dst, stride, bias);
}

void dct_idctstore(i32* block, u8* dst, u32 stride, i32 bias) {
  __m128i v[8], most = _mm_set1_epi16(-32768), least = _mm_set1_epi16(32767);
  for (u32 r = 0; r < 8; r++) {
    v[r] = _mm_packs_epi32(dct_load(block + r * 8), dct_load(block + r * 8 + 4));
    most = _mm_max_epi16(most, v[r]);
    least = _mm_min_epi16(least, v[r]);
  }
  const __m128i cut =
      _mm_or_si128(_mm_cmpeq_epi16(most, _mm_set1_epi16(32767)), _mm_cmpeq_epi16(least, _mm_set1_epi16(-32768)));
  if (_mm_movemask_epi8(cut) == 0 && idct16(v, dst, stride, bias)) return;
  idct32store(block, dst, stride, bias);
}

#if DCT_HAVEAVX2
namespace {

// A pair of 16-bit constants for _mm256_madd_epi16, as kpair.
__attribute__((target("avx2"))) inline __m256i kpair8(i32 a, i32 b) {
  return _mm256_set1_epi32(static_cast<i32>(static_cast<u32>(b) << 16 | (a & 0xFFFF)));
}

// The 1-D pass of eight 16-bit inputs in pairs (0, 4), (2, 6), (1, 5) and
// (3, 7), interleaved, each 128-bit half of a vector for four of the eight
// lines: the products of pass16 in other pairs, the same sums.
__attribute__((target("avx2"), always_inline)) inline void pass8(__m256i p04, __m256i p26, __m256i p15, __m256i p37,
                                                                 __m256i round, __m256i* out) {
  const __m256i t0 = _mm256_add_epi32(_mm256_madd_epi16(p04, kpair8(8192, 8192)), round);
  const __m256i t1 = _mm256_add_epi32(_mm256_madd_epi16(p04, kpair8(8192, -8192)), round);
  const __m256i t3 = _mm256_madd_epi16(p26, kpair8(K4433 + K6270, K4433));
  const __m256i t2 = _mm256_madd_epi16(p26, kpair8(K4433, K4433 - K15137));
  const __m256i t10 = _mm256_add_epi32(t0, t3), t13 = _mm256_sub_epi32(t0, t3);
  const __m256i t11 = _mm256_add_epi32(t1, t2), t12 = _mm256_sub_epi32(t1, t2);
  const __m256i o0 =
      _mm256_add_epi32(_mm256_madd_epi16(p15, kpair8(2260, 9633)), _mm256_madd_epi16(p37, kpair8(-6436, -11363)));
  const __m256i o1 =
      _mm256_add_epi32(_mm256_madd_epi16(p15, kpair8(6437, 2261)), _mm256_madd_epi16(p37, kpair8(-11362, 9633)));
  const __m256i o2 =
      _mm256_add_epi32(_mm256_madd_epi16(p15, kpair8(9633, -11362)), _mm256_madd_epi16(p37, kpair8(-2259, -6436)));
  const __m256i o3 =
      _mm256_add_epi32(_mm256_madd_epi16(p15, kpair8(11363, 6437)), _mm256_madd_epi16(p37, kpair8(9633, 2260)));
  out[0] = _mm256_add_epi32(t10, o3);
  out[7] = _mm256_sub_epi32(t10, o3);
  out[1] = _mm256_add_epi32(t11, o2);
  out[6] = _mm256_sub_epi32(t11, o2);
  out[2] = _mm256_add_epi32(t12, o1);
  out[5] = _mm256_sub_epi32(t12, o1);
  out[3] = _mm256_add_epi32(t13, o0);
  out[4] = _mm256_sub_epi32(t13, o0);
}

// The same for inputs 4-7 all 0, in pairs (0, 2) and (1, 3).
__attribute__((target("avx2"), always_inline)) inline void pass8four(__m256i p02, __m256i p13, __m256i round,
                                                                     __m256i* out) {
  const __m256i t10 = _mm256_add_epi32(_mm256_madd_epi16(p02, kpair8(8192, K4433 + K6270)), round);
  const __m256i t13 = _mm256_add_epi32(_mm256_madd_epi16(p02, kpair8(8192, -(K4433 + K6270))), round);
  const __m256i t11 = _mm256_add_epi32(_mm256_madd_epi16(p02, kpair8(8192, K4433)), round);
  const __m256i t12 = _mm256_add_epi32(_mm256_madd_epi16(p02, kpair8(8192, -K4433)), round);
  const __m256i o0 = _mm256_madd_epi16(p13, kpair8(2260, -6436));
  const __m256i o1 = _mm256_madd_epi16(p13, kpair8(6437, -11362));
  const __m256i o2 = _mm256_madd_epi16(p13, kpair8(9633, -2259));
  const __m256i o3 = _mm256_madd_epi16(p13, kpair8(11363, 9633));
  out[0] = _mm256_add_epi32(t10, o3);
  out[7] = _mm256_sub_epi32(t10, o3);
  out[1] = _mm256_add_epi32(t11, o2);
  out[6] = _mm256_sub_epi32(t11, o2);
  out[2] = _mm256_add_epi32(t12, o1);
  out[5] = _mm256_sub_epi32(t12, o1);
  out[3] = _mm256_add_epi32(t13, o0);
  out[4] = _mm256_sub_epi32(t13, o0);
}

// Lines a and b of eight 16-bit values each ([a | b] halves of x, both
// lines' values for lines 0-3 in the low half of the result and 4-7 in the
// high one) interleaved: the input pair of pass8 for the second pass.
__attribute__((target("avx2"), always_inline)) inline __m256i pairof(__m256i x) {
  const __m256i order = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15, 0, 1, 8, 9, 2, 3, 10, 11,
                                         4, 5, 12, 13, 6, 7, 14, 15);
  return _mm256_shuffle_epi8(_mm256_permute4x64_epi64(x, 0xD8), order);
}

}  // namespace

bool dct_idctstorequant_avx2(const i16* coef, const i16* quant, u32 size, u8* dst, u32 stride, i32 bias) {
  // Two rows of the block to a vector, dequantised (the zero rows of a 4 x 4
  // block too, which costs less than a loop of its own); the products must
  // fit 16 bits.
  const bool four = size <= 4;
  __m256i r[4], fits = _mm256_set1_epi16(-1);
#pragma GCC unroll 4
  for (u32 i = 0; i < 4; i++) {
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(coef + 16 * i));
    const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(quant + 16 * i));
    r[i] = _mm256_mullo_epi16(c, q);
    fits = _mm256_and_si256(fits, _mm256_cmpeq_epi16(_mm256_mulhi_epi16(c, q), _mm256_srai_epi16(r[i], 15)));
  }
  if (_mm256_movemask_epi8(fits) != -1) return false;
  // Columns: lanes are columns 0-3 and 4-7 in the two halves.
  __m256i out[8];
  const __m256i round1 = _mm256_set1_epi32(1024);
  if (four) {
    const __m256i lo = _mm256_unpacklo_epi16(r[0], r[1]), hi = _mm256_unpackhi_epi16(r[0], r[1]);
    pass8four(_mm256_permute2x128_si256(lo, hi, 0x20), _mm256_permute2x128_si256(lo, hi, 0x31), round1, out);
  } else {
    const __m256i a = _mm256_unpacklo_epi16(r[0], r[2]), b = _mm256_unpackhi_epi16(r[0], r[2]);
    const __m256i c = _mm256_unpacklo_epi16(r[1], r[3]), d = _mm256_unpackhi_epi16(r[1], r[3]);
    pass8(_mm256_permute2x128_si256(a, b, 0x20), _mm256_permute2x128_si256(c, d, 0x20),
          _mm256_permute2x128_si256(a, b, 0x31), _mm256_permute2x128_si256(c, d, 0x31), round1, out);
  }
  // Rows k and k + 1 of the column results in 16 bits: a result at either
  // end of 16 bits may have been cut.
  __m256i w[4], most = _mm256_set1_epi16(-32768), least = _mm256_set1_epi16(32767);
#pragma GCC unroll 4
  for (u32 k = 0; k < 4; k++) {
    w[k] = _mm256_packs_epi32(_mm256_srai_epi32(out[2 * k], 11), _mm256_srai_epi32(out[2 * k + 1], 11));
    most = _mm256_max_epi16(most, w[k]);
    least = _mm256_min_epi16(least, w[k]);
  }
  const __m256i cut = _mm256_or_si256(_mm256_cmpeq_epi16(most, _mm256_set1_epi16(32767)),
                                      _mm256_cmpeq_epi16(least, _mm256_set1_epi16(-32768)));
  if (_mm256_movemask_epi8(cut) != 0) return false;
  // Transposed: x[i] holds column i of every row and, in its high half, column i + 4.
  const __m256i a = _mm256_unpacklo_epi16(w[0], w[1]), b = _mm256_unpackhi_epi16(w[0], w[1]);
  const __m256i c = _mm256_unpacklo_epi16(w[2], w[3]), d = _mm256_unpackhi_epi16(w[2], w[3]);
  const __m256i e = _mm256_unpacklo_epi16(a, b), f = _mm256_unpackhi_epi16(a, b);
  const __m256i g = _mm256_unpacklo_epi16(c, d), h = _mm256_unpackhi_epi16(c, d);
  const __m256i x[4] = {_mm256_unpacklo_epi64(e, g), _mm256_unpackhi_epi64(e, g), _mm256_unpacklo_epi64(f, h),
                        _mm256_unpackhi_epi64(f, h)};
  // Rows: lanes are rows 0-3 and 4-7. The bias joins the rounding term.
  const __m256i round2 = _mm256_set1_epi32(static_cast<i32>(static_cast<u32>(16 + 32 * bias) << 13));
  if (four)
    pass8four(pairof(_mm256_permute2x128_si256(x[0], x[2], 0x20)), pairof(_mm256_permute2x128_si256(x[1], x[3], 0x20)),
              round2, out);
  else
    pass8(pairof(x[0]), pairof(x[2]), pairof(x[1]), pairof(x[3]), round2, out);
  // Bytes: out[k] is column k of rows 0-3 and 4-7; each group of four
  // columns' bytes turned into rows.
  __m256i p[4];
#pragma GCC unroll 4
  for (u32 k = 0; k < 4; k++)
    p[k] = _mm256_packs_epi32(_mm256_srai_epi32(out[2 * k], 18), _mm256_srai_epi32(out[2 * k + 1], 18));
  const __m256i rowsof = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 0, 4, 8, 12, 1, 5, 9,
                                          13, 2, 6, 10, 14, 3, 7, 11, 15);
  const __m256i left = _mm256_shuffle_epi8(_mm256_packus_epi16(p[0], p[1]), rowsof);
  const __m256i right = _mm256_shuffle_epi8(_mm256_packus_epi16(p[2], p[3]), rowsof);
  const __m256i lo = _mm256_unpacklo_epi32(left, right), hi = _mm256_unpackhi_epi32(left, right);
  const __m128i rows[4] = {_mm256_castsi256_si128(lo), _mm256_castsi256_si128(hi), _mm256_extracti128_si256(lo, 1),
                           _mm256_extracti128_si256(hi, 1)};
#pragma GCC unroll 4
  for (u32 k = 0; k < 4; k++) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + u64(2 * k) * stride), rows[k]);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + u64(2 * k + 1) * stride), _mm_unpackhi_epi64(rows[k], rows[k]));
  }
  return true;
}
#endif

void dct_idctstorequant(const i16* coef, const i16* quant, u32 size, u8* dst, u32 stride, i32 bias) {
#if DCT_HAVEAVX2
  if (__builtin_cpu_supports("avx2") && dct_idctstorequant_avx2(coef, quant, size, dst, stride, bias)) return;
#endif
  dct_idctstorequant_sse2(coef, quant, size, dst, stride, bias);
}

void dct_idctstorequant_sse2(const i16* coef, const i16* quant, u32 size, u8* dst, u32 stride, i32 bias) {
  __m128i v[8], fits = _mm_set1_epi16(-1);
  const u32 rows = size <= 4 ? 4 : 8;
#pragma GCC unroll 8
  for (u32 r = 0; r < rows; r++) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(coef + r * 8));
    const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(quant + r * 8));
    v[r] = _mm_mullo_epi16(c, q);
    // The product fits 16 bits when its high half is the low half's sign.
    fits = _mm_and_si128(fits, _mm_cmpeq_epi16(_mm_mulhi_epi16(c, q), _mm_srai_epi16(v[r], 15)));
  }
  if (_mm_movemask_epi8(fits) == 0xFFFF &&
      (rows == 4 ? idct16four(v, dst, stride, bias) : idct16(v, dst, stride, bias)))
    return;
  alignas(16) i32 b[64];
  for (u32 i = 0; i < 64; i++) b[i] = coef[i] * quant[i];
  idct32store(b, dst, stride, bias);
}
#else
void dct_idctcore(i32* block, i32* ws) { dct_idctcore_scalar(block, ws); }

void dct_idctstore16(const i16* block, u8* dst, u32 stride, i32 bias) {
  i32 b[64];
  for (u32 i = 0; i < 64; i++) b[i] = block[i];
  dct_idctstore(b, dst, stride, bias);
}

void dct_idctstore(i32* block, u8* dst, u32 stride, i32 bias) {
  i32 ws[64];
  dct_idctcore_scalar(block, ws);
  dct_storeclamped(block, dst, stride, 8, 8, bias);
}

void dct_idctstorequant(const i16* coef, const i16* quant, u32, u8* dst, u32 stride, i32 bias) {
  i32 b[64];
  for (u32 i = 0; i < 64; i++) b[i] = coef[i] * quant[i];
  dct_idctstore(b, dst, stride, bias);
}
#endif

namespace {
// The scan position of each row-major index.
constexpr struct unzigzag {
  u8 pos[64];
  constexpr unzigzag() : pos() {
    for (u8 i = 0; i < 64; i++) pos[dct_zigzag[i]] = i;
  }
} kUnzigzag;
}  // namespace

u32 dct_dequantise(const i16* coef, const u16* qtable, u32 step, i32* block) {
  u32 ac = 0;
  if (qtable != nullptr) {
    for (u32 n = 0; n < 64; n++) {
      const u32 i = kUnzigzag.pos[n];
      block[n] = static_cast<i32>(u32(i32(coef[i])) * qtable[i]);
    }
    for (u32 i = 1; i < 64; i++) ac |= static_cast<u16>(coef[i]);
  } else {
    for (u32 n = 0; n < 64; n++) {
      const i32 c = coef[kUnzigzag.pos[n]];
      ac |= n != 0 ? static_cast<u16>(c) : 0;
      block[n] = static_cast<i32>(u32(c) * step);
    }
  }
  return ac;
}

void dct_storeclamped(const i32* block, u8* dst, u32 stride, u32 cols, u32 rows, i32 bias) {
#if defined(__SSE2__)
  if (cols == 8) {
    const __m128i b = _mm_set1_epi32(bias);
    for (u32 r = 0; r < rows; r++) {
      const __m128i lo = _mm_add_epi32(dct_load(block + r * 8), b), hi = _mm_add_epi32(dct_load(block + r * 8 + 4), b);
      const __m128i w = _mm_packs_epi32(lo, hi);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + u64(r) * stride), _mm_packus_epi16(w, w));
    }
    return;
  }
#endif
  for (u32 r = 0; r < rows; r++)
    for (u32 k = 0; k < cols; k++) {
      // Pass-2 results lie within +-2^13, so the bias cannot overflow.
      const i32 v = block[r * 8 + k] + bias;
      dst[u64(r) * stride + k] = static_cast<u8>(v < 0 ? 0 : v > 255 ? 255 : v);
    }
}

void dct_storelow8(const i32* block, u8* dst) {
  for (u32 i = 0; i < 64; i++) dst[i] = static_cast<u8>(block[i]);
}
