// The controller's 128x64 display as a reviewer sees it: the I2C stream of a
// program is fed into a model of the display controller (address byte,
// control byte, column and page windows, horizontal addressing) and the
// resulting frame is compared with the PPM files in tests/pic/golden.
// GOLDEN_UPDATE=1 rewrites them (then look at them).
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "image/image.h"
#include "pic/picvm.h"
#include "runtime/memory.h"
#include "support/golden.h"

namespace {

using bytes = std::vector<u8>;

const u8 ADDRESS = 0x78;  // the display's bus address, write direction

// The display controller: 8 pages of 128 columns, one byte a column of 8
// rows (bit 0 on top). After a start the first byte is the address, the
// second the control byte: 0x00 commands, 0x40 data.
struct display {
  u8 ram[1024] = {};
  u32 colstart = 0, colend = 127, pagestart = 0, pageend = 7;
  u32 col = 0, page = 0;
  u32 byteno = 0;
  bool data = false;
  bytes cmd;

  void write(u8 b) {
    u32 n = byteno++;
    if (n == 0) {
      EXPECT_EQ(b, ADDRESS);
      return;
    }
    if (n == 1) {
      data = b == 0x40;
      return;
    }
    if (data) {
      ram[page * 128 + col] = b;
      if (++col > colend) {
        col = colstart;
        if (++page > pageend) page = pagestart;
      }
      return;
    }
    cmd.push_back(b);
    if ((cmd[0] == 0x21 || cmd[0] == 0x22) && cmd.size() < 3) return;
    if (cmd[0] == 0x21) {
      colstart = col = cmd[1] & 127;
      colend = cmd[2] & 127;
    } else if (cmd[0] == 0x22) {
      pagestart = page = cmd[1] & 7;
      pageend = cmd[2] & 7;
    }
    cmd.clear();
  }
  void render(image* im) const {
    for (u32 y = 0; y < 64; y++)
      for (u32 x = 0; x < 128; x++)
        image_setpixel(im, static_cast<i32>(x), static_cast<i32>(y),
                       (ram[(y / 8) * 128 + x] >> (y % 8)) & 1 ? 0xE0F0FF : 0x101018);
  }
};

void bus(void* ctx, u32 code, u8 b) {
  display* d = static_cast<display*>(ctx);
  if (code == PICVM_I2CSTART) {
    d->byteno = 0;
    d->cmd.clear();
  }
  if (code == PICVM_I2CWRITE) d->write(b);
}

// A small assembler of the instructions these programs use.
struct program {
  bytes code;
  std::vector<std::pair<size_t, size_t>> fixups;  // operand at, constant index
  std::vector<bytes> consts;

