// compiler: expressions. writeterm reads an expression with the token lexer
// and appends its intermediate code (operands as they come, operators in
// postfix order through an operator stack); translateterm turns that into
// instructions, folding constant arithmetic; subscripts compiles [...] groups
// into the index registers.
#include <string.h>

#include "runtime/dbg.h"
#include "runtime/rtctx.h"
#include "runtime/str.h"
#include "script/compiler/compiler.h"
#include "script/compiler/lexer.h"
#include "script/vm/vmop.h"

namespace {

// Entry kinds of the operator stack.
enum : u8 {
  OPK_ADD = 1,       // + - & |
  OPK_CMP = 2,       // == != <= >= << >>
  OPK_PAREN = 3,     // (
  OPK_MUL = 4,       // * / % < >
  OPK_LOGIC = 5,     // && ||
  OPK_SIGN = 6,      // - or + in front of an operand after an operator (binds tightest)
  OPK_FUNC = 8,      // value method of class 0
  OPK_VALUE = 9,     // value builtin
  OPK_OBJECT = 10,   // method of an object
  OPK_ELEMENT = 11,  // method of an element of an object array
};

struct opentry {
  u8 kind;
  u32 a;      // operator characters, or the method / function
  u32 b;      // the object (OPK_OBJECT, OPK_ELEMENT)
  u32 args;   // OPK_PAREN: commas seen
  i32 depth;  // OPK_PAREN: value depth when it opened
};

struct term {
  programctx* p;
  opentry ops[CC_MAXOPERATORS];
  u32 n;
  i32 depth;  // values the code so far leaves on the stack
  const char* text;
  u32 length;
  bool wantparen;  // a call was named: its ( must come next
  u8 next;         // what the last token leaves for the next one (NEXT_...)
  bool ref;        // the last token was an element's object reference
};

// After a value an operator comes; at the start of a term, after ( and after
// a comma an operand, so that a - or + there is a sign; likewise after an
// operator. Only right after ( may a ) come instead (an empty call).
enum : u8 { NEXT_OPERATOR = 0, NEXT_FIRSTOPERAND = 1, NEXT_OPERAND = 2, NEXT_OPENED = 3 };

bool namechar(char c) { return vx3pl_isalpha(nullptr, c) || vx3pl_isdigit(nullptr, c) || c == '_'; }

void emitcode(term& t, u32 code, i32 a) { vx3pl_emit(t.p, cc_word(code, a)); }

// The term would leave other than one value: refused in strict mode, its
// statement skipped otherwise.
void unbalanced(term& t, const char* what) {
  char shown[64];
  str_copyn(shown, t.text, t.length < 60 ? t.length : 60);
  char why[160];
  fmt_sprintf(why, sizeof(why), "%s: %s", what, static_cast<const char*>(shown));
  cc_skipstatement(t.p, why);
}

// The value builtins work on the top of the stack in place: each takes
// exactly its own number of arguments (charat two, the others one).
void valuebuiltin(term& t, u32 n, u32 args) {
  u32 want = 0, leaves = 0;
  vmop_valuestack(static_cast<i32>(n), &want, &leaves);
  if (args != want)
    unbalanced(t, n == VMVAL_CHARAT ? "charat takes two arguments" : "strlen, abs and atoi take one argument");
  emitcode(t, CCI_VALUEFN, static_cast<i32>(n));
  t.depth += 1 - static_cast<i32>(args);
}

// Emits a popped entry: operators take two values and leave one, a call
// takes its arguments (and an element's index) and leaves its result.
void emitentry(term& t, const opentry& e, u32 args) {
  // An operator short of its two values would take one from below the term.
  if (e.kind <= OPK_SIGN && e.kind != OPK_PAREN && t.depth < 2) unbalanced(t, "malformed expression");
  switch (e.kind) {
    case OPK_ADD:
    case OPK_MUL:
    case OPK_SIGN:
      emitcode(t, CCI_OP1, static_cast<i32>(e.a));
      t.depth--;
      break;
    case OPK_CMP:
    case OPK_LOGIC:
      emitcode(t, CCI_OP2, static_cast<i32>(e.a));
      t.depth--;
      break;
    case OPK_FUNC:
      emitcode(t, CCI_FUNC, static_cast<i32>(e.a));
      t.depth += 1 - static_cast<i32>(args);
      break;
    case OPK_VALUE: valuebuiltin(t, e.a, args); break;
    case OPK_OBJECT:
      emitcode(t, CCI_METHOD, 0);
      vx3pl_emit(t.p, e.a);
      t.depth += 1 - static_cast<i32>(args);
      break;
    case OPK_ELEMENT:
      emitcode(t, CCI_ELEMMETHOD, static_cast<i32>(e.b));
      vx3pl_emit(t.p, e.a);
      t.depth -= static_cast<i32>(args);
      break;
    default: break;
  }
}

bool push(term& t, opentry e) {
  if (t.n >= CC_MAXOPERATORS) {
    cc_fail(t.p, "expression with more than %d pending operators", static_cast<i32>(CC_MAXOPERATORS));
    return false;
  }
  t.ops[t.n++] = e;
  return true;
}

bool ismarker(u8 k) { return k >= OPK_FUNC; }

// Refused in strict mode; the runtime's hosts log it (once a statement, as a
// term may be read more than once) and compile what they can make of it.
void strictfail(term& t, const char* what) {
  vx3plcc* cc = t.p->cc;
  if (!cc->strict && cc->termlogged) return;
  cc->termlogged = 1;
  char shown[64];
  str_copyn(shown, t.text, t.length < 60 ? t.length : 60);
  cc_diagf(t.p, "%s: %s\n", what, static_cast<const char*>(shown));
}

void arrive(term& t, const opentry& e) {
  // A sign applies to the operand before this operator alone.
  while (t.n > 0 && t.ops[t.n - 1].kind == OPK_SIGN) emitentry(t, t.ops[--t.n], 0);
  switch (e.kind) {
    case OPK_ADD:
      while (t.n > 0 && (t.ops[t.n - 1].kind == OPK_ADD || t.ops[t.n - 1].kind == OPK_MUL))
        emitentry(t, t.ops[--t.n], 0);
      break;
    case OPK_MUL:
      if (e.a != '<' && e.a != '>')
        while (t.n > 0 && t.ops[t.n - 1].kind == OPK_MUL) emitentry(t, t.ops[--t.n], 0);
      break;
    case OPK_LOGIC:
      // Everything down to the previous && or ||: && and || belong at the
      // outermost level; an open parenthesis or call under them is lost.
      while (t.n > 0 && t.ops[t.n - 1].kind != OPK_LOGIC) {
        const opentry& top = t.ops[--t.n];
        if (top.kind == OPK_ADD || top.kind == OPK_CMP || top.kind == OPK_MUL || top.kind == OPK_SIGN)
          emitentry(t, top, 0);
        else
          strictfail(t, "&& or || inside parentheses");
      }
      break;
    default: break;
  }
  push(t, e);
}

// ) and ,: the operators down to the innermost (; a ) removes it and emits
// the call it belongs to.
void closeparen(term& t, bool comma) {
  while (t.n > 0 && t.ops[t.n - 1].kind != OPK_PAREN) emitentry(t, t.ops[--t.n], 0);
  if (t.n == 0) {
    strictfail(t, comma ? "comma outside parentheses" : "unbalanced parenthesis");
    return;
  }
  opentry& paren = t.ops[t.n - 1];
  if (comma) {
    paren.args++;
    return;
  }
  t.n--;
  if (t.n == 0 || !ismarker(t.ops[t.n - 1].kind)) {
    // A group holds one value: (,2), (2,) and (a,b) are no grouping.
    if (paren.args != 0 || t.depth - paren.depth != 1) unbalanced(t, "malformed expression");
    return;
  }
  // A call takes what its arguments left on the stack: one value each, so
  // an empty argument (f(a,)) or two values in one (f(a b)) cannot be
  // counted by their commas.
  i32 values = t.depth - paren.depth;
  if (values < 0 || static_cast<u32>(values) != (values == 0 && paren.args == 0 ? 0 : paren.args + 1))
    unbalanced(t, "malformed arguments");
  opentry call = t.ops[--t.n];
  emitentry(t, call, values > 0 ? static_cast<u32>(values) : 0);
}

// The [...] groups at s (nested brackets counted); each compiled as a term.
// Returns the number of groups and sets *end after the last ].
u32 groups(term& t, const char* s, const char* limit, const char** end) {
  u32 count = 0;
  while (s < limit && *s == '[' && !cc_failed(t.p)) {
    i32 depth = 0;
    bool instring = false;
    const char* c = s;
    for (; c < limit; c++) {
      if (*c == '"' && c[-1] != '\\') instring = !instring;
      if (instring) continue;
      if (*c == '[') depth++;
      if (*c == ']' && --depth == 0) break;
    }
    if (c >= limit) {
      cc_failtext(t.p, "[ without its ]");
      break;
    }
    if (c == s + 1) {
      cc_failtext(t.p, "empty subscript");
      break;
    }
    vx3pl_writeterm(t.p, s + 1, static_cast<u32>(c - s - 1));
    t.depth++;
    count++;
    s = c + 1;
  }
  *end = s;
  return count;
}

u32 memberkind(programctx* p, u32 object, u32 member) {
  ccclass* c = cc_class(p, p->cc->objects[object]->klass);
  return c != nullptr && member < c->membercount ? c->members[2 * member + 1] : 0;
}

bool isarraykind(u32 kind) { return (kind >= 1 && kind <= 3) || kind == CCMEMBER_BYTES || kind > CCMEMBER_REF; }

void knownvar(term& t, u32 kind, u32 index, const char* s, u32 n) {
  char shown[64];
  str_copyn(shown, s, n < 60 ? n : 60);
  cc_diagf(t.p, "writeterm getknownvar t=%d idx=%d: %s\n", static_cast<i32>(kind), static_cast<i32>(index),
           static_cast<const char*>(shown));
}

// Member m of the object's class; the compilation ends when it has none.
i32 findmember(term& t, u32 object, const char* m, u32 mn) {
  u32 klass = t.p->cc->objects[object]->klass;
  i32 member = vx3pl_findfield(t.p, klass, m, mn);
  if (member < 0) {
    char shown[64];
    str_copyn(shown, m, mn < 60 ? mn : 60);
    cc_fail(t.p, "no member %s in class %s", static_cast<const char*>(shown), cc_name(t.p, cc_class(t.p, klass)->name));
  }
  return member;
}

// The call marker of method m of an object (OPK_OBJECT) or of an element of
// an object array (OPK_ELEMENT); a method the class lacks is reported.
void methodcall(term& t, u8 kind, u32 object, const char* m, u32 mn) {
  u32 klass = t.p->cc->objects[object]->klass;
  u32 method = 0;
  if (!vx3pl_findmethod(t.p, object, m, mn, &method)) {
    char shown[64];
    str_copyn(shown, t.text, t.length < 60 ? t.length : 60);
    cc_diagf(t.p, "error finding classfct c=%d %s\n", static_cast<i32>(klass), static_cast<const char*>(shown));
    return;
  }
  t.wantparen = true;
  if (kind == OPK_ELEMENT)
    push(t, opentry{OPK_ELEMENT, klass << 16 | method, object, 0, 0});
  else
    push(t, opentry{OPK_OBJECT, object << 16 | method, 0, 0, 0});
}

// A subscripted name (a[...], a[...].m, a[...].m( ) at s: the raw text is
// read past the token, since the lexer does not nest brackets.
void subscripted(term& t, const char* s, u32 n) {
  programctx* p = t.p;
  const char* limit = t.text + t.length;
  u32 nl = 0;
  while (nl < n && namechar(s[nl])) nl++;
  u32 index = 0;
  u32 kind = vx3pl_resolvename(p, s, nl, &index);
  if (kind == VX3PL_UNKNOWN && !cc_failed(p)) {
    if (!vx3pl_declarevar(p, s, nl, &index)) return;
    kind = VX3PL_VAR;
  }
  const char* after = s + nl;
  u32 count = groups(t, after, limit, &after);
  if (cc_failed(p)) return;
  // What follows the last ]: .member, .method( or nothing.
  const char* m = nullptr;
  u32 mn = 0;
  bool call = false;
  if (after < limit && *after == '.') {
    m = after + 1;
    while (m + mn < limit && namechar(m[mn])) mn++;
    call = m + mn < limit && m[mn] == '(';
    after = m + mn;
  }
  p->termcur = after;
  p->termleft = static_cast<u32>(limit - after) + 1;
  if (kind == VX3PL_OBJECT && p->cc->objects[index]->dims == 1) {
    if (count != 1) {
      cc_failtext(p, "an object array takes one index");
      return;
    }
    if (m == nullptr) {
      emitcode(t, CCI_OBJREF, static_cast<i32>(index));
      return;
    }
    if (call) {
      methodcall(t, OPK_ELEMENT, index, m, mn);
      return;
    }
    i32 member = findmember(t, index, m, mn);
    if (member < 0) return;
    u32 mkind = memberkind(p, index, static_cast<u32>(member));
    if (mkind == CCMEMBER_PLAIN) {
      emitcode(t, CCI_ELEMVAR, static_cast<i32>(index));
      vx3pl_emit(p, static_cast<u32>(member));
    } else {
      emitcode(t, CCI_ELEMMEMBER, member);
      vx3pl_emit(p, index);
      // A byte takes a byte index below the element's (OP_PUSHELEMBYTE); a reference
      // goes into the reference register, not onto the stack (OP_PUSHREF).
      if (mkind == CCMEMBER_BYTES || mkind == CCMEMBER_REF) t.depth--;
      t.ref = mkind == CCMEMBER_REF;
    }
    return;
  }
  if (m != nullptr || kind != VX3PL_VAR) {
    char shown[64];
    str_copyn(shown, s, n < 60 ? n : 60);
    cc_diagf(p, "push obj[].var t=%d %s\n", static_cast<i32>(kind), static_cast<const char*>(shown));
    return;
  }
  if (count != 1) {
    cc_failtext(p, "an array variable takes one index");
    return;
  }
  emitcode(t, CCI_ELEMENT, static_cast<i32>(index));
}

// A name token: what it resolves to decides, some by the token after it.
void name(term& t, const char* s, u32 n) {
  programctx* p = t.p;
  u32 index = 0;
  u32 kind = vx3pl_resolvename(p, s, n, &index);
  if (cc_failed(p)) return;
  switch (kind) {
    case VX3PL_UNKNOWN:
      if (!vx3pl_declarevar(p, s, n, &index)) return;
      [[fallthrough]];
    case VX3PL_VAR:
      emitcode(t, CCI_VAR, static_cast<i32>(index));
      t.depth++;
      return;
    case VX3PL_METHOD0:
      if (cc_arrayfunction(p, index)) return;
      t.wantparen = true;
      push(t, opentry{OPK_FUNC, index, 0, 0, 0});
      return;
    case VX3PL_VALUEFN:
      t.wantparen = true;
      push(t, opentry{OPK_VALUE, index, 0, 0, 0});
      return;
    case VX3PL_OBJECT:
    case VX3PL_INSTANCE: break;
    default: knownvar(t, kind, index, s, n); return;
  }
  // The token after an object or instance: a member, a method or neither.
  const char* cur = p->termcur;
  u32 left = p->termleft;
  const char* ms = nullptr;
  u32 mn = 0, mk = 0;
  bool member = vx3pl_nexttermtoken(p, &ms, &mn, &mk) && (mk == LEX_OP1 || mk == LEX_METHOD) && mn > 0 &&
                namechar(ms[0]) && ms > t.text && ms[-1] == '.';
  if (!member) {
    p->termcur = cur;
    p->termleft = left;
    if (kind == VX3PL_OBJECT) {
      emitcode(t, CCI_OBJECT, static_cast<i32>(index));
      t.depth++;
    } else {
      knownvar(t, kind, index, s, n);
    }
    return;
  }
  if (kind == VX3PL_INSTANCE) {
    // A field of a script-class instance: a variable of its scope.
    vx3plcc* cc = p->cc;
    ccblock* b = cc->records[index]->scope < cc->blockcount ? cc->blocks[cc->records[index]->scope] : nullptr;
    i32 name = cc_findname(p, ms, mn);
    i32 v = b != nullptr && name >= 0 ? cc_varinscope(p, static_cast<u32>(name), b->scope) : -1;
    if (v < 0 || mk != LEX_OP1) {
      cc_diagf(p, "writeterm getknownvar t=10 subt=%d\n", static_cast<i32>(mk));
      return;
    }
    emitcode(t, CCI_VAR, static_cast<i32>(cc_varnumber(cc, static_cast<u32>(v))));
    t.depth++;
    return;
  }
  if (mk == LEX_METHOD) {
    methodcall(t, OPK_OBJECT, index, ms, mn);
    return;
  }
  i32 m = findmember(t, index, ms, mn);
  if (m < 0) return;
  u32 mkind = memberkind(p, index, static_cast<u32>(m));
  const char* after = p->termcur;
  const char* limit = t.text + t.length;
  if (isarraykind(mkind) && after < limit && *after == '[') {
    i32 before = t.depth;
    u32 count = groups(t, after, limit, &after);
    p->termcur = after;
    p->termleft = static_cast<u32>(limit - after) + 1;
    t.depth = before + 1;
    emitcode(t, CCI_MEMBERELEM, m);
    vx3pl_emit(p, count << 16 | index);
    return;
  }
  emitcode(t, CCI_MEMBER, m);
  vx3pl_emit(p, index);
  t.depth++;
}

void token(term& t, const char* s, u32 n, u32 kind) {
  programctx* p = t.p;
  while (n > 0 && static_cast<u8>(*s) <= 32) {
    s++;
    n--;
  }
  u8 next = t.next;
  // An operand is due: a value, a sign, ! or (; an operator, a comma or )
  // here has nothing on its left.
  bool operand = next != NEXT_OPERATOR;
  t.next = NEXT_OPERATOR;
  t.ref = false;
  if (kind == LEX_OPEN) t.next = NEXT_OPENED;
  if (kind == LEX_COMMA) t.next = NEXT_FIRSTOPERAND;
  if (kind == LEX_OP2 || (kind == LEX_OP1 && n > 0 && vx3pl_isoperator(p, s[0]))) t.next = NEXT_OPERAND;
  if (kind == LEX_OP1 && n > 0 && (s[0] == '-' || s[0] == '+') && operand && !t.wantparen) {
    // A sign compiles as 0 - x: after ( or a comma with the precedence of
    // the minus itself, as at the start of a term; after an operator for the
    // operand that follows alone.
    emitcode(t, CCI_CONST, 0);
    vx3pl_emit(p, 0);
    t.depth++;
    if (next == NEXT_OPERAND) {
      push(t, opentry{OPK_SIGN, static_cast<u8>(s[0]), 0, 0, 0});
      return;
    }
    operand = false;
  }
  // Operator pairs are looked at below, one character at a time where
  // they are an operator and a sign.
  bool op1 = kind == LEX_OP1 && n > 0 && vx3pl_isoperator(p, s[0]);
  bool misplaced = kind == LEX_OTHER || (kind == LEX_COMMA && operand) ||
                   (kind == LEX_CLOSE && operand && next != NEXT_OPENED) || (op1 && (s[0] == '!') != operand);
  if (misplaced) {
    // Inside a call's parentheses it is the arguments that are malformed.
    u32 k = t.n;
    while (k > 0 && t.ops[k - 1].kind != OPK_PAREN) k--;
    bool call = k > 1 && ismarker(t.ops[k - 2].kind);
    unbalanced(t, call ? "malformed arguments" : "malformed expression");
    return;
  }
  if (t.wantparen && kind != LEX_OPEN) strictfail(t, "call without its parenthesis");
  t.wantparen = false;
  switch (kind) {
    case LEX_DEC: {
      u32 d = 0;
      while (d < n && vx3pl_isdigit(p, s[d])) d++;
      emitcode(t, CCI_CONST, 0);
      vx3pl_emit(p, static_cast<u32>(vx3pl_parsedec(p, s, d)));
      t.depth++;
      return;
    }
    case LEX_HEX: {
      u32 d = 2;
      while (d < n && (vx3pl_isdigit(p, s[d]) || ((s[d] | 0x20) >= 'a' && (s[d] | 0x20) <= 'f'))) d++;
      emitcode(t, CCI_CONST, 0);
      vx3pl_emit(p, static_cast<u32>(vx3pl_parsehex(p, s + 2, d > 2 ? d - 2 : 0)));
      t.depth++;
      return;
    }
    case LEX_OP2: {
      if (n < 2) return;
      u32 pair = static_cast<u8>(s[0]) | static_cast<u32>(static_cast<u8>(s[1])) << 8;
      switch (pair) {
        case 0x3D3D:
        case 0x3D21:
        case 0x3D3C:
        case 0x3D3E:
        case 0x3C3C:
        case 0x3E3E:
        case 0x2626:
        case 0x7C7C:
          if (operand) {
            unbalanced(t, "malformed expression");
            return;
          }
          arrive(t, opentry{pair == 0x2626 || pair == 0x7C7C ? OPK_LOGIC : OPK_CMP, pair, 0, 0, 0});
          return;
        case 0x2B2B:
        case 0x2D2D: {
          // Blanks are gone: y - -2 reads y--2. After a value and before an
          // operand the pair is that operator and a sign.
          char after = s[n];
          if (!operand && (namechar(after) || after == '(' || after == '"')) {
            t.next = next;
            token(t, s, 1, LEX_OP1);
            token(t, s + 1, 1, LEX_OP1);
            return;
          }
          // ++ and -- are statements: inside a term they are reported (an
          // error in strict mode) and dropped by the translation. What comes
          // next is what was due before them: x++ + 1 adds, ++x names an
          // operand.
          char shown[64];
          str_copyn(shown, t.text, t.length < 60 ? t.length : 60);
          cc_diagf(p, "++ and -- are statements, not operators: %s\n", static_cast<const char*>(shown));
          emitcode(t, CCI_BADOP, static_cast<i32>(pair));
          t.next = next;
          return;
        }
        default:
          // A minus or plus after an operator starts the operand that
          // follows (x*-2 is x * -2): the pair is two tokens.
          if ((s[1] == '-' || s[1] == '+') && memchr("+-&|*/%<>!", s[0], 10) != nullptr) {
            t.next = next;
            token(t, s, 1, LEX_OP1);
            token(t, s + 1, 1, LEX_OP1);
            return;
          }
          strictfail(t, "operator pair dropped");
          return;
      }
    }
    case LEX_OP1:
      if (n == 0) return;
      if (!vx3pl_isoperator(p, s[0])) {
        knownvar(t, kind, 0, s, n);
        return;
      }
      switch (s[0]) {
        case '+':
        case '-':
        case '&':
        case '|': arrive(t, opentry{OPK_ADD, static_cast<u8>(s[0]), 0, 0, 0}); return;
        case '*':
        case '/':
        case '%':
        case '<':
        case '>': arrive(t, opentry{OPK_MUL, static_cast<u8>(s[0]), 0, 0, 0}); return;
        case '!':
          emitcode(t, CCI_CONST, 0);
          vx3pl_emit(p, 0);
          t.depth++;
          arrive(t, opentry{OPK_CMP, 0x3D3D, 0, 0, 0});
          return;
        default: strictfail(t, "operator dropped"); return;
      }
    case LEX_NAME: name(t, s, n); return;
    case LEX_OPEN: push(t, opentry{OPK_PAREN, 0, 0, 0, t.depth}); return;
    case LEX_CLOSE: closeparen(t, false); return;
    case LEX_COMMA: closeparen(t, true); return;
    case LEX_STRING:
      vx3pl_emittextop(p, s + 1, n >= 2 ? n - 2 : 0);
      t.depth++;
      return;
    case LEX_SUBSCRIPT:
    case LEX_ELEMMEMBER: subscripted(t, s, n); return;
    case LEX_METHOD:
      if (memchr(s, '[', n) != nullptr) {
        subscripted(t, s, n);
        return;
      }
      knownvar(t, kind, 0, s, n);
      return;
    default: return;
  }
}

}  // namespace

