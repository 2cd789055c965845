// vudi: text objects: an archive text, its lines, and the text written as a
// PDF file in the data folder that the desktop then opens (the help pages).
#include <cstring>

#include "graphics/font.h"
#include "graphics/markup.h"
#include "runtime/dbg.h"
#include "runtime/os/os_process.h"
#include "runtime/str.h"
#include "script/vm/vm.h"
#include "script/vudi/vudi.h"
#include "storage/resources.h"

#define SETI(name, v) vudi_setint(&mb[VM_TEXT_##name], (v))

namespace {

enum : u32 { PATHMAX = 511 };

void loadresfile(rtgrproc* rt, rtgrobject* o, vmvar* mb) {
  if (!vudi_isstring(&mb[VM_TEXT_P1]) || rt->res == nullptr) return;
  char name[1000];
  vudi_utf8(&mb[VM_TEXT_P1], name, sizeof(name));
  u32 len = 0;
  const u8* data = resources_get(rt->res, name, &len);
  if (data == nullptr) {
    // Not there (in the browser: not yet): the old text stays, but ok and
    // waitload() tell that the text asked for has not come.
    o->loaded = 0;
    SETI(OK, 0);
    return;
  }
  // Entries stored as they are end without a NUL.
  char* copy = static_cast<char*>(memory_tmalloc(rt->mem, len + 1));
  if (copy == nullptr) return;
  std::memcpy(copy, data, len);
  copy[len] = 0;
  vudi_setstring(rt, &mb[VM_TEXT_TEXT], copy);
  memory_tfree(rt->mem, copy);
  // The text is there: a waitload() after it goes on.
  o->loaded = 1;
  SETI(OK, 1);
}

// Line n counted from 0: each line feed ends a line, and the run of control
// codes after it (the line feed itself, CR, blank control lines) is skipped.
void gettextline(rtgrproc* rt, vmvar* mb) {
  const u16* t = vudi_isstring(&mb[VM_TEXT_TEXT]) ? mb[VM_TEXT_TEXT].text : nullptr;
  static const u16 empty[1] = {0};
  if (t == nullptr) t = empty;
  i32 n = vudi_arg(&mb[VM_TEXT_P1]);
  for (i32 i = 0; i < n && *t != 0; i++) {
    while (*t != 0 && *t != '\n') t++;
    while (*t >= 1 && *t <= 31) t++;
  }
  u32 len = 0;
  while (t[len] != 0 && t[len] != '\n') len++;
  vm_setvarstringwn(&rt->program, &mb[VM_TEXT_TEXTLINE], t, len);
  SETI(TEXTLINELENGTH, static_cast<i32>(len));
}

// A file name only: a separator or ".." would leave the data folder.
bool plainname(const char* name) {
  return name[0] != 0 && str_chr(name, '/') == nullptr && str_chr(name, '\\') == nullptr &&
         str_find(name, "..") == nullptr;
}

void savepdf(rtgrproc* rt, vmvar* mb) {
  if (!vudi_isstring(&mb[VM_TEXT_P1]) || !vudi_isstring(&mb[VM_TEXT_TEXT])) return;
  char* path = memory_getbuf1k(rt->mem);
  if (path == nullptr) return;
  char name[1000];
  u32 n = str_wtoutf8(mb[VM_TEXT_P1].text, name, sizeof(name));
  const char* folder = rt->datafolder != nullptr ? rt->datafolder : "";
  if (n > PATHMAX || !plainname(name) || str_len(folder) + 1 + n > 1000) {
    dbg_printf_s("savepdf: name %s refused\n", name);
    memory_releasebuf1k(rt->mem);
    return;
  }
  if (folder[0] != 0)
    str_concat3(path, folder, "/", name, 1000);
  else
    str_copy(path, name, 1000);
  fontcache c;
  font_initcache(&c, rt->mem);
  vudi_fontarchive(rt, &c);
  if (markup_savepdf(&c, mb[VM_TEXT_TEXT].text, path, vudi_arg(&mb[VM_TEXT_P2])))
    (rt->shellopen != nullptr ? rt->shellopen : os_shellopen)(path);
  else
    dbg_printf_s("savepdf: %s not written\n", path);
  font_clearcache(&c);
  memory_releasebuf1k(rt->mem);
}

}  // namespace

void vudi_text(rtgrproc* rt, u32 method, vmvar* mb) {
  if (method == VF_TEXT_OPEN || method >= VF_TEXT_COUNT) {
    dbg_printf_i("vx3pl call text fct %d\n", static_cast<i32>(method));
    return;
  }
  rtgrobject* o = vudi_self(rt, mb, VM_TEXT_INDEX);
  if (o == nullptr) return;
  switch (method) {
    case VF_TEXT_READTEXT:
    case VF_TEXT_READTEXTLINEIDS:
      // Nobody serves these requests: the shipped programs read archive
      // texts. The object only waits for an answer.
      o->loaded = 0;
      SETI(OK, 0);
      rtgrproc_registerworker(rt);
      o->request = ++rt->requestcounter;
      break;
    case VF_TEXT_WAITLOAD:
      if (!o->loaded) {
        vm_setwait(&rt->program, 0, 1, o->slot, 0, 0, 0);
        vm_stop(&rt->program);
      }
      break;
    case VF_TEXT_GETTEXTLINE: gettextline(rt, mb); break;
    case VF_TEXT_LOADRESFILE: loadresfile(rt, o, mb); break;
    default: savepdf(rt, mb); break;
  }
}
