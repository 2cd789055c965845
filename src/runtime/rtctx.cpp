// rtctx: the process-wide record and the quit request.
#include "runtime/rtctx.h"

#include <string.h>

#include "runtime/dbg.h"
#include "runtime/os/os_entry.h"
#include "runtime/os/os_system.h"

// Constant-initialised, so that no start-up code of another file can see it
// before its defaults are in place.
constinit rtctx g_rt{};

void rt_init() {
  // The atomics are plain integers underneath; a cleared record is the state
  // every field starts from.
  memset(static_cast<void*>(&g_rt), 0, sizeof g_rt);
  g_rt.meminitsize = 16384;
  g_rt.memsetting2 = 65536;
  cal_init(&g_rt.clock);
  os_acceptquitsignals();
}

void rt_quit(const char* text) {
  // Claim the request first: of two threads (or a thread and a signal
  // handler) asking at once, only one writes the text.
  u8 expected = 0;
  if (!g_rt.quit.compare_exchange_strong(expected, 1)) return;
  u32 n = 0;
  while (text != nullptr && n < RT_QUITLINEMAX && text[n]) g_rt.quitline[n] = text[n], n++;
  g_rt.quitline[n] = 0;
  if (n > RT_QUITTEXTMAX) n = RT_QUITTEXTMAX;
  for (u32 i = 0; i < n; i++) g_rt.quittext[i] = g_rt.quitline[i];
  g_rt.quittext[n] = 0;
  g_rt.quitready.store(1, std::memory_order_release);
  rtwaker* w = g_rt.quitwaker.load();
  if (w != nullptr) rtwaker_wake(w);
}

void rt_quitprint() {
  // Only a complete request is printed; a request still being copied by a
  // signal handler that interrupted this very thread would never complete.
  if (!g_rt.quitready.load(std::memory_order_acquire)) return;
  u8 expected = 0;
  if (!g_rt.quitprinted.compare_exchange_strong(expected, 1)) return;
  if (g_rt.quitline[0] != 0) {
    os_consolewrite(g_rt.quitline);
    os_consolewrite("\n");
  }
}

bool rtwaker_open(rtwaker* w) {
  if (w->handle.load() != 0) return true;
  u64 h = os_wakeropen();
  w->handle.store(h);
  return h != 0;
}

void rtwaker_close(rtwaker* w) {
  u64 h = w->handle.exchange(0);
  if (h == 0) return;
  // A signaller that read the handle before it was taken away counts
  // itself first: once none is counted, none can still write to it.
  while (w->users.load() != 0) os_sleep(0);
  os_wakerclose(h);
}

void rtwaker_wake(rtwaker* w) {
  w->users.fetch_add(1);
  u64 h = w->handle.load();
  if (h != 0) os_wakersignal(h);
  w->users.fetch_sub(1);
}

void rtwaker_clear(rtwaker* w) { os_wakerclear(w->handle.load()); }
