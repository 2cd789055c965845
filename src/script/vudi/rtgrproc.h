// rtgrproc: hosts one compiled GUI script program inside a module: the
// script's window, a scene compositor, the program context with its
// builtin-class handler, the table of the script's host objects, two message
// receivers ("<module>_rt", the program's inbox, and "<module>_w", the worker
// inbox) and the frame clock. Everything runs in the owning module's thread;
// only rtgrproc_renderimage is called from another one.
//
// Headless mode needs no window: a virtual screen, a fixed 17/17/16-ms frame
// rate and events injected by the owner (tests, the vudirun tool).
#pragma once
#include <atomic>

#include "graphics/display/rtgrwin.h"
#include "graphics/swrastsc.h"
#include "image/image.h"
#include "runtime/cal.h"
#include "runtime/fifo.h"
#include "runtime/memory.h"
#include "runtime/types.h"
#include "script/vm/programctx.h"

struct messenger;
struct hostthread;
struct message;

enum : u32 {
  RTGR_OBJECTS = 4096,       // slots of the object table (slot 0 unused)
  RTGR_CMDSTEP = 4096,       // the command list grows by this many words
  RTGR_CMDMAX = 65536,       // ... up to this many
  RTGR_FRAMEUS = 16667,      // frame period in microseconds
  RTGR_REALTIMEFRAMES = 49,  // most frames of one realtime cycle
  RTGR_CATCHUPMS = 1000,     // a norealtime clock further behind re-bases
  RTGR_STEPMS = 16,          // a norealtime window's frame step
  RTGR_CALLBACKSTEP = 16,    // growth of the callback array
  RTGR_APPMSGSTEP = 16,      // growth of the appmessage table
  RTGR_RENDERWAITS = 30000,  // 1-ms sleeps of rtgrproc_renderimage
  RTGR_LIVEMS = 250,         // after a sign of life a norealtime window's frames run on time this long
  RTGR_RESTMS = 500,         // a quiet one runs the frames it slept through this late at most
};

// Host callback codes.
enum : i32 { RTGR_HOSTESC = -46, RTGR_HOSTCLOSE = -47, RTGR_HOSTFRAME = -48 };

// Host object types.
enum : u32 {
  RTGRT_DECLARED = 0,
  RTGRT_IMAGE = 1,
  RTGRT_TERMINAL = 2,
  RTGRT_IMAGELIST = 4,
  RTGRT_SLIDER = 6,
  RTGRT_BUTTON = 7,
  RTGRT_VECTOR = 8,
  RTGRT_VIDEO = 9,
  RTGRT_COMMUNICATOR = 10,
  RTGRT_TEXT = 13,
  RTGRT_APPMESSAGE = 14,
  RTGRT_EXEC = 15,
  RTGRT_FILE = 16,
  RTGRT_SETTINGSFILE = 17,
  RTGRT_PRINTER = 18,
  RTGRT_MESSENGER = 19,
  RTGRT_TEXTRENDERER = 20,
  RTGRT_GETSTRINGLINE = 21,
  RTGRT_GETSTRINGCOMMA = 22,
};

typedef void (*rtgrhostcallback)(void* ctx, i32 code, void* arg);

struct rtgrobject {
  u32 type;
  u32 serial;  // 0 for the communicator and the slider knob
  u32 slot;
  u8 loaded;
  u8 openrequested;
  vmvar* members;
  void* payload;
  u32 request;
  u8* data;  // kept file data (dynamic block)
  u32 datasize;
  u32 frame;
  // Only the object that created or loaded an image frees it; a reference
  // holds a copy of the pointer that the owner drops when it frees.
  u8 ownsimage;
};

struct rtgrcallback {
  u32 paramcount;
  u32* params;  // the parameter variables' numbers, inside the code
  u32* code;
  u32 body;
  u8 mouseover, click, rightclick, frametick, mousemove, wheel, globalmove, keys;
  i32 x, y, w, h;
  u32 inside;
  u32 id;
};

// The script's window as the runtime sees it: its size, format and option
// text, and in headless mode the virtual screen.
struct rtgrwinstate {
  u32 width, height, fmt;
  u8 norealtime;
  char options[1024];  // the option text of the last display.open()
  image frame;         // headless: the virtual screen
};

