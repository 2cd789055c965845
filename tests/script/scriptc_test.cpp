// The build-time tools end to end: scriptc compiles a source (with an
// include beside it) into code words and a listing, respack takes the
// compiled file from the build folder before the source folder, and the
// archive holds the words the compiler wrote.
#include <gtest/gtest.h>

#include <cstdlib>

#include "storage/fileutil.h"
#include "storage/resources.h"
#include "support/cctest.h"

namespace {

const std::string bin = TEST_BINARY_DIR;

// Runs a tool through the shell and hands back its exit code, with its error output in err. The
// arguments go in unquoted, so paths must not contain spaces. Both output files are overwritten by
// each call, so out.txt has to be read before the next run in the same folder.
int runtool(const std::string& args, const std::string& dir, std::string* err) {
  std::string cmd = args + " >" + dir + "/out.txt 2>" + dir + "/err.txt";
  int status = std::system(cmd.c_str());
  *err = testutil_readfile(dir + "/err.txt");
  // A tool ended by a signal has no exit code; -1 keeps that apart from the codes 0, 1 and 2
  // expected below.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(scriptc, CompilesAndPacks) {
  testutil_tempdir tmp("scriptc");
  std::string d = tmp.path();
  std::system(("mkdir -p " + d + "/res/gui " + d + "/built/gui").c_str());
  testutil_writefile(d + "/res/gui/lib.sc", "function twice(v) { r = v * 2; }\n");
  // The global r is declared before the include because the included function assigns it. KEY_ESC
  // is defined in neither source, so it has to come from the default prelude.
  testutil_writefile(d + "/res/gui/main.sc", "int r;\n#include \"lib.sc\"\ntwice(KEY_ESC);\nprintf(\"%d\", r);\n");
  // A decoy under the same relative name as the compiled output: if respack looked in the source
  // folder first, the archive would hold this text.
  testutil_writefile(d + "/res/gui/main.bin", "stale words from the source folder");
  testutil_writefile(d + "/res/notes.txt", "plain");
  testutil_writefile(d + "/res/archive.lst", "gui/main.bin\nnotes.txt\n");
  std::string err;
  ASSERT_EQ(runtool(bin + "/scriptc --strict --list=" + d + "/main.lst " + d + "/res/gui/main.sc " + d +
                        "/built/gui/main.bin",
                    d, &err),
            0)
      << err;
  std::string words = testutil_readfile(d + "/built/gui/main.bin");
  ASSERT_FALSE(words.empty());
  // The output is a run of 32-bit words, so its size in bytes must divide by 4.
  EXPECT_EQ(words.size() % 4, 0u);
  std::string listing = testutil_readfile(d + "/main.lst");
  // rfind with start position 0 can match only at the beginning, which makes this a prefix test.
  EXPECT_EQ(listing.rfind("class functions", 0), 0u);
  EXPECT_NE(listing.find("call subroutine pos="), std::string::npos) << listing;
  EXPECT_NE(listing.find("main program end"), std::string::npos);

  // The words run: the prelude's constant reached the program.
  memory mem;
  memory_create(&mem);
  {
    // The context and the output buffer both take memory from mem, so they are freed inside this
    // block, before memory_freemem at the end of the test.
    programctx p;
    vx3pl_init(&p, &mem);
    strbuf out;
    strbuf_init(&out, &mem);
    // Sends the program's printf into the buffer, where the test can read it.
    vx3pl_setoutput(&p, &out);
    ASSERT_NE(vm_loadprogram(&p, words.data(), static_cast<u32>(words.size())), nullptr);
    vm_runmain(&p);
    // The prelude's 27 for KEY_ESC, doubled by the included function.
    EXPECT_STREQ(out.buf, "54");
    strbuf_free(&out);
    vx3pl_free(&p);
  }

  ASSERT_EQ(runtool(bin + "/respack " + d + "/res " + d + "/a.bin " + d + "/a.cpp " + d + "/built", d, &err), 0) << err;
  std::string archive = testutil_readfile(d + "/a.bin");
  resources r;
  resources_initarchive(&r, &mem, reinterpret_cast<const u8*>(archive.data()), static_cast<u32>(archive.size()));
  u32 len = 0;
  const u8* got = resources_get(&r, "gui/main.bin", &len);
  ASSERT_NE(got, nullptr);
  // The length is passed explicitly because compiled words can contain 0 bytes, which would cut a
  // plain C string short.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(got), len), words) << "the compiled file, not the stale one";
  got = resources_get(&r, "notes.txt", &len);
  ASSERT_NE(got, nullptr);
  // The built folder has no notes.txt, so this entry shows the fallback to the source folder.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(got), len), "plain");
  resources_free(&r);
  memory_freemem(&mem);
}

TEST(scriptc, ErrorsAndPreludes) {
  testutil_tempdir tmp("scriptc");
  std::string d = tmp.path();
  testutil_writefile(d + "/bad.sc", "x=1;\nbreak;\n");
  // An output left by an earlier build, there to see that a failed compilation removes it.
  testutil_writefile(d + "/bad.bin", "old");
  std::string err;
  EXPECT_EQ(runtool(bin + "/scriptc " + d + "/bad.sc " + d + "/bad.bin", d, &err), 1);
  EXPECT_EQ(err, d + "/bad.sc:2: error: break outside a loop or switch\n");
  EXPECT_FALSE(file_exists((d + "/bad.bin").c_str())) << "no stale output stays";
  // A comment never closed is an error with its line; the runtime's hosts
  // compile what stands before it and say so.
  testutil_writefile(d + "/open.sc", "x=1;\n/* never closed\ny=2;\n");
  EXPECT_EQ(runtool(bin + "/scriptc --strict " + d + "/open.sc " + d + "/open.bin", d, &err), 1);
  // The line reported is 2, where the comment opens, not 3, where the file runs out.
  EXPECT_EQ(err, d + "/open.sc:2: error: comment not closed: the rest of its file is not compiled\n");
  EXPECT_EQ(runtool(bin + "/scriptc " + d + "/open.sc " + d + "/open.bin", d, &err), 0) << err;
  // Without --strict the same finding is only a notice: the exit code is 0 and the text goes to
  // standard output.
  EXPECT_NE(testutil_readfile(d + "/out.txt").find(d + "/open.sc:2: comment not closed"), std::string::npos);
  // Strict mode only with --strict.
  testutil_writefile(d + "/lax.sc", "x=1;\nreturn 2;\n");
  EXPECT_EQ(runtool(bin + "/scriptc " + d + "/lax.sc " + d + "/lax.bin", d, &err), 0) << err;
  EXPECT_EQ(runtool(bin + "/scriptc --strict " + d + "/lax.sc " + d + "/lax.bin", d, &err), 1);
  EXPECT_EQ(err, d + "/lax.sc:2: error: unknown word return\n");
  // Without a prelude, and with one from a file.
  testutil_writefile(d + "/p.sc", "#define SEVEN 7\nbuiltinclass c { m; }\n");
  testutil_writefile(d + "/use.sc", "x=SEVEN;\n");
  EXPECT_EQ(runtool(bin + "/scriptc --prelude=none " + d + "/use.sc " + d + "/use.bin", d, &err), 0) << err;
  // Four words of 4 bytes each. The size is the same when SEVEN is undefined, so it takes the
  // check of the stored value below to show whether a prelude was used.
  EXPECT_EQ(testutil_readfile(d + "/use.bin").size(), 4u * 4) << "op 7, the store (2 words), op 12";
  EXPECT_EQ(runtool(bin + "/scriptc --prelude=" + d + "/p.sc " + d + "/use.sc " + d + "/use.bin", d, &err), 0) << err;
  std::string w = testutil_readfile(d + "/use.bin");
  ASSERT_EQ(w.size(), 4u * 4);
  // Byte 8 begins the third word, 8 / 4 = 2 counting from 0, which is the store's second word and
  // holds its value.
  EXPECT_EQ(static_cast<u8>(w[8]), 7) << "the prelude's definition";
  // A prelude that cannot be read ends with 1, like an error in the source; 2 is kept for a wrong
  // command line, as in the next check.
  EXPECT_EQ(runtool(bin + "/scriptc --prelude=" + d + "/missing.sc " + d + "/use.sc " + d + "/use.bin", d, &err), 1);
  EXPECT_EQ(runtool(bin + "/scriptc " + d + "/use.sc", d, &err), 2) << "usage";
}

TEST(scriptc, ControllerTarget) {
  testutil_tempdir tmp("scriptc");
  std::string d = tmp.path();
  testutil_writefile(d + "/lamp.psc", "int x;\n#include \"inc.psc\"\nx=300;\nsleep(50);\n");
  testutil_writefile(d + "/inc.psc", "int y;\ny=2;\n");
  std::string err;
  ASSERT_EQ(runtool(bin + "/scriptc --target=pic14k50 --strict --list=" + d + "/lamp.lst " + d + "/lamp.psc " + d +
                        "/lamp.bin",
                    d, &err),
            0)
      << err;
  // processor, y, x, the sleep, the end.
  EXPECT_EQ(testutil_readfile(d + "/lamp.bin"),
            std::string("\x17\x00\x01\x17\x01\x02\x16\x02\x2C\x01\x4E\x32\x36", 13));
  std::string listing = testutil_readfile(d + "/lamp.lst");
  EXPECT_NE(listing.find("main program end\n"), std::string::npos) << listing;
  // Listing positions are byte offsets in hex: the assignment at 6 takes 4 bytes up to A, the
  // sleep 2 up to C, and the end 1, which makes the 13 bytes of the image.
  EXPECT_NE(listing.find("  6: var[2]=300\n  A: sleep(50);\n  C: program end\n"), std::string::npos) << listing;
  // What the controller cannot run leaves no image.
  testutil_writefile(d + "/bad.psc", "int x;\nprintf(\"%d\", x);\n");
  // The output path is that of the good image made above, so the file is there to be removed when
  // this compilation fails.
  EXPECT_EQ(runtool(bin + "/scriptc --target=pic14k50 " + d + "/bad.psc " + d + "/lamp.bin", d, &err), 1);
  EXPECT_NE(err.find(d + "/bad.psc:2: error: printf(); has no controller form"), std::string::npos) << err;
  EXPECT_FALSE(file_exists((d + "/lamp.bin").c_str()));
  // A source error is named by the file and line it comes from, an included
  // file's too, as the host's compilation names it.
  testutil_writefile(d + "/main.psc", "int x;\n#include \"bad.h\"\nx=2;\n");
  testutil_writefile(d + "/bad.h", "int y;\ny=1+2);\n");
  // Both modes must name the included file, so a laxer compilation may not shift the blame to
  // main.psc.
  for (std::string mode : {"--strict ", ""}) {
    EXPECT_EQ(runtool(bin + "/scriptc --target=pic14k50 " + mode + d + "/main.psc " + d + "/out.bin", d, &err), 1);
    EXPECT_NE(err.find(d + "/bad.h:2: error: error token\n"), std::string::npos) << mode << err;
    EXPECT_EQ(err.find("main.psc"), std::string::npos) << mode << err;
  }
  // bad.psc would give 1 if it were compiled, so 2 shows that the target name itself was refused.
  EXPECT_EQ(runtool(bin + "/scriptc --target=pic46j50 " + d + "/bad.psc " + d + "/lamp.bin", d, &err), 2);
}

}  // namespace
