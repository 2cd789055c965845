// vx3img rows: the types coded row by row and channel by channel (11 to 16,
// 21, 23, 24), the raw block of type 25, and the fewest bytes of each type.
#include <cstring>

#include "codecs/dct.h"
#include "codecs/vx3img_local.h"
#include "runtime/dbg.h"

// Writes and reads pictures whose channels are coded one after another within each row. A
// rowlayout tells writerows and readrows which bytes to code and with which code, while writepairs
// and readpairs handle the types that store one row for every two. Writers start the header,
// reserve worst-case room before each channel because the encoders know no bound, and set the
// length only on success. Readers check the picture against the caller's block size before
// touching the pixels, then pass the data pointer from channel to channel until one decode returns
// null.
void vx3img_init(vx3imgcodec* c, struct memory* m) { c->memory = m; }
void vx3img_free(vx3imgcodec* c) { (void)c; }

// Rows y + 1 to last become copies of row y, and nothing happens when last is not above y. The
// index is widened to 64 bits so that a large picture does not wrap it.
void vx3img_copyrow(u32* pixels, u32 w, u32 y, u32 last) {
  for (u32 r = y + 1; r <= last; r++) memcpy(pixels + u64(r) * w, pixels + u64(y) * w, u64(w) * 4);
}

// Gives the smallest length a file with this header could have, from the type at offset 6 and the
// sizes at 8 and 10. A real file may be much longer, so passing this bound does not make the data
// complete; the decoders still check each read.
u64 vx3img_minsize(const u8* header) {
  const u32 type = vx3img_get16(header, 6), width = vx3img_get16(header, 8), height = vx3img_get16(header, 10);
  const u64 w = width, h = height;
  // A channel of n values: byte code runs take two bytes for up to 127, the
  // 4-bit code one byte for up to 16; a DCT block of one channel takes its
  // two DC bytes and a run over its 63 AC positions, a block-DCT block the
  // one byte of an end of block.
  auto bytes = [](u64 n) { return 2 * ((n + 126) / 127); };
  // Both helpers round up: 128 values need two byte code runs, so 4 bytes, and 17 values need two
  // bytes of 4-bit code.
  auto nibbles = [](u64 n) { return (n + 15) / 16; };
  // Two further planes at half the width and half the height, counted only when there are at least
  // two rows to halve.
  const u64 chroma = height >= 2 ? 2 * u64(dct_blockcount(width / 2, height / 2)) : 0;
  u64 data = 0;
  switch (type) {
    // Three channels per block, each with two DC bytes and one two-byte run.
    case 10: data = u64(dct_blockcount(width, height)) * 3 * 4; break;
    case 11:
    case 16:
    case 23: data = h * 3 * bytes(w); break;
    case 15: data = h * 4 * bytes(w); break;
    case 21:
    case 24: data = h * 2 * bytes(w); break;
    case 12: data = h * 3 * nibbles(w); break;
    // h / 2 rounds down because an odd last row has no code; type 14 halves the width in the same
    // way.
    case 13: data = (h / 2) * 3 * nibbles(w); break;
    case 14: data = (h / 2) * 3 * nibbles(w / 2); break;
    case 18: data = (u64(dct_blockcount(width, height)) + chroma) * 4; break;
    case 26: data = u64(dct_blockcount(width, height)) + chroma; break;
    // Only the first pass, every eighth row, is sure to be there.
    case 19: data = ((h + 7) / 8) * 3 * bytes(w); break;
    // Rows 0, 8, 16 and so on are counted, hence the rounding up: 9 rows give 2.
    case 20: data = ((h + 7) / 8) * 3 * nibbles(w); break;
    // Type 25 codes one block of bytes, so its length comes from the raw size at offset 14 and not
    // from width and height.
    case 25: data = bytes(vx3img_get32(header, 14)); break;
    // An unknown type has no minimum; 0 cannot be mistaken for a real answer, which is at least
    // VX3IMG_HEADER.
    default: return 0;
  }
  return VX3IMG_HEADER + data;
}

void vx3img_saveerror(u32 w, u32 h, u32 fmt, u32 cmpfmt) {
  dbg_printf_iiii("error savevx3 %dx%d fmt=%d cmpfmt=%d\n", static_cast<i32>(w), static_cast<i32>(h),
                  static_cast<i32>(fmt), static_cast<i32>(cmpfmt));
}

