// The real program's windows under a private X server, driven as a user
// drives them: pointer and buttons through XTEST, close requests as a window
// manager sends them, the lamps read back through the web path.
#include "e2e/peluxfix.h"
// clang-format off
// The X headers after gtest, whose names their macros (None) would break.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
// clang-format on
#include <dirent.h>

#include "image/image.h"
#include "support/golden.h"
#include "support/guinative.h"
#include "support/xvfb.h"

namespace {

// A top-level window as the test sees it.
struct xwin {
  Window id = 0;
  std::string title;
  i32 x = 0, y = 0;
  u32 w = 0, h = 0;
  bool above = false;  // _NET_WM_STATE_ABOVE
};

// Windows come and go while the tree is read: their errors are expected.
int IgnoreXErrors(Display*, XErrorEvent*) { return 0; }

class Gui : public Hub {
 protected:
  void SetUp() override {
    Hub::SetUp();
    XSetErrorHandler(IgnoreXErrors);
    server_ = std::make_unique<xvfbserver>(std::vector<std::string>{"-screen", "0", "1024x768x24"});
    ASSERT_TRUE(server_->started()) << "cannot start Xvfb (package xvfb)";
    x_ = XOpenDisplay(server_->name().c_str());
    ASSERT_NE(x_, nullptr);
    int ev, er, major, minor;
    ASSERT_TRUE(XTestQueryExtension(x_, &ev, &er, &major, &minor));
  }
  void TearDown() override {
    Hub::TearDown();
    // Programs the installer started from the temporary home.
    for (pid_t p : Strays()) {
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
    if (x_ != nullptr) XCloseDisplay(x_);
    server_.reset();
  }

  // The processes whose program file lies below the test's folder.
  std::vector<pid_t> Strays() {
    std::vector<pid_t> v;
    DIR* d = opendir("/proc");
    if (d == nullptr) return v;
    while (dirent* e = readdir(d)) {
      pid_t p = static_cast<pid_t>(atoi(e->d_name));
      if (p <= 0) continue;
      char target[4096];
      ssize_t n = readlink(("/proc/" + std::string(e->d_name) + "/exe").c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = 0;
      if (std::string(target).rfind(dir_ + "/", 0) == 0) v.push_back(p);
    }
    closedir(d);
    return v;
  }

  std::vector<std::string> Env() { return {"DISPLAY=" + server_->name()}; }

  Atom A(const char* name) { return XInternAtom(x_, name, False); }

  // A property's items of the given format (8: bytes, 32: longs), as bytes.
  std::string Property(Window w, const char* name, int format) {
    std::string v;
    Atom type;
    int fmt;
    unsigned long n, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(x_, w, A(name), 0, 1024, False, AnyPropertyType, &type, &fmt, &n, &after, &data) ==
            Success &&
        data != nullptr) {
      if (fmt == format) v.assign(reinterpret_cast<char*>(data), n * (format == 32 ? sizeof(long) : 1));
      XFree(data);
    }
    return v;
  }
  std::string Title(Window w) { return Property(w, "_NET_WM_NAME", 8); }
  bool KeptAbove(Window w) {
    std::string state = Property(w, "_NET_WM_STATE", 32);
    for (size_t at = 0; at + sizeof(long) <= state.size(); at += sizeof(long)) {
      long atom;
      memcpy(&atom, state.data() + at, sizeof atom);
      if (atom == static_cast<long>(A("_NET_WM_STATE_ABOVE"))) return true;
    }
    return false;
  }

  // The shown top-level windows (no window manager: they are the root's
  // children, placed where their programs put them).
  std::vector<xwin> Windows() {
    XSync(x_, False);
    std::vector<xwin> v;
    Window root, parent, *kids = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(x_, DefaultRootWindow(x_), &root, &parent, &kids, &n)) return v;
    for (unsigned int i = 0; i < n; i++) {
      XWindowAttributes a{};
      if (!XGetWindowAttributes(x_, kids[i], &a) || a.map_state != IsViewable) continue;
      xwin w;
      w.id = kids[i];
      w.x = a.x;
      w.y = a.y;
      w.w = static_cast<u32>(a.width);
      w.h = static_cast<u32>(a.height);
      w.title = Title(kids[i]);
      w.above = KeptAbove(kids[i]);
      v.push_back(w);
    }
    if (kids != nullptr) XFree(kids);
    return v;
  }
  // The shown window with this title (id 0 when there is none).
  xwin Titled(const std::string& title) {
    for (const xwin& w : Windows())
      if (w.title == title) return w;
    return {};
  }
  // The mini window: the one kept above the others.
  xwin Mini() {
    for (const xwin& w : Windows())
      if (w.above) return w;
    return {};
  }
  std::string Shown() {
    std::string s;
    for (const xwin& w : Windows())
      s += "'" + w.title + "' " + std::to_string(w.x) + "," + std::to_string(w.y) + " " + std::to_string(w.w) + "x" +
           std::to_string(w.h) + (w.above ? " above" : "") + "\n";
    return s;
  }

