// host: the host loop and the cyclic timers.
#include "modules/host.h"

#include "modules/appctx.h"
#include "modules/messenger/messenger_tcp.h"
#include "runtime/cal.h"
#include "runtime/dbg.h"
#include "runtime/memory.h"
#include "runtime/os/os_net.h"
#include "runtime/os/os_system.h"

static u64 host_tick(hostthread* t) {
  if (t->tickfn) return t->tickfn(t);
  return t->clock ? cal_getms(t->clock) : os_tickms();
}

// The main thread sleeps on the messenger's sockets: a request that arrives
// is served at once, not at the next timer, and the timers keep their times.
// Another thread sleeps on its wake-up call, so that a message for it ends
// the sleep.
static void host_sleep(hostthread* t, u32 ms) {
  if (t->sleepfn) {
    t->sleepfn(t, ms);
  } else if (t == g_messenger.mainthread) {
    messenger_wait(&g_messenger, ms);
  } else {
    u64 h[1 + HOST_WATCHMAX];
    u8 ready[1 + HOST_WATCHMAX];
    h[0] = t->waker.handle.load(std::memory_order_acquire);
    u32 n = 1 + host_watched(t, h + 1, HOST_WATCHMAX);
    if (h[0] == 0 && n == 1) {
      os_sleep(ms);
    } else if (!t->stirred.load(std::memory_order_acquire) && os_socketwait(h, nullptr, ready, n, ms) > 0) {
      if (ready[0] != 0) rtwaker_clear(&t->waker);
      for (u32 i = 1; i < n; i++)
        if (ready[i] != 0) host_stir(t);
    }
  }
}

void host_stir(hostthread* t) { t->stirred.store(1, std::memory_order_release); }

void host_wake(hostthread* t) {
  t->stirred.store(1, std::memory_order_release);
  rtwaker_wake(&t->waker);
}

void host_rest(hostthread* t, modulectx* ctx, u64 until, u64 watch) {
  for (i32 i = 0; i < t->timercap; i++)
    if (t->timers[i].ctx == ctx) {
      t->timers[i].rest = until;
      t->timers[i].watch = watch;
    }
}

u32 host_watched(hostthread* t, u64* out, u32 max) {
  u32 n = 0;
  for (i32 i = 0; i < t->timercap; i++) {
    const hosttimer* e = &t->timers[i];
    if (!e->handler || !e->ctx || e->rest == 0 || e->watch == 0) continue;
    bool seen = false;
    for (u32 k = 0; k < n && !seen; k++) seen = out[k] == e->watch;
    if (!seen && n < max) out[n++] = e->watch;
  }
  return n;
}

// When the loop next has a call to make: the earliest due time, a resting
// timer's counted from the end of its rest; a message for the thread makes
// every resting timer due at once.
static i32 host_nextwait(hostthread* t, u64 now, i32 wait) {
  bool stirred = t->stirred.load(std::memory_order_acquire);
  for (i32 i = 0; i < t->timercap; i++) {
    const hosttimer* e = &t->timers[i];
    if (!e->handler || !e->ctx) continue;
    if (stirred && e->rest != 0) return 0;
    u64 next = e->due;
    if (e->rest > next) next = e->rest;
    if (next >= now + static_cast<u64>(wait)) continue;
    wait = next <= now ? 0 : static_cast<i32>(next - now);
  }
  return wait;
}

i32 host_pass(hostthread* t, u64 now) {
  i32 wait = HOST_MAXWAIT;
  u64 base = now / 1000 * 1000;
  // A message for the thread: every resting module looks at its queue now,
  // even one that rested again right after a call (its due time a whole
  // interval ahead) while the message came; its rhythm goes on from here.
  if (t->stirred.exchange(0, std::memory_order_acq_rel))
    for (i32 i = 0; i < t->timercap; i++) {
      hosttimer* e = &t->timers[i];
      if (e->rest == 0) continue;
      e->rest = 0;
      e->due = now;
    }
  // The count is read again after every call: a timer a handler registers
  // in this pass is served in it.
  for (t->cursor = 0; static_cast<i32>(t->cursor) < t->timercap; t->cursor++) {
    hosttimer* e = &t->timers[t->cursor];
    if (!e->handler || !e->ctx || now < e->due) continue;
    if (e->rest != 0) {
      if (now < e->rest) continue;
      e->rest = 0;
      // The cycles slept through had nothing to do: the rhythm goes on from
      // here instead of making them up in passes without sleep.
      if (e->interval != 0 && now - e->due >= e->interval) e->due += (now - e->due) / e->interval * e->interval;
    }
    e->handler(e->ctx, MODULE_CYCLE, nullptr);
    // The handler may have grown the table or changed this interval.
    e = &t->timers[t->cursor];
    // From the due time, not from now: a late timer catches up in passes
    // without sleep and keeps its rhythm.
    e->due += e->interval;
    // Resting now: the end of the rest decides (below), and the skipped
    // calls are not made up.
    if (e->rest > e->due) continue;
    i32 d = static_cast<i32>(static_cast<u32>(e->due - now));
    if (d < wait) {
      // Hopelessly behind (the machine slept): less than a second to
      // catch up instead of thousands of calls.
      if (d < -HOST_MAXLAG) e->due = base;
      wait = d;
    }
  }
  return wait > 0 ? host_nextwait(t, now, HOST_MAXWAIT) : wait;
}

void host_createroot(hostthread* t, modulehandler root) {
  modulecreate rec{};
  rec.id = 0;
  rec.mem = t->mem;
  rec.dbg = t->dbg;
  rec.clock = t->clock;
  rec.thread = t;
  rec.ids = t->ids;
  root(nullptr, MODULE_CREATEROOT, &rec);
  t->roothandler = root;
  t->rootctx = rec.resultctx;
}

