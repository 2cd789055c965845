// vx3img dct: the 8x8 DCT coder of types 10 (R, G, B blocks of a 32-bit
// image) and 18 (the three planes of a 4411 image). The forward transform is
// a product with a 20-bit cosine table truncated toward zero; the inverse is
// the shared integer transform of codecs/dct.h.
#include <cstring>

#include "codecs/dct.h"
#include "codecs/dct_sse2.h"
#include "codecs/vx3img_local.h"
#include "image/image.h"
#include "runtime/dbg.h"
#include "runtime/memory.h"

// 2^20 * c(u)/2 * cos((2x+1)u pi/16), rounded; two entries are one off the
// rounding and stay so, since stored files were made with them.
const i32 vx3img_cosine[8][8] = {
    {370728, 370728, 370728, 370728, 370728, 370728, 370728, 370728},
    {514214, 435930, 291279, 102284, -102284, -291279, -435930, -514214},
    {484379, 200636, -200636, -484379, -484379, -200636, 200636, 484379},
    {435930, -102284, -514214, -291279, 291279, 514214, 102283, -435930},
    {370728, -370728, -370728, 370728, 370728, -370728, -370728, 370728},
    {291279, -514214, 102284, 435930, -435930, -102283, 514214, -291279},
    {200636, -484379, 484379, -200636, -200636, 484379, -484379, 200636},
    {102284, -291279, 435930, -514214, 514214, -435930, 291279, -102284},
};

namespace {

// A plain shift rounds down, so negative sums first get 2^20 - 1 added. For s = -1 that gives
// 1048574 >> 20 = 0, where the shift alone would give -1.
inline i32 trunc20(i64 s) { return static_cast<i32>((s < 0 ? s + (1 << 20) - 1 : s) >> 20); }

// The Y plane and the two chroma planes of a w x h 4411 picture.
struct planeset {
  // Index 0 is Y, 1 the plane at voff and 2 the plane at uoff, which is also their order in a type
  // 18 file.
  u32 w[3], h[3], stride[3], off[3];
};
planeset planesof(u32 w, u32 h) {
  const yuv420layout l = yuv420_layout(w, h);
  return {{w, w / 2, w / 2}, {h, h / 2, h / 2}, {w, l.cstride, l.cstride}, {0, l.voff, l.uoff}};
}

// Encodes the blocks of one plane (samples at stride, 0 outside it).
u8* encodeplane(vx3imgcodec* c, const u8* plane, u32 w, u32 h, u32 stride, u32 step, u8* o) {
  i32 block[64];
  for (u32 by = 0; by < (h + 7) / 8; by++)
    for (u32 bx = 0; bx < (w + 7) / 8; bx++) {
      // A width of 20 makes three blocks across, and the last covers 20 - 16 = 4 columns. The same
      // holds for rows.
      const u32 cols = w - bx * 8 < 8 ? w - bx * 8 : 8, rows = h - by * 8 < 8 ? h - by * 8 : 8;
      dct_loadpartial(block, plane + u64(by) * 8 * stride + bx * 8, stride, cols, rows);
      vx3img_fdct(c, block);
      // The cast keeps the division signed; with an unsigned step a negative coefficient would
      // turn into a huge positive one. The quotient truncates toward zero, so -19 at step 10
      // becomes -1.
      for (u32 i = 0; i < 64; i++) block[i] /= static_cast<i32>(step);
      o = vx3img_coefencode(c, block, o);
    }
  return o;
}

// Decodes the blocks of one plane; store(block, bx, by) takes each
// transformed (unclamped) block.
template <typename Store>
const u8* decodeplane(vx3imgcodec* c, const u8* d, const u8* end, u32 w, u32 h, u32 step, Store store) {
  i32 block[64], ws[64];
  for (u32 by = 0; by < (h + 7) / 8; by++)
    for (u32 bx = 0; bx < (w + 7) / 8; bx++) {
      // Blocks carry no length, so each one starts where the last ended and a failed block ends
      // the whole plane. A plane with no columns or rows hands d back unchanged.
      d = vx3img_coefdecode(c, block, d, end);
      if (d == nullptr) return nullptr;
      vx3img_idct(c, block, step, ws);
      store(block, bx, by);
    }
  return d;
}

// Columns of block bx that lie inside the width; callers pass a height and by for rows. bx * 8
// must be below w, or the unsigned difference is 0 or wraps.
inline u32 cols8(u32 w, u32 bx) { return w - bx * 8 < 8 ? w - bx * 8 : 8; }

}  // namespace

