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
      // ++ is a statement; a store of v++ takes v, then steps it, as C.
      {"y=2; x=y++;", true, true, {{"x", 2}, {"y", 3}}},
      {"y=2; x=y--;", true, true, {{"x", 2}, {"y", 1}}},
      // Inside another term it is dropped (and reported).
      {"y=2; x=y++ + 1;", true, false, {{"x", 3}, {"y", 2}}},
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
      // Comments are blanks wherever C allows them, after a name too.
      {"x=2; /* c */ y=x /* c */;", true, true, {{"y", 2}}},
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

// Words the language lacks are refused in strict mode with the word and its
// line; the runtime's hosts declare the name as they always did and log the
// statement, the word in the line.
TEST_F(cclang, WordsTheLanguageLacks) {
  struct wordcase {
    const char* source;
    const char* error;
    const char* logline;
    const char* var;  // its value after a lax run; nullptr: the run would not end
    i32 value;
  };
  const wordcase cases[] = {
      // The block runs once; the while after it is skipped.
      {"i=0;\ndo { i++; } while (i < 5);", "2: unknown word do", "unknown word do: do\n", "i", 1},
      // There is no return: the rest of the body runs.
      {"x=0;\nfunction f() {\nx=1;\nreturn;\nx=2;\n}\nf();", "4: unknown word return", "unknown word return: return;\n",
       "x", 2},
      // There is no continue: the loop goes with it, never run otherwise
      // than written.
      {"s=0;\nfor(i=0;i<10;i++) {\nif(i==3) {\ncontinue;\n}\ns+=i;\n}", "4: unknown word continue",
       "unknown word continue: continue;\n", "s", 0},
      {"x=1;\ngoto end;", "2: unknown word goto", "var1: goto end;\n", "x", 1},
      {"x=1;\nundeclared(x);", "2: unknown word undeclared", "var1: undeclared(x);\n", "x", 1},
  };
  for (const wordcase& c : cases) {
    reset();
    EXPECT_FALSE(compile(c.source)) << c.source;
    EXPECT_EQ(error(), c.error) << c.source;
    reset();
    ASSERT_TRUE(compile(c.source, true, false)) << c.source << "\n" << error();
    EXPECT_NE(log.find(c.logline), std::string::npos) << c.source << "\n" << log;
    if (c.var == nullptr) continue;
    run();
    EXPECT_FALSE(ctx.faulted) << c.source;
    EXPECT_EQ(global(c.var), c.value) << c.source;
  }
  // A declared variable alone is a statement that does nothing; a new name
  // alone declares it, as a list of new names does (a script class's text
  // field too).
  reset();
  EXPECT_TRUE(compile("x=1;\nx;\na, b;\nb=2;")) << error();
  const char* declarations[] = {
      "name;\nname=\"ab\";\nq=strlen(name);",
      "name, other;\nname=\"ab\";\nq=strlen(name);",
      "class box {\nname;\nname=\"ab\";\n}\nbox b();\nq=strlen(b.name);",
  };
  for (const char* d : declarations) {
    for (bool strict : {true, false}) {
      reset();
      if (!compile(d, true, strict)) {
        ADD_FAILURE() << d << "\n" << error();
        continue;
      }
      EXPECT_EQ(log, "") << d;
      run();
      EXPECT_EQ(global("q"), 2) << d;
    }
  }
  // A word the language lacks is reported on its own line, though what
  // follows it comes on the next.
  reset();
  EXPECT_FALSE(compile("i=0;\ndo\n{\ni++;\n} while (i < 5);"));
  EXPECT_EQ(error(), "2: unknown word do");
}

// Operators as written: blanks are gone before the compiler reads a term, so
// y - -2 arrives as y--2, which is a minus and a sign, as y-+2 and y*-2 are.
// ++ and -- are statements: a store of v++ or v-- takes v and then steps it,
// as C does; inside another term they are reported and dropped.
TEST_F(cclang, OperatorsAsWritten) {
  const std::pair<const char*, i32> values[] = {
      {"x = y - -2;", 9}, {"x = y--2;", 9},      {"x = y + +2;", 9},   {"x = y - - y;", 14},
      {"x = y++2;", 9},   {"x = 2 - -y*3;", 23}, {"x = (y)--(2);", 9}, {"x = - -y;", 7},
  };
  for (const auto& c : values) {
    for (bool strict : {true, false}) {
      reset();
      if (!compile(std::string("y=7;\n") + c.first, true, strict)) {
        ADD_FAILURE() << c.first << "\n" << error();
        continue;
      }
      run();
      EXPECT_EQ(global("x"), c.second) << c.first;
    }
  }
  const std::pair<const char*, i32> steps[] = {{"x = y++;", 8}, {"x = y--;", 6}, {"x = y++ ;", 8}};
  for (const auto& c : steps) {
    for (bool strict : {true, false}) {
      reset();
      if (!compile(std::string("y=7;\n") + c.first, true, strict)) {
        ADD_FAILURE() << c.first << "\n" << error();
        continue;
      }
      EXPECT_EQ(log, "") << c.first;
      run();
      EXPECT_EQ(global("x"), 7) << c.first;
      EXPECT_EQ(global("y"), c.second) << c.first;
    }
  }
  struct dropped {
    const char* source;
    const char* error;
    i32 x;  // after a lax run
  };
  const dropped increments[] = {
      {"x = 1 + y++;", "2: ++ and -- are statements, not operators: 1+y++", 8},
      {"x = 7; y = y++;", "2: ++ and -- are statements, not operators: y++", 7},
  };
  for (const dropped& c : increments) {
    reset();
    EXPECT_FALSE(compile(std::string("y=7;\n") + c.source)) << c.source;
    EXPECT_EQ(error(), c.error) << c.source;
    reset();
    if (!compile(std::string("y=7;\n") + c.source, true, false)) {
      ADD_FAILURE() << c.source << "\n" << error();
      continue;
    }
    EXPECT_NE(log.find(c.error + 3), std::string::npos) << log;
    run();
    EXPECT_EQ(global("x"), c.x) << c.source;
    EXPECT_EQ(global("y"), 7) << c.source;
  }
  // ++ and -- end their statement: what follows them is reported; the
  // runtime's hosts still take the step, except in a loop's head, where the
  // whole loop is skipped.
  const dropped trailing[] = {
      {"x = 0; y++ 5;", "2: text after ++ or --: y++5", 0},
      {"for (x = 0; x < 3; x++, y++) {\n}", "2: text after ++ or --: x++,y++", 0},
      {"object o;\no.p1 = 4;\no.p1--y;\nx = o.p1;", "4: text after ++ or --: o.p1--y", 3},
  };
  for (const dropped& c : trailing) {
    reset();
    EXPECT_FALSE(compile(std::string("y=7;\n") + c.source)) << c.source;
    EXPECT_EQ(error(), c.error) << c.source;
    reset();
    ASSERT_TRUE(compile(std::string("y=7;\n") + c.source, true, false)) << c.source << "\n" << error();
    EXPECT_NE(log.find(c.error + 3), std::string::npos) << log;
    run();
    EXPECT_EQ(global("x"), c.x) << c.source;
  }
}

