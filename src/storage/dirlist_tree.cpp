// dirlist: deleting, comparing and copying folder trees. The walks never
// step through a symbolic link: one inside a tree is unlinked (delete) or
// left out (compare, copy), so nothing outside the tree is touched and link
// loops cannot form.
#include <string.h>

#include "runtime/os/os_file.h"
#include "storage/dirlist.h"
#include "storage/fileutil.h"

// Parts of the 1 KB scratch buffer used by compare and copy.
#define DIRLIST_PART 256

// Folders no walk may start at: "" (it would become "/"), the root of a
// file system, and for the delete also the home folder.
static bool dirlist_refused(const char* path, bool home) {
  if (!path || !*path || !os_pathok(path)) return true;
  if (os_isfsroot(path)) return true;
  return home && os_ishome(path);
}

static void dirlist_walkinit(dirlist* d, memory* m, u8 includedot) {
  memset(d, 0, sizeof(*d));
  d->mem = m;
  d->includedot = includedot;
  pool_construct(&d->pool);
  pool_init(&d->pool, m);
}

// dir + "/" + name into out (cap bytes); false when it does not fit.
static bool dirlist_join(char* out, u32 cap, const char* dir, const char* name) {
  size_t a = strlen(dir), b = strlen(name);
  bool slash = a > 0 && dir[a - 1] != '/';
  if (a + slash + b + 1 > cap) return false;
  memcpy(out, dir, a);
  if (slash) out[a++] = '/';
  memcpy(out + a, name, b + 1);
  return true;
}

static void dirlist_deletewalk(memory* m, const char* path) {
  char* p = memory_getbuf1k(m);
  if (p == nullptr) return;
  dirlist d;
  dirlist_walkinit(&d, m, 1);
  dirlist_readx(&d, path, 1, 0);
  // Folder entries come from the listing's own type, never from a link.
  while (dirlist_next(&d, DIRLIST_DIR, 1, p, 1024)) dirlist_deletewalk(m, p);
  dirlist_rewind(&d);
  for (i32 r = dirlist_findfilex(&d, 1, "*", p, 1024); r; r = dirlist_next(&d, DIRLIST_FILE, 1, p, 1024))
    os_deletefile(p);  // a link goes, its target stays
  pool_freeall(&d.pool);
  memory_releasebuf1k(m);
  os_rmdir(path);
}

i32 dirlist_deletetree(memory* m, const char* path) {
  if (dirlist_refused(path, true)) return 0;
  if (os_lstattype(path) == OS_LT_LINK) {
    // "link/" would name the folder behind the link; remove the link itself.
    char* p = memory_getbuf1k(m);
    if (p == nullptr) return 0;
    size_t n = strlen(path);
    while (n > 1 && path[n - 1] == '/') n--;
    if (n < 1024) {
      memcpy(p, path, n);
      p[n] = 0;
      os_deletefile(p);
    }
    memory_releasebuf1k(m);
    return 1;
  }
  dirlist_deletewalk(m, path);
  return 1;
}

