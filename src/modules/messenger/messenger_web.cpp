// messenger web: the layer record, web roots, the dispatch of a request,
// archive files, index pages, the client script and the requests handed to
// the application.
#include "modules/messenger/messenger_web.h"

#include <cstring>

#include "modules/appctx.h"
#include "runtime/dbg.h"
#include "runtime/fmt.h"
#include "runtime/os/os_net.h"
#include "runtime/str.h"
#include "runtime/strbuf.h"
#include "storage/zstream.h"

static const char kCsp200[] =
    "Content-Security-Policy: default-src 'self' 'unsafe-inline' 'unsafe-eval' data: ; img-src 'self' data: ; \r\n";
static const char kCsp404[] =
    "Content-Security-Policy: default-src 'self' 'unsafe-inline' 'unsafe-eval' ; img-src 'self' data: ; \r\n";
static const char kAllowAny[] = "Access-Control-Allow-Origin: *\r\n";

static void web_close(messenger* m) {
  webstate* ws = messenger_webmade(m);
  if (ws == nullptr) return;
  for (u32 i = 0; i < ws->sessioncap; i++) {
    websession* s = ws->sessions[i];
    if (s == nullptr) continue;
    for (void* p; (p = fifopointer_pop(&s->queue)) != nullptr;) memory_free(m->mem, p);
    fifopointer_free(&s->queue);
    memory_free(m->mem, s);
  }
  if (ws->sessions != nullptr) memory_free(m->mem, ws->sessions);
  web_forgetfiles(m);
  if (ws->resready) resources_free(&ws->res);
  memory_free(m->mem, ws);
  m->layers.web = messengerlayer{};
  m->layers.sessionsend = nullptr;
}

// Not inside a TCP tick (a notice it sends runs a nested pass): a session
// it ends may own the connection that tick is serving.
static void web_step(messenger* m) {
  tcpstate* ts = messenger_tcpmade(m);
  if (ts != nullptr && ts->busy) return;
  websession_timer(m);
}

void web_sessionsend(messenger* m, message* msg, u8 notify);

webstate* messenger_web(messenger* m) {
  webstate* ws = messenger_webmade(m);
  if (ws != nullptr) return ws;
  if (messenger_tcp(m) == nullptr) return nullptr;
  ws = static_cast<webstate*>(memory_allocz(m->mem, static_cast<u32>(sizeof(webstate))));
  if (ws == nullptr) return nullptr;
  resources_init(&ws->res, m->mem);
  ws->resready = 1;
  m->layers.web = messengerlayer{ws, web_step, web_close, websession_shedaddress};
  m->layers.sessionsend = web_sessionsend;
  return ws;
}

bool messenger_addwebroot(messenger* m, const char* folder, u32 port) {
  webstate* ws = messenger_web(m);
  for (u32 i = 0; ws != nullptr && i < WEB_ROOTS; i++) {
    webroot* r = &ws->roots[i];
    if (r->inuse) continue;
    r->inuse = 1;
    r->port = port;
    str_copy(r->folder, folder != nullptr ? folder : "", WEB_FOLDERMAX);
    return true;
  }
  dbg_printf_s("web root %s refused\n", folder != nullptr ? folder : "");
  return false;
}

i32 web_chooseroot(messenger* m, u32 port) {
  webstate* ws = messenger_webmade(m);
  if (ws == nullptr || !ws->roots[0].inuse) return -1;
  for (u32 want : {port, 0u}) {
    if (ws->roots[0].port == want) return 0;
    for (u32 i = 1; i < WEB_ROOTS; i++)
      if (ws->roots[i].inuse && ws->roots[i].port == want) return static_cast<i32>(i);
  }
  return -1;
}

static u32 ip_of(const socketconn* c) {
  return (static_cast<u32>(c->peer[0]) << 24) | (static_cast<u32>(c->peer[1]) << 16) |
         (static_cast<u32>(c->peer[2]) << 8) | c->peer[3];
}

void web_reply(messenger* m, socketconn* c, const char* head, const void* body, u32 bodylen, u32 state, u32 ms) {
  // HEAD: the head as GET has it (its Content-Length the body's), no body.
  if (c->headonly) bodylen = 0;
  u32 hl = str_len(head);
  u8* block = static_cast<u8*>(memory_alloc(m->mem, hl + bodylen));
  if (block == nullptr) {
    messenger_closesocketconn(m, c);
    return;
  }
  memcpy(block, head, hl);
  if (bodylen != 0) memcpy(block + hl, body, bodylen);
  tcpconn_sendblock(m, c, block, 0, hl + bodylen, state, ms);
}

// The start of every 200 reply; the application's replies alone may be read
// by pages of other origins.
static void head200(strbuf* sb, const char* type, bool anyorigin) {
  strbuf_printf_s(sb, "HTTP/1.1 200 OK\r\nContent-Type: %s\r\n", type);
  if (anyorigin) strbuf_addstr(sb, kAllowAny);
  strbuf_addstr(sb, kCsp200);
}

// The same lines after the status line of a request the application
// refused; false (nothing written) for a status it does not name.
static bool headrefused(strbuf* sb, u32 status, const char* type) {
  const char* line = nullptr;
  switch (status) {
    case WEB_STATUSBADREQUEST: line = "400 Bad Request"; break;
    case WEB_STATUSNOTFOUND: line = "404 Not Found"; break;
    case WEB_STATUSUNAVAILABLE: line = "503 Service Unavailable"; break;
    default: return false;
  }
  strbuf_printf_ss(sb, "HTTP/1.1 %s\r\nContent-Type: %s\r\n", line, type);
  strbuf_addstr(sb, kAllowAny);
  strbuf_addstr(sb, kCsp200);
  return true;
}

