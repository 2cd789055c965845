// mapfile: mapfile64 (four views of one file) and mappedfile (one whole
// file in one view).
#include "storage/mapfile.h"

#include <string.h>

#include "runtime/dbg.h"
#include "runtime/fmt.h"
#include "runtime/rtctx.h"
#include "storage/fileutil.h"

// Trace lines of this component, written only under the "mapfile64" switch.
template <typename... A>
static void mf_trace(const char* format, A... args) {
  // The switch is tested before any formatting, so with tracing off a call costs one atomic load.
  // Relaxed order is enough because the flag guards no other data.
  if (!g_rt.dbgflags.mapfile64.load(std::memory_order_relaxed)) return;
  char line[DBG_LINESIZE];
  fmt_sprintf(line, DBG_LINESIZE - 1, format, args...);
  dbg_print(line);
}

// Needed before the first open: both open calls start by closing what m holds, and an
// uninitialised file field would be taken for an open handle.
void mapfile64_init(mapfile64* m) { memset(m, 0, sizeof(*m)); }

// Shared by the opens and closes. Teardown runs from the inside out: views, then the mapping, then
// the file they depend on. Zeroing m makes a second close do nothing and keeps a read-only flag
// from leaking into the next open.
static void mapfile64_shut(mapfile64* m) {
  if (m->file) {
    mapfile64_unmapall(m);
    if (m->mapping) {
      mf_trace("%Dmapfile64 close handle=%x\n", static_cast<const void*>(m->file));
      os_closemapping(&m->mapping);
    }
    os_closefile(m->file);
  }
  memset(m, 0, sizeof(*m));
}

// The previous file is closed before the new path is tried, so a failed open leaves m closed, not
// on its old file.
bool mapfile64_open(mapfile64* m, const char* path, u32 size) {
  mapfile64_shut(m);
  mf_trace("%Dmapfile64 open %s size=%u\n", path, static_cast<u64>(size));
  void* h;
  if (file_exists(path)) {
    mf_trace("%Dmapfile64 %s exists\n", path);
    h = os_openfile(path, OS_OPEN_EXISTING);
    if (h) {
      m->size = os_getfilesize(h);
      mf_trace("%Dmapfile64 %s opened, size=%u 0x%x handle=%x\n", path, m->size, m->size, static_cast<const void*>(h));
    }
  } else {
    mf_trace("%Dmapfile64 %s will be created\n", path);
    h = os_openfile(path, OS_OPEN_READWRITE);
    if (!h) {
      mf_trace("%Dmapfile64 error creating %s !!!\n", path);
      return false;
    }
    // One zero byte at the last offset gives the file its size.
    if (size > 0 && os_setfilesize(h, size - 1)) {
      u8 zero = 0;
      os_writefile(h, &zero, 1);
    }
    // Reopening in the existing-file mode lets both branches end with the same kind of handle, and
    // the size is then read back from the file instead of assumed from the argument.
    os_closefile(h);
    h = os_openfile(path, OS_OPEN_EXISTING);
    if (h) {
      m->size = os_getfilesize(h);
      mf_trace("%Dmapfile64 %s created, size=%u 0x%x handle=%x\n", path, m->size, m->size, static_cast<const void*>(h));
    }
  }
  if (!h) {
    mf_trace("%Dmapfile64 error opening %s!!!\n", path);
    return false;
  }
  m->file = h;
  return true;
}

bool mapfile64_openro(mapfile64* m, const char* path) {
  mapfile64_shut(m);
  mf_trace("%Dmapfile64 open %s size=%u\n", path, static_cast<u64>(0));
  void* h = os_openfile(path, OS_OPEN_READ);
  if (!h) {
    mf_trace("%Dmapfile64 error opening %s!!!\n", path);
    return false;
  }
  m->file = h;
  m->size = os_getfilesize(h);
  // Set after the shut above, which zeroes it; every later map call passes it on to choose the
  // kind of view.
  m->readonly = 1;
  return true;
}

static const char* const mf_mappedfmt[4] = {
    "%Dmapfile64 handle=%x mapped %u 0x%x at %x\n",
    "%Dmapfile64 handle=%x mapped1 %u 0x%x at %x\n",
    "%Dmapfile64 handle=%x mapped2 %u 0x%x at %x\n",
    "%Dmapfile64 handle=%x mapped3 %u 0x%x at %x\n",
};
static const char* const mf_unmappedfmt[4] = {
    "%Dmapfile64 handle=%x unmapped\n",
    "%Dmapfile64 handle=%x unmapped1\n",
    "%Dmapfile64 handle=%x unmapped2\n",
    "%Dmapfile64 handle=%x unmapped3\n",
};

// Leaves the file and the mapping alone, so the view can be mapped again. A view that is not
// mapped is skipped, which lets the unmap-all loop visit all four.
static void mapfile64_unmapview(mapfile64* m, u32 i) {
  if (!m->v[i].mapped) return;
  os_unmapfile64(&m->views[i]);
  m->v[i].mapped = 0;
  m->v[i].ptr = nullptr;
}

