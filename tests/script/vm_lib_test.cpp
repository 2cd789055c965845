// The runtime library: builtin statements, value functions and the array
// functions, each case a program (or a host call) and what it leaves.
#include <gtest/gtest.h>

#include "runtime/os/os_system.h"
#include "runtime/strbuf.h"
#include "support/vmtest.h"

namespace {

// Runs short assembled programs through the interpreter, or calls library functions straight from
// the host, and compares what they leave with expected values. A program fills numbered argument
// slots, a builtin statement or value function works on them or on the stack, and the test then
// reads the log, the output buffer, the globals and the stack. The tests work on the fixture's one
// context, so those that run several programs call reset before each, and settings such as the
// output buffer or the element limit are made after that reset. The later tests cover arrays,
// memory growth, refused growth and the host's setters.
class vmlib : public vmtest {};

// One program and its expected effects. The output buffer and the log are compared for every case,
// so an empty string there demands silence.
struct libcase {
  const char* name;
  const char* prog;
  const char* out;  // what printf appended to the output buffer
  const char* log;
  // Receives the fixture after the run to look at globals or argument slots; null when out and log
  // already say everything.
  std::function<void(vmlib*)> check;
};

// A text of six units, the last one appended; then 'z' appended.
#define BUILT R"(varmem 2; settext "abcde" 0; pvar 0 0; push 102; popp 1; builtin 5; )"
// Closes a program, since it ends in the end instruction, so anything a case adds has to stand
// before it.
#define APPENDZ " pvar 0 0; push 122; popp 1; builtin 5; end"

TEST_F(vmlib, Statements) {
  // In these programs "pvar 1 0" puts a reference to global 1 into argument slot 0, while ptext
  // and popp put a text or a popped integer into the slot named last. The builtin number then
  // picks the statement that reads those slots.
  const libcase cases[] = {
      {"printf two integers", R"(varmem 2; set 0 3; set 1 4; ptext "%d %d" 0; pvar 0 1; pvar 1 2; builtin 1; end)",
       "3 4", "", nullptr},
      {"printf %s with an integer prints no pointer",
       R"(varmem 1; ptext "[%s|%x]" 0; push 4096; popp 1; builtin 1; end)", "[|0]", "", nullptr},
      {"printf a text first", R"(varmem 1; ptext "%s=%d" 0; ptext "ab" 1; push 5; popp 2; builtin 1; end)", "ab=5", "",
       nullptr},
      {"printf a text third",
       R"(varmem 1; ptext "%d%d%s" 0; push 1; popp 1; push 2; popp 2; ptext "c" 3; builtin 1; end)", "12c", "",
       nullptr},
      {"printf two texts prints the format", R"(varmem 1; ptext "%s%s" 0; ptext "a" 1; ptext "b" 2; builtin 1; end)",
       "%s%s", "", nullptr},
      {"printf keeps a backslash", R"(varmem 1; ptext "a\nb" 0; builtin 1; end)", "a\\nb", "", nullptr},
      {"printf without a format", R"(varmem 1; push 1; popp 0; builtin 1; end)", "", "", nullptr},
      {"sprintf turns backslash-n into a line feed",
       R"(varmem 1; pvar 0 0; ptext "x\ny%d\q" 1; push 7; popp 2; builtin 3; end)", "", "",
       [](vmlib* t) {
         // Three rules meet here: backslash-n becomes one line feed, %d takes the 7 from slot 2,
         // and a backslash before another letter, as in \q, is dropped while the letter stays.
         EXPECT_EQ(t->text(t->ctx.globals[0]), u"x\ny7q");
         EXPECT_EQ(t->ctx.globals[0].type, VMVAR_STRING);
         EXPECT_EQ(t->ctx.globals[0].capacity, 128u);
       }},
      {"sprintf two texts", R"(varmem 1; pvar 0 0; ptext "%s-%s" 1; ptext "a" 2; ptext "b" 3; builtin 3; end)", "", "",
       [](vmlib* t) { EXPECT_EQ(t->text(t->ctx.globals[0]), u"a-b"); }},
      {"sprintf another mask prints the format", R"(varmem 1; pvar 0 0; ptext "%d%s" 1; push 1; popp 2; ptext "b" 3;
        builtin 3; end)",
       "", "sprintf bm=2\n", [](vmlib* t) { EXPECT_EQ(t->text(t->ctx.globals[0]), u"%d%s"); }},
      {"sprintf into a constant does nothing", R"(varmem 1; ptext "d" 0; ptext "x" 1; builtin 3; end)", "", "",
       [](vmlib* t) { EXPECT_EQ(t->ctx.fctvars[0].value, 0); }},
      {"strcpy into a new variable", R"(varmem 2; pvar 1 0; ptext "abc" 1; builtin 2; end)", "", "",
       [](vmlib* t) {
         EXPECT_EQ(t->text(t->ctx.globals[1]), u"abc");
         EXPECT_EQ(t->ctx.globals[1].capacity, 128u);
         EXPECT_EQ(t->ctx.globals[1].type, VMVAR_STRING);
       }},
      {"strcat", R"(varmem 2; settext "ab" 0; settext "cd" 1; pvar 0 0; pvar 1 1; builtin 4; end)", "", "",
       [](vmlib* t) { EXPECT_EQ(t->text(t->ctx.globals[0]), u"abcd"); }},
      {"addchar", R"(varmem 2; settext "ab" 0; set 1 99; pvar 0 0; pvar 1 1; builtin 5; end)", "", "",
       [](vmlib* t) { EXPECT_EQ(t->text(t->ctx.globals[0]), u"abc"); }},
      {"addchar of a value after one of a variable",
       R"(varmem 2; settext "ab" 0; set 1 99; pvar 0 0; pvar 1 1; builtin 5; pvar 0 0; push 66; popp 1; builtin 5;
        end)",
       "", "", [](vmlib* t) { EXPECT_EQ(t->text(t->ctx.globals[0]), u"abcB"); }},
      {"addchar of a constant does nothing", R"(varmem 1; settext "ab" 0; pvar 0 0; ptext "c" 1; builtin 5; end)", "",
       "", [](vmlib* t) { EXPECT_EQ(t->text(t->ctx.globals[0]), u"ab"); }},
      // An append after each other writer of the text, to a text an append
      // left (BUILT: "abcdef"): it lands at the end that writer left, whether
      // the text grew, shrank or was replaced.
      {"addchar after a 0 unit set inside", BUILT "pvar 0 0; push 1; popp 1; push 0; popp 2; builtin 8;" APPENDZ, "",
       "", [](vmlib* t) { EXPECT_EQ(t->text(t->ctx.globals[0]), u"az"); }},
      {"addchar after setchar past the end", BUILT "pvar 0 0; push 8; popp 1; push 120; popp 2; builtin 8;" APPENDZ, "",
       "", [](vmlib* t) { EXPECT_EQ(t->text(t->ctx.globals[0]), u"abcdef  xz"); }},
      {"addchar of a 0 unit adds nothing", BUILT "pvar 0 0; push 0; popp 1; builtin 5;" APPENDZ, "", "",
       [](vmlib* t) { EXPECT_EQ(t->text(t->ctx.globals[0]), u"abcdefz"); }},
      {"addchar after strcpy of a shorter text", BUILT R"(settext "xy" 1; pvar 0 0; pvar 1 1; builtin 2;)" APPENDZ, "",
       "", [](vmlib* t) { EXPECT_EQ(t->text(t->ctx.globals[0]), u"xyz"); }},
      {"addchar after strcat of the text itself", BUILT "pvar 0 0; pvar 0 1; builtin 4;" APPENDZ, "", "",
       [](vmlib* t) { EXPECT_EQ(t->text(t->ctx.globals[0]), u"abcdefabcdefz"); }},
      {"addchar after a shorter text is assigned", BUILT R"(settext "xy" 1; copy 0 1;)" APPENDZ, "", "",
       [](vmlib* t) { EXPECT_EQ(t->text(t->ctx.globals[0]), u"xyz"); }},
      {"addchar after a shorter text is popped in", BUILT R"(pushtext "xy"; pop 0;)" APPENDZ, "", "",
       [](vmlib* t) { EXPECT_EQ(t->text(t->ctx.globals[0]), u"xyz"); }},
      {"addchar after substring of itself",
       BUILT "pvar 0 0; pvar 0 1; push 4; popp 2; push 0; popp 3; builtin 10;" APPENDZ, "", "",
       [](vmlib* t) { EXPECT_EQ(t->text(t->ctx.globals[0]), u"efz"); }},
      {"addchar after sprintf", BUILT R"(ptext "%d" 1; push 7; popp 2; pvar 0 0; builtin 3;)" APPENDZ, "", "",
       [](vmlib* t) { EXPECT_EQ(t->text(t->ctx.globals[0]), u"7z"); }},
      {"addchar after the variable held a number", BUILT "set 0 5;" APPENDZ, "", "",
       [](vmlib* t) { EXPECT_EQ(t->text(t->ctx.globals[0]), u"z"); }},
      {"printf of a variable as its format", R"(varmem 1; settext "v%d" 0; pvar 0 0; push 5; popp 1; builtin 1; end)",
       "v5", "", nullptr},
      {"setchar inside", R"(varmem 1; settext "ab" 0; pvar 0 0; push 0; popp 1; push 122; popp 2; builtin 8; end)", "",
       "", [](vmlib* t) { EXPECT_EQ(t->text(t->ctx.globals[0]), u"zb"); }},
      {"setchar past the end, then strlen", R"(varmem 2; settext "ab" 0; pvar 0 0; push 4; popp 1; push 120; popp 2;
        builtin 8; pushv 0; valfn 1; pop 1; end)",
       "", "",
       [](vmlib* t) {
         // The text held units 0 and 1 and the write goes to index 4, so indices 2 and 3 are
         // filled with spaces and the length becomes 5.
         EXPECT_EQ(t->text(t->ctx.globals[0]), u"ab  x");
         EXPECT_EQ(t->ctx.globals[1].value, 5);
       }},
      {"substring with count 0", R"(varmem 2; settext "hello" 0; pvar 1 0; pvar 0 1; push 2; popp 2; push 0; popp 3;
        builtin 10; end)",
       "", "",
       [](vmlib* t) {
         // A count of 0 means the rest of the text: from index 2 of "hello" that is "llo", not an
         // empty text.
         EXPECT_EQ(t->text(t->ctx.globals[1]), u"llo");
         EXPECT_EQ(t->ctx.globals[1].capacity, 32u);
       }},
      {"substring past the end", R"(varmem 2; settext "hello" 0; pvar 1 0; pvar 0 1; push 9; popp 2; push 3; popp 3;
        builtin 10; end)",
       "", "", [](vmlib* t) { EXPECT_EQ(t->text(t->ctx.globals[1]), u""); }},
      {"substring count beyond the end", R"(varmem 2; settext "hello" 0; pvar 1 0; pvar 0 1; push 3; popp 2; push 99;
        popp 3; builtin 10; end)",
       "", "", [](vmlib* t) { EXPECT_EQ(t->text(t->ctx.globals[1]), u"lo"); }},
      {"no statement 9", "varmem 1; builtin 9; builtin 0; end", "", "call builtin fct 9\ncall builtin fct 0\n",
       nullptr},
      {"puts", R"(varmem 1; ptext "hi there" 0; builtin 6; end)", "", "hi there\n", nullptr},
      {"states are cleared after a statement", R"(varmem 1; ptext "x" 0; push 1; popp 5; builtin 9; end)", "",
       "call builtin fct 9\n",
       [](vmlib* t) {
         // Slot 5 was filled although statement 9 does not exist, so clearing must cover the whole
         // table and happen for unknown numbers too. A state left behind would look like an
         // argument to the next statement.
         for (u32 k = 0; k < VM_FCTVARS; k++) EXPECT_EQ(t->ctx.fctvars[k].state, 0u) << k;
       }},
  };
