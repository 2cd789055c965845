// fmt: the trace prefix of "%D". Every thread reads the main thread's clock
// here, so this code only reads it: the milliseconds are computed into a
// local instead of bringing the shared clock up to date from a foreign thread.
#include <cstring>

#include "runtime/cal.h"
#include "runtime/fmt.h"
#include "runtime/os/os_system.h"
#include "runtime/rtctx.h"

namespace {

char* fmt_put2(char* p, u32 v) {
  p[0] = static_cast<char>('0' + (v / 10) % 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

char* fmt_putdec(char* p, u64 v, u32 mindigits) {
  char tmp[24];
  u32 k = 0;
  do {
    tmp[k++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  while (k < mindigits) tmp[k++] = '0';
  while (k) *p++ = tmp[--k];
  return p;
}

}  // namespace

u32 fmt_traceprefix(char* dst, u32 size) {
  if (!dst || size == 0) return 0;
  const dbgflags& fl = g_rt.dbgflags;
  const appclock& c = g_rt.clock;
  char tmp[96];
  char* p = tmp;
  if (fl.withdate.load(std::memory_order_relaxed)) {
    p = fmt_put2(p, c.day.load(std::memory_order_relaxed));
    *p++ = '.';
    p = fmt_put2(p, c.month.load(std::memory_order_relaxed));
    *p++ = '.';
    p = fmt_putdec(p, c.year.load(std::memory_order_relaxed), 4);
    *p++ = ' ';
  }
  if (fl.withtime.load(std::memory_order_relaxed)) {
    p = fmt_put2(p, c.hour.load(std::memory_order_relaxed));
    *p++ = ':';
    p = fmt_put2(p, c.minute.load(std::memory_order_relaxed));
    *p++ = ':';
    p = fmt_put2(p, c.second.load(std::memory_order_relaxed));
    *p++ = ' ';
  }
  if (fl.withmilliseconds.load(std::memory_order_relaxed)) {
    memcpy(p, "ms:", 3);
    p = fmt_putdec(p + 3, cal_peekms(&c), 1);
    *p++ = ' ';
  }
  if (fl.withthreadid.load(std::memory_order_relaxed)) {
    memcpy(p, "tid:", 4);
    p = fmt_putdec(p + 4, os_threadid(), 1);
    *p++ = ' ';
  }
  u32 n = static_cast<u32>(p - tmp);
  if (n > size - 1) n = size - 1;
  memcpy(dst, tmp, n);
  dst[n] = 0;
  return n;
}
