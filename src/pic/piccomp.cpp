// The controller compiler's pipeline, prelude and variable map.
#include "pic/piccomp.h"

#include <limits.h>
#include <string.h>

#include "pic/picasm.h"
#include "pic/picbytecode.h"
#include "pic/piclist.h"
#include "runtime/dbg.h"
#include "runtime/fmt.h"
#include "runtime/memory.h"
#include "runtime/str.h"
#include "runtime/strbuf.h"
#include "script/compiler/compiler.h"

namespace {

// The builtin class lists the callable functions in the order that gives
// their method numbers (PICFN_, piccomp.h); the registers follow as
// variables 0-25.
const char* const PRELUDE =
    "builtinclass functions{\tp1,p2,p3,p4,p5,p6,p7,p8,p9,p10,p11,p12,p13,p14,p15,p16;\tsleep();\ti2c_init();   "
    "setpwm();   i2c_start();   i2c_stop();   i2c_write();   i2c_writeconst();   i2c_writebytes();   addressof();"
    "   runrealtimecode();   stoprealtimecode();   save();   settimer();\ti2c2_init();   i2c2_start();   "
    "i2c2_stop();   i2c2_write();   startsignalgenerator();   stopsignalgenerator();   startrtanalog();   "
    "stoprtanalog();   ssd1306_showline();   ssd1306_showimage();}functions globalfunctions;porta,portb,portc,"
    "adcon0,adcon1,adcon2,ansel,trisa,trisb,trisc,adresl,adresh;portd,trisd,ancon0,porte,pr2,ccpr1l,t2con,"
    "tclkcon,ccp1con,rpbor19,rpbor21,rpbor23,ccp2con,ccpr2l;sfrlast;";

template <typename... A>
void refuse(piccomp* c, const char* format, A... args) {
  // Only the first refusal is kept; later ones leave the message alone, so a caller further out
  // can refuse in general terms without hiding the cause. It does not stop anything: the caller
  // still has to return false.
  if (c->error[0] == 0) fmt_sprintf(c->error, sizeof(c->error), format, args...);
}

enum : u32 { ASMROOM = 65536 };

// Room is checked before the write, so outlen never passes outcap, and a full buffer becomes a
// refusal instead of a shortened image.
bool put(piccomp* c, u8 b) {
  if (c->outlen >= c->outcap) {
    refuse(c, "the image does not fit its %d bytes", static_cast<i32>(c->outcap));
    return false;
  }
  c->out[c->outlen++] = b;
  return true;
}

// Stops at the first byte that does not fit; the bytes before it stay in the output, so a false
// result has to end the compilation.
bool put3(piccomp* c, u8 a, u8 b, u8 d) { return put(c, a) && put(c, b) && put(c, d); }

// Line of text at *s (without its line end), at most PICCOMP_LINEMAX
// characters; false at the end of the text.
bool nextline(const char** s, const char** line, u32* n) {
  // A line end at the very end of the text adds no empty last line, while a last line without one
  // is still returned.
  if (**s == 0) return false;
  const char* e = strchr(*s, '\n');
  u32 len = static_cast<u32>(e != nullptr ? e - *s : static_cast<i64>(strlen(*s)));
  *line = *s;
  *n = len;
  *s += len + (e != nullptr ? 1 : 0);
  // Only the reported length loses the carriage return; *s has already moved by the full length.
  // For "ab\r\ncd" n becomes 2 and *s moves 4 characters, to "cd".
  if (len > 0 && (*line)[len - 1] == '\r') (*n)--;
  return true;
}

bool startswith(const char* line, u32 n, const char* prefix) {
  u32 k = static_cast<u32>(strlen(prefix));
  // The length is compared first because a line is not NUL-ended at n; memcmp could otherwise run
  // past its end.
  return n >= k && memcmp(line, prefix, k) == 0;
}

// "processor=N;", the ASM_ defines, then the source with its realtime-code
// blocks assembled.
// The source's own lines keep their numbers in messages: the processor
// line and the defines are a text of their own.
bool prepare(piccomp* c, const char* source, strbuf* head, strbuf* sb) {
  // Room is made before every append, so that no text is lost silently
  // when memory runs out; an assembled block stays far below ASMROOM.
  if (!strbuf_reserve(head, 4096) || !strbuf_reserve(sb, 4096)) {
    refuse(c, "out of memory");
    return false;
  }
  strbuf_printf_i(head, "processor=%d;\n", static_cast<i32>(c->chip));
  piccomp_asmdefines(head);
  const char* s = source;
  const char* line;
  u32 n;
  strbuf body;
  // Holds the text of one block at a time. Failures in the loop below break out instead of
  // returning, so that the strbuf_free after it is reached.
  strbuf_init(&body, c->mem);
  bool ok = true;
  while (ok && nextline(&s, &line, &n)) {
    if (n > PICCOMP_LINEMAX) {
      refuse(c, "a line longer than %d characters", static_cast<i32>(PICCOMP_LINEMAX));
      ok = false;
      break;
    }
    // An ordinary line needs its n characters and a line feed; a block's start reserves for the
    // assembled script that takes its place in sb.
    if (!strbuf_reserve(sb, startswith(line, n, "#asm ") ? ASMROOM : n + 2)) {
      refuse(c, "out of memory");
      ok = false;
      break;
    }
    if (!startswith(line, n, "#asm ")) {
      strbuf_addbytes(sb, line, n);
      strbuf_addchar(sb, '\n');
      continue;
    }
    const char* name = line + 5;
    u32 nl = n - 5;
    while (nl > 0 && (*name == ' ' || *name == '\t')) name++, nl--;
    while (nl > 0 && (name[nl - 1] == ' ' || name[nl - 1] == '\t')) nl--;
    // 31 characters and the NUL, which is where the limit on the name comes from.
    char block[32];
    if (nl == 0 || nl > 31) {
      refuse(c, "a realtime-code block needs a name of 1 to 31 characters");
      ok = false;
      break;
    }
    memcpy(block, name, nl);
    block[nl] = 0;
    strbuf_reset(&body);
    // The "#endasm" line is consumed by the loop's own test and never reaches the body.
    while (ok && nextline(&s, &line, &n) && !startswith(line, n, "#endasm")) {
      ok = strbuf_reserve(&body, n + 1);
      strbuf_addbytes(&body, line, n);
      strbuf_addchar(&body, '\n');
    }
    if (!ok) {
      refuse(c, "out of memory");
    } else if (!piccomp_realtimecode(c->chip, block, body.buf != nullptr ? body.buf : "", sb)) {
      refuse(c, "realtime-code block %s refused", static_cast<const char*>(block));
      ok = false;
    }
  }
  strbuf_free(&body);
  return ok;
}

void setoptions(piccomp* c) {
  programctx* p = c->program;
  vx3pl_setstrict(p, c->strict != 0);
  vx3pl_settarget(p, VX3PL_TARGET_CONTROLLER);
  if (c->includedir != nullptr) vx3pl_setincludedir(p, c->includedir);
  if (c->sourcename != nullptr) vx3pl_setsourcename(p, c->sourcename, "prelude");
}

}  // namespace

