// messenger web: the HTTP server on the messenger's TCP ports, the web files
// of the resource archive and the browser sessions.
//
// Web files come only from the archive, by exact name under a web root
// folder; nothing is read from the file system. A browser that loads an
// index page becomes a session: a receiver "websess_" + id whose messages
// wait as prepared replies until the page's long poll collects them, one
// per request. The page posts messages as text lines. The page's script
// may be asked for in part (one byte range, of the version its tag names),
// so that a page whose link hiccuped asks only for what it misses.
//
// Trust: a request is outside input. The head parser reads only the bytes
// it is given and drops over-long lines whole; the Host value reaches a page
// only when it is a plain host[:port] that names this computer; every echoed
// text is escaped; a POST from a page of another origin is refused, and so
// is every request that makes a session or acts (a page, a posted message,
// the lamps' command path) when a browser marks it as not the page's own
// (Sec-Fetch-Site); session ids come from the system's random source. A
// session may message local receivers only, and receivers obey it only in
// what the page needs (messenger_rights.h). When every session is taken, a
// new page takes the place of a load not in use, or of a session of an
// address past its share (websession_makeroom); else it is refused (503),
// with a page that comes back by itself.
#pragma once
#include "modules/messenger/messenger_tcp.h"
#include "runtime/fifo.h"
#include "storage/resources.h"

enum : u32 {
  WEB_ROOTS = 8,
  WEB_FOLDERMAX = 63,
  WEB_SESSIONSTEP = 16,
  WEB_SESSIONMAX = 64,  // live sessions
  // What sessions hold for pages that do not collect it (every byte
  // through websession_charge): a page's largest answer (its program, a
  // few hundred KB) fits one session's queue many times over; a small
  // board keeps tens of MB for all of them.
  WEB_QUEUEMAX = 2u << 20,  // bytes waiting for one session
  WEB_ADDRHELD = 4u << 20,  // for the sessions of one address
  WEB_HELDMAX = 16u << 20,  // for all sessions
  // A session whose page polls, from the last the hub heard of it: a
  // request naming it (a poll, a post, a file the page asked for) or the
  // end of a reply to it; a reply on its way keeps it.
  WEB_SESSIONMS = 60000,
  // A session whose page has not polled yet, from the last of its page and
  // script the hub sent: a link or a proxy may hold all of the script
  // (about 530 KB) on its way and bring it at the link's pace, 210 s at 20
  // kbit/s, before the page can poll. Such sessions give way first for a
  // new page (websession_makeroom).
  WEB_FIRSTPOLLMS = 360000,
  // A page just given its session, until its script request comes: from
  // the last the hub sent it (its page), the time to carry the page over a
  // slow link and for the browser to ask. Such a session is in use.
  WEB_STARTMS = 30000,
  // A page refused for want of a session comes back after so many seconds
  // (Retry-After, and the refusal page's own refresh).
  WEB_RETRYAFTERS = 30,
  WEB_KEEPALIVEMS = 10000,
  // A reply whose client takes none of it for this long (and past its own
  // time) ends; one whose client keeps taking it goes on, however slowly.
  WEB_SENDSTALLMS = 60000,
  WEB_NOTIFYBYTES = 1024,  // queued bytes that make the send-buffer notice
  WEB_POSTLINEMAX = 1023,  // sender, destination and name lines
  WEB_SUBNAMEMAX = 64,     // a sub-messenger's name
  WEB_SUBMESSENGERS = 8,   // sub-messengers of one session
  WEB_CONTENTMAX = TCP_REQBUF - 1,
  // Archive files kept as shared copies for the connections sending them,
  // the lately served ones; a longer name is served from a copy of its own.
  WEB_FILES = 16,
  WEB_FILENAMEMAX = 255,
  // Characters of a method name taken for one. At least three: a Modbus
  // header's bytes 2 and 3 are 0, so the two never look alike.
  HTTP_METHODMIN = 3,
  HTTP_METHODMAX = 16,
};

// A parsed request head (and its body's place).
struct httprequest {
  u8 post;
  u8 head;         // HEAD: answered as GET, without the body
  u8 othermethod;  // a method the server does not take (405); the body is not read
  u8 keepalive;    // "Connection: keep-alive"
  u8 close;        // the connection ends after the answer: "Connection: close", or HTTP/1.0 without keep-alive
  u8 http10;       // the request line names HTTP/1.0
  u8 hasorigin;
  // The browser says the request is not the page's own: a
  // "Sec-Fetch-Site" other than "same-origin" or "none" ("same-site" is a
  // page on another port or name of this host).
  u8 othersite;
  u32 contentlength;
  u32 headlen;  // bytes of the head, its empty line included
  char path[HTTP_LINEMAX + 1];
  char query[HTTP_LINEMAX + 1];
  char host[HTTP_LINEMAX + 1];  // lower case
  char origin[HTTP_LINEMAX + 1];
  char range[HTTP_LINEMAX + 1];    // "Range", as sent ("" when absent)
  char ifrange[HTTP_LINEMAX + 1];  // "If-Range", as sent
};

