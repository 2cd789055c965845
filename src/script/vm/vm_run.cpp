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
  // A touchend of 0 marks the range as empty, so the first member reached sets touchfirst whatever
  // stale value it holds. Reaching member 5 and then member 2 after a reset gives 5..6 and then
  // 2..6, end exclusive; members between the two are covered without having been reached.
  if (k < o->touchfirst || o->touchend == 0) o->touchfirst = k;
  if (k >= o->touchend) o->touchend = k + 1;
}

// After the host's call every member written since is lowered to "seen".
// Only the interpreter's member instructions raise members of an object
// (they all reach it through touch), unless a stray write happened since
// this object last looked: then all of them are visited. Out of line: inlined
// in the two call paths it cost the rest of the interpreter its registers.
[[gnu::noinline]] void lowerstates(const programctx* p, vmobject* o) {
  // The range is half open and can include members that were not written; lowering those is
  // harmless, since the loop maps written and seen alike to seen.
  u32 first = o->touchfirst, end = o->touchend;
  // p->stray is compared with the value this object last saw, so one stray write makes each object
  // do one full visit at its own next call.
  if (o->strayseen != p->stray) {
    first = 0;
    end = o->membercount;
    o->strayseen = p->stray;
  }
  if (end > o->membercount) end = o->membercount;
  // A member in VMSTATE_NEVER stays there, so one that was not set remains distinguishable from
  // one set before an earlier call.
  for (u32 k = first; k < end; k++)
    if (o->members[k].state != VMSTATE_NEVER) o->members[k].state = VMSTATE_SEEN;
  // Resetting the end alone is enough, because touch takes a zero end as an empty range and then
  // overwrites touchfirst.
  o->touchend = 0;
}

// Out of the interpreter's hot paths, so that they keep their registers.
[[gnu::cold, gnu::noinline]] void logoperator(u32 x, bool pair) {
  // A two-character operator holds its first character in the low byte and its second in the next
  // one, so 0x3D3C prints as "<=".
  if (pair)
    dbg_printf_iii("vm operator %c%c (%x)\n", static_cast<i32>(x & 0xFF), static_cast<i32>(x >> 8),
                   static_cast<i32>(x));
  else
    dbg_printf_i("vm operator %c\n", static_cast<i32>(x));
}

// The text a push carries: a variable that holds a number keeps the buffer
// of the text it held before, which is no value of it.
inline u64 textof(const vmvar* v) { return v->type == VMVAR_STRING ? reinterpret_cast<u64>(v->text) : 0; }

[[gnu::cold, gnu::noinline]] void logcode(u32 op) { dbg_printf_i("vm code %d\n", static_cast<i32>(op)); }

// A taken backward jump when its budget ran out: true when the run must
// return (the quit request, or the test seam's count of jumps).
[[gnu::noinline]] bool backjump(programctx* p, u32* budget) {
  // The quit request is looked at before the seam's count, so it ends the run whatever jumplimit
  // holds.
  if (rt_quitting()) return true;
  // A jumplimit of 0 means no limit: the budget is refilled and the next 1023 backward jumps do
  // not come here.
  if (p->jumplimit == 0) {
    *budget = 1024;
    return false;
  }
  *budget = 1;
  // With a limit set the budget stays at 1, so each backward jump is counted. A limit of 3 goes to
  // 2 and lets the first jump pass, then goes to 1 and stops at the second; the limit then stays
  // at 1, which stops the next backward jump at once.
  return p->jumplimit == 1 || --p->jumplimit == 1;
}

// Element i of an integer array held in place, or NULL where the general
// path must decide (another type, an index beyond it: growth or a fault).
inline u32* intslot(vmvar* v, u32 i) {
  // The index is unsigned, so a negative script index such as -1 becomes 0xFFFFFFFF, fails the
  // bound and takes the general path.
  return v->type == VMVAR_INTARRAY && v->ints != nullptr && v->dims != nullptr && i < v->dims[0] ? &v->ints[i]
                                                                                                 : nullptr;
}

// The operator of a fused run: an OP_OPER or OP_OPER2 word that vm_fuse found known.
[[gnu::always_inline]] inline u32 binop(u32 word, u32 a, u32 b) {
  // The flag is required by the two operator functions but not looked at here: fusing accepted
  // this word only after the same functions reported it as known.
  bool known = false;
  u32 x = word >> 16;
  if ((word & 0xFFFF) == OP_OPER) {
    // Addition is done on u32, so an overflowing sum wraps around instead of being undefined as it
    // would be on i32.
    if (x == '+') return a + b;
    return static_cast<u32>(vmop_operator1(x, static_cast<i32>(a), static_cast<i32>(b), &known));
  }
  return static_cast<u32>(vmop_operator2(x, static_cast<i32>(a), static_cast<i32>(b), &known));
}

}  // namespace

