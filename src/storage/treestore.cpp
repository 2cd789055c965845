// treestore: creating, opening, checking, repairing and rebuilding store
// files. Stored settings must survive a crash at any point: a rebuild is
// written beside the store and renamed over it, and a damaged file is moved
// aside rather than deleted or read in part.
#include "storage/treestore.h"

#include <string.h>

#include "runtime/dbg.h"
#include "runtime/memory.h"
#include "runtime/os/os_file.h"
#include "storage/fileutil.h"

enum : u32 {
  TS_RECOVER = 1,  // bring back a finished rebuild when the store is missing
  TS_REBUILD = 2,  // rebuild when the accounting is off
  TS_REPAIR = 4,   // move a damaged file aside and start empty
  TS_CREATE = 8,   // create a missing file
  TS_DEFAULT = TS_RECOVER | TS_REBUILD | TS_REPAIR | TS_CREATE,
};

// Deeper trees than this are taken as damage: the walks over the tree
// recurse once per level.
static const u32 TS_MAXDEPTH = 1000;
static const u32 TS_PATHMAX = 256;

static bool ts_open(treestore* ts, const char* path, u32 d, u32 f, u32 g, u32 flags);

void treestore_init(treestore* ts, memory* m) {
  memset(ts, 0, sizeof(*ts));
  ts->memory = m;
}

static u64 ts_roundup(u64 v, u64 to) { return (v + to - 1) / to * to; }

static u32 ts_step(u32 g) {
  u64 s = g < 4096 ? 4096 : ts_roundup(g, 4096);
  // Larger steps would not fit the 32-bit field.
  return s > 0x40000000u ? 0x40000000u : static_cast<u32>(s);
}

static bool ts_suffixed(char* out, const char* path, const char* suffix) {
  size_t n = strlen(path), k = strlen(suffix);
  if (n + k + 1 > TS_PATHMAX + 16) return false;
  memcpy(out, path, n);
  memcpy(out + n, suffix, k + 1);
  return true;
}

// A new empty store: header, root and one free region, synced before the
// open sees it. A failed creation leaves no file behind.
static bool ts_create(const char* path, memory* m, u32 d, u32 f, u32 g) {
  u64 step = ts_step(g);
  u64 tables = 64 + 40 * static_cast<u64>(d) + 16 * static_cast<u64>(f);
  u64 size = ts_roundup(tables + 4095, step);
  u64 datastart = ts_roundup(tables, 4096);
  // The header and tables are built in memory; the data area is left to
  // the length change, which fills it with zeros.
  if (datastart > 0x10000000u || size - datastart > 0xFFFFFFFFu) {
    dbg_printf_s("treestore %s too large to create\n", path);
    return false;
  }
  u8* buf = static_cast<u8*>(memory_tmallocz(m, static_cast<u32>(datastart)));
  if (!buf) return false;
  treestoreheader* h = reinterpret_cast<treestoreheader*>(buf);
  vx3header_set(&h->head, VX3_TYPE_TREESTORE);
  h->diroffset = 64;
  h->dircount = d;
  h->freeoffset = 64 + 40 * static_cast<u64>(d);
  h->freecount = f;
  treestoreentry* root = reinterpret_cast<treestoreentry*>(buf + 64);
  root->id = TREESTORE_ROOT;
  root->type = TREESTORE_ROOT;
  root->next = 1;
  treestorefreeentry* slot = reinterpret_cast<treestorefreeentry*>(buf + h->freeoffset);
  slot->offset = datastart;
  slot->size = static_cast<u32>(size - datastart);
  void* fh = os_openfile(path, OS_OPEN_WRITENEW);
  bool ok =
      fh && file_writeall(fh, buf, datastart) && (size == datastart || os_setfilesize(fh, size)) && os_syncfile(fh);
  memory_tfree(m, buf);
  os_closefile(fh);
  if (ok)
    os_syncfolder(path);
  else if (fh)
    os_deletefile(path);
  if (!ok) dbg_printf_s("treestore %s cannot be created\n", path);
  return ok;
}

