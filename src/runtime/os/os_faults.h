// os_faults: the file calls whose failure must never cost stored data
// (writes, length changes, syncs, renames), each with a test hook that makes
// the Nth call of its kind fail the way the system call would. Stores that
// promise durability go through these instead of the plain os_file calls, so
// that every failure path can be driven from a test.
#pragma once
#include "runtime/types.h"

enum : u32 {
  OS_FAULT_WRITE = 0,
  OS_FAULT_TRUNCATE = 1,
  OS_FAULT_SYNC = 2,
  OS_FAULT_RENAME = 3,
  OS_FAULT_KINDS = 4,
};

// Makes the nth call of the kind from now on fail (1 = the next one); 0
// switches the hook off. The call counter of that kind restarts at 0.
void os_fault_set(u32 kind, u32 nth);
void os_fault_clearall();
// Calls of the kind since its last os_fault_set.
u32 os_fault_calls(u32 kind);

// The whole buffer or a failure: loops over short writes; n when all bytes
// were written, else 0.
u32 os_fault_write(void* h, const void* buf, u32 n);
bool os_fault_setfilesize(void* h, u64 size);
// Data and length of the file on the disk.
bool os_fault_syncfile(void* h);
// The folder entry of path (after a create or a rename) on the disk.
bool os_fault_syncfolder(const char* path);
// Replaces an existing target atomically.
bool os_fault_rename(const char* from, const char* to);