void vx3pl_emittextop(programctx* p, const char* text, u32 length) {
  if (length > 0x7FFF) {
    cc_failtext(p, "string literal too long");
    return;
  }
  vx3pl_emit(p, cc_word(CCI_TEXT, 0) | length << 16);
  vx3pl_emitstring(p, text, length);
}

i32 vx3pl_writeterm(programctx* p, const char* text, u32 length) {
  if (vx3pl_cc(p) == nullptr || cc_failed(p)) return 0;
  // Only the whole value of a reference store may be a reference; the
  // terms of its subscripts may not.
  bool allowref = p->cc->allowref != 0;
  p->cc->allowref = 0;
  p->cc->termref = 0;
  if (length > 0 && text[0] == '=') {
    text++;
    length--;
  }
  cc_trim(&text, &length);
  if (length > 0 && text[0] == '"') {
    const char* s = text + 1;
    u32 n = length - 1;
    if (n >= 2 && s[n - 2] == '"' && s[n - 1] == ';')
      n -= 2;
    else if (n >= 1 && s[n - 1] == '"')
      n -= 1;
    // Anything after the closing quote would become part of the text.
    if (p->cc->strict) {
      for (u32 i = 0; i < n; i++) {
        if (s[i] == '\\') {
          i++;
        } else if (s[i] == '"') {
          cc_failtext(p, "text after a string literal");
          return 1;
        }
      }
    }
    vx3pl_emittextop(p, s, n);
    return 1;
  }
  // Subscripts compile as terms of their own: their nesting is bounded
  // before it could exhaust the stack.
  if (p->cc->termdepth >= CC_MAXOPERATORS) {
    cc_fail(p, "subscripts nested deeper than %d", static_cast<i32>(CC_MAXOPERATORS));
    return 0;
  }
  // The term is read from a copy that ends in ';', so that its last token
  // ends there whatever followed it in the source.
  bool big = length >= 1000;
  char* copy = big ? static_cast<char*>(memory_tmalloc(p->mem, length + 2)) : memory_getbuf1k(p->mem);
  if (copy == nullptr) {
    if (!big) memory_releasebuf1k(p->mem);
    cc_failtext(p, "out of memory");
    return 0;
  }
  memcpy(copy, text, length);
  copy[length] = ';';
  copy[length + 1] = 0;
  // The operator stack is not cleared: only entries below n are read.
  term t;
  t.p = p;
  t.n = 0;
  t.depth = 0;
  t.text = copy;
  t.length = length;
  t.wantparen = false;
  t.next = NEXT_FIRSTOPERAND;
  t.ref = false;
  if (length > 0 && copy[0] == '-' && !(length > 1 && copy[1] == '=')) {
    emitcode(t, CCI_CONST, 0);
    vx3pl_emit(p, 0);
    t.depth++;
    t.next = NEXT_OPERATOR;
  }
  const char* savedcur = p->termcur;
  u32 savedleft = p->termleft;
  p->termcur = copy;
  p->termleft = length + 1;
  p->cc->termdepth++;
  const char* s = nullptr;
  u32 n = 0, kind = 0;
  while (!cc_failed(p) && !rt_quitting() && vx3pl_nexttermtoken(p, &s, &n, &kind)) token(t, s, n, kind);
  while (t.n > 0 && !cc_failed(p)) {
    const opentry e = t.ops[--t.n];
    if (e.kind == OPK_PAREN) {
      strictfail(t, "unbalanced parenthesis");
      continue;
    }
    emitentry(t, e, 0);
  }
  if (!cc_failed(p)) {
    if (t.depth == 0 && t.ref && allowref)
      p->cc->termref = 1;
    else if (t.depth == 0 && t.ref)
      unbalanced(t, "an element's object reference is no value");
    else if (t.depth != 1)
      unbalanced(t, "malformed expression");
  }
  p->cc->termdepth--;
  p->termcur = savedcur;
  p->termleft = savedleft;
  if (big)
    memory_tfree(p->mem, copy);
  else
    memory_releasebuf1k(p->mem);
  return 0;
}

