// The translator from the script VM's code words to controller byte code.
// One pass in code order: every word's output position is recorded, forward
// jumps and constant addresses are patched at the end. Anything without a
// controller form stops it with a message: the image is never shortened.
#include <limits.h>
#include <string.h>

#include "pic/picasm.h"
#include "pic/picbytecode.h"
#include "pic/piccomp.h"
#include "pic/picvm.h"
#include "runtime/dbg.h"
#include "runtime/fmt.h"
#include "runtime/memory.h"
#include "runtime/str.h"
#include "script/compiler/compiler.h"
#include "script/vm/vmop.h"

namespace {

// Kinds of a builtin call's parameters.
enum : u8 { K_CONST = 0, K_VAR = 1, K_CONSTARRAY = 2, K_INDEXED = 3, K_TEXT = 4, K_ARRAY = 5, K_NONE = 0xFF };

// One argument of a coming builtin call. The kind decides how value is read: as the constant
// itself, as a VM variable number, or as the number of a constant array.
struct param {
  i32 value;
  u8 kind;
  u32 text;  // OP_PTEXT: the word of its text and its length
  u32 textlen;
};

// A forward jump whose two operand bytes at outpos stay zero until finish writes the distance
// there.
struct pending {
  u32 outpos;
  u32 target;  // VM word
};

// State of one translation. The arrays behind outpos and jumps are allocated and freed by
// piccomp_translate; code is borrowed from the program.
struct work {
  piccomp* c;
  const u32* code;
  u32 count;
  // The extra entry is the end of the output, so a jump or an if may target the word just past the
  // code.
  u32* outpos;  // count + 1 entries
  pending* jumps;
  u32 njumps;
  u32 programs[PICCOMP_MAXPROGRAMS];  // output position of each start, ~0 none
  u32 progjump;                       // operand of the open program's or function's PICOP_JMPFWD
  // Slots are overwritten by later parameter ops but not cleared after a call, so a builtin sees
  // whatever was last stored in each.
  param params[16];
  u32 prevop;
  u32 word;  // the instruction being translated
};

// Marks that the pass is over and no instruction is in hand: refuse then gives the bare text
// without file, line or word.
enum : u32 { NOWORD = ~0u };

// A refusal names the source file and line of the statement whose code
// holds the word, when the compiler knows it, and the word.
template <typename... A>
bool refuse(work& w, const char* format, A... args) {
  // The first message wins: once error holds text, a later format is ignored. Every path returns
  // false, so callers can end with the refusal itself.
  piccomp* c = w.c;
  char text[120];
  if (c->error[0] == 0) {
    fmt_sprintf(text, sizeof(text), format, args...);
  } else {
    // The variable map's and the stores' own refusals are named here.
    if (c->errorline != 0 || w.word == NOWORD) return false;
    // The old text has to move out first, because error is rewritten below with the position
    // around it.
    str_copy(text, c->error, sizeof(text) - 1);
  }
  if (w.word == NOWORD) {
    fmt_sprintf(c->error, sizeof(c->error), "%s", static_cast<const char*>(text));
    return false;
  }
  const vx3plcc* cc = c->program->cc;
  u32 origin = cc_codeorigin(cc, w.word);
  u32 line = origin != 0 ? cc_originline(cc, origin) : 0;
  if (line != 0) {
    const char* file = cc_originfile(cc, origin);
    if (file == nullptr || file[0] == 0) file = c->sourcename != nullptr ? c->sourcename : "source";
    str_copy(c->errorfile, file, sizeof(c->errorfile) - 1);
    c->errorline = line;
    fmt_sprintf(c->error, sizeof(c->error), "%s:%d: ", file, static_cast<i32>(line));
    // Length of the file and line prefix, so error + errorat is the bare message. It stays 0 when
    // the line is unknown.
    c->errorat = str_len(c->error);
  }
  fmt_sprintf(c->error + c->errorat, sizeof(c->error) - c->errorat, "%s (code word %x)", static_cast<const char*>(text),
              static_cast<i32>(w.word));
  return false;
}

// All new output goes through here, so this is the one capacity test; patch needs none because it
// rewrites bytes already put. Bits above the low eight are dropped without a message, so ranges
// are checked by the callers.
bool put(work& w, u32 b) {
  piccomp* c = w.c;
  if (c->outlen >= c->outcap) return refuse(w, "the image does not fit its %d bytes", static_cast<i32>(c->outcap));
  c->out[c->outlen++] = static_cast<u8>(b);
  return true;
}
bool put2(work& w, u32 a, u32 b) { return put(w, a) && put(w, b); }
bool put3(work& w, u32 a, u32 b, u32 d) { return put(w, a) && put(w, b) && put(w, d); }
// Low byte first: 300 goes out as 2C 01.
bool putw(work& w, u32 v) { return put(w, v & 0xFF) && put(w, (v >> 8) & 0xFF); }
void patch(piccomp* c, u32 at, u32 v) {
  c->out[at] = static_cast<u8>(v);
  c->out[at + 1] = static_cast<u8>(v >> 8);
}

// Accepts both readings of a 16-bit word: -1 and 65535 both pass and give the same bytes FF FF.
bool fits16(i32 v) { return v >= -32768 && v <= 65535; }

bool constant(work& w, i32 v) { return fits16(v) || refuse(w, "the constant %d does not fit 16 bits", v); }

// The operand byte of a VM variable: a register's address byte, else the
// controller variable. *sfr tells which.
bool var(work& w, u32 vmvar, u32* byte, bool* sfr) {
  // The map answers with a variable number, a negative code for a register, or INT_MIN on failure.
  // INT_MIN is negative too, so it must be tested before the sign.
  i32 v = piccomp_picvar(w.c, vmvar);
  if (v == INT_MIN) return refuse(w, "%s", static_cast<const char*>(w.c->error));
  *sfr = v < 0;
  *byte = v < 0 ? (piccomp_sfraddr(w.c, v) & 0xFF) : static_cast<u32>(v);
  return true;
}

// A variable where the byte code has no register form.
bool plain(work& w, u32 vmvar, u32* byte) {
  bool sfr = false;
  if (!var(w, vmvar, byte, &sfr)) return false;
  if (sfr) return refuse(w, "a register cannot be used here");
  return true;
}

// outpos is the place of the two operand bytes, so callers add the fixup after the op code and
// before the placeholder word. vmpos is a VM word for PICFIX_REL and an array number for
// PICFIX_CONSTARRAY.
bool addfix(work& w, u32 outpos, u32 vmpos, u8 kind) {
  piccomp* c = w.c;
  if (c->fixupcount >= PICCOMP_MAXFIXUPS)
    return refuse(w, "more than %d constant addresses", static_cast<i32>(PICCOMP_MAXFIXUPS));
  c->fixups[c->fixupcount++] = {outpos, vmpos, kind};
  return true;
}

// A target equal to count is allowed and means the end of the output. One at or before the current
// word is refused, since backward distances are written at once instead of being patched.
bool addjump(work& w, u32 outpos, u32 target) {
  if (target <= w.word || target > w.count) return refuse(w, "a forward jump to word %x", static_cast<i32>(target));
  if (w.njumps >= PICCOMP_MAXJUMPS) return refuse(w, "more than %d forward jumps", static_cast<i32>(PICCOMP_MAXJUMPS));
  w.jumps[w.njumps++] = {outpos, target};
  return true;
}

// A 16-bit constant address operand: a constant array's (patched at the
// end), or an absolute controller address made image-relative.
bool constaddr(work& w, const param& pa) {
  piccomp* c = w.c;
  // The fixup is taken before the zero word goes out, while outlen still points at the operand.
  if (pa.kind == K_CONSTARRAY) return addfix(w, c->outlen, static_cast<u32>(pa.value), PICFIX_CONSTARRAY) && putw(w, 0);
  u32 base = c->chip == 1 ? PICVM_BASE14K50 : PICVM_BASE46J50;
  // An address equal to the base becomes 0, and base + 0x20 becomes 0x20.
  if (pa.kind == K_CONST && pa.value >= static_cast<i32>(base) && pa.value <= 0xFFFF)
    return putw(w, static_cast<u32>(pa.value) - base);
  return refuse(w, "a constant address must be a constant array or an address above %x", static_cast<i32>(base));
}

// The member of object 0 (the functions) an O.M word names.
bool member(work& w, u32 om, u32* n) {
  // The high half is the object and must be 0; the low half indexes params, hence the limit of 16.
  if ((om >> 16) != 0 || (om & 0xFFFF) >= 16) return refuse(w, "only the functions' parameters can be set");
  *n = om & 0xFFFF;
  return true;
}

// Only remembers the argument; no byte goes out until the call op reads params.
bool setparam(work& w, u32 om, i32 value, u8 kind) {
  u32 n = 0;
  if (!member(w, om, &n)) return false;
  w.params[n] = {value, kind, 0, 0};
  return true;
}

// An array is accepted as well as a single variable, while registers are refused through plain. n
// counts from 0, the message from 1.
bool paramvar(work& w, u32 n, u32* byte) {
  if (w.params[n].kind != K_VAR && w.params[n].kind != K_ARRAY)
    return refuse(w, "parameter p%d must be a variable", static_cast<i32>(n + 1));
  return plain(w, static_cast<u32>(w.params[n].value), byte);
}

bool paramconst(work& w, u32 n, i32 lo, i32 hi) {
  const param& pa = w.params[n];
  if (pa.kind != K_CONST || pa.value < lo || pa.value > hi)
    return refuse(w, "parameter p%d must be a constant from %d to %d", static_cast<i32>(n + 1), lo, hi);
  return true;
}

// Unlike paramvar, this turns down a single variable: only OP_SETMVIDX produces K_ARRAY.
bool paramarray(work& w, u32 n, u32* byte) {
  if (w.params[n].kind != K_ARRAY) return refuse(w, "parameter p%d must be an int array", static_cast<i32>(n + 1));
  return plain(w, static_cast<u32>(w.params[n].value), byte);
}

// Op 4: a function of the prelude by its method number.
bool builtincode(work& w, i32 method);

// When builtincode fails the refusal is already in error; this only adds a debug line and passes
// the failure on.
bool builtin(work& w, i32 method) {
  if (builtincode(w, method)) return true;
  // The parameter kinds of a refused call, for the one who wrote it.
  const param* p = w.params;
  switch (method) {
    case PICFN_SLEEP: dbg_printf_i("sleep with vartype %d\n", p[0].kind); break;
    case PICFN_I2CWRITE: dbg_printf_i("picusb i2c_write with param type=%d\n", p[0].kind); break;
    case PICFN_I2CWRITECONST: dbg_printf_ii("i2c_writeconst vartypes 1=%d 2=%d\n", p[1].kind, p[2].kind); break;
    case PICFN_I2CWRITEBYTES: dbg_printf_ii("i2c_writebytes vartypes 0=%d 1=%d\n", p[0].kind, p[1].kind); break;
    case PICFN_RUNREALTIMECODE: dbg_printf_ii("runrealtimecode vartypes 0=%d 1=%d\n", p[0].kind, p[1].kind); break;
    default: break;
  }
  return false;
}

// Operands go out in the order of the && chains, and the first failure stops the rest. It may
// leave half an instruction behind, which does not matter because the whole translation then ends
// with false.
bool builtincode(work& w, i32 method) {
  param* p = w.params;
  u32 a = 0, b = 0;
  switch (method) {
    case PICFN_SLEEP:
      if (!paramconst(w, 0, 0, 32767)) return false;
      // The shortest form is chosen by value: 0 is a yield, 1 to 255 take one byte, and 300
      // becomes PICOP_SLEEPW 2C 01.
      if (p[0].value == 0) return put(w, PICOP_YIELD);
      if (p[0].value < 256) return put2(w, PICOP_SLEEPB, static_cast<u32>(p[0].value));
      return put(w, PICOP_SLEEPW) && putw(w, static_cast<u32>(p[0].value));
    case PICFN_I2CINIT: return put(w, PICOP_I2CINIT);
    case PICFN_I2CSTART: return put(w, PICOP_I2CSTART);
    case PICFN_I2CSTOP: return put(w, PICOP_I2CSTOP);
    case PICFN_I2CWRITE:
      // Signed and unsigned bytes both pass: -1 and 255 go out as FF.
      if (p[0].kind == K_CONST)
        return paramconst(w, 0, -128, 255) && put2(w, PICOP_I2CB, static_cast<u32>(p[0].value) & 0xFF);
      return paramvar(w, 0, &a) && put2(w, PICOP_I2CVAR, a);
    case PICFN_I2CWRITECONST:
      // The variables are resolved before the op code, but constaddr has to run after it, because
      // its fixup records the current output position.
      return paramvar(w, 1, &a) && paramvar(w, 2, &b) && put(w, PICOP_I2CCONST) && constaddr(w, p[0]) && put2(w, a, b);
    case PICFN_I2CWRITEBYTES:
      if (!paramvar(w, 1, &b)) return false;
      if (p[0].kind == K_CONST)
        return paramconst(w, 0, -128, 255) && put3(w, PICOP_I2CBYTESB, static_cast<u32>(p[0].value) & 0xFF, b);
      return paramvar(w, 0, &a) && put3(w, PICOP_I2CBYTESVAR, a, b);
    case PICFN_RUNREALTIMECODE:
      // constaddr would also take an absolute address; this test narrows the call to constant
      // arrays.
      if (p[0].kind != K_CONSTARRAY) return refuse(w, "runrealtimecode needs a constant array");
      return paramarray(w, 1, &b) && put(w, PICOP_RTCODE) && constaddr(w, p[0]) && put(w, b);
    case PICFN_STOPREALTIMECODE: return put(w, PICOP_RTSTOP);
    case PICFN_SAVE: return put(w, PICOP_SAVE);
    case PICFN_SETTIMER:
      return paramconst(w, 0, 0, 255) && paramconst(w, 1, 0, 255) && paramconst(w, 2, 0, 255) && put(w, PICOP_TIMER) &&
             put3(w, static_cast<u32>(p[0].value), static_cast<u32>(p[1].value), static_cast<u32>(p[2].value));
    case PICFN_STARTSIGNALGENERATOR: return paramarray(w, 0, &a) && put2(w, PICOP_SIGGEN, a);
    case PICFN_STOPSIGNALGENERATOR: return put(w, PICOP_SIGSTOP);
    case PICFN_STARTRTANALOG: return paramarray(w, 0, &a) && put2(w, PICOP_ANALOG, a);
    case PICFN_STOPRTANALOG: return put(w, PICOP_ANALOGSTOP);
    case PICFN_SSD1306SHOWLINE:
      if (p[0].kind != K_CONSTARRAY) return refuse(w, "ssd1306_showline needs a constant array");
      return paramconst(w, 1, 0, 255) && paramvar(w, 2, &b) && put(w, PICOP_SHOWLINE) && constaddr(w, p[0]) &&
             put2(w, static_cast<u32>(p[1].value), b);
    case PICFN_SSD1306SHOWIMAGE:
      // The kind is left to constaddr here, so an absolute controller address works as well as a
      // constant array.
      return paramconst(w, 1, 0, 255) && put(w, PICOP_SHOWIMAGE) && constaddr(w, p[0]) &&
             put(w, static_cast<u32>(p[1].value));
    default: dbg_printf_i("call fct %d\n", method); return refuse(w, "function %d has no controller form", method);
  }
}

// Op 72 strcpy / sprintf: destination variable, then the text with its NUL.
bool textbuiltin(work& w, i32 fn) {
  param* p = w.params;
  if ((p[0].kind != K_VAR && p[0].kind != K_INDEXED && p[0].kind != K_ARRAY) || p[1].kind != K_TEXT) {
    dbg_printf_iii(fn == VMFN_STRCPY ? "error strcpy parameter: %d %d %d\n" : "error sprintf parameter: %d %d %d\n",
                   p[0].kind, p[1].kind, p[2].kind);
    return refuse(w, "%s needs a variable and a text", fn == VMFN_STRCPY ? "strcpy" : "sprintf");
  }
  u32 v = 0;
  if (!plain(w, static_cast<u32>(p[0].value), &v) || !put2(w, fn == VMFN_STRCPY ? PICOP_STRCPY : PICOP_SPRINTF, v))
    return false;
  // Inline text: UTF-16 units, two a word; each unit cut to its low byte.
  const u32* words = w.code + p[1].text;
  // Bounded by the length in the instruction and by PICCOMP_MAXTEXT; a longer text is cut, and the
  // NUL is put in either case.
  for (u32 i = 0; i < p[1].textlen && i < PICCOMP_MAXTEXT; i++) {
    // Even units are the low half of a word, odd ones the high half: unit 3 is the top 16 bits of
    // words[1].
    u32 unit = (words[i / 2] >> (16 * (i & 1))) & 0xFFFF;
    if (unit == 0) break;
    if (!put(w, unit & 0xFF)) return false;
  }
  return put(w, 0);
}

// Jumps and calls back to an output position already written.
bool jumpback(work& w, u32 target) {
  piccomp* c = w.c;
  // Counted from two bytes past the start of the jump: at output 100 with target 40, d is 62. The
  // long form is three bytes but keeps this same d, unlike the calls, which count from their own
  // end.
  u32 d = c->outlen + 2 - target;
  if (d < 250) return put2(w, PICOP_JMPBACK8, d);
  if (d > 0xFFFF) return refuse(w, "a jump back of %d bytes", static_cast<i32>(d));
  return put(w, PICOP_JMPBACK16) && putw(w, d);
}

bool callback(work& w, u32 target) {
  // Each form adds its own length, so the distance runs from the end of the instruction: a call at
  // 300 to 100 has d = 200 and writes 202. With d below 250 the sum is at most 251 and fits its
  // byte.
  u32 d = w.c->outlen - target;
  if (d < 250) return put2(w, PICOP_CALL8, d + 2);
  if (d + 3 > 0xFFFF) return refuse(w, "a call back of %d bytes", static_cast<i32>(d));
  return put(w, PICOP_CALL16) && putw(w, d + 3);
}

// Programs and functions share one number table. The jump in front makes normal flow skip the
// body. The start is stored before the body is translated, so a body can start or call itself.
bool opener(work& w, u32 number) {
  if (number >= PICCOMP_MAXPROGRAMS)
    return refuse(w, "more than %d programs and functions", static_cast<i32>(PICCOMP_MAXPROGRAMS));
  // progjump doubles as the flag for an open body; there is a single slot, so bodies cannot nest.
  if (w.progjump != ~0u) return refuse(w, "a program inside a program");
  if (!put(w, PICOP_JMPFWD) || !putw(w, 0)) return false;
  w.progjump = w.c->outlen - 2;
  w.programs[number] = w.c->outlen;
  return true;
}

bool closer(work& w, u32 op) {
  if (w.progjump == ~0u) return refuse(w, "an end without its program");
  if (!put(w, op)) return false;
  // The jump passes the body and its end op: with the operand at 11, the body at 13 and the end op
  // at 40, outlen is 41 and the distance is 41 - 13 = 28.
  patch(w.c, w.progjump, w.c->outlen - (w.progjump + 2));
  w.progjump = ~0u;
  return true;
}

bool loop(work& w, u32 vmvar, i32 limit, u32 target, bool constlimit) {
  piccomp* c = w.c;
  // Only words up to this one have a recorded output position, and the distance below is taken at
  // once.
  if (target > w.word) return refuse(w, "a loop that does not go back");
  u32 v = 0, lv = 0;
  if (!plain(w, vmvar, &v)) return false;
  if (!constlimit && !plain(w, static_cast<u32>(limit), &lv)) return false;
  // Counted from the start of the loop instruction, not its end, so every loop form takes the same
  // d.
  u32 d = c->outlen - w.outpos[target];
  if (!constlimit) {
    if (d < 256) return put(w, PICOP_LOOPVV8) && put3(w, v, lv, d);
    return put3(w, PICOP_LOOPVV16, v, lv) && putw(w, d);
  }
  // The controller compares an unsigned limit with the signed counter.
  if (limit < 0 || limit > 32767) return refuse(w, "a loop limit of %d", limit);
  // Limit and distance each need a byte or a word. A limit of 1000 with a distance of 40 gives
  // PICOP_LOOPVW8, the variable, then E8 03 28. When both need a word no form is left and the loop
  // is refused.
  if (d < 256 && limit < 256) return put(w, PICOP_LOOPVB8) && put3(w, v, static_cast<u32>(limit), d);
  if (d < 256) return put2(w, PICOP_LOOPVW8, v) && putw(w, static_cast<u32>(limit)) && put(w, d);
  if (limit < 256) return put3(w, PICOP_LOOPVB16, v, static_cast<u32>(limit)) && putw(w, d);
  dbg_print("vx3pl_INCVARJUMPIFSMALLERCONST const!!\n");
  return refuse(w, "a loop of %d bytes up to %d", static_cast<i32>(d), limit);
}

// The first character is in the low byte and the second in the high byte: <= arrives as 3D3C.
bool operator2(work& w, u32 pair) {
  switch (pair) {
    case '<' | '=' << 8: return put(w, PICOP_LE);
    case '<' | '<' << 8: return put(w, PICOP_SHL);
    case '!' | '=' << 8: return put(w, PICOP_NE);
    case '&' | '&' << 8: return put(w, PICOP_AND);
    case '>' | '=' << 8: return put(w, PICOP_GE);
    case '=' | '=' << 8: return put(w, PICOP_EQ);
    case '>' | '>' << 8: return put(w, PICOP_SHR);
    case '|' | '|' << 8: return put(w, PICOP_OR);
    default:
      dbg_printf_i("operator %x\n", static_cast<i32>(pair));
      return refuse(w, "operator %x", static_cast<i32>(pair));
  }
}

bool operator1(work& w, u32 ch) {
  // CHARS and CODES are parallel and must keep the same order. The loop counts CODES, so the
  // closing NUL of the string is not compared.
  static const char CHARS[] = "%&*+-/<>|";
  static const u8 CODES[] = {PICOP_MOD, PICOP_BITAND, PICOP_MUL, PICOP_ADD,  PICOP_SUB,
                             PICOP_DIV, PICOP_LT,     PICOP_GT,  PICOP_BITOR};
  for (u32 i = 0; i < sizeof(CODES); i++)
    if (ch == static_cast<u8>(CHARS[i])) return put(w, CODES[i]);
  dbg_printf_i("operator %c\n", static_cast<i32>(ch));
  return refuse(w, "operator %c", static_cast<i32>(ch));
}

// Which side is a register selects the op code; the destination operand comes first in all three
// forms.
bool copy(work& w, u32 dst, u32 src) {
  u32 d = 0, s = 0;
  bool dsfr = false, ssfr = false;
  if (!var(w, dst, &d, &dsfr) || !var(w, src, &s, &ssfr)) return false;
  if (dsfr && ssfr) return refuse(w, "a register copied into a register");
  if (dsfr) return put3(w, PICOP_SETSFRVAR, d, s);
  if (ssfr) return put3(w, PICOP_SETVARSFR, d, s);
  return put3(w, PICOP_SETVARVAR, d, s);
}

// One instruction of n words at w.word.
bool translate(work& w, u32 n) {
  piccomp* c = w.c;
  const u32* code = w.code + w.word;
  u32 op = vmop_op(code[0]);
  i32 a = vmop_a(code[0]);
  // Operands beyond the instruction's length read as 0, so a short instruction at the end of the
  // code does not read past it.
  u32 w1 = n > 1 ? code[1] : 0;
  u32 w2 = n > 2 ? code[2] : 0;
  u32 at = w.word;
  u32 b = 0;
  bool sfr = false;
  switch (op) {
    case OP_CALL0: return builtin(w, a);
    case OP_VARMEM:
    case OP_DECLVAR: return true;
    case OP_SETM: return constant(w, static_cast<i32>(w2)) && setparam(w, w1, static_cast<i32>(w2), K_CONST);
    case OP_SETMK: return constant(w, a) && setparam(w, w1, a, K_CONST);
    case OP_END:
      // An open body still has its skipping jump unpatched, and only closer patches it.
      if (w.progjump != ~0u) return refuse(w, "the main program ends inside a program");
      if (!put(w, PICOP_END)) return false;
      // The end op itself is counted; constant data put after it adds to outlen only.
      c->codelen = c->outlen;
      return true;
    case OP_PROGRAM: return opener(w, static_cast<u32>(a));
    case OP_FUNCTION: return opener(w, static_cast<u32>(a));
    case OP_PROGEND: return closer(w, PICOP_STARTEND);
    case OP_FUNCEND: return closer(w, PICOP_RET);
    case OP_START: {
      if (static_cast<u32>(a) >= PICCOMP_MAXPROGRAMS || w.programs[a] == ~0u)
        return refuse(w, "a program started before its declaration");
      // From the end of this three-byte instruction back to the body: outlen 200 and a start of 50
      // give 153.
      u32 d = c->outlen + 3 - w.programs[a];
      return put(w, PICOP_START) && putw(w, d);
    }
    case OP_CALLFUNC:
      if (static_cast<u32>(a) >= PICCOMP_MAXPROGRAMS || w.programs[a] == ~0u)
        return refuse(w, "a function called before its declaration");
      return callback(w, w.programs[a]);
    case OP_GOSUB: {
      // Relative offsets count from the word that holds them, here at + 1. Unsigned wraparound
      // takes care of negative ones: at = 20 with w1 = -11 gives word 10.
      u32 target = at + 1 + w1;
      if (target >= at) return refuse(w, "a subroutine call forward");
      return callback(w, w.outpos[target]);
    }
    case OP_RET: return put(w, PICOP_RET);
    // A failed store's own text is already in error; refuse adds the position to it.
    case OP_CLEAR: return piccomp_setvarconst(c, static_cast<u32>(a), 0) || refuse(w, "%s", c->error);
    case OP_SET:
    case OP_FSET: return piccomp_setvarconst(c, static_cast<u32>(a), static_cast<i32>(w1)) || refuse(w, "%s", c->error);
    case OP_INTARRAY:
      if (static_cast<i32>(w1) <= 0 || w1 > 256) return refuse(w, "an array of %d elements", static_cast<i32>(w1));
      return piccomp_allocvar(c, static_cast<u32>(a), w1, 1) != INT_MIN || refuse(w, "%s", c->error);
    case OP_SWITCH: return put(w, PICOP_SWITCH);
    case OP_CASE: {
      i32 value = static_cast<i32>(w1);
      if (value < 0 || value > 255) {
        dbg_printf_i("case value %d!!\n", value);
        return refuse(w, "case value %d is not from 0 to 255", value);
      }
      // The offset is in the third word, hence at + 2: a case at word 30 with w2 = 8 jumps to word
      // 40. addjump reads outlen after the two bytes are out, so it gets the operand's place.
      return put2(w, PICOP_CASE, static_cast<u32>(value)) && addjump(w, c->outlen, at + 2 + w2) && putw(w, 0);
    }
    case OP_DEFAULT:
      // The controller stops at a default marker met in normal flow.
      if (w.prevop != OP_SWITCH && w.prevop != OP_JUMP) return refuse(w, "a case body runs into default");
      return put(w, PICOP_DEFAULT);
    case OP_ENDSWITCH: return put(w, PICOP_ENDSWITCH);
    case OP_JUMP: {
      u32 target = at + 1 + w1;
      // A jump to itself counts as backward: its own output position is already recorded, and d
      // becomes 2.
      if (target <= at) return jumpback(w, w.outpos[target]);
      return put(w, PICOP_JMPFWD) && addjump(w, c->outlen, target) && putw(w, 0);
    }
    case OP_PUSH:
    case OP_PUSHA: {
      i32 v = op == OP_PUSH ? static_cast<i32>(w1) : a;
      if (!fits16(v)) return refuse(w, "the constant %d does not fit 16 bits", v);
      // Negative values take the word form: -1 becomes FFFF, which is not below 256.
      u32 u = static_cast<u32>(v) & 0xFFFF;
      if (u < 256) return put2(w, PICOP_PUSHB, u);
      return put(w, PICOP_PUSHW) && putw(w, u);
    }
    case OP_OPER2: return operator2(w, static_cast<u32>(a) & 0xFFFF);
    case OP_OPER: return operator1(w, static_cast<u32>(a) & 0xFF);
    case OP_PUSHV:
      if (!var(w, static_cast<u32>(a), &b, &sfr)) return false;
      return put2(w, sfr ? PICOP_PUSHSFR : PICOP_PUSHVAR, b);
    case OP_POP:
    case OP_FPOP:
      if (!var(w, static_cast<u32>(a), &b, &sfr)) return false;
      return put2(w, sfr ? PICOP_POPSFR : PICOP_POPVAR, b);
    case OP_PUSHVIDX: return plain(w, static_cast<u32>(a), &b) && put2(w, PICOP_PUSHIDX, b);
    case OP_POPVIDX: return plain(w, static_cast<u32>(a), &b) && put2(w, PICOP_POPIDX, b);
    case OP_LOOPK: return loop(w, static_cast<u32>(a), static_cast<i32>(w1), at + 2 + w2, true);
    case OP_LOOPV: return loop(w, static_cast<u32>(a), static_cast<i32>(w1), at + 2 + w2, false);
    case OP_INC: return plain(w, static_cast<u32>(a), &b) && put2(w, PICOP_INC, b);
    case OP_DEC: return plain(w, static_cast<u32>(a), &b) && put2(w, PICOP_DEC, b);
    case OP_SETMV:
    case OP_SETMV2: return setparam(w, w1, a, K_VAR);
    case OP_SETMVIDX: return setparam(w, w1, a, K_ARRAY);
    case OP_SETIDX0V: return plain(w, static_cast<u32>(a), &b) && put2(w, PICOP_IDXVAR, b);
    case OP_COPY:
    case OP_COPY2: return copy(w, static_cast<u32>(a), w1);
    case OP_SETIDX0:
      if (a < 0 || a > 255) {
        dbg_printf_i("arrayindex %d!\n", a);
        return refuse(w, "an array index of %d", a);
      }
      // Remembered so that an OP_SETVIDX right behind can take these two bytes back.
      c->lastidxpos = c->outlen;
      c->lastidxvalue = a;
      return put2(w, PICOP_IDXB, static_cast<u32>(a));
    case OP_PTEXT: {
      u32 k = w1 & 0xFFFF;
      if (k >= 16) return refuse(w, "parameter %d", static_cast<i32>(k));
      // The text stays in the VM code from the third word on; textbuiltin reads it from there when
      // the call comes.
      w.params[k] = {0, K_TEXT, at + 2, static_cast<u32>(a)};
      return true;
    }
    case OP_PVAR: {
      if (w1 >= 16) return refuse(w, "parameter %d", static_cast<i32>(w1));
      // Slots 0 and 1 wait for the builtin call. From 2 on, the value is stored by an instruction
      // right away and numbered from 0, so parameter 3 becomes formatted value 1.
      if (w1 < 2) {
        w.params[w1] = {a, K_VAR, 0, 0};
        return true;
      }
      if (w1 - 2 >= PICVM_FCTVARS) return refuse(w, "more than %d formatted values", static_cast<i32>(PICVM_FCTVARS));
      return plain(w, static_cast<u32>(a), &b) && put3(w, PICOP_SETFCTVAR, w1 - 2, b);
    }
    case OP_BUILTIN:
      if (a == VMFN_STRCPY || a == VMFN_SPRINTF) return textbuiltin(w, a);
      return refuse(w, "%s has no controller form", vmop_builtinname(a) != nullptr ? vmop_builtinname(a) : "builtin");
    case OP_POPP:
      // Same numbering as OP_PVAR: parameter 2 is formatted value 0, and 0 and 1 have no such
      // value.
      if (a < 2 || a - 2 >= static_cast<i32>(PICVM_FCTVARS)) {
        dbg_printf_i("pop builtinfctvar[%d]!!\n", a);
        return refuse(w, "a formatted value %d", a);
      }
      return put2(w, PICOP_POPFCTVAR, static_cast<u32>(a - 2));
    case OP_PUSHARR: return plain(w, static_cast<u32>(a), &b) && put2(w, PICOP_PUSHVARPOP, b);
    case OP_PUSHCONST:
      // The array number is resolved in finish, so the array may be declared after this use.
      return put(w, PICOP_PUSHCONSTPOP) && addfix(w, c->outlen, static_cast<u32>(a), PICFIX_CONSTARRAY) && putw(w, 0);
    case OP_SETVIDX: {
      i32 value = static_cast<i32>(w1);
      if (!fits16(value)) return refuse(w, "the constant %d does not fit 16 bits", value);
      u32 u = static_cast<u32>(value) & 0xFFFF;
      if (!plain(w, static_cast<u32>(a), &b)) return false;
      // Holds only when the index instruction was the last thing put. The ~0u test is needed
      // because ~0u + 2 wraps to 1 and would match an output of one byte.
      if (c->lastidxpos != ~0u && c->lastidxpos + 2 == c->outlen) {
        // The index is known: a plain store into that element.
        c->outlen -= 2;
        // The remembered index is spent, so that no later store takes back two bytes for it again.
        c->lastidxpos = ~0u;
        // An array at variable 12 with index 3 gives variable 15.
        u32 v = (b + static_cast<u32>(c->lastidxvalue)) & 0xFF;
        if (u < 256) return put3(w, PICOP_SETVARB, v, u);
        return put2(w, PICOP_SETVARW, v) && putw(w, u);
      }
      if (u < 256) return put3(w, PICOP_SETIDXB, b, u);
      return put2(w, PICOP_SETIDXW, b) && putw(w, u);
    }
    case OP_IF: {
      u32 target = at + 1 + w1;
      // The end of the code is a valid target. The distance goes through a fixup instead of a
      // pending jump, but finish computes it the same way.
      if (target <= at || target > w.count) return refuse(w, "an if that jumps back");
      return put(w, PICOP_IF) && addfix(w, c->outlen, target, PICFIX_REL) && putw(w, 0);
    }
    case OP_FSETV: {
      u32 d = 0, s = 0;
      bool ssfr = false;
      if (!plain(w, static_cast<u32>(a), &d) || !var(w, w1, &s, &ssfr)) return false;
      if (ssfr) {
        dbg_print("set func var to sfr!!\n");
        return refuse(w, "a function variable set from a register");
      }
      return put3(w, PICOP_SETVARVAR, d, s);
    }
    case OP_CONSTARR:
      if (c->constcount >= PICCOMP_MAXCONSTS)
        return refuse(w, "more than %d constant arrays", static_cast<i32>(PICCOMP_MAXCONSTS));
      // w1 is an absolute word position, not an offset, and must lie behind this declaration.
      if (w1 <= w.word || w1 >= w.count) return refuse(w, "constant array %d outside the code", a);
      // Pairs of array number and word position. finish searches them by number, and the first
      // match wins.
      c->constpos[2 * c->constcount] = static_cast<u32>(a);
      c->constpos[2 * c->constcount + 1] = w1;
      c->constcount++;
      return true;
    case OP_SETMCONST: return setparam(w, w1, a, K_CONSTARRAY);
    default: {
      const vmopinfo* info = vmop_info(op);
      dbg_printf_ii("error picusb translatecode %d at %x\n", static_cast<i16>(op), static_cast<i32>(at));
      return refuse(w, "%s has no controller form", info != nullptr ? info->name : "code");
    }
  }
}

bool finish(work& w) {
  piccomp* c = w.c;
  for (u32 i = 0; i < w.njumps; i++) {
    const pending& j = w.jumps[i];
    // Counted from the byte after the operand: an operand at 50 and a target at 80 give 28.
    patch(c, j.outpos, w.outpos[j.target] - (j.outpos + 2));
  }
  for (u32 i = 0; i < c->fixupcount; i++) {
    const picfixup& f = c->fixups[i];
    u32 vmpos = f.vmpos;
    if (f.kind == PICFIX_CONSTARRAY) {
      u32 k = 0;
      while (k < c->constcount && c->constpos[2 * k] != vmpos) k++;
      if (k == c->constcount) {
        w.word = NOWORD;
        return refuse(w, "constant array %d is not declared", static_cast<i32>(vmpos));
      }
      vmpos = c->constpos[2 * k + 1];
    }
    u32 pos = w.outpos[vmpos];
    // Relative fixups get a distance, constant arrays their position from the start of the image,
    // the same form constaddr writes for an absolute address.
    patch(c, f.outpos, f.kind == PICFIX_REL ? pos - f.outpos - 2 : pos);
  }
  return true;
}

}  // namespace