// Every offset, count and link that a later access would follow lies
// inside the file, and the tree from the root has no loops or shared
// entries. Anything else is damage. Tables and blocks start on whole 8-byte
// units, so an offset off that grid is damage too (the free table may be
// placed in any free region, or at the end of the file).
static bool ts_tablesok(treestore* ts) {
  u64 size = ts->filesize;
  const u64 dc = ts->dircount, fc = ts->freecount;
  for (u32 j = 0; j < fc; j++) {
    const treestorefreeentry* f = &ts->freetable[j];
    if (f->offset != 0 && (f->offset < 64 || f->offset > size || f->size > size - f->offset || f->offset % 8 != 0))
      return false;
  }
  for (u32 i = 0; i < dc; i++) {
    const treestoreentry* e = &ts->dirtable[i];
    if (e->next >= dc || e->child >= dc) return false;
    if (e->type != TREESTORE_UNUSED && e->blockoffset != 0 && e->blocksize != 0 &&
        (e->blockoffset < 64 || e->blockoffset > size || e->blocksize > size - e->blockoffset ||
         e->blocksize > TREESTORE_BLOCKMAX || e->blockoffset % 8 != 0))
      return false;
  }
  // Depth-first over (entry, depth) pairs; every entry is reached once.
  u64 bytes = (dc + 7) / 8 + 4 + 8 * (dc + 1);
  if (bytes > 0xFFFFFFFFu) return false;
  u8* seen = static_cast<u8*>(memory_tmallocz(ts->memory, static_cast<u32>(bytes)));
  if (!seen) return false;
  u32* stack = reinterpret_cast<u32*>(seen + ((dc + 7) / 8 + 3) / 4 * 4);
  bool ok = true;
  u32 top = 0;
  stack[top++] = 0;
  stack[top++] = 0;
  while (ok && top > 0) {
    u32 depth = stack[--top];
    u32 i = stack[--top];
    for (;;) {
      if (seen[i / 8] & (1u << (i % 8))) {
        ok = false;
        break;
      }
      seen[i / 8] |= static_cast<u8>(1u << (i % 8));
      const treestoreentry* e = &ts->dirtable[i];
      if (e->child) {
        if (depth + 1 > TS_MAXDEPTH) {
          ok = false;
          break;
        }
        stack[top++] = e->child;
        stack[top++] = depth + 1;
      }
      if (e->next == 0) break;
      i = e->next;
    }
  }
  memory_tfree(ts->memory, seen);
  return ok;
}

void treestore_accounting(treestore* ts, u64* used, u64* expected) {
  u64 freebytes = 0;
  for (u32 j = 0; j < ts->freecount; j++)
    if (ts->freetable[j].offset != 0) freebytes += ts->freetable[j].size;
  u64 blocks = 0;
  for (u32 i = 0; i < ts->dircount; i++)
    if (ts->dirtable[i].type != TREESTORE_UNUSED) blocks += ts->dirtable[i].blocksize;
  *used = ts->filesize - freebytes;
  *expected = 16 * static_cast<u64>(ts->freecount) + 40 * static_cast<u64>(ts->dircount) + 4096 + blocks;
}

// Maps the file at ts->path and checks it. 1 open, 0 damaged (nothing kept
// mapped), -1 the file cannot be opened or mapped.
static i32 ts_mapcheck(treestore* ts) {
  if (!mapfile64_open(&ts->map, ts->path, 0)) return -1;
  ts->filesize = ts->map.size;
  if (ts->filesize < 4096) {
    mapfile64_close(&ts->map);
    return 0;
  }
  const u8* p = mapfile64_map3(&ts->map, 0, 4096);
  if (!p) {
    mapfile64_close(&ts->map);
    return -1;
  }
  treestoreheader h;
  memcpy(&h, p, sizeof(h));
  mapfile64_unmap3(&ts->map);
  u64 size = ts->filesize;
  u64 dc = h.dircount & 0xFFFFFFFFu, fc = h.freecount & 0xFFFFFFFFu;
  if (!vx3header_is(&h, sizeof(h), VX3_TYPE_TREESTORE) || dc == 0 || fc == 0 || h.diroffset < 64 || h.freeoffset < 64 ||
      h.diroffset > size || 40 * dc > size - h.diroffset || h.freeoffset > size || 16 * fc > size - h.freeoffset ||
      (h.diroffset | h.freeoffset) % 8 != 0) {
    mapfile64_close(&ts->map);
    return 0;
  }
  ts->diroffset = h.diroffset;
  ts->dircount = static_cast<u32>(dc);
  ts->freeoffset = h.freeoffset;
  ts->freecount = static_cast<u32>(fc);
  if (!treestore_maptables(ts)) {
    mapfile64_close(&ts->map);
    return -1;
  }
  if (!ts_tablesok(ts)) {
    mapfile64_close(&ts->map);
    return 0;
  }
  return 1;
}

// A finished rebuild whose rename did not happen is the newest copy of the
// settings; a store next to it means the rename did happen or never started.
static bool ts_recover(treestore* ts, const char* path, u32 d, u32 f, u32 g) {
  char tmp[TS_PATHMAX + 16];
  if (!ts_suffixed(tmp, path, ".rebuild") || !os_exists(tmp)) return true;
  if (os_exists(path)) {
    os_deletefile(tmp);
    return true;
  }
  treestore chk;
  treestore_init(&chk, ts->memory);
  bool valid = ts_open(&chk, tmp, d, f, g, 0);
  treestore_close(&chk);
  if (!valid) {
    dbg_printf_s("treestore %s: unusable rebuild removed\n", path);
    os_deletefile(tmp);
    return true;
  }
  return file_putinplace(tmp, path);
}

