// lamps: the thread start, the module handler, init and cycle.
#include "app/lamps.h"

#include <string.h>

#include "app/lampdevice.h"
#include "app/lampstates.h"
#include "modules/appctx.h"
#include "modules/host.h"
#include "modules/messenger/messenger.h"
#include "runtime/cal.h"
#include "runtime/dbg.h"
#include "runtime/fmt.h"
#include "runtime/memory.h"
#include "runtime/os/os_hid.h"
#include "runtime/str.h"
#include "storage/fileutil.h"
#include "storage/resources.h"

std::atomic<u8> g_picready{0};
std::atomic<u8> g_lampswait{LAMPSWAIT_STARTING};

// What a user whose lamp node cannot be opened has to do, with the rule's
// copy in the data folder; the rule's name alone when there is none.
static const char kRuleHint[] = "install the lamp rule " LAMPS_RULEFILE " into /etc/udev/rules.d";
static const char kRuleCommand[] =
    "install the lamp rule: sudo install -m 644 %s /etc/udev/rules.d/ && sudo udevadm "
    "control --reload && sudo udevadm trigger";
// A lamp that holds its identity, and a blank controller.
static const u16 kLampPids[2] = {0xF33B, 0xF33A};

static const char* const kCommands[LAMPSCMD_COUNT] = {
    "help",
    "info",
    "memdump",
    "intlist",
    "beep",
    "set",
    "listsettings",
    "setsegmentcolor",
    "setuserid",
    "modbusconnected",
    "modbuswritten",
    "cgi",
    "printstates",
    "resetlamp",
    "setvar",
    "clientconnected",
    "clientdisconnected",
    "cgigone",
};

void lamps_threadstart(hostthread* t) {
  host_usedatadir(t);
  host_addmodule(t, "lamps", lamps_handler, 0, 0);
  g_picready.store(1, std::memory_order_release);
}

i32 lamps_findcommand(const lampsctx* c, const char* name) {
  if (name == nullptr) return -1;
  for (u32 i = 0; i < LAMPS_TABLEMAX && c->commands[i] != nullptr; i++)
    if (str_equal(name, c->commands[i])) return static_cast<i32>(i);
  return -1;
}

bool lamps_keeprule(lampsctx* c) {
  str_copy(c->rulehint, kRuleHint, LAMPS_HINTMAX);
  char path[1000];
  str_concat3(path, c->hdr.datadir != nullptr ? c->hdr.datadir : ".", "/", LAMPS_RULEFILE);
  resources r;
  resources_init(&r, c->hdr.mem);
  u32 len = 0;
  const u8* rule = resources_get(&r, "udev/" LAMPS_RULEFILE, &len);
  bool ok = rule != nullptr;
  if (ok) {
    u32 have = 0;
    char* old = file_loadlen(c->hdr.mem, path, &have);
    bool same = old != nullptr && have == len && memcmp(old, rule, len) == 0;
    if (old != nullptr) memory_tfree(c->hdr.mem, old);
    ok = same || file_replace(path, rule, len);
  }
  resources_free(&r);
  if (ok) fmt_sprintf_s(c->rulehint, LAMPS_HINTMAX + 1, kRuleCommand, path);
  return ok;
}

