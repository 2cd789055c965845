// proc: the child-process runner over the OS layer's processes.
#include "runtime/os/proc.h"

#include "runtime/memory.h"
#include "runtime/rtctx.h"
#include "runtime/str.h"

namespace {

constexpr i32 kchunk = 1024;
constexpr i32 kchunks = 1000;
// The argument array lives in one scratch buffer.
constexpr i32 kargslots = 1024 / (i32)sizeof(char*);

// One bounded pass over both streams; the quit flag cuts it short.
void readstreams(proc* p, u8 raw) {
  if (rt_quitting()) return;
  char* buf = memory_getbuf1k(p->memory);
  if (buf == nullptr) return;  // the streams wait for the next pass
  bool stop = false;
  for (i32 i = 0; i < kchunks; ++i) {
    i32 n = os_readstdout(&p->process, buf, kchunk);
    if (n <= 0) break;
    bytering_write(&p->out, buf, (u32)n, raw);
    if (rt_quitting()) {
      stop = true;
      break;
    }
  }
  for (i32 i = 0; !stop && i < kchunks; ++i) {
    i32 n = os_readstderr(&p->process, buf, kchunk);
    if (n <= 0) break;
    bytering_write(&p->err, buf, (u32)n, 0);
    if (rt_quitting()) break;
  }
  memory_releasebuf1k(p->memory);
}

bool pump(proc* p, u8 raw) {
  readstreams(p, raw);
  u32 code = 0;
  if (!os_exitcode(&p->process, &code)) return false;
  // Output written between our reads and the child's end is still in the
  // pipes; take it now, before the owner stops polling a child that ended.
  if (p->running) readstreams(p, raw);
  p->exitcode = code;
  p->running = 0;
  return true;
}

}  // namespace

void proc_init(proc* p, memory* m) {
  *p = proc{};
  p->memory = m;
  bytering_init(&p->out, m);
  bytering_init(&p->err, m);
}

i32 proc_splitargs(const char* argtext, char* text, char** argv, i32 argvslots) {
  i32 n = 1;
  char* w = text;
  char* start = nullptr;
  bool dq = false, sq = false;
  // An argument made only of double quotes (or of nothing) says nothing
  // to the child and is dropped.
  auto endword = [&]() {
    if (!start) return;
    bool empty = true;
    for (char* c = start; c < w; ++c) empty = empty && *c == '"';
    if (empty || n >= argvslots - 1) {
      w = start;
    } else {
      *w++ = 0;
      argv[n++] = start;
    }
    start = nullptr;
  };
  for (const char* c = argtext ? argtext : ""; *c; ++c) {
    if (*c == ' ' && !dq && !sq) {
      endword();
      continue;
    }
    if (!start) start = w;
    if (*c == '\'')
      sq = !sq;
    else {
      if (*c == '"') dq = !dq;
      *w++ = *c;
    }
  }
  endword();
  argv[n] = nullptr;
  return n;
}

bool proc_start(proc* p, const char* program, const char* argtext) {
  if (!program || p->started) return false;
  memory* m = p->memory;
  char* path = memory_getbuf1k(m);
  if (path == nullptr) return false;
  if (str_chr(program, '/')) {
    str_copy(path, program, str_maxchars);
  } else if (!os_findexecutable(program, path)) {
    memory_releasebuf1k(m);
    return false;
  }
  char** argv = reinterpret_cast<char**>(memory_getbuf1k(m));
  char* text = argv != nullptr ? static_cast<char*>(memory_tmalloc(m, str_len(argtext) + 10)) : nullptr;
  if (text == nullptr) {
    if (argv != nullptr) memory_releasebuf1k(m);
    memory_releasebuf1k(m);
    return false;
  }
  argv[0] = const_cast<char*>(program);
  proc_splitargs(argtext, text, argv, kargslots);
  bool ok = os_startprocess(path, argv, &p->process, m);
  memory_tfree(m, text);
  memory_releasebuf1k(m);
  memory_releasebuf1k(m);
  if (!ok) return false;
  p->started = 1;
  p->running = 1;
  return true;
}

bool proc_pump(proc* p) { return pump(p, 0); }

void proc_pumpcr(proc* p, u8 raw) { pump(p, raw); }

bool proc_readline(proc* p, char* out, i32 max) {
  if (bytering_readline(&p->out, out, max)) return true;
  proc_pump(p);
  return bytering_readline(&p->out, out, max) != 0;
}

bool proc_readerrline(proc* p, char* out, i32 max) {
  if (bytering_readline(&p->err, out, max)) return true;
  proc_pump(p);
  return bytering_readline(&p->err, out, max) != 0;
}

void proc_kill(proc* p) { os_terminateprocess(&p->process); }

void proc_free(proc* p) {
  memory* m = p->memory;
  bytering_free(&p->out);
  bytering_free(&p->err);
  if (p->started) os_closeprocess(&p->process);
  proc_init(p, m);
}
