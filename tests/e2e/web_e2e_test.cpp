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
  // A page of the browser, its loads of the hub's page counted (Loads) and
  // its last words kept for the reports.
  // A tab of its own in a window of its own: shown, as the tab in front is
  // (the browser draws no frame for a tab behind another).
  static testing::AssertionResult Attach(devtools& b, bool window = false) {
    if (!b.started()) return testing::AssertionFailure() << "the browser did not start";
    if (!b.open(window)) return testing::AssertionFailure() << "no page to open: " << b.silence();
    if (!devtools_keeplastsaid(b)) return testing::AssertionFailure() << "no page script: " << b.silence();
    static const char* count =
        "if (window === window.top && location.protocol == 'http:')"
        " sessionStorage.setItem('zloads', String(Number(sessionStorage.getItem('zloads') || 0) + 1));";
    if (b.call("Page.addScriptToEvaluateOnNewDocument", "{\"source\":\"" + devtools::quote(count) + "\"}").empty())
      return testing::AssertionFailure() << "no load counter: " << b.silence();
    return testing::AssertionSuccess();
  }
  // How often the page has been loaded in this tab.
  static int Loads(devtools& b) { return atoi(b.eval("sessionStorage.getItem('zloads') || '0'").c_str()); }
  testing::AssertionResult GoTo(devtools& b, int port) {
    if (!b.navigate("http://127.0.0.1:" + std::to_string(port) + "/"))
      return testing::AssertionFailure() << "the page was not opened: " << b.silence();
    std::string stuck = devtools_pageopen(b);
    if (!stuck.empty()) return testing::AssertionFailure() << "the page did not come so far: " << stuck;
    return testing::AssertionSuccess();
  }
  // The browser on the running hub's page until the GUI has shown its first
  // frame, the page's CPU slowed down rate times first (1: as it is).
  testing::AssertionResult ShowPage(devtools& b, int rate = 1) {
    testing::AssertionResult attached = Attach(b);
    if (!attached) return attached;
    if (rate != 1 && b.call("Emulation.setCPUThrottlingRate", "{\"rate\":" + std::to_string(rate) + "}").empty())
      return testing::AssertionFailure() << "no slower CPU: " << b.silence();
    return GoTo(b, port_);
  }
  // tests/e2e/slowproxy.py between the browser and the hub: its port, once
  // it takes connections (0 when it does not come up); what it says goes to
  // *out.
  int StartProxy(devtools& b, int bytespersecond, const std::string& mode, std::string* out,
                 const std::string& flag = "") {
    int port = static_cast<int>(nettest::FreePort());
    *out = NewOut();
    std::vector<std::string> args = {std::string(TEST_SOURCE_DIR) + "/tests/e2e/slowproxy.py", std::to_string(port),
                                     std::to_string(port_), std::to_string(bytespersecond)};
    if (!mode.empty()) args.push_back(mode);
    if (!flag.empty()) args.push_back(flag);
    running_.push_back(Spawn(args, {}, *out, "/usr/bin/python3"));
    const std::string& said = *out;
    return Until([&] { return testutil_readfile(said).find("listening") != std::string::npos; }, b.left()) ? port : 0;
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
  // Every request the page makes from now on is counted, and listed with its
  // time and the page's state for a failure's message; the count (and the
  // mark) go with the page when it loads again.
  ASSERT_EQ(
      b.eval("(function() { var send = XMLHttpRequest.prototype.send, open = XMLHttpRequest.prototype.open;"
             " window.zsent = 0; window.zasked = [];"
             " XMLHttpRequest.prototype.open = function(m, u) { this.zurl = u; return open.apply(this, arguments); };"
             " XMLHttpRequest.prototype.send = function() { zsent++;"
             " zasked.push(Math.round(performance.now()) + ' ' + this.zurl + ' lost=' + comm_lost + ' fails=' + "
             "comm_fails);"
             " return send.apply(this, arguments); };"
             " return 'counting'; })()"),
      "counting");
  Stop(hub, hubout);
  EXPECT_EQ(b.until(lost), "true") << "the lost sign did not show; the page: " << devtools_pagestate(b);

  // Red clicked in the all-lamps row, then four seconds of requests.
  double left = 0, top = 0, w = 0, h = 0;
  ASSERT_TRUE(Screen(b, &left, &top, &w, &h));
  ASSERT_EQ(b.eval("zsent = 0; zasked = []; 0"), "0");
  ASSERT_TRUE(b.click(left + 390, top + 64));
  std::this_thread::sleep_for(std::chrono::seconds(4));
  std::string sent = b.eval("zsent");
  EXPECT_LE(atoi(sent.c_str()), 4) << sent << " requests in 4 s: " << b.eval("zasked.join('; ')");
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

// A page on a slow link, slowed down by the browser's own throttling (300 ms
// latency) or behind a proxy that reads the hub's replies at once and sends
// them on at the link's pace: either holds most of the page's script on the
// way long after the hub has sent it (85 s of it at 50 kbit/s). The page
// comes up all the same, without loading again, and stays up past a
// keepalive period. Slower links (3.5 minutes for the script at 20 kbit/s)
// are the session tests' (Session.*), on the hub's clock.
//
// Several tabs of one browser on such links (each tab its own, at 20
// kbit/s), their scripts come (before the links slow down: at that rate the
// script alone takes longer than a test may run): each tab asks for the
// GUI's files at once, and the few connections the browser opens to the
// hub carry every tab's requests, the tabs' polls waiting behind them.
// Every tab comes up, none loads again, and the hub ends none of their
// sessions, for longer than a silent session lives.
//
// At 40 kbit/s the page's files would take another minute after its script
// (the row then used up to 194 s of its 200 on a loaded machine): the link
// is slow until the page has its script, which is what the row is about,
// and its files come as Browser50 shows them come on a slow link.
struct SlowLink {
  const char* name;
  int kbits;        // down and up
  bool proxy;       // through tests/e2e/slowproxy.py, else the browser's throttling
  int tabs;         // of one browser
  bool scriptonly;  // the throttling ends once the page has its script
};
const SlowLink kSlowLinks[] = {{"Browser50", 50, false, 1, false},
                               {"Browser40", 40, false, 1, true},
                               {"Proxy50", 50, true, 1, false},
                               {"FiveTabs20", 20, false, 5, false}};
void PrintTo(const SlowLink& l, std::ostream* o) { *o << l.name; }

class BrowserSlowLink : public BrowserHub, public testing::WithParamInterface<SlowLink> {
 protected:
  // The browser's throttling of the page b drives: kbits down and up, 300
  // ms latency.
  static testing::AssertionResult Throttle(devtools& b, int kbits) {
    const std::string rate = std::to_string(kbits * 1000 / 8);
    const std::string conditions =
        "{\"offline\":false,\"latency\":300,\"downloadThroughput\":" + rate + ",\"uploadThroughput\":" + rate + "}";
    if (b.call("Network.enable", "{}").empty() || b.call("Network.emulateNetworkConditions", conditions).empty())
      return testing::AssertionFailure() << "no throttling: " << b.silence();
    return testing::AssertionSuccess();
  }
  void SeveralTabs(devtools& b, const SlowLink& link, const std::string& hubout) {
    // The tabs' posts and file requests wait until every tab has its script,
    // as those of tabs that got their scripts together do; then the links
    // slow down.
    std::vector<std::string> tabs;
    for (int i = 0; i < link.tabs; i++) {
      ASSERT_TRUE(Attach(b, true));
      ASSERT_FALSE(b.call("Network.enable", "{}").empty()) << b.silence();
      ASSERT_FALSE(b.call("Network.setBlockedURLs", "{\"urls\":[\"*vx3cmd*\"]}").empty()) << b.silence();
      ASSERT_TRUE(b.navigate("http://127.0.0.1:" + std::to_string(port_) + "/")) << b.silence();
      tabs.push_back(b.page());
    }
    // Each tab keeps the longest time it has shown the lost sign in a row
    // (zlostlongest(), ms).
    static const char* watch = R"((function() {
  var sign = document.getElementById("lost");
  var since = 0;
  window.zlongest = 0;
  new MutationObserver(function() {
    var on = sign.style.display == "block";
    if (on && since == 0) since = Date.now();
    if (!on && since != 0) {
      zlongest = Math.max(zlongest, Date.now() - since);
      since = 0;
    }
  }).observe(sign, {attributes: true});
  window.zlostlongest = function() { return Math.max(zlongest, since != 0 ? Date.now() - since : 0); };
  return "watched";
})())";
    for (const std::string& t : tabs) {
      b.use(t);
      ASSERT_EQ(b.until("typeof comm_start == 'function'"), "true") << devtools_pagestate(b);
      ASSERT_EQ(b.eval(watch), "watched");
    }
    for (const std::string& t : tabs) {
      b.use(t);
      ASSERT_TRUE(Throttle(b, link.kbits));
      ASSERT_FALSE(b.call("Network.setBlockedURLs", "{\"urls\":[]}").empty()) << b.silence();
    }
    const auto slow = std::chrono::steady_clock::now();
    for (const std::string& t : tabs) {
      b.use(t);
      ASSERT_EQ(devtools_pageopen(b), "") << "tab " << (&t - &tabs[0]) << "\n" << testutil_readfile(hubout);
    }
    const auto up = std::chrono::steady_clock::now() - slow;
    // A session the hub heard nothing of for its life has ended by now. A
    // tab may say the hub is lost while its poll waits behind the other
    // tabs' requests, but only for moments: when each tab asked for all its
    // files at once, tabs waited behind whole batches of others' files and
    // said so for 15 to 40 s.
    std::this_thread::sleep_until(slow + std::chrono::seconds(WEB_SESSIONMS / 1000 + 30));
    for (const std::string& t : tabs) {
      b.use(t);
      const int tab = static_cast<int>(&t - &tabs[0]);
      EXPECT_EQ(Loads(b), 1) << "tab " << tab << " loaded again";
      EXPECT_EQ(b.eval("comm_lost"), "false") << "tab " << tab << ": " << devtools_pagestate(b);
      EXPECT_LT(atoi(b.eval("zlostlongest()").c_str()), 20000) << "tab " << tab << " said the hub was lost";
    }
    EXPECT_EQ(Count(testutil_readfile(hubout), "websession disconnected"), 0u) << testutil_readfile(hubout);
    fprintf(stderr, "%s: every tab came up in %ld s\n", link.name,
            static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(up).count()));
  }
};

