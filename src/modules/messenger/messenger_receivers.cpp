// messenger: the record, the instance name, thread contexts and receivers.
#include <cstring>

#include "modules/appctx.h"
#include "modules/host.h"
#include "modules/messenger/messenger.h"
#include "runtime/cal.h"
#include "runtime/dbg.h"
#include "runtime/fmt.h"
#include "runtime/os/os_net.h"
#include "runtime/os/os_system.h"
#include "runtime/rtctx.h"
#include "runtime/str.h"

// Keeps the messenger's record and the tables that say which receiver lives on which thread.
// messenger_init must run first: it makes the main thread's context in slot 0, the instance name
// and the receiver "host". A worker thread gets its context with its first messenger_addreceiver;
// its receivers then stand both in its own table and, once announced, in the main table, which is
// the one searched by id and by name. Counted log lines for refusals and the final release of
// queues and tables are handled here too. Receiver id 0 marks a freed record throughout.
messenger g_messenger;

// The process id is printed in hex and a null part becomes empty: pid 255, computer "my.pc" and
// program "app" give "ff_my_pc:app". messenger_isownaddress relies on the first dot of an address
// coming after this name.
void messenger_instancename(char out[128], u32 pid, const char* computer, const char* prog) {
  fmt_sprintf(out, 128, "%x_%s:%s", static_cast<i32>(pid), computer ? computer : "", prog ? prog : "");
  // Addresses split at dots, so the name itself must have none.
  for (char* p = out; *p; p++)
    if (*p == '.') *p = '_';
}

u64 messenger_now(messenger* m) { return m->clock != nullptr ? cal_getms(m->clock) : 0; }

// Lines a kind writes as they come in each MESSENGER_LINEMS.
// A user's own pages come and go a few at a time: each of them is written.
static const u8 kLineBurst[MSGLINE_KINDS] = {1,  1,  1, 1, 1, 1, 1, 1,  1,  1, 1, 1, 16,
                                             16, 16, 1, 1, 1, 1, 1, 16, 16, 1, 1, 1};
// What the count written at the end of a period counts.
static const char* const kLineWhat[MSGLINE_KINDS] = {
    "tcp connections gave their places",
    "tcp connections refused: no place",
    "tcp connections of another user refused",
    "tcp links refused: no place",
    "web requests for another host name refused",
    "tcp connections refused: their address holds its most",
    "tcp connections refused: their user cannot be told",
    "web requests from another site refused",
    "web posts from another origin refused",
    "modbus requests refused",
    "web requests for what is not there",
    "page sessions refused: every place is taken",
    "messages refused by their origin's rights",
    "page posts that are no message refused",
    "undeliverable messages dropped",
    "sessions ended for a new page",
    "links ended: their stream is no frames",
    "messenger increase recbuf",
    "links ended: stalled",
    "links ended: over the memory budget",
    "web sessions made",
    "web sessions ended",
    "tcp links ended: their place went to another address",
    "tcp links ended: their peer linked again",
    "frames for another instance dropped",
};

// True when the line may be written now; count then goes to messenger_refusedline with it. Lines
// held back are counted per kind and come out later as one summary through messenger_flushlines.
bool messenger_linedue(messenger* m, u32 kind, u32* count) {
  if (kind >= MSGLINE_KINDS) return false;
  return dbg_limitdue(&m->lines[kind], messenger_now(m), kLineBurst[kind], MESSENGER_LINEMS, count);
}

void messenger_refusedline(const char* line, u32 count) { dbg_limitline(line, count); }

void messenger_refused(messenger* m, u32 kind, const char* line) {
  u32 n = 0;
  if (messenger_linedue(m, kind, &n)) messenger_refusedline(line, n);
}

