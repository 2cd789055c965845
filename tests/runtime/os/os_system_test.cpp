/*
 * Checks page blocks, ids and optional functions against what Linux itself reports, such as
 * /proc/self/maps and getpid. The block tests allocate, touch and free, then compare os_pagesheld
 * or the mappings with what was there before. Sizes are counted in pages of 4096 bytes, and a
 * block is freed with the page count it was allocated with. The held count and the fault switches
 * outlive a single test, so blocks must be given back and switches set back to 0 before the next
 * one runs.
 */
#include "runtime/os/os_system.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "runtime/os/os_faults.h"

// True when /proc/self/maps has a mapping that starts at p and is len long.
static bool mapped_exactly(const void* p, unsigned long long len) {
  std::ifstream f("/proc/self/maps");
  std::string line;
  unsigned long long a = reinterpret_cast<uintptr_t>(p);
  while (std::getline(f, line)) {
    unsigned long long lo, hi;
    // The upper address is exclusive. The mapping may begin before p and run past the length,
    // since the kernel can merge neighbouring blocks into one line; what counts is that len bytes
    // from p on lie inside it. A length of 1 therefore asks whether p is mapped at all.
    if (sscanf(line.c_str(), "%llx-%llx", &lo, &hi) == 2 && lo <= a && a < hi) return hi - a >= len;
  }
  return false;
}

TEST(os_system, pages_are_zeroed_writable_and_given_back) {
  u64 held = os_pagesheld();
  u8* p = static_cast<u8*>(os_pagealloc(64));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(os_pagesheld(), held + 64);
  // 64 pages of 4096 bytes are 262144 bytes, so the whole block is checked before it is
  // overwritten.
  for (u32 i = 0; i < 262144; i++) ASSERT_EQ(p[i], 0) << i;
  memset(p, 0xA5, 262144);
  os_pagefree(p, 64);
  EXPECT_EQ(os_pagesheld(), held);
}

// The middle of a block leaves RAM and reads as zero; the pages beside it
// keep their bytes, and the block stays mapped and held. A refused release
// changes nothing.
TEST(os_system, released_pages_leave_ram_and_read_as_zero) {
  u64 held = os_pagesheld();
  const u32 pages = 8192;  // 32 MB, far above what the process's RAM wavers by
  u8* p = static_cast<u8*>(os_pagealloc(pages));
  ASSERT_NE(p, nullptr);
  const u64 before = os_residentbytes();
  ASSERT_GT(before, 0u);
  // Untouched pages take no RAM, so the block has to be written before its release can show. Of
  // the 32 MB, 30 are demanded both ways, which leaves 2 MB for other changes in the process.
  memset(p, 0xA5, pages * 4096ull);
  const u64 touched = os_residentbytes();
  EXPECT_GE(touched, before + 30ull * 1024 * 1024);
  os_fault_set(OS_FAULT_PAGERELEASE, 1);
  // Starting one page in and covering two pages fewer leaves out the first and the last page,
  // whose bytes are checked below.
  EXPECT_FALSE(os_pagerelease(p + 4096, pages - 2));
  EXPECT_EQ(p[4096], 0xA5);
  // The switch is still at 1 here: it refuses the first release only, and the same request now
  // goes through.
  EXPECT_TRUE(os_pagerelease(p + 4096, pages - 2));
  os_fault_set(OS_FAULT_PAGERELEASE, 0);
  EXPECT_LE(os_residentbytes(), touched - 30ull * 1024 * 1024);
  EXPECT_EQ(p[4095], 0xA5);
  EXPECT_EQ(p[(pages - 1) * 4096ull], 0xA5);
  // The or of a page's first and last byte is 0 only if both are, which checks each released page
  // without reading all of it.
  for (u64 i = 4096; i < (pages - 1) * 4096ull; i += 4096) ASSERT_EQ(p[i] | p[i + 4095], 0) << i;
  EXPECT_EQ(os_pagesheld(), held + pages);
  EXPECT_TRUE(mapped_exactly(p, pages * 4096ull));
  os_pagefree(p, pages);
  EXPECT_EQ(os_pagesheld(), held);
}

// Each page a thread touches for the first time is a fault; touched again,
// none.
TEST(os_system, page_faults_count_the_pages_first_touched) {
  u8* p = static_cast<u8*>(os_pagealloc(64));
  ASSERT_NE(p, nullptr);
  const u64 before = os_pagefaults();
  for (u32 i = 0; i < 64; i++) p[i * 4096] = 1;
  const u64 touched = os_pagefaults();
  for (u32 i = 0; i < 64; i++) p[i * 4096] = 2;
  // Only a lower bound, as other work may fault too; the second round allows up to 3 such strays.
  EXPECT_GE(touched - before, 64u);
  EXPECT_LT(os_pagefaults() - touched, 4u);
  os_pagefree(p, 64);
}

