// vx3img save: the writer's choice of type from the image's format, save mode
// (cmpfmt) and quality, and the whole save into a bounded buffer.
#include <cstdint>
#include <cstring>

#include "codecs/dct.h"
#include "codecs/vx3img_local.h"
#include "image/image.h"
#include "storage/vx3header.h"

// Saves a picture: vx3img_choosetype turns pixel format, save mode and quality into a type number,
// and vx3img_savevx3 lays down a header with the sizes, hands the pixels to that type's writer and
// reports the length. Type 0 means that no type fits, and the save is then refused. The quality
// handed back may be a default in place of 0, and the writers of types 10 and 26 receive it.
// vx3img_maxsize gives an upper bound for sizing a buffer; the save itself does not consult it and
// relies on cap.
u32 vx3img_choosetype(u32 fmt, u8 cmpfmt, u32 quality, u32* usequality) {
  u32 q = quality;
  u32 type = 0;
  switch (cmpfmt) {
    case 1:
      if (q == 0) q = 90;
      if (fmt == PIXFMT_888 || fmt == PIXFMT_1888 || fmt == PIXFMT_8888) type = 10;
      break;
    case 0:
      // A quality of 0 asks for the default, here 100, which leads a PIXFMT_888 picture to type
      // 11.
      if (q == 0) q = 100;
      if (fmt == PIXFMT_8) type = 25;
      // The bands are 90 and up, 80 to 89, 50 to 79, and below 50; a quality of 85 gives type 12.
      if (fmt == PIXFMT_888) type = q > 89 ? 11 : q >= 80 ? 12 : q >= 50 ? 13 : 14;
      if (fmt == PIXFMT_1888) type = 16;
      if (fmt == PIXFMT_2888) type = 23;
      if (fmt == PIXFMT_8888) type = 15;
      break;
    case 2:
      if (fmt == PIXFMT_888) type = 20;
      break;
    case 3: type = 25; break;
    default: break;
  }
  // These formats get their type whatever the save mode, except in mode 3, which has already
  // settled on 25.
  if (type == 0) {
    if (fmt == PIXFMT_2565) type = 24;
    if (fmt == PIXFMT_4411) {
      // In modes 0 and 1 a quality of 0 was replaced above, so this default serves the remaining
      // modes.
      if (q == 0) q = 90;
      type = 26;
    }
    if (fmt == PIXFMT_565) type = 21;
  }
  *usequality = q;
  return type;
}

u64 vx3img_maxsize(u32 type, u32 width, u32 height, u32 datasize) {
  const u64 w = width, h = height;
  // The same worst case that writerows reserves. If the two part, a buffer of this size may be
  // refused during the write.
  const u64 bytecode = w * 3 / 2 + 2;  // one channel of one row
  const u64 dctblocks = u64(dct_blockcount(width, height)) + 2 * u64(dct_blockcount(width / 2, height / 2));
  u64 data = 0;
  switch (type) {
    case 10: data = u64(dct_blockcount(width, height)) * 3 * 128; break;
    case 11:
    case 16:
    case 23: data = h * 3 * bytecode; break;
    case 15: data = h * 4 * bytecode; break;
    case 21:
    case 24: data = h * 2 * bytecode; break;
    case 12:
    case 13:
    // One byte per value at worst. Types 13 and 14 code fewer rows, so for them this is generous.
    case 14: data = h * 3 * w; break;
    case 18:
    case 26: data = dctblocks * 128; break;
    // Every row in byte code (pair partners past the height included), the
    // nibble passes, and a 1024-byte gap before each later pass.
    case 19: data = (h + 8) * 3 * bytecode + 4 * 1024; break;
    case 20: data = (h + 8) * 3 * bytecode + 2 * (h / 4 + 2) * 3 * w + 5 * 1024; break;
    // Depends on the raw byte count alone, since type 25 does not code by rows.
    case 25: data = u64(datasize) * 3 / 2 + 2; break;
    default: return 0;
  }
  return VX3IMG_HEADER + data;
}