// Statements that passed the term check but compiled into code the VM's
// verifier refuses, that compiled something other than they say, or that
// pass a builtin what it cannot take: strict mode refuses each with its
// line; the runtime's hosts skip it with one log line, and the loop around
// it with a second, so that the loop never runs without it.
TEST_F(cclang, StatementsRefusedWithTheirLine) {
  struct refused {
    const char* statement;
    const char* why;
    const char* printed;  // after a lax run: x, f, g, h and s
  };
  const refused cases[] = {
      {"switch (x) { x = 2; }", "a statement before the first case of a switch", "1 5 5 5 ab|"},
      {"switch (x) { if (x) { x = 3; } case 1: x = 4; }", "a statement before the first case of a switch",
       "1 5 5 5 ab|"},
      {"f = (1-, f);", "malformed expression: (1-,f)", "1 5 5 5 ab|"},
      {"f = (&0-2;4-1)/(0-1);", "malformed expression: (&0-2;4-1)/(0-1)", "1 5 5 5 ab|"},
      {"f = (,2);", "malformed expression: (,2)", "1 5 5 5 ab|"},
      {"g = (2,);", "malformed expression: (2,)", "1 5 5 5 ab|"},
      {"h = (2;);", "malformed expression: (2;)", "1 5 5 5 ab|"},
      {"x = y!;", "malformed expression: y!", "1 5 5 5 ab|"},
      {"strcpy(1+1, \"cd\");", "the destination is no variable", "1 5 5 5 ab|"},
      {"strcpy(k[1], \"cd\");", "the destination is no variable", "1 5 5 5 ab|"},
      {"addchar(k[0], 66);", "the destination is no variable", "1 5 5 5 ab|"},
      {"strcpy(s, 5);", "a number where a text is read", "1 5 5 5 ab|"},
      {"strcat(s, k[1]);", "a number where a text is read", "1 5 5 5 ab|"},
      {"addchar(s, \"c\");", "a text where a number is read", "1 5 5 5 ab|"},
      {"addchar(s);", "addchar takes 2 arguments", "1 5 5 5 ab|"},
      {"substring(s, s, 0, 1, 2);", "substring takes 3 to 4 arguments", "1 5 5 5 ab|"},
  };
  for (const refused& c : cases) {
    std::string source = std::string("int k[2]; x=1; y=7; f=5; g=5; h=5; s=\"ab\";\nfor(i=0;i<100;i++) {\n") +
                         c.statement +
                         "\n}\nprintf(\"%d \", x); printf(\"%d \", f); printf(\"%d \", g); printf(\"%d \", h);\n"
                         "printf(\"%s|\", s);";
    SCOPED_TRACE(source);
    reset();
    EXPECT_FALSE(compile(source));
    EXPECT_EQ(error(), std::string("3: ") + c.why);
    reset();
    if (!compile(source, true, false)) {
      ADD_FAILURE() << error();
      continue;
    }
    size_t at = log.find(std::string("statement skipped (") + c.why + "): ");
    EXPECT_NE(at, std::string::npos) << log;
    std::string loop =
        "source:2: statement skipped (a statement of its body was not compiled as written): for(i=0;i<100;i++)\n";
    at = log.find(loop, at + 1);
    EXPECT_NE(at, std::string::npos) << log;
    if (at != std::string::npos) {
      EXPECT_EQ(log.find("statement skipped", at + loop.size()), std::string::npos) << log;
    }
    EXPECT_EQ(run(), c.printed);
    EXPECT_FALSE(ctx.faulted) << log;
    EXPECT_EQ(global("i"), 0);
  }
}

// A builtin reads an argument through the variable it refers to only when
// one was passed in this statement: a constant or an expression (an array
// element too) gives its own value, never that of a variable an earlier
// statement passed.
TEST_F(cclang, BuiltinArgumentsOfThisStatement) {
  ASSERT_TRUE(
      compile("int ch, e[3];\nvar tv[2];\n"
              "s = \"abc\";\nch = 100;\naddchar(s, ch);\n"
              "t = \"xyz\";\naddchar(t, 66);\n"
              "u = \"\";\naddchar(u, 65);\n"
              "v = \"\";\nfor(i=0;i<3;i++) {\naddchar(v, 97 + i);\n}\n"
              "a = \"xy\";\nstrcpy(b, a);\nn = 5;\nc = \"c\";\nstrcpy(c, n);\nstrcat(c, n);\n"
              "e[0] = 1;\ne[1] = 67;\nw = \"ab\";\naddchar(w, ch);\naddchar(w, e[1]);\nsetchar(w, e[0], e[1]);\n"
              "sprintf(x, \"%d\", e[1]);\ntv[1] = \"pq\";\nstrcpy(y, tv[1]);\n"
              "printf(\"%s|\", s); printf(\"%s|\", t); printf(\"%s|\", u); printf(\"%s|\", v);\n"
              "printf(\"%s|\", b); printf(\"%s|\", c); printf(\"%s|\", w); printf(\"%s|\", x); printf(\"%s|\", y);"))
      << error();
  EXPECT_EQ(run(), "abcd|xyzB|A|abc|xy|c|aCdC|67|pq|");
}

