// What the benchmarks share to check their output and to time under load:
// the difference of two pictures, and this thread's CPU time.
#pragma once
#include <benchmark/benchmark.h>
#include <time.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/types.h"

// Per-channel difference of n 32-bit pixels (the low three bytes, or all
// four): the mean over all channel values and the largest one.
struct benchdiff {
  double mean = 0;
  u32 max = 0;
  u64 pixels = 0;  // pixels that differ at all
};
inline benchdiff bench_diff(const u32* a, const u32* b, u64 n, bool alpha = false) {
  benchdiff d;
  u64 sum = 0;
  const u32 channels = alpha ? 4 : 3;
  for (u64 i = 0; i < n; i++) {
    bool differs = false;
    for (u32 c = 0; c < channels; c++) {
      const i32 x = static_cast<i32>((a[i] >> (8 * c)) & 255), y = static_cast<i32>((b[i] >> (8 * c)) & 255);
      const u32 e = static_cast<u32>(std::abs(x - y));
      sum += e;
      if (e > d.max) d.max = e;
      differs |= e != 0;
    }
    d.pixels += differs;
  }
  d.mean = n == 0 ? 0 : static_cast<double>(sum) / static_cast<double>(n * channels);
  return d;
}
inline std::string bench_difftext(const benchdiff& d) {
  return "mean difference " + std::to_string(d.mean) + ", maximum " + std::to_string(d.max) + " in " +
         std::to_string(d.pixels) + " pixels";
}

// Two pictures of the same text on one background drawn by two rasterisers
// (w x h pixels, 0xRRGGBB): laid over each other at the offset (within 4
// pixels) where they agree best, they differ pixel for pixel only where the
// two shape a glyph's edge or place it a pixel apart (diff: mean and largest
// difference at that offset). Averaged over 8 x 8 blocks those differences
// mostly cancel, while text that is missing, cut or elsewhere differs there
// as much as its ink: blockdiff, the blocks' mean difference, against ink,
// the mean distance of b's blocks from the background.
struct benchtextdiff {
  benchdiff diff;
  i32 dx = 0, dy = 0;
  double blockdiff = 0, ink = 0;
  bool same() const { return blockdiff <= ink / 3; }
};
inline benchtextdiff bench_textdiff(const u32* a, const u32* b, u32 w, u32 h, u32 bg) {
  benchtextdiff r;
  std::vector<u32> best;
  for (i32 dy = -4; dy <= 4; dy++)
    for (i32 dx = -4; dx <= 4; dx++) {
      std::vector<u32> m(size_t(w) * h, bg);
      for (i32 y = 0; y < i32(h); y++)
        for (i32 x = 0; x < i32(w); x++)
          if (x - dx >= 0 && x - dx < i32(w) && y - dy >= 0 && y - dy < i32(h))
            m[size_t(y) * w + size_t(x)] = a[size_t(y - dy) * w + size_t(x - dx)] & 0xFFFFFF;
      const benchdiff e = bench_diff(m.data(), b, m.size());
      if (best.empty() || e.mean < r.diff.mean) {
        r.diff = e;
        r.dx = dx;
        r.dy = dy;
        best = std::move(m);
      }
    }
  auto blocks = [&](const u32* px) {
    std::vector<double> v(size_t(w / 8) * (h / 8), 0);
    for (u32 y = 0; y < h / 8 * 8; y++)
      for (u32 x = 0; x < w / 8 * 8; x++)
        for (u32 c = 0; c < 24; c += 8)
          v[size_t(y / 8) * (w / 8) + x / 8] +=
              std::abs(i32((px[size_t(y) * w + x] >> c) & 255) - i32((bg >> c) & 255));
    for (double& x : v) x /= 8 * 8 * 3;
    return v;
  };
  const std::vector<double> p = blocks(best.data()), q = blocks(b);
  for (size_t i = 0; i < p.size(); i++) {
    r.blockdiff += std::fabs(p[i] - q[i]);
    r.ink += q[i];
  }
  r.blockdiff /= static_cast<double>(p.size());
  r.ink /= static_cast<double>(p.size());
  return r;
}
inline std::string bench_textdifftext(const benchtextdiff& d) {
  return "blocks differ by " + std::to_string(d.blockdiff) + " of " + std::to_string(d.ink) + " ink, " +
         bench_difftext(d.diff);
}

// Seconds of CPU time of the calling thread: a figure that a loaded machine
// stretches much less than the wall clock.
inline double bench_cputime() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// PSNR of n bytes, and of the colour bytes of n 32-bit pixels.
inline double bench_psnr8(const u8* a, const u8* b, u64 n) {
  double se = 0;
  for (u64 i = 0; i < n; i++) se += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  return se == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * double(n) / se);
}
inline double bench_psnr32(const u32* a, const u32* b, u64 n) {
  double se = 0;
  for (u64 i = 0; i < n; i++)
    for (u32 k = 0; k < 24; k += 8) {
      const double d = double((a[i] >> k) & 255) - double((b[i] >> k) & 255);
      se += d * d;
    }
  return se == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * 3 * double(n) / se);
}

// Ours and the peer's in alternating blocks: block runs of each per
// iteration. Counters: ours_ms and peer_ms per run in thread CPU time (a
// loaded machine slows both sides of a block alike), ratio = peer_ms /
// ours_ms (above 1 ours is faster).
template <class Ours, class Peer>
void bench_pair(benchmark::State& st, u32 block, Ours ours, Peer peer) {
  double a = 0, b = 0;
  for (auto _ : st) {
    double t = bench_cputime();
    for (u32 i = 0; i < block; i++) ours();
    a += bench_cputime() - t;
    t = bench_cputime();
    for (u32 i = 0; i < block; i++) peer();
    b += bench_cputime() - t;
  }
  const double n = double(st.iterations()) * block;
  st.counters["ours_ms"] = a * 1e3 / n;
  st.counters["peer_ms"] = b * 1e3 / n;
  st.counters["ratio"] = b / a;
}