namespace {

enum code : u8 { BYTES, NIBBLES };

// Channel byte offsets of each row type, in file order.
struct rowlayout {
  // Bytes per pixel, which is also the step between two values of one channel.
  u32 bpp;
  u32 nch;
  // Only the first nch entries are used; the rest are filler.
  u8 ch[4];
  code kind;
};
// Byte 3 is not coded, so readrows leaves it as it was in the destination and the caller decides
// what goes there.
constexpr rowlayout kBGR{4, 3, {0, 1, 2, 0}, BYTES};
constexpr rowlayout kBGRA{4, 4, {0, 1, 2, 3}, BYTES};
constexpr rowlayout kNibbleBGR{4, 3, {0, 1, 2, 0}, NIBBLES};
// Each 16-bit pixel is split into its two bytes, coded as separate channels in memory order.
constexpr rowlayout kLowHigh{2, 2, {0, 1, 0, 0}, BYTES};

u8* encode(vx3imgcodec* c, const rowlayout& l, u8* o, const u8* src, u32 w) {
  // The 4-bit code steps 4 bytes whatever bpp says, so a NIBBLES layout needs a bpp of 4. decode
  // has to make the same choices as encode.
  if (l.kind == NIBBLES) return vx3img_nibbleencode(c, o, src, w);
  return l.bpp == 4 ? vx3img_rleencode4(c, o, src, w) : vx3img_rleencode2(c, o, src, w);
}

const u8* decode(vx3imgcodec* c, const rowlayout& l, const u8* d, const u8* end, u8* dst, u32 w) {
  if (l.kind == NIBBLES) return vx3img_nibbledecode(c, d, end, dst, w);
  return l.bpp == 4 ? vx3img_rledecode4(c, d, end, dst, w) : vx3img_rledecode2(c, d, end, dst, w);
}

bool writerows(vx3imgcodec* c, const rowlayout& l, u32 type, u32 param, u8* out, u32 cap, u32* outlen,
               const void* pixels, u32 w, u32 h) {
  if (!vx3img_startheader(out, cap, type, w, h)) return false;
  // Offset 12 carries the alpha of types 16, 23 and 24; the other row types store 0 there.
  vx3img_put16(out, 12, param);
  const u8* px = static_cast<const u8*>(pixels);
  const u8* end = out + cap;
  // The worst case of one channel. The byte code is longest on values like a, b, b, c, c, which
  // take 3 + 3 + 2 = 8 bytes where this allows 5 * 3 / 2 + 2 = 9.
  const u64 most = l.kind == NIBBLES ? w : u64(w) * 3 / 2 + 2;
  u8* o = out + VX3IMG_HEADER;
  for (u32 y = 0; y < h; y++) {
    const u8* row = px + u64(y) * w * l.bpp;
    for (u32 k = 0; k < l.nch; k++) {
      // Without this test before every channel the encoder could run past cap. On false, outlen is
      // left unset and out may hold part of the picture.
      if (!vx3img_room(o, end, most)) return false;
      o = encode(c, l, o, row + l.ch[k], w);
    }
  }
  *outlen = static_cast<u32>(o - out);
  return true;
}

bool readrows(vx3imgcodec* c, const rowlayout& l, const u8* file, u32 len, void* pixels, u64 blocksize) {
  u32 w, h;
  // The product is taken in 64 bits, so large sizes cannot wrap and slip under blocksize.
  if (!vx3img_begin(file, len, &w, &h) || u64(w) * h * l.bpp > blocksize) return false;
  u8* px = static_cast<u8*>(pixels);
  const u8* d = file + VX3IMG_HEADER;
  const u8* end = file + len;
  for (u32 y = 0; y < h; y++) {
    u8* row = px + u64(y) * w * l.bpp;
    for (u32 k = 0; k < l.nch; k++) {
      d = decode(c, l, d, end, row + l.ch[k], w);
      // Channels have no stored length, so after one bad channel the start of the next is unknown.
      // Rows decoded before it stay in pixels.
      if (d == nullptr) return false;
    }
  }
  return true;
}

// Byte 3 of every pixel of the image set to a.
void setalpha(u32* pixels, u32 w, u32 h, u8 a) {
  const u64 n = u64(w) * h;
  // The cast to u32 comes before the shift, since an alpha of 128 or more moved up 24 bits would
  // not fit a signed int.
  for (u64 i = 0; i < n; i++) pixels[i] = (pixels[i] & 0xFFFFFF) | u32(a) << 24;
}

// Types 13 and 14: one coded row per pair, copied into the row below. An odd
// last row (and for type 14 an odd last column) has no code of its own: it
// repeats its neighbour, and a picture with no coded row is black.
template <typename Encode>
bool writepairs(u32 type, u8* out, u32 cap, u32* outlen, const u32* pixels, u32 w, u32 h, Encode enc) {
  if (!vx3img_startheader(out, cap, type, w, h)) return false;
  const u8* end = out + cap;
  u8* o = out + VX3IMG_HEADER;
  // With h = 5 this visits rows 0 and 2, each coded together with the row below it; with h = 1 it
  // visits none and the file is a bare header.
  for (u32 y = 0; y + 1 < h; y += 2)
    for (u32 k = 0; k < 3; k++) {
      // w bytes cover both types: type 13 codes w values per channel and type 14 only w / 2, at
      // one byte each at worst.
      if (!vx3img_room(o, end, w)) return false;
      o = enc(o, reinterpret_cast<const u8*>(pixels + u64(y) * w) + k);
    }
  *outlen = static_cast<u32>(o - out);
  return true;
}

template <typename Decode>
bool readpairs(const u8* file, u32 len, u32* pixels, u64 blocksize, bool halfwidth, Decode dec) {
  u32 w, h;
  if (!vx3img_begin(file, len, &w, &h) || vx3img_bytes32(w, h) > blocksize) return false;
  // Needed for pictures without a coded row or column. It also leaves byte 3 of each pixel at 0,
  // because only bytes 0 to 2 are decoded.
  memset(pixels, 0, vx3img_bytes32(w, h));
  const u8* d = file + VX3IMG_HEADER;
  const u8* end = file + len;
  for (u32 y = 0; y + 1 < h; y += 2) {
    u32* row = pixels + u64(y) * w;
    for (u32 k = 0; k < 3; k++) {
      d = dec(d, end, reinterpret_cast<u8*>(row) + k, w);
      if (d == nullptr) return false;
    }
    // For w = 5 the decode fills columns 0 to 3 and column 4 repeats column 3. A width of 1 has no
    // neighbour and stays black.
    if (halfwidth && (w & 1) && w > 1) row[w - 1] = row[w - 2];
    // Comes after the column fix so that the lower row receives the repeated pixel too.
    vx3img_copyrow(pixels, w, y, y + 1);
  }
  // For h = 5, row 4 repeats row 3, which the loop has already filled.
  if ((h & 1) && h > 1) vx3img_copyrow(pixels, w, h - 2, h - 1);
  return true;
}

}  // namespace

