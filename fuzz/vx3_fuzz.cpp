// Loads arbitrary bytes as a vx3 image file: every reader must stay inside
// the data and the pixel block, and a failed load must leave no pixels. What
// loaded is saved again as a script may save it: as PNG, and as vx3 in its
// own mode and as type 25 (any format), each of which must load back.
#include <cstdlib>

#include "codecs/imagefile.h"
#include "codecs/vx3img.h"
#include "fuzz_support.h"
#include "image/image.h"
#include "runtime/memory.h"
#include "storage/fileutil.h"

namespace {

// Saves the image as vx3 in save mode cmpfmt; a saved file must load again.
void saveandload(memory* mem, image* im, u8 cmpfmt) {
  const std::string& path = fuzz_tmpfile("saved.vx3");
  const u8 own = im->cmpfmt;
  im->cmpfmt = cmpfmt;
  const bool saved = image_savevx3(im, path.c_str());
  im->cmpfmt = own;
  if (!saved) return;
  u32 len = 0;
  char* file = file_loadlen(mem, path.c_str(), &len);
  if (file == nullptr) abort();
  image back;
  image_init(&back, mem);
  if (image_loadvx3(&back, reinterpret_cast<const u8*>(file), len) == 0) abort();
  image_free(&back);
  memory_tfree(mem, file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size > 65536) return 0;
  // Sizes stay small enough for a fuzzing run; the cap itself has its tests.
  if (size >= 12 && u32(data[8] | data[9] << 8) * u32(data[10] | data[11] << 8) > (1u << 20)) return 0;
  memory& mem = *fuzz_memory();
  image im;
  image_init(&im, &mem);
  const u32 ok = image_loadvx3(&im, data, static_cast<u32>(size));
  if (ok == 0 && (im.pixels != nullptr || im.width != 0)) abort();
  if (ok != 0 && size >= 8 && (data[6] == 19 || data[6] == 20)) {
    // The progressive readers at every level, into the block just made.
    vx3imgcodec c;
    vx3img_init(&c, &mem);
    for (u32 level = 0; level < 4; level++) {
      if (data[6] == 19) vx3img_read19(&c, data, static_cast<u32>(size), image_pix32(&im), im.datasize, level);
      if (data[6] == 20) vx3img_read20(&c, data, static_cast<u32>(size), image_pix32(&im), im.datasize, level);
    }
  }
  if (ok != 0 && size >= 8 && data[6] == 18) {
    image_free(&im);
    image_create(&im, u32(data[8] | data[9] << 8), u32(data[10] | data[11] << 8), PIXFMT_888, 0);
    vx3imgcodec c;
    vx3img_init(&c, &mem);
    if (im.pixels != nullptr) vx3img_read18to888(&c, data, static_cast<u32>(size), image_pix32(&im), im.datasize);
  }
  if (ok != 0 && im.pixels != nullptr) {
    u32 len = 0;
    u8* png = image_encodepng(&im, true, &len);
    if (png != nullptr) memory_tfree(&mem, png);
    saveandload(&mem, &im, im.cmpfmt);
    saveandload(&mem, &im, 3);
  }
  image_free(&im);
  return 0;
}