// Content-Length, Cache-Control, Connection and the empty line.
static void head_tail(strbuf* sb, u32 len, const char* cache) {
  strbuf_printf_i(sb, "Content-Length: %d\r\n", static_cast<i32>(len));
  strbuf_printf_s(sb, "Cache-Control: %s\r\nConnection: keep-alive\r\n\r\n", cache);
}

static void reply_text(messenger* m, socketconn* c, const char* text, u32 state, u32 ms) {
  strbuf sb;
  strbuf_init(&sb, m->mem);
  head200(&sb, "text/html", false);
  head_tail(&sb, str_len(text), "no-cache");
  if (sb.buf == nullptr) {
    messenger_closesocketconn(m, c);
  } else {
    web_reply(m, c, sb.buf, text, str_len(text), state, ms);
  }
  strbuf_free(&sb);
}

void web_reload(messenger* m, socketconn* c) { reply_text(m, c, "rl", CONN_REPLY, TCP_REPLYMS); }

// "root/" or "root/folder/" into out.
static void folder_of(messenger* m, const socketconn* c, const char* sub, char* out, u32 size) {
  webstate* ws = messenger_webmade(m);
  const char* root = ws->roots[c->root < WEB_ROOTS ? c->root : 0].folder;
  if (sub != nullptr && sub[0] != 0) {
    str_concat4(out, root, "/", sub, "/", size);
  } else {
    str_concat2(out, root, "/", size);
  }
}

// The part of the path before its last "/", or "".
static void page_folder(const char* path, char* out) {
  out[0] = 0;
  const char* slash = str_rchr(path, '/');
  if (slash == nullptr) return;
  u32 n = static_cast<u32>(slash - path);
  str_copy(out, path, n < HTTP_LINEMAX ? n : HTTP_LINEMAX);
}

static const u8* archive_get(messenger* m, const char* name, u32* len) {
  webstate* ws = messenger_webmade(m);
  return resources_get(&ws->res, name, len);
}

static void add_line(strbuf* sb, const char* line, u32 n) {
  strbuf_addbytes(sb, line, n);
  strbuf_addstr(sb, "\r\n");
}

// The index page of the archive folder dir as every page shares it: its
// lines, the includes' lines in place of theirs. Inflating the page and
// walking its lines for every page cost more than sending it.
static tcpshared* page_template(messenger* m, const char* dir) {
  webstate* ws = messenger_webmade(m);
  if (ws->page != nullptr && str_equal(ws->pagedir, dir)) return ws->page;
  char name[HTTP_LINEMAX * 2 + 64];
  str_concat2(name, dir, "index.html", static_cast<u32>(sizeof(name)));
  u32 len = 0;
  const u8* data = archive_get(m, name, &len);
  if (data == nullptr) return nullptr;
  // Reading the includes may reuse the buffer the page was inflated into.
  u8* page = static_cast<u8*>(memory_alloc(m->mem, len + 1));
  if (page == nullptr) return nullptr;
  memcpy(page, data, len);
  strbuf sb;
  strbuf_init(&sb, m->mem);
  u32 head = UINT32_MAX;
  u32 body = UINT32_MAX;
  for (u32 pos = 0; pos < len;) {
    u32 e = pos;
    while (e < len && page[e] != '\n') e++;
    u32 n = e - pos;
    const char* line = reinterpret_cast<const char*>(page + pos);
    if (n != 0 && line[n - 1] == '\r') n--;
    pos = e + 1;
    char copy[4096];
    u32 k = n < sizeof(copy) - 1 ? n : static_cast<u32>(sizeof(copy)) - 1;
    memcpy(copy, line, k);
    copy[k] = 0;
    if (str_startswith(copy, "#include ")) {
      const char* q1 = str_chr(copy, '"');
      const char* q2 = q1 != nullptr ? str_chr(q1 + 1, '"') : nullptr;
      if (q2 != nullptr) {
        char inc[HTTP_LINEMAX * 2 + 64];
        char file[256];
        u32 fl = static_cast<u32>(q2 - q1 - 1);
        str_copy(file, q1 + 1, fl < 255 ? fl : 255);
        str_concat3(inc, dir, "inc/", file, static_cast<u32>(sizeof(inc)));
        u32 il = 0;
        const u8* text = archive_get(m, inc, &il);
        if (text != nullptr) add_line(&sb, reinterpret_cast<const char*>(text), il);
      }
      continue;
    }
    add_line(&sb, copy, k);
    if (head == UINT32_MAX && str_find(copy, "<head") != nullptr) head = static_cast<u32>(sb.len);
    if (body == UINT32_MAX && str_find(copy, "<body") != nullptr) body = static_cast<u32>(sb.len);
  }
  memory_free(m->mem, page);
  tcpshared* made =
      sb.buf != nullptr ? tcpshared_new(m, reinterpret_cast<const u8*>(sb.buf), static_cast<u32>(sb.len)) : nullptr;
  strbuf_free(&sb);
  if (made == nullptr) return nullptr;
  tcpshared_release(m, ws->page);
  ws->page = made;
  ws->pagehead = head;
  ws->pagebody = body;
  str_copy(ws->pagedir, dir, static_cast<u32>(sizeof(ws->pagedir)) - 1);
  return made;
}

