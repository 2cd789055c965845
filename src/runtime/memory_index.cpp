// memory: the index beside an object's lists. The lists decide where every
// block goes; the index reaches the same decisions with less work. It lives
// in pages of its own, outside the object's blocks and page counts, and is
// built once the object has outgrown its first tables. When its pages are
// refused it is dropped and the plain code walks the lists again.
//
// Used blocks: a hash from a block's address to its used record and a bit
// per used slot whose record is free.
//
// The empty list: between two tidies the list holds the regions in the order
// the last tidy gave them (by size, then address), each in its place even
// after it shrank or grew, then the vacant records, in the order they left
// the regions. Moving pointers in the list at every step, and sorting it
// again at every tidy, is what costs; so while the index holds the order it
// leaves the list's slots alone and keeps one node per empty record: the
// key of its place (its size and address at the last tidy) and a link in
// one of a set of bins by key size, each bin sorted by key. Walking the bins
// in turn is walking the list. The first region that holds a request is
// then the first from the request's bin on that holds it, or one that grew
// since the last tidy (a short list); a tidy moves only the regions that
// changed, from one bin to another. Records turned vacant where they stand
// (a block grown into a region) keep their place in a bin; the others wait
// in a ring behind the regions. The slots are written out when something
// reads the list (memory_syncempty: memory_check, the report, compaction),
// and the plain code takes the list back before it changes it itself; after
// its next tidy the nodes are built again from the list.
//
// A region's first and last 8 bytes hold its node's number, so that the
// regions touching a block are found from the block's ends. A number is
// believed only when its node is a region that starts (or ends) exactly
// there, so whatever bytes lie at a block's end can only confirm a region
// that is there.
#ifndef ZIDIR3_MALLOC_MEMORY

#include <cstring>

#include "runtime/dbg.h"
#include "runtime/memory.h"
#include "runtime/os/os_system.h"

#define NONE MEMINDEX_NONE

enum : u8 {
  MEMNODE_OUT,   // a slot not in play
  MEMNODE_LIVE,  // a region, in a bin
  MEMNODE_HOLE,  // vacant where it stands, in a bin
  MEMNODE_TAIL,  // vacant, in the ring behind the regions
};
// Node flags: on the list of the same name.
#define MEMNODE_DIRTY 1  // key differs from the region (or no bin yet)
#define MEMNODE_GROWN 2  // grew since the last tidy
#define MEMNODE_TOUCH 4  // may touch another region
#define MEMNODE_SEEN 8   // taken into a run by the tidy
#define MEMNODE_NOBIN 0xFFFFu

struct memnode {
  memrec* rec;
  u64 kadr;  // the key of its place
  u32 ksize;
  u32 next, prev;  // in its bin
  u16 bin;
  u8 state;
  u8 flags;
};

// The lists in memindex::work, nodecap entries each.
enum { MEMLIST_DIRTY, MEMLIST_GROWN, MEMLIST_TOUCH, MEMLIST_HOLES, MEMLIST_RING, MEMLIST_RUN, MEMLIST_RUNS, MEMLISTS };

