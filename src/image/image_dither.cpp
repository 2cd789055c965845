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
// Processors with 256-bit vectors take a wider wavefront, chosen when the
// program runs (the build itself assumes 128-bit vectors only).
#if defined(__SSE2__) && defined(__x86_64__) && defined(__GNUC__)
#define DITHER_WIDE 1
#include <immintrin.h>
#endif

#include <atomic>
#include <cstring>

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
// 4G rows at once, one per 32-bit lane of G vectors, as a wavefront: a
// pixel needs the row above done two pixels further right, so lane j works
// on column t - 2j at step t. A lane takes the shares of the lane above
// (shifted in from its neighbour, across vectors from the last lane of the
// vector before); lane 0 those the row above the group passed down in `in`,
// added to its pixels beforehand; what the last lane passes down goes to
// `out`. Both have 8G spare words before index 0 and after index w - 1
// (zero behind w in `in`). The G vectors' steps depend on each other only
// through what is passed down, so their chains of work overlap.
//
// The shares of errors e < 8 are counts of thresholds per byte:
// 7e/16 = (max(e - 2, 0) + 1) / 2, 3e/16 = [e > 5], 5e/16 = [e > 3] + [e > 6].
template <u32 G>
struct ditherlanes {
  __m128i e1[G], e2[G], carry[G];  // errors of the last two steps, carry into this one
  __m128i down[G];                 // what the step passes down to the next lane

  ditherlanes() {
    for (u32 g = 0; g < G; g++) e1[g] = e2[g] = carry[g] = down[g] = _mm_setzero_si128();
  }

  // px: the pixels of the step; mask: the error bits of the lanes that
  // spread. Gives the results in res.
  inline void step(const __m128i* px, const __m128i* mask, __m128i* res) {
    const __m128i zero = _mm_setzero_si128();
#pragma GCC unroll 4
    for (u32 g = 0; g < G; g++) {
      // The lane below stands two columns left: 5/16 of this lane's error
      // there (two steps ago) and 3/16 of the one right of it (the last step).
      const __m128i five =
          _mm_sub_epi8(_mm_subs_epu8(e2[g], _mm_set1_epi8(6)), _mm_cmpgt_epi8(e2[g], _mm_set1_epi8(3)));
      down[g] = _mm_sub_epi8(five, _mm_cmpgt_epi8(e1[g], _mm_set1_epi8(5)));
    }
#pragma GCC unroll 4
    for (u32 g = 0; g < G; g++) {
      __m128i above = _mm_slli_si128(down[g], 4);
      if (g > 0) above = _mm_or_si128(above, _mm_srli_si128(down[g - 1], 12));
      const __m128i v = _mm_adds_epu8(px[g], _mm_add_epi8(above, carry[g]));
      e2[g] = e1[g];
      e1[g] = _mm_and_si128(v, mask[g]);
      carry[g] = _mm_avg_epu8(_mm_subs_epu8(e1[g], _mm_set1_epi8(2)), zero);
      res[g] = _mm_and_si128(v, _mm_set1_epi32(kKeepMask));
    }
  }
  // What the last lane passed down at this step.
  u32 passed() const { return static_cast<u32>(_mm_cvtsi128_si32(_mm_srli_si128(down[G - 1], 12))); }
};

// The rows of a group and their spreading.
template <u32 G>
struct dithergroupctx {
  u32* row[4 * G];
  bool spread[4 * G];
  u32 w;
  const u32* in;
  u32* out;
};

