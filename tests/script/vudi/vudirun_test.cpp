// The vudirun tool: a source program run headless for a number of frames,
// its printf output on standard output and its last frame as a PPM.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/testutil.h"

namespace {

std::string run(const std::string& args, int* status) {
  std::string cmd = std::string(TEST_BINARY_DIR) + "/vudirun " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while (p != nullptr && (n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  *status = p != nullptr ? pclose(p) : -1;
  return out;
}

TEST(vudirun, RunsAProgramAndWritesItsLastFrame) {
  testutil_tempdir tmp;
  std::string ppm = tmp.file("last.ppm");
  int status = 0;
  std::string out = run(
      "--frames=3 --size=32x16 --out=" + ppm + " " + TEST_SOURCE_DIR + "/tests/script/vudi/scripts/frames.sc", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "frame 0 ms 0\nframe 1 ms 16\nframe 2 ms 33\n");
  std::string pic = testutil_readfile(ppm);
  EXPECT_EQ(pic.substr(0, 13), "P6\n32 16\n255\n");
  EXPECT_EQ(pic.size(), 13u + 32 * 16 * 3);
  // Its includes are read from its own folder, wherever the tool runs.
  testutil_writefile(tmp.file("lib.sc"), "function say() { printf(\"lib\\n\"); }\n");
  testutil_writefile(tmp.file("main.sc"), "#include \"lib.sc\"\nsay();\n");
  out = run("--frames=1 --size=8x8 " + tmp.file("main.sc"), &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "lib\n");
  out = run(std::string(TEST_SOURCE_DIR) + "/tests/script/vudi/missing.sc", &status);
  EXPECT_NE(status, 0);
  out = run("--frames", &status);
  EXPECT_NE(status, 0);
}

}  // namespace
