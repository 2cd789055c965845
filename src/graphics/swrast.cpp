// swrast: attaching surfaces, clearing the destination and the switch between
// the vector paths and their plain-loop references.
#include "graphics/swrast.h"

#include <atomic>
#include <cstring>

#include "image/image.h"
#include "runtime/dbg.h"

namespace {

// Fills the surface descriptors the blits read: pixel pointers, format, size and row pitch, for
// one destination and two sources. Images go through swrast_viewsof and then swrast_setpitch,
// which takes their rows as packed, while raw buffers go through swrast_raw and keep the caller's
// pitch. The context only borrows pixels, so a buffer must outlive its use there. The scalar
// switch is one flag for the whole process, not part of a context.
std::atomic<u8> g_scalar{0};

void swrast_viewsof(swrastsurface* s, const image* im) {
  s->pixels32 = image_pix32(im);
  s->pixels32b = image_pix32(im);
  s->pixels8 = image_pix8(im);
  s->pixels16 = image_pix16(im);
  s->fmt = im->fmt;
  s->width = im->width;
  s->height = im->height;
}

// The four pointers alias one buffer, and fmt tells which of them fits its pixels.
void swrast_rawviews(swrastsurface* s, void* pixels) {
  s->pixels32 = static_cast<u32*>(pixels);
  s->pixels32b = static_cast<u32*>(pixels);
  s->pixels8 = static_cast<u8*>(pixels);
  s->pixels16 = static_cast<u16*>(pixels);
}

// Reads width and height, so swrast_viewsof must run first. A width of 100 at 4 bytes gives pitch
// 100 and pitchbytes 400.
void swrast_setpitch(swrastsurface* s, u32 bytesperpixel) {
  s->pitch = s->width;
  s->pitchbytes = bytesperpixel * s->width;
  s->size = s->pitchbytes * s->height;
}

// 565, 888 or 8 from a raw buffer; false for another fmt.
bool swrast_raw(swrastsurface* s, void* pixels, u32 fmt, u32 width, u32 height, u32 pitchbytes) {
  u32 bpp = fmt == 565 ? 2 : fmt == 888 ? 4 : fmt == 8 ? 1 : 0;
  // Returns before any field changes, so a refused format leaves the earlier surface attached.
  if (bpp == 0) return false;
  swrast_rawviews(s, pixels);
  s->fmt = fmt;
  s->width = width;
  s->height = height;
  s->pitch = pitchbytes / bpp;
  s->pitchbytes = pitchbytes;
  s->size = pitchbytes * height;
  return true;
}

}  // namespace

void swrast_setscalar(bool scalar) { g_scalar.store(scalar ? 1 : 0); }
// The flag guards no other data, so a relaxed load is enough.
bool swrast_scalar() { return g_scalar.load(std::memory_order_relaxed) != 0; }

void swrast_init(swrast*) {}
void swrast_free(swrast*) {}

void swrast_setdst(swrast* sw, const image* im) {
  swrast_viewsof(&sw->dst, im);
  if (im->fmt == 565) {
    swrast_setpitch(&sw->dst, 2);
  } else if (swrast_is888(im->fmt)) {
    swrast_setpitch(&sw->dst, 4);
  } else {
    dbg_printf_i("swrast error dstfmt %d\n", static_cast<i32>(im->fmt));
  }
}

void swrast_setdstraw(swrast* sw, void* pixels, u32 fmt, u32 width, u32 height, u32 pitchbytes) {
  if (!swrast_raw(&sw->dst, pixels, fmt, width, height, pitchbytes))
    dbg_printf_i("swrast setdst fmt %d\n", static_cast<i32>(fmt));
}

void swrast_setsrc(swrast* sw, const image* im) {
  swrast_viewsof(&sw->src, im);
  switch (im->fmt) {
    case 8:
      swrast_setpitch(&sw->src, 1);
      // Other formats leave the earlier palette pointer in place.
      sw->palette = im->palette;
      break;
    case 565: swrast_setpitch(&sw->src, 2); break;
    case 888:
    case 1565:
    case 1888:
    case 8888: swrast_setpitch(&sw->src, 4); break;
    default: dbg_printf_i("swrast error srcfmt %d\n", static_cast<i32>(im->fmt));
  }
}

void swrast_setsrcraw(swrast* sw, void* pixels, u32 fmt, u32 width, u32 height, u32 pitchbytes) {
  if (!swrast_raw(&sw->src, pixels, fmt, width, height, pitchbytes))
    dbg_printf_i("swrast setsrc fmt %d\n", static_cast<i32>(fmt));
}

void swrast_setsrc2(swrast* sw, const image* im) {
  // Tested before src2 is touched, so a refused image leaves the earlier second source attached.
  if (im->fmt != 565 && !swrast_is888(im->fmt)) {
    dbg_printf_i("swrast error srcfmt %d\n", static_cast<i32>(im->fmt));
    return;
  }
  swrast_viewsof(&sw->src2, im);
  swrast_setpitch(&sw->src2, im->fmt == 565 ? 2 : 4);
}

void swrast_cleardst(swrast* sw) {
  // For a raw destination, size counts whole pitches, so padding between rows is zeroed too.
  if (sw->dst.pixels8 != nullptr) memset(sw->dst.pixels8, 0, sw->dst.size);
}
