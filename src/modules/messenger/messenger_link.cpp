// messenger links: the host-link table, registration, the end of a link and
// sending to other instances.
#include "modules/messenger/messenger_link.h"

#include <cstring>

#include "modules/messenger/messenger_tcp.h"
#include "runtime/dbg.h"
#include "runtime/fmt.h"
#include "runtime/os/os_net.h"
#include "runtime/str.h"
#include "runtime/strbuf.h"

static i32 tcp_read(u64 h, void* buf, u32 n) {
  i32 r = os_socketrecv(static_cast<i64>(h), buf, n);
  if (r == 0) return -1;  // closed by the peer
  return r;
}

static i32 tcp_write(u64 h, const void* buf, u32 n) {
  i32 r = os_socketsend(static_cast<i64>(h), buf, n);
  if (r == -2) return 0;
  return r < 0 ? -2 : r;
}

const linkio g_pipeio = {os_readpipe, os_writepipe, "socketrec"};
const linkio g_tcpio = {tcp_read, tcp_write, "tcprec"};

static void layer_pipestep(messenger* m) { pipelink_serverpoll(m); }

static bool layer_linkreaches(messenger* m, const char* instance, u32 n) {
  linkstate* ls = messenger_links(m);
  for (u32 i = 0; i < ls->linkcap; i++) {
    hostlink* l = ls->links[i];
    if (l != nullptr && l->id != 0 && str_len(l->peername) == n && strncmp(l->peername, instance, n) == 0) return true;
  }
  return false;
}

// The peers' lines end in LF alone, unlike the local names before them.
static void layer_linkreceivers(messenger* m, strbuf* sb) {
  linkstate* ls = messenger_links(m);
  for (u32 i = 0; i < ls->linkcap; i++) {
    hostlink* l = ls->links[i];
    if (l == nullptr || l->id == 0) continue;
    strbuf_printf_s(sb, "%s.host\n", l->peername);
    for (u32 k = 0; k < l->peerreceivercount; k++) strbuf_printf_ss(sb, "%s.%s\n", l->peername, l->peerreceivers[k]);
  }
}

// A queued block goes: what it holds goes back to whoever paid for it.
static void drop_block(messenger* m, hostlink* l, linkout* q) {
  const u32 held = static_cast<u32>(sizeof(linkout)) + q->cap;
  const u32 unsent = q->len - q->off;
  l->outbytes -= unsent;
  if (q->relay) {
    l->relaybytes -= unsent;
  } else {
    l->outheld -= held;
  }
  messenger_budgetgive(m, q->payer, held);
  memory_free(m->mem, q);
}

// What the link holds of the budget (its partial frame, its queue) goes back.
static void free_held(messenger* m, hostlink* l) {
  if (l->kept != nullptr) {
    memory_free(m->mem, l->kept);
    messenger_budgetgive(m, l->ip, l->keptcap);
  }
  l->kept = nullptr;
  l->keptlen = l->keptcap = 0;
  l->framesince = 0;
  for (linkout* q = l->outhead; q != nullptr;) {
    linkout* next = q->next;
    drop_block(m, l, q);
    q = next;
  }
  l->outhead = l->outtail = nullptr;
  l->outbytes = 0;
  l->outheld = 0;
  l->relaybytes = 0;
}

// Relayed blocks not begun that pass keep (true: keep it); the rest of the
// queue stays in order.
template <typename F>
static void drop_relays(messenger* m, hostlink* l, F keep) {
  linkout* prev = nullptr;
  for (linkout* q = l->outhead; q != nullptr;) {
    linkout* next = q->next;
    if (!q->relay || !q->whole || q->off != 0 || keep(q)) {
      prev = q;
    } else {
      if (prev != nullptr) {
        prev->next = next;
      } else {
        l->outhead = next;
      }
      if (l->outtail == q) l->outtail = prev;
      drop_block(m, l, q);
    }
    q = next;
  }
}

