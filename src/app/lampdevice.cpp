// The lamp state machine: one step per record and lamps cycle.
#include "app/lampdevice.h"

#include "app/lamps.h"

void lamps_setfirmwarearchive(const u8*, u32) {}
void lamps_devicestep(lampsctx*, lampdevice*) {}