static bool build_page(messenger* m, socketconn* c, const char* folder, const char* dir, const char* id, strbuf* sb) {
  tcpshared* t = page_template(m, dir);
  if (t == nullptr) return false;
  webstate* ws = messenger_webmade(m);
  const u8* bytes = tcpshared_bytes(t);
  // The base goes in after the head's line, the script after the body's,
  // in the order they come in the page.
  u32 at[2] = {ws->pagehead, ws->pagebody};
  bool headfirst = at[0] <= at[1];
  u32 from = 0;
  for (u32 i = 0; i < 2; i++) {
    bool ishead = (i == 0) == headfirst;
    u32 to = ishead ? ws->pagehead : ws->pagebody;
    if (to == UINT32_MAX) continue;
    strbuf_addbytes(sb, bytes + from, to - from);
    from = to;
    if (ishead) {
      // The host goes into the page only as a plain host[:port].
      if (folder[0] != 0 && web_hostvalid(c->host)) {
        strbuf_printf_ss(sb, "<base href=\"http://%s/%s/\">", c->host, folder);
        strbuf_addstr(sb, "\r\n");
      }
    } else {
      strbuf_printf_ss(sb, "<script type=\"application/javascript\" charset=\"UTF-8\" src=\"%s.js?%s\"></script>",
                       g_app.progname != nullptr ? g_app.progname : "", id);
      strbuf_addstr(sb, "\r\n");
    }
  }
  strbuf_addbytes(sb, bytes + from, t->len - from);
  return true;
}

// What another site's page (or a frame of it) must not do through the
// user's browser: make a session or act. One line, and the connection ends.
static bool othersite(messenger* m, socketconn* c) {
  if (!c->othersite) return false;
  messenger_refused(m, MSGLINE_OTHERSITE, "web request from another site refused");
  messenger_closesocketconn(m, c);
  return true;
}

// The index page of folder (in dir) for the session id, or the end of the
// connection when it cannot be made.
static void send_page(messenger* m, socketconn* c, const char* folder, const char* dir, const char* id) {
  strbuf body;
  strbuf_init(&body, m->mem);
  bool ok = build_page(m, c, folder, dir, id, &body);
  strbuf head;
  strbuf_init(&head, m->mem);
  head200(&head, "text/html", false);
  head_tail(&head, static_cast<u32>(body.len), "no-cache");
  if (!ok || head.buf == nullptr) {
    messenger_closesocketconn(m, c);
  } else {
    web_reply(m, c, head.buf, body.buf, static_cast<u32>(body.len), CONN_BLOCK, TCP_SENDMS);
  }
  strbuf_free(&head);
  strbuf_free(&body);
}

// A method a path does not take: refused with the ones it does. The
// connection ends after it, so a body sent with the request is never read
// as the next one.
static void web_405(messenger* m, socketconn* c, const char* allow) {
  strbuf sb;
  strbuf_init(&sb, m->mem);
  strbuf_printf_s(&sb, "HTTP/1.1 405 Method Not Allowed\r\nAllow: %s\r\n", allow);
  strbuf_addstr(&sb, "Content-Length: 0\r\nConnection: close\r\n\r\n");
  c->closeafter = 1;
  if (sb.buf == nullptr) {
    messenger_closesocketconn(m, c);
  } else {
    web_reply(m, c, sb.buf, nullptr, 0, CONN_BLOCK, TCP_REPLYMS);
  }
  strbuf_free(&sb);
}

static bool endswith(const char* path, const char* end) {
  u32 n = str_len(path);
  u32 k = str_len(end);
  return n >= k && str_equal(path + n - k, end);
}

// The methods a path takes: a page posts its messages to vx3cmd; the long
// poll and the page's direct reads hand out what a session holds, which a
// HEAD would use up unseen.
static const char* web_allowed(const char* path) {
  if (endswith(path, "vx3cmd")) return "GET, POST";
  if (endswith(path, "vx3gfs")) return "GET";
  return "GET, HEAD";
}

