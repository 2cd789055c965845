// The instruction loop. Operand fetches may run up to 5 bytes past the
// image: the code buffer's slack of zeros keeps them inside.
#include <string.h>

#include "pic/picvm.h"
#include "runtime/dbg.h"

namespace {

// Low byte first: 0x34 0x12 gives 0x1234. The result is unsigned; callers that want a signed word
// cast it to i16.
u32 w16(const u8* c) { return static_cast<u32>(c[0]) | static_cast<u32>(c[1]) << 8; }
// Keeps the low 16 bits as a signed value, so 32767 + 1 becomes -32768.
i16 wrap(i32 v) { return static_cast<i16>(static_cast<u16>(static_cast<u32>(v))); }

void i2c(picvm* vm, u32 code, u8 byte) {
  if (vm->callback != nullptr) vm->callback(vm->callbackctx, code, byte);
}

u8 sfrread(picvm* vm, u32 addr, u8 old) {
  return vm->hooks.sfrread != nullptr ? vm->hooks.sfrread(vm->hooks.ctx, addr) : old;
}

void sfrwrite(picvm* vm, u32 addr, u8 value) {
  if (vm->hooks.sfrwrite != nullptr) vm->hooks.sfrwrite(vm->hooks.ctx, addr, value);
}

// Strings live in the bytes of consecutive variables, low byte first.
u8 strbyte(const picvm* vm, u32 v, u32 k) {
  // Byte 5 of a text at variable 10 is the high byte of variable 12. Beyond the last variable a
  // NUL is read, which ends any scan.
  u32 n = v + k / 2;
  if (n >= PICVM_VARS) return 0;
  u16 x = static_cast<u16>(vm->vars[n]);
  return static_cast<u8>(k % 2 == 0 ? x : x >> 8);
}

void setstrbyte(picvm* vm, u32 v, u32 k, u8 b) {
  u32 n = v + k / 2;
  // Bytes beyond the last variable are dropped. Otherwise only the addressed half changes: 0x4142
  // with 0x43 at an odd k becomes 0x4342.
  if (n >= PICVM_VARS) return;
  u16 x = static_cast<u16>(vm->vars[n]);
  x = k % 2 == 0 ? static_cast<u16>((x & 0xFF00) | b) : static_cast<u16>((x & 0x00FF) | b << 8);
  vm->vars[n] = static_cast<i16>(x);
}

// Bytes a text may take in the variables from v on, its NUL included.
u32 textroom(u32 v) {
  // Variable 250 leaves 12 bytes and 255 leaves 2. As v comes from a one-byte operand the room is
  // at least 2, so room - 1 in the text handlers cannot wrap.
  u32 room = (PICVM_VARS - v) * 2;
  return room < PICVM_TEXTMAX ? room : PICVM_TEXTMAX;
}

void putnum(char* out, u32* n, u32 cap, u32 value, u32 radix, bool neg, u32 width, bool zero) {
  // Enough for every caller: the values come from 16-bit variables, so the longest is 32768 with 5
  // digits. They are produced last digit first and copied out backwards.
  char digits[8];
  u32 k = 0;
  do {
    u32 d = value % radix;
    digits[k++] = static_cast<char>(d < 10 ? '0' + d : 'A' + d - 10);
    value /= radix;
  } while (value != 0);
  // The sign counts towards the width and stands before zeros but after blanks: -5 in width 4
  // gives "-005" or "  -5". A longer number is not cut to the width.
  u32 len = k + (neg ? 1 : 0);
  if (neg && zero && *n < cap) out[(*n)++] = '-';
  for (u32 i = len; i < width && *n < cap; i++) out[(*n)++] = zero ? '0' : ' ';
  if (neg && !zero && *n < cap) out[(*n)++] = '-';
  while (k > 0 && *n < cap) out[(*n)++] = digits[--k];
}

// The conversions of PICOP_SPRINTF over the function variables; cap bytes at most.
u32 format(const picvm* vm, const u8* t, char* out, u32 cap) {
  u32 n = 0;
  u32 arg = 0;
  while (*t != 0 && n < cap) {
    if (*t != '%') {
      out[n++] = static_cast<char>(*t++);
      continue;
    }
    // Remembered so that a sequence that turns out to be no conversion can be copied out from its
    // percent sign.
    const u8* start = t++;
    bool zero = false;
    u32 width = 0;
    if (*t == '0') {
      zero = true;
      t++;
    }
    if (*t >= '1' && *t <= '9') width = static_cast<u32>(*t++ - '0');
    // Arguments are taken in order from function variable 0. Conversions past the twelfth get 0
    // instead of reading outside the array.
    i32 v = arg < PICVM_FCTVARS ? vm->fctvars[arg] : 0;
    switch (*t) {
      // The loop head has found n below cap, so a single byte is stored here and for 'c' without
      // another test.
      case '%': out[n++] = '%'; break;
      case 'd': putnum(out, &n, cap, static_cast<u32>(v < 0 ? -v : v), 10, v < 0, width, zero); break;
      case 'u': putnum(out, &n, cap, static_cast<u16>(v), 10, false, width, zero); break;
      case 'x':
      case 'X': putnum(out, &n, cap, static_cast<u16>(v), 16, false, width, zero); break;
      case 'c': out[n++] = static_cast<char>(v); break;
      default:
        // Not a conversion: the text stands as written.
        for (const u8* p = start; p < t && n < cap; p++) out[n++] = static_cast<char>(*p);
        // t still points at the odd character, which the next pass copies as plain text: "%5q"
        // gives "%5" here and then "q". No argument is used up, and a percent sign at the very end
        // comes out as itself.
        continue;
    }
    if (*t != '%') arg++;
    t++;
  }
  return n;
}

// The masking patterns of the display codes over the position of a byte.
u8 mask(u32 code, u32 pos, u8 b) {
  // Bit 0x10 thins the rows, with 0x08 choosing which half stays; 0x20 blanks odd positions and
  // 0x40 even ones. Code 0x30 turns 0xFF into 0xAA at position 2 and into 0 at position 3.
  if (code & 0x10) b &= (code & 0x08) ? 0x55 : 0xAA;
  if ((code & 0x20) && pos % 2 == 1) b = 0;
  if ((code & 0x40) && pos % 2 == 0) b = 0;
  return b;
}

// addr is tested first so that the subtraction cannot wrap. An empty range right at the end of the
// code space passes.
bool constrange(u32 addr, u32 n) { return addr <= PICVM_CODESIZE && n <= PICVM_CODESIZE - addr; }

// PICOP_SHOWLINE: the string at var v in the font at addr, one write per column of a
// 128-column line.
bool showline(picvm* vm, u32 addr, u32 code, u32 v) {
  if (!constrange(addr, 2)) return false;
  const u8* font = vm->code + addr;
  // Layout as read here: byte 1 holds the number of glyphs, then come the low bytes of all glyph
  // offsets, then the high bytes. Offsets count from the font's start, and a glyph is a width byte
  // followed by its columns.
  u32 count = font[1];
  if (!constrange(addr, 2 + 2 * count)) return false;
  u32 glyph[32];
  u32 chars = 0;
  u32 total = 0;
  for (u32 k = 0; k < 32; k++) {
    u8 ch = strbyte(vm, v, k);
    if (ch == 0) break;
    // Characters without a glyph are left out and take no columns; glyph 0 belongs to character
    // 32.
    if (ch < 32 || ch - 32u >= count) continue;
    u32 i = ch - 32u;
    u32 g = addr + (font[2 + i] | static_cast<u32>(font[2 + count + i]) << 8);
    // The width byte must be in range before it can be used to check the columns. All glyphs are
    // checked before the first bus write, so a bad font faults without sending part of a line.
    if (!constrange(g, 1) || !constrange(g + 1, vm->code[g])) return false;
    glyph[chars++] = g;
    total += vm->code[g];
  }
  u32 col = 0;
  // Bit 0 centres the line: 100 columns of text get 14 blank ones in front. Text wider than 128
  // starts at column 0 and is cut at the right.
  if ((code & 1) && total <= 128)
    for (u32 i = 0; i < (128 - total) / 2; i++, col++) i2c(vm, PICVM_I2CWRITE, 0);
  for (u32 c = 0; c < chars && col < 128; c++) {
    u32 g = glyph[c];
    for (u32 x = 0; x < vm->code[g] && col < 128; x++, col++)
      i2c(vm, PICVM_I2CWRITE, mask(code, col, vm->code[g + 1 + x]));
  }
  // Filling up the rest makes it 128 writes whatever the text, which is the number the caller adds
  // to steps.
  for (; col < 128; col++) i2c(vm, PICVM_I2CWRITE, 0);
  return true;
}

}  // namespace

