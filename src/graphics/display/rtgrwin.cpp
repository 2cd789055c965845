// rtgrwin: opening a window and choosing its driver.
#include "graphics/display/rtgrwin.h"

#include <string.h>

#include "runtime/dbg.h"
#include "runtime/os/os_system.h"
#include "runtime/rtctx.h"
#include "runtime/str.h"

namespace {

// Both blocks carry the owner's record and its thread's memory, from which
// the drivers make their state records and per-thread tables.
void prepareblocks(rtgrwin* w, memory* mem) {
  memory* ownermem = w->owner != nullptr && w->owner->mem != nullptr ? w->owner->mem : mem;
  for (driverblock* b : {&w->blk, &w->presentblk}) {
    b->owner = const_cast<rtgrowner*>(w->owner);
    b->memory = ownermem;
  }
}

enum pickrule { PICK_NAMED, PICK_REALTIME, PICK_ANY, PICK_DIRECT };

// Driver i described into blk, and opened when it is still new; true when
// it is usable and fits the rule.
bool usable(rtgrwin* w, i32 i, pickrule rule, const char* name) {
  driver_resetblock(&w->blk);
  if (!driver_call(DRVOP_DESCRIBE, i, &w->blk)) return false;
  const char* n = static_cast<const char*>(w->blk.outptr[0]);
  if (n == nullptr) return false;
  if (rule == PICK_NAMED && !str_equal(n, name)) return false;
  if (rule == PICK_REALTIME && w->blk.out[3] == 0) return false;
  if (rule == PICK_DIRECT && w->blk.out[13] == 0) return false;
  if (w->blk.out[0] == DRVSTATUS_NEW) {
    driver_resetblock(&w->blk);
    driver_call(DRVOP_OPEN, i, &w->blk);
  }
  return w->blk.out[0] == DRVSTATUS_OK;
}

// Takes driver i, whose description blk holds.
void take(rtgrwin* w, i32 i) {
  const driverblock* b = &w->blk;
  w->driver = static_cast<u32>(i);
  if (b->out[13]) w->direct = 1;
  w->threadpumps = b->out[14] != 0;
  w->nowindowed = b->out[17] == 0;
  str_copy(w->drivername, static_cast<const char*>(b->outptr[0]), sizeof w->drivername - 1);
  driver_resetblock(&w->blk);
  w->blk.in[0] = w->monitor;
  driver_call(DRVOP_MONITOR, i, &w->blk);
  w->monx = static_cast<i32>(w->blk.out[0]);
  w->mony = static_cast<i32>(w->blk.out[1]);
  w->monw = static_cast<i32>(w->blk.out[2]);
  w->monh = static_cast<i32>(w->blk.out[3]);
  w->blk.inptr[DRVPTR_WINDOW] = &w->drvwin;
}

bool pick(rtgrwin* w, pickrule rule, const char* name) {
  i32 count = driver_call(DRVOP_COUNT, 0, nullptr);
  for (i32 i = 0; i < count; i++)
    if (usable(w, i, rule, name)) {
      take(w, i);
      return true;
    }
  return false;
}

// Direct mode, on the first driver that shows frames from this thread.
bool todirect(rtgrwin* w) {
  w->drivername[0] = 0;
  w->direct = 0;
  if (!pick(w, PICK_DIRECT, nullptr)) return false;
  w->norealtime = 1;
  w->format = 888;
  w->direct = 1;
  return true;
}

// The inputs of the window's creation.
void fillcreate(rtgrwin* w, const char* title) {
  driverblock* b = &w->blk;
  driver_resetblock(b);
  b->in[DRVIN_MONITOR] = w->monitor;
  if (w->windowed && title[0] != 0) {
    b->in[DRVIN_CAPTION] = 1;
    b->in[DRVIN_SYSMENU] = 1;
  }
  if (!w->windowed) {
    w->x = w->y = 0;
    w->xs = w->monw;
    w->ys = w->monh;
    if (w->xs > 2000) w->xs /= 2;
  }
  b->in[DRVIN_FULLSCREEN] = !w->windowed;
  b->in[DRVIN_X] = static_cast<u32>(w->x);
  b->in[DRVIN_Y] = static_cast<u32>(w->y);
  b->in[DRVIN_WIDTH] = static_cast<u32>(w->xs);
  b->in[DRVIN_HEIGHT] = static_cast<u32>(w->ys);
  b->in[DRVIN_STAYONTOP] = w->stayontop;
  b->in[DRVIN_NOACTIVATE] = w->stayontop;
  b->in[DRVIN_MINIMIZEBOX] = w->minimizebutton;
  b->in[DRVIN_FORMAT] = w->format;
  b->in[DRVIN_LINEDROP] = w->linedrop;
  b->in[DRVIN_COLDROP] = w->coldrop;
  b->in[DRVIN_SLOTCOUNT] = w->slotcount;
  b->in[DRVIN_SMOOTH] = w->smooth;
  b->in[DRVIN_ROTATE90] = w->rotate90;
  b->in[DRVIN_MINIMIZED] = w->startminimized;
  b->inptr[DRVPTR_WINDOW] = &w->drvwin;
  b->inptr[DRVPTR_TITLE] = const_cast<char*>(title);
  b->inptr[DRVPTR_EVENTS] = &w->events;
  b->inptr[DRVPTR_SLOTS] = w->slots;
  b->inptr[DRVPTR_READ] = &w->rd;
  b->inptr[DRVPTR_WRITE] = &w->wr;
  w->presentblk.inptr[DRVPTR_WINDOW] = &w->drvwin;
}

// Real-time: the monitor's present thread makes the window while we wait.
// False when it could not (the window is then ours again), or when the
// program ends first: the thread then finishes what it started and ends, and
// the window stays with it.
bool openinthread(rtgrwin* w, bool* quitting) {
  *quitting = false;
  w->openfailed = 0;
  w->pendingopen.store(1, std::memory_order_release);
  if (!rtgrwin_startthread(w)) {
    w->pendingopen.store(0, std::memory_order_relaxed);
    return false;
  }
  while (w->pendingopen.load(std::memory_order_acquire)) {
    if (rt_quitting() && w->presenter->threadended.load(std::memory_order_acquire)) {
      *quitting = true;
      return false;
    }
    os_sleep(1);
  }
  return !w->openfailed;
}

// Direct mode: the frames' image, the driver's where it gives one.
bool makeoffscreen(rtgrwin* w) {
  image_init(&w->offscreen, w->mem);
  driverblock* b = &w->blk;
  driver_resetblock(b);
  b->in[0] = static_cast<u32>(w->xs);
  b->in[1] = static_cast<u32>(w->ys);
  b->inptr[DRVPTR_WINDOW] = &w->drvwin;
  b->inptr[1] = &w->dib;
  driver_call(DRVOP_OFFSCREEN, static_cast<i32>(w->driver), b);
  u32 fmt = w->format != 0 ? w->format : PIXFMT_888;
  if (b->outptr[0] != nullptr)
    image_createonbuffer(&w->offscreen, b->outptr[0], b->out[1], b->out[2], fmt);
  else
    image_create(&w->offscreen, static_cast<u32>(w->xs), static_cast<u32>(w->ys), fmt, 0);
  driver_resetblock(b);
  b->inptr[DRVPTR_WINDOW] = &w->drvwin;
  return w->offscreen.pixels != nullptr;
}

}  // namespace

