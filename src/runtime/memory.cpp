// memory: object creation and destruction, blocks, release and resizing.
#include "runtime/memory.h"

#include <cstring>

#include "runtime/dbg.h"
#include "runtime/fmt.h"
#include "runtime/os/os_system.h"
#include "runtime/rtctx.h"
#include "runtime/str.h"

std::atomic<u32> memory_totalpages{0};
std::atomic<u32> memory_peakpages{0};

void memory_zero(memory*, void* dst, u32 count) {
  u8* d = static_cast<u8*>(dst);
  while (count > 0 && (reinterpret_cast<uintptr_t>(d) & 3) != 0) {
    *d++ = 0;
    count--;
  }
  for (; count >= 4; count -= 4, d += 4) {
    u32 z = 0;
    memcpy(d, &z, 4);
  }
  while (count-- > 0) *d++ = 0;
}

// Element stores up to the first 16-byte boundary, then 16-byte stores of
// the repeated value, then the tail.
template <typename T>
static void memory_fill(void* dst, T value, u32 count) {
  u8* d = static_cast<u8*>(dst);
  while (count > 0 && (reinterpret_cast<uintptr_t>(d) & 15) != 0) {
    memcpy(d, &value, sizeof(T));
    d += sizeof(T);
    count--;
  }
  if (count >= 16 / sizeof(T)) {
    u8 pattern[16];
    for (u32 i = 0; i < 16; i += sizeof(T)) memcpy(pattern + i, &value, sizeof(T));
    for (; count >= 16 / sizeof(T); count -= 16 / sizeof(T), d += 16) memcpy(d, pattern, 16);
  }
  for (; count > 0; count--, d += sizeof(T)) memcpy(d, &value, sizeof(T));
}

void memory_fill32(memory*, void* dst, u32 value, u32 count) { memory_fill<u32>(dst, value, count); }
void memory_fill16(memory*, void* dst, u16 value, u32 count) { memory_fill<u16>(dst, value, count); }
void memory_fill8(memory*, void* dst, u8 value, u32 count) { memory_fill<u8>(dst, value, count); }

void* memory_alloc(memory* m, u32 size) { return memory_getmem(m, size, 1); }

void* memory_allocz(memory* m, u32 size) {
  void* p = memory_getmem(m, size, 1);
  if (p != nullptr) memory_zero(m, p, size);
  return p;
}

void* memory_allocstatic(memory* m, u32 size) { return memory_getmem(m, size, 0); }

void* memory_allocstaticz(memory* m, u32 size) {
  void* p = memory_getmem(m, size, 0);
  if (p != nullptr) memory_zero(m, p, size);
  return p;
}

char* memory_strdup(memory* m, const char* text) {
  u32 n = 0;
  while (n < 999 && text[n] != 0) n++;
  char* p = static_cast<char*>(memory_getmem(m, n + 1, 0));
  if (p != nullptr) str_copy(p, text, n);
  return p;
}

memory* memory_new() {
  memory tmp;
  memory_create(&tmp);
  memory* m = static_cast<memory*>(memory_getmem(&tmp, sizeof(memory), 0));
  if (m == nullptr) {
    memory_freemem(&tmp);
    return nullptr;
  }
  *m = tmp;
  return m;
}

// One line, written whatever the switches, so lines of other threads cannot
// come between its pieces.
void memory_lognotfound(memory* m, const void* p) {
  char line[160];
  u32 n = fmt_sprintf(line, sizeof(line), "!! adr not found: free %x ", p);
  n += fmt_sprintf(line + n, sizeof(line) - n, "this=%x ", static_cast<const void*>(m));
  fmt_sprintf(line + n, sizeof(line) - n, "tid=%u\n", static_cast<i32>(os_threadid()));
  dbg_print(line);
}

