// dct code: the block coefficient byte code. Records by the top three bits of
// their first byte: literal, small positive, small negative, step up and down
// from the previous value, zero runs and the end of block, and two kinds of
// pairs of small values. Every choice of the encoder is part of the stored
// files, so it stays exactly as it is.
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "codecs/dct.h"

namespace {

inline u8* literal(u8* o, i32 v) {
  const u32 m = static_cast<u32>(v < 0 ? -v : v);
  *o++ = static_cast<u8>((m >> 8) | (v < 0 ? 0x10 : 0));
  *o++ = static_cast<u8>(m & 0xFF);
  return o;
}

// A step byte for d in -32..32 (d != 0).
inline u8 stepbyte(i32 d) { return static_cast<u8>(d > 0 ? 0x60 | (d - 1) : 0x80 | (-d - 1)); }

u8* encodeblock(const i16* v, u8* o) {
  i32 prev = 0;
  u32 z = 0;
  for (u32 p = 0; p < 64; p++) {
    const i32 x = v[p];
    if (x == 0) {
      z++;
      continue;
    }
    if (z > 0) {
      if (z == 1 && x >= -3 && x <= 3) {
        *o++ = static_cast<u8>(x > 0 ? 0xC0 | x : 0xF0 | -x);
        prev = x;
        z = 0;
        continue;
      }
      for (; z > 31; z -= 31) *o++ = 0xBE;
      *o++ = static_cast<u8>(0xA0 | (z - 1));
      prev = 0;
      z = 0;
    }
    const i32 next = p < 63 ? v[p + 1] : 99;
    const bool nextsmall = p < 63 && next >= -3 && next <= 3;
    if (x > 0) {
      if (x >= 33) {
        const i32 d = x - prev;
        if (x != prev && d >= -31 && d <= 31)
          *o++ = stepbyte(d);
        else
          o = literal(o, x);
        prev = x;
      } else if (x <= 3 && nextsmall) {
        *o++ = static_cast<u8>(next >= 0 ? 0xC0 | x << 2 | next : 0xE0 | x << 2 | -next);
        prev = next;
        p++;
      } else {
        *o++ = static_cast<u8>(0x20 | (x - 1));
        prev = x;
      }
    } else {
      const i32 m = -x;
      if (x < -32) {
        const i32 d = x - prev;
        if (x != prev && d >= -32 && d <= 32)
          *o++ = stepbyte(d);
        else
          o = literal(o, x);
        prev = x;
      } else if (x <= -4 || !nextsmall) {
        *o++ = static_cast<u8>(0x40 | (m - 1));
        prev = x;
      } else {
        *o++ = static_cast<u8>(next >= 0 ? 0xD0 | m << 2 | next : 0xF0 | m << 2 | -next);
        prev = next;
        p++;
      }
    }
  }
  if (z > 0) *o++ = 0xBF;
  return o;
}

// What one byte of the code does, for every byte but a literal's first and
// the end of block: the values it writes at the position and the next one
// (first = a + (previous & usesprev), second = b), how far it moves, and what
// becomes the previous value (first & keepfirst | second & keepsecond). A
// byte of one value writes 0 as its second, and a run writes two zeros: the
// positions behind the current one are still zero when a block is read.
struct coderecord {
  i16 a = 0, b = 0;
  i16 usesprev = 0, keepfirst = 0, keepsecond = 0;
  u8 advance = 1;
  u8 special = 0;  // 1 literal, 2 end of block
};

constexpr struct codetable {
  coderecord r[256];
  constexpr codetable() : r() {
    for (u32 v = 0; v < 256; v++) {
      coderecord& e = r[v];
      const i16 n = static_cast<i16>((v & 0x1F) + 1);
      switch (v >> 5) {
        case 0: e.special = 1; break;
        case 1: e.a = n, e.keepfirst = -1; break;
        case 2: e.a = static_cast<i16>(-n), e.keepfirst = -1; break;
        case 3: e.a = n, e.usesprev = -1, e.keepfirst = -1; break;
        case 4: e.a = static_cast<i16>(-n), e.usesprev = -1, e.keepfirst = -1; break;
        case 5:
          e.advance = static_cast<u8>(n);
          e.special = v == 0xBF ? 2 : 0;
          break;
        default: {
          const i16 first = static_cast<i16>((v >> 2) & 3), second = static_cast<i16>(v & 3);
          e.a = v & 0x10 ? static_cast<i16>(-first) : first;
          e.b = v & 0x20 ? static_cast<i16>(-second) : second;
          e.keepsecond = -1;
          e.advance = 2;
          break;
        }
      }
    }
  }
} kCode;

// Reads one block into s (zero on entry; positions 64 and 65 take the
// spill of the last record). NULL when the data ends or a record passes the
// block's 64 positions.
__attribute__((always_inline)) inline const u8* readblock(const u8* d, const u8* end, i16* s) {
  u32 pos = 0;
  i32 prev = 0;
  while (pos < 64) {
    if (d >= end) return nullptr;
    const u32 b = *d++;
    const coderecord& e = kCode.r[b];
    if (e.special == 0) {
      if (pos + e.advance > 64) return nullptr;
      const i32 first = e.a + (prev & e.usesprev);
      s[pos] = static_cast<i16>(first);
      s[pos + 1] = e.b;
      prev = (first & e.keepfirst) | (e.b & e.keepsecond);
      pos += e.advance;
    } else if (e.special == 1) {
      if (d >= end) return nullptr;
      const i32 m = static_cast<i32>(((b & 0x0F) << 8) | *d++);
      prev = b & 0x10 ? -m : m;
      s[pos++] = static_cast<i16>(prev);
    } else {
      break;
    }
  }
  return d;
}

// The 72 values of a block's scratch (16-byte aligned) set to zero: stores
// of a known count, where a memset of this size may start a slow string
// instruction.
inline void clearscratch(i16* s) {
#if defined(__SSE2__)
  for (u32 i = 0; i < 72; i += 8) _mm_store_si128(reinterpret_cast<__m128i*>(s + i), _mm_setzero_si128());
#else
  memset(s, 0, 72 * sizeof(i16));
#endif
}

}  // namespace