bool vx3img_write11(vx3imgcodec* c, u8* out, u32 cap, u32* outlen, const u32* pixels, u32 w, u32 h) {
  return writerows(c, kBGR, 11, 0, out, cap, outlen, pixels, w, h);
}
bool vx3img_write12(vx3imgcodec* c, u8* out, u32 cap, u32* outlen, const u32* pixels, u32 w, u32 h) {
  return writerows(c, kNibbleBGR, 12, 0, out, cap, outlen, pixels, w, h);
}
bool vx3img_write13(vx3imgcodec* c, u8* out, u32 cap, u32* outlen, const u32* pixels, u32 w, u32 h) {
  return writepairs(13, out, cap, outlen, pixels, w, h,
                    [c, w](u8* o, const u8* src) { return vx3img_nibbleencoderows(c, o, src, w); });
}
bool vx3img_write14(vx3imgcodec* c, u8* out, u32 cap, u32* outlen, const u32* pixels, u32 w, u32 h) {
  return writepairs(14, out, cap, outlen, pixels, w, h,
                    [c, w](u8* o, const u8* src) { return vx3img_nibbleencodequads(c, o, src, w); });
}
bool vx3img_write15(vx3imgcodec* c, u8* out, u32 cap, u32* outlen, const u32* pixels, u32 w, u32 h) {
  return writerows(c, kBGRA, 15, 0, out, cap, outlen, pixels, w, h);
}
bool vx3img_write16(vx3imgcodec* c, u8* out, u32 cap, u32* outlen, const u32* pixels, u32 w, u32 h, u8 alpha) {
  return writerows(c, kBGR, 16, alpha, out, cap, outlen, pixels, w, h);
}
bool vx3img_write21(vx3imgcodec* c, u8* out, u32 cap, u32* outlen, const u16* pixels, u32 w, u32 h) {
  return writerows(c, kLowHigh, 21, 0, out, cap, outlen, pixels, w, h);
}
// Codes the same channels as type 16. The difference lies in reading: vx3img_read16 puts the alpha
// into every pixel, vx3img_read23 only hands it back.
bool vx3img_write23(vx3imgcodec* c, u8* out, u32 cap, u32* outlen, const u32* pixels, u32 w, u32 h, u8 alpha) {
  return writerows(c, kBGR, 23, alpha, out, cap, outlen, pixels, w, h);
}
bool vx3img_write24(vx3imgcodec* c, u8* out, u32 cap, u32* outlen, const u16* pixels, u32 w, u32 h, u8 alpha) {
  return writerows(c, kLowHigh, 24, alpha, out, cap, outlen, pixels, w, h);
}

