// vmop: the instruction set of the script virtual machine as data. One row
// per opcode 0-169: its mnemonic, its word count rule, the role of A and of
// every operand word, its listing text, whether the interpreter runs it,
// stops with an error or only logs it, what it takes from and leaves on the
// stacks and where execution goes after it. The interpreter, the verifier, the
// lister, the compiler and the controller translator all read this table;
// no other file lists opcodes or their lengths.
//
// Word layout: opcode in bits 0-15, a signed A in bits 16-31. An O.M word
// holds the object in its high and the member in its low half. Inline text
// is UTF-16LE with a 0 unit, padded to whole words. Offsets count from the
// word that holds them.
#pragma once
#include "runtime/types.h"

// The opcodes, the only place an opcode number is written: OP_ and the
// mnemonic in capitals. Numbers the interpreter refuses or only logs keep
// their opN mnemonic; those the compiler, the lister or the controller
// translator write are named after their listing text.
enum : u32 {
  OP_NOP = 0,
  OP_DECLOBJ = 1,
  OP_CALL = 2,
  OP_CALLIDX = 3,
  OP_CALL0 = 4,
  OP_CALLBACK = 5,
  OP_OP6 = 6,
  OP_VARMEM = 7,
  OP_SETM = 8,
  OP_SETMIDX = 9,
  OP_SETMTEXT = 10,
  OP_SETMIDXTEXT = 11,
  OP_END = 12,
  OP_PROGRAM = 13,
  OP_START = 14,
  OP_CLEAR = 15,
  OP_SETTEXT = 16,
  OP_INTARRAY = 17,
  OP_DECLARR = 18,
  OP_SETTYPE = 19,
  OP_SETMM = 20,
  OP_SETMIDXM = 21,
  OP_PUSHM = 22,
  OP_PUSHMIDX = 23,
  OP_SWITCH = 24,
  OP_CASE = 25,
  OP_DEFAULT = 26,
  OP_ENDSWITCH = 27,
  OP_JUMP = 28,
  OP_PUSH = 29,
  OP_OPER2 = 30,
  OP_PROGEND = 31,
  OP_SETREG = 32,
  OP_SET = 33,
  OP_PUSHV = 34,
  OP_PUSHVIDX = 35,
  OP_OP36 = 36,
  OP_OP37 = 37,
  OP_PUSHCONSTADDR = 38,
  OP_OPER = 39,
  OP_CALLFN = 40,
  OP_POP = 41,
  OP_POPVIDX = 42,
  OP_POPVIDX2 = 43,
  OP_POPVIDX3 = 44,
  OP_SETVATEXT = 45,
  OP_VARARRAY = 46,
  OP_PUSHVA = 47,
  OP_POPVA = 48,
  OP_LOOPK = 49,
  OP_POPM = 50,
  OP_POPMIDX = 51,
  OP_INC = 52,
  OP_INCIDX = 53,
  OP_OP54 = 54,
  OP_OP55 = 55,
  OP_SETMV = 56,
  OP_SETMIDXV = 57,
  OP_SETMK = 58,
  OP_SETMIDXK = 59,
  OP_OP60 = 60,
  OP_OP61 = 61,
  OP_REFELEM = 62,
  OP_REFELEMIDX = 63,
  OP_SETMVIDX = 64,
  OP_SETIDX0V = 65,
  OP_PUSHELEM = 66,
  OP_COPY = 67,
  OP_SETIDX0 = 68,
  OP_PTEXT = 69,
  OP_PVAR = 70,
  OP_PVARPOP = 71,
  OP_BUILTIN = 72,
  OP_POPP = 73,
  OP_PUSHMARR = 74,
  OP_OP75 = 75,
  OP_OP76 = 76,
  OP_DECM = 77,
  OP_DECMIDX = 78,
  OP_PUSHARR = 79,
  OP_PUSHARR2 = 80,
  OP_OP81 = 81,
  OP_PUSHCONST = 82,
  OP_SETVIDX = 83,
  OP_PUSHBYTE = 84,
  OP_LOOPV = 85,
  OP_INCM = 86,
  OP_INCMIDX = 87,
  OP_REFOBJ = 88,
  OP_REFOBJIDX = 89,
  OP_OP90 = 90,
  OP_REFELEM2 = 91,
  OP_COPY2 = 92,
  OP_DEC = 93,
  OP_DECIDX = 94,
  OP_OP95 = 95,
  OP_OP96 = 96,
  OP_PUSHELEMBYTE = 97,
  OP_IF = 98,
  OP_SWAP = 99,
  OP_POPREG = 100,
  OP_OP101 = 101,
  OP_OP102 = 102,
  OP_OP103 = 103,
  OP_OP104 = 104,
  OP_OP105 = 105,
  OP_OP106 = 106,
  OP_OP107 = 107,
  OP_OP108 = 108,
  OP_OP109 = 109,
  OP_OP110 = 110,
  OP_INTARRAY2 = 111,
  OP_OP112 = 112,
  OP_OP113 = 113,
  OP_DECLOBJ2 = 114,
  OP_OP115 = 115,
  OP_OP116 = 116,
  OP_CONSTDATA = 117,
  OP_FUNCTION = 118,
  OP_FUNCEND = 119,
  OP_CALLFUNC = 120,
  OP_OP121 = 121,
  OP_OP122 = 122,
  OP_SETFOBJREF = 123,
  OP_SETFARRREF = 124,
  OP_DECLVAR = 125,
  OP_FPOP = 126,
  OP_PUSHTEXT = 127,
  OP_FSETV = 128,
  OP_SETREGV = 129,
  OP_PUSHOBJREF = 130,
  OP_PUSHA = 131,
  OP_PUSHOREF = 132,
  OP_PUSHOREFIDX = 133,
  OP_PVAR2 = 134,
  OP_FSET = 135,
  OP_PUSHREF = 136,
  OP_POPREF = 137,
  OP_POP2DM = 138,
  OP_CONSTARR = 139,
  OP_SETMCONST = 140,
  OP_OP141 = 141,
  OP_CLASSDEF = 142,
  OP_CLASSEND = 143,
  OP_INDECLOBJ = 144,
  OP_INSETTYPE = 145,
  OP_INSETMM = 146,
  OP_INSETM = 147,
  OP_INSETM2 = 148,
  OP_INCALL = 149,
  OP_INSETMV = 150,
  OP_DECLOWN = 151,
  OP_CALLOWN = 152,
  OP_CLASSINITEND = 153,
  OP_INPUSHM = 154,
  OP_INPOPM = 155,
  OP_VALFN = 156,
  OP_SETTEXT2 = 157,
  OP_PMEMBER = 158,
  OP_GETM = 159,
  OP_OP160 = 160,
  OP_SETMV2 = 161,
  OP_SETMIDXV2 = 162,
  OP_INSETREF = 163,
  OP_RETURN = 164,
  OP_CALLFNOBJ = 165,
  OP_GOSUB = 166,
  OP_RET = 167,
  OP_PUSHELEMM = 168,
  OP_CALLFNELEM = 169,
  VMOP_COUNT
};

