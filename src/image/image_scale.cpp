// image scale: box resampling of 32-bit and planar YUV images, and halving.
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "image/image.h"
#include "runtime/dbg.h"
#include "runtime/memory.h"

namespace {

// Exact sums/count for sums of at most 255*count: multiply by a 40-bit
// reciprocal (exact while 255*count^2 < 2^40), else divide.
struct divider {
  u64 m;
  u32 d;
  explicit divider(u32 count) : m(count < 65536 ? (u64(1) << 40) / count + 1 : 0), d(count) {}
  u32 operator()(u64 x) const { return m != 0 ? static_cast<u32>((x * m) >> 40) : static_cast<u32>(x / d); }
};

// Channel access: CH 1 is a byte plane, 3 the colour of 888 (alpha written
// 0), 4 all bytes of 8888.
template <int CH>
struct chan;
template <>
struct chan<1> {
  using T = u8;
  static u32 get(u8 p, int) { return p; }
  static u8 copy(u8 p) { return p; }
  static u8 pack(const u32* v) { return static_cast<u8>(v[0]); }
};
template <>
struct chan<3> {
  using T = u32;
  static u32 get(u32 p, int c) { return (p >> (16 - 8 * c)) & 255; }
  static u32 copy(u32 p) { return p & 0xFFFFFF; }
  static u32 pack(const u32* v) { return v[0] << 16 | v[1] << 8 | v[2]; }
};
template <>
struct chan<4> {
  using T = u32;
  static u32 get(u32 p, int c) { return (p >> (24 - 8 * c)) & 255; }
  static u32 copy(u32 p) { return p; }
  static u32 pack(const u32* v) { return v[0] << 24 | v[1] << 16 | v[2] << 8 | v[3]; }
};

// The box walk of n values to m values: acc grows by m*m per source and
// emits one value per m*n, averaging the sources since the last emission.
// The walk is the same for every row and every column, so it is made once
// as a plan: shrinking, the number of sources behind each of the m outputs
// (a source never emits twice then); otherwise the number of outputs each of
// the n sources emits.
void makeplan(u32 n, u32 m, u32* plan) {
  const u64 step = u64(m) * m, thr = u64(m) * n;
  u64 acc = 0;
  if (n > m) {
    u32 cnt = 0, o = 0;
    for (u32 k = 0; k < n; k++) {
      cnt++;
      acc += step;
      if (acc >= thr) {
        acc -= thr;
        plan[o++] = cnt;
        cnt = 0;
      }
    }
    return;
  }
  for (u32 k = 0; k < n; k++) {
    u32 e = 0;
    for (acc += step; acc >= thr; acc -= thr) e++;
    plan[k] = e;
  }
}

// Reciprocals of the short runs that make up most plans.
struct dividers {
  divider tab[16] = {divider(1),  divider(1),  divider(2),  divider(3), divider(4),  divider(5),
                     divider(6),  divider(7),  divider(8),  divider(9), divider(10), divider(11),
                     divider(12), divider(13), divider(14), divider(15)};
  divider get(u32 c) const { return c < 16 ? tab[c] : divider(c); }
};

#if defined(__SSE2__)
// Runs of 2 to 16 pixels of a 32-bit image, summed in 16-bit lanes and
// divided by multiplying with 65536/c + 1 and keeping the high half: exact
// while 255*c*c < 65536. Runs of 1 are plain copies.
struct recip16table {
  u16 v[17];
  constexpr recip16table() : v() {
    for (u32 c = 2; c <= 16; c++) v[c] = static_cast<u16>(65536 / c + 1);  // runs of 1 are copies
  }
};
constexpr recip16table kRecip16;
inline __m128i recip16(u32 c) { return _mm_set1_epi16(static_cast<short>(kRecip16.v[c])); }

template <int CH>
void hrowshort(const u32* s, u32* d, u32 m, const u32* plan) {
  const u32 keep = CH == 3 ? 0x00FFFFFFu : 0xFFFFFFFFu;
  const __m128i zero = _mm_setzero_si128();
  for (u32 o = 0; o < m; o++) {
    const u32 c = plan[o];
    if (c == 1) {
      d[o] = *s++ & keep;
      continue;
    }
    __m128i acc = zero;
    u32 k = 0;
    for (; k + 2 <= c; k += 2, s += 2) {
      const __m128i two = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s)), zero);
      acc = _mm_add_epi16(acc, _mm_add_epi16(two, _mm_srli_si128(two, 8)));
    }
    if (k < c) acc = _mm_add_epi16(acc, _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(*s++)), zero));
    const __m128i q = _mm_mulhi_epu16(acc, recip16(c));
    d[o] = static_cast<u32>(_mm_cvtsi128_si32(_mm_packus_epi16(q, q))) & keep;
  }
}

