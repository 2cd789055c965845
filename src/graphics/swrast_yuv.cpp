// swrast: decoded YCbCr 4:2:0 blocks (8x8 bytes in raster block order) to
// 32-bit or 565 pixels. The 32-bit path works in signed 16-bit arithmetic
// with saturated deltas, as its vector form does; the 565 path uses
// truncating divisions and clamps each channel to its field.
#include <cstring>

#include "graphics/swrast.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// This is the range _mm_packs_epi16 and _mm_adds_epi8 saturate to, which keeps the scalar pixels
// equal to the SSE2 ones.
inline i32 sat8(i32 v) { return v < -128 ? -128 : v > 127 ? 127 : v; }

// Luma is shifted to -128..127 so that the channel sum saturates as a signed byte, then 128 is
// added back. With y 200, cr 228, cb 128 the deltas are 127 (140 before the clamp), -71 and 0,
// giving R 255, G 129, B 200.
inline u32 yuvpixel32(u32 y, u32 cr, u32 cb) {
  i32 r = static_cast<i32>(cr) - 128, b = static_cast<i32>(cb) - 128;
  i32 dr = sat8((r * 90) >> 6), db = sat8((b * 113) >> 6), dg = sat8((b * -22 - r * 45) >> 6);
  i32 ys = static_cast<i32>(y) - 128;
  u32 R = static_cast<u32>(sat8(ys + dr) + 128), G = static_cast<u32>(sat8(ys + dg) + 128),
      B = static_cast<u32>(sat8(ys + db) + 128);
  // Luma also fills the top byte; the vector form gets the same by adding a zero delta there.
  return y << 24 | R << 16 | G << 8 | B;
}

// Values of 256 and more take the full field, negative ones zero. The others lose their low bits
// first: green 200 becomes 200 >> 2 = 50, shifted to 0x640.
inline u32 field(i32 v, u32 full, u32 shift, u32 drop) {
  if (v >= 256) return full;
  if (v < 0) return 0;
  return (static_cast<u32>(v) >> drop) << shift;
}

}  // namespace

// Draws 16x8 pixels from two neighbouring luma blocks and four rows of each chroma block; pitch
// counts bytes.
void swrast_yuvmacroblock_scalar(const u8* yb, const u8* crb, const u8* cbb, u32* dst, u32 pitch) {
  for (u32 r = 0; r < 8; r++) {
    u32* d = reinterpret_cast<u32*>(reinterpret_cast<char*>(dst) + static_cast<u64>(r) * pitch);
    for (u32 x = 0; x < 16; x++) {
      // Pixel 9 of row 2 lies in the second block: 64 + 16 + 1 = 81. Its chroma index is 8 + 4 =
      // 12.
      u32 y = yb[(x >> 3) * 64 + r * 8 + (x & 7)];
      u32 c = (r >> 1) * 8 + (x >> 1);
      d[x] = yuvpixel32(y, crb[c], cbb[c]);
    }
  }
}

