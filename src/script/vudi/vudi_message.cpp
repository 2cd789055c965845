// vudi: messages from scripts: messenger_obj (a named receiver with full
// messages), the global message functions, appmessage mailboxes and the
// communicator ring.
#include "modules/message.h"
#include "modules/messenger/messenger.h"
#include "modules/messenger/messenger_rights.h"
#include "runtime/dbg.h"
#include "runtime/str.h"
#include "script/vm/vm.h"
#include "script/vudi/vudi.h"

// Lets scripts exchange messages in three ways. Messenger objects and the global functions go
// through the messenger, which needs a registered receiver first: one per object, or one per
// program context made by vudi_initmessage. A messenger object works on a single current message,
// which is either received and read or built and sent. Appmessages skip the messenger and are
// written straight into the members of the receiving objects, and the communicator queues commands
// in a ring. MP counts its parameters from 1.
#define MP(n) (&mb[VM_MESSENGER_OBJ_P1 + (n)-1])

namespace {

constexpr u32 TEXTMAX = 1000;

// Gives null when the members do not lead to a messenger object, so both entry points can stop on
// one test.
vudimessenger* payloadof(rtgrproc* rt, vmvar* mb) {
  rtgrobject* o = vudi_self(rt, mb, VM_MESSENGER_OBJ_INDEX);
  return o != nullptr && o->type == RTGRT_MESSENGER ? static_cast<vudimessenger*>(o->payload) : nullptr;
}

// Looks the context up on each use. Callers make sure rt->msgr exists first.
threadctx* ctxof(rtgrproc* rt) { return messenger_threadctx(rt->msgr, rt->thread); }

// The current message goes back to the messenger (or is freed when it was
// ours and never sent).
void dropcurrent(rtgrproc* rt, vudimessenger* m) {
  if (m->current == nullptr) return;
  messenger_releasemsg(rt->msgr, ctxof(rt), m->current);
  // Cleared at once, so a second call finds nothing and the message is not released twice.
  m->current = nullptr;
}

// Registers on first use. An id of 0 means not registered, so a failed attempt is repeated at the
// next call. Without a name from INIT the answer stays false and the object's methods do nothing.
bool registered(rtgrproc* rt, vudimessenger* m) {
  if (m->id == 0 && m->name != nullptr && rt->msgr != nullptr)
    m->id = messenger_addreceiver(rt->msgr, rt->thread, m->name);
  return m->id != 0;
}

// Strings are converted to UTF-8 in a buffer of TEXTMAX bytes. Other values travel as 32 bits: -1
// goes out as 0xFFFFFFFF and becomes -1 again when getparam casts it back.
void addparam(message* msg, const vmvar* v) {
  if (v->type == VMVAR_STRING) {
    char text[TEXTMAX];
    vudi_utf8(v, text, sizeof(text));
    msg_addstring(msg, text);
  } else {
    msg_addint(msg, static_cast<u32>(v->value));
  }
}

// Parameters from first while each is written, at most up to last.
void addparams(message* msg, const vmvar* first, u32 count) {
  // A gap ends the list. If the first and third are given but not the second, only the first is
  // sent.
  for (u32 i = 0; i < count && vudi_given(&first[i]); i++) addparam(msg, &first[i]);
}

// A string in name makes a named message, anything else a numbered one. The caller owns the result
// until it is sent or released, and has to expect null.
message* newmessage(rtgrproc* rt, u32 sender, const vmvar* dest, const vmvar* name) {
  char to[TEXTMAX], cmd[TEXTMAX];
  vudi_utf8(dest, to, sizeof(to));
  message* msg = messenger_newmessage(rt->msgr, rt->thread, sender, to);
  if (msg == nullptr) return nullptr;
  if (name->type == VMVAR_STRING) {
    vudi_utf8(name, cmd, sizeof(cmd));
    msg_setname(msg, cmd);
  } else {
    msg_setnumber(msg, static_cast<u32>(name->value));
  }
  return msg;
}

// The table in use holds every parameter: a grown one the inline slots'
// too, and a copy's only there.
const msgparam* param(message* msg, u32 i) {
  // The index is unsigned, so a negative one cast by a caller is very large and ends here as null.
  if (i >= msg->count || i >= msg->capacity) return nullptr;
  return &msg->params[i];
}

void dump(message* msg) {
  char from[TEXTMAX], to[TEXTMAX];
  // The address is preferred to the receiver name when both are there, the same choice as for
  // replies.
  msg_shown(from, msg->senderaddr != nullptr ? msg->senderaddr : msg->senderrec, sizeof(from));
  msg_shown(to, msg->destaddr != nullptr ? msg->destaddr : msg->destrec, sizeof(to));
  dbg_printf_ss("message %s => %s:", from, to);
  if (msg->ip != 0)
    dbg_printf_iiii(" (ip %d.%d.%d.%d)", static_cast<i32>(msg->ip >> 24), static_cast<i32>((msg->ip >> 16) & 0xFF),
                    static_cast<i32>((msg->ip >> 8) & 0xFF), static_cast<i32>(msg->ip & 0xFF));
  dbg_print("\n");
  if (msg->kind == MSG_NAMED)
    dbg_printf_s("msg=%s\n", msg->name != nullptr ? msg->name : "");
  else
    dbg_printf_i("msg=%d\n", static_cast<i32>(msg->number));
  for (u32 i = 0; i < msg->count; i++) {
    const msgparam* pr = param(msg, i);
    // Fewer entries may be stored than count says, so the listing ends at the first one that
    // cannot be read.
    if (pr == nullptr) break;
    dbg_printf_ii("par[%2d]: type=%d ", static_cast<i32>(i), static_cast<i32>(pr->type));
    switch (pr->type) {
      case MSG_INT: dbg_printf_i("int %d", static_cast<i32>(pr->ival)); break;
      // Only the low 32 bits of the pointer are shown.
      case MSG_POINTER: dbg_printf_i("pointer %x", static_cast<i32>(reinterpret_cast<u64>(pr->ptr))); break;
      case MSG_STRING: dbg_printf_s("string %s", pr->str != nullptr ? pr->str : ""); break;
      case MSG_DATA: dbg_printf_i("data len=%d", static_cast<i32>(pr->ival)); break;
      default: break;
    }
    dbg_print("\n");
  }
}

// getparam: int -> param_type 0, string -> 1; false for an empty slot.
bool getparam(rtgrproc* rt, vmvar* mb, message* msg, u32 i) {
  const msgparam* pr = param(msg, i);
  if (pr == nullptr || pr->type == MSG_EMPTY) return false;
  if (pr->type == MSG_INT) {
    vudi_setint(&mb[VM_MESSENGER_OBJ_PARAM_TYPE], 0);
    vudi_setint(&mb[VM_MESSENGER_OBJ_PARAM], static_cast<i32>(pr->ival));
  } else if (pr->type == MSG_STRING) {
    vudi_setint(&mb[VM_MESSENGER_OBJ_PARAM_TYPE], 1);
    vudi_setstring(rt, &mb[VM_MESSENGER_OBJ_PARAM], pr->str);
  }
  // A pointer or data parameter also counts as present, but PARAM and PARAM_TYPE keep their
  // earlier values.
  return true;
}

// The next message for the receiver that the window may act on; the
// others are refused (one line each) and given back unseen. row is the
// receiver's row in the rights table.
message* fetch(rtgrproc* rt, u32 id, const char* row, const char* shown) {
  for (;;) {
    message* msg = messenger_getmessage(rt->msgr, rt->thread, id);
    if (msg == nullptr) return nullptr;
    // A numbered message has no command name, so the rights check sees an empty one.
    const char* cmd = msg->kind == MSG_NAMED && msg->name != nullptr ? msg->name : "";
    // A refused message does not end the search. Null therefore means the queue is exhausted, not
    // that one message was turned down.
    if (rights_check(rt->msgr, msg, row, cmd, shown)) return msg;
  }
}

// Finds the receiver of the program context now running, and with create makes one in the first
// free entry. An id of 0 marks an entry as free. The result is 0 when there is none to find, the
// table is full or there is no messenger.
u32 ctxreceiver(rtgrproc* rt, bool create, const char* name) {
  vmcontext* k = rt->program.current;
  u32 freeslot = 0xFFFFFFFFu;
  for (u32 i = 0; i < sizeof(rt->ctxreceivers) / sizeof(rt->ctxreceivers[0]); i++) {
    // An existing receiver wins over create, so a second vudi_initmessage in the same context
    // keeps the first name.
    if (rt->ctxreceivers[i].id != 0 && rt->ctxreceivers[i].ctx == k) return rt->ctxreceivers[i].id;
    if (rt->ctxreceivers[i].id == 0 && freeslot == 0xFFFFFFFFu) freeslot = i;
  }
  if (!create || freeslot == 0xFFFFFFFFu || rt->msgr == nullptr) return 0;
  u32 id = messenger_addreceiver(rt->msgr, rt->thread, name);
  rt->ctxreceivers[freeslot].ctx = k;
  // If registration returned 0, the entry still counts as free and can be taken again.
  rt->ctxreceivers[freeslot].id = id;
  return id;
}

// Accepts null, since entries of the appmessages table may be empty, and passes on only objects of
// the right type.
vudiappmessage* mailbox(rtgrobject* o) {
  return o != nullptr && o->type == RTGRT_APPMESSAGE ? static_cast<vudiappmessage*>(o->payload) : nullptr;
}

// A string is compared with the mailbox name, another value with its ID member. Names and IDs need
// not be unique; the callers go through the whole table and serve each match.
bool addressed(vudiappmessage* a, const vmvar* p1) {
  if (a == nullptr || a->members == nullptr) return false;
  if (p1->type == VMVAR_STRING) return vudi_isstring(p1) && str_wequal(a->name, p1->text);
  return vudi_int(&a->members[VM_APPMESSAGE_ID]) == p1->value;
}

// With strings false, text is not passed on and the destination gets whatever vudi_int makes of
// the value.
void copyvalue(rtgrproc* rt, vmvar* dst, const vmvar* src, bool strings) {
  if (strings && vudi_isstring(src))
    vudi_setstringw(rt, dst, src->text);
  else
    vudi_setint(dst, vudi_int(src));
}

}  // namespace

