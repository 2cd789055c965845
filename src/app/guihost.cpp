// guihost: the GUI and mini-window hosts, the GUI runtime as a module hosts
// it (archive, data folder, file worker) and the program start they share
// with the installer.
#include "app/guihost.h"

#include <string.h>

#include "modules/appctx.h"
#include "modules/host.h"
#include "modules/message.h"
#include "modules/messenger/messenger.h"
#include "modules/messenger/messenger_rights.h"
#include "runtime/cal.h"
#include "runtime/dbg.h"
#include "runtime/memory.h"
#include "runtime/str.h"
#include "runtime/strbuf.h"
#include "script/compiler/compiler.h"
#include "storage/fileutil.h"

namespace {

const u8* s_archive = nullptr;  // test hook; NULL: the linked archive
u32 s_archivelen = 0;
bool s_headless = false;

const char* const kCommands[GUIHOSTCMD_COUNT] = {"help", "info", "memdump"};

// What tells the two hosts apart.
struct hostkind {
  const char* receiver;
  const char* program;
  u32 param;
  u32 tablecap;
  bool errorreply;  // an unknown command is answered with "error"
};
const hostkind kGui = {"guihost", "gui/gui.bin", 1, GUIHOST_GUITABLE, false};
const hostkind kMini = {"minihost", "gui/mini.bin", 0, GUIHOST_MINITABLE, true};

// The runtime's calls back (frames, closing, escape): nothing here acts on
// them, but they reach the module's handler as its codes.
void guiruntime_call(void* ctx, i32 code, void* arg) {
  guiruntime* g = static_cast<guiruntime*>(ctx);
  if (g->handler != nullptr) g->handler(g->module, code, arg);
}

// The program's name ends in ".c": source text.
bool guihost_issource(const char* entry) {
  const char* dot = nullptr;
  for (const char* p = entry; *p != 0; p++) {
    if (*p == '.') dot = p;
    if (*p == '/') dot = nullptr;
  }
  return dot != nullptr && (dot[1] == 'c' || dot[1] == 'C') && dot[2] == 0;
}

// Requests on the worker inbox come only from the runtime's own inbox.
bool guiruntime_fromruntime(const rtgrproc* rt, const message* msg) {
  return msg->origin == MSG_ORIGIN_MODULE && rt->rtid != 0 && msg->senderid == rt->rtid;
}

// A program given as source reads its includes from the archive it came
// from.
u32 guihost_readinclude(void* user, memory* m, const char* name, char** text, u32* length) {
  resources* r = static_cast<resources*>(user);
  *text = nullptr;
  *length = 0;
  if (resources_find(r, name) == nullptr) return VX3PL_READ_MISSING;
  u32 len = 0;
  const u8* data = resources_get(r, name, &len);
  if (data == nullptr) return VX3PL_READ_NOMEMORY;
  if (len == 0) return VX3PL_READ_OK;
  char* t = static_cast<char*>(memory_tmalloc(m, len + 1));
  if (t == nullptr) return VX3PL_READ_NOMEMORY;
  memcpy(t, data, len);
  t[len] = 0;
  *text = t;
  *length = len;
  return VX3PL_READ_OK;
}

// Compiles the source of entry: its lines named by the entry, its includes
// looked up next to it in r (never in the working folder).
bool guihost_compile(rtgrproc* rt, resources* r, const char* entry, const char* text) {
  programctx* p = &rt->program;
  char folder[256];
  const char* slash = strrchr(entry, '/');
  u32 n = slash != nullptr ? static_cast<u32>(slash - entry) : 0;
  str_copyn(folder, entry, n < sizeof(folder) - 1 ? n : sizeof(folder) - 1);
  bool ok = vx3pl_setincludedir(p, folder) && vx3pl_setincludereader(p, guihost_readinclude, r) &&
            vx3pl_setsourcename(p, entry, "prelude") && rtgrproc_compile(rt, text) == 1;
  // r may not outlive this start.
  vx3pl_setincludereader(p, nullptr, nullptr);
  vx3pl_setincludedir(p, nullptr);
  return ok;
}

}  // namespace

