// messenger Modbus: a Modbus TCP server on the messenger's TCP ports. One
// register memory per unit id holds registers and coils alike (coil n is
// bit n % 8 of byte n / 8); application modules learn of new units and of
// every write through notices and use the memory themselves.
//
// Trust: a request is outside input and the protocol has no login. Every
// quantity is held to the protocol's limits, every byte count must match its
// quantity and be present, so no request reaches outside its unit; a
// request that breaks them closes the connection. Servers listen on
// loopback unless the user chooses otherwise.
//
// Other threads read and write the unit memories through the notices'
// pointer while the main thread serves requests: every access to a register
// is a relaxed atomic one. A module of another thread can do without the
// pointer altogether: it names a range of registers it takes (handed over
// by value with each write notice and cleared there, on the main thread, so
// that no later write is lost) and stores values with "modbusregs".
//
// It may also name a range of registers it mirrors (values it reports, such
// as what the lamps show): a client may write them like any register, but
// the server stores the module's last values again before it answers the
// write, so every read shows the module's values, never a client's.
#pragma once
#include "modules/messenger/messenger_tcp.h"

enum : u32 {
  MODBUS_UNITS = 256,
  MODBUS_UNITBYTES = 20480,
  MODBUS_REGISTERS = MODBUS_UNITBYTES / 2,
  MODBUS_COILS = MODBUS_UNITBYTES * 8,
  MODBUS_ADDRMOD = 10000,  // start addresses are taken modulo this
  MODBUS_ADUMAX = 260,     // MBAP header and the longest PDU
};

enum : u32 {
  MODBUS_TAKEMAX = 16,    // registers a write notice hands over
  MODBUS_MIRRORMAX = 16,  // registers a module mirrors
  // A new unit's first request waits this long at most for the module's
  // values of its mirrored registers (another thread sends them), unless
  // the module names its own wait, up to MODBUS_MIRRORWAITMAX.
  MODBUS_MIRRORWAITMS = 1000,
  MODBUS_MIRRORWAITMAX = 60000,
};

struct modbusstate {
  u8 enabled;
  u32 takefirst;    // registers [takefirst, takefirst + takecount) of a written
  u32 takecount;    // unit go with its notice and are cleared there
  u32 mirrorfirst;  // registers [mirrorfirst, mirrorfirst + mirrorcount) hold
  u32 mirrorcount;  // the module's values of mirror[unit], whatever a client writes
  u8* units[MODBUS_UNITS];
  u16 mirror[MODBUS_UNITS][MODBUS_MIRRORMAX];
  // A unit made but not yet given all its mirrored values: requests for it
  // wait until this tick (0 = none).
  u64 awaited[MODBUS_UNITS];
  u16 mirrorset[MODBUS_UNITS];  // bit i: mirror[unit][i] came from the module
  u32 mirrorwaitms;             // 0: MODBUS_MIRRORWAITMS
};

modbusstate* messenger_modbus(messenger* m);
inline modbusstate* messenger_modbusmade(messenger* m) { return static_cast<modbusstate*>(m->layers.modbus.state); }

// One request's effect on its unit: what the notice says.
struct modbuswrite {
  u8 written;  // a write function was served
  u32 address;
  u32 count;
};

// Reads the ADU at p (len bytes): -1 when its length field is outside
// 3..254, 0 when it is not all there (also for (NULL, 0)), else its bytes
// (length + 6).
i32 modbus_parse(const u8* p, u32 len);
// Serves one whole ADU (n bytes, as modbus_parse measured it) on a unit's
// memory into reply (MODBUS_ADUMAX bytes): the reply's length, or -1 when
// the request is refused (an unknown function, a quantity outside the
// limits, a byte count that does not match or is not present).
i32 modbus_serve(u8* unit, const u8* adu, u32 n, u8* reply, modbuswrite* w);

// The unit's memory, made on first use (with "modbusconnected"); NULL for
// units above 255 or without memory.
u8* modbus_unit(messenger* m, u32 unit);
// The 16-bit register of a unit memory (relaxed atomic access).
u16 modbus_getregister(u8* unit, u32 reg);
void modbus_setregister(u8* unit, u32 reg, u16 v);
// "modbus_setbyte": false (logged) for a unit above 255 or a register
// outside the unit; ifexists: only a unit that exists.
bool modbus_setbyte(messenger* m, u32 unit, u32 reg, u32 value, bool ifexists);
// The notice name (unit, memory, address, count) to the Modbus subscribers;
// a "modbuswritten" notice carries the taken registers' values after them
// (and clears those registers).
void modbus_notify(messenger* m, const char* name, u32 unit, u32 address, u32 count);
// "modbusregs" (unit, first register, values...): stores the values into
// the unit's registers from first on (made when missing), and those of the
// mirrored range as the unit's mirror; false (logged) for a unit above 255
// or registers outside the unit.
bool modbus_setregs(messenger* m, message* msg);
// "getmodbusinfo" (take first, take count, mirror first, mirror count):
// Modbus served from now on, with the ranges when they are given and fit.
void modbus_setranges(modbusstate* ms, u32 takefirst, u32 takecount, u32 mirrorfirst, u32 mirrorcount);
// Its fifth int: the ms a new unit's requests wait for the mirrored values
// (a module that sends them only once it knows them); 0 keeps the default,
// more than MODBUS_MIRRORWAITMAX is taken as that.
void modbus_setvaluewait(modbusstate* ms, u32 waitms);
// Takes over a connection whose first bytes chose Modbus.
void modbus_start(messenger* m, socketconn* c);
void modbus_connstep(messenger* m, socketconn* c);
