// drvgdi: the entry, the state record, the monitors and each thread's
// connection with its error handling.
#include "graphics/display/drvgdi.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xinerama.h>
#include <string.h>

#include <atomic>

#include "graphics/display/drvgdi_x.h"
#include "runtime/dbg.h"
#include "runtime/fifo.h"
#include "runtime/memory.h"
#include "runtime/os/os_net.h"
#include "runtime/os/os_process.h"
#include "runtime/os/os_system.h"
#include "runtime/str.h"

namespace {

std::atomic<void*> g_state{nullptr};
thread_local drvgdiconn t_conn;

const char* const katomnames[ATOM_COUNT] = {
    "WM_PROTOCOLS",
    "WM_DELETE_WINDOW",
    "_NET_WM_NAME",
    "UTF8_STRING",
    "_MOTIF_WM_HINTS",
    "_NET_WM_STATE",
    "_NET_WM_STATE_FULLSCREEN",
    "_NET_WM_STATE_ABOVE",
    "_NET_WM_STATE_SKIP_TASKBAR",
    "_NET_WM_WINDOW_TYPE",
    "_NET_WM_WINDOW_TYPE_UTILITY",
    "_NET_WM_PID",
};

// Xlib's default handlers end the process. Ours keep a protocol error for
// the thread whose request failed (the handler runs inside that thread's
// call), and mark a lost connection dead instead of exiting.
int onerror(Display* d, XErrorEvent* e) {
  drvgdiconn* c = &t_conn;
  if (c->dpy == d) {
    c->errorcode = e->error_code;
    c->errorrequest = e->request_code;
  }
  dbg_printf_ii("gdi: x error %d on request %d\n", e->error_code, e->request_code);
  return 0;
}

int onioerror(Display*) { return 0; }

void onioexit(Display*, void* data) {
  drvgdiconn* c = static_cast<drvgdiconn*>(data);
  if (c->dead) return;
  c->dead = 1;
  dbg_println("display: connection to the X server lost");
  drvgdi_closeall(c);
}

// Before any other Xlib call of the process: Xlib's locking, then our handlers.
void xlibinit() {
  static const bool done = [] {
    XInitThreads();
    XSetErrorHandler(onerror);
    XSetIOErrorHandler(onioerror);
    return true;
  }();
  (void)done;
}

// The visual windows get: the default one when it is 24-bit TrueColor, else
// a 24-bit TrueColor one, else the default one (its pixels are converted).
void choosevisual(drvgdiconn* c) {
  Display* d = c->dpy;
  i32 scr = DefaultScreen(d);
  Visual* v = DefaultVisual(d, scr);
  i32 depth = DefaultDepth(d, scr);
  if (depth != 24 || v->c_class != TrueColor) {
    XVisualInfo vi;
    if (XMatchVisualInfo(d, scr, 24, TrueColor, &vi)) v = vi.visual, depth = 24;
  }
  c->visual = v;
  c->depth = depth;
  c->direct888 = depth == 24 && v->c_class == TrueColor && v->red_mask == 0xFF0000 && v->green_mask == 0xFF00 &&
                 v->blue_mask == 0xFF && drvgdi_bpp(d, 24) == 32;
  // The server reads a shared image as it lies, so it must take our words as
  // they are (a remote server refuses the attach later anyway).
  c->shm = c->direct888 && ImageByteOrder(d) == LSBFirst && XShmQueryExtension(d);
}

// Monitors from Xinerama, else the screen; the count, and the records when
// out is given (at most max).
u32 drvgdi_monitorenum(drvgdiconn* c, drvmonitor* out, u32 max) {
  Display* d = c->dpy;
  i32 n = 0;
  XineramaScreenInfo* s = nullptr;
  i32 evbase, errbase;
  if (XineramaQueryExtension(d, &evbase, &errbase) && XineramaIsActive(d)) s = XineramaQueryScreens(d, &n);
  if (s == nullptr || n <= 0) {
    if (s != nullptr) XFree(s);
    if (out != nullptr && max >= 1) {
      i32 scr = DefaultScreen(d);
      out[0] = drvmonitor{0, 0, DisplayWidth(d, scr), DisplayHeight(d, scr), 0};
    }
    return 1;
  }
  for (i32 i = 0; out != nullptr && i < n && static_cast<u32>(i) < max; i++)
    out[i] = drvmonitor{s[i].x_org, s[i].y_org, s[i].width, s[i].height, static_cast<u32>(i)};
  XFree(s);
  return static_cast<u32>(n);
}

i32 drvgdi_open(drvgdistate* st) {
  if (st->opened || st->status != DRVSTATUS_NEW) return st->opened;
  drvgdiconn* c = drvgdi_openconn();
  u32 count = c != nullptr ? drvgdi_monitorenum(c, nullptr, 0) : 0;
  if (count == 0) {
    st->status = DRVSTATUS_NOMONITOR;
    return 0;
  }
  drvmonitor* m = static_cast<drvmonitor*>(memory_allocstaticz(st->memory, count * sizeof(drvmonitor)));
  if (m == nullptr) return 0;  // still new: a later call may try again
  st->monitorcount = drvgdi_monitorenum(c, m, count);
  st->monitors = m;
  // One class per program, the same in every run: a window manager's rules
  // and a menu entry's StartupWMClass match it (the process id is in
  // _NET_WM_PID).
  char name[1000];
  os_programname(name);
  str_copy(st->classname, name, sizeof st->classname - 1);
  st->opened = 1;
  st->status = DRVSTATUS_OK;
  return 1;
}

void describe(drvgdistate* st, driverblock* b) {
  driver_describe(b, "gdi", st->status, false, st->opened, st->monitorcount);
}

i32 monitorrect(drvgdistate* st, driverblock* b) {
  driver_clearout(b);
  u32 i = b->in[0];
  if (!st->opened || i >= st->monitorcount) return 0;
  b->out[0] = static_cast<u32>(st->monitors[i].x);
  b->out[1] = static_cast<u32>(st->monitors[i].y);
  b->out[2] = static_cast<u32>(st->monitors[i].width);
  b->out[3] = static_cast<u32>(st->monitors[i].height);
  return 1;
}

std::atomic<u8> g_badsegment{0};

}  // namespace

