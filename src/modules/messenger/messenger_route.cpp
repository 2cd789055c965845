// messenger: making, sending, fetching and releasing messages.
#include <cstring>

#include "modules/appctx.h"
#include "modules/host.h"
#include "modules/messenger/messenger.h"
#include "runtime/dbg.h"
#include "runtime/str.h"

static const char kSessionPrefix[] = "websess_";

static bool is_session(const char* rec) { return str_startswith(rec, kSessionPrefix); }

static void tick(messenger* m, threadctx* c) {
  if (c->index == 0) {
    messenger_fetchcycle(m);
  } else {
    messenger_threadcyclic(m, c->index);
  }
}

// A receiver of a worker's own table that is in use (not free, not on its way out).
static receiver* worker_find(threadctx* c, const char* name, u32 id, u32* pos) {
  for (u32 i = 0; i < c->capacity; i++) {
    receiver* r = c->receivers[i];
    if (r == nullptr || r->id == 0 || r->removing) continue;
    if (name != nullptr ? strcmp(r->name, name) == 0 : r->id == id) {
      if (pos != nullptr) *pos = i;
      return r;
    }
  }
  return nullptr;
}

static char* store_address(messenger* m, message* msg, const char* rec) {
  char addr[MESSENGER_NAMEMAX + 1 + 1000];
  str_concat3(addr, m->hostname, ".", rec, static_cast<u32>(sizeof(addr)));
  return msg_storestring(msg, addr);
}

message* messenger_newmessage(messenger* m, hostthread* t, u32 senderid, const char* dest) {
  threadctx* c = messenger_threadctx(m, t);
  if (c == nullptr) return nullptr;
  // Brings the tables up to date first: a worker receiver announced in this
  // pass is then already routable.
  tick(m, c);

  message* msg = static_cast<message*>(memory_allocz(c->mem, static_cast<u32>(sizeof(message))));
  if (msg == nullptr) return nullptr;
  msg->mem = c->mem;
  msg_init(msg);
  msg->senderid = senderid;
  msg->owner = c->index;
  msg->thread = t;
  msg->id = m->msgcounter.fetch_add(1) + 1;
  msg->origin = MSG_ORIGIN_MODULE;
  msg->originid = senderid;
  msg->link.ptr = msg;
  for (u32 i = 0; i < c->capacity; i++) {
    receiver* r = c->receivers[i];
    if (r != nullptr && r->id == senderid) {
      msg->senderidx = i;
      break;
    }
  }

  const char* d = dest != nullptr ? dest : "";
  if (str_chr(d, '.') != nullptr && messenger_isownaddress(m, d)) d = str_chr(d, '.') + 1;
  bool main = c->index == 0;
  if (main && str_chr(d, '.') == nullptr) {
    receiver* r = messenger_findname(m, d, false, nullptr);
    if (r != nullptr && r->alias != nullptr) d = r->alias;
  }
  bool remote = str_chr(d, '.') != nullptr;
  if (remote) {
    msg->destaddr = msg_storestring(msg, d);
    msg->destrec = msg_storestring(msg, str_rchr(d, '.') + 1);
  } else {
    msg->destrec = msg_storestring(msg, d);
    msg->destaddr = store_address(m, msg, d);
  }
  receiver* sender = msg->senderidx < c->capacity ? c->receivers[msg->senderidx] : nullptr;
  msg->senderrec = msg_storestring(msg, sender != nullptr ? sender->name : "");
  msg->senderaddr = store_address(m, msg, msg->senderrec);

  if (!main) {
    u32 pos = 0;
    if (remote) {
      msg->routing = ROUTE_WORKERLINK;
    } else if (worker_find(c, msg->destrec, 0, &pos) != nullptr) {
      msg->routing = ROUTE_WORKERLOCAL;
      msg->destidx = pos;
    } else {
      msg->routing = ROUTE_WORKERTOMAIN;
    }
  } else if (remote) {
    msg->routing = ROUTE_MAINLINK;
  } else {
    u32 pos = 0;
    receiver* r = messenger_findname(m, msg->destrec, false, &pos);
    if (r != nullptr) {
      msg->destidx = pos;
      msg->destthread = r->thread;
      msg->routing = r->thread != 0 ? ROUTE_MAINTOWORKER : ROUTE_MAIN;
    } else {
      msg->routing = ROUTE_NONE;
    }
  }
  if (is_session(msg->destrec) && messenger_isownaddress(m, msg->destaddr)) {
    if (msg->routing == ROUTE_WORKERTOMAIN) msg->routing = ROUTE_WORKERSESSION;
    if (msg->routing == ROUTE_MAIN) msg->routing = ROUTE_MAINSESSION;
  }
  return msg;
}

