// ctrl: start mode 2, the hub. Its first cycle opens the window, the TCP
// server and the web host; afterwards it keeps the two windows, the mini
// window's settings, the TCP server and the debug log as it is told.
#include "app/cfg.h"
#include "app/ctrl.h"
#include "app/guihost.h"
#include "app/lamps.h"
#include "app/lampstates.h"
#include "app/ws.h"
#include "modules/appctx.h"
#include "modules/host.h"
#include "modules/messenger/messenger.h"
#include "runtime/dbg.h"
#include "runtime/memory.h"
#include "runtime/smallmath.h"
#include "runtime/str.h"
#include "runtime/strbuf.h"
#include "storage/treestore.h"

static const char kNoWindow[] = "no window could open";

modulectx* ctrl_newchild(ctrlctx* c, const char* name, modulehandler handler, u32 size) {
  memory* mem = memory_new();
  if (mem == nullptr) return nullptr;
  // Kept for the child; the manager does not use it.
  mem->config2 = size;
  moduleaddchild req{};
  req.handler = handler;
  req.type = MODULE_OWNMEMORY;
  req.name = name;
  req.id = idcounter_next(c->hdr.ids);
  req.mem = mem;
  module_addchild(&c->hdr, ctrl_handler, &req);
  if (req.resultctx == nullptr) memory_freemem(mem);
  return req.resultctx;
}

static u32 ctrl_setting(u32 group, u32 key) {
  return g_cfgstore != nullptr ? treestore_getint2(g_cfgstore, group, key) : 0;
}

static modulectx** ctrl_windowslot(ctrlctx* c, u32 which) {
  return which == CTRLWIN_MINI ? &c->minichild : &c->guichild;
}

void ctrl_closewindow(ctrlctx* c, u32 which) {
  modulectx** slot = ctrl_windowslot(c, which);
  modulectx* w = *slot;
  if (w == nullptr) return;
  rtgrproc_free(guihost_runtime(w));
  if (w->receiver != 0) messenger_removereceiver(&g_messenger, w->thread, w->receiver);
  w->receiver = 0;
  // The child's exit releases the rest of its runtime; its memory object
  // goes with its slot.
  u32 id = w->id;
  ctrl_handler(&c->hdr, MODULE_REMOVECHILD, &id);
  *slot = nullptr;
  memory_compactmem(c->hdr.mem);
}

bool ctrl_openwindow(ctrlctx* c, u32 which) {
  ctrl_closewindow(c, which);
  bool mini = which == CTRLWIN_MINI;
  modulectx* w = mini ? ctrl_newchild(c, "mini", minihost_handler, CTRL_MINIMEMORY)
                      : ctrl_newchild(c, "gui", guihost_handler, CTRL_GUIMEMORY);
  *ctrl_windowslot(c, which) = w;
  if (w != nullptr) return true;
  if (!c->nowindowsaid) {
    // Once: lamps, web host, TCP server and Modbus run on without it.
    dbg_printf_s("ctrl: %s\n", kNoWindow);
    c->nowindowsaid = 1;
  }
  return false;
}

bool ctrl_miniallowed(ctrlctx* c) { return c->lampcount != 0 && ctrl_setting(CFG_GROUPMINI, 2) != 0; }

static void ctrl_restartmini(ctrlctx* c) {
  ctrl_closewindow(c, CTRLWIN_MINI);
  if (ctrl_miniallowed(c)) ctrl_openwindow(c, CTRLWIN_MINI);
}

static void ctrl_tohost(ctrlctx* c, const char* name, u32 port) {
  message* m = messenger_newmessage(&g_messenger, c->hdr.thread, c->hdr.receiver, "host");
  if (m == nullptr) return;
  msg_setname(m, name);
  if (port != 0) msg_addint(m, port);
  messenger_sendmessage(&g_messenger, m);
}

void ctrl_starttcp(ctrlctx* c, u32 mode, u32 port, bool restart) {
  if (restart) ctrl_tohost(c, "stoptcpserver", 0);
  // Only this user chooses the server (the rights of "checktcp"): whoever
  // reaches it can drive the lamps.
  if (mode == CTRLTCP_LOCAL) {
    messenger_settcpall(&g_messenger, false);
    ctrl_tohost(c, "tcpserverlocal", port);
  } else if (mode == CTRLTCP_ALL) {
    messenger_settcpall(&g_messenger, true);
    ctrl_tohost(c, "tcpserver", port);
  }
}

static void ctrl_guistart(ctrlctx* c) {
  if (ctrl_setting(CFG_GROUPGUI, 2) == 0) {
    ctrl_openwindow(c, CTRLWIN_GUI);
  } else if (ctrl_setting(CFG_GROUPGUI, 1) == 0) {
    // To the program's receiver, which starts minimised.
    if (ctrl_openwindow(c, CTRLWIN_GUI)) ctrl_sendcmd(c, "gui", "startminimized");
  }
  ctrl_starttcp(c, ctrl_setting(CFG_GROUPGUI, CFG_GUITCPMODE), ctrl_setting(CFG_GROUPGUI, CFG_GUITCPPORT), false);
  host_addmodulemain("ws", ws_handler);
  c->phase = 1;
}

// A window asked for from outside: answered after the attempt, so that the
// answer can say when none can open here.
static void ctrl_windowrequest(ctrlctx* c, message* msg) {
  // The answer is addressed before the window opens: the new window's
  // program takes its messages on this thread, which gives the request back.
  message* r = module_reply(&c->hdr, msg, "ok");
  bool opened = ctrl_openwindow(c, CTRLWIN_GUI);
  if (r == nullptr) return;
  msg_addstring(r, opened ? "" : kNoWindow);
  messenger_sendmessage(&g_messenger, r);
}