bool vx3img_savevx3(vx3imgcodec* c, u32 datasize, u8* out, u32 cap, u32* outlen, const void* pixels, u32 width,
                    u32 height, u32 fmt, u8 cmpfmt, u32 quality, const u32* palette, u8 alpha) {
  *outlen = 0;
  u32 q = 0;
  const u32 type = vx3img_choosetype(fmt, cmpfmt, quality, &q);
  // The header holds 16-bit sizes (and type 25 a 16-bit format): a larger
  // picture cannot be stored, nor a format that would load as another.
  if (out == nullptr || cap < VX3IMG_HEADER || type == 0 || width > 0xFFFF || height > 0xFFFF ||
      (type == 25 && fmt > 0xFFFF)) {
    // Even a refused save leaves a cleared header with the sizes, provided the buffer can hold
    // one; outlen stays 0.
    if (out != nullptr && cap >= VX3IMG_HEADER) {
      memset(out, 0, VX3IMG_HEADER);
      vx3header_set(reinterpret_cast<vx3header*>(out), 0);
      vx3img_put16(out, 8, width);
      vx3img_put16(out, 10, height);
    }
    vx3img_saveerror(width, height, fmt, cmpfmt);
    return false;
  }
  memset(out, 0, VX3IMG_HEADER);
  vx3header_set(reinterpret_cast<vx3header*>(out), 0);
  vx3img_put16(out, 8, width);
  vx3img_put16(out, 10, height);
  // One buffer seen three ways; the type decides which view its writer gets.
  const u32* p32 = static_cast<const u32*>(pixels);
  const u16* p16 = static_cast<const u16*>(pixels);
  const u8* p8 = static_cast<const u8*>(pixels);
  const u32 w = width, h = height;
  u32 len = 0;
  bool ok = false;
  switch (type) {
    case 10: ok = vx3img_write10(c, out, cap, &len, p32, w, h, q); break;
    case 11: ok = vx3img_write11(c, out, cap, &len, p32, w, h); break;
    case 12: ok = vx3img_write12(c, out, cap, &len, p32, w, h); break;
    case 13: ok = vx3img_write13(c, out, cap, &len, p32, w, h); break;
    case 14: ok = vx3img_write14(c, out, cap, &len, p32, w, h); break;
    case 15: ok = vx3img_write15(c, out, cap, &len, p32, w, h); break;
    case 16: ok = vx3img_write16(c, out, cap, &len, p32, w, h, alpha); break;
    case 20: ok = vx3img_write20(c, out, cap, &len, p32, w, h); break;
    case 21: ok = vx3img_write21(c, out, cap, &len, p16, w, h); break;
    case 23: ok = vx3img_write23(c, out, cap, &len, p32, w, h, alpha); break;
    case 24: ok = vx3img_write24(c, out, cap, &len, p16, w, h, alpha); break;
    case 26: ok = vx3img_write26(c, out, cap, &len, p8, w, h, q); break;
    case 25: {
      // Only a palette inside the raw block can be found again from its offset.
      const uintptr_t base = reinterpret_cast<uintptr_t>(pixels), at = reinterpret_cast<uintptr_t>(palette);
      // Offset 0 stands for no palette, so a palette at the very start of the block counts as
      // none. A palette 0x400 bytes into a block of 0x800 gives 0x400.
      const u32 off = palette != nullptr && at > base && at - base < datasize ? static_cast<u32>(at - base) : 0;
      ok = vx3img_write25(c, out, cap, &len, p8, w, h, datasize, off, fmt, alpha);
      break;
    }
    default: break;
  }
  if (!ok) {
    // The writer may have stored a type and parameters before it failed. Clearing from offset 6
    // removes them, and the sizes are put back because they lie in the cleared part.
    memset(out + 6, 0, VX3IMG_HEADER - 6);
    vx3img_put16(out, 8, width);
    vx3img_put16(out, 10, height);
    vx3img_saveerror(width, height, fmt, cmpfmt);
    return false;
  }
  *outlen = len;
  return true;
}
