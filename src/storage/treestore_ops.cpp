// treestore: keys and values. Work is done in entry indexes and file
// offsets; pointers into the mapping are taken again after anything that
// may grow the file, because growth remaps it.
#include <string.h>

#include "runtime/dbg.h"
#include "runtime/memory.h"
#include "runtime/strbuf.h"
#include "storage/treestore.h"

static const u32 TS_NONE = 0;
static const u32 TS_MAXPATH = 7;

// Follows a chain from start comparing ids, visiting at most dircount
// entries. The root matches only its own id and counts as missing. *last
// gets the chain's last entry, or TS_BROKEN when the chain does not end.
static const u32 TS_BROKEN = 0xFFFFFFFFu;

static u32 ts_search(treestore* ts, u32 start, u32 id, u32* last) {
  u32 i = start;
  *last = TS_BROKEN;
  for (u32 n = 0; n < ts->dircount; n++) {
    const treestoreentry* e = &ts->dirtable[i];
    if (e->id == id) return i;
    *last = i;
    u32 nx = e->next;
    if (nx == 0) return TS_NONE;
    if (nx >= ts->dircount) break;
    i = nx;
  }
  *last = TS_BROKEN;
  return TS_NONE;
}

// The first unused entry; the directory grows when there is none.
static u32 ts_newentry(treestore* ts) {
  for (u32 i = 1; i < ts->dircount; i++)
    if (ts->dirtable[i].type == TREESTORE_UNUSED) return i;
  u64 oldoff = ts->diroffset;
  u32 oldcount = ts->dircount;
  u64 newcount = static_cast<u64>(oldcount) + ts->growdir;
  u64 bytes = newcount * sizeof(treestoreentry);
  if (newcount > 0xFFFFFFFFu || bytes > TREESTORE_BLOCKMAX) return TS_NONE;
  u64 at;
  u8* nt = treestore_allocblock(ts, static_cast<u32>(bytes), &at);
  if (!nt) return TS_NONE;
  u32 clear = static_cast<u32>((bytes + 15) & ~static_cast<u64>(15));
  if (!treestore_movetable(ts, true, nt, at, clear, static_cast<u32>(newcount))) return TS_NONE;
  treestore_freeblock(ts, oldoff, oldcount * static_cast<u32>(sizeof(treestoreentry)));
  return oldcount;
}

// Fills a fresh entry and only then links it, so a chain never shows a
// half-made key.
static u32 ts_linknew(treestore* ts, u32 id, bool aschild, u32 at) {
  u32 n = ts_newentry(ts);
  if (n == TS_NONE) return TS_NONE;
  treestoreentry* e = &ts->dirtable[n];
  memset(e, 0, sizeof(*e));
  e->id = id;
  treestore_order();
  e->type = TREESTORE_NODE;
  treestore_order();
  if (aschild)
    ts->dirtable[at].child = n;
  else
    ts->dirtable[at].next = n;
  treestore_order();
  return n;
}

// A key found on a chain but still unused (an entry taken in place by a
// process killed before it set the type) is made a node before anything
// below it is created: an unused entry may be handed out again.
static u32 ts_claim(treestore* ts, u32 i) {
  treestoreentry* e = &ts->dirtable[i];
  if (e->type == TREESTORE_UNUSED) {
    // An unused entry owns no block, whatever its fields say.
    e->blocksize = 0;
    e->blockoffset = 0;
    treestore_order();
    e->type = TREESTORE_NODE;
    treestore_order();
  }
  return i;
}

u32 treestore_sibling(treestore* ts, u32 id) {
  if (!ts->isopen) return TS_NONE;
  u32 last;
  u32 i = ts_search(ts, 0, id, &last);
  if (i != TS_NONE) return ts_claim(ts, i);
  if (id == TREESTORE_ROOT || last == TS_BROKEN) return TS_NONE;
  treestoreentry* e = &ts->dirtable[last];
  if (last != 0 && e->type == TREESTORE_UNUSED) {
    e->value = 0;
    e->blocksize = 0;
    e->blockoffset = 0;
    e->child = 0;
    e->id = id;
    treestore_order();
    e->type = TREESTORE_NODE;
    treestore_order();
    return last;
  }
  return ts_linknew(ts, id, false, last);
}

