// treestore: mapping of the tables and blocks, allocation of value blocks,
// the free table and the growth of the file and of both tables.
//
// Every step that moves space between owners first takes it from the old
// owner and only then gives it to the new one, so a process killed between
// two stores leaks space (repaired by the rebuild) instead of handing one
// byte to two owners.
#include <string.h>

#include "runtime/dbg.h"
#include "storage/treestore.h"

static const u64 TS_TABLEALIGN = 1048576;
static const u64 TS_TABLEROUND = 65536;
static const u64 TS_WINDOW = 268435456;
static const u64 TS_WINDOWHALF = 134217728;

static u64 ts_roundup(u64 v, u64 to) { return (v + to - 1) / to * to; }

// A table in a view of its own: aligned down to 1 MB, rounded up to 64 KB,
// cut at the end of the file.
static u8* ts_maptable(treestore* ts, u32 view, u64 offset, u64 bytes) {
  u64 start = offset & ~(TS_TABLEALIGN - 1);
  u64 len = ts_roundup(offset - start + bytes, TS_TABLEROUND);
  if (start + len > ts->filesize) len = ts->filesize - start;
  if (len > 0xFFFFFFFFu) return nullptr;
  u8* p = mapfile64_mapview(&ts->map, view, start, static_cast<u32>(len));
  return p ? p + (offset - start) : nullptr;
}

bool treestore_maptables(treestore* ts) {
  // Whole files keep their view while only the tables moved inside it.
  const mapfile64view& v0 = ts->map.v[0];
  if (ts->wholefile && ts->window && v0.mapped && v0.ptr == ts->window && v0.offset == 0 && v0.size == ts->filesize) {
    ts->dirtable = reinterpret_cast<treestoreentry*>(ts->window + ts->diroffset);
    ts->freetable = reinterpret_cast<treestorefreeentry*>(ts->window + ts->freeoffset);
    return true;
  }
  mapfile64_unmapall(&ts->map);
  ts->window = nullptr;
  ts->windowsize = 0;
  ts->windowoffset = 0;
  ts->dirtable = nullptr;
  ts->freetable = nullptr;
  if (ts->filesize <= TS_WINDOW) {
    u8* p = mapfile64_map(&ts->map, 0, static_cast<u32>(ts->filesize));
    if (!p) return false;
    ts->wholefile = 1;
    ts->window = p;
    ts->windowsize = static_cast<u32>(ts->filesize);
    ts->dirtable = reinterpret_cast<treestoreentry*>(p + ts->diroffset);
    ts->freetable = reinterpret_cast<treestorefreeentry*>(p + ts->freeoffset);
    return true;
  }
  ts->wholefile = 0;
  ts->dirtable = reinterpret_cast<treestoreentry*>(
      ts_maptable(ts, 1, ts->diroffset, static_cast<u64>(ts->dircount) * sizeof(treestoreentry)));
  ts->freetable = reinterpret_cast<treestorefreeentry*>(
      ts_maptable(ts, 2, ts->freeoffset, static_cast<u64>(ts->freecount) * sizeof(treestorefreeentry)));
  return ts->dirtable && ts->freetable;
}

u8* treestore_mapwindow(treestore* ts, u64 offset, u32 size) {
  if (offset > ts->filesize || size > ts->filesize - offset || size > TREESTORE_BLOCKMAX) return nullptr;
  if (ts->wholefile) return ts->window ? ts->window + offset : nullptr;
  if (ts->window && offset >= ts->windowoffset && offset + size <= ts->windowoffset + ts->windowsize)
    return ts->window + (offset - ts->windowoffset);
  u64 start = offset & ~(TS_WINDOW - 1);
  if (offset + size > start + TS_WINDOW) start += TS_WINDOWHALF;
  u64 len = TS_WINDOW;
  if (start + len > ts->filesize) len = ts->filesize - start;
  u8* p = mapfile64_map(&ts->map, start, static_cast<u32>(len));
  if (!p) {
    ts->window = nullptr;
    ts->windowsize = 0;
    return nullptr;
  }
  ts->window = p;
  ts->windowoffset = start;
  ts->windowsize = static_cast<u32>(len);
  return p + (offset - start);
}

treestoreheader* treestore_header(treestore* ts) {
  if (ts->wholefile) return reinterpret_cast<treestoreheader*>(ts->window);
  return reinterpret_cast<treestoreheader*>(mapfile64_map3(&ts->map, 0, 4096));
}

