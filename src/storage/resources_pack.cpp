// Builds archive images. Only the build uses it (tools/respack), but it lives
// in the library so the reader's tests pack their own fixtures with the very
// same code.
#include <cstring>

#include "runtime/memory.h"
#include "runtime/str.h"
#include "storage/resources.h"
#include "storage/vx3header.h"
#include "storage/zstream.h"

namespace {

void wr32(u8* p, u32 v) {
  p[0] = static_cast<u8>(v);
  p[1] = static_cast<u8>(v >> 8);
  p[2] = static_cast<u8>(v >> 16);
  p[3] = static_cast<u8>(v >> 24);
}

// Every name and data block is followed by at least one zero byte.
u64 padded(u64 len) { return (len + 4) & ~3ull; }

}  // namespace

u8* resources_pack(memory* m, const resinput* entries, u32 count, u32* outlen) {
  *outlen = 0;
  if (count > 0xFFFF) return nullptr;
  zstream zs;
  zstream_init(&zs, m);
  // Compress first: the layout needs every stored length.
  u8** streams = static_cast<u8**>(memory_allocz(m, (count + 1) * sizeof(u8*)));
  u32* lens = static_cast<u32*>(memory_allocz(m, (count + 1) * sizeof(u32)));
  u64 total = 32 + static_cast<u64>(count) * 16;
  for (u32 i = 0; i < count; i++) total += padded(str_len(entries[i].name));
  for (u32 i = 0; i < count; i++) {
    lens[i] = entries[i].len;
    zstream_reset(&zs);
    u32 n = entries[i].len;
    u8* s = n ? deflate_compress(&zs, entries[i].data, &n) : nullptr;
    if (s && n < entries[i].len) {
      streams[i] = s;
      lens[i] = n;
    } else if (s) {
      memory_tfree(m, s);
    }
    total += padded(lens[i]);
  }
  u8* out = nullptr;
  if (total <= 0x7FFFFFFF) out = static_cast<u8*>(memory_allocz(m, static_cast<u32>(total)));
  if (out) {
    vx3header h;
    vx3header_set(&h, VX3_TYPE_ARCHIVE);
    std::memcpy(out, &h, sizeof h);
    wr32(out + 8, count);
    u64 pos = 32 + static_cast<u64>(count) * 16;
    for (u32 i = 0; i < count; i++) {
      u32 n = str_len(entries[i].name);
      wr32(out + 32 + i * 16, static_cast<u32>(pos));
      std::memcpy(out + pos, entries[i].name, n);
      pos += padded(n);
    }
    for (u32 i = 0; i < count; i++) {
      u8* e = out + 32 + i * 16;
      wr32(e + 4, static_cast<u32>(pos));
      wr32(e + 8, lens[i]);
      wr32(e + 12, streams[i] ? entries[i].len : 0);
      const u8* src = streams[i] ? streams[i] : entries[i].data;
      if (lens[i]) std::memcpy(out + pos, src, lens[i]);
      pos += padded(lens[i]);
    }
    *outlen = static_cast<u32>(total);
  }
  for (u32 i = 0; i < count; i++)
    if (streams[i]) memory_tfree(m, streams[i]);
  memory_free(m, streams);
  memory_free(m, lens);
  return out;
}
