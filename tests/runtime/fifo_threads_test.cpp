// The fixed pointer queue between two threads: one pushes, one pops. Run under
// ThreadSanitizer by tools/ci/tsan.sh.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "runtime/fifo.h"
#include "runtime/memory.h"

namespace {

struct Message {
  u32 seq;
  u32 check;  // written before the push: the popper must see it
};

TEST(FifoThreads, MillionSequenceNumbersThroughAFixedQueue) {
  constexpr u32 kCount = 1000000;
  constexpr u32 kBatch = 4096;  // messages live in a reused pool, as in the messenger
  memory mem;
  memory_create(&mem);
  fifopointer q;
  fifopointer_init(&q, &mem);
  fifopointer_setfixed(&q, 128);

  static Message pool[kBatch];
  std::atomic<u32> consumed{0};

  std::thread producer([&] {
    for (u32 i = 1; i <= kCount; i++) {
      // A pool slot is reused only after its previous message was popped.
      while (i > kBatch && consumed.load(std::memory_order_acquire) < i - kBatch) std::this_thread::yield();
      Message* m = &pool[i % kBatch];
      m->seq = i;
      m->check = i * 2654435761u;
      // Retry on full without logging: only this thread makes count grow.
      while (static_cast<u32>(q.count.load(std::memory_order_acquire)) == q.cap) std::this_thread::yield();
      fifopointer_push(&q, m);
    }
  });

  u32 expect = 1;
  u32 bad = 0;
  while (expect <= kCount) {
    Message* m = static_cast<Message*>(fifopointer_pop(&q));
    if (!m) {
      std::this_thread::yield();
      continue;
    }
    if (m->seq != expect || m->check != expect * 2654435761u) bad++;
    expect++;
    consumed.store(expect - 1, std::memory_order_release);
  }
  producer.join();
  EXPECT_EQ(bad, 0u);
  EXPECT_EQ(fifopointer_pop(&q), nullptr);
  EXPECT_EQ(q.count.load(), 0);
  fifopointer_free(&q);
  memory_freemem(&mem);
}

// Records of three through a fixed value queue: the popper never sees part of
// a record, and records arrive in order.
TEST(FifoThreads, RecordsOfThreeArriveWhole) {
  constexpr u32 kCount = 300000;
  memory mem;
  memory_create(&mem);
  fifo q;
  fifo_init(&q, &mem);
  fifo_setfixed(&q, 1024);
  std::thread producer([&] {
    for (u32 i = 1; i <= kCount;) {
      if (fifo_push3(&q, i, i * 2654435761u, ~i))
        i++;
      else
        std::this_thread::yield();
    }
  });
  u32 expect = 1, bad = 0;
  while (expect <= kCount) {
    u32 a, b, c;
    if (!fifo_pop3(&q, &a, &b, &c)) {
      std::this_thread::yield();
      continue;
    }
    if (a != expect || b != expect * 2654435761u || c != ~expect) bad++;
    expect++;
  }
  producer.join();
  EXPECT_EQ(bad, 0u);
  EXPECT_EQ(q.count.load(), 0);
  fifo_free(&q);
  memory_freemem(&mem);
}

}  // namespace