namespace {

inline u8* memindex_ptr(u64 adr) { return reinterpret_cast<u8*>(static_cast<uintptr_t>(adr)); }
inline u32* memindex_list(memindex* x, u32 k) { return x->work + static_cast<size_t>(k) * x->nodecap; }

// Fibonacci hashing: the top bits of the product spread neighbouring
// addresses over the whole table.
inline u32 memhash_slot(const memhash* h, u64 key) {
  return static_cast<u32>(((key >> 4) * 0x9E3779B97F4A7C15ull) >> h->shift);
}

u32 memhash_pages(u32 cap) { return (cap * static_cast<u32>(sizeof(memhashent)) + OS_PAGESIZE - 1) / OS_PAGESIZE; }

bool memhash_alloc(memhash* h, u32 cap) {
  memhashent* e = static_cast<memhashent*>(os_pagealloc(memhash_pages(cap)));
  if (e == nullptr) return false;
  memset(e, 0, static_cast<size_t>(memhash_pages(cap)) * OS_PAGESIZE);
  h->ents = e;
  h->cap = cap;
  h->shift = 64 - static_cast<u32>(__builtin_ctz(cap));
  h->count = 0;
  return true;
}

void memhash_release(memhash* h) {
  if (h->ents != nullptr) os_pagefree(h->ents, memhash_pages(h->cap));
  h->ents = nullptr;
  h->cap = h->count = 0;
}

inline memhashent* memhash_find(const memhash* h, u64 key) {
  for (u32 i = memhash_slot(h, key);; i = (i + 1) & (h->cap - 1)) {
    if (h->ents[i].key == key) return &h->ents[i];
    if (h->ents[i].key == 0) return nullptr;
  }
}

void memhash_place(memhash* h, u64 key, memrec* r) {
  u32 i = memhash_slot(h, key);
  while (h->ents[i].key != 0 && h->ents[i].key != key) i = (i + 1) & (h->cap - 1);
  if (h->ents[i].key == 0) h->count++;
  h->ents[i].key = key;
  h->ents[i].rec = r;
}

// Doubles the table once it is a quarter full (short runs of probes);
// false when its pages are refused.
bool memhash_put(memhash* h, u64 key, memrec* r) {
  if ((h->count + 1) * 4 > h->cap) {
    memhash bigger{};
    if (!memhash_alloc(&bigger, h->cap * 2)) return false;
    for (u32 i = 0; i < h->cap; i++)
      if (h->ents[i].key != 0) memhash_place(&bigger, h->ents[i].key, h->ents[i].rec);
    memhash_release(h);
    *h = bigger;
  }
  memhash_place(h, key, r);
  return true;
}

// A table a burst grew far beyond what it now holds (a sixteenth of its
// entries in use) is made again at a size for its count with room to grow,
// so that the burst's pages go back; kept as it is when those are refused.
void memhash_shrink(memhash* h) {
  u32 cap = 64;
  while (cap < (h->count + 1) * 8) cap *= 2;
  if (h->count * 16 >= h->cap || cap >= h->cap) return;
  memhash smaller{};
  if (!memhash_alloc(&smaller, cap)) return;
  for (u32 i = 0; i < h->cap; i++)
    if (h->ents[i].key != 0) memhash_place(&smaller, h->ents[i].key, h->ents[i].rec);
  memhash_release(h);
  *h = smaller;
}

// Backward-shift deletion keeps every probe chain unbroken.
void memhash_delat(memhash* h, memhashent* e) {
  u32 mask = h->cap - 1;
  u32 i = static_cast<u32>(e - h->ents);
  for (u32 j = (i + 1) & mask; h->ents[j].key != 0; j = (j + 1) & mask) {
    u32 home = memhash_slot(h, h->ents[j].key);
    bool between = i <= j ? (i < home && home <= j) : (i < home || home <= j);
    if (between) continue;
    h->ents[i] = h->ents[j];
    i = j;
  }
  h->ents[i].key = 0;
  h->count--;
}

u32 memindex_bitpages(u32 bits) { return ((bits + 63) / 64 * 8 + OS_PAGESIZE - 1) / OS_PAGESIZE; }
u32 memindex_nodepages(u32 cap) { return (cap * static_cast<u32>(sizeof(memnode)) + OS_PAGESIZE - 1) / OS_PAGESIZE; }
u32 memindex_workpages(u32 cap) { return (cap * MEMLISTS * 4 + OS_PAGESIZE - 1) / OS_PAGESIZE; }
u32 memindex_pages() { return (static_cast<u32>(sizeof(memindex)) + OS_PAGESIZE - 1) / OS_PAGESIZE; }

// Bins by size: one per size up to 4096 bytes, then 16 per power of two.
inline u32 memindex_bin(u32 size) {
  if (size <= 4096) return size / 16 - 1;
  u32 e = 31 - static_cast<u32>(__builtin_clz(size));
  return 256 + (e - 12) * 16 + ((size >> (e - 4)) & 15);
}
static_assert(MEMINDEX_BINS == 256 + 20 * 16, "bins up to sizes of 4 GB");
#define MEMINDEX_WORDS ((MEMINDEX_BINS + 63) / 64)

inline bool memnode_less(const memnode* a, const memnode* b) {
  return a->ksize != b->ksize ? a->ksize < b->ksize : a->kadr < b->kadr;
}

// The first bin from b on that holds a node, or NONE.
inline u32 memindex_nextbin(const memindex* x, u32 b) {
  if (b >= MEMINDEX_BINS) return NONE;
  u32 w = b >> 6;
  u64 bits = x->binbits[w] & (~0ull << (b & 63));
  while (bits == 0) {
    if (++w == MEMINDEX_WORDS) return NONE;
    bits = x->binbits[w];
  }
  return w * 64 + static_cast<u32>(__builtin_ctzll(bits));
}

void memindex_unlink(memindex* x, u32 id) {
  memnode* n = &x->nodes[id];
  if (n->bin == MEMNODE_NOBIN) return;
  if (n->prev != NONE)
    x->nodes[n->prev].next = n->next;
  else
    x->head[n->bin] = n->next;
  if (n->next != NONE)
    x->nodes[n->next].prev = n->prev;
  else
    x->tail[n->bin] = n->prev;
  if (x->head[n->bin] == NONE) x->binbits[n->bin >> 6] &= ~(1ull << (n->bin & 63));
  n->bin = MEMNODE_NOBIN;
}

// Into its bin by its key, found from the bin's end.
void memindex_link(memindex* x, u32 id) {
  memnode* n = &x->nodes[id];
  u32 b = memindex_bin(n->ksize);
  u32 p = x->tail[b];
  while (p != NONE && memnode_less(n, &x->nodes[p])) p = x->nodes[p].prev;
  n->prev = p;
  n->next = p != NONE ? x->nodes[p].next : x->head[b];
  if (p != NONE)
    x->nodes[p].next = id;
  else
    x->head[b] = id;
  if (n->next != NONE)
    x->nodes[n->next].prev = id;
  else
    x->tail[b] = id;
  n->bin = static_cast<u16>(b);
  x->binbits[b >> 6] |= 1ull << (b & 63);
}

// The node after id in list order (NONE: the vacant records or the list's
// end follow).
u32 memindex_after(const memindex* x, u32 id) {
  const memnode* n = &x->nodes[id];
  if (n->next != NONE) return n->next;
  u32 b = memindex_nextbin(x, n->bin + 1u);
  return b == NONE ? NONE : x->head[b];
}

inline void memindex_mark(memindex* x, u32 id, u8 flag, u32 list, u32* count) {
  memnode* n = &x->nodes[id];
  if (n->flags & flag) return;
  n->flags |= flag;
  memindex_list(x, list)[(*count)++] = id;
}
inline void memindex_dirty(memindex* x, u32 id) { memindex_mark(x, id, MEMNODE_DIRTY, MEMLIST_DIRTY, &x->ndirty); }
inline void memindex_grown(memindex* x, u32 id) { memindex_mark(x, id, MEMNODE_GROWN, MEMLIST_GROWN, &x->ngrown); }
inline void memindex_touch(memindex* x, u32 id) { memindex_mark(x, id, MEMNODE_TOUCH, MEMLIST_TOUCH, &x->ntouch); }

// The ring of vacant records behind the regions.
inline u32 memindex_ringat(memindex* x, u32 k) { return memindex_list(x, MEMLIST_RING)[(x->thead + k) % x->nodecap]; }
inline void memindex_ringpush(memindex* x, u32 id) {
  memindex_list(x, MEMLIST_RING)[(x->thead + x->tcount++) % x->nodecap] = id;
  x->nodes[id].state = MEMNODE_TAIL;
}
inline void memindex_ringfront(memindex* x, u32 id) {
  x->thead = (x->thead + x->nodecap - 1) % x->nodecap;
  memindex_list(x, MEMLIST_RING)[x->thead] = id;
  x->tcount++;
  x->nodes[id].state = MEMNODE_TAIL;
}

// A region record went vacant and moves to the last slot in play.
inline void memindex_tolast(memindex* x, u32 id) {
  memindex_unlink(x, id);
  memindex_ringpush(x, id);
}

inline void memindex_tagstart(const memrec* r, u32 id) {
  u64 v = id;
  memcpy(memindex_ptr(r->adr), &v, 8);
}
inline void memindex_tagend(const memrec* r, u32 id) {
  u64 v = id;
  memcpy(memindex_ptr(r->adr + r->size - 8), &v, 8);
}

// True when the 8 bytes at a lie in one of the object's OS blocks; asked
// only at page boundaries, where a block's neighbour may be another mapping.
bool memindex_mapped(const memory* m, u64 a) {
  for (u32 i = 0; i < m->osblockcount; i++) {
    u64 s = m->osblocks[i].adr;
    if (a >= s && a + 8 <= s + static_cast<u64>(m->osblocks[i].size) * OS_PAGESIZE) return true;
  }
  return false;
}

// The node of the region that starts at a, or NONE.
inline u32 memindex_at(const memory* m, u64 a) {
  if ((a & (OS_PAGESIZE - 1)) == 0 && !memindex_mapped(m, a)) return NONE;
  u64 v;
  memcpy(&v, memindex_ptr(a), 8);
  const memindex* x = m->index;
  if (v >= x->nodecap) return NONE;
  const memnode* n = &x->nodes[v];
  return n->state == MEMNODE_LIVE && n->rec->adr == a ? static_cast<u32>(v) : NONE;
}

// The node of the region that ends at a, or NONE.
inline u32 memindex_endingat(const memory* m, u64 a) {
  if ((a & (OS_PAGESIZE - 1)) == 0 && !memindex_mapped(m, a - 8)) return NONE;
  u64 v;
  memcpy(&v, memindex_ptr(a - 8), 8);
  const memindex* x = m->index;
  if (v >= x->nodecap) return NONE;
  const memnode* n = &x->nodes[v];
  return n->state == MEMNODE_LIVE && n->rec->adr + n->rec->size == a ? static_cast<u32>(v) : NONE;
}

// Nodes and lists for every slot of the list; false (index dropped) when
// their pages are refused.
bool memindex_nodes(memory* m) {
  memindex* x = m->index;
  u32 cap = (m->emptycap + 63) / 64 * 64;
  memnode* nodes = static_cast<memnode*>(os_pagealloc(memindex_nodepages(cap)));
  u32* work = static_cast<u32*>(os_pagealloc(memindex_workpages(cap)));
  if (nodes == nullptr || work == nullptr) {
    if (nodes != nullptr) os_pagefree(nodes, memindex_nodepages(cap));
    if (work != nullptr) os_pagefree(work, memindex_workpages(cap));
    memindex_close(m);
    return false;
  }
  if (x->nodes != nullptr) os_pagefree(x->nodes, memindex_nodepages(x->nodecap));
  if (x->work != nullptr) os_pagefree(x->work, memindex_workpages(x->nodecap));
  x->nodes = nodes;
  x->work = work;
  x->nodecap = cap;
  return true;
}

}  // namespace

