// compiler: the listing of code words. One line per instruction with its
// position, an indentation that follows the program's blocks and the opcode
// table's listing text with its operands; names come from the compiler's
// tables ("?" for what they do not hold, as for a loaded program); the words
// after the main program's end are dumped as data.
#include "runtime/fmt.h"
#include "runtime/str.h"
#include "runtime/strbuf.h"
#include "script/compiler/compiler.h"
#include "script/vm/vmop.h"

namespace {

// The state of one listing run. An entry of ends is the position where an open block closes, with
// 0 for a free slot. depth is the indentation and can exceed the used slots, because a switch
// raises it without an end position.
struct lister {
  programctx* p;
  strbuf* out;
  const u32* code;
  u32 count;
  u32 ends[64];
  u32 depth;
};

const char* classname(programctx* p, u32 klass) {
  ccclass* c = cc_class(p, klass);
  return c != nullptr ? cc_name(p, c->name) : "?";
}

// The method number comes from the code word, so it is checked against the class's count before
// the table is read.
const char* methodname(programctx* p, u32 klass, u32 method) {
  ccclass* c = cc_class(p, klass);
  return c != nullptr && method < c->methodcount ? cc_name(p, c->methods[method]) : "?";
}

// Null stands for both a missing compiler context and a number beyond the table; callers must
// handle it.
ccblock* blockof(programctx* p, u32 number) {
  vx3plcc* cc = p->cc;
  return cc != nullptr && number < cc->blockcount ? cc->blocks[number] : nullptr;
}

const char* blockname(programctx* p, u32 number) {
  ccblock* b = blockof(p, number);
  return b != nullptr ? cc_name(p, b->name) : "?";
}

// The declared kind of member M of object O; -1 when the tables do not
// know it, -2 when the object's class has no member records.
i32 memberkind(programctx* p, u32 om) {
  vx3plcc* cc = p->cc;
  // Object and member share one word: 0x00030005 is member 5 of object 3.
  u32 o = om >> 16, m = om & 0xFFFF;
  if (cc == nullptr || o >= cc->objectcount) return -1;
  ccclass* c = cc_class(p, cc->objects[o]->klass);
  if (c == nullptr) return -1;
  if (c->membercount == 0) return -2;
  return m < c->membercount ? static_cast<i32>(c->members[2 * m + 1]) : -1;
}

// Any free slot will do, since vx3pl_listcode looks through all of them when it closes blocks.
void open(lister& l, u32 end) {
  l.depth++;
  for (u32& e : l.ends) {
    if (e == 0) {
      e = end;
      return;
    }
  }
}

// Collects the values for one format, in the order in which its placeholders take them. The adders
// do not check n, so a format may get at most eight values; the longest case below uses six.
struct args {
  formatarg a[8];
  u32 n;
  void i(i32 v) { fmt_setarg(a[n++], v); }
  void u(u32 v) { fmt_setarg(a[n++], static_cast<i32>(v)); }
  void s(const char* v) { fmt_setarg(a[n++], v); }
};

void put(lister& l, const char* format, const args& x) {
  char line[1024];
  fmt_formattext(line, sizeof(line), format, x.a, x.n);
  strbuf_addstr(l.out, line);
}

// units counts 16-bit units, two to a code word. Units from 0x20 to 0x7D are printed as characters
// and others in hex: 0x0A as [0a], 0x20AC as [20ac]. The closing quote is added here, so callers
// return right after it.
void text(lister& l, const u32* words, i32 units) {
  const u16* t = reinterpret_cast<const u16*>(words);
  for (i32 k = 0; k < units; k++) {
    u16 u = t[k];
    if (u >= 0x20 && u <= 0x7D)
      strbuf_addchar(l.out, static_cast<char>(u));
    else
      strbuf_printf_i(l.out, u < 0x100 ? "[%02x]" : "[%x]", u);
  }
  strbuf_addchar(l.out, '"');
}

// The instruction at pos: its text (with the words after it, where the
// instruction is short of them, read as 0).
void instruction(lister& l, u32 pos) {
  programctx* p = l.p;
  u32 w = l.code[pos];
  u32 op = vmop_op(w);
  i32 a = vmop_a(w);
  auto word = [&](u32 k) { return pos + k < l.count ? l.code[pos + k] : 0u; };
  // These are read before the operand count is known, so w2 or w3 may already belong to the next
  // instruction; each case uses only the words its opcode has.
  u32 w1 = word(1), w2 = word(2), w3 = word(3);
  const vmopinfo* r = vmop_info(op);
  args x{};
  const char* list = r->list;
  switch (op) {
    case OP_SETM:
    case OP_SETMIDX:
    case OP_SETMM:
    case OP_PUSHM:
    case OP_SETMV:
    case OP_SETMK: {
      i32 kind = memberkind(p, w1);
      if (op == OP_SETMK && kind == -2) return;
      if (kind > 0) {
        strbuf_printf_i(l.out, op == OP_PUSHM ? "???push var t=%d " : "???set var t=%d ", kind);
        return;
      }
      break;
    }
    default: break;
  }
  // Each case gathers operands in the order of the table's text and breaks to the common put at
  // the end. Cases that print in several pieces, or print a name instead, return on their own.
  switch (op) {
    case OP_DECLOBJ:
    case OP_INDECLOBJ:
    case OP_DECLOWN:
      x.s(classname(p, static_cast<u32>(a)));
      x.u(w1 & 0xFFFF);
      x.i(a);
      x.u(w1 >> 16);
      break;
    case OP_CALL:
    case OP_CALLIDX:
    case OP_INCALL:
    case OP_CALLOWN:
      // The second word is object << 16 | class, as objectstatement emits it, and the method
      // number is in the instruction's own operand.
      x.s(classname(p, w1 & 0xFFFF));
      x.s(methodname(p, w1 & 0xFFFF, static_cast<u32>(a)));
      x.u(w1 >> 16);
      break;
    case OP_CALL0:
    // These carry no class; the method is looked up in class 0, which holds the global functions.
    case OP_CALLFN: x.s(methodname(p, 0, static_cast<u32>(a))); break;
    case OP_CALLBACK:
      x.u(w1);
      x.i(a);
      put(l, list, x);
      // The operand is the number of words that follow w1, so 3 reads the words at pos + 2 to pos
      // + 4.
      for (i32 k = 0; k < a; k++) {
        args v{};
        v.u(word(2 + static_cast<u32>(k)));
        put(l, r->list2, v);
      }
      return;
    case OP_SETM:
    case OP_SETMIDX:
    case OP_INSETM2:
      x.u(w1 >> 16);
      x.u(w1 & 0xFFFF);
      x.u(w2);
      break;
    case OP_SETMTEXT:
    case OP_SETMIDXTEXT:
      x.u(w1 >> 16);
      x.u(w1 & 0xFFFF);
      put(l, list, x);
      text(l, l.code + pos + 2, a);
      return;
    case OP_PROGRAM:
    case OP_FUNCTION: {
      x.i(a);
      x.s(blockname(p, static_cast<u32>(a)));
      put(l, list, x);
      args y{};
      y.u(w1);
      // An offset counts from the word that holds it: at position 10 with offset 20 the block ends
      // at 10 + 1 + 20 = 31.
      y.u(pos + 1 + w1);
      if (op == OP_FUNCTION) {
        ccblock* b = blockof(p, static_cast<u32>(a));
        y.u(b != nullptr ? b->paramcount : 0);
      }
      put(l, r->list2, y);
      return;
    }
    case OP_START:
    case OP_CALLFUNC:
      x.i(a);
      x.s(blockname(p, static_cast<u32>(a)));
      break;
    case OP_SETTEXT:
    case OP_SETVATEXT:
    case OP_PTEXT:
    case OP_SETTEXT2:
      x.u(op == OP_SETTEXT || op == OP_SETVATEXT ? w1 : w1 & 0xFFFF);
      put(l, list, x);
      text(l, l.code + pos + 2, a);
      return;
    case OP_PUSHTEXT:
      put(l, list, x);
      text(l, l.code + pos + 1, a);
      return;
    case OP_DECLARR:
      // The extra word comes first, then the same four values as for OP_DECLOBJ.
      x.u(w2);
      x.s(classname(p, static_cast<u32>(a)));
      x.u(w1 & 0xFFFF);
      x.i(a);
      x.u(w1 >> 16);
      break;
    case OP_DECLOBJ2:
      x.u(w2);
      x.u(w3);
      x.s(classname(p, static_cast<u32>(a)));
      x.u(w1 & 0xFFFF);
      x.i(a);
      x.u(w1 >> 16);
      break;
    case OP_SETTYPE:
    case OP_INSETTYPE:
      x.i(a);
      x.u(w1 & 0xFFFF);
      x.u(w1 >> 16);
      break;
    case OP_SETMM:
    case OP_SETMIDXM:
    case OP_INSETMM:
      x.u(w1 >> 16);
      x.u(w1 & 0xFFFF);
      x.u(w2 >> 16);
      x.u(w2 & 0xFFFF);
      break;
    case OP_PUSHM:
    case OP_PUSHMIDX:
    case OP_POPM:
    case OP_POPMIDX:
    case OP_PUSHELEM:
    case OP_PUSHMARR:
    case OP_DECM:
    case OP_DECMIDX:
    case OP_PUSHBYTE:
    case OP_INCM:
    case OP_INCMIDX:
    case OP_PUSHELEMBYTE:
    case OP_PUSHREF:
    case OP_POPREF:
    case OP_POP2DM:
    case OP_INPUSHM:
    case OP_INPOPM:
      x.u(w1 >> 16);
      x.u(w1 & 0xFFFF);
      break;
    case OP_CASE:
      x.i(a);
      x.u(w1);
      put(l, list, x);
      // The offset is in the third word here, so its base is pos + 2: position 10 and offset 6
      // give 18. OP_DEFAULT has it in the second word and would give 17. An offset of 0 means no
      // target, and the third text is printed instead.
      if (w2 != 0) {
        args y{};
        y.u(pos + 2 + w2);
        put(l, r->list2, y);
      } else {
        strbuf_addstr(l.out, r->list3);
      }
      return;
    case OP_DEFAULT:
      x.i(a);
      put(l, list, x);
      if (w1 != 0) {
        args y{};
        y.u(pos + 1 + w1);
        put(l, r->list2, y);
      } else {
        strbuf_addstr(l.out, r->list3);
      }
      return;
    case OP_JUMP:
    // Backward targets work by unsigned wraparound: a call at 20 to a body at 5 stores 5 - 21 =
    // 0xFFFFFFF0, and 21 plus that is 5 again.
    case OP_GOSUB: x.u(pos + 1 + w1); break;
    case OP_PUSH:
      x.u(w1);
      x.u(w1);
      break;
    case OP_OPER2:
      // Two operands are packed in the low 16 bits, the low byte listed first.
      x.i(a & 0xFF);
      x.i((a >> 8) & 0xFF);
      break;
    case OP_SETREG:
    case OP_SET:
    case OP_COPY:
    case OP_CONSTDATA:
    case OP_SETFOBJREF:
    case OP_SETFARRREF:
    case OP_FSETV:
    case OP_PVAR2:
    case OP_FSET:
      x.i(a);
      x.u(w1);
      break;
    case OP_COPY2:
    case OP_SETREGV:
      x.i(a);
      x.u(w1 & 0xFFFF);
      break;
    case OP_INTARRAY:
    case OP_VARARRAY:
      x.i(a);
      x.u(w1 & 0xFFFF);
      break;
    case OP_INTARRAY2:
      x.i(a);
      x.u(w1 & 0xFFFF);
      x.u(w1 >> 16);
      break;
    case OP_LOOPK:
    case OP_LOOPV:
      // The offset is the third word, hence the base pos + 2.
      x.i(a);
      x.u(w1);
      x.u(pos + 2 + w2);
      break;
    case OP_SETMV:
    case OP_SETMIDXV:
    case OP_REFELEM:
    case OP_REFELEMIDX:
    case OP_SETMVIDX:
    case OP_REFOBJ:
    case OP_REFOBJIDX:
    case OP_REFELEM2:
    case OP_SETMCONST:
    case OP_INSETMV:
    case OP_SETMV2:
    case OP_SETMIDXV2:
    case OP_INSETREF:
      x.u(w1 >> 16);
      x.u(w1 & 0xFFFF);
      x.i(a);
      break;
    case OP_SETMK:
    case OP_SETMIDXK:
    case OP_INSETM:
      x.u(w1 >> 16);
      x.u(w1 & 0xFFFF);
      x.i(a);
      break;
    case OP_PVAR:
    case OP_PVARPOP:
      x.u(w1);
      x.i(a);
      break;
    case OP_BUILTIN: {
      const char* name = vmop_builtinname(a);
      // A known name is the whole text of the line; the number is listed only when the table has
      // no name for it.
      if (name != nullptr) {
        strbuf_addstr(l.out, name);
        return;
      }
      x.i(a);
      break;
    }
    case OP_VALFN: {
      const char* name = vmop_valuename(a);
      strbuf_addstr(l.out, name != nullptr ? name : "call??");
      return;
    }
    case OP_SETVIDX:
    case OP_PUSHA:
      x.i(a);
      x.u(op == OP_SETVIDX ? w1 : static_cast<u32>(a));
      x.u(op == OP_SETVIDX ? w1 : static_cast<u32>(a));
      break;
    case OP_IF:
      // The first text has no operands and is appended as it stands; the common put then prints
      // the second one with the jump target.
      strbuf_addstr(l.out, list);
      x.u(pos + 1 + w1);
      list = r->list2;
      break;
    case OP_CONSTARR:
      x.i(a);
      x.u(w1);
      x.u(w2);
      break;
    case OP_CLASSDEF:
      x.i(a);
      x.u(pos + 2 + w1);
      x.u(w2);
      x.u(pos + 2 + w2);
      break;
    case OP_PMEMBER:
    case OP_GETM:
      x.i(a);
      x.u(w1 >> 16);
      x.u(w1 & 0xFFFF);
      break;
    case OP_CALLFNOBJ:
      x.s(classname(p, static_cast<u32>(a)));
      x.s(methodname(p, static_cast<u32>(a), w1 & 0xFFFF));
      x.u(w1 >> 16);
      break;
    case OP_PUSHELEMM:
      x.i(a);
      x.u(w1);
      break;
    case OP_CALLFNELEM:
      // Unlike OP_CALL, the class is in the high half of the word and the method in the low half.
      x.s(classname(p, w1 >> 16));
      x.s(methodname(p, w1 >> 16, w1 & 0xFFFF));
      x.i(a);
      break;
    default:
      // The whole word is shown only if the opcode's first operand has no role and its text asks
      // for hex; otherwise the operand alone is listed.
      if (r->role[0] != VMR_NONE || str_find(list, "%x") == nullptr) {
        x.i(a);
      } else {
        x.u(w);
      }
      break;
  }
  put(l, list, x);
}

}  // namespace