// Steps t0 to t1 - 1 where some lane is outside its row or on its first or
// last pixel, one pixel of each lane at a time. The lanes' state goes in and
// comes back by value, so that the main loop's stays in registers.
template <u32 G>
ditherlanes<G> edgesteps(ditherlanes<G> d, const dithergroupctx<G>& g, i64 t0, i64 t1) {
  constexpr u32 R = 4 * G;
  for (i64 t = t0; t < t1; t++) {
    alignas(16) u32 px[R], mask[R], res[R];
    for (u32 j = 0; j < R; j++) {
      const i64 c = t - 2 * j;
      const bool inside = c >= 0 && c < g.w;
      px[j] = inside ? g.row[j][c] : 0;
      mask[j] = inside && c > 0 && c + 1 < g.w && g.spread[j] ? kErrMask : 0;
    }
    __m128i v[G], m[G], r[G];
    for (u32 k = 0; k < G; k++) {
      v[k] = _mm_load_si128(reinterpret_cast<const __m128i*>(px + 4 * k));
      m[k] = _mm_load_si128(reinterpret_cast<const __m128i*>(mask + 4 * k));
    }
    v[0] = _mm_adds_epu8(v[0], _mm_cvtsi32_si128(static_cast<int>(g.in[t])));
    d.step(v, m, r);
    for (u32 k = 0; k < G; k++) _mm_store_si128(reinterpret_cast<__m128i*>(res + 4 * k), r[k]);
    g.out[t - 8 * i64{G}] = d.passed();
    for (u32 j = 0; j < R; j++) {
      const i64 c = t - 2 * j;
      if (c >= 0 && c < g.w) g.row[j][c] = res[j];
    }
  }
  return d;
}

// Rows y to y + 4G - 1 (all inside the image).
template <u32 G>
void dithergroup(u32* p, u32 w, u32 y, u32 h, const u32* in, u32* out) {
  constexpr i64 L = 8 * G;  // how far the last lane's row below trails lane 0
  dithergroupctx<G> g;
  g.w = w;
  g.in = in;
  g.out = out;
  for (u32 j = 0; j < 4 * G; j++) {
    g.row[j] = p + u64(w) * (y + j);
    g.spread[j] = y + j + 1 < h;
  }
  __m128i inner[G];
  for (u32 k = 0; k < G; k++) {
    const int e = static_cast<int>(kErrMask);
    inner[k] = _mm_set_epi32(g.spread[4 * k + 3] ? e : 0, g.spread[4 * k + 2] ? e : 0, g.spread[4 * k + 1] ? e : 0,
                             g.spread[4 * k] ? e : 0);
  }
  // The last lane stands on column 1 at step L - 1; blocks of four steps run
  // while lane 0 stays left of the last column.
  ditherlanes<G> d = edgesteps(ditherlanes<G>(), g, 0, L - 1);
  i64 t = L - 1;
  for (; t + 4 < i64(w); t += 4) {
    // Each vector's rows at their lanes' columns, turned into one vector per
    // step.
    __m128i px[4][G];
#pragma GCC unroll 4
    for (u32 k = 0; k < G; k++) {
      const i64 c = t - 8 * i64(k);
      __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(g.row[4 * k] + c));
      if (k == 0) r0 = _mm_adds_epu8(r0, _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + t)));
      const __m128i r1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(g.row[4 * k + 1] + c - 2));
      const __m128i r2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(g.row[4 * k + 2] + c - 4));
      const __m128i r3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(g.row[4 * k + 3] + c - 6));
      const __m128i a = _mm_unpacklo_epi32(r0, r1), b = _mm_unpacklo_epi32(r2, r3);
      const __m128i cc = _mm_unpackhi_epi32(r0, r1), f = _mm_unpackhi_epi32(r2, r3);
      px[0][k] = _mm_unpacklo_epi64(a, b);
      px[1][k] = _mm_unpackhi_epi64(a, b);
      px[2][k] = _mm_unpacklo_epi64(cc, f);
      px[3][k] = _mm_unpackhi_epi64(cc, f);
    }
    __m128i res[4][G], passed[4];
#pragma GCC unroll 4
    for (u32 s = 0; s < 4; s++) {
      d.step(px[s], inner, res[s]);
      passed[s] = d.down[G - 1];
    }
    const __m128i d01 = _mm_unpackhi_epi32(passed[0], passed[1]), d23 = _mm_unpackhi_epi32(passed[2], passed[3]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + t - L), _mm_unpackhi_epi64(d01, d23));