u32 dct_encodeblocks(dctctx*, const i16* blocks, u8* out, u32 count, u8 skipempty, u32* emptycount) {
  u8* o = out;
  for (u32 i = 0; i < count; i++) {
    const i16* b = blocks + u64(i) * 64;
    if (skipempty != 0) {
      bool empty = true;
      for (u32 p = 0; p < 64 && empty; p++) empty = b[p] == 0;
      if (empty) {
        *o++ = 0xBF;
        if (emptycount != nullptr) (*emptycount)++;
        continue;
      }
    }
    o = encodeblock(b, o);
  }
  return static_cast<u32>(o - out);
}

const u8* dct_decodeblocksdc(dctctx*, const u8* data, const u8* end, i16* blocks, u32 count, u8 nodc) {
  alignas(16) i16 s[72];
  u16 dc = 0;
  for (u32 i = 0; i < count && data != nullptr; i++) {
    i16* b = blocks + u64(i) * 64;
    clearscratch(s);
    data = readblock(data, end, s);
    if (data == nullptr) break;
    memcpy(b, s, 64 * sizeof(i16));
    if (nodc == 0) {
      dc = static_cast<u16>(dc + static_cast<u16>(b[0]));
      b[0] = static_cast<i16>(dc);
    }
  }
  return data;
}

const u8* dct_adddeltablocks(dctctx*, const u8* data, const u8* end, i16* blocks, u32 count, u8* unchanged) {
  if (count == 0) return data;
  memset(unchanged, 0, count);
  alignas(16) i16 s[72];
  for (u32 i = 0; i < count && data != nullptr; i++) {
    i16* b = blocks + u64(i) * 64;
    if (data < end && *data == 0xBF) {
      unchanged[i] = 1;
      data++;
      continue;
    }
    clearscratch(s);
    data = readblock(data, end, s);
    if (data == nullptr) break;
    // Runs and the end of block left zeros: adding them changes nothing.
    for (u32 k = 0; k < 64; k++) b[k] = static_cast<i16>(static_cast<u16>(b[k]) + static_cast<u16>(s[k]));
  }
  return data;
}

const u8* dct_decodeblocks(i16* blocks, const u8* data, const u8* end, u32 count) {
  return dct_decodeblocksdc(nullptr, data, end, blocks, count, 1);
}

const u8* dct_decodedeltablocks(i16* blocks, const u8* data, const u8* end, u32 count, u8* unchanged) {
  return dct_adddeltablocks(nullptr, data, end, blocks, count, unchanged);
}
