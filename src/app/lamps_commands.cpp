// lamps: the commands of the receiver "lamps".
#include "app/lampcmd.h"
#include "app/lampdevice.h"
#include "app/lamps.h"
#include "app/lampstates.h"
#include "modules/messenger/messenger.h"
#include "modules/messenger/messenger_rights.h"
#include "runtime/dbg.h"
#include "runtime/memory.h"
#include "runtime/str.h"
#include "runtime/strbuf.h"

// Carries out the commands that arrive at the receiver "lamps". lamps_command checks a message and
// then either lets lamps_hold keep a copy for later or passes it straight to lamps_perform, which
// takes the ints out in order and calls the handler. Handlers that change a lamp look it up among
// the running records, change its regs and send them with lamps_write or lamps_writecmd; settings
// that must last also go into the store. Most commands name a lamp by its key, while "setvar"
// takes an index into the record table.
lampdevice* lamps_runningbykey(lampsctx* c, u32 key) {
  for (u32 i = 0; i < c->capacity; i++) {
    lampdevice* d = c->devices[i];
    if (d != nullptr && d->id != 0 && d->state == LAMPST_RUNNING && d->key == key) return d;
  }
  return nullptr;
}

// The index comes straight from a "setvar" message, so it is compared with capacity before the
// table is read. An empty slot, a record with id 0 and a lamp that is not running all give null.
lampdevice* lamps_runningatindex(lampsctx* c, u32 index) {
  if (index >= c->capacity) return nullptr;
  lampdevice* d = c->devices[index];
  return d != nullptr && d->id != 0 && d->state == LAMPST_RUNNING ? d : nullptr;
}

// Segment 1 takes the lowest four bits: colours 1, 2, 3, 4 give 0x1 + 0x20 + 0x300 + 0x4000 =
// 0x4321.
static u32 lamps_packcolours(const u32 colours[4]) {
  return (colours[0] & 15) | (colours[1] & 15) << 4 | (colours[2] & 15) << 8 | (colours[3] & 15) << 12;
}

// Beeps on every running record with the key; the lookup at the top only decides whether the
// command is reported as skipped.
static void lamps_beep(lampsctx* c, u32 key, u32 value) {
  if (lamps_runningbykey(c, key) == nullptr) lamps_skipped(key, "not running, no beep");
  for (u32 i = 0; i < c->capacity; i++) {
    lampdevice* d = c->devices[i];
    if (d == nullptr || d->id == 0 || d->state != LAMPST_RUNNING || d->key != key) continue;
    d->regs[LAMPREG_BEEP] = static_cast<i16>(value);
    lamps_setphase(c, d);
    lamps_write(d);
    // The record outlives this command, so the beep is taken out again; otherwise the next
    // lamps_write for another reason would still carry it.
    d->regs[LAMPREG_BEEP] = 0;
  }
}

static void lamps_setsegmentcolor(lampsctx* c, u32 key, u32 seg, u32 colour) {
  // Register 15 holds a nibble per segment: anything above 15 would spill
  // into the neighbours, and only five colours exist.
  if (colour < LAMPCOL_GREEN || colour > LAMPCOL_WHITE) {
    dbg_printf_i("lamps: colour %d refused\n", static_cast<i32>(colour));
    return;
  }
  lampdevice* d = lamps_runningbykey(c, key);
  if (d == nullptr) {
    lamps_skipped(key, "not running, colour not changed");
    return;
  }
  // seg counts from 1. With segcount 3, seg 3 changes colours[2], while seg 0 or 4 changes
  // nothing; the steps below still run then and write the present colours again.
  if (seg >= 1 && seg <= d->segcount && seg <= 4) d->colours[seg - 1] = colour;
  d->regs[LAMPREG_COLOURS] = static_cast<i16>(lamps_packcolours(d->colours));
  lamps_setphase(c, d);
  lamps_writecmd(d, LAMPCMD_KEEP);
  // The lamp's own colours are stored by index 0-3, the layout's by 1-4. The second set is what
  // new lamps of the same layout start from.
  for (u32 i = 0; i < 4; i++) treestore_setint4(&c->store, LAMPS_PATHLAMP, key, LAMPS_FIELDCOLOUR, i, d->colours[i]);
  for (u32 n = 1; n <= 4; n++) treestore_setint3(&c->store, LAMPS_PATHLAYOUT, d->layout, n, d->colours[n - 1]);
  if (c->modbus && d->lampid != 0) lamps_mirrormodbus(c, key);
}

