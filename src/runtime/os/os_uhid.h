// os_uhid: HID devices of our own in the kernel, so that a device that exists
// only in this process (a simulated lamp) is reached through a real hidraw
// node, like the hardware. The kernel turns the control transfers on that
// node (HIDIOCSOUTPUT, HIDIOCGINPUT) into calls of the device's functions,
// which a thread per device makes. Report buffers carry the report id in
// their first byte.
#pragma once
#include "runtime/types.h"

enum : u32 { OSUHID_MAX = 8, OSUHID_MAXREPORT = 4096 };

struct osuhiddevice {
  const char* name;  // product name the node reports
  const char* uniq;  // unique id text
  u16 vendor;
  u16 product;
  const u8* descriptor;  // the report descriptor
  u32 descriptorlen;
  // An output report of n bytes arrived; false answers an I/O error.
  bool (*setreport)(void* user, const u8* report, u32 n);
  // Fills an input report of at most cap bytes; its length, 0 for an error.
  u32 (*getreport)(void* user, u8* report, u32 cap);
  void* user;
};

// Slot 0..OSUHID_MAX-1; false when the slot is busy, /dev/uhid cannot be
// opened (no access) or the serving thread cannot start. The device record
// is copied; name, uniq and descriptor are read only during the call.
bool os_uhidcreate(u32 slot, const osuhiddevice* dev);
// Removes the device and waits for its thread.
void os_uhiddestroy(u32 slot);