#undef BUILT
#undef APPENDZ
  for (const libcase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.prog);
    reset();
    strbuf out;
    strbuf_init(&out, &mem);
    // The context only borrows this local buffer, so the pointer has to be taken back before the
    // buffer is freed at the end of the pass.
    ctx.output = &out;
    load(c.prog);
    EXPECT_EQ(runmain(), c.log);
    // The buffer pointer can still be null when nothing was printed, and a std::string must not be
    // built from null.
    EXPECT_EQ(std::string(out.buf != nullptr ? out.buf : ""), c.out);
    // Unknown statements and unusable arguments are at most logged; none of these cases may ask
    // the program to end.
    EXPECT_FALSE(vmtest_quitting());
    if (c.check) c.check(this);
    ctx.output = nullptr;
    strbuf_free(&out);
  }
}

// The programs leave their result on the stack instead of popping it into a global, so the test
// can see both halves of the stack entry and the depth.
TEST_F(vmlib, ValueFunctions) {
  struct vcase {
    const char* name;
    const char* prog;
    i32 result;
    // Entries left on the stack. It is 1 even for charat, which starts with two: the index is
    // consumed and the result takes the place of the text.
    u32 depth;
  } cases[] = {
      {"strlen", R"(pushtext "abc"; valfn 1)", 3, 1},
      {"strlen of an integer", "push 7; valfn 1", 7, 1},
      {"charat", R"(pushtext "abc"; push 1; valfn 2)", 'b', 1},
      {"charat past the end", R"(pushtext "abc"; push 10; valfn 2)", 0, 1},
      {"charat without text keeps the integer", "push 5; push 2; valfn 2", 5, 1},
      {"abs", "push -5; valfn 5", 5, 1},
      {"abs of the smallest integer", "push 0x80000000; valfn 5", -2147483647 - 1, 1},
      {"atoi", R"(pushtext "-12x"; valfn 9)", -12, 1},
      {"no function 3", "push 4; valfn 3", 4, 1},
  };
  for (const vcase& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    load(std::string("varmem 1; ") + c.prog + "; end");
    EXPECT_EQ(runmain(), "");
    EXPECT_EQ(ctx.sp, c.depth);
    // The stack holds unsigned words, so the cast brings back the sign. For abs of 0x80000000 the
    // positive value does not fit in 32 bits and the same bit pattern stays.
    EXPECT_EQ(static_cast<i32>(ctx.intstack[c.depth - 1]), c.result);
    EXPECT_EQ(ctx.ptrstack[c.depth - 1], 0u) << "the result is an integer";
  }
}

