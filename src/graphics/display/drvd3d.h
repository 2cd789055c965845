// drvd3d: display driver 1, "d3d", the real-time driver. A window opened in
// real-time mode is made by its monitor's present thread (rtgrwin.h), which
// alone uses it afterwards: the native window comes from "gdi" on that
// thread's connection, an OpenGL context is made for it, and each frame the
// drawing thread finished in a slot of the window's ring is uploaded into one
// of two textures and drawn as one textured quad at the next present (one
// frame of latency), one texel to a pixel (two in a dropped direction).
//
// OpenGL is not linked: libGL.so.1 is loaded by its soname on first use and
// every entry point is looked up through glXGetProcAddressARB. Without it,
// without GLX on the display, or without "gdi", the driver reports status 2
// and the window layer takes "gdi".
#pragma once
#include "graphics/display/driver.h"
#include "runtime/types.h"

struct drvadapter {
  i32 width, height;  // the monitor's size
  u32 format;         // 888
};

struct glprocs;

struct drvd3dstate {
  struct memory* memory;
  void* owner;
  const glprocs* gl;  // the GL entry points, NULL until loaded
  u8 opened;
  u32 status;
  u32 monitorcount;
  drvadapter* adapters;
};

i32 drvd3d_entry(i32 op, driverblock* b);

// The texture side for a frame: the first of 256, 512, 1024 and 2048 that
// holds the larger side, else that side itself.
u32 drvd3d_side(u32 framew, u32 frameh);

// Where the textured quad goes in the window, in pixels from its top left
// corner (y down): corner i shows texture coordinate (u[i], v[i]) at (x[i],
// y[i]); the quad covers the frame's part of the side x side texture. Upright,
// texel (tx, ty) covers the window's pixels from (tx * cd, ty * ld); turned by
// 90 degrees (rotate90) the frame's top row runs down the window's left column
// and its right end is at the top: pixel (sx, sy) shows texel (framew - 1 - sy
// / cd, sx / ld). cd and ld are 2 with coldrop and linedrop, else 1.
struct drvd3dquad {
  float x[4], y[4], u[4], v[4];
};
drvd3dquad drvd3d_quad(u32 side, u32 framew, u32 frameh, u8 coldrop, u8 linedrop, u8 rotate90);

// The bytes a slot line takes: width * bytes per pixel, rounded up to 64.
u32 drvd3d_pitch(u32 width, u32 format);

// Test hook: libGL taken as missing (status 2 at the next open).
void drvd3d_setlibglmissing(bool missing);
void drvd3d_testforget();