void memindex_close(memory* m) {
  memindex* x = m->index;
  if (x == nullptr) return;
  if (x->usedfree != nullptr) os_pagefree(x->usedfree, memindex_bitpages(x->usedbits));
  memhash_release(&x->used);
  if (x->nodes != nullptr) os_pagefree(x->nodes, memindex_nodepages(x->nodecap));
  if (x->work != nullptr) os_pagefree(x->work, memindex_workpages(x->nodecap));
  os_pagefree(x, memindex_pages());
  m->index = nullptr;
}

// Refused pages in the middle of the work: the list gets its order back and
// the plain code goes on without the index.
static void memindex_drop(memory* m) {
  memindex_sync(m);
  memindex_close(m);
}

void memindex_open(memory* m) {
  if (!memindex_wanted(m)) return;
  // Tried once per size of the tables, so that refused pages are not asked
  // for again at every call.
  m->indextried = m->usedcap + m->emptycap;
  memindex* x = static_cast<memindex*>(os_pagealloc(memindex_pages()));
  if (x == nullptr) return;
  memset(x, 0, sizeof(*x));
  m->index = x;
  u32 cap = 64;
  while (cap < m->usedcap * 2) cap *= 2;
  if (!memhash_alloc(&x->used, cap)) {
    memindex_close(m);
    return;
  }
  memindex_usedgrown(m);
  for (u32 i = 0; i < m->usedcap && m->index != nullptr; i++)
    if (m->used[i]->adr != 0 && !memhash_put(&x->used, m->used[i]->adr, m->used[i])) memindex_close(m);
  // The regions follow after the plain code's next tidy.
}

