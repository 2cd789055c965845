// Inflater: table-driven Huffman decoding with a bounded bit reader. Every
// read is checked against the input length and every write against the
// output block, so damaged streams end in a clean failure.
#include <algorithm>
#include <cstring>

#include "runtime/dbg.h"
#include "runtime/memory.h"
#include "storage/zstream.h"
#include "storage/zstream_codes.h"

namespace {

constexpr u32 MAXBITS = 15;
constexpr u32 MAXBLOCKS = 100000;

const u8 clorder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Decoding tables: a direct table indexed by the next `root` input bits,
// whose entries for longer codes link to a second-level table indexed by the
// bits after those. An entry is value << 16 | kind << 8 | extra << 4 | bits:
// bits is the whole code's length (for a link: the second level's index
// width), extra the count of extra bits that follow the code. NOCODE, of
// its own kind and no length, is no code (an incomplete set's gaps, and the
// literal/length symbols 286 and 287 and distance symbols 30 and 31, which
// only the fixed codes can name): a literal is known by its kind alone.
enum : u32 { KIND_LITERAL, KIND_LENGTH, KIND_END, KIND_LINK, KIND_NOCODE };
constexpr u32 NOCODE = KIND_NOCODE << 8;
enum tablekind : u8 { TABLE_PLAIN, TABLE_LITLEN, TABLE_DIST };

// The widest direct tables. A code whose longest length is shorter gets a
// direct table of that width, so a small block's short codes build small
// tables; near the end of the input, where a block has few symbols left to
// decode, literal/length codes get a narrower one (SHORTLITROOT).
constexpr u32 LITROOT = 11, DISTROOT = 9, CLROOT = 7, SHORTLITROOT = 9, SHORTINPUT = 4096;
// The most entries a set of codes can need: the direct table and, for every
// symbol longer than root bits, at most one second-level table for codes up
// to 15 bits (incomplete sets may give each long code its own).
constexpr u32 LITENTRIES = (1u << LITROOT) + 286 * (1u << (MAXBITS - LITROOT));
constexpr u32 DISTENTRIES = (1u << DISTROOT) + 30 * (1u << (MAXBITS - DISTROOT));
constexpr u32 CLENTRIES = 1u << CLROOT;

inline u32 entrykind(u32 e) { return (e >> 8) & 15; }

struct codetables {
  u32 lit[LITENTRIES];
  u32 dist[DISTENTRIES];
  u32 codelen[CLENTRIES];
  u32 litroot, distroot, codelenroot;  // widths of the direct tables
};

// The first n bits of the canonical code c, in the order the reader sees them.
inline u32 reversed(u32 c, u32 n) {
  c = ((c & 0x5555) << 1) | ((c >> 1) & 0x5555);
  c = ((c & 0x3333) << 2) | ((c >> 2) & 0x3333);
  c = ((c & 0x0F0F) << 4) | ((c >> 4) & 0x0F0F);
  c = ((c & 0x00FF) << 8) | ((c >> 8) & 0x00FF);
  return c >> (16 - n);
}

// A symbol's entry without its code length; NOSYMBOL for the symbols with no
// meaning, which get no entry.
constexpr u32 NOSYMBOL = ~0u;
u32 symbolbase(tablekind kind, u32 sym) {
  switch (kind) {
    case TABLE_PLAIN: return sym << 16 | KIND_LITERAL << 8;
    case TABLE_LITLEN:
      if (sym < 256) return sym << 16 | KIND_LITERAL << 8;
      if (sym == 256) return KIND_END << 8;
      if (sym - 257 >= 29) return NOSYMBOL;
      return u32{zcode_lenbase[sym - 257]} << 16 | KIND_LENGTH << 8 | u32{zcode_lenextra[sym - 257]} << 4;
    case TABLE_DIST:
      if (sym >= 30) return NOSYMBOL;
      return u32{zcode_distbase[sym]} << 16 | KIND_LENGTH << 8 | u32{zcode_distextra[sym]} << 4;
  }
  return NOSYMBOL;
}

// Every symbol's base of each kind, made once, so that a table is built with
// one lookup a symbol.
struct entrybases {
  u32 plain[19], litlen[288], dist[30];
};
const entrybases& bases() {
  static const entrybases b = [] {
    entrybases e{};
    for (u32 s = 0; s < 19; s++) e.plain[s] = symbolbase(TABLE_PLAIN, s);
    for (u32 s = 0; s < 288; s++) e.litlen[s] = symbolbase(TABLE_LITLEN, s);
    for (u32 s = 0; s < 30; s++) e.dist[s] = symbolbase(TABLE_DIST, s);
    return e;
  }();
  return b;
}

// Builds the tables of a code from its lengths, the direct one at most
// maxroot bits wide (*root: its width). Over-subscribed sets are refused;
// incomplete ones are allowed (a code that matches nothing fails on use).
bool table_build(u32* table, u32 maxroot, u32* root_, tablekind kind, const u8* lengths, u32 n) {
  u16 count[MAXBITS + 1] = {};
  for (u32 i = 0; i < n; i++) count[lengths[i]]++;
  count[0] = 0;
  i32 left = 1;
  u32 longest = 1;
  for (u32 len = 1; len <= MAXBITS; len++) {
    left = left * 2 - count[len];
    if (left < 0) return false;
    if (count[len] != 0) longest = len;
  }
  const u32 root = longest < maxroot ? longest : maxroot;
  *root_ = root;
  u16 next[MAXBITS + 1];
  u32 code = 0;
  for (u32 len = 1; len <= MAXBITS; len++) {
    next[len] = static_cast<u16>(code);
    code = (code + count[len]) << 1;
  }
  const u32 size = 1u << root, mask = size - 1;
  // A complete code fills every entry; only an incomplete one leaves gaps.
  const bool gaps = left != 0;
  if (gaps) std::fill(table, table + size, NOCODE);
  const u32* base = kind == TABLE_PLAIN ? bases().plain : kind == TABLE_LITLEN ? bases().litlen : bases().dist;
  // Codes in reader order; the width of each long code's second level
  // (cleared when the first long code shows up).
  u16 codes[288];
  u8 width[1u << LITROOT];
  bool longcodes = false;
  for (u32 s = 0; s < n; s++) {
    const u32 len = lengths[s];
    if (len == 0) continue;
    codes[s] = static_cast<u16>(reversed(next[len]++, len));
    if (len <= root) {
      const u32 e = base[s] == NOSYMBOL ? NOCODE : base[s] | len;
      for (u32 i = codes[s]; i < size; i += 1u << len) table[i] = e;
    } else {
      if (!longcodes) std::memset(width, 0, size);
      u8& w = width[codes[s] & mask];
      if (len - root > w) w = static_cast<u8>(len - root);
      longcodes = true;
    }
  }
  if (!longcodes) return true;
  u32 used = size;
  for (u32 p = 0; p < size; p++) {
    if (width[p] == 0) continue;
    table[p] = used << 16 | KIND_LINK << 8 | width[p];
    if (gaps) std::fill(table + used, table + used + (1u << width[p]), NOCODE);
    used += 1u << width[p];
  }
  for (u32 s = 0; s < n; s++) {
    const u32 len = lengths[s];
    if (len <= root) continue;
    const u32 link = table[codes[s] & mask];
    u32* sub = table + (link >> 16);
    const u32 e = base[s] == NOSYMBOL ? NOCODE : base[s] | len, step = 1u << (len - root), end = 1u << (link & 15);
    for (u32 i = codes[s] >> root; i < end; i += step) sub[i] = e;
  }
  return true;
}

inline u64 load64(const u8* p) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  u64 v;
  std::memcpy(&v, p, 8);
  return v;
#else
  u64 v = 0;
  for (u32 i = 0; i < 8; i++) v |= u64{p[i]} << (8 * i);
  return v;
#endif
}

