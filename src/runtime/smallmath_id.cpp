/*
 * Hands out successive ids from an atomic counter that must first be seeded, here with eight times
 * the local clock's seconds.
 */
#include "runtime/cal.h"
#include "runtime/smallmath.h"

void idcounter_seed(idcounter* c) {
  u64 tick;
  u32 seconds;
  os_localtime(&tick, &seconds);
  idcounter_seedwith(c, seconds);
}

void idcounter_seedwith(idcounter* c, u32 localsec) {
  c->seed = localsec * 8u;
  c->next.store(c->seed, std::memory_order_relaxed);
}

u32 idcounter_next(idcounter* c) { return c->next.fetch_add(1, std::memory_order_relaxed); }
