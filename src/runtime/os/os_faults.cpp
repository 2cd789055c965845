// os_faults: the counters behind the file calls' failure hooks.
#include "runtime/os/os_faults.h"

#include <atomic>

// Numbers the calls of each kind and singles out one to fail, using atomics that threads can share
// without a lock.
static std::atomic<u32> os_faultnth[OS_FAULT_KINDS];
static std::atomic<u32> os_faultcalls[OS_FAULT_KINDS];

void os_fault_set(u32 kind, u32 nth) {
  if (kind >= OS_FAULT_KINDS) return;
  os_faultcalls[kind].store(0);
  os_faultnth[kind].store(nth);
}

void os_fault_clearall() {
  for (u32 k = 0; k < OS_FAULT_KINDS; k++) os_fault_set(k, 0);
}

u32 os_fault_calls(u32 kind) { return kind < OS_FAULT_KINDS ? os_faultcalls[kind].load() : 0; }

bool os_fault_hit(u32 kind) {
  // fetch_add returns the old count, hence the + 1: with nth 2, calls 1 and 3 pass and call 2
  // fails.
  u32 n = os_faultcalls[kind].fetch_add(1) + 1;
  u32 nth = os_faultnth[kind].load();
  return nth != 0 && n == nth;
}
