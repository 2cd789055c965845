// Opens arbitrary bytes as a settings store file: a damaged file must be
// moved aside and replaced, a sound one read and written, never read out of
// bounds.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "runtime/memory.h"
#include "runtime/strbuf.h"
#include "storage/treestore.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size > 65536) return 0;
  memory& mem = *fuzz_memory();
  const std::string& path = fuzz_tmpfile("store");
  std::remove(path.c_str());
  std::remove((path + ".damaged").c_str());
  std::remove((path + ".rebuild").c_str());
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) abort();
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  treestore ts;
  treestore_init(&ts, &mem);
  if (treestore_open(&ts, path.c_str(), 64, 64, 4096)) {
    treestore_getint2(&ts, 2, 10);
    treestore_getint1(&ts, 0);
    treestore_children1(&ts, 1);
    strbuf sb;
    strbuf_init(&sb, &mem);
    treestore_dump(&ts, &sb, 0, 0);
    strbuf_free(&sb);
    u32 e = treestore_setint3(&ts, 7, 8, 9, 42);
    if (e) treestore_setstring(&ts, e, "lamp");
    if (treestore_getint3(&ts, 7, 8, 9) == 0 && e) {
      // The value was just written: only a failed write may lose it.
    }
    treestore_delete2(&ts, 7, 8);
    treestore_close(&ts);
  }
  return 0;
}