i32 drvgdi_bpp(Display* d, i32 depth) {
  i32 n = 0, bpp = 0;
  XPixmapFormatValues* f = XListPixmapFormats(d, &n);
  for (i32 i = 0; f != nullptr && i < n; i++)
    if (f[i].depth == depth) bpp = f[i].bits_per_pixel;
  if (f != nullptr) XFree(f);
  return bpp;
}

drvgdistate* drvgdi_state() { return static_cast<drvgdistate*>(g_state.load(std::memory_order_acquire)); }
drvgdiconn* drvgdi_conn() { return &t_conn; }

drvgdiconn* drvgdi_openconn() {
  drvgdiconn* c = &t_conn;
  if (c->dpy != nullptr) return c->dead ? nullptr : c;
  xlibinit();
  const char* name = os_getenv("DISPLAY");
  if (name == nullptr || name[0] == 0) {
    dbg_println("display: no X display (DISPLAY not set)");
    return nullptr;
  }
  Display* d = XOpenDisplay(name);
  if (d == nullptr) {
    dbg_printf_s("display: cannot open X display %s\n", name);
    return nullptr;
  }
  memset(static_cast<void*>(c), 0, sizeof *c);
  c->dpy = d;
  XSetIOErrorExitHandler(d, onioexit, c);
  XInternAtoms(d, const_cast<char**>(katomnames), ATOM_COUNT, False, c->atoms);
  // A held key then repeats as presses alone, so a press of a key that is
  // down is a repeat.
  XkbSetDetectableAutoRepeat(d, True, nullptr);
  choosevisual(c);
  c->im = XOpenIM(d, nullptr, nullptr, nullptr);
  return c;
}

i32 drvgdi_screen(drvgdiconn* c) { return DefaultScreen(c->dpy); }
Window drvgdi_root(drvgdiconn* c) { return RootWindow(c->dpy, DefaultScreen(c->dpy)); }

void drvgdi_clearerror(drvgdiconn* c) {
  c->errorcode = 0;
  c->errorrequest = 0;
}

i32 drvgdi_syncerror(drvgdiconn* c) {
  if (!c->dead) XSync(c->dpy, False);
  return c->dead ? -1 : c->errorcode;
}

bool drvgdi_testbadsegmenton() { return g_badsegment.load() != 0; }

bool drvgdi_addwindow(drvgdiconn* c, drvwindow* w, memory* m) {
  for (u32 i = 0; i < c->cap; i++)
    if (c->table[i] == nullptr) {
      c->table[i] = w;
      return true;
    }
  u32 cap = c->cap + 8;
  drvwindow** t = static_cast<drvwindow**>(memory_allocz(m, cap * static_cast<u32>(sizeof(drvwindow*))));
  if (t == nullptr) return false;
  if (c->table != nullptr) {
    memcpy(static_cast<void*>(t), c->table, c->cap * sizeof(drvwindow*));
    memory_free(c->tablemem, c->table);
  }
  t[c->cap] = w;
  c->table = t;
  c->cap = cap;
  c->tablemem = m;
  return true;
}

