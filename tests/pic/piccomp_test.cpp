// The controller compiler: byte code of the basic stores, jumps and loops,
// the realtime-code block, the variable map, what it refuses, and integer
// programs that must leave the same variables on the script VM and on the
// controller interpreter.
#include "pic/piccomp.h"

#include <gtest/gtest.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "app/device/picusb.h"
#include "pic/picvm.h"
#include "runtime/memory.h"
#include "runtime/strbuf.h"
#include "script/compiler/compiler.h"
#include "script/vm/vm.h"
#include "support/allocfail.h"
#include "support/testutil.h"

namespace {

using bytes = std::vector<u8>;

// The processor line every program starts with: variable 0 = chip.
const bytes PROCESSOR1 = {0x17, 0, 1};

// What one compile left behind, copied out of the compiler so that it outlives the next call.
// After a refusal ok is false and error holds the compiler's message.
struct result {
  bool ok = false;
  bytes image;
  std::string error;
  std::string listing;
};

// Tests hand source text to compile() and then look at the bytes through body(), at the variable
// map through picvar(), or load the image into a picvm. The compiler keeps pointers to the context
// and the memory, so SetUp builds them in the order memory, context, compiler and TearDown frees
// them the other way round. One compiler serves all compiles of a test, so body() and picvar()
// speak of the latest one only.
class PicComp : public ::testing::Test {
 protected:
  void SetUp() override {
    memory_create(&m);
    vx3pl_init(&ctx, &m);
    piccomp_init(&c, &m, &ctx);
  }
  void TearDown() override {
    piccomp_free(&c);
    vx3pl_free(&ctx);
    memory_freemem(&m);
  }
  result compile(const std::string& src, u32 chip = 1, u32 cap = 0x4000) {
    result r;
    bytes out(cap);
    // len goes in as the room in the buffer and comes back as the size of the image, to which out
    // is then cut.
    u32 len = cap;
    strbuf bl;
    strbuf_init(&bl, &m);
    r.ok = piccomp_compile(&c, src.c_str(), out.data(), &len, chip, nullptr, &bl, nullptr, 1);
    out.resize(len);
    r.image = out;
    r.error = c.error;
    // The buffer stays null when nothing was listed, and a std::string must not be made from null.
    if (bl.buf != nullptr) r.listing = bl.buf;
    strbuf_free(&bl);
    return r;
  }
  // The image after the processor line, up to its program end.
  bytes body(const result& r) {
    EXPECT_TRUE(r.ok) << r.error;
    if (!r.ok || r.image.size() < 4) return {};
    // Cuts off the three bytes of the processor line and the one byte that ends the main program;
    // anything behind codelen, such as constant data, is left out too. For x=300 the image is 17
    // 00 01 16 01 2C 01 36, codelen is 8 and the body is 16 01 2C 01. codelen belongs to the
    // compiler's latest run, so call this before compiling again.
    bytes b(r.image.begin() + 3, r.image.begin() + c.codelen - 1);
    return b;
  }
  i32 picvar(const char* name) {
    // A name leads to its controller word in three steps: the name's index, the script variable
    // number of its slot, and the entry of the compiler's map with that number. -1 means that a
    // step failed, for instance because the variable was never given a word.
    i32 k = cc_findname(&ctx, name, static_cast<u32>(strlen(name)));
    i32 slot = k >= 0 ? ctx.cc->nameinfo[k].var : -1;
    if (slot < 0) return -1;
    u32 v = cc_varnumber(ctx.cc, static_cast<u32>(slot));
    for (u32 i = 0; i < c.varcount; i++)
      if (c.vars[i].vmvar == v) return c.vars[i].picvar;
    return -1;
  }
  memory m{};
  programctx ctx{};
  piccomp c{};
};

// The translator switches on the function names; the prelude's text gives
// the method numbers. Both must say the same.
TEST_F(PicComp, FunctionNamesAreThePreludesMethodNumbers) {
  // The prelude alone is enough here, since its functions are the methods of class 0.
  ASSERT_TRUE(piccomp_compileprelude(&c)) << c.error;
  const char* const names[PICFN_COUNT] = {
      "sleep",
      "i2c_init",
      "setpwm",
      "i2c_start",
      "i2c_stop",
      "i2c_write",
      "i2c_writeconst",
      "i2c_writebytes",
      "addressof",
      "runrealtimecode",
      "stoprealtimecode",
      "save",
      "settimer",
      "i2c2_init",
      "i2c2_start",
      "i2c2_stop",
      "i2c2_write",
      "startsignalgenerator",
      "stopsignalgenerator",
      "startrtanalog",
      "stoprtanalog",
      "ssd1306_showline",
      "ssd1306_showimage",
  };
  ccclass* functions = cc_class(&ctx, 0);
  ASSERT_NE(functions, nullptr);
  // The equal count catches a function added to the prelude but not to the PICFN numbers; the loop
  // then checks that each name sits at its own number.
  EXPECT_EQ(functions->methodcount, static_cast<u32>(PICFN_COUNT));
  for (i32 k = 0; k < PICFN_COUNT; k++) {
    u32 method = 0;
    EXPECT_TRUE(vx3pl_findmethod(&ctx, 0, names[k], static_cast<u32>(strlen(names[k])), &method)) << names[k];
    EXPECT_EQ(method, static_cast<u32>(k)) << names[k];
  }
}

TEST_F(PicComp, StoresLoopsAndFusedIndexGiveTheirBytes) {
  // The expected bytes show how the operand picks the opcode: 0 needs no value byte, 5 takes one,
  // 300 and -1 take two with the low byte first (300 is 2C 01). A constant index is added at
  // compile time, so a[5] with a at word 1 is word 6. With a variable index, i comes after the
  // eight words of a and is word 9. The loop limits 20 and 300 differ in the same way, one byte
  // against two.
  struct {
    const char* src;
    bytes code;  // after the processor line; x is variable 1
  } cases[] = {
      {"int x;\nx=0;\n", {0x10, 1}},
      {"int x;\nx=300;\n", {0x16, 1, 0x2C, 0x01}},
      {"int x;\nx=-1;\n", {0x16, 1, 0xFF, 0xFF}},
      {"porta=5;\n", {0x14, 0x80, 5}},
      {"rpbor19=1;\n", {0x15, 0xD9, 1}},
      {"int x;\nint y;\nx=y;\nporta=x;\nx=portc;\n", {0x11, 1, 2, 0x13, 0x80, 1, 0x12, 1, 0x82}},
      {"int a[8];\na[5]=7;\n", {0x17, 1 + 5, 7}},
      {"int a[8];\nint i;\na[i]=300;\n", {0x28, 9, 0x19, 1, 0x2C, 0x01}},
      {"int i;\nfor(i=0;i<20;i++) { }\n", {0x10, 1, 0x2E, 1, 20, 0}},
      {"int i;\nfor(i=0;i<300;i++) { }\n", {0x10, 1, 0x2D, 1, 0x2C, 0x01, 0}},
      {"int x;\nx=x+1000;\n", {0x21, 1, 0x1F, 0xE8, 0x03, 0x0F, 0x24, 1}},
      {"sleep(0);\nsleep(50);\nsleep(500);\n", {0x4F, 0x4E, 50, 0x4D, 0xF4, 0x01}},
  };
  for (const auto& k : cases) {
    result r = compile(k.src);
    EXPECT_EQ(bytes(r.image.begin(), r.image.begin() + 3), PROCESSOR1) << k.src;
    EXPECT_EQ(body(r), k.code) << k.src << "\n" << r.listing;
  }
  // Registers are the same on the larger chip, except port D.
  result r2 = compile("porta=5;\nportd=1;\n", 2);
  // On chip 2 port D has the register byte 0x83; on chip 1 the same source gives 0x80, the byte of
  // port A. This image is checked before the next compile because body() relies on the compiler's
  // current codelen.
  EXPECT_EQ(body(r2), (bytes{0x14, 0x80, 5, 0x14, 0x83, 1}));
  result r1 = compile("portd=1;\n", 1);
  EXPECT_EQ(body(r1), (bytes{0x14, 0x80, 1}));
}

TEST_F(PicComp, BackwardJumpsTakeTheShortFormBelow250Bytes) {
  // while(1) jumps back to its body's start: distance = body + 2.
  auto loop = [](u32 threes, u32 twos) {
    std::string s = "int x;\nint y;\nx=1;\ny=1;\nwhile(1) {\n";
    // y=5 takes three bytes and x=0 two, so the two counts set the length of the body to the byte.
    for (u32 i = 0; i < threes; i++) s += "y=5;\n";
    for (u32 i = 0; i < twos; i++) s += "x=0;\n";
    return s + "}\n";
  };
  // 81 * 3 + 2 * 2 = 247, plus 2 gives the distance 249, the last one that takes opcode 0x35 with
  // a single byte.
  result r = compile(loop(81, 2));  // 247 bytes: back 249
  ASSERT_TRUE(r.ok) << r.error;
  bytes tail(r.image.begin() + c.codelen - 3, r.image.begin() + c.codelen);
  EXPECT_EQ(tail, (bytes{0x35, 249, 0x36}));
  // 82 * 3 + 1 * 2 = 248, plus 2 gives 250, and the jump changes to 0x34 with a two-byte distance,
  // low byte first. The tail is therefore one byte longer; 0x36 still ends the program.
  r = compile(loop(82, 1));  // 248 bytes: back 250
  ASSERT_TRUE(r.ok) << r.error;
  tail.assign(r.image.begin() + c.codelen - 4, r.image.begin() + c.codelen);
  EXPECT_EQ(tail, (bytes{0x34, 250, 0, 0x36}));
}

TEST_F(PicComp, ProgramsSubroutinesSwitchAndTextsRunOnTheInterpreter) {
  const char* src =
      "int x;\nint y;\nint n;\nint s[8];\nconst tab[]={3,5,300,};\n"
      "function twice(a)\n{\n  x=a*2;\n}\n"
      "program counter\n{\n  while(1) {\n    n++;\n    sleep(10);\n  }\n}\n"
      "counter.start();\n"
      "twice(21);\n"
      "switch(x) { case 42: y=tab[1]; break; case 3: y=0; break; default: y=9; }\n"
      "sprintf(s,\"v=%d\",y);\n";
  result r = compile(src);
  ASSERT_TRUE(r.ok) << r.error;
  picvm vm;
  picvm_init(&vm, &m);
  // The clock callback is a plain function pointer, so its lambda cannot capture; it can read a
  // static. The static outlives the test body, hence the reset to 0 on each run.
  static u64 now;
  now = 0;
  picvm_setclock(
      &vm, [](void*) { return now; }, nullptr);
  ASSERT_TRUE(picvm_load(&vm, 1, r.image.data(), static_cast<u32>(r.image.size()), PICVM_NOCLOCKVARS));
  // Each pass is followed by 10 ms, the length of counter's sleep, so counter can take one more
  // turn at every pass.
  for (u32 i = 0; i < 5; i++) {
    EXPECT_GE(picvm_schedule(&vm), 0);
    now += 10;
  }
  EXPECT_EQ(vm.error, PICVM_OK);
  // twice(21) leaves 42 in x, which picks case 42 and so y = tab[1] = 5; the break keeps the other
  // branches from changing it. sprintf then has to write "v=5".
  EXPECT_EQ(vm.vars[picvar("x")], 42);
  EXPECT_EQ(vm.vars[picvar("y")], 5);
  // One less than the number of passes is accepted, so counter need not have its first turn in the
  // very first pass.
  EXPECT_GE(vm.vars[picvar("n")], 4);
  i32 s = picvar("s");
  ASSERT_GE(s, 0);
  // Four bytes are compared so that the zero that ends the text is checked too. The characters lie
  // byte after byte from the first word of s.
  EXPECT_EQ(memcmp(&vm.vars[s], "v=5", 4), 0);
  picvm_free(&vm);
  // The listing starts with the processor line.
  EXPECT_EQ(r.listing.rfind("  0: var[0]=1\n", 0), 0u) << r.listing;
}

TEST_F(PicComp, RealtimeBlockBecomesConstantDataAndOpcode47) {
  result r = compile(
      "#asm blink\nvar count=5\nloop:\ninc count\njne count,10,loop\n#endasm\n"
      "start(blink);\n");
  ASSERT_TRUE(r.ok) << r.error;
  // Variables: processor 0, blink_vars 1-2 with their start values.
  bytes code = body(r);
  ASSERT_GE(code.size(), 4u);
  // The block's two slots become ordinary stores ahead of the main program: word 1 gets count's
  // start value 5, word 2 the literal 10.
  const bytes inits = {0x17, 1, 5, 0x17, 2, 10};
  EXPECT_EQ(bytes(code.begin(), code.begin() + 6), inits);
  ASSERT_EQ(code[6], 0x47);
  // Opcode 0x47 is followed by the address of the block's code, low byte first, and then by the
  // first word of its variables, here 1.
  u32 addr = code[7] | code[8] << 8;
  EXPECT_EQ(code[9], 1);
  ASSERT_LE(addr + 6, r.image.size());
  // 34 00 is the increment of slot 0. 70 00 01 00 compares slot 0 with slot 1 and jumps to offset
  // 0, where the loop label stands. The slots count from the block's first variable, not from word
  // 0.
  EXPECT_EQ(bytes(r.image.begin() + addr, r.image.begin() + addr + 6), (bytes{0x34, 0, 0x70, 0, 1, 0}));
}

TEST_F(PicComp, VariableMapPutsProcessorFirstAndWordsInOrder) {
  result r = compile("int a;\nint b;\nint c[3];\nb=1;\na=2;\nsfrlast=3;\n");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(picvar("processor"), 0);
  EXPECT_EQ(picvar("c"), 1);  // arrays are placed where they are declared
  // Plain variables get their word at first use, not where they are declared: b=1 comes before
  // a=2, so b is 4 and a is 5, right after the three words of c.
  EXPECT_EQ(picvar("b"), 4);
  EXPECT_EQ(picvar("a"), 5);
  EXPECT_EQ(picvar("sfrlast"), 6);
  // A negative number stands for a controller register instead of a word. -26 maps to 0xF80, and a
  // real word such as 4 has no register address and gives 0.
  EXPECT_EQ(piccomp_picvar(&c, 0), -26);
  EXPECT_EQ(piccomp_sfraddr(&c, -26), 0xF80u);
  EXPECT_EQ(piccomp_sfraddr(&c, 4), 0u);
}

TEST_F(PicComp, WhatTheControllerCannotRunIsRefusedWithAMessage) {
  std::string many;
  // Each variable is also assigned, because a plain variable takes up a word only when it is used.
  for (u32 i = 0; i < 300; i++) many += "int v" + std::to_string(i) + ";\nv" + std::to_string(i) + "=1;\n";
  // Each message is looked for as a part of the error text, so a case can pin the source line, the
  // reason or both. The line counts from the test's own source, without the prelude that is
  // compiled with it.
  struct {
    const char* name;
    std::string src;
    const char* message;
  } cases[] = {
      {"printf", "printf(\"x\");\n", "source:1: printf(); has no controller form"},
      {"value function", "int x;\nx=abs(x);\n", "no controller form"},
      {"case above a byte", "int x;\nswitch(x) {\ncase 300: x=1; break; }\n", "source:3: case value 300"},
      {"negative case", "int x;\nswitch(x) { case -1: x=1; break; }\n", "case value -1"},
      {"case into default", "int x;\nswitch(x) { case 1: x=2; default: x=3; }\n", "runs into default"},
      {"constant above 16 bits", "int x;\nx=70000;\n", "source:2: the constant 70000 does not fit 16 bits"},
      {"pushed constant above 16 bits", "int x;\nx=x+70000;\n", "16 bits"},
      {"loop limit above 32767", "int i;\nfor(i=0;i<40000;i++) {\ni=i;\n}\n", "source:2: "},
      {"sleep of a variable", "int x;\nsleep(x);\n", "source:2: "},
      // A subroutine's body lies in place at its first call: its own line,
      // and the call's after it.
      {"in a subroutine", "int x;\nfunction f() {\nx=1;\nsleep(x);\n}\nf();\n", "source:4: "},
      {"after a subroutine", "int x;\nfunction f() {\nx=1;\n}\nf(); x=70000;\n", "source:5: "},
      {"function without byte code", "setpwm();\n", "no controller form"},
      {"register increment", "porta++;\n", "register"},
      {"more than 256 variables", many, "256"},
      {"bad realtime block", "#asm \nx:\n#endasm\n", "name"},
      {"source error", "int x;\nx=(1;\n", "source:2: error2 ()"},
  };
  for (const auto& k : cases) {
    result r = compile(k.src);
    EXPECT_FALSE(r.ok) << k.name;
    EXPECT_NE(r.error.find(k.message), std::string::npos) << k.name << ": " << r.error;
  }
  // An image that does not fit the caller's buffer is refused, not cut.
  result r = compile("int x;\nx=300;\nx=301;\n", 1, 8);
  // The program needs 3 + 4 + 4 + 1 = 12 bytes and the buffer has 8.
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("does not fit"), std::string::npos) << r.error;
  EXPECT_FALSE(compile("int x;\n", 3).ok);
  // The record compiles again after a refusal.
  EXPECT_TRUE(compile("int x;\nx=1;\n").ok);
}

