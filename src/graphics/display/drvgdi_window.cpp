// drvgdi: making, moving and closing windows, and their styles. Without a
// window manager nothing draws frames, so a style is what the window tells a
// manager through its properties, all set before the window is first mapped.
#include <X11/Xatom.h>
#include <string.h>

#include "graphics/display/drvgdi_x.h"
#include "runtime/dbg.h"
#include "runtime/fifo.h"
#include "runtime/os/os_system.h"
#include "runtime/str.h"

namespace {

// The window-manager hints of the Motif toolkit, which the managers read for
// decorations and the functions they offer.
enum : long {
  // The first two bits go in the property's first word and tell the manager which of the next
  // words count. The FUNC bits then fill the second word and the DECOR bits the third.
  MWM_HINTS_FUNCTIONS = 1,
  MWM_HINTS_DECORATIONS = 2,
  MWM_FUNC_RESIZE = 2,
  MWM_FUNC_MOVE = 4,
  MWM_FUNC_MINIMIZE = 8,
  MWM_FUNC_MAXIMIZE = 16,
  MWM_FUNC_CLOSE = 32,
  MWM_DECOR_BORDER = 2,
  MWM_DECOR_RESIZEH = 4,
  MWM_DECOR_TITLE = 8,
  MWM_DECOR_MENU = 16,
  MWM_DECOR_MINIMIZE = 32,
  MWM_DECOR_MAXIMIZE = 64,
};

// A null title is written as empty text. The length is in bytes, and one byte of 0x80 or more
// makes the whole title count as UTF-8: "é" is 0xC3 0xA9, so ascii turns false.
void settitle(drvgdiconn* c, Window xw, const char* title) {
  if (title == nullptr) title = "";
  int n = static_cast<int>(str_len(title));
  bool ascii = true;
  for (int i = 0; i < n; i++)
    if (static_cast<u8>(title[i]) >= 0x80) ascii = false;
  const u8* t = reinterpret_cast<const u8*>(title);
  // The old name property is Latin-1 text; a title beyond ASCII goes there
  // as UTF-8 with its own type, as in the newer property.
  XChangeProperty(c->dpy, xw, XA_WM_NAME, ascii ? XA_STRING : c->atoms[ATOM_UTF8_STRING], 8, PropModeReplace, t, n);
  XChangeProperty(c->dpy, xw, c->atoms[ATOM_NET_WM_NAME], c->atoms[ATOM_UTF8_STRING], 8, PropModeReplace, t, n);
}

// Runs between XCreateWindow and the first mapping, so a manager finds every hint when it first
// sees the window. Fullscreen wins over the caption, tool window, resizable and no-activate
// inputs.
void setstyles(drvgdistate* st, drvgdiconn* c, Window xw, const driverblock* b, i32 width, i32 height) {
  Display* d = c->dpy;
  const u32* in = b->in;
  bool full = in[DRVIN_FULLSCREEN] != 0;
  bool plain = !full && (in[DRVIN_CAPTION] == 0 || in[DRVIN_TOOLWINDOW] != 0);  // no decorations, no task bar

  XClassHint cls;
  cls.res_name = st->classname;
  cls.res_class = st->classname;
  XSetClassHint(d, xw, &cls);
  // Xlib takes format 32 property data as an array of C long, even where a long has 64 bits, so a
  // 32-bit variable here would be read past its end.
  long pid = static_cast<long>(os_processid());
  XChangeProperty(d, xw, c->atoms[ATOM_NET_WM_PID], XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<u8*>(&pid), 1);
  Atom del = c->atoms[ATOM_WM_DELETE_WINDOW];
  // With this protocol set, a manager asks for a close by a client message, which
  // drvgdi_windowproc queues as a close event, instead of cutting the connection.
  XSetWMProtocols(d, xw, &del, 1);

  XWMHints wm;
  memset(&wm, 0, sizeof wm);
  wm.flags = InputHint | StateHint;
  wm.input = full || in[DRVIN_NOACTIVATE] == 0 ? True : False;
  wm.initial_state = in[DRVIN_MINIMIZED] != 0 ? IconicState : NormalState;
  XSetWMHints(d, xw, &wm);

  XSizeHints sz;
  memset(&sz, 0, sizeof sz);
  sz.flags = USPosition | USSize;
  if (full || in[DRVIN_RESIZABLE] == 0) {
    // Equal minimum and maximum sizes are how a client tells the manager that its window has a
    // fixed size.
    sz.flags |= PMinSize | PMaxSize;
    sz.min_width = sz.max_width = width;
    sz.min_height = sz.max_height = height;
  }
  XSetWMNormalHints(d, xw, &sz);

  // The decorations flag is set in each case: with the third word left at 0 it asks for no frame,
  // which is what fullscreen and plain windows need. A captioned, resizable window with only a
  // minimize box gets functions 4+32+8+2 = 46 and decorations 2+8+16+32+4 = 62.
  long mwm[5] = {MWM_HINTS_DECORATIONS, 0, 0, 0, 0};
  if (!full) {
    mwm[0] |= MWM_HINTS_FUNCTIONS;
    mwm[1] = MWM_FUNC_MOVE | MWM_FUNC_CLOSE;
    if (in[DRVIN_MINIMIZEBOX]) mwm[1] |= MWM_FUNC_MINIMIZE;
    if (in[DRVIN_MAXIMIZEBOX]) mwm[1] |= MWM_FUNC_MAXIMIZE;
    if (in[DRVIN_RESIZABLE]) mwm[1] |= MWM_FUNC_RESIZE;
    if (!plain) {
      mwm[2] = MWM_DECOR_BORDER | MWM_DECOR_TITLE;
      if (in[DRVIN_SYSMENU] || in[DRVIN_MINIMIZEBOX] || in[DRVIN_MAXIMIZEBOX]) mwm[2] |= MWM_DECOR_MENU;
      if (in[DRVIN_MINIMIZEBOX]) mwm[2] |= MWM_DECOR_MINIMIZE;
      if (in[DRVIN_MAXIMIZEBOX]) mwm[2] |= MWM_DECOR_MAXIMIZE;
      if (in[DRVIN_RESIZABLE]) mwm[2] |= MWM_DECOR_RESIZEH;
    }
  }
  Atom hints = c->atoms[ATOM_MOTIF_WM_HINTS];
  XChangeProperty(d, xw, hints, hints, 32, PropModeReplace, reinterpret_cast<u8*>(mwm), 5);

  // Writing the state directly works only before mapping; a mapped window's state is changed by a
  // message to the root window. Full and plain exclude each other, so at most two entries are
  // used.
  Atom state[3];
  int n = 0;
  if (full) state[n++] = c->atoms[ATOM_NET_WM_STATE_FULLSCREEN];
  if (in[DRVIN_STAYONTOP]) state[n++] = c->atoms[ATOM_NET_WM_STATE_ABOVE];
  if (plain) state[n++] = c->atoms[ATOM_NET_WM_STATE_SKIP_TASKBAR];
  if (n > 0)
    XChangeProperty(d, xw, c->atoms[ATOM_NET_WM_STATE], XA_ATOM, 32, PropModeReplace, reinterpret_cast<u8*>(state), n);
  if (plain) {
    Atom type = c->atoms[ATOM_NET_WM_WINDOW_TYPE_UTILITY];
    XChangeProperty(d, xw, c->atoms[ATOM_NET_WM_WINDOW_TYPE], XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<u8*>(&type), 1);
  }
}

// Tells whether our 888 words can go to the window unchanged; if not, makeplain sets up a second
// image and put converts into it.
bool is888(drvgdiconn* c, Visual* v, i32 depth) {
  if (v == c->visual) return c->direct888;
  return depth == 24 && v->c_class == TrueColor && v->red_mask == 0xFF0000 && v->green_mask == 0xFF00 &&
         v->blue_mask == 0xFF && drvgdi_bpp(c->dpy, 24) == 32;
}

// Takes back what createwindow made of a window it cannot finish.
void unmake(drvgdiconn* c, drvwindow* w) {
  // The input context and the graphics context go before the window they were made for, and the
  // colormap after it.
  if (w->ic != nullptr) XDestroyIC(static_cast<XIC>(w->ic));
  if (w->gc != nullptr) XFreeGC(c->dpy, static_cast<GC>(w->gc));
  if (w->handle != 0) XDestroyWindow(c->dpy, w->handle);
  if (w->colormap != 0) XFreeColormap(c->dpy, w->colormap);
  XFlush(c->dpy);
  memset(static_cast<void*>(w), 0, sizeof *w);
}

}  // namespace

