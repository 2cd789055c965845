// lamps: the web command path ("cgi" from the web host) and a Modbus
// client's write of a unit's command registers.
#include "app/ctrl.h"
#include "app/lampcmd.h"
#include "app/lampdevice.h"
#include "app/lamps.h"
#include "app/lampstates.h"
#include "modules/messenger/messenger.h"
#include "runtime/str.h"
#include "runtime/strbuf.h"

namespace {

// The usage text's lines that the error page lists: from the first option
// to "-getstates"; the page ends its list with a line of its own.
enum : u32 { USAGE_FIRST = 1, USAGE_LAST = 31 };

// The web path as a door of the lamp commands: the query "word=value" or
// "word...".
const char* cgi_find(void* query, const char* word, bool valued) {
  const char* q = static_cast<const char*>(query);
  if (!str_startswith(q, word)) return nullptr;
  q += str_len(word);
  if (!valued) return "";
  return *q == '=' ? q + 1 : nullptr;
}

}  // namespace

bool lamps_parsecgi(const char* query, lampcmd* out) { return lampcmd_parse(cgi_find, const_cast<char*>(query), out); }

void lamps_cgipage(lampsctx* c, const char* query, bool valid, strbuf* out) {
  strbuf_addstr(out, "<pre>");
  if (valid) {
    strbuf_addline(out, "pelux lamps:");
    lamps_statestext(c, out);
  } else {
    // The query is outside input on its way into a page.
    strbuf_addstr(out, "pelux error: ");
    strbuf_addhtml(out, query);
    strbuf_addstr(out, "<br>\n");
    strbuf_addline(out, "available commands:");
    for (u32 i = USAGE_FIRST; i <= USAGE_LAST; i++) strbuf_addline(out, g_ctrlusage[i]);
    strbuf_addline(out, "    show status");
  }
  strbuf_addline(out, "-----");
  strbuf_addline(out, "</pre>");
}

void lamps_cgi(lampsctx* c, message* msg) {
  u32 request = msg_nextint(msg);
  const char* query = msg_nextstring(msg);
  lampcmd cmd;
  bool valid = lamps_parsecgi(query, &cmd);
  const u32* v = cmd.values;
  switch (valid ? cmd.kind : LAMPCMD_NONE) {
    case LAMPCMD_ALL: lamps_setallstates(c, v[0], v[1], v[2], v[3], v[4], 0, static_cast<i32>(cmd.beep)); break;
    case LAMPCMD_BYID: lamps_setid(c, cmd.lampid, v[0], v[1], v[2], v[3], v[4], 0, static_cast<i32>(cmd.beep)); break;
  }
  strbuf page;
  strbuf_init(&page, c->hdr.mem);
  lamps_cgipage(c, query, valid, &page);
  message* r = module_reply(&c->hdr, msg, "cgi");
  if (r != nullptr) {
    msg_addint(r, request);
    msg_addstring(r, page.buf != nullptr ? page.buf : "");
    if (!valid) msg_addint(r, LAMPS_CGIBADREQUEST);
    messenger_sendmessage(&g_messenger, r);
  }
  strbuf_free(&page);
  if (valid && cmd.kind != LAMPCMD_GET) lamps_broadcastintlist(c);
}

void lamps_modbuswritten(lampsctx* c, message* msg) {
  c->modbus = 1;
  u32 unit = msg_getint(msg, 0);
  if (unit >= LAMPS_UNITS || !c->units[unit].announced) return;
  // Registers 8-15 as the server handed them over (it cleared them).
  u32 r[LAMPS_MBTAKECOUNT] = {};
  for (u32 i = 0; i < LAMPS_MBTAKECOUNT && 4 + i < msg->count; i++) r[i] = msg_getint(msg, 4 + i);
  u32 v[5] = {0, 0, 0, 0, 0};
  if (r[0] != 0) {
    lampcmd_colours(r[0], v);
  } else {
    lampcmd_modes(r + 1, v);
  }
  i32 flag = static_cast<i32>(r[6]);
  i32 beep = static_cast<i32>(r[7]);
  if (unit >= 1 && unit <= 100) {
    lamps_setid(c, unit, v[0], v[1], v[2], v[3], v[4], flag, beep);
  } else {
    lamps_setallstates(c, v[0], v[1], v[2], v[3], v[4], flag, beep);
  }
  lamps_broadcastintlist(c);
}