// The current message is released while the receiver still exists, then the receiver is removed.
// Setting id to 0 keeps a second call from removing it again.
void vudi_messengerfree(rtgrproc* rt, rtgrobject* o) {
  vudimessenger* m = static_cast<vudimessenger*>(o->payload);
  if (m == nullptr || rt->msgr == nullptr) return;
  dropcurrent(rt, m);
  if (m->id != 0) messenger_removereceiver(rt->msgr, rt->thread, m->id);
  m->id = 0;
}

// Handles the methods called without using a result; those that return one are in
// vudi_messengervalue. Filling a message takes several calls: OPENMESSAGE, then SETINT and
// SETSTRING in parameter order, then SENDMESSAGE.
void vudi_messenger(rtgrproc* rt, u32 method, vmvar* mb) {
  vudimessenger* m = payloadof(rt, mb);
  if (m == nullptr || rt->msgr == nullptr) return;
  if (method == VF_MESSENGER_OBJ_INIT) {
    char name[MESSENGER_NAMEMAX + 1];
    vudi_utf8(MP(1), name, sizeof(name));
    // The name can change only until the receiver is registered. After that a further INIT has no
    // effect on it.
    if (name[0] != 0 && m->id == 0) m->name = pool_strdup(&rt->pool, name);
  }
  if (!registered(rt, m)) return;
  switch (method) {
    case VF_MESSENGER_OBJ_GETINT:
      // Called for its side effect: it moves the cursor past one parameter.
      if (m->current != nullptr) msg_nextint(m->current);
      break;
    case VF_MESSENGER_OBJ_GETSTRING:
      if (m->current != nullptr) {
        // The parameter is looked up before msg_nextint moves the cursor on. One that is not a
        // string still uses up its place and yields an empty text.
        u32 c = m->current->cursor;
        const msgparam* pr = param(m->current, c);
        msg_nextint(m->current);
        vudi_setstring(rt, &mb[VM_MESSENGER_OBJ_STRING], pr != nullptr && pr->type == MSG_STRING ? pr->str : "");
      }
      break;
    case VF_MESSENGER_OBJ_PRINTMESSAGE:
      if (m->current != nullptr) dump(m->current);
      break;
    case VF_MESSENGER_OBJ_GETPARAM:
      if (m->current != nullptr) getparam(rt, mb, m->current, static_cast<u32>(vudi_int(MP(1))));
      break;
    case VF_MESSENGER_OBJ_OPENMESSAGE:
      if (vudi_isstring(MP(1)) && vudi_isstring(MP(2))) {
        // Opening a new message gives up the current one, including a received one that has not
        // been read to its end.
        dropcurrent(rt, m);
        m->current = newmessage(rt, m->id, MP(1), MP(2));
      }
      break;
    case VF_MESSENGER_OBJ_SETINT:
      if (m->current != nullptr) msg_addint(m->current, static_cast<u32>(vudi_int(MP(1))));
      break;
    case VF_MESSENGER_OBJ_SETSTRING:
      if (m->current != nullptr) {
        char text[TEXTMAX];
        vudi_utf8(MP(1), text, sizeof(text));
        msg_addstring(m->current, text);
      }
      break;
    case VF_MESSENGER_OBJ_SENDMESSAGE:
      // With destination and name, the message is built and sent in one call, with up to 14
      // parameters from P3 to P16. Without them, the message prepared since OPENMESSAGE goes out.
      if (vudi_isstring(MP(1)) && vudi_isstring(MP(2))) {
        dropcurrent(rt, m);
        m->current = newmessage(rt, m->id, MP(1), MP(2));
        if (m->current != nullptr) addparams(m->current, MP(3), 14);
      }
      if (m->current != nullptr) {
        // The messenger owns what it was handed.
        messenger_sendmessage(rt->msgr, m->current);
        // Cleared without a release, because dropcurrent would otherwise give back a message that
        // is no longer ours.
        m->current = nullptr;
        rtgrproc_lively(rt);
      }
      break;
    case VF_MESSENGER_OBJ_SENDREPLYMESSAGE:
      if (m->current != nullptr && vudi_isstring(MP(1))) {
        message* in = m->current;
        // This points into the received message, so the reply has to be created before dropcurrent
        // releases that message.
        const char* to = in->senderaddr != nullptr ? in->senderaddr : in->senderrec != nullptr ? in->senderrec : "";
        char cmd[TEXTMAX];
        vudi_utf8(MP(1), cmd, sizeof(cmd));
        message* out = messenger_newmessage(rt->msgr, rt->thread, m->id, to);
        // When no reply can be made, the received message stays current and the script may try
        // again.
        if (out == nullptr) break;
        msg_setname(out, cmd);
        addparams(out, MP(2), 15);
        dropcurrent(rt, m);
        messenger_sendmessage(rt->msgr, out);
        rtgrproc_lively(rt);
      }
      break;
    default: break;
  }
}

