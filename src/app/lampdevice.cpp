// The lamp state machine: one step per record and lamps cycle. Waits count
// steps; a controller that stops answering closes itself (picusb), and the
// record then ends in 98 or 99, where discovery picks the device up again.
#include "app/lampdevice.h"

#include <string.h>

#include "app/cfg.h"
#include "app/lamps.h"
#include "app/lampstates.h"
#include "modules/appctx.h"
#include "runtime/dbg.h"
#include "runtime/os/os_system.h"
#include "storage/resources.h"

namespace {

const u8* g_fwarchive = nullptr;  // test hook; NULL: the linked archive
u32 g_fwarchivelen = 0;

const char* const FIRMWARE = "pelux.14k50";

bool traces() { return g_rt.dbgflags.userlevel.load() != 0; }
i32 picma() { return g_cfg != nullptr ? g_cfg->pic_ma : 0; }
i32 picbuild() { return g_cfg != nullptr ? g_cfg->picbuiltnumber : 0; }

bool present(i32 v) { return v <= static_cast<i32>(LAMPS_PRESENTMAX); }

// Start values usable: none 0 (no measurement yet) and at least one segment.
bool sensevalid(const i16* r) {
  bool any = false;
  for (u32 p = 0; p < 4; p++) {
    if (r[LAMPREG_START + p] == 0) return false;
    if (present(r[LAMPREG_START + p])) any = true;
  }
  return any;
}

void storestarts(lampsctx* c, lampdevice* d) {
  for (u32 p = 0; p < 4; p++)
    treestore_setint4(&c->store, LAMPS_PATHLAMP, d->key, LAMPS_FIELDSTART, p,
                      static_cast<u32>(static_cast<i32>(d->regs[LAMPREG_START + p])));
}

// The k-th (1-based) present position walking 3, 2, 1, 0 over the stored
// start values; -1 when there is none.
i32 nthposition(lampsctx* c, u32 key, u32 k) { return k == 0 ? -1 : lamps_segpos(c, key, k - 1); }

// Default colours of new lamps, entries 1-4 of LAMPS 8, layout.
void defaultcolours(u32 layout, u32 out[4]) {
  static const u32 one[4] = {LAMPCOL_RED, LAMPCOL_RED, LAMPCOL_RED, LAMPCOL_RED};
  static const u32 two[4] = {LAMPCOL_GREEN, LAMPCOL_YELLOW, LAMPCOL_RED, LAMPCOL_GREEN};
  static const u32 four[4] = {LAMPCOL_BLUE, LAMPCOL_RED, LAMPCOL_YELLOW, LAMPCOL_GREEN};
  static const u32 split[4] = {LAMPCOL_RED, LAMPCOL_GREEN, LAMPCOL_WHITE, LAMPCOL_YELLOW};
  const u32* t = four;
  if (layout == 1) t = one;
  if (layout == 2) t = two;
  if (layout == 31) t = split;
  memcpy(out, t, sizeof(u32) * 4);
}

u32 waitlimit(lampsctx* c, u32 units) { return units * (c->tickscale != 0 ? c->tickscale : LAMPS_TICKSCALE); }

// Blank controller: the lamp's USB identity and current. A controller that
// already holds them (it keeps its blank name until it restarts, so one that
// could not be given firmware is found again every few seconds) is not
// written again: each write wears its flash.
void giveidentity(lampdevice* d) {
  u8 before[sizeof d->dev.config];
  memcpy(before, d->dev.config, sizeof before);
  picusb_setproduct(&d->dev, "PELUXLAMP", 0xF33B);
  picusb_setmanufacturer(&d->dev, "Microchip Technology, Inc.", 0x04D8);
  picusb_setpower(&d->dev, static_cast<u32>(picma()));
  if (memcmp(before, d->dev.config, sizeof before) != 0) picusb_writeconfig(&d->dev);
}

// Our image assumes a register map, pins, A/D channels and a buzzer that
// nothing confirms for the real controller, and a wrong guess can leave a
// lamp dark or sounding until another image is uploaded: only simulated
// lamps take it unless the user asks for real ones.
bool uploadallowed(const lampdevice* d) {
  if (strncmp(d->path, "sim:", 4) == 0) return true;
  const char* v = os_getenv("PELUX_ALLOW_FIRMWARE_UPLOAD");
  return v != nullptr && strcmp(v, "1") == 0;
}

// The upload. A missing or empty entry leaves the controller alone: an
// upload without an image would mark the controller as holding a valid
// program it does not have.
u32 upload(lampsctx* c, lampdevice* d) {
  if (!uploadallowed(d)) {
    dbg_printf_i("%d: firmware upload to real lamps is off (PELUX_ALLOW_FIRMWARE_UPLOAD)\n", static_cast<i32>(d->id));
    return LAMPST_ERROR;
  }
  resources r;
  u32 len = 0;
  const u8* image = lamps_firmware(c, &r, &len);
  u32 next = LAMPST_ERROR;
  if (image == nullptr) {
    dbg_printf_is("%d: no firmware %s\n", static_cast<i32>(d->id), FIRMWARE);
  } else {
    dbg_printf_ii("%d: write firmware %d bytes\n", static_cast<i32>(d->id), static_cast<i32>(len));
    picusb_upload(&d->dev, image, len);
    dbg_printf_i("%d: firmware written\n", static_cast<i32>(d->id));
    d->wait = 0;
    if (d->dev.open) next = LAMPST_UPLOADWAIT;
  }
  resources_free(&r);
  return next;
}

// State 34: count the segments, decide the layout, recognise the lamp or
// record it as new, then show its stored states.
u32 layoutandidentity(lampsctx* c, lampdevice* d) {
  if (!picusb_readregs(&d->dev, 0) || !picusb_readregs(&d->dev, 1) || !d->dev.open) return LAMPST_ERROR;
  i16* r = d->regs;
  if (traces())
    for (u32 i = 0; i < 32; i++)
      dbg_printf_iii("%Dlamps vars[%2d] %5d 0x%04x\n", static_cast<i32>(i), r[i], static_cast<u16>(r[i]));
  d->layout = 0;
  i32 n = r[LAMPREG_COUNT];
  i32 count = 0;
  for (u32 p = 0; p < 4; p++)
    if (present(r[LAMPREG_START + p])) count++;
  if (n != count || n == 0) {
    lamps_writecmd(d, LAMPCMD_MEASURE);
    d->wait = 0;
    return LAMPST_SENSEWAIT;
  }
  d->segcount = static_cast<u32>(n);
  d->layout = static_cast<u32>(n);
  if (n == 3 && r[LAMPREG_START + 2] >= 1003) d->layout = 31;

  u32 next;
  u32 owner = static_cast<u16>(r[LAMPREG_OWNER]);
  if (static_cast<u32>(static_cast<u16>(r[LAMPREG_LAYOUT])) == d->layout && owner >= 1 && owner <= LAMPS_MAXOWNER) {
    next = LAMPST_KNOWN;
  } else {
    r[LAMPREG_LAYOUT] = static_cast<i16>(d->layout);
    r[LAMPREG_COLOURS] = 0x4321;
    r[LAMPREG_OWNER] = static_cast<i16>(c->userid);
    u32 number = treestore_getint1(&c->store, LAMPS_PATHCOUNTER) + 1;
    treestore_setint1(&c->store, LAMPS_PATHCOUNTER, number);
    r[LAMPREG_NUMBER] = static_cast<i16>(number);
    next = LAMPST_NEWKEEP;
    if (treestore_getint3(&c->store, LAMPS_PATHLAYOUT, d->layout, 1) == 0) {
      u32 def[4];
      defaultcolours(d->layout, def);
      for (u32 e = 1; e <= 4; e++) treestore_setint3(&c->store, LAMPS_PATHLAYOUT, d->layout, e, def[e - 1]);
    }
    u32 word = 0;
    for (u32 e = 1; e <= 4; e++) {
      u32 v = treestore_getint3(&c->store, LAMPS_PATHLAYOUT, d->layout, e);
      if (v == 0) {
        v = e;
        treestore_setint3(&c->store, LAMPS_PATHLAYOUT, d->layout, e, v);
      }
      word |= (v & 15) << (4 * (e - 1));
    }
    r[LAMPREG_COLOURS] = static_cast<i16>(static_cast<u16>(word));
  }

  u32 colours = static_cast<u16>(r[LAMPREG_COLOURS]);
  for (u32 i = 0; i < 4; i++) d->colours[i] = (colours >> (4 * i)) & 15;
  d->lampid = static_cast<u16>(r[LAMPREG_LAMPID]);
  d->key = static_cast<u32>(static_cast<u16>(r[LAMPREG_OWNER])) * 65536u + static_cast<u16>(r[LAMPREG_NUMBER]);
  treestore_setint3(&c->store, LAMPS_PATHLAMP, d->key, LAMPS_FIELDID, d->lampid);

  lamps_applystored(c, d);
  u32 option = treestore_getint3(&c->store, LAMPS_PATHLAMP, d->key, LAMPS_FIELDOPTION);
  if (option == 0) {
    option = 8;
    treestore_setint3(&c->store, LAMPS_PATHLAMP, d->key, LAMPS_FIELDOPTION, option);
  }
  r[LAMPREG_OPTION] = static_cast<i16>(option);
  lamps_setphase(c, d);
  lamps_write(d);
  r[LAMPREG_COMMAND] = 0;

  treestore_setint3(&c->store, LAMPS_PATHLAMP, d->key, LAMPS_FIELDLAYOUT, d->layout);
  for (u32 i = 0; i < 4; i++) treestore_setint4(&c->store, LAMPS_PATHLAMP, d->key, LAMPS_FIELDCOLOUR, i, d->colours[i]);
  return next;
}

// State 60: once every 2 s the controller's phase is compared with the
// host's and corrected; a lost measurement means the controller restarted.
u32 running(lampsctx* c, lampdevice* d) {
  i16* r = d->regs;
  if (c->phase2s == LAMPS_PHASECHECK) {
    if (picusb_readregs(&d->dev, 0)) picusb_readregs(&d->dev, 1);
    r[LAMPREG_BEEP] = 0;
    if (d->dev.open &&
        (r[LAMPREG_PHASE1S] != static_cast<i32>(c->phase1s) || r[LAMPREG_PHASE2S] != static_cast<i32>(c->phase2s))) {
      r[LAMPREG_CORR2S] = static_cast<i16>(static_cast<i32>(c->phase2s) - r[LAMPREG_PHASE2S]);
      r[LAMPREG_CORR1S] = static_cast<i16>(static_cast<i32>(c->phase1s) - r[LAMPREG_PHASE1S]);
      lamps_writecmd(d, LAMPCMD_PHASE);
    }
  }
  if (!d->dev.open || r[LAMPREG_START] == 0) return LAMPST_AWAY;
  if (c->modbus) lamps_countunit(c, d->lampid);
  return LAMPST_RUNNING;
}

void endrecord(lampdevice* d) {
  picusb_close(&d->dev);
  d->id = 0;
}

}  // namespace

