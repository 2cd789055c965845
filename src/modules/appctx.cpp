// appctx: the global context, its set-up, the quit request and the log file.
#include "modules/appctx.h"

#include <stddef.h>
#include <string.h>

// Constant-initialised, so that no start-up code of another file can see it
// before its defaults are in place.
constinit appctx g_app{};

void app_init(appctx* app) {
  // The atomics are plain integers underneath; a cleared context is the
  // state every field starts from.
  memset(static_cast<void*>(app), 0, sizeof(*app));
  rt_init();
  memory_create(&app->mem);
  app->dbg.mem = &app->mem;
  app->dbg.linebuf = nullptr;
}

void app_free(appctx* app) {
  memory_freemem(&app->mem);
  app->dbg.linebuf = nullptr;
  g_rt.dbgflags.logpath = nullptr;
}

void app_endlogfile(appctx* app) {
  os_consoleendlog();
  char* old = g_rt.dbgflags.logpath;
  g_rt.dbgflags.logpath = nullptr;
  if (old) memory_free(&app->mem, old);
}

void app_quit(appctx* app, const char* text) {
  (void)app;
  rt_quit(text);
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
  char* old = g_rt.dbgflags.logpath;
  g_rt.dbgflags.logpath = copy;
  if (old) memory_free(&app->mem, old);
  return true;
}
