// messenger frames: a message as one little-endian byte block.
#include <cstring>

#include "modules/messenger/messenger_link.h"
#include "runtime/dbg.h"
#include "runtime/fmt.h"
#include "runtime/str.h"

static const u8 kMagic[4] = {'v', 'x', '3', 0};

static u32 rd32(const u8* p) {
  return static_cast<u32>(p[0]) | (static_cast<u32>(p[1]) << 8) | (static_cast<u32>(p[2]) << 16) |
         (static_cast<u32>(p[3]) << 24);
}

static void wr32(u8* p, u32 v) {
  p[0] = static_cast<u8>(v);
  p[1] = static_cast<u8>(v >> 8);
  p[2] = static_cast<u8>(v >> 16);
  p[3] = static_cast<u8>(v >> 24);
}

static u64 textsize(u64 len) { return (len + 4) & ~static_cast<u64>(3); }
static u64 datasize(u64 len) { return (len + 3) & ~static_cast<u64>(3); }

// A destination with two or more dots goes out without its first part: the
// peer knows itself by the rest.
static const char* frame_dest(const message* msg) {
  const char* d = msg->destaddr != nullptr ? msg->destaddr : "";
  const char* dot = str_chr(d, '.');
  if (dot != nullptr && str_chr(dot + 1, '.') != nullptr) return dot + 1;
  return d;
}

static u32 param_count(const message* msg) {
  u32 n = 0;
  while (n < msg->capacity && msg->params[n].type != MSG_EMPTY) n++;
  return n;
}

static u32 put_text(u8* f, u32 pos, const char* text) {
  u32 len = str_len(text);
  if (len != 0) memcpy(f + pos, text, len);
  return pos + static_cast<u32>(textsize(len));
}

u8* messenger_frame(messenger* m, message* msg, u32* len) {
  *len = 0;
  const char* sender = msg->senderaddr != nullptr ? msg->senderaddr : "";
  const char* dest = frame_dest(msg);
  bool named = msg->kind == MSG_NAMED;
  u32 n = param_count(msg);
  u64 area = textsize(str_len(sender)) + textsize(str_len(dest));
  if (named) area += textsize(str_len(msg->name));
  for (u32 i = 0; i < n; i++) {
    const msgparam* p = &msg->params[i];
    if (p->type == MSG_STRING) area += textsize(str_len(p->str));
    if (p->type == MSG_DATA) area += datasize(p->ival);
  }
  u64 total = (40 + 12 * static_cast<u64>(n) + area + 15) & ~static_cast<u64>(15);
  // The peer refuses such a frame and drops the link; better not to send it.
  if (total > FRAME_MAX) {
    dbg_printf_s("messenger frame too large for %s\n", dest);
    return nullptr;
  }
  u8* f = static_cast<u8*>(memory_tmallocz(m->mem, static_cast<u32>(total)));
  if (f == nullptr) return nullptr;
  memcpy(f, kMagic, 4);
  wr32(f + 4, static_cast<u32>(total));
  wr32(f + 8, msg->kind);
  u32 pos = 40 + 12 * n;
  wr32(f + 16, pos);
  pos = put_text(f, pos, sender);
  wr32(f + 20, pos);
  pos = put_text(f, pos, dest);
  if (named) {
    wr32(f + 12, pos);
    pos = put_text(f, pos, msg->name);
  } else if (msg->kind == MSG_NUMBERED) {
    wr32(f + 12, msg->number);
  }
  wr32(f + 24, n);
  for (u32 i = 0; i < n; i++) {
    const msgparam* p = &msg->params[i];
    u8* rec = f + 32 + 12 * i;
    wr32(rec, p->type);
    switch (p->type) {
      case MSG_INT: wr32(rec + 4, p->ival); break;
      case MSG_STRING:
        wr32(rec + 4, pos);
        pos = put_text(f, pos, p->str);
        break;
      case MSG_DATA:
        wr32(rec + 4, pos);
        wr32(rec + 8, p->ival);
        if (p->ival != 0 && p->ptr != nullptr) memcpy(f + pos, p->ptr, p->ival);
        pos += static_cast<u32>(datasize(p->ival));
        break;
      default: break;  // pointers and UTF-16 texts mean nothing to another process
    }
  }
  *len = static_cast<u32>(total);
  return f;
}