#pragma GCC unroll 4
    for (u32 k = 0; k < G; k++) {
      const i64 c = t - 8 * i64(k);
      const __m128i a = _mm_unpacklo_epi32(res[0][k], res[1][k]), b = _mm_unpacklo_epi32(res[2][k], res[3][k]);
      const __m128i cc = _mm_unpackhi_epi32(res[0][k], res[1][k]), f = _mm_unpackhi_epi32(res[2][k], res[3][k]);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(g.row[4 * k] + c), _mm_unpacklo_epi64(a, b));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(g.row[4 * k + 1] + c - 2), _mm_unpackhi_epi64(a, b));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(g.row[4 * k + 2] + c - 4), _mm_unpacklo_epi64(cc, f));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(g.row[4 * k + 3] + c - 6), _mm_unpackhi_epi64(cc, f));
    }
  }
  // Until the last lane has passed its last pixel's shares down.
  edgesteps(d, g, t, i64(w) + L);
}

#if defined(DITHER_WIDE)
// The widest vectors the dither may use, for tests of the narrower path.
std::atomic<u32> g_vectorbits{256};

// The vector operations of the wide wavefront: V::T the vector; byte adds
// (plain and limited to 255), byte lookups in a 16-byte table, lane moves by
// index and lane blends, and the transposition of N vectors of N lanes.
#define V256 __attribute__((target("avx2"), always_inline)) static inline
struct v256 {
  using T = __m256i;
  static constexpr u32 N = 8;
  V256 T load(const void* p) { return _mm256_loadu_si256(static_cast<const T*>(p)); }
  V256 void store(void* p, T v) { _mm256_storeu_si256(static_cast<T*>(p), v); }
  V256 T set1(u32 v) { return _mm256_set1_epi32(static_cast<int>(v)); }
  V256 T table(const u8* b) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b)));
  }
  V256 T add8(T a, T b) { return _mm256_add_epi8(a, b); }
  V256 T adds8(T a, T b) { return _mm256_adds_epu8(a, b); }
  V256 T andv(T a, T b) { return _mm256_and_si256(a, b); }
  V256 T sub32(T a, T b) { return _mm256_sub_epi32(a, b); }
  V256 T lookup(T table, T index) { return _mm256_shuffle_epi8(table, index); }
  V256 T lanes(T index, T v) { return _mm256_permutevar8x32_epi32(v, index); }
  // a, with lane 0 (first) or lane N - 1 (last) from b.
  V256 T blendfirst(T a, T b) { return _mm256_blend_epi32(a, b, 0x01); }
  V256 T blendlast(T a, T b) { return _mm256_blend_epi32(a, b, 0x80); }
  // The lanes of m whose value c lies between 0 and last, exclusive.
  V256 T inside(T m, T c, T last) {
    return _mm256_and_si256(
        m, _mm256_and_si256(_mm256_cmpgt_epi32(c, _mm256_setzero_si256()), _mm256_cmpgt_epi32(last, c)));
  }
  // Rows j and j + 4 of a block share vectors whose low half holds row j's
  // four pixels and whose high half row j + 4's (two 128-bit loads), so the
  // two in-lane steps of the transpose suffice: the step across the halves,
  // a shuffle port's work, is folded into the loads and stores.
  // rows[j] = pixel 0 of row j; v[s] = pixel s of rows 0 to 7; add0, when
  // given, is added to row 0's pixels (limited to 255).
  V256 void loadcolumns(T* v, const u32* const* rows, const u32* add0) {
    T a[8];
#pragma GCC unroll 16
    for (u32 j = 0; j < 4; j++) {
      a[j] =
          _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(rows[j + 4]), reinterpret_cast<const __m128i*>(rows[j]));
      a[j + 4] = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(rows[j + 4] + 4),
                                     reinterpret_cast<const __m128i*>(rows[j] + 4));
    }
    if (add0 != nullptr) {
      a[0] = adds8(a[0], _mm256_zextsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(add0))));
      a[4] = adds8(a[4], _mm256_zextsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(add0 + 4))));
    }
    quarters(a, v);
  }
  // The inverse: v[s] = pixel s of rows 0 to 7 back into the rows.
  V256 void storecolumns(const T* v, u32* const* rows) {
    T a[8];
    quarters(v, a);
#pragma GCC unroll 16
    for (u32 j = 0; j < 4; j++) {
      _mm256_storeu2_m128i(reinterpret_cast<__m128i*>(rows[j + 4]), reinterpret_cast<__m128i*>(rows[j]), a[j]);
      _mm256_storeu2_m128i(reinterpret_cast<__m128i*>(rows[j + 4] + 4), reinterpret_cast<__m128i*>(rows[j] + 4),
                           a[j + 4]);
    }
  }
  // 4 x 4 transposes inside each half of a[0..3] and of a[4..7]; its own
  // inverse.
  V256 void quarters(const T* a, T* v) {
#pragma GCC unroll 16
    for (u32 q = 0; q < 8; q += 4) {
      const T t0 = _mm256_unpacklo_epi32(a[q], a[q + 1]), t1 = _mm256_unpackhi_epi32(a[q], a[q + 1]);
      const T t2 = _mm256_unpacklo_epi32(a[q + 2], a[q + 3]), t3 = _mm256_unpackhi_epi32(a[q + 2], a[q + 3]);
      v[q] = _mm256_unpacklo_epi64(t0, t2);
      v[q + 1] = _mm256_unpackhi_epi64(t0, t2);
      v[q + 2] = _mm256_unpacklo_epi64(t1, t3);
      v[q + 3] = _mm256_unpackhi_epi64(t1, t3);
    }
  }
};