// An empty argument would move the ones after it a place: strict mode
// refuses it with its line; the runtime's hosts skip the statement with its
// line and the statement as written, and a subroutine whose first call was
// skipped still runs at its next.
TEST_F(cclang, EmptyArguments) {
  struct emptyarg {
    const char* source;
    const char* error;
    const char* skipped;  // the lax log line
    const char* printed;  // after a lax run
  };
  const emptyarg cases[] = {
      {"t = \"x\";\naddchar(t, , 66);\nprintf(\"%s\", t);", "2: an empty argument: (t,,66)",
       "source:2: statement skipped (an empty argument: (t,,66)): addchar(t, , 66);\n", "x"},
      {"printf(\"%d %d|\", , 5);", "1: an empty argument: (\"%d %d|\",,5)",
       "source:1: statement skipped (an empty argument: (\"%d %d|\",,5)): printf(\"%d %d|\", , 5);\n", ""},
      {"object ob;\nob.load(1,,2);\nprintf(\"%d \", ob.p1); printf(\"%d\", ob.p2);", "2: an empty argument: (1,,2)",
       "source:2: statement skipped (an empty argument: (1,,2)): ob.load(1,,2);\n", "0 0"},
      {"x = 0;\nfunction fn(p, q) {\nx = x * 10 + p - q;\n}\nfn(1,,2);\nfn(5, 2);\nprintf(\"%d\", x);",
       "5: an empty argument: (1,,2)", "source:5: statement skipped (an empty argument: (1,,2)): fn(1,,2);\n", "3"},
      {"x = 0;\nfunction fa(p, q) {\nx = p;\n}\nfa(1,);\nprintf(\"%d\", x);", "5: an empty argument: (1,)",
       "source:5: statement skipped (an empty argument: (1,)): fa(1,);\n", "0"},
      {"class cz {\nint y;\nrun(q) {\ny = q;\n}\n}\ncz k();\nk.run(,4);\nprintf(\"%d\", k.y);",
       "8: an empty argument: (,4)", "source:8: statement skipped (an empty argument: (,4)): k.run(,4);\n", "0"},
  };
  for (const emptyarg& c : cases) {
    reset();
    EXPECT_FALSE(compile(c.source)) << c.source;
    EXPECT_EQ(error(), c.error) << c.source;
    reset();
    ASSERT_TRUE(compile(c.source, true, false)) << c.source << "\n" << error();
    EXPECT_NE(log.find(c.skipped), std::string::npos) << log;
    EXPECT_EQ(run(), c.printed) << c.source;
  }
}
// A loop whose head strict mode refuses is skipped whole by the runtime's
// hosts, never run without the part they could not take (without its step
// it would never end); a statement ++x that is no x++ says what it is. The skip line names
// the line and shows the statement as it was written.
TEST_F(cclang, LoopHeadsEndOrAreSkipped) {
  struct loopcase {
    const char* source;  // after "z = 0;\n"; "after" is set when the program ends
    const char* error;
    const char* logged;  // the whole lax log
    i32 z;               // after the lax run
  };
  const loopcase cases[] = {
      {"for (i = 0; i < 3; ++(i)) { z = z + 1; }", "2: ++ and -- come after their variable: ++(i)",
       "source:2: statement skipped (++ and -- come after their variable: ++(i)): for (i = 0; i < 3; ++(i))\n", 0},
      {"for (i = 0; i < 3; i+) { z = z + 1; }", "2: var2: i+",
       "source:2: statement skipped (var2: i+): for (i = 0; i < 3; i+)\n", 0},
      {"for (i = 0; i < 3; i++, z++) { z = z + 1; }", "2: text after ++ or --: i++,z++",
       "source:2: statement skipped (text after ++ or --: i++,z++): for (i = 0; i < 3; i++, z++)\n", 0},
      {"for (++i + 1; i < 3; i++) { z = z + 1; }", "2: ++ and -- come after their variable: ++i+1",
       "source:2: statement skipped (++ and -- come after their variable: ++i+1): for (++i + 1; i < 3; i++)\n", 0},
      {"for (i = 0; i++ < 3; i++) { z = z + 1; }", "2: ++ and -- are statements, not operators: i++<3",
       "source:2: statement skipped (++ and -- are statements, not operators: i++<3): for (i = 0; i++ < 3; i++)\n", 0},
      {"i = 0;\nwhile (i++ < 3) { z = z + 1; }", "3: ++ and -- are statements, not operators: i++<3",
       "source:3: statement skipped (++ and -- are statements, not operators: i++<3): while (i++ < 3)\n", 0},
      {"i = 0;\nwhile ((i < 3 && z < 9)) { z = z + 1; i++; }", "3: && or || inside parentheses: (i<3&&z<9)",
       "source:3: statement skipped (&& or || inside parentheses: (i<3&&z<9)): while ((i < 3 && z < 9))\n", 0},
      {"for (i = 0; i < 3 +; i++) { z = z + 1; }", "2: malformed expression: i<3+",
       "source:2: statement skipped (malformed expression: i<3+): for (i = 0; i < 3 +; i++)\n", 0},
      // A head over two lines is named by its first.
      {"for (i = 0; i < 3;\n     i+) {\nz = z + 1;\n}", "2: var2: i+",
       "source:2: statement skipped (var2: i+): for (i = 0; i < 3;      i+)\n", 0},
      {"function f() {\nfor (i = 0; i < 3; i+) {\nz = z + 1;\n}\n}\nf();", "3: var2: i+",
       "source:3: statement skipped (var2: i+): for (i = 0; i < 3; i+)\n", 0},
      // Inside a loop's body the statement goes, and the loop with it.
      {"for (i = 0; i < 3; i++) {\n  ++(z);\n  z = z + 2;\n}", "3: ++ and -- come after their variable: ++(z)",
       "source:3: statement skipped (++ and -- come after their variable: ++(z)): ++(z);\n"
       "source:2: statement skipped (a statement of its body was not compiled as written): for (i = 0; i < 3; i++)\n",
       0},
      // There is no do: its block runs once, the while after it never (with
      // an empty body it would never end).
      {"i = 0;\ndo\n{\n  i++;\n  z = z + 1;\n} while (i < 5);", "3: unknown word do",
       "source:3: unknown word do: do\n"
       "source:7: statement skipped (the while of a do, which the language lacks): while (i < 5)\n",
       1},
      {"--z + 1;", "2: ++ and -- come after their variable: --z+1",
       "source:2: statement skipped (++ and -- come after their variable: --z+1): --z + 1;\n", 0},
  };
  for (const loopcase& c : cases) {
    std::string source = std::string("z = 0;\n") + c.source + "\nafter = 1;";
    SCOPED_TRACE(source);
    reset();
    EXPECT_FALSE(compile(source));
    EXPECT_EQ(error(), c.error);
    reset();
    if (!compile(source, true, false)) {
      ADD_FAILURE() << error();
      continue;
    }
    EXPECT_EQ(log, c.logged);
    // Bounded, so that a loop that would never end fails here.
    ctx.jumplimit = 10000;
    run();
    EXPECT_FALSE(ctx.faulted) << log;
    EXPECT_EQ(global("after"), 1);
    EXPECT_EQ(global("z"), c.z);
  }
}