TEST(os_system, many_blocks_leave_no_mapping_behind) {
  u64 held = os_pagesheld();
  void* blocks[40];
  for (u32 i = 0; i < 40; i++) {
    // Sizes vary from 1 to 97 pages: i = 8 gives 104 % 97 = 7, so 8 pages. The free below has to
    // compute the same number.
    blocks[i] = os_pagealloc(1 + i * 13 % 97);
    ASSERT_NE(blocks[i], nullptr);
    static_cast<u8*>(blocks[i])[0] = 1;
    EXPECT_TRUE(mapped_exactly(blocks[i], (1 + i * 13 % 97) * 4096ull));
  }
  for (u32 i = 0; i < 40; i++) os_pagefree(blocks[i], 1 + i * 13 % 97);
  for (u32 i = 0; i < 40; i++) EXPECT_FALSE(mapped_exactly(blocks[i], 1)) << i;
  EXPECT_EQ(os_pagesheld(), held);
}

TEST(os_system, large_blocks_start_on_a_huge_page_boundary) {
  u64 held = os_pagesheld();
  // 512 pages are exactly one huge page of 2 MB. The other two are no multiples of it: 2049 pages
  // are four huge pages and one small page.
  for (u32 pages : {512u, 700u, 2049u}) {
    u8* p = static_cast<u8*>(os_pagealloc(pages));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % (2u << 20), 0u) << pages;
    EXPECT_TRUE(mapped_exactly(p, pages * 4096ull)) << pages;
    EXPECT_EQ(p[0], 0);
    EXPECT_EQ(p[pages * 4096ull - 1], 0);
    p[0] = p[pages * 4096ull - 1] = 1;
    os_pagefree(p, pages);
    EXPECT_FALSE(mapped_exactly(p, 1)) << pages;
    // The last byte is probed as well, because a free with too short a length would leave the tail
    // mapped.
    EXPECT_FALSE(mapped_exactly(p + pages * 4096ull - 1, 1)) << pages;
  }
  EXPECT_EQ(os_pagesheld(), held);
}

TEST(os_system, page_length_is_computed_in_64_bits) {
  // 2^20 pages are 4 GiB: the length must not wrap to 0.
  u8* p = static_cast<u8*>(os_pagealloc(1u << 20));
  if (p == nullptr) GTEST_SKIP() << "the system refuses 4 GiB of address space";
  EXPECT_TRUE(mapped_exactly(p, 1ull << 32));
  // Reaches the far end of the block; only the touched part needs RAM, not the whole 4 GiB.
  p[(1ull << 32) - 1] = 7;
  os_pagefree(p, 1u << 20);
  EXPECT_FALSE(mapped_exactly(p, 4096));
}

TEST(os_system, injected_failure_refuses_the_nth_request_and_later_ones) {
  os_pagefail_set(2);
  void* a = os_pagealloc(1);
  void* b = os_pagealloc(1);
  void* c = os_pagealloc(1);
  // Cleared before the checks and before d, which shows that requests succeed again. While the
  // switch is at 2, a is request 1 and passes, b is request 2 and fails, and so does c.
  os_pagefail_set(0);
  void* d = os_pagealloc(1);
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(c, nullptr);
  EXPECT_NE(d, nullptr);
  os_pagefree(a, 1);
  os_pagefree(d, 1);
}

TEST(os_system, ids_and_sleep) {
  EXPECT_EQ(os_processid(), static_cast<u32>(getpid()));
  EXPECT_EQ(os_threadid(), os_processid());  // the main thread
  u32 other = 0;
  std::thread t([&] { other = os_threadid(); });
  // The join has to come before other is read, since the thread writes it without a lock.
  t.join();
  EXPECT_NE(other, os_threadid());
  EXPECT_NE(other, 0u);
  os_sleep(0);
  os_sleep(1);
  os_trimworkingset();
}

static int fake_present() { return 42; }

TEST(os_system, optional_functions) {
  os_optfunc real{"libc.so.6", "getpid", {nullptr}, {0}};
  auto fn = reinterpret_cast<pid_t (*)()>(os_optfunc_get(&real));
  ASSERT_NE(fn, nullptr);
  EXPECT_EQ(fn(), getpid());
  EXPECT_EQ(os_optfunc_get(&real), reinterpret_cast<void*>(fn));  // kept once found

  // The switch wins even over a function that was already found, and lifting it makes the function
  // available again.
  os_optfunc_setmissing(&real, true);
  EXPECT_EQ(os_optfunc_get(&real), nullptr);
  EXPECT_FALSE(os_optfunc_available(&real));
  os_optfunc_setmissing(&real, false);
  EXPECT_TRUE(os_optfunc_available(&real));

  // A library or symbol that is not there: no abort, NULL on every call.
  os_optfunc nolib{"libzidir3-not-there.so.9", "f", {nullptr}, {0}};
  EXPECT_EQ(os_optfunc_get(&nolib), nullptr);
  EXPECT_EQ(os_optfunc_get(&nolib), nullptr);
  os_optfunc nosym{"libc.so.6", "zidir3_not_a_symbol", {nullptr}, {0}};
  EXPECT_EQ(os_optfunc_get(&nosym), nullptr);

  // Part of the system: present unless forced missing.
  os_optfunc builtin{nullptr, "fake", {reinterpret_cast<void*>(&fake_present)}, {0}};
  // There is no library to load here: the pointer given at the start is itself the answer.
  EXPECT_EQ(os_optfunc_get(&builtin), reinterpret_cast<void*>(&fake_present));
  os_optfunc_setmissing(&builtin, true);
  EXPECT_FALSE(os_optfunc_available(&builtin));
}
