// Reads arbitrary bytes as an archive image: lookups, reads and the folder
// walk must stay inside the image and the buffers.
#include "fuzz_support.h"
#include "runtime/memory.h"
#include "runtime/strbuf.h"
#include "storage/resources.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size > 65536) return 0;
  memory& mem = *fuzz_memory();
  resources r;
  resources_initarchive(&r, &mem, data, static_cast<u32>(size));
  u32 n;
  resources_get(&r, "settings.txt", &n);
  resources_setdir(&r, "web");
  resources_get(&r, "index.html", &n);
  strbuf sb;
  strbuf_init(&sb, &mem);
  resources_appenddir(&r, "js", &sb);
  strbuf_free(&sb);
  resources_free(&r);
  return 0;
}