// Programs that end when read as C, in both modes: each ends with C's
// result, or its loop is skipped with its line (strict mode refuses it with
// the line). A jump limit turns a loop that would never end into a failure.
// A label's statement whatever it begins with, a comment after a label, and
// every statement inside a loop body that lax mode cannot take as written.
TEST_F(cclang, ProgramsEndAsCOrAreSkipped) {
  struct endcase {
    const char* source;  // after "z = 0;\n"
    i32 z;               // C's result
    const char* error;   // strict mode's; "" when it compiles as C
    const char* logged;  // the whole lax log; "" when it compiles as C
  };
  // A switch in a loop whose first label's statement (%) must run: lost, the
  // result differs or the loop never ends.
#define LABELED(first) \
  "i = 0;\nwhile (i < 3) {\nswitch (i) {\ncase 0: " first "\ni++;\nbreak;\ndefault:\ni++;\nz = z + 10;\nbreak;\n}\n}"
#define SKIPPEDWHILE \
  "source:3: statement skipped (a statement of its body was not compiled as written): while (i < 3)\n"
  const endcase cases[] = {
      {LABELED("z = z + 1;"), 21, "", ""},
      {LABELED("++z;"), 21, "", ""},
      {LABELED("--z;"), 19, "", ""},
      {LABELED("_k = 4; z = z + _k;"), 24, "", ""},
      {LABELED("{ z = z + 1; }"), 21, "", ""},
      {LABELED("; z = z + 1;"), 21, "", ""},
      {LABELED("// a note\nz = z + 1;"), 21, "", ""},
      {LABELED("/* a note */ z = z + 1;"), 21, "", ""},
      {LABELED("/* a note */\n++z;"), 21, "", ""},
      {LABELED("5; z = z + 1;"), 21, "5: name?? 5", "source:5: name?? 5\n" SKIPPEDWHILE},
      {LABELED("(z) = z + 1;"), 21, "5: 0: (z)=z+1;", "source:5: 0: (z)=z+1;\n" SKIPPEDWHILE},
      {LABELED("\"s\"; z = z + 1;"), 21, "5: name?? \"s\"", "source:5: name?? \"s\"\n" SKIPPEDWHILE},
      {LABELED("!z; z = z + 1;"), 21, "5: 0: !z;", "source:5: 0: !z;\n" SKIPPEDWHILE},
      // Case labels step the loop themselves.
      {"i = 0;\nwhile (i < 3) {\nswitch (i) {\ncase 0: ++i; break;\ncase 1: // one\n++i; break;\n"
       "default: /* two */ ++i; z = 5;\n}\n}",
       5, "", ""},
      // Steps written as C writes them.
      {"i = 0;\nwhile (i < 3) {\n++i;\nz = z + 1;\n}", 3, "", ""},
      {"i = 3;\nwhile (i > 0) {\n--i;\nz = z + 1;\n}", 3, "", ""},
      {"i = 0;\nwhile (i < 3) {\nx = i++;\nz = z + x;\n}", 3, "", ""},
      {"i = 3;\nwhile (i > 0) {\nx = i--;\nz = z + x;\n}", 6, "", ""},
      {"for (i = 0; i < 3; ++i) {\nz = z + 1;\n}", 3, "", ""},
      {"int a[2];\na[1] = 0;\nwhile (a[1] < 3) {\n++a[1];\nz = z + 1;\n}", 3, "", ""},
      // A definition's value is the rest of its line; else takes any
      // statement.
      {"#define STEP i = i + 1\ni = 0;\nwhile (i < 3) {\nSTEP;\nz = z + 1;\n}", 3, "", ""},
      {"#define ADD z = z + 1;\nADD\nADD", 2, "", ""},
      // The names in a definition's value are replaced as C does; #undef
      // forgets the name it gives; a second definition takes effect.
      {"#define WIDTH 100\n#define HALF WIDTH / 2\nz = HALF;", 50, "", ""},
      {"#define B (AA + 1) * 10\n#define AA 2\nz = B;", 30, "", ""},
      {"#define N 10\n#undef NOSUCH\nz = N;", 10, "", ""},
      {"#define N 1\n#define N 2\nz = N;", 2, "", ""},
      {"#define N 1\n#define M N + 1\n#undef N\n#define N 5\nz = M;", 6, "", ""},
      // A comment over lines inside a definition is one blank, as in C.
      {"#define K 3 /* open\n more */ + 4\nz = K;", 7, "", ""},
      {"#define K 3 /* a\nb */ + 4 /* c\n\n */ * 2\nz = K;", 11, "", ""},
      // A comment between a directive and its name, or before the # (one
      // begun on an earlier line too), is a blank; a directive needs a name.
      {"#define N 10\n#undef /* c */ M\nz = N;", 10, "", ""},
      {"#define /* c */ Y 2\nz = Y;", 2, "", ""},
      {"#define N 10\n#undef /* c\n */ M\nz = N;", 10, "", ""},
      {"#define /* c\n */ Y 2\nz = Y;", 2, "", ""},
      {"#define/**/Y/**/2\nz = Y;", 2, "", ""},
      {"#define N 10\n#define M 5\n#undef/* c */N\nz = N + M;", 5, "", ""},
      {"# define Y 2\nz = Y;", 2, "", ""},
      {"#/* c */define Y 2\nz = Y;", 2, "", ""},
      {"/* open\n*/ #define Q 9\nz = Q;", 9, "", ""},
      {"/* open\n*/ /* b */ #define Q 9\nz = Q;", 9, "", ""},
      {"#define N 10\n/* open\n */ #undef N\nz = N;", 0, "", ""},
      {"/* a */ # /* b */ define Q 9\nz = Q;", 9, "", ""},
      {"/* open\n*/ #define Q 9 /* more\n */ + 1\nz = Q;", 10, "", ""},
      {"#define N 10\n#undef 5\nz = N;", 10, "3: #undef of 5, which is no name, forgets nothing",
       "source:3: #undef of 5, which is no name, forgets nothing\n"},
      {"#define N 10\n#undef\nz = N;", 0, "3: #undef without a name forgets every definition",
       "source:3: #undef without a name forgets every definition\n"},
      {"#define N 10\n#undef // c\nz = N;", 0, "3: #undef without a name forgets every definition",
       "source:3: #undef without a name forgets every definition\n"},
      {"#define // c\nz = 1;", 1, "2: #define without a name defines nothing",
       "source:2: #define without a name defines nothing\n"},
      {"#defineY 2\nz = 3;", 3, "2: unknown word #defineY", "source:2: name?? #defineY\n"},
      // Comments are blanks after heads, else and names, inside parentheses
      // and over lines.
      {"i = 1;\nif (i > 0) /* a */ z = 5;", 5, "", ""},
      {"i = 0;\nif (i > 0) z = 5;\nelse /* c */ z = 6;", 6, "", ""},
      {"i = 1;\nif (i > 0) // a\nz = 5;", 5, "", ""},
      {"i = 0;\nif (i > 0) z = 5; else // c\nz = 6;", 6, "", ""},
      {"i = 0;\nif (i > 0) /* a\n b */ z = 5; else /* c\n d */ z = 6;", 6, "", ""},
      {"for (i = 0; i < 3; i++) /* a */ z = z + 1;", 3, "", ""},
      {"i = 0;\nwhile (i < 3) // a\ni++;\nz = i;", 3, "", ""},
      {"i = 1;\nif (i > 0 /* a */) z = 5;", 5, "", ""},
      {"i = 1;\nif (/* a */ i > 0) z = 5;", 5, "", ""},
      {"z = 4 /* a */ + 1;", 5, "", ""},
      {"z = 6 // a\n / 2;", 3, "", ""},
      {"i = 1;\nif (i > 0) /* a */ { z = 5; }", 5, "", ""},
      {"i = 0;\nif (i > 0) { z = 5; } /* a */ else /* b */ { z = 6; }", 6, "", ""},
      {"z = 1 /* a */; /* b */ z = z + 1;", 2, "", ""},
      {"i = 1;\nif (i > 0) z = 5 /* a */;", 5, "", ""},
      {"i = 1;\nswitch (i) /* a */ {\ncase 1: z = 3; break;\n}", 3, "", ""},
      {"i = 0;\nif (i < 5) /* a */ if (i > 0) z = 100; /* b */ else /* c */ z = 7;", 7, "", ""},
      {"int a[2];\na[1] = 3;\nz = a[1] /* a */ + 1;", 4, "", ""},
      {"i = 3;\nz = (i /* a */ * 2) /* b */ - 1;", 5, "", ""},
      {"i = 0;\nwhile (i < 4) {\nif (i == 1) i = i + 2; else ++i;\nz = z + 1;\n}", 3, "", ""},
      {"i = 3;\nwhile (i > 0) {\nif (i == 2) i = 0; else --i;\nz = z + 1;\n}", 2, "", ""},
      {"i = 0;\nwhile (i < 3) {\ni++;\nif (i == 2) z = z + 5; else ;\n}", 5, "", ""},
      // else belongs to the nearest if, also when the if is the body of
      // another head without braces.
      {"i = 0;\nif (i < 5) if (i > 0) z = 100; else z = 7;", 7, "", ""},
      {"i = 9;\nif (i < 5) if (i > 0) z = 100; else z = 7;", 0, "", ""},
      {"i = 1;\nif (i > 0) if (i > 1) if (i > 5) z = 1; else z = 2; else z = 3; else z = 4;", 3, "", ""},
      {"i = 0;\nwhile (i < 3) {\nif (i < 9) if (i > 99) z = 100; else i++;\nz = z + 1;\n}", 3, "", ""},
      {"for (i = 0; i < 4; i++) if (i == 1) z = z + 10; else z = z + 1;", 13, "", ""},
      {"i = 0;\nwhile (i < 4) if (i == 1) i = i + 2; else { i++; z = z + 1; }", 2, "", ""},
      // Forms lax mode cannot take: the loop goes with its line.
      {"function f(a, b, c) {\ni = i + 1;\n}\ni = 0;\nwhile (i < 3) {\nf(i,,1);\nz = z + 1;\n}", 3,
       "7: an empty argument: (i,,1)",
       "source:7: statement skipped (an empty argument: (i,,1)): f(i,,1);\n"
       "source:6: statement skipped (a statement of its body was not compiled as written): while (i < 3)\n"},
      {"i = 0;\nwhile (i < 3) {\ni = i + 1 +;\nz = z + 1;\n}", 3, "4: malformed expression: i+1+",
       "source:4: statement skipped (malformed expression: i+1+): i = i + 1 +;\n" SKIPPEDWHILE},
      {"i = 0;\nwhile (i < 3) {\nz = 1, i++;\n}", 1, "4: comma outside parentheses: 1,i++",
       "source:4: comma outside parentheses: 1,i++\n"
       "source:4: ++ and -- are statements, not operators: 1,i++\n"
       "source:4: statement skipped (malformed expression: 1,i++): z = 1, i++;\n" SKIPPEDWHILE},
      {"i = 0;\nwhile (i < 3) {\nz = z + i++;\n}", 3, "4: ++ and -- are statements, not operators: z+i++",
       "source:4: ++ and -- are statements, not operators: z+i++\n" SKIPPEDWHILE},
      {"i = 0;\nwhile (i < 3) {\ni++;\nif (i == 2) {\ncontinue;\n}\nz = z + 1;\n}", 2, "6: unknown word continue",
       "source:6: unknown word continue: continue;\n" SKIPPEDWHILE},
      // The language has no do: without braces its statement and its while
      // go, in a loop the loop too.
      {"do z = z + 1; while (z < 3);", 3, "2: unknown word do",
       "source:2: var1: do z=z+1;\n"
       "source:2: statement skipped (the while of a do, which the language lacks): while (z < 3)\n"},
      {"i = 0;\nwhile (i < 2) {\ndo z = z + 1; while (z < 3);\ni++;\n}", 4, "4: unknown word do",
       "source:4: var1: do z=z+1;\n"
       "source:3: statement skipped (a statement of its body was not compiled as written): while (i < 2)\n"
       "source:4: statement skipped (the while of a do, which the language lacks): while (z < 3)\n"},
      {"i = 0;\nwhile (i < 2) {\ndo {\nz = z + 1;\n} while (z < 3);\ni++;\n}", 4, "4: unknown word do",
       "source:4: unknown word do: do\n"
       "source:3: statement skipped (a statement of its body was not compiled as written): while (i < 2)\n"
       "source:6: statement skipped (the while of a do, which the language lacks): while (z < 3)\n"},
      // A loop that goes takes the loops around it along: it may have been
      // what ended them.
      {"i = 0;\nwhile (i < 3) {\nfor (j = 0; j < 2; j++) {\ni = i + 1 +;\n}\nz = z + 1;\n}", 3,
       "5: malformed expression: i+1+",
       "source:5: statement skipped (malformed expression: i+1+): i = i + 1 +;\n" SKIPPEDWHILE},
      {"i = 0;\nwhile (i < 3) {\nfor (j = 0; j < 2; j+) {\ni++;\n}\nz = z + 1;\n}", 2, "4: var2: j+",
       "source:4: statement skipped (var2: j+): for (j = 0; j < 2; j+)\n" SKIPPEDWHILE},
      // An include not found (a text without a folder finds no relative
      // name) is a statement lost.
      {"i = 0;\nwhile (i < 3) {\n#include \"step.sc\"\nz = z + 1;\n}", 3, "4: include file not found: step.sc",
       "source:4: include file not found: step.sc\n" SKIPPEDWHILE},
      // So is one that is the body of a head or an else without braces.
      {"i = 0;\nwhile (i < 3)\n#include \"step.sc\"\nz = z + 1;", 3, "4: include file not found: step.sc",
       "source:4: include file not found: step.sc\n" SKIPPEDWHILE},
      {"for (i = 0; i < 3; i++)\n#include \"step.sc\"\nz = z + 1;", 3, "3: include file not found: step.sc",
       "source:3: include file not found: step.sc\n"
       "source:2: statement skipped (a statement of its body was not compiled as written): for (i = 0; i < 3; i++)\n"},
      {"if (z == 0)\n#include \"step.sc\"\nz = z + 1;", 1, "3: include file not found: step.sc",
       "source:3: include file not found: step.sc\n"},
      {"if (z == 1) z = 5; else\n#include \"step.sc\"\nz = z + 1;", 1, "3: include file not found: step.sc",
       "source:3: include file not found: step.sc\n"},
      // A subroutine whose body lax mode could not take runs so at every call.
      {"function f() {\ni = i + 1 +;\n}\nf();\ni = 0;\nwhile (i < 3) {\nf();\ni++;\nz = z + 1;\n}", 3,
       "3: malformed expression: i+1+",
       "source:3: statement skipped (malformed expression: i+1+): i = i + 1 +;\n"
       "source:7: statement skipped (a statement of its body was not compiled as written): while (i < 3)\n"},
  };
#undef LABELED
#undef SKIPPEDWHILE
  for (const endcase& c : cases) {
    std::string source = std::string("z = 0;\n") + c.source + "\nafter = 1;";
    SCOPED_TRACE(source);
    for (bool strict : {true, false}) {
      reset();
      bool ok = compile(source, true, strict);
      const char* expected = strict ? c.error : c.logged;
      if (strict) {
        EXPECT_EQ(ok, expected[0] == 0) << error();
        if (!ok) {
          EXPECT_EQ(error(), c.error);
          continue;
        }
      } else {
        EXPECT_TRUE(ok) << error();
        if (!ok) continue;
        EXPECT_EQ(log, c.logged);
      }
      ctx.jumplimit = 10000;
      run();
      EXPECT_FALSE(ctx.faulted) << (strict ? "strict" : "lax") << "\n" << log;
      EXPECT_EQ(global("after"), 1) << (strict ? "strict" : "lax");
      // Compiled as C: C's result; skipped: the loop never ran.
      if (expected[0] == 0) {
        EXPECT_EQ(global("z"), c.z) << (strict ? "strict" : "lax");
      }
    }
  }
}

