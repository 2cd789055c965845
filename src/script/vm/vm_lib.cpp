// vm: the runtime library: the builtin statements of OP_BUILTIN on the 16
// builtin-function variables, the value functions of OP_VALFN and the array
// functions the host calls. Formats come from the script, so printf and
// sprintf hand the typed formatter tagged arguments: a "%s" never meets an
// integer as a pointer.
#include <string.h>

#include "runtime/bytebuf.h"
#include "runtime/dbg.h"
#include "runtime/fmt.h"
#include "runtime/str.h"
#include "runtime/strbuf.h"
#include "script/vm/vm.h"
#include "script/vm/vmop.h"

namespace {

enum : u32 { FMTLIMIT = 999, BUFSIZE = 1024 };
enum : u8 { TEXT_GREW = 0, TEXT_LIMIT = 1, TEXT_NOMEMORY = 2 };

bool hastext(const vmvar* v) { return v->type == VMVAR_STRING && v->text != nullptr; }

// Length of a variable's text, bounded by its buffer: as its last writer
// left it, else measured. A variable that holds a number has none: its
// buffer still holds the text it had before.
u32 textlen(const vmvar* v) {
  if (!hastext(v)) return 0;
  return v->known != 0 && v->known <= v->capacity ? v->known - 1 : vm_wlen(v->text, v->capacity);
}

// The text of the variable P refers to, else P's own; none when P was not
// given in this call or holds a number (its buffer may still hold an earlier
// call's text, and a variable's an earlier value's).
const vmvar* source(const vmvar* p) {
  if (p->state != VMSTATE_WRITTEN) return nullptr;
  if (p->ref != nullptr) return hastext(p->ref) ? p->ref : nullptr;
  return hastext(p) ? p : nullptr;
}

bool given(const vmvar* p) { return p->state == VMSTATE_WRITTEN; }

// Capacity of at least need units; when it has to grow it becomes cap with
// the old text kept (keep) or dropped. A kept text at least doubles its
// capacity: one built an append at a time is copied a bounded number of
// times per unit, and the pool (which takes no buffer back) holds no more
// old buffers than the text's own size.
// A refusal is noted for the statement's line (vm_textrefused).
bool ensure(programctx* p, vmvar* v, u32 need, u32 cap, bool keep) {
  if (v->text != nullptr && v->capacity >= need) return true;
  u32 limit = vm_maxelements(p);
  if (need > limit) {
    p->textrefused = TEXT_LIMIT;
    return false;
  }
  if (cap > limit) cap = limit;
  if (keep && v->text != nullptr) {
    u32 twice = v->capacity < limit / 2 ? v->capacity * 2 : limit;
    if (cap < twice) cap = twice;
  }
  u16* t = static_cast<u16*>(pool_alloc(&p->pool, cap * 2));
  if (t == nullptr) {
    p->textrefused = TEXT_NOMEMORY;
    return false;
  }
  u32 old = keep ? textlen(v) : 0;
  if (old > 0) memcpy(t, v->text, old * 2);
  t[old] = 0;
  v->text = t;
  v->capacity = cap;
  v->known = old + 1;
  return true;
}

// A destination without a buffer first gets an empty one of 128 units.
bool firstbuffer(programctx* p, vmvar* d) { return d->text != nullptr || ensure(p, d, 1, 128, false); }

// Bit k - first for every P[k] from first on that was given as a text; the
// scan stops at the first P[k] not given in this call.
u32 argmask(const vmvar* P, u32 first) {
  u32 mask = 0;
  for (u32 k = first; k < VM_FCTVARS && P[k].state == VMSTATE_WRITTEN; k++)
    if (P[k].type == VMVAR_STRING) mask |= 1u << (k - first);
  return mask;
}

u32 format(char* out, const char* fmt, const vmvar* P, u32 first, u32 mask) {
  formatarg args[VM_FCTVARS] = {};
  u32 n = 0;
  for (u32 k = first; k < VM_FCTVARS; k++, n++) {
    if ((mask >> (k - first) & 1) != 0)
      fmt_setarg(args[n], static_cast<const u16*>(P[k].text));
    else
      fmt_setarg(args[n], static_cast<i32>(P[k].value));
  }
  return fmt_formattext(out, FMTLIMIT + 1, fmt, args, n);
}

void printf_(programctx* p) {
  vmvar* P = p->fctvars;
  if (!hastext(&P[0])) return;
  char* out = memory_getbuf1k(p->mem);
  if (out == nullptr) return;
  char* fmt = memory_getbuf1k(p->mem);
  if (fmt != nullptr) {
    str_wtoutf8(P[0].text, fmt, BUFSIZE);
    u32 mask = argmask(P, 1);
    if (mask == 0 || mask == 1 || mask == 2 || mask == 4)
      format(out, fmt, P, 1, mask);
    else
      str_copy(out, fmt, FMTLIMIT);
    if (p->output != nullptr)
      strbuf_addstr(p->output, out);
    else
      os_consolewrite(out);
    memory_releasebuf1k(p->mem);
  }
  memory_releasebuf1k(p->mem);
}

// The format with "\n" turned into a line feed and other backslashes
// dropped, as UTF-8, cut to the buffer.
void sprintfformat(const u16* t, u32 len, char* out) {
  u32 n = 0;
  for (u32 i = 0; i < len; i++) {
    u16 u = t[i];
    char enc[4];
    u32 k = 1;
    if (u == '\\') {
      if (i + 1 < len && t[i + 1] == 'n') {
        enc[0] = '\n';
        i++;
      } else {
        continue;
      }
    } else if (u < 128) {
      enc[0] = static_cast<char>(u);
    } else {
      k = str_utf8encode(u, enc);
    }
    if (n + k >= BUFSIZE) break;
    memcpy(out + n, enc, k);
    n += k;
  }
  out[n] = 0;
}

void sprintf_(programctx* p) {
  vmvar* P = p->fctvars;
  vmvar* d = P[0].ref;
  if (d == nullptr) return;
  char* out = memory_getbuf1k(p->mem);
  if (out == nullptr) return;
  char* fmt = memory_getbuf1k(p->mem);
  if (fmt != nullptr) {
    out[0] = 0;
    d->type = VMVAR_STRING;
    if (hastext(&P[1])) {
      sprintfformat(P[1].text, textlen(&P[1]), fmt);
      u32 mask = argmask(P, 2);
      if (mask == 0 || mask == 1 || mask == 3) {
        format(out, fmt, P, 2, mask);
      } else {
        str_copy(out, fmt, FMTLIMIT);
        dbg_printf_i("sprintf bm=%d\n", static_cast<i32>(mask));
      }
    }
    u32 len = str_len(out);
    if (ensure(p, d, len + 1, (len + 128) & ~15u, false)) {
      u32 room = d->capacity < FMTLIMIT + 1 ? d->capacity : FMTLIMIT + 1;
      str_utf8tow(out, d->text, room);
      d->known = 0;
    }
    for (u32 k = 0; k < VM_FCTVARS; k++)
      if (P[k].state != VMSTATE_NEVER) P[k].state = VMSTATE_SEEN;
    memory_releasebuf1k(p->mem);
  }
  memory_releasebuf1k(p->mem);
}

void strcpy_(programctx* p) {
  vmvar* P = p->fctvars;
  vmvar* d = P[0].ref;
  if (d == nullptr || !firstbuffer(p, d)) return;
  const vmvar* s = source(&P[1]);
  if (s == nullptr) return;
  u32 len = textlen(s);
  const u16* src = s->text;  // may be d's own old buffer: it stays in the pool
  if (!ensure(p, d, len + 1, (len + 257) & ~15u, true)) return;
  if (len > FMTLIMIT) len = FMTLIMIT;
  memmove(d->text, src, len * 2);
  d->text[len] = 0;
  d->known = len + 1;
  d->type = VMVAR_STRING;
}

void strcat_(programctx* p) {
  vmvar* P = p->fctvars;
  vmvar* d = P[0].ref;
  if (d == nullptr || !firstbuffer(p, d)) return;
  const vmvar* s = source(&P[1]);
  u32 dl = textlen(d), sl = s != nullptr ? textlen(s) : 0;
  const u16* src = s != nullptr ? s->text : nullptr;
  if (!ensure(p, d, dl + sl + 1, (dl + sl + 257) & ~15u, true)) return;
  if (sl > 0) memmove(d->text + dl, src, sl * 2);
  d->text[dl + sl] = 0;
  d->known = dl + sl + 1;
  d->type = VMVAR_STRING;
}

// The unit is the value of the variable P[1] refers to, or the value given
// (a constant or an expression refers to none); a text given is no unit.
void addchar_(programctx* p) {
  vmvar* P = p->fctvars;
  vmvar* d = P[0].ref;
  if (d == nullptr || !given(&P[1]) || (P[1].ref == nullptr && P[1].type == VMVAR_STRING)) return;
  i32 unit = P[1].ref != nullptr ? P[1].ref->value : P[1].value;
  u32 dl = textlen(d);
  if (!ensure(p, d, dl + 2, (dl + 258) & ~15u, true)) return;
  d->text[dl] = static_cast<u16>(unit & 0xFFFF);
  d->text[dl + 1] = 0;
  d->known = (unit & 0xFFFF) != 0 ? dl + 2 : dl + 1;
  d->type = VMVAR_STRING;
}

void setchar_(programctx* p) {
  vmvar* P = p->fctvars;
  vmvar* d = P[0].ref;
  u32 i = static_cast<u32>(P[1].value);
  if (d == nullptr || !given(&P[1]) || !given(&P[2]) || P[1].value < 0) return;
  if (i + 1 >= vm_maxelements(p)) {
    p->textrefused = TEXT_LIMIT;
    return;
  }
  u32 len = textlen(d);
  if (!ensure(p, d, i + 2, (i + 258) & ~15u, true)) return;
  // Past the end the text grows: blanks up to the unit, and a 0 unit after
  // the highest unit written, so that no reader runs past the text.
  if (i >= len) {
    for (u32 k = len; k < i; k++) d->text[k] = ' ';
    d->text[i + 1] = 0;
  }
  d->text[i] = static_cast<u16>(P[2].value & 0xFFFF);
  // A 0 unit ends the text at i.
  d->known = (d->text[i] == 0 ? i : i >= len ? i + 1 : len) + 1;
  d->type = VMVAR_STRING;
}

void substring_(programctx* p) {
  vmvar* P = p->fctvars;
  vmvar* d = P[0].ref;
  if (d == nullptr) return;
  const vmvar* s = source(&P[1]);
  const u16* src = s != nullptr ? s->text : nullptr;
  u32 sl = s != nullptr ? textlen(s) : 0;
  u32 start = !given(&P[2]) || P[2].value < 0 ? 0 : static_cast<u32>(P[2].value);
  if (start > sl) start = sl;
  // Without a count (or with 0) the rest of the source.
  i32 want = given(&P[3]) ? P[3].value : 0;
  u32 count = want == 0 ? sl - start : want < 0 ? 0 : static_cast<u32>(want);
  if (count > sl - start) count = sl - start;
  if (d->text == nullptr && !ensure(p, d, 1, (count + 32) & ~15u, false)) return;
  if (d->capacity <= count && !ensure(p, d, count + 1, (count + 16) & ~15u, false)) return;
  if (count > 0) memmove(d->text, src + start, count * 2);
  d->text[count] = 0;
  d->known = count + 1;
  d->type = VMVAR_STRING;
  vm_written(p, d);
}

void puts_(const vmvar* P) {
  if (!hastext(&P[0])) return;
  dbg_printw(P[0].text);
  dbg_print("\n");
}

// The site of the statement at code position at, made (without a line)
// when the compiler recorded none; NULL when there is no room for it.
vmsite* siteat(programctx* p, u32 at) {
  u32 lo = 0, hi = p->sitecount;
  while (lo < hi) {
    u32 mid = (lo + hi) / 2;
    if (p->sites[mid].at < at)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo < p->sitecount && p->sites[lo].at == at) return &p->sites[lo];
  if (p->sitecount == p->sitecapacity) {
    u32 cap = p->sitecapacity < 8 ? 16 : p->sitecapacity * 2;
    void* t = p->sites;
    if (!memory_growtable(p->mem, &t, p->sitecapacity, cap, sizeof(vmsite))) return nullptr;
    p->sites = static_cast<vmsite*>(t);
    p->sitecapacity = cap;
  }
  memmove(&p->sites[lo + 1], &p->sites[lo], (p->sitecount - lo) * sizeof(vmsite));
  p->sitecount++;
  p->sites[lo] = vmsite{at, 0, nullptr, 0};
  return &p->sites[lo];
}

// The 2-D integer array P refers to, or NULL after the type line.
vmvar* array2d(const vmvar* P, const char* line) {
  vmvar* v = P->ref;
  if (v == nullptr) return nullptr;
  if (v->type != VMVAR_INTARRAY2D || v->dims == nullptr) {
    dbg_printf_i(line, static_cast<i32>(v->type));
    return nullptr;
  }
  return v;
}

}  // namespace

