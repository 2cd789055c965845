// dns: host names to IPv4 addresses for outgoing links. The cheap ways come
// first (the name "localhost", a dotted number, the system's own lookup);
// the last resort is one query of our own over UDP to the configured name
// server, which blocks the calling thread until an answer or the time-out.
//
// Trust: an answer is a datagram anyone on the path may forge. It is taken
// only when its id (drawn from the system's random source), its response
// bit, its result code and its question match the query; every read of it
// is bounded by the bytes received.
#pragma once
#include "runtime/memory.h"
#include "runtime/types.h"

struct appclock;

enum : u32 {
  DNS_NAMEMAX = 253,  // characters of a name we ask for
  DNS_PORT = 53,
  DNS_POLLS = 5000,     // 1-ms waits for the answer
  DNS_ANSWERMAX = 512,  // bytes of an answer we read (longer ones are cut)
};

struct dns {
  memory* mem;
  appclock* clock;
  u8 server[4];  // 0.0.0.0 until the first query chooses one
  // Test seams: where the query goes, how long it waits, and whether the
  // system's lookup is asked first (1 = skip it).
  u32 port;
  u32 polls;
  u8 nosystem;
};

// clock NULL: the main thread's clock.
void dns_init(dns* d, memory* m, appclock* clock);
// True with out set; false with out 0.0.0.0. A name of digits and dots is
// read as an address whatever it holds ("" gives 0.0.0.0, true).
bool dns_resolve(dns* d, const char* name, u8 out[4]);
// This computer's first IPv4 address (not loopback), or 0.0.0.0.
void dns_localaddress(u8 out[4]);

// The query for name with that id into out (size bytes): its length, or 0
// when the name cannot be asked for (too long, an empty or long label).
u32 dns_buildquery(const char* name, u16 id, u8* out, u32 size);
// Reads an answer to query (qlen bytes). -1 when it is not the answer to
// that query or is malformed, 0 when it is cut short (also for (NULL, 0)),
// else the bytes read, with out set to the first IN A address (0.0.0.0
// when there is none).
i32 dns_parseanswer(const u8* p, u32 len, const u8* query, u32 qlen, u8 out[4]);
