// appctx: the global context, its set-up, the quit request and the log file.
#include "modules/appctx.h"

#include <stddef.h>
#include <string.h>

// Constant-initialised, so that no start-up code of another file can see it
// before its defaults are in place.
constinit appctx g_app{};

// Later parts of the context are added in front of the switches; the record
// of switches stays last.
static_assert(sizeof(appctx) - offsetof(appctx, dbgflags) - sizeof(dbgflags) < alignof(appctx));

void app_init(appctx* app) {
  // The atomics are plain integers underneath; a cleared context is the
  // state every field starts from.
  memset(static_cast<void*>(app), 0, sizeof(*app));
  app->meminitsize = 16384;
  app->memsetting2 = 65536;
  memory_create(&app->mem);
  cal_init(&app->clock);
  app->dbg.mem = &app->mem;
  app->dbg.linebuf = nullptr;
}

void app_free(appctx* app) {
  memory_freemem(&app->mem);
  app->dbg.linebuf = nullptr;
  app->dbgflags.logpath = nullptr;
}

void app_quit(appctx* app, const char* text) {
  // Claim the request first: of two threads (or a thread and a signal
  // handler) asking at once, only one writes the text.
  u8 expected = 0;
  if (!app->quit.compare_exchange_strong(expected, 1)) return;
  if (!text) {
    app->quittext[0] = 0;
    app->quitready.store(1, std::memory_order_release);
    return;
  }
  u32 n = 0;
  while (n < APP_QUITTEXTMAX && text[n]) app->quittext[n] = text[n], n++;
  app->quittext[n] = 0;
  app->quitready.store(1, std::memory_order_release);
  if (n > 0) {
    os_consolewrite(text);
    os_consolewrite("\n");
  }
}

bool app_setlogfile(appctx* app, const char* path) {
  if (!os_redirectconsole(path)) return false;
  // A dynamic block, so that switching logs again and again does not pile
  // up static copies of old paths.
  u32 len = static_cast<u32>(strnlen(path, 999));
  char* copy = static_cast<char*>(memory_alloc(&app->mem, len + 1));
  if (copy) {
    memcpy(copy, path, len);
    copy[len] = 0;
  }
  char* old = app->dbgflags.logpath;
  app->dbgflags.logpath = copy;
  if (old) memory_free(&app->mem, old);
  return true;
}
