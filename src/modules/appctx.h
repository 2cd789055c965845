// appctx: the one application context. main clears it and builds its parts;
// every thread reaches the main memory object, the program's names and the
// module threads through g_app. The memory settings, the main clock, the
// quit request and the debug switches are the runtime's (runtime/rtctx.h).
#pragma once
#include <atomic>

#include "modules/host.h"
#include "runtime/cal.h"
#include "runtime/dbg.h"
#include "runtime/memory.h"
#include "runtime/rtctx.h"
#include "runtime/smallmath.h"
#include "runtime/types.h"

#define APP_QUITTEXTMAX RT_QUITTEXTMAX
#define APP_MAXARGS 128    // arguments taken from a command line
#define APP_MAXTHREADS 15  // module threads besides the main thread

// A module's verdict on the work the run is for (app_setoutcome).
enum : u8 {
  APP_OUTCOME_NONE = 0,    // none given: the quit text decides
  APP_OUTCOME_DONE = 1,    // the work succeeded
  APP_OUTCOME_FAILED = 2,  // it failed, or was not (yet) done
};

struct appctx {
  memory mem;      // the main thread's memory object
  dbgstream dbg;   // the main thread's debug line writer, bound to mem
  idcounter ids;   // the process-wide id source, bound to mem
  i32 argc;        // 0 until the command line is parsed
  char** argv;     // copies in mem; argv[0] as written on the command line
  char* bindir;    // the executable's folder, no trailing "/"
  char* progname;  // the executable's name without its last extension
  char* computer;
  char* user;  // fetched on first use
  u32 pid;
  hostthread mainthread;
  // The record of a module thread being started: set by the starting thread,
  // taken (set back to NULL) by the new thread.
  std::atomic<hostthread*> handover;
  std::atomic<u32> threads;  // module threads running besides the main thread
  std::atomic<u8> outcome;   // APP_OUTCOME_*, set by app_setoutcome
};

extern appctx g_app;

// Clears the context and the runtime's record (rt_init: memory settings,
// quit request, switches, main clock), then builds the main memory object
// and the debug writer.
void app_init(appctx* app);
// Gives back what app_init and later calls took from the main memory object.
void app_free(appctx* app);

// Requests the end of the program (rt_quit): only the first request counts;
// its text is kept (cut at 34 characters in quittext) and written whole to
// the console as the last line of the run, when app_main ends.
void app_quit(appctx* app, const char* text);
// True once quit is requested and its text complete (waits up to 1000 ms
// for a thread that is still copying it).
bool app_quittextready();

// Sends console output to the file path from now on. logpath keeps a copy
// only when the file could be opened; otherwise nothing changes.
bool app_setlogfile(appctx* app, const char* path);

// The system's main: the whole run on app (set-up, messenger, the main
// thread's module tree until quit, the wait for module threads, close, and
// last the quit text).
void app_main(appctx* app);
// True when the quit text is not printed at the end: a window program's own
// exit() while debugging is off.
bool app_quietend();
// Ends the log file (app_setlogfile): output goes to standard output again.
void app_endlogfile(appctx* app);
// A module that knows whether the run did its work (the installer: its
// window ends the program the same way after a success, a failure or a
// cancel) gives the verdict; the last one given counts.
void app_setoutcome(appctx* app, u8 outcome);
// The process's exit status after app_main. With a verdict: 0 when the work
// was done, else 1. Without: 0 for a normal end ("ok", "", "CTRL-C",
// "terminated", or quit without text), 1 for any other quit text (errors,
// "exception", the usage text), so that scripts see failures.
i32 app_exitstatus(appctx* app);
// Program folder and name from the executable's path: bindir is the folder
// ("." when the path has none), progname the file name cut at its last
// "." ("" when the path has no folder).
void app_setprogram(appctx* app, const char* exepath);
// Waits (1 ms steps, at most 10000) until no module thread runs; false, with
// a log line, when some are still running. sleepfn NULL: a real sleep.
bool app_waitthreads(appctx* app, void (*sleepfn)(u32 ms));

// Fetch the computer and user names once.
void app_computername(appctx* app);
void app_username(appctx* app);

// Command line: argc/argv from the words the program was started with, or
// argc 1 with argv[0] = progname when there are none. Returns argc.
i32 app_parsecmdline(appctx* app);
// The same from given words (copies, at most 128, each cut at 999 chars).
i32 app_parseargs(appctx* app, i32 n, const char* const* words);
// Splits raw command-line text: blanks (space only) separate words, a
// leading double quote runs to the next one (or to the end) and the next
// word starts right after it; quotes inside a word stay. Words go
// NUL-terminated into text (size bytes), their starts into argv (at most
// max). Returns the word count.
i32 app_splitcmdline(const char* line, char* text, u32 size, char** argv, i32 max);
// Arguments after the program's own name.
u32 app_argcount(appctx* app);
// An argument "-" + name... (prefix match); argv[0] is never looked at.
bool app_hasoption(appctx* app, const char* name);
// The text after "-name=" of the first argument beginning with it; out
// (1000 bytes) is "" when there is none.
bool app_getoption(appctx* app, const char* name, char out[1000]);

// xorshift128, process-wide: a value in 0..n (n = 0 gives 0 and leaves the
// state alone). Not for secrets.
u32 app_random(u32 n);
void app_srandom(u32 seed);

// Starts a module thread running its own tree with module_roothandlerthread
// (whose init calls startfn); returns once the thread has taken its record.
// False (with a log line) when 15 module threads run already or the thread
// cannot be made.
bool module_startthread(appctx* app, const char* name, hoststartfn startfn, u32 priority, void* startarg);
// Entry of a module thread; app is the context (NULL: g_app) whose
// handover slot holds the thread's record.
void module_threadbody(void* app);
