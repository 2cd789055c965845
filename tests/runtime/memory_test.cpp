/*
 * Checks the memory manager by looking straight into its tables: where blocks land, what sizes
 * they get, which log lines appear and how free regions merge. Fixture tests share the object m,
 * while the others create one and end it with memory_freemem. The small helpers below scan the
 * used and empty lists, so expectations about exact placement are skipped or compiled out in the
 * malloc build. For the region lists the results are compared with a plain second implementation
 * and with an object that has no index. Tests that change g_rt put its fields back, because it is
 * global to the whole test program.
 */
#include "runtime/memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "runtime/os/os_system.h"
#include "runtime/rtctx.h"
#include "support/memcheck.h"
#include "support/memhooks.h"

using memory_test = memhooks_fixture;

static u64 adr(const void* p) { return static_cast<u64>(reinterpret_cast<uintptr_t>(p)); }

// Scans all usedcap slots, because free records (adr 0) may lie between taken ones. Only the exact
// start of a block matches, and null must not be passed: it would match the first free record.
static const memrec* used_record(memory* m, const void* p) {
  for (u32 i = 0; i < m->usedcap; i++)
    if (m->used[i]->adr == adr(p)) return m->used[i];
  return nullptr;
}

// emptycount is only an upper bound for the number of regions, since slots below it may hold
// vacant records; those are left out here.
static u32 regions(memory* m) {
  u32 n = 0;
  for (u32 i = 0; i < m->emptycount; i++) n += !memory_isvacant(m->emptylist[i]);
  return n;
}

// The offsets follow from the table sizes: 16 OS-block records of 16 bytes fill 0 to 256, 32 used
// pointers fill 256 to 512, and 16 empty-list pointers end at 640. A change of any initial
// capacity or record size moves everything behind it, and the numbers here must move along.
TEST_F(memory_test, new_object_lays_its_tables_into_the_first_block) {
  MEMHOOKS_SKIP_IF_MALLOC();
  u8* b = reinterpret_cast<u8*>(m.osblocks);
  EXPECT_EQ(m.pages, 4u);
  EXPECT_EQ(m.initsize, 16384u);
  EXPECT_EQ(m.config2, 65536u);
  EXPECT_EQ(m.osblockcount, 1u);
  EXPECT_EQ(m.osblocks[0].adr, adr(b));
  EXPECT_EQ(m.osblocks[0].size, 4u);
  EXPECT_EQ(reinterpret_cast<u8*>(m.used), b + 256);
  EXPECT_EQ(reinterpret_cast<u8*>(m.emptylist), b + 512);
  EXPECT_EQ(m.emptycap, 16u);
  EXPECT_EQ(m.usedcap, 32u);
  // The tables are dynamic blocks in this order, then the scratch table.
  EXPECT_EQ(m.used[0]->adr, adr(b));
  EXPECT_EQ(m.used[0]->size, 256u);
  EXPECT_EQ(m.used[1]->adr, adr(b + 512));
  EXPECT_EQ(m.used[1]->size, 128u);
  EXPECT_EQ(m.used[2]->adr, adr(b + 256));
  EXPECT_EQ(m.used[2]->size, 256u);
  EXPECT_EQ(m.used[3]->adr, adr(m.buf1k));
  // An address of 0 marks a used record as free, so this shows that the four blocks above are the
  // only ones entered.
  EXPECT_EQ(m.used[4]->adr, 0u);
  // 512 bytes of used records, 240 of vacant empty records, two buffers.
  EXPECT_EQ(reinterpret_cast<u8*>(m.used[0]), b + 656);
  EXPECT_EQ(reinterpret_cast<u8*>(m.emptylist[1]), b + 656 + 512);
  EXPECT_EQ(m.buf1k[0], reinterpret_cast<char*>(b + 656 + 512 + 240 + 16));
  EXPECT_EQ(m.buf1k[1], m.buf1k[0] + 1024);
  EXPECT_EQ(m.buf1kcount, 2u);
  EXPECT_EQ(m.buf1kinuse, 0);
  EXPECT_EQ(regions(&m), 1u);
  // What the tables and buffers leave over is one region: 16384 - 3472 = 12912 bytes.
  EXPECT_EQ(m.emptylist[0]->size, 16384u - 656 - 512 - 240 - 16 - 2048);
}

