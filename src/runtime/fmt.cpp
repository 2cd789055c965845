// fmt: the formatter core. No allocation and no state: records, spec and the
// number field all live on the stack, so any thread may format at any time.
#include "runtime/fmt.h"

#include <cstring>

#include "runtime/fix.h"
#include "runtime/str.h"

namespace {

// Output cursor: lim is size-1, so the NUL always has its byte.
struct fmtout {
  char* d;
  u32 n;
  u32 lim;
};

inline void fmt_put(fmtout& o, const char* s, u32 len) {
  u32 room = o.lim - o.n;
  if (len > room) len = room;
  memcpy(o.d + o.n, s, len);
  o.n += len;
}

inline void fmt_putchar(fmtout& o, char c) {
  if (o.n < o.lim) o.d[o.n++] = c;
}

i32 fmt_specnumber(const char* p);
i32 fmt_specwidth(const char* spec, char* fill);

// Digits are produced backwards into the end of a small buffer; returns the
// first digit. 20 places hold any u64.
char* fmt_udigits(char* end, u64 v) {
  char* p = end;
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  return p;
}

char* fmt_hexdigits(char* end, u64 v) {
  static const char hex[] = "0123456789ABCDEF";
  char* p = end;
  do {
    *--p = hex[v & 15];
    v >>= 4;
  } while (v);
  return p;
}

// Lays out sign + digits right-aligned in the width the conversion asks for.
u32 fmt_padfield(char* dst, const char* spec, const char* digits, u32 len, bool neg) {
  char fill = ' ';
  i32 width = fmt_specwidth(spec, &fill);
  u32 total = len + (neg ? 1 : 0);
  u32 n = 0;
  if (width > 0 && static_cast<u32>(width) > total) {
    u32 pad = static_cast<u32>(width) - total;
    if (fill == '0') {
      if (neg) dst[n++] = '-';
      memset(dst + n, '0', pad);
      n += pad;
    } else {
      memset(dst + n, ' ', pad);
      n += pad;
      if (neg) dst[n++] = '-';
    }
  } else if (neg) {
    dst[n++] = '-';
  }
  memcpy(dst + n, digits, len);
  n += len;
  dst[n] = 0;
  return n;
}

bool fmt_isconversion(char c) {
  switch (c) {
    case 'D':
    case 'X':
    case 'b':
    case 'c':
    case 'd':
    case 'f':
    case 's':
    case 'u':
    case 'x': return true;
    default: return false;
  }
}

void fmt_putsigned(fmtout& o, const char* spec, i64 v) {
  char tmp[24];
  char* end = tmp + sizeof tmp;
  bool neg = v < 0;
  // Magnitude in unsigned arithmetic so INT_MIN has no overflow.
  u64 mag = neg ? 0 - static_cast<u64>(v) : static_cast<u64>(v);
  char* p = fmt_udigits(end, mag);
  u32 len = static_cast<u32>(end - p);
  if (spec[0] == 0) {
    if (neg) fmt_putchar(o, '-');
    fmt_put(o, p, len);
    return;
  }
  char field[FMT_FIELDMAX + 1];
  fmt_put(o, field, fmt_padfield(field, spec, p, len, neg));
}

void fmt_putunsigned(fmtout& o, const char* spec, u64 v, bool hex) {
  char tmp[24];
  char* end = tmp + sizeof tmp;
  char* p = hex ? fmt_hexdigits(end, v) : fmt_udigits(end, v);
  u32 len = static_cast<u32>(end - p);
  if (spec[0] == 0) {
    fmt_put(o, p, len);
    return;
  }
  char field[FMT_FIELDMAX + 1];
  fmt_put(o, field, fmt_padfield(field, spec, p, len, false));
}

void fmt_putbits(fmtout& o, const char* spec, u32 v) {
  i32 n = fmt_specnumber(spec);
  if (n == 0) n = 8;
  if (n > 32) n = 32;
  for (i32 b = n - 1; b >= 0 && o.n < o.lim; b--) o.d[o.n++] = ((v >> b) & 1) ? '*' : '-';
}

// Copying of the text itself stops once the output holds size-10 characters
// (first character always written), computed signed so that small sizes
// still let that first character through.
u32 fmt_textstop(const fmtout& o, u32 size, u32 start, i32 width) {
  i64 thr = static_cast<i64>(size) - 10;
  i64 stop = thr > static_cast<i64>(start) + 1 ? thr : static_cast<i64>(start) + 1;
  if (width > 0 && stop > static_cast<i64>(start) + width) stop = static_cast<i64>(start) + width;
  if (stop > o.lim) stop = o.lim;
  return static_cast<u32>(stop);
}

void fmt_putpadding(fmtout& o, u32 have, i32 width) {
  while (width > 0 && have < static_cast<u32>(width) && o.n < o.lim) {
    o.d[o.n++] = ' ';
    have++;
  }
}

void fmt_putstr(fmtout& o, u32 size, const char* spec, const char* s) {
  i32 width = fmt_specnumber(spec);
  u32 start = o.n;
  u32 stop = fmt_textstop(o, size, start, width);
  if (o.n < stop) {
    size_t len = strnlen(s, stop - o.n);
    memcpy(o.d + o.n, s, len);
    o.n += static_cast<u32>(len);
  }
  fmt_putpadding(o, o.n - start, width);
}

// UTF-16 text: width and cut count units; each unit becomes 1-3 bytes, which
// stop at the limit like any other output.
void fmt_putwstr(fmtout& o, u32 size, const char* spec, const u16* w) {
  i32 width = fmt_specnumber(spec);
  i64 thr = static_cast<i64>(size) - 10;
  u32 units = 0;
  for (; *w && o.n < o.lim; w++) {
    if (width > 0 && units >= static_cast<u32>(width)) break;
    if (units > 0 && static_cast<i64>(o.n) >= thr) break;
    char enc[4];
    u32 k = str_utf8encode(*w, enc);
    fmt_put(o, enc, k);
    units++;
  }
  fmt_putpadding(o, units, width);
}

void fmt_putfixed(fmtout& o, const formatarg& a) {
  char tmp[FIX_TEXTMAX];
  u32 len = 0;
  if (a.tag == FMT_TAG_FIX16)
    len = fix16_totext(&a.f, tmp);
  else if (a.tag == FMT_TAG_FIX6)
    len = fix6_totext(&a.g, tmp);
  else
    len = fix4_totext(&a.q, tmp);
  fmt_put(o, tmp, len);
}

void fmt_putprefix(fmtout& o) {
  char tmp[96];
  fmt_put(o, tmp, fmt_traceprefix(tmp, sizeof tmp));
}

// Read like str_atoi: blanks, an optional '-', digits; wraps like it too.
i32 fmt_specnumber(const char* p) {
  while (*p == ' ') p++;
  bool neg = false;
  if (*p == '-') {
    neg = true;
    p++;
  }
  u32 v = 0;
  while (*p >= '0' && *p <= '9') v = v * 10 + static_cast<u32>(*p++ - '0');
  if (neg) v = 0 - v;
  return static_cast<i32>(v);
}

i32 fmt_specwidth(const char* spec, char* fill) {
  *fill = ' ';
  if (spec[0] == '0') {
    *fill = '0';
    spec++;
  }
  i32 w = fmt_specnumber(spec);
  // The field holds FMT_FIELDMAX characters; wider widths (they can come
  // from script formats) would run off its end.
  if (w > static_cast<i32>(FMT_FIELDMAX)) w = FMT_FIELDMAX;
  return w;
}

}  // namespace

