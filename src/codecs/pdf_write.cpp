// The writer's output pass: the object list numbered in order and written
// page by page into one growing temporary block, then the cross-reference
// table. Text positions are tracked in the whole points that the Td lines
// carry, so relative moves never drift against absolutely placed lines and
// images.
#include <cstring>

#include "codecs/imagefile.h"
#include "codecs/pdf.h"
#include "image/image.h"
#include "runtime/fmt.h"
#include "runtime/linereader.h"
#include "runtime/str.h"
#include "storage/fileutil.h"
#include "storage/resources.h"
#include "storage/zstream.h"

namespace {

// The second column has to match what pdf_fontname builds: the family digit, then 1 for bold and 2
// for italic. A name without a row here would have no font object behind it.
constexpr const char* kFonts[13][2] = {
    {"Helvetica", "F1"},
    {"Times-Roman", "F2"},
    {"Courier", "F3"},
    {"Symbol", "F4"},
    {"Helvetica-Bold", "F11"},
    {"Times-Bold", "F21"},
    {"Courier-Bold", "F31"},
    {"Helvetica-Oblique", "F12"},
    {"Times-Italic", "F22"},
    {"Courier-Oblique", "F32"},
    {"Helvetica-BoldOblique", "F112"},
    {"Times-BoldItalic", "F212"},
    {"Courier-BoldOblique", "F312"},
};

constexpr u32 kSlack = 29999;  // kept free behind the output for the next piece
// Rounding down to 4096 loses at most 4095 of this, so after growing there is still well over
// kSlack free.
constexpr u32 kGrow = 74096;

// For short formatted pieces that fit the stack buffer. Page text and image data go straight into
// the output block instead.
template <typename... A>
void addf(pdfwriter* w, const char* format, A... args) {
  char buf[1000];
  const u32 n = fmt_sprintf(buf, sizeof buf, format, args...);
  pdf_addbytes(w, buf, n);
}

void startobject(pdfwriter* w, pdfobject* o) {
  // Taken just before the "obj" line because the cross-reference table needs the byte where the
  // object begins. The file header comes first, so a written object never has offset 0.
  o->offset = static_cast<u32>(w->outlen);
  w->written++;
  addf(w, "%d 0 obj\n", static_cast<i32>(o->number));
}

// The records drawn on one page in list order: the template records merged
// with the page's own, without walking the other pages' records.
struct pagewalk {
  const pdfwriter* w;
  // Index of the next template record to hand out.
  u32 t;
  // Next candidate among the page's own records; nullptr when they are used up.
  pdfdraw* own;
  u32 page;
};

// Needs indexpages to have run, and a page from 1 to pagecount. A page without records starts with
// own at nullptr.
pagewalk walkstart(const pdfwriter* w, i32 page) { return {w, 0, w->pagefirst[page], static_cast<u32>(page)}; }

// Page numbers outside templates never fall along the list, so the page's own records end at the
// first higher page. Template records met in between have page 0 and are stepped over, as they
// come from the templates array.
pdfdraw* walknext(pagewalk* k) {
  while (k->own && k->own->page != k->page) k->own = k->own->page > k->page ? nullptr : k->own->next;
  pdfdraw* t = k->t < k->w->templatecount ? k->w->templates[k->t] : nullptr;
  if (!t && !k->own) return nullptr;
  // The lower sequence number goes first: a template record with seq 5 waits until the page's own
  // record with seq 3 has been returned.
  if (!k->own || (t && t->seq < k->own->seq)) {
    k->t++;
    return t;
  }
  pdfdraw* d = k->own;
  k->own = d->next;
  return d;
}

// Builds the index of the walk; false when the pool has no room.
bool indexpages(pdfwriter* w) {
  // Numbers the records in list order and counts the templates, so that the array below can be
  // allocated at its final size.
  u32 seq = 0, ntmpl = 0;
  for (pdfdraw* d = w->drawhead.next; d; d = d->next) {
    d->seq = ++seq;
    ntmpl += d->page == 0;
  }
  // One slot more than there are pages, because pages count from 1 and the page number is the
  // index.
  w->pagefirst =
      static_cast<pdfdraw**>(pool_alloczero(&w->pl, (static_cast<u32>(w->pagecount) + 1) * sizeof(pdfdraw*)));
  w->templates = static_cast<pdfdraw**>(pool_alloczero(&w->pl, (ntmpl + 1) * sizeof(pdfdraw*)));
  if (!w->pagefirst || !w->templates) return false;
  // Collects the templates in list order and, for each page, notes only its first record, from
  // which the walk follows next.
  for (pdfdraw* d = w->drawhead.next; d; d = d->next)
    if (d->page == 0)
      w->templates[w->templatecount++] = d;
    else if (d->page <= static_cast<u32>(w->pagecount) && !w->pagefirst[d->page])
      w->pagefirst[d->page] = d;
  return true;
}

// Scales a colour byte to the four digits after "0.": 128 gives 5120, so 0.5120. 255 would give
// 10200, five digits, and is held at 9999.
i32 channel(u32 c) { return static_cast<i32>(c * 40 > 9999 ? 9999 : c * 40); }

// Frees the pool and the output and leaves the writer ready for another run. The memory and
// archive fields are saved around the memset, so the writer must have been through pdf_init
// before.
void resetwriter(pdfwriter* w) {
  memory* m = w->mem;
  const u8* archive = w->archive;
  const u32 archivelen = w->archivelen;
  pool_freeall(&w->pl);
  if (w->out) memory_tfree(m, w->out);
  std::memset(static_cast<void*>(w), 0, sizeof(*w));
  w->mem = m;
  w->archive = archive;
  w->archivelen = archivelen;
  pool_init(&w->pl, m);
  w->pl.blocksize = 65536;  // thousands of records: few blocks to search
}

// The image's pixels as RGB rows, zlib-compressed, and its size in the
// object; NULL when it does not decode.
u8* imagestream(pdfwriter* w, pdfobject* o, u32* len) {
  resources r;
  resources_initarchive(&r, w->mem, w->archive, w->archivelen);
  u32 n = 0;
  const u8* data = resources_get(&r, o->name, &n);
  image im;
  image_init(&im, w->mem);
  if (data) image_loadvx3(&im, data, n);
  // The archive is released only after loading, since data was obtained from it.
  resources_free(&r);
  u8* z = nullptr;
  // 16-bit and palette pictures are read as 32-bit rows after conversion.
  if (im.width != 0 && im.pixels && !image_is32(im.fmt)) image_convertto(&im, PIXFMT_888, 0);
  // Tested again because the conversion may not have produced 32-bit rows; such a picture returns
  // NULL without failing the run.
  if (im.width != 0 && im.pixels && image_is32(im.fmt)) {
    const u64 count = static_cast<u64>(im.width) * im.height;
    // The bound keeps the byte count within 31 bits before it is narrowed.
    u8* rgb = count * 3 <= 0x7FFFFFFF ? static_cast<u8*>(memory_tmalloc(w->mem, static_cast<u32>(count * 3))) : nullptr;
    if (rgb) {
      const u32* px = image_pix32(&im);
      for (u64 i = 0; i < count; i++) {
        // Pixels hold red in bits 16 to 23, green in 8 to 15 and blue in 0 to 7; the top byte is
        // dropped.
        rgb[3 * i] = static_cast<u8>(px[i] >> 16);
        rgb[3 * i + 1] = static_cast<u8>(px[i] >> 8);
        rgb[3 * i + 2] = static_cast<u8>(px[i]);
      }
      zstream zs;
      zstream_init(&zs, w->mem);
      *len = static_cast<u32>(count * 3);
      // len goes in as the raw size and comes back as the compressed size.
      z = deflate_compress(&zs, rgb, len);
      memory_tfree(w->mem, rgb);
      if (z) {
        // The size is set only when there is data to go with it, so a width of 0 keeps marking a
        // picture that cannot be drawn.
        o->width = im.width;
        o->height = im.height;
        pdf_setimagesize(w, o->resname, im.width, im.height);
      }
    }
    // A picture that decoded but could not be buffered or compressed fails the whole run, unlike
    // one that does not decode.
    if (!z) w->failed = 1;
  }
  image_free(&im);
  return z;
}

}  // namespace

