// The simulated controller: a bootloader that answers the report protocol
// and, when the configuration block carries the program marker, a lamp
// firmware with its register block, its segment measurement, its phase
// counters and its buzzer.
#include "app/device/simlamp.h"

#include <string.h>

#include "runtime/strbuf.h"

namespace {

// Plays a controller's bootloader and firmware on a flash array and a register array. The set call
// picks the fault, catches the lamp up to the given time, runs the command and prepares the
// answer, which get calls deliver until the next command replaces it. Nothing runs between calls:
// phase counters and measurements catch up when a later call looks. Each start clears the
// registers and rebuilds them from flash and knobs, so only what reached flash outlives it. In
// bytecode mode starts, elapsed time and register writes go to the interpreter's functions
// instead.
const simchip s_chips[2] = {
    {0x4000, 0x2780, 0x27C0, 0x2800, 0x28, 64, "PIC18F14K50"},
    {0x10000, 0x3400, 0x3000, 0x3800, 0x38, 1024, "PIC18F46J50"},
};

const char* const BLANKPRODUCT = "PICUSB1024";
const char* const LAMPPRODUCT = "PELUXLAMP";
const char* const LAMPMAKER = "Microchip Technology, Inc.";
const i32 MAGIC = 0x5872;
const i32 BUILD = 293;
const u32 FWSIZE = 1181;  // program size of a lamp made at start

// Words are little-endian and signed: bytes FF FF read as -1, which is how erased flash is
// recognised.
i16 getword(const u8* b, u32 w) { return static_cast<i16>(b[w * 2] | (b[w * 2 + 1] << 8)); }
void setword(u8* b, u32 w, i32 v) {
  b[w * 2] = static_cast<u8>(v);
  b[w * 2 + 1] = static_cast<u8>(static_cast<u32>(v) >> 8);
}

const simchip* chipof(const simlamp* l) { return simlamp_chip(l->knobs.chip); }

bool isbusycmd(u8 cmd) { return cmd == 0x10 || cmd == 0x11 || cmd == 0x20 || cmd == 0x21 || cmd == 0x22; }

// Zero passes too, so code that reads start values from the registers has to rule out the zeros of
// a running measurement itself.
bool ispresent(i32 v) { return v <= 1001; }

// Stops at a zero or at an erased byte (0xFF), so text in blank flash comes out empty. cap
// includes the terminator.
void copytext(char* dst, u32 cap, const u8* src, u32 n) {
  u32 i = 0;
  while (i < n && i + 1 < cap && src[i] != 0 && src[i] != 0xFF) {
    dst[i] = static_cast<char>(src[i]);
    i++;
  }
  dst[i] = 0;
}

// Phase steps every 50 ms since the last step taken, plus the drift.
void advance(simlamp* l, u64 now) {
  if (l->knobs.bytecode) {
    simlamp_vmadvance(l, now);
    return;
  }
  if (now > l->phasems) {
    u64 steps = (now - l->phasems) / SIMLAMP_PHASEMS;
    // Moves on by whole steps only, so the remainder is kept: 120 ms give two steps and leave 20
    // ms for the next call.
    l->phasems += steps * SIMLAMP_PHASEMS;
    i64 total = static_cast<i64>(steps);
    if (l->knobs.driftms != 0) {
      // Drift counts the multiples of driftms passed on the caller's clock. With driftms 1000,
      // going from 2500 to 4100 moves the index from 2 to 4, which adds or skips two steps.
      u64 idx = now / l->knobs.driftms;
      if (idx > l->driftidx) total += static_cast<i64>(idx - l->driftidx) * l->knobs.drift;
      l->driftidx = idx;
    }
    if (l->running && total != 0) {
      // A remainder keeps the sign of its left side, so a skipped step at counter 0 gives -1 and
      // is wrapped to 19 or 39 below.
      i64 a = (getword(l->regs, 22) + total) % 20;
      i64 b = (getword(l->regs, 23) + total) % 40;
      setword(l->regs, 22, static_cast<i32>(a < 0 ? a + 20 : a));
      setword(l->regs, 23, static_cast<i32>(b < 0 ? b + 40 : b));
    }
  }
  // The results appear in the first call at or after the end time; until then words 9-13 keep the
  // zeros set by measure.
  if (l->measuring && now >= l->measureend) {
    l->measuring = 0;
    i32 count = 0;
    for (u32 i = 0; i < 4; i++) {
      setword(l->regs, 9 + i, l->knobs.present[i]);
      if (ispresent(l->knobs.present[i])) count++;
    }
    setword(l->regs, 13, l->knobs.segcount >= 0 ? l->knobs.segcount : count);
  }
}

void measure(simlamp* l, u64 now) {
  for (u32 w = 9; w <= 13; w++) setword(l->regs, w, 0);
  l->measuring = 1;
  l->measureend = now + l->knobs.measurems;
  // With measurems 0 the measurement is already over, and this call fills in the results at once.
  advance(l, now);
}

// The firmware runs only over a program whose write was completed by the
// marker in the configuration block; the bootloader alone shows no
// registers, which tells the host to upload.
void fwstart(simlamp* l, i32 build, u64 now) {
  const simchip* c = chipof(l);
  // Cleared before the marker test, so a lamp without a valid program shows zeros and not the
  // registers of its last run.
  memset(l->regs, 0, sizeof(l->regs));
  l->measuring = 0;
  l->running = c != nullptr && l->flash[c->config + 63] == c->marker;
  if (!l->running) return;
  if (l->knobs.bytecode) {
    simlamp_vmstart(l, now);
    return;
  }
  setword(l->regs, 1, MAGIC);
  setword(l->regs, 2, build);
  const u8* id = l->flash + c->identity;
  static const u32 idwords[5] = {3, 14, 15, 16, 17};
  for (u32 i = 0; i < 5; i++) {
    i16 v = getword(id, i);
    setword(l->regs, idwords[i], v == -1 ? 0 : v);  // an erased block reads as none
  }
  if (l->knobs.lampid != 0) setword(l->regs, 3, static_cast<i32>(l->knobs.lampid + l->index * l->knobs.lampidstep));
  l->phasems = now;
  // Starts from the current index, so that driftms periods before the start do not count as drift.
  l->driftidx = l->knobs.driftms != 0 ? now / l->knobs.driftms : 0;
  // Each lamp of the backend may start at its own offset: lamps that start
  // in step cannot show whether the host keeps them so.
  u32 offset = l->knobs.phaseoffset + l->index * l->knobs.phasestep;
  // The two counters wrap at 20 and 40 steps, one and two seconds: an offset of 30 starts them at
  // 10 and 30.
  setword(l->regs, 22, static_cast<i32>(offset % 20));
  setword(l->regs, 23, static_cast<i32>(offset % 40));
  measure(l, now);
}

// Takes name and ids from the configuration block: text from byte 28, vendor id at 56, product id
// at 58. A name shorter than two characters, as erased or zeroed flash gives, makes the lamp
// appear as a blank controller.
void plug(simlamp* l) {
  const simchip* c = chipof(l);
  const u8* cfg = c != nullptr ? l->flash + c->config : nullptr;
  char product[32];
  product[0] = 0;
  if (cfg != nullptr) copytext(product, 28, cfg + 28, 28);
  if (strlen(product) > 1) {
    memcpy(l->product, product, sizeof(product));
    l->vid = static_cast<u16>(cfg[56] | (cfg[57] << 8));
    l->pid = static_cast<u16>(cfg[58] | (cfg[59] << 8));
  } else {
    strcpy(l->product, BLANKPRODUCT);
    l->vid = SIMLAMP_VID;
    l->pid = SIMLAMP_BLANKPID;
  }
  l->plugged = 1;
}

void setpath(simlamp* l, bool newpath) {
  char* p = l->path;
  memcpy(p, "sim:", 4);
  p += 4;
  *p++ = static_cast<char>('0' + l->index % 10);
  if (newpath) {
    *p++ = '.';
    char digits[12];
    u32 n = 0;
    u32 g = l->generation;
    do {
      // Digits come out lowest first and are copied back in reverse; the do loop makes generation
      // 0 yield one digit.
      digits[n++] = static_cast<char>('0' + g % 10);
      g /= 10;
    } while (g != 0 && n < sizeof(digits));
    while (n > 0) *p++ = digits[--n];
  }
  *p = 0;
}

void writeflash(simlamp* l, u8 cmd, u16 adr, const u8* data) {
  const simchip* c = chipof(l);
  // A write that is not aligned to 64 bytes or would run past the flash is dropped without a sign
  // in the answer; the host can notice it only by reading back.
  if (c == nullptr || static_cast<u32>(adr) + 64 > c->flashsize || (adr & 63) != 0) return;
  if (cmd == 0x11 && c->eraseblock == 64) return;  // the small chip has no such command
  if (cmd == 0x10) {
    // A write that starts an erase block erases all of it; the further
    // blocks (0x11) can only clear bits, as flash does.
    u32 base = adr & ~(c->eraseblock - 1);
    memset(l->flash + base, 0xFF, c->eraseblock);
  }
  for (u32 i = 0; i < 64; i++) l->flash[adr + i] &= data[i];
  // Flips the bit after the data is stored, so the command itself still answers normally and only
  // a read-back shows the difference.
  if (l->faulthit && l->fault.kind == SIMFAULT_FLIPBIT) l->flash[adr + 7] ^= 0x10;
  l->dirty = 1;
}

}  // namespace

