// messenger TCP: the layer record, server and connect slots, the tick, and
// the wait of the main thread on the messenger's sockets.
#include "modules/messenger/messenger_tcp.h"

#include <cstring>

#include "modules/messenger/messenger_modbus.h"
#include "modules/messenger/messenger_web.h"
#include "runtime/dbg.h"
#include "runtime/dns.h"
#include "runtime/fmt.h"
#include "runtime/os/os_net.h"
#include "runtime/os/os_system.h"
#include "runtime/str.h"

u64 tcpconn_now(messenger* m) { return messenger_now(m); }

static void tcp_close(messenger* m) {
  tcpstate* ts = messenger_tcpmade(m);
  if (ts == nullptr) return;
  for (u32 i = 0; i < ts->conncap; i++) {
    socketconn* c = ts->conns[i];
    if (c == nullptr) continue;
    if (c->state != CONN_FREE) messenger_closesocketconn(m, c);
    if (c->req != nullptr) memory_free(m->mem, c->req);
    memory_free(m->mem, c);
  }
  for (u32 i = 0; i < ts->servercount; i++)
    if (ts->servers[i].listening) os_socketclose(ts->servers[i].socket);
  if (ts->conns != nullptr) memory_free(m->mem, ts->conns);
  if (ts->resolver != nullptr) memory_free(m->mem, ts->resolver);
  memory_free(m->mem, ts);
  m->layers.tcp = messengerlayer{};
}

static void tcp_step(messenger* m) { tcplink_serverpoll(m); }

tcpstate* messenger_tcp(messenger* m) {
  tcpstate* ts = messenger_tcpmade(m);
  if (ts != nullptr) return ts;
  // Host links live in the link layer: it has to exist first.
  if (messenger_links(m) == nullptr) return nullptr;
  ts = static_cast<tcpstate*>(memory_allocz(m->mem, static_cast<u32>(sizeof(tcpstate))));
  if (ts == nullptr) return nullptr;
  ts->connmax = TCP_CONNMAX;
  ts->worktail = &ts->work;
  m->layers.tcp = messengerlayer{ts, tcp_step, tcp_close, nullptr};
  return ts;
}

bool messenger_addserver(messenger* m, u32 port, u32 bufsize, u8 localonly) {
  tcpstate* ts = messenger_tcp(m);
  if (ts == nullptr || ts->servercount >= TCP_SLOTS || port == 0 || port > 65535) {
    dbg_printf_i("tcp server %u refused\n", static_cast<i32>(port));
    return false;
  }
  tcpserverslot* s = &ts->servers[ts->servercount++];
  memset(s, 0, sizeof(*s));
  s->port = port;
  s->bufsize = bufsize != 0 ? bufsize : TCP_BUFSIZE;
  s->localonly = localonly;
  return true;
}

bool messenger_addconnect(messenger* m, const char* host, u32 port, u32 bufsize) {
  tcpstate* ts = messenger_tcp(m);
  if (ts == nullptr || ts->connectcount >= TCP_SLOTS || port == 0 || port > 65535 || str_len(host) == 0 ||
      str_len(host) > TCP_HOSTMAX) {
    dbg_printf_si("connect %s:%u refused\n", host != nullptr ? host : "", static_cast<i32>(port));
    return false;
  }
  tcpconnectslot* s = &ts->connects[ts->connectcount++];
  memset(s, 0, sizeof(*s));
  str_copy(s->host, host, TCP_HOSTMAX);
  s->port = port;
  s->bufsize = bufsize != 0 ? bufsize : TCP_BUFSIZE;
  return true;
}

static u32 tcp_links(messenger* m) {
  linkstate* ls = messenger_linksmade(m);
  u32 n = 0;
  for (u32 i = 0; ls != nullptr && i < ls->linkcap; i++) {
    hostlink* l = ls->links[i];
    if (l != nullptr && l->id != 0 && (l->type == LINK_TCPACCEPTED || l->type == LINK_TCPCONNECTED)) n++;
  }
  return n;
}

// An accepted connection that only waits for a request of its own: its
// place may go to a new one.
static bool waiting(const socketconn* c) {
  if (c->type != CONN_ACCEPTEDTYPE) return false;
  switch (c->state) {
    case CONN_ACCEPTED:
    case CONN_CHOOSE:
    case LINKHS_WAITSTEP3:
    case LINKHS_WAITOPENERNAME:
    case CONN_HEAD:
    case CONN_IDLE:
    case CONN_MODBUS: return true;
    default: return false;
  }
}

