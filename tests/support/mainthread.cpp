/*
 * Initialises the global application context, points its main thread record at that context's own
 * members and at the runtime's global clock, and only then starts the messenger on that thread.
 */
#include "support/mainthread.h"

#include "modules/appctx.h"
#include "modules/messenger/messenger.h"

hostthread* testsupport_mainthread(const char* progname, const char* datadir) {
  app_init(&g_app);
  g_app.ids.memory = &g_app.mem;
  idcounter_seed(&g_app.ids);
  g_app.computer = const_cast<char*>("pc");
  g_app.progname = const_cast<char*>(progname);
  g_app.bindir = const_cast<char*>(".");
  g_app.pid = 0x77;
  hostthread* t = &g_app.mainthread;
  t->mem = &g_app.mem;
  t->dbg = &g_app.dbg;
  t->clock = &g_rt.clock;
  t->ids = &g_app.ids;
  t->name = const_cast<char*>("main");
  t->datadir = const_cast<char*>(datadir);
  messenger_init(&g_messenger, t);
  return t;
}
