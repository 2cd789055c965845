// The realtime-code assembler: source text out of assembly blocks.
#include "pic/picasm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "runtime/memory.h"
#include "runtime/strbuf.h"
#include "support/memhooks.h"

namespace {

// The source text of one block, or "refused" with the log line.
std::string assemble(const char* name, const std::string& body, u32 chip = 1) {
  // Each call has a memory and buffer of its own, so no block sees the names or slots of another.
  memory m{};
  memory_create(&m);
  strbuf sb;
  strbuf_init(&sb, &m);
  // The capture must stand before the call, because the reason for a refusal reaches the test only
  // through the log.
  memhooks_capture cap;
  bool ok = piccomp_realtimecode(chip, name, body.c_str(), &sb);
  std::string log = cap.text();
  // A null buffer on success counts as empty text. The copy is made here because strbuf_free ends
  // the buffer.
  std::string out = ok ? (sb.buf != nullptr ? sb.buf : "") : "refused: " + log;
  strbuf_free(&sb);
  memory_freemem(&m);
  return out;
}

// count takes slot 0 with its start value 5, and the literal 10 gets slot 1 as if it were a
// variable. The label loop stands at offset 0, which is the last byte of ASM_JNE. Both comment
// forms are dropped.
TEST(PicAsm, CounterBlock) {
  EXPECT_EQ(assemble("blk", "  var count=5\nloop:\n\tinc count   // one more\n  jne count,10,loop ; until ten\n"),
            "#define blk_count blk_vars[0]\n"
            "int blk_vars[2];\n"
            "blk_vars[0]=    5;\n"
            "blk_vars[1]=   10;\n"
            "const blk_prg[]=\n{\n"
            "    ASM_INC,0,\n"
            "    ASM_JNE,0,1,0,\n"
            "};\n"
            "#define start(blk) runrealtimecode(blk_prg,blk_vars)\n");
}

TEST(PicAsm, RegistersConstantsLabelsAndShifts) {
  std::string out = assemble("b",
                             "var x\n"
                             "MOV porta, x\n"
                             "mov x,porta\n"
                             "mov x,portd\n"
                             "add x,7\n"
                             "xor y,7\n"  // y implied, 7 shared
                             "or x,0x1F\n"
                             "shl x,3\n"
                             "jmp later\n"
                             "je x,y,nowhere\n"
                             "later:\n"
                             "sleep 200\n"
                             "dec porta\n",  // a register as one operand is -1
                             1);
  // The jump to later shows how offsets count: seven instructions of three bytes make 21, ASM_JMP
  // takes two and ASM_JE four, so the label is at 27. The unknown label nowhere gives 0. The shift
  // count 3 stands in the code itself, while 7, 31 and 200 get slots; 7 is used twice but stored
  // once.
  EXPECT_EQ(out,
            "#define b_x b_vars[0]\n"
            "#define b_y b_vars[2]\n"
            "int b_vars[5];\n"
            "b_vars[1]=    7;\n"
            "b_vars[3]=   31;\n"
            "b_vars[4]=  200;\n"
            "const b_prg[]=\n{\n"
            "    ASM_RSFR,3968,0,\n"
            "    ASM_WSFR,0,3968,\n"
            "    ASM_WSFR,0,3968,\n"
            "    ASM_ADD,0,1,\n"
            "    ASM_XOR,2,1,\n"
            "    ASM_OR,0,3,\n"
            "    ASM_SHL,0,3,\n"
            "    ASM_JMP,27,\n"
            "    ASM_JE,0,2,0,\n"
            "    ASM_SLEEP,4,\n"
            "    ASM_DEC,-1,\n"
            "};\n"
            "#define start(b) runrealtimecode(b_prg,b_vars)\n");
  // The second controller has a port D of its own.
  EXPECT_NE(assemble("b", "var x\nmov x,portd\n", 2).find("ASM_WSFR,0,3971,"), std::string::npos);
  // A label takes its whole line: the statement after it is lost.
  EXPECT_EQ(assemble("c", "loop: inc x\njmp loop\n"),
            "int c_vars[0];\nconst c_prg[]=\n{\n    ASM_JMP,0,\n};\n"
            "#define start(c) runrealtimecode(c_prg,c_vars)\n");
  // The number is taken from behind the comma, with a sign, a leading space or hex digits; without
  // a comma the result is 0.
  EXPECT_EQ(piccomp_asmnumber("x,-12"), -12);
  EXPECT_EQ(piccomp_asmnumber("x, 0x1f"), 31);
  EXPECT_EQ(piccomp_asmnumber("x"), 0);
}

TEST(PicAsm, BlocksBeyondTheTableAreRefused) {
  std::string many;
  for (int i = 0; i < 161; i++) many += "inc x\n";
  EXPECT_EQ(assemble("m", many), "refused: asm: more than 160 statements\n");
  many.clear();
  for (int i = 0; i < 160; i++) many += "inc x\n";
  // Exactly 160 statements pass, though they make 320 bytes: without a label no offset has to fit
  // a byte. All of them share the one slot of x.
  EXPECT_NE(assemble("m", many).find("int m_vars[1];"), std::string::npos);
  std::string names;
  // 97 different names are one too many, while 97 statements stay below the limit of 160, so only
  // the name table can refuse this block.
  for (int i = 0; i < 97; i++) names += "inc v" + std::to_string(i) + "\n";
  EXPECT_EQ(assemble("n", names), "refused: asm: more than 96 constants and variables\n");
  // 130 two-byte instructions put a label past offset 255.
  std::string far;
  // 130 times two bytes puts end at 260. Statements and slots stay within their limits, so the
  // offset alone causes the refusal.
  for (int i = 0; i < 130; i++) far += "inc x\n";
  far += "end:\njmp end\n";
  EXPECT_EQ(assemble("f", far), "refused: asm f: label offset 260 or 1 slots do not fit a byte\n");
}

TEST(PicAsm, DefineLines) {
  memory m{};
  memory_create(&m);
  strbuf sb;
  strbuf_init(&sb, &m);
  piccomp_asmdefines(&sb);
  std::string s = sb.buf;
  strbuf_free(&sb);
  memory_freemem(&m);
  // Each line is 28 characters long, so 56 covers exactly the first two and fixes their order as
  // well.
  EXPECT_EQ(s.substr(0, 56), "#define ASM_WSFR       0x41\n#define ASM_RSFR       0x42\n");
  EXPECT_NE(s.find("#define ASM_JGE        0x6a\n"), std::string::npos);
  EXPECT_NE(s.find("#define ASM_INC        0x34\n"), std::string::npos);
  // One line per define, so an added or dropped one shows up here.
  EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 20);
}

}  // namespace
