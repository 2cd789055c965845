/*
 * Sets up and tears down a script program's record, and gives the host and the compiler the small
 * operations on it: allocating globals and objects, binding host arrays to variables, classifying
 * characters and parsing numbers. Storage has two lifetimes: dynamic blocks go back to the memory
 * object one by one, while pool pieces go together when the pool is freed. Teardown therefore
 * releases the blocks reachable from pool records first, and ends by making the record empty and
 * usable again.
 */
#include "script/vm/programctx.h"

#include <string.h>

#include "runtime/dbg.h"
#include "script/vm/vm.h"

void vx3pl_init(programctx* p, memory* m) {
  // Clears without freeing, so a context that still holds blocks must go through vx3pl_freemem,
  // which calls this last.
  memset(p, 0, sizeof(*p));
  p->mem = m;
  pool_init(&p->pool, m);
  p->pool.blocksize = VX3PL_POOLBLOCK;
  p->compileoption = 1;
}

void vx3pl_construct(programctx* p, memory* m) {
  pool_construct(&p->pool);
  vx3pl_init(p, m);
}

void vx3pl_destruct(programctx*) {}

namespace {

void freeblock(memory* m, void* block) {
  if (block != nullptr) memory_free(m, block);
}

}  // namespace

void vx3pl_freemem(programctx* p) {
  memory* m = p->mem;
  if (p->ccfree != nullptr) p->ccfree(p);
  // Loaded code is a pool piece and goes with the pool.
  if (!p->codeinpool) freeblock(m, p->code);
  freeblock(m, p->contexts);
  for (u32 i = 0; i < p->globalcount; i++) {
    vmvar* v = &p->globals[i];
    // Only dynamic variables own their element blocks; elements bound from the host must not be
    // freed here.
    if (!v->dynamic) continue;
    freeblock(m, v->ints);
    freeblock(m, v->vars);
    dbg_printf_ii("vx3pl freemem vmvars[%d] dynmem type=%d\n", static_cast<i32>(i), static_cast<i32>(v->type));
  }
  freeblock(m, p->globals);
  // The object records are pool pieces: their element tables are reached
  // before the pool's blocks go.
  for (u32 i = 0; i < p->objectcapacity; i++) {
    if (p->objects[i] != nullptr) freeblock(m, p->objects[i]->elements);
  }
  freeblock(m, p->objects);
  freeblock(m, p->vstarts);
  freeblock(m, p->vhandlers);
  freeblock(m, p->rawhandlers);
  freeblock(m, p->sites);
  pool_freeall(&p->pool);
  vx3pl_init(p, m);
}

void vx3pl_free(programctx* p) {
  vx3pl_freemem(p);
  pool_freeall(&p->pool);
}

bool vm_allocvars(programctx* p, u32 count) {
  void* t = nullptr;
  if (!memory_growtable(p->mem, &t, 0, count, sizeof(vmvar))) return false;
  // Needs both tables alive, so it runs after the new one is obtained and before the old one is
  // freed.
  vm_movedglobals(p, p->globals, p->globalcount, static_cast<vmvar*>(t), count);
  freeblock(p->mem, p->globals);
  p->globals = static_cast<vmvar*>(t);
  p->globalcount = count;
  return true;
}

bool vm_growobjects(programctx* p, u32 n) {
  if (n < p->objectcapacity) return true;
  // The next multiple of 8 above n, so slot n itself fits: 7 gives 8, and 8 gives 16.
  u32 cap = (n + 8) & ~7u;
  void* t = p->objects;
  if (!memory_growtable(p->mem, &t, p->objectcapacity, cap, sizeof(vmobject*))) return false;
  p->objects = static_cast<vmobject**>(t);
  p->objectcapacity = cap;
  return true;
}

vmobject* vm_makeobject(programctx* p, u32 klass, u32 count) {
  vmobject* o = static_cast<vmobject*>(pool_alloczero(&p->pool, sizeof(vmobject)));
  if (o == nullptr) return nullptr;
  if (count > 0) {
    o->members = static_cast<vmvar*>(pool_alloczero(&p->pool, count * static_cast<u32>(sizeof(vmvar))));
    if (o->members == nullptr) return nullptr;
  }
  o->membercount = count;
  o->klass = klass;
  return o;
}

