#include <gtest/gtest.h>

#include <cstring>

#include "runtime/memory.h"
#include "support/memhooks.h"

using memory_buf = memhooks_fixture;

TEST_F(memory_buf, scratch_buffers_are_a_stack_made_two_at_a_time) {
  char* a = memory_getbuf1k(&m);
  char* b = memory_getbuf1k(&m);
  EXPECT_EQ(m.buf1kcount, 2u);
  char* c = memory_getbuf1k(&m);  // third nested: two more made
  EXPECT_EQ(m.buf1kcount, 4u);
  EXPECT_EQ(m.buf1kinuse, 3);
  EXPECT_EQ(m.buf1k[0], a);
  EXPECT_EQ(m.buf1k[1], b);
  EXPECT_EQ(m.buf1k[2], c);
  memset(a, 'a', 1024);
  memset(b, 'b', 1024);
  memset(c, 'c', 1024);
  memset(m.buf1k[3], 'd', 1024);
#ifndef ZIDIR3_MALLOC_MEMORY
  EXPECT_EQ(m.buf1k[3], c + 1024);
#endif
  memory_releasebuf1k(&m);
  memory_releasebuf1k(&m);
  // The buffer taken last comes back, bytes kept.
  char* again = memory_getbuf1k(&m);
  EXPECT_EQ(again, b);
  EXPECT_EQ(again[1023], 'b');
  memory_releasebuf1k(&m);
  memory_releasebuf1k(&m);
  memory_releasebuf1k(&m);  // one too many: stays at 0
  EXPECT_EQ(m.buf1kinuse, 0);
  EXPECT_EQ(memory_getbuf1k(&m), a);
  memory_releasebuf1k(&m);
}

static u32 block_bytes(memory* m, poolblock* b) {
#ifdef ZIDIR3_MALLOC_MEMORY
  (void)m;
  return b->used + b->free;
#else
  return memory_findused(m, b)->size;
#endif
}

TEST_F(memory_buf, pool_pieces) {
  pool p;
  pool_construct(&p);
  pool_init(&p, &m);
  EXPECT_EQ(p.mem, &m);
  EXPECT_EQ(p.cur, nullptr);

  // 8-byte units, so that pointers stored in pieces are aligned.
  u8* a = static_cast<u8*>(pool_alloc(&p, 1));
  u8* b = static_cast<u8*>(pool_alloc(&p, 12));
  u8* c = static_cast<u8*>(pool_alloc(&p, 8));
  EXPECT_EQ(b - a, 8);
  EXPECT_EQ(c - b, 16);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(c) % 8, 0u);
  EXPECT_EQ(a, reinterpret_cast<u8*>(p.cur) + 32);
  EXPECT_EQ(p.cur->base, p.cur);
  EXPECT_EQ(p.cur->first, p.cur);
  EXPECT_EQ(block_bytes(&m, p.cur), 4096u);
  EXPECT_EQ(p.used, 32u + 8 + 16 + 8);
  poolblock* first = p.cur;

  // 5000 bytes: a block of two pages of its own, appended to the chain.
  u8* big = static_cast<u8*>(pool_alloc(&p, 5000));
  EXPECT_NE(p.cur, first);
  EXPECT_EQ(first->next, p.cur);
  EXPECT_EQ(p.cur->first, first);
  EXPECT_EQ(big, reinterpret_cast<u8*>(p.cur) + 32);
  EXPECT_EQ(block_bytes(&m, p.cur), 8192u);
  memset(big, 0x77, 5000);

  // 3500 bytes do not fit the second block's rest (3160), but the first one's.
  u8* d = static_cast<u8*>(pool_alloc(&p, 3500));
  EXPECT_EQ(p.cur, first);
  EXPECT_EQ(d, c + 8);
  EXPECT_EQ(first->next->next, nullptr);

  char* s = pool_strdup(&p, "piece");
  EXPECT_STREQ(s, "piece");
  EXPECT_EQ(pool_strdup(&p, nullptr), nullptr);
  const u16 w[] = {'h', 0x20AC, 0};
  u16* ws = pool_wstrdup(&p, w);
  EXPECT_EQ(memcmp(ws, w, sizeof(w)), 0);
  EXPECT_EQ(pool_wstrdup(&p, nullptr), nullptr);
  u8* z = static_cast<u8*>(pool_alloczero(&p, 24));
  for (int i = 0; i < 24; i++) EXPECT_EQ(z[i], 0);

  pool_freeall(&p);
  EXPECT_EQ(p.cur, nullptr);
  EXPECT_EQ(p.used, 0u);
  EXPECT_EQ(p.mem, &m);
}

TEST_F(memory_buf, pool_with_blocksize_and_freeall_of_an_unused_pool) {
  pool p;
  pool_init(&p, &m);
  pool_freeall(&p);  // never allocated: only clears
  EXPECT_EQ(p.mem, &m);
  EXPECT_EQ(p.cur, nullptr);

  p.blocksize = 65536;
  u8* a = static_cast<u8*>(pool_alloc(&p, 10));
  EXPECT_EQ(a, reinterpret_cast<u8*>(p.cur) + 32);
  EXPECT_EQ(block_bytes(&m, p.cur), 65536u);
  EXPECT_EQ(p.firstpages, 16u);
  EXPECT_EQ(p.cur->free, 65536u - 32 - 16);
  pool_alloc(&p, 70000);  // larger than blocksize: its own block
  EXPECT_EQ(block_bytes(&m, p.cur), 73728u);
  pool_freeall(&p);
  EXPECT_EQ(p.blocksize, 0u);  // the owner sets it again
  EXPECT_EQ(p.firstpages, 0u);
}