// The return value says whether the method is one of those handled here, and the value itself goes
// to result. A missing or unregistered messenger counts as handled with result 0.
bool vudi_messengervalue(rtgrproc* rt, u32 method, vmvar* mb, i32 arg, u32* result) {
  *result = 0;
  vudimessenger* m = payloadof(rt, mb);
  if (m == nullptr || rt->msgr == nullptr || !registered(rt, m)) return true;
  switch (method) {
    case VF_MESSENGER_OBJ_GETMESSAGE: {
      // The previous message is done with once the next is asked for.
      dropcurrent(rt, m);
      message* msg = fetch(rt, m->id, m->name, nullptr);
      if (msg == nullptr) return true;
      // Kept past the messenger's next fetch: it is ours until released.
      threadctx* c = ctxof(rt);
      if (c != nullptr && c->current == msg) c->current = nullptr;
      m->current = msg;
      rtgrproc_lively(rt);
      // A numbered message leaves COMMAND empty; its number is not copied to a member here.
      vudi_setstring(rt, &mb[VM_MESSENGER_OBJ_COMMAND], msg->name != nullptr ? msg->name : "");
      vudi_setstring(rt, &mb[VM_MESSENGER_OBJ_SENDER],
                     msg->senderaddr != nullptr  ? msg->senderaddr
                     : msg->senderrec != nullptr ? msg->senderrec
                                                 : "");
      *result = 1;
      return true;
    }
    case VF_MESSENGER_OBJ_GETINT:
      if (m->current != nullptr) *result = msg_nextint(m->current);
      return true;
    case VF_MESSENGER_OBJ_GETPARAM:
      // The result is 1 when the parameter exists and 0 when the index is negative, past the end
      // or names an empty slot.
      if (m->current != nullptr && arg >= 0) *result = getparam(rt, mb, m->current, static_cast<u32>(arg)) ? 1 : 0;
      return true;
    default: return false;
  }
}

