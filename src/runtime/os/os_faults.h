// os_faults: test hooks inside the OS layer's own file calls whose failure
// must never cost stored data (os_writefile, os_setfilesize, os_syncfile,
// os_syncfolder, os_renamefile), inside os_readfile and the whole-file
// mappings, where another process may cut the file under its reader, and inside
// os_pagerelease, whose failure must only leave the pages held. Each makes
// the Nth call of its kind fail the way the system call would, so every
// caller is covered without opting in.
#pragma once
#include "runtime/types.h"

enum : u32 {
  OS_FAULT_WRITE = 0,
  OS_FAULT_TRUNCATE = 1,
  OS_FAULT_SYNC = 2,  // file and folder syncs
  OS_FAULT_RENAME = 3,
  OS_FAULT_PAGERELEASE = 4,
  // The file is cut under the read: it gets the first half of what it asks
  // for, and the reads after it on that handle find the file's end. A
  // whole-file mapping counts as a read: once it is made, the file itself
  // is cut to half its length, down to a whole page, as another program
  // would cut it.
  OS_FAULT_CUT = 5,
  OS_FAULT_KINDS = 6,
};

// Makes the nth call of the kind from now on fail (1 = the next one); 0
// switches the hook off. The call counter of that kind restarts at 0.
void os_fault_set(u32 kind, u32 nth);
void os_fault_clearall();
// Calls of the kind since its last os_fault_set.
u32 os_fault_calls(u32 kind);
// For the OS layer's calls: counts the call; true when this one is to fail.
bool os_fault_hit(u32 kind);