// The old view goes first, so its pointer is dead even when the new mapping fails. An index above
// 3 is refused before anything is touched.
u8* mapfile64_mapview(mapfile64* m, u32 i, u64 offset, u32 len) {
  if (i > 3) return nullptr;
  if (m->v[i].mapped) {
    mapfile64_unmapview(m, i);
    mf_trace(mf_unmappedfmt[i], static_cast<const void*>(m->file));
  }
  // Offset and size are recorded before the attempt and stay after a failure, so only the mapped
  // flag tells whether they describe a live view.
  m->v[i].offset = offset;
  m->v[i].size = len;
  u8* p = nullptr;
  if (m->file) p = os_mapfile64(m->readonly, m->file, &m->mapping, &m->views[i], offset, len);
  if (!p) {
    dbg_println("error mapping!!");
    return nullptr;
  }
  m->v[i].ptr = p;
  m->v[i].mapped = 1;
  mf_trace(mf_mappedfmt[i], static_cast<const void*>(m->file), static_cast<u64>(len), static_cast<u64>(len), offset);
  return p;
}

u8* mapfile64_map(mapfile64* m, u64 offset, u32 len) { return mapfile64_mapview(m, 0, offset, len); }
u8* mapfile64_map1(mapfile64* m, u64 offset, u32 len) { return mapfile64_mapview(m, 1, offset, len); }
u8* mapfile64_map2(mapfile64* m, u64 offset, u32 len) { return mapfile64_mapview(m, 2, offset, len); }
u8* mapfile64_map3(mapfile64* m, u64 offset, u32 len) { return mapfile64_mapview(m, 3, offset, len); }

void mapfile64_unmap(mapfile64* m) { mapfile64_unmapview(m, 0); }
void mapfile64_unmap1(mapfile64* m) { mapfile64_unmapview(m, 1); }
void mapfile64_unmap2(mapfile64* m) { mapfile64_unmapview(m, 2); }
void mapfile64_unmap3(mapfile64* m) { mapfile64_unmapview(m, 3); }

void mapfile64_unmapall(mapfile64* m) {
  for (u32 i = 0; i < 4; i++) mapfile64_unmapview(m, i);
}

void mapfile64_flush(mapfile64* m) {
  if (m->v[0].mapped) os_flushview(m->mapping, &m->views[0]);
}

void mapfile64_close(mapfile64* m) { mapfile64_shut(m); }
void mapfile64_close2(mapfile64* m) { mapfile64_shut(m); }

void mappedfile_init(mappedfile* mf) { memset(mf, 0, sizeof(*mf)); }

u8* mappedfile_create(mappedfile* mf, const char* path, u32 size) {
  // Rounds up to whole 4096-byte pages: 5000 becomes 8192, two pages, and 0 stays 0. The sum is
  // 64-bit so that sizes near 4 GiB do not wrap to a small number.
  u64 rounded = (static_cast<u64>(size) + 4095) & ~static_cast<u64>(4095);
  // 0xFFFFF000 is the largest multiple of 4096 that fits the 32-bit size field; a larger request
  // is refused with mf unchanged.
  if (rounded > 0xFFFFF000u) return nullptr;
  mf->size = static_cast<u32>(rounded);
  mf->pages = mf->size / 4096;
  mf->file = os_createmappedfile(path, mf->pages, &mf->view, &mf->mapping);
  if (!mf->view) return nullptr;
  // The seek offset is a signed 32-bit value, so sizes above 0x80000000 skip this write and still
  // return the view. For size 5000 the zero byte lands at offset 4999.
  if (size > 0 && size - 1 <= 0x7FFFFFFFu && os_seek(mf->file, static_cast<i32>(size - 1)) == size - 1) {
    u8 zero = 0;
    os_writefile(mf->file, &zero, 1);
  }
  return mf->view;
}

// Overwrites the fields without closing what they held, unlike the mapfile64 opens, so an mf in
// use has to be closed first.
static u8* mappedfile_openmode(mappedfile* mf, const char* path, bool readonly) {
  mf->size = file_size(path);
  // Only the page count is rounded up: a 5000-byte file has size 5000 and 2 pages.
  mf->pages = static_cast<u32>((static_cast<u64>(mf->size) + 4095) / 4096);
  if (readonly)
    mf->file = os_openmappedfile_ro(path, 0, mf->size, &mf->view, &mf->mapping);
  else
    mf->file = os_openmappedfile(path, 0, mf->size, &mf->view, &mf->mapping);
  return mf->view;
}

u8* mappedfile_open(mappedfile* mf, const char* path) { return mappedfile_openmode(mf, path, false); }
u8* mappedfile_openro(mappedfile* mf, const char* path) { return mappedfile_openmode(mf, path, true); }

void mappedfile_close(mappedfile* mf) {
  if (mf->file) os_closemappedfile(mf->file, mf->view, &mf->mapping);
  memset(mf, 0, sizeof(*mf));
}

void mappedfile_close2(mappedfile* mf) { mappedfile_close(mf); }
void mappedfile_close3(mappedfile* mf) { mappedfile_close(mf); }

void mappedfile_closesize(mappedfile* mf, u32 size) {
  // On a closed mf the requested length is not applied to anything.
  if (!mf->file) return;
  os_closemappedfilesize(mf->file, size, mf->view, &mf->mapping);
  // size and pages stay for the caller; the handles are gone, and a later
  // close must not close a descriptor number that has been reused.
  mf->file = nullptr;
  mf->view = nullptr;
  mf->mapping = nullptr;
}
