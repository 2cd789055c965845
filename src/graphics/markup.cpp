// Rich-text markup: the lexer and the renderer. The layout keeps its state
// for one call only; fonts, the text pen and the saved positions live in the
// fontcache.
#include "graphics/markup.h"

#include <cstring>

#include "codecs/imagefile.h"
#include "graphics/font.h"
#include "image/image.h"
#include "runtime/dbg.h"
#include "runtime/str.h"
#include "storage/resources.h"

namespace {

i32 add(i32 a, i64 b) { return static_cast<i32>(static_cast<u32>(a) + static_cast<u32>(static_cast<u64>(b))); }

enum : u32 { MARKUP_LEFTDEPTH = 8 };  // nested left margins remembered

struct layout {
  fontcache* c;
  i32 draw;
  i32 width;
  i32 x0, y0;
  image* im;
  u32 colour;
  i32 penx;
  i32 liney;
  i32 left;
  // The last word ended at a tag or entity, not at a blank: a blank after
  // that tag still separates it from the next word.
  bool joined;
  // The margins that "/left" goes back to, innermost last.
  u32 depth;
  i32 outer[MARKUP_LEFTDEPTH];
};

i64 lineadvance(const fontcache* c) {
  const font* f = c->current;
  return f ? static_cast<i64>(f->leading) + f->lineheight : 0;
}

void newline(layout* l) {
  l->penx = l->left;
  l->liney = add(l->liney, lineadvance(l->c));
}

void place(layout* l, const u16* word, bool lead) {
  static const u16 kBlank[2] = {' ', 0};
  // The blank after a closing tag belongs between the two words; at a wrap
  // it goes with the line end.
  const i32 b = lead && l->joined && l->penx != l->left ? textrender_width(l->c, kBlank) : 0;
  const i32 w = textrender_width(l->c, word);
  i32 x;
  if (static_cast<i64>(l->penx) + b + w >= l->width) {
    l->liney = add(l->liney, lineadvance(l->c));
    x = l->left;
    l->penx = add(l->left, w);
  } else {
    x = add(l->penx, b);
    l->penx = add(x, w);
  }
  if (l->draw && l->im) textrender_print(l->c, l->im, add(l->x0, x), add(l->y0, l->liney), l->colour, word);
}

void dump(const u16* buf, u32 len) { dbg_dumpmem(buf, static_cast<i32>(2 * len)); }

void savepos(layout* l, i32 n) {
  fontcache* c = l->c;
  if (n < 0 || n > static_cast<i32>(MARKUP_MAXSAVEPOS)) {
    dbg_printf_i("savepos %d ignored\n", n);
    return;
  }
  if (static_cast<u32>(n) >= c->savedcapacity) {
    const u32 cap = static_cast<u32>(n + 64) & ~15u;
    i32* xs = static_cast<i32*>(pool_alloczero(&c->pl, cap * 4));
    i32* ys = xs ? static_cast<i32*>(pool_alloczero(&c->pl, cap * 4)) : nullptr;
    if (!ys) return;  // the pool keeps what it gave; the old arrays stay in use
    if (c->savedcapacity) {
      std::memcpy(xs, c->savedxpos, c->savedcapacity * 4);
      std::memcpy(ys, c->savedypos, c->savedcapacity * 4);
    }
    c->savedxpos = xs;
    c->savedypos = ys;
    c->savedcapacity = cap;
  }
  c->savedxpos[n] = add(l->x0, l->penx);
  c->savedypos[n] = add(l->y0, l->liney);
}

// An archive picture at the pen; the line moves down by its height.
void picture(layout* l, const char* name) {
  fontcache* c = l->c;
  char ext[20];
  str_fileext(name, ext);
  if (!str_equal(ext, "vx3")) return;
  resources r;
  resources_initarchive(&r, c->mem, c->archive, c->archivelen);
  u32 len = 0;
  const u8* data = resources_get(&r, name, &len);
  if (data && l->draw && l->im) {
    image pic;
    image_init(&pic, c->mem);
    if (image_loadvx3(&pic, data, len))
      image_copyrect(l->im, &pic, add(l->x0, l->penx), add(l->y0, l->liney), 0, 0, 0, 0);
    image_free(&pic);
    memory_compactmem(c->mem);
  }
  const u32 h = data && len >= 12 ? data[10] | (data[11] << 8) : 0;
  resources_free(&r);
  l->liney = add(l->liney, h);
}

// Runs op with the tag's value as UTF-8 in a scratch buffer.
template <typename F>
void withutf8(fontcache* c, const u16* value, F op) {
  char* s = memory_getbuf1k(c->mem);
  str_wtoutf8(value, s, 1000);
  op(s);
  memory_releasebuf1k(c->mem);
}

void tag(layout* l, const u16* body, u32 len) {
  fontcache* c = l->c;
  const u16* v;
  if (str_wequalnarrow(body, "br")) {
    newline(l);
  } else if ((v = markup_value(body, "x="))) {
    l->penx = str_watoi(v);
  } else if ((v = markup_value(body, "xoffs="))) {
    l->penx = add(l->penx, str_watoi(v));
  } else if ((v = markup_value(body, "yoffs="))) {
    l->liney = add(l->liney, str_watoi(v));
  } else if (str_wequalnarrow(body, "b")) {
    font_selectorload(c, c->boldfontname);
  } else if (str_wequalnarrow(body, "/b") || str_wequalnarrow(body, "/font")) {
    font_selectorload(c, c->fontname);
  } else if ((v = markup_value(body, "font="))) {
    withutf8(c, v, [c](const char* name) { font_selectorload(c, name); });
  } else if (str_wequalnarrow(body, "hr")) {
    if (l->draw && l->im) {
      const i32 y = add(l->y0, l->liney), right = add(l->x0, static_cast<i64>(l->width) - 1);
      image_drawline(l->im, l->x0, y, right, y, 0xFFAAAAAAu);
      image_drawline(l->im, l->x0, add(y, 1), right, add(y, 1), 0xFFDDDDDDu);
    }
    l->liney = add(l->liney, static_cast<i64>(c->current ? c->current->lineheight : 0) + 4);
  } else if ((v = markup_value(body, "savepos="))) {
    savepos(l, str_watoi(v));
  } else if ((v = markup_value(body, "img src="))) {
    withutf8(c, v, [l](const char* name) { picture(l, name); });
  } else if ((v = markup_value(body, "left="))) {
    if (l->depth < MARKUP_LEFTDEPTH) l->outer[l->depth] = l->left;
    l->depth++;
    l->penx = l->left = str_watoi(v);
  } else if (str_wequalnarrow(body, "/left")) {
    // Back to the enclosing block's margin, 0 outside every block.
    l->left = 0;
    if (l->depth > 0 && --l->depth < MARKUP_LEFTDEPTH) l->left = l->outer[l->depth];
  } else if ((v = markup_value(body, "setxbreak="))) {
    const i32 n = str_watoi(v);
    if (l->penx > n)
      newline(l);
    else
      l->penx = n;
  } else if (!markup_value(body, "printsize=") && !markup_value(body, "printfont=") &&
             !markup_value(body, "printfactor=")) {
    dump(body, len);
  }
}

}  // namespace

