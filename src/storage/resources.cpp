// The archive is built by us and linked in, so it is trusted like code; the
// index keeps its own bound anyway, since a truncated build output would
// otherwise be read past its end.
#include "storage/resources.h"

#include <cstring>

#include "runtime/dbg.h"
#include "runtime/str.h"
#include "runtime/strbuf.h"
#include "storage/vx3header.h"
#include "storage/zstream.h"

namespace {

u32 rd32(const u8* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24); }

bool buildindex(resources* r) {
  if (r->index) return true;
  if (!r->archive || r->archivelen < 32) return false;
  u32 count = rd32(r->archive + 8) & 0xFFFF;
  if (32 + static_cast<u64>(count) * 16 > r->archivelen) count = 0;
  u32 capacity = (count + 16) & ~15u;
  // The table and its entries in one piece: refused, nothing is taken and
  // the next lookup tries again.
  u8* piece = static_cast<u8*>(
      pool_alloczero(&r->pl, capacity * static_cast<u32>(sizeof(resourceentry*) + sizeof(resourceentry))));
  if (!piece) return false;
  r->count = count;
  r->capacity = capacity;
  r->index = reinterpret_cast<resourceentry**>(piece);
  resourceentry* entries = reinterpret_cast<resourceentry*>(piece + capacity * sizeof(resourceentry*));
  for (u32 i = 0; i < count; i++) {
    const u8* e = r->archive + 32 + i * 16;
    archiveentry a{rd32(e), rd32(e + 4), rd32(e + 8), rd32(e + 12)};
    resourceentry* re = &entries[i];
    // Deflate cannot expand more than 1032 to 1, so a larger origlen is a
    // damaged entry, not a reason to allocate gigabytes.
    if (a.nameoffset >= r->archivelen || !std::memchr(r->archive + a.nameoffset, 0, r->archivelen - a.nameoffset) ||
        a.dataoffset > r->archivelen || a.storedlen > r->archivelen - a.dataoffset ||
        a.origlen > static_cast<u64>(a.storedlen) * 1032 + 64) {
      re->name = "";  // never matches a name
    } else {
      re->name = reinterpret_cast<const char*>(r->archive + a.nameoffset);
    }
    re->compressed = a.origlen != 0;
    re->storedlen = a.storedlen;
    re->origlen = a.origlen;
    re->builtin = 1;
    re->data = r->archive + a.dataoffset;
    r->index[i] = re;
  }
  return true;
}

}  // namespace

void resources_initarchive(resources* r, memory* m, const u8* archive, u32 len) {
  std::memset(static_cast<void*>(r), 0, sizeof(*r));
  r->mem = m;
  pool_init(&r->pl, m);
  r->archive = archive;
  r->archivelen = len;
}

void resources_init(resources* r, memory* m) { resources_initarchive(r, m, resarchive_data, resarchive_size); }

void resources_free(resources* r) {
  memory* m = r->mem;
  for (u8* b : r->buffers)
    if (b) memory_free(m, b);
  pool_freeall(&r->pl);
  const u8* archive = r->archive;
  u32 len = r->archivelen;
  std::memset(static_cast<void*>(r), 0, sizeof(*r));
  r->mem = m;
  r->archive = archive;
  r->archivelen = len;
}

void resources_setdir(resources* r, const char* dir) {
  if (!dir) {
    r->prefix = nullptr;
    r->prefixlen = 0;
    r->nodir = 0;
    return;
  }
  u32 n = str_len(dir);
  if (n > 999) n = 999;
  char* p = static_cast<char*>(pool_alloc(&r->pl, n + 2));
  if (!p) {
    // Lookups outside the folder asked for would find other files: until a
    // folder is set again, nothing is found.
    dbg_printf_s("resources: no memory for folder %s\n", dir);
    r->prefix = nullptr;
    r->prefixlen = 0;
    r->nodir = 1;
    return;
  }
  r->nodir = 0;
  std::memcpy(p, dir, n);
  p[n] = '/';
  p[n + 1] = 0;
  r->prefix = p;
  r->prefixlen = n + 1;
}

resourceentry* resources_find(resources* r, const char* name) {
  if (!name || r->nodir || !buildindex(r)) return nullptr;
  for (u32 i = 0; i < r->count; i++) {
    const char* n = r->index[i]->name;
    if (r->prefix) {
      if (std::strncmp(n, r->prefix, r->prefixlen) != 0) continue;
      n += r->prefixlen;
    }
    if (std::strcmp(n, name) == 0) return r->index[i];
  }
  return nullptr;
}

bool resources_exists(resources* r, const char* name) { return resources_find(r, name) != nullptr; }

const u8* resources_get(resources* r, const char* name, u32* len) {
  u32 dummy;
  if (!len) len = &dummy;
  *len = 0;
  resourceentry* e = resources_find(r, name);
  if (!e) return nullptr;
  if (!e->compressed) {
    *len = e->storedlen;
    return e->data;
  }
  u8*& slot = r->buffers[r->ring];
  if (slot) memory_free(r->mem, slot);
  slot = static_cast<u8*>(memory_alloc(r->mem, (e->origlen + 16) & ~15u));
  r->ring = (r->ring + 1) & 3;
  if (!slot) return nullptr;
  zstream zs;
  zstream_init(&zs, r->mem);
  // The stored length bounds the input and origlen the output, so a damaged
  // entry cannot run past its block.
  u32 n = e->storedlen;
  if (!inflate_into(&zs, e->data, &n, slot, e->origlen)) n = 0;
  slot[n] = 0;
  *len = n;
  return slot;
}

const u8* resources_getdata(resources* r, const char* name) {
  u32 len;
  return resources_get(r, name, &len);
}

void resources_appenddir(resources* r, const char* dir, strbuf* sb) {
  if (r->nodir || !buildindex(r)) return;
  char* saved = r->prefix;
  u32 savedlen = r->prefixlen;
  char* pattern = memory_getbuf1k(r->mem);
  if (pattern == nullptr) return;
  str_concat3(pattern, saved ? saved : "", dir, "/", 1000);
  r->prefix = nullptr;
  r->prefixlen = 0;
  for (u32 i = 0; i < r->count; i++) {
    const char* n = r->index[i]->name;
    if (!str_startswith(n, pattern)) continue;
    u32 len;
    const u8* data = resources_get(r, n, &len);
    if (!data) continue;
    strbuf_addbytes(sb, data, len);
    strbuf_addline(sb, nullptr);
  }
  memory_releasebuf1k(r->mem);
  r->prefix = saved;
  r->prefixlen = savedlen;
}

const u8* resources_getptrlen(const char* name, u32* len) {
  dbg_printf_s("resources_getptrlen %s\n", name);
  if (len) *len = 0;
  return nullptr;
}