void swrast_yuvmacroblock(const u8* yb, const u8* crb, const u8* cbb, u32* dst, u32 pitch) {
#if defined(__SSE2__)
  if (!swrast_scalar()) {
    // The xor with bias turns an unsigned byte into value - 128 as a signed byte, and the same xor
    // turns it back.
    const __m128i z = _mm_setzero_si128(), c128 = _mm_set1_epi16(128), bias = _mm_set1_epi8(-128);
    const __m128i k90 = _mm_set1_epi16(90), k113 = _mm_set1_epi16(113), km22 = _mm_set1_epi16(-22),
                  k45 = _mm_set1_epi16(45);
    for (u32 r = 0; r < 8; r += 2) {
      // One chroma row serves both luma rows of the step.
      const u8* cr = crb + (r >> 1) * 8;
      const u8* cb = cbb + (r >> 1) * 8;
      for (u32 half = 0; half < 2; half++) {
        i32 cr4, cb4;
        memcpy(&cr4, cr + 4 * half, 4);
        memcpy(&cb4, cb + 4 * half, 4);
        __m128i crv = _mm_cvtsi32_si128(cr4);
        __m128i cbv = _mm_cvtsi32_si128(cb4);
        // The first unpack doubles each of the four samples for two pixels, the second widens them
        // to 16 bits.
        crv = _mm_sub_epi16(_mm_unpacklo_epi8(_mm_unpacklo_epi8(crv, crv), z), c128);
        cbv = _mm_sub_epi16(_mm_unpacklo_epi8(_mm_unpacklo_epi8(cbv, cbv), z), c128);
        __m128i dr = _mm_srai_epi16(_mm_mullo_epi16(crv, k90), 6);
        __m128i db = _mm_srai_epi16(_mm_mullo_epi16(cbv, k113), 6);
        __m128i dg = _mm_srai_epi16(_mm_sub_epi16(_mm_mullo_epi16(cbv, km22), _mm_mullo_epi16(crv, k45)), 6);
        // The packs saturate the deltas; the interleaving puts them in memory order B, G, R, 0 for
        // each pixel.
        __m128i bg = _mm_unpacklo_epi8(_mm_packs_epi16(db, db), _mm_packs_epi16(dg, dg));
        __m128i ra = _mm_unpacklo_epi8(_mm_packs_epi16(dr, dr), z);
        __m128i dlo = _mm_unpacklo_epi16(bg, ra), dhi = _mm_unpackhi_epi16(bg, ra);
        for (u32 k = 0; k < 2; k++) {
          const u8* yrow = yb + half * 64 + (r + k) * 8;
          __m128i yv = _mm_xor_si128(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(yrow)), bias);
          // Two unpacks repeat each luma byte four times, once per channel.
          __m128i yy = _mm_unpacklo_epi8(yv, yv);
          __m128i ylo = _mm_unpacklo_epi16(yy, yy), yhi = _mm_unpackhi_epi16(yy, yy);
          __m128i plo = _mm_xor_si128(_mm_adds_epi8(ylo, dlo), bias);
          __m128i phi = _mm_xor_si128(_mm_adds_epi8(yhi, dhi), bias);
          u32* d = reinterpret_cast<u32*>(reinterpret_cast<char*>(dst) + static_cast<u64>(r + k) * pitch) + 8 * half;
          __m128i* out = reinterpret_cast<__m128i*>(d);
          // _mm_stream_si128 needs a 16-byte aligned address, so other targets take the unaligned
          // store.
          if ((reinterpret_cast<uintptr_t>(d) & 15) == 0) {
            _mm_stream_si128(out, plo);
            _mm_stream_si128(out + 1, phi);
          } else {
            _mm_storeu_si128(out, plo);
            _mm_storeu_si128(out + 1, phi);
          }
        }
      }
    }
    // Streamed stores are weakly ordered; the fence makes them visible before later stores.
    _mm_sfence();
    return;
  }
#endif
  swrast_yuvmacroblock_scalar(yb, crb, cbb, dst, pitch);
}

// The target is packed, mbcols * 16 pixels per row. Each macroblock takes two calls, for its upper
// and lower eight rows.
void swrast_yuvtorgb32(u32* dst, const u8* yb, const u8* crb, const u8* cbb, i32 mbcols, i32 mbrows) {
  if (mbcols <= 0 || mbrows <= 0) return;
  u64 n = static_cast<u64>(mbcols), pitchpx = n * 16;
  for (u64 r = 0; r < static_cast<u64>(mbrows); r++)
    for (u64 i = 0; i < n; i++)
      for (u64 half = 0; half < 2; half++) {
        // Luma has 2n blocks per block row: with n 2, r 1, half 0, i 1 this is block 10.
        const u8* y = yb + ((2 * r + half) * 2 * n + 2 * i) * 64;
        const u8* cr = crb + (r * n + i) * 64 + half * 32;
        const u8* cb = cbb + (r * n + i) * 64 + half * 32;
        swrast_yuvmacroblock(y, cr, cb, dst + (r * 16 + half * 8) * pitchpx + i * 16, static_cast<u32>(pitchpx * 4));
      }
}

void swrast_yuvtorgb565(u16* dst, const u8* yb, const u8* crb, const u8* cbb, i32 mbcols, i32 mbrows) {
  if (mbcols <= 0 || mbrows <= 0) return;
  u64 n = static_cast<u64>(mbcols), pitchpx = n * 16;
  for (u64 py = 0; py < static_cast<u64>(mbrows) * 16; py++)
    for (u64 px = 0; px < pitchpx; px++) {
      u64 bx = px >> 3, by = py >> 3;
      u32 y = yb[(by * 2 * n + bx) * 64 + (py & 7) * 8 + (px & 7)];
      u64 cbk = (py >> 4) * n + (px >> 4), co = ((py & 15) >> 1) * 8 + ((px & 15) >> 1);
      i32 cr = static_cast<i32>(crb[cbk * 64 + co]) - 128, cb = static_cast<i32>(cbb[cbk * 64 + co]) - 128;
      // Each green product truncates towards zero on its own: cr 1 and cb 1 give 0 here, but -2 in
      // the 32-bit path.
      i32 dr = (cr * 90) / 64, db = (cb * 113) / 64, dg = (cb * -22) / 64 - (cr * 45) / 64;
      i32 Y = static_cast<i32>(y);
      dst[py * pitchpx + px] = static_cast<u16>((field(Y + dr, 0xF800, 8, 0) & 0xF800) | field(Y + dg, 0x7E0, 5, 2) |
                                                field(Y + db, 0x1F, 0, 3));
    }
}
