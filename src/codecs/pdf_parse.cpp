// The writer's layout pass over the tag markup. Values in tags come from the
// markup, so positions are worked out in 64 bits and stored wrapped to 32:
// absurd values give absurd pages, never undefined arithmetic.
#include <cstring>

#include "codecs/pdf.h"
#include "runtime/fmt.h"
#include "runtime/str.h"
#include "storage/resources.h"

namespace {

// Goes through unsigned types so the result is the low 32 bits of v, with no signed overflow on
// the way.
i32 wrap(i64 v) { return static_cast<i32>(static_cast<u32>(static_cast<u64>(v))); }

// Line height in thousandths of a point: the font size plus size/divisor of spacing. Size 12 with
// divisor 8 gives 12000 + 1500 = 13500. A divisor of 0 adds nothing, which also avoids the
// division.
i64 lineadvance(const pdfwriter* w) {
  const i64 s = static_cast<i64>(w->size) * 1000;
  return s + (w->divisor != 0 ? s / w->divisor : 0);
}

// With the margins pdf_run sets this is 50000 + 742000 = 792000.
i64 pagebottom(const pdfwriter* w) { return static_cast<i64>(w->topmargin) + w->usableheight; }

// Records the font that bold, italic, family and size select right now, so it has to be called
// after those fields change. The output pass replays the record at this point in the list.
void fontchange(pdfwriter* w) {
  pdfdraw* d = pdf_adddraw(w, PDFDRAW_FONT);
  if (!d) return;
  char name[8];
  pdf_fontname(w, name);
  d->text = pool_strdup(&w->pl, name);
  d->v[0] = w->size;
}

// Returns a pointer into body, not a copy. An empty value gives a pointer to the terminator, so
// nullptr only ever means that the prefix did not match.
const char* value(const char* body, const char* prefix) {
  return str_startswith(body, prefix) ? body + str_len(prefix) : nullptr;
}

// Digits after the '.', padded with '0' to n digits (more are ignored).
i32 fraction(const char* dot, u32 n) {
  // With n = 4, ".125" reads 125 and is padded to 1250; with n = 2, ".5" becomes 50.
  i32 f = 0;
  u32 k = 0;
  for (const char* p = dot + 1; k < n && *p >= '0' && *p <= '9'; p++, k++) f = f * 10 + (*p - '0');
  for (; k < n; k++) f *= 10;
  return f;
}

// The next ','-separated field of a tag value, NUL-terminated in place.
char* field(char** cursor) {
  // After the last field the cursor is nullptr, so further calls return nullptr and callers can
  // tell a missing field from an empty one.
  char* s = *cursor;
  if (!s) return nullptr;
  char* comma = str_chr(s, ',');
  if (comma) {
    *comma = 0;
    *cursor = comma + 1;
  } else {
    *cursor = nullptr;
  }
  return s;
}

// The value is name,x,y,resolution. An x or y of 0 or left out means the pen position, and a
// resolution of 0 or left out means 100. With block set, the pen moves down below the picture.
void image(pdfwriter* w, char* v, bool block) {
  char* cur = v;
  const char* name = field(&cur);
  const char* fx = field(&cur);
  const char* fy = field(&cur);
  const char* fr = field(&cur);
  const char* res = pdf_registerimage(w, name);
  if (!res) return;
  i64 x = fx ? str_atoi(fx) : 0, y = fy ? str_atoi(fy) : 0, r = fr ? str_atoi(fr) : 100;
  if (r == 0) r = 100;
  // The height is needed now for the page break, so the object just registered or found again is
  // looked up by its resource name.
  const pdfobject* o = w->head.next;
  while (o && !(o->kind == PDFOBJ_IMAGE && str_equal(o->resname, res))) o = o->next;
  const u32 width = o ? o->width : 0;
  // Pixels to thousandths of a point: 200 pixels at resolution 100 are 200 * 72000 / 100 = 144000,
  // or 144 points.
  const i64 height = o ? static_cast<i64>(o->height) * 72000 / r : 0;
  // The break comes before y is taken from the pen, so a picture that does not fit lands at the
  // top of the new page. With a width of 0 the size is unknown and no break is made.
  if (width != 0 && w->peny + height > pagebottom(w)) pdf_newpage(w);
  if (x == 0) x = w->penx / 1000;
  if (y == 0) y = w->peny / 1000;
  pdfdraw* d = pdf_adddraw(w, PDFDRAW_IMAGE);
  if (!d) return;
  d->text = res;
  // Image and line records hold whole points, while text records hold thousandths. v[2] and v[3]
  // stay 0 until pdf_setimagesize fills in the pixel size.
  d->v[0] = wrap(x);
  d->v[1] = wrap(y);
  d->v[5] = wrap(r);
  w->imagesused = 1;
  if (block && width != 0) w->peny = wrap(w->peny + height);
}

// The value is x1,y1,x2,y2,width,colour. Fields left out count as 0, so a short tag still gives a
// record.
void line(pdfwriter* w, char* v) {
  char* cur = v;
  i32 vals[4] = {};
  for (i32& k : vals) {
    const char* f = field(&cur);
    k = f ? str_atoi(f) : 0;
  }
  const char* fw = field(&cur);
  const char* fc = field(&cur);
  i64 width = 0;
  if (fw) {
    // The width is kept in hundredths for the output: "1.50" gives 72 + 50 * 72 / 100 = 108,
    // written as 1.08.
    width = static_cast<i64>(str_atoi(fw)) * 72;
    if (const char* dot = str_chr(fw, '.')) width += fraction(dot, 2) * 72 / 100;
  }
  pdfdraw* d = pdf_adddraw(w, PDFDRAW_LINE);
  if (!d) return;
  for (u32 k = 0; k < 4; k++) d->v[k] = vals[k];
  d->v[4] = fc ? static_cast<i32>(str_hextoin(fc, 6)) : 0;
  d->v[5] = wrap(width);
}

// Clears bold but keeps italic. An unknown family name leaves the family as it was, yet the size
// after the comma still applies. The names compare in lower case because pdf_tag has lowered the
// whole tag.
void fontselect(pdfwriter* w, char* v) {
  w->bold = 0;
  if (char* comma = str_chr(v, ',')) {
    w->size = str_atoi(comma + 1);
    *comma = 0;
  }
  if (str_equal(v, "helvetica") || str_equal(v, "arial"))
    w->family = 0;
  else if (str_equal(v, "times"))
    w->family = 1;
  else if (str_equal(v, "courier") || str_equal(v, "courier new"))
    w->family = 2;
  else if (str_equal(v, "symbol"))
    w->family = 3;
  fontchange(w);
}

// Both the opening and the closing tag put the pen back at the margins, so neither the template
// nor the text after it starts where the other ended.
void templatemark(pdfwriter* w, u8 on) {
  w->intemplate = on;
  w->divisor = 8;
  w->penx = w->leftmargin;
  w->peny = w->topmargin;
}

// Windows-1252 codes of the characters beyond Latin-1 it holds.
struct cp1252 {
  u16 code;
  u8 byte;
};
// The bullet and the en dash are missing here because tobyte handles them before it searches.
constexpr cp1252 kCp1252[] = {
    {0x0152, 0x8C}, {0x0153, 0x9C}, {0x0160, 0x8A}, {0x0161, 0x9A}, {0x0178, 0x9F}, {0x017D, 0x8E}, {0x017E, 0x9E},
    {0x0192, 0x83}, {0x02C6, 0x88}, {0x02DC, 0x98}, {0x2014, 0x97}, {0x2018, 0x91}, {0x2019, 0x92}, {0x201A, 0x82},
    {0x201C, 0x93}, {0x201D, 0x94}, {0x201E, 0x84}, {0x2020, 0x86}, {0x2021, 0x87}, {0x2026, 0x85}, {0x2030, 0x89},
    {0x2039, 0x8B}, {0x203A, 0x9B}, {0x20AC, 0x80}, {0x2122, 0x99},
};

// Control characters such as tabs become blanks, so the result is never below 32. Codes up to 255
// pass unchanged, the en dash turns into a plain '-', and what has no byte becomes '?'.
u8 tobyte(u32 cp) {
  if (cp < 32) return ' ';
  if (cp < 256) return static_cast<u8>(cp);
  if (cp == 0x2022) return 0x95;
  if (cp == 0x2013) return '-';
  for (const cp1252& e : kCp1252)
    if (e.code == cp) return e.byte;
  return '?';
}

}  // namespace

