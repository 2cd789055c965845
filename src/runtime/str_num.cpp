// Decimal and hexadecimal numbers as text.
#include "runtime/str.h"

namespace {

// The digits of v in base 10 or 16, terminated; returns the terminator.
template <u32 Base>
char* put_digits(u64 v, char* dst) {
  char tmp[20];
  u32 n = 0;
  do {
    tmp[n++] = str_hexdigit(static_cast<u32>(v % Base));
    v /= Base;
  } while (v != 0);
  while (n > 0) *dst++ = tmp[--n];
  *dst = 0;
  return dst;
}

// An optional minus and decimal digits; the magnitude wraps in 32 bits.
template <typename C>
i32 signed_decimal(const C* text) {
  bool neg = false;
  if (*text == '-') {
    neg = true;
    text++;
  }
  u32 v = 0;
  for (; *text >= '0' && *text <= '9'; text++) v = v * 10 + static_cast<u32>(*text - '0');
  return static_cast<i32>(neg ? 0u - v : v);
}

// -1 for a character that is no hexadecimal digit.
int hexvalue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

char* str_itoa(i32 v, char* dst) {
  u32 mag = static_cast<u32>(v);
  if (v < 0) {
    *dst++ = '-';
    mag = 0u - mag;  // also right for the most negative value
  }
  return put_digits<10>(mag, dst);
}

char* str_utoa(u32 v, char* dst) { return put_digits<10>(v, dst); }
char* str_u64toa(u64 v, char* dst) { return put_digits<10>(v, dst); }
char* str_hex32(u32 v, char* dst) { return put_digits<16>(v, dst); }
char* str_hex64(u64 v, char* dst) { return put_digits<16>(v, dst); }

i32 str_atoi(const char* text) {
  while (*text == ' ') text++;
  return signed_decimal(text);
}

i32 str_watoi(const u16* text) { return signed_decimal(text); }

u32 str_hextoi(const char* text) {
  u32 v = 0;
  for (int d; (d = hexvalue(*text)) >= 0; text++) v = (v << 4) | static_cast<u32>(d);
  return v;
}

u32 str_hextoin(const char* text, i32 n) {
  u32 v = 0;
  for (int d; n > 0 && (d = hexvalue(*text)) >= 0; text++, n--) v = (v << 4) | static_cast<u32>(d);
  return v;
}

char str_hexdigit(u32 v) { return static_cast<char>(v <= 9 ? '0' + v : 'A' + v - 10); }