namespace {

u32 ip_of(const u8 p[4]) {
  return (static_cast<u32>(p[0]) << 24) | (static_cast<u32>(p[1]) << 16) | (static_cast<u32>(p[2]) << 8) | p[3];
}

// The places each address holds, counted over the table when it is full.
struct peercounts {
  struct entry {
    u32 ip;
    u32 n;  // 0: free
  };
  entry slot[2 * TCP_CONNMAX];
  u32 peers;
  // The table holds more slots than a full table has addresses; past them
  // (a table over its bound) the last slot probed stands in.
  entry* find(u32 ip) {
    u32 i = (ip * 2654435761u) % (2 * TCP_CONNMAX);
    for (u32 k = 1; k < 2 * TCP_CONNMAX && slot[i].n != 0 && slot[i].ip != ip; k++) i = (i + 1) % (2 * TCP_CONNMAX);
    return &slot[i];
  }
  u32 count(u32 ip) { return find(ip)->n; }
};

void count_peers(const tcpstate* ts, peercounts* pc) {
  memset(pc, 0, sizeof(*pc));
  for (u32 i = 0; i < ts->conncap; i++) {
    const socketconn* c = ts->conns[i];
    if (c == nullptr || c->state == CONN_FREE || c->type != CONN_ACCEPTEDTYPE) continue;
    peercounts::entry* e = pc->find(ip_of(c->peer));
    if (e->n++ == 0) {
      e->ip = ip_of(c->peer);
      pc->peers++;
    }
  }
}

// How a connection may give its place, best first; VICTIM_NONE: it may not.
// An idle one (tcp_idlest) goes first, whoever holds it. Else, of an
// address over its share: one that only waits, a reply that has stopped, a
// long poll, then a busy one (a request with the application, a
// handshake); a reply its client is still taking never.
enum : u32 { VICTIM_IDLE, VICTIM_SILENT, VICTIM_SERVED, VICTIM_STALLED, VICTIM_POLL, VICTIM_BUSY, VICTIM_NONE };

}  // namespace

static u32 places_used(messenger* m, const tcpstate* ts) {
  u32 used = ts->conncount + tcp_links(m);
  return used > ts->leaving ? used - ts->leaving : 0;
}

// A reply its client has taken nothing of for TCP_STALLMS: a reader that
// never reads holds its place and its reply, so it is no better than a
// silent one.
static bool stalled(const socketconn* c, u64 now) { return tcpconn_sending(c) && now > c->progress + TCP_STALLMS; }

// A reply its client is still taking: a page or a file still loading.
static bool taking(const socketconn* c, u64 now) { return tcpconn_sending(c) && now <= c->progress + TCP_TAKINGMS; }

constexpr u64 TCP_NOTIDLE = ~0ull;

// How long a connection has done nothing its client would miss: it waits
// for a request of its own (an open that never asked, a kept connection or a
// Modbus client between requests), or its client has taken nothing of its
// reply; TCP_NOTIDLE while it is at work (a request with the application, a
// long poll, a reply being taken).
static u64 tcp_idlems(const socketconn* c, u64 now) {
  if (waiting(c)) return now > c->since ? now - c->since : 0;
  if (tcpconn_sending(c) && !websession_cananswerearly(c)) return now > c->progress ? now - c->progress : 0;
  return TCP_NOTIDLE;
}

// The connection that gives way first at a full table, whichever address
// holds it, or NULL: one whose client has gone (its end waits unread) or an
// open that has not sent a whole request for TCP_FIRSTMS since it opened (a
// place holder), then one whose client has neither asked nor taken bytes
// for TCP_QUIETMS; in each the one idle longest, the address holding most
// breaking ties. A request that waits whole in its buffer is in use: the
// hub owes it an answer. Of newip alone when own is set.
static socketconn* tcp_idlest(tcpstate* ts, peercounts* pc, u32 newip, u64 now, bool own) {
  socketconn* best = nullptr;
  u32 bestcls = 2;
  u64 bestidle = 0;
  u32 bestn = 0;
  for (u32 i = 0; i < ts->conncap; i++) {
    socketconn* c = ts->conns[i];
    if (c == nullptr || c->state == CONN_FREE || c->type != CONN_ACCEPTEDTYPE || c->leaving || c->pipelined) continue;
    const u32 ip = ip_of(c->peer);
    if (own && ip != newip) continue;
    const u64 idle = tcp_idlems(c, now);
    if (idle == TCP_NOTIDLE) continue;
    const bool unasked = waiting(c) && !c->served;
    u32 cls = unasked ? (idle >= TCP_FIRSTMS ? 0 : 2) : idle >= TCP_QUIETMS ? 1 : 2;
    // A kept connection between requests whose client has closed its end:
    // gone, however lately it asked.
    if (cls != 0 && waiting(c) && c->served && c->reqlen == 0 && os_socketpeek(c->socket) == 0) cls = 0;
    if (cls == 2) continue;
    const u32 n = pc->count(ip);
    if (cls < bestcls || (cls == bestcls && (idle > bestidle || (idle == bestidle && n > bestn)))) {
      // An open whose first bytes wait unread (its step is still to come)
      // has asked: it is stepped, not closed.
      if (unasked && c->collected == 0 && c->reqlen == 0 && os_socketpeek(c->socket) == 1) {
        c->ready = 1;
        tcpconn_stir(ts, c);
        continue;
      }
      best = c;
      bestcls = cls;
      bestidle = idle;
      bestn = n;
    }
  }
  return best;
}

