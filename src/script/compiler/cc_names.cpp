// compiler: statements that begin with a name. The name is resolved and its
// kind decides: stores into variables and members (each value compiled and
// then looked at, so that the shortest store is chosen), method calls of
// objects and of the global functions, program starts, subroutine calls with
// the body compiled at the first call, script classes and their instances.
#include <string.h>

#include "runtime/dbg.h"
#include "runtime/str.h"
#include "runtime/strbuf.h"
#include "script/compiler/compiler.h"
#include "script/compiler/lexer.h"
#include "script/vm/vm.h"
#include "script/vm/vmop.h"

namespace {

bool namechar(char c) { return vx3pl_isalpha(nullptr, c) || vx3pl_isdigit(nullptr, c) || c == '_'; }

u32 namelen(const char* s, u32 n) {
  u32 i = 0;
  while (i < n && namechar(s[i])) i++;
  return i;
}

// The text up to (not including) a final ;.
void dropsemicolon(const char** s, u32* n) {
  cc_trim(s, n);
  while (*n > 0 && (*s)[*n - 1] == ';') (*n)--;
  cc_trim(s, n);
}

void logtext(programctx* p, const char* prefix, const char* s, u32 n) {
  char shown[1000];
  str_copyn(shown, s, n < 990 ? n : 990);
  cc_diagf(p, "%s%s\n", prefix, static_cast<const char*>(shown));
}

// s begins with ++ or --, which end the statement: anything after them
// would be left uncompiled, so it is reported (an error in strict mode).
void afterstep(programctx* p, const char* s, u32 n, const char* whole, u32 wholelength) {
  s += 2;
  n -= 2;
  dropsemicolon(&s, &n);
  if (n == 0) return;
  dropsemicolon(&whole, &wholelength);
  logtext(p, "text after ++ or --: ", whole, wholelength);
}

void shortname(char* out, const char* s, u32 n) { str_copyn(out, s, n < CC_MAXNAME ? n : CC_MAXNAME); }

// Compiles a value: intermediate code, end mark, translation. The words it
// left start at *start.
bool value(programctx* p, const char* s, u32 n, u32* start) {
  dropsemicolon(&s, &n);
  *start = p->codecount;
  if (n == 0) {
    cc_failtext(p, "a value is missing");
    return false;
  }
  vx3pl_writeterm(p, s, n);
  vx3pl_emit(p, cc_word(CCI_END, 0));
  vx3pl_translateterm(p, *start);
  if (!cc_failed(p) && p->codecount == *start) cc_failtext(p, "a value is missing");
  return !cc_failed(p);
}

bool isstringpush(programctx* p, u32 start) {
  u32 n = p->codecount - start;
  return n >= 1 && vmop_op(p->code[start]) == OP_PUSHTEXT && vmop_length(p->code, start, p->codecount) == n;
}

// The one-character operator of x op= e, or 0.
char assignop(const char* s, u32 n) {
  if (n >= 2 && s[1] == '=' && (s[0] == '+' || s[0] == '-' || s[0] == '*' || s[0] == '/' || s[0] == '&' || s[0] == '|'))
    return s[0];
  return 0;
}

// An argument list with an empty item, as in (,1), (1,,2) or (1,): the
// items after it would land one place early, so the statement is refused in
// strict mode and skipped otherwise.
void emptyargs(programctx* p, const char* args, u32 n) {
  bool item = false, empty = false, separated = false, instring = false;
  i32 depth = 0;
  for (u32 i = 0; i < n && !empty; i++) {
    char ch = args[i];
    if (ch == '"' && !(i > 0 && args[i - 1] == '\\')) instring = !instring;
    if (!instring && (ch == '(' || ch == '[')) depth++;
    if (!instring && (ch == ')' || ch == ']') && depth > 0) depth--;
    if (!instring && depth == 0 && (ch == ',' || ch == ';')) {
      empty = !item;
      item = false;
      separated = true;
    } else if (static_cast<u8>(ch) > 32) {
      item = true;
    }
  }
  if (!separated || (!empty && item)) return;
  char shown[120];
  str_copyn(shown, args, n < 110 ? n : 110);
  char why[160];
  fmt_sprintf(why, sizeof(why), "an empty argument: (%s)", static_cast<const char*>(shown));
  cc_skipstatement(p, why);
}

// Position of the last instruction of the code from start on.
u32 lastinstruction(const programctx* p, u32 start) {
  u32 last = start;
  for (u32 at = start; at < p->codecount;) {
    u32 len = vmop_length(p->code, at, p->codecount);
    if (len == 0) break;
    last = at;
    at += len;
  }
  return last;
}

}  // namespace

// ---- stores ------------------------------------------------------------------------

// v = value; t 1: element idx0 of v.
void cc_storevar(programctx* p, u32 v, u32 t, const char* s, u32 n) {
  vx3plcc* cc = p->cc;
  u32 start = 0;
  if (!value(p, s, n, &start)) return;
  u32 words = p->codecount - start;
  u32 w = p->code[start];
  u32 type = v < cc->varcount ? cc->vars[v].type : CCVAR_PLAIN;
  if (isstringpush(p, start)) {
    if (t == 1 && type == CCVAR_VARARRAY) {
      vx3pl_storestring(p, start, OP_SETVATEXT, v, 0);
      return;
    }
    if (t == 1) cc_diag(p, "vx3pl set var to string!!\n");
    vx3pl_storestring(p, start, OP_SETTEXT, v, 0);
    return;
  }
  if (t == 1 && type == CCVAR_VARARRAY) {
    cc_fail(p, "only texts can be stored into the var array %s", cc_name(p, cc->vars[v].name));
    return;
  }
  if (words == 2 && vmop_op(w) == OP_PUSH) {
    u32 c = p->code[start + 1];
    p->codecount = start;
    if (t == 1) {
      vx3pl_emit(p, cc_word(OP_SETVIDX, static_cast<i32>(v)));
      vx3pl_emit(p, c);
    } else if (c == 0) {
      vx3pl_emit(p, cc_word(OP_CLEAR, static_cast<i32>(v)));
    } else {
      vx3pl_emit(p, cc_word(OP_SET, static_cast<i32>(v)));
      vx3pl_emit(p, c);
    }
    return;
  }
  if (t == 0 && words == 1 && vmop_op(w) == OP_PUSHV) {
    p->codecount = start;
    vx3pl_emit(p, cc_word(OP_COPY2, static_cast<i32>(v)));
    vx3pl_emit(p, static_cast<u32>(vmop_a(w)));
    return;
  }
  if (t == 0 && words == 2 && vmop_op(w) == OP_PUSHM) {
    u32 om = p->code[start + 1];
    p->codecount = start;
    vx3pl_emit(p, cc_word(OP_GETM, static_cast<i32>(v)));
    vx3pl_emit(p, om);
    return;
  }
  vx3pl_emit(p, cc_word(OP_POP + t, static_cast<i32>(v)));
}

