// treestore: the settings store. One file holds a tree of 32-bit keys, each
// key optionally carrying an integer, a string or a block of bytes; it is
// used in place through a memory mapping and changed directly in the file.
// A file written by one build must open unchanged in another, so the layout
// below is binding.
//
// Durability: the file is changed in an order that a killed process leaves
// at worst some leaked space or a value half set, never two owners of one
// byte or a link out of the table. A damaged file (bad header, short file,
// offsets or counts outside the file, loops in the chains) is renamed to
// PATH.damaged and replaced by an empty store; a rebuild writes PATH.rebuild
// and renames it over PATH, and an open recovers a valid PATH.rebuild when
// PATH is missing.
#pragma once
#include "runtime/types.h"
#include "storage/mapfile.h"
#include "storage/vx3header.h"

struct memory;
struct strbuf;

struct treestoreheader {
  vx3header head;  // type VX3_TYPE_TREESTORE
  u64 diroffset;
  u64 dircount;  // low 32 bits used
  u64 freeoffset;
  u64 freecount;  // low 32 bits used
  u8 reserved[24];
};
static_assert(sizeof(treestoreheader) == 64, "treestoreheader is 64 bytes");

enum : u32 {
  TREESTORE_UNUSED = 0,
  TREESTORE_INT = 1,
  TREESTORE_STRING = 2,
  TREESTORE_DATA = 3,
  TREESTORE_NODE = 4,
  TREESTORE_ROOT = 0xFFFFFFFFu,
};

struct treestoreentry {
  u32 id;
  u32 value;  // integer, or the byte length of data
  u32 type;   // TREESTORE_*
  u32 reserved;
  u64 blockoffset;  // 0 = no block
  u32 blocksize;    // multiple of 16; 0 = no block
  u32 next;         // next sibling; 0 = end of chain
  u32 child;        // first child; 0 = none
  u32 reserved2;
};
static_assert(sizeof(treestoreentry) == 40, "treestoreentry is 40 bytes");

struct treestorefreeentry {
  u64 offset;  // 0 = empty slot
  u32 size;
  u32 reserved;
};
static_assert(sizeof(treestorefreeentry) == 16, "treestorefreeentry is 16 bytes");

struct treestore {
  struct memory* memory;  // owner of the child-id lists
  mapfile64 map;
  u32 growdir;   // D of the opener: entries added per growth
  u32 growfree;  // F of the opener
  u64 diroffset;
  u32 dircount;
  u64 freeoffset;
  u32 freecount;
  treestoreentry* dirtable;  // in the mapped file; stale after any growth
  treestorefreeentry* freetable;
  u32 growstep;  // file growth in bytes, a multiple of 4096
  u8 wholefile;  // the whole file is view 0
  u32 written;   // data bytes written since the last flush
  u8 isopen;
  u32 windowsize;
  u64 windowoffset;
  u8* window;
  char path[256];
  u32* childids;  // filled by treestore_children1
  u32 childcap;
  u32* childids2;
  u32 childcap2;
  u64 filesize;
};

// Files up to this size are mapped whole; larger ones through windows.
#define TREESTORE_WHOLEMAX 268435456u
// Largest value block.
#define TREESTORE_BLOCKMAX 134217728u
// Accounting difference above which an open rebuilds the file.
#define TREESTORE_SLACK 65536u

void treestore_init(treestore* ts, struct memory* m);
// Opens or creates the store and checks it. D and F are the table growth
// counts (D >= 2, F >= 1), G the file growth step. False when the file cannot
// be created or mapped, or the path has 256 bytes or more.
bool treestore_open(treestore* ts, const char* path, u32 d, u32 f, u32 g);
void treestore_close(treestore* ts);

// 0 when any id of the path is missing.
u32 treestore_getint1(treestore* ts, u32 id1);
u32 treestore_getint2(treestore* ts, u32 id1, u32 id2);
u32 treestore_getint3(treestore* ts, u32 id1, u32 id2, u32 id3);
u32 treestore_getint4(treestore* ts, u32 id1, u32 id2, u32 id3, u32 id4);
// Creates the missing keys and makes the last one an integer. Returns the
// entry's index (pointers into the table go stale when it grows), 0 when
// the store could not grow.
u32 treestore_setint1(treestore* ts, u32 id1, u32 value);
u32 treestore_setint2(treestore* ts, u32 id1, u32 id2, u32 value);
u32 treestore_setint3(treestore* ts, u32 id1, u32 id2, u32 id3, u32 value);
u32 treestore_setint4(treestore* ts, u32 id1, u32 id2, u32 id3, u32 id4, u32 value);
// Paths of n ids (1 <= n <= 7): the entry index or 0.
u32 treestore_find(treestore* ts, const u32* ids, u32 n);
u32 treestore_makepath(treestore* ts, const u32* ids, u32 n);

// Number of children of the top-level key id1; their ids in ts->childids.
u32 treestore_children1(treestore* ts, u32 id1);
// Removes id2 below the top-level id1 with its descendants: 1, or 0 when
// missing.
i32 treestore_delete2(treestore* ts, u32 id1, u32 id2);
// Appends the chain that starts at entry with all descendants.
void treestore_dump(treestore* ts, strbuf* sb, u32 entry, u32 depth);
bool treestore_setstring(treestore* ts, u32 entry, const char* text);
bool treestore_setdata(treestore* ts, u32 entry, const void* bytes, u32 len);
// The value block of a string or data entry, valid until the next change;
// *len gets the data length (strings: the text length). NULL without one.
const u8* treestore_getvalue(treestore* ts, u32 entry, u32* len);

// Internals, open to the tests.
// Keeps the compiler from reordering stores into the mapped file across it,
// so a killed process leaves the steps in the order they were written.
inline void treestore_order() { __atomic_signal_fence(__ATOMIC_SEQ_CST); }
bool treestore_maptables(treestore* ts);
u8* treestore_mapwindow(treestore* ts, u64 offset, u32 size);
u32 treestore_sibling(treestore* ts, u32 id);
u32 treestore_child(treestore* ts, u32 parent, u32 id);
// A block of n bytes rounded up to 16: its address, *offset its place in
// the file; NULL when the file cannot grow.
u8* treestore_allocblock(treestore* ts, u32 n, u64* offset);
bool treestore_freeblock(treestore* ts, u64 offset, u32 size);
void treestore_sortfree(treestore* ts);
void treestore_freesubtree(treestore* ts, u32 first);
// File size minus free space, and what the tables and blocks account for.
void treestore_accounting(treestore* ts, u64* used, u64* expected);
// Lengthens the file by whole steps for a block of s bytes and remaps; the
// new space [*offset, *offset + *len) is not yet in the free table.
bool treestore_growfile(treestore* ts, u64 s, u64* offset, u64* len);
// The header in the mapped file (view 3 for large files, released by
// treestore_headerdone).
treestoreheader* treestore_header(treestore* ts);
void treestore_headerdone(treestore* ts);
// Puts a grown directory (dir true) or free table in place at file offset
// at, where nt maps clearbytes bytes: the old table is copied into the
// cleared space first, then the header names the new place, then the new
// count, each store ordered, so that at every moment the header names a
// whole table. Maps the tables anew; the old space is the caller's to free.
bool treestore_movetable(treestore* ts, bool dir, u8* nt, u64 at, u32 clearbytes, u32 newcount);
