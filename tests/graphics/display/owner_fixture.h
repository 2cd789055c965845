// An owner of windows as the module host above the display layer would be:
// a thread record whose shared list is a vector, and the end of its present
// threads when a test is done with its real-time windows.
#pragma once
#include <utility>
#include <vector>

#include "graphics/display/rtgrwin.h"
#include "runtime/os/os_system.h"
#include "runtime/rtctx.h"

// An owner thread record of the test's: its shared list is a vector.
struct fakeowner {
  std::vector<std::pair<u32, void*>> shared;
  rtgrowner rec{};
  static void* find(void* t, u32 type, u32 n) {
    for (auto& s : static_cast<fakeowner*>(t)->shared)
      if (s.first == type && n-- == 0) return s.second;
    return nullptr;
  }
  static bool add(void* t, u32 type, void* p) {
    static_cast<fakeowner*>(t)->shared.push_back({type, p});
    return true;
  }
  explicit fakeowner(memory* m) {
    rec.thread = this;
    rec.mem = m;
    rec.findshared = find;
    rec.addshared = add;
  }
  // Ends every present thread of this owner: the program's quit, then the
  // threads' own end, then the quit taken back for the next test.
  void endthreads() {
    rt_quit("");
    for (auto& s : shared) {
      rtgrmonitor* m = static_cast<rtgrmonitor*>(s.second);
      while (m->threadstarted && !m->threadended.load(std::memory_order_acquire)) os_sleep(1);
    }
    g_rt.quit = 0;
    g_rt.quitready = 0;
    g_rt.quittext[0] = 0;
  }
};
