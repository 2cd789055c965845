// messenger web: browser sessions, their queues of prepared replies, the
// long poll, posted messages and direct requests.
#include <cstring>

#include "modules/messenger/messenger_web.h"
#include "runtime/base64.h"
#include "runtime/dbg.h"
#include "runtime/fmt.h"
#include "runtime/os/os_net.h"
#include "runtime/os/os_system.h"
#include "runtime/str.h"
#include "runtime/strbuf.h"

static const char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
static const char kPrefix[] = "websess_";
constexpr u32 PREFIXLEN = 8;

// 30 symbols of the alphabet from the system's random source, each from a
// byte below 248 (a multiple of 62), so that every symbol is equally likely.
static bool draw_id(char out[WEB_IDLEN + 1]) {
  u32 k = 0;
  while (k < WEB_IDLEN) {
    u8 b[64];
    if (!os_randombytes(b, sizeof(b))) return false;
    for (u32 i = 0; i < sizeof(b) && k < WEB_IDLEN; i++)
      if (b[i] < 248) out[k++] = kAlphabet[b[i] % 62];
  }
  out[WEB_IDLEN] = 0;
  return true;
}

websession* websession_new(messenger* m) {
  webstate* ws = messenger_web(m);
  if (ws == nullptr) return nullptr;
  websession* s = nullptr;
  for (u32 i = 0; i < ws->sessioncap && s == nullptr; i++)
    if (ws->sessions[i] != nullptr && !ws->sessions[i]->inuse) s = ws->sessions[i];
  if (s == nullptr) {
    s = static_cast<websession*>(memory_allocz(m->mem, static_cast<u32>(sizeof(websession))));
    u32 at = 0;
    if (s == nullptr || !module_freeslot(m->mem, &ws->sessions, &ws->sessioncap, WEB_SESSIONSTEP, &at)) {
      if (s != nullptr) memory_free(m->mem, s);
      return nullptr;
    }
    ws->sessions[at] = s;
  } else {
    memset(static_cast<void*>(s), 0, sizeof(*s));
  }
  if (!draw_id(s->id)) return nullptr;
  fifopointer_init(&s->queue, m->mem);
  u64 now = messenger_now(m);
  s->expiry = now + WEB_FIRSTPOLLMS;
  s->heard = now;
  s->keepalive = now + WEB_KEEPALIVEMS;
  s->number = ++ws->nextnumber;
  s->inuse = 1;
  ws->live++;
  return s;
}

websession* websession_find(messenger* m, const char* text) {
  webstate* ws = messenger_webmade(m);
  for (u32 i = 0; ws != nullptr && text != nullptr && i < ws->sessioncap; i++) {
    websession* s = ws->sessions[i];
    if (s != nullptr && s->inuse && str_startswith(text, s->id)) return s;
  }
  return nullptr;
}

u8* web_framereply(messenger* m, message* msg, u8 cacheable, u32* blocklen) {
  *blocklen = 0;
  u32 flen = 0;
  u8* frame = messenger_frame(m, msg, &flen);
  if (frame == nullptr) return nullptr;
  char head[512];
  u32 hl = fmt_sprintf(head, static_cast<u32>(sizeof(head)),
                       "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                       "Content-Security-Policy: default-src 'self' 'unsafe-inline' 'unsafe-eval' data: ; "
                       "img-src 'self' data: ; \r\nContent-Length: %d\r\nCache-Control: %s\r\n"
                       "Connection: keep-alive\r\n\r\n",
                       static_cast<i32>(flen), cacheable ? " max-age=30" : "no-cache");
  u32 total = 4 + hl + flen;
  u8* b = static_cast<u8*>(memory_alloc(m->mem, total));
  if (b != nullptr) {
    u32 v = hl + flen + 4;
    memcpy(b, &v, 4);
    memcpy(b + 4, head, hl);
    memcpy(b + 4 + hl, frame, flen);
    // A sub-messenger's frame ("websess_" + id + "_" + name) says so in its
    // first byte.
    const char* rec = msg->destrec != nullptr ? msg->destrec : "";
    if (str_len(rec) > PREFIXLEN + WEB_IDLEN && rec[PREFIXLEN + WEB_IDLEN] == '_') b[4 + hl] = 's';
    *blocklen = total;
  }
  memory_tfree(m->mem, frame);
  return b;
}

