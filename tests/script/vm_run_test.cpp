// The interpreter: programs from the test assembler run as the main program,
// each case checking globals, log lines, the position and the quit request.
#include <gtest/gtest.h>

#include <thread>

#include "runtime/rtctx.h"
#include "support/vmtest.h"

namespace {

struct runcase {
  const char* name;
  const char* prog;
  std::vector<std::pair<u32, i32>> globals;
  const char* log;
  std::function<void(vmtest*)> check;
};

class vmrun : public vmtest {};

// Three cases and a default in the middle: the scan stops at the default, so
// the case after it is reached only by falling through its label.
const char* kSwitchDefault = R"(
  varmem 2; push %d; switch 0
      case 0 1 @c2; set 0 10; jump 0 @out
  c2: case 0 2 @d; set 0 20; jump 0 @out
  d:  default 0 @c3; set 0 30
  c3: case 0 3 @es; set 1 40
  es: endswitch 0
  out: end)";
const char* kSwitchNoDefault = R"(
  varmem 2; push %d; switch 0
      case 0 1 @c2; set 0 10
  c2: case 0 2 @es; set 1 20
  es: endswitch 0; end)";
const char* kSwitchFallIntoDefault = R"(
  varmem 2; push %d; switch 0
      case 0 1 @d; set 0 10
  d:  default 0 @es; set 1 20
  es: endswitch 0; end)";

std::string withvalue(const char* prog, int v) {
  char buf[512];
  snprintf(buf, sizeof buf, prog, v);
  return buf;
}

TEST_F(vmrun, ProgramsGiveTheirGlobalsAndLog) {
  std::vector<runcase> cases = {
      {"texts of 0 to 3 units",
       R"(varmem 4; settext "" 0; settext "a" 1; settext "ab" 2; settext "abc" 3; end)",
       {},
       "",
       [](vmtest* t) {
         EXPECT_EQ(t->text(t->ctx.globals[0]), u"");
         EXPECT_EQ(t->text(t->ctx.globals[1]), u"a");
         EXPECT_EQ(t->text(t->ctx.globals[2]), u"ab");
         EXPECT_EQ(t->text(t->ctx.globals[3]), u"abc");
         EXPECT_EQ(t->ctx.globals[3].capacity, 64u);
       }},
      {"pushed texts of 0 to 3 units",
       R"(varmem 4; pushtext ""; pop 0; pushtext "x"; pop 1; pushtext "xy"; pop 2;
        pushtext "xyz"; pop 3; end)",
       {},
       "",
       [](vmtest* t) {
         EXPECT_EQ(t->text(t->ctx.globals[0]), u"");
         EXPECT_EQ(t->text(t->ctx.globals[3]), u"xyz");
         EXPECT_EQ(t->ctx.globals[3].type, VMVAR_STRING);
       }},
      {"a dynamic array grows to 48",
       "varmem 1; intarray 0 0; setreg 0 20; setvidx 0 5; end",
       {},
       "",
       [](vmtest* t) {
         const vmvar& a = t->ctx.globals[0];
         ASSERT_EQ(a.dims[0], 48u);
         EXPECT_EQ(a.dynamic, 1);
         for (u32 i = 16; i < 48; i++) EXPECT_EQ(a.ints[i], i == 20 ? 5u : 0u) << i;
       }},
      {"counted loop",
       "varmem 2; clear 0; l: pushv 1; pushv 0; oper +; pop 1; loopk 0 10 @l; end",
       {{0, 10}, {1, 45}},
       "",
       nullptr},
      {"loop against a variable",
       "varmem 3; set 2 4; clear 0; l: inc 1; loopv 0 2 @l; end",
       {{0, 4}, {1, 4}},
       "",
       nullptr},
      {"subroutine and return",
       "varmem 1; gosub @s; gosub @s; jump 0 @out; s: inc 0; ret; out: end",
       {{0, 2}},
       "",
       nullptr},
      {"if taken and not",
       "varmem 2; push 0; if 0 @a; set 0 1; a: push 1; if 0 @b; set 1 1; b: end",
       {{0, 0}, {1, 1}},
       "",
       nullptr},
      {"swap and arrays by index",
       R"(varmem 2; intarray 0 4; push 2; push 7; swap; popreg 0; popvidx 0;
        push 2; pusharr 0; pop 1; end)",
       {{1, 7}},
       "",
       nullptr},
      {"unknown operators log and keep the left operand",
       "varmem 2; push 5; push 3; oper ^; pop 0; push 6; push 1; oper2 <>; pop 1; end",
       {{0, 5}, {1, 6}},
       "vm operator ^\nvm operator <> (3E3C)\n",
       nullptr},
      {"log-only opcodes go on", "varmem 1; op36; op96; set 0 1; end", {{0, 1}}, "vm code 36\nvm code 96\n", nullptr},
      {"var arrays keep texts",
       R"(varmem 2; vararray 0 0; setidx0 3; setvatext "hi" 0; push 3; pushva 0; pop 1; end)",
       {},
       "",
       [](vmtest* t) { EXPECT_EQ(t->text(t->ctx.globals[1]), u"hi"); }},
      {"op 48 keeps the value",
       R"(varmem 1; vararray 0 2; setidx0 1; pushtext "t"; popva 0; end)",
       {},
       "",
       [](vmtest* t) {
         EXPECT_EQ(t->text(t->ctx.globals[0].vars[1]), u"t");
         EXPECT_EQ(t->ctx.globals[0].vars[1].type, VMVAR_STRING);
       }},
      {"constant arrays",
       "varmem 1; constarr 0 @data 3; push 2; pushconst 0; pop 0; end; data: word 5 6 7",
       {{0, 7}},
       "",
       nullptr},
  };
  for (size_t i = 0; i < cases.size(); i++) {
    const runcase& c = cases[i];
    std::string prog = c.prog;
    SCOPED_TRACE(std::string(c.name) + ": " + prog);
    reset();
    load(prog);
    std::string log = runmain();
    EXPECT_EQ(log, c.log);
    EXPECT_FALSE(vmtest_quitting());
    ASSERT_TRUE(vm_isstart(&ctx, ctx.pc));
    EXPECT_EQ(vmop_op(ctx.code[ctx.pc]), 12u) << "the run ends on op 12";
    for (auto [n, val] : c.globals) EXPECT_EQ(G(n), val) << "global " << n;
    EXPECT_EQ(ctx.sp, 0u);
    if (c.check) c.check(this);
  }
}

