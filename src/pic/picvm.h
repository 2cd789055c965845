// picvm: runs a controller byte-code image on the PC as the lamp controller
// would: variables, expression and call stacks, the array index, function
// variables, the main program and one started program with their sleep
// counters. The I2C bus goes to a callback; registers, save and the timer go
// to optional hooks (without them register reads leave values as they were
// and writes do nothing). Realtime code is not modelled (no-ops); the signal
// generator and the analog function are faults.
//
// Any number of instances per process. An image is outside input: every
// variable number, stack, call stack, function variable, program counter
// and constant address is checked, and a fault stops this instance only,
// with one log line "vm error at %x: %d".
#pragma once
#include "pic/picbytecode.h"
#include "runtime/types.h"

struct memory;

enum : u32 {
  PICVM_CODESIZE = 0x10000,
  PICVM_VARS = 256,  // a one-byte variable number cannot leave it
  PICVM_STACK = 16,
  PICVM_CALLS = 8,
  PICVM_FCTVARS = 12,
  PICVM_TEXTMAX = 64,  // bytes a text operation writes, its NUL included
  // Instructions a program may run without its sleep counter going above 0
  // (a started program) or within one run (main) before it counts as hung.
  PICVM_MAXSTEPS = 1000000,
};

// Callback codes of the I2C bus.
enum : u32 { PICVM_I2CSTART = 1, PICVM_I2CSTOP = 2, PICVM_I2CWRITE = 3 };

// Why an instance stopped.
enum : u32 {
  PICVM_OK = 0,
  PICVM_ERR_OPCODE,   // no instruction, or one not modelled
  PICVM_ERR_DEFAULT,  // a default marker in normal flow
  PICVM_ERR_SWITCH,   // a switch scan met no marker
  PICVM_ERR_STACK,    // expression stack over- or underflow
  PICVM_ERR_CALLS,    // call stack over- or underflow
  PICVM_ERR_FCTVAR,   // function variable number
  PICVM_ERR_PC,       // program counter outside the image
  PICVM_ERR_ADDRESS,  // constant data outside the code buffer
  PICVM_ERR_HUNG,     // ran PICVM_MAXSTEPS without sleeping
  PICVM_ERR_MEMORY,   // no code buffer
};

// Load flags.
enum : u32 { PICVM_NOCLOCKVARS = 1 };  // leave variables 2-4 at 0

typedef void (*picvm_callbackfn)(void* ctx, u32 code, u8 byte);
typedef u64 (*picvm_clockfn)(void* ctx);  // milliseconds

struct picvmhooks {
  u8 (*sfrread)(void* ctx, u32 addr);  // addr 0xE00-0xFFF
  void (*sfrwrite)(void* ctx, u32 addr, u8 value);
  void (*save)(void* ctx, const i16* vars);  // opcode 0x52
  void* ctx;
};

struct picprog {
  u32 pc;     // offset into the code buffer
  i32 sleep;  // milliseconds, kept within 16 signed bits
  u32 depth;
  u16 calls[PICVM_CALLS];
  u8 active;
};

struct picvm {
  memory* mem;
  u8* code;  // PICVM_CODESIZE and a slack of zeros, so operand fetches stay inside
  u32 chip;
  u32 base;
  u32 end;          // base + image length: the program counter stays below it
  picprog prog[2];  // main, started program
  u32 cur;          // the program running
  i16 vars[PICVM_VARS];
  i16 stack[PICVM_STACK];
  u32 sp;
  i16 fctvars[PICVM_FCTVARS];
  u8 index;
  i32 elapsed;  // milliseconds not yet charged to the counters
  u64 lasttick;
  u8 ticked;
  u8 trace;  // one line per instruction
  u32 steps;
  u32 maxsteps;  // PICVM_MAXSTEPS after init
  u32 error;     // PICVM_OK while it runs
  u32 errpc;     // image offset of the failing instruction
  picvm_callbackfn callback;
  void* callbackctx;
  picvm_clockfn clock;  // NULL: the system's millisecond tick
  void* clockctx;
  picvmhooks hooks;
};

void picvm_init(picvm* vm, memory* m);
void picvm_free(picvm* vm);  // drops the code buffer
void picvm_setcallback(picvm* vm, picvm_callbackfn fn, void* ctx);
void picvm_setclock(picvm* vm, picvm_clockfn fn, void* ctx);
void picvm_sethooks(picvm* vm, const picvmhooks* hooks);
// Prepares a run of image on chip 1 or 2: variables zeroed, variable 2-4 the
// local hour + 1 (24 wraps to 0), minute and second unless flags say not.
// False for an unknown chip, an image that does not fit above the load
// address, or no memory.
bool picvm_load(picvm* vm, u32 chip, const u8* image, u32 len, u32 flags);
// Runs what is due; returns the milliseconds until a program is due again
// (0 or more), or -1 once the instance has stopped on a fault.
i32 picvm_schedule(picvm* vm);
// Runs the current program until it sleeps, yields, ends or faults.
void picvm_run(picvm* vm);
