// lamps: the commands that wait while no lamp runs. A lamp found on the bus
// has no key until it is identified, and only a running lamp shows a
// command: a command carried out before then would reach no lamp, or tell
// its sender there is none, although the lamps are on their way.
#include "app/lamps.h"
#include "modules/messenger/messenger.h"
#include "runtime/cal.h"
#include "runtime/memory.h"
#include "runtime/str.h"

namespace {

bool waits(u32 cmd) {
  return cmd == LAMPSCMD_SET || cmd == LAMPSCMD_PRINTSTATES || cmd == LAMPSCMD_CGI || cmd == LAMPSCMD_MODBUSWRITTEN ||
         cmd == LAMPSCMD_MODBUSCONNECTED;
}

void letgo(lampsctx* c, lampsheld* h) {
  msg_clear(h->msg);
  memory_free(c->hdr.mem, h->msg);
  *h = lampsheld{};
}

// With lamps set up, a command waits for the first to run; with none at
// all, for one more look for lamps (one may just have been plugged in, or
// the first look has not run yet).
bool maygo(const lampsctx* c, const lampsheld* h, u8 wait) {
  return wait == LAMPSWAIT_RUNNING || (wait == LAMPSWAIT_NODEVICE && c->discoveries > h->since);
}

// Replies go to the sender's address; the rest of the record is the
// command's own.
message* keep(lampsctx* c, const message* msg) {
  message* k = static_cast<message*>(memory_allocz(c->hdr.mem, static_cast<u32>(sizeof(message))));
  if (k == nullptr) return nullptr;
  k->mem = c->hdr.mem;
  msg_init(k);
  msg_copy(k, msg);
  msg_setsenderaddr(k, msg->senderaddr);
  if (k->incomplete) {
    msg_clear(k);
    memory_free(c->hdr.mem, k);
    return nullptr;
  }
  return k;
}

void tellwait(lampsctx* c, const message* msg, u8 wait) {
  message* r = module_reply(&c->hdr, msg, "lamps_wait");
  if (r == nullptr) return;
  msg_addint(r, wait);
  messenger_sendmessage(&g_messenger, r);
}

// Carries out the oldest held command and lets go of its copy.
void runfirst(lampsctx* c) {
  lampsheld h = c->held[c->heldfirst];
  c->held[c->heldfirst] = lampsheld{};
  c->heldfirst = (c->heldfirst + 1) % LAMPS_HELDMAX;
  c->heldcount--;
  lamps_perform(c, h.msg, h.cmd);
  msg_clear(h.msg);
  memory_free(c->hdr.mem, h.msg);
}

u64 now(const lampsctx* c) { return c->hdr.clock != nullptr ? cal_getms(c->hdr.clock) : 0; }

// Lets go of every held command for which drop is true (drop may answer it
// first); the ring closes up behind them and the rest keep their order.
template <typename Drop>
void dropwhere(lampsctx* c, Drop drop) {
  u32 kept = 0;
  for (u32 i = 0; i < c->heldcount; i++) {
    lampsheld* h = &c->held[(c->heldfirst + i) % LAMPS_HELDMAX];
    if (drop(h)) {
      letgo(c, h);
      continue;
    }
    lampsheld* to = &c->held[(c->heldfirst + kept++) % LAMPS_HELDMAX];
    if (to != h) {
      *to = *h;
      *h = lampsheld{};
    }
  }
  c->heldcount = kept;
}

}  // namespace

bool lamps_hold(lampsctx* c, message* msg, u32 cmd) {
  if (!waits(cmd)) return false;
  lampsheld h{nullptr, cmd, c->discoveries, now(c)};
  u8 wait = lamps_waitstate(c);
  // Behind a held command a later one waits too: they land in order.
  if (c->heldcount == 0 && maygo(c, &h, wait)) return false;
  h.msg = keep(c, msg);
  if (h.msg == nullptr) return false;
  if (c->heldcount == LAMPS_HELDMAX) runfirst(c);
  c->held[(c->heldfirst + c->heldcount) % LAMPS_HELDMAX] = h;
  c->heldcount++;
  if (cmd == LAMPSCMD_PRINTSTATES) tellwait(c, msg, wait);
  return true;
}

void lamps_releaseheld(lampsctx* c, u8 wait) {
  while (c->heldcount != 0 && maygo(c, &c->held[c->heldfirst], wait)) runfirst(c);
  const u64 t = now(c);
  dropwhere(c, [&](lampsheld* h) {
    if (h->cmd != LAMPSCMD_CGI || t < h->at + LAMPS_WEBHOLDMS) return false;
    lamps_cgigiveup(c, h->msg);
    return true;
  });
}

void lamps_tellheld(lampsctx* c, u8 wait) {
  for (u32 i = 0; i < c->heldcount; i++) {
    const lampsheld* h = &c->held[(c->heldfirst + i) % LAMPS_HELDMAX];
    if (h->cmd == LAMPSCMD_PRINTSTATES) tellwait(c, h->msg, wait);
  }
}

void lamps_dropheld(lampsctx* c) {
  while (c->heldcount != 0) {
    letgo(c, &c->held[c->heldfirst]);
    c->heldfirst = (c->heldfirst + 1) % LAMPS_HELDMAX;
    c->heldcount--;
  }
}

void lamps_withdrawcgi(lampsctx* c, u32 request) {
  if (request == 0) return;
  dropwhere(c, [&](const lampsheld* h) { return h->cmd == LAMPSCMD_CGI && msg_getint(h->msg, 0) == request; });
}

void lamps_withdraw(lampsctx* c, const char* peer) {
  const u32 n = str_len(peer);
  if (n == 0) return;
  dropwhere(c, [&](const lampsheld* h) {
    const char* from = h->msg->senderaddr != nullptr ? h->msg->senderaddr : "";
    return str_startswith(from, peer) && from[n] == '.';
  });
}
