// What the GUI runtime's benchmarks share: a headless runtime on a clock the
// benchmark moves, with the program's own archive, running one script.
#pragma once
#include <atomic>
#include <cstdio>

#include "runtime/cal.h"
#include "runtime/memory.h"
#include "script/vudi/rtgrproc.h"
#include "storage/resources.h"

inline std::atomic<u64> vudibench_tick{1000};
inline void vudibench_time(u64* tick, u32* seconds) {
  if (tick != nullptr) *tick = vudibench_tick.load();
  if (seconds != nullptr) *seconds = static_cast<u32>(vudibench_tick.load() / 1000);
}

struct vudibench_runtime {
  memory mem{};
  appclock clock{};
  resources res{};
  rtgrproc* rt = new rtgrproc();
  explicit vudibench_runtime(const char* source) {
    os_settimesource(vudibench_time);
    cal_init(&clock);
    memory_create(&mem);
    resources_init(&res, &mem);
    rtgrproc_init(rt, nullptr, nullptr, nullptr, nullptr, &mem, &clock, "bench");
    rtgrproc_setheadless(rt, 0, 0);
    rt->res = &res;
    if (rtgrproc_compile(rt, source) != 1) std::fprintf(stderr, "the benchmark's script does not compile\n");
    rtgrproc_start(rt, 0);
  }
  ~vudibench_runtime() {
    rtgrproc_free(rt);
    rtgrproc_destruct(rt);
    delete rt;
    resources_free(&res);
    memory_freemem(&mem);
    os_settimesource(nullptr);
  }
  // One frame of the headless clock.
  void frame() {
    u32 before = rt->frame;
    while (rt->frame == before) {
      vudibench_tick += 1;
      rtgrproc_cycle(rt);
    }
  }
};