// Calls the array functions from the host without a program, with P[0] as the destination and P[1]
// as the source.
TEST_F(vmlib, ArrayFunctions) {
  u32 a[6] = {1, 2, 3, 4, 5, 6}, b[6] = {}, c[4] = {};
  // Four globals but only three get an array; number 3 stays unbound and plays the missing array
  // in the cases below.
  ASSERT_TRUE(vm_allocvars(&ctx, 4));
  ASSERT_TRUE(vm_fctvars(&ctx));
  vmvar* P = ctx.fctvars;
  // Binding makes the global use the host's own memory, which is why the results can be read
  // directly from b further down.
  vm_bindintarray2d(&ctx, &ctx.globals[0], 2, 3, a);
  vm_bindintarray2d(&ctx, &ctx.globals[1], 2, 3, b);
  vm_bindintarray2d(&ctx, &ctx.globals[2], 2, 2, c);
  struct acase {
    void (*fn)(programctx*, vmvar*);
    u32 dst, src;
    const char* log;
  } cases[] = {
      {vm_copyarrayfct, 1, 0, ""},
      {vm_copyarrayfct, 2, 0, "copyrrayfct arrays not equal\n"},
      {vm_copyarrayfct, 3, 0, "copyarrayfct t=0\n"},
      {vm_copyarrayfct, 0, 3, "copyarrayfct t=3,0\n"},
      {vm_cleararrayfct, 3, 0, "cleararrayfct t=0\n"},
      {vm_dimintarrayfct, 3, 0, "dimintarrayfct t=0\n"},
  };
  // The first case makes the one copy that succeeds; the others must only log. A fresh capture in
  // each pass keeps one case's line out of the next comparison.
  for (const acase& k : cases) {
    P[0].ref = &ctx.globals[k.dst];
    P[1].ref = &ctx.globals[k.src];
    testutil_capture cap;
    k.fn(&ctx, P);
    EXPECT_EQ(cap.text(), k.log);
  }
  // The last element shows that all six were copied, and that the refused calls afterwards left b
  // alone.
  EXPECT_EQ(b[5], 6u);
  P[0].ref = &ctx.globals[1];
  vm_cleararrayfct(&ctx, P);
  EXPECT_EQ(b[5], 0u);
  // dimintarray(0, 0) makes a 1 by 1 array.
  P[1].value = 0;
  P[2].value = 0;
  vm_dimintarrayfct(&ctx, P);
  EXPECT_EQ(ctx.globals[1].dims[0], 1u);
  EXPECT_EQ(ctx.globals[1].dims[1], 1u);
  // The raised size is also written back into the argument, so the caller sees 1 where it passed
  // 0.
  EXPECT_EQ(P[1].value, 1);
  // The global now has storage of its own and no longer refers to the host's b.
  EXPECT_NE(ctx.globals[1].ints, b);
  // A size the script chose beyond the largest array is refused.
  P[1].value = 1 << 13;
  // 8192 by 4096 is 33,554,432 elements. Both sides are positive, so it is the size that gets
  // refused, not a sign.
  P[2].value = 1 << 12;
  testutil_capture cap;
  vm_dimintarrayfct(&ctx, P);
  EXPECT_EQ(cap.text(), "dimintarrayfct size 8192 x 4096\n");
  // The refusal leaves the earlier 1 by 1 array in place.
  EXPECT_EQ(ctx.globals[1].dims[0], 1u);
}

