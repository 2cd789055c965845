// The allocation-failure sweep: an operation run again and again with the n-th
// page request from its start refused (n = 1, 2, ...; in the malloc build of the
// memory manager every block is a request) until a run meets no refusal. Each
// run gets a fresh memory object, so every run asks for the same pages in the
// same order. After each refused run the object must still be usable and, once
// it is freed, nothing may be left behind: no block in the memory object, its
// tables consistent, and no page held in the process.
#pragma once
#include <functional>

#include "runtime/types.h"

struct memory;

struct allocfail_case {
  // Makes the object under test on m (or on memory objects of its own, which
  // teardown must free); runs with nothing refused.
  std::function<void(memory* m)> setup;
  // The operation under refusal; true when it succeeded.
  std::function<bool()> op;
  // Runs with nothing refused, after op: the object is still usable (and,
  // when ok, holds the operation's result). May be empty.
  std::function<void(bool ok)> check;
  // Frees the object.
  std::function<void()> teardown;
};

// Returns the number of runs that met a refusal. A refused run may still
// succeed (a request with a fallback); the faults are a leak, broken tables,
// a failed check, an unrefused run that fails, and an operation that still
// meets a refusal after maxruns runs.
u32 allocfail_sweep(const allocfail_case& c, u32 maxruns = 5000);

// Uses up every empty region of m with static blocks, so that its next block
// needs new pages and a sweep reaches even the operations that fit in the
// object's first pages (the malloc build asks for every block anyway).
void allocfail_fill(memory* m);
