// image scale: box resampling of 32-bit and planar YUV images, and halving.
//
// Rows are resampled first and columns from the resampled rows, as the box
// walk asks; but output row after output row, each from its few source rows
// as they are resampled, so the resampled rows pass through a buffer of one
// row instead of an image of them.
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

// One row of n values to m values along the plan: the plain walk, for byte
// planes and the runs the fast paths below leave.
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

// Floor average of each byte of a and b.
inline u32 avgbytes(u32 a, u32 b) { return (a & b) + (((a ^ b) >> 1) & 0x7F7F7F7F); }
inline u8 avgbytes(u8 a, u8 b) { return static_cast<u8>((u32(a) + b) >> 1); }

// ---- rows of 32-bit pixels -----------------------------------------------------------
// Scaling down to half or more, the runs hold one or two sources, and the
// average of a source with itself is the source: every output is the byte
// average of its first and its last source, with no division (ROW_PAIRS).
// Growing, every output is a copy of its source (ROW_REPEAT). Where the
// pattern of four outputs repeats all along the row (halving, two thirds,
// four fifths, growing by a third...), whole groups of four outputs take
// one or two loads and constant shuffles; elsewhere the sources are fetched
// output by output. Longer runs are summed (ROW_SUMS), and runs past 16
// take the plain walk (ROW_WALK).
enum : u32 { ROW_COPY, ROW_PAIRS, ROW_REPEAT, ROW_SUMS, ROW_WALK };

using groupfn = void (*)(const u32* s, u32* d, u32 groups, u32 step, u32 keep);

struct rowplan {
  u32 n, m, keep, kind;
  const u32* plan;
  u32* first;  // first source of each output
  u32* pair;   // all ones where an output has two sources (ROW_PAIRS)
  groupfn groups;
  u32 groupcount, step;  // whole groups for groups() and sources per group
};

void pairs(const u32* s, u32* d, u32 o, const rowplan& r) {
#if defined(__SSE2__)
  // Two sources from each output's first; the second one stays where there
  // is one. The loads read one past the first, so the last outputs go below.
  const __m128i keep = _mm_set1_epi32(static_cast<int>(r.keep)), one = _mm_set1_epi8(1);
  for (; o + 4 <= r.m && r.first[o + 3] + 2 <= r.n; o += 4) {
    const u32* f = r.first + o;
    const __m128 x0 = _mm_castsi128_ps(_mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + f[0])),
                                                          _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + f[1]))));
    const __m128 x1 = _mm_castsi128_ps(_mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + f[2])),
                                                          _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + f[3]))));
    const __m128i a = _mm_castps_si128(_mm_shuffle_ps(x0, x1, _MM_SHUFFLE(2, 0, 2, 0)));
    const __m128i next = _mm_castps_si128(_mm_shuffle_ps(x0, x1, _MM_SHUFFLE(3, 1, 3, 1)));
    const __m128i b = _mm_xor_si128(
        a, _mm_and_si128(_mm_xor_si128(a, next), _mm_loadu_si128(reinterpret_cast<const __m128i*>(r.pair + o))));
    const __m128i avg = _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), one));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + o), _mm_and_si128(avg, keep));
  }
#endif
  for (; o < r.m; o++) d[o] = avgbytes(s[r.first[o]], s[r.first[o] + (r.pair[o] & 1)]) & r.keep;
}

void repeat(const u32* s, u32* d, u32 o, const rowplan& r) {
  for (; o < r.m; o++) d[o] = s[r.first[o]] & r.keep;
}

#if defined(__SSE2__)
constexpr int lanes(u32 a, u32 b, u32 c, u32 d) { return static_cast<int>(d << 6 | c << 4 | b << 2 | a); }

// Groups whose outputs have 1 + bit i of C sources: x0 holds the sources from
// the group's first on, x1 those from the third output's first on.
template <u32 C>
void pairgroups(const u32* s, u32* d, u32 groups, u32, u32 keep) {
  constexpr u32 c0 = 1 + (C & 1), c1 = 1 + (C >> 1 & 1), c2 = 1 + (C >> 2 & 1), c3 = 1 + (C >> 3 & 1);
  constexpr int firsts = lanes(0, c0, 0, c2), lasts = lanes(c0 - 1, c0 + c1 - 1, c2 - 1, c2 + c3 - 1);
  const __m128i k = _mm_set1_epi32(static_cast<int>(keep)), one = _mm_set1_epi8(1);
  for (u32 g = 0; g < groups; g++, s += c0 + c1 + c2 + c3, d += 4) {
    const __m128 x0 = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)));
    const __m128 x1 = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + c0 + c1)));
    const __m128i a = _mm_castps_si128(_mm_shuffle_ps(x0, x1, firsts));
    const __m128i b = _mm_castps_si128(_mm_shuffle_ps(x0, x1, lasts));
    const __m128i avg = _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), one));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_and_si128(avg, k));
  }
}