void memory_lognopages(memory* m, u32 size) {
  u32 n = 0;
  if (!dbg_limitdue(&g_rt.nopages, cal_getms(&g_rt.clock), 1, MEMORY_LINEMS, &n)) return;
  char line[96];
  fmt_sprintf(line, sizeof(line), "memory: no pages for a block this=%x s=%u", static_cast<const void*>(m),
              static_cast<i32>(size));
  dbg_limitline(line, n);
}

#ifndef ZIDIR3_MALLOC_MEMORY

static inline bool memory_logon() { return g_rt.dbgflags.memory.load(std::memory_order_relaxed) != 0; }
static inline bool memory_syslogon() { return g_rt.dbgflags.systemmemory.load(std::memory_order_relaxed) != 0; }

static void memory_countpages(u32 pages) {
  u32 total = memory_totalpages.fetch_add(pages) + pages;
  u32 peak = memory_peakpages.load();
  while (total > peak && !memory_peakpages.compare_exchange_weak(peak, total)) {
  }
}

// Most objects are small and never get an index: their path runs straight.
static inline bool memory_indexed(const memory* m) { return __builtin_expect(m->index != nullptr, 0); }

static inline u8* memory_ptr(u64 adr) { return reinterpret_cast<u8*>(static_cast<uintptr_t>(adr)); }
static inline u64 memory_adr(const void* p) { return static_cast<u64>(reinterpret_cast<uintptr_t>(p)); }

void memory_tolast(memory* m, u32 i) {
  memrec* r = m->emptylist[i];
  for (u32 k = i; k + 1 < m->emptycount; k++) m->emptylist[k] = m->emptylist[k + 1];
  m->emptylist[m->emptycount - 1] = r;
}

// Slot of the first vacant record among the slots in play, or emptycount.
static u32 memory_firstvacant(memory* m) {
  u32 i = 0;
  while (i < m->emptycount && !memory_isvacant(m->emptylist[i])) i++;
  return i;
}

// The used record of block address a by walking the table, or nullptr;
// four records a step, so that their loads overlap.
static inline memrec* memory_usedwalk(memory* m, u64 a) {
  memrec* const* u = m->used;
  const u32 n = m->usedcap;
  u32 i = 0;
  for (; i + 4 <= n; i += 4)
    if ((u[i]->adr == a) | (u[i + 1]->adr == a) | (u[i + 2]->adr == a) | (u[i + 3]->adr == a)) break;
  for (; i < n; i++)
    if (u[i]->adr == a) return u[i];
  return nullptr;
}

memrec* memory_findused(memory* m, const void* p) {
  u64 a = memory_adr(p);
  if (a == 0) return nullptr;
  if (memory_indexed(m)) return memindex_usedfind(m, a);
  return memory_usedwalk(m, a);
}

// Takes bytes from the front of region r; true when that used it up and
// the record is vacant now (left in its slot).
static inline bool memory_takefront(memrec* r, u32 bytes) {
  r->adr += bytes;
  r->size -= bytes;
  if (r->size != 0) return false;
  memory_setvacant(r);
  return true;
}

// Cuts bytes from the front of the first region (list order, slots 0 to
// limit-1) that holds them; a record used up turns vacant where it stands.
static u8* memory_cutregion(memory* m, u32 bytes, u32 limit) {
  for (u32 i = 0; i < limit; i++) {
    memrec* r = m->emptylist[i];
    if (memory_isvacant(r) || r->size < bytes) continue;
    u8* p = memory_ptr(r->adr);
    memory_takefront(r, bytes);
    return p;
  }
  return nullptr;
}

