#include <cstring>

#include "runtime/bytebuf.h"
#include "runtime/memory.h"

void bitwriter_construct(bitwriter*) {}

void bitwriter_init(bitwriter* w, memory* m) {
  *w = bitwriter{};
  w->memory = m;
}

void bitwriter_destruct(bitwriter* w) {
  if (w->data != nullptr) memory_tfree(w->memory, w->data);
  memory* m = w->memory;
  *w = bitwriter{};
  w->memory = m;
}

void bitwriter_free(bitwriter* w) { bitwriter_destruct(w); }

// Called when byteindex reached cap. The grown tail must read as zero since only 1 bits are
// written, and a reallocated block need not be.
// A refused block leaves what was written and drops every later bit.
static void grow(bitwriter* w) {
  u32 cap = w->cap < 262144 ? w->cap * 2 : w->cap + 262144;
  u8* p = static_cast<u8*>(memory_trealloc(w->memory, w->data, cap));
  if (p == nullptr) {
    w->failed = 1;
    w->byteindex = w->cap - 1;
    return;
  }
  w->data = p;
  w->cap = cap;
  memset(w->data + w->byteindex, 0, cap - w->byteindex);
}

void bitwriter_putbit(bitwriter* w, u8 bit) {
  if (w->failed) return;
  if (w->data == nullptr) {
    w->data = static_cast<u8*>(memory_tmallocz(w->memory, 3072));
    if (w->data == nullptr) {
      w->failed = 1;
      return;
    }
    w->cap = 3072;
  }
  if (bit) w->data[w->byteindex] |= static_cast<u8>(0x80 >> w->bitpos);
  w->bits++;
  if (++w->bitpos < 8) return;
  w->bitpos = 0;
  if (w->stuff && w->data[w->byteindex] == 0xFF) {
    w->byteindex++;
    w->bits += 8;
    if (w->byteindex >= w->cap) grow(w);
    if (w->failed) return;
    w->data[w->byteindex] = 0;
  }
  w->byteindex++;
  if (w->byteindex >= w->cap) grow(w);
}

void bitwriter_putbits(bitwriter* w, u32 value, u32 n) {
  while (n > 32) {
    bitwriter_putbit(w, 0);
    n--;
  }
  while (n > 0) {
    n--;
    bitwriter_putbit(w, static_cast<u8>((value >> n) & 1));
  }
}

void bitwriter_flush(bitwriter* w, u8 bit) {
  while (w->bitpos != 0) bitwriter_putbit(w, bit);
}