// Quality 50 gives 10, 95 gives 5, and 100 or more gives 1. The result is at least 1, so the
// encoders can divide by it.
u32 vx3img_step(u32 quality) { return quality < 90 ? 10 : quality < 100 ? 100 - quality : 1; }

// Transforms each column i: output row k is the column weighted by table row k. out must not
// overlap in, since the later k still read the column that the earlier ones have been written for.
void vx3img_fdctcolumns(vx3imgcodec*, const i32 (*table)[8], const i32* in, i32* out) {
  for (u32 i = 0; i < 8; i++)
    for (u32 k = 0; k < 8; k++) {
      i64 s = 0;
      for (u32 n = 0; n < 8; n++) s += i64(table[k][n]) * in[n * 8 + i];
      out[k * 8 + i] = trunc20(s);
    }
}

// Columns go into t first, then each row of t is transformed back into block, so no input is
// overwritten while it is still needed.
void vx3img_fdct_scalar(vx3imgcodec* c, i32* block) {
  i32 t[64];
  vx3img_fdctcolumns(c, vx3img_cosine, block, t);
  for (u32 r = 0; r < 8; r++)
    for (u32 j = 0; j < 8; j++) {
      i64 s = 0;
      for (u32 n = 0; n < 8; n++) s += i64(t[r * 8 + n]) * vx3img_cosine[j][n];
      block[r * 8 + j] = trunc20(s);
    }
}

#if defined(__SSE2__)
// The row pass four rows at a time. Its sums fit 32 bits for 8-bit samples,
// where the scalar form's 64-bit sums give the same values.
void vx3img_fdct_sse2(vx3imgcodec* c, i32* block) {
  i32 t[64];
  vx3img_fdctcolumns(c, vx3img_cosine, block, t);
  // The bias of trunc20 in vector form: the sign shift below makes a mask of ones for negative
  // sums, which lets the bias through only for them. For samples of 0 to 255 the column pass peaks
  // at 721, and 721 * 370728 * 8 = 2138359104 just fits a signed 32-bit sum.
  const __m128i round = dct_k32((1u << 20) - 1);
  for (u32 r0 = 0; r0 < 8; r0 += 4) {
    __m128i tv[8], o[8];
    dct_loadrows4(t, r0, tv);
    for (u32 j = 0; j < 8; j++) {
      __m128i s = _mm_setzero_si128();
      for (u32 n = 0; n < 8; n++) s = _mm_add_epi32(s, dct_mul32(tv[n], static_cast<u32>(vx3img_cosine[j][n])));
      o[j] = _mm_srai_epi32(_mm_add_epi32(s, _mm_and_si128(_mm_srai_epi32(s, 31), round)), 20);
    }
    dct_storerows4(block, r0, o);
  }
}

void vx3img_fdct(vx3imgcodec* c, i32* block) { vx3img_fdct_sse2(c, block); }
#else
void vx3img_fdct(vx3imgcodec* c, i32* block) { vx3img_fdct_scalar(c, block); }
#endif

void vx3img_idct(vx3imgcodec*, i32* block, u32 step, i32* workspace) {
  // The product is taken unsigned so that overflow from a damaged file's coefficient or step wraps
  // instead of being undefined.
  for (u32 i = 0; i < 64; i++) block[i] = static_cast<i32>(static_cast<u32>(block[i]) * step);
  dct_idctcore(block, workspace);
}