// Growing groups: bit i of C set where output i + 1 takes the source after
// output i's.
template <u32 C>
void repeatgroups(const u32* s, u32* d, u32 groups, u32 step, u32 keep) {
  constexpr u32 i1 = C & 1, i2 = i1 + (C >> 1 & 1), i3 = i2 + (C >> 2 & 1);
  constexpr int sources = lanes(0, i1, i2, i3);
  const __m128i k = _mm_set1_epi32(static_cast<int>(keep));
  for (u32 g = 0; g < groups; g++, s += step, d += 4) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_and_si128(_mm_shuffle_epi32(x, sources), k));
  }
}

constexpr groupfn kPairGroups[16] = {pairgroups<0>,  pairgroups<1>,  pairgroups<2>,  pairgroups<3>,
                                     pairgroups<4>,  pairgroups<5>,  pairgroups<6>,  pairgroups<7>,
                                     pairgroups<8>,  pairgroups<9>,  pairgroups<10>, pairgroups<11>,
                                     pairgroups<12>, pairgroups<13>, pairgroups<14>, pairgroups<15>};
constexpr groupfn kRepeatGroups[8] = {repeatgroups<0>, repeatgroups<1>, repeatgroups<2>, repeatgroups<3>,
                                      repeatgroups<4>, repeatgroups<5>, repeatgroups<6>, repeatgroups<7>};

// Runs of 2 to 16 pixels (a row whose longest run is 3 or more has none
// shorter than 2), summed in 16-bit lanes and divided by multiplying with
// 65536/c + 1 and keeping the high half: exact while 255*c*c < 65536.
struct recip16table {
  u16 v[17];
  constexpr recip16table() : v() {
    for (u32 c = 2; c <= 16; c++) v[c] = static_cast<u16>(65536 / c + 1);
  }
};
constexpr recip16table kRecip16;

void sums(const u32* s, u32* d, u32 m, const u32* plan, u32 keep) {
  const __m128i zero = _mm_setzero_si128();
  for (u32 o = 0; o < m; o++) {
    const u32 c = plan[o];
    __m128i acc = zero;
    u32 k = 0;
    for (; k + 2 <= c; k += 2, s += 2) {
      const __m128i two = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s)), zero);
      acc = _mm_add_epi16(acc, _mm_add_epi16(two, _mm_srli_si128(two, 8)));
    }
    if (k < c) acc = _mm_add_epi16(acc, _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(*s++)), zero));
    const __m128i q = _mm_mulhi_epu16(acc, _mm_set1_epi16(static_cast<short>(kRecip16.v[c])));
    d[o] = static_cast<u32>(_mm_cvtsi128_si32(_mm_packus_epi16(q, q))) & keep;
  }
}
#endif

