// messenger: the process's one message system. Modules register named
// receivers; messages travel between receivers of one thread directly,
// between a worker thread and the main thread through two fixed queues per
// worker (one writer, one reader each), and to other instances and browser
// sessions through the transports the link and session layers plug in.
//
// Threads: everything that touches the main table, the groups and the
// undeliverable list runs on the main thread. A worker uses only its own
// context; what it shares with the main thread is published through the
// queues (and the context pointer itself with release/acquire).
//
// A queue between threads has a fixed number of places. What does not fit
// waits, in order, in the pushing thread's backlog (a list through the
// entries themselves, so holding back needs no memory) and moves on as the
// other side makes room: no message is ever dropped or lost on the way. A
// link whose message waits so stops reading until it has moved on, as does
// a link that fills a receiver's queue (MESSENGER_LINKQUEUED, a worker's
// own queue behind the hand-over included),
// so a peer's burst is held at its own end rather than in this process.
#pragma once
#include <atomic>

#include "modules/message.h"
#include "modules/module.h"
#include "runtime/dbg.h"
#include "runtime/fifo.h"
#include "runtime/str.h"
#include "runtime/types.h"

struct hostthread;
struct appclock;
struct strbuf;
struct messenger;

enum : u32 {
  MESSENGER_THREADS = 16,       // context 0 = main thread, 1..15 workers
  MESSENGER_QUEUE = 128,        // places of each queue between threads
  MESSENGER_NAMEMAX = 127,      // characters of a receiver name
  MESSENGER_CHANGEDELAY = 500,  // ms from a receiver change to its broadcast
  MESSENGER_FETCHSTEPMS = 10,   // ms from the transports' last steps to those a fetch runs
  MESSENGER_WAITSTACK = 64,     // handles the main thread's sleep watches without a table of its own
  MESSENGER_TABLESTEP = 16,     // growth of the receiver, group, member and held tables
  // The undeliverable list is bounded, and held messages do not wait for ever.
  MESSENGER_HELDMAX = 256,
  MESSENGER_HELDMS = 60000,
  // Messages a receiver holds before the link that adds one
  // more stops reading (its peer's further frames stay in the socket).
  MESSENGER_LINKQUEUED = 512,
  // The memory a burst of a link took goes back at most this often: each
  // compaction sets the whole heap's allocator back for a while, and a flood
  // of links would compact at every burst.
  MESSENGER_COMPACTMS = 1000,
};

// Routing types.
enum : u32 {
  ROUTE_NONE = 0,           // main: no receiver of that name (held)
  ROUTE_WORKERLOCAL = 1,    // worker: receiver of the same worker
  ROUTE_WORKERTOMAIN = 2,   // worker: main looks the name up
  ROUTE_MAIN = 3,           // main: receiver of the main thread (or its alias link)
  ROUTE_MAINTOWORKER = 4,   // main: receiver of a worker
  ROUTE_MAINLINK = 5,       // main: another instance
  ROUTE_WORKERLINK = 6,     // worker: another instance, sent by main
  ROUTE_MAINSESSION = 7,    // main: browser session
  ROUTE_WORKERSESSION = 8,  // worker: browser session, framed by main
};

// Receiver subscription flags.
enum : u8 {
  RCV_TCPNOTICES = 1,
  RCV_PIPENOTICES = 2,
  RCV_WEBEVENTS = 4,
  RCV_TCPINFO = 8,
  RCV_MODBUS = 16,
};

struct receiver {
  char name[MESSENGER_NAMEMAX + 1];  // "" when free
  u32 id;                            // 0 = free
  msgqueueentry link;                // announces the record
  msgqueueentry unlink;              // removes it (the announcement may still be on its way)
  u32 thread;                        // owning thread's index
  fifopointer queue;                 // waiting messages; owning thread only
  u8 flags;
  char* alias;  // another instance's address this name stands for, or NULL
  // Owning worker only: removal asked, the main table may still read the
  // record until it answers; the record is neither used nor reused till then.
  u8 removing;
};

// Entries held back by a full queue, oldest first, linked through their
// next fields; used by the pushing thread only.
struct msgbacklog {
  msgqueueentry* head;
  msgqueueentry* tail;
  u32 count;
};

