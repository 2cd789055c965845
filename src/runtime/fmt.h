// fmt: the library's printf-style formatter. Callers never pass a va_list:
// a typed entry point packs each argument into a tagged record, and the core
// checks every record's tag against its conversion at run time, so a wrong
// argument prints nothing instead of reading garbage.
#pragma once
#include "runtime/types.h"

// The fixed-point types live in runtime/fix.h; these opaque declarations name
// the same types so that this header needs nothing else.
enum class fix16 : i32;
enum class fix6 : i32;
enum class fix4 : i32;

enum : u32 {
  FMT_TAG_INT = 1,    // i
  FMT_TAG_STR = 3,    // s: UTF-8, NUL-terminated
  FMT_TAG_U64 = 4,    // l
  FMT_TAG_FIX16 = 5,  // f
  FMT_TAG_FIX6 = 6,   // g
  FMT_TAG_WSTR = 7,   // w: UTF-16, NUL-terminated
  FMT_TAG_FIX4 = 8,   // q
  FMT_TAG_PTR = 9,    // p
};

struct formatarg {
  u32 tag;
  i32 i;
  u64 l;
  fix16 f;
  fix6 g;
  fix4 q;
  const char* s;
  const u16* w;
  const void* p;
};

// Widest number field; wider widths are clamped to it.
enum : u32 { FMT_FIELDMAX = 111 };

// Formats into dst, writing at most size-1 characters and a NUL (nothing at
// all for size 0 or a NULL dst). Returns the characters written.
u32 fmt_formattext(char* dst, u32 size, const char* format, const formatarg* args, u32 count);

// The trace prefix that "%D" expands to (date, time, ms, thread id, each by
// its debug switch and each followed by a blank), cut to size-1 characters.
u32 fmt_traceprefix(char* dst, u32 size);

// Right-aligned number fields built from a spec such as "5", "08" or "-3".
// dst needs FMT_FIELDMAX+1 bytes; returns the characters written.
u32 fmt_paddec(char* dst, const char* spec, i32 v);
u32 fmt_padhex32(char* dst, const char* spec, u32 v);
u32 fmt_padhex64(char* dst, const char* spec, u64 v);

// Record packing, one overload per signature letter. The fixed-point fields are
// zero in every record; only the field the tag names is set besides.
inline void fmt_setarg(formatarg& a, i32 v) {
  a.tag = FMT_TAG_INT;
  a.i = v;
}
inline void fmt_setarg(formatarg& a, const char* v) {
  a.tag = FMT_TAG_STR;
  a.s = v;
}
inline void fmt_setarg(formatarg& a, u64 v) {
  a.tag = FMT_TAG_U64;
  a.l = v;
}
inline void fmt_setarg(formatarg& a, fix16 v) {
  a.tag = FMT_TAG_FIX16;
  a.f = v;
}
inline void fmt_setarg(formatarg& a, fix6 v) {
  a.tag = FMT_TAG_FIX6;
  a.g = v;
}
inline void fmt_setarg(formatarg& a, const u16* v) {
  a.tag = FMT_TAG_WSTR;
  a.w = v;
}
inline void fmt_setarg(formatarg& a, fix4 v) {
  a.tag = FMT_TAG_FIX4;
  a.q = v;
}
inline void fmt_setarg(formatarg& a, const void* v) {
  a.tag = FMT_TAG_PTR;
  a.p = v;
}

// The one packer behind every typed entry point. Argument types must match a
// fmt_setarg overload exactly enough to pick one (i32, u64, const char*, ...).
template <typename... A>
inline u32 fmt_sprintf(char* dst, u32 size, const char* format, A... args) {
  static_assert(sizeof...(A) <= 16, "at most 16 arguments");
  if constexpr (sizeof...(A) == 0) {
    return fmt_formattext(dst, size, format, nullptr, 0);
  } else {
    formatarg recs[sizeof...(A)] = {};
    u32 k = 0;
    (fmt_setarg(recs[k++], args), ...);
    return fmt_formattext(dst, size, format, recs, sizeof...(A));
  }
}

