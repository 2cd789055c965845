/*
 * Exercises the temporary blocks of a memory object: page-sized blocks tracked in the m.tmp table,
 * which stay cached there after memory_tfree until a purge. The tests call the allocator, then
 * compare the returned pointer with its slot in m.tmp, its used record and the list of empty
 * regions, and use memory_check to see that these still agree. One test follows compaction down to
 * the page counts held from the system. The last three read the text of the debug report, with
 * run-dependent addresses masked where whole text is compared.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>

#include "runtime/memory.h"
#include "runtime/os/os_system.h"
#include "runtime/strbuf.h"
#include "support/memcheck.h"
#include "support/memhooks.h"

using memory_tmp = memhooks_fixture;

// Finds the slot by exact start address, so a pointer into the middle of a block gives null.
// Purged slots have adr 0, so p must not be null itself.
static memtmprec* slot_of(memory* m, const void* p) {
  for (u32 i = 0; i < m->tmpcount; i++)
    if (m->tmp[i].adr == reinterpret_cast<uintptr_t>(p)) return &m->tmp[i];
  return nullptr;
}

TEST_F(memory_tmp, blocks_are_whole_pages_reused_by_best_fit) {
  void* a = memory_tmalloc(&m, 1);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(slot_of(&m, a)->size, 4096u);
  // tmpcount counts table slots, not blocks: one block taken, yet eight slots exist.
  EXPECT_EQ(m.tmpcount, 8u);
  memset(a, 1, 4096);
  memory_tfree(&m, a);
  // Freeing clears inuse but keeps the address in the slot, which is why the next request, 4000
  // bytes and so still one page, gets the same block.
  EXPECT_EQ(slot_of(&m, a)->inuse, 0);
  EXPECT_EQ(memory_tmalloc(&m, 4000), a);

  void* big = memory_tmalloc(&m, 8192);
  void* small = memory_tmalloc(&m, 100);
  memory_tfree(&m, big);
  memory_tfree(&m, small);
  // 3000 bytes fit both cached blocks, of 8192 and 4096 bytes; the smaller must win although the
  // larger was taken and freed first.
  EXPECT_EQ(memory_tmalloc(&m, 3000), small);
  EXPECT_EQ(memory_tmalloc(&m, 3000), big);           // the only cached one left
  memory_tfree(&m, reinterpret_cast<void*>(0x1234));  // unknown: nothing
  u8* z = static_cast<u8*>(memory_tmallocz(&m, 5000));
  for (u32 i = 0; i < 5000; i++) ASSERT_EQ(z[i], 0);
  memory_tfree(&m, a);
  memory_tfree(&m, big);
  memory_tfree(&m, small);
  memory_tfree(&m, z);
  // Every block is given back before the purge, so each slot must end up empty, which adr 0 marks.
  memory_tpurge(&m);
  for (u32 i = 0; i < m.tmpcount; i++) EXPECT_EQ(m.tmp[i].adr, 0u);
}

TEST_F(memory_tmp, table_grows_by_eight) {
  void* p[9];
  // Nine blocks are held at once, so none can be reused: eight fill the first slots and the ninth
  // forces the table from 8 to 16.
  for (auto& q : p) q = memory_tmalloc(&m, 10);
  EXPECT_EQ(m.tmpcount, 16u);
  for (auto& q : p) EXPECT_NE(slot_of(&m, q), nullptr);
  for (auto& q : p) memory_tfree(&m, q);
}

TEST_F(memory_tmp, trealloc) {
  u8* a = static_cast<u8*>(memory_tmalloc(&m, 100));
  // Fills the whole page, not just the 100 bytes asked for, so the later move can be checked over
  // 4096 bytes.
  memhooks_fill(a, 4096, 5);
  EXPECT_EQ(memory_trealloc(&m, a, 4096), a);
#ifndef ZIDIR3_MALLOC_MEMORY
  // Last block before the big region: grows in place.
  EXPECT_EQ(memory_trealloc(&m, a, 6000), a);
  // 6000 bytes round up to two pages. The slot and the used record each hold the size, and both
  // must change together.
  EXPECT_EQ(slot_of(&m, a)->size, 8192u);
  EXPECT_EQ(memory_findused(&m, a)->size, 8192u);
#endif
  void* blocker = memory_alloc(&m, 16);
  void* cached = memory_tmalloc(&m, 1);
  memory_tfree(&m, cached);
  // 20000 bytes round up to five pages, 20480 bytes, and the block has to move with its contents.
  u8* b = static_cast<u8*>(memory_trealloc(&m, a, 20000));
  ASSERT_NE(b, nullptr);
  EXPECT_NE(b, a);
  EXPECT_TRUE(memhooks_holds(b, 4096, 5));
  EXPECT_EQ(slot_of(&m, b)->size, 20480u);
  EXPECT_EQ(slot_of(&m, a), nullptr);       // the old block went back
  EXPECT_EQ(slot_of(&m, cached), nullptr);  // and the cache was purged
  memhooks_capture cap;
  // The address a left the table with the move, so the call returns null and logs the address,
  // which the search below expects in upper-case hex.
  EXPECT_EQ(memory_trealloc(&m, a, 100), nullptr);
  memory_tfree(&m, b);
  EXPECT_EQ(memory_trealloc(&m, b, 100), nullptr);  // not in use
  char line[100];
  snprintf(line, sizeof(line), "trealloc not found: %llX\n", (unsigned long long)reinterpret_cast<uintptr_t>(a));
  EXPECT_NE(cap.text().find(line), std::string::npos);
  memory_free(&m, blocker);
}

// Size of the empty region that starts exactly at p, or 0 when none does. Vacant entries of
// emptylist are skipped, as they describe no region.
static u32 region_at(memory* m, const void* p) {
  for (u32 i = 0; i < m->emptycount; i++)
    if (!memory_isvacant(m->emptylist[i]) && m->emptylist[i]->adr == reinterpret_cast<uintptr_t>(p))
      return m->emptylist[i]->size;
  return 0;
}

TEST_F(memory_tmp, tshrink_gives_the_tail_back) {
  MEMHOOKS_SKIP_IF_MALLOC();
  u8* a = static_cast<u8*>(memory_tmalloc(&m, 5 * 4096));
  // 5000 bytes need two of the five pages, so three pages, 12288 bytes, are cut off from a + 8192
  // on.
  memory_tshrink(&m, a, 5000);
  EXPECT_EQ(slot_of(&m, a)->size, 8192u);
  EXPECT_EQ(memory_findused(&m, a)->size, 8192u);
  // At least, not exactly, three pages: the tail may join an empty region behind it.
  EXPECT_GE(region_at(&m, a + 8192), 3u * 4096);
  EXPECT_EQ(memory_check(&m), nullptr);
  // 9000 bytes would need three pages and the block has two, so the size must stay.
  memory_tshrink(&m, a, 9000);  // not smaller: nothing
  EXPECT_EQ(slot_of(&m, a)->size, 8192u);
  memory_tshrink(&m, a + 16, 10);  // not a temporary block: nothing
  EXPECT_EQ(memory_check(&m), nullptr);
}

// No OS block but the first may lie wholly inside one region.
static bool no_empty_os_block(memory* m) {
  for (u32 b = 1; b < m->osblockcount; b++) {
    // An OS block's size is in pages; the ull factor makes the product 64 bits wide. The end is
    // exclusive.
    u64 start = m->osblocks[b].adr, end = start + m->osblocks[b].size * 4096ull;
    for (u32 i = 0; i < m->emptycount; i++) {
      memrec* r = m->emptylist[i];
      if (!memory_isvacant(r) && r->adr <= start && r->adr + r->size >= end) return false;
    }
  }
  return true;
}

TEST(memory_compact, gives_empty_os_blocks_back_but_never_the_first) {
  MEMHOOKS_SKIP_IF_MALLOC();
  // Both counters are process-wide, so they are read before the object exists and later checks
  // compare against these starting values.
  u64 held = os_pagesheld();
  u32 total = memory_totalpages.load();
  memory m;
  memory_create(&m);
  void* t = memory_tmalloc(&m, 1000);  // cached in the first block
  memory_tfree(&m, t);
  void* a = memory_alloc(&m, 100000);  // second OS block: 60 pages
  void* b = memory_alloc(&m, 900000);  // third: 448 pages
  ASSERT_EQ(m.osblockcount, 3u);
  memhooks_fill(b, 900000, 9);
  // Empties the second OS block while b keeps the third in use, so compaction can return 60 pages
  // and must leave 4 + 448.
  memory_free(&m, a);
  memory_compactmem(&m);
  EXPECT_EQ(memory_check(&m), nullptr) << memory_check(&m);
  EXPECT_EQ(m.osblockcount, 2u);
  EXPECT_EQ(m.pages, 4u + 448);
  EXPECT_EQ(os_pagesheld(), held + 4 + 448);
  EXPECT_EQ(memory_totalpages.load(), total + 4 + 448);
  EXPECT_TRUE(memhooks_holds(b, 900000, 9));
  for (u32 i = 0; i < m.tmpcount; i++) EXPECT_EQ(m.tmp[i].adr, 0u);  // purged

  memory_free(&m, b);
  memory_tidyempty(&m);
  memory_compactmem(&m);
  EXPECT_EQ(memory_check(&m), nullptr) << memory_check(&m);
  EXPECT_TRUE(no_empty_os_block(&m));
  EXPECT_EQ(m.osblockcount, 1u);
  EXPECT_EQ(m.pages, 4u);
  memory_compactmem(&m);  // nothing left to give back
  EXPECT_EQ(m.osblockcount, 1u);
  // Compaction keeps the first block's 4 pages, so the held count returns to its start only after
  // this call.
  memory_freemem(&m);
  EXPECT_EQ(os_pagesheld(), held);
}

// Addresses (and block bytes holding addresses) differ from run to run.
static std::string mask(const std::string& s) {
  std::string t = std::regex_replace(s, std::regex("\\*\\*\\* debugmem \\*\\*\\* [0-9A-F]+"), "*** debugmem *** @");
  t = std::regex_replace(t, std::regex("os: [0-9]+k, max [0-9]+k"), "os: @");
  // Must run before the last replacement, which looks for the masked adr=@ to find the block lines
  // and cut the bytes after it.
  t = std::regex_replace(t, std::regex("adr= *[0-9A-F]+"), "adr=@");
  t = std::regex_replace(t, std::regex("==> *[0-9A-F]+-1"), "==>@-1");
  return std::regex_replace(t, std::regex("(block  .* adr=@) [^\n]*"), "$1 #");
}

TEST_F(memory_tmp, report_of_a_fresh_object) {
  MEMHOOKS_SKIP_IF_MALLOC();
  // The report text is built in a second object, so that its buffer does not show up among the
  // blocks of m.
  memory out;
  memory_create(&out);
  strbuf sb;
  strbuf_init(&sb, &out);
  memory_debugmem(&m, &sb);
  std::string text(sb.buf, static_cast<size_t>(sb.len));
  // The totals must add up: 12912 free and 3472 used make 16384, the four pages of the first
  // block. Kilobytes are rounded to the nearest, so 12912 shows as 13k and 3472 as 3k.
  EXPECT_EQ(mask(text),
            "*** debugmem *** @\n"
            "os: @\n"
            "buf1k: 2\n"
            "\n"
            "osblock[   0] size=       16384 0x00004000 adr=@\n"
            "\n"
            "\n"
            "block  [   0] size=         256 0x00000100 adr=@ #\n"
            "block  [   1] size=         128 0x00000080 adr=@ #\n"
            "block  [   2] size=         256 0x00000100 adr=@ #\n"
            "block  [   3] size=          16 0x00000010 adr=@ #\n"
            "\n"
            "empty  [   0] size=       12912 0x00003270 adr=@ ==>@-1\n"
            "\n"
            "total:   allocated=       16384 0x00004000       16k\n"
            "         used=             3472 0x00000D90        3k\n"
            "         free=            12912 0x00003270       13k\n"
            "\r\n");
  strbuf_free(&sb);
  memory_freemem(&out);
}

TEST_F(memory_tmp, report_lines_for_temporary_blocks_and_block_bytes) {
  MEMHOOKS_SKIP_IF_MALLOC();
  char* t = static_cast<char*>(memory_tmalloc(&m, 10));
  // Sixteen bytes go in, up to the digit 7. Ten were asked for, but the block is a whole page. The
  // bytes 7E, 7F and 1F must print as dots, while 7D prints as itself.
  memcpy(t, "Hi ~}\x7f\x1f 0123456789", 16);  // 32..125 as characters: not ~ (126)
  memhooks_capture cap;
  memory_logdebugmem(&m);
  std::string text = cap.text();
  char line[200];
  snprintf(line, sizeof(line), "tmp    [   0] size=        4096 0x00001000 adr=%16llX inuse=1\n",
           (unsigned long long)reinterpret_cast<uintptr_t>(t));
  EXPECT_NE(text.find(line), std::string::npos) << text;
  // Leaves out the block's number, so the check does not depend on where the block stands in the
  // used list.
  snprintf(line, sizeof(line),
           "size=        4096 0x00001000 adr=%16llX Hi .}.. 01234567 48 69 20 7E 7D 7F 1F 20 30 31 32 33 34 35 36 37\n",
           (unsigned long long)reinterpret_cast<uintptr_t>(t));
  EXPECT_NE(text.find(line), std::string::npos) << text;
  // The report ends in \r\n, as in the fresh-object test; the logged form carries one newline
  // more.
  EXPECT_EQ(text.substr(text.size() - 3), "\r\n\n");
  memory_tfree(&m, t);
}

// Both builds: the report runs and leaves the object sound.
TEST_F(memory_tmp, report_in_every_build) {
  void* p = memory_alloc(&m, 100);
  void* t = memory_tmalloc(&m, 100);
  memhooks_capture cap;
  memory_logdebugmem(&m);
  std::string text = cap.text();
  // rfind with position 0 tests that the text begins with the heading.
  EXPECT_EQ(text.rfind("*** debugmem *** ", 0), 0u) << text;
  EXPECT_NE(text.find("         free="), std::string::npos);
  EXPECT_EQ(memory_check(&m), nullptr);
  memory_free(&m, p);
  memory_tfree(&m, t);
}