struct threadctx {
  u32 index;
  hostthread* thread;
  memory* mem;
  receiver** receivers;     // NULL until the first receiver
  u32 capacity;             // grows by 16
  fifopointer tomain;       // worker -> main, fixed
  fifopointer frommain;     // main -> worker, fixed
  message* current;         // fetched last, not yet released
  msgbacklog tomainwait;    // the worker's entries for tomain that did not fit
  msgbacklog frommainwait;  // the main thread's entries for frommain that did not fit
};

struct msggroup {
  char* name;
  char** members;  // 128-byte name buffers, "" = free
  u32 capacity;    // grows by 16
};

// One transport layer's own record: its state (NULL until the layer is
// made), its cycle step (each limits its own pace) and its close, which gives
// back what the layer opened and clears the record.
struct messengerlayer {
  void* state;
  void (*step)(messenger* m);
  void (*close)(messenger* m);
  // The address holds most of a full budget: what the layer holds for it
  // (its links, its sessions) is ended and given back. NULL: nothing.
  void (*shed)(messenger* m, u32 ip);
};

// What the transport, session and command layers plug in; any of them may
// be NULL while that layer does not exist (then there is no link and no
// session).
struct messengerlayers {
  messengerlayer tcp;     // TCP servers, connections and outgoing connects
  messengerlayer web;     // web roots and browser sessions
  messengerlayer modbus;  // Modbus units
  messengerlayer link;    // pipes and host links (of every transport)
  // Sends a message to another instance (routing 5 and 6, or an alias);
  // the messenger releases it afterwards.
  void (*linksend)(messenger* m, message* msg);
  // True when a host link in use leads to the instance named by the first n
  // characters of instance: its peer name must be exactly that, not merely
  // begin with it (another instance's name may share the first characters).
  bool (*linkreaches)(messenger* m, const char* instance, u32 n);
  // Frames a message for the browser session destrec names (routing 7/8);
  // notify 1 sends the send-buffer notice of a full session.
  void (*sessionsend)(messenger* m, message* msg, u8 notify);
  // Appends "peer.host\n" and "peer.name\n" per host link and reported name.
  void (*linkreceivers)(messenger* m, strbuf* sb);
  // Commands to "host" that a layer serves itself; true when the command
  // was known. Main thread, after the group fan-out and before the
  // messenger's own commands.
  bool (*command)(messenger* m, message* msg);
};

// A tick that never comes: no timed work.
#define MESSENGER_NEVER (~0ull)

// The handles the main thread's sleep watches beyond MESSENGER_WAITSTACK
// (handle, what to wait for, whose it is), made on first need; and the
// kernel's set that keeps watching the connections, links and pipes
// between passes (0 until the first sleep; broken: it failed, and the sleep
// hands every handle over at each wait).
struct messengerwaitset {
  u64* handles;
  u8* events;
  u32* tags;
  u32 cap;
  u64 set;
  u8 broken;
};

