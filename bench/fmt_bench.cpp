// The formatter against snprintf on the same formats and values, side by
// side: compare the pairs (ours / libc) to get the ratios.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "runtime/fmt.h"

namespace {

const i32 kInts[] = {0, 7, -42, 1234, -98765, 2147483647, -2147483647 - 1, 65535};
const char* const kTexts[] = {"a", "hello", "lamp controller", "a somewhat longer text of forty chars!!"};

void ours_d(benchmark::State& st) {
  char b[64];
  u32 k = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(fmt_sprintf_i(b, sizeof b, "v=%d;", kInts[k++ & 7]));
    benchmark::ClobberMemory();
  }
}

void libc_d(benchmark::State& st) {
  char b[64];
  u32 k = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(snprintf(b, sizeof b, "v=%d;", kInts[k++ & 7]));
    benchmark::ClobberMemory();
  }
}

void ours_xwidth(benchmark::State& st) {
  char b[64];
  u32 k = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(fmt_sprintf_i(b, sizeof b, "a=%08x", kInts[k++ & 7]));
    benchmark::ClobberMemory();
  }
}

void libc_xwidth(benchmark::State& st) {
  char b[64];
  u32 k = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(snprintf(b, sizeof b, "a=%08X", static_cast<unsigned>(kInts[k++ & 7])));
    benchmark::ClobberMemory();
  }
}

void ours_s(benchmark::State& st) {
  char b[64];
  u32 k = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(fmt_sprintf_s(b, sizeof b, "name=%s\n", kTexts[k++ & 3]));
    benchmark::ClobberMemory();
  }
}

void libc_s(benchmark::State& st) {
  char b[64];
  u32 k = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(snprintf(b, sizeof b, "name=%s\n", kTexts[k++ & 3]));
    benchmark::ClobberMemory();
  }
}

// A typical trace line: several conversions in one call.
void ours_line(benchmark::State& st) {
  char b[128];
  u32 k = 0;
  for (auto _ : st) {
    const i32 v = kInts[k++ & 7];
    benchmark::DoNotOptimize(
        fmt_sprintf_siii(b, sizeof b, "memory getmem %s s=%u ptr=%x static=%d\n", "main", v, v, 1));
    benchmark::ClobberMemory();
  }
}

void libc_line(benchmark::State& st) {
  char b[128];
  u32 k = 0;
  for (auto _ : st) {
    const i32 v = kInts[k++ & 7];
    benchmark::DoNotOptimize(snprintf(b, sizeof b, "memory getmem %s s=%u ptr=%X static=%d\n", "main",
                                      static_cast<unsigned>(v), static_cast<unsigned>(v), 1));
    benchmark::ClobberMemory();
  }
}

}  // namespace

BENCHMARK(ours_d);
BENCHMARK(libc_d);
BENCHMARK(ours_xwidth);
BENCHMARK(libc_xwidth);
BENCHMARK(ours_s);
BENCHMARK(libc_s);
BENCHMARK(ours_line);
BENCHMARK(libc_line);
