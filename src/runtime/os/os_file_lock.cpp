// os_file: exclusive locks between processes (flock on a lock file).
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/dbg.h"
#include "runtime/os/os_file.h"

i64 os_lockfile(const char* path) {
  if (!os_pathok(path)) {
    dbg_printf_s("lock file %s refused: path too long\n", path != nullptr ? path : "");
    return -1;
  }
  // No link is followed and nothing waits: a FIFO or a link put in its place
  // must not hang the start or lead the lock elsewhere.
  int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) {
    dbg_printf_ss("lock file %s: %s\n", path, strerror(errno));
    return -1;
  }
  struct stat st;
  const char* why = nullptr;
  if (fstat(fd, &st) != 0)
    why = strerror(errno);
  else if (!S_ISREG(st.st_mode))
    why = "not a regular file";
  else if (st.st_uid != geteuid())
    why = "owned by another user";
  if (why != nullptr) {
    dbg_printf_ss("lock file %s refused: %s\n", path, why);
    close(fd);
    return -1;
  }
  // Others need not even read it.
  if ((st.st_mode & 077) != 0) fchmod(fd, 0600);
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return static_cast<i64>(fd) + 1;
    if (errno == EINTR) continue;
    int e = errno;
    close(fd);
    if (e == EWOULDBLOCK) return 0;
    dbg_printf_ss("lock file %s: %s\n", path, strerror(e));
    return -1;
  }
}

void os_unlockfile(i64 h) {
  if (h > 0) close(static_cast<int>(h - 1));
}