// 7e/16, 5e/16 and 3e/16 of the errors 0 to 7.
alignas(16) constexpr u8 kSeven[16] = {0, 0, 0, 1, 1, 2, 2, 3};
alignas(16) constexpr u8 kFive[16] = {0, 0, 0, 0, 1, 1, 1, 2};
alignas(16) constexpr u8 kThree[16] = {0, 0, 0, 0, 0, 0, 1, 1};

#define WIDE __attribute__((target("avx2")))
#define WIDEINLINE __attribute__((target("avx2"), always_inline)) inline

// The wide wavefront runs on R = N x G rows, N lanes a vector; lane j of
// vector k is row N k + j. The shares of an error are looked up per byte
// rather than counted. Where a lane stands outside its row or on its first
// or last pixel (the steps at either end of the rows), the group works on a
// copy of those columns with zeros around them, and the error mask follows
// each lane's column.
using V = v256;
using T = V::T;
constexpr u32 N = V::N;
// Three vectors a step: their chains of work overlap (of two to four, the
// quickest).
constexpr u32 kWideVectors = 3;

template <u32 G>
struct wide {
  static constexpr u32 R = N * G;
  static constexpr i64 L = 2 * R;     // how far the last lane's row below trails lane 0
  static constexpr i64 EDGE = 2 * R;  // steps at the start that run on a copy
  // Columns of a copy: lane j's column trails the step by 2j (up to 2R - 2);
  // at the right end a copy runs at most L + 2N - 1 steps; narrow rows take
  // a copy as a whole.
  static constexpr u32 COPYW = 4 * R + 4 * N;
  T e1[G], e2[G], carry[G], down[G];
  T inner[G];    // the error bits of the lanes that spread
  T lanecol[G];  // 2j of each lane: its column is the step minus that
};