TEST_F(memory_test, sizes_round_to_16) {
  MEMHOOKS_SKIP_IF_MALLOC();
  struct {
    u32 request, taken;
  } rows[] = {{0, 16}, {1, 16}, {16, 16}, {17, 32}, {100, 112}};
  for (auto& r : rows) {
    u8* a = static_cast<u8*>(memory_alloc(&m, r.request));
    u8* b = static_cast<u8*>(memory_alloc(&m, 1));
    // The distance equals the size taken only because b is cut directly behind a. For a request of
    // 100 it is 112, which is 7 units of 16.
    EXPECT_EQ(static_cast<u32>(b - a), r.taken) << r.request;
    EXPECT_EQ(used_record(&m, a)->size, r.taken);
    memory_free(&m, b);
    memory_free(&m, a);
  }
}

// A request of 0 bytes gets an address of its own from every allocator, so
// that giving one block back can never give back another that shares it.
TEST_F(memory_test, zero_size_requests_never_share_an_address) {
  pool pl;
  pool_init(&pl, &m);
  struct {
    const char* name;
    std::function<void*()> get;
    std::function<void(void*)> put;  // empty: freed with the whole
  } kinds[] = {
      {"alloc", [&] { return memory_alloc(&m, 0); }, [&](void* p) { memory_free(&m, p); }},
      {"allocz", [&] { return memory_allocz(&m, 0); }, [&](void* p) { memory_free(&m, p); }},
      {"static", [&] { return memory_allocstatic(&m, 0); }, nullptr},
      {"tmalloc", [&] { return memory_tmalloc(&m, 0); }, [&](void* p) { memory_tfree(&m, p); }},
      {"pool", [&] { return pool_alloc(&pl, 0); }, nullptr},
  };
  // Taken after pool_init but before the first allocation, so the count at the end shows whether
  // the pool and the temporary blocks gave everything back.
  u32 before = memory_liveblocks(&m);
  for (auto& k : kinds) {
    SCOPED_TRACE(k.name);
    void* a = k.get();
    void* b = k.get();
    void* other = memory_alloc(&m, 24);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_NE(a, other);
    EXPECT_NE(b, other);
    // The pattern reveals a zero-size block that overlaps its neighbour: if releasing a or b
    // touched these 24 bytes, the check after the releases would fail.
    memset(other, 0x77, 24);
    if (k.put) {
      k.put(a);
      // b is still a block of its own: it can be given back once.
      memhooks_capture cap;
      // Giving back an unknown address does not crash but writes a "not found" line, so the
      // captured log is the only sign that releasing a had taken b along.
      k.put(b);
      EXPECT_EQ(cap.text().find("not found"), std::string::npos) << cap.text();
    }
    EXPECT_TRUE(std::all_of(static_cast<u8*>(other), static_cast<u8*>(other) + 24, [](u8 c) { return c == 0x77; }));
    memory_free(&m, other);
    // Clears what is left of the temporary blocks before the check, so that each kind starts
    // without leftovers of the one before.
    memory_tpurge(&m);
    EXPECT_EQ(memory_check(&m), nullptr) << memory_check(&m);
  }
  // A block never shrinks: resizing to 0 keeps it where it is.
  void* p = memory_alloc(&m, 40);
  EXPECT_EQ(memory_realloc(&m, p, 0), p);
  memory_free(&m, p);
  pool_freeall(&pl);
  // The two static blocks taken in the loop still exist here, so this also expects
  // memory_liveblocks to leave static blocks out of its count.
  EXPECT_EQ(memory_liveblocks(&m), before);
}

