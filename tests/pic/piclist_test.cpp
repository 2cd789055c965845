// The listing of controller images.
#include "pic/piclist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/memory.h"
#include "runtime/strbuf.h"

namespace {

// Lists one image in a memory of its own, so the cases share nothing. The text is copied into a
// std::string before the buffer and the memory behind it are freed.
std::string list(const std::vector<u8>& img) {
  memory m{};
  memory_create(&m);
  strbuf sb;
  strbuf_init(&sb, &m);
  piclist_image(img.data(), static_cast<u32>(img.size()), &sb);
  // A null buffer counts as an empty listing, since building a std::string from a null pointer is
  // undefined.
  std::string out = sb.buf != nullptr ? sb.buf : "";
  strbuf_free(&sb);
  memory_freemem(&m);
  return out;
}

// Hexadecimal is upper case, as everywhere in our formatter.
TEST(PicList, EveryFormWithAbsoluteTargets) {
  // Two-byte operands are stored low byte first: 0x2C, 0x01 is the limit 300. The loop at 0x13
  // counts back from its own first byte, the jump at 0x21 from two bytes further on: 0x21 + 2 -
  // 0x10 = 0x13.
  std::vector<u8> img = {0x17, 0,    1,                         // 0
                         0x1F, 0xFF, 0xFF,                      // 3
                         0x20, 200,                             // 6
                         0x14, 0x80, 5,                         // 8
                         0x15, 0xD9, 1,                         // b
                         0x1A, 1,    7,                         // e
                         0x27, 0,                               // 11
                         0x2D, 1,    0x2C, 0x01, 0x13,          // 13: back to 0
                         0x2F, 0x02, 0x00,                      // 18: forward to 1d
                         0x01, 0x54,                            // 1b
                         0x3A, 7,    0x01, 0x00,                // 1d: next at 22
                         0x34, 0x10, 0x00,                      // 21: back from 23 to 13
                         0x50, 4,    't',  '=',  '%',  'd', 0,  // 24
                         0x45, 0x34, 0x12, 1,    9,             // 2b
                         0x36,                                  // 30
                         0x17, 0,    1};                        // constant data: not listed
  // The listing stops at 0x36, so the three bytes behind it leave no line although they would
  // decode as an instruction.
  EXPECT_EQ(list(img),
            "  0: var[0]=1\n"
            "  3: push -1 (0xFFFF)\n"
            "  6: push 200 (0xC8)\n"
            "  8: set sfr F80 to 0x05\n"
            "  B: set sfr ED9 to 0x01\n"
            "  E: set fctvar[1] to var[7] (=param[3])\n"
            " 11: pop fctvar[0] (=param[2])\n"
            " 13: inc var[1] and jump if < 300 to 0\n"
            " 18: if(pop) (else jmp 0x1D): \n"
            " 1B: operator <<\n"
            " 1C: operator &&\n"
            " 1D: case 7 (next label at 22)\n"
            " 21: jmp 13\n"
            " 24: sprintf(var[4],\"t=%d\",...);\n"
            " 2B: ssd1306_showline(const array at 1234,centercode=1,var[9]);\n"
            " 30: program end\n");
  // A code that is no instruction is shown in decimal, 0x99 as 153, and ends the listing.
  EXPECT_EQ(list({0x17, 0, 1, 0x99, 0x36}), "  0: var[0]=1\n  3: ??? 153\n");
  // 0x16 needs four bytes, a variable and a two-byte value included, and two are left.
  EXPECT_EQ(list({0x1B, 1, 0x16, 1}), "  0: var[1]++\n  2: ??? 22\n");  // cut by the image end
}

}  // namespace
