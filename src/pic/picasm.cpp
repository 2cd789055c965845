/*
 * Translates a block of assembler text into script source in three passes over one asmstate. First
 * each line is cut out, normalised and parsed into a record, with operands turned into slot
 * numbers or register addresses as they appear. Then the instruction sizes are summed to give each
 * label its byte offset. Only then is text written, because a jump may name a label further down.
 * Any failure in the first two passes sets the failed flag, and nothing is appended to the output.
 */
#include "pic/picasm.h"

#include <string.h>

#include "runtime/dbg.h"
#include "runtime/strbuf.h"

namespace {

// Zero is the free kind, so a zeroed asmstate holds only free records, and loops over the whole
// array can go by kind without a count.
enum : u8 { REC_FREE = 0, REC_LABEL, REC_VAR, REC_CONST, REC_INSN };
enum : u32 { RECORDS = PICASM_STATEMENTS + PICASM_SYMBOLS, NAMEMAX = 31 };

// bytes must equal the number of values asmline prints for the code, the code itself included: JMP
// has code and target, 2; JGE has code, two operands and target, 4. Label offsets are built on it.
struct asmcode {
  const char* name;
  u8 value;
  u8 bytes;
};

// The order must match the A_ enum below, whose values index this table.
const asmcode CODES[] = {
    {"WSFR", 0x41, 3}, {"RSFR", 0x42, 3}, {"SLEEP", 0x23, 2}, {"JMP", 0x24, 2}, {"SHL", 0x45, 3},
    {"OR", 0x46, 3},   {"SUB", 0x47, 3},  {"AND", 0x48, 3},   {"MOV", 0x49, 3}, {"JGE", 0x6a, 4},
    {"JG", 0x6b, 4},   {"SHR", 0x4c, 3},  {"JSE", 0x6d, 4},   {"JS", 0x6e, 4},  {"JE", 0x6f, 4},
    {"JNE", 0x70, 4},  {"ADD", 0x51, 3},  {"XOR", 0x52, 3},   {"DEC", 0x33, 2}, {"INC", 0x34, 2},
};
enum : u8 {
  A_WSFR,
  A_RSFR,
  A_SLEEP,
  A_JMP,
  A_SHL,
  A_OR,
  A_SUB,
  A_AND,
  A_MOV,
  A_JGE,
  A_JG,
  A_SHR,
  A_JSE,
  A_JS,
  A_JE,
  A_JNE,
  A_ADD,
  A_XOR,
  A_DEC,
  A_INC
};

// Operand shapes of the mnemonics, tested in this order (the comma keeps
// "js," from matching "jse,").
enum : u8 { F_DECL, F_TWO, F_ONE, F_SHIFT, F_JMP, F_JUMP2 };
// prefix includes the comma that normalise puts after the mnemonic; form selects how the operands
// are parsed, and code is not used for F_DECL.
struct mnemonic {
  const char* prefix;
  u8 form;
  u8 code;
};
const mnemonic MNEMONICS[] = {
    {"var,", F_DECL, 0},    {"xor,", F_TWO, A_XOR}, {"sleep,", F_ONE, A_SLEEP}, {"jmp,", F_JMP, A_JMP},
    {"inc,", F_ONE, A_INC}, {"dec,", F_ONE, A_DEC}, {"jse,", F_JUMP2, A_JSE},   {"js,", F_JUMP2, A_JS},
    {"mov,", F_TWO, A_MOV}, {"je,", F_JUMP2, A_JE}, {"jne,", F_JUMP2, A_JNE},   {"jge,", F_JUMP2, A_JGE},
    {"jg,", F_JUMP2, A_JG}, {"or,", F_TWO, A_OR},   {"shl,", F_SHIFT, A_SHL},   {"shr,", F_SHIFT, A_SHR},
    {"add,", F_TWO, A_ADD},
};

struct asmrec {
  u8 kind;
  u8 code;                 // instructions: index into CODES
  char name[NAMEMAX + 1];  // symbol, label, or an instruction's jump label
  i32 init;
  i32 slot;  // symbols: the variable slot; labels: the byte offset
  i32 op1;
  i32 op2;
};

// Statements fill recs from index 0 in source order, which the offset pass relies on; constants
// and implied variables start at index PICASM_STATEMENTS. All of them draw from the one nextslot
// counter, so no two symbols share a slot.
struct asmstate {
  u32 chip;
  asmrec recs[RECORDS];
  u32 statements;
  u32 symbols;
  u32 nextslot;
  bool failed;
};

// dst needs NAMEMAX + 1 bytes. Longer names are cut to 31 characters, and as labels, jump targets
// and operands are all cut this way, they still compare equal.
void setname(char* dst, const char* src, u32 n) {
  if (n > NAMEMAX) n = NAMEMAX;
  memcpy(dst, src, n);
  dst[n] = 0;
}

// Stops at the first character that is no digit and gives 0 when there is none: "0x1f" is 1 * 16 +
// 15 = 31, "-12" is -12. Unsigned arithmetic makes too large a number wrap instead of overflowing.
i32 number(const char* t) {
  bool neg = false;
  while (*t == ' ') t++;
  if (*t == '-') {
    neg = true;
    t++;
  }
  u32 v = 0;
  if (t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    for (t += 2;; t++) {
      u32 d;
      if (*t >= '0' && *t <= '9')
        d = static_cast<u32>(*t - '0');
      else if (*t >= 'a' && *t <= 'f')
        d = static_cast<u32>(*t - 'a' + 10);
      else if (*t >= 'A' && *t <= 'F')
        d = static_cast<u32>(*t - 'A' + 10);
      else
        break;
      v = v * 16 + d;
    }
  } else {
    for (; *t >= '0' && *t <= '9'; t++) v = v * 10 + static_cast<u32>(*t - '0');
  }
  return static_cast<i32>(neg ? 0u - v : v);
}

// When the table is full it returns NULL and sets failed; operand then hands back slot 0, which
// never reaches the output. The message is logged only on the first failure.
asmrec* newsymbol(asmstate* s, u8 kind, const char* name, i32 init) {
  if (s->symbols >= PICASM_SYMBOLS) {
    if (!s->failed) dbg_printf_i("asm: more than %d constants and variables\n", PICASM_SYMBOLS);
    s->failed = true;
    return nullptr;
  }
  asmrec* r = &s->recs[PICASM_STATEMENTS + s->symbols++];
  r->kind = kind;
  setname(r->name, name, static_cast<u32>(strlen(name)));
  r->init = init;
  r->slot = static_cast<i32>(s->nextslot++);
  return r;
}

// One operand: a constant, a register (regok) or a variable; its slot, or
// the register's address with *isreg set.
i32 operand(asmstate* s, const char* text, bool regok, bool* isreg) {
  *isreg = false;
  // Constants are matched by value, not spelling, so "16" and "0x10" use one slot.
  if (*text >= '0' && *text <= '9') {
    i32 v = number(text);
    for (asmrec& r : s->recs)
      if (r.kind == REC_CONST && r.init == v) return r.slot;
    char name[NAMEMAX + 1];
    fmt_sprintf(name, sizeof name, "asmconst%x", v);
    for (char* p = name; *p; p++)
      if (*p >= 'A' && *p <= 'F') *p = static_cast<char>(*p - 'A' + 'a');
    asmrec* r = newsymbol(s, REC_CONST, name, v);
    return r != nullptr ? r->slot : 0;
  }
  // Registers are tried before variables, so a register name cannot be reached as a variable here.
  i32 reg = picsfr_find(text);
  if (reg >= 0) {
    if (!regok) return -1;
    *isreg = true;
    return static_cast<i32>(picsfr_addr(s->chip, static_cast<u32>(reg)));
  }
  for (asmrec& r : s->recs)
    if (r.kind == REC_VAR && strcmp(r.name, text) == 0) return r.slot;
  asmrec* r = newsymbol(s, REC_VAR, text, 0);
  return r != nullptr ? r->slot : 0;
}

// Field k (0-based) of a comma-separated text, copied into out.
void field(const char* text, u32 k, char* out) {
  // A field that does not exist comes out as an empty string; field 1 of "a,b,c" is "b".
  for (u32 i = 0; i < k && text != nullptr; i++) {
    text = strchr(text, ',');
    if (text != nullptr) text++;
  }
  u32 n = 0;
  if (text != nullptr)
    while (text[n] != 0 && text[n] != ',' && n < NAMEMAX) n++;
  setname(out, text != nullptr ? text : "", n);
}

// piccomp_asmconst: the two operands of a two-operand statement; flags bit 0
// operand 1 is a register, bit 1 operand 2.
void piccomp_asmconst(asmstate* s, const char* args, asmrec* r, u32* flags) {
  char a[NAMEMAX + 1], b[NAMEMAX + 1];
  field(args, 0, a);
  field(args, 1, b);
  bool ra, rb;
  // Operand 1 goes first, so new symbols get slots in reading order: with "mov,x,5" as the first
  // statement, x takes slot 0 and the constant 5 slot 1.
  r->op1 = operand(s, a, true, &ra);
  r->op2 = operand(s, b, true, &rb);
  *flags = (ra ? 1u : 0u) | (rb ? 2u : 0u);
}

// piccomp_asmarg: the one operand of a one-operand statement.
void piccomp_asmarg(asmstate* s, const char* args, asmrec* r) {
  char a[NAMEMAX + 1];
  field(args, 0, a);
  bool isreg;
  r->op1 = operand(s, a, false, &isreg);
}

// Valid only after the offset pass, since a label's slot is 0 until then. Instructions that do not
// jump have an empty name and get a target that asmline does not print.
i32 piccomp_findlabel(const asmstate* s, const char* name) {
  for (const asmrec& r : s->recs)
    if (r.kind == REC_LABEL && strcmp(r.name, name) == 0) return r.slot;
  return 0;
}

// Cut at "//" and ";", trim, the first character below '!' a comma, no
// blanks, lower case.
void normalise(char* line) {
  // Works in place: "  MOV x, 0x1F ; note" becomes "mov,x,0x1f". Trimming has to come before the
  // comma step, or a leading blank would be taken for the one after the mnemonic.
  char* cut = strstr(line, "//");
  if (cut != nullptr) *cut = 0;
  cut = strchr(line, ';');
  if (cut != nullptr) *cut = 0;
  char* p = line;
  while (*p == ' ' || *p == '\t') p++;
  memmove(line, p, strlen(p) + 1);
  u32 n = static_cast<u32>(strlen(line));
  while (n > 0 && (line[n - 1] == ' ' || line[n - 1] == '\t')) line[--n] = 0;
  for (p = line; *p; p++)
    if (static_cast<u8>(*p) < '!') {
      *p = ',';
      break;
    }
  u32 w = 0;
  for (p = line; *p; p++) {
    char c = *p == '\t' ? ' ' : *p;
    if (c == ' ') continue;
    line[w++] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  line[w] = 0;
}

void statement(asmstate* s, const char* line) {
  if (s->statements >= PICASM_STATEMENTS) {
    if (!s->failed) dbg_printf_i("asm: more than %d statements\n", PICASM_STATEMENTS);
    s->failed = true;
    return;
  }
  const char* colon = strchr(line, ':');
  // The record is only pointed at here; it counts as used once the line proves to be a label or a
  // known mnemonic.
  asmrec* r = &s->recs[s->statements];
  if (colon != nullptr) {
    s->statements++;
    r->kind = REC_LABEL;
    setname(r->name, line, static_cast<u32>(colon - line));
    return;
  }
  for (const mnemonic& m : MNEMONICS) {
    size_t n = strlen(m.prefix);
    if (strncmp(line, m.prefix, n) != 0) continue;
    const char* args = line + n;
    s->statements++;
    // "var,x=5" gives name x and initial value 5; without "=" the value is 0. A declaration takes
    // a slot but adds no program bytes.
    if (m.form == F_DECL) {
      const char* eq = strchr(args, '=');
      r->kind = REC_VAR;
      setname(r->name, args, static_cast<u32>(eq != nullptr ? eq - args : static_cast<i64>(strlen(args))));
      r->init = eq != nullptr ? number(eq + 1) : 0;
      r->slot = static_cast<i32>(s->nextslot++);
      return;
    }
    r->kind = REC_INSN;
    r->code = m.code;
    u32 flags = 0;
    switch (m.form) {
      case F_TWO:
        piccomp_asmconst(s, args, r, &flags);
        // A move touching a register gets a code of its own, and operand 1 decides if both are
        // registers. These codes are 3 bytes like MOV, so the operand layout stays the same.
        if (m.code == A_MOV && (flags & 1))
          r->code = A_RSFR;
        else if (m.code == A_MOV && (flags & 2))
          r->code = A_WSFR;
        break;
      case F_ONE: piccomp_asmarg(s, args, r); break;
      case F_SHIFT:
        piccomp_asmarg(s, args, r);
        // The shift count is stored as the plain number, not as a constant's slot: "shl,x,3" gives
        // op2 = 3.
        r->op2 = piccomp_asmnumber(args);
        break;
      case F_JMP: field(args, 0, r->name); break;
      case F_JUMP2: {
        piccomp_asmconst(s, args, r, &flags);
        // The jump label is whatever follows the last comma, so "je,a,b,loop" stores "loop" for
        // the later lookup.
        const char* last = strrchr(args, ',');
        setname(r->name, last != nullptr ? last + 1 : args,
                static_cast<u32>(strlen(last != nullptr ? last + 1 : args)));
        break;
      }
      default: break;
    }
    return;
  }
}

void asmline(strbuf* out, const asmrec& r, i32 target) {
  const asmcode& c = CODES[r.code];
  strbuf_printf(out, "    ASM_%s,", c.name);
  switch (r.code) {
    case A_SLEEP:
    case A_INC:
    case A_DEC: strbuf_printf_i(out, "%d,\n", r.op1); break;
    case A_JMP: strbuf_printf_i(out, "%d,\n", target); break;
    case A_JE:
    case A_JNE:
    case A_JS:
    case A_JSE:
    case A_JG:
    case A_JGE: strbuf_printf_iii(out, "%d,%d,%d,\n", r.op1, r.op2, target); break;
    default: strbuf_printf_ii(out, "%d,%d,\n", r.op1, r.op2); break;
  }
}

}  // namespace

void piccomp_asmdefines(strbuf* out) {
  static const char HEX[] = "0123456789abcdef";
  for (const asmcode& c : CODES) {
    char line[48];
    // "#define " is 8 characters and the name is padded to 15, so each value starts at column 23.
    // The line gets no terminator and is therefore added by length.
    u32 n = static_cast<u32>(fmt_sprintf(line, sizeof line, "#define ASM_%s", c.name));
    while (n < 8 + 15) line[n++] = ' ';
    line[n++] = '0';
    line[n++] = 'x';
    line[n++] = HEX[c.value >> 4];
    line[n++] = HEX[c.value & 15];
    line[n++] = '\n';
    strbuf_addbytes(out, line, n);
  }
}

i32 piccomp_asmnumber(const char* text) {
  const char* comma = strchr(text, ',');
  return comma != nullptr ? number(comma + 1) : 0;
}

bool piccomp_realtimecode(u32 chip, const char* name, const char* body, strbuf* source) {
  asmstate st{};
  asmstate* s = &st;
  s->chip = chip;
  char line[PICASM_LINEMAX + 1];
  for (const char* p = body; *p != 0 && !s->failed;) {
    const char* e = strchr(p, '\n');
    u32 n = static_cast<u32>(e != nullptr ? e - p : static_cast<i64>(strlen(p)));
    // An overlong line is cut to the buffer, but p moves on by the full length, so the rest is
    // dropped and not read as another statement.
    u32 k = n < PICASM_LINEMAX ? n : PICASM_LINEMAX;
    memcpy(line, p, k);
    line[k] = 0;
    // normalise trims only blanks and tabs; a CR left here would end up in the last operand's
    // name.
    if (k > 0 && line[k - 1] == '\r') line[k - 1] = 0;
    p += n + (e != nullptr ? 1 : 0);
    normalise(line);
    if (line[0] != 0) statement(s, line);
  }
  // Offsets of the labels, from the byte sizes of the instructions.
  i32 offset = 0;
  i32 lastlabel = 0;
  // A label gets the bytes of the instructions before it: after one MOV (3) and one JMP (2) it is
  // 5. Offsets never decrease, so lastlabel is also the largest.
  for (asmrec& r : s->recs) {
    if (r.kind == REC_INSN) offset += CODES[r.code].bytes;
    if (r.kind == REC_LABEL) r.slot = lastlabel = offset;
  }
  // Every value lands in the image as its low byte.
  if (!s->failed && (lastlabel > 255 || s->nextslot > 256)) {
    dbg_printf_sii("asm %s: label offset %d or %d slots do not fit a byte\n", name, lastlabel,
                   static_cast<i32>(s->nextslot));
    s->failed = true;
  }
  bool ok = !s->failed;
  if (ok) {
    for (asmrec& r : s->recs)
      if (r.kind == REC_VAR) strbuf_printf(source, "#define %s_%s %s_vars[%d]\n", name, r.name, name, r.slot);
    strbuf_printf(source, "int %s_vars[%d];\n", name, static_cast<i32>(s->nextslot));
    // Zero values get no assignment, so those entries keep whatever the script's array starts
    // with.
    for (asmrec& r : s->recs)
      if ((r.kind == REC_VAR || r.kind == REC_CONST) && r.init != 0)
        strbuf_printf(source, "%s_vars[%d]=%5d;\n", name, r.slot, r.init);
    strbuf_printf(source, "const %s_prg[]=\n{\n", name);
    for (asmrec& r : s->recs)
      if (r.kind == REC_INSN) asmline(source, r, piccomp_findlabel(s, r.name));
    strbuf_addstr(source, "};\n");
    strbuf_printf(source, "#define start(%s) runrealtimecode(%s_prg,%s_vars)\n", name, name, name);
  }
  return ok;
}
