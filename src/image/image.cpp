// image: the record, its allocation rules by pixel format and its release by memtype.
#include "image/image.h"

#include <cstring>

#include "runtime/dbg.h"
#include "runtime/memory.h"

// Works out how many bytes a picture of each pixel format needs, gets the block and places the
// palette in it. The table kFmtRules gives each known format a layout; the size functions switch
// on it, and image_allocrows takes a block of that size from the owner named by memtype. The block
// size is computed in 64 bits and stored in 32 only after the caps are checked. A failed
// allocation is printed, not returned, so callers must look at pixels.
static u64 roundup16(u64 v) { return (v + 15) & ~u64(15); }
static u64 roundup4(u64 v) { return (v + 3) & ~u64(3); }

void image_initempty(image*) {}

// Wipes the record without releasing anything, so it is for a new record; one that holds a block
// goes through image_free.
void image_init(image* im, struct memory* m) {
  memset(im, 0, sizeof(*im));
  im->memory = m;
}

void image_releaseblock(struct memory* m, u32 memtype, void* p) {
  if (p == nullptr) return;
  if (memtype == IMAGE_MEMTEMP) {
    memory_tfree(m, p);
    memory_tpurge(m);
  } else if (memtype == IMAGE_MEMDYNAMIC) {
    memory_free(m, p);
    memory_tpurge(m);
  }
}

void* image_newblock(struct memory* m, u32 memtype, u64 n, bool zeroed) {
  // The cap of 2^31 bytes also makes the cast to u32 below exact.
  if (n == 0 || n > IMAGE_MAXBYTES) return nullptr;
  u32 size = static_cast<u32>(n);
  if (memtype == IMAGE_MEMTEMP) return zeroed ? memory_tmallocz(m, size) : memory_tmalloc(m, size);
  if (memtype == IMAGE_MEMDYNAMIC) return zeroed ? memory_allocz(m, size) : memory_alloc(m, size);
  return nullptr;
}

// The memory pointer is saved across the wipe, so the record can be filled again; the zeroed width
// tells image_reset there is nothing to release.
void image_free(image* im) {
  if (im->pixels != nullptr) image_releaseblock(im->memory, im->memtype, im->pixels);
  struct memory* m = im->memory;
  memset(im, 0, sizeof(*im));
  im->memory = m;
}

namespace {

// One row per pixel format. 232 and 332 are laid out as 8: one byte a pixel
// and room for a palette after the indices, whichever operation made them.
const pixfmtrule kFmtRules[] = {
    {PIXFMT_1, PIXLAYOUT_BITS, 2},         {PIXFMT_8, PIXLAYOUT_BYTES, 256},    {PIXFMT_80, PIXLAYOUT_BYTES, 256},
    {PIXFMT_232, PIXLAYOUT_BYTES, 256},    {PIXFMT_332, PIXLAYOUT_BYTES, 256},  {PIXFMT_38, PIXLAYOUT_LEADBYTE, 256},
    {PIXFMT_34, PIXLAYOUT_LEADNIBBLE, 16}, {PIXFMT_444, PIXLAYOUT_WORDS16, 0},  {PIXFMT_1444, PIXLAYOUT_WORDS16, 0},
    {PIXFMT_4444, PIXLAYOUT_WORDS16, 0},   {PIXFMT_565, PIXLAYOUT_SPARE16, 0},  {PIXFMT_2565, PIXLAYOUT_SPARE16, 0},
    {PIXFMT_888, PIXLAYOUT_WORDS32, 0},    {PIXFMT_1888, PIXLAYOUT_WORDS32, 0}, {PIXFMT_2888, PIXLAYOUT_WORDS32, 0},
    {PIXFMT_8888, PIXLAYOUT_WORDS32, 0},   {PIXFMT_1565, PIXLAYOUT_WORDS32, 0}, {PIXFMT_88880, PIXLAYOUT_WORDS32, 0},
    {PIXFMT_4411, PIXLAYOUT_YUV420, 0},
};

}  // namespace

const pixfmtrule* image_fmtrules(u32* count) {
  *count = sizeof(kFmtRules) / sizeof(kFmtRules[0]);
  return kFmtRules;
}

const pixfmtrule* image_fmtrule(u32 fmt) {
  for (const pixfmtrule& r : kFmtRules)
    if (r.fmt == fmt) return &r;
  return nullptr;
}

