// vm: the verifier. Code words come from the archive, files and messages, so
// they are checked once, with the opcode table, before anything runs them:
// instruction and text lengths, jump and label targets, switch label chains,
// variable, register, parameter and constant-array operands. The code part
// runs up to the first op 12; the words after it are data.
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
  u32 maxvars;  // largest op 7 count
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
  if (v.total == 0 || vmop_op(v.code[0]) != 7) return refuse(v, "no op 7 first", 0);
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
    if (op == 7 && vmop_a(w) > 0 && static_cast<u32>(vmop_a(w)) > v.maxvars) v.maxvars = static_cast<u32>(vmop_a(w));
    pos += len;
    if (op == 12) {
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

// The labels after op 24 form one chain, each offset moving forward to the
// next label or to the end switch.
bool switchchain(verifier& v, u32 pos) {
  u32 q = pos + 1;
  for (;;) {
    u32 op = vmop_op(v.code[q]);
    if (op == 27) return true;
    if (op != 25 && op != 26) return refuse(v, "switch labels", pos);
    u32 slot = op == 25 ? 2 : 1;
    i32 off = static_cast<i32>(v.code[q + slot]);
    i64 next = static_cast<i64>(q) + slot + off;
    if (off == 0 || next <= q || !isstart(v, next)) return refuse(v, "switch labels", q);
    u32 nop = vmop_op(v.code[next]);
    if (nop != 25 && nop != 26 && nop != 27) return refuse(v, "switch labels", q);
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
    if (vmop_op(w) == 24 && !switchchain(v, pos)) return false;
  }
  return true;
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
  if (!walk(v) || !operands(v)) {
    dbg_printf_si("vm verify: %s pos %x\n", v.why, static_cast<i32>(v.at));
    memory_free(p->mem, starts);
    return false;
  }
  if (p->vstarts != nullptr) memory_free(p->mem, p->vstarts);
  p->vstarts = starts;
  p->vcode = p->code;
  p->vwords = v.codeend;
  p->vtotal = total;
  p->vglobals = v.maxvars;
  return true;
}

bool vm_isstart(const programctx* p, u32 pos) {
  return p->vstarts != nullptr && pos < p->vwords && (p->vstarts[pos >> 5] >> (pos & 31) & 1) != 0;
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