// Walks the code once, in two modes: instructions up to the first OP_END, then raw words. A null
// code pointer gives a count of 0, so nothing is listed.
void vx3pl_listcode(programctx* p, strbuf* out) {
  lister l{p, out, p->code, p->code != nullptr ? p->codecount : 0, {}, 0};
  u32 pos = 0;
  bool data = false;
  u32 column = 0;
  while (pos < l.count) {
    if (data) {
      // A data row holds 16 words and begins with the position of its first one.
      if (column == 0) strbuf_printf_i(out, "%4x: ", static_cast<i32>(pos));
      strbuf_printf_i(out, "%08x ", static_cast<i32>(l.code[pos]));
      if (++column == 16) {
        strbuf_addchar(out, '\n');
        column = 0;
      }
      pos++;
      continue;
    }
    strbuf_printf_i(out, "%4x: ", static_cast<i32>(pos));
    if (l.depth > 0) {
      // Blocks are closed before the line is indented, so the instruction at the end position is
      // already back at the outer level. An OP_IF at 10 with offset 6 indents what follows up to
      // 16, and 17 stands outside.
      for (u32& e : l.ends) {
        if (l.depth == 0) break;
        if (e != 0 && e <= pos) {
          e = 0;
          l.depth--;
        }
      }
      for (u32 k = 0; k < l.depth; k++) strbuf_addstr(out, "    ");
    }
    u32 w = l.code[pos];
    u32 op = vmop_op(w);
    // Such a word must not reach instruction(), which looks its opcode up in the table. Its length
    // is unknown, so the listing tries again one word later.
    if (op >= VMOP_COUNT) {
      strbuf_printf_i(out, "??? code %x", static_cast<i32>(w));
      strbuf_addchar(out, '\n');
      pos++;
      continue;
    }
    instruction(l, pos);
    strbuf_addchar(out, '\n');
    u32 w1 = pos + 1 < l.count ? l.code[pos + 1] : 0;
    switch (op) {
      case OP_PROGRAM:
      case OP_FUNCTION:
      // The level opens after the instruction's own line was printed, so the head stays one level
      // above its body.
      case OP_IF: open(l, pos + 1 + w1); break;
      case OP_JUMP:
        // A jump with operand 0, such as the one cc_callbody puts around a subroutine body, does
        // not indent what it skips.
        if (vmop_a(w) != 0) open(l, pos + 1 + w1);
        break;
      // A switch records no end position; OP_ENDSWITCH takes the level back, after its own line
      // was listed inside it.
      case OP_SWITCH: l.depth++; break;
      case OP_ENDSWITCH:
        // Code with an unmatched OP_ENDSWITCH must not wrap the unsigned depth around.
        if (l.depth > 0) l.depth--;
        break;
      case OP_END: data = true; break;
      default: break;
    }
    u32 len = vmop_length(l.code, pos, l.count);
    // A length of 0 still advances by one word, otherwise the loop would never end.
    pos += len != 0 ? len : 1;
  }
}
