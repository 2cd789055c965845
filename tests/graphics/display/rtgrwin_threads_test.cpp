// The ring of a real-time window between the drawing thread and a present
// thread, with a fake present driver that checks each slot it presents. Run
// under ThreadSanitizer by tools/ci/tsan.sh.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "graphics/display/rtgrwin.h"
#include "rtgrwin_fixture.h"

namespace {

// The present thread rests 10 ms whenever a pass finds nothing to present,
// so the frame counts follow from how far the drawing thread may run ahead.
struct RingCase {
  u32 slots, frames;
};
void PrintTo(const RingCase& c, std::ostream* o) { *o << c.slots << "slots"; }

class RingThreads : public FakeDrivers, public ::testing::WithParamInterface<RingCase> {};

TEST_P(RingThreads, FramesInOrderAndTheSlotsKeptApart) {
  const u32 kframes = GetParam().frames;
  const u32 kslots = GetParam().slots;
  fakeowner owner(&mem);
  rtgrwin w{};
  w.owner = &owner.rec;
  std::string options = "window,xs=16,ys=4,backbuffers=" + std::to_string(kslots);
  ASSERT_EQ(rtgrwin_open(&w, options.c_str(), &mem), 1);
  ASSERT_STREQ(w.drivername, "d3d");
  ASSERT_EQ(w.slotcount, kslots);

  // drawing[k]: the drawing thread holds slot k (cleared before it asks for
  // the next one, set once it has it).
  std::atomic<u8> drawing[RTGRWIN_MAXSLOTS] = {};
  std::atomic<u32> badslot{0}, badframe{0};
  u32 nextframe = 0;  // the frame the present thread expects; slot 0 goes out undrawn (0)
  u32 eventno = 0;
  g_fakes[1].onpresent = [&](driverblock* b) {
    u32 s = b->in[0];
    u32 prev = s == 0 ? kslots - 1 : s - 1;
    if (drawing[s].load(std::memory_order_acquire) || drawing[prev].load(std::memory_order_acquire)) badslot++;
    const frameslot* slot = static_cast<const frameslot*>(b->inptr[1]);
    const u32* px = static_cast<const u32*>(slot->pixels);
    u32 frame = px[0];
    for (u32 i = 1; i < 16 * 4; i++)
      if (px[i] != frame) badframe++;  // drawn whole before it was queued
    if (frame != nextframe) badframe++;
    nextframe = frame + 1;
    fake_present(b, kslots);
    // The window's events come from this thread, as the driver's would.
    fifo_push3(&w.events, 7, eventno, ~eventno);
    eventno++;
  };

  u32 drawn = 0, held = kslots, lastevent = 0, events = 0, badevent = 0;
  while (drawn < kframes) {
    u32 code, a, b;
    while (rtgrwin_getevent(&w, &code, &a, &b)) {
      if (code != 7 || b != ~a || (events > 0 && a <= lastevent)) badevent++;
      lastevent = a;
      events++;
    }
    if (held < kslots) drawing[held].store(0, std::memory_order_release);
    void* p;
    u32 fmt, width, height, pitch;
    if (!rtgrwin_nextframe(&w, &p, &fmt, &width, &height, &pitch)) {
      held = kslots;
      std::this_thread::yield();
      continue;
    }
    held = kslots;
    for (u32 k = 0; k < kslots; k++)
      if (p == g_fakes[1].slotpixels[k].data()) held = k;
    ASSERT_LT(held, kslots);
    drawing[held].store(1, std::memory_order_release);
    drawn++;
    for (u32 i = 0; i < width * height; i++) static_cast<u32*>(p)[i] = drawn;
  }
  owner.endthreads();
  EXPECT_EQ(badslot.load(), 0u) << "a slot was presented while it was drawn into";
  EXPECT_EQ(badframe.load(), 0u) << "frames out of order or half drawn";
  EXPECT_EQ(badevent, 0u) << "an event came apart or out of order";
  EXPECT_GT(events, 0u);
  // Every frame was presented but those still queued in the ring.
  EXPECT_GE(nextframe + kslots, kframes);
  rtgrwin_free(&w);
}

INSTANTIATE_TEST_SUITE_P(Slots, RingThreads, ::testing::Values(RingCase{4, 150}, RingCase{5, 300}, RingCase{16, 10000}),
                         [](const ::testing::TestParamInfo<RingCase>& i) { return std::to_string(i.param.slots); });

}  // namespace