// ---- the global message functions --------------------------------------------------
void vudi_initmessage(rtgrproc* rt, vmvar* mb) {
  char name[MESSENGER_NAMEMAX + 1];
  vudi_utf8(&mb[VM_FUNCTIONS_P1], name, sizeof(name));
  // An empty name registers nothing, and vudi_sendmessage and vudi_getmessage then do nothing in
  // this context.
  if (name[0] != 0) ctxreceiver(rt, true, name);
}

void vudi_sendmessage(rtgrproc* rt, vmvar* mb) {
  u32 id = ctxreceiver(rt, false, nullptr);
  // The sender must be a registered receiver, so vudi_initmessage has to come first in the same
  // program context.
  if (id == 0) return;
  if (!vudi_given(&mb[VM_FUNCTIONS_P1])) {
    dbg_printf_s("%s\n", "vudi sendmessage!!");
    return;
  }
  message* msg = newmessage(rt, id, &mb[VM_FUNCTIONS_P1], &mb[VM_FUNCTIONS_P2]);
  if (msg == nullptr) return;
  // At most eight parameters are taken, P3 to P10, and the first one not given ends them.
  addparams(msg, &mb[VM_FUNCTIONS_P3], 8);
  messenger_sendmessage(rt->msgr, msg);
  rtgrproc_lively(rt);
}

