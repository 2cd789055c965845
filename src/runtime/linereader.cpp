#include "runtime/linereader.h"

void linereader_init(linereader* lr) {
  lr->text = nullptr;
  lr->pos = 0;
  lr->sep = 0;
}

void linereader_free(linereader* lr) { linereader_init(lr); }
void linereader_clear(linereader* lr) { linereader_init(lr); }

void linereader_settext(linereader* lr, const char* text) {
  lr->text = text;
  lr->pos = 0;
  lr->sep = 0;
}

void linereader_restart(linereader* lr) { lr->text = nullptr; }

// The cursor is left on the terminator of the line it returns, so the next
// call first steps over that one break: two breaks in a row give an empty line.
static i32 linereader_next(linereader* lr, const char** start, u32* len, bool fields) {
  const char* c = lr->text;
  if (!c || !*c) return 0;
  if (fields && *c == ',') c++;
  if (*c == 13) c++;
  if (*c == 10) c++;
  lr->text = c;
  if (!*c) return 0;
  const char* s = c;
  while (*c && *c != 13 && *c != 10 && !(fields && *c == ',')) c++;
  *start = s;
  *len = static_cast<u32>(c - s);
  lr->text = c;
  return 1;
}

i32 linereader_nextline(linereader* lr, const char** start, u32* len) { return linereader_next(lr, start, len, false); }

i32 linereader_nextfield(linereader* lr, const char** start, u32* len) { return linereader_next(lr, start, len, true); }

i32 linereader_token(linereader* lr, const char* text, char* out, i32 max, u8 brk) {
  out[0] = 0;
  if (lr->sep == 0) lr->sep = 10;
  // Identity, not contents: a caller reusing one buffer calls restart.
  if (text != lr->text) {
    lr->text = text;
    lr->pos = 0;
  }
  if (!text || !text[lr->pos]) return 0;
  const char b = static_cast<char>(brk);
  const char sep = static_cast<char>(lr->sep);
  i32 nread = 0;
  i32 o = 0;
  u32 p = lr->pos;
  for (;;) {
    char c = text[p];
    if (!c || nread >= max) break;
    // A single brk splits "key=value" into "key" and "=value"; a doubled one
    // is an escaped literal and is copied.
    if (brk && nread > 0 && c == b && text[p + 1] != b && text[p - 1] != b) break;
    p++;
    nread++;
    if (c == sep) break;
    if (c == 13) continue;
    out[o++] = c;
  }
  out[o] = 0;
  lr->pos = p;
  return 1;
}

void linereader_prevline(linereader* lr) {
  const char* t = lr->text;
  if (!t) return;
  const u32 home = t[0] == 10 ? 1 : 0;
  u32 p = lr->pos;
  if (p <= 1) {
    lr->pos = home;
    return;
  }
  u32 s;
  if (t[p - 1] == 13 || t[p - 1] == 10) {
    s = p - 2;
    if (t[s] == 10) {
      lr->pos = p - 1;
      return;
    }
  } else {
    s = p - 1;
  }
  for (u32 i = s + 1; i-- > 0;) {
    if (t[i] == 10) {
      lr->pos = i + 1;
      return;
    }
  }
  lr->pos = home;
}
