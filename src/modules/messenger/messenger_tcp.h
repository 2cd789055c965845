// messenger TCP: listening ports, outgoing connections and the connections
// between accept and their protocol. One port serves three protocols: the
// first 11 bytes of a connection tell another instance's handshake (it then
// becomes a host link), a browser's HTTP request (the web layer,
// messenger_web.h) and a Modbus TCP client (messenger_modbus.h) apart.
//
// Everything runs on the main thread inside the messenger cycle. The layer's
// state (tcpstate) is made on first use; the connections are bounded
// (TCP_CONNMAX, TCP host links included), every state but a long poll and a
// wait for the application has a deadline, and a kept connection or an
// accepted link that stays idle is closed.
//
// A full table is shared fairly between the addresses that hold places
// (on loopback every local client has one address): on a loopback server
// an address may use the whole table while nobody else wants a place, on a
// server of every network three quarters of it. When the table is full an
// idle connection gives way to a newcomer, whichever address holds it: one
// whose client has closed its end, or an open that has not sent a whole
// request for TCP_FIRSTMS since it opened, first, then one that waits for a
// request of its own
// (a kept connection between requests) or whose client takes nothing of
// its reply, for TCP_QUIETMS at least; in each the one idle longest, the
// address holding most breaking a tie. A connection whose client asked or took bytes within TCP_QUIETMS
// is in use: it goes only where none is idle and its address holds more
// than its share of the table and than the newcomer's address (one that
// waits, a reply its client has stopped taking, a long poll answered early,
// then a busy one), never a reply its client is still taking (a page still
// loading, TCP_TAKINGMS). A newcomer whose address holds as many as any
// other takes only its own places that wait (beyond its share also a
// stalled reply or a long poll), else it is refused; when no place can go
// it waits in the listen backlog.
#pragma once
#include "modules/messenger/messenger_link.h"
#include "runtime/types.h"

struct dns;
struct websession;

