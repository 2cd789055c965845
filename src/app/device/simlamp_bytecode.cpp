// Bytecode mode of the simulated lamp: the resident part (reports, flash,
// upload) stays native, the program area of flash runs on the lamp's own
// interpreter. Its variables 0-127 are the register words; its registers
// are the lamp's pins: PORTC bits 0-3 light positions 0-3, A/D channel n
// measures position n, CCP1's PWM sounds the buzzer.
#include <string.h>

#include "app/device/simlamp.h"
#include "pic/picvm.h"
#include "runtime/memory.h"

namespace {

enum : u32 {
  SFR_PORTC = 0xF82,
  SFR_ADCON0 = 0xFC2,
  SFR_ADRESL = 0xFC3,
  SFR_ADRESH = 0xFC4,
  SFR_CCP1CON = 0xFBA,
  SFR_CCPR1L = 0xFBB,
};

// A program that runs without ever sleeping is cut off after this many
// passes at one instant; the next call goes on.
const u32 SAMEINSTANT = 10000;

u64 vmclock(void* ctx) { return static_cast<simlamp*>(ctx)->vmclock; }

u8 sfrread(void* ctx, u32 addr) {
  simlamp* l = static_cast<simlamp*>(ctx);
  switch (addr) {
    case SFR_PORTC: return l->portc;
    case SFR_ADCON0: return l->adcon0;
    case SFR_ADRESL: return static_cast<u8>(l->adres);
    case SFR_ADRESH: return static_cast<u8>(l->adres >> 8);
    case SFR_CCP1CON: return l->ccp1con;
    case SFR_CCPR1L: return l->ccpr1l;
    default: return 0;
  }
}

void sfrwrite(void* ctx, u32 addr, u8 v) {
  simlamp* l = static_cast<simlamp*>(ctx);
  switch (addr) {
    case SFR_PORTC: l->portc = v; break;
    case SFR_ADCON0: {
      l->adcon0 = v;
      if ((v & 3) == 3) {
        // A conversion ends at once with the segment's value (10 bits).
        u32 ch = (v >> 2) & 15;
        i32 x = ch < 4 ? l->knobs.present[ch] : 0;
        l->adres = static_cast<u16>(x < 0 ? 0 : x > 1023 ? 1023 : x);
        l->adcon0 = static_cast<u8>(v & ~2u);
      }
      break;
    }
    case SFR_CCP1CON: {
      bool was = (l->ccp1con & 0x0C) == 0x0C;
      l->ccp1con = v;
      if (!was && (v & 0x0C) == 0x0C) {
        simbeep* b = &l->beeps[l->beepcount % SIMLAMP_BEEPS];
        b->ms = l->vmclock;
        b->value = l->ccpr1l;
        b->word = 0;
        l->beepcount++;
      }
      break;
    }
    case SFR_CCPR1L: l->ccpr1l = v; break;
    default: break;
  }
}

void setword(u8* b, u32 w, i32 v) {
  b[w * 2] = static_cast<u8>(v);
  b[w * 2 + 1] = static_cast<u8>(static_cast<u32>(v) >> 8);
}
i16 getword(const u8* b, u32 w) { return static_cast<i16>(b[w * 2] | (b[w * 2 + 1] << 8)); }

// The register block shows the variables; a stopped program shows zeros.
void sync(simlamp* l) {
  if (l->vm == nullptr || l->vm->error != PICVM_OK || !l->running) {
    memset(l->regs, 0, sizeof l->regs);
    return;
  }
  for (u32 w = 0; w < 128; w++) setword(l->regs, w, l->vm->vars[w]);
}

void save(void* ctx, const i16*) {
  simlamp* l = static_cast<simlamp*>(ctx);
  sync(l);
  simlamp_storeidentity(l);
}

}  // namespace

void simlamp_vmstart(simlamp* l, u64 now) {
  const simchip* c = simlamp_chip(l->knobs.chip);
  l->portc = 0;
  l->adcon0 = 0;
  l->adres = 0;
  l->ccp1con = 0;
  l->ccpr1l = 0;
  if (l->vm == nullptr && l->mem != nullptr) {
    l->vm = static_cast<picvm*>(memory_allocz(l->mem, sizeof(picvm)));
    if (l->vm != nullptr) picvm_init(l->vm, l->mem);
  }
  if (l->vm == nullptr || c == nullptr) return;
  picvm_setclock(l->vm, vmclock, l);
  picvmhooks hooks = {sfrread, sfrwrite, save, l};
  picvm_sethooks(l->vm, &hooks);
  if (!picvm_load(l->vm, l->knobs.chip, l->flash + c->program, c->flashsize - c->program, PICVM_NOCLOCKVARS)) {
    picvm_free(l->vm);
    l->vm->error = PICVM_ERR_MEMORY;
    return;
  }
  static const u32 idwords[5] = {3, 14, 15, 16, 17};
  for (u32 i = 0; i < 5; i++) {
    i16 v = getword(l->flash + c->identity, i);
    l->vm->vars[idwords[i]] = v == -1 ? 0 : v;  // an erased block reads as none
  }
  if (l->knobs.lampid != 0) l->vm->vars[3] = static_cast<i16>(l->knobs.lampid + l->index * l->knobs.lampidstep);
  l->vmdue = now;
  simlamp_vmadvance(l, now);
}

void simlamp_vmadvance(simlamp* l, u64 now) {
  picvm* vm = l->vm;
  if (vm != nullptr && l->running && vm->error == PICVM_OK) {
    // Each pass runs at the instant it was due, so a late call catches up
    // step by step as the controller would have run.
    u32 same = 0;
    while (l->vmdue <= now && same < SAMEINSTANT) {
      l->vmclock = l->vmdue;
      i32 wait = picvm_schedule(vm);
      if (wait < 0) break;
      if (wait > 0) {
        l->vmdue += static_cast<u64>(wait);
        same = 0;
      } else if (!vm->prog[0].active && !vm->prog[1].active) {
        l->vmdue = ~0ull;  // ended: nothing runs again
      } else {
        same++;
      }
    }
  }
  sync(l);
}

void simlamp_vmwrite(simlamp* l, u32 offset, u32 n) {
  picvm* vm = l->vm;
  if (vm == nullptr || vm->error != PICVM_OK) {
    sync(l);
    return;
  }
  for (u32 w = offset / 2; w < (offset + n) / 2 && w < 128; w++) {
    // A command the program has not taken yet stays: the host writes back a
    // mirror that may still hold 0 there.
    if (w == 31 && vm->vars[31] != 0) continue;
    vm->vars[w] = getword(l->regs, w);
  }
  sync(l);
}
