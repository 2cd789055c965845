// What a burst took goes back to the system once it is given back: the
// pages of the empty regions leave RAM while the blocks still held keep
// their bytes, and blocks taken and given back in a loop do not pay a
// system call each.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "runtime/cal.h"
#include "runtime/memory.h"
#include "runtime/os/os_faults.h"
#include "runtime/os/os_system.h"
#include "runtime/rtctx.h"
#include "support/memcheck.h"
#include "support/memhooks.h"
#include "support/testutil.h"

#ifndef MADV_COLLAPSE
#define MADV_COLLAPSE 25
#endif

namespace {

const u64 MB = 1u << 20;

// The VmFlags of the mapping that holds p ("" when none does).
std::string vmflags(const void* p) {
  std::ifstream f("/proc/self/smaps");
  const unsigned long long a = reinterpret_cast<uintptr_t>(p);
  bool in = false;
  for (std::string line; std::getline(f, line);) {
    unsigned long long lo, hi;
    char dash;
    if (sscanf(line.c_str(), "%llx%c%llx", &lo, &dash, &hi) == 3 && dash == '-') in = lo <= a && a < hi;
    if (in && line.rfind("VmFlags:", 0) == 0) return line.substr(8) + " ";
  }
  return "";
}

struct blk {
  void* p;
  u32 n;
};

// About 200 MB in blocks of mixed sizes, every byte written: mostly small
// blocks spread over the pages, some of tens of KB and a few of MBs.
std::vector<blk> burst(memory* m, std::mt19937* rng) {
  std::vector<blk> v;
  for (u64 total = 0; total < 200 * MB;) {
    u32 r = (*rng)() % 1000;
    u32 n = r < 900 ? 16 + (*rng)() % 500 : r < 995 ? 4096 + (*rng)() % 60000 : (1u << 20) + (*rng)() % (3u << 20);
    void* p = memory_alloc(m, n);
    if (p == nullptr) break;
    memset(p, 0x5A, n);
    v.push_back({p, n});
    total += n;
  }
  return v;
}

}  // namespace

// 200 MB taken and given back in another order: RAM comes back to within a
// few MB by the thread loop's due trim, and by compaction (what the program
// runs when a burst ends) alone.
TEST(memory_trim, a_burst_given_back_leaves_ram) {
  MEMHOOKS_SKIP_IF_MALLOC();  // malloc keeps what it is given back
  for (const bool compact : {false, true}) {
    SCOPED_TRACE(compact ? "compaction" : "the loop's due trim");
    memory m;
    memory_create(&m);
    const u64 rest = os_residentbytes();
    ASSERT_GT(rest, 0u) << "the resident set cannot be read";
    std::mt19937 rng(61);
    std::vector<blk> blocks = burst(&m, &rng);
    const u64 peak = os_residentbytes();
    ASSERT_GT(peak, rest + 180 * MB) << "the burst was not in RAM";
    std::shuffle(blocks.begin(), blocks.end(), rng);
    for (const blk& b : blocks) memory_free(&m, b.p);
    const u64 freed = os_residentbytes();
    if (compact)
      memory_compactmem(&m);
    else
      memory_trimdue(&m, 1000);
    const u64 after = os_residentbytes();
    EXPECT_EQ(memory_check(&m), nullptr) << memory_check(&m);
    memory_freemem(&m);
    EXPECT_LT(after, rest + 6 * MB) << "rest " << rest / MB << " MB, peak " << peak / MB << " MB, after the frees "
                                    << freed / MB << " MB, then " << after / MB << " MB";
  }
}

