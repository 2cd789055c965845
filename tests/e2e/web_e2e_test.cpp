// The real hub's web page in headless Chromium, as a user opens it: the GUI
// program runs in the page's canvas, its picture is the one the desktop
// runtime draws for the same lamps, and a click there reaches the simulated
// lamps (read back through the web path).
#include <sys/stat.h>

#include "e2e/peluxfix.h"
#include "runtime/base64.h"
#include "support/devtools.h"
#include "support/guinative.h"

namespace {

const std::string kVozad = std::string(TEST_BINARY_DIR) + "/res/web/js/vozad.js";

class BrowserHub : public Hub {
 protected:
  void SetUp() override {
    Hub::SetUp();
    if (testutil_readfile(kVozad).find("browser GUI not built") != std::string::npos)
      GTEST_SKIP() << "vozad.js is the stand-in: emscripten is missing or this is a sanitizer build";
    if (access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "no chromium";
  }
  // The hub with its TCP server on port_ and its two lamps, and the browser
  // on the hub's page until the GUI has shown its first frame. The hub's
  // waits come out of the browser's time.
  testing::AssertionResult OpenPage(devtools& b, pid_t* hub, std::string* hubout) {
    if (!StoreTcpServer(1, static_cast<u32>(port_))) return testing::AssertionFailure() << "settings not stored";
    if (!HubUp(b, hub, hubout)) return testing::AssertionFailure() << "the hub's lamps did not come up";
    return ShowPage(b);
  }
  bool HubUp(devtools& b, pid_t* hub, std::string* hubout) {
    *hub = StartOwner(env_, run_ + "/pelux/pelux.pipe", hubout, b.left());
    bool up = Until([&] { return Count(Page("getstates"), "ID ") == 2; }, b.left());
    EXPECT_TRUE(up) << "the hub's two lamps did not come up\n" << testutil_readfile(*hubout);
    return up;
  }
  // The browser on the running hub's page until the GUI has shown its first
  // frame, the page's CPU slowed down rate times first (1: as it is).
  testing::AssertionResult ShowPage(devtools& b, int rate = 1) {
    if (!b.started()) return testing::AssertionFailure() << "the browser did not start";
    if (!b.open()) return testing::AssertionFailure() << "no page to open: " << b.silence();
    if (!devtools_keeplastsaid(b)) return testing::AssertionFailure() << "no page script: " << b.silence();
    if (rate != 1 && b.call("Emulation.setCPUThrottlingRate", "{\"rate\":" + std::to_string(rate) + "}").empty())
      return testing::AssertionFailure() << "no slower CPU: " << b.silence();
    if (!b.navigate("http://127.0.0.1:" + std::to_string(port_) + "/"))
      return testing::AssertionFailure() << "the page was not opened: " << b.silence();
    std::string stuck = devtools_pageopen(b);
    if (!stuck.empty()) return testing::AssertionFailure() << "the page did not come so far: " << stuck;
    return testing::AssertionSuccess();
  }
  // Where the GUI's canvas lies on the page, and its size.
  static testing::AssertionResult Screen(devtools& b, double* left, double* top, double* w, double* h) {
    std::string rect = b.eval(
        "(function() { var r = document.getElementById('screen').getBoundingClientRect();"
        " return r.left + ',' + r.top + ',' + r.width + ',' + r.height; })()");
    if (sscanf(rect.c_str(), "%lf,%lf,%lf,%lf", left, top, w, h) != 4) return testing::AssertionFailure() << rect;
    return testing::AssertionSuccess();
  }
  // The canvas shows (or comes to show) what the desktop's runtime draws
  // for the settings and the lamps that the hub gives the page now (the
  // lamps' keys differ from run to run); before its picture is taken, the
  // native runtime gets more (a message, a click) from more().
  void ExpectDesktopPicture(devtools& b, u32 param = 1, const std::function<void(guinative&)>& more = nullptr) {
    ASSERT_EQ(b.eval(devtools_ask("cfg", "getguisettings", "guisettings")), "asked") << devtools_pagestate(b);
    std::string settings = b.until("zanswers['guisettings'] || ''");
    ASSERT_FALSE(settings.empty()) << "the page got no answer to getguisettings; the page: " << devtools_pagestate(b);
    ASSERT_EQ(b.eval(devtools_ask("lamps", "intlist", "lamps_intlist")), "asked") << devtools_pagestate(b);
    std::string lamps = b.until("zanswers['lamps_intlist'] || ''");
    ASSERT_FALSE(lamps.empty()) << "the page got no answer to intlist; the page: " << devtools_pagestate(b);
    ASSERT_EQ(devtools_ints(settings).size(), 16u) << settings;
    ASSERT_EQ(devtools_ints(lamps).size(), 1u + 2 * 16 + 1) << lamps;  // the count, two lamps, what they do
    std::string native;
    {
      guinative n(devtools_ints(settings), devtools_ints(lamps), param);
      if (more) more(n);
      native = n.picture();
    }
    ASSERT_FALSE(native.empty());
    std::string got;
    EXPECT_TRUE(devtools_cometoshow(b, native, &got))
        << "the page did not come to show the desktop's picture: " << devtools_firstdifference(got, native)
        << " for lamps " << lamps << "; the page: " << devtools_pagestate(b);
  }
  // On a slow or busy computer (the page's CPU slowed down rate times) the
  // page comes up all the same, however late: the GUI program may come before
  // the browser has read the canvas, and its runtime may take long to load.
  // A click on it, still slowed down, reaches the lamps.
  void SlowPage(int rate) {
    ASSERT_TRUE(StoreTcpServer(1, static_cast<u32>(port_)));
    devtools b(dir_);
    std::string hubout;
    pid_t hub = 0;
    ASSERT_TRUE(HubUp(b, &hub, &hubout));
    // The page says that it is loading before its script, a large one that
    // such a computer takes long to read.
    std::string index = Sh("curl -s -m 20 " + Url(""));
    ASSERT_LT(index.find("id=\"loading\""), index.find(".js?")) << index;
    ASSERT_TRUE(ShowPage(b, rate));
    // The GUI ready for the click (its lamps drawn) is waited for at full
    // speed: reading the canvas back would take minutes at this rate.
    const std::string slower = "{\"rate\":" + std::to_string(rate) + "}";
    ASSERT_FALSE(b.call("Emulation.setCPUThrottlingRate", "{\"rate\":1}").empty()) << b.silence();
    ExpectDesktopPicture(b);
    ASSERT_FALSE(b.call("Emulation.setCPUThrottlingRate", slower).empty()) << b.silence();
    double left = 0, top = 0, w = 0, h = 0;
    ASSERT_TRUE(Screen(b, &left, &top, &w, &h));
    ASSERT_TRUE(b.click(left + 390, top + 64)) << b.silence();
    EXPECT_TRUE(Until([&] { return Count(Page("getstates"), "    red     1\r\n") == 2; }, b.left()))
        << "the click did not reach the lamps\n"
        << Page("getstates") << "the page: " << devtools_pagestate(b);
    Stop(hub, hubout);
  }
};

// The page shows the lamps page of the hub's two lamps as the desktop draws
// it; red clicked in its all-lamps row lights red alone on both lamps.
TEST_F(BrowserHub, PageShowsTheLampsAsTheDesktopAndDrivesThem) {
  std::string hubout;
  pid_t hub = 0;
  devtools b(dir_);
  ASSERT_TRUE(OpenPage(b, &hub, &hubout));

  // Images, fonts and texts come after the start: the page is drawn again
  // once they are there, then it is the desktop's picture of the lamps page.
  ExpectDesktopPicture(b);

  // Red in the all-lamps row, through the page's own mouse handling.
  double left = 0, top = 0, w = 0, h = 0;
  ASSERT_TRUE(Screen(b, &left, &top, &w, &h));
  EXPECT_EQ(w, 640);
  EXPECT_EQ(h, 480);
  ASSERT_TRUE(b.click(left + 390, top + 64));
  EXPECT_TRUE(Until([&] { return Count(Page("getstates"), "    red     1\r\n") == 2; }, b.left()))
      << "the click did not reach the lamps\n"
      << Page("getstates") << "the page: " << devtools_pagestate(b);
  for (const char* other : {"blue    1", "yellow  1", "green   1"}) EXPECT_EQ(Count(Page("getstates"), other), 0u);
  // The page follows: red shows lit on both lamps, as on the desktop.
  ExpectDesktopPicture(b);
  Stop(hub, hubout);
}

TEST_F(BrowserHub, PageComesUpWithTheCpuTwentyTimesSlower) { SlowPage(20); }

TEST_F(BrowserHub, PageComesUpWithTheCpuFortyTimesSlower) { SlowPage(40); }

// The hub ended under the page: the page says that the connection is lost
// and asks again at a growing pause, a click adding nothing to it; the hub
// started again, the page comes back by itself and shows the lamps.
TEST_F(BrowserHub, PageShowsALostHubAndComesBackWithIt) {
  std::string hubout;
  pid_t hub = 0;
  devtools b(dir_);
  ASSERT_TRUE(OpenPage(b, &hub, &hubout));
  const char* lost = "document.getElementById('lost').style.display == 'block'";
  EXPECT_EQ(b.eval(lost), "false");
  // Every request the page makes from now on is counted; the count (and the
  // mark) go with the page when it loads again.
  ASSERT_EQ(b.eval("(function() { var send = XMLHttpRequest.prototype.send; window.zsent = 0;"
                   " XMLHttpRequest.prototype.send = function() { zsent++; return send.apply(this, arguments); };"
                   " return 'counting'; })()"),
            "counting");
  Stop(hub, hubout);
  EXPECT_EQ(b.until(lost), "true") << "the lost sign did not show; the page: " << devtools_pagestate(b);

  // Red clicked in the all-lamps row, then four seconds of requests.
  double left = 0, top = 0, w = 0, h = 0;
  ASSERT_TRUE(Screen(b, &left, &top, &w, &h));
  ASSERT_EQ(b.eval("zsent = 0"), "0");
  ASSERT_TRUE(b.click(left + 390, top + 64));
  std::this_thread::sleep_for(std::chrono::seconds(4));
  std::string sent = b.eval("zsent");
  EXPECT_LE(atoi(sent.c_str()), 4) << sent << " requests in 4 s";
  EXPECT_EQ(b.eval(lost), "true");

  // Back: the page loads again (a new session, without the counter) and
  // shows the lamps.
  hub = StartOwner(env_, run_ + "/pelux/pelux.pipe", &hubout, b.left());
  ASSERT_EQ(b.until("typeof zsent == 'undefined'"), "true")
      << "the page did not load again; the page: " << devtools_pagestate(b);
  ASSERT_EQ(devtools_pageopen(b), "");
  EXPECT_EQ(b.eval(lost), "false");
  ASSERT_TRUE(Until([&] { return Count(Page("getstates"), "ID ") == 2; }, b.left()))
      << "the hub's two lamps did not come up again\n"
      << testutil_readfile(hubout);
  ExpectDesktopPicture(b);
  Stop(hub, hubout);
}

// The page's script refused to the browser (as when the hub ends during
// its download): the page says that the hub is lost instead of loading for
// ever, and once the script comes again the page loads itself again and
// comes up.
TEST_F(BrowserHub, PageWhoseScriptFailedLoadsAgain) {
  ASSERT_TRUE(StoreTcpServer(1, static_cast<u32>(port_)));
  devtools b(dir_);
  std::string hubout;
  pid_t hub = 0;
  ASSERT_TRUE(HubUp(b, &hub, &hubout));
  ASSERT_TRUE(b.started());
  ASSERT_TRUE(b.open()) << b.silence();
  ASSERT_TRUE(devtools_keeplastsaid(b)) << b.silence();
  ASSERT_FALSE(b.call("Network.enable", "{}").empty()) << b.silence();
  ASSERT_FALSE(b.call("Network.setBlockedURLs", "{\"urls\":[\"*.js?*\"]}").empty()) << b.silence();
  ASSERT_TRUE(b.navigate("http://127.0.0.1:" + std::to_string(port_) + "/")) << b.silence();
  const char* lost =
      "document.getElementById('lost') != null && document.getElementById('lost').style.display == 'block'";
  ASSERT_EQ(b.until(lost), "true") << "the lost sign did not show; the page: " << devtools_pagestate(b);
  EXPECT_EQ(b.eval("typeof comm_start"), "undefined");
  // The script let through: the page (marked, so that its new load shows)
  // loads again by itself and comes up.
  ASSERT_EQ(b.eval("window.zmark = 'marked'"), "marked");
  ASSERT_FALSE(b.call("Network.setBlockedURLs", "{\"urls\":[]}").empty()) << b.silence();
  ASSERT_EQ(b.until("typeof zmark == 'undefined'"), "true")
      << "the page did not load again; the page: " << devtools_pagestate(b);
  ASSERT_EQ(devtools_pageopen(b), "");
  EXPECT_EQ(b.eval(lost), "false");
  Stop(hub, hubout);
}

// The Help page's PDF and print buttons both bring the page's viewer up
// with the help text as a PDF, on the page itself.
TEST_F(BrowserHub, HelpPdfButtonsShowTheDocument) {
  std::string hubout;
  pid_t hub = 0;
  devtools b(dir_);
  ASSERT_TRUE(OpenPage(b, &hub, &hubout));
  ExpectDesktopPicture(b);
  double left = 0, top = 0, w = 0, h = 0;
  ASSERT_TRUE(Screen(b, &left, &top, &w, &h));
  // The Help page, shown with its text as the desktop draws it; then its
  // two buttons at the top right: the printer and the PDF icon.
  ASSERT_TRUE(b.click(left + 426, top + 24));
  ExpectDesktopPicture(b, 2, [&](guinative& n) {
    n.frame(RTGREVENT_LEFTDOWN, 426, 24);
    n.frame(RTGREVENT_LEFTUP, 426, 24);
    for (u32 i = 0; i < 10; i++) n.frame();
  });
  const char* shown =
      "(function() { var f = document.getElementById('pdf');"
      " return f != null && f.style.display == 'block' && f.src.indexOf('data:application/pdf;base64,') == 0"
      " ? f.src.substr(28) : ''; })()";
  for (double x : {572.0, 606.0}) {
    SCOPED_TRACE(x);
    ASSERT_EQ(b.eval("(function() { var f = document.getElementById('pdf'); f.style.display = 'none';"
                     " f.src = 'about:blank'; return 'hidden'; })()"),
              "hidden");
    ASSERT_TRUE(b.click(left + x, top + 66));
    std::string pdf = b.until(shown);
    ASSERT_FALSE(pdf.empty()) << "the PDF did not show; the page: " << devtools_pagestate(b);
    std::string bytes(pdf.size() / 4 * 3 + 3, '\0');
    base64 dec{};
    base64_init(&dec, nullptr);
    base64_decode(&dec, pdf.data(), static_cast<u32>(pdf.size()), reinterpret_cast<u8*>(bytes.data()));
    size_t pad = pdf.size() - pdf.find_last_not_of('=') - 1;
    bytes.resize(pdf.size() / 4 * 3 - pad);
    ASSERT_EQ(bytes.rfind("%PDF-1.3\n", 0), 0u) << bytes.substr(0, 40);
    std::string file = dir_ + "/help.pdf";
    testutil_writefile(file, bytes);
    EXPECT_NE(Sh("pdftotext '" + file + "' -").find("Pelux Lamp Console"), std::string::npos);
  }
  Stop(hub, hubout);
}

// The settings page in the browser tells the server that serves it, as the
// desktop draws the same server: on, its port, this computer only.
TEST_F(BrowserHub, SettingsPageShowsTheServerThatServesIt) {
  std::string hubout;
  pid_t hub = 0;
  devtools b(dir_);
  ASSERT_TRUE(OpenPage(b, &hub, &hubout));
  // The hub answers the page: one server, this port, loopback only, no
  // instance linked through it, and no server that failed to listen.
  ASSERT_EQ(b.eval(devtools_ask("host", "gettcpinfo", "tcpinfo")), "asked");
  EXPECT_EQ(b.until("zanswers['tcpinfo'] || ''"), "1," + std::to_string(port_) + ",1,0,0") << testutil_readfile(hubout);

  // The menu's second button opens the settings page.
  double left = 0, top = 0, w = 0, h = 0;
  ASSERT_TRUE(Screen(b, &left, &top, &w, &h));
  ASSERT_TRUE(b.click(left + 212, top + 24));
  ExpectDesktopPicture(b, 2, [&](guinative& n) {
    n.tell(3, "tcpinfo", {1, port_, 1, 0, 0});
    n.frame(RTGREVENT_LEFTDOWN, 212, 24);
    n.frame(RTGREVENT_LEFTUP, 212, 24);
    for (u32 i = 0; i < 10; i++) n.frame();
  });
  Stop(hub, hubout);
}

}  // namespace