u64 image_rowbytes(u32 fmt, u32 width) {
  const pixfmtrule* r = image_fmtrule(fmt);
  const u64 w = width;
  // Layouts start at 1, so the 0 for a missing rule lands in default.
  switch (r != nullptr ? r->layout : 0) {
    case PIXLAYOUT_BITS: return (w + 7) / 8;
    case PIXLAYOUT_BYTES:
    case PIXLAYOUT_YUV420: return w;
    case PIXLAYOUT_LEADBYTE: return w + 1;
    case PIXLAYOUT_LEADNIBBLE: return (w + 1) / 2 + 1;
    case PIXLAYOUT_WORDS16:
    case PIXLAYOUT_SPARE16: return 2 * w;
    case PIXLAYOUT_WORDS32: return 4 * w;
    default: return 0;
  }
}

u64 image_picturebytes(u32 fmt, u32 width, u32 height) {
  const pixfmtrule* r = image_fmtrule(fmt);
  if (r == nullptr) return 0;
  // The bits are summed over the whole picture before dividing, which can come out above height
  // times image_rowbytes: 10x8 gives 8 * 17 / 8 = 17, not 16.
  if (r->layout == PIXLAYOUT_BITS) return (u64(height) * (u64(width) + 7)) / 8;
  if (r->layout == PIXLAYOUT_YUV420) return yuv420_layout(width, height).total;
  return image_rowbytes(fmt, width) * height;
}

u64 image_paletteoffset(u32 fmt, u32 width, u32 height) { return roundup16(image_picturebytes(fmt, width, height)); }

u64 image_blocksize(u32 fmt, u32 width, u32 height, u32 extrarows) {
  const pixfmtrule* r = image_fmtrule(fmt);
  if (r == nullptr) return 0;
  const u64 w = width, h = height, e = extrarows;
  const u64 picture = image_picturebytes(fmt, width, height);
  switch (r->layout) {
    // The 32 bytes cover up to 15 of rounding before the palette and its two entries of 4 bytes.
    case PIXLAYOUT_BITS: return picture + 32;
    case PIXLAYOUT_BYTES:
    case PIXLAYOUT_LEADBYTE:
    case PIXLAYOUT_LEADNIBBLE: return roundup16(picture) + 4 * u64(r->paletteroom);
    case PIXLAYOUT_WORDS16: return picture;
    case PIXLAYOUT_SPARE16: return 2 * w * (h + e + 15);
    // A 10x3 picture of 120 bytes gets 4 * (10 * 18 + 45) = 900 without extra rows.
    case PIXLAYOUT_WORDS32: return 4 * (w * (h + e + 15) + 15 * h);
    case PIXLAYOUT_YUV420: {
      const u64 rule = roundup4((h + 16) * w) + roundup4(((h + 17) * ((w + 1) / 2)) & ~u64(1));
      return rule > picture ? rule : picture;
    }
    default: return 0;
  }
}

bool image_holdspicture(const image* im) {
  if (im->pixels == nullptr) return false;
  const pixfmtrule* r = image_fmtrule(im->fmt);
  if (r == nullptr) return im->datasize != 0;
  if (im->datasize < image_picturebytes(im->fmt, im->width, im->height)) return false;
  const uintptr_t base = reinterpret_cast<uintptr_t>(im->pixels), pal = reinterpret_cast<uintptr_t>(im->palette);
  // pal < base is tested before the subtraction, which would wrap. A palette outside the block
  // needs no room in it.
  if (im->palette == nullptr || pal < base || pal - base >= im->datasize) return true;
  return pal - base + 4 * u64(r->paletteroom) <= im->datasize;
}

yuv420layout yuv420_layout(u32 width, u32 height) {
  yuv420layout l;
  // For 5x5 the luma plane's 25 bytes round up to 28 and each chroma plane is 2 * 2 = 4, so voff
  // is 28, uoff 32 and total 36.
  u64 ys = roundup4(u64(width) * height);
  u64 cs = roundup4(u64(width / 2) * (height / 2));
  l.total = ys + 2 * cs;
  // Callers check total against the pixel cap before they use the offsets.
  l.ysize = static_cast<u32>(ys);
  l.csize = static_cast<u32>(cs);
  l.voff = l.ysize;
  l.uoff = static_cast<u32>(ys + cs);
  l.cstride = width / 2;
  return l;
}