// Bytes the sessions of peer hold for their pages.
static u32 held_by(const webstate* ws, const u8 peer[4]) {
  u32 n = 0;
  for (u32 i = 0; i < ws->sessioncap; i++) {
    const websession* s = ws->sessions[i];
    if (s != nullptr && s->inuse && memcmp(s->peer, peer, 4) == 0) n += s->queued;
  }
  return n;
}

// The session holding most, of peer (NULL: of any address).
static websession* holding_most(webstate* ws, const u8* peer) {
  websession* most = nullptr;
  for (u32 i = 0; i < ws->sessioncap; i++) {
    websession* s = ws->sessions[i];
    if (s == nullptr || !s->inuse || (peer != nullptr && memcmp(s->peer, peer, 4) != 0)) continue;
    if (most == nullptr || s->queued > most->queued) most = s;
  }
  return most;
}

static void log_shed(messenger* m, const websession* s, const char* why) {
  // The id is the session's key: the log shows only enough to tell
  // sessions apart.
  char shown[7];
  str_copy(shown, s->id, 6);
  char line[96];
  str_concat4(line, "web session ", shown, " closed: ", why, static_cast<u32>(sizeof(line)));
  messenger_refused(m, MSGLINE_SESSION, line);
}

// Lets go of what a session holds and ends it at the timer's next step
// (not here: a TCP tick may be serving its poll). Its page reloads.
static void shed(messenger* m, websession* s, const char* why) {
  log_shed(m, s, why);
  for (void* p; (p = fifopointer_pop(&s->queue)) != nullptr;) {
    u32 v = 0;
    memcpy(&v, p, 4);
    websession_giveback(m, s, v);
    memory_free(m->mem, p);
  }
  s->ending = 1;
  s->expiry = 0;
}

// The session's address as the memory budget counts addresses.
static u32 peer_ip(const websession* s) {
  return static_cast<u32>(s->peer[0]) << 24 | static_cast<u32>(s->peer[1]) << 16 | static_cast<u32>(s->peer[2]) << 8 |
         s->peer[3];
}

bool websession_charge(messenger* m, websession* s, u32 bytes) {
  webstate* ws = messenger_webmade(m);
  if (static_cast<u64>(s->queued) + bytes > WEB_QUEUEMAX) {
    log_shed(m, s, "over its queue's bound");
    return false;
  }
  // At an address's bound or the sessions' bound in all, the session
  // holding most lets go: a page that never collects, of this address
  // first. The memory budget that links share makes the address holding
  // most give way at its full total; when that is this one, its own session
  // holding most lets go.
  static const char* const kWhy[] = {"over its address's bound", "over the sessions' bound",
                                     "over the peers' memory, its address holding most"};
  const u32 ip = peer_ip(s);
  for (u32 round = 0; round < WEB_SESSIONMAX; round++) {
    u32 why = static_cast<u64>(held_by(ws, s->peer)) + bytes > WEB_ADDRHELD ? 0
              : static_cast<u64>(ws->held) + bytes > WEB_HELDMAX            ? 1
                                                                            : 3;
    if (why == 3) {
      u32 refused = BUDGET_TAKEN;
      if (messenger_budgettake(m, ip, bytes, &refused)) {
        s->queued += bytes;
        s->total += bytes;
        ws->held += bytes;
        return true;
      }
      why = refused == BUDGET_SHARE ? 0 : 2;
    }
    websession* most = holding_most(ws, why == 1 ? nullptr : s->peer);
    if (most == nullptr || most == s || most->queued == 0) {
      log_shed(m, s, kWhy[why]);
      return false;
    }
    shed(m, most, kWhy[why]);
  }
  return false;
}

// The address holds most of the peers' full memory budget: its sessions
// that hold something let go, and their pages reload.
void websession_shedaddress(messenger* m, u32 ip) {
  webstate* ws = messenger_webmade(m);
  for (u32 i = 0; ws != nullptr && i < ws->sessioncap; i++) {
    websession* s = ws->sessions[i];
    if (s != nullptr && s->inuse && !s->ending && s->queued != 0 && peer_ip(s) == ip)
      shed(m, s, "over the peers' memory, its address holding most");
  }
}

void websession_giveback(messenger* m, websession* s, u32 bytes) {
  webstate* ws = messenger_webmade(m);
  if (bytes > s->queued) bytes = s->queued;
  s->queued -= bytes;
  messenger_budgetgive(m, peer_ip(s), bytes);
  if (ws != nullptr) ws->held = ws->held >= bytes ? ws->held - bytes : 0;
}