// The runtime's hosts name the line of what they log, and show a skipped
// statement as it was written, wherever it stands on its line.
TEST_F(cclang, LaxLinesNameTheirLine) {
  struct laxline {
    const char* source;
    const char* error;
    const char* logged;  // the whole lax log
  };
  const laxline cases[] = {
      {"int a[3];\na[1] = 4;\nx = a[1,];", "3: comma outside parentheses: 1,",
       "source:3: comma outside parentheses: 1,\n"},
      {"x = 1;\tf  =  ( , 2 );", "1: malformed expression: (,2)",
       "source:1: statement skipped (malformed expression: (,2)): f  =  ( , 2 );\n"},
      {"x = 1;\r\n\r\ng = (2,);\r\n", "3: malformed expression: (2,)",
       "source:3: statement skipped (malformed expression: (2,)): g = (2,);\n"},
      // A comment open at the end takes the rest of the text: said with the
      // line it began on, a definition's too.
      {"z = 0;\nz = 1; /* oops\nafter = 1;", "2: comment not closed: the rest of its file is not compiled",
       "source:2: comment not closed: the rest of its file is not compiled\n"},
      {"#define K 3 /* three\nfor (i = 0; i < 3; i++) {\nz = z + K;\n}\nz = 5; after = 1;",
       "1: comment not closed: the rest of its file is not compiled",
       "source:1: comment not closed: the rest of its file is not compiled\n"},
  };
  for (const laxline& c : cases) {
    SCOPED_TRACE(c.source);
    reset();
    EXPECT_FALSE(compile(c.source));
    EXPECT_EQ(error(), c.error);
    reset();
    ASSERT_TRUE(compile(c.source, true, false)) << error();
    EXPECT_EQ(log, c.logged);
  }
}