// Turns UTF-8 markup text into the bytes of a PDF string: "a(b" comes out as the four bytes a\(b.
// The output is not terminated and takes at most PDF_MAXRUN bytes; the rest of a longer run is
// dropped.
u32 pdf_escaperun(const char* run, u32 len, u8* out) {
  u32 n = 0;
  const u8* s = reinterpret_cast<const u8*>(run);
  for (u32 i = 0; i < len;) {
    u32 cp = s[i], used = 1;
    if (cp == '&' && i + 4 <= len && (std::memcmp(s + i, "&lt;", 4) == 0 || std::memcmp(s + i, "&gt;", 4) == 0)) {
      cp = s[i + 1] == 'l' ? '<' : '>';
      used = 4;
    } else if (cp >= 0x80) {
      u32 extra = 0;
      // Bytes past the end of the run read as 0, so a sequence cut off by the end never reads
      // beyond it.
      auto at = [&](u32 k) { return i + k < len ? s[i + k] : static_cast<u8>(0); };
      cp = str_utf8decode(s[i], at(1), at(2), at(3), &extra);
      used = 1 + extra;
    }
    const u8 b = tobyte(cp);
    const bool esc = b == '\\' || b == '(' || b == ')';
    // Checked for the backslash and its character together, so an escape is never split at the
    // limit.
    if (n + 1 + esc > PDF_MAXRUN) break;
    if (esc) out[n++] = '\\';
    out[n++] = b;
    i += used;
  }
  return n;
}

