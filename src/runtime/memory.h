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
  // Bytes of dynamic blocks given back since the last trim: the most that
  // can lie in the empty regions' pages still in RAM. trimdue: the clock
  // reading (ms) before which memory_trimdue does not trim again.
  u64 freedbytes;
  u64 trimdue;
  // The rest of the static block (MEMORY_RECPOOL bytes) that the grown used
  // and empty lists take their new records from, and its length.
  u8* recpool;
  u32 recleft;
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
// Grows a table of size-byte entries from count to newcount, the new entries
// zeroed and the old ones kept; false, with nothing changed, when the memory
// cannot be had. Every table of the library that grows goes through it.
bool memory_growtable(memory* m, void** table, u32 count, u32 newcount, u32 size);

void memory_fill32(memory* m, void* dst, u32 value, u32 count);
void memory_fill16(memory* m, void* dst, u16 value, u32 count);
void memory_fill8(memory* m, void* dst, u8 value, u32 count);
void memory_zero(memory* m, void* dst, u32 count);

// Internal steps, visible for the other memory files and tests.
void memory_freeblock(memory* m, void* p);
void memory_lognotfound(memory* m, const void* p);  // "!! adr not found: free ..."
// "memory: no pages for a block", now and then with the count (g_rt.nopages).
void memory_lognopages(memory* m, u32 size);
// Its period (ms of g_rt.clock).
enum : u32 { MEMORY_LINEMS = 10000 };
bool memory_addused(memory* m, void* p, u32 size);
bool memory_growinplace(memory* m, void* p, u32 size);
void memory_tidyempty(memory* m);
// Tidies until no two regions touch (a tidy merges two of three touching
// regions a pass).
void memory_mergeempty(memory* m);
// Enters a region {adr, size} in the empty list, merging with a neighbour.
void memory_giveback(memory* m, u64 adr, u32 size);
// Writes the empty list's slots in their order. An object with an index
// keeps that order aside while it works and writes it out only for what
// reads the list (memory_check, the report, compaction); a test that reads
// emptylist itself calls this first.
void memory_syncempty(memory* m);

#define MEMORY_NOINDEX 0xFFFFFFFFu
#define MEMORY_VACANTADR (~static_cast<u64>(0))
#define MEMORY_VACANTSIZE 0xFFFFFFFFu
inline bool memory_isvacant(const memrec* r) { return r->adr == MEMORY_VACANTADR; }
inline void memory_setvacant(memrec* r) {
  r->adr = MEMORY_VACANTADR;
  r->size = MEMORY_VACANTSIZE;
}
// Moves the pointer in empty slot i to the last slot in play.
void memory_tolast(memory* m, u32 i);
memrec* memory_findused(memory* m, const void* p);

// The index beside the lists (real build, memory_index.cpp).
struct memhashent {
  u64 key;  // 0: free entry
  memrec* rec;
};
struct memhash {
  memhashent* ents;
  u32 cap;    // a power of two
  u32 shift;  // 64 - log2(cap)
  u32 count;
};
struct memnode;
#define MEMINDEX_BINS 576
struct memindex {
  memhash used;   // block address -> used record
  u64* usedfree;  // a bit per used slot whose record is free
  u32 usedbits;
  u8 on;      // the regions below hold the empty list's order
  u8 tidied;  // emptylist was just tidied: the regions can be built from it
  // The empty list's order, kept aside (see memory_index.cpp).
  memnode* nodes;
  u32 nodecap;
  u32* work;  // the node lists below, nodecap entries each
  u32 ndirty, ngrown, ntouch, nholes;
  u32 thead, tcount;  // the vacant records behind the regions, a ring
  u32 head[MEMINDEX_BINS];
  u32 tail[MEMINDEX_BINS];
  u64 binbits[(MEMINDEX_BINS + 63) / 64];
};
// Built once the lists have outgrown a small object's, where walking them
// costs more than keeping the index.
#define MEMINDEX_FROM 256
#define MEMINDEX_NONE 0xFFFFFFFFu
inline bool memindex_wanted(const memory* m) {
  return m->usedcap + m->emptycap > MEMINDEX_FROM && m->index == nullptr && m->osblocks != nullptr &&
         m->indextried != MEMORY_NOINDEX && m->usedcap + m->emptycap != m->indextried;
}
void memindex_open(memory* m);  // when wanted; where the lists have just grown
void memindex_close(memory* m);
// Used blocks: the record of a block (taken out of the index by usedtake),
// the first free used slot (or usedcap), a record entered in slot.
memrec* memindex_usedfind(memory* m, u64 adr);
memrec* memindex_usedtake(memory* m, u64 adr);
u32 memindex_freeusedslot(memory* m);
void memindex_usedput(memory* m, memrec* r, u32 slot);
void memindex_usedgrown(memory* m);  // after usedcap grew

