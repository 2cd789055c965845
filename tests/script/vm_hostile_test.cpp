// Hostile programs: every refusal of the verifier and every fault the
// interpreter checks for as it runs, each with its one log line, the end of
// the program requested, and nothing outside the context touched.
#include <gtest/gtest.h>

#include "support/vmtest.h"

namespace {

class vmhostile : public vmtest {};

// Drops the last n words, leaving a program that ends inside an instruction. The vector is taken
// by value, so the caller's copy stays whole; n must not exceed its size, or the unsigned
// subtraction wraps.
std::vector<u32> cut(std::vector<u32> w, size_t n) {
  w.resize(w.size() - n);
  return w;
}

// Replaces one word of an assembled program to get contents the assembler would not write, such as
// a text whose closing 0 unit is gone. The index has to lie within the program.
std::vector<u32> with(std::vector<u32> w, size_t i, u32 v) {
  w[i] = v;
  return w;
}

std::string repeat(const std::string& s, int n) {
  std::string r;
  for (int i = 0; i < n; i++) r += s;
  return r;
}

// Positions in the expected lines are word indexes in hex. In the case with 65 values, varmem
// takes word 0 and each push two words, so the 65th push stands at 1 + 64 * 2 = 129, which is 81.
// In the case of the uneven if, one path reaches word 7 with an empty stack and the other with one
// value.
TEST_F(vmhostile, VerifierRefusals) {
  struct refusal {
    const char* name;
    // Held as words, not source text, because some cases are cut short or altered after assembly.
    std::vector<u32> words;
    // The expected log line without its "vm verify: " prefix and line end.
    const char* line;
  } cases[] = {
      {"no op 7 first", vmasm("nop; end"), "no op 7 first pos 0"},
      {"instruction past the end", cut(vmasm("varmem 1; push 5"), 1), "past the end pos 1"},
      {"text past the end", cut(vmasm("varmem 1; settext \"abcd\" 0"), 1), "past the end pos 1"},
      {"text without its 0 unit", with(vmasm("varmem 1; settext \"ab\" 0; end"), 4, 0x41),
       "text without its 0 unit pos 1"},
      {"parameters past the end", cut(vmasm("varmem 3; callback 1 0 1 2"), 1), "past the end pos 1"},
      {"no program end", vmasm("varmem 1; nop"), "no program end pos 2"},
      {"opcode above 169", vmasm("varmem 1; op170; end"), "opcode pos 1"},
      {"error-stop opcode", vmasm("varmem 1; op120 3; end"), "error-stop opcode pos 1"},
      {"jump into an operand", vmasm("varmem 1; jump 0 0; end"), "target pos 1"},
      {"jump into the data", vmasm("varmem 1; jump 0 @d; end; d: word 0"), "target pos 1"},
      {"jump before the code", vmasm("varmem 1; jump 0 -5; end"), "target pos 1"},
      {"loop target", vmasm("varmem 1; loopk 0 5 0; end"), "target pos 1"},
      {"loop against a variable", vmasm("varmem 2; loopv 0 1 7; end"), "target pos 1"},
      {"if target", vmasm("varmem 1; push 0; if 0 9; end"), "target pos 3"},
      {"subroutine target", vmasm("varmem 1; gosub 100; end"), "target pos 1"},
      {"context target", vmasm("varmem 1; program 0 0; end"), "target pos 1"},
      {"context number", vmasm("varmem 1; program -1 @e; e: end"), "context pos 1"},
      {"callback body", vmasm("varmem 1; callback 1 0; end"), "callback body pos 1"},
      {"callback parameter", vmasm("varmem 1; callback 1 3; jump 0 @e; return; e: end"), "variable pos 1"},
      {"switch without labels", vmasm("varmem 1; push 1; switch 0; nop; endswitch 0; end"), "switch labels pos 3"},
      {"case offset 0", vmasm("varmem 1; push 1; switch 0; case 0 1 0; endswitch 0; end"), "switch labels pos 4"},
      {"case pointing back", vmasm("varmem 1; push 1; switch 0; c: case 0 1 @c; endswitch 0; end"),
       "switch labels pos 4"},
      {"case pointing at a body", vmasm("varmem 1; push 1; switch 0; case 0 1 @b; b: nop; endswitch 0; end"),
       "switch labels pos 4"},
      {"default pointing nowhere", vmasm("varmem 1; push 1; switch 0; default 0 0; endswitch 0; end"),
       "switch labels pos 4"},
      {"variable at the count", vmasm("varmem 2; set 2 1; end"), "variable pos 1"},
      {"negative variable", vmasm("varmem 2; clear -1; end"), "variable pos 1"},
      {"variable in a word", vmasm("varmem 2; copy 0 0x10000; end"), "variable pos 1"},
      {"register 10", vmasm("varmem 1; setreg 10 1; end"), "register pos 1"},
      {"parameter 16", vmasm("varmem 1; pvar 0 16; end"), "parameter pos 1"},
      {"text parameter 16", vmasm("varmem 1; ptext \"a\" 16; end"), "parameter pos 1"},
      {"constant array in the code part", vmasm("varmem 1; constarr 0 0 1; end"), "constant array pos 1"},
      {"constant array past the end", vmasm("varmem 1; constarr 0 @d 3; end; d: word 1 2"), "constant array pos 1"},
      {"negative constant array", vmasm("varmem 1; constarr -1 @d 1; end; d: word 1"), "constant array pos 1"},
      // Stack depths where the code shows them: from the empty stack of the
      // main program, of a program context's body and of a callback's body.
      {"pop on an empty stack", vmasm("varmem 1; pop 0; end"), "stack underflow pos 1"},
      {"operator on one value", vmasm("varmem 1; push 1; oper +; end"), "stack underflow pos 3"},
      {"element store from an empty stack", vmasm("varmem 1; intarray 0 0; setidx0 -1; popvidx 0; end"),
       "stack underflow pos 4"},
      {"65 values", vmasm("varmem 1;" + repeat(" push 1;", 65) + " end"), "stack overflow pos 81"},
      {"a loop that leaves a value on every pass", vmasm("varmem 1; l: push 1; jump 0 @l; end"),
       "stack depth differs where paths meet pos 1"},
      {"an if whose arms leave different depths", vmasm("varmem 1; push 1; if 0 @e; push 2; e: end"),
       "stack depth differs where paths meet pos 7"},
      {"a context body that pops its empty stack", vmasm("varmem 1; program 0 @e; pop 0; progend; e: end"),
       "stack underflow pos 3"},
      {"a callback body that pops its empty stack", vmasm("varmem 1; callback 0 0; jump 0 @e; pop 0; return; e: end"),
       "stack underflow pos 6"},
      {"a switch body entered deeper than its fall-through",
       vmasm("varmem 1; push 1; push 1; switch 0; case 0 1 @d; pop 0; d: default 0 @x; x: endswitch 0; pop 0; end"),
       "stack depth differs where paths meet pos C"},
  };
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture's context serves all cases, and a refused program leaves it faulted, so each
    // case has to start from a new one.
    reset();
    // An empty program would log nothing; stopping here tells a bad test case from a missing
    // refusal.
    ASSERT_FALSE(c.words.empty());
    vm_loadprogram(&ctx, c.words.data(), static_cast<u32>(c.words.size() * 4));
    // The refusal is expected in the output of the first run, not from the load, whose result is
    // left unchecked here.
    std::string log = cont();
    // Comparing the whole log also rules out a second line for the same program.
    EXPECT_EQ(log, std::string("vm verify: ") + c.line + "\n");
    EXPECT_EQ(vmtest_quittext(), "error vm");
    // varmem, the first instruction in nearly all these programs, would have set the count, so 0
    // means that not even that one was executed.
    EXPECT_EQ(ctx.globalcount, 0u) << "nothing ran";
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(ctx.faulted, 1);
    EXPECT_EQ(cont(), "") << "and nothing runs later";
  }
}