void memory_create(memory* m) {
  if (memory_logon()) dbg_printf_p("%Dmemory created this=%x\n", m);
  memset(m, 0, sizeof(*m));
  m->initsize = g_rt.meminitsize;
  m->config2 = g_rt.memsetting2;
  // One page already holds the tables and what creation allocates.
  u32 pages = m->initsize / OS_PAGESIZE;
  if (pages == 0) pages = 1;
  u8* b = static_cast<u8*>(os_pagealloc(pages));
  if (b == nullptr) {
    // The object stays empty: every allocation from it returns NULL.
    memory_lognopages(m, m->initsize);
    return;
  }
  if (memory_syslogon()) dbg_printf_pip("%Dsystemmemory get  this=%x %ukb ptr=%x\n", m, static_cast<i32>(pages * 4), b);
  m->osblocks = reinterpret_cast<memrec*>(b);
  m->osblockcap = 16;
  m->osblockcount = 1;
  m->osblocks[0].adr = memory_adr(b);
  m->osblocks[0].size = pages;
  m->used = reinterpret_cast<memrec**>(b + 256);
  m->usedcap = 32;
  m->emptylist = reinterpret_cast<memrec**>(b + 512);
  m->emptycap = 16;
  m->emptycount = 1;
  memrec* first = reinterpret_cast<memrec*>(b + 640);
  first->adr = memory_adr(b + 656);
  first->size = pages * OS_PAGESIZE - 656;
  first->pad = 0;
  m->emptylist[0] = first;
  m->pages = pages;
  m->staticbytes = 16;  // the first empty record
  memory_countpages(pages);

  memrec* urecs = static_cast<memrec*>(memory_getmem(m, 32 * sizeof(memrec), 0));
  memset(urecs, 0, 32 * sizeof(memrec));
  for (u32 i = 0; i < 32; i++) {
    urecs[i].pad = i;
    m->used[i] = &urecs[i];
  }
  memory_addused(m, m->osblocks, 256);
  memory_addused(m, m->emptylist, 128);
  memory_addused(m, m->used, 256);
  memrec* erecs = static_cast<memrec*>(memory_getmem(m, 15 * sizeof(memrec), 0));
  for (u32 i = 1; i < 16; i++) {
    memory_setvacant(&erecs[i - 1]);
    erecs[i - 1].pad = 0;
    m->emptylist[i] = &erecs[i - 1];
  }
  memory_getbuf1k(m);
  memory_releasebuf1k(m);
}

void memory_freemem(memory* m) {
  if (memory_logon()) dbg_printf_p("%Dmemory freemem this=%x\n", m);
  memindex_close(m);
  if (m->osblocks == nullptr) return;
  u32 n = m->osblockcount;
  memrec local[128];
  memrec* recs = local;
  u32 recpages = 0;
  if (n > 128) {
    recpages = (n * 16 + OS_PAGESIZE - 1) / OS_PAGESIZE;
    recs = static_cast<memrec*>(os_pagealloc(recpages));
  }
  if (recs == nullptr) {
    // No room for the copy: give back every block but the one holding the
    // table, then that one from locals.
    u64 tab = memory_adr(m->osblocks);
    u64 last = 0;
    u32 lastpages = 0;
    for (u32 i = 0; i < n; i++) {
      memrec r = m->osblocks[i];
      if (r.size == 0) continue;
      if (tab >= r.adr && tab < r.adr + static_cast<u64>(r.size) * OS_PAGESIZE) {
        last = r.adr;
        lastpages = r.size;
        continue;
      }
      os_pagefree(memory_ptr(r.adr), r.size);
      if (memory_syslogon())
        dbg_printf_pip("%Dsystemmemory free this=%x %ukb ptr=%x\n", m, static_cast<i32>(r.size * 4), memory_ptr(r.adr));
      memory_totalpages.fetch_sub(r.size);
    }
    os_pagefree(memory_ptr(last), lastpages);
    if (memory_syslogon())
      dbg_printf_pip("%Dsystemmemory free this=%x %ukb ptr=%x\n", m, static_cast<i32>(lastpages * 4), memory_ptr(last));
    memory_totalpages.fetch_sub(lastpages);
    return;
  }
  memcpy(recs, m->osblocks, static_cast<size_t>(n) * sizeof(memrec));
  for (u32 i = 0; i < n; i++) {
    if (recs[i].size == 0) continue;
    os_pagefree(memory_ptr(recs[i].adr), recs[i].size);
    if (memory_syslogon())
      dbg_printf_pip("%Dsystemmemory free this=%x %ukb ptr=%x\n", m, static_cast<i32>(recs[i].size * 4),
                     memory_ptr(recs[i].adr));
    memory_totalpages.fetch_sub(recs[i].size);
  }
  if (recs != local) os_pagefree(recs, recpages);
}

