#include "runtime/fifo.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "runtime/memory.h"
#include "support/allocfail.h"

namespace {

struct MemFixture : ::testing::Test {
  memory mem;
  void SetUp() override { memory_create(&mem); }
  void TearDown() override { memory_freemem(&mem); }
};

// The two value queues share one shape; these adapters let one test body
// drive both.
struct PtrQ {
  fifopointer q;
  void init(memory* m) { fifopointer_init(&q, m); }
  void free() { fifopointer_free(&q); }
  void push(u32 v) { fifopointer_push(&q, reinterpret_cast<void*>(static_cast<uintptr_t>(v))); }
  bool pop(u32* v) {
    void* p = fifopointer_pop(&q);
    *v = static_cast<u32>(reinterpret_cast<uintptr_t>(p));
    return p != nullptr;
  }
  void setfixed(u32 n) { fifopointer_setfixed(&q, n); }
};

struct ValQ {
  fifo q;
  void init(memory* m) {
    fifo_construct(&q);
    fifo_init(&q, m);
  }
  void free() { fifo_free(&q); }
  void push(u32 v) { fifo_push(&q, v); }
  bool pop(u32* v) { return fifo_pop(&q, v) == 1; }
  void setfixed(u32 n) { fifo_setfixed(&q, n); }
};

template <typename Q>
struct QueueTest : MemFixture {
  Q q;
  void SetUp() override {
    MemFixture::SetUp();
    q.init(&mem);
  }
  void TearDown() override {
    q.free();
    MemFixture::TearDown();
  }
  std::vector<u32> drain() {
    std::vector<u32> out;
    u32 v;
    while (q.pop(&v)) out.push_back(v);
    return out;
  }
};

using QueueTypes = ::testing::Types<PtrQ, ValQ>;
TYPED_TEST_SUITE(QueueTest, QueueTypes);

static std::vector<u32> seq(u32 from, u32 to) {
  std::vector<u32> v;
  for (u32 i = from; i <= to; i++) v.push_back(i);
  return v;
}

TYPED_TEST(QueueTest, GrowsBySixteenKeepingOrderAcrossTheWrap) {
  auto& q = this->q.q;
  u32 v;
  EXPECT_FALSE(this->q.pop(&v));
  EXPECT_EQ(q.data, nullptr);
  for (u32 i = 1; i <= 16; i++) this->q.push(i);
  EXPECT_EQ(q.cap, 16u);
  for (u32 i = 1; i <= 5; i++) {
    ASSERT_TRUE(this->q.pop(&v));
    EXPECT_EQ(v, i);
  }
  for (u32 i = 17; i <= 21; i++) this->q.push(i);  // wraps, full again
  EXPECT_EQ(q.write, q.read);
  this->q.push(22);  // grows: entries re-laid from place 0
  EXPECT_EQ(q.cap, 32u);
  EXPECT_EQ(q.read, 0u);
  EXPECT_EQ(q.write, 17u);
  EXPECT_EQ(this->drain(), seq(6, 22));
  // Growth is count + 16, not a doubling.
  for (u32 i = 1; i <= 33; i++) this->q.push(i);
  EXPECT_EQ(q.cap, 48u);
  EXPECT_EQ(this->drain(), seq(1, 33));
}

TYPED_TEST(QueueTest, FixedQueueDropsWhenFullAndKeepsTheFirst) {
  this->q.setfixed(128);
  testing::internal::CaptureStdout();
  for (u32 i = 1; i <= 130; i++) this->q.push(i);
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(this->q.q.cap, 128u);
  EXPECT_EQ(this->drain(), seq(1, 128));
  if (std::is_same_v<TypeParam, PtrQ>)
    EXPECT_EQ(log, "fifopointer full! 128\nfifopointer full! 128\n");
  else
    EXPECT_EQ(log, "");
  // Room again after popping.
  this->q.push(7);
  EXPECT_EQ(this->drain(), std::vector<u32>{7});
}

// A growable pointer queue whose growth is refused says so and keeps every
// entry it took, in order; it grows again once memory is there. (With the
// real memory manager such small steps never reach a page request.)
TEST(FifoPointerGrowth, RefusedGrowthKeepsWhatWasTaken) {
  fifopointer q;
  std::vector<u32> taken;
  auto ptr = [](u32 v) { return reinterpret_cast<void*>(static_cast<uintptr_t>(v)); };
  u32 refused = allocfail_sweep({
      [&](memory* m) {
        fifopointer_init(&q, m);
        taken.clear();
      },
      [&] {
        for (u32 i = 1; i <= 100; i++) {
          if (!fifopointer_push(&q, ptr(i))) return false;
          taken.push_back(i);
        }
        return true;
      },
      [&](bool) {
        EXPECT_TRUE(fifopointer_push(&q, ptr(999)));
        taken.push_back(999);
        std::vector<u32> got;
        while (void* p = fifopointer_pop(&q)) got.push_back(static_cast<u32>(reinterpret_cast<uintptr_t>(p)));
        EXPECT_EQ(got, taken);
      },
      [&] { fifopointer_free(&q); },
  });
#ifdef ZIDIR3_MALLOC_MEMORY
  EXPECT_GT(refused, 0u);
#else
  (void)refused;
#endif
}

TYPED_TEST(QueueTest, SetFixedKeepsTheLargerCapacityAndDropsContents) {
  for (u32 i = 1; i <= 20; i++) this->q.push(i);
  ASSERT_EQ(this->q.q.cap, 32u);
  this->q.setfixed(16);
  EXPECT_EQ(this->q.q.cap, 32u);
  EXPECT_EQ(this->q.q.fixed, 1);
  EXPECT_TRUE(this->drain().empty());
  testing::internal::CaptureStdout();
  for (u32 i = 1; i <= 33; i++) this->q.push(i);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(this->drain(), seq(1, 32));
}

TYPED_TEST(QueueTest, FreeReturnsToTheEmptyStateAndKeepsMemory) {
  for (u32 i = 1; i <= 40; i++) this->q.push(i);
  this->q.free();
  EXPECT_EQ(this->q.q.data, nullptr);
  EXPECT_EQ(this->q.q.cap, 0u);
  EXPECT_EQ(this->q.q.count.load(), 0);
  EXPECT_EQ(this->q.q.memory, &this->mem);
  u32 v;
  EXPECT_FALSE(this->q.pop(&v));
  this->q.push(3);
  EXPECT_EQ(this->drain(), std::vector<u32>{3});
}

// Records of three values ----------------------------------------------------

// A fixed queue of 1024 values holds 341 whole records; the 342nd is dropped
// whole, and records keep their order and their three values across the end
// of the array (1024 is no multiple of three).
TEST_F(MemFixture, RecordsOfThreeAreWholeInAFixedQueue) {
  fifo q;
  fifo_init(&q, &mem);
  fifo_setfixed(&q, 1024);
  u32 a, b, c;
  EXPECT_EQ(fifo_pop3(&q, &a, &b, &c), 0);
  u32 next = 0;  // record number written
  u32 want = 0;  // record number expected next
  for (u32 round = 0; round < 5; round++) {
    u32 pushed = 0;
    while (fifo_push3(&q, next * 3, next * 3 + 1, next * 3 + 2)) next++, pushed++;
    EXPECT_EQ(q.count.load(), 1023) << "round " << round;
    if (round == 0) {
      EXPECT_EQ(pushed, 341u);
    }
    // Take back most of them: the next round's records wrap.
    for (u32 i = 0; i < 200; i++) {
      ASSERT_EQ(fifo_pop3(&q, &a, &b, &c), 1);
      ASSERT_EQ(a, want * 3);
      ASSERT_EQ(b, want * 3 + 1);
      ASSERT_EQ(c, want * 3 + 2);
      want++;
    }
  }
  // A lone value, then a record: a pop of three needs three values.
  fifo_free(&q);
  fifo_init(&q, &mem);
  fifo_setfixed(&q, 4);
  fifo_push(&q, 9);
  EXPECT_EQ(fifo_pop3(&q, &a, &b, &c), 0);
  EXPECT_TRUE(fifo_push3(&q, 1, 2, 3));
  EXPECT_FALSE(fifo_push3(&q, 4, 5, 6));
  EXPECT_EQ(fifo_pop3(&q, &a, &b, &c), 1);
  EXPECT_EQ(std::vector<u32>({a, b, c}), std::vector<u32>({9, 1, 2}));
  fifo_free(&q);
}

// A growable queue grows for a record; when the larger array is refused the
// record is dropped and the queue keeps what it had. The queue is full and
// large, so that its growth needs pages of the system's.
TEST(FifoRecords, RefusedGrowthKeepsTheQueue) {
  constexpr u32 kfull = 30000;  // a multiple of 16: the array is full
  fifo q;
  u32 refused = allocfail_sweep({
      [&](memory* m) {
        fifo_init(&q, m);
        for (u32 i = 0; i < kfull; i++) fifo_push(&q, i);
        ASSERT_EQ(q.cap, kfull);
        memory_compactmem(m);  // the arrays given up on the way are no room for the next
      },
      [&] { return fifo_push3(&q, kfull, kfull + 1, kfull + 2); },
      [&](bool ok) {
        u32 n = ok ? kfull + 3 : kfull;
        EXPECT_EQ(q.count.load(), static_cast<i32>(n));
        for (u32 i = 0; i < n; i++) {
          u32 v = 99;
          ASSERT_EQ(fifo_pop(&q, &v), 1);
          EXPECT_EQ(v, i);
        }
      },
      [&] { fifo_free(&q); },
  });
  EXPECT_GT(refused, 0u);
}

// bytering ------------------------------------------------------------------

struct ByteringTest : MemFixture {
  bytering r;
  void SetUp() override {
    MemFixture::SetUp();
    bytering_construct(&r);
    bytering_init(&r, &mem);
  }
  void TearDown() override {
    bytering_free(&r);
    MemFixture::TearDown();
  }
  void put(const std::string& s, u8 raw = 0) { bytering_write(&r, s.data(), static_cast<u32>(s.size()), raw); }
  // The next line, or "<none>" when no whole line is buffered.
  std::string line(i32 max = 1000) {
    std::vector<char> out(static_cast<size_t>(max) + 1, '#');
    if (!bytering_readline(&r, out.data(), max)) return "<none>";
    return std::string(out.data());
  }
};

TEST_F(ByteringTest, LinesCases) {
  struct Case {
    const char* what;
    std::vector<std::string> writes;
    u8 raw;
    i32 max;
    std::vector<std::string> lines;  // readline results in order
    i32 left;                        // bytes still buffered afterwards
  };
  const Case cases[] = {
      {"no LF keeps everything", {"ab"}, 0, 100, {"<none>"}, 2},
      {"line completed later", {"ab", "c\n"}, 0, 100, {"abc", "<none>"}, 0},
      {"max cuts but consumes the line", {"abcd\nx"}, 0, 2, {"ab", "<none>"}, 1},
      {"max 0", {"abcd\n"}, 0, 0, {""}, 0},
      {"CR dropped", {"a\r\nb"}, 0, 100, {"a", "<none>"}, 1},
      {"CR kept raw", {"a\r\nb"}, 1, 100, {"a\r", "<none>"}, 1},
      {"LF at read is an empty line", {"\n\nz\n"}, 0, 100, {"", "", "z", "<none>"}, 0},
      {"empty write", {""}, 0, 100, {"<none>"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& w : c.writes) put(w, c.raw);
    for (const auto& want : c.lines) EXPECT_EQ(line(c.max), want);
    EXPECT_EQ(r.count, c.left);
    bytering_free(&r);
  }
}

TEST_F(ByteringTest, RingSizes) {
  struct Case {
    i32 initsize;
    u32 first;  // bytes of the first write
    u32 cap;    // ring after it
  };
  const Case cases[] = {
      {0, 1, 4096},      {0, 4086, 4096},                    // 4086 + 9 < 4096
      {0, 4087, 8192},                                       // regrows right after the first ring
      {0, 4096, 8192},   {0, 5000, 8192}, {10000, 1, 8192},  // initsize in whole pages, rounded down
      {20480, 1, 20480},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.initsize << "/" << c.first);
    r.initsize = c.initsize;
    put(std::string(c.first, 'x'));
    EXPECT_EQ(r.cap, c.cap);
    EXPECT_EQ(r.count, static_cast<i32>(c.first));
    bytering_free(&r);
  }
  // A later write regrows to whole pages around count + n + 10.
  put(std::string(4000, 'a'));
  put(std::string(500, 'b'));
  EXPECT_EQ(r.cap, (4500u + 4105u) & ~4095u);
}

// Random chunks and line lengths against a plain string: covers lines that
// straddle the ring end and growth while the ring has wrapped.
TEST_F(ByteringTest, MatchesAStringModelThroughWrapsAndGrowth) {
  std::mt19937 rng(12345);
  std::string model;
  bool wrapped = false, grewwrapped = false;
  for (int step = 0; step < 3000; step++) {
    if (rng() % 3) {
      std::string chunk;
      u32 n = rng() % (rng() % 8 == 0 ? 3000 : 60);
      for (u32 i = 0; i < n; i++) {
        u32 k = rng() % 20;
        chunk += k == 0 ? '\n' : k == 1 ? '\r' : static_cast<char>('a' + k);
      }
      u8 raw = rng() % 2;
      u32 oldcap = r.cap;
      bool waswrapped = r.data && r.count > 0 && r.read + static_cast<u32>(r.count) > r.cap;
      put(chunk, raw);
      for (char ch : chunk)
        if (raw || ch != '\r') model += ch;
      if (waswrapped && r.cap != oldcap) grewwrapped = true;
    } else {
      for (u32 k = rng() % 30; k > 0; k--) {
        i32 max = static_cast<i32>(rng() % 40);
        std::string got = line(max);
        size_t lf = model.find('\n');
        if (lf == std::string::npos) {
          ASSERT_EQ(got, "<none>");
          break;
        }
        ASSERT_EQ(got, model.substr(0, std::min<size_t>(lf, static_cast<size_t>(max))));
        model.erase(0, lf + 1);
      }
    }
    ASSERT_EQ(r.count, static_cast<i32>(model.size()));
    ASSERT_EQ(r.cap % 4096, 0u);
    if (r.data) {
      ASSERT_LT(static_cast<u32>(r.count) + 9, r.cap);
    }
    if (r.count > 0 && r.read + static_cast<u32>(r.count) > r.cap) wrapped = true;
  }
  EXPECT_TRUE(wrapped);
  EXPECT_TRUE(grewwrapped);
}

// A chunk whose ring cannot be had or grown is dropped whole: the lines
// already held stay readable and nothing is written through a null ring.
TEST(ByteringRefused, DropsTheChunkAndKeepsTheLines) {
  bytering r;
  u32 refused = allocfail_sweep({
      [&](memory* m) {
        bytering_construct(&r);
        bytering_init(&r, m);
        bytering_write(&r, "one\n", 4, 0);
        allocfail_fill(m);
      },
      [&] {
        std::string big(9000, 'x');
        big += '\n';
        return bytering_write(&r, big.data(), static_cast<u32>(big.size()), 0);
      },
      [&](bool ok) {
        char out[16];
        ASSERT_EQ(bytering_readline(&r, out, 15), 1);
        EXPECT_STREQ(out, "one");
        EXPECT_EQ(r.count, ok ? 9001 : 0);
      },
      [&] { bytering_free(&r); },
  });
  EXPECT_GT(refused, 0u);
}

}  // namespace