// A text built an append at a time takes memory in proportion to its
// length: its buffer grows by a factor, so the old buffers the pool keeps add
// up to no more than the text. (Grown by a fixed step, 20,000 appends left
// about 150 bytes of old buffers per unit.)
TEST_F(vmlib, LongTextTakesMemoryInProportion) {
  // Global 1 counts from 0 to 19999 and each pass appends 97 plus the counter modulo 26, so the
  // text repeats a to z.
  load(R"(varmem 2; settext "" 0; clear 1; l: pvar 0 0; pushv 1; push 26; oper %; push 97; oper +; popp 1;
    builtin 5; loopk 1 20000 @l; end)");
  // Taken after loading, so the memory for the program itself is not counted.
  u32 before = ctx.pool.used;
  EXPECT_EQ(runmain(), "");
  std::u16string want;
  for (u32 i = 0; i < 20000; i++) want += static_cast<char16_t>('a' + i % 26);
  EXPECT_EQ(text(ctx.globals[0]), want);
  // The text alone needs 40,000 bytes at two bytes a unit; the limit of 160,000 leaves room for
  // the final buffer's spare space and the outgrown ones.
  EXPECT_LT(ctx.pool.used - before, 8u * 20000) << "pool bytes for a text of 20,000 units";
}

// The code position of the first builtin statement n of the loaded program.
u32 builtinat(const programctx& p, u32 n) {
  // A builtin word has the opcode in its low 16 bits and the statement number above, so statement
  // 5 is OP_BUILTIN | 0x50000. Every word is compared, operands included, and the first match
  // wins; 0 means none was found, as position 0 holds varmem in the programs used here.
  for (u32 i = 0; i < p.codecount; i++)
    if (p.code[i] == (OP_BUILTIN | n << 16)) return i;
  return 0;
}