// The connection whose place a newcomer from newip (0: not known yet: one
// of an address holding none) may take in a full table, or NULL; its class
// in *cls. The idlest place goes first, whichever address holds it
// (tcp_idlest): a connection whose client asked or took bytes within
// TCP_QUIETMS is in use.
// When none is idle, an address holding more than its share of the table
// and more than the newcomer's gives way, but never with a reply its client
// is still taking; a connection of an address within its share is never
// closed for another's. Otherwise the newcomer takes the place of one of
// its own address's that only waits (or, over its share, has stalled or
// long-polls). capped: newip holds the most an address may (TCP_ADDRROOM)
// even of a table with room; it takes its own places only.
static socketconn* find_victim(tcpstate* ts, u32 newip, u64 now, bool capped, u32* cls) {
  peercounts pc;
  count_peers(ts, &pc);
  if (socketconn* idle = tcp_idlest(ts, &pc, newip, now, capped)) {
    *cls = VICTIM_IDLE;
    return idle;
  }
  u32 mine = newip != 0 ? pc.count(newip) : 0;
  u32 most = 0;
  for (u32 i = 0; i < ts->conncap; i++) {
    const socketconn* c = ts->conns[i];
    if (c == nullptr || c->state == CONN_FREE || c->type != CONN_ACCEPTEDTYPE || c->leaving) continue;
    const u32 ip = ip_of(c->peer);
    if (ip != newip && pc.count(ip) > most) most = pc.count(ip);
  }
  u32 peers = pc.peers + (mine == 0 ? 1 : 0);
  u32 share = ts->connmax / (peers != 0 ? peers : 1);
  if (share < TCP_SHAREMIN) share = TCP_SHAREMIN;
  // Past its share, and with it the newcomer's address would hold no more
  // than the other.
  const bool other = !capped && most > mine + 1 && most > share;
  socketconn* best = nullptr;
  u32 bestcls = VICTIM_NONE;
  for (u32 i = 0; i < ts->conncap; i++) {
    socketconn* c = ts->conns[i];
    if (c == nullptr || c->state == CONN_FREE || c->type != CONN_ACCEPTEDTYPE || c->leaving) continue;
    const u32 ip = ip_of(c->peer);
    const u32 n = pc.count(ip);
    if (other ? ip == newip || n != most : ip != newip) continue;
    const bool over = other || capped || n + 1 > share;
    u32 k = VICTIM_NONE;
    if (waiting(c)) {
      k = !c->served ? VICTIM_SILENT : over ? VICTIM_SERVED : VICTIM_NONE;
    } else if (over && stalled(c, now)) {
      k = VICTIM_STALLED;
    } else if (over && websession_cananswerearly(c)) {
      k = VICTIM_POLL;
    } else if (other && !taking(c, now)) {
      k = VICTIM_BUSY;
    }
    if (k == VICTIM_NONE) continue;
    // The best class, then the longest wait.
    if (best == nullptr || k < bestcls || (k == bestcls && c->since < best->since)) {
      best = c;
      bestcls = k;
    }
  }
  *cls = bestcls;
  return best;
}

// Gives the victim's place to a newcomer: closed, or a poll answered early
// (it keeps its place until its reply is out, and is no longer counted).
static void give_place(messenger* m, tcpstate* ts, socketconn* victim, u32 cls) {
  if (cls == VICTIM_POLL) {
    victim->leaving = 1;
    ts->leaving++;
    websession_answerearly(m, victim);
  } else {
    messenger_closesocketconn(m, victim);
  }
  u32 n = 0;
  if (messenger_linedue(m, MSGLINE_EVICTED, &n))
    dbg_printf_i("tcp: %u waiting connections gave their place to new ones\n", static_cast<i32>(n));
}

// The places ip holds.
static u32 places_of(const tcpstate* ts, u32 ip) {
  u32 n = 0;
  for (u32 i = 0; i < ts->conncap; i++) {
    const socketconn* c = ts->conns[i];
    n += c != nullptr && c->state != CONN_FREE && c->type == CONN_ACCEPTEDTYPE && ip_of(c->peer) == ip;
  }
  return n;
}