// Pages held after each request, from an object of 4 pages.
TEST(memory_growth, pages_grow_to_64_then_multiples_of_256) {
  // First row: 20000 bytes need 5 pages, 4 + 5 = 9 grows to 64. The next 25 pages fit into the 60
  // new ones. 250000 bytes need 62 pages, more than the 30 left, and 64 + 62 = 126 grows to 256.
  // In the second row 64 + 300 = 364 grows to 512.
  MEMHOOKS_SKIP_IF_MALLOC();
  struct {
    std::vector<u32> requests;  // bytes, kept allocated
    std::vector<u32> pages;
  } rows[] = {
      {{20000, 100000, 250000}, {64, 64, 256}},
      {{20000, 300 * 4096}, {64, 512}},
      {{64 * 4096}, {256}},           // needs 68 pages: 64 or more rounds to 256
      {{59 * 4096, 4096}, {64, 64}},  // 4 + 59 = 63 -> 64, the rest fits
  };
  for (auto& row : rows) {
    memory m;
    memory_create(&m);
    for (size_t i = 0; i < row.requests.size(); i++) {
      void* p = memory_alloc(&m, row.requests[i]);
      ASSERT_NE(p, nullptr);
      // Writes the whole request, so that a block reaching beyond its pages would damage a table
      // or fault before memory_check looks.
      memset(p, 0x5A, row.requests[i]);
      EXPECT_EQ(m.pages, row.pages[i]) << "request " << i << " of " << row.requests[i];
      EXPECT_EQ(memory_check(&m), nullptr) << memory_check(&m);
    }
    memory_freemem(&m);
  }
}

TEST_F(memory_test, neighbours_freed_in_either_order_become_one_region) {
  MEMHOOKS_SKIP_IF_MALLOC();
  for (int order = 0; order < 2; order++) {
    u8* a = static_cast<u8*>(memory_alloc(&m, 64));
    u8* b = static_cast<u8*>(memory_alloc(&m, 64));
    u8* c = static_cast<u8*>(memory_alloc(&m, 64));  // keeps b off the big region
    ASSERT_EQ(b, a + 64);
    // Round 0 frees a and then b, round 1 b and then a, so the merge is tried both with the region
    // before and with the region behind the freed block.
    memory_free(&m, order ? b : a);
    memory_free(&m, order ? a : b);
    memory_tidyempty(&m);
    // The size is only checked when a region starts at a; without this flag a missing region would
    // pass unnoticed.
    bool found = false;
    for (u32 i = 0; i < m.emptycount; i++) {
      memrec* r = m.emptylist[i];
      if (!memory_isvacant(r) && r->adr == adr(a)) {
        EXPECT_EQ(r->size, 128u) << order;
        found = true;
      }
    }
    EXPECT_TRUE(found) << order;
    memory_free(&m, c);
    memory_tidyempty(&m);
    // One tidy joins only every second pair of touching regions, so a second one is needed before
    // a single region can be expected. That also gives the next round the same start as this one.
    memory_tidyempty(&m);
    EXPECT_EQ(regions(&m), 1u) << order;
  }
}

// Returns the size of the region that starts exactly at p, or 0 if none does. A region swallowed
// by the one before it therefore reads as 0.
static u32 region_at(memory* m, const void* p) {
  for (u32 i = 0; i < m->emptycount; i++)
    if (!memory_isvacant(m->emptylist[i]) && m->emptylist[i]->adr == adr(p)) return m->emptylist[i]->size;
  return 0;
}