// Names that could only do nothing: the array functions take an array no
// script can declare, and a second case label of one value never runs.
// Strict mode refuses each with its line; the runtime's hosts skip the call
// and keep the first label, saying so with the line.
TEST_F(cclang, NamesThatDoNothing) {
  struct nothing {
    const char* source;
    const char* error;
    const char* logged;
    i32 r;  // after the lax run
  };
  const nothing cases[] = {
      {"r = 1;\ndimintarray(a, 2, 2);", "2: dimintarray works on two-dimensional int arrays, which cannot be declared",
       "source:2: statement skipped (dimintarray works on two-dimensional int arrays, which cannot be declared): "
       "dimintarray(a, 2, 2);\n",
       1},
      {"r = 1;\ncleararray(a);", "2: cleararray works on two-dimensional int arrays, which cannot be declared",
       "source:2: statement skipped (cleararray works on two-dimensional int arrays, which cannot be declared): "
       "cleararray(a);\n",
       1},
      {"r = 1;\nr = copyarray(a, b);", "2: copyarray works on two-dimensional int arrays, which cannot be declared",
       "source:2: statement skipped (copyarray works on two-dimensional int arrays, which cannot be declared): "
       "r = copyarray(a, b);\n",
       1},
      {"x = 7;\nswitch (x) {\ncase 7: r = 1; break;\ncase 7: r = 2; break;\n}",
       "4: case 7 twice in one switch: case 7:", "source:4: case 7 twice in one switch: case 7:\n", 1},
      {"x = 0 - 2;\nswitch (x) {\ncase 1: r = 5; break;\ncase -2: r = 1; break;\ncase 3: r = 6; break;\n"
       "case -2: r = 2; break;\n}",
       "6: case -2 twice in one switch: case-2:", "source:6: case -2 twice in one switch: case-2:\n", 1},
  };
  for (const nothing& c : cases) {
    SCOPED_TRACE(c.source);
    reset();
    EXPECT_FALSE(compile(c.source));
    EXPECT_EQ(error(), c.error);
    reset();
    ASSERT_TRUE(compile(c.source, true, false)) << error();
    EXPECT_EQ(log, c.logged);
    run();
    EXPECT_FALSE(ctx.faulted) << log;
    EXPECT_EQ(global("r"), c.r);
  }
  // Labels of one value in different switches are no pair.
  reset();
  ASSERT_TRUE(compile("x = 7;\nswitch (x) {\ncase 7: r = 1;\n}\nswitch (x) {\ncase 7: r = r + 1;\n}")) << error();
  run();
  EXPECT_EQ(global("r"), 2);
}