// Blocks between the trimmed regions keep every byte, with and without the
// index (which keeps numbers at the ends of the regions), when the system
// refuses a release too; regions trimmed are cut into blocks again.
TEST(memory_trim, blocks_held_keep_their_bytes_and_regions_serve_again) {
  MEMHOOKS_SKIP_IF_MALLOC();
  struct Case {
    const char* what;
    bool index;
    u32 refuse;  // the release refused (0: none)
  } cases[] = {{"plain lists", false, 0}, {"with the index", true, 0}, {"a release refused", true, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    memory m;
    memory_create(&m);
    if (!c.index) m.indextried = MEMORY_NOINDEX;
    std::mt19937 rng(1109);
    std::vector<blk> keep, drop;
    for (u32 i = 0; i < 3000; i++) {
      u32 n = i % 7 == 0 ? 5000 + rng() % 30000 : 16 + rng() % 700;
      blk b{memory_alloc(&m, n), n};
      ASSERT_NE(b.p, nullptr);
      memhooks_fill(b.p, n, i);
      (i % 3 == 0 ? keep : drop).push_back(b);
    }
    EXPECT_EQ(m.index != nullptr, c.index);
    for (const blk& b : drop) memory_free(&m, b.p);
    os_fault_set(OS_FAULT_PAGERELEASE, c.refuse);
    memory_trim(&m);
    EXPECT_GT(os_fault_calls(OS_FAULT_PAGERELEASE), 100u) << "the regions between the blocks were not released";
    os_fault_set(OS_FAULT_PAGERELEASE, 0);
    EXPECT_EQ(memory_check(&m), nullptr) << memory_check(&m);
    for (u32 i = 0; i < keep.size(); i++) ASSERT_TRUE(memhooks_holds(keep[i].p, keep[i].n, i * 3)) << i;
    std::vector<blk> again;
    for (u32 i = 0; i < 2000; i++) {
      u32 n = 16 + rng() % 9000;
      blk b{memory_alloc(&m, n), n};
      ASSERT_NE(b.p, nullptr);
      memhooks_fill(b.p, n, 7 + i);
      again.push_back(b);
    }
    for (u32 i = 0; i < again.size(); i++) ASSERT_TRUE(memhooks_holds(again[i].p, again[i].n, 7 + i)) << i;
    for (u32 i = 0; i < keep.size(); i++) ASSERT_TRUE(memhooks_holds(keep[i].p, keep[i].n, i * 3)) << i;
    EXPECT_EQ(memory_check(&m), nullptr) << memory_check(&m);
    memory_freemem(&m);
  }
}

// A block of 1 MB taken and given back 256 times and 100,000 small ones,
// in a thread loop whose clock moves 10 ms a pass: the frees release
// nothing (the block's pages stay for the next pass), and the loop's trim
// releases only once a period.
TEST(memory_trim, a_loop_of_blocks_trims_once_a_period) {
  MEMHOOKS_SKIP_IF_MALLOC();
  memory m;
  memory_create(&m);
  os_fault_set(OS_FAULT_PAGERELEASE, 0);
  u64 now = 0;
  u32 trims = 0;
  for (u32 i = 0; i < 256; i++) {
    void* p = memory_alloc(&m, 1u << 20);
    ASSERT_NE(p, nullptr);
    memset(p, 1, 1u << 20);
    memory_free(&m, p);
    for (u32 k = 0; k < 400; k++) memory_free(&m, memory_alloc(&m, 16 + (i + k) % 200));
    ASSERT_EQ(os_fault_calls(OS_FAULT_PAGERELEASE), trims) << "a free released pages at pass " << i;
    const u32 before = os_fault_calls(OS_FAULT_PAGERELEASE);
    memory_trimdue(&m, now);
    if (os_fault_calls(OS_FAULT_PAGERELEASE) > before) {
      EXPECT_EQ(now % MEMORY_TRIMMS, 0u) << "trimmed off its pace";
    }
    trims = os_fault_calls(OS_FAULT_PAGERELEASE);
    now += 10;
  }
  EXPECT_GT(trims, 0u);
  // A few regions a trim, one trim a period.
  EXPECT_LE(trims, 3 * (256 * 10 / MEMORY_TRIMMS + 1)) << "released pages at nearly every pass";
  EXPECT_EQ(memory_check(&m), nullptr) << memory_check(&m);
  memory_freemem(&m);
}

// A little given back and then nothing more: the loop's
// due trim takes it out of RAM, and trims again only once its pace allows.
TEST(memory_trim, the_due_trim_takes_what_a_burst_left) {
  MEMHOOKS_SKIP_IF_MALLOC();
  memory m;
  memory_create(&m);
  std::vector<blk> blocks;
  for (u32 i = 0; i < 48; i++) {
    blocks.push_back({memory_alloc(&m, 60000), 60000});
    ASSERT_NE(blocks.back().p, nullptr);
    memset(blocks.back().p, 1, 60000);
  }
  const u64 held = os_residentbytes();
  os_fault_set(OS_FAULT_PAGERELEASE, 0);
  for (const blk& b : blocks) memory_free(&m, b.p);
  memory_trimdue(&m, 5000);
  const u32 first = os_fault_calls(OS_FAULT_PAGERELEASE);
  EXPECT_GT(first, 0u);
  EXPECT_LT(os_residentbytes(), held - 2 * MB) << "the pages stayed in RAM";
  memory_trimdue(&m, 5001);  // nothing given back since
  void* p = memory_alloc(&m, 100000);
  memory_free(&m, p);
  memory_trimdue(&m, 5000 + MEMORY_TRIMMS - 1);
  EXPECT_EQ(os_fault_calls(OS_FAULT_PAGERELEASE), first);
  memory_trimdue(&m, 5000 + MEMORY_TRIMMS);
  EXPECT_GT(os_fault_calls(OS_FAULT_PAGERELEASE), first);
  EXPECT_EQ(memory_check(&m), nullptr) << memory_check(&m);
  memory_freemem(&m);
}

// Compaction (a web session's end, a text that grows) gives pages back only
// when the loop's trim would: once per MEMORY_TRIMMS on the clock both keep,
// however many compactions and loop passes fall in between.
TEST(memory_trim, compaction_and_the_loop_keep_one_pace) {
  MEMHOOKS_SKIP_IF_MALLOC();
  testutil_stillclock clock(50000);
  memory m;
  memory_create(&m);
  void* pin = memory_alloc(&m, 100);  // keeps the regions' block
  os_fault_set(OS_FAULT_PAGERELEASE, 0);
  const struct {
    u64 at;
    bool compact;  // else the loop's due trim
    bool trims;
  } steps[] = {
      {50000, true, true},  {50001, true, false}, {50999, false, false}, {51000, true, true},
      {51500, true, false}, {51999, true, false}, {52000, false, true},  {52400, true, false},
  };
  for (const auto& s : steps) {
    // A burst of 4 MB given back before each step.
    void* b[4];
    for (void*& p : b) {
      p = memory_alloc(&m, 1u << 20);
      ASSERT_NE(p, nullptr);
      memset(p, 1, 1u << 20);
    }
    for (void* p : b) memory_free(&m, p);
    clock.set(s.at);
    const u32 before = os_fault_calls(OS_FAULT_PAGERELEASE);
    if (s.compact)
      memory_compactmem(&m);
    else
      memory_trimdue(&m, os_tickms());
    EXPECT_EQ(os_fault_calls(OS_FAULT_PAGERELEASE) > before, s.trims) << "at " << s.at;
  }
  memory_free(&m, pin);
  EXPECT_EQ(memory_check(&m), nullptr) << memory_check(&m);
  memory_freemem(&m);
}

// A heap of 64 live blocks of 16 to 64 KB, one given back and another taken
// at every step and compacted at every step (or every 16th): once warm, the
// steps take no page faults, however many compactions fall within one pace
// of the trim. The heap lies in its first block, which compaction never
// gives back, so that only the trim could make it fault again.
TEST(memory_trim, a_heap_compacted_at_every_step_takes_no_page_faults_once_warm) {
  MEMHOOKS_SKIP_IF_MALLOC();
  for (const u32 every : {1u, 16u}) {
    SCOPED_TRACE("compacted every " + std::to_string(every) + " steps");
    testutil_stillclock clock(7000);
    const u32 initsize = g_rt.meminitsize;
    g_rt.meminitsize = 16 << 20;
    memory m;
    memory_create(&m);
    g_rt.meminitsize = initsize;
    std::mt19937 rng(68);
    auto take = [&] {
      u32 n = 16384 + rng() % 49153;
      void* p = memory_alloc(&m, n);
      if (p != nullptr) memset(p, 1, n);
      return p;
    };
    void* live[64];
    for (void*& p : live) p = take();
    auto step = [&](u32 i) {
      void*& p = live[rng() % 64];
      memory_free(&m, p);
      p = take();
      if (i % every == 0) memory_compactmem(&m);
      return p != nullptr;
    };
    for (u32 i = 0; i < 3000; i++) ASSERT_TRUE(step(i));
    const u64 before = os_pagefaults();
    for (u32 i = 0; i < 3000; i++) ASSERT_TRUE(step(i));
    const u64 faults = os_pagefaults() - before;
    EXPECT_EQ(m.osblockcount, 1u) << "the heap outgrew its first block";
    EXPECT_LE(faults, 16u) << "page faults in 3000 steps";
    for (void* p : live) memory_free(&m, p);
    EXPECT_EQ(memory_check(&m), nullptr) << memory_check(&m);
    memory_freemem(&m);
  }
}

// A burst of tens of thousands of small blocks grows the object's tables
// for good; given back and trimmed, it leaves in RAM little more than those
// tables: their records lie together rather than one in each of the
// burst's pages, and the index shrinks to what it still holds.
TEST(memory_trim, a_burst_of_small_blocks_leaves_only_its_tables) {
  MEMHOOKS_SKIP_IF_MALLOC();
  memory m;
  memory_create(&m);
  const u64 rest = os_residentbytes();
  ASSERT_GT(rest, 0u) << "the resident set cannot be read";
  std::mt19937 rng(70);
  std::vector<void*> held;
  for (u32 i = 0; i < 60000; i++) {
    // Messages and their small parts; a quarter go at once and leave holes.
    const u32 n = i % 3 == 2 ? 2272 : 16 + rng() % 400;
    void* p = memory_alloc(&m, n);
    ASSERT_NE(p, nullptr);
    memset(p, 1, n);
    if (rng() % 4 == 0)
      memory_free(&m, p);
    else
      held.push_back(p);
  }
  const u64 peak = os_residentbytes();
  std::shuffle(held.begin(), held.end(), rng);
  for (void* p : held) memory_free(&m, p);
  memory_trim(&m);
  const u64 after = os_residentbytes();
  // The lists: a pointer and a record per slot, and the index's node and
  // lists for each slot of the empty list.
  const u64 tables = static_cast<u64>(m.usedcap) * 24 + static_cast<u64>(m.emptycap) * 100;
  EXPECT_LT(after, rest + tables + 2 * MB) << "rest " << rest / 1024 << " KB, peak " << peak / 1024 << " KB, tables "
                                           << tables / 1024 << " KB, after " << after / 1024 << " KB";
  EXPECT_EQ(memory_check(&m), nullptr) << memory_check(&m);
  memory_freemem(&m);
}

// The system's huge-page daemon merges what is left of each 2 MB range of a
// block offered for huge pages into one whole huge page (MADV_COLLAPSE does
// it at once). Pages the trim gave back must not come back that way: the
// block is withdrawn from huge pages before they go. A block taken after
// that is offered again.
TEST(memory_trim, pages_given_back_stay_out_of_ram_when_huge_pages_merge) {
  MEMHOOKS_SKIP_IF_MALLOC();
  const size_t big = 3u << 20;
  u8* probe = static_cast<u8*>(os_pagealloc(1024));
  ASSERT_NE(probe, nullptr);
  probe[0] = probe[2u << 20] = 1;  // each 2 MB range holds a page
  const bool merges = madvise(probe, 4u << 20, MADV_COLLAPSE) == 0;
  os_pagefree(probe, 1024);
  if (!merges) GTEST_SKIP() << "the system does not merge huge pages on request";
  memory m;
  memory_create(&m);
  // A block of its own, offered for huge pages, then cut into 100 KB blocks
  // of which every other one goes.
  u8* block = static_cast<u8*>(memory_alloc(&m, big));
  ASSERT_NE(block, nullptr);
  EXPECT_NE(vmflags(block).find(" hg "), std::string::npos) << vmflags(block);
  memset(block, 1, big);
  memory_free(&m, block);
  void* parts[24];
  for (void*& p : parts) {
    p = memory_alloc(&m, 100000);
    ASSERT_NE(p, nullptr);
    memset(p, 2, 100000);
  }
  for (u32 i = 0; i < 24; i += 2) memory_free(&m, parts[i]);
  memory_trim(&m);
  const u64 trimmed = os_residentbytes();
  madvise(block, big, MADV_COLLAPSE);
  const u64 merged = os_residentbytes();
  EXPECT_LT(merged, trimmed + MB / 4) << "the pages given back came back: " << (merged - trimmed) / 1024 << " KB";
  EXPECT_NE(vmflags(block).find(" nh "), std::string::npos) << vmflags(block);
  for (u32 i = 1; i < 24; i += 2) EXPECT_EQ(static_cast<u8*>(parts[i])[99999], 2);
  // Emptied, the block goes back; the next one is offered again.
  for (u32 i = 1; i < 24; i += 2) memory_free(&m, parts[i]);
  memory_compactmem(&m);
  u8* next = static_cast<u8*>(memory_alloc(&m, 12u << 20));
  ASSERT_NE(next, nullptr);
  EXPECT_NE(vmflags(next).find(" hg "), std::string::npos) << vmflags(next);
  memory_free(&m, next);
  EXPECT_EQ(memory_check(&m), nullptr) << memory_check(&m);
  memory_freemem(&m);
}