// The empty list kept aside. memindex_regions: true when the index holds
// the list's order (built from a freshly tidied list if need be); then the
// operations below stand for the list walks of the plain code.
bool memindex_build(memory* m);
inline bool memindex_regions(memory* m) {
  memindex* x = m->index;
  return __builtin_expect(x != nullptr, 0) && (x->on || (x->tidied && memindex_build(m)));
}
u32 memindex_firstfit(memory* m, u32 s);               // node of the first region of s bytes, or NONE
u8* memindex_take(memory* m, u32 node, u32 s);         // s bytes from the front of a region
bool memindex_growinto(memory* m, u64 end, u32 more);  // the region at end gives up more bytes
void memindex_giveback(memory* m, u64 adr, u32 size);
void memindex_tidy(memory* m);
// Before the plain code walks or changes the list: writes the order out and
// hands the list back to the plain code (which keeps it until a tidy).
void memindex_plain(memory* m);
inline void memory_plainlist(memory* m) {
  if (m->index != nullptr) memindex_plain(m);
}
void memindex_tidied(memory* m);  // the plain code tidied the list
void memindex_sync(memory* m);    // writes the order out, keeps it
void memindex_trim(memory* m);    // the used hash down to what it holds
const char* memindex_check(memory* m);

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
// Gives the whole pages inside every empty region back to the system: the
// regions stay the object's, and their pages come back (zeroed) when blocks
// are cut from them again. Touching regions merge first (the page two of
// them share would stay in RAM, given back by neither). A block whose pages
// a trim gives back is withdrawn from huge pages first (os_pageplain), so
// that the system does not fill them again behind the object's back; and an
// index grown by a burst shrinks to what it now holds.
void memory_trim(memory* m);
// Trims when anything was given back since the last trim, at most once per
// MEMORY_TRIMMS of now (ms of os_coarsems: a thread's loop and compaction
// keep one pace), so that what a burst left in RAM goes within that time
// of its end. A free never trims, and compaction (which a web session's end
// or a growing text runs) trims only when due: blocks taken and given back
// in a loop, or a heap compacted at every step, would otherwise find their
// pages gone each time and pay to fault them in again.
void memory_trimdue(memory* m, u64 now);
#define MEMORY_TRIMMS 1000
// The records a burst makes the lists grow by (once a list has
// MEMORY_RECPOOLFROM slots) lie together in blocks of MEMORY_RECPOOL bytes,
// not in small holes all over the burst's pages, each of which they would
// hold in RAM for the object's life. A smaller list takes its records one
// by one from the smallest holes: a block of them would cut into the
// regions a heap of medium blocks reuses.
#define MEMORY_RECPOOL 4096u
#define MEMORY_RECPOOLFROM 256u
// OS-block record pad: the block is withdrawn from huge pages.
#define MEMORY_PLAIN 1u

// The memory report.
void memory_debugmem(memory* m, strbuf* out);
void memory_logdebugmem(memory* m);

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