TEST_F(vmrun, SwitchTakesEveryPath) {
  struct swcase {
    const char* prog;
    int value, g0, g1;
  } cases[] = {
      {kSwitchDefault, 1, 10, 0},  {kSwitchDefault, 2, 20, 0},          {kSwitchDefault, 3, 30, 40},
      {kSwitchDefault, 9, 30, 40}, {kSwitchNoDefault, 1, 10, 20},       {kSwitchNoDefault, 2, 0, 20},
      {kSwitchNoDefault, 5, 0, 0}, {kSwitchFallIntoDefault, 1, 10, 20}, {kSwitchFallIntoDefault, 7, 0, 20},
  };
  for (const swcase& c : cases) {
    std::string prog = withvalue(c.prog, c.value);
    SCOPED_TRACE(prog);
    reset();
    load(prog);
    EXPECT_EQ(runmain(), "");
    EXPECT_EQ(G(0), c.g0);
    EXPECT_EQ(G(1), c.g1);
    EXPECT_EQ(vmop_op(ctx.code[ctx.pc]), 12u);
    EXPECT_EQ(ctx.sp, 0u);
  }
}

// Every error-stop opcode and every opcode above 169, run directly (the
// verifier never lets one through): the exact line, the quit text, the
// position after the rejected word, and nothing after it runs.
TEST_F(vmrun, ErrorStopsLogAndRequestTheEnd) {
  std::vector<u32> ops;
  for (u32 op = 0; op < VMOP_COUNT; op++)
    if (vmop_table[op].cls == VMOP_STOP) ops.push_back(op);
  ops.push_back(170);
  ops.push_back(0xFFFF);
  for (u32 op : ops) {
    SCOPED_TRACE(op);
    reset();
    vmtest_clearquit();
    u32 word = op | 0x00050000u;
    vmasm_load(&ctx, {vmasm("varmem 1")[0], word, vmasm("set 0 1")[0], 1, vmasm("end")[0]});
    u32 is[64], depth = 0, pos = 1;
    u64 ps[64];
    testutil_capture cap;
    vm_run(&ctx, &ctx.code, &pos, is, ps, &depth);
    char want[128];
    snprintf(want, sizeof want, "vm code: %u (0x%X) pos 1 (vx3pl_DECLAREVAR=125)\n", op, word);
    EXPECT_EQ(cap.text(), want);
    EXPECT_EQ(pos, 2u);
    EXPECT_EQ(vmtest_quittext(), "error vm");
    EXPECT_EQ(ctx.faulted, 1);
  }
}