// ---- translation ------------------------------------------------------------------

namespace {

struct output {
  programctx* p;
  u32* w;
  u32 n;
  u32 items[CC_MAXTERMITEMS];
  u32 nitems;
};

bool room(output& o, u32 words) {
  if (o.n + words <= CC_MAXTERMWORDS) return true;
  cc_fail(o.p, "expression longer than %d words", static_cast<i32>(CC_MAXTERMWORDS));
  return false;
}

void out(output& o, u32 word) {
  if (room(o, 1)) o.w[o.n++] = word;
}

bool isconstitem(const output& o, u32 k) {
  u32 at = o.items[k];
  u32 end = k + 1 < o.nitems ? o.items[k + 1] : o.n;
  return end == at + 2 && vmop_op(o.w[at]) == OP_PUSH;
}

// The string literal's bytes (escapes \\ \n \" resolved, UTF-8 decoded) as
// OP_PUSHTEXT with its UTF-16 units.
void text(output& o, const u8* b, u32 n) {
  u32 at = o.n;
  out(o, 0);
  u32 units = 0;
  u16 pending = 0;
  bool half = false;
  auto unit = [&](u16 u) {
    if (!half) {
      pending = u;
      half = true;
    } else {
      out(o, pending | static_cast<u32>(u) << 16);
      half = false;
    }
    units++;
  };
  for (u32 i = 0; i < n && !cc_failed(o.p);) {
    u8 c = b[i];
    if (c == '\\' && i + 1 < n && (b[i + 1] == '\\' || b[i + 1] == 'n' || b[i + 1] == '"')) {
      unit(b[i + 1] == 'n' ? '\n' : b[i + 1]);
      i += 2;
      continue;
    }
    u32 extra = 0;
    u32 v = c < 0x80 ? c
                     : str_utf8decode(c, i + 1 < n ? b[i + 1] : 0, i + 2 < n ? b[i + 2] : 0, i + 3 < n ? b[i + 3] : 0,
                                      &extra);
    unit(static_cast<u16>(v));
    i += 1 + extra;
  }
  // The 0 unit, then padding to a whole word: (2 units + 5) / 4 words.
  unit(0);
  units--;
  if (half) out(o, pending);
  if (!cc_failed(o.p)) o.w[at] = cc_word(OP_PUSHTEXT, static_cast<i32>(units));
}

}  // namespace

