// The controller compiler bound to a lamp device record: the record owns the
// program context the script compiler fills and the compiler's state.
#include "app/device/picusb.h"
#include "pic/piccomp.h"
#include "runtime/memory.h"

// Makes the compiler state when a compile, translate, constant or prelude call first needs it,
// then passes the call on, so no setup call comes first. The state works on the record's own
// program context and stays until it is freed. When memory runs out these calls return false, and
// the next one tries the allocation again.
piccomp* picusb_compiler(picusb* p) {
  if (p->comp == nullptr) {
    p->comp = static_cast<piccomp*>(memory_alloc(p->mem, sizeof(piccomp)));
    if (p->comp != nullptr) piccomp_init(p->comp, p->mem, &p->program);
  }
  return p->comp;
}

void picusb_freecompiler(picusb* p) {
  if (p->comp == nullptr) return;
  // The state releases what it holds before its own memory goes; the null pointer lets a later
  // call start afresh.
  piccomp_free(p->comp);
  memory_free(p->mem, p->comp);
  p->comp = nullptr;
}

bool piccomp_compile(picusb* p, const char* source, u8* out, u32* outlen, u32 chip, strbuf* complist, strbuf* bclist,
                     strbuf* vmlist, u8 quiet) {
  piccomp* c = picusb_compiler(p);
  if (c == nullptr) {
    *outlen = 0;
    return false;
  }
  p->chip = chip;
  return piccomp_compile(c, source, out, outlen, chip, complist, bclist, vmlist, quiet);
}

bool picusb_translatecode(picusb* p, u8 quiet) {
  piccomp* c = picusb_compiler(p);
  return c != nullptr && piccomp_translate(c, quiet);
}

bool piccomp_setvarconst(picusb* p, u32 vmvar, i32 value) {
  piccomp* c = picusb_compiler(p);
  return c != nullptr && piccomp_setvarconst(c, vmvar, value);
}

void piccomp_listing(picusb* p, strbuf* out) {
  if (p->comp != nullptr) piccomp_listing(p->comp, out);
}

bool piccomp_compileprelude(picusb* p) {
  piccomp* c = picusb_compiler(p);
  return c != nullptr && piccomp_compileprelude(c);
}