static void free_link(messenger* m, hostlink* l) {
  free_held(m, l);
  if (l->peerreceivers != nullptr) memory_free(m->mem, l->peerreceivers);
  l->peerreceivers = nullptr;
  l->peerreceivercount = 0;
}

// The address holds most of a full budget: its TCP links let go of what
// they hold at once and end at their next pass (a take from the budget may
// come from the middle of a receive pass, which nothing may interrupt), and
// the frames it sent that wait for other links, not begun, are dropped; a
// pipe is this user's own instance.
static void layer_shed(messenger* m, u32 ip) {
  linkstate* ls = messenger_linksmade(m);
  for (u32 i = 0; ls != nullptr && i < ls->linkcap; i++) {
    hostlink* l = ls->links[i];
    if (l == nullptr || l->id == 0) continue;
    if (l->relaybytes != 0) drop_relays(m, l, [&](const linkout* q) { return q->payer != ip; });
    if (l->shed || l->ip != ip || (l->type != LINK_TCPACCEPTED && l->type != LINK_TCPCONNECTED)) continue;
    messenger_linkrefused(m, l, BUDGET_TOTAL);
    free_held(m, l);
    l->shed = 1;
  }
}

// At program end: everything closed and given back, nobody told.
static void layer_close(messenger* m) {
  linkstate* ls = messenger_linksmade(m);
  if (ls == nullptr) return;
  for (u32 i = 0; i < ls->linkcap; i++) {
    hostlink* l = ls->links[i];
    if (l == nullptr) continue;
    if (l->id != 0) {
      if (l->type == LINK_TCPACCEPTED || l->type == LINK_TCPCONNECTED) {
        os_socketclose(static_cast<i64>(l->handle));
      } else {
        os_closepipe(l->handle);
      }
    }
    free_link(m, l);
    memory_free(m->mem, l);
  }
  for (u32 i = 0; i < ls->pipecap; i++) {
    pipelink* p = ls->pipes[i];
    if (p == nullptr) continue;
    if (p->hs.state != 0) os_closepipe(p->handle);
    memory_free(m->mem, p);
  }
  for (u32 i = 0; i < ls->servercount; i++) os_closepipeserver(ls->servers[i].handle);
  if (ls->links != nullptr) memory_free(m->mem, ls->links);
  if (ls->pipes != nullptr) memory_free(m->mem, ls->pipes);
  if (ls->recvbuf != nullptr) memory_free(m->mem, ls->recvbuf);
  memory_free(m->mem, ls);
  m->layers.link = messengerlayer{};
  m->layers.linksend = nullptr;
  m->layers.linkreaches = nullptr;
  m->layers.linkreceivers = nullptr;
}

linkstate* messenger_links(messenger* m) {
  linkstate* ls = messenger_linksmade(m);
  if (ls != nullptr) return ls;
  ls = static_cast<linkstate*>(memory_allocz(m->mem, static_cast<u32>(sizeof(linkstate))));
  if (ls == nullptr) return nullptr;
  m->layers.link = messengerlayer{ls, layer_pipestep, layer_close, layer_shed};
  m->layers.linksend = messenger_linksend;
  m->layers.linkreaches = layer_linkreaches;
  m->layers.linkreceivers = layer_linkreceivers;
  return ls;
}

const linkio* messenger_linkio(const hostlink* l) {
  return (l->type == LINK_TCPACCEPTED || l->type == LINK_TCPCONNECTED) ? &g_tcpio : &g_pipeio;
}

hostlink* messenger_findlink(messenger* m, const char* peer) {
  linkstate* ls = messenger_linksmade(m);
  for (u32 i = 0; ls != nullptr && i < ls->linkcap; i++) {
    hostlink* l = ls->links[i];
    if (l != nullptr && l->id != 0 && str_equal(l->peername, peer)) return l;
  }
  return nullptr;
}

