// The system refusing pages: every operation fails cleanly, keeps what
// exists and leaks nothing. os_pagefail_set(n) refuses the nth request from
// then on (in the malloc build every block is a request).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "runtime/memory.h"
#include "runtime/os/os_system.h"
#include "runtime/rtctx.h"
#include "support/memcheck.h"
#include "support/memhooks.h"

namespace {

struct piece {
  void* p;
  u32 n;
  u32 seed;
  int kind;  // 0 dynamic, 1 temporary, 2 pool
};

struct outcome {
  u32 failures = 0;
  std::string log;
};

// A mixed workload with failures from the nth page request on; every step
// is checked, and what was handed out must hold its bytes to the end.
outcome run_workload(u32 seed, u32 failat) {
  outcome out;
  u64 held = os_pagesheld();
  memory m;
  memory_create(&m);
  pool pl;
  pool_init(&pl, &m);
  std::vector<piece> live;
  std::mt19937 rng(seed);
  u32 nextseed = 1;
  for (int i = 0; i < 10; i++) {
    u32 n = 16 + rng() % 400;
    void* p = memory_alloc(&m, n);
    memhooks_fill(p, n, nextseed);
    live.push_back({p, n, nextseed++, 0});
  }
  memhooks_capture cap;
  // The line is written once a period (a flood would bury the log): each
  // run begins a period of its own, so its first refusal is written.
  g_rt.nopages.next.store(0);
  os_pagefail_set(failat);
  for (int step = 0; step < 300; step++) {
    u32 op = rng() % 8;
    u32 n = rng() % 8 == 0 ? 20000 + rng() % 400000 : 1 + rng() % 3000;
    if (op <= 1) {
      void* p = memory_alloc(&m, n);
      if (p == nullptr) {
        out.failures++;
      } else {
        memhooks_fill(p, n, nextseed);
        live.push_back({p, n, nextseed++, 0});
      }
    } else if (op == 2 && !live.empty()) {
      size_t k = rng() % live.size();
      if (live[k].kind == 0) memory_free(&m, live[k].p);
      if (live[k].kind == 1) memory_tfree(&m, live[k].p);
      if (live[k].kind != 2) live.erase(live.begin() + static_cast<long>(k));
    } else if (op == 3 && !live.empty()) {
      piece& pc = live[rng() % live.size()];
      if (pc.kind == 2) continue;
      u32 bigger = pc.n + n;
      void* q = pc.kind == 0 ? memory_realloc(&m, pc.p, bigger) : memory_trealloc(&m, pc.p, bigger);
      if (q == nullptr) {
        out.failures++;
      } else {
        EXPECT_TRUE(memhooks_holds(q, pc.n, pc.seed));
        pc.p = q;
        pc.n = bigger;
        memhooks_fill(q, bigger, pc.seed);
      }
    } else if (op == 4) {
      void* p = memory_tmalloc(&m, n);
      if (p == nullptr) {
        out.failures++;
      } else {
        memhooks_fill(p, n, nextseed);
        live.push_back({p, n, nextseed++, 1});
      }
    } else if (op == 5) {
      void* p = pool_alloc(&pl, n % 600 + 1);
      if (p == nullptr) {
        out.failures++;
      } else {
        memhooks_fill(p, n % 600 + 1, nextseed);
        live.push_back({p, n % 600 + 1, nextseed++, 2});
      }
    } else if (op == 6) {
      char* b = memory_getbuf1k(&m);
      if (b == nullptr) {
        out.failures++;
      } else {
        b[1023] = 1;
        memory_releasebuf1k(&m);
      }
    } else {
      memory_compactmem(&m);
    }
    const char* why = memory_check(&m);
    EXPECT_EQ(why, nullptr) << why << " at step " << step;
    if (why != nullptr) break;
  }
  os_pagefail_set(0);
  out.log = cap.text();
  for (auto& pc : live) EXPECT_TRUE(memhooks_holds(pc.p, pc.n, pc.seed)) << pc.seed;
  // Still usable once pages come again.
  void* after = memory_alloc(&m, 500000);
  EXPECT_NE(after, nullptr);
  for (auto& pc : live) {
    if (pc.kind == 0) memory_free(&m, pc.p);
    if (pc.kind == 1) memory_tfree(&m, pc.p);
  }
  memory_free(&m, after);
  pool_freeall(&pl);
  memory_tpurge(&m);
  EXPECT_EQ(memory_check(&m), nullptr);
  memory_freemem(&m);
  EXPECT_EQ(os_pagesheld(), held);
  return out;
}

}  // namespace

