// bytering: a byte ring that takes chunks of any size and gives back lines.
#include <cstring>

#include "runtime/dbg.h"
#include "runtime/fifo.h"
#include "runtime/memory.h"

void bytering_construct(bytering*) {}

void bytering_init(bytering* r, memory* m) {
  r->memory = m;
  r->data = nullptr;
  r->cap = 0;
  r->write = 0;
  r->read = 0;
  r->count = 0;
  r->initsize = 0;
}

void bytering_free(bytering* r) {
  if (r->data) memory_free(r->memory, r->data);
  bytering_init(r, r->memory);
}

// Moves the buffered bytes, in order, to the start of a new ring of newcap bytes.
static bool bytering_regrow(bytering* r, u32 newcap) {
  u8* nd = static_cast<u8*>(memory_alloc(r->memory, newcap));
  if (nd == nullptr) return false;
  u32 n = static_cast<u32>(r->count);
  u32 first = r->cap - r->read;
  if (first > n) first = n;
  if (n) {
    memcpy(nd, r->data + r->read, first);
    memcpy(nd + first, r->data, n - first);
  }
  if (r->data) memory_free(r->memory, r->data);
  r->data = nd;
  r->cap = newcap;
  r->read = 0;
  r->write = n;
  return true;
}

// A chunk that does not fit and cannot get a larger ring is dropped whole:
// the ring keeps the lines it holds intact.
bool bytering_write(bytering* r, const void* p, u32 n, u8 raw) {
  if (n < 1) return true;
  if (!r->data) {
    u32 pages = (n + 4095) / 4096;
    u32 want = r->initsize > 0 ? static_cast<u32>(r->initsize) / 4096 : 0;
    if (pages < want) pages = want;
    u8* d = static_cast<u8*>(memory_alloc(r->memory, pages * 4096));
    if (d == nullptr) {
      dbg_printf_i("bytering: %d bytes dropped\n", static_cast<i32>(n));
      return false;
    }
    r->data = d;
    r->cap = pages * 4096;
    r->read = r->write = 0;
    r->count = 0;
  }
  // Always keeps at least 10 bytes spare, even right after the first ring.
  u32 need = static_cast<u32>(r->count) + n;
  if (need + 9 >= r->cap && !bytering_regrow(r, (need + 4105) & ~4095u)) {
    dbg_printf_i("bytering: %d bytes dropped\n", static_cast<i32>(n));
    return false;
  }
  const u8* s = static_cast<const u8*>(p);
  for (u32 i = 0; i < n; i++) {
    if (!raw && s[i] == 13) continue;
    r->data[r->write] = s[i];
    if (++r->write == r->cap) r->write = 0;
    r->count++;
  }
  return true;
}

i32 bytering_readline(bytering* r, char* out, i32 max) {
  if (r->count < 1) return 0;
  u32 n = static_cast<u32>(r->count);
  u32 k = 0;  // bytes before the LF
  u32 i = r->read;
  while (k < n && r->data[i] != 10) {
    if (++i == r->cap) i = 0;
    k++;
  }
  if (k == n) return 0;
  u32 keep = max > 0 ? static_cast<u32>(max) : 0;
  if (keep > k) keep = k;
  i = r->read;
  for (u32 j = 0; j < keep; j++) {
    out[j] = static_cast<char>(r->data[i]);
    if (++i == r->cap) i = 0;
  }
  out[keep] = 0;
  r->read = (r->read + k + 1) % r->cap;
  r->count -= static_cast<i32>(k + 1);
  return 1;
}