static bool ts_rebuild(treestore* ts);

static bool ts_open(treestore* ts, const char* path, u32 d, u32 f, u32 g, u32 flags) {
  if (ts->isopen || ts->map.file) mapfile64_close(&ts->map);
  ts->isopen = 0;
  if (!path || strnlen(path, TS_PATHMAX) >= TS_PATHMAX) {
    dbg_println("treestore path too long");
    return false;
  }
  if (d < 2 || f < 1) return false;
  if (ts->path != path) memcpy(ts->path, path, strlen(path) + 1);
  ts->growdir = d;
  ts->growfree = f;
  ts->growstep = ts_step(g);
  ts->written = 0;
  if ((flags & TS_RECOVER) && !ts_recover(ts, ts->path, d, f, g)) return false;
  for (int attempt = 0; attempt < 2; attempt++) {
    if (!os_exists(ts->path) && (!(flags & TS_CREATE) || !ts_create(ts->path, ts->memory, d, f, g))) return false;
    i32 r = ts_mapcheck(ts);
    if (r < 0) return false;
    if (r > 0) {
      // A store holds one user's settings: nobody else reads it.
      os_privatefile(ts->map.file);
      break;
    }
    char aside[TS_PATHMAX + 16];
    if (attempt > 0 || !(flags & TS_REPAIR) || !ts_suffixed(aside, ts->path, ".damaged") ||
        !os_renamefile(ts->path, aside)) {
      dbg_printf_s("treestore %s is damaged\n", ts->path);
      return false;
    }
    dbg_printf_s("treestore %s is damaged, moved aside\n", ts->path);
  }
  ts->isopen = 1;
  u64 used, expected;
  treestore_accounting(ts, &used, &expected);
  if ((flags & TS_REBUILD) && used > expected && used - expected > TREESTORE_SLACK) {
    dbg_printf_s("difference %s: ", ts->path);
    dbg_printf_l("%x/", used);
    dbg_printf_l("%x, rebuild!\n", expected);
    ts_rebuild(ts);
  }
  return ts->isopen != 0;
}

bool treestore_open(treestore* ts, const char* path, u32 d, u32 f, u32 g) {
  return ts_open(ts, path, d, f, g, TS_DEFAULT);
}

void treestore_close(treestore* ts) {
  memory* m = ts->memory;
  mapfile64_close(&ts->map);
  if (ts->childids) memory_free(m, ts->childids);
  if (ts->childids2) memory_free(m, ts->childids2);
  memset(ts, 0, sizeof(*ts));
  ts->memory = m;
}

// Copies every entry to the same index of a fresh file, packing the blocks
// from the start of its data area, and puts that file in place with one
// rename. Until the rename the store's own file is untouched; when anything
// fails the store stays open on it.
static bool ts_rebuild(treestore* ts) {
  char tmp[TS_PATHMAX + 16];
  if (!ts_suffixed(tmp, ts->path, ".rebuild")) return false;
  os_deletefile(tmp);
  treestore nt;
  treestore_init(&nt, ts->memory);
  bool ok = ts_open(&nt, tmp, ts->dircount, ts->freecount, ts->growstep, TS_CREATE);
  for (u32 i = 0; ok && i < ts->dircount; i++) {
    treestoreentry e = ts->dirtable[i];
    if (e.type != TREESTORE_UNUSED && e.blockoffset != 0 && e.blocksize != 0) {
      u64 at;
      u8* dst = treestore_allocblock(&nt, e.blocksize, &at);
      const u8* src = dst ? treestore_mapwindow(ts, e.blockoffset, e.blocksize) : nullptr;
      ok = src != nullptr;
      if (ok) {
        memcpy(dst, src, e.blocksize);
        e.blockoffset = at;
      }
    } else if (e.type != TREESTORE_UNUSED) {
      e.blockoffset = 0;
      e.blocksize = 0;
    }
    if (ok) nt.dirtable[i] = e;
  }
  treestore_close(&nt);
  if (!ok) {
    dbg_printf_s("treestore %s: rebuild failed\n", ts->path);
    os_deletefile(tmp);
    return false;
  }
  u32 d = ts->growdir, f = ts->growfree, g = ts->growstep;
  mapfile64_close(&ts->map);
  ts->isopen = 0;
  if (!file_putinplace(tmp, ts->path)) {
    dbg_printf_s("treestore %s: rebuild not put in place\n", ts->path);
    os_deletefile(tmp);
  }
  // Once per open: the check runs again but cannot start another rebuild.
  return ts_open(ts, ts->path, d, f, g, TS_REPAIR | TS_CREATE);
}
