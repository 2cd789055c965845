// messenger TCP: one step of every connection, the choice of protocol from
// the first bytes, the handshake on TCP and sending replies.
#include <cstring>

#include "modules/messenger/messenger_modbus.h"
#include "modules/messenger/messenger_tcp.h"
#include "modules/messenger/messenger_web.h"
#include "runtime/dbg.h"
#include "runtime/os/os_net.h"
#include "runtime/str.h"

bool tcpconn_newrequest(messenger* m, socketconn* c) {
  if (c->req == nullptr) {
    c->req = static_cast<u8*>(memory_alloc(m->mem, TCP_REQBUF + 1));
    if (c->req == nullptr) {
      messenger_closesocketconn(m, c);
      return false;
    }
    c->reqlen = 0;
  }
  u64 now = messenger_now(m);
  c->req[c->reqlen] = 0;
  c->state = CONN_IDLE;
  c->since = now;
  c->hs.deadline = now + TCP_IDLEMS;
  c->headdeadline = 0;
  if (c->reqlen != 0) {
    // A request sent ahead is looked at in the next tick, which comes at
    // once: the socket may have nothing more to wake it.
    c->headdeadline = now + TCP_STEPMS;
    c->pipelined = 1;
    tcpstate* ts = messenger_tcpmade(m);
    if (ts != nullptr) ts->woken = 1;
  }
  return true;
}

void tcpconn_consume(socketconn* c, u32 used) {
  if (c->req == nullptr) return;
  u32 rest = used < c->reqlen ? c->reqlen - used : 0;
  if (rest != 0) memmove(c->req, c->req + used, rest);
  c->reqlen = rest;
  c->req[rest] = 0;
}

tcpshared* tcpshared_new(messenger* m, const u8* data, u32 len) {
  tcpshared* s = static_cast<tcpshared*>(memory_alloc(m->mem, static_cast<u32>(sizeof(tcpshared)) + len));
  if (s == nullptr) return nullptr;
  s->refs = 1;
  s->len = len;
  if (len != 0) memcpy(s + 1, data, len);
  return s;
}

void tcpshared_release(messenger* m, tcpshared* s) {
  if (s != nullptr && --s->refs == 0) memory_free(m->mem, s);
}

// Sends from data[*off] to len; 1 all out, 0 more to send, -1 failed.
static i32 send_part(messenger* m, socketconn* c, const u8* data, u32* off, u32 len) {
  while (*off < len) {
    i32 w = os_socketsend(c->socket, data + *off, len - *off);
    if (w == -2) return 0;
    if (w < 0) return -1;
    *off += static_cast<u32>(w);
    if (w > 0) c->progress = messenger_now(m);
  }
  return 1;
}

i32 tcpconn_send(messenger* m, socketconn* c) {
  i32 r = send_part(m, c, c->block, &c->blockoff, c->blocklen);
  if (r == 1 && c->body != nullptr) r = send_part(m, c, tcpshared_bytes(c->body), &c->bodyoff, c->bodyend);
  if (r < 0) {
    messenger_closesocketconn(m, c);
    return -1;
  }
  if (r == 0) return 0;
  memory_free(m->mem, c->block);
  c->block = nullptr;
  c->blockoff = c->blocklen = 0;
  tcpshared_release(m, c->body);
  c->body = nullptr;
  c->bodyoff = 0;
  return 1;
}

// After a reply is out: the next request, or the end.
static void reply_done(messenger* m, socketconn* c) {
  u32 state = c->state;
  c->served = 1;
  if (state == CONN_FRAME) websession_detach(m, c);
  if (c->closeafter || (state == CONN_REPLY && !c->keepalive)) {
    messenger_closesocketconn(m, c);
    return;
  }
  tcpconn_newrequest(m, c);
}

bool tcpconn_sendmore(messenger* m, socketconn* c) {
  i32 r = tcpconn_send(m, c);
  if (r <= 0) return false;
  reply_done(m, c);
  return true;
}

// A reply queued from outside the tick (an answer of the application, a
// session's block) is stepped until it is out.
static void stir(messenger* m, socketconn* c) {
  tcpstate* ts = messenger_tcpmade(m);
  if (ts != nullptr) tcpconn_stir(ts, c);
}

// A reply after which the connection closes says so: its head's
// "Connection: keep-alive" becomes "Connection: close" (a new block; NULL
// when memory is refused).
static u8* say_close(messenger* m, u8* block, u32 off, u32* len) {
  static const char kKeep[] = "\r\nConnection: keep-alive\r\n";
  static const char kClose[] = "\r\nConnection: close\r\n";
  const u32 keepn = sizeof(kKeep) - 1;
  const u32 closen = sizeof(kClose) - 1;
  u32 at = 0;
  bool found = false;
  for (u32 i = off; i + keepn <= *len && !found; i++) {
    if (block[i] == '\r' && i + 3 < *len && memcmp(block + i, "\r\n\r\n", 4) == 0) break;  // end of the head
    if (memcmp(block + i, kKeep, keepn) == 0) {
      at = i;
      found = true;
    }
  }
  if (!found) return block;
  u32 n = *len - keepn + closen;
  u8* out = static_cast<u8*>(memory_alloc(m->mem, n));
  if (out != nullptr) {
    memcpy(out, block, at);
    memcpy(out + at, kClose, closen);
    memcpy(out + at + closen, block + at + keepn, *len - at - keepn);
    *len = n;
  }
  memory_free(m->mem, block);
  return out;
}

