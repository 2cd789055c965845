// The memory manager's consistency check of an object's lists, for tests.
#ifndef ZIDIR3_MALLOC_MEMORY

#include "support/memcheck.h"

#include <cstdlib>

#include "runtime/memory.h"
#include "runtime/os/os_system.h"

// A half-open range [adr, end). Sorting looks at adr alone, so the search for duplicate records
// can reuse the struct with just that field set.
struct memspan {
  u64 adr;
  u64 end;
  u64 used;  // 1 for a dynamic block, 0 for a region
};

// Compares instead of subtracting, since a 64-bit difference does not fit the int that qsort
// expects.
static int memspan_cmp(const void* a, const void* b) {
  u64 x = static_cast<const memspan*>(a)->adr;
  u64 y = static_cast<const memspan*>(b)->adr;
  return x < y ? -1 : x > y ? 1 : 0;
}

static inline u64 memory_adrof(const void* p) { return static_cast<u64>(reinterpret_cast<uintptr_t>(p)); }

// True when [adr, end) lies in one of the sorted, merged OS spans.
static bool memory_inside(const memspan* os, u32 n, u64 adr, u64 end) {
  for (u32 i = 0; i < n; i++)
    if (adr >= os[i].adr && end <= os[i].end) return true;
  return false;
}