void drvgdi_removewindow(drvgdiconn* c, drvwindow* w) {
  bool any = false;
  for (u32 i = 0; i < c->cap; i++) {
    if (c->table[i] == w) c->table[i] = nullptr;
    if (c->table[i] != nullptr) any = true;
  }
  if (any || c->table == nullptr) return;
  memory_free(c->tablemem, c->table);
  c->table = nullptr;
  c->cap = 0;
  c->tablemem = nullptr;
}

drvwindow* drvgdi_findwindow(drvgdiconn* c, Window xid) {
  if (xid == 0) return nullptr;
  for (u32 i = 0; i < c->cap; i++)
    if (c->table[i] != nullptr && c->table[i]->handle == xid) return c->table[i];
  return nullptr;
}

i32 drvgdi_percentheight(i32 height, i32 monitorheight) {
  if (height >= 10) return height;
  i64 h = -static_cast<i64>(height) * monitorheight / 100;
  if (h < 0) return 100;
  return h > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<i32>(h);
}

i32 drvgdi_entry(i32 op, driverblock* b) {
  drvgdistate* st = static_cast<drvgdistate*>(driver_state(&g_state, b, sizeof(drvgdistate)));
  if (st == nullptr) return 0;
  if (b == nullptr && op != DRVOP_PUMP) return 0;
  switch (op) {
    case DRVOP_DESCRIBE: describe(st, b); return 1;
    case DRVOP_OPEN:
      drvgdi_open(st);
      describe(st, b);
      return st->opened;
    case DRVOP_MONITOR: return monitorrect(st, b);
    case DRVOP_CREATEWINDOW: return drvgdi_createwindow(st, b);
    case DRVOP_PUMP: return drvgdi_pump();
    case DRVOP_WAITHANDLE: return drvgdi_waithandle(b);
    case DRVOP_OFFSCREEN:
    case DRVOP_OFFSCREEN2: return drvgdi_offscreen(b);
    case DRVOP_SETSOURCE:
    case DRVOP_FIRSTFRAME: return 1;
    case DRVOP_BEGINPAINT: return drvgdi_beginpaint(b);
    case DRVOP_BLIT: return drvgdi_blit(b);
    case DRVOP_ENDPAINT: return drvgdi_endpaint(b);
    case DRVOP_CLOSE: return drvgdi_closewindow(b);
    case DRVOP_MOVE: return drvgdi_movewindow(b);
    case DRVOP_ENDSHARED: return drvgdi_endshared(b);
    case DRVOP_BEGINSHARED: return drvgdi_beginshared(b);
    default: return 0;
  }
}

// The socket is read only when it holds something: a thread that sleeps on
// it wakes for its events alone, and one that looks without cause costs no
// failing read.
static bool drvgdi_readable(drvgdiconn* c) {
  u64 h = static_cast<u64>(ConnectionNumber(c->dpy)) + 1;
  u8 ready = 0;
  return os_socketwait(&h, nullptr, &ready, 1, 0) > 0 && ready != 0;
}

i32 drvgdi_pump() {
  drvgdiconn* c = &t_conn;
  if (c->dpy == nullptr || c->dead) return 1;
  // Every call that asks something of the server flushes its own requests
  // (a flush reads the socket too).
  while (!c->dead) {
    if (XEventsQueued(c->dpy, QueuedAlready) == 0 &&
        (!drvgdi_readable(c) || XEventsQueued(c->dpy, QueuedAfterReading) == 0))
      break;
    XEvent e;
    XNextEvent(c->dpy, &e);
    if (XFilterEvent(&e, None)) continue;  // taken by the input method
    drvgdi_windowprocentry(c, &e);
  }
  return 1;
}

i32 drvgdi_waithandle(driverblock* b) {
  driver_clearout(b);
  drvgdiconn* c = &t_conn;
  if (c->dpy == nullptr || c->dead) return 1;
  u64 h = static_cast<u64>(ConnectionNumber(c->dpy)) + 1;
  b->out[0] = static_cast<u32>(h);
  b->out[1] = static_cast<u32>(h >> 32);
  bool waiting = XEventsQueued(c->dpy, QueuedAlready) != 0;
  for (u32 i = 0; i < c->cap && !waiting; i++) {
    const drvwindow* w = c->table[i];
    waiting = w != nullptr && w->events != nullptr && w->events->count.load(std::memory_order_relaxed) != 0;
  }
  b->out[2] = waiting ? 1 : 0;
  return 1;
}

void drvgdi_testbadsegment(bool on) { g_badsegment.store(on ? 1 : 0); }

void drvgdi_testforget() {
  g_state.store(nullptr, std::memory_order_release);
  drvgdiconn* c = &t_conn;
  drvgdi_freedib(&c->shared);
  if (c->dpy != nullptr && !c->dead) XCloseDisplay(c->dpy);
  memset(static_cast<void*>(c), 0, sizeof *c);
}