// Stable sort by adr or by size. A stable sort gives exactly the order that
// neighbour swapping gives, without its quadratic number of swaps: binary
// insertion, one memmove per record out of place.
template <bool BYSIZE>
static void memory_sortlist(memrec** l, u32 n) {
  auto key = [](const memrec* r) { return BYSIZE ? static_cast<u64>(r->size) : r->adr; };
  for (u32 i = 1; i < n; i++) {
    memrec* r = l[i];
    u64 k = key(r);
    if (key(l[i - 1]) <= k) continue;
    u32 lo = 0, hi = i - 1;  // first place whose key is greater than k
    while (lo < hi) {
      u32 mid = (lo + hi) / 2;
      if (key(l[mid]) <= k)
        lo = mid + 1;
      else
        hi = mid;
    }
    memmove(l + lo + 1, l + lo, static_cast<size_t>(i - lo) * sizeof(memrec*));
    l[lo] = r;
  }
}

// memory_tidyempty's pass; the number of regions merged.
static u32 memory_tidy(memory* m) {
  memory_plainlist(m);
  memrec** l = m->emptylist;
  u32 n = m->emptycount;
  u32 merged = 0;
  memory_sortlist<false>(l, n);
  for (u32 i = 1; i < n; i++) {
    memrec* a = l[i - 1];
    memrec* b = l[i];
    if (memory_isvacant(a) || memory_isvacant(b) || a->adr + a->size != b->adr) continue;
    a->size += b->size;
    memory_setvacant(b);
    memory_tolast(m, i);
    merged++;
  }
  memory_sortlist<true>(l, n);
  if (memory_indexed(m)) memindex_tidied(m);
  return merged;
}

void memory_tidyempty(memory* m) { memory_tidy(m); }

void memory_mergeempty(memory* m) {
  while (memory_tidy(m) != 0) {
  }
}

void memory_syncempty(memory* m) {
  if (memory_indexed(m)) memindex_sync(m);
}

// Grows region i by a block that touches it and merges the region in the
// next slot when that one now touches it.
static void memory_growregion(memory* m, u32 i, u64 adr, u32 size) {
  memrec* r = m->emptylist[i];
  if (r->adr == adr + size) r->adr = adr;
  r->size += size;
  if (i + 1 < m->emptycount) {
    memrec* next = m->emptylist[i + 1];
    if (!memory_isvacant(next) && next->adr == r->adr + r->size) {
      r->size += next->size;
      memory_setvacant(next);
      memory_tolast(m, i + 1);
    }
  }
}

void memory_giveback(memory* m, u64 adr, u32 size) {
  if (memindex_regions(m)) {
    memindex_giveback(m, adr, size);
    return;
  }
  // The walk for a touching region notes the first vacant record on its way.
  u32 k = m->emptycount;
  for (u32 i = 0; i < m->emptycount; i++) {
    memrec* r = m->emptylist[i];
    if (memory_isvacant(r)) {
      if (k == m->emptycount) k = i;
      continue;
    }
    if (r->adr != adr + size && r->adr + r->size != adr) continue;
    memory_growregion(m, i, adr, size);
    return;
  }
  if (k == m->emptycount) {
    memory_tidyempty(m);
    k = memory_firstvacant(m);
  }
  bool full = false;
  if (k == m->emptycount) {
    if (m->emptycount >= m->emptycap) {
      // Nowhere to record the region: its bytes stay out of use for the
      // object's life rather than overwrite a record past the list.
      dbg_println("!!! mem no space for emptyblocklist!!");
      m->staticbytes += size;
      return;
    }
    // Slots beyond the ones in play always point at vacant records.
    m->emptycount++;
    full = m->emptycount == m->emptycap;
  }
  memrec* v = m->emptylist[k];
  v->adr = adr;
  v->size = size;
  memory_tidyempty(m);
  if (full) {
    dbg_println("!!inc emptyblocklist!! in free");
    memory_logdebugmem(m);
  }
}

