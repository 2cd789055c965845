// memory: object creation and destruction, blocks, release and resizing.
#include "runtime/memory.h"

#include "runtime/os/os_system.h"

std::atomic<u32> memory_totalpages{0};
std::atomic<u32> memory_peakpages{0};

// Placeholder bodies until the page-based manager lands.
#include <cstdlib>
#include <cstring>

void memory_create(memory* m) { memset(m, 0, sizeof(*m)); }
memory* memory_new() { return static_cast<memory*>(calloc(1, sizeof(memory))); }
void memory_freemem(memory*) {}
void* memory_getmem(memory*, u32 size, u8) { return malloc(size ? size : 1); }
void* memory_alloc(memory* m, u32 size) { return memory_getmem(m, size, 1); }
void* memory_allocz(memory*, u32 size) { return calloc(1, size ? size : 1); }
void* memory_allocstatic(memory* m, u32 size) { return memory_getmem(m, size, 0); }
void* memory_allocstaticz(memory* m, u32 size) { return memory_allocz(m, size); }
char* memory_strdup(memory*, const char* text) { return strndup(text, 999); }
void memory_free(memory*, void* p) { free(p); }
void* memory_realloc(memory*, void* p, u32 size) { return realloc(p, size); }
void memory_fill32(memory*, void* dst, u32 value, u32 count) {
  for (u32 i = 0; i < count; i++) memcpy(static_cast<u8*>(dst) + 4 * i, &value, 4);
}
void memory_fill16(memory*, void* dst, u16 value, u32 count) {
  for (u32 i = 0; i < count; i++) memcpy(static_cast<u8*>(dst) + 2 * i, &value, 2);
}
void memory_fill8(memory*, void* dst, u8 value, u32 count) { memset(dst, value, count); }
void memory_zero(memory*, void* dst, u32 count) { memset(dst, 0, count); }
void memory_freeblock(memory*, void* p) { free(p); }
bool memory_addused(memory*, void*, u32) { return true; }
bool memory_growinplace(memory*, void*, u32) { return false; }
void memory_tidyempty(memory*) {}
char* memory_getbuf1k(memory*) { return static_cast<char*>(malloc(1024)); }
void memory_releasebuf1k(memory*) {}
void* memory_tmalloc(memory*, u32 size) { return malloc(size ? size : 1); }
void* memory_tmallocz(memory*, u32 size) { return calloc(1, size ? size : 1); }
void memory_tfree(memory*, void* p) { free(p); }
void* memory_trealloc(memory*, void* p, u32 size) { return realloc(p, size); }
void memory_tpurge(memory*) {}
void memory_tshrink(memory*, void*, u32) {}
void memory_compactmem(memory*) {}
void memory_debugmem(memory*, strbuf*) {}
void memory_logdebugmem(memory*) {}
const char* memory_check(memory*) { return nullptr; }
void pool_construct(pool*) {}
void pool_init(pool* p, memory* m) { memset(p, 0, sizeof(*p)); p->mem = m; }
void* pool_alloc(pool*, u32 size) { return malloc(size ? size : 1); }
void* pool_alloczero(pool*, u32 size) { return calloc(1, size ? size : 1); }
char* pool_strdup(pool*, const char* text) { return text ? strdup(text) : nullptr; }
u16* pool_wstrdup(pool*, const u16* text) {
  if (!text) return nullptr;
  u32 n = 0;
  while (text[n]) n++;
  u16* r = static_cast<u16*>(malloc((n + 1) * 2));
  memcpy(r, text, (n + 1) * 2);
  return r;
}
void pool_freeall(pool* p) { memory* m = p->mem; memset(p, 0, sizeof(*p)); p->mem = m; }
