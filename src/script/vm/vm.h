// vm: the script virtual machine over a programctx: the verifier, the
// interpreter, the entry points through which a host starts and continues a
// program, its program contexts and callbacks, and the runtime library
// (builtin statements, value functions, array functions, program loading and
// the host's variable setters).
//
// Code words are outside input. vm_verify walks them once with the opcode
// table; the entry points run nothing it refused. What cannot be proven at
// load (stack depth, array and object indices, globals not yet reserved,
// constant arrays not yet declared) is checked as it runs. Every failed check
// takes one fault path: one log line, the context marked faulted (every later
// run returns at once) and the end of the program requested ("error vm").
#pragma once
#include "runtime/types.h"
#include "script/vm/programctx.h"

// Builtin-handler request codes.
enum : u32 { VMREQ_CREATE = 1, VMREQ_CALL = 2, VMREQ_CALLBACK = 5, VMREQ_FUNCTION = 6, VMREQ_VALUE = 40 };

// The largest element count a growing array or object array reaches.
enum : u32 { VM_MAXELEMENTS = 1u << 24 };

// ---- verifier ---------------------------------------------------------------
// Checks the code of p (codecount words, or its capacity for loaded code with
// count 0) and records what it accepted; false, with one log line giving the
// reason and position, for a program that must not run.
bool vm_verify(programctx* p);
// True when p's code is the one vm_verify accepted (verifying it first when
// it is not); false marks p faulted and requests the end of the program.
bool vm_ready(programctx* p);

// ---- interpreter --------------------------------------------------------------
// The interpreter's handlers beyond the opcodes 0-169: a common run of
// instructions that runs as one. "Operator" is an OP_OPER or OP_OPER2 whose
// operator the interpreter knows; each handler does exactly what its
// instructions would, or runs its first instruction alone where any of them
// would take another path (a text to copy, a stack bound, an array to grow
// or a fault to report).
enum : u8 {
  VMH_STOP = 170,  // an opcode above 169, or no instruction start
  VMH_VV,          // push var, push var, operator
  VMH_VK,          // push var, push constant, operator
  VMH_V,           // push var, operator
  VMH_K,           // push constant, operator
  VMH_VVPOP,       // push var, push var, operator, pop var
  VMH_VKPOP,       // push var, push constant, operator, pop var
  VMH_VPOP,        // push var, operator, pop var
  VMH_VVIF,        // push var, push var, operator, if(pop)
  VMH_VKIF,        // push var, push constant, operator, if(pop)
  VMH_VKPOPEL,     // push var, push constant, operator, pop var[idx0]
  VMH_VKPOPREG,    // push var, push constant, operator, pop arrayindex
  VMH_EL,          // push var, push arrayvar[pop]
  VMH_ELPOP,       // push var, push arrayvar[pop], pop var
  VMH_PDEST,       // builtinfctvar[0] refers to var, no text copied (vm_fuse.cpp)
  VMH_COUNT
};
// The handler of every word of code (words long): with verified set, of
// every instruction start from word 0 on (VMH_STOP between them); without,
// every word's own opcode. A block of p's memory, NULL when it ran out.
u8* vm_fuse(programctx* p, const u32* code, u32 words, bool verified);
// The handlers vm_run dispatches through for code: the verified table, or
// one made for p's unverified code. NULL when there is none.
const u8* vm_handlers(programctx* p, const u32* code);
// Runs the verified code from *pos until OP_END or OP_RETURN (position left on them),
// OP_PROGEND, a method call after which the stop flag is set, the quit request, an
// error stop or a fault. Position, stacks and depth hold the state to resume.
void vm_run(programctx* p, u32** code, u32* pos, u32* intstack, u64* ptrstack, u32* depth);
// Makes sure element i of object array n exists, creating it (handler code 1)
// when missing; the element, or NULL after a fault.
vmobject* vm_getobject(programctx* p, u32 n, u32 i);

// ---- entry points -------------------------------------------------------------
void vm_sethandler(programctx* p, builtinhandler h, void* user);
void vm_runmain(programctx* p);
void vm_continue(programctx* p);
void vm_runprograms(programctx* p);
void vm_callfunction(programctx* p, u32* code, u32 pos);
void vm_stop(programctx* p);
void vm_setwait(programctx* p, u32 w0, u32 w1, u32 w2, u32 w3, u32 w4, u32 w5);