static void ctrl_lampcount(ctrlctx* c, u32 count) {
  u32 before = c->lampcount;
  c->lampcount = count;
  if (before == 0 && count != 0) {
    if (c->minichild == nullptr && ctrl_miniallowed(c)) ctrl_openwindow(c, CTRLWIN_MINI);
  } else if (before != 0 && count == 0) {
    ctrl_closewindow(c, CTRLWIN_MINI);
  }
}

// A hub without a lamp says so once (and again after lamps came and went):
// nothing else would tell a user whose window cannot open.
static void ctrl_lampwait(ctrlctx* c, u8 wait) {
  if (wait != LAMPSWAIT_NODEVICE) {
    c->nolampsaid = 0;
  } else if (!c->nolampsaid) {
    c->nolampsaid = 1;
    dbg_println("no lamp found, waiting for one");
  }
}

// The window's Apply of the server settings: the only way the two server
// keys change (the window's saves leave them alone), so that they follow
// whoever may restart the server.
static void ctrl_checktcp(ctrlctx* c, message* msg) {
  u32 mode = msg_getint(msg, 0);
  u32 port = msg_getint(msg, 1);
  if (g_cfgstore != nullptr) {
    treestore_setint2(g_cfgstore, CFG_GROUPGUI, CFG_GUITCPMODE, mode);
    treestore_setint2(g_cfgstore, CFG_GROUPGUI, CFG_GUITCPPORT, port);
  }
  ctrl_starttcp(c, mode, port, true);
}

static void ctrl_setmini(ctrlctx* c, message* msg, u32 cmd) {
  u32 a = msg_getint(msg, 0);
  if (g_cfgstore != nullptr) {
    switch (cmd) {
      case CTRLCMD_SETMINIMODE: treestore_setint2(g_cfgstore, CFG_GROUPMINI, 2, a); break;
      case CTRLCMD_SETMINISIZE: treestore_setint2(g_cfgstore, CFG_GROUPMINI, 1, a); break;
      case CTRLCMD_SETMINIPOS:
        treestore_setint2(g_cfgstore, CFG_GROUPMINI, 5, a);
        treestore_setint2(g_cfgstore, CFG_GROUPMINI, 6, msg_getint(msg, 1));
        break;
    }
  }
  ctrl_restartmini(c);
}

// Who may send what is the rights table's ("ctrl" rows): ctrl_messages
// lets only those through.
void ctrl_guimessage(ctrlctx* c, message* msg, i32 cmd) {
  switch (cmd) {
    case CTRLCMD_HELP: module_replyhelp(&c->hdr, msg, c->commands, CTRL_TABLEMAX); return;
    case CTRLCMD_INFO: module_replytext(&c->hdr, msg, "reply_info", "info...\n"); return;
    case CTRLCMD_STARTGUI:
    case CTRLCMD_MINIRIGHTCLICKED: ctrl_windowrequest(c, msg); return;
    case CTRLCMD_STOPGUI:
    case CTRLCMD_GUICLOSED: ctrl_closewindow(c, CTRLWIN_GUI); return;
    case CTRLCMD_STARTMINI:
      if (c->minichild == nullptr && ctrl_miniallowed(c)) ctrl_openwindow(c, CTRLWIN_MINI);
      return;
    case CTRLCMD_STOPMINI: ctrl_closewindow(c, CTRLWIN_MINI); return;
    case CTRLCMD_RESTARTMINI: ctrl_restartmini(c); return;
    case CTRLCMD_LAMPSCHANGED:
    case CTRLCMD_LAMPCONNECTED:
    case CTRLCMD_LAMPDISCONNECTED: ctrl_sendcmd(c, "lamps", "intlist"); return;
    case CTRLCMD_LAMPSINTLIST:
      ctrl_lampcount(c, msg_getint(msg, 0));
      ctrl_lampwait(c, lamps_listwait(msg));
      return;
    // Links of other instances come and go with every hand-over.
    case CTRLCMD_CLIENTCONNECTED:
    case CTRLCMD_CLIENTDISCONNECTED:
    case CTRLCMD_OK: return;
    case CTRLCMD_GUIQUIT: app_quit(&g_app, ""); return;
    case CTRLCMD_CHECKTCP: ctrl_checktcp(c, msg); return;
    case CTRLCMD_SETMINIMODE:
    case CTRLCMD_SETMINISIZE:
    case CTRLCMD_SETMINIPOS: ctrl_setmini(c, msg, static_cast<u32>(cmd)); return;
    case CTRLCMD_GUIMINIMIZED:
      if (ctrl_setting(CFG_GROUPGUI, 1) != 0) ctrl_closewindow(c, CTRLWIN_GUI);
      return;
    case CTRLCMD_DEBUGON: ctrl_startdebuglog(c); return;
    case CTRLCMD_DEBUGOFF:
      // Off means off: the log file ends too, not only the tracing.
      dbg_debugoff(&g_rt.dbgflags);
      app_endlogfile(&g_app);
      if (g_cfgstore != nullptr) treestore_setint2(g_cfgstore, CFG_GROUPGUI, CFG_GUIDEBUG, 0);
      return;
  }
  // Unknown names, and "stdout".
  msg_debugdump(msg);
}

void ctrl_guicycle(ctrlctx* c) {
  if (c->phase == 0) ctrl_guistart(c);
  ctrl_messages(c, ctrl_guimessage);
}
