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

enum : u32 { VMOP_COUNT = 170 };

// What the interpreter does with an opcode.
enum : u8 {
  VMOP_RUNS = 0,
  VMOP_STOP = 1,  // error stop: logged, the program's end requested
  VMOP_LOG = 2,   // logs "vm code %d" and goes on
};

// Word count rules.
enum : u8 {
  VMOP_FIXED = 0,   // words
  VMOP_PARAMS = 1,  // words + A (op 5: A variable words follow)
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
  VMF_BRANCH,    // the next instruction or the target of its last offset (ops 49, 85, 98)
  VMF_JUMP,      // the target of its offset (op 28)
  VMF_END,       // the run returns (ops 12, 31, 164; error stops)
  VMF_SWITCH,    // the body of one of the labels that follow (op 24)
  VMF_CALL,      // the target, then the next instruction after its return (op 166)
  VMF_RETURN,    // the position it pops (op 167)
  VMF_CONTEXT,   // past its body, which runs on stacks of its own (op 13)
  VMF_CALLBACK,  // the next instruction; the body runs on stacks of its own (op 5)
};

// Values an instruction leaves where the table cannot say: the host's
// handler decides (ops 40, 165, 169; it pops its arguments and pushes one
// result), or op 156's value function A does (vmop_valuestack).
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
  // the lister prints more (op 5 once per parameter; ops 25 and 26 list2 for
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
// Listing texts of op 72 (builtin statements) and op 156 (value functions):
// NULL for numbers without one (the lister then prints "builtin fct %d" or
// "call??").
const char* vmop_builtinname(i32 n);
const char* vmop_valuename(i32 n);
// What value function n of op 156 takes from the stack and leaves: strlen,
// abs and atoi replace the top, charat takes the index and replaces the text
// under it, numbers without a function touch nothing.
void vmop_valuestack(i32 n, u32* pops, u32* pushes);

// The operators of ops 39 and 30 on signed 32-bit integers, computed unsigned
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
