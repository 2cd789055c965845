// The record table and the discovery of new lamps.
#include "app/lampdevice.h"

#include "app/lamps.h"

void lamps_discover(lampsctx*) {}
lampdevice* lamps_adddevice(lampsctx*, const char*) { return nullptr; }
void lamps_sorttable(lampsctx*) {}
i32 lamps_segpos(lampsctx*, u32, u32) { return -1; }
void lamps_applystored(lampsctx*, lampdevice*) {}
void lamps_setphase(lampsctx*, lampdevice*) {}
bool lamps_write(lampdevice*) { return false; }
bool lamps_writecmd(lampdevice*, u16) { return false; }
