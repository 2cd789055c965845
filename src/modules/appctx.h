// appctx: the one application context. main clears it and builds its parts;
// every thread reaches the process-wide settings, the main memory object and
// clock, the quit request and the debug switches through g_app.
#pragma once
#include <atomic>
#include "runtime/cal.h"
#include "runtime/dbg.h"
#include "runtime/memory.h"
#include "runtime/types.h"

#define APP_QUITTEXTMAX 34

struct appctx {
  // Memory objects read these at creation; the values main sets are the
  // defaults, so that objects made before app_init (tests) get them too.
  u32 meminitsize = 16384;  // bytes of a memory object's first OS block
  u32 memsetting2 = 65536;  // copied into every memory object's config2
  memory mem;       // the main thread's memory object
  dbgstream dbg;    // the main thread's debug line writer, bound to mem
  appclock clock;   // the main thread's clock; the trace prefix reads it
  // The module system's parts (id source, arguments, program names, pid,
  // the main hostthread, the thread hand-over slot and count) follow here.
  // Set once by any thread (0 -> 1, never back); every loop polls it.
  std::atomic<u8> quit;
  char quittext[APP_QUITTEXTMAX + 1];  // the first request's text
  struct dbgflags dbgflags;            // stays the last part
};

extern appctx g_app;

// Clears the context and builds what the runtime needs of it: memory
// settings, the main memory object, the debug writer and the main clock.
void app_init(appctx* app);
// Gives back what app_init and later calls took from the main memory object.
void app_free(appctx* app);

// Requests the end of the program; only the first request counts, and its
// non-empty text (cut at 34 characters) is written to the console.
// Async-signal-safe: the signal handlers call it.
void app_quit(appctx* app, const char* text);

// Sends console output to the file path from now on. logpath keeps a copy
// only when the file could be opened; otherwise nothing changes.
bool app_setlogfile(appctx* app, const char* path);
