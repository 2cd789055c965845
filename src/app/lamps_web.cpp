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

void lamps_cgipage(lampsctx* c, const char* query, u32 outcome, u32 lampid, strbuf* out) {
  strbuf_addstr(out, "<pre>");
  if (outcome == LAMPOUT_DONE) {
    strbuf_addline(out, "pelux lamps:");
    lamps_statestext(c, out);
  } else if (outcome == LAMPOUT_MALFORMED) {
    // The query is outside input on its way into a page.
    strbuf_addstr(out, "pelux error: ");
    strbuf_addhtml(out, query);
    strbuf_addstr(out, "<br>\n");
    strbuf_addline(out, "available commands:");
    for (u32 i = USAGE_FIRST; i <= USAGE_LAST; i++) strbuf_addline(out, g_ctrlusage[i]);
    strbuf_addline(out, "    show status");
  } else {
    char line[64];
    lampcmd_outcomeline(outcome, lampid, line, sizeof(line));
    strbuf_addline(out, line);
  }
  strbuf_addline(out, "-----");
  strbuf_addline(out, "</pre>");
}

namespace {

void sendpage(lampsctx* c, message* msg, u32 request, const char* query, u32 outcome, u32 lampid) {
  strbuf page;
  strbuf_init(&page, c->hdr.mem);
  lamps_cgipage(c, query, outcome, lampid, &page);
  message* r = module_reply(&c->hdr, msg, "cgi");
  if (r != nullptr) {
    msg_addint(r, request);
    msg_addstring(r, page.buf != nullptr ? page.buf : "");
    msg_addint(r, lampcmd_outcome(outcome)->http);
    messenger_sendmessage(&g_messenger, r);
  }
  strbuf_free(&page);
}

}  // namespace

void lamps_cgigiveup(lampsctx* c, message* msg) {
  u32 request = msg_nextint(msg);
  sendpage(c, msg, request, msg_nextstring(msg), LAMPOUT_NOLAMP, 0);
}

// The same outcomes as the command line's: a lamp ID that no lamp has, and
// no lamp running at all, are failures there too, and a failure changes
// nothing (no lamp keeps it for a later start). A look (HEAD) gets the
// outcome and page the command would get, and changes nothing either.
void lamps_cgi(lampsctx* c, message* msg) {
  u32 request = msg_nextint(msg);
  const char* query = msg_nextstring(msg);
  const bool look = msg_nextint(msg) != 0;
  lampcmd cmd;
  u32 outcome = lamps_parsecgi(query, &cmd) ? LAMPOUT_DONE : LAMPOUT_MALFORMED;
  if (outcome == LAMPOUT_DONE && !lamps_anyrunning(c)) outcome = LAMPOUT_NOLAMP;
  if (outcome == LAMPOUT_DONE && cmd.kind == LAMPCMD_BYID && lamps_countid(c, cmd.lampid) == 0) outcome = LAMPOUT_NOID;
  const bool change = outcome == LAMPOUT_DONE && !look && (cmd.kind == LAMPCMD_ALL || cmd.kind == LAMPCMD_BYID);
  if (change) {
    const u32* v = cmd.values;
    i32 beep = static_cast<i32>(cmd.beep);
    if (cmd.kind == LAMPCMD_ALL) {
      lamps_setallstates(c, v[0], v[1], v[2], v[3], v[4], 0, beep);
    } else {
      lamps_setid(c, cmd.lampid, v[0], v[1], v[2], v[3], v[4], 0, beep);
    }
  }
  sendpage(c, msg, request, query, outcome, cmd.lampid);
  if (change) lamps_broadcastintlist(c);
}

void lamps_modbuswritten(lampsctx* c, message* msg) {
  c->modbus = 1;
  u32 unit = msg_getint(msg, 0);
  if (unit >= LAMPS_UNITS || !c->units[unit].announced) return;
  // With no lamp running the write is dropped, as a command at either door
  // fails then: no lamp keeps it for a later start. Register 7 reads 0.
  if (!lamps_anyrunning(c)) return;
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
