// The language's own cases: what is accepted (by the runtime's hosts, and by
// strict mode, which the build uses) and what the program's variables hold
// after it ran on the VM.
#include <gtest/gtest.h>

#include "support/cctest.h"

namespace {

class cclang : public cctest {};

struct langcase {
  const char* source;
  bool lax;     // compiles as the runtime's hosts compile
  bool strict;  // compiles in strict mode
  std::vector<std::pair<const char*, i32>> values;
};

TEST_F(cclang, Cases) {
  const langcase cases[] = {
      // ++ is a statement; inside a term it is dropped (and reported).
      {"y=2; x=y++;", true, false, {{"x", 2}, {"y", 2}}},
      {"y=2; y++; x=y;", true, true, {{"x", 3}}},
      // Blanks next to brackets outside parentheses are refused.
      {"int a[2]; a [1]=2;", false, false, {}},
      {"int a[2]; x=a[ 1 ];", false, false, {}},
      {"int a[2]; a[1]=2; x=f(a [1]);", true, false, {}},
      // A constant list ends with a comma.
      {"const k[]={1,2,3};", false, false, {}},
      {"const k[]={1,2,3,}; x=k[2];", true, true, {{"x", 3}}},
      // Character constants in case labels and inside parentheses only.
      {"c=97; switch(c) { case 'a': r=1; }", true, true, {{"r", 1}}},
      {"x=('a'+1);", true, true, {{"x", 98}}},
      {"x='a';", false, false, {}},
      // There is no return statement: it is reported and skipped.
      {"x=1; return 5; y=2;", true, false, {{"x", 1}, {"y", 2}}},
      // A case label is its leading decimal digits: 0x10 and X label 0.
      {"a=0; r=0; switch(a) { case 0x10: r=16; }", true, true, {{"r", 16}}},
      {"a=0; r=0; switch(a) { case X: r=5; }", true, true, {{"r", 5}}},
      {"a=0-1; r=0; switch(a) { case -1: r=7; }", true, true, {{"r", 7}}},
      // Names are case-sensitive; numbers continue through a-f.
      {"a=1; A=2; x=a*10+A;", true, true, {{"x", 12}}},
      {"x=12ab+1;", true, true, {{"x", 13}}},
      {"x=0x1fF;", true, true, {{"x", 511}}},
      // Comments where a statement or operand may begin, not after a name.
      {"x=2; /* c */ y=x /* c */;", false, false, {}},
      {"x= /* c */ 3; // end\ny=x;", true, true, {{"y", 3}}},
      // An unfinished last statement is refused, never a store from an empty stack.
      {"x=1; y=", false, false, {}},
      {"x=1; y", true, true, {{"x", 1}}},
      // Declarations.
      {"int a, b[4], c; b[3]=7; x=b[3];", true, true, {{"x", 7}}},
      {"short s; char c; x=1;", true, true, {{"x", 1}}},
      {"a, b, c; b=4;", true, true, {{"b", 4}}},
      // Statement forms.
      {"x=7; x/=2; x-=1; x|=8; x&=12;", true, true, {{"x", 8}}},
      {"x=5; x%=2;", true, false, {}},
      {"x=5; if(x>3) y=1; else y=2; while(x) x--;", true, true, {{"y", 1}, {"x", 0}}},
  };
  for (const langcase& c : cases) {
    reset();
    bool lax = compile(c.source, true, false);
    EXPECT_EQ(lax, c.lax) << c.source << "\n" << error();
    if (lax) {
      run();
      EXPECT_FALSE(ctx.faulted) << c.source << "\n" << log;
      for (const auto& v : c.values) EXPECT_EQ(global(v.first), v.second) << c.source << " " << v.first;
    }
    reset();
    EXPECT_EQ(compile(c.source, true, true), c.strict) << c.source << "\n" << error();
  }
}

TEST_F(cclang, NamespacesSeparateNames) {
  ASSERT_TRUE(compile("namespace ns; nv=1; namespace; nv=2;")) << error();
  run();
  EXPECT_EQ(global("nsnv"), 1);
  EXPECT_EQ(global("nv"), 2);
}

TEST_F(cclang, ObjectArgumentsThenFirstMethod) {
  ASSERT_TRUE(compile("object o(4,5);")) << error();
  std::vector<u32> calls;
  EXPECT_EQ(words(programstart()),
            vmasm("declobj 2 2.151; settype 2 6.110; setmk 4 2.0; setmk 5 2.1; call 0 2.2; end"));
  run();
  EXPECT_EQ(ctx.objects[2]->members[0].value, 4);
  EXPECT_EQ(ctx.objects[2]->members[1].value, 5);
}

TEST_F(cclang, ScriptClasses) {
  ASSERT_TRUE(
      compile("class counter {\n int n, step;\n n=100;\n add(k) {\n n=n+k*step;\n }\n}\n"
              "counter c(5, 2);\nc.add(3);\nc.add(4);\nx=c.n;\nc.step=10;\nc.add(1);\ny=c.n;"))
      << error();
  run();
  EXPECT_EQ(global("x"), 100 + 3 * 2 + 4 * 2);
  EXPECT_EQ(global("y"), 114 + 10);
}

}  // namespace
