// host: the loop every module thread runs. It builds the thread's root
// module, serves the cyclic timers that modules register, sleeps between
// passes until the process-wide quit flag is set, then ends the tree. Also
// here: adding modules to a thread, posting a record down a thread's tree,
// the thread's data folder and the typed records attached to a thread.
//
// The loop sleeps until a timer is due. A module whose next cycles would
// find nothing to do says so (host_rest): its cycles are skipped until the
// tick it names, or until a message arrives for a receiver of its thread
// (host_stir, host_wake) or a handle it watches becomes ready, and the
// thread sleeps through them.
#pragma once
#include <atomic>

#include "modules/module.h"
#include "runtime/rtctx.h"
#include "runtime/types.h"

struct hosttimer {
  modulehandler handler;
  modulectx* ctx;  // NULL = free entry, skipped by the loop
  u32 interval;    // ms
  u64 due;         // clock tick (ms) of the next call
  u64 rest;        // no call before this tick unless the thread is stirred; 0 = none
  u64 watch = 0;   // a handle whose readiness stirs the thread while the timer rests; 0 = none
};

// A rest without an end of its own: only a message ends it.
#define HOST_RESTIDLE (~0ull)

// A record other subsystems attach to a thread and find again by type.
enum { HOST_SHAREDDISPLAY = 1 };  // the per-monitor display record
struct hostshared {
  u32 type;
  void* ptr;
};

struct hostthread;
typedef void (*hoststartfn)(hostthread* t);
// Test seams: the loop's clock (ms tick) and its sleep. NULL: the thread's
// appclock and a real sleep.
typedef u64 (*hosttickfn)(hostthread* t);
typedef void (*hostsleepfn)(hostthread* t, u32 ms);

// Used only by its own thread once started (the main thread's record also by
// the *main helpers, which run on the main thread).
struct hostthread {
  memory* mem;
  dbgstream* dbg;
  appclock* clock;
  idcounter* ids;
  u32 cursor;           // timer being served in the current pass
  char* datadir;        // copied into each module context at init
  char* name;           // "main", or the name given to module_startthread
  hoststartfn startfn;  // a thread root's start function
  void* startarg;
  hosttimer* timers;  // NULL until the first registration
  i32 timercap;       // grows by 4; free entries are reused
  modulehandler roothandler;
  modulectx* rootctx;
  hostshared** shared;  // NULL until the first record
  i32 sharedcap;        // grows by 8
  hosttickfn tickfn;
  hostsleepfn sleepfn;
  // Set when a message arrived for one of the thread's receivers (by any
  // thread); the next pass ends every rest.
  std::atomic<u8> stirred;
  // The sleeping thread's wake-up call (open while host_run runs).
  rtwaker waker;
};

// Longest sleep of a pass (a quit request is seen within it), and how far a
// fired timer may lag before it is moved up to the pass's whole second.
#define HOST_MAXWAIT 500
#define HOST_MAXLAG 30000

// Runs the thread's tree with the given root handler until quit; returns 0.
i32 host_run(hostthread* t, modulehandler root);
// The first step of host_run (and of tests that drive a tree themselves):
// the root made from the thread's fields and installed, not yet initialised.
void host_createroot(hostthread* t, modulehandler root);
// One pass over the timers at tick now; returns the wait the loop sleeps
// (no sleep when <= 0): up to the next timer due, a resting one at the end
// of its rest. For the loop and its tests.
i32 host_pass(hostthread* t, u64 now);

// From a module's cycle: its next cycles have nothing to do before tick
// until (HOST_RESTIDLE: none of their own) unless a message comes for the
// thread. The rest ends at the first of the two; then the cycles go on at
// the timer's rhythm, the skipped ones not made up. A watch handle (a
// socket, as os_socketwait takes them) ends the rest too, for the whole
// thread, once it is readable.
void host_rest(hostthread* t, modulectx* ctx, u64 until, u64 watch = 0);
// The handles the thread's resting timers watch, each once: at most max
// into out; their count. The main thread's sleep (the messenger's) adds
// them to its own.
u32 host_watched(hostthread* t, u64* out, u32 max);
// Most handles one thread's timers watch at once.
#define HOST_WATCHMAX 8
// A message was queued for a receiver of t, by t itself.
void host_stir(hostthread* t);
// The same from another thread (or a signal handler): t also wakes.
void host_wake(hostthread* t);

// Registers the timer of (handler, ctx), or only changes its interval.
// False when the table cannot grow (nothing registered).
bool host_setcyclic(hostthread* t, modulehandler handler, modulectx* ctx, u32 ms);
// Frees every timer entry of ctx.
void host_removecyclic(hostthread* t, modulectx* ctx);
// The same for ctx and every module below it.
void host_removecyclictree(hostthread* t, modulectx* ctx);

// Adds a module as a child of the thread's root; id 0 draws a new id, type 4
// gives the module a memory object of its own. Returns its context; NULL
// when it could not be made (nothing is left behind).
modulectx* host_addmodule(hostthread* t, const char* name, modulehandler handler, u32 type, u32 id);
// host_addmodule on the main thread with type 0 and a new id.
modulectx* host_addmodulemain(const char* name, modulehandler handler);
// Carries (id, code, arg) down the thread's tree to the module with that id.
void host_post(hostthread* t, u32 id, i32 code, void* arg);

// Data folder = the program's data folder / a sibling folder called name;
// the folder is created and becomes the working folder.
void host_usedatadir(hostthread* t);
void host_setdatadir(hostthread* t, const char* name);
void host_setdatadirmain(const char* name);
// The sibling folder rule on a given data folder text (out holds 1000
// bytes): a dot-folder's sibling keeps the dot. False when it does not fit.
bool host_siblingfolder(const char* datafolder, const char* name, char out[1000]);

// Appends a zeroed shared record of that type; the caller fills ptr. NULL
// when memory is refused.
hostshared* host_addshared(hostthread* t, u32 type);
// The first shared record of that type, or NULL.
hostshared* host_findshared(hostthread* t, u32 type);
