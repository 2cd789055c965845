// Calendar arithmetic against python3's datetime and std::chrono, and the
// clock driven by a fake time source.
#include "runtime/cal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

#include "support/testutil.h"

namespace {

struct DateRow {
  u32 n, year, month, day;
};

// Generated with python3: datetime.date(y, m, d).toordinal() (day 1 = 1 Jan 1).
const DateRow kPythonDates[] = {
    {1, 1, 1, 1},
    {365, 1, 12, 31},
    {1155, 4, 2, 29},
    {36218, 100, 2, 28},
    {36219, 100, 3, 1},
    {145791, 400, 2, 29},
    {584083, 1600, 3, 1},
    {693595, 1899, 12, 31},
    {693654, 1900, 2, 28},
    {693655, 1900, 3, 1},
    {719162, 1969, 12, 31},
    {719163, 1970, 1, 1},
    {730179, 2000, 2, 29},
    {730180, 2000, 3, 1},
    {738579, 2023, 2, 28},
    {738580, 2023, 3, 1},
    {738945, 2024, 2, 29},
    {738946, 2024, 3, 1},
    {739251, 2024, 12, 31},
    {739252, 2025, 1, 1},
    {744018, 2038, 1, 19},
    {766703, 2100, 2, 28},
    {766704, 2100, 3, 1},
    {768873, 2106, 2, 7},
    {2921940, 8000, 12, 31},
    {1358254, 3719, 10, 10},
    {632708, 1733, 4, 18},
    {1656010, 4535, 1, 1},
    {2730218, 7476, 1, 31},
    {202528, 555, 7, 3},
    {303820, 832, 10, 30},
    {2247653, 6154, 11, 12},
    {394811, 1081, 12, 15},
    {1533811, 4200, 6, 7},
    {2444391, 6693, 7, 7},
    {243266, 667, 1, 15},
    {2128340, 5828, 3, 13},
    {900510, 2466, 7, 6},
    {157269, 431, 8, 3},
    {360489, 987, 12, 26},
    {1818842, 4980, 10, 26},
    {1753942, 4803, 2, 17},
    {292995, 803, 3, 12},
    {1009414, 2764, 9, 6},
    {380478, 1042, 9, 18},
    {2311260, 6329, 1, 6},
    {1780563, 4876, 1, 6},
    {247928, 679, 10, 21},
    {2371685, 6494, 6, 14},
    {519264, 1422, 9, 12},
};

TEST(CalDays, MatchesPythonDatetime) {
  for (const DateRow& r : kPythonDates) {
    u32 d = 0, m = 0, y = 0;
    cal_fromdays(nullptr, r.n, &d, &m, &y);
    EXPECT_EQ(y, r.year) << r.n;
    EXPECT_EQ(m, r.month) << r.n;
    EXPECT_EQ(d, r.day) << r.n;
    EXPECT_EQ(cal_tominutes(r.year, r.month, r.day, 0, 0), r.n * 1440u) << r.n;
  }
  EXPECT_EQ(cal_tominutes(1970, 1, 1, 0, 0), CAL_MINUTES1970);
  EXPECT_EQ(cal_tominutes(2024, 3, 1, 13, 7), 738946u * 1440 + 13 * 60 + 7);
}

// Every day that the 32-bit minute count can hold, against the standard
// library's civil calendar.
TEST(CalDays, SweepAgainstChrono) {
  using namespace std::chrono;
  const u32 last = 0xFFFFFFFFu / 1440;
  for (u32 n = 1; n <= last; n++) {
    year_month_day ref{sys_days{days{static_cast<i64>(n) - CAL_DAY1970}}};
    u32 d, m, y;
    cal_fromdays(nullptr, n, &d, &m, &y);
    if (y != static_cast<u32>(static_cast<int>(ref.year())) || m != static_cast<unsigned>(ref.month()) ||
        d != static_cast<unsigned>(ref.day()) || cal_tominutes(y, m, d, 0, 0) != n * 1440u) {
      FAIL() << "day " << n << " gives " << y << "-" << m << "-" << d;
    }
  }
}

// The fake time source: tests set the tick and the local seconds directly.
std::atomic<u64> g_tick{0};
std::atomic<u32> g_sec{0};

void FakeSource(u64* tick, u32* seconds) {
  *tick = g_tick.load();
  *seconds = g_sec.load();
}

u32 LocalSec(u32 y, u32 mo, u32 d, u32 h, u32 mi, u32 s) {
  return (cal_tominutes(y, mo, d, h, mi) - CAL_MINUTES1970) * 60 + s;
}

class CalClock : public ::testing::Test {
 protected:
  void SetUp() override { os_settimesource(FakeSource); }
  void TearDown() override { os_settimesource(nullptr); }
  void At(u64 tick, u32 sec) {
    g_tick = tick;
    g_sec = sec;
  }
  static void ExpectFields(const appclock& c, u32 y, u32 mo, u32 d, u32 h, u32 mi, u32 s) {
    EXPECT_EQ(c.year, y);
    EXPECT_EQ(c.month, mo);
    EXPECT_EQ(c.day, d);
    EXPECT_EQ(c.hour, h);
    EXPECT_EQ(c.minute, mi);
    EXPECT_EQ(c.second, s);
    EXPECT_EQ(c.minutes, cal_tominutes(y, mo, d, h, mi));
  }
  appclock c;
};

TEST_F(CalClock, InitFromLocalSecondsZero) {
  At(5000, 0);
  cal_init(&c);
  ExpectFields(c, 1970, 1, 1, 0, 0, 0);
  EXPECT_EQ(c.minutes, CAL_MINUTES1970);
  EXPECT_EQ(c.startms, 5000u);
  EXPECT_EQ(c.lastms, 5000u);
  EXPECT_EQ(cal_getms(&c), 0u);
}

TEST_F(CalClock, UpdateCrossesMonthAndYear) {
  struct {
    u32 from[6];
    u32 step;
    u32 to[6];
  } rows[] = {
      {{2024, 2, 29, 23, 59, 59}, 1, {2024, 3, 1, 0, 0, 0}},
      {{2024, 12, 31, 23, 0, 0}, 3600, {2025, 1, 1, 0, 0, 0}},
      {{2023, 2, 28, 23, 59, 59}, 1, {2023, 3, 1, 0, 0, 0}},
  };
  for (auto& r : rows) {
    u32 s = LocalSec(r.from[0], r.from[1], r.from[2], r.from[3], r.from[4], r.from[5]);
    At(1000, s);
    cal_init(&c);
    ExpectFields(c, r.from[0], r.from[1], r.from[2], r.from[3], r.from[4], r.from[5]);
    At(1000 + r.step * 1000u, s + r.step);
    // Reading the time alone leaves the date fields as they were.
    EXPECT_EQ(cal_getms(&c), r.step * 1000u);
    EXPECT_EQ(c.localsec, s + r.step);
    EXPECT_EQ(c.day, r.from[2]);
    cal_update(&c);
    ExpectFields(c, r.to[0], r.to[1], r.to[2], r.to[3], r.to[4], r.to[5]);
    EXPECT_EQ(c.secrun, r.step);
    EXPECT_EQ(c.lastsec, s + r.step);
  }
}

TEST_F(CalClock, UpdateOnlyWhenSecondsChangedRefreshAlways) {
  u32 s = LocalSec(2024, 6, 1, 12, 0, 0);
  At(0, s);
  cal_init(&c);
  At(2500, s);
  cal_getms(&c);
  cal_update(&c);  // same second: secrun stays from the start
  EXPECT_EQ(c.secrun, 0u);

  c.localsec = s + 61;  // refresh recomputes without looking at lastsec
  c.lastsec = s + 61;
  cal_update(&c);
  EXPECT_EQ(c.minute, 0u);
  cal_refresh(&c);
  ExpectFields(c, 2024, 6, 1, 12, 1, 1);
  EXPECT_EQ(c.secrun, 0u);
}

TEST_F(CalClock, MillisecondsNeverGoBackOrStall) {
  At(100, 0);
  cal_init(&c);
  At(150, 0);
  EXPECT_EQ(cal_getms(&c), 50u);
  EXPECT_EQ(cal_getms(&c), 50u);  // same millisecond
  At(120, 1);                     // tick goes back
  EXPECT_EQ(cal_getms(&c), 50u);
  EXPECT_EQ(c.localsec, 1u);  // seconds are re-read anyway
  At(151, 1);
  EXPECT_EQ(cal_getms(&c), 51u);

  // A tick past 2^32 ms keeps counting (no freeze after 49.7 days).
  At(0xFFFFFF00ull, 0);
  cal_init(&c);
  At(0x100000100ull, 0);
  EXPECT_EQ(cal_getms(&c), 0x200u);
  EXPECT_EQ(cal_peekms(&c), 0x200u);
  At(0x100000300ull, 0);
  EXPECT_EQ(cal_peekms(&c), 0x400u);  // peek stores nothing
  EXPECT_EQ(c.msrun, 0x200u);
}

// The trace prefix of every thread refreshes the main clock: concurrent
// refreshes must still leave a count that only grows.
TEST_F(CalClock, ConcurrentGetmsIsMonotonic) {
  At(0, 0);
  cal_init(&c);
  std::atomic<bool> back{false};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++)
    ts.emplace_back([&] {
      u64 prev = 0;
      for (int i = 0; i < 20000; i++) {
        g_tick.fetch_add(1);
        u64 v = cal_getms(&c);
        if (v < prev) back = true;
        prev = v;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_FALSE(back);
  EXPECT_EQ(cal_getms(&c), 80000u);
}

// The real source counts local time, not UTC: with the zone 3 hours east
// the seconds lead the epoch seconds by 10800.
TEST(CalSystem, LocalTimeFollowsTheZone) {
  u64 tick1, tick2;
  u32 s;
  i64 diff;
  {
    testutil_savedenv keep("TZ");
    setenv("TZ", "XST-3", 1);
    tzset();
    os_localtime(&tick1, &s);
    diff = static_cast<i64>(s) - static_cast<i64>(static_cast<u32>(time(nullptr)));
    os_localtime(&tick2, &s);
  }
  tzset();
  // time() reads the coarse clock, which may still show the previous
  // second right after a boundary.
  EXPECT_GE(diff, 10800 - 2);
  EXPECT_LE(diff, 10800 + 1);
  EXPECT_GE(tick2, tick1);
}

}  // namespace
