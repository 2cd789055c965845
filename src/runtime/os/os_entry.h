// os_entry: what the process and each module thread set up before anything
// else runs: quit requests from signals (SIGINT "CTRL-C", SIGTERM and SIGHUP
// "terminated"), the crash file on a fault, and the one way to start a thread.
#pragma once
#include "runtime/types.h"

// The program's entry: start-up, then the system's main (mainfn, which
// returns the exit status), then the end of the process. Never returns. The
// quit signals are held back until main calls os_acceptquitsignals.
typedef i32 (*os_mainfn)();
[[noreturn]] void os_entry(int argc, char** argv, os_mainfn mainfn);
// Lets the quit signals in on the calling thread (a held one arrives now).
void os_acceptquitsignals();

// Per-thread preparation, run first by the entry and by every module thread:
// quit and crash handlers (installed once per process), the thread's
// alternate signal stack (so that a stack overflow still writes the crash
// file). Error-dialog settings have no counterpart here.
void os_runtimeinit();
// Gives back what os_runtimeinit set up for the calling thread.
void os_runtimethreadend();

// Console control events as the handlers deliver them.
enum { OS_CTRL_C = 0, OS_CTRL_SHUTDOWN = 6 };
// Turns CTRL-C and a shutdown into a quit request; always 1 (handled).
i32 os_consolectrlhandler(u32 event);

// The crash file's content "<CODE>@<ADDR>" (upper-case hex, no prefix, no
// line end) and its name in folder from the given date and time fields.
// Both async-signal-safe; each returns the length, 0 when out (size bytes)
// cannot hold it.
u32 os_crashtext(char* out, u32 size, u32 code, u64 address);
u32 os_crashpath(char* out, u32 size, const char* folder, u32 year, u32 month, u32 day, u32 hour, u32 minute,
                 u32 second);
// Fault codes of the crash file, by signal.
u32 os_crashcode(int signal);
// The folder crash files go to: the main thread's data folder, published by
// whoever changes it (the handler may run on any thread).
void os_setcrashfolder(const char* folder);

// Starts a detached thread running entry(arg). Priority 2 asks for the
// time-critical (real-time) policy where permitted; every other code runs
// normally. False when no thread could be made.
typedef void (*os_threadfn)(void* arg);
bool os_createthread(os_threadfn entry, u32 priority, void* arg);

// Ends the process at once with code (no static destructors: module threads
// may still run).
[[noreturn]] void os_exitprocess(i32 code);