hostlink* messenger_linkbyid(messenger* m, u32 id) {
  linkstate* ls = messenger_linksmade(m);
  for (u32 i = 0; id != 0 && ls != nullptr && i < ls->linkcap; i++)
    if (ls->links[i] != nullptr && ls->links[i]->id == id) return ls->links[i];
  return nullptr;
}

// A notice from "host" with the peer's name to every main-table receiver
// that subscribed with flag.
static void notify(messenger* m, u8 flag, const char* name, const char* peer) {
  messenger_notify(m, flag, name, [&](message* msg) { msg_addstring(msg, peer); });
}

hostlink* messenger_addhostlink(messenger* m, u64 handle, u32 type, u32 index, const char* peer, const char* pipename,
                                u32 ip) {
  linkstate* ls = messenger_links(m);
  if (ls == nullptr) return nullptr;
  hostlink* l = nullptr;
  for (u32 i = 0; i < ls->linkcap && l == nullptr; i++)
    if (ls->links[i] != nullptr && ls->links[i]->id == 0) l = ls->links[i];
  if (l == nullptr) {
    l = static_cast<hostlink*>(memory_allocz(m->mem, static_cast<u32>(sizeof(hostlink))));
    u32 slot = 0;
    if (l == nullptr || !module_freeslot(m->mem, &ls->links, &ls->linkcap, MESSENGER_TABLESTEP, &slot)) {
      if (l != nullptr) memory_free(m->mem, l);
      dbg_printf_s("link to %s refused: no memory\n", peer);
      return nullptr;
    }
    ls->links[slot] = l;
  } else {
    memset(l, 0, sizeof(*l));
  }
  l->id = m->rcvcounter.fetch_add(1) + 1;
  l->type = type;
  l->index = index;
  l->handle = handle;
  l->ip = ip;
  str_copy(l->peername, peer, LINK_PEERNAMEMAX);
  l->wayslot = messenger_wayslot(l->peername, str_len(l->peername));
  str_copy(l->pipename, pipename != nullptr ? pipename : "", LINK_PIPENAMEMAX);
  l->inbound = (type == LINK_TCPACCEPTED || type == LINK_PIPEACCEPTED) ? 1 : 0;
  l->heard = l->said = messenger_now(m);
  bool pipe = type == LINK_PIPEACCEPTED || type == LINK_PIPEOPENED;
  if (pipe && ls->pipecount != 0) ls->pipecount--;

  char peername[LINK_PEERNAMEMAX + 1];
  str_copy(peername, l->peername, LINK_PEERNAMEMAX);
  notify(m, pipe ? RCV_PIPENOTICES : RCV_TCPNOTICES, "clientconnected", peername);
  if (l->inbound) {
    char to[LINK_PEERNAMEMAX + 8];
    str_concat2(to, peername, ".host", static_cast<u32>(sizeof(to)));
    message* msg = messenger_newmessage(m, m->mainthread, messenger_hostid(m), to);
    if (msg != nullptr) {
      msg_setname(msg, "list_getreceivers");
      messenger_sendmessage(m, msg);
    }
  }
  m->receiverchanges = messenger_now(m) + MESSENGER_CHANGEDELAY;
  return l;
}

hostlink* pipelink_register(messenger* m, u64 handle, u32 type, u32 index, const char* peer, const char* pipename) {
  return messenger_addhostlink(m, handle, type, index, peer, pipename, 0);
}