// What a peer can make the hub hold, its bound (per address, in all) and
// what happens at the bound; the tests that flood each from one address
// while another client is served are named after the row.
//
// Places in the connection table: TCP_CONNMAX in all, TCP host links
//   included. Per address: three quarters of a server of every network even
//   while there is room (TCP_ADDRROOM); in a full table its share (the
//   table over the addresses holding places, at least TCP_SHAREMIN). At the
//   bound the idlest connection gives way (idle TCP_QUIETMS, whoever holds
//   it); else the address holding most, when past its share, to a newcomer
//   of an address holding fewer; else the newcomer takes the place of its
//   own address's connection that only waits, or beyond its share a stalled
//   reply (TCP_STALLMS) or a long poll; else it is refused (or waits in the
//   listen backlog). Every state has a deadline. Tests:
//   Tcp.TheTableIsSharedBetweenAddresses, AtAFullTableTheIdlestPlaceGoes,
//   AFullTableLetsNewcomersWaitAndRefusesQuietly,
//   SlowReadersNeitherHoldEveryPlaceNorACopyEach,
//   ManyLocalClientsAreServedBesideIdlePeers, APageStillLoadingNeverGivesWay,
//   AFreshOpenKeepsItsPlaceInATableFullOfACrowd,
//   ACrowdThatAsksAsFastAsItIsAnsweredHoldsNoNewcomerBack;
//   Floods/HubLinkFlood (a wave
//   of slow readers from many addresses).
// Link places: TCP_LINKMAX accepted links in all, shared by address when
//   full (tcp_linkroom): a newcomer from an address under its share ends
//   the least lately heard link of the address holding most; where every
//   address holds its share (more addresses than places), the link of the
//   address that made most links lately (TCP_LINKTRIES; more than the
//   newcomer's address, its try counted), then of the one holding most of
//   the memory budget, when more than the newcomer's; else
//   it is refused; a link silent for TCP_IDLEMS ends. A link from the
//   address of an accepted link under the same name ends that one (the
//   instance linked again: one name, one link). Tests:
//   TwoInstances.TheLinkTableIsSharedByAddress,
//   WithAnAddressAtEachLinkPlaceTheOneThatKeepsComingBackGivesWay,
//   APeerThatLinksAgainFromItsAddressEndsItsOldLink,
//   AcceptedLinksAreBounded, SilentAcceptedLinksEnd.
// Queued inbound frames: one frame's bytes per link (FRAME_MAX; a longer one
//   ends the link), in the link's own block between passes, taken from the
//   memory budget; the shared receive buffer grows for one frame and goes
//   back after it, and a partial frame's further bytes go straight into its
//   block (no copy per pass). A frame must be whole within LINK_FRAMEMS of
//   its first bytes, else the link ends; its bytes go when the link does. A
//   link stopped below keeps its further bytes in the socket (TCP holds the
//   sender back). Tests: Stream.LargeFrameGrowsTheBufferAndArrivesWhole,
//   BrokenStreamsEndTheLink,
//   PeerMemory.PartialFramesEndAtTheirDeadlineWithinTheBudget.
// Queued inbound messages: a link stops reading while a receiver, of the
//   main thread or a worker's own queue behind the hand-over, holds
//   MESSENGER_LINKQUEUED of them (until it is down to half), or a worker's
//   hand-over (MESSENGER_QUEUE) holds one back, or its address holds its
//   share of the messages the hub holds for peers (delivered until given
//   back, MESSENGER_ADDRQUEUEDMIN always, more while all hold fewer than
//   MESSENGER_PEERQUEUED), whichever link or name delivered them; the
//   memory of a burst goes back when its link's socket is empty or the link
//   ends. Undeliverable ones: MESSENGER_HELDMAX, each at most
//   MESSENGER_HELDMS. Tests:
//   TwoInstances.AFloodingLinkIsReadAtThePaceItsMessagesAreServed,
//   Links.BurstToAWorkerIsHeldAtTheLinkAndEveryCommandAnswered,
//   Links.ASlowWorkerReceiverHoldsItsLinkBack,
//   PeerMemory.AnAddressHoldsWhatItsLinksLeftBehind,
//   MessengerTest.HeldListIsBoundedAndHeldMessagesExpire.
// Relayed frames: a peer's frames for another linked instance wait for it
//   charged to the sender's address, never the receiver's, each in its
//   sender's turn (ahead of those not begun of senders with more waiting);
//   a sender with more than its share of LINK_OUTHOLD waiting for one
//   receiver reads no more until it is down to half of that, and those not
//   begun within LINK_RELAYMS are dropped with a line naming the sender's
//   address. A receiver is never ended for them. A peer's frame for an
//   instance no link reaches is dropped at once. A pass reads at most
//   LINK_PASSBYTES of one link (and a Modbus step a few buffers), so that
//   what is refused as fast as it comes keeps nobody waiting. Tests:
//   PeerMemory.RelayedFramesWaitChargedToTheirSender,
//   ASenderThatRelaysLittleIsNeverHeldBehindAFlood,
//   FramesForAnInstanceThatHasGoneAreGivenBackAtOnce,
//   AnotherSendersFrameNeverEndsAPausingReceiver,
//   ARelayedFrameOfTheLargestSizeIsPassedOn, Floods/HubLinkFlood (the relay
//   rows and frames in another's name).
// Queued outbound bytes: what waits for a link, its queue and the messages
//   for it that workers made and are not framed yet, is counted; past
//   LINK_OUTHOLD the link reads no more, and one that then takes none of it
//   for LINK_OUTSTALLMS ends, as one over LINK_QUEUECAP or its address's
//   share does. The queue is taken from the memory budget. Test:
//   PeerMemory.LinksThatNeverReadTheirAnswersAreBoundedAndEnd.
//   Per session WEB_QUEUEMAX, WEB_ADDRHELD for the sessions of an address
//   and WEB_HELDMAX for all, inside the memory budget (websession_charge:
//   beyond, the session holding most lets go and ends, its page reloads);
//   one reply per connection, whose file or page script is one shared copy
//   for every connection sending it (WEB_FILES kept). Tests:
//   Links.LinkOverItsQueueCapIsEnded, Session.LiveSessionsAndQueuesAreBounded,
//   Session.PagesThatNeverCollectAreBounded,
//   Tcp.SlowReadersNeitherHoldEveryPlaceNorACopyEach.
// Notices of web requests (a page made, a session ended, a request for the
//   application) to the web host's thread: while they wait behind its full
//   queue, or fill a main-thread queue (the web host's own, when it runs
//   there) past MESSENGER_LINKQUEUED until it is down to half, web requests
//   wait in their sockets (web_heldback). Tests: Hub.WebFloodsAreBounded
//   (with the floods of pages that never collect), HubMemory's floods.
// Sessions: WEB_SESSIONMAX; a new page takes the place of one whose page
//   has never polled and takes no reply (one that never asked for its
//   script first, then the one heard from longest ago), from whichever
//   address; else of the page heard from longest ago of an address holding
//   more than its share and than the newcomer's (never one taking a reply);
//   else it is refused (503).
//   Tests: Session.LiveSessionsAndQueuesAreBounded,
//   APageStillLoadingKeepsItsSessionWhoeverLoadsThePage.
// Receivers and group members: WEB_SUBMESSENGERS per session, members of
//   the one open group RIGHTS_ORIGINMEMBERS per page or link; they go with
//   the session or the link. Test:
//   Session.GroupsAndSubMessengersOfAPageAreBoundedAndGoWithIt.
// Log lines: each kind a peer can make the hub write per connection,
//   request or frame (messenger.h, MSGLINE_*) writes its first lines of
//   MESSENGER_LINEMS as they come, then one a period with the count since
//   the last: one for a connection or request (places, other users or an
//   untold one, other host names, sites and origins, Modbus, 404, sessions,
//   a link's broken stream, a stalled link, one over the budget, a grown
//   receive buffer), sixteen for a refused message, a page's post and the
//   undeliverable list; a period that ends with lines unwritten writes its
//   count then. The runtime's "memory: no pages for a block" has a limiter
//   of the same kind (runtime/dbg.h). The bound is per kind, for every
//   address together. Tests: PeerMemory.FloodLinesAreLimitedAndTheirCount
//   WrittenAtThePeriodsEnd, Tcp.RefusalLinesAreWrittenNowAndThen (a table of
//   kinds, another client served meanwhile),
//   TwoInstances.AFloodingLinkIsReadAtThePaceItsMessagesAreServed (refused
//   frames), AFullTableLetsNewcomersWaitAndRefusesQuietly,
//   AcceptedLinksAreBounded.
// Memory: one budget for what peers make the hub hold (messenger.h):
//   MESSENGER_BUDGET (32 MB) in all, MESSENGER_ADDRSHARE (8 MB) per address,
//   taken before it is held, given back when it goes or its peer does
//   (links' queued outbound blocks and partial frames, the messages a link
//   delivered and the answers workers made for them, a session's queue),
//   counted by the peer's address however it links again or names itself.
//   A take past the address's share is refused: the link ends, and a link
//   between frames whose address holds half its share reads no more
//   meanwhile. At a full total the address holding most gives way (its
//   links let go and end, its sessions' pages reload) to one holding less;
//   the address holding most is refused. Answers for a peer that has left
//   go to no other TCP peer. A burst's memory is given back after it.
//   Tests: PeerMemory.TheBudgetBoundsEachAddressAndAll,
//   AtAFullBudgetTheAddressHoldingMostGivesWay,
//   AnswersForAPeerThatLeftReachNoOtherPeer, and the flood and slow-reader
//   tests, which measure the hub's pages; Floods/HubLinkFlood against the
//   program, with floods of links from many addresses that link again.
enum : u32 {
  TCP_SLOTS = 8,         // server slots and connect slots
  TCP_BUFSIZE = 131072,  // socket buffers when a slot says 0
  TCP_TICKMS = 10,       // pace of the tick when no socket woke it
  TCP_LISTENRETRYMS = 10000,
  TCP_CONNECTMS = 500,  // pace of the outgoing connects
  TCP_ACCEPTS = 10,     // per server slot and tick
  // Connections and TCP host links at once: far below the 1024 open files
  // a process commonly may have, with room for the pipe, the lamps and
  // the display beside them.
  TCP_CONNMAX = 512,
  // An address's share of a full table is the table over the addresses
  // holding places (a newcomer's counted), never less than a browser
  // opens to one server (6) and a page keeps busy beside them.
  TCP_SHAREMIN = 8,
  // A server of every network keeps this part of its table (a quarter) for
  // other addresses, even while it has room: one address never holds more
  // than the rest.
  TCP_ADDRROOM = 4,
  // A reply its client has taken nothing of for this long counts as a
  // silent place holder for an address over its share.
  TCP_STALLMS = 5000,
  // A connection whose client asked or took bytes within this is in use:
  // it gives its place only where its address holds more than its share
  // and no connection is idle.
  TCP_QUIETMS = 3000,
  // An open that has not sent a whole request counts as idle since it
  // opened, but only once it has been open this long: a client that has
  // just connected has had no time to ask, and a crowd's next newcomer
  // would otherwise take its place before its request is in.
  TCP_FIRSTMS = 1000,
  // A reply its client took bytes of within this is a page or file still
  // loading: it keeps its place whoever holds most. A slow link takes some
  // every few hundred ms; a reader that only filled its window at the
  // start has taken nothing since.
  TCP_TAKINGMS = 1000,
  // Instance links accepted at once: a link stays as long as its peer
  // speaks (one silent for TCP_IDLEMS ends), so links alone must never
  // fill the table that pages and Modbus clients need; a few remote GUIs
  // and instances are what a hub serves.
  TCP_LINKMAX = 32,
  // Links an address made lately (halved each TCP_LINKTRIESMS), for
  // TCP_LINKTRIES addresses: where every address holds its share of the
  // link places, the one that made most gives way (then the one holding
  // most memory), so that a link that stays is never cut for links that
  // keep coming back.
  TCP_LINKTRIES = 64,
  TCP_LINKTRIESMS = 10000,
  TCP_FIRSTBYTES = 11,     // bytes that choose the protocol
  TCP_STEPMS = 30000,      // protocol choice, handshake steps, a request head
  TCP_IDLEMS = 60000,      // a kept connection between requests, an accepted link without a frame
  TCP_LINKKEEPMS = 20000,  // a link this instance dialled says something at least this often
  TCP_SENDMS = 60000,      // a large reply (page, script, file)
  TCP_REPLYMS = 30000,     // a short reply
  TCP_REQBUF = 4096,       // request buffer (also the Modbus stream)
  TCP_HOSTMAX = 255,       // characters of a connect slot's host
};

