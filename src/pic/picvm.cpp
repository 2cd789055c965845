// The instance, loading and the scheduler of the two programs.
#include "pic/picvm.h"

#include <string.h>

#include "runtime/cal.h"
#include "runtime/memory.h"

namespace {

// 0x10010 bytes. An instruction at 0xFFFF that reads its operand C[4] fetches 0x10003, still
// inside.
const u32 BUFSIZE = PICVM_CODESIZE + 16;

i32 clamp16(i64 v) {
  if (v > 32767) return 32767;
  if (v < -32768) return -32768;
  return static_cast<i32>(v);
}

// The counter may go below 0, and the next sleep is added to what is left: 5 ms late and then a
// sleep of 100 waits 95, so delays do not add up.
void charge(picprog* p, i32 ms) { p->sleep = clamp16(static_cast<i64>(p->sleep) - ms); }

// Runs program idx once (main) or until its counter is above 0 (started).
void runprog(picvm* vm, u32 idx) {
  // steps is cleared here and not in picvm_run, so the limit spans all the runs of the loop below.
  // A started program that only yields still ends as hung.
  vm->cur = idx;
  vm->steps = 0;
  picprog* p = &vm->prog[idx];
  if (idx == 0) {
    picvm_run(vm);
    return;
  }
  while (vm->error == PICVM_OK && p->active && p->sleep <= 0) picvm_run(vm);
}

i32 nextdue(const picvm* vm) {
  // -1 stands for no active program found yet. Counters of 40 and -3 give 0, as an overdue program
  // counts as due now.
  i32 best = -1;
  for (const picprog& p : vm->prog)
    if (p.active && (best < 0 || p.sleep < best)) best = p.sleep < 0 ? 0 : p.sleep;
  if (best >= 0) return best;
  // Nothing runs any more: the main program's remaining counter.
  return vm->prog[0].sleep > 0 ? vm->prog[0].sleep : 0;
}

}  // namespace

void picvm_init(picvm* vm, memory* m) {
  memset(vm, 0, sizeof *vm);
  vm->mem = m;
  vm->maxsteps = PICVM_MAXSTEPS;
}

void picvm_free(picvm* vm) {
  if (vm->code != nullptr) memory_free(vm->mem, vm->code);
  vm->code = nullptr;
}

void picvm_setcallback(picvm* vm, picvm_callbackfn fn, void* ctx) {
  vm->callback = fn;
  vm->callbackctx = ctx;
}

void picvm_setclock(picvm* vm, picvm_clockfn fn, void* ctx) {
  vm->clock = fn;
  vm->clockctx = ctx;
}

void picvm_sethooks(picvm* vm, const picvmhooks* hooks) {
  if (hooks != nullptr)
    vm->hooks = *hooks;
  else
    memset(&vm->hooks, 0, sizeof vm->hooks);
}

bool picvm_load(picvm* vm, u32 chip, const u8* image, u32 len, u32 flags) {
  u32 base = 0;
  if (chip == 1) base = PICVM_BASE14K50;
  if (chip == 2) base = PICVM_BASE46J50;
  // Subtracting on this side keeps a huge len from wrapping base + len. A refusal here leaves an
  // earlier load as it was.
  if (base == 0 || len > PICVM_CODESIZE - base) return false;
  if (vm->code == nullptr) {
    vm->code = static_cast<u8*>(memory_alloc(vm->mem, BUFSIZE));
    if (vm->code == nullptr) return false;
  }
  memset(vm->code, 0, BUFSIZE);
  if (len != 0) memcpy(vm->code + base, image, len);
  vm->chip = chip;
  vm->base = base;
  vm->end = base + len;
  // Callback, clock, hooks, trace and maxsteps are not touched and carry over from one load to the
  // next.
  memset(vm->prog, 0, sizeof vm->prog);
  vm->prog[0].pc = base;
  vm->prog[0].active = 1;
  vm->cur = 0;
  memset(vm->vars, 0, sizeof vm->vars);
  memset(vm->stack, 0, sizeof vm->stack);
  memset(vm->fctvars, 0, sizeof vm->fctvars);
  vm->sp = 0;
  vm->index = 0;
  vm->elapsed = 0;
  vm->lasttick = 0;
  vm->ticked = 0;
  vm->steps = 0;
  vm->error = PICVM_OK;
  vm->errpc = 0;
  if ((flags & PICVM_NOCLOCKVARS) == 0) {
    u64 tick = 0;
    u32 seconds = 0;
    os_localtime(&tick, &seconds);
    // With seconds 90061, day is 3661 and the variables become 2, 1 and 1.
    u32 day = seconds % 86400;
    vm->vars[2] = static_cast<i16>((day / 3600 + 1) % 24);
    vm->vars[3] = static_cast<i16>(day / 60 % 60);
    vm->vars[4] = static_cast<i16>(day % 60);
  }
  return true;
}

i32 picvm_schedule(picvm* vm) {
  if (vm->code == nullptr || vm->error != PICVM_OK) return -1;
  u64 now = vm->clock != nullptr ? vm->clock(vm->clockctx) : os_tickms();
  // The first call after a load only sets the reference time, so nothing is charged and the main
  // program, its counter at 0, runs at once.
  if (!vm->ticked) {
    vm->ticked = 1;
    vm->lasttick = now;
  }
  // A long pause is charged as the most a counter can hold.
  u64 d = now > vm->lasttick ? now - vm->lasttick : 0;
  vm->lasttick = now;
  vm->elapsed = clamp16(static_cast<i64>(vm->elapsed) + static_cast<i64>(d > 32767 ? 32767 : d));
  picprog* m = &vm->prog[0];
  picprog* s = &vm->prog[1];
  if (!s->active) {
    if (m->active) {
      charge(m, vm->elapsed);
      vm->elapsed = 0;
      if (m->sleep > 0) return m->sleep;
      runprog(vm, 0);
    }
    vm->elapsed = 0;
  } else {
    charge(m, vm->elapsed);
    charge(s, vm->elapsed);
    vm->elapsed = 0;
    if (m->active && m->sleep <= 0) runprog(vm, 0);
    // Tested afresh, since the main program's run may have started this one anew, ended it or
    // stopped on a fault.
    if (vm->error == PICVM_OK && s->active && s->sleep <= 0) runprog(vm, 1);
  }
  if (vm->error != PICVM_OK) return -1;
  return nextdue(vm);
}