// Lines about what peers send that is refused or replaced: under a flood a
// line each would bury the log (and a peer could fill the disk), so each
// kind writes its first lines of MESSENGER_LINEMS (kLineBurst in
// messenger_receivers.cpp: one for a connection or request, a few for a
// refused message, which a user's own page or GUI meets one at a time) and
// then one now and then, with the count since the last line written. Any
// thread may write them (a worker refuses commands to its receivers).
enum : u32 {
  MESSENGER_LINEMS = 10000,
  MSGLINE_EVICTED = 0,    // a waiting connection gave its place
  MSGLINE_FULL = 1,       // no place for a connection
  MSGLINE_USER = 2,       // another user's connection to a server for this user
  MSGLINE_LINK = 3,       // no place for a link
  MSGLINE_HOST = 4,       // a web request for a host name not this computer's
  MSGLINE_ADDRESS = 5,    // a connection of an address that holds its most
  MSGLINE_UNTOLD = 6,     // a connection whose user cannot be told
  MSGLINE_OTHERSITE = 7,  // a web request from another site's page
  MSGLINE_ORIGIN = 8,     // a web post from another origin
  MSGLINE_MODBUS = 9,     // a Modbus request
  MSGLINE_NOTFOUND = 10,  // a web request for what is not there
  MSGLINE_SESSION = 11,   // a page's session refused: every place is taken
  MSGLINE_RIGHTS = 12,    // a message its origin may not send (a command, a frame not in its link's name)
  MSGLINE_POST = 13,      // a page's post that is not a message
  MSGLINE_HELD = 14,      // a message dropped from the full undeliverable list
  MSGLINE_NEWPAGE = 15,   // a session ended for a new page
  MSGLINE_BROKEN = 16,    // a link's stream that is no frames: the link ends
  MSGLINE_RECBUF = 17,    // the shared receive buffer grown for a large frame
  MSGLINE_STALLED = 18,   // a link ended: it took none of its answers, or its frame did not come whole in time
  MSGLINE_BUDGET = 19,    // a link ended: its address holds its share of the memory budget, or most of a full one
  MSGLINE_PAGE = 20,      // a page's session made (the web host's line)
  MSGLINE_PAGEEND = 21,   // a page's session ended (the web host's line)
  MSGLINE_PLACE = 22,     // a link ended: its place went to a link of another address
  MSGLINE_RELINK = 23,    // a link ended: its peer linked again from its address under its name
  MSGLINE_RELAY = 24,     // a peer's frame for another instance dropped: over its budget, or not taken in time
  MSGLINE_KINDS = 25,
};

// The memory budget: what peers can make the hub hold (a link's queued
// outbound bytes and its partial frame, a session's queue, the messages a
// link delivered until they are given back, and the answers workers made
// for them until the main thread has framed them) is taken from it before
// it is held and given back when it goes, with the peer's address: however
// a peer reconnects or renames itself, its address holds what it made the
// hub hold. An address may hold MESSENGER_ADDRSHARE, all peers together
// MESSENGER_BUDGET: past its share the take is refused and the peer is
// slowed (a link stops reading while its address holds half its share) or
// ended; at a full total the address holding most gives way (the layers end
// its links and sessions) for one that holds less, and only the address
// holding most is refused. The hub's own work never takes from it. Main
// thread only, but for the answers, which workers count.
enum : u32 {
  MESSENGER_BUDGET = 32u << 20,
  MESSENGER_ADDRSHARE = 8u << 20,
  MESSENGER_BUDGETADDRS = 128,   // addresses holding bytes at once (links and sessions are far fewer)
  MESSENGER_BUDGETHINTBITS = 8,  // the entries last found, by a hash of the address
  // Messages for other instances on their way from workers to the main
  // thread, counted by a hash of the instance's name (a link counts its
  // own slot: a shared slot only holds it back sooner).
  MESSENGER_WAYSLOTS = 256,
  // Messages of one address the hub holds (delivered, being served, their
  // answers not yet framed): this many always, more while all addresses
  // together hold fewer than MESSENGER_PEERQUEUED and it holds less than
  // its share of them. Its links read no more meanwhile, so that another
  // address's request waits behind few, however many links of however many
  // addresses flood the receivers.
  MESSENGER_ADDRQUEUEDMIN = 4,
  MESSENGER_PEERQUEUED = 256,
};

// Which bound refused a take.
enum : u32 { BUDGET_TAKEN = 0, BUDGET_SHARE = 1, BUDGET_TOTAL = 2 };

struct msgbudgetaddr {
  u32 ip;        // the peer's address (0: this computer's pipes)
  u32 bytes;     // taken (main thread)
  u32 requests;  // messages of it the hub holds (main thread)
  u32 serving;   // of bytes, those of its messages being served (main thread)
  // Bytes of the answers workers made for its messages that the main thread
  // has not taken yet (workers add, the main thread subtracts).
  std::atomic<u32> answers;
};

struct msgbudget {
  u64 total;                 // bytes taken by every address
  std::atomic<u64> answers;  // answers of every address
  u32 askers;                // addresses holding messages
  u32 requests;              // messages they hold
  msgbudgetaddr addrs[MESSENGER_BUDGETADDRS];
  // An address's entry last found (a guess, checked at each use; main thread).
  mutable u8 hint[1u << MESSENGER_BUDGETHINTBITS];
};

