// pdf: a small line-oriented tag markup laid out on A4 pages and written as a
// PDF 1.3 file in memory: text in the standard Type1 base fonts, colours,
// lines and images from the resource archive, page templates with page
// numbers.
//
// The markup can carry text from outside (scripts, the web host), so a text
// run is first made one byte per character (the bullet and en dash mapped for
// the WinAnsi encoding, other characters beyond Latin-1 to their Windows-1252
// code or "?", control characters to a blank) and only then escaped for a PDF
// string; nothing in a run can end the string early. Runs are cut at 999 bytes
// between characters, tag bodies over 1023 bytes are ignored, a resolution of
// 0 counts as 100. Every object number keeps its cross-reference entry: an
// image that cannot be written is written as a null object.
#pragma once
#include "runtime/memory.h"
#include "runtime/types.h"

// Object kinds.
enum : u32 {
  PDFOBJ_CATALOG = 2,
  PDFOBJ_OUTLINES = 3,
  PDFOBJ_PAGES = 4,
  PDFOBJ_PAGE = 5,
  PDFOBJ_CONTENTS = 6,
  PDFOBJ_FONT = 7,
  PDFOBJ_LENGTH = 8,
  PDFOBJ_IMAGE = 9,
};

// Drawing record kinds.
enum : u32 {
  PDFDRAW_TEXT = 1,
  PDFDRAW_FONT = 2,
  PDFDRAW_PAGES = 3,
  PDFDRAW_PAGE = 4,
  PDFDRAW_COLOUR = 5,
  PDFDRAW_LINE = 6,
  PDFDRAW_IMAGE = 7,
};

enum : u32 {
  PDF_MAXTAG = 1023,  // longer tag bodies are ignored
  PDF_MAXRUN = 999,   // bytes of an escaped run
  PDF_MAXLINE = 29999,
};

struct pdfobject {
  u32 kind;
  const char* name;     // BaseFont, or an image's entry name
  const char* resname;  // "F1".., "XO1"..
  pdfobject* next;
  u32 number;
  u32 offset;  // in the output, 0 until written
  u32 width;   // images, pixels
  u32 height;
};

struct pdfdraw {
  u32 kind;
  const char* text;  // escaped run, font or image resource name
  i32 v[6];          // text: x y len; line: x1 y1 x2 y2 colour width; image: x y w h - res
  u32 page;          // 0: every page (made inside a template)
  u8 positioned;
  pdfdraw* next;
  u32 seq;  // place in the list, for the output pass's walk of one page
};

struct pdfwriter {
  memory* mem;
  pool pl;
  // Layout state, 1/1000 point, y downward from the top of the page.
  i32 family;  // 0 Helvetica, 1 Times, 2 Courier, 3 Symbol
  i32 size;    // points
  i32 divisor;
  u32 colour;  // 0x00RRGGBB of the output pass
  i32 penx;
  i32 peny;
  i32 pagewidth;
  i32 pageheight;
  u8 positioned;
  i32 usablewidth;
  i32 usableheight;
  i32 leftmargin;
  i32 topmargin;
  i32 rightmargin;
  i32 bottommargin;
  i32 wraplimit;
  i32 page;
  i32 pagecount;
  u8 bold;
  u8 italic;
  u32 textbytes;
  u32 written;
  u32 pagetree;
  u8 intemplate;
  u32 imagecount;
  const char* contentfont;
  i32 contentsize;
  u8 imagesused;
  u8* out;  // temporary block
  i32 outlen;
  i32 outcap;
  u8 failed;  // a block was refused; no output
  pdfobject head;
  pdfobject* objcursor;
  pdfdraw drawhead;
  pdfdraw* drawcursor;
  // The output pass's index: the records made in templates, in order, and
  // each page's first own record (pages only grow while records are made).
  pdfdraw** templates;
  u32 templatecount;
  pdfdraw** pagefirst;
  // The archive images are read from: the linked one unless a test gives another.
  const u8* archive;
  u32 archivelen;
};

// Advance widths in thousandths of the font size for bytes 32..255:
// [bold][family][byte - 32] (Symbol in both halves; italic uses upright).
extern const i16 pdf_widths[2][4][224];

void pdf_init(pdfwriter* w, memory* m);
void pdf_free(pdfwriter* w);
// Lays out the markup and writes the file; the bytes (NUL after the last)
// are a temporary block the caller frees with memory_tfree. The writer is
// empty again afterwards. NULL when a block was refused.
u8* pdf_make(pdfwriter* w, const char* markup, u32* outlen);
// Both passes, the output left in the writer (pdf_savefile writes it).
bool pdf_run(pdfwriter* w, const char* markup);
bool pdf_savefile(pdfwriter* w, const char* path);

// Parsing pass.
pdfobject* pdf_addobject(pdfwriter* w, u32 kind);
pdfdraw* pdf_adddraw(pdfwriter* w, u32 kind);
pdfobject* pdf_addfont(pdfwriter* w, const char* basefont, const char* resname);
const char* pdf_registerimage(pdfwriter* w, const char* name);
void pdf_addtext(pdfwriter* w, const char* run, u32 len);
void pdf_tag(pdfwriter* w, char* body);
void pdf_parseline(pdfwriter* w, const char* line, u32 len);
void pdf_newline(pdfwriter* w);
void pdf_newpage(pdfwriter* w);
// Width in 1/1000 point of single-byte text in the current font.
i64 pdf_textwidth(pdfwriter* w, const u8* text, u32 len);
// Resource name of the current family, bold and italic ("F1", "F112"...).
void pdf_fontname(pdfwriter* w, char* out);
void pdf_resetcontentfont(pdfwriter* w);
void pdf_setimagesize(pdfwriter* w, const char* resname, u32 width, u32 height);
// A run made one byte per character and escaped for a PDF string, at most
// PDF_MAXRUN bytes; returns the length.
u32 pdf_escaperun(const char* run, u32 len, u8* out);

// Output pass.
void pdf_numberobjects(pdfwriter* w);
bool pdf_reserve(pdfwriter* w, u32 n);
void pdf_addbytes(pdfwriter* w, const void* bytes, u32 n);
void pdf_addstring(pdfwriter* w, const char* text);
void pdf_settextfont(pdfwriter* w);
void pdf_movetext(pdfwriter* w, i32 dx, i32 dy);
void pdf_setfillcolor(pdfwriter* w, u32 colour, const char* op);
void pdf_writeheader(pdfwriter* w);
void pdf_writexobjects(pdfwriter* w);
void pdf_writepage(pdfwriter* w, pdfobject* page);
void pdf_writeimages(pdfwriter* w, i32 page);
void pdf_writetext(pdfwriter* w, i32 page);
void pdf_writelines(pdfwriter* w, i32 page);
void pdf_writexref(pdfwriter* w);