// Sets the lamp ID of one lamp, not the installation's user id. The store is written before the
// lookup, so the ID is also kept for a lamp that is not running now.
static void lamps_setuserid(lampsctx* c, u32 key, u32 lampid) {
  treestore_setint3(&c->store, LAMPS_PATHLAMP, key, LAMPS_FIELDID, lampid);
  lampdevice* d = lamps_runningbykey(c, key);
  if (d == nullptr) return;
  d->lampid = lampid;
  d->regs[LAMPREG_LAMPID] = static_cast<i16>(lampid);
  lamps_writecmd(d, LAMPCMD_KEEP);
}

static void lamps_resetlamp(lampsctx* c, u32 key) {
  // The reset makes the lamp fail its build check; without an image to load
  // it would then be found, refused and found again every few seconds until
  // the program restarts. An archive without the image changes nothing.
  if (!lamps_hasfirmware(c)) {
    dbg_printf_i("lamps: resetlamp %08x refused: this build carries no lamp firmware\n", static_cast<i32>(key));
    return;
  }
  // The stored settings go even when the lamp is not running; only the steps after the lookup need
  // a live record.
  treestore_delete2(&c->store, LAMPS_PATHLAMP, key);
  lampdevice* d = lamps_runningbykey(c, key);
  if (d == nullptr) return;
  // The record still holds the colours after the delete. Saving them under the layout lets the
  // lamp get them back when it is recorded as new.
  for (u32 n = 1; n <= 4; n++) treestore_setint3(&c->store, LAMPS_PATHLAYOUT, d->layout, n, d->colours[n - 1]);
  // A wrong build makes the next start re-flash the lamp and record it anew.
  d->regs[LAMPREG_BUILD] = 0;
  lamps_write(d);
  // From here on the lookups by key and index pass over this record, so later commands in the same
  // cycle no longer reach it.
  d->state = LAMPST_AWAY;
}

// Writes one raw register, 0-31, of the lamp at a table index. The value stays in regs and goes
// out with later writes too, but is not put in the store.
static void lamps_setvar(lampsctx* c, u32 index, u32 reg, u32 value) {
  lampdevice* d = lamps_runningatindex(c, index);
  if (d == nullptr || reg > 31) return;
  d->regs[reg] = static_cast<i16>(value);
  lamps_write(d);
}

void lamps_command(lampsctx* c, message* msg) {
  const char* name = msg->kind == MSG_NAMED ? msg->name : nullptr;
  if (!rights_check(&g_messenger, msg, "lamps", name)) return;
  // A message that is not MSG_NAMED has a null name, which gives -1 here and ends in the dump.
  i32 cmd = lamps_findcommand(c, name);
  if (cmd < 0) {
    msg_debugdump(msg);
    return;
  }
  // The Modbus notices speak for the Modbus server: no other module may.
  if ((cmd == LAMPSCMD_MODBUSCONNECTED || cmd == LAMPSCMD_MODBUSWRITTEN) && !lamps_fromownhost(msg)) {
    dbg_printf_ss("lamps: %s refused from %s\n", name, msg->senderaddr != nullptr ? msg->senderaddr : "");
    return;
  }
  // All checks come before the hold, because a held command later goes directly to lamps_perform
  // and is not checked again.
  if (!lamps_hold(c, msg, static_cast<u32>(cmd))) lamps_perform(c, msg, static_cast<u32>(cmd));
}