// Must come before any other call: resetwriter, which starts each run, frees the pool and the
// output it finds in the struct.
void pdf_init(pdfwriter* w, memory* m) {
  std::memset(static_cast<void*>(w), 0, sizeof(*w));
  w->mem = m;
  w->archive = resarchive_data;
  w->archivelen = resarchive_size;
  pool_init(&w->pl, m);
  w->pl.blocksize = 65536;
}

void pdf_free(pdfwriter* w) { resetwriter(w); }

// Makes room for n more bytes plus the slack. Once the writer has failed it returns false, so
// later writes do nothing and pdf_run can check for failure at the end.
bool pdf_reserve(pdfwriter* w, u32 n) {
  if (w->failed) return false;
  const u64 need = static_cast<u64>(w->outlen) + n;
  if (w->out && need + kSlack <= static_cast<u64>(w->outcap)) return true;
  u64 cap = (static_cast<u64>(w->outcap) + n + kGrow) & ~u64(4095);
  // outcap is a signed 32-bit field, so the capacity has to stay below 2^31.
  if (cap > 0x7FFFF000u) {
    w->failed = 1;
    return false;
  }
  u8* p = w->out ? static_cast<u8*>(memory_trealloc(w->mem, w->out, static_cast<u32>(cap)))
                 : static_cast<u8*>(memory_tmalloc(w->mem, static_cast<u32>(cap)));
  if (!p) {
    w->failed = 1;
    return false;
  }
  w->out = p;
  w->outcap = static_cast<i32>(cap);
  return true;
}

