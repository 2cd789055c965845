// memory: the system's own heap. An object takes whole pages from the OS,
// hands out dynamic, static and temporary blocks from them and keeps all of
// its bookkeeping inside those pages. One object belongs to one thread.
#pragma once
#include <atomic>

#include "runtime/types.h"

struct strbuf;

// Empty-region, OS-block and used-block record (for an OS block, size holds
// the pages). Vacant empty record: adr all ones, size 0xFFFFFFFF; free OS
// block record: both 0; free used record: adr 0.
struct memrec {
  u64 adr;
  u32 size;
  u32 pad;
};

// Temporary block slot; adr 0 marks a free slot.
struct memtmprec {
  u64 adr;
  u32 size;  // multiple of 4096
  u8 inuse;
  u8 pad[3];
};

#ifdef ZIDIR3_MALLOC_MEMORY
struct memtrack;  // malloc build: every block handed out, for free and freemem
#endif
struct memindex;

struct memory {
  memrec** emptylist;
  u32 emptycap;
  u32 emptycount;
  memrec* osblocks;
  u32 osblockcap;
  u32 osblockcount;
  memtmprec* tmp;
  u32 tmpcount;
  memrec** used;
  u32 usedcap;
  u32 pages;
  u32 initsize;
  u32 config2;
  u32 buf1kcount;
  i32 buf1kinuse;
  char** buf1k;
  // Bytes of static blocks (table space cut from regions included): with
  // them every byte of the object's pages is accounted for.
  u64 staticbytes;
  // Speeds up the searches of the lists once they have grown; NULL without
  // one (memory_index.cpp). indextried: table sizes at the last attempt;
  // MEMORY_NOINDEX keeps the object without one (tests compare the two).
  memindex* index;
  u32 indextried;
#ifdef ZIDIR3_MALLOC_MEMORY
  memtrack* track;
#endif
};

// Pages held by all objects together, and the most they ever were.
extern std::atomic<u32> memory_totalpages;
extern std::atomic<u32> memory_peakpages;

void memory_create(memory* m);
memory* memory_new();            // the object lives in its own first block
void memory_freemem(memory* m);  // everything allocated from m is gone

// Allocation core: size rounded up to 16; dynamic 1 records the block so it
// can be freed. NULL only when the OS refuses pages. A request of 0 bytes is
// served as one of 1 (in every build and for temporary blocks and pool pieces
// too): a block of size 0 would share its address with the next block, and
// freeing one would free the other.
void* memory_getmem(memory* m, u32 size, u8 dynamic);
void* memory_alloc(memory* m, u32 size);
void* memory_allocz(memory* m, u32 size);
void* memory_allocstatic(memory* m, u32 size);
void* memory_allocstaticz(memory* m, u32 size);
char* memory_strdup(memory* m, const char* text);  // static; cut at 999 chars
void memory_free(memory* m, void* p);
void* memory_realloc(memory* m, void* p, u32 size);  // never shrinks

void memory_fill32(memory* m, void* dst, u32 value, u32 count);
void memory_fill16(memory* m, void* dst, u16 value, u32 count);
void memory_fill8(memory* m, void* dst, u8 value, u32 count);
void memory_zero(memory* m, void* dst, u32 count);

// Internal steps, visible for the other memory files and tests.
void memory_freeblock(memory* m, void* p);
void memory_lognotfound(memory* m, const void* p);  // "!! adr not found: free ..."
bool memory_addused(memory* m, void* p, u32 size);
bool memory_growinplace(memory* m, void* p, u32 size);
void memory_tidyempty(memory* m);
// Enters a region {adr, size} in the empty list, merging with a neighbour.
void memory_giveback(memory* m, u64 adr, u32 size);

#define MEMORY_NOINDEX 0xFFFFFFFFu
#define MEMORY_VACANTADR (~static_cast<u64>(0))
#define MEMORY_VACANTSIZE 0xFFFFFFFFu
inline bool memory_isvacant(const memrec* r) { return r->adr == MEMORY_VACANTADR; }
inline void memory_setvacant(memrec* r) {
  r->adr = MEMORY_VACANTADR;
  r->size = MEMORY_VACANTSIZE;
}
// Slot of record r among l[0, n), or n; pointers compared four at a time.
inline u32 memory_findslot(memrec* const* l, u32 n, const memrec* r) {
  u32 i = 0;
  for (; i + 4 <= n; i += 4)
    if ((l[i] == r) | (l[i + 1] == r) | (l[i + 2] == r) | (l[i + 3] == r)) break;
  while (i < n && l[i] != r) i++;
  return i;
}
// Moves the pointer in empty slot i to the last slot in play.
void memory_tolast(memory* m, u32 i);
memrec* memory_findused(memory* m, const void* p);

