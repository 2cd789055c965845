// Script source from the fuzzer, compiled after the GUI prelude (in strict
// mode when the first byte is odd), listed, and when it compiled, run once
// with bounded loops and arrays. The compiler's own verification must never
// be what refuses it: whatever it makes passes the VM's verifier, or the
// source is refused with a compile error.

#include <stdlib.h>

#include <string>

#include "fuzz_support.h"
#include "runtime/os/os_system.h"
#include "runtime/rtctx.h"
#include "runtime/strbuf.h"
#include "script/compiler/compiler.h"
#include "script/compiler/prelude.h"
#include "script/vm/vm.h"

namespace {

const std::string& preludetext() {
  static std::string text = [] {
    strbuf sb;
    strbuf_init(&sb, fuzz_memory());
    if (!prelude_text(&prelude_gui, &sb)) abort();
    std::string t = sb.buf;
    strbuf_free(&sb);
    return t;
  }();
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size > 65536) return 0;
  static bool quiet = os_redirectconsole("/dev/null");
  (void)quiet;
  static std::string folder = [] {
    std::string f = fuzz_tmpfile("x");
    return f.substr(0, f.size() - 2);
  }();
  std::string source(reinterpret_cast<const char*>(data), size);
  static programctx ctx;
  vx3pl_init(&ctx, fuzz_memory());
  vx3pl_setstrict(&ctx, size > 0 && (data[0] & 1) != 0);
  vx3pl_setincludedir(&ctx, folder.c_str());
  i32 ok = vx3pl_compiletwo(&ctx, preludetext().c_str(), source.c_str());
  if (!ok && ctx.cc != nullptr && ctx.cc->verifyfailed) abort();
  strbuf listing;
  strbuf_init(&listing, fuzz_memory());
  vx3pl_listcode(&ctx, &listing);
  strbuf_free(&listing);
  if (ok) {
    ctx.jumplimit = 1000;
    ctx.elementlimit = 256;
    os_pagefail_set(1000);
    vm_runmain(&ctx);
    os_pagefail_set(0);
  }
  vx3pl_freemem(&ctx);
  g_rt.quit = 0;
  g_rt.quitready = 0;
  return 0;
}