// bytes must not point into w->out, because making room may move that block.
void pdf_addbytes(pdfwriter* w, const void* bytes, u32 n) {
  if (!pdf_reserve(w, n)) return;
  std::memcpy(w->out + w->outlen, bytes, n);
  w->outlen += static_cast<i32>(n);
}

void pdf_addstring(pdfwriter* w, const char* text) { pdf_addbytes(w, text, str_len(text)); }

void pdf_settextfont(pdfwriter* w) { addf(w, "/%s %d Tf\n", w->contentfont, w->contentsize); }

// Td moves relative to the start of the current text line, so callers pass differences and not
// positions.
void pdf_movetext(pdfwriter* w, i32 dx, i32 dy) { addf(w, "%d %d Td\n", dx, dy); }

// Takes 0xRRGGBB. The operator decides what is coloured: "rg" sets the fill used for text, "RG"
// the stroke used for lines.
void pdf_setfillcolor(pdfwriter* w, u32 colour, const char* op) {
  addf(w, "0.%04d 0.%04d 0.%04d ", channel((colour >> 16) & 0xFF), channel((colour >> 8) & 0xFF),
       channel(colour & 0xFF));
  pdf_addstring(w, op);
}

// The head is object 1 and the outlines object 2, as the catalog and the trailer assume. In
// pdf_run the page tree is 3, the 13 fonts are 4 to 16 and the first page is 17.
void pdf_numberobjects(pdfwriter* w) {
  u32 n = 0;
  for (pdfobject* o = &w->head; o; o = o->next) o->number = ++n;
}

void pdf_writeheader(pdfwriter* w) {
  // The four bytes above 127 in the comment line mark the file as binary for programs that
  // transfer it.
  pdf_addstring(w, "%PDF-1.3\n%\xE2\xE3\xCF\xD3\n");
  pdfobject* pages = nullptr;
  for (pdfobject* o = &w->head; o; o = o->next)
    if (o->kind == PDFOBJ_PAGES) pages = o;
  w->pagetree = pages ? pages->number : 0;
  for (pdfobject* o = &w->head; o; o = o->next) {
    switch (o->kind) {
      case PDFOBJ_CATALOG:
        startobject(w, o);
        addf(w, "<<\n/Type /Catalog\n/Pages %d 0 R\n/Outlines 2 0 R\n>>\nendobj\n", static_cast<i32>(w->pagetree));
        break;
      case PDFOBJ_OUTLINES:
        startobject(w, o);
        pdf_addstring(w, "<<\n/Type /Outlines\n/Count 0\n>>\nendobj\n");
        break;
      case PDFOBJ_PAGES:
        startobject(w, o);
        addf(w, "<<\n/Type /Pages\n/Count %d\n/Kids [", w->pagecount);
        // The pages are not written yet, but their numbers are already fixed, so they can be
        // listed ahead.
        for (pdfobject* p = &w->head; p; p = p->next)
          if (p->kind == PDFOBJ_PAGE) addf(w, "%d 0 R ", static_cast<i32>(p->number));
        pdf_addstring(w, "] >>\nendobj\n");
        break;
      case PDFOBJ_FONT:
        startobject(w, o);
        addf(w, "<<\n/Type /Font\n/Subtype /Type1\n/Name /%s\n/BaseFont /%s\n/Encoding /WinAnsiEncoding\n>>\nendobj\n",
             o->resname, o->name);
        break;
      default: break;
    }
  }
}

