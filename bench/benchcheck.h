// What the benchmarks share to check their output and to time under load:
// the difference of two pictures, and this thread's CPU time.
#pragma once
#include <time.h>

#include <cstdlib>
#include <string>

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

// Seconds of CPU time of the calling thread: a figure that a loaded machine
// stretches much less than the wall clock.
inline double bench_cputime() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}
