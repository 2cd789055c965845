// messenger: named groups of receiver addresses.
#include <cstring>

#include "modules/messenger/messenger.h"
#include "runtime/str.h"

msggroup* messenger_findgroup(messenger* m, const char* group) {
  for (u32 i = 0; i < m->groupcap; i++) {
    msggroup* g = m->groups[i];
    if (g != nullptr && str_equal(g->name, group)) return g;
  }
  return nullptr;
}

void messenger_groupadd(messenger* m, const char* group, const char* member) {
  if (group == nullptr || member == nullptr) return;
  if (str_chr(member, '.') != nullptr && messenger_isownaddress(m, member)) member = str_chr(member, '.') + 1;
  msggroup* g = messenger_findgroup(m, group);
  if (g == nullptr) {
    u32 slot = messenger_freeslot(m->mem, &m->groups, &m->groupcap);
    g = static_cast<msggroup*>(memory_allocstaticz(m->mem, static_cast<u32>(sizeof(msggroup))));
    g->name = memory_strdup(m->mem, group);
    messenger_growtable(m->mem, &g->members, &g->capacity);
    m->groups[slot] = g;
  }
  char name[MESSENGER_NAMEMAX + 1];
  str_copy(name, member, MESSENGER_NAMEMAX);
  if (name[0] == 0) return;  // "" marks a free member
  for (u32 i = 0; i < g->capacity; i++)
    if (g->members[i] != nullptr && strcmp(g->members[i], name) == 0) return;
  u32 slot = g->capacity;
  for (u32 i = 0; i < g->capacity && slot == g->capacity; i++)
    if (g->members[i] != nullptr && g->members[i][0] == 0) slot = i;
  if (slot == g->capacity) slot = messenger_freeslot(m->mem, &g->members, &g->capacity);
  if (g->members[slot] == nullptr)
    g->members[slot] = static_cast<char*>(memory_allocstaticz(m->mem, MESSENGER_NAMEMAX + 1));
  str_copy(g->members[slot], name, MESSENGER_NAMEMAX);
}

void messenger_groupremove(messenger* m, const char* name) {
  if (name == nullptr) return;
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
