/*
 * Logs the time since a shared mark: both log functions read the tick before copying the label, so
 * that work is not counted, then share one tail that appends the figure, prints the line and
 * restarts the mark.
 */
#include <atomic>

#include "runtime/bytebuf.h"
#include "runtime/cal.h"
#include "runtime/dbg.h"
#include "runtime/str.h"

namespace {

std::atomic<u64> benchmark_tick{0};

// Room for the label in the 1024-byte line, leaving space for " -9223372036854775808".
constexpr u32 LABELMAX = DBG_LINESIZE - 24;

void logline(u64 now, char* line, u32 n) {
  i64 ms = static_cast<i64>(now - benchmark_tick.load(std::memory_order_relaxed));
  line[n++] = ' ';
  // Negating as unsigned is defined even for the lowest i64; for -5 it gives 5.
  u64 mag = ms < 0 ? 0 - static_cast<u64>(ms) : static_cast<u64>(ms);
  if (ms < 0) line[n++] = '-';
  char digits[20];
  u32 k = 0;
  do {
    digits[k++] = static_cast<char>('0' + mag % 10);
    mag /= 10;
  } while (mag != 0);
  while (k > 0) line[n++] = digits[--k];
  line[n] = 0;
  dbg_println(line);
  // A fresh tick, not now, keeps the time spent printing out of the next interval.
  benchmark_tick.store(os_tickms(), std::memory_order_relaxed);
}

}  // namespace

void benchtime_start() { benchmark_tick.store(os_tickms(), std::memory_order_relaxed); }

void benchtime_log(const char* label) {
  u64 now = os_tickms();
  char line[DBG_LINESIZE];
  u32 n = 0;
  if (label != nullptr)
    while (n < LABELMAX && label[n] != 0) {
      line[n] = label[n];
      n++;
    }
  logline(now, line, n);
}

void benchtime_logw(const u16* label) {
  u64 now = os_tickms();
  char line[DBG_LINESIZE];
  u32 n = label == nullptr ? 0 : str_wtoutf8(label, line, LABELMAX + 1);
  logline(now, line, n);
}
