// installer: the modules "install" and "uninstall" that the executable runs
// when its file name asks for them. Both show the installer window (the
// archive's window program, run in an embedded GUI runtime) and carry out
// the installation or the removal one step per 10-ms cycle, so the window
// stays alive and every step reports a line to it.
//
// Installed files: <program files>/pelux/pelux (runs with the rights of
// whoever starts it), <program files>/pelux/uninstall (its manifest asks for
// administrator rights), the icon <program files>/pelux/pelux.png and the
// start-menu entry "Pelux Lamp Console.desktop"; as root also the udev rule
// for the lamps. Program files is ~/.local/opt, or /opt for root. Removal
// deletes exactly these, the folder only when nothing else is in it, and the
// data folder. Nothing is run through a shell.
#pragma once
#include "app/guihost.h"
#include "app/lamps.h"
#include "modules/module.h"
#include "runtime/types.h"

struct message;

enum : u32 {
  INSTALLER_CYCLEMS = 10,
  INSTALLER_TABLEMAX = 16,
  INSTALLER_FOLDERMAX = 255,   // characters of the folder and executable paths
  INSTALLER_WORKMAX = 1023,    // characters of the work path
  INSTALLER_LINEMAX = 999,     // characters of a log line
  INSTALLER_RETRYEVERY = 10,   // cycles between two deletions in a retry step
  INSTALLER_OLDRETRIES = 300,  // deletions of an old executable before giving up
  INSTALLER_DIRRETRIES = 200,  // deletions of the data or program folder
};

// Steps of the state machine.
enum : u32 {
  INSTSTEP_IDLE = 0,
  INSTSTEP_INSTALL = 10,
  INSTSTEP_PAUSE = 11,
  INSTSTEP_FOLDER = 12,
  INSTSTEP_WAITOLD = 13,
  INSTSTEP_COPY = 14,
  INSTSTEP_MENUDIR = 15,
  INSTSTEP_SHORTCUT = 17,
  INSTSTEP_DONE = 30,
  INSTSTEP_QUITRUNNING = 100,
  INSTSTEP_WAITRUNNING = 101,
  INSTSTEP_ONECYCLE = 200,
  INSTSTEP_REMOVE = 400,
  INSTSTEP_REMOVEPAUSE = 401,
  INSTSTEP_DATA = 402,
  INSTSTEP_WAITDATA = 403,
  INSTSTEP_ENTRY = 404,
  INSTSTEP_PROGRAM = 405,
  INSTSTEP_WAITPROGRAM = 406,
  INSTSTEP_REMOVED = 410,
  INSTSTEP_ERROR = 999,
};

// Command numbers: the order of the receiver's table.
enum : u32 {
  INSTCMD_START = 0,
  INSTCMD_REMOVE = 1,
  INSTCMD_CLIENTCONNECTED = 2,
  INSTCMD_CLIENTDISCONNECTED = 3,
  INSTCMD_COUNT = 4,
};

// Names of what is installed.
#define INSTALLER_FOLDER "pelux"
#define INSTALLER_PROGRAM "pelux"
#define INSTALLER_UNINSTALLER "uninstall"
#define INSTALLER_ICON "pelux.png"
#define INSTALLER_ENTRY "Pelux Lamp Console"
#define INSTALLER_COMMENT "Switch the colours and states of USB signal lamps"
#define INSTALLER_CATEGORIES "Utility;"
#define INSTALLER_RULE LAMPS_RULEFILE
#define INSTALLER_RULEDIR "/etc/udev/rules.d"

// Starts a program with parameters (the installed program after an
// installation); true when it was started.
typedef bool (*installerstartfn)(const char* path, const char* params);

struct installerctx {
  modulectx hdr;
  const char* commands[INSTALLER_TABLEMAX];
  u32 step;
  u32 waitcycles;
  u32 retries;
  u32 nextstep;
  char folder[INSTALLER_FOLDERMAX + 1];   // installation folder / program folder to delete
  char exepath[INSTALLER_FOLDERMAX + 1];  // the installed executable
  char work[INSTALLER_WORKMAX + 1];       // peer's instance name, start-menu folder, entry path
  u8 peergone;
  guiruntime gr;  // the window program's runtime, hosted as the GUI hosts do
  u8 rtready;
  u8 exitdone;
  // As root there is no user session to start the program in, and the
  // udev rule is installed; tests set it and the two seams below after init.
  u8 asadmin;
  installerstartfn start;  // os_shellexecute unless a test records
  const char* ruledir;     // INSTALLER_RULEDIR
  // A removal: how many of the installed things were there; none, and it
  // says there was nothing to remove.
  u32 found;
  u8 datafound;  // the data folder was there
  // A part of the work went wrong on the way (a line said "error ..."),
  // though the sequence went on: the run does not end as a success.
  u8 faults;
};

void installer_handler(modulectx* ctx, i32 code, void* arg);
// The messages of "installer", then one step of the state machine.
void installer_step(installerctx* c);
// A line formatted with one string (at most INSTALLER_LINEMAX characters),
// sent as "log" to "instwin".
void installer_log(installerctx* c, const char* format, const char* text);
// A named message with one string to receiver, sent at once.
void installer_sendstr(installerctx* c, const char* receiver, const char* command, const char* text);
// The window program asks for work only from this instance's "instwin".
bool installer_fromwindow(const message* msg);
// The data folder a normal start of the program uses (out holds 1000), as a
// removal deletes it; false when its path cannot be made.
bool installer_datafolder(char* out);
