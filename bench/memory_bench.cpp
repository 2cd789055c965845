// The memory manager against malloc/free on a mixed pattern of small
// blocks: the same seeded sequence of allocations and releases for both;
// and on a small object, on growing texts and on cached page blocks, the
// patterns its lists must stay quick for. Each pair runs in turns
// (benchcheck.h: "ratio" is malloc's time over the manager's). And the
// manager alone on a heap of medium blocks compacted at every step (or every
// 16th), whose page faults once it is warm are only those of the trim the
// clock allows once a second (a few hundred: 0.0002 a step here).
//
// A figure counts once one untimed pass of the same pattern keeps every
// block's bytes: each block is filled with its own value when it is taken
// (and when it grows) and must still hold it when it is given back, and the
// manager's own check of its lists passes at the end.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "benchcheck.h"
#include "runtime/memory.h"
#include "runtime/os/os_system.h"
#include "runtime/rtctx.h"
#include "support/memcheck.h"

namespace {

struct step {
  bool alloc;
  u32 size;  // for an allocation
  u32 slot;  // block slot allocated into or released
};

// Keeps up to 256 live blocks of 8..512 bytes, with a few of up to 4 KB.
std::vector<step> pattern() {
  std::mt19937 rng(42);
  std::vector<step> steps;
  std::vector<u8> full(256, 0);
  for (int i = 0; i < 20000; i++) {
    u32 slot = rng() % 256;
    if (full[slot]) {
      steps.push_back({false, 0, slot});
      full[slot] = 0;
    } else {
      u32 size = rng() % 16 == 0 ? 512 + rng() % 3584 : 8 + rng() % 505;
      steps.push_back({true, size, slot});
      full[slot] = 1;
    }
  }
  for (u32 slot = 0; slot < 256; slot++)
    if (full[slot]) steps.push_back({false, 0, slot});
  return steps;
}

const std::vector<step>& steps() {
  static std::vector<step> s = pattern();
  return s;
}

// The pattern once with every block filled and checked; "" when every block
// kept its bytes. alloc and release are the manager's or malloc's.
template <class A, class F>
std::string checkpattern(A alloc, F release) {
  u8* blocks[256] = {};
  u32 sizes[256] = {};
  std::string bad;
  for (u32 i = 0; i < steps().size() && bad.empty(); i++) {
    const step& s = steps()[i];
    if (s.alloc) {
      blocks[s.slot] = static_cast<u8*>(alloc(s.size));
      if (blocks[s.slot] == nullptr) return "a block was refused";
      sizes[s.slot] = s.size;
      std::memset(blocks[s.slot], static_cast<int>(i & 255), s.size);
      blocks[s.slot][0] = static_cast<u8>(s.slot);
    } else {
      const u8* b = blocks[s.slot];
      for (u32 k = 1; k < sizes[s.slot] && bad.empty(); k++)
        if (b[k] != b[1]) bad = "a block lost its bytes";
      if (b[0] != s.slot) bad = "a block lost its bytes";
      release(blocks[s.slot]);
    }
  }
  return bad;
}

// One pass of the pattern through alloc and release, each block's first
// byte written.
template <class A, class F>
void runpattern(A alloc, F release) {
  void* blocks[256] = {};
  for (const step& s : steps()) {
    if (s.alloc) {
      blocks[s.slot] = alloc(s.size);
      static_cast<u8*>(blocks[s.slot])[0] = 1;
    } else {
      release(blocks[s.slot]);
    }
  }
}

// The pattern through the manager and through malloc in turns, in this
// thread's CPU time ("ratio": malloc's time over the manager's), once both
// kept every block's bytes.
void bm_memory_against_malloc(benchmark::State& state) {
  memory m;
  memory_create(&m);
  auto ours = [&](u32 n) { return memory_alloc(&m, n); };
  auto oursfree = [&](void* p) { memory_free(&m, p); };
  auto libc = [](u32 n) { return malloc(n); };
  auto libcfree = [](void* p) { free(p); };
  std::string bad = checkpattern(ours, oursfree);
  if (bad.empty() && memory_check(&m) != nullptr) bad = std::string("the manager's check fails: ") + memory_check(&m);
  if (bad.empty()) bad = checkpattern(libc, libcfree);
  if (!bad.empty()) {
    memory_freemem(&m);
    return state.SkipWithError(bad.c_str());
  }
  bench_pair(
      state, 1, [&] { runpattern(ours, oursfree); }, [&] { runpattern(libc, libcfree); });
  memory_freemem(&m);
  state.counters["ours steps/s"] = double(steps().size()) / state.counters["ours_s"];
  state.counters["malloc steps/s"] = double(steps().size()) / state.counters["peer_s"];
}

// The manager's calls, or malloc's, for the patterns below.
struct managercalls {
  memory m{};
  managercalls() { memory_create(&m); }
  ~managercalls() { memory_freemem(&m); }
  void* alloc(u32 n) { return memory_alloc(&m, n); }
  void* realloc(void* p, u32 n) { return memory_realloc(&m, p, n); }
  void release(void* p) { memory_free(&m, p); }
  void* tmalloc(u32 n) { return memory_tmalloc(&m, n); }
  void tfree(void* p) { memory_tfree(&m, p); }
};
struct malloccalls {
  void* alloc(u32 n) { return malloc(n); }
  void* realloc(void* p, u32 n) { return ::realloc(p, n); }
  void release(void* p) { free(p); }
  void* tmalloc(u32 n) { return malloc(n); }
  void tfree(void* p) { free(p); }
};

// A small object (its first tables never grow): a few blocks taken and
// given back in turn, 1000 steps.
template <class C>
struct fewblocks {
  C c;
  void* blocks[8] = {};
  u32 i = 0;
  void run() {
    for (u32 n = 0; n < 1000; n++) {
      u32 k = i++ % 8;
      if (blocks[k] != nullptr) c.release(blocks[k]);
      blocks[k] = c.alloc(16 + (i * 37) % 200);
      benchmark::DoNotOptimize(blocks[k]);
    }
  }
  ~fewblocks() {
    for (void* b : blocks)
      if (b != nullptr) c.release(b);
  }
};

// A text growing by appends: a block resized again and again beside others.
template <class C>
struct growingtext {
  C c;
  void* other[64] = {};
  void run() {
    void* p = c.alloc(16);
    for (u32 n = 32; n <= 4096; n += 48) {
      other[n % 64] = other[n % 64] ? (c.release(other[n % 64]), nullptr) : c.alloc(n % 300 + 16);
      p = c.realloc(p, n);
    }
    c.release(p);
  }
  ~growingtext() {
    for (void* b : other)
      if (b != nullptr) c.release(b);
  }
};

// Page blocks taken and given back (the manager reuses them from its
// cache), 1000 steps.
template <class C>
struct pageblocks {
  C c;
  u32 i = 0;
  void run() {
    for (u32 n = 0; n < 1000; n++, i++) {
      void* a = c.tmalloc(4096 * (1 + i % 4));
      void* b = c.tmalloc(3000 + (i % 7) * 1000);
      benchmark::DoNotOptimize(a);
      benchmark::DoNotOptimize(b);
      c.tfree(a);
      c.tfree(b);
    }
  }
};

// A pattern of the manager's and of malloc's in turns, blocks of 20 runs (a
// run takes tens of microseconds: a block outlasts the clock's reading).
template <template <class> class P>
void against(benchmark::State& state) {
  P<managercalls> ours;
  P<malloccalls> theirs;
  bench_pair(
      state, 20, [&] { ours.run(); }, [&] { theirs.run(); });
}

// The growing text keeps what it held through every resize.
std::string growcheck() {
  memory m;
  memory_create(&m);
  u8* p = static_cast<u8*>(memory_alloc(&m, 16));
  for (u32 k = 0; k < 16; k++) p[k] = static_cast<u8>(k % 251 + 1);
  u32 held = 16;
  bool kept = true;
  for (u32 n = 32; n <= 4096 && kept; n += 48) {
    p = static_cast<u8*>(memory_realloc(&m, p, n));
    for (u32 k = 0; k < held && kept; k++) kept = p != nullptr && p[k] == static_cast<u8>(k % 251 + 1);
    if (!kept) break;
    for (u32 k = 0; k < n; k++) p[k] = static_cast<u8>(k % 251 + 1);
    held = n;
  }
  if (p != nullptr) memory_free(&m, p);
  kept = kept && memory_check(&m) == nullptr;
  memory_freemem(&m);
  return kept ? "" : "a resized text lost its bytes";
}

void bm_memory_few(benchmark::State& state) { against<fewblocks>(state); }
void bm_memory_realloc(benchmark::State& state) {
  if (const std::string bad = growcheck(); !bad.empty()) return state.SkipWithError(bad.c_str());
  against<growingtext>(state);
}
void bm_memory_tmp(benchmark::State& state) { against<pageblocks>(state); }

// 64 live blocks of 16 to 64 KB: one given back and another taken (and
// written, a byte a page) each step, compacted every range(0) steps, as a
// web session's end or a growing text compacts: the manager alone (malloc
// has no compaction), with its page faults a step: once it is warm, only
// the pages the once-a-second trim gave back fault in again. The untimed
// pass fills every block and checks its bytes when it goes.
void bm_memory_compact(benchmark::State& state) {
  const u32 every = static_cast<u32>(state.range(0));
  // The heap lies in the object's first block, which compaction never gives
  // back: in blocks of their own, whether one of them empties at a step
  // (and goes back, to be taken again the next) follows where the system
  // put them, and the figure with it.
  const u32 initsize = g_rt.meminitsize;
  g_rt.meminitsize = 16u << 20;
  memory m;
  memory_create(&m);
  g_rt.meminitsize = initsize;
  std::mt19937 rng(68);
  void* live[64] = {};
  u32 sizes[64] = {};
  auto bytes = [&](u32 k) { return static_cast<u8*>(live[k]); };
  auto take = [&](u32 k, bool fill) {
    sizes[k] = 16384 + rng() % 49153;
    live[k] = memory_alloc(&m, sizes[k]);
    if (live[k] == nullptr) return false;
    for (u32 i = 0; i < sizes[k]; i += fill ? 1 : 4096) bytes(k)[i] = static_cast<u8>(k + i / 4096);
    return true;
  };
  std::string bad;
  for (u32 k = 0; k < 64 && bad.empty(); k++)
    if (!take(k, true)) bad = "a block was refused";
  for (u32 step = 0; step < 2000 && bad.empty(); step++) {
    const u32 k = rng() % 64;
    for (u32 i = 0; i < sizes[k] && bad.empty(); i++)
      if (bytes(k)[i] != static_cast<u8>(k + i / 4096)) bad = "a block lost its bytes";
    memory_free(&m, live[k]);
    if (!take(k, true)) bad = "a block was refused";
    if (step % every == 0) memory_compactmem(&m);
  }
  if (bad.empty() && memory_check(&m) != nullptr) bad = std::string("the manager's check fails: ") + memory_check(&m);
  if (!bad.empty()) {
    memory_freemem(&m);
    return state.SkipWithError(bad.c_str());
  }
  const u64 faults = os_pagefaults();
  u32 step = 0;
  for (auto _ : state) {
    const u32 k = rng() % 64;
    memory_free(&m, live[k]);
    take(k, false);
    if (++step % every == 0) memory_compactmem(&m);
  }
  state.counters["faults_per_step"] =
      static_cast<double>(os_pagefaults() - faults) / static_cast<double>(std::max<u32>(step, 1));
  for (void* b : live)
    if (b != nullptr) memory_free(&m, b);
  memory_freemem(&m);
}

}  // namespace

BENCHMARK(bm_memory_against_malloc)->MinTime(1);
BENCHMARK(bm_memory_few)->MinTime(1);
BENCHMARK(bm_memory_realloc)->MinTime(1);
BENCHMARK(bm_memory_tmp)->MinTime(1);
BENCHMARK(bm_memory_compact)->Arg(1)->Arg(16);
