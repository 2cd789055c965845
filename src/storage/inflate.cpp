// Inflater: table-driven Huffman decoding with a bounded bit reader. Every
// read is checked against the input length and every write against the
// output block, so damaged streams end in a clean failure.
#include <cstring>

#include "runtime/dbg.h"
#include "runtime/memory.h"
#include "storage/zstream.h"
#include "storage/zstream_codes.h"

namespace {

constexpr u32 MAXBITS = 15;
constexpr u32 FASTBITS = 10;
constexpr u32 MAXBLOCKS = 100000;

const u8 clorder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// A canonical code: a direct table for codes of up to FASTBITS bits (entry =
// symbol << 4 | length, 0 = longer code) and the per-length counts and
// symbols for the rest.
struct huffman {
  u16 fast[1 << FASTBITS];
  u16 count[MAXBITS + 1];
  u16 symbol[320];
};

// Builds the code from its lengths. Over-subscribed sets are refused;
// incomplete ones are allowed (a code that matches nothing fails on use).
bool huffman_build(huffman* h, const u8* lengths, u32 n) {
  std::memset(h->count, 0, sizeof(h->count));
  std::memset(h->fast, 0, sizeof(h->fast));
  for (u32 i = 0; i < n; i++) h->count[lengths[i]]++;
  h->count[0] = 0;
  i32 left = 1;
  for (u32 len = 1; len <= MAXBITS; len++) {
    left = left * 2 - h->count[len];
    if (left < 0) return false;
  }
  u16 offs[MAXBITS + 2];
  u16 next[MAXBITS + 1];
  offs[1] = 0;
  for (u32 len = 1; len < MAXBITS; len++) offs[len + 1] = offs[len] + h->count[len];
  u32 code = 0;
  for (u32 len = 1; len <= MAXBITS; len++) {
    next[len] = static_cast<u16>(code);
    code = (code + h->count[len]) << 1;
  }
  for (u32 s = 0; s < n; s++) {
    u32 len = lengths[s];
    if (len == 0) continue;
    h->symbol[offs[len]++] = static_cast<u16>(s);
    u32 c = next[len]++;
    if (len <= FASTBITS) {
      // Codes arrive most significant bit first; the reader sees bit 0 first.
      u32 rev = 0;
      for (u32 b = 0; b < len; b++) rev |= ((c >> b) & 1u) << (len - 1 - b);
      for (u32 e = rev; e < (1u << FASTBITS); e += 1u << len) h->fast[e] = static_cast<u16>((s << 4) | len);
    }
  }
  return true;
}

struct inflater {
  zstream* zs;
  const u8* src;
  u32 inlen;
  u32 inpos;
  u64 bitbuf;
  u32 bitcount;
  u32 padbits;  // zero bits fed past the end of the input, on top of bitbuf
  u8* out;
  u32 outlen;
  u32 capacity;
  bool fixedout;
  bool failed;
  huffman* lit;
  huffman* dist;
  huffman* codelen;
};

inline void refill(inflater* s) {
  while (s->bitcount <= 56) {
    u64 byte = 0;
    if (s->inpos < s->inlen) {
      byte = s->src[s->inpos++];
    } else {
      s->padbits += 8;
    }
    s->bitbuf |= byte << s->bitcount;
    s->bitcount += 8;
  }
}

// Bits taken beyond the real input mean a truncated stream.
inline bool overrun(const inflater* s) { return s->padbits > s->bitcount; }

inline u32 getbits(inflater* s, u32 n) {
  if (s->bitcount < n) refill(s);
  u32 v = static_cast<u32>(s->bitbuf & ((1ull << n) - 1));
  s->bitbuf >>= n;
  s->bitcount -= n;
  if (overrun(s)) s->failed = true;
  return v;
}

// Returns the symbol, or -1 for a code that matches none within 15 bits.
inline i32 decode(inflater* s, const huffman* h) {
  if (s->bitcount < MAXBITS) refill(s);
  u32 e = h->fast[s->bitbuf & ((1u << FASTBITS) - 1)];
  if (e != 0) {
    u32 len = e & 15;
    s->bitbuf >>= len;
    s->bitcount -= len;
    if (overrun(s)) {
      s->failed = true;
      return -1;
    }
    return static_cast<i32>(e >> 4);
  }
  // Longer codes: walk the canonical code one bit at a time.
  u32 code = 0, first = 0, index = 0;
  u64 bits = s->bitbuf;
  for (u32 len = 1; len <= MAXBITS; len++) {
    code |= static_cast<u32>(bits & 1);
    bits >>= 1;
    u32 count = h->count[len];
    if (code < first + count) {
      s->bitbuf >>= len;
      s->bitcount -= len;
      if (overrun(s)) break;
      return h->symbol[index + (code - first)];
    }
    index += count;
    first = (first + count) << 1;
    code <<= 1;
  }
  s->failed = true;
  return -1;
}

// Grows the output in the widening steps whenever the written part reaches
// the slack of 1024 bytes that keeps the longest match in bounds.
bool ensure(inflater* s, u32 need) {
  if (s->fixedout) return s->outlen + static_cast<u64>(need) <= s->capacity;
  if (s->outlen < s->capacity - 1024 && s->outlen + static_cast<u64>(need) <= s->capacity) return true;
  zstream* zs = s->zs;
  u64 cap = s->capacity;
  do {
    if (cap < 16384)
      cap += 4096;
    else if (cap < 65536)
      cap += 16384;
    else
      cap += 131072;
  } while (cap < s->outlen + static_cast<u64>(need) + 1024);
  if (cap > 0xFFFFF000ull) return false;
  u32 newcap = static_cast<u32>(cap);
  u8* p = zs->tmpblocks ? static_cast<u8*>(memory_trealloc(zs->mem, s->out, newcap))
                        : static_cast<u8*>(memory_realloc(zs->mem, s->out, newcap));
  if (!p) return false;
  s->out = p;
  s->capacity = newcap;
  return true;
}

bool put_literal(inflater* s, u8 byte) {
  if (!ensure(s, 1)) return false;
  s->out[s->outlen++] = byte;
  return true;
}

bool put_match(inflater* s, u32 length, u32 distance) {
  if (distance > s->outlen) return false;
  if (!ensure(s, length)) return false;
  u8* d = s->out + s->outlen;
  const u8* from = d - distance;
  // Front to back, so a distance below the length repeats the pattern.
  if (distance >= length) {
    std::memcpy(d, from, length);
  } else {
    for (u32 i = 0; i < length; i++) d[i] = from[i];
  }
  s->outlen += length;
  return true;
}

bool stored_block(inflater* s) {
  // Drop to the byte boundary; whole bytes still in the bit buffer come first.
  u32 drop = s->bitcount & 7;
  s->bitbuf >>= drop;
  s->bitcount -= drop;
  u32 len = getbits(s, 16);
  u32 nlen = getbits(s, 16);
  if (s->failed || (len ^ 0xFFFF) != nlen) return false;
  while (len > 0 && s->bitcount - s->padbits >= 8) {
    if (!put_literal(s, static_cast<u8>(getbits(s, 8)))) return false;
    len--;
  }
  if (len == 0) return true;
  // The bit buffer is drained down to padding: the rest comes from the input.
  if (s->inlen - s->inpos < len) return false;
  if (!ensure(s, len)) return false;
  std::memcpy(s->out + s->outlen, s->src + s->inpos, len);
  s->outlen += len;
  s->inpos += len;
  // Everything left in the buffer was padding past the old position: reload.
  s->bitbuf = 0;
  s->bitcount = 0;
  s->padbits = 0;
  return true;
}

bool codes_block(inflater* s, const huffman* lit, const huffman* dist) {
  const u64 limit = static_cast<u64>(s->inlen) * 100;
  u64 symbols = 0;
  for (;;) {
    i32 sym = decode(s, lit);
    if (sym < 0) return false;
    if (sym < 256) {
      if (!put_literal(s, static_cast<u8>(sym))) return false;
    } else if (sym == 256) {
      return !s->failed;
    } else {
      sym -= 257;
      if (sym >= 29) return false;
      u32 length = zcode_lenbase[sym] + getbits(s, zcode_lenextra[sym]);
      i32 dsym = decode(s, dist);
      if (dsym < 0 || dsym >= 30) return false;
      u32 distance = zcode_distbase[dsym] + getbits(s, zcode_distextra[dsym]);
      if (s->failed || !put_match(s, length, distance)) return false;
    }
    // A bounded symbol count per block stops streams that never end a block.
    if (++symbols > limit) return false;
  }
}

const huffman* fixed_codes(bool distance) {
  static huffman lit, dist;
  static bool built = [] {
    u8 l[288];
    for (u32 i = 0; i < 144; i++) l[i] = 8;
    for (u32 i = 144; i < 256; i++) l[i] = 9;
    for (u32 i = 256; i < 280; i++) l[i] = 7;
    for (u32 i = 280; i < 288; i++) l[i] = 8;
    huffman_build(&lit, l, 288);
    u8 d[30];
    for (u32 i = 0; i < 30; i++) d[i] = 5;
    huffman_build(&dist, d, 30);
    return true;
  }();
  (void)built;
  return distance ? &dist : &lit;
}

bool dynamic_block(inflater* s) {
  u32 hlit = getbits(s, 5) + 257;
  u32 hdist = getbits(s, 5) + 1;
  u32 hclen = getbits(s, 4) + 4;
  if (s->failed || hlit > 286 || hdist > 30) return false;
  u8 lengths[320];
  std::memset(lengths, 0, 19);
  for (u32 i = 0; i < hclen; i++) lengths[clorder[i]] = static_cast<u8>(getbits(s, 3));
  if (s->failed || !huffman_build(s->codelen, lengths, 19)) return false;
  u32 n = 0;
  while (n < hlit + hdist) {
    i32 sym = decode(s, s->codelen);
    if (sym < 0) return false;
    if (sym < 16) {
      lengths[n++] = static_cast<u8>(sym);
      continue;
    }
    u32 repeat;
    u8 value = 0;
    if (sym == 16) {
      if (n == 0) return false;
      value = lengths[n - 1];
      repeat = 3 + getbits(s, 2);
    } else if (sym == 17) {
      repeat = 3 + getbits(s, 3);
    } else {
      repeat = 11 + getbits(s, 7);
    }
    if (s->failed || n + repeat > hlit + hdist) return false;
    while (repeat--) lengths[n++] = value;
  }
  if (lengths[256] == 0) return false;  // a block must be able to end
  if (!huffman_build(s->lit, lengths, hlit)) return false;
  if (!huffman_build(s->dist, lengths + hlit, hdist)) return false;
  return codes_block(s, s->lit, s->dist);
}

u8* inflate_run(zstream* zs, const u8* src, u32* len, u8* dst, u32 dstcap, u32 sizehint, u8 mode) {
  memory* m = zs->mem;
  zstream_reset(zs);
  if (!src || *len < 2) return nullptr;
  u32 inlen = *len;
  inflater s{};
  s.zs = zs;
  s.src = src;
  s.inlen = inlen;
  s.inpos = 2;  // the two header bytes are not examined
  zs->sizehint = sizehint;
  if (mode == 0) {
    s.out = dst;
    s.capacity = dstcap;
    s.fixedout = true;
  } else {
    zs->tmpblocks = mode == 2;
    u64 first = (static_cast<u64>(inlen) * 2 + 4095) & ~4095ull;
    u64 hint = (static_cast<u64>(sizehint) + 4095) & ~4095ull;
    if (hint > first) first = hint;
    if (first > 0x7FFFF000ull) first = 0x7FFFF000ull;
    s.capacity = static_cast<u32>(first);
    s.out = static_cast<u8*>(mode == 2 ? memory_tmalloc(m, s.capacity) : memory_alloc(m, s.capacity));
    if (!s.out) return nullptr;
  }
  // The code tables live in one temporary block for the whole stream.
  huffman* tables = static_cast<huffman*>(memory_tmalloc(m, 3 * sizeof(huffman)));
  bool ok = tables != nullptr;
  if (ok) {
    s.lit = &tables[0];
    s.dist = &tables[1];
    s.codelen = &tables[2];
    ok = false;
    for (u32 block = 0; block < MAXBLOCKS; block++) {
      u32 final = getbits(&s, 1);
      u32 type = getbits(&s, 2);
      if (s.failed) break;
      bool done;
      switch (type) {
        case 0: done = stored_block(&s); break;
        case 1: done = codes_block(&s, fixed_codes(false), fixed_codes(true)); break;
        case 2: done = dynamic_block(&s); break;
        default: done = false; break;
      }
      if (!done || s.failed) break;
      if (final) {
        ok = true;
        break;
      }
    }
    memory_tfree(m, tables);
  }
  if (!ok) {
    if (mode == 1) memory_free(m, s.out);
    if (mode == 2) memory_tfree(m, s.out);
    zstream_reset(zs);
    return nullptr;
  }
  zs->out = s.out;
  zs->outlen = s.outlen;
  zs->capacity = s.capacity;
  zs->growlimit = s.capacity > 1024 ? s.capacity - 1024 : 0;
  zs->inpos = s.inpos;
  *len = s.outlen;
  return s.out;
}

}  // namespace

