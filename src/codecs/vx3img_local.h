// vx3img local: what the vx3 image coders share between their files.
#pragma once
#include <cstring>

#include "codecs/vx3img.h"

// Width and height of a file of at least the header's length.
inline bool vx3img_begin(const u8* file, u32 len, u32* w, u32* h) {
  if (file == nullptr || len < VX3IMG_HEADER) return false;
  *w = vx3img_get16(file, 8);
  *h = vx3img_get16(file, 10);
  return true;
}

// Room for need more bytes between o and end.
inline bool vx3img_room(const u8* o, const u8* end, u64 need) { return o <= end && need <= u64(end - o); }

// Bytes of a 32-bit 888-style block with rows up to rows.
inline u64 vx3img_bytes32(u32 w, u64 rows) { return u64(w) * rows * 4; }

// Copies row y (4 * w bytes) over rows y + 1 .. last (inclusive).
void vx3img_copyrow(u32* pixels, u32 w, u32 y, u32 last);

// The failure line of a save.
void vx3img_saveerror(u32 w, u32 h, u32 fmt, u32 cmpfmt);

// A fresh header: cleared, then the magic, the marks, the type and the size;
// false when the output cannot hold it.
inline bool vx3img_startheader(u8* out, u32 cap, u32 type, u32 w, u32 h) {
  if (cap < VX3IMG_HEADER) return false;
  memset(out, 0, VX3IMG_HEADER);
  memcpy(out, "vx3 \xCD\xEF", 6);
  vx3img_put16(out, 6, type);
  vx3img_put16(out, 8, w);
  vx3img_put16(out, 10, h);
  return true;
}