// Takes one message and puts its parts into program globals: the number, and the first parameter
// if that is a string. Returns 1 for a message and 0 for none.
u32 vudi_getmessage(rtgrproc* rt) {
  u32 id = ctxreceiver(rt, false, nullptr);
  if (id == 0 || rt->msgr == nullptr) return 0;
  // A program context's receiver is the runtime's own, like "_rt".
  message* msg = fetch(rt, id, "_rt", "program receiver");
  if (msg == nullptr) return 0;
  rtgrproc_lively(rt);
  rtgrproc_setglobal(rt, VG_MESSAGE_MSG, static_cast<i32>(msg->number));
  const msgparam* pr = param(msg, 0);
  // A program may have fewer globals than this index needs, so the string is stored only if the
  // global exists.
  if (VG_MESSAGE_VAL0 < rt->program.globalcount)
    vm_setglobalstring(&rt->program, VG_MESSAGE_VAL0, pr != nullptr && pr->type == MSG_STRING ? pr->str : "");
  return 1;
}

// Adds up the queue lengths of the program contexts' receivers and of the messenger objects.
// Messages that fetch would refuse are counted too, so a result above 0 does not promise that the
// next get returns one.
u32 vudi_messageswaiting(rtgrproc* rt) {
  threadctx* c = rt->msgr != nullptr ? ctxof(rt) : nullptr;
  if (c == nullptr) return 0;
  auto queued = [c](u32 id) -> u32 {
    // An id of 0 never enters the loop, so unregistered receivers add nothing.
    for (u32 i = 0; id != 0 && i < c->capacity; i++) {
      const receiver* r = c->receivers[i];
      // A relaxed read is enough for a plain count, which may be out of date as soon as it is
      // returned.
      if (r != nullptr && r->id == id) return static_cast<u32>(r->queue.count.load(std::memory_order_relaxed));
    }
    return 0;
  };
  u32 n = 0;
  for (const auto& r : rt->ctxreceivers) n += queued(r.id);
  for (i32 i = 1; i < rt->highmark; i++) {
    const rtgrobject* o = rt->objects[i];
    if (o != nullptr && o->type == RTGRT_MESSENGER && o->payload != nullptr)
      n += queued(static_cast<const vudimessenger*>(o->payload)->id);
  }
  return n;
}

