// The lamp state machine: one step per record and lamps cycle.
#include "app/lampdevice.h"

#include "runtime/memory.h"

void lampset_init(lampset* s, memory* m) {
  memory_zero(m, s, sizeof(*s));
  s->mem = m;
  s->tickscale = 2;
}

void lamps_devicestep(lampset*, lampdevice*) {}