// Writes the first coefficient in two bytes and the other 63 in zigzag order as runs or single
// values. No coefficient costs more than two bytes, so a block takes at most 2 + 63 * 2 = 128, the
// figure the callers' room tests use; there is no test in here.
u8* vx3img_coefencode(vx3imgcodec*, const i32* block, u8* o) {
  const u32 dc = static_cast<u32>(block[0]);
  *o++ = static_cast<u8>(dc);
  *o++ = static_cast<u8>(dc >> 8);
  for (u32 p = 1; p < 64;) {
    const i32 v = block[dct_zigzag[p]];
    u32 n = 1;
    while (p + n < 64 && block[dct_zigzag[p + n]] == v) n++;
    p += n;
    const u32 m = static_cast<u32>(v < 0 ? -v : v);
    const u8 sign = v < 0 ? 0x80 : 0;
    // Five zeros become 84 00 and three times -2 becomes 82 82. A run is at most 63 long, so its
    // first byte stops at BE, below the C0 that marks a large value. A single -5 is the one byte
    // 45.
    if (m < 128 && n > 1) {
      *o++ = static_cast<u8>(0x80 + n - 1);
      *o++ = static_cast<u8>(sign | m);
    } else if (m < 64) {
      *o++ = static_cast<u8>(v < 0 ? 0x40 + m : m);
    } else {
      // Large values are written one by one even when they repeat. The first byte holds the sign
      // and five high bits, so the magnitude must not pass 8191; -300 becomes E1 2C.
      for (u32 k = 0; k < n; k++) {
        *o++ = static_cast<u8>((v < 0 ? 0xE0 : 0xC0) + (m >> 8));
        *o++ = static_cast<u8>(m & 0xFF);
      }
    }
  }
  return o;
}

// Reverses vx3img_coefencode. On success all 64 positions have been written, so callers can reuse
// a block without clearing it.
const u8* vx3img_coefdecode(vx3imgcodec*, i32* block, const u8* d, const u8* end) {
  if (!vx3img_room(d, end, 2)) return nullptr;
  // The 16-bit cast restores the sign: FD FF reads as -3.
  block[0] = static_cast<i16>(d[0] | d[1] << 8);
  d += 2;
  u32 p = 1;
  while (p < 64) {
    if (d >= end) return nullptr;
    const u32 b = *d++;
    if (b < 0x80) {
      const i32 m = static_cast<i32>(b & 0x3F);
      block[dct_zigzag[p++]] = b & 0x40 ? -m : m;
      continue;
    }
    if (d >= end) return nullptr;
    const u32 m = *d++;
    if (b < 0xC0) {
      const u32 n = (b & 0x3F) + 1;
      // A run that would go past the last coefficient is refused before anything of it is stored.
      if (p + n > 64) return nullptr;
      const i32 v = m & 0x80 ? -static_cast<i32>(m & 0x7F) : static_cast<i32>(m & 0x7F);
      for (u32 k = 0; k < n; k++) block[dct_zigzag[p++]] = v;
    } else {
      const i32 v = static_cast<i32>(((b & 0x1F) << 8) + m);
      block[dct_zigzag[p++]] = b & 0x20 ? -v : v;
    }
  }
  return d;
}

void vx3img_dumpblock(vx3imgcodec*, const i32* block) {
  for (u32 r = 0; r < 8; r++) {
    for (u32 k = 0; k < 8; k++) dbg_printf_i("%12d ", block[r * 8 + k]);
    dbg_println(nullptr);
  }
}

bool vx3img_write10(vx3imgcodec* c, u8* out, u32 cap, u32* outlen, const u32* pixels, u32 w, u32 h, u32 quality) {
  const u32 step = vx3img_step(quality);
  if (!vx3img_startheader(out, cap, 10, w, h)) return false;
  vx3img_put16(out, 12, step);
  const u8* end = out + cap;
  u8* o = out + VX3IMG_HEADER;
  i32 block[64];
  for (u32 by = 0; by < (h + 7) / 8; by++)
    for (u32 bx = 0; bx < (w + 7) / 8; bx++) {
      // Three channels of at most 128 bytes each, tested once per block position because
      // vx3img_coefencode does not look at the end.
      if (!vx3img_room(o, end, 3 * 128)) return false;
      const u32 cols = cols8(w, bx), rows = cols8(h, by);
      // Codes the bits at 16, 8 and 0 as three successive blocks. The loop leaves by the break, as
      // the unsigned shift would wrap below 0.
      for (u32 shift = 16;; shift -= 8) {
        // Cells beyond the picture's right or bottom edge must be zero, not left over from the
        // previous channel's coefficients.
        memset(block, 0, sizeof(block));
        for (u32 r = 0; r < rows; r++)
          for (u32 k = 0; k < cols; k++) block[r * 8 + k] = (pixels[u64(by * 8 + r) * w + bx * 8 + k] >> shift) & 255;
        vx3img_fdct(c, block);
        for (u32 i = 0; i < 64; i++) block[i] /= static_cast<i32>(step);
        o = vx3img_coefencode(c, block, o);
        if (shift == 0) break;
      }
    }
  *outlen = static_cast<u32>(o - out);
  return true;
}

