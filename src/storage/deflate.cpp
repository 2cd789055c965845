// Compressor: one fixed-Huffman block, a 14-bit table of the last position
// per key, greedy matches. The archive's bytes depend on every detail of the
// match search, so it must not be "improved".
#include <cstring>

#include "runtime/memory.h"
#include "storage/zstream.h"
#include "storage/zstream_codes.h"

namespace {

constexpr u32 HASHSIZE = 16384;
constexpr u32 MAXDIST = 32699;

struct deflater {
  zstream* zs;
  u32 n;
  u32 growstep;
  u64 acc;  // bits not yet stored, the next one in bit 0
  u32 nbits;
};

// The fixed codes, bit-reversed once so they can be sent least significant
// bit first like everything else.
struct codetables {
  u16 lit[288];
  u8 litlen[288];
  u8 lensym[259];  // match length -> length symbol - 257
  u8 dist5[30];
  u8 distsym[512];  // distance - 1 -> code: low 256 direct, then by 128s
};

u32 reverse(u32 code, u32 len) {
  u32 rev = 0;
  for (u32 b = 0; b < len; b++) rev |= ((code >> b) & 1u) << (len - 1 - b);
  return rev;
}

const codetables& tables() {
  static const codetables t = [] {
    codetables c{};
    for (u32 sym = 0; sym < 288; sym++) {
      u32 code, len;
      if (sym < 144)
        code = 0x30 + sym, len = 8;
      else if (sym < 256)
        code = 0x190 + sym - 144, len = 9;
      else if (sym < 280)
        code = sym - 256, len = 7;
      else
        code = 0xC0 + sym - 280, len = 8;
      c.lit[sym] = static_cast<u16>(reverse(code, len));
      c.litlen[sym] = static_cast<u8>(len);
    }
    for (u32 l = 3; l <= 258; l++) {
      u32 k = 28;
      while (zcode_lenbase[k] > l) k--;
      c.lensym[l] = static_cast<u8>(k);
    }
    for (u32 d = 0; d < 30; d++) c.dist5[d] = static_cast<u8>(reverse(d, 5));
    for (u32 dist = 1; dist <= 32768; dist++) {
      u32 k = 29;
      while (zcode_distbase[k] > dist) k--;
      u32 slot = dist <= 256 ? dist - 1 : 256 + ((dist - 1) >> 7);
      c.distsym[slot] = static_cast<u8>(k);
    }
    return c;
  }();
  return t;
}

// Bits fill each byte from its least significant end. Whole bytes go to the
// (zeroed) output as soon as they are complete; the 1024 bytes of slack
// above the grow limit cover the few held back.
inline void putbits(deflater* d, u32 value, u32 count) {
  d->acc |= static_cast<u64>(value) << d->nbits;
  d->nbits += count;
  zstream* zs = d->zs;
  while (d->nbits >= 8) {
    zs->out[zs->outlen++] = static_cast<u8>(d->acc);
    d->acc >>= 8;
    d->nbits -= 8;
  }
}

inline void putsymbol(deflater* d, u32 sym) {
  const codetables& t = tables();
  putbits(d, t.lit[sym], t.litlen[sym]);
}

void putpair(deflater* d, u32 length, u32 distance) {
  const codetables& t = tables();
  u32 l = t.lensym[length];
  putsymbol(d, 257 + l);
  putbits(d, length - zcode_lenbase[l], zcode_lenextra[l]);
  u32 k = t.distsym[distance <= 256 ? distance - 1 : 256 + ((distance - 1) >> 7)];
  putbits(d, t.dist5[k], 5);
  putbits(d, distance - zcode_distbase[k], zcode_distextra[k]);
}

bool grow(deflater* d) {
  zstream* zs = d->zs;
  if (zs->outlen <= zs->capacity - 1024) return true;
  u32 old = zs->capacity;
  u32 newcap = old + d->growstep;
  u8* p = static_cast<u8*>(memory_trealloc(zs->mem, zs->out, newcap));
  if (!p) return false;
  std::memset(p + old, 0, newcap - old);
  zs->out = p;
  zs->capacity = newcap;
  return true;
}

inline void feed(zstream* zs, u8 byte) { zs->hash = ((zs->hash << 7) ^ byte) & (HASHSIZE - 1); }

}  // namespace

u8* deflate_compress(zstream* zs, const u8* data, u32* len) {
  u32 n = *len;
  if (n == 0 || !data) return nullptr;
  memory* m = zs->mem;
  deflater d{zs, n, 0, 0, 0};
  if (n <= 32768)
    d.growstep = 32768;
  else if (n <= 1048576)
    d.growstep = 262144;
  else if (n <= 2097152)
    d.growstep = 524288;
  else
    d.growstep = 1048576;

  zs->hashtable = static_cast<u32*>(memory_tmallocz(m, HASHSIZE * 4));
  zs->capacity = n <= 32768 ? 16384 : n / 2;
  zs->out = static_cast<u8*>(memory_tmallocz(m, zs->capacity));
  if (!zs->hashtable || !zs->out) {
    if (zs->hashtable) memory_tfree(m, zs->hashtable);
    if (zs->out) memory_tfree(m, zs->out);
    zs->hashtable = nullptr;
    zs->out = nullptr;
    return nullptr;
  }
  zs->tmpblocks = 1;
  zs->growlimit = zs->capacity - 1024;
  zs->out[zs->outlen++] = 0x78;
  zs->out[zs->outlen++] = 0x9C;
  putbits(&d, 1, 1);  // final block
  putbits(&d, 1, 2);  // fixed codes

  u32* table = zs->hashtable;
  bool ok = true;
  u32 i = 0;
  if (n > 3) {
    feed(zs, data[0]);
    feed(zs, data[1]);
    for (; i < n - 3; i++) {
      feed(zs, data[i + 2]);
      u32 cand = table[zs->hash];
      u32 l = 0;
      if (cand != 0 && i - cand <= MAXDIST) {
        while (l < 258 && cand + l < n - 3 && i + l < n && data[cand + l] == data[i + l]) l++;
      }
      if (l >= 3) {
        putpair(&d, l, i - cand);
        for (u32 j = i + 1; j <= i + l - 2; j++) {
          // Past the end the key is never used again: the loop ends first.
          if (j + 2 < n) feed(zs, data[j + 2]);
          table[zs->hash] = j;
        }
        i = i + l - 1;
        table[zs->hash] = i;
      } else {
        putsymbol(&d, data[i]);
        table[zs->hash] = i;
      }
      if (!(ok = grow(&d))) break;
    }
  }
  if (ok) {
    for (; i < n; i++) {
      putsymbol(&d, data[i]);
      if (!(ok = grow(&d))) break;
    }
  }
  memory_tfree(m, zs->hashtable);
  zs->hashtable = nullptr;
  if (!ok) {
    memory_tfree(m, zs->out);
    zs->out = nullptr;
    return nullptr;
  }
  putsymbol(&d, 256);
  if (d.nbits > 0) zs->out[zs->outlen++] = static_cast<u8>(d.acc);
  u32 adler = adler32(1, data, n);
  zs->out[zs->outlen++] = static_cast<u8>(adler >> 24);
  zs->out[zs->outlen++] = static_cast<u8>(adler >> 16);
  zs->out[zs->outlen++] = static_cast<u8>(adler >> 8);
  zs->out[zs->outlen++] = static_cast<u8>(adler);
  *len = zs->outlen;
  return zs->out;
}
