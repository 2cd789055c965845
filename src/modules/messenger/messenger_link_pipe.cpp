// messenger links: named-pipe servers, outgoing pipe connections and the
// pipe tick.
#include <cstring>

#include "modules/appctx.h"
#include "modules/messenger/messenger_link.h"
#include "runtime/dbg.h"
#include "runtime/os/os_net.h"
#include "runtime/str.h"

bool messenger_createpipeserver(messenger* m, const char* name) {
  linkstate* ls = messenger_links(m);
  if (name == nullptr) name = g_app.progname != nullptr ? g_app.progname : "";
  if (ls == nullptr || ls->servercount >= LINK_PIPESERVERS) {
    dbg_printf_s("error socket %s\n", name);
    return false;
  }
  u64 h = os_createpipeserver(name);
  if (h == 0) {
    dbg_printf_s("error socket %s\n", name);
    return false;
  }
  pipeserver* s = &ls->servers[ls->servercount++];
  str_copy(s->name, name, LINK_PIPENAMEMAX);
  s->handle = h;
  s->accepted = 0;
  return true;
}

u32 link_retrydelay(u32 failures) {
  u32 ms = LINK_TICKMS;
  for (u32 i = 0; i < failures && ms < LINK_RETRYMAXMS; i++) ms *= 2;
  return ms < LINK_RETRYMAXMS ? ms : LINK_RETRYMAXMS;
}

pipelink* messenger_addpipelink(messenger* m, u64 handle, u32 type, u32 server, const char* pipename) {
  linkstate* ls = messenger_links(m);
  if (ls == nullptr) return nullptr;
  pipelink* p = nullptr;
  for (u32 i = 0; i < ls->pipecap && p == nullptr; i++)
    if (ls->pipes[i] != nullptr && ls->pipes[i]->hs.state == 0) p = ls->pipes[i];
  if (p == nullptr) {
    p = static_cast<pipelink*>(memory_allocz(m->mem, static_cast<u32>(sizeof(pipelink))));
    u32 slot = 0;
    if (p == nullptr || !module_freeslot(m->mem, &ls->pipes, &ls->pipecap, MESSENGER_TABLESTEP, &slot)) {
      if (p != nullptr) memory_free(m->mem, p);
      dbg_printf_s("pipe %s refused: no memory\n", pipename != nullptr ? pipename : "");
      return nullptr;
    }
    ls->pipes[slot] = p;
  } else {
    memset(p, 0, sizeof(*p));
  }
  p->handle = handle;
  p->type = type;
  p->server = server;
  str_copy(p->pipename, pipename != nullptr ? pipename : "", LINK_PIPENAMEMAX);
  p->hs.state = type == LINK_PIPEACCEPTED ? LINKHS_ACCEPTED
                : type == LINK_PIPEOPENED ? LINKHS_OPENED
                                          : LINKHS_RETRYOPEN;
  ls->pipecount++;
  return p;
}

// Pipe connections this instance opened or keeps trying to open.
static u32 outgoing_pipes(linkstate* ls) {
  u32 n = 0;
  for (u32 i = 0; i < ls->pipecap; i++) {
    pipelink* p = ls->pipes[i];
    if (p != nullptr && p->hs.state != 0 && p->type != LINK_PIPEACCEPTED) n++;
  }
  for (u32 i = 0; i < ls->linkcap; i++) {
    hostlink* l = ls->links[i];
    if (l != nullptr && l->id != 0 && l->type == LINK_PIPEOPENED) n++;
  }
  return n;
}

bool messenger_connectpipe(messenger* m, const char* name) {
  linkstate* ls = messenger_links(m);
  if (ls == nullptr) return false;
  ls->outgoing++;
  // Names may come from messages; one that can never be opened is not
  // retried for ever.
  if (!os_pipenamevalid(name)) {
    dbg_printf_s("pipe name refused: %s\n", name != nullptr ? name : "");
    return false;
  }
  // Anyone may ask for connections ("connect" is obeyed from any sender):
  // as many as the table of TCP connect slots, each tried at a bounded pace.
  if (outgoing_pipes(ls) >= LINK_CONNECTS) {
    dbg_printf_si("pipe %s refused: %u connections already\n", name, static_cast<i32>(LINK_CONNECTS));
    return false;
  }
  u64 h = os_openpipe(name);
  pipelink* p = messenger_addpipelink(m, h, h != 0 ? LINK_PIPEOPENED : LINK_PIPEWAITING, 0, name);
  if (p == nullptr) {
    if (h != 0) os_closepipe(h);
    return false;
  }
  if (h == 0) {
    p->failures = 1;
    p->nexttry = messenger_now(m) + link_retrydelay(1);
  }
  return h != 0;
}

static void pipe_end(linkstate* ls, pipelink* p) {
  if (p->handle != 0) os_closepipe(p->handle);
  if (p->type == LINK_PIPEACCEPTED && p->server < ls->servercount && ls->servers[p->server].accepted != 0)
    ls->servers[p->server].accepted--;
  p->handle = 0;
  p->hs.state = 0;
  if (ls->pipecount != 0) ls->pipecount--;
}