void pdf_writexobjects(pdfwriter* w) {
  for (pdfobject* o = &w->head; o; o = o->next) {
    if (o->kind != PDFOBJ_IMAGE) continue;
    u32 len = 0;
    // ".zi24" entries would need the global pointer lookup, which finds
    // nothing: they are written as null objects like missing pictures.
    o->width = o->height = 0;  // from here on: written with this size
    u8* z = str_find(o->name, ".vx3") ? imagestream(w, o, &len) : nullptr;
    startobject(w, o);
    if (!z) {
      // The object is written even without a picture, so that each number in the list keeps its
      // row in the cross-reference table.
      pdf_addstring(w, "null\nendobj\n");
      continue;
    }
    addf(w, "<<\n/Type /XObject /Subtype /Image\n");
    addf(w, "/Width %d /Height %d /BitsPerComponent %d /ColorSpace\n/DeviceRGB /Filter [/FlateDecode]\n/Name /%s\n",
         static_cast<i32>(o->width), static_cast<i32>(o->height), 8, o->resname);
    addf(w, "/Length %d\n>>\nstream\n", static_cast<i32>(len));
    pdf_addbytes(w, z, len);
    pdf_addstring(w, "\nendstream\nendobj\n");
    memory_tfree(w->mem, z);
  }
}

void pdf_writeimages(pdfwriter* w, i32 page) {
  const i64 H = w->pageheight / 1000;
  pagewalk k = walkstart(w, page);
  for (pdfdraw* d; (d = walknext(&k));) {
    // A width of 0 means the picture was never decoded and has no resource entry to draw.
    if (d->kind != PDFDRAW_IMAGE || d->v[2] == 0) continue;
    const i64 r = d->v[5] != 0 ? d->v[5] : 100;
    // Pixels to whole points: 200 pixels at resolution 100 are 144 points.
    const i64 sw = static_cast<i64>(d->v[2]) * 72 / r, sh = static_cast<i64>(d->v[3]) * 72 / r;
    // PDF measures up from the bottom and places the lower left corner, while the record holds the
    // top: on a page of 842 points, a top of 50 and a height of 72 give 842 - 50 - 72 = 720.
    addf(w, "q\n%d 0 0 %d %d %d cm\n/%s Do\nQ\n", static_cast<i32>(sw), static_cast<i32>(sh), d->v[0],
         static_cast<i32>(H - d->v[1] - sh), d->text);
  }
}

// Writes the text between the BT and ET of pdf_writepage. Font and colour live in the writer and
// carry on from one page to the next.
void pdf_writetext(pdfwriter* w, i32 page) {
  pdf_settextfont(w);
  pdf_setfillcolor(w, w->colour, "rg\n");
  // The state the page starts with, kept because template records ahead of the page's own may
  // change it.
  const char* savedfont = w->contentfont;
  const i32 savedsize = w->contentsize;
  const u32 savedcolour = w->colour;
  i64 lastx = 0, lastb = 0;  // whole points, as the Td lines moved the pen
  i64 lasty = -1;
  bool own = false;
  const i64 H = w->pageheight;
  pagewalk k = walkstart(w, page);
  for (pdfdraw* d; (d = walknext(&k));) {
    // At the first record of the page itself the saved state is restored and written out again, so
    // the template's font and colour do not leak into the page's text.
    if (!own && d->page != 0) {
      own = true;
      w->contentfont = savedfont;
      w->contentsize = savedsize;
      w->colour = savedcolour;
      pdf_settextfont(w);
      pdf_setfillcolor(w, w->colour, "rg\n");
    }
    switch (d->kind) {
      case PDFDRAW_TEXT: {
        // Runs on the same line follow each other without a move, as the viewer advances by the
        // text shown. Only a new height or a run placed by a tag needs a Td.
        if (d->v[1] != lasty || d->positioned) {
          // On a page 842000 high, a pen at 50000,50000 becomes x 50 and baseline 792, both in
          // whole points.
          const i64 x = d->v[0] / 1000, b = (H - d->v[1]) / 1000;
          pdf_movetext(w, static_cast<i32>(x - lastx), static_cast<i32>(b - lastb));
          lastx = x;
          lastb = b;
        }
        // Six bytes go around the text: '(' before it and the five of ") Tj\n" after it. The text
        // was escaped during layout, so it is copied as it is.
        if (pdf_reserve(w, static_cast<u32>(d->v[2]) + 6)) {
          u8* o = w->out + w->outlen;
          o[0] = '(';
          std::memcpy(o + 1, d->text, static_cast<u32>(d->v[2]));
          std::memcpy(o + 1 + d->v[2], ") Tj\n", 5);
          w->outlen += d->v[2] + 6;
        }
        lasty = d->v[1];
        break;
      }
      case PDFDRAW_FONT:
        w->contentfont = d->text;
        w->contentsize = d->v[0];
        pdf_settextfont(w);
        break;
      // The total is known here because layout finished before the output pass began.
      case PDFDRAW_PAGES: addf(w, "(%d) Tj\n", w->pagecount); break;
      case PDFDRAW_PAGE: addf(w, "(%d) Tj\n", page); break;
      case PDFDRAW_COLOUR:
        w->colour = static_cast<u32>(d->v[0]);
        pdf_setfillcolor(w, w->colour, "rg\n");
        break;
      default: break;
    }
  }
}

