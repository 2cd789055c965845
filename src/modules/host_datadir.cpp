// host: a thread's data folder.
#include <string.h>

#include "modules/appctx.h"
#include "modules/host.h"
#include "runtime/dbg.h"
#include "runtime/memory.h"
#include "runtime/os/os_entry.h"
#include "runtime/os/os_file.h"
#include "runtime/os/os_process.h"
#include "runtime/str.h"
#include "storage/fileutil.h"

bool host_siblingfolder(const char* datafolder, const char* name, char out[1000]) {
  u32 len = static_cast<u32>(strnlen(datafolder, 1000));
  u32 namelen = static_cast<u32>(strnlen(name, 1000));
  if (len >= 1000 || namelen >= 1000) return false;
  const char* slash = strrchr(datafolder, '/');
  u32 keep;
  bool addslash = false;
  if (!slash) {
    keep = len;
    addslash = true;
  } else {
    keep = static_cast<u32>(slash - datafolder) + 1;
    // A dot-folder's sibling is a dot-folder too.
    if (slash[1] == '.') keep++;
  }
  if (keep + (addslash ? 1 : 0) + namelen > 999) return false;
  memcpy(out, datafolder, keep);
  if (addslash) out[keep++] = '/';
  memcpy(out + keep, name, namelen);
  out[keep + namelen] = 0;
  return true;
}

static void host_takedatadir(hostthread* t, const char* path) {
  t->datadir = memory_strdup(t->mem, path);
  // The folders above the data folder may be missing too. The folder itself
  // holds the settings, the lamps and the logs: this user's alone, an older
  // one's too.
  file_mkdirs(t->datadir);
  if (t->datadir != nullptr && !os_privatefolder(t->datadir))
    dbg_printf_s("data folder %s is not this user's own (a link, or another user's): left as it is\n", t->datadir);
  os_chdir(t->datadir);
  if (t == &g_app.mainthread) os_setcrashfolder(t->datadir);
}

void host_usedatadir(hostthread* t) {
  char path[1000];
  os_datafolder(path);
  host_takedatadir(t, path);
}

void host_setdatadir(hostthread* t, const char* name) {
  char base[1000];
  char path[1000];
  os_datafolder(base);
  if (!host_siblingfolder(base, name, path)) {
    dbg_printf_s("data folder name too long: %s\n", name);
    return;
  }
  host_takedatadir(t, path);
}

void host_setdatadirmain(const char* name) { host_setdatadir(&g_app.mainthread, name); }
