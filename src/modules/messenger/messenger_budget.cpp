// messenger: the memory budget of what peers make the hub hold.
#include "modules/messenger/messenger.h"
#include "runtime/str.h"

static bool budget_inuse(const msgbudgetaddr& a) {
  return a.bytes != 0 || a.requests != 0 || a.answers.load(std::memory_order_relaxed) != 0;
}

// Every link asks for its address's entry at each pass: under a flood of
// links a scan of the whole table each time was a sixth of the hub's time.
// The entry last found for an address is remembered by a hash of it, and a
// scan looks at the address before the counts.
static u32 budget_hash(u32 ip) { return (ip * 2654435761u) >> (32 - MESSENGER_BUDGETHINTBITS); }

static const msgbudgetaddr* budget_lookup(const msgbudget* b, u32 ip) {
  u8* hint = &b->hint[budget_hash(ip)];
  const msgbudgetaddr* a = &b->addrs[*hint % MESSENGER_BUDGETADDRS];
  if (a->ip == ip && budget_inuse(*a)) return a;
  for (u32 i = 0; i < MESSENGER_BUDGETADDRS; i++) {
    a = &b->addrs[i];
    if (a->ip != ip || !budget_inuse(*a)) continue;
    *hint = static_cast<u8>(i);
    return a;
  }
  return nullptr;
}

static msgbudgetaddr* budget_find(msgbudget* b, u32 ip) { return const_cast<msgbudgetaddr*>(budget_lookup(b, ip)); }

static u64 budget_heldby(const msgbudgetaddr* a) {
  return a == nullptr ? 0 : static_cast<u64>(a->bytes) + a->answers.load(std::memory_order_relaxed);
}

static u64 budget_all(const msgbudget* b) { return b->total + b->answers.load(std::memory_order_relaxed); }

// The entry of ip, a free one made its own when it has none; NULL when
// every entry is another address's.
static msgbudgetaddr* budget_entry(msgbudget* b, u32 ip) {
  msgbudgetaddr* a = budget_find(b, ip);
  for (u32 i = 0; i < MESSENGER_BUDGETADDRS && a == nullptr; i++)
    if (!budget_inuse(b->addrs[i])) a = &b->addrs[i];
  if (a != nullptr) a->ip = ip;
  return a;
}

// What the address holds but its messages in service and their answers.
static u64 budget_keptby(const msgbudgetaddr* a) {
  return a == nullptr ? 0 : a->bytes > a->serving ? a->bytes - a->serving : 0;
}

// The address holding most (kept) but ip and the ones already let go, when
// it holds more than least.
static msgbudgetaddr* budget_most(msgbudget* b, u32 ip, const u32* gone, u32 ngone, u64 least) {
  msgbudgetaddr* most = nullptr;
  for (msgbudgetaddr& a : b->addrs) {
    if (!budget_inuse(a) || a.ip == ip) continue;
    bool let = false;
    for (u32 k = 0; k < ngone; k++) let = let || gone[k] == a.ip;
    if (!let && budget_keptby(&a) > least && (most == nullptr || budget_keptby(&a) > budget_keptby(most))) most = &a;
  }
  return most;
}

// Every layer lets go of what it holds for ip.
static void budget_shed(messenger* m, u32 ip) {
  for (messengerlayer* l : {&m->layers.link, &m->layers.web})
    if (l->shed != nullptr) l->shed(m, ip);
}

