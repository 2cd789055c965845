// Tree store under failures: every write, length change, sync and rename
// the store makes is failed in turn, and a writer process is killed in the
// middle of its work. Afterwards the store must open with every value whose
// call had returned, and the file must be sound.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "runtime/memory.h"
#include "runtime/os/os_faults.h"
#include "runtime/os/os_file.h"
#include "storage/treestore.h"
#include "storage/treestore_check.h"
#include "support/memhooks.h"

using namespace tscheck;

namespace {

using key = std::pair<u32, u32>;
using model = std::map<key, std::string>;  // "i:N" or "s:text"

void expectHolds(treestore* ts, const model& want, const std::set<key>& unsure = {}) {
  for (auto& [k, v] : want) {
    if (unsure.count(k)) continue;
    SCOPED_TRACE(testing::Message() << "key " << k.first << "," << k.second);
    u32 i = treestore_find(ts, std::vector<u32>{k.first, k.second}.data(), 2);
    ASSERT_NE(i, 0u);
    if (v[0] == 'i') {
      EXPECT_EQ(treestore_getint2(ts, k.first, k.second), std::stoul(v.substr(2)));
    } else {
      u32 len;
      const u8* p = treestore_getvalue(ts, i, &len);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), len), v.substr(2));
    }
  }
}

class TreeStoreFaults : public memhooks_fixture {
 protected:
  void SetUp() override {
    memhooks_fixture::SetUp();
    os_file_setretrywait(false);
  }
  void TearDown() override {
    os_fault_clearall();
    os_file_setretrywait(true);
    memhooks_fixture::TearDown();
  }

  // Creates the store, grows the file, the directory and the free table,
  // then makes the accounting fail so that the next open rebuilds, and
  // writes again. Records what each call reported as done.
  void workload(const std::string& path, model& done) {
    treestore ts;
    treestore_init(&ts, &m);
    if (treestore_open(&ts, path.c_str(), 64, 64, 4096)) {
      for (u32 k = 0; k < 150; k++) {
        if (treestore_setint2(&ts, 1, k, k * 3 + 1))
          done[{1, k}] = "i:" + std::to_string(k * 3 + 1);
        else
          done.erase({1, k});
        std::string text(100 + k, static_cast<char>('a' + k % 26));
        u32 e = treestore_setint2(&ts, 2, k, 0);
        if (e && treestore_setstring(&ts, e, text.c_str()))
          done[{2, k}] = "s:" + text;
        else
          done.erase({2, k});
      }
      // Holes that touch nothing: more regions than the free table holds.
      for (u32 k = 0; k < 150; k += 2)
        if (treestore_delete2(&ts, 2, k)) done.erase({2, k});
    }
    treestore_close(&ts);
    std::string f = testutil_readfile(path);
    if (f.size() >= 4096) testutil_writefile(path, f + std::string(70000, '\0'));
    if (treestore_open(&ts, path.c_str(), 64, 64, 4096)) {
      for (u32 k = 0; k < 20; k++)
        if (treestore_setint2(&ts, 3, k, k)) done[{3, k}] = "i:" + std::to_string(k);
    }
    treestore_close(&ts);
  }
};

TEST_F(TreeStoreFaults, EveryFailedCallKeepsWhatWasDone) {
  struct kind {
    u32 code;
    const char* name;
  } kinds[] = {
      {OS_FAULT_WRITE, "write"}, {OS_FAULT_TRUNCATE, "truncate"}, {OS_FAULT_SYNC, "sync"}, {OS_FAULT_RENAME, "rename"}};
  for (auto& k : kinds) {
    u32 hits = 0;
    for (u32 n = 1;; n++) {
      SCOPED_TRACE(testing::Message() << k.name << " call " << n);
      testutil_tempdir dir{"treestore"};
      std::string path = dir.file("LAMPS");
      model done;
      os_fault_set(k.code, n);
      {
        memhooks_capture quiet;
        workload(path, done);
        quiet.text();
      }
      bool hit = os_fault_calls(k.code) >= n;
      os_fault_clearall();
      treestore ts;
      treestore_init(&ts, &m);
      {
        memhooks_capture quiet;
        ASSERT_TRUE(treestore_open(&ts, path.c_str(), 64, 64, 4096));
        std::string log = quiet.text();
        EXPECT_EQ(log.find("damaged"), std::string::npos) << log;
      }
      expectHolds(&ts, done);
      treestore_close(&ts);
      EXPECT_TRUE(sound(path));
      EXPECT_FALSE(os_exists((path + ".damaged").c_str()));
      EXPECT_FALSE(os_exists((path + ".rebuild").c_str()));
      if (!hit) break;
      hits++;
    }
    // Each kind happens somewhere in the workload.
    EXPECT_GT(hits, 0u) << k.name;
  }
}

