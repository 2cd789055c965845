// vozad: the GUI runtime of the browser page (the browser build only). One
// runtime in headless mode whose screen follows display.open(), on its own
// memory and clock, with the page's messenger and file cache; the page's
// script drives it through these calls (web/js/vozad.js) and puts each new
// frame into its canvas.
#pragma once
#include "runtime/types.h"

struct vozad;

extern "C" {
// NULL when memory is refused.
vozad* vozad_new();
void vozad_free(vozad* v);
// Code words of a compiled program; 1 when loaded.
u32 vozad_load(vozad* v, const u32* words, u32 bytes);
void vozad_start(vozad* v, u32 param);
void vozad_cycle(vozad* v);
// An event as the window layer queues it (code, two values).
void vozad_event(vozad* v, u32 code, u32 a, u32 b);
// The number of the newest frame; when it differs from the last call's, the
// scene is rendered and its RGBA bytes (vozad_rgba, width x height) are new.
// 0 while no window is open.
u32 vozad_frame(vozad* v);
// The part of the frame changed since the last call (x, y, width, height;
// width 0 when none): the whole frame at first and after a change of size.
const u32* vozad_takechanged(vozad* v);
const u8* vozad_rgba(vozad* v);
u32 vozad_width(vozad* v);
u32 vozad_height(vozad* v);
// A frame for one of the page's receivers (the bytes of a session reply);
// 1 when delivered.
u32 vozad_message(vozad* v, u8* frame, u32 len);
// The answer to a file request; objects waiting for it load now.
void vozad_resfile(vozad* v, const char* name, u32 found, const u8* data, u32 len);
// The program asked to end (exit, a fatal runtime error).
u32 vozad_ended(vozad* v);
// Test seam: a fixed screen of width x height in place of the one that
// follows display.open(); before the program starts.
void vozad_screen(vozad* v, u32 width, u32 height);
// Test seam: the RGBA bytes of an image object's pixels (slot 0: the
// screen), NULL when the slot holds none; its size in *w, *h.
const u8* vozad_objectrgba(vozad* v, u32 slot, u32* w, u32* h);
}