// Packs words 3 and 14-17 into the first five words of a zeroed block, the order in which fwstart
// reads them back. This is what lets an identity written to the registers survive a restart.
void simlamp_storeidentity(simlamp* l) {
  const simchip* c = chipof(l);
  u8 block[64];
  memset(block, 0, sizeof(block));
  static const u32 idwords[5] = {3, 14, 15, 16, 17};
  for (u32 i = 0; i < 5; i++) setword(block, i, getword(l->regs, idwords[i]));
  u32 base = c->identity & ~(c->eraseblock - 1);
  if (c->eraseblock > 64) {
    // Keep the rest of the erase block as it was.
    u8 keep[1024];
    memcpy(keep, l->flash + base, c->eraseblock);
    memcpy(keep + (c->identity - base), block, 64);
    memcpy(l->flash + base, keep, c->eraseblock);
  } else {
    memcpy(l->flash + c->identity, block, 64);
  }
  l->dirty = 1;
}

namespace {

void writeregs(simlamp* l, u16 offset, const u8* data, u64 now) {
  if (!l->running || (offset & 1) != 0 || offset >= 256) return;
  // A write near the end is cut at the register block: offset 224 takes 32 of the 64 bytes.
  u32 n = 256 - offset < 64 ? 256 - offset : 64;
  memcpy(l->regs + offset, data, n);
  if (l->knobs.bytecode) {
    simlamp_vmwrite(l, offset, n);
    return;
  }
  // Visits just words 8 and 28. A beep is recorded only when this write covers the whole word and
  // its value is not zero, so an old value elsewhere in the registers does not sound again.
  for (u32 w = 8; w <= 28; w += 20) {
    u32 at = w * 2;
    if (at < offset || at + 2 > offset + n) continue;
    i16 v = getword(l->regs, w);
    if (v == 0) continue;
    simbeep* b = &l->beeps[l->beepcount % SIMLAMP_BEEPS];
    b->ms = now;
    b->value = v;
    b->word = static_cast<u8>(w);
    l->beepcount++;
  }
  // The host writes back a mirror it has just read: a command left in word
  // 31 would run again with every later write.
  i16 command = getword(l->regs, 31);
  setword(l->regs, 31, 0);
  switch (command) {
    case 1: simlamp_storeidentity(l); break;
    case 2: measure(l, now); break;
    case 3: {
      // Shifts both counters by the signed amounts in words 25 and 26. With the counter at 2 and a
      // shift of -5 the remainder is -3, which becomes 17.
      i32 a = (getword(l->regs, 22) + getword(l->regs, 25)) % 20;
      i32 b = (getword(l->regs, 23) + getword(l->regs, 26)) % 40;
      setword(l->regs, 22, a < 0 ? a + 20 : a);
      setword(l->regs, 23, b < 0 ? b + 40 : b);
      break;
    }
    default: break;
  }
}

// Has side effects, so it must run once per command: a match first uses up skip, then count. With
// skip 2 and count 1 the third matching command is hit and later ones pass.
bool faultmatches(simlamp* l, u8 cmd, u16 param) {
  simfault* f = &l->fault;
  if (f->kind == SIMFAULT_NONE || f->count == 0) return false;
  if (f->cmd != 0 && f->cmd != cmd) return false;
  if (!f->anyparam && f->param != param) return false;
  if (f->skip > 0) {
    f->skip--;
    return false;
  }
  if (f->count != 0xFFFFFFFFu) f->count--;
  return true;
}

void makedefault(simlamp* l) {
  const simchip* c = chipof(l);
  memset(l->flash, 0xFF, sizeof(l->flash));
  if (c == nullptr || l->knobs.blank) return;
  // A program of the expected build, its marker and a given identity, so
  // that the lamp runs without an upload; the identity block is empty,
  // which makes the host record it as a new lamp.
  for (u32 i = 0; i < FWSIZE; i++) l->flash[c->program + i] = static_cast<u8>(i * 7 + 3);
  u8* cfg = l->flash + c->config;
  memset(cfg, 0, 64);
  memcpy(cfg, LAMPMAKER, strlen(LAMPMAKER));
  memcpy(cfg + 28, LAMPPRODUCT, strlen(LAMPPRODUCT));
  // Words 28, 29 and 30 are bytes 56-61, right behind the product text; plug reads the ids from
  // there.
  setword(cfg, 28, SIMLAMP_VID);
  setword(cfg, 29, SIMLAMP_PID);
  setword(cfg, 30, l->knobs.power);
  cfg[63] = c->marker;
  memset(l->flash + c->identity, 0, 64);
}

}  // namespace

