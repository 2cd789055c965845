// module: the tree of modules that every module thread runs. A module is a
// handler function plus a context that the handler allocates itself; the
// framework codes below are answered the same way by every handler, so the
// shared parts live here as helpers. A tree belongs to the thread running it.
#pragma once
#include "runtime/memory.h"
#include "runtime/types.h"

struct memory;
struct dbgstream;
struct appclock;
struct idcounter;
struct hostthread;
struct message;
struct modulectx;

// The result is not used by the framework; codes a handler does not know are
// ignored.
typedef void (*modulehandler)(modulectx* ctx, i32 code, void* arg);

// Framework codes (negative); the argument record of each is noted.
enum {
  MODULE_CREATEROOT = -1,    // ctx NULL, modulecreate*
  MODULE_INIT = -2,          // NULL
  MODULE_ADDCHILD = -3,      // moduleaddchild*
  MODULE_CREATECHILD = -4,   // ctx NULL, modulecreate*
  MODULE_CYCLE = -6,         // NULL
  MODULE_EXIT = -7,          // NULL
  MODULE_REMOVECHILD = -38,  // u32* module id
  MODULE_DELIVER = -42,      // moduledeliver*
  MODULE_IMAGEREQUEST = -45  // inner code of a deliver record; nobody here acts on it
};

// Child types: anything else shares the parent's memory object.
enum {
  MODULE_SHAREDMEMORY = 0,
  MODULE_OWNMEMORY = 3,  // the child was given a memory object, destroyed with it
  MODULE_NEWMEMORY = 4   // host_addmodule makes a memory object: becomes 3
};

// Growth steps of the framework's tables.
enum : u32 {
  MODULE_CHILDSTEP = 8,   // child tables
  MODULE_TIMERSTEP = 4,   // a thread's timers
  MODULE_SHAREDSTEP = 8,  // a thread's shared records
};

struct childslot {
  u32 id;  // 0 = free
  modulehandler handler;
  modulectx* ctx;
  u32 type;
  memory* mem;  // the memory object the child was created with
  char* name;
};

// The header every module context begins with.
struct modulectx {
  char* name;
  childslot** children;  // NULL until the first child
  i32 childcap;          // grows by 8
  u32 id;                // 0 for a root
  memory* mem;
  dbgstream* dbg;
  appclock* clock;
  hostthread* thread;
  idcounter* ids;
  char* bindir;
  char* datadir;
  modulehandler roothandler;
  modulectx* rootctx;
  modulehandler parenthandler;  // unset for a root
  modulectx* parentctx;
  // Application modules: cycle interval, receiver id (0 = none) and the
  // message being handled with its decoded head.
  u32 cycle;
  u32 receiver;
  struct message* message;
  u32 number;
  char* command;
  u32 int0;
  u32 int1;
  char* sender;
};

// Argument of -1 and -4.
struct modulecreate {
  u32 id;
  memory* mem;
  dbgstream* dbg;
  appclock* clock;
  hostthread* thread;
  idcounter* ids;
  u32 type;
  modulectx* resultctx;  // out
  char* resultname;      // out (-4)
  const char* name;      // in (-4)
  modulehandler roothandler;
  modulectx* rootctx;
  modulehandler parenthandler;
  modulectx* parentctx;
};

// Argument of -3, built by host_addmodule.
struct moduleaddchild {
  modulehandler handler;
  u32 type;
  const char* name;
  u32 id;
  modulectx* resultctx;  // out
  memory* mem;           // used for type 3
};

// Argument of -42: carried down the tree to the module with that id.
struct moduledeliver {
  u32 id;
  i32 code;
  void* arg;
};

// A root's context: the header and the exit-done flag.
struct moduleroot {
  modulectx hdr;
  u8 exitdone;
};

// Roots: of the main thread (its init starts the application through
// module_appstart) and of a module thread (its init calls the thread's
// start function with the thread's record).
void module_roothandler(modulectx* ctx, i32 code, void* arg);
void module_roothandlerthread(modulectx* ctx, i32 code, void* arg);

// Filled by the application before main runs; the main root's init calls it
// once. NULL: the tree stays empty and the thread ends at once.
extern void (*module_appstart)();

// Shared framework steps for handlers.
// -1: a zeroed static block of size bytes as a root called "root".
modulectx* module_createroot(modulecreate* rec, u32 size, modulehandler self);
// -4: a zeroed dynamic block of size bytes with the record's name.
modulectx* module_createchild(modulecreate* rec, u32 size);
// -2's first step: the two folder fields.
void module_initfolders(modulectx* ctx);
// -3, -7, -38 and -42 as every handler answers them; self is the module's
// own handler (the parent of its children), exitdone its own flag. True when
// code was one of those four.
bool module_framework(modulectx* ctx, modulehandler self, u8* exitdone, i32 code, void* arg);

// The single steps behind module_framework.
void module_addchild(modulectx* ctx, modulehandler self, moduleaddchild* req);
void module_exit(modulectx* ctx, u8* exitdone);
void module_removechild(modulectx* ctx, u32 id);
void module_deliver(modulectx* ctx, moduledeliver* d);

// A new message named name from the module's receiver to the sender of msg;
// NULL when none could be made.
message* module_reply(modulectx* ctx, const message* msg, const char* name);
// Such a reply with one string (NULL: ""), sent at once.
void module_replytext(modulectx* ctx, const message* msg, const char* name, const char* text);
// "reply_help": the names of a command table (at most max, up to the first
// NULL), each followed by CR LF.
void module_replyhelp(modulectx* ctx, const message* msg, const char* const* commands, u32 max);

// Every table of modules/ and of the messenger grows through this step
// (memory_growtable) for a typed table with its own count of entries (i32
// or u32): more zeroed entries behind the cap it holds.
template <typename T, typename C>
bool module_grow(memory* mem, T** table, C* cap, u32 more) {
  u64 want = static_cast<u64>(static_cast<u32>(*cap)) + more;
  void* t = *table;
  if (want > 0xFFFFFFFFu ||
      !memory_growtable(mem, &t, static_cast<u32>(*cap), static_cast<u32>(want), static_cast<u32>(sizeof(T))))
    return false;
  *table = static_cast<T*>(t);
  *cap = static_cast<C>(static_cast<u32>(*cap) + more);
  return true;
}

// The first NULL entry of a table of pointers into *slot, the table grown by
// more entries when it has none. False when it cannot grow (nothing changed).
template <typename T, typename C>
bool module_freeslot(memory* mem, T*** table, C* cap, u32 more, u32* slot) {
  u32 n = static_cast<u32>(*cap);
  for (u32 i = 0; i < n; i++)
    if ((*table)[i] == nullptr) {
      *slot = i;
      return true;
    }
  if (!module_grow(mem, table, cap, more)) return false;
  *slot = n;
  return true;
}
