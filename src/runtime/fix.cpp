// fix16 / fix8 / fix6 / fix4 arithmetic. Sums, shifts and products that wrap are done in u32;
// divisions go through 64 bits so that INT_MIN / -1 cannot trap.
#include "runtime/fix.h"

#include "runtime/dbg.h"
#include "runtime/smallmath.h"

namespace {

inline i32 raw(const fix16* x) { return static_cast<i32>(*x); }
inline i32 raw(const fix8* x) { return static_cast<i32>(*x); }
inline i32 raw(const fix4* x) { return static_cast<i32>(*x); }
inline i32 wadd(i32 a, i32 b) { return static_cast<i32>(static_cast<u32>(a) + static_cast<u32>(b)); }
inline i32 wsub(i32 a, i32 b) { return static_cast<i32>(static_cast<u32>(a) - static_cast<u32>(b)); }
inline i32 wmul(i32 a, i32 b) { return static_cast<i32>(static_cast<u32>(a) * static_cast<u32>(b)); }
inline i32 wshl(i32 a, u32 n) { return static_cast<i32>(static_cast<u32>(a) << n); }
// Keeps only the low 32 bits, so a 64-bit result that is too large wraps instead of saturating:
// 2^31 comes out as INT_MIN.
inline i32 lo32(i64 v) { return static_cast<i32>(static_cast<u32>(static_cast<u64>(v))); }

}  // namespace

// ---- fix16 -------------------------------------------------------------------------

void fix16_zero(fix16* x) { *x = fix16{0}; }
// Whole numbers from -32768 to 32767 fit; 32768 wraps to raw INT_MIN, which reads as -32768.
void fix16_setint(fix16* x, i32 n) { *x = fix16{wshl(n, 16)}; }
i32 fix16_setint2(fix16* x, i32 n) {
  fix16_setint(x, n);
  return raw(x);
}
i32 fix16_setraw(fix16* x, i32 r) {
  *x = fix16{r};
  return r;
}

// Shifting before dividing keeps the fraction: 1/3 gives 65536 / 3 = raw 21845. The quotient is
// cut toward zero, so -1/3 gives -21845.
void fix16_setratio(fix16* x, i32 a, i32 b) { *x = fix16{b == 0 ? 0 : lo32((static_cast<i64>(a) << 16) / b)}; }

i32 fix16_mulint(const fix16* x, i32 n) { return wmul(raw(x), n); }
// Both factors carry 16 fraction bits, so the product carries 32 and the shift drops 16: 1.5 *
// -0.5 is 98304 * -32768 >> 16 = -49152, or -0.75. The shift floors, while the divisions below cut
// toward zero.
i32 fix16_mul(const fix16* x, i32 y) { return lo32((static_cast<i64>(raw(x)) * y) >> 16); }
void fix16_muleq(fix16* x, i32 y) { *x = fix16{fix16_mul(x, y)}; }

i32 fix16_div(const fix16* x, i32 y) {
  if (y == 0) return 0;
  return lo32((static_cast<i64>(raw(x)) << 16) / y);
}

i32 fix16_divint(const fix16* x, i32 n) {
  if (n == 0) return 0;
  return lo32(static_cast<i64>(raw(x)) / n);
}

i32 fix16_addint(const fix16* x, i32 n) { return wadd(raw(x), wshl(n, 16)); }
i32 fix16_subint(const fix16* x, i32 n) { return wsub(raw(x), wshl(n, 16)); }
i32 fix16_add(const fix16* x, i32 y) { return wadd(raw(x), y); }
i32 fix16_sub(const fix16* x, i32 y) { return wsub(raw(x), y); }
i32 fix16_addinteq(fix16* x, i32 n) { return fix16_setraw(x, fix16_addint(x, n)); }
i32 fix16_subinteq(fix16* x, i32 n) { return fix16_setraw(x, fix16_subint(x, n)); }
i32 fix16_addeq(fix16* x, i32 y) { return fix16_setraw(x, fix16_add(x, y)); }
i32 fix16_subeq(fix16* x, i32 y) { return fix16_setraw(x, fix16_sub(x, y)); }
i32 fix16_inc(fix16* x) { return fix16_setraw(x, wadd(raw(x), 65536)); }

// The comparisons with an integer scale n up to 16.16, so n must lie in -32768 to 32767. At 32768
// the bound wraps to INT_MIN and this test is false for every x.
bool fix16_ltint(const fix16* x, i32 n) { return raw(x) < wshl(n, 16); }
bool fix16_gtint(const fix16* x, i32 n) { return raw(x) > wshl(n, 16); }
bool fix16_leint(const fix16* x, i32 n) { return raw(x) <= wshl(n, 16); }
bool fix16_geint(const fix16* x, i32 n) { return raw(x) >= wshl(n, 16); }
bool fix16_le(const fix16* x, i32 y) { return raw(x) <= y; }
bool fix16_eq(const fix16* x, i32 y) { return raw(x) == y; }
bool fix16_iszero(const fix16* x) { return raw(x) == 0; }
bool fix16_nonzero(const fix16* x) { return raw(x) != 0; }

