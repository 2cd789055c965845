// messenger: the main thread's sleep. The messenger has no thread of its
// own, so between the host loop's passes the main thread waits on every
// handle of the messenger (listening sockets, connections, links, pipes),
// on the handles its resting modules watch (a window's display connection)
// and on its wake-up call, which the worker threads use when they hand it
// something. It sleeps no longer than the pass's own timed work allows
// (deadlines, retries, keepalives, held messages), so that the pass runs
// when something arrives or is due and not on a fixed pace.
#include "modules/host.h"
#include "modules/messenger/messenger.h"
#include "modules/messenger/messenger_link.h"
#include "modules/messenger/messenger_tcp.h"
#include "modules/messenger/messenger_web.h"
#include "runtime/os/os_net.h"
#include "runtime/os/os_system.h"

namespace {

// Whose a watched handle is: the high byte tells the kind, the low byte
// the slot.
enum : u16 {
  WAIT_OTHER = 0,
  WAIT_TCPSERVER = 1 << 8,
  WAIT_PIPESERVER = 2 << 8,
  WAIT_WAKER = 3 << 8,
  WAIT_MODULE = 4 << 8,
  WAIT_CONN = 1 << 15,  // a connection: the low 15 bits its slot in the table
};

// What a connection waits for: reading in the states that read, writing
// while a reply is on its way. A connection that reads nothing now (a long
// poll, a wait for the application) is not watched, or unread bytes would
// wake the loop at once for ever.
u8 conn_events(const socketconn* c) {
  if (tcpconn_sending(c)) return OS_WAITWRITE;
  switch (c->state) {
    case CONN_POLL:
    case CONN_APPWAIT:
    case CONN_FREE: return 0;
    default: return OS_WAITREAD;
  }
}

struct waitlist {
  u64* handles;
  u8* events;
  u16* tags;
  u32 n;
};

bool waitroom(messenger* m, u32 n, waitlist* w, u64* stackh, u8* stacke, u16* stackt) {
  if (n <= MESSENGER_WAITSTACK) {
    *w = waitlist{stackh, stacke, stackt, 0};
    return true;
  }
  messengerwaitset* s = &m->waitset;
  if (n > s->cap) {
    u32 cap = (n + 63) & ~63u;
    u8* b = static_cast<u8*>(memory_alloc(m->mem, cap * (8 + 1 + 2)));
    if (b == nullptr) return false;
    if (s->handles != nullptr) memory_free(m->mem, s->handles);
    s->handles = reinterpret_cast<u64*>(b);
    s->tags = reinterpret_cast<u16*>(b + cap * 8);
    s->events = b + cap * 10;
    s->cap = cap;
  }
  *w = waitlist{s->handles, s->events, s->tags, 0};
  return true;
}

void add(waitlist* w, u64 h, u8 ev, u16 tag) {
  if (h == 0 || ev == 0) return;
  w->handles[w->n] = h;
  w->events[w->n] = ev;
  w->tags[w->n] = tag;
  w->n++;
}

// Fills the list; false when it cannot hold them all (no memory): the
// readiness of the listeners is then not known.
bool gather(messenger* m, waitlist* w, u64* stackh, u8* stacke, u16* stackt) {
  tcpstate* ts = messenger_tcpmade(m);
  linkstate* ls = messenger_linksmade(m);
  u32 n = 1 + HOST_WATCHMAX;
  if (ts != nullptr) n += ts->servercount + ts->conncap;
  if (ls != nullptr) n += ls->linkcap + ls->pipecap + ls->servercount;
  if (!waitroom(m, n, w, stackh, stacke, stackt)) return false;
  if (m->mainthread != nullptr) {
    add(w, m->mainthread->waker.handle.load(), OS_WAITREAD, WAIT_WAKER);
    u64 watched[HOST_WATCHMAX];
    u32 k = host_watched(m->mainthread, watched, HOST_WATCHMAX);
    for (u32 i = 0; i < k; i++) add(w, watched[i], OS_WAITREAD, WAIT_MODULE);
  }
  if (ts != nullptr) {
    // A full table leaves newcomers in the backlog: the tick looks again.
    for (u32 i = 0; i < ts->servercount && !ts->full; i++)
      if (ts->servers[i].listening) add(w, static_cast<u64>(ts->servers[i].socket), OS_WAITREAD, WAIT_TCPSERVER | i);
    // Web requests wait while their notices do (the tick looks again).
    const bool webheld = web_heldback(m);
    for (u32 i = 0; i < ts->conncap; i++) {
      const socketconn* c = ts->conns[i];
      if (c == nullptr || c->state == CONN_FREE) continue;
      u8 ev = conn_events(c);
      if (webheld && ev == OS_WAITREAD && c->state >= CONN_HEAD && c->state < CONN_MODBUS) continue;
      add(w, static_cast<u64>(c->socket), ev,
          i < WAIT_CONN ? static_cast<u16>(WAIT_CONN | i) : static_cast<u16>(WAIT_OTHER));
    }
  }
  if (ls != nullptr) {
    for (u32 i = 0; i < ls->linkcap; i++) {
      const hostlink* l = ls->links[i];
      if (l == nullptr || l->id == 0 || messenger_linkheld(m, l)) continue;
      add(w, l->handle, static_cast<u8>(OS_WAITREAD | (l->outhead != nullptr ? OS_WAITWRITE : 0)), WAIT_OTHER);
    }
    for (u32 i = 0; i < ls->pipecap; i++) {
      const pipelink* p = ls->pipes[i];
      if (p != nullptr && p->hs.state != 0) add(w, p->handle, OS_WAITREAD, WAIT_OTHER);
    }
    for (u32 i = 0; i < ls->servercount; i++) add(w, ls->servers[i].handle, OS_WAITREAD, WAIT_PIPESERVER | i);
  }
  return true;
}

u64 earlier(u64 a, u64 b) { return a < b ? a : b; }

}  // namespace

