// dct idct: the one integer inverse transform, its dequantiser and its stores.
// Two passes of the LL&M flow graph with 13-bit constants: columns (1024 added
// to the scaled DC term, shift 11, a column with no AC value gives 4 x DC),
// then rows (16 added to the first value, shift 18). Sums wrap in 32 bits in
// both forms, so the vector form matches the scalar one bit for bit.
#include "codecs/dct.h"

#include "codecs/dct_sse2.h"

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
#else
void dct_idctcore(i32* block, i32* ws) { dct_idctcore_scalar(block, ws); }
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
