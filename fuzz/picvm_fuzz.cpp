// Controller images from the fuzzer, loaded and scheduled on a fake clock for
// a bounded time: any image must end in a stopped instance or keep running,
// never read or write outside the interpreter's own buffers.

#include "fuzz_support.h"
#include "pic/picvm.h"

namespace {

u64 g_ms = 0;
u64 fakeclock(void*) { return g_ms; }
void bus(void*, u32, u8) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size < 1 || size > 0x4000) return 0;
  static picvm vm;
  static bool made = (picvm_init(&vm, fuzz_memory()), true);
  (void)made;
  picvm_setclock(&vm, fakeclock, nullptr);
  picvm_setcallback(&vm, bus, nullptr);
  vm.maxsteps = 20000;
  // The first byte picks the chip; the rest is the image.
  if (!picvm_load(&vm, 1 + (data[0] & 1), data + 1, static_cast<u32>(size - 1), PICVM_NOCLOCKVARS)) return 0;
  for (u32 i = 0; i < 64; i++) {
    i32 wait = picvm_schedule(&vm);
    if (wait < 0) break;
    g_ms += static_cast<u64>(wait) + 1;
  }
  return 0;
}
