// bmp: 24-bit rows from the pixel-data offset, bottom-up or top-down.
#include "codecs/bmp.h"

#include <cstring>

#include "runtime/dbg.h"

void bmp_init(bmpreader* r, struct memory* m) {
  memset(r, 0, sizeof(*r));
  r->memory = m;
}

// The old pointer is read as the argument before bmp_init clears the struct, so it survives and
// the reader can be used again.
void bmp_free(bmpreader* r) { bmp_init(r, r->memory); }

namespace {

inline u32 le16(const u8* p) { return u32(p[0]) | u32(p[1]) << 8; }
inline u32 le32(const u8* p) { return le16(p) | le16(p + 2) << 16; }

struct bmplayout {
  u32 w, h;
  bool topdown;
  u32 offset;  // first stored row
  u32 rowlen;
};

// Checks the headers and works out where the rows lie, for both public calls. Fields of l may be
// partly set on false, so use them only after true.
bool layout(const u8* d, u32 len, bmplayout* l) {
  if (d == nullptr || len < 18) {
    dbg_printf_i("bmp file of %d bytes: no header\n", static_cast<i32>(d != nullptr ? len : 0));
    return false;
  }
  if (d[0] != 'B' || d[1] != 'M') {
    dbg_println("bmp signature missing");
    return false;
  }
  // OS/2's core header keeps 16-bit sizes where the others have 32 bits and
  // the bit count at another place: read as the others, its fields are noise.
  if (le32(d + 14) == 12) {
    dbg_println("bmp os/2 core header (12 bytes) refused");
    return false;
  }
  // 54 is the 14-byte file header plus the 40-byte info header, so the field reads below stay
  // inside the data.
  if (len < 54) {
    dbg_printf_i("bmp file of %d bytes: no info header\n", static_cast<i32>(len));
    return false;
  }
  const i32 w = static_cast<i32>(le32(d + 18)), h = static_cast<i32>(le32(d + 22));
  const u32 bits = le16(d + 28), compression = le32(d + 30);
  l->topdown = h < 0;
  // Widened before the negation, since -2^31 has no positive counterpart in 32 bits.
  const i64 absh = h < 0 ? -i64(h) : h;
  if (bits != 24 || compression != 0) {
    dbg_printf_ii("bmp refused bits=%d compression=%d\n", static_cast<i32>(bits), static_cast<i32>(compression));
    return false;
  }
  if (w < 1 || w > 65535 || absh < 1 || absh > 65535) {
    dbg_printf_ii("bmp size %dx%d refused\n", w, h);
    return false;
  }
  l->w = static_cast<u32>(w);
  l->h = static_cast<u32>(absh);
  // Stored rows are padded to a multiple of 4 bytes: width 5 gives 15 bytes, rounded up to 16.
  l->rowlen = (3 * l->w + 3) & ~3u;
  l->offset = le32(d + 10);
  // Summed in 64 bits: the largest accepted size needs 196608 * 65535 bytes, which would wrap in
  // 32.
  if (u64(l->offset) + u64(l->rowlen) * l->h > len) {
    dbg_println("bmp rows past the end");
    return false;
  }
  return true;
}

}  // namespace

bool bmp_readinfo(bmpreader*, const u8* data, u32 length, u32* width, u32* height) {
  bmplayout l;
  if (!layout(data, length, &l)) return false;
  *width = l.w;
  *height = l.h;
  return true;
}

bool bmp_decode24(bmpreader*, u32* pixels, const u8* data, u32* width, u32* height, u32 length) {
  bmplayout l;
  if (!layout(data, length, &l)) return false;
  for (u32 r = 0; r < l.h; r++) {
    const u8* src = data + l.offset + u64(r) * l.rowlen;
    // Bottom-up files store the last row first: with h = 3, stored row 0 goes to output row 2.
    u32* dst = pixels + u64(l.topdown ? r : l.h - 1 - r) * l.w;
    // Stored order is blue, green, red: bytes 10 20 30 (hex) become 0x00302010.
    for (u32 x = 0; x < l.w; x++) dst[x] = u32(src[3 * x]) | u32(src[3 * x + 1]) << 8 | u32(src[3 * x + 2]) << 16;
  }
  *width = l.w;
  *height = l.h;
  return true;
}
