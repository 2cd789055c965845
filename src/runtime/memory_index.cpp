// memory: the index beside an object's lists. The lists decide where every
// block goes; the index only finds things in them faster: a hash from a
// block's address to its used record, a hash from a region's start and end
// to its empty record, and the records changed since the empty list was last
// tidied, so that a tidy re-sorts only those. It lives in pages of its own,
// outside the object's blocks and page counts, and is built once the object
// has outgrown its first tables. When its pages are refused it is dropped
// and every search goes back to walking the lists.
#ifndef ZIDIR3_MALLOC_MEMORY

#include <cstring>

#include "runtime/memory.h"
#include "runtime/os/os_system.h"

namespace {

inline u64 endkey(u64 end) { return end | 1; }  // regions are 16-byte aligned

// Fibonacci hashing: the top bits of the product spread neighbouring
// addresses over the whole table.
inline u32 memhash_slot(u64 key, u32 cap) {
  return static_cast<u32>(((key >> 4) * 0x9E3779B97F4A7C15ull) >> (64 - __builtin_ctz(cap)));
}

u32 memhash_pages(u32 cap) { return (cap * static_cast<u32>(sizeof(memhashent)) + OS_PAGESIZE - 1) / OS_PAGESIZE; }

bool memhash_alloc(memhash* h, u32 cap) {
  memhashent* e = static_cast<memhashent*>(os_pagealloc(memhash_pages(cap)));
  if (e == nullptr) return false;
  memset(e, 0, static_cast<size_t>(memhash_pages(cap)) * OS_PAGESIZE);
  h->ents = e;
  h->cap = cap;
  h->count = 0;
  return true;
}

void memhash_release(memhash* h) {
  if (h->ents != nullptr) os_pagefree(h->ents, memhash_pages(h->cap));
  h->ents = nullptr;
  h->cap = h->count = 0;
}

memhashent* memhash_find(const memhash* h, u64 key) {
  for (u32 i = memhash_slot(key, h->cap);; i = (i + 1) & (h->cap - 1)) {
    if (h->ents[i].key == key) return &h->ents[i];
    if (h->ents[i].key == 0) return nullptr;
  }
}

void memhash_place(memhash* h, u64 key, memrec* r) {
  u32 i = memhash_slot(key, h->cap);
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

// Backward-shift deletion keeps every probe chain unbroken.
void memhash_del(memhash* h, u64 key) {
  memhashent* e = memhash_find(h, key);
  if (e == nullptr) return;
  u32 mask = h->cap - 1;
  u32 i = static_cast<u32>(e - h->ents);
  for (u32 j = (i + 1) & mask; h->ents[j].key != 0; j = (j + 1) & mask) {
    u32 home = memhash_slot(h->ents[j].key, h->cap);
    bool between = i <= j ? (i < home && home <= j) : (i < home || home <= j);
    if (between) continue;
    h->ents[i] = h->ents[j];
    i = j;
  }
  h->ents[i].key = 0;
  h->count--;
}

// Region records carry bit 0 of pad while listed as changed, and bit 1 when
// the change may have made them touch another region (a new or grown region,
// or one left touching by the last tidy); a region only cut from its front
// cannot start to touch one.
#define MEMINDEX_SLOTUNKNOWN 0xFFFFFFFFu

void memindex_dirty(memindex* x, memrec* r, u32 slot, bool touch) {
  if (r->pad & 1) {
    if (touch) r->pad |= 2;
    return;
  }
  if (x->ndirty == MEMINDEX_DIRTY) {
    x->needfull = 1;
    return;
  }
  r->pad = touch ? 3 : 1;
  x->dirtyslot[x->ndirty] = slot;
  x->dirty[x->ndirty++] = r;
}

inline bool memrec_less(const memrec* a, const memrec* b) {
  return a->size != b->size ? a->size < b->size : a->adr < b->adr;
}

}  // namespace

static u32 memindex_mirrorpages(u32 cap) {
  return (cap * static_cast<u32>(sizeof(u32)) + OS_PAGESIZE - 1) / OS_PAGESIZE;
}

static u32 memindex_bitpages(u32 bits) { return ((bits + 63) / 64 * 8 + OS_PAGESIZE - 1) / OS_PAGESIZE; }

void memindex_drop(memory* m) {
  memindex* x = m->index;
  if (x == nullptr) return;
  if (x->usedfree != nullptr) os_pagefree(x->usedfree, memindex_bitpages(x->usedbits));
  for (u32 i = 0; i < x->ndirty; i++) x->dirty[i]->pad = 0;
  memhash_release(&x->used);
  memhash_release(&x->regions);
  if (x->mirror != nullptr) os_pagefree(x->mirror, memindex_mirrorpages(x->mirrorcap));
  os_pagefree(x, 1);
  m->index = nullptr;
}

void memindex_open(memory* m) {
  if (!memindex_wanted(m)) return;
  // Tried once per size of the tables, so that refused pages are not asked
  // for again at every call.
  m->indextried = m->usedcap + m->emptycap;
  static_assert(sizeof(memindex) <= OS_PAGESIZE, "the index header fits one page");
  memindex* x = static_cast<memindex*>(os_pagealloc(1));
  if (x == nullptr) return;
  memset(x, 0, sizeof(*x));
  m->index = x;
  u32 cap = 64;
  while (cap < m->usedcap * 2) cap *= 2;
  u32 rcap = 64;
  while (rcap < m->emptycap * 4) rcap *= 2;
  if (!memhash_alloc(&x->used, cap) || !memhash_alloc(&x->regions, rcap)) {
    memindex_drop(m);
    return;
  }
  memindex_listgrown(m);
  if (m->index != nullptr) memindex_usedgrown(m);
  if (m->index == nullptr) return;
  bool ok = true;
  for (u32 i = 0; i < m->usedcap && ok; i++)
    if (m->used[i]->adr != 0) ok = memhash_put(&x->used, m->used[i]->adr, m->used[i]);
  for (u32 i = 0; i < m->emptycap; i++) m->emptylist[i]->pad = 0;
  for (u32 i = 0; i < m->emptycount && ok; i++) {
    memrec* r = m->emptylist[i];
    if (memory_isvacant(r)) continue;
    ok = memhash_put(&x->regions, r->adr, r) && memhash_put(&x->regions, endkey(r->adr + r->size), r);
  }
  if (!ok) {
    memindex_drop(m);
    return;
  }
  // Built between tidies: the next tidy sorts the whole list once.
  x->needfull = 1;
  x->inplacevacant = 1;
}

void memindex_close(memory* m) { memindex_drop(m); }

memrec* memindex_findused(memory* m, u64 adr) {
  memhashent* e = memhash_find(&m->index->used, adr);
  if (e == nullptr) return nullptr;
  if (e->rec->adr == adr) return e->rec;
  // A record changed behind the index's back: walk the list.
  memhash_del(&m->index->used, adr);
  for (u32 i = 0; i < m->usedcap; i++)
    if (m->used[i]->adr == adr) return m->used[i];
  return nullptr;
}

void memindex_usedput(memory* m, memrec* r) {
  if (m->index != nullptr && !memhash_put(&m->index->used, r->adr, r)) memindex_drop(m);
}

void memindex_useddel(memory* m, u64 adr) {
  if (m->index != nullptr) memhash_del(&m->index->used, adr);
}

void memindex_regiondel(memory* m, memrec* r) {
  if (m->index == nullptr || memory_isvacant(r)) return;
  memhash_del(&m->index->regions, r->adr);
  memhash_del(&m->index->regions, endkey(r->adr + r->size));
}

void memindex_regionadd(memory* m, memrec* r) {
  memindex* x = m->index;
  if (x == nullptr || memory_isvacant(r)) return;
  if (!memhash_put(&x->regions, r->adr, r) || !memhash_put(&x->regions, endkey(r->adr + r->size), r)) memindex_drop(m);
}

void memindex_regionfront(memory* m, memrec* r, u64 oldadr) {
  memindex* x = m->index;
  if (x == nullptr) return;
  memhash_del(&x->regions, oldadr);
  // One key out, one in: the table needs no more room.
  memhash_place(&x->regions, r->adr, r);
}

void memindex_regionback(memory* m, memrec* r, u64 oldend) {
  memindex* x = m->index;
  if (x == nullptr) return;
  memhash_del(&x->regions, endkey(oldend));
  memhash_place(&x->regions, endkey(r->adr + r->size), r);
}

void memindex_regiongone(memory* m, u64 adr, u64 end) {
  memindex* x = m->index;
  if (x == nullptr) return;
  memhash_del(&x->regions, adr);
  memhash_del(&x->regions, endkey(end));
}

void memindex_sync(memory* m, u32 i) {
  memindex* x = m->index;
  if (x == nullptr || i >= x->mirrorcap) return;
  const memrec* r = m->emptylist[i];
  x->mirror[i] = memory_isvacant(r) ? 0 : r->size;
}

void memindex_changed(memory* m, u32 i, bool touch) {
  memindex* x = m->index;
  if (x == nullptr) return;
  if (i >= m->emptycap) return;
  memindex_sync(m, i);
  memrec* r = m->emptylist[i];
  if (!memory_isvacant(r)) memindex_dirty(x, r, i, touch);
}

void memindex_changedrec(memory* m, memrec* r, bool touch) {
  if (m->index == nullptr) return;
  memindex_changed(m, memory_findslot(m->emptylist, m->emptycap, r), touch);
}

// The pointer in slot i moved to the last slot in play, those behind it one
// forward.
void memindex_tolast(memory* m, u32 i) {
  memindex* x = m->index;
  u32 last = m->emptycount - 1;
  if (x == nullptr || last >= x->mirrorcap) return;
  memmove(x->mirror + i, x->mirror + i + 1, static_cast<size_t>(last - i) * sizeof(u32));
  memindex_sync(m, last);
  for (u32 k = 0; k < x->ndirty; k++) {
    u32& slot = x->dirtyslot[k];
    if (slot == i)
      slot = last;
    else if (slot > i && slot <= last)
      slot--;
  }
}

void memindex_listgrown(memory* m) {
  memindex* x = m->index;
  if (x == nullptr || x->mirrorcap >= m->emptycap) return;
  u32* mir = static_cast<u32*>(os_pagealloc(memindex_mirrorpages(m->emptycap)));
  if (mir == nullptr) {
    memindex_drop(m);
    return;
  }
  if (x->mirror != nullptr) os_pagefree(x->mirror, memindex_mirrorpages(x->mirrorcap));
  x->mirror = mir;
  x->mirrorcap = m->emptycap;
  for (u32 i = 0; i < m->emptycap; i++) memindex_sync(m, i);
}

void memindex_usedslot(memory* m, u32 slot, bool free) {
  memindex* x = m->index;
  if (x == nullptr || slot >= x->usedbits) return;
  if (free)
    x->usedfree[slot / 64] |= 1ull << (slot % 64);
  else
    x->usedfree[slot / 64] &= ~(1ull << (slot % 64));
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
  for (u32 i = from; i < m->usedcap; i++) memindex_usedslot(m, i, m->used[i]->adr == 0);
}

void memindex_vacantinplace(memory* m) {
  if (m->index != nullptr) m->index->inplacevacant = 1;
}

memrec* memindex_regionat(memory* m, u64 adr) {
  memhashent* e = memhash_find(&m->index->regions, adr);
  return e != nullptr ? e->rec : nullptr;
}

memrec* memindex_regionendingat(memory* m, u64 end) {
  memhashent* e = memhash_find(&m->index->regions, endkey(end));
  return e != nullptr ? e->rec : nullptr;
}

u32 memindex_regions(memory* m) { return m->index->regions.count / 2; }

// After a whole-list tidy: the region keys anew, and the regions that still
// touch (a run of three or more merges over several tidies) marked for the
// next one.
void memindex_aftertidy(memory* m) {
  memindex* x = m->index;
  if (x == nullptr) return;
  for (u32 i = 0; i < x->ndirty; i++) x->dirty[i]->pad = 0;
  x->ndirty = 0;
  x->needfull = 0;
  x->inplacevacant = 0;
  memset(x->regions.ents, 0, static_cast<size_t>(x->regions.cap) * sizeof(memhashent));
  x->regions.count = 0;
  for (u32 i = 0; i < m->emptycount; i++) {
    memrec* r = m->emptylist[i];
    if (memory_isvacant(r)) continue;
    if (!memhash_put(&x->regions, r->adr, r) || !memhash_put(&x->regions, endkey(r->adr + r->size), r)) {
      memindex_drop(m);
      return;
    }
  }
  for (u32 i = 0; i < m->emptycap; i++) memindex_sync(m, i);
  for (u32 i = 0; i < m->emptycount; i++) {
    memrec* r = m->emptylist[i];
    if (memory_isvacant(r)) continue;
    memrec* next = memindex_regionat(m, r->adr + r->size);
    if (next != nullptr) {
      memindex_dirty(x, r, i, true);
      memindex_dirty(x, next, MEMINDEX_SLOTUNKNOWN, true);
    }
  }
}

// The tidy of the whole list, done on the changed records only: the same
// merges (runs of touching regions merge in pairs from their lowest address)
// and the same order (by size, then address, vacant records last).
bool memindex_tidy(memory* m) {
  memindex* x = m->index;
  if (x == nullptr || x->needfull) return false;
  // Without a vacant record among them, the regions fill the first slots.
  const u32 nreg = memindex_regions(m);
  const bool zones = !x->inplacevacant && nreg <= m->emptycount;
  const u32 ndirty = x->ndirty;

  // Runs of touching regions, each found from its lowest region and taken
  // whole before anything changes.
  memrec* run[MEMINDEX_DIRTY];
  u32 runlen[MEMINDEX_DIRTY];
  u32 nrun = 0, inruns = 0;
  for (u32 i = 0; i < ndirty; i++) {
    memrec* c = x->dirty[i];
    if ((c->pad & 2) == 0 || memory_isvacant(c)) continue;
    for (memrec* p; (p = memindex_regionendingat(m, c->adr)) != nullptr;) c = p;
    memrec* next = memindex_regionat(m, c->adr + c->size);
    if (next == nullptr) continue;  // touches nothing
    bool seen = false;
    for (u32 k = 0, at = 0; k < nrun && !seen; at += runlen[k++]) seen = run[at] == c;
    if (seen) continue;
    u32 len = 0;
    for (; c != nullptr; c = memindex_regionat(m, c->adr + c->size)) {
      if (inruns + len == MEMINDEX_DIRTY) return false;
      run[inruns + len++] = c;
    }
    runlen[nrun++] = len;
    inruns += len;
  }
  if (ndirty + inruns > MEMINDEX_DIRTY) return false;
  memrec* touching[MEMINDEX_DIRTY];
  u32 ntouching = 0;
  memrec* gone[MEMINDEX_DIRTY];  // merged into the region before them
  u32 ngone = 0;
  for (u32 k = 0, at = 0; k < nrun; at += runlen[k++]) {
    for (u32 e = 0; e + 1 < runlen[k]; e += 2) {
      memrec* cur = run[at + e];
      memrec* next = run[at + e + 1];
      memhash_del(&x->regions, endkey(cur->adr + cur->size));
      memhash_del(&x->regions, next->adr);
      memhash_del(&x->regions, endkey(next->adr + next->size));
      cur->size += next->size;
      memory_setvacant(next);
      gone[ngone++] = next;
      // Three keys out, one in: the table needs no more room.
      memhash_place(&x->regions, endkey(cur->adr + cur->size), cur);
      memindex_dirty(x, cur, MEMINDEX_SLOTUNKNOWN, false);
      if (e + 2 < runlen[k]) {
        touching[ntouching++] = cur;
        touching[ntouching++] = run[at + e + 2];
      }
    }
  }

  // Changed regions out, in order of size and address.
  memrec* moved[MEMINDEX_DIRTY];
  u32 nmoved = 0;
  for (u32 i = 0; i < x->ndirty; i++) {
    memrec* r = x->dirty[i];
    if (memory_isvacant(r)) continue;
    u32 k = nmoved++;
    while (k > 0 && memrec_less(r, moved[k - 1])) {
      moved[k] = moved[k - 1];
      k--;
    }
    moved[k] = r;
  }
  // The mirror moves with the pointers; the records that changed are copied
  // into it again where they end up.
  memrec** l = m->emptylist;
  u32* mir = x->mirror;
  u32 n = m->emptycount;
  u32 w = 0;
  if (zones) {
    // The changed records and those merged away go to the end of the
    // regions' slots, found from the slots they were known at or else by
    // their pointers, and taken out in one pass.
    u32 slots[3 * MEMINDEX_DIRTY];
    u32 nslots = 0;
    auto mark = [&](u32 s) {
      u32 k = nslots++;
      for (; k > 0 && slots[k - 1] > s; k--) slots[k] = slots[k - 1];
      slots[k] = s;
    };
    for (u32 i = 0; i < x->ndirty + ngone; i++) {
      memrec* r = i < x->ndirty ? x->dirty[i] : gone[i - x->ndirty];
      u32 s = i < x->ndirty ? x->dirtyslot[i] : MEMINDEX_SLOTUNKNOWN;
      if (s >= n || l[s] != r) s = memory_findslot(l, nreg, r);
      if (s < nreg) mark(s);  // else a vacant record already behind the regions
    }
    // The runs between the slots taken out close up, one move each.
    u32 k = nslots > 0 ? slots[0] : nreg;
    memrec* outs[3 * MEMINDEX_DIRTY];
    u32 nouts = 0;
    for (u32 next = 0; next < nslots;) {
      u32 s = slots[next];
      outs[nouts++] = l[s];
      while (next < nslots && slots[next] == s) next++;  // a record listed twice
      u32 end = next < nslots ? slots[next] : nreg;
      memmove(l + k, l + s + 1, static_cast<size_t>(end - s - 1) * sizeof(memrec*));
      memmove(mir + k, mir + s + 1, static_cast<size_t>(end - s - 1) * sizeof(u32));
      k += end - s - 1;
    }
    for (u32 i = 0; i < nouts; i++) l[k + i] = outs[i];
    w = k;
    n = nreg;
  } else {
    for (u32 i = 0; i < n; i++) {
      memrec* r = l[i];
      if (r->pad != 0 || memory_isvacant(r)) continue;
      l[i] = l[w];
      l[w] = r;
      u32 t = mir[i];
      mir[i] = mir[w];
      mir[w++] = t;
    }
  }
  u32 v = w;
  for (u32 i = w; i < n; i++) {
    memrec* r = l[i];
    if (memory_isvacant(r)) continue;
    l[i] = l[v];
    l[v++] = r;
  }
  for (u32 i = v; i < n; i++) memindex_sync(m, i);
  // Merge from the back: each changed region goes behind the unchanged ones
  // that sort before it.
  u32 hi = w;  // unchanged regions still to place: l[0, hi)
  for (u32 j = nmoved; j > 0; j--) {
    memrec* r = moved[j - 1];
    const u32 rsize = r->size;
    const u64 radr = r->adr;
    u32 lo = 0, len = hi;
    while (len > 0) {
      u32 half = len / 2;
      u32 q = mir[lo + half];
      // Equal sizes are common; only then is the record itself read.
      bool less = q < rsize || (q == rsize && l[lo + half]->adr < radr);
      lo = less ? lo + half + 1 : lo;
      len = less ? len - half - 1 : half;
    }
    memmove(l + lo + j, l + lo, static_cast<size_t>(hi - lo) * sizeof(memrec*));
    memmove(mir + lo + j, mir + lo, static_cast<size_t>(hi - lo) * sizeof(u32));
    l[lo + j - 1] = r;
    memindex_sync(m, lo + j - 1);
    hi = lo;
  }
  if (!zones)
    for (u32 i = 0; i < m->emptycount; i++) memindex_sync(m, i);
  for (u32 i = 0; i < x->ndirty; i++) x->dirty[i]->pad = 0;
  x->ndirty = 0;
  x->inplacevacant = 0;
  for (u32 i = 0; i < ntouching; i++) memindex_dirty(x, touching[i], MEMINDEX_SLOTUNKNOWN, true);
  return true;
}

// The index against the lists, for memory_check.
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
  u32 regions = 0;
  for (u32 i = 0; i < m->emptycount; i++) {
    memrec* r = m->emptylist[i];
    if (memory_isvacant(r)) continue;
    regions++;
    if (memindex_regionat(m, r->adr) != r || memindex_regionendingat(m, r->adr + r->size) != r)
      return "index misses a region";
  }
  if (2 * regions != x->regions.count) return "index holds regions that are gone";
  if (x->mirrorcap < m->emptycap) return "index mirror too short";
  for (u32 i = 0; i < m->emptycap; i++)
    if (x->mirror[i] != (memory_isvacant(m->emptylist[i]) ? 0 : m->emptylist[i]->size))
      return "index mirror differs from the list";
  if (!x->inplacevacant) {
    for (u32 i = 0; i < regions; i++)
      if (memory_isvacant(m->emptylist[i])) return "vacant record before a region";
  }
  return nullptr;
}

#endif
