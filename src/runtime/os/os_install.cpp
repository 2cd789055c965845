// os_install: desktop entries and the program's own removal, without a
// shell or a script host: paths go into files and system calls only.
#include "runtime/os/os_install.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/dbg.h"
#include "runtime/os/os_file.h"
#include "runtime/os/os_process.h"
#include "runtime/str.h"

namespace {

// The entry: fixed lines, the name (under 1000 bytes, escapes at most double
// it), three escaped copies of the target (at most 4 x 4 bytes per character
// in Exec, 2 x 4 in TryExec and StartupWMClass), the icon's path (2 x 4),
// the comment and the categories (2 x 4 each).
constexpr u32 kentrymax = 160 + 2 * 1000 + 40 * OS_SHORTCUTPATHMAX + 16 * OS_SHORTCUTTEXTMAX;

struct entrytext {
  char buf[kentrymax];
  u32 len;
};

void add(entrytext* e, const char* s) {
  // Sized for the longest accepted input, so this never drops text.
  while (*s != 0 && e->len < kentrymax) e->buf[e->len++] = *s++;
}

void addchar(entrytext* e, char c) {
  char s[2] = {c, 0};
  add(e, s);
}

u32 chars(const char* s) {
  u32 n = 0;
  for (; *s != 0; s++) n += (static_cast<u8>(*s) & 0xC0) != 0x80;
  return n;
}

bool hascontrol(const char* s) {
  for (; *s != 0; s++)
    if (static_cast<u8>(*s) < 0x20 || *s == 0x7F) return true;
  return false;
}

// A string value: the backslash is the value's own escape, and leading
// blanks would be taken for the space around '='.
void addstring(entrytext* e, const char* s) {
  for (const char* p = s; *p != 0; p++) {
    if (*p == '\\')
      add(e, "\\\\");
    else if (*p == ' ' && p == s)
      add(e, "\\s");
    else
      addchar(e, *p);
  }
}

// The program as one quoted argument of Exec: inside the quotes '"', '`',
// '$' and '\' take a backslash, '%' is doubled (no field code), and then the
// string rule doubles every backslash again.
void addexec(entrytext* e, const char* s) {
  add(e, "\"");
  for (const char* p = s; *p != 0; p++) {
    switch (*p) {
      case '"': add(e, "\\\\\""); break;
      case '`': add(e, "\\\\`"); break;
      case '$': add(e, "\\\\$"); break;
      case '\\': add(e, "\\\\\\\\"); break;
      case '%': add(e, "%%"); break;
      default: addchar(e, *p); break;
    }
  }
  add(e, "\"");
}

bool pathfits(const char* path) { return chars(path) <= OS_SHORTCUTPATHMAX && os_pathok(path); }

bool writeall(int fd, const char* p, u32 n) {
  while (n > 0) {
    ssize_t r = write(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<u32>(r);
  }
  return true;
}

// Writes bytes to temp (a mkostemp pattern in the target's folder) and
// renames it to path; 0, or the system's code of the step that failed.
i32 writeaside(char* temp, const char* path, const void* bytes, u32 n, u32 mode) {
  int fd = mkostemp(temp, O_CLOEXEC);
  if (fd < 0) return errno;
  i32 error = 0;
  if (fchmod(fd, static_cast<mode_t>(mode)) != 0 || !writeall(fd, static_cast<const char*>(bytes), n) || fsync(fd) != 0)
    error = errno != 0 ? errno : EIO;
  if (close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && rename(temp, path) != 0) error = errno;
  if (error != 0) unlink(temp);
  return error;
}

// What failed, as *error when it is asked for; false.
bool failed(i32* error, i32 code) {
  if (error != nullptr) *error = code;
  return false;
}

}  // namespace

bool os_installfile(const char* path, const void* bytes, u32 n, u32 mode, i32* error) {
  if (error != nullptr) *error = 0;
  if (path == nullptr || !os_pathok(path) || hascontrol(path) || (bytes == nullptr && n > 0)) return false;
  char temp[1000];
  str_copy(temp, path, str_maxchars);
  char* slash = str_rchr(temp, '/');
  u32 keep = slash != nullptr ? static_cast<u32>(slash - temp) + 1 : 0;
  temp[keep] = 0;
  str_cat(temp, ".install-XXXXXX");
  if (!os_pathok(temp)) return false;
  i32 code = writeaside(temp, path, bytes, n, mode);
  return code == 0 || failed(error, code);
}

const char* os_installerror(i32 error) {
  const char* text = error > 0 ? strerrordesc_np(error) : nullptr;
  return text != nullptr ? text : "unknown error";
}

// An optional text line: no control character, not too long.
static bool textok(const char* s) { return s == nullptr || (!hascontrol(s) && chars(s) <= OS_SHORTCUTTEXTMAX); }

bool os_createshortcut(memory* m, const char* name, const char* target, const char* folder, const char* icon,
                       const char* comment, const char* categories, i32* error) {
  (void)m;
  if (error != nullptr) *error = 0;
  if (name == nullptr || target == nullptr || folder == nullptr || name[0] == 0 || target[0] == 0 || folder[0] == 0 ||
      str_chr(name, '/') != nullptr || str_equal(name, ".") || str_equal(name, "..") || hascontrol(name) ||
      hascontrol(target) || hascontrol(folder) || !pathfits(target) || !pathfits(folder) ||
      (icon != nullptr && (hascontrol(icon) || !pathfits(icon))) || !textok(comment) || !textok(categories)) {
    dbg_print("shortcut refused: bad name or path\n");
    return false;
  }
  char path[1000];
  char temp[1000];
  str_copy(path, folder, str_maxchars);
  if (!str_endswith(path, "/")) str_cat(path, "/");
  str_copy(temp, path, str_maxchars);
  str_cat(temp, ".entry-XXXXXX");
  bool fits = str_len(path) + str_len(name) + 8 <= str_maxchars && os_pathok(temp);
  str_cat(path, name);
  str_cat(path, ".desktop");
  if (!fits || !os_pathok(path)) {
    dbg_printf_s("shortcut %s refused: path too long\n", name);
    return false;
  }

  entrytext e;
  e.len = 0;
  add(&e, "[Desktop Entry]\nType=Application\nName=");
  addstring(&e, name);
  add(&e, "\nExec=");
  addexec(&e, target);
  add(&e, "\nTryExec=");
  addstring(&e, target);
  if (icon != nullptr) {
    add(&e, "\nIcon=");
    addstring(&e, icon);
  }
  if (comment != nullptr) {
    add(&e, "\nComment=");
    addstring(&e, comment);
  }
  if (categories != nullptr) {
    add(&e, "\nCategories=");
    addstring(&e, categories);
  }
  const char* base = str_rchr(target, '/');
  add(&e, "\nStartupWMClass=");
  addstring(&e, base != nullptr ? base + 1 : target);
  add(&e, "\n");

  // Menus of every user read an entry in a shared folder.
  if (i32 code = writeaside(temp, path, e.buf, e.len, 0644)) {
    dbg_printf_ss("shortcut: cannot write %s: %s\n", path, os_installerror(code));
    return failed(error, code);
  }
  return os_lstattype(path) == OS_LT_FILE;
}

void os_deleteself(memory* m) {
  (void)m;
  char path[1000];
  os_exepath(path);
  struct stat mine, there;
  // The running image, even when its file is gone, against what the path
  // names now: an uninstaller replaced by a new copy must not remove it.
  if (path[0] == 0 || stat("/proc/self/exe", &mine) != 0 || lstat(path, &there) != 0 || mine.st_dev != there.st_dev ||
      mine.st_ino != there.st_ino) {
    dbg_printf_s("deleteself: %s is not this program\n", path);
    return;
  }
  if (unlink(path) != 0) dbg_printf_s("deleteself: cannot remove %s\n", path);
}