static void image_allocfail(image* im) {
  dbg_printf_iiii("error image!! fmt=%d %dx%d memtype=%d\n", static_cast<i32>(im->fmt), static_cast<i32>(im->width),
                  static_cast<i32>(im->height), static_cast<i32>(im->memtype));
}

// Reads width, height, fmt and memtype from the record, so they must be set first; an earlier
// block is not released here.
void image_allocrows(image* im, pool* p, void* buffer, u32 extrarows) {
  if (im->width == 0) im->width = 100;
  if (im->height == 0) im->height = 100;
  u32 w = im->width, h = im->height;
  im->linelength = w;
  // Width 10 gives 16. Above 0xFFFFFFF8 the sum would wrap, and the pixel cap below refuses such a
  // width anyway.
  if (im->fmt == PIXFMT_1) im->linelength = w > 0xFFFFFFF8u ? 0 : (w + 7) & ~7u;
  if (im->fmt == PIXFMT_34) im->linelength = static_cast<u32>((u64(w) + 1) / 2);

  u64 size = image_blocksize(im->fmt, w, h, extrarows);
  // A format without a rule takes the size already in the record; if that is 0 too, no block is
  // fetched and the call fails.
  if (size == 0) size = im->datasize;
  if (u64(w) * h > IMAGE_MAXPIXELS || size > IMAGE_MAXBYTES) {
    // Too big to be honest input: no block, and no size another operation could trust.
    im->datasize = 0;
    image_allocfail(im);
    return;
  }
  im->datasize = static_cast<u32>(size);

  void* block = nullptr;
  if (im->datasize != 0) {
    switch (im->memtype) {
      case IMAGE_MEMTEMP: block = memory_tmalloc(im->memory, im->datasize); break;
      case IMAGE_MEMPOOL: block = p != nullptr ? pool_alloc(p, im->datasize) : nullptr; break;
      // The buffer must have room for datasize bytes; fmt 1 and 80 write palette entries into it
      // below.
      case IMAGE_MEMBUFFER: block = buffer; break;
      case IMAGE_MEMDYNAMIC: block = memory_alloc(im->memory, im->datasize); break;
      default: break;
    }
  }
  if (block == nullptr) {
    image_allocfail(im);
    return;
  }

  u8* b = static_cast<u8*>(block);
  u32* const pal = reinterpret_cast<u32*>(b + image_paletteoffset(im->fmt, w, h));
  // Formats 1 and 80 get their colours here; 8, 38 and 34 only get the palette's place and count,
  // with the entries not yet set.
  switch (im->fmt) {
    case PIXFMT_1: {
      pal[0] = 0x000000;
      pal[1] = 0xFFFFFF;
      im->palette = pal;
      im->palettecount = 2;
      break;
    }
    case PIXFMT_8:
    case PIXFMT_38:
      im->palette = pal;
      im->palettecount = 256;
      break;
    case PIXFMT_80: {
      for (u32 i = 0; i < 256; i++) pal[i] = i * 0x010101u;
      im->palette = pal;
      im->palettecount = 256;
      break;
    }
    case PIXFMT_34:
      im->palette = pal;
      im->palettecount = 16;
      break;
    default: break;
  }
  im->pixels = block;
}

void image_alloc(image* im, pool* p, void* buffer) { image_allocrows(im, p, buffer, 0); }

static void image_reset(image* im) {
  // A nonzero width stands for a record in use, so the record must have been initialised before:
  // stray values would be taken for a block to release.
  if (im->width != 0) image_free(im);
}

void image_create(image* im, u32 width, u32 height, u32 fmt, u32 extrarows) {
  image_reset(im);
  im->width = width;
  im->height = height;
  im->fmt = fmt;
  im->memtype = IMAGE_MEMDYNAMIC;
  image_allocrows(im, nullptr, nullptr, extrarows);
}

void image_createonbuffer(image* im, void* buffer, u32 width, u32 height, u32 fmt) {
  image_reset(im);
  im->width = width;
  im->height = height;
  im->fmt = fmt;
  // image_releaseblock passes over this memtype, so image_free leaves the buffer to its caller.
  im->memtype = IMAGE_MEMBUFFER;
  image_allocrows(im, nullptr, buffer, 0);
}