// A record changed behind the index's back (a test may write one): the
// list is walked.
static memrec* memindex_usedwalk(memory* m, u64 adr, memhashent* stale) {
  if (stale != nullptr) memhash_delat(&m->index->used, stale);
  for (u32 i = 0; i < m->usedcap; i++)
    if (m->used[i]->adr == adr) return m->used[i];
  return nullptr;
}

memrec* memindex_usedfind(memory* m, u64 adr) {
  memhashent* e = memhash_find(&m->index->used, adr);
  if (e == nullptr) return nullptr;
  if (e->rec->adr == adr) return e->rec;
  return memindex_usedwalk(m, adr, e);
}

static inline void memindex_usedbit(memindex* x, u32 slot, bool free) {
  if (slot >= x->usedbits) return;
  if (free)
    x->usedfree[slot / 64] |= 1ull << (slot % 64);
  else
    x->usedfree[slot / 64] &= ~(1ull << (slot % 64));
}

memrec* memindex_usedtake(memory* m, u64 adr) {
  memindex* x = m->index;
  memhashent* e = memhash_find(&x->used, adr);
  if (e == nullptr) return nullptr;
  memrec* r = e->rec;
  if (r->adr == adr)
    memhash_delat(&x->used, e);
  else
    r = memindex_usedwalk(m, adr, e);
  if (r != nullptr) memindex_usedbit(x, r->pad, true);
  return r;
}