// Overwrites the record without freeing anything, so it is for a new record; one that has been
// used goes through piccomp_free. lastidxpos starts at ~0 because 0 is a valid output position.
void piccomp_init(piccomp* c, memory* m, programctx* program) {
  memset(c, 0, sizeof(*c));
  c->mem = m;
  c->program = program;
  c->lastidxpos = ~0u;
}

// The three script options outlive the reset, so the record can compile again with the same
// settings. The chip, the messages and the output pointer are cleared.
void piccomp_free(piccomp* c) {
  if (c->vars != nullptr) memory_free(c->mem, c->vars);
  memory* m = c->mem;
  programctx* p = c->program;
  u8 strict = c->strict;
  const char* dir = c->includedir;
  const char* name = c->sourcename;
  piccomp_init(c, m, p);
  c->strict = strict;
  c->includedir = dir;
  c->sourcename = name;
}

const char* piccomp_prelude() { return PRELUDE; }

// c->chip must be set beforehand, since it decides how many registers are counted. The context is
// emptied first and the options are set after that.
bool piccomp_compileprelude(piccomp* c) {
  programctx* p = c->program;
  vx3pl_freemem(p);
  setoptions(c);
  // The prelude's own words (its object declaration) stay behind: the
  // controller has its functions built in. Its last statement declares
  // sfrlast by naming it alone, which a program's source may not do.
  vx3pl_setbarewords(p, true);
  bool ok = vx3pl_compile(p, PRELUDE, nullptr) != 0;
  // Switched off before the result is looked at, so a failed prelude does not leave the permission
  // on for the program's source.
  vx3pl_setbarewords(p, false);
  p->codecount = 0;
  c->sfrcount = 0;
  while (c->sfrcount < PICCOMP_SFRS && picsfr_addr(c->chip, c->sfrcount) != 0) c->sfrcount++;
  // The map starts empty for each compilation, but its allocated records are kept and filled
  // again.
  c->varcount = 0;
  c->nextvar = 0;
  c->outlen = 0;
  c->codelen = 0;
  if (!ok) refuse(c, "prelude: %s", vx3pl_lasterror(p, nullptr, nullptr));
  return ok;
}