void web_indexpage(messenger* m, socketconn* c) {
  webstate* ws = messenger_webmade(m);
  char folder[HTTP_LINEMAX + 1];
  page_folder(c->path, folder);
  char dir[HTTP_LINEMAX * 2 + 8];
  folder_of(m, c, folder, dir, static_cast<u32>(sizeof(dir)));
  char probe[HTTP_LINEMAX * 2 + 32];
  str_concat2(probe, dir, "index.html", static_cast<u32>(sizeof(probe)));
  if (resources_find(&ws->res, probe) == nullptr) {
    messenger_closesocketconn(m, c);
    return;
  }
  if (othersite(m, c)) return;
  // Its session could never be used: a HEAD gets the page's head alone,
  // with an id of the same length.
  if (c->headonly) {
    char none[WEB_IDLEN + 1];
    for (u32 i = 0; i < WEB_IDLEN; i++) none[i] = '0';
    none[WEB_IDLEN] = 0;
    send_page(m, c, folder, dir, none);
    return;
  }
  if (ws->live >= WEB_SESSIONMAX && !websession_makeroom(m, c->peer)) {
    char line[48];
    fmt_sprintf_i(line, static_cast<u32>(sizeof(line)), "web session refused: %u live",
                  static_cast<i32>(WEB_SESSIONMAX));
    messenger_refused(m, MSGLINE_SESSION, line);
    // Every page is in use: this one is told so, in a page a browser shows,
    // and comes back by itself; no page that is up or loading is ended
    // for it.
    strbuf busy;
    strbuf_init(&busy, m->mem);
    strbuf_printf_i(&busy,
                    "<!DOCTYPE HTML>\r\n<html>\r\n<head>\r\n"
                    "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\">\r\n"
                    "<meta http-equiv=\"refresh\" content=\"%d\">\r\n",
                    static_cast<i32>(WEB_RETRYAFTERS));
    strbuf_printf_s(&busy, "<title>%s</title>\r\n</head>\r\n", g_app.progname != nullptr ? g_app.progname : "");
    strbuf_addstr(&busy,
                  "<body><div id=\"busy\" style=\"position:fixed;left:0;right:0;top:0;padding:8px;"
                  "text-align:center;background:#a02020;color:#ffffff\">Every session of the program is in use. "
                  "Trying again&hellip;</div></body>\r\n</html>\r\n");
    strbuf head;
    strbuf_init(&head, m->mem);
    strbuf_printf_i(&head, "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/html\r\nRetry-After: %d\r\n",
                    static_cast<i32>(WEB_RETRYAFTERS));
    strbuf_addstr(&head, kCsp200);
    strbuf_printf_i(&head, "Content-Length: %d\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n",
                    static_cast<i32>(busy.len));
    c->closeafter = 1;
    if (head.buf == nullptr || busy.buf == nullptr) {
      messenger_closesocketconn(m, c);
    } else {
      web_reply(m, c, head.buf, busy.buf, static_cast<u32>(busy.len), CONN_BLOCK, TCP_REPLYMS);
    }
    strbuf_free(&head);
    strbuf_free(&busy);
    return;
  }
  websession* s = websession_new(m);
  if (s == nullptr) {
    messenger_closesocketconn(m, c);
    return;
  }
  memcpy(s->peer, c->peer, 4);
  // The page's own reply is the session's: while the page takes it, the
  // session is not one to give way.
  str_copy(c->sessionid, s->id, WEB_IDLEN);
  websession_answerpolls(m, s);
  send_page(m, c, folder, dir, s->id);
  char rec[MESSENGER_NAMEMAX + 1];
  str_concat2(rec, "websess_", s->id, static_cast<u32>(sizeof(rec)));
  s->rcvid = messenger_addreceiver(m, m->mainthread, rec);
  char id[WEB_IDLEN + 1];
  char host[HTTP_LINEMAX + 1];
  str_copy(id, s->id, WEB_IDLEN);
  str_copy(host, c->host, HTTP_LINEMAX);
  u32 ip = ip_of(c);
  u32 port = c->port;
  messenger_notify(m, RCV_WEBEVENTS, "webconnected", [&](message* msg) {
    msg_addstring(msg, id);
    msg_addstring(msg, host);
    msg_addint(msg, ip);
    msg_addstring(msg, folder[0] != 0 ? folder : "/");
    msg_addint(msg, port);
  });
}

static bool is_id(const char* s) {
  if (str_len(s) != WEB_IDLEN) return false;
  for (const char* p = s; *p != 0; p++)
    if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z'))) return false;
  return true;
}

void web_forgetfiles(messenger* m) {
  webstate* ws = messenger_webmade(m);
  if (ws == nullptr) return;
  tcpshared_release(m, ws->script);
  ws->script = nullptr;
  tcpshared_release(m, ws->page);
  ws->page = nullptr;
  for (webfile& f : ws->files) {
    tcpshared_release(m, f.data);
    f = webfile{};
  }
}

// The client and the scripts of the archive folder dir: inflating and
// joining them costs far more than sending them, so they are joined once
// (for the last folder asked for: pages ask for one).
static tcpshared* page_script(messenger* m, const char* dir) {
  webstate* ws = messenger_webmade(m);
  if (ws->script == nullptr || !str_equal(ws->scriptdir, dir)) {
    strbuf body;
    strbuf_init(&body, m->mem);
    strbuf_addbytes(&body, webclient_js, webclient_jslen);
    strbuf_addstr(&body, "\r\n");
    resources_appenddir(&ws->res, dir, &body);
    tcpshared* copy = body.buf != nullptr
                          ? tcpshared_new(m, reinterpret_cast<const u8*>(body.buf), static_cast<u32>(body.len))
                          : nullptr;
    strbuf_free(&body);
    if (copy == nullptr) return nullptr;
    // Connections still sending the old one keep it until they are done.
    tcpshared_release(m, ws->script);
    ws->script = copy;
    ws->scriptsum = zstream_crc32(0, tcpshared_bytes(copy), copy->len);
    str_copy(ws->scriptdir, dir, static_cast<u32>(sizeof(ws->scriptdir)) - 1);
  }
  return ws->script;
}

// Sends head (copied) and then the bytes from to end of body (shared; NULL
// or a HEAD request: none).
static void send_shared(messenger* m, socketconn* c, const char* head, u32 headlen, tcpshared* body, u32 from,
                        u32 end) {
  u8* block = static_cast<u8*>(memory_alloc(m->mem, headlen));
  if (block == nullptr) {
    messenger_closesocketconn(m, c);
    return;
  }
  memcpy(block, head, headlen);
  tcpconn_sendsharedpart(m, c, block, headlen, c->headonly ? nullptr : body, from, end, CONN_BLOCK, TCP_SENDMS);
}

