// os_file: paths, files and folders over open/read/write/lseek.
#include "runtime/os/os_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "runtime/os/os_faults.h"

// Characters as the UTF-16 conversion would count them: every byte that is
// not a UTF-8 continuation byte starts one.
static u32 os_pathchars(const char* path) {
  u32 n = 0;
  for (const u8* p = reinterpret_cast<const u8*>(path); *p; p++)
    if ((*p & 0xC0) != 0x80) n++;
  return n;
}

bool os_pathok(const char* path) {
  if (!path) return false;
  if (path[0] == '/' && path[1] == '/') return false;
  // Counting stops being cheap for absurd lengths, so bound the walk first.
  if (strnlen(path, 4 * OS_MAXPATH + 1) > 4 * OS_MAXPATH) return false;
  return os_pathchars(path) <= OS_MAXPATH;
}

bool os_nativepath(const char* path, char* dst, u32 cap) {
  if (!dst || cap == 0) return false;
  dst[0] = 0;
  if (!os_pathok(path)) return false;
  size_t n = strlen(path);
  if (n + 1 > cap) return false;
  memcpy(dst, path, n + 1);
  return true;
}

bool os_programpath(const char* native, char* dst, u32 cap) {
  if (!dst || cap == 0) return false;
  dst[0] = 0;
  if (!native) return false;
  size_t n = strlen(native);
  if (n + 1 > cap) return false;
  memcpy(dst, native, n + 1);
  return true;
}

int os_fd(void* h) { return static_cast<int>(reinterpret_cast<intptr_t>(h)) - 1; }

void* os_handle(int fd) { return reinterpret_cast<void*>(static_cast<intptr_t>(fd) + 1); }