// What the interpreter does with an opcode.
enum : u8 {
  VMOP_RUNS = 0,
  VMOP_STOP = 1,  // error stop: logged, the program's end requested
  VMOP_LOG = 2,   // logs "vm code %d" and goes on
};

// Word count rules.
enum : u8 {
  VMOP_FIXED = 0,   // words
  VMOP_PARAMS = 1,  // words + A (OP_CALLBACK: A variable words follow)
  VMOP_TEXT = 2,    // words + (2A + 5) div 4 words of inline text
};

// Roles of A (slot 0) and of the words W1-W3 (slots 1-3).
enum : u8 {
  VMR_NONE = 0,
  VMR_VAR,          // a global variable number
  VMR_VARLOW,       // a global variable number in the low 16 bits
  VMR_OM,           // object (high) and member (low)
  VMR_OBJ,          // an object number
  VMR_OBJCOUNT,     // object (high) and member count (low)
  VMR_OBJCLASS,     // object (high) and class (low)
  VMR_OBJMETHOD,    // object (high) and method (low)
  VMR_CLASSMETHOD,  // class (high) and method (low)
  VMR_TYPEMEMBER,   // variable type (high) and member (low)
  VMR_CLASS,        // a class number
  VMR_METHOD,       // a method number
  VMR_MEMBER,       // a member number
  VMR_REG,          // an index register, 0-9
  VMR_PARAM,        // a builtin-function variable, 0-15
  VMR_PARAMLOW,     // the same in the low 16 bits
  VMR_VALUE,        // a number taken as it is
  VMR_REL,          // an offset from the word that holds it
  VMR_ABS,          // an absolute word position
  VMR_CONST,        // a constant array number
  VMR_CONTEXT,      // a program context number
  VMR_TEXT,         // A: the length of the inline text that follows
  VMR_PARAMS,       // A: the number of variable words that follow
  VMR_OPER,         // A: operator characters, the first in the low byte
  VMR_FUNC,         // A: builtin statement or value function number
};

