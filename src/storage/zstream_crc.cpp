// CRC-32 (the polynomial of zlib's gzip and PNG, reflected) over bytes. Unlike
// Adler-32 it changes with every change of up to 32 bits, wherever they lie,
// and with small changes that cancel in a sum: a tag that must change
// whenever its bytes do is made of it.
#include "storage/zstream.h"

namespace {

struct zstream_crctable {
  u32 v[256];
  constexpr zstream_crctable() : v() {
    for (u32 n = 0; n < 256; n++) {
      u32 c = n;
      for (u32 k = 0; k < 8; k++) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      v[n] = c;
    }
  }
};

constexpr zstream_crctable zstream_crcs;

}  // namespace

u32 zstream_crc32(u32 crc, const u8* data, u32 len) {
  crc = ~crc;
  for (u32 i = 0; i < len; i++) crc = zstream_crcs.v[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}