TEST_P(BrowserSlowLink, PageComesUpAndStaysUp) {
  const SlowLink& link = GetParam();
  ASSERT_TRUE(StoreTcpServer(1, static_cast<u32>(port_)));
  // The hub comes up before the browser starts: the link takes most of the
  // browser's time.
  std::string hubout, proxyout;
  pid_t hub = StartOwner(env_, run_ + "/pelux/pelux.pipe", &hubout);
  ASSERT_TRUE(Until([&] { return Count(Page("getstates"), "ID ") == 2; })) << testutil_readfile(hubout);
  devtools b(dir_);
  if (link.tabs > 1) {
    SeveralTabs(b, link, hubout);
    Stop(hub, hubout);
    return;
  }
  ASSERT_TRUE(Attach(b));
  int port = port_;
  if (link.proxy) {
    port = StartProxy(b, link.kbits * 1000 / 8, "", &proxyout);
    ASSERT_NE(port, 0) << testutil_readfile(proxyout);
  } else {
    ASSERT_TRUE(Throttle(b, link.kbits));
  }
  const auto start = std::chrono::steady_clock::now();
  if (link.scriptonly) {
    ASSERT_TRUE(b.navigate("http://127.0.0.1:" + std::to_string(port) + "/")) << b.silence();
    ASSERT_EQ(b.until("typeof comm_start == 'function'"), "true")
        << "loaded " << Loads(b) << " times; the page: " << devtools_pagestate(b) << "\n"
        << testutil_readfile(hubout);
    const auto scripted = std::chrono::steady_clock::now() - start;
    fprintf(stderr, "%s: the page had its script in %ld s\n", link.name,
            static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(scripted).count()));
    ASSERT_FALSE(b.call("Network.emulateNetworkConditions",
                        "{\"offline\":false,\"latency\":0,\"downloadThroughput\":-1,\"uploadThroughput\":-1}")
                     .empty())
        << b.silence();
    ASSERT_EQ(devtools_pageopen(b), "") << "loaded " << Loads(b) << " times\n" << testutil_readfile(hubout);
  } else {
    ASSERT_TRUE(GoTo(b, port)) << "loaded " << Loads(b) << " times\n" << testutil_readfile(hubout);
  }
  const auto up = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(Loads(b), 1) << "the page loaded again on its way up";
  std::this_thread::sleep_for(std::chrono::seconds(15));
  EXPECT_EQ(Loads(b), 1) << "the page loaded again after it came up";
  EXPECT_EQ(b.eval("comm_lost"), "false") << devtools_pagestate(b);
  fprintf(stderr, "%s: the page came up in %ld s\n", link.name,
          static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(up).count()));
  Stop(hub, hubout);
}

