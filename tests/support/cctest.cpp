/*
 * Compiles script sources and runs them on the VM inside a test, playing the host that owns the
 * frame loop. SetUp() makes the memory object, context and output buffer that the other methods
 * share; compile() fills the context, and run() executes the main program and then steps through
 * frames. Callbacks that the program registers on the way reach host(), which stores them for
 * run() to call. TearDown() frees it all and compares the live blocks with the count from SetUp().
 */
#include "support/cctest.h"

#include <cstring>

#include "runtime/rtctx.h"
#include "script/vm/vmop.h"
#include "support/memcheck.h"

std::string cctest_prelude() {
  memory m;
  memory_create(&m);
  strbuf sb;
  strbuf_init(&sb, &m);
  EXPECT_TRUE(prelude_text(&prelude_gui, &sb));
  std::string t = sb.buf != nullptr ? sb.buf : "";
  strbuf_free(&sb);
  memory_freemem(&m);
  return t;
}

namespace {

void host(void* user, programctx* p, u32 code, u32 method, u32 klass, vmvar* members, u32* is, u32* depth, u64*) {
  cctest* t = static_cast<cctest*>(user);
  switch (code) {
    // Here depth is a code position: the parameters' variable numbers start there, and the body
    // follows them and two more words. Depth 100 with method 3 gives 3 parameters and body 105,
    // from which run() gets back to 105 - 3 - 2 = 100.
    case VMREQ_CALLBACK: t->callbacks.push_back({klass, method, *depth + method + 2}); break;
    case VMREQ_CALL:
      // framesleep(n): a context waits n frames (1 without n); the main
      // program has no wait of its own and goes on in the next frame.
      if (klass == 0 && method == 0) {
        // An n of 0 or below counts as 1 too, since run() only counts down waits above 0.
        u32 n = members[0].state == VMSTATE_WRITTEN && members[0].value > 0 ? static_cast<u32>(members[0].value) : 1;
        if (p->current != nullptr) vm_setwait(p, n, 0, 0, 0, 0, 0);
        vm_stop(p);
      }
      break;
    case VMREQ_FUNCTION:
    case VMREQ_VALUE:
      // Value calls of the prelude's classes are the GUI host's; here they
      // give 0 after taking nothing.
      if (*depth < VM_STACKSIZE) {
        is[*depth] = 0;
        (*depth)++;
      }
      break;
    default: break;
  }
  (void)is;
}

}  // namespace

void cctest::SetUp() {
  g_rt.quit = 0;
  g_rt.quitready = 0;
  g_rt.quittext[0] = 0;
  memory_create(&mem);
  // Counted before the context and the output buffer exist, so TearDown() must free both before it
  // compares.
  baseblocks = memory_liveblocks(&mem);
  vx3pl_init(&ctx, &mem);
  strbuf_init(&out, &mem);
}

void cctest::TearDown() {
  strbuf_free(&out);
  testutil_capture quiet;
  vx3pl_free(&ctx);
  quiet.text();
  memory_tpurge(&mem);
  EXPECT_EQ(memory_liveblocks(&mem), baseblocks) << "blocks left behind by the compiler";
  EXPECT_EQ(memory_check(&mem), nullptr);
  memory_freemem(&mem);
  g_rt.quit = 0;
  g_rt.quitready = 0;
  g_rt.quittext[0] = 0;
}

void cctest::reset() {
  testutil_capture quiet;
  vx3pl_freemem(&ctx);
  quiet.text();
  strbuf_reset(&out);
  // Their bodies are positions in the freed code; run() would call them in the next program.
  callbacks.clear();
  frames = 0;
  preludewords = 0;
  g_rt.quit = 0;
  g_rt.quitready = 0;
}

bool cctest::compile(const std::string& source, bool prelude, bool strict) {
  testutil_capture cap;
  vx3pl_setstrict(&ctx, strict);
  i32 ok = 0;
  if (prelude) {
    static const std::string text = cctest_prelude();
    ok = vx3pl_compiletwo(&ctx, text.c_str(), source.c_str());
    // The prelude's own words (op 7 and its objects), as it compiles alone.
    static const u32 own = [] {
      memory m;
      memory_create(&m);
      programctx c;
      vx3pl_init(&c, &m);
      vx3pl_compile(&c, text.c_str(), nullptr);
      // The last word is left out, so the source's code is taken to begin where that word stood:
      // 120 words give 119.
      u32 n = c.codecount > 0 ? c.codecount - 1 : 0;
      vx3pl_free(&c);
      memory_freemem(&m);
      return n;
    }();
    preludewords = own;
  } else {
    ok = vx3pl_compile(&ctx, source.c_str(), nullptr);
    preludewords = 1;
  }
  log = cap.text();
  return ok != 0;
}

