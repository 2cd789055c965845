// Child processes on three pipes, and finding a program by name.
#include "runtime/os/os_process.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "runtime/dbg.h"
#include "runtime/memory.h"
#include "runtime/os/os_file.h"
#include "runtime/str.h"

extern char** environ;

namespace {

constexpr u32 kpipesize = 262144;
// Paths handled here fit a 1000-byte program-path buffer.
constexpr u32 kpathmax = 1000;

void closeend(i32* h) {
  if (*h) close(*h - 1);
  *h = 0;
}

void closeends(osprocess* p) {
  closeend(&p->stdinwrite);
  closeend(&p->stdoutwrite);
  closeend(&p->stderrwrite);
  closeend(&p->stdinread);
  closeend(&p->stdoutread);
  closeend(&p->stderrread);
}

// A path that the file layer could not turn into a native path names
// nothing: a network path ("//host") or one over the path limit.
bool pathusable(const char* path) { return path && path[0] && str_len(path) < kpathmax && os_pathok(path); }

bool isprogram(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISREG(st.st_mode) && access(path, X_OK) == 0;
}

u32 statuscode(int st) {
  if (WIFEXITED(st)) return (u32)WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128u + (u32)WTERMSIG(st);
  return 255;
}

pid_t waitchild(pid_t pid, int* st, int flags) {
  for (;;) {
    pid_t r = waitpid(pid, st, flags);
    if (r >= 0 || errno != EINTR) return r;
  }
}

struct linebuilder {
  char* p;
  u32 len;
  u32 cap;
  bool ok;
};

void addtext(linebuilder* b, const char* s) {
  while (*s) {
    if (b->len + 1 >= b->cap) {
      b->ok = false;
      return;
    }
    b->p[b->len++] = *s++;
  }
  b->p[b->len] = 0;
}

// Children get default signal handling and an empty mask, whatever this
// process ignores (SIGPIPE) or blocks.
void initspawnattr(posix_spawnattr_t* attr, short extraflags) {
  posix_spawnattr_init(attr);
  sigset_t none, deflt;
  sigemptyset(&none);
  sigemptyset(&deflt);
  sigaddset(&deflt, SIGPIPE);
  posix_spawnattr_setsigmask(attr, &none);
  posix_spawnattr_setsigdefault(attr, &deflt);
  posix_spawnattr_setflags(attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extraflags);
}

std::atomic<u8> trimmed{0};

}  // namespace

