// imagefile vx3: loading vx3 image files into images and saving images as
// vx3 files.
#include <cstring>

#include "codecs/imagefile.h"
#include "codecs/vx3img.h"
#include "image/image.h"
#include "runtime/dbg.h"
#include "runtime/memory.h"
#include "runtime/os/os_file.h"
#include "storage/fileutil.h"
#include "storage/resources.h"

namespace {

// The pixel format each type decodes to; 0 for types without a reader.
u32 formatof(u32 type, const u8* data) {
  switch (type) {
    case 10:
    case 11:
    case 12:
    case 13:
    case 14:
    case 19:
    case 20:
    case 26: return PIXFMT_888;
    case 15: return PIXFMT_8888;
    case 16: return PIXFMT_1888;
    case 18: return PIXFMT_4411;
    case 21: return PIXFMT_565;
    case 23: return PIXFMT_2888;
    case 24: return PIXFMT_2565;
    case 25: return vx3img_get16(data, 22);
    default: return 0;
  }
}

u32 loaderror(image* im, u32 type, const u8* data, u32 len) {
  image_free(im);
  dbg_printf_i("error loading fmt=%u\n", static_cast<i32>(type));
  dbg_dumpmem(data, static_cast<i32>(len < 128 ? len : 128));
  return 0;
}

bool decode(vx3imgcodec* c, image* im, u32 type, const u8* data, u32 len) {
  const u64 size = im->datasize;
  u32* p32 = image_pix32(im);
  u16* p16 = image_pix16(im);
  switch (type) {
    case 10: im->cmpfmt = 1; return vx3img_read10(c, data, len, p32, size);
    case 11: return vx3img_read11(c, data, len, p32, size);
    case 12: return vx3img_read12(c, data, len, p32, size);
    case 13: return vx3img_read13(c, data, len, p32, size);
    case 14: return vx3img_read14(c, data, len, p32, size);
    case 15: return vx3img_read15(c, data, len, p32, size);
    case 16: return vx3img_read16(c, data, len, p32, size, &im->alpha);
    case 18: return vx3img_read18(c, data, len, image_pix8(im), size);
    case 19: return vx3img_read19(c, data, len, p32, size, 4);
    case 20: return vx3img_read20(c, data, len, p32, size, 4);
    case 21: return vx3img_read21(c, data, len, p16, size);
    case 23: return vx3img_read23(c, data, len, p32, size, &im->alpha);
    case 24: return vx3img_read24(c, data, len, p16, size, &im->alpha);
    case 26: return vx3img_read26(c, data, len, p32, size);
    case 25: {
      u32 off = 0, fmt = 0;
      if (!vx3img_read25(c, data, len, image_pix8(im), size, &im->alpha, &off, &fmt)) return false;
      // A raw block that stops short of the block's end (a palette placed
      // by another rule) leaves no bytes of an earlier owner behind it.
      const u32 raw = vx3img_get32(data, 14);
      if (raw < size) memset(image_pix8(im) + raw, 0, size - raw);
      im->fmt = fmt;
      if (off == 0) return true;
      // The palette must lie whole inside the block: as many entries as the
      // format keeps room for, since a writer reads them all.
      const pixfmtrule* r = image_fmtrule(fmt);
      const u64 entries = r != nullptr && r->paletteroom != 0 ? r->paletteroom : 1;
      if (off + 4 * entries > size) return false;
      im->palette = reinterpret_cast<u32*>(image_pix8(im) + off);
      return true;
    }
    default: return false;
  }
}

}  // namespace

u32 image_loadvx3(image* im, const u8* data, u32 len) {
  if (data == nullptr) len = 0;
  const u32 type = len >= 8 ? vx3img_get16(data, 6) : 0;
  if (len < VX3IMG_HEADER) return loaderror(im, type, data, len);
  const u32 fmt = formatof(type, data);
  const u32 w = vx3img_get16(data, 8), h = vx3img_get16(data, 10);
  // The image library makes 100 x 100 of a zero size; an empty file is no
  // image; a file shorter than its sizes need is refused before its picture
  // is allocated (and, for some types, cleared).
  if (fmt == 0 || w == 0 || h == 0 || len < vx3img_minsize(data)) return loaderror(im, type, data, len);
  // A type-25 raw block must hold the whole picture: so its data bounds the
  // picture's size, as every other type's does.
  if (type == 25 && vx3img_get32(data, 14) < image_picturebytes(fmt, w, h)) return loaderror(im, type, data, len);
  image_free(im);
  im->width = w;
  im->height = type == 20 ? (h + 7) & ~7u : h;
  im->fmt = fmt;
  im->memtype = IMAGE_MEMDYNAMIC;
  if (type == 25) im->datasize = vx3img_get32(data, 14);  // the block of a format without a rule
  image_alloc(im, nullptr, nullptr);
  im->height = h;
  if (im->pixels == nullptr) return loaderror(im, type, data, len);
  vx3imgcodec c;
  vx3img_init(&c, im->memory);
  const bool ok = decode(&c, im, type, data, len);
  vx3img_free(&c);
  if (!ok) return loaderror(im, type, data, len);
  return 1;
}

bool image_loadresource(image* im, const char* name) {
  resources r;
  resources_init(&r, im->memory);
  u32 len = 0;
  const u8* data = resources_get(&r, name, &len);
  if (data != nullptr) image_loadvx3(im, data, len);
  resources_free(&r);
  return data != nullptr;
}

bool image_savevx3(image* im, const char* path) {
  u32 q = 0;
  const u32 type = vx3img_choosetype(im->fmt, im->cmpfmt, im->quality, &q);
  // Type 25 stores the block as far as the format's rule sizes it, which is
  // the block a load makes again: rows a reader kept past the height (type
  // 20's, up to a multiple of 8) would make a file the loader refuses.
  const u64 rule = image_blocksize(im->fmt, im->width, im->height, 0);
  const u32 datasize = rule != 0 && im->datasize > rule ? static_cast<u32>(rule) : im->datasize;
  // A type that cannot be chosen still goes through the writer for its error line.
  const u64 size = type != 0 ? vx3img_maxsize(type, im->width, im->height, datasize) : u64(VX3IMG_HEADER);
  if (im->pixels == nullptr || size > 0xFFFFF000u) return false;
  if (!image_holdspicture(im)) {
    dbg_printf_iii("savevx3 fmt=%d %dx%d: block short of the picture\n", static_cast<i32>(im->fmt),
                   static_cast<i32>(im->width), static_cast<i32>(im->height));
    return false;
  }
  // Coded in a temporary block and then written: a mapped output page that
  // another program cut away would end the process.
  void* h = file_openhandle(path, OS_OPEN_WRITENEW);
  if (h == nullptr) return false;
  u8* out = static_cast<u8*>(memory_tmalloc(im->memory, static_cast<u32>(size)));
  bool saved = false;
  if (out != nullptr) {
    vx3imgcodec c;
    vx3img_init(&c, im->memory);
    u32 len = 0;
    saved = vx3img_savevx3(&c, datasize, out, static_cast<u32>(size), &len, im->pixels, im->width, im->height, im->fmt,
                           im->cmpfmt, im->quality, im->palette, im->alpha) &&
            file_writeall(h, out, len);
    vx3img_free(&c);
    memory_tfree(im->memory, out);
  }
  file_closehandle(h);
  if (!saved) file_delete(path);
  return saved;
}