INSTANTIATE_TEST_SUITE_P(Links, BrowserSlowLink, testing::ValuesIn(kSlowLinks),
                         [](const testing::TestParamInfo<SlowLink>& p) { return std::string(p.param.name); });

// The page's script stops coming, its connection kept open and silent: for
// good after 64 KB, or for 12 s after 250 KB (a link that hiccups: a mobile
// hand-over, a retransmission's back-off); or the link drops after 250 KB
// and takes no connection for 12 s; or the hub goes silent (stopped, as a
// hub out of reach without a reset is) just as the script starts, all of it
// but its last KB having come. Each time the page says within seconds that
// the hub is lost, never "Loading..." for good, and comes up by itself
// without loading again, keeping what came: it goes on taking the same
// answer when its bytes come again, or asks for the rest only.
struct Stall {
  const char* name;
  const char* mode;  // slowproxy.py's
  bool hubsilent;    // the hub stopped while the proxy held the script's end
  u32 restfrom;      // the page asks for the rest from at least so many bytes (0: asks once)
};
const Stall kStalls[] = {{"ScriptGoesSilent", "stall", false, 60000},
                         {"HubSilentAsTheScriptStarts", "hold", true, 0},
                         {"LinkSilentForTwelveSeconds", "hiccup", false, 0},
                         {"LinkDropsForTwelveSeconds", "drop", false, 240000}};
