// os_net: IPv4 sockets that never block.
#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "runtime/os/os_net.h"
#include "runtime/os/os_system.h"

// 0 not started, 1 present, 2 absent (test hook). The sockets are part of
// the system, so starting them always succeeds.
static std::atomic<u8> g_netstate{0};

static int fd_of(i64 s) { return static_cast<int>(s - 1); }
static i64 handle_of(int fd) { return static_cast<i64>(fd) + 1; }

void os_socketinit() {
  u8 expected = 0;
  if (g_netstate.compare_exchange_strong(expected, 1)) os_trimworkingset();
}

void os_socketsetmissing(bool missing) { g_netstate.store(missing ? 2 : 1); }

static bool net_present() {
  os_socketinit();
  return g_netstate.load() == 1;
}

static void set_buffers(int fd, u32 bufsize) {
  if (bufsize == 0) return;
  int v = bufsize > 0x7fffffffu ? 0x7fffffff : static_cast<int>(bufsize);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &v, sizeof(v));
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &v, sizeof(v));
}

// Small frames and replies go out at once, not after the peer's delayed
// acknowledgement of the one before.
static void no_delay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

static sockaddr_in make_addr(u8 a, u8 b, u8 c, u8 d, u32 port) {
  sockaddr_in sa;
  memset(&sa, 0, sizeof(sa));
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<u16>(port));
  u32 ip = (static_cast<u32>(a) << 24) | (static_cast<u32>(b) << 16) | (static_cast<u32>(c) << 8) | d;
  sa.sin_addr.s_addr = htonl(ip);
  return sa;
}

