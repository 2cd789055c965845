// messenger rights: which command a receiver obeys, by where the message
// came from. One table for every receiver that acts on commands ("host" and
// the application's modules); each receiver asks it before it acts, and a
// refusal is one log line that names the command and the origin.
//
// The origin is the messenger's own record of how a message entered this
// process (message.h), never the addresses a sender writes:
//   own:  a module of this instance;
//   pipe: an instance of this user over the named pipe (the peer's user id
//         was checked when the pipe was accepted);
//   tcp:  an instance link over TCP: anyone who reaches the port;
//   web:  a browser session of the web server.
// A command the table does not name is for own modules and pipe instances
// only. What a TCP link or a page may do is what the remote GUI and the
// browser GUI send; raw register writes, dumps of memory and stores, lamp
// reset and identity changes stay with this user unless the GUI page itself
// sends them (then a page may, a TCP link may not).
//
// The table and the check read only constant data and the instance name, so
// every thread may use them.
#pragma once
#include "modules/messenger/messenger.h"
#include "runtime/types.h"

enum : u32 {
  RIGHTS_OWN = 0,
  RIGHTS_PIPE = 1,
  RIGHTS_TCP = 2,
  RIGHTS_WEB = 3,
  RIGHTS_ORIGINS = 4,
};

// One command of one receiver: 1 where that origin may give it.
struct rightsrow {
  const char* receiver;
  const char* command;
  u8 allow[RIGHTS_ORIGINS];  // own, pipe, tcp, web
};

// The whole table, in its order (for pages that show what a door grants).
const rightsrow* rights_table(u32* count);
// The row of that command, or NULL.
const rightsrow* rights_find(const char* receiver, const char* command);
// Where msg came from (RIGHTS_*).
u32 rights_origin(messenger* m, const message* msg);
// "own module", "pipe instance", "tcp link", "web session".
const char* rights_originname(u32 origin);
bool rights_allowed(const char* receiver, const char* command, u32 origin);
// The check of a receiver before it acts on command (the name it matched):
// false, with the line "<receiver>: <command> refused from <origin> <sender>",
// when msg's origin may not give it.
bool rights_check(messenger* m, const message* msg, const char* receiver, const char* command);
// The refusal line alone, for a part of a command that is refused.
void rights_refused(messenger* m, const message* msg, const char* receiver, const char* what);
