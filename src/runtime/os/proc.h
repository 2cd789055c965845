// proc: runs one external program without a window and collects what it
// writes. Polling never blocks: each pump moves a bounded amount of the
// child's output into two byte rings, from which the owner takes whole lines.
// Everything runs in the owner's thread.
#pragma once
#include "runtime/fifo.h"
#include "runtime/os/os_process.h"
#include "runtime/types.h"

struct memory;

struct proc {
  struct memory* memory;
  u8 running;  // 1 from a start until the child is seen to have ended
  osprocess process;
  bytering out;  // standard output not yet read by the owner
  bytering err;  // standard error not yet read
  u32 exitcode;  // valid once running is 0
  u8 started;    // there are handles to close
};

void proc_init(proc* p, struct memory* m);
// A program without '/' is looked up with os_findexecutable. The argument
// text is split as a shell user expects: double quotes group and stay in the
// argument, single quotes group and are dropped.
bool proc_start(proc* p, const char* program, const char* argtext);
bool proc_pump(proc* p);            // true once the child has ended (exitcode set)
void proc_pumpcr(proc* p, u8 raw);  // raw keeps the CRs of standard output
// The next complete line (at most max bytes kept, out holds max + 1).
bool proc_readline(proc* p, char* out, i32 max);
bool proc_readerrline(proc* p, char* out, i32 max);
void proc_kill(proc* p);
void proc_free(proc* p);

// The argument split of proc_start: words go NUL-terminated into text (which
// holds the argument text's length + 10 bytes), their starts into argv from
// slot 1 on, at most argvslots - 1 slots in all with the closing NULL.
// Returns the number of argv slots filled, slot 0 included.
i32 proc_splitargs(const char* argtext, char* text, char** argv, i32 argvslots);