// The row plan of n to m pixels from the column plan; first and pair hold m
// entries each.
void makerowplan(rowplan* r, u32 n, u32 m, const u32* plan, u32 keep, u32* first, u32* pair) {
  *r = rowplan{n, m, keep, ROW_COPY, plan, first, pair, nullptr, 0, 0};
  if (n == m) return;
  u32 most = 0;
  if (n < m) {
    r->kind = ROW_REPEAT;
    for (u32 k = 0, o = 0; k < n; k++)
      for (u32 e = plan[k]; e > 0; e--) first[o++] = k;
  } else {
    for (u32 o = 0, k = 0; o < m; k += plan[o++]) {
      first[o] = k;
      pair[o] = plan[o] == 2 ? ~0u : 0;
      most = plan[o] > most ? plan[o] : most;
    }
    r->kind = most <= 2 ? ROW_PAIRS : most <= 16 ? ROW_SUMS : ROW_WALK;
  }
#if defined(__SSE2__)
  if ((r->kind != ROW_PAIRS && r->kind != ROW_REPEAT) || m < 8) return;
  // One pattern of four outputs all along the row: each group starts step
  // sources after the one before and its outputs take theirs as the first
  // group's do.
  const u32 step = first[4];
  if (step == 0) return;
  for (u32 o = 4; o < m / 4 * 4; o++)
    if (first[o] - first[o - 4] != step || (r->kind == ROW_PAIRS && pair[o] != pair[o - 4])) return;
  // The group's loads reach `reach` sources from its start.
  u32 code = 0, reach = 4;
  if (r->kind == ROW_PAIRS) {
    for (u32 i = 0; i < 4; i++) code |= (pair[i] & 1) << i;
    reach = first[2] + 4;
    r->groups = kPairGroups[code];
  } else {
    for (u32 i = 0; i < 3; i++) code |= (first[i + 1] - first[i]) << i;
    r->groups = kRepeatGroups[code];
  }
  r->step = step;
  r->groupcount = n < reach ? 0 : (n - reach) / step + 1;
  if (r->groupcount > m / 4) r->groupcount = m / 4;
#endif
}

template <int CH>
void scalerow(const rowplan& r, const u32* s, u32* d, const dividers& divs) {
  u32 o = 0;
  if (r.groupcount > 0) {
    r.groups(s, d, r.groupcount, r.step, r.keep);
    o = 4 * r.groupcount;
  }
  switch (r.kind) {
    case ROW_COPY:
      for (u32 x = 0; x < r.n; x++) d[x] = s[x] & r.keep;
      return;
    case ROW_PAIRS: pairs(s, d, o, r); return;
    case ROW_REPEAT: repeat(s, d, o, r); return;
#if defined(__SSE2__)
    case ROW_SUMS: sums(s, d, r.m, r.plan, r.keep); return;
#endif
    default: hrow<CH>(s, r.n, d, r.m, r.plan, divs); return;
  }
}

// ---- columns -------------------------------------------------------------------------
// Output rows of c source rows each: the first resampled straight into the
// output, the rest added byte by byte, as one average of two or as sums.
void avgrow(u32* d, const u32* s, u64 n) {
  for (u64 i = 0; i < n; i++) d[i] = avgbytes(d[i], s[i]);
}
void avgrow(u8* d, const u8* s, u64 n) {
  for (u64 i = 0; i < n; i++) d[i] = avgbytes(d[i], s[i]);
}

// Byte sums of c rows; up to 16 rows in 16-bit sums divided as the short
// runs above, more in 32-bit sums with the 40-bit reciprocal.
struct colsums {
  u16* s16;
  u32* s32;
  u64 n;  // bytes of a row
};
void colsums_start(colsums* cs, const u8* row, u32 c) {
  if (c <= 16)
    for (u64 i = 0; i < cs->n; i++) cs->s16[i] = row[i];
  else
    for (u64 i = 0; i < cs->n; i++) cs->s32[i] = row[i];
}
void colsums_add(colsums* cs, const u8* row, u32 c) {
  if (c <= 16)
    for (u64 i = 0; i < cs->n; i++) cs->s16[i] = static_cast<u16>(cs->s16[i] + row[i]);
  else
    for (u64 i = 0; i < cs->n; i++) cs->s32[i] += row[i];
}
void colsums_end(colsums* cs, u8* d, u32 c) {
  if (c <= 16) {
    const u16 r = static_cast<u16>(65536 / c + 1);
    for (u64 i = 0; i < cs->n; i++) d[i] = static_cast<u8>((u32(cs->s16[i]) * r) >> 16);
    return;
  }
  const divider div(c);
  for (u64 i = 0; i < cs->n; i++) d[i] = static_cast<u8>(div(cs->s32[i]));
}

u64 round16(u64 v) { return (v + 15) & ~u64(15); }

// The scratch of one resampling of w x h to W x H values of px bytes, in
// bytes from its start: both plans, the row plan's tables, and when columns
// shrink a row and the column sums of a row.
struct scratchlayout {
  u64 vplan, first, pair, row, sums, total;
};
scratchlayout scratch_layout(u64 w, u64 h, u64 W, u64 H, u64 px) {
  scratchlayout l;
  l.vplan = 4 * (w > W ? w : W);
  l.first = l.vplan + 4 * (h > H ? h : H);
  l.pair = l.first + 4 * W;
  l.row = round16(l.pair + (w > W ? 4 * W : 0));
  l.sums = round16(l.row + (h > H ? W * px : 0));
  l.total = l.sums + (h > H ? (h > 16 * H ? 4 : 2) * W * px : 0);
  return l;
}

