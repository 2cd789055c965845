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
#define RT_QUITLINEMAX 1022  // characters of the quit text as printed
// The quit text of a window program's own end (its exit()).
#define RT_QUITSCRIPTEXIT "vx3pl break"

// A thread's wake-up call with a lifetime that other threads can rely on:
// a signal is either sent while the handle is open or not sent at all, since
// closing waits for the signals under way.
struct rtwaker {
  std::atomic<u64> handle;  // 0: none (never opened, or closed)
  std::atomic<u32> users;   // signals under way
};
// Opens the handle; false when none could be made (the thread then sleeps
// unwoken).
bool rtwaker_open(rtwaker* w);
void rtwaker_close(rtwaker* w);
// Any thread, and signal handlers: the waiting thread wakes.
void rtwaker_wake(rtwaker* w);
// The waiting thread, once awake: the call is taken.
void rtwaker_clear(rtwaker* w);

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
  // The first request's text whole, for the one line printed at the end.
  char quitline[RT_QUITLINEMAX + 1];
  std::atomic<u8> quitprinted;
  // Woken by a quit request, so that a loop asleep on it ends at once.
  std::atomic<rtwaker*> quitwaker;
  struct dbgflags dbgflags;
  // "memory: no pages for a block": a peer's flood can make one a block.
  dbglimit nopages;
};

extern rtctx g_rt;

// Clears the record (no quit, switches off, default memory settings),
// starts the main clock and lets the quit signals in (the program's entry
// holds them back until the record is ready for them).
void rt_init();

// Requests the end of the program; only the first request counts. Its text
// is kept (cut at 34 characters in quittext) and printed by rt_quitprint.
// Async-signal-safe: the signal handlers call it.
void rt_quit(const char* text);
// Writes the first request's non-empty text and a line end to the console,
// once per process however often it is called. The program calls it as its
// very last output, so that the quit text is the last line it writes
// (async-signal-safe: the crash handler calls it).
void rt_quitprint();
inline bool rt_quitting() { return g_rt.quit.load(std::memory_order_acquire) != 0; }