// True when [adr, end) meets one of the sorted, disjoint spans.
static bool memory_meets(const memspan* s, u32 n, u64 adr, u64 end) {
  // As the spans are sorted and disjoint, the last one that starts before end is also the one that
  // reaches furthest, so it alone decides. With spans [0, 16) and [32, 48), the query [16, 32)
  // stops at lo = 1 and 16 > 16 fails: touching is not meeting.
  u32 lo = 0, hi = n;  // first span starting at or after end
  while (lo < hi) {
    u32 mid = (lo + hi) / 2;
    if (s[mid].adr < end)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo > 0 && s[lo - 1].end > adr;
}

// Returns the first broken rule, or the result of memindex_check when the rules here hold. The
// order matters: slots are proved non-null before later loops dereference them, and the OS spans
// are merged before blocks are looked up in them. os needs osblockcap entries and blocks needs two
// for each slot of both lists.
static const char* memory_checkwith(memory* m, memspan* os, memspan* blocks) {
  if (m->osblockcount == 0 || m->osblockcount > m->osblockcap) return "os block count";
  u64 pages = 0;
  for (u32 i = 0; i < m->osblockcap; i++) {
    memrec* r = &m->osblocks[i];
    if (i >= m->osblockcount) {
      if (r->adr != 0 || r->size != 0) return "os block record beyond the count";
      continue;
    }
    if (r->size == 0 || (r->adr & (OS_PAGESIZE - 1)) != 0) return "os block record";
    os[i].adr = r->adr;
    os[i].end = r->adr + static_cast<u64>(r->size) * OS_PAGESIZE;
    pages += r->size;
  }
  if (pages != m->pages) return "pages differ from the os blocks";
  u32 nos = m->osblockcount;
  qsort(os, nos, sizeof(memspan), memspan_cmp);
  // Neighbouring mappings form one span.
  u32 k = 0;
  // A block may cross from one mapping into the next, so touching spans are joined before the
  // containment test: [0x1000, 0x2000) and [0x2000, 0x4000) become [0x1000, 0x4000). A span that
  // starts below the previous end is an overlap.
  for (u32 i = 1; i < nos; i++) {
    if (os[i].adr < os[k].end) return "os blocks overlap";
    if (os[i].adr == os[k].end)
      os[k].end = os[i].end;
    else
      os[++k] = os[i];
  }
  nos = k + 1;

  if (m->emptycount > m->emptycap) return "empty count above capacity";
  u32 nb = 0;
  u64 sum = 0;
  for (u32 i = 0; i < m->emptycap; i++) {
    memrec* r = m->emptylist[i];
    if (r == nullptr) return "empty slot without a record";
    // A vacant slot keeps its record, marked by a fixed size, and adds nothing to the sum.
    if (memory_isvacant(r)) {
      if (r->size != MEMORY_VACANTSIZE) return "vacant record with a size";
      continue;
    }
    // This lets the later loops over regions stop at emptycount instead of emptycap.
    if (i >= m->emptycount) return "region beyond the slots in play";
    if (r->size == 0 || (r->size & 15) != 0 || (r->adr & 15) != 0) return "region not in 16-byte units";
    sum += r->size;
  }
  for (u32 i = 0; i < m->usedcap; i++) {
    memrec* r = m->used[i];
    if (r == nullptr) return "used slot without a record";
    // Address 0 marks a slot with no block. A block in use may have size 0 here, which a region
    // may not.
    if (r->adr == 0) continue;
    if ((r->size & 15) != 0 || (r->adr & 15) != 0) return "dynamic block not in 16-byte units";
    sum += r->size;
  }
  // No record may sit in two slots, nor serve both lists.
  memspan* recs = blocks;
  u32 nrec = 0;
  // Stores the address of the record itself, not of the memory it describes, so a record held by
  // two slots shows up as equal neighbours after sorting.
  for (u32 i = 0; i < m->emptycap; i++) recs[nrec++].adr = memory_adrof(m->emptylist[i]);
  for (u32 i = 0; i < m->usedcap; i++) recs[nrec++].adr = memory_adrof(m->used[i]);
  qsort(recs, nrec, sizeof(memspan), memspan_cmp);
  for (u32 i = 1; i < nrec; i++)
    if (recs[i].adr == recs[i - 1].adr) return "record in two slots";
  // The buffer is filled anew from here, now with the memory ranges; the record addresses are no
  // longer needed.
  nb = 0;
  for (u32 i = 0; i < m->emptycount; i++) {
    memrec* r = m->emptylist[i];
    if (memory_isvacant(r)) continue;
    blocks[nb].adr = r->adr;
    blocks[nb].end = r->adr + r->size;
    blocks[nb].used = 0;
    nb++;
  }
  for (u32 i = 0; i < m->usedcap; i++) {
    memrec* r = m->used[i];
    if (r->adr == 0) continue;
    blocks[nb].adr = r->adr;
    blocks[nb].end = r->adr + r->size;
    blocks[nb].used = 1;
    nb++;
  }
  qsort(blocks, nb, sizeof(memspan), memspan_cmp);
  for (u32 i = 0; i < nb; i++) {
    if (!memory_inside(os, nos, blocks[i].adr, blocks[i].end)) return "block or region outside the os blocks";
    if (i > 0 && blocks[i].adr < blocks[i - 1].end) return "blocks or regions overlap";
  }
  // Overlap is already ruled out, so an exact total means that no byte of the mapped pages is lost
  // or counted twice.
  if (sum + m->staticbytes != static_cast<u64>(m->pages) * OS_PAGESIZE) return "bytes not accounted for";

  // Records and tables live in static or dynamic space, never in a region.
  memspan* regions = blocks + nb;
  // The regions are placed behind the nb ranges, which must stay intact for the lookup of
  // temporary blocks below. There is room because nb is at most one entry per slot and the buffer
  // holds two.
  u32 nr = 0;
  for (u32 i = 0; i < m->emptycount; i++) {
    memrec* r = m->emptylist[i];
    if (memory_isvacant(r)) continue;
    regions[nr].adr = r->adr;
    regions[nr].end = r->adr + r->size;
    nr++;
  }
  qsort(regions, nr, sizeof(memspan), memspan_cmp);
  for (u32 i = 0; i < m->emptycap; i++) {
    u64 a = memory_adrof(m->emptylist[i]);
    if (memory_meets(regions, nr, a, a + 16)) return "empty record inside a region";
  }
  for (u32 i = 0; i < m->usedcap; i++) {
    u64 a = memory_adrof(m->used[i]);
    if (memory_meets(regions, nr, a, a + 16)) return "used record inside a region";
  }
  struct {
    const void* p;
    u64 bytes;
  } tables[] = {
      {m->osblocks, static_cast<u64>(m->osblockcap) * 16}, {m->emptylist, static_cast<u64>(m->emptycap) * 8},
      {m->used, static_cast<u64>(m->usedcap) * 8},         {m->tmp, static_cast<u64>(m->tmpcount) * 16},
      {m->buf1k, static_cast<u64>(m->buf1kcount) * 8},
  };
  for (auto& t : tables) {
    if (t.p == nullptr) continue;
    u64 a = memory_adrof(t.p);
    if (memory_meets(regions, nr, a, a + t.bytes)) return "table inside a region";
  }
  for (u32 i = 0; i < m->tmpcount; i++) {
    memtmprec* t = &m->tmp[i];
    if (t->adr == 0) continue;
    if ((t->size & (OS_PAGESIZE - 1)) != 0 || t->size == 0) return "temporary block not in pages";
    // Finds the first range starting at or above the temporary block. It must start exactly there,
    // be in use and have the same size, because each temporary block is also listed as a dynamic
    // one.
    u32 lo = 0, hi = nb;
    while (lo < hi) {
      u32 mid = (lo + hi) / 2;
      if (blocks[mid].adr < t->adr)
        lo = mid + 1;
      else
        hi = mid;
    }
    if (lo == nb || blocks[lo].adr != t->adr || !blocks[lo].used || blocks[lo].end - blocks[lo].adr != t->size)
      return "temporary block not a dynamic block of its size";
  }
  if (m->buf1kinuse < 0 || m->buf1kinuse > static_cast<i32>(m->buf1kcount)) return "scratch buffers in use";
  return memindex_check(m);
}

// An object without an OS block table passes only if it counts no pages. Both work arrays are
// released on every outcome, as free accepts null.
const char* memory_check(memory* m) {
  if (m->osblocks == nullptr) return m->pages == 0 ? nullptr : "pages without os blocks";
  memory_syncempty(m);
  // malloc, not the object itself: checking must not change what it checks.
  u64 n = static_cast<u64>(m->osblockcap) + 2 * (static_cast<u64>(m->emptycap) + m->usedcap);
  memspan* os = static_cast<memspan*>(malloc(m->osblockcap * sizeof(memspan)));
  memspan* blocks = static_cast<memspan*>(malloc(n * sizeof(memspan)));
  const char* r = os != nullptr && blocks != nullptr ? memory_checkwith(m, os, blocks) : "no room to check";
  free(os);
  free(blocks);
  return r;
}

// Scans the whole capacity, since used slots need not be contiguous, and takes one off when the
// temporary table exists.
u32 memory_liveblocks(memory* m) {
  u32 n = 0;
  for (u32 i = 0; i < m->usedcap; i++)
    if (m->used[i]->adr != 0) n++;
  // The table of temporary blocks is the object's own, not a caller's.
  return m->tmp != nullptr ? n - 1 : n;
}

#endif
