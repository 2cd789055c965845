// image dither: the 5-6-5 error diffusion of 32-bit images.
//
// Errors are never negative, so limiting a neighbour to 255 once after all
// its shares arrived equals limiting it after every share, and a pixel can
// gather its shares when its turn comes: 7/16 of the error of its left
// neighbour (the carry) and 3/16 and 5/16 of those of the pixels above right
// and above (the 1/16 share of the pixel above left is always 0 at these
// precisions). What a row passes to the row below is kept as one word per
// pixel: the sum of those two shares.
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "image/image.h"
#include "runtime/memory.h"

namespace {

// The error bits below 5-6-5 precision, and the bits that stay.
constexpr u32 kErrMask = 0x070307, kKeepMask = 0xF8FCF8;

// e*k/16 in every channel at once: the products stay inside their bytes.
inline u32 share(u32 e, u32 k) { return ((e * k) >> 4) & 0x030303; }

// Per-channel add limited to 255; the alpha byte of v is dropped.
inline u32 satadd(u32 v, u32 e) {
  u32 rb = (v & 0xFF00FF) + (e & 0xFF00FF);
  u32 g = (v & 0xFF00) + (e & 0xFF00);
  rb |= ((rb & 0x01000100) >> 8) * 0xFF;
  g |= ((g & 0x10000) >> 8) * 0xFF;
  return (rb & 0xFF00FF) | (g & 0xFF00);
}

// One row, left to right. in[x] holds what the row above passed to pixel x;
// out[x] receives what this row passes to pixel x of the row below.
void ditherrow(u32* row, u32 w, const u32* in, u32* out, bool spread) {
  u32 carry = 0, prev = 0;  // carry into x, error of x - 1
  for (u32 x = 0; x < w; x++) {
    const u32 v = satadd(row[x], in[x] + carry);
    const u32 e = spread && x > 0 && x + 1 < w ? v & kErrMask : 0;
    if (x > 0) out[x - 1] = share(e, 3) + share(prev, 5);
    carry = share(e, 7);
    prev = e;
    row[x] = v & kKeepMask;
  }
  out[w - 1] = 0;  // the last pixel spreads nothing
}

#if defined(__SSE2__)
// Four rows at once, one per 32-bit lane, as a wavefront: a pixel needs the
// row above done two pixels further right, so lane j works on column t - 2j
// at step t. A lane takes the shares of the lane above (shifted in from its
// neighbour); lane 0 those the row above the group passed down in `in`,
// added to its pixels beforehand; what lane 3 passes down goes to `out`.
// Both have 8 spare words before index 0 and after index w - 1 (zero behind
// w in `in`).
//
// The shares of errors e < 8 are counts of thresholds per byte:
// 7e/16 = (max(e - 2, 0) + 1) / 2, 3e/16 = [e > 5], 5e/16 = [e > 3] + [e > 6].
struct dither4 {
  __m128i e1, e2, carry;  // errors of the last two steps, carry into this one
  __m128i down;           // what the step passes down to the next lane

