// image font: glyph fonts loaded from vx3 font files, and text drawn with them.
#include <cstring>

#include "image/image.h"
#include "runtime/dbg.h"
#include "runtime/fmt.h"
#include "runtime/memory.h"
#include "runtime/str.h"
#include "storage/fileutil.h"
#include "storage/resources.h"
#include "storage/vx3header.h"

namespace {

// The index of 8-byte pairs begins at this offset: a key word, then the offset of the glyph.
constexpr u32 kIndexStart = 64;
// A key holds a 16-bit character code, so this many pairs is enough to give each code one glyph.
constexpr u32 kMaxPairs = 65536;

// Bytes are joined low byte first, so the data needs no alignment and the host byte order does not
// matter: 34 12 in hex reads as 0x1234.
u32 rd16(const u8* p) { return u32(p[0]) | u32(p[1]) << 8; }
u32 rd32(const u8* p) { return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24; }

// Frees only the buffer the font owns; data taken from the resources has no filedata and is just
// forgotten. bitmap and code must go too, because they remember a glyph that points into the old
// data.
void dropdata(glyphfont* f) {
  if (f->filedata != nullptr) memory_tfree(f->memory, f->filedata);
  f->filedata = nullptr;
  f->data = nullptr;
  f->len = 0;
  f->type = 0;
  f->indexcount = 0;
  f->bitmap = nullptr;
  f->code = 0;
}

constexpr u32 kTextTable = 1;

// Walks the records of a text glyph table; at least one, all inside.
bool parsetext(glyphfont* f, const u8* data, u32 len) {
  // A record is a 4-byte length and then that many bytes, so two bodies of 6 bytes fill exactly
  // 20. Positions are 64-bit, so a huge length cannot wrap past the test. The font is written only
  // after the whole table has passed, and glyphfont_findtext relies on these bounds.
  u32 n = 0;
  for (u64 at = 0; at < len; n++) {
    if (at + 4 > len) return false;
    const u64 body = rd32(data + at);
    if (body == 0 || at + 4 + body > len) return false;
    at += 4 + body;
  }
  if (n == 0) return false;
  f->data = data;
  f->len = len;
  f->type = kTextTable;
  f->indexcount = n;
  return true;
}

// A decimal number with an optional minus, after blanks; false at the end
// of the range or without digits.
bool number(const u8** p, const u8* end, i64* v) {
  const u8* q = *p;
  while (q < end && *q == ' ') q++;
  bool neg = q < end && *q == '-';
  if (neg) q++;
  if (q >= end || *q < '0' || *q > '9') return false;
  // Stopping above 0xFFFFFF at each digit keeps x far from overflow however long the digits run:
  // 16777215 passes, 16777216 fails. The caller's pointer moves only on success.
  i64 x = 0;
  for (; q < end && *q >= '0' && *q <= '9'; q++)
    if ((x = x * 10 + (*q - '0')) > 0xFFFFFF) return false;
  *v = neg ? -x : x;
  *p = q;
  return true;
}

// Checks the header and walks the index once; false leaves nothing loaded.
bool parse(glyphfont* f, const u8* data, u32 len) {
  u32 type = 0;
  if (vx3header_is(data, len, 32))
    type = 32;
  else if (vx3header_is(data, len, 33))
    type = 33;
  // Data with neither header is tried as a text table, so that check is the last word on whether
  // the load succeeds.
  if (type == 0) return parsetext(f, data, len);
  if (len < kIndexStart) return false;
  u32 n = 0;
  for (u64 at = kIndexStart;; at += 8, n++) {
    if (at + 4 > len || n > kMaxPairs) return false;
    // The word 1 in place of a key ends the index; with three pairs it stands at 64 + 3*8 = 88. It
    // is tested before the 8-byte check because only its own four bytes need to exist. Glyph
    // offsets are not checked here but in glyphfont_glyph, at lookup.
    if (rd32(data + at) == 1) break;
    if (at + 8 > len) return false;
  }
  f->data = data;
  f->len = len;
  f->type = type;
  f->lineheight = rd16(data + 12);
  f->ascent = rd16(data + 14);
  f->indexcount = n;
  return true;
}

// Units of a UTF-8 text in a scratch buffer of 511 units at most; NULL (no
// buffer taken) when memory is refused.
u16* tounits(struct memory* m, const char* text) {
  // 512 units of two bytes fill the 1024-byte buffer, with the last one left for the closing zero.
  // The caller must give the buffer back with memory_releasebuf1k.
  u16* units = reinterpret_cast<u16*>(memory_getbuf1k(m));
  if (units != nullptr) str_utf8tow(text != nullptr ? text : "", units, 512);
  return units;
}

// Pixel writer for one glyph: colour, and a coverage 0..255.
template <class P>
i32 drawtext(image* im, glyphfont* f, i32 x, i32 y, const char* text, const P& put) {
  if (f->type == 0 || im->pixels == nullptr) return x;
  i64 left = 0, top = 0, right = im->width, bottom = im->height;
  // An active view can only narrow the area: its edges are joined with those of the image, and the
  // sums are 64-bit so a large view does not wrap.
  if (im->viewon) {
    left = im->viewx > 0 ? im->viewx : 0;
    top = im->viewy > 0 ? im->viewy : 0;
    right = i64(im->viewx) + im->vieww < right ? i64(im->viewx) + im->vieww : right;
    bottom = i64(im->viewy) + im->viewh < bottom ? i64(im->viewy) + im->viewh : bottom;
  }
  u16* units = tounits(im->memory, text);
  if (units == nullptr) return x;
  i64 pen = x;
  for (const u16* u = units; *u != 0; u++) {
    // A character without a usable glyph is skipped and the pen stays put, which matches how
    // glyphfont_textwidth adds up.
    if (!glyphfont_glyph(f, *u)) continue;
    const i64 gx = pen + f->xoff, gy = i64(y) + f->yoff;
    for (u32 r = 0; r < f->height; r++) {
      const i64 py = gy + r;
      if (py < top || py >= bottom) continue;
      const u8* row = f->bitmap + u64(f->pitch) * r;
      for (u32 k = 0; k < f->width; k++) {
        const i64 px = gx + k;
        if (px < left || px >= right) continue;
        u32 cover;
        // The three layouts are brought to one coverage scale: a bit, top bit first, or a '#'
        // becomes 255, and type 33 stores the coverage as a byte per pixel.
        if (f->type == 32)
          cover = (row[k / 8] & (0x80 >> (k % 8))) != 0 ? 255 : 0;
        else if (f->type == kTextTable)
          cover = row[k] == '#' ? 255 : 0;
        else
          cover = row[k];
        if (cover != 0) put(static_cast<i32>(px), static_cast<i32>(py), cover);
      }
    }
    pen += f->advance;
  }
  // Nothing between taking the units and this line returns early; a new exit there would have to
  // release the buffer too.
  memory_releasebuf1k(im->memory);
  return static_cast<i32>(pen < INT32_MIN ? INT32_MIN : pen > INT32_MAX ? INT32_MAX : pen);
}

}  // namespace