TEST_F(memory_test, tidy_merges_two_of_three_touching_regions_per_pass) {
  MEMHOOKS_SKIP_IF_MALLOC();
  u8* p[4];
  for (auto& q : p) q = static_cast<u8*>(memory_alloc(&m, 32));
  // Three touching regions entered without the merge of a free; the fourth
  // block keeps them off the big region.
  u32 k = m.emptycount;
  for (u32 i = 0; i < 3; i++) {
    // Turns the block into free space by hand: its used record is cleared and the region is
    // entered below. A memory_free would merge at once and leave the tidy nothing to do.
    const_cast<memrec*>(used_record(&m, p[i]))->adr = 0;
    // The regions go in with the highest address first, so the pass can only find the neighbours
    // after sorting by address. The slots behind emptycount already point to records, which is why
    // they can be written before the count is raised.
    m.emptylist[k + i]->adr = adr(p[2 - i]);
    m.emptylist[k + i]->size = 32;
  }
  m.emptycount += 3;
  memory_tidyempty(&m);
  // The first two regions join to 32 + 32 = 64. The pass then goes on behind the joined pair, so
  // the third region is not compared with it until the next tidy, which makes 96.
  EXPECT_EQ(region_at(&m, p[0]), 64u);
  EXPECT_EQ(region_at(&m, p[2]), 32u);
  memory_tidyempty(&m);
  EXPECT_EQ(region_at(&m, p[0]), 96u);
  EXPECT_EQ(region_at(&m, p[2]), 0u);
  // Sorted by size, vacant records last.
  for (u32 i = 1; i < m.emptycount; i++) EXPECT_LE(m.emptylist[i - 1]->size, m.emptylist[i]->size);
  memory_free(&m, p[3]);
}

TEST_F(memory_test, realloc_keeps_or_moves_the_block_with_its_bytes) {
  u8* a = static_cast<u8*>(memory_alloc(&m, 40));
  memhooks_fill(a, 40, 1);
  EXPECT_EQ(memory_realloc(&m, a, 10), a);  // never shrinks
  EXPECT_EQ(memory_realloc(&m, a, 40), a);
  EXPECT_TRUE(memhooks_holds(a, 40, 1));
#ifndef ZIDIR3_MALLOC_MEMORY
  // Last block before the big region: grows in place.
  EXPECT_EQ(memory_realloc(&m, a, 400), a);
  EXPECT_EQ(used_record(&m, a)->size, 400u);
  u8* b = static_cast<u8*>(memory_alloc(&m, 16));
  EXPECT_EQ(b, a + 400);
  memory_free(&m, b);
#endif
  // Sits directly behind a, so the block can no longer grow in place and the realloc to 5000 has
  // to move it.
  u8* blocker = static_cast<u8*>(memory_alloc(&m, 16));
  u8* moved = static_cast<u8*>(memory_realloc(&m, a, 5000));
  ASSERT_NE(moved, nullptr);
  EXPECT_NE(moved, a);
  // Only the first 40 bytes were ever filled, so only those can be compared, although the block
  // had grown since.
  EXPECT_TRUE(memhooks_holds(moved, 40, 1));
  memset(moved, 1, 5000);
  memory_free(&m, blocker);
  memory_free(&m, moved);
}

TEST_F(memory_test, unknown_pointers_are_logged_and_change_nothing) {
  u8* a = static_cast<u8*>(memory_alloc(&m, 64));
  memhooks_fill(a, 64, 3);
  char* s = memory_strdup(&m, "static text");
  memhooks_capture cap;
  // a + 16 lies inside a live block but is not its start. Blocks are found by their exact start
  // address only, so this must count as unknown.
  memory_free(&m, a + 16);
  memory_free(&m, s);  // a static block cannot be freed
  void* r = memory_realloc(&m, a + 16, 100);
  std::string out = cap.text();
  EXPECT_EQ(r, nullptr);
  char expect[200];
  snprintf(expect, sizeof(expect), "!! adr not found: free %llX this=%llX tid=%u\n", (unsigned long long)adr(a + 16),
           (unsigned long long)adr(&m), os_threadid());
  EXPECT_NE(out.find(expect), std::string::npos) << out;
  snprintf(expect, sizeof(expect), "realloc not found %llX\n", (unsigned long long)adr(a + 16));
  EXPECT_NE(out.find(expect), std::string::npos) << out;
  EXPECT_TRUE(memhooks_holds(a, 64, 3));
  EXPECT_STREQ(s, "static text");
  EXPECT_EQ(memory_check(&m), nullptr);
  memory_free(&m, a);
}

TEST_F(memory_test, strdup_cuts_at_999_characters) {
  std::string t(1200, 'x');
  char* s = memory_strdup(&m, t.c_str());
  // 999 characters and the terminating zero make 1000 bytes. The 1200 characters given are cut
  // without an error.
  EXPECT_EQ(strlen(s), 999u);
  EXPECT_STREQ(memory_strdup(&m, ""), "");
}