u32 treestore_child(treestore* ts, u32 parent, u32 id) {
  if (!ts->isopen || parent >= ts->dircount) return TS_NONE;
  u32 c = ts->dirtable[parent].child;
  if (c >= ts->dircount) return TS_NONE;
  if (c == 0) return ts_linknew(ts, id, true, parent);
  u32 last;
  u32 i = ts_search(ts, c, id, &last);
  if (i != TS_NONE) return ts_claim(ts, i);
  if (last == TS_BROKEN) return TS_NONE;
  return ts_linknew(ts, id, false, last);
}

u32 treestore_find(treestore* ts, const u32* ids, u32 n) {
  if (!ts->isopen || n == 0 || n > TS_MAXPATH) return TS_NONE;
  u32 last;
  u32 i = ts_search(ts, 0, ids[0], &last);
  for (u32 k = 1; k < n && i != TS_NONE; k++) {
    u32 c = ts->dirtable[i].child;
    i = c == 0 || c >= ts->dircount ? TS_NONE : ts_search(ts, c, ids[k], &last);
  }
  return i;
}

u32 treestore_makepath(treestore* ts, const u32* ids, u32 n) {
  if (!ts->isopen || n == 0 || n > TS_MAXPATH) return TS_NONE;
  u32 i = treestore_sibling(ts, ids[0]);
  for (u32 k = 1; k < n && i != TS_NONE; k++) i = treestore_child(ts, i, ids[k]);
  return i;
}

static u32 ts_getint(treestore* ts, const u32* ids, u32 n) {
  u32 i = treestore_find(ts, ids, n);
  return i == TS_NONE ? 0 : ts->dirtable[i].value;
}

static u32 ts_setint(treestore* ts, const u32* ids, u32 n, u32 value) {
  u32 i = treestore_makepath(ts, ids, n);
  if (i == TS_NONE) return TS_NONE;
  treestoreentry* e = &ts->dirtable[i];
  e->value = value;
  treestore_order();
  e->type = TREESTORE_INT;
  treestore_order();
  return i;
}

u32 treestore_getint1(treestore* ts, u32 a) {
  u32 p[] = {a};
  return ts_getint(ts, p, 1);
}
u32 treestore_getint2(treestore* ts, u32 a, u32 b) {
  u32 p[] = {a, b};
  return ts_getint(ts, p, 2);
}
u32 treestore_getint3(treestore* ts, u32 a, u32 b, u32 c) {
  u32 p[] = {a, b, c};
  return ts_getint(ts, p, 3);
}
u32 treestore_getint4(treestore* ts, u32 a, u32 b, u32 c, u32 d) {
  u32 p[] = {a, b, c, d};
  return ts_getint(ts, p, 4);
}
u32 treestore_setint1(treestore* ts, u32 a, u32 v) {
  u32 p[] = {a};
  return ts_setint(ts, p, 1, v);
}
u32 treestore_setint2(treestore* ts, u32 a, u32 b, u32 v) {
  u32 p[] = {a, b};
  return ts_setint(ts, p, 2, v);
}
u32 treestore_setint3(treestore* ts, u32 a, u32 b, u32 c, u32 v) {
  u32 p[] = {a, b, c};
  return ts_setint(ts, p, 3, v);
}
u32 treestore_setint4(treestore* ts, u32 a, u32 b, u32 c, u32 d, u32 v) {
  u32 p[] = {a, b, c, d};
  return ts_setint(ts, p, 4, v);
}

// Takes the block away from the entry before giving it back, so that it is
// never both owned and free.
static bool ts_dropblock(treestore* ts, u32 i) {
  treestoreentry* e = &ts->dirtable[i];
  u64 off = e->blockoffset;
  u32 size = e->blocksize;
  if (off == 0 || size == 0) return true;
  e->blocksize = 0;
  treestore_order();
  e->blockoffset = 0;
  treestore_order();
  return treestore_freeblock(ts, off, size);
}

