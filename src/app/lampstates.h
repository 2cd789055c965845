// lampstates: what a lamp segment can show and how a wish travels to the
// controller. State codes 0-14 (shared by the command line, the web commands,
// Modbus and the lamps module), the mode byte each stands for, the stored
// form (mode byte - 1, on/off kept apart so that "off" keeps the mode), the
// states of one lamp or of all, the lamp list, and the phase clock that keeps
// all lamps blinking in step.
#pragma once
#include "runtime/types.h"

struct lampsctx;
struct lampdevice;
struct message;

// Colour indexes.
enum : u32 { LAMPCOL_GREEN = 1, LAMPCOL_YELLOW = 2, LAMPCOL_RED = 3, LAMPCOL_BLUE = 4, LAMPCOL_WHITE = 5 };

// Mode byte bits: low nibble 1 on, 2 blink, 3 flash; then soft, inverse and
// the rate (neither rate bit: 1 Hz).
enum : u8 {
  LAMPMODE_ON = 0x01,
  LAMPMODE_BLINK = 0x02,
  LAMPMODE_FLASH = 0x03,
  LAMPMODE_SOFT = 0x10,
  LAMPMODE_INVERSE = 0x20,
  LAMPMODE_HALFHZ = 0x40,
  LAMPMODE_TWOHZ = 0x80,
};

enum : u32 { LAMPS_CODES = 15 };  // state codes 0 (off) .. 14

// The state code's text ("off", "on", "blink", ... "blink soft 2 Hz invers");
// NULL outside 0..14.
const char* lamps_codetext(i32 code);
// Mode byte of a state code; 0 (off) for 0 and for codes outside 1..14.
u32 lamps_codetomode(i32 code);
// State code of a segment from its on flag and stored mode.
i32 lamps_statecode(i32 on, i32 stored);
// Option code of the flag of a state change: 0 -> 8, 2 -> 32, else 0.
u32 lamps_optioncode(i32 flag);

// Advances the phase clock to now (ms) in whole 50-ms steps; the first call
// only takes the time.
void lamps_phasestep(lampsctx* c, u64 now);

// Stores the states of key (each colour value 0 = off or a mode byte) and
// writes them to the first running record with that key. Key 0: nothing.
void lamps_setstates(lampsctx* c, u32 key, u32 green, u32 yellow, u32 red, u32 blue, u32 white, i32 flag, i32 beep);
// The same for every stored key (0 skipped), in the order of the store.
void lamps_setallstates(lampsctx* c, u32 green, u32 yellow, u32 red, u32 blue, u32 white, i32 flag, i32 beep);
// The one line a command writes for a lamp it leaves out, and why.
void lamps_skipped(u32 key, const char* why);
// The same for every stored key whose lamp ID is lampid; how many there are.
u32 lamps_setid(lampsctx* c, u32 lampid, u32 green, u32 yellow, u32 red, u32 blue, u32 white, i32 flag, i32 beep);
// How many stored keys have the lamp ID (nothing changes).
u32 lamps_countid(lampsctx* c, u32 lampid);
// The targets of "set" (by key and lamp ID) through lamps_setstates; false
// when it names a lamp ID (1-99) that no lamp has. The answer and the
// broadcast are the caller's.
bool lamps_set(lampsctx* c, u32 key, u32 lampid, u32 green, u32 yellow, u32 red, u32 blue, u32 white, i32 flag,
               i32 beep);

// The lamp list as int parameters of msg: n, then LAMPS_LISTINTS ints per
// running lamp, then what the lamps do (LAMPSWAIT_*: with no lamp running,
// whether any is being set up).
enum : u32 { LAMPS_LISTINTS = 16, LAMPS_LISTMAX = 4096 };
void lamps_intlist(lampsctx* c, message* msg);
// The wait state of a lamp list (LAMPSWAIT_RUNNING when it has none).
u8 lamps_listwait(message* msg);
// The lamp list from the receiver "lamps" to the group "lamps".
void lamps_broadcastintlist(lampsctx* c);

// State code of logical segment i of a running record from its registers
// (-1: the segment has no position); the segment lines of "info",
// "printstates" and the web page print one per segment that has one.
i32 lamps_segmentcode(lampsctx* c, lampdevice* d, u32 i);
