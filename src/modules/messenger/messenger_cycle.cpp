// messenger: the main thread's pass (the commands to "host" are in
// messenger_commands*.cpp).
#include "modules/appctx.h"
#include "modules/host.h"
#include "modules/messenger/messenger.h"
#include "runtime/str.h"
#include "runtime/strbuf.h"

void messenger_receiverlist(messenger* m, strbuf* sb, bool sessions) {
  threadctx* mc = m->threads[0].load(std::memory_order_relaxed);
  for (u32 i = 0; i < mc->capacity; i++) {
    receiver* r = mc->receivers[i];
    if (r != nullptr && r->id != 0 && (sessions || !str_startswith(r->name, "websess_"))) strbuf_addline(sb, r->name);
  }
  if (m->layers.linkreceivers != nullptr) m->layers.linkreceivers(m, sb);
}

// A fresh message from "host" to one group member; NULL for a free member.
// The name is copied first: making the message may run a nested pass that
// moves the member table.
static message* tomember(messenger* m, const char* member) {
  if (member == nullptr || member[0] == 0) return nullptr;
  char to[MESSENGER_NAMEMAX + 1];
  str_copy(to, member, MESSENGER_NAMEMAX);
  return messenger_newmessage(m, m->mainthread, 1, to);
}

static void broadcast_receivers(messenger* m) {
  m->receiverchanges = 0;  // first, so that the sends' nested passes do not repeat it
  msggroup* g = messenger_findgroup(m, "receiverchanges");
  if (g == nullptr) return;
  // Members that are not this instance's modules (a page or another
  // instance may join the group) get the list without the sessions' names.
  // An own member is kept by its bare name.
  strbuf own;
  strbuf other;
  strbuf_init(&own, m->mem);
  strbuf_init(&other, m->mem);
  messenger_receiverlist(m, &own);
  messenger_receiverlist(m, &other, false);
  // Members are re-read through g: a nested pass may grow the member table.
  for (u32 i = 0; i < g->capacity; i++) {
    message* msg = tomember(m, g->members[i]);
    if (msg == nullptr) continue;
    const char* member = g->members[i];
    bool local = str_chr(member, '.') == nullptr && !str_startswith(member, "websess_");
    const strbuf* sb = local ? &own : &other;
    msg_setname(msg, "allreceivers");
    msg_addstring(msg, sb->buf != nullptr ? sb->buf : "");
    messenger_sendmessage(m, msg);
  }
  strbuf_free(&other);
  strbuf_free(&own);
}

static void cycle(messenger* m, bool steps) {
  threadctx* mc = m->threads[0].load(std::memory_order_relaxed);
  if (mc == nullptr) return;
  if (steps) {
    for (messengerlayer* l : {&m->layers.tcp, &m->layers.web, &m->layers.modbus, &m->layers.link})
      if (l->step != nullptr) l->step(m);
    m->stepped = messenger_now(m);
  }
  // Every step that answers makes a message, and making one on the main
  // thread runs this pass again. Without the guard each queued command would
  // nest one level deeper; with it a nested pass skips the queues and the
  // outer loops carry on with the entries still waiting, in the same order.
  // A pass takes only what waited when it began: what the nested passes
  // queue meanwhile (a crowd's next requests, read as fast as they are
  // answered) waits for the next, so that between passes the sockets are
  // looked at and another client's request is read in its turn.
  if (!m->cycling) {
    m->cycling = 1;
    for (u32 i = 1; i < MESSENGER_THREADS; i++) {
      threadctx* w = m->threads[i].load(std::memory_order_acquire);
      if (w == nullptr) continue;
      messenger_backlog(m, i);
      // A full queue: the worker holds entries back behind it, and moves
      // them on when it runs.
      const bool room = fifopointer_full(&w->tomain);
      void* p = nullptr;
      for (i32 n = w->tomain.count.load(std::memory_order_acquire);
           n > 0 && (p = fifopointer_pop(&w->tomain)) != nullptr; n--)
        messenger_checkthreadmessage(m, i, static_cast<msgqueueentry*>(p));
      if (room && w->thread != nullptr) host_wake(w->thread);
    }
    receiver* host = mc->capacity != 0 ? mc->receivers[0] : nullptr;
    if (host != nullptr) {
      void* p = nullptr;
      for (i32 n = host->queue.count.load(std::memory_order_relaxed);
           n > 0 && (p = fifopointer_pop(&host->queue)) != nullptr; n--) {
        message* msg = static_cast<message*>(p);
        messenger_command(m, msg);
        messenger_releasemsg(m, mc, msg);
      }
    }
    m->cycling = 0;
  }
  u64 now = messenger_now(m);
  if (m->undeliveredcount != 0 && now >= m->nextexpiry) {
    m->nextexpiry = now + 1000;
    messenger_expireheld(m, now);
  }
  if (m->receiverchanges != 0 && m->receiverchanges < now) broadcast_receivers(m);
  if (m->compactdue != 0 && now >= m->compactdue) {
    m->compactdue = 0;
    m->compacted = now;
    memory_compactmem(m->mem);
  }
  messenger_flushlines(m);
}

void messenger_cycle(messenger* m) { cycle(m, true); }

void messenger_fetchcycle(messenger* m) { cycle(m, messenger_now(m) >= m->stepped + MESSENGER_FETCHSTEPMS); }

void messenger_compactsoon(messenger* m) {
  if (m->compactdue != 0) return;
  const u64 now = messenger_now(m);
  const u64 next = m->compacted + MESSENGER_COMPACTMS;
  m->compactdue = now >= next ? now : next;
}