TEST(memory_new, object_lives_in_its_own_block_and_goes_with_it) {
  u64 held = os_pagesheld();
  u32 total = memory_totalpages.load();
  memory* m = memory_new();
  ASSERT_NE(m, nullptr);
  // 100000 bytes cannot fit into the first block of 16384, so memory_freemem has more than one OS
  // block to give back.
  void* big = memory_alloc(m, 100000);  // a second OS block
  ASSERT_NE(big, nullptr);
#ifndef ZIDIR3_MALLOC_MEMORY
  u64 a = adr(m);
  EXPECT_TRUE(a >= m->osblocks[0].adr && a < m->osblocks[0].adr + 4 * 4096);
  EXPECT_EQ(memory_totalpages.load(), total + m->pages);
  EXPECT_GE(memory_peakpages.load(), memory_totalpages.load());
#endif
  EXPECT_EQ(memory_check(m), nullptr);
  // The object lies inside the block that is released here, so m must not be read afterwards. That
  // is why the page counts to compare with were stored before memory_new.
  memory_freemem(m);
  EXPECT_EQ(os_pagesheld(), held);
  EXPECT_EQ(memory_totalpages.load(), total);
}

TEST(memory_fill, fills_exactly_count_elements_at_any_alignment) {
  alignas(16) u8 buf[256];
  for (u32 off = 0; off < 4; off++) {
    for (u32 count : {0u, 1u, 3u, 5u, 8u, 17u, 33u}) {
      memset(buf, 0xEE, sizeof(buf));
      // The count is in elements, not bytes, and the target may be aligned to 2 bytes only. The
      // values are read back with memcpy because a direct u32 load from such an address would not
      // be allowed.
      memory_fill32(nullptr, buf + 2 * off, 0x11223344, count);
      for (u32 i = 0; i < count; i++) {
        u32 v;
        memcpy(&v, buf + 2 * off + 4 * i, 4);
        ASSERT_EQ(v, 0x11223344u) << off << " " << count;
      }
      // The 0xEE background makes a single byte written too far visible. With count 0 this is the
      // first byte of the target itself, so it also proves that nothing was written.
      ASSERT_EQ(buf[2 * off + 4 * count], 0xEE);
      if (off) {
        ASSERT_EQ(buf[2 * off - 1], 0xEE);
      }

      memset(buf, 0xEE, sizeof(buf));
      memory_fill16(nullptr, buf + 2 * off, 0xABCD, count);
      for (u32 i = 0; i < count; i++) {
        u16 v;
        memcpy(&v, buf + 2 * off + 2 * i, 2);
        ASSERT_EQ(v, 0xABCD);
      }
      ASSERT_EQ(buf[2 * off + 2 * count], 0xEE);

      memset(buf, 0xEE, sizeof(buf));
      memory_fill8(nullptr, buf + off, 0x42, count * 3);
      // Starts one byte behind the end of the 0x42 fill. With count 5 the fill covers 15 bytes,
      // byte 15 stays 0xEE, the zeros cover 16 to 25 and byte 26 is 0xEE again, all counted from
      // off.
      memory_zero(nullptr, buf + off + count * 3 + 1, count * 2);
      for (u32 i = 0; i < count * 3; i++) ASSERT_EQ(buf[off + i], 0x42);
      ASSERT_EQ(buf[off + count * 3], 0xEE);
      for (u32 i = 0; i < count * 2; i++) ASSERT_EQ(buf[off + count * 3 + 1 + i], 0);
      ASSERT_EQ(buf[off + count * 5 + 1], 0xEE);
    }
  }
}