// Has to run before the other calls, since glyphfont_load starts by dropping whatever the fields
// say is loaded. If the allocation fails, res stays null and later loads return false.
void glyphfont_open(glyphfont* f, struct memory* m) {
  memset(f, 0, sizeof(*f));
  f->memory = m;
  f->res = static_cast<resources*>(memory_alloc(m, sizeof(resources)));
  if (f->res != nullptr) resources_init(f->res, m);
}

void glyphfont_close(glyphfont* f) {
  dropdata(f);
  if (f->res != nullptr) {
    resources_free(f->res);
    memory_free(f->memory, f->res);
  }
  // The memory handle outlives the wipe, but res is now null, so loading again needs a new
  // glyphfont_open.
  struct memory* m = f->memory;
  memset(f, 0, sizeof(*f));
  f->memory = m;
}

bool glyphfont_load(glyphfont* f, const char* name) {
  dropdata(f);
  if (name == nullptr || f->res == nullptr) return false;
  // With "res:" in front, only the archive is searched, under the name after the prefix. Without
  // it the archive comes first and a file of that name second. The old font is already gone by
  // now, so a failed load leaves none.
  const bool archiveonly = strncmp(name, "res:", 4) == 0;
  const char* entry = archiveonly ? name + 4 : name;
  u32 len = 0;
  const u8* data = resources_get(f->res, entry, &len);
  if (data == nullptr && !archiveonly) {
    // Read whole, never mapped: glyphs are looked up long after the load,
    // and a mapped page that another program cut away would end the
    // process then. A file cut while it was read parses as what was read.
    f->filedata = reinterpret_cast<u8*>(file_loadlen(f->memory, name, &len));
    data = f->filedata;
  }
  if (data != nullptr && parse(f, data, len)) return true;
  dropdata(f);
  dbg_printf_s("glyphfont load %s failed\n", name);
  return false;
}

