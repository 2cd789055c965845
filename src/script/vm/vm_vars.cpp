// vm: variables, texts and arrays as the instructions and the host's setters
// change them; program loading; the fault path.
#include <string.h>

#include "runtime/dbg.h"
#include "runtime/rtctx.h"
#include "runtime/str.h"
#include "script/vm/vm.h"
#include "script/vm/vmop.h"

void vm_fault(programctx* p, const char* reason, u32 pos) {
  dbg_printf_si("vm fault: %s pos %x\n", reason, static_cast<i32>(pos));
  p->faulted = 1;
  rt_quit("error vm");
}

void vm_errorstop(programctx* p, u32 word, u32 pos) {
  dbg_printf_iiii("vm code: %d (0x%x) pos %x (vx3pl_DECLAREVAR=%d)\n", static_cast<i32>(vmop_op(word)),
                  static_cast<i32>(word), static_cast<i32>(pos), OP_DECLVAR);
  p->faulted = 1;
  rt_quit("error vm");
}

namespace {

typedef u16 wunits __attribute__((vector_size(16)));
typedef u64 wwords __attribute__((vector_size(16)));

// Sixteen units at s, kept in a and b: whether one of them is 0.
inline bool zerounit(const u16* s, wunits* a, wunits* b) {
  memcpy(a, s, 16);
  memcpy(b, s + 8, 16);
  // Lanes of all ones where a unit is 0.
  wunits z = (*a == 0) | (*b == 0);
#ifdef __SSE2__
  return __builtin_ia32_pmovmskb128(reinterpret_cast<__attribute__((vector_size(16))) char>(z)) != 0;
#else
  wwords w = reinterpret_cast<wwords>(z);
  return (w[0] | w[1]) != 0;
#endif
}

// The text at s into t (both max units long, and may be one), sixteen units
// a step in one pass: its length, max when it has no 0 unit.
u32 wcopy(u16* t, const u16* s, u32 max) {
  u32 n = 0;
  wunits a, b;
  for (; n + 16 <= max && !zerounit(s + n, &a, &b); n += 16) {
    memcpy(t + n, &a, 16);
    memcpy(t + n + 8, &b, 16);
  }
  for (; n < max && s[n] != 0; n++) t[n] = s[n];
  return n;
}

}  // namespace

// Sixteen units a step: texts are measured on every copy and append, so a
// text built a unit at a time is measured once for each of its units.
u32 vm_wlen(const u16* text, u32 max) {
  u32 n = 0;
  if (text == nullptr) return 0;
  wunits a, b;
  while (n + 16 <= max && !zerounit(text + n, &a, &b)) n += 16;
  while (n < max && text[n] != 0) n++;
  return n;
}

namespace {

// A new text buffer of cap units from the pool, holding the first keep
// units of the old text; false when the pool ran out (v unchanged).
bool newbuffer(programctx* p, vmvar* v, u32 cap, u32 keep) {
  u16* t = static_cast<u16*>(pool_alloc(&p->pool, cap * 2));
  if (t == nullptr) return false;
  if (keep > 0 && v->text != nullptr) memcpy(t, v->text, keep * 2);
  t[keep] = 0;
  v->text = t;
  v->capacity = cap;
  v->known = 0;
  return true;
}

}  // namespace

bool vm_settext(programctx* p, vmvar* v, const u16* text, u32 length) {
  if ((v->text == nullptr || v->capacity < length + 1) && !newbuffer(p, v, (length + 64) & ~15u, 0)) return false;
  memmove(v->text, text, length * 2);
  v->text[length] = 0;
  v->known = length == 0 ? 1 : 0;  // a constant may hold a 0 unit
  v->type = VMVAR_STRING;
  v->state = VMSTATE_WRITTEN;
  return true;
}

bool vm_assign(programctx* p, vmvar* dst, const vmvar* src) {
  if (src->type == VMVAR_STRING) {
    const u16* text = src->text;
    u32 max = text != nullptr ? src->capacity : 0;
    // Room enough: measured while it is copied (a builtin's argument takes
    // its variable's text on every call).
    u32 len = dst->text != nullptr && dst->capacity >= max ? wcopy(dst->text, text, max) : max;
    if (len < max) {
      dst->text[len] = 0;
      dst->known = len + 1;
      dst->type = src->type;
      dst->value = src->value;
      dst->state = VMSTATE_WRITTEN;
      return true;
    }
    len = vm_wlen(text, src->capacity);
    u32 cap = src->capacity > len ? src->capacity : len + 1;
    if ((dst->text == nullptr || dst->capacity < cap) && !newbuffer(p, dst, cap, 0)) return false;
    if (text != nullptr) memmove(dst->text, text, len * 2);
    dst->text[len] = 0;
    dst->known = len + 1;
  }
  dst->type = src->type;
  dst->value = src->value;
  dst->state = VMSTATE_WRITTEN;
  return true;
}