void guihost_settestarchive(const u8* archive, u32 len) {
  s_archive = archive;
  s_archivelen = len;
}

void guihost_setheadless(bool headless) { s_headless = headless; }

bool guihost_startprogram(rtgrproc* rt, const char* entry, u32 param) {
  resources own;
  resources* r = rt->res;
  if (r == nullptr) {
    resources_init(&own, rt->mem);
    r = &own;
  }
  u32 len = 0;
  const u8* data = resources_get(r, entry, &len);
  bool ok = false;
  if (data == nullptr || len == 0) {
    dbg_printf_s("guihost: no program %s\n", entry);
  } else if (guihost_issource(entry)) {
    // The entry holds no NUL of its own.
    char* text = static_cast<char*>(memory_tmalloc(rt->mem, len + 1));
    if (text != nullptr) {
      for (u32 i = 0; i < len; i++) text[i] = static_cast<char>(data[i]);
      text[len] = 0;
      ok = guihost_compile(rt, r, entry, text);
      memory_tfree(rt->mem, text);
    }
  } else {
    ok = rtgrproc_loadprogram(rt, data, len) != 0;
  }
  if (ok) {
    rtgrproc_start(rt, param);
  } else if (data != nullptr && len != 0) {
    dbg_printf_s("guihost: program %s not started\n", entry);
  }
  if (r == &own) resources_free(&own);
  return ok;
}

void guiruntime_init(guiruntime* g, modulectx* module, modulehandler handler) {
  g->handler = handler;
  g->module = module;
  rtgrproc* rt = &g->rt;
  rtgrproc_init(rt, guiruntime_call, g, &g_messenger, module->thread, module->mem, module->clock, module->name);
  // The display drivers keep their records for the whole process: they come
  // from the thread's memory, which outlives this host's own.
  if (module->thread != nullptr && module->thread->mem != nullptr) rt->owner.mem = module->thread->mem;
  if (s_headless) rtgrproc_setheadless(rt, 0, 0);
  if (s_archive != nullptr)
    resources_initarchive(&g->res, module->mem, s_archive, s_archivelen);
  else
    resources_init(&g->res, module->mem);
  g->resready = 1;
  rt->res = &g->res;
  rt->datafolder = module->datadir;
  // The worker inbox is the host's: the runtime alone leaves file images
  // unloaded.
  if (rt->wname != nullptr) {
    g->workerid = messenger_addreceiver(&g_messenger, module->thread, rt->wname);
    rtgrproc_setworker(rt, module->mem, module->thread, nullptr, g->workerid);
  }
}

