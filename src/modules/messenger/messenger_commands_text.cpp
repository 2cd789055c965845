// messenger commands: the answers that are texts (receiver lists, system
// info, debug state) and the receiver names a peer reports.
#include <cstring>

#include "modules/appctx.h"
#include "modules/host.h"
#include "modules/messenger/messenger_commands.h"
#include "modules/messenger/messenger_link.h"
#include "runtime/dbg.h"
#include "runtime/str.h"
#include "runtime/strbuf.h"

// Builds the text answers to commands sent to "host": a handler collects lines in a strbuf, sends
// it through hostcmd_replytext and then frees it. The names come from the main thread's receiver
// table, the link table and the group table, whose free slots are skipped. hostcmd_peerreceivers
// works the other way round: it parses a list that came from a peer and stores it on that peer's
// hostlink, where hostcmd_info later reads it.
static threadctx* mainctx(messenger* m) { return m->threads[0].load(std::memory_order_relaxed); }

// Names of the main table's receivers in use from slot first on; the
// sessions' only when sessions is set (messenger_receiverlist).
static void add_names(messenger* m, strbuf* sb, u32 first, bool sessions) {
  threadctx* mc = mainctx(m);
  for (u32 i = first; i < mc->capacity; i++) {
    receiver* r = mc->receivers[i];
    if (r != nullptr && r->id != 0 && (sessions || !str_startswith(r->name, "websess_"))) strbuf_addline(sb, r->name);
  }
}

// An entry whose id is 0 counts as free just like a null one, so callers test only for null.
static hostlink* link_at(linkstate* ls, u32 i) {
  hostlink* l = ls->links[i];
  return l != nullptr && l->id != 0 ? l : nullptr;
}

void hostcmd_receivers(messenger* m, message* cmd, u32 which) {
  static const char* const kReplies[] = {"receivers", "localreceivers", "allreceivers", "list_receivers"};
  // Keeps the index inside kReplies; a value out of range gets no reply at all.
  if (which > 3) return;
  strbuf sb;
  strbuf_init(&sb, m->mem);
  bool sessions = messenger_fromlocal(m, cmd);
  if (which == 2) {
    // The same text as the "allreceivers" broadcast.
    messenger_receiverlist(m, &sb, sessions);
  } else {
    // Slot 0, whose queue messenger_cycle reads as the commands to "host", is listed only for
    // "getlocalreceivers"; the other two lists start behind it.
    add_names(m, &sb, which == 1 ? 0 : 1, sessions);
  }
  linkstate* ls = messenger_linksmade(m);
  // Only "getreceivers" appends the peers' names here: for other values of which the condition
  // fails at once. The link state may be null.
  for (u32 i = 0; which == 0 && ls != nullptr && i < ls->linkcap; i++) {
    hostlink* l = link_at(ls, i);
    if (l != nullptr) strbuf_addline(&sb, l->peername);
  }
  hostcmd_replytext(m, cmd, kReplies[which], &sb);
  strbuf_free(&sb);
}

// A line of text up to (not including) its line end; returns where the next
// line starts.
static const char* line_end(const char* p, u32* len) {
  const char* e = p;
  while (*e != 0 && *e != '\n') e++;
  u32 n = static_cast<u32>(e - p);
  // For "ab\r\ncd" the scan stops at the line feed with n = 3, the carriage return is cut to leave
  // 2, and the next line starts at "cd". At the end of the text the returned pointer stands on the
  // zero, which ends the callers' loops.
  if (n != 0 && p[n - 1] == '\r') n--;
  *len = n;
  return *e == '\n' ? e + 1 : e;
}

