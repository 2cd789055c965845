// lamps: the module that owns every lamp of the computer. It runs alone in
// the thread "pic": it keeps the lamps' settings in the store "LAMPS", serves
// the receiver "lamps", steps each lamp's device record every 50 ms, looks
// for new devices once a second and keeps the blink phase clock. The device
// records and their state machine live in app/lampdevice.h, the states,
// modes, phase clock and the lamp list in app/lampstates.h; both work on the
// context declared here.
//
// Modbus: the register memory of a unit belongs to the Modbus server in the
// main thread. This thread never touches it. The server tells the module
// about units and client writes by messages that carry values (never
// pointers), and the module sends the values it wants in a unit's registers
// back to "host" as messages; see the LAMPS_MB* names below.
#pragma once
#include <atomic>

#include "modules/module.h"
#include "runtime/types.h"
#include "storage/treestore.h"

struct hostthread;
struct message;
struct lampdevice;
struct lampcmd;

enum : u32 {
  LAMPS_CYCLEMS = 50,
  LAMPS_PHASECHECK = 5,  // the step of the 2-s phase at which running lamps are compared
  LAMPS_DISCOVERMS = 1000,
  LAMPS_TICKSCALE = 2,
  LAMPS_UNITS = 256,        // Modbus unit ids 0..255
  LAMPS_TABLEMAX = 20,      // command table entries searched
  LAMPS_USERIDMAX = 32000,  // the user id is drawn as 1 + random(0..32000)
};

// Paths of the store "LAMPS".
enum : u32 {
  LAMPS_PATHUSERID = 2,   // the installation's user id
  LAMPS_PATHCOUNTER = 3,  // the last lamp number given
  LAMPS_PATHLAMP = 5,     // 5, key, field...
  LAMPS_PATHLAYOUT = 8,   // 8, layout, n (1-4): colour of logical segment n-1 of new lamps
};
// Fields below 5, key.
enum : u32 {
  LAMPS_FIELDON = 4,       // 4, i: on (1) / off (0) of logical segment i
  LAMPS_FIELDLAYOUT = 6,   // layout code
  LAMPS_FIELDCOLOUR = 7,   // 7, i: colour index of logical segment i
  LAMPS_FIELDMODE = 9,     // 9, i: mode byte minus 1
  LAMPS_FIELDOPTION = 10,  // option code 8, 0 or 32
  LAMPS_FIELDID = 11,      // lamp ID (0 none)
  LAMPS_FIELDSTART = 12,   // 12, p: last start value of position p
};

// The nine ints of "set", in order (its senders: ctrl's command line and
// the GUI scripts). A lamp ID 1-99 names the lamps of that ID whatever the
// key; otherwise key 0 names every stored lamp and another key that lamp.
// Green .. white are 0 (off) or a mode byte; the flag becomes the option
// code (lamps_optioncode).
enum : u32 {
  LAMPSSET_KEY = 0,
  LAMPSSET_LAMPID = 1,
  LAMPSSET_GREEN = 2,
  LAMPSSET_YELLOW = 3,
  LAMPSSET_RED = 4,
  LAMPSSET_BLUE = 5,
  LAMPSSET_WHITE = 6,
  LAMPSSET_FLAG = 7,
  LAMPSSET_BEEP = 8,
  LAMPSSET_INTS = 9,
};

// The answer "ok" to a "set" that failed (no lamp runs, or it names a lamp
// ID no lamp has) carries the line of that outcome (lampcmd_outcome) as its
// string, and the store is left as it was; otherwise it has no parameter. The answer "stdout" to "printstates" carries
// the states and, when no lamp is there to show them, a second string: the line of that outcome.

// Command numbers: the order of the receiver's table.
enum : u32 {
  LAMPSCMD_HELP = 0,
  LAMPSCMD_INFO = 1,
  LAMPSCMD_MEMDUMP = 2,
  LAMPSCMD_INTLIST = 3,
  LAMPSCMD_BEEP = 4,
  LAMPSCMD_SET = 5,
  LAMPSCMD_LISTSETTINGS = 6,
  LAMPSCMD_SETSEGMENTCOLOR = 7,
  LAMPSCMD_SETUSERID = 8,
  LAMPSCMD_MODBUSCONNECTED = 9,
  LAMPSCMD_MODBUSWRITTEN = 10,
  LAMPSCMD_CGI = 11,
  LAMPSCMD_PRINTSTATES = 12,
  LAMPSCMD_RESETLAMP = 13,
  LAMPSCMD_SETVAR = 14,
  LAMPSCMD_CLIENTCONNECTED = 15,
  LAMPSCMD_CLIENTDISCONNECTED = 16,
  LAMPSCMD_CGIGONE = 17,
  LAMPSCMD_COUNT = 18,
};

