// vm: the entry points. The main program, the program contexts and the
// host's function calls each run on stacks of their own; everything else is
// shared state of the context. Nothing runs before the verifier accepted the
// code it is about to run.
#include "runtime/rtctx.h"
#include "script/vm/vm.h"
#include "script/vm/vmop.h"

namespace {

bool registers(programctx* p) {
  if (p->arrayindex == nullptr) p->arrayindex = static_cast<u32*>(pool_alloczero(&p->pool, VM_REGISTERS * 4));
  if (p->arrayindex != nullptr) return true;
  vm_fault(p, "out of memory", p->pc);
  return false;
}

bool mainstacks(programctx* p) {
  if (p->intstack == nullptr) {
    u32* is = static_cast<u32*>(pool_alloczero(&p->pool, VM_STACKSIZE * 4));
    u64* ps = is != nullptr ? static_cast<u64*>(pool_alloczero(&p->pool, VM_STACKSIZE * 8)) : nullptr;
    if (ps == nullptr) {
      vm_fault(p, "out of memory", p->pc);
      return false;
    }
    p->intstack = is;
    p->ptrstack = ps;
  }
  return true;
}

bool hascode(programctx* p) { return p->code != nullptr && (p->codecount != 0 || p->codecapacity != 0); }

// The main program from pc, unless it has ended (pc on OP_END).
void runmain(programctx* p) {
  if (!vm_ready(p)) return;
  if (!vm_isstart(p, p->pc)) return vm_fault(p, "position", p->pc);
  if (vmop_op(p->code[p->pc]) == OP_END) return;
  p->stop = 0;
  if (!mainstacks(p)) return;
  vm_run(p, &p->code, &p->pc, p->intstack, p->ptrstack, &p->sp);
}

}  // namespace

void vm_sethandler(programctx* p, builtinhandler h, void* user) {
  p->handler = h;
  p->handleruser = user;
}

void vm_runmain(programctx* p) {
  if (p->faulted || !mainstacks(p) || !registers(p)) return;
  if (hascode(p)) runmain(p);
}

void vm_continue(programctx* p) {
  if (p->faulted || !registers(p)) return;
  if (hascode(p)) runmain(p);
  vm_runprograms(p);
}

void vm_runprograms(programctx* p) {
  // The table may grow (OP_PROGRAM) while its contexts run: read it anew each time.
  for (u32 i = 0; i < p->contextcapacity && !p->faulted; i++) {
    vmcontext* k = p->contexts[i];
    if (k == nullptr || !k->active) continue;
    if (!vm_ready(p)) return;
    // A context of a program that a newly loaded one replaced has code that
    // is no longer checked: it stays where it is.
    if (k->code != p->vcode) continue;
    if (!vm_isstart(p, k->pc)) return vm_fault(p, "context", k->pc);
    vmcontext* outer = p->current;
    p->current = k;
    p->stop = 0;
    vm_run(p, &k->code, &k->pc, k->intstack, k->ptrstack, &k->sp);
    p->current = outer;
    if (p->stop) k->active = 0;
  }
}

void vm_callfunction(programctx* p, u32* code, u32 pos) {
  if (p->faulted || !registers(p) || !vm_ready(p)) return;
  if (code != p->vcode) return;  // a callback of a program that was replaced
  if (!vm_isstart(p, pos)) return vm_fault(p, "function position", pos);
  if (p->calllevel >= VM_CALLLEVELS) return vm_fault(p, "function nesting", pos);
  if (p->callintstack == nullptr) {
    // Every nesting level has stacks of its own, so that an inner call
    // never overwrites an outer one's return positions.
    u32* is = static_cast<u32*>(pool_alloczero(&p->pool, u32{VM_CALLLEVELS} * VM_STACKSIZE * 4));
    u64* ps =
        is != nullptr ? static_cast<u64*>(pool_alloczero(&p->pool, u32{VM_CALLLEVELS} * VM_STACKSIZE * 8)) : nullptr;
    if (ps == nullptr) return vm_fault(p, "out of memory", pos);
    p->callintstack = is;
    p->callptrstack = ps;
  }
  u32 level = p->calllevel++;
  u32 depth = 0;
  p->stop = 0;
  vm_run(p, &code, &pos, p->callintstack + level * VM_STACKSIZE, p->callptrstack + level * VM_STACKSIZE, &depth);
  p->calllevel--;
}

void vm_stop(programctx* p) { p->stop = 1; }

void vm_setwait(programctx* p, u32 w0, u32 w1, u32 w2, u32 w3, u32 w4, u32 w5) {
  if (p->current == nullptr || p->current->wait == nullptr) return;
  u32* w = p->current->wait;
  w[0] = w0;
  w[1] = w1;
  w[2] = w2;
  w[3] = w3;
  w[4] = w4;
  w[5] = w5;
}
