// os_net: a set of handles the kernel keeps watching between waits, so that
// a wait costs what is ready, not how many handles are watched.
#include <errno.h>
#include <sys/epoll.h>
#include <unistd.h>

#include "runtime/os/os_net.h"

static int fd_of(u64 h) { return static_cast<int>(h - 1); }

u64 os_waitsetopen() {
  int fd = epoll_create1(EPOLL_CLOEXEC);
  return fd < 0 ? 0 : static_cast<u64>(fd) + 1;
}

void os_waitsetclose(u64 set) {
  if (set != 0) close(fd_of(set));
}

bool os_waitsetwatch(u64 set, u64 handle, u8 was, u8 events, u64 tag) {
  if (set == 0 || handle == 0) return false;
  const int ep = fd_of(set), fd = fd_of(handle);
  if (events == 0) {
    // A handle closed since is no longer in the set.
    return epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr) == 0 || errno == ENOENT || errno == EBADF;
  }
  epoll_event ev{};
  ev.events = ((events & OS_WAITREAD) ? EPOLLIN : 0u) | ((events & OS_WAITWRITE) ? EPOLLOUT : 0u);
  ev.data.u64 = tag;
  // The set may still hold a handle of the same number, or have dropped
  // one it held when it was closed: whichever call fails, the other serves.
  const int first = was != 0 ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  if (epoll_ctl(ep, first, fd, &ev) == 0) return true;
  if (errno != (first == EPOLL_CTL_MOD ? ENOENT : EEXIST)) return false;
  return epoll_ctl(ep, first == EPOLL_CTL_MOD ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev) == 0;
}

i32 os_waitsetready(u64 set, u64* tags, u8* ready, u32 max) {
  enum : u32 { kMax = 128 };
  if (set == 0 || max == 0) return 0;
  epoll_event evs[kMax];
  int r = epoll_wait(fd_of(set), evs, static_cast<int>(max < kMax ? max : kMax), 0);
  if (r < 0) return errno == EINTR ? 0 : -1;
  for (int i = 0; i < r; i++) {
    const u32 e = evs[i].events;
    tags[i] = evs[i].data.u64;
    // An end or an error is found by reading or writing: ready for either.
    if (e & (EPOLLERR | EPOLLHUP))
      ready[i] = OS_WAITREAD | OS_WAITWRITE;
    else
      ready[i] = static_cast<u8>(((e & EPOLLIN) ? OS_WAITREAD : 0) | ((e & EPOLLOUT) ? OS_WAITWRITE : 0));
  }
  return r;
}
