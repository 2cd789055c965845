// The browser GUI runtime in a real browser: headless Chromium loads the
// server's page with the client script, the page's script and the built
// vozad.js; a stand-in for the web host gives it a GUI program, which draws
// an archive image (asked for with a direct request) into the canvas and
// talks with the test through the session.
#include <algorithm>
#include <string>

#include "codecs/imagefile.h"
#include "image/image.h"
#include "modules/net_fixture.h"
#include "support/devtools.h"

namespace {

const std::string kVozad = std::string(TEST_BINARY_DIR) + "/res/web/js/vozad.js";

class VozadPage : public nettest::Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    if (testutil_readfile(kVozad).find("browser GUI not built") != std::string::npos)
      GTEST_SKIP() << "vozad.js is the stand-in: emscripten is missing or this is a sanitizer build";
    if (access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "no chromium";
    port_ = a_.Serve();
  }
  std::string Compile(const std::string& source) {
    std::string sc = tmp_.file("p.sc"), bin = tmp_.file("p.bin");
    testutil_writefilemode(sc, source, 0644);
    std::string out;
    EXPECT_EQ(RunPeer({std::string(TEST_BINARY_DIR) + "/scriptc", sc, bin}, &out), 0) << out;
    return testutil_readfile(bin);
  }
  std::string Picture() {
    image im;
    image_init(&im, a_.mem);
    image_create(&im, 16, 12, PIXFMT_888, 0);
    image_clear(&im, 0x336699);
    EXPECT_TRUE(image_savevx3(&im, tmp_.file("pic.vx3").c_str()));
    image_free(&im);
    return testutil_readfile(tmp_.file("pic.vx3"));
  }

  u32 port_ = 0;
  testutil_tempdir tmp_{"vozadpage"};
};

const char* PROGRAM = R"(
messenger_obj msg;
msg.init("gui");
display.xs = 64;
display.ys = 48;
display.open();
object bg;
bg.xs = 64;
bg.ys = 48;
bg.open();
bg.clear(0x102030);
bg.z = 1;
bg.set();
object pic;
program loader() {
  pic.resourcefile = "gui/pic.vx3";
  pic.load();
  pic.waitload();
  pic.x = 8;
  pic.y = 8;
  pic.z = 2;
  pic.set();
  msg.sendmessage("probe", "drawn", pic.xs, pic.ys);
}
loader.start();
int n;
program messages() {
  while (1) {
    if (msg.getmessage() == 0) {
      framesleep(1);
    } else if (streq(msg.command, "ping")) {
      n = msg.getint();
      msg.sendreplymessage("pong", n + 1);
    }
  }
}
messages.start();
)";

// Reports two canvas pixels (inside the picture, and the background) once
// the background and the picture are there.
const char* CHECK = R"(
var check_timer = setInterval(function() {
  var c = document.getElementById("screen");
  if (c == null || c.width != 64) return;
  var d = c.getContext("2d").getImageData(0, 0, 64, 48).data;
  function px(x, y) { var i = (y * 64 + x) * 4; return (d[i] << 16) | (d[i + 1] << 8) | d[i + 2]; }
  if (px(2, 2) == 0 || px(12, 12) == px(2, 2)) return;
  clearInterval(check_timer);
  sendmessage("probe", "pixels", px(12, 12), px(2, 2), c.width, c.height);
}, 50);
)";

TEST_F(VozadPage, ChromiumRunsTheProgramInTheCanvas) {
  std::string program = Compile(PROGRAM);
  ASSERT_FALSE(program.empty());
  UseArchive({{"web/index.html", testutil_readfile(std::string(TEST_SOURCE_DIR) + "/res/web/index.html")},
              {"web/inc/head.html", testutil_readfile(std::string(TEST_SOURCE_DIR) + "/res/web/inc/head.html")},
              {"web/js/comm.js", testutil_readfile(std::string(TEST_SOURCE_DIR) + "/res/web/js/comm.js")},
              {"web/js/vozad.js", testutil_readfile(kVozad)},
              {"web/js/zcheck.js", CHECK},
              {"gui/pic.vx3", Picture()}});
  // The web host's part: the program for whoever asks.
  u32 ws = messenger_addreceiver(&a_.m, &a_.host, "ws");
  ASSERT_NE(ws, 0u);
  testutil_tempdir profile("chromium");
  std::vector<nettest::Note> got;
  std::string session, out;
  bool pinged = false, done = false;
  // Each note is a step of the page; the run ends when all have come or the
  // browser's time is over.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(DEVTOOLS_TESTSECONDS);
  RunPeer({"/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync",
           "--user-data-dir=" + profile.path(), "http://127.0.0.1:" + std::to_string(port_) + "/"},
          &out, 0xFFFFFFFFu, 1, [&] {
            while (message* msg = messenger_getmessage(&a_.m, &a_.host, ws)) {
              if (msg->name == nullptr || !str_equal(msg->name, "getguiprogram")) continue;
              message* r = messenger_newmessage(&a_.m, &a_.host, ws, msg->senderaddr);
              msg_setname(r, "guiprogram");
              msg_adddata(r, program.data(), static_cast<u32>(program.size()));
              messenger_sendmessage(&a_.m, r);
            }
            for (const nettest::Note& n : a_.Drain()) {
              got.push_back(n);
              if (n.name == "drawn" && !pinged) {
                session = n.sender;
                pinged = true;
                message* p = messenger_newmessage(&a_.m, &a_.host, a_.probe, session.c_str());
                msg_setname(p, "ping");
                msg_addint(p, 41);
                messenger_sendmessage(&a_.m, p);
              }
            }
            u32 kinds = 0;
            for (const nettest::Note& n : got) kinds |= n.name == "pong" ? 1 : n.name == "pixels" ? 2 : 0;
            done = kinds == 3;
            return done || std::chrono::steady_clock::now() > end;
          });
  // The steps that did not come, in the page's order.
  std::string missing;
  for (const char* step : {"drawn", "pong", "pixels"})
    if (std::none_of(got.begin(), got.end(), [&](const nettest::Note& n) { return n.name == step; }))
      missing += std::string(" ") + step;
  ASSERT_TRUE(done) << "the page did not report" << missing << " within " << DEVTOOLS_TESTSECONDS
                    << " s; the last it reported: " << (got.empty() ? "nothing" : got.back().name);
  for (const nettest::Note& n : got) {
    if (n.name == "drawn") {
      EXPECT_EQ(n.origin, MSG_ORIGIN_SESSION);
      EXPECT_EQ(n.sender.size(), 8u + 30 + 4) << n.sender;
      EXPECT_EQ(n.sender.substr(n.sender.size() - 4), "_gui");
      EXPECT_EQ(n.ints, (std::vector<u32>{16, 12}));
    } else if (n.name == "pong") {
      EXPECT_EQ(n.sender, session);
      EXPECT_EQ(n.ints, (std::vector<u32>{42}));
    } else if (n.name == "pixels") {
      EXPECT_EQ(n.ints, (std::vector<u32>{0x336699, 0x102030, 64, 48}));
    }
  }
}

}  // namespace
