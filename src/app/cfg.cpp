// cfg: the module handler, init, cycle and the program constants.
#include "app/cfg.h"

#include "modules/appctx.h"
#include "modules/host.h"
#include "modules/messenger/messenger.h"
#include "modules/messenger/messenger_rights.h"
#include "runtime/cal.h"
#include "runtime/dbg.h"
#include "runtime/linereader.h"
#include "runtime/memory.h"
#include "runtime/str.h"
#include "runtime/strbuf.h"
#include "storage/resources.h"
#include "storage/treestore.h"

// Fills a context with program constants at init, then answers named messages on each cycle from a
// settings store that another module opens. The handler routes init, cycle and exit here and
// passes the other codes to the module framework. A cycle drains the receiver, and each message
// goes through name lookup, rights check and store check before it touches a setting. Init clears
// the store pointer, so the store must be opened after init; exit closes it.
cfgctx* g_cfg = nullptr;
treestore* g_cfgstore = nullptr;

// The position of a name here is its command number, so the order must match the CFGCMD values.
static const char* const kCommands[CFGCMD_COUNT] = {
    "help", "listsettings", "getguisettings", "saveguisettings", "getminisettings", "setminipos",
};

// The offsets skip the key and its equals sign: "webport=80" is read from character 8 and gives
// 80. When a key appears twice, the later line wins.
void cfg_parsesettings(cfgctx* c, const char* text) {
  if (text == nullptr) return;
  linereader lr;
  linereader_init(&lr);
  char line[CFG_LINEMAX + 1];
  while (linereader_token(&lr, text, line, CFG_LINEMAX, 0) != 0) {
    if (str_startswith(line, "webport=")) {
      c->webport = str_atoi(line + 8);
    } else if (str_startswith(line, "pic_ma=")) {
      c->pic_ma = str_atoi(line + 7);
    } else if (str_startswith(line, "picbuiltnumber=")) {
      c->picbuiltnumber = str_atoi(line + 15);
    } else if (str_startswith(line, "version=")) {
      str_copy(c->version, line + 8, CFG_VERSIONMAX);
    }
  }
  linereader_free(&lr);
}

void cfg_loadsettings(cfgctx* c, resources* r) {
  u32 len = 0;
  const u8* data = resources_get(r, "settings.txt", &len);
  if (data == nullptr) return;
  // Archive entries carry no NUL of their own.
  char* text = static_cast<char*>(memory_tmalloc(c->hdr.mem, len + 1));
  // The copy gets one byte more than the entry, for the NUL that the parser needs to find the end.
  for (u32 i = 0; i < len; i++) text[i] = static_cast<char>(data[i]);
  text[len] = 0;
  cfg_parsesettings(c, text);
  memory_tfree(c->hdr.mem, text);
}

static void cfg_init(cfgctx* c) {
  module_initfolders(&c->hdr);
  for (u32 i = 0; i < CFGCMD_COUNT; i++) c->commands[i] = kCommands[i];
  resources r;
  resources_init(&r, c->hdr.mem);
  cfg_loadsettings(c, &r);
  resources_free(&r);
  c->hdr.cycle = CFG_CYCLEMS;
  g_cfgstore = nullptr;
  host_setcyclic(c->hdr.thread, cfg_handler, &c->hdr, CFG_CYCLEMS);
}

// Sends keys 0 to 15 of the group in order, so the receiver tells values apart by position alone.
// Callers must have made sure that the store is open.
static void cfg_replyints(cfgctx* c, message* msg, const char* name, u32 group) {
  message* r = module_reply(&c->hdr, msg, name);
  if (r == nullptr) return;
  for (u32 k = 0; k < 16; k++) msg_addint(r, treestore_getint2(g_cfgstore, group, k));
  messenger_sendmessage(&g_messenger, r);
}

