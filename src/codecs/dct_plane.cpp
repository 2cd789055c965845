// dct plane: the LL&M forward transform, the block helpers and the plane
// coder of the block-DCT images and video frames.
#include <cstring>

#include "codecs/dct.h"
#include "codecs/dct_sse2.h"
#include "runtime/dbg.h"

void dctctx_init(dctctx*) {}
void dctctx_free(dctctx*) {}

namespace {

// One forward pass over d[0..7] at stride; the DC pair is scaled by up and
// down, the other six outputs shifted right by shift. Input bytes keep every
// sum far inside 32 bits.
inline void fpass(i32* d, u32 stride, u32 up, u32 down, u32 shift) {
  // All eight inputs are copied out before the first output is stored, so the pass can run in
  // place.
  const i32 x0 = d[0], x1 = d[stride], x2 = d[2 * stride], x3 = d[3 * stride];
  const i32 x4 = d[4 * stride], x5 = d[5 * stride], x6 = d[6 * stride], x7 = d[7 * stride];
  const i32 t0 = x0 + x7, t7 = x0 - x7, t1 = x1 + x6, t6 = x1 - x6;
  const i32 t2 = x2 + x5, t5 = x2 - x5, t3 = x3 + x4, t4 = x3 - x4;
  const i32 t10 = t0 + t3, t13 = t0 - t3, t11 = t1 + t2, t12 = t1 - t2;
  // The left shift goes through u32 because shifting a negative signed value left is undefined
  // before C++20; the cast back restores the sign for the right shift.
  d[0] = static_cast<i32>(static_cast<u32>(t10 + t11) << up) >> down;
  d[4 * stride] = static_cast<i32>(static_cast<u32>(t10 - t11) << up) >> down;
  // The multipliers are fractions scaled by 2^13, for example 4433 / 8192 is about 0.541. Sharing
  // this product between outputs 2 and 6 saves a multiplication.
  i32 z1 = (t12 + t13) * 4433;
  d[2 * stride] = (z1 + t13 * 6270) >> shift;
  d[6 * stride] = (z1 - t12 * 15137) >> shift;
  z1 = t4 + t7;
  // The odd outputs reuse z1 to z4, each of which feeds two of them, and the shift waits until all
  // products are summed so that only one truncation happens per output.
  i32 z2 = t5 + t6, z3 = t4 + t6, z4 = t5 + t7;
  const i32 z5 = (z3 + z4) * 9633;
  const i32 a4 = t4 * 2446, a5 = t5 * 16819, a6 = t6 * 25172, a7 = t7 * 12299;
  z1 *= -7373;
  z2 *= -20995;
  z3 = z3 * -16069 + z5;
  z4 = z4 * -3196 + z5;
  d[7 * stride] = (a4 + z1 + z3) >> shift;
  d[5 * stride] = (a5 + z2 + z4) >> shift;
  d[3 * stride] = (a6 + z2 + z3) >> shift;
  d[stride] = (a7 + z1 + z4) >> shift;
}

}  // namespace

// Rows must run first. They drop 11 of the 13 constant bits and so keep two extra bits of
// precision, which the columns remove with 15 = 13 + 2. The result is 8 times the orthonormal DCT:
// a flat block of 100 gives 800 << 2 = 3200 per row, then 25600 >> 2 = 6400 as DC.
void dct_fdct_scalar(i32* block) {
  for (u32 r = 0; r < 8; r++) fpass(block + r * 8, 1, 2, 0, 11);
  for (u32 c = 0; c < 8; c++) fpass(block + c, 8, 0, 2, 15);
}

