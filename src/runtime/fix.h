// Fixed-point numbers: fix16 (16.16, also angles in degrees), fix8 (24.8, image scaling),
// fix6 (26.6) and fix4 (28.4) for vector and text coordinates.
//
// Each type is a distinct enum over its raw i32 so that overloads and the typed formatter
// entries can tell them apart. The operations take the number by address and hand back raw
// values; raw arguments (y) are plain i32. Sums and products that wrap do so in 32 bits
// (computed unsigned); the named 64-bit intermediates are 64-bit.
#pragma once
#include "runtime/types.h"

enum class fix16 : i32 {};
enum class fix8 : i32 {};
enum class fix6 : i32 {};
enum class fix4 : i32 {};

inline i32 fix_raw(fix16 x) { return static_cast<i32>(x); }
inline i32 fix_raw(fix8 x) { return static_cast<i32>(x); }
inline i32 fix_raw(fix6 x) { return static_cast<i32>(x); }
inline i32 fix_raw(fix4 x) { return static_cast<i32>(x); }

// Longest text form is below this, NUL included.
constexpr u32 FIX_TEXTMAX = 32;

// ---- fix16 -------------------------------------------------------------------------
void fix16_zero(fix16* x);
void fix16_setint(fix16* x, i32 n);
i32 fix16_setint2(fix16* x, i32 n);
i32 fix16_setraw(fix16* x, i32 raw);
void fix16_setratio(fix16* x, i32 a, i32 b);  // b 0 gives 0
i32 fix16_mulint(const fix16* x, i32 n);
i32 fix16_mul(const fix16* x, i32 y);
void fix16_muleq(fix16* x, i32 y);
i32 fix16_div(const fix16* x, i32 y);     // 0 when y is 0
i32 fix16_divint(const fix16* x, i32 n);  // 0 when n is 0
i32 fix16_addint(const fix16* x, i32 n);
i32 fix16_subint(const fix16* x, i32 n);
i32 fix16_add(const fix16* x, i32 y);
i32 fix16_sub(const fix16* x, i32 y);
i32 fix16_addinteq(fix16* x, i32 n);
i32 fix16_subinteq(fix16* x, i32 n);
i32 fix16_addeq(fix16* x, i32 y);
i32 fix16_subeq(fix16* x, i32 y);
i32 fix16_inc(fix16* x);
bool fix16_ltint(const fix16* x, i32 n);
bool fix16_gtint(const fix16* x, i32 n);
bool fix16_leint(const fix16* x, i32 n);
bool fix16_geint(const fix16* x, i32 n);
bool fix16_le(const fix16* x, i32 y);
bool fix16_eq(const fix16* x, i32 y);
bool fix16_iszero(const fix16* x);
bool fix16_nonzero(const fix16* x);
i32 fix16_round(const fix16* x);
void fix16_roundeq(fix16* x);
i32 fix16_trunc(const fix16* x);  // floor
i32 fix16_frac(const fix16* x);
i32 fix16_ceil(const fix16* x);  // negative: logs, returns 0
i32 fix16_abs(i32 v);
i32 fix16_oneminus(i32 v);
i32 fix16_sqrt(i32 v);

// Text forms: "3", "1.5000", "-0.2500"; out holds FIX_TEXTMAX bytes. Return the length.
u32 fix16_totext(const fix16* x, char* out);
u32 fix6_totext(const fix6* x, char* out);
u32 fix4_totext(const fix4* x, char* out);

// Trigonometry on fix16 degrees (full turn raw 23592960); results are fix16 raw values.
i32 fix16_atan2(i32 y, i32 x);  // 0 to below 360 degrees
i32 fix16_sin(i32 angle);
void fix16_sincos(i32 angle, i32* sinout, i32* cosout);
i32 fix16_tan(i32 angle);

// CORDIC cores. cordicatan2 takes a vector already folded into the first octant (up to 2^32
// after the fold, hence i64) and returns its angle in units of 45/16384 degree; cordicsincos(2) take a first-quadrant
// angle and give about 32768 x sine and cosine; foldsincos(2) wrap any angle around them (fix16 results).
i32 fix16_cordicatan2(i64 x, i64 y);
void fix16_cordicsincos(i32 angle, i32* s, i32* c);
void fix16_cordicsincos2(i32 angle, i32* s, i32* c);
void fix16_foldsincos(i32 angle, i32* sinout, i32* cosout);
void fix16_foldsincos2(i32 angle, i32* sinout, i32* cosout);

// ---- fix6 / fix4 -------------------------------------------------------------------
void fix6_zero(fix6* x);

void fix4_zero(fix4* x);
void fix4_setint(fix4* x, i32 n);
i32 fix4_setraw(fix4* x, i32 raw);
i32 fix4_addint(const fix4* x, i32 n);
i32 fix4_round(const fix4* x);
i32 fix4_trunc(const fix4* x);

// ---- fix8 --------------------------------------------------------------------------
void fix8_zero(fix8* x);
void fix8_setint(fix8* x, i32 n);
i32 fix8_setint2(fix8* x, i32 n);
i32 fix8_setraw(fix8* x, i32 raw);
void fix8_div(fix8* x, i32 a, i32 b);  // (a << 8) / b, 0 when b is 0
i32 fix8_mul(fix8* x, i32 y);          // x = x*y/256, returns it rounded
i32 fix8_mulround(fix8* x, i32 n);     // x = x*n, returns it rounded
i32 fix8_round(const fix8* x);         // nearest integer, halves away from 0
i32 fix8_add(const fix8* x, i32 y);
i32 fix8_sub(const fix8* x, i32 y);
bool fix8_gt(const fix8* x, i32 y);
