// Reads arbitrary bytes as a GIF file and draws every frame: the walk, the
// sub-blocks and the LZW codes stay inside the data, the indices inside
// their block, the pixels and the disposals inside the image.
#include "codecs/gif.h"
#include "fuzz_support.h"
#include "image/image.h"
#include "runtime/memory.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size > 65536) return 0;
  memory* m = fuzz_memory();
  gifcodec gif;
  gif_init(&gif, m);
  if (gif_openmem(&gif, data, static_cast<u32>(size)) && u64(gif.width) * gif.height <= (1u << 20)) {
    image im;
    image_init(&im, m);
    // In order (each after the one before's disposal), the last again, one
    // far back, which composes the frames before it again, and a few
    // backwards, which start from a picture kept on the way.
    u32 k = 0;
    for (; k < gif.framecount && k < 64; k++) gif_decodeframe(&gif, &im, k);
    if (k > 0) gif_decodeframe(&gif, &im, k - 1);
    if (k > 2) gif_decodeframe(&gif, &im, k / 2);
    for (u32 j = k; j-- > 0 && j + 8 > k;) gif_decodeframe(&gif, &im, j);
    image_free(&im);
  }
  gif_free(&gif);
  return 0;
}