// The entry's block when it is usable as is, else a fresh one of need bytes.
static u8* ts_valueblock(treestore* ts, u32 i, u32 need, bool exact) {
  treestoreentry* e = &ts->dirtable[i];
  if (e->blockoffset != 0 && e->blocksize != 0 && (exact ? e->blocksize == need : e->blocksize >= need))
    return treestore_mapwindow(ts, e->blockoffset, e->blocksize);
  ts_dropblock(ts, i);
  if (need == 0) return nullptr;
  u64 at;
  u8* p = treestore_allocblock(ts, need, &at);
  if (!p) return nullptr;
  e = &ts->dirtable[i];
  e->blockoffset = at;
  treestore_order();
  e->blocksize = need;
  treestore_order();
  return p;
}

bool treestore_setstring(treestore* ts, u32 i, const char* text) {
  if (!ts->isopen || i == 0 || i >= ts->dircount || !text) return false;
  size_t len = strlen(text);
  if (len >= TREESTORE_BLOCKMAX) return false;
  u32 need = (static_cast<u32>(len) + 16) & ~15u;
  u8* p = ts_valueblock(ts, i, need, false);
  if (!p) return false;
  memcpy(p, text, len + 1);
  treestore_order();
  ts->dirtable[i].type = TREESTORE_STRING;
  treestore_order();
  return true;
}

bool treestore_setdata(treestore* ts, u32 i, const void* bytes, u32 len) {
  if (!ts->isopen || i == 0 || i >= ts->dircount || (len && !bytes) || len > TREESTORE_BLOCKMAX) return false;
  u32 need = (len + 15) & ~15u;
  u8* p = ts_valueblock(ts, i, need, true);
  if (need && !p) return false;
  if (len) memcpy(p, bytes, len);
  treestore_order();
  treestoreentry* e = &ts->dirtable[i];
  e->value = len;
  treestore_order();
  e->type = TREESTORE_DATA;
  treestore_order();
  ts->written += len;
  if (ts->written > 1048576) {
    mapfile64_flush(&ts->map);
    ts->written = 0;
  }
  return true;
}

const u8* treestore_getvalue(treestore* ts, u32 i, u32* len) {
  *len = 0;
  if (!ts->isopen || i == 0 || i >= ts->dircount) return nullptr;
  const treestoreentry* e = &ts->dirtable[i];
  if ((e->type != TREESTORE_STRING && e->type != TREESTORE_DATA) || e->blockoffset == 0 || e->blocksize == 0)
    return nullptr;
  u32 size = e->blocksize;
  u32 value = e->value;
  bool isdata = e->type == TREESTORE_DATA;
  const u8* p = treestore_mapwindow(ts, e->blockoffset, size);
  if (!p) return nullptr;
  // Lengths come from the file: never past the block.
  if (isdata)
    *len = value < size ? value : size;
  else
    *len = static_cast<u32>(strnlen(reinterpret_cast<const char*>(p), size));
  return p;
}

u32 treestore_children1(treestore* ts, u32 id1) {
  u32 ids[] = {id1};
  u32 k = treestore_find(ts, ids, 1);
  if (k == TS_NONE) return 0;
  u32 c = ts->dirtable[k].child;
  u32 n = 0;
  for (u32 visits = 0; c != 0 && c < ts->dircount && visits < ts->dircount; visits++) {
    if (n == ts->childcap) {
      u32 cap = ts->childcap + 32;
      u32* ids = static_cast<u32*>(ts->childids ? memory_realloc(ts->memory, ts->childids, cap * 4)
                                                : memory_alloc(ts->memory, cap * 4));
      if (!ids) {
        // The list keeps what it holds: the children counted so far.
        dbg_printf_i("treestore: no memory to list more than %u children\n", static_cast<i32>(n));
        break;
      }
      ts->childids = ids;
      ts->childcap = cap;
    }
    ts->childids[n++] = ts->dirtable[c].id;
    c = ts->dirtable[c].next;
  }
  return n;
}

