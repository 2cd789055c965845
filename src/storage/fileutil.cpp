// fileutil: whole-file reads and writes, size and existence, file copy.
#include "storage/fileutil.h"

#include <string.h>

#include "runtime/dbg.h"
#include "runtime/fmt.h"
#include "runtime/memory.h"
#include "runtime/os/os_file.h"

// A file that ends before the size it had when it was opened: another
// program cut it while it was read.
static void file_logcut(const char* path, u64 got, u64 size) {
  char line[DBG_LINESIZE];
  fmt_sprintf(line, DBG_LINESIZE, "file %s cut while read: %u of %u bytes\n", path, got, size);
  dbg_print(line);
}

// Reads until n bytes are in or the file ends; the bytes read.
static u32 file_readfull(void* h, u8* buf, u32 n) {
  u32 got = 0;
  while (got < n) {
    u32 r = os_readfile(h, buf + got, n - got);
    if (r == 0) break;
    got += r;
  }
  return got;
}

void file_init(file* f, memory* m) {
  f->mem = m;
  f->handle = nullptr;
}

void file_close(file* f) {
  if (f->handle) {
    os_closefile(f->handle);
    f->handle = nullptr;
  }
}

bool file_writeall(void* h, const void* bytes, u64 n) {
  const u8* p = static_cast<const u8*>(bytes);
  while (n > 0) {
    u32 chunk = n > 0x40000000u ? 0x40000000u : static_cast<u32>(n);
    u32 w = os_writefile(h, p, chunk);
    if (w == 0) return false;
    p += w;
    n -= w;
  }
  return true;
}

bool file_save(file* f, const char* path, const void* bytes, i32 n) {
  file_close(f);
  f->handle = os_openfile(path, OS_OPEN_WRITENEW);
  if (!f->handle) return false;
  bool ok = n > 0 && bytes && file_writeall(f->handle, static_cast<const u8*>(bytes), static_cast<u64>(n));
  file_close(f);
  return ok;
}

char* file_loadlen(memory* m, const char* path, u32* len) {
  if (len) *len = 0;
  void* h = os_openfile(path, OS_OPEN_READ);
  if (!h) return nullptr;
  u64 size = os_getfilesize(h);
  os_seek(h, 0);
  // The block is size + 1 bytes with a 32-bit size.
  if (size < 1 || size >= 0xFFFFF000u) {
    os_closefile(h);
    return nullptr;
  }
  char* buf = static_cast<char*>(memory_tmalloc(m, static_cast<u32>(size) + 1));
  if (!buf) {
    os_closefile(h);
    return nullptr;
  }
  u32 got = file_readfull(h, reinterpret_cast<u8*>(buf), static_cast<u32>(size));
  os_closefile(h);
  // A file cut after its size was taken: the bytes read are all there is,
  // and the rest of the block holds whatever an earlier user left in it.
  if (got < size) file_logcut(path, got, size);
  buf[got] = 0;
  if (len) *len = got;
  if (got == 0) {
    memory_tfree(m, buf);
    return nullptr;
  }
  return buf;
}

char* file_load(memory* m, const char* path) { return file_loadlen(m, path, nullptr); }

u32 file_read(const char* path, void* buf, u32 n) {
  void* h = os_openfile(path, OS_OPEN_READ);
  if (!h) return 0;
  u32 r;
  if (n > 0) {
    r = os_readfile(h, buf, n);
  } else {
    u64 size = os_getfilesize(h);
    os_seek(h, 0);
    r = size < 0xFFFFFFFFu ? os_readfile(h, buf, static_cast<u32>(size)) : 0;
    static_cast<char*>(buf)[r] = 0;
  }
  os_closefile(h);
  return r;
}

bool file_write(const char* path, const void* bytes, u32 n) {
  if (n == 0 && bytes) n = static_cast<u32>(strlen(static_cast<const char*>(bytes)));
  void* h = os_openfile(path, OS_OPEN_WRITENEW);
  if (!h) return false;
  // Nothing to write leaves an empty file, which is what was asked for.
  bool ok = n == 0 || (bytes && file_writeall(h, static_cast<const u8*>(bytes), n));
  os_closefile(h);
  return ok;
}

bool file_putinplace(const char* aside, const char* path) {
  void* h = os_openfile(aside, OS_OPEN_EXISTING);
  bool ok = h && os_syncfile(h);
  os_closefile(h);
  if (!ok || !os_renamefile(aside, path)) return false;
  // The rename is done; a failed folder sync only leaves it less certain to
  // survive a power cut, which the next write repeats.
  os_syncfolder(path);
  return true;
}