struct rtgrproc {
  memory* mem;
  appclock* clock;
  ::pool pool;
  messenger* msgr;     // the module's messenger identity: the messenger ...
  hostthread* thread;  // ... and the module's thread
  rtgrwinstate window;
  rtgrwin win;      // the window layer's window (not in headless mode)
  rtgrowner owner;  // what the window layer needs of the host thread
  swrastsc scene;
  void (*lookup)(void* ctx, swrastscrequest* req);
  void* lookupctx;
  rtgrhostcallback host;
  void* hostctx;
  programctx program;
  u8 programpresent;
  u8 ready;
  u64 nrtstart, nrtstep;
  // Until this tick every frame of a norealtime window runs on time: the
  // program showed a sign of life (input, a message taken or sent, a
  // picture drawn) lately. Afterwards the window rests.
  u64 livetill;
  u32 waitingseen;  // messages waiting at the program's receivers when last counted
  rtgrobject** objects;
  i32 objectcapacity;
  i32 highmark;
  u8 windowopen;
  u8 windowfailed;  // display.open() found no window to open (not headless)
  u32 frame;
  u32 idcounter;
  u8 repaint;
  u64 rtstart;
  i32 lastsecond;
  u8 separateworker;
  u8 workerregistered;
  memory* workermem;
  hostthread* workerthread;
  u16* cmds;
  u32 cmdcapacity;
  u32 cmdcount;
  u8 cmdfull;  // "command list full" was logged this frame
  u32 frameperiod;
  u32 ms;
  u32 usremainder;
  u8 renderfast;
  u8 error;
  rtgrcallback** callbacks;
  u32 callbackcount;
  u32 callbackcapacity;
  u8 newcallbacks;
  rtgrobject** appmessages;
  u32 appmessagecapacity;
  u32 serialcounter;
  u32 requestcounter;
  i32 rotation;
  // Render-into-image, asked for by another thread.
  std::atomic<image*> rendertarget;
  std::atomic<u8> renderrequest;
  std::atomic<u32*> frameout;
  u32 lastrendered;
  u8 headless;
  u32 fixedinterval, fixedphase;
  u64 fixedlast, fixedbase;
  u8 fixedstarted;
  u32 headlesswidth, headlessheight;
  u8 followopen;  // headless size 0 x 0: the screen follows display.open()
  char* rtname;
  char* wname;
  u32 rtid;
  u32 wid;
  fifo events;             // injected events, three words each
  u32 screenxs, screenys;  // the monitor's size the window layer reported (cached)
  // The receivers of the global message functions, one per program context
  // (ctx NULL: the main program).
  struct {
    vmcontext* ctx;
    u32 id;
  } ctxreceivers[8];
  // Member arrays the dispatcher found as long as their class needs (a
  // direct-mapped cache; a program's code may declare any count).
  const vmvar** checked;
  u8 leftdown;            // the left button is held (buttons and sliders)
  struct resources* res;  // the archive the objects read; the owner's (NULL: none)
  // Text objects: the font cache of the text renderers (made by the first),
  // the folder text.savepdf() writes into (the owner's; NULL: the working
  // folder) and what opens the written file (NULL: os_shellopen).
  struct fontcache* fonts;
  const char* datafolder;
  bool (*shellopen)(const char* path);
  // The video table, made when the first video registers.
  struct vudivideos* videos;
};

#define RTGR_RESTIDLE (~0ull)

// ---- the owner's calls -----------------------------------------------------------
// msgr may be NULL: no receivers then (a program that needs none).
void rtgrproc_init(rtgrproc* rt, rtgrhostcallback host, void* hostctx, messenger* msgr, hostthread* thread, memory* m,
                   appclock* clock, const char* name);
