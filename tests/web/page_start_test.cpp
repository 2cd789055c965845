// The order in which the hub's page starts the GUI (res/web/js/comm.js), run
// by node with stand-ins for the document, the session and the runtime
// (tests/web/page_start.js): the program waits for the canvas, counts as
// started only once its runtime runs, and a runtime that cannot start is
// said so on the page and started again after a growing pause. And the
// page's own handler for a script that failed to load (res/web/index.html,
// tests/web/page_load.js).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// What node prints for the driver script on the file (both in the source
// tree); "status N" at its end when node fails.
std::string Node(const std::string& script, const std::string& file) {
  std::string cmd = "node '" + std::string(TEST_SOURCE_DIR) + "/tests/web/" + script + "' '" +
                    std::string(TEST_SOURCE_DIR) + "/" + file + "' 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "no node";
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int st = pclose(p);
  if (st != 0) out += "status " + std::to_string(st);
  return out;
}

TEST(PageStart, WaitsForTheCanvasAndStartsAgainAfterAFailure) {
  std::string out = Node("page_start.js", "res/web/js/comm.js");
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

// The page's script did not load (the hub ended during the download, or
// refused it): no other part of the page runs, so the page itself says that
// the hub is lost, asks it again after 1, 2, 4, 5, 5 s, never a request of
// its own at once, and loads itself again once the hub answers. The pause
// goes on growing over the loads that fail in a row, and starts at 1 s
// again after a load that came up. Other elements' failures leave it be.
TEST(PageStart, AScriptThatFailedToLoadShowsTheLostHubAndLoadsThePageAgain) {
  EXPECT_EQ(Node("page_load.js", "res/web/index.html"),
            "listens=error capturing,load\n"
            "after others=0 0 0\n"
            "before the signs=unread\n"
            "with the signs=block\n"
            "pauses=1000,2000,4000,5000,5000\n"
            "asked=GET favicon.ico?T 5 true\n"
            "reloads while away=0\n"
            "answered=1 block\n"
            "next load's first pause=5000 block\n"
            "after a load that came up=0 none\n"
            "then a failure's first pause=1000\n");
}

}  // namespace