vmobject* vm_newobject(programctx* p, u32 n, u32 klass, u32 count) {
  // The count limit also keeps the byte size computed in vm_makeobject within 32 bits.
  if (count > 0xFFFF || !vm_growobjects(p, n)) return nullptr;
  vmobject* o = vm_makeobject(p, klass, count);
  // The slot is replaced only once the new object is complete; if making it fails, the old object
  // stays.
  if (o != nullptr) vm_setobject(p, n, o);
  return o;
}

void vm_setmemberint(programctx* p, u32 n, u32 member, i32 value) {
  if (n >= p->objectcapacity || p->objects[n] == nullptr || member >= p->objects[n]->membercount) return;
  vmvar* v = &p->objects[n]->members[member];
  v->value = value;
  // Set directly, so a member that was already written drops back to seen.
  v->state = VMSTATE_SEEN;
}

namespace {

// Dimension records are two words, whatever the type, so that the 2-D rule
// always finds its second word.
u32* newdims(programctx* p, u32 first, u32 second) {
  u32* d = static_cast<u32*>(pool_alloc(&p->pool, 8));
  if (d != nullptr) {
    d[0] = first;
    d[1] = second;
  }
  return d;
}

// False, with v unchanged, when the pool ran out.
bool bind(programctx* p, vmvar* v, u32 type, u32 first, u32 second) {
  u32* d = newdims(p, first, second);
  if (d == nullptr) return false;
  // Done once the dimension record is secured, and before the caller overwrites the element
  // pointer that leads to the old block.
  vm_dropdynamic(p, v);
  v->type = type;
  v->dims = d;
  return true;
}

}  // namespace

u32* vm_newdims(programctx* p, u32 first, u32 second) { return newdims(p, first, second); }

void vm_bindintarray(programctx* p, vmvar* v, u32 length, u32* mem) {
  // When the bind fails, the variable keeps its old elements and the caller gets no sign of it.
  if (bind(p, v, VMVAR_INTARRAY, length, 1)) v->ints = mem;
}

void vm_bindintarray2d(programctx* p, vmvar* v, u32 first, u32 second, u32* mem) {
  if (bind(p, v, VMVAR_INTARRAY2D, first, second)) v->ints = mem;
}

void vm_bindbytearray(programctx* p, vmvar* v, u32 length, u8* mem) {
  if (bind(p, v, VMVAR_BYTEARRAY, length, 1)) v->bytes = mem;
}

void vm_bindshortarray2d(programctx* p, vmvar* v, u32 first, u32 second, i16* mem) {
  if (bind(p, v, VMVAR_SHORTARRAY2D, first, second)) v->shorts = mem;
}

bool vx3pl_isalpha(programctx*, char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool vx3pl_isdigit(programctx*, char c) { return c >= '0' && c <= '9'; }

bool vx3pl_isblank(programctx*, char c) { return static_cast<signed char>(c) <= 32; }

bool vx3pl_isoperator(programctx*, char c) {
  switch (c) {
    case '!':
    case '%':
    case '&':
    case '*':
    case '+':
    case '-':
    case '/':
    case '<':
    case '=':
    case '>':
    case '|': return true;
    default: return false;
  }
}

// Expects digits only, without a sign; a count of 0 gives 0. The sum wraps at 32 bits, so
// "4294967295" returns -1.
i32 vx3pl_parsedec(programctx*, const char* digits, u32 count) {
  u32 v = 0;
  for (u32 i = 0; i < count; i++) v = v * 10 + static_cast<u32>(static_cast<u8>(digits[i]) - 48);
  return static_cast<i32>(v);
}

i32 vx3pl_parsehex(programctx*, const char* digits, u32 count) {
  u32 v = 0;
  for (u32 i = 0; i < count; i++) {
    // The mask folds both letter cases together and turns '0' to '9' into 0 to 9. 'f' (0x66)
    // becomes 0x46, or 70; less 7 is 63, whose low four bits are 15, so "1f" gives 31.
    u32 d = static_cast<u8>(digits[i]) & 0x4F;
    if (d >= 58) d -= 7;
    v = v * 16 + (d & 15);
  }
  return static_cast<i32>(v);
}