TEST_F(vmrun, LogOnlyOpcodesAreTheFifteen) {
  const std::vector<u32> want = {36, 37, 43, 44, 54, 55, 60, 61, 75, 76, 80, 81, 90, 95, 96};
  std::string prog = "varmem 1";
  std::string log;
  for (u32 op : want) {
    prog += "; op" + std::to_string(op);
    log += "vm code " + std::to_string(op) + "\n";
  }
  load(prog + "; set 0 1; end");
  EXPECT_EQ(runmain(), log);
  EXPECT_EQ(G(0), 1);
}

// The interpreter's label table against the class column: every log-only
// row logs its number and goes on (error stops: the test above).
TEST_F(vmrun, EveryLogOnlyRowOfTheTableLogsAndGoesOn) {
  std::string prog = "varmem 1", log;
  for (u32 op = 0; op < VMOP_COUNT; op++) {
    if (vmop_table[op].cls != VMOP_LOG) continue;
    prog += "; op" + std::to_string(op);
    log += "vm code " + std::to_string(op) + "\n";
  }
  load(prog + "; set 0 1; end");
  EXPECT_EQ(runmain(), log);
  EXPECT_EQ(G(0), 1);
}

TEST_F(vmrun, DeclaringAnOccupiedSlotCallsNoHandler) {
  load("varmem 1; declobj 2 0.3; declobj 5 0.4; declown 6 1.2; declown 7 1.2; end");
  runmain();
  ASSERT_EQ(codes(), std::vector<u32>{VMREQ_CREATE});
  EXPECT_EQ(calls[0].klass, 2u);
  EXPECT_EQ(ctx.objects[0]->klass, 2u);
  EXPECT_EQ(ctx.objects[0]->membercount, 3u);
  EXPECT_EQ(ctx.objects[1]->klass, 6u);
}

TEST_F(vmrun, QuitAlreadySetLeavesThePosition) {
  load("varmem 1; set 0 1; end");
  rt_quit("bye");
  runmain();
  EXPECT_EQ(ctx.pc, 0u);
  EXPECT_EQ(ctx.globalcount, 0u);
}

TEST_F(vmrun, EndOfMainReturnsAtOnceAndStaysThere) {
  load("varmem 1; inc 0; end");
  runmain();
  EXPECT_EQ(ctx.pc, 2u);
  runmain();
  cont();
  EXPECT_EQ(G(0), 1);
  EXPECT_EQ(ctx.pc, 2u);
}

// A loop of integer and jump instructions only still ends with the program:
// the quit request comes from another thread once the loop is about to run.
TEST_F(vmrun, IntegerLoopEndsOnQuit) {
  load("varmem 1; declobj 0 0.1; call0 0; l: inc 0; jump 0 @l; end");
  std::thread t;
  host = [&t](u32 code, u32, u32, vmvar*, u32*, u32*, u64*) {
    if (code == VMREQ_CALL) t = std::thread([] { rt_quit("bye"); });
  };
  runmain();
  t.join();
  EXPECT_TRUE(vmtest_quitting());
  EXPECT_GE(ctx.pc, 4u) << "after the call";
  EXPECT_LE(ctx.pc, 5u) << "in the loop";
}