void zstream_init(zstream* zs, memory* m) {
  std::memset(static_cast<void*>(zs), 0, sizeof(*zs));
  zs->mem = m;
}

void zstream_reset(zstream* zs) { zstream_init(zs, zs->mem); }

u8* inflate_alloc(zstream* zs, const u8* src, u32* len, u32 sizehint) {
  return inflate_run(zs, src, len, nullptr, 0, sizehint, 1);
}

u8* inflate_tmp(zstream* zs, const u8* src, u32* len, u32 sizehint) {
  return inflate_run(zs, src, len, nullptr, 0, sizehint, 2);
}

u8* inflate_into(zstream* zs, const u8* src, u32* len, u8* dst, u32 dstcap) {
  if (!dst) return nullptr;
  return inflate_run(zs, src, len, dst, dstcap, 0, 0);
}

u32 adler32(u32 adler, const u8* data, u32 len) {
  u32 a = adler & 0xFFFF, b = adler >> 16;
  while (len > 0) {
    // 5552 bytes is the most that cannot overflow 32 bits before the modulo.
    u32 n = len < 5552 ? len : 5552;
    len -= n;
    while (n--) {
      a += *data++;
      b += a;
    }
    a %= 65521;
    b %= 65521;
  }
  return (b << 16) | a;
}
