// os_faults: durable file calls with injectable failures.
#include "runtime/os/os_faults.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "runtime/os/os_file.h"

static std::atomic<u32> os_faultnth[OS_FAULT_KINDS];
static std::atomic<u32> os_faultcalls[OS_FAULT_KINDS];

void os_fault_set(u32 kind, u32 nth) {
  if (kind >= OS_FAULT_KINDS) return;
  os_faultcalls[kind].store(0);
  os_faultnth[kind].store(nth);
}

void os_fault_clearall() {
  for (u32 k = 0; k < OS_FAULT_KINDS; k++) os_fault_set(k, 0);
}

u32 os_fault_calls(u32 kind) { return kind < OS_FAULT_KINDS ? os_faultcalls[kind].load() : 0; }

// Counts the call; true when this one is to fail.
static bool os_faulthit(u32 kind) {
  u32 n = os_faultcalls[kind].fetch_add(1) + 1;
  u32 nth = os_faultnth[kind].load();
  return nth != 0 && n == nth;
}

u32 os_fault_write(void* h, const void* buf, u32 n) {
  const u8* p = static_cast<const u8*>(buf);
  u32 done = 0;
  while (done < n) {
    if (os_faulthit(OS_FAULT_WRITE)) return 0;
    u32 w = os_writefile(h, p + done, n - done);
    if (w == 0) return 0;
    done += w;
  }
  return n;
}

bool os_fault_setfilesize(void* h, u64 size) {
  if (os_faulthit(OS_FAULT_TRUNCATE)) return false;
  return os_setfilesize(h, size);
}

bool os_fault_syncfile(void* h) {
  if (os_faulthit(OS_FAULT_SYNC) || !h) return false;
  return fsync(os_fd(h)) == 0;
}

bool os_fault_syncfolder(const char* path) {
  if (os_faulthit(OS_FAULT_SYNC) || !os_pathok(path)) return false;
  char folder[4 * OS_MAXPATH + 2];
  size_t n = strlen(path);
  while (n > 0 && path[n - 1] != '/') n--;
  if (n == 0) {
    folder[0] = '.';
    n = 1;
  } else {
    memcpy(folder, path, n);
  }
  folder[n] = 0;
  int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

bool os_fault_rename(const char* from, const char* to) {
  if (os_faulthit(OS_FAULT_RENAME)) return false;
  return os_renamefile(from, to);
}