// Appends a zeroed object. The order of these calls fixes the object numbers, since
// pdf_numberobjects counts along the list later. On failure the writer is marked failed and
// nothing is linked.
pdfobject* pdf_addobject(pdfwriter* w, u32 kind) {
  pdfobject* o = static_cast<pdfobject*>(pool_alloczero(&w->pl, sizeof(pdfobject)));
  if (!o) {
    w->failed = 1;
    return nullptr;
  }
  o->kind = kind;
  w->objcursor->next = o;
  w->objcursor = o;
  return o;
}

pdfdraw* pdf_adddraw(pdfwriter* w, u32 kind) {
  pdfdraw* d = static_cast<pdfdraw*>(pool_alloczero(&w->pl, sizeof(pdfdraw)));
  if (!d) {
    w->failed = 1;
    return nullptr;
  }
  d->kind = kind;
  // Page 0 marks a template record, which the output pass repeats on each page.
  d->page = w->intemplate ? 0 : static_cast<u32>(w->page);
  w->drawcursor->next = d;
  w->drawcursor = d;
  return d;
}

// Keeps the two pointers without copying, so the strings must last until the file is written.
pdfobject* pdf_addfont(pdfwriter* w, const char* basefont, const char* resname) {
  pdfobject* o = pdf_addobject(w, PDFOBJ_FONT);
  if (o) {
    o->name = basefont;
    o->resname = resname;
  }
  return o;
}

// A name used twice gets the same resource name back, so its pixels are written once. The name is
// copied because the tag it comes from sits in a buffer that the next tag overwrites.
const char* pdf_registerimage(pdfwriter* w, const char* name) {
  for (pdfobject* o = w->head.next; o; o = o->next)
    if (o->kind == PDFOBJ_IMAGE && str_equal(o->name, name)) return o->resname;
  char res[16];
  fmt_sprintf_i(res, sizeof res, "XO%d", static_cast<i32>(w->imagecount + 1));
  const char* copyname = pool_strdup(&w->pl, name);
  const char* copyres = pool_strdup(&w->pl, res);
  if (!copyname || !copyres) {
    w->failed = 1;
    return nullptr;
  }
  pdfobject* o = pdf_addobject(w, PDFOBJ_IMAGE);
  if (!o) return nullptr;
  w->imagecount++;
  o->name = copyname;
  o->resname = copyres;
  if (str_find(name, ".vx3")) {
    resources r;
    resources_initarchive(&r, w->mem, w->archive, w->archivelen);
    u32 len = 0;
    const u8* d = resources_get(&r, name, &len);
    if (d && len >= 12) {
      // Width and height are little-endian 16-bit values: the bytes 0x40 0x01 give 320. The size
      // stays 0 if the entry is not found or is shorter than 12 bytes.
      o->width = d[8] | (d[9] << 8);
      o->height = d[10] | (d[11] << 8);
    }
    resources_free(&r);
  }
  return o->resname;
}

// Table widths times the point size give thousandths of a point: a width of 500 at size 12 is
// 6000. The tables start at code 32, hence the offset. Italic does not enter the measure.
i64 pdf_textwidth(pdfwriter* w, const u8* text, u32 len) {
  const i16* tab = pdf_widths[w->bold ? 1 : 0][w->family & 3];
  i64 sum = 0;
  for (u32 i = 0; i < len; i++) sum += text[i] >= 32 ? tab[text[i] - 32] : 0;
  return sum * w->size;
}

// Builds the names that kFonts pairs with the base fonts: family 0 in bold italic is F112. Symbol,
// family 3, has a single face, so its styles are ignored. out needs at least five bytes.
void pdf_fontname(pdfwriter* w, char* out) {
  char* p = out;
  *p++ = 'F';
  *p++ = static_cast<char>('1' + (w->family & 3));
  if (w->family < 3) {
    if (w->bold) *p++ = '1';
    if (w->italic) *p++ = '2';
  }
  *p = 0;
}

