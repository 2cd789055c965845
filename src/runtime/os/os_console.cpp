// os_console: the process-wide output descriptor behind all debug text.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "runtime/dbg.h"

// -1 while output goes to standard output, else the log file's descriptor
// (a copy of standard output once the log ended). Once a log is open its
// descriptor number stays the same for the rest of the run (a later log, or
// standard output again, is dup'ed onto it), so a writer that picked the
// number up just before a switch writes into one of the two, never into a
// file that happened to reuse a closed number.
static std::atomic<int> os_logfd{-1};

int os_consolefd() {
  int fd = os_logfd.load(std::memory_order_acquire);
  return fd >= 0 ? fd : 1;
}

static void writeall(int fd, const char* text) {
  if (!text || !*text) return;
  int saved = errno;  // callers log right after failing calls
  size_t n = strlen(text);
  while (n > 0) {
    ssize_t w = write(fd, text, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    text += w;
    n -= static_cast<size_t>(w);
  }
  errno = saved;
}

void os_consolewrite(const char* text) { writeall(os_consolefd(), text); }

void os_errorwrite(const char* text) { writeall(2, text); }

void os_consoleendlog() {
  int old = os_logfd.load(std::memory_order_acquire);
  if (old < 0) return;
  int r;
  do {
    r = dup3(1, old, O_CLOEXEC);
  } while (r < 0 && errno == EINTR);
}

bool os_redirectconsole(const char* path) {
  // Refused like every other path of the system: a network path, or one
  // over the 260-character limit (a cut path would name another file).
  if (!path || !*path || (path[0] == '/' && path[1] == '/') || strnlen(path, 261) > 260) return false;
  // Open first: the output in use stays as it is when this fails.
  int nfd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (nfd < 0) return false;
  int old = os_logfd.load(std::memory_order_acquire);
  if (old < 0) {
    os_logfd.store(nfd, std::memory_order_release);
    return true;
  }
  int r;
  do {
    r = dup3(nfd, old, O_CLOEXEC);
  } while (r < 0 && errno == EINTR);
  if (r >= 0) {
    close(nfd);
    return true;
  }
  // The old log (never 0-2) can still be closed after the switch.
  os_logfd.store(nfd, std::memory_order_release);
  close(old);
  return true;
}

void os_consoletostdout() {
  int old = os_logfd.exchange(-1);
  if (old > 2) close(old);
}
