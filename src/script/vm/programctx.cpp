#include "script/vm/programctx.h"

#include <string.h>

void vx3pl_init(programctx* p, memory* m) {
  memset(p, 0, sizeof(*p));
  p->mem = m;
  pool_init(&p->pool, m);
  p->pool.blocksize = VX3PL_POOLBLOCK;
  p->compileoption = 1;
}

void vx3pl_freemem(programctx* p) {
  memory* m = p->mem;
  // The pool's pieces are the last holders of context memory: everything
  // that lives in them must be reached before this point.
  pool_freeall(&p->pool);
  vx3pl_init(p, m);
}