// memory_freeblock's body, inline where a block is freed most often.
static inline void memory_release(memory* m, void* p) {
  u64 a = memory_adr(p);
  memrec* u = nullptr;
  if (memory_indexed(m)) {
    if (a != 0) u = memindex_usedtake(m, a);
  } else if (a != 0) {
    u = memory_usedwalk(m, a);
  }
  if (u == nullptr) {
    memory_lognotfound(m, p);
    return;
  }
  u->adr = 0;
  u32 size = u->size;
  m->freedbytes += size;
  if (memory_logon()) dbg_printf_pip("%Dmemory free   this=%x s=%u ptr=%x\n", m, static_cast<i32>(size), p);
  memory_giveback(m, memory_adr(p), size);
}

void memory_freeblock(memory* m, void* p) { memory_release(m, p); }

// Gives back the n records memory_getrecs took for a table of cap slots,
// when the table could not grow.
static void memory_droprecs(memory* m, memrec* const* recs, u32 n, u32 cap) {
  const u32 bytes = n * static_cast<u32>(sizeof(memrec));
  if (n == 0) return;
  if (cap >= MEMORY_RECPOOLFROM) {
    if (reinterpret_cast<u8*>(recs[0]) + bytes == m->recpool) {
      m->recpool -= bytes;
      m->recleft += bytes;
    }
    return;
  }
  for (u32 i = 0; i < n; i++) {
    m->staticbytes -= sizeof(memrec);
    memory_giveback(m, memory_adr(recs[i]), sizeof(memrec));
  }
}

// n new records for a table of cap slots into recs, all or none; false when
// refused. A small table takes them one by one from the smallest holes; one
// a burst has grown takes them together from the pool (MEMORY_RECPOOL).
static bool memory_getrecs(memory* m, memrec** recs, u32 n, u32 cap) {
  if (cap >= MEMORY_RECPOOLFROM) {
    const u32 bytes = n * static_cast<u32>(sizeof(memrec));
    if (m->recleft < bytes) {
      u8* pool = static_cast<u8*>(memory_getmem(m, MEMORY_RECPOOL, 0));
      if (pool == nullptr) return false;
      m->recpool = pool;
      m->recleft = MEMORY_RECPOOL;
    }
    for (u32 i = 0; i < n; i++) recs[i] = reinterpret_cast<memrec*>(m->recpool) + i;
    m->recpool += bytes;
    m->recleft -= bytes;
    return true;
  }
  for (u32 k = 0; k < n; k++) {
    recs[k] = static_cast<memrec*>(memory_getmem(m, sizeof(memrec), 0));
    if (recs[k] == nullptr) {
      memory_droprecs(m, recs, k, cap);
      return false;
    }
  }
  return true;
}

// Grows the empty list by 16 slots outside the allocator, so that frees
// nested inside it always find a slot.
static void memory_growemptylist(memory* m) {
  u32 cap = m->emptycap;
  u32 bytes = (cap + 16) * 8;
  memrec** tab = static_cast<memrec**>(memory_getmem(m, bytes, 1));
  if (tab == nullptr) return;
  memrec* recs[16];
  const bool got = memory_getrecs(m, recs, 16, cap);
  if (!got || m->emptycap != cap) {
    // Refused pages, or the allocations above grew the list themselves.
    if (got) memory_droprecs(m, recs, 16, cap);
    memory_freeblock(m, tab);
    return;
  }
  memory_plainlist(m);
  memcpy(tab, m->emptylist, static_cast<size_t>(cap) * sizeof(memrec*));
  for (u32 i = 0; i < 16; i++) {
    memory_setvacant(recs[i]);
    recs[i]->pad = 0;
    tab[cap + i] = recs[i];
  }
  memrec** old = m->emptylist;
  m->emptylist = tab;
  m->emptycap = cap + 16;
  memory_freeblock(m, old);
  // The lists are whole again: the moment to build the index once they
  // have outgrown a small object's.
  if (memindex_wanted(m)) memindex_open(m);
}