void picvm_run(picvm* vm) {
  if (vm->code == nullptr || vm->error != PICVM_OK) return;
  u8* code = vm->code;
  // pc, sp and steps live in locals while the loop runs. Both exits, stop and out, must write them
  // back, and a hook or callback that looks at the instance meanwhile sees the old values.
  u32 pc = vm->prog[vm->cur].pc;
  u32 sp = vm->sp;
  u32 fault = PICVM_OK;
  u32 steps = vm->steps;
  // One entry per byte: each handler ends in its own jump through this table,
  // so that the branch predictor learns what follows each instruction.
  // Designators: the compiler refuses an entry out of its place.
#ifdef __clang__
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wc99-designator"
#endif
  // clang-format off
#define L(op) [op] = &&op
#define BAD(n) [n] = &&bad
#define BAD16(h) BAD(h##0), BAD(h##1), BAD(h##2), BAD(h##3), BAD(h##4), BAD(h##5), BAD(h##6), BAD(h##7), \
                 BAD(h##8), BAD(h##9), BAD(h##A), BAD(h##B), BAD(h##C), BAD(h##D), BAD(h##E), BAD(h##F)
  // Indexed by the raw code byte without a range check, so all 256 entries have to be filled.
  static const void* const labels[256] = {
      BAD(0x00), L(PICOP_SHL), L(PICOP_SHR), L(PICOP_GE),
      L(PICOP_LE), L(PICOP_EQ), L(PICOP_NE), L(PICOP_GT),
      L(PICOP_LT), L(PICOP_MOD), L(PICOP_BITOR), L(PICOP_BITAND),
      L(PICOP_DIV), L(PICOP_MUL), L(PICOP_SUB), L(PICOP_ADD),
      L(PICOP_SETVAR0), L(PICOP_SETVARVAR), L(PICOP_SETVARSFR), L(PICOP_SETSFRVAR),
      L(PICOP_SETSFR), L(PICOP_SETSFRE), L(PICOP_SETVARW), L(PICOP_SETVARB),
      L(PICOP_SETIDXB), L(PICOP_SETIDXW), L(PICOP_SETFCTVAR), L(PICOP_INC),
      L(PICOP_DEC), L(PICOP_PUSHVARPOP), L(PICOP_PUSHCONSTPOP), L(PICOP_PUSHW),
      L(PICOP_PUSHB), L(PICOP_PUSHVAR), L(PICOP_PUSHSFR), L(PICOP_PUSHIDX),
      L(PICOP_POPVAR), L(PICOP_POPSFR), L(PICOP_POPIDX), L(PICOP_POPFCTVAR),
      L(PICOP_IDXVAR), L(PICOP_IDXB), L(PICOP_LOOPVV16), L(PICOP_LOOPVV8),
      L(PICOP_LOOPVB16), L(PICOP_LOOPVW8), L(PICOP_LOOPVB8), L(PICOP_IF),
      L(PICOP_CALL16), L(PICOP_CALL8), L(PICOP_RET), L(PICOP_JMPFWD),
      L(PICOP_JMPBACK16), L(PICOP_JMPBACK8), L(PICOP_END), L(PICOP_START),
      L(PICOP_STARTEND), L(PICOP_SWITCH), L(PICOP_CASE), L(PICOP_ENDSWITCH),
      L(PICOP_DEFAULT), L(PICOP_I2CBYTESVAR), L(PICOP_I2CBYTESB), L(PICOP_I2CCONST),
      L(PICOP_I2CVAR), L(PICOP_I2CB), L(PICOP_I2CSTOP), L(PICOP_I2CSTART),
      L(PICOP_I2CINIT), L(PICOP_SHOWLINE), L(PICOP_SHOWIMAGE), L(PICOP_RTCODE),
      L(PICOP_RTSTOP),
      // The signal generator and the analog function are not modelled here.
      [PICOP_SIGGEN] = &&bad, [PICOP_SIGSTOP] = &&bad, [PICOP_ANALOG] = &&bad, [PICOP_ANALOGSTOP] = &&bad,
      L(PICOP_SLEEPW), L(PICOP_SLEEPB), L(PICOP_YIELD),
      L(PICOP_SPRINTF), L(PICOP_STRCPY), L(PICOP_SAVE), L(PICOP_TIMER),
      L(PICOP_AND), L(PICOP_OR), BAD(0x56), BAD(0x57),
      BAD(0x58), BAD(0x59), BAD(0x5A), BAD(0x5B),
      BAD(0x5C), BAD(0x5D), BAD(0x5E), BAD(0x5F),
      // 0x60-0xFF: no instructions
      BAD16(0x6), BAD16(0x7), BAD16(0x8), BAD16(0x9), BAD16(0xA), BAD16(0xB), BAD16(0xC), BAD16(0xD),
      BAD16(0xE), BAD16(0xF),
  };
#undef BAD16
#undef BAD
#undef L
  // clang-format on
#ifdef __clang__
#pragma clang diagnostic pop
#endif

// The instruction at pc; handlers read it before they move pc on.
#define C (code + pc)
// Kept out of locals: only the hot few stay in registers across the jumps.
#define PROG (&vm->prog[vm->cur])
// Handlers raise a fault before they move pc on, so that errpc names the failing instruction.
#define FAULT(why) \
  do {             \
    fault = (why); \
    goto stop;     \
  } while (0)
#define NEED(n) \
  if (sp < (n)) FAULT(PICVM_ERR_STACK)
#define PUSH(v)                                    \
  do {                                             \
    if (sp >= PICVM_STACK) FAULT(PICVM_ERR_STACK); \
    vm->stack[sp++] = (v);                         \
  } while (0)
// a is the operand pushed first and b the one on top; the result takes a's slot. Operands are
// widened to 32 bits and wrap cuts the result, so -32768 / -1 ends as -32768.
#define BINARY(expr)                                  \
  {                                                   \
    NEED(2);                                          \
    i32 a = vm->stack[sp - 2], b = vm->stack[sp - 1]; \
    (void)a;                                          \
    (void)b;                                          \
    vm->stack[sp - 2] = wrap(expr);                   \
    sp--;                                             \
    pc++;                                             \
    NEXT();                                           \
  }
// Checks and counts the instruction at pc, then goes to its handler; the
// trace line's call stays out of the handlers' paths.
#define NEXT()                                                    \
  do {                                                            \
    if (pc - vm->base >= vm->end - vm->base) FAULT(PICVM_ERR_PC); \
    if (++steps > vm->maxsteps) FAULT(PICVM_ERR_HUNG);            \
    if (__builtin_expect(vm->trace != 0, 0)) goto traced;         \
    goto* labels[code[pc]];                                       \
  } while (0)

  // The range test in NEXT is one unsigned comparison: a pc below base wraps to a huge value and
  // fails like one past the end. Jump targets therefore need no check of their own in the
  // handlers. An empty image faults right here.
  NEXT();
traced:
  dbg_printf_iii("%4x %d %d\n", static_cast<i32>(pc - vm->base), static_cast<i32>(sp), static_cast<i32>(PROG->depth));
  // Jumps directly instead of through NEXT, which has already checked and counted this
  // instruction.
  goto* labels[code[pc]];
PICOP_SHL:
  // Masking makes a negative count large: -1 becomes 0xFFFF and the result is 0. Without the test,
  // shifting by 32 or more would be undefined.
  BINARY((b & 0xFFFF) >= 16 ? 0 : static_cast<i32>(static_cast<u32>(a) << b))
PICOP_SHR:
  // A logical shift that brings in zeros: -2 shifted by 1 gives 32767, not -1.
  BINARY((b & 0xFFFF) >= 16 ? 0 : static_cast<i32>(static_cast<u16>(a) >> b))
PICOP_GE:
  BINARY(a >= b)
PICOP_LE:
  BINARY(a <= b)
PICOP_EQ:
  BINARY(a == b)
PICOP_NE:
  BINARY(a != b)
PICOP_GT:
  BINARY(a > b)
PICOP_LT:
  BINARY(a < b)
PICOP_MOD:
  // A zero divisor leaves a unchanged, here and in the division, instead of trapping. Otherwise
  // the remainder takes the sign of a: -7 and 3 give -1.
  BINARY(b == 0 ? a : a % b)
PICOP_BITOR:
  BINARY(a | b)
PICOP_BITAND:
  BINARY(a & b)
PICOP_DIV:
  BINARY(b == 0 ? a : a / b)
PICOP_MUL:
  // Only the low 16 bits remain: 300 * 300 is 90000 and becomes 24464.
  BINARY(static_cast<i32>(static_cast<u32>(a) * static_cast<u32>(b)))
PICOP_SUB:
  BINARY(static_cast<i32>(static_cast<u32>(a) - static_cast<u32>(b)))
PICOP_ADD:
  BINARY(static_cast<i32>(static_cast<u32>(a) + static_cast<u32>(b)))
PICOP_AND:
  // Both sides have been computed and pushed by now, so nothing is skipped when a is 0. The result
  // is 1 or 0.
  BINARY(a != 0 && b != 0)
PICOP_OR:
  BINARY(a != 0 || b != 0)
PICOP_SETVAR0:
  vm->vars[C[1]] = 0;
  pc += 2;
  NEXT();
PICOP_SETVARVAR:
  vm->vars[C[1]] = vm->vars[C[2]];
  pc += 3;
  NEXT();
PICOP_SETVARSFR:
  if (vm->hooks.sfrread != nullptr) vm->vars[C[1]] = sfrread(vm, 0xF00 + C[2], 0);
  pc += 3;
  NEXT();
PICOP_SETSFRVAR:
  sfrwrite(vm, 0xF00 + C[1], static_cast<u8>(vm->vars[C[2]]));
  pc += 3;
  NEXT();
PICOP_SETSFR:
  sfrwrite(vm, 0xF00 + C[1], C[2]);
  pc += 3;
  NEXT();
PICOP_SETSFRE:
  sfrwrite(vm, 0xE00 + C[1], C[2]);
  pc += 3;
  NEXT();
PICOP_SETVARW:
  vm->vars[C[1]] = static_cast<i16>(w16(C + 2));
  pc += 4;
  NEXT();
PICOP_SETVARB:
  // The byte is not sign-extended: 0xFF stores 255. A negative constant needs the word form.
  vm->vars[C[1]] = C[2];
  pc += 3;
  NEXT();
PICOP_SETIDXB:
  // The sum wraps within the 256 variables: operand 250 with index 10 reaches variable 4.
  vm->vars[static_cast<u8>(C[1] + vm->index)] = C[2];
  pc += 3;
  NEXT();
PICOP_SETIDXW:
  vm->vars[static_cast<u8>(C[1] + vm->index)] = static_cast<i16>(w16(C + 2));
  pc += 4;
  NEXT();
PICOP_SETFCTVAR:
  if (C[1] >= PICVM_FCTVARS) FAULT(PICVM_ERR_FCTVAR);
  vm->fctvars[C[1]] = vm->vars[C[2]];
  pc += 3;
  NEXT();
PICOP_INC:
  vm->vars[C[1]] = wrap(vm->vars[C[1]] + 1);
  pc += 2;
  NEXT();
PICOP_DEC:
  vm->vars[C[1]] = wrap(vm->vars[C[1]] - 1);
  pc += 2;
  NEXT();
PICOP_PUSHVARPOP:
  NEED(1);
  // The top of the stack is an index and is replaced by the variable it selects, so sp stays the
  // same. Only its low byte counts.
  vm->stack[sp - 1] = vm->vars[static_cast<u8>(C[1] + static_cast<u8>(vm->stack[sp - 1]))];
  pc += 2;
  NEXT();
PICOP_PUSHCONSTPOP : {
  NEED(1);
  // The stack value is signed and may step backwards from the operand, hence the 64-bit sum and
  // the test below 0. The limit is the code space, not the image; bytes between the two read as 0.
  i64 a = static_cast<i64>(vm->base) + w16(C + 1) + vm->stack[sp - 1];
  if (a < 0 || a >= PICVM_CODESIZE) FAULT(PICVM_ERR_ADDRESS);
  vm->stack[sp - 1] = code[a];
  pc += 3;
  NEXT();
}
PICOP_PUSHW:
  // Words are pushed signed, while PICOP_PUSHB gives 0 to 255.
  PUSH(static_cast<i16>(w16(C + 1)));
  pc += 3;
  NEXT();
PICOP_PUSHB:
  PUSH(C[1]);
  pc += 2;
  NEXT();
PICOP_PUSHVAR:
  PUSH(vm->vars[C[1]]);
  pc += 2;
  NEXT();
PICOP_PUSHSFR:
  // Without a register the slot keeps what it held.
  if (sp >= PICVM_STACK) FAULT(PICVM_ERR_STACK);
  if (vm->hooks.sfrread != nullptr) vm->stack[sp] = sfrread(vm, 0xF00 + C[1], 0);
  sp++;
  pc += 2;
  NEXT();
PICOP_PUSHIDX:
  PUSH(vm->vars[static_cast<u8>(C[1] + vm->index)]);
  pc += 2;
  NEXT();
PICOP_POPVAR:
  NEED(1);
  vm->vars[C[1]] = vm->stack[--sp];
  pc += 2;
  NEXT();
PICOP_POPSFR:
  NEED(1);
  sfrwrite(vm, 0xF00 + C[1], static_cast<u8>(vm->stack[--sp]));
  pc += 2;
  NEXT();
PICOP_POPIDX:
  NEED(1);
  vm->vars[static_cast<u8>(C[1] + vm->index)] = vm->stack[--sp];
  pc += 2;
  NEXT();
PICOP_POPFCTVAR:
  NEED(1);
  if (C[1] >= PICVM_FCTVARS) FAULT(PICVM_ERR_FCTVAR);
  vm->fctvars[C[1]] = vm->stack[--sp];
  pc += 2;
  NEXT();
PICOP_IDXVAR:
  vm->index = static_cast<u8>(vm->vars[C[1]]);
  pc += 2;
  NEXT();
PICOP_IDXB:
  vm->index = C[1];
  pc += 2;
  NEXT();
// Each form with its own layout, so that its offset compiles to a load.
#define LOOP(limit, kind, len)                                                       \
  {                                                                                  \
    i16 n = wrap(vm->vars[C[1]] + 1);                                                \
    vm->vars[C[1]] = n;                                                              \
    pc = n < (limit) ? static_cast<u32>(picop_targetkind(kind, C, pc)) : pc + (len); \
    NEXT();                                                                          \
  }
PICOP_LOOPVV16:
  // The counter is raised first and then compared, so a body placed before this instruction and
  // entered with 0 runs for 0, 1 and 2 at limit 3 and leaves 3 behind. A limit held in a variable
  // is read afresh each pass, after the counter is stored.
  LOOP(vm->vars[C[2]], PICK_LOOPVV16, 5)
PICOP_LOOPVV8:
  LOOP(vm->vars[C[2]], PICK_LOOPVV8, 4)
PICOP_LOOPVB16:
  LOOP(C[2], PICK_LOOPVB16, 5)
PICOP_LOOPVW8:
  LOOP(static_cast<i32>(w16(C + 2)), PICK_LOOPVW8, 5)
PICOP_LOOPVB8:
  LOOP(C[2], PICK_LOOPVB8, 4)
#undef LOOP
PICOP_IF:
  NEED(1);
  // Zero takes the jump; any other value, negative ones included, goes on behind the 3-byte
  // instruction.
  pc = vm->stack[--sp] == 0 ? static_cast<u32>(picop_targetkind(PICK_FWD16, C, pc)) : pc + 3;
  NEXT();
PICOP_CALL16:
PICOP_CALL8:
  if (PROG->depth >= PICVM_CALLS) FAULT(PICVM_ERR_CALLS);
  // The return address is the next instruction: a call at 100 stores 103 in the long form and 102
  // in the short one. Each program has its own call stack, so sleeping inside a call does not
  // disturb the other program.
  PROG->calls[PROG->depth++] = static_cast<u16>(pc + (C[0] == PICOP_CALL16 ? 3 : 2));
  pc = static_cast<u32>(picop_target(C, pc));
  NEXT();
PICOP_RET:
  if (PROG->depth == 0) FAULT(PICVM_ERR_CALLS);
  pc = PROG->calls[--PROG->depth];
  NEXT();
PICOP_JMPFWD:
  pc = static_cast<u32>(picop_targetkind(PICK_FWD16, C, pc));
  NEXT();
PICOP_JMPBACK16:
  pc = static_cast<u32>(picop_targetkind(PICK_BACK16P2, C, pc));
  NEXT();
PICOP_JMPBACK8:
  pc = static_cast<u32>(picop_targetkind(PICK_BACK8, C, pc));
  NEXT();
PICOP_END:
  // The counter stays on it: the ended program never runs on.
  vm->prog[0].active = 0;
  goto out;
PICOP_START : {
  picprog* s = &vm->prog[1];
  // Worked out before pc moves, because the target is computed from the instruction's own
  // position.
  u32 target = static_cast<u32>(picop_target(C, pc));
  pc += 3;
  // A started program that starts again must change the local pc, since leaving the loop
  // overwrites the stored one. It goes on at the target at once with an empty call stack, while
  // its sleep counter stays.
  if (vm->cur == 1) {
    pc = target;
    PROG->depth = 0;
  } else {
    // A program already running in this slot is replaced. With its counter at 0 the new one is due
    // as soon as the scheduler gets to it.
    s->pc = target;
    s->sleep = 0;
    s->depth = 0;
  }
  s->active = 1;
  NEXT();
}
PICOP_STARTEND:
  vm->prog[1].active = 0;
  pc++;
  // The main program ends the other one and continues. A program ending itself has to leave the
  // loop, and runprog then sees it inactive.
  if (vm->cur == 1) goto out;
  NEXT();
PICOP_SWITCH : {
  NEED(1);
  i32 value = vm->stack[--sp];
  // Hops from marker to marker without running the bodies. For value 2 with cases 1 and 2, the
  // first marker leads on to the second, which matches, and pc lands behind its 4 bytes. Reaching
  // the default or end marker means no case matched.
  u32 p = pc + 1;
  for (;;) {
    if (p < vm->base || p >= vm->end) FAULT(PICVM_ERR_SWITCH);
    u8 m = code[p];
    if (m == PICOP_CASE) {
      // The case value is one unsigned byte, so a negative value or one above 255 matches no case.
      if (code[p + 1] == value) {
        p += 4;
        break;
      }
      p = static_cast<u32>(picop_target(code + p, p));
    } else if (m == PICOP_DEFAULT || m == PICOP_ENDSWITCH) {
      p++;
      break;
    } else {
      pc = p;  // the fault names the stray byte
      FAULT(PICVM_ERR_SWITCH);
    }
  }
  pc = p;
  NEXT();
}
PICOP_CASE:
  // Met in normal flow, a case marker is stepped over, so execution falls through into the next
  // body.
  pc += 4;
  NEXT();
PICOP_ENDSWITCH:
  pc++;
  NEXT();
PICOP_DEFAULT:
  FAULT(PICVM_ERR_DEFAULT);
// Every byte written counts as a step too: a program that writes without
// sleeping is hung after as much work as one that only computes.
PICOP_I2CBYTESVAR:
  // Sends one value repeatedly; only the low byte of the count is used, so 300 means 44 times.
  for (u32 i = 0; i < static_cast<u8>(vm->vars[C[2]]); i++) i2c(vm, PICVM_I2CWRITE, static_cast<u8>(vm->vars[C[1]]));
  steps += static_cast<u8>(vm->vars[C[2]]);
  pc += 3;
  NEXT();
PICOP_I2CBYTESB:
  for (u32 i = 0; i < static_cast<u8>(vm->vars[C[2]]); i++) i2c(vm, PICVM_I2CWRITE, C[1]);
  steps += static_cast<u8>(vm->vars[C[2]]);
  pc += 3;
  NEXT();
PICOP_I2CCONST : {
  i64 a = static_cast<i64>(vm->base) + w16(C + 1) + vm->vars[C[3]];
  u32 n = static_cast<u8>(vm->vars[C[4]]);
  // The sign is tested before the cast, which would turn a negative address into a large unsigned
  // one.
  if (a < 0 || !constrange(static_cast<u32>(a), n)) FAULT(PICVM_ERR_ADDRESS);
  for (u32 i = 0; i < n; i++) i2c(vm, PICVM_I2CWRITE, code[a + i]);
  steps += n;
  pc += 5;
  NEXT();
}
PICOP_I2CVAR:
  i2c(vm, PICVM_I2CWRITE, static_cast<u8>(vm->vars[C[1]]));
  pc += 2;
  NEXT();
PICOP_I2CB:
  i2c(vm, PICVM_I2CWRITE, C[1]);
  pc += 2;
  NEXT();
PICOP_I2CSTOP:
  i2c(vm, PICVM_I2CSTOP, 0);
  pc++;
  NEXT();
PICOP_I2CSTART:
  i2c(vm, PICVM_I2CSTART, 0);
  pc++;
  NEXT();
PICOP_I2CINIT:
PICOP_RTSTOP:
  pc++;
  NEXT();
PICOP_SHOWLINE:
  if (!showline(vm, vm->base + w16(C + 1), C[3], C[4])) FAULT(PICVM_ERR_ADDRESS);
  steps += 128;
  pc += 5;
  NEXT();
PICOP_SHOWIMAGE : {
  u32 a = vm->base + w16(C + 1);
  // The whole image is checked ahead of the first write, so a fault leaves nothing half sent.
  if (!constrange(a, 1024)) FAULT(PICVM_ERR_ADDRESS);
  for (u32 i = 0; i < 1024; i++) i2c(vm, PICVM_I2CWRITE, mask(C[3], i, code[a + i]));
  steps += 1024;
  pc += 4;
  NEXT();
}
PICOP_RTCODE:
  pc += 4;
  NEXT();
PICOP_SLEEPW:
PICOP_SLEEPB : {
  i64 ms = C[0] == PICOP_SLEEPW ? w16(C + 1) : C[1];
  pc += C[0] == PICOP_SLEEPW ? 3 : 2;
  // Added to what is left of the counter, not set: at -5 a sleep of 100 gives 95. The sum stops at
  // 32767, so a word of 40000 sleeps 32767 ms from 0.
  i64 s = PROG->sleep + ms;
  PROG->sleep = static_cast<i32>(s > 32767 ? 32767 : s);
  goto out;
}
PICOP_YIELD:
  // The counter is not touched. A main program that yields lets a due started program have its
  // turn and is due again at the next call; a started one is simply re-entered by runprog.
  pc++;
  goto out;
PICOP_SPRINTF:
PICOP_STRCPY : {
  u32 len = picop_length(C, vm->end - pc);
  if (len == 0) FAULT(PICVM_ERR_PC);
  u32 room = textroom(C[1]);
  char out[PICVM_TEXTMAX];
  u32 n;
  if (C[0] == PICOP_SPRINTF) {
    n = format(vm, C + 2, out, room - 1);
  } else {
    // The 3 bytes that are not text are the opcode, the variable number and the closing NUL: a
    // length of 8 copies 5 characters. Longer text is cut to leave room for the NUL.
    n = len - 3 < room - 1 ? len - 3 : room - 1;
    memcpy(out, C + 2, n);
  }
  for (u32 i = 0; i < n; i++) setstrbyte(vm, C[1], i, static_cast<u8>(out[i]));
  // For an even n the NUL fills only the low byte of its variable and the high byte keeps its old
  // content.
  setstrbyte(vm, C[1], n, 0);
  pc += len;
  NEXT();
}
PICOP_SAVE:
  // The hook gets the live variables, not a copy; they change again once the program runs on.
  if (vm->hooks.save != nullptr) vm->hooks.save(vm->hooks.ctx, vm->vars);
  pc++;
  NEXT();
PICOP_TIMER:
  pc += 4;
  NEXT();
bad:
  FAULT(PICVM_ERR_OPCODE);
#undef NEXT
#undef C
#undef PROG
#undef BINARY
#undef PUSH
#undef NEED
#undef FAULT

stop:
  // A fault leaves pc on the instruction it names, or on the place outside
  // the image it went to.
  vm->steps = steps;
  // The error stays set: picvm_run and picvm_schedule refuse to work until another picvm_load
  // clears it.
  vm->error = fault;
  vm->errpc = pc - vm->base;
  // A pc outside the image is logged with 0 as its byte, as code[pc] could lie beyond the buffer.
  dbg_printf_ii("vm error at %x: %d\n", static_cast<i32>(pc - vm->base),
                pc - vm->base < vm->end - vm->base ? code[pc] : 0);
  vm->prog[vm->cur].pc = pc;
  vm->sp = sp;
  return;
out:
  // Kept across runs so that runprog can limit several of them together.
  vm->steps = steps;
  vm->prog[vm->cur].pc = pc;
  vm->sp = sp;
}
