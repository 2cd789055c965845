// dct code: the block coefficient byte code. Records by the top three bits of
// their first byte: literal, small positive, small negative, step up and down
// from the previous value, zero runs and the end of block, and two kinds of
// pairs of small values. Every choice of the encoder is part of the stored
// files, so it stays exactly as it is.
#include <cstring>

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

// Reads one block. Values go through put(pos, value); runs and the end of
// block through skip(pos, n). NULL when the data ends or a record passes 64.
template <typename Put, typename Skip>
const u8* readblock(const u8* d, const u8* end, Put put, Skip skip) {
  u32 pos = 0;
  i32 prev = 0;
  while (pos < 64) {
    if (d >= end) return nullptr;
    const u32 b = *d++;
    switch (b >> 5) {
      case 0: {
        if (d >= end) return nullptr;
        const i32 m = static_cast<i32>(((b & 0x0F) << 8) | *d++);
        prev = b & 0x10 ? -m : m;
        put(pos++, prev);
        break;
      }
      case 1:
        prev = static_cast<i32>(b & 0x1F) + 1;
        put(pos++, prev);
        break;
      case 2:
        prev = -(static_cast<i32>(b & 0x1F) + 1);
        put(pos++, prev);
        break;
      case 3:
        prev += static_cast<i32>(b & 0x1F) + 1;
        put(pos++, prev);
        break;
      case 4:
        prev -= static_cast<i32>(b & 0x1F) + 1;
        put(pos++, prev);
        break;
      case 5: {
        const u32 n = b == 0xBF ? 64 - pos : (b & 0x1F) + 1;
        if (pos + n > 64) return nullptr;
        skip(pos, n);
        pos += n;
        prev = 0;
        break;
      }
      default: {
        if (pos + 2 > 64) return nullptr;
        const i32 first = static_cast<i32>((b >> 2) & 3);
        put(pos++, b & 0x10 ? -first : first);
        prev = b & 0x20 ? -static_cast<i32>(b & 3) : static_cast<i32>(b & 3);
        put(pos++, prev);
        break;
      }
    }
  }
  return d;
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
  u16 dc = 0;
  for (u32 i = 0; i < count && data != nullptr; i++) {
    i16* b = blocks + u64(i) * 64;
    data = readblock(
        data, end, [b](u32 pos, i32 v) { b[pos] = static_cast<i16>(v); },
        [b](u32 pos, u32 n) { memset(b + pos, 0, n * sizeof(i16)); });
    if (data != nullptr && nodc == 0) {
      dc = static_cast<u16>(dc + static_cast<u16>(b[0]));
      b[0] = static_cast<i16>(dc);
    }
  }
  return data;
}

const u8* dct_adddeltablocks(dctctx*, const u8* data, const u8* end, i16* blocks, u32 count, u8* unchanged) {
  if (count == 0) return data;
  memset(unchanged, 0, count);
  for (u32 i = 0; i < count && data != nullptr; i++) {
    i16* b = blocks + u64(i) * 64;
    if (data < end && *data == 0xBF) unchanged[i] = 1;
    data = readblock(
        data, end, [b](u32 pos, i32 v) { b[pos] = static_cast<i16>(static_cast<u16>(b[pos]) + static_cast<u16>(v)); },
        [](u32, u32) {});
  }
  return data;
}

const u8* dct_decodeblocks(i16* blocks, const u8* data, const u8* end, u32 count) {
  return dct_decodeblocksdc(nullptr, data, end, blocks, count, 1);
}

const u8* dct_decodedeltablocks(i16* blocks, const u8* data, const u8* end, u32 count, u8* unchanged) {
  return dct_adddeltablocks(nullptr, data, end, blocks, count, unchanged);
}
