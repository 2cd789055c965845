// rtgrwin: the window of one GUI program. It parses the window's option
// text, chooses a display driver (driver.h), makes the native window, hands
// the drawing code a buffer for each frame, shows or presents finished frames
// and queues the window's input events for its owner.
//
// Direct mode (option "norealtime", or a driver that shows frames from the
// owner's thread): the window is made in the opening thread, which draws into
// an offscreen image, shows it with rtgrwin_showframe and pumps the window's
// events. Real-time mode (a real-time driver): a present thread per monitor
// (0 to 3) makes the window and presents frames from a ring of slots that the
// opening thread fills; the ring's indices and the slots' ready flags are the
// only things the two threads share besides the event queue.
#pragma once
#include <atomic>

#include "graphics/display/driver.h"
#include "graphics/display/drvwindow.h"
#include "image/image.h"
#include "runtime/fifo.h"
#include "runtime/memory.h"
#include "runtime/types.h"

struct appclock;

// Event queue size in values (341 whole events).
constexpr u32 RTGRWIN_EVENTVALUES = 1024;
// Frame slots of a real-time window: 4 unless the options ask otherwise.
constexpr u32 RTGRWIN_MINSLOTS = 4;
constexpr u32 RTGRWIN_MAXSLOTS = 16;
// Monitors that have a present thread, and windows a monitor serves.
constexpr u32 RTGRWIN_PRESENTMONITORS = 4;
constexpr u32 RTGRWIN_MONITORWINDOWS = 18;
// The owner's shared-record type of a monitor record.
constexpr u32 RTGRWIN_SHAREDDISPLAY = 1;

// What the window layer needs of the thread that owns a window, which lives
// in a layer above this one (the module host): its memory, its clock, and
// the typed records other components attach to the thread. The owner fills
// one of these per thread and points each window's `owner` at it before the
// first call. A real-time window keeps one monitor record per monitor in the
// owner's list under RTGRWIN_SHAREDDISPLAY; without the two functions such a
// window opens in direct mode.
struct rtgrowner {
  void* thread;  // the owner's own thread record, handed back to the functions
  struct memory* mem;
  appclock* clock;
  // The pointer of the n-th record of that type (n from 0), NULL past the last.
  void* (*findshared)(void* thread, u32 type, u32 n);
  // Appends a record of that type holding ptr; false when it cannot.
  bool (*addshared)(void* thread, u32 type, void* ptr);
};

struct rtgrwin;

// The record of one monitor's present thread.
struct rtgrmonitor {
  u32 monitor;
  u8 threadstarted;
  // Filled before they can be seen; empty entries are skipped.
  std::atomic<rtgrwin*> windows[RTGRWIN_MONITORWINDOWS];
  std::atomic<u8> threadended;
  std::atomic<u32> windowcount;
};

struct rtgrwin {
  memory* mem;
  const rtgrowner* owner;
  appclock* clock;
  struct pool pool;  // frame slots
  struct fifo events;
  drvwindow drvwin;
  dibrecord dib;
  u32 driver;
  char drivername[16];
  u32 format;  // 565 or 888; 0 = the driver's choice
  u8 linedrop, coldrop;
  u8 norealtime;
  u32 monitor;
  i32 monx, mony, monw, monh;
  u8 windowed;
  i32 x, y, xs, ys;
  u8 isopen;
  // Set by the opener, cleared by the present thread once it has made the
  // window (release): blk, the slots and the outputs are then the opener's.
  std::atomic<u8> pendingopen;
  u8 openfailed;  // the present thread could not make the window
  struct image offscreen;
  u8 firstshown;
  u32 screenw, screenh;
  driverblock blk;
  driverblock presentblk;
  frameslot* slots;
  u8 slotcount;
  std::atomic<u8> wr;  // written by the opening thread
  std::atomic<u8> rd;  // written by the present thread
  u8 threadpumps;
  u8 direct;
  u8 nowindowed;
  u8 lowwater;
  // Options kept between opens.
  u8 smooth, rotate90, stayontop, minimizebutton, startminimized;
  rtgrmonitor* presenter;  // the monitor record serving the window, NULL in direct mode
};

// Opens the window from its option text; 1 opened, 0 no usable driver or no
// native window (one log line says why).
u8 rtgrwin_open(rtgrwin* w, const char* options, memory* mem);
// The size of the window's monitor; without refresh a cached size is kept.
// w and h are left alone when no driver can tell.
void rtgrwin_screensize(rtgrwin* w, memory* mem, u8 refresh, u32* width, u32* height);
// The buffer of the next frame; 0 when none is free now (skip the frame).
u8 rtgrwin_nextframe(rtgrwin* w, void** pixels, u32* format, u32* width, u32* height, u32* pitch);
void rtgrwin_showframe(rtgrwin* w);     // direct mode: show the offscreen image
void rtgrwin_pumpmessages(rtgrwin* w);  // unless the present thread pumps
void rtgrwin_pumpthread(rtgrwin* w);    // only when it does
u8 rtgrwin_getevent(rtgrwin* w, u32* code, u32* a, u32* b);
// What the owner of a direct-mode window sleeps on: the handle that becomes
// readable when events arrive for its thread's windows (0: none to watch;
// the present thread pumps a real-time window). *waiting is set when events
// were read already and wait in the driver or in one of the thread's window
// queues: a sleep would not see them.
u64 rtgrwin_waithandle(rtgrwin* w, u8* waiting);
void rtgrwin_setpos(rtgrwin* w, i32 x, i32 y);
// close: a direct-mode window's native window, queue and slots go; a
// real-time window stays with its present thread. free: the window's pool
// goes too, except for a real-time window whose present thread still runs,
// which is kept until the process ends.
void rtgrwin_close(rtgrwin* w);
void rtgrwin_free(rtgrwin* w);

// Steps of open, visible for tests.
// The option text applied to the window (title and driver get the texts,
// 256 bytes each); fields the text does not name keep their values.
void rtgrwin_options(rtgrwin* w, const char* options, char* title, char* driver);
// Chooses and opens a driver: the requested one, else a real-time one unless
// norealtime, else the first that opens. False when none is usable.
bool rtgrwin_selectdriver(rtgrwin* w, memory* mem, const char* requested);
bool rtgrwin_startthread(rtgrwin* w);
u8 rtgrwin_present(rtgrwin* w);
void rtgrwin_presentthread(void* monitor);
void rtgrwin_presentthread2(void* monitor);
void rtgrwin_presentthread3(void* monitor);
void rtgrwin_presentthread4(void* monitor);
// Frames queued between the present thread's read index and the writer's.
u32 rtgrwin_queued(u32 wr, u32 rd, u32 slotcount);
