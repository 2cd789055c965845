// vm: the interpreter's handler of every instruction start, chosen once when
// the code is verified. Most are the opcode's own; where one of a few common
// runs of instructions begins (an operator on a variable and a variable or a
// constant, and what takes its result: a variable, an array element, an
// index register, an if), the run gets a handler that does its work in one
// step. The runs are the shapes the compiler gives expressions and stores;
// none of their instructions calls out, so running them as one changes
// nothing but the count of dispatches.
//
// One handler stands for a single instruction: passing a variable to a
// builtin as its destination (P[0] of strcpy, strcat, addchar, ...) gives
// P[0] the reference alone, without the copy of the variable's text that
// every other argument takes. Those builtins write through the reference and
// read no text of P[0]'s own, and nothing else reads P[0] before the
// builtin runs, so appending to a text no longer copies all of it first.
#include <string.h>

#include "script/vm/vm.h"
#include "script/vm/vmop.h"

namespace {

// An operator the interpreter computes without logging: OP_OPER with one of
// + - * / % & | < >, OP_OPER2 with one of == != <= >= << >> && ||.
bool knownoperator(u32 word) {
  bool known = false;
  u32 a = static_cast<u32>(vmop_a(word)) & 0xFFFF;
  if (vmop_op(word) == OP_OPER) vmop_operator1(a, 0, 1, &known);
  if (vmop_op(word) == OP_OPER2) vmop_operator2(a, 0, 1, &known);
  return known;
}

// Of an instruction between a P[0] and its builtin: the builtin variable it
// writes, NOSLOT for one that touches none, and 0 (as if P[0]) for any other
// instruction, which ends the run.
constexpr u32 NOSLOT = 0xFFFFFFFF;
u32 pslot(const u32* code, u32 pos) {
  u32 word = code[pos];
  switch (vmop_op(word)) {
    case OP_PUSH:
    case OP_PUSHV:
    case OP_PUSHTEXT:
    case OP_VALFN: return NOSLOT;
    case OP_OPER:
    case OP_OPER2: return knownoperator(word) ? NOSLOT : 0;
    case OP_POPP: return static_cast<u32>(vmop_a(word));
    case OP_PVAR: return code[pos + 1];
    case OP_PTEXT: return code[pos + 1] & 0xFFFF;
    default: return 0;
  }
}

// OP_PVAR into P[0] whose straight run of argument instructions (a few
// dozen at most) ends in a builtin that takes P[0] as its destination.
bool destination(const u32* code, u32 end, u32 pos) {
  if (pos + 1 >= end || code[pos + 1] != 0) return false;
  u32 at = pos;
  for (u32 k = 0; k < 32; k++) {
    u32 len = vmop_length(code, at, end);
    if (len == 0 || at + len >= end) return false;
    at += len;
    if (vmop_op(code[at]) == OP_BUILTIN) {
      u32 n = static_cast<u32>(vmop_a(code[at]));
      return n < VMFN_COUNT && (vmfn_table[n].flags & VMFN_DEST) != 0;
    }
    if (pslot(code, at) == 0) return false;
  }
  return false;
}

u32 choose(const u32* code, u32 end, u32 pos) {
  u32 op = vmop_op(code[pos]);
  if (op >= VMOP_COUNT) return VMH_STOP;
  if (op == OP_PVAR) return destination(code, end, pos) ? static_cast<u32>(VMH_PDEST) : op;
  if (op != OP_PUSH && op != OP_PUSHV) return op;
  // The words of the three instructions that follow (0: none).
  u32 next[3] = {0, 0, 0};
  for (u32 k = 0, at = pos; k < 3; k++) {
    u32 len = vmop_length(code, at, end);
    if (len == 0 || at + len >= end) break;
    at += len;
    next[k] = code[at];
  }
  u32 o1 = vmop_op(next[0]), o2 = vmop_op(next[1]), o3 = vmop_op(next[2]);
  bool operator1 = (o1 == OP_OPER || o1 == OP_OPER2) && knownoperator(next[0]);
  if (op == OP_PUSH) return operator1 ? static_cast<u32>(VMH_K) : op;
  if (o1 == OP_PUSHARR) return o2 == OP_POP ? VMH_ELPOP : VMH_EL;
  if (operator1) return o2 == OP_POP ? VMH_VPOP : VMH_V;
  if ((o1 != OP_PUSHV && o1 != OP_PUSH) || (o2 != OP_OPER && o2 != OP_OPER2) || !knownoperator(next[1])) return op;
  bool var = o1 == OP_PUSHV;
  switch (o3) {
    case OP_POP: return var ? VMH_VVPOP : VMH_VKPOP;
    case OP_IF: return var ? VMH_VVIF : VMH_VKIF;
    case OP_POPVIDX: return var ? VMH_VV : VMH_VKPOPEL;
    case OP_POPREG: return var ? VMH_VV : VMH_VKPOPREG;
    default: return var ? VMH_VV : VMH_VK;
  }
}

}  // namespace

u8* vm_fuse(programctx* p, const u32* code, u32 words, bool verified) {
  u8* h = static_cast<u8*>(memory_alloc(p->mem, words > 0 ? words : 1));
  if (h == nullptr) return nullptr;
  if (!verified) {
    // Only tests run unverified code: every word's own opcode.
    for (u32 pos = 0; pos < words; pos++) {
      u32 op = vmop_op(code[pos]);
      h[pos] = static_cast<u8>(op < VMOP_COUNT ? op : static_cast<u32>(VMH_STOP));
    }
    return h;
  }
  memset(h, VMH_STOP, words);
  for (u32 pos = 0, len = 0; pos < words; pos += len) {
    len = vmop_length(code, pos, words);
    if (len == 0) break;
    h[pos] = static_cast<u8>(choose(code, words, pos));
  }
  return h;
}

const u8* vm_handlers(programctx* p, const u32* code) {
  if (code == p->vcode && p->vhandlers != nullptr) return p->vhandlers;
  u32 words = p->codecount != 0 ? p->codecount : p->codecapacity;
  if (code != p->code || words == 0) return nullptr;
  if (p->rawhandlers != nullptr && p->rawcode == code && p->rawwords == words) return p->rawhandlers;
  if (p->rawhandlers != nullptr) memory_free(p->mem, p->rawhandlers);
  p->rawhandlers = vm_fuse(p, code, words, false);
  p->rawcode = p->rawhandlers != nullptr ? p->code : nullptr;
  p->rawwords = words;
  return p->rawhandlers;
}