// The runtime's limiter (runtime/dbg.h), one per kind.
typedef dbglimit msgline;

struct messenger {
  std::atomic<u32> rcvcounter;   // last receiver id handed out
  std::atomic<u32> threadcount;  // worker contexts made (1..15)
  std::atomic<u32> msgcounter;   // last message id handed out
  u32 requestno;
  msggroup** groups;  // NULL until the first
  u32 groupcap;       // grows by 16
  hostthread* mainthread;
  memory* mem;
  appclock* clock;
  std::atomic<threadctx*> threads[MESSENGER_THREADS];
  char* hostname;  // this instance's name (no "." in it)
  u32 hostnamelen;
  message** undelivered;  // NULL = free entry
  u32 undeliveredcount;
  u32 undeliveredcap;   // grows by 16, at most MESSENGER_HELDMAX in use
  u64 nextexpiry;       // ms of the next look for expired held messages
  u64 receiverchanges;  // ms of the next receiver-list broadcast, 0 = none
  u8 cycling;           // the queue-draining steps are running
  u64 stepped;          // ms at which the transports' steps last ended
  u32 heldback;         // last worker whose queue held a main-thread entry back (0 = none)
  u32 heldqueue;        // last receiver whose queue passed MESSENGER_LINKQUEUED (0 = none)
  u32 heldrelay;        // last link whose relayed frames passed LINK_OUTHOLD (0 = none)
  // "tcpserver" listens on every interface, not on loopback alone: the
  // user's choice (messenger_settcpall), never a peer's.
  u8 tcpall;
  // ms of the next compaction of the main memory after bursts of links (0:
  // none asked), and of the last one.
  u64 compactdue;
  u64 compacted;
  messengerlayers layers;
  messengerwaitset waitset;
  msgline lines[MSGLINE_KINDS];
  msgbudget budget;
  // Bytes of messages made by workers for other instances, not yet framed
  // (by messenger_wayslot of their instance).
  std::atomic<u32> ways[MESSENGER_WAYSLOTS];
};

// The process's messenger.
extern messenger g_messenger;

// "%x_%s:%s" of pid, computer and program (at most 127 characters), every
// "." made "_". out holds 128 bytes.
void messenger_instancename(char out[128], u32 pid, const char* computer, const char* prog);

void messenger_init(messenger* m, hostthread* mainthread);
void messenger_close(messenger* m);
// Gives every held message back and frees the main thread's tables (for
// tests and the end of the program, after every worker has ended).
void messenger_free(messenger* m);

// TCP servers from now on listen on all interfaces (true) or on loopback.
inline void messenger_settcpall(messenger* m, bool all) { m->tcpall = all ? 1 : 0; }

// Receivers. 0 when the thread cannot have one (a sixteenth worker thread,
// or memory refused).
u32 messenger_addreceiver(messenger* m, hostthread* t, const char* name);
// NULL / false when memory is refused; nothing changed then.
receiver* messenger_addmainreceiver(messenger* m, u32 id, const char* name);
bool messenger_addthreadreceiver(messenger* m, u32 index, u32 id, const char* name);
void messenger_announcereceiver(messenger* m, receiver* r);
void messenger_removereceiver(messenger* m, hostthread* t, u32 id);
// The context of a thread, or NULL.
threadctx* messenger_threadctx(messenger* m, hostthread* t);
// The main table entry with that id, or NULL (main thread).
receiver* messenger_findreceiver(messenger* m, u32 id);