std::vector<u32> cctest::words(u32 from) const {
  std::vector<u32> w;
  for (u32 i = from; i < ctx.codecount; i++) w.push_back(ctx.code[i]);
  return w;
}

std::string cctest::error() const {
  u32 line = 0;
  const char* text = vx3pl_lasterror(const_cast<programctx*>(&ctx), &line, nullptr);
  return std::to_string(line) + ": " + text;
}

std::string cctest::listing() {
  strbuf sb;
  strbuf_init(&sb, &mem);
  vx3pl_listcode(&ctx, &sb);
  std::string t = sb.buf != nullptr ? sb.buf : "";
  strbuf_free(&sb);
  return t;
}

std::string cctest::run(u32 maxframes) {
  testutil_capture cap;
  vm_sethandler(&ctx, host, this);
  vx3pl_setoutput(&ctx, &out);
  // A null current is how host() tells the main program from a context, which alone gets a wait.
  ctx.current = nullptr;
  vm_runmain(&ctx);
  for (frames = 1; frames <= maxframes && !ctx.faulted; frames++) {
    // Registered callbacks keep the first three frames going even when no context is left.
    bool busy = frames <= 3 && !callbacks.empty();
    for (u32 i = 0; i < ctx.contextcapacity; i++) {
      vmcontext* k = ctx.contexts[i];
      if (k == nullptr) continue;
      if (k->active) busy = true;
      if (!k->active && k->wait[0] > 0) {
        busy = true;
        // A wait of 2 drops to 1 in one frame and to 0 in the next, where the context is awake
        // before vm_continue() below.
        if (--k->wait[0] == 0) k->active = 1;
      }
    }
    // The main program has ended once its pc stands on an op 12; until then frames go on even with
    // no context busy.
    bool mainended = ctx.code == nullptr || vmop_op(ctx.code[ctx.pc]) == 12;
    // Leaving before the frame line is printed keeps an idle frame out of the output.
    if (!busy && mainended) break;
    strbuf_printf_i(&out, "-- frame %d\n", static_cast<i32>(frames));
    if (frames <= 3) {
      for (const callback& c : callbacks) {
        // In frame 2 a callback with id 5 gets 2, 20 and 5; parameters after the third are not
        // set.
        u32 values[3] = {frames, 10 * frames, c.id};
        for (u32 k = 0; k < c.params && k < 3; k++)
          vm_setvarint(&ctx, ctx.code[c.body - c.params - 2 + k], static_cast<i32>(values[k]));
        vm_callfunction(&ctx, ctx.code, c.body);
      }
    }
    ctx.current = nullptr;
    vm_continue(&ctx);
  }
  log += cap.text();
  std::string text = out.buf != nullptr ? out.buf : "";
  return text;
}

i32 cctest::global(const std::string& name) {
  u32 index = 0;
  u32 kind = vx3pl_resolvename(&ctx, name.c_str(), static_cast<u32>(name.size()), &index);
  EXPECT_EQ(kind, VX3PL_VAR) << name;
  // An index outside the globals gives the same -999999 but records no failure itself.
  if (kind != VX3PL_VAR || index >= ctx.globalcount) return -999999;
  return ctx.globals[index].value;
}

i32 cctest_var(programctx* p, const std::string& name) {
  vx3plcc* cc = p->cc;
  if (cc == nullptr) return -1;
  for (u32 i = 0; i < cc->varcount; i++)
    if (name == cc_name(p, cc->vars[i].name)) return static_cast<i32>(cc_varnumber(cc, i));
  return -1;
}

std::vector<u32> cctest_asm(programctx* p, const std::string& text) {
  std::string t;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] != '{') {
      t += text[i];
      continue;
    }
    size_t e = text.find('}', i);
    std::string name = text.substr(i + 1, e - i - 1);
    i32 v = cctest_var(p, name);
    EXPECT_GE(v, 0) << "no variable " << name;
    t += std::to_string(v);
    // Continues after the closing brace: with a variable a of number 7, "1 {a} 2" becomes "1 7 2".
    i = e;
  }
  return vmasm(t);
}