const simchip* simlamp_chip(u32 chip) { return chip == 1 || chip == 2 ? &s_chips[chip - 1] : nullptr; }

void simlamp_defaultknobs(simknobs* k) {
  memset(k, 0, sizeof(*k));
  k->chip = 1;
  k->busypolls = 1;
  k->buildinitial = BUILD;
  k->buildafterupload = BUILD;
  for (u32 i = 0; i < 4; i++) k->present[i] = 500;
  k->segcount = -1;
  k->measurems = 500;
  k->power = 100;
}

void simlamp_init(simlamp* l, u32 index, const simknobs* k, u64 now) {
  memset(l, 0, sizeof(*l));
  l->index = index;
  if (k != nullptr) {
    l->knobs = *k;
  } else {
    simlamp_defaultknobs(&l->knobs);
  }
  // The text is later copied with strcpy into a 40-byte buffer, so it must end within its own 32
  // bytes.
  l->knobs.identify[sizeof(l->knobs.identify) - 1] = 0;
  // Flash comes first: plug reads the product and ids from it, and fwstart looks for the marker in
  // it.
  makedefault(l);
  setpath(l, false);
  plug(l);
  fwstart(l, l->knobs.buildinitial, now);
}

bool simlamp_set(simlamp* l, const u8* report, u64 now) {
  l->setcount++;
  if (!l->plugged) return false;
  u8 cmd = report[64];
  u16 param = static_cast<u16>(report[65] | (report[66] << 8));
  // Decided once per command and kept for all polls of its answer. It comes before the log, so a
  // refused transfer uses up a fault count but is neither logged nor run.
  l->faulthit = faultmatches(l, cmd, param);
  if (l->faulthit && l->fault.kind == SIMFAULT_SETFAIL) return false;
  // Brings the counters up to now first, so that a phase shift or a register read in this command
  // works on current values.
  advance(l, now);
  simlogentry* e = &l->log[l->logcount % SIMLAMP_LOG];
  e->ms = now;
  e->cmd = cmd;
  e->param = param;
  l->logcount++;

  u8* a = l->answer;
  // Copying the whole report gives the echo of cmd and param; commands with data in their answer
  // overwrite the first 64 bytes.
  memcpy(a, report, SIMLAMP_REPORT);
  a[67] = 0;
  l->busyleft = isbusycmd(cmd) ? l->knobs.busypolls : 0;
  const simchip* c = chipof(l);
  switch (cmd) {
    case 0x01: {
      memset(a, 0, 64);
      char text[40];
      if (l->knobs.identify[0] != 0) {
        strcpy(text, l->knobs.identify);
      } else {
        strcpy(text, c != nullptr ? c->name : "?");
        strcat(text, l->knobs.chip == 2 ? " V1.0" : " V1.2");
      }
      memcpy(a, text, strlen(text) + 1);
      break;
    }
    case 0x02:
      for (u32 i = 0; i < 64; i++) {
        u32 adr = static_cast<u32>(param) + i;
        a[i] = c != nullptr && adr < c->flashsize ? l->flash[adr] : 0xFF;
      }
      break;
    // Only bits 6 and 7 of param count and select one of four 64-byte parts: 0x40 answers words
    // 32-63.
    case 0x03: memcpy(a, l->regs + (param & 0xC0), 64); break;
    case 0x10:
    case 0x11: writeflash(l, cmd, param, report); break;
    case 0x20:
      memset(l->regs, 0, sizeof(l->regs));
      l->running = 0;
      l->measuring = 0;
      break;
    case 0x21:
      // The marker has to be in flash by now; without it the firmware stays stopped and the
      // registers read zero.
      fwstart(l, l->knobs.buildafterupload, now);
      if (l->knobs.resetonend) l->resetpending = 1;
      break;
    case 0x22: writeregs(l, param, report, now); break;
    default: break;
  }
  // The command has already run when its echo is spoiled, so a host that repeats it makes it run
  // twice.
  if (l->faulthit && l->fault.kind == SIMFAULT_ECHOCMD) a[64] ^= 0x40;
  if (l->faulthit && l->fault.kind == SIMFAULT_ECHOPARAM) a[65] ^= 0x01;
  return true;
}

