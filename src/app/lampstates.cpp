// State codes and mode bytes, the states of one lamp or of all, the lamp
// list and the phase clock.
#include "app/lampstates.h"

#include <string.h>

#include "app/lampdevice.h"
#include "app/lamps.h"
#include "modules/appctx.h"
#include "modules/message.h"
#include "modules/messenger/messenger.h"
#include "runtime/dbg.h"

namespace {

// Indexed by state code. The stored form is this byte minus 1, and lamps_statecode turns it back:
// code 4 is 0x22, stored as 0x21, whose low nibble 1 means blink and whose high nibble 2 picks
// BLINKCODES[2], which is 4 again. A change here must keep BLINKCODES in step.
const u8 MODES[LAMPS_CODES] = {0, 0x01, 0x02, 0x03, 0x22, 0x42, 0x62, 0x82, 0xA2, 0x12, 0x32, 0x52, 0x72, 0x92, 0xB2};

const char* const TEXTS[LAMPS_CODES] = {"off",
                                        "on",
                                        "blink",
                                        "flash",
                                        "blink invers",
                                        "blink 0.5 Hz",
                                        "blink 0.5 Hz invers",
                                        "blink 2 Hz",
                                        "blink 2 Hz invers",
                                        "blink soft",
                                        "blink soft invers",
                                        "blink soft 0.5 Hz",
                                        "blink soft 0.5 Hz invers",
                                        "blink soft 2 Hz",
                                        "blink soft 2 Hz invers"};

// Blink codes by the stored mode's high bits (soft, inverse, rate).
const u8 BLINKCODES[12] = {2, 9, 4, 10, 5, 11, 6, 12, 7, 13, 8, 14};

u32 getlamp4(lampsctx* c, u32 key, u32 field, u32 i) {
  return treestore_getint4(&c->store, LAMPS_PATHLAMP, key, field, i);
}

// Finds the record by its address, for the debug line of lamps_setstates; -1 when the table does
// not hold it.
i32 tableindex(lampsctx* c, lampdevice* d) {
  for (u32 i = 0; i < c->capacity; i++)
    if (c->devices[i] == d) return static_cast<i32>(i);
  return -1;
}

// The stored keys of group 5 (the store's own list is refilled by the next
// listing, so it is copied). A temporary block of c's memory; *n entries.
u32* storedkeys(lampsctx* c, u32* n) {
  *n = treestore_children1(&c->store, LAMPS_PATHLAMP);
  // The extra entry keeps the size above zero when no lamp is stored.
  u32* keys = static_cast<u32*>(memory_tmalloc(c->hdr.mem, (*n + 1) * sizeof(u32)));
  if (*n != 0) memcpy(keys, c->store.childids, *n * sizeof(u32));
  return keys;
}

}  // namespace

void lamps_skipped(u32 key, const char* why) {
  dbg_printf_is("lamps: lamp %08x skipped: %s\n", static_cast<i32>(key), why);
}

const char* lamps_codetext(i32 code) {
  // The range check also covers negative codes, as code is signed.
  return code >= 0 && code < static_cast<i32>(LAMPS_CODES) ? TEXTS[code] : nullptr;
}

u32 lamps_codetomode(i32 code) { return code >= 1 && code < static_cast<i32>(LAMPS_CODES) ? MODES[code] : 0; }

// The on flag decides first, so a lamp that is off gives 0 whatever mode it still keeps. Otherwise
// the low nibble of the stored byte picks on, blink or flash, and for blink the high nibble picks
// the variant.
i32 lamps_statecode(i32 on, i32 stored) {
  if (on == 0) return 0;
  u32 m = static_cast<u32>(stored);
  switch (m & 15) {
    case 0: return 1;
    case 1: {
      u32 high = m >> 4;
      // 12 and above means both rate bits are set, which no entry of MODES has; it reads as plain
      // blink.
      return high < 12 ? BLINKCODES[high] : 2;
    }
    case 2: return 3;
    default: return 0;
  }
}

u32 lamps_optioncode(i32 flag) {
  if (flag == 0) return 8;
  if (flag == 2) return 32;
  return 0;
}

