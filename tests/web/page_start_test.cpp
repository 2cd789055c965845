// The order in which the hub's page starts the GUI (res/web/js/comm.js), run
// by node with stand-ins for the document, the session and the runtime
// (tests/web/page_start.js): the program waits for the canvas, counts as
// started only once its runtime runs, and a runtime that cannot start is
// said so on the page and started again after a growing pause. And how the
// page reads its script, and what it does when the script does not come
// (res/web/index.html, tests/web/page_load.js).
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

// The page reads the script its template names once it is parsed, and
// runs it. What comes of it is kept: a link that goes silent (a hiccup)
// shows the lost sign at the tenth silent second and the page goes on
// taking the same answer, the sign gone when its bytes come again; an
// answer that breaks off, or stays silent for 30 s, is asked for again
// after a pause for the rest only, of the version the page has part of,
// until it is whole. When nothing of it came (the hub ended during the
// download, or refused it), or the rest cannot be had, the page says that
// the hub is lost, asks it again after 1, 2, 4, 5, 5 s, never a request of
// its own at once, and loads itself again once the hub answers (a proxy's
// answer that it cannot reach the hub is no answer). The pause goes on
// growing over the loads that fail in a row, and starts at 1 s again after
// a load whose script came.
TEST(PageStart, AScriptThatBrokeOffIsTakenUpWhereItStopped) {
  EXPECT_EQ(Node("page_load.js", "res/web/index.html"),
            "listens=DOMContentLoaded\n"
            "asked=pelux.js?abc no-store ''\n"
            "came=script:var zran = 1; none 1 0\n"
            "error=block 0\n"
            "error pauses=1000,2000,4000,5000,5000\n"
            "error asked=GET favicon.ico?T 5 true 0\n"
            "error answered=1\n"
            "refused=block 0\n"
            "refused pauses=1000,2000,4000,5000,5000\n"
            "refused asked=GET favicon.ico?T 5 true 0\n"
            "refused answered=1\n"
            "slow=none false 1\n"
            "hiccup=10000 block none 1 false\n"
            "hiccup ran=whole\n"
            "broken=block 1000 bytes=100- \"v1\" no-store\n"
            "broken ran=whole none 2\n"
            "given up=30000 true bytes=40-\n"
            "short=bytes=100-\n"
            "other version=2000,4000 script:var zother = 2; none\n"
            "elsewhere=block 2 0 1\n"
            "416=block 2 0 1\n"
            "untagged=block 1 0 1\n"
            "next load's first pause=4000\n"
            "then a failure's first pause=1000\n");
}

}  // namespace
