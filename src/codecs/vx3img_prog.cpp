// vx3img prog: the progressive types 19 and 20. Passes over the rows (every
// eighth row first, then the rows between), each pass starting on a 1024-byte
// boundary that the header records, so that a reader can stop after any pass
// and repeat the rows it has into the rows it lacks.
#include <cstring>

#include "codecs/vx3img_local.h"
#include "runtime/memory.h"

namespace {

enum passrows : u8 {
  EVERY8,     // 0, 8, 16, ...
  EVERY8AT4,  // 4, 12, 20, ...
  EVERY4,     // 0, 4, 8, ...
  PAIRS,      // 8k + 2 and 8k + 6 while 8k + 2 is below the height
  ODD,        // 1, 3, 5, ...
};
enum passcode : u8 { HIGH, LOW, BYTES };

struct passdef {
  passrows rows;
  passcode code;
};
constexpr passdef kPasses19[4] = {{EVERY8, BYTES}, {EVERY8AT4, BYTES}, {PAIRS, BYTES}, {ODD, BYTES}};
constexpr passdef kPasses20[5] = {{EVERY8, HIGH}, {EVERY8AT4, HIGH}, {EVERY4, LOW}, {PAIRS, BYTES}, {ODD, BYTES}};

// Calls f(row) for each row of the pass, in file order; f returns false to stop.
template <typename F>
bool forrows(passrows rows, u32 h, F f) {
  switch (rows) {
    case EVERY8:
      for (u32 r = 0; r < h; r += 8)
        if (!f(r)) return false;
      return true;
    case EVERY8AT4:
      for (u32 r = 4; r < h; r += 8)
        if (!f(r)) return false;
      return true;
    case EVERY4:
      for (u32 r = 0; r < h; r += 4)
        if (!f(r)) return false;
      return true;
    case PAIRS:
      for (u32 r = 2; r < h; r += 8)
        if (!f(r) || !f(r + 4)) return false;
      return true;
    case ODD:
      for (u32 r = 1; r < h; r += 2)
        if (!f(r)) return false;
      return true;
  }
  return true;
}

bool write(vx3imgcodec* c, const passdef* passes, u32 npasses, u32 type, u32 flagsoff, u8* out, u32 cap, u32* outlen,
           const u32* pixels, u32 w, u32 h) {
  if (!vx3img_startheader(out, cap, type, w, h)) return false;
  vx3img_put16(out, flagsoff, (1u << (npasses - 1)) - 1);
  // The partner row of the last pair can lie at or past the height: it is
  // coded from zeros, so one picture always gives one file.
  bool beyond = false;
  forrows(PAIRS, h, [&](u32 r) { return !(beyond = r >= h); });
  u32* zeros = nullptr;
  if (beyond) {
    zeros = static_cast<u32*>(memory_tmallocz(c->memory, static_cast<u32>(u64(w) * 4 + 4)));
    if (zeros == nullptr) return false;
  }
  const u8* end = out + cap;
  u8* o = out + VX3IMG_HEADER;
  bool ok = true;
  for (u32 p = 0; p < npasses && ok; p++) {
    if (p > 0) {
      const u32 start = static_cast<u32>((u64(o - out) + 1023) / 1024);
      u8* at = out + u64(start) * 1024;
      if (at > end) {
        ok = false;
        break;
      }
      memset(o, 0, at - o);
      o = at;
      vx3img_put32(out, 14 + 4 * (p - 1), start);
    }
    const passdef& pd = passes[p];
    ok = forrows(pd.rows, h, [&](u32 r) {
      const u8* row = reinterpret_cast<const u8*>(r < h ? pixels + u64(r) * w : zeros);
      for (u32 k = 0; k < 3; k++) {
        if (!vx3img_room(o, end, pd.code == BYTES ? u64(w) * 3 / 2 + 2 : w)) return false;
        switch (pd.code) {
          case HIGH: o = vx3img_nibbleencode(c, o, row + k, w); break;
          case LOW: o = vx3img_nibbleencodelow(c, o, row + k, w); break;
          case BYTES: o = vx3img_rleencode4(c, o, row + k, w); break;
        }
      }
      return true;
    });
  }
  if (zeros != nullptr) memory_tfree(c->memory, zeros);
  if (!ok) return false;
  *outlen = static_cast<u32>(o - out);
  return true;
}

// Rows r of the pass's set below the height, each copied into the n rows after it.
void fill(u32* pixels, u32 w, u32 h, u32 every, u32 n) {
  for (u32 r = 0; r < h; r += every) vx3img_copyrow(pixels, w, r, r + n);
}

bool read(vx3imgcodec* c, const passdef* passes, u32 npasses, u32 flagsoff, const u8* file, u32 len, u32* pixels,
          u64 blocksize, u32 level) {
  u32 w, h;
  if (!vx3img_begin(file, len, &w, &h)) return false;
  const u32 rows8 = (h + 7) & ~7u;
  if (vx3img_bytes32(w, rows8) > blocksize) return false;
  const u32 flags = vx3img_get16(file, flagsoff);
  const u8* end = file + len;
  for (u32 p = 0; p < npasses; p++) {
    if (p > 0) {
      // What to show when the reader stops before pass p.
      const bool more = (flags >> (p - 1) & 1) != 0 && level >= p;
      if (!more) {
        switch (passes[p].rows) {
          case EVERY8AT4: fill(pixels, w, h, 8, 7); break;
          case EVERY4:
          case PAIRS: fill(pixels, w, h, 4, 3); break;
          default: fill(pixels, w, h, 2, 1); break;
        }
        return true;
      }
    }
    const u64 start = p == 0 ? u64(VX3IMG_HEADER) : u64(vx3img_get32(file, 14 + 4 * (p - 1))) * 1024;
    if (start > len) return false;
    const u8* d = file + start;
    const passdef& pd = passes[p];
    const bool ok = forrows(pd.rows, h, [&](u32 r) {
      u8* row = reinterpret_cast<u8*>(pixels + u64(r) * w);
      for (u32 k = 0; k < 3 && d != nullptr; k++) {
        switch (pd.code) {
          case HIGH: d = vx3img_nibbledecode(c, d, end, row + k, w); break;
          case LOW: d = vx3img_nibbledecodelow(c, d, end, row + k, w); break;
          case BYTES: d = vx3img_rledecode4(c, d, end, row + k, w); break;
        }
      }
      return d != nullptr;
    });
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool vx3img_write19(vx3imgcodec* c, u8* out, u32 cap, u32* outlen, const u32* pixels, u32 w, u32 h) {
  return write(c, kPasses19, 4, 19, 26, out, cap, outlen, pixels, w, h);
}

bool vx3img_write20(vx3imgcodec* c, u8* out, u32 cap, u32* outlen, const u32* pixels, u32 w, u32 h) {
  return write(c, kPasses20, 5, 20, 30, out, cap, outlen, pixels, w, h);
}

bool vx3img_read19(vx3imgcodec* c, const u8* file, u32 len, u32* pixels, u64 blocksize, u32 level) {
  return read(c, kPasses19, 4, 26, file, len, pixels, blocksize, level);
}

bool vx3img_read20(vx3imgcodec* c, const u8* file, u32 len, u32* pixels, u64 blocksize, u32 level) {
  return read(c, kPasses20, 5, 30, file, len, pixels, blocksize, level);
}
