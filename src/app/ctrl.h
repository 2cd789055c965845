// ctrl: the application's start and its hub. app_start picks what the
// process is from its own file name (installer, uninstaller or the lamp
// controller); the module "ctrl" then decides at its init which instance
// this is. The owner of the lamps (the store "CFG", the pipe server "pelux",
// the thread "pic") either carries out the command line (mode 1) or runs the
// GUI (mode 2, the hub: windows, TCP server, web host "ws"); a later start
// hands its command to the running instance (mode 3) or asks it for its
// window (mode 4) and ends with the hub's answer; a start with -guiclient=
// runs a GUI against another instance (mode 5).
//
// Ownership is the exclusive lock on "pelux.lock" in the data folder, taken
// before any store is opened and held until the process ends; it is never
// inferred from a pipe that does not answer. A start that reaches the
// owner's pipe hands over; one that does not get the lock either waits for
// the owner's pipe (and takes the lamps itself should the owner end before
// it linked) or ends with an error within 10 seconds. An unusable pipe
// folder ends a start at once. Everything here runs on the main thread.
#pragma once
#include <atomic>

#include "app/lampcmd.h"
#include "modules/module.h"
#include "runtime/strbuf.h"
#include "runtime/types.h"

struct message;

enum : u32 {
  CTRL_CYCLEMS = 10,
  CTRL_TABLEMAX = 32,
  CTRL_COMPACTMS = 120000,
  CTRL_ANSWERSECONDS = 10,   // modes 1, 3 and 5 give up after this many whole seconds
  CTRL_QUIETCYCLES = 200,    // mode 1 prints after this many cycles without an answer
  CTRL_VALUEMAX = 999,       // characters of an option value
  CTRL_READYWAITMS = 10000,  // the lamp thread must be up by then
  CTRL_ADDRMAX = 999,        // characters of a reply address
  CTRL_STATESMS = 5000,      // mode 3: the states' wait after the command's "ok"
  CTRL_NOTICEMAX = 63,       // characters of the lamps' word on a command (mode 1)
  CTRL_SAYWAITMS = 1000,     // a start that waits longer says what for
  CTRL_SIMVALUEMAX = 20,     // characters of a refused PELUX_SIMLAMPS shown
};

// The lock file of the lamps' owner, in the data folder, and the name of
// the owner's pipe.
#define CTRL_LOCKNAME "pelux.lock"
#define CTRL_PIPENAME "pelux"

// Start modes.
enum : u32 {
  CTRLMODE_NONE = 0,
  CTRLMODE_COMMAND = 1,
  CTRLMODE_GUI = 2,
  CTRLMODE_HANDOVER = 3,
  CTRLMODE_GUIREQUEST = 4,
  CTRLMODE_GUICLIENT = 5,
};

// Command numbers: the order of the receiver's table.
enum : u32 {
  CTRLCMD_HELP = 0,
  CTRLCMD_INFO = 1,
  CTRLCMD_STARTGUI = 2,
  CTRLCMD_STOPGUI = 3,
  CTRLCMD_STARTMINI = 4,
  CTRLCMD_STOPMINI = 5,
  CTRLCMD_GUICLOSED = 6,
  CTRLCMD_MINIRIGHTCLICKED = 7,
  CTRLCMD_RESTARTMINI = 8,
  CTRLCMD_LAMPSCHANGED = 9,
  CTRLCMD_LAMPCONNECTED = 10,
  CTRLCMD_LAMPDISCONNECTED = 11,
  CTRLCMD_LAMPSINTLIST = 12,
  CTRLCMD_CLIENTCONNECTED = 13,
  CTRLCMD_OK = 14,
  CTRLCMD_GUIQUIT = 15,
  CTRLCMD_CLIENTDISCONNECTED = 16,
  CTRLCMD_CHECKTCP = 17,
  CTRLCMD_SETMINIMODE = 18,
  CTRLCMD_SETMINISIZE = 19,
  CTRLCMD_SETMINIPOS = 20,
  CTRLCMD_GUIMINIMIZED = 21,
  CTRLCMD_STDOUT = 22,
  CTRLCMD_DEBUGON = 23,
  CTRLCMD_DEBUGOFF = 24,
  CTRLCMD_LAMPSWAIT = 25,
  CTRLCMD_COUNT = 26,
};

// What the command line asks for.
struct ctrlcmdline {
  u8 given;         // arguments, and -firststart not among them
  u8 error;         // no known option, or a malformed value: usage text
  lampcmd cmd;      // LAMPCMD_NONE on an error
  char* guiclient;  // in the module's memory; NULL when absent
};

// TCP server modes (GUI setting 9).
enum : u32 { CTRLTCP_OFF = 0, CTRLTCP_LOCAL = 1, CTRLTCP_ALL = 2 };

// The two window children of the hub.
enum : u32 { CTRLWIN_GUI = 0, CTRLWIN_MINI = 1 };
enum : u32 {
  CTRL_GUIMEMORY = 1048576,  // size setting of the window children's memory
  CTRL_MINIMEMORY = 262144,
};