// Room for one more connection (from peer, when accepted): true when there
// is a free place or one was made.
static bool make_room(messenger* m, tcpstate* ts, u32 type, u32 slot, const u8 peer[4]) {
  const u32 ip = type == CONN_ACCEPTEDTYPE ? ip_of(peer) : 0;
  // A server of every network keeps room for other addresses: where every
  // client is this computer's one address that would only waste places.
  bool capped = ip != 0 && slot < ts->servercount && !ts->servers[slot].localonly &&
                places_of(ts, ip) >= ts->connmax - ts->connmax / TCP_ADDRROOM;
  if (!capped && places_used(m, ts) < ts->connmax) return true;
  u32 cls = VICTIM_NONE;
  socketconn* victim = find_victim(ts, ip, messenger_now(m), capped, &cls);
  if (victim == nullptr && capped) {
    u32 n = 0;
    if (messenger_linedue(m, MSGLINE_ADDRESS, &n))
      dbg_printf_iiiiii(
          "tcp connection from %d.%d.%d.%d refused: it holds %u places (%u refused since the last line)\n", peer[0],
          peer[1], peer[2], peer[3], static_cast<i32>(places_of(ts, ip)), static_cast<i32>(n));
    return false;
  }
  if (victim == nullptr) {
    u32 n = 0;
    if (messenger_linedue(m, MSGLINE_FULL, &n))
      dbg_printf_iiiiii("tcp connection from %d.%d.%d.%d refused: %u in use (%u refused since the last line)\n",
                        peer[0], peer[1], peer[2], peer[3], static_cast<i32>(places_used(m, ts)), static_cast<i32>(n));
    return false;
  }
  give_place(m, ts, victim, cls);
  return true;
}

// The link table is shared as the connection table is: the links accepted
// from each address are counted when it is full.
static u32 count_links(messenger* m, peercounts* pc) {
  memset(pc, 0, sizeof(*pc));
  linkstate* ls = messenger_linksmade(m);
  u32 n = 0;
  for (u32 i = 0; ls != nullptr && i < ls->linkcap; i++) {
    const hostlink* l = ls->links[i];
    if (l == nullptr || l->id == 0 || l->type != LINK_TCPACCEPTED) continue;
    n++;
    peercounts::entry* e = pc->find(l->ip);
    if (e->n++ == 0) {
      e->ip = l->ip;
      pc->peers++;
    }
  }
  return n;
}

// The links ip asked for lately, counted (add) or looked up; NULL when it
// asked for none. A new address takes the entry of the one that asked least.
static tcplinktries* link_tries(tcpstate* ts, u32 ip, u64 now, bool add) {
  tcplinktries* found = nullptr;
  tcplinktries* least = &ts->tries[0];
  for (tcplinktries& t : ts->tries) {
    if (t.tries != 0 && now >= t.stamp + TCP_LINKTRIESMS) {
      const u64 halvings = (now - t.stamp) / TCP_LINKTRIESMS;
      t.tries = halvings >= 32 ? 0 : t.tries >> halvings;
      t.stamp += halvings * TCP_LINKTRIESMS;
    }
    if (t.tries != 0 && t.ip == ip) found = &t;
    if (t.tries < least->tries) least = &t;
  }
  if (found != nullptr || !add) return found;
  *least = tcplinktries{ip, 0, now};
  return least;
}

static u32 tries_of(tcpstate* ts, u32 ip, u64 now) {
  const tcplinktries* t = link_tries(ts, ip, now, false);
  return t != nullptr ? t->tries : 0;
}

// Worse places the link of ip that made more links lately, then the one
// holding more of the memory budget.
static bool worse(tcpstate* ts, messenger* m, u32 ip, u64 now, u32 thantries, u32 thanheld, u32* tries, u32* held) {
  *tries = tries_of(ts, ip, now);
  *held = messenger_budgetkept(m, ip);
  return *tries > thantries || (*tries == thantries && *held > thanheld);
}

bool tcp_linkroom(messenger* m, const u8 peer[4]) {
  tcpstate* ts = messenger_tcpmade(m);
  if (ts == nullptr) return false;
  const u32 ip = ip_of(peer);
  const u64 now = messenger_now(m);
  // Every try counts, refused or not: an address whose links are refused
  // and that tries again and again is one that keeps coming back, and would
  // otherwise look like a newcomer that the link of an address that came
  // once, taking its answers, gives way to.
  link_tries(ts, ip, now, true)->tries++;
  u32 links = 0;
  for (u32 i = 0; i < ts->servercount; i++) links += ts->servers[i].accepted;
  if (links < TCP_LINKMAX) return true;
  peercounts pc;
  count_links(m, &pc);
  const u32 mine = pc.count(ip);
  const u32 peers = pc.peers + (mine == 0 ? 1 : 0);
  u32 share = TCP_LINKMAX / (peers != 0 ? peers : 1);
  if (share == 0) share = 1;
  hostlink* victim = nullptr;
  u32 victimn = 0;
  // Where no address holds more than its share: the link of the address
  // that made most links lately, then of the one holding most of the
  // budget, when that is more than this address. The newcomer's own try
  // counts: an address that keeps linking again is otherwise even with a
  // link that came once and stays, and the latter, holding its normal
  // traffic, gave way to it.
  hostlink* worst = nullptr;
  u32 worsttries = tries_of(ts, ip, now);
  u32 worstheld = messenger_budgetkept(m, ip);
  linkstate* ls = messenger_linksmade(m);
  for (u32 i = 0; mine + 1 <= share && ls != nullptr && i < ls->linkcap; i++) {
    hostlink* l = ls->links[i];
    if (l == nullptr || l->id == 0 || l->type != LINK_TCPACCEPTED) continue;
    u32 tries = 0, held = 0;
    if (worse(ts, m, l->ip, now, worsttries, worstheld, &tries, &held) ||
        (worst != nullptr && tries == worsttries && held == worstheld && l->heard < worst->heard)) {
      worst = l;
      worsttries = tries;
      worstheld = held;
    }
    u32 n = pc.count(l->ip);
    if (n <= share) continue;
    // The address holding most, then the link heard from least lately.
    if (victim == nullptr || n > victimn || (n == victimn && l->heard < victim->heard)) {
      victim = l;
      victimn = n;
    }
  }
  if (victim == nullptr) victim = worst;
  if (victim == nullptr) {
    u32 n = 0;
    if (messenger_linedue(m, MSGLINE_LINK, &n)) {
      char line[96];
      fmt_sprintf(line, static_cast<u32>(sizeof(line)), "tcp link from %d.%d.%d.%d refused: %u links",
                  static_cast<i32>(peer[0]), static_cast<i32>(peer[1]), static_cast<i32>(peer[2]),
                  static_cast<i32>(peer[3]), static_cast<i32>(links));
      messenger_refusedline(line, n);
    }
    return false;
  }
  char line[DBG_LINESIZE];
  fmt_sprintf_s(line, static_cast<u32>(sizeof(line)),
                "tcp link %s ended: its place went to a link from another address", victim->peername);
  messenger_refused(m, MSGLINE_PLACE, line);
  messenger_linkend(m, victim);
  return true;
}

