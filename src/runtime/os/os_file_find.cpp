// os_file: folder listings over opendir/readdir.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/os/os_file.h"

// Handle 1 stands for the drive listing elsewhere; it never comes from
// os_findfirst here but stays harmless when passed in.
static bool os_findreal(void* h) { return reinterpret_cast<uintptr_t>(h) >= 2; }

void* os_findfirst(const char* folder, osfind* f) {
  if (!f || !os_pathok(folder)) return nullptr;
  size_t n = strlen(folder);
  if (n == 0 || folder[n - 1] != '/') return nullptr;
  // A trailing '/' makes open resolve a final symbolic link even with
  // O_NOFOLLOW, so the link test needs the path without it.
  char path[4 * OS_MAXPATH + 2];
  memcpy(path, folder, n + 1);
  while (n > 1 && path[n - 1] == '/') path[--n] = 0;
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  if (f->nofollow) flags |= O_NOFOLLOW;
  int fd;
  do {
    fd = open(path, flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;
  DIR* d = fdopendir(fd);
  if (!d) {
    close(fd);
    return nullptr;
  }
  f->started = 0;
  f->islink = 0;
  return d;
}

i32 os_findnext(void* h, char* name, osfind* f, u32 cap) {
  if (!os_findreal(h) || !name || !f) return 0;
  DIR* d = static_cast<DIR*>(h);
  for (;;) {
    struct dirent* e = readdir(d);
    if (!e) return 0;
    size_t n = strlen(e->d_name);
    if (n + 1 > cap) continue;  // a cut name would name another file
    i32 type = 1;
    u8 link = 0;
    switch (e->d_type) {
      case DT_DIR: type = 2; break;
      case DT_LNK: link = 1; break;
      case DT_UNKNOWN: {
        struct stat st;
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
          if (S_ISDIR(st.st_mode))
            type = 2;
          else if (S_ISLNK(st.st_mode))
            link = 1;
        }
        break;
      }
      default: break;
    }
    memcpy(name, e->d_name, n + 1);
    f->started = 1;
    f->islink = link;
    return type;
  }
}

void os_findclose(void* h) {
  if (os_findreal(h)) closedir(static_cast<DIR*>(h));
}
