// Text forms of the fixed-point types. Written digit by digit (not with the formatter) because
// the formatter prints these types through them.
#include "runtime/fix.h"

namespace {

u32 putuint(char* out, u32 v) {
  char tmp[12];
  u32 n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (u32 k = 0; k < n; k++) out[k] = tmp[n - 1 - k];
  return n;
}

// f: the fraction bits of the two's-complement raw value; d: its four decimals (floored).
// A negative value prints 10000 - d, the decimals of its magnitude; when that reaches 10000
// (magnitude fraction above .9999) the carry goes into the integer part.
u32 totext(i32 raw, u32 bits, u32 d, char* out) {
  u32 mask = (1u << bits) - 1;
  u32 f = static_cast<u32>(raw) & mask;
  bool neg = raw < 0;
  u32 mag = neg ? 0u - static_cast<u32>(raw) : static_cast<u32>(raw);
  u32 i = mag >> bits;
  u32 n = 0;
  if (neg) out[n++] = '-';
  if (f != 0 && neg) {
    d = 10000 - d;
    if (d >= 10000) {
      i += 1;
      d = 0;
    }
  }
  n += putuint(out + n, i);
  if (f != 0) {
    out[n++] = '.';
    out[n++] = static_cast<char>('0' + d / 1000);
    out[n++] = static_cast<char>('0' + d / 100 % 10);
    out[n++] = static_cast<char>('0' + d / 10 % 10);
    out[n++] = static_cast<char>('0' + d % 10);
  }
  out[n] = 0;
  return n;
}

}  // namespace

u32 fix16_totext(const fix16* x, char* out) {
  i32 raw = static_cast<i32>(*x);
  u32 f = static_cast<u32>(raw) & 0xFFFFu;
  return totext(raw, 16, static_cast<u32>((static_cast<u64>(f) * 10000) >> 16), out);
}

u32 fix6_totext(const fix6* x, char* out) {
  i32 raw = static_cast<i32>(*x);
  u32 f = static_cast<u32>(raw) & 0x3Fu;
  return totext(raw, 6, (f * 10000) >> 6, out);
}

u32 fix4_totext(const fix4* x, char* out) {
  i32 raw = static_cast<i32>(*x);
  u32 f = static_cast<u32>(raw) & 0xFu;
  return totext(raw, 4, f * 625, out);
}