bool vx3img_write25(vx3imgcodec* c, u8* out, u32 cap, u32* outlen, const u8* data, u32 w, u32 h, u32 rawsize,
                    u32 paletteoffset, u32 fmt, u8 alpha) {
  // The width and height are only recorded; the number of bytes coded is rawsize, which the reader
  // needs back from offset 14.
  if (!vx3img_startheader(out, cap, 25, w, h)) return false;
  vx3img_put16(out, 12, alpha);
  vx3img_put32(out, 14, rawsize);
  vx3img_put32(out, 18, paletteoffset);
  vx3img_put16(out, 22, fmt);
  // Computed in 64 bits, as rawsize * 3 could pass 32 bits.
  if (!vx3img_room(out + VX3IMG_HEADER, out + cap, u64(rawsize) * 3 / 2 + 2)) return false;
  *outlen = static_cast<u32>(vx3img_rleencode1(c, out + VX3IMG_HEADER, data, rawsize) - out);
  return true;
}

bool vx3img_read11(vx3imgcodec* c, const u8* file, u32 len, u32* pixels, u64 blocksize) {
  if (!readrows(c, kBGR, file, len, pixels, blocksize)) return false;
  // Reading the sizes straight from the header is fine here because readrows has already accepted
  // it.
  setalpha(pixels, vx3img_get16(file, 8), vx3img_get16(file, 10), 255);
  return true;
}
bool vx3img_read12(vx3imgcodec* c, const u8* file, u32 len, u32* pixels, u64 blocksize) {
  if (!readrows(c, kNibbleBGR, file, len, pixels, blocksize)) return false;
  setalpha(pixels, vx3img_get16(file, 8), vx3img_get16(file, 10), 255);
  return true;
}
bool vx3img_read13(vx3imgcodec* c, const u8* file, u32 len, u32* pixels, u64 blocksize) {
  return readpairs(file, len, pixels, blocksize, false,
                   [c](const u8* d, const u8* end, u8* dst, u32 w) { return vx3img_nibbledecode(c, d, end, dst, w); });
}
bool vx3img_read14(vx3imgcodec* c, const u8* file, u32 len, u32* pixels, u64 blocksize) {
  return readpairs(file, len, pixels, blocksize, true, [c](const u8* d, const u8* end, u8* dst, u32 w) {
    return vx3img_nibbledecode2x(c, d, end, dst, w);
  });
}
bool vx3img_read15(vx3imgcodec* c, const u8* file, u32 len, u32* pixels, u64 blocksize) {
  return readrows(c, kBGRA, file, len, pixels, blocksize);
}
bool vx3img_read16(vx3imgcodec* c, const u8* file, u32 len, u32* pixels, u64 blocksize, u8* alpha) {
  if (!readrows(c, kBGR, file, len, pixels, blocksize)) return false;
  *alpha = static_cast<u8>(vx3img_get16(file, 12));
  // Runs after the rows are decoded, when the stored alpha replaces whatever byte 3 held.
  setalpha(pixels, vx3img_get16(file, 8), vx3img_get16(file, 10), *alpha);
  return true;
}
bool vx3img_read21(vx3imgcodec* c, const u8* file, u32 len, u16* pixels, u64 blocksize) {
  return readrows(c, kLowHigh, file, len, pixels, blocksize);
}
bool vx3img_read23(vx3imgcodec* c, const u8* file, u32 len, u32* pixels, u64 blocksize, u8* alpha) {
  if (!readrows(c, kBGR, file, len, pixels, blocksize)) return false;
  *alpha = static_cast<u8>(vx3img_get16(file, 12));
  return true;
}
bool vx3img_read24(vx3imgcodec* c, const u8* file, u32 len, u16* pixels, u64 blocksize, u8* alpha) {
  if (!readrows(c, kLowHigh, file, len, pixels, blocksize)) return false;
  *alpha = static_cast<u8>(vx3img_get16(file, 12));
  return true;
}

bool vx3img_read25(vx3imgcodec* c, const u8* file, u32 len, u8* data, u64 blocksize, u8* alpha, u32* paletteoffset,
                   u32* fmt) {
  u32 w, h;
  if (!vx3img_begin(file, len, &w, &h)) return false;
  const u32 raw = vx3img_get32(file, 14), pal = vx3img_get32(file, 18);
  // The palette lies inside the raw block, on a 32-bit boundary.
  if (raw > blocksize || (pal != 0 && (pal >= raw || (pal & 3) != 0))) return false;
  // The decoder knows only raw, so the test of raw against blocksize has to come first. The three
  // results are set only once the whole block is decoded.
  if (vx3img_rledecode1(c, file + VX3IMG_HEADER, file + len, data, raw) == nullptr) return false;
  *alpha = static_cast<u8>(vx3img_get16(file, 12));
  *paletteoffset = pal;
  *fmt = vx3img_get16(file, 22);
  return true;
}
