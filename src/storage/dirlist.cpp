// dirlist: reading, sorting and searching one folder's listing.
#include "storage/dirlist.h"

#include <string.h>

#include <algorithm>

#include "runtime/os/os_file.h"
#include "runtime/str.h"

static_assert(sizeof(osfind) <= 10240, "the find state lives in a 10240-byte block");

#define DIRLIST_OUTCAP 1000  // what callers of the public searches pass

i32 dirlist_open(dirlist* d, memory* m, const char* path) {
  memset(d, 0, sizeof(*d));
  d->mem = m;
  pool_construct(&d->pool);
  pool_init(&d->pool, m);
  return dirlist_read(d, path);
}

// Listed as a folder that cannot be read (count 0), and said so: a walk
// that compares must not take what it could not list for empty.
static i32 dirlist_refusedmemory(dirlist* d) {
  d->count = 0;
  d->refused = 1;
  return 1;
}

i32 dirlist_readx(dirlist* d, const char* path, u8 nofollow, u8 droplinks) {
  memory* m = d->mem;
  size_t n = path ? strlen(path) : 0;
  // An empty path is not the root; a path that does not fit the scratch
  // buffer is refused rather than cut.
  if (n == 0 || n + 2 > 1024) {
    d->dirpath = pool_strdup(&d->pool, "");
    return 1;
  }
  char* dp = memory_getbuf1k(m);
  if (dp == nullptr) return dirlist_refusedmemory(d);
  memcpy(dp, path, n + 1);
  if (dp[n - 1] != '/') {
    dp[n] = '/';
    dp[n + 1] = 0;
  }
  d->dirpath = pool_strdup(&d->pool, dp);
  char* name = d->dirpath != nullptr ? memory_getbuf1k(m) : nullptr;
  osfind* f = name != nullptr ? static_cast<osfind*>(memory_tmallocz(m, 10240)) : nullptr;
  u32 cap = 1024;
  dirlistentry** table =
      f != nullptr ? static_cast<dirlistentry**>(memory_tmalloc(m, cap * sizeof(dirlistentry*))) : nullptr;
  if (table == nullptr) {
    memory_tfree(m, f);
    if (name != nullptr) memory_releasebuf1k(m);
    memory_releasebuf1k(m);
    return dirlist_refusedmemory(d);
  }
  f->nofollow = nofollow;
  i32 count = 0;
  bool refused = false;
  void* h = os_findfirst(dp, f);
  if (h) {
    i32 type;
    while (!refused && (type = os_findnext(h, name, f, 1000)) != 0) {
      if (name[0] == '.' && (!d->includedot || name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      if (droplinks && f->islink) continue;
      if (static_cast<u32>(count) == cap) {
        // A refused growth keeps the table as it was.
        auto grown = static_cast<dirlistentry**>(memory_trealloc(m, table, (cap + 1024) * sizeof(dirlistentry*)));
        if (grown == nullptr) {
          refused = true;
          break;
        }
        table = grown;
        cap += 1024;
      }
      dirlistentry* e = static_cast<dirlistentry*>(pool_alloczero(&d->pool, sizeof(dirlistentry)));
      if (e != nullptr) e->name = pool_strdup(&d->pool, name);
      if (e == nullptr || e->name == nullptr) {
        refused = true;
        break;
      }
      e->type = static_cast<u32>(type);
      e->islink = f->islink;
      if (type != 0) d->typesknown = 1;
      table[count++] = e;
    }
    os_findclose(h);
  }
  if (count > 0 && !refused) {
    d->entries = static_cast<dirlistentry**>(pool_alloc(&d->pool, static_cast<u32>(count) * sizeof(dirlistentry*)));
    if (d->entries != nullptr)
      memcpy(d->entries, table, static_cast<size_t>(count) * sizeof(dirlistentry*));
    else
      refused = true;
  }
  d->count = refused ? 0 : count;
  memory_tfree(m, table);
  memory_tfree(m, f);
  memory_releasebuf1k(m);
  memory_releasebuf1k(m);
  return refused ? dirlist_refusedmemory(d) : 1;
}

i32 dirlist_read(dirlist* d, const char* path) { return dirlist_readx(d, path, 0, 0); }

void dirlist_free(dirlist* d) {
  memory* m = d->mem;
  pool_freeall(&d->pool);
  memset(d, 0, sizeof(*d));
  d->mem = m;
  pool_construct(&d->pool);
  pool_init(&d->pool, m);
}

// Signed bytes, so bytes of 0x80 and above sort first; a name sorts before
// every longer name it starts (listing order differs between systems, so
// leaving such pairs unordered would make equal folders compare unequal).
static bool dirlist_before(const dirlistentry* a, const dirlistentry* b) {
  const signed char* x = reinterpret_cast<const signed char*>(a->name);
  const signed char* y = reinterpret_cast<const signed char*>(b->name);
  while (*x && *x == *y) {
    x++;
    y++;
  }
  if (*x == 0) return *y != 0;
  if (*y == 0) return false;
  return *x < *y;
}

void dirlist_sort(dirlist* d) {
  if (d->count > 1) std::sort(d->entries, d->entries + d->count, dirlist_before);
}

// Types the listing did not give are asked once of the path query.
static void dirlist_learntypes(dirlist* d) {
  if (d->typesknown || d->count == 0) return;
  char* p = memory_getbuf1k(d->mem);
  if (p == nullptr) return;  // asked again on the next search
  for (i32 i = 0; i < d->count; i++) {
    dirlistentry* e = d->entries[i];
    size_t a = strlen(d->dirpath), b = strlen(e->name);
    if (a + b < 1024) {
      memcpy(p, d->dirpath, a);
      memcpy(p + a, e->name, b + 1);
      e->type = os_pathtype(p);
    }
  }
  memory_releasebuf1k(d->mem);
  d->typesknown = 1;
}

// The found name (or dirpath + name) into out; false when it does not fit.
static bool dirlist_result(dirlist* d, const dirlistentry* e, u8 fullpath, char* out, u32 cap) {
  size_t a = fullpath ? strlen(d->dirpath) : 0;
  size_t b = strlen(e->name);
  if (a + b + 1 > cap) return false;
  memcpy(out, d->dirpath, a);
  memcpy(out + a, e->name, b + 1);
  return true;
}

static bool dirlist_setpattern(dirlist* d, const char* pattern) {
  if (!pattern || strlen(pattern) > DIRLIST_PATTERNMAX) return false;
  if (!d->pattern) d->pattern = static_cast<char*>(pool_alloczero(&d->pool, DIRLIST_PATTERNMAX + 1));
  if (!d->pattern) return false;
  if (strcmp(d->pattern, pattern) != 0) {
    strcpy(d->pattern, pattern);
    d->cursor = 0;
  }
  return true;
}

i32 dirlist_next(dirlist* d, u32 type, u8 fullpath, char* out, u32 cap) {
  if (out && cap > 0) out[0] = 0;
  if (!out || cap == 0) return 0;
  dirlist_learntypes(d);
  if (type == DIRLIST_DIR && !dirlist_setpattern(d, "*")) return 0;
  if (!d->pattern || !d->pattern[0]) return 0;
  for (; d->cursor < d->count; d->cursor++) {
    const dirlistentry* e = d->entries[d->cursor];
    if (e->type != type) continue;
    if (type == DIRLIST_FILE && !str_wildcardmatch(d->pattern, e->name)) continue;
    if (!dirlist_result(d, e, fullpath, out, cap)) continue;
    d->cursor++;
    return 1;
  }
  return 0;
}

i32 dirlist_findfilex(dirlist* d, u8 fullpath, const char* pattern, char* out, u32 cap) {
  if (out && cap > 0) out[0] = 0;
  if (d->count == 0) return 0;
  if (!dirlist_setpattern(d, pattern)) return 0;
  return dirlist_next(d, DIRLIST_FILE, fullpath, out, cap);
}

i32 dirlist_findfile(dirlist* d, u8 fullpath, const char* pattern, char* out) {
  return dirlist_findfilex(d, fullpath, pattern, out, DIRLIST_OUTCAP);
}

i32 dirlist_nextfile(dirlist* d, u8 fullpath, char* out) {
  return dirlist_next(d, DIRLIST_FILE, fullpath, out, DIRLIST_OUTCAP);
}

i32 dirlist_nextdir(dirlist* d, u8 fullpath, char* out) {
  return dirlist_next(d, DIRLIST_DIR, fullpath, out, DIRLIST_OUTCAP);
}

void dirlist_rewind(dirlist* d) {
  if (d->pattern) d->pattern[0] = 0;
}
