// Script programs beside this test, compiled after the prelude by the
// runtime itself and run headless: what they print, frame by frame.
#include <algorithm>

#include "script/vudi/vudiprogram.h"

namespace {

class vudiscript : public vudiprogram {
 public:
  // Compiles and starts the program; false when it does not compile.
  bool load(const char* name) {
    std::string source = testutil_readfile(std::string(TEST_SOURCE_DIR) + "/tests/script/vudi/scripts/" + name);
    EXPECT_FALSE(source.empty()) << name;
    return compile(source);
  }
  // Cycles 1-ms apart until frames more frames have run; the printed text.
  std::string frames(u32 n) {
    u32 until = rt.frame + n;
    for (u32 guard = 0; rt.frame < until && guard < 100 * n; guard++) {
      cycle();
      if (rt.frame < until) advance(1);
    }
    return printed();
  }
};

TEST_F(vudiscript, FrameTicksAndTheirGlobals) {
  ASSERT_TRUE(load("frames.sc"));
  EXPECT_EQ(frames(3), "frame 0 ms 0\nframe 1 ms 16\nframe 2 ms 33\n");
}

TEST_F(vudiscript, ClicksKeysAndEscape) {
  ASSERT_TRUE(load("input.sc"));
  frames(1);
  rtgrproc_injectevent(&rt, RTGREVENT_LEFTDOWN, 15, 16);
  rtgrproc_injectevent(&rt, RTGREVENT_LEFTUP, 40, 40);
  rtgrproc_injectevent(&rt, RTGREVENT_KEYDOWN, 'x', 0);
  rtgrproc_injectevent(&rt, RTGREVENT_KEYDOWN, VS_KEY_ESC, 0);
  EXPECT_EQ(frames(1), "cb 3 5 6\ncb 20 120 0\ncb 20 27 0\nescape\n");
  EXPECT_NE(std::find(hostcalls.begin(), hostcalls.end(), RTGR_HOSTESC), hostcalls.end());
}

TEST_F(vudiscript, OptionTextObjectsAndValueFunctions) {
  ASSERT_TRUE(load("objects.sc"));
  EXPECT_EQ(printed(), "1 1 1 640\n0 1000\n65535 16317688\n");
  EXPECT_EQ(std::string(rt.window.options), "xs=640,ys=480,x=0,y=0,norealtime,window,title=a b,backbuffers=1");
}

TEST_F(vudiscript, ProgramContextsSleepWholeFrames) {
  ASSERT_TRUE(load("waits.sc"));
  EXPECT_EQ(frames(6), "tick 0 at 0\ntick 1 at 2\ntick 2 at 4\n");
}

TEST_F(vudiscript, ACompileErrorKeepsTheProgramFromStarting) {
  testutil_capture cap;
  EXPECT_EQ(rtgrproc_compile(&rt, "int a;\na = ;\n"), 0);
  EXPECT_NE(cap.text().find("rtgrproc: compile error"), std::string::npos);
  EXPECT_EQ(rt.error, 1);
  EXPECT_EQ(rt.ready, 0);
}

}  // namespace
