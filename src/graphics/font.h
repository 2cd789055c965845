// font: pre-rendered bitmap fonts (vx3 type-40 files), the cache of up to
// eight loaded fonts with the current one, and the text renderer that draws
// UTF-16 text with the current font into an image, with per-pair kerning.
// The cache also carries the pen and colour state that the text renderer and
// the markup renderer (graphics/markup.h) share.
//
// A font file comes from the resource archive or from disk, so it is outside
// input: every file is checked whole before it is used (the offset table
// inside the file; every glyph record, aligned to 4 bytes, inside the file;
// its bitmap and its kerning list inside the record; every kerning list ended
// by a 0 entry inside it). A file that fails is refused and its copy freed.
#pragma once
#include "runtime/memory.h"
#include "runtime/types.h"

struct image;

enum : u32 {
  FONT_SLOTS = 8,
  FONT_HEADERSIZE = 128,  // the codes start here
  FONT_RECORDHEADER = 64,
};

// Text results beside a pen x.
enum : i32 {
  FONT_NOFONT = -3,   // no current font
  FONT_BADTYPE = -2,  // the current font is neither anti-aliased nor plain
  FONT_NOMEMORY = -1,
};

// A glyph record as it lies in the file (little-endian i32 fields); the
// bitmap follows at bitmapoffset, the kerning list (u32 entries: previous
// code in the low 16 bits, signed adjustment in the high 16; 0 ends it) at
// kernoffset when that is not 0.
struct fontglyph {
  i32 code;
  i32 size64;
  i32 one;
  i32 advance;
  i32 spaceadvance;
  i32 recordsize;
  i32 bitmapsize;
  i32 bitmapoffset;
  i32 kernoffset;
  i32 leading;
  i32 reserved[2];
  i32 width;
  i32 height;
  i32 xoffset;
  i32 yoffset;  // negative: above the baseline
};
static_assert(sizeof(fontglyph) == FONT_RECORDHEADER, "glyph record header");

struct font {
  u32 type;  // 0 free, 1 anti-aliased (8-bit coverage), 2 plain
  u8* data;  // a private copy of the whole file
  u32 datasize;
  char fontname[128];  // the file's name field
  char filename[256];  // the name it was loaded under
  u32 lineheight;
  u32 leading;
  u32 spacewidth;
  const u16* codes;   // into data, count entries
  const u8* offsets;  // into data: count u32 values, not always aligned
  u32 count;
  u64 expiry;  // millisecond tick; 0 never expires
  u32 serial;
  // First index + 1 of each code below 256 (0: none), so that the common
  // characters need no search; others are searched in file order.
  u16 lookup[256];
};

struct fontcache {
  memory* mem;
  pool pl;
  font* fonts[FONT_SLOTS];
  font* current;
  u32 bytesloaded;
  u32 serial;
  const u8* contrast;  // coverage to alpha, a table shared by every cache
  char fontname[256];
  char boldfontname[256];
  // Text state: the start of the last print, the limits, the colour, the pen
  // (y is the baseline) and the previous character for kerning.
  i32 leftx;
  i32 rightlimit;
  i32 topy;
  i32 bottomlimit;
  u32 colour;
  i32 penx;
  i32 peny;
  u16 prevchar;
  // Positions recorded by the markup's "savepos=", grown in the pool.
  i32* savedxpos;
  i32* savedypos;
  u32 savedcapacity;
  // The archive fonts and images are read from: the linked one unless a
  // test gives another.
  const u8* archive;
  u32 archivelen;
};

void font_cacheconstruct(fontcache* c);
void font_initcache(fontcache* c, memory* m);
void font_createcache(fontcache* c, memory* m);
// Frees every font and the pool and leaves the cache empty and initialised.
void font_freecache(fontcache* c);
// The same, leaving the pool unstarted (only its memory set).
void font_clearcache(fontcache* c);

// A record to load into: a free one, else a new one, else the oldest load
// (even the current font) evicted. NULL only when the pool has no room.
font* font_getslot(fontcache* c);
// Loads a font file from memory under a file name and makes its record
// current, whatever the result; 1 on success.
u32 font_load(fontcache* c, const u8* bytes, u32 size, const char* filename);
// Makes the font with this file name current, loading it from the archive
// or, failing that, from disk; 1 on success, 0 with "error NAME" and the
// current font unchanged when no such vx3 file loads.
u32 font_loadfile(fontcache* c, const char* name);
u32 font_loadfilew(fontcache* c, const u16* name);
// The first loaded font with this font name becomes current; 0 (current
// unchanged) when there is none.
u32 font_select(fontcache* c, const char* name);
u32 font_selectw(fontcache* c, const u16* name);
// Clears the current font and remembers the name; a name with '.' is a file
// name (font_loadfile), any other a font name (font_select).
u32 font_setfont(fontcache* c, const char* name);
u32 font_setfontw(fontcache* c, const u16* name);
// Remembers the bold name and selects or loads it, keeping the current font
// when that fails.
u32 font_setboldfont(fontcache* c, const char* name);
// A name with '.' is compared with the file names, any other with the font
// names of the loaded fonts.
bool font_isloaded(fontcache* c, const char* name);
// Unloads every font whose expiry is not 0 and earlier than now.
void font_freeexpired(fontcache* c, u64 now);
// Selects a font name or loads a file name (with '.'), without touching the
// remembered names; the markup's font tags go through it.
u32 font_selectorload(fontcache* c, const char* name);

// The glyph of a code in a loaded font, NULL when it has none.
const fontglyph* font_glyph(const font* f, u16 code);
// The check every file passes before it is used; true when sound.
bool font_check(const u8* data, u32 size);

// ---- text renderer ----------------------------------------------------------
// Draws the text with the pen starting at (x, y) (y the baseline); returns
// the pen x after it, FONT_NOFONT or FONT_BADTYPE.
i32 textrender_print(fontcache* c, image* im, i32 x, i32 y, u32 colour, const u16* text);
i32 textrender_printutf8(fontcache* c, image* im, i32 x, i32 y, u32 colour, const char* text);
// From the current pen with the current colour (the previous character reset).
i32 textrender_printatpen(fontcache* c, image* im, const u16* text);
// From the current pen and previous character, no checks: the caller knows
// the current font's type. Return the pen x.
i32 textrender_continue(fontcache* c, image* im, const u16* text);
i32 textrender_continuetype2(fontcache* c, image* im, const u16* text);
// One glyph at the pen, which then advances by its advance and kerning.
void textrender_drawglyph(fontcache* c, image* im, const fontglyph* g);
void textrender_drawglyphtype2(fontcache* c, image* im, const fontglyph* g);
// Advance of the text with kerning from the cache's previous character,
// which is left at the text's last character; 0 without a current font.
i32 textrender_width(fontcache* c, const u16* text);
// The same from no previous character; FONT_NOFONT or FONT_BADTYPE.
i32 textrender_textwidth(fontcache* c, const u16* text);
// The kerning of g after the previous character prev (0 when none).
i32 textrender_kerning(const fontglyph* g, u16 prev);
