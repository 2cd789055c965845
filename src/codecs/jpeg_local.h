// jpeg local: what the decoder's files share. Two readers of the
// entropy-coded data with one behaviour: the codec's own one bit at a time,
// and a 64-bit buffer with a 9-bit lookahead table. A restart marker met
// while a code is read drops the code's bits read so far (the fill bits),
// clears the DC predictors and starts the code again; met inside a value's
// bits it is a 0xFF data byte, counted as damage. Any other marker, and the
// data's end, end the scan's data: both readers then give 0-bits, and a block
// that took one of them is known to the caller (ended), which fills it and
// the rest of the scan instead of decoding them.
#pragma once
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "codecs/dct.h"
#include "codecs/jpeg.h"
#include "runtime/dbg.h"

enum : i32 { JPEG_RESTART = -1 };

// The next data byte for the one-bit reader; code: a code is being read.
// Past the scan's end every byte is 0, and pastend is set.
i32 jpeg_fetch(jpegdecoder* c, const u8** p, bool code);
void jpeg_restart(jpegdecoder* c);

inline bool jpeg_isrestart(u32 marker) { return marker >= 0xD0 && marker <= 0xD7; }

// Walks the segments from pos (an offset into the parsed data) to the next
// scan header, which sets scandata and the scan's components. afterscan: a
// frame header ends the walk, as the end of the image does.
enum jpegwalk : u8 { JPEGWALK_SCAN, JPEGWALK_END, JPEGWALK_BAD };
jpegwalk jpeg_walksegments(jpegdecoder* c, u32 pos, bool afterscan);
// "error jpg data=" with the scan, the frame's size and the scan's components.
void jpeg_logdata(const jpegdecoder* c);

// The one-bit-at-a-time reader, as the codec keeps it.
struct jpegslowreader {
  jpegdecoder* c;
  u32 huff(const jpeghufftable* t) { return jpeg_decodehuffman(c, t->lengthbycode, t->symbolbycode); }
  u32 bits(u32 n) { return jpeg_receive(c, n); }
  i32 shortac(const jpeghufftable*, u32*, i32*) { return 0; }
  bool ended() const { return c->pastend != 0; }
  const u8* position() const { return c->readptr; }
};

// The buffered reader: acc holds n bits at its top, of which the last pad
// are 0-bits given past the scan's end.
struct jpegfastreader {
  enum : u8 { READING, RESTARTAHEAD, STOPPED };
  jpegdecoder* c;
  const u8* p;
  const u8* end;
  u64 acc;
  u32 n;
  u32 pad;
  u8 state;

