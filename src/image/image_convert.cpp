// image convert: pixel-format changes inside a temporary or dynamic block, palette
// reductions and expansions to 32 bits.
#include <cstring>

#include "image/image.h"
#include "runtime/dbg.h"
#include "runtime/memory.h"

namespace {

u64 roundup16(u64 v) { return (v + 15) & ~u64(15); }

inline u32 to565(u32 p) { return ((p & 0xF80000) >> 8) | ((p & 0xFC00) >> 5) | ((p & 0xF8) >> 3); }
inline u32 from565(u32 v) { return ((v >> 11) << 19) | (((v >> 5) & 63) << 10) | ((v & 31) << 3); }
inline u32 expand444(u32 v) { return ((v >> 8) & 15) * 0x110000u | ((v >> 4) & 15) * 0x1100u | (v & 15) * 0x11u; }

// Where the indices and the palette of an 8-bit result go: the image's own
// block when the palette fits behind the indices, else a fresh block of the
// fmt-8 rule (small images and exact-size blocks from the loaders).
struct target8 {
  u8* block;
  bool fresh;
  u32 size;
};

bool picktarget8(image* im, target8* t) {
  u64 need = roundup16(u64(im->width) * im->height) + 1024;
  if (need > IMAGE_MAXBYTES) return false;
  t->size = static_cast<u32>(need);
  t->fresh = im->datasize < need;
  t->block = t->fresh ? static_cast<u8*>(image_newblock(im->memory, im->memtype, need, true)) : image_pix8(im);
  return t->block != nullptr;
}

// Indices and palette are in place; adopt the block and size it.
void commit8(image* im, const target8& t, u32 fmt) {
  if (t.fresh) {
    if (im->memtype == IMAGE_MEMTEMP)
      memory_tfree(im->memory, im->pixels);
    else
      memory_free(im->memory, im->pixels);
    im->pixels = t.block;
  }
  im->datasize = t.size;
  im->palette = reinterpret_cast<u32*>(image_pix8(im) + roundup16(u64(im->width) * im->height));
  im->fmt = fmt;
  if (im->memtype == IMAGE_MEMTEMP) memory_tshrink(im->memory, im->pixels, im->datasize + 4095);
}

// Palette reduction over pixels of type T with a colour key. The palette is
// collected first and the pixels are rewritten only once it fits, so a
// 256th colour leaves the image exactly as it was.
template <class T, class K, class C>
bool reduce8(image* im, K key, C colour) {
  if (im->pixels == nullptr) return false;
  const u64 n = u64(im->width) * im->height;
  const T* src = static_cast<const T*>(im->pixels);
  u32* pal = reinterpret_cast<u32*>(memory_getbuf1k(im->memory));
  if (pal == nullptr) return false;
  memset(pal, 0, 1024);
  u32 count = 1;
  pal[0] = colour(src[0]);
  // Where each palette colour sits: keys colour + 1 (0 a free slot; colours
  // have 24 bits) in twice as many slots as a palette has entries, so a
  // photo's colour changes cost a short probe instead of a palette walk.
  u32 slot[512] = {};
  u8 slotindex[512];
  auto probe = [&](u32 c) {
    u32 s = (c * 2654435761u) >> 16 & 511;
    while (slot[s] != 0 && slot[s] != c + 1) s = (s + 1) & 511;
    return s;
  };
  const u32 first = probe(pal[0]);
  slot[first] = pal[0] + 1;
  slotindex[first] = 0;
  auto find = [&](u32 c) -> i32 {
    const u32 s = probe(c);
    return slot[s] != 0 ? slotindex[s] : -1;
  };
  u32 prevkey = key(src[0]);
  for (u64 i = 0; i < n; i++) {
    u32 k = key(src[i]);
    if (k == prevkey) continue;
    prevkey = k;
    u32 c = colour(src[i]);
    const u32 s = probe(c);
    if (slot[s] != 0) continue;
    if (count >= 255) {
      memory_releasebuf1k(im->memory);
      return false;
    }
    slot[s] = c + 1;
    slotindex[s] = static_cast<u8>(count);
    pal[count++] = c;
  }
  target8 t;
  if (!picktarget8(im, &t)) {
    memory_releasebuf1k(im->memory);
    return false;
  }
  // Byte i is written after pixel i is read, so the in-place walk never
  // overtakes its reads.
  prevkey = key(src[0]);
  u8 previdx = 0;
  for (u64 i = 0; i < n; i++) {
    u32 k = key(src[i]);
    if (k != prevkey) {
      prevkey = k;
      previdx = static_cast<u8>(find(colour(src[i])));
    }
    t.block[i] = previdx;
  }
  memcpy(t.block + roundup16(n), pal, 1024);
  memory_releasebuf1k(im->memory);
  commit8(im, t, PIXFMT_8);
  im->palettecount = count;
  return true;
}

bool reduce32(image* im) {
  return reduce8<u32>(
      im, [](u32 p) { return p & 0xFFFFFF; }, [](u32 p) { return p & 0xFFFFFF; });
}

template <class F>
void fixedreduce(image* im, u32 fmt, u32 entries, F index, u32 (*entry)(u32)) {
  if (im->pixels == nullptr) return;
  target8 t;
  if (!picktarget8(im, &t)) return;
  const u64 n = u64(im->width) * im->height;
  const u32* src = image_pix32(im);
  for (u64 i = 0; i < n; i++) t.block[i] = static_cast<u8>(index(src[i]));
  u32* pal = reinterpret_cast<u32*>(t.block + roundup16(n));
  for (u32 i = 0; i < entries; i++) pal[i] = entry(i);
  commit8(im, t, fmt);
}

u32 entry232(u32 i) { return ((i >> 5) * 64) << 16 | (((i >> 2) & 7) * 32) << 8 | (i & 3) * 64; }
u32 entry332(u32 i) { return ((i >> 5) * 32) << 16 | (((i >> 2) & 7) * 32) << 8 | (i & 3) * 64; }

// New dynamic 888-family image of the same size filled by pixel(i); the old
// block is released only once the new one exists.
template <class F>
void expand(image* im, u32 fmt, F pixel) {
  if (im->pixels == nullptr) return;
  image t;
  image_init(&t, im->memory);
  t.width = im->width;
  t.height = im->height;
  t.fmt = fmt;
  t.memtype = IMAGE_MEMDYNAMIC;
  image_alloc(&t, nullptr, nullptr);
  if (t.pixels == nullptr) return;
  const u64 n = u64(im->width) * im->height;
  u32* d = image_pix32(&t);
  for (u64 i = 0; i < n; i++) d[i] = pixel(i);
  memory_free(im->memory, im->pixels);
  struct memory* m = im->memory;
  *im = t;
  im->memory = m;
}

template <class F>
void inplace32(image* im, F f) {
  if (im->pixels == nullptr) return;
  u32* p = image_pix32(im);
  for (u64 i = 0, n = u64(im->width) * im->height; i < n; i++) p[i] = f(p[i]);
}

// 32-bit to 16-bit in the same block; word i is written after pixel i is read.
template <class F>
void narrow16(image* im, u32 fmt, F f) {
  if (im->pixels == nullptr) return;
  const u32* s = image_pix32(im);
  u16* d = image_pix16(im);
  const u64 n = u64(im->width) * im->height;
  for (u64 i = 0; i < n; i++) d[i] = static_cast<u16>(f(s[i]));
  im->datasize = static_cast<u32>(2 * n);
  im->fmt = fmt;
}

}  // namespace

