// Conversions between UTF-8 and UTF-16.
#include "runtime/str.h"

namespace {

constexpr u32 replacement = 0xFFFD;

inline char tolower_hex(u32 v) { return "0123456789abcdef"[v & 15]; }

}  // namespace

u32 str_utf8encode(u16 unit, char* dst) {
  u32 n = 0;
  if (unit < 0x80) {
    dst[n++] = static_cast<char>(unit);
  } else if (unit < 0x800) {
    dst[n++] = static_cast<char>(0xC0 | (unit >> 6));
    dst[n++] = static_cast<char>(0x80 | (unit & 0x3F));
  } else if (unit != 0xFFFF) {
    dst[n++] = static_cast<char>(0xE0 | (unit >> 12));
    dst[n++] = static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
    dst[n++] = static_cast<char>(0x80 | (unit & 0x3F));
  }
  dst[n] = 0;
  return n;
}

u32 str_wtoutf8(const u16* src, char* dst, u32 dstsize) {
  if (dst == nullptr || dstsize == 0) return 0;
  u32 n = 0;
  for (; *src != 0; src++) {
    char seq[4];
    u32 k = str_utf8encode(*src, seq);
    if (n + k + 1 > dstsize) break;  // never leave half a sequence
    for (u32 i = 0; i < k; i++) dst[n++] = seq[i];
  }
  dst[n] = 0;
  return n;
}

// Overlong forms, stray continuation bytes and cut sequences become U+FFFD:
// otherwise C0 AF would turn into '/' after a check on the UTF-8 text had
// passed. A bad sequence consumes its lead and the continuation bytes that
// were valid so far, never a NUL.
u32 str_utf8decode(u8 b0, u8 b1, u8 b2, u8 b3, u32* extra) {
  *extra = 0;
  if (b0 < 0x80) return b0;
  u32 need;
  u32 v;
  u8 lo = 0x80, hi = 0xBF;  // allowed range of the first continuation byte
  if (b0 < 0xC2) {
    return replacement;
  } else if (b0 < 0xE0) {
    need = 1, v = b0 & 0x1F;
  } else if (b0 < 0xF0) {
    need = 2, v = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    // ED A0..BF (encoded surrogates) stays accepted: str_wtoutf8 writes
    // characters beyond U+FFFF that way.
  } else if (b0 < 0xF5) {
    need = 3, v = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return replacement;
  }
  const u8 cont[3] = {b1, b2, b3};
  for (u32 i = 0; i < need; i++) {
    u8 c = cont[i];
    if (c < lo || c > hi) return replacement;
    v = (v << 6) | (c & 0x3F);
    *extra = i + 1;
    lo = 0x80, hi = 0xBF;
  }
  return v;
}

u32 str_utf8tow(const char* src, u16* dst, u32 dstsize) {
  if (dstsize == 0) return 0;
  const u8* p = reinterpret_cast<const u8*>(src);
  u32 n = 0;
  while (*p != 0 && n + 1 < dstsize) {
    if (*p < 0x80) {
      dst[n++] = *p++;
      continue;
    }
    // Bytes after the terminating NUL are never looked at.
    u8 b1 = p[1];
    u8 b2 = b1 != 0 ? p[2] : 0;
    u8 b3 = b2 != 0 ? p[3] : 0;
    u32 extra;
    u32 v = str_utf8decode(p[0], b1, b2, b3, &extra);
    p += 1 + extra;
    if (v > 0xFFFF) {
      // Beyond U+FFFF only the low 16 bits are kept; where those would forge
      // an ASCII character (U+1002F -> '/') the character is replaced.
      v &= 0xFFFF;
      if (v < 0x80) v = replacement;
    }
    dst[n++] = static_cast<u16>(v);
  }
  dst[n] = 0;
  return n;
}

u32 str_utf8cut(const char* text, u32 maxbytes) {
  u32 n = str_len(text);
  if (n <= maxbytes) return n;
  n = maxbytes;
  // Back to the lead byte of a sequence the cut would split.
  while (n > 0 && (static_cast<u8>(text[n]) & 0xC0) == 0x80) n--;
  return n;
}

u32 str_utf8towide(u16* dst, const char* src, u32 dstsize) {
  if (dst == nullptr) return 0;
  return str_utf8tow(src, dst, dstsize);
}

void str_utf8toansi(char* text) {
  u16 wide[1024];
  u32 n = str_utf8tow(text, wide, 1024);
  // Every unit came from at least one byte, so writing in place stays behind
  // the reading.
  for (u32 i = 0; i < n; i++) {
    u16 w = wide[i];
    char c;
    if (w == 0x2022) {
      c = static_cast<char>(0x95);
    } else if (w == 0x2013) {
      c = '-';
    } else {
      c = static_cast<char>(w & 0xFF);
    }
    text[i] = c;
  }
  text[n] = 0;
}

bool str_hascontrols(const char* text) {
  if (text == nullptr) return false;
  for (const u8* p = reinterpret_cast<const u8*>(text); *p != 0; p++)
    if (*p < 0x20 || *p == 0x7F || (*p == 0xC2 && p[1] >= 0x80 && p[1] <= 0x9F)) return true;
  return false;
}

u32 str_escapecontrols(char* dst, const char* src, u32 dstsize) {
  if (dst == nullptr || dstsize == 0) return 0;
  u32 n = 0;
  const u8* p = reinterpret_cast<const u8*>(src != nullptr ? src : "");
  while (*p != 0) {
    char esc[9];
    u32 len = 0;
    u32 used = 1;
    u8 b = *p;
    if (b == '\n' || b == '\r' || b == '\t') {
      esc[len++] = '\\';
      esc[len++] = b == '\n' ? 'n' : b == '\r' ? 'r' : 't';
    } else if (b < 0x20 || b == 0x7F || (b == 0xC2 && p[1] >= 0x80 && p[1] <= 0x9F)) {
      // A C1 control is the two bytes of its UTF-8 form, each shown.
      used = b == 0xC2 ? 2 : 1;
      for (u32 k = 0; k < used; k++) {
        esc[len++] = '\\';
        esc[len++] = 'x';
        esc[len++] = static_cast<char>(tolower_hex(p[k] >> 4));
        esc[len++] = static_cast<char>(tolower_hex(p[k] & 15));
      }
    } else {
      esc[len++] = static_cast<char>(b);
    }
    if (n + len + 1 > dstsize) break;
    for (u32 k = 0; k < len; k++) dst[n++] = esc[k];
    p += used;
  }
  dst[n] = 0;
  return n;
}