void memory_free(memory* m, void* p) {
  if (m->osblocks == nullptr) return;
  if (m->emptycount + 8 >= m->emptycap) memory_growemptylist(m);
  memory_release(m, p);
}

// The first free used slot takes {p, size}; false when none is free. IDX:
// the object has an index; objects without one (every small object) run
// the plain walk without a test of it.
template <bool IDX>
static inline bool memory_takeusedslot(memory* m, void* p, u32 size) {
  u32 i = 0;
  if (IDX) {
    i = memindex_freeusedslot(m);
    if (i < m->usedcap && m->used[i]->adr != 0) i = 0;  // a record changed behind its back
  }
  for (; i < m->usedcap; i++) {
    memrec* r = m->used[i];
    if (r->adr == 0) {
      r->adr = memory_adr(p);
      r->size = size;
      if (IDX) memindex_usedput(m, r, i);
      return true;
    }
  }
  return false;
}

// No free used slot: the table grows by 64 records, then takes {p, size}.
// Out of line, so that the common call keeps a short frame.
static __attribute__((noinline)) bool memory_growusedtable(memory* m, void* p, u32 size) {
  u32 cap = m->usedcap;
  u32 bytes = (cap + 64) * 8;
  memrec** tab = static_cast<memrec**>(memory_getmem(m, bytes, 0));
  if (tab == nullptr) return false;
  memrec* recs[64];
  const bool got = memory_getrecs(m, recs, 64, cap);
  if (!got || m->usedcap != cap) {
    // Refused pages, or a nested allocation grew the list already.
    if (got) memory_droprecs(m, recs, 64, cap);
    m->staticbytes -= bytes;
    memory_giveback(m, memory_adr(tab), bytes);
    if (!got) return false;
    return memory_addused(m, p, size);
  }
  memcpy(tab, m->used, static_cast<size_t>(cap) * sizeof(memrec*));
  for (u32 i = 0; i < 64; i++) {
    recs[i]->adr = 0;
    recs[i]->size = 0;
    recs[i]->pad = cap + i;
    tab[cap + i] = recs[i];
  }
  memrec** old = m->used;
  m->used = tab;
  m->usedcap = cap + 64;
  recs[0]->adr = memory_adr(tab);
  recs[0]->size = bytes;
  memindex_usedput(m, recs[0], cap);
  m->staticbytes -= bytes;
  // {p, size} first: giving the old table back may write the memory report,
  // whose blocks must not take its record.
  recs[1]->adr = memory_adr(p);
  recs[1]->size = size;
  memindex_usedput(m, recs[1], cap + 1);
  memindex_usedgrown(m);
  // The old table needs an empty record; an object that only ever
  // allocates keeps none spare (memory_free keeps them), and its region
  // would otherwise be lost to the object.
  if (m->emptycount + 8 >= m->emptycap) memory_growemptylist(m);
  memory_freeblock(m, old);
  if (memindex_wanted(m)) memindex_open(m);
  return true;
}

// memory_addused's body, inline where a block is made.
static inline bool memory_takeused(memory* m, void* p, u32 size) {
  if (memory_indexed(m) ? memory_takeusedslot<true>(m, p, size) : memory_takeusedslot<false>(m, p, size)) return true;
  return memory_growusedtable(m, p, size);
}