bool vx3img_read10(vx3imgcodec* c, const u8* file, u32 len, u32* pixels, u64 blocksize) {
  u32 w, h;
  if (!vx3img_begin(file, len, &w, &h) || vx3img_bytes32(w, h) > blocksize) return false;
  const u32 step = vx3img_get16(file, 12);
  const u8* d = file + VX3IMG_HEADER;
  const u8* end = file + len;
  i32 ch[3][64], ws[64];
  for (u32 by = 0; by < (h + 7) / 8; by++)
    for (u32 bx = 0; bx < (w + 7) / 8; bx++) {
      // All three channels of a block position must be decoded before its pixels can be put
      // together. When the data ends early, the pixels of earlier blocks have already been
      // written.
      for (u32 k = 0; k < 3; k++) {
        d = vx3img_coefdecode(c, ch[k], d, end);
        if (d == nullptr) return false;
        vx3img_idct(c, ch[k], step, ws);
      }
      const u32 cols = cols8(w, bx), rows = cols8(h, by);
      for (u32 r = 0; r < rows; r++)
        for (u32 k = 0; k < cols; k++) {
          u32 px = 0xFF000000u;
          for (u32 n = 0; n < 3; n++) {
            // The inverse transform can overshoot 0 to 255, and an unclamped value would spill
            // into the neighbouring channels.
            const i32 v = ch[n][r * 8 + k];
            px |= u32(v < 0 ? 0 : v > 255 ? 255 : v) << (16 - 8 * n);
          }
          pixels[u64(by * 8 + r) * w + bx * 8 + k] = px;
        }
    }
  return true;
}

bool vx3img_write18(vx3imgcodec* c, u8* out, u32 cap, u32* outlen, const u8* planes, u32 w, u32 h, u32 quality) {
  const u32 step = vx3img_step(quality);
  if (!vx3img_startheader(out, cap, 18, w, h)) return false;
  vx3img_put16(out, 12, step);
  const planeset ps = planesof(w, h);
  const u8* end = out + cap;
  u8* o = out + VX3IMG_HEADER;
  for (u32 i = 0; i < 3; i++) {
    if (!vx3img_room(o, end, u64(dct_blockcount(ps.w[i], ps.h[i])) * 128)) return false;
    o = encodeplane(c, planes + ps.off[i], ps.w[i], ps.h[i], ps.stride[i], i == 0 ? step : step + 2, o);
    // These are running ends counted from the header's end, not lengths as in type 26: planes of
    // 1000 and 200 bytes store 1000 and 1200. vx3img_read18to888 starts the chroma planes from
    // them, while vx3img_read18 reads straight on.
    if (i < 2) vx3img_put32(out, 22 + 4 * i, static_cast<u32>(o - out - VX3IMG_HEADER));
  }
  *outlen = static_cast<u32>(o - out);
  return true;
}

bool vx3img_read18(vx3imgcodec* c, const u8* file, u32 len, u8* planes, u64 blocksize) {
  u32 w, h;
  if (!vx3img_begin(file, len, &w, &h) || yuv420_layout(w, h).total > blocksize) return false;
  const u32 step = vx3img_get16(file, 12);
  const planeset ps = planesof(w, h);
  const u8* d = file + VX3IMG_HEADER;
  const u8* end = file + len;
  // A picture one row high has no chroma rows, so only Y is read.
  for (u32 i = 0; i < 3 && (i == 0 || h >= 2); i++) {
    u8* plane = planes + ps.off[i];
    const u32 pw = ps.w[i], ph = ps.h[i], stride = ps.stride[i];
    d = decodeplane(c, d, end, pw, ph, i == 0 ? step : step + 2, [&](const i32* b, u32 bx, u32 by) {
      dct_storeclamped(b, plane + u64(by) * 8 * stride + bx * 8, stride, cols8(pw, bx), cols8(ph, by), 0);
    });
    if (d == nullptr) return false;
  }
  return true;
}