void cfg_command(cfgctx* c, message* msg) {
  // A message without a name becomes "", which matches no command and ends in the error reply if
  // the rights check lets it through.
  const char* name = msg->kind == MSG_NAMED && msg->name != nullptr ? msg->name : "";
  i32 cmd = -1;
  // Init fills the first six of the sixteen slots; the scan stops at the first null one.
  for (u32 i = 0; i < CFG_TABLEMAX && c->commands[i] != nullptr; i++) {
    if (str_equal(name, c->commands[i])) {
      cmd = static_cast<i32>(i);
      break;
    }
  }
  if (!rights_check(&g_messenger, msg, "cfg", name)) return;
  if (cmd < 0) {
    msg_dump(msg);
    module_replytext(&c->hdr, msg, "error", name);
    return;
  }
  // Only the first instance has the store; elsewhere these stay unanswered.
  if (cmd != CFGCMD_HELP && g_cfgstore == nullptr) return;
  strbuf sb;
  switch (cmd) {
    case CFGCMD_HELP: module_replyhelp(&c->hdr, msg, c->commands, CFG_TABLEMAX); break;
    case CFGCMD_LISTSETTINGS:
      strbuf_init(&sb, c->hdr.mem);
      treestore_dump(g_cfgstore, &sb, 0, 0);
      module_replytext(&c->hdr, msg, "settingsfile", sb.buf);
      strbuf_free(&sb);
      break;
    case CFGCMD_GETGUISETTINGS: cfg_replyints(c, msg, "guisettings", CFG_GROUPGUI); break;
    case CFGCMD_SAVEGUISETTINGS: {
      // Key 11 (debug log at start) belongs to "debugon"/"debugoff". The
      // server keys decide who can reach this instance at the next start:
      // they belong to "checktcp" (the window's Apply, for whoever may
      // restart the server), so that a save after any click cannot carry
      // values the window was told by someone else.
      bool kept = false;
      // Key 11 is skipped before a value is taken, so the message carries fifteen values and the
      // twelfth goes to key 12. Keys 9 and 10 do use up their values, which keeps the later keys
      // aligned.
      for (u32 k = 0; k < 16; k++) {
        if (k == CFG_GUIDEBUG) continue;
        u32 v = msg_nextint(msg);
        if (k == CFG_GUITCPMODE || k == CFG_GUITCPPORT) {
          // Notes whether the message asked for a different server value; the stored one stays
          // either way.
          kept = kept || treestore_getint2(g_cfgstore, CFG_GROUPGUI, k) != v;
          continue;
        }
        treestore_setint2(g_cfgstore, CFG_GROUPGUI, k, v);
      }
      if (kept && !messenger_fromlocal(&g_messenger, msg))
        rights_refused(&g_messenger, msg, "cfg", "saveguisettings of the server settings");
      break;
    }
    case CFGCMD_GETMINISETTINGS:
      // Key 0 at zero counts as never set up. The defaults cover keys 0 to 4 only, so a position
      // already saved in keys 5 and 6 survives.
      if (treestore_getint2(g_cfgstore, CFG_GROUPMINI, 0) == 0) {
        static const u32 kDefaults[5] = {4, 20, 1, 1, 255};
        for (u32 k = 0; k < 5; k++) treestore_setint2(g_cfgstore, CFG_GROUPMINI, k, kDefaults[k]);
      }
      cfg_replyints(c, msg, "minisettings", CFG_GROUPMINI);
      break;
    case CFGCMD_SETMINIPOS: {
      u32 x = msg_nextint(msg);
      u32 y = msg_nextint(msg);
      treestore_setint2(g_cfgstore, CFG_GROUPMINI, 5, x);
      treestore_setint2(g_cfgstore, CFG_GROUPMINI, 6, y);
      break;
    }
  }
}

void cfg_cycle(cfgctx* c) {
  if (c->hdr.receiver != 0) {
    for (message* msg; (msg = messenger_getmessage(&g_messenger, c->hdr.thread, c->hdr.receiver)) != nullptr;) {
      c->hdr.message = msg;
      cfg_command(c, msg);
    }
    c->hdr.message = nullptr;
  }
  u64 now = c->hdr.clock != nullptr ? cal_getms(c->hdr.clock) : 0;
  // A compaction at 5000 ms sets the next for 125000 ms.
  if (now >= c->nextcompaction) {
    c->nextcompaction = now + CFG_COMPACTMS;
    memory_compactmem(c->hdr.mem);
  }
  host_rest(c->hdr.thread, &c->hdr, c->nextcompaction);
}

void cfg_handler(modulectx* ctx, i32 code, void* arg) {
  cfgctx* c = reinterpret_cast<cfgctx*>(ctx);
  switch (code) {
    case MODULE_CREATECHILD: module_createchild(static_cast<modulecreate*>(arg), sizeof(cfgctx)); return;
    case MODULE_INIT: cfg_init(c); return;
    case MODULE_CYCLE: cfg_cycle(c); return;
    case MODULE_EXIT:
      // The store must close before the framework handles the exit, because its structure was
      // allocated from this module's memory.
      if (!c->exitdone && g_cfgstore != nullptr) {
        treestore_close(g_cfgstore);
        g_cfgstore = nullptr;
      }
      break;
  }
  module_framework(ctx, cfg_handler, &c->exitdone, code, arg);
}