template <int CH>
void vpassshort(const u32* s, u32 len, u32* d, u32 m, const u32* plan) {
  const u32 keep = CH == 3 ? 0x00FFFFFFu : 0xFFFFFFFFu;
  const __m128i zero = _mm_setzero_si128(), mask = _mm_set1_epi32(static_cast<int>(keep));
  for (u32 o = 0; o < m; o++, d += len) {
    const u32 c = plan[o];
    const __m128i r = recip16(c);
    u32 x = 0;
    for (; x + 4 <= len; x += 4) {
      __m128i out;
      if (c == 1) {
        out = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + x));
      } else {
        __m128i lo = zero, hi = zero;
        const u32* p = s + x;
        for (u32 k = 0; k < c; k++, p += len) {
          const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
          lo = _mm_add_epi16(lo, _mm_unpacklo_epi8(v, zero));
          hi = _mm_add_epi16(hi, _mm_unpackhi_epi8(v, zero));
        }
        out = _mm_packus_epi16(_mm_mulhi_epu16(lo, r), _mm_mulhi_epu16(hi, r));
      }
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + x), _mm_and_si128(out, mask));
    }
    for (; x < len; x++) {
      __m128i acc = zero;
      const u32* p = s + x;
      for (u32 k = 0; k < c; k++, p += len)
        acc = _mm_add_epi16(acc, _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(*p)), zero));
      const __m128i q = c == 1 ? acc : _mm_mulhi_epu16(acc, r);
      d[x] = static_cast<u32>(_mm_cvtsi128_si32(_mm_packus_epi16(q, q))) & keep;
    }
    s += u64(len) * c;
  }
}
#endif

// One row of n values to m values along the plan.
template <int CH>
void hrow(const typename chan<CH>::T* s, u32 n, typename chan<CH>::T* d, u32 m, const u32* plan, const dividers& divs) {
  using C = chan<CH>;
  if (n == m) {
    for (u32 k = 0; k < n; k++) d[k] = C::copy(s[k]);
    return;
  }
  if (n < m) {
    for (u32 k = 0; k < n; k++) {
      const typename C::T v = C::copy(s[k]);
      for (u32 e = plan[k]; e > 0; e--) *d++ = v;
    }
    return;
  }
  for (u32 o = 0; o < m; o++) {
    const u32 c = plan[o];
    u64 sum[CH] = {};
    for (u32 k = 0; k < c; k++, s++)
      for (int ch = 0; ch < CH; ch++) sum[ch] += C::get(*s, ch);
    const divider div = divs.get(c);
    u32 v[CH];
    for (int ch = 0; ch < CH; ch++) v[ch] = div(sum[ch]);
    d[o] = C::pack(v);
  }
}

// n rows of len values to m rows along the plan; each output row is made
// from its few source rows at once, reading every source row once.
template <int CH>
void vpass(const typename chan<CH>::T* s, u32 len, u32 n, typename chan<CH>::T* d, u32 m, const u32* plan,
           const dividers& divs) {
  using C = chan<CH>;
  if (n <= m) {
    for (u32 r = 0; r < n; r++, s += len) {
      if (plan[r] == 0) continue;
      typename C::T* first = d;
      for (u32 x = 0; x < len; x++) d[x] = C::copy(s[x]);
      d += len;
      for (u32 e = plan[r]; e > 1; e--, d += len) memcpy(d, first, u64(len) * sizeof(*d));
    }
    return;
  }
  for (u32 o = 0; o < m; o++, d += len) {
    const u32 c = plan[o];
    const divider div = divs.get(c);
    for (u32 x = 0; x < len; x++) {
      u64 sum[CH] = {};
      const typename C::T* p = s + x;
      for (u32 k = 0; k < c; k++, p += len)
        for (int ch = 0; ch < CH; ch++) sum[ch] += C::get(*p, ch);
      u32 v[CH];
      for (int ch = 0; ch < CH; ch++) v[ch] = div(sum[ch]);
      d[x] = C::pack(v);
    }
    s += u64(len) * c;
  }
}

