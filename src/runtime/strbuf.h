// strbuf: growable 8-bit text for generated documents (pages, replies,
// reports, listings). The text is a temporary block of whole 4 KB pages of
// the builder's memory object and always ends with a NUL after an append.
#pragma once
#include "runtime/fmt.h"
#include "runtime/linereader.h"
#include "runtime/types.h"

struct memory;

struct strbuf {
  i32 len;
  char* buf;        // NULL until the first append
  i32 cap;          // multiple of 4096
  char newline[8];  // line end of the line appends, CR LF by default
  i32 mincap;       // smallest capacity to grow to; set after strbuf_init
  struct memory* memory;
  linereader reader;  // for reading the text back line by line
};

// Appends write at most this minus one characters per formatted call.
enum : u32 { STRBUF_FMTSIZE = 1023 };

void strbuf_init(strbuf* sb, struct memory* m);
void strbuf_init2(strbuf* sb, struct memory* m);
void strbuf_free(strbuf* sb);
void strbuf_reset(strbuf* sb);
void strbuf_setcrlf(strbuf* sb);
// Hands the text over; the caller releases it with memory_tfree.
char* strbuf_detach(strbuf* sb);
// Afterwards len + extra + 9 < cap.
bool strbuf_reserve(strbuf* sb, u32 extra);  // false: no pages, nothing changed

void strbuf_addstr(strbuf* sb, const char* text);  // NULL adds nothing
void strbuf_addstr2(strbuf* sb, const char* text);
void strbuf_addline(strbuf* sb, const char* text);           // text (unless NULL), then newline
void strbuf_addlinew(strbuf* sb, const u16* text);           // as UTF-8, then newline
void strbuf_addwnarrow(strbuf* sb, const u16* text);         // low byte of each unit
void strbuf_addbytes(strbuf* sb, const void* bytes, u32 n);  // NULs included
void strbuf_addbytes2(strbuf* sb, const void* bytes, u32 n);
void strbuf_addbytesline(strbuf* sb, const void* bytes, u32 n);
void strbuf_addchar(strbuf* sb, char c);
// Writes the characters < > @ $ [ ] & " ' as decimal references "&#60;".
void strbuf_addhtml(strbuf* sb, const char* text);

// Formatted append (at most 1022 characters); returns the characters added.
template <typename... A>
inline i64 strbuf_printf(strbuf* sb, const char* format, A... args) {
  if (!strbuf_reserve(sb, 1024)) return 0;
  u32 n = fmt_sprintf(sb->buf + sb->len, STRBUF_FMTSIZE, format, args...);
  sb->len += static_cast<i32>(n);
  return n;
}

inline i64 strbuf_printf_i(strbuf* sb, const char* f, i32 a) { return strbuf_printf(sb, f, a); }
inline i64 strbuf_printf_ii(strbuf* sb, const char* f, i32 a, i32 b) { return strbuf_printf(sb, f, a, b); }
inline i64 strbuf_printf_iii(strbuf* sb, const char* f, i32 a, i32 b, i32 c) { return strbuf_printf(sb, f, a, b, c); }
inline i64 strbuf_printf_iiii(strbuf* sb, const char* f, i32 a, i32 b, i32 c, i32 d) {
  return strbuf_printf(sb, f, a, b, c, d);
}
inline i64 strbuf_printf_iiiii(strbuf* sb, const char* f, i32 a, i32 b, i32 c, i32 d, i32 e) {
  return strbuf_printf(sb, f, a, b, c, d, e);
}
inline i64 strbuf_printf_is(strbuf* sb, const char* f, i32 a, const char* b) { return strbuf_printf(sb, f, a, b); }
inline i64 strbuf_printf_iis(strbuf* sb, const char* f, i32 a, i32 b, const char* c) {
  return strbuf_printf(sb, f, a, b, c);
}
inline i64 strbuf_printf_s(strbuf* sb, const char* f, const char* a) { return strbuf_printf(sb, f, a); }
inline i64 strbuf_printf_si(strbuf* sb, const char* f, const char* a, i32 b) { return strbuf_printf(sb, f, a, b); }
inline i64 strbuf_printf_siii(strbuf* sb, const char* f, const char* a, i32 b, i32 c, i32 d) {
  return strbuf_printf(sb, f, a, b, c, d);
}
inline i64 strbuf_printf_ss(strbuf* sb, const char* f, const char* a, const char* b) {
  return strbuf_printf(sb, f, a, b);
}
inline i64 strbuf_printf_ssi(strbuf* sb, const char* f, const char* a, const char* b, i32 c) {
  return strbuf_printf(sb, f, a, b, c);
}
inline i64 strbuf_printf_w(strbuf* sb, const char* f, const u16* a) { return strbuf_printf(sb, f, a); }
inline i64 strbuf_printf_qq(strbuf* sb, const char* f, fix4 a, fix4 b) { return strbuf_printf(sb, f, a, b); }
inline i64 strbuf_printf_l(strbuf* sb, const char* f, u64 a) { return strbuf_printf(sb, f, a); }
