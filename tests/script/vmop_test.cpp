// The opcode table: its classes and word counts against the instruction set
// as written down by hand, and the operators against python3's C int32 rules.
#include "script/vm/vmop.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "support/testutil.h"
#include "support/vmasm.h"

namespace {

// The stop set is looked up first, then the log set, and an opcode found in neither must be
// VMOP_RUNS. Changing an opcode's class in the table fails here until the hand-written sets are
// changed as well.
TEST(vmop, ClassesAreTheErrorStopAndLogOnlySets) {
  std::set<u32> stop = {6, 38, 64, 71, 128, 130, 131, 132, 133, 134, 135, 160, 163};
  for (u32 op = 101; op <= 126; op++) stop.insert(op);
  for (u32 op = 141; op <= 150; op++) stop.insert(op);
  for (u32 op = 152; op <= 155; op++) stop.insert(op);
  const std::set<u32> log = {36, 37, 43, 44, 54, 55, 60, 61, 75, 76, 80, 81, 90, 95, 96};
  for (u32 op = 0; op < VMOP_COUNT; op++) {
    u8 want = stop.count(op) ? VMOP_STOP : log.count(op) ? VMOP_LOG : VMOP_RUNS;
    EXPECT_EQ(vmop_table[op].cls, want) << op;
    EXPECT_NE(vmop_table[op].list, nullptr) << op;
  }
  EXPECT_EQ(vmop_info(170), nullptr);
}

// Text operands take one 16-bit unit per character plus a terminator, two units to a word. "ab" is
// three units, so two words, and the opcode word makes 3, while "a" still fits in 2. The settext
// row with "abcd" needs three text words, one operand word and the opcode word, hence 5.
TEST(vmop, WordCounts) {
  struct wc {
    const char* prog;
    u32 words;
  } cases[] = {
      {"pushtext \"\"", 2},
      {"pushtext \"a\"", 2},
      {"pushtext \"ab\"", 3},
      {"pushtext \"abc\"", 3},
      {"settext \"\" 1", 3},
      {"settext \"abcd\" 1", 5},
      {"callback 7 1 2 3", 5},
      {"callback 7", 2},
      {"case 0 1 0", 3},
      {"loopk 0 1 0", 3},
      {"constarr 0 0 0", 3},
      {"callfnelem 1 2.3", 2},
      {"op114 1 2 3 4", 4},
      {"declarr 1 2.3 4", 3},
      {"nop", 1},
      {"end", 1},
  };
  for (const wc& c : cases) {
    std::vector<u32> w = vmasm(c.prog);
    ASSERT_EQ(w.size(), c.words) << c.prog;
    EXPECT_EQ(vmop_length(w.data(), 0, static_cast<u32>(w.size())), c.words) << c.prog;
    // One word short: the instruction runs past the end.
    EXPECT_EQ(vmop_length(w.data(), 0, static_cast<u32>(w.size()) - 1), 0u) << c.prog;
  }
  // The first word has its upper sixteen bits all set above opcode 127, the second is an opcode
  // for which vmop_info gives null. Both must give length 0, the same answer as a truncated
  // instruction.
  const u32 negative = 0xFFFF0000u | 127, unknown = 170;
  EXPECT_EQ(vmop_length(&negative, 0, 1), 0u);
  EXPECT_EQ(vmop_length(&unknown, 0, 1), 0u);
}

TEST(vmop, ListingTextsAndNames) {
  EXPECT_STREQ(vmop_table[1].list, "declare object \"%s\" vars=%d type=%d idx=%d");
  EXPECT_STREQ(vmop_table[5].list2, "vars[%d] ");
  EXPECT_STREQ(vmop_table[25].list3, "(last label): ");
  EXPECT_STREQ(vmop_table[142].list, "begin classdef class %d, pos after initcode=%x len=%x (pos after class=%x)");
  EXPECT_STREQ(vmop_builtinname(10), "substring();");
  EXPECT_EQ(vmop_builtinname(11), nullptr);
  EXPECT_STREQ(vmop_valuename(9), "call atoi");
  EXPECT_EQ(vmop_valuename(6), nullptr);
  std::set<std::string> names;
  for (const vmopinfo& r : vmop_table) EXPECT_TRUE(names.insert(r.name).second) << r.name;
}

// Every operator over awkward operand pairs, against python3 computing C's
// int32 rules with the mended cases (division by 0 keeps a, INT_MIN / -1).
TEST(vmop, OperatorsMatchAnIndependentOracle) {
  // The counts 32, 33 and -32 show that shifts use the low five bits of b, so they shift by 0, 1
  // and 0. INT_MIN is written as a subtraction because 2147483648 does not fit an int.
  const i32 vals[] = {0, 1, -1, 2, -7, 7, 31, 32, 33, -32, 2147483647, -2147483647 - 1, 65536, -65536};
  const char* ops[] = {"+", "-", "*", "/", "%", "&", "|", "<", ">", "<=", ">=", "==", "!=", "<<", ">>", "&&", "||"};
  std::ostringstream in, ours;
  for (const char* op : ops)
    for (i32 a : vals)
      for (i32 b : vals) {
        in << op << ' ' << a << ' ' << b << '\n';
        bool known = false;
        // The first character goes in the low byte and the second in the next one, so "<=" becomes
        // 0x3D3C. Going through u8 prevents sign extension.
        u32 c = static_cast<u8>(op[0]) | (op[1] ? static_cast<u32>(static_cast<u8>(op[1])) << 8 : 0);
        i32 r = op[1] ? vmop_operator2(c, a, b, &known) : vmop_operator1(c, a, b, &known);
        EXPECT_TRUE(known) << op;
        ours << r << '\n';
      }
  // Python's // rounds down, so tdiv divides the magnitudes and restores the sign: -7 / 2 gives
  // -3, not -4. w then wraps to 32 bits, which turns INT_MIN / -1 back into INT_MIN.
  const char* script = R"(
import sys
def w(x):
    x &= 0xFFFFFFFF
    return x - (1 << 32) if x >= 1 << 31 else x
def tdiv(a, b):
    q = abs(a) // abs(b)
    return q if (a < 0) == (b < 0) else -q
for line in sys.stdin:
    op, a, b = line.split(); a = int(a); b = int(b)
    if op in '/%' and b == 0: r = a
    elif op == '/': r = w(tdiv(a, b))
    elif op == '%': r = w(a - tdiv(a, b) * b)
    else: r = {'+': lambda: w(a + b), '-': lambda: w(a - b), '*': lambda: w(a * b), '&': lambda: w(a & b),
               '|': lambda: w(a | b), '<': lambda: int(a < b), '>': lambda: int(a > b), '<=': lambda: int(a <= b),
               '>=': lambda: int(a >= b), '==': lambda: int(a == b), '!=': lambda: int(a != b),
               '<<': lambda: w(a << (b & 31)), '>>': lambda: w(a >> (b & 31)),
               '&&': lambda: int(a != 0 and b != 0), '||': lambda: int(a != 0 or b != 0)}[op]()
    print(r)
)";
  std::string want;
  ASSERT_TRUE(testutil_python(script, in.str(), &want));
  // Results are compared by position, so the script must print one line per input line, in the
  // same order.
  EXPECT_EQ(ours.str(), want);
}

TEST(vmop, UnknownOperatorsKeepTheLeftOperand) {
  // It starts true so that the first call has to clear it. 0x3E3C below is "<>" in the packed byte
  // order.
  bool known = true;
  EXPECT_EQ(vmop_operator1('^', 5, 3, &known), 5);
  EXPECT_FALSE(known);
  EXPECT_EQ(vmop_operator2(0x3E3C, 6, 1, &known), 6);
  EXPECT_FALSE(known);
}

}  // namespace
