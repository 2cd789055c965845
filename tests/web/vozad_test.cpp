// The browser GUI runtime (the built web/js/vozad.js) under node, as the
// page runs it (tests/web/vozad_run.js stands in for the client script):
// the GUI runtime's golden pictures drawn exactly as the desktop runtime
// draws them, messages posted and received through the session, and an
// archive file missing from the page's cache waited for like a file load.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "codecs/imagefile.h"
#include "image/image.h"
#include "modules/message.h"
#include "modules/messenger/messenger.h"
#include "modules/messenger/messenger_link.h"
#include "runtime/memory.h"
#include "script/vudi/vudiscene.h"
#include "support/testutil.h"

namespace {

const std::string kVozad = std::string(TEST_BINARY_DIR) + "/res/web/js/vozad.js";
const std::string kGolden = std::string(TEST_SOURCE_DIR) + "/tests/script/vudi/golden/";

std::string sh(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  if (status != nullptr) *status = st;
  return out;
}

class vozadnode : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testutil_readfile(kVozad).find("browser GUI not built") != std::string::npos)
      GTEST_SKIP() << "vozad.js is the stand-in: emscripten is missing or this is a sanitizer build";
    ASSERT_TRUE(tmp.made());
  }
  // A script compiled by the build's compiler into name.bin; its path.
  std::string compile(const std::string& name, const std::string& source) {
    std::string sc = tmp.file(name + ".sc"), bin = tmp.file(name + ".bin");
    testutil_writefilemode(sc, source, 0644);
    int st = -1;
    std::string log = sh(std::string(TEST_BINARY_DIR) + "/scriptc '" + sc + "' '" + bin + "' 2>&1", &st);
    EXPECT_EQ(st, 0) << log;
    return bin;
  }
  // Code words of the VM's test assembler into name.bin; its path.
  std::string assemble(const std::string& name, const std::string& text) {
    std::vector<u32> words = vmasm(text);
    EXPECT_FALSE(words.empty());
    std::string bin = tmp.file(name + ".bin");
    testutil_writefilemode(bin, std::string(reinterpret_cast<const char*>(words.data()), words.size() * 4), 0644);
    return bin;
  }
  // What the page printed while running the steps.
  std::string run(const std::vector<std::string>& steps) {
    std::string cmd = "node '" + std::string(TEST_SOURCE_DIR) + "/tests/web/vozad_run.js' '" + kVozad + "'";
    for (const std::string& s : steps) cmd += " '" + s + "'";
    int st = -1;
    std::string out = sh(cmd + " 2>&1", &st);
    EXPECT_EQ(st, 0) << out;
    return out;
  }
  // The page's picture against the desktop's golden file, pixel for pixel.
  void same(const std::string& got, const std::string& golden, const std::string& dir = kGolden) {
    std::string a = testutil_readfile(got), b = testutil_readfile(dir + golden);
    ASSERT_FALSE(b.empty()) << golden;
    ASSERT_EQ(a.size(), b.size()) << golden << ": " << a.substr(0, 16);
    size_t header = b.find("255\n") + 4;
    for (size_t i = header; i < a.size(); i++)
      if (a[i] != b[i]) {
        size_t px = (i - header) / 3;
        FAIL() << golden << ": pixel " << px << " differs";
      }
  }
  // A frame for the page's receiver "gui" from the application's receiver
  // from, as the session delivers it (marked for a sub-messenger).
  static std::string framebytes(const char* from, const char* name, const std::vector<i32>& ints,
                                const std::vector<std::string>& strings = {}) {
    std::string bytes;
    memory mem{};
    memory_create(&mem);
    messenger m{};
    m.mem = &mem;
    message* msg = static_cast<message*>(memory_allocz(&mem, sizeof(message)));
    EXPECT_NE(msg, nullptr);
    if (msg == nullptr) return bytes;
    msg->mem = &mem;
    msg_init(msg);
    msg->kind = MSG_NAMED;
    msg->senderaddr = msg_storestring(msg, (std::string("pelux_host.") + from).c_str());
    msg->destaddr = msg_storestring(msg, "websess_0123456789abcdefghijklmnopqrst_gui");
    msg_setname(msg, name);
    for (i32 v : ints) msg_addint(msg, static_cast<u32>(v));
    for (const std::string& v : strings) msg_addstring(msg, v.c_str());
    u32 len = 0;
    u8* f = messenger_frame(&m, msg, &len);
    EXPECT_NE(f, nullptr);
    if (f != nullptr) {
      f[0] = 's';
      bytes.assign(reinterpret_cast<char*>(f), len);
      memory_tfree(&mem, f);
    }
    msg_clear(msg);
    memory_freemem(&mem);
    return bytes;
  }
  // The frame written into a file of its name; its path.
  std::string frame(const char* from, const char* name, const std::vector<i32>& ints) {
    std::string path = tmp.file(std::string(name) + ".frame");
    testutil_writefilemode(path, framebytes(from, name, ints), 0644);
    return path;
  }
  std::string fontfile(const char* name) { return std::string(TEST_BINARY_DIR) + "/gen/" + name; }

  testutil_tempdir tmp{"vozad"};
};

