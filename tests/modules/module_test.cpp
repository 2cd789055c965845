// The module tree: child slots, exit, removal, delivery and the two roots.
#include "modules/module.h"

#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "modules/appctx.h"
#include "modules/host.h"
#include "modules/messenger/messenger.h"
#include "runtime/os/os_system.h"
#include "support/allocfail.h"

namespace {

// Shared trace of handler calls, in call order. Tests compare it whole, so an extra, missing or
// reordered call fails them; SetUp empties it.
std::vector<std::string> g_log;

// The header has to stay the first member: handlers receive a modulectx pointer and cast it to
// leafctx and back.
struct leafctx {
  modulectx hdr;
  // Handed by address to module_framework on each call that gets that far; leaf logs an exit only
  // while it is still 0.
  u8 exitdone;
  u32 timer;  // ms; 0 = none
};

// Registers a timer at init when its name says so ("t:<name>").
void leaf(modulectx* ctx, i32 code, void* arg) {
  switch (code) {
    case MODULE_CREATECHILD: {
      auto* rec = static_cast<modulecreate*>(arg);
      // The parent's slot must already carry id, handler and type, but no
      // context yet.
      childslot* slot = nullptr;
      // Looks for a slot with the new id and a null ctx, so it has to run before
      // module_createchild below. Null entries in the table are skipped.
      for (i32 i = 0; i < rec->parentctx->childcap; i++) {
        childslot* s = rec->parentctx->children[i];
        if (s && s->id == rec->id && !s->ctx) slot = s;
      }
      g_log.push_back(std::string("create ") + rec->name +
                      (slot && slot->handler == leaf && slot->type == rec->type ? " slot" : " noslot"));
      auto* c = reinterpret_cast<leafctx*>(module_createchild(rec, sizeof(leafctx)));
      // The timer length is only noted here; MODULE_INIT does the registering, with the finished
      // context.
      if (c != nullptr && rec->name[0] == 't' && rec->name[1] == ':') c->timer = 10;
      return;
    }
    case MODULE_INIT:
      module_initfolders(ctx);
      g_log.push_back(std::string("init ") + ctx->name);
      if (reinterpret_cast<leafctx*>(ctx)->timer)
        host_setcyclic(ctx->thread, leaf, ctx, reinterpret_cast<leafctx*>(ctx)->timer);
      return;
    // Logged before module_framework runs, so a parent's line comes ahead of its children's, and
    // exitdone is tested before the framework can change it.
    case MODULE_EXIT:
      if (!reinterpret_cast<leafctx*>(ctx)->exitdone) g_log.push_back(std::string("exit ") + ctx->name);
      break;
    case MODULE_DELIVER: g_log.push_back(std::string("deliver ") + ctx->name); break;
  }
  // Creation and init return early. Exit, delivery and codes without a case, such as
  // MODULE_ADDCHILD and MODULE_REMOVECHILD, end up here, which is how a leaf can be a parent too.
  module_framework(ctx, leaf, &reinterpret_cast<leafctx*>(ctx)->exitdone, code, arg);
}

class ModuleTree : public ::testing::Test {
 protected:
  void SetUp() override {
    g_log.clear();
    memory_create(&mem);
    ids.next = 100;
    t.mem = &mem;
    t.ids = &ids;
    host_createroot(&t, module_roothandlerthread);
    root = t.rootctx;
  }
  void TearDown() override { memory_freemem(&mem); }

  // Sends MODULE_ADDCHILD straight to the parent's own handler and takes the new context from the
  // request. The handler must match the parent, because it becomes the child's parenthandler.
  modulectx* Add(modulectx* parent, const char* name, u32 id, u32 type = 0) {
    moduleaddchild req{};
    req.handler = leaf;
    req.name = name;
    req.id = id;
    req.type = type;
    // MODULE_NEWMEMORY is turned into what the request needs: type MODULE_OWNMEMORY plus a memory
    // object made here, which goes when the child is removed.
    if (type == MODULE_NEWMEMORY) {
      req.type = MODULE_OWNMEMORY;
      req.mem = memory_new();
    }
    if (parent == root)
      module_roothandlerthread(parent, MODULE_ADDCHILD, &req);
    else
      leaf(parent, MODULE_ADDCHILD, &req);
    return req.resultctx;
  }
  void Remove(modulectx* parent, u32 id) {
    if (parent == root)
      module_roothandlerthread(parent, MODULE_REMOVECHILD, &id);
    else
      leaf(parent, MODULE_REMOVECHILD, &id);
  }
  // Counts entries with a context rather than the table's size, since entries without one are
  // unused.
  u32 LiveTimers() {
    u32 n = 0;
    for (i32 i = 0; i < t.timercap; i++) n += t.timers[i].ctx != nullptr;
    return n;
  }