void lamps_init(lampsctx* c) {
  module_initfolders(&c->hdr);
  for (u32 i = 0; i < LAMPSCMD_COUNT; i++) c->commands[i] = kCommands[i];
  c->commands[LAMPSCMD_COUNT] = nullptr;
  c->lastsecond = -1;
  c->lastminute = -1;
  c->toldwait = LAMPSWAIT_UNTOLD;
  treestore_init(&c->store, c->hdr.mem);
  c->hdr.receiver = messenger_addreceiver(&g_messenger, c->hdr.thread, "lamps");
  // Subscribes the receiver to the Modbus server's notices.
  message* m = messenger_newmessage(&g_messenger, c->hdr.thread, c->hdr.receiver, "host");
  if (m != nullptr) {
    msg_setname(m, "getmodbusinfo");
    msg_addint(m, LAMPS_MBTAKEFIRST);
    msg_addint(m, LAMPS_MBTAKECOUNT);
    msg_addint(m, LAMPS_MBMIRRORFIRST);
    msg_addint(m, LAMPS_MBMIRRORCOUNT);
    // A new unit's values wait for the lamps as long as a web command does.
    msg_addint(m, LAMPS_MBVALUEWAITMS);
    messenger_sendmessage(&g_messenger, m);
  }
  // The ends of other instances' links: their waiting commands go with them.
  m = messenger_newmessage(&g_messenger, c->hdr.thread, c->hdr.receiver, "host");
  if (m != nullptr) {
    msg_setname(m, "getexternalconnections");
    messenger_sendmessage(&g_messenger, m);
  }
  c->hdr.cycle = LAMPS_CYCLEMS;
  host_setcyclic(c->hdr.thread, lamps_handler, &c->hdr, LAMPS_CYCLEMS);
  c->tickscale = LAMPS_TICKSCALE;
  // A lamp without the access rule would otherwise just not be there.
  lamps_keeprule(c);
  os_hidwatchids(0x04D8, kLampPids, 2, c->rulehint);

  char path[1000];
  str_concat2(path, c->hdr.datadir != nullptr ? c->hdr.datadir : ".", "/LAMPS");
  if (!treestore_open(&c->store, path, 64, 64, 4096)) dbg_printf_s("lamps: cannot open %s\n", path);
  c->userid = treestore_getint1(&c->store, LAMPS_PATHUSERID);
  if (c->userid == 0) {
    u64 ms = c->hdr.clock != nullptr ? cal_getms(c->hdr.clock) : 0;
    u32 sec = c->hdr.clock != nullptr ? c->hdr.clock->localsec.load() : 0;
    // AND, not modulo: the low bits of the start time vary little, the
    // seconds carry the rest.
    app_srandom(static_cast<u32>(ms & 100) + sec);
    c->userid = app_random(LAMPS_USERIDMAX) + 1;
    treestore_setint1(&c->store, LAMPS_PATHUSERID, c->userid);
  }
}

static void lamps_step(lampsctx* c, u32 index, lampdevice* d, bool newminute) {
  u32 level = g_rt.dbgflags.userlevel.load(std::memory_order_relaxed);
  if (level == 0) {
    lamps_devicestep(c, d);
    return;
  }
  u32 before = d->state;
  u64 t0 = c->hdr.clock != nullptr ? cal_getms(c->hdr.clock) : 0;
  lamps_devicestep(c, d);
  u64 t1 = c->hdr.clock != nullptr ? cal_getms(c->hdr.clock) : 0;
  u32 took = static_cast<u32>(t1 - t0);
  if (took > 100 || before != d->state || newminute) {
    dbg_printf_iiiiii("%Dlamps %2d: %08x %2u s0=%3d s=%3d t=%6d ", static_cast<i32>(index), static_cast<i32>(d->key),
                      static_cast<i32>(d->lampid), static_cast<i32>(before), static_cast<i32>(d->state),
                      static_cast<i32>(took));
    const i16* r = d->regs;
    if (r != nullptr) {
      dbg_printf_iiii("lamp %d %d %d %d\n", r[LAMPREG_ON], r[LAMPREG_ON + 1], r[LAMPREG_ON + 2], r[LAMPREG_ON + 3]);
    } else {
      dbg_printf_iiii("lamp %d %d %d %d\n", 0, 0, 0, 0);
    }
  }
}

void lamps_cycle(lampsctx* c) {
  appclock* clk = c->hdr.clock;
  const u64 before = c->lasttick;
  lamps_phasestep(c, clk != nullptr ? cal_getms(clk) : 0);

  if (c->hdr.receiver != 0) {
    for (message* msg; (msg = messenger_getmessage(&g_messenger, c->hdr.thread, c->hdr.receiver)) != nullptr;) {
      c->hdr.message = msg;
      lamps_command(c, msg);
    }
    c->hdr.message = nullptr;
  }
  // A message wakes the module between two steps of its clock: the lamps'
  // own work (the phase check reads every lamp) keeps the clock's rhythm.
  if (before != 0 && c->lasttick == before) {
    lamps_rest(c, clk != nullptr ? cal_getms(clk) : 0);
    return;
  }

  lamps_unitsbegin(c);
  i32 minute = clk != nullptr ? static_cast<i32>(clk->minute.load()) : 0;
  i32 second = clk != nullptr ? static_cast<i32>(clk->second.load()) : 0;
  bool newminute = minute != c->lastminute;
  for (u32 i = 0; i < c->capacity; i++) {
    lampdevice* d = c->devices[i];
    if (d != nullptr && d->id != 0) lamps_step(c, i, d, newminute);
  }
  if (newminute) {
    c->lastminute = minute;
    if (g_rt.dbgflags.userlevel.load(std::memory_order_relaxed) != 0) memory_logdebugmem(c->hdr.mem);
  }
  if (second != c->lastsecond) {
    c->lastsecond = second;
    lamps_discover(c);
  }
  lamps_unitsend(c);
  u8 wait = lamps_waitstate(c);
  g_lampswait.store(wait, std::memory_order_relaxed);
  lamps_releaseheld(c, wait);
  if (wait != c->toldwait) {
    c->toldwait = wait;
    // A window that shows no lamp says why: none found, or being set up.
    // A lamp that starts to run sends the list itself.
    if (wait != LAMPSWAIT_RUNNING) lamps_broadcastintlist(c);
    lamps_tellheld(c, wait);
  }
  lamps_rest(c, clk != nullptr ? cal_getms(clk) : 0);
}

