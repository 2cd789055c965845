// dirlist: the listing of one folder with wildcard search, and the tree
// operations built on it (delete, compare, copy).
#pragma once
#include "runtime/memory.h"
#include "runtime/types.h"

enum : u32 {
  DIRLIST_UNKNOWN = 0,
  DIRLIST_FILE = 1,
  DIRLIST_DIR = 2,
};

struct dirlistentry {
  char* name;  // the bare name
  u32 type;    // DIRLIST_*
  u8 islink;   // a symbolic link (listed as a file); tree walks skip or unlink it
  u8 pad[3];
};
static_assert(sizeof(dirlistentry) == 16, "dirlistentry is 16 bytes");

// Patterns up to this many bytes (the NUL not counted); longer ones are refused.
#define DIRLIST_PATTERNMAX 99

struct dirlist {
  memory* mem;
  i32 count;
  dirlistentry** entries;  // listing order, or name order after dirlist_sort
  ::pool pool;             // entries, names, the entry array, dirpath, pattern
  char* dirpath;           // always ends with "/"; NULL only when memory was refused (nothing listed)
  i32 cursor;              // next entry a search examines
  char* pattern;           // 100-byte buffer; empty or NULL until a search sets one
  u8 typesknown;
  u8 includedot;  // keep names beginning with "." ("." and ".." never)
  u8 refused;     // memory was refused: nothing is listed, though the folder may hold entries
};

// Zeroes d, sets up its pool on m and reads the folder; 1.
i32 dirlist_open(dirlist* d, memory* m, const char* path);
// Lists the folder into an empty d; 1, also when it cannot be listed
// (count stays 0). An empty path lists nothing.
i32 dirlist_read(dirlist* d, const char* path);
void dirlist_free(dirlist* d);  // zeroes d, keeping the memory
void dirlist_sort(dirlist* d);  // by name, signed bytes, a prefix first

// Searches write the bare name (at most 999 bytes) or, with fullpath, the
// dirpath and the name, into out (1000 bytes). 1 found, 0 none.
i32 dirlist_findfile(dirlist* d, u8 fullpath, const char* pattern, char* out);
i32 dirlist_nextfile(dirlist* d, u8 fullpath, char* out);
i32 dirlist_nextdir(dirlist* d, u8 fullpath, char* out);
void dirlist_rewind(dirlist* d);

// Tree walks never follow symbolic links: inside a tree a link is unlinked
// (delete) or left out (compare, copy). They refuse "", "/", the root of a
// file system and a link given as the tree (result 0), except that the
// delete removes such a link itself; the delete also refuses $HOME.
i32 dirlist_deletetree(memory* m, const char* path);                // 1
i32 dirlist_comparetrees(memory* m, const char* a, const char* b);  // 1 equal, 0 not
i32 dirlist_copytree(memory* m, const char* src, const char* dst);  // 1

// The forms behind the public calls, for the tree walks: a listing that
// refuses a linked folder (nofollow) and leaves links out (droplinks), and
// searches that write at most cap bytes (a result that does not fit is
// skipped, never cut).
i32 dirlist_readx(dirlist* d, const char* path, u8 nofollow, u8 droplinks);
i32 dirlist_next(dirlist* d, u32 type, u8 fullpath, char* out, u32 cap);
i32 dirlist_findfilex(dirlist* d, u8 fullpath, const char* pattern, char* out, u32 cap);