  memory mem{};
  idcounter ids{};
  hostthread t{};
  modulectx* root = nullptr;
};

TEST_F(ModuleTree, RootAndChildContexts) {
  EXPECT_STREQ(root->name, "root");
  EXPECT_EQ(root->id, 0u);
  EXPECT_EQ(root->rootctx, root);
  EXPECT_EQ(root->parentctx, nullptr);
  modulectx* a = Add(root, "a", 7);
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(a->name, "a");
  EXPECT_EQ(a->id, 7u);
  EXPECT_EQ(a->thread, &t);
  EXPECT_EQ(a->rootctx, root);
  EXPECT_EQ(a->parentctx, root);
  EXPECT_EQ(a->parenthandler, module_roothandlerthread);
  modulectx* b = Add(a, "b", 8);
  EXPECT_EQ(b->parentctx, a);
  EXPECT_EQ(b->parenthandler, leaf);
  EXPECT_EQ(b->rootctx, root);
  // Each child is created and then initialised before the next is added, and "slot" shows that its
  // slot was filled in before its handler ran.
  EXPECT_EQ(g_log, (std::vector<std::string>{"create a slot", "init a", "create b slot", "init b"}));
  EXPECT_EQ(root->children[0]->name, a->name);
}

TEST_F(ModuleTree, SlotsAreReusedThenTheTableGrowsByEight) {
  for (u32 i = 1; i <= 8; i++) Add(root, "m", i);
  ASSERT_EQ(root->childcap, 8);
  // Keeps the slot addresses, not the table's, so that growth can be checked to leave the slots
  // themselves in place.
  childslot* first8[8];
  for (int i = 0; i < 8; i++) first8[i] = root->children[i];

  // A freed slot is taken before growing, at the same position.
  Remove(root, 3);
  // An id of 0 marks a slot as free while the slot itself stays allocated.
  EXPECT_EQ(first8[2]->id, 0u);
  Add(root, "again", 20);
  EXPECT_EQ(root->childcap, 8);
  EXPECT_EQ(root->children[2], first8[2]);
  EXPECT_EQ(first8[2]->id, 20u);
  EXPECT_STREQ(first8[2]->name, "again");

  // The ninth child grows the table; the first eight stay where they are.
  Add(root, "ninth", 9);
  ASSERT_EQ(root->childcap, 16);
  for (int i = 0; i < 8; i++) EXPECT_EQ(root->children[i], first8[i]);
  ASSERT_NE(root->children[8], nullptr);
  EXPECT_EQ(root->children[8]->id, 9u);
  for (int i = 9; i < 16; i++) EXPECT_EQ(root->children[i], nullptr);
}

TEST_F(ModuleTree, ExitReachesEveryChildOnce) {
  modulectx* a = Add(root, "a", 1);
  Add(a, "a1", 2);
  Add(root, "b", 3);
  Add(root, "gone", 4);
  Remove(root, 4);  // exits "gone" now, not again with the tree
  // Drops the "exit gone" line that the removal has just logged, so only the tree's own exits are
  // compared.
  g_log.clear();
  module_roothandlerthread(root, MODULE_EXIT, nullptr);
  // The second exit must add nothing to the log, as each leaf's exitdone is set by then.
  module_roothandlerthread(root, MODULE_EXIT, nullptr);
  EXPECT_EQ(g_log, (std::vector<std::string>{"exit a", "exit a1", "exit b"}));
}

TEST_F(ModuleTree, RemovingAChildWithItsOwnMemoryFreesItAndItsSubtreeTimers) {
  u64 before = os_pagesheld();
  modulectx* own = Add(root, "t:own", 1, MODULE_NEWMEMORY);
  // Added with the default type 0, so it lives in its parent's memory object and disappears with
  // it.
  modulectx* inner = Add(own, "t:inner", 2);
  Add(root, "t:shared", 3);
  EXPECT_EQ(inner->mem, own->mem);
  EXPECT_NE(own->mem, &mem);
  EXPECT_EQ(LiveTimers(), 3u);

  // Three timers run: own, inner and shared. Removing id 1 takes the first two and leaves one.
  Remove(root, 1);
  // Neither the child's nor its child's timer may point into the freed
  // memory object.
  EXPECT_EQ(LiveTimers(), 1u);
  EXPECT_EQ(os_pagesheld(), before);
  EXPECT_EQ(root->children[0]->id, 0u);

  // A child sharing its parent's memory: its context stays readable.
  modulectx* shared = root->children[1]->ctx;
  Remove(root, 3);
  EXPECT_EQ(LiveTimers(), 0u);
  EXPECT_STREQ(shared->name, "t:shared");
  // An id nobody has changes nothing.
  Remove(root, 99);
}

TEST_F(ModuleTree, DeliverStopsAtTheAddressee) {
  modulectx* a = Add(root, "a", 1);
  Add(a, "a1", 2);
  Add(a, "a2", 3);
  Add(root, "b", 4);
  // Id 999 matches nobody, so all four modules are visited. Id 1 is a: its children are skipped,
  // but its sibling b is still visited. Id 3 is a2, which has no children to skip, so the visits
  // equal those for 999.
  struct {
    u32 id;
    std::vector<std::string> visits;
  } rows[] = {
      {999, {"deliver a", "deliver a1", "deliver a2", "deliver b"}},
      {1, {"deliver a", "deliver b"}},
      {3, {"deliver a", "deliver a1", "deliver a2", "deliver b"}},
  };
  for (auto& r : rows) {
    g_log.clear();
    int payload = 0;
    // The log is read right after this call, so delivery has to be finished when host_post
    // returns.
    host_post(&t, r.id, MODULE_IMAGEREQUEST, &payload);
    EXPECT_EQ(g_log, r.visits) << r.id;
  }
}

TEST(ModuleExit, RemovesTheReceiver) {
  app_init(&g_app);
  g_app.progname = memory_strdup(&g_app.mem, "prog");
  g_app.ids.memory = &g_app.mem;
  g_app.ids.next = 500;
  hostthread t{};
  t.mem = &g_app.mem;
  t.clock = &g_rt.clock;
  t.ids = &g_app.ids;
  messenger_init(&g_messenger, &t);
  host_run(&t, module_roothandlerthread);  // no timers: root made, init, exit
  // The first root has already been through its exit, so the test goes on with a new one.
  t.rootctx = nullptr;
  host_createroot(&t, module_roothandlerthread);
  modulectx* a = host_addmodule(&t, "a", leaf, 0, 0);
  a->receiver = messenger_addreceiver(&g_messenger, &t, "a");
  ASSERT_NE(a->receiver, 0u);
  ASSERT_NE(messenger_findreceiver(&g_messenger, a->receiver), nullptr);
  module_roothandlerthread(t.rootctx, MODULE_EXIT, nullptr);
  EXPECT_EQ(messenger_findreceiver(&g_messenger, a->receiver), nullptr);
  module_roothandlerthread(t.rootctx, MODULE_EXIT, nullptr);
  // Goes before app_free, because the messenger was set up on a thread that uses g_app's memory.
  messenger_free(&g_messenger);
  app_free(&g_app);
}

int g_starts;
hostthread* g_startedwith;
void CountStart(hostthread* t) {
  g_starts++;
  g_startedwith = t;
}
void CountAppStart() { g_starts++; }

TEST(ModuleRoot, InitStartsTheApplicationOrTheThreadOnce) {
  memory mem{};
  memory_create(&mem);
  idcounter ids{};
  hostthread t{};
  t.mem = &mem;
  t.ids = &ids;
  t.startfn = CountStart;
  g_starts = 0;
  // No timers registered: the loop ends without a pass.
  host_run(&t, module_roothandlerthread);
  EXPECT_EQ(g_starts, 1);
  EXPECT_EQ(g_startedwith, &t);

  // A second thread record without a startfn: with module_roothandler the start has to come
  // through the global module_appstart instead.
  hostthread m{};
  m.mem = &mem;
  m.ids = &ids;
  g_starts = 0;
  module_appstart = CountAppStart;
  host_run(&m, module_roothandler);
  // The hook is global, so it is cleared to keep later tests in this process from calling
  // CountAppStart.
  module_appstart = nullptr;
  EXPECT_EQ(g_starts, 1);
  memory_freemem(&mem);
}

// The framework's tables under refused memory: a child (with its timer and,
// for some, a memory object of its own) or a shared record is added whole or
// not at all, every table stays sound, and the thread still takes the next
// one. Between runs the tables are given back by hand, since the framework
// itself frees nothing but a child's own memory object.
TEST(ModuleTables, GrowWholeOrNotAtAllUnderRefusedMemory) {
  auto addchild = [](hostthread* t, u32 i) {
    std::string name = "t:c" + std::to_string(i);
    // Every fifth child, i = 4, 9, 14 and so on, gets a memory object of its own, so both kinds
    // meet refused memory.
    return host_addmodule(t, name.c_str(), leaf, i % 5 == 4 ? MODULE_NEWMEMORY : MODULE_SHAREDMEMORY, 0) != nullptr;
  };
  const u32 kMany = 3 * MODULE_CHILDSTEP + 1;  // past more than one growth of every table
  idcounter ids{};
  ids.next = 100;
  hostthread t{};
  u32 added = 0;
  // The four callbacks set up a fresh thread, do the work, check the tables and give the memory
  // back. The work returns false at the first refusal.
  u32 refused = allocfail_sweep({
      [&](memory* m) {
        // The record holds atomics: cleared in place, not assigned.
        t.~hostthread();
        new (&t) hostthread{};
        t.mem = m;
        t.ids = &ids;
        host_createroot(&t, module_roothandlerthread);
        added = 0;
      },
      [&] {
        for (u32 i = 0; i < kMany; i++) {
          if (!addchild(&t, i)) return false;
          added++;
          if (host_addshared(&t, 1 + i) == nullptr) return false;
          added++;
        }
        return true;
      },
      [&](bool ok) {
        modulectx* root = t.rootctx;
        u32 live = 0;
        for (i32 i = 0; i < root->childcap; i++) {
          childslot* s = root->children[i];
          // Slots without an id are free, and a refused child may leave one behind, so they do not
          // count as live.
          if (s == nullptr || s->id == 0) continue;
          live++;
          EXPECT_NE(s->ctx, nullptr);
          EXPECT_NE(s->name, nullptr);
          EXPECT_TRUE(s->type != MODULE_OWNMEMORY || s->mem != nullptr);
        }
        // A timer left by a child that was refused halfway would have a context that no live slot
        // holds.
        for (i32 i = 0; i < t.timercap; i++) {
          modulectx* tc = t.timers[i].ctx;
          if (tc == nullptr) continue;
          bool known = false;
          for (i32 k = 0; k < root->childcap; k++)
            known |= root->children[k] != nullptr && root->children[k]->id != 0 && root->children[k]->ctx == tc;
          EXPECT_TRUE(known) << "a timer of a module that is not in the tree";
        }
        u32 records = 0;
        for (i32 i = 0; i < t.sharedcap; i++) records += t.shared[i] != nullptr;
        // If the record for i = 3 is refused, added is 7: four children and three records, which
        // is what the tables must hold.
        EXPECT_EQ(live + records, added) << "what the caller was told was added is there, nothing more";
        if (ok) {
          EXPECT_EQ(added, 2 * kMany);
        }
        // As 99 % 5 is 4, this child also needs its own memory object. The clean-up below covers
        // it as well.
        EXPECT_TRUE(addchild(&t, 99)) << "still takes the next child";
        EXPECT_NE(host_addshared(&t, 99), nullptr) << "and the next record";
      },
      [&] {
        modulectx* root = t.rootctx;
        for (i32 i = 0; i < root->childcap; i++) {
          childslot* s = root->children[i];
          if (s == nullptr || s->id == 0) continue;
          // Removal frees the child's whole memory object, context included; a sharing child's
          // context is freed singly. The children table is freed only after this loop, which still
          // reads it.
          if (s->type == MODULE_OWNMEMORY) {
            module_removechild(root, s->id);
          } else {
            memory_free(t.mem, s->ctx);
          }
        }
        if (root->children != nullptr) memory_free(t.mem, root->children);
        if (t.timers != nullptr) memory_free(t.mem, t.timers);
        if (t.shared != nullptr) memory_free(t.mem, t.shared);
      },
  });
  // Without a single refusal, the checks above would have shown nothing about failure.
  EXPECT_GT(refused, 0u);
}

}  // namespace
