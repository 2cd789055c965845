// png write: the encoders and their chunk helpers. Every encoder leaves the
// codec cleared and its CRC table given back, on every path.
#include <cstring>

#include "codecs/png.h"
#include "image/image.h"
#include "runtime/dbg.h"
#include "runtime/memory.h"
#include "storage/zstream.h"

namespace {

const u8 kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// Most significant byte first, the order PNG uses for its numbers: 13 becomes 00 00 00 0D.
inline void put32(u8* p, u32 v) {
  p[0] = static_cast<u8>(v >> 24);
  p[1] = static_cast<u8>(v >> 16);
  p[2] = static_cast<u8>(v >> 8);
  p[3] = static_cast<u8>(v);
}

}  // namespace

// Builds the table on first use and keeps it until png_free, which also clears crcbuilt; a refused
// block gives false and a later call tries again.
bool png_makecrctable(pngcodec* png) {
  if (png->crcbuilt) return true;
  if (png->crctable == nullptr) png->crctable = static_cast<u32*>(memory_tmalloc(png->memory, 1024));
  if (png->crctable == nullptr) return false;
  for (u32 n = 0; n < 256; n++) {
    u32 c = n;
    // Eight steps of the bit-reversed CRC-32 polynomial, low bit first. For n = 128 seven shifts
    // leave 1, and the eighth turns that into 0xEDB88320.
    for (u32 k = 0; k < 8; k++) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    png->crctable[n] = c;
  }
  png->crcbuilt = 1;
  return true;
}

