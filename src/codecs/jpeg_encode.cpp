// jpeg encode: 4:4:4 baseline JFIF files with fixed Huffman tables and one
// flat quantiser per picture. The forward transform is the 20-bit cosine
// product the vx3 8x8 coder uses; dividing its truncated result by the
// quantiser truncates as dividing the unscaled sum by both does.
#include <cstring>

#include "codecs/dct.h"
#include "codecs/jpeg.h"
#include "codecs/vx3img.h"
#include "runtime/dbg.h"
#include "runtime/memory.h"

namespace {

// Each counts array holds how many codes there are of length 1 to 16, and the symbols follow in
// code order, so the counts must add up to the symbol array's size (12 here: 7 of length 3, then
// one each of lengths 4 to 8). The same arrays feed both the table segment and the encoder's
// codes, which keeps the two in step.
constexpr u8 kDc0Counts[16] = {0, 0, 7, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0};
constexpr u8 kDc0Symbols[12] = {4, 5, 3, 2, 6, 1, 0, 7, 8, 9, 10, 11};
constexpr u8 kDc1Counts[16] = {0, 2, 2, 3, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
constexpr u8 kDc1Symbols[12] = {1, 0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
// An AC symbol is zero run << 4 | value size. The 162 are runs 0 to 15 with sizes 1 to 10, plus
// 0x00 (end of block) and 0xF0 (sixteen zeros).
constexpr u8 kAc0Counts[16] = {0, 2, 1, 3, 3, 2, 4, 2, 6, 7, 3, 4, 2, 6, 2, 115};
constexpr u8 kAc0Symbols[162] = {
    0x01, 0x02, 0x03, 0x11, 0x04, 0x00, 0x05, 0x21, 0x12, 0x31, 0x41, 0x51, 0x06, 0x13, 0x61, 0x22, 0x71, 0x81,
    0x14, 0x32, 0x91, 0xa1, 0x07, 0x15, 0xb1, 0x42, 0x23, 0xc1, 0x52, 0xd1, 0xe1, 0x33, 0x16, 0x62, 0xf0, 0x24,
    0x72, 0x82, 0xf1, 0x25, 0x43, 0x34, 0x53, 0x92, 0xa2, 0xb2, 0x63, 0x73, 0xc2, 0x35, 0x44, 0x27, 0x93, 0xa3,
    0xb3, 0x36, 0x17, 0x54, 0x64, 0x74, 0xc3, 0xd2, 0xe2, 0x08, 0x26, 0x83, 0x09, 0x0a, 0x18, 0x19, 0x84, 0x94,
    0x45, 0x46, 0xa4, 0xb4, 0x56, 0xd3, 0x55, 0x28, 0x1a, 0xf2, 0xe3, 0xf3, 0xc4, 0xd4, 0xe4, 0xf4, 0x65, 0x75,
    0x85, 0x95, 0xa5, 0xb5, 0xc5, 0xd5, 0xe5, 0xf5, 0x66, 0x76, 0x86, 0x96, 0xa6, 0xb6, 0xc6, 0xd6, 0xe6, 0xf6,
    0x37, 0x47, 0x57, 0x67, 0x77, 0x87, 0x97, 0xa7, 0xb7, 0xc7, 0xd7, 0xe7, 0xf7, 0x38, 0x48, 0x58, 0x68, 0x78,
    0x88, 0x98, 0xa8, 0xb8, 0xc8, 0xd8, 0xe8, 0xf8, 0x29, 0x39, 0x49, 0x59, 0x69, 0x79, 0x89, 0x99, 0xa9, 0xb9,
    0xc9, 0xd9, 0xe9, 0xf9, 0x2a, 0x3a, 0x4a, 0x5a, 0x6a, 0x7a, 0x8a, 0x9a, 0xaa, 0xba, 0xca, 0xda, 0xea, 0xfa};
constexpr u8 kAc1Counts[16] = {0, 2, 2, 1, 2, 3, 5, 5, 4, 5, 6, 4, 8, 3, 3, 109};
constexpr u8 kAc1Symbols[162] = {
    0x01, 0x00, 0x02, 0x11, 0x03, 0x04, 0x21, 0x12, 0x31, 0x41, 0x05, 0x51, 0x13, 0x61, 0x22, 0x06, 0x71, 0x81,
    0x91, 0x32, 0xa1, 0xb1, 0xf0, 0x14, 0xc1, 0xd1, 0xe1, 0x23, 0x42, 0x15, 0x52, 0x62, 0x72, 0xf1, 0x33, 0x24,
    0x34, 0x43, 0x82, 0x16, 0x92, 0x53, 0x25, 0xa2, 0x63, 0xb2, 0xc2, 0x07, 0x73, 0xd2, 0x35, 0xe2, 0x44, 0x83,
    0x17, 0x54, 0x93, 0x08, 0x09, 0x0a, 0x18, 0x19, 0x26, 0x36, 0x45, 0x1a, 0x27, 0x64, 0x74, 0x55, 0x37, 0xf2,
    0xa3, 0xb3, 0xc3, 0x28, 0x29, 0xd3, 0xe3, 0xf3, 0x84, 0x94, 0xa4, 0xb4, 0xc4, 0xd4, 0xe4, 0xf4, 0x65, 0x75,
    0x85, 0x95, 0xa5, 0xb5, 0xc5, 0xd5, 0xe5, 0xf5, 0x46, 0x56, 0x66, 0x76, 0x86, 0x96, 0xa6, 0xb6, 0xc6, 0xd6,
    0xe6, 0xf6, 0x47, 0x57, 0x67, 0x77, 0x87, 0x97, 0xa7, 0xb7, 0xc7, 0xd7, 0xe7, 0xf7, 0x38, 0x48, 0x58, 0x68,
    0x78, 0x88, 0x98, 0xa8, 0xb8, 0xc8, 0xd8, 0xe8, 0xf8, 0x39, 0x49, 0x59, 0x69, 0x79, 0x89, 0x99, 0xa9, 0xb9,
    0xc9, 0xd9, 0xe9, 0xf9, 0x2a, 0x3a, 0x4a, 0x5a, 0x6a, 0x7a, 0x8a, 0x9a, 0xaa, 0xba, 0xca, 0xda, 0xea, 0xfa};

// Code and length of every symbol value of one table (canonical codes).
struct enccodes {
  u16 code[256];
  // 0 marks a symbol the table has no code for.
  u8 length[256];
  // Codes count up within a length and double on the step to the next. For kDc0 the seven 3-bit
  // codes are 000 to 110 (symbol 4 gets 000); c is then 7, shifts to 14, and symbol 7 gets 1110.
  constexpr enccodes(const u8* counts, const u8* symbols) : code(), length() {
    u32 c = 0, k = 0;
    for (u32 l = 1; l <= 16; l++, c <<= 1)
      for (u32 i = 0; i < counts[l - 1]; i++, k++, c++) {
        code[symbols[k]] = static_cast<u16>(c);
        length[symbols[k]] = static_cast<u8>(l);
      }
  }
};
constexpr enccodes kDc0(kDc0Counts, kDc0Symbols), kDc1(kDc1Counts, kDc1Symbols);
constexpr enccodes kAc0(kAc0Counts, kAc0Symbols), kAc1(kAc1Counts, kAc1Symbols);

// JPEG segment fields are big-endian; bits above the low 16 are dropped.
void put16(bytebuf* b, u32 v) { bytebuf_add2bytes(b, static_cast<u8>(v >> 8), static_cast<u8>(v)); }

// The JPEG size category: 0 for 0, 1 for 1 and -1, 3 for 5 and -5.
u32 magnitudebits(i32 v) {
  u32 m = static_cast<u32>(v < 0 ? -v : v), n = 0;
  for (; m != 0; m >>= 1) n++;
  return n;
}

void putvalue(bitwriter* w, i32 v, u32 size) {
  if (size == 0) return;
  // A negative value goes out as the ones' complement of its magnitude, so its top bit is 0 and
  // tells the decoder the sign: 5 in 3 bits is 101, -5 is 010.
  const u32 bits = v >= 0 ? static_cast<u32>(v) : ~static_cast<u32>(-v) & 0xFFFF;
  bitwriter_putbits(w, bits & ((1u << size) - 1), size);
}

// Codes one quantised block in natural order and moves prev on to its DC. The tables reach DC size
// 11 and AC size 10; a larger value would find length 0 and have no code.
void encodeblock(jpegdecoder* c, i16* prev, const i16* block, const enccodes& dc, const enccodes& ac) {
  const i32 diff = i32(block[0]) - *prev;
  *prev = block[0];
  const u32 size = magnitudebits(diff);
  bitwriter_putbits(&c->bits, dc.code[size], dc.length[size]);
  putvalue(&c->bits, diff, size);
  u32 run = 0;
  for (u32 k = 1; k < 64; k++) {
    const i32 v = block[dct_zigzag[k]];
    if (v == 0) {
      // Written as soon as sixteen zeros are met, also among the zeros that end a block: 63 zero
      // AC values give three of these and, for the 15 left, one end of block.
      if (++run == 16) {
        bitwriter_putbits(&c->bits, ac.code[0xF0], ac.length[0xF0]);
        run = 0;
      }
      continue;
    }
    const u32 s = magnitudebits(v);
    const u32 sym = run << 4 | s;
    bitwriter_putbits(&c->bits, ac.code[sym], ac.length[sym]);
    putvalue(&c->bits, v, s);
    run = 0;
  }
  // With run 0 the codes already cover position 63, by a value or by a sixteen-zero code, so an
  // end of block here would be read as part of the next block.
  if (run != 0) bitwriter_putbits(&c->bits, ac.code[0], ac.length[0]);
}

// id is the table class (0 DC, 1 AC) in the high four bits and the slot in the low four.
void writetable(bytebuf* b, u8 id, const u8* counts, const u8* symbols, u32 n) {
  bytebuf_addbyte(b, id);
  bytebuf_add(b, counts, 16);
  bytebuf_add(b, symbols, n);
}

}  // namespace

void jpeg_writeapp0(jpegdecoder* c) {
  static const u8 app0[18] = {0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 2, 0, 0, 100, 0, 100, 0, 0};
  bytebuf_add(&c->out, app0, sizeof(app0));
}

// Also fills the quantisers that jpeg_encode divides by, so it has to run before the blocks are
// coded.
void jpeg_writedqt(jpegdecoder* c, u32 quality) {
  const u32 q = quality == 0 ? 1 : quality > 100 ? 100 : quality;
  // Falls from 32 at quality 1 over 16 at 50 to 0 at 98 and above, which is raised to 1 below. The
  // clamp to 100 also keeps the unsigned subtraction from wrapping.
  const u32 v = (323200 - 3200 * q) / 10000;
  memset(c->lumaquant, v == 0 ? 1 : static_cast<int>(v), 64);
  memset(c->chromaquant, v == 0 ? 1 : static_cast<int>(v), 64);
  bytebuf_add2bytes(&c->out, 0xFF, 0xDB);
  put16(&c->out, 132);
  bytebuf_addbyte(&c->out, 0);
  bytebuf_add(&c->out, c->lumaquant, 64);
  bytebuf_addbyte(&c->out, 1);
  bytebuf_add(&c->out, c->chromaquant, 64);
}

void jpeg_writesof(jpegdecoder* c, u32 width, u32 height) {
  bytebuf_add2bytes(&c->out, 0xFF, 0xC0);
  put16(&c->out, 17);
  bytebuf_addbyte(&c->out, 8);
  put16(&c->out, height);
  put16(&c->out, width);
  static const u8 comps[10] = {3, 1, 0x11, 0, 2, 0x11, 1, 3, 0x11, 1};
  bytebuf_add(&c->out, comps, sizeof(comps));
}

void jpeg_writedht(jpegdecoder* c) {
  bytebuf_add2bytes(&c->out, 0xFF, 0xC4);
  // 2 length bytes, four tables of 17 bytes (id and counts), and 12 + 12 + 162 + 162 symbols.
  put16(&c->out, 418);
  writetable(&c->out, 0x00, kDc0Counts, kDc0Symbols, 12);
  writetable(&c->out, 0x01, kDc1Counts, kDc1Symbols, 12);
  writetable(&c->out, 0x10, kAc0Counts, kAc0Symbols, 162);
  writetable(&c->out, 0x11, kAc1Counts, kAc1Symbols, 162);
}

void jpeg_writesos(jpegdecoder* c) {
  static const u8 sos[14] = {0xFF, 0xDA, 0, 12, 3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0};
  bytebuf_add(&c->out, sos, sizeof(sos));
}

void jpeg_fdctcolumns(jpegdecoder*, const i32 (*matrix)[8], const i32* in, i32* out) {
  vx3img_fdctcolumns(nullptr, matrix, in, out);
}

// in and out must be different blocks, since a row is read again for each of its eight outputs.
// The sum is unsigned so that an overflow wraps instead of being undefined.
void jpeg_fdctrows(jpegdecoder*, const i32 (*matrix)[8], const i32* in, i32* out) {
  for (u32 u = 0; u < 8; u++)
    for (u32 v = 0; v < 8; v++) {
      u32 s = 0;
      for (u32 x = 0; x < 8; x++) s += static_cast<u32>(in[u * 8 + x]) * static_cast<u32>(matrix[v][x]);
      out[u * 8 + v] = static_cast<i32>(s);
    }
}

void jpeg_fdct(const i32* samples, i32* coefficients) {
  i32 t[64];
  jpeg_fdctcolumns(nullptr, vx3img_cosine, samples, t);
  jpeg_fdctrows(nullptr, vx3img_cosine, t, coefficients);
}

void jpeg_encodeblockluma(jpegdecoder* c, i16* previousdc, const i16* block) {
  encodeblock(c, previousdc, block, kDc0, kAc0);
}

void jpeg_encodeblockchroma(jpegdecoder* c, i16* previousdc, const i16* block) {
  encodeblock(c, previousdc, block, kDc1, kAc1);
}

u8* jpeg_encode(jpegdecoder* c, u32* length, const u32* pixels, u32, u32 width, u32 height, u32 quality) {
  *length = 0;
  // The frame header stores both sizes in 16 bits.
  if (width == 0 || height == 0 || width > 65535 || height > 65535) {
    dbg_printf_ii("error jpg encode size %dx%d\n", static_cast<i32>(width), static_cast<i32>(height));
    return nullptr;
  }
  bytebuf_free(&c->out);
  bitwriter_free(&c->bits);
  // Scan data needs a zero byte after each 0xFF, or a decoder would take the pair for a marker.
  c->bits.stuff = 1;
  c->width = width;
  c->height = height;
  bytebuf_add2bytes(&c->out, 0xFF, 0xD8);
  jpeg_writeapp0(c);
  jpeg_writedqt(c, quality);
  jpeg_writesof(c, width, height);
  jpeg_writedht(c);
  jpeg_writesos(c);
  // One DC predictor per component: Cb and Cr share their tables but not their history.
  i16 pred[3] = {0, 0, 0};
  alignas(16) i32 planes[3][64];
  i16 coef[64];
  // The quantisers are flat, so entry 0 stands for all 64 and zigzag order plays no part.
  const i32 q[3] = {c->lumaquant[0], c->chromaquant[0], c->chromaquant[0]};
  for (u32 by = 0; by < (height + 7) / 8; by++)
    for (u32 bx = 0; bx < (width + 7) / 8; bx++) {
      for (u32 i = 0; i < 64; i++) {
        const u32 x = bx * 8 + i % 8, y = by * 8 + i / 8;
        // Blocks at the right and bottom edges are filled up with 0, which is mid grey after the
        // level shift. A width of 10 makes two blocks, the second with 2 picture columns and 6
        // filled ones.
        if (x >= width || y >= height) {
          planes[0][i] = planes[1][i] = planes[2][i] = 0;
          continue;
        }
        const u32 p = pixels[u64(y) * width + x];
        const i32 r = (p >> 16) & 255, g = (p >> 8) & 255, b = p & 255;
        // The luma weights add up to 1000, so black gives -128 and white 127; each chroma row adds
        // up to 0, so greys give 0.
        planes[0][i] = (299 * r + 587 * g + 114 * b) / 1000 - 128;
        planes[1][i] = (-169 * r - 331 * g + 500 * b) / 1000;
        planes[2][i] = (500 * r - 419 * g - 81 * b) / 1000;
      }
      // Y, Cb, Cr for every 8x8 square, the interleaving that the scan header's component order
      // and the 1x1 sampling factors promise.
      for (u32 k = 0; k < 3; k++) {
        vx3img_fdct(nullptr, planes[k]);
        // The division truncates towards zero: with a quantiser of 16, values from -15 to 15
        // vanish into the zero runs.
        for (u32 i = 0; i < 64; i++) coef[i] = static_cast<i16>(planes[k][i] / q[k]);
        if (k == 0)
          jpeg_encodeblockluma(c, &pred[0], coef);
        else
          jpeg_encodeblockchroma(c, &pred[k], coef);
      }
    }
  // Has to come before the byte count is taken, as the last code may end inside a byte.
  bitwriter_flush(&c->bits, 1);
  const u32 scanbytes = c->bits.failed ? 0 : c->bits.byteindex;
  const bool complete = !c->bits.failed && c->bits.data != nullptr;
  if (complete) bytebuf_add(&c->out, c->bits.data, scanbytes);
  bitwriter_free(&c->bits);
  c->bits.stuff = 1;
  // The 607 checked below is 2 for the start marker + 18 + 134 + 19 + 420 + 14 for the segments in
  // writing order; a change to any segment's length must change it too.
  bytebuf_add2bytes(&c->out, 0xFF, 0xD9);
  // The segments before the scan take 607 bytes; a refused block shows as a shorter file.
  if (!complete || c->out.used != 607 + scanbytes + 2) {
    bytebuf_free(&c->out);
    return nullptr;
  }
  return bytebuf_detach(&c->out, length);
}
