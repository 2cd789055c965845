// drvgdi_x: the X side of the "gdi" driver, shared by its files and by the
// "d3d" driver, which builds its windows on it. Only files of this folder
// include it.
#pragma once
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "graphics/display/drvgdi.h"
#include "graphics/display/drvwindow.h"
#include "runtime/types.h"

enum drvgdiatom {
  ATOM_WM_PROTOCOLS,
  ATOM_WM_DELETE_WINDOW,
  ATOM_NET_WM_NAME,
  ATOM_UTF8_STRING,
  ATOM_MOTIF_WM_HINTS,
  ATOM_NET_WM_STATE,
  ATOM_NET_WM_STATE_FULLSCREEN,
  ATOM_NET_WM_STATE_ABOVE,
  ATOM_NET_WM_STATE_SKIP_TASKBAR,
  ATOM_NET_WM_WINDOW_TYPE,
  ATOM_NET_WM_WINDOW_TYPE_UTILITY,
  ATOM_NET_WM_PID,
  ATOM_COUNT
};

// A thread's connection. It lives in thread-local storage: only its thread
// touches it, including Xlib's error callbacks, which run inside that
// thread's calls.
struct drvgdiconn {
  Display* dpy;  // NULL when none could be opened
  u8 tried;      // an open was attempted
  u8 dead;       // the server is gone
  // This thread's windows, found by their X window; a NULL entry is free.
  drvwindow** table;
  u32 cap;
  struct memory* tablemem;
  // The visual windows are made with unless the caller brings one.
  Visual* visual;
  i32 depth;
  u8 direct888;  // the visual's pixel is our 888 word, and the server takes it as is
  u8 shm;        // shared-memory images offered
  XIM im;
  Atom atoms[ATOM_COUNT];
  u8 keysdown[32];  // keycodes pressed and not released, for the repeat bit
  // The shared frame image of ops 41 and 43, the size of the window last used.
  dibrecord shared;
  // The last protocol error of this thread's requests (0: none since reset).
  i32 errorcode;
  i32 errorrequest;
};

// The state record (NULL before the first call) and this thread's connection.
drvgdistate* drvgdi_state();
drvgdiconn* drvgdi_conn();
// This thread's connection, opened on first need; NULL (and one log line the
// first time) when there is no display, or when it is dead.
drvgdiconn* drvgdi_openconn();
// The connection's screen and its root window.
i32 drvgdi_screen(drvgdiconn* c);
Window drvgdi_root(drvgdiconn* c);

// Bits a pixel of that depth takes in an image, 0 when the server has no such format.
i32 drvgdi_bpp(Display* d, i32 depth);

// Protocol errors: reset, then XSync and read what came back.
void drvgdi_clearerror(drvgdiconn* c);
i32 drvgdi_syncerror(drvgdiconn* c);

// Window table of the connection.
bool drvgdi_addwindow(drvgdiconn* c, drvwindow* w, struct memory* m);
void drvgdi_removewindow(drvgdiconn* c, drvwindow* w);
drvwindow* drvgdi_findwindow(drvgdiconn* c, Window xid);

// Ops of the window and image files.
i32 drvgdi_createwindow(drvgdistate* st, driverblock* b);
i32 drvgdi_closewindow(driverblock* b);
i32 drvgdi_movewindow(driverblock* b);
i32 drvgdi_pump();
i32 drvgdi_waithandle(driverblock* b);
i32 drvgdi_offscreen(driverblock* b);
i32 drvgdi_beginpaint(driverblock* b);
i32 drvgdi_blit(driverblock* b);
i32 drvgdi_endpaint(driverblock* b);
i32 drvgdi_beginshared(driverblock* b);
i32 drvgdi_endshared(driverblock* b);
// Releases the X objects and blocks of an image record and zeroes it.
void drvgdi_freedib(dibrecord* d);

// The event dispatch: one X event of this connection to the window it
// names, turned into window events.
void drvgdi_windowprocentry(drvgdiconn* c, XEvent* e);
void drvgdi_windowproc(drvgdistate* st, drvwindow* w, XEvent* e);
// Every window of the connection asked to close, once (the server is gone).
void drvgdi_closeall(drvgdiconn* c);

// The test hook of drvgdi_testbadsegment.
bool drvgdi_testbadsegmenton();

// The pointer over a window made invisible (full-screen real-time windows).
void drvgdi_hidecursor(drvwindow* w);
// The pointer moved to (x, y) of the root window.
void drvgdi_warppointer(drvwindow* w, i32 x, i32 y);
