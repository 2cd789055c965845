// messenger frames: checking a frame from outside and reading it into a
// message; shared by the links and the browser build's page messenger.
#include <cstring>

#include "modules/messenger/messenger_link.h"
#include "runtime/str.h"

// Checks a byte block as a message frame and unpacks it into a message. messenger_framecheck has
// to return null first, because messenger_frameread follows offsets and counts without testing
// them again. Offsets count from the start of the frame.
static const u8 kMagic[4] = {'v', 'x', '3', 0};

static u32 rd32(const u8* p) {
  return static_cast<u32>(p[0]) | (static_cast<u32>(p[1]) << 8) | (static_cast<u32>(p[2]) << 16) |
         (static_cast<u32>(p[3]) << 24);
}

// The zero must lie before the frame's end, so that reading the text later stops inside it.
static bool text_inside(const u8* f, u32 len, u32 off) { return off < len && memchr(f + off, 0, len - off) != nullptr; }

const char* messenger_framecheck(const u8* f, u32 len) {
  if (len < FRAME_MIN) return "short";
  if (memcmp(f, kMagic, 4) != 0) return "magic";
  u32 flen = rd32(f + 4);
  if (flen != len || flen % 16 != 0 || flen > FRAME_MAX) return "length";
  // Held in 64 bits so that 12 * n cannot wrap: n = 357913942 would give 8 in 32 bits and pass.
  u64 n = rd32(f + 24);
  if (40 + 12 * n > len) return "count";
  if (!text_inside(f, len, rd32(f + 16)) || !text_inside(f, len, rd32(f + 20))) return "address";
  if (rd32(f + 8) == MSG_NAMED && !text_inside(f, len, rd32(f + 12))) return "name";
  for (u64 i = 0; i < n; i++) {
    const u8* rec = f + 32 + 12 * i;
    u32 type = rd32(rec);
    if (type == MSG_STRING && !text_inside(f, len, rd32(rec + 4))) return "text";
    // Added in 64 bits for the same reason; data may end exactly at len.
    if (type == MSG_DATA && static_cast<u64>(rd32(rec + 4)) + rd32(rec + 8) > len) return "data";
  }
  return nullptr;
}

void messenger_frameread(message* msg, const u8* f) {
  const char* dest = reinterpret_cast<const char*>(f + rd32(f + 20));
  const char* sender = reinterpret_cast<const char*>(f + rd32(f + 16));
  msg->destaddr = msg_storestring(msg, dest);
  // The receiver is the part after the last dot: "pc.log" gives "log", a plain "log" stays whole.
  const char* dot = str_rchr(dest, '.');
  msg->destrec = msg_storestring(msg, dot != nullptr ? dot + 1 : dest);
  msg->senderaddr = msg_storestring(msg, sender);
  msg->senderrec = msg->senderaddr;
  u32 kind = rd32(f + 8);
  if (kind == MSG_NAMED) msg_setname(msg, reinterpret_cast<const char*>(f + rd32(f + 12)));
  if (kind == MSG_NUMBERED) msg_setnumber(msg, rd32(f + 12));

  u32 n = rd32(f + 24);
  for (u32 i = 0; i < n; i++) {
    const u8* rec = f + 32 + 12 * i;
    switch (rd32(rec)) {
      case MSG_INT: msg_addint(msg, rd32(rec + 4)); break;
      case MSG_STRING: msg_addstring(msg, reinterpret_cast<const char*>(f + rd32(rec + 4))); break;
      case MSG_DATA: msg_adddata(msg, f + rd32(rec + 4), rd32(rec + 8)); break;
      // Other types are dropped, so later parameters move up.
      default: break;
    }
  }
}
