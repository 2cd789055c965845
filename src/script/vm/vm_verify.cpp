// vm: the verifier. Code words come from the archive, files and messages, so
// they are checked once, with the opcode table, before anything runs them:
// instruction and text lengths, jump and label targets, switch label chains,
// variable, register, parameter and constant-array operands, and the stack
// depth wherever the code shows it. The code part runs up to the first
// OP_END; the words after it are data.
#include <string.h>

#include "runtime/dbg.h"
#include "runtime/rtctx.h"
#include "script/vm/vm.h"
#include "script/vm/vmop.h"

namespace {

struct verifier {
  const u32* code;
  u32 total;    // words of code and data
  u32 codeend;  // words of the code part
  u32* starts;  // one bit per instruction start
  u32 maxvars;  // largest OP_VARMEM count
  const char* why;
  u32 at;
};

bool isstart(const verifier& v, i64 pos) {
  return pos >= 0 && pos < v.codeend && (v.starts[pos >> 5] >> (pos & 31) & 1) != 0;
}

bool refuse(verifier& v, const char* why, u32 at) {
  v.why = why;
  v.at = at;
  return false;
}

// Pass 1: instruction starts, lengths, texts, opcodes, the variable count.
bool walk(verifier& v) {
  u32 pos = 0;
  if (v.total == 0 || vmop_op(v.code[0]) != OP_VARMEM) return refuse(v, "no op 7 first", 0);
  while (pos < v.total) {
    u32 w = v.code[pos];
    u32 op = vmop_op(w);
    const vmopinfo* r = vmop_info(op);
    if (r == nullptr) return refuse(v, "opcode", pos);
    if (r->cls == VMOP_STOP) return refuse(v, "error-stop opcode", pos);
    u32 len = vmop_length(v.code, pos, v.total);
    if (len == 0) return refuse(v, "past the end", pos);
    if (r->form == VMOP_TEXT) {
      // The 0 unit must be there, so that no text is read past its words.
      const u16* text = reinterpret_cast<const u16*>(v.code + pos + r->words);
      if (text[vmop_a(w)] != 0) return refuse(v, "text without its 0 unit", pos);
    }
    v.starts[pos >> 5] |= 1u << (pos & 31);
    if (op == OP_VARMEM && vmop_a(w) > 0 && static_cast<u32>(vmop_a(w)) > v.maxvars)
      v.maxvars = static_cast<u32>(vmop_a(w));
    pos += len;
    if (op == OP_END) {
      v.codeend = pos;
      return true;
    }
  }
  return refuse(v, "no program end", v.total);
}

bool operand(verifier& v, u32 pos, u32 slot, u8 role) {
  u32 w = v.code[pos];
  i64 a = vmop_a(w);
  u32 word = slot == 0 ? static_cast<u32>(a) : v.code[pos + slot];
  switch (role) {
    case VMR_VAR:
      if ((slot == 0 && a < 0) || word >= v.maxvars) return refuse(v, "variable", pos);
      return true;
    case VMR_VARLOW:
      if ((word & 0xFFFF) >= v.maxvars) return refuse(v, "variable", pos);
      return true;
    case VMR_REG:
      if (word > 9) return refuse(v, "register", pos);
      return true;
    case VMR_PARAM:
      if (word > 15) return refuse(v, "parameter", pos);
      return true;
    case VMR_PARAMLOW:
      if ((word & 0xFFFF) > 15) return refuse(v, "parameter", pos);
      return true;
    case VMR_CONTEXT:
    case VMR_CONST:
      if (a < 0) return refuse(v, role == VMR_CONST ? "constant array" : "context", pos);
      return true;
    case VMR_REL:
      if (!isstart(v, static_cast<i64>(pos) + slot + static_cast<i32>(word))) return refuse(v, "target", pos);
      return true;
    case VMR_ABS:
      // Constant data lies behind the code part and inside the code words.
      if (word < v.codeend || word > v.total || v.code[pos + 2] > v.total - word)
        return refuse(v, "constant array", pos);
      return true;
    default: return true;
  }
}

// The labels after OP_SWITCH form one chain, each offset moving forward to the
// next label or to the end switch.
bool switchchain(verifier& v, u32 pos) {
  u32 q = pos + 1;
  for (;;) {
    u32 op = vmop_op(v.code[q]);
    if (op == OP_ENDSWITCH) return true;
    if (op != OP_CASE && op != OP_DEFAULT) return refuse(v, "switch labels", pos);
    u32 slot = op == OP_CASE ? 2 : 1;
    i32 off = static_cast<i32>(v.code[q + slot]);
    i64 next = static_cast<i64>(q) + slot + off;
    if (off == 0 || next <= q || !isstart(v, next)) return refuse(v, "switch labels", q);
    u32 nop = vmop_op(v.code[next]);
    if (nop != OP_CASE && nop != OP_DEFAULT && nop != OP_ENDSWITCH) return refuse(v, "switch labels", q);
    q = static_cast<u32>(next);
  }
}

// Pass 2: operands of every instruction of the code part.
bool operands(verifier& v) {
  for (u32 pos = 0; pos < v.codeend; pos += vmop_length(v.code, pos, v.total)) {
    u32 w = v.code[pos];
    const vmopinfo* r = vmop_info(vmop_op(w));
    u32 slots = r->words < 4 ? r->words : 4;
    for (u32 s = 0; s < slots; s++)
      if (!operand(v, pos, s, r->role[s])) return false;
    if (r->form == VMOP_PARAMS) {
      u32 n = static_cast<u32>(vmop_a(w));
      for (u32 k = 0; k < n; k++)
        if (v.code[pos + 2 + k] >= v.maxvars) return refuse(v, "variable", pos);
      if (!isstart(v, static_cast<i64>(pos) + 2 + n + 2)) return refuse(v, "callback body", pos);
    }
    if (vmop_op(w) == OP_SWITCH && !switchchain(v, pos)) return false;
  }
  return true;
}

// Pass 3: stack depths. Each instruction start gets the depth at which it
// runs, as an offset from a base: the empty stack of a run (the main
// program, a program context's body, a callback's body) or an unknown depth
// that the instruction takes as its own base. A base is unknown after what
// only the run can tell: the host's handler (OP_CALLFN, OP_CALLFNOBJ, OP_CALLFNELEM pop what the
// host decides) and a subroutine's return (OP_RET goes where a value on the
// stack says, and the subroutine may leave values behind), so a subroutine's
// body and the instruction after its call start from bases of their own.
// Refused: taking more than the stack holds or leaving more than 64 entries
// where the depth is known (or certain whatever the base), and two paths
// that meet with different depths from one base, such as a loop that
// leaves a value behind on every pass.
enum : u32 { BASE_NONE = 0xFFFFFFFF, BASE_EMPTY = 0xFFFFFFFE };

struct stackpass {
  verifier& v;
  u32* base;   // per word: BASE_NONE (not reached), BASE_EMPTY or a position
  i32* depth;  // per word: the offset from the base
  u32* work;   // positions whose successors are due
  u32 nwork;
};

bool arrive(stackpass& s, u32 pos, u32 base, i32 depth) {
  if (s.base[pos] == base) {
    if (s.depth[pos] == depth) return true;
    return refuse(s.v, "stack depth differs where paths meet", pos);
  }
  if (s.base[pos] == pos) return true;  // already as general as it gets
  if (s.base[pos] == BASE_NONE) {
    s.base[pos] = base;
    s.depth[pos] = depth;
  } else {
    s.base[pos] = pos;
    s.depth[pos] = 0;
  }
  s.work[s.nwork++] = pos;
  return true;
}

// A start of its own: the unknown depth after pos's instruction.
bool fresh(stackpass& s, u32 pos) { return arrive(s, pos, pos, 0); }

bool step(stackpass& s, u32 pos) {
  const u32* code = s.v.code;
  u32 w = code[pos];
  u32 op = vmop_op(w);
  const vmopinfo* r = vmop_info(op);
  u32 len = vmop_length(code, pos, s.v.total);
  u32 base = s.base[pos];
  i32 d = s.depth[pos];
  u32 pops = r->pops, pushes = r->pushes;
  if (pushes == VMS_BYA) vmop_valuestack(vmop_a(w), &pops, &pushes);
  // With an unknown base only what no base could help is certain: the stack
  // holds at most 64 entries, so taking more than 64 below the base fails.
  i64 low = static_cast<i64>(d) - pops;
  if (base == BASE_EMPTY ? low < 0 : low < -static_cast<i64>(VM_STACKSIZE)) return refuse(s.v, "stack underflow", pos);
  bool host = pushes == VMS_HOST;
  i64 after = low + (host ? 0 : pushes);
  if (after > VM_STACKSIZE) return refuse(s.v, "stack overflow", pos);
  i32 n = static_cast<i32>(after);
  u32 next = pos + len;
  auto target = [&](u32 slot) {
    return static_cast<u32>(static_cast<i64>(pos) + slot + static_cast<i32>(code[pos + slot]));
  };
  switch (r->flow) {
    case VMF_NEXT: return host ? fresh(s, next) : arrive(s, next, base, n);
    case VMF_BRANCH: return arrive(s, next, base, n) && arrive(s, target(len - 1), base, n);
    case VMF_JUMP: return arrive(s, target(1), base, n);
    case VMF_CONTEXT: return arrive(s, target(1), base, n) && arrive(s, pos + 2, BASE_EMPTY, 0);
    case VMF_CALLBACK: {
      u32 body = pos + 2 + static_cast<u32>(vmop_a(w)) + 2;
      return arrive(s, next, base, n) && arrive(s, body, BASE_EMPTY, 0);
    }
    case VMF_CALL: return fresh(s, target(1)) && fresh(s, next);
    case VMF_SWITCH: {
      // The labels' chain was checked: case bodies follow their three
      // words, a default's its two; the search stops at a default or at
      // the end of the switch.
      for (u32 q = pos + 1;;) {
        u32 lop = vmop_op(code[q]);
        if (lop == OP_ENDSWITCH) return arrive(s, q + 1, base, n);
        if (lop == OP_DEFAULT) return arrive(s, q + 2, base, n);
        if (!arrive(s, q + 3, base, n)) return false;
        q = static_cast<u32>(static_cast<i64>(q) + 2 + static_cast<i32>(code[q + 2]));
      }
    }
    default: return true;  // VMF_END, VMF_RETURN
  }
}

bool depths(verifier& v, memory* m) {
  u32 n = v.codeend;
  u32* base = static_cast<u32*>(memory_alloc(m, n * 4));
  i32* depth = base != nullptr ? static_cast<i32*>(memory_alloc(m, n * 4)) : nullptr;
  // A position enters the work list when it is first reached and once more
  // when its base becomes its own: at most twice.
  u32* work = depth != nullptr ? static_cast<u32*>(memory_alloc(m, (2 * n + 1) * 4)) : nullptr;
  bool ok = work != nullptr;
  if (!ok) refuse(v, "out of memory", 0);
  stackpass s{v, base, depth, work, 0};
  if (ok) {
    memset(base, 0xFF, n * 4);
    ok = arrive(s, 0, BASE_EMPTY, 0);
    while (ok && s.nwork > 0) ok = step(s, s.work[--s.nwork]);
  }
  if (work != nullptr) memory_free(m, work);
  if (depth != nullptr) memory_free(m, depth);
  if (base != nullptr) memory_free(m, base);
  return ok;
}

}  // namespace

