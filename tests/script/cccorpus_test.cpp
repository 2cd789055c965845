// The differential corpus: small programs (corpus/NAME.sc) with the output
// they must give (corpus/NAME.out), written by hand from the language's
// rules, compiled in strict mode after the GUI prelude and run on the VM by
// the test host (support/cctest.h says what it does each frame). One
// program's listing is kept as a review file (corpus/switch.lst), compared
// too; GOLDEN_UPDATE=1 rewrites the listing, never an .out file.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "support/cctest.h"

namespace {

const std::string dir = std::string(TEST_SOURCE_DIR) + "/tests/script/corpus";

std::vector<std::string> programs() {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n.size() > 3 && n.compare(n.size() - 3, 3, ".sc") == 0) names.push_back(n.substr(0, n.size() - 3));
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

class cccorpus : public cctest {};

TEST_F(cccorpus, ProgramsGiveTheirOutput) {
  std::vector<std::string> names = programs();
  ASSERT_GE(names.size(), 10u);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    reset();
    std::string source = testutil_readfile(dir + "/" + name + ".sc");
    std::string expect = testutil_readfile(dir + "/" + name + ".out");
    ASSERT_FALSE(source.empty());
    ASSERT_TRUE(compile(source)) << error() << "\n" << log;
    EXPECT_EQ(run(), expect) << log;
    EXPECT_FALSE(ctx.faulted) << log;
  }
}

// The listing of one program, kept for review: a change to the code the
// compiler makes for it shows up here as a diff a person can read.
TEST_F(cccorpus, ReviewListing) {
  ASSERT_TRUE(compile(testutil_readfile(dir + "/switch.sc"))) << error();
  std::string got = listing();
  std::string file = dir + "/switch.lst";
  if (std::getenv("GOLDEN_UPDATE") != nullptr) testutil_writefile(file, got);
  EXPECT_EQ(got, testutil_readfile(file));
}

}  // namespace