void hostcmd_peerreceivers(messenger* m, message* cmd) {
  const char* names = msg_nextstring(cmd);
  const char* addr = cmd->senderaddr != nullptr ? cmd->senderaddr : "";
  // The peer's name is all that precedes the last dot, so "a.b.host" gives "a.b"; an address
  // without a dot is ignored.
  const char* dot = str_rchr(addr, '.');
  if (dot == nullptr) return;
  char peer[LINK_PEERNAMEMAX + 1];
  u32 n = static_cast<u32>(dot - addr);
  // Must come before the copy: peer holds LINK_PEERNAMEMAX characters and the closing zero.
  if (n > LINK_PEERNAMEMAX) return;
  str_copyn(peer, addr, n);
  peer[n] = 0;
  hostlink* l = messenger_findlink(m, peer);
  if (l == nullptr) return;
  // The sender address is the peer's own claim: only the link the list came
  // over may replace that link's list.
  if ((cmd->origin != MSG_ORIGIN_LINK && cmd->origin != MSG_ORIGIN_REMOTE) || cmd->originid != l->id) {
    char line[DBG_LINESIZE];
    str_concat3(line, "messenger: list_receivers for ", peer, " refused", static_cast<u32>(sizeof(line)));
    messenger_refused(m, MSGLINE_RIGHTS, line);
    return;
  }

  // One block: the pointers, then the texts.
  u32 count = 0;
  u64 bytes = 0;
  // First pass, for the size only. "ab\n\ncde" gives count 2 and bytes 3 + 4 = 7, since empty
  // lines are left out and each text needs its zero; with 8-byte pointers the block is 23 bytes.
  for (const char* p = names; *p != 0;) {
    u32 len = 0;
    const char* next = line_end(p, &len);
    if (len != 0) {
      count++;
      bytes += len + 1;
    }
    p = next;
  }
  // The old list goes before the new one is made, so an empty report or a failed allocation leaves
  // the link with no list. Pointer and count are reset together because hostcmd_info loops by the
  // count.
  if (l->peerreceivers != nullptr) memory_free(m->mem, l->peerreceivers);
  l->peerreceivers = nullptr;
  l->peerreceivercount = 0;
  if (count == 0) return;
  u64 size = count * sizeof(char*) + bytes;
  char** list = static_cast<char**>(memory_alloc(m->mem, static_cast<u32>(size)));
  if (list == nullptr) return;
  // The texts start right behind the pointer array, so freeing the list frees them too.
  char* text = reinterpret_cast<char*>(list + count);
  u32 k = 0;
  // The second pass has to skip the same lines as the first, or it would write past the block
  // sized there.
  for (const char* p = names; *p != 0;) {
    u32 len = 0;
    const char* next = line_end(p, &len);
    if (len != 0) {
      memcpy(text, p, len);
      text[len] = 0;
      list[k++] = text;
      text += len + 1;
    }
    p = next;
  }
  l->peerreceivers = list;
  l->peerreceivercount = count;
}

void hostcmd_info(messenger* m, message* cmd) {
  // The user name is looked up only when it has not been set yet.
  if (g_app.user == nullptr) app_username(&g_app);
  strbuf sb;
  strbuf_init(&sb, m->mem);
  strbuf_printf_s(&sb, "program:       %s\n", g_app.progname);
  strbuf_printf_ss(&sb, "user@computer: %s@%s\n", g_app.user, g_app.computer);
  strbuf_printf_s(&sb, "bindir:        %s\n", g_app.bindir);
  strbuf_printf_s(&sb, "appdata:       %s\n", m->mainthread != nullptr ? m->mainthread->datadir : nullptr);
  strbuf_printf_s(&sb, "os:            %s\n", "WIN64");
  strbuf_printf_s(&sb, "name:          %s\n", m->hostname);
  // Milliseconds to seconds, then split: 93784 s prints as 1 day and 02:03:04.
  u64 s = messenger_now(m) / 1000;
  strbuf_printf_iiii(&sb, "running:       %ud %02d:%02d:%02d\n", static_cast<i32>(s / 86400),
                     static_cast<i32>(s / 3600 % 24), static_cast<i32>(s / 60 % 60), static_cast<i32>(s % 60));

  strbuf_addstr(&sb, "receivers:\n");
  threadctx* mc = mainctx(m);
  // Starts at 1, so the "host" slot is not listed.
  for (u32 i = 1; i < mc->capacity; i++) {
    receiver* r = mc->receivers[i];
    if (r == nullptr || r->id == 0) continue;
    strbuf_printf_si(&sb, "    %40s thread %d", r->name, static_cast<i32>(r->thread));
    if (r->alias != nullptr) strbuf_printf_s(&sb, " ==> %s", r->alias);
    strbuf_addline(&sb, nullptr);
  }
  linkstate* ls = messenger_linksmade(m);
  for (u32 i = 0; ls != nullptr && i < ls->linkcap; i++) {
    hostlink* l = link_at(ls, i);
    if (l == nullptr) continue;
    strbuf_printf_s(&sb, "    %s\n", l->peername);
    // These are the names stored by hostcmd_peerreceivers; a link that has reported none has count
    // 0 and shows just its own name.
    for (u32 k = 0; k < l->peerreceivercount; k++) strbuf_printf_s(&sb, "        %s\n", l->peerreceivers[k]);
  }
  strbuf_addstr(&sb, "groups:\n");
  for (u32 i = 0; i < m->groupcap; i++) {
    msggroup* g = m->groups[i];
    if (g == nullptr) continue;
    strbuf_printf_s(&sb, "    %s\n", g->name);
    for (u32 k = 0; k < g->capacity; k++)
      if (g->members[k] != nullptr && g->members[k][0] != 0) strbuf_printf_s(&sb, "        %s\n", g->members[k]);
  }
  hostcmd_replytext(m, cmd, "system info", &sb);
  strbuf_free(&sb);
}

