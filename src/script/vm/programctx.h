// programctx: the record that holds one script program from its compilation
// to its execution: the compiler's tables and the code array it fills, and the
// virtual machine's state (variables, objects, program contexts, stacks,
// position, builtin-class handler). Everything it allocates comes from its
// owning memory object, as dynamic blocks or as pieces of its own pool; the
// context belongs to the thread that owns that memory.
#pragma once
#include "runtime/memory.h"
#include "runtime/types.h"

struct strbuf;
struct vmobject;
struct programctx;

enum : u32 {
  VMVAR_INT = 0,
  VMVAR_STRING = 1,
  VMVAR_INTARRAY = 2,
  VMVAR_INTARRAY2D = 3,
  VMVAR_SHORTARRAY2D = 5,
  VMVAR_BYTEARRAY = 6,
  VMVAR_VARARRAY = 7,
};

// Member and variable states: what the host can tell from them. Code
// outside the VM raises a state to "written" through vm_written only (the
// lowering after a host call relies on it).
enum : u32 { VMSTATE_NEVER = 0, VMSTATE_SEEN = 1, VMSTATE_WRITTEN = 2 };

// Every script variable, object member and builtin-function variable.
struct vmvar {
  u32 type;
  i32 value;  // for a constant-array member: the constant array's number
  u16* text;  // UTF-16, NUL-terminated, from the pool
  u32 capacity;
  u32 state;
  vmvar* ref;        // builtin-function variable: the script variable passed
  vmobject* objref;  // object or element record a member refers to
  u32* ints;         // types 2 and 3
  i16* shorts;       // type 5
  u8* bytes;         // type 6
  vmvar* vars;       // type 7
  u32* dims;         // capacity (2, 6, 7) or first and second dimension (3, 5)
  u8 dynamic;        // ints or vars is a growing dynamic block of mem
  // 1 + the length of text (its units before the first 0) as the VM's last
  // writer of the buffer left it, 0 when not known (then it is measured):
  // every writer of text keeps it, so that a text built an append at a
  // time is not measured again for each unit.
  u32 known;
};

// One per declared object and one per element of an object array.
struct vmobject {
  vmvar* members;
  u32 membercount;
  u32 klass;            // the builtin class's number as the host knows it
  u32* elementcount;    // object array: the declared element count
  vmobject** elements;  // object array: created on demand (dynamic block)
  u32 elementcapacity;
  u32 isarray;
  // What a lowering of the member states after a host call must visit: the
  // members the interpreter reached since the last one ([touchfirst,
  // touchend), empty when touchend is 0), or all of them when a member may
  // have been written elsewhere since (strayseen behind the context's stray).
  u32 touchfirst;
  u32 touchend;
  u64 strayseen;
};

enum : u32 { VM_STACKSIZE = 64, VM_REGISTERS = 10, VM_FCTVARS = 16, VM_WAITWORDS = 6 };

// A builtin statement of the code: its position, where the compiler found
// it (line 0: not known) and whether it has said its text could not grow.
struct vmsite {
  u32 at;
  u32 line;
  const char* file;  // NULL: the text had no name
  u8 said;
};

// A cooperative program context (a "program" block of the script).
struct vmcontext {
  u32* code;
  u32 pc;
  u32* wait;  // frames, kind (1 = until an object is loaded), slot, 3 zero words
  u8 active;
  u32 intstack[VM_STACKSIZE];
  u64 ptrstack[VM_STACKSIZE];
  u32 sp;
};

// The host's builtin-class callback: user pointer, context, request code,
// method, class, members, integer stack, depth, pointer stack.
typedef void (*builtinhandler)(void* user, programctx* p, u32 code, u32 method, u32 klass, vmvar* members,
                               u32* intstack, u32* depth, u64* ptrstack);

