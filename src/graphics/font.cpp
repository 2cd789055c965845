// Font files and the font cache. Loading copies the file, checks it whole and
// only then points the record's fields into the copy, so a record never holds
// a view of a file that failed.
#include "graphics/font.h"

#include <cstring>

#include "runtime/dbg.h"
#include "runtime/str.h"
#include "storage/fileutil.h"
#include "storage/resources.h"

namespace {

u32 rd16(const u8* p) { return p[0] | (p[1] << 8); }
// Copies bytewise because the offset table may be unaligned: with 2 codes it starts at 128 + 4 + 2
// = 134, which is no multiple of 4.
u32 rd32(const u8* p) {
  u32 v;
  std::memcpy(&v, p, 4);
  return v;
}

// i + (3i - 600) / 10, truncated toward zero, clamped to 0..255.
struct contrasttable {
  u8 v[256];
  constexpr contrasttable() : v() {
    for (i32 i = 0; i < 256; i++) {
      // Darkens low coverage and lifts high coverage around the fixed point 200: 100 gives 100 -
      // 30 = 70, 200 stays 200, and 255 gives 255 + 16 = 271, clamped to 255.
      i32 t = i + (3 * i - 600) / 10;
      v[i] = static_cast<u8>(t < 0 ? 0 : t > 255 ? 255 : t);
    }
  }
};
constexpr contrasttable kContrast;

// The early return covers a caller that passes the cache's own name field back in, where source
// and destination are the same buffer.
void copyname(char* dst, const char* src, u32 size) {
  if (dst == src) return;
  str_copy(dst, src ? src : "", size - 1);
}

// Zeroing sets type to 0, which is how font_getslot recognises a record it can reuse; the record
// itself stays in the pool.
void freefont(fontcache* c, font* f) {
  if (f->data) memory_free(c->mem, f->data);
  std::memset(static_cast<void*>(f), 0, sizeof(*f));
}

// The file copies are freed first, because the font records that point to them lie in the pool and
// go with it. The memory, archive and contrast pointers are put back after the wipe, so the cache
// can load again.
void resetcache(fontcache* c, bool startpool) {
  for (font* f : c->fonts)
    if (f && f->data) memory_free(c->mem, f->data);
  pool_freeall(&c->pl);
  memory* m = c->mem;
  const u8* archive = c->archive;
  u32 archivelen = c->archivelen;
  std::memset(static_cast<void*>(c), 0, sizeof(*c));
  c->mem = m;
  c->archive = archive;
  c->archivelen = archivelen;
  c->contrast = kContrast.v;
  if (startpool)
    pool_init(&c->pl, m);
  else
    c->pl.mem = m;
}

bool hasdot(const char* name) { return str_chr(name, '.') != nullptr; }

// The UTF-16 forms: the name as UTF-8 in a scratch buffer.
u32 narrowed(fontcache* c, const u16* name, u32 (*op)(fontcache*, const char*)) {
  char* buf = memory_getbuf1k(c->mem);
  if (!buf) return 0;
  str_wtoutf8(name, buf, 1000);
  const u32 r = op(c, buf);
  // The buffer can go back now: the operations passed in copy the name into the cache or a font
  // record if they keep it.
  memory_releasebuf1k(c->mem);
  return r;
}

}  // namespace

bool font_check(const u8* data, u32 size) {
  if (data == nullptr || size < FONT_HEADERSIZE + 2) return false;
  // 64-bit arithmetic keeps the sums below from wrapping, whatever counts and offsets the file
  // holds.
  const u64 n = rd16(data + 14);
  const u64 table = FONT_HEADERSIZE + 2 * n + 2;
  // With n = 2 the codes take bytes 128 to 131, two more bytes follow, and the table runs from 134
  // to 141, so a file shorter than 142 bytes is refused.
  if (table + 4 * n > size) return false;
  for (u64 i = 0; i < n; i++) {
    const u64 off = rd32(data + table + 4 * i);
    // An offset of 0 marks a code without a glyph; font_glyph returns NULL for it.
    if (off == 0) continue;
    // The whole record header must lie inside the file before any field of g is read.
    if ((off & 3) != 0 || off + FONT_RECORDHEADER > size) return false;
    const fontglyph* g = reinterpret_cast<const fontglyph*>(data + off);
    if (g->recordsize < static_cast<i32>(FONT_RECORDHEADER) || off + static_cast<u64>(g->recordsize) > size)
      return false;
    const u64 rec = static_cast<u64>(g->recordsize);
    // Negative values are refused before the casts below, which would turn them into huge unsigned
    // numbers.
    if (g->width < 0 || g->height < 0 || g->bitmapoffset < static_cast<i32>(FONT_RECORDHEADER)) return false;
    if (static_cast<u64>(g->bitmapoffset) + static_cast<u64>(g->width) * static_cast<u64>(g->height) > rec)
      return false;
    if (g->kernoffset == 0) continue;
    if (g->kernoffset < static_cast<i32>(FONT_RECORDHEADER) || (g->kernoffset & 3) != 0) return false;
    // Walks to the 0 entry that ends the list. In a 72-byte record with the list at 64, two
    // nonzero entries bring k to 72, and 72 + 4 > 72 refuses the file.
    u64 k = static_cast<u64>(g->kernoffset);
    while (k + 4 <= rec && rd32(data + off + k) != 0) k += 4;
    if (k + 4 > rec) return false;  // no end inside the record
  }
  return true;
}

