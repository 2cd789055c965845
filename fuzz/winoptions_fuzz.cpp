// Window option texts as scripts write them: every item is read inside the
// text, titles and driver names are pieces of it within their 255 bytes,
// and the slot count stays within its bounds.
#include <cstdlib>
#include <cstring>
#include <string>

#include "graphics/display/rtgrwin.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size > 65536) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);  // the script's text ends at its NUL
  rtgrwin w{};
  w.slotcount = RTGRWIN_MINSLOTS;
  char title[256], driver[256];
  memset(title, 0x55, sizeof title);
  memset(driver, 0x55, sizeof driver);
  title[0] = driver[0] = 0;
  rtgrwin_options(&w, text.c_str(), title, driver);
  for (const char* t : {title, driver}) {
    u32 n = static_cast<u32>(strnlen(t, 256));
    if (n > 255 || text.find(std::string(t, n)) == std::string::npos) abort();
  }
  if (w.slotcount < RTGRWIN_MINSLOTS || w.slotcount > RTGRWIN_MAXSLOTS) abort();
  if (w.norealtime && !w.direct) abort();
  return 0;
}
