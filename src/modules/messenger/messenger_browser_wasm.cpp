// The browser build's messenger (messenger_browser.h): the receivers of the
// page in the thread context's table, each with its own queue.
#include <cstring>

#include "modules/messenger/messenger_browser.h"
#include "modules/messenger/messenger_link.h"
#include "modules/messenger/messenger_rights.h"
#include "runtime/dbg.h"
#include "runtime/os/os_web.h"
#include "runtime/str.h"

// Keeps the page's receivers in one table and moves messages between their queues and the server.
// A sent message whose full address is the name of a receiver here goes onto that receiver's
// queue; any other named one is posted. Frames from the server become messages in the same queues.
// messenger_getmessage pops them and keeps the one being worked on in ctx.current until the next
// call. The state hangs from layers.web.state, so messenger_browserinit must succeed before
// receivers can be added.
enum : u8 { RCV_PAGEONLY = 0x80 };

enum : u32 { BROWSER_RECEIVERSTEP = 16, BROWSER_SESSIONNAME = 39 };  // "websess_" + 30-character id + "_"

struct browserstate {
  threadctx ctx;
  char local[MESSENGER_NAMEMAX + 1];
};

static browserstate* state_of(messenger* m) { return static_cast<browserstate*>(m->layers.web.state); }

bool messenger_browserinit(messenger* m, memory* mem, const char* local) {
  m->mem = mem;
  browserstate* s = static_cast<browserstate*>(memory_allocz(mem, sizeof(browserstate)));
  if (s == nullptr) return false;
  s->ctx.mem = mem;
  str_copy(s->local, local, MESSENGER_NAMEMAX);
  m->layers.web.state = s;
  return true;
}

static void release_all(messenger* m, receiver* r) {
  message* msg;
  while ((msg = static_cast<message*>(fifopointer_pop(&r->queue))) != nullptr) messenger_releasemsg(m, nullptr, msg);
}

void messenger_browserfree(messenger* m) {
  browserstate* s = state_of(m);
  if (s == nullptr) return;
  // The current message has left its queue already, so the loop over the receivers below would not
  // free it.
  if (s->ctx.current != nullptr) messenger_releasemsg(m, &s->ctx, s->ctx.current);
  for (u32 i = 0; i < s->ctx.capacity; i++) {
    receiver* r = s->ctx.receivers[i];
    if (r == nullptr) continue;
    release_all(m, r);
    fifopointer_free(&r->queue);
    memory_free(m->mem, r);
  }
  if (s->ctx.receivers != nullptr) memory_free(m->mem, s->ctx.receivers);
  memory_free(m->mem, s);
  m->layers.web.state = nullptr;
}

static receiver* byid(browserstate* s, u32 id) {
  for (u32 i = 0; id != 0 && i < s->ctx.capacity; i++)
    if (s->ctx.receivers[i] != nullptr && s->ctx.receivers[i]->id == id) return s->ctx.receivers[i];
  return nullptr;
}

static receiver* byname(browserstate* s, const char* name) {
  for (u32 i = 0; i < s->ctx.capacity; i++)
    if (s->ctx.receivers[i] != nullptr && str_equal(s->ctx.receivers[i]->name, name)) return s->ctx.receivers[i];
  return nullptr;
}

