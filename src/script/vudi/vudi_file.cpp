// vudi file: files and folder trees for scripts (compare, copy, delete,
// create, test), the manifest rewrite of an executable, and the conversion of
// a folder's PNG and JPEG pictures into vx3 image files. Paths come from the
// script's p1 and p2 as UTF-8 and are refused, never cut, when too long; the
// tree walks never follow symbolic links.
#include <string.h>

#include "codecs/imagefile.h"
#include "image/image.h"
#include "runtime/dbg.h"
#include "runtime/memory.h"
#include "runtime/os/os_file.h"
#include "runtime/os/os_manifest.h"
#include "runtime/str.h"
#include "script/vudi/vudi.h"
#include "storage/dirlist.h"
#include "storage/fileutil.h"

namespace {

// Folders of the picture conversion are held to this many bytes.
constexpr u32 kfoldermax = 255;

// The executable is read whole, rewritten in memory and written back in
// place (its mode and links stay); a file cut while it was read is left
// alone.
void patchmanifest(rtgrproc* rt, const char* path, const char* name, bool admin) {
  const u32 size = file_size(path);
  u32 len = 0;
  u8* image = reinterpret_cast<u8*>(file_loadlen(rt->mem, path, &len));
  if (image == nullptr) return;
  const bool patched = len == size && (admin ? os_patchmanifestadmin(rt->mem, image, len, name)
                                             : os_patchmanifestinvoker(rt->mem, image, len, name));
  void* h = patched ? file_openhandle(path, OS_OPEN_EXISTING) : nullptr;
  if (h != nullptr) file_writeall(h, image, len);
  file_closehandle(h);
  memory_tfree(rt->mem, image);
}

// One picture: its name from the last slash on, cut at the last dot, with
// ".vx3" in folder to.
void convertone(rtgrproc* rt, const char* from, const char* to, bool png) {
  image im;
  image_init(&im, rt->mem);
  bool loaded = png ? image_loadpng(&im, from) : image_loadjpg(&im, from);
  if (loaded && im.pixels != nullptr) {
    char out[1024];
    const char* slash = nullptr;
    for (const char* s = from; *s != 0; s++)
      if (*s == '/') slash = s;
    const char* name = slash != nullptr ? slash : from;
    u32 n = str_len(to);
    memcpy(out, to, n);
    if (slash == nullptr) out[n++] = '/';
    u32 k = str_len(name);
    for (u32 i = k; i > 0; i--)
      if (name[i - 1] == '.') {
        k = i - 1;
        break;
      }
    memcpy(out + n, name, k);
    memcpy(out + n + k, ".vx3", 5);
    image_savevx3(&im, out);
  }
  image_free(&im);
}

void convertfolder(rtgrproc* rt, const char* from, const char* to) {
  if (str_len(from) > kfoldermax || str_len(to) > kfoldermax) {
    dbg_print("copyconvertfolderimages: folder too long\n");
    return;
  }
  static const char* const patterns[] = {"*.png", "*.jpg", "*.jpeg"};
  dirlist d;
  memset(&d, 0, sizeof d);
  d.mem = rt->mem;
  pool_construct(&d.pool);
  pool_init(&d.pool, rt->mem);
  // Links are left out of the listing: only regular files are converted.
  dirlist_readx(&d, from, 1, 1);
  char* path = memory_getbuf1k(rt->mem);
  if (path != nullptr) {
    for (u32 i = 0; i < 3; i++) {
      // A name that does not fit with the folder is skipped.
      for (i32 found = dirlist_findfilex(&d, 1, patterns[i], path, 512); found != 0;
           found = dirlist_next(&d, DIRLIST_FILE, 1, path, 512))
        convertone(rt, path, to, i == 0);
    }
    memory_releasebuf1k(rt->mem);
  }
  pool_freeall(&d.pool);
}

}  // namespace

bool vudi_path(const vmvar* v, char* out) {
  out[0] = 0;
  if (!vudi_isstring(v)) return false;
  u32 n = 0;
  for (const u16* s = v->text; *s != 0; s++) n += *s < 0x80 ? 1 : *s < 0x800 ? 2 : *s == 0xFFFF ? 0 : 3;
  if (n > VUDI_PATHMAX) {
    dbg_printf_i("text of %d bytes refused\n", static_cast<i32>(n));
    return false;
  }
  str_wtoutf8(v->text, out, VUDI_PATHMAX + 1);
  return true;
}

void vudi_file(rtgrproc* rt, u32 method, vmvar* mb) {
  // Both paths share one scratch buffer.
  char* a = memory_getbuf1k(rt->mem);
  if (a == nullptr) return;
  char* b = a + VUDI_PATHMAX + 1;
  bool hasa = vudi_path(&mb[VM_FILE_P1], a);
  bool hasb = hasa && vudi_path(&mb[VM_FILE_P2], b);
  switch (method) {
    case VF_FILE_COMPARE:
      if (hasb) vudi_setint(&mb[VM_FILE_EQUAL], file_same(rt->mem, a, b) ? 1 : 0);
      break;
    case VF_FILE_COPY:
      if (hasb) vudi_setint(&mb[VM_FILE_OK], file_copy(a, b));
      break;
    case VF_FILE_RMDIR:
      if (hasa) dirlist_deletetree(rt->mem, a);
      break;
    case VF_FILE_MKDIR:
      if (hasa) file_mkdir(a);
      break;
    case VF_FILE_DEL:
      if (hasa) file_delete(a);
      break;
    case VF_FILE_EXISTS:
      if (hasa) vudi_setint(&mb[VM_FILE_OK], file_pathexists(a) ? 1 : 0);
      break;
    case VF_FILE_COMPAREFOLDER:
      if (hasb) vudi_setint(&mb[VM_FILE_EQUAL], dirlist_comparetrees(rt->mem, a, b));
      break;
    case VF_FILE_COPYFOLDER:
      if (hasb) vudi_setint(&mb[VM_FILE_OK], dirlist_copytree(rt->mem, a, b));
      break;
    case VF_FILE_WINEXE_SETADMIN:
    case VF_FILE_WINEXE_SETUSER:
      if (hasb) patchmanifest(rt, a, b, method == VF_FILE_WINEXE_SETADMIN);
      break;
    case VF_FILE_COPYCONVERTFOLDERIMAGES:
      if (hasb) convertfolder(rt, a, b);
      break;
    default: break;
  }
  memory_releasebuf1k(rt->mem);
}