// Runs from *pos until an end, a fault, a stop or a quit request. The integer stack is and the
// text stack ps run in parallel: slot k is one value, with ps[k] zero when it carries no text. The
// code array is passed by address so that a call-out which replaces it can be noticed.
void vm_run(programctx* p, u32** code, u32* pos, u32* is, u64* ps, u32* depth) {
  if (p->faulted || rt_quitting()) return;
  const u8* const h = vm_handlers(p, *code);
  // There is no handler table when the code is neither the verified array nor p->code, when it has
  // no words, or when memory for the table ran out.
  if (h == nullptr) return vm_fault(p, "code", *pos);
  // The index registers are made on the first run and belong to the program's pool, so their
  // values carry over from one run to the next and into nested runs.
  if (p->arrayindex == nullptr) {
    p->arrayindex = static_cast<u32*>(pool_alloczero(&p->pool, VM_REGISTERS * 4));
    if (p->arrayindex == nullptr) return vm_fault(p, "out of memory", *pos);
  }
  u32* const c = *code;
  u32* const idx = p->arrayindex;
  // Carries an object reference from OP_PUSHREF to OP_POPREF. It is local to this run: it starts
  // as null and is lost when the run returns.
  vmobject* refreg = nullptr;
  u32 ip = *pos;
  u32 sp = *depth;
  // at stays on the first word of the current instruction while ip moves over its operands.
  // Relative jumps and fault reports are worked out from at.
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
  // Checked once on entry; after that PUSH keeps the depth in range, and handlers that take a
  // depth from a host call check it again.
  if (sp > VM_STACKSIZE) return vm_fault(p, "stack", ip);

#ifdef __clang__
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wc99-designator"
#endif
  // An opcode's own label, stop or log for the opcodes of those classes
  // (a test holds them to the table), the aliases' labels, then the fused
  // runs. Designators: the compiler refuses an entry out of its place.
  // clang-format off
  static const void* const labels[VMH_COUNT] = {
      [OP_NOP]           = &&OP_NOP,
      [OP_DECLOBJ]       = &&OP_DECLOBJ,
      [OP_CALL]          = &&OP_CALL,
      [OP_CALLIDX]       = &&OP_CALLIDX,
      [OP_CALL0]         = &&OP_CALL0,
      [OP_CALLBACK]      = &&OP_CALLBACK,
      [OP_OP6]           = &&stop,
      [OP_VARMEM]        = &&OP_VARMEM,
      [OP_SETM]          = &&OP_SETM,
      [OP_SETMIDX]       = &&OP_SETMIDX,
      [OP_SETMTEXT]      = &&OP_SETMTEXT,
      [OP_SETMIDXTEXT]   = &&OP_SETMIDXTEXT,
      [OP_END]           = &&OP_END,
      [OP_PROGRAM]       = &&OP_PROGRAM,
      [OP_START]         = &&OP_START,
      [OP_CLEAR]         = &&OP_CLEAR,
      [OP_SETTEXT]       = &&OP_SETTEXT,
      [OP_INTARRAY]      = &&OP_INTARRAY,
      [OP_DECLARR]       = &&OP_DECLARR,
      [OP_SETTYPE]       = &&OP_SETTYPE,
      [OP_SETMM]         = &&OP_SETMM,
      [OP_SETMIDXM]      = &&OP_SETMIDXM,
      [OP_PUSHM]         = &&OP_PUSHM,
      [OP_PUSHMIDX]      = &&OP_PUSHMIDX,
      [OP_SWITCH]        = &&OP_SWITCH,
      [OP_CASE]          = &&OP_CASE,
      [OP_DEFAULT]       = &&OP_DEFAULT,
      [OP_ENDSWITCH]     = &&OP_ENDSWITCH,
      [OP_JUMP]          = &&OP_JUMP,
      [OP_PUSH]          = &&OP_PUSH,
      [OP_OPER2]         = &&OP_OPER2,
      [OP_PROGEND]       = &&OP_PROGEND,
      [OP_SETREG]        = &&OP_SETREG,
      [OP_SET]           = &&OP_SET,
      [OP_PUSHV]         = &&OP_PUSHV,
      [OP_PUSHVIDX]      = &&OP_PUSHVIDX,
      [OP_OP36]          = &&log,
      [OP_OP37]          = &&log,
      [OP_PUSHCONSTADDR] = &&stop,
      [OP_OPER]          = &&OP_OPER,
      [OP_CALLFN]        = &&OP_CALLFN,
      [OP_POP]           = &&OP_POP,
      [OP_POPVIDX]       = &&OP_POPVIDX,
      [OP_POPVIDX2]      = &&log,
      [OP_POPVIDX3]      = &&log,
      [OP_SETVATEXT]     = &&OP_SETVATEXT,
      [OP_VARARRAY]      = &&OP_VARARRAY,
      [OP_PUSHVA]        = &&OP_PUSHVA,
      [OP_POPVA]         = &&OP_POPVA,
      [OP_LOOPK]         = &&OP_LOOPK,
      [OP_POPM]          = &&OP_POPM,
      [OP_POPMIDX]       = &&OP_POPMIDX,
      [OP_INC]           = &&OP_INC,
      [OP_INCIDX]        = &&OP_INCIDX,
      [OP_OP54]          = &&log,
      [OP_OP55]          = &&log,
      [OP_SETMV]         = &&OP_SETMV,
      [OP_SETMIDXV]      = &&OP_SETMIDXV,
      [OP_SETMK]         = &&OP_SETMK,
      [OP_SETMIDXK]      = &&OP_SETMIDXK,
      [OP_OP60]          = &&log,
      [OP_OP61]          = &&log,
      [OP_REFELEM]       = &&OP_REFELEM,
      [OP_REFELEMIDX]    = &&OP_REFELEMIDX,
      [OP_SETMVIDX]      = &&stop,
      [OP_SETIDX0V]      = &&OP_SETIDX0V,
      [OP_PUSHELEM]      = &&OP_PUSHELEM,
      [OP_COPY]          = &&OP_COPY,
      [OP_SETIDX0]       = &&OP_SETIDX0,
      [OP_PTEXT]         = &&OP_PTEXT,
      [OP_PVAR]          = &&OP_PVAR,
      [OP_PVARPOP]       = &&stop,
      [OP_BUILTIN]       = &&OP_BUILTIN,
      [OP_POPP]          = &&OP_POPP,
      [OP_PUSHMARR]      = &&OP_PUSHMARR,
      [OP_OP75]          = &&log,
      [OP_OP76]          = &&log,
      [OP_DECM]          = &&OP_DECM,
      [OP_DECMIDX]       = &&OP_DECMIDX,
      [OP_PUSHARR]       = &&OP_PUSHARR,
      [OP_PUSHARR2]      = &&log,
      [OP_OP81]          = &&log,
      [OP_PUSHCONST]     = &&OP_PUSHCONST,
      [OP_SETVIDX]       = &&OP_SETVIDX,
      [OP_PUSHBYTE]      = &&OP_PUSHBYTE,
      [OP_LOOPV]         = &&OP_LOOPV,
      [OP_INCM]          = &&OP_INCM,
      [OP_INCMIDX]       = &&OP_INCMIDX,
      [OP_REFOBJ]        = &&OP_REFOBJ,
      [OP_REFOBJIDX]     = &&OP_REFOBJIDX,
      [OP_OP90]          = &&log,
      [OP_REFELEM2]      = &&OP_REFELEM2,
      [OP_COPY2]         = &&OP_COPY,  // alias
      [OP_DEC]           = &&OP_DEC,
      [OP_DECIDX]        = &&OP_DECIDX,
      [OP_OP95]          = &&log,
      [OP_OP96]          = &&log,
      [OP_PUSHELEMBYTE]  = &&OP_PUSHELEMBYTE,
      [OP_IF]            = &&OP_IF,
      [OP_SWAP]          = &&OP_SWAP,
      [OP_POPREG]        = &&OP_POPREG,
      [OP_OP101]         = &&stop,
      [OP_OP102]         = &&stop,
      [OP_OP103]         = &&stop,
      [OP_OP104]         = &&stop,
      [OP_OP105]         = &&stop,
      [OP_OP106]         = &&stop,
      [OP_OP107]         = &&stop,
      [OP_OP108]         = &&stop,
      [OP_OP109]         = &&stop,
      [OP_OP110]         = &&stop,
      [OP_INTARRAY2]     = &&stop,
      [OP_OP112]         = &&stop,
      [OP_OP113]         = &&stop,
      [OP_DECLOBJ2]      = &&stop,
      [OP_OP115]         = &&stop,
      [OP_OP116]         = &&stop,
      [OP_CONSTDATA]     = &&stop,
      [OP_FUNCTION]      = &&stop,
      [OP_FUNCEND]       = &&stop,
      [OP_CALLFUNC]      = &&stop,
      [OP_OP121]         = &&stop,
      [OP_OP122]         = &&stop,
      [OP_SETFOBJREF]    = &&stop,
      [OP_SETFARRREF]    = &&stop,
      [OP_DECLVAR]       = &&stop,
      [OP_FPOP]          = &&stop,
      [OP_PUSHTEXT]      = &&OP_PUSHTEXT,
      [OP_FSETV]         = &&stop,
      [OP_SETREGV]       = &&OP_SETREGV,
      [OP_PUSHOBJREF]    = &&stop,
      [OP_PUSHA]         = &&stop,
      [OP_PUSHOREF]      = &&stop,
      [OP_PUSHOREFIDX]   = &&stop,
      [OP_PVAR2]         = &&stop,
      [OP_FSET]          = &&stop,
      [OP_PUSHREF]       = &&OP_PUSHREF,
      [OP_POPREF]        = &&OP_POPREF,
      [OP_POP2DM]        = &&OP_POP2DM,
      [OP_CONSTARR]      = &&OP_CONSTARR,
      [OP_SETMCONST]     = &&OP_SETMCONST,
      [OP_OP141]         = &&stop,
      [OP_CLASSDEF]      = &&stop,
      [OP_CLASSEND]      = &&stop,
      [OP_INDECLOBJ]     = &&stop,
      [OP_INSETTYPE]     = &&stop,
      [OP_INSETMM]       = &&stop,
      [OP_INSETM]        = &&stop,
      [OP_INSETM2]       = &&stop,
      [OP_INCALL]        = &&stop,
      [OP_INSETMV]       = &&stop,
      [OP_DECLOWN]       = &&OP_DECLOBJ,  // alias
      [OP_CALLOWN]       = &&stop,
      [OP_CLASSINITEND]  = &&stop,
      [OP_INPUSHM]       = &&stop,
      [OP_INPOPM]        = &&stop,
      [OP_VALFN]         = &&OP_VALFN,
      [OP_SETTEXT2]      = &&OP_SETTEXT2,
      [OP_PMEMBER]       = &&OP_PMEMBER,
      [OP_GETM]          = &&OP_GETM,
      [OP_OP160]         = &&stop,
      [OP_SETMV2]        = &&OP_SETMV,  // alias
      [OP_SETMIDXV2]     = &&OP_SETMIDXV,  // alias
      [OP_INSETREF]      = &&stop,
      [OP_RETURN]        = &&OP_RETURN,
      [OP_CALLFNOBJ]     = &&OP_CALLFNOBJ,
      [OP_GOSUB]         = &&OP_GOSUB,
      [OP_RET]           = &&OP_RET,
      [OP_PUSHELEMM]     = &&OP_PUSHELEMM,
      [OP_CALLFNELEM]    = &&OP_CALLFNELEM,
      [VMH_STOP]         = &&stop,
      [VMH_VV]           = &&hvv,
      [VMH_VK]           = &&hvk,
      [VMH_V]            = &&hv,
      [VMH_K]            = &&hk,
      [VMH_VVPOP]        = &&hvvpop,
      [VMH_VKPOP]        = &&hvkpop,
      [VMH_VPOP]         = &&hvpop,
      [VMH_VVIF]         = &&hvvif,
      [VMH_VKIF]         = &&hvkif,
      [VMH_VKPOPEL]      = &&hvkpopel,
      [VMH_VKPOPREG]     = &&hvkpopreg,
      [VMH_EL]           = &&hel,
      [VMH_ELPOP]        = &&helpop,
      [VMH_PDEST]        = &&hpdest,
  };
  // clang-format on
#ifdef __clang__
#pragma clang diagnostic pop
#endif

// Position and depth back to the caller.
#define SYNC() (*pos = ip, *depth = sp)
// The handler is looked up by position, not by opcode, so the same word can run alone or as the
// start of a fused run. ip is left one past the instruction's first word.
#define NEXT()           \
  do {                   \
    at = ip;             \
    w = c[ip++];         \
    goto* labels[h[at]]; \
  } while (0)
// The upper half of the instruction word, sign extended: 0xFFFF in it gives -1. Cast to u32 that
// becomes a huge number, which the bounds checks on variables and objects reject.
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
// The result points into the globals table, which CALLED may find moved, so it has to be fetched
// again after a call-out.
#define VAR(n, out)                             \
  do {                                          \
    if (static_cast<u32>(n) >= gn) [[unlikely]] \
      FAULT("variable");                        \
    out = &g[static_cast<u32>(n)];              \
  } while (0)
// Writes both halves of the slot; an integer must pass 0 as its text, or a later pop would take a
// leftover pointer for its text.
#define PUSH(val, ptr)                   \
  do {                                   \
    if (sp >= VM_STACKSIZE) [[unlikely]] \
      FAULT("stack");                    \
    is[sp] = (val);                      \
    ps[sp] = (ptr);                      \
    sp++;                                \
  } while (0)
// The popped value remains readable at is[sp] and ps[sp], just above the new top, and the handlers
// rely on that until something is pushed.
#define POP()                 \
  do {                        \
    if (sp == 0) [[unlikely]] \
      FAULT("stack");         \
    sp--;                     \
  } while (0)
// Demands one value without removing it, for instructions that replace the top in place.
#define TOP()                 \
  do {                        \
    if (sp == 0) [[unlikely]] \
      FAULT("stack");         \
  } while (0)
// The operand word holds the object in its upper half and the member in its lower half: 0x00030002
// is member 2 of object 3. touch records the member so that lowerstates finds it after the next
// host call.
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
// Position and depth are written back before vm_element, which may call the host to create the
// element. CALLED afterwards refreshes g and gn, so a variable pointer taken earlier must not be
// used past this point.
#define ELEMENT(n, i, out)               \
  do {                                   \
    SYNC();                              \
    out = vm_element(p, (n), (i), &why); \
    if (out == nullptr) goto fault;      \
    CALLED();                            \
  } while (0)
// Number of u32 words that a text of a units and its closing 0 unit take in the code, rounded up:
// 3 units need 8 bytes and give 11 / 4 = 2 words, 4 units need 10 bytes and give 13 / 4 = 3.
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
// Without a host handler the request does nothing, and the stacks and the depth stay as they were.
#define HANDLER(req, method, klass, members, ist, dep, pst)                                    \
  do {                                                                                         \
    if (p->handler != nullptr)                                                                 \
      p->handler(p->handleruser, p, (req), (method), (klass), (members), (ist), (dep), (pst)); \
  } while (0)

  NEXT();

OP_NOP:
  NEXT();
OP_DECLOBJ:  // declare object (OP_DECLOWN: without the handler)
  t = c[ip++];
  x = t >> 16;
  // A declaration met again, as in a loop, keeps the object already in the slot and skips the
  // create request.
  if (x < p->objectcapacity && p->objects[x] != nullptr) NEXT();
  if ((t & 0xFFFF) > vm_maxelements(p)) FAULT("member count");
  if (!vm_growobjects(p, x) || (o = vm_makeobject(p, static_cast<u32>(A), t & 0xFFFF)) == nullptr)
    FAULT("out of memory");
  // The object goes into the table before the create request, so a handler that re-enters the
  // interpreter already finds it in its slot.
  vm_setobject(p, x, o);
  if ((w & 0xFFFF) == OP_DECLOBJ) {
    SYNC();
    // The create request has no stacks to offer, so it gets a depth of its own and *depth is left
    // alone.
    u32 scratch = 0;
    HANDLER(VMREQ_CREATE, 0, o->klass, o->members, nullptr, &scratch, nullptr);
  }
  CALLED();
  NEXT();
OP_CALL:
  t = c[ip++];
  x = t >> 16;
  if (x >= p->objectcapacity || (o = p->objects[x]) == nullptr) FAULT("object");
  goto call;
OP_CALLIDX:
  t = c[ip++];
  ELEMENT(t >> 16, idx[0], o);
  goto call;
OP_CALL0:
  // A zero operand makes the shared call below pass 0 as the class half.
  t = 0;
  if (p->objectcapacity == 0 || (o = p->objects[0]) == nullptr) FAULT("object");
// Shared end of the three object calls: o is the object, the upper half of w the method, and the
// low half of t the class passed to the host.
call : {
  SYNC();
  u32 scratch = 0;
  HANDLER(VMREQ_CALL, static_cast<u32>(A), t & 0xFFFF, o->members, nullptr, &scratch, nullptr);
  // Lowered before CALLED, because CALLED may leave the run and the members must count as seen in
  // that case too.
  lowerstates(p, o);
  CALLED();
  // ip is already past the call, so a run resumed from *pos goes on with the instruction after it.
  if (p->stop) goto leave;
  NEXT();
}
OP_CALLBACK : {
  // The parameters are read straight from the code: the code array is passed in place of the
  // integer stack, and first, the position of the first parameter word, in place of the depth.
  u32 first = ip + 1;
  SYNC();
  HANDLER(VMREQ_CALLBACK, static_cast<u32>(A), c[ip], nullptr, reinterpret_cast<u32*>(c), &first, nullptr);
  // Skips the class word and A parameter words: with A = 2 the next instruction is at + 4.
  ip += 1 + static_cast<u32>(A);
  CALLED();
  NEXT();
}
OP_VARMEM:
  // The table only grows: a count no larger than the present one leaves it alone. The test for a
  // positive A comes first because a negative one would turn into a huge unsigned count.
  if (A > 0 && static_cast<u32>(A) > gn) {
    vmvar* old = p->globals;
    void* tab = old;
    if (!memory_growtable(p->mem, &tab, gn, static_cast<u32>(A), sizeof(vmvar))) FAULT("out of memory");
    p->globals = static_cast<vmvar*>(tab);
    // The ref pointers of the builtin variables hold addresses of globals, so both tables are
    // handed over while the old address and count are still known.
    vm_movedglobals(p, old, gn, p->globals, static_cast<u32>(A));
    p->globalcount = static_cast<u32>(A);
    g = p->globals;
    gn = p->globalcount;
  }
  // Done after the growth, so that the parameter's variable may be one this instruction has just
  // added.
  if (p->startparam != 0 && p->startparamvar < gn) g[p->startparamvar].value = static_cast<i32>(p->startparam);
  CALLED();
  NEXT();
OP_SETM:
  MEMBER(c[ip], m);
  m->type = VMVAR_INT;
  m->state = VMSTATE_WRITTEN;
  m->value = static_cast<i32>(c[ip + 1]);
  ip += 2;
  NEXT();
OP_SETMIDX:
  ELEMMEMBER(c[ip], idx[0], m);
  m->type = VMVAR_INT;
  m->state = VMSTATE_WRITTEN;
  m->value = static_cast<i32>(c[ip + 1]);
  ip += 2;
  NEXT();
OP_SETMTEXT:
  MEMBER(c[ip], m);
  goto settext;
OP_SETMIDXTEXT:
  ELEMMEMBER(c[ip], idx[0], m);
// Shared end of the text stores: m is the destination, c[ip] the word that named it, and the A
// units of text start in the word after that.
settext:
  if (!vm_settext(p, m, reinterpret_cast<const u16*>(c + ip + 1), static_cast<u32>(A))) FAULT("out of memory");
  // For a text of 3 units this moves past 1 + 2 words. It reads A from w, so w must still be this
  // instruction's word.
  ip += 1 + TEXTWORDS(A);
  CALLED();
  NEXT();
OP_END:
OP_RETURN:
  // The position goes back to the instruction itself, so running again from *pos ends here again
  // instead of going into what follows.
  ip = at;
  goto leave;
OP_PROGRAM : {
  x = static_cast<u32>(A);
  if (x >= p->contextcapacity) {
    // Rounds up to a multiple of 8 that is above x: 7 gives 8, 8 gives 16.
    u32 cap = (x + 8) & ~7u;
    void* tab = p->contexts;
    if (!memory_growtable(p->mem, &tab, p->contextcapacity, cap, sizeof(vmcontext*))) FAULT("out of memory");
    p->contexts = static_cast<vmcontext**>(tab);
    p->contextcapacity = cap;
  }
  vmcontext* k = static_cast<vmcontext*>(pool_alloczero(&p->pool, sizeof(vmcontext)));
  // wait stays null when the context itself could not be made, so the one test below covers both
  // allocations.
  u32* wait = k != nullptr ? static_cast<u32*>(pool_alloczero(&p->pool, 32)) : nullptr;
  if (wait == nullptr) FAULT("out of memory");
  k->code = c;
  // ip is on the distance word, so the program's body begins one further. The body is not run
  // here: the jump below passes over it and leaves the context to start it.
  k->pc = ip + 1;
  k->wait = wait;
  k->active = 1;
  p->contexts[x] = k;
  t = at + 1 + c[ip];
  CALLED();
  JUMP(t);
}
OP_START:
  x = static_cast<u32>(A);
  // Starting a program that was not declared is ignored, not a fault.
  if (x < p->contextcapacity && p->contexts[x] != nullptr) p->contexts[x]->active = 1;
  NEXT();
OP_CLEAR:
  VAR(A, v);
  // The text buffer stays with the variable; the integer type is what makes textof ignore it.
  v->type = VMVAR_INT;
  v->value = 0;
  NEXT();
OP_SETTEXT:
  VAR(c[ip], m);
  goto settext;
OP_SETTEXT2:
  VAR(c[ip] & 0xFFFF, m);
  goto settext;
OP_INTARRAY:
// A size of 0 asks for a growable array: it starts with 16 elements from memory_allocz instead of
// the pool and is marked dynamic. Any other size is fixed and comes from the pool. Both kinds
// start zeroed.
OP_VARARRAY : {
  VAR(A, v);
  bool ints = (w & 0xFFFF) == OP_INTARRAY;
  u32 n = c[ip++] & 0xFFFF;
  u32 size = ints ? 4 : static_cast<u32>(sizeof(vmvar));
  if (n > vm_maxelements(p)) FAULT("array size");
  // Must run before the element pointer is overwritten below, while v still leads to the elements
  // of an earlier growable array.
  vm_dropdynamic(p, v);
  // For a growable array the recorded size is the 16 elements really allocated, since intslot
  // bounds an index by dims[0].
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
OP_DECLARR : {
  t = c[ip];
  u32 count = c[ip + 1];
  ip += 2;
  x = t >> 16;
  if (count > vm_maxelements(p)) FAULT("array size");
  if ((t & 0xFFFF) > vm_maxelements(p)) FAULT("member count");
  // Unlike OP_DECLOBJ this does not look for an object already in the slot: each run of the
  // instruction builds a new array object.
  if (!vm_growobjects(p, x) || (o = vm_makeobject(p, static_cast<u32>(A), t & 0xFFFF)) == nullptr)
    FAULT("out of memory");
  u32* ec = static_cast<u32*>(pool_alloc(&p->pool, 4));
  if (ec == nullptr) FAULT("out of memory");
  *ec = count;
  o->elementcount = ec;
  o->isarray = 1;
  // An array declared with 0 elements gets no table here.
  if (count != 0) {
    void* tab = nullptr;
    if (!memory_growtable(p->mem, &tab, 0, count, sizeof(vmobject*))) FAULT("out of memory");
    o->elements = static_cast<vmobject**>(tab);
    o->elementcapacity = count;
  }
  // Stored last, so that running out of memory in any step above leaves the slot as it was instead
  // of holding a half-built array.
  vm_setobject(p, x, o);
  CALLED();
  NEXT();
}
OP_SETTYPE:
  t = c[ip++];
  x = static_cast<u32>(A);
  if (x >= p->objectcapacity || p->objects[x] == nullptr) FAULT("object");
  if ((t & 0xFFFF) >= p->objects[x]->membercount) FAULT("member");
  // Looked up without MEMBER: the state is not raised here, so there is nothing for lowerstates to
  // find and no touch is needed.
  m = &p->objects[x]->members[t & 0xFFFF];
  if ((t >> 16) == VMVAR_INTARRAY) {
    u32* dims = vm_newdims(p, 1, 1);
    if (dims == nullptr) FAULT("out of memory");
    m->dims = dims;
  }
  m->type = t >> 16;
  CALLED();
  NEXT();
OP_SETMM:
  MEMBER(c[ip], m);
  goto assignmember;
OP_SETMIDXM:
  ELEMMEMBER(c[ip], idx[0], m);
// The first operand names the destination and the second the source. The source is looked up last,
// after the call-out that finding an array element may involve.
assignmember:
  MEMBER(c[ip + 1], v);
  ip += 2;
  if (!vm_assign(p, m, v)) FAULT("out of memory");
  CALLED();
  NEXT();
OP_PUSHM:
  MEMBER(c[ip], m);
  ip++;
  PUSH(static_cast<u32>(m->value), textof(m));
  NEXT();
OP_PUSHMIDX:
  ELEMMEMBER(c[ip], idx[0], m);
  ip++;
  PUSH(static_cast<u32>(m->value), textof(m));
  NEXT();
OP_SWITCH:
  // The value to match stays readable at is[sp] for the whole search, because nothing is pushed
  // meanwhile.
  POP();
  t = ip;
  // Walks the words after the switch until a case matches or a default or the end of the switch is
  // met; the first default met ends the search. The verified layout is what makes it stop, as
  // there is no bound on t.
  for (;;) {
    u32 lw = c[t], lop = lw & 0xFFFF;
    if (lop == OP_DEFAULT) {
      t += 2;
      break;
    }
    if (lop == OP_ENDSWITCH) {
      t += 1;
      break;
    }
    if (lop == OP_CASE) {
      // Compares the bits of the integer halves alone; a text on the stack takes no part. The body
      // starts after the case word, its constant and its distance.
      if (c[t + 1] == is[sp]) {
        t += 3;
        break;
      }
      // The distance counts from the distance word: a case at 20 with distance 6 sends the search
      // on at 28. With distance 0 it goes on at 22, word by word.
      t += c[t + 2] == 0 ? 2 : 2 + c[t + 2];
      continue;
    }
    t++;
  }
  ip = t;
  NEXT();
// Reached in line when the body before it runs on into this case, so it just steps over the
// constant and the distance.
OP_CASE:
  ip += 2;
  NEXT();
OP_DEFAULT:
  ip += 1;
  NEXT();
OP_ENDSWITCH:
  NEXT();
OP_JUMP:
  // The distance counts from the operand word and wraps modulo 2^32, which is how it goes
  // backward: at position 10 the operand 0xFFFFFFFA gives 11 - 6 = 5.
  JUMP(at + 1 + c[ip]);
OP_PUSH:
  PUSH(c[ip], 0);
  ip++;
  NEXT();
OP_OPER2:
  // The right operand is the one popped, the left one stays in place and is overwritten by the
  // result. The left slot's text half is not cleared, and the fused runs reproduce that.
  POP();
  TOP();
  x = static_cast<u32>(A) & 0xFFFF;
  is[sp - 1] = static_cast<u32>(vmop_operator2(x, static_cast<i32>(is[sp - 1]), static_cast<i32>(is[sp]), &known));
  if (known) NEXT();
  // An operator that is not known is logged and the run goes on with whatever vmop_operator2
  // returned as the result.
  logoperator(x, true);
  CALLED();
  NEXT();
OP_OPER:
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
OP_PROGEND:
  // The program is marked inactive and the position stays on this instruction, so it can be made
  // active again by OP_START without having moved.
  if (p->current != nullptr) p->current->active = 0;
  ip = at;
  goto leave;
OP_SETREG:
  idx[A] = c[ip++];
  NEXT();
OP_SET:
  VAR(A, v);
  v->type = VMVAR_INT;
  v->value = static_cast<i32>(c[ip++]);
  NEXT();
OP_PUSHV:
  VAR(A, v);
  PUSH(static_cast<u32>(v->value), textof(v));
  NEXT();
OP_PUSHVIDX : {
  VAR(A, v);
  u32* e = vm_intelement(p, v, idx[0], false, &why);
  // No element and no reason means that the read yields 0; a reason makes it a fault.
  if (e == nullptr && why != nullptr) goto fault;
  PUSH(e != nullptr ? *e : 0, 0);
  NEXT();
}
OP_CALLFN:
  SYNC();
  // The host takes its arguments from the stacks and leaves its result there, reporting the new
  // depth through *depth. That number comes from outside, hence the check after it is read back.
  HANDLER(VMREQ_VALUE, static_cast<u32>(A), 0, nullptr, is, depth, ps);
  sp = *depth;
  if (sp > VM_STACKSIZE) FAULT("stack");
  CALLED();
  NEXT();
OP_POP:
  VAR(A, v);
  POP();
  // An integer is stored without calling anything, so this path needs no CALLED. The variable
  // keeps any old text buffer.
  if (ps[sp] == 0) {
    v->value = static_cast<i32>(is[sp]);
    v->type = VMVAR_INT;
    NEXT();
  }
  if (!vm_popinto(p, v, is[sp], reinterpret_cast<const u16*>(ps[sp]))) FAULT("out of memory");
  CALLED();
  NEXT();
OP_POPVIDX : {
  VAR(A, v);
  POP();
  u32* e = intslot(v, idx[0]);
  // An array held in place is written at once; the call is left for growth, for other types and
  // for faults.
  if (e == nullptr && (e = vm_intelement(p, v, idx[0], true, &why)) == nullptr) goto fault;
  *e = is[sp];
  NEXT();
}
OP_SETVATEXT : {
  VAR(c[ip], v);
  vmvar* e = vm_varelement(p, v, idx[0], &why);
  if (e == nullptr) goto fault;
  m = e;
  goto settext;
}
OP_PUSHVA : {
  VAR(A, v);
  TOP();
  // The index on top is replaced by the element, value and text both, so the depth does not
  // change.
  vmvar* e = vm_varelement(p, v, is[sp - 1], &why);
  if (e == nullptr) goto fault;
  is[sp - 1] = static_cast<u32>(e->value);
  ps[sp - 1] = textof(e);
  CALLED();
  NEXT();
}
OP_POPVA : {
  VAR(A, v);
  POP();
  vmvar* e = vm_varelement(p, v, idx[0], &why);
  if (e == nullptr) goto fault;
  const u16* text = reinterpret_cast<const u16*>(ps[sp]);
  static const u16 empty = 0;
  if (text == nullptr) text = &empty;
  // This instruction stores a text alone: the element's number is put aside and restored after
  // vm_settext, and a plain integer on the stack, which has no text, stores an empty one.
  i32 keep = e->value;
  // The text ends in its 0 unit (a variable's, or inline text the verifier
  // saw); its buffer's end is not known here.
  for (x = 0; x < VM_MAXELEMENTS && text[x] != 0;) x++;
  if (!vm_settext(p, e, text, x)) FAULT("out of memory");
  e->value = keep;
  CALLED();
  NEXT();
}
OP_LOOPK:
  VAR(A, v);
  // Counts in u32 so that the largest value wraps instead of overflowing. The variable is raised
  // before the comparison: from 3 with limit 5 it becomes 4 and jumps, then 5 and falls out.
  v->value = static_cast<i32>(static_cast<u32>(v->value) + 1);
  // The comparison is signed, and the distance counts from the second operand word, hence at + 2
  // where OP_JUMP has at + 1.
  if (v->value < static_cast<i32>(c[ip])) JUMP(at + 2 + c[ip + 1]);
  ip += 2;
  NEXT();
OP_LOOPV:
  VAR(A, v);
  // The limit is read afresh in each round, so a body that changes the limit variable changes the
  // number of rounds.
  VAR(c[ip], m);
  v->value = static_cast<i32>(static_cast<u32>(v->value) + 1);
  if (v->value < m->value) JUMP(at + 2 + c[ip + 1]);
  ip += 2;
  NEXT();
OP_POPM:
  MEMBER(c[ip], m);
  ip++;
  POP();
  if (!vm_popinto(p, m, is[sp], reinterpret_cast<const u16*>(ps[sp]))) FAULT("out of memory");
  m->state = VMSTATE_WRITTEN;
  CALLED();
  NEXT();
OP_POPMIDX:
  // Popped first, so that the depth written back by ELEMMEMBER no longer includes the value; it is
  // still read from is[sp] below.
  POP();
  ELEMMEMBER(c[ip], idx[0], m);
  ip++;
  m->type = VMVAR_INT;
  m->state = VMSTATE_WRITTEN;
  m->value = static_cast<i32>(is[sp]);
  NEXT();
OP_INC:
  VAR(A, v);
  v->value = static_cast<i32>(static_cast<u32>(v->value) + 1);
  NEXT();
OP_DEC:
  VAR(A, v);
  v->value = static_cast<i32>(static_cast<u32>(v->value) - 1);
  NEXT();
OP_INCIDX:
OP_DECIDX : {
  VAR(A, v);
  u32* e = vm_intelement(p, v, idx[0], true, &why);
  if (e == nullptr) goto fault;
  *e += (w & 0xFFFF) == OP_INCIDX ? 1 : 0xFFFFFFFFu;
  NEXT();
}
OP_SETMV:
  MEMBER(c[ip], m);
  goto assignvar;
OP_SETMIDXV:
  ELEMMEMBER(c[ip], idx[0], m);
// Here the operand word names the destination member and the upper half of w the source variable,
// the opposite of OP_GETM.
assignvar:
  ip++;
  VAR(A, v);
  if (!vm_assign(p, m, v)) FAULT("out of memory");
  CALLED();
  NEXT();
OP_SETMK:
  MEMBER(c[ip], m);
  goto setconst;
OP_SETMIDXK:
  ELEMMEMBER(c[ip], idx[0], m);
setconst:
  ip++;
  m->type = VMVAR_INT;
  m->state = VMSTATE_WRITTEN;
  // The constant sits in the instruction word itself, so it is limited to -32768..32767; OP_SETM
  // takes a whole word for larger ones.
  m->value = A;
  NEXT();
OP_REFELEM:
OP_REFELEM2:
  POP();
  ELEMENT(static_cast<u32>(A), is[sp], o);
  MEMBER(c[ip], m);
  goto setref;
OP_REFELEMIDX:
  POP();
  ELEMENT(static_cast<u32>(A), is[sp], o);
  // The macro keeps the element it finds in a variable of its own, so o still holds the object to
  // be referred to.
  ELEMMEMBER(c[ip], idx[0], m);
// Stores a pointer to the object o, not a copy, so later changes to the object show through the
// member. Its type and value are left alone.
setref:
  ip++;
  m->objref = o;
  m->state = VMSTATE_WRITTEN;
  NEXT();
OP_REFOBJ:
  x = static_cast<u32>(A);
  if (x >= p->objectcapacity || (o = p->objects[x]) == nullptr) FAULT("object");
  MEMBER(c[ip], m);
  goto setref;
OP_REFOBJIDX:
  ELEMMEMBER(c[ip], idx[0], m);
  // The object is looked up after ELEMMEMBER, whose call-out may have changed the object table.
  x = static_cast<u32>(A);
  if (x >= p->objectcapacity || (o = p->objects[x]) == nullptr) FAULT("object");
  goto setref;
OP_SETIDX0V:
  VAR(A, v);
  idx[0] = static_cast<u32>(v->value);
  NEXT();
OP_PUSHELEM:
  TOP();
  // The element index comes from the top of the stack, and the member read takes its place there.
  ELEMMEMBER(c[ip], is[sp - 1], m);
  ip++;
  is[sp - 1] = static_cast<u32>(m->value);
  ps[sp - 1] = textof(m);
  NEXT();
OP_COPY:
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
OP_SETIDX0:
  idx[0] = static_cast<u32>(A);
  NEXT();
OP_PTEXT:
  if (!vm_fctvars(p)) FAULT("out of memory");
  m = &p->fctvars[c[ip] & 0xFFFF];
  // Clears the reference of an earlier use, because source prefers the variable referred to over
  // the text stored here.
  m->ref = nullptr;
  goto settext;
OP_PVAR:
  VAR(A, v);
  if (!vm_fctvars(p)) FAULT("out of memory");
  m = &p->fctvars[c[ip++]];
  goto refassign;
OP_PMEMBER:
  MEMBER(c[ip], v);
  ip++;
  if (!vm_fctvars(p)) FAULT("out of memory");
  m = &p->fctvars[A];
// The builtin variable gets both the reference, through which a builtin writes, and a copy of the
// value and text. The handler at hpdest leaves out the copy.
refassign:
  m->ref = v;
  if (!vm_assign(p, m, v)) FAULT("out of memory");
  CALLED();
  NEXT();
OP_BUILTIN:
  SYNC();
  vm_builtin(p, A);
  // The check stays here, where the position is at hand anyway: the
  // statements whose text grows pay only for it.
  if (p->textrefused != 0) [[unlikely]]
    vm_textrefused(p, A, at);
  CALLED();
  NEXT();
OP_POPP:
  POP();
  if (!vm_fctvars(p)) FAULT("out of memory");
  m = &p->fctvars[A];
  // A value refers to no variable: a builtin takes it, not the variable an
  // earlier statement passed here.
  m->ref = nullptr;
  if (!vm_popinto(p, m, is[sp], reinterpret_cast<const u16*>(ps[sp]))) FAULT("out of memory");
  m->state = VMSTATE_WRITTEN;
  CALLED();
  NEXT();
OP_PUSHMARR:
  TOP();
  MEMBER(c[ip], m);
  ip++;
  // The unsigned comparison also catches negative indexes.
  if (m->ints == nullptr || is[sp - 1] >= vm_elementcount(m)) FAULT("array index");
  is[sp - 1] = m->ints[is[sp - 1]];
  NEXT();
OP_DECM:
  MEMBER(c[ip], m);
  goto decmember;
OP_DECMIDX:
  ELEMMEMBER(c[ip], idx[0], m);
decmember:
  ip++;
  m->state = VMSTATE_WRITTEN;
  m->value = static_cast<i32>(static_cast<u32>(m->value) - 1);
  NEXT();
OP_INCM:
  MEMBER(c[ip], m);
  goto incmember;
OP_INCMIDX:
  ELEMMEMBER(c[ip], idx[0], m);
incmember:
  ip++;
  m->state = VMSTATE_WRITTEN;
  m->value = static_cast<i32>(static_cast<u32>(m->value) + 1);
  NEXT();
OP_PUSHARR : {
  VAR(A, v);
  TOP();
  u32* e = intslot(v, is[sp - 1]);
  if (e == nullptr) {
    // This path may grow the array, so unlike the one below it has to look at the globals and the
    // quit flag again through CALLED.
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
OP_PUSHCONST:
  TOP();
  x = static_cast<u32>(A);
  if (x >= p->constarraycapacity || p->constarrays[x] == nullptr) FAULT("constant array");
  if (is[sp - 1] >= p->constarraydims[x][0]) FAULT("constant array index");
  is[sp - 1] = p->constarrays[x][is[sp - 1]];
  ps[sp - 1] = 0;
  NEXT();
OP_SETVIDX : {
  VAR(A, v);
  u32* e = vm_intelement(p, v, idx[0], true, &why);
  if (e == nullptr) goto fault;
  *e = c[ip++];
  v->state = VMSTATE_WRITTEN;
  NEXT();
}
OP_PUSHBYTE:
  TOP();
  MEMBER(c[ip], m);
  ip++;
  x = is[sp - 1];
  goto pushbyte;
OP_PUSHELEMBYTE:
  // The element index is on top and the byte index below it. Both are popped, and after the lookup
  // one slot is taken back, so that the shared end finds the depth OP_PUSHBYTE leaves: one result
  // in place of the byte index.
  POP();
  POP();
  x = is[sp];  // the byte index, below the element index
  ELEMMEMBER(c[ip], is[sp + 1], m);
  ip++;
  sp++;
pushbyte:
  // A member without bytes reads as 0 for any index; the bound applies once there is an array.
  if (m->bytes == nullptr) {
    is[sp - 1] = 0;
  } else {
    if (x >= vm_elementcount(m)) FAULT("array index");
    is[sp - 1] = m->bytes[x];
  }
  ps[sp - 1] = 0;
  NEXT();
OP_IF:
  POP();
  // A nonzero value steps over the distance word into the body, zero jumps to the position counted
  // from that word.
  if (is[sp] != 0) {
    ip++;
    NEXT();
  }
  JUMP(at + 1 + c[ip]);
OP_SWAP:
  if (sp < 2) FAULT("stack");
  t = is[sp - 1];
  is[sp - 1] = is[sp - 2];
  is[sp - 2] = t;
  NEXT();
OP_POPREG:
  POP();
  idx[A] = is[sp];
  NEXT();
OP_PUSHTEXT:
  // The text is not copied: the slot holds the address of the units inside the code, so it is
  // valid as long as this code array is. ip already stands on the first unit.
  PUSH(0, reinterpret_cast<u64>(c + ip));
  ip += TEXTWORDS(A);
  NEXT();
OP_SETREGV:
  VAR(c[ip] & 0xFFFF, v);
  ip++;
  idx[A] = static_cast<u32>(v->value);
  NEXT();
OP_PUSHREF:
  POP();
  ELEMMEMBER(c[ip], is[sp], m);
  ip++;
  // The reference goes into refreg and not on the stack, so a second OP_PUSHREF before the
  // OP_POPREF replaces the first.
  refreg = m->objref;
  NEXT();
OP_POPREF:
  ELEMMEMBER(c[ip], idx[0], m);
  ip++;
  m->objref = refreg;
  m->state = VMSTATE_WRITTEN;
  NEXT();
OP_POP2DM : {
  POP();
  MEMBER(c[ip], m);
  ip++;
  // For a member of any other type the value has been popped and is dropped without a fault.
  if (m->type != VMVAR_INTARRAY2D && m->type != VMVAR_SHORTARRAY2D) NEXT();
  if (m->dims == nullptr) FAULT("array index");
  // Row by row, worked out in 64 bits so that a large index cannot wrap back into range: with a
  // second dimension of 4, indexes 2 and 1 give 2 * 4 + 1 = 9.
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
OP_CONSTARR : {
  x = static_cast<u32>(A);
  if (x >= p->constarraycapacity) {
    // New tables from the pool, the old entries copied.
    u32 cap = (x + 16) & ~15u;
    u32** tab = static_cast<u32**>(pool_alloczero(&p->pool, cap * 8));
    // Made only when the first table was, so testing dims covers both. The program's fields change
    // after the copying, so a failure leaves the old tables in use.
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
  // The operand is a position from the start of the code, not a distance, and the array's elements
  // are used where they stand in the code.
  u32* start = c + c[ip];
  u32 len = c[ip + 1];
  // Running the same declaration again, as in a loop, finds the same start and length and
  // allocates nothing.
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
OP_SETMCONST:
  x = static_cast<u32>(A);
  if (x >= p->constarraycapacity || p->constarrays[x] == nullptr) FAULT("constant array");
  MEMBER(c[ip], m);
  ip++;
  m->state = VMSTATE_WRITTEN;
  m->value = A;
  // The member shares the array in the code and its size record with the table; nothing is copied.
  // Its value becomes the array's number.
  m->ints = p->constarrays[x];
  m->dims = p->constarraydims[x];
  NEXT();
OP_VALFN : {
  u32 d = sp;  // a copy, so that sp itself can stay in a register
  // Works on the two stacks alone and may lower the depth, as for a character taken from a text
  // and an index. It calls nothing out, so no CALLED follows.
  if (!vm_valuefunction(A, is, ps, &d)) FAULT("stack");
  sp = d;
  NEXT();
}
OP_GETM:
  VAR(A, v);
  MEMBER(c[ip], m);
  ip++;
  if (!vm_assign(p, v, m)) FAULT("out of memory");
  CALLED();
  NEXT();
OP_CALLFNOBJ:
  t = c[ip++];
  x = t >> 16;
  if (x >= p->objectcapacity || (o = p->objects[x]) == nullptr) FAULT("object");
  // Repacks the operand into the form OP_CALLFNELEM has in its own: the class in the upper half,
  // taken here from the instruction word, and the method in the lower.
  t = (static_cast<u32>(A) << 16) | (t & 0xFFFF);
  goto callfunction;
OP_CALLFNELEM:
  POP();
  t = c[ip++];
  ELEMENT(static_cast<u32>(A), is[sp], o);
// Unlike the plain object call, this one hands the host the real stacks and takes the depth back,
// since the function leaves a result there.
callfunction:
  SYNC();
  HANDLER(VMREQ_FUNCTION, t & 0xFFFF, t >> 16, o->members, is, depth, ps);
  lowerstates(p, o);
  sp = *depth;
  if (sp > VM_STACKSIZE) FAULT("stack");
  CALLED();
  NEXT();
OP_GOSUB:
  // The return position, just past the distance word, is an ordinary integer on the value stack,
  // so the subroutine must have removed everything it pushed before OP_RET.
  PUSH(at + 2, 0);
  JUMP(at + 1 + c[ip]);
OP_RET:
  POP();
  // The position comes from the stack, where a program can put any number, so it must be the start
  // of an instruction before it is jumped to.
  if (!vm_isstart(p, is[sp])) FAULT("return position");
  JUMP(is[sp]);
OP_PUSHELEMM:
  TOP();
  ELEMENT(static_cast<u32>(A), is[sp - 1], o);
  // The operand is the plain member number here, without an object half. The member is read and
  // its state left alone, so no touch is needed.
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
  // Two free slots are required although one is used, because the separate pushes would need both:
  // a nearly full stack must fault in the same place. On the way out at, w and ip still describe
  // the first push, so OP_PUSHV runs as if nothing had been fused.
  if (a >= gn || b >= gn || sp + 2 > VM_STACKSIZE) goto OP_PUSHV;
  is[sp] = binop(c[at + 2], static_cast<u32>(g[a].value), static_cast<u32>(g[b].value));
  // Keeps the left variable's text beside the result, just as OP_OPER leaves the left slot's text
  // half.
  ps[sp] = textof(&g[a]);
  sp++;
  ip = at + 3;
  NEXT();
}
hvk : {  // push var, push constant, operator
  u32 a = static_cast<u32>(A);
  if (a >= gn || sp + 2 > VM_STACKSIZE) goto OP_PUSHV;
  // The constant's value is at at + 2, behind its own push word, which puts the operator at at + 3
  // and the next instruction at at + 4.
  is[sp] = binop(c[at + 3], static_cast<u32>(g[a].value), c[at + 2]);
  ps[sp] = textof(&g[a]);
  sp++;
  ip = at + 4;
  NEXT();
}
hv : {  // push var, operator: the top takes the variable
  u32 b = static_cast<u32>(A);
  // Needs a left operand on the stack and one free slot for the push that is skipped; failing
  // either, the separate handlers report the fault.
  if (b >= gn || sp == 0 || sp >= VM_STACKSIZE) goto OP_PUSHV;
  is[sp - 1] = binop(c[at + 1], is[sp - 1], static_cast<u32>(g[b].value));
  ip = at + 2;
  NEXT();
}
hk:  // push constant, operator
  if (sp == 0 || sp >= VM_STACKSIZE) goto OP_PUSH;
  is[sp - 1] = binop(c[at + 2], is[sp - 1], c[at + 1]);
  ip = at + 3;
  NEXT();
hvvpop : {  // push var, push var, operator, pop var: an integer result
  u32 a = static_cast<u32>(A), b = FVAR(c[at + 1]), d = FVAR(c[at + 3]);
  // A left variable with a text buffer takes the long way, because OP_POP would then have to store
  // a text as well. The test looks at the buffer and not the type, so a variable that once held a
  // text goes that way even for a number.
  if (a >= gn || b >= gn || d >= gn || sp + 2 > VM_STACKSIZE || g[a].text != nullptr) goto OP_PUSHV;
  g[d].value = static_cast<i32>(binop(c[at + 2], static_cast<u32>(g[a].value), static_cast<u32>(g[b].value)));
  g[d].type = VMVAR_INT;
  ip = at + 4;
  NEXT();
}
hvkpop : {  // push var, push constant, operator, pop var
  u32 a = static_cast<u32>(A), d = FVAR(c[at + 4]);
  if (a >= gn || d >= gn || sp + 2 > VM_STACKSIZE || g[a].text != nullptr) goto OP_PUSHV;
  // The result is complete before the destination is written, so the two may be one variable:
  // adding 1 to a variable that holds 4 stores 5 in it.
  g[d].value = static_cast<i32>(binop(c[at + 3], static_cast<u32>(g[a].value), c[at + 2]));
  g[d].type = VMVAR_INT;
  ip = at + 5;
  NEXT();
}
hvpop : {  // push var, operator, pop var: the top and the variable
  u32 b = static_cast<u32>(A), d = FVAR(c[at + 2]);
  // The left operand is already on the stack here, so it is its text half that decides whether
  // OP_POP would have a text to store.
  if (b >= gn || d >= gn || sp == 0 || sp >= VM_STACKSIZE || ps[sp - 1] != 0) goto OP_PUSHV;
  sp--;
  g[d].value = static_cast<i32>(binop(c[at + 1], is[sp], static_cast<u32>(g[b].value)));
  g[d].type = VMVAR_INT;
  ip = at + 3;
  NEXT();
}
hvvif : {  // push var, push var, operator, if(pop)
  u32 a = static_cast<u32>(A), b = FVAR(c[at + 1]);
  if (a >= gn || b >= gn || sp + 2 > VM_STACKSIZE) goto OP_PUSHV;
  // The result is tested without passing through the stack. The if stands at at + 3 with its
  // distance behind it, so the body begins at at + 5.
  if (binop(c[at + 2], static_cast<u32>(g[a].value), static_cast<u32>(g[b].value)) != 0) {
    ip = at + 5;
    NEXT();
  }
  // Moves at onto the if, since JUMP judges a backward jump from at: for a run starting at 10 the
  // if is at 13 and the target is 14 plus the word at 14.
  at += 3;
  JUMP(at + 1 + c[at + 1]);
}
hvkif : {  // push var, push constant, operator, if(pop)
  u32 a = static_cast<u32>(A);
  if (a >= gn || sp + 2 > VM_STACKSIZE) goto OP_PUSHV;
  if (binop(c[at + 3], static_cast<u32>(g[a].value), c[at + 2]) != 0) {
    ip = at + 6;
    NEXT();
  }
  // The constant takes one word more than a second variable would, so the if is at at + 4 and its
  // body at at + 6.
  at += 4;
  JUMP(at + 1 + c[at + 1]);
}
hvkpopel : {  // push var, push constant, operator, pop var[idx0]
  u32 a = static_cast<u32>(A), d = FVAR(c[at + 4]);
  if (a >= gn || d >= gn || sp + 2 > VM_STACKSIZE) goto OP_PUSHV;
  u32* e = intslot(&g[d], idx[0]);
  // Decided before anything is written, so the long way can start over from the first push, where
  // growth or a fault is dealt with.
  if (e == nullptr) goto OP_PUSHV;
  *e = binop(c[at + 3], static_cast<u32>(g[a].value), c[at + 2]);
  ip = at + 5;
  NEXT();
}
hvkpopreg : {  // push var, push constant, operator, pop arrayindex
  u32 a = static_cast<u32>(A);
  if (a >= gn || sp + 2 > VM_STACKSIZE) goto OP_PUSHV;
  idx[vmop_a(c[at + 4])] = binop(c[at + 3], static_cast<u32>(g[a].value), c[at + 2]);
  ip = at + 5;
  NEXT();
}
hel : {  // push var, push arrayvar[pop]
  u32 i = static_cast<u32>(A), a = FVAR(c[at + 1]);
  if (i >= gn || a >= gn || sp >= VM_STACKSIZE) goto OP_PUSHV;
  u32* e = intslot(&g[a], static_cast<u32>(g[i].value));
  // An index outside the array, or another type, is left to OP_PUSHARR, which the first push then
  // leads into.
  if (e == nullptr) goto OP_PUSHV;
  is[sp] = *e;
  ps[sp] = 0;
  sp++;
  ip = at + 2;
  NEXT();
}
helpop : {  // push var, push arrayvar[pop], pop var
  u32 i = static_cast<u32>(A), a = FVAR(c[at + 1]), d = FVAR(c[at + 2]);
  if (i >= gn || a >= gn || d >= gn || sp >= VM_STACKSIZE) goto OP_PUSHV;
  u32* e = intslot(&g[a], static_cast<u32>(g[i].value));
  if (e == nullptr) goto OP_PUSHV;
  // The element is read before the destination changes, so the index variable itself may be the
  // destination.
  g[d].value = static_cast<i32>(*e);
  g[d].type = VMVAR_INT;
  ip = at + 3;
  NEXT();
}
hpdest:  // set builtinfctvar[0] to var for a destination builtin: the reference alone
  VAR(A, v);
  if (!vm_fctvars(p)) FAULT("out of memory");
  m = p->fctvars;
  m->ref = v;
  m->type = VMVAR_INT;  // no text of its own: nothing reads one
  m->value = v->value;
  m->state = VMSTATE_WRITTEN;
  // Steps over the operand word, which was found to be 0, meaning P[0], when this handler was
  // chosen.
  ip = at + 2;
  NEXT();
#undef FVAR
// Instructions of this class are logged and passed over as one word; the run goes on.
log:
  logcode(w & 0xFFFF);
  CALLED();
  NEXT();
stop:
  SYNC();
  vm_errorstop(p, w, at);
  return;
// ip may stand between the operands by now, so the report uses at. A helper that failed without
// giving a reason is reported as out of memory.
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