// Plane w x h at s to W x H at d, with scratch of its layout's total.
template <int CH>
void resample(const typename chan<CH>::T* s, u32 w, u32 h, typename chan<CH>::T* d, u32 W, u32 H, u8* scratch) {
  using T = typename chan<CH>::T;
  if (w == 0 || h == 0 || W == 0 || H == 0) return;
  const dividers divs;
  const scratchlayout l = scratch_layout(w, h, W, H, sizeof(T));
  u32* hplan = reinterpret_cast<u32*>(scratch);
  u32* vplan = reinterpret_cast<u32*>(scratch + l.vplan);
  u32* first = reinterpret_cast<u32*>(scratch + l.first);
  u32* pair = reinterpret_cast<u32*>(scratch + l.pair);
  T* row = reinterpret_cast<T*>(scratch + l.row);
  u8* sums = scratch + l.sums;
  makeplan(w, W, hplan);
  makeplan(h, H, vplan);
  rowplan rp;
  makerowplan(&rp, w, W, hplan, chan<CH>::copy(~T(0)), first, pair);
  auto hpass = [&](u32 y, T* out) {
    if constexpr (CH == 1)
      hrow<1>(s + u64(w) * y, w, out, W, hplan, divs);
    else
      scalerow<CH>(rp, s + u64(w) * y, out, divs);
  };
  const u64 rowbytes = u64(W) * sizeof(T);
  if (h <= H) {
    for (u32 y = 0; y < h; y++) {
      const u32 e = vplan[y];
      if (e == 0) continue;
      hpass(y, d);
      for (u32 k = 1; k < e; k++) memcpy(d + u64(W) * k, d, rowbytes);
      d += u64(W) * e;
    }
    return;
  }
  colsums cs{reinterpret_cast<u16*>(sums), reinterpret_cast<u32*>(sums), rowbytes};
  for (u32 o = 0, y = 0; o < H; o++, d += W) {
    const u32 c = vplan[o];
    hpass(y++, d);
    if (c == 2) {
      hpass(y++, row);
      avgrow(d, row, W);
    } else if (c > 2) {
      colsums_start(&cs, reinterpret_cast<const u8*>(d), c);
      for (u32 k = 1; k < c; k++) {
        hpass(y++, row);
        colsums_add(&cs, reinterpret_cast<const u8*>(row), c);
      }
      colsums_end(&cs, reinterpret_cast<u8*>(d), c);
    }
  }
}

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
  u8* scratch = static_cast<u8*>(image_newblock(m, IMAGE_MEMTEMP, scratch_layout(w, h, W, H, 4).total, false));
  u32* block = static_cast<u32*>(image_newblock(m, im->memtype, u64(W) * H * 4, false));
  if (scratch != nullptr && block != nullptr) {
    resample<CH>(image_pix32(im), w, h, block, W, H, scratch);
    image_releaseblock(m, im->memtype, im->pixels);
    takepixels32(im, block, W, H);
    block = nullptr;
  }
  if (scratch != nullptr) memory_tfree(m, scratch);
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
  // The luma plane's scratch serves the chroma planes, whose every piece is
  // no larger.
  u8* scratch = static_cast<u8*>(image_newblock(m, IMAGE_MEMTEMP, scratch_layout(w, h, W, H, 1).total, false));
  u8* block = static_cast<u8*>(image_newblock(m, IMAGE_MEMTEMP, size, true));
  if (scratch != nullptr && block != nullptr) {
    const u8* s = image_pix8(im);
    resample<1>(s, w, h, block, u32(W), u32(H), scratch);
    resample<1>(s + from.voff, w / 2, h / 2, block + to.voff, u32(W / 2), u32(H / 2), scratch);
    resample<1>(s + from.uoff, w / 2, h / 2, block + to.uoff, u32(W / 2), u32(H / 2), scratch);
    memory_tfree(m, im->pixels);
    im->pixels = block;
    im->width = u32(W);
    im->height = u32(H);
    im->linelength = u32(W);
    im->datasize = u32(size);
    block = nullptr;
  }
  if (scratch != nullptr) memory_tfree(m, scratch);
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
