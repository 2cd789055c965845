// messenger: named groups of receiver addresses.
#include <cstring>

#include "modules/messenger/messenger.h"
#include "runtime/dbg.h"
#include "runtime/str.h"

// Keeps named lists of receiver addresses in tables hanging off the messenger. Adding a member
// creates its group on first use, while the count and membership queries only look the group up.
// Removal blanks a member's text and leaves its buffer in the table, so a later add can reuse it.
// A null table entry therefore has no buffer yet, and an empty string is a buffer free for reuse.
msggroup* messenger_findgroup(messenger* m, const char* group) {
  for (u32 i = 0; i < m->groupcap; i++) {
    msggroup* g = m->groups[i];
    if (g != nullptr && str_equal(g->name, group)) return g;
  }
  return nullptr;
}

// A new group with its first member table; NULL when memory is refused.
// Static blocks, like every group record: they live as long as the messenger.
static msggroup* group_new(messenger* m, const char* group) {
  msggroup* g = static_cast<msggroup*>(memory_allocstaticz(m->mem, static_cast<u32>(sizeof(msggroup))));
  if (g == nullptr) return nullptr;
  g->name = memory_strdup(m->mem, group);
  if (g->name == nullptr || !module_grow(m->mem, &g->members, &g->capacity, MESSENGER_TABLESTEP)) return nullptr;
  return g;
}

bool messenger_groupadd(messenger* m, const char* group, const char* member) {
  // False is kept for refused memory; a missing argument adds nothing and still reports success.
  if (group == nullptr || member == nullptr) return true;
  if (str_chr(member, '.') != nullptr && messenger_isownaddress(m, member)) member = str_chr(member, '.') + 1;
  // The name is cut to its stored length first, so the duplicate check below compares like with
  // like.
  char name[MESSENGER_NAMEMAX + 1];
  str_copy(name, member, MESSENGER_NAMEMAX);
  msggroup* g = messenger_findgroup(m, group);
  if (g == nullptr) {
    u32 slot = 0;
    g = group_new(m, group);
    if (g == nullptr || !module_freeslot(m->mem, &m->groups, &m->groupcap, MESSENGER_TABLESTEP, &slot)) {
      if (g != nullptr) memory_free(m->mem, g->members);
      dbg_printf_s("group %s not made: no memory\n", group);
      return false;
    }
    // The group enters the table only once its name and member table exist, so lookups never meet
    // a half-made one.
    m->groups[slot] = g;
  }
  if (name[0] == 0) return true;  // "" marks a free member
  for (u32 i = 0; i < g->capacity; i++)
    if (g->members[i] != nullptr && strcmp(g->members[i], name) == 0) return true;
  // A slot equal to the capacity means no blank buffer was found.
  u32 slot = g->capacity;
  for (u32 i = 0; i < g->capacity && slot == g->capacity; i++)
    if (g->members[i] != nullptr && g->members[i][0] == 0) slot = i;
  if (slot == g->capacity) {
    // The buffer first, so that a refusal leaves no member entry without one.
    char* b = static_cast<char*>(memory_allocstaticz(m->mem, MESSENGER_NAMEMAX + 1));
    if (b == nullptr || !module_freeslot(m->mem, &g->members, &g->capacity, MESSENGER_TABLESTEP, &slot)) {
      dbg_printf_s("member %s not added: no memory\n", name);
      return false;
    }
    g->members[slot] = b;
  }
  str_copy(g->members[slot], name, MESSENGER_NAMEMAX);
  return true;
}

void messenger_groupremove(messenger* m, const char* name) {
  if (name == nullptr) return;
  // The length lets the test below look just past the match: removing "lamp" blanks "lamp" and
  // "lamp.1" but leaves "lamp2".
  u32 n = str_len(name);
  for (u32 i = 0; i < m->groupcap; i++) {
    msggroup* g = m->groups[i];
    if (g == nullptr) continue;
    for (u32 k = 0; k < g->capacity; k++) {
      char* mb = g->members[k];
      if (mb == nullptr || mb[0] == 0) continue;
      // An instance name removes that instance's members, and only its own:
      // the name must end where a "." follows.
      if (strcmp(mb, name) == 0 || (strncmp(mb, name, n) == 0 && mb[n] == '.')) mb[0] = 0;
    }
  }
}

u32 messenger_groupcount(messenger* m, const char* group, const char* prefix) {
  msggroup* g = messenger_findgroup(m, group);
  if (g == nullptr || prefix == nullptr) return 0;
  // An empty prefix has length 0 and so counts every member in use.
  u32 n = str_len(prefix);
  u32 count = 0;
  for (u32 i = 0; i < g->capacity; i++)
    if (g->members[i] != nullptr && g->members[i][0] != 0 && strncmp(g->members[i], prefix, n) == 0) count++;
  return count;
}

bool messenger_groupmember(messenger* m, const char* group, const char* member) {
  msggroup* g = messenger_findgroup(m, group);
  if (g == nullptr || member == nullptr) return false;
  // Mirrors the shortening done when adding, and the bounded compare below lets an over-long name
  // match its cut, stored form.
  if (str_chr(member, '.') != nullptr && messenger_isownaddress(m, member)) member = str_chr(member, '.') + 1;
  for (u32 i = 0; i < g->capacity; i++)
    if (g->members[i] != nullptr && g->members[i][0] != 0 && strncmp(g->members[i], member, MESSENGER_NAMEMAX) == 0)
      return true;
  return false;
}

void messenger_groupremoveprefix(messenger* m, const char* prefix) {
  u32 n = str_len(prefix);
  // An empty prefix would match every member and blank all groups.
  if (n == 0) return;
  for (u32 i = 0; i < m->groupcap; i++) {
    msggroup* g = m->groups[i];
    for (u32 k = 0; g != nullptr && k < g->capacity; k++) {
      char* mb = g->members[k];
      // Unlike removal by name, no "." is required: "lamp" clears "lamp2" too.
      if (mb != nullptr && strncmp(mb, prefix, n) == 0) mb[0] = 0;
    }
  }
}