// Steps t0 to t1 - 1 (t1 - t0 a multiple of N) on the rows whose column c
// of row j is base[j * stride + c - origin] (for every column a lane
// reaches; origin keeps the pointer inside a copy that starts right of
// column 0). EDGES: a lane's error mask follows its column, else every lane
// is inside its row.
template <u32 G, bool EDGES>
WIDEINLINE void blocks(wide<G>& d, u32* base, i64 origin, i64 stride, i64 t0, i64 t1, u32 w, const u32* in, u32* out) {
  constexpr i64 L = wide<G>::L;
  const T seven = V::table(kSeven), five = V::table(kFive), three = V::table(kThree);
  const T keep = V::set1(kKeepMask), last = V::set1(w - 1);
  // Lane j takes lane j - 1's value (lane 0 that of the vector before), or
  // lane j + 1's.
  alignas(64) u32 r[N], l[N];
  for (u32 j = 0; j < N; j++) {
    r[j] = (j + N - 1) % N;
    l[j] = (j + 1) % N;
  }
  const T right = V::load(r), left = V::load(l), zero = V::set1(0);
  T e1[G], e2[G], carry[G], down[G];
#pragma GCC unroll 4
  for (u32 k = 0; k < G; k++) {
    e1[k] = d.e1[k];
    e2[k] = d.e2[k];
    carry[k] = d.carry[k];
    down[k] = d.down[k];
  }
  // Lane j's column at step t is t - 2j: one step of stride - 2 from row to
  // row.
  const i64 skew = stride - 2;
  for (i64 t = t0; t < t1; t += N) {
    T px[G][N];
    u32* rows[G][N];
    u32* at = base + (t - origin);
#pragma GCC unroll 4
    for (u32 k = 0; k < G; k++) {
#pragma GCC unroll 16
      for (u32 j = 0; j < N; j++, at += skew) rows[k][j] = at;
      V::loadcolumns(px[k], rows[k], k == 0 ? in + t : nullptr);
    }
    T passed = zero;
#pragma GCC unroll 16
    for (u32 s = 0; s < N; s++) {
      T rot[G], mask[G];
#pragma GCC unroll 4
      for (u32 k = 0; k < G; k++) {
        down[k] = V::add8(V::lookup(five, e2[k]), V::lookup(three, e1[k]));
        rot[k] = V::lanes(right, down[k]);
        mask[k] =
            EDGES ? V::inside(d.inner[k], V::sub32(V::set1(static_cast<u32>(t + s)), d.lanecol[k]), last) : d.inner[k];
      }
#pragma GCC unroll 4
      for (u32 k = 0; k < G; k++) {
        const T above = V::blendfirst(rot[k], k > 0 ? rot[k - 1] : zero);
        const T v = V::adds8(px[k][s], V::add8(above, carry[k]));
        e2[k] = e1[k];
        e1[k] = V::andv(v, mask[k]);
        carry[k] = V::lookup(seven, e1[k]);
        px[k][s] = V::andv(v, keep);
      }
      passed = V::blendlast(V::lanes(left, passed), down[G - 1]);
    }
    V::store(out + t - L, passed);
#pragma GCC unroll 4
    for (u32 k = 0; k < G; k++) V::storecolumns(px[k], rows[k]);
  }
#pragma GCC unroll 4
  for (u32 k = 0; k < G; k++) {
    d.e1[k] = e1[k];
    d.e2[k] = e2[k];
    d.carry[k] = carry[k];
    d.down[k] = down[k];
  }
}

// Steps t0 to t1 - 1 on a copy of the columns the lanes reach, with zeros
// outside the rows; afterwards lane j's row gets back the columns t0 - 2j to
// t1 - 2j - 1 that lie inside it.
template <u32 G>
WIDEINLINE void edge(wide<G>& d, u32* p, i64 t0, i64 t1, u32 w, const u32* in, u32* out) {
  constexpr u32 R = wide<G>::R, W = wide<G>::COPYW;
  const i64 first = t0 - 2 * i64{R};  // the copy's column 0
  alignas(64) u32 copy[R][W];
  // Lane j reads and writes columns t0 - 2j to t1 - 2j - 1 of its row: the
  // copy holds those, the ones outside the row as zeros.
  for (u32 j = 0; j < R; j++) {
    const i64 a = t0 - 2 * i64{j}, b = t1 - 2 * i64{j};
    const i64 lo = a > 0 ? a : 0, hi = b < w ? b : w;
    u32* c = copy[j];  // column t at c[t - first]
    if (hi <= lo) {
      std::memset(c + (a - first), 0, u64(b - a) * 4);
      continue;
    }
    std::memset(c + (a - first), 0, u64(lo - a) * 4);
    std::memcpy(c + (lo - first), p + u64(w) * j + lo, u64(hi - lo) * 4);
    std::memset(c + (hi - first), 0, u64(b - hi) * 4);
  }
  blocks<G, true>(d, copy[0], first, W, t0, t1, w, in, out);
  for (u32 j = 0; j < R; j++) {
    const i64 a = t0 - 2 * i64{j} > 0 ? t0 - 2 * i64{j} : 0, b = t1 - 2 * i64{j} < w ? t1 - 2 * i64{j} : w;
    if (b > a) std::memcpy(p + u64(w) * j + a, copy[j] + (a - first), u64(b - a) * 4);
  }
}

