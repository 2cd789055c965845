// Reads arbitrary bytes as a GIF file and draws every frame: the walk, the
// sub-blocks and the LZW codes stay inside the data, the indices inside
// their block and the pixels inside the image.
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
    for (u32 k = 0; k < gif.framecount && k < 64; k++) {
      const u8* d = data + gif.frameoffsets[k];
      // Frames over a megapixel take their time without finding more.
      if (u64(d[5] | d[6] << 8) * u64(d[7] | d[8] << 8) > (1u << 20)) continue;
      gif_decodeframe(&gif, &im, k);
    }
    image_free(&im);
  }
  gif_free(&gif);
  return 0;
}