  // px: the four pixels of the step; mask: the error bits of the lanes that
  // spread. Gives the four results.
  __m128i step(__m128i px, __m128i mask) {
    const __m128i zero = _mm_setzero_si128();
    // The lane below stands two columns left: 5/16 of this lane's error
    // there (two steps ago) and 3/16 of the one right of it (the last step).
    const __m128i five = _mm_sub_epi8(_mm_subs_epu8(e2, _mm_set1_epi8(6)), _mm_cmpgt_epi8(e2, _mm_set1_epi8(3)));
    down = _mm_sub_epi8(five, _mm_cmpgt_epi8(e1, _mm_set1_epi8(5)));
    const __m128i v = _mm_adds_epu8(px, _mm_add_epi8(_mm_slli_si128(down, 4), carry));
    e2 = e1;
    e1 = _mm_and_si128(v, mask);
    carry = _mm_avg_epu8(_mm_subs_epu8(e1, _mm_set1_epi8(2)), zero);
    return _mm_and_si128(v, _mm_set1_epi32(kKeepMask));
  }
};

// Rows y to y + 3 (all inside the image).
void dithergroup(u32* p, u32 w, u32 y, u32 h, const u32* in, u32* out) {
  u32* row[4];
  bool spread[4];
  for (u32 j = 0; j < 4; j++) {
    row[j] = p + u64(w) * (y + j);
    spread[j] = y + j + 1 < h;
  }
  const int e = static_cast<int>(kErrMask);
  const __m128i inner = _mm_set_epi32(spread[3] ? e : 0, spread[2] ? e : 0, spread[1] ? e : 0, spread[0] ? e : 0);
  dither4 d{_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
  // A step where some lane is outside the row or on its first or last pixel.
  auto edgestep = [&](i64 t) {
    alignas(16) u32 px[4], mask[4], res[4];
    for (u32 j = 0; j < 4; j++) {
      const i64 c = t - 2 * j;
      const bool inside = c >= 0 && c < w;
      px[j] = inside ? row[j][c] : 0;
      mask[j] = inside && c > 0 && c + 1 < w && spread[j] ? kErrMask : 0;
    }
    const __m128i v =
        _mm_adds_epu8(_mm_load_si128(reinterpret_cast<const __m128i*>(px)), _mm_cvtsi32_si128(static_cast<int>(in[t])));
    _mm_store_si128(reinterpret_cast<__m128i*>(res), d.step(v, _mm_load_si128(reinterpret_cast<const __m128i*>(mask))));
    out[t - 8] = static_cast<u32>(_mm_cvtsi128_si32(_mm_srli_si128(d.down, 12)));
    for (u32 j = 0; j < 4; j++) {
      const i64 c = t - 2 * j;
      if (c >= 0 && c < w) row[j][c] = res[j];
    }
  };
  // Lane 3 stands on column 1 at step 7; blocks of four steps run while
  // lane 0 stays left of the last column.
  i64 t = 0;
  for (; t < 7; t++) edgestep(t);
  for (; t + 4 < i64(w); t += 4) {
    // Rows at their lanes' columns, turned into one vector per step.
    const __m128i r0 = _mm_adds_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row[0] + t)),
                                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + t)));
    const __m128i r1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row[1] + t - 2));
    const __m128i r2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row[2] + t - 4));
    const __m128i r3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row[3] + t - 6));
    __m128i a = _mm_unpacklo_epi32(r0, r1), b = _mm_unpacklo_epi32(r2, r3);
    __m128i c = _mm_unpackhi_epi32(r0, r1), f = _mm_unpackhi_epi32(r2, r3);
    const __m128i s0 = d.step(_mm_unpacklo_epi64(a, b), inner);
    const __m128i d0 = d.down;
    const __m128i s1 = d.step(_mm_unpackhi_epi64(a, b), inner);
    const __m128i d01 = _mm_unpackhi_epi32(d0, d.down);
    const __m128i s2 = d.step(_mm_unpacklo_epi64(c, f), inner);
    const __m128i d2 = d.down;
    const __m128i s3 = d.step(_mm_unpackhi_epi64(c, f), inner);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + t - 8), _mm_unpackhi_epi64(d01, _mm_unpackhi_epi32(d2, d.down)));
    a = _mm_unpacklo_epi32(s0, s1);
    b = _mm_unpacklo_epi32(s2, s3);
    c = _mm_unpackhi_epi32(s0, s1);
    f = _mm_unpackhi_epi32(s2, s3);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row[0] + t), _mm_unpacklo_epi64(a, b));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row[1] + t - 2), _mm_unpackhi_epi64(a, b));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row[2] + t - 4), _mm_unpacklo_epi64(c, f));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row[3] + t - 6), _mm_unpackhi_epi64(c, f));
  }
  // Until lane 3 has passed its last pixel's shares down.
  for (; t < i64(w) + 8; t++) edgestep(t);
}
#endif

}  // namespace

void image_dither565(image* im) {
  if (im->pixels == nullptr) return;
  const u32 w = im->width, h = im->height;
  if (w == 0 || h == 0) return;
  // Two rows of what is passed down, with 8 spare words on either side.
  const u64 words = u64(w) + 16;
  u32* buf = static_cast<u32*>(image_newblock(im->memory, IMAGE_MEMTEMP, words * 4 * 2, true));
  if (buf == nullptr) {
    // Without scratch rows the error goes straight into the neighbours.
    image_dither(im, 5, 6, 5);
    return;
  }
  u32* in = buf + 8;
  u32* out = buf + words + 8;
  u32* p = image_pix32(im);
  u32 y = 0;
#if defined(__SSE2__)
  for (; y + 4 <= h; y += 4) {
    dithergroup(p, w, y, h, in, out);
    u32* t = in;
    in = out;
    out = t;
  }
#endif
  for (; y < h; y++) {
    ditherrow(p + u64(w) * y, w, in, out, y + 1 < h);
    u32* t = in;
    in = out;
    out = t;
  }
  memory_tfree(im->memory, buf);
}
