// The record table and the discovery of new lamps.
#include "app/lampdevice.h"

void lamps_discover(lampset*) {}
lampdevice* lamps_adddevice(lampset*, const char*) { return nullptr; }
void lamps_sorttable(lampset*) {}
lampdevice* lamps_findrunning(lampset*, u32) { return nullptr; }
i32 lamps_segpos(lampset*, u32, u32) { return -1; }
void lamps_applystored(lampset*, lampdevice*) {}
void lamps_setphase(lampset*, lampdevice*) {}
bool lamps_write(lampdevice*) { return false; }
bool lamps_writecmd(lampdevice*, u16) { return false; }
