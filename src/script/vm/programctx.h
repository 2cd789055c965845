// programctx: the record that holds one script program from its compilation
// to its execution. Only the empty context exists so far: its owner, its
// arena and the compile option; the compiler and the virtual machine add
// their tables as they come.
#pragma once
#include "runtime/memory.h"
#include "runtime/types.h"

struct programctx {
  memory* mem;       // owner of every allocation of the context
  ::pool pool;       // the program's small pieces, 64 KB blocks on mem
  u8 compileoption;  // 1 after construction
};

enum : u32 { VX3PL_POOLBLOCK = 65536 };

// Zero the record, bind it to mem, set up the pool; the compile option is 1.
void vx3pl_init(programctx* p, memory* m);
// Give back everything the context holds and construct it empty again on
// the same memory.
void vx3pl_freemem(programctx* p);
