// Arbitrary bytes as an executable image through both manifest rewrites: the
// length never changes, and an image that is not rewritten stays as it was.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/dbg.h"
#include "runtime/os/os_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size > 65536) return 0;
  static bool quiet = os_redirectconsole("/dev/null");
  (void)quiet;
  static const char* const names[] = {"Lamp", "a<b&\"c\"", ""};
  for (u32 i = 0; i < 6; i++) {
    std::vector<u8> image(data, data + size);
    const char* name = names[i % 3];
    bool changed = i < 3 ? os_patchmanifestadmin(nullptr, image.data(), static_cast<u32>(size), name)
                         : os_patchmanifestinvoker(nullptr, image.data(), static_cast<u32>(size), name);
    if (image.size() != size) abort();
    if (!changed && size > 0 && memcmp(image.data(), data, size) != 0) abort();
  }
  return 0;
}
