/*
 * Runs each VM test on its own memory object and context. SetUp installs handler, which logs every
 * request in calls and passes it on to host if the test set one; load, runmain and cont then drive
 * the program. The quit request sits in the global g_rt, so it is cleared both before and after a
 * test.
 */
#include "support/vmtest.h"

#include "runtime/rtctx.h"
#include "support/memcheck.h"

void vmtest_clearquit() {
  g_rt.quit = 0;
  g_rt.quitready = 0;
  g_rt.quittext[0] = 0;
  g_rt.quitline[0] = 0;
  g_rt.quitprinted = 0;
}

bool vmtest_quitting() { return rt_quitting(); }

std::string vmtest_quittext() { return g_rt.quittext; }

void vmtest::SetUp() {
  vmtest_clearquit();
  memory_create(&mem);
  // Counted before the context exists, so TearDown can tell the context's blocks from the memory
  // object's own.
  baseblocks = memory_liveblocks(&mem);
  vx3pl_init(&ctx, &mem);
  vm_sethandler(&ctx, handler, this);
}

void vmtest::TearDown() {
  vx3pl_free(&ctx);
  memory_tpurge(&mem);
  EXPECT_EQ(memory_liveblocks(&mem), baseblocks) << "blocks left behind by the context";
  EXPECT_EQ(memory_check(&mem), nullptr);
  memory_freemem(&mem);
  vmtest_clearquit();
}

void vmtest::handler(void* user, programctx*, u32 code, u32 method, u32 klass, vmvar* members, u32* is, u32* depth,
                     u64* ps) {
  vmtest* t = static_cast<vmtest*>(user);
  // Recorded before host runs, so the entry keeps the depth as it was even if host changes it.
  t->calls.push_back({code, method, klass, members, depth != nullptr ? *depth : 0, is});
  if (t->host) t->host(code, method, klass, members, is, depth, ps);
}

void vmtest::reset() {
  vmtest_clearquit();
  testutil_capture quiet;  // lines of freed growing arrays
  vx3pl_freemem(&ctx);
  quiet.text();
  vm_sethandler(&ctx, handler, this);
  calls.clear();
}

void vmtest::load(const std::string& text) {
  std::vector<u32> words = vmasm(text);
  // A failed assertion leaves only load; the test body goes on without a new program.
  ASSERT_FALSE(words.empty());
  vmasm_load(&ctx, words);
}

std::string vmtest::runmain() {
  testutil_capture cap;
  vm_runmain(&ctx);
  return cap.text();
}

std::string vmtest::cont() {
  testutil_capture cap;
  vm_continue(&ctx);
  return cap.text();
}

std::vector<u32> vmtest::codes() const {
  std::vector<u32> out;
  for (const vmcall& c : calls) out.push_back(c.code);
  return out;
}