message* messenger_newgroupmessage(messenger* m, hostthread* t, u32 senderid, const char* group) {
  message* msg = messenger_newmessage(m, t, senderid, "host");
  if (msg != nullptr) msg_setgroup(msg, group);
  return msg;
}

// The message's own entry, towards the main thread (from worker w) or
// towards worker w (from the main thread).
static void entry_tomain(messenger* m, threadctx* w, message* msg, u32 kind) {
  msg->link.kind = kind;
  msg->link.ptr = msg;
  messenger_tomain(m, w, &msg->link);
}

static void entry_toworker(messenger* m, threadctx* w, message* msg, u32 kind) {
  msg->link.kind = kind;
  msg->link.ptr = msg;
  messenger_toworker(m, w, &msg->link);
}

// Onto a receiver's queue of this thread; a queue that cannot grow gives the
// message back (its sender's thread frees it) rather than lose it unfreed.
static void to_queue(messenger* m, threadctx* c, receiver* r, message* msg) {
  if (fifopointer_push(&r->queue, msg)) {
    // A link delivering into a queue this long stops reading until it drains.
    if (c->index == 0 && r->queue.count.load(std::memory_order_relaxed) >= static_cast<i32>(MESSENGER_LINKQUEUED))
      m->heldqueue = r->id;
    if (c->thread != nullptr) host_stir(c->thread);
    return;
  }
  dbg_printf_s("message to %s dropped: no memory\n", r->name);
  messenger_releasemsg(m, c, msg);
}

// Onto worker w's hand-over, for its receiver r. A worker that fetches its
// messages moves every hand-over it finds into the receiver's own queue, so
// the hand-over always has room: a link feeding that queue stops at the
// same length as for a main-thread receiver (the record is shared with the
// main table, its count atomic).
static void to_worker(messenger* m, threadctx* w, const receiver* r, message* msg) {
  entry_toworker(m, w, msg, MSGQ_DELIVER);
  if (r != nullptr && r->queue.count.load(std::memory_order_relaxed) >= static_cast<i32>(MESSENGER_LINKQUEUED))
    m->heldqueue = r->id;
}

void messenger_sendlink(messenger* m, message* msg) {
  if (m->layers.linksend != nullptr) m->layers.linksend(m, msg);
  messenger_releasemsg(m, m->threads[0].load(std::memory_order_relaxed), msg);
}

void messenger_delivermain(messenger* m, message* msg, receiver* r) {
  if (r->thread != 0) {
    threadctx* w = m->threads[r->thread].load(std::memory_order_acquire);
    if (w != nullptr) {
      to_worker(m, w, r, msg);
    } else {
      messenger_releasemsg(m, m->threads[0].load(std::memory_order_relaxed), msg);
    }
  } else if (r->alias != nullptr) {
    // The local name stands for a receiver of another instance.
    msg->destaddr = msg_storestring(msg, r->alias);
    const char* dot = str_rchr(r->alias, '.');
    msg->destrec = msg_storestring(msg, dot != nullptr ? dot + 1 : r->alias);
    messenger_sendlink(m, msg);
  } else {
    to_queue(m, m->threads[0].load(std::memory_order_relaxed), r, msg);
  }
}

