// drvgdi: the 32-bit images shown in windows. Where the server shares our
// memory (MIT-SHM) the image lies in a shared segment and a put copies
// nothing over the connection; otherwise the pixels are sent with each put.
// On a visual whose pixel is not our 888 word the image is converted into one
// of the window's format at each put.
#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <string.h>

#include "graphics/display/drvgdi_x.h"
#include "runtime/memory.h"
#include "runtime/os/os_system.h"

namespace {

drvwindow* window(driverblock* b) {
  drvwindow* w = static_cast<drvwindow*>(b->inptr[DRVPTR_WINDOW]);
  if (w == nullptr || w->conn == nullptr || w->handle == 0) return nullptr;
  return w;
}

drvgdiconn* live(drvwindow* w) {
  drvgdiconn* c = static_cast<drvgdiconn*>(w->conn);
  return c->dead ? nullptr : c;
}

// Our own words ask Xlib to turn them into the server's byte order.
void ownorder(XImage* im) {
  im->byte_order = LSBFirst;
  im->bitmap_bit_order = LSBFirst;
}

// The image in a shared segment the server has attached; false (nothing
// left behind) when any step fails.
bool makeshared(drvgdiconn* c, drvwindow* w, dibrecord* d, memory* m) {
  XShmSegmentInfo* info = static_cast<XShmSegmentInfo*>(memory_allocz(m, sizeof(XShmSegmentInfo)));
  if (info == nullptr) return false;
  XImage* im = XShmCreateImage(c->dpy, static_cast<Visual*>(w->visual), static_cast<u32>(w->depth), ZPixmap, nullptr,
                               info, d->width, d->height);
  if (im == nullptr || im->bits_per_pixel != 32 || im->bytes_per_line != static_cast<i32>(d->width * 4)) {
    if (im != nullptr) XDestroyImage(im);
    memory_free(m, info);
    return false;
  }
  i32 id = -1;
  void* adr = os_shmcreate(d->width * d->height * 4, &id);
  if (adr == nullptr) {
    XDestroyImage(im);
    memory_free(m, info);
    return false;
  }
  info->shmid = drvgdi_testbadsegmenton() ? 0x7FFFFFFF : id;
  info->shmaddr = static_cast<char*>(adr);
  info->readOnly = False;
  im->data = static_cast<char*>(adr);
  drvgdi_clearerror(c);
  XShmAttach(c->dpy, info);
  i32 err = drvgdi_syncerror(c);
  // Attached or not, the segment goes once the last attachment does, so
  // nothing is left behind however the process ends.
  os_shmremove(id);
  if (err != 0) {
    im->data = nullptr;
    XDestroyImage(im);
    os_shmdetach(adr);
    memory_free(m, info);
    return false;
  }
  d->shminfo = info;
  d->ximage = im;
  d->pixels = adr;
  return true;
}

bool makeplain(drvgdiconn* c, drvwindow* w, dibrecord* d, memory* m) {
  u32 bytes = d->width * d->height * 4;
  d->block = memory_alloc(m, bytes);
  if (d->block == nullptr) return false;
  d->pixels = d->block;
  Visual* v = static_cast<Visual*>(w->visual);
  if (w->direct888) {
    XImage* im = XCreateImage(c->dpy, v, static_cast<u32>(w->depth), ZPixmap, 0, static_cast<char*>(d->block), d->width,
                              d->height, 32, static_cast<i32>(d->width * 4));
    if (im == nullptr) return false;
    ownorder(im);
    d->ximage = im;
    return true;
  }
  XImage* im = XCreateImage(c->dpy, v, static_cast<u32>(w->depth), ZPixmap, 0, nullptr, d->width, d->height, 32, 0);
  if (im == nullptr) return false;
  d->convimage = im;
  u64 n = static_cast<u64>(im->bytes_per_line) * d->height;
  if (n > 0xFFFFFFFFu) return false;
  d->convblock = memory_alloc(m, static_cast<u32>(n));
  if (d->convblock == nullptr) return false;
  im->data = static_cast<char*>(d->convblock);
  ownorder(im);
  return true;
}

// The image of the window's size in d (which may hold an older one).
bool makedib(drvwindow* w, dibrecord* d, memory* m, u32 width, u32 height) {
  if (d->conn != nullptr) drvgdi_freedib(d);
  drvgdiconn* c = live(w);
  if (c == nullptr || m == nullptr || width < 1 || height < 1 || width > DRVGDI_MAXSIDE || height > DRVGDI_MAXSIDE)
    return false;
  d->width = width;
  d->height = height;
  d->conn = c;
  d->mem = m;
  if ((c->shm && w->direct888 && makeshared(c, w, d, m)) || makeplain(c, w, d, m)) return true;
  drvgdi_freedib(d);
  return false;
}

// One mask's place: the shift of its lowest bit and its width.
void maskbits(unsigned long mask, u32* shift, u32* bits) {
  *shift = 0;
  *bits = 0;
  if (mask == 0) return;
  while (!(mask & 1)) mask >>= 1, (*shift)++;
  while (mask & 1) mask >>= 1, (*bits)++;
}

// 888 words into the window's own pixels (TrueColor by its masks).
void convert(const dibrecord* d) {
  XImage* im = static_cast<XImage*>(d->convimage);
  u32 rs, rb, gs, gb, bs, bb;
  maskbits(im->red_mask, &rs, &rb);
  maskbits(im->green_mask, &gs, &gb);
  maskbits(im->blue_mask, &bs, &bb);
  auto channel = [](u32 v8, u32 shift, u32 bits) -> u32 {
    if (bits == 0) return 0;
    u32 v = bits >= 8 ? v8 << (bits - 8) : v8 >> (8 - bits);
    return v << shift;
  };
  const u32* src = static_cast<const u32*>(d->pixels);
  for (u32 y = 0; y < d->height; y++) {
    u8* line = reinterpret_cast<u8*>(im->data) + static_cast<u64>(y) * static_cast<u32>(im->bytes_per_line);
    for (u32 x = 0; x < d->width; x++) {
      u32 p = src[static_cast<u64>(y) * d->width + x];
      u32 v = channel((p >> 16) & 0xFF, rs, rb) | channel((p >> 8) & 0xFF, gs, gb) | channel(p & 0xFF, bs, bb);
      switch (im->bits_per_pixel) {
        case 16: reinterpret_cast<u16*>(line)[x] = static_cast<u16>(v); break;
        case 32: reinterpret_cast<u32*>(line)[x] = v; break;
        default: XPutPixel(im, static_cast<i32>(x), static_cast<i32>(y), v); break;
      }
    }
  }
}

void put(drvgdiconn* c, drvwindow* w, const dibrecord* d, i32 x, i32 y) {
  GC gc = static_cast<GC>(w->gc);
  if (d->convimage != nullptr) {
    convert(d);
    XPutImage(c->dpy, w->handle, gc, static_cast<XImage*>(d->convimage), 0, 0, x, y, d->width, d->height);
  } else if (d->shminfo != nullptr) {
    XShmPutImage(c->dpy, w->handle, gc, static_cast<XImage*>(d->ximage), 0, 0, x, y, d->width, d->height, False);
  } else if (d->ximage != nullptr) {
    XPutImage(c->dpy, w->handle, gc, static_cast<XImage*>(d->ximage), 0, 0, x, y, d->width, d->height);
  }
  // Done when the server has it: the caller may draw the next frame at once.
  XSync(c->dpy, False);
}

void show(drvgdiconn* c, drvwindow* w) {
  if (w->shown) return;
  w->shown = 1;
  XMapRaised(c->dpy, w->handle);
}

}  // namespace