void pdf_addtext(pdfwriter* w, const char* run, u32 len) {
  u8 buf[PDF_MAXRUN + 1];
  u32 n = pdf_escaperun(run, len, buf);
  if (n == 0) return;
  buf[n] = 0;
  // A run that would end past the wrap limit starts the next line, unless
  // it starts a line itself or was put in place by a tag: placed whole, it
  // could reach past the page's edge. Its blanks at the end do not count,
  // and those at its start stay with the line it leaves.
  u32 ink = n;
  while (ink > 0 && buf[ink - 1] == ' ') ink--;
  if (!w->positioned && w->penx > w->leftmargin && w->penx + pdf_textwidth(w, buf, ink) > w->wraplimit) {
    pdf_newline(w);
    u32 skip = 0;
    while (skip < n && buf[skip] == ' ') skip++;
    // A run of nothing but blanks is used up by the line break.
    if (skip == n) return;
    // The extra byte moves the terminator along, which pool_strdup needs below.
    std::memmove(buf, buf + skip, n - skip + 1);
    n -= skip;
  }
  pdfdraw* d = pdf_adddraw(w, PDFDRAW_TEXT);
  if (!d) return;
  d->text = pool_strdup(&w->pl, reinterpret_cast<const char*>(buf));
  if (!d->text) w->failed = 1;
  d->v[0] = w->penx;
  d->v[1] = w->peny;
  d->v[2] = static_cast<i32>(n);  // the text's length
  d->positioned = w->positioned;
  // A placement by tag holds for one run only; the next one wraps normally again.
  w->positioned = 0;
  w->penx = wrap(w->penx + pdf_textwidth(w, buf, n));
  if (w->penx >= w->wraplimit) pdf_newline(w);
  // pdf_run sizes its first output block from this sum.
  w->textbytes += n;
}

// At size 12 and divisor 8 the pen moves 13500 a line, so a page starting at 50000 holds 55 lines:
// the 56th would start at 792500, past the bottom at 792000.
void pdf_newline(pdfwriter* w) {
  w->penx = w->leftmargin;
  w->peny = wrap(w->peny + lineadvance(w));
  if (w->peny >= pagebottom(w)) pdf_newpage(w);
}

// The three objects must stay next to each other in this order, as pdf_writepage finds the
// contents and the length by following next from the page.
void pdf_newpage(pdfwriter* w) {
  w->page++;
  pdf_addobject(w, PDFOBJ_PAGE);
  pdf_addobject(w, PDFOBJ_CONTENTS);
  pdf_addobject(w, PDFOBJ_LENGTH);
  w->penx = w->leftmargin;
  w->peny = w->topmargin;
}