// A text that cannot grow says so, once for each statement that meets it,
// and keeps what it held: at the length limit (a small one here) and when
// the pool can have no more memory.
TEST_F(vmlib, TextThatCannotGrowSaysSo) {
  struct limitcase {
    const char* name;
    const char* prog;
    u32 statement;
    std::u16string text;
  };
  const std::u16string full(63, u'a');
  // The loops run well past the limit to show that one line is logged, not one for each refusal.
  // Of 100 single appends 63 fit; for strcat nine times 7 units make exactly 63 and the tenth is
  // refused. Setting index 63 would need 64 units, so "ab" stays without any padding.
  const limitcase cases[] = {
      {"addchar", R"(varmem 2; settext "" 0; clear 1; l: pvar 0 0; push 97; popp 1; builtin 5; loopk 1 100 @l; end)", 5,
       full},
      {"strcat", R"(varmem 3; settext "" 0; settext "aaaaaaa" 2; clear 1; l: pvar 0 0; pvar 2 1; builtin 4;
        loopk 1 20 @l; end)",
       4, std::u16string(63, u'a')},
      {"setchar", R"(varmem 2; settext "ab" 0; clear 1; pvar 0 0; push 63; popp 1; push 98; popp 2; builtin 8; end)", 8,
       u"ab"},
  };
  for (const limitcase& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    ctx.elementlimit = 64;
    load(c.prog);
    // The case name doubles as the word that starts the log line, so it must match the statement's
    // own name.
    std::string want = std::string(c.name) + " at " + std::to_string(builtinat(ctx, c.statement)) +
                       ": the text cannot grow past 63 units\n";
    EXPECT_EQ(runmain(), want);
    EXPECT_EQ(text(ctx.globals[0]), c.text);
  }
  // Out of memory: every page request from here on is refused (the memory
  // object says so at each request; the statement once). Blocks from malloc
  // take no pages: the refusal reaches the VM's own first block instead.
