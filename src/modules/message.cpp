// message: texts, command and parameters.
#include "modules/message.h"

#include <cstring>

#include "runtime/str.h"

static void msg_bindpool(message* msg) {
  if (msg->pool.mem == nullptr) pool_init(&msg->pool, msg->mem);
}

void msg_init(message* msg) {
  msg->capacity = MSG_INLINESLOTS;
  msg->params = msg->slots;
}

void msg_clear(message* msg) {
  // Only the table in use: an older pool table holds the same data pointers.
  for (u32 i = 0; i < msg->capacity; i++) {
    msgparam* p = &msg->params[i];
    if (p->type == MSG_DATA && p->ptr != nullptr) {
      memory_free(msg->mem, p->ptr);
      p->ptr = nullptr;
    }
  }
  if (msg->pool.mem != nullptr) {
    pool_freeall(&msg->pool);
    // The grown table went with the pool, and the inline slots still hold
    // the data pointers freed above: start again from empty slots.
    memset(msg->slots, 0, sizeof(msg->slots));
    msg->params = msg->slots;
    msg->capacity = MSG_INLINESLOTS;
    msg->count = 0;
    msg->writeidx = 0;
    msg->cursor = 0;
  }
}

// Texts with their NUL in whole 4-byte steps; into the area only while a
// strictly smaller total than the area remains used.
char* msg_storestring(message* msg, const char* text) {
  if (text == nullptr) text = "";
  u32 len = str_len(text);
  u32 size = (len + 4) & ~3u;
  char* dst;
  if (msg->used + size < MSG_STRINGAREA) {
    dst = msg->strings + msg->used;
    msg->used += size;
  } else {
    msg_bindpool(msg);
    dst = static_cast<char*>(pool_alloc(&msg->pool, len + 1));
    if (dst == nullptr) {
      msg->incomplete = 1;
      return const_cast<char*>("");
    }
  }
  memcpy(dst, text, len + 1);
  return dst;
}

u16* msg_storewstring(message* msg, const u16* text) {
  static const u16 empty[1] = {0};
  if (text == nullptr) text = empty;
  u32 bytes = (str_wlen(text) + 1) * 2;
  u32 size = (bytes + 7) & ~7u;
  u16* dst;
  // The area's offsets are multiples of 4, so a UTF-16 copy is aligned for u16.
  if (msg->used + size < MSG_STRINGAREA) {
    dst = reinterpret_cast<u16*>(msg->strings + msg->used);
    msg->used += size;
  } else {
    msg_bindpool(msg);
    dst = static_cast<u16*>(pool_alloc(&msg->pool, bytes));
    if (dst == nullptr) {
      msg->incomplete = 1;
      return const_cast<u16*>(empty);
    }
  }
  memcpy(dst, text, bytes);
  return dst;
}

void msg_setname(message* msg, const char* name) {
  msg->kind = MSG_NAMED;
  msg->name = msg_storestring(msg, name);
}

void msg_setnumber(message* msg, u32 number) {
  msg->kind = MSG_NUMBERED;
  msg->number = number;
}

void msg_setgroup(message* msg, const char* group) { msg->group = msg_storestring(msg, group); }
void msg_setsenderaddr(message* msg, const char* addr) { msg->senderaddr = msg_storestring(msg, addr); }
void msg_setsender(message* msg, const char* rec) { msg->senderrec = msg_storestring(msg, rec); }

// Moves the parameters into a larger pool table: 32 -> 256 -> 512 -> ...
// The old table stays where it is (inline, or in the pool until it goes).
static msgparam* msg_nextslot(message* msg) {
  if (msg->writeidx >= msg->capacity) {
    u32 cap = (msg->capacity + 256) & ~255u;
    msg_bindpool(msg);
    msgparam* t = static_cast<msgparam*>(pool_alloczero(&msg->pool, cap * static_cast<u32>(sizeof(msgparam))));
    if (t == nullptr) {
      msg->incomplete = 1;
      return nullptr;
    }
    memcpy(t, msg->params, msg->capacity * sizeof(msgparam));
    msg->params = t;
    msg->capacity = cap;
  }
  msgparam* p = &msg->params[msg->writeidx];
  memset(p, 0, sizeof(*p));
  msg->count++;
  msg->writeidx++;
  return p;
}

void msg_addpointer(message* msg, void* ptr) {
  msgparam* p = msg_nextslot(msg);
  if (p == nullptr) return;
  p->type = MSG_POINTER;
  p->ptr = ptr;
}