// object.member = value; t 1: the member of element idx0.
void cc_storemember(programctx* p, u32 object, u32 member, u32 t, const char* s, u32 n) {
  u32 start = 0;
  ccclass* klass = cc_class(p, p->cc->objects[object]->klass);
  bool refmember = klass != nullptr && member < klass->membercount && klass->members[2 * member + 1] == CCMEMBER_REF;
  p->cc->allowref = t == 1 && refmember ? 1 : 0;
  if (!value(p, s, n, &start)) return;
  u32 om = object << 16 | member;
  u32 words = p->codecount - start;
  u32 w = p->code[start];
  u32 op = vmop_op(w);
  if (isstringpush(p, start)) {
    vx3pl_storestring(p, start, OP_SETMTEXT + t, member, object);
    return;
  }
  if (words == 2 && op == OP_PUSH) {
    i32 c = static_cast<i32>(p->code[start + 1]);
    p->codecount = start;
    if (c > -32768 && c < 32768) {
      vx3pl_emit(p, cc_word(OP_SETMK + t, c));
      vx3pl_emit(p, om);
    } else {
      vx3pl_emit(p, cc_word(OP_SETM + t, 0));
      vx3pl_emit(p, om);
      vx3pl_emit(p, static_cast<u32>(c));
    }
    return;
  }
  if (words == 1 && op == OP_PUSHVIDX && t == 0 && p->cc->target == VX3PL_TARGET_CONTROLLER) {
    // A whole int array handed to the controller: its first variable.
    p->codecount = start;
    vx3pl_emit(p, cc_word(OP_SETMVIDX, vmop_a(w)));
    vx3pl_emit(p, om);
    return;
  }
  if (words == 1 && op == OP_PUSHV) {
    p->codecount = start;
    vx3pl_emit(p, cc_word(OP_SETMV2 + t, vmop_a(w)));
    vx3pl_emit(p, om);
    return;
  }
  if (words == 2 && op == OP_PUSHM) {
    u32 src = p->code[start + 1];
    p->codecount = start;
    vx3pl_emit(p, cc_word(OP_SETMM + t, 0));
    vx3pl_emit(p, om);
    vx3pl_emit(p, src);
    return;
  }
  if (words == 1 && op == OP_PUSHOREF) {
    p->codecount = start;
    vx3pl_emit(p, cc_word(OP_REFOBJ + t, vmop_a(w)));
    vx3pl_emit(p, om);
    return;
  }
  u32 last = lastinstruction(p, start);
  if (!p->cc->termref && vmop_op(p->code[last]) == OP_PUSHOBJREF) {
    i32 a = vmop_a(p->code[last]);
    p->codecount = last;
    vx3pl_emit(p, cc_word(OP_REFELEM + t, a));
    vx3pl_emit(p, om);
    return;
  }
  if (words == 1 && op == OP_PUSHCONSTADDR) {
    if (t == 1) {
      cc_failtext(p, "a constant array into a member of an element");
      return;
    }
    p->codecount = start;
    vx3pl_emit(p, cc_word(OP_SETMCONST, vmop_a(w)));
    vx3pl_emit(p, om);
    return;
  }
  vx3pl_emit(p, cc_word(OP_POPM + t, 0));
  vx3pl_emit(p, om);
  vx3pl_peephole(p);
}

// ---- arguments ------------------------------------------------------------------------

// The arguments of a call into members of object (element idx0 for t 1):
// member=value by name, others by position from the first member.
void cc_memberargs(programctx* p, u32 object, u32 t, const char* args, u32 n) {
  vx3plcc* cc = p->cc;
  ccclass* c = cc_class(p, cc->objects[object]->klass);
  if (c == nullptr) return;
  emptyargs(p, args, n);
  const char* a = nullptr;
  u32 an = 0, position = 0;
  p->argstart = nullptr;
  for (bool more = vx3pl_setargs(p, args, n, &a, &an); more && !cc_failed(p); more = vx3pl_nextarg(p, &a, &an)) {
    cc_trim(&a, &an);
    if (an == 0) continue;
    const char* saved = p->argstart;
    const char* cur = p->argcur;
    u32 left = p->argleft;
    u32 nl = 0;
    i32 m = vx3pl_findparam(p, object, a, an, &nl);
    u32 member = 0;
    if (m >= 0) {
      member = static_cast<u32>(m);
      a += nl + 1;
      an -= nl + 1;
    } else {
      member = position++;
      if (member >= c->membercount) {
        cc_fail(p, "more arguments than %s has members", cc_name(p, c->name));
        return;
      }
    }
    cc_storemember(p, object, member, t, a, an);
    // A store compiles terms, which leave this cursor alone; kept anyway.
    p->argstart = saved;
    p->argcur = cur;
    p->argleft = left;
  }
}

// The arguments of a call into variables (parameters), in order.
void cc_varargs(programctx* p, const u32* vars, u32 count, const char* args, u32 n, const char* what) {
  emptyargs(p, args, n);
  const char* a = nullptr;
  u32 an = 0, k = 0;
  p->argstart = nullptr;
  for (bool more = vx3pl_setargs(p, args, n, &a, &an); more && !cc_failed(p); more = vx3pl_nextarg(p, &a, &an)) {
    cc_trim(&a, &an);
    if (an == 0) continue;
    if (k >= count) {
      cc_fail(p, "more arguments than %s has parameters", what);
      return;
    }
    const char* cur = p->argcur;
    u32 left = p->argleft;
    const char* st = p->argstart;
    cc_storevar(p, vars[k++], 0, a, an);
    p->argstart = st;
    p->argcur = cur;
    p->argleft = left;
  }
}

