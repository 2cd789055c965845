// compiler: script source into the code words of the virtual machine, in the
// program context that later runs them. A source goes through the
// preprocessor and the layout pass (pp.h), then the statement compiler reads
// it line by line, compiles expressions in two steps (an intermediate code in
// postfix order, then the translation into instructions with constant
// folding) and keeps what it learns in the tables below, which persist from
// one text to the next: the prelude's classes and globals stay visible to the
// program compiled after it. Every instruction is emitted, counted and listed
// through the opcode table of script/vm.
//
// Source text is outside input. Scans are bounded by their lengths, every
// limit of the language is a compile error with a message and a line, and the
// result of every compilation is checked by the VM's verifier before it
// counts as compiled.
#pragma once
#include "runtime/fmt.h"
#include "runtime/types.h"
#include "script/vm/programctx.h"
#include "script/vm/vmop.h"

struct strbuf;

// What the code words are for: the VM, or the controller's translator (which
// reads the same words and checks its own rules after them).
enum : u8 { VX3PL_TARGET_VM = 0, VX3PL_TARGET_CONTROLLER = 1 };

// Kinds of a resolved name.
enum : u32 {
  VX3PL_UNKNOWN = 0,
  VX3PL_CLASS = 1,
  VX3PL_VAR = 2,
  VX3PL_OBJECT = 3,
  VX3PL_METHOD0 = 4,  // a method of class 0, the global functions
  VX3PL_PROGRAM = 5,
  VX3PL_FUNCTION = 6,  // the second form of functions (never made: see compileoption)
  VX3PL_VALUEFN = 7,   // strlen, charat, abs, atoi
  VX3PL_SUBROUTINE = 8,
  VX3PL_SCRIPTCLASS = 9,
  VX3PL_INSTANCE = 10,
  VX3PL_INSTMETHOD = 11,
};

// Types of the compiler's variables.
enum : u32 { CCVAR_PLAIN = 0, CCVAR_ARRAY = 1, CCVAR_ARRAY2D = 2, CCVAR_CONST = 4, CCVAR_VARARRAY = 7 };

// Member kinds: 0 plain, 1-3 integer arrays of that many dimensions, 10 byte
// array, 11 object reference, 11 + n a 16-bit array of n dimensions.
enum : u32 { CCMEMBER_PLAIN = 0, CCMEMBER_BYTES = 10, CCMEMBER_REF = 11, CCMEMBER_SHORT2D = 13 };

// Intermediate codes of a term (between its start and the end mark only).
// They reuse opcode numbers, so a term is always translated before anything
// else reads the code. Those that leave as they are carry their opcode's name;
// the term-only codes take numbers the VM refuses (error stops).
enum : u32 {
  CCI_NONE = 0,
  CCI_OP2 = OP_OPER2,
  CCI_OP1 = OP_OPER,
  CCI_FUNC = OP_CALLFN,
  CCI_SWAP = OP_SWAP,
  CCI_END = 102,
  CCI_TEXT = 103,  // A byte length, then the raw bytes padded to words
  CCI_CONST = 104,
  CCI_SKIP = 105,
  CCI_VAR = 106,
  CCI_BADOP = 107,  // an operator the translation does not know (++, --)
  CCI_MEMBER = 108,
  CCI_OBJECT = 109,
  CCI_ELEMENT = 112,
  CCI_MEMBERELEM = 113,
  CCI_ELEMMEMBER = 115,
  CCI_OBJREF = 116,
  CCI_VALUEFN = OP_VALFN,
  CCI_METHOD = OP_CALLFNOBJ,
  CCI_ELEMVAR = OP_PUSHELEMM,
  CCI_ELEMMETHOD = OP_CALLFNELEM,
};