void tcpconn_sendblock(messenger* m, socketconn* c, u8* block, u32 off, u32 len, u32 state, u32 ms) {
  if (c->closeafter && block != nullptr) {
    block = say_close(m, block, off, &len);
    if (block == nullptr) {
      messenger_closesocketconn(m, c);
      return;
    }
  }
  if (c->block != nullptr) memory_free(m->mem, c->block);
  tcpshared_release(m, c->body);
  c->body = nullptr;
  c->bodyoff = 0;
  c->block = block;
  c->blocklen = len;
  c->blockoff = off;
  c->state = state;
  c->hs.deadline = messenger_now(m) + ms;
  c->progress = messenger_now(m);
  stir(m, c);
  tcpconn_sendmore(m, c);
}

void tcpconn_sendshared(messenger* m, socketconn* c, u8* block, u32 len, tcpshared* body, u32 state, u32 ms) {
  tcpconn_sendsharedpart(m, c, block, len, body, 0, body != nullptr ? body->len : 0, state, ms);
}

void tcpconn_sendsharedpart(messenger* m, socketconn* c, u8* block, u32 len, tcpshared* body, u32 from, u32 end,
                            u32 state, u32 ms) {
  // The block goes first: it may be replaced (say_close) or the connection
  // closed before the body is taken.
  if (body != nullptr) body->refs++;
  tcpshared* held = body;
  if (c->closeafter && block != nullptr) {
    block = say_close(m, block, 0, &len);
    if (block == nullptr) {
      tcpshared_release(m, held);
      messenger_closesocketconn(m, c);
      return;
    }
  }
  if (c->block != nullptr) memory_free(m->mem, c->block);
  tcpshared_release(m, c->body);
  c->block = block;
  c->blocklen = len;
  c->blockoff = 0;
  c->body = held;
  // Never past the body, whatever the caller asks.
  c->bodyend = held != nullptr && end <= held->len ? end : held != nullptr ? held->len : 0;
  c->bodyoff = from < c->bodyend ? from : c->bodyend;
  c->state = state;
  c->hs.deadline = messenger_now(m) + ms;
  c->progress = messenger_now(m);
  stir(m, c);
  tcpconn_sendmore(m, c);
}

static void fail(messenger* m, socketconn* c) { messenger_closesocketconn(m, c); }

enum : u32 { PICK_WAIT, PICK_LINK, PICK_HTTP, PICK_MODBUS, PICK_NONE };

// The protocol of the n first bytes, as soon as they allow only one: a
// link's first step needs all TCP_FIRSTBYTES, a request's method is known
// with its blank, a Modbus header by its protocol id. So a short request
// ("GET /\n\n") is answered at once instead of waiting for bytes that
// never come.
static u32 pick(messenger* m, const u8* b, u32 n) {
  static const u8 kMagic[3] = {'v', 'x', '3'};
  bool link = n < 10 || b[9] == 1;
  for (u32 i = 0; i < 3 && i < n; i++) link = link && b[i] == kMagic[i];
  if (link) return n >= TCP_FIRSTBYTES ? PICK_LINK : PICK_WAIT;
  webstate* ws = messenger_webmade(m);
  bool full = false;
  // Any method: one the server does not take is answered (405).
  if (ws != nullptr && ws->roots[0].inuse && http_methodcould(b, n, &full)) return full ? PICK_HTTP : PICK_WAIT;
  modbusstate* ms = messenger_modbusmade(m);
  if (ms != nullptr && ms->enabled && (n < 3 || b[2] == 0) && (n < 4 || b[3] == 0))
    return n >= 4 ? PICK_MODBUS : PICK_WAIT;
  return PICK_NONE;
}

static void choose(messenger* m, socketconn* c, u32 picked) {
  const u8* b = c->first;
  if (picked == PICK_LINK) {
    if (linkhs_acceptstep1(m, &c->hs, &g_tcpio, static_cast<u64>(c->socket), b) < 0) {
      fail(m, c);
      return;
    }
    c->state = c->hs.state;
    return;
  }
  if (picked == PICK_HTTP) {
    i32 root = web_chooseroot(m, c->port);
    if (root < 0) {
      fail(m, c);
      return;
    }
    c->root = static_cast<u32>(root);
    c->reqlen = 0;
    if (!tcpconn_newrequest(m, c)) return;
    memcpy(c->req, b, c->collected);
    c->reqlen = c->collected;
    c->headdeadline = messenger_now(m) + TCP_STEPMS;
    i32 r = os_socketrecv(c->socket, c->req + c->reqlen, TCP_REQBUF - c->reqlen);
    if (r > 0) c->reqlen += static_cast<u32>(r);
    c->req[c->reqlen] = 0;
    http_headercomplete(m, c);
    return;
  }
  if (picked == PICK_MODBUS) {
    modbus_start(m, c);
    return;
  }
  fail(m, c);
}

