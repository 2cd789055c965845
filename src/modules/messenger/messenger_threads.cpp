// messenger: the two ends of a worker's queues, and removing receivers.
//
// Removing a worker's receiver takes a round trip: the worker gives its
// waiting messages back and asks the main thread to forget the record; the
// main thread drops it from its table and answers; only then does the worker
// clear the record and may reuse it. Until then the main thread may still
// read the record's name and id, so the worker writes neither.
#include <cstring>

#include "modules/host.h"
#include "modules/messenger/messenger.h"
#include "runtime/dbg.h"

// Moves held-back entries on, oldest first, while the queue has room; the
// entries left. moved (when given) is set when one went on: its reader
// has to be woken, or it finds them only when its own timer comes.
static u32 flush(fifopointer* q, msgbacklog* b, bool* moved = nullptr) {
  while (b->head != nullptr && !fifopointer_full(q)) {
    if (moved != nullptr) *moved = true;
    msgqueueentry* e = b->head;
    b->head = e->next;
    if (b->head == nullptr) b->tail = nullptr;
    b->count--;
    e->next = nullptr;
    fifopointer_push(q, e);
  }
  return b->count;
}

// True when the entry went into the queue, false when it waits behind the
// entries held back before it.
static bool queue(fifopointer* q, msgbacklog* b, msgqueueentry* e) {
  e->next = nullptr;
  if (flush(q, b) == 0 && !fifopointer_full(q)) {
    fifopointer_push(q, e);
    return true;
  }
  if (b->tail != nullptr) {
    b->tail->next = e;
  } else {
    b->head = e;
  }
  b->tail = e;
  b->count++;
  return false;
}

// A message given back is freed whenever its owner next runs: only the
// other entries are worth waking a sleeping thread for. The entry's kind is
// read before it is queued: from then on the other thread may free it.
void messenger_tomain(messenger* m, threadctx* w, msgqueueentry* e) {
  const bool wake = e->kind != MSGQ_RELEASE;
  queue(&w->tomain, &w->tomainwait, e);
  if (wake && m->mainthread != nullptr) host_wake(m->mainthread);
}

void messenger_toworker(messenger* m, threadctx* w, msgqueueentry* e) {
  const bool wake = e->kind != MSGQ_RELEASE;
  if (!queue(&w->frommain, &w->frommainwait, e)) m->heldback = w->index;
  if (wake && w->thread != nullptr) host_wake(w->thread);
}

void messenger_wakeworkers(messenger* m) {
  for (u32 i = 1; i < MESSENGER_THREADS; i++) {
    threadctx* w = m->threads[i].load(std::memory_order_acquire);
    if (w != nullptr && w->thread != nullptr) host_wake(w->thread);
  }
}

u32 messenger_backlog(messenger* m, u32 index) {
  threadctx* w = index != 0 && index < MESSENGER_THREADS ? m->threads[index].load(std::memory_order_acquire) : nullptr;
  if (w == nullptr) return 0;
  bool moved = false;
  u32 left = flush(&w->frommain, &w->frommainwait, &moved);
  if (moved && w->thread != nullptr) host_wake(w->thread);
  return left;
}

void messenger_threadcyclic(messenger* m, u32 index) {
  threadctx* c = index < MESSENGER_THREADS ? m->threads[index].load(std::memory_order_acquire) : nullptr;
  if (c == nullptr) return;
  bool moved = false;
  flush(&c->tomain, &c->tomainwait, &moved);
  // A full queue from the main thread: entries may wait behind it there,
  // and the room made here is what lets them on (the wake comes after it).
  const bool room = fifopointer_full(&c->frommain);
  if (moved && !room && m->mainthread != nullptr) host_wake(m->mainthread);
  for (void* p; (p = fifopointer_pop(&c->frommain)) != nullptr;) {
    msgqueueentry* e = static_cast<msgqueueentry*>(p);
    switch (e->kind) {
      case MSGQ_DELIVER: {
        message* msg = static_cast<message*>(e->ptr);
        receiver* r = nullptr;
        for (u32 i = 0; i < c->capacity && r == nullptr; i++) {
          receiver* x = c->receivers[i];
          if (x != nullptr && x->id != 0 && !x->removing && strcmp(x->name, msg->destrec) == 0) r = x;
        }
        // Not ours to drop (no such receiver, or no memory for its queue):
        // it goes back to the thread that owns its memory.
        if (r == nullptr || !fifopointer_push(&r->queue, msg)) {
          messenger_releasemsg(m, c, msg);
        } else if (c->thread != nullptr) {
          host_stir(c->thread);
        }
        break;
      }
      case MSGQ_RELEASE: {
        message* msg = static_cast<message*>(e->ptr);
        if (msg->owner == index) {
          msg_clear(msg);
          memory_free(msg->mem, msg);
        } else {
          dbg_printf_i("threadcyclic release type=%d\n", static_cast<i32>(msg->routing));
        }
        break;
      }
      case MSGQ_REMOVE: {
        receiver* r = static_cast<receiver*>(e->ptr);
        fifopointer_free(&r->queue);
        r->name[0] = 0;
        r->flags = 0;
        r->id = 0;
        r->removing = 0;
        break;
      }
      default: dbg_printf_i("threadcyclic %d\n", static_cast<i32>(e->kind)); break;
    }
  }
  if (room && m->mainthread != nullptr) host_wake(m->mainthread);
}