void vm_builtin(programctx* p, i32 n) {
  if (!vm_fctvars(p)) return;
  vmvar* P = p->fctvars;
  switch (n) {
    case VMFN_PRINTF: printf_(p); break;
    case VMFN_STRCPY: strcpy_(p); break;
    case VMFN_SPRINTF: sprintf_(p); break;
    case VMFN_STRCAT: strcat_(p); break;
    case VMFN_ADDCHAR: addchar_(p); break;
    case VMFN_PUTS: puts_(P); break;
    case VMFN_BENCHTIME: {
      static const u16 none[1] = {0};
      if (given(&P[0]))
        benchtime_logw(hastext(&P[0]) ? P[0].text : none);
      else
        benchtime_start();
      break;
    }
    case VMFN_SETCHAR: setchar_(p); break;
    case VMFN_SUBSTRING: substring_(p); break;
    default: dbg_printf_i("call builtin fct %d\n", n); break;
  }
  // The next statement passes its own arguments: none of this one's
  // variables is written through them again.
  for (u32 k = 0; k < VM_FCTVARS; k++) {
    P[k].state = VMSTATE_NEVER;
    P[k].ref = nullptr;
  }
}

void vm_puts(programctx* p) {
  if (p->fctvars != nullptr) puts_(p->fctvars);
}

