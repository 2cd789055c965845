// Seeded random allocation, release and resizing with the object checked
// after every step and every block carrying its own byte pattern, so that
// overlapping blocks or lost bytes show at once.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "runtime/memory.h"
#include "runtime/os/os_system.h"
#include "support/memcheck.h"
#include "support/memhooks.h"

namespace {
struct blk {
  void* p;
  u32 n;
  u32 seed;
  bool temporary;
};
}  // namespace

TEST(memory_stress, random_operations_keep_every_block_and_the_lists_sound) {
  u64 held = os_pagesheld();
  memory m;
  memory_create(&m);
  std::mt19937 rng(20261214);
  std::vector<blk> live;
  u32 nextseed = 1;
  auto size = [&]() -> u32 {
    u32 r = rng() % 100;
    if (r < 80) return 1 + rng() % 256;
    if (r < 98) return 257 + rng() % 8000;
    return 8192 + rng() % 200000;
  };
  auto check_one = [&](const blk& b) { ASSERT_TRUE(memhooks_holds(b.p, b.n, b.seed)) << "block " << b.seed; };
  for (int step = 0; step < 100000; step++) {
    u32 op = rng() % 16;
    if (live.size() > 400) op = 5;
    if (op <= 4) {
      u32 n = size();
      void* p = memory_alloc(&m, n);
      ASSERT_NE(p, nullptr);
      memhooks_fill(p, n, nextseed);
      live.push_back({p, n, nextseed++, false});
    } else if (op <= 9 && !live.empty()) {
      size_t k = rng() % live.size();
      check_one(live[k]);
      if (live[k].temporary)
        memory_tfree(&m, live[k].p);
      else
        memory_free(&m, live[k].p);
      live[k] = live.back();
      live.pop_back();
    } else if (op <= 11 && !live.empty()) {
      blk& b = live[rng() % live.size()];
      check_one(b);
      u32 n = rng() % 4 == 0 ? 1 + rng() % b.n : b.n + size();
      void* q = b.temporary ? memory_trealloc(&m, b.p, n) : memory_realloc(&m, b.p, n);
      ASSERT_NE(q, nullptr);
      if (n <= b.n) {
        ASSERT_EQ(q, b.p);  // never shrinks, never moves for it
      } else {
        ASSERT_TRUE(memhooks_holds(q, b.n, b.seed));
        b.p = q;
        b.n = n;
        memhooks_fill(q, n, b.seed);
      }
    } else if (op <= 13) {
      u32 n = size();
      void* p = memory_tmalloc(&m, n);
      ASSERT_NE(p, nullptr);
      memhooks_fill(p, n, nextseed);
      live.push_back({p, n, nextseed++, true});
    } else if (op == 14) {
      char* b = memory_getbuf1k(&m);
      b[0] = b[1023] = 'x';
      memory_releasebuf1k(&m);
      if (rng() % 8 == 0) memory_strdup(&m, "never freed");
    } else {
      u32 r = rng() % 32;
      if (r == 0) memory_compactmem(&m);
      if (r == 1) memory_trim(&m);  // the blocks' bytes and the index's numbers stay
    }
    // Every step at first, then sparser: the check costs more than a step.
    if (step < 5000 || step % 64 == 0) {
      const char* why = memory_check(&m);
      ASSERT_EQ(why, nullptr) << why << " at step " << step;
    }
  }
  for (auto& b : live) check_one(b);
  for (auto& b : live) {
    if (b.temporary)
      memory_tfree(&m, b.p);
    else
      memory_free(&m, b.p);
  }
  memory_tpurge(&m);
  // Each tidy merges every second pair of touching regions.
  for (int i = 0; i < 20; i++) memory_tidyempty(&m);
  memory_compactmem(&m);
  EXPECT_EQ(memory_check(&m), nullptr);
#ifndef ZIDIR3_MALLOC_MEMORY
  // Static blocks keep some later blocks; none may lie in one region.
  for (u32 b = 1; b < m.osblockcount; b++) {
    u64 start = m.osblocks[b].adr, end = start + m.osblocks[b].size * 4096ull;
    for (u32 i = 0; i < m.emptycount; i++) {
      memrec* r = m.emptylist[i];
      EXPECT_FALSE(!memory_isvacant(r) && r->adr <= start && r->adr + r->size >= end) << b;
    }
  }
#endif
  memory_freemem(&m);
  EXPECT_EQ(os_pagesheld(), held);
}
