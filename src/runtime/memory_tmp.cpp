// memory: temporary blocks of whole pages and compaction.
#include <cstring>

#include "runtime/cal.h"
#include "runtime/dbg.h"
#include "runtime/memory.h"
#include "runtime/os/os_system.h"
#include "runtime/rtctx.h"

// Hands out temporary blocks in whole pages and keeps them for reuse: a freed block only turns
// idle in the tmp table, and memory_tmalloc can give it out again until a purge returns it to the
// general allocator. Compaction purges first and, in the build without malloc, then gives back
// system blocks that lie wholly inside one empty region. Trimming works on a finer scale,
// releasing whole pages within empty regions while the regions stay listed; freedbytes and trimdue
// decide when it is due.
static inline u64 memory_round4096(u32 size) {
  return (static_cast<u64>(size) + OS_PAGESIZE - 1) & ~static_cast<u64>(OS_PAGESIZE - 1);
}

void* memory_tmalloc(memory* m, u32 size) {
  memtmprec* best = nullptr;
  for (u32 i = 0; i < m->tmpcount; i++) {
    memtmprec* t = &m->tmp[i];
    if (t->adr == 0 || t->inuse || t->size < size) continue;
    // The smallest idle block that fits wins, and it keeps its full size: with 8192 and 16384
    // idle, a request of 5000 gets the 8192 one.
    if (best == nullptr || t->size < best->size) best = t;
  }
  if (best != nullptr) {
    best->inuse = 1;
    return reinterpret_cast<void*>(static_cast<uintptr_t>(best->adr));
  }
  // A request of 0 bytes takes a page like one of 1.
  u64 s = memory_round4096(size != 0 ? size : 1);
  // 0xFFFFF000 is the largest page multiple a u32 holds; a size of 0xFFFFF001 rounds to
  // 0x100000000, which the cast below would turn into 0.
  if (s > 0xFFFFF000ull) return nullptr;
  u32 slot = 0;
  while (slot < m->tmpcount && m->tmp[slot].adr != 0) slot++;
  if (slot == m->tmpcount) {
    u32 count = m->tmpcount + 8;
    // The new records must read as zero, since adr 0 marks a free one; slot then names the first
    // of them.
    memtmprec* tab = static_cast<memtmprec*>(memory_allocz(m, count * sizeof(memtmprec)));
    if (tab == nullptr) return nullptr;
    if (m->tmp != nullptr) memcpy(tab, m->tmp, static_cast<size_t>(m->tmpcount) * sizeof(memtmprec));
    memtmprec* old = m->tmp;
    m->tmp = tab;
    m->tmpcount = count;
    if (old != nullptr) memory_freeblock(m, old);
  }
  void* p = memory_alloc(m, static_cast<u32>(s));
  if (p == nullptr) return nullptr;
  memtmprec* t = &m->tmp[slot];
  t->adr = static_cast<u64>(reinterpret_cast<uintptr_t>(p));
  t->size = static_cast<u32>(s);
  t->inuse = 1;
  return p;
}

void* memory_tmallocz(memory* m, u32 size) {
  void* p = memory_tmalloc(m, size);
  // Only the requested bytes are cleared; the rest of a reused block keeps what it held.
  if (p != nullptr) memory_zero(m, p, size);
  return p;
}

void memory_tfree(memory* m, void* p) {
  u64 a = static_cast<u64>(reinterpret_cast<uintptr_t>(p));
  if (a == 0) return;
  // A block's address stands in one record at most.
  for (u32 i = 0; i < m->tmpcount; i++)
    if (m->tmp[i].adr == a) {
      m->tmp[i].inuse = 0;
      return;
    }
}

void memory_tpurge(memory* m) {
  for (u32 i = 0; i < m->tmpcount; i++) {
    memtmprec* t = &m->tmp[i];
    if (t->adr == 0 || t->inuse) continue;
    void* p = reinterpret_cast<void*>(static_cast<uintptr_t>(t->adr));
    t->adr = 0;
    t->size = 0;
    memory_free(m, p);
  }
}

