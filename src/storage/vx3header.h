// vx3header: the 8-byte start shared by the system's own file formats. The
// type number says which reader a file belongs to.
#pragma once
#include <string.h>

#include "runtime/types.h"

enum : u16 {
  VX3_TYPE_TREESTORE = 0x25,
  VX3_TYPE_ARCHIVE = 0x26,
  VX3_TYPE_IMAGEFIRST = 10,
  VX3_TYPE_IMAGELAST = 26,
  VX3_TYPE_VECTOR = 39,
  VX3_TYPE_FONT = 40,
};

struct vx3header {
  char magic[4];  // "vx3 "
  u8 mark1;       // 0xCD
  u8 mark2;       // 0xEF
  u16 type;       // little-endian
};
static_assert(sizeof(vx3header) == 8, "vx3header is 8 bytes");

inline void vx3header_set(vx3header* h, u16 type) {
  memcpy(h->magic, "vx3 ", 4);
  h->mark1 = 0xCD;
  h->mark2 = 0xEF;
  h->type = type;
}

// Readers look at bytes 0 to 6 only: files written with a high type byte
// set must keep opening.
inline bool vx3header_is(const void* bytes, u32 len, u16 type) {
  const u8* b = static_cast<const u8*>(bytes);
  return len >= 8 && memcmp(b, "vx3 ", 4) == 0 && b[4] == 0xCD && b[5] == 0xEF && b[6] == (type & 0xFF);
}
