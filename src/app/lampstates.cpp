// State codes, mode bytes, the phase clock and the states of the lamps.
#include "app/lampstates.h"

#include "app/lampdevice.h"

const char* lamps_codetext(i32) { return nullptr; }
u32 lamps_codetomode(i32) { return 0; }
i32 lamps_statecode(i32, i32) { return 0; }
u32 lamps_optioncode(i32) { return 0; }
const char* lamps_colourname(u32) { return ""; }
void lamps_phasestep(lampset*, u64) {}
void lamps_setstates(lampset*, u32, u32, u32, u32, u32, u32, i32, i32) {}
void lamps_setallstates(lampset*, u32, u32, u32, u32, u32, i32, i32) {}
void lamps_set(lampset*, u32, u32, u32, u32, u32, u32, u32, i32, i32) {}
void lamps_intlist(lampset*, message*) {}
void lamps_broadcastintlist(lampset*) {}
i32 lamps_segmentcode(lampset*, lampdevice*, u32) { return -1; }
void lamps_segmentlines(lampset*, lampdevice*, strbuf*) {}
