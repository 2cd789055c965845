// message: the debug dump, one write per line so that threads do not mix.
#include "modules/message.h"
#include "runtime/dbg.h"
#include "runtime/fmt.h"
#include "runtime/rtctx.h"
#include "runtime/str.h"

namespace {

constexpr char kSession[] = "websess_";
// Without the terminating 0 that sizeof counts, so 8.
constexpr u32 kSessionLen = sizeof(kSession) - 1;

bool idchar(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

// Copies text into a local buffer character by character, shortening each session id it meets,
// then lets str_escapecontrols write the result into dst. A NULL text is treated as "", and a text
// too long for the buffer is cut at its end.
u32 msg_shown(char* dst, const char* text, u32 dstsize) {
  if (dst == nullptr || dstsize == 0) return 0;
  // The ids cut first, then the rest escaped; the cut text is never longer.
  char cut[DBG_LINESIZE];
  u32 n = 0;
  const char* p = text != nullptr ? text : "";
  while (*p != 0 && n + 1 < sizeof(cut)) {
    u32 id = 0;
    // Tested at every position, so an id in the middle of an address is found too. The count stops
    // at the text's terminating 0, which idchar refuses, so nothing behind it is read.
    if (str_startswith(p, kSession))
      while (id < MSG_SESSIONIDLEN && idchar(p[kSessionLen + id])) id++;
    // Only a full run of 30 counts as an id: of its 38 characters with the prefix, 14 are kept and
    // p skips all 38. A shorter run is copied unchanged.
    if (id == MSG_SESSIONIDLEN) {
      u32 keep = kSessionLen + MSG_SESSIONIDSHOWN;
      for (u32 k = 0; k < keep && n + 1 < sizeof(cut); k++) cut[n++] = p[k];
      p += kSessionLen + MSG_SESSIONIDLEN;
    } else {
      cut[n++] = *p++;
    }
  }
  cut[n] = 0;
  return str_escapecontrols(dst, cut, dstsize);
}

void msg_dump(const message* msg) {
  char line[DBG_LINESIZE + 2];
  const u32 room = DBG_LINESIZE;  // leaves space for the line end
  char from[DBG_LINESIZE / 2], to[DBG_LINESIZE / 2];
  msg_shown(from, msg->senderaddr, sizeof(from));
  msg_shown(to, msg->destaddr, sizeof(to));
  u32 n = fmt_sprintf(line, room, "message %s => %s:", from, to);
  // First octet from the top byte: 0x7F000001 prints as 127.0.0.1.
  if (msg->ip != 0) {
    n += fmt_sprintf(line + n, room - n, " (ip %d.%d.%d.%d)", static_cast<i32>(msg->ip >> 24),
                     static_cast<i32>((msg->ip >> 16) & 255), static_cast<i32>((msg->ip >> 8) & 255),
                     static_cast<i32>(msg->ip & 255));
  }
  line[n++] = '\n';
  line[n] = 0;
  dbg_print(line);
  if (msg->kind == MSG_NAMED) {
    dbg_printf_s("msg=%s\n", msg->name != nullptr ? msg->name : "");
  } else {
    dbg_printf_i("msg=%d\n", static_cast<i32>(msg->number));
  }
  // Reads the slots directly instead of through the msg_next functions, so the receiver's cursor
  // stays where it is.
  for (u32 i = 0; i < msg->count && i < msg->capacity; i++) {
    const msgparam* p = &msg->params[i];
    n = fmt_sprintf(line, room, "par[%2d]: type=%d ", static_cast<i32>(i), static_cast<i32>(p->type));
    switch (p->type) {
      case MSG_POINTER: n += fmt_sprintf(line + n, room - n, "pointer %x", static_cast<const void*>(p->ptr)); break;
      case MSG_INT: n += fmt_sprintf(line + n, room - n, "int %d", static_cast<i32>(p->ival)); break;
      case MSG_STRING: {
        char text[DBG_LINESIZE];
        msg_shown(text, p->str, sizeof(text));
        n += fmt_sprintf(line + n, room - n, "string %s", static_cast<const char*>(text));
        break;
      }
      case MSG_DATA: n += fmt_sprintf(line + n, room - n, "data len=%d", static_cast<i32>(p->ival)); break;
      // Empty and UTF-16 parameters show their type number only.
      default: break;
    }
    line[n++] = '\n';
    line[n] = 0;
    dbg_print(line);
  }
}

void msg_debugdump(const message* msg) {
  if (g_rt.dbgflags.userlevel.load(std::memory_order_relaxed) != 0) msg_dump(msg);
}
