// vudi exec: a child process for scripts. The program p1 starts with the
// argument text p2 through the child-process runner (split into arguments,
// never handed to a shell); check() moves its complete output lines, standard
// output first, into the output member and frees the record of a child that
// ended, after which quit() has nothing left to end.
#include <string.h>

#include "runtime/memory.h"
#include "runtime/str.h"
#include "runtime/strbuf.h"
#include "script/vm/vm.h"
#include "script/vudi/vudi.h"

namespace {

constexpr i32 klinemax = 1023;

vudiexec* execof(rtgrproc* rt, vmvar* mb) {
  rtgrobject* o = vudi_self(rt, mb, VM_EXEC_INDEX);
  return o != nullptr && o->type == RTGRT_EXEC ? static_cast<vudiexec*>(o->payload) : nullptr;
}

// A string member as UTF-8 in a temporary block of m (NULL: no string or
// no memory).
char* utf8of(memory* m, const vmvar* v) {
  if (!vudi_isstring(v)) return nullptr;
  u32 size = str_wlen(v->text) * 3 + 1;
  char* t = static_cast<char*>(memory_tmalloc(m, size));
  if (t != nullptr) str_wtoutf8(v->text, t, size);
  return t;
}

void start(rtgrproc* rt, vudiexec* e, vmvar* mb) {
  vudi_setstring(rt, &mb[VM_EXEC_OUTPUT], "");
  vudi_setint(&mb[VM_EXEC_RUNNING], 0);
  char* program = memory_getbuf1k(rt->mem);
  if (program == nullptr) return;
  if (vudi_path(&mb[VM_EXEC_P1], program) && vudi_isstring(&mb[VM_EXEC_P2])) {
    char* args = utf8of(rt->mem, &mb[VM_EXEC_P2]);
    if (args != nullptr) {
      // A child of an earlier start is ended first: one record, one child.
      proc_free(&e->child);
      vudi_setint(&mb[VM_EXEC_RUNNING], proc_start(&e->child, program, args) ? 1 : 0);
      memory_tfree(rt->mem, args);
    }
  }
  memory_releasebuf1k(rt->mem);
}

// out = old text + the UTF-8 text added, through a temporary block.
void append(rtgrproc* rt, vmvar* out, const char* text, u32 n) {
  u32 old = vudi_isstring(out) ? str_wlen(out->text) : 0;
  u16* w = static_cast<u16*>(memory_tmalloc(rt->mem, (old + n + 1) * 2));
  if (w == nullptr) return;
  if (old > 0) memcpy(w, out->text, old * 2);
  u32 added = str_utf8tow(text, w + old, n + 1);
  vm_setvarstringwn(&rt->program, out, w, old + added);
  memory_tfree(rt->mem, w);
}

void check(rtgrproc* rt, vudiexec* e, vmvar* mb) {
  if (!e->child.started) {
    vudi_setint(&mb[VM_EXEC_RUNNING], 0);
    return;
  }
  // One pump, then only what it brought: a child that writes without end
  // cannot hold the frame here.
  bool ended = proc_pump(&e->child);
  char* line = memory_getbuf1k(rt->mem);
  if (line == nullptr) return;
  strbuf text;
  strbuf_init(&text, rt->mem);
  for (bytering* r : {&e->child.out, &e->child.err}) {
    while (bytering_readline(r, line, klinemax)) strbuf_addline(&text, line);
    // The last line of a child that ended needs no line end to count.
    if (ended && r->count > 0) {
      bytering_write(r, "\n", 1, 0);
      if (bytering_readline(r, line, klinemax)) strbuf_addline(&text, line);
    }
  }
  memory_releasebuf1k(rt->mem);
  if (text.len > 0 && text.buf != nullptr) {
    vmvar* received = &mb[VM_EXEC_OUTPUTBYTESRECEIVED];
    vudi_setint(received, static_cast<i32>(static_cast<u32>(vudi_int(received)) + static_cast<u32>(text.len)));
    if (e->search[0] != 0 && str_find(text.buf, e->search) != nullptr) vudi_setint(&mb[VM_EXEC_OUTPUTTEXTFOUND], 1);
    append(rt, &mb[VM_EXEC_OUTPUT], text.buf, static_cast<u32>(text.len));
  }
  strbuf_free(&text);
  vudi_setint(&mb[VM_EXEC_RUNNING], ended ? 0 : 1);
  if (ended) proc_free(&e->child);
}

}  // namespace

void vudi_createexec(rtgrproc* rt, rtgrobject* o) {
  vudiexec* e = static_cast<vudiexec*>(o->payload);
  if (e != nullptr) proc_init(&e->child, rt->mem);
}

void vudi_exec(rtgrproc* rt, u32 method, vmvar* mb) {
  vudiexec* e = execof(rt, mb);
  if (e == nullptr) return;
  switch (method) {
    case VF_EXEC_EXEC: start(rt, e, mb); break;
    case VF_EXEC_CHECK: check(rt, e, mb); break;
    case VF_EXEC_QUIT:
      // Nothing to end once check() has freed the record.
      if (e->child.started) proc_kill(&e->child);
      break;
    case VF_EXEC_CHECKOUTPUT: {
      vudi_setint(&mb[VM_EXEC_OUTPUTTEXTFOUND], 0);
      char* t = utf8of(rt->mem, &mb[VM_EXEC_P1]);
      e->search[0] = 0;
      if (t != nullptr) {
        u32 n = str_utf8cut(t, VUDI_SEARCHMAX);
        memcpy(e->search, t, n);
        e->search[n] = 0;
        memory_tfree(rt->mem, t);
      }
      break;
    }
    default: break;
  }
}