void* os_openfile(const char* path, i32 mode) {
  int flags;
  switch (mode) {
    case OS_OPEN_READ: flags = O_RDONLY; break;
    case OS_OPEN_WRITENEW: flags = O_WRONLY | O_CREAT | O_TRUNC; break;
    // Not O_APPEND: that would force every later write to the end, where
    // the caller may have seeked elsewhere.
    case OS_OPEN_APPEND: flags = O_WRONLY | O_CREAT; break;
    case OS_OPEN_READWRITE: flags = O_RDWR | O_CREAT; break;
    case OS_OPEN_EXISTING: flags = O_RDWR; break;
    default: return nullptr;
  }
  if (!os_pathok(path)) return nullptr;
  int fd;
  // Non-blocking for the open only: a FIFO or device put where a file is
  // expected must not hold the caller (deaf to quit requests) until a peer
  // appears.
  do {
    fd = open(path, flags | O_CLOEXEC | O_NONBLOCK, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;
  // Folders open for reading here, FIFOs and devices too; callers take a
  // successful open as "this is a file".
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    close(fd);
    return nullptr;
  }
  if (mode == OS_OPEN_APPEND && lseek(fd, 0, SEEK_END) < 0) {
    close(fd);
    return nullptr;
  }
  return os_handle(fd);
}

u32 os_seek(void* h, i32 offset) {
  if (!h) return 0xFFFFFFFFu;
  off_t r = offset == -1 ? lseek(os_fd(h), 0, SEEK_END) : offset < 0 ? -1 : lseek(os_fd(h), offset, SEEK_SET);
  return r < 0 ? 0xFFFFFFFFu : static_cast<u32>(r);
}

u32 os_tell(void* h) {
  if (!h) return 0xFFFFFFFFu;
  off_t r = lseek(os_fd(h), 0, SEEK_CUR);
  return r < 0 ? 0xFFFFFFFFu : static_cast<u32>(r);
}

u32 os_readfile(void* h, void* buf, u32 n) {
  if (!h || !buf) return 0;
  const bool cut = os_fault_hit(OS_FAULT_CUT);
  ssize_t r;
  do {
    r = read(os_fd(h), buf, cut ? n / 2 : n);
  } while (r < 0 && errno == EINTR);
  if (cut) lseek(os_fd(h), 0, SEEK_END);
  return r < 0 ? 0 : static_cast<u32>(r);
}

u32 os_writefile(void* h, const void* buf, u32 n) {
  if (!h || !buf || os_fault_hit(OS_FAULT_WRITE)) return 0;
  ssize_t r;
  do {
    r = write(os_fd(h), buf, n);
  } while (r < 0 && errno == EINTR);
  return r < 0 ? 0 : static_cast<u32>(r);
}

void os_closefile(void* h) {
  if (h) close(os_fd(h));
}

u64 os_getfilesize(void* h) {
  if (!h) return 0;
  off_t r = lseek(os_fd(h), 0, SEEK_END);
  return r < 0 ? 0 : static_cast<u64>(r);
}

// Does any mapping of this process show the file behind fd? The kernel's
// own list is the only record that also knows views made through other
// handles of the same file.
static bool os_mapsline(const char* line, const struct stat& st) {
  unsigned long long lo, hi, off, ino;
  unsigned maj, mnr;
  char perms[8];
  return sscanf(line, "%llx-%llx %7s %llx %x:%x %llu", &lo, &hi, perms, &off, &maj, &mnr, &ino) == 7 &&
         ino == static_cast<unsigned long long>(st.st_ino) && maj == major(st.st_dev) && mnr == minor(st.st_dev);
}

bool os_filehasviews(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  int mf = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (mf < 0) return false;
  char buf[4096];
  char head[160];  // the fields before the path; the path may be cut
  size_t hn = 0;
  bool found = false;
  while (!found) {
    ssize_t r = read(mf, buf, sizeof(buf));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    for (ssize_t i = 0; i < r && !found; i++) {
      if (buf[i] == '\n') {
        head[hn] = 0;
        found = os_mapsline(head, st);
        hn = 0;
      } else if (hn < sizeof(head) - 1) {
        head[hn++] = buf[i];
      }
    }
  }
  close(mf);
  return found;
}

bool os_setfilesize(void* h, u64 size) {
  if (!h || os_fault_hit(OS_FAULT_TRUNCATE)) return false;
  int fd = os_fd(h);
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  // Pages past a new end fault when touched; another system refuses to
  // shrink a mapped file, so refuse here too.
  if (size < static_cast<u64>(st.st_size) && os_filehasviews(fd)) return false;
  int r;
  do {
    r = ftruncate(fd, static_cast<off_t>(size));
  } while (r < 0 && errno == EINTR);
  if (r != 0) return false;
  return lseek(fd, static_cast<off_t>(size), SEEK_SET) >= 0;
}

bool os_exists(const char* path) {
  struct stat st;
  return os_pathok(path) && stat(path, &st) == 0;
}

bool os_deletefile(const char* path) { return os_pathok(path) && unlink(path) == 0; }

bool os_renamefile(const char* from, const char* to) {
  return !os_fault_hit(OS_FAULT_RENAME) && os_pathok(from) && os_pathok(to) && rename(from, to) == 0;
}

bool os_syncfile(void* h) { return h && !os_fault_hit(OS_FAULT_SYNC) && fsync(os_fd(h)) == 0; }

bool os_syncfolder(const char* path) {
  if (os_fault_hit(OS_FAULT_SYNC) || !os_pathok(path)) return false;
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

u32 os_pathtype(const char*) { return 0; }

bool os_mkdir(const char* path) { return os_pathok(path) && mkdir(path, 0777) == 0; }

bool os_mkdirmode(const char* path, u32 mode) {
  if (!os_pathok(path) || mkdir(path, static_cast<mode_t>(mode & 0777)) != 0) return false;
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fchmod(fd, static_cast<mode_t>(mode & 0777)) == 0;
  close(fd);
  return ok;
}

// fd's object, when it is this user's, keeps its owner's bits only.
static bool os_private(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_uid != geteuid()) return false;
  if ((st.st_mode & 077) == 0) return true;
  return fchmod(fd, st.st_mode & 0700) == 0;
}

bool os_privatefolder(const char* path) {
  if (!os_pathok(path)) return false;
  if (mkdir(path, 0700) != 0 && errno != EEXIST) return false;
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = os_private(fd);
  close(fd);
  return ok;
}

bool os_privatefile(void* h) { return h != nullptr && os_private(os_fd(h)); }

bool os_rmdir(const char* path) { return os_pathok(path) && rmdir(path) == 0; }

bool os_chdir(const char* path) { return os_pathok(path) && chdir(path) == 0; }

// The path without trailing slashes (but "/" stays "/"), in dst.
static bool os_trimmed(const char* path, char* dst, size_t cap) {
  if (!os_pathok(path)) return false;
  size_t n = strlen(path);
  while (n > 1 && path[n - 1] == '/') n--;
  if (n == 0 || n + 4 > cap) return false;
  memcpy(dst, path, n);
  dst[n] = 0;
  return true;
}

u32 os_lstattype(const char* path) {
  char p[4 * OS_MAXPATH + 8];
  struct stat st;
  if (!os_trimmed(path, p, sizeof(p)) || lstat(p, &st) != 0) return OS_LT_NONE;
  if (S_ISLNK(st.st_mode)) return OS_LT_LINK;
  return S_ISDIR(st.st_mode) ? OS_LT_DIR : OS_LT_FILE;
}

bool os_isfsroot(const char* path) {
  char p[4 * OS_MAXPATH + 8];
  struct stat st, up;
  if (!os_trimmed(path, p, sizeof(p)) || stat(p, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  strcat(p, "/..");
  if (stat(p, &up) != 0) return true;  // a folder without a reachable parent is treated as a top
  return up.st_dev != st.st_dev || up.st_ino == st.st_ino;
}

bool os_ishome(const char* path) {
  const char* home = getenv("HOME");
  char p[4 * OS_MAXPATH + 8];
  struct stat a, b;
  if (!home || !*home || !os_trimmed(path, p, sizeof(p))) return false;
  return stat(p, &a) == 0 && stat(home, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}