TEST(memory_logs, switches_write_the_block_lines) {
  memhooks_capture cap;
  // Must be set before memory_create, which already writes the first of the expected lines.
  g_rt.dbgflags.memory = 1;
  g_rt.dbgflags.systemmemory = 1;
  memory m;
  memory_create(&m);
  void* p = memory_alloc(&m, 20);
  memory_free(&m, p);
  memory_freemem(&m);
  g_rt.dbgflags.memory = 0;
  g_rt.dbgflags.systemmemory = 0;
  std::string out = cap.text();
  char line[200];
  snprintf(line, sizeof(line), "memory created this=%llX\n", (unsigned long long)adr(&m));
  EXPECT_NE(out.find(line), std::string::npos) << out;
  // The log shows the rounded size: 20 bytes requested are 32 taken.
  snprintf(line, sizeof(line), "memory getmem this=%llX s=32 ptr=%llX static=0\n", (unsigned long long)adr(&m),
           (unsigned long long)adr(p));
  EXPECT_NE(out.find(line), std::string::npos) << out;
  snprintf(line, sizeof(line), "memory free   this=%llX s=32 ptr=%llX\n", (unsigned long long)adr(&m),
           (unsigned long long)adr(p));
  EXPECT_NE(out.find(line), std::string::npos) << out;
  snprintf(line, sizeof(line), "memory freemem this=%llX\n", (unsigned long long)adr(&m));
  EXPECT_NE(out.find(line), std::string::npos) << out;
#ifndef ZIDIR3_MALLOC_MEMORY
  // 16kb is the first block of 4 pages. The text ends at "ptr=" because only the start of the line
  // is compared.
  snprintf(line, sizeof(line), "systemmemory get  this=%llX 16kb ptr=", (unsigned long long)adr(&m));
  EXPECT_NE(out.find(line), std::string::npos) << out;
  snprintf(line, sizeof(line), "systemmemory free this=%llX 16kb ptr=", (unsigned long long)adr(&m));
  EXPECT_NE(out.find(line), std::string::npos) << out;
#endif
}

// A request of exactly the pages a new block gets, at the moment the
// OS-block table is full and no region can take the grown table: the table
// goes into the new block, which must have room for both.
TEST(memory_growth, new_block_has_room_for_the_grown_block_table) {
  MEMHOOKS_SKIP_IF_MALLOC();
  memory m;
  memory_create(&m);
  std::vector<void*> held;
  while (m.osblockcount < m.osblockcap) held.push_back(memory_alloc(&m, 255 * 4096));
  ASSERT_EQ(m.osblockcap, 16u);
  // Use up every region so that nothing holds 512 bytes.
  for (bool big = true; big;) {
    big = false;
    for (u32 i = 0; i < m.emptycount && !big; i++)
      big = !memory_isvacant(m.emptylist[i]) && m.emptylist[i]->size >= 512;
    // 256 bytes always fit the region of 512 or more just found, so this uses up space without
    // needing a new OS block, which would spoil the full block table.
    if (big) memory_allocstatic(&m, 256);
  }
  for (u32 i = 0; i < m.emptycount; i++) ASSERT_TRUE(memory_isvacant(m.emptylist[i]) || m.emptylist[i]->size < 512);
  u32 pages = m.pages;
  // Rounds the pages held up to a multiple of 256 and adds one more step. With 4096 pages held, n
  // is 4352 - 4096 = 256: the request alone would fill the new block to the last byte, leaving
  // nothing for the grown table of 32 * 16 = 512 bytes.
  u32 n = ((pages + 255) / 256 * 256 + 256) - pages;  // what the block would get for the request alone
  u8* p = static_cast<u8*>(memory_alloc(&m, n * 4096));
  ASSERT_NE(p, nullptr);
  memset(p, 0x33, static_cast<size_t>(n) * 4096);
  EXPECT_EQ(m.osblockcap, 32u);
  EXPECT_EQ(memory_check(&m), nullptr) << memory_check(&m);
  memrec* last = &m.osblocks[m.osblockcount - 1];
  // The request must end within the newest OS block. Had the table been placed there without extra
  // room, p would reach beyond the end.
  EXPECT_GE(last->adr + last->size * 4096ull, reinterpret_cast<uintptr_t>(p) + n * 4096ull);
  memory_freemem(&m);
}