// Connection states; the handshake ones are the link layer's.
enum : u32 {
  CONN_FREE = 0,
  CONN_ACCEPTED = LINKHS_ACCEPTED,  // 100
  CONN_CHOOSE = LINKHS_WAITSTEP1,   // 101: collecting the first bytes
  CONN_OPENED = LINKHS_OPENED,      // 200
  CONN_HEAD = 300,                  // reading a request head
  CONN_REPLY = 310,                 // a reply that honours keep-alive
  CONN_IDLE = 320,                  // kept, waiting for the next request
  CONN_POLL = 330,                  // long poll waiting for its session
  CONN_FRAME = 350,                 // sending a session's block
  CONN_BLOCK = 360,                 // a reply after which it is always kept
  CONN_APPWAIT = 370,               // waiting for the application's answer
  CONN_MODBUS = 500,
};

// Connection types.
enum : u32 { CONN_ACCEPTEDTYPE = LINK_TCPACCEPTED, CONN_CONNECTEDTYPE = LINK_TCPCONNECTED };

enum : u32 {
  HTTP_LINEMAX = 511,  // characters of a head line (longer lines are dropped whole)
  WEB_IDLEN = 30,      // characters of a session id
};

struct tcpserverslot {
  u32 port;
  u8 listening;
  i64 socket;
  u64 retry;  // ms before which no new listen is tried
  u32 bufsize;
  u8 localonly;
  u32 accepted;  // TCP host links made through it, for "tcpinfo"
  u32 failure;   // TCPFAIL_*: why the last listen failed, 0 while it listens or has not tried
  u8 ready;      // the main thread's sleep saw a client waiting
};

