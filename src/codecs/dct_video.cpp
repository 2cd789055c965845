// dct video: frames of a key-frame group and their coefficient and pixel
// blocks. A group comes from a file, so every frame is bounded by the group,
// every stream by its frame and every block by its stream.
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "codecs/dct.h"
#include "runtime/dbg.h"

namespace {

inline u32 rd32(const u8* p) { return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24; }
inline u32 rd16(const u8* p) { return u32(p[0]) | u32(p[1]) << 8; }

bool videoerror() {
  dbg_println("error video data!");
  return false;
}

// A block with no AC value gives one value everywhere, the same bits the
// whole transform gives (the DC through both passes' rounding and shifts).
// Others are dequantised from their non-zero values only (most are zero)
// into a natural-order block for the 16-bit transform, or, when a product
// passes 16 bits, through the 32-bit one.
void idctone(const i16* coef, u8* out, u32 q) {
  u64 nonzero = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (u32 i = 0; i < 64; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(coef + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(coef + i + 8));
    const u32 zeros =
        static_cast<u32>(_mm_movemask_epi8(_mm_packs_epi16(_mm_cmpeq_epi16(a, zero), _mm_cmpeq_epi16(b, zero))));
    nonzero |= u64(~zeros & 0xFFFF) << i;
  }
#else
  for (u32 i = 0; i < 64; i++) nonzero |= u64(coef[i] != 0) << i;
#endif
  if ((nonzero >> 1) == 0) {
    const i32 v = static_cast<i32>(((u32(i32(coef[0])) * q << 2) + 16) << 13) >> 18;
    memset(out, v < 0 ? 0 : v > 255 ? 255 : v, 64);
    return;
  }
  alignas(16) i16 nat[64] = {};
  u32 wide = 0;
  for (; nonzero != 0; nonzero &= nonzero - 1) {
    const u32 i = static_cast<u32>(__builtin_ctzll(nonzero));
    // |coefficient x q| stays below 2^31, so the product is exact.
    const i32 v = static_cast<i32>(u32(i32(coef[i])) * q);
    wide |= static_cast<u32>(v + 32768);
    nat[dct_zigzag[i]] = static_cast<i16>(v);
  }
  if ((wide >> 16) == 0) {
    dct_idctstore16(nat, out, 8, 0);
    return;
  }
  alignas(16) i32 block[64], ws[64];
  dct_dequantise(coef, nullptr, q, block);
  dct_idctcore(block, ws);
  dct_storeclamped(block, out, 8, 8, 8, 0);
}

}  // namespace

bool dct_videoframe(const u8* group, u32 len, u32 k, dctvideoframe* f) {
  memset(f, 0, sizeof(*f));
  if (group == nullptr || len < 128 || k >= 32) return videoerror();
  u64 start = 128;
  for (u32 i = 0; i < k; i++) start += rd32(group + 4 * i);
  const u32 size = rd32(group + 4 * k);
  if (size < 32 || start + size > len) return videoerror();
  const u8* fr = group + start;
  f->width = rd16(fr + 8);
  f->height = rd16(fr + 10);
  f->q = rd16(fr + 12);
  const u64 ylen = rd32(fr + 22), ulen = rd32(fr + 26);
  if (32 + ylen + ulen > size) return videoerror();
  f->blocks[0] = dct_blockcount(f->width, f->height);
  f->blocks[1] = f->blocks[2] = dct_blockcount(f->width / 2, f->height / 2);
  f->stream[0] = fr + 32;
  f->streamend[0] = f->stream[1] = f->stream[0] + ylen;
  f->streamend[1] = f->stream[2] = f->stream[1] + ulen;
  f->streamend[2] = fr + size;
  return true;
}

bool dct_videodecode(const dctvideoframe* f, i16* const planes[3], u8* const unchanged[3], bool key) {
  for (u32 i = 0; i < 3; i++) {
    const u8* end = key ? dct_decodeblocks(planes[i], f->stream[i], f->streamend[i], f->blocks[i])
                        : dct_decodedeltablocks(planes[i], f->stream[i], f->streamend[i], f->blocks[i], unchanged[i]);
    if (end == nullptr) return videoerror();
  }
  return true;
}

void dct_idctblocks(const i16* blocks, u8* out, u32 q, u32 count) {
  for (u32 i = 0; i < count; i++) idctone(blocks + u64(i) * 64, out + u64(i) * 64, q);
}

void dct_idctchangedblocks(const i16* blocks, u8* out, u32 q, u32 count, const u8* unchanged) {
  for (u32 i = 0; i < count; i++)
    if (unchanged[i] == 0) idctone(blocks + u64(i) * 64, out + u64(i) * 64, q);
}
