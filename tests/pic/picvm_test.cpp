// The controller byte-code interpreter on hand-assembled images, on a fake
// clock.
#include "pic/picvm.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "runtime/cal.h"
#include "runtime/memory.h"
#include "runtime/rtctx.h"
#include "support/allocfail.h"
#include "support/memhooks.h"
#include "support/testutil.h"

namespace {

using bytes = std::vector<u8>;

// Time in milliseconds as the interpreter sees it. It moves only when a test adds to it, so the
// expected waits are exact.
u64 g_ms = 1000;
u64 fakeclock(void*) { return g_ms; }

// What the interpreter sent over the bus: codes holds the code of each callback, start and stop
// included, data just the bytes written.
struct i2clog {
  std::vector<u32> codes;
  bytes data;
};
void record(void* ctx, u32 code, u8 b) {
  auto* l = static_cast<i2clog*>(ctx);
  l->codes.push_back(code);
  if (code == PICVM_I2CWRITE) l->data.push_back(b);
}

// Gives each test a fresh interpreter on the fake clock with its bus traffic recorded. Clock and
// callback are set once here and stay in force over later loads, which the table tests rely on
// when they load image after image.
class PicVm : public ::testing::Test {
 protected:
  void SetUp() override {
    memory_create(&m);
    // The clock is a global, so it is put back for tests that follow one which advanced it.
    g_ms = 1000;
    picvm_init(&vm, &m);
    picvm_setclock(&vm, fakeclock, nullptr);
    picvm_setcallback(&vm, record, &bus);
  }
  void TearDown() override {
    // The interpreter was set up on m and has to be freed before it.
    picvm_free(&vm);
    memory_freemem(&m);
  }
  // ASSERT_TRUE can stand only in a function returning void, which is why loading is apart from
  // once(). PICVM_NOCLOCKVARS keeps the time of day out of variables 2 to 4, so programs find them
  // zero.
  void load(const bytes& b, u32 chip = 1) {
    ASSERT_TRUE(picvm_load(&vm, chip, b.data(), static_cast<u32>(b.size()), PICVM_NOCLOCKVARS));
  }
  // Loads and runs the main program once.
  i32 once(const bytes& b) {
    load(b);
    return picvm_schedule(&vm);
  }
  // A program's pc is an address in the code buffer, where the image starts at base. Subtracting
  // base gives the offset in the image that the tables use.
  u32 pc() const { return vm.prog[vm.cur].pc - vm.base; }
  memory m{};
  picvm vm{};
  i2clog bus;
};

// Each row runs to its 0x36 and is then compared with the listed variables and the stack. The rows
// share one interpreter and count on loading to clear what the row before left: "if false jumps"
// expects 0 in variable 1, which "var loop" has just left at 4.
TEST_F(PicVm, InstructionsChangeVariablesStackAndCounter) {
  struct {
    const char* name;
    // Worked rows: 0xFFF9 is -7, and -7 / 2 gives -3 with remainder -1, as division truncates
    // towards zero. 0x8000 shifted right by 15 gives 1, where an arithmetic shift would give -1.
    // 32767 + 1 wraps to -32768, and doubling that wraps to 0.
    bytes image;
    // Variable index and expected value. Indexes wrap at 256: with index 200, a store to 100 goes
    // to 300 - 256 = 44, and pushing var[254 + 5] reads variable 3.
    std::vector<std::pair<u32, i16>> vars;
    // Number of values left on the stack; the topmost must equal top. With sp 0, top is not looked
    // at.
    u32 sp;
    i16 top;
  } cases[] = {
      {"set byte, word, zero, copy",
       {0x17, 5, 200, 0x16, 6, 0xFF, 0xFF, 0x17, 7, 9, 0x10, 7, 0x11, 8, 5, 0x36},
       {{5, 200}, {6, -1}, {7, 0}, {8, 200}},
       0,
       0},
      {"inc and dec wrap", {0x16, 1, 0xFF, 0x7F, 0x1B, 1, 0x1C, 2, 0x36}, {{1, -32768}, {2, -1}}, 0, 0},
      {"push and pop", {0x1F, 0x2C, 0x01, 0x20, 7, 0x24, 3, 0x36}, {{3, 7}}, 1, 300},
      {"wrapping add and mul", {0x1F, 0xFF, 0x7F, 0x20, 1, 0x0F, 0x20, 2, 0x0D, 0x36}, {}, 1, 0},
      {"signed div and rem",
       {0x1F, 0xF9, 0xFF, 0x20, 2, 0x0C, 0x24, 1, 0x1F, 0xF9, 0xFF, 0x20, 2, 0x09, 0x36},
       {{1, -3}},
       1,
       -1},
      {"div by zero keeps a", {0x20, 9, 0x20, 0, 0x0C, 0x36}, {}, 1, 9},
      {"shift left wraps, right is logical",
       {0x1F, 0x00, 0x80, 0x20, 1, 0x01, 0x24, 1, 0x1F, 0x00, 0x80, 0x20, 15, 0x02, 0x36},
       {{1, 0}},
       1,
       1},
      {"comparisons are signed", {0x1F, 0xFF, 0xFF, 0x20, 1, 0x08, 0x36}, {}, 1, 1},
      {"logical and, or", {0x20, 2, 0x20, 0, 0x54, 0x20, 0, 0x20, 5, 0x55, 0x0F, 0x36}, {}, 1, 1},
      {"indexed forms wrap at 8 bits",
       {0x29, 200, 0x18, 100, 4, 0x29, 1, 0x19, 9, 0x34, 0x12, 0x20, 44, 0x26, 10, 0x36},
       {{44, 4}, {10, 0x1234}, {11, 44}},
       0,
       0},
      {"push var[pop] wraps", {0x17, 3, 77, 0x20, 5, 0x1D, 254, 0x36}, {}, 1, 77},
      {"push and set index from a var", {0x17, 1, 3, 0x28, 1, 0x17, 5, 8, 0x23, 2, 0x36}, {}, 1, 8},
      {"const array read", {0x20, 1, 0x1E, 0x06, 0x00, 0x36, 10, 20, 30}, {}, 1, 20},
      {"fctvars", {0x17, 1, 9, 0x1A, 0, 1, 0x20, 4, 0x27, 11, 0x36}, {}, 0, 0},
      {"byte loop to 5", {0x10, 1, 0x1B, 2, 0x2E, 1, 5, 2, 0x36}, {{1, 5}, {2, 5}}, 0, 0},
      {"word loop limit above 255", {0x10, 1, 0x2D, 1, 0x2C, 0x01, 0, 0x36}, {{1, 300}}, 0, 0},
      {"var loop", {0x17, 2, 4, 0x10, 1, 0x1B, 3, 0x2B, 1, 2, 2, 0x36}, {{1, 4}, {3, 4}}, 0, 0},
      {"if false jumps", {0x20, 0, 0x2F, 0x03, 0x00, 0x17, 1, 1, 0x17, 2, 2, 0x36}, {{1, 0}, {2, 2}}, 0, 0},
      {"if true runs on", {0x20, 3, 0x2F, 0x03, 0x00, 0x17, 1, 1, 0x17, 2, 2, 0x36}, {{1, 1}, {2, 2}}, 0, 0},
      {"call and return", {0x33, 0x04, 0x00, 0x17, 1, 7, 0x32, 0x31, 6, 0x36}, {{1, 7}}, 0, 0},
      {"switch picks a case, body runs on over the next marker",
       {0x20, 2,    0x39, 0x3A, 1,    0x03, 0x00, 0x17, 1,    1, 0x3A, 2,    0x03,
        0x00, 0x17, 2,    2,    0x3A, 3,    0x03, 0x00, 0x17, 3, 3,    0x3B, 0x36},
       {{1, 0}, {2, 2}, {3, 3}},
       0,
       0},
      {"switch falls to default",
       {0x20, 9, 0x39, 0x3A, 1, 0x03, 0x00, 0x17, 1, 1, 0x3C, 0x17, 2, 2, 0x3B, 0x36},
       {{1, 0}, {2, 2}},
       0,
       0},
      {"registers without hooks change nothing",
       {0x17, 1, 5, 0x12, 1, 0x80, 0x13, 0x80, 1, 0x14, 0x80, 3, 0x15, 0xD9, 1, 0x20, 6, 0x25, 0x80, 0x36},
       {{1, 5}},
       0,
       0},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    once(k.image);
    EXPECT_EQ(vm.error, PICVM_OK);
    EXPECT_EQ(vm.prog[0].active, 0);
    // Reads the opcode from the row's own bytes, so a pc that moved past the 0x36 would show up
    // here.
    EXPECT_EQ(k.image[pc()], 0x36) << "pc stays on program end";
    for (auto& v : k.vars) EXPECT_EQ(vm.vars[v.first], v.second) << "var " << v.first;
    EXPECT_EQ(vm.sp, k.sp);
    // sp counts the values, so the topmost is at sp - 1; an empty stack has none to compare.
    if (k.sp != 0) {
      EXPECT_EQ(vm.stack[k.sp - 1], k.top);
    }
  }
}

// The distance in a jump is relative, but the point it is counted from depends on the opcode. 0x34
// and 0x30 with the same operand 0x28B at the same place end one byte apart: 0x3D1 + 2 - 0x28B =
// 0x148 against 0x3D1 + 3 - 0x28B = 0x149.
TEST_F(PicVm, EachJumpCountsFromItsOwnPoint) {
  // The position is passed as a number apart from the bytes, so one instruction can be tried at
  // any place without an image around it.
  auto at = [](bytes code, u32 p) { return picop_target(code.data(), p); };
  EXPECT_EQ(at({0x34, 0x8B, 0x02}, 0x3D1), 0x148);  // back from P + 2
  EXPECT_EQ(at({0x30, 0x8B, 0x02}, 0x3D1), 0x149);  // back from P + 3
  EXPECT_EQ(at({0x37, 0x8B, 0x02}, 0x3D1), 0x149);
  EXPECT_EQ(at({0x35, 0x10}, 0x100), 0xF2);
  EXPECT_EQ(at({0x31, 0x10}, 0x100), 0xF2);
  EXPECT_EQ(at({0x33, 0x10, 0x00}, 0x100), 0x113);  // forward from P + 3
  EXPECT_EQ(at({0x2F, 0x10, 0x00}, 0x100), 0x113);
  EXPECT_EQ(at({0x3A, 5, 0x10, 0x00}, 0x100), 0x114);    // from P + 4
  EXPECT_EQ(at({0x2C, 1, 9, 0x10, 0x00}, 0x100), 0xF0);  // loops from P
  EXPECT_EQ(at({0x2D, 1, 9, 1, 0x10}, 0x100), 0xF0);

  // The interpreter follows the same rule: a 0x34 at 0x3D1 going back 0x28B
  // lands on the marker at 0x148.
  bytes img(0x3D4, 0x4F);
  // 0x33 counts forward from the byte after itself: 3 + 0x3CE = 0x3D1.
  img[0] = 0x33;  // jmp to 0x3D1
  img[1] = 0xCE;
  img[2] = 0x03;
  // The marker sets variable 1 to 42 and ends the program. A jump that landed one byte off would
  // not start on the 0x17, and 42 would not be stored.
  img[0x148] = 0x17;
  img[0x149] = 1;
  img[0x14A] = 42;
  img[0x14B] = 0x36;
  img[0x3D1] = 0x34;
  img[0x3D2] = 0x8B;
  img[0x3D3] = 0x02;
  once(img);
  EXPECT_EQ(vm.error, PICVM_OK);
  EXPECT_EQ(vm.vars[1], 42);
  EXPECT_EQ(pc(), 0x14Bu);
}

// Steps through the bytes by instruction length alone, as a listing does, without running them.
// One wrong length would put the walk out of step with the instructions and miss the expected end.
TEST_F(PicVm, LinearDecodeEndsExactlyAtProgramEnd) {
  bytes img = {0x17, 1, 2, 0x16, 2, 1,    2, 0x50, 3,    'a', '%',  'd',  0, 0x51, 3,    0,
               0x2A, 1, 2, 3,    0, 0x45, 0, 0,    1,    2,   0x53, 1,    2, 3,    0x3F, 1,
               2,    3, 4, 0x2D, 1, 2,    3, 4,    0x1A, 0,   1,    0x27, 0, 0x36, 0x36, 0x99};
  u32 p = 0;
  while (p < img.size() && img[p] != 0x36) {
    // The second argument is the number of bytes left, so an instruction that runs past the end
    // gives 0. The assertion must stop the test then, as p would no longer move and the loop would
    // not end.
    u32 n = picop_length(img.data() + p, static_cast<u32>(img.size() - p));
    ASSERT_NE(n, 0u) << p;
    p += n;
  }
  // The instructions before the first 0x36 take 16 + 16 + 13 = 45 bytes, text operands counted
  // with their NUL.
  EXPECT_EQ(p, 45u);
  // Every code outside 0x01-0x55 is no instruction; a text without its NUL
  // does not fit.
  EXPECT_EQ(picop_info(0), nullptr);
  EXPECT_EQ(picop_info(0x56), nullptr);
  for (u32 op = 1; op <= 0x55; op++) EXPECT_NE(picop_info(static_cast<u8>(op)), nullptr) << op;
  u8 cut[] = {0x51, 3, 'a', 'b'};
  EXPECT_EQ(picop_length(cut, 4), 0u);
  // The image begins with 0x17, which takes three bytes, and two are offered.
  EXPECT_EQ(picop_length(img.data(), 2), 0u);
}

// A loop that only sleeps 500 ms.
const bytes SLEEPLOOP = {0x1B, 1, 0x4D, 0xF4, 0x01, 0x35, 7, 0x36};

// picvm_schedule returns the milliseconds until there is work again. Calling it early must not run
// the program, just report the rest: 500 - 120 = 380, then 380 - 300 = 80, with variable 1 still
// at 1.
TEST_F(PicVm, SchedulerWaitsOutSleepsOnItsClock) {
  load(SLEEPLOOP);
  EXPECT_EQ(picvm_schedule(&vm), 500);
  EXPECT_EQ(vm.vars[1], 1);
  g_ms += 120;
  EXPECT_EQ(picvm_schedule(&vm), 380);
  g_ms += 300;
  EXPECT_EQ(picvm_schedule(&vm), 80);
  EXPECT_EQ(vm.vars[1], 1);
  g_ms += 90;  // 10 ms late: the next wait is that much shorter
  EXPECT_EQ(picvm_schedule(&vm), 490);
  EXPECT_EQ(vm.vars[1], 2);
  // A pause far beyond the counter's range is charged as its most, and the
  // program runs once again rather than catching up on every step.
  g_ms += 100000;
  // 100 seconds would hold 200 steps of 500 ms, yet the count goes up by one.
  EXPECT_EQ(picvm_schedule(&vm), 0);
  EXPECT_EQ(vm.vars[1], 3);
}

// Two programs of one interpreter share its variables and are served by the same picvm_schedule
// calls, each on its own sleep.
TEST_F(PicVm, StartedProgramInterleavesWithMain) {
  // main: start the second program, then count var 1 every 100 ms; the
  // second counts var 2 every 30 ms.
  bytes img;
  img = {0x33, 0x06, 0x00,                // 0: jmp 9
         0x1B, 2,    0x4E, 30,  0x35, 6,  // 3: started program
         0x37, 0x09, 0x00,                // 9: start at 12 - 9 = 3
         0x1B, 1,    0x4E, 100, 0x35, 6,  // 12
         0x36};
  load(img);
  // A result of 0 asks to be called again at once: the started program has not run yet.
  EXPECT_EQ(picvm_schedule(&vm), 0);  // main started the second program
  EXPECT_EQ(vm.prog[1].active, 1);
  u32 total = 0;
  while (total < 600) {
    i32 wait = picvm_schedule(&vm);
    // A negative result is a fault and must end the test here, since the casts below would turn it
    // into a huge step of the clock.
    ASSERT_GE(wait, 0);
    // Nothing to wait for, so the clock stays and the scheduler gets another turn.
    if (wait == 0) continue;
    g_ms += static_cast<u64>(wait);
    total += static_cast<u32>(wait);
  }
  // The loop leaves when 600 is reached, before the programs are run for that moment, so the steps
  // due at 600 are not in either count.
  EXPECT_EQ(vm.vars[1], 6);   // at 0, 100, ..., 500
  EXPECT_EQ(vm.vars[2], 20);  // at 0, 30, ..., 570
}

// Reaching 0x36 is a normal end, not a fault: the result is 0 rather than -1, and later calls
// leave the variables alone however much time passes.
TEST_F(PicVm, AnEndedMainRunsNoMore) {
  load({0x1B, 1, 0x4E, 50, 0x1B, 1, 0x36});
  EXPECT_EQ(picvm_schedule(&vm), 50);
  g_ms += 20;
  EXPECT_EQ(picvm_schedule(&vm), 30);
  g_ms += 30;
  EXPECT_EQ(picvm_schedule(&vm), 0);
  EXPECT_EQ(vm.vars[1], 2);
  EXPECT_EQ(vm.prog[0].active, 0);
  g_ms += 1000;
  EXPECT_EQ(picvm_schedule(&vm), 0);
  EXPECT_EQ(vm.vars[1], 2);
}

std::atomic<u64> g_tick{0};
// A time source with a fixed answer: day 19000 at 23:30:15. Either pointer may be null when the
// caller wants just one of the values.
void half_past_eleven(u64* tick, u32* seconds) {
  if (tick != nullptr) *tick = g_tick;
  if (seconds != nullptr) *seconds = 19000u * 86400u + 23u * 3600u + 30u * 60u + 15u;
}

// Without the flag, loading stores hour, minute and second in variables 2, 3 and 4. The hour is
// stored plus one, and at 23 o'clock that wraps to 0.
TEST_F(PicVm, LoadSetsTheClockVariablesUnlessAskedNot) {
  os_settimesource(half_past_eleven);
  bytes img = {0x36};
  ASSERT_TRUE(picvm_load(&vm, 1, img.data(), 1, 0));
  EXPECT_EQ(vm.vars[2], 0);  // hour + 1 wraps at 24
  EXPECT_EQ(vm.vars[3], 30);
  EXPECT_EQ(vm.vars[4], 15);
  EXPECT_EQ(vm.base, 0x2800u);
  EXPECT_EQ(vm.code[0x2800], 0x36);
  // The second load must bring variables 3 and 4 from 30 and 15 back to 0, so it clears them and
  // does not merely skip the clock. Chip 2 also has another base address.
  ASSERT_TRUE(picvm_load(&vm, 2, img.data(), 1, PICVM_NOCLOCKVARS));
  EXPECT_EQ(vm.vars[2], 0);
  EXPECT_EQ(vm.vars[3], 0);
  EXPECT_EQ(vm.base, 0x3800u);
  // The time source is global and would otherwise stay in place for the tests that follow.
  os_settimesource(nullptr);
  // An unknown chip or an image beyond the buffer is refused.
  EXPECT_FALSE(picvm_load(&vm, 3, img.data(), 1, 0));
  // The image goes in at base 0x3800 and the code buffer ends at 0x10000, so 0xC800 bytes fit
  // exactly. This one has one more and is refused, while the load below passes one fewer.
  bytes big(0x10000 - 0x3800 + 1, 0x36);
  EXPECT_FALSE(picvm_load(&vm, 2, big.data(), static_cast<u32>(big.size()), 0));
  EXPECT_TRUE(picvm_load(&vm, 2, big.data(), static_cast<u32>(big.size() - 1), 0));
}

// The string at var v as bytes up to its NUL.
std::string text(const picvm& vm, u32 v) {
  std::string s;
  // A variable holds two characters, which makes 2 * (PICVM_VARS - v) the most there can be from v
  // on. The bound ends the walk at the last variable even if no NUL is found.
  for (u32 k = 0; k < 2 * (PICVM_VARS - v); k++) {
    // Going through u16 keeps the sign out of the shift. The low byte is the first character:
    // 0x7978 reads as "xy".
    u16 x = static_cast<u16>(vm.vars[v + k / 2]);
    char ch = static_cast<char>(k % 2 == 0 ? x & 0xFF : x >> 8);
    if (ch == 0) break;
    s += ch;
  }
  return s;
}

// Python's % operator supplies the expected texts, with the script bringing its input to the
// interpreter's rules: values for u, x and X are taken as 16 bits (-1 is 65535), missing arguments
// are 0, hexadecimal is upper case and the result is cut to 63 characters. The last row needs both
// of the last-named limits: 14 fields of 5 make 70 characters, with 12 arguments for 14 fields.
TEST_F(PicVm, FormatMatchesPrintf) {
  struct {
    const char* format;
    std::vector<i16> args;
  } cases[] = {
      {"t=%d", {-5}},
      {"%05x|%X|%x", {255, -1, 4096}},
      {"%c%c!", {72, 105}},
      {"%u %d", {-1, -32768}},
      {"%3d|%03d|%9u", {7, -7, 65}},
      {"100%% %d", {42}},
      {"%5d%5d%5d%5d%5d%5d%5d%5d%5d%5d%5d%5d%5d%5d", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
  };
  std::string script =
      "import sys\nfor line in sys.stdin:\n    f, *a = line.rstrip('\\n').split('\\t')\n"
      "    a = [int(x) for x in a]\n"
      "    conv = []\n"
      "    i = 0\n"
      "    import re\n"
      "    for m in re.finditer(r'%(0?[1-9]?)([duxXc%])', f):\n"
      "        k = m.group(2)\n"
      "        if k == '%': continue\n"
      "        v = a[i] if i < len(a) else 0\n"
      "        i += 1\n"
      "        conv.append(v & 0xFFFF if k in 'uxX' else v)\n"
      "    f = f.replace('%x', '%X').replace('x', 'X') if '%' in f else f\n"
      "    print((f % tuple(conv))[:63])\n";
  // One line for each case, the format and then its arguments, separated by tabs. The script
  // answers line by line in the same order.
  std::string input;
  for (auto& k : cases) {
    input += k.format;
    for (i16 a : k.args) input += "\t" + std::to_string(a);
    input += "\n";
  }
  std::string expect;
  if (!testutil_python(script, input, &expect)) GTEST_SKIP() << "no python3";
  // Start of the current case's line in the expected output; it moves past one newline for each
  // case.
  size_t from = 0;
  for (auto& k : cases) {
    SCOPED_TRACE(k.format);
    bytes img;
    // Arguments reach the format through the function variables: 0x16 puts the value into variable
    // 100 + i, low byte first, and 0x1A copies that into function variable i.
    for (u32 i = 0; i < k.args.size(); i++) {
      img.insert(img.end(), {0x16, static_cast<u8>(100 + i), static_cast<u8>(k.args[i]),
                             static_cast<u8>(static_cast<u16>(k.args[i]) >> 8)});
      img.insert(img.end(), {0x1A, static_cast<u8>(i), static_cast<u8>(100 + i)});
    }
    // The text goes to variable 10 onwards. 63 characters and a NUL fill 32 variables, 10 to 41,
    // well clear of the arguments at 100.
    img.insert(img.end(), {0x50, 10});
    for (const char* p = k.format; *p; p++) img.push_back(static_cast<u8>(*p));
    img.insert(img.end(), {0, 0x36});
    once(img);
    EXPECT_EQ(vm.error, PICVM_OK);
    size_t nl = expect.find('\n', from);
    ASSERT_NE(nl, std::string::npos);
    EXPECT_EQ(text(vm, 10), expect.substr(from, nl - from));
    from = nl + 1;
  }
  // strcpy with the NUL, cut to 63 bytes and a NUL; a text near the last
  // variable stops at the array's end.
  bytes img = {0x51, 20};
  for (int i = 0; i < 80; i++) img.push_back(static_cast<u8>('a' + i % 26));
  img.insert(img.end(), {0, 0x17, 52, 0x77, 0x51, 254, 'x', 'y', 'z', 'w', 'v', 0, 0x36});
  once(img);
  EXPECT_EQ(vm.error, PICVM_OK);
  EXPECT_EQ(text(vm, 20).size(), 63u);
  // This 0x77 is set by the instruction after the 80-letter text. It shows that the program goes
  // on behind the whole text in the image, not behind the 63 bytes that were copied.
  EXPECT_EQ(vm.vars[52], 0x77);
  EXPECT_EQ(static_cast<u16>(vm.vars[254]), 'x' | 'y' << 8);
  // Equal to 'z' alone means that the high byte is 0: the last byte of the array is kept for the
  // NUL, and 'w' and 'v' are dropped.
  EXPECT_EQ(static_cast<u16>(vm.vars[255]), 'z');
}

// The picture is 1024 bytes of 0xFF, so a byte on the bus is the mask itself. Codes combine: 0x30
// is 0x10 with 0x20, which gives 0xAA in even columns and nothing in odd ones.
TEST_F(PicVm, DisplayImageAppliesTheCheckerboardMasks) {
  struct {
    u8 code;
    u8 even;
    u8 odd;
  } cases[] = {{0x00, 0xFF, 0xFF}, {0x10, 0xAA, 0xAA}, {0x18, 0x55, 0x55},
               {0x20, 0xFF, 0x00}, {0x40, 0x00, 0xFF}, {0x30, 0xAA, 0x00}};
  for (auto& k : cases) {
    SCOPED_TRACE(k.code);
    // The picture's offset is 7, the length of this code, as the data follows it directly.
    bytes img = {0x43, 0x46, 0x07, 0x00, k.code, 0x42, 0x36};
    img.resize(7 + 1024, 0xFF);
    // The log belongs to the fixture and would otherwise still hold the bytes of the case before.
    bus = {};
    once(img);
    ASSERT_EQ(vm.error, PICVM_OK);
    ASSERT_EQ(bus.data.size(), 1024u);
    EXPECT_EQ(bus.codes.front(), PICVM_I2CSTART);
    EXPECT_EQ(bus.codes.back(), PICVM_I2CSTOP);
    EXPECT_EQ(bus.data[0], k.even);
    EXPECT_EQ(bus.data[1], k.odd);
    EXPECT_EQ(bus.data[1022], k.even);
  }
}

TEST_F(PicVm, DisplayLineIsCentredAndCutAt128Columns) {
  // Font: two glyphs, ' ' (1 column) and '!' (3 columns).
  bytes font = {0, 2, 6, 8, 0, 0, 1, 0x00, 3, 0x11, 0x22, 0x33};
  // Builds and runs a program that copies s to variable 1 and draws it from there, and returns the
  // bytes written to the bus. The font is placed behind the code.
  auto show = [&](const char* s, u8 centre) {
    bytes img = {0x51, 1};
    for (const char* p = s; *p; p++) img.push_back(static_cast<u8>(*p));
    img.push_back(0);
    // Six bytes follow before the font: five of the 0x45 instruction and the 0x36.
    u32 fontat = static_cast<u32>(img.size() + 6);
    img.insert(img.end(), {0x45, static_cast<u8>(fontat), static_cast<u8>(fontat >> 8), centre, 1, 0x36});
    img.insert(img.end(), font.begin(), font.end());
    bus = {};
    once(img);
    EXPECT_EQ(vm.error, PICVM_OK);
    return bus.data;
  };
  bytes a = show("! !", 1);  // 7 columns: (128 - 7) / 2 = 60 blank in front
  ASSERT_EQ(a.size(), 128u);
  EXPECT_EQ(a[59], 0);
  // The space adds its own single blank column and no further gap is put between glyphs, hence 3 +
  // 1 + 3 columns.
  EXPECT_EQ((bytes(a.begin() + 60, a.begin() + 67)), (bytes{0x11, 0x22, 0x33, 0x00, 0x11, 0x22, 0x33}));
  EXPECT_EQ(a[67], 0);
  bytes b = show("!!", 0);  // left-aligned
  EXPECT_EQ((bytes(b.begin(), b.begin() + 7)), (bytes{0x11, 0x22, 0x33, 0x11, 0x22, 0x33, 0}));
  // 32 characters of 3 columns is 96; at most 32 are drawn, each whole.
  std::string many(40, '!');
  bytes c = show(many.c_str(), 1);
  ASSERT_EQ(c.size(), 128u);
  // (128 - 96) / 2 = 16 blank columns in front, so the glyphs take columns 16 to 111.
  EXPECT_EQ(c[15], 0);
  EXPECT_EQ(c[16], 0x11);
  EXPECT_EQ(c[111], 0x33);
  EXPECT_EQ(c[112], 0);
  bytes d = show("!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!", 0x11);  // masked by 0xAA
  EXPECT_EQ(d[0], 0x11 & 0xAA);
}

// Each row must stop with its error code, the offset of the fault and the opcode there, while a
// second interpreter on the same memory keeps running. The opcode is 0 where pc has left the
// image. A jump to before the image shows as a wrapped offset: 0 + 2 - 9 = -7, or 0xFFFFFFF9.
TEST_F(PicVm, FaultsStopThisInstanceOnly) {
  // Sixteen pushes of two bytes fill the stack, so the fault is at offset 32.
  bytes seventeen;
  for (int i = 0; i < 17; i++) seventeen.insert(seventeen.end(), {0x20, 1});
  seventeen.push_back(0x36);
  bytes ninecalls = {0x31, 0};  // calls itself: P + 2 - 0 is the next byte
  // The calls run straight through without a return. Eight are held, and the ninth, at offset 16,
  // is the fault.
  for (int i = 0; i < 9; i++) ninecalls.insert(ninecalls.end(), {0x31, 0});
  ninecalls.push_back(0x36);
  struct {
    const char* name;
    bytes image;
    u32 error;
    u32 at;
    u8 op;
  } cases[] = {
      {"invalid opcode", {0x17, 1, 1, 0x00}, PICVM_ERR_OPCODE, 3, 0},
      {"code above 0x55", {0x56, 0x36}, PICVM_ERR_OPCODE, 0, 0x56},
      {"signal generator", {0x49, 0, 0x36}, PICVM_ERR_OPCODE, 0, 0x49},
      {"default in flow", {0x3C, 0x36}, PICVM_ERR_DEFAULT, 0, 0x3C},
      {"switch without marker", {0x20, 1, 0x39, 0x17}, PICVM_ERR_SWITCH, 3, 0x17},
      {"a 17th push", seventeen, PICVM_ERR_STACK, 32, 0x20},
      {"pop of an empty stack", {0x24, 1, 0x36}, PICVM_ERR_STACK, 0, 0x24},
      {"a 9th call", ninecalls, PICVM_ERR_CALLS, 16, 0x31},
      {"return without call", {0x32}, PICVM_ERR_CALLS, 0, 0x32},
      {"function variable 12", {0x20, 1, 0x27, 12, 0x36}, PICVM_ERR_FCTVAR, 2, 0x27},
      {"pc past the image", {0x17, 1, 1}, PICVM_ERR_PC, 3, 0},
      {"jump before the image", {0x35, 9}, PICVM_ERR_PC, 0xFFFFFFF9, 0},
      {"const read past the buffer", {0x20, 0, 0x1E, 0xFF, 0xFF, 0x36}, PICVM_ERR_ADDRESS, 2, 0x1E},
      {"text without NUL", {0x51, 1, 'a'}, PICVM_ERR_PC, 0, 0x51},
      {"never sleeps", {0x35, 2}, PICVM_ERR_HUNG, 0, 0x35},
  };
  picvm other;
  picvm_init(&other, &m);
  picvm_setclock(&other, fakeclock, nullptr);
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    bytes good = SLEEPLOOP;
    // Loaded afresh for each row, which sets its variable 1 back to 0; the count of 2 at the end
    // is then one step before the fault and one after.
    ASSERT_TRUE(picvm_load(&other, 1, good.data(), static_cast<u32>(good.size()), PICVM_NOCLOCKVARS));
    EXPECT_EQ(picvm_schedule(&other), 500);
    memhooks_capture cap;
    load(k.image);
    EXPECT_EQ(picvm_schedule(&vm), -1);
    // Taken before the interpreter is called again, so that it holds the output of the first
    // failure alone.
    std::string log = cap.text();
    EXPECT_EQ(vm.error, k.error);
    EXPECT_EQ(vm.errpc, k.at);
    char line[64];
    snprintf(line, sizeof line, "vm error at %X: %d\n", k.at, k.op);  // our formatter's hex is upper case
    EXPECT_EQ(log, line);
    EXPECT_FALSE(rt_quitting());
    EXPECT_EQ(picvm_schedule(&vm), -1);  // stays stopped
    // Makes the other program due exactly now, so its next wait is the full 500 again.
    g_ms += 500;
    EXPECT_EQ(picvm_schedule(&other), 500);
    EXPECT_EQ(other.vars[1], 2);
  }
  // It was set up on the fixture's memory, which TearDown frees after this body.
  picvm_free(&other);
}

// The first call runs main up to the start and returns 0; the endless jump is met in the second.
// The fault of the started program stops the whole interpreter, main included, and is reported at
// offset 3 with 0x35 in decimal, 53.
TEST_F(PicVm, StartedProgramThatNeverSleepsIsAFault) {
  memhooks_capture cap;
  load({0x33, 0x02, 0x00,        // 0: jmp 5
        0x35, 0x02,              // 3: the started program loops on itself
        0x37, 0x05, 0x00,        // 5: start at 3
        0x4E, 10, 0x35, 0x04});  // 8: main sleeps in a loop
  EXPECT_EQ(picvm_schedule(&vm), 0);
  EXPECT_EQ(picvm_schedule(&vm), -1);
  EXPECT_EQ(vm.error, PICVM_ERR_HUNG);
  EXPECT_EQ(cap.text(), "vm error at 3: 53\n");
}

// The bytes a program writes count as steps: one that writes a display image
// in a loop without sleeping is hung after as much work as one that only
// jumps, not after a thousand times as much.
TEST_F(PicVm, WritingWithoutSleepingIsHung) {
  load({0x46, 0x00, 0x00, 0x00,  // 0: showimage from the image's start
        0x35, 0x06});            // 4: jmp 0
  EXPECT_EQ(picvm_schedule(&vm), -1);
  EXPECT_EQ(vm.error, PICVM_ERR_HUNG);
  // The bounds leave room for a picture of 1024 bytes that is under way when the limit is met, and
  // for the steps that the instructions themselves take.
  EXPECT_LE(bus.data.size(), static_cast<size_t>(PICVM_MAXSTEPS + 1024));
  EXPECT_GE(bus.data.size(), static_cast<size_t>(PICVM_MAXSTEPS - 2048));
}

// Makes allocations fail during a load and checks that the interpreter is still usable afterwards.
TEST_F(PicVm, LoadUnderAllocationFailure) {
  picvm* v = nullptr;
  allocfail_case k;
  // Works on the memory it is handed, not on the fixture's m, and makes a new interpreter that the
  // teardown below frees and deletes.
  k.setup = [&](memory* mm) {
    v = new picvm;
    picvm_init(v, mm);
    allocfail_fill(mm);
  };
  k.op = [&]() {
    u8 img[] = {0x17, 1, 1, 0x36};
    return picvm_load(v, 1, img, 4, PICVM_NOCLOCKVARS);
  };
  // After a refused load the same interpreter must accept the image on a second try. Either way
  // the program then has to run and set variable 1.
  k.check = [&](bool ok) {
    u8 img[] = {0x17, 1, 1, 0x36};
    if (!ok) {
      ASSERT_TRUE(picvm_load(v, 1, img, 4, PICVM_NOCLOCKVARS));
    }
    picvm_setclock(v, fakeclock, nullptr);
    picvm_schedule(v);
    EXPECT_EQ(v->vars[1], 1);
  };
  k.teardown = [&]() {
    picvm_free(v);
    delete v;
  };
  EXPECT_GE(allocfail_sweep(k), 1u);
}

}  // namespace
