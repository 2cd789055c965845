// Ring queues on a memory object: pointers (fifopointer), 32-bit values (fifo)
// and bytes handed back as whole lines (bytering).
//
// A growable queue belongs to one thread. A fixed fifopointer or fifo may be
// shared by exactly two threads, one that only pushes and one that only pops:
// `count` is atomic (release after the entry is stored, acquire before it is
// read), the pusher alone moves `write` and the popper alone moves `read`, and
// the array never moves.
#pragma once
#include <atomic>

#include "runtime/types.h"

struct memory;

struct fifopointer {
  struct memory* memory;
  void** data;             // NULL until the first push
  std::atomic<i32> count;  // entries queued
  u32 write;               // next free place
  u32 read;                // oldest entry
  u32 cap;                 // places in data
  u8 fixed;                // 1: never grows, a push onto a full queue is dropped
};

struct fifo {
  struct memory* memory;
  u32* data;
  std::atomic<i32> count;
  u32 write;
  u32 read;
  u32 cap;
  u8 fixed;
};

struct bytering {
  struct memory* memory;
  u8* data;  // NULL until the first write
  u32 cap;   // a multiple of 4096
  u32 write;
  u32 read;
  i32 count;     // bytes buffered
  i32 initsize;  // bytes for the first ring (0: as the first write needs), set by the owner
};

void fifopointer_init(fifopointer* f, struct memory* m);
void fifopointer_free(fifopointer* f);
// False when p was not queued: a fixed queue is full (logged), or memory for
// a growable one is refused.
bool fifopointer_push(fifopointer* f, void* p);
void* fifopointer_pop(fifopointer* f);  // NULL when empty
// A fixed queue: no memory after this (false when it cannot be had; the queue
// then takes nothing).
bool fifopointer_setfixed(fifopointer* f, u32 n);
// The pushing side of a fixed queue: true when a push would not be taken.
bool fifopointer_full(fifopointer* f);

void fifo_construct(fifo* f);
void fifo_init(fifo* f, struct memory* m);
void fifo_free(fifo* f);
void fifo_push(fifo* f, u32 v);
i32 fifo_pop(fifo* f, u32* out);  // 1 with the oldest value in *out, 0 when empty
// A record of three values, published and taken as one: the reader of a
// shared fixed queue never sees part of it. A fixed queue without room for
// all three drops the record whole (false).
bool fifo_push3(fifo* f, u32 a, u32 b, u32 c);
i32 fifo_pop3(fifo* f, u32* a, u32* b, u32* c);  // 1 with the oldest record, 0 when fewer than three values
// A fixed queue whose array cannot be had holds nothing: every push drops.
void fifo_setfixed(fifo* f, u32 n);

void bytering_construct(bytering* r);
void bytering_init(bytering* r, struct memory* m);
void bytering_free(bytering* r);
// raw 0 drops every CR byte.
bool bytering_write(bytering* r, const void* p, u32 n, u8 raw);
// Takes one LF-terminated line: its first max bytes and a NUL go to out (max + 1
// bytes), the rest of the line and the LF are consumed. 0 without a whole line.
i32 bytering_readline(bytering* r, char* out, i32 max);
