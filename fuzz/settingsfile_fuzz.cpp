// Arbitrary bytes as a settings file of the GUI runtime: opened, read, set
// and saved into a temporary folder, then the saved file opened again.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "runtime/os/os_system.h"
#include "runtime/rtctx.h"
#include "script/vm/vm.h"
#include "script/vudi/vudi.h"

namespace {

void call(rtgrproc* rt, vmvar* mb, u32 method, const char* p1) {
  if (p1 != nullptr) vm_setvarstring(&rt->program, &mb[VM_SETTINGSFILE_P1], p1);
  vudi_dispatch(rt, &rt->program, VMREQ_CALL, method, VC_SETTINGSFILE, mb, nullptr, nullptr, nullptr);
}

// A folder in memory where there is one: saves sync, and a sync to a disk
// would take most of each run.
const std::string& settingspath() {
  static std::string path = [] {
    char dir[] = "/dev/shm/fuzz_XXXXXX";
    return mkdtemp(dir) != nullptr ? std::string(dir) + "/settings.txt" : fuzz_tmpfile("settings.txt");
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size > 65536) return 0;
  static bool quiet = os_redirectconsole("/dev/null");
  (void)quiet;
  static appclock clock;
  static bool started = (cal_init(&clock), true);
  (void)started;
  const std::string& path = settingspath();
  const std::string copy = path + ".copy";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) abort();
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  static rtgrproc rt;
  rtgrproc_init(&rt, nullptr, nullptr, nullptr, nullptr, fuzz_memory(), &clock, "fuzz");
  rtgrproc_setheadless(&rt, 16, 16);
  programctx* p = &rt.program;
  vmobject* o = vm_allocvars(p, 4) ? vm_newobject(p, 0, VC_SETTINGSFILE, VM_SETTINGSFILE_COUNT) : nullptr;
  if (o != nullptr) {
    vmvar* mb = o->members;
    vudi_dispatch(&rt, p, VMREQ_CREATE, 0, VC_SETTINGSFILE, mb, nullptr, nullptr, nullptr);
    call(&rt, mb, VF_SETTINGSFILE_OPEN, path.c_str());
    call(&rt, mb, VF_SETTINGSFILE_GET, "a");
    call(&rt, mb, VF_SETTINGSFILE_GET, size > 2 ? "" : "b");
    vudi_setint(&mb[VM_SETTINGSFILE_VALUE], size > 0 ? data[0] - 128 : 7);
    call(&rt, mb, VF_SETTINGSFILE_SET, "a");
    vm_setvarstring(p, &mb[VM_SETTINGSFILE_VALUE], "text");
    call(&rt, mb, VF_SETTINGSFILE_SET, "new");
    call(&rt, mb, VF_SETTINGSFILE_SAVE, nullptr);
    call(&rt, mb, VF_SETTINGSFILE_SAVECOPY, copy.c_str());
    call(&rt, mb, VF_SETTINGSFILE_OPEN, copy.c_str());
    call(&rt, mb, VF_SETTINGSFILE_GET, "new");
  }
  rtgrproc_destruct(&rt);
  std::remove(copy.c_str());
  g_rt.quit = 0;
  return 0;
}