bool piccomp_compile(piccomp* c, const char* source, u8* out, u32* outlen, u32 chip, strbuf* complist, strbuf* bclist,
                     strbuf* vmlist, u8 quiet) {
  c->error[0] = 0;
  c->errorfile[0] = 0;
  c->errorline = 0;
  c->errorat = 0;
  c->chip = chip;
  c->out = out;
  c->outcap = *outlen;
  c->outlen = 0;
  *outlen = 0;
  if (chip != 1 && chip != 2) {
    refuse(c, "unknown chip %d", static_cast<i32>(chip));
    return false;
  }
  strbuf head, text;
  strbuf_init(&head, c->mem);
  strbuf_init(&text, c->mem);
  // The prelude has to come before vx3pl_compiletwo: it empties the context and then leaves in it
  // the declarations the source relies on.
  bool ok = prepare(c, source, &head, &text) && piccomp_compileprelude(c);
  if (ok && vx3pl_compiletwo(c->program, head.buf, text.buf != nullptr ? text.buf : "") == 0) {
    u32 line = 0;
    const char* file = nullptr;
    const char* error = vx3pl_lasterror(c->program, &line, &file);
    if (file == nullptr || file[0] == 0) file = c->sourcename != nullptr ? c->sourcename : "source";
    // With a line known, the message is written in two steps, the second directly because refuse
    // would ignore it. For "lamp.txt:12: " errorat is 13, and the bare message starts at error +
    // 13.
    if (line != 0 && c->error[0] == 0) {
      str_copy(c->errorfile, file, sizeof(c->errorfile) - 1);
      c->errorline = line;
      refuse(c, "%s:%d: ", file, static_cast<i32>(line));
      c->errorat = str_len(c->error);
      fmt_sprintf(c->error + c->errorat, sizeof(c->error) - c->errorat, "%s", error);
    } else {
      refuse(c, "%s", error);
    }
    ok = false;
  }
  if (ok && complist != nullptr) vx3pl_listclasses(c->program, complist);
  strbuf_free(&head);
  strbuf_free(&text);
  if (!ok) return false;
  // Listed before the translation, so the code words can be read even when the translator refuses
  // them; the byte code listing needs a successful translation.
  if (vmlist != nullptr) vx3pl_listcode(c->program, vmlist);
  ok = piccomp_translate(c, quiet);
  *outlen = c->outlen;
  if (ok && bclist != nullptr) piccomp_listing(c, bclist);
  return ok;
}

void piccomp_listing(piccomp* c, strbuf* out) {
  // Reads the buffer the caller gave to piccomp_compile, which must therefore still exist.
  if (c->out != nullptr) piclist_image(c->out, c->outlen, out);
}

// ---- variable map ---------------------------------------------------------------

