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
// The windows' receivers (the GUI programs' "gui", "mini", "instwin" and
// the runtime's "_rt" and "_w") act for this program alone: from elsewhere
// they take only what the hub they work for sends them, the answers to the
// window's own requests. That hub is the instance this program's own
// aliases name (the remote GUI's "lamps" and "cfg"); a hub's own windows
// have none, so they take nothing from outside.
//
// The table and rights_allowed read only constant data, so every thread may
// use them; a check of an answer reads the main table (main thread).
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

// What an origin may do with one command.
enum : u8 {
  RIGHT_NO = 0,
  RIGHT_YES = 1,
  RIGHT_ANSWER = 2,  // only from the instance this program's aliases name
};

// One command of one receiver; the command "*" stands for every command of
// that receiver that has no row of its own.
struct rightsrow {
  const char* receiver;
  const char* command;
  u8 allow[RIGHTS_ORIGINS];  // own, pipe, tcp, web: RIGHT_*
};

// The one group a TCP link or a page may join (the lamp list the GUIs
// show), and how many members one link or page may have in it.
#define RIGHTS_OPENGROUP "lamps"
enum : u32 { RIGHTS_ORIGINMEMBERS = 4 };

// The whole table, in its order (for pages that show what a door grants).
const rightsrow* rights_table(u32* count);
// The row of that command (or the receiver's "*" row), or NULL.
const rightsrow* rights_find(const char* receiver, const char* command);
// RIGHT_* for that command from that origin.
u8 rights_grant(const char* receiver, const char* command, u32 origin);
// Where msg came from (RIGHTS_*).
u32 rights_origin(messenger* m, const message* msg);
// "own module", "pipe instance", "tcp link", "web session".
const char* rights_originname(u32 origin);
// True where the origin may give the command whoever sent it.
bool rights_allowed(const char* receiver, const char* command, u32 origin);
// The check of a receiver before it acts on command (the name it matched):
// false, with the line "<receiver>: <command> refused from <origin> <sender>",
// when msg's origin may not give it. shown, when given, names the receiver
// in that line (the runtime's receivers share the rows "_rt" and "_w").
bool rights_check(messenger* m, const message* msg, const char* receiver, const char* command,
                  const char* shown = nullptr);
// True when msg came from another instance over a link and that instance is
// the one an alias of this instance's main table names (main thread).
bool rights_fromaliased(messenger* m, const message* msg);
// The refusal line alone, for a part of a command that is refused.
void rights_refused(messenger* m, const message* msg, const char* receiver, const char* what);
