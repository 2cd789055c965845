// Settings written where the program reads them (its CFG store), as the
// GUI's pages would store them: for tests and benchmarks that start the
// program with a prepared data folder.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/memory.h"
#include "storage/treestore.h"

// (group, key, value) triples into folder/CFG; the folder is made first.
inline bool testcfg_store(const std::string& folder, const std::vector<std::array<u32, 3>>& values) {
  std::filesystem::create_directories(folder);
  memory m{};
  memory_create(&m);
  treestore ts{};
  treestore_init(&ts, &m);
  bool ok = treestore_open(&ts, (folder + "/CFG").c_str(), 64, 64, 4096);
  if (ok) {
    for (const auto& v : values) treestore_setint2(&ts, v[0], v[1], v[2]);
    treestore_close(&ts);
  }
  memory_freemem(&m);
  return ok;
}
