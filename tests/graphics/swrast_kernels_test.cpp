// The vector paths against their plain-loop references: random blocks of
// every width up to 130, source and destination misaligned by 0 to 3 pixels,
// pitches above the width, pixels mixed with the threshold alphas, written
// into guard-banded buffers. Both sides must give the same bytes and leave
// every byte outside the rectangle alone.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "graphics/swrast.h"
#include "support/memhooks.h"

namespace {

struct SwrastKernels : memhooks_fixture {
  std::mt19937 rng{777};
  u32 r(u32 n) { return static_cast<u32>(rng() % n); }
  // Random pixels, one in three with an alpha at a threshold.
  u32 pixel() {
    static const u32 kAlphas[] = {0, 5, 6, 250, 251, 255};
    u32 p = static_cast<u32>(rng());
    if (r(3) == 0) p = (p & 0xFFFFFF) | kAlphas[r(6)] << 24;
    if (r(16) == 0) p = 0;
    return p;
  }
  // Runs of one threshold value now and then, so that whole vectors are kept,
  // copied or left out.
  void fill(std::vector<u32>& v) {
    static const u32 kRuns[] = {0, 0x05000000, 0x05050505, 0xFB000000, 0xFFFFFFFF, 0xFBFCFDFE};
    for (size_t i = 0; i < v.size(); i++) {
      if (r(8) != 0) {
        v[i] = pixel();
        continue;
      }
      u32 run = kRuns[r(6)] | (r(2) == 0 ? static_cast<u32>(rng()) & 0xFFFFFF : 0);
      for (u32 k = 4 + r(9); k > 0 && i < v.size(); k--, i++) v[i] = run;
      i--;
    }
  }
};

void surface(swrastsurface* s, void* p, u32 fmt, u32 w, u32 h, u32 pitch, u32 bpp) {
  s->fmt = fmt;
  s->pixels32 = s->pixels32b = static_cast<u32*>(p);
  s->pixels8 = static_cast<u8*>(p);
  s->pixels16 = static_cast<u16*>(p);
  s->width = w;
  s->height = h;
  s->pitch = pitch;
  s->pitchbytes = pitch * bpp;
  s->size = pitch * bpp * h;
}

// Runs op on a copy of dst with the plain loops and on another with the
// vector paths; the two must agree everywhere, and equal dst outside the
// byte ranges inside says are the rectangle's.
void compare(std::vector<u32>& dst, const std::function<void(u32*)>& op, const std::function<bool(size_t)>& inside) {
  std::vector<u32> a = dst, b = dst;
  swrast_setscalar(true);
  op(a.data());
  swrast_setscalar(false);
  op(b.data());
  for (size_t i = 0; i < dst.size(); i++) {
    ASSERT_EQ(a[i], b[i]) << "word " << i;
    if (!inside(i)) {
      ASSERT_EQ(a[i], dst[i]) << "guard word " << i;
    }
  }
}

TEST_F(SwrastKernels, BlitsAgreeWithTheirReferences) {
  for (int trial = 0; trial < 1500; trial++) {
    // Now and then a row longer than the blend's look-ahead of 256 pixels.
    u32 w = trial % 23 == 0 ? 250 + r(300) : r(131), h = 1 + r(4), dm = r(4), sm = r(4), dp = w + 1 + r(5),
        sp = w + 1 + r(5);
    u32 op = trial % 5, a = (trial / 5) % 3 == 0 ? 6 : (trial / 5) % 3 == 1 ? 128 : 250;
    SCOPED_TRACE(testing::Message() << "op " << op << " w " << w << " h " << h << " mis " << dm << "/" << sm);
    std::vector<u32> src(sp * (h + 2) + 8), src2(sp * (h + 2) + 8), dst(dp * (h + 2) + 8);
    fill(src);
    fill(src2);
    fill(dst);
    u32 colour = pixel(), d0 = 4 + dm + dp;  // one guard row above, dm pixels of misalignment
    auto inside = [&](size_t i) {
      if (i < d0) return false;
      size_t k = i - d0, row = k / dp, col = k % dp;
      return row < h && col < w;
    };
    compare(
        dst,
        [&](u32* d) {
          swrast sw{};
          surface(&sw.dst, d + d0, 888, w, h, dp, 4);
          surface(&sw.src, src.data() + 4 + sm, op == 3 ? 8 : 8888, w, h, op == 3 ? sp * 4 : sp, op == 3 ? 1 : 4);
          surface(&sw.src2, src2.data() + 4 + sm, 888, w, h, sp, 4);
          switch (op) {
            case 0: swrast_blt(&sw, 0, 0, 0, 0, static_cast<i32>(w), static_cast<i32>(h)); break;
            case 1: swrast_bltalpha(&sw, 0, 0, 0, 0, static_cast<i32>(w), static_cast<i32>(h)); break;
            case 2: swrast_bltfixedalphazero(&sw, 0, 0, 0, 0, static_cast<i32>(w), static_cast<i32>(h), a); break;
            case 3: swrast_bltalphacolors8bit(&sw, 0, 0, 0, 0, static_cast<i32>(w), static_cast<i32>(h), colour); break;
            case 4:
              swrast_blt2imagesalpha(&sw, 0, 0, 0, 0, static_cast<i32>(w), static_cast<i32>(h), 0, 0,
                                     trial % 7 == 0 ? 0 : a);
              break;
          }
        },
        inside);
    if (HasFatalFailure()) return;
  }
}

// The row copier's block paths: every alignment pair around the 64-pixel
// switch and the 4-pixel tail rule.
TEST_F(SwrastKernels, RowCopierEveryAlignment) {
  for (u32 w : {1u, 31u, 32u, 63u, 64u, 65u, 100u, 127u, 128u, 131u})
    for (u32 dm = 0; dm < 4; dm++)
      for (u32 sm = 0; sm < 4; sm++) {
        SCOPED_TRACE(testing::Message() << "w " << w << " mis " << dm << "/" << sm);
        std::vector<u32> src(w + 16), dst(w + 16);
        fill(src);
        fill(dst);
        std::vector<u32> before = dst;
        // Start both rows at a 16-byte boundary plus the misalignment.
        u32 so = (4 - (reinterpret_cast<uintptr_t>(src.data()) / 4) % 4) % 4 + sm;
        u32 dof = (4 - (reinterpret_cast<uintptr_t>(dst.data()) / 4) % 4) % 4 + dm;
        swrast sw{};
        surface(&sw.dst, dst.data() + dof, 888, w, 1, w, 4);
        surface(&sw.src, src.data() + so, 888, w, 1, w, 4);
        swrast_copyrows32(&sw, 0, 0, 0, 0, static_cast<i32>(w), 1);
        for (u32 i = 0; i < dst.size(); i++) {
          u32 want = i >= dof && i < dof + w ? src[so + i - dof] : before[i];
          ASSERT_EQ(dst[i], want) << i;
        }
      }
}

TEST_F(SwrastKernels, HalvingDoublingAndBilinearAgree) {
  for (int trial = 0; trial < 300; trial++) {
    u32 w = r(66), h = 1 + r(3), dm = r(4), sm = r(4);
    std::vector<u32> src((2 * w + 5) * (2 * h + 2) + 8), dst((2 * w + 7) * (2 * h + 2) + 8);
    fill(src);
    fill(dst);
    u32 sp = 2 * w + 5, dp = 2 * w + 7, d0 = 4 + dm + dp;
    SCOPED_TRACE(testing::Message() << "trial " << trial << " w " << w << " h " << h);
    auto inside = [&](u32 rw, u32 rh) {
      return [=](size_t i) {
        if (i < d0) return false;
        size_t k = i - d0, row = k / dp, col = k % dp;
        return row < rh && col < rw;
      };
    };
    compare(
        dst, [&](u32* d) { swrast_quadavg(src.data() + 4 + sm, d + d0, w, h, dp * 4, sp * 4); }, inside(w, h));
    compare(
        dst, [&](u32* d) { swrast_pixeldouble(src.data() + 4 + sm, d + d0, w, h, dp * 4); }, inside(2 * w, 2 * h));
    // Bilinear: a random source onto a random target of the destination.
    u32 sw_ = 1 + r(40), sh = 1 + r(8), tw = 1 + r(2 * w + 1), th = 1 + r(2 * h);
    compare(
        dst,
        [&](u32* d) {
          swrast s{};
          surface(&s.dst, d + d0, 888, tw, th, dp, 4);
          surface(&s.src, src.data() + 4 + sm, 8888, sw_, sh, sp > sw_ ? sp : sw_, 4);
          if (static_cast<u64>(s.src.pitch) * sh + 8 > src.size()) return;
          swrast_bltzoombilinear(&s, &m, 0, 0, static_cast<i32>(tw), static_cast<i32>(th));
        },
        inside(tw, th));
    if (HasFatalFailure()) return;
  }
}

TEST_F(SwrastKernels, YCbCrAgrees) {
  for (int trial = 0; trial < 60; trial++) {
    u32 n = 1 + r(3), rows = 1 + r(2), dm = r(4);
    std::vector<u8> y(n * rows * 256), cr(n * rows * 64), cb(n * rows * 64);
    for (u8& v : y) v = static_cast<u8>(rng());
    for (u8& v : cr) v = static_cast<u8>(rng());
    for (u8& v : cb) v = static_cast<u8>(rng());
    std::vector<u32> dst(n * 16 * rows * 16 + 16);
    fill(dst);
    compare(
        dst, [&](u32* d) { swrast_yuvtorgb32(d + 4 + dm, y.data(), cr.data(), cb.data(), n, rows); },
        [&](size_t i) { return i >= 4 + dm && i < 4 + dm + n * 16 * rows * 16; });
    if (HasFatalFailure()) return;
  }
}

}  // namespace
