// compiler: the statement compiler. Laid-out text is read a line at a time: a
// keyword statement, a block head, { or }, or a statement that begins with a
// name (cc_names.cpp). Open blocks are kept on a stack; each kind is closed
// by its own code at its }. Offsets are relative to the word that holds them,
// so a block's jumps are filled in when its } arrives.
#include <string.h>

#include "runtime/dbg.h"
#include "runtime/rtctx.h"
#include "runtime/str.h"
#include "runtime/strbuf.h"
#include "script/compiler/compiler.h"
#include "script/compiler/lexer.h"
#include "script/vm/vm.h"
#include "script/vm/vmop.h"

namespace {

// Block kinds: what the } of each does.
enum : u8 {
  K_PLAIN = 0,
  K_PROGRAM = 1,
  K_CALLBACK = 2,
  K_IF = 3,
  K_ELSE = 5,
  K_FOREVER = 8,    // for(;;)
  K_FORSTEP = 9,    // for(init;;step)
  K_FORCONST = 10,  // for(v=0;v<L;v++), L a constant above 0
  K_FORVAR = 11,    // for(v=0;v<w;v++)
  K_WHILE = 12,
  K_LOOP = 13,  // while(constant other than 0)
  K_SWITCH = 14,
  K_FOR = 15,
};

// What the next line is.
enum : u8 {
  L_STATEMENT = 0,
  L_CLASSOPEN = 10,
  L_CLASSBODY = 11,
  L_SKIP = 20,  // the { after a head
  L_CONSTOPEN = 30,
  L_CONSTBODY = 31,
  L_CONSTEND = 32,
  L_STORE = 60,      // a subroutine's or script class's body
  L_SKIPBLOCK = 70,  // the block of a skipped head
  L_SKIPELSE = 71,   // after the block of a skipped if: its else goes too
};

struct ccopen {
  u8 kind;
  u32 pos;    // the offset word that its } fills in
  u32 start;  // where a loop goes back to
  u32 var, limit;
  const char* step;
  u32 steplength;
  u32 steporigin;
  u32 level;       // label level of its instructions
  u32 loop;        // its break list (loops and switches)
  u32 lastlabel;   // switch: the last label's next-label word, 0 before the first
  u32 firstlabel;  // switch: where the first label must stand
  u8 hasdefault;
  // A loop outside strict mode begins with a jump to its own head (guard,
  // the offset word); when a statement of its body is not compiled as
  // written the loop is dead: the jump goes past its end, so that it never
  // runs without that statement. head: its line, for the log.
  u32 guard;
  bool dead;
  const char* head;
  u32 headlength;
  u32 headorigin;
  u32 block;
  u32 savedscope, savedenclosing, savedfloor;
};

struct ccwork {
  ccopen open[CC_MAXBLOCKS];
  u32 nopen;
  u32 breaks[CC_MAXLOOPS][CC_MAXBREAKS];
  u32 nbreaks[CC_MAXLOOPS];
  u32 level;
  u32 loops;
  u32 floor;      // loops below it lie outside the program or callback body
  i32 pendingif;  // the offset word of the if closed on the line before
  u8 linestate;
  ccclass* klass;
  ccvec members;
  ccvec methods;
  ccrecord* store;
  strbuf storetext;
  ccvec storeorigins;
  i32 storedepth;
  ccconst* constrec;
  u32 skipdepth;  // braces open in a skipped block
  bool skipelse;
  // Outside strict mode the word do is logged and its block runs once; the
  // while after that block is skipped (with an empty body it would never end
  // once entered). afterdo: the line before was a do; doblock: 1 + the
  // blocks open outside the do's block; whileofdo: that block just closed.
  bool afterdo;
  u32 doblock;
  bool whileofdo;
};

bool same(const char* s, u32 n, const char* w) { return n == str_len(w) && memcmp(s, w, n) == 0; }

bool namechar(char c) { return vx3pl_isalpha(nullptr, c) || vx3pl_isdigit(nullptr, c) || c == '_'; }

u32 namelen(const char* s, u32 n) {
  u32 i = 0;
  while (i < n && namechar(s[i])) i++;
  return i;
}

void shown(char* out, const char* s, u32 n) { str_copyn(out, s, n < 60 ? n : 60); }

ccopen* openblock(programctx* p, ccwork& w, u8 kind) {
  if (w.nopen >= CC_MAXBLOCKS) {
    cc_fail(p, "more than %d nested blocks", static_cast<i32>(CC_MAXBLOCKS));
    return nullptr;
  }
  ccopen* o = &w.open[w.nopen++];
  *o = ccopen{};
  o->kind = kind;
  o->level = w.level;
  return o;
}

bool uplevel(programctx* p, ccwork& w) {
  if (w.level >= CC_MAXLEVELS) {
    cc_fail(p, "more than %d label levels", static_cast<i32>(CC_MAXLEVELS));
    return false;
  }
  w.level++;
  return true;
}

bool uploop(programctx* p, ccwork& w, ccopen* o) {
  if (w.loops >= CC_MAXLOOPS) {
    cc_fail(p, "more than %d nested loops", static_cast<i32>(CC_MAXLOOPS));
    return false;
  }
  o->loop = w.loops;
  w.nbreaks[w.loops++] = 0;
  return true;
}

void linkbreaks(programctx* p, ccwork& w, u32 target) {
  if (w.loops == 0) return;
  u32 l = --w.loops;
  for (u32 i = 0; i < w.nbreaks[l]; i++) p->code[w.breaks[l][i]] = target - w.breaks[l][i];
  w.nbreaks[l] = 0;
}

void jump(programctx* p, u32 a, u32 target) {
  u32 at = p->codecount;
  vx3pl_emit(p, cc_word(OP_JUMP, static_cast<i32>(a)));
  vx3pl_emit(p, target - (at + 1));
}

// Outside strict mode a loop's code begins with a jump to the next word,
// which a dead loop turns into one past its end: the offset word's position,
// 0 in strict mode. The controller's code, built in strict mode, has no
// room to spare for it.
u32 loopguard(programctx* p) {
  if (p->cc->strict || p->cc->target != VX3PL_TARGET_VM) return 0;
  jump(p, 0, p->codecount + 2);
  return p->codecount - 1;
}

void loophead(programctx* p, ccopen* o, u32 guard, const char* s, u32 n) {
  o->guard = guard;
  o->head = s;
  o->headlength = n;
  o->headorigin = p->cc->origin;
}

// The condition inside the head's parentheses, translated.
bool condition(programctx* p, const char* s, u32 n, u32* start) {
  const char* c = nullptr;
  u32 cn = 0;
  vx3pl_findargs(p, s, n, &c, &cn);
  cc_trim(&c, &cn);
  *start = p->codecount;
  if (cn == 0) {
    cc_failtext(p, "a condition is missing");
    return false;
  }
  vx3pl_writeterm(p, c, cn);
  vx3pl_emit(p, cc_word(CCI_END, 0));
  vx3pl_translateterm(p, *start);
  if (!cc_failed(p) && p->codecount == *start) cc_failtext(p, "a condition is missing");
  return !cc_failed(p);
}

// ---- closing a block ---------------------------------------------------------------

void close(programctx* p, ccwork& w) {
  vx3plcc* cc = p->cc;
  if (w.nopen == 0) {
    cc_failtext(p, "} without its {");
    return;
  }
  ccopen o = w.open[--w.nopen];
  switch (o.kind) {
    case K_PLAIN: break;
    case K_PROGRAM: {
      vx3pl_emit(p, cc_word(OP_PROGEND, 0));
      if (cc_failed(p)) return;
      ccblock* b = cc->blocks[o.block];
      p->code[o.pos] = p->codecount - o.pos;
      b->length = p->codecount - o.pos - 1;
      cc->scope = o.savedscope;
      cc->enclosing = o.savedenclosing;
      w.floor = o.savedfloor;
      break;
    }
    case K_CALLBACK:
      vx3pl_emit(p, cc_word(OP_RETURN, 0));
      if (cc_failed(p)) return;
      p->code[o.pos] = p->codecount - o.pos;
      cc->scope = o.savedscope;
      cc->enclosing = o.savedenclosing;
      w.floor = o.savedfloor;
      cc->incallback--;
      break;
    case K_IF:
      p->code[o.pos] = p->codecount - o.pos;
      w.level--;
      w.pendingif = static_cast<i32>(o.pos);
      break;
    case K_ELSE:
      p->code[o.pos] = p->codecount - o.pos;
      w.level--;
      break;
    case K_FOREVER:
    case K_LOOP:
    case K_FORSTEP:
    case K_FOR:
    case K_FORCONST:
    case K_FORVAR:
    case K_WHILE: {
      // What closes a loop is its head's.
      cc_markcode(p, o.headorigin);
      if (o.kind == K_FORSTEP || o.kind == K_FOR) {
        cc->origin = o.steporigin;
        u32 at = p->codecount;
        if (o.steplength > 0) vx3pl_assignment(p, o.step, o.steplength, 0, 0);
        // The head compiled the step once already; should it be skipped
        // now, the loop keeps its jump.
        cc_endskip(p, at, o.step, o.steplength);
      }
      if (o.kind == K_FORCONST || o.kind == K_FORVAR) {
        u32 at = p->codecount;
        vx3pl_emit(p, cc_word(o.kind == K_FORCONST ? OP_LOOPK : OP_LOOPV, static_cast<i32>(o.var)));
        vx3pl_emit(p, o.limit);
        vx3pl_emit(p, o.start - (at + 2));
      } else {
        jump(p, 0, o.start);
      }
      if (cc_failed(p)) return;
      // A test at the loop's head leaves to the word after the closing
      // instruction.
      bool tested = o.kind == K_FOR || o.kind == K_FORVAR || o.kind == K_WHILE;
      if (tested) p->code[o.pos] = p->codecount - o.pos;
      if (tested || o.kind == K_LOOP) w.level--;
      linkbreaks(p, w, p->codecount);
      if (o.dead) p->code[o.guard] = p->codecount - o.guard;
      break;
    }
    case K_SWITCH: {
      u32 end = p->codecount;
      // Every label chain ends on OP_ENDSWITCH, so a value without its label
      // leaves the switch there.
      if (o.lastlabel != 0) p->code[o.lastlabel] = end - o.lastlabel;
      w.level--;
      vx3pl_emit(p, cc_word(OP_ENDSWITCH, static_cast<i32>(w.level)));
      linkbreaks(p, w, p->codecount);
      break;
    }
    default: break;
  }
}

// ---- control statements -------------------------------------------------------------

void ifstatement(programctx* p, ccwork& w, const char* s, u32 n) {
  u32 start = 0;
  if (!condition(p, s, n, &start)) return;
  ccopen* o = openblock(p, w, K_IF);
  if (o == nullptr || !uplevel(p, w)) return;
  vx3pl_emit(p, cc_word(OP_IF, static_cast<i32>(o->level)));
  vx3pl_emit(p, 0);
  o->pos = p->codecount - 1;
  w.linestate = L_SKIP;
}

void elsestatement(programctx* p, ccwork& w, i32 pendingif) {
  if (pendingif < 0) {
    cc_failtext(p, "else without its if");
    return;
  }
  ccopen* o = openblock(p, w, K_ELSE);
  if (o == nullptr || !uplevel(p, w)) return;
  vx3pl_emit(p, cc_word(OP_JUMP, 1));
  vx3pl_emit(p, 0);
  if (cc_failed(p)) return;
  o->pos = p->codecount - 1;
  // A false condition now skips the else jump too.
  p->code[pendingif] += 2;
  w.linestate = L_SKIP;
}

void whilestatement(programctx* p, ccwork& w, const char* s, u32 n) {
  u32 start = 0;
  u32 guard = loopguard(p);
  p->cc->loophead = 1;
  bool ok = condition(p, s, n, &start);
  p->cc->loophead = 0;
  if (!ok) return;
  bool forever = p->codecount - start == 2 && vmop_op(p->code[start]) == OP_PUSH && p->code[start + 1] != 0;
  ccopen* o = openblock(p, w, forever ? K_LOOP : K_WHILE);
  if (o == nullptr || !uplevel(p, w) || !uploop(p, w, o)) return;
  loophead(p, o, guard, s, n);
  if (forever) {
    p->codecount = start;
  } else {
    vx3pl_emit(p, cc_word(OP_IF, static_cast<i32>(o->level)));
    vx3pl_emit(p, 0);
    o->pos = p->codecount - 1;
  }
  o->start = start;
  w.linestate = L_SKIP;
}

void switchstatement(programctx* p, ccwork& w, const char* s, u32 n) {
  u32 start = 0;
  if (!condition(p, s, n, &start)) return;
  ccopen* o = openblock(p, w, K_SWITCH);
  if (o == nullptr || !uplevel(p, w) || !uploop(p, w, o)) return;
  vx3pl_emit(p, cc_word(OP_SWITCH, static_cast<i32>(o->level)));
  o->firstlabel = p->codecount;
  w.linestate = L_SKIP;
}

// Whether the switch has a case label of that value: its chain is walked
// from the first label to the last, whose next-label word is still open.
bool twice(programctx* p, const ccopen* o, u32 value) {
  if (o->lastlabel == 0) return false;
  for (u32 at = o->firstlabel; at + 2 < p->codecount;) {
    u32 op = vmop_op(p->code[at]);
    if (op != OP_CASE) return false;
    if (p->code[at + 1] == value) return true;
    u32 next = at + 2;
    if (next == o->lastlabel || p->code[next] == 0) return false;
    at = next + p->code[next];
  }
  return false;
}

// case N: and default: link the label before them to themselves.
void label(programctx* p, ccwork& w, const char* s, u32 n, bool isdefault) {
  ccopen* o = w.nopen > 0 ? &w.open[w.nopen - 1] : nullptr;
  if (o == nullptr || o->kind != K_SWITCH) {
    cc_failtext(p, isdefault ? "default: outside a switch" : "case outside a switch");
    return;
  }
  if (o->lastlabel == 0 && p->codecount != o->firstlabel) {
    cc_failtext(p, "statements before the first case of a switch");
    return;
  }
  // A label without its colon takes the statement after it in: that
  // statement would never be compiled.
  if (n == 0 || s[n - 1] != ':') {
    char t[200];
    shown(t, s, n > 0 && s[n - 1] == ';' ? n - 1 : n);
    cc_diagf(p, "a label without its colon: %s\n", static_cast<const char*>(t));
    if (cc_failed(p)) return;
  }
  if (o->hasdefault) {
    // The VM's label search stops at a default: a later label is never found.
    cc_failtext(p, isdefault ? "a second default:" : "default: before a later case");
    return;
  }
  u32 at = p->codecount;
  if (o->lastlabel != 0) p->code[o->lastlabel] = at - o->lastlabel;
  if (isdefault) {
    vx3pl_emit(p, cc_word(OP_DEFAULT, static_cast<i32>(o->level)));
    vx3pl_emit(p, 0);
    o->hasdefault = 1;
  } else {
    // The value: its leading decimal digits with an optional -, 0 without.
    const char* v = s + 4;
    u32 vn = n - 4;
    cc_trim(&v, &vn);
    bool minus = vn > 0 && v[0] == '-';
    u32 d = minus ? 1 : 0;
    u32 value = 0;
    while (d < vn && vx3pl_isdigit(p, v[d])) value = value * 10 + static_cast<u32>(v[d++] - '0');
    if (minus) value = 0u - value;
    // The VM's label search takes the first of two equal labels: the second
    // never runs.
    if (twice(p, o, value)) {
      char t[64];
      shown(t, s, n);
      cc_diagf(p, "case %d twice in one switch: %s\n", static_cast<i32>(value), static_cast<const char*>(t));
      if (cc_failed(p)) return;
    }
    vx3pl_emit(p, cc_word(OP_CASE, static_cast<i32>(o->level)));
    vx3pl_emit(p, value);
    vx3pl_emit(p, 0);
  }
  o->lastlabel = p->codecount - 1;
}

void breakstatement(programctx* p, ccwork& w) {
  if (w.loops <= w.floor) {
    cc_failtext(p, "break outside a loop or switch");
    return;
  }
  u32 l = w.loops - 1;
  if (w.nbreaks[l] >= CC_MAXBREAKS) {
    cc_fail(p, "more than %d breaks in one loop", static_cast<i32>(CC_MAXBREAKS));
    return;
  }
  vx3pl_emit(p, cc_word(OP_JUMP, 0));
  vx3pl_emit(p, 0);
  w.breaks[l][w.nbreaks[l]++] = p->codecount - 1;
}

// The three parts of a for-loop head, split at the ; outside parentheses and
// string literals.
bool forparts(programctx* p, const char* s, u32 n, const char** part, u32* length) {
  const char* args = nullptr;
  u32 an = 0;
  vx3pl_findargs(p, s, n, &args, &an);
  u32 k = 0, from = 0;
  i32 depth = 0;
  bool instring = false;
  for (u32 i = 0; i <= an; i++) {
    char c = i < an ? args[i] : ';';
    if (c == '"' && i > 0 && args[i - 1] != '\\') instring = !instring;
    if (instring) continue;
    if (c == '(' || c == '[') depth++;
    if (c == ')' || c == ']') depth--;
    if (c != ';' || depth != 0) continue;
    if (k == 3) break;
    part[k] = args + from;
    length[k] = i - from;
    cc_trim(&part[k], &length[k]);
    k++;
    from = i + 1;
  }
  if (k != 3 || from <= an) {
    cc_failtext(p, "a for-loop head needs three parts");
    return false;
  }
  return true;
}

void forstatement(programctx* p, ccwork& w, const char* s, u32 n) {
  vx3plcc* cc = p->cc;
  const char* part[3];
  u32 length[3];
  if (!forparts(p, s, n, part, length)) return;
  // Init in place; the condition in place as intermediate code; the step in
  // scratch, only to see its shape (it is compiled again at the }).
  u32 guard = loopguard(p);
  cc->forhead++;
  cc->loophead = 1;
  u32 init = p->codecount;
  if (length[0] > 0) vx3pl_assignment(p, part[0], length[0], 0, 0);
  u32 cond = p->codecount;
  if (length[1] > 0) {
    vx3pl_writeterm(p, part[1], length[1]);
    vx3pl_emit(p, cc_word(CCI_END, 0));
  }
  u32 stepword = 0, stepwords = 0;
  if (length[2] > 0 && vx3pl_beginredirect(p)) {
    vx3pl_assignment(p, part[2], length[2], 0, 0);
    stepwords = p->codecount;
    stepword = stepwords > 0 ? p->code[0] : 0;
    vx3pl_endredirect(p);
  }
  cc->forhead--;
  if (cc_failed(p)) {
    cc->loophead = 0;
    return;
  }
  u32 initwords = cond - init;
  u32 initword = initwords > 0 ? p->code[init] : 0;
  const u32* c = p->code + cond;
  u32 condwords = p->codecount - cond;
  u8 kind = length[1] == 0 ? (length[2] == 0 ? K_FOREVER : K_FORSTEP) : K_FOR;
  u32 v = static_cast<u32>(vmop_a(initword));
  bool counted = kind == K_FOR && initwords == 1 && vmop_op(initword) == OP_CLEAR && stepwords == 1 &&
                 stepword == cc_word(OP_INC, static_cast<i32>(v)) && condwords >= 4 &&
                 c[0] == cc_word(CCI_VAR, static_cast<i32>(v));
  if (counted && condwords == 5 && c[1] == cc_word(CCI_CONST, 0) && static_cast<i32>(c[2]) > 0 &&
      c[3] == cc_word(CCI_OP1, '<')) {
    kind = K_FORCONST;
  } else if (counted && condwords == 4 && vmop_op(c[1]) == CCI_VAR && c[2] == cc_word(CCI_OP1, '<')) {
    kind = K_FORVAR;
  }
  u32 limit = 0;
  if (kind == K_FORCONST) {
    limit = c[2];
    p->codecount = cond;
  } else if (kind == K_FORVAR) {
    limit = static_cast<u32>(vmop_a(c[1]));
  }
  // The condition is translated before the block opens, so that a skip of
  // the head leaves no block behind.
  if (kind == K_FORVAR || kind == K_FOR) {
    vx3pl_translateterm(p, cond);
    if (!cc_failed(p) && p->codecount == cond) cc_failtext(p, "a condition is missing");
  }
  cc->loophead = 0;
  if (cc_failed(p)) return;
  ccopen* o = openblock(p, w, kind);
  if (o == nullptr) return;
  loophead(p, o, guard, s, n);
  o->step = part[2];
  o->steplength = length[2];
  o->steporigin = cc->origin;
  o->var = v;
  o->limit = limit;
  if (kind == K_FORVAR || kind == K_FOR) {
    if (!uplevel(p, w)) return;
    vx3pl_emit(p, cc_word(OP_IF, static_cast<i32>(o->level)));
    vx3pl_emit(p, 0);
    o->pos = p->codecount - 1;
  }
  // The loop goes back to the condition (15) or to the body.
  o->start = kind == K_FOR ? cond : p->codecount;
  if (!uploop(p, w, o)) return;
  w.linestate = L_SKIP;
}

// ---- declarations -------------------------------------------------------------------

// The parameter names of a head into variables of the current scope.
bool params(programctx* p, const char* s, u32 n, ccvec* vars, ccvec* names) {
  const char* args = nullptr;
  u32 an = 0;
  vx3pl_findargs(p, s, n, &args, &an);
  const char* a = nullptr;
  u32 al = 0;
  p->stmtstart = nullptr;
  for (bool more = vx3pl_setitems(p, args, an, &a, &al); more && !cc_failed(p); more = vx3pl_nextitem(p, &a, &al)) {
    cc_trim(&a, &al);
    if (al == 0) continue;
    if (namelen(a, al) != al || vx3pl_isdigit(p, a[0])) {
      char t[64];
      shown(t, a, al);
      cc_fail(p, "a parameter needs a name: %s", static_cast<const char*>(t));
      return false;
    }
    u32 name = vx3pl_internname(p, a, al, true);
    i32 have = cc_failed(p) ? -1 : cc_varinscope(p, name, p->cc->scope);
    u32 number = have >= 0 ? cc_varnumber(p->cc, static_cast<u32>(have)) : 0;
    if (have < 0 && !cc_newvar(p, name, CCVAR_PLAIN, &number)) return false;
    if (!ccvec_push(p, vars, number) || (names != nullptr && !ccvec_push(p, names, name))) return false;
  }
  return !cc_failed(p);
}

u32* poolcopy(programctx* p, const ccvec& v) {
  if (v.n == 0) return nullptr;
  u32* c = static_cast<u32*>(pool_alloc(&p->pool, v.n * 4));
  if (c == nullptr) {
    cc_failtext(p, "out of memory");
    return nullptr;
  }
  memcpy(c, v.v, v.n * 4);
  return c;
}

// program NAME(params) and callback NAME(params): a scope of their own,
// parameters declared in it, the body in line.
void scopeblock(programctx* p, ccwork& w, const char* s, u32 n, bool callback) {
  vx3plcc* cc = p->cc;
  if (cc->incallback > 0) {
    cc_failtext(p, callback ? "a callback inside a callback" : "a program inside a callback");
    return;
  }
  const char* name = s;
  u32 nl = namelen(s, n);
  if (nl == 0) {
    cc_failtext(p, callback ? "a callback needs a name" : "a program needs a name");
    return;
  }
  ccblock* b = vx3pl_newblock(p);
  ccopen* o = b != nullptr ? openblock(p, w, callback ? K_CALLBACK : K_PROGRAM) : nullptr;
  if (o == nullptr) return;
  u32 slot = cc->blockcount - 1;
  u32 interned = vx3pl_internname(p, name, nl, true);
  if (cc_failed(p)) return;
  b->kind = callback ? CCBLOCK_CALLBACK : CCBLOCK_PROGRAM;
  b->scope = cc_newscope(p);
  b->varcapacity = cc->varcapacity;
  if (callback)
    b->name = interned;
  else
    cc_nameblock(p, b, interned);
  o->block = slot;
  o->savedscope = cc->scope;
  o->savedenclosing = cc->enclosing;
  o->savedfloor = w.floor;
  cc->enclosing = cc->scope;
  cc->scope = b->scope;
  ccvec vars{};
  bool ok = params(p, s + nl, n - nl, &vars, nullptr);
  if (ok && callback && vars.n > 3) {
    cc_failtext(p, "a callback takes at most 3 parameters");
    ok = false;
  }
  if (ok) {
    b->paramcount = vars.n;
    b->params = poolcopy(p, vars);
  }
  ccvec_free(p, &vars);
  if (!ok || cc_failed(p)) return;
  w.floor = w.loops;
  if (callback) {
    vx3pl_emit(p, cc_word(OP_CALLBACK, static_cast<i32>(b->paramcount)));
    vx3pl_emit(p, ++cc->callbacks);
    for (u32 i = 0; i < b->paramcount; i++) vx3pl_emit(p, b->params[i]);
    vx3pl_emit(p, cc_word(OP_JUMP, 1));
    vx3pl_emit(p, 0);
    cc->incallback++;
  } else {
    vx3pl_emit(p, cc_word(OP_PROGRAM, static_cast<i32>(slot)));
    vx3pl_emit(p, 0);
    b->lengthpos = p->codecount - 1;
  }
  o->pos = p->codecount - 1;
  w.linestate = L_SKIP;
}

// function NAME(params) and class NAME: a record whose body lines are
// stored up to the matching } (a function's to be compiled at its first
// call, a class's at each instance).
void storeddeclaration(programctx* p, ccwork& w, const char* s, u32 n, bool function) {
  vx3plcc* cc = p->cc;
  if (function && cc->incallback > 0) {
    cc_failtext(p, "a function inside a callback");
    return;
  }
  if (function && p->compileoption == 0) {
    cc_failtext(p, "functions compiled in place are not supported");
    return;
  }
  u32 nl = namelen(s, n);
  ccrecord* r = nl == 0 ? nullptr : function ? vx3pl_declarefunction(p, s, nl, n) : vx3pl_declarescriptclass(p, s, nl);
  if (r == nullptr) {
    if (!cc_failed(p)) cc_failtext(p, function ? "a function needs a name" : "a class needs a name");
    return;
  }
  w.store = r;
  w.storedepth = 0;
  w.linestate = L_STORE;
}

// Lines of a subroutine's or class's body, stored up to the matching }.
void storeline(programctx* p, ccwork& w, const char* s, u32 n) {
  if (w.storedepth == 0) {
    if (!same(s, n, "{")) {
      cc_failtext(p, "{ expected");
      return;
    }
    w.storedepth = 1;
    return;
  }
  if (same(s, n, "{")) w.storedepth++;
  if (same(s, n, "}") && --w.storedepth == 0) {
    ccrecord* r = w.store;
    r->textlen = static_cast<u32>(w.storetext.len);
    r->text = static_cast<char*>(pool_alloc(&p->pool, r->textlen + 1));
    r->origins = poolcopy(p, w.storeorigins);
    if (r->text == nullptr) {
      cc_failtext(p, "out of memory");
      return;
    }
    if (r->textlen > 0) memcpy(r->text, w.storetext.buf, r->textlen);
    r->text[r->textlen] = 0;
    strbuf_free(&w.storetext);
    ccvec_free(p, &w.storeorigins);
    w.store = nullptr;
    w.linestate = L_STATEMENT;
    return;
  }
  if (cc_add(p, &w.storetext, s, n) && cc_add(p, &w.storetext, "\n", 1)) ccvec_push(p, &w.storeorigins, p->cc->origin);
}

void builtinclassline(programctx* p, ccwork& w, const char* s, u32 n) {
  if (same(s, n, "}")) {
    ccclass* c = w.klass;
    c->membercount = w.members.n / 2;
    c->members = poolcopy(p, w.members);
    c->methodcount = w.methods.n;
    c->methods = poolcopy(p, w.methods);
    ccvec_free(p, &w.members);
    ccvec_free(p, &w.methods);
    w.klass = nullptr;
    w.linestate = L_STATEMENT;
    return;
  }
  const char* item = nullptr;
  u32 il = 0;
  p->stmtstart = nullptr;
  for (bool more = vx3pl_setitems(p, s, n, &item, &il); more && !cc_failed(p); more = vx3pl_nextitem(p, &item, &il)) {
    cc_trim(&item, &il);
    if (il == 0) continue;
    char t[1000];
    str_copyn(t, item, il < 990 ? il : 990);
    const char* paren = static_cast<const char*>(memchr(item, '(', il));
    if (paren != nullptr) {
      u32 ml = namelen(item, static_cast<u32>(paren - item));
      if (ml == 0) {
        cc_diagf(p, "declare var with space:%s\n", static_cast<const char*>(t));
        continue;
      }
      ccvec_push(p, &w.methods, vx3pl_internname(p, item, ml, false));
      continue;
    }
    u32 brackets = 0;
    for (u32 i = 0; i < il; i++) brackets += item[i] == '[' ? 1 : 0;
    const char* blank = static_cast<const char*>(memchr(item, ' ', il));
    u32 kind = CCMEMBER_PLAIN;
    const char* name = item;
    u32 nl = namelen(item, il);
    if (blank != nullptr) {
      const char* type = item;
      u32 tl = static_cast<u32>(blank - item);
      name = blank + 1;
      nl = namelen(name, static_cast<u32>(item + il - name));
      if (same(type, tl, "int")) {
        kind = brackets;
      } else if (same(type, tl, "byte")) {
        if (brackets != 1) cc_diagf(p, "byte array level %d!!\n", static_cast<i32>(brackets));
        kind = CCMEMBER_BYTES;
      } else if (same(type, tl, "intshort")) {
        kind = CCMEMBER_REF + brackets;
      } else if (same(type, tl, "objectref")) {
        kind = CCMEMBER_REF;
      } else {
        cc_diagf(p, brackets > 0 ? "declare array???:%s\n" : "declare var with space:%s\n",
                 static_cast<const char*>(t));
        continue;
      }
    } else if (brackets > 0) {
      cc_diagf(p, "declare array???:%s\n", static_cast<const char*>(t));
      continue;
    }
    if (nl == 0 || vx3pl_isdigit(p, name[0])) {
      cc_diagf(p, "declare var with space:%s\n", static_cast<const char*>(t));
      continue;
    }
    if (w.members.n / 2 >= 0xFFFF) {
      cc_failtext(p, "too many members");
      return;
    }
    ccvec_push(p, &w.members, vx3pl_internname(p, name, nl, false));
    ccvec_push(p, &w.members, kind);
  }
}

// const NAME[]= : an integer array whose OP_INTARRAY becomes OP_CONSTARR and whose
// values follow the program's end.
void conststatement(programctx* p, ccwork& w, const char* s, u32 n) {
  vx3plcc* cc = p->cc;
  const char* eq = static_cast<const char*>(memchr(s, '=', n));
  const char* br = static_cast<const char*>(memchr(s, '[', n));
  char t[1000];
  str_copyn(t, s, n < 990 ? n : 990);
  if (eq == nullptr || br == nullptr || br > eq) {
    cc_diagf(p, "const?? %s\n", static_cast<const char*>(t));
    return;
  }
  u32 before = p->codecount;
  u32 v = vx3pl_declarearray(p, s, static_cast<u32>(eq - s));
  if (cc_failed(p)) return;
  if (p->codecount != before + 2 || vmop_op(p->code[before]) != OP_INTARRAY) {
    cc_diagf(p, "const?? %s\n", static_cast<const char*>(t));
    return;
  }
  p->codecount = before;
  cc->vars[v].type = CCVAR_CONST;
  vx3pl_emit(p, cc_word(OP_CONSTARR, static_cast<i32>(v)));
  w.constrec = vx3pl_newconstdata(p);
  w.linestate = L_CONSTOPEN;
}

void constvalues(programctx* p, ccwork& w, const char* s, u32 n) {
  ccconst* k = w.constrec;
  const char* item = nullptr;
  u32 il = 0;
  p->stmtstart = nullptr;
  for (bool more = vx3pl_setitems(p, s, n, &item, &il); more && !cc_failed(p); more = vx3pl_nextitem(p, &item, &il)) {
    cc_trim(&item, &il);
    if (il == 0) continue;
    u32 d = item[0] == '-' ? 1 : 0;
    bool hex = il > d + 2 && item[d] == '0' && (item[d + 1] == 'x' || item[d + 1] == 'X');
    u32 e = hex ? d + 2 : d;
    while (e < il && (vx3pl_isdigit(p, item[e]) || (hex && ((item[e] | 0x20) >= 'a' && (item[e] | 0x20) <= 'f')))) e++;
    if (e != il || e == d || (hex && e == d + 2)) {
      char t[64];
      shown(t, item, il);
      cc_diagf(p, "const?? %s\n", static_cast<const char*>(t));
      continue;
    }
    if (k->count == k->capacity) {
      u32 cap = k->capacity + 128;
      void* vals = k->values;
      if (!memory_growtable(p->mem, &vals, k->capacity, cap, 4)) {
        cc_failtext(p, "out of memory");
        return;
      }
      k->values = static_cast<u32*>(vals);
      k->capacity = cap;
    }
    k->values[k->count++] = static_cast<u32>(vx3pl_parsenumber(item, il));
  }
}

void namespacestatement(programctx* p, const char* s, u32 n) {
  vx3pl_allocqualifiers(p);
  if (p->qualifiers[0] == nullptr) {
    cc_failtext(p, "out of memory");
    return;
  }
  while (n > 0 && s[n - 1] == ';') n--;
  cc_trim(&s, &n);
  if (n > CC_MAXNAME) {
    cc_fail(p, "name longer than %d characters", static_cast<i32>(CC_MAXNAME));
    return;
  }
  memcpy(p->qualifiers[0], s, n);
  p->qualifiers[0][n] = 0;
}

// ---- one line -------------------------------------------------------------------------

enum : u8 {
  KW_BUILTINCLASS,
  KW_CLASS,
  KW_PROGRAM,
  KW_FUNCTION,
  KW_CALLBACK,
  KW_IF,
  KW_ELSE,
  KW_SWITCH,
  KW_CASE,
  KW_DEFAULT,
  KW_FOR,
  KW_WHILE,
  KW_BREAK,
  KW_INT,
  KW_VAR,
  KW_SHORT,
  KW_CHAR,
  KW_CONST,
  KW_NAMESPACE,
  KW_BUILTIN,  // printf ... substring
  KW_LABEL,
  KW_NONE,
};

struct keyword {
  const char* word;
  u8 id;
};

const keyword keywords[] = {
    {"builtinclass", KW_BUILTINCLASS},
    {"class", KW_CLASS},
    {"program", KW_PROGRAM},
    {"function", KW_FUNCTION},
    {"callback", KW_CALLBACK},
    {"if", KW_IF},
    {"else", KW_ELSE},
    {"switch", KW_SWITCH},
    {"case", KW_CASE},
    {"default:", KW_DEFAULT},
    {"for", KW_FOR},
    {"while", KW_WHILE},
    {"break", KW_BREAK},
    {"int", KW_INT},
    {"var", KW_VAR},
    {"short", KW_SHORT},
    {"char", KW_CHAR},
    {"const", KW_CONST},
    {"namespace", KW_NAMESPACE},
    {"label", KW_LABEL},
};

u8 keywordof(const char* s, u32 n) {
  // Keywords are 2 to 12 characters; most names are not one.
  if (n < 2 || n > 12) return KW_NONE;
  for (const keyword& k : keywords)
    if (k.word[0] == s[0] && same(s, n, k.word)) return k.id;
  for (const vmfninfo& f : vmfn_table)
    if (f.name != nullptr && f.name[0] == s[0] && same(s, n, f.name)) return KW_BUILTIN;
  return KW_NONE;
}

void items(programctx* p, const char* s, u32 n, bool vars) {
  const char* item = nullptr;
  u32 il = 0;
  while (n > 0 && s[n - 1] == ';') n--;
  p->stmtstart = nullptr;
  for (bool more = vx3pl_setitems(p, s, n, &item, &il); more && !cc_failed(p); more = vx3pl_nextitem(p, &item, &il)) {
    cc_trim(&item, &il);
    if (il == 0) continue;
    if (vars)
      vx3pl_declarevararray(p, item, il);
    else
      vx3pl_declarearray(p, item, il);
  }
}

// Origins are given out in the order lines are read, so such lists are
// ascending: a program of many include lines costs no square of them.
bool inlist(const ccvec& v, u32 x) {
  u32 lo = 0, hi = v.n;
  while (lo < hi) {
    u32 mid = lo + (hi - lo) / 2;
    if (v.v[mid] < x)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo < v.n && v.v[lo] == x;
}

void statement(programctx* p, ccwork& w, const char* s, u32 n, i32 pendingif) {
  vx3plcc* cc = p->cc;
  if (n == 0 || same(s, n, ";")) return;
  if (same(s, n, "{")) {
    openblock(p, w, K_PLAIN);
    return;
  }
  if (same(s, n, "}")) {
    close(p, w);
    return;
  }
  // An include that was not read: lost where it stood, with why.
  if (n > 10 && memcmp(s, "#include", 8) == 0 && s[n - 1] == '"') {
    const char* q = static_cast<const char*>(memchr(s + 8, '"', n - 9));
    if (q != nullptr) {
      char name[1000];
      u32 nl = static_cast<u32>(s + n - 1 - (q + 1));
      str_copyn(name, q + 1, nl < 990 ? nl : 990);
      const char* why = "#include not first on its line is not read";
      if (inlist(cc->missingincludes, cc->origin))
        why = "include file not found";
      else if (inlist(cc->definedincludes, cc->origin))
        why = "#include from a definition is not read";
      cc_diagf(p, "%s: %s\n", why, static_cast<const char*>(name));
      return;
    }
  }
  u32 wl = lexer_tokenlength(p, s, n);
  // ++x: the name statement says what it is.
  bool prefixed = n >= 2 && (s[0] == '+' || s[0] == '-') && s[1] == s[0];
  if (wl == 0 && !prefixed) {
    char t[1000];
    str_copyn(t, s, n < 990 ? n : 990);
    cc_diagf(p, "%d: %s\n", 0, static_cast<const char*>(t));
    return;
  }
  u8 kw = keywordof(s, wl);
  const char* rest = s + wl;
  u32 rn = n - wl;
  cc_trim(&rest, &rn);
  switch (kw) {
    case KW_BUILTINCLASS: {
      u32 nl = namelen(rest, rn);
      w.klass = vx3pl_declareclass(p, rest, nl);
      if (w.klass != nullptr) w.linestate = L_CLASSOPEN;
      return;
    }
    case KW_CLASS: storeddeclaration(p, w, rest, rn, false); return;
    case KW_PROGRAM: scopeblock(p, w, rest, rn, false); return;
    case KW_CALLBACK: scopeblock(p, w, rest, rn, true); return;
    case KW_FUNCTION: storeddeclaration(p, w, rest, rn, true); return;
    case KW_IF: ifstatement(p, w, s, n); return;
    case KW_ELSE: elsestatement(p, w, pendingif); return;
    case KW_SWITCH: switchstatement(p, w, s, n); return;
    case KW_CASE: label(p, w, s, n, false); return;
    case KW_DEFAULT: label(p, w, s, n, true); return;
    case KW_FOR: forstatement(p, w, s, n); return;
    case KW_WHILE: whilestatement(p, w, s, n); return;
    case KW_BREAK: breakstatement(p, w); return;
    case KW_INT: items(p, rest, rn, false); return;
    case KW_VAR: items(p, rest, rn, true); return;
    case KW_SHORT:
    case KW_CHAR: return;
    case KW_CONST: conststatement(p, w, rest, rn); return;
    case KW_NAMESPACE: namespacestatement(p, rest, rn); return;
    case KW_BUILTIN: {
      char name[16];
      str_copyn(name, s, wl);
      cc_builtinstatement(p, name, rest, rn);
      return;
    }
    case KW_LABEL: {
      while (rn > 0 && rest[rn - 1] == ';') rn--;
      u32 nl = namelen(rest, rn);
      if (nl == 0) {
        cc_failtext(p, "a label needs a name");
        return;
      }
      cc_addlabel(p, vx3pl_internname(p, rest, nl, true), p->codecount);
      return;
    }
    default: cc_namestatement(p, s, n, "var1: "); return;
  }
  (void)cc;
}

// A head whose condition or for-loop part was skipped takes its block (and
// an if its else) with it, so that no body runs unguarded.
void skipped(programctx* p, ccwork& w, const char* s, u32 n, u32 before) {
  if (!cc_endskip(p, before, s, n)) return;
  u8 kw = keywordof(s, lexer_tokenlength(p, s, n));
  if (kw == KW_IF || kw == KW_WHILE || kw == KW_FOR || kw == KW_SWITCH) {
    w.linestate = L_SKIPBLOCK;
    w.skipdepth = 0;
    w.skipelse = kw == KW_IF;
  }
}

// A line in a switch before its first label, other than the label itself or
// the switch's }.
bool beforefirstlabel(programctx* p, ccwork& w, const char* s, u32 n) {
  if (w.nopen == 0 || w.open[w.nopen - 1].kind != K_SWITCH || w.open[w.nopen - 1].lastlabel != 0) return false;
  if (n == 0 || same(s, n, "}") || same(s, n, ";")) return false;
  u8 kw = keywordof(s, lexer_tokenlength(p, s, n));
  return kw != KW_CASE && kw != KW_DEFAULT;
}

void skipline(programctx* p, ccwork& w, const char* s, u32 n) {
  if (same(s, n, "{")) {
    w.skipdepth++;
    return;
  }
  if (w.skipdepth == 0) {
    cc_failtext(p, "{ expected");
    return;
  }
  if (same(s, n, "}") && --w.skipdepth == 0) w.linestate = w.skipelse ? L_SKIPELSE : L_STATEMENT;
}

void statementline(programctx* p, ccwork& w, const char* s, u32 n, u32 before, i32 pendingif);

bool isloop(u8 kind) { return kind >= K_FOREVER && kind <= K_FOR && kind != K_SWITCH; }

// A statement that lax mode did not compile as written stands in a loop:
// the outermost loop of the body being compiled (a program's or callback's
// own) goes with it, since the lost statement, or an inner loop that went,
// may have been what ended it. Said once a loop, at its head's line.
void deadloop(programctx* p, ccwork& w) {
  vx3plcc* cc = p->cc;
  ccopen* outer = nullptr;
  for (u32 i = w.nopen; i > 0; i--) {
    ccopen* o = &w.open[i - 1];
    if (o->kind == K_PROGRAM || o->kind == K_CALLBACK) break;
    if (isloop(o->kind) && o->guard != 0) outer = o;
  }
  if (outer == nullptr || outer->dead) return;
  outer->dead = true;
  u32 origin = cc->origin;
  cc->origin = outer->headorigin;
  cc_skipstatement(p, "a statement of its body was not compiled as written");
  cc_endskip(p, p->codecount, outer->head, outer->headlength);
  cc->origin = origin;
}

void line(programctx* p, ccwork& w, const char* s, u32 n) {
  cc_trim(&s, &n);
  switch (w.linestate) {
    case L_SKIPBLOCK: skipline(p, w, s, n); return;
    case L_SKIPELSE:
      w.linestate = L_STATEMENT;
      if (same(s, n, "else")) {
        w.linestate = L_SKIPBLOCK;
        w.skipdepth = 0;
        w.skipelse = false;
        return;
      }
      break;
    case L_SKIP:
      if (!same(s, n, "{")) {
        cc_failtext(p, "{ expected");
        return;
      }
      w.linestate = L_STATEMENT;
      return;
    case L_CLASSOPEN:
    case L_CONSTOPEN:
      if (!same(s, n, "{")) {
        cc_failtext(p, "{ expected");
        return;
      }
      w.linestate = w.linestate == L_CLASSOPEN ? L_CLASSBODY : L_CONSTBODY;
      return;
    case L_CLASSBODY: builtinclassline(p, w, s, n); return;
    case L_CONSTBODY:
      if (same(s, n, "}"))
        w.linestate = L_CONSTEND;
      else
        constvalues(p, w, s, n);
      return;
    case L_CONSTEND:
      w.linestate = L_STATEMENT;
      if (same(s, n, ";")) return;
      break;
    case L_STORE: storeline(p, w, s, n); return;
    default: break;
  }
  i32 pendingif = w.pendingif;
  w.pendingif = -1;
  u32 before = p->codecount;
  u32 losses = p->cc->losses;
  p->cc->keep = before;
  p->cc->termlogged = 0;
  statementline(p, w, s, n, before, pendingif);
  if (!cc_failed(p) && p->cc->losses != losses) deadloop(p, w);
  // do X; the language lacks: X went with a line, and so does the while
  // after it, whose body would never step what it tests.
  if (!cc_failed(p) && p->cc->losses != losses && n > 2 && lexer_tokenlength(p, s, n) == 2 && memcmp(s, "do", 2) == 0)
    w.whileofdo = true;
}

// A line in statement state: a statement, a head, { or }.
void statementline(programctx* p, ccwork& w, const char* s, u32 n, u32 before, i32 pendingif) {
  if (beforefirstlabel(p, w, s, n)) {
    // The VM's label search starts at the switch: code there never runs
    // and leaves no label chain behind. A block goes with its line.
    cc_skipstatement(p, "a statement before the first case of a switch");
    bool block = same(s, n, "{");
    skipped(p, w, s, n, before);
    if (block && !cc_failed(p)) {
      w.linestate = L_SKIPBLOCK;
      w.skipdepth = 1;
      w.skipelse = false;
    }
    return;
  }
  bool whileofdo = w.whileofdo, afterdo = w.afterdo;
  w.whileofdo = w.afterdo = false;
  if (whileofdo && n > 6 && memcmp(s, "while(", 6) == 0) {
    cc_skipstatement(p, "the while of a do, which the language lacks");
    skipped(p, w, s, n, before);
    return;
  }
  if (afterdo && same(s, n, "{")) w.doblock = w.nopen + 1;
  bool closesdo = w.doblock != 0 && w.nopen == w.doblock && same(s, n, "}");
  statement(p, w, s, n, pendingif);
  skipped(p, w, s, n, before);
  if (closesdo) {
    w.doblock = 0;
    w.whileofdo = true;
  }
  w.afterdo = !p->cc->strict && same(s, n, "do");
  // What the statement emitted must run as the source says.
  for (u32 at = before; at < p->codecount && !cc_failed(p);) {
    u32 len = vmop_length(p->code, at, p->codecount);
    if (len == 0 || !cc_checkword(p, p->code[at], p->code, at)) break;
    at += len;
  }
}

}  // namespace

bool cc_checkword(programctx* p, u32 word, const u32*, u32) {
  u32 op = vmop_op(word);
  const char* why = nullptr;
  switch (op) {
    case OP_OP36: why = "a two-dimensional array as a value"; break;
    case OP_PUSHCONSTADDR: why = "a constant array as a value"; break;
    case OP_POPVIDX2:
    case OP_POPVIDX3:
    case OP_PUSHARR2:
    case OP_INTARRAY2: why = "two-dimensional int arrays"; break;
    case OP_PVARPOP: why = "an array element as an argument of a builtin statement"; break;
    case OP_OP75: why = "an element of a two-dimensional member as a value"; break;
    case OP_DECLOBJ2: why = "two-dimensional object arrays"; break;
    case OP_PUSHOBJREF:
    case OP_PUSHOREFIDX: why = "an object array element as a value"; break;
    case OP_PUSHOREF: why = "an object as a value"; break;
    case OP_SETMVIDX:
      // The controller's form of a whole int array in a member.
      if (p->cc->target == VX3PL_TARGET_CONTROLLER) break;
      why = "an instruction the VM does not run";
      break;
    default:
      if (vmop_info(op) == nullptr || vmop_info(op)->cls != VMOP_RUNS) why = "an instruction the VM does not run";
      break;
  }
  if (why == nullptr) return true;
  cc_fail(p, "not supported: %s", why);
  return false;
}

i32 cc_compileblocklines(programctx* p, const char* text, u32 length, const u32* origins, strbuf* listing, bool top) {
  vx3plcc* cc = vx3pl_cc(p);
  if (cc == nullptr) return 0;
  (void)listing;
  ccwork* w = static_cast<ccwork*>(memory_allocz(p->mem, sizeof(ccwork)));
  if (w == nullptr) {
    cc_failtext(p, "out of memory");
    return 0;
  }
  w->pendingif = -1;
  strbuf_init(&w->storetext, p->mem);
  u32 k = 0;
  for (u32 at = 0; at < length && !cc_failed(p); k++) {
    const char* s = text + at;
    const char* e = static_cast<const char*>(memchr(s, '\n', length - at));
    u32 n = e != nullptr ? static_cast<u32>(e - s) : length - at;
    if (origins != nullptr) cc->origin = origins[k];
    cc_markcode(p, cc->origin);
    if (rt_quitting()) {
      cc_failtext(p, "compilation stopped");
      break;
    }
    line(p, *w, s, n);
    at += n + 1;
  }
  if (!cc_failed(p) && w->linestate != L_STATEMENT && w->linestate != L_CONSTEND && w->linestate != L_SKIPELSE)
    cc_failtext(p, "a declaration without its end");
  if (!cc_failed(p) && w->nopen > 0) cc_failtext(p, "a block without its }");
  if (top) {
    vx3pl_emit(p, cc_word(OP_END, 0));
    // The constant data follows the program's end; OP_CONSTARR names it by its
    // absolute position.
    for (u32 i = 0; i < cc->constcount && !cc_failed(p); i++) {
      ccconst* c = &cc->consts[i];
      p->code[c->pos + 1] = p->codecount;
      p->code[c->pos + 2] = c->count;
      vx3pl_emitwords(p, c->values, c->count);
      cc->constdone = 1;
    }
  }
  ccvec_free(p, &w->members);
  ccvec_free(p, &w->methods);
  ccvec_free(p, &w->storeorigins);
  strbuf_free(&w->storetext);
  memory_free(p->mem, w);
  return cc_failed(p) ? 0 : 1;
}

i32 vx3pl_compileblock(programctx* p, const char* text, strbuf* listing) {
  if (vx3pl_cc(p) == nullptr || text == nullptr) return 0;
  return cc_compileblocklines(p, text, str_len(text), nullptr, listing, true);
}

bool cc_compilestored(programctx* p, const char* text, u32 length, const u32* origins, u32 scope) {
  vx3plcc* cc = p->cc;
  if (cc->depth >= CC_MAXBLOCKS) {
    cc_failtext(p, "subroutine bodies nested too deeply at their first calls");
    return false;
  }
  u32 savedscope = cc->scope, savedenclosing = cc->enclosing, savedorigin = cc->origin, savedkeep = cc->keep;
  const char* savedcur = p->termcur;
  u32 savedleft = p->termleft;
  cc->enclosing = cc->scope;
  cc->scope = scope;
  cc->depth++;
  i32 ok = cc_compileblocklines(p, text, length, origins, nullptr, false);
  cc->depth--;
  cc->keep = savedkeep;
  cc->scope = savedscope;
  cc->enclosing = savedenclosing;
  if (ok) {
    cc->origin = savedorigin;
    // The calling statement's code goes on after the body.
    cc_markcode(p, savedorigin);
  }
  p->termcur = savedcur;
  p->termleft = savedleft;
  return ok != 0;
}

// ---- declarations of records ----------------------------------------------------------

ccrecord* vx3pl_declarefunction(programctx* p, const char* head, u32 namelength, u32 headlength) {
  vx3plcc* cc = vx3pl_cc(p);
  if (cc == nullptr || cc_failed(p)) return nullptr;
  u32 name = vx3pl_internname(p, head, namelength, true);
  if (cc_failed(p)) return nullptr;
  for (i32 r = cc->nameinfo[name].record; r >= 0; r = cc->records[r]->next) {
    if (cc->records[r]->kind == CCREC_SUBROUTINE) {
      cc_fail(p, "the function %s is declared twice", cc_name(p, name));
      return nullptr;
    }
  }
  ccblock* b = vx3pl_newblock(p);
  ccrecord* r = b != nullptr ? vx3pl_newrecord(p) : nullptr;
  if (r == nullptr) return nullptr;
  b->kind = CCBLOCK_FUNCTION;
  b->isfunction = 1;
  b->name = name;
  b->scope = cc_newscope(p);
  r->kind = CCREC_SUBROUTINE;
  r->scope = b->scope;
  cc_namerecord(p, r, name);
  u32 saved = cc->scope;
  cc->scope = b->scope;
  ccvec vars{}, names{};
  bool ok = params(p, head + namelength, headlength - namelength, &vars, &names);
  cc->scope = saved;
  if (ok) {
    r->paramcount = vars.n;
    r->paramvars = poolcopy(p, vars);
    r->paramnames = poolcopy(p, names);
    b->paramcount = vars.n;
    b->params = r->paramvars;
  }
  ccvec_free(p, &vars);
  ccvec_free(p, &names);
  return cc_failed(p) ? nullptr : r;
}

ccrecord* vx3pl_declarescriptclass(programctx* p, const char* name, u32 length) {
  vx3plcc* cc = vx3pl_cc(p);
  if (cc == nullptr || cc_failed(p)) return nullptr;
  u32 n = vx3pl_internname(p, name, length, true);
  ccrecord* r = cc_failed(p) ? nullptr : vx3pl_newrecord(p);
  if (r == nullptr) return nullptr;
  r->kind = CCREC_CLASS;
  cc_namerecord(p, r, n);
  return r;
}