// The Modbus protocol between the server ("host", main thread) and this
// module. Only messages from this instance's own "host" are accepted.
//  to "host":   "getmodbusinfo" (LAMPS_MBTAKEFIRST, LAMPS_MBTAKECOUNT,
//               LAMPS_MBMIRRORFIRST, LAMPS_MBMIRRORCOUNT,
//               LAMPS_MBVALUEWAITMS): subscribes, has the server hand over
//               registers 8-15 by value with every write notice, keeps
//               registers 0-7 at the values this module sent whatever a
//               client writes there, and lets a new unit's requests wait
//               that long for them.
//  to "lamps":  "modbusconnected" (int unit, ...): the unit exists; its
//               values are sent once the lamps can tell them (lamps_hold).
//               "modbuswritten" (int unit, pointer, int address, int count,
//               ints of registers 8-15): a client wrote the unit; the
//               server cleared registers 8-15 when it took the values, so a
//               later write is never lost. The pointer is never used here.
//  to "host":   LAMPS_MBREGS "modbusregs" (int unit, int first register,
//               ints of the values): the server stores them into the unit.
enum : u32 {
  LAMPS_MBTAKEFIRST = 8,
  LAMPS_MBTAKECOUNT = 8,
  LAMPS_MBMIRRORFIRST = 0,
  LAMPS_MBMIRRORCOUNT = 8,
  LAMPS_MBVALUEWAITMS = 60000,
};
#define LAMPS_MBREGS "modbusregs"

// What this thread knows of a unit: announced, and the values of registers
// 0-7 it last sent, so that it sends only changes (the queue to the main
// thread is bounded).
struct lampsunit {
  u8 announced;
  u8 known;  // bit r: regs[r] was sent
  u16 regs[8];
  u32 count;  // running lamps with this lamp ID counted in this cycle
};

// A command that waits for the lamps it is about (lamps_hold): a copy of
// the message in the module's memory, its table index, the number of looks
// for new lamps when it came, and when it came.
enum : u32 {
  LAMPS_HELDMAX = 32,
  // A web command waits this long at most: the web path answers the request
  // itself a few seconds later, as a failure, so the command may not land
  // after that; it is answered as no lamp running and dropped.
  LAMPS_WEBHOLDMS = 55000,
};
struct lampsheld {
  message* msg;
  u32 cmd;
  u32 since;
  u64 at;  // ms of the module's clock when it came
};

// The udev rule that gives the user at the seat the lamps' hidraw nodes:
// the archive carries it, and the lamps module keeps a copy of it in the data
// folder, so that the command it names works where the program runs.
#define LAMPS_RULEFILE "70-pelux-lamps.rules"
enum : u32 { LAMPS_HINTMAX = 1199 };

struct lampsctx {
  modulectx hdr;                             // cycle, receiver, message are the application-module fields
  const char* commands[LAMPS_TABLEMAX + 1];  // table order, NULL after the last
  i32 lastsecond;                            // -1 before the first cycle
  i32 lastminute;
  treestore store;  // "LAMPS"
  u32 userid;       // 1..32001
  u8 modbus;        // a Modbus notice has arrived
  lampsunit units[LAMPS_UNITS];
  lampdevice** devices;  // record table (app/lampdevice.h), NULL before the first discovery
  u32 capacity;
  u32 idcounter;  // last record id given
  u32 phase1s;    // 0..19
  u32 phase2s;    // 0..39
  u32 tickscale;
  u64 lasttick;  // ms of the last phase step, 0 before the first cycle
  u8 exited;
  char rulehint[LAMPS_HINTMAX + 1];  // what a user whose lamp node cannot be opened does
  // Commands that came while no lamp ran, oldest first (a ring of
  // LAMPS_HELDMAX), and what the lamps did when the lamp list last told it.
  lampsheld held[LAMPS_HELDMAX];
  u32 heldfirst;
  u32 heldcount;
  u32 discoveries;  // looks for new lamps so far
  u8 toldwait;      // LAMPSWAIT_*; LAMPSWAIT_UNTOLD before the first
};

// Set by the thread "pic" once the module exists; ctrl waits for it.
extern std::atomic<u8> g_picready;

// What the lamps are doing while none runs, for a start that waits for them
// to say what it waits for: no lamp device at all, a new lamp being given its
// identity, firmware or first measurement (every lamp of a store that never
// recorded one), or known lamps starting (also before the first look for
// lamps). Written by the thread "pic" after each cycle (lamps_waitstate),
// read by ctrl; the lamp list carries it too, and a start whose command
// waits is told it ("lamps_wait" with the state as its int).
enum : u8 {
  LAMPSWAIT_RUNNING = 0,
  LAMPSWAIT_NODEVICE = 1,
  LAMPSWAIT_NEWLAMP = 2,
  LAMPSWAIT_STARTING = 3,
  LAMPSWAIT_UNTOLD = 255,
};
extern std::atomic<u8> g_lampswait;
u8 lamps_waitstate(lampsctx* c);