// Limits of the language and of the compiler's work state.
enum : u32 {
  CC_MAXBLOCKS = 64,      // open blocks
  CC_MAXLOOPS = 32,       // nested loops and switches
  CC_MAXBREAKS = 32,      // breaks of one loop
  CC_MAXLEVELS = 64,      // label levels
  CC_MAXOPERATORS = 64,   // pending operators of a term
  CC_MAXTERMWORDS = 256,  // translated words of a term
  CC_MAXTERMITEMS = 66,   // intermediate items of a term
  CC_MAXINCLUDES = 16,    // nested includes
  CC_MAXNAME = 63,        // a qualified name
  CC_MAXLINE = 999,       // a line while definitions exist
  CC_MAXREPLACE = 4096,   // definitions replaced in one line, values' names too
  CC_MAXVARS = 32767,     // globals OP_VARMEM can reserve
  CC_MAXSUBSCRIPTS = 5,
  CC_MAXCODE = 1u << 24,  // words of one program
};

// A growing array of u32 on the compiler's memory.
struct ccvec {
  u32* v;
  u32 n;
  u32 cap;
};

struct ccclass {
  u32 name;
  u32* members;  // pairs: name number, kind
  u32 membercount;
  u32* methods;  // name numbers
  u32 methodcount;
  u32 number;  // the class number: its slot
  u8 own;      // declared with OP_DECLOWN, called with OP_CALLOWN; never set here
  i32 next;    // the next class of the same name
};

struct ccobject {
  u32 name;
  u32 scope;
  u32 klass;
  u32 dims;  // 0 a plain object, 1 an object array
  u32 dim[2];
  i32 next;
};

struct ccvar {
  u32 scope;
  u32 name;
  u32 type;
  u32 base;
  i32 next;
};

// Block kinds of the block records.
enum : u8 { CCBLOCK_PROGRAM = 1, CCBLOCK_CALLBACK = 2, CCBLOCK_FUNCTION = 3, CCBLOCK_INSTANCE = 4 };

struct ccblock {
  u32 name;
  char* source;   // the program's laid-out text, copied at its }
  u32 lengthpos;  // the word after OP_PROGRAM that receives the body length
  u32 length;
  u32 scope;
  const char* head;
  u32 varcapacity;
  u32 isfunction;
  u32 paramcount;
  u32* params;  // variable numbers
  u8* parammodes;
  u8 kind;
  i32 next;
};

// Declaration records.
enum : u32 { CCREC_SUBROUTINE = 1, CCREC_CLASS = 2, CCREC_INSTANCE = 3, CCREC_METHOD = 4 };

struct ccrecord {
  u32 kind;
  u32 name;
  char* text;  // body (1, 2): laid-out lines, NUL-terminated
  u32 textlen;
  u32* origins;  // the source line of each line of text
  u32 paramcount;
  u32* paramnames;
  u32 scope;        // 1: the subroutine's scope; 3, 4: the instance's block
  u32 classrecord;  // 3, 4: the class's record
  u32* paramvars;
  u32 entry;   // position of the compiled body, 0 before the first call
  u32 serial;  // 3: the instance number
  u8 initialised;
  u8 compiling;  // its body is being compiled: a call now is recursion
  u8 lossy;      // lax mode did not compile its body as written
  u32 method;    // 4: where its head stands in the class text
  u32 instance;  // 4: the instance's record
  i32 next;
};

struct ccconst {
  u32 pos;  // the OP_CONSTARR word
  u32* values;
  u32 capacity;
  u32 count;
};

struct cclabel {
  u32 name;  // 0: a free entry
  u32 pos;
};

// The first of each table's records of one name (-1: none).
struct ccname {
  i32 klass;
  i32 record;
  i32 var;
  i32 object;
  i32 block;
};

// Origins from first on are lines line, line + 1, ... of files[file].
struct ccsegment {
  u32 first;
  u32 file;
  u32 line;
};

// Reads an include: *text gets its whole text as a temporary block of m
// with a NUL after its *length bytes (NULL for an empty one).
enum : u32 { VX3PL_READ_OK = 0, VX3PL_READ_MISSING = 1, VX3PL_READ_NOMEMORY = 2 };
typedef u32 (*vx3plreader)(void* user, memory* m, const char* name, char** text, u32* length);

