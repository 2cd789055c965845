// messenger links: other instances of the program reached over named pipes
// (and TCP), the peer handshake that opens them, and the message frame that
// carries messages across them.
//
// Everything here runs on the main thread inside the messenger cycle. The
// link layer plugs into the messenger through its layers record; its state
// (linkstate) is made on first use and given back by messenger_close.
//
// A peer is another process and may send anything: every frame is checked
// whole before a byte of it is used, and a link that breaks the rules is
// ended with a log line.
#pragma once
#include "modules/messenger/messenger.h"
#include "runtime/types.h"

enum : u32 {
  FRAME_MIN = 48,
  // The largest frame the system writes carries one archive entry (a
  // compiled GUI program, an image, a font), all far smaller. A peer's
  // frame announced beyond it ends the link before a byte of it is kept, so
  // a link never holds more unanswered than one real frame.
  FRAME_MAX = 4u << 20,
  FRAME_RECVBUF = 4096,  // first size of the shared receive buffer
  // Unsent bytes one link may hold (as much as its address's share of the
  // memory budget, which ends it sooner when other links of it hold some).
  LINK_QUEUECAP = MESSENGER_ADDRSHARE,
  // What waits for a link (its queue and the messages for it that workers
  // made and the main thread has not framed yet) past which it reads no
  // more requests; one that then takes none of it for LINK_OUTSTALLMS ends.
  LINK_OUTHOLD = 1u << 20,
  LINK_OUTSTALLMS = 30000,
  // A peer's frames the hub passes on to another instance wait for the
  // receiver charged to the sender's address. A sender with more than its
  // share of LINK_OUTHOLD waiting for one receiver (shared by the senders
  // whose frames wait there) reads no more until it is down to half of it;
  // one not begun within LINK_RELAYMS is dropped: the receiver reads too
  // slowly for it, and its sender pays, not the receiver.
  LINK_RELAYMS = 10000,
  LINK_RELAYTALLY = 32,  // senders told apart in one receiver's queue
  LINK_OUTCHUNK = 65536,
  LINK_PASSBYTES = 16384,  // read from one link in one pass
  // A frame must be whole within this from its first byte: enough for the
  // largest at a slow network's pace, while a peer adding a byte now and
  // then holds its buffer no longer.
  LINK_FRAMEMS = 60000,
  LINK_STEPMS = 30000,  // per handshake step
  LINK_TICKMS = 10,     // pace of the pipe tick
  LINK_ACCEPTS = 10,    // clients taken per server and tick
  // Outgoing connections asked for by "connect", per transport (the TCP
  // layer's connect slots are as many); a further one is refused.
  LINK_CONNECTS = 8,
  LINK_RETRYMAXMS = 500,  // longest wait between two tries of an outgoing connection
  LINK_PIPESERVERS = 4,
  LINK_PEERNAMEMAX = 131,
  LINK_PIPENAMEMAX = 127,
};

// Host link and pipe link types.
enum : u32 {
  LINK_TCPACCEPTED = 1,
  LINK_TCPCONNECTED = 2,
  LINK_PIPEACCEPTED = 3,
  LINK_PIPEOPENED = 4,
  LINK_PIPEWAITING = 5,  // pipe links only: to be opened again
};

// Handshake states (shared with TCP connections).
enum : u32 {
  LINKHS_ACCEPTED = 100,
  LINKHS_WAITSTEP1 = 101,
  LINKHS_WAITSTEP3 = 102,
  LINKHS_WAITOPENERNAME = 103,
  LINKHS_OPENED = 200,
  LINKHS_WAITSTEP2 = 201,
  LINKHS_WAITACCEPTERNAME = 202,
  LINKHS_RETRYOPEN = 300,
  LINKHS_CLOSE = 400,
};

// A byte transport under a link. read: 1..n bytes, -2 nothing waiting, -1
// gone. write: bytes taken (0 = full), below 0 failed.
struct linkio {
  i32 (*read)(u64 h, void* buf, u32 n);
  i32 (*write)(u64 h, const void* buf, u32 n);
  const char* name;  // in log lines: "socketrec", "tcprec"
};
extern const linkio g_pipeio;
extern const linkio g_tcpio;

// Frames waiting to be written: the first in a block of its size, those
// behind it gathered into blocks of up to LINK_OUTCHUNK.
struct linkout {
  linkout* next;
  u32 len;    // bytes in it
  u32 off;    // bytes of it already written
  u32 cap;    // bytes it can hold
  u32 payer;  // the address whose share holds it: the link's own, or a relayed frame's sender's
  u8 relay;   // frames of another peer passed on (payer is theirs)
  u8 whole;   // whole frames only, none begun on the socket: it may be dropped unsent
  u64 since;  // ms it was made
  // the bytes follow the record
};