#if defined(__SSE2__)
namespace {

// fpass() on four lanes: x[k] holds value k of four rows (or columns).
template <int UP, int DOWN, int SHIFT>
inline void fpass4(const __m128i* x, __m128i* out) {
  const __m128i t0 = _mm_add_epi32(x[0], x[7]), t7 = _mm_sub_epi32(x[0], x[7]);
  const __m128i t1 = _mm_add_epi32(x[1], x[6]), t6 = _mm_sub_epi32(x[1], x[6]);
  const __m128i t2 = _mm_add_epi32(x[2], x[5]), t5 = _mm_sub_epi32(x[2], x[5]);
  const __m128i t3 = _mm_add_epi32(x[3], x[4]), t4 = _mm_sub_epi32(x[3], x[4]);
  const __m128i t10 = _mm_add_epi32(t0, t3), t13 = _mm_sub_epi32(t0, t3);
  const __m128i t11 = _mm_add_epi32(t1, t2), t12 = _mm_sub_epi32(t1, t2);
  // Sums, shifts and truncation follow fpass() step for step; a change to one has to be made in
  // the other or the two paths give different coefficients.
  out[0] = _mm_srai_epi32(_mm_slli_epi32(_mm_add_epi32(t10, t11), UP), DOWN);
  out[4] = _mm_srai_epi32(_mm_slli_epi32(_mm_sub_epi32(t10, t11), UP), DOWN);
  const __m128i z1 = dct_mulk(_mm_add_epi32(t12, t13), dct_k16(4433));
  out[2] = _mm_srai_epi32(_mm_add_epi32(z1, dct_mulk(t13, dct_k16(6270))), SHIFT);
  out[6] = _mm_srai_epi32(_mm_sub_epi32(z1, dct_mulk(t12, dct_k16(15137))), SHIFT);
  const __m128i z3 = _mm_add_epi32(t4, t6), z4 = _mm_add_epi32(t5, t7);
  const __m128i z5 = dct_mulk(_mm_add_epi32(z3, z4), dct_k16(9633));
  // The negative constants are subtracted instead.
  const __m128i m1 = dct_mulk(_mm_add_epi32(t4, t7), dct_k16(7373));
  const __m128i m2 = dct_mulk(_mm_add_epi32(t5, t6), dct_k16(20995));
  const __m128i n3 = _mm_sub_epi32(z5, dct_mulk(z3, dct_k16(16069)));
  const __m128i n4 = _mm_sub_epi32(z5, dct_mulk(z4, dct_k16(3196)));
  const __m128i a4 = dct_mulk(t4, dct_k16(2446)), a5 = dct_mulk(t5, dct_k16(16819));
  const __m128i a6 = dct_mulk(t6, dct_k16(25172)), a7 = dct_mulk(t7, dct_k16(12299));
  out[7] = _mm_srai_epi32(_mm_add_epi32(_mm_sub_epi32(a4, m1), n3), SHIFT);
  out[5] = _mm_srai_epi32(_mm_add_epi32(_mm_sub_epi32(a5, m2), n4), SHIFT);
  out[3] = _mm_srai_epi32(_mm_add_epi32(_mm_sub_epi32(a6, m2), n3), SHIFT);
  out[1] = _mm_srai_epi32(_mm_add_epi32(_mm_sub_epi32(a7, m1), n4), SHIFT);
}

}  // namespace

void dct_fdct_sse2(i32* block) {
  // Rows, four at a time through a transpose; then columns, one vector per row.
  for (u32 r0 = 0; r0 < 8; r0 += 4) {
    __m128i x[8], o[8];
    dct_loadrows4(block, r0, x);
    fpass4<2, 0, 11>(x, o);
    dct_storerows4(block, r0, o);
  }
  for (u32 half = 0; half < 8; half += 4) {
    __m128i x[8], o[8];
    // Columns need no transpose, since lane j of x[r] is already row r of column half + j.
    for (u32 r = 0; r < 8; r++) x[r] = dct_load(block + r * 8 + half);
    fpass4<0, 2, 15>(x, o);
    for (u32 r = 0; r < 8; r++) dct_store(block + r * 8 + half, o[r]);
  }
}

void dct_fdct(dctctx*, i32* block) { dct_fdct_sse2(block); }
#else
void dct_fdct(dctctx*, i32* block) { dct_fdct_scalar(block); }
#endif

// The core takes c->block[3] as its second buffer, so the block to transform should be one of the
// others.
void dct_idct(dctctx* c, i32* block) { dct_idctcore(block, c->block[3]); }
void dct_idctblock0(dctctx* c) { dct_idct(c, c->block[0]); }
void dct_idctblock1(dctctx* c) { dct_idct(c, c->block[1]); }
void dct_idctblock2(dctctx* c) { dct_idct(c, c->block[2]); }

void dct_loadblock(i32* block, const u8* src, u32 stride) { dct_loadpartial(block, src, stride, 8, 8); }

// Cells outside cols by rows stay zero, so a block cut off by the plane's edge still has 64
// defined values. Samples are loaded as 0 to 255 without centring them on zero.
void dct_loadpartial(i32* block, const u8* src, u32 stride, u32 cols, u32 rows) {
  memset(block, 0, 64 * sizeof(i32));
  for (u32 r = 0; r < rows; r++)
    for (u32 k = 0; k < cols; k++) block[r * 8 + k] = src[u64(r) * stride + k];
}

void dct_storeblock(const i32* block, u8* dst, u32 stride) { dct_storeclamped(block, dst, stride, 8, 8, 0); }

void dct_storepartial(const i32* block, u8* dst, u32 stride, u32 cols, u32 rows) {
  dct_storeclamped(block, dst, stride, cols, rows, 0);
}

