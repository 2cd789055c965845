// ctrl: the cycle of each start mode.
#include "app/ctrl.h"
#include "app/device/simlamp.h"
#include "app/lamps.h"
#include "modules/appctx.h"
#include "modules/host.h"
#include "modules/messenger/messenger.h"
#include "modules/messenger/messenger_link.h"
#include "modules/messenger/messenger_rights.h"
#include "runtime/dbg.h"
#include "runtime/memory.h"
#include "runtime/str.h"

// Peers count only when they run under the installed program's name.
static bool ctrl_ispeer(const char* instance) { return str_find(instance, ":pelux") != nullptr; }

static bool ctrl_answertimeout(u64 now) { return now / 1000 > CTRL_ANSWERSECONDS; }

// A pipe to the owner is open: its handshake is under way or done.
static bool ctrl_pipeopen() {
  const linkstate* ls = messenger_linksmade(&g_messenger);
  if (ls == nullptr) return false;
  for (u32 i = 0; i < ls->pipecap; i++) {
    const pipelink* p = ls->pipes[i];
    if (p != nullptr && p->hs.state != 0 && p->hs.state != LINKHS_RETRYOPEN && str_equal(p->pipename, CTRL_PIPENAME))
      return true;
  }
  for (u32 i = 0; i < ls->linkcap; i++) {
    const hostlink* l = ls->links[i];
    if (l != nullptr && l->id != 0 && l->type == LINK_PIPEOPENED && str_equal(l->pipename, CTRL_PIPENAME)) return true;
  }
  return false;
}

// Modes 3 and 4 until the owner's link is up: the owner may have ended
// before it linked (its lock is then free and this start takes the lamps),
// or it may not be reachable at all (a pipe folder of its own), which ends
// the start after the usual wait with an error. While a pipe to an owner is
// open the lock is not looked at: that owner may keep its lock in another
// data folder. True when the cycle is to go on in this mode.
static bool ctrl_awaitowner(ctrlctx* c, u64 now) {
  // The wait begins anew when an owner's link ends: an owner that ends
  // after a long run (its first lamp set-up on a busy machine) still lets
  // its lock go a while after its link, and this start takes over then.
  if (c->linked) {
    c->unlinkedsince = now;
    return true;
  }
  if (!ctrl_pipeopen() && ctrl_takelamps(c, now) != 0) return false;
  if (ctrl_answertimeout(now - c->unlinkedsince)) {
    app_quit(&g_app, "error instance not reachable");
    return false;
  }
  return true;
}

// The owner's link ended before it answered: look for it (or for the next
// owner) again.
static void ctrl_linklost(ctrlctx* c, message* msg) {
  if (ctrl_ispeer(msg_getstring(msg, 0))) c->linked = 0;
}

static void ctrl_address(char out[CTRL_ADDRMAX + 1], const char* instance, const char* rec) {
  str_concat3(out, instance, ".", rec, CTRL_ADDRMAX + 1);
}

void ctrl_saywait(ctrlctx* c, u64 now, const char* what) {
  if (c->waitsaid || what == nullptr || now < c->modesince + CTRL_SAYWAITMS) return;
  c->waitsaid = 1;
  char line[CTRL_ADDRMAX + 1];
  str_concat2(line, what, "\n");
  os_errorwrite(line);
}

void ctrl_messages(ctrlctx* c, void (*fn)(ctrlctx* c, message* msg, i32 cmd)) {
  if (c->hdr.receiver == 0) return;
  for (message* msg; (msg = messenger_getmessage(&g_messenger, c->hdr.thread, c->hdr.receiver)) != nullptr;) {
    c->hdr.message = msg;
    c->hdr.command = msg->kind == MSG_NAMED ? msg->name : nullptr;
    c->hdr.sender = msg->senderaddr;
    if (!rights_check(&g_messenger, msg, "ctrl", c->hdr.command)) continue;
    fn(c, msg, ctrl_findcommand(c, c->hdr.command));
  }
  c->hdr.message = nullptr;
  c->hdr.command = nullptr;
  c->hdr.sender = nullptr;
}

