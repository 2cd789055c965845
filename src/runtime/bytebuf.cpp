#include "runtime/bytebuf.h"

#include <cstring>

#include "runtime/dbg.h"
#include "runtime/memory.h"

void bytebuf_construct(bytebuf*) {}

void bytebuf_init(bytebuf* b, memory* m) {
  *b = bytebuf{};
  b->memory = m;
}

void bytebuf_destruct(bytebuf* b) {
  if (b->data != nullptr) memory_tfree(b->memory, b->data);
  memory* m = b->memory;
  *b = bytebuf{};
  b->memory = m;
}

void bytebuf_free(bytebuf* b) { bytebuf_destruct(b); }

// Makes room for n more bytes, growing by n + extra. A size beyond 32 bits is refused rather
// than wrapped, which would leave a buffer smaller than the bytes written into it.
static bool reserve(bytebuf* b, u32 n, u32 extra) {
  if (u64(b->used) + n <= b->cap) return true;
  u64 cap = u64(b->cap) + n + extra;
  if (cap > 0xFFFFFFFFu) {
    dbg_println("bytebuf too large");
    return false;
  }
  void* p = b->data == nullptr ? memory_tmalloc(b->memory, u32(cap)) : memory_trealloc(b->memory, b->data, u32(cap));
  if (p == nullptr) return false;
  b->data = static_cast<u8*>(p);
  b->cap = u32(cap);
  return true;
}

void bytebuf_add(bytebuf* b, const void* bytes, u32 n) {
  if (!reserve(b, n, 60000)) return;
  if (n != 0) memcpy(b->data + b->used, bytes, n);
  b->used += n;
}

void bytebuf_add2bytes(bytebuf* b, u8 first, u8 second) {
  if (!reserve(b, 2, 60000)) return;
  b->data[b->used++] = first;
  b->data[b->used++] = second;
}

void bytebuf_addbyte(bytebuf* b, u8 v) {
  if (!reserve(b, 1, 60000)) return;
  b->data[b->used++] = v;
}

u8* bytebuf_detach(bytebuf* b, u32* length) {
  u8* p = b->data;
  *length = b->used;
  b->data = nullptr;
  b->used = 0;
  b->cap = 0;
  return p;
}