void tcp_relinked(messenger* m, const u8 peer[4], const char* name) {
  linkstate* ls = messenger_linksmade(m);
  const u32 ip = ip_of(peer);
  char cut[LINK_PEERNAMEMAX + 1];
  str_copy(cut, name, LINK_PEERNAMEMAX);
  // Ending a link tells receivers, whose commands may change the table:
  // it is read anew each turn.
  for (u32 i = 0; ls != nullptr && i < ls->linkcap; i++) {
    hostlink* l = ls->links[i];
    if (l == nullptr || l->id == 0 || l->type != LINK_TCPACCEPTED || l->ip != ip || !str_equal(l->peername, cut))
      continue;
    char line[DBG_LINESIZE];
    fmt_sprintf_s(line, static_cast<u32>(sizeof(line)), "tcp link %s ended: its peer linked again", l->peername);
    messenger_refused(m, MSGLINE_RELINK, line);
    messenger_linkend(m, l);
  }
}

// Whether a newcomer could have a place now: a free one, or one that can be
// made for an address that holds none yet. Where one address holds every
// place (a loopback server: every local client is one address) the
// newcomer is that address's, and waits in the listen backlog while none of
// its own places can be given.
static bool can_place(messenger* m, tcpstate* ts) {
  if (places_used(m, ts) < ts->connmax) return true;
  u32 only = 0;
  bool one = true;
  for (u32 i = 0; i < ts->conncap && one; i++) {
    const socketconn* c = ts->conns[i];
    if (c == nullptr || c->state == CONN_FREE || c->type != CONN_ACCEPTEDTYPE) continue;
    if (only != 0 && ip_of(c->peer) != only) one = false;
    only = ip_of(c->peer);
  }
  u32 cls = VICTIM_NONE;
  return find_victim(ts, one ? only : 0, messenger_now(m), false, &cls) != nullptr;
}

socketconn* messenger_addsocketconn(messenger* m, i64 socket, u32 type, u32 slot, const u8 peer[4]) {
  tcpstate* ts = messenger_tcp(m);
  if (ts == nullptr || !make_room(m, ts, type, slot, peer)) return nullptr;
  socketconn* c = nullptr;
  u32 at = 0;
  for (u32 i = 0; i < ts->conncap && c == nullptr; i++)
    if (ts->conns[i] != nullptr && ts->conns[i]->state == CONN_FREE) c = ts->conns[at = i];
  if (c == nullptr) {
    c = static_cast<socketconn*>(memory_allocz(m->mem, static_cast<u32>(sizeof(socketconn))));
    if (c == nullptr || !module_freeslot(m->mem, &ts->conns, &ts->conncap, MESSENGER_TABLESTEP, &at)) {
      if (c != nullptr) memory_free(m->mem, c);
      dbg_println("tcp connection refused: no memory");
      return nullptr;
    }
    ts->conns[at] = c;
  } else {
    // A request buffer not given back yet serves the next connection; a
    // record still on the tick's list stays where it is on it.
    u8* req = c->req;
    const u8 listed = c->listed;
    socketconn* next = c->worknext;
    memset(c, 0, sizeof(*c));
    c->req = req;
    c->listed = listed;
    c->worknext = next;
  }
  c->at = at;
  c->socket = socket;
  c->type = type;
  c->index = slot;
  c->since = messenger_now(m);
  memcpy(c->peer, peer, 4);
  if (type == CONN_ACCEPTEDTYPE) {
    c->state = CONN_ACCEPTED;
    c->hs.state = LINKHS_ACCEPTED;
    c->port = ts->servers[slot].port;
  } else {
    c->state = CONN_OPENED;
    c->hs.state = LINKHS_OPENED;
    // A connect that never completes must not hold its slot for ever.
    c->hs.deadline = messenger_now(m) + TCP_STEPMS;
  }
  ts->conncount++;
  tcpconn_stir(ts, c);
  return c;
}