void web_sessionsend(messenger* m, message* msg, u8 notify) {
  const char* rec = msg->destrec != nullptr ? msg->destrec : "";
  websession* s = str_startswith(rec, kPrefix) ? websession_find(m, rec + PREFIXLEN) : nullptr;
  if (s == nullptr) return;
  u32 len = 0;
  u8* block = web_framereply(m, msg, 0, &len);
  if (block == nullptr) return;
  if (notify && s->queued > WEB_NOTIFYBYTES) {
    char id[WEB_IDLEN + 1];
    str_copy(id, s->id, WEB_IDLEN);
    u32 queued = s->queued + len;
    messenger_notify(m, RCV_WEBEVENTS, "websessionsendbuffer", [&](message* n) {
      msg_addstring(n, id);
      msg_addint(n, queued);
    });
    // The notices may have ended the session.
    if (!s->inuse || !str_equal(s->id, id)) {
      memory_free(m->mem, block);
      return;
    }
  }
  if (!websession_charge(m, s, len)) {
    // The page stopped collecting: it reloads into a new session.
    memory_free(m->mem, block);
    websession_close(m, s);
    return;
  }
  if (!fifopointer_push(&s->queue, block)) {
    websession_giveback(m, s, len);
    memory_free(m->mem, block);
    return;
  }
  // A waiting poll takes it at once, not at the next tick.
  tcpstate* ts = messenger_tcpmade(m);
  if (ts != nullptr && s->conn != nullptr) ts->woken = 1;
}

void websession_detach(messenger* m, socketconn* c) {
  (void)m;
  websession* s = c->session;
  c->session = nullptr;
  if (s != nullptr && s->conn == c) s->conn = nullptr;
}

void websession_sendnext(messenger* m, websession* s) {
  socketconn* c = s->conn;
  if (c == nullptr) return;
  u8* block = static_cast<u8*>(fifopointer_pop(&s->queue));
  if (block == nullptr) {
    c->state = CONN_POLL;
    return;
  }
  u32 v = 0;
  memcpy(&v, block, 4);
  // The block's bytes (its reply and the length before it) are the
  // connection's from here: one reply, as every connection has.
  websession_giveback(m, s, v);
  tcpconn_sendblock(m, c, block, 4, v, CONN_FRAME, TCP_SENDMS);
}

void websession_poll(messenger* m, websession* s) {
  socketconn* c = s->conn;
  if (c == nullptr) return;
  if (c->block != nullptr) {
    c->state = CONN_FRAME;
    tcpconn_sendmore(m, c);
    return;
  }
  websession_sendnext(m, s);
}

static void remove_receivers(messenger* m, const char* id) {
  // The session's names in groups, with or without a receiver behind them.
  if (str_len(id) == WEB_IDLEN) {
    char prefix[PREFIXLEN + WEB_IDLEN + 1];
    str_concat2(prefix, kPrefix, id, static_cast<u32>(sizeof(prefix)));
    messenger_groupremoveprefix(m, prefix);
  }
  threadctx* mc = m->threads[0].load(std::memory_order_relaxed);
  for (u32 i = 0; i < mc->capacity; i++) {
    receiver* r = mc->receivers[i];
    if (r == nullptr || r->id == 0 || str_find(r->name, id) == nullptr) continue;
    messenger_removereceiver(m, m->mainthread, r->id);
  }
}

static void free_session(messenger* m, websession* s) {
  webstate* ws = messenger_webmade(m);
  for (void* p; (p = fifopointer_pop(&s->queue)) != nullptr;) memory_free(m->mem, p);
  fifopointer_free(&s->queue);
  websession_giveback(m, s, s->queued);
  s->inuse = 0;
  s->id[0] = 0;
  if (ws->live != 0) ws->live--;
}

void websession_close(messenger* m, websession* s) {
  if (s == nullptr || !s->inuse) return;
  char id[WEB_IDLEN + 1];
  str_copy(id, s->id, WEB_IDLEN);
  // Freed before anyone hears of it: nothing sent from here on reaches it.
  socketconn* c = s->conn;
  if (c != nullptr) websession_detach(m, c);
  free_session(m, s);
  messenger_notify(m, RCV_WEBEVENTS, "webdisconnected", [&](message* n) { msg_addstring(n, id); });
  remove_receivers(m, id);
  memory_compactmem(m->mem);
  m->receiverchanges = messenger_now(m) + MESSENGER_CHANGEDELAY;
  if (c != nullptr && c->state != CONN_FREE) messenger_closesocketconn(m, c);
}