struct vx3plcc {
  memory* mem;
  // Options.
  u8 strict;     // every diagnostic line is an error
  u8 barewords;  // a bare unknown word declares a variable, silently
  u8 target;
  char* includedir;    // folder of the texts; NULL: none (relative includes are not found)
  vx3plreader reader;  // where includes are read; NULL: the file layer
  void* readeruser;
  char* sourcename;  // name of the (last) text in error messages
  char* firstname;   // name of the first text of vx3pl_compiletwo
  // The first error of the compilation under way.
  u8 failed;
  // Outside strict mode, a statement that would leave the stack unbalanced
  // is skipped: skip stops its compilation like an error, then the line's
  // code is cut back to keep (past what it declared) and one line logged.
  u8 skip;
  char skipwhy[160];
  u32 keep;
  // The last term left an element's object reference (OP_PUSHREF) instead of a
  // value; allowref lets the next term do so (a store into a reference
  // member of an element, OP_POPREF).
  u8 termref;
  u8 allowref;
  u8 verifyfailed;  // the error is the verifier's refusal
  char error[160];
  u32 errorline;
  char errorfile[96];
  // Where the statement being compiled came from (0: nowhere). Every line
  // the include pass reads gets an origin of its own; a run of lines of one
  // file is one segment, which gives the file and the line of an origin.
  u32 origin;
  u32 nextorigin;
  ccsegment* segments;
  u32 segmentcount;
  u32 segmentcapacity;
  // File names of the segments: the texts of every compilation (textfile and
  // textfile + 1 those of the one under way), then every include read.
  char** files;
  u32 filecount;
  u32 filecapacity;
  u32 textfile;
  // Origins of the lines of #include that reach the statement compiler
  // from the include pass (a file not found) and from a definition; any
  // other is not first on its line.
  // Where the code of each statement begins and the origin of the
  // statement, in pairs by ascending position: what translates the code
  // words names the source line of a word it refuses.
  ccvec codeorigins;
  ccvec missingincludes;
  ccvec definedincludes;
  // Names: text, hash index, the first record of each table per name.
  char** names;
  ccname* nameinfo;
  u32 namecount;
  u32 namecapacity;
  u32* hash;  // name number + 1, 0 free
  u32 hashcapacity;
  // Tables.
  ccclass** classes;
  u32 classcount;
  u32 classcapacity;
  u32 nextclass;
  ccobject** objects;
  u32 objectcount;
  u32 objectcapacity;
  u32 objectsplusone;
  ccvar* vars;
  u32 varcount;
  u32 varalloc;     // records allocated
  u32 varcapacity;  // the table's size as the program sees it (OP_VARMEM)
  ccblock** blocks;
  u32 blockcount;
  u32 blockcapacity;
  ccrecord** records;
  u32 recordcount;
  u32 recordcapacity;
  u32 instanceserial;
  ccconst* consts;
  u32 constcount;
  u32 constcapacity;
  u8 constdone;  // a finished text left constant data behind its end
  cclabel* labels;
  u32 labelcount;
  u32 labelcapacity;
  // Scope state.
  u32 scope;
  u32 enclosing;
  u8 hidden;  // scope 0 and instances out of sight (instance initialisation)
  u32 nextscope;
  // The code array while a for-loop part is compiled into scratch.
  u32* savedcode;
  u32 savedcount;
  u32 savedcapacity;
  u8 redirected;
  u32 forhead;  // compiling a for-loop head: no absolute positions
  // Compiling a loop's head: outside strict mode a part it cannot take as
  // written skips the whole loop, never that part alone (a loop without its
  // step would never end).
  u8 loophead;
  u8 termlogged;  // the statement's term has logged what strict mode refuses
  // Statements so far that lax mode did not compile as written (skipped or
  // logged): one inside a loop takes the loop with it.
  u32 losses;
  u32 callbacks;   // ids given so far
  u32 incallback;  // depth of callback bodies being compiled
  u32 depth;       // nested compilations of stored texts
  u32 termdepth;   // terms inside subscripts of terms
  u32 includedepth;
  // The text being compiled, so that a skipped statement is shown as it was
  // written; lines from splitline on are the second text's.
  const char* source;
  u32 sourcesplit;
  const char* lineat;  // the start of line lineindex of source (0: its first)
  u32 lineindex;
};