// The simulated lamps are what a user without hardware watches: after the
// answer, show what each of them displays now.
static void ctrl_printsimlamps(ctrlctx* c) {
  if (simlamps_count() == 0) return;
  strbuf view;
  strbuf_init(&view, c->hdr.mem);
  simlamps_view(&view);
  if (view.buf != nullptr) os_consolewrite(view.buf);
  strbuf_free(&view);
}

static void command_message(ctrlctx* c, message* msg, i32 cmd) {
  switch (cmd) {
    case CTRLCMD_LAMPSINTLIST: {
      c->quietcycles = 0;
      if (c->phase == 0) c->phase = 1;
      // The first list comes before any lamp runs: the command waits for
      // the count to change.
      u32 n = msg_getint(msg, 0);
      if (n != c->lastlampcount) {
        ctrl_sendcmdline(c, "lamps");
        if (c->cl.cmd.kind != LAMPCMD_GET) ctrl_sendcmd(c, "lamps", "printstates");
      }
      c->lastlampcount = n;
      return;
    }
    case CTRLCMD_LAMPCONNECTED:
      c->phase = 1;
      ctrl_sendcmdline(c, "lamps");
      return;
    case CTRLCMD_STDOUT:
      c->quietcycles = 0;
      c->phase = 2;
      // Only the newest answer is printed; one that found no lamp ends the
      // run as a failure.
      strbuf_reset(&c->output);
      strbuf_addline(&c->output, msg_getstring(msg, 0));
      if (msg_getstring(msg, 1)[0] != 0) str_copy(c->notice, msg_getstring(msg, 1), CTRL_NOTICEMAX);
      return;
    case CTRLCMD_OK:
      // The answer to the last command sent counts (a lamp that comes up
      // later gets it again).
      str_copy(c->notice, msg_getstring(msg, 0), CTRL_NOTICEMAX);
      return;
    case CTRLCMD_LAMPSCHANGED:
    // Its own lamps say what they do through g_lampswait.
    case CTRLCMD_LAMPSWAIT:
    // An owner that waited for another one before it took the lamps still
    // hears of links.
    case CTRLCMD_CLIENTCONNECTED:
    case CTRLCMD_CLIENTDISCONNECTED:
    // A start without options that found this one asks for a window that a
    // command-line run never opens; it waits until it is stopped.
    case CTRLCMD_STARTGUI: return;
  }
  msg_debugdump(msg);
}

void ctrl_commandcycle(ctrlctx* c, u64 now) {
  if (!c->outputinit) {
    strbuf_init(&c->output, c->hdr.mem);
    c->outputinit = 1;
  }
  if (c->phase == 0 && ctrl_answertimeout(now - c->modesince)) app_quit(&g_app, "error timeout");
  // No answer yet: the lamps are not there or not up. Once an answer is in,
  // the wait for later ones is short.
  if (c->phase < 2) {
    u8 wait = g_lampswait.load(std::memory_order_relaxed);
    if (wait == LAMPSWAIT_RUNNING) wait = LAMPSWAIT_STARTING;
    ctrl_saywait(c, now, ctrl_lampswaittext(wait));
  }
  if (c->phase == 2 && ++c->quietcycles > CTRL_QUIETCYCLES) {
    if (c->output.len > 0) {
      os_consolewrite(c->output.buf);
      ctrl_printsimlamps(c);
      app_quit(&g_app, c->notice);
    } else {
      app_quit(&g_app, c->notice[0] != 0 ? c->notice : "ok");
    }
    c->phase = 3;
  }
  ctrl_messages(c, command_message);
}

const char* ctrl_lampswaittext(u8 wait) {
  switch (wait) {
    case LAMPSWAIT_NODEVICE: return "no lamp found, waiting for one (CTRL-C ends)";
    case LAMPSWAIT_NEWLAMP: return "setting up new lamps, the first time takes a few seconds";
    case LAMPSWAIT_STARTING: return "waiting for the lamps to start";
  }
  return nullptr;
}