// The tidy as neighbour swapping would do it: sort by adr, one merge pass,
// sort by size. The manager's stable sort must give the same list.
static void tidy_reference(std::vector<memrec>& l) {
  auto bubble = [&](bool bysize) {
    for (bool swapped = true; swapped;) {
      swapped = false;
      for (size_t i = 1; i < l.size(); i++) {
        // Strictly greater, so equal keys are never swapped. This keeps their order, as a stable
        // sort does, and lets the loop come to an end.
        bool gt = bysize ? l[i - 1].size > l[i].size : l[i - 1].adr > l[i].adr;
        if (gt) {
          std::swap(l[i - 1], l[i]);
          swapped = true;
        }
      }
    }
  };
  bubble(false);
  for (size_t i = 1; i < l.size(); i++) {
    memrec& a = l[i - 1];
    memrec b = l[i];
    if (memory_isvacant(&a) || memory_isvacant(&b) || a.adr + a.size != b.adr) continue;
    a.size += b.size;
    // Removing the second region moves the next one into slot i, and the loop then goes on with i
    // + 1. For touching A, B, C this leaves A+B and C unmerged, which is the behaviour the manager
    // must match.
    l.erase(l.begin() + static_cast<long>(i));
    // Keeps the list at its old length, as the manager turns the freed record into a vacant one
    // instead of shortening its list.
    l.push_back({MEMORY_VACANTADR, MEMORY_VACANTSIZE, 0});
  }
  bubble(true);
}

TEST(memory_tidy, same_list_as_neighbour_swapping) {
  MEMHOOKS_SKIP_IF_MALLOC();
  std::mt19937 rng(7);
  for (int round = 0; round < 300; round++) {
    u32 n = 1 + rng() % 60;
    std::vector<memrec> recs(n);
    u64 at = 0x10000;
    for (auto& r : recs) {
      if (rng() % 5 == 0) {
        memory_setvacant(&r);
        continue;
      }
      r.size = 16 * (1 + rng() % 6);  // equal sizes are common
      r.adr = at;
      // About one region in three touches the next one; the others keep a gap of 16 bytes and must
      // never be merged.
      at += r.size + (rng() % 3 == 0 ? 0 : 16);  // touching or not
    }
    std::shuffle(recs.begin(), recs.end(), rng);
    std::vector<memrec*> slots(n);
    for (u32 i = 0; i < n; i++) slots[i] = &recs[i];
    // A bare object with nothing but the empty list. Its records belong to the vectors of this
    // round, so it is neither created nor passed to memory_freemem.
    memory fake{};
    fake.emptylist = slots.data();
    fake.emptycap = fake.emptycount = n;
    // Copied before the tidy runs, because memory_tidyempty changes the records in recs through
    // the slots.
    std::vector<memrec> want(recs);
    tidy_reference(want);
    memory_tidyempty(&fake);
    for (u32 i = 0; i < n; i++) {
      // Compared slot by slot, so the order among regions of equal size counts too, not just which
      // regions exist.
      ASSERT_EQ(slots[i]->adr, want[i].adr) << "round " << round << " slot " << i;
      ASSERT_EQ(slots[i]->size, want[i].size) << "round " << round << " slot " << i;
    }
  }
}