bool messenger_budgettake(messenger* m, u32 ip, u32 n, u32* why) {
  msgbudget* b = &m->budget;
  if (why != nullptr) *why = BUDGET_TAKEN;
  if (n == 0) return true;
  // At a full total the addresses holding more than this one will give
  // way, most first; what they hold in flight (messages being served)
  // comes back as it is served, so a few may go for one take.
  enum : u32 { ROUNDS = 8 };
  u32 gone[ROUNDS];
  u32 ngone = 0;
  for (;;) {
    const msgbudgetaddr* own = budget_find(b, ip);
    const u64 mine = budget_heldby(own) + n;
    if (mine > MESSENGER_ADDRSHARE) {
      if (why != nullptr) *why = BUDGET_SHARE;
      return false;
    }
    if (budget_all(b) + n <= MESSENGER_BUDGET) break;
    msgbudgetaddr* most = ngone < ROUNDS ? budget_most(b, ip, gone, ngone, budget_keptby(own) + n) : nullptr;
    if (most == nullptr) {
      if (why != nullptr) *why = BUDGET_TOTAL;
      return false;
    }
    gone[ngone++] = most->ip;
    budget_shed(m, most->ip);
  }
  msgbudgetaddr* a = budget_entry(b, ip);
  if (a == nullptr) {  // every entry an address's: the newcomer holds nothing
    if (why != nullptr) *why = BUDGET_TOTAL;
    return false;
  }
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

u32 messenger_budgetkept(const messenger* m, u32 ip) {
  return static_cast<u32>(budget_keptby(budget_lookup(&m->budget, ip)));
}

u32 messenger_budgetheld(const messenger* m, u32 ip) {
  return static_cast<u32>(budget_heldby(budget_lookup(&m->budget, ip)));
}

u32 messenger_wayslot(const char* name, u32 n) {
  u32 h = 2166136261u;
  for (u32 i = 0; i < n && name[i] != 0; i++) h = (h ^ static_cast<u8>(name[i])) * 16777619u;
  return h % MESSENGER_WAYSLOTS;
}

// What a message holds, near enough: the record, its data, and the pages
// of its pool (a grown parameter table, texts beyond the record's area).
static u32 way_bytes(const message* msg) {
  u64 n = sizeof(message);
  for (u32 i = 0; i < msg->count; i++) {
    const msgparam* p = &msg->params[i];
    if (p->type == MSG_DATA) n += p->ival;
  }
  if (msg->pool.mem != nullptr && msg->pool.cur != nullptr)
    for (const poolblock* b = msg->pool.cur->first; b != nullptr; b = b->next) n += static_cast<u64>(b->used) + b->free;
  return n > 0xffffffffu ? 0xffffffffu : static_cast<u32>(n);
}

bool messenger_budgetcharge(messenger* m, message* msg, u32* why) {
  const u32 n = way_bytes(msg);
  if (!messenger_budgettake(m, msg->ip, n, why)) return false;
  msgbudgetaddr* a = budget_find(&m->budget, msg->ip);
  if (a->requests++ == 0) m->budget.askers++;
  m->budget.requests++;
  a->serving += n;
  msg->budget = a;
  msg->charged = n;
  msg->answer = 0;
  return true;
}

void messenger_budgetuncharge(messenger* m, message* msg) {
  msgbudgetaddr* a = msg->budget;
  if (a == nullptr || msg->answer) return;
  msg->budget = nullptr;
  const u32 n = msg->charged < a->bytes ? msg->charged : a->bytes;
  a->bytes -= n;
  a->serving -= n < a->serving ? n : a->serving;
  m->budget.total -= n;
  if (a->requests != 0 && --a->requests == 0 && m->budget.askers != 0) m->budget.askers--;
  if (a->requests == 0) a->serving = 0;
  if (m->budget.requests != 0) m->budget.requests--;
}

void messenger_budgetanswer(messenger* m, threadctx* c, message* msg) {
  // The message being served stays held (and its address's entry with it)
  // until the main thread has taken every answer sent before its release.
  const message* asked = c != nullptr ? c->current : nullptr;
  if (asked == nullptr || asked->budget == nullptr || asked->answer) return;
  const u32 n = way_bytes(msg);
  asked->budget->answers.fetch_add(n, std::memory_order_relaxed);
  m->budget.answers.fetch_add(n, std::memory_order_relaxed);
  msg->budget = asked->budget;
  msg->charged = n;
  msg->answer = 1;
}

void messenger_budgetanswered(messenger* m, message* msg) {
  msgbudgetaddr* a = msg->budget;
  if (a == nullptr || !msg->answer) return;
  msg->budget = nullptr;
  a->answers.fetch_sub(msg->charged, std::memory_order_relaxed);
  m->budget.answers.fetch_sub(msg->charged, std::memory_order_relaxed);
}

bool messenger_budgetaskedout(const messenger* m, u32 ip) {
  const msgbudget* b = &m->budget;
  const msgbudgetaddr* a = budget_lookup(b, ip);
  // A few always; beyond them, its share of what all may hold.
  if (a == nullptr || a->requests < MESSENGER_ADDRQUEUEDMIN) return false;
  return b->requests >= MESSENGER_PEERQUEUED || a->requests >= MESSENGER_PEERQUEUED / b->askers;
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
