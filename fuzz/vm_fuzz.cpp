// Code words from the fuzzer as a loaded program: verified, then run for a
// few frames with a host that yields, registers and runs callbacks and
// answers value calls. Backward jumps, array sizes and block requests are
// bounded per input, so that every input ends soon and small.

#include "fuzz_support.h"
#include "runtime/dbg.h"
#include "runtime/os/os_system.h"
#include "runtime/rtctx.h"
#include "script/vm/vm.h"
#include "script/vm/vmop.h"

namespace {

struct fuzzhost {
  programctx* ctx;
  u32 bodies[8];
  u32 nbodies;
};

void host(void* user, programctx* p, u32 code, u32 method, u32, vmvar*, u32* is, u32* depth, u64* ps) {
  fuzzhost* h = static_cast<fuzzhost*>(user);
  switch (code) {
    case VMREQ_CALL:
      if (method & 1) {
        vm_setwait(p, method, 0, 0, 0, 0, 0);
        vm_stop(p);
      } else if (method == 2 && h->nbodies > 0) {
        vm_callfunction(p, p->code, h->bodies[0]);
      }
      break;
    case VMREQ_CALLBACK:
      if (h->nbodies < 8) h->bodies[h->nbodies++] = *depth + method + 2;
      break;
    case VMREQ_FUNCTION:
    case VMREQ_VALUE: {
      // Takes up to three arguments and gives one result, as a host does.
      u32 take = method & 3;
      *depth -= take < *depth ? take : *depth;
      if (*depth < VM_STACKSIZE) {
        is[*depth] = method;
        ps[(*depth)++] = 0;
      }
      break;
    }
    default: break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size > 65536) return 0;
  static bool quiet = os_redirectconsole("/dev/null");
  (void)quiet;
  static programctx ctx;
  fuzzhost h{&ctx, {}, 0};
  vx3pl_init(&ctx, fuzz_memory());
  ctx.jumplimit = 1000;
  ctx.elementlimit = 256;
  os_pagefail_set(1000);
  vm_sethandler(&ctx, host, &h);
  if (vm_loadprogram(&ctx, data, static_cast<u32>(size)) != nullptr) {
    for (int frame = 0; frame < 3; frame++) {
      vm_continue(&ctx);
      for (u32 i = 0; i < ctx.contextcapacity; i++)
        if (ctx.contexts[i] != nullptr && vmop_op(ctx.contexts[i]->code[ctx.contexts[i]->pc]) != OP_PROGEND)
          ctx.contexts[i]->active = 1;
    }
    for (u32 i = 0; i < h.nbodies; i++) vm_callfunction(&ctx, ctx.code, h.bodies[i]);
  }
  os_pagefail_set(0);
  vx3pl_freemem(&ctx);
  g_rt.quit = 0;
  g_rt.quitready = 0;
  return 0;
}
