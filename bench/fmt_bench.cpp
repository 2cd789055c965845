// The formatter against snprintf on the same formats and values, in turns
// (benchcheck.h: "ratio" is snprintf's time over ours). A pair counts once
// both give the same text for every value (the formatter's %x writes capital
// digits, as libc's %X).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "benchcheck.h"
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

// Ours and snprintf in turns, blocks of 10,000 calls in this thread's CPU
// time, over the eight values in a row.
template <class O, class L>
void against(benchmark::State& st, O ours, L libc) {
  if (!same(st, ours, libc)) return;
  char b[128];
  u32 k = 0, j = 0;
  bench_pair(
      st, 10000,
      [&] {
        ours(b, sizeof b, k++);
        benchmark::DoNotOptimize(b);
      },
      [&] {
        libc(b, sizeof b, j++);
        benchmark::DoNotOptimize(b);
      });
}

void d(benchmark::State& st) { against(st, d_ours, d_libc); }
void xwidth(benchmark::State& st) { against(st, x_ours, x_libc); }
void s(benchmark::State& st) { against(st, s_ours, s_libc); }
// A typical trace line: several conversions in one call.
void line(benchmark::State& st) { against(st, line_ours, line_libc); }

}  // namespace

BENCHMARK(d)->MinTime(1);
BENCHMARK(xwidth)->MinTime(1);
BENCHMARK(s)->MinTime(1);
BENCHMARK(line)->MinTime(1);
