// os_net: named pipes as Unix stream sockets in the user's runtime folder.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "runtime/dbg.h"
#include "runtime/fmt.h"
#include "runtime/os/os_file.h"
#include "runtime/os/os_net.h"
#include "runtime/os/os_system.h"
#include "runtime/str.h"

static const char kFolderName[] = "pelux";  // below XDG_RUNTIME_DIR
static const char kDataSub[] = "run";       // below the data folder
static const char kSuffix[] = ".pipe";

static_assert(OS_PIPEPATHCAP == sizeof(sockaddr_un::sun_path), "the socket path's room");

static int fd_of(u64 h) { return static_cast<int>(h) - 1; }
static u64 handle_of(int fd) { return static_cast<u64>(fd) + 1; }

bool os_pipenamevalid(const char* name) {
  if (name == nullptr || name[0] == 0) return false;
  u32 n = 0;
  for (const char* p = name; *p; p++, n++) {
    char c = *p;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
              c == ':' || c == '-';
    if (!ok || n >= OS_PIPENAMEMAX) return false;
  }
  return true;
}

// Where the pipes' folder goes without a usable XDG_RUNTIME_DIR: the folder
// "run" below the program's data folder. Set by the main thread before its
// first pipe call; only the main thread uses pipes.
static char s_datafolder[OS_MAXPATH + 1];

void os_pipesetdatafolder(const char* folder) {
  s_datafolder[0] = 0;
  if (folder != nullptr && folder[0] == '/' && str_len(folder) <= OS_MAXPATH)
    str_copy(s_datafolder, folder, OS_MAXPATH);
}

// The folder above the pipes' folder must be this user's: a runtime folder
// of another account (XDG_RUNTIME_DIR kept through sudo) would mix two users'
// instances.
static bool parent_ours(const char* dir) {
  struct stat st;
  if (stat(dir, &st) != 0) {
    dbg_printf_ss("pipe folder parent %s: %s\n", dir, strerror(errno));
    return false;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
    dbg_printf_s("pipe folder parent %s refused: not a folder of this user\n", dir);
    return false;
  }
  return true;
}

// The folder must be ours alone: anybody could have made it first, or put a
// link, a file or a FIFO in its place.
static bool folder_ready(const char* dir) {
  if (mkdir(dir, 0700) != 0 && errno != EEXIST) {
    dbg_printf_ss("pipe folder %s cannot be made: %s\n", dir, strerror(errno));
    return false;
  }
  struct stat st;
  const char* why = nullptr;
  if (lstat(dir, &st) != 0)
    why = strerror(errno);
  else if (S_ISLNK(st.st_mode))
    why = "a link";
  else if (!S_ISDIR(st.st_mode))
    why = "not a folder";
  else if (st.st_uid != geteuid())
    why = "owned by another user";
  else if ((st.st_mode & 077) != 0)
    why = "others may enter it (mode not 0700)";
  if (why != nullptr) {
    dbg_printf_ss("pipe folder %s refused: %s\n", dir, why);
    return false;
  }
  return true;
}

// A relative XDG_RUNTIME_DIR is ignored, as the XDG rules say. Never a
// shared folder such as /tmp: another user could take the name first.
static bool pipe_folder(char* out, u32 size) {
  const char* xdg = getenv("XDG_RUNTIME_DIR");
  const char* parent;
  const char* sub;
  if (xdg != nullptr && xdg[0] == '/') {
    parent = xdg;
    sub = kFolderName;
  } else if (s_datafolder[0] != 0) {
    parent = s_datafolder;
    sub = kDataSub;
  } else {
    dbg_println("no pipe folder: XDG_RUNTIME_DIR is not set and no data folder is known");
    return false;
  }
  u32 want = str_len(parent) + 1 + str_len(sub);
  if (want + 1 > size) {
    dbg_printf_si("pipe folder below %s refused: path longer than %d characters\n", parent, static_cast<i32>(size - 1));
    return false;
  }
  str_concat3(out, parent, "/", sub, size);
  return parent_ours(parent) && folder_ready(out);
}

bool os_pipepath(const char* name, char* out, u32 size) {
  if (!os_pipenamevalid(name)) return false;
  char dir[OS_MAXPATH + 1];
  if (!pipe_folder(dir, sizeof(dir))) return false;
  u32 want = str_len(dir) + 1 + str_len(name) + sizeof(kSuffix) - 1;
  // Refused rather than cut: a cut path names another pipe.
  if (want + 1 > size) {
    dbg_printf_sii("pipe path in %s refused: %d characters, at most %d\n", dir, static_cast<i32>(want),
                   static_cast<i32>(size - 1));
    return false;
  }
  str_concat4(out, dir, "/", name, kSuffix, size);
  return true;
}

static bool make_addr(const char* name, sockaddr_un* sa) {
  memset(sa, 0, sizeof(*sa));
  sa->sun_family = AF_UNIX;
  return os_pipepath(name, sa->sun_path, sizeof(sa->sun_path));
}

static bool same_user(int fd) {
  struct ucred cr;
  socklen_t len = sizeof(cr);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cr, &len) != 0) return false;
  return cr.uid == geteuid();
}

// 1 connected, 0 nobody listening, -1 other failure. The descriptor is
// closed unless connected.
static int connect_unix(const sockaddr_un* sa, int* out) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // A full backlog says EAGAIN on a non-blocking socket; the server takes
  // clients every 10 ms, so a few short retries get through.
  for (int tries = 0;; tries++) {
    if (connect(fd, reinterpret_cast<const sockaddr*>(sa), sizeof(*sa)) == 0) {
      *out = fd;
      return 1;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN && tries < 20) {
      os_sleep(1);
      continue;
    }
    int e = errno;
    close(fd);
    return (e == ENOENT || e == ECONNREFUSED) ? 0 : -1;
  }
}