void messenger_closesocketconn(messenger* m, socketconn* c) {
  tcpstate* ts = messenger_tcpmade(m);
  if (c->state == CONN_FREE) return;
  web_connended(m, c);
  if (c->type == CONN_CONNECTEDTYPE && ts != nullptr && c->index < ts->connectcount) {
    // The slot dials again after its pause.
    tcpconnectslot* s = &ts->connects[c->index];
    s->active = 0;
    s->failures++;
    s->nexttry = messenger_now(m) + link_retrydelay(s->failures);
  }
  if (c->leaving && ts != nullptr && ts->leaving != 0) ts->leaving--;
  c->leaving = 0;
  os_socketclose(c->socket);
  c->socket = 0;
  if (c->block != nullptr) memory_free(m->mem, c->block);
  c->block = nullptr;
  c->blockoff = c->blocklen = 0;
  tcpshared_release(m, c->body);
  c->body = nullptr;
  c->bodyoff = 0;
  c->reqlen = 0;
  c->state = CONN_FREE;
  if (ts != nullptr && ts->conncount != 0) ts->conncount--;
  if (ts != nullptr && c->req != nullptr) ts->idlebufs = 1;
}

// The request buffers of closed connections go back at the end of a tick
// (not at the close: the step that closed one may still read it), so that
// a crowd of connections leaves only their records behind.
static void release_idlebufs(messenger* m, tcpstate* ts) {
  ts->idlebufs = 0;
  for (u32 i = 0; i < ts->conncap; i++) {
    socketconn* c = ts->conns[i];
    if (c == nullptr || c->state != CONN_FREE || c->req == nullptr) continue;
    memory_free(m->mem, c->req);
    c->req = nullptr;
  }
}

hostlink* tcplink_register(messenger* m, i64 socket, u32 type, u32 slot, const char* peer, u32 ip) {
  tcpstate* ts = messenger_tcp(m);
  hostlink* l = messenger_addhostlink(m, static_cast<u64>(socket), type, slot, peer, nullptr, ip);
  if (l == nullptr) {
    os_socketclose(socket);
    if (type == CONN_CONNECTEDTYPE && slot < ts->connectcount) {
      ts->connects[slot].active = 0;
      ts->connects[slot].nexttry = messenger_now(m) + TCP_CONNECTMS;
    }
    return nullptr;
  }
  if (type == CONN_ACCEPTEDTYPE && slot < ts->servercount) ts->servers[slot].accepted++;
  if (type == CONN_CONNECTEDTYPE && slot < ts->connectcount) ts->connects[slot].failures = 0;
  messenger_tcpinfoall(m);
  return l;
}

void messenger_tcplinkended(messenger* m, u32 type, u32 index) {
  tcpstate* ts = messenger_tcpmade(m);
  if (ts == nullptr) return;
  if (type == LINK_TCPACCEPTED && index < ts->servercount && ts->servers[index].accepted != 0)
    ts->servers[index].accepted--;
  if (type == LINK_TCPCONNECTED && index < ts->connectcount) {
    ts->connects[index].active = 0;
    ts->connects[index].nexttry = messenger_now(m) + link_retrydelay(0);
  }
  messenger_tcpinfoall(m);
}

void messenger_tcprec(messenger* m, hostlink* l) { messenger_socketrec(m, l); }

// Another user's loop of connections would write a line each.
static void user_refused(messenger* m, u32 uid) {
  u32 n = 0;
  if (!messenger_linedue(m, MSGLINE_USER, &n)) return;
  char line[96];
  fmt_sprintf_i(line, static_cast<u32>(sizeof(line)),
                "tcp connection of user %u refused: this server is for this user only", static_cast<i32>(uid));
  messenger_refusedline(line, n);
}

// "This computer only" is this user's: another account on the computer
// reaches the loopback port too, and would drive the lamps as the user.
static bool tcp_fromthisuser(messenger* m, i64 h) {
  u32 uid = 0;
  i32 mine = os_socketpeerisuser(h, &uid);
  if (mine == 1) return true;
  if (mine == 0)
    user_refused(m, uid);
  else
    messenger_refused(m, MSGLINE_UNTOLD, "tcp connection refused: its user cannot be told");
  return false;
}