bool guiruntime_getimage(guiruntime* g, message* msg) {
  rtgrproc* rt = &g->rt;
  u32 request = msg_getint(msg, 0);
  // The file as a name; a number names no file here.
  const msgparam* p = msg->count > 1 ? &msg->slots[1] : nullptr;
  if (p == nullptr || p->type != MSG_STRING || p->str == nullptr || p->str[0] == 0) {
    dbg_println("guihost: getimage without a file name");
    return false;
  }
  const char* name = p->str;
  u32 len = 0;
  u8* loaded = nullptr;
  const u8* data = g->resready ? resources_get(&g->res, name, &len) : nullptr;
  bool relative = name[0] != '/' && rt->datafolder != nullptr;
  // A name cut to fit would be another file.
  if (data == nullptr && str_len(name) + (relative ? str_len(rt->datafolder) + 1 : 0) > str_maxchars) {
    dbg_println("guihost: image path too long");
    return false;
  }
  if (data == nullptr) {
    char path[1000];
    if (!relative)
      str_copy(path, name, str_maxchars);
    else
      str_concat3(path, rt->datafolder, "/", name, sizeof(path));
    loaded = reinterpret_cast<u8*>(file_loadlen(rt->mem, path, &len));
    data = loaded;
  }
  // The vx3 start: magic, type at byte 6, width and height at 8 and 10.
  bool ok = data != nullptr && len >= 12 && data[0] == 'v' && data[1] == 'x' && data[2] == '3' && data[3] == ' ';
  if (!ok) {
    dbg_printf_s("guihost: no image %s\n", name);
  } else {
    u32 width = data[8] | static_cast<u32>(data[9]) << 8;
    u32 height = data[10] | static_cast<u32>(data[11]) << 8;
    u32 fmt = msg_getint(msg, 9);
    if (fmt == 0) fmt = msg_getint(msg, 6);
    message* answer = messenger_newmessage(&g_messenger, rt->workerthread, g->workerid, rt->rtname);
    ok = answer != nullptr;
    if (ok) {
      msg_setname(answer, "image");
      for (u32 v : {request, 0u, 0u, 0u, width, height, fmt}) msg_addint(answer, v);
      ok = msg_adddata(answer, data, len) != nullptr;
      messenger_sendmessage(&g_messenger, answer);
    }
  }
  if (loaded != nullptr) memory_tfree(rt->mem, loaded);
  return ok;
}

void guiruntime_cycle(guiruntime* g) {
  rtgrproc* rt = &g->rt;
  rtgrproc_cycle(rt);
  if (g->workerid == 0) return;
  for (message* msg; (msg = messenger_getmessage(&g_messenger, g->module->thread, g->workerid)) != nullptr;) {
    const char* name = msg->kind == MSG_NAMED && msg->name != nullptr ? msg->name : "";
    if (!guiruntime_fromruntime(rt, msg)) {
      dbg_printf_s("guihost: %s refused\n", name);
    } else if (str_equal(name, "getimage")) {
      guiruntime_getimage(g, msg);
    } else if (str_equal(name, "loadimage")) {
      rtgrproc_loadcomplete(rt, msg_getint(msg, 0));
    } else if (str_equal(name, "vector")) {
      rtgrproc_rendervector(rt, msg_getint(msg, 0), msg_getint(msg, 1));
    } else {
      msg_dump(msg);
    }
  }
}

void guiruntime_exit(guiruntime* g) {
  rtgrproc* rt = &g->rt;
  // The receivers of the program's global message functions are not the
  // runtime's to keep: a new window registers the same names.
  for (auto& r : rt->ctxreceivers) {
    if (r.id != 0) messenger_removereceiver(&g_messenger, g->module->thread, r.id);
    r.id = 0;
  }
  if (g->workerid != 0) messenger_removereceiver(&g_messenger, g->module->thread, g->workerid);
  g->workerid = 0;
  rtgrproc_free(rt);
  rtgrproc_destruct(rt);
  if (g->resready) resources_free(&g->res);
  g->resready = 0;
}

rtgrproc* guihost_runtime(modulectx* host) { return &reinterpret_cast<guihostctx*>(host)->gr.rt; }

