// The images tools/mkimages draws for the GUI and the installer window, as the
// program reads them: each archive entry decodes with its type and size, the
// archive holds no other gui/ or ins/ image, and a sheet of all of them over a
// checkerboard equals tests/tools/golden/mkimages_sheet.ppm (GOLDEN_UPDATE=1
// rewrites it; then look at it).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "codecs/imagefile.h"
#include "codecs/vx3img.h"
#include "image/image.h"
#include "storage/resources.h"
#include "support/golden.h"
#include "support/memhooks.h"

namespace {

struct expected {
  const char* name;
  u32 type, width, height;
};

// The sizes the GUI and installer programs place them by.
const expected kImages[] = {
    {"gui/logo.vx3", 15, 40, 40},           {"gui/menubtn.vx3", 15, 104, 32},
    {"gui/menubtn_mp.vx3", 15, 104, 32},    {"gui/submenubtn.vx3", 11, 190, 20},
    {"gui/submenubtn_mp.vx3", 11, 190, 20}, {"gui/lang_en.vx3", 15, 32, 24},
    {"gui/lang_de.vx3", 15, 32, 24},        {"gui/piep.vx3", 15, 32, 32},
    {"gui/piep_o.vx3", 15, 32, 32},         {"gui/printer.vx3", 15, 32, 32},
    {"gui/printer_o.vx3", 15, 32, 32},      {"gui/pdf20.vx3", 15, 20, 20},
    {"gui/problem.vx3", 15, 32, 32},        {"gui/multilamps.vx3", 15, 48, 48},
    {"gui/lampsymbol.vx3", 15, 48, 48},     {"gui/duzuride3.vx3", 11, 88, 31},
    {"gui/lamp_t.vx3", 15, 32, 8},          {"gui/lamp_red.vx3", 15, 32, 16},
    {"gui/lamp_yellow.vx3", 15, 32, 16},    {"gui/lamp_green.vx3", 15, 32, 16},
    {"gui/lamp_blue.vx3", 15, 32, 16},      {"gui/lamp_white.vx3", 15, 32, 16},
    {"gui/lamp_off_red.vx3", 15, 32, 16},   {"gui/lamp_off_yellow.vx3", 15, 32, 16},
    {"gui/lamp_off_green.vx3", 15, 32, 16}, {"gui/lamp_off_blue.vx3", 15, 32, 16},
    {"gui/lamp_off.vx3", 15, 32, 16},       {"gui/lamp_b.vx3", 15, 32, 8},
    {"ins/instwin.vx3", 11, 600, 380},      {"ins/uninstwin.vx3", 11, 600, 380},
    {"ins/btn_install.vx3", 15, 130, 36},   {"ins/btn_install_mo.vx3", 15, 130, 36},
    {"ins/btn_remove.vx3", 15, 130, 36},    {"ins/btn_remove_mo.vx3", 15, 130, 36},
    {"ins/btn_exit.vx3", 15, 130, 36},      {"ins/btn_exit_mo.vx3", 15, 130, 36},
};

bool isimage(const char* name) {
  const size_t n = std::strlen(name);
  return (std::strncmp(name, "gui/", 4) == 0 || std::strncmp(name, "ins/", 4) == 0) && n > 4 &&
         std::strcmp(name + n - 4, ".vx3") == 0;
}

struct Mkimages : memhooks_fixture {
  void SetUp() override {
    memhooks_fixture::SetUp();
    resources_init(&res, &m);
    image_init(&im, &m);
  }
  void TearDown() override {
    image_free(&im);
    resources_free(&res);
    memhooks_fixture::TearDown();
  }
  // The entry decoded into im; its file type in type.
  bool load(const char* name, u32* type) {
    u32 len = 0;
    const u8* data = resources_get(&res, name, &len);
    if (data == nullptr || len < VX3IMG_HEADER) return false;
    *type = vx3img_get16(data, 6);
    return image_loadvx3(&im, data, len) == 1;
  }
  resources res{};
  image im{};
};

TEST_F(Mkimages, EveryEntryDecodesWithItsTypeAndSize) {
  for (const expected& e : kImages) {
    SCOPED_TRACE(e.name);
    u32 type = 0;
    ASSERT_TRUE(load(e.name, &type));
    EXPECT_EQ(type, e.type);
    EXPECT_EQ(im.fmt, e.type == 11 ? u32{PIXFMT_888} : u32{PIXFMT_8888});
    EXPECT_EQ(im.width, e.width);
    EXPECT_EQ(im.height, e.height);
  }
  // No image of the two folders is left out of the table.
  ASSERT_NE(resources_find(&res, "gui/logo.vx3"), nullptr);
  u32 images = 0;
  for (u32 i = 0; i < res.count; i++) {
    const char* name = res.index[i]->name;
    if (!isimage(name)) continue;
    images++;
    bool known = false;
    for (const expected& e : kImages) known = known || std::strcmp(e.name, name) == 0;
    EXPECT_TRUE(known) << name;
  }
  EXPECT_EQ(images, sizeof kImages / sizeof kImages[0]);
}

TEST_F(Mkimages, SheetOfAllImages) {
  // Over a checkerboard, so that transparency shows; a signal tower of the
  // lamp parts stacked as the GUI stacks them comes last, in the last row.
  const u32 W = 620, H = 1060;
  image sheet;
  image_init(&sheet, &m);
  image_create(&sheet, W, H, PIXFMT_888, 0);
  ASSERT_NE(sheet.pixels, nullptr);
  for (u32 y = 0; y < H; y++)
    for (u32 x = 0; x < W; x++) image_setpixel(&sheet, i32(x), i32(y), ((x / 8 + y / 8) & 1) ? 0xC8CCD0 : 0x8C9096);
  auto place = [&](i32 x0, i32 y0) {
    for (u32 y = 0; y < im.height; y++)
      for (u32 x = 0; x < im.width; x++) {
        const u32 p = image_pix32(&im)[u64(y) * im.linelength + x];
        if (im.fmt == PIXFMT_888)
          image_setpixel(&sheet, x0 + i32(x), y0 + i32(y), p);
        else
          image_blendargb(&sheet, x0 + i32(x), y0 + i32(y), p);
      }
  };
  i32 x = 4, y = 4, rowh = 0;
  for (const expected& e : kImages) {
    u32 type = 0;
    ASSERT_TRUE(load(e.name, &type)) << e.name;
    if (x + i32(im.width) + 4 > i32(W)) {
      x = 4;
      y += rowh + 6;
      rowh = 0;
    }
    place(x, y);
    x += i32(im.width) + 6;
    rowh = std::max(rowh, i32(im.height));
  }
  const char* tower[] = {"gui/lamp_t.vx3",     "gui/lamp_red.vx3", "gui/lamp_off_yellow.vx3",
                         "gui/lamp_green.vx3", "gui/lamp_off.vx3", "gui/lamp_b.vx3"};
  i32 ty = y;
  for (const char* part : tower) {
    u32 type = 0;
    ASSERT_TRUE(load(part, &type));
    place(x, ty);
    ty += i32(im.height);
  }
  ASSERT_LE(ty, i32(H));
  golden_check(&sheet, std::string(TEST_SOURCE_DIR) + "/tests/tools/golden", "mkimages_sheet.ppm");
  image_free(&sheet);
}

}  // namespace
