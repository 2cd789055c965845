// dbg: the debug switches and the log file name.
#include <string.h>

#include "runtime/cal.h"
#include "runtime/dbg.h"
#include "runtime/fmt.h"

// The switches are stored one by one, so a thread tracing meanwhile can see some already on and
// others still off.
void dbg_debugon(dbgflags* f) {
  f->systemmemory = 1;
  f->memory = 1;
  f->messenger = 1;
  f->mapfile64 = 1;
  f->withthreadid = 1;
  f->withmilliseconds = 1;
  f->withtime = 1;
  f->userlevel = 1;
}

void dbg_debugoff(dbgflags* f) {
  f->systemmemory = 0;
  f->memory = 0;
  f->messenger = 0;
  f->mapfile64 = 0;
  f->userlevel = 0;
}

bool dbg_setswitch(dbgflags* f, const char* key, u32 value) {
  if (!key) return false;
  // Handled ahead of the table because it is a u32 that keeps its full value, while the table
  // points at u8 switches.
  if (strcmp(key, "userlevel") == 0) {
    f->userlevel = value;
    return true;
  }
  struct {
    const char* key;
    std::atomic<u8> dbgflags::*sw;
  } const keys[] = {
      {"systemmemory", &dbgflags::systemmemory}, {"memory", &dbgflags::memory},
      {"messenger", &dbgflags::messenger},       {"mapfile64", &dbgflags::mapfile64},
      {"withthreadid", &dbgflags::withthreadid}, {"withmilliseconds", &dbgflags::withmilliseconds},
      {"withdate", &dbgflags::withdate},         {"withtime", &dbgflags::withtime},
  };
  // Testing against zero matters: 256 narrowed to u8 would be 0, but here it switches on.
  for (const auto& k : keys)
    if (strcmp(key, k.key) == 0) {
      (f->*k.sw) = value ? 1 : 0;
      return true;
    }
  return false;
}

// Takes the clock's fields as last stored, without refreshing them; c must not be NULL. Zero
// padding turns month 3 into 03, so names sort by time.
u32 dbg_logname(char* out, u32 size, const char* folder, const appclock* c) {
  return fmt_sprintf(out, size, "%s/dbg_%04d%02d%02d_%02d%02d%02d.txt", folder, static_cast<i32>(c->year.load()),
                     static_cast<i32>(c->month.load()), static_cast<i32>(c->day.load()),
                     static_cast<i32>(c->hour.load()), static_cast<i32>(c->minute.load()),
                     static_cast<i32>(c->second.load()));
}