bool os_startprocess(const char* exe, const char* const* argv, osprocess* out, memory* m) {
  *out = osprocess{};
  if (!trimmed.exchange(1)) os_trimworkingset();
  // A quote cannot be part of a quoted program name on the command line.
  if (!pathusable(exe) || str_chr(exe, '"')) return false;

  int fds[3][2];
  i32 made = 0;
  for (; made < 3; ++made) {
    if (pipe2(fds[made], O_CLOEXEC) != 0) break;
    fcntl(fds[made][0], F_SETPIPE_SZ, (int)kpipesize);  // a smaller pipe only slows the child
  }
  if (made == 3) {
    out->stdinread = fds[0][0] + 1;
    out->stdinwrite = fds[0][1] + 1;
    out->stdoutread = fds[1][0] + 1;
    out->stdoutwrite = fds[1][1] + 1;
    out->stderrread = fds[2][0] + 1;
    out->stderrwrite = fds[2][1] + 1;
  } else {
    for (i32 i = 0; i < made; ++i) {
      close(fds[i][0]);
      close(fds[i][1]);
    }
    return false;
  }
  fcntl(out->stdoutread - 1, F_SETFL, fcntl(out->stdoutread - 1, F_GETFL) | O_NONBLOCK);
  fcntl(out->stderrread - 1, F_SETFL, fcntl(out->stderrread - 1, F_GETFL) | O_NONBLOCK);

  // The command line a Windows child would get, then its argv.
  char* line = static_cast<char*>(memory_tmalloc(m, OS_CMDLINEMAX));
  linebuilder b = {line, 0, OS_CMDLINEMAX, true};
  line[0] = 0;
  addtext(&b, "\"");
  addtext(&b, exe);
  addtext(&b, "\"");
  for (i32 i = 1; argv && argv[i]; ++i) {
    addtext(&b, " ");
    addtext(&b, argv[i]);
  }
  pid_t pid = 0;
  int rc = -1;
  if (b.ok) {
    u32 textsize = b.len + 1;
    i32 slots = (i32)(b.len / 2 + 2);
    u32 textbytes = (textsize + 7) & ~7u;
    char* block = static_cast<char*>(memory_tmalloc(m, textbytes + (u32)slots * (u32)sizeof(char*)));
    char** childargv = reinterpret_cast<char**>(block + textbytes);
    if (os_splitcmdline(line, block, textsize, childargv, slots) > 0) {
      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      posix_spawn_file_actions_adddup2(&fa, out->stdinread - 1, 0);
      posix_spawn_file_actions_adddup2(&fa, out->stdoutwrite - 1, 1);
      posix_spawn_file_actions_adddup2(&fa, out->stderrwrite - 1, 2);
      posix_spawnattr_t attr;
      initspawnattr(&attr, 0);
      rc = posix_spawn(&pid, exe, &fa, &attr, childargv, environ);
      posix_spawnattr_destroy(&attr);
      posix_spawn_file_actions_destroy(&fa);
    }
    memory_tfree(m, block);
  }
  memory_tfree(m, line);

  if (rc != 0) {
    dbg_printf_si("os_startprocess %s failed err=%d\n", exe, rc);
    closeends(out);
    *out = osprocess{};
    return false;
  }
  // The child holds its own copies; ours would only keep the pipes from
  // reporting the child's end.
  closeend(&out->stdinread);
  closeend(&out->stdoutwrite);
  closeend(&out->stderrwrite);
  out->process = pid;
  out->processid = (u32)pid;
  return true;
}

static i32 readend(i32 h, void* buf, u32 n) {
  if (!h || !buf || n == 0) return 0;
  for (;;) {
    ssize_t r = read(h - 1, buf, n);
    if (r > 0) return (i32)r;
    if (r < 0 && errno == EINTR) continue;
    return 0;  // nothing waiting, or the child closed its end
  }
}

i32 os_readstdout(osprocess* p, void* buf, u32 n) { return readend(p->stdoutread, buf, n); }

i32 os_readstderr(osprocess* p, void* buf, u32 n) { return readend(p->stderrread, buf, n); }

bool os_exitcode(osprocess* p, u32* code) {
  if (!p->process) return false;
  if (!p->reaped) {
    int st = 0;
    pid_t r = waitchild(p->process, &st, WNOHANG);
    if (r == 0) {
      *code = OS_STILLACTIVE;
      return false;
    }
    p->reaped = 1;
    // ECHILD: something else collected it; the outcome is unknown.
    p->status = r == p->process ? statuscode(st) : 255;
  }
  *code = p->status;
  return true;
}

void os_terminateprocess(osprocess* p) {
  if (!p->process || p->reaped) return;
  kill(p->process, SIGKILL);
  int st = 0;
  pid_t r = waitchild(p->process, &st, 0);
  p->reaped = 1;
  // Our own kill ends the child with the code the caller asked for (0); a
  // child that had already ended keeps its own.
  if (r == p->process && !(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL))
    p->status = statuscode(st);
  else
    p->status = 0;
}

void os_closeprocess(osprocess* p) {
  closeends(p);
  os_terminateprocess(p);
  *p = osprocess{};
}

// Candidate "dir/name" into out when it fits and is a program.
static bool trycandidate(const char* dir, u32 dirlen, const char* name, char out[1000]) {
  const char* suffix = os_exesuffix();
  if (dirlen + 1 + str_len(name) + str_len(suffix) >= kpathmax) return false;
  char path[kpathmax];
  u32 n = 0;
  for (u32 i = 0; i < dirlen; ++i) path[n++] = dir[i];
  path[n++] = '/';
  for (const char* s = name; *s; ++s) path[n++] = *s;
  for (const char* s = suffix; *s; ++s) path[n++] = *s;
  path[n] = 0;
  if (!os_pathok(path) || !isprogram(path)) return false;
  str_copy(out, path, str_maxchars);
  return true;
}

