// messenger: the commands to "host". Every message for "host" comes here
// from the messenger cycle: a group message fans out, a layer may serve its
// own commands, then the messenger's own table. Replies go from "host" to the
// command's sender address at once.
#include "modules/messenger/messenger_commands.h"

#include "modules/appctx.h"
#include "modules/host.h"
#include "modules/messenger/messenger.h"
#include "modules/messenger/messenger_link.h"
#include "modules/messenger/messenger_modbus.h"
#include "modules/messenger/messenger_rights.h"
#include "modules/messenger/messenger_web.h"
#include "runtime/dbg.h"
#include "runtime/dns.h"
#include "runtime/fmt.h"
#include "runtime/glyph6x13.h"
#include "runtime/memory.h"
#include "runtime/str.h"
#include "runtime/strbuf.h"
#include "storage/resources.h"

// Looks up a command's name in a table, and its index picks the branch of one switch. rights_check
// stands before the switch, so its handlers run only for a sender that passed it. Handlers read
// their parameters one after another with msg_nextstring and msg_nextint, so the order of the
// reads is the command's format. Those that answer build a message with hostcmd_reply, fill it and
// send it; the subscribing ones set a flag on the sender's receiver. The values here are also the
// indices of kCommands, and some neighbours are passed on as an offset from the first of their
// run.
enum : u32 {
  HOSTCMD_GETTCPCONNECTIONS,
  HOSTCMD_GETSOCKETCONNECTIONS,
  HOSTCMD_GETEXTERNALCONNECTIONS,
  HOSTCMD_GETWEBCONNECTIONS,
  HOSTCMD_GETTCPINFO,
  HOSTCMD_GETMODBUSINFO,
  HOSTCMD_GETRECEIVERS,
  HOSTCMD_GETLOCALRECEIVERS,
  HOSTCMD_GETALLRECEIVERS,
  HOSTCMD_LISTGETRECEIVERS,
  HOSTCMD_LISTRECEIVERS,
  HOSTCMD_INFO,
  HOSTCMD_MEMDUMP,
  HOSTCMD_GETOWNIP,
  HOSTCMD_CONNECT,
  HOSTCMD_DISCONNECTALL,
  HOSTCMD_TCPSERVER,
  HOSTCMD_TCPSERVERLOCAL,
  HOSTCMD_STOPTCPSERVER,
  HOSTCMD_CONNECTEXTERNALMODULES,
  HOSTCMD_CONNECT2EXTERNALGROUP,
  HOSTCMD_CONNECTGROUPRECEIVER,
  HOSTCMD_CONNECTGROUPRECTOMAIN,
  HOSTCMD_WEBFILE,
  HOSTCMD_WEBTEXT,
  HOSTCMD_WEBHTML,
  HOSTCMD_WEB404,
  HOSTCMD_CLOSEWEBSESSION,
  HOSTCMD_CREATEWEBMESSENGER,
  HOSTCMD_GETF6X13,
  HOSTCMD_GETRESFILE,
  HOSTCMD_MODBUSSETBYTE,
  HOSTCMD_MODBUSSETBYTEIFEXISTS,
  HOSTCMD_MODBUSREGS,
  HOSTCMD_DEBUGSTATE,
  HOSTCMD_SETDEBUG,
  HOSTCMD_CLEARDEBUG,
  HOSTCMD_DEBUGFILE,
  HOSTCMD_QUIT,
  HOSTCMD_COUNT,
};

// Entry i is the text of enum value i, so a new command goes into both at the same place. A text
// left out would leave a null last entry for find_command to compare with.
static const char* const kCommands[HOSTCMD_COUNT] = {
    "gettcpconnections",
    "getsocketconnections",
    "getexternalconnections",
    "getwebconnections",
    "gettcpinfo",
    "getmodbusinfo",
    "getreceivers",
    "getlocalreceivers",
    "getallreceivers",
    "list_getreceivers",
    "list_receivers",
    "info",
    "memdump",
    "getownip",
    "connect",
    "disconnectall",
    "tcpserver",
    "tcpserverlocal",
    "stoptcpserver",
    "connectexternalmodules",
    "connect2externalgroup",
    "connectgroupreceiver",
    "connectgrouprectomain",
    "webfile",
    "webtext",
    "webhtml",
    "web404",
    "closewebsession",
    "createwebmessenger",
    "getf6x13",
    "getresfile",
    "modbus_setbyte",
    "modbus_setbyte_ifexists",
    "modbusregs",
    "debugstate",
    "setdebug",
    "cleardebug",
    "debugfile",
    "quit",
};