struct programctx {
  memory* mem;  // owner of every allocation of the context
  ::pool pool;  // the program's small pieces, 64 KB blocks on mem
  // The compiler's state (script/compiler), none until the first
  // compilation; ccfree, set with it, gives it back when the context is
  // freed, so that this layer needs to know nothing of its tables.
  struct vx3plcc* cc;
  void (*ccfree)(programctx* p);
  // Cursors of the compiler's scanners (text, current position, characters
  // left): items of a statement, arguments of a call, tokens of a term.
  const char* stmtstart;
  const char* stmtcur;
  u32 stmtleft;
  const char* argstart;
  const char* argcur;
  u32 argleft;
  const char* termcur;
  u32 termleft;
  u32* code;  // the code words
  u32 codecapacity;
  u32 codecount;
  // The virtual machine's state.
  vmvar* globals;  // dynamic block of mem
  u32 globalcount;
  vmvar* fctvars;  // the 16 builtin-function variables, from the pool on first use
  vmobject** objects;
  u32 objectcapacity;  // multiple of 8
  vmcontext** contexts;
  u32 contextcapacity;  // multiple of 8
  vmcontext* current;   // the program context whose run is under way, else none
  u32* callintstack;    // the stacks of vm_callfunction, one pair per nesting level
  u64* callptrstack;
  u32* intstack;  // the main program's stacks
  u64* ptrstack;
  u32 sp;
  u32* arrayindex;      // idx0 to idx9
  char* qualifiers[3];  // the compiler's active name qualifier and two work buffers
  strbuf* output;       // when set, printf appends here instead of the console
  u8 compileoption;
  u32** constarrays;       // each designates a word position in code (OP_CONSTARR)
  u32 constarraycapacity;  // multiple of 16
  builtinhandler handler;
  void* handleruser;
  u32 pc;          // the main program's position
  u32 startparam;  // pending start parameter, 0 = none
  u32 startparamvar;
  u8 stop;  // set by vm_stop: the running program returns after the current call
  // Bookkeeping of the checks: the constant arrays' dimension records
  // {length, 1}, the nesting level of vm_callfunction, what the verifier
  // accepted (code array, words of its code part, instruction starts as one
  // bit per word, the largest variable count) and the fault mark.
  u32** constarraydims;
  u32 calllevel;
  u32* vcode;
  u32 vwords;
  u32 vtotal;
  u32* vstarts;
  u32 vglobals;
  // The interpreter's handler of every word of the verified code part
  // (vm_fuse), and of unverified code that a test runs directly.
  u8* vhandlers;
  u8* rawhandlers;
  u32* rawcode;
  u32 rawwords;
  u8 faulted;
  u8 codeinpool;  // code came from vm_loadprogram: a pool piece
  // Counts the variables outside the globals and the function variables
  // raised to "written" by anything but the interpreter's member instructions.
  u64 stray;
  // Test seams: backward jumps left to the runs of this context (0: no
  // bound; at 1 every backward jump returns, as the quit request does), and
  // the most elements an array, object array or text may have (0:
  // VM_MAXELEMENTS).
  u32 jumplimit;
  u32 elementlimit;
  // A text a builtin statement could not grow: why (0 none, 1 the length
  // limit, 2 out of memory), set only when it could not, so that the
  // statements that grow it pay nothing for the line that says so.
  u8 textrefused;
  // The builtin statements of the code in the order of their positions
  // (dynamic block of mem): the compiler records each one's source line;
  // one that said its text could not grow is marked, so that it says so once
  // however often it runs, in a table no larger than the code's statements.
  vmsite* sites;
  u32 sitecount;
  u32 sitecapacity;
};

enum : u32 { VX3PL_POOLBLOCK = 65536, VM_CALLLEVELS = 16 };

// Zero the record, bind it to mem, set up the pool; the compile option is 1.
void vx3pl_init(programctx* p, memory* m);
void vx3pl_construct(programctx* p, memory* m);
// Frees nothing: a context is freed with vx3pl_freemem or vx3pl_free.
void vx3pl_destruct(programctx* p);
// Give back everything the context holds and construct it empty again on
// the same memory.
void vx3pl_freemem(programctx* p);
void vx3pl_free(programctx* p);

// The global table becomes count zeroed records (the previous one is freed).
// False when the block could not be had; nothing changed then.
bool vm_allocvars(programctx* p, u32 count);
// A new object of that class with count zeroed members in slot n; NULL when
// memory ran out (nothing changed then).
vmobject* vm_newobject(programctx* p, u32 n, u32 klass, u32 count);
// Member value and state 1; nothing for a missing object or member.
void vm_setmemberint(programctx* p, u32 n, u32 member, i32 value);
// The variable's elements become the host's memory (which stays the host's).
void vm_bindintarray(programctx* p, vmvar* v, u32 length, u32* mem);
void vm_bindintarray2d(programctx* p, vmvar* v, u32 first, u32 second, u32* mem);
void vm_bindbytearray(programctx* p, vmvar* v, u32 length, u8* mem);
void vm_bindshortarray2d(programctx* p, vmvar* v, u32 first, u32 second, i16* mem);

// Character and number helpers of the compiler; the context is not used.
bool vx3pl_isalpha(programctx* p, char c);
bool vx3pl_isdigit(programctx* p, char c);
bool vx3pl_isblank(programctx* p, char c);  // signed value <= 32: bytes 128-255 too
bool vx3pl_isoperator(programctx* p, char c);
i32 vx3pl_parsedec(programctx* p, const char* digits, u32 count);
i32 vx3pl_parsehex(programctx* p, const char* digits, u32 count);
