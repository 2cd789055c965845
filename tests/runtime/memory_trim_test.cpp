// What a burst took goes back to the system once it is given back: the
// pages of the empty regions leave RAM while the blocks still held keep
// their bytes, and blocks taken and given back in a loop do not pay a
// system call each.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "runtime/memory.h"
#include "runtime/os/os_faults.h"
#include "runtime/os/os_system.h"
#include "support/memcheck.h"
#include "support/memhooks.h"

namespace {

const u64 MB = 1u << 20;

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