u32 fmt_paddec(char* dst, const char* spec, i32 v) {
  char tmp[16];
  char* end = tmp + sizeof tmp;
  bool neg = v < 0;
  u32 mag = neg ? 0u - static_cast<u32>(v) : static_cast<u32>(v);
  char* p = fmt_udigits(end, mag);
  return fmt_padfield(dst, spec ? spec : "", p, static_cast<u32>(end - p), neg);
}

u32 fmt_padhex32(char* dst, const char* spec, u32 v) {
  char tmp[16];
  char* end = tmp + sizeof tmp;
  char* p = fmt_hexdigits(end, v);
  return fmt_padfield(dst, spec ? spec : "", p, static_cast<u32>(end - p), false);
}

u32 fmt_padhex64(char* dst, const char* spec, u64 v) {
  char tmp[24];
  char* end = tmp + sizeof tmp;
  char* p = fmt_hexdigits(end, v);
  return fmt_padfield(dst, spec ? spec : "", p, static_cast<u32>(end - p), false);
}

u32 fmt_formattext(char* dst, u32 size, const char* format, const formatarg* args, u32 count) {
  if (!dst || size == 0) return 0;
  fmtout o{dst, 0, size - 1};
  if (!format) format = "";
  const char* f = format;
  u32 next = 0;
  while (*f && o.n < o.lim) {
    if (*f != '%') {
      // Copy the run of plain text up to the next '%' in one go.
      const char* run = f;
      while (*f && *f != '%') f++;
      fmt_put(o, run, static_cast<u32>(f - run));
      continue;
    }
    f++;
    if (*f == '%') {
      o.d[o.n++] = '%';
      f++;
      continue;
    }
    char spec[21];
    u32 sl = 0;
    while (*f && !fmt_isconversion(*f) && sl < 20) spec[sl++] = *f++;
    spec[sl] = 0;
    if (!*f) break;
    if (sl == 20) {
      // Overlong spec: drop the conversion, its argument and the next
      // format character.
      if (next < count) next++;
      f++;
      continue;
    }
    char conv = *f++;
    if (conv == 'D') {
      fmt_putprefix(o);
      continue;
    }
    if (next >= count) continue;
    const formatarg& a = args[next++];
    switch (conv) {
      case 'd':
        if (a.tag == FMT_TAG_INT)
          fmt_putsigned(o, spec, a.i);
        else if (a.tag == FMT_TAG_FIX16)
          fmt_putsigned(o, spec, static_cast<i32>(a.f) >> 16);
        break;
      case 'u':
        if (a.tag == FMT_TAG_INT)
          fmt_putunsigned(o, spec, static_cast<u32>(a.i), false);
        else if (a.tag == FMT_TAG_U64)
          fmt_putunsigned(o, spec, a.l, false);
        break;
      case 'x':
        if (a.tag == FMT_TAG_INT)
          fmt_putunsigned(o, spec, static_cast<u32>(a.i), true);
        else if (a.tag == FMT_TAG_U64)
          fmt_putunsigned(o, spec, a.l, true);
        else if (a.tag == FMT_TAG_PTR)
          fmt_putunsigned(o, spec, reinterpret_cast<uintptr_t>(a.p), true);
        break;
      case 'X':
        if (a.tag == FMT_TAG_INT) fmt_putunsigned(o, spec, static_cast<u32>(a.i), true);
        break;
      case 'c':
        // A zero byte too: the returned count, not the first NUL, tells a
        // caller where the output ends.
        if (a.tag == FMT_TAG_INT) o.d[o.n++] = static_cast<char>(a.i & 0xFF);
        break;
      case 'b':
        if (a.tag == FMT_TAG_INT) fmt_putbits(o, spec, static_cast<u32>(a.i));
        break;
      case 's':
        if (a.tag == FMT_TAG_STR && a.s)
          fmt_putstr(o, size, spec, a.s);
        else if (a.tag == FMT_TAG_WSTR && a.w)
          fmt_putwstr(o, size, spec, a.w);
        break;
      case 'f':
        if (a.tag == FMT_TAG_FIX16 || a.tag == FMT_TAG_FIX6 || a.tag == FMT_TAG_FIX4) fmt_putfixed(o, a);
        break;
      default: break;
    }
  }
  o.d[o.n] = 0;
  return o.n;
}