// coef is in zigzag order while block is in raster order. The division truncates toward zero, so
// with step 4 both 3 and -3 become 0; step must not be zero.
void dct_quantise(const i32* block, i16* coef, i32 step) {
  for (i32 i = 63; i >= 0; i--) coef[i] = static_cast<i16>(block[dct_zigzag[i]] / step);
}

// Overwrites c->block[0], where the result stays for the caller to store.
void dct_dequantidct(dctctx* c, const i16* coef, u32 q) {
  dct_dequantise(coef, nullptr, q, c->block[0]);
  dct_idctblock0(c);
}

void dct_dequantidctstore(dctctx* c, const i16* coef, u8* dst, u32 q) {
  dct_dequantidct(c, coef, q);
  dct_storelow8(c->block[0], dst);
}

// The shift is arithmetic and rounds down, so -5 >> 1 gives -3; n must be below 32.
void dct_shiftblock(i32* block, u32 n) {
  for (u32 i = 0; i < 64; i++) block[i] >>= n;
}

void dct_copyblock(dctctx* c) { memcpy(c->block[2], c->block[0], sizeof(c->block[0])); }

// Replaces each block's DC in place with its difference from the block before: 100, 104, 101
// becomes 100, 4, -3. prev keeps the original value, not the difference just written, and the
// result wraps modulo 2^16, so a 16-bit running sum restores it.
void dct_dcdiff(dctctx*, i16* coef, u32 count) {
  i16 prev = 0;
  for (u32 i = 0; i < count; i++) {
    const i16 dc = coef[u64(i) * 64];
    coef[u64(i) * 64] = static_cast<i16>(static_cast<u16>(dc) - static_cast<u16>(prev));
    prev = dc;
  }
}

void dct_dumpblock32(const i32* block, const char* title) {
  dbg_println(title);
  for (u32 r = 0; r < 8; r++) {
    for (u32 k = 0; k < 8; k++) dbg_printf_i("%5d ", block[r * 8 + k]);
    dbg_println(nullptr);
  }
}

// Widens into c->block[0], destroying what was there, and prints the coefficients in stored order
// without undoing the zigzag.
void dct_dumpblock16(dctctx* c, const char* title, const i16* coef) {
  for (u32 i = 0; i < 64; i++) c->block[0][i] = coef[i];
  dct_dumpblock32(c->block[0], title);
}

// Maps quality 0 to 54 and 105 to 2, two quality values per step. The cut at 106 keeps the result
// at 1 or more; without it 108 would give 0 and higher values would wrap round.
u32 dct_quantiser(u32 quality) { return quality >= 106 ? 1 : 54 - (quality >> 1); }

// The plane is packed, with width as its stride, and blocks must hold 64 values for each of the bw
// * bh blocks, partial ones included. A nonzero nodc still writes the DC, but as an absolute
// value.
void dct_encodeplane(dctctx* c, const u8* plane, u32 width, u32 height, i16* blocks, i32 step, u8 nodc) {
  const u32 bw = (width + 7) >> 3, bh = (height + 7) >> 3;
  i32 prev = 0;
  i16* out = blocks;
  for (u32 by = 0; by < bh; by++)
    for (u32 bx = 0; bx < bw; bx++, out += 64) {
      // At width 20, bw is 3 and the last block gets 20 - 16 = 4 columns.
      const u32 cols = width - bx * 8 < 8 ? width - bx * 8 : 8;
      const u32 rows = height - by * 8 < 8 ? height - by * 8 : 8;
      dct_loadpartial(c->block[0], plane + u64(by) * 8 * width + bx * 8, width, cols, rows);
      dct_fdct(c, c->block[0]);
      dct_quantise(c->block[0], out, step);
      if (nodc == 0) {
        // The difference is taken after quantising, so it loses nothing more. prev carries on from
        // the end of one block row to the start of the next.
        const i32 dc = out[0];
        out[0] = static_cast<i16>(dc - prev);
        prev = dc;
      }
    }
}

// Expects the block layout of dct_encodeplane(). The loop keeps no running DC, so differenced DC
// values have to be summed back before the call.
void dct_decodeplane(dctctx* c, const i16* blocks, u32 width, u32 height, u8* plane, u32 q) {
  const u32 bw = (width + 7) >> 3, bh = (height + 7) >> 3;
  const i16* in = blocks;
  for (u32 by = 0; by < bh; by++)
    for (u32 bx = 0; bx < bw; bx++, in += 64) {
      const u32 cols = width - bx * 8 < 8 ? width - bx * 8 : 8;
      const u32 rows = height - by * 8 < 8 ? height - by * 8 : 8;
      dct_dequantidct(c, in, q);
      // Edge blocks are decoded whole, but only the cols by rows part is stored, which keeps
      // writes inside the packed plane.
      dct_storepartial(c->block[0], plane + u64(by) * 8 * width + bx * 8, width, cols, rows);
    }
}
