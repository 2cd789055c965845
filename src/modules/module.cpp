// module: the framework codes every handler shares, and the two roots.
#include "modules/module.h"

#include <cstring>

#include "modules/appctx.h"
#include "modules/host.h"
#include "modules/messenger/messenger.h"
#include "runtime/dbg.h"
#include "runtime/memory.h"
#include "runtime/str.h"
#include "runtime/strbuf.h"

void (*module_appstart)() = nullptr;

// Only pointers and the id are copied, so modules added through module_addchild share their
// parent's clock, thread and id counter. The memory object is the one that can differ between
// parent and child.
static void module_copycommon(modulectx* c, const modulecreate* rec) {
  c->id = rec->id;
  c->mem = rec->mem;
  c->dbg = rec->dbg;
  c->clock = rec->clock;
  c->thread = rec->thread;
  c->ids = rec->ids;
}

// The parent fields stay NULL from the zeroed block, and rootctx points back at the block itself
// so that children can inherit it.
modulectx* module_createroot(modulecreate* rec, u32 size, modulehandler self) {
  modulectx* c = static_cast<modulectx*>(memory_allocstaticz(rec->mem, size));
  if (c == nullptr) return nullptr;
  module_copycommon(c, rec);
  c->name = memory_strdup(rec->mem, "root");
  if (c->name == nullptr) return nullptr;  // a static block: it stays with the memory object
  c->roothandler = self;
  c->rootctx = c;
  rec->resultctx = c;
  return c;
}

// resultctx is written only after both allocations succeeded; module_addchild reads a NULL there
// as failure. On a refused name the block is given back, as it is not a static one.
modulectx* module_createchild(modulecreate* rec, u32 size) {
  modulectx* c = static_cast<modulectx*>(memory_allocz(rec->mem, size));
  if (c == nullptr) return nullptr;
  module_copycommon(c, rec);
  c->name = memory_strdup(rec->mem, rec->name ? rec->name : "");
  if (c->name == nullptr) {
    memory_free(rec->mem, c);
    return nullptr;
  }
  c->roothandler = rec->roothandler;
  c->rootctx = rec->rootctx;
  c->parenthandler = rec->parenthandler;
  c->parentctx = rec->parentctx;
  rec->resultctx = c;
  rec->resultname = c->name;
  return c;
}

// Both folders are borrowed pointers, not copies, and a context without a thread gets a NULL
// datadir.
void module_initfolders(modulectx* ctx) {
  ctx->bindir = g_app.bindir;
  ctx->datadir = ctx->thread ? ctx->thread->datadir : nullptr;
}

message* module_reply(modulectx* ctx, const message* msg, const char* name) {
  // The address is copied first: making a message on the main thread runs
  // a messenger pass.
  char to[str_maxchars + 1];
  str_copy(to, msg->senderaddr, str_maxchars);
  message* r = messenger_newmessage(&g_messenger, ctx->thread, ctx->receiver, to);
  if (r != nullptr) msg_setname(r, name);
  return r;
}

// name and text are read after the message is made, so they must outlive the messenger pass that
// making it may run.
void module_replytext(modulectx* ctx, const message* msg, const char* name, const char* text) {
  message* r = module_reply(ctx, msg, name);
  if (r == nullptr) return;
  msg_addstring(r, text != nullptr ? text : "");
  messenger_sendmessage(&g_messenger, r);
}

void module_replyhelp(modulectx* ctx, const message* msg, const char* const* commands, u32 max) {
  strbuf sb;
  strbuf_init(&sb, ctx->mem);
  for (u32 i = 0; i < max && commands[i] != nullptr; i++) strbuf_addline(&sb, commands[i]);
  module_replytext(ctx, msg, "reply_help", sb.buf);
  strbuf_free(&sb);
}

// The slot a new child goes into: a freed one first, then an unused entry,
// then new entries. Slots are blocks of their own, so a pointer to one stays
// valid while a child's init adds more modules and the table moves. NULL
// when memory is refused.
static childslot* module_takeslot(modulectx* ctx) {
  // A removed child with shared memory leaves its handler, context and name in the slot, hence the
  // wipe before reuse. With childcap 0 the loop never touches the NULL table.
  for (i32 i = 0; i < ctx->childcap; i++) {
    childslot* s = ctx->children[i];
    if (s && s->id == 0) {
      *s = childslot{};
      return s;
    }
  }
  u32 at = 0;
  // If the slot block below is refused, its table entry stays NULL and the next call finds that
  // entry again before it grows the table.
  if (!module_freeslot(ctx->mem, &ctx->children, &ctx->childcap, MODULE_CHILDSTEP, &at)) return nullptr;
  childslot* s = static_cast<childslot*>(memory_allocstaticz(ctx->mem, sizeof(childslot)));
  ctx->children[at] = s;
  return s;
}