struct inflater {
  zstream* zs;
  const u8* src;
  u32 inlen;
  u32 inpos;
  // Input bits, the next one in bit 0. The bits above bitcount are either
  // zero or the input's own next bits, so that loading a byte again over
  // them changes nothing.
  u64 bitbuf;
  u32 bitcount;
  u32 padbits;  // zero bits fed past the end of the input, on top of bitbuf
  u8* out;
  u32 outlen;
  u32 capacity;
  bool fixedout;
  bool failed;
  codetables* tables;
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

// The entry of the next code, its bits taken; 0 for a code that matches
// none or runs past the input.
inline u32 decode(inflater* s, const u32* table, u32 root) {
  if (s->bitcount < MAXBITS) refill(s);
  u32 e = table[s->bitbuf & ((1u << root) - 1)];
  if (entrykind(e) == KIND_LINK) e = table[(e >> 16) + ((s->bitbuf >> root) & ((1u << (e & 15)) - 1))];
  const u32 len = e & 15;
  if (len == 0) {
    s->failed = true;
    return 0;
  }
  s->bitbuf >>= len;
  s->bitcount -= len;
  if (overrun(s)) {
    s->failed = true;
    return 0;
  }
  return e;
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

// Room the fast loop keeps past the output: the longest match and the
// 16-byte steps its copy overshoots by.
constexpr u32 FASTROOM = 258 + 16;

enum fastresult { FAST_LEFT, FAST_END, FAST_BAD };

// Symbols of a block while at least 8 input bytes and FASTROOM output bytes
// are left: one load of 8 bytes puts at least 56 bits in the buffer, enough
// for a length, a distance and their extra bits, so nothing in between needs
// a check of the input, and no copy a check of the output. TAIL goes on into
// the last FASTROOM bytes of the caller's buffer, every write measured
// against its end (output that does not fit fails there as it does on the
// careful path). Ends at the end of the block, at damage, or where the
// careful loop must go on. Every code takes at least one bit of the input
// and the loop stops 8 bytes before its end, so it needs no count of the
// block's symbols.
template <bool TAIL>
fastresult fastcodes(inflater* s, const codetables* t) {
  const u32 room = s->fixedout ? FASTROOM : 1024;
  if (s->inlen - s->inpos < 8 || (!TAIL && s->capacity < room) || s->bitcount > 63) return FAST_LEFT;
  const u32* lit = t->lit;
  const u32* dist = t->dist;
  const u32 litmask = (1u << t->litroot) - 1, litroot = t->litroot;
  const u32 distmask = (1u << t->distroot) - 1, distroot = t->distroot;
  const u8* in = s->src;
  // A growing output grows on the careful path once it reaches the slack.
  const u32 inlast = s->inlen - 8, cap = s->capacity, outend = TAIL ? cap : cap - room;
  u8* out = s->out;
  u32 inpos = s->inpos, outlen = s->outlen, bc = s->bitcount;
  u64 bb = s->bitbuf;
  fastresult r = FAST_LEFT;
  while (inpos <= inlast && outlen < outend) {
    bb |= load64(in + inpos) << bc;
    inpos += (63 - bc) >> 3;
    bc |= 56;
    u32 e = lit[bb & litmask];
    if (entrykind(e) == KIND_LINK) e = lit[(e >> 16) + ((bb >> litroot) & ((1u << (e & 15)) - 1))];
    const u32 kind = entrykind(e), len = e & 15;
    if (kind == KIND_END) {
      bb >>= len;
      bc -= len;
      r = FAST_END;
      break;
    }
    if (len == 0) {
      r = FAST_BAD;
      break;
    }
    bb >>= len;
    bc -= len;
    if (kind == KIND_LITERAL) {
      out[outlen++] = static_cast<u8>(e >> 16);
      // A second literal fits in what is left of the buffer.
      e = lit[bb & litmask];
      if (entrykind(e) == KIND_LITERAL && (!TAIL || outlen < cap)) {
        bb >>= e & 15;
        bc -= e & 15;
        out[outlen++] = static_cast<u8>(e >> 16);
      }
      continue;
    }
    const u32 lextra = (e >> 4) & 15;
    const u32 length = (e >> 16) + static_cast<u32>(bb & ((1u << lextra) - 1));
    bb >>= lextra;
    bc -= lextra;
    e = dist[bb & distmask];
    if (entrykind(e) == KIND_LINK) e = dist[(e >> 16) + ((bb >> distroot) & ((1u << (e & 15)) - 1))];
    const u32 dlen = e & 15, dextra = (e >> 4) & 15;
    if (dlen == 0) {
      r = FAST_BAD;
      break;
    }
    const u32 distance = (e >> 16) + static_cast<u32>((bb >> dlen) & ((1u << dextra) - 1));
    bb >>= dlen + dextra;
    bc -= dlen + dextra;
    if (distance > outlen || (TAIL && length > cap - outlen)) {
      r = FAST_BAD;
      break;
    }
    u8* d = out + outlen;
    const u8* from = d - distance;
    u8* end = d + length;
    outlen += length;
    if (TAIL) {
      for (u32 i = 0; i < length; i++) d[i] = from[i];
      continue;
    }
    // Whole steps of 16 or 8 bytes, each reading only bytes written before
    // it; the last one may run past the match into the room kept.
    if (distance >= 16) {
      do {
        std::memcpy(d, from, 16);
        d += 16;
        from += 16;
      } while (d < end);
    } else if (distance >= 8) {
      do {
        std::memcpy(d, from, 8);
        d += 8;
        from += 8;
      } while (d < end);
    } else if (distance == 1) {
      std::memset(d, *from, length);
    } else {
      for (u32 i = 0; i < length; i++) d[i] = from[i];
    }
  }
  // Only the counted bits stay in the buffer.
  s->bitbuf = bb & ((u64{1} << bc) - 1);
  s->bitcount = bc;
  s->inpos = inpos;
  s->outlen = outlen;
  return r;
}

bool codes_block(inflater* s, const codetables* t) {
  // A bounded count of the careful path's symbols stops streams that never
  // end a block.
  const u64 limit = static_cast<u64>(s->inlen) * 100;
  u64 symbols = 0;
  for (;;) {
    fastresult r = fastcodes<false>(s, t);
    if (r == FAST_LEFT && s->fixedout) r = fastcodes<true>(s, t);
    if (r != FAST_LEFT) return r == FAST_END;
    // Near the end of the input or of the output: one symbol with every check.
    const u32 e = decode(s, t->lit, t->litroot);
    if (e == 0) return false;
    const u32 kind = entrykind(e);
    if (kind == KIND_END) return !s->failed;
    if (++symbols > limit) return false;
    if (kind == KIND_LITERAL) {
      if (!put_literal(s, static_cast<u8>(e >> 16))) return false;
    } else {
      u32 length = (e >> 16) + getbits(s, (e >> 4) & 15);
      const u32 d = decode(s, t->dist, t->distroot);
      if (d == 0) return false;
      u32 distance = (d >> 16) + getbits(s, (d >> 4) & 15);
      if (s->failed || !put_match(s, length, distance)) return false;
    }
  }
}

const codetables* fixed_codes() {
  static codetables* fixed = [] {
    static codetables t;
    u8 l[288];
    for (u32 i = 0; i < 144; i++) l[i] = 8;
    for (u32 i = 144; i < 256; i++) l[i] = 9;
    for (u32 i = 256; i < 280; i++) l[i] = 7;
    for (u32 i = 280; i < 288; i++) l[i] = 8;
    table_build(t.lit, LITROOT, &t.litroot, TABLE_LITLEN, l, 288);
    u8 d[30];
    for (u32 i = 0; i < 30; i++) d[i] = 5;
    table_build(t.dist, DISTROOT, &t.distroot, TABLE_DIST, d, 30);
    return &t;
  }();
  return fixed;
}

bool dynamic_block(inflater* s) {
  u32 hlit = getbits(s, 5) + 257;
  u32 hdist = getbits(s, 5) + 1;
  u32 hclen = getbits(s, 4) + 4;
  if (s->failed || hlit > 286 || hdist > 30) return false;
  u8 lengths[320];
  std::memset(lengths, 0, 19);
  for (u32 i = 0; i < hclen; i++) lengths[clorder[i]] = static_cast<u8>(getbits(s, 3));
  codetables* t = s->tables;
  if (s->failed || !table_build(t->codelen, CLROOT, &t->codelenroot, TABLE_PLAIN, lengths, 19)) return false;
  u32 n = 0;
  while (n < hlit + hdist) {
    const u32 e = decode(s, t->codelen, t->codelenroot);
    if (e == 0) return false;
    const u32 sym = e >> 16;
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
  const u32 litroot = s->inlen - s->inpos < SHORTINPUT ? SHORTLITROOT : LITROOT;
  if (!table_build(t->lit, litroot, &t->litroot, TABLE_LITLEN, lengths, hlit)) return false;
  if (!table_build(t->dist, DISTROOT, &t->distroot, TABLE_DIST, lengths + hlit, hdist)) return false;
  return codes_block(s, t);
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
  codetables* tables = static_cast<codetables*>(memory_tmalloc(m, sizeof(codetables)));
  bool ok = tables != nullptr;
  if (ok) {
    s.tables = tables;
    ok = false;
    for (u32 block = 0; block < MAXBLOCKS; block++) {
      u32 final = getbits(&s, 1);
      u32 type = getbits(&s, 2);
      if (s.failed) break;
      bool done;
      switch (type) {
        case 0: done = stored_block(&s); break;
        case 1: done = codes_block(&s, fixed_codes()); break;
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