// ---- subroutines and script-class methods ------------------------------------------------

// OP_GOSUB to the body, compiled in place behind a jump at the first call.
void cc_callbody(programctx* p, ccrecord* r, const char* body, u32 bodylength, const u32* origins, u32 scope) {
  vx3plcc* cc = p->cc;
  if (r->entry == 0) {
    if (r->compiling) {
      cc_fail(p, "%s calls itself: subroutines cannot recurse", cc_name(p, r->name));
      return;
    }
    if (cc->forhead > 0) {
      cc_fail(p, "the first call of %s in a for-loop head", cc_name(p, r->name));
      return;
    }
    u32 jump = p->codecount;
    vx3pl_emit(p, cc_word(OP_JUMP, 0));
    vx3pl_emit(p, 0);
    u32 entry = p->codecount;
    u32 losses = cc->losses;
    r->compiling = 1;
    cc_compilestored(p, body, bodylength, origins, scope);
    r->compiling = 0;
    r->lossy = cc->losses != losses;
    vx3pl_emit(p, cc_word(OP_RET, 0));
    if (cc_failed(p)) return;
    p->code[jump + 1] = p->codecount - (jump + 1);
    r->entry = entry;
  } else if (r->lossy) {
    // Every call runs the body as lax mode made it.
    cc->losses++;
  }
  u32 at = p->codecount;
  vx3pl_emit(p, cc_word(OP_GOSUB, 0));
  vx3pl_emit(p, r->entry - (at + 1));
}

namespace {

void subroutinecall(programctx* p, ccrecord* r, const char* s, u32 n) {
  const char* args = nullptr;
  u32 an = 0;
  vx3pl_findargs(p, s, n, &args, &an);
  cc_varargs(p, r->paramvars, r->paramcount, args, an, cc_name(p, r->name));
  if (!cc_failed(p)) cc_callbody(p, r, r->text, r->textlen, r->origins, r->scope);
}

// The head of a script-class method at its position in the class text.
struct methodhead {
  const char* params;
  u32 paramlength;
  const char* body;  // the lines between its { and }
  u32 bodylength;
  const u32* origins;
};

bool findhead(programctx* p, ccrecord* method, methodhead* h) {
  vx3plcc* cc = p->cc;
  ccrecord* inst = cc->records[method->instance];
  ccrecord* cls = cc->records[inst->classrecord];
  const char* text = cls->text;
  u32 at = method->method;
  const char* eol = strchr(text + at, '\n');
  if (eol == nullptr) return false;
  vx3pl_findargs(p, text + at, static_cast<u32>(eol - text - at), &h->params, &h->paramlength);
  // The body: from the line after the head's { to its matching }.
  const char* s = eol + 1;
  if (*s != '{') return false;
  const char* body = strchr(s, '\n');
  if (body == nullptr) return false;
  body++;
  i32 depth = 1;
  const char* line = body;
  u32 headline = 0;
  for (const char* q = text; q < text + at; q++)
    if (*q == '\n') headline++;
  while (*line != 0) {
    const char* e = strchr(line, '\n');
    u32 len = e != nullptr ? static_cast<u32>(e - line) : str_len(line);
    if (len == 1 && line[0] == '{') depth++;
    if (len == 1 && line[0] == '}' && --depth == 0) break;
    if (e == nullptr) break;
    line = e + 1;
  }
  h->body = body;
  h->bodylength = static_cast<u32>(line - body);
  h->origins = cls->origins != nullptr ? cls->origins + headline + 2 : nullptr;
  return true;
}

}  // namespace

void vx3pl_compilecall(programctx* p, const char* call, u32 length, ccrecord* method) {
  vx3plcc* cc = vx3pl_cc(p);
  if (cc == nullptr || cc_failed(p) || method == nullptr || method->kind != CCREC_METHOD) return;
  methodhead h;
  if (!findhead(p, method, &h)) {
    cc_fail(p, "method %s without its body", cc_name(p, method->name));
    return;
  }
  ccrecord* inst = cc->records[method->instance];
  ccblock* b = cc->blocks[inst->scope];
  // Each argument goes into the parameter of that name in the instance's
  // scope (declared there at the first call).
  constexpr u32 maxparams = 32;
  const char* pname[maxparams];
  u32 plen[maxparams];
  u32 pcount = 0;
  const char* a = nullptr;
  u32 al = 0;
  p->argstart = nullptr;
  for (bool more = vx3pl_setargs(p, h.params, h.paramlength, &a, &al); more && pcount < maxparams;
       more = vx3pl_nextarg(p, &a, &al)) {
    cc_trim(&a, &al);
    if (al == 0) continue;
    pname[pcount] = a;
    plen[pcount++] = al;
  }
  const char* args = nullptr;
  u32 an = 0, k = 0;
  vx3pl_findargs(p, call, length, &args, &an);
  emptyargs(p, args, an);
  p->argstart = nullptr;
  for (bool more = vx3pl_setargs(p, args, an, &a, &al); more && !cc_failed(p); more = vx3pl_nextarg(p, &a, &al)) {
    cc_trim(&a, &al);
    if (al == 0) continue;
    if (k >= pcount) {
      cc_fail(p, "more arguments than %s has parameters", cc_name(p, method->name));
      return;
    }
    const char* st = p->argstart;
    const char* cur = p->argcur;
    u32 left = p->argleft;
    u32 saved = cc->scope;
    cc->scope = b->scope;
    i32 name = cc_findname(p, pname[k], plen[k]);
    i32 v = name >= 0 ? cc_varinscope(p, static_cast<u32>(name), b->scope) : -1;
    u32 number = v >= 0 ? cc_varnumber(cc, static_cast<u32>(v)) : 0;
    bool ok = v >= 0 || cc_newvar(p, vx3pl_internname(p, pname[k], plen[k], false), CCVAR_PLAIN, &number);
    cc->scope = saved;
    k++;
    if (!ok) return;
    cc_storevar(p, number, 0, a, al);
    p->argstart = st;
    p->argcur = cur;
    p->argleft = left;
  }
  cc_callbody(p, method, h.body, h.bodylength, h.origins, b->scope);
}

