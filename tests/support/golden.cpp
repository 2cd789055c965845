/*
 * Renders an image to PPM bytes in memory and either stores them as the golden file or compares
 * them with it. golden_check admits a format first, because the pixel reader takes whatever is
 * neither 32-bit nor 565 as 8-bit grey. Both modes use the same renderer, so the files hold
 * exactly the bytes that a later comparison builds.
 */
#include "support/golden.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "image/image.h"
#include "support/testutil.h"

namespace {

bool golden_updating() {
  const char* v = getenv("GOLDEN_UPDATE");
  // Only the first character counts: "1" and "10" both switch updating on, "true" does not.
  return v != nullptr && v[0] == '1';
}

u32 golden_rgb(const image* im, u32 x, u32 y) {
  u32 i = y * im->linelength + x;
  if (image_is32(im->fmt)) return image_pix32(im)[i] & 0xFFFFFF;
  if (im->fmt == PIXFMT_565) {
    u32 p = image_pix16(im)[i];
    u32 r = (p >> 11) & 31, g = (p >> 5) & 63, b = p & 31;
    return ((r << 3 | r >> 2) << 16) | ((g << 2 | g >> 4) << 8) | (b << 3 | b >> 2);
  }
  u32 v = image_pix8(im)[i];
  return v << 16 | v << 8 | v;
}

}  // namespace

std::string golden_toppm(const image* im) {
  std::string s = "P6\n" + std::to_string(im->width) + " " + std::to_string(im->height) + "\n255\n";
  for (u32 y = 0; y < im->height; y++)
    for (u32 x = 0; x < im->width; x++) {
      u32 p = golden_rgb(im, x, y);
      s += char((p >> 16) & 255);
      s += char((p >> 8) & 255);
      s += char(p & 255);
    }
  return s;
}

void golden_check(const image* im, const std::string& folder, const char* name) {
  ASSERT_TRUE(image_is32(im->fmt) || im->fmt == PIXFMT_565 || im->fmt == PIXFMT_8) << name << ": format " << im->fmt;
  const std::string path = folder + "/" + name;
  const std::string got = golden_toppm(im);
  if (golden_updating()) {
    testutil_writefile(path, got);
    return;
  }
  const std::string w = testutil_readfile(path);
  ASSERT_FALSE(w.empty()) << "missing " << path;
  ASSERT_EQ(got.size(), w.size()) << name << ": size differs";
  // What is not pixels is header: a 2 by 2 image gives 23 bytes, 12 of pixels and 11 of header.
  const size_t header = got.size() - size_t(im->width) * im->height * 3;
  ASSERT_EQ(got.substr(0, header), w.substr(0, header)) << name;
  for (size_t i = header; i < got.size(); i++) {
    size_t px = (i - header) / 3;
    ASSERT_EQ(got[i], w[i]) << name << ": first difference at pixel (" << px % im->width << ", " << px / im->width
                            << ")";
  }
}
