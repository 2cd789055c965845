// Special folders over the XDG base folders, the executable's path, and the
// computer and user names.
#include <errno.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "runtime/os/os_file.h"
#include "runtime/os/os_process.h"
#include "runtime/str.h"

os_optfunc os_fnshellexecute = {nullptr, "ShellExecuteW", {reinterpret_cast<void*>(&os_shellexecute)}, {0}};
os_optfunc os_fnspecialfolder = {nullptr, "SHGetSpecialFolderPathW", {reinterpret_cast<void*>(&os_appdatafolder)}, {0}};
os_optfunc os_fngetusername = {nullptr, "GetUserNameW", {reinterpret_cast<void*>(&os_username)}, {0}};
os_optfunc os_fncoinitialize = {nullptr, "CoInitializeEx", {reinterpret_cast<void*>(&os_coinitialize)}, {0}};

namespace {

std::atomic<i32> g_adminfortest{-1};

constexpr u32 kfoldermax = 1000;
// The system's program path holds 299 characters.
constexpr u32 kexepathmax = 299;

struct pathbuilder {
  char p[1000];
  u32 len;
  bool ok;
};

void add(pathbuilder* b, const char* s) {
  for (; *s; ++s) {
    if (b->len + 1 >= kfoldermax) {
      b->ok = false;
      return;
    }
    b->p[b->len++] = *s;
  }
  b->p[b->len] = 0;
}

// A folder: its path without the slashes at its end.
bool addfolder(pathbuilder* b, const char* dir) {
  add(b, dir);
  while (b->len > 1 && b->p[b->len - 1] == '/') b->p[--b->len] = 0;
  return b->ok;
}

// The home folder: $HOME when absolute, else the account's.
bool homefolder(pathbuilder* b) {
  const char* home = getenv("HOME");
  if (home && home[0] == '/') return addfolder(b, home);
  struct passwd pw, *res = nullptr;
  char buf[4096];
  if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &res) != 0 || !res || !pw.pw_dir || pw.pw_dir[0] != '/') return false;
  return addfolder(b, pw.pw_dir);
}

// The application data base folder. A relative XDG value has no meaning
// (it would move with the current folder) and is ignored.
bool appdatabase(pathbuilder* b) {
  const char* xdg = getenv("XDG_DATA_HOME");
  if (xdg && xdg[0] == '/') return addfolder(b, xdg);
  if (!homefolder(b)) return false;
  add(b, "/.local/share");
  return b->ok;
}

// The default of every folder but program files: the executable's folder.
void exefolder(char out[1000]) {
  os_exepath(out);
  const char* slash = str_rchr(out, '/');
  if (slash)
    out[slash - out] = 0;
  else
    str_copy(out, ".", str_maxchars);
}

// The shell hands out folders within the path limit only.
void setfolder(char out[1000], const pathbuilder* b) {
  if (b->ok && os_pathok(b->p)) str_copy(out, b->p, str_maxchars);
}

}  // namespace

bool os_isadmin() {
  i32 t = g_adminfortest.load(std::memory_order_relaxed);
  return t >= 0 ? t == 1 : geteuid() == 0;
}

void os_setadminfortest(i32 admin) { g_adminfortest.store(admin, std::memory_order_relaxed); }

void os_appdatafolder(char out[1000]) {
  exefolder(out);
  if (!os_optfunc_available(&os_fnspecialfolder)) return;
  pathbuilder b = {{0}, 0, true};
  if (appdatabase(&b)) setfolder(out, &b);
}

void os_startmenufolder(char out[1000]) {
  exefolder(out);
  if (!os_optfunc_available(&os_fnspecialfolder)) return;
  pathbuilder b = {{0}, 0, true};
  // Root's entries are for every user of the machine.
  if (os_isadmin()) {
    add(&b, "/usr/local/share/applications");
  } else {
    if (!appdatabase(&b)) return;
    add(&b, "/applications");
  }
  setfolder(out, &b);
}

void os_datafolder(char out[1000]) {
  exefolder(out);
  if (!os_optfunc_available(&os_fnspecialfolder)) return;
  pathbuilder b = {{0}, 0, true};
  if (!appdatabase(&b)) return;
  char name[1000];
  os_programname(name);
  add(&b, "/");
  add(&b, name);
  setfolder(out, &b);
}

void os_programfilesfolder(char out[1000]) {
  out[0] = 0;
  if (!os_optfunc_available(&os_fnspecialfolder)) return;
  pathbuilder b = {{0}, 0, true};
  if (os_isadmin()) {
    add(&b, "/opt");
  } else {
    if (!homefolder(&b)) return;
    add(&b, "/.local/opt");
  }
  setfolder(out, &b);
}

// The program name: the executable's file name without its last extension.
void os_programname(char out[1000]) {
  char path[1000];
  os_exepath(path);
  const char* slash = str_rchr(path, '/');
  const char* name = slash ? slash + 1 : "";
  str_copy(out, name, str_maxchars);
  if (const char* dot = str_rchr(out, '.')) out[dot - out] = 0;
}

void os_exepath(char out[1000]) {
  out[0] = 0;
  char buf[1000];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0 || n >= (ssize_t)sizeof buf - 1) return;
  buf[n] = 0;
  // The kernel marks a replaced or removed program file; the path it ran
  // from is still the one the program's folders derive from.
  const char* mark = " (deleted)";
  u32 marklen = str_len(mark);
  struct stat st;
  if ((u32)n > marklen && str_endswith(buf, mark) && stat(buf, &st) != 0) {
    n -= (ssize_t)marklen;
    buf[n] = 0;
  }
  // A cut path would name another file.
  u32 chars = 0;
  for (ssize_t i = 0; i < n; ++i) chars += ((u8)buf[i] & 0xC0) != 0x80;
  if (chars > kexepathmax) return;
  str_copy(out, buf, str_maxchars);
}

const char* os_exesuffix() { return ""; }

void os_computername(char out[50]) {
  char buf[256];
  if (gethostname(buf, sizeof buf) != 0) return;
  buf[sizeof buf - 1] = 0;
  str_copy(out, buf, 49);
}

void os_username(char out[50]) {
  if (!os_optfunc_available(&os_fngetusername)) return;
  struct passwd pw, *res = nullptr;
  char buf[4096];
  if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &res) == 0 && res && pw.pw_name && pw.pw_name[0]) {
    str_copy(out, pw.pw_name, 49);
    return;
  }
  const char* user = getenv("USER");
  if (user && user[0]) str_copy(out, user, 49);
}

void os_coinitialize() {
  // No component model to start here; the flag keeps the missing path real.
  (void)os_optfunc_available(&os_fncoinitialize);
}