// ---- the two machines on the same integer programs -----------------------------------

struct machines {
  // Both lists are filled in the order of the names, so comparing them directly checks every name
  // with its value.
  std::vector<std::pair<std::string, i32>> vm, pic;
};

// The script VM calls this for host functions. It leaves results and arguments untouched, so
// programs for runboth must not depend on what such a function returns.
void noop(void*, programctx*, u32, u32, u32, vmvar*, u32*, u32*, u64*) {}

// Runs src on the script VM and on the controller interpreter; the final
// values of the named variables, as 16-bit numbers.
void runboth(memory* m, const std::string& src, const std::vector<std::string>& names, machines* out) {
  programctx vmctx;
  vx3pl_init(&vmctx, m);
  // The script side compiles the prelude first so that its names are known, and sets processor
  // with a line of its own. The controller compiler puts in both by itself, so it gets src alone.
  ASSERT_TRUE(vx3pl_compile(&vmctx, piccomp_prelude(), nullptr));
  ASSERT_TRUE(vx3pl_compiletwo(&vmctx, "processor=1;\n", src.c_str())) << vx3pl_lasterror(&vmctx, nullptr, nullptr);
  vm_sethandler(&vmctx, noop, nullptr);
  vm_runmain(&vmctx);
  for (const std::string& n : names) {
    i32 k = cc_findname(&vmctx, n.c_str(), static_cast<u32>(n.size()));
    ASSERT_GE(k, 0) << n;
    i32 slot = vmctx.cc->nameinfo[k].var;
    ASSERT_GE(slot, 0) << n;
    u32 v = cc_varnumber(vmctx.cc, static_cast<u32>(slot));
    // Cut to 16 bits because a controller word holds no more: 131068 counts as -4.
    out->vm.push_back({n, static_cast<i16>(vmctx.globals[v].value)});
  }
  vx3pl_free(&vmctx);

  programctx pctx;
  vx3pl_init(&pctx, m);
  piccomp c;
  piccomp_init(&c, m, &pctx);
  bytes image(0x4000);
  u32 len = static_cast<u32>(image.size());
  ASSERT_TRUE(piccomp_compile(&c, src.c_str(), image.data(), &len, 1, nullptr, nullptr, nullptr, 1)) << c.error;
  picvm vm;
  picvm_init(&vm, m);
  // The clock stands still and one pass has to finish the program, which the check of
  // prog[0].active confirms. A program that sleeps would never end here.
  picvm_setclock(
      &vm, [](void*) { return static_cast<u64>(0); }, nullptr);
  ASSERT_TRUE(picvm_load(&vm, 1, image.data(), len, PICVM_NOCLOCKVARS));
  picvm_schedule(&vm);
  EXPECT_EQ(vm.error, PICVM_OK);
  EXPECT_EQ(vm.prog[0].active, 0) << "main did not end";
  for (const std::string& n : names) {
    i32 k = cc_findname(&pctx, n.c_str(), static_cast<u32>(n.size()));
    i32 slot = k >= 0 ? pctx.cc->nameinfo[k].var : -1;
    ASSERT_GE(slot, 0) << n;
    i32 pv = piccomp_picvar(&c, cc_varnumber(pctx.cc, static_cast<u32>(slot)));
    ASSERT_GE(pv, 0) << n;
    out->pic.push_back({n, vm.vars[pv]});
  }
  picvm_free(&vm);
  piccomp_free(&c);
  vx3pl_free(&pctx);
}