// Returns the new receiver's id, or 0 when the name is missing, empty, too long or taken, or
// memory runs out. Unique names are what lets byname stop at its first match.
u32 messenger_addreceiver(messenger* m, hostthread*, const char* name) {
  browserstate* s = state_of(m);
  if (s == nullptr || name == nullptr || name[0] == 0 || str_len(name) > MESSENGER_NAMEMAX) return 0;
  if (byname(s, name) != nullptr) {
    dbg_printf_s("receiver %s exists\n", name);
    return 0;
  }
  u32 slot = 0;
  while (slot < s->ctx.capacity && s->ctx.receivers[slot] != nullptr) slot++;
  // With 16 receivers and no free slot, slot is 16 and the table grows to 32. The new entries are
  // zeroed, so slot 16 is free to take. Only pointers are moved; the receivers stay where they
  // are.
  if (slot == s->ctx.capacity) {
    u32 cap = s->ctx.capacity + BROWSER_RECEIVERSTEP;
    receiver** t = static_cast<receiver**>(memory_allocz(m->mem, cap * static_cast<u32>(sizeof(receiver*))));
    if (t == nullptr) return 0;
    if (s->ctx.receivers != nullptr) {
      memcpy(t, s->ctx.receivers, s->ctx.capacity * sizeof(receiver*));
      memory_free(m->mem, s->ctx.receivers);
    }
    s->ctx.receivers = t;
    s->ctx.capacity = cap;
  }
  receiver* r = static_cast<receiver*>(memory_allocz(m->mem, sizeof(receiver)));
  if (r == nullptr) return 0;
  str_copy(r->name, name, MESSENGER_NAMEMAX);
  fifopointer_init(&r->queue, m->mem);
  r->id = m->rcvcounter.fetch_add(1) + 1;
  // An empty prefix would begin every name and keep all receivers from the server, hence the first
  // test.
  bool pageonly = s->local[0] != 0 && str_startswith(name, s->local);
  r->flags = pageonly ? RCV_PAGEONLY : 0;
  s->ctx.receivers[slot] = r;
  if (!pageonly) os_webreceiver(name);
  return r->id;
}

// Messages still queued are released with the receiver. One already taken by messenger_getmessage
// is not in the queue and stays current until the next call.
void messenger_removereceiver(messenger* m, hostthread*, u32 id) {
  browserstate* s = state_of(m);
  if (s == nullptr) return;
  for (u32 i = 0; i < s->ctx.capacity; i++) {
    receiver* r = s->ctx.receivers[i];
    if (r == nullptr || r->id != id) continue;
    release_all(m, r);
    fifopointer_free(&r->queue);
    memory_free(m->mem, r);
    s->ctx.receivers[i] = nullptr;
  }
}

threadctx* messenger_threadctx(messenger* m, hostthread*) {
  browserstate* s = state_of(m);
  return s != nullptr ? &s->ctx : nullptr;
}

static message* newrecord(messenger* m) {
  message* msg = static_cast<message*>(memory_allocz(m->mem, sizeof(message)));
  if (msg == nullptr) return nullptr;
  msg->mem = m->mem;
  msg_init(msg);
  msg->id = m->msgcounter.fetch_add(1) + 1;
  msg->link.ptr = msg;
  return msg;
}

message* messenger_newmessage(messenger* m, hostthread*, u32 senderid, const char* dest) {
  browserstate* s = state_of(m);
  if (s == nullptr) return nullptr;
  message* msg = newrecord(m);
  if (msg == nullptr) return nullptr;
  msg->kind = MSG_NAMED;
  receiver* from = byid(s, senderid);
  msg->senderid = senderid;
  msg->senderrec = msg_storestring(msg, from != nullptr ? from->name : "");
  msg->senderaddr = msg->senderrec;
  msg->destaddr = msg_storestring(msg, dest);
  // The last dot parts the receiver from its instance: "hub.log" gives destrec "log". Without a
  // dot both fields share one stored text.
  const char* dot = str_rchr(dest != nullptr ? dest : "", '.');
  msg->destrec = dot != nullptr ? msg_storestring(msg, dot + 1) : msg->destaddr;
  msg->origin = MSG_ORIGIN_MODULE;
  return msg;
}

// Posted as the client script posts: ints and texts; the other types have
// no form in a posted message. The page speaks to its server's receivers
// only, which refuses instance addresses: a reply to a sender address
// ("instance.receiver") goes to the receiver's name, else the refused post
// would hold up every one behind it.
static void post(browserstate* s, message* msg) {
  receiver* from = byid(s, msg->senderid);
  // The server is not told of page-only receivers, so their posts go out with an empty sender
  // name, as those of an unknown id do.
  const char* sub = from != nullptr && !(from->flags & RCV_PAGEONLY) ? from->name : "";
  os_webopen(sub, msg->destrec, msg->name != nullptr ? msg->name : "");
  for (u32 i = 0; i < msg->capacity && msg->params[i].type != MSG_EMPTY; i++) {
    const msgparam* p = &msg->params[i];
    if (p->type == MSG_INT)
      os_webint(static_cast<i32>(p->ival));
    else if (p->type == MSG_STRING)
      os_webstring(p->str != nullptr ? p->str : "");
    else
      dbg_printf_ii("parameter %d of type %d not posted\n", static_cast<i32>(i), static_cast<i32>(p->type));
  }
  os_websend();
}