// The first program called name on the search path (absolute entries only).
static bool findonpath(const char* name, char out[1000]) {
  out[0] = 0;
  const char* path = getenv("PATH");
  if (!path) path = "/usr/local/bin:/usr/bin:/bin";
  while (*path) {
    const char* end = path;
    while (*end && *end != ':') ++end;
    if (path[0] == '/' && trycandidate(path, (u32)(end - path), name, out)) return true;
    path = *end ? end + 1 : end;
  }
  return false;
}

bool os_findexecutable(const char* name, char out[1000]) {
  out[0] = 0;
  if (!name || !name[0]) return false;
  char exe[1000];
  os_exepath(exe);
  const char* slash = str_rchr(exe, '/');
  if (slash) {
    char bin[1000];
    u32 dirlen = (u32)(slash - exe);
    for (u32 i = 0; i < dirlen; ++i) bin[i] = exe[i];
    str_copy(bin + dirlen, "/bin", 4);
    if (trycandidate(bin, dirlen + 4, name, out)) return true;
  }
  return findonpath(name, out);
}

static void* reapchild(void* arg) {
  int st;
  waitchild((pid_t)(intptr_t)arg, &st, 0);
  return nullptr;
}

bool os_shellexecute(const char* path, const char* params) {
  if (!os_optfunc_available(&os_fnshellexecute)) return false;
  if (!pathusable(path) || str_chr(path, '"')) return false;
  struct stat st;
  if (stat(path, &st) != 0) return false;

  // The child starts in the file's folder, so a relative name is made
  // absolute first: afterwards it would name something else.
  char full[kpathmax];
  if (path[0] == '/') {
    str_copy(full, path, kpathmax - 1);
  } else {
    if (!getcwd(full, sizeof full)) return false;
    u32 n = str_len(full);
    if (n + 1 + str_len(path) >= kpathmax) return false;
    full[n] = '/';
    str_copy(full + n + 1, path, kpathmax - 2 - n);
    if (!os_pathok(full)) return false;
  }
  char folder[kpathmax];
  u32 cut = (u32)(str_rchr(full, '/') - full);
  str_copy(folder, full, cut ? cut : 1);

  // A program gets the parameters as its command line tail, split as a
  // Windows program would split it; anything else goes to the opener.
  char line[8192];
  char text[8192];
  char* argv[1024];
  char opener[1000];
  if (S_ISREG(st.st_mode) && access(full, X_OK) == 0) {
    linebuilder b = {line, 0, sizeof line, true};
    addtext(&b, "\"");
    addtext(&b, full);
    addtext(&b, "\"");
    if (params && params[0]) {
      addtext(&b, " ");
      addtext(&b, params);
    }
    if (!b.ok || os_splitcmdline(line, text, sizeof text, argv, 1024) < 1) return false;
    argv[0] = full;
  } else {
    if (!findonpath("xdg-open", opener)) {
      dbg_printf_s("os_shellexecute: no xdg-open, %s not opened\n", full);
      return false;
    }
    argv[0] = opener;
    argv[1] = full;
    argv[2] = nullptr;
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addchdir_np(&fa, folder);
  posix_spawnattr_t attr;
  initspawnattr(&attr, POSIX_SPAWN_SETSID);  // the opened program outlives us
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &fa, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    dbg_printf_si("os_shellexecute %s failed err=%d\n", argv[0], rc);
    return false;
  }

  // Nobody waits for the opened program; a detached thread collects it so
  // that it leaves no zombie.
  pthread_t t;
  pthread_attr_t ta;
  pthread_attr_init(&ta);
  pthread_attr_setdetachstate(&ta, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&ta, 65536);
  pthread_create(&t, &ta, reapchild, (void*)(intptr_t)pid);
  pthread_attr_destroy(&ta);
  return true;
}

bool os_shellopen(const char* path) { return os_shellexecute(path, ""); }
