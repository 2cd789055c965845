// The archive's main GUI program in the desktop's headless runtime, on the
// application's messenger in the caller's thread, with stand-ins for its
// peers ("cfg", "lamps", "ctrl", "ws") that give it the GUI settings and a
// lamp list: the native picture the browser's page is held against, and the
// frames its benchmark times. One at a time per process (it sets up the
// application context and the runtime's clock).
#pragma once
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "modules/appctx.h"
#include "modules/message.h"
#include "modules/messenger/messenger.h"
#include "runtime/cal.h"
#include "runtime/memory.h"
#include "script/vudi/rtgrproc.h"
#include "storage/resources.h"
#include "support/golden.h"
#include "support/mainthread.h"
#include "support/testutil.h"

inline std::atomic<u64> guinative_tick{1000};

class guinative {
 public:
  // Starts the program with the start parameter (1 the desktop's), gives it
  // the settings and the lamp list (as "lamps_intlist" carries it), and runs
  // it until its window shows the lamps page.
  guinative(const std::vector<i32>& settings, const std::vector<i32>& lamps, u32 param = 1) {
    os_settimesource(testutil_faketime<guinative_tick>);
    cal_init(&clock_);
    memory_create(&mem_);
    thread_ = testsupport_mainthread("pelux", dir_.path().c_str());
    resources_initarchive(&res_, &mem_, resarchive_data, resarchive_size);
    rtgrproc_init(&rt, nullptr, nullptr, &g_messenger, thread_, &mem_, &clock_, "native");
    rtgrproc_setheadless(&rt, 0, 0);
    rt.res = &res_;
    for (const char* name : {"cfg", "lamps", "ctrl", "ws"})
      peers_.push_back(messenger_addreceiver(&g_messenger, thread_, name));
    u32 len = 0;
    const u8* bin = resources_get(&res_, "gui/gui.bin", &len);
    if (bin == nullptr) return;
    code_.assign(len / 4, 0);
    std::memcpy(code_.data(), bin, len);
    if (rtgrproc_loadprogram(&rt, code_.data(), len) != 1) return;
    rtgrproc_start(&rt, param);
    tell(0, "guisettings", settings);
    tell(0, "minisettings", {4, 20, 1, 1, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    tell(1, "lamps_intlist", lamps);
    for (u32 i = 0; i < 60; i++) frame();
  }
  ~guinative() {
    rtgrproc_free(&rt);
    rtgrproc_destruct(&rt);
    messenger_free(&g_messenger);
    app_free(&g_app);
    resources_free(&res_);
    memory_freemem(&mem_);
    os_settimesource(nullptr);
  }
  guinative(const guinative&) = delete;
  guinative& operator=(const guinative&) = delete;

  // One frame of the runtime's clock after an optional window event,
  // composed as the browser's page composes it; what the program sent to
  // its peers is dropped.
  void frame(u32 event = 0, u32 a = 0, u32 b = 0) {
    if (event != 0) rtgrproc_injectevent(&rt, event, a, b);
    u32 before = rt.frame;
    for (u32 guard = 0; rt.frame == before && guard < 1000; guard++) {
      guinative_tick += 1;
      rtgrproc_cycle(&rt);
    }
    if (rt.windowopen) rtgrproc_renderto(&rt, &rt.window.frame);
    for (u32 id : peers_)
      while (messenger_getmessage(&g_messenger, thread_, id) != nullptr) {
      }
  }
  // The window's picture as a binary PPM ("" while no window is open).
  std::string picture() const { return rt.windowopen ? golden_toppm(&rt.window.frame) : ""; }

  // A message with ints to the program, as its peer (0 "cfg", 1 "lamps",
  // 2 "ctrl", 3 "ws") sends it.
  void tell(u32 peer, const char* name, const std::vector<i32>& ints) {
    message* msg = messenger_newmessage(&g_messenger, thread_, peers_[peer], "gui");
    if (msg == nullptr) return;
    msg_setname(msg, name);
    for (i32 v : ints) msg_addint(msg, static_cast<u32>(v));
    messenger_sendmessage(&g_messenger, msg);
  }

  rtgrproc rt{};

 private:
  testutil_tempdir dir_{"guinative"};
  memory mem_{};
  appclock clock_{};
  resources res_{};
  hostthread* thread_ = nullptr;
  std::vector<u32> peers_;
  std::vector<u32> code_;
};