bool rtgrwin_selectdriver(rtgrwin* w, memory* mem, const char* requested) {
  prepareblocks(w, mem);
  if (requested != nullptr && requested[0] != 0) {
    if (pick(w, PICK_NAMED, requested)) return true;
    dbg_printf_s("didn't find driver %s, use default\n", requested);
  }
  if (!w->norealtime && pick(w, PICK_REALTIME, nullptr)) return true;
  return pick(w, PICK_ANY, nullptr);
}

u8 rtgrwin_open(rtgrwin* w, const char* options, memory* mem) {
  w->mem = mem;
  pool_init(&w->pool, mem);
  fifo_init(&w->events, mem);
  if (w->owner != nullptr) w->clock = w->owner->clock;
  prepareblocks(w, mem);

  char* buf = memory_getbuf1k(mem);
  char* title = buf;
  char* driver = buf + 256;
  title[0] = driver[0] = 0;
  w->slotcount = RTGRWIN_MINSLOTS;
  w->norealtime = 0;
  rtgrwin_options(w, options, title, driver);

  u8 ok = 0;
  if (w->drivername[0] == 0 && !rtgrwin_selectdriver(w, mem, driver)) goto done;
  {
    // A driver that shows frames from this thread fills no slots: its
    // windows draw into the offscreen image, as with "norealtime". A
    // real-time driver cannot show frames from this thread, and there is no
    // present thread beyond monitor 3: such windows go to a direct driver.
    driver_resetblock(&w->blk);
    driver_call(DRVOP_DESCRIBE, static_cast<i32>(w->driver), &w->blk);
    bool driverdirect = w->blk.out[13] != 0;
    driver_resetblock(&w->blk);
    w->blk.inptr[DRVPTR_WINDOW] = &w->drvwin;
    if (w->norealtime || driverdirect || w->monitor >= RTGRWIN_PRESENTMONITORS) {
      if (!driverdirect && !todirect(w)) goto done;
      w->norealtime = 1;
      w->format = PIXFMT_888;
      w->direct = 1;
    }
  }
  if (w->nowindowed) w->windowed = 0;
  fifo_setfixed(&w->events, RTGRWIN_EVENTVALUES);
  if (w->events.data == nullptr) goto done;

  w->slots = static_cast<frameslot*>(pool_alloczero(&w->pool, w->slotcount * static_cast<u32>(sizeof(frameslot))));
  if (w->slots == nullptr) goto done;
  w->rd.store(0, std::memory_order_relaxed);
  w->wr.store(0, std::memory_order_relaxed);
  fillcreate(w, title);

  if (!w->direct) {
    bool quitting;
    if (openinthread(w, &quitting)) {
      ok = 1;
    } else if (quitting || !todirect(w)) {
      goto done;
    } else {
      // The present thread could not make the window: this thread makes it.
      w->presenter = nullptr;
      fillcreate(w, title);
    }
  }
  if (!ok) {
    w->threadpumps = 0;
    if (!driver_call(DRVOP_CREATEWINDOW, static_cast<i32>(w->driver), &w->blk)) goto done;
    w->wr.store(1, std::memory_order_relaxed);
  }
  w->x = static_cast<i32>(w->blk.out[0]);
  w->y = static_cast<i32>(w->blk.out[1]);
  w->xs = static_cast<i32>(w->blk.out[2]);
  w->ys = static_cast<i32>(w->blk.out[3]);
  w->format = w->blk.out[4];
  w->linedrop = w->blk.out[6] != 0;
  w->coldrop = w->blk.out[7] != 0;
  driver_resetblock(&w->blk);
  w->blk.inptr[DRVPTR_WINDOW] = &w->drvwin;
  if (w->norealtime && !makeoffscreen(w)) {
    driver_call(DRVOP_CLOSE, static_cast<i32>(w->driver), &w->blk);
    goto done;
  }
  w->isopen = 1;
  ok = 1;
done:
  memory_releasebuf1k(mem);
  if (!ok && w->presenter == nullptr) {
    // Nothing of a window that did not open stays behind.
    image_free(&w->offscreen);
    fifo_free(&w->events);
    pool_freeall(&w->pool);
    w->slots = nullptr;
  }
  return ok;
}

void rtgrwin_screensize(rtgrwin* w, memory* mem, u8 refresh, u32* width, u32* height) {
  if (!refresh && w->screenw != 0) {
    *width = w->screenw;
    *height = w->screenh;
    return;
  }
  i32 driver = static_cast<i32>(w->driver);
  if (w->drivername[0] == 0) {
    prepareblocks(w, mem);
    i32 count = driver_call(DRVOP_COUNT, 0, nullptr);
    for (driver = 0; driver < count && !usable(w, driver, PICK_ANY, nullptr); driver++) {
    }
    if (driver >= count) return;
  }
  driver_resetblock(&w->blk);
  w->blk.in[0] = w->monitor;
  driver_call(DRVOP_MONITOR, driver, &w->blk);
  u32 sw = w->blk.out[2], sh = w->blk.out[3];
  driver_resetblock(&w->blk);
  w->blk.inptr[DRVPTR_WINDOW] = &w->drvwin;
  // A 3840-wide monitor shows frames of half its width.
  if (sw == 3840) sw = 1920;
  *width = sw;
  *height = sh;
  if (!refresh) {
    w->screenw = sw;
    w->screenh = sh;
  }
}