bool glyphfont_findtext(glyphfont* f, u32 code) {
  if (f->type != kTextTable) return false;
  if (f->bitmap != nullptr && f->code == code) return true;
  const u8* d = f->data;
  for (u64 at = 0; at + 4 <= f->len;) {
    const u8* p = d + at + 4;
    const u8* end = p + rd32(d + at);
    // at moves to the next record before anything is tested, so the continue below cannot loop on
    // the same one.
    at += 4 + rd32(d + at);
    i64 name;
    // A record starts with its code on a line of its own. The last test also steps p over the line
    // feed, so the order of these tests matters.
    if (!number(&p, end, &name) || name != i64(code) || p >= end || *p++ != '\n') continue;
    i64 m[8];
    bool ok = true;
    for (int k = 0; k < 8 && ok; k++) ok = number(&p, end, &m[k]);
    // The first five numbers are width, height, both offsets and advance; the other three must be
    // present but are not stored. A damaged record with the right code ends the search, even if a
    // later one has the same code.
    if (!ok || p >= end || *p++ != '\n' || m[0] < 0 || m[1] < 0 || m[4] < 0) return false;
    // Rows of width characters and a line feed each, all inside the record.
    const u64 pitch = u64(m[0]) + 1;
    // Width 8 and height 16 need 9*16 = 144 bytes. The fields are set only after these checks, so
    // a failure leaves the remembered glyph intact.
    if (u64(end - p) < pitch * u64(m[1])) return false;
    for (i64 r = 0; r < m[1]; r++)
      if (p[pitch * r + pitch - 1] != '\n') return false;
    f->code = code;
    f->width = u32(m[0]);
    f->height = u32(m[1]);
    f->xoff = i32(m[2]);
    f->yoff = i32(m[3]);
    f->advance = u32(m[4]);
    f->pitch = u32(pitch);
    f->bitmap = p;
    return true;
  }
  return false;
}

bool glyphfont_glyph(glyphfont* f, u32 code) {
  if (f->type == kTextTable) return glyphfont_findtext(f, code);
  if (f->type == 0) return false;
  if (f->bitmap != nullptr && f->code == code) return true;
  const u8* d = f->data;
  for (u32 i = 0; i < f->indexcount; i++) {
    // The low half of the key is the code and the high half the advance: 0x000A0041 is code 0x41
    // with advance 10.
    const u32 key = rd32(d + kIndexStart + 8 * i);
    if ((key & 0xFFFF) != code) continue;
    const u64 at = rd32(d + kIndexStart + 8 * i + 4);
    if (at + 16 > f->len) return false;
    const u32 w = rd16(d + at), h = rd16(d + at + 2), pitch = rd16(d + at + 8);
    // Type 32 packs eight pixels in a byte, so a width of 10 needs 2 bytes a row, while type 33
    // needs 10. A larger pitch is accepted as padding.
    const u32 need = f->type == 32 ? (w + 7) / 8 : w;
    if (pitch < need || at + 16 + u64(pitch) * h > f->len) return false;
    f->code = code;
    f->advance = key >> 16;
    f->width = w;
    f->height = h;
    // The offsets are signed 16-bit values, so 0xFFFE means -2; without the cast it would push the
    // glyph 65534 pixels away.
    f->xoff = static_cast<i16>(rd16(d + at + 4));
    f->yoff = static_cast<i16>(rd16(d + at + 6));
    f->pitch = pitch;
    f->bitmap = d + at + 16;
    return true;
  }
  return false;
}