  void MoveTo(i32 x, i32 y) {
    XTestFakeMotionEvent(x_, DefaultScreen(x_), x, y, CurrentTime);
    XSync(x_, False);
  }
  void Button(u32 button, bool down) {
    XTestFakeButtonEvent(x_, button, down ? True : False, CurrentTime);
    XSync(x_, False);
  }
  // A click at a root position; the pointer comes from outside the target,
  // so that the window sees it arrive there before the press.
  void Click(i32 x, i32 y, u32 button = 1) {
    MoveTo(0, 0);
    MoveTo(x, y);
    Button(button, true);
    Button(button, false);
  }

  // The close request a window manager sends for the window's close box.
  void CloseRequest(Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = A("WM_PROTOCOLS");
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(A("WM_DELETE_WINDOW"));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(x_, w, False, NoEventMask, &e);
    XSync(x_, False);
  }

  // How many lamps the web path shows with colour at state.
  size_t LampsWith(const std::string& colour, int state) {
    std::string line = "    " + colour + std::string(8 - colour.size(), ' ') + std::to_string(state) + "\r\n";
    return Count(Page("getstates"), line);
  }

  // The window's pixels against a golden picture of the headless program.
  void MiniEqualsGolden(const xwin& w, const char* name) {
    std::vector<u32> px = xvfb_grab(x_, w.x, w.y, w.w, w.h);
    ASSERT_EQ(px.size(), static_cast<size_t>(w.w) * w.h);
    memory m{};
    memory_create(&m);
    image im{};
    image_init(&im, &m);
    image_create(&im, w.w, w.h, PIXFMT_888, 0);
    for (u32 y = 0; y < w.h; y++)
      for (u32 x = 0; x < w.w; x++) image_setpixel(&im, static_cast<i32>(x), static_cast<i32>(y), px[y * w.w + x]);
    golden_check(&im, std::string(TEST_SOURCE_DIR) + "/tests/res/golden", name);
    image_free(&im);
    memory_freemem(&m);
  }

  // What the hub answers when a browser session asks rec for name, as the
  // web page asks: the ints of the answer called answer (empty when none
  // comes). One session serves the whole test.
  std::vector<i32> AskAsPage(const std::string& rec, const std::string& name, const std::string& answer) {
    if (session_.empty()) {
      std::string index = Sh("curl -s -m 20 " + Url(""));
      size_t at = index.find(".js?");
      if (at == std::string::npos || index.size() < at + 4 + 30) return {};
      session_ = index.substr(at + 4, 30);
    }
    Sh("printf '\\n" + rec + "\\n" + name + "\\n' | curl -s -m 20 --data-binary @- " +
       Url("vx3cmd?websession=" + session_));
    // Each long poll brings one frame (or a keepalive); others than the
    // answer are passed over.
    std::vector<i32> ints;
    Until(
        [&] {
          std::string f =
              Sh("curl -s -m 30 " + Url("vx3gfs?websession=" + session_ + "&rnd=" + std::to_string(poll_++)));
          u32 off = 0, n = 0;
          if (f.size() < 32) return false;
          memcpy(&off, f.data() + 12, 4);
          memcpy(&n, f.data() + 24, 4);
          if (off >= f.size() || std::string(f.c_str() + off) != answer || n > (f.size() - 32) / 12) return false;
          for (u32 i = 0; i < n; i++) {
            i32 a = 0;
            memcpy(&a, f.data() + 32 + 12 * i + 4, 4);
            ints.push_back(a);
          }
          return true;
        },
        120);
    return ints;
  }