TEST_F(PicComp, IntegerProgramsEndAlikeOnBothMachines) {
  // The results of the two machines are compared with each other, not with fixed values. In the
  // while case x runs through 3, 7, 15 and so on up to 32767, which still fits a word; x<<2 is
  // then 131068 and must read as -4 on both sides.
  struct {
    const char* src;
    std::vector<std::string> names;
  } cases[] = {
      {"int s;\nint i;\ns=0;\nfor(i=0;i<100;i++) { s=s+i*3; }\n", {"s", "i"}},
      {"int a;\nint b;\nint q;\nint r;\na=-1234;\nb=7;\nq=a/b;\nr=a%b;\na=a*b-5;\nb=a&255|16;\n", {"a", "b", "q", "r"}},
      {"int x;\nint y;\nint n;\nx=1;\nn=0;\nwhile(x<20000) { x=x*2+1; n++; }\ny=x<<2;\n", {"x", "y", "n"}},
      {"int k;\nint t;\nint v;\nt=0;\nfor(k=0;k<6;k++) {\n switch(k) { case 0: v=10; break; case 2: v=20; break; "
       "case 4: v=40; break; default: v=1; }\n t=t+v;\n}\n",
       {"t", "k", "v"}},
      {"int a[5];\nint i;\nint s;\nfor(i=0;i<5;i++) { a[i]=i*i; }\ns=a[1]+a[4];\na[2]=a[3]-s;\n", {"s", "i"}},
      {"int p;\nint q;\nint r;\np=5;\nq=0;\nr=(p>3)&&(q==0);\nq=(p<=4)||(r!=1);\np=p>=5;\n", {"p", "q", "r"}},
      {"int f;\nint g;\nfunction add(a,b)\n{\n  f=a+b;\n}\nadd(3,4);\ng=f;\nadd(g,-10);\n", {"f", "g"}},
      {"int u;\nint lim;\nint c;\nlim=9;\nc=0;\nfor(u=0;u<lim;u++) { c=c+2; }\n", {"u", "c"}},
  };
  for (const auto& k : cases) {
    machines r;
    runboth(&m, k.src, k.names, &r);
    EXPECT_EQ(r.vm, r.pic) << k.src;
  }
}

