// The statement compiler: golden words of the control statements and of the
// store selection, the for-loop shapes, subroutines compiled at their first
// call, program blocks and callbacks, and what the statements leave when the
// program runs on the VM.
#include <gtest/gtest.h>

#include "script/vm/vmop.h"
#include "support/cctest.h"

namespace {

class ccstmt : public cctest {
 public:
  // The program's words after the prelude against assembler text in which
  // {name} stands for a variable's number.
  void golden(const std::string& source, const std::string& text) {
    reset();
    ASSERT_TRUE(compile(source)) << source << "\n" << error() << "\n" << log;
    EXPECT_EQ(words(programstart()), cctest_asm(&ctx, text)) << source << "\n" << listing();
  }
};

TEST_F(ccstmt, ControlStatements) {
  // for(i=5;i<3;i++) starts above its limit: the general form tests first.
  golden("int i, x; for(i=5;i<3;i++) { x=1; }",
         "set {i} 5; c: pushv {i}; push 3; oper <; if 0 @out; set {x} 1; inc {i}; jump 0 @c; out: end");
  golden("while(1) { framesleep(); }", "l: call0 0; jump 0 @l; end");
  golden("while(a) { a--; }", "c: pushv {a}; if 0 @out; dec {a}; jump 0 @c; out: end");
  golden("if(a) {b=1;} else {b=3;}", "pushv {a}; if 0 @e; set {b} 1; jump 1 @out; e: set {b} 3; out: end");
  golden("if(a) b=1; else if(c) b=2; else b=3;",
         "pushv {a}; if 0 @e1; set {b} 1; jump 1 @out; e1: pushv {c}; if 1 @e2; set {b} 2; jump 1 @out; e2: set {b} "
         "3; out: end");
  golden("switch(a) { case 1: b=1; break; case 5: b=5; default: b=9; }",
         "pushv {a}; switch 0; case 0 1 @l5; set {b} 1; jump 0 @out; l5: case 0 5 @ld; set {b} 5; ld: default 0 @es; "
         "set {b} 9; es: endswitch 0; out: end");
  golden("switch(a) { }", "pushv {a}; switch 0; endswitch 0; end");
  golden("while(1) { if(a) { break; } }", "l: pushv {a}; if 1 @n; jump 0 @out; n: jump 0 @l; out: end");
}

TEST_F(ccstmt, ForLoopShapes) {
  golden("int i, x, n; for(i=0;i<3;i++) x++;", "clear {i}; b: inc {x}; loopk {i} 3 @b; end");
  golden("int i, x, n; for(i=0;i<n;i++) x++;",
         "clear {i}; pushv {i}; pushv {n}; oper <; if 0 @out; b: inc {x}; loopv {i} {n} @b; out: end");
  golden("int i, x; for(;;) { x++; }", "b: inc {x}; jump 0 @b; end");
  golden("int i, x; for(i=9;;i--) { x++; }", "set {i} 9; b: inc {x}; dec {i}; jump 0 @b; end");
  golden("int i, x; for(i=0;i<0;i++) x++;",
         "clear {i}; c: pushv {i}; push 0; oper <; if 0 @out; inc {x}; inc {i}; jump 0 @c; out: end");
  golden("int i, x; for(i=0;i<4;i+=2) x++;",
         "clear {i}; c: pushv {i}; push 4; oper <; if 0 @out; inc {x}; pushv {i}; push 2; oper +; pop {i}; jump 0 @c; "
         "out: end");
}

TEST_F(ccstmt, Stores) {
  golden("x=\"abc\";", "settext \"abc\" {x}; end");
  golden("x=\"abc\"; y=x;", "settext \"abc\" {x}; copy2 {y} {x}; end");
  golden("x=0; y=70000; z=x*2;", "clear {x}; set {y} 70000; pushv {x}; push 2; oper *; pop {z}; end");
  golden("x=display.xs;", "getm {x} 1.0; end");
  golden("x+=2; x*=x; x--;", "pushv {x}; push 2; oper +; pop {x}; pushv {x}; pushv {x}; oper *; pop {x}; dec {x}; end");
  golden("display.x=5; display.y=70000; display.xs=q; display.title=\"t\"; display.ys=display.xs;",
         "setmk 5 1.4; setm 1.5 70000; setmv2 {q} 1.0; setmtext \"t\" 1.2; setmm 1.1 1.0; end");
  golden("display.x+=2; display.x++; display.y--;", "pushm 1.4; push 2; oper +; popm 1.4; incm 1.4; decm 1.5; end");
  golden("var v[2]; v[1]=\"t\";", "vararray {v} 2; setidx0 1; setvatext \"t\" {v}; end");
}

TEST_F(ccstmt, Calls) {
  // Arguments go into the members by position or by name, then the method.
  golden("object o(4,5);", "declobj 2 2.151; settype 2 6.110; setmk 4 2.0; setmk 5 2.1; call 0 2.2; end");
  golden("framesleep(3);", "setmk 3 0.0; call0 0; end");
  golden("display.setpos(x=1, 2);", "setmk 1 1.4; setmk 2 1.0; call 2 1.1; end");
  golden("rect rs[2]; rs[1].init(7);", "declarr 14 2.25 2; setidx0 1; setmidxk 7 2.0; callidx 0 2.14; end");
  golden("printf(\"%d %s\", n, display.title);", "ptext \"%d %s\" 0; pvar {n} 1; pmember 2 1.2; builtin 1; end");
  golden("int a[3]; printf(\"%d\", a[1]+1);",
         "intarray {a} 3; ptext \"%d\" 0; push 1; pusharr {a}; push 1; oper +; popp 1; builtin 1; end");
}

// A subroutine's body is compiled at its first call, behind a jump; every
// call then only stores the arguments and calls it.
TEST_F(ccstmt, Subroutines) {
  golden("int q; function f(p) { q=p; } f(1); f(2);",
         "set {p} 1; jump 0 @after; body: copy2 {q} {p}; ret; after: gosub @body; set {p} 2; gosub @body; end");
  golden("function f() { } x=1;", "set {x} 1; end");
  reset();
  ASSERT_TRUE(compile("int r; function f(p) { r=r+p; } function g(p) { f(p*2); } f(1); g(3); g(4);")) << error();
  run();
  EXPECT_EQ(global("r"), 1 + 6 + 8);
}

TEST_F(ccstmt, ProgramsAndCallbacks) {
  golden("program p(a) { b=a; } p.start(3);",
         "program 0 @after; copy2 {b} {a}; progend; after: set {a} 3; start 0; end");
  golden("callback cb(code, x) { y=code; } z=1;",
         "callback 1 {code} {x}; jump 1 @after; copy2 {y} {code}; return; after: set {z} 1; end");
  golden("callback a() { } callback b(c) { }",
         "callback 1; jump 1 @a; return; a: callback 2 {c}; jump 1 @b; return; b: end");
  // Program names reach into the program's scope.
  reset();
  ASSERT_TRUE(compile("program p(a) { } p.a=5;")) << error();
  EXPECT_EQ(words(programstart()), cctest_asm(&ctx, "program 0 @after; progend; after: set {a} 5; end"));
}

// The data follows the program's end; op 139 names it by its absolute
// position (hence whole programs here).
TEST_F(ccstmt, ConstantData) {
  ASSERT_TRUE(compile("const k[]={1,0x10,-2,}; x=k[1];", false)) << error();
  EXPECT_EQ(
      words(),
      cctest_asm(&ctx, "varmem 16; constarr {k} @data 3; push 1; pushconst {k}; pop {x}; end; data: word 1 16 -2"));
  run();
  EXPECT_EQ(global("x"), 16);
  reset();
  ASSERT_TRUE(compile("const k[]={5,6,}; x=\"\";", false)) << error();
  EXPECT_EQ(words(), cctest_asm(&ctx, "varmem 16; constarr {k} @d 2; settext \"\" {x}; end; d: word 5 6"));
  reset();
  ASSERT_TRUE(compile("builtinclass C { m; } C o; const k[]={5,6,}; o.m=k;", false)) << error();
  EXPECT_EQ(words(),
            cctest_asm(&ctx, "varmem 16; declobj 0 0.1; constarr {k} @d 2; setmconst {k} 0.0; end; d: word 5 6"));
}

TEST_F(ccstmt, Labels) {
  ASSERT_TRUE(compile("x=1; label here; namespace n; label there;")) << error();
  EXPECT_EQ(ctx.cc->labelcount, 0u) << "the label table goes with the compilation";
}

}  // namespace