bool simlamp_get(simlamp* l, u8* report, u64 now) {
  l->getcount++;
  if (!l->plugged) return false;
  if (l->faulthit && l->fault.kind == SIMFAULT_GETFAIL) return false;
  advance(l, now);
  memcpy(report, l->answer, SIMLAMP_REPORT);
  // Taken before the countdown: with busypolls 1 the first poll reads busy and the second is
  // ready. A busy fault does not run out with the countdown.
  bool busy = l->busyleft > 0 || (l->faulthit && l->fault.kind == SIMFAULT_BUSY);
  report[67] = busy ? 1 : 0;
  if (l->busyleft > 0) l->busyleft--;
  if (!busy && l->resetpending) {
    // The controller resets once the host has seen the end of the upload:
    // it comes back under the identity of its configuration block.
    l->resetpending = 0;
    // Must follow the copy into report, because a re-plug clears the answer.
    simlamp_replug(l, false, now);
  }
  return true;
}

void simlamp_restart(simlamp* l, u64 now) { fwstart(l, l->knobs.buildinitial, now); }

void simlamp_unplug(simlamp* l) {
  l->plugged = 0;
  l->generation++;
}

void simlamp_replug(simlamp* l, bool newpath, u64 now) {
  l->generation++;
  // Drops what belonged to the old connection, so a poll after the re-plug cannot pick up an
  // earlier command's answer or fault.
  l->busyleft = 0;
  l->faulthit = 0;
  memset(l->answer, 0, sizeof(l->answer));
  setpath(l, newpath);
  plug(l);
  fwstart(l, l->knobs.buildinitial, now);
}