void PrintTo(const Stall& s, std::ostream* o) { *o << s.name; }

class BrowserStall : public BrowserHub, public testing::WithParamInterface<Stall> {};

TEST_P(BrowserStall, PageShowsTheHubLostAndComesBack) {
  const Stall& stall = GetParam();
  ASSERT_TRUE(StoreTcpServer(1, static_cast<u32>(port_)));
  devtools b(dir_);
  std::string hubout, proxyout;
  pid_t hub = 0;
  ASSERT_TRUE(HubUp(b, &hub, &hubout));
  ASSERT_TRUE(Attach(b));
  const std::string flag = dir_ + "/release";
  const int port = StartProxy(b, 0, stall.mode, &proxyout, flag);
  ASSERT_NE(port, 0) << testutil_readfile(proxyout);
  ASSERT_TRUE(b.navigate("http://127.0.0.1:" + std::to_string(port) + "/")) << b.silence();
  const char* said = stall.hubsilent                      ? "holding"
                     : std::string(stall.mode) == "stall" ? "stalled"
                     : std::string(stall.mode) == "drop"  ? "dropped"
                                                          : "silent";
  ASSERT_TRUE(Until([&] { return testutil_readfile(proxyout).find(said) != std::string::npos; }, b.left()))
      << testutil_readfile(proxyout) << "; the page: " << devtools_pagestate(b);
  if (stall.hubsilent) {
    ASSERT_EQ(kill(hub, SIGSTOP), 0);
    testutil_writefile(flag, "");
  }
  // Within seconds: the page's bounds are 5 and 10 s of silence.
  const auto start = std::chrono::steady_clock::now();
  const char* lost =
      "document.getElementById('lost') != null && document.getElementById('lost').style.display == 'block'";
  const std::string shown = b.until(lost, 25);
  const auto after = std::chrono::steady_clock::now() - start;
  if (stall.hubsilent) kill(hub, SIGCONT);
  ASSERT_EQ(shown, "true") << "the lost sign did not show; the page: " << devtools_pagestate(b);
  ASSERT_EQ(devtools_pageopen(b), "");
  EXPECT_EQ(b.eval(lost), "false");
  EXPECT_EQ(Loads(b), 1) << "the page loaded again";
  // The page asked for its script once, or once more for the rest.
  std::vector<std::string> asked = Lines(testutil_readfile(proxyout), "script ");
  ASSERT_EQ(asked.size(), stall.restfrom != 0 ? 2u : 1u) << testutil_readfile(proxyout);
  EXPECT_EQ(asked[0], "script whole");
  if (stall.restfrom != 0) {
    u32 from = 0;
    ASSERT_EQ(sscanf(asked[1].c_str(), "script bytes=%u-", &from), 1) << asked[1];
    EXPECT_GE(from, stall.restfrom) << asked[1];
  }
  fprintf(stderr, "%s: the lost sign showed after %ld s\n", stall.name,
          static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(after).count()));
  Stop(hub, hubout);
}