void memindex_usedput(memory* m, memrec* r, u32 slot) {
  memindex* x = m->index;
  if (x == nullptr) return;
  memindex_usedbit(x, slot, false);
  if (!memhash_put(&x->used, r->adr, r)) memindex_drop(m);
}

u32 memindex_freeusedslot(memory* m) {
  memindex* x = m->index;
  for (u32 w = 0; w < (x->usedbits + 63) / 64; w++)
    if (x->usedfree[w] != 0) return w * 64 + static_cast<u32>(__builtin_ctzll(x->usedfree[w]));
  return m->usedcap;
}

void memindex_usedgrown(memory* m) {
  memindex* x = m->index;
  if (x == nullptr) return;
  u32 from = x->usedbits;
  if (memindex_bitpages(m->usedcap) > (x->usedfree != nullptr ? memindex_bitpages(x->usedbits) : 0)) {
    u64* bits = static_cast<u64*>(os_pagealloc(memindex_bitpages(m->usedcap)));
    if (bits == nullptr) {
      memindex_drop(m);
      return;
    }
    memset(bits, 0, static_cast<size_t>(memindex_bitpages(m->usedcap)) * OS_PAGESIZE);
    if (x->usedfree != nullptr) {
      memcpy(bits, x->usedfree, (x->usedbits + 63) / 64 * 8);
      os_pagefree(x->usedfree, memindex_bitpages(x->usedbits));
    }
    x->usedfree = bits;
  }
  x->usedbits = m->usedcap;
  for (u32 i = from; i < m->usedcap; i++) memindex_usedbit(x, i, m->used[i]->adr == 0);
}

// The nodes from a list in the form a tidy leaves: the regions by size and
// address, then the vacant records. A list in any other form stays with the
// plain code (false).
bool memindex_build(memory* m) {
  memindex* x = m->index;
  x->tidied = 0;
  if (m->emptycap > x->nodecap && !memindex_nodes(m)) return false;
  memset(x->head, 0xFF, sizeof(x->head));
  memset(x->tail, 0xFF, sizeof(x->tail));
  memset(x->binbits, 0, sizeof(x->binbits));
  x->ndirty = x->ngrown = x->ntouch = x->nholes = 0;
  x->thead = x->tcount = 0;
  for (u32 i = 0; i < x->nodecap; i++) {
    memnode* n = &x->nodes[i];
    n->rec = i < m->emptycap ? m->emptylist[i] : nullptr;
    n->bin = MEMNODE_NOBIN;
    n->state = MEMNODE_OUT;
    n->flags = 0;
  }
  const memrec* last = nullptr;
  for (u32 i = 0; i < m->emptycount; i++) {
    memrec* r = m->emptylist[i];
    r->pad = i;
    memnode* n = &x->nodes[i];
    if (memory_isvacant(r)) {
      memindex_ringpush(x, i);
      continue;
    }
    bool sorted = last == nullptr || last->size < r->size || (last->size == r->size && last->adr < r->adr);
    if (x->tcount != 0 || !sorted) return false;
    last = r;
    n->state = MEMNODE_LIVE;
    n->ksize = r->size;
    n->kadr = r->adr;
    memindex_link(x, i);  // at its bin's end: the list is in key order
    memindex_tagstart(r, i);
    memindex_tagend(r, i);
  }
  for (u32 i = m->emptycount; i < m->emptycap; i++) m->emptylist[i]->pad = i;
  // Runs of three or more touching regions outlast a tidy.
  for (u32 i = 0; i < m->emptycount; i++) {
    if (x->nodes[i].state != MEMNODE_LIVE) continue;
    const memrec* r = x->nodes[i].rec;
    u32 next = memindex_at(m, r->adr + r->size);
    if (next != NONE) {
      memindex_touch(x, i);
      memindex_touch(x, next);
    }
  }
  x->on = 1;
  return true;
}

void memindex_trim(memory* m) { memhash_shrink(&m->index->used); }