// Parses one request from p (len bytes): -1 when it is not one (no request
// line, a bad Content-Length), 0 when head or body are not all there yet
// (also for (NULL, 0)), else the bytes of head and body (of the head alone
// for a method other than GET, HEAD and POST).
i32 http_parse(const u8* p, u32 len, httprequest* r);
// The n first bytes of a connection could begin a request line: a method
// name (HTTP_METHODMIN to HTTP_METHODMAX token characters); full: its
// blank is there.
bool http_methodcould(const u8* b, u32 n, bool* full);
// host[:port] of letters, digits and ".-:[]" only.
bool web_hostvalid(const char* host);
// A Host that names this computer: an IP literal, "localhost" or the
// computer's name (so a page of another name cannot reach us through DNS
// rebinding). An absent Host ("") is accepted.
bool web_hostallowed(const char* host, const char* computer);
// The Origin of a request is that of a page served by this Host.
bool web_originmatches(const char* origin, const char* host);
// The part of a body of len bytes a Range value asks for: HTTP_RANGEPART
// with its first and last byte (the last cut to the body's end), or
// HTTP_RANGEUNSATISFIABLE (416: it begins past the end), or HTTP_RANGEWHOLE
// when the body goes whole (no range, another unit, a list of ranges or a
// range not well formed: a server may always answer with the whole).
enum : u32 { HTTP_RANGEWHOLE = 0, HTTP_RANGEPART = 1, HTTP_RANGEUNSATISFIABLE = 2 };
u32 http_range(const char* range, u32 len, u32* first, u32* last);
// The content type of a file extension.
const char* web_mimetype(const char* ext);
// The 30 id characters after "websession=" in the query, all from the id
// alphabet; else "".
void web_sessionid(const char* query, char out[WEB_IDLEN + 1]);

struct webroot {
  u8 inuse;
  u32 port;  // 0 = any port
  char folder[WEB_FOLDERMAX + 1];
};

struct websession {
  u8 inuse;
  u8 ending;     // let go of its queue: ends at the timer's next step
  u8 polled;     // its page has polled: it lives from poll to poll
  u8 scripted;   // its page asked for its script
  u8 receiving;  // its page is taking a reply (marked when a new page wants room)
  char id[WEB_IDLEN + 1];
  u8 peer[4];  // the address that loaded its page
  u32 rcvid;
  u32 number;         // stamped on what the session posts
  socketconn* conn;   // the long poll in progress, or NULL
  fifopointer queue;  // prepared reply blocks, oldest first
  u64 expiry;
  u64 heard;  // the last request naming it, or the end of a reply to it
  u64 keepalive;
  u32 queued;  // bytes of the blocks waiting
  u32 total;   // bytes of all blocks ever queued
};

// An archive file as served: its name and its shared copy (NULL: free).
struct webfile {
  char name[WEB_FILENAMEMAX + 1];
  tcpshared* data;
  u32 used;  // fileclock of its last request
};

struct webstate {
  webroot roots[WEB_ROOTS];
  websession** sessions;
  u32 sessioncap;
  u32 live;
  u32 held;        // bytes queued for all sessions
  u32 waitthread;  // the worker whose queue holds the web's notices back (0: none)
  u32 waitqueue;   // the main-thread receiver whose long queue holds them back (0: none)
  u32 nextnumber;
  u32 requestno;
  resources res;
  u8 resready;
  // The page script behind its session line (the client and the archive's
  // scripts of one folder), built once: the archive does not change. Every
  // connection sends the one copy.
  char scriptdir[HTTP_LINEMAX * 2 + 16];
  tcpshared* script;
  u32 scriptsum;  // its CRC-32: its version, in its tag (with its length)
  // The index page of one folder with its includes, built once as the
  // script is: what each page adds (its base, its script line) goes in at
  // pagehead and pagebody, UINT32_MAX where the page has no such line.
  char pagedir[HTTP_LINEMAX * 2 + 16];
  tcpshared* page;
  u32 pagehead;
  u32 pagebody;
  webfile files[WEB_FILES];
  u32 fileclock;  // stamps the files' use
};

webstate* messenger_web(messenger* m);
inline webstate* messenger_webmade(messenger* m) { return static_cast<webstate*>(m->layers.web.state); }

// Gives back the shared copies of the page script and the files: another
// archive is read from now on (tests).
void web_forgetfiles(messenger* m);
// A web root (folder of the archive) for a port (0 = any); false when all
// WEB_ROOTS are taken or memory is refused.
bool messenger_addwebroot(messenger* m, const char* folder, u32 port);
// The root serving port, or -1.
i32 web_chooseroot(messenger* m, u32 port);

// The notices of the requests wait for a worker's queue, or fill the
// queue of a receiver of the main thread (the web host's own, when it runs
// there) past MESSENGER_LINKQUEUED until it is down to half: no request is
// read or taken until they have gone on (every page makes notices, and a
// crowd of pages would pile them up without end).
bool web_heldback(messenger* m);

