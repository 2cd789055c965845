// ws: the web host module.
#include "app/ws.h"

#include <cstring>

#include "graphics/font.h"
#include "graphics/markup.h"
#include "modules/host.h"
#include "modules/messenger/messenger.h"
#include "modules/messenger/messenger_rights.h"
#include "modules/messenger/messenger_web.h"
#include "runtime/base64.h"
#include "runtime/dbg.h"
#include "runtime/fmt.h"
#include "runtime/memory.h"
#include "runtime/str.h"
#include "runtime/strbuf.h"
#include "storage/resources.h"

static const char* const kCommands[WSCMD_COUNT] = {
    "help",          "info",
    "webgetfile",    "cgi",
    "webconnected",  "webdisconnected",
    "getguiprogram", "websessionsendbuffer",
    "showwebpdf",    "webrequestgone",
};

bool ws_islampspath(const char* path) { return str_equal(path, "command") || str_equal(path, "command.cgi"); }

static void ws_tohost(wsctx* c, const char* name, u32 request, const char* text, u32 status = 0) {
  message* m = messenger_newmessage(&g_messenger, c->hdr.thread, c->hdr.receiver, "host");
  if (m == nullptr) return;
  msg_setname(m, name);
  msg_addint(m, request);
  if (text != nullptr) msg_addstring(m, text);
  if (status != 0) msg_addint(m, status);
  messenger_sendmessage(&g_messenger, m);
}

// Parameters: path, request number, host, address, port, query, HEAD (1).
// A HEAD of the command path is a look: the lamps answer it as the command
// and carry nothing out.
static void ws_webgetfile(wsctx* c, message* msg) {
  const char* path = msg_getstring(msg, 0);
  u32 request = msg_getint(msg, 1);
  if (!ws_islampspath(path)) {
    // At once: the request would otherwise wait for the messenger's limit.
    ws_tohost(c, "web404", request, nullptr);
    return;
  }
  message* m = messenger_newmessage(&g_messenger, c->hdr.thread, c->hdr.receiver, "lamps");
  if (m == nullptr) return;
  msg_setname(m, "cgi");
  msg_addint(m, request);
  msg_addstring(m, msg_getstring(msg, 5));
  msg_addint(m, msg_getint(msg, 6) != 0 ? 1 : 0);
  messenger_sendmessage(&g_messenger, m);
}

// A request whose client left before its answer: a lamp command still
// waiting for the lamps is withdrawn, as a start's is when it ends (its
// user was told nothing was done). Other requests were answered at once.
static void ws_requestgone(wsctx* c, message* msg) {
  message* m = messenger_newmessage(&g_messenger, c->hdr.thread, c->hdr.receiver, "lamps");
  if (m == nullptr) return;
  msg_setname(m, "cgigone");
  msg_addint(m, msg_getint(msg, 0));
  messenger_sendmessage(&g_messenger, m);
}

// The page goes out with the HTTP status the lamps gave it (an error page:
// 400), so that curl -f and monitors see a refused command.
static void ws_cgi(wsctx* c, message* msg) {
  u32 request = msg_nextint(msg);
  strbuf page;
  strbuf_init(&page, c->hdr.mem);
  strbuf_addline(&page, msg_nextstring(msg));
  u32 status = msg_nextint(msg);
  ws_tohost(c, "webhtml", request, page.buf != nullptr ? page.buf : "", status);
  strbuf_free(&page);
}

// A session id is the session's key: the log shows only enough of it to
// tell sessions apart.
static void ws_shortsid(const char* sid, char out[WS_SIDSHOWN + 1]) { str_copy(out, sid, WS_SIDSHOWN); }

static void ws_getguiprogram(wsctx* c, message* msg) {
  resources res;
  resources_init(&res, c->hdr.mem);
  u32 len = 0;
  const u8* data = resources_get(&res, "gui/gui.bin", &len);
  message* r = module_reply(&c->hdr, msg, "guiprogram");
  if (r != nullptr) {
    msg_adddata(r, data != nullptr ? data : reinterpret_cast<const u8*>(""), data != nullptr ? len : 0);
    messenger_sendmessage(&g_messenger, r);
  }
  resources_free(&res);
}

// The UTF-16 form of an archive text, in a dynamic block of 3 * len + 1000
// bytes; NULL when memory is refused.
static u16* ws_utf16(wsctx* c, const u8* text, u32 len) {
  // The archive's entries carry no NUL of their own.
  char* copy = static_cast<char*>(memory_tmalloc(c->hdr.mem, len + 1));
  if (copy == nullptr) return nullptr;
  memcpy(copy, text, len);
  copy[len] = 0;
  u32 bytes = 3 * len + 1000;
  u16* wide = static_cast<u16*>(memory_alloc(c->hdr.mem, bytes));
  if (wide != nullptr) str_utf8tow(copy, wide, bytes / 2);
  memory_tfree(c->hdr.mem, copy);
  return wide;
}

