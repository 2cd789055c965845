// The compiler's entry: texts compiled one after another into one program,
// the class listing of the GUI prelude (which pins the prelude's numbering),
// preprocessing errors in the listing and the log, strict mode, the
// verifier's check, and compiling under refused allocations.
#include <gtest/gtest.h>

#include <cstdlib>

#include "script/vm/vmop.h"
#include "support/allocfail.h"
#include "support/cctest.h"

namespace {

class ccentry : public cctest {};

const std::string golden = std::string(TEST_SOURCE_DIR) + "/tests/script/golden";

TEST_F(ccentry, PreludeThenProgram) {
  std::string prelude = cctest_prelude();
  testutil_capture quiet;
  ASSERT_EQ(vx3pl_compile(&ctx, prelude.c_str(), nullptr), 1);
  ASSERT_EQ(vx3pl_compile(&ctx, "a=1;", nullptr), 1);
  quiet.text();
  // One program: op 7, the prelude's objects, op 33 for a, one op 12.
  EXPECT_EQ(words(), vmasm("varmem 16; declobj 0 0.16; declobj 1 1.21; set 12 1; end"));
  std::vector<u32> two = words();
  reset();
  ASSERT_TRUE(compile("a=1;"));
  EXPECT_EQ(words(), two) << "one text or two, the same words";
  EXPECT_EQ(ctx.vcode, ctx.code) << "verified";
  EXPECT_EQ(ctx.vtotal, ctx.codecount);
}

TEST_F(ccentry, ClassListingOfTheGuiPrelude) {
  std::string prelude = cctest_prelude();
  strbuf listing;
  strbuf_init(&listing, &mem);
  testutil_capture quiet;
  ASSERT_EQ(vx3pl_compile(&ctx, prelude.c_str(), &listing), 1);
  EXPECT_EQ(listing.len, 0) << "the listing shows the classes of the texts before";
  ASSERT_EQ(vx3pl_compile(&ctx, "a=1;", &listing), 1);
  quiet.text();
  std::string got = listing.buf;
  strbuf_free(&listing);
  EXPECT_EQ(got.substr(0, 55), "class functions                              //cls   0\n");
  std::string file = golden + "/guiprelude.classes";
  if (std::getenv("GOLDEN_UPDATE") != nullptr) testutil_writefile(file, got);
  EXPECT_EQ(got, testutil_readfile(file));
  // The table the host takes its numbers from says the same.
  EXPECT_EQ(prelude_gui.classcount, 25u);
  EXPECT_EQ(prelude_method(&prelude_gui, 0, "getms"), 12);
  EXPECT_EQ(prelude_member(&prelude_gui, 2, "vx3constdata"), 150);
  EXPECT_EQ(prelude_class(&prelude_gui, "getstringcomma"), 24);
  EXPECT_EQ(prelude_method(&prelude_gui, 2, "getpixel"), 42);
}

TEST_F(ccentry, PreprocessingErrorGoesToListingAndLog) {
  strbuf listing;
  strbuf_init(&listing, &mem);
  testutil_capture cap;
  EXPECT_EQ(vx3pl_compile(&ctx, "a=(1;", &listing), 0);
  std::string text = cap.text();
  EXPECT_EQ(std::string(listing.buf), "a=(1; error2 ()\r\n");
  EXPECT_NE(text.find("a=(1; error2 ()\n"), std::string::npos) << text;
  EXPECT_EQ(error(), "1: error2 ()");
  strbuf_free(&listing);
  EXPECT_EQ(vx3pl_compile(&ctx, nullptr, nullptr), 0);
  EXPECT_EQ(error(), "0: no code");
}

// The runtime's hosts log malformed statements and go on; strict mode (the
// build, the tool) refuses them. Both verify what they made.
TEST_F(ccentry, StrictMode) {
  ASSERT_TRUE(compile("x=1; return 5; y=2;", true, false)) << error();
  EXPECT_EQ(log, "source:1: var1: return 5;\n");
  run();
  EXPECT_EQ(global("y"), 2);
  reset();
  EXPECT_FALSE(compile("x=1;\nreturn 5;\ny=2;"));
  EXPECT_EQ(error(), "2: unknown word return");
  EXPECT_NE(log.find("compile error: source:2: unknown word return"), std::string::npos) << log;
}

TEST_F(ccentry, ErrorsNameTheSourcesOwnLines) {
  vx3pl_setsourcename(&ctx, "main.sc", "prelude");
  EXPECT_FALSE(compile("x=1;\n\ny=2;\nbreak;\n"));
  u32 line = 0;
  const char* file = nullptr;
  EXPECT_STREQ(vx3pl_lasterror(&ctx, &line, &file), "break outside a loop or switch");
  EXPECT_EQ(line, 4u);
  EXPECT_STREQ(file, "main.sc");
  reset();
  vx3pl_setsourcename(&ctx, "main.sc", "prelude");
  EXPECT_FALSE(compile("x=(1;", true));
  vx3pl_lasterror(&ctx, &line, &file);
  EXPECT_EQ(line, 1u);
  EXPECT_STREQ(file, "main.sc");
}

// Constant data follows a text's end, so no text may come after one that
// has it; an empty source is a program of its own.
TEST_F(ccentry, TextsInSequence) {
  testutil_capture quiet;
  EXPECT_EQ(vx3pl_compile(&ctx, "", nullptr), 1);
  EXPECT_EQ(words(), vmasm("varmem 0; end"));
  EXPECT_EQ(vx3pl_compile(&ctx, "const k[]={1,};", nullptr), 1);
  EXPECT_EQ(vx3pl_compile(&ctx, "a=1;", nullptr), 0);
  quiet.text();
  EXPECT_EQ(error(), "0: constant arrays are allowed only in the last text of a program");
}

TEST_F(ccentry, TargetsAndOutput) {
  ASSERT_TRUE(vx3pl_settarget(&ctx, VX3PL_TARGET_CONTROLLER));
  ASSERT_TRUE(compile("printf(\"%d\", 7);"));
  EXPECT_EQ(run(), "7");
  EXPECT_EQ(ctx.output, &out);
}

// Every refused page request fails the compilation cleanly: nothing leaks
// and the context compiles again afterwards.
TEST_F(ccentry, RefusedAllocations) {
  static const std::string prelude = cctest_prelude();
  const char* source =
      "int a[3], i; var v[2]; object o; function f(p) { a[1]=p; } program q() { framesleep(); }\n"
      "callback cb(c) { i=c; } const k[]={1,2,}; for(i=0;i<3;i++) { f(i); v[1]=\"t\"; }\n"
      "switch(i) { case 1: break; default: o.x=k[1]; } printf(\"%d\", a[1]);";
  std::vector<u32> reference;
  {
    // As a fresh context compiles: outside strict mode.
    ASSERT_TRUE(compile(source, true, false)) << error();
    reference = words();
    reset();
  }
  memory* m = nullptr;
  programctx* p = nullptr;
  allocfail_case c;
  c.setup = [&](memory* mm) {
    m = mm;
    p = new programctx;
    vx3pl_init(p, m);
  };
  c.op = [&]() {
    testutil_capture quiet;
    return vx3pl_compiletwo(p, prelude.c_str(), source) == 1;
  };
  c.check = [&](bool ok) {
    testutil_capture quiet;
    if (ok) {
      EXPECT_EQ(std::vector<u32>(p->code, p->code + p->codecount), reference);
    }
    vx3pl_freemem(p);
    ASSERT_EQ(vx3pl_compiletwo(p, prelude.c_str(), source), 1);
    EXPECT_EQ(std::vector<u32>(p->code, p->code + p->codecount), reference);
  };
  c.teardown = [&]() {
    testutil_capture quiet;
    vx3pl_free(p);
    delete p;
  };
  EXPECT_GE(allocfail_sweep(c), 1u);
}

}  // namespace