// Without a table the CRC comes back unchanged and no error is reported, so begin() builds the
// table before the first chunk is written.
u32 png_crcupdate(pngcodec* png, u32 crc, const u8* data, u32 length) {
  if (!png_makecrctable(png)) return crc;
  for (u32 i = 0; i < length; i++) crc = png->crctable[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

void png_writebytes(pngcodec*, u8* out, u32* pos, const u8* data, u32 length) {
  // IEND passes a null data pointer with length 0, which must not reach memcpy.
  if (length != 0) memcpy(out + *pos, data, length);
  *pos += length;
}

void png_writesignature(pngcodec* png, u8* out, u32* pos) { png_writebytes(png, out, pos, kSignature, 8); }

// Writes length + 12 bytes at *pos and moves *pos past them. There is no bounds check, so the
// caller must have made the room. The CRC covers the type and the data but not the length field.
void png_writechunk(pngcodec* png, u8* out, u32* pos, const char* type, const u8* data, u32 length) {
  put32(out + *pos, length);
  memcpy(out + *pos + 4, type, 4);
  u32 crc = png_crcupdate(png, 0xFFFFFFFFu, reinterpret_cast<const u8*>(type), 4);
  crc = png_crcupdate(png, crc, data, length);
  *pos += 8;
  png_writebytes(png, out, pos, data, length);
  put32(out + *pos, ~crc);
  *pos += 4;
}

void png_writeihdr(pngcodec* png, u8* out, u32* pos, u32 width, u32 height, u8 depth, u8 colourtype, u8 compression,
                   u8 filter, u8 interlace) {
  u8 d[13];
  put32(d, width);
  put32(d + 4, height);
  d[8] = depth;
  d[9] = colourtype;
  d[10] = compression;
  d[11] = filter;
  d[12] = interlace;
  png_writechunk(png, out, pos, "IHDR", d, 13);
}

void png_beginidat(pngcodec* png, u8* out, u32* pos) {
  // Kept as an offset, not a pointer, because end() may move the output block before png_endidat
  // fills in the length.
  png->idatstart = *pos;
  put32(out + *pos, 0);
  memcpy(out + *pos + 4, "IDAT", 4);
  png->crc = png_crcupdate(png, 0xFFFFFFFFu, reinterpret_cast<const u8*>("IDAT"), 4);
  png->idatlength = 0;
  *pos += 8;
}

// The caller must first have put the data at *pos, run it through png->crc and set idatlength.
// Filling in the length this late is harmless, as the CRC does not cover it.
void png_endidat(pngcodec* png, u8* out, u32* pos) {
  put32(out + png->idatstart, png->idatlength);
  put32(out + *pos, ~png->crc);
  *pos += 4;
}

void png_addraw(pngcodec* png, const u8* data, u32 length, u32 total) {
  // One refusal is final: later rows are dropped, and the encoders test rawfailed before they
  // compress.
  if (png->rawfailed) return;
  if (png->raw == nullptr) {
    // Leaves at least 12289 bytes beyond total, so rows that add up to total do not trigger the
    // growth below. A total of 1000 gives 17384, rounded down to 16384.
    const u64 cap = (u64(total) + 16384) & ~u64(4095);
    png->raw = cap <= 0xFFFFF000u ? static_cast<u8*>(memory_tmalloc(png->memory, static_cast<u32>(cap))) : nullptr;
    if (png->raw == nullptr) {
      png->rawfailed = 1;
      return;
    }
    png->rawcapacity = static_cast<u32>(cap);
  }
  u64 cap = png->rawcapacity;
  while (u64(png->rawused) + length + 99 >= cap) cap += 16384;
  if (cap != png->rawcapacity) {
    u8* p =
        cap <= 0xFFFFF000u ? static_cast<u8*>(memory_trealloc(png->memory, png->raw, static_cast<u32>(cap))) : nullptr;
    if (p == nullptr) {
      png->rawfailed = 1;
      return;
    }
    png->raw = p;
    png->rawcapacity = static_cast<u32>(cap);
  }
  memcpy(png->raw + png->rawused, data, length);
  png->rawused += length;
}

namespace {

// State of one encode: the output block, the bytes written to it so far, and the source with
// whether it is to be given back.
struct pngjob {
  pngcodec* png;
  u8* out;
  u32 pos;
  const void* source;
  u8 release;
};

// Clearing source makes a second call do nothing, so an encoder may release early and still leave
// through finish().
void releasesource(pngjob* j) {
  if (j->release && j->source != nullptr) {
    memory_tfree(j->png->memory, const_cast<void*>(j->source));
    memory_tpurge(j->png->memory);
  }
  j->source = nullptr;
}

// Every path out: the source released when asked, the codec cleared.
u8* finish(pngjob* j, bool ok, u32* length) {
  releasesource(j);
  // png_free keeps the memory pointer, so the output block can still be freed through it below.
  png_free(j->png);
  if (!ok) {
    if (j->out != nullptr) memory_tfree(j->png->memory, j->out);
    return nullptr;
  }
  *length = j->pos;
  return j->out;
}

// Output block, signature, IHDR and PLTE (count entries, RGB); false when refused.
bool begin(pngjob* j, u32 w, u32 h, u8 depth, u8 ct, const u32* palette, u32 count) {
  if (w == 0 || h == 0 || u64(w) * h > IMAGE_MAXPIXELS) {
    dbg_printf_ii("error png size %dx%d\n", static_cast<i32>(w), static_cast<i32>(h));
    return false;
  }
  // Enough for all that comes before the image data: signature 8, IHDR 25, a full PLTE 780 and the
  // IDAT header 8 make 821 bytes.
  j->out = static_cast<u8*>(memory_tmalloc(j->png->memory, 16384));
  if (j->out == nullptr || !png_makecrctable(j->png)) return false;
  png_writesignature(j->png, j->out, &j->pos);
  png_writeihdr(j->png, j->out, &j->pos, w, h, depth, ct, 0, 0, 0);
  if (count != 0) {
    u8 plte[768];
    for (u32 i = 0; i < count; i++) {
      // The ramp steps by one whatever the depth, so index 1 would be 0x010101; png_encode1
      // therefore passes its own black and white pair.
      const u32 c = palette != nullptr ? palette[i] : i * 0x010101u;
      plte[3 * i] = static_cast<u8>(c >> 16);
      plte[3 * i + 1] = static_cast<u8>(c >> 8);
      plte[3 * i + 2] = static_cast<u8>(c);
    }
    png_writechunk(j->png, j->out, &j->pos, "PLTE", plte, 3 * count);
  }
  png_beginidat(j->png, j->out, &j->pos);
  return true;
}

// Compresses len raw bytes into the IDAT chunk and ends the file.
bool end(pngjob* j, const u8* raw, u32 len) {
  pngcodec* png = j->png;
  zstream zs;
  zstream_init(&zs, png->memory);
  // Goes in as the raw length and comes back as the compressed length.
  u32 clen = len;
  u8* comp = deflate_compress(&zs, raw, &clen);
  zstream_reset(&zs);
  // The raw rows are done with once deflated and go back before the output grows. For encodeasis
  // png->raw is null, so the caller's pixels stay for finish() to handle.
  if (png->raw != nullptr) memory_tfree(png->memory, png->raw);
  png->raw = nullptr;
  memory_tpurge(png->memory);
  if (comp == nullptr) return false;
  // Keeps 100 bytes of the 16384 free; the IDAT CRC and the IEND chunk still to come take 16 of
  // them.
  if (u64(j->pos) + clen > 16284) {
    const u64 cap = u64(j->pos) + clen + 100;
    u8* grown =
        cap <= 0xFFFFF000u ? static_cast<u8*>(memory_trealloc(png->memory, j->out, static_cast<u32>(cap))) : nullptr;
    if (grown == nullptr) {
      memory_tfree(png->memory, comp);
      return false;
    }
    j->out = grown;
  }
  png_writebytes(png, j->out, &j->pos, comp, clen);
  png->crc = png_crcupdate(png, png->crc, comp, clen);
  png->idatlength = clen;
  memory_tfree(png->memory, comp);
  png_endidat(png, j->out, &j->pos);
  png_writechunk(png, j->out, &j->pos, "IEND", nullptr, 0);
  return true;
}

// 8888 and 888: Sub-filtered rows of bpp bytes a pixel.
u8* encodesub(pngcodec* png, const u32* pixels, u32 w, u32 h, u32* length, u8 release, u32 bpp) {
  pngjob j{png, nullptr, 0, pixels, release};
  *length = 0;
  // Gives back whatever an earlier use left in the codec, so the raw rows start empty.
  png_free(png);
  if (!begin(&j, w, h, 8, bpp == 4 ? 6 : 2, nullptr, 0)) return finish(&j, false, length);
  const u32 rowlen = bpp * w + 1;
  u8* row = static_cast<u8*>(memory_tmalloc(png->memory, rowlen + 3));
  if (row == nullptr) return finish(&j, false, length);
  const u32 total = rowlen * h;
  for (u32 y = 0; y < h && !png->rawfailed; y++) {
    const u32* src = pixels + u64(y) * w;
    row[0] = 1;
    u32 left = 0;
    for (u32 x = 0; x < w; x++) {
      const u32 p = src[x];
      u8* d = row + 1 + bpp * x;
      // Each channel is stored as its difference from the pixel to the left, modulo 256; left
      // starts at 0, so the first pixel goes in unchanged. Red 0x10 after 0xF0 gives 0x20, and a
      // reader adding 0xF0 gets 0x10 back.
      d[0] = static_cast<u8>((p >> 16) - (left >> 16));
      d[1] = static_cast<u8>((p >> 8) - (left >> 8));
      d[2] = static_cast<u8>(p - left);
      if (bpp == 4) d[3] = static_cast<u8>((p >> 24) - (left >> 24));
      left = p;
    }
    png_addraw(png, row, rowlen, total);
  }
  memory_tfree(png->memory, row);
  // The raw block now holds all that is needed, so the source can go before compression asks for
  // more memory.
  releasesource(&j);
  const bool ok = !png->rawfailed && end(&j, png->raw, png->rawused);
  return finish(&j, ok, length);
}

// Rows that already carry their filter byte, compressed where they lie.
u8* encodeasis(pngcodec* png, const u8* pixels, u32 w, u32 h, u32* length, u8 release, u8 depth, const u32* palette,
               u32 count, u64 rawlen) {
  // The source itself is what gets compressed, so it must live until end() returns; only finish()
  // releases it.
  pngjob j{png, nullptr, 0, pixels, release};
  *length = 0;
  png_free(png);
  const bool ok =
      rawlen <= 0xFFFFF000u && begin(&j, w, h, depth, 3, palette, count) && end(&j, pixels, static_cast<u32>(rawlen));
  return finish(&j, ok, length);
}

}  // namespace

u8* png_encode8888(pngcodec* png, const u32* pixels, u32 width, u32 height, u32* length, u8 release) {
  return encodesub(png, pixels, width, height, length, release, 4);
}

u8* png_encode888(pngcodec* png, const u32* pixels, u32 width, u32 height, u32* length, u8 release) {
  return encodesub(png, pixels, width, height, length, release, 3);
}

u8* png_encode8(pngcodec* png, const u8* indices, u32 width, u32 height, u32* length, const u32* palette, u8 release) {
  pngjob j{png, nullptr, 0, indices, release};
  *length = 0;
  png_free(png);
  if (!begin(&j, width, height, 8, 3, palette, 256)) return finish(&j, false, length);
  const u64 total = (u64(width) + 1) * height;
  u8* raw = total <= 0xFFFFF000u ? static_cast<u8*>(memory_tmalloc(png->memory, static_cast<u32>(total))) : nullptr;
  if (raw == nullptr) return finish(&j, false, length);
  for (u32 y = 0; y < height; y++) {
    u8* d = raw + u64(y) * (width + 1);
    d[0] = 0;
    memcpy(d + 1, indices + u64(y) * width, width);
  }
  // Hands the block to the codec: end() frees it after compressing, so it must not be freed here
  // as well.
  png->raw = raw;
  releasesource(&j);
  const bool ok = end(&j, raw, static_cast<u32>(total));
  return finish(&j, ok, length);
}

u8* png_encode38(pngcodec* png, const u8* pixels, u32 width, u32 height, u32* length, const u32* palette,
                 u32 palettecount, u8 release) {
  // A count of 0 or above 256 means 256, and a palette that is given must then have that many
  // entries to read.
  const u32 count = palettecount == 0 || palettecount > 256 ? 256 : palettecount;
  return encodeasis(png, pixels, width, height, length, release, 8, palette, count, (u64(width) + 1) * height);
}

u8* png_encode34(pngcodec* png, const u8* pixels, u32 width, u32 height, u32* length, const u32* palette,
                 u32 palettecount, u8 release) {
  const u32 count = palettecount == 0 || palettecount > 16 ? 16 : palettecount;
  // Two pixels share a byte, an odd width rounds up, and one byte more holds the filter: width 5
  // takes 3 + 1 = 4 bytes a row.
  return encodeasis(png, pixels, width, height, length, release, 4, palette, count,
                    ((u64(width) + 1) / 2 + 1) * height);
}

u8* png_encode1(pngcodec* png, const u8* bits, u32 width, u32 height, u32* length, const u32* palette, u8 release) {
  pngjob j{png, nullptr, 0, bits, release};
  *length = 0;
  png_free(png);
  // At 65528 pixels a row is 8191 bytes plus its filter byte, well inside the fixed 32768-byte row
  // block below.
  if (width > 65528) {
    dbg_printf_i("error png width %d\n", static_cast<i32>(width));
    return finish(&j, false, length);
  }
  const u32 grey[2] = {0x000000, 0xFFFFFF};
  if (!begin(&j, width, height, 1, 3, palette != nullptr ? palette : grey, 2)) return finish(&j, false, length);
  const u32 n = (width + 7) / 8;
  u8* row = static_cast<u8*>(memory_tmalloc(png->memory, 32768));
  if (row == nullptr) return finish(&j, false, length);
  const u32 total = (n + 1) * height;
  for (u32 y = 0; y < height && !png->rawfailed; y++) {
    row[0] = 0;
    // Source rows are byte-aligned, (width + 7) / 8 bytes each, and their bits are copied as they
    // are, so they must already be in PNG's order with the leftmost pixel in the high bit.
    memcpy(row + 1, bits + u64(y) * n, n);
    png_addraw(png, row, n + 1, total);
  }
  memory_tfree(png->memory, row);
  const bool ok = !png->rawfailed && end(&j, png->raw, png->rawused);
  return finish(&j, ok, length);
}