// Takes the message over: it ends in a receiver's queue or is released here, after a failed push
// too, so the caller must not touch it afterwards.
void messenger_sendmessage(messenger* m, message* msg) {
  browserstate* s = state_of(m);
  if (msg == nullptr) return;
  receiver* to = s != nullptr && !msg->incomplete ? byname(s, msg->destaddr) : nullptr;
  if (to != nullptr) {
    // The whole address named a receiver here, so a dot in it was part of the name: for "gui.main"
    // messenger_newmessage had set destrec to "main".
    msg->destrec = msg->destaddr;
    if (fifopointer_push(&to->queue, msg)) return;
  } else if (s != nullptr && !msg->incomplete && msg->kind == MSG_NAMED) {
    post(s, msg);
  }
  messenger_releasemsg(m, nullptr, msg);
}

message* messenger_getmessage(messenger* m, hostthread*, u32 id) {
  browserstate* s = state_of(m);
  if (s == nullptr) return nullptr;
  // Comes before the lookup, so the previous message goes even when id is unknown or its queue is
  // empty. Its pointer must not be kept over this call.
  if (s->ctx.current != nullptr) messenger_releasemsg(m, &s->ctx, s->ctx.current);
  receiver* r = byid(s, id);
  if (r == nullptr) return nullptr;
  s->ctx.current = static_cast<message*>(fifopointer_pop(&r->queue));
  return s->ctx.current;
}

void messenger_releasemsg(messenger* m, threadctx* ctx, message* msg) {
  if (msg == nullptr) return;
  if (ctx != nullptr && ctx->current == msg) ctx->current = nullptr;
  browserstate* s = state_of(m);
  if (s != nullptr && s->ctx.current == msg) s->ctx.current = nullptr;
  msg_clear(msg);
  memory_free(msg->mem, msg);
}

bool messenger_browserframe(messenger* m, u8* frame, u32 len) {
  browserstate* s = state_of(m);
  if (len > 0 && frame[0] == 's') frame[0] = 'v';
  const char* why = messenger_framecheck(frame, len);
  if (why != nullptr) {
    dbg_printf_s("page frame refused: %s\n", why);
    return false;
  }
  message* msg = s != nullptr ? newrecord(m) : nullptr;
  if (msg == nullptr) return false;
  messenger_frameread(msg, frame);
  // The session's receiver for the page's receiver "name" is
  // "websess_" + session id + "_" + name.
  const char* dest = msg->destrec;
  // The prefix is 8 + 30 + 1 = 39 characters with its last "_" at index 38. With "gui" behind it
  // the length is 42 and dest + 39 is "gui"; a bare prefix fails the length test and is looked up
  // whole.
  const char* name =
      str_startswith(dest, "websess_") && str_len(dest) > BROWSER_SESSIONNAME && dest[BROWSER_SESSIONNAME - 1] == '_'
          ? dest + BROWSER_SESSIONNAME
          : dest;
  receiver* to = byname(s, name);
  msg->origin = MSG_ORIGIN_SESSION;
  // The push comes last, so a message that fails an earlier test does not enter a queue. Frames
  // for page-only receivers are dropped like those for unknown names.
  if (to == nullptr || (to->flags & RCV_PAGEONLY) || msg->incomplete || !fifopointer_push(&to->queue, msg)) {
    // name points into the message's texts, so it is logged before the release.
    if (to == nullptr) dbg_printf_s("no receiver %s in the page\n", name);
    messenger_releasemsg(m, nullptr, msg);
    return false;
  }
  return true;
}

// The page hears its own server alone, over its session: what reaches the
// page's receivers is what the hub sent them.
bool rights_check(messenger*, const message*, const char*, const char*, const char*) { return true; }