// Why a server does not listen, as "tcpinfo" names it after the listening
// servers: the count of servers that do not listen, then per server its
// port and one of these.
enum : u32 { TCPFAIL_NONE = 0, TCPFAIL_INUSE = 1, TCPFAIL_REFUSED = 2, TCPFAIL_OTHER = 3 };

struct tcpconnectslot {
  u32 port;
  u8 active;     // a connection of this slot exists
  u64 nexttry;   // ms of the next try, 0 = at once
  u32 failures;  // tries in a row that failed
  u32 bufsize;
  char host[TCP_HOSTMAX + 1];
};

// A reply body that many connections send at once (a file, the page
// script): one read-only copy, given back when its owner and the last
// connection sending it are done with it.
struct tcpshared {
  u32 refs;
  u32 len;
  // the bytes follow
};

struct socketconn {
  i64 socket;
  u32 state;
  u32 type;
  u32 index;  // server or connect slot
  linkhs hs;  // the handshake; hs.deadline is the deadline of every state
  u32 port;   // the server slot's port
  u8 peer[4];
  u8 first[TCP_FIRSTBYTES];
  u32 collected;
  u64 since;    // ms since which it waits for a request of its own (eviction order)
  u8 served;    // a request of it has been answered: a client, not a silent place holder
  u8 leaving;   // answered early to make room: it closes once its reply is out
  u8 ready;     // the main thread's sleep saw its socket ready (it is stepped)
  u8 watching;  // what the kernel's wait set watches its socket for (messenger_wait.cpp)
  u8 listed;    // on the list of connections with something to do (tcpstate.work)
  socketconn* worknext;
  u32 at;  // its place in the table
  // The request buffer (TCP_REQBUF bytes and a zero byte), or NULL. It
  // holds the request being read and, behind a request being answered, the
  // requests a client sent ahead (pipelining), answered in turn.
  u8* req;
  u32 reqlen;
  u8 pipelined;      // a request sent ahead waits in the buffer to be looked at
  u64 headdeadline;  // ms by which the head being read must be in (from its first byte), 0 = none
  // The current request.
  u8 post;
  u8 headonly;  // HEAD: the reply's head alone
  u8 keepalive;
  u8 othersite;  // a browser marked it as not the page's own (httprequest)
  char path[HTTP_LINEMAX + 1];
  char query[HTTP_LINEMAX + 1];
  char host[HTTP_LINEMAX + 1];  // lower case, "" when absent or not acceptable
  char sessionid[WEB_IDLEN + 1];
  websession* session;
  // A reply being sent: the block, the next byte and its end.
  u8* block;
  u32 blockoff;
  u32 blocklen;
  tcpshared* body;  // sent after the block, or NULL (a reference of the connection's own)
  u32 bodyoff;
  u32 bodyend;          // the body's bytes go out up to here (a range may end before its end)
  u8 blockfromsession;  // the block is a session's (freed by the session layer's rules)
  u8 closeafter;        // close once the reply is out
  u64 progress;         // ms of the last bytes of the reply the socket took
  u32 root;             // web root serving the connection
  u32 requestno;        // request handed to the application, 0 = none
};