void messenger_linkend(messenger* m, hostlink* l) {
  if (l == nullptr || l->id == 0) return;
  linkstate* ls = messenger_links(m);
  if (l->type == LINK_PIPEACCEPTED && l->index < ls->servercount && ls->servers[l->index].accepted != 0)
    ls->servers[l->index].accepted--;
  if (l->type == LINK_TCPACCEPTED || l->type == LINK_TCPCONNECTED) {
    os_socketclose(static_cast<i64>(l->handle));
  } else {
    os_closepipe(l->handle);
  }
  u32 type = l->type;
  u32 index = l->index;
  char peer[LINK_PEERNAMEMAX + 1];
  char pipename[LINK_PIPENAMEMAX + 1];
  str_copy(peer, l->peername, LINK_PEERNAMEMAX);
  str_copy(pipename, l->pipename, LINK_PIPENAMEMAX);
  // Freed before anyone hears of it, so that nothing sent from here on can
  // reach the closed handle.
  const bool burst = l->burst != 0;
  free_link(m, l);
  if (burst) messenger_compactsoon(m);
  l->id = 0;
  l->handle = 0;
  l->peername[0] = 0;
  messenger_groupremove(m, peer);
  notify(m, RCV_TCPNOTICES, "clientdisconnected", peer);
  m->receiverchanges = messenger_now(m) + MESSENGER_CHANGEDELAY;
  if (type == LINK_PIPEOPENED) messenger_addpipelink(m, 0, LINK_PIPEWAITING, 0, pipename);
  if (type == LINK_TCPACCEPTED || type == LINK_TCPCONNECTED) messenger_tcplinkended(m, type, index);
}

// Only a sleep that watches the links tells when a dry or full socket is
// worth a call again; without one, every pass tries.
static bool link_watched(messenger* m) {
  const linkstate* ls = messenger_linksmade(m);
  return ls != nullptr && ls->watched;
}

static void link_vain(messenger* m) {
  linkstate* ls = messenger_linksmade(m);
  if (ls != nullptr) ls->vain++;
}

i32 messenger_linkread(messenger* m, hostlink* l, const linkio* io, u8* buf, u32 n) {
  if (l->dry && link_watched(m)) return -2;
  i32 r = io->read(l->handle, buf, n);
  l->dry = r == -2 || r == 0 ? 1 : 0;
  if (l->dry) link_vain(m);
  return r;
}

i32 messenger_linkput(messenger* m, hostlink* l, const u8* data, u32 n) {
  if (l->full && link_watched(m)) return 0;
  i32 w = messenger_linkio(l)->write(l->handle, data, n);
  l->full = w == 0 ? 1 : 0;
  if (l->full) link_vain(m);
  return w;
}

void messenger_linkflush(messenger* m, hostlink* l) {
  while (l->outhead != nullptr) {
    linkout* q = l->outhead;
    const u8* data = reinterpret_cast<const u8*>(q + 1);
    i32 w = messenger_linkput(m, l, data + q->off, q->len - q->off);
    if (w < 0) l->gone = 1;
    if (w <= 0) return;
    q->off += static_cast<u32>(w);
    l->outbytes -= static_cast<u32>(w);
    if (q->relay) l->relaybytes -= static_cast<u32>(w);
    l->outsince = messenger_now(m);
    if (q->off < q->len) return;
    l->outhead = q->next;
    if (l->outhead == nullptr) l->outtail = nullptr;
    drop_block(m, l, q);
  }
}

void messenger_linkrefused(messenger* m, const hostlink* l, u32 why) {
  char line[DBG_LINESIZE];
  fmt_sprintf_s(line, static_cast<u32>(sizeof(line)),
                why == BUDGET_TOTAL ? "link to %s ended: the peers' memory is full and its address holds most"
                                    : "link to %s ended: its address holds its share of memory",
                l->peername);
  messenger_refused(m, MSGLINE_BUDGET, line);
}

bool messenger_linktake(messenger* m, const hostlink* l, u32 n) {
  u32 why = BUDGET_TAKEN;
  if (messenger_budgettake(m, l->ip, n, &why)) return true;
  messenger_linkrefused(m, l, why);
  return false;
}

// What waits for a link of the frames each sender passed on, by address
// (the first LINK_RELAYTALLY senders; any further one counts as one more).
struct relaytally {
  struct {
    u32 ip;
    u32 bytes;
  } by[LINK_RELAYTALLY];
  u32 count;
  u32 more;
};

