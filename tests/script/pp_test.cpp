// The preprocessor and the layout pass: the character machine's cases and
// every error word as exact output text with the result, the layout of heads
// and bodies, definitions, includes and the limits that make a compile fail
// rather than change a program.
#include "script/compiler/pp.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/cctest.h"

namespace {

class pp : public cctest {
 public:
  // The preprocessor's output (mode 0) and its result.
  std::pair<std::string, bool> run0(const char* text, u32 mode = PP_COMPILE, bool strict = false) {
    reset();
    vx3pl_setstrict(&ctx, strict);
    strbuf sb;
    strbuf_init(&sb, &mem);
    testutil_capture quiet;
    bool ok = pp_preprocess(&ctx, text, &sb, mode);
    quiet.text();
    std::string t = sb.buf != nullptr ? sb.buf : "";
    strbuf_free(&sb);
    return {t, ok};
  }
  std::string layout(const char* text) {
    auto [pre, ok] = run0(text);
    EXPECT_TRUE(ok) << text;
    strbuf sb;
    strbuf_init(&sb, &mem);
    pp_layout(&ctx, pre.c_str(), &sb);
    std::string t = sb.buf != nullptr ? sb.buf : "";
    strbuf_free(&sb);
    return t;
  }
};

struct ppcase {
  const char* text;
  const char* out;
  bool ok;
};

TEST_F(pp, CharacterMachine) {
  const ppcase cases[] = {
      {"a = 1 ;  b=2;", "a=1;\nb=2;\n", true},
      {"x = a + b * 3; // comment\ny=2;", "x=a+b*3;\ny=2;\n", true},
      {"a= /* c */ 1;", "a=1;\n", true},
      // A comment is a blank wherever C allows one: after a head, else or
      // a name, inside parentheses; never inside a string or a character
      // constant.
      {"f(/*c*/1);", "f(1);\n", true},
      {"if(a) /* c */ b=1;", "if(a) b=1;\n", true},
      {"if(a) b=1; else // c\nb=2;", "if(a) b=1;\nelse b=2;\n", true},
      {"while(a /* c */) // d\n b=1;", "while(a) b=1;\n", true},
      {"a/*c*/b;", "a b;\n", true},
      {"x=f(a,/* c\n d */b);", "x=f(a,b);\n", true},
      {"a=1 // c\n;", "a=1;\n", true},
      {"x=f(\"/* x */\",a /* c */);", "x=f(\"/* x */\",a);\n", true},
      {"x=('/' /* c */);", "x=(47);\n", true},
      // An unfinished last statement loses its last word.
      {"a=1 // c", "a=", true},
      {"const k[]={1,2,3,};", "const k[]=\n{\n1,2,3,\n}\n;\n", true},
      {"case 'a': x=1;", "case 97:\nx=1;\n", true},
      {"case -1:", "case-1:\n", true},
      {"case X:", "case X:\n", true},
      {"if(a)b=1;", "if(a) b=1;\n", true},
      {"if (a)  b=1;", "if(a) b=1;\n", true},
      {"x=f(a [1]);", "x=f(a[1]);\n", true},
      {"x=f(a b c);", "x=f(a bc);\n", true},
      {"a b c;", "a b c;\n", true},
      {"a=\"ab\\\\\";b=1;", "a=\"ab\\\\\";b=1;", true},
      {"x=f('a');", "x=f(97);\n", true},
      {"x=f('ab');", "x=f(97);\n", true},
      {"x=f(a  );", "x=f(a);\n", true},
      // The statement after a label is kept whatever it begins with; a
      // comment there is a comment.
      {"lab: 5; x=1;", "lab:\n5;\nx=1;\n", true},
      {"case 1: ++i; break;", "case 1:\n++i;\nbreak;\n", true},
      {"case 0: // c\n  x=1;", "case 0:\nx=1;\n", true},
      {"default: /* c */ (x)=1;", "default:\n(x)=1;\n", true},
      {"return 5;", "return 5;\n", true},
      {"printf(\"a\" , b);", "printf(\"a\",b);\n", true},
      {"int a[3], b;", "int a[3],b;\n", true},
      {"int b[], c;", "int b[],c;\n", true},
      {"x[1].y=2;", "x[1].y=2;\n", true},
      {"#pragma x\ny=1;", "#pragma x\ny=1;\n", true},
      {"s=\"a \\\"b\\\" c\";", "s=\"a \\\"b\\\" c\";\n", true},
      {"x=1; /* open", "x=1;\n", true},
      {"a\xC3\xA4=1;", "a=1;\n", true},
      // A # line may be the body of a head or an else (an include not
      // found leaves one), on a line of its own; after other parentheses it
      // is an error.
      {"if(a)\n#pragma x\ny=1;", "if(a)\n#pragma x\ny=1;\n", true},
      {"while (a) #pragma x\ny=1;", "while(a)\n#pragma x\ny=1;\n", true},
      {"if(a) x=1; else\n#pragma x\ny=1;", "if(a) x=1;\nelse\n#pragma x\ny=1;\n", true},
      {"f(a)\n#pragma x", "f(a) error end ()\n", false},
  };
  for (const ppcase& c : cases) {
    auto [out, ok] = run0(c.text);
    EXPECT_EQ(out, c.out) << c.text;
    EXPECT_EQ(ok, c.ok) << c.text;
  }
}

TEST_F(pp, ErrorWords) {
  // Each error word follows the text accepted so far, then a line end.
  const ppcase cases[] = {
      {"a=/2;", "a= error comment\n", false},
      {"a=(1+2;", "a=(1+2; error2 ()\n", false},
      // The word 2 is still pending when the ) arrives, "1+" was written.
      {"a=1+2);", "a=1+ error token\n", false},
      {"f(1));", "f(1) error end ()\n", false},
      {"f(1)(2);", "f(1) error end ()\n", false},
      {"f(a)[1];", "f(a) error end ()\n", false},
      {"if(a)5;", "if(a) error end ()\n", false},
      {"int a[3]={1,2,3};", "int a[3]=\n{\n1,2, error token\n", false},
      {"x=y@;", "x= error token\n", false},
      {"x=a?b:c;", "x= error token\n", false},
      {"x=a [1];", "x= error token2\n", false},
      {"x=y 5;", "x= error token2\n", false},
      {"case 1 :", "case  error token2\n", false},
      {"else 5;", " error token2\n", false},
      {"x 5;", " error token2\n", false},
      {"x=f(1 2);", "x=f(1 error3 ()\n", false},
      {"x=f(a .b);", "x=f(a error3 ()\n", false},
      {"x='a';", "x= error token(1)\n", false},
      {"x=.y;", "x= error token(1)\n", false},
      {"x=@;", "x= error token(1)\n", false},
      {"f(1,@);", "f(1, error ()\n", false},
      {"x=f(a[1]@);", "x=f(a[1] error ()\n", false},
      {"f(a.b@);", "f(a. error5 ()\n", false},
      {"a=1.5;", "a=1. error method/property\n", false},
      {"x..y=1;", "x. error method/property\n", false},
      {"}", " error {}\n", false},
      {"]", " error []\n", false},
      {"x=a[1]b;", "x=a[1] error []\n", false},
      {"x=a[1]@;", "x=a[1] error []\n", false},
      {"{a=1;", "\n{\na=1;\n error2 {}\n", false},
      {"a[1", "a[ error2 []\n", false},
  };
  for (const ppcase& c : cases) {
    auto [out, ok] = run0(c.text);
    EXPECT_EQ(out, c.out) << c.text;
    EXPECT_EQ(ok, c.ok) << c.text;
  }
  auto [none, ok] = run0(nullptr);
  EXPECT_EQ(none, "no code\n");
  EXPECT_FALSE(ok);
}

TEST_F(pp, CharPassCopiesDirectives) {
  auto [out, ok] = run0("#define X 5\na=X;", PP_CHARPASS);
  EXPECT_TRUE(ok);
  EXPECT_EQ(out, "#define X 5\na=X;\n");
}

TEST_F(pp, Definitions) {
  const ppcase cases[] = {
      {"#define X 5\na=X;", "a=5;\n", true},
      {"a=X;\n#define X 5\nb=X;", "a=X;\nb=5;\n", true},
      // Longest names first, so that A never eats into AB; #undef forgets
      // only the name it gives.
      {"#define A 2\n#define AB 1\nx=AB+A;\n#undef X\ny=AB;", "x=1+2;\ny=1;\n", true},
      {"#define M 5\n#define N 10\n#undef N // gone\nx=N+M;", "x=N+5;\n", true},
      {"#define P 1\n#define Q P+P\n#undef P\nx=Q;", "x=P+P;\n", true},
      // A definition takes effect from its line, a second one too.
      {"#define N 1\nx=N;\n#define N 2\ny=N;", "x=1;\ny=2;\n", true},
      // The names in a value are replaced when it is used, as C does,
      // whatever their lengths and order of definition; never a name
      // inside its own value.
      {"#define WIDTH 100\n#define HALF WIDTH / 2\nx=HALF;", "x=100/2;\n", true},
      {"#define B (AA + 1)\n#define AA 2\nx=B;", "x=(2+1);\n", true},
      {"#define A BB\n#define BB CCC\n#define CCC 7\nx=A;", "x=7;\n", true},
      {"#define A 1\n#define B A\n#define A 2\nx=B;", "x=2;\n", true},
      {"#define NN NN+1\n#define PP QQQ\n#define QQQ PP\nx=NN;y=PP;", "x=NN+1;\ny=PP;\n", true},
      // Inside words and strings too.
      {"#define x 1\nmax=\"x\";", "ma1=\"1\";\n", true},
      // The value is the rest of the line, as C takes it: comments out,
      // the ends trimmed, strings kept whole.
      {"#define STEP i = i + 1\nSTEP;", "i=i+1;\n", true},
      {"#define ADD z = z + 1;\nADD\nw=2;", "z=z+1;\nw=2;\n", true},
      {"#define X 5 // five\na=X;", "a=5;\n", true},
      {"#define X 1 /* one */ + 2 \t\na=X;", "a=1+2;\n", true},
      {"#define S \"a // b\" // c\nx=S;", "x=\"a // b\";\n", true},
      {"#define X 5 /* five,\nsix */\na=X;", "a=5;\n", true},
      {"#define K 3 /* open\n more */ + 4\nx=K;", "x=3+4;\n", true},
      {"#define K /* a */ 3 /* b\n\n */ + /* c\n */ 4 // d\nx=K;", "x=3+4;\n", true},
      // Only first on a line and outside comments, as in C: a definition
      // commented out defines nothing, and one behind a statement keeps
      // that statement.
      {"// #define X 5\na=X;", "a=X;\n", true},
      {"/*\n#define X 5\n*/\na=X;", "a=X;\n", true},
      {"x=1; // #define X 5\na=X;", "x=1;\na=X;\n", true},
      {"s=\"/*\";\n#define X 5\na=X;", "s=\"/*\";\na=5;\n", true},
      {"#define X 5\n/* #undef\n#undef */\na=X;", "a=5;\n", true},
      {"  #define X 5\na=X;", "a=5;\n", true},
      // A comment is a blank before the #, after it and before the name,
      // also one begun on an earlier line.
      {"#define N 10\n#undef /* c */ M\ny=N;", "y=10;\n", true},
      {"#define /* c */ Y 2\nx=Y;", "x=2;\n", true},
      {"#define /* c\n */ Y 2\nx=Y;", "x=2;\n", true},
      {"/* open\n*/ #define Q 9\nx=Q;", "x=9;\n", true},
      {"# /* c */ define Q 9\nx=Q;", "x=9;\n", true},
      {"#defineQ 9\nx=Q;", "#defineQ 9\nx=Q;\n", true},
  };
  for (const ppcase& c : cases) {
    for (bool strict : {false, true}) {
      auto [out, ok] = run0(c.text, PP_COMPILE, strict);
      EXPECT_EQ(out, c.out) << c.text << (strict ? " (strict)" : "");
      EXPECT_EQ(ok, c.ok) << c.text << (strict ? " (strict)" : "");
    }
  }
}

TEST_F(pp, Layout) {
  const std::pair<const char*, const char*> cases[] = {
      {"if(a) b=1; else if(c) d=2; else e=3;", "if(a)\n{\nb=1;\n}\nelse\n{\nif(c)\n{\nd=2;\n}\nelse\n{\ne=3;\n}\n}\n"},
      {"if(a);", "if(a)\n{\n}\n"},
      {"for(i=0;i<3;i++) x++;", "for(i=0;i<3;i++)\n{\nx++;\n}\n"},
      {"while(a) if(b) c=1;", "while(a)\n{\nif(b)\n{\nc=1;\n}\n}\n"},
      {"if(a) { b=1; } else { c=2; }", "if(a)\n{\nb=1;\n}\nelse\n{\nc=2;\n}\n"},
      {"if(a) for(i=0;i<2;i++) { x++; }", "if(a)\n{\nfor(i=0;i<2;i++)\n{\nx++;\n}\n}\n"},
      {"if(s==\")\") x=1;", "if(s==\")\")\n{\nx=1;\n}\n"},
      {"while(x) s=\"a;b\";", "while(x)\n{\ns=\"a;b\";\n}\n"},
      {"if(a)\n#include \"none.sc\"\nb=1;", "if(a)\n{\n#include \"none.sc\"\n}\nb=1;\n"},
      // An else belongs to the nearest if, whatever head the if is the body of.
      {"if(a) if(b) c=1; else d=2;", "if(a)\n{\nif(b)\n{\nc=1;\n}\nelse\n{\nd=2;\n}\n}\n"},
      {"for(;;) if(a) b=1; else c=2;", "for(;;)\n{\nif(a)\n{\nb=1;\n}\nelse\n{\nc=2;\n}\n}\n"},
      {"if(a) while(b) if(c) d=1; else e=2; else f=3;",
       "if(a)\n{\nwhile(b)\n{\nif(c)\n{\nd=1;\n}\nelse\n{\ne=2;\n}\n}\n}\nelse\n{\nf=3;\n}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(layout(c.first), c.second) << c.first;
}

TEST_F(pp, IndentForListings) {
  strbuf sb;
  strbuf_init(&sb, &mem);
  vx3pl_cc(&ctx);
  pp_indent(&ctx, "if(a)\n{\nb=1;\n}\nc=2;\n", &sb);
  EXPECT_STREQ(sb.buf, "if(a)\n{\n    b=1;\n}\nc=2;\n");
  strbuf_reset(&sb);
  std::string longline(300, 'x');
  pp_indent(&ctx, longline.c_str(), &sb);
  EXPECT_EQ(std::string(sb.buf),
            std::string(128, 'x') + "\n" + std::string(128, 'x') + "\n" + std::string(44, 'x') + "\n");
  strbuf_free(&sb);
}

// Includes are read from the folder of the file that includes them (the
// include folder for the text itself), nested up to 16 deep; a missing file
// is an error in strict mode and a line that names it otherwise. A text
// without a folder finds no relative name, not even in the working folder.
TEST_F(pp, Includes) {
  testutil_tempdir tmp("ccinc");
  testutil_writefile(tmp.file("a.sc"), "a=1;\n#include \"b.sc\"\nc=3;\n");
  testutil_writefile(tmp.file("b.sc"), "b=2;\n");
  testutil_writefile(tmp.file("self.sc"), "x=1;\n#include \"self.sc\"\n");
  testutil_writefile(tmp.file("empty.sc"), "");
  std::filesystem::create_directory(tmp.file("sub"));
  testutil_writefile(tmp.file("sub/n.sc"), "#include \"m.sc\"\n");
  testutil_writefile(tmp.file("sub/m.sc"), "m=5;\n");
  testutil_writefile(tmp.file("m.sc"), "m=7;\n");
  reset();
  ASSERT_TRUE(vx3pl_setincludedir(&ctx, tmp.path().c_str()));
  EXPECT_TRUE(compile("#include \"a.sc\"\n  #include \"empty.sc\"\nd=4;", false)) << error();
  run();
  EXPECT_EQ(global("a") * 1000 + global("b") * 100 + global("c") * 10 + global("d"), 1234);

  reset();
  vx3pl_setincludedir(&ctx, tmp.path().c_str());
  EXPECT_FALSE(compile("#include \"self.sc\"", false));
  EXPECT_EQ(error(), "2: includes nested deeper than 16");
  u32 line = 0;
  const char* file = nullptr;
  vx3pl_lasterror(&ctx, &line, &file);
  EXPECT_EQ(std::string(file), tmp.file("self.sc"));

  reset();
  vx3pl_setincludedir(&ctx, tmp.path().c_str());
  EXPECT_TRUE(compile("#include \"sub/n.sc\"", false)) << error();
  run();
  EXPECT_EQ(global("m"), 5);

  // An include commented out reads nothing and names nothing.
  reset();
  vx3pl_setincludedir(&ctx, tmp.path().c_str());
  EXPECT_TRUE(compile("/*\n#include \"b.sc\"\n#include \"missing.sc\"\n*/\nx=1;", false, false)) << error();
  EXPECT_EQ(log, "");
  run();
  EXPECT_EQ(global("x"), 1);

  // A comment open at the end of an included file ends with it, as in C:
  // said with its line, and the including file goes on.
  testutil_writefile(tmp.file("open.sc"), "a=1;\n/* no end\nb=2;\n");
  for (bool strict : {false, true}) {
    reset();
    vx3pl_setincludedir(&ctx, tmp.path().c_str());
    std::string why = "comment not closed: the rest of its file is not compiled";
    if (strict) {
      EXPECT_FALSE(compile("#include \"open.sc\"\nc=3;\n/* note */\nd=4;", false, true));
      EXPECT_EQ(error(), "2: " + why);
      vx3pl_lasterror(&ctx, &line, &file);
      EXPECT_EQ(std::string(file), tmp.file("open.sc"));
      continue;
    }
    ASSERT_TRUE(compile("#include \"open.sc\"\nc=3;\n/* note */\nd=4;", false, false)) << error();
    EXPECT_EQ(log, tmp.file("open.sc") + ":2: " + why + "\n");
    run();
    EXPECT_EQ(global("a") * 100 + global("c") * 10 + global("d"), 134);
  }

  // An #include is read first on its line, a comment before it being a
  // blank; one elsewhere is not read, and the line says why.
  const std::pair<const char*, const char*> unread[] = {
      {"/* c */ #include \"b.sc\"", ""},
      {"/* c\n */ #include \"b.sc\" /* d\n */", ""},
      {"# /* c */ include \"b.sc\"", ""},
      {"x=1; #include \"b.sc\"", "1: #include not first on its line is not read: b.sc"},
      {"if (x) #include \"b.sc\"", "1: #include not first on its line is not read: b.sc"},
      {"#define INC #include \"b.sc\"\nINC", "2: #include from a definition is not read: b.sc"},
  };
  for (const auto& c : unread) {
    for (bool strict : {false, true}) {
      reset();
      vx3pl_setincludedir(&ctx, tmp.path().c_str());
      bool ok = compile(c.first, false, strict);
      if (c.second[0] == 0) {
        EXPECT_TRUE(ok) << c.first << "\n" << error();
        EXPECT_EQ(log, "") << c.first;
        run();
        EXPECT_EQ(global("b"), 2) << c.first;
      } else if (strict) {
        EXPECT_FALSE(ok) << c.first;
        EXPECT_EQ(error(), c.second) << c.first;
      } else {
        EXPECT_TRUE(ok) << c.first << "\n" << error();
        EXPECT_EQ(log, std::string("source:") + c.second + "\n") << c.first;
      }
    }
  }

  reset();
  vx3pl_setincludedir(&ctx, tmp.path().c_str());
  EXPECT_TRUE(compile("#include \"missing.sc\"\nx=1;", false, false)) << error();
  EXPECT_EQ(log, "source:1: include file not found: " + tmp.file("missing.sc") + "\n");
  // A relative name that reaches b.sc from any working folder.
  std::string climb = "../../../../../../../../../../../../.." + tmp.file("b.sc");
  reset();
  EXPECT_TRUE(compile("x=1;\n#include \"" + climb + "\"", false, false)) << error();
  EXPECT_EQ(log, "source:2: include file not found: " + climb + "\n");
  reset();
  vx3pl_setincludedir(&ctx, tmp.path().c_str());
  EXPECT_FALSE(compile("x=1;\n#include \"missing.sc\"", false, true));
  EXPECT_EQ(error(), "2: include file not found: " + tmp.file("missing.sc"));
}

// However many files a program includes, each line names its own file and
// line, in the runtime's lines and in strict mode's error.
TEST_F(pp, EveryIncludeNamesItsOwnLines) {
  testutil_tempdir tmp("ccinc");
  std::string main, want;
  for (int i = 0; i < 300; i++) {
    std::string name = tmp.file("f" + std::to_string(i) + ".sc");
    testutil_writefile(name, "k = k + 1;\n#include \"none.sc\"\n");
    main += "#include \"" + name + "\"\n";
    want += name + ":2: include file not found: " + tmp.file("none.sc") + "\n";
  }
  reset();
  vx3pl_setincludedir(&ctx, tmp.path().c_str());
  ASSERT_TRUE(compile(main, false, false)) << error();
  EXPECT_EQ(log, want);
  run();
  EXPECT_EQ(global("k"), 300);
  for (int i = 0; i < 300; i++)
    if (i != 280) testutil_writefile(tmp.file("f" + std::to_string(i) + ".sc"), "k = k + 1;\n");
  reset();
  vx3pl_setincludedir(&ctx, tmp.path().c_str());
  EXPECT_FALSE(compile(main, false, true));
  EXPECT_EQ(error(), "2: include file not found: " + tmp.file("none.sc"));
  u32 line = 0;
  const char* file = nullptr;
  vx3pl_lasterror(&ctx, &line, &file);
  EXPECT_EQ(std::string(file), tmp.file("f280.sc"));
}

TEST_F(pp, LongLinesWithDefinitionsAreRefused) {
  std::string line;
  for (int i = 0; i < 250; i++) line += "x=1;";
  EXPECT_TRUE(compile(line, false)) << "no definitions: no cut";
  reset();
  EXPECT_FALSE(compile("#define A 1\n" + line, false));
  EXPECT_EQ(error(), "2: line longer than 999 characters");
  reset();
  EXPECT_FALSE(compile("#define A " + std::string(600, 'b') + "\nx=A+A;", false));
  EXPECT_EQ(error(), "2: line longer than 999 characters after its definitions");
  // Values that each name the next twice would take 2^30 replacements, even
  // though they come to nothing: refused at a bound instead.
  std::string doubling;
  for (int i = 0; i < 30; i++)
    doubling += "#define E" + std::to_string(i) + " E" + std::to_string(i + 1) + "E" + std::to_string(i + 1) + "\n";
  reset();
  EXPECT_FALSE(compile(doubling + "#define E30\ny=1E0;", false));
  EXPECT_EQ(error(), "32: more than 4096 definitions replaced in one line");
}

}  // namespace
