// appctx: module threads.
#include "modules/appctx.h"
#include "modules/host.h"
#include "modules/module.h"
#include "runtime/os/os_entry.h"
#include "runtime/os/os_system.h"

bool module_startthread(appctx* app, const char* name, hoststartfn startfn, u32 priority, void* startarg) {
  // The messenger keeps 15 worker contexts; a 16th thread would have no
  // place there.
  if (app->threads.load(std::memory_order_acquire) >= APP_MAXTHREADS) {
    dbg_printf_s("too many threads, %s not started\n", name);
    return false;
  }
  hostthread* t = static_cast<hostthread*>(memory_allocstaticz(&app->mem, sizeof(hostthread)));
  t->ids = &app->ids;
  t->dbg = &app->dbg;
  memory* m = static_cast<memory*>(memory_allocstaticz(&app->mem, sizeof(memory)));
  memory_create(m);
  t->mem = m;
  appclock* c = static_cast<appclock*>(memory_allocstaticz(&app->mem, sizeof(appclock)));
  cal_init(c);
  t->clock = c;
  t->name = memory_strdup(m, name);
  t->startarg = startarg;
  t->startfn = startfn;
  // Published with the record: everything above is the new thread's now.
  app->handover.store(t, std::memory_order_release);
  if (!os_createthread(module_threadbody, priority, app)) {
    app->handover.store(nullptr, std::memory_order_release);
    memory_freemem(m);
    return false;
  }
  while (!g_rt.quit.load(std::memory_order_acquire) && app->handover.load(std::memory_order_acquire)) os_sleep(1);
  return true;
}

void module_threadbody(void* arg) {
  appctx* app = arg ? static_cast<appctx*>(arg) : &g_app;
  os_runtimeinit();
  hostthread* t = app->handover.load(std::memory_order_acquire);
  if (!t) {
    os_runtimethreadend();
    return;
  }
  // Counted before the starter is let go, so main never sees 0 while this
  // thread is on its way.
  app->threads.fetch_add(1, std::memory_order_acq_rel);
  app->handover.store(nullptr, std::memory_order_release);
  host_run(t, module_roothandlerthread);
  os_runtimethreadend();
  app->threads.fetch_sub(1, std::memory_order_acq_rel);
}