  // The main window shows (or comes to show) what the headless runtime
  // draws of the archive's GUI program for the settings and lamps the hub
  // gives now (the lamps' keys differ from run to run).
  void MainEqualsHeadless(const char* label) {
    std::vector<i32> settings = AskAsPage("cfg", "getguisettings", "guisettings");
    std::vector<i32> lamps = AskAsPage("lamps", "intlist", "lamps_intlist");
    ASSERT_EQ(settings.size(), 16u);
    ASSERT_EQ(lamps.size(), 1u + 2 * 16 + 1);  // the count, two lamps, what they do
    std::string native;
    {
      guinative n(settings, lamps);
      native = n.picture();
    }
    ASSERT_FALSE(native.empty());
    // The pointer away from the window, so that nothing in it is lit by
    // hovering.
    xwin w = Titled("Pelux Lamp Console");
    ASSERT_NE(w.id, 0u);
    ASSERT_EQ(w.w, 640u);
    ASSERT_EQ(w.h, 480u);
    MoveTo(w.x > 0 ? 0 : 1023, w.y > 0 ? 0 : 767);
    std::string got;
    bool same = Until([&] {
      std::vector<u32> px = xvfb_grab(x_, w.x, w.y, w.w, w.h);
      got = "P6\n640 480\n255\n";
      for (u32 p : px) {
        got += static_cast<char>(p >> 16);
        got += static_cast<char>(p >> 8);
        got += static_cast<char>(p);
      }
      return got == native;
    });
    if (!same) {
      std::string shown = dir_ + "/" + label + "_window.ppm", want = dir_ + "/" + label + "_headless.ppm";
      testutil_writefile(shown, got);
      testutil_writefile(want, native);
      ADD_FAILURE() << "the window differs from the headless picture: " << shown << " against " << want;
    }
  }