const u8* lamps_firmware(lampsctx* c, resources* r, u32* len) {
  if (g_fwarchive != nullptr)
    resources_initarchive(r, c->hdr.mem, g_fwarchive, g_fwarchivelen);
  else
    resources_init(r, c->hdr.mem);
  *len = 0;
  const u8* image = resources_get(r, FIRMWARE, len);
  return image != nullptr && *len != 0 ? image : nullptr;
}

bool lamps_hasfirmware(lampsctx* c) {
  resources r;
  u32 len = 0;
  bool have = lamps_firmware(c, &r, &len) != nullptr;
  resources_free(&r);
  return have;
}

void lamps_setfirmwarearchive(const u8* archive, u32 len) {
  g_fwarchive = archive;
  g_fwarchivelen = len;
}

void lamps_devicestep(lampsctx* c, lampdevice* d) {
  i16* r = d->regs;
  switch (d->state) {
    case LAMPST_OPEN: {
      d->regs = reinterpret_cast<i16*>(d->dev.regs);
      bool ok = picusb_open(&d->dev, d->path) && d->dev.chip == PICUSB_CHIP14K50;
      if (!ok)
        d->state = LAMPST_ERROR;
      else
        d->state = strstr(d->path, "PICUSB1024") != nullptr ? LAMPST_BLANK : LAMPST_POWER;
      break;
    }
    case LAMPST_BLANK:
      giveidentity(d);
      d->state = LAMPST_POWER;
      break;
    case LAMPST_POWER:
      if (d->dev.power != static_cast<u32>(picma())) {
        picusb_setpower(&d->dev, static_cast<u32>(picma()));
        picusb_writeconfig(&d->dev);
      }
      d->wait = 0;
      d->state = LAMPST_STARTWAIT;
      break;
    case LAMPST_STARTWAIT:
      if (++d->wait > waitlimit(c, 20)) d->state = LAMPST_CHECKBUILD;
      break;
    case LAMPST_CHECKBUILD:
      picusb_readregs(&d->dev, 0);
      if (!d->dev.open) {
        d->state = LAMPST_ERROR;
      } else if (r[LAMPREG_MAGIC] != static_cast<i16>(LAMPS_MAGIC) || r[LAMPREG_BUILD] != picbuild()) {
        dbg_printf_iiii("%d: wrong cfg data: %x %d (%d)\n", static_cast<i32>(d->id), static_cast<u16>(r[LAMPREG_MAGIC]),
                        r[LAMPREG_BUILD], picbuild());
        d->state = LAMPST_UPLOAD;
      } else {
        d->state = LAMPST_WRITEBACK;
      }
      break;
    case LAMPST_UPLOAD: d->state = upload(c, d); break;
    case LAMPST_UPLOADWAIT:
      if (++d->wait > waitlimit(c, 20)) d->state = LAMPST_AFTERUPLOAD;
      break;
    case LAMPST_AFTERUPLOAD:
      // The new firmware reports its own build; from here on the block the
      // host writes carries the one it expects.
      picusb_readregs(&d->dev, 0);
      r[LAMPREG_MAGIC] = static_cast<i16>(LAMPS_MAGIC);
      r[LAMPREG_BUILD] = static_cast<i16>(picbuild());
      d->state = LAMPST_WRITEBACK;
      break;
    case LAMPST_WRITEBACK:
      r[LAMPREG_COMMAND] = 0;
      lamps_write(d);
      d->state = LAMPST_SENSE;
      break;
    case LAMPST_SENSE:
      if (sensevalid(r)) {
        d->state = LAMPST_LAYOUT;
      } else {
        lamps_writecmd(d, LAMPCMD_MEASURE);
        d->wait = 0;
        d->tries = 0;
        if (traces())
          dbg_printf_iiii("%Dlamps s32: %d %d %d %d\n", r[LAMPREG_START], r[LAMPREG_START + 1], r[LAMPREG_START + 2],
                          r[LAMPREG_START + 3]);
        d->state = LAMPST_SENSEWAIT;
      }
      break;
    case LAMPST_SENSEWAIT:
      if (++d->wait > waitlimit(c, 25)) d->state = LAMPST_SENSEREAD;
      break;
    case LAMPST_SENSEREAD:
      picusb_readregs(&d->dev, 0);
      d->state = d->dev.open ? LAMPST_SENSERETRY : LAMPST_ERROR;
      break;
    case LAMPST_SENSERETRY: {
      u32 next = LAMPST_LAYOUT;
      if (!sensevalid(r)) {
        next = LAMPST_SENSEWAIT;
        d->wait = 0;
        if (traces())
          dbg_printf_iiii("%Dlamps s321: %d %d %d %d\n", r[LAMPREG_START], r[LAMPREG_START + 1], r[LAMPREG_START + 2],
                          r[LAMPREG_START + 3]);
      }
      // The limit counts evaluations, so the eleventh ends the record even
      // when it found a valid measurement.
      d->tries++;
      d->state = d->tries > 10 ? LAMPST_ERROR : next;
      break;
    }
    case LAMPST_LAYOUT: d->state = layoutandidentity(c, d); break;
    case LAMPST_NEWKEEP:
      lamps_writecmd(d, LAMPCMD_KEEP);
      d->wait = 0;
      d->state = LAMPST_NEWWAIT;
      break;
    case LAMPST_NEWWAIT:
      if (++d->wait == waitlimit(c, 10)) {
        d->wait = 0;
        d->tries = 1;
        storestarts(c, d);
        d->state = LAMPST_NEWLIGHT;
      }
      break;
    case LAMPST_NEWLIGHT: {
      i32 pos = nthposition(c, d->key, d->tries);
      if (pos < 0) {
        d->state = LAMPST_NEWTOP;
        break;
      }
      for (u32 p = 0; p < 4; p++) r[LAMPREG_ON + p] = 0;
      r[LAMPREG_ON + pos] = 1;
      d->wait = 0;
      lamps_setphase(c, d);
      lamps_write(d);
      d->state = LAMPST_NEWLIGHTWAIT;
      break;
    }
    case LAMPST_NEWLIGHTWAIT:
      if (++d->wait == waitlimit(c, 10)) {
        d->tries++;
        d->state = LAMPST_NEWLIGHT;
      }
      break;
    case LAMPST_NEWTOP: {
      i32 pos = nthposition(c, d->key, 1);
      if (pos >= 0) r[LAMPREG_ON + pos] = 1;
      d->wait = 0;
      lamps_write(d);
      d->state = LAMPST_NEWBEEP;
      break;
    }
    case LAMPST_NEWBEEP:
      if (++d->wait == waitlimit(c, 10)) {
        for (u32 p = 0; p < 4; p++) r[LAMPREG_ON + p] = 0;
        d->wait = 0;
        r[LAMPREG_BEEP] = 5;
        lamps_write(d);
        r[LAMPREG_BEEP] = 0;
        d->state = LAMPST_NEWRESTORE;
      }
      break;
    case LAMPST_NEWRESTORE:
      if (++d->wait == waitlimit(c, 10)) {
        lamps_applystored(c, d);
        r[LAMPREG_OPTION] = static_cast<i16>(treestore_getint3(&c->store, LAMPS_PATHLAMP, d->key, LAMPS_FIELDOPTION));
        lamps_setphase(c, d);
        lamps_write(d);
        r[LAMPREG_COMMAND] = 0;
        d->state = LAMPST_KNOWN;
      }
      break;
    case LAMPST_KNOWN:
      storestarts(c, d);
      d->state = LAMPST_RUNNING;
      lamps_broadcastintlist(c);
      break;
    case LAMPST_RUNNING: d->state = running(c, d); break;
    case LAMPST_AWAY:
      if (traces()) dbg_printf_s("%Dlamps dev away: %s\n", d->path);
      lamps_broadcastintlist(c);
      endrecord(d);
      break;
    case LAMPST_ERROR:
    default:
      if (traces()) dbg_printf_s("%Dlamps dev error: %s\n", d->path);
      endrecord(d);
      break;
  }
}