// Code words; the loader's result (0 when refused: the verifier rejects the
// program or memory ran out).
u32 rtgrproc_loadprogram(rtgrproc* rt, const void* code, u32 length);
// The prelude and source compiled as one text; 1 on success, 0 on failure
// (error set: the program will not start).
i32 rtgrproc_compile(rtgrproc* rt, const char* source);
void rtgrproc_start(rtgrproc* rt, u32 param);
void rtgrproc_cycle(rtgrproc* rt);
// After a cycle: the clock tick before which the next cycles have nothing
// to do unless a message comes or *watch becomes readable (RTGR_RESTIDLE:
// none of their own), or 0 when every cycle counts (no window yet, a
// real-time or headless window, a video playing, a picture asked for by
// another thread, events read and not yet taken). *watch is the handle the
// window's events arrive on, 0 when there is none to watch.
u64 rtgrproc_restuntil(rtgrproc* rt, u64* watch);
void rtgrproc_free(rtgrproc* rt);
void rtgrproc_destruct(rtgrproc* rt);
// Frees every object and callback and leaves an empty runtime with a fresh
// program context (globals, globalfunctions and display).
void rtgrproc_releaseobjects(rtgrproc* rt);
// The communicators named name get the text and the value.
void rtgrproc_communicate(rtgrproc* rt, const char* name, const char* text, i32 value);
// An object's kept file data and its size (NULL, 0 when none).
const u8* rtgrproc_filedata(rtgrproc* rt, u32 slot, u32* size);
void rtgrproc_setworker(rtgrproc* rt, memory* wm, hostthread* wt, const char* wname, u32 wid);
// The host thread's record for the window layer (real-time windows need
// its shared records); without one every window runs in direct mode.
void rtgrproc_setowner(rtgrproc* rt, const rtgrowner* owner);
// The image frames are drawn into: the virtual screen or the window's
// offscreen image.
image* rtgrproc_frameimage(rtgrproc* rt);
// Headless with a virtual screen of width x height; 0 x 0: the screen takes
// the size display.open() asks for (640 x 480 by default).
void rtgrproc_setheadless(rtgrproc* rt, u32 width, u32 height);
// Another thread: the next new frame rendered into im, its number in *frame.
// False when the cycle did not serve it within RTGR_RENDERWAITS ms.
bool rtgrproc_renderimage(rtgrproc* rt, image* im, u32* frame);
// The owner's thread: renders the current scene into im now.
void rtgrproc_renderto(rtgrproc* rt, image* im);
// Test seam: an event as the window layer queues it.
void rtgrproc_injectevent(rtgrproc* rt, u32 code, u32 a, u32 b);
// The program's code words listed into out, or to the debug output.
void rtgrproc_listcode(rtgrproc* rt, struct strbuf* out);
void rtgrproc_printcode(rtgrproc* rt);

// ---- shared by the runtime's files ------------------------------------------------
// A fresh zeroed object in the first free slot; NULL when the table is full
// (logged, and the end of the program requested).
rtgrobject* rtgrproc_newslot(rtgrproc* rt);
rtgrobject* rtgrproc_object(rtgrproc* rt, i32 slot);  // NULL for a free or bad slot
rtgrobject* rtgrproc_byserial(rtgrproc* rt, u32 serial);
// Appends a compositor command (code and its operands); refused with one log
// line per frame when the list is full.
void rtgrproc_cmd(rtgrproc* rt, u32 code, const i32* ops, u32 n);
void rtgrproc_cmd1(rtgrproc* rt, u32 code, i32 a);
void rtgrproc_cmd2(rtgrproc* rt, u32 code, i32 a, i32 b);
void rtgrproc_cmd3(rtgrproc* rt, u32 code, i32 a, i32 b, i32 c);
void rtgrproc_frametick(rtgrproc* rt);
void rtgrproc_initcallbacks(rtgrproc* rt);
void rtgrproc_callcallback(rtgrproc* rt, rtgrcallback* cb, i32 id, i32 a, i32 b);
void rtgrproc_registercallback(rtgrproc* rt, u32 count, u32 id, u32* code, u32 first);
void rtgrproc_mouse(rtgrproc* rt, u32 kind, i32 px, i32 py);
void rtgrproc_event(rtgrproc* rt, u32 code, u32 a, u32 b);
void rtgrproc_setglobal(rtgrproc* rt, u32 n, i32 value);
// A sign of life: the frames of the next RTGR_LIVEMS run on time.
void rtgrproc_lively(rtgrproc* rt);
// The "_w" receiver, registered on first need.
void rtgrproc_registerworker(rtgrproc* rt);
// A message from one of the runtime's receivers to the other; NULL without
// a messenger.
message* rtgrproc_newmessage(rtgrproc* rt, bool fromrt, const char* name);
void rtgrproc_send(rtgrproc* rt, message* msg);
// Gives an object's image, if it owns it, back to the memory; every object
// that shares the image record loses its copy.
void rtgrproc_dropimage(rtgrproc* rt, rtgrobject* o);
// The compositor's object lookup.
void rtgrproc_lookup(void* ctx, swrastscrequest* req);
// The "image" message's work on an object (also callable directly).
void rtgrproc_imagedata(rtgrproc* rt, rtgrobject* o, const u8* data, u32 len, u32 width, u32 height, u32 fmt);
// Load completion on the worker side (what a worker runs for "loadimage").
void rtgrproc_loadcomplete(rtgrproc* rt, u32 slot);
// Draws the vector object's graphic into the target image object at once and
// sets both ok members to 1 (what the worker runs for "vector"); false, logged,
// when either slot holds no such object.
bool rtgrproc_rendervector(rtgrproc* rt, u32 vectorslot, u32 targetslot);