void vx3pl_callinscope(programctx* p, const char* call, u32 length, ccrecord* record) {
  vx3plcc* cc = vx3pl_cc(p);
  if (cc == nullptr || record == nullptr || record->kind != CCREC_INSTANCE) return;
  u32 saved = cc->scope;
  cc->scope = cc->blocks[record->scope]->scope;
  u32 index = 0;
  u32 kind = vx3pl_resolvename(p, call, namelen(call, length), &index);
  cc->scope = saved;
  if (kind == VX3PL_INSTMETHOD) vx3pl_compilecall(p, call, length, cc->records[index]);
}

// ---- script classes --------------------------------------------------------------------

namespace {

bool ismethodhead(const char* s, u32 n, const char* next) {
  u32 nl = namelen(s, n);
  if (nl == 0 || nl >= n || s[nl] != '(' || s[n - 1] != ')' || next == nullptr || next[0] != '{') return false;
  static const char* const heads[] = {"if", "for", "while", "switch"};
  for (const char* h : heads)
    if (nl == str_len(h) && memcmp(s, h, nl) == 0) return false;
  return true;
}

bool isdeclaration(const char* s, u32 n) {
  return (n > 4 && memcmp(s, "int ", 4) == 0) || (n > 4 && memcmp(s, "var ", 4) == 0);
}

// SCRIPTCLASS inst(args): an instance with a scope of its own, a record per
// method, its field declarations, the arguments into its fields in order,
// then the rest of its initialisation code.
void instantiate(programctx* p, u32 classrecord, const char* s, u32 n) {
  vx3plcc* cc = p->cc;
  if (cc->forhead > 0) {
    cc_failtext(p, "a declaration in a for-loop head");
    return;
  }
  ccrecord* cls = cc->records[classrecord];
  u32 nl = lexer_tokenlength(p, s, n);
  const char* rest = s + nl;
  u32 rn = n - nl;
  cc_trim(&rest, &rn);
  u32 in = namelen(rest, rn);
  if (in == 0) {
    logtext(p, "obj: ", s, n);
    return;
  }
  ccrecord* inst = vx3pl_newrecord(p);
  ccblock* b = vx3pl_newblock(p);
  if (inst == nullptr || b == nullptr) return;
  u32 name = vx3pl_internname(p, rest, in, true);
  if (cc_failed(p)) return;
  inst->kind = CCREC_INSTANCE;
  inst->classrecord = classrecord;
  inst->serial = ++cc->instanceserial;
  inst->scope = cc->blockcount - 1;
  u32 instslot = cc->recordcount - 1;
  b->kind = CCBLOCK_INSTANCE;
  b->scope = cc_newscope(p);
  cc_namerecord(p, inst, name);
  // Split the class text: methods, declarations, other lines.
  strbuf decl, init;
  strbuf_init(&decl, p->mem);
  strbuf_init(&init, p->mem);
  ccvec declo{}, inito{};
  const char* text = cls->text != nullptr ? cls->text : "";
  u32 line = 0;
  for (const char* l = text; *l != 0 && !cc_failed(p); line++) {
    const char* e = strchr(l, '\n');
    u32 len = e != nullptr ? static_cast<u32>(e - l) : str_len(l);
    const char* next = e != nullptr ? e + 1 : nullptr;
    u32 origin = cls->origins != nullptr ? cls->origins[line] : cc->origin;
    if (ismethodhead(l, len, next)) {
      ccrecord* m = vx3pl_newrecord(p);
      if (m == nullptr) break;
      m->kind = CCREC_METHOD;
      m->scope = b->scope;
      m->method = static_cast<u32>(l - text);
      m->instance = instslot;
      cc_namerecord(p, m, vx3pl_internname(p, l, namelen(l, len), false));
      // Skip the method's body.
      i32 depth = 0;
      const char* q = next;
      while (q != nullptr && *q != 0) {
        const char* qe = strchr(q, '\n');
        u32 ql = qe != nullptr ? static_cast<u32>(qe - q) : str_len(q);
        line++;
        if (ql == 1 && q[0] == '{') depth++;
        if (ql == 1 && q[0] == '}' && --depth == 0) {
          q = qe != nullptr ? qe + 1 : q + ql;
          break;
        }
        q = qe != nullptr ? qe + 1 : q + ql;
      }
      l = q != nullptr ? q : l + len;
      continue;
    }
    strbuf* to = isdeclaration(l, len) ? &decl : &init;
    ccvec* tv = to == &decl ? &declo : &inito;
    if (cc_add(p, to, l, len) && cc_add(p, to, "\n", 1)) ccvec_push(p, tv, origin);
    l = next != nullptr ? next : l + len;
  }
  u32 saved = cc->scope, savedenclosing = cc->enclosing;
  u8 savedhidden = cc->hidden;
  cc->hidden = 1;
  if (!cc_failed(p) && decl.len > 0) cc_compilestored(p, decl.buf, static_cast<u32>(decl.len), declo.v, b->scope);
  cc->hidden = savedhidden;
  // The arguments, compiled in the caller's scope, into the fields in order.
  ccvec fields{};
  for (u32 v = 0; v < cc->varcount && !cc_failed(p); v++)
    if (cc->vars[v].scope == b->scope) ccvec_push(p, &fields, cc_varnumber(cc, v));
  const char* args = nullptr;
  u32 an = 0;
  vx3pl_findargs(p, rest, rn, &args, &an);
  u32 argsat = p->codecount;
  if (!cc_failed(p) && an > 0) cc_varargs(p, fields.v, fields.n, args, an, cc_name(p, name));
  // The instance stands: a skipped argument list leaves its fields as its
  // declarations made them.
  cc_endskip(p, argsat, s, n);
  cc->hidden = 1;
  if (!cc_failed(p) && init.len > 0) cc_compilestored(p, init.buf, static_cast<u32>(init.len), inito.v, b->scope);
  cc->hidden = savedhidden;
  cc->scope = saved;
  cc->enclosing = savedenclosing;
  inst->initialised = 1;
  ccvec_free(p, &fields);
  ccvec_free(p, &declo);
  ccvec_free(p, &inito);
  strbuf_free(&decl);
  strbuf_free(&init);
}

// ---- objects -------------------------------------------------------------------------------

void objectstatement(programctx* p, u32 object, const char* s, u32 n, const char* whole, u32 wholelength) {
  vx3plcc* cc = p->cc;
  ccobject* o = cc->objects[object];
  u32 t = 0;
  if (n > 0 && s[0] == '[') {
    if (o->dims != 1) {
      cc_fail(p, "%s is not an object array", cc_name(p, o->name));
      return;
    }
    u32 groups = 0;
    const char* after = cc_subscripts(p, s, &n, &groups);
    if (cc_failed(p)) return;
    if (groups != 1) {
      cc_failtext(p, "an object array takes one index");
      return;
    }
    s = after;
    t = 1;
  }
  if (n == 0 || s[0] != '.') {
    logtext(p, "obj: ", whole, wholelength);
    return;
  }
  s++;
  n--;
  u32 mn = namelen(s, n);
  ccclass* c = cc_class(p, o->klass);
  if (c == nullptr) return;
  const char* rest = s + mn;
  u32 rn = n - mn;
  char shown[CC_MAXNAME + 1];
  shortname(shown, s, mn);
  if (rn > 0 && rest[0] == '(') {
    u32 method = 0;
    if (!vx3pl_findmethod(p, object, s, mn, &method)) {
      cc_fail(p, "no method %s in class %s", static_cast<const char*>(shown), cc_name(p, c->name));
      return;
    }
    const char* args = nullptr;
    u32 an = 0;
    vx3pl_findargs(p, rest, rn, &args, &an);
    cc_memberargs(p, object, t, args, an);
    vx3pl_emit(p, cc_word(OP_CALL + t, static_cast<i32>(method)));
    vx3pl_emit(p, object << 16 | o->klass);
    return;
  }
  i32 m = vx3pl_findfield(p, o->klass, s, mn);
  if (m < 0) {
    // The class lacks the member: the compilation of the text ends here.
    cc_fail(p, "no member %s in class %s", static_cast<const char*>(shown), cc_name(p, c->name));
    return;
  }
  u32 om = object << 16 | static_cast<u32>(m);
  u32 kind = c->members[2 * m + 1];
  if (rn > 0 && rest[0] == '[') {
    // An element of a 2-D member: indices into registers, then OP_POP2DM.
    if (t != 0 || (kind != 2 && kind != CCMEMBER_SHORT2D)) {
      cc_fail(p, "elements of the member %s cannot be stored", static_cast<const char*>(shown));
      return;
    }
    const char* after = vx3pl_subscripts(p, rest, &rn);
    if (cc_failed(p)) return;
    if (rn == 0 || after[0] != '=' || (rn > 1 && after[1] == '=')) {
      logtext(p, "obj: ", whole, wholelength);
      return;
    }
    u32 start = 0;
    if (!value(p, after + 1, rn - 1, &start)) return;
    vx3pl_emit(p, cc_word(OP_POP2DM, 0));
    vx3pl_emit(p, om);
    return;
  }
  if (rn >= 2 && rest[0] == '+' && rest[1] == '+') {
    afterstep(p, rest, rn, whole, wholelength);
    vx3pl_emit(p, cc_word(OP_INCM + t, 0));
    vx3pl_emit(p, om);
  } else if (rn >= 2 && rest[0] == '-' && rest[1] == '-') {
    afterstep(p, rest, rn, whole, wholelength);
    vx3pl_emit(p, cc_word(OP_DECM + t, 0));
    vx3pl_emit(p, om);
  } else if (char op = assignop(rest, rn)) {
    vx3pl_emit(p, cc_word(OP_PUSHM + t, 0));
    vx3pl_emit(p, om);
    u32 start = 0;
    if (!value(p, rest + 2, rn - 2, &start)) return;
    vx3pl_emit(p, cc_word(OP_OPER, op));
    vx3pl_emit(p, cc_word(OP_POPM + t, 0));
    vx3pl_emit(p, om);
    vx3pl_peephole(p);
  } else if (rn >= 1 && rest[0] == '=' && !(rn > 1 && rest[1] == '=')) {
    cc_storemember(p, object, static_cast<u32>(m), t, rest + 1, rn - 1);
  } else {
    logtext(p, "obj: ", whole, wholelength);
  }
}

// C a, b[n]; or C a(args);
void classstatement(programctx* p, u32 klass, const char* s, u32 n) {
  vx3plcc* cc = p->cc;
  if (cc->forhead > 0) {
    cc_failtext(p, "a declaration in a for-loop head");
    return;
  }
  u32 wl = lexer_tokenlength(p, s, n);
  const char* rest = s + wl;
  u32 rn = n - wl;
  dropsemicolon(&rest, &rn);
  const char* paren = static_cast<const char*>(memchr(rest, '(', rn));
  if (paren == nullptr) {
    vx3pl_declarelist(p, rest, rn, klass);
    return;
  }
  vx3pl_declarelist(p, rest, static_cast<u32>(paren - rest), klass);
  if (cc_failed(p) || cc->objectcount == 0) return;
  cc->keep = p->codecount;
  u32 object = cc->objectcount - 1;
  if (cc->objects[object]->dims != 0) {
    cc_failtext(p, "an object array cannot take arguments");
    return;
  }
  const char* args = nullptr;
  u32 an = 0;
  vx3pl_findargs(p, rest, rn, &args, &an);
  cc_memberargs(p, object, 0, args, an);
  vx3pl_emit(p, cc_word(OP_CALL, 0));
  vx3pl_emit(p, object << 16 | klass);
}

// ++x or --x as a statement, written as x++ or x-- into out: its length,
// or 0 when x is no place a step can take (a name with members and
// subscripts) or out is too short.
u32 steppedplace(const char* s, u32 n, char* out, u32 size) {
  const char* x = s + 2;
  u32 xn = n - 2;
  dropsemicolon(&x, &xn);
  if (xn == 0 || xn + 3 > size || !(vx3pl_isalpha(nullptr, x[0]) || x[0] == '_')) return 0;
  i32 depth = 0;
  for (u32 i = 0; i < xn; i++) {
    char c = x[i];
    if (c == '[') {
      depth++;
    } else if (c == ']') {
      if (--depth < 0) return 0;
    } else if (depth == 0 && !namechar(c) && c != '.') {
      return 0;
    }
  }
  if (depth != 0) return 0;
  memcpy(out, x, xn);
  out[xn] = s[0];
  out[xn + 1] = s[0];
  out[xn + 2] = 0;
  return xn + 2;
}

// v = w++; or v = w--; with w a plain variable other than v: the number of
// w and whether it steps down. C takes w, then steps it.
bool takesthensteps(programctx* p, u32 v, const char* s, u32 n, u32* w, bool* down) {
  dropsemicolon(&s, &n);
  if (n < 3 || s[n - 1] != s[n - 2] || (s[n - 1] != '+' && s[n - 1] != '-')) return false;
  u32 wl = namelen(s, n - 2);
  if (wl != n - 2 || wl == 0 || vx3pl_isdigit(nullptr, s[0])) return false;
  u32 index = 0;
  if (vx3pl_resolvename(p, s, wl, &index) != VX3PL_VAR || cc_failed(p)) return false;
  if (index == v || p->cc->vars[index].type != CCVAR_PLAIN) return false;
  *w = index;
  *down = s[n - 1] == '-';
  return true;
}

// v... : declarations of further names, stores, ++, --, op=, elements.
void varstatement(programctx* p, u32 v, const char* s, u32 n, const char* whole, u32 wholelength, const char* varlog) {
  vx3plcc* cc = p->cc;
  u32 type = cc->vars[v].type;
  u32 t = 0;
  if (n > 0 && s[0] == ',') {
    const char* item = nullptr;
    u32 il = 0;
    const char* list = s + 1;
    u32 ln = n - 1;
    dropsemicolon(&list, &ln);
    p->stmtstart = nullptr;
    for (bool more = vx3pl_setitems(p, list, ln, &item, &il); more && !cc_failed(p);
         more = vx3pl_nextitem(p, &item, &il)) {
      cc_trim(&item, &il);
      u32 number = 0;
      if (il > 0) vx3pl_declarevar(p, item, il, &number);
    }
    return;
  }
  if (n == 0 || (n == 1 && s[0] == ';')) return;
  if (s[0] == '[') {
    if (type == CCVAR_CONST) {
      cc_fail(p, "the constant array %s cannot be written", cc_name(p, cc->vars[v].name));
      return;
    }
    if (type == CCVAR_PLAIN && cc->strict) {
      cc_fail(p, "%s is not an array", cc_name(p, cc->vars[v].name));
      return;
    }
    u32 groups = 0;
    s = cc_subscripts(p, s, &n, &groups);
    if (cc_failed(p)) return;
    // One index: a second register would be left unread.
    if (groups != 1) {
      cc_fail(p, "%s takes one index", cc_name(p, cc->vars[v].name));
      return;
    }
    t = 1;
  }
  bool plus = n >= 2 && s[0] == '+' && s[1] == '+';
  bool minus = n >= 2 && s[0] == '-' && s[1] == '-';
  if ((plus || minus || assignop(s, n) != 0) && t == 1 && type == CCVAR_VARARRAY) {
    cc_fail(p, "only texts can be stored into the var array %s", cc_name(p, cc->vars[v].name));
    return;
  }
  if (plus || minus) afterstep(p, s, n, whole, wholelength);
  if (plus) {
    vx3pl_emit(p, cc_word(OP_INC + t, static_cast<i32>(v)));
  } else if (minus) {
    vx3pl_emit(p, cc_word(OP_DEC + t, static_cast<i32>(v)));
  } else if (char op = assignop(s, n)) {
    vx3pl_emit(p, cc_word(OP_PUSHV + t, static_cast<i32>(v)));
    u32 start = 0;
    if (!value(p, s + 2, n - 2, &start)) return;
    vx3pl_emit(p, cc_word(OP_OPER, op));
    vx3pl_emit(p, cc_word(OP_POP + t, static_cast<i32>(v)));
  } else if (s[0] == '=' && !(n > 1 && s[1] == '=')) {
    u32 w = 0;
    bool down = false;
    if (t == 0 && takesthensteps(p, v, s + 1, n - 1, &w, &down)) {
      const char* name = s + 1;
      u32 nn = n - 1;
      dropsemicolon(&name, &nn);
      cc_storevar(p, v, 0, name, nn - 2);
      vx3pl_emit(p, cc_word(down ? OP_DEC : OP_INC, static_cast<i32>(w)));
      return;
    }
    cc_storevar(p, v, t, s + 1, n - 1);
  } else {
    logtext(p, varlog, whole, wholelength);
  }
}

// What follows a new name in a statement that declares it.
bool declares(const char* s, u32 n) {
  dropsemicolon(&s, &n);
  if (n == 0) return false;
  if (s[0] == ',' || s[0] == '[') return true;
  if (s[0] == '=') return !(n > 1 && s[1] == '=');
  if (n >= 2 && ((s[0] == '+' && s[1] == '+') || (s[0] == '-' && s[1] == '-'))) return true;
  return assignop(s, n) != 0;
}

// Words of other languages that this one lacks: alone they would declare a
// variable and do nothing of what they say.
bool lackedword(const char* s, u32 n) {
  static const char* const words[] = {"do", "return", "continue", "goto"};
  for (const char* w : words)
    if (n == str_len(w) && memcmp(s, w, n) == 0) return true;
  return false;
}

// A new name alone declares it, as a list of new names does; a word the
// language lacks, or a new name with anything else after it, is refused in
// strict mode. Otherwise the name is declared as the language always did;
// a bare word gets its log line here, a word with anything else after it
// the variable statement's.
bool unknownword(programctx* p, const char* word, u32 wl, const char* rest, u32 rn, const char* whole,
                 u32 wholelength) {
  char w[CC_MAXNAME + 1];
  shortname(w, word, wl);
  dropsemicolon(&rest, &rn);
  if (rn == 0 && !lackedword(word, wl)) return true;
  if (p->cc->strict) {
    cc_fail(p, "unknown word %s", static_cast<const char*>(w));
    return false;
  }
  if (rn == 0) {
    char shown[1000];
    str_copyn(shown, whole, wholelength < 990 ? wholelength : 990);
    cc_diagf(p, "unknown word %s: %s\n", static_cast<const char*>(w), static_cast<const char*>(shown));
  }
  return true;
}

}  // namespace