u32 glyphfont_textwidth(glyphfont* f, const char* text) {
  if (f->type == 0) return 0;
  u16* units = tounits(f->memory, text);
  if (units == nullptr) return 0;
  u64 w = 0;
  for (const u16* u = units; *u != 0; u++)
    if (glyphfont_glyph(f, *u)) w += f->advance;
  memory_releasebuf1k(f->memory);
  return static_cast<u32>(w);
}

i32 image_printfont(image* im, glyphfont* f, i32 x, i32 y, u32 colour, const char* text) {
  // Coverage glyphs blend on 32-bit images; elsewhere they are cut at half.
  const bool blend = f->type == 33 && image_is32(im->fmt);
  return drawtext(im, f, x, y, text, [&](i32 px, i32 py, u32 cover) {
    if (blend)
      image_setpixelalpha(im, px, py, colour, cover);
    else if (cover >= 128)
      image_setpixel(im, px, py, colour);
  });
}

i32 image_print38(image* im, glyphfont* f, i32 x, i32 y, u32 colour, const char* text) {
  if (im->fmt != PIXFMT_38) return x;
  return drawtext(im, f, x, y, text, [&](i32 px, i32 py, u32 cover) {
    if (cover >= 128) image_setpixel38rgb(im, px, py, colour);
  });
}

namespace {

// The text buffer stays taken while drawtext takes a second one for the units, so both are in use
// at once and are released in reverse order. Only the first 511 units of a longer text are drawn.
template <class F>
i32 printformatted(image* im, glyphfont* f, i32 x, i32 y, u32 colour, F format) {
  char* text = memory_getbuf1k(im->memory);
  if (text == nullptr) return x;
  format(text);
  i32 r = image_printfont(im, f, x, y, colour, text);
  memory_releasebuf1k(im->memory);
  return r;
}

}  // namespace

// The 1024 passed to the formatter is the size of the buffer from printformatted; the two must
// change together, here and in the variants with more numbers.
i32 image_printfont_i(image* im, glyphfont* f, i32 x, i32 y, u32 colour, const char* format, i32 a) {
  return printformatted(im, f, x, y, colour, [&](char* t) { fmt_sprintf_i(t, 1024, format, a); });
}

i32 image_printfont_ii(image* im, glyphfont* f, i32 x, i32 y, u32 colour, const char* format, i32 a, i32 b) {
  return printformatted(im, f, x, y, colour, [&](char* t) { fmt_sprintf_ii(t, 1024, format, a, b); });
}

i32 image_printfont_iii(image* im, glyphfont* f, i32 x, i32 y, u32 colour, const char* format, i32 a, i32 b, i32 c) {
  return printformatted(im, f, x, y, colour, [&](char* t) { fmt_sprintf_iii(t, 1024, format, a, b, c); });
}

i32 image_printfont_iiii(image* im, glyphfont* f, i32 x, i32 y, u32 colour, const char* format, i32 a, i32 b, i32 c,
                         i32 d) {
  return printformatted(im, f, x, y, colour, [&](char* t) { fmt_sprintf_iiii(t, 1024, format, a, b, c, d); });
}