static void listen_and_accept(messenger* m, tcpstate* ts, u64 now) {
  for (u32 i = 0; i < ts->servercount; i++) {
    tcpserverslot* s = &ts->servers[i];
    if (s->listening || now < s->retry) continue;
    s->retry = now + TCP_LISTENRETRYMS;
    i64 h = os_socketlisten(s->port, s->bufsize, s->localonly);
    if (h < 1) {
      // Said once per reason, not at every retry; the settings page shows it.
      u32 why = h == OS_LISTENINUSE ? TCPFAIL_INUSE : h == OS_LISTENREFUSED ? TCPFAIL_REFUSED : TCPFAIL_OTHER;
      if (why != s->failure) {
        static const char* const kWhy[] = {"", "is in use", "is refused (a port below 1024 needs rights)",
                                           "cannot be opened"};
        dbg_printf_is("tcp server: port %d %s, trying again every 10 s\n", static_cast<i32>(s->port), kWhy[why]);
        s->failure = why;
        messenger_tcpinfoall(m);
      }
      continue;
    }
    s->socket = h;
    s->listening = 1;
    if (s->failure != TCPFAIL_NONE) dbg_printf_i("tcp server: listening on port %d\n", static_cast<i32>(s->port));
    s->failure = TCPFAIL_NONE;
    messenger_tcpinfoall(m);
  }
  // No place to be had: newcomers wait in the listen backlog (the sleep
  // stops watching the listeners) until one is.
  const bool wasfull = ts->full;
  ts->full = !can_place(m, ts);
  for (u32 i = 0; i < ts->servercount && !ts->full; i++) {
    tcpserverslot* s = &ts->servers[i];
    // Where the main thread's sleep watches the listener it tells when a
    // client waits: no accept is tried in vain.
    if (!s->listening || (ts->watched && !s->ready && !wasfull)) continue;
    s->ready = 0;
    for (u32 k = 0; k < TCP_ACCEPTS && ts->servers[i].listening; k++) {
      if (!can_place(m, ts)) {
        ts->full = 1;
        s->ready = 1;
        break;
      }
      u8 peer[4] = {0, 0, 0, 0};
      i64 h = os_socketaccept(ts->servers[i].socket, peer);
      if (h < 1) break;
      // More may wait behind the tick's share.
      if (k + 1 == TCP_ACCEPTS) s->ready = 1;
      bool loopback = peer[0] == 127 && peer[1] == 0 && peer[2] == 0 && peer[3] == 1;
      if ((ts->servers[i].localonly && (!loopback || !tcp_fromthisuser(m, h))) ||
          messenger_addsocketconn(m, h, CONN_ACCEPTEDTYPE, i, peer) == nullptr)
        os_socketclose(h);
    }
  }
}

static void dial(messenger* m, tcpstate* ts, u64 now) {
  for (u32 i = 0; i < ts->connectcount; i++) {
    tcpconnectslot* s = &ts->connects[i];
    if (s->active || now < s->nexttry) continue;
    s->nexttry = now + TCP_CONNECTMS;
    if (ts->resolver == nullptr) {
      ts->resolver = static_cast<dns*>(memory_allocz(m->mem, static_cast<u32>(sizeof(dns))));
      if (ts->resolver == nullptr) return;
      dns_init(ts->resolver, m->mem, m->clock);
    }
    u8 ip[4];
    // 0.0.0.0 (what an empty or garbage dotted name gives) would reach
    // this computer: it is no address to dial.
    if (!dns_resolve(ts->resolver, s->host, ip) || ip[0] == 0) {
      s->failures++;
      continue;
    }
    i64 h = os_socketconnect(ip[0], ip[1], ip[2], ip[3], s->port, 0, s->bufsize);
    if (h < 1) continue;
    if (messenger_addsocketconn(m, h, CONN_CONNECTEDTYPE, i, ip) == nullptr) {
      os_socketclose(h);
      continue;
    }
    s->active = 1;
  }
}

// An accepted link is held only while its peer speaks: silent links would
// otherwise keep every link's place for good. A link this instance dialled
// says something when it has been quiet a while: a numbered message to the
// peer's "host", which reads it and does nothing.
static void link_keep(messenger* m, hostlink* l, u64 now) {
  if (l->type == LINK_TCPACCEPTED && now > l->heard + TCP_IDLEMS) {
    dbg_printf_si("tcp link %s ended: silent for %u s\n", l->peername, static_cast<i32>(TCP_IDLEMS / 1000));
    messenger_linkend(m, l);
    return;
  }
  if (l->type != LINK_TCPCONNECTED || now < l->said + TCP_LINKKEEPMS) return;
  l->said = now;
  char to[LINK_PEERNAMEMAX + 8];
  str_concat2(to, l->peername, ".host", static_cast<u32>(sizeof(to)));
  message* msg = messenger_newmessage(m, m->mainthread, messenger_hostid(m), to);
  if (msg == nullptr) return;
  msg_setnumber(msg, 0);
  messenger_sendmessage(m, msg);
}