u32 msg_addint(message* msg, u32 v) {
  msgparam* p = msg_nextslot(msg);
  if (p != nullptr) {
    p->type = MSG_INT;
    p->ival = v;
  }
  return msg->writeidx;
}

void msg_addstring(message* msg, const char* text) {
  char* s = msg_storestring(msg, text);
  msgparam* p = msg_nextslot(msg);
  if (p == nullptr) return;
  p->type = MSG_STRING;
  p->str = s;
}

void msg_addwstring(message* msg, const u16* text) {
  u16* w = msg_storewstring(msg, text);
  msgparam* p = msg_nextslot(msg);
  if (p == nullptr) return;
  p->type = MSG_WSTRING;
  p->wstr = w;
}

static void* msg_copydata(memory* m, const void* data, u32 len) {
  void* d = memory_alloc(m, len);
  if (d != nullptr && len != 0 && data != nullptr) memcpy(d, data, len);
  return d;
}

msgparam* msg_adddata(message* msg, const void* data, u32 len) {
  msgparam* p = msg_nextslot(msg);
  if (p == nullptr) return nullptr;
  p->type = MSG_DATA;
  p->ptr = msg_copydata(msg->mem, data, len);
  if (p->ptr == nullptr) {
    // Never a length without its bytes.
    msg->incomplete = 1;
    return nullptr;
  }
  p->ival = len;
  return p;
}

// Slots at or beyond count read as empty: a module reading a fixed number of
// parameters from a short remote message must not leave the table.
static const msgparam* msg_slot(const message* msg, u32 i) {
  static const msgparam empty = {};
  if (i >= msg->count || i >= msg->capacity) return &empty;
  return &msg->params[i];
}

static const msgparam* msg_take(message* msg) {
  const msgparam* p = msg_slot(msg, msg->cursor);
  msg->cursor++;
  return p;
}

void* msg_nextpointer(message* msg) { return msg_take(msg)->ptr; }
u32 msg_nextint(message* msg) { return msg_take(msg)->ival; }

char* msg_nextstring(message* msg) {
  const msgparam* p = msg_take(msg);
  return p->str != nullptr ? p->str : const_cast<char*>("");
}

void* msg_nextdata(message* msg, u32* len) {
  const msgparam* p = msg_take(msg);
  if (len != nullptr) *len = p->ival;
  return p->ptr;
}

u32 msg_getint(message* msg, u32 i) { return msg_slot(msg, i)->ival; }

char* msg_getstring(message* msg, u32 i) {
  const msgparam* p = msg_slot(msg, i);
  return p->str != nullptr ? p->str : const_cast<char*>("");
}

void* msg_getdata(message* msg, u32 i, u32* len) {
  const msgparam* p = msg_slot(msg, i);
  if (len != nullptr) *len = p->ival;
  return p->ptr;
}

void msg_copy(message* dst, const message* src) {
  if (src->kind == MSG_NAMED) {
    msg_setname(dst, src->name);
  } else {
    dst->kind = MSG_NUMBERED;
    dst->number = src->number;
  }
  if (src->capacity > dst->capacity) {
    msg_bindpool(dst);
    msgparam* t =
        static_cast<msgparam*>(pool_alloczero(&dst->pool, src->capacity * static_cast<u32>(sizeof(msgparam))));
    if (t == nullptr) {
      dst->incomplete = 1;
      return;
    }
    dst->params = t;
    dst->capacity = src->capacity;
  }
  for (u32 i = 0; i < src->capacity; i++) {
    const msgparam* s = &src->params[i];
    msgparam* d = &dst->params[i];
    memset(d, 0, sizeof(*d));
    d->type = s->type;
    switch (s->type) {
      case MSG_POINTER: d->ptr = s->ptr; break;
      case MSG_INT: d->ival = s->ival; break;
      case MSG_STRING: d->str = msg_storestring(dst, s->str); break;
      case MSG_WSTRING: d->wstr = msg_storewstring(dst, s->wstr); break;
      case MSG_DATA:
        d->ptr = msg_copydata(dst->mem, s->ptr, s->ival);
        if (d->ptr != nullptr) {
          d->ival = s->ival;
        } else {
          dst->incomplete = 1;
        }
        break;
      default: break;
    }
  }
  dst->count = src->count;
  dst->writeidx = src->writeidx;
}