void drvgdi_freedib(dibrecord* d) {
  drvgdiconn* c = static_cast<drvgdiconn*>(d->conn);
  if (c == nullptr) {
    memset(static_cast<void*>(d), 0, sizeof *d);
    return;
  }
  if (d->shminfo != nullptr) {
    XShmSegmentInfo* info = static_cast<XShmSegmentInfo*>(d->shminfo);
    if (!c->dead) XShmDetach(c->dpy, info);
    os_shmdetach(info->shmaddr);
    memory_free(d->mem, info);
  }
  // The pixels are ours (or the segment's): Xlib frees only its record.
  for (void* p : {d->ximage, d->convimage}) {
    XImage* im = static_cast<XImage*>(p);
    if (im == nullptr) continue;
    im->data = nullptr;
    XDestroyImage(im);
  }
  if (d->block != nullptr) memory_free(d->mem, d->block);
  if (d->convblock != nullptr) memory_free(d->mem, d->convblock);
  memset(static_cast<void*>(d), 0, sizeof *d);
}

i32 drvgdi_offscreen(driverblock* b) {
  driver_clearout(b);
  drvwindow* w = window(b);
  dibrecord* d = static_cast<dibrecord*>(b->inptr[1]);
  if (w == nullptr || d == nullptr) return 0;
  if (!makedib(w, d, b->memory, b->in[0], b->in[1])) return 0;
  w->dib = d;
  b->out[1] = d->width;
  b->out[2] = d->height;
  b->outptr[0] = d->pixels;
  return 1;
}

i32 drvgdi_beginpaint(driverblock* b) {
  drvwindow* w = window(b);
  if (w == nullptr) return 0;
  drvgdiconn* c = live(w);
  if (c != nullptr) show(c, w);
  return 1;
}

i32 drvgdi_blit(driverblock* b) {
  drvwindow* w = window(b);
  const dibrecord* d = static_cast<const dibrecord*>(b->inptr[1]);
  if (w == nullptr || d == nullptr || d->conn != w->conn) return 0;
  drvgdiconn* c = live(w);
  if (c != nullptr) put(c, w, d, static_cast<i32>(b->in[0]), static_cast<i32>(b->in[1]));
  return 1;
}

i32 drvgdi_endpaint(driverblock* b) {
  drvwindow* w = window(b);
  if (w == nullptr) return 0;
  drvgdiconn* c = live(w);
  if (c != nullptr) XFlush(c->dpy);
  return 1;
}

// The frame image shared by the connection's windows is made at the size
// of the window it is asked for, and made again when another size is asked.
i32 drvgdi_beginshared(driverblock* b) {
  driver_clearout(b);
  drvwindow* w = window(b);
  if (w == nullptr) return 0;
  drvgdiconn* c = live(w);
  if (c == nullptr) return 0;
  show(c, w);
  dibrecord* d = &c->shared;
  u32 width = static_cast<u32>(w->width), height = static_cast<u32>(w->height);
  if (d->conn == nullptr || d->width != width || d->height != height) {
    if (!makedib(w, d, b->memory, width, height)) return 0;
  }
  b->out[0] = width * 4;
  b->out[1] = 888;
  b->outptr[0] = d->pixels;
  return 1;
}

i32 drvgdi_endshared(driverblock* b) {
  drvwindow* w = window(b);
  if (w == nullptr) return 0;
  drvgdiconn* c = live(w);
  if (c != nullptr && c->shared.conn != nullptr) put(c, w, &c->shared, 0, 0);
  return 1;
}