struct ctrlctx {
  modulectx hdr;
  u64 nextcompaction;  // ms since start
  const char* commands[CTRL_TABLEMAX];
  modulectx* guichild;
  modulectx* minichild;
  u32 startmode;
  u32 lampcount;    // GUI mode
  u32 phase;        // modes 1, 3, 4, 5
  u32 quietcycles;  // mode 1
  ctrlcmdline cl;
  strbuf output;  // mode 1: the last answer text
  u8 outputinit;
  u32 lastlampcount;
  u8 exitdone;
  u8 nowindowsaid;    // the hub said once that no window could open
  i64 lock;           // the owner's lock (os_lockfile), kept until the process ends
  u8 linked;          // modes 3 and 4: the owner's link is up
  u64 unlinkedsince;  // modes 3 and 4: ms since start when the wait for an owner's link began
  u64 modesince;      // ms since start when the mode began (an owner may start late)
  u8 gotok;           // mode 3: the command was answered, its states are awaited
  u64 okat;           // ms since start when that answer came
  // Mode 1: what the lamps said of the last command sent ("ok" with a
  // text: no lamp has the lamp ID); the run then ends with it as an error.
  char notice[CTRL_NOTICEMAX + 1];
  u8 waitsaid;  // modes 1, 3, 4: the line on what the start waits for is out
  // Mode 3: the owner's lamps hold the command until a lamp runs, and say
  // what they do meanwhile (LAMPSWAIT_*).
  u8 hubtold;
  u8 hubwait;
  u8 nolampsaid;  // mode 2: the hub said once that it has no lamp
};

// Programs the file name can make of the executable.
enum : u32 {
  APPSTART_NORMAL = 0,
  APPSTART_INSTALL = 1,
  APPSTART_UNINSTALL = 2,
};

// Called by the main thread's root at its init: creates the top-level
// modules that the program name asks for.
void app_start();
// The choice by program name (case-sensitive; "uninstall" wins over the
// "install" it contains).
u32 app_startchoice(const char* progname);

void ctrl_handler(modulectx* ctx, i32 code, void* arg);

// Init steps, open to the tests.
void ctrl_filltable(ctrlctx* c);
i32 ctrl_findcommand(const ctrlctx* c, const char* name);
// The start mode from what init found out.
u32 ctrl_choosemode(bool guiclient, bool otherinstance, bool commandgiven);
// Polls flag every ms (sleepfn NULL: a real sleep) until it is set, quit is
// requested or maxms have passed; true when it was set.
bool ctrl_waitready(const std::atomic<u8>* flag, u32 maxms, void (*sleepfn)(u32 ms));
// Takes the lamps if no other process holds them: 1 this instance owns them
// now (mode 1 or 2, lamp thread started); 0 another process holds the lock;
// -1 the start cannot go on (quit requested with the reason).
i32 ctrl_takelamps(ctrlctx* c, u64 now);

// Command line: reads g_app's arguments into c->cl (guiclient copied into
// c->hdr.mem).
void ctrl_parsecmdline(ctrlctx* c);
// The usage text, line by line to the debug output.
void ctrl_usage();
enum : u32 { CTRL_USAGELINES = 34 };
extern const char* const g_ctrlusage[CTRL_USAGELINES];
// Sends the command line's lamp command from "ctrl" to addr; nothing when
// there is none.
void ctrl_sendcmdline(ctrlctx* c, const char* addr);
// A named message without parameters from "ctrl" to addr, sent at once.
void ctrl_sendcmd(ctrlctx* c, const char* addr, const char* name);
// The same with one string parameter.
void ctrl_sendcmdstr(ctrlctx* c, const char* addr, const char* name, const char* text);

// Takes every waiting message of "ctrl" and hands it with its table index
// (-1 when unknown) to fn; c->hdr's message fields name it meanwhile.
void ctrl_messages(ctrlctx* c, void (*fn)(ctrlctx* c, message* msg, i32 cmd));

// The hub's windows: the GUI and mini-window hosts, each a child module
// with a memory object of its own.
// A child with a new memory object whose config2 is size, a new module id,
// added and initialised at once; NULL (nothing left behind) on failure.
modulectx* ctrl_newchild(ctrlctx* c, const char* name, modulehandler handler, u32 size);
// Opens a window anew (closing it first); false when its host could not be
// made.
bool ctrl_openwindow(ctrlctx* c, u32 which);
// The host's runtime freed and its receiver removed before the host itself
// goes; then ctrl's memory is compacted.
void ctrl_closewindow(ctrlctx* c, u32 which);
// The mini window may be open: lamps run and mini setting 2 is not 0.
bool ctrl_miniallowed(ctrlctx* c);
// The TCP server by GUI settings 9 and 10 (mode, port); a stop first when
// restart.
void ctrl_starttcp(ctrlctx* c, u32 mode, u32 port, bool restart);
// One message of the hub.
void ctrl_guimessage(ctrlctx* c, message* msg, i32 cmd);

// Cycles of the modes; now is the thread clock's ms since the start.
void ctrl_cycle(ctrlctx* c, u64 now);
void ctrl_commandcycle(ctrlctx* c, u64 now);
void ctrl_handovercycle(ctrlctx* c, u64 now);
void ctrl_guirequestcycle(ctrlctx* c, u64 now);
void ctrl_guiclientcycle(ctrlctx* c, u64 now);
// Start mode 2: the first cycle opens the window, the TCP server and the
// web host, every cycle serves "ctrl".
void ctrl_guicycle(ctrlctx* c);
// The line (on standard error) on what a start waits for, once, when it
// has waited CTRL_SAYWAITMS since its mode began (nothing for NULL).
void ctrl_saywait(ctrlctx* c, u64 now, const char* what);
// What a start says it waits for while the lamps do wait (LAMPSWAIT_*);
// NULL for LAMPSWAIT_RUNNING.
const char* ctrl_lampswaittext(u8 wait);
// Memory compaction every CTRL_COMPACTMS.
void ctrl_compact(ctrlctx* c, u64 now);
// The debug log: a new log file in the data folder, tracing on, GUI
// setting 11 kept so that the next start logs again.
void ctrl_startdebuglog(ctrlctx* c);
