// A simulated lamp as a kernel HID device, for the tests of the hidraw path.
#pragma once
#include "runtime/types.h"

// Lamp index of the simulated backend also appears as a real hidraw device,
// made through /dev/uhid (which needs root or a udev rule), so that the
// hidraw path can be exercised without hardware. Its product string is the
// lamp's line product. False when /dev/uhid cannot be used.
bool simuhid_start(u32 index);
void simuhid_stop(u32 index);