INSTANTIATE_TEST_SUITE_P(Stalls, BrowserStall, testing::ValuesIn(kStalls),
                         [](const testing::TestParamInfo<Stall>& p) { return std::string(p.param.name); });

// Pages of the browser's own address (a crowd behind one proxy) hold every
// session and poll: the browser's page is refused with a page that says so
// and tries again by itself; once places come free it comes up, without a
// hand on it.
TEST_F(BrowserHub, RefusedPageComesBackByItself) {
  ASSERT_TRUE(StoreTcpServer(1, static_cast<u32>(port_)));
  devtools b(dir_);
  std::string hubout;
  pid_t hub = 0;
  ASSERT_TRUE(HubUp(b, &hub, &hubout));
  const std::string flag = dir_ + "/crowdgoes", crowdout = NewOut();
  running_.push_back(Spawn({std::string(TEST_SOURCE_DIR) + "/tests/e2e/pagecrowd.py", std::to_string(port_),
                            "127.0.0.1", std::to_string(WEB_SESSIONMAX), flag},
                           {}, crowdout, "/usr/bin/python3"));
  ASSERT_TRUE(Until([&] { return testutil_readfile(crowdout).find("up") != std::string::npos; }, b.left()))
      << testutil_readfile(crowdout) << testutil_readfile(hubout);
  ASSERT_TRUE(Attach(b));
  ASSERT_TRUE(b.navigate("http://127.0.0.1:" + std::to_string(port_) + "/")) << b.silence();
  EXPECT_EQ(b.until("document.getElementById('busy') != null", 60), "true")
      << "the refusal is not a page that comes back; the page: " << devtools_pagestate(b);
  testutil_writefile(flag, "");
  ASSERT_EQ(devtools_pageopen(b), "") << testutil_readfile(hubout);
  EXPECT_EQ(Loads(b), 2) << "refused once, then up";
  Stop(hub, hubout);
}