// The index that speeds up the searches must never change a decision: the
// same seeded work on an object with it and on one without gives the same
// blocks at the same places and the same lists, slot for slot. A first block
// large enough for all of it keeps both objects' addresses comparable. The
// clock stands still, so that compaction trims (and merges the regions) at
// the same steps for both.
TEST(memory_index, same_blocks_and_lists_with_and_without_it) {
  MEMHOOKS_SKIP_IF_MALLOC();
  testutil_stillclock clock(1000);
  // The setting is global and read when an object is created, so it is raised only around the two
  // memory_create calls. 8 << 20 is 8 MB.
  u32 initsize = g_rt.meminitsize;
  g_rt.meminitsize = 8 << 20;
  memory a, b;
  memory_create(&a);
  memory_create(&b);
  g_rt.meminitsize = initsize;
  // Keeps b from ever building an index. It has to be set before the first allocation; the last
  // checks confirm that b.index stayed null.
  b.indextried = MEMORY_NOINDEX;
  u64 base[2] = {a.osblocks[0].adr, b.osblocks[0].adr};
  // The two objects lie at different addresses, so places are compared as offsets from the first
  // OS block. Null becomes a value of its own and matches only null.
  auto off = [&](int k, const void* p) { return p == nullptr ? ~0ull : adr(p) - base[k]; };
  auto lists = [&](int k, memory* m) {
    memory_syncempty(m);
    std::vector<u64> v{m->emptycount, m->usedcap, m->tmpcount};
    for (u32 i = 0; i < m->emptycount; i++) {
      memrec* r = m->emptylist[i];
      // Vacant and free records hold fixed markers instead of addresses. Taking the base off them
      // would give different numbers for the two objects, so they are mapped to common values.
      v.push_back(memory_isvacant(r) ? ~0ull : r->adr - base[k]);
      v.push_back(r->size);
    }
    for (u32 i = 0; i < m->usedcap; i++) {
      v.push_back(m->used[i]->adr == 0 ? 0 : m->used[i]->adr - base[k]);
      v.push_back(m->used[i]->size);
    }
    return v;
  };
  std::vector<void*> live[2], tmp[2];
  std::mt19937 rng(4711);
  bool indexed = false;
  for (int step = 0; step < 40000; step++) {
    // Phases of mostly frees leave runs of touching regions for the tidies.
    u32 op = rng() % 100, pick = rng(), n = rng() % 16 == 0 ? 600 + rng() % 6000 : 1 + rng() % 500;
    // Phases last 700 steps. In odd ones each op below 45 becomes a free (op 44 turns into 49), so
    // 85 of 100 steps free a block. In even ones 45 to 59 become 0 to 14, so 60 of 100 allocate.
    if (step / 700 % 2 == 1 && op < 45) op = 45 + op % 40;
    if (step / 700 % 2 == 0 && op >= 45 && op < 60) op -= 45;  // and of mostly new blocks
    void* got[2] = {};
    // The random numbers were drawn once before this loop, so both objects get the same operation.
    // Drawing inside it would give them different work.
    for (int k = 0; k < 2; k++) {
      memory* m = k == 0 ? &a : &b;
      std::vector<void*>& l = live[k];
      std::vector<void*>& t = tmp[k];
      if (op < 45 || l.empty()) {
        got[k] = memory_alloc(m, n);
        l.push_back(got[k]);
      } else if (op < 85) {
        size_t i = pick % l.size();
        memory_free(m, l[i]);
        l[i] = l.back();
        l.pop_back();
      } else if (op < 93) {
        size_t i = pick % l.size();
        got[k] = l[i] = memory_realloc(m, l[i], n + 200);
      } else if (op < 97) {
        // At most 8 temporary blocks live at once; when that is reached, the step releases one
        // instead, half of the time after shrinking it to 1 byte.
        if (t.size() < 8) {
          got[k] = memory_tmalloc(m, n * 4);
          t.push_back(got[k]);
        } else {
          size_t i = pick % t.size();
          if (pick & 1) memory_tshrink(m, t[i], 1);
          memory_tfree(m, t[i]);
          t[i] = t.back();
          t.pop_back();
        }
      } else if (op < 99) {
        got[k] = memory_allocstatic(m, n);
      } else {
        memory_compactmem(m);
        memory_tidyempty(m);
      }
    }
    // Operations that return nothing leave both entries null and compare equal. Checking after
    // every step names the first one where the two objects part.
    ASSERT_EQ(off(0, got[0]), off(1, got[1])) << "step " << step;
    indexed = indexed || a.index != nullptr;
    if (step % 97 == 0) {
      ASSERT_EQ(lists(0, &a), lists(1, &b)) << "step " << step;
      ASSERT_EQ(memory_check(&a), nullptr) << memory_check(&a) << " step " << step;
    }
  }
  // Without this the test would pass even if a never built an index and two plain objects had been
  // compared.
  EXPECT_TRUE(indexed);
  EXPECT_EQ(b.index, nullptr);
  EXPECT_EQ(lists(0, &a), lists(1, &b));
  memory_freemem(&a);
  memory_freemem(&b);
}
