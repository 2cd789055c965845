// appctx: the system's main, the exit status and the program's names.
#include <string.h>

#include "modules/appctx.h"
#include "modules/host.h"
#include "modules/messenger/messenger.h"
#include "modules/module.h"
#include "runtime/os/os_entry.h"
#include "runtime/os/os_process.h"
#include "runtime/os/os_system.h"

void app_setprogram(appctx* app, const char* exepath) {
  const char* slash = strrchr(exepath, '/');
  if (!slash) {
    app->bindir = memory_strdup(&app->mem, ".");
    app->progname = memory_strdup(&app->mem, "");
    return;
  }
  char name[1000];
  u32 n = static_cast<u32>(strnlen(slash + 1, sizeof name - 1));
  memcpy(name, slash + 1, n);
  name[n] = 0;
  char* dot = strrchr(name, '.');
  if (dot) *dot = 0;
  app->progname = memory_strdup(&app->mem, name);
  char dir[1000];
  u32 d = static_cast<u32>(slash - exepath);
  if (d > sizeof dir - 1) d = sizeof dir - 1;
  memcpy(dir, exepath, d);
  dir[d] = 0;
  app->bindir = memory_strdup(&app->mem, dir);
}

void app_computername(appctx* app) {
  if (app->computer) return;
  char name[50] = "";
  os_computername(name);
  app->computer = memory_strdup(&app->mem, name);
}

void app_username(appctx* app) {
  if (app->user) return;
  char name[50] = "";
  os_username(name);
  app->user = memory_strdup(&app->mem, name);
}

bool app_waitthreads(appctx* app, void (*sleepfn)(u32 ms)) {
  if (app->threads.load(std::memory_order_acquire) == 0) return true;
  u64 start = cal_getms(&g_rt.clock);
  for (u32 i = 0; i < 10000 && app->threads.load(std::memory_order_acquire) != 0; i++) {
    if (sleepfn)
      sleepfn(1);
    else
      os_sleep(1);
  }
  u32 left = app->threads.load(std::memory_order_acquire);
  if (left == 0) return true;
  dbg_printf_ii("threads still active=%d after %ums\n", static_cast<i32>(left),
                static_cast<i32>(cal_getms(&g_rt.clock) - start));
  return false;
}

void app_main(appctx* app) {
  app_init(app);
  app->ids.memory = &app->mem;
  idcounter_seed(&app->ids);
  hostthread* t = &app->mainthread;
  t->mem = &app->mem;
  t->dbg = &app->dbg;
  t->clock = &g_rt.clock;
  t->ids = &app->ids;
  t->name = memory_strdup(&app->mem, "main");

  char* buf = memory_getbuf1k(&app->mem);
  app->pid = os_processid();
  app_computername(app);
  os_exepath(buf);
  app_setprogram(app, buf);
  memory_releasebuf1k(&app->mem);

  // Modules move it to the data folder later; until then a crash file
  // goes next to the program.
  t->datadir = app->bindir;
  os_setcrashfolder(t->datadir);

  messenger_init(&g_messenger, t);
  host_run(t, module_roothandler);
  // The module threads see the quit at once rather than after their sleep.
  messenger_wakeworkers(&g_messenger);
  app_waitthreads(app, nullptr);
  messenger_close(&g_messenger);
  // Whatever the shutdown logged comes before it: the quit text is the
  // program's last line. A window program that ended itself (the installer
  // closing its window) ended normally: its text is a trace, not news.
  if (app_quittextready() && !app_quietend()) rt_quitprint();
}

bool app_quietend() {
  return strcmp(g_rt.quittext, RT_QUITSCRIPTEXIT) == 0 && g_rt.dbgflags.userlevel.load(std::memory_order_relaxed) == 0;
}

bool app_quittextready() {
  if (!g_rt.quit.load(std::memory_order_acquire)) return false;
  // The thread that asked may still be copying its text.
  for (u32 i = 0; i < 1000 && !g_rt.quitready.load(std::memory_order_acquire); i++) os_sleep(1);
  return g_rt.quitready.load(std::memory_order_acquire) != 0;
}

void app_setoutcome(appctx* app, u8 outcome) { app->outcome.store(outcome, std::memory_order_release); }

i32 app_exitstatus(appctx* app) {
  u8 outcome = app->outcome.load(std::memory_order_acquire);
  if (outcome != APP_OUTCOME_NONE) return outcome == APP_OUTCOME_DONE ? 0 : 1;
  // The quit request is the runtime's, one per process.
  if (!g_rt.quit.load(std::memory_order_acquire)) return 0;
  if (!app_quittextready()) return 1;
  // A "quit" sent to the messenger is asked for, not a failure.
  const char* normal[] = {"", "ok", "CTRL-C", "terminated", "messenger quit"};
  for (const char* n : normal)
    if (strcmp(g_rt.quittext, n) == 0) return 0;
  return 1;
}
