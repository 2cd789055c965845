// markup: a small rich-text markup (UTF-16 text with tags in angle brackets
// and &name; entities) laid out with word wrap in the fonts of a fontcache
// and drawn into an image, or converted into the PDF writer's tag markup and
// written as a PDF file.
//
// The markup may come from scripts or the web host. A word, tag body or
// entity name holds at most MARKUP_MAXUNITS units: a longer word is placed in
// pieces, a longer tag or entity is dumped and ignored. Saved-position
// indexes outside 0..MARKUP_MAXSAVEPOS are ignored. Layout arithmetic wraps
// in 32 bits instead of overflowing.
#pragma once
#include "runtime/types.h"

struct fontcache;
struct image;
struct strbuf;

enum : u32 {
  MARKUP_MAXUNITS = 510,  // the 1 KB scratch buffer less a blank and the NUL
  MARKUP_MAXSAVEPOS = 4095,
};

// Lays out the text inside width pixels, drawing it into the image at
// (x0, y0) in colour when draw is not 0; returns the last line's y (the
// text's height), 0 without a current font.
i32 markup_render(fontcache* c, i32 draw, i32 width, const u16* text, i32 x0, i32 y0, image* im, u32 colour);
i32 markup_printrect(fontcache* c, image* im, i32 x, i32 y, i32 width, u32 colour, const u16* text);
i32 markup_calcrect(fontcache* c, i32 width, const u16* text);
// Loads a font file held in memory under the font name it carries; 1 on success.
u32 markup_loadfont(fontcache* c, const u8* data, u32 size);

// The PDF writer's tag markup for the text (appended to out, whose line end
// must be CR LF), in Helvetica of fontsize points (0: 12).
bool markup_toprint(fontcache* c, const u16* text, i32 fontsize, strbuf* out);
// The PDF file as a temporary block of the cache's memory (memory_tfree) and
// its length; NULL when none was made.
u8* markup_topdf(fontcache* c, const u16* text, i32 fontsize, u32* outlen);
// markup_topdf written to path (created or replaced); false when no PDF was
// made or the write failed.
bool markup_savepdf(fontcache* c, const u16* text, const char* path, i32 fontsize);

// The lexer both share: words (ended by a blank, '<' or '&'), tag bodies and
// entity names, one at a time, in a buffer of MARKUP_MAXUNITS + 2 units.
enum : i32 {
  MARKUP_END = 0,
  MARKUP_WORD = 1,
  MARKUP_TAG = 2,
  MARKUP_ENTITY = 3,
};
struct markuplexer {
  const u16* p;
  u16* buf;
  u32 len;
  i32 state;  // MARKUP_WORD (text), MARKUP_TAG or MARKUP_ENTITY
  u8 blank;   // the word returned ended at a blank (kept in buf)
  u8 lead;    // blanks came before the word returned that no word took (after a tag or entity)
  u8 toolong;
  u8 skipped;  // a blank was dropped since the last word
};
void markup_lexinit(markuplexer* lx, const u16* text, u16* buf);
// The next token in lx->buf (NUL-terminated, lx->len units).
i32 markup_lex(markuplexer* lx);
// A tag body's value after prefix ("x=" ...), or NULL when it does not start so.
const u16* markup_value(const u16* body, const char* prefix);
// The tag moves the pen or starts a line (br, x=, left= ...): a blank after
// it separates nothing. Font tags and the like leave the words around them
// as the blanks say.
bool markup_movestag(const u16* body);