void memindex_sync(memory* m) {
  memindex* x = m->index;
  if (x == nullptr || !x->on) return;
  u32 k = 0;
  for (u32 b = memindex_nextbin(x, 0); b != NONE; b = memindex_nextbin(x, b + 1))
    for (u32 id = x->head[b]; id != NONE; id = x->nodes[id].next) m->emptylist[k++] = x->nodes[id].rec;
  for (u32 t = 0; t < x->tcount; t++) m->emptylist[k++] = x->nodes[memindex_ringat(x, t)].rec;
}

void memindex_plain(memory* m) {
  memindex* x = m->index;
  x->tidied = 0;
  if (!x->on) return;
  memindex_sync(m);
  x->on = 0;
}

void memindex_tidied(memory* m) {
  if (m->index != nullptr) m->index->tidied = 1;
}

u32 memindex_firstfit(memory* m, u32 s) {
  memindex* x = m->index;
  u32 best = NONE;
  for (u32 b = memindex_nextbin(x, memindex_bin(s)); b != NONE && best == NONE; b = memindex_nextbin(x, b + 1))
    for (u32 id = x->head[b]; id != NONE; id = x->nodes[id].next) {
      const memnode* n = &x->nodes[id];
      if (n->state == MEMNODE_LIVE && n->rec->size >= s) {
        best = id;
        break;
      }
    }
  // A region that grew may hold it from a place before the bin.
  const u32* grown = memindex_list(x, MEMLIST_GROWN);
  for (u32 k = 0; k < x->ngrown; k++) {
    const memnode* n = &x->nodes[grown[k]];
    if (n->state == MEMNODE_LIVE && n->rec->size >= s && (best == NONE || memnode_less(n, &x->nodes[best])))
      best = grown[k];
  }
  return best;
}

u8* memindex_take(memory* m, u32 id, u32 s) {
  memindex* x = m->index;
  memrec* r = x->nodes[id].rec;
  u8* p = memindex_ptr(r->adr);
  r->adr += s;
  r->size -= s;
  if (r->size == 0) {
    memory_setvacant(r);
    memindex_tolast(x, id);
  } else {
    memindex_dirty(x, id);
    memindex_tagstart(r, id);
  }
  return p;
}

bool memindex_growinto(memory* m, u64 end, u32 more) {
  memindex* x = m->index;
  u32 id = memindex_at(m, end);
  if (id == NONE) return false;
  memrec* r = x->nodes[id].rec;
  if (r->size < more) return false;
  r->adr += more;
  r->size -= more;
  if (r->size == 0) {
    // Vacant where it stands, until the next tidy.
    memory_setvacant(r);
    x->nodes[id].state = MEMNODE_HOLE;
    memindex_list(x, MEMLIST_HOLES)[x->nholes++] = id;
  } else {
    memindex_dirty(x, id);
    memindex_tagstart(r, id);
  }
  return true;
}

// The first vacant record among the slots in play: the first hole, else
// the first record behind the regions; NONE when there is none.
static u32 memindex_firstvacant(memindex* x) {
  if (x->nholes > 0) {
    u32* holes = memindex_list(x, MEMLIST_HOLES);
    u32 best = 0;
    for (u32 k = 1; k < x->nholes; k++)
      if (memnode_less(&x->nodes[holes[k]], &x->nodes[holes[best]])) best = k;
    u32 id = holes[best];
    holes[best] = holes[--x->nholes];
    memindex_unlink(x, id);
    return id;
  }
  if (x->tcount == 0) return NONE;
  u32 id = memindex_ringat(x, 0);
  x->thead = (x->thead + 1) % x->nodecap;
  x->tcount--;
  return id;
}

