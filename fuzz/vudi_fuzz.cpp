// The GUI runtime's outside inputs: fuzzer bytes as the data of an "image"
// message (the first bytes give width, height and format) with its load
// completion, or as builtin-class calls with arbitrary classes, methods and
// member values on one object of each class.

#include "fuzz_support.h"
#include "runtime/os/os_system.h"
#include "runtime/rtctx.h"
#include "script/vm/vm.h"
#include "script/vudi/vudi.h"

namespace {

const u32 FORMATS[] = {8, 565, 888, 8888, 1888};

// Needs the four bytes the entry point insists on: bytes 1 to 3 are read unchecked and size - 4
// would wrap below that. The payload is whatever remains, possibly nothing, so its length need not
// fit the picture announced: a width byte of 200 gives 1 + 200 % 64 = 9.
void imagemessage(rtgrproc* rt, const u8* data, size_t size) {
  programctx* p = &rt->program;
  vmobject* o = vm_newobject(p, 0, VC_OBJECT, VM_OBJECT_COUNT);
  if (o == nullptr) return;
  vudi_dispatch(rt, p, VMREQ_CREATE, 0, VC_OBJECT, o->members, nullptr, nullptr, nullptr);
  rtgrobject* obj = rtgrproc_object(rt, 1);
  if (obj == nullptr) return;
  u32 w = 1 + data[1] % 64, h = 1 + data[2] % 64, fmt = FORMATS[data[3] % 5];
  rtgrproc_imagedata(rt, obj, data + 4, static_cast<u32>(size - 4), w, h, fmt);
  rtgrproc_loadcomplete(rt, obj->slot);
}

// Object k is made with class k, so p->objects[klass] below finds the object of that class; a
// failed allocation ends the run before any lookup.
void calls(rtgrproc* rt, const u8* data, size_t size) {
  programctx* p = &rt->program;
  for (u32 k = 0; k < VC_COUNT; k++) {
    vmobject* o = vm_newobject(p, k, k, VC_MEMBERCOUNTS[k]);
    if (o == nullptr) return;
    vudi_dispatch(rt, p, VMREQ_CREATE, 0, k, o->members, nullptr, nullptr, nullptr);
  }
  vudi_dispatch(rt, p, VMREQ_CALL, VF_GRAPHIC_OPEN, VC_GRAPHIC, p->objects[VC_GRAPHIC]->members, nullptr, nullptr,
                nullptr);
  static const u16 TEXT[] = {'a', ',', 0xE9, '%', 'd', 0};
  // Byte 0 chose the mode, so six-byte records start at 1 and a short tail is dropped: 14 bytes
  // give records at 1 and 7, and byte 13 goes unread.
  for (size_t i = 1; i + 6 <= size; i += 6) {
    const u8* r = data + i;
    u32 klass = r[1] % VC_COUNT;
    vmobject* o = p->objects[klass];
    u32 member = r[3] % o->membercount;
    // No paths or programs: the runtime would write and change folders and
    // start programs as told.
    bool path = (klass == VC_TERMINAL && member == VM_TERMINAL_LOGFILE) || klass == VC_FILE ||
                klass == VC_SETTINGSFILE || klass == VC_EXEC;
    vmvar* v = &o->members[member];
    if (!path && (r[0] & 0x80) != 0) {
      // Offsets 0 to 4 give suffixes of TEXT that are never empty; 3 gives "%d".
      vm_setvarstringw(p, v, TEXT + (r[4] % 5));
    } else if (!path) {
      v->type = VMVAR_INT;
      // Stays within -128 * 256 = -32768 and 127 * 256 = 32512.
      v->value = static_cast<i32>(static_cast<i8>(r[4])) * (r[5] + 1);
    }
    v->state = (r[0] & 0x40) != 0 ? VMSTATE_WRITTEN : VMSTATE_SEEN;
    u32 method = r[2] % 48;
    // The member was already written above, so a skipped call still leaves its value for later
    // records.
    if (klass == VC_FUNCTIONS && (method == VF_FUNCTIONS_CHANGEDIR || method == VF_FUNCTIONS_EXIT)) continue;
    if ((klass == VC_VECTOR && method == VF_VECTOR_SAVESVG) || (klass == VC_OBJECT && method == VF_OBJECT_SAVEPNG))
      continue;
    // depth is at most 3, so the three values set here cover every argument counted.
    u32 is[VM_STACKSIZE] = {r[4], r[5], static_cast<u32>(r[4] * 1000)};
    u64 ps[VM_STACKSIZE] = {};
    u32 depth = r[0] % 4;
    // One byte steers everything: 0xC7 is 199, so depth 3, a function request, a text value and
    // the written state.
    switch (r[0] % 3) {
      case 0: vudi_dispatch(rt, p, VMREQ_CALL, method, klass, o->members, nullptr, &depth, nullptr); break;
      case 1: vudi_dispatch(rt, p, VMREQ_FUNCTION, method, klass, o->members, is, &depth, ps); break;
      default: vudi_dispatch(rt, p, VMREQ_VALUE, method, 0, nullptr, is, &depth, ps); break;
    }
  }
  for (u32 i = 0; i < 4; i++)
    rtgrproc_injectevent(rt, RTGREVENT_LEFTDOWN + (i & 1), data[i % size], data[(i + 1) % size]);
  rtgrproc_cycle(rt);
  rtgrproc_renderto(rt, &rt->window.frame);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size < 4 || size > 65536) return 0;
  static bool quiet = os_redirectconsole("/dev/null");
  (void)quiet;
  static appclock clock;
  static bool started = (cal_init(&clock), true);
  (void)started;
  static rtgrproc rt;
  rtgrproc_init(&rt, nullptr, nullptr, nullptr, nullptr, fuzz_memory(), &clock, "fuzz");
  rtgrproc_setheadless(&rt, 64, 48);
  rt.program.elementlimit = 256;
  if (vm_allocvars(&rt.program, 16)) {
    if ((data[0] & 1) == 0)
      imagemessage(&rt, data, size);
    else
      calls(&rt, data, size);
  }
  rtgrproc_destruct(&rt);
  // g_rt outlives the input, so a quit request must not reach the next one.
  g_rt.quit = 0;
  return 0;
}