// The compositor's object kinds, a glyph sheet's text, a terminal, a
// pressed button and sliders.
TEST_F(vozadnode, SceneAsOnTheDesktop) {
  std::string out =
      run({"screen:320,240", "program:" + assemble("scene", vudiscene::program()),
           "next:" + assemble("sheet", vudiscene::glyphsheet()), "next:" + assemble("text", vudiscene::sheettext()),
           "event:2,100,110", "cycle:1", "frame:" + tmp.file("scene.ppm")});
  EXPECT_EQ(out, "loaded 1\nnext 1\nnext 1\nframe 320 240\n");
  same(tmp.file("scene.ppm"), "scene.ppm");
}

TEST_F(vozadnode, RoundedRectanglesAsOnTheDesktop) {
  std::string out =
      run({"program:" + compile("rr", vudiscene::ROUNDEDRECTS), "cycle:3", "object:1:" + tmp.file("rr.ppm")});
  EXPECT_EQ(out, "loaded 1\n");
  same(tmp.file("rr.ppm"), "roundedrects.ppm");
}

TEST_F(vozadnode, RichTextAsOnTheDesktop) {
  // The page has its fonts before the program starts, as after a load.
  std::string out =
      run({"file:fnt/sans_16.vx3=" + fontfile("fnt/sans_16.vx3"),
           "file:fnt/sans_16_bold.vx3=" + fontfile("fnt/sans_16_bold.vx3"),
           "program:" + compile("help", vudiscene::help()), "cycle:3", "object:1:" + tmp.file("help.ppm")});
  EXPECT_NE(out.find("loaded 1\n"), std::string::npos) << out;
  same(tmp.file("help.ppm"), "texthelp.ppm");
}

// The receiver the script opens becomes a sub-messenger of the session; what
// it sends is posted with ints and texts, and a frame that arrives for it is
// read and answered.
TEST_F(vozadnode, MessagesThroughTheSession) {
  std::string bin = compile("msg", R"(
messenger_obj msg;
msg.init("gui");
msg.sendmessage("lamps", "hello", 5, "abc");
int n;
string s;
program messages() {
  while (1) {
    if (msg.getmessage() == 0) {
      framesleep(1);
    } else if (streq(msg.command, "ping")) {
      n = msg.getint();
      msg.getstring();
      s = msg.string;
      msg.sendreplymessage("pong", n + 1, s);
    } else {
      msg.sendmessage("lamps", "other", 1);
    }
  }
}
messages.start();
)");
  std::string f = framebytes("lamps", "ping", {41}, {"gr\xC3\xBCn"});
  ASSERT_FALSE(f.empty());
  testutil_writefilemode(tmp.file("ping.frame"), f, 0644);
  // Cut short, it is refused and nothing reaches the script.
  testutil_writefilemode(tmp.file("short.frame"), f.substr(0, f.size() - 16), 0644);

  std::string out = run({"program:" + bin, "cycle:2", "message:" + tmp.file("short.frame"), "cycle:2",
                         "message:" + tmp.file("ping.frame"), "cycle:3"});
  EXPECT_EQ(out,
            "receiver gui\n"
            "post gui lamps hello 2,5 3,abc\n"
            "loaded 1\n"
            "page frame refused: length\n"
            "post gui lamps pong 2,42 3,gr\xC3\xBCn\n");
}

// An archive text that is not in the page's cache yet is asked for once; a
// program context's waitload() waits until it is there (the main program
// has no wait of its own: its waitload() lasts a frame).
TEST_F(vozadnode, ArchiveFileWaitedFor) {
  std::string bin = compile("wait", R"(
text t;
program reader() {
  t.loadresfile("settings.txt");
  t.waitload();
  t.gettextline(0);
  printf("first line %s\n", t.textline);
}
reader.start();
)");
  std::string out = run(
      {"roots:" + std::string(TEST_SOURCE_DIR) + "/res", "program:" + bin, "hold:1", "cycle:5", "hold:0", "cycle:3"});
  // The archive's text has CR LF.
  EXPECT_EQ(out,
            "loaded 1\n"
            "host getresfile settings.txt\n"
            "first line webport=8885\r\n");
}

