// Expressions: the intermediate code of a term and its translation, constant
// folding with the VM's own arithmetic, subscripts into the index registers,
// and the limits of a term.
#include <gtest/gtest.h>

#include "script/vm/vmop.h"
#include "support/cctest.h"

namespace {

// Builds an instruction word, its operand 0 unless given. A bare number after W(...) in the lists
// below is a further word of that instruction, such as the 1 in W(104), 1.
u32 W(u32 op, i32 a = 0) { return cc_word(op, a); }

// Terms are compiled straight into the code buffer behind the program from SetUp, compared there
// and cut off again, so one test can try many terms against the same variables and objects.
class ccterm : public cctest {
 public:
  void SetUp() override {
    cctest::SetUp();
    // The names must exist before a test looks up their indices. A fatal failure here keeps the
    // test body from running.
    ASSERT_TRUE(compile("int a[4], x, n; s=\"\"; object img; rect rs[3]; i=0;")) << error();
  }
  u32 var(const char* name) { return static_cast<u32>(cctest_var(&ctx, name)); }
  // EXPECT rather than ASSERT, since an ASSERT cannot be used in a function that returns a value.
  u32 obj(const char* name) {
    u32 index = 0;
    EXPECT_EQ(vx3pl_resolvename(&ctx, name, static_cast<u32>(strlen(name)), &index), VX3PL_OBJECT);
    return index;
  }
  u32 member(const char* klass, const char* name) {
    return static_cast<u32>(prelude_member(&prelude_gui, static_cast<u32>(prelude_class(&prelude_gui, klass)), name));
  }
  // The term's intermediate words, then its translation.
  void term(const std::string& text, const std::vector<u32>& written, const std::vector<u32>& translated) {
    // Everything from this position on belongs to the term under test.
    u32 start = ctx.codecount;
    vx3pl_writeterm(&ctx, text.c_str(), static_cast<u32>(text.size()));
    EXPECT_EQ(words(start), written) << text;
    // The end word is added after the first comparison, so the written lists do not contain it.
    // The translation then replaces the words from start on.
    vx3pl_emit(&ctx, W(CCI_END));
    vx3pl_translateterm(&ctx, start);
    EXPECT_EQ(words(start), translated) << text;
    // Takes the term out again, so that the next one begins at the same place.
    ctx.codecount = start;
  }
};

TEST_F(ccterm, WrittenAndTranslated) {
  u32 x = var("x"), a = var("a"), s = var("s"), n = var("n"), i = var("i");
  u32 img = obj("img"), rs = obj("rs");
  u32 ix = member("object", "x"), rx = member("rect", "x");
  term("x+1", {W(106, x), W(104), 1, W(39, '+')}, {W(34, x), W(29), 1, W(39, '+')});
  term("2*3", {W(104), 2, W(104), 3, W(39, '*')}, {W(29), 6});
  // The sign is written as 0 - 5, which then folds like any other pair of constants.
  term("-5", {W(104), 0, W(104), 5, W(39, '-')}, {W(29), static_cast<u32>(-5)});
  term("a[x]", {W(106, x), W(112, a)}, {W(34, x), W(79, a)});
  // Written, the member is in the instruction word and the object follows. Translated, both share
  // the second word, with the object in the upper 16 bits.
  term("img.x", {W(108, ix), img}, {W(22), img << 16 | ix});
  // The two fives are unrelated: one is the argument, the other selects the function, as 12 does
  // for getms and 6 for polar2x.
  term("random(5)", {W(104), 5, W(40, 5)}, {W(29), 5, W(40, 5)});
  term("strlen(s)", {W(106, s), W(156, 1)}, {W(34, s), W(156, 1)});
  // Written text packs four characters to a word, translated text two, with room for a closing 0.
  // So 2 characters take 2 / 2 + 1 = 2 words.
  term("\"ab\"", {W(103, 2), 'a' | 'b' << 8}, {W(127, 2), 'a' | 'b' << 16, 0});
  // Escapes stay raw in the written form, which counts 5 characters. Translation resolves them to
  // 3: a, line feed and quote.
  term("\"a\\n\\\"\"", {W(103, 5), 'a' | '\\' << 8 | 'n' << 16 | '\\' << 24, '"'}, {W(127, 3), 'a' | 10 << 16, '"'});
  // Only constants that are the last two items fold.
  term("a[x]+2*3", {W(106, x), W(112, a), W(104), 2, W(104), 3, W(39, '*'), W(39, '+')},
       {W(34, x), W(79, a), W(29), 6, W(39, '+')});
  term("(1+2)*n", {W(104), 1, W(104), 2, W(39, '+'), W(106, n), W(39, '*')}, {W(29), 3, W(34, n), W(39, '*')});
  // Negation is the comparison 0 == x. It ends in the same instruction as x == -1 in the Signs
  // test.
  term("!x", {W(104), 0, W(106, x), W(30, 0x3D3D)}, {W(29), 0, W(34, x), W(30, 0x3D3D)});
  term("getms()", {W(40, 12)}, {W(40, 12)});
  term("polar2x(n+1,2)", {W(106, n), W(104), 1, W(39, '+'), W(104), 2, W(40, 6)},
       {W(34, n), W(29), 1, W(39, '+'), W(29), 2, W(40, 6)});
  term("rs[1].x", {W(104), 1, W(168, rs), rx}, {W(29), 1, W(168, rs), rx});
  term("rs[i].getoverlapping()", {W(106, i), W(169, rs), 14u << 16 | 1}, {W(34, i), W(169, rs), 14u << 16 | 1});
  term("img.getpixel(1,2)", {W(104), 1, W(104), 2, W(165), img << 16 | 42},
       {W(29), 1, W(29), 2, W(165, 2), img << 16 | 42});
  term("0x1F&12", {W(104), 31, W(104), 12, W(39, '&')}, {W(29), 12});
}

// A sign where an operand is due compiles as 0 - x: after ( or a comma like
// at the start of a term, after an operator for the next operand alone.
TEST_F(ccterm, Signs) {
  u32 x = var("x"), n = var("n");
  const u32 m90 = static_cast<u32>(-90), m2 = static_cast<u32>(-2), m1 = static_cast<u32>(-1);
  term("polar2x(-90,1000)", {W(104), 0, W(104), 90, W(39, '-'), W(104), 1000, W(40, 6)},
       {W(29), m90, W(29), 1000, W(40, 6)});
  // At the start of an argument the sign covers the whole product: 0 - (n * 2), so the minus comes
  // after the multiplication.
  term("polar2x(1000, -n*2)", {W(104), 1000, W(104), 0, W(106, n), W(104), 2, W(39, '*'), W(39, '-'), W(40, 6)},
       {W(29), 1000, W(29), 0, W(34, n), W(29), 2, W(39, '*'), W(39, '-'), W(40, 6)});
  term("random(+5)", {W(104), 0, W(104), 5, W(39, '+'), W(40, 5)}, {W(29), 5, W(40, 5)});
  term("(-x)", {W(104), 0, W(106, x), W(39, '-')}, {W(29), 0, W(34, x), W(39, '-')});
  // After an operator the sign must bind first. Otherwise this would compute x * 0 - 2.
  term("x * -2", {W(106, x), W(104), 0, W(104), 2, W(39, '-'), W(39, '*')}, {W(34, x), W(29), m2, W(39, '*')});
  term("x == -1", {W(106, x), W(104), 0, W(104), 1, W(39, '-'), W(30, 0x3D3D)}, {W(34, x), W(29), m1, W(30, 0x3D3D)});
  term("x - -(n+1)", {W(106, x), W(104), 0, W(106, n), W(104), 1, W(39, '+'), W(39, '-'), W(39, '-')},
       {W(34, x), W(29), 0, W(34, n), W(29), 1, W(39, '+'), W(39, '-'), W(39, '-')});
  reset();
  EXPECT_TRUE(compile("int y; y = polar2x(-90, 1000) + polar2y(0 - 90, -1000);")) << error();
}

// Folding runs the VM's arithmetic: division by 0 leaves a, INT_MIN / -1
// wraps; operators other than + - * / & | are left to run time.
TEST_F(ccterm, Folding) {
  const u32 intmin = 0x80000000u;
  term("10/0", {W(104), 10, W(104), 0, W(39, '/')}, {W(29), 10});
  // 2147483648 is held as 0x80000000, and 0 minus it wraps to the same value. The divisor folds to
  // -1, then the quotient wraps as well: three folds leave one constant.
  term("(0-2147483648)/(0-1)", {W(104), 0, W(104), intmin, W(39, '-'), W(104), 0, W(104), 1, W(39, '-'), W(39, '/')},
       {W(29), intmin});
  term("7%2", {W(104), 7, W(104), 2, W(39, '%')}, {W(29), 7, W(29), 2, W(39, '%')});
  term("2147483647+1", {W(104), 2147483647, W(104), 1, W(39, '+')}, {W(29), intmin});
}

TEST_F(ccterm, Subscripts) {
  u32 a = var("a"), x = var("x");
  // Register 0 has short forms for a small constant and for a plain variable, a computed subscript
  // goes over the stack, and 32767 already needs setreg. In a[1]+=x the register is set once and
  // serves both the read and the write.
  const std::pair<const char*, std::string> cases[] = {
      {"a[2]=5;", "setidx0 2; setvidx {a} 5"},
      {"a[x]=5;", "setidx0v {x}; setvidx {a} 5"},
      {"a[x+1]=x;", "pushv {x}; push 1; oper +; popreg 0; pushv {x}; popvidx {a}"},
      {"a[40000]=1;", "setreg 0 40000; setvidx {a} 1"},
      {"a[32767]++;", "setreg 0 32767; incidx {a}"},
      {"a[1]+=x;", "setidx0 1; pushvidx {a}; pushv {x}; oper +; popvidx {a}"},
  };
  for (const auto& c : cases) {
    u32 start = ctx.codecount;
    // Holds back what the statement prints. The text is fetched and dropped below.
    testutil_capture quiet;
    cc_namestatement(&ctx, c.first, static_cast<u32>(strlen(c.first)), "var1: ");
    quiet.text();
    EXPECT_EQ(words(start), cctest_asm(&ctx, c.second)) << c.first;
    ctx.codecount = start;
  }
  (void)a;
  (void)x;
  // Up to 5 groups go into registers 0 to 4.
  const char* groups = "[1][n][x+1][40000][5]";
  u32 n = static_cast<u32>(strlen(groups));
  u32 start = ctx.codecount;
  // n is both input and output: it comes back as the length left over, 0 when every group was
  // consumed.
  const char* end = vx3pl_subscripts(&ctx, groups, &n);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(*end, 0);
  EXPECT_EQ(
      words(start),
      cctest_asm(&ctx, "setidx0 1; setregv 1 {n}; pushv {x}; push 1; oper +; popreg 2; setreg 3 40000; setreg 4 5"));
}

TEST_F(ccterm, Limits) {
  // One parenthesis more than the 64 that may be pending.
  std::string deep = std::string(65, '(') + "1" + std::string(65, ')');
  reset();
  EXPECT_FALSE(compile("x=" + deep + ";"));
  EXPECT_EQ(error(), "1: expression with more than 64 pending operators");
  std::string sum = "x=1";
  // The 41 operands alone would fit in 66 items. With the 40 operators there are 81, so operators
  // count too.
  for (int i = 0; i < 40; i++) sum += "+n";
  reset();
  EXPECT_FALSE(compile(sum + ";"));
  EXPECT_EQ(error(), "1: expression of more than 66 items");
  reset();
  // The limit applies to translated text at two characters a word: 600 characters need 301 words
  // and the instruction, while the 500 below need 251 and fit.
  EXPECT_FALSE(compile("x=\"" + std::string(600, 'a') + "\";"));
  EXPECT_EQ(error(), "1: expression longer than 256 words");
  reset();
  EXPECT_TRUE(compile("x=\"" + std::string(500, 'a') + "\";")) << error();
  std::string nest;
  for (int i = 0; i < 65; i++) nest += "a[";
  nest += "0" + std::string(65, ']');
  reset();
  EXPECT_FALSE(compile("int a[2]; x=" + nest + ";"));
  EXPECT_EQ(error(), "1: subscripts nested deeper than 64");
}

// ++ inside a term is reported and dropped; strict mode makes the line an
// error that says so.
TEST_F(ccterm, IncrementInsideATerm) {
  reset();
  // The last argument turns strict mode off. The compile further down leaves it out and gets the
  // error.
  ASSERT_TRUE(compile("y=2; x=y++*2;", true, false)) << error();
  EXPECT_NE(log.find("++ and -- are statements, not operators: y++*2\n"), std::string::npos) << log;
  run();
  EXPECT_EQ(global("x"), 4);
  EXPECT_EQ(global("y"), 2) << "++ inside a term does not increment";
  reset();
  EXPECT_FALSE(compile("y=2; x=y++*2;"));
  EXPECT_EQ(error(), "1: ++ and -- are statements, not operators: y++*2");
}

}  // namespace