void markup_lexinit(markuplexer* lx, const u16* text, u16* buf) {
  lx->p = text;
  lx->buf = buf;
  lx->len = 0;
  lx->state = MARKUP_WORD;
  lx->blank = 0;
  lx->lead = 0;
  lx->toolong = 0;
  lx->skipped = 0;
  buf[0] = 0;
}

// A word is returned; whether blanks that no word took came before it.
static i32 markup_word(markuplexer* lx) {
  lx->lead = lx->skipped;
  lx->skipped = 0;
  return MARKUP_WORD;
}

i32 markup_lex(markuplexer* lx) {
  lx->len = 0;
  lx->blank = 0;
  lx->lead = 0;
  for (;;) {
    const u16 c = *lx->p;
    if (c == 0) {
      // A word runs to the end of the text; an open tag or entity is dropped.
      const bool word = lx->state == MARKUP_WORD && lx->len != 0;
      lx->buf[word ? lx->len : 0] = 0;
      if (!word) lx->len = 0;
      return word ? markup_word(lx) : MARKUP_END;
    }
    if (lx->state == MARKUP_WORD) {
      if (c == '<' || c == '&' || c == ' ') {
        lx->p++;
        if (c != ' ') lx->state = c == '<' ? MARKUP_TAG : MARKUP_ENTITY;
        lx->toolong = 0;
        if (lx->len == 0) {  // runs of blanks collapse
          if (c == ' ') lx->skipped = 1;
          continue;
        }
        if (c == ' ') {
          lx->buf[lx->len++] = ' ';
          lx->blank = 1;
        }
        lx->buf[lx->len] = 0;
        return markup_word(lx);
      }
      if (lx->len == MARKUP_MAXUNITS) {  // a full buffer is placed as a piece
        lx->buf[lx->len] = 0;
        return markup_word(lx);
      }
      lx->buf[lx->len++] = c;
      lx->p++;
      continue;
    }
    lx->p++;
    if (c == (lx->state == MARKUP_TAG ? '>' : ';')) {
      const i32 kind = lx->state;
      lx->state = MARKUP_WORD;
      lx->buf[lx->len] = 0;
      if (!lx->toolong) return kind;
      dbg_dumpmem(lx->buf, static_cast<i32>(2 * lx->len));
      lx->len = 0;
      continue;
    }
    if (lx->len < MARKUP_MAXUNITS)
      lx->buf[lx->len++] = c;
    else
      lx->toolong = 1;
  }
}