// Messages.
message* messenger_newmessage(messenger* m, hostthread* t, u32 senderid, const char* dest);
message* messenger_newgroupmessage(messenger* m, hostthread* t, u32 senderid, const char* group);
void messenger_sendmessage(messenger* m, message* msg);
message* messenger_getmessage(messenger* m, hostthread* t, u32 id);
// The messages waiting for receiver id of thread t now. A module of the
// main thread takes no more than these in one call: each fetch there runs
// the messenger's pass, which may queue more for it as fast as it takes
// them (a crowd's pages), and would keep the thread from its sleep.
u32 messenger_queued(messenger* m, hostthread* t, u32 id);
void messenger_release(messenger* m, threadctx* ctx);
// Gives one message back by the ownership rules, on the thread of ctx.
void messenger_releasemsg(messenger* m, threadctx* ctx, message* msg);
void messenger_threadcyclic(messenger* m, u32 index);
void messenger_checkthreadmessage(messenger* m, u32 index, msgqueueentry* e);
// Hands an entry across: on a worker to the main thread, on the main thread
// to worker w. Never drops it (see the top of this file). The receiving
// thread wakes unless the entry only gives a message back.
void messenger_tomain(messenger* m, threadctx* w, msgqueueentry* e);
void messenger_toworker(messenger* m, threadctx* w, msgqueueentry* e);
// Every worker thread wakes (to see the quit request).
void messenger_wakeworkers(messenger* m);
// Main thread: moves what waits for worker index into its queue as far as
// there is room; returns the entries still waiting.
u32 messenger_backlog(messenger* m, u32 index);

// Undeliverable messages.
void messenger_undeliverable(messenger* m, message* msg);
void messenger_retryundelivered(messenger* m, const char* name);
void messenger_retryall(messenger* m, const char* name);
// Drops the held messages older than MESSENGER_HELDMS.
void messenger_expireheld(messenger* m, u64 now);

// Groups. False when memory is refused (nothing changed).
bool messenger_groupadd(messenger* m, const char* group, const char* member);
void messenger_groupremove(messenger* m, const char* name);
msggroup* messenger_findgroup(messenger* m, const char* group);
// Members of group that begin with prefix.
u32 messenger_groupcount(messenger* m, const char* group, const char* prefix);
// True when member (an address; this instance's own is shortened as
// messenger_groupadd does) is in group.
bool messenger_groupmember(messenger* m, const char* group, const char* member);
// Clears every member, of every group, that begins with prefix (all the
// names of one browser session).
void messenger_groupremoveprefix(messenger* m, const char* prefix);

// The main thread's pass: transports, worker queues, "host" commands, the
// receiver-list broadcast.
void messenger_cycle(messenger* m);
// The pass a fetch or a new message of the main thread runs: the same, but
// the transports are stepped only once MESSENGER_FETCHSTEPMS have passed
// since their last steps ended. Under a crowd a step costs more than its
// pace (a full table's newcomers), and a step in every fetch made a
// module's call last a step for each message it took, and a pass a step
// for each of its commands (each reply runs this pass), while another
// client's request waited behind them. The sleep's passes step them always.
void messenger_fetchcycle(messenger* m);
// Main thread: the main memory is compacted by a pass soon, no sooner than
// MESSENGER_COMPACTMS after the last time.
void messenger_compactsoon(messenger* m);
// The tick at which the pass next has work of its own (now when it has
// some already, MESSENGER_NEVER when only what arrives can give it some).
u64 messenger_due(messenger* m, u64 now);
// The main thread's sleep: up to ms, ended by a socket or pipe of the
// messenger that is ready, by a worker's wake-up call, or when the pass's
// own work is due; whatever ends it runs the pass.
void messenger_wait(messenger* m, u32 ms);
// One message addressed to "host" (group fan-out and the commands).
void messenger_command(messenger* m, message* msg);
// Appends the state of the debug switches (log file, log switches, prefix
// parts, level) as the debug commands answer it.
void messenger_debugstate(strbuf* sb);
// Makes a named message with two ints and sends it at once; nothing when t
// has no messenger context.
void messenger_send2int(messenger* m, hostthread* t, u32 senderid, const char* dest, const char* name, u32 a, u32 b);
// Appends the main table's names (CR LF each) and the links' lines. A
// session's receiver name holds its id, which lets whoever knows it post as
// that page: sessions false leaves those names out, for lists that leave
// for anyone but this user.
void messenger_receiverlist(messenger* m, strbuf* sb, bool sessions = true);

// Internal steps shared by the messenger's files (main thread): hands a
// message to a main-table receiver (its queue, its worker, or its alias link).
void messenger_delivermain(messenger* m, message* msg, receiver* r);
// Sends over the links and releases (routing 3 with alias, 5, 6).
void messenger_sendlink(messenger* m, message* msg);
// The first main-table receiver in use with that name (last: the last one).
receiver* messenger_findname(messenger* m, const char* name, bool last, u32* pos);