void web_sendjs(messenger* m, socketconn* c, const httprequest* r) {
  // A page whose session is gone (it gave way, or the hub started anew)
  // is told at once to load again, not after the whole script and its
  // first poll: the page runs what it is given.
  if (is_id(c->query) && websession_find(m, c->query) == nullptr) {
    static const char kAgain[] = "location.reload();\n";
    strbuf head;
    strbuf_init(&head, m->mem);
    head200(&head, "application/javascript", false);
    head_tail(&head, static_cast<u32>(sizeof(kAgain) - 1), "no-cache");
    if (head.buf == nullptr) {
      messenger_closesocketconn(m, c);
    } else {
      web_reply(m, c, head.buf, kAgain, static_cast<u32>(sizeof(kAgain) - 1), CONN_BLOCK, TCP_REPLYMS);
    }
    strbuf_free(&head);
    return;
  }
  char folder[HTTP_LINEMAX + 1];
  page_folder(c->path, folder);
  char dir[HTTP_LINEMAX * 2 + 16];
  folder_of(m, c, folder, dir, static_cast<u32>(sizeof(dir)));
  str_concat2(dir, dir, "js", static_cast<u32>(sizeof(dir)));
  tcpshared* script = page_script(m, dir);
  if (script == nullptr) {
    messenger_closesocketconn(m, c);
    return;
  }
  // Only a well-formed id reaches the script; anything else would be code.
  char line[WEB_IDLEN + 32];
  str_concat3(line, "var sessionid=\"", is_id(c->query) ? c->query : "", "\";\n", static_cast<u32>(sizeof(line)));
  const u32 linelen = str_len(line);
  const u32 total = linelen + script->len;
  // A page whose script stopped coming asks for the rest of it (Range),
  // of this version of it (If-Range: the tag it got); the line is the
  // same for the same request.
  char tag[48];
  fmt_sprintf_ii(tag, static_cast<u32>(sizeof(tag)), "\"%08x-%x\"", static_cast<i32>(messenger_webmade(m)->scriptsum),
                 static_cast<i32>(script->len));
  u32 first = 0;
  u32 last = total - 1;
  u32 part = HTTP_RANGEWHOLE;
  if (r != nullptr && r->range[0] != 0 && !c->headonly && (r->ifrange[0] == 0 || str_equal(r->ifrange, tag)))
    part = http_range(r->range, total, &first, &last);
  strbuf head;
  strbuf_init(&head, m->mem);
  if (part == HTTP_RANGEUNSATISFIABLE) {
    strbuf_printf_i(&head, "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */%u\r\n",
                    static_cast<i32>(total));
    strbuf_addstr(&head, "Content-Length: 0\r\nCache-Control: no-cache\r\nConnection: keep-alive\r\n\r\n");
    if (head.buf == nullptr) {
      messenger_closesocketconn(m, c);
    } else {
      web_reply(m, c, head.buf, nullptr, 0, CONN_BLOCK, TCP_REPLYMS);
    }
    strbuf_free(&head);
    return;
  }
  if (part == HTTP_RANGEPART) {
    strbuf_addstr(&head, "HTTP/1.1 206 Partial Content\r\nContent-Type: application/javascript\r\n");
    strbuf_addstr(&head, kCsp200);
    strbuf_printf_iii(&head, "Content-Range: bytes %u-%u/%u\r\n", static_cast<i32>(first), static_cast<i32>(last),
                      static_cast<i32>(total));
  } else {
    head200(&head, "application/javascript", false);
  }
  strbuf_printf_s(&head, "ETag: %s\r\nAccept-Ranges: bytes\r\n", tag);
  head_tail(&head, last - first + 1, "no-cache");
  // The session line is the body's first part: what the range takes of it
  // goes with the head, and the script from where the range asks.
  if (!c->headonly && first < linelen)
    strbuf_addbytes(&head, line + first, (last < linelen ? last + 1 : linelen) - first);
  const u32 from = first > linelen ? first - linelen : 0;
  const u32 end = last + 1 > linelen ? last + 1 - linelen : 0;
  if (head.buf == nullptr) {
    messenger_closesocketconn(m, c);
  } else {
    send_shared(m, c, head.buf, static_cast<u32>(head.len), script, from, end);
  }
  strbuf_free(&head);
}

// The shared copy of the archive file name with a reference for the caller:
// the one served lately, else read and kept in place of the one served
// least lately. NULL when the archive has no such file (*found false) or
// memory is refused.
static tcpshared* shared_file(messenger* m, const char* name, bool* found) {
  webstate* ws = messenger_webmade(m);
  const bool keep = str_len(name) <= WEB_FILENAMEMAX;
  webfile* slot = &ws->files[0];
  for (webfile& f : ws->files) {
    if (keep && f.data != nullptr && str_equal(f.name, name)) {
      *found = true;
      f.used = ++ws->fileclock;
      f.data->refs++;
      return f.data;
    }
    if (f.data == nullptr || (slot->data != nullptr && f.used < slot->used)) slot = &f;
  }
  u32 len = 0;
  const u8* data = archive_get(m, name, &len);
  *found = data != nullptr;
  if (data == nullptr) return nullptr;
  tcpshared* copy = tcpshared_new(m, data, len);
  if (copy == nullptr || !keep) return copy;
  tcpshared_release(m, slot->data);
  str_copy(slot->name, name, WEB_FILENAMEMAX);
  slot->data = copy;
  slot->used = ++ws->fileclock;
  copy->refs++;
  return copy;
}

