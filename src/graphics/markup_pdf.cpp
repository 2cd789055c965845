// The screen markup as the PDF writer's tag markup: one word per line (the
// writer lays its runs one after another), positions scaled to points from
// the writer's left margin, and everything that only concerns the screen
// dropped.
#include <cstring>

#include "codecs/pdf.h"
#include "graphics/font.h"
#include "graphics/markup.h"
#include "runtime/dbg.h"
#include "runtime/str.h"
#include "runtime/strbuf.h"
#include "storage/fileutil.h"

namespace {

enum : u32 { PRINT_LEFTDEPTH = 8 };  // nested left margins remembered, as on screen

struct printer {
  strbuf* sb;
  i32 factor;  // thousandths
  bool failed;
  bool joined;  // the last word ended at a tag or entity (see the renderer)
  i32 left;     // the screen's left margin, in pixels
  u32 depth;
  i32 outer[PRINT_LEFTDEPTH];
};

// n x factor / 1000 + 50 points: the pixel position from the left margin.
i32 scaled(const printer* p, i32 n) { return static_cast<i32>(static_cast<i64>(n) * p->factor / 1000 + 50); }

bool room(printer* p, u32 n) {
  if (!p->failed && !strbuf_reserve(p->sb, n)) p->failed = true;
  return !p->failed;
}

void addstr(printer* p, const char* s) {
  if (room(p, str_len(s))) strbuf_addstr(p->sb, s);
}

template <typename... A>
void addf(printer* p, const char* format, A... args) {
  if (room(p, STRBUF_FMTSIZE)) strbuf_printf(p->sb, format, args...);
}

void newline(printer* p) { addstr(p, p->sb->newline); }

enum : u32 { KEEP, WORDTEXT, NOBRACKETS };

// UTF-16 as UTF-8: a word's '>' as "&gt;" (the writer would drop the run
// before it), a font name without '<' and '>' (they would end its tag).
// Built in one buffer: a word is at most MARKUP_MAXUNITS + 1 units.
void addutf8(printer* p, const u16* s, u32 mode) {
  char out[4 * (MARKUP_MAXUNITS + 2)];
  u32 n = 0;
  for (; *s && n + 4 <= sizeof out; s++) {
    if (mode == NOBRACKETS && (*s == '<' || *s == '>')) continue;
    if (mode == WORDTEXT && *s == '>') {
      std::memcpy(out + n, "&gt;", 4);
      n += 4;
      continue;
    }
    n += str_utf8encode(*s, out + n);
  }
  if (room(p, n)) strbuf_addbytes(p->sb, out, n);
}

void tag(printer* p, const u16* body, u32 len) {
  const u16* v;
  if (str_wequalnarrow(body, "br")) {
    addstr(p, "<br>");
    newline(p);
  } else if ((v = markup_value(body, "printsize="))) {
    addf(p, "<font=helvetica,%d>", str_watoi(v));
  } else if ((v = markup_value(body, "printfont="))) {
    addstr(p, "<font=");
    addutf8(p, v, NOBRACKETS);
    addstr(p, ">");
  } else if ((v = markup_value(body, "printfactor="))) {
    p->factor = str_watoi(v);
  } else if ((v = markup_value(body, "x="))) {
    addf(p, "<x=%d>\n", scaled(p, str_watoi(v)));
  } else if (markup_value(body, "yoffs=") || markup_value(body, "xoffs=")) {
  } else if (str_wequalnarrow(body, "b")) {
    addstr(p, "<b>");
    newline(p);
  } else if (str_wequalnarrow(body, "/b")) {
    addstr(p, "</b>");
    newline(p);
  } else if (str_wequalnarrow(body, "/font") || markup_value(body, "font=")) {
  } else if (str_wequalnarrow(body, "hr")) {
    addstr(p, "<hr>");
    newline(p);
  } else if (markup_value(body, "savepos=")) {
  } else if ((v = markup_value(body, "img src="))) {
    addstr(p, "<imageblock=");
    addutf8(p, v, KEEP);
    addstr(p, ">\n");
  } else if ((v = markup_value(body, "left="))) {
    if (p->depth < PRINT_LEFTDEPTH) p->outer[p->depth] = p->left;
    p->depth++;
    p->left = str_watoi(v);
    addf(p, "<left=%d>\n", scaled(p, p->left));
  } else if (str_wequalnarrow(body, "/left")) {
    // The enclosing block's margin again; the page's own outside every block.
    p->left = 0;
    if (p->depth > 0 && --p->depth < PRINT_LEFTDEPTH) p->left = p->outer[p->depth];
    if (p->depth == 0)
      addstr(p, "<left=50>\n");
    else
      addf(p, "<left=%d>\n", scaled(p, p->left));
  } else if ((v = markup_value(body, "setxbreak="))) {
    addf(p, "<x=%d>", scaled(p, str_watoi(v)));
  } else {
    dbg_dumpmem(body, static_cast<i32>(2 * len));
  }
}

}  // namespace

bool markup_toprint(fontcache* c, const u16* text, i32 fontsize, strbuf* out) {
  u16* buf = reinterpret_cast<u16*>(memory_getbuf1k(c->mem));
  if (!buf) return false;
  printer p{out, 1000, false, false, 0, 0, {}};
  addf(&p, "<font=helvetica,%d>\n", fontsize != 0 ? fontsize : 12);
  markuplexer lx;
  static const u16 empty[1] = {0};
  markup_lexinit(&lx, text ? text : empty, buf);
  for (i32 t; (t = markup_lex(&lx)) != MARKUP_END;) {
    if (t == MARKUP_WORD) {
      // The writer keeps a run's blanks: the one after a closing tag goes
      // in front of the next word, as on screen.
      if (lx.lead && p.joined) addstr(&p, " ");
      addutf8(&p, buf, WORDTEXT);
      newline(&p);
      p.joined = lx.blank == 0;
    } else if (t == MARKUP_TAG) {
      if (markup_movestag(buf)) p.joined = false;
      tag(&p, buf, lx.len);
    } else if (str_wequalnarrow(buf, "nbsp")) {
      addstr(&p, " ");
    } else {
      dbg_dumpmem(buf, static_cast<i32>(2 * lx.len));
    }
  }
  memory_releasebuf1k(c->mem);
  return !p.failed;
}

u8* markup_topdf(fontcache* c, const u16* text, i32 fontsize, u32* outlen) {
  *outlen = 0;
  strbuf sb;
  strbuf_init(&sb, c->mem);
  u8* pdf = nullptr;
  if (markup_toprint(c, text, fontsize, &sb) && sb.buf) {
    pdfwriter w;
    pdf_init(&w, c->mem);
    w.archive = c->archive;
    w.archivelen = c->archivelen;
    pdf = pdf_make(&w, sb.buf, outlen);
    pdf_free(&w);
  }
  strbuf_free(&sb);
  return pdf;
}

bool markup_savepdf(fontcache* c, const u16* text, const char* path, i32 fontsize) {
  u32 len = 0;
  u8* pdf = markup_topdf(c, text, fontsize, &len);
  if (!pdf) return false;
  const bool ok = file_write(path, pdf, len);
  memory_tfree(c->mem, pdf);
  return ok;
}
