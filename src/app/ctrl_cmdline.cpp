// ctrl: the command line, its usage text and the lamp command it becomes.
#include "app/ctrl.h"
#include "app/lamps.h"
#include "modules/appctx.h"
#include "modules/messenger/messenger.h"
#include "runtime/dbg.h"
#include "runtime/memory.h"

// Turns the program's options into one lamp command and the messages that carry it.
// ctrl_parsecmdline resets and fills c->cl, and ctrl_sendcmdline later reads c->cl.cmd from there,
// so parsing has to come first. The address is a parameter of each send, so the same parsed
// command can go to different receivers, and more than once.
const char* const g_ctrlusage[CTRL_USAGELINES] = {
    "error commandline args, these are defined:",
    "-setcolors=[red,green,yellow,blue,white,off]",
    "    examples:",
    "        -setcolors=green",
    "        -setcolors=red,blue",
    "        -setcolors=off",
    "-setcolorsid=ID,[red,green,yellow,blue,white,off]",
    "    examples:",
    "        -setcolorsid=1,green",
    "        -setcolorsid=3,red,blue",
    "        -setcolorsid=2,off",
    "-setstates=ID (0=all),code green,code yellow,code red,code blue,code white,beep",
    "    codes:",
    "       0 off",
    "       1 on",
    "       2 blink",
    "       3 flash",
    "       4 blink invers",
    "       5 blink 0.5 Hz",
    "       6 blink 0.5 Hz invers",
    "       7 blink 2 Hz",
    "       8 blink 2 Hz invers",
    "       9 blink soft",
    "      10 blink soft invers",
    "      11 blink soft 0.5 Hz",
    "      12 blink soft 0.5 Hz invers",
    "      13 blink soft 2 Hz",
    "      14 blink soft 2 Hz invers",
    "    examples:",
    "        -setstates=1,1,0,0,0,0,0",
    "        -setstates=0,0,0,2,0,0,2",
    "-getstates",
    "    show states",
    "-------------------------------------------------------------------",
};

void ctrl_usage() {
  for (const char* line : g_ctrlusage) dbg_println(line);
}

namespace {

// The command line as a door of the lamp commands ("-word=value",
// "-word..."); door is the buffer a value is copied to.
const char* cmdline_find(void* door, const char* word, bool valued) {
  // The result only has to be non-null for a word that is present. A word without a value leaves
  // the buffer untouched.
  char* value = static_cast<char*>(door);
  if (!valued) return app_hasoption(&g_app, word) ? "" : nullptr;
  return app_getoption(&g_app, word, value) ? value : nullptr;
}

}  // namespace

void ctrl_parsecmdline(ctrlctx* c) {
  ctrlcmdline* cl = &c->cl;
  *cl = ctrlcmdline{};
  // Without arguments both given and error stay 0.
  if (app_argcount(&g_app) == 0) return;
  cl->given = 1;
  char value[CTRL_VALUEMAX + 1];
  // firststart counts as no command: given goes back to 0 and no lamp option is parsed.
  if (app_hasoption(&g_app, "firststart")) {
    cl->given = 0;
  } else {
    bool ok = lampcmd_parse(cmdline_find, value, &cl->cmd);
    // A failed parse may have filled part of the command, so the whole of it is dropped.
    if (!ok) cl->cmd = lampcmd{};
    cl->error = !ok;
  }
  if (app_getoption(&g_app, "guiclient", value)) {
    // With guiclient the start no longer depends on a lamp command, so a failed lamp parse stops
    // counting as an error.
    cl->error = 0;
    // value lives on the stack and ends with this call, hence the copy in the module's memory.
    cl->guiclient = memory_strdup(c->hdr.mem, value);
  }
}

static message* ctrl_newmsg(ctrlctx* c, const char* addr, const char* name) {
  message* m = messenger_newmessage(&g_messenger, c->hdr.thread, c->hdr.receiver, addr);
  if (m != nullptr) msg_setname(m, name);
  return m;
}

void ctrl_sendcmd(ctrlctx* c, const char* addr, const char* name) {
  messenger_sendmessage(&g_messenger, ctrl_newmsg(c, addr, name));
}

// Nothing is sent when no message could be made; the caller is not told.
void ctrl_sendcmdstr(ctrlctx* c, const char* addr, const char* name, const char* text) {
  message* m = ctrl_newmsg(c, addr, name);
  if (m == nullptr) return;
  msg_addstring(m, text);
  messenger_sendmessage(&g_messenger, m);
}

void ctrl_sendcmdline(ctrlctx* c, const char* addr) {
  const lampcmd* cmd = &c->cl.cmd;
  if (cmd->kind == LAMPCMD_GET) {
    ctrl_sendcmd(c, addr, "printstates");
    return;
  }
  // Any other kind has no message of its own, so nothing goes out.
  if (cmd->kind != LAMPCMD_ALL && cmd->kind != LAMPCMD_BYID) return;
  message* m = ctrl_newmsg(c, addr, "set");
  if (m == nullptr) return;
  // The integers carry no names, so their order is the format: a BYID command for lamp 3 with
  // values 1,0,2,0,0 fills LAMPSSET_LAMPID with 3 and the five places from LAMPSSET_GREEN with
  // 1,0,2,0,0.
  u32 v[LAMPSSET_INTS] = {};
  v[LAMPSSET_KEY] = 0;  // by lamp ID
  v[LAMPSSET_LAMPID] = cmd->kind == LAMPCMD_BYID ? cmd->lampid : 0;
  for (u32 k = 0; k < 5; k++) v[LAMPSSET_GREEN + k] = cmd->values[k];
  v[LAMPSSET_FLAG] = 0;
  v[LAMPSSET_BEEP] = cmd->beep;
  for (u32 x : v) msg_addint(m, x);
  messenger_sendmessage(&g_messenger, m);
}
