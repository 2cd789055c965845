// messenger: messages whose receiver does not exist (yet).
//
// Anyone may address a name that never comes (a browser, a linked peer), so
// the list is bounded and a held message waits at most MESSENGER_HELDMS.
#include "modules/host.h"
#include "modules/messenger/messenger.h"
#include "runtime/dbg.h"
#include "runtime/str.h"

static threadctx* mainctx(messenger* m) { return m->threads[0].load(std::memory_order_relaxed); }

// A reply to a start that has ended, a name that never comes: routine, and
// a whole dump each; the messenger's debug switch shows them.
static bool tracing() { return g_rt.dbgflags.messenger.load(std::memory_order_relaxed) != 0; }

static message* take(messenger* m, u32 i) {
  message* msg = m->undelivered[i];
  m->undelivered[i] = nullptr;
  m->undeliveredcount--;
  return msg;
}

static void drop_oldest(messenger* m) {
  u32 oldest = m->undeliveredcap;
  for (u32 i = 0; i < m->undeliveredcap; i++) {
    message* msg = m->undelivered[i];
    if (msg == nullptr) continue;
    if (oldest == m->undeliveredcap || msg->heldsince < m->undelivered[oldest]->heldsince ||
        (msg->heldsince == m->undelivered[oldest]->heldsince && msg->id < m->undelivered[oldest]->id))
      oldest = i;
  }
  if (oldest == m->undeliveredcap) return;
  message* msg = take(m, oldest);
  char line[DBG_LINESIZE];
  str_concat3(line, "undeliverable list full, dropped the message to ", msg->destaddr ? msg->destaddr : "", "",
              static_cast<u32>(sizeof(line)));
  messenger_refused(m, MSGLINE_HELD, line);
  messenger_releasemsg(m, mainctx(m), msg);
}

static void hold(messenger* m, message* msg) {
  if (m->undeliveredcount >= MESSENGER_HELDMAX) drop_oldest(m);
  u32 slot = 0;
  if (!module_freeslot(m->mem, &m->undelivered, &m->undeliveredcap, MESSENGER_TABLESTEP, &slot)) {
    dbg_printf_s("message to %s dropped: no memory\n", msg->destaddr ? msg->destaddr : "");
    messenger_releasemsg(m, mainctx(m), msg);
    return;
  }
  msg->heldsince = messenger_now(m);
  m->undelivered[slot] = msg;
  m->undeliveredcount++;
}

void messenger_undeliverable(messenger* m, message* msg) {
  const char* addr = msg->destaddr != nullptr ? msg->destaddr : "";
  const char* dot = str_chr(addr, '.');
  if (dot != nullptr && dot != addr && m->layers.linkreaches != nullptr &&
      m->layers.linkreaches(m, addr, static_cast<u32>(dot - addr))) {
    msg->routing = ROUTE_MAINLINK;
    messenger_sendmessage(m, msg);
    return;
  }
  if (str_startswith(msg->destrec, "websess_")) {
    messenger_releasemsg(m, mainctx(m), msg);
    return;
  }
  // A peer's message for another instance that no link reaches (it has
  // gone, or never came) is not kept for it: held, it would weigh on its
  // sender's share, and stop its links, for as long as it waited.
  if (msg->origin == MSG_ORIGIN_REMOTE && dot != nullptr && dot != addr && !messenger_isownaddress(m, addr)) {
    u32 count = 0;
    if (messenger_linedue(m, MSGLINE_RELAY, &count)) {
      char line[DBG_LINESIZE];
      str_concat3(line, "frame to ", addr, " dropped: no link to it", static_cast<u32>(sizeof(line)));
      messenger_refusedline(line, count);
    }
    messenger_releasemsg(m, mainctx(m), msg);
    return;
  }
  if (tracing()) {
    dbg_println("undelivereable:");
    msg_dump(msg);
  }
  hold(m, msg);
}

void messenger_retryundelivered(messenger* m, const char* name) {
  // Index by index through the messenger record: a delivery can run a
  // nested pass that changes the list under us.
  for (u32 i = 0; i < m->undeliveredcap; i++) {
    message* msg = m->undelivered[i];
    if (msg == nullptr || !str_equal(msg->destrec, name)) continue;
    take(m, i);
    if (msg->routing == ROUTE_NONE) {
      // A receiver of a worker, and a sender that is not a local receiver
      // (a message from a link), are delivered too.
      u32 pos = 0;
      receiver* r = messenger_findname(m, msg->destrec, true, &pos);
      if (r == nullptr) {
        if (tracing()) {
          dbg_printf_i("undev message it=%d: ", 0);
          msg_dump(msg);
        }
        messenger_releasemsg(m, mainctx(m), msg);
        continue;
      }
      msg->routing = r->thread != 0 ? ROUTE_MAINTOWORKER : ROUTE_MAIN;
      msg->destthread = r->thread;
      msg->destidx = pos;
      messenger_delivermain(m, msg, r);
    } else {
      receiver* r = messenger_findname(m, name, false, nullptr);
      if (r != nullptr) {
        messenger_delivermain(m, msg, r);
      } else {
        messenger_releasemsg(m, mainctx(m), msg);
      }
    }
  }
}

void messenger_retryall(messenger* m, const char* name) {
  if (m->undeliveredcount != 0) messenger_retryundelivered(m, name);
}

void messenger_expireheld(messenger* m, u64 now) {
  for (u32 i = 0; i < m->undeliveredcap; i++) {
    message* msg = m->undelivered[i];
    if (msg == nullptr || now - msg->heldsince < MESSENGER_HELDMS) continue;
    take(m, i);
    if (tracing()) dbg_printf_s("undeliverable message to %s expired\n", msg->destaddr ? msg->destaddr : "");
    messenger_releasemsg(m, mainctx(m), msg);
  }
}