// Every pass looks, so a quiet kind costs a load.
u64 messenger_flushlines(messenger* m) {
  // The result is the earliest tick at which a held-back count falls due, or MESSENGER_NEVER when
  // nothing is pending, so the caller knows how long it may wait.
  u64 due = MESSENGER_NEVER;
  u64 now = 0;
  for (u32 k = 0; k < MSGLINE_KINDS; k++) {
    if (m->lines[k].count.load(std::memory_order_relaxed) == 0) continue;
    // The clock is read at most once in the loop unless it reads 0, and not at all while every
    // count is 0; 0 stands for "not read yet".
    if (now == 0) now = messenger_now(m);
    u32 n = dbg_limitflush(&m->lines[k], now);
    if (n != 0) dbg_printf_si("%s (%u since the last line)\n", kLineWhat[k], static_cast<i32>(n));
    const u64 at = dbg_limitdueat(&m->lines[k]);
    if (at < due) due = at;
  }
  if (g_rt.nopages.count.load(std::memory_order_relaxed) == 0) return due;
  // The runtime's line counts on the main clock, which may not be this
  // messenger's (tests): its tick is told in this clock's terms.
  if (now == 0) now = messenger_now(m);
  const u64 rnow = cal_getms(&g_rt.clock);
  u32 n = dbg_limitflush(&g_rt.nopages, rnow);
  if (n != 0) dbg_printf_i("memory: no pages for a block (%u since the last line)\n", static_cast<i32>(n));
  const u64 rat = dbg_limitdueat(&g_rt.nopages);
  if (rat != ~0ull) {
    // Only the remaining time is carried over between the clocks: with now 500, rnow 10000 and rat
    // 10300 the tick is 800. A tick already past becomes now, since the unsigned difference would
    // otherwise wrap to a huge wait.
    const u64 at = now + (rat > rnow ? rat - rnow : 0);
    if (at < due) due = at;
  }
  return due;
}

bool messenger_isownaddress(messenger* m, const char* addr) {
  if (addr == nullptr || m->hostname == nullptr) return false;
  // The dot after the prefix must match too: for "ff_pc:app" the address "ff_pc:app.host" is our
  // own, but "ff_pc:app2.host" is not. The prefix match comes first, so the index lands at the
  // latest on the terminator of addr.
  return str_startswith(addr, m->hostname) && addr[m->hostnamelen] == '.';
}

static void receiver_clear(receiver* r, memory* mem, u32 id, const char* name, u32 thread) {
  // A reused record may still hold its old queue's storage, which has to go before the init
  // overwrites the pointer. A new record is zeroed and skips this.
  if (r->queue.data != nullptr) fifopointer_free(&r->queue);
  fifopointer_init(&r->queue, mem);
  str_copy(r->name, name ? name : "", MESSENGER_NAMEMAX);
  r->id = id;
  // Both queue entries are part of the record and point back to it, so announcing or removing a
  // receiver needs no allocation at that moment. The kind of link is set by
  // messenger_addthreadreceiver.
  r->link.kind = 0;
  r->link.ptr = r;
  r->unlink.kind = MSGQ_REMOVE;
  r->unlink.ptr = r;
  r->thread = thread;
  r->flags = 0;
  r->alias = nullptr;
  r->removing = 0;
}

static receiver* receiver_new(memory* mem) {
  return static_cast<receiver*>(memory_allocstaticz(mem, static_cast<u32>(sizeof(receiver))));
}

static threadctx* ctx_new(memory* mem, u32 index, hostthread* t) {
  threadctx* c = static_cast<threadctx*>(memory_allocstaticz(mem, static_cast<u32>(sizeof(threadctx))));
  if (c == nullptr) return nullptr;
  c->index = index;
  c->thread = t;
  c->mem = mem;
  fifopointer_init(&c->tomain, mem);
  fifopointer_init(&c->frommain, mem);
  return c;
}