const u16* markup_value(const u16* body, const char* prefix) {
  return str_wstartswithnarrow(body, prefix) ? body + str_len(prefix) : nullptr;
}

bool markup_movestag(const u16* body) {
  static const char* const kWhole[] = {"br", "hr", "/left"};
  static const char* const kPrefix[] = {"x=", "xoffs=", "yoffs=", "img src=", "left=", "setxbreak="};
  for (const char* t : kWhole)
    if (str_wequalnarrow(body, t)) return true;
  for (const char* t : kPrefix)
    if (markup_value(body, t) != nullptr) return true;
  return false;
}

i32 markup_render(fontcache* c, i32 draw, i32 width, const u16* text, i32 x0, i32 y0, image* im, u32 colour) {
  if (!c->current || !text) return 0;
  u16* buf = reinterpret_cast<u16*>(memory_getbuf1k(c->mem));
  if (!buf) return 0;
  layout l{c, draw, width, x0, y0, im, colour, 0, static_cast<i32>(c->current->lineheight), 0, false, 0, {}};
  c->prevchar = 0;
  markuplexer lx;
  markup_lexinit(&lx, text, buf);
  for (i32 t; (t = markup_lex(&lx)) != MARKUP_END;) {
    if (t == MARKUP_WORD) {
      place(&l, buf, lx.lead != 0);
      l.joined = lx.blank == 0;
    } else if (t == MARKUP_TAG) {
      if (markup_movestag(buf)) l.joined = false;
      tag(&l, buf, lx.len);
    } else if (str_wequalnarrow(buf, "nbsp")) {
      l.penx = add(l.penx, c->current ? c->current->spacewidth : 0);
    } else {
      dump(buf, lx.len);
    }
  }
  memory_releasebuf1k(c->mem);
  return l.liney;
}

i32 markup_printrect(fontcache* c, image* im, i32 x, i32 y, i32 width, u32 colour, const u16* text) {
  return markup_render(c, 1, width, text, x, y, im, colour);
}

i32 markup_calcrect(fontcache* c, i32 width, const u16* text) {
  return markup_render(c, 0, width, text, 0, 0, nullptr, 0);
}

u32 markup_loadfont(fontcache* c, const u8* data, u32 size) {
  char name[97];
  u32 n = 0;
  while (size > 32 + n && n < 96 && data[32 + n] != 0) n++;
  std::memcpy(name, data + (size > 32 ? 32 : 0), n);
  name[n] = 0;
  return font_load(c, data, size, name);
}