static const char kGroupPrefix[] = "connectgroupreceiver=";

// Exact names come first, so plain "connectgroupreceiver" is found in the table; with "=GROUP"
// behind it the prefix test gives the same command. -1 means the name is not in the table, though
// a layer may still serve it.
static i32 find_command(const char* name) {
  for (u32 i = 0; i < HOSTCMD_COUNT; i++)
    if (str_equal(name, kCommands[i])) return static_cast<i32>(i);
  if (str_startswith(name, kGroupPrefix)) return HOSTCMD_CONNECTGROUPRECEIVER;
  return -1;
}

// The first receiver of the main thread's table stands for "host". While there is none, the id 1
// is used.
u32 messenger_hostid(messenger* m) {
  threadctx* mc = m->threads[0].load(std::memory_order_relaxed);
  receiver* r = mc != nullptr && mc->capacity != 0 ? mc->receivers[0] : nullptr;
  return r != nullptr ? r->id : 1;
}

// Makes the answer but does not send it: the caller adds its parameters and calls
// messenger_sendmessage, and must check for null first. A command without a sender address gives
// an empty destination.
message* hostcmd_reply(messenger* m, const message* cmd, const char* name) {
  // Copied first: making the message may run a nested pass.
  char to[MESSENGER_NAMEMAX + 1 + 1000];
  str_copy(to, cmd->senderaddr != nullptr ? cmd->senderaddr : "", static_cast<u32>(sizeof(to)) - 1);
  message* r = messenger_newmessage(m, m->mainthread, messenger_hostid(m), to);
  if (r != nullptr) msg_setname(r, name);
  return r;
}

void hostcmd_replytext(messenger* m, const message* cmd, const char* name, const strbuf* sb) {
  message* r = hostcmd_reply(m, cmd, name);
  if (r == nullptr) return;
  msg_addstring(r, sb->buf != nullptr ? sb->buf : "");
  messenger_sendmessage(m, r);
}

// A fresh message from "host" to one group member; NULL for a free member.
static message* tomember(messenger* m, const char* member) {
  if (member == nullptr || member[0] == 0) return nullptr;
  char to[MESSENGER_NAMEMAX + 1];
  str_copy(to, member, MESSENGER_NAMEMAX);
  return messenger_newmessage(m, m->mainthread, messenger_hostid(m), to);
}

// Only copies are sent; the message itself is left to the caller. For an unknown group nothing is
// sent, and a member whose copy cannot be made is skipped while the rest get theirs.
static void fan_out(messenger* m, message* msg) {
  msggroup* g = messenger_findgroup(m, msg->group);
  if (g == nullptr) return;
  // Members are re-read through g: a nested pass may grow the member table.
  for (u32 i = 0; i < g->capacity; i++) {
    message* copy = tomember(m, g->members[i]);
    if (copy == nullptr) continue;
    msg_copy(copy, msg);
    // The copy was made in the name of "host"; with this address a member's answer goes to the one
    // who sent the group message.
    msg_setsenderaddr(copy, msg->senderaddr);
    // The copies speak for whoever sent the group message, not for "host".
    copy->origin = msg->origin;
    copy->originid = msg->originid;
    messenger_sendmessage(m, copy);
  }
}

// Flags are added to those already set, so one receiver can hold several subscriptions and asking
// twice changes nothing. A sender id that finds no receiver is passed over without a word.
static void subscribe(messenger* m, const message* msg, u8 flags) {
  receiver* r = messenger_findreceiver(m, msg->senderid);
  if (r != nullptr) r->flags = static_cast<u8>(r->flags | flags);
}