// Plane w x h at s to W x H at d; tmp holds h*W values, plan max(w, W) +
// max(h, H) entries.
template <int CH>
void resample(const typename chan<CH>::T* s, u32 w, u32 h, typename chan<CH>::T* d, u32 W, u32 H,
              typename chan<CH>::T* tmp, u32* plan) {
  if (w == 0 || h == 0 || W == 0 || H == 0) return;
  const dividers divs;
  u32* hplan = plan;
  u32* vplan = plan + (w > W ? w : W);
  makeplan(w, W, hplan);
  makeplan(h, H, vplan);
#if defined(__SSE2__)
  if constexpr (CH > 1) {
    auto shortruns = [](const u32* plan, u32 k) {
      for (u32 i = 0; i < k; i++)
        if (plan[i] > 16) return false;
      return true;
    };
    const bool hshort = w > W && shortruns(hplan, W), vshort = h > H && shortruns(vplan, H);
    for (u32 y = 0; y < h; y++) {
      if (hshort)
        hrowshort<CH>(s + u64(w) * y, tmp + u64(W) * y, W, hplan);
      else
        hrow<CH>(s + u64(w) * y, w, tmp + u64(W) * y, W, hplan, divs);
    }
    if (vshort)
      vpassshort<CH>(tmp, W, d, H, vplan);
    else
      vpass<CH>(tmp, W, h, d, H, vplan, divs);
    return;
  }
#endif
  for (u32 y = 0; y < h; y++) hrow<CH>(s + u64(w) * y, w, tmp + u64(W) * y, W, hplan, divs);
  vpass<CH>(tmp, W, h, d, H, vplan, divs);
}

u64 plansize(u64 w, u64 h, u64 W, u64 H) { return ((w > W ? w : W) + (h > H ? h : H)) * 4; }

bool toolarge(const image* im, u64 W, u64 H) {
  if (W * H <= IMAGE_MAXPIXELS) return false;
  dbg_printf_iiii("error image!! fmt=%d %dx%d memtype=%d\n", static_cast<i32>(im->fmt), static_cast<i32>(W),
                  static_cast<i32>(H), static_cast<i32>(im->memtype));
  return true;
}

// The image's pixels become block, W x H of 32 bits each (the old block is
// the caller's to release).
void takepixels32(image* im, u32* block, u32 W, u32 H) {
  im->pixels = block;
  im->width = W;
  im->height = H;
  im->linelength = W;
  im->datasize = W * H * 4;
}

template <int CH>
void scale32(image* im, u32 W, u32 H) {
  if (im->pixels == nullptr) return;
  if (im->memtype != IMAGE_MEMTEMP && im->memtype != IMAGE_MEMDYNAMIC) return;
  if (toolarge(im, W, H)) return;
  struct memory* m = im->memory;
  const u32 w = im->width, h = im->height;
  u32* tmp = static_cast<u32*>(image_newblock(m, IMAGE_MEMTEMP, u64(h) * W * 4, false));
  u32* sums = static_cast<u32*>(image_newblock(m, IMAGE_MEMTEMP, plansize(w, h, W, H), false));
  u32* block = static_cast<u32*>(image_newblock(m, im->memtype, u64(W) * H * 4, false));
  if (tmp != nullptr && sums != nullptr && block != nullptr) {
    resample<CH>(image_pix32(im), w, h, block, W, H, tmp, sums);
    image_releaseblock(m, im->memtype, im->pixels);
    takepixels32(im, block, W, H);
    block = nullptr;
  }
  if (tmp != nullptr) memory_tfree(m, tmp);
  if (sums != nullptr) memory_tfree(m, sums);
  if (block != nullptr) image_releaseblock(m, im->memtype, block);
  memory_tpurge(m);
}

}  // namespace

void image_scale888(image* im, u32 width, u32 height) { scale32<3>(im, width, height); }
void image_scale8888(image* im, u32 width, u32 height) { scale32<4>(im, width, height); }