// Works in two calls to the child's handler: create, which must fill rec.resultctx, then init. The
// caller learns of failure only by a NULL req->resultctx.
void module_addchild(modulectx* ctx, modulehandler self, moduleaddchild* req) {
  req->resultctx = nullptr;
  childslot* s = module_takeslot(ctx);
  if (s == nullptr) {
    dbg_printf_s("module %s not added: no memory\n", req->name);
    return;
  }
  s->handler = req->handler;
  // A nonzero id marks the slot as taken before the handler runs, so an add made during creation
  // cannot pick the same one.
  s->id = req->id;
  s->type = req->type;
  modulecreate rec{};
  rec.id = req->id;
  rec.mem = req->type == MODULE_OWNMEMORY ? req->mem : ctx->mem;
  rec.dbg = ctx->dbg;
  rec.clock = ctx->clock;
  rec.thread = ctx->thread;
  rec.ids = ctx->ids;
  rec.type = req->type;
  rec.name = req->name;
  rec.roothandler = ctx->roothandler;
  rec.rootctx = ctx->rootctx;
  rec.parenthandler = self;
  rec.parentctx = ctx;
  req->handler(nullptr, MODULE_CREATECHILD, &rec);
  if (rec.resultctx == nullptr) {
    *s = childslot{};  // free again
    dbg_printf_s("module %s not added: no memory\n", req->name);
    return;
  }
  // The slot and the request are complete before init, because init may add modules of its own or
  // look for this child in the table.
  s->ctx = rec.resultctx;
  s->name = rec.resultname;
  s->mem = rec.mem;
  req->resultctx = s->ctx;
  req->handler(s->ctx, MODULE_INIT, nullptr);
}

// The flag is set before the children are called, so a second exit, even one arriving during the
// loop, does nothing. Children exit before this module's receiver is removed.
void module_exit(modulectx* ctx, u8* exitdone) {
  if (*exitdone) return;
  *exitdone = 1;
  for (i32 i = 0; i < ctx->childcap; i++) {
    childslot* s = ctx->children[i];
    if (s && s->id != 0 && s->handler) s->handler(s->ctx, MODULE_EXIT, nullptr);
  }
  if (ctx->receiver != 0) messenger_removereceiver(&g_messenger, ctx->thread, ctx->receiver);
}

// Id 0 marks free slots, which may still hold the handler and context of a removed child; matching
// them would send a second exit. The order is timers, exit, free slot, memory, since the exit
// handler still needs the context.
void module_removechild(modulectx* ctx, u32 id) {
  if (id == 0) return;
  for (i32 i = 0; i < ctx->childcap; i++) {
    childslot* s = ctx->children[i];
    if (!s || s->id != id) continue;
    // The whole subtree: a child's own children may hold timers too, and
    // with an own memory object their contexts are gone after this.
    if (ctx->thread && s->ctx) host_removecyclictree(ctx->thread, s->ctx);
    if (s->handler && s->ctx) s->handler(s->ctx, MODULE_EXIT, nullptr);
    s->id = 0;
    if (s->type == MODULE_OWNMEMORY && s->mem) {
      memory_freemem(s->mem);
      s->mem = nullptr;
      s->ctx = nullptr;
      s->name = nullptr;
    }
  }
}

// Passing down stops at the module whose id matches; the inner code is not looked at here, so
// acting on it is up to that module's handler. Otherwise the record goes to every live child, as a
// parent does not know which branch holds the id.
void module_deliver(modulectx* ctx, moduledeliver* d) {
  if (ctx->id == d->id) return;
  for (i32 i = 0; i < ctx->childcap; i++) {
    childslot* s = ctx->children[i];
    if (s && s->id != 0 && s->handler) s->handler(s->ctx, MODULE_DELIVER, d);
  }
}

// True means the code was recognised, not that the step succeeded; a failed add also returns true.
bool module_framework(modulectx* ctx, modulehandler self, u8* exitdone, i32 code, void* arg) {
  switch (code) {
    case MODULE_ADDCHILD: module_addchild(ctx, self, static_cast<moduleaddchild*>(arg)); return true;
    case MODULE_EXIT: module_exit(ctx, exitdone); return true;
    case MODULE_REMOVECHILD: module_removechild(ctx, *static_cast<u32*>(arg)); return true;
    case MODULE_DELIVER: module_deliver(ctx, static_cast<moduledeliver*>(arg)); return true;
  }
  return false;
}

// The two create codes come with a NULL ctx and must return before the last line, which takes the
// flag's address from ctx. That cast holds because both create calls allocate sizeof(moduleroot)
// and the header is its first member.
static void module_root(modulectx* ctx, i32 code, void* arg, modulehandler self, bool thread) {
  switch (code) {
    case MODULE_CREATEROOT: module_createroot(static_cast<modulecreate*>(arg), sizeof(moduleroot), self); return;
    case MODULE_CREATECHILD: module_createchild(static_cast<modulecreate*>(arg), sizeof(moduleroot)); return;
    case MODULE_INIT:
      module_initfolders(ctx);
      if (thread) {
        hostthread* t = ctx->thread;
        if (t && t->startfn) t->startfn(t);
      } else if (module_appstart) {
        module_appstart();
      }
      return;
  }
  module_framework(ctx, self, &reinterpret_cast<moduleroot*>(ctx)->exitdone, code, arg);
}

void module_roothandler(modulectx* ctx, i32 code, void* arg) { module_root(ctx, code, arg, module_roothandler, false); }

void module_roothandlerthread(modulectx* ctx, i32 code, void* arg) {
  module_root(ctx, code, arg, module_roothandlerthread, true);
}