// ---- entry ------------------------------------------------------------------
// Compiles one text after what the context holds: 1 when compiled (and
// verified), 0 on any error (vx3pl_lasterror tells which). With a listing
// buffer, the classes declared so far are listed into it first (LF line ends)
// and a preprocessing error is written there as one line.
i32 vx3pl_compile(programctx* p, const char* source, strbuf* listing);
// The two texts joined as one (definitions of the first stay in force for
// the second); errors in the second keep its own line numbers.
i32 vx3pl_compiletwo(programctx* p, const char* text1, const char* text2);
// Options, kept from one compilation to the next.
bool vx3pl_setstrict(programctx* p, bool strict);
// For the texts the system supplies itself (the controller's prelude ends in
// the bare declaration "sfrlast;"): a statement of one unknown word declares
// it, in either mode and without a log line.
bool vx3pl_setbarewords(programctx* p, bool declare);
bool vx3pl_settarget(programctx* p, u8 target);
// Relative include names are taken from the folder of the file that
// includes them; dir is the texts' own (NULL: they have none, and their
// relative includes are not found: never the working folder).
bool vx3pl_setincludedir(programctx* p, const char* dir);
// Includes are read by reader (NULL: from the file layer), e.g. from the
// archive a host's texts come from.
bool vx3pl_setincludereader(programctx* p, vx3plreader reader, void* user);
// The names errors give for the (second) text and the first of two texts.
bool vx3pl_setsourcename(programctx* p, const char* name, const char* firstname);
// The first error of the last compilation; "" when there was none. line is
// 0 when the error has no line; file is the text's or include's name.
const char* vx3pl_lasterror(programctx* p, u32* line, const char** file);
void vx3pl_allocqualifiers(programctx* p);
void vx3pl_setoutput(programctx* p, strbuf* out);
void vx3pl_listclasses(programctx* p, strbuf* out);
// Compiles the call text as a call of a method of the record's instance.
void vx3pl_callinscope(programctx* p, const char* call, u32 length, ccrecord* record);
// The listing of code words 0 to codecount - 1, names from the tables.
void vx3pl_listcode(programctx* p, strbuf* out);

// ---- statements -----------------------------------------------------------------
// Compiles laid-out text (one statement, head, { or } a line); ends with
// OP_END and the constant data. 1 on success.
i32 vx3pl_compileblock(programctx* p, const char* text, strbuf* listing);

// ---- terms ------------------------------------------------------------------------
// Appends the intermediate code of an expression; 1 for a string literal.
i32 vx3pl_writeterm(programctx* p, const char* text, u32 length);
// Translates from start up to the end mark (dropped) into instructions.
void vx3pl_translateterm(programctx* p, u32 start);
// Compiles the [...] groups at text into the index registers; the position
// after the last ] (length gets what is left).
const char* vx3pl_subscripts(programctx* p, const char* text, u32* length);
// The same, with the number of groups compiled.
const char* cc_subscripts(programctx* p, const char* text, u32* length, u32* count);
void vx3pl_assignment(programctx* p, const char* statement, u32 length, u32 inscope, u32 scope);
void vx3pl_compilecall(programctx* p, const char* call, u32 length, ccrecord* method);
bool vx3pl_nexttermtoken(programctx* p, const char** start, u32* length, u32* kind);
void vx3pl_emittextop(programctx* p, const char* text, u32 length);

