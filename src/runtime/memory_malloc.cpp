// memory, malloc build: every block comes from malloc, so that the
// sanitizers see an overflow of any block in every layer above. The object
// keeps a table of its blocks for memory_free and memory_freemem.
#ifdef ZIDIR3_MALLOC_MEMORY

#include <cstdlib>
#include <cstring>

#include "runtime/dbg.h"
#include "runtime/fmt.h"
#include "runtime/memory.h"
#include "runtime/os/os_system.h"
#include "runtime/rtctx.h"

// Blocks enter a hash table keyed by address in memory_getmem and leave it one at a time through
// memory_freeblock, or together in memory_freemem. Static blocks can only go the second way. An
// object whose table was refused keeps a null track, and from then on its requests fail and its
// lookups find nothing. In an entry a null p marks an empty slot, so zeroed memory is an empty
// table.
struct memtrackent {
  void* p;
  // The bytes asked for, not rounded up; a request for 0 is recorded as 1.
  u32 size;
  u8 dynamic;
};

// Open addressing, linear probing; cap is a power of two.
struct memtrack {
  memtrackent* ents;
  u32 cap;
  // Kept to at most half of cap, so every probe run ends at an empty slot.
  u32 count;
};

static inline u32 memtrack_hash(const void* p, u32 cap) {
  u64 v = static_cast<u64>(reinterpret_cast<uintptr_t>(p)) >> 4;
  return static_cast<u32>((v * 0x9E3779B97F4A7C15ull) >> 32) & (cap - 1);
}

// A null p is turned away first, since it would match an empty slot.
static memtrackent* memtrack_find(memtrack* t, const void* p) {
  if (t == nullptr || p == nullptr) return nullptr;
  for (u32 i = memtrack_hash(p, t->cap);; i = (i + 1) & (t->cap - 1)) {
    if (t->ents[i].p == p) return &t->ents[i];
    if (t->ents[i].p == nullptr) return nullptr;
  }
}

static bool memtrack_put(memtrack* t, void* p, u32 size, u8 dynamic) {
  // With cap 64 the 33rd block gives 33 * 2 = 66 > 64 and doubles the table to 128. If calloc
  // fails, the old table is still whole.
  if ((t->count + 1) * 2 > t->cap) {
    u32 cap = t->cap * 2;
    memtrackent* ents = static_cast<memtrackent*>(calloc(cap, sizeof(memtrackent)));
    if (ents == nullptr) return false;
    for (u32 i = 0; i < t->cap; i++) {
      if (t->ents[i].p == nullptr) continue;
      // The mask depends on cap, so each entry needs a new home.
      u32 k = memtrack_hash(t->ents[i].p, cap);
      while (ents[k].p != nullptr) k = (k + 1) & (cap - 1);
      ents[k] = t->ents[i];
    }
    free(t->ents);
    t->ents = ents;
    t->cap = cap;
  }
  // There is no search for an equal key: p is fresh from malloc, and memory_freeblock takes an
  // address out before freeing it.
  u32 k = memtrack_hash(p, t->cap);
  while (t->ents[k].p != nullptr) k = (k + 1) & (t->cap - 1);
  t->ents[k].p = p;
  t->ents[k].size = size;
  t->ents[k].dynamic = dynamic;
  t->count++;
  return true;
}

// Backward-shift deletion keeps every probe chain unbroken.
static void memtrack_remove(memtrack* t, memtrackent* e) {
  u32 mask = t->cap - 1;
  u32 i = static_cast<u32>(e - t->ents);
  u32 j = i;
  for (;;) {
    j = (j + 1) & mask;
    if (t->ents[j].p == nullptr) break;
    u32 home = memtrack_hash(t->ents[j].p, t->cap);
    // True when home lies after the hole i and up to j, going round the end; moving such an entry
    // to i would put it before its home, where no probe looks. With cap 64, i = 62 and j = 1, home
    // 63 stays, while home 62 moves to 62 and leaves the hole at 1.
    bool between = i <= j ? (i < home && home <= j) : (i < home || home <= j);
    if (between) continue;
    t->ents[i] = t->ents[j];
    i = j;
  }
  t->ents[i].p = nullptr;
  t->count--;
}

static inline bool memory_logon() { return g_rt.dbgflags.memory.load(std::memory_order_relaxed) != 0; }

// This build has no lists of used blocks or empty regions, so these have nothing to do, and
// growing in place is declined.
void memory_tolast(memory*, u32) {}
void memory_tidyempty(memory*) {}
void memory_syncempty(memory*) {}
void memory_giveback(memory*, u64, u32) {}
memrec* memory_findused(memory*, const void*) { return nullptr; }
bool memory_addused(memory*, void*, u32) { return true; }
bool memory_growinplace(memory*, void*, u32) { return false; }

void memory_create(memory* m) {
  if (memory_logon()) dbg_printf_p("%Dmemory created this=%x\n", m);
  memset(m, 0, sizeof(*m));
  m->initsize = g_rt.meminitsize;
  m->config2 = g_rt.memsetting2;
  // The object's first pages: refused like them, so that failure tests
  // see the same object in both builds.
  if (os_pagefail_take()) {
    memory_lognopages(m, m->initsize);
    return;
  }
  memtrack* t = static_cast<memtrack*>(calloc(1, sizeof(memtrack)));
  t->cap = 64;
  t->ents = static_cast<memtrackent*>(calloc(t->cap, sizeof(memtrackent)));
  m->track = t;
  memory_getbuf1k(m);
  memory_releasebuf1k(m);
}