// The index beside the lists (real build). Region keys are a region's start
// and its end (tagged with bit 0); a region record's pad marks it changed
// since the last tidy, a used record's pad holds its slot.
struct memhashent {
  u64 key;  // 0: free entry
  memrec* rec;
};
struct memhash {
  memhashent* ents;
  u32 cap;  // a power of two
  u32 count;
};
#define MEMINDEX_DIRTY 64
struct memindex {
  memhash used;
  memhash regions;
  u32* mirror;  // sizes of the empty records in slot order (vacant: 0), all emptycap
  u32 mirrorcap;
  memrec* dirty[MEMINDEX_DIRTY];  // region records changed since the last tidy
  u32 dirtyslot[MEMINDEX_DIRTY];  // where each was when it changed (a hint)
  u32 ndirty;
  u64* usedfree;  // a bit per used slot whose record is free
  u32 usedbits;
  u8 needfull;       // the next tidy sorts the whole list
  u8 inplacevacant;  // a vacant record may sit before a region
};
// Built once the lists have outgrown a small object's, where walking them
// costs more than keeping the index.
#define MEMINDEX_FROM 256
inline bool memindex_wanted(const memory* m) {
  return m->usedcap + m->emptycap > MEMINDEX_FROM && m->index == nullptr && m->osblocks != nullptr &&
         m->indextried != MEMORY_NOINDEX && m->usedcap + m->emptycap != m->indextried;
}
// Builds the index when wanted; called where the lists have just grown and
// are whole.
void memindex_open(memory* m);
void memindex_close(memory* m);
void memindex_drop(memory* m);
memrec* memindex_findused(memory* m, u64 adr);
void memindex_usedput(memory* m, memrec* r);
void memindex_useddel(memory* m, u64 adr);
void memindex_regiondel(memory* m, memrec* r);  // before a region changes
void memindex_regionadd(memory* m, memrec* r);  // after it changed
// A region whose start (or end) moved; a region gone (now vacant).
void memindex_regionfront(memory* m, memrec* r, u64 oldadr);
void memindex_regionback(memory* m, memrec* r, u64 oldend);
void memindex_regiongone(memory* m, u64 adr, u64 end);
void memindex_vacantinplace(memory* m);
// The mirror of empty slot i (or of record r's slot) after its record or
// pointer changed; after the list table grew.
void memindex_sync(memory* m, u32 i);
// Region record in slot i (or r) changed; touch: it may touch another now.
void memindex_changed(memory* m, u32 i, bool touch);
void memindex_changedrec(memory* m, memrec* r, bool touch);
void memindex_tolast(memory* m, u32 i);
void memindex_listgrown(memory* m);
u32 memindex_freeusedslot(memory* m);  // the first free used slot, or usedcap
void memindex_usedslot(memory* m, u32 slot, bool free);
void memindex_usedgrown(memory* m);  // after usedcap grew
memrec* memindex_regionat(memory* m, u64 adr);
memrec* memindex_regionendingat(memory* m, u64 end);
u32 memindex_regions(memory* m);
bool memindex_tidy(memory* m);  // false: the whole list must be tidied
void memindex_aftertidy(memory* m);
const char* memindex_check(memory* m);
// The tidy the allocator runs: on the changed records when it can.
void memory_tidy(memory* m);

// 1 KB scratch buffers, taken and given back last in, first out.
char* memory_getbuf1k(memory* m);
void memory_releasebuf1k(memory* m);

// Temporary blocks of whole pages, cached after release.
void* memory_tmalloc(memory* m, u32 size);
void* memory_tmallocz(memory* m, u32 size);
void memory_tfree(memory* m, void* p);
void* memory_trealloc(memory* m, void* p, u32 size);
void memory_tpurge(memory* m);
void memory_tshrink(memory* m, void* p, u32 size);
void memory_compactmem(memory* m);

// The memory report.
void memory_debugmem(memory* m, strbuf* out);
void memory_logdebugmem(memory* m);

// Consistency check for tests: NULL when every byte of every OS block is
// accounted for once and the lists hold their invariants, else what broke.
const char* memory_check(memory* m);
// Dynamic blocks handed out to callers and not given back, temporary blocks
// included (kept ones too, until memory_tpurge), for leak checks in tests.
u32 memory_liveblocks(memory* m);

// Pool: an arena on a parent object; pieces are never given back alone.
struct poolblock {
  poolblock* base;
  u32 used;  // offset of the next free byte
  u32 free;  // bytes left behind it
  poolblock* first;
  poolblock* next;
};

struct pool {
  poolblock* cur;
  u32 used;
  u32 firstpages;
  memory* mem;
  u32 blocksize;
};

void pool_construct(pool* p);
void pool_init(pool* p, memory* m);
void* pool_alloc(pool* p, u32 size);  // rounded up to 8 so pieces hold pointers
void* pool_alloczero(pool* p, u32 size);
char* pool_strdup(pool* p, const char* text);
u16* pool_wstrdup(pool* p, const u16* text);
void pool_freeall(pool* p);
