// simlamp: a lamp controller without hardware. The core below has no I/O and
// no clock of its own: every call gets the time in milliseconds, so tests
// drive it with a fake clock. The backend (simlamps_*) puts up to eight of
// them behind the HID layer under paths "sim:N", with state files that keep
// flash, configuration and identity across restarts.
//
// Protocol: one 68-byte report per command (data 0-63, cmd 64, param 65-66
// little-endian, busy 67); every answer echoes cmd and param. Commands
// without data in their answer stay busy for a few polls; the others have
// their answer ready at once.
#pragma once
#include <atomic>

#include "runtime/types.h"

struct memory;
struct picvm;
struct strbuf;

enum : u32 {
  SIMLAMP_REPORT = 68,
  SIMLAMP_FLASH = 65536,
  SIMLAMP_LOG = 512,     // command log entries kept (the newest)
  SIMLAMP_BEEPS = 64,    // beep events kept (the newest)
  SIMLAMP_MAX = 8,       // lamps of the backend
  SIMLAMP_PHASEMS = 50,  // one step of the phase counters
};

// Vendor and product id of a lamp that was given its identity, and of a
// blank controller (its bootloader's own identity).
enum : u16 { SIMLAMP_VID = 0x04D8, SIMLAMP_PID = 0xF33B, SIMLAMP_BLANKPID = 0xF33A };

// Fault kinds: a transfer that fails, an answer that stays busy, an answer
// with a wrong echo, a flash write that loses one bit.
enum : u8 {
  SIMFAULT_NONE = 0,
  SIMFAULT_SETFAIL = 1,
  SIMFAULT_GETFAIL = 2,
  SIMFAULT_BUSY = 3,
  SIMFAULT_ECHOCMD = 4,
  SIMFAULT_ECHOPARAM = 5,
  SIMFAULT_FLIPBIT = 6,
};

// Hits the commands that match cmd (0 = any) and param (unless anyparam),
// after letting skip of them through; count of them are hit (0xFFFFFFFF:
// all).
struct simfault {
  u8 kind;
  u8 cmd;
  u8 anyparam;
  u16 param;
  u32 skip;
  u32 count;
};

struct simknobs {
  u32 chip;              // 1 (the lamp) or 2
  u8 blank;              // no program, no identity: product "PICUSB1024"
  char identify[32];     // identify answer; empty: the chip's own name " V1.2"/" V1.0"
  u32 busypolls;         // polls answered busy after a command without data
  i32 buildinitial;      // firmware build at power-up and restart
  i32 buildafterupload;  // firmware build after an upload
  i32 present[4];        // start values p0..p3 (present when <= 1001)
  i32 segcount;          // word 13; -1: the number present
  u32 measurems;         // words 9-13 read 0 this long after a start or command 2
  u32 phaseoffset;       // phase steps at a start
  u32 phasestep;         // further phase steps at a start per lamp index
  u32 driftms;           // 0: none; else every driftms one step more or less
  i32 drift;             // +1: an extra step, -1: a skipped step
  u8 resetonend;         // re-enumerate after an upload ends
  u16 power;             // mA in the configuration block of a lamp made at start
  u32 lampid;            // 0: the identity's; else the lamp ID every start shows
  u32 lampidstep;        // further lamp ID per lamp index
  u8 bytecode;           // run the uploaded program instead of the built-in model
};

struct simlogentry {
  u64 ms;
  u16 param;
  u8 cmd;
};

struct simbeep {
  u64 ms;
  i16 value;
  u8 word;  // 8 or 28
};

struct simlamp {
  u32 index;
  simknobs knobs;
  simfault fault;
  u8 flash[SIMLAMP_FLASH];
  alignas(2) u8 regs[256];
  u8 answer[SIMLAMP_REPORT];
  u32 busyleft;
  u8 faulthit;  // the fault applies to the command being answered
  u8 running;   // the firmware runs (program marker valid at its start)
  u8 measuring;
  u8 plugged;
  u8 resetpending;
  u8 dirty;  // flash changed since the state was last saved
  u64 measureend;
  u64 phasems;  // time of the last phase step taken
  u64 driftidx;
  u32 generation;  // re-plugs; a handle of an older one is dead
  char path[24];
  char product[32];  // product of the device line, fixed at plug time
  u16 vid;
  u16 pid;
  simlogentry log[SIMLAMP_LOG];
  u32 logcount;  // commands executed in all
  simbeep beeps[SIMLAMP_BEEPS];
  u32 beepcount;
  u32 setcount;  // output reports received, failed ones included
  u32 getcount;
  // Bytecode mode: the program in flash runs on the lamp's own interpreter
  // (made on mem, which the backend sets; without it the program never
  // answers). Register words are its variables 0-127; its registers are
  // the pins below.
  memory* mem;
  picvm* vm;
  u64 vmdue;  // when the interpreter wants to run next
  u64 vmclock;
  u8 portc;   // bits 0-3: positions 0-3 lit
  u8 adcon0;  // channel n in bits 2-5 measures position n; bit 1 starts
  u16 adres;
  u8 ccp1con;  // PWM mode (bits 2-3 set) sounds the buzzer
  u8 ccpr1l;
};

