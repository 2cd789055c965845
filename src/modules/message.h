// message: the one record that modules, threads and instances exchange. A
// command (name or number), the addresses, the routing the messenger chose,
// and typed parameters that the receiver reads back in the order they were
// added. Everything a message owns comes from the memory object of the thread
// that made it, and only that thread frees it (modules/messenger/messenger.h).
#pragma once
#include "runtime/memory.h"
#include "runtime/types.h"

struct hostthread;
struct msgbudgetaddr;

enum : u32 {
  MSG_STRINGAREA = 1024,  // bytes of texts kept inside the record
  MSG_INLINESLOTS = 32,   // parameters kept inside the record
};

// Parameter types.
enum : u32 {
  MSG_EMPTY = 0,
  MSG_POINTER = 1,  // meaningful only inside this process
  MSG_INT = 2,
  MSG_STRING = 3,
  MSG_DATA = 4,  // a private copy, freed with the message
  MSG_WSTRING = 5,
};

// Command kinds.
enum : u32 { MSG_NAMED = 1, MSG_NUMBERED = 2 };

// Where a message really came from. Set by the messenger (and by the link and
// session readers for what arrives from outside), never from a sender's own
// addresses, which anyone can write.
enum : u8 {
  MSG_ORIGIN_NONE = 0,
  MSG_ORIGIN_MODULE = 1,   // a module of this instance
  MSG_ORIGIN_LINK = 2,     // an instance of this user over a pipe; originid = the host link's id
  MSG_ORIGIN_SESSION = 3,  // a browser session; originid = the session's number
  MSG_ORIGIN_REMOTE = 4,   // an instance over TCP, anyone's; originid = the host link's id
};

// An entry of the queues between threads: what to do, and the record (a
// receiver or a message) that contains the entry.
enum : u32 {
  MSGQ_NEWRECEIVER = 1,  // to main: a worker registered a receiver
  MSGQ_DELIVER = 2,      // both ways: a message to deliver
  MSGQ_RELEASE = 3,      // both ways: a message on its way back to its owner
  MSGQ_REMOVE = 4,       // to main: a worker removes a receiver;
                         // to the worker: the main table has let go of it
};

struct msgqueueentry {
  u32 kind;
  void* ptr;
  // The pushing thread's own list of entries a full queue holds back
  // (modules/messenger/messenger.h); unused while the entry is in a queue.
  msgqueueentry* next;
};

struct msgparam {
  u32 type;
  u32 ival;  // the int, or the byte length of data
  char* str;
  u16* wstr;
  void* ptr;  // the pointer, or the data copy
};

struct message {
  u32 id;
  memory* mem;  // the creating thread's object
  ::pool pool;  // bound to mem on first use (pool.mem != NULL)
  hostthread* thread;
  u32 owner;  // thread index of the creator, 0 = main thread
  u32 senderid;
  u32 senderidx;
  char* destrec;
  char* destaddr;
  char* senderrec;
  char* senderaddr;
  char* group;
  u32 routing;
  u32 destidx;
  u32 destthread;
  msgqueueentry link;
  u32 ip;  // TCP peer, first octet in the top byte; 0 otherwise
  u8 origin;
  // A part of it could not be stored (memory refused): the messenger never
  // delivers such a message, so no receiver reads a text or data cut short.
  u8 incomplete;
  u32 originid;
  // The peer's address whose share of the messenger's memory budget holds
  // the message's bytes (charged), as a message it delivered or as an
  // answer to one (answer 1); NULL: none.
  msgbudgetaddr* budget;
  u32 charged;
  u8 answer;
  u64 heldsince;                            // ms of the main clock when put on the undeliverable list
  alignas(8) char strings[MSG_STRINGAREA];  // UTF-16 texts are stored here too
  u32 used;
  u32 kind;
  u32 number;
  char* name;
  msgparam slots[MSG_INLINESLOTS];
  msgparam* params;
  u32 capacity;
  u32 count;
  u32 cursor;
  u32 writeidx;
};

// On a freshly zeroed record.
void msg_init(message* msg);
// Frees the data copies and the pool; the record itself is the caller's.
void msg_clear(message* msg);

char* msg_storestring(message* msg, const char* text);  // NULL stored as ""
u16* msg_storewstring(message* msg, const u16* text);
void msg_setname(message* msg, const char* name);
void msg_setnumber(message* msg, u32 number);
void msg_setgroup(message* msg, const char* group);
void msg_setsenderaddr(message* msg, const char* addr);
void msg_setsender(message* msg, const char* rec);

void msg_addpointer(message* msg, void* p);
u32 msg_addint(message* msg, u32 v);  // returns the new writeidx
void msg_addstring(message* msg, const char* text);
void msg_addwstring(message* msg, const u16* text);
// NULL when memory is refused (the message is then incomplete).
msgparam* msg_adddata(message* msg, const void* data, u32 len);

// Reads at the cursor, which always advances. Past the last parameter they
// give NULL, 0, "" and NULL with length 0, whatever the index. The slot's
// type is not checked: an int read of data gives its length.
void* msg_nextpointer(message* msg);
u32 msg_nextint(message* msg);
char* msg_nextstring(message* msg);
void* msg_nextdata(message* msg, u32* len);
u32 msg_getint(message* msg, u32 i);
char* msg_getstring(message* msg, u32 i);
void* msg_getdata(message* msg, u32 i, u32* len);

// Command and parameters into dst's own storage; addresses, group, routing,
// ip, origin and cursor stay as they are in dst.
void msg_copy(message* dst, const message* src);
void msg_dump(const message* msg);
// The dump while debug output is on (user level), nothing otherwise: a
// message a receiver does not expect is routine for a user, and standard
// output and the log stay the program's own.
void msg_debugdump(const message* msg);
// A text of a message (an address, a name) as a log line shows it: a
// browser session's id cut to its first MSG_SESSIONIDSHOWN characters (the
// whole id lets anyone post as that page) and control characters escaped
// (str_escapecontrols). Returns the bytes written into dst.
enum : u32 { MSG_SESSIONIDLEN = 30, MSG_SESSIONIDSHOWN = 6 };
u32 msg_shown(char* dst, const char* text, u32 dstsize);