  std::unique_ptr<xvfbserver> server_;
  Display* x_ = nullptr;
  std::string session_;
  u32 poll_ = 0;
};

// Mini squares of 20 pixels in a row at this place; the main window opens at
// its own place, left of it.
constexpr u32 kMiniSize = 20;
constexpr i32 kMiniX = 880, kMiniY = 700;

// The hub with two lamps: the main window and the mini; red clicked in the
// mini lights red alone; the main window closed, a later start still gets its
// command through; the mini's right click brings the main window back, and a
// drag moves the mini and stores where it went.
TEST_F(Gui, HubWindowsDriveTheLamps) {
  // Mini settings: version, size, layout (a row), shown, opacity, x, y.
  ASSERT_TRUE(StoreSettings({{CFG_GROUPGUI, CFG_GUITCPMODE, 1},
                             {CFG_GROUPGUI, CFG_GUITCPPORT, static_cast<u32>(port_)},
                             {CFG_GROUPMINI, 0, 4},
                             {CFG_GROUPMINI, 1, kMiniSize},
                             {CFG_GROUPMINI, 2, 1},
                             {CFG_GROUPMINI, 3, 1},
                             {CFG_GROUPMINI, 4, 255},
                             {CFG_GROUPMINI, 5, static_cast<u32>(kMiniX)},
                             {CFG_GROUPMINI, 6, static_cast<u32>(kMiniY)}}));
  std::vector<std::string> env = env_;
  for (const std::string& e : Env()) env.push_back(e);
  std::string hubout;
  pid_t hub = StartOwner(env, run_ + "/pelux/pelux.pipe", &hubout);
  auto log = [&] { return testutil_readfile(hubout) + "windows:\n" + Shown(); };

  ASSERT_TRUE(Until([&] { return Titled("Pelux Lamp Console").id != 0; })) << log();
  ASSERT_TRUE(Until([&] { return Mini().id != 0; })) << log();
  xwin mini = Mini();
  EXPECT_EQ(mini.x, kMiniX) << log();
  EXPECT_EQ(mini.y, kMiniY) << log();
  // Red, yellow, green and blue, then the all-off square.
  EXPECT_EQ(mini.w, 5 * kMiniSize) << log();
  EXPECT_EQ(mini.h, kMiniSize) << log();
  ASSERT_TRUE(Until([&] { return Count(Page("getstates"), "ID ") == 2; })) << log();
  // The main window shows the lamps page as the headless runtime draws it.
  MainEqualsHeadless("lamps");

  // Red is the first square: it alone lights on both lamps, and the mini
  // shows it lit.
  const i32 half = kMiniSize / 2;
  Click(mini.x + half, mini.y + half);
  EXPECT_TRUE(Until([&] { return LampsWith("red", 1) == 2; })) << Page("getstates") << log();
  for (const char* other : {"blue", "yellow", "green"}) EXPECT_EQ(LampsWith(other, 1), 0u) << other;
  EXPECT_TRUE(Until([&] { return xvfb_pixel(x_, mini.x + half, mini.y + half) == 0xFF0000; }))
      << std::hex << xvfb_pixel(x_, mini.x + half, mini.y + half);
  // The main window follows: red shows lit on both lamps.
  MainEqualsHeadless("red");

  // The main window closed as a window manager closes it: the hub runs on
  // and takes a later start's command.
  CloseRequest(Titled("Pelux Lamp Console").id);
  ASSERT_TRUE(Until([&] { return Titled("Pelux Lamp Console").id == 0; })) << log();
  std::string other = dir_ + "/other";
  fs::create_directories(other);
  Result r = Run({"-setcolors=blue"}, {"XDG_DATA_HOME=" + other}, 60);
  EXPECT_EQ(r.status, 0) << r.out << log();
  EXPECT_TRUE(LastLine(r.out, "ok")) << r.out;
  EXPECT_TRUE(Until([&] { return LampsWith("blue", 1) == 2; })) << Page("getstates");
  EXPECT_EQ(LampsWith("red", 1), 0u) << Page("getstates");
  EXPECT_FALSE(fs::exists(other + "/pelux/CFG"));
  // The mini shows blue lit, as the headless picture of the same state.
  EXPECT_TRUE(Until([&] { return xvfb_pixel(x_, mini.x + 3 * kMiniSize + half, mini.y + half) == 0xAAAAFF; }));
  MiniEqualsGolden(mini, "mini_simlamps.ppm");

  // The mini's right click asks for the main window again.
  Click(mini.x + half, mini.y + half, 3);
  EXPECT_TRUE(Until([&] { return Titled("Pelux Lamp Console").id != 0; })) << log();

  // A drag: pressed on the mini, moved in steps, released; the window
  // follows the pointer and its place is stored.
  // It starts away from the earlier clicks: a press near the last one is a
  // double click by the server's clock, and a sandboxed server's clock may
  // crawl.
  const i32 dx = -200, dy = -150;
  const i32 sx = mini.x + 3, sy = mini.y + 3;
  MoveTo(0, 0);
  MoveTo(sx, sy);
  Button(1, true);
  for (int i = 1; i <= 10; i++) MoveTo(sx + dx * i / 10, sy + dy * i / 10);
  Button(1, false);
  EXPECT_TRUE(Until([&] {
    xwin m = Mini();
    return m.x == kMiniX + dx && m.y == kMiniY + dy;
  })) << log();
  // The lamps stay as they were: a drag is no click.
  EXPECT_EQ(LampsWith("blue", 1), 2u) << Page("getstates");

  EXPECT_TRUE(Until([&] {
    return StoredSetting(CFG_GROUPMINI, 5) == kMiniX + dx && StoredSetting(CFG_GROUPMINI, 6) == kMiniY + dy;
  })) << StoredSetting(CFG_GROUPMINI, 5)
      << "," << StoredSetting(CFG_GROUPMINI, 6) << "\n"
      << log();
  Stop(hub, hubout);
}

// Without a stored place the main window opens in the middle of the screen
// and the mini window at its right edge, apart; both carry the program's
// name as their class, the same in every run, and the process id.
TEST_F(Gui, WindowsOpenApartAsTheProgramsOwn) {
  ASSERT_TRUE(StoreTcpServer(1, static_cast<u32>(port_)));
  std::vector<std::string> env = env_;
  for (const std::string& e : Env()) env.push_back(e);
  std::string hubout;
  pid_t hub = StartOwner(env, run_ + "/pelux/pelux.pipe", &hubout);
  auto log = [&] { return testutil_readfile(hubout) + "windows:\n" + Shown(); };
  ASSERT_TRUE(Until([&] { return Titled("Pelux Lamp Console").id != 0 && Mini().id != 0; })) << log();
  xwin main = Titled("Pelux Lamp Console"), mini = Mini();
  EXPECT_EQ(main.x, (1024 - 640) / 2) << log();
  EXPECT_EQ(main.y, (768 - 480) / 2) << log();
  EXPECT_EQ(mini.x + static_cast<i32>(mini.w), 1024) << log();
  EXPECT_EQ(mini.y, (768 - static_cast<i32>(mini.h)) / 2) << log();
  EXPECT_GE(mini.x, main.x + static_cast<i32>(main.w)) << "the mini covers nothing of the main window\n" << log();
  for (const xwin& w : {main, mini}) {
    XClassHint cls{};
    ASSERT_TRUE(XGetClassHint(x_, w.id, &cls));
    EXPECT_STREQ(cls.res_name, "pelux");
    EXPECT_STREQ(cls.res_class, "pelux");
    XFree(cls.res_name);
    XFree(cls.res_class);
    std::string pid = Property(w.id, "_NET_WM_PID", 32);
    ASSERT_EQ(pid.size(), sizeof(long));
    long v = 0;
    memcpy(&v, pid.data(), sizeof v);
    EXPECT_EQ(v, static_cast<long>(hub));
  }
  Stop(hub, hubout);
}

// The installer window's buttons (130 x 36, at y 185 of the window): install
// at x 20; remove at x 320, or at x 170 in the uninstaller's window.
constexpr i32 kButtonY = 185, kButtonW = 130;

// "pelux-install" in a temporary home: a click on install puts the program,
// the uninstaller and the menu entry in place and starts the program; the
// installed uninstaller's remove button ends it and takes all away again.
TEST_F(Gui, InstallerAndUninstallerWorkOnAClick) {
  // Root's installation goes to the system's folders: as root, the
  // programs run as nobody, in a home and runtime folder given to nobody.
  const bool root = geteuid() == 0;
  const uid_t nobody = 65534;
  if (root && access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "root without setpriv";
  const std::string home = dir_ + "/home", run = dir_ + "/userrun";
  fs::create_directories(home);
  fs::create_directories(run);
  chmod(run.c_str(), 0700);
  if (root) {
    chmod(dir_.c_str(), 0711);
    ASSERT_EQ(chown(home.c_str(), nobody, nobody), 0);
    ASSERT_EQ(chown(run.c_str(), nobody, nobody), 0);
  }
  std::vector<std::string> env = Env();
  for (const std::string& e : {"HOME=" + home, "XDG_DATA_HOME=" + home + "/.local/share", "XDG_RUNTIME_DIR=" + run,
                               std::string("PATH=/usr/bin:/bin")})
    env.push_back(e);
  auto start = [&](const std::string& exe, const std::string& out) {
    if (!root) return Spawn({}, env, out, exe);
    return Spawn({"--reuid=65534", "--regid=65534", "--clear-groups", "--", exe}, env, out, "/usr/bin/setpriv");
  };
  const std::string opt = home + "/.local/opt/pelux";
  const std::string entry = home + "/.local/share/applications/Pelux Lamp Console.desktop";
  // The installed program inherits the installer's output: both files are
  // shown when something goes wrong.
  const std::string first = NewOut();
  std::string out = first;
  auto log = [&] {
    std::string text = testutil_readfile(first);
    if (out != first) text += "next program:\n" + testutil_readfile(out);
    return text + "windows:\n" + Shown();
  };

  // A button is live once the pointer over it brings its highlight (white
  // border): its callbacks exist, and the window is in the state wanted.
  auto press = [&](i32 buttonx) {
    xwin w = Titled("PELUX Installer");
    i32 x = w.x + buttonx + kButtonW / 2, y = w.y + kButtonY;
    bool lit = Until([&] {
      MoveTo(0, 0);
      MoveTo(x, y + 18);
      return xvfb_pixel(x_, x, y) == 0xFFFFFF;
    });
    EXPECT_TRUE(lit) << std::hex << xvfb_pixel(x_, x, y) << std::dec << "\n" << log();
    Button(1, true);
    Button(1, false);
    return lit;
  };

  pid_t installer = start(std::string(TEST_BINARY_DIR) + "/pelux-install", out);
  running_.push_back(installer);
  // Never a click on a window of root's (its installation would be the
  // system's): the window's program runs as the user.
  auto user = [&](pid_t pid) {
    std::string status = testutil_readfile("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("\nUid:\t");
    return at != std::string::npos && std::stoul(status.substr(at + 6)) != 0;
  };
  // Each program's windows carry its own name as their class.
  auto wmclass = [&](Window w) {
    XClassHint cls{};
    if (!XGetClassHint(x_, w, &cls)) return std::string();
    std::string v = std::string(cls.res_name) + "/" + cls.res_class;
    XFree(cls.res_name);
    XFree(cls.res_class);
    return v;
  };
  ASSERT_TRUE(Until([&] { return Titled("PELUX Installer").id != 0; })) << log();
  EXPECT_EQ(wmclass(Titled("PELUX Installer").id), "pelux-install/pelux-install");
  ASSERT_TRUE(user(installer));
  ASSERT_TRUE(press(20));
  // Installed, then the program runs: its window comes up.
  EXPECT_TRUE(Until([&] { return Titled("Pelux Lamp Console").id != 0; })) << log();
  for (const std::string& f : {opt + "/pelux", opt + "/uninstall", entry})
    EXPECT_TRUE(fs::exists(f)) << f << "\n" << log();
  // The installer's window ends by itself after a while; the status tells
  // the work succeeded. Every call of its window program was served.
  EXPECT_EQ(Wait(installer, 120), 0) << log();
  EXPECT_EQ(testutil_readfile(out).find("vx3pl call"), std::string::npos) << log();
  // The window closing itself is no news for the user.
  EXPECT_EQ(testutil_readfile(out).find("vx3pl break"), std::string::npos) << log();

  out = NewOut();
  pid_t uninstaller = start(opt + "/uninstall", out);
  running_.push_back(uninstaller);
  ASSERT_TRUE(Until([&] { return Titled("PELUX Installer").id != 0; })) << log();
  EXPECT_EQ(wmclass(Titled("PELUX Installer").id), "uninstall/uninstall");
  ASSERT_TRUE(user(uninstaller));
  ASSERT_TRUE(press(170));
  // The running program is ended first, then everything goes.
  EXPECT_TRUE(Until([&] { return Titled("Pelux Lamp Console").id == 0; })) << log();
  EXPECT_TRUE(Until([&] { return !fs::exists(opt) && !fs::exists(entry); })) << log();
  EXPECT_FALSE(fs::exists(home + "/.local/share/pelux"));
  EXPECT_EQ(Wait(uninstaller, 120), 0) << log();
  EXPECT_EQ(testutil_readfile(out).find("vx3pl call"), std::string::npos) << log();
  EXPECT_EQ(testutil_readfile(out).find("vx3pl break"), std::string::npos) << log();
  EXPECT_TRUE(Strays().empty());

  // An installer closed before its work is a cancel: it fails, and
  // nothing is installed.
  out = NewOut();
  installer = start(std::string(TEST_BINARY_DIR) + "/pelux-install", out);
  running_.push_back(installer);
  ASSERT_TRUE(Until([&] { return Titled("PELUX Installer").id != 0; })) << log();
  CloseRequest(Titled("PELUX Installer").id);
  EXPECT_EQ(Wait(installer, 120), 1) << log();
  EXPECT_FALSE(fs::exists(opt));
}

}  // namespace
