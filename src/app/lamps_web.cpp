// lamps: the web page and Modbus write commands. Until they are in place
// they are logged and dropped; a unit's announcement is already served
// (app/lamps_units.cpp).
#include "app/lamps.h"
#include "modules/message.h"

void lamps_cgi(lampsctx*, message* msg) { msg_dump(msg); }

void lamps_modbuswritten(lampsctx* c, message* msg) {
  c->modbus = 1;
  msg_dump(msg);
}
