// driver: the one narrow door between the window layer and the display
// drivers. A call is an operation code and a block of plain value and pointer
// slots; which slot means what is fixed per operation (the table below the
// codes). Driver 0 is "gdi" (drvgdi.h, windows over the X window system),
// driver 1 is "d3d" (drvd3d.h, real-time presenting over OpenGL).
#pragma once
#include <atomic>

#include "runtime/types.h"

struct memory;

enum : i32 {
  DRVOP_COUNT = 1,          // result: the number of drivers
  DRVOP_DESCRIBE = 10,      // out[0] status, out[3] real-time, out[13] direct, out[14] creator pumps,
                            // outptr[0] name; once opened out[16] monitors, out[17] windowed possible
  DRVOP_OPEN = 11,          // as describe; result 1 when opened
  DRVOP_MONITOR = 12,       // in[0] monitor -> out[0..3] x, y, width, height
  DRVOP_CREATEWINDOW = 13,  // inputs: the DRVIN_ slots below
  DRVOP_PUMP = 14,          // the calling thread's pending window events (block may be NULL)
  DRVOP_OFFSCREEN = 15,     // in[0] w, in[1] h, inptr[0] window, inptr[1] dibrecord -> out[1] w, out[2] h,
                            // outptr[0] pixels (888, top-down, w * 4 a line)
  DRVOP_SETSOURCE = 16,     // in[0] w, in[1] h, inptr[2] pixels
  DRVOP_BEGINPAINT = 17,    // inptr[0] window; the first time it is also shown
  DRVOP_BLIT = 18,          // in[0] x, in[1] y, inptr[0] window, inptr[1] dibrecord
  DRVOP_ENDPAINT = 19,      // inptr[0] window
  DRVOP_CLOSE = 22,         // inptr[0] window
  DRVOP_MOVE = 23,          // in[0] x, in[1] y, inptr[0] window
  DRVOP_OFFSCREEN2 = 25,    // as 15
  DRVOP_ENDSHARED = 41,     // inptr[0] window: the shared frame to the window
  DRVOP_BEGINSHARED = 43,   // inptr[0] window -> out[0] line bytes, out[1] 888, outptr[0] pixels
  DRVOP_PRESENT = 44,       // in[0] slot index, inptr[0] window, inptr[1] that slot
  DRVOP_FIRSTFRAME = 45,    // inptr[0] window
  DRVOP_WAITHANDLE = 46,    // the calling thread's events: out[0..1] the handle (low, high word) that becomes
                            // readable when they arrive (0: none), out[2] 1 when some are read and not
                            // yet taken (in the driver or in a window's queue); block required
};

// Inputs of DRVOP_CREATEWINDOW.
enum : u32 {
  DRVIN_MONITOR = 0,
  DRVIN_FULLSCREEN = 1,
  DRVIN_X = 2,
  DRVIN_Y = 3,
  DRVIN_WIDTH = 4,
  DRVIN_HEIGHT = 5,  // below 10 (as i32) a negative percentage of the monitor's height
  DRVIN_THINBORDER = 6,
  DRVIN_CAPTION = 7,
  DRVIN_STAYONTOP = 9,
  DRVIN_TOOLWINDOW = 11,
  DRVIN_SYSMENU = 12,
  DRVIN_MINIMIZEBOX = 13,
  DRVIN_MAXIMIZEBOX = 14,
  DRVIN_NOACTIVATE = 15,
  DRVIN_RESIZABLE = 16,
  DRVIN_FORMAT = 21,
  DRVIN_LINEDROP = 22,
  DRVIN_COLDROP = 23,
  DRVIN_SLOTCOUNT = 24,
  DRVIN_SMOOTH = 25,
  DRVIN_ROTATE90 = 26,
  DRVIN_MINIMIZED = 27,
  // Between the drivers only: the depth of the visual in DRVPTR_VISUAL.
  DRVIN_VISUALDEPTH = 28,
};
enum : u32 {
  DRVPTR_WINDOW = 0,  // the drvwindow record
  DRVPTR_TITLE = 1,   // UTF-8 or NULL
  DRVPTR_EVENTS = 2,  // the window's event queue (fifo)
  DRVPTR_SLOTS = 3,   // the frameslot array
  DRVPTR_READ = 4,    // the ring's read index
  DRVPTR_WRITE = 5,   // the ring's write index
  // Between the drivers only: a visual other than the default one.
  DRVPTR_VISUAL = 6,
};

// Driver status in out[0] of ops 10 and 11.
enum : u32 {
  DRVSTATUS_NEW = 0,        // not opened yet
  DRVSTATUS_OK = 1,         // opened and usable
  DRVSTATUS_FAILED = 2,     // "d3d" could not open
  DRVSTATUS_NOMONITOR = 5,  // "gdi" found no display
};

enum : i32 { DRIVER_GDI = 0, DRIVER_D3D = 1, DRIVER_COUNT = 2 };

struct driverblock {
  u32 in[32];
  void* inptr[8];
  u32 out[32];
  void* outptr[8];
  // The record of the thread that owns the block: opaque to the drivers,
  // which keep it only (the window layer's owner, rtgrwin.h).
  void* owner;
  // That thread's memory; a driver makes its state record from it.
  struct memory* memory;
};

// One slot of a real-time window's frame ring. pixels, format, pitch and the
// size are set when the window is made and stay; ready says the slot may be
// drawn into now. The present thread sets and clears it (release), the
// drawing thread reads it (acquire).
struct frameslot {
  void* pixels;
  u32 format;  // 565 or 888
  u32 pitch;   // bytes a line
  u32 width;
  u32 height;
  std::atomic<u8> ready;
  u32 texture;  // the driver's texture for this slot, if it keeps one
};

// A driver: result 1 done (or true), 0 unsupported or failed.
typedef i32 (*driverentry)(i32 op, driverblock* b);

// op 1 answers DRIVER_COUNT whatever the other arguments (b may be NULL);
// other ops go to driver 0 or 1; any other driver number gives 0.
i32 driver_call(i32 op, i32 driver, driverblock* b);

void driver_initblock(driverblock* b);   // zero the whole block
void driver_freeblock(driverblock* b);   // nothing to release
void driver_resetblock(driverblock* b);  // zero all but owner and memory
void driver_clearout(driverblock* b);    // zero out and outptr
// Debug aid: title as a line, then "in [%02d]: %8d" and "out[%02d]: %8d"
// lines for the non-zero values.
void driver_dumpblock(const driverblock* b, const char* title);

// For the drivers. Every driver keeps one state record, which starts with
// these two fields.
struct driverstate {
  struct memory* memory;
  void* owner;
};
// The driver's record in slot, or, on its first call, one of size bytes
// made zeroed from the block's memory, which it keeps with the block's owner.
// NULL while there is neither a record nor a block with memory to make it.
void* driver_state(std::atomic<void*>* slot, driverblock* b, u32 size);
// The answer to op 10: the name, the status, real-time (out[3]) or direct
// (out[13]), the creating thread pumps (out[14]); once opened the monitor
// count and windowed windows possible.
void driver_describe(driverblock* b, const char* name, u32 status, bool realtime, bool opened, u32 monitors);

// Test seam: the drivers driver_call reaches (DRIVER_COUNT entries); NULL
// puts the real ones back.
void driver_settestentries(const driverentry* entries);

// Test seam: forget both drivers' state records, so that the next call opens
// again (each driver's record is otherwise made once per process). Only for a
// test with no window left open.
void driver_testforget();