void websession_closeid(messenger* m, const char* id) {
  if (id == nullptr || id[0] == 0) return;
  webstate* ws = messenger_webmade(m);
  remove_receivers(m, id);
  for (u32 i = 0; ws != nullptr && i < ws->sessioncap; i++) {
    websession* s = ws->sessions[i];
    if (s == nullptr || !s->inuse || !str_equal(s->id, id)) continue;
    socketconn* c = s->conn;
    if (c != nullptr) websession_detach(m, c);
    free_session(m, s);
    if (c != nullptr && c->state != CONN_FREE) messenger_closesocketconn(m, c);
  }
  memory_compactmem(m->mem);
  m->receiverchanges = messenger_now(m) + MESSENGER_CHANGEDELAY;
  messenger_tcpinfoall(m);
}

// Marks the sessions whose pages are still taking a reply of the hub's
// (their page, script, a file or a frame): one pass over the connections.
static void mark_receiving(messenger* m, webstate* ws) {
  for (u32 i = 0; i < ws->sessioncap; i++)
    if (ws->sessions[i] != nullptr) ws->sessions[i]->receiving = 0;
  tcpstate* ts = messenger_tcpmade(m);
  for (u32 i = 0; ts != nullptr && i < ts->conncap; i++) {
    const socketconn* c = ts->conns[i];
    if (c == nullptr || c->state == CONN_FREE || c->sessionid[0] == 0 || !tcpconn_sending(c)) continue;
    websession* s = websession_find(m, c->sessionid);
    if (s != nullptr) s->receiving = 1;
  }
}

// How a session gives its place to a newcomer at a full table, earliest
// first; WEBYIELD_KEEPS: it does not.
enum : u32 {
  WEBYIELD_ENDING,    // let go already
  WEBYIELD_IDLE,      // a load that is not in use
  WEBYIELD_OVERLOAD,  // of an address past its share, its page never polled
  WEBYIELD_OVERPOLL,  // of an address past its share, its page polls
  WEBYIELD_KEEPS,
};

// A page is in use while it polls, takes a reply of the hub's (its page,
// its script, a file or a frame), has asked for its script and not polled
// yet (it starts, within its never-polled life: the hub cannot tell when a
// link or proxy holding the script brings its end), or has just been given
// its session and not asked for its script yet (for WEB_STARTMS after the
// hub last sent it something).
static bool websession_inuse(const websession* s, u64 now) {
  return s->polled || s->receiving || s->conn != nullptr || s->scripted || now < s->heard + WEB_STARTMS;
}

// The one rule of who gives way. A newcomer's address holds newn sessions,
// newloads when one of them has not polled yet; the session's address holds
// ownn (same: the newcomer's own); share: the places of the table per
// address, the newcomer's counted. A load not in use gives way to anyone,
// except that an address at or past its share takes no place from one
// holding fewer. Sessions of an address past its share give way to a
// newcomer of an address holding at least two fewer (so that places never
// pass back and forth between addresses one apart), whatever they do: those
// that never polled first, and a page that polls only to an address holding
// no page that has not polled yet (a crowd of loads takes places only from
// loads like its own). Within its share a page in use keeps its session.
static u32 websession_yields(const websession* s, bool same, u32 ownn, u32 newn, bool newloads, u32 share, u64 now) {
  if (s->ending) return WEBYIELD_ENDING;
  if (!websession_inuse(s, now) && (same || newn < share || ownn >= newn)) return WEBYIELD_IDLE;
  if (!same && ownn > share && ownn >= newn + 2) {
    if (!s->polled) return WEBYIELD_OVERLOAD;
    if (!newloads) return WEBYIELD_OVERPOLL;
  }
  return WEBYIELD_KEEPS;
}

// The sessions each address holds, counted when a newcomer wants a place.
struct websession_counts {
  struct entry {
    const u8* peer;
    u32 n;
    u8 loads;  // one of them has not polled yet
  } seen[WEB_SESSIONMAX + 1];
  u32 count;
  entry* of(const u8 peer[4]) {
    for (u32 k = 0; k < count; k++)
      if (memcmp(seen[k].peer, peer, 4) == 0) return &seen[k];
    return nullptr;
  }
};

