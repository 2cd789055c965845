// os_system: pages, sleeping, process and thread ids, the working-set trim
// and optional functions that are looked up on first use.
#pragma once
#include <atomic>

#include "runtime/types.h"

#define OS_PAGESIZE 4096

void os_sleep(u32 ms);  // 0 yields the processor

// A thread's wake-up call: a handle that other threads (and signal
// handlers) signal and that the thread waits on with os_socketwait; it reads
// ready from the first signal until it is cleared. 0 when none could be made.
u64 os_wakeropen();
void os_wakerclose(u64 h);
void os_wakersignal(u64 h);  // async-signal-safe
void os_wakerclear(u64 h);

// Committed, zero-filled, readable and writable pages; NULL when refused.
// Blocks of OS_HUGEPAGES pages and more start on a 2 MB boundary and are
// offered to the system for huge pages.
void* os_pagealloc(u32 pages);
#define OS_HUGEPAGES 512
// munmap needs the length, so the caller passes the pages it asked for.
void os_pagefree(void* adr, u32 pages);
// Gives the contents of whole pages inside a block of os_pagealloc back to
// the system: the pages stay the caller's and read as zero when next
// touched. False, with the contents left as they were, when the system
// refuses.
bool os_pagerelease(void* adr, u32 pages);
// Withdraws pages of a block of os_pagealloc from huge pages for good: the
// system no longer fills a huge page around them, so pages released there
// stay out of RAM until they are touched (its huge-page daemon would
// otherwise merge a partly released 2 MB range back into one whole page).
// False when the system refuses.
bool os_pageplain(void* adr, u32 pages);
// Page faults the calling thread has taken so far (each one a page it
// touched that was not in RAM).
u64 os_pagefaults();
// Bytes of the process's own memory in RAM now: its resident set less the
// pages that map files (code, libraries); 0 when the system does not say.
u64 os_residentbytes();

// Shared memory segments (System V), for images that another process (the
// window system) reads straight from our memory. os_shmcreate makes a private
// segment of size bytes, owner-only, and attaches it: the address, and its
// id in *id; NULL when refused. os_shmremove marks the segment to go once the
// last attachment is gone; os_shmdetach drops our attachment.
void* os_shmcreate(u32 size, i32* id);
void os_shmremove(i32 id);
void os_shmdetach(void* adr);

// An environment variable's value; NULL when it is not set.
const char* os_getenv(const char* name);

u32 os_threadid();
u32 os_processid();
// n bytes from the system's random source (for ids that must not be
// guessed); false when it cannot give them.
bool os_randombytes(void* out, u32 n);
void os_trimworkingset();  // nothing to do on this system

// Failure injection for tests. After os_pagefail_set(n) the nth page
// request from now (1 = the next) and every later one fail until
// os_pagefail_set(0). Allocators that stand in for pages (the malloc build
// of the memory manager) ask os_pagefail_take() before each request.
void os_pagefail_set(u32 nth);
bool os_pagefail_take();
u64 os_pageallocs();  // page requests made by this process
u64 os_pagesheld();   // pages currently held through os_pagealloc

// An optional function: looked up on first use, kept once found; a failed
// look-up leaves it unset and the next call tries again. With library NULL
// the function is part of the system and always present (fn then holds the
// given address). forcemissing lets tests take the "missing" path.
struct os_optfunc {
  const char* library;  // e.g. "libGL.so.1"
  const char* name;     // symbol name
  std::atomic<void*> fn;
  std::atomic<u8> forcemissing;
};

// The function's address or NULL when it cannot be had.
void* os_optfunc_get(os_optfunc* f);
bool os_optfunc_available(os_optfunc* f);
void os_optfunc_setmissing(os_optfunc* f, bool missing);