bool web_file(messenger* m, socketconn* c) {
  char dir[HTTP_LINEMAX * 2 + 8];
  folder_of(m, c, nullptr, dir, static_cast<u32>(sizeof(dir)));
  char name[HTTP_LINEMAX * 3 + 32];
  str_concat2(name, dir, c->path, static_cast<u32>(sizeof(name)));
  bool found = false;
  tcpshared* data = shared_file(m, name, &found);
  if (!found) {
    // A folder of the archive with a page: that page, as its folder's.
    str_concat2(name, name, "/index.html", static_cast<u32>(sizeof(name)));
    if (resources_find(&messenger_webmade(m)->res, name) == nullptr) return false;
    str_concat2(c->path, c->path, "/index.html", HTTP_LINEMAX + 1);
    web_indexpage(m, c);
    return true;
  }
  if (data == nullptr) {
    messenger_closesocketconn(m, c);
    return true;
  }
  const char* base = str_rchr(c->path, '/');
  const char* dot = str_rchr(base != nullptr ? base : c->path, '.');
  const char* type = web_mimetype(dot != nullptr ? dot + 1 : "");
  if (type == nullptr) {
    dbg_printf_s("unknown ext for mime: %s\n", dot != nullptr ? dot + 1 : "");
    type = "application/binary";
  }
  char head[512];
  str_concat3(head, "HTTP/1.1 200 OK\r\nContent-Type: ", type, "\r\n", static_cast<u32>(sizeof(head)));
  str_concat3(head, head, kCsp200, "Cache-Control: max-age=30\r\n", static_cast<u32>(sizeof(head)));
  char tail[96];
  fmt_sprintf(tail, static_cast<u32>(sizeof(tail)), "Content-Length: %d\r\nConnection: keep-alive\r\n\r\n",
              static_cast<i32>(data->len));
  str_concat2(head, head, tail, static_cast<u32>(sizeof(head)));
  send_shared(m, c, head, str_len(head), data, 0, data->len);
  tcpshared_release(m, data);
  return true;
}

void web_checkunfoundfile(messenger* m, socketconn* c) {
  webstate* ws = messenger_webmade(m);
  // The application hears only of requests without a session: nobody would
  // answer this one, so its 404 goes out now instead of after the wait.
  if (c->sessionid[0] != 0) {
    web_404(m, c);
    return;
  }
  if (++ws->requestno == 0) ws->requestno = 1;
  c->requestno = ws->requestno;
  c->state = CONN_APPWAIT;
  c->hs.deadline = messenger_now(m) + TCP_SENDMS;
  char path[HTTP_LINEMAX + 1];
  char host[HTTP_LINEMAX + 1];
  char query[HTTP_LINEMAX + 1];
  str_copy(path, c->path, HTTP_LINEMAX);
  str_copy(host, c->host, HTTP_LINEMAX);
  str_copy(query, c->query, HTTP_LINEMAX);
  u32 no = c->requestno;
  u32 ip = ip_of(c);
  u32 port = c->port;
  // A HEAD asks what a GET would get, and may not make it happen.
  u32 headonly = c->headonly;
  messenger_notify(m, RCV_WEBEVENTS, "webgetfile", [&](message* msg) {
    msg_addstring(msg, path);
    msg_addint(msg, no);
    msg_addstring(msg, host);
    msg_addint(msg, ip);
    msg_addint(msg, port);
    msg_addstring(msg, query);
    msg_addint(msg, headonly);
  });
}

// "404 ..." replies: the status line, then the common lines; the path is
// echoed escaped.
static void reply_404(messenger* m, socketconn* c, const char* status, const strbuf* body, bool cachefirst, u32 ms) {
  strbuf sb;
  strbuf_init(&sb, m->mem);
  strbuf_printf_s(&sb, "HTTP/1.1 %s\r\nContent-Type: text/html\r\n", status);
  strbuf_addstr(&sb, kAllowAny);
  strbuf_addstr(&sb, kCsp404);
  u32 len = body->buf != nullptr ? static_cast<u32>(body->len) : 0;
  if (cachefirst) strbuf_addstr(&sb, "Cache-Control: no-cache\r\n");
  strbuf_printf_i(&sb, "Content-Length: %d\r\n", static_cast<i32>(len));
  if (!cachefirst) strbuf_addstr(&sb, "Cache-Control: no-cache\r\n");
  strbuf_addstr(&sb, "Connection: keep-alive\r\n\r\n");
  if (sb.buf == nullptr) {
    messenger_closesocketconn(m, c);
  } else {
    web_reply(m, c, sb.buf, body->buf, len, CONN_BLOCK, ms);
  }
  strbuf_free(&sb);
}

static void reply_nothing(messenger* m, socketconn* c, const char* status) {
  char line[HTTP_LINEMAX + 8];
  str_concat4(line, status, " ", c->path, "", static_cast<u32>(sizeof(line)));
  messenger_refused(m, MSGLINE_NOTFOUND, line);
  c->requestno = 0;
  strbuf body;
  strbuf_init(&body, m->mem);
  strbuf_addhtml(&body, c->path);
  reply_404(m, c, status, &body, false, TCP_REPLYMS);
  strbuf_free(&body);
}

void web_404(messenger* m, socketconn* c) { reply_nothing(m, c, "404 FILE NOT FOUND"); }

// The application took the request (a path it does not serve is answered
// at once) and has not answered it in time: a lamp command whose lamps do
// not come, which no client may take for a path that is not there.
void web_unanswered(messenger* m, socketconn* c) { reply_nothing(m, c, "503 Service Unavailable"); }

static void html_wrap(strbuf* sb, const char* text) {
  static const char* const kBefore[] = {
      "<!DOCTYPE HTML>", "<html>", "<head>", "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\">",
      "</head>",         "<body>"};
  for (const char* l : kBefore) add_line(sb, l, str_len(l));
  add_line(sb, text, str_len(text));
  add_line(sb, "</body>", 7);
  add_line(sb, "</html>", 7);
}