i64 os_socketconnect(u8 a, u8 b, u8 c, u8 d, u32 port, u8 udp, u32 bufsize) {
  if (!net_present()) return -2;
  int type = (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_NONBLOCK | SOCK_CLOEXEC;
  int fd = socket(AF_INET, type, 0);
  if (fd < 0) return -1;
  set_buffers(fd, bufsize);
  if (!udp) no_delay(fd);
  sockaddr_in sa = make_addr(a, b, c, d, port);
  // The outcome shows in the first send or receive.
  (void)connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  return handle_of(fd);
}

i64 os_socketlisten(u32 port, u32 bufsize, u8 localonly) {
  if (!net_present()) return -1;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  set_buffers(fd, bufsize);
  // Without it a restarted program could not take its port back while the
  // old connections linger; a port held by a live listener still fails.
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in sa = localonly ? make_addr(127, 0, 0, 1, port) : make_addr(0, 0, 0, 0, port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || listen(fd, 128) != 0) {
    int e = errno;
    close(fd);
    if (e == EADDRINUSE) return OS_LISTENINUSE;
    return e == EACCES || e == EPERM ? OS_LISTENREFUSED : OS_LISTENFAILED;
  }
  return handle_of(fd);
}

i64 os_socketaccept(i64 server, u8 peer[4]) {
  if (server < 1) return -1;
  sockaddr_in sa;
  socklen_t len = sizeof(sa);
  memset(&sa, 0, sizeof(sa));
  int fd = accept4(fd_of(server), reinterpret_cast<sockaddr*>(&sa), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return -1;
  no_delay(fd);
  u32 ip = ntohl(sa.sin_addr.s_addr);
  peer[0] = static_cast<u8>(ip >> 24);
  peer[1] = static_cast<u8>(ip >> 16);
  peer[2] = static_cast<u8>(ip >> 8);
  peer[3] = static_cast<u8>(ip);
  return handle_of(fd);
}

static bool try_again(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == ENOTCONN || e == EINTR; }

i32 os_socketrecv(i64 s, void* buf, u32 n) {
  if (s < 1) return -1;
  if (n > 0x7fffffffu) n = 0x7fffffffu;
  ssize_t r = recv(fd_of(s), buf, n, 0);
  if (r >= 0) return static_cast<i32>(r);
  return try_again(errno) ? -2 : -1;
}

i32 os_socketsend(i64 s, const void* buf, u32 n) {
  if (s < 1) return -1;
  if (n > 0x7fffffffu) n = 0x7fffffffu;
  ssize_t r = send(fd_of(s), buf, n, MSG_NOSIGNAL);
  if (r >= 0) return static_cast<i32>(r);
  return try_again(errno) ? -2 : -1;
}

i32 os_socketpeek(i64 s) {
  if (s < 1) return -1;
  u8 b;
  ssize_t r = recv(fd_of(s), &b, 1, MSG_PEEK);
  if (r > 0) return 1;
  if (r == 0) return 0;
  return try_again(errno) ? -2 : -1;
}

i32 os_socketwait(const u64* handles, const u8* events, u8* ready, u32 n, u32 ms) {
  enum : u32 { kMax = 1024 };
  pollfd fds[kMax];
  u32 at[kMax];
  u32 k = 0;
  for (u32 i = 0; i < n && k < kMax; i++) {
    if (handles[i] == 0) continue;
    u8 e = events != nullptr ? events[i] : static_cast<u8>(OS_WAITREAD);
    if (e == 0) continue;
    fds[k].fd = static_cast<int>(handles[i] - 1);
    fds[k].events = static_cast<short>(((e & OS_WAITREAD) ? POLLIN : 0) | ((e & OS_WAITWRITE) ? POLLOUT : 0));
    fds[k].revents = 0;
    at[k] = i;
    k++;
  }
  int r = poll(fds, k, static_cast<int>(ms > 0x7fffffffu ? 0x7fffffffu : ms));
  if (ready != nullptr) {
    for (u32 i = 0; i < n; i++) ready[i] = 0;
    for (u32 j = 0; r > 0 && j < k; j++) {
      short re = fds[j].revents;
      // An end or an error is found by reading (or writing): it counts as
      // ready for what was asked.
      if (re & (POLLHUP | POLLERR | POLLNVAL)) re = static_cast<short>(re | (fds[j].events & (POLLIN | POLLOUT)));
      ready[at[j]] = static_cast<u8>(((re & POLLIN) ? OS_WAITREAD : 0) | ((re & POLLOUT) ? OS_WAITWRITE : 0));
    }
  }
  if (r < 0) return errno == EINTR ? 0 : -1;
  return r;
}

void os_socketclose(i64 s) {
  if (s >= 1) close(fd_of(s));
}

bool os_gethostbyname(const char* name, u8 out[4]) {
  if (!net_present() || name == nullptr) return false;
  addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &res) != 0 || res == nullptr) return false;
  bool found = false;
  for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
    if (p->ai_family != AF_INET || p->ai_addrlen < sizeof(sockaddr_in)) continue;
    u32 ip = ntohl(reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr.s_addr);
    out[0] = static_cast<u8>(ip >> 24);
    out[1] = static_cast<u8>(ip >> 16);
    out[2] = static_cast<u8>(ip >> 8);
    out[3] = static_cast<u8>(ip);
    found = out[0] != 0;
    break;
  }
  freeaddrinfo(res);
  return found;
}

u32 os_localaddresses(u8 out[OS_MAXLOCALADDR][4]) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return 0;
  u32 n = 0;
  for (ifaddrs* p = list; p != nullptr && n < OS_MAXLOCALADDR; p = p->ifa_next) {
    if (p->ifa_addr == nullptr || p->ifa_addr->sa_family != AF_INET) continue;
    if (!(p->ifa_flags & IFF_UP) || (p->ifa_flags & IFF_LOOPBACK)) continue;
    u32 ip = ntohl(reinterpret_cast<sockaddr_in*>(p->ifa_addr)->sin_addr.s_addr);
    out[n][0] = static_cast<u8>(ip >> 24);
    out[n][1] = static_cast<u8>(ip >> 16);
    out[n][2] = static_cast<u8>(ip >> 8);
    out[n][3] = static_cast<u8>(ip);
    n++;
  }
  freeifaddrs(list);
  return n;
}

void os_localaddress(u8 out[4]) {
  memset(out, 0, 4);
  u8 all[OS_MAXLOCALADDR][4];
  if (os_localaddresses(all) != 0) memcpy(out, all[0], 4);
}
