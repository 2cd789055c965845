// imagefile png and jpg: loading PNG and JPEG files into images and saving
// images as PNG files. The pixels are allocated by the image library's rule
// (spare rows included), since later writers may read below the picture.
#include "codecs/imagefile.h"
#include "codecs/jpeg.h"
#include "codecs/png.h"
#include "image/image.h"
#include "runtime/dbg.h"
#include "runtime/memory.h"
#include "storage/fileutil.h"

namespace {

// A fresh dynamic block of the format's rule; false (image cleared) when refused.
bool allocimage(image* im, u32 w, u32 h, u32 fmt) {
  im->width = w;
  im->height = h;
  im->fmt = fmt;
  im->memtype = IMAGE_MEMDYNAMIC;
  image_alloc(im, nullptr, nullptr);
  if (im->pixels != nullptr) return true;
  image_free(im);
  return false;
}

// Rows of 38 and 34 images lead with a byte the file takes as its filter
// type; a block the library did not clear may hold anything there.
void leadingzero(image* im) {
  const u64 row = image_rowbytes(im->fmt, im->width);
  for (u64 y = 0; y < im->height; y++) image_pix8(im)[y * row] = 0;
}

}  // namespace

bool image_loadpng(image* im, const char* path) {
  image_free(im);
  pngcodec png;
  png_init(&png, im->memory);
  u32 w = 0, h = 0, fmt = 0, len = 0;
  // The file is read before the picture is allocated, so that a header
  // declaring more than the file could hold allocates nothing.
  bool ok = png_readinfo(&png, path, &w, &h, &fmt);
  char* file = ok ? file_loadlen(im->memory, path, &len) : nullptr;
  if (file != nullptr && u64(w) * h > png_mostinflated(len)) {
    dbg_printf_iii("png file of %d bytes cannot hold %dx%d\n", static_cast<i32>(len), static_cast<i32>(w),
                   static_cast<i32>(h));
    ok = false;
  }
  if (file != nullptr && ok && allocimage(im, w, h, fmt)) {
    // The 8-bit layouts end where the image library put the palette.
    const u64 cap = im->palette != nullptr ? reinterpret_cast<u8*>(im->palette) - image_pix8(im) : im->datasize;
    ok = png_decodeinto(&png, reinterpret_cast<const u8*>(file), len, fmt, im->pixels, cap,
                        fmt == PIXFMT_8 ? im->palette : nullptr);
  } else {
    ok = false;
  }
  if (file != nullptr) memory_tfree(im->memory, file);
  png_free(&png);
  if (!ok) image_free(im);
  return ok;
}

bool image_loadjpg(image* im, const char* path) {
  image_free(im);
  jpegdecoder j;
  jpeg_init(&j, im->memory);
  // Read whole, as the PNG door does: a mapping's set-up and teardown cost
  // more than the copy at every size a picture has, and the temporary block
  // keeps its pages from one load to the next.
  u32 len = 0;
  char* file = file_loadlen(im->memory, path, &len);
  if (file == nullptr) dbg_println("jpg file empty or not read");
  const bool ok = file != nullptr && jpeg_parseheaders(&j, reinterpret_cast<const u8*>(file), len) &&
                  allocimage(im, j.width, j.height, PIXFMT_888) && jpeg_decodeinto(&j, image_pix32(im), 0);
  if (file != nullptr) memory_tfree(im->memory, file);
  jpeg_free(&j);
  if (!ok) {
    image_free(im);
    return false;
  }
  im->cmpfmt = 1;
  return true;
}

u8* image_encodepng(image* im, bool keep, u32* outlen) {
  *outlen = 0;
  if (im->width == 0 || im->pixels == nullptr) return nullptr;
  if (!image_holdspicture(im)) {
    dbg_printf_iii("savepng fmt=%d %dx%d: block short of the picture\n", static_cast<i32>(im->fmt),
                   static_cast<i32>(im->width), static_cast<i32>(im->height));
    return nullptr;
  }
  const u8 release = !keep && im->memtype == IMAGE_MEMTEMP;
  pngcodec png;
  png_init(&png, im->memory);
  u32 len = 0;
  u8* file = nullptr;
  const u32 w = im->width, h = im->height;
  switch (im->fmt) {
    case PIXFMT_8888: file = png_encode8888(&png, image_pix32(im), w, h, &len, release); break;
    case PIXFMT_888: file = png_encode888(&png, image_pix32(im), w, h, &len, release); break;
    case PIXFMT_8:
    case PIXFMT_80:
    case PIXFMT_232: file = png_encode8(&png, image_pix8(im), w, h, &len, im->palette, release); break;
    case PIXFMT_38:
      leadingzero(im);
      file = png_encode38(&png, image_pix8(im), w, h, &len, im->palette, im->palettecount, release);
      break;
    case PIXFMT_34:
      leadingzero(im);
      file = png_encode34(&png, image_pix8(im), w, h, &len, im->palette, im->palettecount, release);
      break;
    case PIXFMT_1: file = png_encode1(&png, image_pix8(im), w, h, &len, im->palette, release); break;
    default: png_free(&png); return nullptr;
  }
  png_free(&png);
  if (release) {
    // The encoder gave the block back: no size may stay without pixels.
    im->pixels = nullptr;
    image_free(im);
  }
  *outlen = file != nullptr ? len : 0;
  return file;
}

bool image_savepng(image* im, const char* path, bool keep) {
  memory* mem = im->memory;
  u32 len = 0;
  u8* file = image_encodepng(im, keep, &len);
  if (file == nullptr) return false;
  const bool ok = file_write(path, file, len);
  memory_tfree(mem, file);
  return ok;
}
