// os_net: IPv4 sockets that never block.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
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

// One end of a TCP connection as the kernel's socket tables name it: the
// address as four 32-bit words (an IPv4 address alone in the first, or
// mapped into IPv6 as ::ffff:a.b.c.d in the last) and the port, both in
// network order.
struct sockend {
  u32 addr[4];
  u16 port;
};

static sockend end_of(const sockaddr_in& sa, bool mapped) {
  sockend e;
  memset(&e, 0, sizeof(e));
  e.port = sa.sin_port;
  if (mapped) {
    e.addr[2] = htonl(0xFFFF);
    e.addr[3] = sa.sin_addr.s_addr;
  } else {
    e.addr[0] = sa.sin_addr.s_addr;
  }
  return e;
}

// Who holds a socket as the kernel's tables tell it: the owner's id and the
// socket's inode. A socket its process has closed (an orphan, or one in
// TIME_WAIT) has no inode; the id it shows is root's, whoever made it,
// except where a newer kernel still keeps the maker's own.
struct sockowner {
  u32 uid;
  u64 inode;
};

// The owner of the socket whose own end is local and whose other end is
// remote, by asking the kernel for that one socket.
static bool owner_bydiag(u8 family, const sockend& local, const sockend& remote, sockowner* owner) {
  int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return false;
  timeval tv = {1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  struct {
    nlmsghdr nh;
    inet_diag_req_v2 r;
  } req;
  memset(&req, 0, sizeof(req));
  req.nh.nlmsg_len = sizeof(req);
  req.nh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  req.nh.nlmsg_flags = NLM_F_REQUEST;
  req.r.sdiag_family = family;
  req.r.sdiag_protocol = IPPROTO_TCP;
  req.r.idiag_states = ~0u;
  req.r.id.idiag_sport = local.port;
  req.r.id.idiag_dport = remote.port;
  memcpy(req.r.id.idiag_src, local.addr, sizeof(local.addr));
  memcpy(req.r.id.idiag_dst, remote.addr, sizeof(remote.addr));
  req.r.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  req.r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel;
  memset(&kernel, 0, sizeof(kernel));
  kernel.nl_family = AF_NETLINK;
  bool found = false;
  if (sendto(fd, &req, sizeof(req), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) == sizeof(req)) {
    alignas(nlmsghdr) char buf[8192];
    ssize_t n;
    do {
      n = recv(fd, buf, sizeof(buf), 0);
    } while (n < 0 && errno == EINTR);
    size_t got = n > 0 ? static_cast<size_t>(n) : 0;
    // Each message within what was read; an answer other than a socket's
    // (an error: no such socket) ends the search.
    for (size_t off = 0; !found && off + sizeof(nlmsghdr) <= got;) {
      const nlmsghdr* h = reinterpret_cast<const nlmsghdr*>(buf + off);
      if (h->nlmsg_len > got - off || h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        break;
      const inet_diag_msg* d = reinterpret_cast<const inet_diag_msg*>(buf + off + NLMSG_HDRLEN);
      if (d->id.idiag_sport == local.port && d->id.idiag_dport == remote.port &&
          memcmp(d->id.idiag_src, local.addr, sizeof(local.addr)) == 0 &&
          memcmp(d->id.idiag_dst, remote.addr, sizeof(remote.addr)) == 0) {
        owner->uid = d->idiag_uid;
        owner->inode = d->idiag_inode;
        found = true;
      }
      off += NLMSG_ALIGN(h->nlmsg_len);
    }
  }
  close(fd);
  return found;
}

// The same from /proc/net/tcp (tcp6 for mapped ends), where the kernel
// cannot be asked directly (a kernel without the socket diagnostics).
static bool owner_byproc(bool mapped, const sockend& local, const sockend& remote, sockowner* owner) {
  int fd = open(mapped ? "/proc/net/tcp6" : "/proc/net/tcp", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The ends as the table writes them: each address word as a number of
  // this machine, then the port.
  char want[96];
  u32 n = 0;
  for (const sockend* e : {&local, &remote}) {
    if (n != 0) want[n++] = ' ';
    for (u32 w = 0; w < (mapped ? 4u : 1u); w++)
      n += static_cast<u32>(snprintf(want + n, sizeof(want) - n, "%08X", static_cast<unsigned>(e->addr[w])));
    n += static_cast<u32>(snprintf(want + n, sizeof(want) - n, ":%04X", static_cast<unsigned>(ntohs(e->port))));
  }
  bool found = false;
  char buf[16384];
  size_t have = 0;
  for (;;) {
    ssize_t got = read(fd, buf + have, sizeof(buf) - 1 - have);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    have += static_cast<size_t>(got);
    buf[have] = 0;
    char* line = buf;
    for (char* end; !found && (end = strchr(line, '\n')) != nullptr; line = end + 1) {
      *end = 0;
      // "sl: local remote st tx:rx tr:when retrnsmt uid timeout inode ..."
      char* at = strstr(line, want);
      unsigned long uid = 0;
      unsigned long long inode = 0;
      if (at != nullptr && sscanf(at + n, " %*x %*x:%*x %*x:%*x %*x %lu %*d %llu", &uid, &inode) == 2) {
        owner->uid = static_cast<u32>(uid);
        owner->inode = inode;
        found = true;
      }
    }
    if (found) break;
    have = strlen(line);
    memmove(buf, line, have);
    if (have == sizeof(buf) - 1) have = 0;  // no line is that long
  }
  close(fd);
  return found;
}

i32 os_socketpeerisuser(i64 s, u32* uid) {
  if (s < 1) return -1;
  sockaddr_in us, them;
  socklen_t ul = sizeof(us), tl = sizeof(them);
  if (getsockname(fd_of(s), reinterpret_cast<sockaddr*>(&us), &ul) != 0 ||
      getpeername(fd_of(s), reinterpret_cast<sockaddr*>(&them), &tl) != 0 || us.sin_family != AF_INET ||
      them.sin_family != AF_INET)
    return -1;
  // The peer's socket may be an IPv6 one that reached us at a mapped
  // address.
  sockowner owner = {0, 0};
  bool found = false;
  for (bool mapped : {false, true}) {
    sockend local = end_of(them, mapped), remote = end_of(us, mapped);
    found =
        owner_bydiag(mapped ? AF_INET6 : AF_INET, local, remote, &owner) || owner_byproc(mapped, local, remote, &owner);
    if (found) break;
  }
  // A peer that closed its socket right after sending leaves one without
  // an inode. Shown as root's, that says nothing of who sent (a root
  // process would take any user's request as its own); an id other than
  // root's is the maker's own, kept by the kernel for the closed socket.
  if (!found || (owner.inode == 0 && owner.uid == 0)) return -1;
  if (uid != nullptr) *uid = owner.uid;
  return owner.uid == static_cast<u32>(geteuid()) ? 1 : 0;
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
