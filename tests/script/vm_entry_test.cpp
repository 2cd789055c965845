// The entry points: the main program, program contexts and their waits,
// callbacks registered and run by the host, nested callbacks, the start
// parameter.
#include <gtest/gtest.h>

#include <map>

#include "support/vmtest.h"

namespace {

class vmentry : public vmtest {
 public:
  // Callback bodies by id, as a host records them from code 5.
  std::map<u32, u32> bodies;
  void recordcallbacks() {
    host = [this](u32 code, u32 method, u32 klass, vmvar*, u32*, u32* depth, u64*) {
      if (code == VMREQ_CALLBACK) bodies[klass] = *depth + method + 2;
    };
  }
};

TEST_F(vmentry, YieldingContextRunsOncePerContinue) {
  load(R"(varmem 1; declobj 0 0.1; program 0 @main
          b: inc 0; call0 0; jump 0 @b; progend
          main: end)");
  host = [this](u32 code, u32, u32, vmvar*, u32*, u32*, u64*) {
    if (code != VMREQ_CALL) return;
    vm_setwait(&ctx, 1, 0, 0, 0, 0, 0);
    vm_stop(&ctx);
  };
  for (int frame = 1; frame <= 3; frame++) {
    cont();
    EXPECT_EQ(G(0), frame);
    vmcontext* k = ctx.contexts[0];
    EXPECT_EQ(k->active, 0) << "a context that yielded waits";
    EXPECT_EQ(k->wait[0], 1u);
    // The host's wait ends: active again for the next frame.
    k->wait[0] = 0;
    k->active = 1;
  }
  EXPECT_EQ(ctx.current, nullptr);
}

TEST_F(vmentry, PassingAProgramAgainGivesAFreshContext) {
  load(R"(varmem 1; declobj 0 0.1
          l: program 0 @a; progend
          a: call0 0; loopk 0 2 @l; end)");
  host = [this](u32 code, u32, u32, vmvar*, u32*, u32*, u64*) {
    if (code == VMREQ_CALL) vm_stop(&ctx);
  };
  cont();
  vmcontext* first = ctx.contexts[0];
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->active, 0) << "ran to its end";
  first->wait[0] = 5;
  cont();
  vmcontext* second = ctx.contexts[0];
  EXPECT_NE(second, first);
  EXPECT_EQ(second->wait[0], 0u);
  EXPECT_EQ(second->pc, 5u) << "on its op 31";
  EXPECT_EQ(second->active, 0);
  EXPECT_EQ(G(0), 1);
}

TEST_F(vmentry, CallbackRegistrationHandsOverItsParameters) {
  load(R"(varmem 5; callback 7 1 2 3; jump 0 @after
          body: inc 4; return
          after: end)");
  recordcallbacks();
  runmain();
  ASSERT_EQ(codes(), std::vector<u32>{VMREQ_CALLBACK});
  EXPECT_EQ(calls[0].method, 3u);
  EXPECT_EQ(calls[0].klass, 7u);
  EXPECT_EQ(calls[0].intstack, ctx.code) << "the code array in the integer-stack argument";
  u32 first = calls[0].depth;
  EXPECT_EQ(first, 3u);
  EXPECT_EQ(ctx.code[first], 1u);
  EXPECT_EQ(ctx.code[first + 2], 3u);
  EXPECT_EQ(bodies[7], first + 5);
  vm_setvarint(&ctx, 1, 9);
  vm_callfunction(&ctx, ctx.code, bodies[7]);
  vm_callfunction(&ctx, ctx.code, bodies[7]);
  EXPECT_EQ(G(4), 2);
  EXPECT_EQ(G(1), 9);
}

TEST_F(vmentry, StartParameterLandsInItsGlobal) {
  load("varmem 12; end");
  ctx.startparam = 42;
  ctx.startparamvar = 11;
  runmain();
  EXPECT_EQ(G(11), 42);
}

