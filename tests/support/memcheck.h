// The memory manager's consistency check and leak count, for tests (the
// malloc build's are its block table's, in runtime/memory_malloc.cpp).
#pragma once
#include "runtime/memory.h"

// NULL when every byte of every OS block is accounted for once and the lists
// hold their invariants, else what broke.
const char* memory_check(memory* m);
// Dynamic blocks handed out to callers and not given back, temporary blocks
// included (kept ones too, until memory_tpurge).
u32 memory_liveblocks(memory* m);
