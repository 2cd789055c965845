// The record table, the discovery of new lamps and the register helpers the
// state machine shares with the lamps module.
#include <string.h>

#include "app/device/simlamp.h"
#include "app/lampdevice.h"
#include "app/lamps.h"
#include "modules/appctx.h"
#include "modules/module.h"
#include "runtime/dbg.h"
#include "runtime/memory.h"
#include "runtime/os/os_hid.h"
#include "runtime/strbuf.h"
#include "script/vm/programctx.h"

namespace {

bool islampline(const char* line) {
  return strstr(line, "PICUSB1024") != nullptr || strstr(line, "PELUXLAMP") != nullptr;
}

bool held(lampsctx* c, const char* line) {
  for (u32 i = 0; i < c->capacity; i++) {
    lampdevice* d = c->devices[i];
    if (d != nullptr && d->id != 0 && strcmp(d->path, line) == 0) return true;
  }
  return false;
}

lampdevice* takerecord(lampsctx* c) {
  for (u32 i = 0; i < c->capacity; i++) {
    lampdevice* d = c->devices[i];
    if (d != nullptr && d->id == 0) {
      // The closed controller holds a program context built again by its
      // close; give it back before the record is cleared, or every
      // reconnect would leave one behind.
      vx3pl_freemem(&d->dev.program);
      memset(d, 0, sizeof(*d));
      return d;
    }
  }
  u32 slot = 0;
  if (!module_freeslot(c->hdr.mem, &c->devices, &c->capacity, LAMPS_TABLESTEP, &slot)) return nullptr;
  return c->devices[slot] = static_cast<lampdevice*>(memory_allocstaticz(c->hdr.mem, sizeof(lampdevice)));
}

// Sort rank: free records, then live ones by id, then empty slots.
u64 rank(const lampdevice* d) {
  if (d == nullptr) return ~0ull;
  return d->id;
}

}  // namespace

lampdevice* lamps_adddevice(lampsctx* c, const char* line) {
  if (strlen(line) >= LAMPDEV_PATH) return nullptr;
  lampdevice* d = takerecord(c);
  if (d == nullptr) return nullptr;  // no memory: the next scan finds the lamp again
  picusb_init(&d->dev, c->hdr.mem);
  d->regs = reinterpret_cast<i16*>(d->dev.regs);
  strcpy(d->path, line);
  d->id = ++c->idcounter;
  d->state = LAMPST_OPEN;
  lamps_sorttable(c);
  return d;
}

void lamps_sorttable(lampsctx* c) {
  for (u32 i = 1; i < c->capacity; i++) {
    lampdevice* d = c->devices[i];
    u32 j = i;
    while (j > 0 && rank(c->devices[j - 1]) > rank(d)) {
      c->devices[j] = c->devices[j - 1];
      j--;
    }
    c->devices[j] = d;
  }
}

void lamps_discover(lampsctx* c) {
  c->discoveries++;
  strbuf sb;
  strbuf_init(&sb, c->hdr.mem);
  // The simulated lamps join on the HID layer's first load when the
  // environment asks for them.
  os_hidsetstarter(simlamps_startfromenv);
  os_hidenumerate(&sb);
  const char* p = sb.buf;
  while (p != nullptr && *p != 0) {
    const char* end = strchr(p, '\n');
    u32 n = end != nullptr ? static_cast<u32>(end - p) : static_cast<u32>(strlen(p));
    u32 linelen = n;
    if (linelen > 0 && p[linelen - 1] == '\r') linelen--;
    // A line longer than the path field could never be compared whole.
    if (linelen < LAMPDEV_PATH) {
      char line[LAMPDEV_PATH];
      memcpy(line, p, linelen);
      line[linelen] = 0;
      if (islampline(line) && !held(c, line)) {
        if (g_rt.dbgflags.userlevel.load() != 0) dbg_printf_s("%Dlamps new dev %s\n", line);
        lamps_adddevice(c, line);
      }
    }
    p = end != nullptr ? end + 1 : nullptr;
  }
  strbuf_free(&sb);
}

i32 lamps_segpos(lampsctx* c, u32 key, u32 i) {
  u32 k = 0;
  for (i32 p = 3; p >= 0; p--) {
    i32 v = static_cast<i32>(treestore_getint4(&c->store, LAMPS_PATHLAMP, key, LAMPS_FIELDSTART, static_cast<u32>(p)));
    if (v <= static_cast<i32>(LAMPS_PRESENTMAX)) {
      if (k == i) return p;
      k++;
    }
  }
  return -1;
}

void lamps_applystored(lampsctx* c, lampdevice* d) {
  for (u32 i = 0; i < 4; i++) {
    i32 pos = lamps_segpos(c, d->key, i);
    if (pos < 0) continue;
    d->regs[LAMPREG_ON + pos] =
        static_cast<i16>(treestore_getint4(&c->store, LAMPS_PATHLAMP, d->key, LAMPS_FIELDON, i));
    d->regs[LAMPREG_MODE + pos] =
        static_cast<i16>(treestore_getint4(&c->store, LAMPS_PATHLAMP, d->key, LAMPS_FIELDMODE, i));
  }
}

void lamps_setphase(lampsctx* c, lampdevice* d) {
  d->regs[LAMPREG_PHASE1S] = static_cast<i16>(c->phase1s);
  d->regs[LAMPREG_PHASE2S] = static_cast<i16>(c->phase2s);
}

bool lamps_write(lampdevice* d) { return picusb_writeregs(&d->dev, 0); }

bool lamps_writecmd(lampdevice* d, u16 cmd) {
  d->regs[LAMPREG_COMMAND] = static_cast<i16>(cmd);
  bool ok = lamps_write(d);
  d->regs[LAMPREG_COMMAND] = 0;
  return ok;
}
