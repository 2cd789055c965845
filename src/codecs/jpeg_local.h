// jpeg local: what the decoder's files share. Two readers of the
// entropy-coded data with one behaviour: the codec's own one bit at a time,
// and a 64-bit buffer with a 9-bit lookahead table. In a scan without a
// restart interval, a restart marker met while a code is read drops the
// code's bits read so far (the fill bits), clears the DC predictors and
// starts the code again; met inside a value's bits it is a 0xFF data byte,
// counted as damage. With an interval, every marker ends the interval's
// data but one with the number due at the interval's end that the next
// marker repeats: met while the interval still needs bits, that one is stray
// and stepped over (counted as damage). At each restart point the reader
// goes on at the restart marker (jpeg_resync), so that the intervals after
// damage land in their own places. Any other marker, and the data's end, end the data: both readers
// then give 0-bits, and a block that took one of them is known to the caller
// (ended), which fills it and the rest of the scan (or of the interval)
// instead of decoding them.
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
// How the interval before a restart point ended: all its MCUs decoded, its
// data ended before them, its data ended before its first block, or it had
// no data (the marker found for it was left for a later point).
enum jpeginterval : u8 { JPEG_INTERVALFULL, JPEG_INTERVALSHORT, JPEG_INTERVALNOBLOCK, JPEG_INTERVALEMPTY };
// At a restart point of a scan with a restart interval, with *p where the
// reader's unread bytes begin (skipped: some of the interval's data was read
// ahead and not used): finds the marker the data goes on at. A restart
// marker right after a whole interval's data is taken whatever its number;
// any other is placed by its number, checked against the restart marker
// after it, so that a stray marker is passed over and each interval after
// lost markers lands in its place; of the due marker twice in a row the
// second is taken. True when the marker was stepped over:
// *p is the next interval's data. False when the interval has no data (it
// is lost): *p is the marker left for a later restart point, or the scan's
// end. The predictors are cleared, every point not found in order is counted
// (badrestarts), and the intervals lost (with the one before when no block
// of it was decoded) are noted for the damage line.
bool jpeg_resync(jpegdecoder* c, const u8** p, bool skipped, jpeginterval before);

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
  // A restart point: the rest of the byte being read is fill.
  bool resync(jpeginterval before) {
    c->bitpos = 0;
    c->curbyte = 0;
    const bool live = jpeg_resync(c, &c->readptr, false, before);
    c->stopped = c->pastend = live ? 0 : 1;
    return live;
  }
};

// What the buffered reader's slow paths change, handed over as a copy: the
// reader's own fields never have their address taken, so that they can
// live in registers.
struct jpegbits {
  const u8* p;
  u64 acc;
  u32 n;
};
// RESTARTAHEAD: a restart marker in a scan without an interval; DUEAHEAD:
// the restart marker due at the interval's end, which may be a stray one.
enum : u8 { JPEG_READING, JPEG_RESTARTAHEAD, JPEG_DUEAHEAD, JPEG_STOPPED };
// Fills to 56 bits or more up to a marker: past the data's end with 0-bits.
void jpeg_slowfill(jpegdecoder* c, const u8* end, jpegbits* b);
// At a restart marker, when more bits are needed than lie before it: while
// a code is read, the restart; inside a value's bits, a 0xFF data byte. With
// an interval, the due marker is stepped over when stray, or ends the data.
void jpeg_crossrestart(jpegdecoder* c, jpegbits* b, bool code);

// The buffered reader: acc holds n bits at its top, of which the last
// c->padbits are 0-bits given past the scan's end.
struct jpegfastreader {
  jpegdecoder* c;
  const u8* p;
  const u8* end;
  u64 acc;
  u32 n;

  // To 56 bits or more. Eight bytes without 0xFF go in at once: the whole
  // bytes count, and the part of the next one that fits is the same bits
  // it will bring itself.
  void fill() {
    if (n <= 56 && end - p >= 8 && c->readahead == JPEG_READING) {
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
    jpegbits b{p, acc, n};
    jpeg_slowfill(c, end, &b);
    p = b.p;
    acc = b.acc;
    n = b.n;
  }
  void crossrestart(bool code) {
    jpegbits b{p, acc, n};
    jpeg_crossrestart(c, &b, code);
    p = b.p;
    acc = b.acc;
    n = b.n;
  }
  void consume(u32 k) {
    acc <<= k;
    n -= k;
  }
  bool ended() const { return c->padbits > n; }
  const u8* position() const { return p; }
  // A restart point: fewer than 8 bits of the data taken in are fill; whole
  // bytes of it are data that the interval did not use.
  bool resync(jpeginterval before) {
    const bool skipped = n >= c->padbits + 8;
    const bool live = jpeg_resync(c, &p, skipped, before);
    acc = 0;
    n = 0;
    c->padbits = 0;
    c->readahead = live ? JPEG_READING : JPEG_STOPPED;
    return live;
  }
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

// One block: the DC symbol and value, whose sum with the predictor goes to
// *dc, and the AC values as read (not dequantised, 15 bits at the most) into
// the natural-order block, which is cleared first and 16-byte aligned.
// Returns a scan position at or after the last AC value set (0 for none).
template <class R>
__attribute__((always_inline)) inline u32 jpeg_decodeblock(R& r, jpegcomponent* comp, const jpeghufftable* dc,
                                                           const jpeghufftable* ac, i16* block, i32* dcout) {
#if defined(__SSE2__)
  // Eight stores written out: a loop of them, like a memset of this size,
  // may become a slow string instruction, once per block.
  __m128i* b = reinterpret_cast<__m128i*>(block);
  const __m128i z = _mm_setzero_si128();
  _mm_store_si128(b, z);
  _mm_store_si128(b + 1, z);
  _mm_store_si128(b + 2, z);
  _mm_store_si128(b + 3, z);
  _mm_store_si128(b + 4, z);
  _mm_store_si128(b + 5, z);
  _mm_store_si128(b + 6, z);
  _mm_store_si128(b + 7, z);
#else
  memset(block, 0, 64 * sizeof(i16));
#endif
  u32 s = r.huff(dc);
  if (s > 16) s = 16;
  const i32 diff = jpeg_extendbits(r.bits(s), s);
  const i32 d = static_cast<i32>(static_cast<u32>(comp->dcpred) + static_cast<u32>(diff));
  comp->dcpred = d;
  *dcout = d;
  u32 k = 1;
  while (k < 64) {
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
    block[dct_zigzag[k]] = static_cast<i16>(v);
    k++;
  }
  // The position after the last value, or past a run of zeros that no
  // value followed: never before the last value.
  return k - 1;
}

// The same through a copy of the reader, in a function of its own: the
// copy's fields stay in registers, since the stores into the block (which
// may alias anything) cannot reach it, and the caller's loops do not crowd it.
template <class R>
__attribute__((noinline)) u32 jpeg_readblock(R* reader, jpegcomponent* comp, const jpeghufftable* dc,
                                             const jpeghufftable* ac, i16* block, i32* dcout) {
  R r = *reader;
  const u32 last = jpeg_decodeblock(r, comp, dc, ac, block, dcout);
  *reader = r;
  return last;
}