bool file_replace(const char* path, const void* bytes, u32 n) {
  char aside[1000];
  size_t len = strnlen(path, sizeof aside);
  if (len + 5 > sizeof aside) return false;
  memcpy(aside, path, len);
  memcpy(aside + len, ".new", 5);
  void* h = os_openfile(aside, OS_OPEN_WRITENEW);
  if (!h) return false;
  bool ok = (n == 0 || (bytes && file_writeall(h, bytes, n)));
  os_closefile(h);
  if (ok && file_putinplace(aside, path)) return true;
  os_deletefile(aside);
  return false;
}

void file_writehandle(void* h, const void* bytes, i32 n) {
  if (h && bytes && n > 0) file_writeall(h, static_cast<const u8*>(bytes), static_cast<u64>(n));
}

u32 file_size(const char* path) {
  void* h = os_openfile(path, OS_OPEN_READ);
  if (!h) return 0;
  u64 size = os_getfilesize(h);
  os_closefile(h);
  return static_cast<u32>(size);
}

bool file_exists(const char* path) {
  void* h = os_openfile(path, OS_OPEN_READ);
  if (!h) return false;
  os_closefile(h);
  return true;
}

bool file_pathexists(const char* path) { return os_exists(path); }

bool file_delete(const char* path) { return os_deletefile(path); }

bool file_mkdir(const char* path) { return os_mkdir(path); }

bool file_mkdirs(const char* path) { return file_mkdirs(path, 0); }

bool file_mkdirs(const char* path, u32 mode) {
  char part[1000];
  if (path == nullptr) return false;
  u32 n = static_cast<u32>(strnlen(path, sizeof part));
  if (n == 0 || n >= sizeof part) return false;
  memcpy(part, path, n + 1);
  auto make = [mode](const char* p) { return mode != 0 ? os_mkdirmode(p, mode) : os_mkdir(p); };
  for (u32 i = 1; i < n; i++) {
    if (part[i] != '/') continue;
    part[i] = 0;
    make(part);
    part[i] = '/';
  }
  make(part);
  return os_lstattype(part) == OS_LT_DIR;
}

bool file_rmdir(const char* path) { return os_rmdir(path); }

void* file_openhandle(const char* path, i32 mode) { return os_openfile(path, mode); }

void file_closehandle(void* h) { os_closefile(h); }

// A compare's reads: large, so that comparing large files costs what
// reading them costs.
enum : u32 { FILE_SAMECHUNK = 65536 };

bool file_same(memory* m, const char* a, const char* b) {
  void* ha = os_openfile(a, OS_OPEN_READ);
  void* hb = ha ? os_openfile(b, OS_OPEN_READ) : nullptr;
  const u64 size = hb ? os_getfilesize(ha) : 0;
  bool same = size != 0 && os_getfilesize(hb) == size && os_seek(ha, 0) == 0 && os_seek(hb, 0) == 0;
  u8* ca = same ? static_cast<u8*>(memory_tmalloc(m, 2 * FILE_SAMECHUNK)) : nullptr;
  u8* cb = ca != nullptr ? ca + FILE_SAMECHUNK : nullptr;
  same = same && ca != nullptr;
  for (u64 at = 0; same && at < size; at += FILE_SAMECHUNK) {
    const u32 want = size - at < FILE_SAMECHUNK ? static_cast<u32>(size - at) : FILE_SAMECHUNK;
    const u32 ra = file_readfull(ha, ca, want), rb = file_readfull(hb, cb, want);
    if (ra < want) file_logcut(a, at + ra, size);
    if (rb < want) file_logcut(b, at + rb, size);
    same = ra == want && rb == want && memcmp(ca, cb, want) == 0;
  }
  if (ca != nullptr) memory_tfree(m, ca);
  os_closefile(hb);
  os_closefile(ha);
  return same;
}

i32 file_copy(const char* src, const char* dst) {
  void* in = os_openfile(src, OS_OPEN_READ);
  const u64 size = in ? os_getfilesize(in) : 0;
  // The destination is not truncated when opened but cut to the copied
  // length at the end, so that a file copied onto itself keeps its bytes.
  void* out = size != 0 && os_seek(in, 0) == 0 ? os_openfile(dst, OS_OPEN_READWRITE) : nullptr;
  if (!out) {
    os_closefile(in);
    return 0;
  }
  // On the stack: threads of this system have 64 KB stacks.
  u8 chunk[8192];
  u64 done = 0;
  bool ok = true;
  while (done < size) {
    const u32 want = size - done < sizeof chunk ? static_cast<u32>(size - done) : sizeof chunk;
    const u32 r = file_readfull(in, chunk, want);
    if (r != 0 && !file_writeall(out, chunk, r)) {
      ok = false;
      break;
    }
    done += r;
    if (r < want) break;
  }
  os_closefile(in);
  // A source cut while it was read gives a copy of what it still held.
  if (ok && done < size) file_logcut(src, done, size);
  ok = ok && done != 0 && os_setfilesize(out, done);
  os_closefile(out);
  return ok ? 1 : 0;
}