void memory_freemem(memory* m) {
  if (memory_logon()) dbg_printf_p("%Dmemory freemem this=%x\n", m);
  memtrack* t = m->track;
  if (t == nullptr) return;
  // An object made by memory_new is one of its own blocks.
  bool self = memtrack_find(t, m) != nullptr;
  // When the object is one of its own blocks, the loop below frees m too, so from there on only t
  // is used.
  if (!self) m->track = nullptr;
  for (u32 i = 0; i < t->cap; i++)
    if (t->ents[i].p != nullptr) free(t->ents[i].p);
  free(t->ents);
  free(t);
}

void* memory_getmem(memory* m, u32 size, u8 dynamic) {
  // malloc(0) may return null, which would read as a refusal.
  if (size == 0) size = 1;
  // Rounded for the log only, 20 to 32; malloc gets the exact size, so that a sanitizer sees the
  // first byte past it.
  u32 s = static_cast<u32>((static_cast<u64>(size) + 15) & ~static_cast<u64>(15));
  void* p = nullptr;
  if (m->track != nullptr && !os_pagefail_take()) p = malloc(size);
  // A block that can't be recorded is freed at once, as neither memory_freeblock nor
  // memory_freemem could find it later.
  if (p != nullptr && !memtrack_put(m->track, p, size, dynamic)) {
    free(p);
    p = nullptr;
  }
  if (p == nullptr) {
    memory_lognopages(m, size);
    return nullptr;
  }
  if (!dynamic) m->staticbytes += size;
  if (memory_logon())
    dbg_printf_pipi("%Dmemory getmem this=%x s=%u ptr=%x static=%d\n", m, static_cast<i32>(s), p, dynamic ? 0 : 1);
  return p;
}

void memory_freeblock(memory* m, void* p) {
  memtrackent* e = memtrack_find(m->track, p);
  if (e == nullptr || !e->dynamic) {
    memory_lognotfound(m, p);
    return;
  }
  // Read before the removal, which may shift another entry into this slot.
  u32 s = static_cast<u32>((static_cast<u64>(e->size) + 15) & ~static_cast<u64>(15));
  if (memory_logon()) dbg_printf_pip("%Dmemory free   this=%x s=%u ptr=%x\n", m, static_cast<i32>(s), p);
  memtrack_remove(m->track, e);
  free(p);
}

void memory_free(memory* m, void* p) { memory_freeblock(m, p); }

void* memory_realloc(memory* m, void* p, u32 size) {
  memtrackent* e = memtrack_find(m->track, p);
  if (e == nullptr || !e->dynamic) {
    dbg_printf_p("realloc not found %x\n", p);
    return nullptr;
  }
  // The recorded size stays: a block of 100 asked down to 40 still counts as 100, and a later
  // request for 90 returns it again.
  if (e->size >= size) return p;
  // Saved now because memory_getmem may rebuild the table and free the entries e points into.
  u32 old = e->size;
  void* q = memory_getmem(m, size, 1);
  // The old block is still valid and recorded here.
  if (q == nullptr) return nullptr;
  memcpy(q, p, old);
  memory_freeblock(m, p);
  return q;
}

// The tests' consistency check and leak count in this build (declared for
// them in tests/support/memcheck.h): they read the block table.
const char* memory_check(memory* m) {
  memtrack* t = m->track;
  if (t == nullptr) return m->tmp == nullptr ? nullptr : "temporary table without an object";
  u32 n = 0;
  for (u32 i = 0; i < t->cap; i++) {
    if (t->ents[i].p == nullptr) continue;
    n++;
    // Looked up from its own hash, so a broken probe chain or a second entry for the same address
    // shows.
    if (memtrack_find(t, t->ents[i].p) != &t->ents[i]) return "block table entry out of reach";
  }
  if (n != t->count) return "block table count";
  for (u32 i = 0; i < m->tmpcount; i++) {
    memtmprec* r = &m->tmp[i];
    if (r->adr == 0) continue;
    memtrackent* e = memtrack_find(t, reinterpret_cast<void*>(static_cast<uintptr_t>(r->adr)));
    // The block may be larger than the temporary record says, but not smaller.
    if (e == nullptr || !e->dynamic || e->size < r->size) return "temporary block not a dynamic block";
  }
  if (m->buf1kinuse < 0 || m->buf1kinuse > static_cast<i32>(m->buf1kcount)) return "scratch buffers in use";
  return nullptr;
}

u32 memory_liveblocks(memory* m) {
  u32 n = 0;
  if (m->track == nullptr) return 0;
  for (u32 i = 0; i < m->track->cap; i++)
    if (m->track->ents[i].p != nullptr && m->track->ents[i].dynamic) n++;
  // The table of temporary blocks is the object's own, not a caller's.
  return m->tmp != nullptr ? n - 1 : n;
}

#endif