void messenger_init(messenger* m, hostthread* mainthread) {
  m->rcvcounter.store(0);
  m->threadcount.store(0);
  m->msgcounter.store(0);
  m->requestno = 0;
  m->groups = nullptr;
  m->groupcap = 0;
  for (u32 i = 0; i < MESSENGER_THREADS; i++) m->threads[i].store(nullptr);
  m->undelivered = nullptr;
  m->undeliveredcount = 0;
  m->undeliveredcap = 0;
  m->nextexpiry = 0;
  m->receiverchanges = 0;
  m->cycling = 0;
  m->compactdue = m->compacted = 0;
  // This also leaves every layer's close pointer null, which messenger_close takes as a layer with
  // nothing to close.
  memset(&m->layers, 0, sizeof(m->layers));
  memset(&m->waitset, 0, sizeof(m->waitset));
  for (msgline& l : m->lines) {
    l.count.store(0);
    l.left.store(0);
    l.next.store(0);
  }
  m->budget.total = 0;
  m->budget.answers.store(0);
  m->budget.askers = 0;
  m->budget.requests = 0;
  for (msgbudgetaddr& a : m->budget.addrs) {
    a.ip = a.bytes = a.requests = a.serving = 0;
    a.answers.store(0);
  }
  for (u8& h : m->budget.hint) h = 0;
  for (std::atomic<u32>& w : m->ways) w.store(0);
  m->mainthread = mainthread;
  m->mem = mainthread->mem;
  m->clock = mainthread->clock;
  // The main context takes slot 0 without raising threadcount, so that counter holds workers only
  // and a worker's index is its count plus one.
  m->threads[0].store(ctx_new(m->mem, 0, mainthread), std::memory_order_release);

  if (g_app.computer == nullptr) app_computername(&g_app);
  char name[128];
  u32 pid = g_app.pid != 0 ? g_app.pid : os_processid();
  messenger_instancename(name, pid, g_app.computer, g_app.progname);
  m->hostname = memory_strdup(m->mem, name);
  m->hostnamelen = str_len(m->hostname);

  // fetch_add returns the old value, so the first id is 1 and "host" gets it; 0 stays free to mean
  // no receiver.
  u32 id = m->rcvcounter.fetch_add(1) + 1;
  messenger_addmainreceiver(m, id, "host");
}

void messenger_close(messenger* m) {
  // Connections first: they point into the sessions and the links.
  for (messengerlayer* l : {&m->layers.tcp, &m->layers.web, &m->layers.modbus, &m->layers.link})
    if (l->close != nullptr) l->close(m);
  if (m->waitset.handles != nullptr) memory_free(m->mem, m->waitset.handles);
  os_waitsetclose(m->waitset.set);
  memset(&m->waitset, 0, sizeof(m->waitset));
}

void messenger_free(messenger* m) {
  threadctx* mc = m->threads[0].load(std::memory_order_acquire);
  if (mc == nullptr) return;
  // Messages are released before any table is freed: first the one in progress, then the
  // undelivered ones, then those still queued at main-thread receivers.
  if (mc->current != nullptr) messenger_release(m, mc);
  for (u32 i = 0; i < m->undeliveredcap; i++) {
    message* msg = m->undelivered[i];
    if (msg == nullptr) continue;
    m->undelivered[i] = nullptr;
    m->undeliveredcount--;
    messenger_releasemsg(m, mc, msg);
  }
  if (m->undelivered != nullptr) memory_free(m->mem, m->undelivered);
  m->undelivered = nullptr;
  m->undeliveredcap = 0;
  for (u32 i = 0; i < mc->capacity; i++) {
    receiver* r = mc->receivers[i];
    // The main table also lists workers' receivers. Their queues were made with the worker's
    // memory object, so freeing them with the main one would be wrong.
    if (r == nullptr || r->thread != 0) continue;
    for (void* p; (p = fifopointer_pop(&r->queue)) != nullptr;) messenger_releasemsg(m, mc, static_cast<message*>(p));
    fifopointer_free(&r->queue);
  }
  if (mc->receivers != nullptr) memory_free(m->mem, mc->receivers);
  mc->receivers = nullptr;
  mc->capacity = 0;
  for (u32 i = 0; i < m->groupcap; i++) {
    msggroup* g = m->groups[i];
    if (g != nullptr && g->members != nullptr) memory_free(m->mem, g->members);
    if (g != nullptr) g->members = nullptr;
  }
  if (m->groups != nullptr) memory_free(m->mem, m->groups);
  m->groups = nullptr;
  m->groupcap = 0;
}