i32 drvgdi_createwindow(drvgdistate* st, driverblock* b) {
  driver_clearout(b);
  drvwindow* w = static_cast<drvwindow*>(b->inptr[DRVPTR_WINDOW]);
  if (w == nullptr || !st->opened) return 0;
  // Cleared before the first check that can refuse, so after a failure conn is null and later
  // operations on the record return 0.
  memset(static_cast<void*>(w), 0, sizeof *w);
  drvgdiconn* c = drvgdi_openconn();
  if (c == nullptr) return 0;
  u32 mon = b->in[DRVIN_MONITOR];
  if (mon >= st->monitorcount) {
    dbg_printf_i("gdi: no monitor %d\n", static_cast<i32>(mon));
    return 0;
  }
  const drvmonitor* m = &st->monitors[mon];
  i32 x = static_cast<i32>(b->in[DRVIN_X]);
  i32 y = static_cast<i32>(b->in[DRVIN_Y]);
  i32 width = static_cast<i32>(b->in[DRVIN_WIDTH]);
  i32 height = static_cast<i32>(b->in[DRVIN_HEIGHT]);
  bool rot = b->in[DRVIN_ROTATE90] != 0;
  bool full = b->in[DRVIN_FULLSCREEN] != 0;
  // The swap comes before the percentage rule, so for a rotated window a negative width is the one
  // taken as a percentage of the monitor's height.
  if (rot) {
    i32 t = width;
    width = height;
    height = t;
  }
  // On a monitor 1080 high, -50 gives 540 and 5 gives 100, while 0 stays 0 and is refused below.
  height = drvgdi_percentheight(height, m->height);
  x += m->x;
  y += m->y;
  if (full) x = m->x, y = m->y, width = m->width, height = m->height;
  if (width < 1 || width > DRVGDI_MAXSIDE || height < 1 || height > DRVGDI_MAXSIDE) {
    dbg_printf_ii("gdi: window size %dx%d refused\n", width, height);
    return 0;
  }

  Visual* visual = c->visual;
  i32 depth = c->depth;
  if (b->inptr[DRVPTR_VISUAL] != nullptr) {
    visual = static_cast<Visual*>(b->inptr[DRVPTR_VISUAL]);
    depth = static_cast<i32>(b->in[DRVIN_VISUALDEPTH]);
  }
  Display* d = c->dpy;
  Window root = drvgdi_root(c);
  XSetWindowAttributes a;
  memset(&a, 0, sizeof a);
  unsigned long mask = CWBackPixel | CWBorderPixel | CWEventMask | CWBitGravity;
  a.background_pixel = 0;  // black: what a window resized from outside shows beyond the frame
  // A border pixel must be given: the default copies the parent's border, which the server refuses
  // when the depths differ.
  a.border_pixel = 0;
  a.bit_gravity = NorthWestGravity;
  a.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask | KeyPressMask |
                 KeyReleaseMask | StructureNotifyMask | PropertyChangeMask;
  w->conn = c;
  // A window cannot inherit the root's colormap when its visual differs, so it gets its own, which
  // unmake frees.
  if (visual != DefaultVisual(d, drvgdi_screen(c))) {
    w->colormap = XCreateColormap(d, root, visual, AllocNone);
    a.colormap = w->colormap;
    mask |= CWColormap;
  }
  // Errors arrive later than the calls that cause them. Clearing here and syncing after the
  // graphics context lets one check cover the window, its properties and the context.
  drvgdi_clearerror(c);
  w->handle = XCreateWindow(d, root, x, y, static_cast<u32>(width), static_cast<u32>(height), 0, depth, InputOutput,
                            visual, mask, &a);
  settitle(c, w->handle, static_cast<const char*>(b->inptr[DRVPTR_TITLE]));
  setstyles(st, c, w->handle, b, width, height);
  w->gc = XCreateGC(d, w->handle, 0, nullptr);
  // The window enters the table only after the server has accepted it. On a dead connection unmake
  // is skipped, since it sends requests.
  if (drvgdi_syncerror(c) != 0 || !drvgdi_addwindow(c, w, b->memory)) {
    if (!c->dead) unmake(c, w);
    memset(static_cast<void*>(w), 0, sizeof *w);
    return 0;
  }
  // The input context is optional: without one, key falls back to Latin-1 text.
  if (c->im != nullptr)
    w->ic = XCreateIC(c->im, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow, w->handle,
                      XNFocusWindow, w->handle, nullptr);
  w->visual = visual;
  w->depth = depth;
  w->direct888 = is888(c, visual, depth) ? 1 : 0;
  w->events = static_cast<fifo*>(b->inptr[DRVPTR_EVENTS]);
  w->x = x;
  w->y = y;
  w->width = width;
  w->height = height;
  // Other windows stay unmapped until the first beginpaint or beginshared calls show. Setting
  // shown here keeps show from mapping and raising this one.
  if (b->in[DRVIN_MINIMIZED]) {
    // Mapped with the iconic hint: a manager keeps it minimised.
    w->shown = 1;
    XMapWindow(d, w->handle);
    XFlush(d);
  }
  b->out[0] = static_cast<u32>(x);
  b->out[1] = static_cast<u32>(y);
  // The caller gets its own orientation back: a rotated 800x600 request makes a 600x800 window and
  // reports 800 and 600. Fullscreen took the monitor's size after the swap, so it is reported as
  // it is.
  b->out[2] = static_cast<u32>(rot && !full ? height : width);
  b->out[3] = static_cast<u32>(rot && !full ? width : height);
  b->out[4] = 888;
  b->outptr[4] = reinterpret_cast<void*>(static_cast<uintptr_t>(w->handle));
  return 1;
}

