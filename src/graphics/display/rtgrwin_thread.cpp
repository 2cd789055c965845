// rtgrwin: the present threads, one per monitor 0 to 3, and closing.
#include "graphics/display/rtgrwin.h"
#include "runtime/dbg.h"
#include "runtime/os/os_entry.h"
#include "runtime/os/os_system.h"
#include "runtime/rtctx.h"

namespace {

// Time-critical: a present should not wait behind other work.
constexpr u32 kpriority = 2;

// Serves every window of one monitor by polling: a pass calls rtgrwin_present once for each listed
// window, which either finishes a pending open or presents at most one frame.
void presentloop(rtgrmonitor* m) {
  os_runtimeinit();
  while (!rt_quitting()) {
    bool any = false;
    // Entries below n may still be empty, because a failed open or unlist clears an entry without
    // lowering windowcount.
    u32 n = m->windowcount.load(std::memory_order_acquire);
    for (u32 i = 0; i < n; i++) {
      rtgrwin* w = m->windows[i].load(std::memory_order_acquire);
      if (w != nullptr && rtgrwin_present(w)) any = true;
    }
    // One busy window is enough to skip the rest; the 10 ms sleep only follows a pass in which no
    // window had a frame to present.
    if (!any) os_sleep(10);
  }
  // No window may be touched after this store: rtgrwin_free reads the flag with acquire and then
  // releases the slots this loop was using.
  m->threadended.store(1, std::memory_order_release);
  os_runtimethreadend();
}

// Indexed by the monitor number, which rtgrwin_startthread has already checked to be below
// RTGRWIN_PRESENTMONITORS.
const os_threadfn kbodies[RTGRWIN_PRESENTMONITORS] = {rtgrwin_presentthread, rtgrwin_presentthread2,
                                                      rtgrwin_presentthread3, rtgrwin_presentthread4};

rtgrmonitor* findmonitor(const rtgrowner* o, u32 monitor) {
  for (u32 n = 0;; n++) {
    rtgrmonitor* m = static_cast<rtgrmonitor*>(o->findshared(o->thread, RTGRWIN_SHAREDDISPLAY, n));
    if (m == nullptr || m->monitor == monitor) return m;
  }
}

// Leaves a hole that rtgrwin_startthread can fill again. Clearing presenter also lets
// rtgrwin_close act on the window, since it returns early while one is set.
void unlist(rtgrwin* w) {
  rtgrmonitor* m = w->presenter;
  if (m == nullptr) return;
  for (u32 i = 0; i < RTGRWIN_MONITORWINDOWS; i++)
    if (m->windows[i].load(std::memory_order_relaxed) == w) m->windows[i].store(nullptr, std::memory_order_release);
  w->presenter = nullptr;
}

}  // namespace

void rtgrwin_presentthread(void* m) { presentloop(static_cast<rtgrmonitor*>(m)); }
void rtgrwin_presentthread2(void* m) { presentloop(static_cast<rtgrmonitor*>(m)); }
void rtgrwin_presentthread3(void* m) { presentloop(static_cast<rtgrmonitor*>(m)); }
void rtgrwin_presentthread4(void* m) { presentloop(static_cast<rtgrmonitor*>(m)); }

bool rtgrwin_startthread(rtgrwin* w) {
  const rtgrowner* o = w->owner;
  if (o == nullptr || o->findshared == nullptr || o->addshared == nullptr || w->monitor >= RTGRWIN_PRESENTMONITORS)
    return false;
  rtgrmonitor* m = findmonitor(o, w->monitor);
  if (m == nullptr) {
    // The record lives as long as the owner's thread does.
    m = static_cast<rtgrmonitor*>(memory_allocstaticz(o->mem != nullptr ? o->mem : w->mem, sizeof(rtgrmonitor)));
    if (m == nullptr) return false;
    m->monitor = w->monitor;
    if (!o->addshared(o->thread, RTGRWIN_SHAREDDISPLAY, m)) return false;
  }
  // The first hole is reused, otherwise the window is appended: with entries A, empty, C the count
  // is 3 and i stops at 1; with no hole i ends at 3 and the count becomes 4.
  u32 count = m->windowcount.load(std::memory_order_relaxed);
  u32 i = 0;
  while (i < count && m->windows[i].load(std::memory_order_relaxed) != nullptr) i++;
  if (i == RTGRWIN_MONITORWINDOWS) {
    dbg_printf_i("vudi too many windows on mon %d\n", static_cast<i32>(w->monitor));
    return false;
  }
  // Must precede the store below, because rtgrwin_present follows presenter when the native window
  // cannot be made.
  w->presenter = m;
  // The window is complete before its entry can be seen.
  m->windows[i].store(w, std::memory_order_release);
  // Raised only after the entry is stored, so a thread that reads the new count finds the entry
  // filled.
  if (i == count) m->windowcount.store(count + 1, std::memory_order_release);
  if (!m->threadstarted) {
    m->threadstarted = 1;
    dbg_printf_i("vudi start thread for mon %d\n", static_cast<i32>(w->monitor));
    if (!os_createthread(kbodies[w->monitor], kpriority, m)) {
      // Resetting the flag lets a later open try the thread again; the window is unlisted since
      // nothing would serve it.
      m->threadstarted = 0;
      unlist(w);
      return false;
    }
  }
  return true;
}

void rtgrwin_close(rtgrwin* w) {
  // A real-time window stays with its present thread until the program ends.
  if (w->presenter != nullptr) return;
  if (w->isopen) {
    w->blk.inptr[DRVPTR_WINDOW] = &w->drvwin;
    driver_call(DRVOP_CLOSE, static_cast<i32>(w->driver), &w->blk);
  }
  image_free(&w->offscreen);
  fifo_free(&w->events);
  pool_freeall(&w->pool);
  w->slots = nullptr;
  w->isopen = 0;
}

void rtgrwin_free(rtgrwin* w) {
  // The present thread reads the window and its slots until it ends.
  if (w->presenter != nullptr && !w->presenter->threadended.load(std::memory_order_acquire)) return;
  // Has to come before rtgrwin_close, which would otherwise see the presenter and free nothing.
  unlist(w);
  rtgrwin_close(w);
}