// The owner holds the command while its lamps are being set up: no limit
// then, as for a start that sets them up itself.
static bool ctrl_hubsetsup(const ctrlctx* c) {
  return c->hubtold && (c->hubwait == LAMPSWAIT_NEWLAMP || c->hubwait == LAMPSWAIT_STARTING);
}

static void handover_message(ctrlctx* c, message* msg, i32 cmd) {
  switch (cmd) {
    case CTRLCMD_CLIENTCONNECTED: {
      const char* peer = msg_getstring(msg, 0);
      if (!ctrl_ispeer(peer)) return;
      c->linked = 1;
      char addr[CTRL_ADDRMAX + 1];
      ctrl_address(addr, peer, "lamps");
      ctrl_sendcmdline(c, addr);
      if (c->cl.cmd.kind != LAMPCMD_GET) ctrl_sendcmd(c, addr, "printstates");
      return;
    }
    case CTRLCMD_CLIENTDISCONNECTED: ctrl_linklost(c, msg); return;
    // The command is done; the states asked for with it come next, and the
    // start ends once they are printed. A lamp ID that no lamp has: said,
    // and the start fails at once.
    case CTRLCMD_OK: {
      const char* notice = msg_getstring(msg, 0);
      if (notice[0] != 0) {
        app_quit(&g_app, notice);
        return;
      }
      c->gotok = 1;
      return;
    }
    // The states, and the owner's word when it found no lamp to show them.
    case CTRLCMD_STDOUT: {
      os_consolewrite(msg_getstring(msg, 0));
      const char* failure = msg_getstring(msg, 1);
      app_quit(&g_app, failure[0] != 0 ? failure : c->gotok ? "ok" : "");
      return;
    }
    case CTRLCMD_LAMPSWAIT:
      c->hubtold = 1;
      c->hubwait = static_cast<u8>(msg_getint(msg, 0));
      return;
  }
  msg_debugdump(msg);
}

void ctrl_handovercycle(ctrlctx* c, u64 now) {
  // With no lamp at all the owner answers after its next look for one: no
  // line for that second.
  if (!c->hubtold)
    ctrl_saywait(c, now, "waiting for the running instance to answer");
  else
    ctrl_saywait(c, now, c->hubwait == LAMPSWAIT_NODEVICE ? nullptr : ctrl_lampswaittext(c->hubwait));
  ctrl_messages(c, handover_message);
  if (c->gotok) {
    if (c->okat == 0) c->okat = now;
    if (now - c->okat >= CTRL_STATESMS) {
      os_consolewrite("lamp states not received\n");
      app_quit(&g_app, "ok");
    }
    return;
  }
  if (ctrl_awaitowner(c, now) && ctrl_answertimeout(now) && !ctrl_hubsetsup(c)) app_quit(&g_app, "error timeout");
}

static void guirequest_message(ctrlctx* c, message* msg, i32 cmd) {
  switch (cmd) {
    case CTRLCMD_CLIENTCONNECTED: {
      const char* peer = msg_getstring(msg, 0);
      if (!ctrl_ispeer(peer)) return;
      c->linked = 1;
      char addr[CTRL_ADDRMAX + 1];
      ctrl_address(addr, peer, "ctrl");
      ctrl_sendcmd(c, addr, "startgui");
      return;
    }
    case CTRLCMD_CLIENTDISCONNECTED: ctrl_linklost(c, msg); return;
    case CTRLCMD_OK: {
      // The hub's word on its window, when it could not open one.
      const char* text = msg_getstring(msg, 0);
      if (text[0] != 0) dbg_printf_s("%s\n", text);
      app_quit(&g_app, "ok");
      return;
    }
  }
  msg_debugdump(msg);
}

