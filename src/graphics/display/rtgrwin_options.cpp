// rtgrwin: the option text of a window, as scripts write it: comma-separated
// items "key" or "key=value", split at the first "=", keys compared exactly,
// unknown keys ignored, numbers decimal.
#include <string.h>

#include "graphics/display/rtgrwin.h"
#include "runtime/str.h"

namespace {

constexpr u32 kitemmax = 499;
constexpr u32 ktextmax = 255;  // title and driver name, in bytes

void copytext(char* dst, const char* value) {
  u32 n = str_utf8cut(value, ktextmax);
  memcpy(dst, value, n);
  dst[n] = 0;
}

void apply(rtgrwin* w, char* item, char* title, char* driver) {
  char* eq = str_chr(item, '=');
  const char* value = nullptr;
  if (eq != nullptr) {
    *eq = 0;
    value = eq + 1;
  }
  const char* key = item;
  auto is = [key](const char* k) { return str_equal(key, k); };
  // Keys without a value.
  if (is("window") || is("windowed")) {
    w->windowed = 1;
  } else if (is("linedrop")) {
    w->linedrop = 1;
  } else if (is("coldrop")) {
    w->coldrop = 1;
  } else if (is("norealtime")) {
    w->norealtime = 1;
    w->format = 888;
    w->direct = 1;
  } else if (is("rotate90")) {
    w->rotate90 = 1;
  } else if (is("stayontop")) {
    w->stayontop = 1;
  } else if (is("minimizebutton")) {
    w->minimizebutton = 1;
  } else if (is("startminimized")) {
    w->startminimized = 1;
  } else if (value == nullptr) {
    return;  // every other key needs its value
  } else if (is("x")) {
    w->x = str_atoi(value);
  } else if (is("y")) {
    w->y = str_atoi(value);
  } else if (is("xs")) {
    w->xs = str_atoi(value);
  } else if (is("ys")) {
    w->ys = str_atoi(value);
  } else if (is("monitor")) {
    w->monitor = static_cast<u32>(str_atoi(value));
  } else if (is("title")) {
    copytext(title, value);
  } else if (is("driver")) {
    copytext(driver, value);
    w->drivername[0] = 0;  // choose again
  } else if (is("format")) {
    w->format = static_cast<u32>(str_atoi(value));
  } else if (is("backbuffers")) {
    // Fewer than four slots cannot keep the presented slot and the one
    // before it away from the drawing thread; more than 16 gain nothing.
    i32 n = str_atoi(value);
    w->slotcount = static_cast<u8>(n < static_cast<i32>(RTGRWIN_MINSLOTS)   ? RTGRWIN_MINSLOTS
                                   : n > static_cast<i32>(RTGRWIN_MAXSLOTS) ? RTGRWIN_MAXSLOTS
                                                                            : n);
  } else if (is("antialiasing")) {
    w->smooth = str_atoi(value) != 0;
  }
  // "fullscreen" is accepted and changes nothing: full screen is the default.
}

}  // namespace

void rtgrwin_options(rtgrwin* w, const char* options, char* title, char* driver) {
  if (options == nullptr) return;
  char item[kitemmax + 1];
  const char* p = options;
  while (*p) {
    const char* e = p;
    while (*e && *e != ',') e++;
    // An over-long item is cut and the rest of it dropped, never read as an
    // item of its own.
    u32 n = static_cast<u32>(e - p);
    if (n > kitemmax) n = kitemmax;
    memcpy(item, p, n);
    item[n] = 0;
    apply(w, item, title, driver);
    p = *e ? e + 1 : e;
  }
}