bool image_888to8_temp(image* im) { return im->memtype == IMAGE_MEMTEMP && reduce32(im); }
bool image_888to8_t4(image* im) { return im->memtype == IMAGE_MEMDYNAMIC && reduce32(im); }

bool image_444to8(image* im) {
  return reduce8<u16>(
      im, [](u16 p) { return u32(p) & 0xFFF; }, [](u16 p) { return expand444(p); });
}

void image_888to232(image* im) {
  fixedreduce(
      im, PIXFMT_232, 128,
      [](u32 p) { return (((p >> 16) & 255) >> 6) << 5 | (((p >> 8) & 255) >> 5) << 2 | (p & 255) >> 6; }, entry232);
}

void image_888to332(image* im) {
  fixedreduce(
      im, PIXFMT_332, 256,
      [](u32 p) { return (((p >> 16) & 255) >> 5) << 5 | (((p >> 8) & 255) >> 5) << 2 | (p & 255) >> 6; }, entry332);
}

void image_1to888(image* im) {
  if (im->pixels == nullptr) return;
  const u8* bits = image_pix8(im);
  const u64 w = im->width, ll = im->linelength;
  u32 c0 = im->palette != nullptr ? im->palette[0] : 0x000000;
  u32 c1 = im->palette != nullptr ? im->palette[1] : 0xFFFFFF;
  expand(im, PIXFMT_888, [&](u64 i) {
    u64 x = i % w, y = i / w;
    return (bits[(ll * y) / 8 + x / 8] & (0x80 >> (x % 8))) != 0 ? c1 : c0;
  });
}

void image_8to888(image* im) {
  const u8* idx = image_pix8(im);
  const u32* pal = im->palette;
  expand(im, PIXFMT_888, [&](u64 i) { return pal != nullptr ? pal[idx[i]] : 0; });
}