bool vx3img_read18to888(vx3imgcodec* c, const u8* file, u32 len, u32* pixels, u64 blocksize) {
  u32 w, h;
  if (!vx3img_begin(file, len, &w, &h) || vx3img_bytes32(w, h) > blocksize) return false;
  const u32 step = vx3img_get16(file, 12);
  const u8* data = file + VX3IMG_HEADER;
  const u8* end = file + len;
  // Y first, as whole pixel words.
  const u8* d = decodeplane(c, data, end, w, h, step, [&](const i32* b, u32 bx, u32 by) {
    for (u32 r = 0; r < cols8(h, by); r++)
      for (u32 k = 0; k < cols8(w, bx); k++) {
        const i32 v = b[r * 8 + k];
        // The clamped Y waits in the low byte of its own pixel word until the last loop adds the
        // colour, which saves a separate Y buffer.
        pixels[u64(by * 8 + r) * w + bx * 8 + k] = static_cast<u32>(v < 0 ? 0 : v > 255 ? 255 : v);
      }
  });
  if (d == nullptr) return false;
  // The chroma planes, unclamped (limited to 16 bits so that damaged values
  // cannot overflow the colour formula), from where the header says.
  const u32 cw = w / 2, chh = h / 2;
  i16* chroma = nullptr;
  if (cw != 0 && chh != 0) {
    // Two planes of 2-byte samples. Sizes come from 16-bit fields, so the most is 32767 * 32767 *
    // 4 = 4294705156, which still fits 32 bits.
    chroma = static_cast<i16*>(memory_tmalloc(c->memory, static_cast<u32>(u64(cw) * chh * 4)));
    if (chroma == nullptr) return false;
    for (u32 i = 0; i < 2; i++) {
      const u32 off = vx3img_get32(file, 22 + 4 * i);
      i16* plane = chroma + u64(i) * cw * chh;
      // The offset is compared before a pointer is made from it. One equal to the remaining length
      // passes, but the first block then finds no data and fails.
      const u8* p = off <= u64(end - data) ? data + off : nullptr;
      if (p != nullptr)
        p = decodeplane(c, p, end, cw, chh, step + 2, [&](const i32* b, u32 bx, u32 by) {
          for (u32 r = 0; r < cols8(chh, by); r++)
            for (u32 k = 0; k < cols8(cw, bx); k++) {
              const i32 v = b[r * 8 + k] - 128;
              plane[u64(by * 8 + r) * cw + bx * 8 + k] = static_cast<i16>(v < -32768 ? -32768 : v > 32767 ? 32767 : v);
            }
        });
      if (p == nullptr) {
        memory_tfree(c->memory, chroma);
        return false;
      }
    }
  }
  // An odd last column or row takes the nearest chroma sample; a picture one
  // pixel wide or high has none and stays grey.
  for (u32 y = 0; y < h; y++)
    for (u32 x = 0; x < w; x++) {
      i32 cr = 0, cb = 0;
      if (chroma != nullptr) {
        // With a width of 5, cw is 2 and column 4 takes chroma column 1. The same index serves
        // both planes, the second lying cw * chh samples on.
        const u64 ci = u64(y / 2 < chh ? y / 2 : chh - 1) * cw + (x / 2 < cw ? x / 2 : cw - 1);
        cr = chroma[ci];
        cb = chroma[u64(cw) * chh + ci];
      }
      u32* p = pixels + u64(y) * w + x;
      *p = 0xFF000000u | image_ycbcrtorgb(static_cast<i32>(*p & 255), cr, cb);
    }
  if (chroma != nullptr) memory_tfree(c->memory, chroma);
  return true;
}
