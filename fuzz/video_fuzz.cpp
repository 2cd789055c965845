// Decodes arbitrary bytes as a video key-frame group: the key frame, then
// each delta, each bounded by the group, its frame and its streams.
#include <vector>

#include "codecs/dct.h"
#include "runtime/types.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size > 65536) return 0;
  std::vector<i16> c[3];
  std::vector<u8> px[3], flags[3];
  dctvideoframe f;
  u32 w = 0, h = 0;
  for (u32 k = 0; k < 32; k++) {
    if (!dct_videoframe(data, static_cast<u32>(size), k, &f)) break;
    // Sizes stay small enough for a fuzzing run.
    if (u64(f.width) * f.height > (1u << 18)) break;
    const bool key = k == 0 || f.width != w || f.height != h;
    w = f.width;
    h = f.height;
    for (u32 i = 0; i < 3; i++) {
      c[i].resize(size_t(f.blocks[i]) * 64);
      px[i].resize(size_t(f.blocks[i]) * 64);
      flags[i].resize(f.blocks[i]);
    }
    i16* planes[3] = {c[0].data(), c[1].data(), c[2].data()};
    u8* fl[3] = {flags[0].data(), flags[1].data(), flags[2].data()};
    if (!dct_videodecode(&f, planes, fl, key)) break;
    for (u32 i = 0; i < 3; i++) {
      if (key)
        dct_idctblocks(c[i].data(), px[i].data(), f.q, f.blocks[i]);
      else
        dct_idctchangedblocks(c[i].data(), px[i].data(), f.q, f.blocks[i], flags[i].data());
    }
  }
  return 0;
}