// The rename of a finished rebuild fails: the store keeps its old file, and
// a rebuild left without its store is what the next open takes.
TEST_F(TreeStoreFaults, RebuildRenameFailureLosesNothing) {
  testutil_tempdir dir{"treestore"};
  std::string path = dir.file("CFG");
  treestore ts;
  treestore_init(&ts, &m);
  ASSERT_TRUE(treestore_open(&ts, path.c_str(), 64, 64, 4096));
  treestore_setint2(&ts, 2, 7, 70);
  treestore_close(&ts);
  std::string f = testutil_readfile(path) + std::string(70000, '\0');
  testutil_writefile(path, f);
  os_fault_set(OS_FAULT_RENAME, 1);
  {
    memhooks_capture quiet;
    ASSERT_TRUE(treestore_open(&ts, path.c_str(), 64, 64, 4096));
    std::string log = quiet.text();
    EXPECT_NE(log.find("rebuild not put in place"), std::string::npos);
    // Reopened on the old file, which is still off: no second rebuild.
    EXPECT_EQ(log.find("rebuild!"), log.rfind("rebuild!"));
  }
  EXPECT_EQ(treestore_getint2(&ts, 2, 7), 70u);
  treestore_close(&ts);
  EXPECT_EQ(testutil_readfile(path), f);
  os_fault_clearall();
  // Killed between writing the rebuild and the rename, after the store file
  // itself was lost: the rebuild is the store.
  {
    memhooks_capture quiet;
    ASSERT_TRUE(treestore_open(&ts, path.c_str(), 64, 64, 4096));
  }
  treestore_close(&ts);
  std::string rebuilt = testutil_readfile(path);
  EXPECT_LT(rebuilt.size(), f.size());
  os_renamefile(path.c_str(), (path + ".rebuild").c_str());
  ASSERT_TRUE(treestore_open(&ts, path.c_str(), 64, 64, 4096));
  EXPECT_EQ(treestore_getint2(&ts, 2, 7), 70u);
  treestore_close(&ts);
  EXPECT_EQ(testutil_readfile(path), rebuilt);
}

// The writer's operations, numbered: op i sets or deletes the keys it
// returns (a key mapped to "" is deleted).
std::vector<std::pair<key, std::string>> opAt(u32 i) {
  std::vector<std::pair<key, std::string>> r;
  r.push_back({{1, i % 500}, "i:" + std::to_string(i)});
  if (i % 3 == 0) r.push_back({{2, i % 300}, "s:" + std::string((i * 7) % 900, static_cast<char>('a' + i % 26))});
  if (i % 11 == 0) r.push_back({{2, (i * 13) % 300}, ""});
  return r;
}

[[noreturn]] void writer(const std::string& path, u32 start, int fd) {
  memory mem{};
  memory_create(&mem);
  treestore ts;
  treestore_init(&ts, &mem);
  if (!treestore_open(&ts, path.c_str(), 64, 64, 4096)) _exit(2);
  for (u32 i = start;; i++) {
    for (auto& [k, v] : opAt(i)) {
      if (v.empty()) {
        treestore_delete2(&ts, k.first, k.second);
      } else if (v[0] == 'i') {
        if (!treestore_setint2(&ts, k.first, k.second, std::stoul(v.substr(2)))) _exit(3);
      } else if (!treestore_setstring(&ts, treestore_setint2(&ts, k.first, k.second, 0), v.c_str() + 2)) {
        _exit(3);
      }
    }
    if (write(fd, &i, sizeof i) != sizeof i) _exit(4);
  }
}

TEST_F(TreeStoreFaults, WriterKilledMidWorkKeepsFinishedValues) {
  testutil_tempdir dir{"treestore"};
  std::string path = dir.file("LAMPS");
  model done;
  u32 next = 0;
  for (int round = 0; round < 8; round++) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      writer(path, next, fds[1]);
    }
    close(fds[1]);
    // Let it run through a varying number of operations, then kill it
    // wherever it is.
    u32 want = 150 + 97 * round, got = 0, last = next - 1;
    while (got < want && read(fds[0], &last, sizeof last) == sizeof last) got++;
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended by itself: " << WEXITSTATUS(status);
    while (read(fds[0], &last, sizeof last) == sizeof last) got++;
    close(fds[0]);
    ASSERT_GT(got, 0u);
    for (u32 i = next; i <= last; i++)
      for (auto& [k, v] : opAt(i)) {
        if (v.empty())
          done.erase(k);
        else
          done[k] = v;
      }
    next = last + 1;
    // The operation under way may have landed in part.
    std::set<key> unsure;
    for (auto& [k, v] : opAt(next)) unsure.insert(k);
    EXPECT_TRUE(sound(path, ~0ull));
    treestore ts;
    treestore_init(&ts, &m);
    ASSERT_TRUE(treestore_open(&ts, path.c_str(), 64, 64, 4096));
    expectHolds(&ts, done, unsure);
    treestore_close(&ts);
    EXPECT_TRUE(sound(path));
    EXPECT_FALSE(os_exists((path + ".damaged").c_str()));
  }
}

}  // namespace
