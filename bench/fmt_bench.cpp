// The formatter against snprintf on the same formats and values, side by
// side: compare the pairs (ours / libc) to get the ratios. A pair counts once
// both give the same text for every value (the formatter's %x writes capital
// digits, as libc's %X).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/fmt.h"

namespace {

const i32 kInts[] = {0, 7, -42, 1234, -98765, 2147483647, -2147483647 - 1, 65535};
const char* const kTexts[] = {"a", "hello", "lamp controller", "a somewhat longer text of forty chars!!"};

// Ours and libc's text of each value k (0..7); false, with the first
// difference as the benchmark's error, when they differ.
template <class O, class L>
bool same(benchmark::State& st, O ours, L libc) {
  for (u32 k = 0; k < 8; k++) {
    char a[128] = {}, b[128] = {};
    ours(a, sizeof a, k);
    libc(b, sizeof b, k);
    if (std::strcmp(a, b) != 0) {
      st.SkipWithError(("ours gives \"" + std::string(a) + "\", snprintf \"" + std::string(b) + "\"").c_str());
      return false;
    }
  }
  return true;
}

void d_ours(char* b, u32 n, u32 k) { fmt_sprintf_i(b, n, "v=%d;", kInts[k & 7]); }
void d_libc(char* b, u32 n, u32 k) { snprintf(b, n, "v=%d;", kInts[k & 7]); }
void x_ours(char* b, u32 n, u32 k) { fmt_sprintf_i(b, n, "a=%08x", kInts[k & 7]); }
void x_libc(char* b, u32 n, u32 k) { snprintf(b, n, "a=%08X", static_cast<unsigned>(kInts[k & 7])); }
void s_ours(char* b, u32 n, u32 k) { fmt_sprintf_s(b, n, "name=%s\n", kTexts[k & 3]); }
void s_libc(char* b, u32 n, u32 k) { snprintf(b, n, "name=%s\n", kTexts[k & 3]); }
void line_ours(char* b, u32 n, u32 k) {
  const i32 v = kInts[k & 7];
  fmt_sprintf_siii(b, n, "memory getmem %s s=%u ptr=%x static=%d\n", "main", v, v, 1);
}
void line_libc(char* b, u32 n, u32 k) {
  const i32 v = kInts[k & 7];
  snprintf(b, n, "memory getmem %s s=%u ptr=%X static=%d\n", "main", static_cast<unsigned>(v), static_cast<unsigned>(v),
           1);
}

void ours_d(benchmark::State& st) {
  if (!same(st, d_ours, d_libc)) return;
  char b[64];
  u32 k = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(fmt_sprintf_i(b, sizeof b, "v=%d;", kInts[k++ & 7]));
    benchmark::ClobberMemory();
  }
}

void libc_d(benchmark::State& st) {
  if (!same(st, d_ours, d_libc)) return;
  char b[64];
  u32 k = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(snprintf(b, sizeof b, "v=%d;", kInts[k++ & 7]));
    benchmark::ClobberMemory();
  }
}

void ours_xwidth(benchmark::State& st) {
  if (!same(st, x_ours, x_libc)) return;
  char b[64];
  u32 k = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(fmt_sprintf_i(b, sizeof b, "a=%08x", kInts[k++ & 7]));
    benchmark::ClobberMemory();
  }
}

void libc_xwidth(benchmark::State& st) {
  if (!same(st, x_ours, x_libc)) return;
  char b[64];
  u32 k = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(snprintf(b, sizeof b, "a=%08X", static_cast<unsigned>(kInts[k++ & 7])));
    benchmark::ClobberMemory();
  }
}

void ours_s(benchmark::State& st) {
  if (!same(st, s_ours, s_libc)) return;
  char b[64];
  u32 k = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(fmt_sprintf_s(b, sizeof b, "name=%s\n", kTexts[k++ & 3]));
    benchmark::ClobberMemory();
  }
}

void libc_s(benchmark::State& st) {
  if (!same(st, s_ours, s_libc)) return;
  char b[64];
  u32 k = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(snprintf(b, sizeof b, "name=%s\n", kTexts[k++ & 3]));
    benchmark::ClobberMemory();
  }
}

// A typical trace line: several conversions in one call.
void ours_line(benchmark::State& st) {
  if (!same(st, line_ours, line_libc)) return;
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
  if (!same(st, line_ours, line_libc)) return;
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
