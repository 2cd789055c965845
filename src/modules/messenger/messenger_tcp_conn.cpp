// messenger TCP: one step of every connection, the choice of protocol from
// the first bytes, the handshake on TCP and sending replies.
#include <cstring>

#include "modules/messenger/messenger_modbus.h"
#include "modules/messenger/messenger_tcp.h"
#include "modules/messenger/messenger_web.h"
#include "runtime/dbg.h"
#include "runtime/os/os_net.h"

bool tcpconn_newrequest(messenger* m, socketconn* c) {
  if (c->req == nullptr) {
    c->req = static_cast<u8*>(memory_alloc(m->mem, TCP_REQBUF + 1));
    if (c->req == nullptr) {
      messenger_closesocketconn(m, c);
      return false;
    }
  }
  // Bytes behind the last request (pipelining) go with the old one.
  c->reqlen = 0;
  c->req[0] = 0;
  c->headdeadline = 0;
  c->state = CONN_IDLE;
  c->hs.deadline = messenger_now(m) + TCP_IDLEMS;
  return true;
}

i32 tcpconn_send(messenger* m, socketconn* c) {
  while (c->blockoff < c->blocklen) {
    i32 w = os_socketsend(c->socket, c->block + c->blockoff, c->blocklen - c->blockoff);
    if (w == -2) return 0;
    if (w < 0) {
      messenger_closesocketconn(m, c);
      return -1;
    }
    c->blockoff += static_cast<u32>(w);
  }
  memory_free(m->mem, c->block);
  c->block = nullptr;
  c->blockoff = c->blocklen = 0;
  return 1;
}

// After a reply is out: the next request, or the end.
static void reply_done(messenger* m, socketconn* c) {
  u32 state = c->state;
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

void tcpconn_sendblock(messenger* m, socketconn* c, u8* block, u32 off, u32 len, u32 state, u32 ms) {
  if (c->block != nullptr) memory_free(m->mem, c->block);
  c->block = block;
  c->blocklen = len;
  c->blockoff = off;
  c->state = state;
  c->hs.deadline = messenger_now(m) + ms;
  tcpconn_sendmore(m, c);
}

static void fail(messenger* m, socketconn* c) { messenger_closesocketconn(m, c); }

static bool method_is(const u8* b, const char* method) {
  u32 i = 0;
  for (; method[i] != ' '; i++) {
    u8 ch = b[i];
    if (ch >= 'a' && ch <= 'z') ch = static_cast<u8>(ch - 32);
    if (ch != static_cast<u8>(method[i])) return false;
  }
  return b[i] == ' ';
}

static void choose(messenger* m, socketconn* c) {
  const u8* b = c->first;
  if (b[0] == 'v' && b[1] == 'x' && b[2] == '3' && b[9] == 1) {
    if (linkhs_acceptstep1(m, &c->hs, &g_tcpio, static_cast<u64>(c->socket), b) < 0) {
      fail(m, c);
      return;
    }
    c->state = c->hs.state;
    return;
  }
  webstate* ws = messenger_webmade(m);
  if (ws != nullptr && ws->roots[0].inuse && (method_is(b, "GET ") || method_is(b, "POST "))) {
    i32 root = web_chooseroot(m, c->port);
    if (root >= 0) {
      c->root = static_cast<u32>(root);
      if (!tcpconn_newrequest(m, c)) return;
      memcpy(c->req, b, TCP_FIRSTBYTES);
      c->reqlen = TCP_FIRSTBYTES;
      c->headdeadline = messenger_now(m) + TCP_STEPMS;
      i32 r = os_socketrecv(c->socket, c->req + c->reqlen, TCP_REQBUF - c->reqlen);
      if (r > 0) c->reqlen += static_cast<u32>(r);
      c->req[c->reqlen] = 0;
      http_headercomplete(m, c);
      return;
    }
  }
  modbusstate* ms = messenger_modbusmade(m);
  if (ms != nullptr && ms->enabled && b[2] == 0 && b[3] == 0) {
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
  if (c->collected == TCP_FIRSTBYTES) choose(m, c);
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
  c->socket = 0;
  c->state = CONN_FREE;
  tcpstate* ts = messenger_tcpmade(m);
  if (ts->conncount != 0) ts->conncount--;
  tcplink_register(m, s, type, slot, name, ip);
}

void tcplink_cycle(messenger* m) {
  tcpstate* ts = messenger_tcpmade(m);
  u64 now = messenger_now(m);
  // Steps send notices, which may add connections: the table is read anew.
  for (u32 i = 0; i < ts->conncap; i++) {
    socketconn* c = ts->conns[i];
    if (c == nullptr) continue;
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
