// cfg: the program's configuration. At init it reads the program constants
// from the archive text "settings.txt"; during the run it serves the settings
// store "CFG" to the GUI programs through the receiver "cfg" (registered by
// ctrl, which also opens the store: only the first instance has either).
#pragma once
#include "modules/module.h"
#include "runtime/types.h"

struct treestore;
struct message;
struct strbuf;

enum : u32 {
  CFG_CYCLEMS = 100,
  CFG_COMPACTMS = 120000,
  CFG_TABLEMAX = 16,
  CFG_VERSIONMAX = 30,
  CFG_LINEMAX = 1023,
  CFG_GROUPGUI = 2,   // group 2: the sixteen GUI settings
  CFG_GROUPMINI = 3,  // group 3: the mini-window settings
  // GUI keys that "saveguisettings" leaves alone: the server's (written by
  // "checktcp") and the debug log's (by "debugon" and "debugoff").
  CFG_GUITCPMODE = 9,  // TCP server: 1 loopback, 2 all addresses, else none
  CFG_GUITCPPORT = 10,
  CFG_GUIDEBUG = 11,
};

enum : u32 {
  CFGCMD_HELP = 0,
  CFGCMD_LISTSETTINGS = 1,
  CFGCMD_GETGUISETTINGS = 2,
  CFGCMD_SAVEGUISETTINGS = 3,
  CFGCMD_GETMINISETTINGS = 4,
  CFGCMD_SETMINIPOS = 5,
  CFGCMD_COUNT = 6,
};

struct cfgctx {
  modulectx hdr;
  i32 webport;
  i32 picbuiltnumber;  // firmware build a lamp must report
  i32 pic_ma;          // USB current written into a lamp's configuration
  char version[CFG_VERSIONMAX + 1];
  u64 nextcompaction;  // ms since start
  const char* commands[CFG_TABLEMAX];
  u8 exitdone;
};

// The cfg module's context (set by the application start when it creates
// the module) and the store "CFG" (cleared by cfg's init, opened by ctrl in
// the first instance). The lamp thread reads pic_ma and picbuiltnumber
// through g_cfg; they are written before that thread starts.
extern cfgctx* g_cfg;
extern treestore* g_cfgstore;

void cfg_handler(modulectx* ctx, i32 code, void* arg);

// The program constants from a settings text (NUL-terminated); lines that
// match none of the keys are skipped. Fields not named stay as they are.
void cfg_parsesettings(cfgctx* c, const char* text);
// The same from the entry "settings.txt" of r; a missing entry changes nothing.
struct resources;
void cfg_loadsettings(cfgctx* c, resources* r);
// Handles one message fetched from "cfg".
void cfg_command(cfgctx* c, message* msg);
void cfg_cycle(cfgctx* c);