// A variable that held a text and then a number keeps the old text's
// buffer, which no reader may take for its value; a text appended to a
// variable makes it a text.
TEST_F(cclang, NumbersCarryNoText) {
  const std::pair<const char*, const char*> cases[] = {
      {"r = q + 0; printf(\"%d|\", strlen(r));", "5|"},
      {"printf(\"%d|\", strlen(q));", "5|"},
      {"printf(\"%d|\", charat(q, 1));", "5|"},
      {"printf(\"%d|\", atoi(q));", "5|"},
      {"d = \"x\"; strcpy(d, q); printf(\"%s|\", d);", "x|"},
      {"d = \"x\"; strcat(d, q); printf(\"%s|\", d);", "x|"},
      {"d = \"x\"; substring(d, q, 0, 2); printf(\"%s|\", d);", "|"},
      {"addchar(q, 66); printf(\"%s|\", q);", "B|"},
      {"setchar(q, 1, 66); printf(\"%s|\", q);", " B|"},
      {"strcat(q, \"y\"); printf(\"%s|\", q);", "y|"},
      {"strcat(n, \"y\"); printf(\"%s|\", n);", "y|"},
      {"object o; o.p1 = \"mm\"; o.p1 = 3; printf(\"%d|\", strlen(o.p1));", "3|"},
  };
  for (const auto& c : cases) {
    reset();
    ASSERT_TRUE(compile(std::string("q = \"abc\";\nq = 5;\n") + c.first)) << c.first << "\n" << error();
    EXPECT_EQ(run(), c.second) << c.first;
  }
}

// A - or + after an operator starts the operand that follows: y*-2 is
// y * -2 in both modes (no operator pair of the language ends in a sign).
TEST_F(cclang, SignAfterAnOperator) {
  const std::pair<const char*, i32> cases[] = {
      {"x=y*-2;", -6}, {"x=y/-2;", -1}, {"x=y%-2;", 1},  {"x=y+-2;", 1}, {"x=y-+2;", 1}, {"x=y<-2;", 0},
      {"x=y>-2;", 1},  {"x=y&-2;", 2},  {"x=y|-2;", -1}, {"x=y*+2;", 6}, {"x=!-y;", 0},  {"x=y>=-3;", 1},
  };
  for (const auto& c : cases) {
    for (bool strict : {true, false}) {
      reset();
      ASSERT_TRUE(compile(std::string("y=3;\n") + c.first, true, strict)) << c.first << "\n" << error();
      run();
      EXPECT_EQ(global("x"), c.second) << c.first;
    }
  }
  // Inside a loop of 1000 passes, as the runtime's hosts compile: the stack
  // stays balanced, the loop runs to its end. ++ in a term is dropped (and
  // logged), and the loop goes with it.
  struct loopcase {
    const char* statement;
    i32 i, x;
  };
  const loopcase loops[] = {{"x=y*-2;", 1000, -6}, {"x=y++ + 1;", 0, 0}};
  for (const auto& c : loops) {
    reset();
    ASSERT_TRUE(compile(std::string("x=0;\ny=3;\nfor(i=0;i<1000;i++) {\n") + c.statement + "\n}", true, false))
        << error();
    run();
    EXPECT_FALSE(ctx.faulted) << c.statement << "\n" << log;
    EXPECT_EQ(global("i"), c.i) << c.statement;
    EXPECT_EQ(global("x"), c.x) << c.statement;
    EXPECT_EQ(global("y"), 3) << c.statement;
  }
}