// Codes below 256 take their index from lookup, the rest cost a linear search over all codes. The
// result points into the font's data and is valid only until that font is freed or evicted.
const fontglyph* font_glyph(const font* f, u16 code) {
  u32 i;
  if (code < 256) {
    i = f->lookup[code];
    if (i == 0) return nullptr;
    i--;
  } else {
    for (i = 0; i < f->count && f->codes[i] != code; i++) {
    }
    if (i == f->count) return nullptr;
  }
  const u32 off = rd32(f->offsets + 4 * i);
  return off == 0 ? nullptr : reinterpret_cast<const fontglyph*>(f->data + off);
}

void font_cacheconstruct(fontcache*) {}

void font_initcache(fontcache* c, memory* m) {
  // The wipe must come first: resetcache walks the font slots and frees what they point to, so
  // they may not hold stray values.
  std::memset(static_cast<void*>(c), 0, sizeof(*c));
  c->mem = m;
  c->archive = resarchive_data;
  c->archivelen = resarchive_size;
  resetcache(c, true);
}

void font_createcache(fontcache* c, memory* m) {
  std::memset(static_cast<void*>(c), 0, sizeof(*c));
  c->mem = m;
  c->archive = resarchive_data;
  c->archivelen = resarchive_size;
  resetcache(c, false);
}

void font_freecache(fontcache* c) { resetcache(c, true); }
void font_clearcache(fontcache* c) { resetcache(c, false); }

// When the pool has no room the slot stays NULL, so a later call tries it again.
font* font_getslot(fontcache* c) {
  for (font* f : c->fonts)
    if (f && f->type == 0) return f;
  for (font*& f : c->fonts)
    if (!f) {
      f = static_cast<font*>(pool_alloczero(&c->pl, sizeof(font)));
      return f;
    }
  // All slots are filled here, so none needs a NULL check. The serial is set at loading and not by
  // font_select, so the font loaded first goes even if it was used a moment ago.
  font* oldest = c->fonts[0];
  for (font* f : c->fonts)
    if (f->serial < oldest->serial) oldest = f;
  freefont(c, oldest);
  return oldest;
}

