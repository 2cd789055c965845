// The instruction loop. Operand fetches may run up to 5 bytes past the
// image: the code buffer's slack of zeros keeps them inside.
#include <string.h>

#include "pic/picvm.h"
#include "runtime/dbg.h"

namespace {

u32 w16(const u8* c) { return static_cast<u32>(c[0]) | static_cast<u32>(c[1]) << 8; }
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
  u32 n = v + k / 2;
  if (n >= PICVM_VARS) return 0;
  u16 x = static_cast<u16>(vm->vars[n]);
  return static_cast<u8>(k % 2 == 0 ? x : x >> 8);
}

void setstrbyte(picvm* vm, u32 v, u32 k, u8 b) {
  u32 n = v + k / 2;
  if (n >= PICVM_VARS) return;
  u16 x = static_cast<u16>(vm->vars[n]);
  x = k % 2 == 0 ? static_cast<u16>((x & 0xFF00) | b) : static_cast<u16>((x & 0x00FF) | b << 8);
  vm->vars[n] = static_cast<i16>(x);
}

// Bytes a text may take in the variables from v on, its NUL included.
u32 textroom(u32 v) {
  u32 room = (PICVM_VARS - v) * 2;
  return room < PICVM_TEXTMAX ? room : PICVM_TEXTMAX;
}

void putnum(char* out, u32* n, u32 cap, u32 value, u32 radix, bool neg, u32 width, bool zero) {
  char digits[8];
  u32 k = 0;
  do {
    u32 d = value % radix;
    digits[k++] = static_cast<char>(d < 10 ? '0' + d : 'A' + d - 10);
    value /= radix;
  } while (value != 0);
  u32 len = k + (neg ? 1 : 0);
  if (neg && zero && *n < cap) out[(*n)++] = '-';
  for (u32 i = len; i < width && *n < cap; i++) out[(*n)++] = zero ? '0' : ' ';
  if (neg && !zero && *n < cap) out[(*n)++] = '-';
  while (k > 0 && *n < cap) out[(*n)++] = digits[--k];
}

// The conversions of 0x50 over the function variables; cap bytes at most.
u32 format(const picvm* vm, const u8* t, char* out, u32 cap) {
  u32 n = 0;
  u32 arg = 0;
  while (*t != 0 && n < cap) {
    if (*t != '%') {
      out[n++] = static_cast<char>(*t++);
      continue;
    }
    const u8* start = t++;
    bool zero = false;
    u32 width = 0;
    if (*t == '0') {
      zero = true;
      t++;
    }
    if (*t >= '1' && *t <= '9') width = static_cast<u32>(*t++ - '0');
    i32 v = arg < PICVM_FCTVARS ? vm->fctvars[arg] : 0;
    switch (*t) {
      case '%': out[n++] = '%'; break;
      case 'd': putnum(out, &n, cap, static_cast<u32>(v < 0 ? -v : v), 10, v < 0, width, zero); break;
      case 'u': putnum(out, &n, cap, static_cast<u16>(v), 10, false, width, zero); break;
      case 'x':
      case 'X': putnum(out, &n, cap, static_cast<u16>(v), 16, false, width, zero); break;
      case 'c': out[n++] = static_cast<char>(v); break;
      default:
        // Not a conversion: the text stands as written.
        for (const u8* p = start; p < t && n < cap; p++) out[n++] = static_cast<char>(*p);
        continue;
    }
    if (*t != '%') arg++;
    t++;
  }
  return n;
}

// The masking patterns of the display codes over the position of a byte.
u8 mask(u32 code, u32 pos, u8 b) {
  if (code & 0x10) b &= (code & 0x08) ? 0x55 : 0xAA;
  if ((code & 0x20) && pos % 2 == 1) b = 0;
  if ((code & 0x40) && pos % 2 == 0) b = 0;
  return b;
}

bool constrange(u32 addr, u32 n) { return addr <= PICVM_CODESIZE && n <= PICVM_CODESIZE - addr; }

// 0x45: the string at var v in the font at addr, one write per column of a
// 128-column line.
bool showline(picvm* vm, u32 addr, u32 code, u32 v) {
  if (!constrange(addr, 2)) return false;
  const u8* font = vm->code + addr;
  u32 count = font[1];
  if (!constrange(addr, 2 + 2 * count)) return false;
  u32 glyph[32];
  u32 chars = 0;
  u32 total = 0;
  for (u32 k = 0; k < 32; k++) {
    u8 ch = strbyte(vm, v, k);
    if (ch == 0) break;
    if (ch < 32 || ch - 32u >= count) continue;
    u32 i = ch - 32u;
    u32 g = addr + (font[2 + i] | static_cast<u32>(font[2 + count + i]) << 8);
    if (!constrange(g, 1) || !constrange(g + 1, vm->code[g])) return false;
    glyph[chars++] = g;
    total += vm->code[g];
  }
  u32 col = 0;
  if ((code & 1) && total <= 128)
    for (u32 i = 0; i < (128 - total) / 2; i++, col++) i2c(vm, PICVM_I2CWRITE, 0);
  for (u32 c = 0; c < chars && col < 128; c++) {
    u32 g = glyph[c];
    for (u32 x = 0; x < vm->code[g] && col < 128; x++, col++)
      i2c(vm, PICVM_I2CWRITE, mask(code, col, vm->code[g + 1 + x]));
  }
  for (; col < 128; col++) i2c(vm, PICVM_I2CWRITE, 0);
  return true;
}

}  // namespace