// ---- tables ---------------------------------------------------------------------
// The compiler's state, made on first use; NULL when memory ran out.
vx3plcc* vx3pl_cc(programctx* p);
u32 vx3pl_internname(programctx* p, const char* name, u32 length, bool qualify);
ccclass* vx3pl_declareclass(programctx* p, const char* name, u32 length);
bool vx3pl_declarevar(programctx* p, const char* name, u32 length, u32* number);
u32 vx3pl_declarearray(programctx* p, const char* item, u32 length);
void vx3pl_declarevararray(programctx* p, const char* item, u32 length);
void vx3pl_declarelist(programctx* p, const char* list, u32 length, u32 klass);
ccblock* vx3pl_newblock(programctx* p);
ccrecord* vx3pl_newrecord(programctx* p);
ccconst* vx3pl_newconstdata(programctx* p);
ccrecord* vx3pl_declarefunction(programctx* p, const char* head, u32 namelength, u32 headlength);
ccrecord* vx3pl_declarescriptclass(programctx* p, const char* name, u32 length);
i32 vx3pl_findparam(programctx* p, u32 object, const char* argument, u32 length, u32* namelength);
bool vx3pl_findmethod(programctx* p, u32 object, const char* name, u32 length, u32* method);
i32 vx3pl_findfield(programctx* p, u32 klass, const char* name, u32 length);
void vx3pl_emit(programctx* p, u32 word);
void vx3pl_emitwords(programctx* p, const u32* words, u32 count);
void vx3pl_emitstring(programctx* p, const void* bytes, u32 length);
void vx3pl_storestring(programctx* p, u32 position, u32 opcode, u32 target, u32 targethigh);
void vx3pl_peephole(programctx* p);
bool vx3pl_beginredirect(programctx* p);
void vx3pl_endredirect(programctx* p);
i32 vx3pl_parsenumber(const char* text, u32 length);
const char* vx3pl_qualifyname(programctx* p, const char* name, u32 length);
void vx3pl_dumpvars(programctx* p, strbuf* out);
void vx3pl_wtextout(strbuf* out, const u16* text);
u32 vx3pl_resolvename(programctx* p, const char* name, u32 length, u32* index);