struct simchip {
  u32 flashsize;
  u16 config;
  u16 identity;
  u16 program;
  u8 marker;
  u32 eraseblock;
  const char* name;
};
const simchip* simlamp_chip(u32 chip);  // NULL for an unknown chip

void simlamp_defaultknobs(simknobs* k);
// Power-up of a new lamp: a default program of the expected build and a
// given identity, or a blank controller when knobs->blank.
void simlamp_init(simlamp* l, u32 index, const simknobs* k, u64 now);
// The output report (68 bytes, no report id). False when it is refused.
bool simlamp_set(simlamp* l, const u8* report, u64 now);
// The input report (68 bytes, no report id); untouched on failure.
bool simlamp_get(simlamp* l, u8* report, u64 now);
// The firmware starts again as after power-up (word 9 reads 0 for a while).
void simlamp_restart(simlamp* l, u64 now);
// Unplug: the device line goes and every transfer fails. Re-plug: a new
// generation (old handles stay dead), with a new path when newpath; the
// line's product and ids come from the configuration block.
void simlamp_unplug(simlamp* l);
void simlamp_replug(simlamp* l, bool newpath, u64 now);
void simlamp_setfault(simlamp* l, const simfault* f);

// Bytecode mode, the native parts' entries into it (simlamp_bytecode.cpp).
void simlamp_vmstart(simlamp* l, u64 now);
void simlamp_vmadvance(simlamp* l, u64 now);
void simlamp_vmwrite(simlamp* l, u32 offset, u32 n);  // bytes the host just wrote to regs
void simlamp_storeidentity(simlamp* l);               // words 3 and 14-17 to the identity block

// Observation.
i16 simlamp_word(simlamp* l, u32 word, u64 now);
const u8* simlamp_config(const simlamp* l);
const u8* simlamp_identity(const simlamp* l);
// Whether position pos (0-3) is lit at time now.
bool simlamp_lit(simlamp* l, u32 pos, u64 now);
// The i-th newest command is i = 0; NULL past the kept ones.
const simlogentry* simlamp_logentry(const simlamp* l, u32 i);
// Appends the device line of a plugged lamp; false when it is unplugged.
bool simlamp_enumline(const simlamp* l, strbuf* out);
// One line: path, id, build and what every segment shows.
void simlamp_view(simlamp* l, strbuf* out, u64 now);

// State of the lamp's flash (configuration and identity included).
bool simlamp_save(const simlamp* l, const char* path);
bool simlamp_load(simlamp* l, const char* path, u64 now);

// The backend. clock NULL: the system's millisecond tick. statefolder NULL:
// nothing is saved or loaded. knobs NULL: the defaults for every lamp.
typedef u64 (*simclockfn)(void* user);
bool simlamps_start(u32 count, const char* statefolder, const simknobs* knobs, simclockfn clock, void* user);
void simlamps_stop();
u32 simlamps_count();
simlamp* simlamps_get(u32 index);
u64 simlamps_now();
// Every lamp's view line.
void simlamps_view(strbuf* out);
// Applies "key=value,key,..." to k: chip, blank, busy, build (at power-up),
// buildafter, p0..p3, segcount, measurems, phase, phasestep, lampid, lampidstep, driftms, drift,
// resetonend, power, bytecode (a bare key is 1). False at the first unknown key; the keys before it stay
// applied.
bool simlamp_parseknobs(simknobs* k, const char* text);
// PELUX_SIMLAMPS=N (1-8) starts N lamps with state files in
// PELUX_SIMLAMPS_DIR, else in the data folder's "simlamps", and the knobs of
// PELUX_SIMLAMPS_KNOBS. False when the count is absent or out of range.
bool simlamps_startfromenv();
// The count a PELUX_SIMLAMPS value asks for: 1-8; 0 when there is none (NULL
// or empty); -1 for anything else, which a start refuses.
i32 simlamps_envcount(const char* value);
// Serialises the backend's callers (the lamps thread and a viewer).
void simlamps_lock();
void simlamps_unlock();
