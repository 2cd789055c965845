// The allocation-failure sweep itself: it reaches every refusal of a growing
// operation, and it catches an operation that leaks on a refused request.
#include "support/allocfail.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>

#include "runtime/memory.h"
#include "runtime/strbuf.h"

namespace {

struct AllocFail : ::testing::Test {
  memory* m = nullptr;
  strbuf sb{};
};

// A text that grows over several OS blocks keeps what it had whenever an
// append is refused, and the sweep reaches the end of the growth.
TEST_F(AllocFail, StringBuilderGrowthKeepsItsText) {
  const std::string line(1000, 'x');
  u32 refused = allocfail_sweep({
      [&](memory* mem) {
        strbuf_init(&sb, mem);
        strbuf_addstr(&sb, "start");
      },
      [&] {
        for (int i = 0; i < 300; i++) strbuf_addstr(&sb, line.c_str());
        return sb.len == 5 + 300 * 1000;
      },
      [&](bool ok) {
        ASSERT_GE(sb.len, 5);
        EXPECT_EQ(std::string(sb.buf, 5), "start");
        EXPECT_EQ((sb.len - 5) % 1000, 0) << "an append was cut";
        if (!ok) {
          strbuf_addstr(&sb, "!");  // still usable
          EXPECT_EQ(sb.buf[sb.len - 1], '!');
        }
      },
      [&] { strbuf_free(&sb); },
  });
  EXPECT_GT(refused, 0u);
}

// An operation that forgets a block on its failure path is reported.
TEST_F(AllocFail, ALeakOnTheFailurePathIsReported) {
  void* kept = nullptr;
  allocfail_case leaky{
      [&](memory* mem) { m = mem; },
      [&] {
        kept = memory_alloc(m, 100);
        void* big = memory_alloc(m, 1 << 20);
        if (big == nullptr) return false;  // kept is lost here
        memory_free(m, big);
        memory_free(m, kept);
        return true;
      },
      nullptr,
      [] {},
  };
  EXPECT_NONFATAL_FAILURE(allocfail_sweep(leaky), "blocks left behind");
}

}  // namespace
