// rtgrproc: programs given as source text, compiled after the builtin-class
// prelude, and the listing of the program the runtime holds.
#include "runtime/dbg.h"
#include "runtime/strbuf.h"
#include "script/compiler/compiler.h"
#include "script/compiler/prelude.h"
#include "script/vm/vm.h"
#include "script/vudi/rtgrproc.h"
#include "script/vudi/vudi.h"

i32 rtgrproc_compile(rtgrproc* rt, const char* source) {
  programctx* p = &rt->program;
  p->codecount = 0;
  if (!rt->programpresent) {
    rt->programpresent = 1;
    vm_sethandler(p, vudi_builtinhandler, rt);
  }
  // Prelude and source are preprocessed as one text, so that the prelude's
  // constants reach the program.
  strbuf prelude;
  strbuf_init(&prelude, rt->mem);
  i32 ok = prelude_text(&prelude_gui, &prelude) ? vx3pl_compiletwo(p, prelude.buf, source) : 0;
  strbuf_free(&prelude);
  if (!ok) {
    u32 line = 0;
    const char* file = nullptr;
    const char* error = vx3pl_lasterror(p, &line, &file);
    dbg_printf_si("rtgrproc: compile error %s line %d\n", error != nullptr ? error : "", static_cast<i32>(line));
    rt->error = 1;
    return 0;
  }
  if (rt->error) return 0;
  rt->ready = 1;
  return 1;
}

void rtgrproc_listcode(rtgrproc* rt, strbuf* out) { vx3pl_listcode(&rt->program, out); }

void rtgrproc_printcode(rtgrproc* rt) {
  strbuf sb;
  strbuf_init(&sb, rt->mem);
  vx3pl_listcode(&rt->program, &sb);
  if (sb.buf != nullptr) dbg_print(sb.buf);
  strbuf_free(&sb);
}