TEST_F(vmrun, StopInsideAMethodCallResumesAfterIt) {
  load("varmem 1; declobj 0 0.16; call 4 0.0; inc 0; call 4 0.0; inc 0; end");
  host = [this](u32 code, u32, u32, vmvar*, u32*, u32*, u64*) {
    if (code == VMREQ_CALL) vm_stop(&ctx);
  };
  cont();
  EXPECT_EQ(G(0), 0);
  EXPECT_EQ(ctx.pc, 5u);  // after the call
  cont();
  EXPECT_EQ(G(0), 1);
  cont();
  EXPECT_EQ(G(0), 2);
  EXPECT_EQ(vmop_op(ctx.code[ctx.pc]), 12u);
}

// Members the script wrote are lowered to "seen" after the host's call.
TEST_F(vmrun, MethodCallsLowerWrittenMembers) {
  load("varmem 1; declobj 0 0.3; setm 0.1 7; call 2 0.0; end");
  u32 during = 9;
  host = [&](u32 code, u32, u32, vmvar* m, u32*, u32*, u64*) {
    if (code == VMREQ_CALL) during = m[1].state;
  };
  runmain();
  EXPECT_EQ(during, VMSTATE_WRITTEN);
  EXPECT_EQ(ctx.objects[0]->members[1].state, VMSTATE_SEEN);
  EXPECT_EQ(ctx.objects[0]->members[0].state, VMSTATE_NEVER);
}

// During each call exactly the members written since the previous call on
// that object are "written": a persistent member written once, an argument
// given in one call and not the next, an element's members, texts the host
// wrote into the called object and into another one.
TEST_F(vmrun, WrittenStatesFollowEachObjectsCalls) {
  load(R"(varmem 1; declobj 0 0.151; declarr 0 1.151 2; declobj 0 2.151
          setidx0 1; setmidx 1.21 4; callidx 1 1.0; callidx 2 1.0
          setm 0.0 5; setm 0.150 9; setm 0.20 1; setm 0.21 2; call 3 0.0
          setm 0.20 3; call 4 0.0
          call 5 2.0; call 6 2.0; end)");
  const u32 watch[] = {0, 20, 21, 30, 150};
  std::vector<std::vector<u32>> during;
  host = [&](u32 code, u32 method, u32, vmvar* m, u32*, u32*, u64*) {
    if (code != VMREQ_CALL) return;
    std::vector<u32> row{method};
    for (u32 k : watch) row.push_back(m[k].state);
    during.push_back(row);
    if (method == 3) {
      vm_setvarstring(&ctx, &m[30], "own");
      vm_setvarstring(&ctx, &ctx.objects[2]->members[21], "other");
    }
  };
  runmain();
  EXPECT_EQ(during, (std::vector<std::vector<u32>>{
                        // method, then members 0, 20, 21, 30 and 150
                        {1, 0, 0, 2, 0, 0},
                        {2, 0, 0, 1, 0, 0},
                        {3, 2, 2, 2, 0, 2},
                        {4, 1, 2, 1, 1, 1},
                        {5, 0, 0, 2, 0, 0},
                        {6, 0, 0, 1, 0, 0},
                    }));
  for (u32 k : watch) EXPECT_EQ(ctx.objects[0]->members[k].state, VMSTATE_SEEN) << k;
  for (u32 k = 1; k < 150; k++) {
    u32 want = k == 20 || k == 21 || k == 30 ? VMSTATE_SEEN : VMSTATE_NEVER;
    EXPECT_EQ(ctx.objects[0]->members[k].state, want) << k;
  }
}

TEST_F(vmrun, ElementCallCreatesBeforeItCalls) {
  load("varmem 1; declarr 3 0.2 0; push 4; push 5; callfnelem 0 3.7; pop 0; end");
  host = [](u32 code, u32, u32, vmvar*, u32* is, u32* depth, u64* ps) {
    if (code != VMREQ_FUNCTION) return;
    // Pops one argument, pushes its double.
    u32 a = is[--*depth];
    is[*depth] = a * 2;
    ps[(*depth)++] = 0;
  };
  runmain();
  ASSERT_EQ(codes(), (std::vector<u32>{VMREQ_CREATE, VMREQ_FUNCTION}));
  EXPECT_EQ(calls[0].klass, 3u);
  EXPECT_EQ(calls[1].method, 7u);
  EXPECT_EQ(calls[1].klass, 3u);
  EXPECT_EQ(calls[0].members, calls[1].members);
  EXPECT_EQ(calls[1].members, ctx.objects[0]->elements[5]->members);
  EXPECT_EQ(G(0), 8);
}

