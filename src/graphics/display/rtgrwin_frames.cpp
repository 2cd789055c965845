// rtgrwin: frames, events and the window's life after opening.
//
// The ring of a real-time window: the slot last handed out (wr - 1) may
// still be drawn into; the slots from rd up to wr - 2 are finished; the
// present thread takes slot rd (moving rd on) and presents it only when a
// finished slot is queued beyond it. The drawing thread is never given the
// slot being presented nor the one before it, which the driver may still be
// uploading from.
#include "graphics/display/rtgrwin.h"

u32 rtgrwin_queued(u32 wr, u32 rd, u32 slotcount) {
  u32 q = wr - rd;
  if (rd >= wr) q += slotcount;
  return q;
}

u8 rtgrwin_nextframe(rtgrwin* w, void** pixels, u32* format, u32* width, u32* height, u32* pitch) {
  if (w->norealtime) {
    const image* im = &w->offscreen;
    if (im->pixels == nullptr) return 0;
    *pixels = im->pixels;
    *format = im->fmt;
    *width = im->width;
    *height = im->height;
    *pitch = im->width * (im->fmt == PIXFMT_565 ? 2 : 4);
    return 1;
  }
  if (w->slots == nullptr || w->slotcount < RTGRWIN_MINSLOTS) return 0;
  u32 wr = w->wr.load(std::memory_order_relaxed);
  u32 rd = w->rd.load(std::memory_order_acquire);
  u32 queued = rtgrwin_queued(wr, rd, w->slotcount);
  w->lowwater = queued < w->slotcount / 2u;
  if (queued > w->slotcount - 3u) return 0;
  frameslot* s = &w->slots[wr];
  if (!s->ready.load(std::memory_order_acquire)) return 0;
  *pixels = s->pixels;
  *format = s->format;
  *width = s->width;
  *height = s->height;
  *pitch = s->pitch;
  // Publishes the frame drawn into the slot before this one.
  w->wr.store(static_cast<u8>(wr + 1 == w->slotcount ? 0 : wr + 1), std::memory_order_release);
  return 1;
}

u8 rtgrwin_present(rtgrwin* w) {
  if (w->threadpumps) driver_call(DRVOP_PUMP, static_cast<i32>(w->driver), &w->presentblk);
  if (w->pendingopen.load(std::memory_order_acquire)) {
    if (driver_call(DRVOP_CREATEWINDOW, static_cast<i32>(w->driver), &w->blk)) {
      w->wr.store(1, std::memory_order_relaxed);
    } else {
      // The opener takes the window back: this thread never sees it again.
      w->openfailed = 1;
      rtgrmonitor* m = w->presenter;
      for (u32 i = 0; i < RTGRWIN_MONITORWINDOWS; i++)
        if (m->windows[i].load(std::memory_order_relaxed) == w) m->windows[i].store(nullptr, std::memory_order_release);
    }
    w->pendingopen.store(0, std::memory_order_release);
    return 0;
  }
  u32 rd = w->rd.load(std::memory_order_relaxed);
  u32 wr = w->wr.load(std::memory_order_acquire);
  if (rtgrwin_queued(wr, rd, w->slotcount) <= 1) return 0;
  w->presentblk.in[0] = rd;
  w->presentblk.inptr[1] = &w->slots[rd];
  // Slot rd is taken before it is presented, so that the drawing thread can
  // have its next slot while the present runs (and rests its 1 ms). Moved
  // after the present, it would leave the drawing thread only the moment
  // between this present and the next pass, which a thread that sleeps
  // between attempts nearly always misses: the pass then finds nothing and
  // this thread rests 10 ms a frame. The slots the driver still uses, rd and
  // the one before it, are kept from the drawing thread by the ring's rule
  // either way.
  w->rd.store(static_cast<u8>(rd + 1 == w->slotcount ? 0 : rd + 1), std::memory_order_release);
  driver_call(DRVOP_PRESENT, static_cast<i32>(w->driver), &w->presentblk);
  return 1;
}

void rtgrwin_showframe(rtgrwin* w) {
  if (!w->isopen || !w->norealtime) return;
  driverblock* b = &w->blk;
  i32 d = static_cast<i32>(w->driver);
  b->inptr[DRVPTR_WINDOW] = &w->drvwin;
  if (!w->firstshown) {
    w->firstshown = 1;
    driver_call(DRVOP_FIRSTFRAME, d, b);
  }
  b->inptr[1] = &w->dib;
  driver_call(DRVOP_BEGINPAINT, d, b);
  b->in[0] = w->offscreen.width;
  b->in[1] = w->offscreen.height;
  b->inptr[2] = w->offscreen.pixels;
  driver_call(DRVOP_SETSOURCE, d, b);
  b->in[0] = b->in[1] = 0;
  driver_call(DRVOP_BLIT, d, b);
  driver_call(DRVOP_ENDPAINT, d, b);
}

void rtgrwin_pumpmessages(rtgrwin* w) {
  if (!w->threadpumps) driver_call(DRVOP_PUMP, static_cast<i32>(w->driver), nullptr);
}

void rtgrwin_pumpthread(rtgrwin* w) {
  if (w->threadpumps) driver_call(DRVOP_PUMP, static_cast<i32>(w->driver), nullptr);
}

u64 rtgrwin_waithandle(rtgrwin* w, u8* waiting) {
  *waiting = 0;
  if (!w->isopen || w->threadpumps) return 0;
  driverblock* b = &w->blk;
  if (driver_call(DRVOP_WAITHANDLE, static_cast<i32>(w->driver), b) == 0) return 0;
  *waiting = static_cast<u8>(b->out[2] != 0);
  return b->out[0] | static_cast<u64>(b->out[1]) << 32;
}

u8 rtgrwin_getevent(rtgrwin* w, u32* code, u32* a, u32* b) {
  if (w->events.data == nullptr) return 0;
  return static_cast<u8>(fifo_pop3(&w->events, code, a, b));
}

void rtgrwin_setpos(rtgrwin* w, i32 x, i32 y) {
  if (!w->isopen) return;
  w->blk.in[0] = static_cast<u32>(x);
  w->blk.in[1] = static_cast<u32>(y);
  w->blk.inptr[DRVPTR_WINDOW] = &w->drvwin;
  driver_call(DRVOP_MOVE, static_cast<i32>(w->driver), &w->blk);
}