// Where execution goes after an instruction.
enum : u8 {
  VMF_NEXT = 0,  // the next instruction
  VMF_BRANCH,    // the next instruction or the target of its last offset (OP_LOOPK, OP_LOOPV, OP_IF)
  VMF_JUMP,      // the target of its offset (OP_JUMP)
  VMF_END,       // the run returns (OP_END, OP_PROGEND, OP_RETURN; error stops)
  VMF_SWITCH,    // the body of one of the labels that follow (OP_SWITCH)
  VMF_CALL,      // the target, then the next instruction after its return (OP_GOSUB)
  VMF_RETURN,    // the position it pops (OP_RET)
  VMF_CONTEXT,   // past its body, which runs on stacks of its own (OP_PROGRAM)
  VMF_CALLBACK,  // the next instruction; the body runs on stacks of its own (OP_CALLBACK)
};

// Values an instruction leaves where the table cannot say: the host's
// handler decides (OP_CALLFN, OP_CALLFNOBJ, OP_CALLFNELEM; it pops its arguments and pushes one
// result), or OP_VALFN's value function A does (vmop_valuestack).
enum : u8 { VMS_HOST = 0xFF, VMS_BYA = 0xFE };

struct vmopinfo {
  const char* name;  // mnemonic of the test assembler
  u8 words;
  u8 form;
  u8 cls;
  u8 pops;    // stack entries it takes (and needs)
  u8 pushes;  // entries it leaves after taking them, or VMS_HOST, VMS_BYA
  u8 flow;
  u8 role[4];
  // The listing text with its placeholders; list2 and list3 follow it where
  // the lister prints more (OP_CALLBACK once per parameter; OP_CASE and OP_DEFAULT list2 for
  // a next label, list3 for the last one).
  const char* list;
  const char* list2;
  const char* list3;
};

extern const vmopinfo vmop_table[VMOP_COUNT];

inline u32 vmop_op(u32 word) { return word & 0xFFFF; }
inline i32 vmop_a(u32 word) { return static_cast<i32>(word) >> 16; }

// The row of an opcode; NULL above 169.
inline const vmopinfo* vmop_info(u32 op) { return op < VMOP_COUNT ? &vmop_table[op] : nullptr; }
// Words of the instruction at pos (inline text and parameter words included);
// 0 when the opcode is above 169, A is negative where it counts words, or the
// instruction runs past end.
inline u32 vmop_length(const u32* code, u32 pos, u32 end) {
  if (pos >= end) return 0;
  u32 w = code[pos];
  const vmopinfo* r = vmop_info(vmop_op(w));
  if (r == nullptr) return 0;
  u64 n = r->words;
  i32 a = vmop_a(w);
  if (r->form != VMOP_FIXED) {
    if (a < 0) return 0;
    n += r->form == VMOP_PARAMS ? static_cast<u64>(a) : (2 * static_cast<u64>(a) + 5) / 4;
  }
  if (n > end - pos) return 0;
  return static_cast<u32>(n);
}
// The builtin statements of OP_BUILTIN (its A), the only place their numbers
// are written. 9 is listed ("atoi();") but no statement runs for it.
enum : i32 {
  VMFN_PRINTF = 1,
  VMFN_STRCPY = 2,
  VMFN_SPRINTF = 3,
  VMFN_STRCAT = 4,
  VMFN_ADDCHAR = 5,
  VMFN_PUTS = 6,
  VMFN_BENCHTIME = 7,
  VMFN_SETCHAR = 8,
  VMFN_ATOI = 9,
  VMFN_SUBSTRING = 10,
  VMFN_COUNT
};

