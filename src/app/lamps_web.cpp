// lamps: the web command path ("cgi" from the web host) and a Modbus
// client's write of a unit's command registers.
#include "app/ctrl.h"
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

bool prefixed(const char* query, const char* prefix, const char** rest) {
  if (!str_startswith(query, prefix)) return false;
  *rest = query + str_len(prefix);
  return true;
}

void colourvalues(u32 mask, u32 v[5]) {
  for (u32 k = 0; k < 5; k++) v[k] = (mask >> k) & 1;
}

}  // namespace

bool lamps_parsecgi(const char* query, lampscgi* out) {
  *out = lampscgi{};
  const char* rest = nullptr;
  if (prefixed(query, "setcolors=", &rest)) {
    u32 mask = 0;
    if (!lamps_readcolours(rest, false, nullptr, &mask)) return false;
    out->kind = LAMPSCGI_ALL;
    colourvalues(mask, out->values);
    return true;
  }
  if (prefixed(query, "setcolorsid=", &rest)) {
    u32 mask = 0;
    if (!lamps_readcolours(rest, true, &out->lampid, &mask)) return false;
    out->kind = LAMPSCGI_BYID;
    colourvalues(mask, out->values);
    return true;
  }
  if (prefixed(query, "setstates=", &rest)) {
    u32 v[7];
    if (!lamps_readstates(rest, v)) return false;
    out->lampid = v[0];
    out->kind = v[0] == 0 ? LAMPSCGI_ALL : LAMPSCGI_BYID;
    for (u32 k = 0; k < 5; k++) out->values[k] = lamps_codetomode(static_cast<i32>(v[1 + k]));
    out->beep = v[6];
    return true;
  }
  if (str_startswith(query, "getstates")) {
    out->kind = LAMPSCGI_GET;
    return true;
  }
  return false;
}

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
  lampscgi cmd;
  bool valid = lamps_parsecgi(query, &cmd);
  const u32* v = cmd.values;
  switch (valid ? cmd.kind : LAMPSCGI_GET) {
    case LAMPSCGI_ALL: lamps_setallstates(c, v[0], v[1], v[2], v[3], v[4], 0, static_cast<i32>(cmd.beep)); break;
    case LAMPSCGI_BYID: lamps_setid(c, cmd.lampid, v[0], v[1], v[2], v[3], v[4], 0, static_cast<i32>(cmd.beep)); break;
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
  if (valid && cmd.kind != LAMPSCGI_GET) lamps_broadcastintlist(c);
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
    colourvalues(r[0], v);
  } else {
    for (u32 k = 0; k < 5; k++) v[k] = lamps_codetomode(static_cast<i32>(r[1 + k]));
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
