// lampdevice: one record per lamp found on the bus, and the state machine
// that takes it from a bare controller (identity, firmware, measurement,
// layout, new-lamp ritual) to a running lamp whose blink phase follows the
// host. Everything runs in the lamps thread, one step per record and cycle.
//
// The record table, the phase clock and the store live in the lamps module's
// context (app/lamps.h); the program constants come from cfg's context.
#pragma once
#include "app/device/picusb.h"
#include "runtime/types.h"

struct lampsctx;
struct resources;

enum : u32 {
  LAMPDEV_PATH = 256,
  LAMPS_TABLESTEP = 8,      // record table: first size and growth
  LAMPS_PRESENTMAX = 1001,  // a start value at or below it: the position has a segment
  LAMPS_MAGIC = 0x5872,     // register 1 while the lamp firmware runs
  LAMPS_MAXOWNER = 32100,   // register 16 of a recorded lamp lies in 1..this
};

// States of a record (numbers as they show in the traces).
enum : u32 {
  LAMPST_OPEN = 0,
  LAMPST_BLANK = 10,  // give a blank controller its identity
  LAMPST_POWER = 20,
  LAMPST_STARTWAIT = 211,  // let the firmware start before reading
  LAMPST_CHECKBUILD = 21,
  LAMPST_UPLOAD = 22,
  LAMPST_UPLOADWAIT = 23,
  LAMPST_AFTERUPLOAD = 24,
  LAMPST_WRITEBACK = 30,
  LAMPST_SENSE = 32,
  LAMPST_SENSEWAIT = 33,
  LAMPST_SENSEREAD = 331,
  LAMPST_SENSERETRY = 321,
  LAMPST_LAYOUT = 34,
  LAMPST_NEWKEEP = 40,  // new lamp: keep identity, then the ritual 41-46
  LAMPST_NEWWAIT = 41,
  LAMPST_NEWLIGHT = 42,
  LAMPST_NEWLIGHTWAIT = 43,
  LAMPST_NEWTOP = 44,
  LAMPST_NEWBEEP = 45,
  LAMPST_NEWRESTORE = 46,
  LAMPST_KNOWN = 50,
  LAMPST_RUNNING = 60,
  LAMPST_AWAY = 98,   // the device went: broadcast, close, free
  LAMPST_ERROR = 99,  // close and free without a broadcast
};

// Register words of the lamp block (see picusb).
enum : u32 {
  LAMPREG_MAGIC = 1,
  LAMPREG_BUILD = 2,
  LAMPREG_LAMPID = 3,
  LAMPREG_ON = 4,  // 4-7: on of positions 0-3
  LAMPREG_BEEP = 8,
  LAMPREG_START = 9,  // 9-12: start values of positions 0-3
  LAMPREG_COUNT = 13,
  LAMPREG_LAYOUT = 14,
  LAMPREG_COLOURS = 15,
  LAMPREG_OWNER = 16,
  LAMPREG_NUMBER = 17,
  LAMPREG_MODE = 18,  // 18-21: stored mode of positions 0-3
  LAMPREG_PHASE1S = 22,
  LAMPREG_PHASE2S = 23,
  LAMPREG_CORR1S = 25,
  LAMPREG_CORR2S = 26,
  LAMPREG_OPTION = 27,
  LAMPREG_STATEBEEP = 28,
  LAMPREG_COMMAND = 31,
};

// Commands of register 31.
enum : u16 { LAMPCMD_KEEP = 1, LAMPCMD_MEASURE = 2, LAMPCMD_PHASE = 3 };

struct lampdevice {
  u32 id;                   // 0: a free record
  char path[LAMPDEV_PATH];  // the enumeration line
  u32 state;
  picusb dev;
  u32 wait;
  u32 tries;       // measurement retries; ritual segment
  i16* regs;       // dev's register mirror, as words
  u32 layout;      // 1-4, or 31 (three segments, position 2 missing)
  u32 colours[4];  // colour index of logical segments 0-3
  u32 key;         // owner * 65536 + lamp number
  u32 lampid;
  u32 segcount;
};

// Test hook: the archive that holds the firmware (NULL: the linked one).
void lamps_setfirmwarearchive(const u8* archive, u32 len);
// The lamp firmware image of that archive, read through r (the caller frees
// it with resources_free); NULL when the archive holds none or an empty one.
const u8* lamps_firmware(lampsctx* c, resources* r, u32* len);
bool lamps_hasfirmware(lampsctx* c);

// One step of a record whose id is not 0.
void lamps_devicestep(lampsctx* c, lampdevice* d);

// Enumerates the HID devices (one more look, c->discoveries) and starts a
// record for every lamp line that no live record holds. The caller runs it
// once per clock second.
void lamps_discover(lampsctx* c);
// Takes a record for line (a free one, an empty slot or a new one), starts
// it at state 0 with a new id and re-sorts the table. NULL when the line
// does not fit the path field.
lampdevice* lamps_adddevice(lampsctx* c, const char* line);
// Free records first, then by id; empty slots last.
void lamps_sorttable(lampsctx* c);

// The position (0-3) of logical segment i of key by the stored start values
// (walking 3, 2, 1, 0); -1 when it has none.
i32 lamps_segpos(lampsctx* c, u32 key, u32 i);
// Registers 4+pos and 18+pos from the stored states of d's key.
void lamps_applystored(lampsctx* c, lampdevice* d);
// Registers 22 and 23 = the phase clock.
void lamps_setphase(lampsctx* c, lampdevice* d);
// The whole register block to the controller.
bool lamps_write(lampdevice* d);
// Register 31 = c, write, register 31 = 0.
bool lamps_writecmd(lampdevice* d, u16 cmd);