void treestore_headerdone(treestore* ts) {
  if (!ts->wholefile) mapfile64_unmap3(&ts->map);
}

bool treestore_growfile(treestore* ts, u64 s, u64* offset, u64* len) {
  u64 step = ts->growstep;
  u64 inc = ts->filesize >= step ? step : step - ts->filesize;
  // The new space starts on the 8-byte grid even behind a file whose length
  // is off it (only an edited or foreign file is), since tables may go there.
  u64 skip = (8 - ts->filesize % 8) % 8;
  u64 need = ts_roundup(s + skip, 4096);
  while (inc < need) inc += step;
  u64 old = ts->filesize;
  mapfile64_close(&ts->map);
  ts->dirtable = nullptr;
  ts->freetable = nullptr;
  ts->window = nullptr;
  void* h = os_openfile(ts->path, OS_OPEN_EXISTING);
  bool grown = h && os_setfilesize(h, old + inc);
  os_closefile(h);
  if (!mapfile64_open(&ts->map, ts->path, 0) || !(ts->filesize = ts->map.size, treestore_maptables(ts))) {
    dbg_printf_s("treestore %s lost its mapping\n", ts->path);
    mapfile64_close(&ts->map);
    ts->isopen = 0;
    return false;
  }
  if (!grown || ts->filesize < old + inc) {
    dbg_printf_s("treestore %s cannot grow\n", ts->path);
    return false;
  }
  *offset = old + skip;
  *len = ts->filesize - old - skip;
  return true;
}

static u32 ts_firstfit(treestore* ts, u64 s) {
  for (u32 j = 0; j < ts->freecount; j++)
    if (ts->freetable[j].offset != 0 && ts->freetable[j].size >= s) return j;
  return 0xFFFFFFFFu;
}

// The first s bytes of slot j.
static u64 ts_carve(treestore* ts, u32 j, u32 s) {
  treestorefreeentry* f = &ts->freetable[j];
  u64 at = f->offset;
  if (f->size == s) {
    f->offset = 0;
    treestore_order();
    f->size = 0;
  } else {
    f->size -= s;
    treestore_order();
    f->offset += s;
  }
  treestore_order();
  return at;
}

u8* treestore_allocblock(treestore* ts, u32 n, u64* offset) {
  if (!ts->isopen || n == 0 || n > TREESTORE_BLOCKMAX) return nullptr;
  u32 s = (n + 15) & ~15u;
  for (int attempt = 0; attempt < 2; attempt++) {
    u32 j = ts_firstfit(ts, s);
    if (j != 0xFFFFFFFFu) {
      *offset = ts_carve(ts, j, s);
      return treestore_mapwindow(ts, *offset, s);
    }
    u64 at, len;
    if (attempt == 0 && (!treestore_growfile(ts, s, &at, &len) || !treestore_freeblock(ts, at, static_cast<u32>(len))))
      return nullptr;
  }
  return nullptr;
}

void treestore_sortfree(treestore* ts) {
  treestorefreeentry* t = ts->freetable;
  bool swapped = true;
  while (swapped) {
    swapped = false;
    for (u32 j = 0; j + 1 < ts->freecount; j++) {
      if (t[j].offset <= t[j + 1].offset) continue;
      // Both slots are emptied before either is refilled: a half-done
      // exchange must not list one region twice.
      treestorefreeentry a = t[j], b = t[j + 1];
      t[j].offset = 0;
      t[j + 1].offset = 0;
      treestore_order();
      t[j].size = b.size;
      t[j].reserved = b.reserved;
      t[j + 1].size = a.size;
      t[j + 1].reserved = a.reserved;
      treestore_order();
      t[j].offset = b.offset;
      t[j + 1].offset = a.offset;
      treestore_order();
      swapped = true;
    }
  }
}

static bool ts_growfreetable(treestore* ts, u64 x, u32 s);

// Two neighbouring free regions become keep's: gone is emptied (offset, then
// size) before keep grows, so a process killed between the steps loses the
// region rather than handing it out twice.
static void ts_absorb(treestore* ts, treestorefreeentry* keep, treestorefreeentry* gone) {
  u32 add = gone->size;
  gone->offset = 0;
  treestore_order();
  gone->size = 0;
  treestore_order();
  keep->size += add;
  treestore_order();
  treestore_sortfree(ts);
}