// One line for a statement whose text could not grow, the first time that
// statement meets it: a program that builds text in a loop would repeat it.
[[gnu::cold]] void vm_textrefused(programctx* p, i32 n, u32 at) {
  u8 why = p->textrefused;
  p->textrefused = TEXT_GREW;
  vmsite* s = siteat(p, at);
  if (s != nullptr && s->said) return;
  if (s != nullptr) s->said = 1;
  const vmfninfo* f = vmfn_info(n);
  const char* name = f != nullptr ? f->name : "?";
  char where[160], line[300];
  if (s != nullptr && s->line != 0)
    fmt_sprintf(where, sizeof(where), "%s:%d: %s", s->file != nullptr && s->file[0] != 0 ? s->file : "source",
                static_cast<i32>(s->line), name);
  else
    fmt_sprintf(where, sizeof(where), "%s at %d", name, static_cast<i32>(at));
  if (why == TEXT_LIMIT)
    fmt_sprintf(line, sizeof(line), "%s: the text cannot grow past %d units\n", static_cast<const char*>(where),
                static_cast<i32>(vm_maxelements(p) - 1));
  else
    fmt_sprintf(line, sizeof(line), "%s: out of memory, the text did not grow\n", static_cast<const char*>(where));
  dbg_print(line);
}