void memindex_giveback(memory* m, u64 adr, u32 size) {
  memindex* x = m->index;
  u32 before = memindex_endingat(m, adr);
  u32 after = memindex_at(m, adr + size);
  if (before != NONE || after != NONE) {
    // The first of them in list order grows by the block.
    u32 id = before != NONE && (after == NONE || memnode_less(&x->nodes[before], &x->nodes[after])) ? before : after;
    memrec* r = x->nodes[id].rec;
    if (id == after) {
      r->adr = adr;
      r->size += size;
      memindex_tagstart(r, id);
    } else {
      r->size += size;
      memindex_tagend(r, id);
    }
    // A region in the next slot that starts where the grown one ends
    // merges in.
    u32 next = memindex_at(m, r->adr + r->size);
    if (next != NONE && memindex_after(x, id) == next) {
      memrec* nr = x->nodes[next].rec;
      r->size += nr->size;
      memory_setvacant(nr);
      memindex_tolast(x, next);
      memindex_tagend(r, id);
      next = memindex_at(m, r->adr + r->size);
    }
    memindex_dirty(x, id);
    memindex_grown(x, id);
    if (next != NONE || memindex_endingat(m, r->adr) != NONE) memindex_touch(x, id);
    return;
  }
  u32 v = memindex_firstvacant(x);
  if (v == NONE) {
    memindex_tidy(m);
    v = memindex_firstvacant(x);
  }
  bool full = false;
  if (v == NONE) {
    if (m->emptycount >= m->emptycap) {
      // Nowhere to record the region: its bytes stay out of use for the
      // object's life rather than overwrite a record past the list.
      dbg_println("!!! mem no space for emptyblocklist!!");
      m->staticbytes += size;
      return;
    }
    // Slots beyond the ones in play always point at vacant records, and the
    // index leaves those slots alone.
    v = m->emptylist[m->emptycount]->pad;
    m->emptycount++;
    full = m->emptycount == m->emptycap;
  }
  memrec* r = x->nodes[v].rec;
  r->adr = adr;
  r->size = size;
  x->nodes[v].state = MEMNODE_LIVE;
  memindex_tagstart(r, v);
  memindex_tagend(r, v);
  memindex_dirty(x, v);
  memindex_tidy(m);
  if (full) {
    dbg_println("!!inc emptyblocklist!! in free");
    memory_logdebugmem(m);
  }
}

// The tidy's merge pass: runs of touching regions, in address order, merge
// in pairs from their lowest region (so of three touching regions one pass
// merges two and the next tidy the third); the regions merged away move to
// the last slots in play.
static void memindex_merge(memory* m) {
  memindex* x = m->index;
  u32* touch = memindex_list(x, MEMLIST_TOUCH);
  u32* run = memindex_list(x, MEMLIST_RUN);    // the runs' regions, each run in address order
  u32* runs = memindex_list(x, MEMLIST_RUNS);  // start and length of each run, runs by address
  u32 nrun = 0, nruns = 0;
  for (u32 k = 0; k < x->ntouch; k++) {
    u32 c = touch[k];
    x->nodes[c].flags &= static_cast<u8>(~MEMNODE_TOUCH);
    if (x->nodes[c].state != MEMNODE_LIVE || (x->nodes[c].flags & MEMNODE_SEEN)) continue;
    for (u32 p; (p = memindex_endingat(m, x->nodes[c].rec->adr)) != NONE;) c = p;
    u32 start = nrun;
    for (; c != NONE; c = memindex_at(m, x->nodes[c].rec->adr + x->nodes[c].rec->size)) {
      x->nodes[c].flags |= MEMNODE_SEEN;
      run[nrun++] = c;
    }
    if (nrun - start < 2) continue;
    u64 adr = x->nodes[run[start]].rec->adr;
    u32 i = nruns++;
    for (; i > 0 && x->nodes[run[runs[2 * i - 2]]].rec->adr > adr; i--) {
      runs[2 * i] = runs[2 * i - 2];
      runs[2 * i + 1] = runs[2 * i - 1];
    }
    runs[2 * i] = start;
    runs[2 * i + 1] = nrun - start;
  }
  x->ntouch = 0;
  for (u32 k = 0; k < nrun; k++) x->nodes[run[k]].flags &= static_cast<u8>(~MEMNODE_SEEN);
  for (u32 i = 0; i < nruns; i++) {
    const u32* r0 = run + runs[2 * i];
    u32 len = runs[2 * i + 1];
    for (u32 e = 0; e + 1 < len; e += 2) {
      memrec* r = x->nodes[r0[e]].rec;
      memrec* g = x->nodes[r0[e + 1]].rec;
      r->size += g->size;
      memory_setvacant(g);
      memindex_tolast(x, r0[e + 1]);
      memindex_tagend(r, r0[e]);
      memindex_dirty(x, r0[e]);
    }
    // What is left of a run of three or more still touches.
    if (len >= 3)
      for (u32 e = 0; e < len; e += 2) memindex_touch(x, r0[e]);
  }
}