struct tcplinktries {
  u32 ip;
  u32 tries;  // 0: free
  u64 stamp;  // ms from which the count was last halved
};

struct tcpstate {
  tcpserverslot servers[TCP_SLOTS];
  u32 servercount;
  tcpconnectslot connects[TCP_SLOTS];
  u32 connectcount;
  socketconn** conns;
  u32 conncap;  // grows by 16
  u32 conncount;
  u64 nexttick;
  u64 nextconnect;
  dns* resolver;  // made on first use
  u8 busy;        // a tick is running
  u8 woken;       // a socket was ready: the next tick runs at once
  u32 connmax;    // places in all (TCP_CONNMAX; smaller in tests)
  u32 leaving;    // connections answered early that still hold their places
  u8 full;        // no place can be made: newcomers wait in the listen backlog
  u8 watched;     // the main thread's sleep watches the listeners (their ready flags count)
  u8 idlebufs;    // a closed connection still holds its request buffer
  // The connections that may have something to do (new, seen ready, in a
  // state that steps, with bytes or a deadline due), in the order they came:
  // the tick steps these alone and the sleep looks at what they wait for,
  // so that a pass costs what is busy, not the table. The sleep takes off
  // those left waiting for their client alone; the earliest of their
  // deadlines is quietdue, past which every connection is listed again.
  socketconn* work;
  socketconn** worktail;
  u64 quietdue;
  u32 visited;  // connections the passes looked at (the tick's and the sleep's), for tests
  u8 webheld;   // web requests were held back at the last sleep (their watches follow it)
  tcplinktries tries[TCP_LINKTRIES];
};

// The TCP state of m, made (and the layer plugged in) on first use; NULL
// when memory is refused.
tcpstate* messenger_tcp(messenger* m);
inline tcpstate* messenger_tcpmade(messenger* m) { return static_cast<tcpstate*>(m->layers.tcp.state); }

// Slots. False when all TCP_SLOTS are taken (logged) or memory is refused.
// Servers listen on loopback unless all is set.
bool messenger_addserver(messenger* m, u32 port, u32 bufsize, u8 localonly);
bool messenger_addconnect(messenger* m, const char* host, u32 port, u32 bufsize);
// "stoptcpserver": accepted TCP links end, listeners close, slots go.
void messenger_stopservers(messenger* m);
// The TCP side of "disconnectall": connect slots go, their connections close.
void messenger_tcpdisconnectall(messenger* m);