static hostlink* link_of(messenger* m, u32 id) {
  linkstate* ls = messenger_linksmade(m);
  for (u32 i = 0; ls != nullptr && i < ls->linkcap; i++)
    if (ls->links[i] != nullptr && ls->links[i]->id == id) return ls->links[i];
  return nullptr;
}

bool messenger_framemessage(messenger* m, const u8* f, u32 len, u32 ip, u32 linkid) {
  if (messenger_framecheck(f, len) != nullptr) return false;
  // A peer speaks for itself only: its frames' sender addresses begin with
  // its own name, never with ours or a third instance's.
  hostlink* l = link_of(m, linkid);
  const char* from = reinterpret_cast<const char*>(f + rd32(f + 16));
  if (l != nullptr) {
    u32 n = str_len(l->peername);
    if (strncmp(from, l->peername, n) != 0 || from[n] != '.') {
      // Such frames may come as fast as the hub reads: the line is made
      // only when it is written.
      u32 count = 0;
      if (!messenger_linedue(m, MSGLINE_RIGHTS, &count)) return true;
      char line[DBG_LINESIZE];
      fmt_sprintf(line, static_cast<u32>(sizeof(line)), "frame from %s refused: the link is %s", from,
                  static_cast<const char*>(l->peername));
      messenger_refusedline(line, count);
      return true;
    }
  }
  message* msg = static_cast<message*>(memory_allocz(m->mem, static_cast<u32>(sizeof(message))));
  if (msg == nullptr) return true;
  msg->mem = m->mem;
  msg_init(msg);
  msg->owner = 0;
  msg->thread = m->mainthread;
  msg->id = m->msgcounter.fetch_add(1) + 1;
  msg->link.ptr = msg;
  // Whatever the frame says about its sender, it came over this link. Only
  // a pipe link of this user speaks as one of its instances; a link that is
  // gone by now is trusted no more than a TCP peer.
  bool pipe = l != nullptr && (l->type == LINK_PIPEACCEPTED || l->type == LINK_PIPEOPENED);
  msg->origin = pipe ? MSG_ORIGIN_LINK : MSG_ORIGIN_REMOTE;
  msg->originid = linkid;
  msg->ip = ip;

  messenger_frameread(msg, f);
  // What a peer sends is held for it until it is given back: a link whose
  // address cannot have it ends (the caller sees the link gone).
  u32 why = BUDGET_TAKEN;
  if (!messenger_budgetcharge(m, msg, &why)) {
    msg_clear(msg);
    memory_free(m->mem, msg);
    if (l != nullptr) {
      messenger_linkrefused(m, l, why);
      messenger_linkend(m, l);
    }
    return true;
  }

  bool worker = false;
  if (messenger_isownaddress(m, msg->destaddr)) {
    u32 pos = 0;
    receiver* r = messenger_findname(m, msg->destrec, false, &pos);
    if (r != nullptr) {
      msg->destidx = pos;
      msg->destthread = r->thread;
      worker = r->thread != 0;
      msg->routing = worker ? ROUTE_MAINTOWORKER : ROUTE_MAIN;
    }
  }
  if (str_startswith(msg->destrec, "websess_")) {
    if (msg->routing == ROUTE_MAIN) msg->routing = ROUTE_MAINSESSION;
    // Sessions live on the main thread; a worker receiver of that name is
    // not one.
    if (worker) {
      messenger_budgetuncharge(m, msg);
      msg_clear(msg);
      memory_free(m->mem, msg);
      return true;
    }
  }
  messenger_sendmessage(m, msg);
  return true;
}
