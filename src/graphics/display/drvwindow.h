// drvwindow: what the drivers keep per window, inside the window layer's
// record (handed to them as inptr[0]), and the offscreen image record of a
// direct-mode window. Window-system objects are held as plain integers and
// opaque pointers, so that this header needs no window-system header.
#pragma once
#include "runtime/types.h"

struct fifo;
struct frameslot;
struct memory;

// The window events the drivers queue, three values each: code, a, b.
enum : u32 {
  RTGREVENT_CLOSE = 1,
  RTGREVENT_LEFTDOWN = 2,  // a, b: client x, y
  RTGREVENT_LEFTUP = 3,
  RTGREVENT_MOVE = 4,     // a, b: client x, y, signed
  RTGREVENT_KEYDOWN = 5,  // a: key code or character; b: key data, 0 for a character
  RTGREVENT_KEYUP = 6,
  RTGREVENT_PAINT = 10,
  RTGREVENT_RIGHTDOWN = 11,
  RTGREVENT_RIGHTUP = 12,
  RTGREVENT_CURSOR = 13,  // a, b: screen x, y
  RTGREVENT_WHEELUP = 14,
  RTGREVENT_WHEELDOWN = 15,
  RTGREVENT_MINIMIZED = 16,
  RTGREVENT_RESTORED = 17,
};

// Special keys; Return, Escape and Space keep 13, 27 and 32.
enum : u32 {
  KEY_LEFT = 65536,
  KEY_RIGHT = 65537,
  KEY_UP = 65538,
  KEY_DOWN = 65539,
  KEY_HOME = 65540,
  KEY_END = 65541,
  KEY_DEL = 65542,
  KEY_BACKSPACE = 65543,
  KEY_PAGEUP = 65544,
  KEY_PAGEDOWN = 65545,
};

// A 32-bit image the "gdi" driver shows in a window: 888 words, top-down,
// width * 4 bytes a line. The pixels lie in a shared segment the X server
// reads directly, or in a block of our own that is sent with each put.
struct dibrecord {
  u32 width;
  u32 height;
  void* pixels;
  void* ximage;     // the image as the server's put takes it
  void* convimage;  // the window's own pixel format, when it is not 888 words
  void* conn;       // the thread connection the images belong to
  struct memory* mem;
  void* block;      // our own pixel block (not shared), from mem
  void* convblock;  // pixels of convimage, from mem
  void* shminfo;    // the attached shared segment (from mem), NULL when none
};

struct drvwindow {
  // "gdi" part.
  i32 x, y, width, height;  // the window rectangle as created
  u64 handle;               // the X window, 0 while there is none
  void* gc;                 // drawing context, made with the window
  u8 shown;
  struct fifo* events;
  i32 lastx, lasty;  // client coordinates of the last move
  dibrecord* dib;    // the image made by op 15 or 25
  void* conn;        // the connection (and thread) the window belongs to
  void* ic;          // input context for key text
  u64 colormap;      // our own colormap for a visual not the default, 0 when none
  void* visual;      // the window's visual and depth
  i32 depth;
  u8 direct888;   // its pixel is our 888 word as the server takes it
  u8 everseen;    // mapped once: later unmaps and maps are minimise and restore
  u8 clickarmed;  // a left press that a second one may turn into a double click
  u32 clicktime;  // its server time
  i32 clickx, clicky;

  // "d3d" part.
  u32 monitor;
  i32 winw, winh;  // the window's size
  u8 fullscreen;
  u8 failed;
  void* context;  // the GL context
  u8 linedrop, coldrop, smooth, rotate90;
  u32 format;
  u32 textures[2];
  u8 hascontent[2];
  u32 current;  // texture drawn at the next present
  frameslot* slots;
  u32 slotcount;
  u32 side;  // texture side T
  u32 framew, frameh;
  u32 quadw, quadh;
  u8 hiddencursor;
};
