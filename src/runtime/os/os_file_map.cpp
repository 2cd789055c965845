// os_file: memory mapping over mmap. A mapping handle is a small record of
// the length the mapping covers; views are mmap'ed at page-aligned offsets.
#include <errno.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "runtime/dbg.h"
#include "runtime/os/os_faults.h"
#include "runtime/os/os_file.h"
#include "runtime/os/os_system.h"

struct osmapping {
  u64 length;  // what the mapping covers; views past it are refused
  u8 readonly;
  u8* viewbase;  // the whole-file view of the os_*mappedfile calls
  u64 viewlen;
};

static std::atomic<u8> os_mapretrywait{1};

void os_file_setretrywait(bool wait) { os_mapretrywait.store(wait ? 1 : 0); }

static void os_mapwait() {
  if (os_mapretrywait.load()) os_sleep(1);
}

// size 0 covers the file's current length. A writable mapping longer than
// the file lengthens it (never shortens); a read-only one cannot.
static osmapping* os_newmapping(int fd, u64 size, u8 readonly) {
  struct stat st;
  if (fstat(fd, &st) != 0) return nullptr;
  u64 cur = static_cast<u64>(st.st_size);
  u64 len = size ? size : cur;
  if (len == 0 || (len > cur && readonly)) {
    errno = EINVAL;
    return nullptr;
  }
  if (len > cur && ftruncate(fd, static_cast<off_t>(len)) != 0) return nullptr;
  osmapping* m = static_cast<osmapping*>(calloc(1, sizeof(osmapping)));
  if (!m) {
    errno = ENOMEM;
    return nullptr;
  }
  m->length = len;
  m->readonly = readonly;
  return m;
}

// One view: offset anywhere, size 0 = to the end of the mapping. Returns
// the address of offset; base and maplen are what munmap needs.
static u8* os_mapview(int fd, osmapping* m, u8 readonly, u64 offset, u64 size, u8** base, u64* maplen) {
  if (!m) {
    errno = EBADF;
    return nullptr;
  }
  if (!readonly && m->readonly) {
    errno = EACCES;
    return nullptr;
  }
  if (offset >= m->length) {
    errno = EINVAL;
    return nullptr;
  }
  u64 len = size ? size : m->length - offset;
  // Pages past the end of the file fault on first touch, so a view must lie
  // inside both the mapping and the file as it is now.
  struct stat st;
  if (len > m->length - offset || fstat(fd, &st) != 0 || offset + len > static_cast<u64>(st.st_size)) {
    errno = EINVAL;
    return nullptr;
  }
  u64 delta = offset & (OS_PAGESIZE - 1);
  int prot = readonly ? PROT_READ : PROT_READ | PROT_WRITE;
  void* p = mmap(nullptr, len + delta, prot, MAP_SHARED, fd, static_cast<off_t>(offset - delta));
  if (p == MAP_FAILED) return nullptr;
  *base = static_cast<u8*>(p);
  *maplen = len + delta;
  return static_cast<u8*>(p) + delta;
}

// The whole-file mappings: one mapping, one view, up to 10 attempts while
// the failure is one that may pass (no memory or address space for now);
// a failure is logged once, with the last attempt's errno.
static void* os_mapwhole(const char* path, i32 mode, u8 readonly, u64 mapsize, u64 offset, u8** view, void** mapping,
                         const char* errline) {
  *view = nullptr;
  *mapping = nullptr;
  void* h = os_openfile(path, mode);
  if (!h) return nullptr;
  int fd = os_fd(h);
  osmapping* m = os_newmapping(fd, mapsize, readonly);
  int err = errno;
  u8* p = nullptr;
  u8* base = nullptr;
  u64 len = 0;
  for (int i = 0; m != nullptr && i < 10; i++) {
    p = os_mapview(fd, m, readonly, offset, 0, &base, &len);
    if (p) break;
    err = errno;
    if (err != ENOMEM && err != EAGAIN) break;
    os_mapwait();
  }
  if (!p) dbg_printf_i(errline, err);
  if (p) {
    m->viewbase = base;
    m->viewlen = len;
    // The test hook of a file cut under its reader: another program cuts
    // the file to half its length, down to a whole page, once it is mapped,
    // so that every byte of the view past the cut lies on a page that is gone.
    if (os_fault_hit(OS_FAULT_CUT) &&
        truncate(path, static_cast<off_t>((m->length / 2) & ~static_cast<u64>(OS_PAGESIZE - 1))) != 0)
      dbg_printf_i("os cut hook err=%d\n", errno);
  }
  *view = p;
  *mapping = m;
  return h;
}