void messenger_sendmessage(messenger* m, message* msg) {
  if (msg == nullptr) return;
  if (g_rt.dbgflags.messenger.load(std::memory_order_relaxed)) {
    dbg_printf_i("%Dmessage type=%d:\n", static_cast<i32>(msg->routing));
    msg_dump(msg);
  }
  threadctx* owner = m->threads[msg->owner < MESSENGER_THREADS ? msg->owner : 0].load(std::memory_order_acquire);
  threadctx* mc = m->threads[0].load(std::memory_order_relaxed);
  // Only its maker sends a message that is still being built, so the owner
  // is the thread running here and frees it at once.
  if (msg->incomplete) {
    dbg_printf_s("message to %s dropped: no memory\n", msg->destaddr != nullptr ? msg->destaddr : "");
    messenger_releasemsg(m, owner, msg);
    return;
  }
  switch (msg->routing) {
    case ROUTE_WORKERLOCAL: {
      receiver* r = msg->destidx < owner->capacity ? owner->receivers[msg->destidx] : nullptr;
      if (r != nullptr) {
        to_queue(m, owner, r, msg);
      } else {
        messenger_releasemsg(m, owner, msg);
      }
      break;
    }
    case ROUTE_WORKERLINK:
      messenger_wayon(m, msg);
      messenger_budgetanswer(m, owner, msg);
      entry_tomain(m, owner, msg, MSGQ_DELIVER);
      break;
    case ROUTE_WORKERTOMAIN:
    case ROUTE_WORKERSESSION: entry_tomain(m, owner, msg, MSGQ_DELIVER); break;
    case ROUTE_MAIN: {
      receiver* r = msg->destidx < mc->capacity ? mc->receivers[msg->destidx] : nullptr;
      if (r != nullptr && r->alias != nullptr) {
        messenger_sendlink(m, msg);
      } else if (r != nullptr) {
        to_queue(m, mc, r, msg);
      } else {
        messenger_undeliverable(m, msg);
      }
      break;
    }
    case ROUTE_MAINTOWORKER: {
      threadctx* w =
          msg->destthread < MESSENGER_THREADS ? m->threads[msg->destthread].load(std::memory_order_acquire) : nullptr;
      if (w != nullptr) {
        to_worker(m, w, msg->destidx < mc->capacity ? mc->receivers[msg->destidx] : nullptr, msg);
      } else {
        messenger_releasemsg(m, mc, msg);
      }
      break;
    }
    case ROUTE_MAINLINK: messenger_sendlink(m, msg); break;
    case ROUTE_MAINSESSION:
      if (m->layers.sessionsend != nullptr) m->layers.sessionsend(m, msg, 1);
      messenger_releasemsg(m, mc, msg);
      break;
    default: messenger_undeliverable(m, msg); break;
  }
}

message* messenger_getmessage(messenger* m, hostthread* t, u32 id) {
  threadctx* c = messenger_threadctx(m, t);
  if (c == nullptr) return nullptr;
  if (c->current != nullptr) messenger_release(m, c);
  tick(m, c);
  receiver* r = c->index == 0 ? messenger_findreceiver(m, id) : worker_find(c, nullptr, id, nullptr);
  if (r == nullptr || r->thread != c->index) return nullptr;
  message* msg = static_cast<message*>(fifopointer_pop(&r->queue));
  if (msg == nullptr) return nullptr;
  // A link held back by this queue reads again once it is down to half; the
  // main thread does not watch a held link's socket, so it is woken.
  if (c->index != 0 && m->mainthread != nullptr &&
      r->queue.count.load(std::memory_order_relaxed) == static_cast<i32>(MESSENGER_LINKQUEUED / 2))
    host_wake(m->mainthread);
  c->current = msg;
  msg->cursor = 0;
  return msg;
}

u32 messenger_queued(messenger* m, hostthread* t, u32 id) {
  threadctx* c = messenger_threadctx(m, t);
  if (c == nullptr) return 0;
  const receiver* r = c->index == 0 ? messenger_findreceiver(m, id) : worker_find(c, nullptr, id, nullptr);
  if (r == nullptr || r->thread != c->index) return 0;
  const i32 n = r->queue.count.load(std::memory_order_acquire);
  return n > 0 ? static_cast<u32>(n) : 0;
}

// Whoever holds a message gives it back the same way: the owner frees it,
// the main thread forwards it to its worker owner, a worker hands it to the
// main thread. This follows the routing-type table for every message that
// can be held, and also covers a message whose routing was changed on the
// way (a worker's held message relayed over a link) without freeing it on
// the wrong thread.
void messenger_releasemsg(messenger* m, threadctx* c, message* msg) {
  if (msg == nullptr || c == nullptr) return;
  if (msg->owner == c->index) {
    if (c->index == 0) messenger_budgetuncharge(m, msg);
    msg_clear(msg);
    memory_free(msg->mem, msg);
  } else if (c->index == 0) {
    threadctx* o = msg->owner < MESSENGER_THREADS ? m->threads[msg->owner].load(std::memory_order_acquire) : nullptr;
    if (o == nullptr) {
      dbg_printf_i("release msg type %d\n", static_cast<i32>(msg->routing));
      return;
    }
    entry_toworker(m, o, msg, MSGQ_RELEASE);
  } else {
    entry_tomain(m, c, msg, MSGQ_RELEASE);
  }
}

void messenger_release(messenger* m, threadctx* c) {
  message* msg = c->current;
  if (msg == nullptr) return;
  c->current = nullptr;
  if (msg->routing == ROUTE_NONE || msg->routing > ROUTE_WORKERSESSION)
    dbg_printf_i("release msg type %d\n", static_cast<i32>(msg->routing));
  messenger_releasemsg(m, c, msg);
}