// Random expressions over three variables with values that stay within 16
// bits: products only of two leaves below 40, no shifts, no division.
std::string randomexpr(std::mt19937& rng, u32 depth) {
  static const char* const OPS[] = {"+", "-", "&", "|", "<", ">", "==", "!=", "<=", ">=", "&&", "||", "*"};
  static const char* const LEAVES[] = {"a", "b", "c", "3", "7", "12", "30"};
  // At depth 0 there is always a leaf, so the recursion ends; above that one draw in four stops
  // early, which varies the shape of the expressions.
  if (depth == 0 || rng() % 4 == 0) return LEAVES[rng() % 7];
  // "*" is last in the table and can be drawn only at depth 1, where both operands are leaves. The
  // largest product is 39 * 39 = 1521, and four of them added at depth 3 give 6084, well within 16
  // bits.
  std::string op = OPS[rng() % (depth == 1 ? 13 : 12)];
  // C++ leaves open which of the two calls draws first, so the same seed may give other
  // expressions with another compiler. Either order keeps the limits on the values.
  return "(" + randomexpr(rng, depth - 1) + op + randomexpr(rng, depth - 1) + ")";
}

TEST_F(PicComp, RandomExpressionsAgree) {
  // The fixed seed repeats the same draws on every run; a mismatch prints its source text.
  std::mt19937 rng(25);
  for (u32 i = 0; i < 100; i++) {
    std::string src = "int a;\nint b;\nint c;\nint r;\na=" + std::to_string(rng() % 40) +
                      ";\nb=" + std::to_string(rng() % 40) + ";\nc=" + std::to_string(rng() % 40) + ";\n";
    src += "r=" + randomexpr(rng, 3) + ";\n";
    machines r;
    runboth(&m, src, {"r"}, &r);
    EXPECT_EQ(r.vm, r.pic) << src;
  }
}