// Typed entry points, named after their argument letters: i i32, s UTF-8,
// l u64, f fix16, g fix6, w UTF-16, q fix4, p pointer.
#define FMT_S char *d, u32 n, const char *f
inline u32 fmt_sprintf_i(FMT_S, i32 a) { return fmt_sprintf(d, n, f, a); }
inline u32 fmt_sprintf_l(FMT_S, u64 a) { return fmt_sprintf(d, n, f, a); }
inline u32 fmt_sprintf_f(FMT_S, fix16 a) { return fmt_sprintf(d, n, f, a); }
inline u32 fmt_sprintf_g(FMT_S, fix6 a) { return fmt_sprintf(d, n, f, a); }
inline u32 fmt_sprintf_q(FMT_S, fix4 a) { return fmt_sprintf(d, n, f, a); }
inline u32 fmt_sprintf_ii(FMT_S, i32 a, i32 b) { return fmt_sprintf(d, n, f, a, b); }
inline u32 fmt_sprintf_iii(FMT_S, i32 a, i32 b, i32 c) { return fmt_sprintf(d, n, f, a, b, c); }
inline u32 fmt_sprintf_iiii(FMT_S, i32 a, i32 b, i32 c, i32 e) { return fmt_sprintf(d, n, f, a, b, c, e); }
inline u32 fmt_sprintf_iiiii(FMT_S, i32 a, i32 b, i32 c, i32 e, i32 g) { return fmt_sprintf(d, n, f, a, b, c, e, g); }
inline u32 fmt_sprintf_iiiiii(FMT_S, i32 a, i32 b, i32 c, i32 e, i32 g, i32 h) {
  return fmt_sprintf(d, n, f, a, b, c, e, g, h);
}
inline u32 fmt_sprintf_iiiiiiiiiiiiii(FMT_S, i32 a1, i32 a2, i32 a3, i32 a4, i32 a5, i32 a6, i32 a7, i32 a8, i32 a9,
                                      i32 a10, i32 a11, i32 a12, i32 a13, i32 a14) {
  return fmt_sprintf(d, n, f, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14);
}
inline u32 fmt_sprintf_iiiiiiiiiiiiiii(FMT_S, i32 a1, i32 a2, i32 a3, i32 a4, i32 a5, i32 a6, i32 a7, i32 a8, i32 a9,
                                       i32 a10, i32 a11, i32 a12, i32 a13, i32 a14, i32 a15) {
  return fmt_sprintf(d, n, f, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14, a15);
}
inline u32 fmt_sprintf_s(FMT_S, const char* a) { return fmt_sprintf(d, n, f, a); }
inline u32 fmt_sprintf_si(FMT_S, const char* a, i32 b) { return fmt_sprintf(d, n, f, a, b); }
inline u32 fmt_sprintf_siii(FMT_S, const char* a, i32 b, i32 c, i32 e) { return fmt_sprintf(d, n, f, a, b, c, e); }
inline u32 fmt_sprintf_siiii(FMT_S, const char* a, i32 b, i32 c, i32 e, i32 g) {
  return fmt_sprintf(d, n, f, a, b, c, e, g);
}
inline u32 fmt_sprintf_siiiiii(FMT_S, const char* a, i32 b, i32 c, i32 e, i32 g, i32 h, i32 k) {
  return fmt_sprintf(d, n, f, a, b, c, e, g, h, k);
}
inline u32 fmt_sprintf_ss(FMT_S, const char* a, const char* b) { return fmt_sprintf(d, n, f, a, b); }
inline u32 fmt_sprintf_sss(FMT_S, const char* a, const char* b, const char* c) { return fmt_sprintf(d, n, f, a, b, c); }
inline u32 fmt_sprintf_iss(FMT_S, i32 a, const char* b, const char* c) { return fmt_sprintf(d, n, f, a, b, c); }
inline u32 fmt_sprintf_iiisi(FMT_S, i32 a, i32 b, i32 c, const char* e, i32 g) {
  return fmt_sprintf(d, n, f, a, b, c, e, g);
}
inline u32 fmt_sprintf_iiiis(FMT_S, i32 a, i32 b, i32 c, i32 e, const char* g) {
  return fmt_sprintf(d, n, f, a, b, c, e, g);
}
inline u32 fmt_sprintf_w(FMT_S, const u16* a) { return fmt_sprintf(d, n, f, a); }
inline u32 fmt_sprintf_wiiiiiiiiiiiiii(FMT_S, const u16* w, i32 a1, i32 a2, i32 a3, i32 a4, i32 a5, i32 a6, i32 a7,
                                       i32 a8, i32 a9, i32 a10, i32 a11, i32 a12, i32 a13, i32 a14) {
  return fmt_sprintf(d, n, f, w, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14);
}
inline u32 fmt_sprintf_wiiiiiiiiiiiii(FMT_S, const u16* w, i32 a1, i32 a2, i32 a3, i32 a4, i32 a5, i32 a6, i32 a7,
                                      i32 a8, i32 a9, i32 a10, i32 a11, i32 a12, i32 a13) {
  return fmt_sprintf(d, n, f, w, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13);
}
inline u32 fmt_sprintf_iwiiiiiiiiiiiii(FMT_S, i32 a0, const u16* w, i32 a1, i32 a2, i32 a3, i32 a4, i32 a5, i32 a6,
                                       i32 a7, i32 a8, i32 a9, i32 a10, i32 a11, i32 a12, i32 a13) {
  return fmt_sprintf(d, n, f, a0, w, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13);
}
inline u32 fmt_sprintf_iiwiiiiiiiiiiii(FMT_S, i32 a0, i32 b0, const u16* w, i32 a1, i32 a2, i32 a3, i32 a4, i32 a5,
                                       i32 a6, i32 a7, i32 a8, i32 a9, i32 a10, i32 a11, i32 a12) {
  return fmt_sprintf(d, n, f, a0, b0, w, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12);
}
inline u32 fmt_sprintf_wwiiiiiiiiiiii(FMT_S, const u16* w, const u16* v, i32 a1, i32 a2, i32 a3, i32 a4, i32 a5, i32 a6,
                                      i32 a7, i32 a8, i32 a9, i32 a10, i32 a11, i32 a12) {
  return fmt_sprintf(d, n, f, w, v, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12);
}
inline u32 fmt_sprintf_qq(FMT_S, fix4 a, fix4 b) { return fmt_sprintf(d, n, f, a, b); }
inline u32 fmt_sprintf_p(FMT_S, const void* a) { return fmt_sprintf(d, n, f, a); }
inline u32 fmt_sprintf_pip(FMT_S, const void* a, i32 b, const void* c) { return fmt_sprintf(d, n, f, a, b, c); }
inline u32 fmt_sprintf_pipi(FMT_S, const void* a, i32 b, const void* c, i32 e) {
  return fmt_sprintf(d, n, f, a, b, c, e);
}
#undef FMT_S
