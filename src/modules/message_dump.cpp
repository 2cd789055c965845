// message: the debug dump, one write per line so that threads do not mix.
#include "modules/message.h"
#include "runtime/dbg.h"
#include "runtime/fmt.h"

void msg_dump(const message* msg) {
  char line[DBG_LINESIZE + 2];
  const u32 room = DBG_LINESIZE;  // leaves space for the line end
  const char* from = msg->senderaddr != nullptr ? msg->senderaddr : "";
  const char* to = msg->destaddr != nullptr ? msg->destaddr : "";
  u32 n = fmt_sprintf(line, room, "message %s => %s:", from, to);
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
  for (u32 i = 0; i < msg->count && i < msg->capacity; i++) {
    const msgparam* p = &msg->params[i];
    n = fmt_sprintf(line, room, "par[%2d]: type=%d ", static_cast<i32>(i), static_cast<i32>(p->type));
    switch (p->type) {
      case MSG_POINTER: n += fmt_sprintf(line + n, room - n, "pointer %x", static_cast<const void*>(p->ptr)); break;
      case MSG_INT: n += fmt_sprintf(line + n, room - n, "int %d", static_cast<i32>(p->ival)); break;
      case MSG_STRING:
        n += fmt_sprintf(line + n, room - n, "string %s", static_cast<const char*>(p->str ? p->str : ""));
        break;
      case MSG_DATA: n += fmt_sprintf(line + n, room - n, "data len=%d", static_cast<i32>(p->ival)); break;
      default: break;
    }
    line[n++] = '\n';
    line[n] = 0;
    dbg_print(line);
  }
}