// The same for an archive image: open() leaves it unloaded, and the answer
// loads it.
TEST_F(vozadnode, ArchiveImageWaitedFor) {
  memory mem{};
  memory_create(&mem);
  image im;
  image_init(&im, &mem);
  image_create(&im, 12, 7, PIXFMT_888, 0);
  image_clear(&im, 0x336699);
  ASSERT_TRUE(image_savevx3(&im, tmp.file("pic.vx3").c_str()));
  image_free(&im);
  memory_freemem(&mem);
  std::string bin = compile("img", R"(
display.xs = 32;
display.ys = 16;
display.open();
object bg;
bg.xs = 32;
bg.ys = 16;
bg.open();
bg.clear(0x102030);
bg.z = 1;
bg.set();
object a;
program loader() {
  a.resourcefile = "pic.vx3";
  a.load();
  printf("ok %d\n", a.ok);
  a.waitload();
  printf("ok %d %d %d\n", a.ok, a.xs, a.ys);
  a.x = 4;
  a.y = 2;
  a.z = 2;
  a.set();
}
loader.start();
)");
  // The page shows a frame while the image is still on its way.
  std::string out = run({"roots:" + tmp.path(), "program:" + bin, "hold:1", "cycle:5",
                         "frame:" + tmp.file("before.ppm"), "hold:0", "cycle:5", "frame:" + tmp.file("got.ppm")});
  EXPECT_EQ(out,
            "loaded 1\n"
            "host getresfile pic.vx3\n"
            "ok 0\n"
            "frame 32 16\n"
            "ok 1 12 7\n"
            "frame 32 16\n");
  // The screen shows it in its place once it has come, not before.
  const size_t at = 13 + (2 * 32 + 4) * 3;  // after "P6\n32 16\n255\n"
  EXPECT_EQ(testutil_readfile(tmp.file("before.ppm")).substr(at, 3), "\x10\x20\x30");
  std::string got = testutil_readfile(tmp.file("got.ppm"));
  const size_t head = 13;  // "P6\n32 16\n255\n"
  ASSERT_EQ(got.size(), head + 32 * 16 * 3);
  EXPECT_EQ(got.substr(head + (2 * 32 + 4) * 3, 3), "\x33\x66\x99");
  EXPECT_EQ(got.substr(head + (2 * 32 + 3) * 3, 3), "\x10\x20\x30");
}

// A text renderer whose font is not in the page's cache yet keeps its ok at
// 0 until the font comes, then has it.
TEST_F(vozadnode, FontWaitedFor) {
  std::string bin = compile("font", R"(
object img;
img.xs = 100;
img.ys = 20;
img.open();
img.clear(0);
textrenderer r;
r.setfont("fnt/sans_16.vx3");
r.setboldfont("fnt/sans_16_bold.vx3");
printf("ok %d\n", r.ok);
program p() {
  while (r.ok == 0) {
    framesleep(1);
  }
  r.print(img, 2, 16, 0xFFFFFF, "Lamp");
  printf("ok %d %d\n", r.ok, r.fontheight);
}
p.start();
)");
  std::string out = run({"roots:" + std::string(TEST_BINARY_DIR) + "/gen", "program:" + bin, "cycle:5",
                         "object:1:" + tmp.file("font.ppm")});
  // Between them the runtime logs its font requests.
  EXPECT_NE(out.find("host getresfile fnt/sans_16.vx3\n"), std::string::npos) << out;
  EXPECT_NE(out.find("host getresfile fnt/sans_16_bold.vx3\n"), std::string::npos) << out;
  EXPECT_NE(out.find("ok 0\nloaded 1\n"), std::string::npos) << out;
  EXPECT_EQ(out.substr(out.size() - 8), "ok 1 19\n") << out;
  std::string got = testutil_readfile(tmp.file("font.ppm"));
  EXPECT_NE(got.find('\xFF', 12), std::string::npos) << "the text is drawn";
}

// The archive's main GUI program as the browser starts it (parameter 2),
// its archive files asked for as it needs them: with the answers and the two
// lamps of the desktop's test, its lamps page is the desktop's picture, and a
// click on a colour there goes to the lamps.
// The desktop test's two lamps.
// clang-format off
const std::vector<i32> TWOLAMPS = {
    2,
    1, 0x10001, 3, 3, 2, 1, 0, 1, 0, 0, 0, 0, 1, 0, 0, 1,
    2, 0x10002, 5, 3, 4, 5, 1, 0, 1, 0, 1, 0, 0x41, 0, 0, 0,
};
// clang-format on