void* memory_trealloc(memory* m, void* p, u32 size) {
  u64 a = static_cast<u64>(reinterpret_cast<uintptr_t>(p));
  memtmprec* t = nullptr;
  // Null, idle and unknown blocks are all refused, so unlike realloc a null p does not allocate.
  for (u32 i = 0; i < m->tmpcount && t == nullptr; i++)
    if (m->tmp[i].inuse && m->tmp[i].adr == a && a != 0) t = &m->tmp[i];
  if (t == nullptr) {
    dbg_printf_p("trealloc not found: %x\n", p);
    return nullptr;
  }
  if (t->size >= size) return p;
  u64 s = memory_round4096(size);
  if (s > 0xFFFFF000ull) return nullptr;
  if (memory_growinplace(m, p, static_cast<u32>(s))) {
    t->size = static_cast<u32>(s);
    return p;
  }
  // Kept as a number because t may point into a replaced table after the new block is taken.
  u32 old = t->size;
  memory_tpurge(m);
  // The table may move while the new block is taken.
  void* q = memory_tmalloc(m, static_cast<u32>(s));
  // On failure p is still valid and in use, and the caller still owns it.
  if (q == nullptr) return nullptr;
  memcpy(q, p, old);
  for (u32 i = 0; i < m->tmpcount; i++)
    if (m->tmp[i].adr == a) m->tmp[i].inuse = 0;
  memory_tpurge(m);
  return q;
}

#ifdef ZIDIR3_MALLOC_MEMORY

// Blocks from malloc keep their size; nothing to cut.
void memory_tshrink(memory*, void*, u32) {}

// malloc keeps what it was given back.
void memory_trim(memory* m) { m->freedbytes = 0; }
void memory_trimdue(memory*, u64) {}

void memory_compactmem(memory* m) {
  if (g_rt.dbgflags.memory.load(std::memory_order_relaxed)) dbg_printf_p("%Dmemory compactmem this=%x\n", m);
  memory_tpurge(m);
  os_trimworkingset();
}

#else

// The whole pages of region r that a trim gives back, [*from, *to); false
// when it has none. An index keeps its node's number in a region's first
// and last 8 bytes.
static bool memory_trimspan(const memory* m, const memrec* r, u64* from, u64* to) {
  if (memory_isvacant(r)) return false;
  const u64 kept = m->index != nullptr ? 8 : 0;
  *from = (r->adr + kept + OS_PAGESIZE - 1) & ~static_cast<u64>(OS_PAGESIZE - 1);
  *to = (r->adr + r->size - kept) & ~static_cast<u64>(OS_PAGESIZE - 1);
  // A region of 0x3000 bytes at 0x10000 gives three pages without an index but only the one at
  // 0x11000 with it, as the 8 bytes kept at each end hold back both outer pages.
  return *to > *from;
}

// Each block that is to give pages back for the first time is withdrawn
// from huge pages before it does: released first, its pages could be merged
// into a whole huge page again before the withdrawal.
static void memory_plainblocks(memory* m) {
  for (u32 b = 0; b < m->osblockcount; b++) {
    memrec* o = &m->osblocks[b];
    if (o->pad & MEMORY_PLAIN) continue;
    const u64 end = o->adr + static_cast<u64>(o->size) * OS_PAGESIZE;
    u64 from = 0, to = 0;
    for (u32 i = 0; i < m->emptycount; i++) {
      if (!memory_trimspan(m, m->emptylist[i], &from, &to) || from < o->adr || to > end) continue;
      // The flag is set only on success, so a refused block is tried again at the next trim. One
      // region is enough, as the call covers the whole block.
      if (os_pageplain(reinterpret_cast<void*>(static_cast<uintptr_t>(o->adr)), o->size)) o->pad |= MEMORY_PLAIN;
      break;
    }
  }
}

void memory_trim(memory* m) {
  m->freedbytes = 0;
  memory_mergeempty(m);
  memory_plainblocks(m);
  u64 from = 0, to = 0;
  for (u32 i = 0; i < m->emptycount; i++)
    if (memory_trimspan(m, m->emptylist[i], &from, &to))
      os_pagerelease(reinterpret_cast<void*>(static_cast<uintptr_t>(from)),
                     static_cast<u32>((to - from) / OS_PAGESIZE));
  if (m->index != nullptr) memindex_trim(m);
}

void memory_trimdue(memory* m, u64 now) {
  if (m->freedbytes == 0 || now < m->trimdue) return;
  m->trimdue = now + MEMORY_TRIMMS;
  memory_trim(m);
}

