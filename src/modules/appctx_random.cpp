// appctx: the process-wide random generator (xorshift128).
#include "modules/appctx.h"

// Shared by every thread without a lock: two threads drawing at once may get
// the same value, never torn words.
static std::atomic<u32> app_rx{0}, app_ry{0}, app_rz{0}, app_rw{0};
static std::atomic<u8> app_rseeded{0};

#define RX std::memory_order_relaxed

void app_srandom(u32 seed) {
  app_rx.store(seed, RX);
  app_ry.store(362436069u, RX);
  app_rz.store(12345u, RX);
  app_rw.store(seed * 12345u, RX);
  app_rseeded.store(1, std::memory_order_release);
}

u32 app_random(u32 n) {
  if (n == 0) return 0;
  if (!app_rseeded.load(std::memory_order_acquire)) {
    u32 x = static_cast<u32>(os_tickms());
    u32 z = g_rt.clock.minutes.load(RX);
    app_rx.store(x, RX);
    app_ry.store(362436069u, RX);
    app_rz.store(z, RX);
    app_rw.store(x * z, RX);
    app_rseeded.store(1, std::memory_order_release);
  }
  u32 x = app_rx.load(RX);
  u32 t = x ^ (x << 11);
  app_rx.store(app_ry.load(RX), RX);
  app_ry.store(app_rz.load(RX), RX);
  u32 w = app_rw.load(RX);
  app_rz.store(w, RX);
  w = (w >> 19) ^ w ^ t ^ (t >> 8);
  app_rw.store(w, RX);
  // The whole range: n + 1 wraps to 0, and a modulo by it would trap.
  if (n == 0xFFFFFFFFu) return w;
  return w % (n + 1);
}
