// cal: clock record and Gregorian day arithmetic.
#include "runtime/cal.h"

static const std::memory_order RX = std::memory_order_relaxed;

u32 cal_daysbefore(u32 y) { return 365u * y + y / 4 - y / 100 + y / 400; }

static bool cal_isleap(u32 y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

void cal_fromdays(appclock*, u32 n, u32* day, u32* month, u32* year) {
  // The estimate never overshoots, so only upward steps are needed; the
  // product is taken in 64 bits because n * 400 leaves 32 bits early.
  u32 y = static_cast<u32>(static_cast<u64>(n) * 400 / 146097);
  while (cal_daysbefore(y) < n) y++;
  u32 d = n - cal_daysbefore(y - 1);
  // Shift March onwards as if February had 30 days, so that one linear
  // formula covers every month.
  if (d > 59) {
    if (!cal_isleap(y))
      d += 2;
    else if (d != 60)
      d += 1;
  }
  u32 m = (d * 100 + 3007) / 3057;
  if (day) *day = d - (m * 3057 - 3007) / 100;
  if (month) *month = m;
  if (year) *year = y;
}

u32 cal_tominutes(u32 year, u32 month, u32 day, u32 hour, u32 minute) {
  u32 d = day + (month * 3057 - 3007) / 100;
  if (month > 2) d -= cal_isleap(year) ? 1 : 2;
  u64 days = static_cast<u64>(d) + cal_daysbefore(year - 1);
  return static_cast<u32>(days * 1440 + hour * 60 + minute);
}

void cal_setfields(appclock* c, u32 s) {
  u32 n = s / 86400 + CAL_DAY1970;
  u32 day, month, year;
  cal_fromdays(c, n, &day, &month, &year);
  u32 r = s % 86400;
  u32 hour = r / 3600;
  u32 minute = (r % 3600) / 60;
  c->day.store(day, RX);
  c->month.store(month, RX);
  c->year.store(year, RX);
  c->hour.store(hour, RX);
  c->minute.store(minute, RX);
  c->second.store(r % 60, RX);
  c->minutes.store(static_cast<u32>(static_cast<u64>(n) * 1440 + hour * 60 + minute), RX);
}

void cal_init(appclock* c) {
  u64 tick;
  u32 s;
  os_localtime(&tick, &s);
  c->startms.store(tick, RX);
  c->lastms.store(tick, RX);
  c->msrun.store(0, RX);
  c->secrun.store(0, RX);
  c->localsec.store(s, RX);
  c->lastsec.store(s, RX);
  cal_setfields(c, s);
}

u64 cal_getms(appclock* c) {
  u64 tick;
  u32 s;
  os_localtime(&tick, &s);
  c->localsec.store(s, RX);
  // Raise lastms and msrun only upwards: a tick that stands still or goes
  // back leaves the count alone, and two threads refreshing the main clock
  // at once cannot move it back.
  u64 last = c->lastms.load(RX);
  while (tick > last) {
    if (c->lastms.compare_exchange_weak(last, tick, RX)) {
      u64 run = tick - c->startms.load(RX);
      u64 cur = c->msrun.load(RX);
      while (run > cur && !c->msrun.compare_exchange_weak(cur, run, RX)) {
      }
      break;
    }
  }
  return c->msrun.load(RX);
}

void cal_update(appclock* c) {
  u32 s = c->localsec.load(RX);
  if (s == c->lastsec.load(RX)) return;
  cal_setfields(c, s);
  c->lastsec.store(s, RX);
  c->secrun.store(static_cast<u32>(c->msrun.load(RX) / 1000), RX);
}

void cal_refresh(appclock* c) { cal_setfields(c, c->localsec.load(RX)); }

u64 cal_peekms(const appclock* c) {
  u64 tick = os_tickms();
  u64 start = c->startms.load(RX);
  u64 run = tick > start ? tick - start : 0;
  u64 stored = c->msrun.load(RX);
  return run > stored ? run : stored;
}
