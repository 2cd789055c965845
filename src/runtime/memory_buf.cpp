// memory: the 1 KB scratch-buffer stack, pools and the growth of tables.
#include <cstring>

#include "runtime/memory.h"
#include "runtime/str.h"

// A poolblock lies at the front of its own pages: 8 + 4 + 4 + 8 + 8 = 32 bytes with 64-bit
// pointers. If it grows, this must grow too, or the first piece would overlap it.
#define POOL_HEADER 32
#define POOL_PAGE 4096u

char* memory_getbuf1k(memory* m) {
  // The stack grows by two buffers when all are out. Only the pointer table moves, so buffers
  // already handed out keep their addresses.
  if (m->buf1kinuse >= static_cast<i32>(m->buf1kcount)) {
    u32 count = m->buf1kcount + 2;
    char** tab = static_cast<char**>(memory_getmem(m, count * 8, 1));
    if (tab == nullptr) return nullptr;
#ifdef ZIDIR3_MALLOC_MEMORY
    // Two blocks, so that running past one buffer is seen.
    char* a = static_cast<char*>(memory_getmem(m, 1024, 0));
    char* b = a != nullptr ? static_cast<char*>(memory_getmem(m, 1024, 0)) : nullptr;
#else
    char* a = static_cast<char*>(memory_getmem(m, 2048, 0));
    char* b = a != nullptr ? a + 1024 : nullptr;
#endif
    if (b == nullptr) {
      memory_freeblock(m, tab);
      return nullptr;
    }
    if (m->buf1k != nullptr) memcpy(tab, m->buf1k, static_cast<size_t>(m->buf1kcount) * sizeof(char*));
    tab[count - 2] = a;
    tab[count - 1] = b;
    char** old = m->buf1k;
    m->buf1k = tab;
    m->buf1kcount = count;
    if (old != nullptr) memory_freeblock(m, old);
  }
  return m->buf1k[m->buf1kinuse++];
}

// Takes no pointer: the buffer taken last is the one released, so nested users must release in
// reverse order. A release with none out does nothing.
void memory_releasebuf1k(memory* m) {
  if (m->buf1kinuse > 0) m->buf1kinuse--;
}

void pool_construct(pool*) {}

void pool_init(pool* p, memory* m) {
  memset(p, 0, sizeof(*p));
  p->mem = m;
}

// s must already be rounded to 8 and fit behind the header. Only the header is added to p->used
// here; the caller adds s.
static void* pool_newblock(pool* p, u32 pages, u32 s, poolblock* first) {
  u64 bytes = static_cast<u64>(pages) * POOL_PAGE;
  if (bytes > 0xFFFFF000ull) return nullptr;
  poolblock* b = static_cast<poolblock*>(memory_alloc(p->mem, static_cast<u32>(bytes)));
  if (b == nullptr) return nullptr;
  b->base = b;
  b->used = POOL_HEADER + s;
  b->free = static_cast<u32>(bytes) - POOL_HEADER - s;
  b->first = first != nullptr ? first : b;
  b->next = nullptr;
  p->cur = b;
  p->used += POOL_HEADER;
  return reinterpret_cast<u8*>(b) + POOL_HEADER;
}

static inline u32 pool_pagesfor(u32 s) {
  // The header counts too: 4064 bytes fit one page, 4072 need two.
  return static_cast<u32>((static_cast<u64>(s) + POOL_HEADER + POOL_PAGE - 1) / POOL_PAGE);
}

void* pool_alloc(pool* p, u32 size) {
  // Rounded to 8, not 4: pieces hold pointers and 64-bit values. A piece
  // of 0 bytes takes 8 like one of 1, so that it has an address of its own.
  if (size == 0) size = 1;
  u64 s64 = (static_cast<u64>(size) + 7) & ~static_cast<u64>(7);
  if (s64 > 0xFFFFF000ull - POOL_HEADER) return nullptr;
  u32 s = static_cast<u32>(s64);
  if (p->cur == nullptr) {
    // Whole pages only: a blocksize of 10000 gives 2. With blocksize 0 the piece alone decides the
    // size.
    u32 min = p->blocksize / POOL_PAGE;
    if (p->firstpages < min) p->firstpages = min;
    u32 pages = p->firstpages;
    if (pages < pool_pagesfor(s)) pages = pool_pagesfor(s);
    void* r = pool_newblock(p, pages, s, nullptr);
    if (r != nullptr) p->used += s;
    return r;
  }
  poolblock* b = p->cur;
  // The current block is tried first, then the chain from its start, so that room left in earlier
  // blocks gets used.
  if (s > b->free) {
    b = p->cur->first;
    while (b != nullptr && s > b->free) b = b->next;
  }
  if (b == nullptr) {
    poolblock* last = p->cur;
    while (last->next != nullptr) last = last->next;
    u32 pages = p->blocksize / POOL_PAGE;
    if (pages < pool_pagesfor(s)) pages = pool_pagesfor(s);
    void* r = pool_newblock(p, pages, s, last->first);
    if (r == nullptr) return nullptr;
    // pool_newblock has already made the new block p->cur, so this hangs it on the end of the
    // chain, where pool_freeall will reach it.
    last->next = p->cur;
    p->used += s;
    return r;
  }
  p->cur = b;
  void* r = reinterpret_cast<u8*>(b) + b->used;
  b->used += s;
  b->free -= s;
  p->used += s;
  return r;
}

void* pool_alloczero(pool* p, u32 size) {
  void* r = pool_alloc(p, size);
  // Clears the bytes asked for, not the rounding: of a 5-byte piece's 8 bytes, 3 keep their old
  // content.
  if (r != nullptr) memset(r, 0, size);
  return r;
}

char* pool_strdup(pool* p, const char* text) {
  if (text == nullptr) return nullptr;
  u32 n = str_len(text);
  char* r = static_cast<char*>(pool_alloc(p, n + 1));
  if (r != nullptr) str_copy(r, text, n);
  return r;
}

u16* pool_wstrdup(pool* p, const u16* text) {
  if (text == nullptr) return nullptr;
  u32 n = str_wlen(text);
  u16* r = static_cast<u16*>(pool_alloc(p, (n + 1) * 2));
  if (r != nullptr) str_wcopy(r, text, n);
  return r;
}

void pool_freeall(pool* p) {
  if (p->mem == nullptr) return;
  memory* m = p->mem;
  poolblock* b = p->cur != nullptr ? p->cur->first : nullptr;
  while (b != nullptr) {
    // Read before the free, since the link lies inside the block being freed.
    poolblock* next = b->next;
    memory_free(m, b);
    b = next;
  }
  // blocksize and firstpages go back to 0 as well; the pool can be used again, but a caller
  // wanting larger blocks must set them anew.
  memset(p, 0, sizeof(*p));
  p->mem = m;
}

bool memory_growtable(memory* m, void** table, u32 count, u32 newcount, u32 size) {
  if (newcount <= count) return true;
  u64 bytes = static_cast<u64>(newcount) * size;
  if (bytes > 0x7FFFFFFFu) return false;
  void* t = *table == nullptr ? memory_allocz(m, static_cast<u32>(bytes))
                              : memory_realloc(m, *table, static_cast<u32>(bytes));
  if (t == nullptr) return false;
  u64 old = static_cast<u64>(count) * size;
  // Growing 4 entries of 16 bytes to 8 keeps the first 64 bytes and zeroes the next 64. The caller
  // updates its own count.
  memset(static_cast<u8*>(t) + old, 0, static_cast<size_t>(bytes - old));
  *table = t;
  return true;
}