void memory_tshrink(memory* m, void* p, u32 size) {
  // Without a spare slot for the tail the block just keeps its size.
  if (!(m->emptycount + 1 < m->emptycap)) return;
  u64 a = static_cast<u64>(reinterpret_cast<uintptr_t>(p));
  memtmprec* t = nullptr;
  for (u32 i = 0; i < m->tmpcount && t == nullptr; i++)
    if (m->tmp[i].adr == a && a != 0) t = &m->tmp[i];
  if (t == nullptr) return;
  u64 s = memory_round4096(size);
  if (s >= t->size) return;
  // A 16384-byte block cut to 5000 keeps 8192, and the other 8192 become an empty region at a +
  // 8192.
  u32 tail = t->size - static_cast<u32>(s);
  t->size = static_cast<u32>(s);
  m->freedbytes += tail;
  memory_plainlist(m);
  // The used record has to shrink with the temporary one, or the tail would count as used and
  // empty at once.
  for (u32 i = 0; i < m->usedcap; i++)
    if (m->used[i]->adr == a) m->used[i]->size = static_cast<u32>(s);
  for (u32 i = 0; i < m->emptycap; i++) {
    memrec* r = m->emptylist[i];
    if (!memory_isvacant(r)) continue;
    r->adr = a + s;
    r->size = tail;
    break;
  }
  m->emptycount++;
  memory_tidyempty(m);
}

void memory_compactmem(memory* m) {
  if (g_rt.dbgflags.memory.load(std::memory_order_relaxed)) dbg_printf_p("%Dmemory compactmem this=%x\n", m);
  memory_tpurge(m);
  memory_plainlist(m);
  bool stopped = false;
  while (m->osblocks != nullptr) {
    // Cutting a block out of a region's middle turns one region into two, so each pass needs a
    // spare slot in the list.
    if (!(m->emptycount + 1 < m->emptycap)) {
      stopped = true;
      break;
    }
    u32 ob = 0;
    u32 ri = 0;
    bool found = false;
    // ob steps once more after a match before the loop ends, hence the ob-- below.
    for (ob = 0; ob < m->osblockcount && !found; ob++) {
      u64 start = m->osblocks[ob].adr;
      u64 end = start + static_cast<u64>(m->osblocks[ob].size) * OS_PAGESIZE;
      if (m->osblocks[ob].size == 0) continue;
      for (ri = 0; ri < m->emptycount; ri++) {
        memrec* r = m->emptylist[ri];
        if (!memory_isvacant(r) && r->adr <= start && r->adr + r->size >= end) {
          found = true;
          break;
        }
      }
    }
    if (!found) break;
    ob--;
    u64 start = m->osblocks[ob].adr;
    u32 pages = m->osblocks[ob].size;
    u64 end = start + static_cast<u64>(pages) * OS_PAGESIZE;
    void* blk = reinterpret_cast<void*>(static_cast<uintptr_t>(start));
    os_pagefree(blk, pages);
    if (g_rt.dbgflags.systemmemory.load(std::memory_order_relaxed))
      dbg_printf_pip("%Dsystemmemory free this=%x %ukb ptr=%x\n", m, static_cast<i32>(pages * 4), blk);
    m->pages -= pages;
    memory_totalpages.fetch_sub(pages);
    for (u32 k = ob; k + 1 < m->osblockcount; k++) m->osblocks[k] = m->osblocks[k + 1];
    m->osblockcount--;
    m->osblocks[m->osblockcount].adr = 0;
    m->osblocks[m->osblockcount].size = 0;
    // Cleared so that the emptied slot carries no MEMORY_PLAIN mark over to a block entered there
    // later.
    m->osblocks[m->osblockcount].pad = 0;

    memrec* r = m->emptylist[ri];
    u64 rend = r->adr + r->size;
    if (r->adr == start && rend == end) {
      memory_setvacant(r);
      memory_tolast(m, ri);
      continue;
    }
    // With a region from 0x10000 to 0x50000 and a block from 0x20000 to 0x30000, the new record
    // takes 0x30000 to 0x50000 and r keeps 0x10000 to 0x20000.
    if (rend > end) {
      u32 k = 0;
      while (k < m->emptycount && !memory_isvacant(m->emptylist[k])) k++;
      if (k == m->emptycount) m->emptycount++;
      memrec* v = m->emptylist[k];
      v->adr = end;
      v->size = static_cast<u32>(rend - end);
    }
    r->size = static_cast<u32>(start - r->adr);
    if (r->size == 0) memory_setvacant(r);
    memory_tidyempty(m);
  }
  if (stopped) dbg_println("compactmem: inc emptylist!!");
  // Compaction may run at every step of a hot path: the clock is read only
  // when a trim could be due, and coarsely.
  if (m->freedbytes != 0) memory_trimdue(m, os_coarsems());
  os_trimworkingset();
}

#endif
