// vm: the interpreter. One indirect jump per instruction, or per fused run
// of instructions (vm_fuse.cpp), through a table of labels indexed by the
// handler chosen for the instruction's position; position, depth and globals
// live in locals and are written back before anything that calls out (the
// handler may re-enter through vm_callfunction) and at every return.
// Integer, stack and jump instructions neither allocate nor call; every
// 1024th taken backward jump reads the quit flag, so that a loop of them
// still ends with the program.
#include "runtime/dbg.h"
#include "runtime/rtctx.h"
#include "script/vm/vm.h"
#include "script/vm/vmop.h"

namespace {

// Member k of o was reached: it may be written before the next lowering.
inline void touch(vmobject* o, u32 k) {
  if (k < o->touchfirst || o->touchend == 0) o->touchfirst = k;
  if (k >= o->touchend) o->touchend = k + 1;
}

// After the host's call every member written since is lowered to "seen".
// Only the interpreter's member instructions raise members of an object
// (they all reach it through touch), unless a stray write happened since
// this object last looked: then all of them are visited. Out of line: inlined
// in the two call paths it cost the rest of the interpreter its registers.
[[gnu::noinline]] void lowerstates(const programctx* p, vmobject* o) {
  u32 first = o->touchfirst, end = o->touchend;
  if (o->strayseen != p->stray) {
    first = 0;
    end = o->membercount;
    o->strayseen = p->stray;
  }
  if (end > o->membercount) end = o->membercount;
  for (u32 k = first; k < end; k++)
    if (o->members[k].state != VMSTATE_NEVER) o->members[k].state = VMSTATE_SEEN;
  o->touchend = 0;
}

// Out of the interpreter's hot paths, so that they keep their registers.
[[gnu::cold, gnu::noinline]] void logoperator(u32 x, bool pair) {
  if (pair)
    dbg_printf_iii("vm operator %c%c (%x)\n", static_cast<i32>(x & 0xFF), static_cast<i32>(x >> 8),
                   static_cast<i32>(x));
  else
    dbg_printf_i("vm operator %c\n", static_cast<i32>(x));
}

[[gnu::cold, gnu::noinline]] void logcode(u32 op) { dbg_printf_i("vm code %d\n", static_cast<i32>(op)); }

// A taken backward jump when its budget ran out: true when the run must
// return (the quit request, or the test seam's count of jumps).
[[gnu::noinline]] bool backjump(programctx* p, u32* budget) {
  if (rt_quitting()) return true;
  if (p->jumplimit == 0) {
    *budget = 1024;
    return false;
  }
  *budget = 1;
  return p->jumplimit == 1 || --p->jumplimit == 1;
}

// Element i of an integer array held in place, or NULL where the general
// path must decide (another type, an index beyond it: growth or a fault).
inline u32* intslot(vmvar* v, u32 i) {
  return v->type == VMVAR_INTARRAY && v->ints != nullptr && v->dims != nullptr && i < v->dims[0] ? &v->ints[i]
                                                                                                 : nullptr;
}

// The operator of a fused run: an op 39 or op 30 word that vm_fuse found known.
[[gnu::always_inline]] inline u32 binop(u32 word, u32 a, u32 b) {
  bool known = false;
  u32 x = word >> 16;
  if ((word & 0xFFFF) == 39) {
    if (x == '+') return a + b;
    return static_cast<u32>(vmop_operator1(x, static_cast<i32>(a), static_cast<i32>(b), &known));
  }
  return static_cast<u32>(vmop_operator2(x, static_cast<i32>(a), static_cast<i32>(b), &known));
}

}  // namespace

