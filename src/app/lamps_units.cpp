// lamps: this thread's side of the Modbus units. The server's register
// memory is never touched from here; values travel to "host" by message.
#include "app/lampdevice.h"
#include "app/lamps.h"
#include "app/lampstates.h"
#include "modules/messenger/messenger.h"

void lamps_countunit(lampsctx* c, u32 lampid) {
  if (!c->modbus || lampid >= LAMPS_UNITS || !c->units[lampid].announced) return;
  c->units[lampid].count++;
}

void lamps_sendunitregs(lampsctx* c, u32 unit, u32 first, const u16* values, u32 n) {
  if (unit >= LAMPS_UNITS || n == 0) return;
  lampsunit* u = &c->units[unit];
  bool changed = false;
  for (u32 i = 0; i < n; i++) {
    u32 r = first + i;
    if (r >= 8 || !(u->known & (1u << r)) || u->regs[r] != values[i]) changed = true;
  }
  if (!changed) return;
  message* m = messenger_newmessage(&g_messenger, c->hdr.thread, c->hdr.receiver, "host");
  if (m == nullptr) return;
  msg_setname(m, LAMPS_MBREGS);
  msg_addint(m, unit);
  msg_addint(m, first);
  for (u32 i = 0; i < n; i++) {
    msg_addint(m, values[i]);
    u32 r = first + i;
    if (r < 8) {
      u->regs[r] = values[i];
      u->known = static_cast<u8>(u->known | (1u << r));
    }
  }
  messenger_sendmessage(&g_messenger, m);
}

void lamps_unitsbegin(lampsctx* c) {
  if (!c->modbus) return;
  for (u32 i = 0; i < LAMPS_UNITS; i++) c->units[i].count = 0;
}

void lamps_unitsend(lampsctx* c) {
  if (!c->modbus) return;
  for (u32 i = 0; i < LAMPS_UNITS; i++) {
    if (!c->units[i].announced) continue;
    u16 v = static_cast<u16>(c->units[i].count);
    lamps_sendunitregs(c, i, 7, &v, 1);
  }
}

// Registers 0-5 of a lamp: a bit per colour that has a segment on, then
// the codes of green, yellow, red, blue and white.
static void mirrorregs(lampsctx* c, u32 key, u16 regs[6]) {
  for (u32 i = 0; i < 6; i++) regs[i] = 0;
  for (u32 i = 0; i < 4; i++) {
    if (treestore_getint4(&c->store, LAMPS_PATHLAMP, key, LAMPS_FIELDON, i) == 0) continue;
    u32 colour = treestore_getint4(&c->store, LAMPS_PATHLAMP, key, LAMPS_FIELDCOLOUR, i);
    if (colour < 1 || colour > 5) continue;
    i32 mode = static_cast<i32>(treestore_getint4(&c->store, LAMPS_PATHLAMP, key, LAMPS_FIELDMODE, i));
    regs[0] = static_cast<u16>(regs[0] | (1u << (colour - 1)));
    regs[colour] = static_cast<u16>(lamps_statecode(1, mode));
  }
}

void lamps_mirrormodbus(lampsctx* c, u32 key) {
  u32 unit = treestore_getint3(&c->store, LAMPS_PATHLAMP, key, LAMPS_FIELDID);
  if (unit >= LAMPS_UNITS || !c->units[unit].announced) return;
  u16 regs[6];
  mirrorregs(c, key, regs);
  lamps_sendunitregs(c, unit, 0, regs, 6);
}

void lamps_modbusconnected(lampsctx* c, message* msg) {
  u32 unit = msg_nextint(msg);
  if (unit >= LAMPS_UNITS) return;
  c->units[unit].announced = 1;
  // A unit announced again may be a new block: it gets everything anew, in
  // one message (the server answers its first reader once the values it
  // mirrors are all there): what its lamp shows, and how many run with
  // that ID; zeros when none does.
  c->units[unit].known = 0;
  c->modbus = 1;
  u16 regs[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  for (u32 i = 0; i < c->capacity; i++) {
    lampdevice* d = lamps_runningatindex(c, i);
    if (d == nullptr || d->lampid != unit) continue;
    mirrorregs(c, d->key, regs);
    regs[7]++;
  }
  lamps_sendunitregs(c, unit, 0, regs, 8);
}
