// OS layer: child processes on pipes, the shell, special folders and small
// system services (executable path, command line, computer and user name).
//
// Children are started with posix_spawn, never through a shell. The caller
// hands us a Windows-style argument list (arguments appended raw to a quoted
// executable), so the command line is built as a Windows program would see it
// and split back into argv with the Windows C-runtime quoting rules: a child
// gets exactly the arguments it would get there.
#pragma once
#include "runtime/os/os_system.h"
#include "runtime/types.h"

struct memory;

// Handles of one started child. Pipe ends hold fd + 1 (0 = not open); only
// the three ends the program keeps stay open after the start.
struct osprocess {
  i32 stdinread;
  i32 stdinwrite;
  i32 stdoutread;
  i32 stdoutwrite;
  i32 stderrread;
  i32 stderrwrite;
  i32 process;  // the child's pid, 0 = none
  i32 thread;   // no thread handle on this system, always 0
  u32 processid;
  u32 threadid;
  // Once waitpid has collected the child its pid may be handed to an
  // unrelated process, so the status is cached and no signal is sent after.
  u8 reaped;
  u32 status;  // exit code, valid once reaped
};

// Exit code reported while a child still runs.
enum { OS_STILLACTIVE = 259 };

// Limits of the command line handed to a child and of os_commandline.
enum {
  OS_CMDLINEMAX = 32768,   // bytes of a child's command line, NUL included
  OS_CMDLINEARGS = 128,    // slots of the caller's argv array (NULL included)
  OS_CMDLINETEXT = 64512,  // bytes of the caller's text buffer
};

// Processes.
bool os_startprocess(const char* exe, const char* const* argv, osprocess* out, memory* m);
i32 os_readstdout(osprocess* p, void* buf, u32 n);
i32 os_readstderr(osprocess* p, void* buf, u32 n);
bool os_exitcode(osprocess* p, u32* code);
void os_terminateprocess(osprocess* p);
void os_closeprocess(osprocess* p);
bool os_findexecutable(const char* name, char out[1000]);

// Splits a Windows command line with the C-runtime rules: the first word by
// the program-name rule, the others with the backslash and quote rules.
// Words go NUL-terminated into text, their starts into argv followed by
// NULL. Returns the word count, or -1 when text or argv is too small.
i32 os_splitcmdline(const char* line, char* text, u32 textsize, char** argv, i32 argvslots);

// Shell.
bool os_shellexecute(const char* path, const char* params);
bool os_shellopen(const char* path);

// The program runs with administrator rights (root): program files and the
// start menu are then the system's. Tests take either side with
// os_setadminfortest (1 root, 0 not, -1 the real answer again).
bool os_isadmin();
void os_setadminfortest(i32 admin);

// Special folders; out holds 1000 bytes and always receives a path.
void os_startmenufolder(char out[1000]);
void os_appdatafolder(char out[1000]);
void os_datafolder(char out[1000]);
void os_programfilesfolder(char out[1000]);

// System services.
void os_exepath(char out[1000]);
// The executable's file name without its last extension.
void os_programname(char out[1000]);
const char* os_exesuffix();
i32 os_commandline(char** argv, char* buffer);
// The work of os_commandline over raw NUL-separated words of n bytes.
i32 os_commandlinefrom(const char* raw, u32 n, char** argv, char* buffer);
void os_computername(char out[50]);
void os_username(char out[50]);
void os_coinitialize();

// Stand-ins for the optional library functions: the shell's execute and
// special-folder calls, the account service's user name and COM. Each is
// always present here; tests mark one missing to reach the fallback paths.
extern os_optfunc os_fnshellexecute;
extern os_optfunc os_fnspecialfolder;
extern os_optfunc os_fngetusername;
extern os_optfunc os_fncoinitialize;