void vm_run(programctx* p, u32** code, u32* pos, u32* is, u64* ps, u32* depth) {
  if (p->faulted || rt_quitting()) return;
  const u8* const h = vm_handlers(p, *code);
  if (h == nullptr) return vm_fault(p, "code", *pos);
  if (p->arrayindex == nullptr) {
    p->arrayindex = static_cast<u32*>(pool_alloczero(&p->pool, VM_REGISTERS * 4));
    if (p->arrayindex == nullptr) return vm_fault(p, "out of memory", *pos);
  }
  u32* const c = *code;
  u32* const idx = p->arrayindex;
  vmobject* refreg = nullptr;
  u32 ip = *pos;
  u32 sp = *depth;
  u32 at = ip;
  u32 w = 0;
  vmvar* g = p->globals;
  u32 gn = p->globalcount;
  const char* why = nullptr;
  vmvar* v = nullptr;
  vmvar* m = nullptr;
  vmobject* o = nullptr;
  u32 t = 0;
  u32 x = 0;
  bool known = false;
  u32 budget = 1;  // the first backward jump looks at once
  if (sp > VM_STACKSIZE) return vm_fault(p, "stack", ip);

  static const void* const labels[VMH_COUNT] = {
#define L(n) &&op##n
      L(0),       L(1),        L(2),   L(3),     L(4),   L(5),   L(6),   L(7),     L(8),     L(9),    L(10),   L(11),
      L(12),      L(13),       L(14),  L(15),    L(16),  L(17),  L(18),  L(19),    L(20),    L(21),   L(22),   L(23),
      L(24),      L(25),       L(26),  L(27),    L(28),  L(29),  L(30),  L(31),    L(32),    L(33),   L(34),   L(35),
      &&log,      &&log,       &&stop, L(39),    L(40),  L(41),  L(42),  &&log,    &&log,    L(45),   L(46),   L(47),
      L(48),      L(49),       L(50),  L(51),    L(52),  L(53),  &&log,  &&log,    L(56),    L(57),   L(58),   L(59),
      &&log,      &&log,       L(62),  L(63),    &&stop, L(65),  L(66),  L(67),    L(68),    L(69),   L(70),   &&stop,
      L(72),      L(73),       L(74),  &&log,    &&log,  L(77),  L(78),  L(79),    &&log,    &&log,   L(82),   L(83),
      L(84),      L(85),       L(86),  L(87),    L(88),  L(89),  &&log,  L(91),    L(67),    L(93),   L(94),   &&log,
      &&log,      L(97),       L(98),  L(99),    L(100), &&stop, &&stop, &&stop,   &&stop,   &&stop,  &&stop,  &&stop,
      &&stop,     &&stop,      &&stop, &&stop,   &&stop, &&stop, &&stop, &&stop,   &&stop,   &&stop,  &&stop,  &&stop,
      &&stop,     &&stop,      &&stop, &&stop,   &&stop, &&stop, &&stop, L(127),   &&stop,   L(129),  &&stop,  &&stop,
      &&stop,     &&stop,      &&stop, &&stop,   L(136), L(137), L(138), L(139),   L(140),   &&stop,  &&stop,  &&stop,
      &&stop,     &&stop,      &&stop, &&stop,   &&stop, &&stop, &&stop, L(1),     &&stop,   &&stop,  &&stop,  &&stop,
      L(156),     L(157),      L(158), L(159),   &&stop, L(56),  L(57),  &&stop,   L(164),   L(165),  L(166),  L(167),
      L(168),     L(169),      &&stop, &&hvv,    &&hvk,  &&hv,   &&hk,   &&hvvpop, &&hvkpop, &&hvpop, &&hvvif, &&hvkif,
      &&hvkpopel, &&hvkpopreg, &&hel,  &&helpop,
#undef L
  };

// Position and depth back to the caller.
#define SYNC() (*pos = ip, *depth = sp)
#define NEXT()           \
  do {                   \
    at = ip;             \
    w = c[ip++];         \
    goto* labels[h[at]]; \
  } while (0)
#define A (static_cast<i32>(w) >> 16)
#define FAULT(reason) \
  do {                \
    why = (reason);   \
    goto fault;       \
  } while (0)
// After anything that called out: the globals may have moved, and a quit
// request, a fault of a nested run or a replaced code array ends this run.
#define CALLED()                                 \
  do {                                           \
    g = p->globals;                              \
    gn = p->globalcount;                         \
    if (*code != c) return;                      \
    if (p->faulted || rt_quitting()) goto leave; \
  } while (0)
#define VAR(n, out)                             \
  do {                                          \
    if (static_cast<u32>(n) >= gn) [[unlikely]] \
      FAULT("variable");                        \
    out = &g[static_cast<u32>(n)];              \
  } while (0)
#define PUSH(val, ptr)                   \
  do {                                   \
    if (sp >= VM_STACKSIZE) [[unlikely]] \
      FAULT("stack");                    \
    is[sp] = (val);                      \
    ps[sp] = (ptr);                      \
    sp++;                                \
  } while (0)
#define POP()                 \
  do {                        \
    if (sp == 0) [[unlikely]] \
      FAULT("stack");         \
    sp--;                     \
  } while (0)
#define TOP()                 \
  do {                        \
    if (sp == 0) [[unlikely]] \
      FAULT("stack");         \
  } while (0)
#define MEMBER(word, out)                                                        \
  do {                                                                           \
    u32 on_ = (word) >> 16, mn_ = (word)&0xFFFF;                                 \
    if (on_ >= p->objectcapacity || p->objects[on_] == nullptr) FAULT("object"); \
    if (mn_ >= p->objects[on_]->membercount) FAULT("member");                    \
    out = &p->objects[on_]->members[mn_];                                        \
    touch(p->objects[on_], mn_);                                                 \
  } while (0)
// Member M of element i of object array O (created when missing: a call-out).
#define ELEMMEMBER(word, i, out)                             \
  do {                                                       \
    SYNC();                                                  \
    vmobject* e_ = vm_element(p, (word) >> 16, (i), &why);   \
    if (e_ == nullptr) goto fault;                           \
    CALLED();                                                \
    if (((word)&0xFFFF) >= e_->membercount) FAULT("member"); \
    out = &e_->members[(word)&0xFFFF];                       \
    touch(e_, (word)&0xFFFF);                                \
  } while (0)
#define ELEMENT(n, i, out)               \
  do {                                   \
    SYNC();                              \
    out = vm_element(p, (n), (i), &why); \
    if (out == nullptr) goto fault;      \
    CALLED();                            \
  } while (0)
#define TEXTWORDS(a) ((2 * static_cast<u32>(a) + 5) / 4)
// A taken jump; backward ones spend the budget after which backjump looks
// at the quit flag and counts for the seam.
#define JUMP(target)                                          \
  do {                                                        \
    u32 to_ = (target);                                       \
    if (to_ <= at && --budget == 0 && backjump(p, &budget)) { \
      ip = to_;                                               \
      goto leave;                                             \
    }                                                         \
    ip = to_;                                                 \
    NEXT();                                                   \
  } while (0)
#define HANDLER(req, method, klass, members, ist, dep, pst)                                    \
  do {                                                                                         \
    if (p->handler != nullptr)                                                                 \
      p->handler(p->handleruser, p, (req), (method), (klass), (members), (ist), (dep), (pst)); \
  } while (0)

  NEXT();

op0:
  NEXT();
op1:  // declare object (151: without the handler)
  t = c[ip++];
  x = t >> 16;
  if (x < p->objectcapacity && p->objects[x] != nullptr) NEXT();
  if ((t & 0xFFFF) > vm_maxelements(p)) FAULT("member count");
  if (!vm_growobjects(p, x) || (o = vm_makeobject(p, static_cast<u32>(A), t & 0xFFFF)) == nullptr)
    FAULT("out of memory");
  vm_setobject(p, x, o);
  if ((w & 0xFFFF) == 1) {
    SYNC();
    u32 scratch = 0;
    HANDLER(VMREQ_CREATE, 0, o->klass, o->members, nullptr, &scratch, nullptr);
  }
  CALLED();
  NEXT();
op2:
  t = c[ip++];
  x = t >> 16;
  if (x >= p->objectcapacity || (o = p->objects[x]) == nullptr) FAULT("object");
  goto call;
op3:
  t = c[ip++];
  ELEMENT(t >> 16, idx[0], o);
  goto call;
op4:
  t = 0;
  if (p->objectcapacity == 0 || (o = p->objects[0]) == nullptr) FAULT("object");
call : {
  SYNC();
  u32 scratch = 0;
  HANDLER(VMREQ_CALL, static_cast<u32>(A), t & 0xFFFF, o->members, nullptr, &scratch, nullptr);
  lowerstates(p, o);
  CALLED();
  if (p->stop) goto leave;
  NEXT();
}
op5 : {
  u32 first = ip + 1;
  SYNC();
  HANDLER(VMREQ_CALLBACK, static_cast<u32>(A), c[ip], nullptr, reinterpret_cast<u32*>(c), &first, nullptr);
  ip += 1 + static_cast<u32>(A);
  CALLED();
  NEXT();
}
op7:
  if (A > 0 && static_cast<u32>(A) > gn) {
    vmvar* old = p->globals;
    void* tab = old;
    if (!vm_growtable(p->mem, &tab, gn, static_cast<u32>(A), sizeof(vmvar))) FAULT("out of memory");
    p->globals = static_cast<vmvar*>(tab);
    vm_movedglobals(p, old, gn, p->globals, static_cast<u32>(A));
    p->globalcount = static_cast<u32>(A);
    g = p->globals;
    gn = p->globalcount;
  }
  if (p->startparam != 0 && p->startparamvar < gn) g[p->startparamvar].value = static_cast<i32>(p->startparam);
  CALLED();
  NEXT();
op8:
  MEMBER(c[ip], m);
  m->type = VMVAR_INT;
  m->state = VMSTATE_WRITTEN;
  m->value = static_cast<i32>(c[ip + 1]);
  ip += 2;
  NEXT();
op9:
  ELEMMEMBER(c[ip], idx[0], m);
  m->type = VMVAR_INT;
  m->state = VMSTATE_WRITTEN;
  m->value = static_cast<i32>(c[ip + 1]);
  ip += 2;
  NEXT();
op10:
  MEMBER(c[ip], m);
  goto settext;
op11:
  ELEMMEMBER(c[ip], idx[0], m);
settext:
  if (!vm_settext(p, m, reinterpret_cast<const u16*>(c + ip + 1), static_cast<u32>(A))) FAULT("out of memory");
  ip += 1 + TEXTWORDS(A);
  CALLED();
  NEXT();
op12:
op164:
  ip = at;
  goto leave;
op13 : {
  x = static_cast<u32>(A);
  if (x >= p->contextcapacity) {
    u32 cap = (x + 8) & ~7u;
    void* tab = p->contexts;
    if (!vm_growtable(p->mem, &tab, p->contextcapacity, cap, sizeof(vmcontext*))) FAULT("out of memory");
    p->contexts = static_cast<vmcontext**>(tab);
    p->contextcapacity = cap;
  }
  vmcontext* k = static_cast<vmcontext*>(pool_alloczero(&p->pool, sizeof(vmcontext)));
  u32* wait = k != nullptr ? static_cast<u32*>(pool_alloczero(&p->pool, 32)) : nullptr;
  if (wait == nullptr) FAULT("out of memory");
  k->code = c;
  k->pc = ip + 1;
  k->wait = wait;
  k->active = 1;
  p->contexts[x] = k;
  t = at + 1 + c[ip];
  CALLED();
  JUMP(t);
}
op14:
  x = static_cast<u32>(A);
  if (x < p->contextcapacity && p->contexts[x] != nullptr) p->contexts[x]->active = 1;
  NEXT();
op15:
  VAR(A, v);
  v->type = VMVAR_INT;
  v->value = 0;
  NEXT();
op16:
  VAR(c[ip], m);
  goto settext;
op157:
  VAR(c[ip] & 0xFFFF, m);
  goto settext;
op17:
op46 : {
  VAR(A, v);
  bool ints = (w & 0xFFFF) == 17;
  u32 n = c[ip++] & 0xFFFF;
  u32 size = ints ? 4 : static_cast<u32>(sizeof(vmvar));
  if (n > vm_maxelements(p)) FAULT("array size");
  vm_dropdynamic(p, v);
  u32* dims = vm_newdims(p, n == 0 ? 16 : n, 1);
  void* elems = nullptr;
  if (dims != nullptr) elems = n == 0 ? memory_allocz(p->mem, 16 * size) : pool_alloczero(&p->pool, n * size);
  if (elems == nullptr) FAULT("out of memory");
  v->dims = dims;
  v->dynamic = n == 0 ? 1 : 0;
  if (ints) {
    v->type = VMVAR_INTARRAY;
    v->ints = static_cast<u32*>(elems);
  } else {
    v->type = VMVAR_VARARRAY;
    v->vars = static_cast<vmvar*>(elems);
  }
  CALLED();
  NEXT();
}
op18 : {
  t = c[ip];
  u32 count = c[ip + 1];
  ip += 2;
  x = t >> 16;
  if (count > vm_maxelements(p)) FAULT("array size");
  if ((t & 0xFFFF) > vm_maxelements(p)) FAULT("member count");
  if (!vm_growobjects(p, x) || (o = vm_makeobject(p, static_cast<u32>(A), t & 0xFFFF)) == nullptr)
    FAULT("out of memory");
  u32* ec = static_cast<u32*>(pool_alloc(&p->pool, 4));
  if (ec == nullptr) FAULT("out of memory");
  *ec = count;
  o->elementcount = ec;
  o->isarray = 1;
  if (count != 0) {
    void* tab = nullptr;
    if (!vm_growtable(p->mem, &tab, 0, count, sizeof(vmobject*))) FAULT("out of memory");
    o->elements = static_cast<vmobject**>(tab);
    o->elementcapacity = count;
  }
  vm_setobject(p, x, o);
  CALLED();
  NEXT();
}
op19:
  t = c[ip++];
  x = static_cast<u32>(A);
  if (x >= p->objectcapacity || p->objects[x] == nullptr) FAULT("object");
  if ((t & 0xFFFF) >= p->objects[x]->membercount) FAULT("member");
  m = &p->objects[x]->members[t & 0xFFFF];
  if ((t >> 16) == VMVAR_INTARRAY) {
    u32* dims = vm_newdims(p, 1, 1);
    if (dims == nullptr) FAULT("out of memory");
    m->dims = dims;
  }
  m->type = t >> 16;
  CALLED();
  NEXT();
op20:
  MEMBER(c[ip], m);
  goto assignmember;
op21:
  ELEMMEMBER(c[ip], idx[0], m);
assignmember:
  MEMBER(c[ip + 1], v);
  ip += 2;
  if (!vm_assign(p, m, v)) FAULT("out of memory");
  CALLED();
  NEXT();
op22:
  MEMBER(c[ip], m);
  ip++;
  PUSH(static_cast<u32>(m->value), reinterpret_cast<u64>(m->text));
  NEXT();
op23:
  ELEMMEMBER(c[ip], idx[0], m);
  ip++;
  PUSH(static_cast<u32>(m->value), reinterpret_cast<u64>(m->text));
  NEXT();
op24:
  POP();
  t = ip;
  for (;;) {
    u32 lw = c[t], lop = lw & 0xFFFF;
    if (lop == 26) {
      t += 2;
      break;
    }
    if (lop == 27) {
      t += 1;
      break;
    }
    if (lop == 25) {
      if (c[t + 1] == is[sp]) {
        t += 3;
        break;
      }
      t += c[t + 2] == 0 ? 2 : 2 + c[t + 2];
      continue;
    }
    t++;
  }
  ip = t;
  NEXT();
op25:
  ip += 2;
  NEXT();
op26:
  ip += 1;
  NEXT();
op27:
  NEXT();
op28:
  JUMP(at + 1 + c[ip]);
op29:
  PUSH(c[ip], 0);
  ip++;
  NEXT();
op30:
  POP();
  TOP();
  x = static_cast<u32>(A) & 0xFFFF;
  is[sp - 1] = static_cast<u32>(vmop_operator2(x, static_cast<i32>(is[sp - 1]), static_cast<i32>(is[sp]), &known));
  if (known) NEXT();
  logoperator(x, true);
  CALLED();
  NEXT();
op39:
  POP();
  TOP();
  x = static_cast<u32>(A) & 0xFFFF;
  if (x == '+') {  // by far the most frequent: no second dispatch
    is[sp - 1] += is[sp];
    NEXT();
  }
  is[sp - 1] = static_cast<u32>(vmop_operator1(x, static_cast<i32>(is[sp - 1]), static_cast<i32>(is[sp]), &known));
  if (known) NEXT();
  logoperator(x, false);
  CALLED();
  NEXT();
op31:
  if (p->current != nullptr) p->current->active = 0;
  ip = at;
  goto leave;
op32:
  idx[A] = c[ip++];
  NEXT();
op33:
  VAR(A, v);
  v->type = VMVAR_INT;
  v->value = static_cast<i32>(c[ip++]);
  NEXT();
op34:
  VAR(A, v);
  PUSH(static_cast<u32>(v->value), reinterpret_cast<u64>(v->text));
  NEXT();
op35 : {
  VAR(A, v);
  u32* e = vm_intelement(p, v, idx[0], false, &why);
  if (e == nullptr && why != nullptr) goto fault;
  PUSH(e != nullptr ? *e : 0, 0);
  NEXT();
}
op40:
  SYNC();
  HANDLER(VMREQ_VALUE, static_cast<u32>(A), 0, nullptr, is, depth, ps);
  sp = *depth;
  if (sp > VM_STACKSIZE) FAULT("stack");
  CALLED();
  NEXT();
op41:
  VAR(A, v);
  POP();
  if (ps[sp] == 0) {
    v->value = static_cast<i32>(is[sp]);
    v->type = VMVAR_INT;
    NEXT();
  }
  if (!vm_popinto(p, v, is[sp], reinterpret_cast<const u16*>(ps[sp]))) FAULT("out of memory");
  CALLED();
  NEXT();
op42 : {
  VAR(A, v);
  POP();
  u32* e = intslot(v, idx[0]);
  if (e == nullptr && (e = vm_intelement(p, v, idx[0], true, &why)) == nullptr) goto fault;
  *e = is[sp];
  NEXT();
}
op45 : {
  VAR(c[ip], v);
  vmvar* e = vm_varelement(p, v, idx[0], &why);
  if (e == nullptr) goto fault;
  m = e;
  goto settext;
}
op47 : {
  VAR(A, v);
  TOP();
  vmvar* e = vm_varelement(p, v, is[sp - 1], &why);
  if (e == nullptr) goto fault;
  is[sp - 1] = static_cast<u32>(e->value);
  ps[sp - 1] = reinterpret_cast<u64>(e->text);
  CALLED();
  NEXT();
}
op48 : {
  VAR(A, v);
  POP();
  vmvar* e = vm_varelement(p, v, idx[0], &why);
  if (e == nullptr) goto fault;
  const u16* text = reinterpret_cast<const u16*>(ps[sp]);
  static const u16 empty = 0;
  if (text == nullptr) text = &empty;
  i32 keep = e->value;
  if (!vm_settext(p, e, text, vm_wlen(text, VM_MAXELEMENTS))) FAULT("out of memory");
  e->value = keep;
  CALLED();
  NEXT();
}
op49:
  VAR(A, v);
  v->value = static_cast<i32>(static_cast<u32>(v->value) + 1);
  if (v->value < static_cast<i32>(c[ip])) JUMP(at + 2 + c[ip + 1]);
  ip += 2;
  NEXT();
op85:
  VAR(A, v);
  VAR(c[ip], m);
  v->value = static_cast<i32>(static_cast<u32>(v->value) + 1);
  if (v->value < m->value) JUMP(at + 2 + c[ip + 1]);
  ip += 2;
  NEXT();
op50:
  MEMBER(c[ip], m);
  ip++;
  POP();
  if (!vm_popinto(p, m, is[sp], reinterpret_cast<const u16*>(ps[sp]))) FAULT("out of memory");
  m->state = VMSTATE_WRITTEN;
  CALLED();
  NEXT();
op51:
  POP();
  ELEMMEMBER(c[ip], idx[0], m);
  ip++;
  m->type = VMVAR_INT;
  m->state = VMSTATE_WRITTEN;
  m->value = static_cast<i32>(is[sp]);
  NEXT();
op52:
  VAR(A, v);
  v->value = static_cast<i32>(static_cast<u32>(v->value) + 1);
  NEXT();
op93:
  VAR(A, v);
  v->value = static_cast<i32>(static_cast<u32>(v->value) - 1);
  NEXT();
op53:
op94 : {
  VAR(A, v);
  u32* e = vm_intelement(p, v, idx[0], true, &why);
  if (e == nullptr) goto fault;
  *e += (w & 0xFFFF) == 53 ? 1 : 0xFFFFFFFFu;
  NEXT();
}
op56:
  MEMBER(c[ip], m);
  goto assignvar;
op57:
  ELEMMEMBER(c[ip], idx[0], m);
assignvar:
  ip++;
  VAR(A, v);
  if (!vm_assign(p, m, v)) FAULT("out of memory");
  CALLED();
  NEXT();
op58:
  MEMBER(c[ip], m);
  goto setconst;
op59:
  ELEMMEMBER(c[ip], idx[0], m);
setconst:
  ip++;
  m->type = VMVAR_INT;
  m->state = VMSTATE_WRITTEN;
  m->value = A;
  NEXT();
op62:
op91:
  POP();
  ELEMENT(static_cast<u32>(A), is[sp], o);
  MEMBER(c[ip], m);
  goto setref;
op63:
  POP();
  ELEMENT(static_cast<u32>(A), is[sp], o);
  ELEMMEMBER(c[ip], idx[0], m);
setref:
  ip++;
  m->objref = o;
  m->state = VMSTATE_WRITTEN;
  NEXT();
op88:
  x = static_cast<u32>(A);
  if (x >= p->objectcapacity || (o = p->objects[x]) == nullptr) FAULT("object");
  MEMBER(c[ip], m);
  goto setref;
op89:
  ELEMMEMBER(c[ip], idx[0], m);
  x = static_cast<u32>(A);
  if (x >= p->objectcapacity || (o = p->objects[x]) == nullptr) FAULT("object");
  goto setref;
op65:
  VAR(A, v);
  idx[0] = static_cast<u32>(v->value);
  NEXT();
op66:
  TOP();
  ELEMMEMBER(c[ip], is[sp - 1], m);
  ip++;
  is[sp - 1] = static_cast<u32>(m->value);
  ps[sp - 1] = reinterpret_cast<u64>(m->text);
  NEXT();
op67:
  VAR(A, m);
  VAR(c[ip], v);
  ip++;
  if (v->type != VMVAR_STRING) {  // no text to copy: nothing is called
    m->type = v->type;
    m->value = v->value;
    m->state = VMSTATE_WRITTEN;
    NEXT();
  }
  if (!vm_assign(p, m, v)) FAULT("out of memory");
  CALLED();
  NEXT();
op68:
  idx[0] = static_cast<u32>(A);
  NEXT();
op69:
  if (!vm_fctvars(p)) FAULT("out of memory");
  m = &p->fctvars[c[ip] & 0xFFFF];
  m->ref = nullptr;
  goto settext;
op70:
  VAR(A, v);
  if (!vm_fctvars(p)) FAULT("out of memory");
  m = &p->fctvars[c[ip++]];
  goto refassign;
op158:
  MEMBER(c[ip], v);
  ip++;
  if (!vm_fctvars(p)) FAULT("out of memory");
  m = &p->fctvars[A];
refassign:
  m->ref = v;
  if (!vm_assign(p, m, v)) FAULT("out of memory");
  CALLED();
  NEXT();
op72:
  SYNC();
  vm_builtin(p, A);
  CALLED();
  NEXT();
op73:
  POP();
  if (!vm_fctvars(p)) FAULT("out of memory");
  m = &p->fctvars[A];
  if (!vm_popinto(p, m, is[sp], reinterpret_cast<const u16*>(ps[sp]))) FAULT("out of memory");
  m->state = VMSTATE_WRITTEN;
  CALLED();
  NEXT();
op74:
  TOP();
  MEMBER(c[ip], m);
  ip++;
  if (m->ints == nullptr || is[sp - 1] >= vm_elementcount(m)) FAULT("array index");
  is[sp - 1] = m->ints[is[sp - 1]];
  NEXT();
op77:
  MEMBER(c[ip], m);
  goto decmember;
op78:
  ELEMMEMBER(c[ip], idx[0], m);
decmember:
  ip++;
  m->state = VMSTATE_WRITTEN;
  m->value = static_cast<i32>(static_cast<u32>(m->value) - 1);
  NEXT();
op86:
  MEMBER(c[ip], m);
  goto incmember;
op87:
  ELEMMEMBER(c[ip], idx[0], m);
incmember:
  ip++;
  m->state = VMSTATE_WRITTEN;
  m->value = static_cast<i32>(static_cast<u32>(m->value) + 1);
  NEXT();
op79 : {
  VAR(A, v);
  TOP();
  u32* e = intslot(v, is[sp - 1]);
  if (e == nullptr) {
    if ((e = vm_intelement(p, v, is[sp - 1], true, &why)) == nullptr) goto fault;
    is[sp - 1] = *e;
    ps[sp - 1] = 0;
    CALLED();
    NEXT();
  }
  is[sp - 1] = *e;
  ps[sp - 1] = 0;
  NEXT();
}
op82:
  TOP();
  x = static_cast<u32>(A);
  if (x >= p->constarraycapacity || p->constarrays[x] == nullptr) FAULT("constant array");
  if (is[sp - 1] >= p->constarraydims[x][0]) FAULT("constant array index");
  is[sp - 1] = p->constarrays[x][is[sp - 1]];
  ps[sp - 1] = 0;
  NEXT();
op83 : {
  VAR(A, v);
  u32* e = vm_intelement(p, v, idx[0], true, &why);
  if (e == nullptr) goto fault;
  *e = c[ip++];
  v->state = VMSTATE_WRITTEN;
  NEXT();
}
op84:
  TOP();
  MEMBER(c[ip], m);
  ip++;
  x = is[sp - 1];
  goto pushbyte;
op97:
  POP();
  POP();
  x = is[sp];  // the byte index, below the element index
  ELEMMEMBER(c[ip], is[sp + 1], m);
  ip++;
  sp++;
pushbyte:
  if (m->bytes == nullptr) {
    is[sp - 1] = 0;
  } else {
    if (x >= vm_elementcount(m)) FAULT("array index");
    is[sp - 1] = m->bytes[x];
  }
  ps[sp - 1] = 0;
  NEXT();
op98:
  POP();
  if (is[sp] != 0) {
    ip++;
    NEXT();
  }
  JUMP(at + 1 + c[ip]);
op99:
  if (sp < 2) FAULT("stack");
  t = is[sp - 1];
  is[sp - 1] = is[sp - 2];
  is[sp - 2] = t;
  NEXT();
op100:
  POP();
  idx[A] = is[sp];
  NEXT();
op127:
  PUSH(0, reinterpret_cast<u64>(c + ip));
  ip += TEXTWORDS(A);
  NEXT();
op129:
  VAR(c[ip] & 0xFFFF, v);
  ip++;
  idx[A] = static_cast<u32>(v->value);
  NEXT();
op136:
  POP();
  ELEMMEMBER(c[ip], is[sp], m);
  ip++;
  refreg = m->objref;
  NEXT();
op137:
  ELEMMEMBER(c[ip], idx[0], m);
  ip++;
  m->objref = refreg;
  m->state = VMSTATE_WRITTEN;
  NEXT();
op138 : {
  POP();
  MEMBER(c[ip], m);
  ip++;
  if (m->type != VMVAR_INTARRAY2D && m->type != VMVAR_SHORTARRAY2D) NEXT();
  if (m->dims == nullptr) FAULT("array index");
  u64 k = static_cast<u64>(idx[0]) * m->dims[1] + idx[1];
  if (k >= vm_elementcount(m)) FAULT("array index");
  if (m->type == VMVAR_INTARRAY2D) {
    if (m->ints == nullptr) FAULT("array index");
    m->ints[k] = is[sp];
  } else {
    if (m->shorts == nullptr) FAULT("array index");
    m->shorts[k] = static_cast<i16>(is[sp] & 0xFFFF);
  }
  NEXT();
}
op139 : {
  x = static_cast<u32>(A);
  if (x >= p->constarraycapacity) {
    // New tables from the pool, the old entries copied.
    u32 cap = (x + 16) & ~15u;
    u32** tab = static_cast<u32**>(pool_alloczero(&p->pool, cap * 8));
    u32** dims = tab != nullptr ? static_cast<u32**>(pool_alloczero(&p->pool, cap * 8)) : nullptr;
    if (dims == nullptr) FAULT("out of memory");
    for (u32 k = 0; k < p->constarraycapacity; k++) {
      tab[k] = p->constarrays[k];
      dims[k] = p->constarraydims[k];
    }
    p->constarrays = tab;
    p->constarraydims = dims;
    p->constarraycapacity = cap;
  }
  u32* start = c + c[ip];
  u32 len = c[ip + 1];
  if (p->constarrays[x] != start || p->constarraydims[x] == nullptr || p->constarraydims[x][0] != len) {
    // A member already bound to the old one keeps its own record.
    u32* dims = vm_newdims(p, len, 1);
    if (dims == nullptr) FAULT("out of memory");
    p->constarraydims[x] = dims;
    p->constarrays[x] = start;
  }
  ip += 2;
  CALLED();
  NEXT();
}
op140:
  x = static_cast<u32>(A);
  if (x >= p->constarraycapacity || p->constarrays[x] == nullptr) FAULT("constant array");
  MEMBER(c[ip], m);
  ip++;
  m->state = VMSTATE_WRITTEN;
  m->value = A;
  m->ints = p->constarrays[x];
  m->dims = p->constarraydims[x];
  NEXT();
op156 : {
  u32 d = sp;  // a copy, so that sp itself can stay in a register
  if (!vm_valuefunction(A, is, ps, &d)) FAULT("stack");
  sp = d;
  NEXT();
}
op159:
  VAR(A, v);
  MEMBER(c[ip], m);
  ip++;
  if (!vm_assign(p, v, m)) FAULT("out of memory");
  CALLED();
  NEXT();
op165:
  t = c[ip++];
  x = t >> 16;
  if (x >= p->objectcapacity || (o = p->objects[x]) == nullptr) FAULT("object");
  t = (static_cast<u32>(A) << 16) | (t & 0xFFFF);
  goto callfunction;
op169:
  POP();
  t = c[ip++];
  ELEMENT(static_cast<u32>(A), is[sp], o);
callfunction:
  SYNC();
  HANDLER(VMREQ_FUNCTION, t & 0xFFFF, t >> 16, o->members, is, depth, ps);
  lowerstates(p, o);
  sp = *depth;
  if (sp > VM_STACKSIZE) FAULT("stack");
  CALLED();
  NEXT();
op166:
  PUSH(at + 2, 0);
  JUMP(at + 1 + c[ip]);
op167:
  POP();
  if (!vm_isstart(p, is[sp])) FAULT("return position");
  JUMP(is[sp]);
op168:
  TOP();
  ELEMENT(static_cast<u32>(A), is[sp - 1], o);
  if (c[ip] >= o->membercount) FAULT("member");
  is[sp - 1] = static_cast<u32>(o->members[c[ip]].value);
  ps[sp - 1] = 0;
  ip++;
  NEXT();
// ---- fused runs (vm_fuse.cpp): at is the first instruction's position and
// w its word; a condition that the run cannot take in one step goes to the
// first instruction's own handler, which sees the state it always sees.
#define FVAR(n) static_cast<u32>(vmop_a(n))
hvv : {  // push var, push var, operator
  u32 a = static_cast<u32>(A), b = FVAR(c[at + 1]);
  if (a >= gn || b >= gn || sp + 2 > VM_STACKSIZE) goto op34;
  is[sp] = binop(c[at + 2], static_cast<u32>(g[a].value), static_cast<u32>(g[b].value));
  ps[sp] = reinterpret_cast<u64>(g[a].text);
  sp++;
  ip = at + 3;
  NEXT();
}
hvk : {  // push var, push constant, operator
  u32 a = static_cast<u32>(A);
  if (a >= gn || sp + 2 > VM_STACKSIZE) goto op34;
  is[sp] = binop(c[at + 3], static_cast<u32>(g[a].value), c[at + 2]);
  ps[sp] = reinterpret_cast<u64>(g[a].text);
  sp++;
  ip = at + 4;
  NEXT();
}
hv : {  // push var, operator: the top takes the variable
  u32 b = static_cast<u32>(A);
  if (b >= gn || sp == 0 || sp >= VM_STACKSIZE) goto op34;
  is[sp - 1] = binop(c[at + 1], is[sp - 1], static_cast<u32>(g[b].value));
  ip = at + 2;
  NEXT();
}
hk:  // push constant, operator
  if (sp == 0 || sp >= VM_STACKSIZE) goto op29;
  is[sp - 1] = binop(c[at + 2], is[sp - 1], c[at + 1]);
  ip = at + 3;
  NEXT();
hvvpop : {  // push var, push var, operator, pop var: an integer result
  u32 a = static_cast<u32>(A), b = FVAR(c[at + 1]), d = FVAR(c[at + 3]);
  if (a >= gn || b >= gn || d >= gn || sp + 2 > VM_STACKSIZE || g[a].text != nullptr) goto op34;
  g[d].value = static_cast<i32>(binop(c[at + 2], static_cast<u32>(g[a].value), static_cast<u32>(g[b].value)));
  g[d].type = VMVAR_INT;
  ip = at + 4;
  NEXT();
}
hvkpop : {  // push var, push constant, operator, pop var
  u32 a = static_cast<u32>(A), d = FVAR(c[at + 4]);
  if (a >= gn || d >= gn || sp + 2 > VM_STACKSIZE || g[a].text != nullptr) goto op34;
  g[d].value = static_cast<i32>(binop(c[at + 3], static_cast<u32>(g[a].value), c[at + 2]));
  g[d].type = VMVAR_INT;
  ip = at + 5;
  NEXT();
}
hvpop : {  // push var, operator, pop var: the top and the variable
  u32 b = static_cast<u32>(A), d = FVAR(c[at + 2]);
  if (b >= gn || d >= gn || sp == 0 || sp >= VM_STACKSIZE || ps[sp - 1] != 0) goto op34;
  sp--;
  g[d].value = static_cast<i32>(binop(c[at + 1], is[sp], static_cast<u32>(g[b].value)));
  g[d].type = VMVAR_INT;
  ip = at + 3;
  NEXT();
}
hvvif : {  // push var, push var, operator, if(pop)
  u32 a = static_cast<u32>(A), b = FVAR(c[at + 1]);
  if (a >= gn || b >= gn || sp + 2 > VM_STACKSIZE) goto op34;
  if (binop(c[at + 2], static_cast<u32>(g[a].value), static_cast<u32>(g[b].value)) != 0) {
    ip = at + 5;
    NEXT();
  }
  at += 3;
  JUMP(at + 1 + c[at + 1]);
}
hvkif : {  // push var, push constant, operator, if(pop)
  u32 a = static_cast<u32>(A);
  if (a >= gn || sp + 2 > VM_STACKSIZE) goto op34;
  if (binop(c[at + 3], static_cast<u32>(g[a].value), c[at + 2]) != 0) {
    ip = at + 6;
    NEXT();
  }
  at += 4;
  JUMP(at + 1 + c[at + 1]);
}
hvkpopel : {  // push var, push constant, operator, pop var[idx0]
  u32 a = static_cast<u32>(A), d = FVAR(c[at + 4]);
  if (a >= gn || d >= gn || sp + 2 > VM_STACKSIZE) goto op34;
  u32* e = intslot(&g[d], idx[0]);
  if (e == nullptr) goto op34;
  *e = binop(c[at + 3], static_cast<u32>(g[a].value), c[at + 2]);
  ip = at + 5;
  NEXT();
}
hvkpopreg : {  // push var, push constant, operator, pop arrayindex
  u32 a = static_cast<u32>(A);
  if (a >= gn || sp + 2 > VM_STACKSIZE) goto op34;
  idx[vmop_a(c[at + 4])] = binop(c[at + 3], static_cast<u32>(g[a].value), c[at + 2]);
  ip = at + 5;
  NEXT();
}
hel : {  // push var, push arrayvar[pop]
  u32 i = static_cast<u32>(A), a = FVAR(c[at + 1]);
  if (i >= gn || a >= gn || sp >= VM_STACKSIZE) goto op34;
  u32* e = intslot(&g[a], static_cast<u32>(g[i].value));
  if (e == nullptr) goto op34;
  is[sp] = *e;
  ps[sp] = 0;
  sp++;
  ip = at + 2;
  NEXT();
}
helpop : {  // push var, push arrayvar[pop], pop var
  u32 i = static_cast<u32>(A), a = FVAR(c[at + 1]), d = FVAR(c[at + 2]);
  if (i >= gn || a >= gn || d >= gn || sp >= VM_STACKSIZE) goto op34;
  u32* e = intslot(&g[a], static_cast<u32>(g[i].value));
  if (e == nullptr) goto op34;
  g[d].value = static_cast<i32>(*e);
  g[d].type = VMVAR_INT;
  ip = at + 3;
  NEXT();
}
#undef FVAR
log:
  logcode(w & 0xFFFF);
  CALLED();
  NEXT();
op6:
stop:
  SYNC();
  vm_errorstop(p, w, at);
  return;
fault:
  SYNC();
  vm_fault(p, why != nullptr ? why : "out of memory", at);
  return;
leave:
  SYNC();
  return;
#undef SYNC
#undef NEXT
#undef A
#undef FAULT
#undef CALLED
#undef VAR
#undef PUSH
#undef POP
#undef TOP
#undef MEMBER
#undef ELEMMEMBER
#undef ELEMENT
#undef TEXTWORDS
#undef JUMP
#undef HANDLER
}
