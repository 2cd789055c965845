// os_clock: local wall time and the millisecond tick.
#include <time.h>

#include "runtime/cal.h"

static std::atomic<os_timesourcefn> os_timesource{nullptr};

void os_settimesource(os_timesourcefn fn) { os_timesource.store(fn); }

static u64 os_monotonicms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<u64>(ts.tv_sec) * 1000 + static_cast<u64>(ts.tv_nsec) / 1000000;
}

void os_localtime(u64* tick, u32* seconds) {
  if (os_timesourcefn fn = os_timesource.load()) {
    fn(tick, seconds);
    return;
  }
  // The clock is read many times a second (every messenger step), for its
  // whole seconds: the coarse wall clock gives them without reading the
  // hardware clock, and the zone's rules are looked up once per second of
  // each thread.
  timespec ts;
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  time_t now = ts.tv_sec;
  thread_local time_t lastutc = -1;
  thread_local u32 lastlocal = 0;
  if (now != lastutc) {
    tm t;
    localtime_r(&now, &t);
    // Local broken-down time counted as if it were UTC: the clock has no
    // notion of zones, so the seconds jump with daylight saving as the
    // wall clock does.
    u32 m = cal_tominutes(static_cast<u32>(t.tm_year + 1900), static_cast<u32>(t.tm_mon + 1),
                          static_cast<u32>(t.tm_mday), static_cast<u32>(t.tm_hour), static_cast<u32>(t.tm_min));
    lastlocal = (m - CAL_MINUTES1970) * 60u + static_cast<u32>(t.tm_sec);
    lastutc = now;
  }
  *seconds = lastlocal;
  *tick = os_monotonicms();
}

u64 os_tickms() {
  if (os_timesourcefn fn = os_timesource.load()) {
    u64 tick;
    u32 s;
    fn(&tick, &s);
    return tick;
  }
  return os_monotonicms();
}

u64 os_coarsems() {
  if (os_timesource.load() != nullptr) return os_tickms();
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<u64>(ts.tv_sec) * 1000 + static_cast<u64>(ts.tv_nsec) / 1000000;
}