TEST(PicCompMemory, CompileUnderRefusedPages) {
  // The source brings in an array, a constant table, a realtime block, a program and a loop, so
  // that the sweep reaches the allocations of many parts of the compiler.
  static const char* const SRC =
      "int x;\nint a[4];\nconst tab[]={1,2,3,};\n#asm blk\nvar n=2\nl:\ninc n\njne n,9,l\n#endasm\n"
      "program p\n{\n x++;\n sleep(5);\n}\np.start();\nfor(x=0;x<10;x++) { a[1]=tab[2]; }\nstart(blk);\n";
  programctx* ctx = nullptr;
  piccomp* c = nullptr;
  memory* mem = nullptr;
  std::vector<u8> out(0x2000);
  allocfail_case k;
  k.setup = [&](memory* m) {
    mem = m;
    ctx = static_cast<programctx*>(memory_alloc(m, sizeof(programctx)));
    c = static_cast<piccomp*>(memory_alloc(m, sizeof(piccomp)));
    vx3pl_init(ctx, m);
    piccomp_init(c, m, ctx);
    // Comes last in the setup, so that both records are already initialised and the compile in op
    // is what meets the refused pages.
    allocfail_fill(m);
  };
  k.op = [&]() {
    u32 len = static_cast<u32>(out.size());
    return piccomp_compile(c, SRC, out.data(), &len, 1, nullptr, nullptr, nullptr, 1);
  };
  // The outcome of op does not matter here. Whether it was refused or not, the same compiler must
  // afterwards compile the same source in full. len is set anew because the call before has
  // overwritten its own.
  k.check = [&](bool) {
    u32 len = static_cast<u32>(out.size());
    EXPECT_TRUE(piccomp_compile(c, SRC, out.data(), &len, 1, nullptr, nullptr, nullptr, 1)) << c->error;
    EXPECT_GT(len, 20u);
  };
  // The compiler goes before the context it points to, and the blocks of both records go last. mem
  // was kept by setup because this step is not handed the memory.
  k.teardown = [&]() {
    piccomp_free(c);
    vx3pl_free(ctx);
    memory_free(mem, c);
    memory_free(mem, ctx);
  };
  EXPECT_GT(allocfail_sweep(k), 0u);
}