#ifndef ZIDIR3_MALLOC_MEMORY
  reset();
  load(R"(varmem 2; settext "" 0; clear 1; l: pvar 0 0; push 98; popp 1; builtin 5; loopk 1 300000 @l; end)");
  // Switched on only after loading, so the program gets its memory and the first refusal falls on
  // the growing text; it is switched off again before anything else is checked.
  os_pagefail_set(1);
  std::string log = runmain();
  os_pagefail_set(0);
  std::string said;
  // Walks the log line by line and keeps those not starting with "memory:", line feed included. A
  // last line without a line feed is handled by taking the log's end instead.
  for (size_t at = 0, end = 0; at < log.size(); at = end + 1) {
    end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    if (log.compare(at, 7, "memory:") != 0) said += log.substr(at, end + 1 - at);
  }
  EXPECT_EQ(said, "addchar at " + std::to_string(builtinat(ctx, 5)) + ": out of memory, the text did not grow\n");
  std::u16string held = text(ctx.globals[0]);
  // How far the text gets depends on the memory already at hand, so only bounds are checked, and
  // then that every unit kept is intact.
  EXPECT_GT(held.size(), 0u);
  EXPECT_LT(held.size(), 300000u);
  EXPECT_EQ(held, std::u16string(held.size(), u'b'));
#endif
}

TEST_F(vmlib, HostSetters) {
  ASSERT_TRUE(vm_allocvars(&ctx, 3));
  vm_setglobalstring(&ctx, 0, "h\xc3\xa9llo");
  vm_setglobalstring(&ctx, 3, "none");  // beyond the table: nothing
  // The two bytes C3 A9 are UTF-8 for one character, so six bytes become five units.
  EXPECT_EQ(text(ctx.globals[0]), u"h\u00e9llo");
  EXPECT_EQ(ctx.globals[0].capacity, 16u);
  const u16 w[] = {'a', 'b', 'c', 0};
  vm_setvarstringw(&ctx, &ctx.globals[1], w);
  EXPECT_EQ(text(ctx.globals[1]), u"abc");
  // Takes a count instead of reading to the 0 unit: 2 of the three units are copied.
  vm_setvarstringwn(&ctx, &ctx.globals[2], w, 2);
  EXPECT_EQ(text(ctx.globals[2]), u"ab");
  EXPECT_EQ(ctx.globals[2].state, VMSTATE_WRITTEN);
  // Replaces the text set just above, so a global changes its type with the last value set.
  vm_setvarint(&ctx, 2, -3);
  EXPECT_EQ(ctx.globals[2].type, VMVAR_INT);
  EXPECT_EQ(G(2), -3);
}

}  // namespace