TEST_F(vmhostile, AcceptedShapes) {
  // The word 120 behind the end would be refused as an opcode in the code part, but data is not
  // checked that way. With varmem 1 followed by varmem 3 the bound is 3, so variable 2 is allowed.
  const char* progs[] = {
      "varmem 1; end; word 120 0xFFFF 7",  // data may hold anything
      "varmem 1; push 1; switch 0; endswitch 0; end",
      "varmem 1; varmem 3; set 2 1; end",  // the largest count counts
      "varmem 1; l: jump 0 @e; jump 0 @l; e: end",
      // A subroutine may leave a value behind (its result under the return
      // position, swapped), and a loop of host calls is the host's to keep.
      "varmem 1; jump 0 @m; f: push 7; swap; ret; m: gosub @f; pop 0; end",
      "varmem 1; push 1; push 2; callfn 0; pop 0; end",
      // Arms and loops that meet at equal depths.
      "varmem 1; push 1; if 0 @e; push 2; pop 0; e: end",
      "varmem 1; set 0 3; l: pushv 0; if 0 @e; dec 0; jump 0 @l; e: end",
  };
  for (const char* p : progs) {
    SCOPED_TRACE(p);
    reset();
    std::vector<u32> w = vmasm(p);
    vm_loadprogram(&ctx, w.data(), static_cast<u32>(w.size() * 4));
    EXPECT_EQ(cont(), "");
    EXPECT_EQ(ctx.faulted, 0);
    // An empty log alone could also come from a program that stopped early; standing on op 12
    // shows that it reached its end.
    EXPECT_EQ(vmop_op(ctx.code[ctx.pc]), 12u);
  }
}