static void relay_count(const hostlink* l, relaytally* t) {
  t->count = t->more = 0;
  for (const linkout* q = l->outhead; q != nullptr; q = q->next) {
    if (!q->relay) continue;
    u32 k = 0;
    while (k < t->count && t->by[k].ip != q->payer) k++;
    if (k == t->count) {
      if (k == LINK_RELAYTALLY) {
        t->more++;
        continue;
      }
      t->count++;
      t->by[k].ip = q->payer;
      t->by[k].bytes = 0;
    }
    t->by[k].bytes += q->len - q->off;
  }
}

static u32 relay_of(const relaytally* t, u32 ip) {
  for (u32 k = 0; k < t->count; k++)
    if (t->by[k].ip == ip) return t->by[k].bytes;
  return 0;
}

bool messenger_relayheavy(const hostlink* l, u32 payer, u32 part) {
  if (l->relaybytes == 0) return false;
  relaytally t;
  relay_count(l, &t);
  const u32 mine = relay_of(&t, payer);
  const u32 senders = t.count + t.more + (mine == 0 ? 1 : 0);
  return mine > LINK_OUTHOLD / senders / part;
}

// Where a sender's frame waits: behind the frame going out and its own
// earlier ones, ahead of those not begun of senders that have more waiting
// for the link than it will, so that one sending little is never held up
// behind the floods of others. The block it goes behind (NULL: the front).
static linkout* relay_place(const hostlink* l, u32 payer, u32 n) {
  relaytally t;
  relay_count(l, &t);
  const u64 mine = static_cast<u64>(relay_of(&t, payer)) + n;
  const linkout* last = nullptr;  // its own last block
  for (const linkout* q = l->outhead; q != nullptr; q = q->next)
    if (q->relay && q->payer == payer) last = q;
  linkout* prev = nullptr;
  bool past = last == nullptr;
  for (linkout* q = l->outhead; q != nullptr; q = q->next) {
    if (past && q->relay && q->whole && q->off == 0 && q->payer != payer) {
      const u32 theirs = relay_of(&t, q->payer);
      if (theirs > mine || (theirs == 0 && t.more != 0)) return prev;
    }
    prev = q;
    if (q == last) past = true;
  }
  return prev;
}

// Queues what the transport did not take (data from done on), in a block
// paid by payer (taken already when taken is not 0): the link's own frames
// at the end, relayed ones in their sender's turn. False when memory is
// refused (nothing queued).
static bool queue_rest(messenger* m, hostlink* l, const u8* data, u32 len, u32 done, u32 payer, bool relay, u32 taken) {
  const u32 rest = len - done;
  linkout* tail = relay ? relay_place(l, payer, rest) : l->outtail;
  // A block holds one payer's bytes, so that each goes back to whom it is
  // owed; relayed frames that may still be dropped are not joined to a
  // block that is going out.
  if (tail != nullptr && tail->payer == payer && tail->relay == relay && (!relay || tail->off == 0) &&
      tail->cap - tail->len >= rest) {
    messenger_budgetgive(m, payer, taken);
    memcpy(reinterpret_cast<u8*>(tail + 1) + tail->len, data + done, rest);
    tail->len += rest;
    l->outbytes += rest;
    if (relay) l->relaybytes += rest;
    return true;
  }
  // A queue that grows goes into blocks of LINK_OUTCHUNK: a peer that
  // takes nothing of many small frames would otherwise hold as many blocks.
  u32 cap = l->outbytes < LINK_OUTCHUNK ? l->outbytes : static_cast<u32>(LINK_OUTCHUNK);
  if (cap < rest) cap = rest;
  const u32 held = static_cast<u32>(sizeof(linkout)) + cap;
  if (taken < held) {  // its own bytes (a relay took enough before)
    // Whatever the frame, the peer that does not take it holds it: its
    // address's share bounds it, and a link that cannot have it ends.
    if (!messenger_linktake(m, l, held - taken)) {
      messenger_budgetgive(m, payer, taken);
      messenger_linkend(m, l);
      return true;
    }
  } else {
    messenger_budgetgive(m, payer, taken - held);
  }
  linkout* q = static_cast<linkout*>(memory_alloc(m->mem, held));
  if (q == nullptr) {
    messenger_budgetgive(m, payer, held);
    return false;
  }
  q->next = nullptr;
  q->len = rest;
  q->off = 0;
  q->cap = cap;
  q->payer = payer;
  q->relay = relay ? 1 : 0;
  q->whole = done == 0 ? 1 : 0;
  q->since = messenger_now(m);
  memcpy(q + 1, data + done, rest);
  if (tail != nullptr) {
    q->next = tail->next;
    tail->next = q;
  } else {
    q->next = l->outhead;
    if (l->outhead == nullptr) l->outsince = messenger_now(m);
    l->outhead = q;
  }
  if (q->next == nullptr) l->outtail = q;
  l->outbytes += rest;
  if (relay) {
    l->relaybytes += rest;
  } else {
    l->outheld += held;
  }
  return true;
}

