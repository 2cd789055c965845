// The interpreter's default instance: the record the last load bound.
#include "app/device/picusb.h"

namespace {

// Remembers which record the schedule and run calls without arguments act on. A load binds its
// record before the interpreter sees the image, so the record stays bound even when that load
// returns false.
picusb* s_bound = nullptr;

}  // namespace

void picusb_unbind(picusb* p) {
  if (s_bound == p) s_bound = nullptr;
}

void picvm_setcallback(picusb* p, picvm_callbackfn fn, void* ctx) {
  p->vmcallback = fn;
  p->vmcontext = ctx;
}

bool picvm_load(picusb* p, u32 chip, const u8* image, u32 len) {
  p->chip = chip;
  picvm_setcallback(&p->vm, p->vmcallback, p->vmcontext);
  s_bound = p;
  return picvm_load(&p->vm, chip, image, len, 0);
}

i32 picvm_schedule() { return s_bound != nullptr ? picvm_schedule(&s_bound->vm) : -1; }

void picvm_run() {
  if (s_bound != nullptr) picvm_run(&s_bound->vm);
}