// Callback A calls subroutine S, whose method call runs callback B, which
// calls a subroutine of its own: each level keeps its return positions.
TEST_F(vmentry, NestedCallbackInsideASubroutineReturnsToItsPlace) {
  load(R"(varmem 3; declobj 0 0.1
          callback 1 0; jump 0 @a1
          cba: gosub @s; inc 1; return
          a1: callback 2 0; jump 0 @main
          cbb: gosub @t; return
          s: call0 5; inc 0; ret
          t: inc 2; ret
          main: end)");
  recordcallbacks();
  runmain();
  auto record = host;
  host = [this, record](u32 code, u32 method, u32 klass, vmvar* m, u32* is, u32* depth, u64* ps) {
    record(code, method, klass, m, is, depth, ps);
    if (code == VMREQ_CALL && method == 5) vm_callfunction(&ctx, ctx.code, bodies[2]);
  };
  std::string log;
  {
    testutil_capture cap;
    vm_callfunction(&ctx, ctx.code, bodies[1]);
    log = cap.text();
  }
  EXPECT_EQ(log, "");
  EXPECT_EQ(G(0), 1);
  EXPECT_EQ(G(1), 1);
  EXPECT_EQ(G(2), 1);
  EXPECT_EQ(ctx.calllevel, 0u);
}

TEST_F(vmentry, CallbacksNestAtMostSixteenDeep) {
  load(R"(varmem 1; declobj 0 0.1; callback 1 0; jump 0 @main  # id 1, parameter variable 0
          cb: inc 0; call0 5; return
          main: end)");
  recordcallbacks();
  runmain();
  host = [this](u32 code, u32, u32, vmvar*, u32*, u32*, u64*) {
    if (code == VMREQ_CALL) vm_callfunction(&ctx, ctx.code, bodies[1]);
  };
  testutil_capture cap;
  vm_callfunction(&ctx, ctx.code, bodies[1]);
  // The quit text is printed when the program ends, not here.
  EXPECT_EQ(cap.text(), "vm fault: function nesting pos 8\n");
  EXPECT_EQ(vmtest_quittext(), "error vm");
  EXPECT_EQ(G(0), 16);
  EXPECT_EQ(ctx.calllevel, 0u);
}

// framesleep from the main program finds no running context: the wait of
// the context that ran last stays as it was.
TEST_F(vmentry, WaitFromTheMainProgramTouchesNoContext) {
  load(R"(varmem 1; declobj 0 0.1; program 0 @m
          b: call0 0; jump 0 @b; progend
          m: call0 0; inc 0; jump 0 @m; end)");
  u32 n = 0;
  host = [&](u32 code, u32, u32, vmvar*, u32*, u32*, u64*) {
    if (code != VMREQ_CALL) return;
    vm_setwait(&ctx, ++n, 0, 0, 0, 0, 0);
    vm_stop(&ctx);
  };
  cont();  // main waits (1, no context), then the context (2)
  cont();  // main again (3)
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(ctx.contexts[0]->wait[0], 2u);
  EXPECT_EQ(G(0), 1);
}

// A program loaded over a running one (as a "run" message does): the old
// program's contexts and callbacks stay still, the new one runs.
TEST_F(vmentry, LoadingAProgramOverAnotherLeavesTheOldOneStill) {
  std::vector<u32> first = vmasm(R"(varmem 2; declobj 0 0.1; callback 1 0; jump 0 @p
                                    cb: inc 1; return
                                    p: program 0 @m; b: inc 0; call0 0; jump 0 @b
                                    m: end)");
  vm_loadprogram(&ctx, first.data(), static_cast<u32>(first.size() * 4));
  recordcallbacks();
  auto record = host;
  host = [&](u32 code, u32 method, u32 klass, vmvar* m, u32* is, u32* depth, u64* ps) {
    record(code, method, klass, m, is, depth, ps);
    if (code == VMREQ_CALL) vm_stop(&ctx);
  };
  cont();
  u32* old = ctx.code;
  ASSERT_EQ(G(0), 1);
  ctx.contexts[0]->active = 1;
  std::vector<u32> second = vmasm("varmem 3; set 2 7; end");
  vm_loadprogram(&ctx, second.data(), static_cast<u32>(second.size() * 4));
  EXPECT_EQ(cont(), "");
  vm_callfunction(&ctx, old, bodies[1]);
  EXPECT_EQ(G(2), 7);
  EXPECT_EQ(G(0), 1) << "the old context did not run";
  EXPECT_EQ(G(1), 0) << "nor the old callback";
  EXPECT_EQ(ctx.faulted, 0);
}

TEST_F(vmentry, NoCodeRunsNothing) {
  EXPECT_EQ(runmain(), "");
  EXPECT_EQ(cont(), "");
  EXPECT_FALSE(vmtest_quitting());
  EXPECT_EQ(ctx.faulted, 0);
}

}  // namespace