// Finds the context by the thread's pointer; null means the thread has not added a receiver yet.
// The acquire load pairs with the release store that publishes a context, so its fields are
// complete when seen.
threadctx* messenger_threadctx(messenger* m, hostthread* t) {
  for (u32 i = 0; i < MESSENGER_THREADS; i++) {
    threadctx* c = m->threads[i].load(std::memory_order_acquire);
    if (c != nullptr && c->thread == t) return c;
  }
  return nullptr;
}

receiver* messenger_findreceiver(messenger* m, u32 id) {
  threadctx* mc = m->threads[0].load(std::memory_order_relaxed);
  // Freed records keep their place in the table with id 0, so a search for 0 would return one of
  // them.
  if (mc == nullptr || id == 0) return nullptr;
  for (u32 i = 0; i < mc->capacity; i++) {
    receiver* r = mc->receivers[i];
    if (r != nullptr && r->id == id) return r;
  }
  return nullptr;
}

// Names may occur more than once: last chooses the match with the highest table index instead of
// the lowest. pos is written only on a match, so the caller must not read it after a null result.
receiver* messenger_findname(messenger* m, const char* name, bool last, u32* pos) {
  threadctx* mc = m->threads[0].load(std::memory_order_relaxed);
  receiver* found = nullptr;
  if (mc == nullptr || name == nullptr) return nullptr;
  for (u32 i = 0; i < mc->capacity; i++) {
    receiver* r = mc->receivers[i];
    if (r == nullptr || r->id == 0 || strcmp(r->name, name) != 0) continue;
    found = r;
    if (pos != nullptr) *pos = i;
    if (!last) break;
  }
  return found;
}

// A record for a new receiver in a table: a freed one first, else a new one
// in the first empty entry (the table grown when it has none); NULL when
// memory is refused. reuse tells a freed record of this table.
static receiver* take_record(memory* mem, receiver*** table, u32* cap, bool (*reuse)(const receiver*)) {
  for (u32 i = 0; i < *cap; i++) {
    receiver* r = (*table)[i];
    if (r != nullptr && reuse(r)) return r;
  }
  // The record first: a table grown for nothing is harmless, an entry
  // without its record is not.
  receiver* r = receiver_new(mem);
  u32 slot = 0;
  if (r == nullptr || !module_freeslot(mem, table, cap, MESSENGER_TABLESTEP, &slot)) return nullptr;
  (*table)[slot] = r;
  return r;
}

// The thread test matters because the main table shares records with the workers; reusing one of
// those here would give it two owners.
static bool freed_main(const receiver* r) { return r->id == 0 && r->thread == 0; }
// An id of 0 is not enough in a worker's table: while removing is set, the record is not handed
// out again.
static bool freed_worker(const receiver* r) { return r->id == 0 && !r->removing; }

receiver* messenger_addmainreceiver(messenger* m, u32 id, const char* name) {
  threadctx* mc = m->threads[0].load(std::memory_order_relaxed);
  receiver* r = take_record(m->mem, &mc->receivers, &mc->capacity, freed_main);
  if (r == nullptr) return nullptr;
  receiver_clear(r, m->mem, id, name, 0);
  // Each further change sets the tick anew, so a burst of new receivers is treated as one change
  // after the last of them.
  m->receiverchanges = messenger_now(m) + MESSENGER_CHANGEDELAY;
  return r;
}

