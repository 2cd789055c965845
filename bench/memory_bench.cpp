// The memory manager against malloc/free on a mixed pattern of small
// blocks: the same seeded sequence of allocations and releases for both;
// and the manager alone on a small object, on growing texts, on cached
// page blocks and on a heap of medium blocks compacted at every step (or
// every 16th), the patterns its lists must stay quick for; that heap also
// counts its page faults a step, which must be 0 once it is warm.
//
// A figure counts once one untimed pass of the same pattern keeps every
// block's bytes: each block is filled with its own value when it is taken
// (and when it grows) and must still hold it when it is given back, and the
// manager's own check of its lists passes at the end.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "runtime/memory.h"
#include "runtime/os/os_system.h"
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

void bm_memory(benchmark::State& state) {
  memory m;
  memory_create(&m);
  std::string bad = checkpattern([&](u32 n) { return memory_alloc(&m, n); }, [&](void* p) { memory_free(&m, p); });
  if (bad.empty() && memory_check(&m) != nullptr) bad = std::string("the manager's check fails: ") + memory_check(&m);
  if (!bad.empty()) {
    memory_freemem(&m);
    return state.SkipWithError(bad.c_str());
  }
  void* blocks[256] = {};
  for (auto _ : state) {
    for (const step& s : steps()) {
      if (s.alloc) {
        blocks[s.slot] = memory_alloc(&m, s.size);
        static_cast<u8*>(blocks[s.slot])[0] = 1;
      } else {
        memory_free(&m, blocks[s.slot]);
      }
    }
    benchmark::ClobberMemory();
  }
  memory_freemem(&m);
  state.SetItemsProcessed(state.iterations() * static_cast<i64>(steps().size()));
}

void bm_malloc(benchmark::State& state) {
  const std::string bad = checkpattern([](u32 n) { return malloc(n); }, [](void* p) { free(p); });
  if (!bad.empty()) return state.SkipWithError(bad.c_str());
  void* blocks[256] = {};
  for (auto _ : state) {
    for (const step& s : steps()) {
      if (s.alloc) {
        blocks[s.slot] = malloc(s.size);
        static_cast<u8*>(blocks[s.slot])[0] = 1;
      } else {
        free(blocks[s.slot]);
      }
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<i64>(steps().size()));
}

// Gives back the blocks still held and destroys the object.
void release(memory* m, void* const* blocks, u32 n) {
  for (u32 i = 0; i < n; i++)
    if (blocks[i] != nullptr) memory_free(m, blocks[i]);
  memory_freemem(m);
}

// A small object (its first tables never grow): a few blocks taken and
// given back in turn.
void bm_memory_few(benchmark::State& state) {
  memory m;
  memory_create(&m);
  void* blocks[8] = {};
  u32 i = 0;
  for (auto _ : state) {
    u32 k = i++ % 8;
    if (blocks[k] != nullptr) memory_free(&m, blocks[k]);
    blocks[k] = memory_alloc(&m, 16 + (i * 37) % 200);
    benchmark::DoNotOptimize(blocks[k]);
  }
  release(&m, blocks, 8);
}

// Texts growing by appends: a block resized again and again beside others;
// the text keeps what it held through every resize.
void bm_memory_realloc(benchmark::State& state) {
  memory m;
  memory_create(&m);
  {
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
    if (!kept || memory_check(&m) != nullptr) {
      memory_freemem(&m);
      return state.SkipWithError("a resized text lost its bytes");
    }
  }
  void* other[64] = {};
  for (auto _ : state) {
    void* p = memory_alloc(&m, 16);
    for (u32 n = 32; n <= 4096; n += 48) {
      other[n % 64] = other[n % 64] ? (memory_free(&m, other[n % 64]), nullptr) : memory_alloc(&m, n % 300 + 16);
      p = memory_realloc(&m, p, n);
    }
    memory_free(&m, p);
  }
  release(&m, other, 64);
}

// Page blocks taken and given back, reused from the cache.
void bm_memory_tmp(benchmark::State& state) {
  memory m;
  memory_create(&m);
  u32 i = 0;
  for (auto _ : state) {
    void* a = memory_tmalloc(&m, 4096 * (1 + i % 4));
    void* b = memory_tmalloc(&m, 3000 + (i % 7) * 1000);
    memory_tfree(&m, a);
    memory_tfree(&m, b);
    i++;
  }
  memory_freemem(&m);
}

// 64 live blocks of 16 to 64 KB: one given back and another taken (and
// written, a byte a page) each step, compacted every range(0) steps, as a
// web session's end or a growing text compacts. The untimed pass fills
// every block and checks its bytes when it goes.
void bm_memory_compact(benchmark::State& state) {
  const u32 every = static_cast<u32>(state.range(0));
  memory m;
  memory_create(&m);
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
  release(&m, live, 64);
}

}  // namespace

BENCHMARK(bm_memory);
BENCHMARK(bm_malloc);
BENCHMARK(bm_memory_few);
BENCHMARK(bm_memory_realloc);
BENCHMARK(bm_memory_tmp);
BENCHMARK(bm_memory_compact)->Arg(1)->Arg(16);
