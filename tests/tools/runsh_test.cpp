// The first command a user runs: run.sh installs what the program's own
// build needs from the one package list (the browser GUI's compiler among
// them, or the page would carry the stand-in), and README's commands are the
// ones run.sh takes.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "support/testutil.h"

namespace {

const std::string kSource = TEST_SOURCE_DIR;

std::set<std::string> Words(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.insert(w);
  return out;
}

// What run.sh's own line hands to ensure_packages, run as it is written.
std::set<std::string> RunShPackages() {
  std::string cmd = "cd '" + kSource +
                    "' && bash -c '. tools/ensure-packages.sh; ensure_packages() { echo \"$@\"; }; "
                    "eval \"$(grep \"^ensure_packages\" run.sh)\"'";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return {};
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return Words(out);
}

TEST(RunSh, InstallsWhatTheWholeProgramNeeds) {
  std::set<std::string> got = RunShPackages();
  for (const char* need : {"cmake", "ninja-build", "g++", "libx11-dev", "libxext-dev", "libxinerama-dev", "emscripten",
                           "fonts-dejavu-core", "fonts-dejavu-extra"})
    EXPECT_TRUE(got.count(need)) << need;
  // Taken from the one list that test.sh and CI install.
  std::set<std::string> all;
  std::istringstream list(testutil_readfile(kSource + "/tools/packages.txt"));
  for (std::string line; std::getline(list, line);)
    if (!line.empty() && line[0] != '#') all.insert(line);
  for (const std::string& p : got) EXPECT_TRUE(all.count(p)) << p;
  EXPECT_LT(got.size(), all.size()) << "the tests' packages stay out of the user's build";
}

TEST(RunSh, ReadmeStartsWithTheTwoCommandsAndNamesTheHub) {
  const std::string readme = testutil_readfile(kSource + "/README.md");
  EXPECT_NE(readme.find("```\n./run.sh\n./test.sh\n```\n"), std::string::npos);
  EXPECT_NE(readme.find("\n./run.sh hub "), std::string::npos);
  EXPECT_NE(testutil_readfile(kSource + "/run.sh").find("if [ \"${1:-}\" = hub ]; then"), std::string::npos);
}

}  // namespace
