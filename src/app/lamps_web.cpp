// lamps: the web page and Modbus commands. Until they are in place the
// commands are logged and dropped; the Modbus unit is already recorded so
// that the counts of the cycle reach the server.
#include "app/lamps.h"
#include "modules/message.h"

void lamps_cgi(lampsctx*, message* msg) { msg_dump(msg); }

void lamps_modbusconnected(lampsctx* c, message* msg) {
  u32 unit = msg_nextint(msg);
  if (unit >= LAMPS_UNITS) return;
  c->units[unit].announced = 1;
  c->modbus = 1;
}

void lamps_modbuswritten(lampsctx* c, message* msg) {
  c->modbus = 1;
  msg_dump(msg);
}

void lamps_mirrormodbus(lampsctx*, u32) {}
