// vm: the interpreter's handler of every instruction start, chosen once when
// the code is verified. Most are the opcode's own; where one of a few common
// runs of instructions begins (an operator on a variable and a variable or a
// constant, and what takes its result: a variable, an array element, an
// index register, an if), the run gets a handler that does its work in one
// step. The runs are the shapes the compiler gives expressions and stores;
// none of their instructions calls out, so running them as one changes
// nothing but the count of dispatches.
#include "runtime/dbg.h"
#include "script/vm/vm.h"
#include "script/vm/vmop.h"

namespace {

// Opcode of the instruction n steps after pos (0xFFFF past the end).
u32 opat(const u32* code, u32 end, u32 pos, u32 n) {
  for (u32 k = 0; k < n; k++) {
    u32 len = vmop_length(code, pos, end);
    if (len == 0) return 0xFFFF;
    pos += len;
  }
  return pos < end ? vmop_op(code[pos]) : 0xFFFF;
}

u32 wordat(const u32* code, u32 end, u32 pos, u32 n) {
  for (u32 k = 0; k < n; k++) pos += vmop_length(code, pos, end);
  return code[pos];
}

// An operator the interpreter computes without logging: op 39 with one of
// + - * / % & | < >, op 30 with one of == != <= >= << >> && ||.
bool knownoperator(u32 word) {
  bool known = false;
  u32 a = static_cast<u32>(vmop_a(word)) & 0xFFFF;
  if (vmop_op(word) == 39) vmop_operator1(a, 0, 1, &known);
  if (vmop_op(word) == 30) vmop_operator2(a, 0, 1, &known);
  return known;
}

u32 choose(const u32* code, u32 end, u32 pos) {
  u32 op = vmop_op(code[pos]);
  if (op >= VMOP_COUNT) return VMH_STOP;
  u32 o1 = opat(code, end, pos, 1);
  bool operator1 = (o1 == 39 || o1 == 30) && knownoperator(wordat(code, end, pos, 1));
  if (op == 29) return operator1 ? static_cast<u32>(VMH_K) : op;
  if (op != 34) return op;
  if (o1 == 79) return opat(code, end, pos, 2) == 41 ? VMH_ELPOP : VMH_EL;
  if (operator1) return opat(code, end, pos, 2) == 41 ? VMH_VPOP : VMH_V;
  if (o1 != 34 && o1 != 29) return op;
  u32 o2 = opat(code, end, pos, 2);
  if ((o2 != 39 && o2 != 30) || !knownoperator(wordat(code, end, pos, 2))) return op;
  bool var = o1 == 34;
  switch (opat(code, end, pos, 3)) {
    case 41: return var ? VMH_VVPOP : VMH_VKPOP;
    case 98: return var ? VMH_VVIF : VMH_VKIF;
    case 42: return var ? VMH_VV : VMH_VKPOPEL;
    case 100: return var ? VMH_VV : VMH_VKPOPREG;
    default: return var ? VMH_VV : VMH_VK;
  }
}

}  // namespace

u8* vm_fuse(programctx* p, const u32* code, u32 words, const u32* starts) {
  u8* h = static_cast<u8*>(memory_alloc(p->mem, words > 0 ? words : 1));
  if (h == nullptr) return nullptr;
  for (u32 pos = 0; pos < words; pos++) {
    bool start = starts == nullptr || (starts[pos >> 5] >> (pos & 31) & 1) != 0;
    // Unverified code (only tests run it) gets every word's own opcode.
    u32 op = vmop_op(code[pos]);
    u32 handler = VMH_STOP;
    if (starts != nullptr && start)
      handler = choose(code, words, pos);
    else if (starts == nullptr && op < VMOP_COUNT)
      handler = op;
    h[pos] = static_cast<u8>(handler);
  }
  return h;
}

const u8* vm_handlers(programctx* p, const u32* code) {
  if (code == p->vcode && p->vhandlers != nullptr) return p->vhandlers;
  u32 words = p->codecount != 0 ? p->codecount : p->codecapacity;
  if (code != p->code || words == 0) return nullptr;
  if (p->rawhandlers != nullptr && p->rawcode == code && p->rawwords == words) return p->rawhandlers;
  if (p->rawhandlers != nullptr) memory_free(p->mem, p->rawhandlers);
  p->rawhandlers = vm_fuse(p, code, words, nullptr);
  p->rawcode = p->rawhandlers != nullptr ? p->code : nullptr;
  p->rawwords = words;
  return p->rawhandlers;
}