i32 piccomp_allocvar(piccomp* c, u32 vmvar, u32 size, u8 replace) {
  if (c->vars == nullptr) {
    c->vars = static_cast<picvarmap*>(memory_alloc(c->mem, PICCOMP_MAXVARMAP * sizeof(picvarmap)));
    if (c->vars == nullptr) {
      refuse(c, "out of memory");
      return INT_MIN;
    }
  }
  for (u32 i = 0; i < c->varcount; i++) {
    if (c->vars[i].vmvar != vmvar) continue;
    // The existing block is returned whatever size is asked for now. With replace set, the old
    // record is dropped and a new block is allotted below; the old numbers are not reused, as
    // nextvar only grows.
    if (!replace) return c->vars[i].picvar;
    // Forgotten: no VM variable has this number.
    c->vars[i].vmvar = ~0u;
  }
  if (c->varcount >= PICCOMP_MAXVARMAP) {
    refuse(c, "more than %d variables", static_cast<i32>(PICCOMP_MAXVARMAP));
    return INT_MIN;
  }
  // A one-byte operand names the variable: all of a block must reach it.
  if (size == 0 || size > 256 || c->nextvar + size > 256) {
    refuse(c, "the variables do not fit the controller's 256");
    return INT_MIN;
  }
  picvarmap* r = &c->vars[c->varcount++];
  r->vmvar = vmvar;
  r->picvar = static_cast<i32>(c->nextvar);
  r->size = size;
  c->nextvar += size;
  return r->picvar;
}

i32 piccomp_picvar(piccomp* c, u32 vmvar) {
  // With 26 registers, VM variables 0 to 25 become -26 to -1, so the sign alone tells a register
  // from a plain variable. piccomp_sfraddr adds the count back to find the register.
  if (vmvar < c->sfrcount) return static_cast<i32>(vmvar) - static_cast<i32>(c->sfrcount);
  return piccomp_allocvar(c, vmvar, 1, 0);
}

u32 piccomp_sfraddr(piccomp* c, i32 picvar) {
  if (picvar >= 0 || picvar < -static_cast<i32>(c->sfrcount)) return 0;
  return picsfr_addr(c->chip, static_cast<u32>(picvar + static_cast<i32>(c->sfrcount)));
}

bool piccomp_setvarconst(piccomp* c, u32 vmvar, i32 value) {
  i32 v = piccomp_picvar(c, vmvar);
  // Tested before the sign, because INT_MIN is negative too and would pass for a register.
  if (v == INT_MIN) return false;
  // Covers both the signed and the unsigned reading of 16 bits: -1 and 65535 are both accepted and
  // give the same bytes.
  if (value < -32768 || value > 65535) {
    refuse(c, "the constant %d does not fit 16 bits", value);
    return false;
  }
  if (v < 0) {
    u32 addr = piccomp_sfraddr(c, v);
    if (value < -128 || value > 255) {
      refuse(c, "the constant %d does not fit an 8-bit register", value);
      return false;
    }
    // The opcode carries the register's page and the operand only the low byte: address 0xE42
    // would give PICOP_SETSFRE with 0x42. A value of -1 is stored as 0xFF.
    return put3(c, (addr & 0xF00) == 0xE00 ? PICOP_SETSFRE : PICOP_SETSFR, static_cast<u8>(addr),
                static_cast<u8>(value));
  }
  // The shortest form is chosen: two bytes for 0, three for 1 to 255, four for the rest, negative
  // values included.
  if (value == 0) return put(c, PICOP_SETVAR0) && put(c, static_cast<u8>(v));
  if (value > 0 && value < 256) return put3(c, PICOP_SETVARB, static_cast<u8>(v), static_cast<u8>(value));
  // The low byte goes first: 300 is 0x012C and is written as 0x2C, 0x01; -1 becomes 0xFFFF.
  u32 w = static_cast<u32>(value) & 0xFFFF;
  return put3(c, PICOP_SETVARW, static_cast<u8>(v), static_cast<u8>(w)) && put(c, static_cast<u8>(w >> 8));
}