namespace {

void guihost_init(guihostctx* h, const hostkind& k, modulehandler self) {
  module_initfolders(&h->hdr);
  guiruntime_init(&h->gr, &h->hdr, self);
  h->mini = k.errorreply;
  h->hdr.cycle = GUIHOST_CYCLEMS;
  for (u32 i = 0; i < GUIHOST_TABLEMAX; i++) h->commands[i] = i < GUIHOSTCMD_COUNT ? kCommands[i] : nullptr;
  host_setcyclic(h->hdr.thread, self, &h->hdr, GUIHOST_CYCLEMS);
  h->hdr.receiver = messenger_addreceiver(&g_messenger, h->hdr.thread, k.receiver);
  // A missing program leaves an idle host that answers its commands.
  h->started = guihost_startprogram(&h->gr.rt, k.program, k.param);
}

void guihost_command(guihostctx* h, const hostkind& k, message* msg) {
  const char* name = msg->kind == MSG_NAMED && msg->name != nullptr ? msg->name : "";
  i32 cmd = -1;
  for (u32 i = 0; i < k.tablecap && h->commands[i] != nullptr; i++) {
    if (str_equal(name, h->commands[i])) {
      cmd = static_cast<i32>(i);
      break;
    }
  }
  if (!rights_check(&g_messenger, msg, k.receiver, name)) return;
  switch (cmd) {
    case GUIHOSTCMD_HELP: module_replyhelp(&h->hdr, msg, h->commands, k.tablecap); return;
    case GUIHOSTCMD_INFO: module_replytext(&h->hdr, msg, "reply_info", "info...\n"); return;
    case GUIHOSTCMD_MEMDUMP: {
      strbuf sb;
      strbuf_init(&sb, h->hdr.mem);
      memory_debugmem(h->hdr.mem, &sb);
      module_replytext(&h->hdr, msg, "reply_memdump", sb.buf);
      strbuf_free(&sb);
      return;
    }
  }
  msg_dump(msg);
  if (k.errorreply) module_replytext(&h->hdr, msg, "error", name);
}

void guihost_cycle(guihostctx* h, const hostkind& k) {
  guiruntime_cycle(&h->gr);
  if (h->hdr.receiver != 0) {
    for (message* msg; (msg = messenger_getmessage(&g_messenger, h->hdr.thread, h->hdr.receiver)) != nullptr;) {
      h->hdr.message = msg;
      guihost_command(h, k, msg);
    }
    h->hdr.message = nullptr;
  }
  u64 now = h->hdr.clock != nullptr ? cal_getms(h->hdr.clock) : 0;
  if (now >= h->nextcompaction) {
    h->nextcompaction = now + GUIHOST_COMPACTMS;
    memory_compactmem(h->hdr.mem);
  }
  rtgrproc* rt = &h->gr.rt;
  if (rt->windowfailed && !h->failtold) {
    // A window program without its window shows nothing and would run its
    // frames for nobody: ctrl closes it as if the user had.
    h->failtold = 1;
    message* m = messenger_newmessage(&g_messenger, h->hdr.thread, h->hdr.receiver, "ctrl");
    if (m != nullptr) {
      msg_setname(m, h->mini ? "stopmini" : "guiclosed");
      messenger_sendmessage(&g_messenger, m);
    }
  }
  u64 watch = 0;
  u64 until = rtgrproc_restuntil(rt, &watch);
  if (until != 0) host_rest(h->hdr.thread, &h->hdr, until < h->nextcompaction ? until : h->nextcompaction, watch);
}

void guihost_handle(modulectx* ctx, i32 code, void* arg, const hostkind& k, modulehandler self) {
  // The runtime's own codes (-46 to -48) and anything else outside the
  // framework's range are not acted on.
  if (code < MODULE_DELIVER || code > MODULE_CREATEROOT) return;
  guihostctx* h = reinterpret_cast<guihostctx*>(ctx);
  switch (code) {
    case MODULE_CREATECHILD: module_createchild(static_cast<modulecreate*>(arg), sizeof(guihostctx)); return;
    case MODULE_INIT: guihost_init(h, k, self); return;
    case MODULE_CYCLE: guihost_cycle(h, k); return;
    case MODULE_EXIT:
      if (!h->exitdone) guiruntime_exit(&h->gr);
      break;
  }
  module_framework(ctx, self, &h->exitdone, code, arg);
}

}  // namespace

void guihost_handler(modulectx* ctx, i32 code, void* arg) { guihost_handle(ctx, code, arg, kGui, guihost_handler); }

void minihost_handler(modulectx* ctx, i32 code, void* arg) { guihost_handle(ctx, code, arg, kMini, minihost_handler); }