void messenger_checkthreadmessage(messenger* m, u32 index, msgqueueentry* e) {
  threadctx* mc = m->threads[0].load(std::memory_order_relaxed);
  switch (e->kind) {
    case MSGQ_NEWRECEIVER: messenger_announcereceiver(m, static_cast<receiver*>(e->ptr)); break;
    case MSGQ_DELIVER: {
      message* msg = static_cast<message*>(e->ptr);
      switch (msg->routing) {
        case ROUTE_WORKERLINK:
          messenger_wayoff(m, msg);
          messenger_budgetanswered(m, msg);
          messenger_sendlink(m, msg);
          break;
        case ROUTE_WORKERSESSION:
          if (m->layers.sessionsend != nullptr) m->layers.sessionsend(m, msg, 0);
          messenger_releasemsg(m, mc, msg);
          break;
        case ROUTE_WORKERTOMAIN: {
          receiver* r = messenger_findname(m, msg->destrec, false, nullptr);
          if (r != nullptr) {
            messenger_delivermain(m, msg, r);
          } else {
            messenger_undeliverable(m, msg);
          }
          break;
        }
        default:
          dbg_printf_i("checkthreadmessage message type=%d\n", static_cast<i32>(msg->routing));
          messenger_releasemsg(m, mc, msg);
          break;
      }
      break;
    }
    case MSGQ_RELEASE: {
      message* msg = static_cast<message*>(e->ptr);
      if (msg->owner == 0) {
        messenger_budgetuncharge(m, msg);
        msg_clear(msg);
        memory_free(msg->mem, msg);
      } else if (msg->owner < MESSENGER_THREADS && m->threads[msg->owner].load(std::memory_order_acquire) != nullptr) {
        messenger_releasemsg(m, mc, msg);
      } else {
        dbg_printf_i("checkthreadmessage release type=%d\n", static_cast<i32>(msg->routing));
      }
      break;
    }
    case MSGQ_REMOVE: {
      receiver* r = static_cast<receiver*>(e->ptr);
      for (u32 i = 0; i < mc->capacity; i++)
        if (mc->receivers[i] == r) mc->receivers[i] = nullptr;
      messenger_groupremove(m, r->name);
      threadctx* w = index < MESSENGER_THREADS ? m->threads[index].load(std::memory_order_acquire) : nullptr;
      if (w != nullptr) messenger_toworker(m, w, e);
      m->receiverchanges = messenger_now(m) + MESSENGER_CHANGEDELAY;
      break;
    }
    default: dbg_printf_i("checkthreadmessage %d\n", static_cast<i32>(e->kind)); break;
  }
}

void messenger_removereceiver(messenger* m, hostthread* t, u32 id) {
  threadctx* c = messenger_threadctx(m, t);
  if (c == nullptr || id == 0) return;
  receiver* r = nullptr;
  for (u32 i = 0; i < c->capacity && r == nullptr; i++) {
    receiver* x = c->receivers[i];
    if (x != nullptr && x->id == id && x->thread == c->index && !x->removing) r = x;
  }
  if (r == nullptr) return;
  if (c->index != 0) {
    r->removing = 1;
    for (void* p; (p = fifopointer_pop(&r->queue)) != nullptr;) {
      dbg_println("del th msg");
      messenger_releasemsg(m, c, static_cast<message*>(p));
    }
    messenger_tomain(m, c, &r->unlink);
    return;
  }
  messenger_groupremove(m, r->name);
  r->id = 0;
  r->name[0] = 0;
  r->flags = 0;
  r->alias = nullptr;
  for (void* p; (p = fifopointer_pop(&r->queue)) != nullptr;) {
    message* msg = static_cast<message*>(p);
    if (msg->owner != 0 && (msg->owner >= MESSENGER_THREADS || m->threads[msg->owner].load() == nullptr)) {
      dbg_printf_iii("disconn free msg th=%d %d t=%d\n", static_cast<i32>(c->index), static_cast<i32>(msg->owner),
                     static_cast<i32>(msg->routing));
      msg_dump(msg);
      continue;
    }
    messenger_releasemsg(m, c, msg);
  }
  fifopointer_free(&r->queue);
  m->receiverchanges = messenger_now(m) + MESSENGER_CHANGEDELAY;
}