  void op(std::initializer_list<u8> b) { code.insert(code.end(), b); }
  // Commands to the display; a window of columns and pages.
  void window(u8 c0, u8 c1, u8 p0, u8 p1) {
    op({0x43, 0x41, ADDRESS, 0x41, 0x00, 0x41, 0x21, 0x41, c0, 0x41, c1, 0x41, 0x22, 0x41, p0, 0x41, p1, 0x42});
  }
  void datastart() { op({0x43, 0x41, ADDRESS, 0x41, 0x40}); }
  // An operand that holds the image offset of constant data k.
  void constref(size_t k) {
    fixups.push_back({code.size(), k});
    op({0, 0});
  }
  void line(u8 page, const char* text, u8 centre, size_t font) {
    window(0, 127, page, page);
    op({0x51, 1});
    for (const char* p = text; *p; p++) code.push_back(static_cast<u8>(*p));
    code.push_back(0);
    datastart();
    code.push_back(0x45);
    constref(font);
    op({centre, 1, 0x42});
  }
  void picture(size_t k, u8 checker) {
    window(0, 127, 0, 7);
    datastart();
    code.push_back(0x46);
    constref(k);
    op({checker, 0x42});
  }
  bytes image() const {
    bytes out = code;
    out.push_back(0x36);
    std::vector<size_t> at;
    for (const bytes& c : consts) {
      at.push_back(out.size());
      out.insert(out.end(), c.begin(), c.end());
    }
    for (auto& f : fixups) {
      out[f.first] = static_cast<u8>(at[f.second]);
      out[f.first + 1] = static_cast<u8>(at[f.second] >> 8);
    }
    return out;
  }
};

class PicDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    memory_create(&m);
    picvm_init(&vm, &m);
    image_init(&frame, &m);
    image_create(&frame, 128, 64, PIXFMT_888, 0);
  }
  void TearDown() override {
    image_free(&frame);
    picvm_free(&vm);
    memory_freemem(&m);
  }
  // Runs the program on a fresh display and draws what it shows.
  void run(const program& p) {
    screen = display{};
    picvm_setcallback(&vm, bus, &screen);
    bytes img = p.image();
    ASSERT_TRUE(picvm_load(&vm, 1, img.data(), static_cast<u32>(img.size()), PICVM_NOCLOCKVARS));
    picvm_schedule(&vm);
    ASSERT_EQ(vm.error, PICVM_OK);
    ASSERT_FALSE(vm.prog[0].active);
    screen.render(&frame);
  }
  void check(const char* name) { golden_check(&frame, std::string(TEST_SOURCE_DIR) + "/tests/pic/golden", name); }
  memory m{};
  picvm vm{};
  image frame{};
  display screen;
};

// Two glyphs: ' ' two blank columns, '!' a seven-column diamond.
bytes twoglyphs() {
  bytes f = {0, 2, 6, 9, 0, 0};
  f.insert(f.end(), {2, 0x00, 0x00});
  f.insert(f.end(), {7, 0x18, 0x3C, 0x7E, 0xFF, 0x7E, 0x3C, 0x18});
  return f;
}

TEST_F(PicDisplay, TextLinesCentredCutAndMasked) {
  program p;
  p.consts.push_back(twoglyphs());
  p.line(0, "!", 1, 0);                           // one glyph, centred
  p.line(1, "! ! !", 1, 0);                       // centred with its gaps
  p.line(2, "!!!", 0, 0);                         // left-aligned
  p.line(4, std::string(20, '!').c_str(), 1, 0);  // 140 columns: not centred, cut at 128
  p.line(6, "!!!!!!!!", 0x11, 0);                 // centred, every byte masked with 0xAA
  p.line(7, "!!!!!!!!", 0x21, 0);                 // centred, odd columns dark
  run(p);
  check("display_lines.ppm");
}

TEST_F(PicDisplay, PicturesThroughTheCheckerboardCodes) {
  // A frame, a diagonal and a filled disc, in the display's page layout.
  bytes pic(1024, 0);
  auto set = [&](i32 x, i32 y) {
    if (x >= 0 && x < 128 && y >= 0 && y < 64)
      pic[static_cast<size_t>((y / 8) * 128 + x)] |= static_cast<u8>(1 << (y % 8));
  };
  for (i32 x = 0; x < 128; x++) {
    set(x, 0);
    set(x, 63);
  }
  for (i32 y = 0; y < 64; y++) {
    set(0, y);
    set(127, y);
    set(y * 2, y);
  }
  for (i32 y = 12; y < 52; y++)
    for (i32 x = 76; x < 116; x++)
      if ((x - 96) * (x - 96) + (y - 32) * (y - 32) <= 400) set(x, y);
  struct {
    u8 code;
    const char* name;
  } cases[] = {{0x00, "display_image.ppm"},
               {0x10, "display_image_aa.ppm"},
               {0x18, "display_image_55.ppm"},
               {0x20, "display_image_evencols.ppm"},
               {0x40, "display_image_oddcols.ppm"}};
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    program p;
    p.consts.push_back(pic);
    p.picture(0, k.code);
    run(p);
    check(k.name);
  }
}

}  // namespace
