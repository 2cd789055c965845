// The scanners: tokens and their kinds, leading words, the item, statement
// and argument cursors and the argument-list finder.
#include "script/compiler/lexer.h"

#include <gtest/gtest.h>

#include "script/compiler/compiler.h"
#include "support/cctest.h"

namespace {

// Each helper runs one scanner to its end and joins the pieces into a single string, so a case
// shows every boundary at once. The scanners keep their position in ctx, which the helpers must
// set up first.
class lexer : public cctest {
 public:
  // "text:kind" for every token of text, given with its length + 1.
  std::string tokens(const std::string& text) {
    // The scanner reads from these two fields, not from parameters, and moves through text, which
    // has to outlive the loop.
    ctx.termcur = text.c_str();
    ctx.termleft = static_cast<u32>(text.size()) + 1;
    std::string out;
    const char* s = nullptr;
    u32 n = 0, kind = 0;
    while (vx3pl_nexttermtoken(&ctx, &s, &n, &kind)) {
      if (!out.empty()) out += " ";
      out += std::string(s, n) + ":" + std::to_string(kind);
    }
    return out;
  }
  // which selects the scanner: 0 for items, 1 for statements, 2 for arguments.
  std::string items(const std::string& text, int which) {
    std::string out;
    const char* s = nullptr;
    u32 n = 0;
    // A scanner given the text it saw last goes on from where it stopped. Clearing both positions
    // makes each call start at the beginning.
    ctx.stmtstart = ctx.argstart = nullptr;
    bool more = which == 0   ? vx3pl_setitems(&ctx, text.c_str(), static_cast<u32>(text.size()), &s, &n)
                : which == 1 ? vx3pl_nextstatement(&ctx, text.c_str(), static_cast<u32>(text.size()), &s, &n)
                             : vx3pl_setargs(&ctx, text.c_str(), static_cast<u32>(text.size()), &s, &n);
    while (more) {
      out += "[" + std::string(s, n) + "]";
      // Statements are continued by the same call that began them, with the text passed again.
      // Items and arguments have a separate function for the next piece.
      more = which == 0   ? vx3pl_nextitem(&ctx, &s, &n)
             : which == 1 ? vx3pl_nextstatement(&ctx, text.c_str(), static_cast<u32>(text.size()), &s, &n)
                          : vx3pl_nextarg(&ctx, &s, &n);
    }
    return out;
  }
};

TEST_F(lexer, Tokens) {
  // A kind is not unique to one sort of token: 4 is a single-character operator and also the x of
  // obj.x, whose dot is dropped. After a subscript the dot stays in the token, and a following (
  // makes it kind 10 instead of 11. In a=-1 the characters =- form one token, but <=- splits after
  // <=.
  const std::pair<const char*, const char*> cases[] = {
      {"a+b*3", "a:3 +:4 b:3 *:4 3:0"},
      {"0x1F+2", "0x1F:1 +:4 2:0"},
      {"f(1,2)", "f:3 (:5 1:0 :7 2:0 ):6"},
      {"obj.x", "obj:3 x:4"},
      {"x.m(1)", "x:3 m:10 (:5 1:0 ):6"},
      {"a[1][2].y", "a[1][2].y:11"},
      {"a[1].m(2)", "a[1].m:10 (:5 2:0 ):6"},
      {"a<=-1", "a:3 <=:2 -:4 1:0"},
      {"a=-1", "a:3 =-:2 1:0"},
      {"12ab", "12ab:0"},
      {"a[1]+b", "a[1]:8 +:4 b:3"},
      // Subscripts do not nest: the lexer ends at the first ]. A character
      // that begins no token is one of its own, never part of the next.
      {"a[b[1]]", "a[b[1]:8 ]:12"},
      {"(2;)", "(:5 2:0 ;:12 ):6"},
      {"\"a b\"+1", "\"a b\":9 +:4 1:0"},
      {"f(x),", "f:3 (:5 x:3 ):6 :7"},
      {"!a", "!:4 a:3"},
  };
  for (const auto& c : cases) EXPECT_EQ(tokens(c.first), c.second) << c.first;
}

TEST_F(lexer, LeadingWord) {
  // No blanks are skipped, so " x" gives 0. The word ends before a dot, bracket or operator:
  // obj.set(1) gives 3.
  const std::pair<const char*, u32> cases[] = {
      {"if(a)", 2},    {"obj.set(1)", 3}, {"{", 0},       {"", 0},      {" x", 0},   {"(a)", 0},
      {"default:", 8}, {"case-1:", 4},    {"a[1]=2;", 1}, {"x+=1;", 1}, {"x,y;", 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(lexer_tokenlength(&ctx, c.first, static_cast<u32>(strlen(c.first))), c.second) << c.first;
}

TEST_F(lexer, Cursors) {
  EXPECT_EQ(items("a,b;", 0), "[a][b]");
  EXPECT_EQ(items("1,2,3,;", 0), "[1][2][3]") << "a , right before the ; skips both";
  // Nothing between two commas is still an item, of length 0, and does not end the scan.
  EXPECT_EQ(items("a,,b", 0), "[a][][b]");
  EXPECT_EQ(items("i=0;i<3,j;i++", 1), "[i=0][i<3,j][i++]");
  EXPECT_EQ(items("\"a,b\",c", 2), "[\"a,b\"][c]");
  // An escaped quote does not close the string, so the comma behind it separates nothing.
  EXPECT_EQ(items("\"a\\\",b\",c", 2), "[\"a\\\",b\"][c]");
  EXPECT_EQ(items("f(1,2),a[3,4],x", 2), "[f(1,2)][a[3,4]][x]");
  // The same text goes on where it stopped; another one starts over.
  std::string t = "a,b,c";
  const char* s = nullptr;
  u32 n = 0;
  ctx.stmtstart = nullptr;
  ASSERT_TRUE(vx3pl_setitems(&ctx, t.c_str(), 5, &s, &n));
  EXPECT_EQ(std::string(s, n), "a");
  // The starting function is called again, yet it yields b, not a.
  ASSERT_TRUE(vx3pl_setitems(&ctx, t.c_str(), 5, &s, &n));
  EXPECT_EQ(std::string(s, n), "b");
  std::string u = "x,y";
  // t is still alive, so u cannot lie at the same address.
  ASSERT_TRUE(vx3pl_setitems(&ctx, u.c_str(), 3, &s, &n));
  EXPECT_EQ(std::string(s, n), "x");
}

TEST_F(lexer, ArgumentLists) {
  const char* args = nullptr;
  u32 n = 0;
  // The list ends at the matching parenthesis, and one inside a string does not count. Without a
  // closing one it runs to the end of the text; without an opening one it is empty.
  const std::pair<const char*, const char*> cases[] = {
      {"f(a,b)", "a,b"}, {"f(a,(b),c)x", "a,(b),c"}, {"f(\")\",b)", "\")\",b"}, {"f(a,b", "a,b"}, {"f", ""}, {"f(", ""},
      {"o.m()", ""},
  };
  for (const auto& c : cases) {
    vx3pl_findargs(&ctx, c.first, static_cast<u32>(strlen(c.first)), &args, &n);
    EXPECT_EQ(std::string(args, n), c.second) << c.first;
  }
  EXPECT_TRUE(vx3pl_hasparen(&ctx, "f(1)", 4));
  EXPECT_FALSE(vx3pl_hasbracket(&ctx, "f(1)", 4));
  const char* t = "f(1,2) rest";
  u32 tn = 11;
  // Moves both t and tn past the name, the list and the blank after it: 7 of the 11 characters,
  // leaving 4.
  vx3pl_skipargs(&ctx, &t, &tn);
  EXPECT_EQ(std::string(t, tn), "rest");
}

}  // namespace