struct hostlink {
  u32 id;    // 0 = free slot
  u32 type;  // LINK_TCP*, LINK_PIPEACCEPTED, LINK_PIPEOPENED
  u32 index;
  char peername[LINK_PEERNAMEMAX + 1];
  u64 handle;
  u8 watching;  // what the kernel's wait set watches its handle for (messenger_wait.cpp)
  // Its last read found nothing (dry), or its last write no room (full):
  // where the main thread's sleep watches the links, the socket is tried
  // again only once the sleep has seen it readable, or writable. A peer
  // that never reads would otherwise cost a failed send at every pass.
  u8 dry;
  u8 full;
  u8* kept;  // a partial frame from an earlier pass
  u32 keptlen;
  u32 keptcap;     // bytes of its block, taken from the budget
  u64 framesince;  // ms of the first bytes of the partial frame kept, 0 = none
  u8 inbound;
  u32 peerreceivercount;
  char** peerreceivers;  // one block: the pointers, then the texts
  char pipename[LINK_PIPENAMEMAX + 1];
  // Frames not yet taken by the transport, oldest first. Nothing is
  // dropped: a link that cannot keep up past LINK_QUEUECAP is ended.
  linkout* outhead;
  linkout* outtail;
  u32 outbytes;    // bytes not yet written
  u32 outheld;     // the blocks of its own bytes, taken from its address's budget
  u32 relaybytes;  // of outbytes, frames of other peers passed on (their senders' budget)
  u64 outsince;    // ms of the queue's last progress (or of its start)
  u32 wayslot;     // messenger_wayslot of the peer's name
  u32 ip;
  // A worker whose queue holds a message from this link back: the link
  // reads nothing more until that message has moved on (0 = none).
  u32 waitthread;
  // A receiver (of the main thread or a worker) whose queue this link
  // filled: the link reads nothing more until it is down to half of
  // MESSENGER_LINKQUEUED again (0 = none).
  u32 waitqueue;
  // A link (id) for which this one's address has more than its share of
  // relayed frames waiting: this link reads nothing more until they are down
  // to half of it, or that link has gone (0 = none).
  u32 waitrelay;
  u8 burst;   // it has waited since its socket was last empty: memory goes back once it is
  u64 heard;  // ms of the last bytes the peer sent (an idle TCP link that was accepted ends)
  u64 said;   // ms of the last frame written to it
  // Its address gave way at a full budget: it holds nothing more, takes
  // nothing more, and ends at its next pass.
  u8 shed;
  // A write failed: the peer has gone. It ends at its next pass, read or
  // not (a link held back reads nothing, and would not learn it there).
  u8 gone;
};

// The handshake of one channel.
struct linkhs {
  u32 state;
  u16 challenge[3];
  u64 deadline;
  u32 peernamelen;  // announced by the peer, zero byte included
};

struct pipelink {
  u64 handle;   // 0 while not open
  u8 watching;  // what the kernel's wait set watches its handle for (messenger_wait.cpp)
  u32 type;     // LINK_PIPEACCEPTED, LINK_PIPEOPENED, LINK_PIPEWAITING
  u32 server;
  linkhs hs;  // hs.state 0 = free slot
  char pipename[LINK_PIPENAMEMAX + 1];
  u64 nexttry;   // waiting links: ms of the next try to open the pipe
  u32 failures;  // tries in a row that failed
};

struct pipeserver {
  char name[LINK_PIPENAMEMAX + 1];
  u64 handle;  // 0 when it could not be made
  u32 accepted;
  u8 ready;  // the main thread's sleep saw a client waiting
};

struct linkstate {
  hostlink** links;
  u32 linkcap;  // grows by 16
  pipelink** pipes;
  u32 pipecap;  // grows by 16
  u32 pipecount;
  pipeserver servers[LINK_PIPESERVERS];
  u32 servercount;
  u32 outgoing;  // pipe connections asked for
  u64 nexttick;
  u8* recvbuf;  // shared by every link; grown for a large frame, given back after it
  u32 recvcap;
  // The partial frame's block of the link being read, its bytes moved into
  // the buffer: the rest the pass keeps goes into it again (taken from its
  // address's budget once more).
  u8* spare;
  u32 sparecap;
  u8 busy;       // a pipe tick is running (nested passes skip it)
  u8 receiving;  // the shared buffer is being scanned
  u8 watched;    // the main thread's sleep watches the servers and links (their ready flags count)
  u32 vain;      // reads that found nothing and writes that found no room, for tests
};

// The link state of m, made (and the layer plugged in) on first use; NULL
// when memory is refused.
linkstate* messenger_links(messenger* m);
// The link state if it has been made, else NULL: for readers that need none.
inline linkstate* messenger_linksmade(messenger* m) { return static_cast<linkstate*>(m->layers.link.state); }