// The session that gives way for a newcomer of peer: the earliest class
// of websession_yields, then (past a share) of the address holding most,
// then the one heard from longest ago; NULL when none does.
static websession* websession_giveway(messenger* m, webstate* ws, const u8 peer[4]) {
  mark_receiving(m, ws);
  websession_counts pc;
  pc.count = 0;
  for (u32 i = 0; i < ws->sessioncap; i++) {
    const websession* s = ws->sessions[i];
    if (s == nullptr || !s->inuse) continue;
    websession_counts::entry* e = pc.of(s->peer);
    if (e == nullptr) {
      if (pc.count == WEB_SESSIONMAX) continue;
      e = &pc.seen[pc.count++];
      *e = {s->peer, 0, 0};
    }
    e->n++;
    if (!s->polled && !s->ending) e->loads = 1;
  }
  const websession_counts::entry* mine = pc.of(peer);
  const u32 newn = mine != nullptr ? mine->n : 0;
  const bool newloads = mine != nullptr && mine->loads != 0;
  const u32 share = WEB_SESSIONMAX / (pc.count + (mine == nullptr ? 1 : 0));
  const u64 now = messenger_now(m);
  websession* pick = nullptr;
  u32 pickclass = WEBYIELD_KEEPS, pickn = 0;
  for (u32 i = 0; i < ws->sessioncap; i++) {
    websession* s = ws->sessions[i];
    if (s == nullptr || !s->inuse) continue;
    const websession_counts::entry* e = pc.of(s->peer);
    const u32 ownn = e != nullptr ? e->n : 1;
    const u32 k = websession_yields(s, memcmp(s->peer, peer, 4) == 0, ownn, newn, newloads, share, now);
    if (k == WEBYIELD_KEEPS) continue;
    const u32 n = k >= WEBYIELD_OVERLOAD ? ownn : 0;
    if (pick == nullptr || k < pickclass || (k == pickclass && (n > pickn || (n == pickn && s->heard < pick->heard)))) {
      pick = s;
      pickclass = k;
      pickn = n;
    }
  }
  return pick;
}

// A session that gave way: the replies still on their way to its page end
// too (its page learns at once that it must load again, and a slow link
// carries nothing more for a session that is gone).
static void websession_endreplies(messenger* m, const char* id) {
  tcpstate* ts = messenger_tcpmade(m);
  for (u32 i = 0; ts != nullptr && i < ts->conncap; i++) {
    socketconn* c = ts->conns[i];
    if (c != nullptr && c->state != CONN_FREE && c->session == nullptr && tcpconn_sending(c) &&
        str_equal(c->sessionid, id))
      messenger_closesocketconn(m, c);
  }
}

bool websession_makeroom(messenger* m, const u8 peer[4]) {
  webstate* ws = messenger_webmade(m);
  if (ws == nullptr) return false;
  websession* gone = websession_giveway(m, ws, peer);
  if (gone == nullptr) return false;
  char line[64];
  fmt_sprintf_i(line, static_cast<u32>(sizeof(line)), "web session ended for a new page: %u live",
                static_cast<i32>(ws->live));
  messenger_refused(m, MSGLINE_NEWPAGE, line);
  char id[WEB_IDLEN + 1];
  str_copy(id, gone->id, WEB_IDLEN);
  websession_close(m, gone);
  websession_endreplies(m, id);
  return true;
}

// The page skips it and polls again at once; the next one is due a full
// period later.
static void send_keepalive(messenger* m, websession* s, u64 now) {
  s->keepalive = now + WEB_KEEPALIVEMS;
  char to[PREFIXLEN + WEB_IDLEN + 1];
  str_concat2(to, kPrefix, s->id, static_cast<u32>(sizeof(to)));
  message* msg = messenger_newmessage(m, m->mainthread, messenger_hostid(m), to);
  if (msg == nullptr) return;
  msg_setname(msg, "keepalive");
  messenger_sendmessage(m, msg);
}

// A session let go for its queue ends at the timer's step, whatever its
// page does meanwhile. Until its page polls, the page may still be taking
// what the hub sent it, held on the way.
static void renew(messenger* m, websession* s) {
  if (s->ending) return;
  s->heard = messenger_now(m);
  s->expiry = s->heard + (s->polled ? WEB_SESSIONMS : WEB_FIRSTPOLLMS);
}

void websession_heard(messenger* m, const char* id) {
  websession* s = id != nullptr && id[0] != 0 ? websession_find(m, id) : nullptr;
  if (s != nullptr) renew(m, s);
}