// A term that leaves other than one value is refused in strict mode; the
// runtime's hosts skip its statement with one log line (a head with its
// block, an if with its else), and the loop around it with another, so
// that no loop ever faults or runs without it.
TEST_F(cclang, UnbalancedTermsAreRefusedOrSkipped) {
  const std::pair<const char*, const char*> terms[] = {
      {"(a b)", "malformed expression: (a b)"},
      {"(a,b)", "malformed expression: (a,b)"},
      {"(a+1)+", "malformed expression: (a+1)+"},
      {"abs()", "strlen, abs and atoi take one argument: abs()"},
      {"strlen(s,1)", "strlen, abs and atoi take one argument: strlen(s,1)"},
      {"charat(s)", "charat takes two arguments: charat(s)"},
      // Arguments count by the values they leave, not by their commas.
      {"(charat(s,)1)", "malformed arguments: (charat(s,)1)"},
      {"random(a b)", "malformed arguments: random(a b)"},
      // A byte of an element's byte array needs a byte index below the
      // element's; an element's reference is no value at all.
      {"os[1].keyframeavailable", "malformed expression: os[1].keyframeavailable"},
      {"os[1].image", "an element's object reference is no value: os[1].image"},
  };
  const char* forms[] = {
      "x=%;", "if(%) x=1; else y=1;", "while(%) { x=1; }", "for(j=0;%;j++) { x=1; }", "o.p1=%;", "printf(\"%d\", %);",
  };
  for (const auto& t : terms) {
    for (const char* f : forms) {
      std::string statement = f;
      statement.replace(statement.rfind('%'), 1, t.first);
      std::string source =
          "s=\"abc\"; a=1; b=2; x=7; y=7; object o; object os[3];\nfor(i=0;i<100;i++) {\n" + statement + "\n}";
      SCOPED_TRACE(source);
      reset();
      EXPECT_FALSE(compile(source));
      EXPECT_EQ(error(), std::string("3: ") + t.second);
      reset();
      ASSERT_TRUE(compile(source, true, false)) << error();
      EXPECT_NE(log.find(std::string("statement skipped (") + t.second + "): "), std::string::npos) << log;
      EXPECT_NE(log.find("source:2: statement skipped (a statement of its body was not compiled as written): "
                         "for(i=0;i<100;i++)\n"),
                std::string::npos)
          << log;
      std::string printed = run();
      EXPECT_FALSE(ctx.faulted) << log;
      EXPECT_EQ(global("i"), 0);
      EXPECT_EQ(global("x"), 7);
      EXPECT_EQ(global("y"), 7);
      EXPECT_EQ(printed, "");
    }
  }
  // Where a reference goes: into a reference member of an element, through
  // the reference register; a value into such a member stays a value.
  reset();
  ASSERT_TRUE(compile("a=1;\nobject os[3];\nos[2].image=os[1].image;\nos[2].image=a+1;")) << error();
  std::string list = listing();
  EXPECT_NE(list.find("pop classvar reference"), std::string::npos) << list;
  EXPECT_NE(list.find("pop classvar[idx0]"), std::string::npos) << list;
  reset();
  EXPECT_FALSE(compile("object o;\nobject os[3];\no.image=os[1].image;"));
  EXPECT_EQ(error(), "3: an element's object reference is no value: os[1].image");
}

// Texts are measured and copied sixteen units at a time: every length
// around those blocks, copied over a longer text and appended to, keeps
// exactly its units.
TEST_F(cclang, TextsOfEveryLength) {
  for (int n = 0; n <= 40; n++) {
    std::string t;
    for (int i = 0; i < n; i++) t += static_cast<char>('a' + i % 26);
    reset();
    ASSERT_TRUE(compile("y=\"" + std::string(50, 'z') + "\";\nx=\"" + t +
                        "\";\ny=x;\naddchar(y, 66);\nprintf(\"%s|\", y);\nprintf(\"%d\", strlen(y));"))
        << error();
    EXPECT_EQ(run(), t + "B|" + std::to_string(n + 1)) << n;
  }
}

// A statement whose text cannot grow says so once, however often it runs
// and however many others do, with its source line (here 17 statements in a
// loop of 50 passes, the first to refuse in the fourth pass; a subroutine's,
// compiled at its first call and run twice).
TEST_F(cclang, TextLimitLinesNameTheStatementOnce) {
  std::string source = "s = \"\";\nk = 0;\nwhile (k < 50) {\n";
  for (int i = 0; i < 17; i++) source += "addchar(s, 97);\n";
  source += "k++;\n}\nfunction f() {\nt = \"\";\nsetchar(t, 70, 66);\n}\nf();\nf();";
  for (bool strict : {true, false}) {
    reset();
    vx3pl_setsourcename(&ctx, "text.sc", "prelude");
    ASSERT_TRUE(compile(source, true, strict)) << error();
    ctx.elementlimit = 64;
    run();
    // 63 units fill in the fourth pass at its 12th statement (lines 4 to 20).
    std::string want;
    for (int line : {16, 17, 18, 19, 20, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15})
      want += "text.sc:" + std::to_string(line) + ": addchar: the text cannot grow past 63 units\n";
    want += "text.sc:25: setchar: the text cannot grow past 63 units\n";
    EXPECT_EQ(log, want);
  }
}

}  // namespace