bool memory_addused(memory* m, void* p, u32 size) { return memory_takeused(m, p, size); }

// Takes a new OS block for a request of s bytes that no region holds.
static u8* memory_grow(memory* m, u32 s) {
  memory_plainlist(m);
  // The grown OS-block table and empty list may have to go into the new
  // block too, so the block is sized for them as well.
  u64 extra = 0;
  u32 tabbytes = 0;
  if (m->osblockcount + 1 > m->osblockcap) {
    tabbytes = (m->osblockcap + 16) * 16;
    extra += tabbytes;
  }
  u32 listbytes = (m->emptycap + 16) * 8 + 256;
  if (m->emptycount >= m->emptycap) extra += listbytes;
  u64 needed = m->pages + (static_cast<u64>(s) + extra + OS_PAGESIZE - 1) / OS_PAGESIZE;
  u64 step = needed < 64 ? 64 : 256;
  u64 target = (needed + step - 1) / step * step;
  if (target - m->pages > 0xFFFFFFFFull) return nullptr;
  u32 n = static_cast<u32>(target - m->pages);
  u8* blk = static_cast<u8*>(os_pagealloc(n));
  if (blk == nullptr) return nullptr;
  if (memory_syslogon()) dbg_printf_pip("%Dsystemmemory get  this=%x %ukb ptr=%x\n", m, static_cast<i32>(n * 4), blk);
  u32 slot = m->osblockcount++;
  m->pages += n;
  u8* cur = blk;
  u8* end = blk + static_cast<u64>(n) * OS_PAGESIZE;

  memrec* oldtab = nullptr;
  if (m->osblockcount > m->osblockcap) {
    memrec* tab = reinterpret_cast<memrec*>(memory_cutregion(m, tabbytes, m->emptycount));
    if (tab == nullptr) {
      tab = reinterpret_cast<memrec*>(cur);
      cur += tabbytes;
    }
    m->staticbytes += tabbytes;
    memcpy(tab, m->osblocks, static_cast<size_t>(m->osblockcap) * sizeof(memrec));
    memset(tab + m->osblockcap, 0, 16 * sizeof(memrec));
    oldtab = m->osblocks;
    m->osblocks = tab;
    m->osblockcap += 16;
  }
  m->osblocks[slot].adr = memory_adr(blk);
  m->osblocks[slot].size = n;
  m->osblocks[slot].pad = 0;
  memory_countpages(n);

  u8* result = cur;
  cur += s;
  u32 k = memory_firstvacant(m);
  if (k == m->emptycount) {
    memory_tidyempty(m);
    k = memory_firstvacant(m);
  }
  memrec* v = k < m->emptycount ? m->emptylist[k] : nullptr;
  memrec** oldlist = nullptr;
  memrec** newlist = nullptr;
  if (v == nullptr && cur < end) {
    if (m->emptycount >= m->emptycap) {
      u8* place = memory_cutregion(m, listbytes, m->emptycap);
      if (place == nullptr && static_cast<u64>(end - cur) >= listbytes) {
        place = cur;
        cur += listbytes;
      }
      if (place == nullptr) {
        dbg_println("!!! mem no space for emptyblocklist!!");
      } else {
        u32 cap = m->emptycap;
        newlist = reinterpret_cast<memrec**>(place);
        memrec* recs = reinterpret_cast<memrec*>(place + (cap + 16) * 8);
        memcpy(newlist, m->emptylist, static_cast<size_t>(cap) * sizeof(memrec*));
        for (u32 i = 0; i < 16; i++) {
          memory_setvacant(&recs[i]);
          recs[i].pad = 0;
          newlist[cap + i] = &recs[i];
        }
        m->staticbytes += listbytes;
        oldlist = m->emptylist;
        m->emptylist = newlist;
        m->emptycap = cap + 16;
      }
    }
    if (cur < end && m->emptycount < m->emptycap) {
      k = m->emptycount++;
      v = m->emptylist[k];
    }
  }
  if (cur < end) {
    if (v != nullptr) {
      v->adr = memory_adr(cur);
      v->size = static_cast<u32>(end - cur);
    } else {
      m->staticbytes += static_cast<u64>(end - cur);
    }
  }
  memory_tidyempty(m);
  if (oldlist != nullptr) {
    memory_freeblock(m, oldlist);
    if (memory_addused(m, newlist, (m->emptycap) * 8)) m->staticbytes -= m->emptycap * 8;
  }
  if (oldtab != nullptr) {
    memory_freeblock(m, oldtab);
    if (memory_addused(m, m->osblocks, tabbytes)) m->staticbytes -= tabbytes;
  }
  return result;
}

