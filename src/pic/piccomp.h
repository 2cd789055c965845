// piccomp: the controller compiler. It does not parse script itself: the
// script compiler turns the source (after a prelude that declares the
// controller's builtin functions and registers) into code words in a program
// context, and the translator turns those words one by one into controller
// byte code. Realtime-code blocks ("#asm NAME" ... "#endasm") are assembled
// into script source first.
//
// The translator refuses what the controller cannot run as the source says:
// a construct without a controller form, a value that does not fit its
// operand, an output, a jump table or a fixup table that would overflow. A
// refusal is a failed compilation with a message, never a short image.
//
// The compiler's record is reached from the lamp device record (which owns
// the program context); everything it allocates comes from its memory.
#pragma once
#include "runtime/types.h"
#include "script/vm/programctx.h"

struct strbuf;
struct memory;

enum : u32 {
  PICCOMP_SFRS = 26,        // registers the prelude declares, VM variables 0-25
  PICCOMP_MAXVARMAP = 512,  // variable map records
  PICCOMP_MAXFIXUPS = 1024,
  PICCOMP_MAXJUMPS = 4096,   // pending forward jumps
  PICCOMP_MAXCONSTS = 256,   // constant arrays
  PICCOMP_MAXPROGRAMS = 64,  // program contexts and functions
  PICCOMP_MAXTEXT = 999,     // characters of a strcpy or sprintf text
  PICCOMP_LINEMAX = 4096,
};

// The prelude's functions (methods of its class "functions"), numbered by
// their place in its list: the method numbers of op 4. The prelude's text
// (piccomp.cpp) lists them in this order.
enum : i32 {
  PICFN_SLEEP = 0,
  PICFN_I2CINIT = 1,
  PICFN_SETPWM = 2,
  PICFN_I2CSTART = 3,
  PICFN_I2CSTOP = 4,
  PICFN_I2CWRITE = 5,
  PICFN_I2CWRITECONST = 6,
  PICFN_I2CWRITEBYTES = 7,
  PICFN_ADDRESSOF = 8,
  PICFN_RUNREALTIMECODE = 9,
  PICFN_STOPREALTIMECODE = 10,
  PICFN_SAVE = 11,
  PICFN_SETTIMER = 12,
  PICFN_I2C2INIT = 13,
  PICFN_I2C2START = 14,
  PICFN_I2C2STOP = 15,
  PICFN_I2C2WRITE = 16,
  PICFN_STARTSIGNALGENERATOR = 17,
  PICFN_STOPSIGNALGENERATOR = 18,
  PICFN_STARTRTANALOG = 19,
  PICFN_STOPRTANALOG = 20,
  PICFN_SSD1306SHOWLINE = 21,
  PICFN_SSD1306SHOWIMAGE = 22,
  PICFN_COUNT
};

// One VM variable's controller variables: picvar is negative for a register
// (VM number - register count), else the first of size numbers.
struct picvarmap {
  u32 vmvar;
  i32 picvar;
  u32 size;
};

enum : u8 { PICFIX_REL = 0, PICFIX_ABS = 1, PICFIX_CONSTARRAY = 2 };

struct picfixup {
  u32 outpos;  // the 16-bit operand
  u32 vmpos;   // VM word, or for PICFIX_CONSTARRAY the constant array number
  u8 kind;
};

struct piccomp {
  memory* mem;
  programctx* program;
  u32 chip;
  u8* out;
  u32 outcap;
  u32 outlen;
  u32 codelen;  // bytes up to and including the main program's end
  u32 sfrcount;
  picvarmap* vars;  // PICCOMP_MAXVARMAP records, on first use
  u32 varcount;
  u32 nextvar;
  u32* constpos;  // pairs: constant array number, VM word of its data
  u32 constcount;
  picfixup* fixups;
  u32 fixupcount;
  u32 lastidxpos;  // output position of the last PICOP_IDXB, ~0 when none
  i32 lastidxvalue;
  // Options of the script compilation.
  u8 strict;
  const char* includedir;
  const char* sourcename;
  // The first refusal of the last compilation; "" when there was none. One
  // that has a source line names its file and line ("FILE:LINE: what"),
  // also kept apart (what from error + errorat); errorline 0 when none.
  char error[160];
  char errorfile[96];
  u32 errorline;
  u32 errorat;
};

void piccomp_init(piccomp* c, memory* m, programctx* program);
void piccomp_free(piccomp* c);  // the tables; the program context is the owner's

// The whole pipeline: *outlen is the output's capacity on entry and the
// image length on return. True only when the source compiled and every
// code word was translated.
bool piccomp_compile(piccomp* c, const char* source, u8* out, u32* outlen, u32 chip, strbuf* complist, strbuf* bclist,
                     strbuf* vmlist, u8 quiet);
// Translates the program context's code words into c->out (c->outcap bytes).
bool piccomp_translate(piccomp* c, u8 quiet);
// Emits the store of a constant into a VM variable.
bool piccomp_setvarconst(piccomp* c, u32 vmvar, i32 value);
// The controller variable of a VM variable (negative for a register),
// allocated on first use; INT32_MIN when the map or the variables ran out.
i32 piccomp_picvar(piccomp* c, u32 vmvar);
i32 piccomp_allocvar(piccomp* c, u32 vmvar, u32 size, u8 replace);
u32 piccomp_sfraddr(piccomp* c, i32 picvar);  // 0 for a plain variable or another chip
const char* piccomp_prelude();
bool piccomp_compileprelude(piccomp* c);
// The output image, one line per instruction.
void piccomp_listing(piccomp* c, strbuf* out);
