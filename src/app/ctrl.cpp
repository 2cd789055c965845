// ctrl: the application's start, the module handler and the init that
// decides the start mode.
#include "app/ctrl.h"

#include "app/cfg.h"
#include "app/device/simlamp.h"
#include "app/installer.h"
#include "app/lamps.h"
#include "modules/appctx.h"
#include "modules/host.h"
#include "modules/messenger/messenger.h"
#include "modules/messenger/messenger_link.h"
#include "runtime/cal.h"
#include "runtime/dbg.h"
#include "runtime/memory.h"
#include "runtime/os/os_file.h"
#include "runtime/os/os_net.h"
#include "runtime/os/os_system.h"
#include "runtime/str.h"
#include "storage/treestore.h"

static const char* const kCommands[CTRLCMD_COUNT] = {
    "help",
    "info",
    "startgui",
    "stopgui",
    "startmini",
    "stopmini",
    "guiclosed",
    "minirightclicked",
    "restartmini",
    "lamps_changed",
    "lamp_connected",
    "lamp_disconnected",
    "lamps_intlist",
    "clientconnected",
    "ok",
    "guiquit",
    "clientdisconnected",
    "checktcp",
    "setminimode",
    "setminisize",
    "setminipos",
    "guiminimized",
    "stdout",
    "debugon",
    "debugoff",
    "lamps_wait",
};

u32 app_startchoice(const char* progname) {
  if (str_find(progname, "uninstall") != nullptr) return APPSTART_UNINSTALL;
  if (str_find(progname, "install") != nullptr) return APPSTART_INSTALL;
  return APPSTART_NORMAL;
}

void app_start() {
  switch (app_startchoice(g_app.progname)) {
    case APPSTART_UNINSTALL:
      // The installed uninstaller runs where it is: a copy started from a
      // folder the user can write could be swapped before it runs, and
      // Linux lets a running program delete its own file anyway.
      host_addmodulemain("uninstall", installer_handler);
      return;
    case APPSTART_INSTALL: host_addmodulemain("install", installer_handler); return;
  }
  host_setdatadirmain("pelux");
  // cfg first: its init reads the program constants the lamp thread needs.
  g_cfg = reinterpret_cast<cfgctx*>(host_addmodulemain("cfg", cfg_handler));
  host_addmodulemain("ctrl", ctrl_handler);
}

void ctrl_filltable(ctrlctx* c) {
  for (u32 i = 0; i < CTRL_TABLEMAX; i++) c->commands[i] = i < CTRLCMD_COUNT ? kCommands[i] : nullptr;
}

i32 ctrl_findcommand(const ctrlctx* c, const char* name) {
  if (name == nullptr) return -1;
  for (u32 i = 0; i < CTRL_TABLEMAX && c->commands[i] != nullptr; i++)
    if (str_equal(name, c->commands[i])) return static_cast<i32>(i);
  return -1;
}

u32 ctrl_choosemode(bool guiclient, bool otherinstance, bool commandgiven) {
  if (guiclient) return CTRLMODE_GUICLIENT;
  if (otherinstance) return commandgiven ? CTRLMODE_HANDOVER : CTRLMODE_GUIREQUEST;
  return commandgiven ? CTRLMODE_COMMAND : CTRLMODE_GUI;
}

bool ctrl_waitready(const std::atomic<u8>* flag, u32 maxms, void (*sleepfn)(u32 ms)) {
  for (u32 i = 0; i < maxms; i++) {
    if (flag->load(std::memory_order_acquire)) return true;
    if (g_rt.quit.load(std::memory_order_acquire)) return false;
    if (sleepfn != nullptr)
      sleepfn(1);
    else
      os_sleep(1);
  }
  return flag->load(std::memory_order_acquire) != 0;
}