static void connect_tcp(messenger* m, const char* host, u32 port) { messenger_addconnect(m, host, port, 0); }

static void connect_target(messenger* m, const char* target) {
  if (target[0] == 0) return;
  const char* colon = str_chr(target, ':');
  if (colon == nullptr) {
    messenger_connectpipe(m, target);
    return;
  }
  char host[1000];
  u32 n = static_cast<u32>(colon - target);
  str_copy(host, target, n < 999 ? n : 999);
  u32 port = 0;
  // For "plc:502" port goes 5, 50, 502. Reading stops at the first character that is no digit, and
  // none at all leaves 0.
  for (const char* p = colon + 1; *p >= '0' && *p <= '9'; p++) port = port * 10 + static_cast<u32>(*p - '0');
  connect_tcp(m, host, port);
}

static void connectexternalmodules(messenger* m, message* msg) {
  const char* addr = msg_nextstring(msg);
  const char* name = msg_nextstring(msg);
  u32 id = m->rcvcounter.fetch_add(1) + 1;
  // The text first: a receiver without its alias would keep the messages
  // meant for the other instance. Static like the receiver record: the slot
  // may be reused, the text stays.
  char* alias = memory_strdup(m->mem, addr);
  receiver* r = alias != nullptr ? messenger_addmainreceiver(m, id, name) : nullptr;
  if (r == nullptr) {
    dbg_printf_s("receiver %s not added: no memory\n", name);
    return;
  }
  r->alias = alias;
  // Only now that the alias is set, as a retry before it would find the receiver without its
  // alias.
  messenger_retryall(m, r->name);
}

// Asks another instance to take a receiver of this one into its group. With hostname "A" and the
// parameters "B", "gui", "panel" the message goes to "B.host", carries "gui" and bears the sender
// address "A.panel".
static void connect2externalgroup(messenger* m, message* msg) {
  char to[1000];
  char from[1000];
  const char* instance = msg_nextstring(msg);
  const char* group = msg_nextstring(msg);
  const char* rec = msg_nextstring(msg);
  str_concat2(to, instance, ".host");
  str_concat3(from, m->hostname, ".", rec);
  message* out = messenger_newmessage(m, m->mainthread, messenger_hostid(m), to);
  if (out == nullptr) return;
  msg_setname(out, "connectgroupreceiver");
  msg_addstring(out, group);
  // connectgroupreceiver adds the sender address to the group, so it must be the member's and not
  // that of "host".
  msg_setsenderaddr(out, from);
  messenger_sendmessage(m, out);
}

static void getf6x13(messenger* m, message* msg) {
  message* r = hostcmd_reply(m, msg, "font6x13");
  if (r == nullptr) return;
  msg_adddata(r, image_getfont6x13(), GLYPH6X13_BYTES);
  messenger_sendmessage(m, r);
}

// Answers for a missing file too: name, index and 1 with the data, or name, index and 0 without
// it. The index plays no part in the lookup and is only handed back.
static void getresfile(messenger* m, message* msg) {
  const char* name = msg_nextstring(msg);
  u32 index = msg_nextint(msg);
  resources res;
  resources_init(&res, m->mem);
  u32 len = 0;
  const u8* data = resources_get(&res, name, &len);
  if (data == nullptr) dbg_printf_s("error resfile %s\n", name);
  message* r = hostcmd_reply(m, msg, "resfile");
  if (r != nullptr) {
    msg_addstring(r, name);
    msg_addint(r, index);
    msg_addint(r, data != nullptr ? 1 : 0);
    // The message keeps its own copy; the entry may sit in a buffer of res.
    if (data != nullptr) msg_adddata(r, data, len);
    messenger_sendmessage(m, r);
  }
  resources_free(&res);
}

static void memdump(messenger* m, message* msg) {
  strbuf sb;
  strbuf_init(&sb, m->mem);
  memory_debugmem(m->mem, &sb);
  hostcmd_replytext(m, msg, "memory dump", &sb);
  strbuf_free(&sb);
}

static void getownip(messenger* m, message* msg) {
  u8 ip[4];
  dns_localaddress(ip);
  message* r = hostcmd_reply(m, msg, "ownip");
  if (r == nullptr) return;
  for (u8 b : ip) msg_addint(r, b);
  messenger_sendmessage(m, r);
}

