// Shared set-up of the application-module tests: the real messenger on the
// main thread's record, a module tree served by host passes on a fake clock,
// a receiver "tester" that sends commands and collects what comes back, a
// fresh data folder (XDG_DATA_HOME) per test, and the lamps module's host.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <string>
#include <vector>

#include "app/device/simlamp.h"
#include "app/lamps.h"
#include "modules/appctx.h"
#include "modules/host.h"
#include "modules/messenger/messenger.h"
#include "modules/module.h"
#include "runtime/cal.h"
#include "runtime/os/os_hid.h"
#include "storage/resources.h"
#include "support/mainthread.h"
#include "support/testutil.h"

namespace modtest {

inline std::atomic<u64> g_tick{40000000};

struct Got {
  std::string name;
  std::string from;
  std::vector<u32> ints;
  std::vector<std::string> strings;
};

// What the modules send to "host" past the messenger's own commands (the
// server's side of the Modbus protocol); installed by the tests that look.
inline std::vector<Got> g_tohost;
inline bool CaptureHost(messenger*, message* m) {
  Got g;
  g.name = m->name != nullptr ? m->name : "";
  for (u32 i = 0; i < m->count; i++)
    if (m->params[i].type == MSG_INT) g.ints.push_back(m->params[i].ival);
  g_tohost.push_back(g);
  return true;
}
inline std::vector<Got> ToHost(const std::string& name) {
  std::vector<Got> v;
  for (auto& g : g_tohost)
    if (g.name == name) v.push_back(g);
  return v;
}

class ModuleHost : public ::testing::Test {
 protected:
  void SetUp() override {
    // The modules read the linked archive; naming it here also makes the
    // linker take it, which nothing else in a test program does.
    ASSERT_GT(resarchive_size, 0u);
    ASSERT_NE(resarchive_data, nullptr);
    ASSERT_TRUE(tmp_.made());
    setenv("XDG_DATA_HOME", dir_.c_str(), 1);
    os_settimesource(testutil_faketime<g_tick>);
    t_ = testsupport_mainthread("lampsmod", dir_.c_str());
    me_ = messenger_addreceiver(&g_messenger, t_, "tester");
  }

  void TearDown() override {
    Stop();
    messenger_free(&g_messenger);
    app_free(&g_app);
    os_settimesource(nullptr);
    unsetenv("XDG_DATA_HOME");
  }

  // Builds the root and runs its init, which calls fn.
  void Start(hoststartfn fn) {
    t_->startfn = fn;
    host_createroot(t_, module_roothandlerthread);
    module_roothandlerthread(t_->rootctx, MODULE_INIT, nullptr);
    u64 now = cal_getms(t_->clock);
    for (i32 i = 0; i < t_->timercap; i++) t_->timers[i].due = now;
    started_ = true;
  }
  void Stop() {
    if (!started_) return;
    started_ = false;
    module_roothandlerthread(t_->rootctx, MODULE_EXIT, nullptr);
  }

  // Lets ms of fake time pass in host passes 10 ms apart.
  void Run(u32 ms) {
    for (u32 i = 0; i < ms; i += 10) {
      g_tick += 10;
      cal_update(t_->clock);
      host_pass(t_, cal_getms(t_->clock));
      messenger_cycle(&g_messenger);
    }
  }

  message* New(const char* to, const char* name) {
    message* m = messenger_newmessage(&g_messenger, t_, me_, to);
    msg_setname(m, name);
    return m;
  }
  void Send(const char* to, const char* name, std::vector<u32> ints = {}) {
    message* m = New(to, name);
    for (u32 v : ints) msg_addint(m, v);
    messenger_sendmessage(&g_messenger, m);
  }
  // Everything "tester" holds, in order.
  std::vector<Got> Drain() {
    std::vector<Got> out;
    while (message* m = messenger_getmessage(&g_messenger, t_, me_)) {
      Got g;
      g.name = m->name != nullptr ? m->name : "";
      g.from = m->senderrec != nullptr ? m->senderrec : "";
      for (u32 i = 0; i < m->count; i++) {
        msgparam* p = &m->params[i];
        if (p->type == MSG_INT) g.ints.push_back(p->ival);
        if (p->type == MSG_STRING) g.strings.push_back(p->str != nullptr ? p->str : "");
      }
      out.push_back(g);
    }
    return out;
  }
  // The one message of that name (fails when there is not exactly one).
  Got Only(const std::vector<Got>& v, const std::string& name) {
    Got r;
    int n = 0;
    for (auto& g : v)
      if (g.name == name) {
        r = g;
        n++;
      }
    EXPECT_EQ(n, 1) << name;
    return r;
  }

  testutil_tempdir tmp_{"lampsmod"};
  std::string dir_ = tmp_.path();
  hostthread* t_ = nullptr;
  u32 me_ = 0;
  bool started_ = false;
};

// The lamps module's tests: the HID layer sees no device nodes, so discovery
// finds only the simulated lamps a test starts.
inline lampsctx* g_lamps = nullptr;
inline void StartLamps(hostthread* t) {
  lamps_threadstart(t);
  g_lamps = reinterpret_cast<lampsctx*>(t->rootctx->children[0]->ctx);
}

class LampsHost : public ModuleHost {
 protected:
  void SetUp() override {
    ModuleHost::SetUp();
    os_hidresetload();
    os_hidsetroots("/nonexistent-hidraw/", "/nonexistent-dev/");
  }
  void TearDown() override {
    ModuleHost::TearDown();
    simlamps_stop();
    os_hidsetroots(nullptr, nullptr);
    os_hidresetload();
    g_lamps = nullptr;
  }
  // Collects what the modules send to "host" (see ToHost).
  void WatchHost() {
    g_tohost.clear();
    g_messenger.layers.command = CaptureHost;
  }
};

}  // namespace modtest