void picvm_run(picvm* vm) {
  if (vm->code == nullptr || vm->error != PICVM_OK) return;
  u8* code = vm->code;
  u32 pc = vm->prog[vm->cur].pc;
  u32 sp = vm->sp;
  u32 fault = PICVM_OK;
  u32 steps = vm->steps;
  // One entry per byte: each handler ends in its own jump through this table,
  // so that the branch predictor learns what follows each instruction.
  static const void* const labels[256] = {
#define L(n) &&op##n
#define BAD &&bad
      BAD,   L(01), L(02), L(03), L(04), L(05), L(06), L(07), L(08), L(09), L(0A), L(0B), L(0C), L(0D), L(0E), L(0F),
      L(10), L(11), L(12), L(13), L(14), L(15), L(16), L(17), L(18), L(19), L(1A), L(1B), L(1C), L(1D), L(1E), L(1F),
      L(20), L(21), L(22), L(23), L(24), L(25), L(26), L(27), L(28), L(29), L(2A), L(2B), L(2C), L(2D), L(2E), L(2F),
      L(30), L(31), L(32), L(33), L(34), L(35), L(36), L(37), L(38), L(39), L(3A), L(3B), L(3C), L(3D), L(3E), L(3F),
      L(40), L(41), L(42), L(43), L(44), L(45), L(46), L(47), L(48), BAD,   BAD,   BAD,   BAD,   L(4D), L(4E), L(4F),
      L(50), L(51), L(52), L(53), L(54), L(55), BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,
      BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,
      BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,
      BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,
      BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,
      BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,
      BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,
      BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,
      BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,
      BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,
      BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,   BAD,
#undef BAD
#undef L
  };

// The instruction at pc; handlers read it before they move pc on.
#define C (code + pc)
// Kept out of locals: only the hot few stay in registers across the jumps.
#define PROG (&vm->prog[vm->cur])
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

  NEXT();
traced:
  dbg_printf_iii("%4x %d %d\n", static_cast<i32>(pc - vm->base), static_cast<i32>(sp), static_cast<i32>(PROG->depth));
  goto* labels[code[pc]];
op01:
  BINARY((b & 0xFFFF) >= 16 ? 0 : static_cast<i32>(static_cast<u32>(a) << b))
op02:
  BINARY((b & 0xFFFF) >= 16 ? 0 : static_cast<i32>(static_cast<u16>(a) >> b))
op03:
  BINARY(a >= b)
op04:
  BINARY(a <= b)
op05:
  BINARY(a == b)
op06:
  BINARY(a != b)
op07:
  BINARY(a > b)
op08:
  BINARY(a < b)
op09:
  BINARY(b == 0 ? a : a % b)
op0A:
  BINARY(a | b)
op0B:
  BINARY(a & b)
op0C:
  BINARY(b == 0 ? a : a / b)
op0D:
  BINARY(static_cast<i32>(static_cast<u32>(a) * static_cast<u32>(b)))
op0E:
  BINARY(static_cast<i32>(static_cast<u32>(a) - static_cast<u32>(b)))
op0F:
  BINARY(static_cast<i32>(static_cast<u32>(a) + static_cast<u32>(b)))
op54:
  BINARY(a != 0 && b != 0)
op55:
  BINARY(a != 0 || b != 0)
op10:
  vm->vars[C[1]] = 0;
  pc += 2;
  NEXT();
op11:
  vm->vars[C[1]] = vm->vars[C[2]];
  pc += 3;
  NEXT();
op12:
  if (vm->hooks.sfrread != nullptr) vm->vars[C[1]] = sfrread(vm, 0xF00 + C[2], 0);
  pc += 3;
  NEXT();
op13:
  sfrwrite(vm, 0xF00 + C[1], static_cast<u8>(vm->vars[C[2]]));
  pc += 3;
  NEXT();
op14:
  sfrwrite(vm, 0xF00 + C[1], C[2]);
  pc += 3;
  NEXT();
op15:
  sfrwrite(vm, 0xE00 + C[1], C[2]);
  pc += 3;
  NEXT();
op16:
  vm->vars[C[1]] = static_cast<i16>(w16(C + 2));
  pc += 4;
  NEXT();
op17:
  vm->vars[C[1]] = C[2];
  pc += 3;
  NEXT();
op18:
  vm->vars[static_cast<u8>(C[1] + vm->index)] = C[2];
  pc += 3;
  NEXT();
op19:
  vm->vars[static_cast<u8>(C[1] + vm->index)] = static_cast<i16>(w16(C + 2));
  pc += 4;
  NEXT();
op1A:
  if (C[1] >= PICVM_FCTVARS) FAULT(PICVM_ERR_FCTVAR);
  vm->fctvars[C[1]] = vm->vars[C[2]];
  pc += 3;
  NEXT();
op1B:
  vm->vars[C[1]] = wrap(vm->vars[C[1]] + 1);
  pc += 2;
  NEXT();
op1C:
  vm->vars[C[1]] = wrap(vm->vars[C[1]] - 1);
  pc += 2;
  NEXT();
op1D:
  NEED(1);
  vm->stack[sp - 1] = vm->vars[static_cast<u8>(C[1] + static_cast<u8>(vm->stack[sp - 1]))];
  pc += 2;
  NEXT();
op1E : {
  NEED(1);
  i64 a = static_cast<i64>(vm->base) + w16(C + 1) + vm->stack[sp - 1];
  if (a < 0 || a >= PICVM_CODESIZE) FAULT(PICVM_ERR_ADDRESS);
  vm->stack[sp - 1] = code[a];
  pc += 3;
  NEXT();
}
op1F:
  PUSH(static_cast<i16>(w16(C + 1)));
  pc += 3;
  NEXT();
op20:
  PUSH(C[1]);
  pc += 2;
  NEXT();
op21:
  PUSH(vm->vars[C[1]]);
  pc += 2;
  NEXT();
op22:
  // Without a register the slot keeps what it held.
  if (sp >= PICVM_STACK) FAULT(PICVM_ERR_STACK);
  if (vm->hooks.sfrread != nullptr) vm->stack[sp] = sfrread(vm, 0xF00 + C[1], 0);
  sp++;
  pc += 2;
  NEXT();
op23:
  PUSH(vm->vars[static_cast<u8>(C[1] + vm->index)]);
  pc += 2;
  NEXT();
op24:
  NEED(1);
  vm->vars[C[1]] = vm->stack[--sp];
  pc += 2;
  NEXT();
op25:
  NEED(1);
  sfrwrite(vm, 0xF00 + C[1], static_cast<u8>(vm->stack[--sp]));
  pc += 2;
  NEXT();
op26:
  NEED(1);
  vm->vars[static_cast<u8>(C[1] + vm->index)] = vm->stack[--sp];
  pc += 2;
  NEXT();
op27:
  NEED(1);
  if (C[1] >= PICVM_FCTVARS) FAULT(PICVM_ERR_FCTVAR);
  vm->fctvars[C[1]] = vm->stack[--sp];
  pc += 2;
  NEXT();
op28:
  vm->index = static_cast<u8>(vm->vars[C[1]]);
  pc += 2;
  NEXT();
op29:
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
op2A:
  LOOP(vm->vars[C[2]], PICK_LOOPVV16, 5)
op2B:
  LOOP(vm->vars[C[2]], PICK_LOOPVV8, 4)
op2C:
  LOOP(C[2], PICK_LOOPVB16, 5)
op2D:
  LOOP(static_cast<i32>(w16(C + 2)), PICK_LOOPVW8, 5)
op2E:
  LOOP(C[2], PICK_LOOPVB8, 4)
#undef LOOP
op2F:
  NEED(1);
  pc = vm->stack[--sp] == 0 ? static_cast<u32>(picop_targetkind(PICK_FWD16, C, pc)) : pc + 3;
  NEXT();
op30:
op31:
  if (PROG->depth >= PICVM_CALLS) FAULT(PICVM_ERR_CALLS);
  PROG->calls[PROG->depth++] = static_cast<u16>(pc + (C[0] == PICOP_CALL16 ? 3 : 2));
  pc = static_cast<u32>(picop_target(C, pc));
  NEXT();
op32:
  if (PROG->depth == 0) FAULT(PICVM_ERR_CALLS);
  pc = PROG->calls[--PROG->depth];
  NEXT();
op33:
  pc = static_cast<u32>(picop_targetkind(PICK_FWD16, C, pc));
  NEXT();
op34:
  pc = static_cast<u32>(picop_targetkind(PICK_BACK16P2, C, pc));
  NEXT();
op35:
  pc = static_cast<u32>(picop_targetkind(PICK_BACK8, C, pc));
  NEXT();
op36:
  // The counter stays on it: the ended program never runs on.
  vm->prog[0].active = 0;
  goto out;
op37 : {
  picprog* s = &vm->prog[1];
  u32 target = static_cast<u32>(picop_target(C, pc));
  pc += 3;
  if (vm->cur == 1) {
    pc = target;
    PROG->depth = 0;
  } else {
    s->pc = target;
    s->sleep = 0;
    s->depth = 0;
  }
  s->active = 1;
  NEXT();
}
op38:
  vm->prog[1].active = 0;
  pc++;
  if (vm->cur == 1) goto out;
  NEXT();
op39 : {
  NEED(1);
  i32 value = vm->stack[--sp];
  u32 p = pc + 1;
  for (;;) {
    if (p < vm->base || p >= vm->end) FAULT(PICVM_ERR_SWITCH);
    u8 m = code[p];
    if (m == PICOP_CASE) {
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
op3A:
  pc += 4;
  NEXT();
op3B:
  pc++;
  NEXT();
op3C:
  FAULT(PICVM_ERR_DEFAULT);
op3D:
  for (u32 i = 0; i < static_cast<u8>(vm->vars[C[2]]); i++) i2c(vm, PICVM_I2CWRITE, static_cast<u8>(vm->vars[C[1]]));
  pc += 3;
  NEXT();
op3E:
  for (u32 i = 0; i < static_cast<u8>(vm->vars[C[2]]); i++) i2c(vm, PICVM_I2CWRITE, C[1]);
  pc += 3;
  NEXT();
op3F : {
  i64 a = static_cast<i64>(vm->base) + w16(C + 1) + vm->vars[C[3]];
  u32 n = static_cast<u8>(vm->vars[C[4]]);
  if (a < 0 || !constrange(static_cast<u32>(a), n)) FAULT(PICVM_ERR_ADDRESS);
  for (u32 i = 0; i < n; i++) i2c(vm, PICVM_I2CWRITE, code[a + i]);
  pc += 5;
  NEXT();
}
op40:
  i2c(vm, PICVM_I2CWRITE, static_cast<u8>(vm->vars[C[1]]));
  pc += 2;
  NEXT();
op41:
  i2c(vm, PICVM_I2CWRITE, C[1]);
  pc += 2;
  NEXT();
op42:
  i2c(vm, PICVM_I2CSTOP, 0);
  pc++;
  NEXT();
op43:
  i2c(vm, PICVM_I2CSTART, 0);
  pc++;
  NEXT();
op44:
op48:
  pc++;
  NEXT();
op45:
  if (!showline(vm, vm->base + w16(C + 1), C[3], C[4])) FAULT(PICVM_ERR_ADDRESS);
  pc += 5;
  NEXT();
op46 : {
  u32 a = vm->base + w16(C + 1);
  if (!constrange(a, 1024)) FAULT(PICVM_ERR_ADDRESS);
  for (u32 i = 0; i < 1024; i++) i2c(vm, PICVM_I2CWRITE, mask(C[3], i, code[a + i]));
  pc += 4;
  NEXT();
}
op47:
  pc += 4;
  NEXT();
op4D:
op4E : {
  i64 ms = C[0] == PICOP_SLEEPW ? w16(C + 1) : C[1];
  pc += C[0] == PICOP_SLEEPW ? 3 : 2;
  i64 s = PROG->sleep + ms;
  PROG->sleep = static_cast<i32>(s > 32767 ? 32767 : s);
  goto out;
}
op4F:
  pc++;
  goto out;
op50:
op51 : {
  u32 len = picop_length(C, vm->end - pc);
  if (len == 0) FAULT(PICVM_ERR_PC);
  u32 room = textroom(C[1]);
  char out[PICVM_TEXTMAX];
  u32 n;
  if (C[0] == PICOP_SPRINTF) {
    n = format(vm, C + 2, out, room - 1);
  } else {
    n = len - 3 < room - 1 ? len - 3 : room - 1;
    memcpy(out, C + 2, n);
  }
  for (u32 i = 0; i < n; i++) setstrbyte(vm, C[1], i, static_cast<u8>(out[i]));
  setstrbyte(vm, C[1], n, 0);
  pc += len;
  NEXT();
}
op52:
  if (vm->hooks.save != nullptr) vm->hooks.save(vm->hooks.ctx, vm->vars);
  pc++;
  NEXT();
op53:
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
  vm->error = fault;
  vm->errpc = pc - vm->base;
  dbg_printf_ii("vm error at %x: %d\n", static_cast<i32>(pc - vm->base),
                pc - vm->base < vm->end - vm->base ? code[pc] : 0);
  vm->prog[vm->cur].pc = pc;
  vm->sp = sp;
  return;
out:
  vm->steps = steps;
  vm->prog[vm->cur].pc = pc;
  vm->sp = sp;
}