i32 host_run(hostthread* t, modulehandler root) {
  host_createroot(t, root);
  if (t->rootctx == nullptr) return 0;  // no memory for the root: nothing to run
  root(t->rootctx, MODULE_INIT, nullptr);
  if (!t->timers) {
    root(t->rootctx, MODULE_EXIT, nullptr);
    return 0;
  }
  u64 now = host_tick(t);
  for (i32 i = 0; i < t->timercap; i++) t->timers[i].due = now;
  rtwaker_open(&t->waker);
  // A quit request wakes the main thread at once; the others wake when main
  // has ended (main()).
  bool main = t == g_messenger.mainthread;
  if (main) g_rt.quitwaker.store(&t->waker);
  u64 looked = now;
  while (!g_rt.quit.load(std::memory_order_acquire)) {
    now = host_tick(t);
    if (t->clock) cal_update(t->clock);
    i32 wait = host_pass(t, now);
    // What a burst left behind goes back to the system within a second of
    // its end, not only when something compacts; on the clock compaction
    // keeps its pace by.
    memory_trimdue(t->mem, os_coarsems());
    if (wait > 0) {
      host_sleep(t, static_cast<u32>(wait));
      looked = host_tick(t);
    } else if (main && t->sleepfn == nullptr && host_tick(t) >= looked + TCP_TICKMS) {
      // Modules with work at every pass (a crowd's pages keep the web
      // host's queue full) would keep the main thread from its sleep, and
      // with it the messenger from learning that a newcomer waits at a
      // listener or a kept connection asked again: the sockets are looked
      // at without sleeping.
      host_sleep(t, 0);
      looked = host_tick(t);
    }
  }
  if (main) g_rt.quitwaker.store(nullptr);
  rtwaker_close(&t->waker);
  root(t->rootctx, MODULE_EXIT, nullptr);
  return 0;
}

bool host_setcyclic(hostthread* t, modulehandler handler, modulectx* ctx, u32 ms) {
  for (i32 i = 0; i < t->timercap; i++) {
    hosttimer* e = &t->timers[i];
    if (e->ctx == ctx && e->handler == handler) {
      e->interval = ms;
      return true;
    }
  }
  // A freed entry keeps its old due time.
  for (i32 i = 0; i < t->timercap; i++) {
    hosttimer* e = &t->timers[i];
    if (!e->ctx) {
      e->handler = handler;
      e->ctx = ctx;
      e->interval = ms;
      return true;
    }
  }
  i32 at = t->timercap;
  if (!module_grow(t->mem, &t->timers, &t->timercap, MODULE_TIMERSTEP)) {
    dbg_printf_s("timer of %s not set: no memory\n", ctx != nullptr ? ctx->name : "");
    return false;
  }
  t->timers[at].handler = handler;
  t->timers[at].ctx = ctx;
  t->timers[at].interval = ms;
  return true;
}

void host_removecyclic(hostthread* t, modulectx* ctx) {
  for (i32 i = 0; i < t->timercap; i++)
    if (t->timers[i].ctx == ctx) t->timers[i].ctx = nullptr;
}

void host_removecyclictree(hostthread* t, modulectx* ctx) {
  if (!ctx) return;
  for (i32 i = 0; i < ctx->childcap; i++) {
    childslot* s = ctx->children[i];
    if (s && s->id != 0) host_removecyclictree(t, s->ctx);
  }
  host_removecyclic(t, ctx);
}

modulectx* host_addmodule(hostthread* t, const char* name, modulehandler handler, u32 type, u32 id) {
  if (!t->roothandler || !t->rootctx) return nullptr;
  if (id == 0) id = idcounter_next(t->ids);
  moduleaddchild req{};
  req.handler = handler;
  req.type = type;
  req.name = name;
  req.id = id;
  if (type == MODULE_NEWMEMORY) {
    req.type = MODULE_OWNMEMORY;
    req.mem = memory_new();
    if (req.mem == nullptr) return nullptr;
  }
  t->roothandler(t->rootctx, MODULE_ADDCHILD, &req);
  // A child that could not be made leaves no memory object behind.
  if (req.resultctx == nullptr && req.mem != nullptr) memory_freemem(req.mem);
  return req.resultctx;
}

modulectx* host_addmodulemain(const char* name, modulehandler handler) {
  return host_addmodule(&g_app.mainthread, name, handler, MODULE_SHAREDMEMORY, 0);
}

void host_post(hostthread* t, u32 id, i32 code, void* arg) {
  if (!t->roothandler || !t->rootctx) return;
  moduledeliver d{id, code, arg};
  t->roothandler(t->rootctx, MODULE_DELIVER, &d);
}

hostshared* host_addshared(hostthread* t, u32 type) {
  i32 at = -1;
  for (i32 i = 0; i < t->sharedcap; i++)
    if (!t->shared[i]) {
      at = i;
      break;
    }
  if (at < 0) {
    at = t->sharedcap;
    if (!module_grow(t->mem, &t->shared, &t->sharedcap, MODULE_SHAREDSTEP)) return nullptr;
  }
  hostshared* r = static_cast<hostshared*>(memory_allocstaticz(t->mem, sizeof(hostshared)));
  if (r == nullptr) return nullptr;
  r->type = type;
  t->shared[at] = r;
  return r;
}

hostshared* host_findshared(hostthread* t, u32 type) {
  for (i32 i = 0; i < t->sharedcap; i++)
    if (t->shared[i] && t->shared[i]->type == type) return t->shared[i];
  return nullptr;
}