u8 lamps_waitstate(lampsctx* c) {
  // Before the first look for lamps, none is known to be missing.
  u8 wait = c->discoveries == 0 ? LAMPSWAIT_STARTING : LAMPSWAIT_NODEVICE;
  // A store that never recorded a lamp (the first start with a data
  // folder): every lamp found is a new one, long before its key says so.
  const bool first = treestore_getint1(&c->store, LAMPS_PATHCOUNTER) == 0;
  for (u32 i = 0; i < c->capacity; i++) {
    const lampdevice* d = c->devices[i];
    if (d == nullptr || d->id == 0) continue;
    switch (d->state) {
      case LAMPST_RUNNING: return LAMPSWAIT_RUNNING;
      // Going: ended in this very cycle.
      case LAMPST_AWAY:
      case LAMPST_ERROR: break;
      // A blank controller, a firmware upload, and the ritual of a lamp the
      // store does not know: the long first start.
      case LAMPST_BLANK:
      case LAMPST_UPLOAD:
      case LAMPST_UPLOADWAIT:
      case LAMPST_AFTERUPLOAD:
      case LAMPST_NEWKEEP:
      case LAMPST_NEWWAIT:
      case LAMPST_NEWLIGHT:
      case LAMPST_NEWLIGHTWAIT:
      case LAMPST_NEWTOP:
      case LAMPST_NEWBEEP:
      case LAMPST_NEWRESTORE: wait = LAMPSWAIT_NEWLAMP; break;
      default:
        if (wait != LAMPSWAIT_NEWLAMP) wait = first ? LAMPSWAIT_NEWLAMP : LAMPSWAIT_STARTING;
        break;
    }
  }
  return wait;
}

void lamps_rest(lampsctx* c, u64 now) {
  // A lamp being set up counts every cycle.
  for (u32 i = 0; i < c->capacity; i++) {
    const lampdevice* d = c->devices[i];
    if (d != nullptr && d->id != 0 && d->state != LAMPST_RUNNING) return;
  }
  // Running lamps blink on their own clocks; they need the cycle whose
  // phase step compares them (every 2 s) and the next look for new lamps.
  u32 steps = (LAMPS_PHASECHECK + 40 - c->phase2s) % 40;
  u64 check = c->lasttick + (steps != 0 ? steps : 40) * u64{LAMPS_CYCLEMS};
  u64 discover = now + LAMPS_DISCOVERMS;
  host_rest(c->hdr.thread, &c->hdr, check < discover ? check : discover);
}

void lamps_handler(modulectx* ctx, i32 code, void* arg) {
  lampsctx* c = reinterpret_cast<lampsctx*>(ctx);
  switch (code) {
    case MODULE_CREATECHILD: module_createchild(static_cast<modulecreate*>(arg), sizeof(lampsctx)); return;
    case MODULE_INIT: lamps_init(c); return;
    case MODULE_CYCLE: lamps_cycle(c); return;
    case MODULE_EXIT:
      // The controllers stay as they are: the lamps keep showing their
      // states after the program ends.
      if (!c->exited) {
        lamps_dropheld(c);
        treestore_close(&c->store);
        os_hidwatchids(0x04D8, kLampPids, 2, kRuleHint);
      }
      break;
  }
  module_framework(ctx, lamps_handler, &c->exited, code, arg);
}

bool lamps_fromownhost(const message* msg) {
  return msg->origin == MSG_ORIGIN_MODULE && str_equal(msg->senderrec, "host") &&
         messenger_isownaddress(&g_messenger, msg->senderaddr);
}