// Children first, then the block, then the entry. Depth is bounded by the
// open's check of the tree; the visit budget bounds chains damaged since.
static void ts_freechain(treestore* ts, u32 i, u32* budget) {
  while (i != 0 && i<ts->dircount&& * budget> 0) {
    (*budget)--;
    u32 child = ts->dirtable[i].child;
    if (child) ts_freechain(ts, child, budget);
    ts_dropblock(ts, i);
    treestoreentry* e = &ts->dirtable[i];
    u32 next = e->next;
    memset(e, 0, sizeof(*e));
    treestore_order();
    i = next;
  }
}

void treestore_freesubtree(treestore* ts, u32 first) {
  if (!ts->isopen) return;
  u32 budget = ts->dircount;
  ts_freechain(ts, first, &budget);
}

i32 treestore_delete2(treestore* ts, u32 id1, u32 id2) {
  u32 ids[] = {id1, id2};
  u32 k = treestore_find(ts, ids, 2);
  if (k == TS_NONE) return 0;
  ts_dropblock(ts, k);
  u32 next = ts->dirtable[k].next;
  // Unlinked first: a process killed below leaves unreachable entries, not
  // links to zeroed ones.
  for (u32 i = 0; i < ts->dircount; i++) {
    treestoreentry* e = &ts->dirtable[i];
    if (e->next == k) e->next = next;
    if (e->child == k) e->child = next;
  }
  treestore_order();
  u32 child = ts->dirtable[k].child;
  treestore_freesubtree(ts, child);
  memset(&ts->dirtable[k], 0, sizeof(treestoreentry));
  treestore_order();
  return 1;
}

static void ts_dumpline(treestore* ts, strbuf* sb, const treestoreentry* e, u32 depth) {
  for (u32 d = 0; d < depth; d++) strbuf_addstr(sb, "    ");
  strbuf_printf(sb, "%04x ", static_cast<i32>(e->id));
  switch (e->type) {
    case TREESTORE_STRING: {
      const u8* p = e->blockoffset && e->blocksize ? treestore_mapwindow(ts, e->blockoffset, e->blocksize) : nullptr;
      u32 size = p ? e->blocksize : 0;
      u32 n = 0;
      bool cut = false;
      while (n < size && p[n] != 0) {
        if (p[n] < 32 || n == 128) {
          cut = true;
          break;
        }
        n++;
      }
      if (n) strbuf_addbytes(sb, p, n);
      if (cut) strbuf_addstr(sb, " ...");
      break;
    }
    case TREESTORE_DATA:
      strbuf_printf(sb, "data len=%x datalen=%x ", static_cast<i32>(e->value), static_cast<i32>(e->blocksize));
      strbuf_printf(sb, "pos=%x", e->blockoffset);
      break;
    case TREESTORE_INT: strbuf_printf(sb, "int %d 0x%x", static_cast<i32>(e->value), static_cast<i32>(e->value)); break;
    default: break;
  }
  strbuf_addline(sb, nullptr);
}

static void ts_dumpchain(treestore* ts, strbuf* sb, u32 i, u32 depth, u32* budget) {
  while (i<ts->dircount&& * budget> 0) {
    (*budget)--;
    const treestoreentry* e = &ts->dirtable[i];
    if (e->type == TREESTORE_UNUSED) return;
    if (e->type != TREESTORE_ROOT) ts_dumpline(ts, sb, e, depth);
    e = &ts->dirtable[i];
    if (e->child) ts_dumpchain(ts, sb, e->child, depth + 1, budget);
    i = ts->dirtable[i].next;
    if (i == 0) return;
  }
}

void treestore_dump(treestore* ts, strbuf* sb, u32 entry, u32 depth) {
  if (!ts->isopen) return;
  u32 budget = ts->dircount;
  ts_dumpchain(ts, sb, entry, depth, &budget);
}