void web_complete(messenger* m, message* cmd, u32 which) {
  tcpstate* ts = messenger_tcpmade(m);
  u32 no = msg_nextint(cmd);
  socketconn* c = nullptr;
  for (u32 i = 0; ts != nullptr && no != 0 && i < ts->conncap && c == nullptr; i++) {
    socketconn* x = ts->conns[i];
    if (x != nullptr && x->state == CONN_APPWAIT && x->requestno == no) c = x;
  }
  if (c == nullptr) return;
  c->requestno = 0;
  if (which == 3) {
    strbuf text;
    strbuf_init(&text, m->mem);
    strbuf_addstr(&text, "404 file not found: ");
    strbuf_addhtml(&text, c->path);
    strbuf_addstr(&text, "\r\n");
    strbuf body;
    strbuf_init(&body, m->mem);
    html_wrap(&body, text.buf != nullptr ? text.buf : "");
    reply_404(m, c, "404 NOT FOUND", &body, true, TCP_SENDMS);
    strbuf_free(&body);
    strbuf_free(&text);
    return;
  }
  const char* type = "text/html";
  u32 cacheable = 0;
  const void* data = nullptr;
  u32 len = 0;
  strbuf body;
  strbuf_init(&body, m->mem);
  if (which == 0) {
    type = msg_nextstring(cmd);
    cacheable = msg_nextint(cmd);
    data = msg_nextdata(cmd, &len);
  } else if (which == 1) {
    data = msg_nextstring(cmd);
    len = str_len(static_cast<const char*>(data));
  } else {
    html_wrap(&body, msg_nextstring(cmd));
    data = body.buf;
    len = body.buf != nullptr ? static_cast<u32>(body.len) : 0;
  }
  // "webhtml" may name the status of a refusing page; 200 otherwise.
  const u32 status = which == 2 ? msg_nextint(cmd) : 0;
  strbuf sb;
  strbuf_init(&sb, m->mem);
  if (!headrefused(&sb, status, type)) head200(&sb, type, true);
  strbuf_printf_s(&sb, "Cache-Control: %s\r\n", cacheable ? "max-age=30" : "no-cache");
  strbuf_printf_i(&sb, "Content-Length: %d\r\nConnection: keep-alive\r\n\r\n", static_cast<i32>(len));
  if (sb.buf == nullptr) {
    messenger_closesocketconn(m, c);
  } else {
    web_reply(m, c, sb.buf, data, len, CONN_BLOCK, TCP_SENDMS);
  }
  strbuf_free(&sb);
  strbuf_free(&body);
}

void web_connended(messenger* m, socketconn* c) {
  websession_detach(m, c);
  if (c->state != CONN_APPWAIT || c->requestno == 0 || messenger_webmade(m) == nullptr) return;
  u32 no = c->requestno;
  c->requestno = 0;
  messenger_notify(m, RCV_WEBEVENTS, "webrequestgone", [&](message* n) { msg_addint(n, no); });
}

static void dispatch(messenger* m, socketconn* c, const httprequest* r, u32 used) {
  c->post = r->post;
  c->headonly = r->head;
  // HTTP/1.1 keeps a connection unless the request says otherwise.
  c->keepalive = !r->close;
  c->closeafter = r->close;
  c->othersite = r->othersite;
  str_copy(c->path, r->path, HTTP_LINEMAX);
  str_copy(c->query, r->query, HTTP_LINEMAX);
  web_sessionid(r->query, c->sessionid);
  // A name that is not this computer's is a page of another site reaching
  // us through its own DNS.
  if (!web_hostallowed(r->host, g_app.computer)) {
    // A line now and then: a page of another site may send them without end.
    u32 n = 0;
    if (messenger_linedue(m, MSGLINE_HOST, &n)) {
      char line[HTTP_LINEMAX + 48];
      str_concat3(line, "web request for host ", web_hostvalid(r->host) ? r->host : "?", " refused",
                  static_cast<u32>(sizeof(line)));
      messenger_refusedline(line, n);
    }
    messenger_closesocketconn(m, c);
    return;
  }
  str_copy(c->host, r->host, HTTP_LINEMAX);
  const char* allow = web_allowed(c->path);
  if (r->othermethod || (r->head && str_find(allow, "HEAD") == nullptr) ||
      (r->post && str_find(allow, "POST") == nullptr)) {
    if (r->post && g_rt.dbgflags.messenger.load(std::memory_order_relaxed))
      dbg_printf_s("webgetmessage post %s!!\n", c->path);
    web_405(m, c, allow);
    return;
  }
  if (r->post) {
    if (othersite(m, c)) return;
    if (r->hasorigin && !web_originmatches(r->origin, r->host)) {
      messenger_refused(m, MSGLINE_ORIGIN, "web post from another origin refused");
      messenger_closesocketconn(m, c);
      return;
    }
    websession_heard(m, c->sessionid);
    // The body stays in the request buffer until it is read.
    messenger_webgetmessage(m, c, c->req + r->headlen, used - r->headlen);
    return;
  }
  // The request is read; what follows it is the next one.
  tcpconn_consume(c, used);
  // The page's script is asked for with the bare id: its page is loading.
  if (str_find(c->path, ".js") != nullptr && is_id(c->query)) {
    str_copy(c->sessionid, c->query, WEB_IDLEN);
    websession* s = websession_find(m, c->sessionid);
    if (s != nullptr) s->scripted = 1;
  }
  websession_heard(m, c->sessionid);
  u32 plen = str_len(c->path);
  if (str_equal(c->path, "index.html")) {
    web_indexpage(m, c);
  } else if (str_find(c->path, ".js") != nullptr) {
    web_sendjs(m, c, r);
  } else if (str_equal(c->path, "vx3cmd")) {
    messenger_webdirect(m, c);
  } else if (plen >= 6 && str_equal(c->path + plen - 6, "vx3gfs") && c->sessionid[0] != 0) {
    websession* s = websession_find(m, c->sessionid);
    if (s == nullptr) {
      web_reload(m, c);
      return;
    }
    websession_attach(m, s, c);
  } else if (!web_file(m, c)) {
    if (othersite(m, c)) return;
    web_checkunfoundfile(m, c);
  }
}