static i32 dirlist_comparewalk(memory* m, const char* a, const char* b) {
  char* buf = memory_getbuf1k(m);
  if (buf == nullptr) return 0;  // what cannot be checked is not equal
  char* na = buf;
  char* nb = buf + DIRLIST_PART;
  char* pa = buf + 2 * DIRLIST_PART;
  char* pb = buf + 3 * DIRLIST_PART;
  dirlist da, db;
  dirlist_walkinit(&da, m, 0);
  dirlist_walkinit(&db, m, 0);
  dirlist_readx(&da, a, 1, 1);
  dirlist_readx(&db, b, 1, 1);
  dirlist_sort(&da);
  dirlist_sort(&db);
  // A folder that could not be listed for want of memory cannot be checked.
  i32 eq = !da.refused && !db.refused;
  for (;;) {
    i32 ra = dirlist_next(&da, DIRLIST_DIR, 0, na, DIRLIST_PART);
    i32 rb = dirlist_next(&db, DIRLIST_DIR, 0, nb, DIRLIST_PART);
    if (ra != rb || (ra && strcmp(na, nb) != 0)) {
      eq = 0;
      break;
    }
    if (!ra) break;
  }
  if (eq) {
    dirlist_rewind(&da);
    dirlist_rewind(&db);
    i32 ra = dirlist_findfilex(&da, 0, "*", na, DIRLIST_PART);
    i32 rb = dirlist_findfilex(&db, 0, "*", nb, DIRLIST_PART);
    for (;;) {
      if (ra != rb || (ra && strcmp(na, nb) != 0)) {
        eq = 0;
        break;
      }
      if (!ra) break;
      // A path too long to build cannot be checked, so it cannot be equal.
      if (!dirlist_join(pa, DIRLIST_PART, a, na) || !dirlist_join(pb, DIRLIST_PART, b, nb) || !file_same(m, pa, pb)) {
        eq = 0;
        break;
      }
      ra = dirlist_next(&da, DIRLIST_FILE, 0, na, DIRLIST_PART);
      rb = dirlist_next(&db, DIRLIST_FILE, 0, nb, DIRLIST_PART);
    }
  }
  if (eq) {
    dirlist_rewind(&da);
    dirlist_rewind(&db);
    while (eq && dirlist_next(&da, DIRLIST_DIR, 0, na, DIRLIST_PART) &&
           dirlist_next(&db, DIRLIST_DIR, 0, nb, DIRLIST_PART)) {
      if (!dirlist_join(pa, DIRLIST_PART, a, na) || !dirlist_join(pb, DIRLIST_PART, b, nb))
        eq = 0;
      else
        eq = dirlist_comparewalk(m, pa, pb);
    }
  }
  pool_freeall(&db.pool);
  pool_freeall(&da.pool);
  memory_releasebuf1k(m);
  return eq;
}

i32 dirlist_comparetrees(memory* m, const char* a, const char* b) {
  if (dirlist_refused(a, false) || dirlist_refused(b, false)) return 0;
  if (os_lstattype(a) == OS_LT_LINK || os_lstattype(b) == OS_LT_LINK) return 0;
  return dirlist_comparewalk(m, a, b);
}

static void dirlist_copywalk(memory* m, const char* src, const char* dst) {
  char* buf = memory_getbuf1k(m);
  if (buf == nullptr) return;
  char* name = buf;
  char* ps = buf + DIRLIST_PART;
  char* pd = buf + 2 * DIRLIST_PART;
  dirlist d;
  dirlist_walkinit(&d, m, 0);
  dirlist_readx(&d, src, 1, 1);
  os_mkdir(dst);
  // Writing through a link in the destination would land outside it.
  if (os_lstattype(dst) == OS_LT_DIR) {
    for (i32 r = dirlist_findfilex(&d, 0, "*", name, DIRLIST_PART); r;
         r = dirlist_next(&d, DIRLIST_FILE, 0, name, DIRLIST_PART)) {
      if (dirlist_join(ps, DIRLIST_PART, src, name) && dirlist_join(pd, DIRLIST_PART, dst, name) &&
          os_lstattype(pd) != OS_LT_LINK)
        file_copy(ps, pd);
    }
    dirlist_rewind(&d);
    while (dirlist_next(&d, DIRLIST_DIR, 0, name, DIRLIST_PART)) {
      if (dirlist_join(ps, DIRLIST_PART, src, name) && dirlist_join(pd, DIRLIST_PART, dst, name))
        dirlist_copywalk(m, ps, pd);
    }
  }
  pool_freeall(&d.pool);
  memory_releasebuf1k(m);
}

i32 dirlist_copytree(memory* m, const char* src, const char* dst) {
  if (dirlist_refused(src, false) || dirlist_refused(dst, false)) return 0;
  if (os_lstattype(src) == OS_LT_LINK || os_lstattype(dst) == OS_LT_LINK) return 0;
  dirlist_copywalk(m, src, dst);
  return 1;
}