void* memory_getmem(memory* m, u32 size, u8 dynamic) {
  if (size == 0) size = 1;
  u64 s64 = (static_cast<u64>(size) + 15) & ~static_cast<u64>(15);
  if (m->osblocks == nullptr || s64 > 0xFFFFFFF0ull) {
    memory_lognopages(m, size);
    return nullptr;
  }
  u32 s = static_cast<u32>(s64);
  u8* result = nullptr;
  if (memindex_regions(m)) {
    u32 id = memindex_firstfit(m, s);
    if (id != MEMINDEX_NONE) result = memindex_take(m, id, s);
  } else {
    u32 i = 0;
    while (i < m->emptycount && (memory_isvacant(m->emptylist[i]) || m->emptylist[i]->size < s)) i++;
    if (i < m->emptycount) {
      memrec* r = m->emptylist[i];
      result = memory_ptr(r->adr);
      if (memory_takefront(r, s)) memory_tolast(m, i);
    }
  }
  if (result == nullptr) {
    result = memory_grow(m, s);
    if (result == nullptr) {
      memory_lognopages(m, size);
      return nullptr;
    }
  }
  if (dynamic) {
    if (!memory_takeused(m, result, s)) {
      memory_giveback(m, memory_adr(result), s);
      memory_lognopages(m, size);
      return nullptr;
    }
  } else {
    m->staticbytes += s;
  }
  if (memory_logon())
    dbg_printf_pipi("%Dmemory getmem this=%x s=%u ptr=%x static=%d\n", m, static_cast<i32>(s), result, dynamic ? 0 : 1);
  return result;
}

// Grows the dynamic block of used record u in place to size bytes.
static inline bool memory_growused(memory* m, memrec* u, u32 size) {
  if (u->size >= size) return true;
  u64 end = u->adr + u->size;
  u32 more = size - u->size;
  if (memindex_regions(m)) {
    if (!memindex_growinto(m, end, more)) return false;
  } else {
    memrec* r = nullptr;
    for (u32 i = 0; i < m->emptycount && r == nullptr; i++)
      if (!memory_isvacant(m->emptylist[i]) && m->emptylist[i]->adr == end) r = m->emptylist[i];
    if (r == nullptr || r->size < more) return false;
    memory_takefront(r, more);
  }
  u->size = size;
  return true;
}

bool memory_growinplace(memory* m, void* p, u32 size) {
  memrec* u = memory_findused(m, p);
  return u != nullptr && memory_growused(m, u, size);
}

void* memory_realloc(memory* m, void* p, u32 size) {
  memrec* u = m->osblocks != nullptr ? memory_findused(m, p) : nullptr;
  if (u == nullptr) {
    dbg_printf_p("realloc not found %x\n", p);
    return nullptr;
  }
  if (u->size >= size) return p;
  u64 s64 = (static_cast<u64>(size) + 15) & ~static_cast<u64>(15);
  if (s64 <= 0xFFFFFFF0ull && memory_growused(m, u, static_cast<u32>(s64))) return p;
  u32 old = u->size;
  void* q = memory_getmem(m, size, 1);
  if (q == nullptr) return nullptr;
  memcpy(q, p, old);
  memory_free(m, p);
  return q;
}

#endif