bool vm_addsite(programctx* p, u32 at, const char* file, u32 line) {
  // Code from at on was compiled anew: what stood there is gone.
  u32 k = p->sitecount;
  while (k > 0 && p->sites[k - 1].at >= at) k--;
  p->sitecount = k;
  vmsite* s = siteat(p, at);
  if (s == nullptr) return false;
  s->file = file;
  s->line = line;
  return true;
}

bool vm_valuefunction(i32 n, u32* is, u64* ps, u32* depth) {
  u32 sp = *depth;
  u32 pops = 0, pushes = 0;
  vmop_valuestack(n, &pops, &pushes);
  if (pops == 0) return true;
  if (sp < pops || sp > VM_STACKSIZE) return false;
  const u16* text = reinterpret_cast<const u16*>(ps[sp - 1]);
  switch (n) {
    case VMVAL_STRLEN:
      if (text == nullptr) break;
      is[sp - 1] = str_wlen(text);
      ps[sp - 1] = 0;
      break;
    case VMVAL_CHARAT: {
      u32 i = is[--sp];
      *depth = sp;
      text = reinterpret_cast<const u16*>(ps[sp - 1]);
      if (text == nullptr) break;
      // Past the text's end reads its 0 unit, never beyond.
      is[sp - 1] = i < str_wlen(text) ? text[i] : 0;
      ps[sp - 1] = 0;
      break;
    }
    case VMVAL_ABS:
      if (static_cast<i32>(is[sp - 1]) < 0) is[sp - 1] = 0u - is[sp - 1];
      break;
    case VMVAL_ATOI:
      if (text == nullptr) break;
      is[sp - 1] = static_cast<u32>(str_watoi(text));
      ps[sp - 1] = 0;
      break;
  }
  return true;
}