// Another address's 64 pages poll and hold every session (a program, or a
// host behind one proxy): the browser's page takes the place of one of
// theirs, whose page loads again at once (a second later) and is refused,
// never taking its place back before the browser's page has asked for its
// script: the page comes up on its first load and stays up. The page's own
// text comes at 20 kbit/s with 300 ms latency (nearly 3 s), the rest at
// full speed.
TEST_F(BrowserHub, PageComesUpBesideAnAddressHoldingEverySession) {
  const u32 everynetwork = 2;
  ASSERT_TRUE(StoreTcpServer(everynetwork, static_cast<u32>(port_)));
  devtools b(dir_);
  std::string hubout;
  pid_t hub = 0;
  ASSERT_TRUE(HubUp(b, &hub, &hubout));
  const std::string flag = dir_ + "/crowdgoes", crowdout = NewOut();
  running_.push_back(Spawn({std::string(TEST_SOURCE_DIR) + "/tests/e2e/pagecrowd.py", std::to_string(port_),
                            "127.0.0.2", std::to_string(WEB_SESSIONMAX), flag},
                           {}, crowdout, "/usr/bin/python3"));
  ASSERT_TRUE(Until([&] { return testutil_readfile(crowdout).find("up") != std::string::npos; }, b.left()))
      << testutil_readfile(crowdout) << testutil_readfile(hubout);
  ASSERT_TRUE(Attach(b));
  const std::string rate = std::to_string(20 * 1000 / 8);
  ASSERT_FALSE(b.call("Network.enable", "{}").empty()) << b.silence();
  ASSERT_FALSE(b.call("Network.emulateNetworkConditions", "{\"offline\":false,\"latency\":300,\"downloadThroughput\":" +
                                                              rate + ",\"uploadThroughput\":" + rate + "}")
                   .empty())
      << b.silence();
  ASSERT_TRUE(b.navigate("http://127.0.0.1:" + std::to_string(port_) + "/")) << b.silence();
  ASSERT_EQ(b.until("document.getElementById('pagescript') != null"), "true") << devtools_pagestate(b);
  ASSERT_FALSE(b.call("Network.emulateNetworkConditions",
                      "{\"offline\":false,\"latency\":0,\"downloadThroughput\":-1,\"uploadThroughput\":-1}")
                   .empty())
      << b.silence();
  ASSERT_EQ(devtools_pageopen(b), "") << "loaded " << Loads(b) << " times\n" << testutil_readfile(crowdout);
  EXPECT_EQ(Loads(b), 1) << "the page lost its session on its way up";
  std::this_thread::sleep_for(std::chrono::seconds(15));
  EXPECT_EQ(Loads(b), 1) << "the page loaded again after it came up";
  EXPECT_EQ(b.eval("comm_lost"), "false") << devtools_pagestate(b);
  const std::string crowd = testutil_readfile(crowdout);
  EXPECT_EQ(Count(crowd, "reloaded"), 1u) << crowd;
  testutil_writefile(flag, "");
  Stop(hub, hubout);
}

// A page on a slow link (50 kbit/s, its script 85 s on the way) beside
// loads of its own address that take the whole script and never poll, two
// a second (crawlers, link checkers): they fill the table long before the
// page has its script, even on a loaded machine, and the page keeps its
// session all the same and comes up on its first load. The link is slow
// until the page has its script.
TEST_F(BrowserHub, SlowPageKeepsItsSessionBesideCrawlers) {
  ASSERT_TRUE(StoreTcpServer(1, static_cast<u32>(port_)));
  devtools b(dir_);
  std::string hubout;
  pid_t hub = 0;
  ASSERT_TRUE(HubUp(b, &hub, &hubout));
  ASSERT_TRUE(Attach(b));
  const std::string rate = std::to_string(50 * 1000 / 8);
  ASSERT_FALSE(b.call("Network.enable", "{}").empty()) << b.silence();
  ASSERT_FALSE(b.call("Network.emulateNetworkConditions", "{\"offline\":false,\"latency\":300,\"downloadThroughput\":" +
                                                              rate + ",\"uploadThroughput\":" + rate + "}")
                   .empty())
      << b.silence();
  ASSERT_TRUE(b.navigate("http://127.0.0.1:" + std::to_string(port_) + "/")) << b.silence();
  const std::string flag = dir_ + "/crawlersgo", crawlout = NewOut();
  running_.push_back(Spawn({std::string(TEST_SOURCE_DIR) + "/tests/e2e/pagecrowd.py", std::to_string(port_),
                            "127.0.0.1", "200", flag, "crawl"},
                           {}, crawlout, "/usr/bin/python3"));
  ASSERT_EQ(b.until("typeof comm_start == 'function'"), "true")
      << "loaded " << Loads(b) << " times; the page: " << devtools_pagestate(b) << "\n"
      << testutil_readfile(hubout);
  ASSERT_FALSE(b.call("Network.emulateNetworkConditions",
                      "{\"offline\":false,\"latency\":0,\"downloadThroughput\":-1,\"uploadThroughput\":-1}")
                   .empty())
      << b.silence();
  ASSERT_EQ(devtools_pageopen(b), "") << testutil_readfile(hubout);
  testutil_writefile(flag, "");
  EXPECT_EQ(Loads(b), 1) << "the page loaded again";
  const std::string crawled = testutil_readfile(crawlout);
  EXPECT_GE(Count(crawled, "crawled"), static_cast<size_t>(WEB_SESSIONMAX - 1)) << crawled;
  EXPECT_NE(crawled.find("refused"), std::string::npos) << "the crawlers never filled the table: " << crawled;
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