void image_scale4411(image* im, u32 width, u32 height) {
  if (im->pixels == nullptr || im->memtype != IMAGE_MEMTEMP) return;
  const u64 W = (u64(width) + 1) & ~u64(1), H = (u64(height) + 1) & ~u64(1);
  if (toolarge(im, W, H)) return;
  struct memory* m = im->memory;
  const u32 w = im->width, h = im->height;
  const yuv420layout from = yuv420_layout(w, h), to = yuv420_layout(u32(W), u32(H));
  u64 legacy = W * H + ((2 * (((H + 1) * (W / 2)) / 2) + 3) & ~u64(3));
  u64 size = to.total > legacy ? to.total : legacy;
  u8* tmp = static_cast<u8*>(image_newblock(m, IMAGE_MEMTEMP, u64(h) * W, false));
  u32* sums = static_cast<u32*>(image_newblock(m, IMAGE_MEMTEMP, plansize(w, h, W, H), false));
  u8* block = static_cast<u8*>(image_newblock(m, IMAGE_MEMTEMP, size, true));
  if (tmp != nullptr && sums != nullptr && block != nullptr) {
    const u8* s = image_pix8(im);
    resample<1>(s, w, h, block, u32(W), u32(H), tmp, sums);
    resample<1>(s + from.voff, w / 2, h / 2, block + to.voff, u32(W / 2), u32(H / 2), tmp, sums);
    resample<1>(s + from.uoff, w / 2, h / 2, block + to.uoff, u32(W / 2), u32(H / 2), tmp, sums);
    memory_tfree(m, im->pixels);
    im->pixels = block;
    im->width = u32(W);
    im->height = u32(H);
    im->linelength = u32(W);
    im->datasize = u32(size);
    block = nullptr;
  }
  if (tmp != nullptr) memory_tfree(m, tmp);
  if (sums != nullptr) memory_tfree(m, sums);
  if (block != nullptr) memory_tfree(m, block);
  memory_tpurge(m);
}

void image_scale(image* im, i32 width, i32 height) {
  if (width < 1 || height < 1) return;
  if (u32(width) == im->width && u32(height) == im->height) return;
  switch (im->fmt) {
    case PIXFMT_8888: image_scale8888(im, u32(width), u32(height)); return;
    case PIXFMT_888:
    case PIXFMT_1888: image_scale888(im, u32(width), u32(height)); return;
    case PIXFMT_4411: image_scale4411(im, u32(width), u32(height)); return;
    default: return;
  }
}

namespace {

template <int CH>
void quarter(image* im) {
  using C = chan<CH>;
  const u32 w = im->width, h = im->height;
  // Nothing to halve: a 0-pixel result would keep a block for no pixels.
  if (w < 2 || h < 2 || im->pixels == nullptr) return;
  // The old block is given back as a dynamic one: any other owner (a caller's
  // buffer, a pool, a temporary block) must not be freed that way.
  if (im->memtype != IMAGE_MEMDYNAMIC) return;
  const u32 W = w / 2, H = h / 2;
  u32* block = static_cast<u32*>(image_newblock(im->memory, IMAGE_MEMDYNAMIC, u64(W) * 4 * (H + 2), false));
  if (block == nullptr) return;
  const u32* s = image_pix32(im);
  for (u32 j = 0; j < H; j++) {
    const u32* r0 = s + u64(w) * (2 * j);
    const u32* r1 = r0 + w;
    u32* d = block + u64(W) * j;
    for (u32 i = 0; i < W; i++) {
      u32 v[CH];
      for (int c = 0; c < CH; c++)
        v[c] = (C::get(r0[2 * i], c) + C::get(r0[2 * i + 1], c) + C::get(r1[2 * i], c) + C::get(r1[2 * i + 1], c)) >> 2;
      d[i] = C::pack(v);
    }
  }
  memory_free(im->memory, im->pixels);
  takepixels32(im, block, W, H);
  memory_compactmem(im->memory);
}

}  // namespace

void image_quarter888(image* im) { quarter<3>(im); }
void image_quarter8888(image* im) { quarter<4>(im); }

void image_quarter(image* im) {
  switch (im->memtype) {
    case IMAGE_MEMDYNAMIC:
      if (im->fmt == PIXFMT_888)
        image_quarter888(im);
      else if (im->fmt == PIXFMT_8888)
        image_quarter8888(im);
      else
        dbg_printf_i("quarter_t4 fmt=%d\n", static_cast<i32>(im->fmt));
      return;
    case IMAGE_MEMTEMP:
      if (im->fmt == PIXFMT_888)
        dbg_printf_ii("!!! image quarter temp %d %d\n", static_cast<i32>(im->width), static_cast<i32>(im->height));
      else
        dbg_printf_i("quarter_temp fmt=%d\n", static_cast<i32>(im->fmt));
      return;
    default: dbg_printf_i("image quarter memtype=%d\n", static_cast<i32>(im->memtype)); return;
  }
}
