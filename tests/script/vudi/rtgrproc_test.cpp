// The GUI runtime host: the frame clocks, events and callbacks, the object
// table, the command list and render-into-image.
#include <thread>

#include "script/vudi/vudifix.h"

namespace {

// Objects: 0 globalfunctions, 1 display, 2 the probe (appinfo). Variables
// 12 to 14 are the callbacks' parameters.
const std::string HEAD = "varmem 16; declobj 0 0.16; declobj 1 1.21; declobj 13 2.11; call 0 1.1\n";

// A callback that reports every call (its id, the event code, a, b) and
// calls the registration statements reg on each run.
std::string cb(u32 id, const std::string& reg) {
  std::string n = std::to_string(id);
  return "callback " + n + " 12 13 14; jump 0 @a" + n + "\nb" + n + ": setm 2.0 " + n +
         "; setmv 12 2.1; setmv 13 2.2; setmv 14 2.3; call 0 2.13; " + reg + " return\na" + n + ": ";
}

std::string rect(i32 x, i32 y, i32 w, i32 h, u32 method) {
  return "setm 0.0 " + std::to_string(x) + "; setm 0.1 " + std::to_string(y) + "; setm 0.2 " + std::to_string(w) +
         "; setm 0.3 " + std::to_string(h) + "; call " + std::to_string(method) + " 0.0;";
}

using calls = std::vector<std::vector<i32>>;

TEST_F(vudifix, HeadlessFramesComeAt0_17_34_50_67_84) {
  start(HEAD + "end");
  std::vector<u64> at;
  for (u64 t = 0; t <= 90; t++) {
    size_t before = hostcalls.size();
    cycle();
    for (size_t i = before; i < hostcalls.size(); i++)
      if (hostcalls[i] == RTGR_HOSTFRAME) at.push_back(t);
    advance(1);
  }
  EXPECT_EQ(at, (std::vector<u64>{0, 17, 34, 50, 67, 84}));
  EXPECT_EQ(rt.frame, 6u);
  EXPECT_EQ(G(VG_DISPLAYFRAME), 5);
  EXPECT_EQ(G(VG_DISPLAYMS), 83) << "16667 us per frame, carried";
}

TEST_F(vudifix, GlobalsOfTheClockAndTheStart) {
  words = vmasm(HEAD + "end");
  rtgrproc_loadprogram(&rt, words.data(), static_cast<u32>(words.size() * 4));
  rtgrproc_start(&rt, 7);
  cycle();
  // The fake clock's local time is 1700000001 s: 22:13:21.
  EXPECT_EQ(G(VG_TIME_HH), 22);
  EXPECT_EQ(G(VG_TIME_MM), 13);
  EXPECT_EQ(G(VG_TIME_SS), 21);
  EXPECT_EQ(G(VG_STARTPARAMETER1), 7);
  EXPECT_EQ(G(VG_ESCPRESSED), 0);
  EXPECT_EQ(std::string(rt.window.options), "xs=640,ys=480,x=0,y=0,window,backbuffers=6");
  EXPECT_EQ(rt.window.width, 640u) << "the virtual screen follows display.open()";
  EXPECT_EQ(members(1)[VM_GRAPHIC_FORMAT].value, 888);
}

TEST_F(vudifix, NorealtimeTicksEvery16msAndRendersOnlyOnRepaint) {
  EXPECT_EQ(start(HEAD + cb(1, "call 32 0.0;") + "end"), "");
  // The same program as a norealtime window.
  rt.headless = 0;
  rt.win.norealtime = 1;
  probes.clear();
  cycle();  // sets the clock's base
  advance(50);
  cycle();
  EXPECT_EQ(probes.size(), 3u) << "three ticks after a 50-ms gap, in one cycle";
  EXPECT_EQ(rt.frame, 0u) << "nothing rendered without repaint";
  rtgrproc_injectevent(&rt, RTGREVENT_PAINT, 0, 0);
  advance(16);
  cycle();
  EXPECT_EQ(probes.size(), 4u);
  EXPECT_EQ(rt.frame, 1u);
  EXPECT_EQ(std::count(hostcalls.begin(), hostcalls.end(), RTGR_HOSTFRAME), 1);
  // A stall of minutes is not replayed: one tick, then on from now.
  advance(300000);
  cycle();
  EXPECT_EQ(probes.size(), 5u);
  advance(16);
  cycle();
  EXPECT_EQ(probes.size(), 6u);
  EXPECT_EQ(probes.back(), (std::vector<i32>{1, VS_CB_FRAMETICK, 1, 0}));
}

// A norealtime window with nothing happening rests: its owner may sleep to
// the rest's end, and the frames slept through then come in one go, before
// the input that woke it, so that a program counting frames (a long press)
// sees every one of them in order. Input makes every frame run on time
// again for a while.
TEST_F(vudifix, AQuietWindowRestsAndItsFramesComeBeforeTheInputThatWakesIt) {
  start(HEAD + cb(1, "call 32 0.0; " + rect(0, 0, 100, 100, VF_FUNCTIONS_GETMOUSECLICK)) + "end");
  rt.headless = 0;
  rt.win.norealtime = 1;
  rtgrproc_injectevent(&rt, RTGREVENT_PAINT, 0, 0);
  cycle();  // sets the clock's base
  u64 watch = 1;
  EXPECT_EQ(rtgrproc_restuntil(&rt, &watch), rt.nrtstep + RTGR_STEPMS) << "the window was drawn just now";
  EXPECT_EQ(watch, 0u) << "no window of the window layer to watch";
  for (u32 ms = 0; ms < 2 * RTGR_LIVEMS; ms += RTGR_STEPMS) {
    advance(RTGR_STEPMS);
    cycle();
  }
  EXPECT_EQ(rtgrproc_restuntil(&rt, &watch), rt.nrtstep + RTGR_RESTMS);

  probes.clear();
  u64 step = rt.nrtstep;
  advance(RTGR_RESTMS - 100);
  u32 due = static_cast<u32>((cal_getms(&clock) - step) / RTGR_STEPMS);
  rtgrproc_injectevent(&rt, RTGREVENT_LEFTDOWN, 5, 5);
  cycle();
  calls ticks;
  for (u32 i = 0; i < due; i++) ticks.push_back({1, VS_CB_FRAMETICK, static_cast<i32>(rt.frame), 0});
  calls want = ticks;
  want.insert(want.end() - 1, {1, VS_CB_MOUSECLICK, 5, 5});
  EXPECT_EQ(probes, want) << "the frames slept through, the click, then the frame due now";
  EXPECT_EQ(rtgrproc_restuntil(&rt, &watch), rt.nrtstep + RTGR_STEPMS) << "input wakes it up";
}

TEST_F(vudifix, MouseDeliveryByFlagsAndHalfOpenRectangles) {
  start(HEAD +
        cb(1, rect(10, 10, 20, 20, VF_FUNCTIONS_GETMOUSEOVER) + rect(10, 10, 20, 20, VF_FUNCTIONS_GETMOUSECLICK)) +
        cb(2, rect(10, 10, 20, 20, VF_FUNCTIONS_GETMOUSEMOVE)) +
        cb(3, rect(10, 10, 20, 20, VF_FUNCTIONS_GETMOUSERIGHTCLICK)) + "end");
  EXPECT_EQ(probes, (calls{{1, VS_CB_INIT, 0, 0}, {2, VS_CB_INIT, 0, 0}, {3, VS_CB_INIT, 0, 0}}));
  struct row {
    u32 event, x, y;
    calls expected;
  } rows[] = {
      {RTGREVENT_MOVE, 15, 15, {{1, VS_CB_MOUSEOVER, 0, 0}, {2, VS_CB_MOUSEMOVE, 5, 5}}},
      {RTGREVENT_LEFTDOWN, 29, 29, {{1, VS_CB_MOUSECLICK, 19, 19}, {2, VS_CB_MOUSEMOVE, 19, 19}}},
      {RTGREVENT_LEFTUP, 30, 30, {{1, VS_CB_MOUSEOUT, 0, 0}}},
      {RTGREVENT_LEFTDOWN,
       5,
       5,
       {{1, VS_CB_MOUSEOUTCLICKED, -5, -5}, {2, VS_CB_MOUSEOUTCLICKED, -5, -5}, {3, VS_CB_MOUSEOUTCLICKED, -5, -5}}},
      {RTGREVENT_RIGHTDOWN,
       10,
       10,
       {{1, VS_CB_MOUSEOVER, 0, 0}, {2, VS_CB_MOUSEMOVE, 0, 0}, {3, VS_CB_MOUSERIGHTCLICK, 0, 0}}},
      {RTGREVENT_RIGHTUP, 11, 12, {{2, VS_CB_MOUSEMOVE, 1, 2}, {3, VS_CB_MOUSERIGHTUP, 1, 2}}},
      {RTGREVENT_LEFTUP, 12, 12, {{1, VS_CB_MOUSEUP, 2, 2}, {2, VS_CB_MOUSEMOVE, 2, 2}}},
  };
  for (const row& r : rows) {
    probes.clear();
    rtgrproc_injectevent(&rt, r.event, r.x, r.y);
    cycle();
    EXPECT_EQ(probes, r.expected) << "event " << r.event << " at " << r.x << "," << r.y;
  }
}

TEST_F(vudifix, KeysWheelCursorEscapeCloseAndMinimize) {
  start(HEAD + cb(1, "call 34 0.0; call 36 0.0; call 37 0.0;") + "end");
  probes.clear();
  rtgrproc_injectevent(&rt, RTGREVENT_KEYDOWN, 65, 0);
  rtgrproc_injectevent(&rt, RTGREVENT_KEYDOWN, VS_KEY_ESC, 0);
  rtgrproc_injectevent(&rt, RTGREVENT_WHEELDOWN, 0, 0);
  rtgrproc_injectevent(&rt, RTGREVENT_CURSOR, 700, 800);
  rtgrproc_injectevent(&rt, RTGREVENT_CLOSE, 0, 0);
  rtgrproc_injectevent(&rt, RTGREVENT_MINIMIZED, 0, 0);
  cycle();
  EXPECT_EQ(probes, (calls{{1, VS_CB_KEY, 65, 0},
                           {1, VS_CB_KEY, VS_KEY_ESC, 0},
                           {1, VS_WHEEL_DOWN, 0, 0},
                           {1, VS_CB_MOUSEMOVEABS, 700, 800}}));
  EXPECT_EQ(G(VG_ESCPRESSED), 1);
  EXPECT_EQ(G(VG_WINDOWCLOSED), 1);
  EXPECT_EQ(G(VG_WINDOWMINIMIZED), 1);
  EXPECT_EQ(std::vector<i32>(hostcalls.begin(), hostcalls.begin() + 2),
            (std::vector<i32>{RTGR_HOSTESC, RTGR_HOSTCLOSE}));
  rtgrproc_injectevent(&rt, RTGREVENT_RESTORED, 0, 0);
  cycle();
  EXPECT_EQ(G(VG_WINDOWMINIMIZED), 0);
}

TEST_F(vudifix, CallbackIdsRegisterOnceAndPassesCallThemAll) {
  // The same id twice, then a second callback; registration outside
  // VS_CB_INIT (globalfunctions.getkeys in the main program) does nothing.
  start(HEAD + cb(5, "") + "callback 5 12 13 14; jump 0 @x; setm 2.0 99; return; x: " + cb(6, "") +
        "call 34 0.0; setm 0.0 1; setm 0.1 2; setm 0.2 3; call 31 0.0; call 30 0.0; end");
  EXPECT_EQ(probes, (calls{{5, VS_CB_INIT, 0, 0}, {6, VS_CB_INIT, 0, 0}, {5, 1, 2, 3}, {6, 1, 2, 3}}));
  EXPECT_EQ(rt.callbackcount, 2u);
  EXPECT_FALSE(rt.callbacks[0]->keys || rt.callbacks[1]->keys);
  probes.clear();
  cycle();
  EXPECT_EQ(probes, (calls{{5, VS_CB_INIT, 0, 0}, {6, VS_CB_INIT, 0, 0}}))
      << "changecallbacks: a VS_CB_INIT pass after the frame";
  EXPECT_EQ(rt.newcallbacks, 0);
}

TEST_F(vudifix, ReleasingObjectsLeavesAFreshProgramContext) {
  start(HEAD + cb(1, "") + vudifix_decl(VC_COMMUNICATOR, 3, VM_COMMUNICATOR_COUNT) + "; setmtext \"c\" 3." +
        std::to_string(VM_COMMUNICATOR_NAME) + "; " + vudifix_decl(VC_OBJECT, 4, VM_OBJECT_COUNT) +
        "; setm 4.16 8; setm 4.17 8; call 23 4.2; end");
  rtgrproc_communicate(&rt, "c", "hi", 5);
  EXPECT_EQ(wtext(members(3)[VM_COMMUNICATOR_RECEIVEDTEXT]), u"hi");
  EXPECT_EQ(members(3)[VM_COMMUNICATOR_MESSAGE].value, 5);
  EXPECT_EQ(rt.highmark, 3);
  rtgrproc_releaseobjects(&rt);
  EXPECT_EQ(rt.highmark, 0);
  EXPECT_EQ(rt.callbackcount, 0u);
  EXPECT_EQ(rt.ready, 0);
  EXPECT_EQ(rt.program.globalcount, u32{VG_COUNT});
  ASSERT_NE(rt.program.objects[1], nullptr);
  EXPECT_EQ(rt.program.objects[1]->klass, u32{VC_GRAPHIC});
  EXPECT_EQ(members(1)[VM_GRAPHIC_XS].value, 640);
  // The runtime takes a new program.
  start("varmem 16; declobj 2 2.151; setm 2.16 4; setm 2.17 4; call 23 2.2; end");
  EXPECT_EQ(rt.highmark, 2);
  EXPECT_EQ(std::string(rt.rtname), "t_rt");
}

TEST_F(vudifix, AFullObjectTableEndsTheProgram) {
  for (u32 i = 1; i < RTGR_OBJECTS; i++) ASSERT_NE(rtgrproc_newslot(&rt), nullptr);
  testutil_capture cap;
  EXPECT_EQ(rtgrproc_newslot(&rt), nullptr);
  EXPECT_EQ(cap.text(), "rtgrproc fatal!! images full\n");
  EXPECT_EQ(vmtest_quittext(), "rtgrerror");
  EXPECT_EQ(rt.highmark, i32{RTGR_OBJECTS});
}

TEST_F(vudifix, TheCommandListGrowsThenRefusesOncePerFrame) {
  for (u32 i = 0; i < 32767; i++) rtgrproc_cmd1(&rt, SCCMD_SHOW, 1);
  testutil_capture cap;
  rtgrproc_cmd1(&rt, SCCMD_SHOW, 1);
  rtgrproc_cmd1(&rt, SCCMD_SHOW, 1);
  EXPECT_EQ(cap.text(), "rtgrproc: command list full\n");
  EXPECT_EQ(rt.cmdcapacity, u32{RTGR_CMDMAX});
  EXPECT_LE(rt.cmdcount + 1, rt.cmdcapacity) << "room for the terminating word";
}

TEST_F(vudifix, RenderImageServedByTheCycleInItsThread) {
  start(HEAD + "end");
  image im;
  image_init(&im, &mem);
  image_create(&im, 64, 32, PIXFMT_888, 0);
  u32 frame = 12345;
  std::atomic<bool> done{false};
  bool served = false;
  std::thread asker([&] {
    served = rtgrproc_renderimage(&rt, &im, &frame);
    done = true;
  });
  while (!done) {
    cycle();
    advance(17);
    std::this_thread::yield();
  }
  asker.join();
  EXPECT_TRUE(served);
  EXPECT_NE(frame, 12345u);
  EXPECT_EQ(rt.renderrequest.load(), 0);
  image_free(&im);
}

// Set-up, objects of each kind, images, callbacks and a frame with refused
// memory: what could not be had is missing, nothing leaks, and a runtime
// made afterwards on the same memory still runs its frames.
TEST_F(vudifix, RefusedMemoryLeavesNothingBehind) {
  done();
  init(nullptr, nullptr);
  std::vector<u32> code =
      vmasm(HEAD + cb(1, "call 32 0.0;") + vudifix_decl(VC_OBJECT, 3, VM_OBJECT_COUNT) +
            "; setm 3.16 40; setm 3.17 30; call 5 3.2; " + vudifix_decl(VC_TERMINAL, 4, VM_TERMINAL_COUNT) +
            "; call 0 4.3; " + vudifix_decl(VC_BUILTINSLIDER, 5, VM_BUILTINSLIDER_COUNT) + "; call 0 5.8; " +
            vudifix_decl(VC_COMMUNICATOR, 6, VM_COMMUNICATOR_COUNT) + "; call 2 6.10; end");
  u32 refused = vudifix_sweep(
      &clock, code,
      [](rtgrproc* r) {
        rtgrproc_cycle(r);
        return r->highmark == 6 && r->callbackcount == 1 && !r->program.faulted;
      },
      [](rtgrproc* r) {
        rtgrproc_cycle(r);
        rtgrproc_renderto(r, &r->window.frame);
      });
  EXPECT_GE(refused, 1u);
}

}  // namespace
