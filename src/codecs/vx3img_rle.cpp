// vx3img rle: the byte run-length code and the 4-bit code of one channel.
// The byte encoder's state machine is part of the format: stored files are
// compared byte for byte after a decode and a new encode, so every choice
// (the (0, v) record after a run of 127, the lone 0x80 after a literal group
// flushed at 127) stays as it is.
#include <cstring>

#include "codecs/vx3img.h"

namespace {

// Packs and unpacks one channel at a time, stepping S bytes between values so that the other
// channels of a pixel are skipped. In the byte code a control byte below 0x80 repeats the next
// byte that many times, and 0x80 + k is followed by k literal bytes; in the 4-bit code one byte
// holds both a count and a value. The encoders return the end of what they wrote and check no
// bound, so the caller reserves worst-case room first. The decoders return where the next channel
// starts, or null on short data or a count past n.
template <u32 S>
u8* rleencode(u8* o, const u8* x, u32 n) {
  if (n == 0) return o;  // nothing to code; x[0] would lie past the row
  if (n < 2) {
    *o++ = 1;
    *o++ = x[0];
    return o;
  }
  // c is the value before x[i]. In START it is still unwritten; in RUN, r copies of it wait; in
  // LIT, llen literals from lstart wait, c being the last of them unless the group was just
  // flushed.
  enum { START, RUN, LIT } mode = START;
  u32 c = x[0], r = 0, lstart = 0, llen = 0;
  auto flushlit = [&] {
    *o++ = static_cast<u8>(0x80 + llen);
    for (u32 k = 0; k < llen; k++) *o++ = x[u64(lstart + k) * S];
    llen = 0;
  };
  for (u32 i = 1; i < n; i++) {
    const u32 b = x[u64(i) * S];
    switch (mode) {
      case RUN:
        if (b == c) {
          if (++r == 127) {
            *o++ = 127;
            *o++ = static_cast<u8>(b);
            // The mode stays RUN with r at 0, so a different value next writes a zero-length run,
            // while the end of the row writes nothing.
            r = 0;
          }
        } else {
          *o++ = static_cast<u8>(r);
          *o++ = static_cast<u8>(c);
          mode = START;
        }
        break;
      case START:
        if (b == c) {
          r = 2;
          mode = RUN;
        } else {
          lstart = i - 1;
          llen = 2;
          mode = LIT;
        }
        break;
      case LIT:
        // For a, b, b this writes 82 a b and leaves the second b pending, so the row ends with 01
        // b.
        if (b == c) {
          flushlit();
          mode = START;
        } else {
          if (llen == 0) lstart = i;
          if (++llen == 127) flushlit();
        }
        break;
    }
    c = b;
  }
  // Empty groups are not written here: the decoder stops once it has n values and would leave such
  // a record to be read as the next channel.
  if (mode == START) {
    *o++ = 1;
    *o++ = static_cast<u8>(c);
  } else if (mode == RUN && r != 0) {
    *o++ = static_cast<u8>(r);
    *o++ = static_cast<u8>(c);
  } else if (mode == LIT && llen != 0) {
    flushlit();
  }
  return o;
}

template <u32 S>
const u8* rledecode(const u8* d, const u8* end, u8* dst, u32 n) {
  u32 i = 0;
  while (i < n) {
    if (d >= end) return nullptr;
    const u32 b = *d++;
    if (b < 0x80) {
      // Tested before the write, so a run cannot leave the row. A zero-length run passes and moves
      // only d.
      if (d >= end || b > n - i) return nullptr;
      const u8 v = *d++;
      u8* p = dst + u64(i) * S;
      if (S == 1)
        memset(p, v, b);
      else
        for (u32 k = 0; k < b; k++) p[k * S] = v;
      i += b;
    } else {
      const u32 k = b - 0x80;
      if (k > n - i || k > u64(end - d)) return nullptr;
      u8* p = dst + u64(i) * S;
      if (S == 1)
        memcpy(p, d, k);
      else
        for (u32 j = 0; j < k; j++) p[j * S] = d[j];
      d += k;
      i += k;
    }
  }
  return d;
}

// 4-bit code: get(i) gives value i (0..15).
template <typename Get>
u8* nibbleencode(u8* o, u32 n, Get get) {
  if (n == 0) return o;
  // The high half is the count less one: 5, 5, 5, 7 becomes 25 07 in hex. At worst this takes one
  // byte per value.
  u32 g = get(0), cnt = 1;
  for (u32 i = 1; i < n; i++) {
    const u32 v = get(i);
    if (v == g) {
      // A half byte holds at most 15, that is 16 copies, so the 17th equal value writes them and
      // becomes the first of a new count.
      if (++cnt == 17) {
        *o++ = static_cast<u8>(0xF0 | g);
        cnt = 1;
      }
    } else {
      *o++ = static_cast<u8>(cnt == 1 ? g : (cnt - 1) << 4 | g);
      g = v;
      cnt = 1;
    }
  }
  *o++ = static_cast<u8>(cnt == 1 ? g : (cnt - 1) << 4 | g);
  return o;
}

// put(i, v) for i = 0 .. n-1.
template <typename Put>
const u8* nibbledecode(const u8* d, const u8* end, u32 n, Put put) {
  u32 i = 0;
  while (i < n) {
    if (d >= end) return nullptr;
    const u32 b = *d++;
    const u32 k = (b >> 4) == 0 ? 1 : (b >> 4) + 1;
    // k is at least 1, so every byte read moves i forward and the loop ends.
    if (k > n - i) return nullptr;
    for (u32 j = 0; j < k; j++) put(i + j, b & 15);
    i += k;
  }
  return d;
}

}  // namespace