void vm_dimintarrayfct(programctx* p, vmvar* P) {
  vmvar* v = array2d(&P[0], "dimintarrayfct t=%d\n");
  if (v == nullptr) return;
  if (P[1].value == 0) P[1].value = 1;
  if (P[2].value == 0) P[2].value = 1;
  u64 n = static_cast<u64>(static_cast<u32>(P[1].value)) * static_cast<u32>(P[2].value);
  if (P[1].value < 0 || P[2].value < 0 || n > vm_maxelements(p)) {
    dbg_printf_ii("dimintarrayfct size %d x %d\n", P[1].value, P[2].value);
    return;
  }
  u32* ints = static_cast<u32*>(pool_alloczero(&p->pool, static_cast<u32>(n) * 4));
  if (ints == nullptr) return;
  v->dims[0] = static_cast<u32>(P[1].value);
  v->dims[1] = static_cast<u32>(P[2].value);
  v->ints = ints;
}

void vm_cleararrayfct(programctx*, vmvar* P) {
  vmvar* v = array2d(&P[0], "cleararrayfct t=%d\n");
  if (v != nullptr && v->ints != nullptr) memset(v->ints, 0, static_cast<size_t>(vm_elementcount(v)) * 4);
}

void vm_copyarrayfct(programctx*, vmvar* P) {
  vmvar* d = P[0].ref;
  vmvar* s = P[1].ref;
  if (d == nullptr || s == nullptr) return;
  if (d->type != VMVAR_INTARRAY2D || d->dims == nullptr) {
    dbg_printf_i("copyarrayfct t=%d\n", static_cast<i32>(d->type));
    return;
  }
  if (s->type != VMVAR_INTARRAY2D || s->dims == nullptr) {
    dbg_printf_ii("copyarrayfct t=%d,%d\n", VMVAR_INTARRAY2D, static_cast<i32>(s->type));
    return;
  }
  if (d->dims[0] != s->dims[0] || d->dims[1] != s->dims[1]) {
    dbg_println("copyrrayfct arrays not equal");
    return;
  }
  if (d->ints != nullptr && s->ints != nullptr) memmove(d->ints, s->ints, static_cast<size_t>(vm_elementcount(d)) * 4);
}