bool vm_verify(programctx* p) {
  u32 total = p->codecount != 0 ? p->codecount : p->codecapacity;
  if (p->code == nullptr || total == 0) {
    dbg_printf_si("vm verify: %s pos %x\n", "no code", 0);
    return false;
  }
  u32* starts = static_cast<u32*>(memory_allocz(p->mem, ((total + 31) / 32) * 4));
  if (starts == nullptr) {
    dbg_printf_si("vm verify: %s pos %x\n", "out of memory", 0);
    return false;
  }
  verifier v{p->code, total, 0, starts, 0, nullptr, 0};
  if (!walk(v) || !operands(v) || !depths(v, p->mem)) {
    dbg_printf_si("vm verify: %s pos %x\n", v.why, static_cast<i32>(v.at));
    memory_free(p->mem, starts);
    return false;
  }
  u8* handlers = vm_fuse(p, p->code, v.codeend, true);
  if (handlers == nullptr) {
    dbg_printf_si("vm verify: %s pos %x\n", "out of memory", 0);
    memory_free(p->mem, starts);
    return false;
  }
  if (p->vstarts != nullptr) memory_free(p->mem, p->vstarts);
  if (p->vhandlers != nullptr) memory_free(p->mem, p->vhandlers);
  p->vstarts = starts;
  p->vhandlers = handlers;
  p->vcode = p->code;
  p->vwords = v.codeend;
  p->vtotal = total;
  p->vglobals = v.maxvars;
  return true;
}

bool vm_ready(programctx* p) {
  if (p->faulted) return false;
  u32 total = p->codecount != 0 ? p->codecount : p->codecapacity;
  if (p->code != nullptr && p->vcode == p->code && p->vtotal == total) return true;
  if (vm_verify(p)) return true;
  p->faulted = 1;
  rt_quit("error vm");
  return false;
}