void* os_createmappedfile(const char* path, u32 pages, u8** view, void** mapping) {
  return os_mapwhole(path, OS_OPEN_READWRITE, 0, static_cast<u64>(pages) * OS_PAGESIZE, 0, view, mapping,
                     "os_createmappedfile err=%d\n");
}

void* os_openmappedfile_ro(const char* path, u32 offset, u32 size, u8** view, void** mapping) {
  return os_mapwhole(path, OS_OPEN_READ, 1, size, offset, view, mapping, "os_openmappedfile_ro err=%d\n");
}

void* os_openmappedfile(const char* path, u32 offset, u32 size, u8** view, void** mapping) {
  return os_mapwhole(path, OS_OPEN_EXISTING, 0, size, offset, view, mapping, "os_openmappedfile err=%d\n");
}

static void os_unmapwhole(void** mapping, bool flush) {
  osmapping* m = mapping ? static_cast<osmapping*>(*mapping) : nullptr;
  if (!m || !m->viewbase) return;
  if (flush) msync(m->viewbase, m->viewlen, MS_SYNC);
  munmap(m->viewbase, m->viewlen);
  m->viewbase = nullptr;
  m->viewlen = 0;
}

void os_closemappedfile(void* file, void*, void** mapping) {
  os_unmapwhole(mapping, true);
  os_closemapping(mapping);
  os_closefile(file);
}

void os_closemappedfilesize(void* file, u32 size, void*, void** mapping) {
  os_unmapwhole(mapping, false);
  os_closemapping(mapping);
  if (file) {
    if (size == 0xFFFFFFFFu)
      os_getfilesize(file);
    else
      os_setfilesize(file, size);
  }
  os_closefile(file);
}

u8* os_mapfile64(u8 readonly, void* file, void** mapping, osview* v, u64 offset, u32 size) {
  int fd = os_fd(file);
  int merr = 0;
  if (!*mapping) {
    *mapping = file ? os_newmapping(fd, 0, readonly) : nullptr;
    merr = file ? errno : EBADF;
  }
  osmapping* m = static_cast<osmapping*>(*mapping);
  u8* p = nullptr;
  u8* base = nullptr;
  u64 len = 0;
  int err = 0;
  for (int i = 0; i < 1000; i++) {
    // osview holds a 32-bit size, so "to the end" must fit in it.
    if (m && size == 0 && offset < m->length && m->length - offset > 0xFFFFFFFFu) {
      errno = EINVAL;
    } else {
      p = os_mapview(fd, m, readonly, offset, size, &base, &len);
      if (p) break;
    }
    err = m ? errno : merr;
    os_mapwait();
  }
  if (!p) {
    dbg_printf_i("os_mapfile64 err=%x ", err);
    dbg_printf_l("offs=%x ", offset);
    dbg_printf_i("s=%x ", static_cast<i32>(size));
    dbg_printf_i("ro=%d ", readonly);
    dbg_printf_p("f->map=%x ", *mapping);
    dbg_printf_p("h=%x ", file);
    dbg_print("\n");
    dbg_dumpmem(v, static_cast<i32>(sizeof(osview)));
    dbg_dumpmem(mapping, static_cast<i32>(sizeof(void*)));
  }
  v->file = file;
  v->view = p;
  v->size = p ? static_cast<u32>(len - (offset & (OS_PAGESIZE - 1))) : size;
  v->offset = offset;
  return p;
}

void os_flushview(void*, osview* v) {
  if (!v || !v->view) return;
  u64 delta = v->offset & (OS_PAGESIZE - 1);
  msync(v->view - delta, v->size + delta, MS_SYNC);
}

void os_unmapfile64(osview* v) {
  if (!v || !v->view) return;
  u64 delta = v->offset & (OS_PAGESIZE - 1);
  u8* base = v->view - delta;
  u64 len = v->size + delta;
  msync(base, len, MS_SYNC);
  // The record forgets the view once it is gone: a second unmap of the
  // same range could take down whatever was mapped there since.
  if (munmap(base, len) == 0) {
    v->view = nullptr;
    return;
  }
  dbg_printf_i("error unmapfile64 %x\n", errno);
  for (int i = 0; i < 1000; i++) {
    os_mapwait();
    if (munmap(base, len) == 0) {
      v->view = nullptr;
      return;
    }
  }
}

void os_closemapping(void** mapping) {
  if (!mapping || !*mapping) return;
  free(*mapping);
  *mapping = nullptr;
}