// ---- the statement -----------------------------------------------------------------------

bool cc_arrayfunction(programctx* p, u32 method) {
  static const char* const names[] = {"dimintarray", "cleararray", "copyarray"};
  ccclass* c = cc_class(p, 0);
  if (c == nullptr || method >= c->methodcount) return false;
  const char* name = cc_name(p, c->methods[method]);
  for (const char* a : names) {
    if (strcmp(name, a) != 0) continue;
    // They work only on two-dimensional int arrays, which no script can
    // declare: a call would do nothing and say nothing.
    char why[160];
    fmt_sprintf(why, sizeof(why), "%s works on two-dimensional int arrays, which cannot be declared", name);
    cc_skipstatement(p, why);
    return true;
  }
  return false;
}

void cc_namestatement(programctx* p, const char* s, u32 n, const char* varlog) {
  vx3plcc* cc = p->cc;
  const char* whole = s;
  u32 wholelength = n;
  if (n >= 2 && (s[0] == '+' || s[0] == '-') && s[1] == s[0]) {
    // As a statement ++x is x++: a loop whose step is written so ends.
    char after[CC_MAXLINE + 3];
    u32 an = steppedplace(s, n, after, sizeof(after));
    if (an > 0) {
      cc_namestatement(p, after, an, varlog);
      return;
    }
    // Anything else would do nothing at all; as a loop's step it would
    // leave the loop without one.
    dropsemicolon(&whole, &wholelength);
    char shown[120];
    str_copyn(shown, whole, wholelength < 110 ? wholelength : 110);
    char why[160];
    fmt_sprintf(why, sizeof(why), "++ and -- come after their variable: %s", static_cast<const char*>(shown));
    cc_skipstatement(p, why);
    return;
  }
  u32 wl = lexer_tokenlength(p, s, n);
  u32 index = 0;
  u32 kind = vx3pl_resolvename(p, s, wl, &index);
  if (cc_failed(p)) return;
  const char* rest = s + wl;
  u32 rn = n - wl;
  if (cc->forhead > 0 && (kind == VX3PL_CLASS || kind == VX3PL_SCRIPTCLASS)) {
    cc_failtext(p, "a declaration in a for-loop head");
    return;
  }
  switch (kind) {
    case VX3PL_UNKNOWN:
      // A new name is declared by a store, ++, --, op= or a list; any other
      // statement is a word the language lacks (do, return, continue, goto)
      // or a name never declared, which would compile to nothing.
      if (!declares(rest, rn) && !cc->barewords && !unknownword(p, s, wl, rest, rn, whole, wholelength)) return;
      if (!vx3pl_declarevar(p, s, wl, &index)) return;
      [[fallthrough]];
    case VX3PL_VAR: varstatement(p, index, rest, rn, whole, wholelength, varlog); return;
    case VX3PL_CLASS: classstatement(p, index, s, n); return;
    case VX3PL_OBJECT: objectstatement(p, index, rest, rn, whole, wholelength); return;
    case VX3PL_METHOD0: {
      if (cc->objectcount == 0) {
        cc_failtext(p, "no global functions object");
        return;
      }
      if (cc_arrayfunction(p, index)) return;
      const char* args = nullptr;
      u32 an = 0;
      vx3pl_findargs(p, rest, rn, &args, &an);
      cc_memberargs(p, 0, 0, args, an);
      vx3pl_emit(p, cc_word(OP_CALL0, static_cast<i32>(index)));
      return;
    }
    case VX3PL_PROGRAM: {
      ccblock* b = cc->blocks[index];
      if (rn > 6 && memcmp(rest, ".start", 6) == 0 && !namechar(rest[6])) {
        const char* args = nullptr;
        u32 an = 0;
        vx3pl_findargs(p, rest, rn, &args, &an);
        cc_varargs(p, b->params, b->paramcount, args, an, cc_name(p, b->name));
        vx3pl_emit(p, cc_word(OP_START, static_cast<i32>(index)));
        return;
      }
      if (rn > 1 && rest[0] == '.') {
        u32 saved = cc->scope, savedenclosing = cc->enclosing;
        cc->enclosing = cc->scope;
        cc->scope = b->scope;
        cc_namestatement(p, rest + 1, rn - 1, varlog);
        cc->scope = saved;
        cc->enclosing = savedenclosing;
        return;
      }
      logtext(p, "obj: ", whole, wholelength);
      return;
    }
    case VX3PL_SUBROUTINE: subroutinecall(p, cc->records[index], rest, rn); return;
    case VX3PL_SCRIPTCLASS: instantiate(p, index, s, n); return;
    case VX3PL_INSTANCE: {
      ccrecord* inst = cc->records[index];
      ccblock* b = cc->blocks[inst->scope];
      if (rn < 2 || rest[0] != '.') {
        logtext(p, "obj: ", whole, wholelength);
        return;
      }
      u32 saved = cc->scope;
      cc->scope = b->scope;
      u32 mi = 0;
      u32 ml = namelen(rest + 1, rn - 1);
      u32 mk = vx3pl_resolvename(p, rest + 1, ml, &mi);
      cc->scope = saved;
      if (mk == VX3PL_INSTMETHOD) {
        vx3pl_compilecall(p, rest + 1, rn - 1, cc->records[mi]);
        return;
      }
      // A field: a store into the variable of the instance's scope.
      const char* f = rest + 1;
      u32 fl = rn - 1;
      i32 name = cc_findname(p, f, ml);
      i32 v = name >= 0 ? cc_varinscope(p, static_cast<u32>(name), b->scope) : -1;
      if (v < 0) {
        cc->scope = b->scope;
        u32 number = 0;
        bool ok = cc_newvar(p, vx3pl_internname(p, f, ml, false), CCVAR_PLAIN, &number);
        cc->scope = saved;
        if (!ok) return;
        v = static_cast<i32>(number);
      }
      varstatement(p, cc_varnumber(cc, static_cast<u32>(v)), f + ml, fl - ml, whole, wholelength, varlog);
      return;
    }
    case VX3PL_INSTMETHOD: vx3pl_compilecall(p, s, n, cc->records[index]); return;
    default: {
      char shown[1000];
      str_copyn(shown, whole, wholelength < 990 ? wholelength : 990);
      cc_diagf(p, "%d: %s\n", static_cast<i32>(kind), static_cast<const char*>(shown));
      return;
    }
  }
}

