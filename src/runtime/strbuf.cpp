// strbuf: appends and growth. Every append reserves first, so the text and
// its NUL always fit the pages the builder holds.
#include "runtime/strbuf.h"

#include <cstring>

#include "runtime/memory.h"
#include "runtime/str.h"

namespace {

void strbuf_clear(strbuf* sb, memory* m) {
  memset(static_cast<void*>(sb), 0, sizeof *sb);
  sb->memory = m;
  strbuf_setcrlf(sb);
}

void strbuf_append(strbuf* sb, const void* bytes, u32 n) {
  if (!strbuf_reserve(sb, n + 5)) return;
  memcpy(sb->buf + sb->len, bytes, n);
  sb->len += static_cast<i32>(n);
  sb->buf[sb->len] = 0;
}

void strbuf_addnewline(strbuf* sb) { strbuf_append(sb, sb->newline, static_cast<u32>(strlen(sb->newline))); }

}  // namespace

void strbuf_init(strbuf* sb, memory* m) {
  linereader_init(&sb->reader);
  strbuf_clear(sb, m);
}

void strbuf_init2(strbuf* sb, memory* m) { strbuf_clear(sb, m); }

void strbuf_free(strbuf* sb) {
  if (sb->buf) memory_tfree(sb->memory, sb->buf);
  strbuf_clear(sb, sb->memory);
  linereader_free(&sb->reader);
}

void strbuf_reset(strbuf* sb) {
  if (sb->buf) memory_tfree(sb->memory, sb->buf);
  strbuf_clear(sb, sb->memory);
}

void strbuf_setcrlf(strbuf* sb) {
  memset(sb->newline, 0, sizeof sb->newline);
  sb->newline[0] = '\r';
  sb->newline[1] = '\n';
}

char* strbuf_detach(strbuf* sb) {
  char* text = sb->buf;
  sb->buf = nullptr;
  sb->len = 0;
  sb->cap = 0;
  return text;
}

bool strbuf_reserve(strbuf* sb, u32 extra) {
  i64 need = static_cast<i64>(sb->len) + extra;
  if (need + 9 < sb->cap) return true;
  // need + 10 rounded up to whole pages, so the NUL behind a full
  // reservation still fits.
  i64 cap = (need + 4105) & ~static_cast<i64>(4095);
  if (cap < sb->mincap) cap = (static_cast<i64>(sb->mincap) + 4095) & ~static_cast<i64>(4095);
  if (cap > 0x7FFFF000) return false;
  char* p;
  if (!sb->buf) {
    p = static_cast<char*>(memory_tmalloc(sb->memory, static_cast<u32>(cap)));
  } else {
    p = static_cast<char*>(memory_trealloc(sb->memory, sb->buf, static_cast<u32>(cap)));
  }
  // Refused pages leave the text and its capacity as they were, so the
  // append is dropped rather than written through NULL.
  if (!p) return false;
  bool grown = sb->buf != nullptr;
  sb->buf = p;
  sb->cap = static_cast<i32>(cap);
  // Large documents would otherwise leave their outgrown pages cached.
  if (grown) memory_compactmem(sb->memory);
  return true;
}

void strbuf_addstr(strbuf* sb, const char* text) {
  if (text) strbuf_append(sb, text, static_cast<u32>(strlen(text)));
}

void strbuf_addstr2(strbuf* sb, const char* text) { strbuf_addstr(sb, text); }

void strbuf_addline(strbuf* sb, const char* text) {
  strbuf_addstr(sb, text);
  strbuf_addnewline(sb);
}

void strbuf_addlinew(strbuf* sb, const u16* text) {
  if (text) {
    u32 units = str_wlen(text);
    // Each unit becomes at most three UTF-8 bytes.
    if (!strbuf_reserve(sb, 3 * units + 16)) return;
    u32 n = str_wtoutf8(text, sb->buf + sb->len, static_cast<u32>(sb->cap - sb->len));
    sb->len += static_cast<i32>(n);
    sb->buf[sb->len] = 0;
  }
  strbuf_addnewline(sb);
}

void strbuf_addwnarrow(strbuf* sb, const u16* text) {
  if (!text) return;
  u32 n = str_wlen(text);
  if (!strbuf_reserve(sb, n + 5)) return;
  char* p = sb->buf + sb->len;
  for (u32 k = 0; k < n; k++) p[k] = static_cast<char>(text[k] & 0xFF);
  sb->len += static_cast<i32>(n);
  sb->buf[sb->len] = 0;
}

void strbuf_addbytes(strbuf* sb, const void* bytes, u32 n) { strbuf_append(sb, bytes, n); }

void strbuf_addbytes2(strbuf* sb, const void* bytes, u32 n) { strbuf_append(sb, bytes, n); }

void strbuf_addbytesline(strbuf* sb, const void* bytes, u32 n) {
  strbuf_append(sb, bytes, n);
  strbuf_addnewline(sb);
}

void strbuf_addchar(strbuf* sb, char c) {
  if (!strbuf_reserve(sb, 5)) return;
  sb->buf[sb->len++] = c;
  sb->buf[sb->len] = 0;
}

void strbuf_addhtml(strbuf* sb, const char* text) {
  if (!text) return;
  for (; *text; text++) {
    char c = *text;
    switch (c) {
      case '<':
      case '>':
      case '@':
      case '$':
      case '[':
      case ']':
      // Outside text (queries, browser messages) lands in pages and
      // attributes through here, so quotes and '&' are escaped as well.
      case '&':
      case '"':
      case '\'': strbuf_printf_i(sb, "&#%d;", c); break;
      default: strbuf_addchar(sb, c); break;
    }
  }
}