TEST(PicCompDevice, TheLampRecordCompilesAndGivesItsCompilerBack) {
  memory m;
  memory_create(&m);
  picusb p;
  picusb_init(&p, &m);
  bytes out(256);
  u32 len = 256;
  strbuf bl, vl;
  strbuf_init(&bl, &m);
  strbuf_init(&vl, &m);
  // Given a lamp record instead of a compiler, the call creates the compiler itself and keeps it
  // in p.comp.
  ASSERT_TRUE(piccomp_compile(&p, "int x;\nx=300;\n", out.data(), &len, 1, nullptr, &bl, &vl, 1));
  // 17 00 01 sets processor to 1, 16 01 2C 01 stores 300 in word 1, and 36 ends the main program.
  // The store starts at offset 3, which is the number its listing line begins with.
  EXPECT_EQ(bytes(out.begin(), out.begin() + len), (bytes{0x17, 0, 1, 0x16, 1, 0x2C, 1, 0x36}));
  EXPECT_NE(std::string(vl.buf).find("main program end"), std::string::npos);
  EXPECT_NE(std::string(bl.buf).find("  3: var[1]=300"), std::string::npos) << bl.buf;
  ASSERT_NE(p.comp, nullptr);
  EXPECT_TRUE(piccomp_setvarconst(&p, 40, 7));
  // The store appended for word 40 is opcode, variable and value, three bytes, so its opcode is
  // third from the end of the output.
  EXPECT_EQ(p.comp->out[p.comp->outlen - 3], 0x17);
  strbuf_free(&bl);
  strbuf_free(&vl);
  // Closing the record frees the compiler and clears the pointer, but leaves the program context,
  // which needs its own vx3pl_free before the memory goes.
  picusb_close(&p);
  EXPECT_EQ(p.comp, nullptr);
  vx3pl_free(&p.program);
  memory_freemem(&m);
}

}  // namespace