// ---- shared by the compiler's files -----------------------------------------------
inline u32 cc_word(u32 op, i32 a) { return (op & 0xFFFF) | (static_cast<u32>(a) << 16); }
inline u32 cc_varnumber(const vx3plcc* cc, u32 slot) { return slot - cc->vars[slot].base; }
// Records the first error (formatted like the formatter's texts) at the
// statement being compiled; every later step sees cc->failed and stops.
void cc_failtext(programctx* p, const char* text);
template <typename... A>
inline void cc_fail(programctx* p, const char* format, A... args) {
  char text[160];
  fmt_sprintf(text, sizeof(text), format, args...);
  cc_failtext(p, text);
}
inline bool cc_failed(const programctx* p) { return p->cc == nullptr || (p->cc->failed | p->cc->skip) != 0; }
// A statement that cannot be compiled as written without unbalancing the
// VM's stack: an error in strict mode, otherwise the statement is skipped.
void cc_skipstatement(programctx* p, const char* why);
// Ends a pending skip: the code from max(from, keep) on is dropped and the
// statement logged. False when nothing was skipped.
bool cc_endskip(programctx* p, u32 from, const char* statement, u32 length);
// A call of a global function that works only on what no script can declare
// (two-dimensional int arrays): the statement is refused in strict mode and
// skipped otherwise. False for every other method of the global functions.
bool cc_arrayfunction(programctx* p, u32 method);
// A diagnostic line of the compiler (written to the debug output as it
// stands); in strict mode it is an error too.
void cc_diag(programctx* p, const char* line);
template <typename... A>
inline void cc_diagf(programctx* p, const char* format, A... args) {
  char text[1024];
  fmt_sprintf(text, sizeof(text), format, args...);
  cc_diag(p, text);
}
bool ccvec_push(programctx* p, ccvec* a, u32 x);
void ccvec_free(programctx* p, ccvec* a);
// Appends to a text buffer, growing it by at least its own size so that
// long texts cost linear time; false (and the error set) when it cannot.
bool cc_add(programctx* p, strbuf* sb, const char* text, u32 n);
// The name number of a text without entering it; -1 when it is unknown.
i32 cc_findname(programctx* p, const char* name, u32 length);
const char* cc_name(const programctx* p, u32 number);  // "?" when missing
ccclass* cc_class(programctx* p, u32 number);          // NULL when missing
// The code array's word 0 (the saved one during a redirect), or NULL.
u32* cc_word0(programctx* p);
bool cc_growvars(programctx* p);
// Variable slot of a new variable of the current scope (qualified name).
bool cc_newvar(programctx* p, u32 name, u32 type, u32* number);
// The variable of that name in scope s only; -1 when there is none.
i32 cc_varinscope(programctx* p, u32 name, u32 s);
u32 cc_newscope(programctx* p);
// Enter a new (last) block or record under its name for resolution.
void cc_nameblock(programctx* p, ccblock* b, u32 name);
void cc_namerecord(programctx* p, ccrecord* r, u32 name);
bool cc_addlabel(programctx* p, u32 name, u32 pos);
// Blank-trimmed text: leading and trailing characters up to 32 dropped.
void cc_trim(const char** text, u32* length);
// Compiles a stored text (a body) with its line origins; the code is
// appended, its OP_END dropped.
bool cc_compilestored(programctx* p, const char* text, u32 length, const u32* origins, u32 scope);
// The laid-out text's origins handed to vx3pl_compileblock by the entry.
i32 cc_compileblocklines(programctx* p, const char* text, u32 length, const u32* origins, strbuf* listing, bool top);
// Refuses code that the VM would run otherwise than the source says.
bool cc_checkword(programctx* p, u32 word, const u32* code, u32 at);
// A file name for origins (kept for the context's life, as the VM's text
// sites keep it); its number, or CC_NOFILE when memory ran out.
enum : u32 { CC_NOFILE = 0xFFFFFFFFu };
u32 cc_addfile(programctx* p, const char* name);
// The origin of a line read from a file: a new one each call (0 when memory
// ran out).
u32 cc_lineorigin(programctx* p, u32 file, u32 line);
// The code from here on is that of the statement of origin (code past here
// was taken back). Scratch code is not marked.
void cc_markcode(programctx* p, u32 origin);
// The origin of the statement whose code holds the word; 0 when unknown.
u32 cc_codeorigin(const vx3plcc* cc, u32 word);
// The file (NULL when unknown) and line (0 when none) of an origin.
const char* cc_originfile(const vx3plcc* cc, u32 origin);
u32 cc_originline(const vx3plcc* cc, u32 origin);
// The number of the file of an origin; CC_NOFILE when none.
u32 cc_originfileno(const vx3plcc* cc, u32 origin);
// Statements (cc_names.cpp): one that begins with a name (varlog: the line
// for a variable statement of another shape), stores into a variable
// (t 1: its element idx0) and into a member, call arguments into members or
// variables, a body called with OP_GOSUB (compiled in place at the first
// call), a builtin statement.
void cc_namestatement(programctx* p, const char* s, u32 n, const char* varlog);
void cc_storevar(programctx* p, u32 v, u32 t, const char* s, u32 n);
void cc_storemember(programctx* p, u32 object, u32 member, u32 t, const char* s, u32 n);
void cc_memberargs(programctx* p, u32 object, u32 t, const char* args, u32 n);
void cc_varargs(programctx* p, const u32* vars, u32 count, const char* args, u32 n, const char* what);
void cc_callbody(programctx* p, ccrecord* r, const char* body, u32 bodylength, const u32* origins, u32 scope);
void cc_builtinstatement(programctx* p, const char* name, const char* s, u32 n);
void cc_freestate(programctx* p);