void simlamp_setfault(simlamp* l, const simfault* f) {
  if (f != nullptr) {
    l->fault = *f;
  } else {
    memset(&l->fault, 0, sizeof(l->fault));
  }
  // The answer being polled is freed from the old fault; the new one is matched from the next
  // command on.
  l->faulthit = 0;
}

i16 simlamp_word(simlamp* l, u32 word, u64 now) {
  if (word >= 128) return 0;
  advance(l, now);
  return getword(l->regs, word);
}

const u8* simlamp_config(const simlamp* l) {
  const simchip* c = simlamp_chip(l->knobs.chip);
  return c != nullptr ? l->flash + c->config : l->flash;
}

const u8* simlamp_identity(const simlamp* l) {
  const simchip* c = simlamp_chip(l->knobs.chip);
  return c != nullptr ? l->flash + c->identity : l->flash;
}

bool simlamp_lit(simlamp* l, u32 pos, u64 now) {
  if (pos > 3) return false;
  advance(l, now);
  if (l->knobs.bytecode) return l->running && ((l->portc >> pos) & 1) != 0;
  if (!l->running || getword(l->regs, 4 + pos) == 0) return false;
  u32 m = static_cast<u16>(getword(l->regs, 18 + pos));
  // The low four bits plus one give the kind: 2 blinks for half the cycle, 3 flashes for a tenth
  // of it, and other kinds are steadily lit.
  u32 kind = (m & 15) + 1;
  if (kind != 2 && kind != 3) return true;
  // One cycle as 20 steps: 0.5 Hz counts the 2-s counter in half steps.
  u32 w22 = static_cast<u32>(getword(l->regs, 22)) % 20;
  u32 w23 = static_cast<u32>(getword(l->regs, 23)) % 40;
  u32 phase;
  // Each rate is scaled to 20 steps per cycle. Bit 0x40 halves the 40-step counter for a 2-s
  // cycle; bit 0x80 doubles half of the 20-step one for 0.5 s, where a flash lasts a single 50-ms
  // step.
  if (m & 0x40) {
    phase = w23 / 2;
  } else if (m & 0x80) {
    phase = (w22 % 10) * 2;
  } else {
    phase = w22;
  }
  bool on = kind == 2 ? phase < 10 : phase < 2;
  return (m & 0x20) ? !on : on;
}

