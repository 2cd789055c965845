// The order in which the hub's page starts the GUI (res/web/js/comm.js), run
// by node with stand-ins for the document, the session and the runtime
// (tests/web/page_start.js): the program waits for the canvas, counts as
// started only once its runtime runs, and a runtime that cannot start is
// said so on the page and started again after a growing pause.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

TEST(PageStart, WaitsForTheCanvasAndStartsAgainAfterAFailure) {
  std::string cmd = "node '" + std::string(TEST_SOURCE_DIR) + "/tests/web/page_start.js' '" +
                    std::string(TEST_SOURCE_DIR) + "/res/web/js/comm.js' 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << out;
  // Each state: starts made, counted as started (0/1), then the display of
  // the loading sign and of the failure sign ("" as the page has it).
  EXPECT_EQ(out,
            "asked=ws getguiprogram\n"
            "before the canvas=0 0 /none\n"
            "with the canvas=1 0 /none\n"
            "started with=true true\n"
            "while it loads=1 0 /none\n"
            "pauses=1000,2000,4000,5000,5000\n"
            "after failures=6 0 /block\n"
            "running=6 1 /none\n"
            "shown=6 1 none/none\n"
            "program again=6 1 none/none\n");
}

}  // namespace
