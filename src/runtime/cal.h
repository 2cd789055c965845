// cal: a thread's clock (local date and time fields plus milliseconds since
// the clock was started) and the proleptic Gregorian day arithmetic behind it.
// Everything is local time; no time zones, no UTC.
#pragma once
#include <atomic>

#include "runtime/types.h"

// Day 1 is 1 January of the year 1.
#define CAL_DAY1970 719163u
#define CAL_MINUTES1970 1035594720u

// A clock belongs to its thread, but the trace prefix of every thread reads
// (and brings up to date) the main thread's clock, so every field is atomic:
// a torn group of fields garbles at most one trace line, never memory.
struct appclock {
  std::atomic<u32> day;    // 1..31
  std::atomic<u32> month;  // 1..12
  std::atomic<u32> year;
  std::atomic<u32> hour;
  std::atomic<u32> minute;
  std::atomic<u32> second;
  std::atomic<u64> msrun;     // milliseconds since cal_init
  std::atomic<u32> secrun;    // msrun / 1000 as of the last date update
  std::atomic<u32> localsec;  // local seconds since 1 Jan 1970 00:00
  std::atomic<u32> minutes;   // day number * 1440 + hour * 60 + minute
  std::atomic<u64> startms;   // tick at cal_init
  std::atomic<u64> lastms;    // last tick read
  std::atomic<u32> lastsec;   // localsec the date fields were computed from
};

// Local seconds since 1970 and the millisecond tick (64-bit monotonic, so it
// never wraps in practice).
void os_localtime(u64* tick, u32* seconds);
u64 os_tickms();
// The same tick read to the system timer's step (a few ms), for checks on a
// hot path: it costs a fraction of a full read.
u64 os_coarsems();

// Test hook: replaces the time source of os_localtime, os_tickms and os_coarsems (NULL
// restores the system clocks), so that no test depends on wall time.
typedef void (*os_timesourcefn)(u64* tick, u32* seconds);
void os_settimesource(os_timesourcefn fn);

void cal_init(appclock* c);
// Milliseconds since cal_init; re-reads localsec. Never goes back, even when
// several threads bring the same clock up to date.
u64 cal_getms(appclock* c);
void cal_update(appclock* c);   // date fields, only when localsec changed
void cal_refresh(appclock* c);  // date fields, always
// Date fields of c from local seconds s (the recomputation of the three above).
void cal_setfields(appclock* c, u32 s);
// Milliseconds since cal_init from the current tick without storing anything.
u64 cal_peekms(const appclock* c);

// Calendar date of day number n (n >= 1). c is not used; it may be NULL.
void cal_fromdays(appclock* c, u32 n, u32* day, u32* month, u32* year);
// Minutes since the start of day 0 (u32: valid up to the year 8000 or so).
u32 cal_tominutes(u32 year, u32 month, u32 day, u32 hour, u32 minute);
// Days in the years 1 to y.
u32 cal_daysbefore(u32 y);