// Writes what the transport takes now; the bytes it took.
static u32 write_now(messenger* m, hostlink* l, const u8* data, u32 len) {
  if (l->outhead != nullptr) messenger_linkflush(m, l);
  if (l->outhead != nullptr) return 0;
  i32 w = messenger_linkput(m, l, data, len);
  if (w < 0) l->gone = 1;
  return w > 0 ? static_cast<u32>(w) : 0;
}

void messenger_linkwrite(messenger* m, hostlink* l, const u8* data, u32 len) {
  if (l->id == 0 || l->shed || len == 0) return;
  l->said = messenger_now(m);
  const u32 done = write_now(m, l, data, len);
  if (done == len) return;
  const u32 rest = len - done;
  // Frames of other peers waiting for it are theirs to answer for.
  if (static_cast<u64>(l->outbytes - l->relaybytes) + rest > LINK_QUEUECAP) {
    char line[DBG_LINESIZE];
    fmt_sprintf_si(line, static_cast<u32>(sizeof(line)), "link to %s ended: more than %u bytes unsent", l->peername,
                   static_cast<i32>(LINK_QUEUECAP));
    messenger_refused(m, MSGLINE_BUDGET, line);
    messenger_linkend(m, l);
    return;
  }
  if (!queue_rest(m, l, data, len, done, l->ip, false, 0)) {
    // A frame not begun is simply not sent; the rest of one begun cannot be
    // left out without breaking every frame after it.
    if (done != 0) {
      dbg_printf_s("link to %s ended: no memory for a frame's rest\n", l->peername);
      messenger_linkend(m, l);
    }
    return;
  }
  if (l->id == 0) return;
  // Nothing taken at all may mean the peer is gone: a receive pass finds
  // out, unless one is already running further up.
  if (done == 0 && !messenger_links(m)->receiving) messenger_socketrec(m, l);
}

// Dropped frames may come as fast as the hub reads: a line is made only
// when it is written.
static void relay_dropped(messenger* m, const char* sender, const hostlink* l, const char* why) {
  u32 count = 0;
  if (!messenger_linedue(m, MSGLINE_RELAY, &count)) return;
  char line[DBG_LINESIZE];
  fmt_sprintf(line, static_cast<u32>(sizeof(line)), "frame from %s to %s dropped: %s", sender, l->peername, why);
  messenger_refusedline(line, count);
}

// The block's frames went unsent: its sender is known by its address.
static void relay_late(messenger* m, const hostlink* l, u32 ip) {
  u32 count = 0;
  if (!messenger_linedue(m, MSGLINE_RELAY, &count)) return;
  char line[DBG_LINESIZE];
  fmt_sprintf(line, static_cast<u32>(sizeof(line)), "frames from %d.%d.%d.%d to %s dropped: not taken in %u s",
              static_cast<i32>(ip >> 24), static_cast<i32>((ip >> 16) & 255), static_cast<i32>((ip >> 8) & 255),
              static_cast<i32>(ip & 255), l->peername, static_cast<i32>(LINK_RELAYMS / 1000));
  messenger_refusedline(line, count);
}

