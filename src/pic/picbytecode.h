// picbytecode: the lamp controller's byte code. One opcode byte, then byte
// or little-endian 16-bit operands. An image runs from offset 0 to its
// "program end" (0x36); constant data follows. Constant addresses are
// offsets from the image start; jump and call targets are relative to the
// instruction, each form from its own point (picop_target).
//
// The one table of instructions: the interpreter, the listing and the
// translator all read it, so a code is described once.
#pragma once
#include "runtime/types.h"

// Load addresses of an image in the controller's flash.
enum : u32 { PICVM_BASE14K50 = 0x2800, PICVM_BASE46J50 = 0x3800 };

// Operand layouts. v variable, s register byte (page 0xF, or 0xE for 0x15),
// b byte, w 16-bit, n function variable, o8/o16 offsets, t NUL-ended text.
enum : u8 {
  PICK_OPERATOR = 1,  // no operands, an operator on the stack
  PICK_NONE,          // no operands
  PICK_V,             // v
  PICK_VV,            // v v
  PICK_VS,            // v s
  PICK_SV,            // s v
  PICK_SB,            // s b
  PICK_VW,            // v w
  PICK_VB,            // v b
  PICK_NV,            // n v
  PICK_N,             // n
  PICK_W,             // w
  PICK_B,             // b
  PICK_PUSHW,         // w, listed twice
  PICK_PUSHB,         // b, listed twice
  PICK_S,             // s
  PICK_LOOPVV16,      // v vl o16
  PICK_LOOPVV8,       // v vl o8
  PICK_LOOPVB16,      // v b o16
  PICK_LOOPVW8,       // v w o8
  PICK_LOOPVB8,       // v b o8
  PICK_FWD16,         // o16 forward from P + 3
  PICK_BACK16,        // o16 back from P + 3
  PICK_BACK16P2,      // o16 back from P + 2
  PICK_BACK8,         // o8 back from P + 2
  PICK_CASE,          // b o16, forward from P + 4
  PICK_BV,            // b v
  PICK_WVV,           // w v v
  PICK_WBV,           // w b v
  PICK_WB,            // w b
  PICK_WV,            // w v
  PICK_VT,            // v t
  PICK_BBB,           // b b b
};

struct picopinfo {
  u8 len;  // bytes with the opcode; 0: 2 + the text and its NUL
  u8 kind;
  const char* text;  // listing text; operators: the symbol
};