void ctrl_startdebuglog(ctrlctx* c) {
  char path[CTRL_VALUEMAX + 1];
  if (c->hdr.clock != nullptr) {
    cal_getms(c->hdr.clock);
    cal_update(c->hdr.clock);
  }
  dbg_logname(path, sizeof(path), c->hdr.datadir != nullptr ? c->hdr.datadir : ".", c->hdr.clock);
  app_setlogfile(&g_app, path);
  dbg_debugon(&g_rt.dbgflags);
  if (g_cfgstore != nullptr) treestore_setint2(g_cfgstore, CFG_GROUPGUI, CFG_GUIDEBUG, 1);
  dbg_printf_sss("%Ddebug on os=%s built=%s %s\n", "LINUX64", __DATE__, __TIME__);
}

// A command to the messenger, obeyed before anything else happens: the
// messenger takes commands on its next pass, and the link and server steps
// that follow here must find it done (a subscription in place before the
// link it is about registers; no retrying link left when our own pipe
// server opens).
static void ctrl_hostcommand(ctrlctx* c, const char* name, const char* text) {
  if (text != nullptr) {
    ctrl_sendcmdstr(c, "host", name, text);
  } else {
    ctrl_sendcmd(c, "host", name);
  }
  messenger_cycle(&g_messenger);
}

// The store "CFG" lives in cfg's memory, so that it is closed with cfg.
static void ctrl_openstore() {
  if (g_cfg == nullptr) return;
  treestore* ts = static_cast<treestore*>(memory_allocstaticz(g_cfg->hdr.mem, sizeof(treestore)));
  treestore_init(ts, g_cfg->hdr.mem);
  char path[CTRL_VALUEMAX + 1];
  str_concat2(path, g_cfg->hdr.datadir != nullptr ? g_cfg->hdr.datadir : ".", "/CFG");
  // A store that does not open reads as 0 everywhere; start-up goes on.
  if (!treestore_open(ts, path, 64, 64, 4096)) dbg_printf_s("ctrl: cannot open %s\n", path);
  g_cfgstore = ts;
}

// The owner's set-up once it holds the lock. The pipe server comes first:
// an owner that later starts cannot reach would refuse them all, so one
// without it ends before it opens anything. False when the start cannot go
// on (quit has been requested then).
static bool ctrl_firstinstance(ctrlctx* c) {
  // The failed open left a link that keeps retrying; it would reach our
  // own server.
  ctrl_hostcommand(c, "disconnectall", nullptr);
  if (!messenger_createpipeserver(&g_messenger, CTRL_PIPENAME)) {
    app_quit(&g_app, "error socket pelux");
    return false;
  }
  if (g_cfg != nullptr) g_cfg->hdr.receiver = messenger_addreceiver(&g_messenger, g_cfg->hdr.thread, "cfg");
  ctrl_openstore();
  if (g_cfgstore != nullptr && treestore_getint2(g_cfgstore, CFG_GROUPGUI, CFG_GUIDEBUG) != 0) ctrl_startdebuglog(c);
  g_picready.store(0, std::memory_order_release);
  // A thread that never reports would leave the program hanging here.
  if (!module_startthread(&g_app, "pic", lamps_threadstart, 1, nullptr) ||
      !ctrl_waitready(&g_picready, CTRL_READYWAITMS, nullptr)) {
    app_quit(&g_app, "error lamp thread not started");
    return false;
  }
  ctrl_hostcommand(c, "connectgroupreceiver", "lamps");
  ctrl_sendcmd(c, "lamps", "intlist");
  return true;
}

i32 ctrl_takelamps(ctrlctx* c, u64 now) {
  char path[CTRL_VALUEMAX + 1];
  str_concat2(path, c->hdr.datadir != nullptr ? c->hdr.datadir : ".", "/" CTRL_LOCKNAME);
  i64 lock = os_lockfile(path);
  if (lock == 0) return 0;
  if (lock < 0) {
    app_quit(&g_app, "error lock file");
    return -1;
  }
  // Held until the process ends, not released at exit: the lamp thread
  // still closes its store after this module is gone.
  c->lock = lock;
  if (!ctrl_firstinstance(c)) return -1;
  c->startmode = ctrl_choosemode(false, false, c->cl.given != 0);
  c->phase = 0;
  c->modesince = now;
  return 1;
}