void messenger_linkrelay(messenger* m, hostlink* l, const u8* data, u32 len, u32 payer, const char* sender) {
  if (l->id == 0 || l->shed || len == 0) return;
  // Taken before a byte is written: a frame begun on the socket cannot be
  // dropped any more, and its rest must have its place (a block of its own,
  // or of LINK_OUTCHUNK behind others).
  const u32 most = static_cast<u32>(sizeof(linkout)) + (len > LINK_OUTCHUNK ? len : static_cast<u32>(LINK_OUTCHUNK));
  u32 why = BUDGET_TAKEN;
  if (!messenger_budgettake(m, payer, most, &why)) {
    relay_dropped(m, sender, l,
                  why == BUDGET_TOTAL ? "the peers' memory is full and its address holds most"
                                      : "its address holds its share of memory");
    return;
  }
  if (l->id == 0 || l->shed) {  // the take made the receiver give way
    messenger_budgetgive(m, payer, most);
    return;
  }
  l->said = messenger_now(m);
  const u32 done = write_now(m, l, data, len);
  if (done == len) {
    messenger_budgetgive(m, payer, most);
    return;
  }
  if (!queue_rest(m, l, data, len, done, payer, true, most)) {
    if (done == 0) return relay_dropped(m, sender, l, "no memory");
    dbg_printf_s("link to %s ended: no memory for a frame's rest\n", l->peername);
    messenger_linkend(m, l);
    return;
  }
  // Its sender waits while it has more than its share waiting for it (the
  // link delivering now is told through the messenger, as a receiver's full
  // queue tells it); others that send little are read on.
  if (messenger_relayheavy(l, payer, 1)) m->heldrelay = l->id;
}

// Who pays for the frames of msg that wait: a message a peer sent is its
// sender's (payer) while passed on to others; 0 for anything else.
struct framepayer {
  bool peer;
  u32 ip;
  const char* sender;
};

// Its charge moves to the frames' blocks: the message goes once sent.
static framepayer payer_of(messenger* m, message* msg) {
  framepayer p{msg->budget != nullptr && !msg->answer, msg->ip, msg->senderaddr != nullptr ? msg->senderaddr : ""};
  if (p.peer) messenger_budgetuncharge(m, msg);
  return p;
}

static void send_frame(messenger* m, const framepayer& p, hostlink* l, const u8* frame, u32 len) {
  if (!p.peer || p.ip == l->ip) return messenger_linkwrite(m, l, frame, len);
  messenger_linkrelay(m, l, frame, len, p.ip, p.sender);
}

void messenger_socketsend(messenger* m, message* msg, hostlink* l) {
  u32 len = 0;
  u8* frame = messenger_frame(m, msg, &len);
  if (frame == nullptr) return;
  send_frame(m, payer_of(m, msg), l, frame, len);
  memory_tfree(m->mem, frame);
}