// ---- appmessage ------------------------------------------------------------------------
void vudi_appmessage(rtgrproc* rt, u32 method, vmvar* mb) {
  rtgrobject* o = vudi_self(rt, mb, VM_APPMESSAGE_INDEX);
  vudiappmessage* a = mailbox(o);
  if (a == nullptr) return;
  if (method == VF_APPMESSAGE_INIT) {
    // The name is copied into the pool, so later changes to the script variable do not rename the
    // mailbox.
    if (vudi_isstring(&mb[VM_APPMESSAGE_NAME])) a->name = pool_wstrdup(&rt->pool, mb[VM_APPMESSAGE_NAME].text);
  } else if (method == VF_APPMESSAGE_SEND && vudi_isstring(&mb[VM_APPMESSAGE_P1])) {
    rtgrproc_registerworker(rt);
    o->request = ++rt->requestcounter;
  }
}

void vudi_sendappmessage(rtgrproc* rt, vmvar* mb) {
  const vmvar* p1 = &mb[VM_FUNCTIONS_P1];
  bool byname = p1->type == VMVAR_STRING;
  // There is no queue: the values overwrite the members of each matching mailbox, and a second
  // message replaces one not yet read.
  for (u32 i = 0; i < rt->appmessagecapacity; i++) {
    vudiappmessage* a = mailbox(rt->appmessages[i]);
    if (!addressed(a, p1)) continue;
    vmvar* t = a->members;
    vudi_setint(&t[VM_APPMESSAGE_MESSAGE], vudi_int(&mb[VM_FUNCTIONS_P2]));
    // A message sent by name carries two integers, P3 and P4, which arrive as P1 and P2. One sent
    // by number carries eight values from P3 to P10, strings included.
    if (byname) {
      vudi_setint(&t[VM_APPMESSAGE_P1], vudi_int(&mb[VM_FUNCTIONS_P3]));
      vudi_setint(&t[VM_APPMESSAGE_P2], vudi_int(&mb[VM_FUNCTIONS_P4]));
    } else {
      for (u32 k = 0; k < 8; k++) copyvalue(rt, &t[VM_APPMESSAGE_P1 + k], &mb[VM_FUNCTIONS_P3 + k], true);
    }
  }
}

// Writes one element of the list in each matching mailbox and enlarges the list when the index
// lies beyond it.
void vudi_setappmessagelist(rtgrproc* rt, vmvar* mb) {
  const vmvar* p1 = &mb[VM_FUNCTIONS_P1];
  i32 index = vudi_int(&mb[VM_FUNCTIONS_P2]);
  // The upper bound limits a list to 1048576 entries of 4 bytes, so want * 4 below cannot
  // overflow.
  if (index < 0 || index >= (1 << 20)) return;
  for (u32 i = 0; i < rt->appmessagecapacity; i++) {
    vudiappmessage* a = mailbox(rt->appmessages[i]);
    if (!addressed(a, p1)) continue;
    if (static_cast<u32>(index) >= a->listcapacity) {
      // Rounds up to whole groups of 32: index 31 gives 32 entries, index 40 gives (40 / 32 + 1) *
      // 32 = 64.
      u32 want = (static_cast<u32>(index) / 32 + 1) * 32;
      u32* list = static_cast<u32*>(pool_alloczero(&rt->pool, want * 4));
      // Only this mailbox misses the value; its old list stays in use and the loop goes on with
      // the others.
      if (list == nullptr) continue;
      for (u32 k = 0; k < a->listcapacity; k++) list[k] = a->list[k];
      a->list = list;
      a->listcapacity = want;
      // The list has moved, so the script's array must be bound to the new block and length before
      // it is read again.
      vm_bindintarray(&rt->program, &a->members[VM_APPMESSAGE_LIST], want, list);
    }
    a->list[index] = static_cast<u32>(vudi_int(&mb[VM_FUNCTIONS_P3]));
  }
}