// A PELUX_SIMLAMPS that asks for no count of lamps would leave the start
// waiting for lamps that never come: the start ends with the value named.
static bool ctrl_simlampsok() {
  const char* v = os_getenv("PELUX_SIMLAMPS");
  if (simlamps_envcount(v) >= 0) return true;
  char shown[CTRL_SIMVALUEMAX + 1];
  u32 n = 0;
  for (; v[n] != 0 && n < CTRL_SIMVALUEMAX; n++) shown[n] = v[n] >= ' ' && v[n] < 127 ? v[n] : '?';
  shown[n] = 0;
  char text[CTRL_VALUEMAX + 1];
  str_concat3(text, "error PELUX_SIMLAMPS=", shown, " is not a number of lamps from 1 to 8");
  app_quit(&g_app, text);
  return false;
}

static void ctrl_init(ctrlctx* c) {
  module_initfolders(&c->hdr);
  ctrl_filltable(c);
  ctrl_parsecmdline(c);
  if (c->cl.error) {
    ctrl_usage();
    // An error text, so that the exit status tells a script it failed.
    app_quit(&g_app, "error commandline args");
    return;
  }
  if (!ctrl_simlampsok()) return;
  c->hdr.receiver = messenger_addreceiver(&g_messenger, c->hdr.thread, "ctrl");
  c->hdr.cycle = CTRL_CYCLEMS;
  host_setcyclic(c->hdr.thread, ctrl_handler, &c->hdr, CTRL_CYCLEMS);
  if (c->cl.guiclient != nullptr) {
    ctrl_hostcommand(c, "getexternalconnections", nullptr);
    ctrl_hostcommand(c, "connect", c->cl.guiclient);
    c->startmode = ctrl_choosemode(true, false, c->cl.given != 0);
    return;
  }
  u64 now = c->hdr.clock != nullptr ? cal_getms(c->hdr.clock) : 0;
  // A pipe folder that another user made, or a link or file in its place,
  // is an error, never a sign that no instance runs.
  os_pipesetdatafolder(c->hdr.datadir);
  char pipe[OS_PIPEPATHCAP];
  if (!os_pipepath(CTRL_PIPENAME, pipe, sizeof(pipe))) {
    app_quit(&g_app, "error pipe folder");
    return;
  }
  // An open pipe means another instance owns it; otherwise the lock
  // decides. A start that does not get it waits for the owner's pipe: the
  // failed open stays as a link that keeps retrying.
  if (!messenger_connectpipe(&g_messenger, CTRL_PIPENAME)) {
    i32 took = ctrl_takelamps(c, now);
    if (took != 0) return;
  }
  ctrl_hostcommand(c, "getexternalconnections", nullptr);
  c->startmode = ctrl_choosemode(false, true, c->cl.given != 0);
  c->modesince = now;
}

static void ctrl_exit(ctrlctx* c) {
  if (c->outputinit) {
    strbuf_free(&c->output);
    c->outputinit = 0;
  }
}

void ctrl_handler(modulectx* ctx, i32 code, void* arg) {
  ctrlctx* c = reinterpret_cast<ctrlctx*>(ctx);
  switch (code) {
    case MODULE_CREATECHILD: module_createchild(static_cast<modulecreate*>(arg), sizeof(ctrlctx)); return;
    case MODULE_INIT: ctrl_init(c); return;
    case MODULE_CYCLE: ctrl_cycle(c, c->hdr.clock != nullptr ? cal_getms(c->hdr.clock) : 0); return;
    case MODULE_EXIT:
      if (!c->exitdone) ctrl_exit(c);
      break;
  }
  module_framework(ctx, ctrl_handler, &c->exitdone, code, arg);
}