static void collect(messenger* m, socketconn* c, u64 now) {
  if (now > c->hs.deadline) {
    fail(m, c);
    return;
  }
  i32 r = os_socketrecv(c->socket, c->first + c->collected, TCP_FIRSTBYTES - c->collected);
  if (r == -2) return;
  if (r <= 0) {
    fail(m, c);
    return;
  }
  c->collected += static_cast<u32>(r);
  u32 picked = pick(m, c->first, c->collected);
  if (picked != PICK_WAIT) choose(m, c, picked);
}

static void handshake(messenger* m, socketconn* c, u64 now) {
  if (c->state == CONN_OPENED && now > c->hs.deadline) {
    fail(m, c);
    return;
  }
  char name[256];
  i32 r = linkhs_step(m, &c->hs, &g_tcpio, static_cast<u64>(c->socket), name);
  c->state = c->hs.state;
  if (r < 0) {
    fail(m, c);
    return;
  }
  if (r == 0) return;
  // The socket belongs to the host link from here on: the record is free
  // before registering, whose notices may run commands that close others.
  i64 s = c->socket;
  u32 type = c->type;
  u32 slot = c->index;
  u32 ip = (static_cast<u32>(c->peer[0]) << 24) | (static_cast<u32>(c->peer[1]) << 16) |
           (static_cast<u32>(c->peer[2]) << 8) | c->peer[3];
  u8 peer[4];
  memcpy(peer, c->peer, 4);
  tcpstate* ts = messenger_tcpmade(m);
  c->socket = 0;
  c->state = CONN_FREE;
  if (ts->conncount != 0) ts->conncount--;
  // Making room may end another link, whose notices run commands: the
  // record is free by then.
  if (type == CONN_ACCEPTEDTYPE) tcp_relinked(m, peer, name);
  if (type == CONN_ACCEPTEDTYPE && !tcp_linkroom(m, peer)) {
    os_socketclose(s);
    return;
  }
  tcplink_register(m, s, type, slot, name, ip);
}

void tcpconn_stir(tcpstate* ts, socketconn* c) {
  if (c->listed) return;
  c->listed = 1;
  c->worknext = nullptr;
  *ts->worktail = c;
  ts->worktail = &c->worknext;
}

bool tcpconn_quiet(const socketconn* c, u64 now) {
  if (c->state == CONN_FREE) return true;
  if (c->ready || c->pipelined || c->reqlen != 0 || now > c->hs.deadline) return false;
  if (c->headdeadline != 0 && now > c->headdeadline) return false;
  switch (c->state) {
    case CONN_CHOOSE: return c->collected == 0;
    case CONN_IDLE:
    case CONN_MODBUS: return !tcpconn_sending(c);
    default: return false;
  }
}

// A connection that only waits for its client's bytes, with nothing read
// yet and its deadline still ahead: while the main thread's sleep watches
// it, stepping it before its socket is ready reads nothing, and a table of
// such connections would cost a read each at every pass.
static bool tcpconn_dormant(const tcpstate* ts, const socketconn* c, u64 now) {
  return ts->watched && c->state != CONN_FREE && tcpconn_quiet(c, now);
}

void tcplink_cycle(messenger* m) {
  tcpstate* ts = messenger_tcpmade(m);
  u64 now = messenger_now(m);
  // Unwatched, every connection is stepped; once a deadline of those the
  // sleep took off the list has passed, every one is looked at again.
  if (!ts->watched || now > ts->quietdue) {
    ts->quietdue = MESSENGER_NEVER;
    for (u32 i = 0; i < ts->conncap; i++)
      if (ts->conns[i] != nullptr && ts->conns[i]->state != CONN_FREE) tcpconn_stir(ts, ts->conns[i]);
  }
  // Steps send notices, which may add connections: they join the list's
  // end and are stepped in this turn.
  for (socketconn* c = ts->work; c != nullptr; c = c->worknext) {
    ts->visited++;
    if (tcpconn_dormant(ts, c, now)) continue;
    c->ready = 0;
    switch (c->state) {
      case CONN_FREE: break;
      case CONN_ACCEPTED:
        linkhs_step(m, &c->hs, &g_tcpio, static_cast<u64>(c->socket), nullptr);
        c->state = c->hs.state;
        c->collected = 0;
        collect(m, c, now);
        break;
      case CONN_CHOOSE: collect(m, c, now); break;
      case CONN_MODBUS: modbus_connstep(m, c); break;
      default:
        if (c->state >= CONN_HEAD && c->state < CONN_MODBUS) {
          web_connstep(m, c);
        } else {
          handshake(m, c, now);
        }
        break;
    }
  }
}