const simlogentry* simlamp_logentry(const simlamp* l, u32 i) {
  if (i >= l->logcount || i >= SIMLAMP_LOG) return nullptr;
  // The log is a ring, so the newest entry sits just before logcount modulo its size; i counts
  // back from there.
  return &l->log[(l->logcount - 1 - i) % SIMLAMP_LOG];
}

bool simlamp_enumline(const simlamp* l, strbuf* out) {
  if (!l->plugged) return false;
  strbuf_addstr(out, l->path);
  strbuf_addchar(out, ',');
  // Commas separate the fields of the line, so one inside the product name would shift the fields
  // after it.
  for (const char* p = l->product; *p; p++) strbuf_addchar(out, *p == ',' ? '_' : *p);
  strbuf_addstr(out, ",manufacturer,");
  strbuf_printf_ii(out, "%04x,%04x", l->vid, l->pid);
  strbuf_addline(out, nullptr);
  return true;
}

void simlamp_view(simlamp* l, strbuf* out, u64 now) {
  advance(l, now);
  strbuf_addstr(out, l->path);
  if (!l->plugged) {
    strbuf_addline(out, " unplugged");
    return;
  }
  if (!l->running) {
    strbuf_printf_s(out, " %s: no firmware", l->product);
    strbuf_addline(out, nullptr);
    return;
  }
  strbuf_printf_ii(out, " lamp %d build %d:", getword(l->regs, 3), getword(l->regs, 2));
  static const char* const colours[6] = {"-", "green", "yellow", "red", "blue", "white"};
  static const char* const kinds[4] = {"on", "on", "blink", "flash"};
  static const char* const rates[3] = {"1 Hz", "0.5 Hz", "2 Hz"};
  // Logical segment i sits on the (i+1)-th present position from the top,
  // as the host counts them.
  u32 logical = 0;
  u32 layout = static_cast<u16>(getword(l->regs, 15));
  for (i32 pos = 3; pos >= 0; pos--) {
    // A position that is absent or still reads 0 is passed over without using up a layout nibble.
    // With layout 0x321 the topmost present position is green, the next yellow and the third red.
    if (!ispresent(getword(l->regs, 9 + pos)) || getword(l->regs, 9 + pos) == 0) continue;
    u32 colour = (layout >> (4 * logical)) & 15;
    logical++;
    u32 m = static_cast<u16>(getword(l->regs, 18 + pos));
    u32 kind = (m & 15) + 1;
    bool on = getword(l->regs, 4 + pos) != 0;
    strbuf_printf_is(out, " [%d %s", pos, colour < 6 ? colours[colour] : "?");
    if (!on) {
      strbuf_addstr(out, " off");
    } else if (kind == 2 || kind == 3) {
      // Bit 0x40 wins over 0x80, the same order as in simlamp_lit, so the printed rate agrees with
      // the lit mark.
      strbuf_printf_ss(out, " %s %s", kinds[kind], rates[(m & 0x40) ? 1 : (m & 0x80) ? 2 : 0]);
      if (m & 0x20) strbuf_addstr(out, " inverted");
    } else {
      strbuf_addstr(out, " on");
    }
    strbuf_addstr(out, simlamp_lit(l, static_cast<u32>(pos), now) ? " *]" : " .]");
  }
  strbuf_addline(out, nullptr);
}
