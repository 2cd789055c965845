// Two fake drivers behind the driver table's test seam, and an owner record
// with a shared list of its own, for window-layer tests that need no X
// server: "gdi" shows frames from the owner's thread, "d3d" presents them
// from a present thread the way the real one treats its slots.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "graphics/display/rtgrwin.h"
#include "owner_fixture.h"
#include "runtime/memory.h"
#include "runtime/os/os_system.h"
#include "runtime/rtctx.h"
#include "support/memcheck.h"

struct fakedriver {
  fakedriver(const char* n, u8 rt) : name(n), realtime(rt) {}
  const char* name;
  u8 realtime;
  u32 status = DRVSTATUS_NEW;
  u32 openstatus = DRVSTATUS_OK;  // what open turns a new driver into
  i32 monw = 1920, monh = 1080;
  i32 createresult = 1;
  u8 offscreenpixels = 0;  // op 15 hands out a buffer of its own
  std::vector<u32> buffer;
  std::vector<i32> ops;  // every op after open, in order
  driverblock create{};  // the inputs of the last op 13
  // Real-time slots, made by op 13.
  std::vector<std::vector<u32>> slotpixels;
  std::atomic<u32> presents{0};
  // Runs in the present thread on each present; unset, the slots are
  // treated as the real driver treats them.
  std::function<void(driverblock*)> onpresent;
  std::mutex lock;  // ops and create are written from the present thread too
};

inline fakedriver g_fakes[2] = {{"gdi", 0}, {"d3d", 1}};

inline void fake_reset() {
  for (u32 i = 0; i < 2; i++) {
    fakedriver& f = g_fakes[i];
    f.status = DRVSTATUS_NEW;
    f.openstatus = DRVSTATUS_OK;
    f.monw = 1920;
    f.monh = 1080;
    f.createresult = 1;
    f.offscreenpixels = 0;
    f.ops.clear();
    f.slotpixels.clear();
    f.presents = 0;
    f.onpresent = nullptr;
  }
}

// What the real "d3d" does to its slots on a present: the presented slot is
// uploaded and taken away from the drawing thread, the one before it given back.
inline void fake_present(driverblock* b, u32 slotcount) {
  frameslot* s = static_cast<frameslot*>(b->inptr[1]);
  frameslot* slots = s - b->in[0];
  s->ready.store(0, std::memory_order_release);
  frameslot* prev = &slots[b->in[0] == 0 ? slotcount - 1 : b->in[0] - 1];
  prev->ready.store(1, std::memory_order_release);
}

template <int N>
i32 fake_entry(i32 op, driverblock* b) {
  fakedriver& f = g_fakes[N];
  switch (op) {
    case DRVOP_DESCRIBE:
    case DRVOP_OPEN:
      if (op == DRVOP_OPEN && f.status == DRVSTATUS_NEW) f.status = f.openstatus;
      driver_clearout(b);
      b->out[0] = f.status;
      b->out[3] = f.realtime;
      b->out[13] = !f.realtime;
      b->out[14] = 1;
      b->outptr[0] = const_cast<char*>(f.name);
      if (f.status == DRVSTATUS_OK) b->out[16] = 1, b->out[17] = 1;
      return op == DRVOP_DESCRIBE ? 1 : f.status == DRVSTATUS_OK;
    case DRVOP_MONITOR:
      driver_clearout(b);
      if (b->in[0] != 0) return 0;
      b->out[0] = N * 10;
      b->out[1] = N * 20;
      b->out[2] = static_cast<u32>(f.monw);
      b->out[3] = static_cast<u32>(f.monh);
      return 1;
    default: break;
  }
  if (op == DRVOP_PRESENT) {
    f.presents++;
    if (f.onpresent)
      f.onpresent(b);
    else
      fake_present(b, f.create.in[DRVIN_SLOTCOUNT]);
    return 1;
  }
  if (op == DRVOP_PUMP) return f.realtime;
  std::lock_guard<std::mutex> g(f.lock);
  f.ops.push_back(op);
  switch (op) {
    case DRVOP_CREATEWINDOW: {
      f.create = *b;
      driver_clearout(b);
      if (!f.createresult) return 0;
      i32 w = static_cast<i32>(b->in[DRVIN_WIDTH]), h = static_cast<i32>(b->in[DRVIN_HEIGHT]);
      b->out[0] = b->in[DRVIN_X];
      b->out[1] = b->in[DRVIN_Y];
      b->out[2] = static_cast<u32>(w);
      b->out[3] = static_cast<u32>(h);
      b->out[4] = f.realtime && b->in[DRVIN_FORMAT] == 565 ? 565 : 888;
      if (f.realtime) {
        frameslot* slots = static_cast<frameslot*>(b->inptr[DRVPTR_SLOTS]);
        f.slotpixels.assign(b->in[DRVIN_SLOTCOUNT], std::vector<u32>(static_cast<size_t>(w) * h));
        for (u32 i = 0; i < b->in[DRVIN_SLOTCOUNT]; i++) {
          slots[i].pixels = f.slotpixels[i].data();
          slots[i].format = 888;
          slots[i].width = static_cast<u32>(w);
          slots[i].height = static_cast<u32>(h);
          slots[i].pitch = static_cast<u32>(w) * 4;
          slots[i].ready.store(1, std::memory_order_release);
        }
      }
      return 1;
    }
    case DRVOP_OFFSCREEN:
      driver_clearout(b);
      if (!f.offscreenpixels) return 0;
      f.buffer.assign(static_cast<size_t>(b->in[0]) * b->in[1], 0);
      b->out[1] = b->in[0];
      b->out[2] = b->in[1];
      b->outptr[0] = f.buffer.data();
      return 1;
    case DRVOP_CLOSE:
    case DRVOP_MOVE:
    case DRVOP_BEGINPAINT:
    case DRVOP_SETSOURCE:
    case DRVOP_BLIT:
    case DRVOP_ENDPAINT:
    case DRVOP_FIRSTFRAME: return !f.realtime;
    default: return 0;
  }
}

inline const driverentry g_fakeentries[2] = {fake_entry<0>, fake_entry<1>};

struct FakeDrivers : ::testing::Test {
  memory mem;
  void SetUp() override {
    memory_create(&mem);
    fake_reset();
    driver_settestentries(g_fakeentries);
  }
  void TearDown() override {
    driver_settestentries(nullptr);
    memory_freemem(&mem);
  }
  // Blocks live besides a window's: the scratch buffers an open takes stay
  // with the memory object.
  u32 baseline() {
    memory_getbuf1k(&mem);
    memory_releasebuf1k(&mem);
    return memory_liveblocks(&mem);
  }
};
