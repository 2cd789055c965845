// os_console: the process-wide output descriptor behind all debug text.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/dbg.h"

// -1 while output goes to standard output, else the log file's descriptor
// (a copy of standard output once the log ended). Once a log is open its
// descriptor number stays the same for the rest of the run (a later log, or
// standard output again, is dup'ed onto it), so a writer that picked the
// number up just before a switch writes into one of the two, never into a
// file that happened to reuse a closed number.
static std::atomic<int> os_logfd{-1};

// The log file in use ("" while there is none) and the bytes it holds. A
// log that reaches its bound is moved aside and begun anew (see dbg.h);
// busy guards the path against a switch and a move at the same time.
static char os_logpath[300];
static std::atomic<u64> os_logbytes{0};
static std::atomic<u64> os_logmax{DBG_LOGMAX};
static std::atomic<bool> os_logbusy{false};

static void os_lock() {
  while (os_logbusy.exchange(true, std::memory_order_acquire)) {
  }
}
static void os_unlock() { os_logbusy.store(false, std::memory_order_release); }

int os_consolefd() {
  int fd = os_logfd.load(std::memory_order_acquire);
  return fd >= 0 ? fd : 1;
}

void os_consolesetlogmax(u64 bytes) { os_logmax.store(bytes != 0 ? bytes : DBG_LOGMAX); }

static void writeall(int fd, const char* text, size_t n) {
  int saved = errno;  // callers log right after failing calls
  while (n > 0) {
    ssize_t w = write(fd, text, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    text += w;
    n -= static_cast<size_t>(w);
  }
  errno = saved;
}

// The full log becomes "<name>.old" (an older one goes) and the output goes
// on in a new, empty file of the name; when that cannot be made, into the
// old file, moved or not. One thread moves; the others go on writing.
static void os_rotatelog() {
  if (os_logbusy.exchange(true, std::memory_order_acquire)) return;
  int fd = os_logfd.load(std::memory_order_acquire);
  if (os_logbytes.load() >= os_logmax.load()) {
    // Counted anew whatever follows: a log that cannot be moved is tried
    // again after as many bytes, not at every line.
    os_logbytes.store(0);
    int saved = errno;
    struct stat now, named;
    char aside[sizeof(os_logpath) + 4];
    // The name must still be the file written: another file put in its
    // place is not ours to move.
    if (os_logpath[0] != 0 && fd >= 0 && fstat(fd, &now) == 0 && lstat(os_logpath, &named) == 0 &&
        now.st_dev == named.st_dev && now.st_ino == named.st_ino &&
        snprintf(aside, sizeof(aside), "%s.old", os_logpath) > 0 && rename(os_logpath, aside) == 0) {
      int nfd = open(os_logpath, O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (nfd >= 0) {
        int r;
        do {
          r = dup3(nfd, fd, O_CLOEXEC);
        } while (r < 0 && errno == EINTR);
        close(nfd);
      }
    }
    errno = saved;
  }
  os_unlock();
}

void os_consolewrite(const char* text) {
  if (!text || !*text) return;
  size_t n = strlen(text);
  int fd = os_consolefd();
  writeall(fd, text, n);
  if (fd != 1 && os_logbytes.fetch_add(n) + n >= os_logmax.load(std::memory_order_relaxed)) os_rotatelog();
}

void os_errorwrite(const char* text) {
  if (text && *text) writeall(2, text, strlen(text));
}

void os_consoleendlog() {
  int old = os_logfd.load(std::memory_order_acquire);
  if (old < 0) return;
  os_lock();
  int r;
  do {
    r = dup3(1, old, O_CLOEXEC);
  } while (r < 0 && errno == EINTR);
  os_logpath[0] = 0;
  os_unlock();
}

bool os_redirectconsole(const char* path) {
  // Refused like every other path of the system: a network path, or one
  // over the 260-character limit (a cut path would name another file).
  if (!path || !*path || (path[0] == '/' && path[1] == '/') || strnlen(path, 261) > 260) return false;
  // Open first: the output in use stays as it is when this fails.
  int nfd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (nfd < 0) return false;
  struct stat st;
  bool plain = fstat(nfd, &st) == 0 && S_ISREG(st.st_mode);
  u64 size = plain ? static_cast<u64>(st.st_size) : 0;
  os_lock();
  // Only a plain file is bounded and moved aside: a device or a pipe (a
  // quiet run's /dev/null) keeps its name whatever goes through it.
  snprintf(os_logpath, sizeof(os_logpath), "%s", plain ? path : "");
  os_logbytes.store(size);
  int old = os_logfd.load(std::memory_order_acquire);
  if (old < 0) {
    os_logfd.store(nfd, std::memory_order_release);
    os_unlock();
    return true;
  }
  int r;
  do {
    r = dup3(nfd, old, O_CLOEXEC);
  } while (r < 0 && errno == EINTR);
  if (r >= 0) {
    close(nfd);
    os_unlock();
    return true;
  }
  // The old log (never 0-2) can still be closed after the switch.
  os_logfd.store(nfd, std::memory_order_release);
  close(old);
  os_unlock();
  return true;
}

void os_consoletostdout() {
  os_lock();
  int old = os_logfd.exchange(-1);
  if (old > 2) close(old);
  os_logpath[0] = 0;
  os_unlock();
}