// Carries out one tag, given without its brackets. The body is changed in place, first to lower
// case, image names included, and then by the field splitting. Tags that match nothing are
// ignored.
void pdf_tag(pdfwriter* w, char* body) {
  str_tolower(body);
  const char* v;
  if (str_equal(body, "br")) {
    pdf_newline(w);
  } else if (str_equal(body, "b") || str_equal(body, "/b")) {
    w->bold = body[0] == 'b';
    fontchange(w);
  } else if (str_equal(body, "i") || str_equal(body, "/i")) {
    w->italic = body[0] == 'i';
    fontchange(w);
  } else if ((v = value(body, "font="))) {
    fontselect(w, const_cast<char*>(v));
  } else if (str_equal(body, "page")) {
    pdf_adddraw(w, PDFDRAW_PAGE);
  } else if (str_equal(body, "pages")) {
    pdf_adddraw(w, PDFDRAW_PAGES);
  } else if ((v = value(body, "linespace="))) {
    if (const char* dot = str_chr(v, '.')) {
      const i32 f = fraction(dot, 4);
      // Only the digits after the point count: "1.125" gives 10000 / 1250 = 8, an eighth of the
      // size as spacing. For ".0" the divisor is so large that the extra space of normal sizes
      // rounds to 0.
      w->divisor = f != 0 ? 10000 / f : 1000000;
    }
  } else if ((v = value(body, "x="))) {
    w->penx = wrap(static_cast<i64>(str_atoi(v)) * 1000);
    // Makes pdf_addtext place the next run without wrapping, and the output pass move to it even
    // on the same line.
    w->positioned = 1;
  } else if ((v = value(body, "y="))) {
    w->peny = wrap(static_cast<i64>(str_atoi(v)) * 1000);
  } else if (str_equal(body, "template") || str_equal(body, "/template")) {
    templatemark(w, body[0] == 't');
  } else if ((v = value(body, "color="))) {
    if (pdfdraw* d = pdf_adddraw(w, PDFDRAW_COLOUR)) d->v[0] = static_cast<i32>(str_hextoin(v, 6));
  } else if (str_equal(body, "/color")) {
    // The zeroed record stands for colour 0, black.
    pdf_adddraw(w, PDFDRAW_COLOUR);
  } else if (str_equal(body, "newpage")) {
    pdf_newpage(w);
  } else if (str_equal(body, "hr")) {
    if (pdfdraw* d = pdf_adddraw(w, PDFDRAW_LINE)) {
      d->v[0] = w->leftmargin / 1000;
      d->v[1] = w->peny / 1000;
      d->v[2] = wrap((static_cast<i64>(w->leftmargin) + w->usablewidth) / 1000);
      d->v[3] = d->v[1];
      // Line widths are in hundredths, so this is 0.01, a hairline.
      d->v[5] = 1;
    }
    w->peny = wrap(static_cast<i64>(w->peny) + 10000);
  } else if ((v = value(body, "line="))) {
    line(w, const_cast<char*>(v));
  } else if ((v = value(body, "image="))) {
    image(w, const_cast<char*>(v), false);
  } else if ((v = value(body, "imageblock="))) {
    image(w, const_cast<char*>(v), true);
  } else if ((v = value(body, "top="))) {
    w->topmargin = wrap(static_cast<i64>(str_atoi(v)) * 1000);
    w->peny = w->topmargin;
    w->penx = w->leftmargin;
    // Uses the new top margin, so the bottom stays put: top=30 gives 842000 - 30000 - 50000 =
    // 762000, and 30000 + 762000 is again 792000.
    w->usableheight = wrap(static_cast<i64>(w->pageheight) - w->topmargin - w->bottommargin);
    w->divisor = 8;
  } else if ((v = value(body, "left="))) {
    w->leftmargin = wrap(static_cast<i64>(str_atoi(v)) * 1000);
    w->penx = w->leftmargin;
    w->positioned = 1;
    w->usablewidth = wrap(static_cast<i64>(w->pagewidth) - w->leftmargin - w->rightmargin);
  }
}

// Splits one markup line into text runs and tags and handles them in order, since each tag changes
// the state that later runs are laid out with. No tag carries over to the next line.
void pdf_parseline(pdfwriter* w, const char* line, u32 len) {
  char tag[PDF_MAXTAG + 1];
  u32 taglen = 0, runstart = 0, runlen = 0;
  bool intag = false, toolong = false;
  for (u32 i = 0; i < len; i++) {
    const char c = line[i];
    if (intag) {
      if (c == '>') {
        intag = false;
        tag[taglen] = 0;
        if (taglen && !toolong) pdf_tag(w, tag);
      } else if (taglen < PDF_MAXTAG) {
        tag[taglen++] = c;
      } else {
        // A tag longer than the buffer is skipped as a whole; a cut one could act as a different
        // tag.
        toolong = true;
      }
      if (!intag) runstart = i + 1, runlen = 0;
    } else if (c == '<') {
      if (runlen) pdf_addtext(w, line + runstart, runlen);
      intag = true;
      taglen = 0;
      toolong = false;
    } else if (c == '>') {
      runstart = i + 1, runlen = 0;  // a stray '>' drops the run so far
    } else {
      runlen++;
    }
  }
  // A tag still open at the end of the line is run as if closed. The text before it went out at
  // the '<', so the run is not added again here.
  if (intag) {
    tag[taglen] = 0;
    if (taglen && !toolong) pdf_tag(w, tag);
  } else if (runlen) {
    pdf_addtext(w, line + runstart, runlen);
  }
}

// The margins must be set before this call, because the pen is placed from them.
void pdf_resetcontentfont(pdfwriter* w) {
  w->contentfont = "F1";
  w->contentsize = 12;
  w->divisor = 8;
  w->penx = w->leftmargin;
  w->peny = w->topmargin;
}

// Called once the picture is decoded. Records of pictures that never get here keep a width of 0,
// and pdf_writeimages skips them.
void pdf_setimagesize(pdfwriter* w, const char* resname, u32 width, u32 height) {
  for (pdfdraw* d = w->drawhead.next; d; d = d->next)
    if (d->kind == PDFDRAW_IMAGE && str_equal(d->text, resname)) {
      d->v[2] = static_cast<i32>(width);
      d->v[3] = static_cast<i32>(height);
    }
}