void vx3pl_translateterm(programctx* p, u32 start) {
  vx3plcc* cc = vx3pl_cc(p);
  if (cc == nullptr || cc_failed(p) || start > p->codecount) return;
  char* scratch = memory_getbuf1k(p->mem);
  if (scratch == nullptr) {
    memory_releasebuf1k(p->mem);
    cc_failtext(p, "out of memory");
    return;
  }
  output o;
  o.p = p;
  o.w = reinterpret_cast<u32*>(scratch);
  o.n = 0;
  o.nitems = 0;
  const u32* code = p->code;
  u32 end = p->codecount;
  u32 i = start;
  while (i < end && !cc_failed(p)) {
    u32 w = code[i];
    u32 op = vmop_op(w);
    i32 a = vmop_a(w);
    u32 w1 = i + 1 < end ? code[i + 1] : 0;
    if (op == CCI_END) break;
    if (o.nitems >= CC_MAXTERMITEMS) {
      cc_fail(p, "expression of more than %d items", static_cast<i32>(CC_MAXTERMITEMS));
      break;
    }
    u32 item = o.n;
    u32 len = 1;
    switch (op) {
      case CCI_NONE:
      case CCI_OP2:
      case CCI_FUNC:
      case CCI_SWAP:
      case CCI_VALUEFN: out(o, w); break;
      case CCI_OP1: {
        bool known = false;
        u32 ch = static_cast<u32>(a) & 0xFFFF;
        bool foldable = ch == '+' || ch == '-' || ch == '*' || ch == '/' || ch == '&' || ch == '|';
        if (foldable && o.nitems >= 2 && isconstitem(o, o.nitems - 2) && isconstitem(o, o.nitems - 1)) {
          u32 first = o.items[o.nitems - 2];
          u32 second = o.items[o.nitems - 1];
          // The VM's own arithmetic: a / 0 leaves a, INT_MIN / -1 wraps.
          i32 r = vmop_operator1(ch, static_cast<i32>(o.w[first + 1]), static_cast<i32>(o.w[second + 1]), &known);
          o.w[first + 1] = static_cast<u32>(r);
          o.n = second;
          o.nitems--;
          i += 1;
          continue;
        }
        out(o, w);
        break;
      }
      case CCI_TEXT: {
        u32 bytes = static_cast<u32>(a) & 0xFFFF;
        len = 1 + (bytes + 3) / 4;
        if (i + len > end) len = end - i;
        text(o, reinterpret_cast<const u8*>(code + i + 1), bytes);
        break;
      }
      case CCI_CONST:
        out(o, cc_word(OP_PUSH, 0));
        out(o, w1);
        len = 2;
        break;
      case CCI_SKIP:
      case CCI_BADOP: break;  // reported when it was written
      case CCI_VAR: {
        u32 type = static_cast<u32>(a) < cc->varcount ? cc->vars[a].type : 0;
        if (type == CCVAR_PLAIN || type == CCVAR_ARRAY || type == CCVAR_CONST) {
          out(o, cc_word(OP_PUSHV + type, a));
        } else {
          cc_fail(p, "%s %s as a value", type == CCVAR_VARARRAY ? "the var array" : "the two-dimensional array",
                  cc_name(p, cc->vars[a].name));
        }
        break;
      }
      case CCI_MEMBER:
        out(o, cc_word(OP_PUSHM, 0));
        out(o, w1 << 16 | (static_cast<u32>(a) & 0xFFFF));
        len = 2;
        break;
      case CCI_OBJECT: out(o, cc_word(OP_PUSHOREF, a)); break;
      case CCI_ELEMENT: {
        u32 type = static_cast<u32>(a) < cc->varcount ? cc->vars[a].type : 0;
        if (type == CCVAR_PLAIN) cc_diagf(p, "l=%d\n", a);
        u32 ops[8] = {OP_PUSHARR, OP_PUSHARR, OP_PUSHARR2, 0, OP_PUSHCONST, 0, 0, OP_PUSHVA};
        out(o, cc_word(type < 8 && ops[type] != 0 ? ops[type] : OP_PUSHARR, a));
        break;
      }
      case CCI_MEMBERELEM: {
        u32 object = w1 & 0xFFFF, count = w1 >> 16;
        u32 kind = 0;
        if (object < cc->objectcount) {
          ccclass* c = cc_class(p, cc->objects[object]->klass);
          if (c != nullptr && static_cast<u32>(a) < c->membercount) kind = c->members[2 * a + 1];
        }
        if (kind != CCMEMBER_BYTES && count != 1) {
          cc_failtext(p, "an element of a two-dimensional member as a value");
          break;
        }
        out(o, cc_word(kind == CCMEMBER_BYTES ? OP_PUSHBYTE : OP_PUSHMARR, 0));
        out(o, object << 16 | (static_cast<u32>(a) & 0xFFFF));
        len = 2;
        break;
      }
      case CCI_ELEMMEMBER: {
        u32 object = w1;
        u32 kind = 0;
        if (object < cc->objectcount) {
          ccclass* c = cc_class(p, cc->objects[object]->klass);
          if (c != nullptr && static_cast<u32>(a) < c->membercount) kind = c->members[2 * a + 1];
        }
        len = 2;
        u32 translated = kind == CCMEMBER_PLAIN   ? OP_PUSHELEM
                         : kind == CCMEMBER_BYTES ? OP_PUSHELEMBYTE
                         : kind == CCMEMBER_REF   ? OP_PUSHREF
                                                  : OP_NOP;
        if (translated == OP_NOP) {
          cc_diagf(p, "vx3pl_PUSHOBJECTARRAYVAR t=%d\n", static_cast<i32>(kind));
          break;
        }
        out(o, cc_word(translated, 0));
        out(o, object << 16 | (static_cast<u32>(a) & 0xFFFF));
        break;
      }
      case CCI_OBJREF: out(o, cc_word(OP_PUSHOBJREF, a)); break;
      case CCI_METHOD: {
        u32 object = w1 >> 16;
        u32 klass = object < cc->objectcount ? cc->objects[object]->klass : 0;
        out(o, cc_word(OP_CALLFNOBJ, static_cast<i32>(klass)));
        out(o, w1);
        len = 2;
        break;
      }
      case CCI_ELEMVAR:
      case CCI_ELEMMETHOD:
        out(o, w);
        out(o, w1);
        len = 2;
        break;
      default:
        cc_diagf(p, "translateterm: %d at %x pc=%d\n", static_cast<i32>(op), static_cast<i32>(start),
                 static_cast<i32>(i));
        break;
    }
    if (o.n > item) o.items[o.nitems++] = item;
    i += len;
  }
  if (!cc_failed(p)) {
    p->codecount = start;
    vx3pl_emitwords(p, o.w, o.n);
  }
  memory_releasebuf1k(p->mem);
}