void vudi_broadcastappmessages(rtgrproc* rt, vmvar* mb) {
  for (u32 i = 0; i < rt->appmessagecapacity; i++) {
    vudiappmessage* a = mailbox(rt->appmessages[i]);
    if (a == nullptr || a->members == nullptr) continue;
    vmvar* t = a->members;
    vudi_setint(&t[VM_APPMESSAGE_MESSAGE], vudi_int(&mb[VM_FUNCTIONS_P1]));
    // Seven values, P2 to P8, arrive as P1 to P7, as integers only. There is no address to match,
    // so each mailbox with members gets them.
    for (u32 k = 0; k < 7; k++) copyvalue(rt, &t[VM_APPMESSAGE_P1 + k], &mb[VM_FUNCTIONS_P2 + k], false);
  }
}

// ---- communicator ----------------------------------------------------------------------
void vudi_communicator(rtgrproc* rt, u32 method, vmvar* mb) {
  // One method puts an entry into the ring and the other takes the oldest out. read and write are
  // equal both when the ring is empty and when it is full, so count is what tells the two apart.
  rtgrobject* o = vudi_self(rt, mb, VM_COMMUNICATOR_INDEX);
  if (o == nullptr || o->type != RTGRT_COMMUNICATOR || o->payload == nullptr) return;
  vudicomm* c = static_cast<vudicomm*>(o->payload);
  if (method == VF_COMMUNICATOR_RECEIVECMDAND8INT) {
    if (c->count == VUDI_COMMRING) {
      // Full: the oldest entry makes room.
      c->read = (c->read + 1) % VUDI_COMMRING;
      c->count--;
    }
    vudicommentry*& e = c->ring[c->write];
    // Entries are allocated when their place is first used and then kept for reuse, so each field
    // is written anew below.
    if (e == nullptr) e = static_cast<vudicommentry*>(pool_alloczero(&rt->pool, sizeof(vudicommentry)));
    if (e == nullptr) return;
    e->text[0] = 0;
    const vmvar* t = &mb[VM_COMMUNICATOR_P1];
    if (vudi_isstring(t)) {
      u32 n = 0;
      // Only the low byte of each 16-bit character is kept: 0x0141 becomes 0x41. The limit leaves
      // one byte for the closing zero.
      for (const u16* ch = t->text; *ch != 0 && n < VUDI_COMMTEXT - 1; ch++)
        e->text[n++] = static_cast<char>(*ch & 0xFF);
      e->text[n] = 0;
    }
    for (u32 k = 0; k < 8; k++) e->values[k] = vudi_int(&mb[VM_COMMUNICATOR_P2 + k]);
    // The position moves on only after the entry is filled, so an allocation failure above leaves
    // write and count as they were.
    c->write = (c->write + 1) % VUDI_COMMRING;
    c->count++;
    vudi_setint(&mb[VM_COMMUNICATOR_RECEIVED], 1);
  } else if (method == VF_COMMUNICATOR_GETRECEIVED) {
    // Cleared first and set again at the end if more entries wait, so a script can keep fetching
    // while RECEIVED is 1.
    vudi_setint(&mb[VM_COMMUNICATOR_RECEIVED], 0);
    if (c->count == 0) {
      dbg_printf_i("error comm getrec rr=%d\n", static_cast<i32>(c->read));
      return;
    }
    vudicommentry* e = c->ring[c->read];
    c->read = (c->read + 1) % VUDI_COMMRING;
    c->count--;
    if (e == nullptr) return;
    vudi_setstring(rt, &mb[VM_COMMUNICATOR_RECCMD], e->text);
    for (u32 k = 0; k < 8; k++) vudi_setint(&mb[VM_COMMUNICATOR_RECPAR1 + k], e->values[k]);
    if (c->count > 0) vudi_setint(&mb[VM_COMMUNICATOR_RECEIVED], 1);
  }
}