// ---- runtime library ------------------------------------------------------------
void vm_builtin(programctx* p, i32 n);  // OP_BUILTIN
// After a builtin statement n at code position at that set p->textrefused:
// the line that says its text could not grow, once for that statement.
void vm_textrefused(programctx* p, i32 n, u32 at);
// OP_VALFN on the stacks; false when a stack bound would be crossed.
bool vm_valuefunction(i32 n, u32* intstack, u64* ptrstack, u32* depth);
void vm_dimintarrayfct(programctx* p, vmvar* params);
void vm_cleararrayfct(programctx* p, vmvar* params);
void vm_copyarrayfct(programctx* p, vmvar* params);
void vm_puts(programctx* p);
// The compiler's record of the builtin statement at code position at: its
// source line (file NULL: the text had no name), named when its text cannot
// grow. Positions come in order; one at or before the last drops the records
// from it on (code compiled anew). False when the table could not grow.
bool vm_addsite(programctx* p, u32 at, const char* file, u32 line);
// Copies the code words into the pool; returns the address past the copy,
// NULL when the pool could not grow (nothing changed then).
u8* vm_loadprogram(programctx* p, const void* bytes, u32 length);
void vm_setvarint(programctx* p, u32 n, i32 value);
void vm_setvarstring(programctx* p, vmvar* v, const char* text);
void vm_setglobalstring(programctx* p, u32 n, const char* text);
void vm_setvarstringw(programctx* p, vmvar* v, const u16* text);
void vm_setvarstringwn(programctx* p, vmvar* v, const u16* text, u32 count);

// ---- shared by the VM's files -------------------------------------------------------
inline u32 vm_maxelements(const programctx* p) { return p->elementlimit != 0 ? p->elementlimit : VM_MAXELEMENTS; }
bool vm_growobjects(programctx* p, u32 n);
vmobject* vm_makeobject(programctx* p, u32 klass, u32 count);  // from the pool
u32* vm_newdims(programctx* p, u32 first, u32 second);
// The global table moved from old to new: references into it follow.
void vm_movedglobals(programctx* p, vmvar* old, u32 oldcount, vmvar* now, u32 nowcount);
// A growing element block of v goes back to mem; v keeps no elements.
void vm_dropdynamic(programctx* p, vmvar* v);
// The fault path: logs "vm fault: <reason> pos <pos>", marks p faulted and
// requests the end of the program.
void vm_fault(programctx* p, const char* reason, u32 pos);
// The error stop of a rejected opcode.
void vm_errorstop(programctx* p, u32 word, u32 pos);
// v becomes "written". Outside the interpreter's member instructions v may
// be a member of any object: unless it is a global or a function variable,
// the next lowering of every object visits all of its members.
void vm_written(programctx* p, vmvar* v);
// Text setters on a variable; false when the pool ran out.
bool vm_settext(programctx* p, vmvar* v, const u16* text, u32 length);
bool vm_assign(programctx* p, vmvar* dst, const vmvar* src);
bool vm_popinto(programctx* p, vmvar* v, u32 value, const u16* text);
// Element i of an integer array variable (types 2 and 3), growing a dynamic
// one when grow is set; NULL when out of reach (reason set).
u32* vm_intelement(programctx* p, vmvar* v, u32 i, bool grow, const char** reason);
vmvar* vm_varelement(programctx* p, vmvar* v, u32 i, const char** reason);
// Units before the text's 0 unit, at most max: all max units must be
// readable (a text buffer and its capacity), since they are read in blocks.
u32 vm_wlen(const u16* text, u32 max);
u64 vm_elementcount(const vmvar* v);  // from the dimension record
// Element i of object array n (created when missing); NULL with a reason.
vmobject* vm_element(programctx* p, u32 n, u32 i, const char** reason);
// Object n replaces what slot n held (an old element table goes back to mem).
void vm_setobject(programctx* p, u32 n, vmobject* o);
// An instruction start the verifier saw.
inline bool vm_isstart(const programctx* p, u32 pos) {
  return p->vstarts != nullptr && pos < p->vwords && (p->vstarts[pos >> 5] >> (pos & 31) & 1) != 0;
}
bool vm_fctvars(programctx* p);  // the 16 builtin-function variables exist