// A reply for the session still on its way: a page on a slow link that is
// still loading its script (or taking a frame) has not gone.
static bool replying_for(messenger* m, const websession* s) {
  tcpstate* ts = messenger_tcpmade(m);
  for (u32 i = 0; ts != nullptr && i < ts->conncap; i++) {
    const socketconn* c = ts->conns[i];
    if (c != nullptr && c->state != CONN_FREE && tcpconn_sending(c) && str_equal(c->sessionid, s->id)) return true;
  }
  return false;
}

void websession_timer(messenger* m) {
  webstate* ws = messenger_webmade(m);
  if (ws == nullptr || ws->live == 0) return;
  u64 now = messenger_now(m);
  for (u32 i = 0; i < ws->sessioncap; i++) {
    websession* s = ws->sessions[i];
    if (s == nullptr || !s->inuse) continue;
    if (now > s->expiry && !s->ending && replying_for(m, s)) renew(m, s);
    if (now > s->expiry) {
      websession_close(m, s);
      continue;
    }
    if (now > s->keepalive) send_keepalive(m, s, now);
  }
}

u64 websession_due(messenger* m) {
  webstate* ws = messenger_webmade(m);
  u64 due = MESSENGER_NEVER;
  for (u32 i = 0; ws != nullptr && ws->live != 0 && i < ws->sessioncap; i++) {
    const websession* s = ws->sessions[i];
    if (s == nullptr || !s->inuse) continue;
    // The timer acts once the tick has passed them.
    u64 at = (s->expiry < s->keepalive ? s->expiry : s->keepalive) + 1;
    if (at < due) due = at;
  }
  return due;
}

bool websession_cananswerearly(const socketconn* c) {
  const websession* s = c->session;
  return c->state == CONN_POLL && s != nullptr && s->inuse && s->conn == c && c->block == nullptr &&
         s->queue.count.load(std::memory_order_relaxed) == 0;
}

void websession_answerearly(messenger* m, socketconn* c) {
  c->closeafter = 1;
  send_keepalive(m, c->session, messenger_now(m));
}

void websession_answerpolls(messenger* m, const websession* except) {
  webstate* ws = messenger_webmade(m);
  u64 now = messenger_now(m);
  for (u32 i = 0; ws != nullptr && i < ws->sessioncap; i++) {
    websession* s = ws->sessions[i];
    if (s == nullptr || !s->inuse || s == except || s->conn == nullptr) continue;
    const socketconn* c = s->conn;
    // Only a poll that waits with nothing to send: a queued block answers
    // it anyway, and an empty queue keeps the send-buffer notice silent.
    if (c->state == CONN_POLL && c->block == nullptr && s->queue.count.load(std::memory_order_relaxed) == 0)
      send_keepalive(m, s, now);
  }
}

void websession_attach(messenger* m, websession* s, socketconn* c) {
  if (s->conn != nullptr && s->conn != c) websession_detach(m, s->conn);
  c->session = s;
  s->conn = c;
  c->state = CONN_POLL;
  // The page runs its script: from here on its session lives from poll to
  // poll.
  s->polled = 1;
  renew(m, s);
  websession_poll(m, s);
}

void websession_connstep(messenger* m, socketconn* c) {
  websession* s = c->session;
  if (s == nullptr || !s->inuse) {
    messenger_closesocketconn(m, c);
    return;
  }
  if (c->state == CONN_FRAME) {
    if (s->conn != c) return;
    if (c->block != nullptr) {
      tcpconn_sendmore(m, c);
    } else {
      websession_sendnext(m, s);
    }
    return;
  }
  // Waiting: the session lives while its page polls.
  s->conn = c;
  renew(m, s);
  if (c->block != nullptr || s->queue.count.load(std::memory_order_relaxed) != 0) {
    websession_poll(m, s);
    return;
  }
  // Looks without taking: a closed socket ends the session; bytes the page
  // sends while it waits stay for the next request.
  i32 r = os_socketpeek(c->socket);
  if (r == 0 || r == -1) websession_close(m, s);
}

// The next line of the body into out (at most max characters, CR before LF
// dropped): its length, or -1 when it is longer; -2 at the end of the body.
static i32 next_line(const u8* body, u32 len, u32* pos, char* out, u32 max) {
  if (*pos >= len) return -2;
  u32 e = *pos;
  while (e < len && body[e] != '\n') e++;
  u32 n = e - *pos;
  const u8* line = body + *pos;
  *pos = e + 1;
  if (n != 0 && line[n - 1] == '\r') n--;
  if (n > max) return -1;
  memcpy(out, line, n);
  out[n] = 0;
  return static_cast<i32>(n);
}