// The entry is looked up in the program's archive only: what a page names
// never reaches the file system.
void ws_showpdf(wsctx* c) {
  message* msg = c->hdr.message;
  if (msg == nullptr) return;
  const char* name = msg_getstring(msg, 0);
  i32 size = static_cast<i32>(msg_getint(msg, 1));
  resources res;
  resources_init(&res, c->hdr.mem);
  u32 len = 0;
  const u8* text = resources_get(&res, name, &len);
  if (text == nullptr) {
    resources_free(&res);
    return;
  }
  fontcache fc;
  font_initcache(&fc, c->hdr.mem);
  u16* wide = ws_utf16(c, text, len);
  u32 pdflen = 0;
  u8* pdf = wide != nullptr ? markup_topdf(&fc, wide, size, &pdflen) : nullptr;
  if (wide != nullptr) memory_free(c->hdr.mem, wide);
  if (pdf != nullptr) {
    strbuf sb;
    strbuf_init(&sb, c->hdr.mem);
    base64 b64;
    base64_init(&b64, c->hdr.mem);
    base64_encode(&b64, pdf, pdflen, &sb, 0);
    // A text cut short by refused memory is no PDF.
    if (sb.buf != nullptr && static_cast<u32>(sb.len) == (pdflen + 2) / 3 * 4) {
      message* r = module_reply(&c->hdr, msg, "showpdf");
      if (r != nullptr) {
        msg_addstring(r, sb.buf);
        messenger_sendmessage(&g_messenger, r);
      }
    }
    memory_tfree(c->hdr.mem, pdf);
    strbuf_free(&sb);
    base64_clear(&b64);
  }
  font_freecache(&fc);
  resources_free(&res);
}

void ws_command(wsctx* c, message* msg) {
  const char* name = msg->kind == MSG_NAMED ? msg->name : nullptr;
  i32 cmd = -1;
  for (u32 i = 0; name != nullptr && i < WS_TABLEMAX && c->commands[i] != nullptr && cmd < 0; i++)
    if (str_equal(name, c->commands[i])) cmd = static_cast<i32>(i);
  if (!rights_check(&g_messenger, msg, "ws", name)) return;
  char sid[WS_SIDSHOWN + 1];
  switch (cmd) {
    case WSCMD_HELP: module_replyhelp(&c->hdr, msg, c->commands, WS_TABLEMAX); return;
    case WSCMD_INFO: module_replytext(&c->hdr, msg, "reply_info", "info...\n"); return;
    case WSCMD_WEBGETFILE: ws_webgetfile(c, msg); return;
    case WSCMD_CGI: ws_cgi(c, msg); return;
    case WSCMD_WEBCONNECTED: {
      // A page each: a crowd of them goes through the limiter.
      ws_shortsid(msg_getstring(msg, 0), sid);
      u32 ip = msg_getint(msg, 2);
      formatarg a[5] = {};
      a[0].tag = FMT_TAG_STR;
      a[0].s = sid;
      for (u32 k = 1; k < 5; k++) {
        a[k].tag = FMT_TAG_INT;
        a[k].i = static_cast<i32>((ip >> (32 - 8 * k)) & 255);
      }
      char line[96];
      fmt_formattext(line, sizeof(line), "webconnection sid=%s from ip %d.%d.%d.%d", a, 5);
      messenger_refused(&g_messenger, MSGLINE_PAGE, line);
      return;
    }
    case WSCMD_WEBDISCONNECTED: {
      ws_shortsid(msg_getstring(msg, 0), sid);
      char line[64];
      str_concat2(line, "websession disconnected sid=", sid, static_cast<u32>(sizeof(line)));
      messenger_refused(&g_messenger, MSGLINE_PAGEEND, line);
      return;
    }
    case WSCMD_GETGUIPROGRAM: ws_getguiprogram(c, msg); return;
    case WSCMD_WEBSESSIONSENDBUFFER: return;
    case WSCMD_SHOWWEBPDF: ws_showpdf(c); return;
    case WSCMD_WEBREQUESTGONE: ws_requestgone(c, msg); return;
  }
  msg_debugdump(msg);
}

static void ws_init(wsctx* c) {
  module_initfolders(&c->hdr);
  for (u32 i = 0; i < WS_TABLEMAX; i++) c->commands[i] = i < WSCMD_COUNT ? kCommands[i] : nullptr;
  c->hdr.receiver = messenger_addreceiver(&g_messenger, c->hdr.thread, "ws");
  messenger_addwebroot(&g_messenger, "web", 0);
  message* m = messenger_newmessage(&g_messenger, c->hdr.thread, c->hdr.receiver, "host");
  if (m != nullptr) {
    msg_setname(m, "getwebconnections");
    messenger_sendmessage(&g_messenger, m);
  }
  c->hdr.cycle = WS_CYCLEMS;
  host_setcyclic(c->hdr.thread, ws_handler, &c->hdr, WS_CYCLEMS);
}

static void ws_cycle(wsctx* c) {
  if (c->hdr.receiver == 0) return;
  // What waited when the call began: pages that post as fast as they are
  // answered keep the queue full while it is read, and the rest of the
  // thread (the messenger's sleep, which serves every other client) comes
  // between calls.
  u32 n = messenger_queued(&g_messenger, c->hdr.thread, c->hdr.receiver);
  for (message* msg; n > 0 && (msg = messenger_getmessage(&g_messenger, c->hdr.thread, c->hdr.receiver)) != nullptr;
       n--) {
    c->hdr.message = msg;
    ws_command(c, msg);
  }
  c->hdr.message = nullptr;
  // The last one goes back now, as a fetch that finds none gives it back.
  threadctx* tc = messenger_threadctx(&g_messenger, c->hdr.thread);
  if (tc != nullptr) messenger_release(&g_messenger, tc);
  // Only messages give the web host work; those that came meanwhile end the
  // rest at once.
  host_rest(c->hdr.thread, &c->hdr, HOST_RESTIDLE);
  if (messenger_queued(&g_messenger, c->hdr.thread, c->hdr.receiver) != 0) host_stir(c->hdr.thread);
}

void ws_handler(modulectx* ctx, i32 code, void* arg) {
  wsctx* c = reinterpret_cast<wsctx*>(ctx);
  switch (code) {
    case MODULE_CREATECHILD: module_createchild(static_cast<modulecreate*>(arg), sizeof(wsctx)); return;
    case MODULE_INIT: ws_init(c); return;
    case MODULE_CYCLE: ws_cycle(c); return;
  }
  module_framework(ctx, ws_handler, &c->exitdone, code, arg);
}
