// os_hid: the HID devices of the machine as lines of text, opening one by its
// line and exchanging output and input reports of report id 0. Real devices
// are hidraw nodes; a second backend (the simulated lamps) answers for the
// paths that start with its prefix and adds its own lines to the listing.
// All calls come from one thread (the lamps thread).
#pragma once
#include "runtime/types.h"

struct memory;
struct strbuf;

// One open device. The three handles are descriptor + 1 (0 = not open) for
// a hidraw node; for a backend device all three hold its handle and
// backend is 1.
struct oshid {
  i64 readwrite;  // its success decides the result of the open
  i64 write;      // output reports
  i64 read;       // input reports
  u8 backend;
  char path[64];  // as opened (cut to fit), for the error lines
};

// Data bytes after the report id that one report may carry.
enum : u32 { OSHID_MAXREPORT = 247 };

// Load state: tried once per process; a failed load is never retried.
enum : u32 { OSHID_NOTTRIED = 0, OSHID_PRESENT = 1, OSHID_FAILED = 2 };

bool os_hidload();
// Appends one line per device: path,product,manufacturer,VVVV,PPPP and the
// builder's line end. Returns the number of lines appended.
u32 os_hidenumerate(strbuf* out);
// line: a device line or a bare path. True when the read-write open worked.
bool os_hidopen(memory* m, const char* line, oshid* h);
// data holds n bytes (n <= OSHID_MAXREPORT); report id 0 goes in front.
bool os_hidsetreport(oshid* h, const u8* data, u32 n);
// On failure the caller's n bytes come back unchanged.
bool os_hidgetreport(oshid* h, u8* data, u32 n);
bool os_hidclose(oshid* h);  // always true

struct osguid {
  u32 data1;
  u16 data2;
  u16 data3;
  u8 data4[8];
};
void os_makeguid(osguid* g, u32 d1, u16 d2, u16 d3, const u8 d4[8]);

// The backend seam. Handles are positive; report buffers hold report id 0
// and then n - 1 data bytes (n = the length of the whole report).
struct oshidbackend {
  const char* prefix;  // paths starting with this text are routed here
  u32 (*enumerate)(strbuf* out);
  i64 (*open)(const char* path);  // 0 when there is no such device
  bool (*setreport)(i64 handle, const u8* report, u32 n);
  bool (*getreport)(i64 handle, u8* report, u32 n);
  void (*close)(i64 handle);
};
// NULL removes the backend. The backend counts as present for the load.
void os_hidsetbackend(const oshidbackend* b);
// A backend that starts on first use (the simulated lamps, switched on by the
// environment) registers its starter here: the load calls it once when no
// backend is set, and it sets one or not. NULL removes the starter.
typedef bool (*oshidstarter)();
void os_hidsetstarter(oshidstarter starter);
const oshidbackend* os_hidgetbackend();

// A device of these ids (at most 4 product ids) whose node is there but
// cannot be opened (no access rule, no permission) would simply be missing
// from the listing: the listing names each such node in one log line, with
// the error and hint (what the user can do; the caller's text, kept), once
// while it stays so. npids 0 watches nothing.
void os_hidwatchids(u16 vid, const u16* pids, u32 npids, const char* hint);

// Test hooks: forget the load outcome; make the next load fail.
void os_hidresetload();
void os_hidforcemissing(bool missing);
u32 os_hidloadstate();
// The product attribute of the USB device behind hidraw node ("hidraw3"),
// without its line end; false when there is none.
bool os_hidusbproduct(const char* node, char* out, u32 cap);
// The hidraw class folder ("/sys/class/hidraw/") and the device folder
// ("/dev/"), for tests over a fake tree. NULL restores the defaults.
void os_hidsetroots(const char* sysclass, const char* dev);