// These programs have to pass the verifier, so each fails only at the instruction named. In the
// first, every call leaves one value behind, and the return position takes a place too, so it is
// the push at word 3 that finds the stack full. In the case of the global not yet reserved, the
// verifier accepts variable 1 because of the later varmem 2, but at that moment the table holds
// one variable.
TEST_F(vmhostile, RunTimeFaults) {
  struct fault {
    const char* name;
    const char* prog;
    // The expected text after "vm fault: ", with the position of the failing instruction in hex.
    const char* line;
  } cases[] = {
      // What the verifier cannot see: a subroutine's return leaves the depth
      // to the subroutine.
      {"stack overflow", "varmem 1; jump 0 @l; f: push 1; swap; ret; l: gosub @f; jump 0 @l; end", "stack pos 3"},
      {"stack underflow", "varmem 1; jump 0 @m; f: ret; m: gosub @f; pop 0; end", "stack pos 6"},
      {"operator on one value", "varmem 1; jump 0 @m; f: ret; m: push 1; gosub @f; oper +; end", "stack pos 8"},
      {"return into an operand", "varmem 1; push 2; ret; end", "return position pos 3"},
      {"fixed array index", "varmem 1; intarray 0 4; setidx0 4; setvidx 0 1; end", "array index pos 4"},
      {"growing array beyond its bound", "varmem 1; intarray 0 0; setreg 0 0x1000000; setvidx 0 1; end",
       "array index pos 5"},
      {"negative index into a growing array", "varmem 1; intarray 0 0; setidx0 -1; push 1; popvidx 0; end",
       "array index pos 6"},
      {"integer array op on an integer", "varmem 1; setidx0 0; setvidx 0 1; end", "not an integer array pos 2"},
      {"var array op on an integer array", "varmem 1; intarray 0 2; setidx0 0; setvatext \"x\" 0; end",
       "not a variable array pos 4"},
      {"empty object slot", "varmem 1; call 0 3.0; end", "object pos 1"},
      {"member beyond the count", "varmem 1; declobj 0 0.2; setm 0.5 1; end", "member pos 3"},
      {"element member beyond the count", "varmem 1; declarr 0 0.2 0; setidx0 1; setmidx 0.2 1; end", "member pos 5"},
      {"element index beyond the bound", "varmem 1; declarr 0 0.2 0; setreg 0 0x1000000; callidx 0 0.0; end",
       "object index pos 6"},
      {"object array too large", "varmem 1; declarr 0 0.2 0x1000001; end", "array size pos 1"},
      {"constant array not declared", "varmem 1; push 0; pushconst 3; end", "constant array pos 3"},
      {"constant array read past its length", "varmem 1; constarr 0 @d 2; push 2; pushconst 0; end; d: word 1 2",
       "constant array index pos 6"},
      {"global not yet reserved", "varmem 1; set 1 5; varmem 2; end", "variable pos 1"},
      {"member array read past its bound",
       "varmem 1; declobj 0 0.2; constarr 0 @d 1; setmconst 0 0.1; push 1;"
       " pushmarr 0.1; end; d: word 9",
       "array index pos A"},
  };
  for (const fault& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.prog);
    reset();
    load(c.prog);
    EXPECT_EQ(cont(), std::string("vm fault: ") + c.line + "\n");
    EXPECT_EQ(ctx.faulted, 1);
    EXPECT_EQ(vmtest_quittext(), "error vm");
    // Kept to show below that the second run does not move the program at all.
    u32 pc = ctx.pc;
    // With the quit request cleared, the faulted flag is what remains to hold the context back.
    vmtest_clearquit();
    EXPECT_EQ(cont(), "") << "a faulted context runs no more";
    EXPECT_EQ(ctx.pc, pc);
  }
}

// Writes past a host-bound array stop at its bound: the words around it stay.
TEST_F(vmhostile, HostArraysKeepTheirNeighbours) {
  // The bound array is words 2 to 5; the two marked words on either side would reveal a write that
  // strays.
  u32 guarded[8] = {0xAAAA, 0xBBBB, 0, 0, 0, 0, 0xCCCC, 0xDDDD};
  // The first store, at index 3, is the last one allowed. The second, at index 4, is the
  // instruction at word 5, which is the position in the fault line.
  load("varmem 1; setidx0 3; setvidx 0 7; setidx0 4; setvidx 0 8; end");
  // The table has to exist before the run so that variable 0 can be bound. The program's own
  // varmem 1 then has to leave that binding in place, or the store would not reach guarded.
  ASSERT_TRUE(vm_allocvars(&ctx, 1));
  vm_bindintarray(&ctx, &ctx.globals[0], 4, guarded + 2);
  EXPECT_EQ(cont(), "vm fault: array index pos 5\n");
  EXPECT_EQ(vmtest_quittext(), "error vm");
  // Index 3 from a base of guarded + 2 is word 5, so the store before the fault did reach host
  // memory.
  EXPECT_EQ(guarded[5], 7u);
  // Index 4 would have landed on this word.
  EXPECT_EQ(guarded[6], 0xCCCCu);
  EXPECT_EQ(guarded[1], 0xBBBBu);
}

}  // namespace
