// What the benchmarks against a peer share: thread CPU time, ours and the
// peer's timed in alternating blocks, and the checks of a picture's output.
#pragma once
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <ctime>

#include "runtime/types.h"

inline double benchpair_cpums() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// block runs of ours, then block runs of the peer's, each iteration. Counters:
// ours_ms and peer_ms per run in thread CPU time (a loaded machine slows both
// sides of a block alike), ratio = peer_ms / ours_ms (above 1 ours is faster).
template <class Ours, class Peer>
void benchpair_run(benchmark::State& st, u32 block, Ours ours, Peer peer) {
  double a = 0, b = 0;
  for (auto _ : st) {
    double t = benchpair_cpums();
    for (u32 i = 0; i < block; i++) ours();
    a += benchpair_cpums() - t;
    t = benchpair_cpums();
    for (u32 i = 0; i < block; i++) peer();
    b += benchpair_cpums() - t;
  }
  const double n = double(st.iterations()) * block;
  st.counters["ours_ms"] = a / n;
  st.counters["peer_ms"] = b / n;
  st.counters["ratio"] = b / a;
}

// PSNR of n samples of one byte each, taken size bytes apart from a and b,
// or of the colour bytes of 32-bit pixels (size 4, three bytes of each).
inline double benchpair_psnr8(const u8* a, const u8* b, size_t n) {
  double se = 0;
  for (size_t i = 0; i < n; i++) se += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  return se == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * double(n) / se);
}
inline double benchpair_psnr32(const u32* a, const u32* b, size_t n) {
  double se = 0;
  for (size_t i = 0; i < n; i++)
    for (u32 k = 0; k < 24; k += 8) {
      const double d = double((a[i] >> k) & 255) - double((b[i] >> k) & 255);
      se += d * d;
    }
  return se == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * 3 * double(n) / se);
}

// The largest difference of a colour byte of two 32-bit pictures.
inline u32 benchpair_worst32(const u32* a, const u32* b, size_t n) {
  u32 m = 0;
  for (size_t i = 0; i < n; i++)
    for (u32 k = 0; k < 24; k += 8) {
      const u32 x = (a[i] >> k) & 255, y = (b[i] >> k) & 255;
      m = std::max(m, x > y ? x - y : y - x);
    }
  return m;
}

// Equal pixels; without alpha the top byte is not compared.
inline bool benchpair_same32(const u32* a, const u32* b, size_t n, bool alpha) {
  const u32 mask = alpha ? 0xFFFFFFFFu : 0xFFFFFFu;
  for (size_t i = 0; i < n; i++)
    if (((a[i] ^ b[i]) & mask) != 0) return false;
  return true;
}