bool treestore_freeblock(treestore* ts, u64 x, u32 s) {
  if (!ts->isopen) return false;
  if (s == 0 || x == 0) return true;
  treestorefreeentry* t = ts->freetable;
  u32 count = ts->freecount;
  for (u32 j = 0; j < count; j++) {
    treestorefreeentry* f = &t[j];
    if (f->offset == 0) continue;
    if (f->offset == x + s && static_cast<u64>(f->size) + s <= 0xFFFFFFFFu) {
      f->offset = x;
      treestore_order();
      f->size += s;
      treestore_order();
      treestorefreeentry* p = j > 0 ? &t[j - 1] : nullptr;
      if (p && p->offset != 0 && p->offset + p->size == x && static_cast<u64>(p->size) + f->size <= 0xFFFFFFFFu)
        ts_absorb(ts, p, f);
      return true;
    }
    if (f->offset + f->size == x && static_cast<u64>(f->size) + s <= 0xFFFFFFFFu) {
      f->size += s;
      treestore_order();
      treestorefreeentry* q = j + 1 < count ? &t[j + 1] : nullptr;
      if (q && q->offset != 0 && q->offset == f->offset + f->size && static_cast<u64>(f->size) + q->size <= 0xFFFFFFFFu)
        ts_absorb(ts, f, q);
      return true;
    }
  }
  for (u32 j = 0; j < count; j++) {
    if (t[j].offset == 0) {
      t[j].size = s;
      treestore_order();
      t[j].offset = x;
      treestore_order();
      treestore_sortfree(ts);
      return true;
    }
  }
  return ts_growfreetable(ts, x, s);
}

// The free table is full and the region (x, s) still needs a slot. The new
// table takes the first free region that holds it, else the front of the
// region itself, else the front of new file space; it never asks the table
// for a slot before it exists, so growth cannot call itself without end.
// At least four slots are added: the remainder of new space, the old table
// and the region may each need one.
static bool ts_growfreetable(treestore* ts, u64 x, u32 s) {
  u64 oldoff = ts->freeoffset;
  u32 oldcount = ts->freecount;
  u32 add = ts->growfree < 4 ? 4 : ts->growfree;
  u64 newcount = static_cast<u64>(oldcount) + add;
  u64 bytes = newcount * sizeof(treestorefreeentry);
  if (newcount > 0xFFFFFFFFu || bytes > TREESTORE_BLOCKMAX) return false;
  u32 tbytes = static_cast<u32>(bytes);
  u64 at;
  u64 restoff = 0, restlen = 0;
  u32 j = ts_firstfit(ts, tbytes);
  if (j != 0xFFFFFFFFu) {
    at = ts_carve(ts, j, tbytes);
  } else if (s >= tbytes) {
    at = x;
    x += tbytes;
    s -= tbytes;
  } else {
    u64 g, glen;
    if (!treestore_growfile(ts, tbytes, &g, &glen)) return false;
    at = g;
    restoff = g + tbytes;
    restlen = glen - tbytes;
  }
  u8* nt = treestore_mapwindow(ts, at, tbytes);
  if (!nt || !treestore_movetable(ts, false, nt, at, tbytes, static_cast<u32>(newcount))) return false;
  bool ok = true;
  if (restlen) ok = treestore_freeblock(ts, restoff, static_cast<u32>(restlen)) && ok;
  ok = treestore_freeblock(ts, oldoff, oldcount * static_cast<u32>(sizeof(treestorefreeentry))) && ok;
  if (s) ok = treestore_freeblock(ts, x, s) && ok;
  return ok;
}

bool treestore_movetable(treestore* ts, bool dir, u8* nt, u64 at, u32 clearbytes, u32 newcount) {
  memset(nt, 0, clearbytes);
  if (dir)
    memcpy(nt, ts->dirtable, static_cast<u64>(ts->dircount) * sizeof(treestoreentry));
  else
    memcpy(nt, ts->freetable, static_cast<u64>(ts->freecount) * sizeof(treestorefreeentry));
  treestore_order();
  treestoreheader* h = treestore_header(ts);
  if (!h) return false;
  // The new table begins with a copy of the old one, so the header is valid
  // between these stores as well.
  if (dir)
    h->diroffset = at;
  else
    h->freeoffset = at;
  treestore_order();
  if (dir)
    h->dircount = newcount;
  else
    h->freecount = newcount;
  treestore_order();
  treestore_headerdone(ts);
  if (dir) {
    ts->diroffset = at;
    ts->dircount = newcount;
  } else {
    ts->freeoffset = at;
    ts->freecount = newcount;
  }
  return treestore_maptables(ts);
}