TEST(memory_fail, every_request_refused_in_turn) {
  for (u32 seed : {1u, 2u, 3u}) {
    u32 failat = 1;
    for (; failat < 5000; failat++) {
      outcome o = run_workload(seed, failat);
      if (::testing::Test::HasFailure()) FAIL() << "seed " << seed << " failing from request " << failat;
      if (o.failures == 0) break;
      EXPECT_NE(o.log.find("memory: no pages for a block this="), std::string::npos) << o.log.substr(0, 300);
    }
    EXPECT_GT(failat, 1u);  // at least one run met a refusal
    EXPECT_LT(failat, 5000u);
  }
}

// Small blocks until the system refuses: the refusal may fall inside the
// growth of the used list or the empty list, whose pieces must go back.
TEST(memory_fail, filling_up_then_refused) {
  for (u32 size : {16u, 48u, 1000u, 5000u}) {
    u64 held = os_pagesheld();
    memory m;
    memory_create(&m);
    std::vector<void*> blocks;
    os_pagefail_set(1);
    {
      memhooks_capture cap;
      for (;;) {
        void* p = memory_alloc(&m, size);
        if (p == nullptr) break;
        memhooks_fill(p, size, static_cast<u32>(blocks.size()));
        blocks.push_back(p);
        ASSERT_LT(blocks.size(), 100000u);
      }
      // Every second one back: many small regions, the empty list must grow.
      for (size_t i = 0; i < blocks.size(); i += 2) memory_free(&m, blocks[i]);
      EXPECT_EQ(memory_check(&m), nullptr) << memory_check(&m) << " size " << size;
      EXPECT_EQ(memory_tmalloc(&m, 100000), nullptr);
      EXPECT_EQ(memory_check(&m), nullptr) << memory_check(&m) << " size " << size;
    }
    os_pagefail_set(0);
    for (size_t i = 1; i < blocks.size(); i += 2)
      EXPECT_TRUE(memhooks_holds(blocks[i], size, static_cast<u32>(i))) << i;
    for (size_t i = 1; i < blocks.size(); i += 2) memory_free(&m, blocks[i]);
    EXPECT_EQ(memory_check(&m), nullptr) << memory_check(&m);
    memory_freemem(&m);
    EXPECT_EQ(os_pagesheld(), held);
  }
}

TEST(memory_fail, object_without_its_first_pages) {
  u64 held = os_pagesheld();
  memhooks_capture cap;
  os_pagefail_set(1);
  memory* n = memory_new();
  memory m;
  memory_create(&m);
  os_pagefail_set(0);
  EXPECT_EQ(n, nullptr);
  EXPECT_EQ(memory_alloc(&m, 10), nullptr);
  EXPECT_EQ(memory_tmalloc(&m, 10), nullptr);
  EXPECT_EQ(memory_getbuf1k(&m), nullptr);
  memory_free(&m, &m);
  EXPECT_EQ(memory_realloc(&m, &m, 10), nullptr);
  memory_compactmem(&m);
  EXPECT_EQ(memory_check(&m), nullptr);
  memory_freemem(&m);
  cap.text();
  EXPECT_EQ(os_pagesheld(), held);
}

// More than 128 OS blocks: the copy of their records needs pages of its
// own; refused, the blocks still all go back.
TEST(memory_fail, freemem_of_many_blocks_without_pages_for_the_copy) {
  MEMHOOKS_SKIP_IF_MALLOC();
  for (u32 refuse : {0u, 1u}) {
    u64 held = os_pagesheld();
    memory m;
    memory_create(&m);
    while (m.osblockcount <= 128) ASSERT_NE(memory_alloc(&m, 255 * 4096), nullptr);
    os_pagefail_set(refuse);
    memory_freemem(&m);
    os_pagefail_set(0);
    EXPECT_EQ(os_pagesheld(), held) << refuse;
  }
}