i32 fix16_round(const fix16* x) { return wadd(raw(x), 32768) >> 16; }
void fix16_roundeq(fix16* x) { *x = fix16{static_cast<i32>((static_cast<u32>(raw(x)) + 32768u) & 0xFFFF0000u)}; }
i32 fix16_trunc(const fix16* x) { return raw(x) >> 16; }
// Pairs with the floor of fix16_trunc, so it is never negative: -0.25 (raw -16384) has trunc -1
// and frac 49152.
i32 fix16_frac(const fix16* x) { return raw(x) & 0xFFFF; }

i32 fix16_ceil(const fix16* x) {
  if (raw(x) < 0) {
    dbg_println("ceil neg!!");
    return 0;
  }
  // The unsigned sum cannot overflow, since x is not negative here; the largest raw value gives
  // 32768. Raw 1 gives 1, and exactly 1.0 stays 1.
  return static_cast<i32>((static_cast<u32>(raw(x)) + 65535u) >> 16);
}

i32 fix16_abs(i32 v) { return math_abs(v); }
i32 fix16_oneminus(i32 v) { return wsub(65536, v); }
// The root of a raw value carries only 8 fraction bits, and the shift restores 16: 4.0 is raw
// 262144, root 512, result 131072 or 2.0. The low 8 bits of the result are therefore zero.
i32 fix16_sqrt(i32 v) { return v <= 0 ? 0 : static_cast<i32>(math_isqrt(static_cast<u32>(v)) << 8); }

// ---- fix6 / fix4 -------------------------------------------------------------------

void fix6_zero(fix6* x) { *x = fix6{0}; }

void fix4_zero(fix4* x) { *x = fix4{0}; }
void fix4_setint(fix4* x, i32 n) { *x = fix4{wshl(n, 4)}; }
i32 fix4_setraw(fix4* x, i32 r) {
  *x = fix4{r};
  return r;
}
i32 fix4_addint(const fix4* x, i32 n) { return wadd(raw(x), wmul(n, 16)); }
// 8 is one half in 28.4; halves go upward as in fix16_round, so raw 24 gives 2 and raw -24 gives
// -1.
i32 fix4_round(const fix4* x) { return wadd(raw(x), 8) >> 4; }
i32 fix4_trunc(const fix4* x) { return raw(x) >> 4; }

// ---- fix8 --------------------------------------------------------------------------

void fix8_zero(fix8* x) { *x = fix8{0}; }
void fix8_setint(fix8* x, i32 n) { *x = fix8{wshl(n, 8)}; }
i32 fix8_setint2(fix8* x, i32 n) {
  fix8_setint(x, n);
  return raw(x);
}
i32 fix8_setraw(fix8* x, i32 r) {
  *x = fix8{r};
  return r;
}

// The shift wraps in 32 bits before the value is widened, so a must lie in -2^23 to 2^23 - 1 for a
// true quotient.
void fix8_div(fix8* x, i32 a, i32 b) { *x = fix8{b == 0 ? 0 : lo32(static_cast<i64>(wshl(a, 8)) / b)}; }

// The product must fit in 32 bits before the division, which cuts toward zero. x keeps the
// unrounded value: 1.5 * 0.5 is 384 * 128 / 256 = 192 in x, and 1 is returned.
i32 fix8_mul(fix8* x, i32 y) {
  *x = fix8{wmul(raw(x), y) / 256};
  return fix8_round(x);
}

// n is a plain integer, so the product already has 8 fraction bits and needs no division.
i32 fix8_mulround(fix8* x, i32 n) {
  *x = fix8{wmul(raw(x), n)};
  return fix8_round(x);
}

// Rounds the magnitude so that negative values mirror positive ones (-0.5 -> -1, -0.004 -> 0).
i32 fix8_round(const fix8* x) {
  i32 v = raw(x);
  // Negating in u32 also gives INT_MIN its magnitude, 2^31.
  u32 m = v < 0 ? 0u - static_cast<u32>(v) : static_cast<u32>(v);
  u32 r = (m >> 8) + ((m & 0xFF) >= 128 ? 1 : 0);
  return static_cast<i32>(v < 0 ? 0u - r : r);
}

i32 fix8_add(const fix8* x, i32 y) { return wadd(raw(x), y); }
i32 fix8_sub(const fix8* x, i32 y) { return wsub(raw(x), y); }
bool fix8_gt(const fix8* x, i32 y) { return raw(x) > y; }