u8* vx3img_rleencode4(vx3imgcodec*, u8* out, const u8* src, u32 count) { return rleencode<4>(out, src, count); }
u8* vx3img_rleencode2(vx3imgcodec*, u8* out, const u8* src, u32 count) { return rleencode<2>(out, src, count); }
u8* vx3img_rleencode1(vx3imgcodec*, u8* out, const u8* src, u32 count) { return rleencode<1>(out, src, count); }

const u8* vx3img_rledecode4(vx3imgcodec*, const u8* data, const u8* end, u8* dst, u32 count) {
  return rledecode<4>(data, end, dst, count);
}
const u8* vx3img_rledecode2(vx3imgcodec*, const u8* data, const u8* end, u8* dst, u32 count) {
  return rledecode<2>(data, end, dst, count);
}
const u8* vx3img_rledecode1(vx3imgcodec*, const u8* data, const u8* end, u8* dst, u32 count) {
  return rledecode<1>(data, end, dst, count);
}

u8* vx3img_nibbleencode(vx3imgcodec*, u8* out, const u8* src, u32 count) {
  return nibbleencode(out, count, [src](u32 i) { return u32(src[u64(i) * 4] >> 4); });
}

u8* vx3img_nibbleencodelow(vx3imgcodec*, u8* out, const u8* src, u32 count) {
  return nibbleencode(out, count, [src](u32 i) { return u32(src[u64(i) * 4] & 15); });
}

// The row below must follow directly, count pixels later. Two halves sum to at most 30, so the
// average fits 4 bits; 15 and 14 give 14.
u8* vx3img_nibbleencoderows(vx3imgcodec*, u8* out, const u8* src, u32 count) {
  const u8* below = src + u64(count) * 4;
  return nibbleencode(out, count,
                      [src, below](u32 i) { return (u32(src[u64(i) * 4] >> 4) + u32(below[u64(i) * 4] >> 4)) >> 1; });
}

u8* vx3img_nibbleencodequads(vx3imgcodec*, u8* out, const u8* src, u32 count) {
  const u8* below = src + u64(count) * 4;
  // Each value averages a block of 2x2 pixels, blocks being 8 bytes apart; count / 2 leaves out an
  // odd last column.
  return nibbleencode(out, count / 2, [src, below](u32 i) {
    const u64 k = u64(i) * 8;
    return (u32(src[k] >> 4) + u32(src[k + 4] >> 4) + u32(below[k] >> 4) + u32(below[k + 4] >> 4)) >> 2;
  });
}

const u8* vx3img_nibbledecode(vx3imgcodec*, const u8* data, const u8* end, u8* dst, u32 count) {
  // v * 17 puts v in both halves, 8 becoming 0x88 and 15 becoming 255, so coding the result again
  // finds the same v.
  return nibbledecode(data, end, count, [dst](u32 i, u32 v) { dst[u64(i) * 4] = static_cast<u8>(v * 17); });
}

// Keeps the high half already in dst, so it has to run after vx3img_nibbledecode, which overwrites
// the whole byte.
const u8* vx3img_nibbledecodelow(vx3imgcodec*, const u8* data, const u8* end, u8* dst, u32 count) {
  return nibbledecode(data, end, count, [dst](u32 i, u32 v) {
    u8* p = dst + u64(i) * 4;
    *p = static_cast<u8>((*p & 0xF0) | v);
  });
}

const u8* vx3img_nibbledecode2x(vx3imgcodec*, const u8* data, const u8* end, u8* dst, u32 count) {
  // Both pixels of a pair get the value. With an odd count the last pixel is not written;
  // readpairs fills it.
  return nibbledecode(data, end, count / 2, [dst](u32 i, u32 v) {
    u8* p = dst + u64(i) * 8;
    p[0] = p[4] = static_cast<u8>(v * 17);
  });
}