// The opcodes, the only place an opcode byte is written. What each does is
// said once, beside its row of the table (picbytecode.cpp).
enum : u8 {
  PICOP_SHL = 0x01,
  PICOP_SHR = 0x02,
  PICOP_GE = 0x03,
  PICOP_LE = 0x04,
  PICOP_EQ = 0x05,
  PICOP_NE = 0x06,
  PICOP_GT = 0x07,
  PICOP_LT = 0x08,
  PICOP_MOD = 0x09,
  PICOP_BITOR = 0x0A,
  PICOP_BITAND = 0x0B,
  PICOP_DIV = 0x0C,
  PICOP_MUL = 0x0D,
  PICOP_SUB = 0x0E,
  PICOP_ADD = 0x0F,
  PICOP_SETVAR0 = 0x10,
  PICOP_SETVARVAR = 0x11,
  PICOP_SETVARSFR = 0x12,
  PICOP_SETSFRVAR = 0x13,
  PICOP_SETSFR = 0x14,
  PICOP_SETSFRE = 0x15,
  PICOP_SETVARW = 0x16,
  PICOP_SETVARB = 0x17,
  PICOP_SETIDXB = 0x18,
  PICOP_SETIDXW = 0x19,
  PICOP_SETFCTVAR = 0x1A,
  PICOP_INC = 0x1B,
  PICOP_DEC = 0x1C,
  PICOP_PUSHVARPOP = 0x1D,
  PICOP_PUSHCONSTPOP = 0x1E,
  PICOP_PUSHW = 0x1F,
  PICOP_PUSHB = 0x20,
  PICOP_PUSHVAR = 0x21,
  PICOP_PUSHSFR = 0x22,
  PICOP_PUSHIDX = 0x23,
  PICOP_POPVAR = 0x24,
  PICOP_POPSFR = 0x25,
  PICOP_POPIDX = 0x26,
  PICOP_POPFCTVAR = 0x27,
  PICOP_IDXVAR = 0x28,
  PICOP_IDXB = 0x29,
  PICOP_LOOPVV16 = 0x2A,
  PICOP_LOOPVV8 = 0x2B,
  PICOP_LOOPVB16 = 0x2C,
  PICOP_LOOPVW8 = 0x2D,
  PICOP_LOOPVB8 = 0x2E,
  PICOP_IF = 0x2F,
  PICOP_CALL16 = 0x30,
  PICOP_CALL8 = 0x31,
  PICOP_RET = 0x32,
  PICOP_JMPFWD = 0x33,
  PICOP_JMPBACK16 = 0x34,
  PICOP_JMPBACK8 = 0x35,
  PICOP_END = 0x36,
  PICOP_START = 0x37,
  PICOP_STARTEND = 0x38,
  PICOP_SWITCH = 0x39,
  PICOP_CASE = 0x3A,
  PICOP_ENDSWITCH = 0x3B,
  PICOP_DEFAULT = 0x3C,
  PICOP_I2CBYTESVAR = 0x3D,
  PICOP_I2CBYTESB = 0x3E,
  PICOP_I2CCONST = 0x3F,
  PICOP_I2CVAR = 0x40,
  PICOP_I2CB = 0x41,
  PICOP_I2CSTOP = 0x42,
  PICOP_I2CSTART = 0x43,
  PICOP_I2CINIT = 0x44,
  PICOP_SHOWLINE = 0x45,
  PICOP_SHOWIMAGE = 0x46,
  PICOP_RTCODE = 0x47,
  PICOP_RTSTOP = 0x48,
  PICOP_SIGGEN = 0x49,
  PICOP_SIGSTOP = 0x4A,
  PICOP_ANALOG = 0x4B,
  PICOP_ANALOGSTOP = 0x4C,
  PICOP_SLEEPW = 0x4D,
  PICOP_SLEEPB = 0x4E,
  PICOP_YIELD = 0x4F,
  PICOP_SPRINTF = 0x50,
  PICOP_STRCPY = 0x51,
  PICOP_SAVE = 0x52,
  PICOP_TIMER = 0x53,
  PICOP_AND = 0x54,
  PICOP_OR = 0x55,
  PICOP_COUNT,
  PICOP_FIRST = PICOP_SHL,
  PICOP_LAST = PICOP_OR,
};

// One row per code, 0 (no instruction) included.
extern const picopinfo PICOP_TABLE[PICOP_COUNT];

// NULL for a byte that is no instruction (0x00, 0x56-0xFF). Inline, like
// picop_target, so that the interpreter's jumps compile to their offsets.
inline const picopinfo* picop_info(u8 op) {
  if (op < PICOP_FIRST || op > PICOP_LAST) return nullptr;
  return &PICOP_TABLE[op];
}
// Length of the instruction at code[0] with at most avail bytes readable;
// 0 when it is no instruction or does not fit.
u32 picop_length(const u8* code, u32 avail);
// Absolute target offset of a jump, call, loop, if, case or start at offset
// p (code[0] its opcode); -1 for other instructions. May lie outside the
// image.
// The target of an instruction of operand layout kind at offset p; -1 for
// a layout without one.
inline i32 picop_targetkind(u8 kind, const u8* code, u32 p) {
  i32 at = static_cast<i32>(p);
  auto w16 = [](const u8* c) { return static_cast<i32>(static_cast<u32>(c[0]) | static_cast<u32>(c[1]) << 8); };
  switch (kind) {
    case PICK_LOOPVV16:
    case PICK_LOOPVB16: return at - w16(code + 3);
    case PICK_LOOPVV8:
    case PICK_LOOPVB8: return at - code[3];
    case PICK_LOOPVW8: return at - code[4];
    case PICK_FWD16: return at + 3 + w16(code + 1);
    case PICK_BACK16: return at + 3 - w16(code + 1);
    case PICK_BACK16P2: return at + 2 - w16(code + 1);
    case PICK_BACK8: return at + 2 - code[1];
    case PICK_CASE: return at + 4 + w16(code + 2);
    default: return -1;
  }
}

inline i32 picop_target(const u8* code, u32 p) {
  const picopinfo* info = picop_info(code[0]);
  return info != nullptr ? picop_targetkind(info->kind, code, p) : -1;
}
