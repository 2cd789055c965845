// The compiler's tables: the order in which a name is resolved, interning
// and qualified names, the variable table and word 0, declarations of
// arrays and objects, and the small services for listings.
#include <gtest/gtest.h>

#include "script/vm/vmop.h"
#include "support/cctest.h"

namespace {

class cctables : public cctest {
 public:
  u32 kind(const char* name, u32* index = nullptr) {
    u32 i = 0;
    u32 k = vx3pl_resolvename(&ctx, name, static_cast<u32>(strlen(name)), &i);
    if (index != nullptr) *index = i;
    return k;
  }
};

TEST_F(cctables, ResolutionOrder) {
  ASSERT_TRUE(compile("int text; program getms() { } function sub(a) { } class sc { v=1; } display.x=1;")) << error();
  struct rcase {
    const char* name;
    u32 kind;
    i32 index;  // -1: not checked
  };
  const rcase cases[] = {
      {"strlen", VX3PL_VALUEFN, 1},
      {"charat", VX3PL_VALUEFN, 2},
      {"abs", VX3PL_VALUEFN, 5},
      {"atoi", VX3PL_VALUEFN, 9},
      // A name that is a class and a variable is the class.
      {"text", VX3PL_CLASS, 15},
      {"functions", VX3PL_CLASS, 0},
      // Methods of class 0 come before blocks.
      {"getms", VX3PL_METHOD0, 12},
      {"framesleep", VX3PL_METHOD0, 0},
      {"time_hh", VX3PL_VAR, 0},
      {"startparameter1", VX3PL_VAR, 11},
      {"globalfunctions", VX3PL_OBJECT, 0},
      {"display", VX3PL_OBJECT, 1},
      {"sub", VX3PL_SUBROUTINE, -1},
      {"sc", VX3PL_SCRIPTCLASS, -1},
      {"nothing", VX3PL_UNKNOWN, -1},
  };
  for (const rcase& c : cases) {
    u32 index = 0;
    EXPECT_EQ(kind(c.name, &index), c.kind) << c.name;
    if (c.index >= 0) {
      EXPECT_EQ(index, static_cast<u32>(c.index)) << c.name;
    }
  }
  // getms=5; calls the method; once a variable of that name exists in the
  // scope, the variable comes first.
  reset();
  ASSERT_TRUE(compile("getms=5;")) << error();
  EXPECT_EQ(words(programstart()), vmasm("call0 12; end"));
  reset();
  ASSERT_TRUE(compile("int getms; getms=5;")) << error();
  EXPECT_EQ(words(programstart()), vmasm("set 12 5; end"));
}

TEST_F(cctables, QualifiedNamesComeFirst) {
  ASSERT_TRUE(compile("namespace ns; int x; x=5; namespace; x=1; y=2;", false)) << error();
  u32 plain = 0, qualified = 0;
  EXPECT_EQ(kind("x", &plain), VX3PL_VAR);
  EXPECT_EQ(kind("nsx", &qualified), VX3PL_VAR);
  EXPECT_NE(plain, qualified);
  strcpy(ctx.qualifiers[0], "ns");
  u32 index = 0;
  EXPECT_EQ(kind("x", &index), VX3PL_VAR);
  EXPECT_EQ(index, qualified) << "the qualified name first";
  EXPECT_EQ(kind("y", &index), VX3PL_VAR) << "then the plain one";
  EXPECT_EQ(vx3pl_internname(&ctx, "z", 1, true), vx3pl_internname(&ctx, "nsz", 3, false));
  EXPECT_EQ(vx3pl_internname(&ctx, "abc", 3, false), vx3pl_internname(&ctx, "abc", 3, false));
  std::string longname(62, 'q');
  vx3pl_internname(&ctx, longname.c_str(), 62, true);
  EXPECT_EQ(std::string(vx3pl_lasterror(&ctx, nullptr, nullptr)), "name longer than 63 characters: ns");
}

TEST_F(cctables, ScopesAndHiding) {
  ASSERT_TRUE(compile("g=1;", false)) << error();
  vx3plcc* cc = ctx.cc;
  u32 s = cc_newscope(&ctx);
  cc->scope = s;
  cc->enclosing = 0;
  EXPECT_EQ(kind("g"), VX3PL_VAR) << "scope 0 is seen from every scope";
  cc->hidden = 1;
  EXPECT_EQ(kind("g"), VX3PL_UNKNOWN) << "but not while an instance initialises";
  u32 n = 0;
  ASSERT_TRUE(vx3pl_declarevar(&ctx, "g", 1, &n));
  EXPECT_EQ(cc->vars[n].scope, s);
  cc->hidden = 0;
  u32 index = 0;
  EXPECT_EQ(kind("g", &index), VX3PL_VAR);
  EXPECT_EQ(index, n) << "the current scope before scope 0";
  cc->scope = 0;
  EXPECT_EQ(kind("g", &index), VX3PL_VAR);
  EXPECT_EQ(index, 0u);
}

// Word 0 reserves the variables and grows with them in steps of 16; the
// first real instruction is never overwritten.
TEST_F(cctables, VariablesAndWordZero) {
  std::string src;
  for (int i = 1; i <= 17; i++) src += "a" + std::to_string(i) + "=" + std::to_string(i) + ";";
  ASSERT_TRUE(compile(src, false)) << error();
  EXPECT_EQ(ctx.code[0], cc_word(7, 32));
  EXPECT_EQ(ctx.code[1], cc_word(33, 0));
  EXPECT_EQ(ctx.code[2], 1u);
  EXPECT_EQ(ctx.cc->varcapacity, 32u);
  // A compilation that starts on an empty code array (as the controller's,
  // after its prelude) reserves what the table already holds.
  ctx.codecount = 0;
  ASSERT_TRUE(compile("b=1;", false)) << error();
  EXPECT_EQ(ctx.code[0], cc_word(7, 32));
  EXPECT_EQ(ctx.code[1], cc_word(33, 17));
}

TEST_F(cctables, ArrayDeclarations) {
  ASSERT_TRUE(compile("int a[5], b[], c; var v[3], w;", false)) << error();
  EXPECT_EQ(words(1), vmasm("intarray 0 5; intarray 1 0; vararray 3 3; end"));
  EXPECT_EQ(ctx.cc->vars[0].type, CCVAR_ARRAY);
  EXPECT_EQ(ctx.cc->vars[2].type, CCVAR_PLAIN);
  EXPECT_EQ(ctx.cc->vars[3].type, CCVAR_VARARRAY);
  reset();
  ASSERT_TRUE(compile("int q[2][2][2]; q=1;", false, false)) << error();
  EXPECT_EQ(log, "source:1: arrlevels 3\n");
  EXPECT_EQ(words(1), vmasm("set 0 1; end")) << "a plain variable";
  reset();
  EXPECT_FALSE(compile("int q[2][2][2];", false, true));
  EXPECT_EQ(error(), "1: arrlevels 3");
  reset();
  ASSERT_TRUE(compile("var v[2][2];", false, false));
  EXPECT_EQ(log, "source:1: arrlevels varvar 2\n");
}

TEST_F(cctables, ObjectDeclarations) {
  ASSERT_TRUE(compile("object img, imgs[4]; rect r;")) << error();
  i32 object = prelude_class(&prelude_gui, "object");
  i32 bytes = prelude_member(&prelude_gui, static_cast<u32>(object), "keyframeavailable");
  i32 members = static_cast<i32>(prelude_gui.classes[object].membercount);
  char expect[256];
  snprintf(expect, sizeof(expect),
           "declobj 2 2.%d; settype 2 6.%d; declarr 2 3.%d 4; settype 3 6.%d; declobj 14 4.25; end", members, bytes,
           members, bytes);
  EXPECT_EQ(words(programstart()), vmasm(expect));
}

TEST_F(cctables, Services) {
  ASSERT_TRUE(compile("a=1; function f(p) { } namespace n; b=2;", false)) << error();
  strbuf sb;
  strbuf_init(&sb, &mem);
  vx3pl_dumpvars(&ctx, &sb);
  EXPECT_STREQ(sb.buf, "[0] (scope=0) a\n[1] (scope=1) p\n[2] (scope=0) nb\n");
  strbuf_reset(&sb);
  const u16 text[] = {'a', ' ', '~', 10, 0x263A, 0};
  vx3pl_wtextout(&sb, text);
  EXPECT_STREQ(sb.buf, "a ~[0A][263A]");
  strbuf_free(&sb);
  const std::pair<const char*, i32> numbers[] = {{"0x1F", 31}, {"42", 42}, {"-12", -12}, {"42ab", 42}, {"0xfF", 255}};
  for (const auto& c : numbers)
    EXPECT_EQ(vx3pl_parsenumber(c.first, static_cast<u32>(strlen(c.first))), c.second) << c.first;
}

TEST_F(cctables, ManyNames) {
  std::string src;
  for (int i = 0; i < 3000; i++) src += "v" + std::to_string(i) + "=" + std::to_string(i) + ";";
  ASSERT_TRUE(compile(src, false)) << error();
  u32 index = 0;
  EXPECT_EQ(kind("v2999", &index), VX3PL_VAR);
  EXPECT_EQ(index, 2999u);
  EXPECT_EQ(ctx.code[0], cc_word(7, 3008));
  run();
  EXPECT_EQ(ctx.globals[1234].value, 1234);
}

}  // namespace