// The record's type stays 0 until the copy has passed every check, so a failed load leaves a free
// record that the next font_getslot hands out again.
u32 font_load(fontcache* c, const u8* bytes, u32 size, const char* filename) {
  font* f = font_getslot(c);
  if (!f) return 0;
  f->serial = ++c->serial;
  copyname(f->filename, filename, sizeof f->filename);
  u32 namelen = 0;
  if (size > 32) {
    // Keeps the name scan inside both the file and the field: a 40-byte file offers 8 bytes, a
    // large one at most 127.
    const u32 room = size - 32 < sizeof f->fontname - 1 ? size - 32 : sizeof f->fontname - 1;
    while (namelen < room && bytes[32 + namelen] != 0) namelen++;
    std::memcpy(f->fontname, bytes + 32, namelen);
  }
  f->fontname[namelen] = 0;
  c->current = f;
  f->data = size ? static_cast<u8*>(memory_alloc(c->mem, size)) : nullptr;
  if (!f->data) return 0;
  std::memcpy(f->data, bytes, size);
  f->datasize = size;
  c->bytesloaded += size;
  const u32 format = size >= 12 ? rd16(bytes + 10) : 0;
  u32 type = format == 2 ? 2 : (format == 1 || format == 5) ? 1 : 0;
  if (type == 0) {
    dbg_printf_i("load vx3 font format=%d\n", static_cast<i32>(format));
  } else if (!font_check(f->data, size)) {
    dbg_printf_s("load vx3 font damaged %s\n", f->filename);
    type = 0;
  }
  if (type == 0) {
    memory_free(c->mem, f->data);
    f->data = nullptr;
    f->datasize = 0;
    return 0;
  }
  const u8* d = f->data;
  f->type = type;
  f->lineheight = rd16(d + 8) >> 6;
  const i32 leading = static_cast<i16>(rd16(d + 18));
  // A negative leading becomes a huge unsigned value and so falls to 0 as well: -3 turns into
  // 4294967293, which exceeds any line height here.
  f->leading = static_cast<u32>(leading) > f->lineheight ? 0 : static_cast<u32>(leading);
  f->spacewidth = rd16(d + 20);
  f->count = rd16(d + 14);
  f->codes = reinterpret_cast<const u16*>(d + FONT_HEADERSIZE);
  f->offsets = d + FONT_HEADERSIZE + 2 * f->count + 2;
  std::memset(f->lookup, 0, sizeof f->lookup);
  // Runs backwards so that the lowest index wins for a repeated code, as in the linear search:
  // codes 65, 66, 65 leave lookup[65] at 1.
  for (u32 i = f->count; i-- > 0;)
    if (f->codes[i] < 256) f->lookup[f->codes[i]] = static_cast<u16>(i + 1);
  return 1;
}

// Tries the loaded fonts, then the archive, then the disk. The disk is also tried when the
// archive's copy was found but refused.
u32 font_loadfile(fontcache* c, const char* name) {
  for (font* f : c->fonts)
    if (f && f->type != 0 && str_equal(f->filename, name)) {
      c->current = f;
      return 1;
    }
  char ext[20];
  str_fileext(name, ext);
  const bool vx3 = str_equal(ext, "vx3");
  resources r;
  resources_initarchive(&r, c->mem, c->archive, c->archivelen);
  u32 len = 0;
  const u8* data = resources_get(&r, name, &len);
  u32 ok = data && vx3 ? font_load(c, data, len, name) : 0;
  // The archive data is no longer needed, since font_load works from its own copy.
  resources_free(&r);
  if (!ok && vx3) {
    char* file = file_loadlen(c->mem, name, &len);
    if (file) {
      ok = font_load(c, reinterpret_cast<const u8*>(file), len, name);
      memory_tfree(c->mem, file);
    }
  }
  if (ok) return 1;
  dbg_printf_s("error %s\n", name);
  return 0;
}

u32 font_select(fontcache* c, const char* name) {
  for (font* f : c->fonts)
    if (f && f->type != 0 && str_equal(f->fontname, name)) {
      c->current = f;
      return 1;
    }
  return 0;
}

u32 font_selectorload(fontcache* c, const char* name) {
  return hasdot(name) ? font_loadfile(c, name) : font_select(c, name);
}

u32 font_setfont(fontcache* c, const char* name) {
  // Cleared before the search, so a name that matches nothing leaves no current font, unlike
  // font_setboldfont.
  c->current = nullptr;
  copyname(c->fontname, name, sizeof c->fontname);
  return font_selectorload(c, c->fontname);
}

u32 font_setboldfont(fontcache* c, const char* name) {
  copyname(c->boldfontname, name, sizeof c->boldfontname);
  return font_selectorload(c, c->boldfontname);
}

bool font_isloaded(fontcache* c, const char* name) {
  const bool byfile = hasdot(name);
  for (font* f : c->fonts)
    if (f && f->type != 0 && str_equal(byfile ? f->filename : f->fontname, name)) return true;
  return false;
}

// The comparison is strict: a font with expiry 5000 survives a call with now = 5000 and goes at
// 5001.
void font_freeexpired(fontcache* c, u64 now) {
  for (font* f : c->fonts)
    if (f && f->type != 0 && f->expiry != 0 && f->expiry < now) freefont(c, f);
}

u32 font_loadfilew(fontcache* c, const u16* name) { return narrowed(c, name, font_loadfile); }
u32 font_selectw(fontcache* c, const u16* name) { return narrowed(c, name, font_select); }
u32 font_setfontw(fontcache* c, const u16* name) { return narrowed(c, name, font_setfont); }