// Rows y to y + R - 1 (all inside the image). in and out have L + 2N spare
// words after index w - 1 and L before index 0.
template <u32 G>
WIDE void group(u32* p, u32 w, u32 y, u32 h, const u32* in, u32* out) {
  using W = wide<G>;
  constexpr u32 R = W::R;
  u32* const row = p + u64(w) * y;
  alignas(64) u32 inner[R], lanecol[R];
  for (u32 j = 0; j < R; j++) {
    inner[j] = y + j + 1 < h ? kErrMask : 0;
    lanecol[j] = 2 * j;
  }
  W d;
  for (u32 k = 0; k < G; k++) {
    d.e1[k] = d.e2[k] = d.carry[k] = d.down[k] = V::set1(0);
    d.inner[k] = V::load(inner + N * k);
    d.lanecol[k] = V::load(lanecol + N * k);
  }
  // Every lane passes its last pixel's shares down by step w + L - 1.
  const i64 end = (i64(w) + W::L + N - 1) / N * N;
  if (end + 2 * i64{R} <= i64{W::COPYW}) return edge<G>(d, row, 0, end, w, in, out);
  // Past the first EDGE steps every lane stands on column 1 or further;
  // blocks of N steps run on the rows while lane 0 stays left of the last
  // column.
  edge<G>(d, row, 0, W::EDGE, w, in, out);
  const i64 middle = (i64(w) - 1 - W::EDGE) / N;
  i64 t = W::EDGE;
  if (middle > 0) {
    blocks<G, false>(d, row, 0, w, t, t + N * middle, w, in, out);
    t += N * middle;
  }
  edge<G>(d, row, t, end, w, in, out);
}

// The spare words a wide group needs in the rows passed down.
constexpr u32 kWideSpare = wide<kWideVectors>::L + 2 * N;

// Whether the processor has 256-bit vectors and the tests allow them.
bool widevectors() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has && g_vectorbits.load(std::memory_order_relaxed) >= 256;
}
#endif
#endif

}  // namespace

void image_dither565(image* im) {
  if (im->pixels == nullptr) return;
  const u32 w = im->width, h = im->height;
  if (w == 0 || h == 0) return;
  // Two rows of what is passed down, with kSpare spare words on either side
  // (what the widest group's last row trails its first by, and the steps it
  // may run past that).
  constexpr u32 kSpare = 64;
#if defined(DITHER_WIDE)
  static_assert(kSpare >= kWideSpare);
#endif
  const u64 words = u64(w) + 2 * kSpare;
  u32* buf = static_cast<u32*>(image_newblock(im->memory, IMAGE_MEMTEMP, words * 4 * 2, true));
  if (buf == nullptr) {
    // Without scratch rows the error goes straight into the neighbours.
    image_dither(im, 5, 6, 5);
    return;
  }
  u32* in = buf + kSpare;
  u32* out = buf + words + kSpare;
  u32* p = image_pix32(im);
  u32 y = 0;
  auto next = [&] {
    u32* t = in;
    in = out;
    out = t;
  };
#if defined(DITHER_WIDE)
  constexpr u32 R = wide<kWideVectors>::R;
  if (widevectors())
    for (; y + R <= h; y += R, next()) group<kWideVectors>(p, w, y, h, in, out);
#endif
#if defined(__SSE2__)
  for (; y + 8 <= h; y += 8, next()) dithergroup<2>(p, w, y, h, in, out);
  for (; y + 4 <= h; y += 4, next()) dithergroup<1>(p, w, y, h, in, out);
#endif
  for (; y < h; y++, next()) ditherrow(p + u64(w) * y, w, in, out, y + 1 < h);
  memory_tfree(im->memory, buf);
}

void image_setvectorbits(u32 bits) {
#if defined(DITHER_WIDE)
  g_vectorbits.store(bits);
#else
  (void)bits;
#endif
}