// What a statement does with its arguments P[0] to P[15], for the compiler.
enum : u8 {
  VMFN_DEST = 1,       // writes into the variable P[0] refers to
  VMFN_TEXT0 = 2,      // reads P[0] as a text
  VMFN_TEXT1 = 4,      // reads P[1] as a text
  VMFN_MEMBERREF = 8,  // a member argument is passed by reference (OP_PMEMBER)
  VMFN_NUMBERS = 16,   // reads P[1] on as numbers
};

struct vmfninfo {
  const char* name;  // the statement's word; NULL: no statement
  const char* list;  // the lister's text
  u8 minargs, maxargs;
  u8 flags;
};

extern const vmfninfo vmfn_table[VMFN_COUNT];

// The value functions of OP_VALFN (its A). 3 and 4 are listed ("call strcat",
// "call addchar") but do nothing.
enum : i32 {
  VMVAL_STRLEN = 1,
  VMVAL_CHARAT = 2,
  VMVAL_STRCAT = 3,
  VMVAL_ADDCHAR = 4,
  VMVAL_ABS = 5,
  VMVAL_ATOI = 9,
  VMVAL_COUNT
};

struct vmvalinfo {
  const char* name;  // the function's word; NULL: none the compiler writes
  const char* list;  // the lister's text; NULL: "call??"
  u8 pops, pushes;   // the stack entries it takes and leaves
};

extern const vmvalinfo vmval_table[VMVAL_COUNT];

// The rows of those tables; NULL for numbers without one.
inline const vmfninfo* vmfn_info(i32 n) {
  return n > 0 && n < VMFN_COUNT && vmfn_table[n].list != nullptr ? &vmfn_table[n] : nullptr;
}
inline const vmvalinfo* vmval_info(i32 n) {
  return n > 0 && n < VMVAL_COUNT && vmval_table[n].list != nullptr ? &vmval_table[n] : nullptr;
}
// Listing texts of OP_BUILTIN (builtin statements) and OP_VALFN (value functions):
// NULL for numbers without one (the lister then prints "builtin fct %d" or
// "call??").
const char* vmop_builtinname(i32 n);
const char* vmop_valuename(i32 n);
// What value function n of OP_VALFN takes from the stack and leaves: strlen,
// abs and atoi replace the top, charat takes the index and replaces the text
// under it, numbers without a function touch nothing.
void vmop_valuestack(i32 n, u32* pops, u32* pushes);

// The operators of OP_OPER and OP_OPER2 on signed 32-bit integers, computed unsigned
// so that overflow wraps. Division and remainder by 0 leave a; INT_MIN / -1
// gives INT_MIN and INT_MIN % -1 gives 0; shifts take b & 31. *known is false
// for characters outside the tables (the result is then a).
inline i32 vmop_operator1(u32 c, i32 a, i32 b, bool* known) {
  u32 ua = static_cast<u32>(a), ub = static_cast<u32>(b);
  *known = true;
  switch (c) {
    case '+': return static_cast<i32>(ua + ub);
    case '-': return static_cast<i32>(ua - ub);
    case '*': return static_cast<i32>(ua * ub);
    case '/':
      if (b == 0) return a;
      if (b == -1) return static_cast<i32>(0u - ua);
      return a / b;
    case '%':
      if (b == 0) return a;
      if (b == -1) return 0;
      return a % b;
    case '&': return static_cast<i32>(ua & ub);
    case '|': return static_cast<i32>(ua | ub);
    case '<': return a < b ? 1 : 0;
    case '>': return a > b ? 1 : 0;
    default: *known = false; return a;
  }
}

inline i32 vmop_operator2(u32 pair, i32 a, i32 b, bool* known) {
  *known = true;
  switch (pair) {
    case 0x3D3C: return a <= b ? 1 : 0;
    case 0x3D3E: return a >= b ? 1 : 0;
    case 0x3D3D: return a == b ? 1 : 0;
    case 0x3D21: return a != b ? 1 : 0;
    case 0x3C3C: return static_cast<i32>(static_cast<u32>(a) << (static_cast<u32>(b) & 31));
    case 0x3E3E: return a >> (static_cast<u32>(b) & 31);
    case 0x2626: return (a != 0 && b != 0) ? 1 : 0;
    case 0x7C7C: return (a != 0 || b != 0) ? 1 : 0;
    default: *known = false; return a;
  }
}
