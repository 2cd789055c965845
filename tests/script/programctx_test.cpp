// The program context: the compiler's character helpers, object and global
// tables, binding host memory, freeing, and every allocation under refusal.
#include <gtest/gtest.h>

#include "support/allocfail.h"
#include "support/memcheck.h"
#include "support/vmtest.h"

namespace {

// Passing a null context works because these helpers draw only on the text, length or character
// they are given.
TEST(programctx, NumberAndCharacterHelpers) {
  // Eight hex digits fill all 32 bits, so FFFFFFFF reads as -1. Decimal 2147483648 wraps to the
  // smallest i32, written as -2147483647 - 1 because 2147483648 does not fit an int. A leading 0
  // does not mean octal, and empty text gives 0.
  struct num {
    const char* text;
    bool hex;
    i32 value;
  } nums[] = {{"1aF", true, 431},
              {"042", false, 42},
              {"", true, 0},
              {"FFFFFFFF", true, -1},
              {"7fffffff", true, 2147483647},
              {"2147483648", false, -2147483647 - 1},
              {"9", false, 9}};
  for (const num& n : nums) {
    u32 len = static_cast<u32>(strlen(n.text));
    EXPECT_EQ(n.hex ? vx3pl_parsehex(nullptr, n.text, len) : vx3pl_parsedec(nullptr, n.text, len), n.value) << n.text;
  }
  for (int c = 0; c < 256; c++) {
    // Where char is signed, 128 to 255 turn negative here, and they still have to count as blank.
    char ch = static_cast<char>(c);
    EXPECT_EQ(vx3pl_isblank(nullptr, ch), c <= 32 || c >= 128) << c;
    EXPECT_EQ(vx3pl_isalpha(nullptr, ch), (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) << c;
    EXPECT_EQ(vx3pl_isdigit(nullptr, ch), c >= '0' && c <= '9') << c;
    // strchr also finds the 0 that ends its string, so without the c != 0 test character 0 would
    // be expected to be an operator.
    EXPECT_EQ(vx3pl_isoperator(nullptr, ch), c != 0 && strchr("!%&*+-/<=>|", c) != nullptr) << c;
  }
}

class ctxtest : public vmtest {};

// The capacity is the smallest multiple of 8 above the index: 7 fits in 8, 8 needs 16, 20 needs
// 24. The steps share one context, so the last one, index 3, shows that a low index does not
// shrink the table.
TEST_F(ctxtest, NewObjectGrowsTheTableByEights) {
  struct step {
    u32 n, cap;
  } steps[] = {{0, 8}, {7, 8}, {8, 16}, {20, 24}, {3, 24}};
  for (const step& s : steps) {
    vmobject* o = vm_newobject(&ctx, s.n, 4, 3);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(ctx.objectcapacity, s.cap) << s.n;
    EXPECT_EQ(ctx.objects[s.n], o);
    EXPECT_EQ(o->klass, 4u);
    EXPECT_EQ(o->membercount, 3u);
    EXPECT_EQ(o->members[2].state, 0u);
  }
  // Slot 9 was added by the growth to 16 and no step filled it, so growing has to null the new
  // slots.
  EXPECT_EQ(ctx.objects[9], nullptr);
  vm_setmemberint(&ctx, 20, 1, 77);
  vm_setmemberint(&ctx, 20, 3, 1);  // no such member: nothing
  vm_setmemberint(&ctx, 99, 0, 1);  // no such object: nothing
  EXPECT_EQ(ctx.objects[20]->members[1].value, 77);
  // A new member starts in state 0, as the loop checked; the store is what marks it.
  EXPECT_EQ(ctx.objects[20]->members[1].state, VMSTATE_SEEN);
}

TEST_F(ctxtest, AllocVarsReplacesTheTable) {
  ASSERT_TRUE(vm_allocvars(&ctx, 10));
  // Counted once the first table exists, so an equal count later means the second table took its
  // place instead of adding to it.
  u32 blocks = memory_liveblocks(&mem);
  ASSERT_TRUE(vm_allocvars(&ctx, 20));
  EXPECT_EQ(memory_liveblocks(&mem), blocks) << "the old table is given back";
  EXPECT_EQ(ctx.globalcount, 20u);
  vm_setvarint(&ctx, 19, 5);
  vm_setvarint(&ctx, 20, 5);  // beyond the table: nothing
  EXPECT_EQ(G(19), 5);
}

TEST_F(ctxtest, BindingHostMemory) {
  u32 ints[6] = {};
  u8 bytes[4] = {};
  i16 shorts[6] = {};
  vmvar v[4] = {};
  vm_bindintarray(&ctx, &v[0], 6, ints);
  vm_bindintarray2d(&ctx, &v[1], 2, 3, ints);
  vm_bindbytearray(&ctx, &v[2], 4, bytes);
  vm_bindshortarray2d(&ctx, &v[3], 3, 2, shorts);
  EXPECT_EQ(v[0].type, VMVAR_INTARRAY);
  EXPECT_EQ(v[0].dims[0], 6u);
  EXPECT_EQ(v[1].type, VMVAR_INTARRAY2D);
  EXPECT_EQ(v[1].dims[1], 3u);
  EXPECT_EQ(v[2].bytes, bytes);
  EXPECT_EQ(v[3].shorts, shorts);
  // The element count is the product of both dimensions, 3 * 2 = 6.
  EXPECT_EQ(vm_elementcount(&v[3]), 6u);
}

TEST_F(ctxtest, FreeingAnEmptyContextKeepsItConstructed) {
  testutil_capture cap;
  vx3pl_freemem(&ctx);
  EXPECT_EQ(cap.text(), "");
  EXPECT_EQ(ctx.compileoption, 1);
  EXPECT_EQ(ctx.mem, &mem);
  EXPECT_EQ(ctx.pool.blocksize, VX3PL_POOLBLOCK);
  EXPECT_EQ(memory_liveblocks(&mem), baseblocks);
}

TEST_F(ctxtest, FreeingLogsEachGrowingArrayOnce) {
  // A length of 0 declares a growing array, the kind that gets a log line when freed. Variable 2
  // has the fixed length 5 and gets none; variable 3 is declared twice and must still be logged
  // once.
  load("varmem 4; intarray 0 0; vararray 1 0; intarray 2 5; intarray 3 0; intarray 3 0; end");
  runmain();
  testutil_capture cap;
  vx3pl_freemem(&ctx);
  EXPECT_EQ(cap.text(),
            "vx3pl freemem vmvars[0] dynmem type=2\nvx3pl freemem vmvars[1] dynmem type=7\n"
            "vx3pl freemem vmvars[3] dynmem type=2\n");
  EXPECT_EQ(memory_liveblocks(&mem), baseblocks);
}

// Construction, loading and a run that allocates in every way it can, each
// with every page request refused in turn.
TEST(programctx, AllocationFailures) {
  // Static storage lets the lambdas with empty capture lists use it; the setup of each case
  // initialises it again.
  static programctx ctx;
  const std::vector<u32> prog = vmasm(R"(
    varmem 6; declobj 1 0.4; declarr 2 1.3 0; intarray 0 0; vararray 1 0; setreg 0 40000; setvidx 0 3;
    setvatext "a text" 1; settext "more text" 2; push 3; callfnelem 1 2.0; program 0 @after; progend
    after: end)");
  allocfail_case construct{[](memory* m) { vx3pl_init(&ctx, m); },
                           [] { return vm_allocvars(&ctx, 40) && vm_newobject(&ctx, 30, 1, 9) != nullptr; },
                           [](bool ok) {
                             if (ok) {
                               // Object 30 needs the next multiple of 8 above it, 32.
                               EXPECT_EQ(ctx.objectcapacity, 32u);
                             }
                           },
                           [] { vx3pl_free(&ctx); }};
  EXPECT_GT(allocfail_sweep(construct), 0u);
  allocfail_case loading{
      [](memory* m) { vx3pl_init(&ctx, m); },
      [&] { return vm_loadprogram(&ctx, prog.data(), static_cast<u32>(prog.size() * 4)) != nullptr; },
      [&](bool ok) {
        if (ok) {
          EXPECT_EQ(ctx.codecapacity, prog.size());
        }
      },
      [] { vx3pl_free(&ctx); }};
  EXPECT_GT(allocfail_sweep(loading), 0u);
  allocfail_case running{[&](memory* m) {
                           vmtest_clearquit();
                           vx3pl_init(&ctx, m);
                           vm_loadprogram(&ctx, prog.data(), static_cast<u32>(prog.size() * 4));
                         },
                         [] {
                           // The result of the run is read from the faulted flag, which is how a
                           // refused allocation shows up here.
                           vm_continue(&ctx);
                           return !ctx.faulted;
                         },
                         [](bool ok) {
                           if (ok) {
                             // Register 0 holds 40000, so the store of 3 makes the array grow far
                             // past its start in one step.
                             EXPECT_EQ(ctx.globals[0].ints[40000], 3u);
                             EXPECT_EQ(ctx.contexts[0]->active, 0);
                           } else {
                             EXPECT_EQ(vmtest_quittext(), "error vm");
                           }
                         },
                         [] {
                           // Freeing growing arrays prints log lines, which are captured here to
                           // keep them out of the test output.
                           testutil_capture quiet;
                           vx3pl_free(&ctx);
                           quiet.text();
                           vmtest_clearquit();
                         }};
  EXPECT_GT(allocfail_sweep(running), 0u);

  // A text built an append at a time across its buffer's growths (pages run
  // out at the refusal and stay out): the text holds the appends made before,
  // in order, and its length as strlen takes it is that text's.
  const std::vector<u32> build = vmasm(R"(
    varmem 3; settext "" 0; clear 1; l: pvar 0 0; pushv 1; push 26; oper %; push 97; oper +; popp 1; builtin 5;
    loopk 1 300000 @l; pushv 0; valfn 1; pop 2; end)");
  std::u16string want;
  for (u32 i = 0; i < 300000; i++) want += static_cast<char16_t>('a' + i % 26);
  u32 lost = 0;
  allocfail_case building{[&](memory* m) {
                            vmtest_clearquit();
                            vx3pl_init(&ctx, m);
                            vm_loadprogram(&ctx, build.data(), static_cast<u32>(build.size() * 4));
                            allocfail_fill(m);
                          },
                          [] {
                            vm_continue(&ctx);
                            return !ctx.faulted;
                          },
                          [&](bool ok) {
                            if (!ok) return;
                            const vmvar& s = ctx.globals[0];
                            // Built from a bare pointer, got ends at the first 0 unit, so its size
                            // is independent of the length the program took.
                            std::u16string got(reinterpret_cast<const char16_t*>(s.text));
                            EXPECT_EQ(static_cast<u32>(ctx.globals[2].value), got.size()) << "strlen";
                            // This keeps the comparison below within want, which is indexed up to
                            // the size of got.
                            ASSERT_LE(got.size(), want.size());
                            size_t at = 0;
                            while (at < got.size() && got[at] == want[at]) at++;
                            // A lost append followed by a kept one would show here: "abd" matches
                            // "abc" for two units, but its size is 3.
                            EXPECT_EQ(at, got.size()) << "the first unit that is not the append made there";
                            // A refused growth need not fault the program. Such a run counts as ok
                            // with a shorter text, and unless one occurred the prefix check has
                            // only seen complete texts.
                            if (got.size() < want.size()) lost++;
                          },
                          [] {
                            testutil_capture quiet;
                            vx3pl_free(&ctx);
                            quiet.text();
                            vmtest_clearquit();
                          }};
  EXPECT_GT(allocfail_sweep(building), 0u);
  EXPECT_GT(lost, 0u) << "no growth of the text met a refusal";
}

}  // namespace