// The window leaves the table first, so events still queued for it find no record. Its own image
// is freed while conn is still set; the connection's shared image stays for the other windows. A
// second close finds conn null and returns 0.
i32 drvgdi_closewindow(driverblock* b) {
  drvwindow* w = static_cast<drvwindow*>(b->inptr[DRVPTR_WINDOW]);
  if (w == nullptr || w->conn == nullptr) return 0;
  drvgdiconn* c = static_cast<drvgdiconn*>(w->conn);
  drvgdi_removewindow(c, w);
  if (w->dib != nullptr) drvgdi_freedib(w->dib);
  if (!c->dead) {
    unmake(c, w);
  } else {
    // Nothing reaches the server any more; Xlib's own records still go.
    if (w->ic != nullptr) XDestroyIC(static_cast<XIC>(w->ic));
    if (w->gc != nullptr) XFreeGC(c->dpy, static_cast<GC>(w->gc));
  }
  memset(static_cast<void*>(w), 0, sizeof *w);
  return 1;
}

// The position is in the virtual screen, with no monitor origin added as createwindow does. It is
// recorded even when the connection is dead.
i32 drvgdi_movewindow(driverblock* b) {
  drvwindow* w = static_cast<drvwindow*>(b->inptr[DRVPTR_WINDOW]);
  if (w == nullptr || w->conn == nullptr) return 0;
  drvgdiconn* c = static_cast<drvgdiconn*>(w->conn);
  w->x = static_cast<i32>(b->in[0]);
  w->y = static_cast<i32>(b->in[1]);
  if (c->dead) return 1;
  XMoveWindow(c->dpy, w->handle, w->x, w->y);
  XFlush(c->dpy);
  return 1;
}

