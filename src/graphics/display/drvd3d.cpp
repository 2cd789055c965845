// drvd3d: the entry, the state record, opening, and the frame geometry.
#include "graphics/display/drvd3d.h"

#include <string.h>

#include <atomic>

#include "graphics/display/drvgdi_x.h"
#include "graphics/display/glproc.h"
#include "runtime/dbg.h"
#include "runtime/memory.h"

// Answers the real-time driver's operations from one process-wide state record. Opening goes
// through "gdi" first, then loads the GL entry points, checks for GLX and copies each monitor's
// size; window creation and presenting are refused until that has succeeded. Pumping events is
// passed straight to "gdi". The geometry functions near the end work out texture side, line pitch
// and quad corners from their arguments alone.
i32 drvd3d_createdevice(drvd3dstate* st, driverblock* b);
i32 drvd3d_present(drvd3dstate* st, driverblock* b);

namespace {

std::atomic<void*> g_state{nullptr};

i32 drvd3d_open(drvd3dstate* st, driverblock* b) {
  // A finished attempt, good or bad, is not repeated: after a failure each later open on this
  // record returns 0.
  if (st->status != DRVSTATUS_NEW) return st->opened;
  driverblock g;
  driver_initblock(&g);
  g.owner = b->owner;
  g.memory = b->memory;
  if (!drvgdi_entry(DRVOP_OPEN, &g) || g.out[0] != DRVSTATUS_OK) {
    st->status = DRVSTATUS_FAILED;
    return 0;
  }
  // Read now, because the loop below resets g and with it this answer.
  u32 count = g.out[16];
  st->gl = glproc_load(st->memory);
  drvgdiconn* c = drvgdi_openconn();
  i32 errbase, evbase;
  if (st->gl == nullptr || c == nullptr) {
    st->status = DRVSTATUS_FAILED;
    return 0;
  }
  if (!st->gl->QueryExtension(c->dpy, &errbase, &evbase)) {
    dbg_println("d3d: no GLX on the X display");
    st->status = DRVSTATUS_FAILED;
    return 0;
  }
  drvadapter* a = static_cast<drvadapter*>(memory_allocstaticz(st->memory, count * sizeof(drvadapter)));
  if (a == nullptr) return 0;  // still new: a later call may try again
  for (u32 i = 0; i < count; i++) {
    driver_resetblock(&g);
    g.in[0] = i;
    drvgdi_entry(DRVOP_MONITOR, &g);
    a[i].width = static_cast<i32>(g.out[2]);
    a[i].height = static_cast<i32>(g.out[3]);
    a[i].format = 888;
  }
  st->adapters = a;
  st->monitorcount = count;
  st->opened = 1;
  st->status = DRVSTATUS_OK;
  return 1;
}

void describe(drvd3dstate* st, driverblock* b) {
  driver_describe(b, "d3d", st->status, true, st->opened, st->monitorcount);
}

i32 monitorsize(drvd3dstate* st, driverblock* b) {
  driver_clearout(b);
  // Only out and outptr were cleared, so the index is still there; out[0] and out[1], the
  // position, stay 0.
  u32 i = b->in[0];
  if (!st->opened || i >= st->monitorcount) return 0;
  b->out[2] = static_cast<u32>(st->adapters[i].width);
  b->out[3] = static_cast<u32>(st->adapters[i].height);
  return 1;
}

}  // namespace

i32 drvd3d_entry(i32 op, driverblock* b) {
  // A NULL block cannot make the record, so a pump before the record exists ends at the next line
  // with 0.
  drvd3dstate* st = static_cast<drvd3dstate*>(driver_state(&g_state, b, sizeof(drvd3dstate)));
  if (st == nullptr) return 0;
  if (b == nullptr && op != DRVOP_PUMP) return 0;
  switch (op) {
    case DRVOP_DESCRIBE: describe(st, b); return 1;
    case DRVOP_OPEN:
      drvd3d_open(st, b);
      describe(st, b);
      return st->opened;
    case DRVOP_MONITOR: return monitorsize(st, b);
    case DRVOP_CREATEWINDOW: return st->opened ? drvd3d_createdevice(st, b) : 0;
    case DRVOP_PUMP: return drvgdi_entry(DRVOP_PUMP, b);
    case DRVOP_PRESENT: return st->opened ? drvd3d_present(st, b) : 0;
    default: return 0;
  }
}

u32 drvd3d_side(u32 framew, u32 frameh) {
  u32 m = framew > frameh ? framew : frameh;
  // A frame of 800 x 600 gets 1024; one 2560 wide passes the loop and keeps 2560.
  for (u32 t = 256; t <= 2048; t <<= 1)
    if (t >= m) return t;
  return m;
}

u32 drvd3d_pitch(u32 width, u32 format) {
  // 801 pixels in 565 take 1602 bytes, which round up to 1664.
  u64 bytes = static_cast<u64>(width) * (format == 565 ? 2 : 4);
  return static_cast<u32>((bytes + 63) & ~static_cast<u64>(63));
}

drvd3dquad drvd3d_quad(u32 side, u32 framew, u32 frameh, u8 coldrop, u8 linedrop, u8 rotate90) {
  drvd3dquad q;
  float t = static_cast<float>(side);
  float fw = static_cast<float>(framew), fh = static_cast<float>(frameh);
  float cd = coldrop ? 2.0f : 1.0f, ld = linedrop ? 2.0f : 1.0f;
  // Corners in the order of a triangle fan; the quad covers the frame's part
  // of the texture, so that nothing beyond the frame is drawn.
  const float u[4] = {0, fw / t, fw / t, 0}, v[4] = {0, 0, fh / t, fh / t};
  for (u32 i = 0; i < 4; i++) {
    q.u[i] = u[i];
    q.v[i] = v[i];
    if (!rotate90) {
      q.x[i] = u[i] * t * cd;
      q.y[i] = v[i] * t * ld;
    } else {
      // The frame's x runs up the window from its bottom end at framew, its
      // y to the right.
      q.x[i] = v[i] * t * ld;
      // For an 800 x 600 frame without drops, the top left corner (u 0, v 0) lands at (0, 800) and
      // the top right at (0, 0).
      q.y[i] = (fw - u[i] * t) * cd;
    }
  }
  return q;
}

void drvd3d_setlibglmissing(bool missing) { glproc_setmissing(missing); }

// Drops only the pointer; the record's memory is not released here.
void drvd3d_testforget() { g_state.store(nullptr, std::memory_order_release); }