void lamps_phasestep(lampsctx* c, u64 now) {
  // 0 marks a clock that has not started yet.
  if (c->lasttick == 0) {
    c->lasttick = now;
    return;
  }
  // A clock that stands still or runs backwards changes nothing; without this the unsigned
  // difference below would wrap to a huge step count.
  if (now <= c->lasttick) return;
  // Whole steps only; the rest waits for the next cycle. Counted rather
  // than looped, so a clock that jumped far ahead costs nothing.
  u64 steps = (now - c->lasttick) / LAMPS_CYCLEMS;
  // Moves on by the counted steps, not to now, so the remainder is not lost. With 50-ms steps,
  // 1000 to 1130 is 2 steps: lasttick becomes 1100 and 30 ms carry over.
  c->lasttick += steps * LAMPS_CYCLEMS;
  // 20 steps of 50 ms make one second, 40 make two. From phase 18, 45 steps give (18 + 5) % 20 =
  // 3.
  c->phase1s = static_cast<u32>((c->phase1s + steps % 20) % 20);
  c->phase2s = static_cast<u32>((c->phase2s + steps % 40) % 40);
}

// Writes the wish to the store first and only then looks for a running lamp, so a lamp that is not
// running still gets its states later. The registers are then filled and written in one go.
void lamps_setstates(lampsctx* c, u32 key, u32 green, u32 yellow, u32 red, u32 blue, u32 white, i32 flag, i32 beep) {
  if (key == 0) return;
  // Slot 0 is a filler, so that a colour index picks its value directly.
  const u32 values[6] = {0, green, yellow, red, blue, white};
  for (u32 i = 0; i < 4; i++) {
    u32 colour = getlamp4(c, key, LAMPS_FIELDCOLOUR, i);
    if (colour < LAMPCOL_GREEN || colour > LAMPCOL_WHITE) continue;
    u32 v = values[colour];
    if (v == 0) {
      // Only the on flag changes; the stored mode stays as it was.
      treestore_setint4(&c->store, LAMPS_PATHLAMP, key, LAMPS_FIELDON, i, 0);
    } else {
      treestore_setint4(&c->store, LAMPS_PATHLAMP, key, LAMPS_FIELDON, i, 1);
      // v is at least 1 here, so the subtraction cannot wrap.
      treestore_setint4(&c->store, LAMPS_PATHLAMP, key, LAMPS_FIELDMODE, i, v - 1);
    }
  }
  treestore_setint3(&c->store, LAMPS_PATHLAMP, key, LAMPS_FIELDOPTION, lamps_optioncode(flag));

  lampdevice* d = lamps_runningbykey(c, key);
  if (d == nullptr) {
    lamps_skipped(key, "not running, states kept for its next start");
    return;
  }
  lamps_applystored(c, d);
  i16* r = d->regs;
  lamps_setphase(c, d);
  r[LAMPREG_OPTION] = static_cast<i16>(treestore_getint3(&c->store, LAMPS_PATHLAMP, key, LAMPS_FIELDOPTION));
  r[LAMPREG_STATEBEEP] = static_cast<i16>(beep);
  lamps_write(d);
  // The beep is never stored, and clearing its register keeps it out of the next write of this
  // record.
  r[LAMPREG_STATEBEEP] = 0;
  // Must follow the store updates above, since the mirror reads the store and not the registers.
  if (c->modbus && d->lampid != 0) lamps_mirrormodbus(c, key);
  if (g_rt.dbgflags.userlevel.load() != 0) {
    dbg_printf_iiiiii("%Dlamps set[%d] %x: state %d %d %d %d ", tableindex(c, d), static_cast<i32>(key), r[4], r[5],
                      r[6], r[7]);
    dbg_printf_iiiii("mode %d %d %d %d beep=%d\n", r[18], r[19], r[20], r[21], beep);
  }
}

void lamps_setallstates(lampsctx* c, u32 green, u32 yellow, u32 red, u32 blue, u32 white, i32 flag, i32 beep) {
  u32 n = 0;
  u32* keys = storedkeys(c, &n);
  for (u32 i = 0; i < n; i++)
    if (keys[i] != 0) lamps_setstates(c, keys[i], green, yellow, red, blue, white, flag, beep);
  memory_tfree(c->hdr.mem, keys);
}

// Lamps that share an ID are all set, and the count includes stored lamps that are not running.
u32 lamps_setid(lampsctx* c, u32 lampid, u32 green, u32 yellow, u32 red, u32 blue, u32 white, i32 flag, i32 beep) {
  u32 n = 0, found = 0;
  u32* keys = storedkeys(c, &n);
  for (u32 i = 0; i < n; i++)
    if (keys[i] != 0 && treestore_getint3(&c->store, LAMPS_PATHLAMP, keys[i], LAMPS_FIELDID) == lampid) {
      lamps_setstates(c, keys[i], green, yellow, red, blue, white, flag, beep);
      found++;
    }
  memory_tfree(c->hdr.mem, keys);
  return found;
}

