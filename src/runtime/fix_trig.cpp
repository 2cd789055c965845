// CORDIC trigonometry on fix16 degrees. Sums run in i64 so that large vectors given to atan2
// cannot overflow; within 32-bit range the results are those of 32-bit arithmetic.
#include "runtime/fix.h"

namespace {

constexpr i32 DEG = 65536;
constexpr i64 TURN = 360LL * DEG;
constexpr i32 HALF = 180 * DEG;

// atan(2^-i) in units of 45/16384 degree.
constexpr i32 ATAN[16] = {16384, 9672, 5110, 2594, 1302, 652, 326, 163, 81, 41, 20, 10, 5, 3, 1, 1};
// The rotation core's own angles for the shifts 2..11.
constexpr i32 ROT[12] = {0, 0, 5110, 2594, 1302, 651, 325, 162, 81, 41, 20, 10};

// The remainder takes the sign of the angle, so a negative one gets a full turn added: -90 degrees
// becomes 270. The result lies in 0 to below TURN.
i32 wrapangle(i32 angle) {
  i64 a = angle % TURN;
  if (a < 0) a += TURN;
  return static_cast<i32>(a);
}

// One CORDIC step: acc is the angle reached so far and t the one wanted. The vector turns back
// when t <= acc and forward otherwise, with the shift standing in for a multiplication by the
// tangent.
void rotate(i64* x, i64* y, i64* acc, i64 t, u32 shift, i32 angle) {
  // Both new coordinates need the old pair.
  i64 ox = *x, oy = *y;
  if (t <= *acc) {
    *x = ox + (oy >> shift);
    *y = oy - (ox >> shift);
    *acc -= angle;
  } else {
    *x = ox - (oy >> shift);
    *y = oy + (ox >> shift);
    *acc += angle;
  }
}

void finish(i64 x, i64 y, i64 acc, i64 t, i32* s, i32* c) {
  for (u32 i = 2; i <= 11; i++) rotate(&x, &y, &acc, t, i, ROT[i]);
  // The last step only refines the vector; its angle is 0 because acc is not read again.
  rotate(&x, &y, &acc, t, 12, 0);
  *s = static_cast<i32>(y);
  *c = static_cast<i32>(x < 0 ? -x : x);
}

// Target angle in units of 45/16384 degree (90 degrees = 32768).
i64 target(i32 angle) { return static_cast<i64>(((angle >> 6) / 45) * 16); }

using corefn = void (*)(i32, i32*, i32*);

void fold(i32 angle, i32* sinout, i32* cosout, corefn core) {
  i32 a = wrapangle(angle);
  if (a == HALF) {
    *sinout = 0;
    *cosout = -65536;
    return;
  }
  i32 s, c;
  // The core sees only 0 to 90 degrees at scale 32768; doubling gives fix16, and the quadrant
  // supplies the signs. 210 degrees runs the core on 30 and negates both results.
  if (a <= 90 * DEG) {
    core(a, &s, &c);
    *sinout = 2 * s;
    *cosout = 2 * c;
  } else if (a <= HALF) {
    core(HALF - a, &s, &c);
    *sinout = 2 * s;
    *cosout = -2 * c;
  } else if (a > 270 * DEG) {
    core(static_cast<i32>(TURN - a), &s, &c);
    *sinout = -2 * s;
    *cosout = 2 * c;
  } else {
    core(a - HALF, &s, &c);
    *sinout = -2 * s;
    *cosout = -2 * c;
  }
}

}  // namespace

i32 fix16_cordicatan2(i64 x, i64 y) {
  i64 vx = x, vy = y, acc = 0;
  // Scaling a short vector up leaves its angle alone but gives the right shifts below more bits to
  // work on.
  if (vx < 65536) {
    vx *= 4096;
    vy *= 4096;
  }
  // Each step turns the vector toward y = 0 and adds the angle turned to acc. The steps start at
  // shift 1 because the caller's fold has already dealt with 45 degrees.
  for (u32 i = 1; i <= 10; i++) {
    i64 ox = vx, oy = vy;
    if (oy < 0) {
      vx = ox - (oy >> i);
      vy = oy + (ox >> i);
      acc -= ATAN[i];
    } else {
      vx = ox + (oy >> i);
      vy = oy - (ox >> i);
      acc += ATAN[i];
    }
  }
  acc += vy < 0 ? -ATAN[11] : ATAN[11];
  return static_cast<i32>(acc);
}

i32 fix16_atan2(i32 y, i32 x) {
  // Also settles the zero vector, which gives 0.
  if (y == 0) return x >= 0 ? 0 : HALF;
  i64 vx = x, vy = y;
  i64 o = 0;
  if (vy < 0) {
    if (-vx <= 0) {
      vx = -static_cast<i64>(y);
      vy = x;
      o = 6;
    } else {
      vx = -vx;
      vy = -vy;
      o = 4;
    }
  } else if (vx <= 0) {
    vx = y;
    vy = -static_cast<i64>(x);
    o = 2;
  }
  // Turns the vector back by 45 degrees using sum and difference. It gets longer, which does not
  // affect the angle.
  if (vx <= vy) {
    o += 1;
    i64 nx = vx + vy;
    vy = vy - vx;
    vx = nx;
  }
  i64 acc = fix16_cordicatan2(vx, vy);
  // acc >> 2 counts 4096 to an octant, matching o << 12, and 720 converts that to fix16 degrees:
  // three octants give 12288 * 720 = 8847360, or 135 degrees.
  i64 r = ((acc >> 2) + (o << 12)) * 720;
  if (r >= TURN)
    r -= TURN;
  else if (r < 0)
    r += TURN;
  return static_cast<i32>(r);
}

void fix16_cordicsincos(i32 angle, i32* s, i32* c) {
  i64 t = target(angle);
  if (t == 0)
    finish(29847, -9949, -6712, t, s, c);
  else if (t <= 16384)
    finish(29847, 9949, 6712, t, s, c);
  else
    finish(9949, 29847, 26056, t, s, c);
}

// Takes the 26.57-degree step at run time, where fix16_cordicsincos starts from its stored
// results: 19898 + 9949 = 29847 and 16384 - 9672 = 6712. A change to one start must be matched in
// the other.
void fix16_cordicsincos2(i32 angle, i32* s, i32* c) {
  i64 t = target(angle);
  i64 x = 19898, y = t > 0 ? 19898 : -19898, acc = t > 0 ? 16384 : -16384;
  rotate(&x, &y, &acc, t, 1, ATAN[1]);
  finish(x, y, acc, t, s, c);
}

void fix16_foldsincos(i32 angle, i32* sinout, i32* cosout) { fold(angle, sinout, cosout, fix16_cordicsincos); }
void fix16_foldsincos2(i32 angle, i32* sinout, i32* cosout) { fold(angle, sinout, cosout, fix16_cordicsincos2); }

i32 fix16_sin(i32 angle) {
  i32 s, c;
  fix16_foldsincos(angle, &s, &c);
  return s;
}

void fix16_sincos(i32 angle, i32* sinout, i32* cosout) { fix16_foldsincos2(angle, sinout, cosout); }

i32 fix16_tan(i32 angle) {
  if (wrapangle(angle) == HALF) return 0;
  i32 s, c;
  fix16_foldsincos(angle, &s, &c);
  // Where the cosine comes out as 0 the tangent has no value, and 0 is returned instead of
  // dividing.
  if (c == 0) return 0;
  return static_cast<i32>(static_cast<u32>(static_cast<u64>((static_cast<i64>(s) << 16) / c)));
}
