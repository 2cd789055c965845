// os_system: pages over mmap, ids, sleeping and optional functions.
#include "runtime/os/os_system.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>

#include "runtime/os/os_faults.h"

u64 os_wakeropen() {
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return fd >= 0 ? static_cast<u64>(fd) + 1 : 0;
}

void os_wakerclose(u64 h) {
  if (h != 0) close(static_cast<int>(h - 1));
}

void os_wakersignal(u64 h) {
  if (h == 0) return;
  u64 one = 1;
  // Full only after 2^64 - 2 signals nobody cleared: it reads ready anyway.
  ssize_t r = write(static_cast<int>(h - 1), &one, sizeof(one));
  (void)r;
}

void os_wakerclear(u64 h) {
  if (h == 0) return;
  u64 count = 0;
  ssize_t r = read(static_cast<int>(h - 1), &count, sizeof(count));
  (void)r;
}

static std::atomic<u64> os_pagerequests{0};
static std::atomic<u64> os_pagefailat{0};  // request number that fails first; 0 off
static std::atomic<u64> os_pagecount{0};

void os_sleep(u32 ms) {
  if (ms == 0) {
    sched_yield();
    return;
  }
  timespec t;
  t.tv_sec = ms / 1000;
  t.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

const char* os_getenv(const char* name) { return getenv(name); }

void os_pagefail_set(u32 nth) { os_pagefailat.store(nth == 0 ? 0 : os_pagerequests.load() + nth); }

bool os_pagefail_take() {
  u64 n = os_pagerequests.fetch_add(1) + 1;
  u64 at = os_pagefailat.load();
  return at != 0 && n >= at;
}

u64 os_pageallocs() { return os_pagerequests.load(); }
u64 os_pagesheld() { return os_pagecount.load(); }

// Blocks of 2 MB and more (large pixel buffers, mostly) start on a 2 MB
// boundary and are offered for huge pages: code that walks a picture row by
// row otherwise misses the TLB on almost every row.
static const size_t OS_HUGEPAGE = static_cast<size_t>(OS_HUGEPAGES) * OS_PAGESIZE;

void* os_pagealloc(u32 pages) {
  if (os_pagefail_take() || pages == 0) return nullptr;
  size_t len = static_cast<size_t>(pages) * OS_PAGESIZE;
  if (len >= OS_HUGEPAGE) {
    void* p = mmap(nullptr, len + OS_HUGEPAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    u8* at = reinterpret_cast<u8*>((reinterpret_cast<uintptr_t>(p) + OS_HUGEPAGE - 1) & ~(OS_HUGEPAGE - 1));
    size_t head = static_cast<size_t>(at - static_cast<u8*>(p));
    if (head != 0) munmap(p, head);
    munmap(at + len, OS_HUGEPAGE - head);
    madvise(at, len, MADV_HUGEPAGE);
    os_pagecount.fetch_add(pages);
    return at;
  }
  void* p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  os_pagecount.fetch_add(pages);
  return p;
}

void os_pagefree(void* adr, u32 pages) {
  if (adr == nullptr || pages == 0) return;
  if (munmap(adr, static_cast<size_t>(pages) * OS_PAGESIZE) == 0) os_pagecount.fetch_sub(pages);
}

bool os_pagerelease(void* adr, u32 pages) {
  if (adr == nullptr || pages == 0) return true;
  if (os_fault_hit(OS_FAULT_PAGERELEASE)) return false;
  return madvise(adr, static_cast<size_t>(pages) * OS_PAGESIZE, MADV_DONTNEED) == 0;
}

bool os_pageplain(void* adr, u32 pages) {
  if (adr == nullptr || pages == 0) return true;
  return madvise(adr, static_cast<size_t>(pages) * OS_PAGESIZE, MADV_NOHUGEPAGE) == 0;
}

u64 os_pagefaults() {
  rusage u{};
  if (getrusage(RUSAGE_THREAD, &u) != 0) return 0;
  return static_cast<u64>(u.ru_minflt) + static_cast<u64>(u.ru_majflt);
}

// statm's second figure less its third: resident pages less those that
// map files (or shared memory), in the system's page size.
u64 os_residentbytes() {
  int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[128];
  ssize_t n = read(fd, text, sizeof(text) - 1);
  close(fd);
  if (n <= 0) return 0;
  const u32 len = static_cast<u32>(n);
  u64 fig[3] = {0, 0, 0};
  u32 at = 0;
  for (u32 k = 0; k < 3; k++) {
    if (at >= len || text[at] < '0' || text[at] > '9') return 0;
    for (; at < len && text[at] >= '0' && text[at] <= '9'; at++)
      fig[k] = fig[k] * 10 + static_cast<u64>(text[at] - '0');
    if (at < len && text[at] == ' ') at++;
  }
  long size = sysconf(_SC_PAGESIZE);
  return size > 0 && fig[1] >= fig[2] ? (fig[1] - fig[2]) * static_cast<u64>(size) : 0;
}

void* os_shmcreate(u32 size, i32* id) {
  *id = -1;
  if (size == 0) return nullptr;
  int shm = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (shm < 0) return nullptr;
  void* adr = shmat(shm, nullptr, 0);
  if (adr == reinterpret_cast<void*>(-1)) {
    shmctl(shm, IPC_RMID, nullptr);
    return nullptr;
  }
  *id = shm;
  return adr;
}

void os_shmremove(i32 id) {
  if (id >= 0) shmctl(id, IPC_RMID, nullptr);
}

void os_shmdetach(void* adr) {
  if (adr != nullptr) shmdt(adr);
}

u32 os_threadid() { return static_cast<u32>(gettid()); }
u32 os_processid() { return static_cast<u32>(getpid()); }
void os_trimworkingset() {}

void* os_optfunc_get(os_optfunc* f) {
  if (f->forcemissing.load()) return nullptr;
  void* fn = f->fn.load();
  if (fn != nullptr || f->library == nullptr) return fn;
  // A handle from dlopen is kept for the life of the process, like the
  // address taken from it; a failed symbol look-up gives the handle back.
  void* lib = dlopen(f->library, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return nullptr;
  fn = dlsym(lib, f->name);
  if (fn == nullptr) {
    dlclose(lib);
    return nullptr;
  }
  void* expected = nullptr;
  if (!f->fn.compare_exchange_strong(expected, fn)) dlclose(lib);  // another thread was first
  return f->fn.load();
}

bool os_optfunc_available(os_optfunc* f) { return os_optfunc_get(f) != nullptr; }

void os_optfunc_setmissing(os_optfunc* f, bool missing) { f->forcemissing.store(missing ? 1 : 0); }

bool os_randombytes(void* out, u32 n) {
  u8* p = static_cast<u8*>(out);
  while (n != 0) {
    ssize_t r = getrandom(p, n, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += r;
    n -= static_cast<u32>(r);
  }
  return true;
}
