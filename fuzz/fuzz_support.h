// What every fuzz driver needs once per process: a memory object, and a file
// path of its own in a fresh temporary folder.
#pragma once
#include <stdlib.h>

#include <string>

#include "runtime/memory.h"

inline memory* fuzz_memory() {
  static memory mem;
  static bool made = (memory_create(&mem), true);
  (void)made;
  return &mem;
}

inline const std::string& fuzz_tmpfile(const char* name) {
  static std::string path = [name] {
    char dir[] = "/tmp/fuzz_XXXXXX";
    if (!mkdtemp(dir)) abort();
    return std::string(dir) + "/" + name;
  }();
  return path;
}