u64 messenger_due(messenger* m, u64 now) {
  threadctx* mc = m->threads[0].load(std::memory_order_relaxed);
  if (mc == nullptr) return MESSENGER_NEVER;
  // Commands to "host" and what the workers handed over are waiting now.
  receiver* host = mc->capacity != 0 ? mc->receivers[0] : nullptr;
  if (host != nullptr && host->queue.count.load(std::memory_order_relaxed) != 0) return now;
  u64 due = MESSENGER_NEVER;
  for (u32 i = 1; i < MESSENGER_THREADS; i++) {
    threadctx* w = m->threads[i].load(std::memory_order_acquire);
    if (w == nullptr) continue;
    if (w->tomain.count.load(std::memory_order_acquire) != 0) return now;
    // Entries held back for a full worker queue move on as it drains.
    if (w->frommainwait.count != 0) due = earlier(due, now + TCP_TICKMS);
  }
  if (m->undeliveredcount != 0) due = earlier(due, m->nextexpiry);
  if (m->receiverchanges != 0) due = earlier(due, m->receiverchanges + 1);
  if (m->compactdue != 0) due = earlier(due, m->compactdue);
  due = earlier(due, tcplink_due(m));
  due = earlier(due, pipelink_due(m));
  due = earlier(due, websession_due(m));
  // A flood's count is written when its period ends, also when all is quiet.
  due = earlier(due, messenger_flushlines(m));
  return due;
}

void messenger_wait(messenger* m, u32 ms) {
  hostthread* t = m->mainthread;
  u64 now = messenger_now(m);
  u64 due = messenger_due(m, now);
  if (due <= now) {
    // The loop's wait already counts the messages that were waiting; one
    // this pass queues for a module ends the sleep before it begins.
    bool stirred = t != nullptr && t->stirred.load(std::memory_order_acquire);
    messenger_cycle(m);
    if (!stirred && t != nullptr && t->stirred.load(std::memory_order_acquire)) return;
    now = messenger_now(m);
    // Work the pass could not finish now waits for the next pace.
    due = earlier(messenger_due(m, now), now + TCP_TICKMS);
    if (due <= now) return;
  }
  if (due - now < ms) ms = static_cast<u32>(due - now);

  u64 stackh[MESSENGER_WAITSTACK];
  u8 stacke[MESSENGER_WAITSTACK];
  u16 stackt[MESSENGER_WAITSTACK];
  waitlist w{};
  tcpstate* ts = messenger_tcpmade(m);
  linkstate* ls = messenger_linksmade(m);
  bool watched = gather(m, &w, stackh, stacke, stackt);
  if (ts != nullptr) ts->watched = watched ? 1 : 0;
  if (ls != nullptr) ls->watched = watched ? 1 : 0;
  if (!watched) {
    os_sleep(ms);
    messenger_cycle(m);
    return;
  }
  // Wait on the events; os_socketwait turns each into what it found ready.
  i32 r = os_socketwait(w.handles, w.events, w.events, w.n, ms);
  bool socket = false;
  for (u32 i = 0; r > 0 && i < w.n; i++) {
    if (w.events[i] == 0) continue;
    if (w.tags[i] & WAIT_CONN) {
      const u32 at = w.tags[i] & (WAIT_CONN - 1u);
      if (ts != nullptr && at < ts->conncap && ts->conns[at] != nullptr) ts->conns[at]->ready = 1;
      socket = true;
      continue;
    }
    u16 kind = w.tags[i] & 0xFF00u, slot = w.tags[i] & 0xFFu;
    if (kind == WAIT_WAKER) {
      rtwaker_clear(&t->waker);
      continue;
    }
    if (kind == WAIT_MODULE) {
      host_stir(t);
      continue;
    }
    socket = true;
    if (kind == WAIT_TCPSERVER && ts != nullptr && slot < ts->servercount) ts->servers[slot].ready = 1;
    if (kind == WAIT_PIPESERVER && ls != nullptr && slot < ls->servercount) ls->servers[slot].ready = 1;
  }
  if (socket && ts != nullptr) ts->woken = 1;
  if (r > 0 || messenger_now(m) >= due) messenger_cycle(m);
}
