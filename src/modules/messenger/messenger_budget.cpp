// messenger: the memory budget of what peers make the hub hold.
#include "modules/messenger/messenger.h"
#include "runtime/str.h"

static msgbudgetaddr* budget_find(msgbudget* b, u32 ip) {
  for (msgbudgetaddr& a : b->addrs)
    if (a.bytes != 0 && a.ip == ip) return &a;
  return nullptr;
}

bool messenger_budgettake(messenger* m, u32 ip, u32 n) {
  msgbudget* b = &m->budget;
  if (n == 0) return true;
  if (b->total + n > MESSENGER_BUDGET) return false;
  msgbudgetaddr* a = budget_find(b, ip);
  if (a == nullptr) {
    for (u32 i = 0; i < MESSENGER_BUDGETADDRS && a == nullptr; i++)
      if (b->addrs[i].bytes == 0) a = &b->addrs[i];
    if (a == nullptr) return false;  // every entry an address's: the newcomer holds nothing
    a->ip = ip;
  }
  if (static_cast<u64>(a->bytes) + n > MESSENGER_ADDRSHARE) return false;
  a->bytes += n;
  b->total += n;
  return true;
}

void messenger_budgetgive(messenger* m, u32 ip, u32 n) {
  msgbudgetaddr* a = budget_find(&m->budget, ip);
  if (a == nullptr || n == 0) return;
  if (n > a->bytes) n = a->bytes;  // never below zero, whatever a caller gives
  a->bytes -= n;
  m->budget.total -= n;
}

u32 messenger_budgetheld(const messenger* m, u32 ip) {
  for (const msgbudgetaddr& a : m->budget.addrs)
    if (a.bytes != 0 && a.ip == ip) return a.bytes;
  return 0;
}

u32 messenger_wayslot(const char* name, u32 n) {
  u32 h = 2166136261u;
  for (u32 i = 0; i < n && name[i] != 0; i++) h = (h ^ static_cast<u8>(name[i])) * 16777619u;
  return h % MESSENGER_WAYSLOTS;
}

// What a message holds, near enough: the record and its texts and data.
static u32 way_bytes(const message* msg) {
  u64 n = sizeof(message);
  for (u32 i = 0; i < msg->count; i++) {
    const msgparam* p = &msg->params[i];
    if (p->type == MSG_DATA) n += p->ival;
    if (p->type == MSG_STRING && p->str != nullptr) n += str_len(p->str);
  }
  return n > 0xffffffffu ? 0xffffffffu : static_cast<u32>(n);
}

static u32 way_slot(const message* msg) {
  const char* addr = msg->destaddr != nullptr ? msg->destaddr : "";
  const char* dot = str_chr(addr, '.');
  return messenger_wayslot(addr, dot != nullptr ? static_cast<u32>(dot - addr) : str_len(addr));
}

void messenger_wayon(messenger* m, const message* msg) {
  m->ways[way_slot(msg)].fetch_add(way_bytes(msg), std::memory_order_relaxed);
}

void messenger_wayoff(messenger* m, const message* msg) {
  m->ways[way_slot(msg)].fetch_sub(way_bytes(msg), std::memory_order_relaxed);
}
