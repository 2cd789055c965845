// lamps: the reply texts ("help", "info", "printstates").
#include "app/lampcmd.h"
#include "app/lampdevice.h"
#include "app/lamps.h"
#include "app/lampstates.h"
#include "modules/messenger/messenger.h"
#include "runtime/strbuf.h"

const char* lamps_colourname(u32 colour) {
  static const char* const kNames[5] = {"green  ", "yellow ", "red    ", "blue   ", "white  "};
  return colour >= 1 && colour <= 5 ? kNames[colour - 1] : "";
}

void lamps_helptext(const lampsctx* c, strbuf* out) {
  for (u32 i = 0; i < LAMPS_TABLEMAX && c->commands[i] != nullptr; i++) strbuf_addline(out, c->commands[i]);
}

// One line per logical segment that has a position. Walking the positions
// instead would name a segment that does not exist on a lamp whose missing
// position is not the highest one (layout 31) and leave a real one out.
void lamps_segmentlines(lampsctx* c, lampdevice* d, strbuf* out) {
  for (u32 i = 0; i < d->segcount && i < 4; i++) {
    i32 code = lamps_segmentcode(c, d, i);
    if (code < 0) continue;
    strbuf_addstr(out, "    ");
    strbuf_addstr(out, lamps_colourname(d->colours[i]));
    strbuf_printf_i(out, "%2d\r\n", code);
  }
}

void lamps_infotext(lampsctx* c, strbuf* out) {
  for (u32 i = 0; i < c->capacity; i++) {
    lampdevice* d = lamps_runningatindex(c, i);
    if (d == nullptr) continue;
    strbuf_printf_ii(out, "ID %u [%d]:\r\n", static_cast<i32>(d->lampid), static_cast<i32>(i));
    lamps_segmentlines(c, d, out);
    const i16* r = d->regs;
    strbuf_printf_iiii(out, "    startad: %4d %4d %4d %4d\r\n", r[LAMPREG_START], r[LAMPREG_START + 1],
                       r[LAMPREG_START + 2], r[LAMPREG_START + 3]);
  }
}

void lamps_statestext(lampsctx* c, strbuf* out) {
  for (u32 i = 0; i < c->capacity; i++) {
    lampdevice* d = lamps_runningatindex(c, i);
    if (d == nullptr) continue;
    strbuf_printf_i(out, "ID %u:\r\n", static_cast<i32>(d->lampid));
    lamps_segmentlines(c, d, out);
  }
}

bool lamps_anyrunning(lampsctx* c) {
  for (u32 i = 0; i < c->capacity; i++)
    if (lamps_runningatindex(c, i) != nullptr) return true;
  return false;
}

void lamps_printstates(lampsctx* c, message* msg) {
  strbuf sb;
  strbuf_init(&sb, c->hdr.mem);
  lamps_statestext(c, &sb);
  message* r = module_reply(&c->hdr, msg, "stdout");
  if (r != nullptr) {
    msg_addstring(r, sb.buf != nullptr ? sb.buf : "");
    // An empty text would read as "all is well" to a script.
    if (!lamps_anyrunning(c)) msg_addstring(r, lampcmd_outcome(LAMPOUT_NOLAMP)->line);
    messenger_sendmessage(&g_messenger, r);
  }
  strbuf_free(&sb);
}
