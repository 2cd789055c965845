// The code lister: golden texts of hand-assembled programs (blocks and their
// indentation, parameter words, two-word calls, the data after the end) and
// of a compiled program whose names come from the compiler's tables.
#include <gtest/gtest.h>

#include "support/cctest.h"

namespace {

class cclist : public cctest {
 public:
  std::string list(const std::string& text) {
    reset();
    std::vector<u32> w = text.empty() ? std::vector<u32>{} : vmasm(text);
    vmasm_load(&ctx, w);
    return listing();
  }
};

TEST_F(cclist, HandAssembled) {
  EXPECT_EQ(list(""), "");
  EXPECT_EQ(list("end"), "   0: main program end\n");
  EXPECT_EQ(list("varmem 4; callback 7 1 2 3; jump 1 @b; return; b: end"),
            "   0: check varmem => 4\n"
            "   1: set callback id=7 3 param vars[1] vars[2] vars[3] \n"
            "   6: jump pos=9\n"
            "   8:     return\n"
            "   9: main program end\n");
  // A program block, an if inside it up to its else position, a switch.
  EXPECT_EQ(list("varmem 2; program 0 @after; pushv 0; if 1 @else; inc 1; else: pushv 1; switch 0; case 0 5 @e;"
                 " e: endswitch 0; progend; after: end"),
            "   0: check varmem => 2\n"
            "   1: program[0] \"?\" len=12 pos after=E\n"
            "   3:     push var[0]\n"
            "   4:     if(pop)      else: pos 7\n"
            "   6:         var[1] ++\n"
            "   7:     push var[1]\n"
            "   8:     switch[0] (pop) \n"
            "   9:         case[0] 5 (next label at C): \n"
            "   C:         end switch[0]\n"
            "   D:     program end\n"
            "   E: main program end\n");
  EXPECT_EQ(list("varmem 1; push 3; callfnelem 0 14.1; pop 0; end"),
            "   0: check varmem => 1\n"
            "   1: push 3 (0x3)\n"
            "   3: call as function ?[pop].? object=0\n"
            "   5: pop var[0]\n"
            "   6: main program end\n");
  std::string data = "end; word";
  for (int i = 1; i <= 20; i++) data += " " + std::to_string(i * 17);
  EXPECT_EQ(list(data),
            "   0: main program end\n"
            "   1: 00000011 00000022 00000033 00000044 00000055 00000066 00000077 00000088 00000099 000000AA "
            "000000BB 000000CC 000000DD 000000EE 000000FF 00000110 \n"
            "  11: 00000121 00000132 00000143 00000154 ");
  EXPECT_EQ(list("varmem 1; settext \"a\x7E\xC3\xA4\" 0; word 0xBEEF00AB; end"),
            "   0: check varmem => 1\n"
            "   1: set var[0] to \"a[7E][C3][A4]\"\n"
            "   6: ??? code BEEF00AB\n"
            "   7: main program end\n");
}

TEST_F(cclist, CompiledProgramNames) {
  ASSERT_TRUE(
      compile("object img; img.load(file=\"x\"); x=img.getpixel(1,2); framesleep(); x=getms(); x=abs(x);"
              "img.bitmap[1][2]=5;"))
      << error();
  std::string l = listing();
  for (const char* line : {"declare object \"object\" vars=151 type=2 idx=2", "set classvar[2.19] to \"x\"",
                           "call object.load object=2", "call as function object.getpixel object=2", "call framesleep",
                           "call:getms ", "call abs", "pop classvar intshort [2.67][idx0][idx1]"})
    EXPECT_NE(l.find(line), std::string::npos) << line << "\n" << l;
}

// An array member is flagged where a plain one is expected.
TEST_F(cclist, MemberChecks) {
  ASSERT_TRUE(compile("object img; x=img.bitmap+1; img.image=5;", true, false)) << error();
  std::string l = listing();
  EXPECT_NE(l.find("???push var t=13 "), std::string::npos) << l;
  EXPECT_NE(l.find("???set var t=11 "), std::string::npos) << l;
}

}  // namespace
