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

// Appends n values as one record: the count moves once, after all of them
// are stored, so that a reader sees the whole record or none of it. Returns
// false when the record was not queued: a fixed queue is full (*fullcount is
// set), or a growable one cannot grow (*fullcount stays).
template <typename Q, typename T>
bool ring_push(Q* q, const T* v, u32 n, i32* fullcount) {
  // Acquire pairs with the popper's release: the places about to be reused
  // have been read before we overwrite them.
  i32 c = q->count.load(std::memory_order_acquire);
  while (q->cap - static_cast<u32>(c) < n) {
    if (q->fixed) {
      *fullcount = c;
      return false;
    }
    if (!ring_grow<Q, T>(q)) return false;
  }
  for (u32 i = 0; i < n; i++) {
    q->data[q->write] = v[i];
    if (++q->write == q->cap) q->write = 0;
  }
  q->count.fetch_add(static_cast<i32>(n), std::memory_order_acq_rel);
  return true;
}

// Takes n values as one record, or nothing while fewer are queued.
template <typename Q, typename T>
bool ring_pop(Q* q, T* out, u32 n) {
  // Acquire pairs with the pusher's release: the record's stores are visible.
  if (q->count.load(std::memory_order_acquire) < static_cast<i32>(n)) return false;
  for (u32 i = 0; i < n; i++) {
    out[i] = q->data[q->read];
    if (++q->read == q->cap) q->read = 0;
  }
  q->count.fetch_sub(static_cast<i32>(n), std::memory_order_acq_rel);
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
  if (ring_push<fifopointer, void*>(f, &p, 1, &c)) return true;
  if (c >= 0) dbg_printf_i("fifopointer full! %d\n", c);
  return false;
}

bool fifopointer_full(fifopointer* f) {
  return f->fixed && static_cast<u32>(f->count.load(std::memory_order_acquire)) >= f->cap;
}

void* fifopointer_pop(fifopointer* f) {
  void* p = nullptr;
  ring_pop(f, &p, 1);
  return p;
}

bool fifopointer_setfixed(fifopointer* f, u32 n) { return ring_setfixed<fifopointer, void*>(f, n); }

void fifo_construct(fifo*) {}
void fifo_init(fifo* f, memory* m) { ring_init(f, m); }
void fifo_free(fifo* f) { ring_free(f); }

void fifo_push(fifo* f, u32 v) {
  i32 c = 0;
  ring_push<fifo, u32>(f, &v, 1, &c);  // a full value queue drops silently
}

i32 fifo_pop(fifo* f, u32* out) { return ring_pop(f, out, 1) ? 1 : 0; }

bool fifo_push3(fifo* f, u32 a, u32 b, u32 c) {
  const u32 v[3] = {a, b, c};
  i32 full = 0;
  return ring_push<fifo, u32>(f, v, 3, &full);
}

i32 fifo_pop3(fifo* f, u32* a, u32* b, u32* c) {
  u32 v[3];
  if (!ring_pop(f, v, 3)) return 0;
  *a = v[0];
  *b = v[1];
  *c = v[2];
  return 1;
}

void fifo_setfixed(fifo* f, u32 n) { ring_setfixed<fifo, u32>(f, n); }
