// fifopointer and fifo: one ring implementation for both element types.
#include "runtime/fifo.h"

#include <cstring>

#include "runtime/dbg.h"
#include "runtime/memory.h"

namespace {

template <typename Q>
void ring_init(Q* q, memory* m) {
  q->memory = m;
  q->data = nullptr;
  q->count.store(0, std::memory_order_relaxed);
  q->write = 0;
  q->read = 0;
  q->cap = 0;
  q->fixed = 0;
}

template <typename Q>
void ring_free(Q* q) {
  if (q->data) memory_free(q->memory, q->data);
  ring_init(q, q->memory);
}

// Only the owning thread of a growable queue gets here, so the copy needs no
// ordering beyond program order.
// False when memory is refused; the queue is then as it was.
template <typename Q, typename T>
bool ring_grow(Q* q) {
  u32 n = static_cast<u32>(q->count.load(std::memory_order_relaxed));
  u32 newcap = q->data ? n + 16 : 16;
  T* nd = static_cast<T*>(memory_alloc(q->memory, newcap * static_cast<u32>(sizeof(T))));
  if (nd == nullptr) return false;
  if (q->data) {
    u32 r = q->read;
    for (u32 i = 0; i < n; i++) {
      nd[i] = q->data[r];
      if (++r == q->cap) r = 0;
    }
    memory_free(q->memory, q->data);
  }
  q->data = nd;
  q->cap = newcap;
  q->read = 0;
  q->write = n;
  return true;
}

// Returns false when the entry was not queued: a fixed queue is full
// (*fullcount is set), or a growable one cannot grow (*fullcount stays).
template <typename Q, typename T>
bool ring_push(Q* q, T v, i32* fullcount) {
  // Acquire pairs with the popper's release: the place about to be reused has
  // been read before we overwrite it.
  i32 c = q->count.load(std::memory_order_acquire);
  if (static_cast<u32>(c) == q->cap) {
    if (q->fixed) {
      *fullcount = c;
      return false;
    }
    if (!ring_grow<Q, T>(q)) return false;
  }
  q->data[q->write] = v;
  if (++q->write == q->cap) q->write = 0;
  q->count.fetch_add(1, std::memory_order_acq_rel);
  return true;
}

template <typename Q, typename T>
bool ring_pop(Q* q, T* out) {
  // Acquire pairs with the pusher's release: the entry's store is visible.
  if (q->count.load(std::memory_order_acquire) <= 0) return false;
  *out = q->data[q->read];
  if (++q->read == q->cap) q->read = 0;
  q->count.fetch_sub(1, std::memory_order_acq_rel);
  return true;
}

// Without memory for its places the queue has none, so that every push is
// refused rather than written nowhere.
template <typename Q, typename T>
bool ring_setfixed(Q* q, u32 n) {
  q->fixed = 1;
  if (n > q->cap) q->cap = n;
  if (q->data) memory_free(q->memory, q->data);
  q->data = static_cast<T*>(memory_alloc(q->memory, q->cap * static_cast<u32>(sizeof(T))));
  if (q->data == nullptr) q->cap = 0;
  q->count.store(0, std::memory_order_relaxed);
  q->write = 0;
  q->read = 0;
  return q->data != nullptr;
}

}  // namespace

void fifopointer_init(fifopointer* f, memory* m) { ring_init(f, m); }
void fifopointer_free(fifopointer* f) { ring_free(f); }

bool fifopointer_push(fifopointer* f, void* p) {
  i32 c = -1;
  if (ring_push<fifopointer, void*>(f, p, &c)) return true;
  if (c >= 0) dbg_printf_i("fifopointer full! %d\n", c);
  return false;
}

bool fifopointer_full(fifopointer* f) {
  return f->fixed && static_cast<u32>(f->count.load(std::memory_order_acquire)) >= f->cap;
}

void* fifopointer_pop(fifopointer* f) {
  void* p = nullptr;
  ring_pop(f, &p);
  return p;
}

bool fifopointer_setfixed(fifopointer* f, u32 n) { return ring_setfixed<fifopointer, void*>(f, n); }

void fifo_construct(fifo*) {}
void fifo_init(fifo* f, memory* m) { ring_init(f, m); }
void fifo_free(fifo* f) { ring_free(f); }

void fifo_push(fifo* f, u32 v) {
  i32 c = 0;
  ring_push<fifo, u32>(f, v, &c);  // a full value queue drops silently
}

i32 fifo_pop(fifo* f, u32* out) { return ring_pop(f, out) ? 1 : 0; }

void fifo_setfixed(fifo* f, u32 n) { ring_setfixed<fifo, u32>(f, n); }