void pdf_writelines(pdfwriter* w, i32 page) {
  const i64 H = w->pageheight / 1000;
  pagewalk k = walkstart(w, page);
  for (pdfdraw* d; (d = walknext(&k));) {
    if (d->kind != PDFDRAW_LINE) continue;
    pdf_setfillcolor(w, static_cast<u32>(d->v[4]), "RG\n");
    const i32 width = d->v[5];
    // The width is in hundredths: 108 prints as 1.08. The sign is taken off the remainder so that
    // -150 prints as -1.50.
    addf(w, "q\n%d.%02d w\n", width / 100, width % 100 < 0 ? -(width % 100) : width % 100);
    addf(w, "%d %d m\n%d %d l\nS\nQ\n", d->v[0], static_cast<i32>(H - d->v[1]), d->v[2], static_cast<i32>(H - d->v[3]));
  }
}

void pdf_writepage(pdfwriter* w, pdfobject* page) {
  pdfobject* contents = page->next;
  pdfobject* length = contents ? contents->next : nullptr;
  // The contents and length objects are expected right behind the page, as pdf_newpage adds them.
  if (!length) return;
  startobject(w, page);
  addf(w, "<<\n/Type /Page\n/Parent %d 0 R\n/Resources << /ProcSet[/PDF /ImageB /ImageC /Text]\n/Font <<\n",
       static_cast<i32>(w->pagetree));
  for (pdfobject* o = &w->head; o; o = o->next)
    if (o->kind == PDFOBJ_FONT) addf(w, "/%s %d 0 R\n", o->resname, static_cast<i32>(o->number));
  pdf_addstring(w, ">>\n");
  if (w->imagesused) {
    pdf_addstring(w, "/XObject <<\n");
    // Lists only pictures with a size, which pdf_writexobjects has settled before the first page
    // is written.
    for (pdfobject* o = &w->head; o; o = o->next)
      if (o->kind == PDFOBJ_IMAGE && o->width != 0) addf(w, "/%s %d 0 R\n", o->resname, static_cast<i32>(o->number));
    pdf_addstring(w, ">>\n");
  }
  addf(w, ">>\n/MediaBox [0 0 %d %d]\n/Contents %d 0 R\n>>\nendobj\n", w->pagewidth / 1000, w->pageheight / 1000,
       static_cast<i32>(contents->number));
  startobject(w, contents);
  // The stream's size is not known yet, so the length is a reference to the object written after
  // the stream.
  addf(w, "<< /Length %d 0 R >>\nstream\n", static_cast<i32>(length->number));
  const i32 start = w->outlen;
  // Pictures go first, so text and lines are painted over them.
  if (w->imagesused) pdf_writeimages(w, w->page);
  pdf_addstring(w, "BT\n");
  pdf_writetext(w, w->page);
  pdf_addstring(w, "ET\n");
  pdf_writelines(w, w->page);
  const i32 streamlen = w->outlen - start;
  pdf_addstring(w, "endstream\nendobj\n");
  startobject(w, length);
  addf(w, "%d\nendobj\n", streamlen);
}

