// Vector lists as vx3 files of type 39: the 32-byte header (dimension at 8
// and 10, word count at 12) and the words, all little-endian.
#include <string.h>

#include "graphics/vector.h"
#include "runtime/memory.h"
#include "storage/fileutil.h"
#include "storage/vx3header.h"

namespace {

void put16(u8* p, u32 v) {
  p[0] = static_cast<u8>(v);
  p[1] = static_cast<u8>(v >> 8);
}
void put32(u8* p, u32 v) {
  put16(p, v);
  put16(p + 2, v >> 16);
}
// The result is u32 before get32 shifts it by 16, so a high byte of 0x80 or more never reaches a
// sign bit.
u32 get16(const u8* p) { return p[0] | (p[1] << 8); }
u32 get32(const u8* p) { return get16(p) | (get16(p + 2) << 16); }

}  // namespace

// On success the caller owns the buffer and gives it back with memory_tfree, as vector_savevx3
// does; on failure len is 0.
u8* vector_savevx3mem(vectorgraphic* v, u32* len) {
  u32 n = 32 + 4 * v->used;
  u8* out = static_cast<u8*>(memory_tmallocz(v->memory, n));
  if (out == nullptr) {
    *len = 0;
    return nullptr;
  }
  vx3header h;
  vx3header_set(&h, VX3_TYPE_VECTOR);
  memcpy(out, &h, 6);
  put16(out + 6, VX3_TYPE_VECTOR);
  put16(out + 8, static_cast<u32>(v->bdimw));
  put16(out + 10, static_cast<u32>(v->bdimh));
  // The count is split low half first, so get32 at 12 reads it back whole: 70000 is stored as 4464
  // and 1.
  put16(out + 12, v->used & 0xFFFF);
  put16(out + 14, v->used >> 16);
  for (u32 i = 0; i < v->used; i++) put32(out + 32 + 4 * i, v->words[i]);
  *len = n;
  return out;
}

bool vector_savevx3(vectorgraphic* v, const char* path) {
  u32 len;
  u8* data = vector_savevx3mem(v, &len);
  if (data == nullptr) return false;
  bool ok = file_write(path, data, len);
  memory_tfree(v->memory, data);
  return ok;
}

bool vector_loadvx3mem(vectorgraphic* v, const u8* data, u32 len) {
  if (data == nullptr || len < 32 || !vx3header_is(data, len, VX3_TYPE_VECTOR)) return false;
  u32 count = get32(data + 12);
  // Widened to 64 bits so that a huge count cannot wrap past the length test; 3 words need 44
  // bytes, and extra bytes are accepted.
  if (count > VECTOR_MAXWORDS || 32 + 4 * static_cast<u64>(count) > len) return false;
  // Rounded up to a multiple of 256: 1 gives 256, 257 gives 512, and 0 stays 0, which leaves words
  // null.
  u32 cap = (count + 255) & ~255u;
  u32* words = nullptr;
  if (cap != 0) {
    words = static_cast<u32*>(memory_alloc(v->memory, cap * 4));
    if (words == nullptr) return false;
    for (u32 i = 0; i < count; i++) words[i] = get32(data + 32 + 4 * i);
  }
  // The old list goes only once nothing further can fail, so a false return leaves v as it was.
  if (v->words != nullptr) memory_free(v->memory, v->words);
  v->words = words;
  v->used = count;
  v->capacity = cap;
  v->bdimw = static_cast<i32>(get16(data + 8));
  v->bdimh = static_cast<i32>(get16(data + 10));
  return true;
}

// Unlike vector_loadvx3mem, this resets v even when the load then fails.
bool vector_loadvx3(vectorgraphic* v, const char* path) {
  vector_reset(v);
  u32 len = 0;
  char* data = file_loadlen(v->memory, path, &len);
  if (data == nullptr) return false;
  bool ok = vector_loadvx3mem(v, reinterpret_cast<const u8*>(data), len);
  memory_tfree(v->memory, data);
  return ok;
}