const char* vx3pl_subscripts(programctx* p, const char* text, u32* length) {
  u32 count = 0;
  return cc_subscripts(p, text, length, &count);
}

const char* cc_subscripts(programctx* p, const char* text, u32* length, u32* count) {
  const char* limit = text + *length;
  u32 k = 0;
  while (text < limit && *text == '[' && !cc_failed(p)) {
    i32 depth = 0;
    bool instring = false;
    const char* c = text;
    for (; c < limit; c++) {
      if (*c == '"' && c > text && c[-1] != '\\') instring = !instring;
      if (instring) continue;
      if (*c == '[') depth++;
      if (*c == ']' && --depth == 0) break;
    }
    if (c >= limit || c == text + 1) {
      cc_failtext(p, c >= limit ? "[ without its ]" : "empty subscript");
      break;
    }
    if (k == CC_MAXSUBSCRIPTS) {
      cc_fail(p, "more than %d subscripts", static_cast<i32>(CC_MAXSUBSCRIPTS));
      break;
    }
    u32 start = p->codecount;
    vx3pl_writeterm(p, text + 1, static_cast<u32>(c - text - 1));
    vx3pl_emit(p, cc_word(CCI_END, 0));
    vx3pl_translateterm(p, start);
    if (cc_failed(p)) break;
    u32 words = p->codecount - start;
    u32 w = p->code[start];
    if (words == 1 && vmop_op(w) == OP_PUSHV) {
      u32 v = static_cast<u32>(vmop_a(w));
      p->codecount = start;
      if (k == 0) {
        vx3pl_emit(p, cc_word(OP_SETIDX0V, static_cast<i32>(v)));
      } else {
        vx3pl_emit(p, cc_word(OP_SETREGV, static_cast<i32>(k)));
        vx3pl_emit(p, v);
      }
    } else if (words == 2 && vmop_op(w) == OP_PUSH) {
      i32 c0 = static_cast<i32>(p->code[start + 1]);
      p->codecount = start;
      if (k == 0 && c0 >= -32768 && c0 < 32767) {
        vx3pl_emit(p, cc_word(OP_SETIDX0, c0));
      } else {
        vx3pl_emit(p, cc_word(OP_SETREG, static_cast<i32>(k)));
        vx3pl_emit(p, static_cast<u32>(c0));
      }
    } else {
      vx3pl_emit(p, cc_word(OP_POPREG, static_cast<i32>(k)));
    }
    k++;
    text = c + 1;
  }
  *count = k;
  *length = static_cast<u32>(limit - text);
  return text;
}