// Main clock ms.
u64 messenger_now(messenger* m);
// One more of kind: true when its line is to be written now, with *count
// the ones since the last line (this one included). Any thread.
bool messenger_linedue(messenger* m, u32 kind, u32* count);
// Writes such a line: as it is when it is the only one since the last, else
// with the count.
void messenger_refusedline(const char* line, u32 count);
// Both: line (no line end) when it is due.
void messenger_refused(messenger* m, u32 kind, const char* line);
// Main thread: every kind (and the runtime's memory line) whose period has
// ended with lines left unwritten writes its count now; the tick at which
// the next such count is due (MESSENGER_NEVER: none).
u64 messenger_flushlines(messenger* m);
// Takes n bytes for a peer at ip from the budget; false (nothing taken)
// when its address would pass its share, or all peers the budget and no
// address holding more than it would gives way; why (when not NULL) gets
// BUDGET_SHARE or BUDGET_TOTAL.
bool messenger_budgettake(messenger* m, u32 ip, u32 n, u32* why = nullptr);
// Gives back what a take of n for ip took.
void messenger_budgetgive(messenger* m, u32 ip, u32 n);
// Bytes the address holds (its answers on their way included).
u32 messenger_budgetheld(const messenger* m, u32 ip);
// Bytes the address holds for its own slowness: what its links hold (partial
// frames, answers waiting for them) and its sessions, not its messages being
// served nor the answers on their way. A peer that takes its answers as fast
// as they come holds little of this, however busy it keeps the hub; who
// holds most of it gives way first.
u32 messenger_budgetkept(const messenger* m, u32 ip);
// A message a link delivered (msg->ip its peer's): its bytes are taken for
// its address and given back with it. False (nothing taken) as for a take.
bool messenger_budgetcharge(messenger* m, message* msg, u32* why);
// Main thread, as a message is freed: what it holds goes back.
void messenger_budgetuncharge(messenger* m, message* msg);
// The sending thread, as msg leaves for another instance: made while
// serving a peer's message, it is counted for that peer's address until the
// main thread takes it (messenger_budgetanswered).
void messenger_budgetanswer(messenger* m, threadctx* c, message* msg);
void messenger_budgetanswered(messenger* m, message* msg);
// True while the address holds its share of messages (its links read no more).
bool messenger_budgetaskedout(const messenger* m, u32 ip);
// The slot of the instance named by the first n characters of name.
u32 messenger_wayslot(const char* name, u32 n);
// A worker's message for another instance sets out (any thread) and is
// framed (main thread): its bytes count in its instance's slot between.
void messenger_wayon(messenger* m, const message* msg);
void messenger_wayoff(messenger* m, const message* msg);
// The id "host" sends with.
u32 messenger_hostid(messenger* m);
// A named message from "host" to every main-table receiver subscribed with
// flag, sent at once; fill(message*) adds the parameters.
template <typename F>
void messenger_notify(messenger* m, u8 flag, const char* name, F fill) {
  threadctx* mc = m->threads[0].load(std::memory_order_relaxed);
  // Sending may add receivers and move the table: read it anew each time.
  for (u32 i = 0; i < mc->capacity; i++) {
    receiver* r = mc->receivers[i];
    if (r == nullptr || r->id == 0 || !(r->flags & flag)) continue;
    char to[MESSENGER_NAMEMAX + 1];
    str_copy(to, r->name, MESSENGER_NAMEMAX);
    message* msg = messenger_newmessage(m, m->mainthread, messenger_hostid(m), to);
    if (msg == nullptr) continue;
    msg_setname(msg, name);
    fill(msg);
    messenger_sendmessage(m, msg);
  }
}
// True when addr is this instance's name followed by "." (and more).
bool messenger_isownaddress(messenger* m, const char* addr);
// The sender is this instance's own module or this user's instance over a
// pipe, speaking for itself (neither a browser session nor a TCP peer): who
// "host" obeys in everything (main thread).
bool messenger_fromlocal(messenger* m, const message* msg);
