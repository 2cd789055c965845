// os_web (browser build): the page's messaging, clock, console and memory in
// place of the Linux calls. Files, processes, sockets and windows do not
// exist here: a page never touches the user's machine.
#include <emscripten.h>
#include <stdlib.h>

#include <atomic>

#include "runtime/cal.h"
#include "runtime/dbg.h"
#include "runtime/os/os_file.h"
#include "runtime/os/os_process.h"
#include "runtime/os/os_system.h"
#include "runtime/os/os_web.h"
#include "runtime/os/proc.h"

// ---- the page's messaging ----------------------------------------------------------

EM_JS(void, os_webreceiver_js, (const char* name), { createmessenger(UTF8ToString(name)); });
EM_JS(void, os_webopen_js, (const char* sub, const char* dest, const char* name),
      { openmessage(UTF8ToString(dest), UTF8ToString(name), UTF8ToString(sub)); });
EM_JS(void, os_webint_js, (i32 v), { message_setint(v); });
EM_JS(void, os_webstring_js, (const char* text), { message_setstring(UTF8ToString(text)); });
EM_JS(void, os_websend_js, (), { sendmessage(); });
EM_JS(void, os_webgetresfile_js, (const char* name, u32 index),
      { sendmessagedirect("host", "getresfile", UTF8ToString(name), index >>> 0); });

void os_webreceiver(const char* name) { os_webreceiver_js(name); }
void os_webopen(const char* sub, const char* dest, const char* name) { os_webopen_js(sub, dest, name); }
void os_webint(i32 v) { os_webint_js(v); }
void os_webstring(const char* text) { os_webstring_js(text); }
void os_websend() { os_websend_js(); }
void os_webgetresfile(const char* name, u32 index) { os_webgetresfile_js(name, index); }

// ---- clock -------------------------------------------------------------------------

// The page's clock; a test page may put its own in Module.vozad_now.
EM_JS(double, os_webnow_js, (), {
  if (typeof Module != "undefined" && Module["vozad_now"]) return Module["vozad_now"]();
  return performance.now();
});
EM_JS(double, os_webwallms_js, (), { return Date.now() - new Date().getTimezoneOffset() * 60000; });

static std::atomic<os_timesourcefn> os_timesource{nullptr};

void os_settimesource(os_timesourcefn fn) { os_timesource.store(fn); }

void os_localtime(u64* tick, u32* seconds) {
  if (os_timesourcefn fn = os_timesource.load()) {
    fn(tick, seconds);
    return;
  }
  // Local time counted as if it were UTC, as on the desktop.
  *seconds = static_cast<u32>(static_cast<u64>(os_webwallms_js()) / 1000);
  *tick = static_cast<u64>(os_webnow_js());
}

u64 os_tickms() {
  u64 tick;
  u32 s;
  if (os_timesourcefn fn = os_timesource.load()) {
    fn(&tick, &s);
    return tick;
  }
  return static_cast<u64>(os_webnow_js());
}

u64 os_coarsems() { return os_tickms(); }

// ---- console -----------------------------------------------------------------------

EM_JS(void, os_webconsole_js, (const char* text), { console.log(UTF8ToString(text)); });

// Debug text arrives in pieces; the browser's console takes whole lines.
static char os_line[1024];
static u32 os_linelen = 0;

void os_consolewrite(const char* text) {
  if (text == nullptr) return;
  for (; *text != 0; text++) {
    if (*text == '\n' || os_linelen == sizeof(os_line) - 1) {
      os_line[os_linelen] = 0;
      os_webconsole_js(os_line);
      os_linelen = 0;
      if (*text == '\n') continue;
    }
    os_line[os_linelen++] = *text;
  }
}

int os_consolefd() { return 1; }

void os_errorwrite(const char* text) { os_consolewrite(text); }

void os_consoleendlog() {}

// ---- system ------------------------------------------------------------------------

// One thread that must never block: the page's loop does the waiting.
void os_sleep(u32) {}
// The page runs one thread that never sleeps on a handle.
u64 os_wakeropen() { return 0; }
void os_wakerclose(u64) {}
void os_wakersignal(u64) {}
void os_wakerclear(u64) {}
const char* os_getenv(const char*) { return nullptr; }
u32 os_threadid() { return 1; }
u32 os_processid() { return 1; }
void os_trimworkingset() {}

// No refused pages are made up in the page: the allocation-failure sweeps
// run on the desktop.
bool os_pagefail_take() { return false; }

void* os_pagealloc(u32 pages) {
  if (pages == 0) return nullptr;
  void* p = aligned_alloc(OS_PAGESIZE, static_cast<size_t>(pages) * OS_PAGESIZE);
  if (p != nullptr) __builtin_memset(p, 0, static_cast<size_t>(pages) * OS_PAGESIZE);
  return p;
}

void os_pagefree(void* adr, u32) { free(adr); }
// The page's memory only grows: nothing goes back, nothing is measured.
bool os_pagerelease(void*, u32) { return false; }
bool os_pageplain(void*, u32) { return true; }
u64 os_pagefaults() { return 0; }
u64 os_residentbytes() { return 0; }

EM_JS(void, os_webrandom_js, (u8 * out, u32 n), { crypto.getRandomValues(HEAPU8.subarray(out, out + n)); });

bool os_randombytes(void* out, u32 n) {
  os_webrandom_js(static_cast<u8*>(out), n);
  return true;
}

// ---- files and processes -----------------------------------------------------------

// A page never touches the user's machine: no file opens, no program starts.
void* os_openfile(const char*, i32) { return nullptr; }
u32 os_writefile(void*, const void*, u32) { return 0; }
void os_closefile(void*) {}
bool os_chdir(const char*) { return false; }
bool os_shellopen(const char*) { return false; }
void proc_free(proc*) {}