void memindex_tidy(memory* m) {
  memindex* x = m->index;
  if (x->ntouch > 0) memindex_merge(m);
  // Records vacant where they stood go behind the regions, before those
  // already there, in their list order.
  if (x->nholes > 0) {
    u32* holes = memindex_list(x, MEMLIST_HOLES);
    for (u32 i = 1; i < x->nholes; i++)
      for (u32 k = i; k > 0 && memnode_less(&x->nodes[holes[k]], &x->nodes[holes[k - 1]]); k--) {
        u32 t = holes[k];
        holes[k] = holes[k - 1];
        holes[k - 1] = t;
      }
    for (u32 i = x->nholes; i > 0; i--) {
      memindex_unlink(x, holes[i - 1]);
      memindex_ringfront(x, holes[i - 1]);
    }
    x->nholes = 0;
  }
  // Every region that changed takes the place of its size and address.
  const u32* dirty = memindex_list(x, MEMLIST_DIRTY);
  for (u32 k = 0; k < x->ndirty; k++) {
    memnode* n = &x->nodes[dirty[k]];
    n->flags &= static_cast<u8>(~(MEMNODE_DIRTY | MEMNODE_GROWN));
    if (n->state != MEMNODE_LIVE) continue;
    memindex_unlink(x, dirty[k]);
    n->ksize = n->rec->size;
    n->kadr = n->rec->adr;
    memindex_link(x, dirty[k]);
  }
  x->ndirty = 0;
  const u32* grown = memindex_list(x, MEMLIST_GROWN);
  for (u32 k = 0; k < x->ngrown; k++) x->nodes[grown[k]].flags &= static_cast<u8>(~MEMNODE_GROWN);
  x->ngrown = 0;
}

// The index against the lists, for memory_check (the list written out).
const char* memindex_check(memory* m) {
  memindex* x = m->index;
  if (x == nullptr) return nullptr;
  u32 used = 0;
  for (u32 i = 0; i < m->usedcap; i++) {
    memrec* r = m->used[i];
    if (r->adr == 0) continue;
    used++;
    memhashent* e = memhash_find(&x->used, r->adr);
    if (e == nullptr || e->rec != r) return "index misses a dynamic block";
  }
  if (used != x->used.count) return "index holds blocks that are gone";
  if (x->usedbits != m->usedcap) return "index slot bits for another table";
  for (u32 i = 0; i < m->usedcap; i++)
    if (((x->usedfree[i / 64] >> (i % 64)) & 1) != (m->used[i]->adr == 0 ? 1u : 0u))
      return "index slot bit differs from the record";
  if (!x->on) return nullptr;
  // Slot by slot, the nodes in list order.
  u32 slot = 0;
  const memnode* last = nullptr;
  for (u32 b = memindex_nextbin(x, 0); b != NONE; b = memindex_nextbin(x, b + 1)) {
    for (u32 id = x->head[b]; id != NONE; id = x->nodes[id].next, slot++) {
      const memnode* n = &x->nodes[id];
      if (slot >= m->emptycount || m->emptylist[slot] != n->rec) return "index order differs from the list";
      if (n->bin != b || memindex_bin(n->ksize) != b) return "index node in another bin";
      if (last != nullptr && !memnode_less(last, n)) return "index bin out of order";
      last = n;
      if (n->state == MEMNODE_HOLE) {
        if (!memory_isvacant(n->rec)) return "index hole holds a region";
        continue;
      }
      if (n->state != MEMNODE_LIVE || memory_isvacant(n->rec)) return "index region node not a region";
      const memrec* r = n->rec;
      if (!(n->flags & MEMNODE_DIRTY) && (r->size != n->ksize || r->adr != n->kadr))
        return "index key differs from an unchanged region";
      if (r->size > n->ksize && !(n->flags & MEMNODE_GROWN)) return "index misses a grown region";
      if (memindex_at(m, r->adr) != id || memindex_endingat(m, r->adr + r->size) != id)
        return "index misses a region's end";
      u32 next = memindex_at(m, r->adr + r->size);
      if (next != NONE && !(n->flags & MEMNODE_TOUCH) && !(x->nodes[next].flags & MEMNODE_TOUCH))
        return "index misses touching regions";
    }
  }
  for (u32 t = 0; t < x->tcount; t++, slot++) {
    const memnode* n = &x->nodes[memindex_ringat(x, t)];
    if (slot >= m->emptycount || m->emptylist[slot] != n->rec) return "index order differs from the list";
    if (n->state != MEMNODE_TAIL || !memory_isvacant(n->rec)) return "index vacant record not vacant";
  }
  if (slot != m->emptycount) return "index holds another number of slots";
  return nullptr;
}

#endif
