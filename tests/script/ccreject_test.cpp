// Every compile error decided for the compiler: constructs that the VM would
// run otherwise than the source says, the limits of the language, recursion,
// what a for-loop head may not hold, and the lines that strict mode refuses.
// Each with its message and the source line it names.
#include <gtest/gtest.h>

#include "support/cctest.h"

namespace {

class ccreject : public cctest {};

std::string nested(const char* open, const char* close, int n) {
  std::string s;
  for (int i = 0; i < n; i++) s += open;
  for (int i = 0; i < n; i++) s += close;
  return s;
}

TEST_F(ccreject, Table) {
  std::string breaks = "while(1) {\n";
  for (int i = 0; i < 33; i++) breaks += "break;\n";
  breaks += "}";
  std::string args = "rect r(";
  for (int i = 0; i < 26; i++) args += std::string(i > 0 ? "," : "") + "1";
  args += ");";
  const std::pair<std::string, std::string> cases[] = {
      // Constructs refused rather than compiled into what the VM does otherwise.
      {"x=1;\nint m[2][3];", "2: two-dimensional int arrays are not supported: m"},
      {"x=1;\nobject o[2][2];", "2: two-dimensional object arrays are not supported"},
      {"object o;\nx=o.bitmap[1][2];", "2: an element of a two-dimensional member as a value"},
      {"var v[2];\nx=v;", "2: the var array v as a value"},
      {"const k[]={1,};\nx=k;", "2: not supported: a constant array as a value"},
      {"const k[]={1,};\nk[0]=2;", "2: the constant array k cannot be written"},
      {"var v[2];\nv[0]=5;", "2: only texts can be stored into the var array v"},
      {"var v[2];\nv[0]++;", "2: only texts can be stored into the var array v"},
      {"object o;\nx=o;", "2: not supported: an object as a value"},
      {"rect rs[2];\nx=rs[1];", "2: not supported: an object array element as a value"},
      {"int a[2];\nstrcpy(s, a[1]);", "2: a number where a text is read"},
      {"int a[2];\nx=a[1][0];", "2: an array variable takes one index"},
      {"int a[2];\na[1][0]=1;", "2: a takes one index"},
      {"object o;\no.x[1]=2;", "2: elements of the member x cannot be stored"},
      {"a=1;\nswitch(a) {\ndefault: b=1;\ncase 1: b=2;\n}", "4: default: before a later case"},
      {"a=1;\nswitch(a) {\ndefault: b=1;\ndefault: b=2;\n}", "4: a second default:"},
      {"a=1;\nswitch(a) {\ncase 1 b=2;\n}", "3: a label without its colon: case 1 b=2"},
      {"a=1;\nswitch(a) {\nb=1;\ncase 1: b=2;\n}", "3: a statement before the first case of a switch"},
      // Subroutines cannot recurse: the VM keeps no frames.
      {"function f(n) {\nf(n);\n}\nf(1);", "2: f calls itself: subroutines cannot recurse"},
      {"function f() {\ng();\n}\nfunction g() {\nf();\n}\nf();", "5: f calls itself: subroutines cannot recurse"},
      {"function f() { }\nfunction f() { }", "2: the function f is declared twice"},
      {"function f(a) { }\nf(1,2);", "2: more arguments than f has parameters"},
      // Absolute positions do not survive a for-loop head's scratch code.
      {"function f() { }\nfor(f();;) { break; }", "2: the first call of f in a for-loop head"},
      {"x=1;\nfor(object o;;) { break; }", "2: a declaration in a for-loop head"},
      {"x=1;\nfor(i=0;i<3) { }", "2: a for-loop head needs three parts"},
      // Limits of the language.
      {"x=1;\n" + nested("{", "}", 65), "2: more than 64 nested blocks"},
      {"x=1;\n" + nested("while(1) {", "}", 33), "2: more than 32 nested loops"},
      {"x=1;\n" + breaks, "35: more than 32 breaks in one loop"},
      {"namespace " + std::string(40, 'n') + ";\n" + std::string(30, 'v') + "=1;",
       "2: name longer than 63 characters: " + std::string(40, 'n')},
      {"x=1;\nint a[70000];", "2: array size over 65535"},
      {"x=1;\n" + args, "2: more arguments than rect has members"},
      // Malformed statements.
      {"x=1;\ny=", "2: a value is missing"},
      {"x=1;\nif() x=2;", "2: a condition is missing"},
      {"x=1;\nelse x=2;", "2: else without its if"},
      {"x=1;\nbreak;", "2: break outside a loop or switch"},
      {"x=1;\ncase 1: x=2;", "2: case outside a switch"},
      {"object o;\no.nothing=1;", "2: no member nothing in class object"},
      {"object o;\no.nothing();", "2: no method nothing in class object"},
      {"object o;\nx=o.nothing;", "2: no member nothing in class object"},
      {"callback a() {\ncallback b() { }\n}", "2: a callback inside a callback"},
      {"callback a() {\nprogram b() { }\n}", "2: a program inside a callback"},
      {"callback a() {\nfunction b() { }\n}", "2: a function inside a callback"},
      {"x=1;\ncallback a(b,c,d,e) { }", "2: a callback takes at most 3 parameters"},
      {"x=1;\nprogram p(1) { }", "2: a parameter needs a name: 1"},
      // Lines that strict mode refuses (the runtime's hosts log them and go on).
      {"x=1;\nx==5;", "2: var1: x==5;"},
      {"object o;\no=5;", "2: obj: o=5;"},
      {"x=1;\nconst k=5;", "2: const?? k=5;"},
      {"x=1;\nstrlen=1;", "2: 7: strlen=1;"},
      {"x=1;\nint q[2][2][2];", "2: arrlevels 3"},
      {"x=1;\nvar v[2][2];", "2: arrlevels varvar 2"},
      {"x=1;\nint a-b;", "2: name?? a-b"},
      {"x=1;\nbuiltinclass C {\nbyte b[][];\n}", "3: byte array level 2!!"},
      {"x=1;\nbuiltinclass C {\nfloat f;\n}", "3: declare var with space:float f"},
      {"x=1;\nbuiltinclass C {\nfloat f[];\n}", "3: declare array???:float f[]"},
      {"x=1;\nconst k[]={1,z,};", "2: const?? z"},
      {"x=1;\ny=\"a\"+1;", "2: text after a string literal"},
      {"x=1;\ny=x<>1;", "2: operator pair dropped: x<>1"},
      {"x=1;\ny=random(x && 1);", "2: && or || inside parentheses: random(x&&1)"},
      {"x=1;\ny=getms+1;", "2: call without its parenthesis: getms+1"},
      {"x=1;\ny=display.nothing(1);", "2: error finding classfct c=1 display.nothing(1)"},
      {"x=1;\ny=(x+1)+;", "2: malformed expression: (x+1)+"},
  };
  for (const auto& c : cases) {
    reset();
    EXPECT_FALSE(compile(c.first)) << c.first;
    EXPECT_EQ(error(), c.second) << c.first;
  }
}

TEST_F(ccreject, TooManyVariables) {
  std::string src;
  for (int i = 0; i <= 32752 - 12; i++) src += "v" + std::to_string(i) + "=1;\n";
  EXPECT_FALSE(compile(src));
  EXPECT_EQ(error(), "32741: too many variables");
}

}  // namespace