  void push(u32 b) {
    acc |= u64(b) << (56 - n);
    n += 8;
  }
  // To 56 bits or more. Eight bytes without 0xFF go in at once: the whole
  // bytes count, and the part of the next one that fits is the same bits
  // it will bring itself.
  void fill() {
    if (n <= 56 && state == READING && end - p >= 8) {
      u64 w;
      memcpy(&w, p, 8);
      w = __builtin_bswap64(w);
      if (((~w - 0x0101010101010101ull) & w & 0x8080808080808080ull) == 0) {
        acc |= w >> n;
        p += (63 - n) >> 3;
        n |= 56;
        return;
      }
    }
    while (n <= 56 && state != RESTARTAHEAD) {
      if (state == STOPPED) {
        n += 8;  // the bits below acc's top n are already 0
        pad += 8;
      } else if (p >= end || (*p == 0xFF && p + 1 >= end)) {
        state = STOPPED;
      } else if (*p != 0xFF) {
        push(*p++);
      } else if (p[1] == 0) {
        p += 2;
        push(0xFF);
      } else {
        state = jpeg_isrestart(p[1]) ? RESTARTAHEAD : STOPPED;
      }
    }
  }
  // At a restart marker: while a code is read, the restart; inside a
  // value's bits, a 0xFF data byte.
  void crossrestart(bool code) {
    state = READING;
    p += 2;
    if (code) {
      acc = 0;
      n = 0;
      jpeg_restart(c);
    } else {
      c->badmarkers++;
      push(0xFF);
    }
  }
  void consume(u32 k) {
    acc <<= k;
    n -= k;
  }
  bool ended() const { return pad > n; }
  const u8* position() const { return p; }
  u32 huff(const jpeghufftable* t) {
    for (;;) {
      if (n < 16) fill();
      const u32 e = t->fast[acc >> 55];
      if (e != 0 && (e >> 8) <= n) {
        consume(e >> 8);
        return e & 0xFF;
      }
      const u32 v16 = static_cast<u32>(acc >> 48);
      const u32 most = n < 16 ? n : 16;
      for (u32 l = 10; l <= most; l++) {
        const u32 v = v16 >> (16 - l);
        if (t->lengthbycode[v] == l) {
          consume(l);
          return t->symbolbycode[v];
        }
      }
      if (n >= 16) {
        c->badcodes++;
        consume(16);
        return 0;
      }
      crossrestart(true);
    }
  }
  // An AC code and its value bits within the first 9 bits, taken whole
  // (k moves by the zero run): 1 with the value, -1 when the run passes the
  // block (only the code is taken, as when the symbol is read alone), 0 to
  // read the symbol by itself.
  i32 shortac(const jpeghufftable* t, u32* k, i32* v) {
    if (n < 16) fill();
    const u32 e = t->fastac[acc >> 55];
    if (e == 0 || (e & 15) > n) return 0;
    *k += (e >> 8) & 15;
    if (*k > 63) {
      consume((e >> 4) & 15);
      return -1;
    }
    consume(e & 15);
    *v = static_cast<i32>(e) >> 16;
    return 1;
  }
  u32 bits(u32 k) {
    if (k == 0) return 0;
    while (n < k) {
      fill();
      if (n < k) crossrestart(false);
    }
    const u32 v = static_cast<u32>(acc >> (64 - k));
    consume(k);
    return v;
  }
};

inline i32 jpeg_extendbits(u32 bits, u32 size) {
  if (size == 0) return 0;
  return bits < (1u << (size - 1)) ? static_cast<i32>(bits - (1u << size) + 1) : static_cast<i32>(bits);
}

// One block: DC and AC symbols, dequantised into natural order (block
// cleared first, 16-byte aligned). True when an AC value was set.
template <class R>
__attribute__((always_inline)) inline bool jpeg_decodeblock(R& r, jpegcomponent* comp, const jpeghufftable* dc,
                                                            const jpeghufftable* ac, const u8* q, i32* block) {
#if defined(__SSE2__)
  // Stores of a known count: a memset of this size may start a slow string
  // instruction, once per block.
  for (u32 i = 0; i < 64; i += 4) _mm_store_si128(reinterpret_cast<__m128i*>(block + i), _mm_setzero_si128());
#else
  memset(block, 0, 64 * sizeof(i32));
#endif
  u32 s = r.huff(dc);
  if (s > 16) s = 16;
  const i32 diff = jpeg_extendbits(r.bits(s), s);
  comp->dcpred = static_cast<i32>(static_cast<u32>(comp->dcpred) + static_cast<u32>(diff));
  block[0] = static_cast<i32>(static_cast<u32>(comp->dcpred) * q[0]);
  bool any = false;
  for (u32 k = 1; k < 64;) {
    i32 v;
    const i32 got = r.shortac(ac, &k, &v);
    if (got < 0) break;
    if (got == 0) {
      const u32 sym = r.huff(ac);
      if (sym == 0) break;
      if (sym == 0xF0) {
        k += 16;
        continue;
      }
      k += sym >> 4;
      if (k > 63) break;
      const u32 size = sym & 15;
      v = jpeg_extendbits(r.bits(size), size);
    }
    block[dct_zigzag[k]] = static_cast<i32>(static_cast<u32>(v) * q[k]);
    any = any || v != 0;
    k++;
  }
  return any;
}
