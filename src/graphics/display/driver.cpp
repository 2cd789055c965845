// driver: the dispatcher and the block helpers.
#include "graphics/display/driver.h"

#include <string.h>

#include "graphics/display/drvd3d.h"
#include "graphics/display/drvgdi.h"
#include "runtime/dbg.h"
#include "runtime/memory.h"

namespace {

// Routes an operation code and its block to the entry function of one of two drivers, and gives
// those drivers shared helpers for clearing blocks, keeping a state record and answering a
// describe. The table is indexed by driver number, so its order must follow DRIVER_GDI and
// DRIVER_D3D. A table set by driver_settestentries takes its place until NULL is stored there.
const driverentry kdrivers[DRIVER_COUNT] = {drvgdi_entry, drvd3d_entry};
std::atomic<const driverentry*> testentries{nullptr};

}  // namespace

i32 driver_call(i32 op, i32 driver, driverblock* b) {
  if (op == DRVOP_COUNT) return DRIVER_COUNT;
  if (driver < 0 || driver >= DRIVER_COUNT) return 0;
  const driverentry* table = testentries.load(std::memory_order_acquire);
  if (table == nullptr) table = kdrivers;
  return table[driver](op, b);
}

void driver_initblock(driverblock* b) { memset(static_cast<void*>(b), 0, sizeof *b); }

void driver_freeblock(driverblock*) {}

void driver_resetblock(driverblock* b) {
  // driver_initblock zeroes these two fields as well, so they are saved first and put back.
  void* owner = b->owner;
  memory* m = b->memory;
  driver_initblock(b);
  b->owner = owner;
  b->memory = m;
}

void driver_clearout(driverblock* b) {
  memset(b->out, 0, sizeof b->out);
  memset(static_cast<void*>(b->outptr), 0, sizeof b->outptr);
}

void driver_dumpblock(const driverblock* b, const char* title) {
  if (title != nullptr) dbg_println(title);
  for (i32 i = 0; i < 32; i++)
    if (b->in[i] != 0) dbg_printf_ii("in [%02d]: %8d\n", i, static_cast<i32>(b->in[i]));
  for (i32 i = 0; i < 32; i++)
    if (b->out[i] != 0) dbg_printf_ii("out[%02d]: %8d\n", i, static_cast<i32>(b->out[i]));
}

void* driver_state(std::atomic<void*>* slot, driverblock* b, u32 size) {
  void* st = slot->load(std::memory_order_acquire);
  // Without memory the result is whatever the slot holds, so a NULL block still reaches a record
  // made earlier.
  if (st != nullptr || b == nullptr || b->memory == nullptr) return st;
  driverstate* head = static_cast<driverstate*>(memory_allocstaticz(b->memory, size));
  if (head == nullptr) return nullptr;
  head->memory = b->memory;
  head->owner = b->owner;
  // Stored only once both header fields are filled: the release pairs with the acquire load above,
  // so a thread that sees the record sees them too.
  slot->store(head, std::memory_order_release);
  return head;
}

void driver_describe(driverblock* b, const char* name, u32 status, bool realtime, bool opened, u32 monitors) {
  driver_clearout(b);
  b->out[0] = status;
  // The clear above leaves the slot not chosen at 0.
  b->out[realtime ? 3 : 13] = 1;
  b->out[14] = 1;
  b->outptr[0] = const_cast<char*>(name);
  if (opened) {
    b->out[16] = monitors;
    b->out[17] = 1;
  }
}

void driver_settestentries(const driverentry* entries) { testentries.store(entries, std::memory_order_release); }

void driver_testforget() {
  drvd3d_testforget();
  drvgdi_testforget();
}
