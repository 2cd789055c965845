// A simulated lamp as a kernel HID device (the OS layer's uhid service): the
// lamp model answers the control transfers of its hidraw node, so that the
// real hidraw road of the HID layer can be tested without the hardware.
#include "support/simuhid.h"

#include <string.h>

#include "app/device/simlamp.h"
#include "runtime/os/os_uhid.h"

namespace {

// One vendor-defined collection with a 68-byte input and a 68-byte output
// report and no report ids.
const u8 DESCRIPTOR[] = {
    0x06, 0x00, 0xFF,  // usage page (vendor 0xFF00)
    0x09, 0x01,        // usage 1
    0xA1, 0x01,        // collection (application)
    0x15, 0x00,        // logical minimum 0
    0x26, 0xFF, 0x00,  // logical maximum 255
    0x75, 0x08,        // report size 8
    0x95, 0x44,        // report count 68
    0x09, 0x01,        // usage 1
    0x81, 0x02,        // input (data, variable, absolute)
    0x95, 0x44,        // report count 68
    0x09, 0x01,        // usage 1
    0x91, 0x02,        // output (data, variable, absolute)
    0xC0,              // end collection
};

u32 lampindex(void* user) { return static_cast<u32>(reinterpret_cast<uintptr_t>(user)); }

// The report id comes first, then the lamp's 68 bytes.
bool setreport(void* user, const u8* report, u32 n) {
  if (n != SIMLAMP_REPORT + 1) return false;
  simlamps_lock();
  simlamp* l = simlamps_get(lampindex(user));
  bool ok = l != nullptr && simlamp_set(l, report + 1, simlamps_now());
  simlamps_unlock();
  return ok;
}

u32 getreport(void* user, u8* report, u32 cap) {
  if (cap < SIMLAMP_REPORT + 1) return 0;
  simlamps_lock();
  simlamp* l = simlamps_get(lampindex(user));
  report[0] = 0;
  bool ok = l != nullptr && simlamp_get(l, report + 1, simlamps_now());
  simlamps_unlock();
  return ok ? SIMLAMP_REPORT + 1 : 0;
}

}  // namespace

bool simuhid_start(u32 index) {
  if (index >= SIMLAMP_MAX || index >= OSUHID_MAX) return false;
  char product[128], path[64];
  osuhiddevice dev;
  memset(&dev, 0, sizeof dev);
  simlamps_lock();
  simlamp* l = simlamps_get(index);
  if (l != nullptr) {
    strncpy(product, l->product, sizeof product - 1);
    product[sizeof product - 1] = 0;
    strncpy(path, l->path, sizeof path - 1);
    path[sizeof path - 1] = 0;
    dev.vendor = l->vid;
    dev.product = l->pid;
  }
  simlamps_unlock();
  if (l == nullptr) return false;
  dev.name = product;
  dev.uniq = path;
  dev.descriptor = DESCRIPTOR;
  dev.descriptorlen = sizeof DESCRIPTOR;
  dev.setreport = setreport;
  dev.getreport = getreport;
  dev.user = reinterpret_cast<void*>(static_cast<uintptr_t>(index));
  return os_uhidcreate(index, &dev);
}

void simuhid_stop(u32 index) { os_uhiddestroy(index); }