// No time limit once linked: a running command-line instance never answers
// "startgui", and this start then waits until it is stopped.
void ctrl_guirequestcycle(ctrlctx* c, u64 now) {
  if (c->phase == 0) {
    dbg_println("already running, request gui window...");
    c->phase = 1;
  }
  ctrl_saywait(c, now, "waiting for the running instance to open its window (CTRL-C ends)");
  ctrl_messages(c, guirequest_message);
  ctrl_awaitowner(c, now);
}

static void guiclient_message(ctrlctx* c, message* msg, i32 cmd) {
  switch (cmd) {
    case CTRLCMD_CLIENTCONNECTED: {
      const char* peer = msg_getstring(msg, 0);
      if (!ctrl_ispeer(peer)) return;
      // Whatever answers at the address becomes our "lamps" and "cfg": the
      // user chose it, but the log says who it was.
      dbg_printf_s("ctrl: gui client linked to %s\n", peer);
      char addr[CTRL_ADDRMAX + 1];
      message* m = messenger_newmessage(&g_messenger, c->hdr.thread, c->hdr.receiver, "host");
      if (m != nullptr) {
        msg_setname(m, "connectexternalmodules");
        ctrl_address(addr, peer, "lamps");
        msg_addstring(m, addr);
        msg_addstring(m, "lamps");
        messenger_sendmessage(&g_messenger, m);
      }
      m = messenger_newmessage(&g_messenger, c->hdr.thread, c->hdr.receiver, "host");
      if (m != nullptr) {
        msg_setname(m, "connectexternalmodules");
        ctrl_address(addr, peer, "cfg");
        msg_addstring(m, addr);
        msg_addstring(m, "cfg");
        messenger_sendmessage(&g_messenger, m);
      }
      m = messenger_newmessage(&g_messenger, c->hdr.thread, c->hdr.receiver, "host");
      if (m != nullptr) {
        msg_setname(m, "connect2externalgroup");
        msg_addstring(m, peer);
        msg_addstring(m, "lamps");
        msg_addstring(m, "gui");
        messenger_sendmessage(&g_messenger, m);
      }
      c->phase = 1;
      // The remote instance's lamps and settings are ours now: the window
      // starts anew on them.
      ctrl_openwindow(c, CTRLWIN_GUI);
      return;
    }
    case CTRLCMD_GUICLOSED:
    case CTRLCMD_GUIQUIT:
    case CTRLCMD_CLIENTDISCONNECTED: app_quit(&g_app, ""); return;
  }
  msg_debugdump(msg);
}

void ctrl_guiclientcycle(ctrlctx* c, u64 now) {
  if (c->phase == 0 && ctrl_answertimeout(now)) {
    char text[CTRL_ADDRMAX + 1];
    str_concat2(text, "error connecting to ", c->cl.guiclient != nullptr ? c->cl.guiclient : "");
    app_quit(&g_app, text);
  }
  ctrl_messages(c, guiclient_message);
}

void ctrl_compact(ctrlctx* c, u64 now) {
  if (now < c->nextcompaction) return;
  c->nextcompaction = now + CTRL_COMPACTMS;
  memory_compactmem(c->hdr.mem);
  if (g_rt.dbgflags.userlevel.load(std::memory_order_relaxed) != 0) memory_logdebugmem(c->hdr.mem);
}

void ctrl_cycle(ctrlctx* c, u64 now) {
  switch (c->startmode) {
    case CTRLMODE_COMMAND: ctrl_commandcycle(c, now); break;
    case CTRLMODE_GUI: ctrl_guicycle(c); break;
    case CTRLMODE_HANDOVER: ctrl_handovercycle(c, now); break;
    case CTRLMODE_GUIREQUEST: ctrl_guirequestcycle(c, now); break;
    case CTRLMODE_GUICLIENT: ctrl_guiclientcycle(c, now); break;
  }
  ctrl_compact(c, now);
  // The hub, once started, acts only on messages; the other modes count
  // cycles and wait for answers with deadlines.
  if (c->startmode == CTRLMODE_GUI && c->phase != 0) host_rest(c->hdr.thread, &c->hdr, c->nextcompaction);
}