static bool name_chars(const char* s) {
  for (const char* p = s; *p != 0; p++)
    if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || *p == '_')) return false;
  return true;
}

// Where a page may send: receivers of this instance, and among the
// sessions only its own.
static bool dest_allowed(const char* dest, const websession* s) {
  if (dest[0] == 0 || str_chr(dest, '.') != nullptr) return false;
  if (!str_startswith(dest, kPrefix)) return true;
  return str_startswith(dest + PREFIXLEN, s->id);
}

static void refuse_post(messenger* m, socketconn* c, const char* why) {
  char line[64];
  str_concat3(line, "webgetmessage refused: ", why, "", static_cast<u32>(sizeof(line)));
  messenger_refused(m, MSGLINE_POST, line);
  messenger_closesocketconn(m, c);
}

void messenger_webgetmessage(messenger* m, socketconn* c, const u8* body, u32 bodylen) {
  websession* s = websession_find(m, c->sessionid);
  if (s == nullptr) {
    messenger_closesocketconn(m, c);
    return;
  }
  char* work = static_cast<char*>(memory_tmalloc(m->mem, 3 * (WEB_POSTLINEMAX + 1)));
  if (work == nullptr) {
    messenger_closesocketconn(m, c);
    return;
  }
  char* sub = work;
  char* dest = work + WEB_POSTLINEMAX + 1;
  char* name = dest + WEB_POSTLINEMAX + 1;
  u32 pos = 0;
  i32 a = next_line(body, bodylen, &pos, sub, WEB_POSTLINEMAX);
  i32 b = a >= 0 ? next_line(body, bodylen, &pos, dest, WEB_POSTLINEMAX) : a;
  i32 n = b >= 0 ? next_line(body, bodylen, &pos, name, WEB_POSTLINEMAX) : b;
  const char* why = nullptr;
  if (a < 0 || b < 0 || n < 0) {
    why = "lines";
  } else if (a > static_cast<i32>(WEB_SUBNAMEMAX) || !name_chars(sub)) {
    why = "sender";
  } else if (!dest_allowed(dest, s)) {
    why = "destination";
  }
  if (why != nullptr) {
    memory_tfree(m->mem, work);
    refuse_post(m, c, why);
    return;
  }
  message* msg = messenger_newmessage(m, m->mainthread, s->rcvid, dest);
  if (msg == nullptr) {
    memory_tfree(m->mem, work);
    messenger_closesocketconn(m, c);
    return;
  }
  msg_setname(msg, name);
  if (sub[0] != 0) {
    char rec[MESSENGER_NAMEMAX + 1];
    str_concat4(rec, kPrefix, s->id, "_", sub, static_cast<u32>(sizeof(rec)));
    char addr[MESSENGER_NAMEMAX * 2 + 2];
    str_concat3(addr, m->hostname, ".", rec, static_cast<u32>(sizeof(addr)));
    msg_setsender(msg, rec);
    msg_setsenderaddr(msg, addr);
    u32 at = 0;
    receiver* r = messenger_findname(m, rec, false, &at);
    if (r != nullptr) {
      msg->senderid = r->id;
      msg->senderidx = at;
    }
  }
  // What the page sends speaks for the session, whatever it names.
  msg->origin = MSG_ORIGIN_SESSION;
  msg->originid = s->number;
  base64 b64;
  base64_init(&b64, m->mem);
  u32 idx = 0;
  for (;;) {
    i32 k = next_line(body, bodylen, &pos, name, WEB_POSTLINEMAX);
    if (k == -2 || k == 0) break;
    if (k < 0) {
      messenger_refused(m, MSGLINE_POST, "webgetmessage: parameter line too long");
      break;
    }
    idx++;
    u32 type = static_cast<u32>(str_atoi(name));
    const char* comma = str_chr(name, ',');
    if (comma != nullptr && type == MSG_INT) {
      msg_addint(msg, static_cast<u32>(str_atoi(comma + 1)));
      continue;
    }
    const char* comma2 = comma != nullptr ? str_chr(comma + 1, ',') : nullptr;
    if (comma2 != nullptr && type == MSG_STRING) {
      // The declared length counts for no more than the text that is there.
      u32 declared = static_cast<u32>(str_atoi(comma + 1));
      u32 present = str_len(comma2 + 1);
      u32 len = declared < present ? declared : present;
      u32 outlen = 0;
      u8* text = base64_decodealloc(&b64, comma2 + 1, len, &outlen);
      if (text == nullptr) {
        msg->incomplete = 1;
        break;
      }
      msg_addstring(msg, reinterpret_cast<const char*>(text));
      memory_tfree(m->mem, text);
      continue;
    }
    char line[64];
    fmt_sprintf_iii(line, static_cast<u32>(sizeof(line)), "error webgetmessage t=%d plen=%d idx=%d!!",
                    static_cast<i32>(type), k, static_cast<i32>(idx));
    messenger_refused(m, MSGLINE_POST, line);
    break;
  }
  base64_clear(&b64);
  memory_tfree(m->mem, work);
  // The request is read; what follows it is the next one.
  u32 used = static_cast<u32>(body - c->req) + bodylen;
  messenger_sendmessage(m, msg);
  if (c->state == CONN_FREE) return;
  tcpconn_consume(c, used);
  strbuf sb;
  strbuf_init(&sb, m->mem);
  strbuf_addstr(&sb,
                "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n"
                "Content-Security-Policy: default-src 'self' 'unsafe-inline' 'unsafe-eval' data: ; "
                "img-src 'self' data: ; \r\nContent-Length: 2\r\nCache-Control: no-cache\r\n"
                "Connection: keep-alive\r\n\r\n");
  if (sb.buf == nullptr) {
    messenger_closesocketconn(m, c);
  } else {
    web_reply(m, c, sb.buf, "ok", 2, CONN_REPLY, TCP_REPLYMS);
  }
  strbuf_free(&sb);
}

