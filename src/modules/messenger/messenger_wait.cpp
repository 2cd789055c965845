// messenger: the main thread's sleep. The messenger has no thread of its
// own, so between the host loop's passes the main thread waits on every
// handle of the messenger (listening sockets, connections, links, pipes),
// on the handles its resting modules watch (a window's display connection)
// and on its wake-up call, which the worker threads use when they hand it
// something. It sleeps no longer than the pass's own timed work allows
// (deadlines, retries, keepalives, held messages), so that the pass runs
// when something arrives or is due and not on a fixed pace. The kernel
// keeps the connections, links and pipes watched between sleeps (told only
// what changed), so that a sleep beside a full table costs what is ready.
#include "modules/host.h"
#include "modules/messenger/messenger.h"
#include "modules/messenger/messenger_link.h"
#include "modules/messenger/messenger_tcp.h"
#include "modules/messenger/messenger_web.h"
#include "runtime/dbg.h"
#include "runtime/os/os_net.h"
#include "runtime/os/os_system.h"

namespace {

// Whose a watched handle is: the second byte tells the kind, the low byte
// the slot.
enum : u32 {
  WAIT_OTHER = 0,
  WAIT_TCPSERVER = 1 << 8,
  WAIT_PIPESERVER = 2 << 8,
  WAIT_WAKER = 3 << 8,
  WAIT_MODULE = 4 << 8,
  WAIT_SET = 5 << 8,    // the kernel's set: what it holds ready is asked for
  WAIT_CONN = 1 << 15,  // a connection: the low 15 bits its slot in the table
  WAIT_LINK = 1 << 16,  // a link: the low 16 bits its slot in the table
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

// Handles the set hands back a call, and calls a sleep (a table of 512
// places and its links fit).
enum : u32 { WAIT_BATCH = 128, WAIT_ROUNDS = 8 };
// The handles every sleep hands over, the set's own included.
static_assert(1 + HOST_WATCHMAX + TCP_SLOTS + LINK_PIPESERVERS + 1 <= MESSENGER_WAITSTACK);

struct waitlist {
  u64* handles;
  u8* events;
  u32* tags;
  u32 n;
};

bool waitroom(messenger* m, u32 n, waitlist* w, u64* stackh, u8* stacke, u32* stackt) {
  if (n <= MESSENGER_WAITSTACK) {
    *w = waitlist{stackh, stacke, stackt, 0};
    return true;
  }
  messengerwaitset* s = &m->waitset;
  if (n > s->cap) {
    u32 cap = (n + 63) & ~63u;
    u8* b = static_cast<u8*>(memory_alloc(m->mem, cap * (8 + 4 + 1)));
    if (b == nullptr) return false;
    if (s->handles != nullptr) memory_free(m->mem, s->handles);
    s->handles = reinterpret_cast<u64*>(b);
    s->tags = reinterpret_cast<u32*>(b + cap * 8);
    s->events = b + cap * 12;
    s->cap = cap;
  }
  *w = waitlist{s->handles, s->events, s->tags, 0};
  return true;
}

void add(waitlist* w, u64 h, u8 ev, u32 tag) {
  if (h == 0 || ev == 0) return;
  w->handles[w->n] = h;
  w->events[w->n] = ev;
  w->tags[w->n] = tag;
  w->n++;
}

// What a link waits for: writing while frames wait to go out (held back
// or not: a peer that reads again is written to again), and reading unless
// it is held back for a receiver's queue. Unread bytes of a held link
// would otherwise wake the loop at once for ever.
u8 link_events(messenger* m, const hostlink* l) {
  const u8 write = l->outhead != nullptr ? OS_WAITWRITE : 0;
  if (messenger_linkheld(m, l)) return write;
  return static_cast<u8>(OS_WAITREAD | write);
}

u32 link_tag(u32 i) { return i < WAIT_LINK ? WAIT_LINK | i : static_cast<u32>(WAIT_OTHER); }

// The handles every wait hands over: the wake-up call, the modules', the
// listeners (which a full table stops watching).
void add_fixed(messenger* m, waitlist* w, tcpstate* ts, linkstate* ls) {
  if (m->mainthread != nullptr) {
    add(w, m->mainthread->waker.handle.load(), OS_WAITREAD, WAIT_WAKER);
    u64 watched[HOST_WATCHMAX];
    u32 k = host_watched(m->mainthread, watched, HOST_WATCHMAX);
    for (u32 i = 0; i < k; i++) add(w, watched[i], OS_WAITREAD, WAIT_MODULE);
  }
  // A full table leaves newcomers in the backlog: the tick looks again.
  for (u32 i = 0; ts != nullptr && i < ts->servercount && !ts->full; i++)
    if (ts->servers[i].listening) add(w, static_cast<u64>(ts->servers[i].socket), OS_WAITREAD, WAIT_TCPSERVER | i);
  for (u32 i = 0; ls != nullptr && i < ls->servercount; i++)
    add(w, ls->servers[i].handle, OS_WAITREAD, WAIT_PIPESERVER | i);
}

// Web requests wait while their notices do (the tick looks again).
u8 watched_events(const socketconn* c, bool webheld) {
  u8 ev = conn_events(c);
  if (webheld && ev == OS_WAITREAD && c->state >= CONN_HEAD && c->state < CONN_MODBUS) return 0;
  return ev;
}

u32 conn_tag(u32 i) { return i < WAIT_CONN ? WAIT_CONN | i : static_cast<u32>(WAIT_OTHER); }

// Fills the list with every handle; false when it cannot hold them all (no
// memory): the readiness of the listeners is then not known.
bool gather(messenger* m, waitlist* w, u64* stackh, u8* stacke, u32* stackt) {
  tcpstate* ts = messenger_tcpmade(m);
  linkstate* ls = messenger_linksmade(m);
  u32 n = 1 + HOST_WATCHMAX;
  if (ts != nullptr) n += ts->servercount + ts->conncap;
  if (ls != nullptr) n += ls->linkcap + ls->pipecap + ls->servercount;
  if (!waitroom(m, n, w, stackh, stacke, stackt)) return false;
  add_fixed(m, w, ts, ls);
  if (ts != nullptr) {
    const bool webheld = web_heldback(m);
    for (u32 i = 0; i < ts->conncap; i++) {
      const socketconn* c = ts->conns[i];
      if (c != nullptr && c->state != CONN_FREE)
        add(w, static_cast<u64>(c->socket), watched_events(c, webheld), conn_tag(i));
    }
  }
  if (ls != nullptr) {
    for (u32 i = 0; i < ls->linkcap; i++) {
      const hostlink* l = ls->links[i];
      if (l != nullptr && l->id != 0) add(w, l->handle, link_events(m, l), link_tag(i));
    }
    for (u32 i = 0; i < ls->pipecap; i++) {
      const pipelink* p = ls->pipes[i];
      if (p != nullptr && p->hs.state != 0) add(w, p->handle, OS_WAITREAD, WAIT_OTHER);
    }
  }
  return true;
}

// Brings a handle's watch in the kernel's set up to what it waits for.
bool watch(u64 set, u64 h, u8* watching, u8 ev, u32 tag) {
  if (h == 0 || *watching == ev) return true;
  if (!os_waitsetwatch(set, h, *watching, ev, tag)) return false;
  *watching = ev;
  return true;
}

bool watch_conn(u64 set, socketconn* c, bool webheld) {
  return watch(set, static_cast<u64>(c->socket), &c->watching, watched_events(c, webheld), conn_tag(c->at));
}

// Walks the tick's list of connections: each one's watch is brought up to
// date (where there is a set), and one left waiting for its client alone
// leaves the list, its deadlines kept for the tick. Only a listed
// connection can have changed what it waits for. False when the set
// refuses a change.
bool settle(messenger* m, tcpstate* ts, u64 set, bool webheld) {
  const u64 now = messenger_now(m);
  socketconn** at = &ts->work;
  while (*at != nullptr) {
    socketconn* c = *at;
    ts->visited++;
    if (set != 0 && c->state != CONN_FREE && !watch_conn(set, c, webheld)) return false;
    if (!tcpconn_quiet(c, now)) {
      at = &c->worknext;
      continue;
    }
    if (c->state != CONN_FREE) {
      u64 due = c->hs.deadline;
      if (c->headdeadline != 0 && c->headdeadline < due) due = c->headdeadline;
      if (due < ts->quietdue) ts->quietdue = due;
    }
    *at = c->worknext;
    c->listed = 0;
    c->worknext = nullptr;
    if (*at == nullptr) ts->worktail = at;
  }
  return true;
}

// Tells the kernel's set what changed since the last sleep: a connection,
// link or pipe whose wants differ from what its handle is watched for (a
// new one is watched for nothing; a closed handle has left the set by
// itself). False when the set refuses a change.
bool sync_set(messenger* m, u64 set, tcpstate* ts, linkstate* ls) {
  if (ts != nullptr) {
    const bool webheld = web_heldback(m);
    // Web requests held back or let go change what every one waits for.
    for (u32 i = 0; webheld != (ts->webheld != 0) && i < ts->conncap; i++) {
      socketconn* c = ts->conns[i];
      ts->visited++;
      if (c != nullptr && c->state != CONN_FREE && !watch_conn(set, c, webheld)) return false;
    }
    ts->webheld = webheld ? 1 : 0;
    if (!settle(m, ts, set, webheld)) return false;
  }
  if (ls != nullptr) {
    for (u32 i = 0; i < ls->linkcap; i++) {
      hostlink* l = ls->links[i];
      if (l != nullptr && l->id != 0 && !watch(set, l->handle, &l->watching, link_events(m, l), link_tag(i)))
        return false;
    }
    for (u32 i = 0; i < ls->pipecap; i++) {
      pipelink* p = ls->pipes[i];
      if (p != nullptr && p->hs.state != 0 && !watch(set, p->handle, &p->watching, OS_WAITREAD, WAIT_OTHER))
        return false;
    }
  }
  return true;
}

// The kernel's set, made on the first sleep; 0 once it has failed (it is
// closed then, and what it watched forgotten with it).
u64 wait_set(messenger* m, tcpstate* ts, linkstate* ls) {
  messengerwaitset* s = &m->waitset;
  if (s->broken) return 0;
  if (s->set == 0) s->set = os_waitsetopen();
  if (s->set != 0 && sync_set(m, s->set, ts, ls)) return s->set;
  dbg_println("wait set failed: every handle watched at each wait");
  os_waitsetclose(s->set);
  s->set = 0;
  s->broken = 1;
  return 0;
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
  // Work due again at once after the pass: the sockets are looked at
  // without sleeping. A main thread that always has work would otherwise
  // never learn that a newcomer waits at a listener or a kept connection
  // asked again; those would wait behind whatever keeps it busy.
  bool look = false;
  if (due <= now) {
    // The loop's wait already counts the messages that were waiting; one
    // this pass queues for a module ends the sleep before it begins.
    bool stirred = t != nullptr && t->stirred.load(std::memory_order_acquire);
    messenger_cycle(m);
    now = messenger_now(m);
    // Work the pass could not finish now waits for the next pace.
    due = earlier(messenger_due(m, now), now + TCP_TICKMS);
    look = due <= now || (!stirred && t != nullptr && t->stirred.load(std::memory_order_acquire));
  }
  if (look) {
    ms = 0;
  } else if (due - now < ms) {
    ms = static_cast<u32>(due - now);
  }

  u64 stackh[MESSENGER_WAITSTACK];
  u8 stacke[MESSENGER_WAITSTACK];
  u32 stackt[MESSENGER_WAITSTACK];
  waitlist w{};
  tcpstate* ts = messenger_tcpmade(m);
  linkstate* ls = messenger_linksmade(m);
  const u64 set = wait_set(m, ts, ls);
  bool watched = true;
  if (set != 0) {
    w = waitlist{stackh, stacke, stackt, 0};
    add_fixed(m, &w, ts, ls);
    add(&w, set, OS_WAITREAD, WAIT_SET);
  } else {
    watched = gather(m, &w, stackh, stacke, stackt);
    // Every handle is handed over: the list only tells the tick.
    if (watched && ts != nullptr) settle(m, ts, 0, false);
  }
  if (ts != nullptr) ts->watched = watched ? 1 : 0;
  if (ls != nullptr) ls->watched = watched ? 1 : 0;
  if (!watched) {
    if (look) return;
    os_sleep(ms);
    messenger_cycle(m);
    return;
  }
  // Wait on the events; os_socketwait turns each into what it found ready.
  i32 r = os_socketwait(w.handles, w.events, w.events, w.n, ms);
  bool socket = false, woke = false;
  auto mark = [&](u32 tag, u8 ready) {
    if (tag & WAIT_LINK) {
      const u32 at = tag & (WAIT_LINK - 1u);
      hostlink* l = ls != nullptr && at < ls->linkcap ? ls->links[at] : nullptr;
      if (l == nullptr || l->id == 0) return;
      if (ready & OS_WAITREAD) l->dry = 0;
      if (ready & OS_WAITWRITE) l->full = 0;
      // Ready for what it no longer waits for (held back since the set was
      // told): its watch follows now, and nothing wakes the pass for it.
      const u8 wants = link_events(m, l);
      if ((ready & wants) == 0) {
        if (set != 0) watch(set, l->handle, &l->watching, wants, link_tag(at));
        return;
      }
      socket = woke = true;
      return;
    }
    woke = true;
    if (tag & WAIT_CONN) {
      const u32 at = tag & (WAIT_CONN - 1u);
      if (ts != nullptr && at < ts->conncap && ts->conns[at] != nullptr) {
        ts->conns[at]->ready = 1;
        tcpconn_stir(ts, ts->conns[at]);
      }
      socket = true;
      return;
    }
    const u32 kind = tag & 0xFF00u, slot = tag & 0xFFu;
    if (kind == WAIT_WAKER) {
      rtwaker_clear(&t->waker);
      return;
    }
    if (kind == WAIT_MODULE) {
      host_stir(t);
      return;
    }
    socket = true;
    if (kind == WAIT_TCPSERVER && ts != nullptr && slot < ts->servercount) ts->servers[slot].ready = 1;
    if (kind == WAIT_PIPESERVER && ls != nullptr && slot < ls->servercount) ls->servers[slot].ready = 1;
  };
  for (u32 i = 0; r > 0 && i < w.n; i++) {
    if (w.events[i] == 0) continue;
    if (w.tags[i] != WAIT_SET) {
      mark(w.tags[i], w.events[i]);
      continue;
    }
    // Everything the set holds ready, a batch at a time: what is left of
    // a batch the size of the last stays ready for the next sleep.
    u64 tags[WAIT_BATCH];
    u8 ready[WAIT_BATCH];
    for (u32 round = 0; round < WAIT_ROUNDS; round++) {
      i32 k = os_waitsetready(set, tags, ready, WAIT_BATCH);
      for (i32 j = 0; j < k; j++)
        if (ready[j] != 0) mark(static_cast<u32>(tags[j]), ready[j]);
      if (k < static_cast<i32>(WAIT_BATCH)) break;
    }
  }
  if (socket && ts != nullptr) ts->woken = 1;
  if (look) return;
  if (woke || messenger_now(m) >= due) messenger_cycle(m);
}