void drvgdi_hidecursor(drvwindow* w) {
  drvgdiconn* c = static_cast<drvgdiconn*>(w->conn);
  if (c == nullptr || c->dead) return;
  static const char empty[1] = {0};
  // The same one-pixel bitmap serves as shape and mask; its clear mask bit means nothing is drawn.
  Pixmap p = XCreateBitmapFromData(c->dpy, w->handle, empty, 1, 1);
  XColor black;
  memset(&black, 0, sizeof black);
  Cursor cur = XCreatePixmapCursor(c->dpy, p, p, &black, &black, 0, 0);
  XDefineCursor(c->dpy, w->handle, cur);
  // The server keeps the cursor while the window uses it, so our id can be freed at once.
  XFreeCursor(c->dpy, cur);
  XFreePixmap(c->dpy, p);
  XFlush(c->dpy);
}

// x and y are root window coordinates; w only supplies the connection. With no source window the
// pointer moves wherever it was before.
void drvgdi_warppointer(drvwindow* w, i32 x, i32 y) {
  drvgdiconn* c = static_cast<drvgdiconn*>(w->conn);
  if (c == nullptr || c->dead) return;
  XWarpPointer(c->dpy, None, drvgdi_root(c), 0, 0, 0, 0, x, y);
  XFlush(c->dpy);
}