// The name's socket file while it is being made: the real name plus
// ".<pid in hex>.new", in the same folder (ours alone). Empty when it does not fit.
static void temp_addr(const sockaddr_un* real, sockaddr_un* tmp) {
  *tmp = *real;
  char pid[FMT_FIELDMAX + 1];
  fmt_padhex32(pid, "", static_cast<u32>(getpid()));
  u32 n = str_len(real->sun_path);
  if (n + 1 + str_len(pid) + 4 + 1 > sizeof(tmp->sun_path)) {
    tmp->sun_path[0] = 0;
    return;
  }
  str_concat4(tmp->sun_path, real->sun_path, ".", pid, ".new", sizeof(tmp->sun_path));
}

// The real name from the bound one: cut after the last suffix.
static void real_path(char* path) {
  char* last = nullptr;
  for (char* p = path; (p = strstr(p, kSuffix)) != nullptr; p++) last = p;
  if (last != nullptr) last[sizeof(kSuffix) - 1] = 0;
}

// True when the socket file at sa answers nobody: left by an instance that
// ended without removing it.
static bool stale(const sockaddr_un* sa) {
  int probe = -1;
  int r = connect_unix(sa, &probe);
  if (r == 1) close(probe);
  struct stat st;
  return r == 0 && lstat(sa->sun_path, &st) == 0 && S_ISSOCK(st.st_mode);
}

// Binds fd to sa, replacing a stale socket file there.
static bool bind_or_replace(int fd, const sockaddr_un* sa) {
  if (bind(fd, reinterpret_cast<const sockaddr*>(sa), sizeof(*sa)) == 0) return true;
  if (errno != EADDRINUSE || !stale(sa) || unlink(sa->sun_path) != 0) return false;
  return bind(fd, reinterpret_cast<const sockaddr*>(sa), sizeof(*sa)) == 0;
}

// The socket listens under a temporary name and only then takes its real
// one, as a named pipe is ready the moment it exists: bound under the real
// name first, a client arriving before the listen would be refused and take
// the name for one left behind (an installer would not end the starting
// program; a second instance would replace its socket file).
u64 os_createpipeserver(const char* name) {
  sockaddr_un sa, tmp;
  if (!make_addr(name, &sa)) return 0;
  temp_addr(&sa, &tmp);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  if (tmp.sun_path[0] == 0) {
    // No room for the temporary name: bound under the real one at once.
    if (!bind_or_replace(fd, &sa) || listen(fd, 128) != 0) {
      close(fd);
      return 0;
    }
    return handle_of(fd);
  }
  // A file under the temporary name is left by an earlier process of this
  // pid: ours to replace.
  unlink(tmp.sun_path);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&tmp), sizeof(tmp)) == 0 && listen(fd, 128) == 0;
  if (ok && link(tmp.sun_path, sa.sun_path) != 0)
    ok = errno == EEXIST && stale(&sa) && unlink(sa.sun_path) == 0 && link(tmp.sun_path, sa.sun_path) == 0;
  unlink(tmp.sun_path);
  if (!ok) {
    close(fd);
    return 0;
  }
  return handle_of(fd);
}

void os_closepipeserver(u64 server) {
  if (server == 0) return;
  int fd = fd_of(server);
  sockaddr_un sa;
  socklen_t len = sizeof(sa);
  memset(&sa, 0, sizeof(sa));
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0 && sa.sun_family == AF_UNIX && sa.sun_path[0] != 0) {
    sa.sun_path[sizeof(sa.sun_path) - 1] = 0;
    real_path(sa.sun_path);
    unlink(sa.sun_path);
  }
  close(fd);
}

u64 os_peekpipe(u64 server, u8* ok) {
  if (server == 0) return 0;
  int fd = accept4(fd_of(server), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return 0;
  if (!same_user(fd)) {
    dbg_println("pipe client of another user refused");
    close(fd);
    return 0;
  }
  if (ok != nullptr) *ok = 1;
  return handle_of(fd);
}

u64 os_openpipe(const char* name) {
  sockaddr_un sa;
  if (!make_addr(name, &sa)) return 0;
  int fd = -1;
  if (connect_unix(&sa, &fd) != 1) return 0;
  if (!same_user(fd)) {
    dbg_println("pipe server of another user refused");
    close(fd);
    return 0;
  }
  return handle_of(fd);
}

i32 os_readpipe(u64 h, void* buf, u32 n) {
  if (h == 0) return -1;
  if (n == 0) return -2;
  if (n > 0x7fffffffu) n = 0x7fffffffu;
  ssize_t r = recv(fd_of(h), buf, n, MSG_DONTWAIT);
  if (r > 0) return static_cast<i32>(r);
  if (r == 0) return -1;  // the other end is gone
  return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? -2 : -1;
}

i32 os_writepipe(u64 h, const void* buf, u32 n) {
  if (h == 0) return -2;
  if (n == 0) return 0;
  if (n > 0x7fffffffu) n = 0x7fffffffu;
  ssize_t r = send(fd_of(h), buf, n, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (r >= 0) return static_cast<i32>(r);
  return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : -2;
}

void os_closepipe(u64 h) {
  if (h != 0) close(fd_of(h));
}
