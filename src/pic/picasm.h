// picasm: the realtime-code assembler. A block of the controller's small
// register-machine language (between "#asm NAME" and "#endasm" in a
// controller program) becomes script source: a variable array NAME_vars, a
// constant program array NAME_prg of ASM_ codes and the macro start(NAME).
// The controller runs such code itself; nothing here runs it.
//
// One statement per line; a line holding ":" is a label and nothing else.
// Constants are shared per value; names that are neither declared nor a
// register become variables on first use.
#pragma once
#include "runtime/types.h"

struct strbuf;

enum : u32 {
  PICASM_STATEMENTS = 160,  // labels, declarations and instructions of a block
  PICASM_SYMBOLS = 96,      // constants and implied variables of a block
  PICASM_LINEMAX = 1023,
};

// The "#define ASM_..." lines every controller program starts with.
void piccomp_asmdefines(strbuf* out);
// Assembles body for chip (1 or 2: its register addresses) and appends the
// source text. False, with one log line, for a block beyond the limits above
// or whose offsets or slots do not fit a byte.
bool piccomp_realtimecode(u32 chip, const char* name, const char* body, strbuf* source);
// The number after the first comma (decimal, or hexadecimal after "0x"); 0
// without a comma.
i32 piccomp_asmnumber(const char* text);
// The controller register of a name ("porta", ...) on chip; 0 for none.
u32 picsfr_addr(u32 chip, u32 vmvar);
// VM variable number of a register name among the first 15; -1 for none.
i32 picsfr_find(const char* name);