TEST_F(vozadnode, GuiLampsPageAsOnTheDesktop) {
  const std::string bin = std::string(TEST_BINARY_DIR), src = std::string(TEST_SOURCE_DIR);
  const std::vector<i32>& lamps = TWOLAMPS;
  // The answers come before the archive's files: the page is drawn again
  // once those are there.
  std::string out = run({"roots:" + bin + "/res:" + bin + "/gen:" + src + "/res", "param:2", "hold:1",
                         "program:" + bin + "/res/gui/gui.bin", "cycle:5",
                         "message:" + frame("cfg", "guisettings", std::vector<i32>(16, 0)),
                         "message:" + frame("cfg", "minisettings", {4, 20, 1, 1, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
                         "message:" + frame("lamps", "lamps_intlist", lamps), "cycle:5", "hold:0", "cycle:40",
                         "frame:" + tmp.file("lamps.ppm"), "event:2,390,64", "event:3,390,64", "cycle:5"});
  EXPECT_NE(out.find("post gui lamps intlist\n"), std::string::npos) << out;
  // A click on red in the all-lamps row: red alone on every lamp.
  EXPECT_NE(out.find("post gui lamps set 2,0 2,0 2,0 2,0 2,1 2,0 2,0 2,0 2,0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("frame 640 480\n"), std::string::npos) << out;
  same(tmp.file("lamps.ppm"), "lamps.ppm", src + "/tests/res/golden/");
}

// The help and interfaces pages and the switch to German load their texts
// when they are opened, in the browser some frames later: the pages are
// drawn again once the texts are there, as on the desktop.
TEST_F(vozadnode, TextPagesWaitForTheirTexts) {
  const std::string bin = std::string(TEST_BINARY_DIR), src = std::string(TEST_SOURCE_DIR);
  // A click whose files come five frames after it, then the page drawn.
  auto late = [&](const std::string& x, const std::string& y, const std::string& picture) {
    return std::vector<std::string>{
        "hold:1",   "event:2," + x + "," + y,    "event:3," + x + "," + y, "cycle:5", "hold:0",
        "cycle:10", "frame:" + tmp.file(picture)};
  };
  std::vector<std::string> steps = {"roots:" + bin + "/res:" + bin + "/gen:" + src + "/res",
                                    "param:2",
                                    "program:" + bin + "/res/gui/gui.bin",
                                    "cycle:5",
                                    "message:" + frame("cfg", "guisettings", std::vector<i32>(16, 0)),
                                    "message:" + frame("lamps", "lamps_intlist", TWOLAMPS),
                                    "cycle:40"};
  for (const auto& click :
       {late("426", "24", "help.ppm"), late("318", "24", "interfaces.ppm"), late("548", "22", "interfaces_de.ppm")})
    steps.insert(steps.end(), click.begin(), click.end());
  std::string out = run(steps);
  EXPECT_NE(out.find("getresfile gui/help_en.txt\n"), std::string::npos) << out;
  EXPECT_NE(out.find("getresfile gui/lamp.txt\n"), std::string::npos) << out;
  for (const char* page : {"help.ppm", "interfaces.ppm", "interfaces_de.ppm"}) {
    SCOPED_TRACE(page);
    same(tmp.file(page), page, src + "/tests/res/golden/");
  }
}

// The page's start of a program tells the page whether the runtime runs: a
// page that never hears it would stay dark without a word. Without a canvas
// or with a program the runtime refuses it fails; else it runs and then
// shows its first frame.
TEST_F(vozadnode, StartReportsWhetherTheRuntimeRuns) {
  std::string bin = compile("start", R"(
display.xs = 32;
display.ys = 16;
display.open();
object bg;
bg.xs = 32;
bg.ys = 16;
bg.open();
bg.clear(0x102030);
bg.z = 1;
bg.set();
)");
  testutil_writefilemode(tmp.file("bad.bin"), "this is no program", 0644);
  const struct {
    std::string step, reports;
  } cases[] = {
      {"startbare:" + bin, "report failed\n"},
      {"start:" + tmp.file("bad.bin"), "report failed\n"},
      {"start:" + bin, "report running\nreport shown\n"},
  };
  for (const auto& c : cases) {
    std::string out = run({c.step}), reports;
    for (size_t pos = 0; (pos = out.find("report ", pos)) != std::string::npos; pos = out.find('\n', pos))
      reports += out.substr(pos, out.find('\n', pos) + 1 - pos);
    EXPECT_EQ(reports, c.reports) << c.step << "\n" << out;
  }
}

}  // namespace