void vx3pl_assignment(programctx* p, const char* statement, u32 length, u32 inscope, u32 scope) {
  vx3plcc* cc = vx3pl_cc(p);
  if (cc == nullptr || cc_failed(p)) return;
  cc_trim(&statement, &length);
  if (length == 0) return;
  u32 saved = cc->scope;
  if (inscope) cc->scope = scope;
  cc_namestatement(p, statement, length, "var2: ");
  cc->scope = saved;
}

// ---- builtin statements ------------------------------------------------------------------

namespace {

// The value from start on is an element of an array that holds numbers
// only (an array of variables may hold texts).
bool numberelement(const programctx* p, u32 start) {
  switch (vmop_op(p->code[lastinstruction(p, start)])) {
    case OP_PUSHVIDX:
    case OP_PUSHARR:
    case OP_PUSHARR2:
    case OP_PUSHCONST:
    case OP_PUSHMARR:
    case OP_PUSHBYTE: return true;
    default: return false;
  }
}

}  // namespace

void cc_builtinstatement(programctx* p, const char* name, const char* s, u32 n) {
  i32 number = 0;
  for (i32 k = 1; k < VMFN_COUNT && number == 0; k++)
    if (vmfn_table[k].name != nullptr && str_equal(vmfn_table[k].name, name)) number = k;
  const vmfninfo* f = vmfn_info(number);
  if (f == nullptr) return;
  bool memberref = (f->flags & VMFN_MEMBERREF) != 0;
  bool controller = p->cc->target == VX3PL_TARGET_CONTROLLER;
  const char* args = nullptr;
  u32 an = 0;
  vx3pl_findargs(p, s, n, &args, &an);
  emptyargs(p, args, an);
  const char* a = nullptr;
  u32 al = 0, i = 0;
  bool toomany = false;
  p->argstart = nullptr;
  for (bool more = vx3pl_setargs(p, args, an, &a, &al); more && !cc_failed(p); more = vx3pl_nextarg(p, &a, &al)) {
    cc_trim(&a, &al);
    if (al == 0) continue;
    if (i >= f->maxargs) {
      toomany = true;
      break;
    }
    const char* st = p->argstart;
    const char* cur = p->argcur;
    u32 left = p->argleft;
    u32 start = 0;
    bool text = (i == 0 && (f->flags & VMFN_TEXT0) != 0) || (i == 1 && (f->flags & VMFN_TEXT1) != 0);
    if (value(p, a, al, &start)) {
      u32 words = p->codecount - start;
      u32 w = p->code[start];
      bool variable = false;
      if (isstringpush(p, start)) {
        if (i > 0 && (f->flags & VMFN_NUMBERS) != 0) cc_skipstatement(p, "a text where a number is read");
        vx3pl_storestring(p, start, OP_PTEXT, i, 0);
      } else if (words == 1 && vmop_op(w) == OP_PUSHV) {
        p->codecount = start;
        vx3pl_emit(p, cc_word(OP_PVAR, vmop_a(w)));
        vx3pl_emit(p, i);
        variable = true;
      } else if (controller && i == 0 && words == 1 && vmop_op(w) == OP_PUSHVIDX) {
        // The controller keeps a text in the array's own variables: the
        // array itself is the destination, without an index.
        p->codecount = start;
        vx3pl_emit(p, cc_word(OP_PVAR, vmop_a(w)));
        vx3pl_emit(p, i);
        variable = true;
      } else if (memberref && words == 2 && vmop_op(w) == OP_PUSHM) {
        u32 om = p->code[start + 1];
        p->codecount = start;
        vx3pl_emit(p, cc_word(OP_PMEMBER, static_cast<i32>(i)));
        vx3pl_emit(p, om);
        variable = true;
      } else if (text && ((words == 2 && vmop_op(w) == OP_PUSH) || numberelement(p, start))) {
        cc_skipstatement(p, "a number where a text is read");
      } else {
        vx3pl_emit(p, cc_word(OP_POPP, static_cast<i32>(i)));
      }
      // A value refers to no variable: the statement would write nowhere.
      if (i == 0 && (f->flags & VMFN_DEST) != 0 && !variable && !cc_failed(p))
        cc_skipstatement(p, "the destination is no variable");
    }
    i++;
    p->argstart = st;
    p->argcur = cur;
    p->argleft = left;
  }
  if (!cc_failed(p) && (i < f->minargs || toomany)) {
    char why[64];
    if (f->minargs != f->maxargs)
      fmt_sprintf(why, sizeof(why), "%s takes %d to %d arguments", name, static_cast<i32>(f->minargs),
                  static_cast<i32>(f->maxargs));
    else
      fmt_sprintf(why, sizeof(why), f->minargs == 1 ? "%s takes %d argument" : "%s takes %d arguments", name,
                  static_cast<i32>(f->minargs));
    cc_skipstatement(p, why);
  }
  vx3pl_emit(p, cc_word(OP_BUILTIN, number));
  // Its line, for what the statement says when it runs (a for-loop's step
  // compiled into scratch only to see its shape is compiled again in place).
  vx3plcc* cc = p->cc;
  if (cc_failed(p) || cc->redirected || controller) return;
  if (!vm_addsite(p, p->codecount - 1, cc_originfile(cc, cc->origin), cc_originline(cc, cc->origin)))
    cc_failtext(p, "out of memory");
}