// Runs the pass and then finish; false means error holds the reason. The caller must have set
// program, mem, out and outcap in c. The four tables allocated here live for this call only and
// are freed on success and failure alike.
bool piccomp_translate(piccomp* c, u8 quiet) {
  programctx* p = c->program;
  work w{};
  w.c = c;
  w.code = p->code;
  w.count = p->codecount;
  w.progjump = ~0u;
  // Bytes of FF make each entry ~0u, the mark for a body not yet declared.
  memset(w.programs, 0xFF, sizeof(w.programs));
  for (param& pa : w.params) pa.kind = K_NONE;
  c->outlen = 0;
  c->codelen = 0;
  c->fixupcount = 0;
  c->lastidxpos = ~0u;
  c->error[0] = 0;
  c->errorfile[0] = 0;
  c->errorline = 0;
  c->errorat = 0;
  memory* m = c->mem;
  w.outpos = static_cast<u32*>(memory_alloc(m, (w.count + 1) * 4));
  w.jumps = static_cast<pending*>(memory_alloc(m, PICCOMP_MAXJUMPS * sizeof(pending)));
  c->fixups = static_cast<picfixup*>(memory_alloc(m, PICCOMP_MAXFIXUPS * sizeof(picfixup)));
  c->constpos = static_cast<u32*>(memory_alloc(m, PICCOMP_MAXCONSTS * 8));
  c->constcount = 0;
  bool ok = w.outpos != nullptr && w.jumps != nullptr && c->fixups != nullptr && c->constpos != nullptr;
  if (!ok) refuse(w, "out of memory");
  bool raw = false;
  u32 words = 0;
  for (u32 i = 0; ok && i < w.count;) {
    // Recorded before the instruction is translated, so it can be its own jump target. An op that
    // puts no bytes shares its position with the next one.
    w.outpos[i] = c->outlen;
    w.word = i;
    words++;
    // Begins with the word after OP_END and lasts to the end of the code. These words also count
    // as commands in the final debug line.
    if (raw) {
      // Constant data: every word as its low byte.
      ok = put(w, w.code[i]);
      i++;
      continue;
    }
    u32 n = vmop_length(w.code, i, w.count);
    if (n == 0) {
      dbg_printf_ii("error picusb translatecode %d at %x\n", static_cast<i16>(vmop_op(w.code[i])), static_cast<i32>(i));
      ok = refuse(w, "a code word without an instruction");
      break;
    }
    // Operand words get the start of their instruction, so no entry of outpos is left unset when
    // finish reads it.
    for (u32 k = 1; k < n; k++) w.outpos[i + k] = c->outlen;
    u32 op = vmop_op(w.code[i]);
    ok = translate(w, n);
    raw = op == OP_END;
    w.prevop = op;
    i += n;
  }
  if (ok) {
    w.outpos[w.count] = c->outlen;
    w.word = NOWORD;
    // Only OP_END sets codelen, and it is at least 1 afterwards because the end op is counted.
    if (c->codelen == 0) ok = refuse(w, "the main program has no end");
  }
  if (ok) ok = finish(w);
  if (ok && !quiet)
    dbg_printf_iiii("compiled: %d commands, %d bytes total, %d bytes code, %d vars\n", static_cast<i32>(words),
                    static_cast<i32>(c->outlen), static_cast<i32>(c->codelen), static_cast<i32>(c->nextvar));
  if (!ok) dbg_printf_s("piccomp: %s\n", c->error);
  if (w.outpos != nullptr) memory_free(m, w.outpos);
  if (w.jumps != nullptr) memory_free(m, w.jumps);
  if (c->fixups != nullptr) memory_free(m, c->fixups);
  if (c->constpos != nullptr) memory_free(m, c->constpos);
  // Cleared so that the context keeps no pointers to freed memory.
  c->fixups = nullptr;
  c->constpos = nullptr;
  return ok;
}