void pipelink_cycle(messenger* m) {
  linkstate* ls = messenger_links(m);
  // Registering sends notices, which may add pipe links: the table is read
  // anew on every turn.
  for (u32 i = 0; i < ls->pipecap; i++) {
    pipelink* p = ls->pipes[i];
    if (p == nullptr || p->hs.state == 0) continue;
    if (p->hs.state == LINKHS_RETRYOPEN) {
      u64 now = messenger_now(m);
      if (now < p->nexttry) continue;
      u64 h = os_openpipe(p->pipename);
      if (h != 0) {
        p->handle = h;
        p->watching = 0;
        p->type = LINK_PIPEOPENED;
        p->hs.state = LINKHS_OPENED;
        p->failures = 0;
      } else {
        p->failures++;
        p->nexttry = now + link_retrydelay(p->failures);
      }
      continue;
    }
    if (p->hs.state == LINKHS_CLOSE) {
      pipe_end(ls, p);
      continue;
    }
    char name[256];
    i32 r = linkhs_step(m, &p->hs, &g_pipeio, p->handle, name);
    if (r < 0) {
      pipe_end(ls, p);
    } else if (r == 1) {
      u64 h = p->handle;
      u32 type = p->type;
      u32 server = p->server;
      char pipename[LINK_PIPENAMEMAX + 1];
      str_copy(pipename, p->pipename, LINK_PIPENAMEMAX);
      // The handle now belongs to the host link: the record is free before
      // registering, whose notices may run commands that end pipe links.
      p->handle = 0;
      p->hs.state = 0;
      if (pipelink_register(m, h, type, server, name, pipename) == nullptr) {
        // No memory for the link: ended as a failed handshake.
        pipelink gone{};
        gone.handle = h;
        gone.type = type;
        gone.server = server;
        pipe_end(ls, &gone);
      }
    }
  }
}

void pipelink_serverpoll(messenger* m) {
  linkstate* ls = messenger_links(m);
  if (ls->busy) return;
  u64 now = messenger_now(m);
  if (now < ls->nexttick) return;
  ls->nexttick = now + LINK_TICKMS;
  ls->busy = 1;
  for (u32 s = 0; s < ls->servercount; s++) {
    // As for TCP listeners: where the main thread's sleep watches the
    // server, only a waiting client makes it look.
    if (ls->watched && !ls->servers[s].ready) continue;
    ls->servers[s].ready = 0;
    for (u32 k = 0; k < LINK_ACCEPTS && ls->servers[s].handle != 0; k++) {
      u8 ok = 0;
      u64 h = os_peekpipe(ls->servers[s].handle, &ok);
      if (h == 0) break;
      if (k + 1 == LINK_ACCEPTS) ls->servers[s].ready = 1;
      if (messenger_addpipelink(m, h, LINK_PIPEACCEPTED, s, ls->servers[s].name) == nullptr) {
        os_closepipe(h);
        break;
      }
      ls->servers[s].accepted++;
    }
  }
  if (ls->pipecount != 0) pipelink_cycle(m);
  for (u32 i = 0; i < ls->linkcap; i++) {
    hostlink* l = ls->links[i];
    if (l != nullptr && l->id != 0 && (l->type == LINK_PIPEACCEPTED || l->type == LINK_PIPEOPENED))
      messenger_socketrec(m, l);
  }
  ls->busy = 0;
}

u64 pipelink_due(messenger* m) {
  linkstate* ls = messenger_linksmade(m);
  if (ls == nullptr) return MESSENGER_NEVER;
  // Handshakes, links and pipes to open again are stepped at the tick's
  // pace; a server only when a client waits.
  bool work = ls->pipecount != 0;
  for (u32 s = 0; s < ls->servercount && !work; s++) work = ls->servers[s].ready != 0;
  for (u32 i = 0; i < ls->linkcap && !work; i++) {
    const hostlink* l = ls->links[i];
    work = l != nullptr && l->id != 0 && (l->type == LINK_PIPEACCEPTED || l->type == LINK_PIPEOPENED);
  }
  return work ? ls->nexttick : MESSENGER_NEVER;
}

void messenger_linkdisconnectall(messenger* m) {
  linkstate* ls = messenger_linksmade(m);
  if (ls == nullptr) return;
  for (u32 i = 0; i < ls->linkcap; i++) {
    hostlink* l = ls->links[i];
    if (l != nullptr && l->id != 0) messenger_linkend(m, l);
  }
  // After the host links: an ended opened link comes back as one to reopen.
  for (u32 i = 0; i < ls->pipecap; i++) {
    pipelink* p = ls->pipes[i];
    if (p != nullptr && p->hs.state != 0) pipe_end(ls, p);
  }
  ls->outgoing = 0;
}