// Commands whose answer depends on lamps being there ("set",
// "printstates", "cgi", "modbuswritten", and the values of a unit a Modbus
// client asks for first: "modbusconnected") wait while no lamp runs: while
// lamps are being set up, and with no lamp at all until the next look for
// lamps has passed. Then they are carried out in the order they came, so a
// command given while new lamps are set up lands on them. lamps_hold keeps
// a copy of msg (cmd: its table index) when it has to wait, and then true;
// it tells a waiting "printstates" what the lamps do. When the ring is full
// the oldest is carried out at once.
bool lamps_hold(lampsctx* c, message* msg, u32 cmd);
// Drops the held commands of another instance whose link ended (peer: its
// name): the start that gave them has ended (CTRL-C, its time limit) and
// told its user that nothing was done.
void lamps_withdraw(lampsctx* c, const char* peer);
// Drops the held web command of that request number ("cgigone" from the
// web host): its client closed its connection before the answer.
void lamps_withdrawcgi(lampsctx* c, u32 request);
// Carries out, in order, the held commands that may go on now (the cycle's
// end, with the wait state it found), and gives up the web commands that
// waited LAMPS_WEBHOLDMS.
void lamps_releaseheld(lampsctx* c, u8 wait);
// The held "printstates" learn what the lamps do now.
void lamps_tellheld(lampsctx* c, u8 wait);
// Frees what is still held.
void lamps_dropheld(lampsctx* c);
// Carries out a command that passed its checks (lamps_command).
void lamps_perform(lampsctx* c, message* msg, u32 cmd);

// Start function of the thread "pic" (module_startthread).
void lamps_threadstart(hostthread* t);
void lamps_handler(modulectx* ctx, i32 code, void* arg);
void lamps_cycle(lampsctx* c);
// The end of a cycle: while every lamp runs, the cycles up to the next
// phase check or look for new lamps are slept through (host_rest).
void lamps_rest(lampsctx* c, u64 now);

// Init steps, open to the tests: the command table, the store "LAMPS" in
// the data folder and the user id (drawn when the store has none).
void lamps_init(lampsctx* c);
// The archive's udev rule as LAMPS_RULEFILE in the data folder (rewritten
// when it differs), and the hint that names it; false when it cannot be
// written (the hint then names the rule without a folder).
bool lamps_keeprule(lampsctx* c);
// Handles the message just fetched (c->hdr.message).
void lamps_command(lampsctx* c, message* msg);
// Index of name in the command table, -1 when absent.
i32 lamps_findcommand(const lampsctx* c, const char* name);

// Texts of the replies; out is a strbuf.
struct strbuf;
void lamps_helptext(const lampsctx* c, strbuf* out);
void lamps_infotext(lampsctx* c, strbuf* out);
void lamps_statestext(lampsctx* c, strbuf* out);
// "printstates": the states of the running lamps to the sender, with the
// no-lamp line when none runs.
void lamps_printstates(lampsctx* c, message* msg);
bool lamps_anyrunning(lampsctx* c);
// A running record's segment lines: one per logical segment that has a
// position. "info", "printstates" and the web page share it.
void lamps_segmentlines(lampsctx* c, lampdevice* d, strbuf* out);
// Colour name padded to seven characters; "" outside 1..5.
const char* lamps_colourname(u32 colour);

// Records: the first running record with the key, NULL when none; and the
// record at a table index when it is running.
lampdevice* lamps_runningbykey(lampsctx* c, u32 key);
lampdevice* lamps_runningatindex(lampsctx* c, u32 index);

// Modbus. A running lamp counts itself for its unit once per cycle
// (called by the running state; lampid above 255 is ignored).
void lamps_countunit(lampsctx* c, u32 lampid);
// Sends registers [first, first + n) of a unit to "host" when they differ
// from what was sent last.
void lamps_sendunitregs(lampsctx* c, u32 unit, u32 first, const u16* values, u32 n);
// Cycle steps 3 and 7: counts to 0 before the lamps are stepped; register 7
// of every announced unit afterwards (sent when it changed).
void lamps_unitsbegin(lampsctx* c);
void lamps_unitsend(lampsctx* c);

// The web page and a client's Modbus write (app/lamps_web.cpp).
// A web query as a lamp command; false for a query that is not one
// (nothing may change then).
bool lamps_parsecgi(const char* query, lampcmd* out);
// The answer page of an outcome (lampcmd_outcome): the states of the
// running lamps, the error with the query (escaped) and the list of
// commands, or the outcome's line (lampid for it). "cgi" (request number,
// query, look): the answer "cgi" carries the request number, the page and
// the HTTP status it is sent with; a look (1, a HEAD) gets the answer the
// command would get and changes nothing.
void lamps_cgipage(lampsctx* c, const char* query, u32 outcome, u32 lampid, strbuf* out);
void lamps_cgi(lampsctx* c, message* msg);
// The answer to a web command given up while it waited: no lamp running.
void lamps_cgigiveup(lampsctx* c, message* msg);
void lamps_modbuswritten(lampsctx* c, message* msg);
// A unit's announcement: records it and sends the states of its running
// lamps (app/lamps_units.cpp).
void lamps_modbusconnected(lampsctx* c, message* msg);
// Sends registers 0-5 (colour mask, the five colours' state codes) of the
// unit named by the key's lamp ID, when that unit was announced.
void lamps_mirrormodbus(lampsctx* c, u32 key);

// A message from this instance's own messenger ("host"): the Modbus notices
// (who may send the other commands is the rights table's).
bool lamps_fromownhost(const message* msg);
