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
  picprog* prog = &vm->prog[vm->cur];
  u8* code = vm->code;
  i16* vars = vm->vars;
  i16* stack = vm->stack;
  const u32 base = vm->base;
  const u32 end = vm->end;
  u32 pc = prog->pc;
  u32 sp = vm->sp;
  u32 fault = PICVM_OK;
  u32 at = pc;
  u8 op = 0;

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
    stack[sp++] = (v);                             \
  } while (0)
#define BINARY(expr)                          \
  {                                           \
    NEED(2);                                  \
    i32 a = stack[sp - 2], b = stack[sp - 1]; \
    (void)a;                                  \
    (void)b;                                  \
    stack[sp - 2] = wrap(expr);               \
    sp--;                                     \
    pc++;                                     \
    break;                                    \
  }

  for (;;) {
    at = pc;
    if (pc < base || pc >= end) {
      op = 0;
      FAULT(PICVM_ERR_PC);
    }
    if (++vm->steps > vm->maxsteps) FAULT(PICVM_ERR_HUNG);
    if (vm->trace)
      dbg_printf_iii("%4x %d %d\n", static_cast<i32>(pc - base), static_cast<i32>(sp), static_cast<i32>(prog->depth));
    op = code[pc];
    const u8* c = code + pc;
    switch (op) {
      case 0x01: BINARY((b & 0xFFFF) >= 16 ? 0 : static_cast<i32>(static_cast<u32>(a) << b))
      case 0x02: BINARY((b & 0xFFFF) >= 16 ? 0 : static_cast<i32>(static_cast<u16>(a) >> b))
      case 0x03: BINARY(a >= b)
      case 0x04: BINARY(a <= b)
      case 0x05: BINARY(a == b)
      case 0x06: BINARY(a != b)
      case 0x07: BINARY(a > b)
      case 0x08: BINARY(a < b)
      case 0x09: BINARY(b == 0 ? a : a % b)
      case 0x0A: BINARY(a | b)
      case 0x0B: BINARY(a & b)
      case 0x0C: BINARY(b == 0 ? a : a / b)
      case 0x0D: BINARY(static_cast<i32>(static_cast<u32>(a) * static_cast<u32>(b)))
      case 0x0E: BINARY(static_cast<i32>(static_cast<u32>(a) - static_cast<u32>(b)))
      case 0x0F: BINARY(static_cast<i32>(static_cast<u32>(a) + static_cast<u32>(b)))
      case PICOP_AND: BINARY(a != 0 && b != 0)
      case PICOP_OR: BINARY(a != 0 || b != 0)
      case PICOP_SETVAR0:
        vars[c[1]] = 0;
        pc += 2;
        break;
      case PICOP_SETVARVAR:
        vars[c[1]] = vars[c[2]];
        pc += 3;
        break;
      case 0x12:
        if (vm->hooks.sfrread != nullptr) vars[c[1]] = sfrread(vm, 0xF00 + c[2], 0);
        pc += 3;
        break;
      case 0x13:
        sfrwrite(vm, 0xF00 + c[1], static_cast<u8>(vars[c[2]]));
        pc += 3;
        break;
      case PICOP_SETSFR:
        sfrwrite(vm, 0xF00 + c[1], c[2]);
        pc += 3;
        break;
      case PICOP_SETSFRE:
        sfrwrite(vm, 0xE00 + c[1], c[2]);
        pc += 3;
        break;
      case PICOP_SETVARW:
        vars[c[1]] = static_cast<i16>(w16(c + 2));
        pc += 4;
        break;
      case PICOP_SETVARB:
        vars[c[1]] = c[2];
        pc += 3;
        break;
      case PICOP_SETIDXB:
        vars[static_cast<u8>(c[1] + vm->index)] = c[2];
        pc += 3;
        break;
      case PICOP_SETIDXW:
        vars[static_cast<u8>(c[1] + vm->index)] = static_cast<i16>(w16(c + 2));
        pc += 4;
        break;
      case PICOP_SETFCTVAR:
        if (c[1] >= PICVM_FCTVARS) FAULT(PICVM_ERR_FCTVAR);
        vm->fctvars[c[1]] = vars[c[2]];
        pc += 3;
        break;
      case PICOP_INC:
        vars[c[1]] = wrap(vars[c[1]] + 1);
        pc += 2;
        break;
      case PICOP_DEC:
        vars[c[1]] = wrap(vars[c[1]] - 1);
        pc += 2;
        break;
      case PICOP_PUSHVARPOP:
        NEED(1);
        stack[sp - 1] = vars[static_cast<u8>(c[1] + static_cast<u8>(stack[sp - 1]))];
        pc += 2;
        break;
      case PICOP_PUSHCONSTPOP: {
        NEED(1);
        i64 a = static_cast<i64>(base) + w16(c + 1) + stack[sp - 1];
        if (a < 0 || a >= PICVM_CODESIZE) FAULT(PICVM_ERR_ADDRESS);
        stack[sp - 1] = code[a];
        pc += 3;
        break;
      }
      case PICOP_PUSHW:
        PUSH(static_cast<i16>(w16(c + 1)));
        pc += 3;
        break;
      case PICOP_PUSHB:
        PUSH(c[1]);
        pc += 2;
        break;
      case PICOP_PUSHVAR:
        PUSH(vars[c[1]]);
        pc += 2;
        break;
      case PICOP_PUSHSFR:
        // Without a register the slot keeps what it held.
        if (sp >= PICVM_STACK) FAULT(PICVM_ERR_STACK);
        if (vm->hooks.sfrread != nullptr) stack[sp] = sfrread(vm, 0xF00 + c[1], 0);
        sp++;
        pc += 2;
        break;
      case PICOP_PUSHIDX:
        PUSH(vars[static_cast<u8>(c[1] + vm->index)]);
        pc += 2;
        break;
      case PICOP_POPVAR:
        NEED(1);
        vars[c[1]] = stack[--sp];
        pc += 2;
        break;
      case PICOP_POPSFR:
        NEED(1);
        sfrwrite(vm, 0xF00 + c[1], static_cast<u8>(stack[--sp]));
        pc += 2;
        break;
      case PICOP_POPIDX:
        NEED(1);
        vars[static_cast<u8>(c[1] + vm->index)] = stack[--sp];
        pc += 2;
        break;
      case PICOP_POPFCTVAR:
        NEED(1);
        if (c[1] >= PICVM_FCTVARS) FAULT(PICVM_ERR_FCTVAR);
        vm->fctvars[c[1]] = stack[--sp];
        pc += 2;
        break;
      case PICOP_IDXVAR:
        vm->index = static_cast<u8>(vars[c[1]]);
        pc += 2;
        break;
      case PICOP_IDXB:
        vm->index = c[1];
        pc += 2;
        break;
// Each form with its own layout, so that its offset compiles to a load.
#define LOOP(limit, kind, len)                                                       \
  {                                                                                  \
    i16 n = wrap(vars[c[1]] + 1);                                                    \
    vars[c[1]] = n;                                                                  \
    pc = n < (limit) ? static_cast<u32>(picop_targetkind(kind, c, pc)) : pc + (len); \
    break;                                                                           \
  }
      case PICOP_LOOPVV16: LOOP(vars[c[2]], PICK_LOOPVV16, 5)
      case PICOP_LOOPVV8: LOOP(vars[c[2]], PICK_LOOPVV8, 4)
      case PICOP_LOOPVB16: LOOP(c[2], PICK_LOOPVB16, 5)
      case PICOP_LOOPVW8: LOOP(static_cast<i32>(w16(c + 2)), PICK_LOOPVW8, 5)
      case PICOP_LOOPVB8: LOOP(c[2], PICK_LOOPVB8, 4)
#undef LOOP
      case PICOP_IF:
        NEED(1);
        pc = stack[--sp] == 0 ? static_cast<u32>(picop_targetkind(PICK_FWD16, c, pc)) : pc + 3;
        break;
      case PICOP_CALL16:
      case PICOP_CALL8:
        if (prog->depth >= PICVM_CALLS) FAULT(PICVM_ERR_CALLS);
        prog->calls[prog->depth++] = static_cast<u16>(pc + (op == PICOP_CALL16 ? 3 : 2));
        pc = static_cast<u32>(picop_target(c, pc));
        break;
      case PICOP_RET:
        if (prog->depth == 0) FAULT(PICVM_ERR_CALLS);
        pc = prog->calls[--prog->depth];
        break;
      case PICOP_JMPFWD: pc = static_cast<u32>(picop_targetkind(PICK_FWD16, c, pc)); break;
      case PICOP_JMPBACK16: pc = static_cast<u32>(picop_targetkind(PICK_BACK16P2, c, pc)); break;
      case PICOP_JMPBACK8: pc = static_cast<u32>(picop_targetkind(PICK_BACK8, c, pc)); break;
      case PICOP_END:
        // The counter stays on it: the ended program never runs on.
        vm->prog[0].active = 0;
        goto out;
      case PICOP_START: {
        picprog* s = &vm->prog[1];
        u32 target = static_cast<u32>(picop_target(c, pc));
        pc += 3;
        if (vm->cur == 1) {
          pc = target;
          prog->depth = 0;
        } else {
          s->pc = target;
          s->sleep = 0;
          s->depth = 0;
        }
        s->active = 1;
        break;
      }
      case PICOP_STARTEND:
        vm->prog[1].active = 0;
        pc++;
        if (vm->cur == 1) goto out;
        break;
      case PICOP_SWITCH: {
        NEED(1);
        i32 value = stack[--sp];
        pc++;
        for (;;) {
          if (pc < base || pc >= end) FAULT(PICVM_ERR_SWITCH);
          u8 m = code[pc];
          if (m == PICOP_CASE) {
            if (code[pc + 1] == value) {
              pc += 4;
              break;
            }
            pc = static_cast<u32>(picop_target(code + pc, pc));
          } else if (m == PICOP_DEFAULT || m == PICOP_ENDSWITCH) {
            pc++;
            break;
          } else {
            at = pc;
            op = m;
            FAULT(PICVM_ERR_SWITCH);
          }
        }
        break;
      }
      case PICOP_CASE: pc += 4; break;
      case PICOP_ENDSWITCH: pc++; break;
      case PICOP_DEFAULT: FAULT(PICVM_ERR_DEFAULT);
      case PICOP_I2CBYTESVAR:
        for (u32 i = 0; i < static_cast<u8>(vars[c[2]]); i++) i2c(vm, PICVM_I2CWRITE, static_cast<u8>(vars[c[1]]));
        pc += 3;
        break;
      case PICOP_I2CBYTESB:
        for (u32 i = 0; i < static_cast<u8>(vars[c[2]]); i++) i2c(vm, PICVM_I2CWRITE, c[1]);
        pc += 3;
        break;
      case PICOP_I2CCONST: {
        i64 a = static_cast<i64>(base) + w16(c + 1) + vars[c[3]];
        u32 n = static_cast<u8>(vars[c[4]]);
        if (a < 0 || !constrange(static_cast<u32>(a), n)) FAULT(PICVM_ERR_ADDRESS);
        for (u32 i = 0; i < n; i++) i2c(vm, PICVM_I2CWRITE, code[a + i]);
        pc += 5;
        break;
      }
      case PICOP_I2CVAR:
        i2c(vm, PICVM_I2CWRITE, static_cast<u8>(vars[c[1]]));
        pc += 2;
        break;
      case PICOP_I2CB:
        i2c(vm, PICVM_I2CWRITE, c[1]);
        pc += 2;
        break;
      case PICOP_I2CSTOP:
        i2c(vm, PICVM_I2CSTOP, 0);
        pc++;
        break;
      case PICOP_I2CSTART:
        i2c(vm, PICVM_I2CSTART, 0);
        pc++;
        break;
      case PICOP_I2CINIT:
      case PICOP_RTSTOP: pc++; break;
      case PICOP_SHOWLINE:
        if (!showline(vm, base + w16(c + 1), c[3], c[4])) FAULT(PICVM_ERR_ADDRESS);
        pc += 5;
        break;
      case PICOP_SHOWIMAGE: {
        u32 a = base + w16(c + 1);
        if (!constrange(a, 1024)) FAULT(PICVM_ERR_ADDRESS);
        for (u32 i = 0; i < 1024; i++) i2c(vm, PICVM_I2CWRITE, mask(c[3], i, code[a + i]));
        pc += 4;
        break;
      }
      case PICOP_RTCODE: pc += 4; break;
      case PICOP_SLEEPW:
      case PICOP_SLEEPB: {
        i64 ms = op == PICOP_SLEEPW ? w16(c + 1) : c[1];
        pc += op == PICOP_SLEEPW ? 3 : 2;
        i64 s = prog->sleep + ms;
        prog->sleep = static_cast<i32>(s > 32767 ? 32767 : s);
        goto out;
      }
      case PICOP_YIELD: pc++; goto out;
      case PICOP_SPRINTF:
      case PICOP_STRCPY: {
        u32 len = picop_length(c, end - pc);
        if (len == 0) FAULT(PICVM_ERR_PC);
        u32 room = textroom(c[1]);
        char out[PICVM_TEXTMAX];
        u32 n;
        if (op == PICOP_SPRINTF) {
          n = format(vm, c + 2, out, room - 1);
        } else {
          n = len - 3 < room - 1 ? len - 3 : room - 1;
          memcpy(out, c + 2, n);
        }
        for (u32 i = 0; i < n; i++) setstrbyte(vm, c[1], i, static_cast<u8>(out[i]));
        setstrbyte(vm, c[1], n, 0);
        pc += len;
        break;
      }
      case PICOP_SAVE:
        if (vm->hooks.save != nullptr) vm->hooks.save(vm->hooks.ctx, vars);
        pc++;
        break;
      case PICOP_TIMER: pc += 4; break;
      default: FAULT(PICVM_ERR_OPCODE);
    }
  }
#undef BINARY
#undef PUSH
#undef NEED
#undef FAULT

stop:
  vm->error = fault;
  vm->errpc = at - base;
  dbg_printf_ii("vm error at %x: %d\n", static_cast<i32>(at - base), op);
  prog->pc = at;
  vm->sp = sp;
  return;
out:
  prog->pc = pc;
  vm->sp = sp;
}
