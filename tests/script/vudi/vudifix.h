// The GUI runtime's tests: a runtime in headless mode on a fresh memory
// object and a clock the test moves by hand, programs from the VM's test
// assembler, the host callback's calls recorded, the command words a frame
// collected, and the quit request put back after each test.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "modules/appctx.h"
#include "modules/messenger/messenger.h"
#include "runtime/cal.h"
#include "runtime/memory.h"
#include "runtime/rtctx.h"
#include "script/vudi/rtgrproc.h"
#include "script/vudi/vudi.h"
#include "support/allocfail.h"
#include "support/mainthread.h"
#include "support/testutil.h"
#include "support/vmasm.h"
#include "support/vmtest.h"

inline std::atomic<u64> vudifix_tick{0};

class vudifix : public ::testing::Test {
 public:
  void SetUp() override {
    vmtest_clearquit();
    vudifix_tick = 1000;
    os_settimesource(testutil_faketime<vudifix_tick>);
    cal_init(&clock);
    memory_create(&mem);
    init(nullptr, nullptr);
  }
  void TearDown() override {
    done();
    memory_freemem(&mem);
    os_settimesource(nullptr);
    vmtest_clearquit();
  }
  void init(messenger* m, hostthread* t) {
    rtgrproc_init(&rt, host, this, m, t, &mem, &clock, "t");
    rtgrproc_setheadless(&rt, 0, 0);
  }
  void done() {
    testutil_capture quiet;
    rtgrproc_free(&rt);
    rtgrproc_destruct(&rt);
    quiet.text();
  }
  static void host(void* ctx, i32 code, void*) { static_cast<vudifix*>(ctx)->hostcalls.push_back(code); }
  // Loads the program and runs its main part; returns what was logged.
  std::string start(const std::string& text) {
    words = vmasm(text);
    EXPECT_FALSE(words.empty());
    EXPECT_EQ(rtgrproc_loadprogram(&rt, words.data(), static_cast<u32>(words.size() * 4)), 1u);
    if (probing) probe();
    testutil_capture cap;
    rtgrproc_start(&rt, 0);
    return cap.text();
  }
  std::string cycle() {
    testutil_capture cap;
    rtgrproc_cycle(&rt);
    return cap.text();
  }
  // Calls of appinfo objects' method 0 (which the runtime ignores) are the
  // programs' probe: their first members x, y, xs, ys are recorded.
  void probe() { vm_sethandler(&rt.program, probehandler, this); }
  static void probehandler(void* user, programctx* p, u32 code, u32 method, u32 klass, vmvar* mb, u32* is, u32* depth,
                           u64* ps) {
    vudifix* t = static_cast<vudifix*>(user);
    if (code == VMREQ_CALL && klass == VC_APPINFO)
      t->probes.push_back({mb[0].value, mb[1].value, mb[2].value, mb[3].value});
    vudi_dispatch(&t->rt, p, code, method, klass, mb, is, depth, ps);
  }
  void advance(u64 ms) { vudifix_tick += ms; }
  std::u16string wtext(const vmvar& v) const {
    return v.text != nullptr ? std::u16string(reinterpret_cast<const char16_t*>(v.text)) : u"(null)";
  }
  i32 G(u32 n) const { return rt.program.globals[n].value; }
  // The command words collected since the last frame, as numbers.
  std::vector<u32> commands() const { return std::vector<u32>(rt.cmds, rt.cmds + rt.cmdcount); }
  void clearcommands() { rt.cmdcount = 0; }
  vmvar* members(u32 object) const { return rt.program.objects[object]->members; }

  bool probing = true;
  memory mem{};
  appclock clock{};
  rtgrproc rt{};
  std::vector<u32> words;
  std::vector<i32> hostcalls;
  std::vector<std::vector<i32>> probes;
};

// The runtime on the application's messenger in the test's main thread, for
// the tests of its receivers.
class vudimsgfix : public vudifix {
 public:
  void SetUp() override {
    vudifix::SetUp();
    done();
    thread = testsupport_mainthread("pelux", tmp.path().c_str());
    init(&g_messenger, thread);
  }
  void TearDown() override {
    done();
    messenger_free(&g_messenger);
    app_free(&g_app);
    init(nullptr, nullptr);
    vudifix::TearDown();
  }

  testutil_tempdir tmp;
  hostthread* thread = nullptr;
};

// "declobj" of a class with its member count, as the compiler declares it.
inline std::string vudifix_decl(u32 klass, u32 object, u32 members) {
  return "declobj " + std::to_string(klass) + " " + std::to_string(object) + "." + std::to_string(members);
}

// Assembly text for a member set, a text member set and a method call of one
// object; the tests build their programs from these.
inline std::string vudifix_setm(u32 object, u32 member, i32 v) {
  return "setm " + std::to_string(object) + "." + std::to_string(member) + " " + std::to_string(v) + "; ";
}
inline std::string vudifix_settext(u32 object, u32 member, const std::string& t) {
  return "setmtext \"" + t + "\" " + std::to_string(object) + "." + std::to_string(member) + "; ";
}
inline std::string vudifix_call(u32 object, u32 klass, u32 method) {
  return "call " + std::to_string(method) + " " + std::to_string(object) + "." + std::to_string(klass) + "; ";
}

// The allocation-failure sweep over a runtime of its own on the sweep's
// memory: prepare (may be empty) before each run, the code loaded and
// started, then run judges the run; after (may be empty) uses the runtime
// once nothing is refused. The number of refused runs.
inline u32 vudifix_sweep(appclock* clock, const std::vector<u32>& code, const std::function<bool(rtgrproc*)>& run,
                         const std::function<void(rtgrproc*)>& after = {}, const std::function<void()>& prepare = {}) {
  rtgrproc r{};
  memory* sm = nullptr;
  testutil_capture quiet;
  u32 refused = allocfail_sweep({[&](memory* m) {
                                   sm = m;
                                   allocfail_fill(m);
                                   if (prepare) prepare();
                                 },
                                 [&]() {
                                   r.~rtgrproc();
                                   new (&r) rtgrproc();
                                   rtgrproc_init(&r, nullptr, nullptr, nullptr, nullptr, sm, clock, "s");
                                   rtgrproc_setheadless(&r, 64, 48);
                                   if (rtgrproc_loadprogram(&r, code.data(), static_cast<u32>(code.size() * 4)) == 0)
                                     return false;
                                   rtgrproc_start(&r, 0);
                                   return run(&r);
                                 },
                                 [&](bool) {
                                   if (after) after(&r);
                                 },
                                 [&]() {
                                   rtgrproc_destruct(&r);
                                   vmtest_clearquit();
                                 }});
  quiet.text();
  return refused;
}