TEST_F(vmrun, ReferenceRegisterPairsWithinOneRun) {
  // Element 1 of array 1, member 1, refers to object 0; element 0, member 0
  // takes that reference through the register.
  load(R"(varmem 1; declobj 1 0.1; declarr 2 1.2 2; setidx0 1; refobjidx 0 1.1; push 1; pushref 1.1;
          setidx0 0; popref 1.0; end)");
  runmain();
  vmobject* e1 = ctx.objects[1]->elements[1];
  vmobject* e0 = ctx.objects[1]->elements[0];
  EXPECT_EQ(e1->members[1].objref, ctx.objects[0]);
  EXPECT_EQ(e0->members[0].objref, ctx.objects[0]);
  EXPECT_EQ(e0->members[0].state, VMSTATE_WRITTEN);
}

// Runs of instructions that the interpreter takes in one step (an operator
// on variables and constants, and what takes its result) do exactly what
// their instructions do: every operator, a text in the left operand, arrays
// held in place or growing, and the instruction that faults when one does.
TEST_F(vmrun, FusedRunsDoWhatTheirInstructionsDo) {
  struct oper {
    std::string text;  // as the assembler writes it
    bool pair;
    u32 a;
    i32 result(i32 x, i32 y) const {
      bool known = false;
      return pair ? vmop_operator2(a, x, y, &known) : vmop_operator1(a, x, y, &known);
    }
  };
  std::vector<oper> ops;
  for (const char* o = "+-*/%&|<>"; *o != 0; o++)
    ops.push_back({std::string("oper ") + *o, false, static_cast<u8>(*o)});
  for (const char* o : {"==", "!=", "<=", ">=", "<<", ">>", "&&", "||"})
    ops.push_back(
        {std::string("oper2 ") + o, true, static_cast<u8>(o[0]) | static_cast<u32>(static_cast<u8>(o[1])) << 8});
  for (const oper& o : ops) {
    SCOPED_TRACE(o.text);
    const std::string& op = o.text;
    i32 want = o.result(7, -3);
    reset();
    // var op var, var op constant, top op var, top op constant, each into a
    // variable, pushed, and as a condition.
    load("varmem 9; set 0 7; set 1 -3; pushv 0; pushv 1; " + op + "; pop 2; pushv 0; push -3; " + op +
         "; pop 3; push 7; pushv 1; " + op + "; pop 4; pushv 0; push -3; " + op + "; push 0; oper +; pop 5;" +
         " pushv 0; pushv 1; " + op + "; if 0 @f; set 6 1; f: pushv 0; push -3; " + op +
         "; if 0 @g; set 7 1; g: push 7; push -3; " + op + "; pop 8; end");
    EXPECT_EQ(runmain(), "");
    for (u32 n = 2; n <= 5; n++) EXPECT_EQ(G(n), want) << n;
    EXPECT_EQ(G(6), want != 0 ? 1 : 0);
    EXPECT_EQ(G(7), want != 0 ? 1 : 0);
    EXPECT_EQ(G(8), want);
    EXPECT_EQ(ctx.sp, 0u);
    // Into an element and an index register (results 0 to 56 for 7 and 3).
    want = o.result(7, 3);
    reset();
    load("varmem 3; intarray 0 64; intarray 1 64; set 2 7; setidx0 5; pushv 2; push 3; " + op +
         "; popvidx 0; pushv 2; push 3; " + op + "; popreg 0; push 9; popvidx 1; end");
    EXPECT_EQ(runmain(), "");
    EXPECT_EQ(static_cast<i32>(ctx.globals[0].ints[5]), want);
    EXPECT_EQ(ctx.globals[1].ints[want], 9u);
  }
  // The shapes the compiler gives x=a+b, x=a+1, an element, an if.
  reset();
  load(
      "varmem 4; intarray 3 4; pushv 0; pushv 1; oper +; pop 2; pushv 0; push 1; oper <; if 0 @e; pushv 0; pusharr 3;"
      " pop 2; e: end");
  runmain();
  EXPECT_EQ(ctx.vhandlers[3], VMH_VVPOP);
  EXPECT_EQ(ctx.vhandlers[4], VMH_VPOP);
  EXPECT_EQ(ctx.vhandlers[7], VMH_VKIF);
  EXPECT_EQ(ctx.vhandlers[13], VMH_ELPOP);

  struct edge {
    const char* name;
    const char* prog;
    const char* log;
    std::function<void(vmtest*)> check;
  } edges[] = {
      {"a text on the left goes with the result", R"(varmem 3; settext "ab" 0; set 1 2; pushv 0; pushv 1; oper +; pop 2;
        end)",
       "",
       [](vmtest* t) {
         EXPECT_EQ(t->ctx.globals[2].type, VMVAR_STRING);
         EXPECT_EQ(t->text(t->ctx.globals[2]), u"ab");
         EXPECT_EQ(t->ctx.globals[2].value, 2);
       }},
      {"a text on the left with a constant", R"(varmem 3; settext "ab" 0; pushv 0; push 2; oper +; pop 2; end)", "",
       [](vmtest* t) {
         EXPECT_EQ(t->text(t->ctx.globals[2]), u"ab");
         EXPECT_EQ(t->ctx.globals[2].value, 2);
       }},
      {"a text on the stack takes a variable", R"(varmem 3; set 1 2; pushtext "ab"; pushv 1; oper +; pop 2; end)", "",
       [](vmtest* t) {
         EXPECT_EQ(t->text(t->ctx.globals[2]), u"ab");
         EXPECT_EQ(t->ctx.globals[2].value, 2);
       }},
      {"a pushed result keeps the left text", R"(varmem 3; settext "ab" 0; set 1 2; pushv 0; pushv 1; oper +; push 1;
        oper -; pop 2; end)",
       "",
       [](vmtest* t) {
         EXPECT_EQ(t->text(t->ctx.globals[2]), u"ab");
         EXPECT_EQ(t->ctx.globals[2].value, 1);
       }},
      {"an element store grows a growing array",
       "varmem 2; intarray 0 0; set 1 5; setreg 0 40; pushv 1; push 1; oper +; popvidx 0; end", "",
       [](vmtest* t) {
         EXPECT_EQ(t->ctx.globals[0].ints[40], 6u);
         EXPECT_EQ(t->ctx.globals[0].dims[0], 64u);
       }},
      {"an element read grows a growing array", "varmem 3; intarray 0 0; set 1 30; pushv 1; pusharr 0; pop 2; end", "",
       [](vmtest* t) {
         EXPECT_EQ(t->ctx.globals[2].value, 0);
         EXPECT_EQ(t->ctx.globals[0].dims[0], 48u);
       }},
      {"an element store beyond a fixed array faults at the store",
       "varmem 2; intarray 0 4; setidx0 4; pushv 1; push 1; oper +; popvidx 0; end", "vm fault: array index pos 8\n",
       nullptr},
      {"an element read beyond a fixed array faults at the read",
       "varmem 3; intarray 0 4; set 1 4; pushv 1; pusharr 0;"
       " pop 2; end",
       "vm fault: array index pos 6\n", nullptr},
  };
  for (const edge& e : edges) {
    SCOPED_TRACE(e.name);
    reset();
    vmtest_clearquit();
    load(e.prog);
    EXPECT_EQ(runmain(), e.log);
    if (e.check) e.check(this);
  }
  // With the stack nearly full the run goes one instruction at a time, and
  // the push that overflows faults at its own position.
  reset();
  vmtest_clearquit();
  load("varmem 2; pushv 0; pushv 1; oper +; pop 1; end");
  ASSERT_TRUE(vm_ready(&ctx));
  u32 is[64] = {}, depth = 63, pos = 0;
  u64 ps[64] = {};
  testutil_capture cap;
  vm_run(&ctx, &ctx.code, &pos, is, ps, &depth);
  EXPECT_EQ(cap.text(), "vm fault: stack pos 2\n");
  EXPECT_EQ(depth, 64u);
}

}  // namespace