// A link whose frame is not whole in time, or that takes none of its own
// answers while it is held for them, ends: it would hold its bytes for good.
// Others' frames never decide it: those it has not begun to take in time are
// dropped, and one begun waits, charged to its sender, while the link pauses.
static bool link_stalled(messenger* m, hostlink* l) {
  const u64 now = messenger_now(m);
  if (l->relaybytes != 0)
    drop_relays(m, l, [&](const linkout* q) {
      if (now < q->since + LINK_RELAYMS) return true;
      relay_late(m, l, q->payer);
      return false;
    });
  const char* why = nullptr;
  if (l->framesince != 0 && now >= l->framesince + LINK_FRAMEMS) {
    why = "link to %s ended: a frame not whole in %u s";
  } else if (l->outhead != nullptr && now >= l->outsince + LINK_OUTSTALLMS && messenger_linkfull(m, l)) {
    why = "link to %s ended: it took none of its answers for %u s";
  }
  if (why == nullptr) return false;
  char line[DBG_LINESIZE];
  fmt_sprintf(line, static_cast<u32>(sizeof(line)), why, l->peername,
              static_cast<i32>((l->framesince != 0 ? LINK_FRAMEMS : LINK_OUTSTALLMS) / 1000));
  messenger_refused(m, MSGLINE_STALLED, line);
  messenger_linkend(m, l);
  return true;
}

bool messenger_linkfull(messenger* m, const hostlink* l) {
  const u64 waits = static_cast<u64>(l->outbytes - l->relaybytes) + m->ways[l->wayslot].load(std::memory_order_relaxed);
  if (waits > LINK_OUTHOLD) return true;
  // A link in the middle of a frame reads on: the frame's end gives its
  // bytes back, and its growth is taken from the budget. Whole frames it
  // kept while it waited neither hold it back themselves (it would never be
  // read again to give them back) nor let it read on while the rest of its
  // address holds the share: it would move them out and keep them again at
  // every pass, its socket ready all the while.
  if (messenger_linkmidframe(l)) return false;
  const u32 own = l->kept != nullptr ? l->keptcap : 0;
  const u32 held = messenger_budgetheld(m, l->ip);
  return held > own && held - own > MESSENGER_ADDRSHARE / 2;
}

void messenger_socketrec(messenger* m, hostlink* l) {
  if (l->id == 0) return;
  if (l->shed) {
    messenger_linkend(m, l);
    return;
  }
  messenger_linkflush(m, l);
  // What waits for a peer that has gone goes back at once, and so does the
  // share of its address that held its other links back.
  if (l->gone) {
    messenger_linkend(m, l);
    return;
  }
  if (link_stalled(m, l)) return;
  i32 r = messenger_framestream(m, l, messenger_linkio(l));
  if (r == -1 || r == -3) messenger_linkend(m, l);
}

// The target is the instance part of the address; a peer that is not
// linked may still be reached through the instances this one opened links
// to (or, failing those, through this user's instances that linked to it
// over a pipe). A peer that linked to this one over TCP gets only what is
// meant for it: another peer's answers are none of its business, and its
// address would pay for them.
void messenger_linksend(messenger* m, message* msg) {
  linkstate* ls = messenger_links(m);
  const char* addr = msg->destaddr != nullptr ? msg->destaddr : "";
  const char* dot = str_chr(addr, '.');
  u32 n = dot != nullptr ? static_cast<u32>(dot - addr) : str_len(addr);
  for (u32 i = 0; i < ls->linkcap; i++) {
    hostlink* l = ls->links[i];
    if (l != nullptr && l->id != 0 && str_len(l->peername) == n && strncmp(l->peername, addr, n) == 0) {
      messenger_socketsend(m, msg, l);
      return;
    }
  }
  bool outbound = false;
  for (u32 i = 0; i < ls->linkcap; i++) {
    hostlink* l = ls->links[i];
    if (l != nullptr && l->id != 0 && !l->inbound) outbound = true;
  }
  // One frame for all of them.
  u32 len = 0;
  u8* frame = nullptr;
  const framepayer payer = payer_of(m, msg);
  for (u32 i = 0; i < ls->linkcap; i++) {
    hostlink* l = ls->links[i];
    if (l == nullptr || l->id == 0 || (l->inbound != 0) == outbound || l->type == LINK_TCPACCEPTED) continue;
    if (frame == nullptr) frame = messenger_frame(m, msg, &len);
    if (frame == nullptr) return;
    send_frame(m, payer, l, frame, len);
  }
  if (frame != nullptr) memory_tfree(m->mem, frame);
}