// The TCP tick.
void tcplink_serverpoll(messenger* m);
void tcplink_cycle(messenger* m);
// A connection record for an accepted or opened socket; NULL when the cap
// is reached or memory is refused (the caller still owns the socket).
socketconn* messenger_addsocketconn(messenger* m, i64 socket, u32 type, u32 slot, const u8 peer[4]);
void messenger_closesocketconn(messenger* m, socketconn* c);
// Room for one more accepted link from peer. The link table (TCP_LINKMAX)
// is shared between addresses as the connection table is: one address may
// fill it while nobody else wants a link; a link from an address under its
// share then ends the least lately heard link of the address holding most,
// or, where every address holds no more than its share, a link of the
// address that made most links lately, then of the one holding most of
// the memory budget (when that is more than peer's address), and an address
// at its share gets no more. False (said now and then) when
// there is none.
bool tcp_linkroom(messenger* m, const u8 peer[4]);
// A finished handshake from peer in name: an accepted link of the same name
// from the same address is that instance linking again (after a restart,
// or over a connection it gave up on), and ends. Kept, it would hold the
// name, which answers go to, and its place and bytes until its deadlines.
void tcp_relinked(messenger* m, const u8 peer[4], const char* name);
hostlink* tcplink_register(messenger* m, i64 socket, u32 type, u32 slot, const char* peer, u32 ip);
void messenger_tcprec(messenger* m, hostlink* l);

// "tcpinfo" to one main-table receiver, or to every receiver with RCV_TCPINFO.
void messenger_tcpinfo(messenger* m, receiver* r);
void messenger_tcpinfoall(messenger* m);

// c may have something to do: it joins the list the tick steps.
void tcpconn_stir(tcpstate* ts, socketconn* c);
// c waits for its client alone, its deadlines still ahead (or it is free):
// stepping it before its socket is ready would do nothing.
bool tcpconn_quiet(const socketconn* c, u64 now);

// The tick at which the TCP step has timed work (MESSENGER_NEVER: none;
// what arrives wakes the main thread's sleep).
u64 tcplink_due(messenger* m);

// Connection helpers shared with the web and Modbus layers.
// A fresh request buffer for the next request (false: no memory, closed);
// requests sent ahead stay in it.
bool tcpconn_newrequest(messenger* m, socketconn* c);
// The first used bytes of the request buffer are done with; what follows
// them moves to its start.
void tcpconn_consume(socketconn* c, u32 used);
// Starts sending the block from byte off to len (taken over; freed when
// sent); sends what the socket takes now. state: CONN_REPLY (kept only when
// the request asked), CONN_BLOCK (kept) or CONN_FRAME (a session's).
void tcpconn_sendblock(messenger* m, socketconn* c, u8* block, u32 off, u32 len, u32 state, u32 ms);
// True while a reply is on its way.
inline bool tcpconn_sending(const socketconn* c) {
  return c->block != nullptr && (c->blockoff < c->blocklen || (c->body != nullptr && c->bodyoff < c->bodyend));
}
// A shared body holding a copy of len bytes (one reference: the caller's);
// NULL when memory is refused.
tcpshared* tcpshared_new(messenger* m, const u8* data, u32 len);
inline const u8* tcpshared_bytes(const tcpshared* s) { return reinterpret_cast<const u8*>(s + 1); }
// One reference less; the last frees it.
void tcpshared_release(messenger* m, tcpshared* s);
// As tcpconn_sendblock from byte 0, with body (a reference taken; NULL:
// none) sent after the block.
void tcpconn_sendshared(messenger* m, socketconn* c, u8* block, u32 len, tcpshared* body, u32 state, u32 ms);
// The same with the body's bytes from to end alone (a range of it).
void tcpconn_sendsharedpart(messenger* m, socketconn* c, u8* block, u32 len, tcpshared* body, u32 from, u32 end,
                            u32 state, u32 ms);
// The next step of a reply being sent; true when it is all out.
bool tcpconn_sendmore(messenger* m, socketconn* c);
// Sends what the socket takes: 1 all out (the block is freed), 0 more to
// send, -1 the connection failed and is closed.
i32 tcpconn_send(messenger* m, socketconn* c);
// A TCP host link ended: its server counts one less, its connect slot
// dials again, "tcpinfo" goes out.
void messenger_tcplinkended(messenger* m, u32 type, u32 index);
u64 tcpconn_now(messenger* m);