// Frames. The block is a temporary block of m->mem (memory_tfree); NULL
// when the message would exceed FRAME_MAX or memory is refused.
u8* messenger_frame(messenger* m, message* msg, u32* len);
// NULL when the len bytes hold one sound frame, else why not.
const char* messenger_framecheck(const u8* frame, u32 len);
// The addresses, command and parameters of a frame that passed the check
// into msg (on a freshly initialised record).
void messenger_frameread(message* msg, const u8* frame);
// Checks, builds the message (origin: the link) and routes it. False when
// the frame is not sound; nothing is then delivered.
bool messenger_framemessage(messenger* m, const u8* frame, u32 len, u32 ip, u32 linkid);
// The stream rule on one link: every complete frame waiting is delivered.
// 0 when nothing more waits, or the link waits for a worker's queue (it then
// reads nothing); -1 when the transport is gone or the link's bytes cannot
// be kept (no memory); -3 when the stream is broken (logged); -4 when the
// link ended during a delivery.
i32 messenger_framestream(messenger* m, hostlink* l, const linkio* io);
// True while the link waits for a worker's queue or a main-thread
// receiver's queue to drain (it reads nothing, and is not watched for
// reading).
bool messenger_linkheld(messenger* m, const hostlink* l);
// True while the bytes it kept end in the middle of their first frame.
bool messenger_linkmidframe(const hostlink* l);
// True while more than LINK_OUTHOLD waits for the link, or the rest of its
// address (the whole frames it kept aside) holds half its share of the
// budget and the link is between frames: it then reads no more until that
// is out.
bool messenger_linkfull(messenger* m, const hostlink* l);
// Takes n bytes the link will hold from its address's share of the budget;
// false, with the line saying the link ends, when the budget refuses them.
bool messenger_linktake(messenger* m, const hostlink* l, u32 n);
// The line of a link that ends because the budget refused it (why: which
// bound, BUDGET_*).
void messenger_linkrefused(messenger* m, const hostlink* l, u32 why);

// Handshake. One step of a channel on its transport; name receives the
// peer's name when the step completes the handshake. 0 wait, 1 done, -1
// the channel ends.
i32 linkhs_step(messenger* m, linkhs* hs, const linkio* io, u64 h, char name[256]);
// The accepting side's answer to a step 1 collected elsewhere (TCP); -1
// when it is not a step 1 or the answer cannot be written.
i32 linkhs_acceptstep1(messenger* m, linkhs* hs, const linkio* io, u64 h, const u8 step1[11]);

// The wait before the next try of an outgoing connection after failures
// tries in a row failed: from the tick's pace, doubling, at most
// LINK_RETRYMAXMS. Pipes and TCP connect slots back off alike.
u32 link_retrydelay(u32 failures);

// Pipes.
// False (with the line "error socket NAME") when the server cannot be made.
bool messenger_createpipeserver(messenger* m, const char* name);
// False also when LINK_CONNECTS outgoing pipe connections (opened, in their
// handshake or waiting to be opened) exist already: the request is logged
// and refused.
bool messenger_connectpipe(messenger* m, const char* name);
// NULL when memory is refused (the caller still owns the handle).
pipelink* messenger_addpipelink(messenger* m, u64 handle, u32 type, u32 server, const char* pipename);
void pipelink_serverpoll(messenger* m);
void pipelink_cycle(messenger* m);
// The tick at which the pipe step has timed work (MESSENGER_NEVER: none).
u64 pipelink_due(messenger* m);
hostlink* pipelink_register(messenger* m, u64 handle, u32 type, u32 index, const char* peer, const char* pipename);

// Host links.
// Registers a finished handshake on any transport (pipe links also count
// down the pipe links in play). NULL when memory is refused: nothing changed
// and the caller still owns the handle.
hostlink* messenger_addhostlink(messenger* m, u64 handle, u32 type, u32 index, const char* peer, const char* pipename,
                                u32 ip);
hostlink* messenger_findlink(messenger* m, const char* peer);
const linkio* messenger_linkio(const hostlink* l);
void messenger_socketsend(messenger* m, message* msg, hostlink* l);
void messenger_socketrec(messenger* m, hostlink* l);
// Frames go out in order; what the transport does not take now is queued.
void messenger_linkwrite(messenger* m, hostlink* l, const u8* data, u32 len);
// True while the frames payer sent wait for l beyond its share of
// LINK_OUTHOLD (divided by part), shared by the senders whose frames wait.
bool messenger_relayheavy(const hostlink* l, u32 payer, u32 part);
// A frame of a message a peer at payer sent, passed on to l: it waits
// charged to payer, and is dropped (with a line naming the sender) rather
// than end l or weigh on its address.
void messenger_linkrelay(messenger* m, hostlink* l, const u8* data, u32 len, u32 payer, const char* sender);
// The link in use with that id, or NULL.
hostlink* messenger_linkbyid(messenger* m, u32 id);
// Writes queued frames as far as the transport takes them.
void messenger_linkflush(messenger* m, hostlink* l);
// The transport's read and write on a link, minding its dry and full
// marks: -2 (nothing waiting) and 0 (no room) without a call while the
// sleep has not seen the socket ready since.
i32 messenger_linkread(messenger* m, hostlink* l, const linkio* io, u8* buf, u32 n);
i32 messenger_linkput(messenger* m, hostlink* l, const u8* data, u32 n);
void messenger_linksend(messenger* m, message* msg);
void messenger_linkend(messenger* m, hostlink* l);
// The pipe side of "disconnectall": every host link ends, then every pipe
// link (the reopening ones too) is closed and the count of outgoing pipe
// connections cleared, so that nothing reconnects.
void messenger_linkdisconnectall(messenger* m);
