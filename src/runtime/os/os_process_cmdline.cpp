// Command lines: the Windows C-runtime split that turns the command line we
// build for a child back into its argv, and the program's own arguments.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "runtime/os/os_process.h"

namespace {

struct wordout {
  char* text;
  u32 size;
  u32 used;
  bool overflow;
};

void putc_(wordout* w, char c) {
  if (w->used >= w->size) {
    w->overflow = true;
    return;
  }
  w->text[w->used++] = c;
}

bool isblank_(char c) { return c == ' ' || c == '\t'; }

}  // namespace

i32 os_splitcmdline(const char* line, char* text, u32 textsize, char** argv, i32 argvslots) {
  if (!line || !text || !argv || argvslots < 1 || textsize < 1) return -1;
  wordout w = {text, textsize, 0, false};
  i32 count = 0;
  const char* p = line;

  // The program name: quotes group and vanish, backslashes are plain.
  while (isblank_(*p)) ++p;
  if (*p) {
    if (count + 1 >= argvslots) return -1;
    argv[count++] = text + w.used;
    bool inquote = false;
    while (*p && (inquote || !isblank_(*p))) {
      if (*p == '"')
        inquote = !inquote;
      else
        putc_(&w, *p);
      ++p;
    }
    putc_(&w, 0);
  }

  for (;;) {
    while (isblank_(*p)) ++p;
    if (!*p) break;
    if (count + 1 >= argvslots) return -1;
    argv[count++] = text + w.used;
    bool inquote = false;
    for (;;) {
      bool copy = true;
      u32 slashes = 0;
      while (*p == '\\') {
        ++p;
        ++slashes;
      }
      if (*p == '"') {
        if (slashes % 2 == 0) {
          // "" inside quotes is one literal quote and the group goes on.
          if (inquote && p[1] == '"')
            ++p;
          else {
            copy = false;
            inquote = !inquote;
          }
        }
        slashes /= 2;
      }
      while (slashes--) putc_(&w, '\\');
      if (!*p || (!inquote && isblank_(*p))) break;
      if (copy) putc_(&w, *p);
      ++p;
    }
    putc_(&w, 0);
  }
  if (w.overflow) return -1;
  argv[count] = nullptr;
  return count;
}

i32 os_commandlinefrom(const char* raw, u32 n, char** argv, char* buffer) {
  // The shell has split the line already; only the caps of the caller's
  // storage are left to keep (the array ends with NULL).
  u32 used = 0;
  i32 count = 0;
  u32 i = 0;
  while (i < n && count < OS_CMDLINEARGS - 1) {
    u32 len = 0;
    while (i + len < n && raw[i + len]) ++len;
    if (used + len + 1 > OS_CMDLINETEXT) break;
    for (u32 k = 0; k < len; ++k) buffer[used + k] = raw[i + k];
    buffer[used + len] = 0;
    argv[count++] = buffer + used;
    used += len + 1;
    i += len + 1;
  }
  argv[count] = nullptr;
  return count;
}

i32 os_commandline(char** argv, char* buffer) {
  // /proc/self/cmdline is what the process was started with, independent of
  // whoever ran main; words are separated by NUL bytes.
  argv[0] = nullptr;
  int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  // The raw words go into the caller's buffer and are taken apart in place.
  u32 got = 0;
  while (got < OS_CMDLINETEXT) {
    ssize_t r = read(fd, buffer + got, OS_CMDLINETEXT - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (r == 0) break;
    got += (u32)r;
  }
  close(fd);
  return os_commandlinefrom(buffer, got, argv, buffer);
}