// A main-thread queue the notices filled is long until it is down to half.
static bool web_queuelong(messenger* m, u32 id) {
  const receiver* r = messenger_findreceiver(m, id);
  return r != nullptr && r->queue.count.load(std::memory_order_relaxed) > static_cast<i32>(MESSENGER_LINKQUEUED / 2);
}

bool web_heldback(messenger* m) {
  webstate* ws = messenger_webmade(m);
  if (ws == nullptr) return false;
  if (ws->waitthread != 0 && messenger_backlog(m, ws->waitthread) == 0) ws->waitthread = 0;
  if (ws->waitqueue != 0 && !web_queuelong(m, ws->waitqueue)) ws->waitqueue = 0;
  return ws->waitthread != 0 || ws->waitqueue != 0;
}

bool http_request(messenger* m, socketconn* c) {
  httprequest r;
  i32 n = http_parse(c->req, c->reqlen, &r);
  if (n == 0) return false;
  if (n < 0) {
    messenger_closesocketconn(m, c);
    return true;
  }
  // A request's notices (a page made, a session it ended, a request for
  // the application) go to the web host's thread; while they wait for its
  // queue, requests wait in their sockets.
  webstate* ws = messenger_webmade(m);
  m->heldback = 0;
  const u32 heldqueue = m->heldqueue;
  m->heldqueue = 0;
  dispatch(m, c, &r, static_cast<u32>(n));
  if (m->heldback != 0 && ws != nullptr) ws->waitthread = m->heldback;
  if (m->heldqueue != 0 && ws != nullptr) ws->waitqueue = m->heldqueue;
  if (m->heldqueue == 0) m->heldqueue = heldqueue;
  return true;
}

void http_headercomplete(messenger* m, socketconn* c) {
  if (web_heldback(m)) {
    // Looked at again once the notices have gone on.
    c->state = CONN_HEAD;
    c->pipelined = 1;
    return;
  }
  if (!http_request(m, c)) c->state = CONN_HEAD;
}

static void read_more(messenger* m, socketconn* c, u64 now) {
  if (c->reqlen >= TCP_REQBUF) {
    messenger_closesocketconn(m, c);
    return;
  }
  i32 r = os_socketrecv(c->socket, c->req + c->reqlen, TCP_REQBUF - c->reqlen);
  if (r == -2) return;
  if (r <= 0) {
    messenger_closesocketconn(m, c);
    return;
  }
  c->reqlen += static_cast<u32>(r);
  c->req[c->reqlen] = 0;
  // The head's time runs from its first byte, whatever trickles after it.
  if (c->headdeadline == 0) c->headdeadline = now + TCP_STEPMS;
  http_headercomplete(m, c);
}

// A reply goes on past its time while its client keeps taking it, however
// slowly: a page on a slow link takes its script at the link's pace (210 s
// at 20 kbit/s). One its client takes nothing of for WEB_SENDSTALLMS ends
// (and sooner, TCP_STALLMS, when its place is wanted).
static u64 reply_deadline(const socketconn* c, u64 deadline) {
  if (!tcpconn_sending(c)) return deadline;
  u64 stalled = c->progress + WEB_SENDSTALLMS;
  return stalled > deadline ? stalled : deadline;
}

void web_connstep(messenger* m, socketconn* c) {
  u64 now = messenger_now(m);
  // Every state but a waiting poll has its deadline; the wait for the
  // application ends in its 503, the others in the end of the connection.
  u64 deadline = reply_deadline(c, c->state == CONN_HEAD ? c->headdeadline : c->hs.deadline);
  if (c->state != CONN_POLL && now > deadline) {
    if (c->state == CONN_APPWAIT) {
      web_unanswered(m, c);
    } else {
      messenger_closesocketconn(m, c);
    }
    return;
  }
  switch (c->state) {
    case CONN_HEAD:
    case CONN_IDLE:
      if (web_heldback(m)) return;
      if (c->pipelined) {
        // The next request was sent with the last one: it is in the
        // buffer already.
        c->pipelined = 0;
        http_headercomplete(m, c);
        return;
      }
      read_more(m, c, now);
      return;
    case CONN_REPLY:
    case CONN_BLOCK:
      // The page has its script (or file) now: its session's life starts
      // from here, not from the request, which a slow link may take
      // longer than a session's life to carry out.
      if (tcpconn_sendmore(m, c)) websession_heard(m, c->sessionid);
      return;
    case CONN_POLL:
    case CONN_FRAME: websession_connstep(m, c); return;
    case CONN_APPWAIT: {
      // Looks without taking: a client that left ends its request, and
      // the application hears of it (web_connended).
      i32 r = os_socketpeek(c->socket);
      if (r == 0 || r == -1) messenger_closesocketconn(m, c);
      return;
    }
    default: messenger_closesocketconn(m, c); return;
  }
}