void lamps_perform(lampsctx* c, message* msg, u32 cmd) {
  strbuf sb;
  switch (cmd) {
    case LAMPSCMD_HELP:
      strbuf_init(&sb, c->hdr.mem);
      lamps_helptext(c, &sb);
      module_replytext(&c->hdr, msg, "reply_help", sb.buf);
      strbuf_free(&sb);
      break;
    case LAMPSCMD_INFO:
      strbuf_init(&sb, c->hdr.mem);
      lamps_infotext(c, &sb);
      module_replytext(&c->hdr, msg, "reply_info", sb.buf);
      strbuf_free(&sb);
      break;
    case LAMPSCMD_MEMDUMP:
      strbuf_init(&sb, c->hdr.mem);
      memory_debugmem(c->hdr.mem, &sb);
      module_replytext(&c->hdr, msg, "reply_memdump", sb.buf);
      strbuf_free(&sb);
      break;
    case LAMPSCMD_INTLIST: {
      message* r = module_reply(&c->hdr, msg, "lamps_intlist");
      if (r == nullptr) break;
      lamps_intlist(c, r);
      messenger_sendmessage(&g_messenger, r);
      break;
    }
    case LAMPSCMD_BEEP: {
      // The key is read in its own statement because C++ leaves the evaluation order of arguments
      // open; two msg_nextint calls in one argument list could swap the values.
      u32 key = msg_nextint(msg);
      lamps_beep(c, key, msg_nextint(msg));
      break;
    }
    case LAMPSCMD_SET: {
      u32 v[LAMPSSET_INTS];
      for (u32 i = 0; i < LAMPSSET_INTS; i++) v[i] = msg_nextint(msg);
      // The sender learns in its answer when the command failed: a script's
      // command would otherwise vanish without a word. A failure changes
      // nothing: with no lamp running, no lamp keeps it for a later start.
      u32 outcome = LAMPOUT_NOLAMP;
      if (lamps_anyrunning(c))
        outcome = lamps_set(c, v[LAMPSSET_KEY], v[LAMPSSET_LAMPID], v[LAMPSSET_GREEN], v[LAMPSSET_YELLOW],
                            v[LAMPSSET_RED], v[LAMPSSET_BLUE], v[LAMPSSET_WHITE], static_cast<i32>(v[LAMPSSET_FLAG]),
                            static_cast<i32>(v[LAMPSSET_BEEP]))
                      ? LAMPOUT_DONE
                      : LAMPOUT_NOID;
      message* r = module_reply(&c->hdr, msg, "ok");
      if (r != nullptr) {
        if (outcome != LAMPOUT_DONE) {
          char text[40];
          lampcmd_outcomeline(outcome, v[LAMPSSET_LAMPID], text, sizeof(text));
          msg_addstring(r, text);
        }
        messenger_sendmessage(&g_messenger, r);
      }
      lamps_broadcastintlist(c);
      break;
    }
    case LAMPSCMD_LISTSETTINGS:
      strbuf_init(&sb, c->hdr.mem);
      treestore_dump(&c->store, &sb, 0, 0);
      module_replytext(&c->hdr, msg, "settingsfile", sb.buf);
      strbuf_free(&sb);
      break;
    case LAMPSCMD_SETSEGMENTCOLOR: {
      u32 key = msg_nextint(msg);
      u32 seg = msg_nextint(msg);
      lamps_setsegmentcolor(c, key, seg, msg_nextint(msg));
      lamps_broadcastintlist(c);
      break;
    }
    case LAMPSCMD_SETUSERID: {
      u32 key = msg_nextint(msg);
      lamps_setuserid(c, key, msg_nextint(msg));
      lamps_broadcastintlist(c);
      break;
    }
    case LAMPSCMD_MODBUSCONNECTED: lamps_modbusconnected(c, msg); break;
    case LAMPSCMD_MODBUSWRITTEN: lamps_modbuswritten(c, msg); break;
    case LAMPSCMD_CGI: lamps_cgi(c, msg); break;
    case LAMPSCMD_PRINTSTATES: lamps_printstates(c, msg); break;
    case LAMPSCMD_RESETLAMP: lamps_resetlamp(c, msg_nextint(msg)); break;
    // Being in the command table keeps this notice from being dumped as unknown; there is nothing
    // to do for it.
    case LAMPSCMD_CLIENTCONNECTED: break;
    case LAMPSCMD_CLIENTDISCONNECTED: lamps_withdraw(c, msg_getstring(msg, 0)); break;
    case LAMPSCMD_CGIGONE: lamps_withdrawcgi(c, msg_getint(msg, 0)); break;
    case LAMPSCMD_SETVAR: {
      u32 index = msg_nextint(msg);
      u32 reg = msg_nextint(msg);
      lamps_setvar(c, index, reg, msg_nextint(msg));
      break;
    }
  }
}