bool vm_popinto(programctx* p, vmvar* v, u32 value, const u16* text) {
  v->value = static_cast<i32>(value);
  if (text == nullptr) {
    v->type = VMVAR_INT;
    return true;
  }
  u32 len = str_wlen(text);
  if (v->text == nullptr || len >= v->capacity) {
    // The text may be v's own: the old buffer stays valid in the pool.
    const u16* src = text;
    if (!newbuffer(p, v, (len + 16) & ~15u, 0)) return false;
    memcpy(v->text, src, len * 2);
  } else {
    memmove(v->text, text, len * 2);
  }
  v->text[len] = 0;
  v->known = len + 1;
  v->type = VMVAR_STRING;
  v->state = VMSTATE_WRITTEN;
  return true;
}

void vm_dropdynamic(programctx* p, vmvar* v) {
  if (!v->dynamic) return;
  if (v->ints != nullptr) memory_free(p->mem, v->ints);
  if (v->vars != nullptr) memory_free(p->mem, v->vars);
  v->ints = nullptr;
  v->vars = nullptr;
  v->dynamic = 0;
}

u64 vm_elementcount(const vmvar* v) {
  if (v->dims == nullptr) return 0;
  if (v->type == VMVAR_INTARRAY2D || v->type == VMVAR_SHORTARRAY2D) return static_cast<u64>(v->dims[0]) * v->dims[1];
  return v->dims[0];
}

namespace {

// Grows the dynamic block *elems of v to hold element i.
bool grow(programctx* p, vmvar* v, void** elems, u32 i, u32 elemsize, const char** reason) {
  if (i >= vm_maxelements(p)) {
    *reason = "array index";
    return false;
  }
  u32 cap = (i + 32) & ~15u;
  if (!memory_growtable(p->mem, elems, v->dims[0], cap, elemsize)) {
    *reason = "out of memory";
    return false;
  }
  v->dims[0] = cap;
  return true;
}

}  // namespace

u32* vm_intelement(programctx* p, vmvar* v, u32 i, bool growing, const char** reason) {
  *reason = "not an integer array";
  if (v->type != VMVAR_INTARRAY && v->type != VMVAR_INTARRAY2D) return nullptr;
  *reason = "array index";
  if (v->ints == nullptr || v->dims == nullptr) return nullptr;
  if (i < vm_elementcount(v)) return &v->ints[i];
  if (!v->dynamic || v->type != VMVAR_INTARRAY) return nullptr;
  if (!growing) {
    // Beyond a growing array: an element never written, read as 0.
    *reason = nullptr;
    return nullptr;
  }
  void* e = v->ints;
  if (!grow(p, v, &e, i, 4, reason)) return nullptr;
  v->ints = static_cast<u32*>(e);
  return &v->ints[i];
}

vmvar* vm_varelement(programctx* p, vmvar* v, u32 i, const char** reason) {
  *reason = "not a variable array";
  if (v->type != VMVAR_VARARRAY) return nullptr;
  *reason = "array index";
  if (v->vars == nullptr || v->dims == nullptr) return nullptr;
  if (i < v->dims[0]) return &v->vars[i];
  if (!v->dynamic) return nullptr;
  void* e = v->vars;
  if (!grow(p, v, &e, i, sizeof(vmvar), reason)) return nullptr;
  v->vars = static_cast<vmvar*>(e);
  return &v->vars[i];
}

void vm_movedglobals(programctx* p, vmvar* old, u32 oldcount, vmvar* now, u32 nowcount) {
  if (p->fctvars == nullptr || old == nullptr) return;
  uintptr_t lo = reinterpret_cast<uintptr_t>(old);
  uintptr_t hi = lo + static_cast<uintptr_t>(oldcount) * sizeof(vmvar);
  for (u32 k = 0; k < VM_FCTVARS; k++) {
    uintptr_t r = reinterpret_cast<uintptr_t>(p->fctvars[k].ref);
    if (r < lo || r >= hi) continue;
    u32 n = static_cast<u32>((r - lo) / sizeof(vmvar));
    p->fctvars[k].ref = n < nowcount ? &now[n] : nullptr;
  }
}