// Requests (tcp layer hands them over).
void http_headercomplete(messenger* m, socketconn* c);
bool http_request(messenger* m, socketconn* c);
void web_indexpage(messenger* m, socketconn* c);
// The page script; r (may be NULL) its request, whose Range may ask for a
// part of it.
void web_sendjs(messenger* m, socketconn* c, const httprequest* r);
bool web_file(messenger* m, socketconn* c);
void web_checkunfoundfile(messenger* m, socketconn* c);
void web_404(messenger* m, socketconn* c);
// The end of the wait for the application: 503, the path as its body.
void web_unanswered(messenger* m, socketconn* c);
// One step of a web connection in the states 300 to 370.
void web_connstep(messenger* m, socketconn* c);
// Sends a reply of the head lines and body as a block.
void web_reply(messenger* m, socketconn* c, const char* head, const void* body, u32 bodylen, u32 state, u32 ms);
// The completions "webfile" (0), "webtext" (1), "webhtml" (2), "web404" (3).
// "webhtml" takes a third parameter, the status of a page that refuses
// the request: WEB_STATUSBADREQUEST, WEB_STATUSNOTFOUND or
// WEB_STATUSUNAVAILABLE (absent or anything else: 200).
enum : u32 { WEB_STATUSBADREQUEST = 400, WEB_STATUSNOTFOUND = 404, WEB_STATUSUNAVAILABLE = 503 };
void web_complete(messenger* m, message* cmd, u32 which);

// Sessions.
websession* websession_new(messenger* m);
websession* websession_find(messenger* m, const char* text);
void websession_poll(messenger* m, websession* s);
void websession_sendnext(messenger* m, websession* s);
void websession_close(messenger* m, websession* s);
void websession_timer(messenger* m);
// A request naming the session (by its id) arrived, or a reply to one went
// out: its page lives, and the session's life starts anew. A session ends
// only when its page has been silent for WEB_SESSIONMS since its last poll,
// or for WEB_FIRSTPOLLMS while it has never polled; a reply to it on its
// way counts as not silent.
void websession_heard(messenger* m, const char* id);
// A long poll of the session's page on c: the connection waits for the
// session's next block.
void websession_attach(messenger* m, websession* s, socketconn* c);
// The tick at which the timer next has a session to end or to keep alive.
u64 websession_due(messenger* m);
// Answers every other session's waiting poll with a "keepalive" now. A
// browser may keep a left page's poll open until it is answered, on one of
// the few connections it allows per server; a new page would wait for
// those (up to a keepalive period) before its own requests get out.
void websession_answerpolls(messenger* m, const websession* except);
// "closewebsession": every session of that id and its receivers.
void websession_closeid(messenger* m, const char* id);
// Room for a page from peer when every session is taken: the sessions
// each address holds are counted, and one session gives way by one rule
// (websession_yields in the sessions' file): a load not in use (never
// polled, taking no reply, not asked for its script and not just given its
// session), of any address but one holding fewer than peer's where peer's
// is at its share; else one of an address past its share holding at least
// two more than peer's (never polled first; one that polls only when
// peer's holds no page that has not polled). Its replies on their way end
// with it. False when none can go: the new page is refused, no page ends.
bool websession_makeroom(messenger* m, const u8 peer[4]);
// A long poll that waits with nothing to send: answering it early (the
// page polls again) frees its connection.
bool websession_cananswerearly(const socketconn* c);
// Answers it now with a "keepalive"; the connection closes after it.
void websession_answerearly(messenger* m, socketconn* c);
// Every byte a session holds for its page is charged here and given back
// here: false (nothing charged) when the session is over its queue's bound,
// or its address's or all sessions' are reached and it holds most; the
// session holding most otherwise lets go of its queue and ends.
bool websession_charge(messenger* m, websession* s, u32 bytes);
// The memory budget's shed (messengerlayer): every session of the address
// ip that holds something lets go and ends.
void websession_shedaddress(messenger* m, u32 ip);
void websession_giveback(messenger* m, websession* s, u32 bytes);
// A prepared reply block holding the message's frame; NULL when it cannot
// be made. Its first u32 is the block's reply length plus 4.
u8* web_framereply(messenger* m, message* msg, u8 cacheable, u32* blocklen);
void web_reload(messenger* m, socketconn* c);
void messenger_webgetmessage(messenger* m, socketconn* c, const u8* body, u32 bodylen);
void messenger_webdirect(messenger* m, socketconn* c);
// The long-poll connection states 330 and 350.
void websession_connstep(messenger* m, socketconn* c);
// A connection that goes away lets go of its session.
void websession_detach(messenger* m, socketconn* c);
// A connection that ends: it lets go of its session, and a request it
// handed to the application and was not answered is gone: the web-event
// receivers get "webrequestgone" (int request number), so that what it
// asked for is not carried out later for nobody.
void web_connended(messenger* m, socketconn* c);

// The built-in browser client script.
extern const char webclient_js[];
extern const u32 webclient_jslen;