void tcplink_serverpoll(messenger* m) {
  tcpstate* ts = messenger_tcpmade(m);
  if (ts == nullptr || ts->busy) return;
  u64 now = messenger_now(m);
  if (now < ts->nexttick && !ts->woken) return;
  ts->nexttick = now + TCP_TICKMS;
  ts->woken = 0;
  ts->busy = 1;
  listen_and_accept(m, ts, now);
  if (now >= ts->nextconnect) {
    ts->nextconnect = now + TCP_TICKMS;
    dial(m, ts, now);
  }
  if (ts->conncount != 0) tcplink_cycle(m);
  linkstate* ls = messenger_linksmade(m);
  // Receiving may end links and add others: the table is read anew each turn.
  for (u32 i = 0; ls != nullptr && i < ls->linkcap; i++) {
    hostlink* l = ls->links[i];
    if (l == nullptr || l->id == 0 || (l->type != LINK_TCPACCEPTED && l->type != LINK_TCPCONNECTED)) continue;
    messenger_tcprec(m, l);
    if (l->id != 0) link_keep(m, l, now);
  }
  if (ts->idlebufs) release_idlebufs(m, ts);
  ts->busy = 0;
}

void messenger_stopservers(messenger* m) {
  tcpstate* ts = messenger_tcpmade(m);
  if (ts == nullptr) return;
  linkstate* ls = messenger_linksmade(m);
  for (u32 i = 0; ls != nullptr && i < ls->linkcap; i++) {
    hostlink* l = ls->links[i];
    if (l != nullptr && l->id != 0 && l->type == LINK_TCPACCEPTED) messenger_linkend(m, l);
  }
  for (u32 i = 0; i < ts->servercount; i++)
    if (ts->servers[i].listening) os_socketclose(ts->servers[i].socket);
  ts->servercount = 0;
  messenger_tcpinfoall(m);
}

void messenger_tcpdisconnectall(messenger* m) {
  tcpstate* ts = messenger_tcpmade(m);
  if (ts == nullptr) return;
  for (u32 i = 0; i < ts->conncap; i++) {
    socketconn* c = ts->conns[i];
    if (c != nullptr && c->state != CONN_FREE && c->type == CONN_CONNECTEDTYPE) messenger_closesocketconn(m, c);
  }
  ts->connectcount = 0;
}

void messenger_tcpinfo(messenger* m, receiver* r) {
  tcpstate* ts = messenger_tcpmade(m);
  char to[MESSENGER_NAMEMAX + 1];
  str_copy(to, r->name, MESSENGER_NAMEMAX);
  message* msg = messenger_newmessage(m, m->mainthread, messenger_hostid(m), to);
  if (msg == nullptr) return;
  msg_setname(msg, "tcpinfo");
  u32 n = 0;
  for (u32 i = 0; ts != nullptr && i < ts->servercount; i++) n += ts->servers[i].listening;
  msg_addint(msg, n);
  for (u32 i = 0; ts != nullptr && i < ts->servercount; i++) {
    const tcpserverslot* s = &ts->servers[i];
    if (!s->listening) continue;
    msg_addint(msg, s->port);
    msg_addint(msg, s->localonly);
    msg_addint(msg, s->accepted);
  }
  // Then the servers that do not listen and why, so that a settings page
  // can say more than "off".
  u32 failed = 0;
  for (u32 i = 0; ts != nullptr && i < ts->servercount; i++)
    failed += !ts->servers[i].listening && ts->servers[i].failure;
  msg_addint(msg, failed);
  for (u32 i = 0; ts != nullptr && i < ts->servercount; i++) {
    const tcpserverslot* s = &ts->servers[i];
    if (s->listening || s->failure == TCPFAIL_NONE) continue;
    msg_addint(msg, s->port);
    msg_addint(msg, s->failure);
  }
  messenger_sendmessage(m, msg);
}

void messenger_tcpinfoall(messenger* m) {
  threadctx* mc = m->threads[0].load(std::memory_order_relaxed);
  // Sending may add receivers and move the table: read it anew each time.
  for (u32 i = 0; i < mc->capacity; i++) {
    receiver* r = mc->receivers[i];
    if (r != nullptr && r->id != 0 && (r->flags & RCV_TCPINFO)) messenger_tcpinfo(m, r);
  }
}

u64 tcplink_due(messenger* m) {
  tcpstate* ts = messenger_tcpmade(m);
  u64 due = MESSENGER_NEVER;
  if (ts == nullptr) return due;
  // Connections and links are stepped at the tick's pace: their states
  // have deadlines and sends of their own.
  if (ts->conncount != 0 || tcp_links(m) != 0) due = ts->nexttick;
  for (u32 i = 0; i < ts->servercount; i++) {
    const tcpserverslot* s = &ts->servers[i];
    u64 at = !s->listening ? s->retry : s->ready ? ts->nexttick : MESSENGER_NEVER;
    if (at < due) due = at;
  }
  for (u32 i = 0; i < ts->connectcount; i++) {
    const tcpconnectslot* s = &ts->connects[i];
    if (s->active) continue;
    u64 at = s->nexttry > ts->nextconnect ? s->nexttry : ts->nextconnect;
    if (at < due) due = at;
  }
  return due;
}