void pdf_writexref(pdfwriter* w) {
  const i32 o = w->outlen;
  // Entry 0 is the fixed head of the free list, which is why the count is one more than the
  // objects written.
  addf(w, "xref\n0 %d\n0000000000 65535 f \n", static_cast<i32>(w->written + 1));
  // Rows follow the list and thus the object numbers, although the pictures were written ahead of
  // the pages. Each row must be exactly 20 bytes, hence the blank before the line end.
  for (pdfobject* p = &w->head; p; p = p->next)
    if (p->offset != 0) addf(w, "%010u 00000 n \n", static_cast<i32>(p->offset));
  addf(w, "trailer\n<<\n/Size %d\n/Root 1 0 R\n>>\nstartxref\n%d\n", static_cast<i32>(w->written + 1), o);
  pdf_addstring(w, "%%EOF\n");
}

// Lays out the whole markup first and writes afterwards, because page count, object numbers and
// template records must be complete before the first page goes out. On success the file stays in
// w->out until the next reset.
bool pdf_run(pdfwriter* w, const char* markup) {
  resetwriter(w);
  // Lengths are in thousandths of a point: a page of 595 by 842 points with margins of 50 leaves
  // 495 by 742, and the wrap limit is 50 + 495 = 545.
  w->pagewidth = 595000;
  w->pageheight = 842000;
  w->leftmargin = w->topmargin = w->rightmargin = w->bottommargin = 50000;
  w->usablewidth = 495000;
  w->usableheight = 742000;
  w->wraplimit = 545000;
  w->size = 12;
  pdf_resetcontentfont(w);
  w->head.kind = PDFOBJ_CATALOG;
  // Both cursors must point at their list heads before anything is added, since adding writes
  // through them.
  w->objcursor = &w->head;
  w->drawcursor = &w->drawhead;
  pdf_addobject(w, PDFOBJ_OUTLINES);
  pdf_addobject(w, PDFOBJ_PAGES);
  for (auto& f : kFonts) pdf_addfont(w, f[0], f[1]);
  w->page = 0;
  pdf_newpage(w);

  char* line = static_cast<char*>(memory_tmalloc(w->mem, 32768));
  if (!line) w->failed = 1;
  linereader lr;
  linereader_init(&lr);
  while (line && !w->failed && linereader_token(&lr, markup, line, PDF_MAXLINE, 0)) {
    // A line end in the markup breaks nothing: the next line's text goes on at the pen, and empty
    // lines have no effect.
    const u32 n = str_len(line);
    if (n) pdf_parseline(w, line, n);
  }
  if (line) memory_tfree(w->mem, line);
  w->pagecount = w->page;
  if (w->failed || !indexpages(w)) return w->failed = 1, false;

  // A first guess that pdf_reserve can enlarge: 10000 bytes of text give 70000, rounded down to
  // 69632.
  const u64 cap = (2 * static_cast<u64>(w->textbytes) + 50000) & ~u64(4095);
  w->out = static_cast<u8*>(memory_tmalloc(w->mem, static_cast<u32>(cap < 0x40000000u ? cap : 0x40000000u)));
  if (!w->out) return w->failed = 1, false;
  w->outcap = static_cast<i32>(cap < 0x40000000u ? cap : 0x40000000u);
  pdf_numberobjects(w);
  pdf_writeheader(w);
  if (w->imagesused) pdf_writexobjects(w);
  // The output pass starts from the state the run began with.
  w->contentfont = "F1";
  w->contentsize = 12;
  w->colour = 0;
  w->page = 0;
  for (pdfobject* o = &w->head; o; o = o->next)
    if (o->kind == PDFOBJ_PAGE) {
      w->page++;
      pdf_writepage(w, o);
    }
  pdf_writexref(w);
  // The terminator is not counted in outlen.
  if (!w->failed && pdf_reserve(w, 1)) w->out[w->outlen] = 0;
  return !w->failed;
}

u8* pdf_make(pdfwriter* w, const char* markup, u32* outlen) {
  *outlen = 0;
  u8* out = nullptr;
  if (pdf_run(w, markup) && w->outlen > 0) {
    out = w->out;
    *outlen = static_cast<u32>(w->outlen);
    // Hands the block over to the caller, who has to free it; without this the reset below would
    // release it.
    w->out = nullptr;
  }
  resetwriter(w);
  return out;
}

// Works on the output that pdf_run leaves in the writer. After pdf_make there is none, and it
// returns false.
bool pdf_savefile(pdfwriter* w, const char* path) {
  if (!w->out) return false;
  const u32 n = w->outlen != 0 ? static_cast<u32>(w->outlen) : str_len(reinterpret_cast<const char*>(w->out));
  return n != 0 && file_write(path, w->out, n);
}