// Lets lamps_cgi refuse an unknown ID before anything has changed.
u32 lamps_countid(lampsctx* c, u32 lampid) {
  u32 n = 0, found = 0;
  u32* keys = storedkeys(c, &n);
  for (u32 i = 0; i < n; i++)
    if (keys[i] != 0 && treestore_getint3(&c->store, LAMPS_PATHLAMP, keys[i], LAMPS_FIELDID) == lampid) found++;
  memory_tfree(c->hdr.mem, keys);
  return found;
}

bool lamps_set(lampsctx* c, u32 key, u32 lampid, u32 green, u32 yellow, u32 red, u32 blue, u32 white, i32 flag,
               i32 beep) {
  // An ID of 1-99 wins over the key. With ID 0, or 100 and above, the key decides: key 7 means
  // that lamp alone, key 0 means all. So key 7 with ID 5 sets the lamps with ID 5, and key 7 with
  // ID 0 sets key 7.
  bool all = lampid < 100 ? key == 0 && lampid == 0 : key == 0;
  if (all) {
    lamps_setallstates(c, green, yellow, red, blue, white, flag, beep);
  } else if (lampid < 100 && lampid != 0) {
    // The one case that can fail; a key is not checked.
    return lamps_setid(c, lampid, green, yellow, red, blue, white, flag, beep) != 0;
  } else {
    lamps_setstates(c, key, green, yellow, red, blue, white, flag, beep);
  }
  return true;
}

// Two passes, because the count goes ahead of the entries. Both must use the same condition, and
// each entry must stay at LAMPS_LISTINTS ints, or lamps_listwait reads the wrong parameter.
void lamps_intlist(lampsctx* c, message* msg) {
  u32 n = 0;
  for (u32 i = 0; i < c->capacity; i++) {
    lampdevice* d = c->devices[i];
    if (d != nullptr && d->id != 0 && d->state == LAMPST_RUNNING) n++;
  }
  msg_addint(msg, n);
  for (u32 i = 0; i < c->capacity; i++) {
    lampdevice* d = c->devices[i];
    if (d == nullptr || d->id == 0 || d->state != LAMPST_RUNNING) continue;
    i32 pos[4];
    // Registers are ordered by position, the list by logical segment; a segment without a position
    // reports 0 for on and mode.
    for (u32 s = 0; s < 4; s++) pos[s] = lamps_segpos(c, d->key, s);
    msg_addint(msg, d->id);
    msg_addint(msg, d->key);
    msg_addint(msg, d->layout);
    for (u32 s = 0; s < 4; s++) msg_addint(msg, s < d->segcount ? d->colours[s] : 0);
    for (u32 s = 0; s < 4; s++)
      msg_addint(msg, pos[s] < 0 ? 0 : static_cast<u32>(static_cast<i32>(d->regs[LAMPREG_ON + pos[s]])));
    for (u32 s = 0; s < 4; s++)
      msg_addint(msg, pos[s] < 0 ? 0 : static_cast<u32>(static_cast<i32>(d->regs[LAMPREG_MODE + pos[s]])));
    msg_addint(msg, d->lampid);
  }
  msg_addint(msg, lamps_waitstate(c));
}

u8 lamps_listwait(message* msg) {
  u32 n = msg_getint(msg, 0);
  // Checked before the multiplication, which could wrap for a huge count. For n = 2 the wait state
  // is parameter 1 + 16 * 2 = 33.
  if (n > LAMPS_LISTMAX) return LAMPSWAIT_RUNNING;
  return static_cast<u8>(msg_getint(msg, 1 + LAMPS_LISTINTS * n));
}

// Callers that change several lamps send this once, after the last change.
void lamps_broadcastintlist(lampsctx* c) {
  if (c->hdr.thread == nullptr) return;
  message* msg = messenger_newgroupmessage(&g_messenger, c->hdr.thread, c->hdr.receiver, "lamps");
  if (msg == nullptr) return;
  msg_setname(msg, "lamps_intlist");
  lamps_intlist(c, msg);
  messenger_sendmessage(&g_messenger, msg);
}

// Reads the registers of the running record, not the store. The -1 lets lamps_segmentlines leave
// the segment out, whereas 0 would print it as off.
i32 lamps_segmentcode(lampsctx* c, lampdevice* d, u32 i) {
  if (i >= d->segcount) return -1;
  i32 pos = lamps_segpos(c, d->key, i);
  if (pos < 0) return -1;
  return lamps_statecode(d->regs[LAMPREG_ON + pos], d->regs[LAMPREG_MODE + pos]);
}