void messenger_debugstate(strbuf* sb) {
  // The flags are loaded one by one, so a switch changed by another thread meanwhile may show up
  // in part of the text only.
  const dbgflags& f = g_rt.dbgflags;
  if (f.logpath != nullptr) strbuf_printf_s(sb, "stdout to file: %s\n", f.logpath);
  strbuf_addline(sb, "flags:");
  if (f.systemmemory.load()) strbuf_addstr(sb, "systemmemory ");
  if (f.memory.load()) strbuf_addstr(sb, "memory ");
  if (f.messenger.load()) strbuf_addstr(sb, "messenger ");
  if (f.mapfile64.load()) strbuf_addstr(sb, "mapfile64 ");
  strbuf_addline(sb, nullptr);
  strbuf_addline(sb, "options:");
  if (f.withthreadid.load()) strbuf_addstr(sb, "threadid ");
  if (f.withmilliseconds.load()) strbuf_addstr(sb, "milliseconds ");
  if (f.withdate.load()) strbuf_addstr(sb, "date ");
  if (f.withtime.load()) strbuf_addstr(sb, "time ");
  strbuf_addline(sb, nullptr);
  i32 level = static_cast<i32>(f.userlevel.load());
  strbuf_printf_iii(sb, "userlevel: %u 0x%x %b\n", level, level, level);
}

void hostcmd_debug(messenger* m, message* cmd, u32 which) {
  static const char* const kReplies[] = {"reply_debugstate", "reply_setdebug", "reply_cleardebug"};
  if (which > 2) return;
  strbuf sb;
  strbuf_init(&sb, m->mem);
  if (which != 0) {
    dbgflags* f = &g_rt.dbgflags;
    const char* key = msg_nextstring(cmd);
    bool known;
    // "all" is special for "cleardebug" only; with "setdebug" it goes to dbg_setswitch like any
    // other key.
    if (which == 2 && str_equal(key, "all")) {
      dbg_debugoff(f);
      f->withthreadid = 0;
      f->withmilliseconds = 0;
      f->withdate = 0;
      f->withtime = 0;
      known = true;
    } else if (which == 1) {
      // Only "userlevel" takes its value from the message, as the parameter after the key; other
      // switches are simply set to 1.
      known = dbg_setswitch(f, key, str_equal(key, "userlevel") ? msg_nextint(cmd) : 1);
    } else {
      known = dbg_setswitch(f, key, 0);
    }
    if (!known) strbuf_addline(&sb, "error parameter");
  }
  // Written after the change, so the reply shows the resulting state, below the error line if the
  // key was unknown.
  messenger_debugstate(&sb);
  hostcmd_replytext(m, cmd, kReplies[which], &sb);
  strbuf_free(&sb);
}
