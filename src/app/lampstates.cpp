// State codes, mode bytes, the phase clock and the states of the lamps.
#include "app/lampstates.h"

#include "app/lampdevice.h"
#include "app/lamps.h"

const char* lamps_codetext(i32) { return nullptr; }
u32 lamps_codetomode(i32) { return 0; }
i32 lamps_statecode(i32, i32) { return 0; }
u32 lamps_optioncode(i32) { return 0; }
void lamps_phasestep(lampsctx*, u64) {}
void lamps_setstates(lampsctx*, u32, u32, u32, u32, u32, u32, i32, i32) {}
void lamps_setallstates(lampsctx*, u32, u32, u32, u32, u32, i32, i32) {}
void lamps_set(lampsctx*, u32, u32, u32, u32, u32, u32, u32, i32, i32) {}
void lamps_intlist(lampsctx*, message*) {}
void lamps_broadcastintlist(lampsctx*) {}
i32 lamps_segmentcode(lampsctx*, lampdevice*, u32) { return -1; }