void image_80to888(image* im) {
  const u8* g = image_pix8(im);
  expand(im, PIXFMT_888, [&](u64 i) { return 0xFF000000u + g[i] * 0x010101u; });
}

void image_565to888(image* im) {
  const u16* s = image_pix16(im);
  expand(im, PIXFMT_888, [&](u64 i) { return from565(s[i]); });
}

void image_565to1888(image* im) {
  const u16* s = image_pix16(im);
  expand(im, PIXFMT_1888, [&](u64 i) { return from565(s[i]) | 0xFF000000u; });
}

void image_565to1565(image* im) {
  const u16* s = image_pix16(im);
  expand(im, PIXFMT_1565, [&](u64 i) { return s[i] + 0xFF000000u; });
}

void image_convert_temp(image* im, u32 fmt, u8 alpha) {
  const u32 from = im->fmt;
  if (image_is32(from)) {
    switch (fmt) {
      case PIXFMT_8: image_888to8_temp(im); return;
      case PIXFMT_232: image_888to232(im); return;
      case PIXFMT_332: image_888to332(im); return;
      case PIXFMT_565: narrow16(im, PIXFMT_565, to565); return;
      case PIXFMT_1888:
        inplace32(im, [alpha](u32 p) { return (p & 0xFFFFFF) | (u32(alpha) << 24); });
        im->alpha = alpha;
        im->cmpfmt = 0;
        im->fmt = PIXFMT_1888;
        return;
      case PIXFMT_4411: image_888to4411(im); return;
      default: return;
    }
  }
  if ((from == PIXFMT_444 || from == PIXFMT_1444 || from == PIXFMT_4444) && fmt == PIXFMT_8)
    image_444to8(im);
  else if (from == PIXFMT_2888 && fmt == PIXFMT_2565)
    narrow16(im, PIXFMT_2565, [](u32 p) {
      u32 v = to565(p);
      return v == 0 ? 1u : v;
    });
  else if (from == PIXFMT_4411 && fmt == PIXFMT_888)
    image_4411to888_temp(im);
}

void image_convert_t4(image* im, u32 fmt) {
  const u32 from = im->fmt;
  const bool to32 = fmt == PIXFMT_888 || fmt == PIXFMT_1888 || fmt == PIXFMT_8888;
  if (image_is32(from)) {
    switch (fmt) {
      case PIXFMT_8: image_888to8_t4(im); return;
      case PIXFMT_80: {
        if (im->pixels == nullptr) return;
        const u32* s = image_pix32(im);
        u8* d = image_pix8(im);
        const u64 n = u64(im->width) * im->height;
        for (u64 i = 0; i < n; i++)
          d[i] = static_cast<u8>((((s[i] >> 16) & 255) + ((s[i] >> 8) & 255) + (s[i] & 255)) / 3);
        im->datasize = static_cast<u32>(n);
        im->fmt = PIXFMT_80;
        return;
      }
      case PIXFMT_565: narrow16(im, PIXFMT_565, to565); return;
      case PIXFMT_888: im->fmt = PIXFMT_888; return;
      case PIXFMT_1565:
        inplace32(im, [](u32 p) { return 0xFF000000u + to565(p); });
        im->fmt = PIXFMT_1565;
        return;
      case PIXFMT_1888:
        inplace32(im, [](u32 p) { return p | 0xFF000000u; });
        im->fmt = PIXFMT_1888;
        return;
      default: return;
    }
  }
  if (from == PIXFMT_1 && to32)
    image_1to888(im);
  else if (from == PIXFMT_8 && to32)
    image_8to888(im);
  else if (from == PIXFMT_80 && to32)
    image_80to888(im);
  else if (from == PIXFMT_565 && fmt == PIXFMT_888)
    image_565to888(im);
  else if (from == PIXFMT_565 && fmt == PIXFMT_1888)
    image_565to1888(im);
  else if (from == PIXFMT_565 && fmt == PIXFMT_1565)
    image_565to1565(im);
  else if (from == PIXFMT_4411 && fmt == PIXFMT_888)
    image_4411to888_t4(im);
}

void image_convertto(image* im, u32 fmt, u8 alpha) {
  if (im->fmt == fmt) return;
  if (im->memtype == IMAGE_MEMTEMP)
    image_convert_temp(im, fmt, alpha);
  else if (im->memtype == IMAGE_MEMDYNAMIC)
    image_convert_t4(im, fmt);
  else
    dbg_printf_i("image convert memtype=%d !!\n", static_cast<i32>(im->memtype));
  if (im->fmt != fmt)
    dbg_printf_iii("image error converting %d => %d, mt=%d\n", static_cast<i32>(im->fmt), static_cast<i32>(fmt),
                   static_cast<i32>(im->memtype));
}
