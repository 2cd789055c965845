// ctrl: the command line, its usage text and the lamp command it becomes.
#include "app/ctrl.h"
#include "modules/appctx.h"
#include "modules/messenger/messenger.h"
#include "runtime/dbg.h"
#include "runtime/linereader.h"
#include "runtime/memory.h"
#include "runtime/str.h"

const char* const g_ctrlusage[34] = {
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

u32 ctrl_statemode(u32 code) {
  static const u8 kModes[15] = {0x00, 0x01, 0x02, 0x03, 0x22, 0x42, 0x62, 0x82,
                                0xA2, 0x12, 0x32, 0x52, 0x72, 0x92, 0xB2};
  return code < 15 ? kModes[code] : 0;
}

namespace {

// Items of a value: split at ",", CRs dropped; a trailing "," adds none.
struct items {
  linereader lr;
  const char* text;
  char item[CTRL_VALUEMAX + 1];
};

void items_begin(items* it, const char* text) {
  linereader_init(&it->lr);
  it->lr.sep = ',';
  it->text = text;
}

bool items_next(items* it) { return linereader_token(&it->lr, it->text, it->item, CTRL_VALUEMAX, 0) != 0; }

// Colour items from the reader's position on; false at an unknown item or
// when there is none.
bool read_colours(items* it, u32* mask) {
  static const char* const kNames[5] = {"green", "yellow", "red", "blue", "white"};
  bool any = false;
  while (items_next(it)) {
    any = true;
    str_removeblanks(it->item);
    if (str_equal(it->item, "off")) {
      *mask = 0;
      continue;
    }
    bool known = false;
    for (u32 k = 0; k < 5; k++) {
      if (str_equal(it->item, kNames[k])) {
        *mask |= 1u << k;
        known = true;
        break;
      }
    }
    if (!known) return false;
  }
  return any;
}

}  // namespace

void ctrl_parsecmdline(ctrlctx* c) {
  ctrlcmdline* cl = &c->cl;
  *cl = ctrlcmdline{};
  if (app_argcount(&g_app) == 0) return;
  cl->given = 1;
  cl->error = 1;
  char value[CTRL_VALUEMAX + 1];
  items it;
  if (app_hasoption(&g_app, "firststart")) {
    cl->given = 0;
    cl->error = 0;
  } else if (app_getoption(&g_app, "setcolors", value)) {
    cl->error = 0;
    cl->setcolors = 1;
    items_begin(&it, value);
    if (!read_colours(&it, &cl->mask)) cl->error = 1;
  } else if (app_getoption(&g_app, "setcolorsid", value)) {
    cl->error = 0;
    cl->byid = 1;
    items_begin(&it, value);
    items_next(&it);
    cl->lampid = static_cast<u32>(str_atoi(it.item));
    if (cl->lampid < 1 || cl->lampid > 99 || !read_colours(&it, &cl->mask)) cl->error = 1;
  } else if (app_getoption(&g_app, "setstates", value)) {
    cl->error = 0;
    cl->setstates = 1;
    items_begin(&it, value);
    for (u32 k = 0; k < 7; k++) cl->states[k] = items_next(&it) ? static_cast<u32>(str_atoi(it.item)) : 0;
    if (cl->states[0] > 99 || cl->states[6] > 2) cl->error = 1;
    for (u32 k = 1; k <= 5; k++) {
      if (cl->states[k] > 14) cl->error = 1;
      cl->states[k] = ctrl_statemode(cl->states[k]);
    }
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