// Works on the worker's own table without a lock, so it belongs on that worker's thread. The main
// thread learns of the record only through the queued link entry.
bool messenger_addthreadreceiver(messenger* m, u32 index, u32 id, const char* name) {
  threadctx* c = m->threads[index].load(std::memory_order_acquire);
  if (c == nullptr) return false;
  receiver* r = take_record(c->mem, &c->receivers, &c->capacity, freed_worker);
  if (r == nullptr) return false;
  receiver_clear(r, c->mem, id, name, index);
  r->link.kind = MSGQ_NEWRECEIVER;
  messenger_tomain(m, c, &r->link);
  return true;
}

u32 messenger_addreceiver(messenger* m, hostthread* t, const char* name) {
  threadctx* c = messenger_threadctx(m, t);
  if (c != nullptr && c->index == 0) {
    u32 id = m->rcvcounter.fetch_add(1) + 1;
    receiver* r = messenger_addmainreceiver(m, id, name);
    if (r == nullptr) {
      dbg_printf_s("receiver %s not added: no memory\n", name);
      return 0;
    }
    // Messages sent to this name before it existed may be waiting on the undelivered list; they
    // get another try now.
    messenger_retryall(m, r->name);
    return id;
  }
  if (c == nullptr) {
    // The table has room for 15 workers; a further one gets no receiver
    // instead of writing past it.
    u32 n = m->threadcount.load();
    if (n + 1 >= MESSENGER_THREADS) {
      dbg_println("too many threads");
      return 0;
    }
    // The context is made before it takes an index: a thread whose context
    // cannot be had leaves no hole in the table.
    c = ctx_new(t->mem, 0, t);
    if (c == nullptr || !fifopointer_setfixed(&c->tomain, MESSENGER_QUEUE) ||
        !fifopointer_setfixed(&c->frommain, MESSENGER_QUEUE)) {
      // The record is a static block of the thread's memory object; the
      // queues' places are given back.
      if (c != nullptr) fifopointer_free(&c->tomain);
      dbg_printf_s("receiver %s not added: no memory\n", name);
      return 0;
    }
    // Threads may race for an index. A failed exchange reloads n, so the limit is tested again: if
    // two read 3, one takes index 4, the other sees 4 and takes 5.
    do {
      if (n + 1 >= MESSENGER_THREADS) {
        dbg_println("too many threads");
        fifopointer_free(&c->tomain);
        fifopointer_free(&c->frommain);
        return 0;
      }
    } while (!m->threadcount.compare_exchange_weak(n, n + 1));
    // The index must be set before the release store, because other threads can find the context
    // from then on.
    c->index = n + 1;
    m->threads[c->index].store(c, std::memory_order_release);
  }
  // One atomic counter serves all threads, which keeps ids unique across tables. An id drawn for a
  // failed add is simply skipped.
  u32 id = m->rcvcounter.fetch_add(1) + 1;
  if (!messenger_addthreadreceiver(m, c->index, id, name)) {
    dbg_printf_s("receiver %s not added: no memory\n", name);
    return 0;
  }
  return id;
}

void messenger_announcereceiver(messenger* m, receiver* r) {
  threadctx* mc = m->threads[0].load(std::memory_order_relaxed);
  u32 slot = 0;
  if (!module_freeslot(m->mem, &mc->receivers, &mc->capacity, MESSENGER_TABLESTEP, &slot)) {
    // Messages for it wait on the undeliverable list as for any unknown name.
    dbg_printf_s("receiver %s not announced: no memory\n", r->name);
    return;
  }
  // The main table stores the worker's own record, not a copy, so both tables point to the same
  // receiver. The retry must follow this line, since the name cannot be found in the table before
  // it.
  mc->receivers[slot] = r;
  messenger_retryall(m, r->name);
  m->receiverchanges = messenger_now(m) + MESSENGER_CHANGEDELAY;
}