u8* vm_loadprogram(programctx* p, const void* bytes, u32 length) {
  u32 size = (length + 3) & ~3u;
  u32* code = static_cast<u32*>(pool_alloc(&p->pool, size > 0 ? size : 4));
  if (code == nullptr) return nullptr;
  if (size > 0) code[size / 4 - 1] = 0;
  memcpy(code, bytes, length);
  if (!p->codeinpool && p->code != nullptr) memory_free(p->mem, p->code);
  p->code = code;
  p->codecapacity = size / 4;
  p->codecount = 0;
  p->codeinpool = 1;
  p->pc = 0;
  // Other code: its statements have said nothing yet.
  p->sitecount = 0;
  return reinterpret_cast<u8*>(code) + length;
}

void vm_setvarint(programctx* p, u32 n, i32 value) {
  if (n >= p->globalcount) return;
  p->globals[n].value = value;
  p->globals[n].type = VMVAR_INT;
}

void vm_written(programctx* p, vmvar* v) {
  v->state = VMSTATE_WRITTEN;
  auto within = [v](const vmvar* table, u32 count) {
    auto a = reinterpret_cast<uintptr_t>(v), t = reinterpret_cast<uintptr_t>(table);
    return table != nullptr && a >= t && a < t + uintptr_t{count} * sizeof(vmvar);
  };
  if (!within(p->globals, p->globalcount) && !within(p->fctvars, VM_FCTVARS)) p->stray++;
}

void vm_setvarstring(programctx* p, vmvar* v, const char* text) {
  if (text == nullptr) text = "";
  u32 len = str_len(text);
  if ((v->text == nullptr || len >= v->capacity) && !newbuffer(p, v, (len + 16) & ~15u, 0)) return;
  str_utf8tow(text, v->text, v->capacity);
  v->known = 0;
  v->type = VMVAR_STRING;
  vm_written(p, v);
}

void vm_setglobalstring(programctx* p, u32 n, const char* text) {
  if (n < p->globalcount) vm_setvarstring(p, &p->globals[n], text);
}

void vm_setvarstringw(programctx* p, vmvar* v, const u16* text) {
  u32 len = str_wlen(text);
  if ((v->text == nullptr || len >= v->capacity) && !newbuffer(p, v, (len + 16) & ~15u, 0)) return;
  if (text != nullptr)
    str_wcopy(v->text, text, v->capacity - 1);
  else
    v->text[0] = 0;
  v->known = 0;
  v->type = VMVAR_STRING;
  vm_written(p, v);
}

void vm_setvarstringwn(programctx* p, vmvar* v, const u16* text, u32 count) {
  if (count > vm_maxelements(p)) return;
  if ((v->text == nullptr || v->capacity <= count) && !newbuffer(p, v, (count + 16) & ~15u, 0)) return;
  if (text != nullptr) memmove(v->text, text, count * 2);
  v->text[count] = 0;
  v->known = 0;  // the units may hold a 0
  v->type = VMVAR_STRING;
  vm_written(p, v);
}

bool vm_fctvars(programctx* p) {
  if (p->fctvars == nullptr)
    p->fctvars = static_cast<vmvar*>(pool_alloczero(&p->pool, VM_FCTVARS * static_cast<u32>(sizeof(vmvar))));
  return p->fctvars != nullptr;
}

void vm_setobject(programctx* p, u32 n, vmobject* o) {
  vmobject* old = p->objects[n];
  if (old != nullptr && old->elements != nullptr) {
    // Records that still refer to the old array see it without elements.
    memory_free(p->mem, old->elements);
    old->elements = nullptr;
    old->elementcapacity = 0;
  }
  p->objects[n] = o;
}

vmobject* vm_element(programctx* p, u32 n, u32 i, const char** reason) {
  *reason = "object";
  if (n >= p->objectcapacity || p->objects[n] == nullptr) return nullptr;
  vmobject* o = p->objects[n];
  if (i < o->elementcapacity && o->elements[i] != nullptr) return o->elements[i];
  *reason = "object index";
  if (i >= vm_maxelements(p)) return nullptr;
  *reason = "out of memory";
  if (i >= o->elementcapacity) {
    u32 cap = (i + 16) & ~15u;
    void* t = o->elements;
    if (!memory_growtable(p->mem, &t, o->elementcapacity, cap, sizeof(vmobject*))) return nullptr;
    o->elements = static_cast<vmobject**>(t);
    o->elementcapacity = cap;
  }
  vmobject* e = vm_makeobject(p, o->klass, o->membercount);
  if (e == nullptr) return nullptr;
  o->elements[i] = e;
  if (p->handler != nullptr) {
    u32 scratch = 0;
    p->handler(p->handleruser, p, VMREQ_CREATE, 0, e->klass, e->members, nullptr, &scratch, nullptr);
  }
  // The record stays valid whatever the handler did to the table.
  return e;
}

vmobject* vm_getobject(programctx* p, u32 n, u32 i) {
  const char* reason = nullptr;
  return vm_element(p, n, i, &reason);
}