// What one link or page has in a group begins with this: the session's
// receiver name (its sub-messengers' names continue it), or the peer's name
// and its dot. False when the sender names neither.
static bool origin_prefix(messenger* m, const message* msg, char out[MESSENGER_NAMEMAX + 1]) {
  if (rights_origin(m, msg) == RIGHTS_WEB) {
    const char* rec = msg->senderrec != nullptr ? msg->senderrec : "";
    // The 8 is the length of "websess_". Longer names pass too, and the cut below takes off a
    // sub-messenger's suffix, so a page and its sub-messengers count as one.
    if (!str_startswith(rec, "websess_") || str_len(rec) < 8 + WEB_IDLEN) return false;
    str_copy(out, rec, 8 + WEB_IDLEN);
    return true;
  }
  const char* from = msg->senderaddr != nullptr ? msg->senderaddr : "";
  const char* dot = str_chr(from, '.');
  // The prefix holds the dot as well, so a peer name must be shorter than MESSENGER_NAMEMAX to fit
  // out.
  if (dot == nullptr || dot == from || static_cast<u32>(dot - from) >= MESSENGER_NAMEMAX) return false;
  // The + 1 keeps the dot: "hub2.gui" gives "hub2.", which "hub21.gui" does not begin with.
  str_copy(out, from, static_cast<u32>(dot - from) + 1);
  return true;
}

// Links and pages join the GUIs' group only, with a few names each: every
// member costs a copy of each lamp list, and the group lives as long as
// this instance.
static bool mayjoin(messenger* m, const message* msg, const char* group) {
  // An address that is a member already passes before the count, so joining again is not refused
  // at the limit.
  if (messenger_fromlocal(m, msg) || messenger_groupmember(m, group, msg->senderaddr)) return true;
  if (!str_equal(group, RIGHTS_OPENGROUP)) {
    rights_refused(m, msg, "host", "connectgroupreceiver to a group other than " RIGHTS_OPENGROUP);
    return false;
  }
  char prefix[MESSENGER_NAMEMAX + 1];
  if (!origin_prefix(m, msg, prefix) || messenger_groupcount(m, group, prefix) >= RIGHTS_ORIGINMEMBERS) {
    rights_refused(m, msg, "host", "connectgroupreceiver beyond its members");
    return false;
  }
  return true;
}

// A browser sub-messenger: the session's receiver name, "_" and a plain name.
static void createwebmessenger(messenger* m, message* msg) {
  const char* name = msg_nextstring(msg);
  u32 n = str_len(name);
  bool plain = n != 0 && n <= WEB_SUBNAMEMAX;
  for (u32 i = 0; i < n && plain; i++) {
    char c = name[i];
    // No dot among them, as the dot parts instance and receiver in an address.
    plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  }
  const char* rec = msg->senderrec != nullptr ? msg->senderrec : "";
  // The length must match exactly, so a sub-messenger cannot open sub-messengers of its own.
  if (!plain || !str_startswith(rec, "websess_") || str_len(rec) != 8 + WEB_IDLEN) {
    char shown[MESSENGER_NAMEMAX + 1];
    msg_shown(shown, rec, static_cast<u32>(sizeof(shown)));
    char line[DBG_LINESIZE];
    fmt_sprintf(line, static_cast<u32>(sizeof(line)), "createwebmessenger %s refused for %s", plain ? name : "?",
                static_cast<const char*>(shown));
    messenger_refused(m, MSGLINE_RIGHTS, line);
    return;
  }
  char full[MESSENGER_NAMEMAX + 1];
  str_concat3(full, rec, "_", name, static_cast<u32>(sizeof(full)));
  // A name the page has already is that one; a page has a few names, and
  // every one is a receiver that each message's routing looks through.
  if (messenger_findname(m, full, false, nullptr) != nullptr) return;
  char prefix[MESSENGER_NAMEMAX + 1];
  // With the "_" at its end the prefix leaves the session's own receiver out of the count.
  str_concat2(prefix, rec, "_", static_cast<u32>(sizeof(prefix)));
  u32 subs = 0;
  threadctx* mc = m->threads[0].load(std::memory_order_relaxed);
  for (u32 i = 0; i < mc->capacity; i++) {
    const receiver* r = mc->receivers[i];
    if (r != nullptr && r->id != 0 && str_startswith(r->name, prefix)) subs++;
  }
  if (subs >= WEB_SUBMESSENGERS) {
    rights_refused(m, msg, "host", "createwebmessenger beyond its names");
    return;
  }
  messenger_addreceiver(m, m->mainthread, full);
}

