// guihost: the modules that host the GUI window ("gui") and the mini window
// ("mini"). Each is a child of ctrl with a memory object of its own, embeds
// one GUI runtime, starts its program from the resource archive at init
// and gives the runtime a turn every 10 ms; besides, its receiver answers
// "help", "info" and "memdump". The two hosts are one design: only the names,
// the program, its start parameter, the table's capacity and the reply to
// an unknown command differ.
//
// The runtime reads the archive through the host and asks a file worker for
// file images ("getimage" on its worker inbox): the host serves those from
// the archive, else from a file (relative names in the data folder). ctrl
// frees the runtime (rtgrproc_free) and removes the host's receiver before
// it removes the host; the host's exit releases what the memory object's
// destruction would not (files, processes, receivers the program made).
#pragma once
#include "modules/module.h"
#include "runtime/types.h"
#include "script/vudi/rtgrproc.h"
#include "storage/resources.h"

struct message;

enum : u32 {
  GUIHOST_CYCLEMS = 10,
  GUIHOST_COMPACTMS = 120000,
  GUIHOST_GUITABLE = 8,  // command table capacity of the GUI host
  GUIHOST_MINITABLE = 16,
  GUIHOST_TABLEMAX = 16,
};

enum : u32 { GUIHOSTCMD_HELP = 0, GUIHOSTCMD_INFO = 1, GUIHOSTCMD_MEMDUMP = 2, GUIHOSTCMD_COUNT = 3 };

// A GUI runtime as a module hosts it: the runtime, the archive its objects
// read and the receiver of its file worker. The installer hosts its window
// the same way.
struct guiruntime {
  rtgrproc rt;
  resources res;
  u8 resready;
  u32 workerid;  // "<module>_w", served by guiruntime_cycle
  modulehandler handler;
  modulectx* module;
};

struct guihostctx {
  modulectx hdr;
  u64 nextcompaction;  // ms since start
  const char* commands[GUIHOST_TABLEMAX];
  guiruntime gr;
  u8 exitdone;
  u8 mini;      // the mini window's host
  u8 started;   // the program was found and started
  u8 failtold;  // ctrl was told that its window could not open
};

void guihost_handler(modulectx* ctx, i32 code, void* arg);
void minihost_handler(modulectx* ctx, i32 code, void* arg);

// The runtime of a host made by either handler (ctrl frees it before it
// removes the host).
rtgrproc* guihost_runtime(modulectx* host);

// Sets up g->rt for the module (its memory, thread, clock and name, the
// host callback calling handler with the runtime's codes): the archive, the
// data folder, the file worker. The first step of a host's init.
void guiruntime_init(guiruntime* g, modulectx* module, modulehandler handler);
// One turn of the runtime, then the file worker's requests.
void guiruntime_cycle(guiruntime* g);
// At the module's exit: the runtime's receivers, window, objects and their
// files and processes, the worker's receiver and the archive reader. The
// memory itself goes with the module's memory object.
void guiruntime_exit(guiruntime* g);

// Reads the program entry from the runtime's archive (rt->res; NULL: the
// linked archive), compiles it when the name's extension is "c" (any case)
// or loads it as code words, and starts it with param. False, with one log
// line, when the entry is missing or the program does not load or compile
// (nothing is started then).
bool guihost_startprogram(rtgrproc* rt, const char* entry, u32 param);

// A file worker's answer to one "getimage" request of rt: the image named
// by the request, from the archive or else from a file, sent as "image".
// False (logged) when there is none.
bool guiruntime_getimage(guiruntime* g, message* msg);

// Test hooks: the archive the hosts read (NULL: the linked one) and whether
// their runtimes run headless (no window layer, a virtual screen).
void guihost_settestarchive(const u8* archive, u32 len);
void guihost_setheadless(bool headless);
