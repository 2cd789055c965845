#include "runtime/base64.h"

#include "runtime/memory.h"
#include "runtime/strbuf.h"

void base64_init(base64* b, memory* m) { b->memory = m; }
void base64_clear(base64* b) { (void)b; }  // nothing besides memory to clear

static const char base64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void base64_encode(base64*, const void* bytes, u32 len, strbuf* out, u8 linebreaks) {
  const u8* s = static_cast<const u8*>(bytes);
  char line[72];  // 18 full groups
  u32 n = 0;
  u32 groups = 0;
  u32 i = 0;
  for (; i + 3 <= len; i += 3) {
    u32 v = static_cast<u32>(s[i]) << 16 | static_cast<u32>(s[i + 1]) << 8 | s[i + 2];
    line[n++] = base64_alphabet[v >> 18];
    line[n++] = base64_alphabet[v >> 12 & 63];
    line[n++] = base64_alphabet[v >> 6 & 63];
    line[n++] = base64_alphabet[v & 63];
    if (++groups == 18) {
      strbuf_addbytes(out, line, n);
      if (linebreaks) strbuf_addline(out, nullptr);
      n = 0;
      groups = 0;
    }
  }
  u32 rest = len - i;
  if (rest) {
    u32 v = static_cast<u32>(s[i]) << 16 | (rest == 2 ? static_cast<u32>(s[i + 1]) << 8 : 0);
    line[n++] = base64_alphabet[v >> 18];
    line[n++] = base64_alphabet[v >> 12 & 63];
    line[n++] = rest == 2 ? base64_alphabet[v >> 6 & 63] : '=';
    line[n++] = '=';
  }
  if (n) strbuf_addbytes(out, line, n);
}

// Alphabet value of c; '=' and every byte outside the alphabet count as 0.
static u32 base64_value(u8 c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return 0;
}

// Writes ceil(len / 4) * 3 bytes; positions of the last group beyond len are 0.
static void base64_decodegroups(const char* text, u32 len, u8* out) {
  const u8* t = reinterpret_cast<const u8*>(text);
  for (u32 i = 0; i < len; i += 4) {
    u32 v = 0;
    for (u32 j = 0; j < 4; j++) v = v << 6 | (i + j < len ? base64_value(t[i + j]) : 0);
    *out++ = static_cast<u8>(v >> 16);
    *out++ = static_cast<u8>(v >> 8);
    *out++ = static_cast<u8>(v);
  }
}

u8* base64_decodealloc(base64* b, const char* text, u32 len, u32* outlen) {
  u32 full = (len / 4) * 3;
  // The block holds every group written, the last partial one included.
  u8* out = static_cast<u8*>(memory_tmalloc(b->memory, full + 4));
  base64_decodegroups(text, len, out);
  // The fill characters carry no data; counting them would hand binary
  // callers trailing zero bytes that were never encoded.
  u32 n = full;
  for (u32 k = 0; k < 2 && k < len && text[len - 1 - k] == '='; k++) {
    if (n) n--;
  }
  out[n] = 0;
  *outlen = n;
  return out;
}

void base64_decode(base64*, const char* text, u32 len, u8* out) {
  base64_decodegroups(text, len, out);
  out[(len + 3) / 4 * 3] = 0;
}