void messenger_webdirect(messenger* m, socketconn* c) {
  const char* q = c->query;
  const char* at = str_find(q, "&msg=");
  char cmd[HTTP_LINEMAX + 1];
  cmd[0] = 0;
  if (at != nullptr) {
    at += 5;
    u32 n = 0;
    while (at[n] != 0 && at[n] != '&') n++;
    str_copy(cmd, at, n);
  }
  if (!str_equal(cmd, "getresfile")) {
    char line[HTTP_LINEMAX + 24];
    str_concat3(line, "error webdirect cmd ", cmd, "", static_cast<u32>(sizeof(line)));
    messenger_refused(m, MSGLINE_POST, line);
    messenger_closesocketconn(m, c);
    return;
  }
  const char* p = at + 10;
  const char* c1 = str_chr(p, ',');
  const char* c2 = c1 != nullptr ? str_chr(c1 + 1, ',') : nullptr;
  const char* c3 = c2 != nullptr ? str_chr(c2 + 1, ',') : nullptr;
  if (c3 == nullptr) {
    messenger_closesocketconn(m, c);
    return;
  }
  u32 n = 0;
  while (c2[1 + n] != 0 && c2[1 + n] != '&') n++;
  base64 b64;
  base64_init(&b64, m->mem);
  u32 namelen = 0;
  u8* name = base64_decodealloc(&b64, c2 + 1, n, &namelen);
  base64_clear(&b64);
  if (name == nullptr) {
    messenger_closesocketconn(m, c);
    return;
  }
  u32 index = static_cast<u32>(str_atoi(c3 + 1));
  webstate* ws = messenger_webmade(m);
  u32 len = 0;
  // From the archive's root, by exact name.
  const u8* data = namelen == str_len(reinterpret_cast<const char*>(name))
                       ? resources_get(&ws->res, reinterpret_cast<const char*>(name), &len)
                       : nullptr;
  message* msg = data != nullptr ? messenger_newmessage(m, m->mainthread, messenger_hostid(m), "wsdirect") : nullptr;
  if (msg == nullptr) {
    memory_tfree(m->mem, name);
    messenger_closesocketconn(m, c);
    return;
  }
  msg_setname(msg, "resfile");
  msg_addstring(msg, reinterpret_cast<const char*>(name));
  msg_addint(msg, index);
  msg_addint(msg, 1);
  msg_adddata(msg, data, len);
  memory_tfree(m->mem, name);
  u32 blen = 0;
  u8* block = msg->incomplete ? nullptr : web_framereply(m, msg, 1, &blen);
  messenger_releasemsg(m, m->threads[0].load(std::memory_order_relaxed), msg);
  if (block == nullptr) {
    messenger_closesocketconn(m, c);
    return;
  }
  tcpconn_sendblock(m, c, block, 4, blen, CONN_BLOCK, TCP_SENDMS);
}
