// rtctx: the few process-wide values that the runtime and every layer above
// it share: memory settings, the main clock, the quit request and the debug
// switches. The application context builds the rest of the program on top;
// the lower layers reach only this.
#pragma once
#include <atomic>

#include "runtime/cal.h"
#include "runtime/dbg.h"
#include "runtime/types.h"

#define RT_QUITTEXTMAX 34

struct rtctx {
  // Memory objects read these at creation; the values here are the defaults,
  // so that objects made before rt_init (tests) get them too.
  u32 meminitsize = 16384;  // bytes of a memory object's first OS block
  u32 memsetting2 = 65536;  // copied into every memory object's config2
  appclock clock;           // the main thread's clock; the trace prefix reads it
  // Set once by any thread (0 -> 1, never back); every loop polls it.
  std::atomic<u8> quit;
  char quittext[RT_QUITTEXTMAX + 1];  // the first request's text
  // Set once quittext is complete: the text is written after quit is
  // claimed, by whichever thread asked first.
  std::atomic<u8> quitready;
  struct dbgflags dbgflags;
};

extern rtctx g_rt;

// Clears the record (no quit, switches off, default memory settings) and
// starts the main clock.
void rt_init();

// Requests the end of the program; only the first request counts, and its
// non-empty text (cut at 34 characters) is written to the console.
// Async-signal-safe: the signal handlers call it.
void rt_quit(const char* text);
inline bool rt_quitting() { return g_rt.quit.load(std::memory_order_acquire) != 0; }
