// ctrl: the command line, its usage text and the lamp command it becomes.
#include "app/ctrl.h"
#include "app/lampstates.h"
#include "modules/appctx.h"
#include "modules/messenger/messenger.h"
#include "runtime/dbg.h"
#include "runtime/linereader.h"
#include "runtime/memory.h"
#include "runtime/str.h"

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

void ctrl_parsecmdline(ctrlctx* c) {
  ctrlcmdline* cl = &c->cl;
  *cl = ctrlcmdline{};
  if (app_argcount(&g_app) == 0) return;
  cl->given = 1;
  cl->error = 1;
  char value[CTRL_VALUEMAX + 1];
  if (app_hasoption(&g_app, "firststart")) {
    cl->given = 0;
    cl->error = 0;
  } else if (app_getoption(&g_app, "setcolors", value)) {
    cl->error = 0;
    cl->setcolors = 1;
    if (!lamps_readcolours(value, false, nullptr, &cl->mask)) cl->error = 1;
  } else if (app_getoption(&g_app, "setcolorsid", value)) {
    cl->error = 0;
    cl->byid = 1;
    bool known = lamps_readcolours(value, true, &cl->lampid, &cl->mask);
    if (cl->lampid < 1 || cl->lampid > 99 || !known) cl->error = 1;
  } else if (app_getoption(&g_app, "setstates", value)) {
    cl->error = 0;
    cl->setstates = 1;
    if (!lamps_readstates(value, cl->states)) cl->error = 1;
    for (u32 k = 1; k <= 5; k++) cl->states[k] = lamps_codetomode(static_cast<i32>(cl->states[k]));
  } else if (app_hasoption(&g_app, "getstates")) {
    cl->error = 0;
    cl->getstates = 1;
  }
  if (app_getoption(&g_app, "guiclient", value)) {
    cl->error = 0;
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

void ctrl_sendcmdstr(ctrlctx* c, const char* addr, const char* name, const char* text) {
  message* m = ctrl_newmsg(c, addr, name);
  if (m == nullptr) return;
  msg_addstring(m, text);
  messenger_sendmessage(&g_messenger, m);
}

void ctrl_sendcmdline(ctrlctx* c, const char* addr) {
  const ctrlcmdline* cl = &c->cl;
  if (cl->getstates && !cl->setcolors && !cl->byid && !cl->setstates) {
    ctrl_sendcmd(c, addr, "printstates");
    return;
  }
  u32 v[7];
  if (cl->setcolors || cl->byid) {
    v[0] = cl->setcolors ? 0 : cl->lampid;
    for (u32 k = 0; k < 5; k++) v[1 + k] = (cl->mask >> k) & 1;
    v[6] = 0;
  } else if (cl->setstates) {
    for (u32 k = 0; k < 7; k++) v[k] = cl->states[k];
  } else {
    return;
  }
  message* m = ctrl_newmsg(c, addr, "set");
  if (m == nullptr) return;
  msg_addint(m, 0);  // key 0: by lamp ID
  for (u32 k = 0; k < 6; k++) msg_addint(m, v[k]);
  msg_addint(m, 0);
  msg_addint(m, v[6]);
  messenger_sendmessage(&g_messenger, m);
}