static void tcpinfo_reply(messenger* m, message* msg) {
  subscribe(m, msg, RCV_TCPINFO);
  receiver* r = messenger_findreceiver(m, msg->senderid);
  if (r != nullptr) messenger_tcpinfo(m, r);
}

// Optional ints: the first register and the number of registers that each
// write notice hands over by value, then those the sender mirrors, then how
// long a new unit's requests may wait for its values (see messenger_modbus.h).
static void modbusinfo(messenger* m, message* msg) {
  modbusstate* ms = messenger_modbus(m);
  if (ms != nullptr) {
    u32 r[5];
    for (u32& v : r) v = msg_nextint(msg);
    modbus_setranges(ms, r[0], r[1], r[2], r[3]);
    modbus_setvaluewait(ms, r[4]);
  }
  subscribe(m, msg, RCV_MODBUS);
}

// Each read moves on to the next parameter, so they stand in statements of their own: C++ does not
// fix the order in which call arguments are evaluated.
static void setbyte(messenger* m, message* msg, bool ifexists) {
  u32 unit = msg_nextint(msg);
  u32 reg = msg_nextint(msg);
  u32 value = msg_nextint(msg);
  modbus_setbyte(m, unit, reg, value, ifexists);
}

// The order of the steps matters: a group message is spread before its name is looked at, the
// rights come before anything acts on a name, and the layer is asked before the switch, so it can
// take over a command of the table.
void messenger_command(messenger* m, message* msg) {
  if (msg->group != nullptr) {
    fan_out(m, msg);
    return;
  }
  if (msg->kind != MSG_NAMED) return;
  i32 cmd = find_command(msg->name);
  // The "connectgroupreceiver=GROUP" form has the rights of its command.
  if (!rights_check(m, msg, "host", cmd >= 0 ? kCommands[cmd] : msg->name)) return;
  // Stands before the layer's turn, so the layer does not see this command. An empty path leaves
  // the log file as it is.
  if (cmd == HOSTCMD_DEBUGFILE) {
    const char* path = msg_nextstring(msg);
    if (path[0] != 0) app_setlogfile(&g_app, path);
    return;
  }
  if (m->layers.command != nullptr && m->layers.command(m, msg)) return;
  switch (cmd) {
    case HOSTCMD_GETTCPCONNECTIONS: subscribe(m, msg, RCV_TCPNOTICES); return;
    case HOSTCMD_GETSOCKETCONNECTIONS: subscribe(m, msg, RCV_PIPENOTICES); return;
    case HOSTCMD_GETEXTERNALCONNECTIONS: subscribe(m, msg, RCV_TCPNOTICES | RCV_PIPENOTICES); return;
    case HOSTCMD_GETWEBCONNECTIONS: subscribe(m, msg, RCV_WEBEVENTS); return;
    case HOSTCMD_GETTCPINFO: tcpinfo_reply(m, msg); return;
    case HOSTCMD_GETMODBUSINFO: modbusinfo(m, msg); return;
    case HOSTCMD_GETRECEIVERS:
    case HOSTCMD_GETLOCALRECEIVERS:
    case HOSTCMD_GETALLRECEIVERS:
    // The offset from the first of the four, 0 for getreceivers to 3 for list_getreceivers; the
    // enum must keep them together in this order.
    case HOSTCMD_LISTGETRECEIVERS: hostcmd_receivers(m, msg, static_cast<u32>(cmd - HOSTCMD_GETRECEIVERS)); return;
    case HOSTCMD_LISTRECEIVERS: hostcmd_peerreceivers(m, msg); return;
    case HOSTCMD_INFO: hostcmd_info(m, msg); return;
    case HOSTCMD_MEMDUMP: memdump(m, msg); return;
    case HOSTCMD_GETOWNIP: getownip(m, msg); return;
    case HOSTCMD_CONNECT: connect_target(m, msg_nextstring(msg)); return;
    case HOSTCMD_DISCONNECTALL:
      messenger_linkdisconnectall(m);
      messenger_tcpdisconnectall(m);
      return;
    case HOSTCMD_TCPSERVER:
    case HOSTCMD_TCPSERVERLOCAL: {
      u32 port = msg_nextint(msg);
      u32 bufsize = msg_nextint(msg);
      // Plain tcpserver is local too unless tcpall is set.
      messenger_addserver(m, port, bufsize, cmd == HOSTCMD_TCPSERVERLOCAL || !m->tcpall);
      return;
    }
    case HOSTCMD_STOPTCPSERVER: messenger_stopservers(m); return;
    case HOSTCMD_CONNECTEXTERNALMODULES: connectexternalmodules(m, msg); return;
    case HOSTCMD_CONNECT2EXTERNALGROUP: connect2externalgroup(m, msg); return;
    case HOSTCMD_CONNECTGROUPRECEIVER: {
      // The prefix is 21 characters, sizeof counting its terminator as a 22nd:
      // "connectgroupreceiver=gui" gives "gui". The plain form takes the group from its first
      // parameter.
      const char* group =
          str_startswith(msg->name, kGroupPrefix) ? msg->name + sizeof(kGroupPrefix) - 1 : msg_nextstring(msg);
      if (mayjoin(m, msg, group)) messenger_groupadd(m, group, msg->senderaddr);
      return;
    }
    case HOSTCMD_CONNECTGROUPRECTOMAIN: {
      // Steps over a leading int that the command carries but does not use, so that the group is
      // read next.
      msg_nextint(msg);
      const char* group = msg_nextstring(msg);
      messenger_groupadd(m, group, msg_nextstring(msg));
      return;
    }
    case HOSTCMD_WEBFILE:
    case HOSTCMD_WEBTEXT:
    case HOSTCMD_WEBHTML:
    case HOSTCMD_WEB404: web_complete(m, msg, static_cast<u32>(cmd - HOSTCMD_WEBFILE)); return;
    case HOSTCMD_CLOSEWEBSESSION: websession_closeid(m, msg_nextstring(msg)); return;
    case HOSTCMD_CREATEWEBMESSENGER: createwebmessenger(m, msg); return;
    case HOSTCMD_GETF6X13: getf6x13(m, msg); return;
    case HOSTCMD_GETRESFILE: getresfile(m, msg); return;
    case HOSTCMD_MODBUSSETBYTE:
    case HOSTCMD_MODBUSSETBYTEIFEXISTS: setbyte(m, msg, cmd == HOSTCMD_MODBUSSETBYTEIFEXISTS); return;
    case HOSTCMD_MODBUSREGS: modbus_setregs(m, msg); return;
    case HOSTCMD_DEBUGSTATE:
    case HOSTCMD_SETDEBUG:
    case HOSTCMD_CLEARDEBUG: hostcmd_debug(m, msg, static_cast<u32>(cmd - HOSTCMD_DEBUGSTATE)); return;
    case HOSTCMD_QUIT: app_quit(&g_app, "messenger quit"); return;
  }
  // Reached only by a name that is neither in the table nor taken by the layer.
  msg_dump(msg);
}

// A thread without a context, or a message that cannot be made, ends the call quietly; the caller
// is not told.
void messenger_send2int(messenger* m, hostthread* t, u32 senderid, const char* dest, const char* name, u32 a, u32 b) {
  if (messenger_threadctx(m, t) == nullptr) return;
  message* msg = messenger_newmessage(m, t, senderid, dest);
  if (msg == nullptr) return;
  msg_setname(msg, name);
  msg_addint(msg, a);
  msg_addint(msg, b);
  messenger_sendmessage(m, msg);
}
