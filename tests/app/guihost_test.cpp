// The GUI and mini-window hosts as ctrl makes and removes them, headless on
// the real messenger with a clock the test moves: their three commands and
// the one difference in answering others, whose memory "memdump" reports
// and to whom, a missing program, a reopened window's fresh start, the file
// worker's images, and the program start the installer shares.
#include "app/guihost.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "app/ctrl.h"
#include "app/guihost_fixture.h"
#include "codecs/imagefile.h"
#include "image/image.h"
#include "modules/appctx.h"
#include "modules/messenger/messenger.h"
#include "runtime/cal.h"
#include "runtime/rtctx.h"
#include "support/allocfail.h"
#include "support/mainthread.h"
#include "support/testutil.h"
#include "support/vmtest.h"

namespace {

std::atomic<u64> g_tick{1000};

struct Got {
  std::string name;
  std::string text;
  std::vector<u32> ints;
};

class GuiHost : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.made());
    vmtest_clearquit();
    g_tick = 1000;
    os_settimesource(testutil_faketime<g_tick>);
    t_ = testsupport_mainthread("pelux", dir_.c_str());
    peer_ = messenger_addreceiver(&g_messenger, t_, "peer");
    winlog_ = messenger_addreceiver(&g_messenger, t_, "winlog");
    c_ = new ctrlctx{};
    c_->hdr.mem = &g_app.mem;
    c_->hdr.thread = t_;
    c_->hdr.clock = &g_rt.clock;
    c_->hdr.ids = &g_app.ids;
    c_->hdr.datadir = const_cast<char*>(dir_.c_str());
  }
  void TearDown() override {
    ctrl_closewindow(c_, CTRLWIN_GUI);
    ctrl_closewindow(c_, CTRLWIN_MINI);
    delete c_;
    messenger_free(&g_messenger);
    app_free(&g_app);
    os_settimesource(nullptr);
    vmtest_clearquit();
  }

  // The hosts' cycles at 20 ms steps; what they logged.
  std::string Cycle(u32 n = 1) {
    testutil_capture cap;
    for (u32 i = 0; i < n; i++) {
      g_tick += 20;
      if (c_->guichild != nullptr) guihost_handler(c_->guichild, MODULE_CYCLE, nullptr);
      if (c_->minichild != nullptr) minihost_handler(c_->minichild, MODULE_CYCLE, nullptr);
      messenger_cycle(&g_messenger);
    }
    return cap.text();
  }
  std::string Open(u32 which) {
    testutil_capture cap;
    EXPECT_TRUE(ctrl_openwindow(c_, which));
    return cap.text();
  }
  void Send(const char* to, const char* name, u8 origin = MSG_ORIGIN_MODULE, u32 from = 0) {
    message* m = messenger_newmessage(&g_messenger, t_, from != 0 ? from : peer_, to);
    msg_setname(m, name);
    if (origin != MSG_ORIGIN_MODULE) m->origin = origin;
    messenger_sendmessage(&g_messenger, m);
  }
  static std::vector<Got> Take(u32 rec) {
    std::vector<Got> out;
    while (message* m = messenger_getmessage(&g_messenger, &g_app.mainthread, rec)) {
      Got g;
      g.name = m->name != nullptr ? m->name : "";
      for (u32 i = 0; i < m->count; i++) {
        if (m->slots[i].type == MSG_INT) g.ints.push_back(m->slots[i].ival);
        if (m->slots[i].type == MSG_STRING && g.text.empty()) g.text = m->slots[i].str;
      }
      out.push_back(g);
    }
    return out;
  }

  testutil_tempdir tmp_{"guihosttest"};
  std::string dir_ = tmp_.path();
  hostthread* t_ = nullptr;
  u32 peer_ = 0, winlog_ = 0;
  ctrlctx* c_ = nullptr;
};

// "help" and "info" from both hosts; a name outside the table is answered
// with "error" by the mini host only, and logged by both.
TEST_F(GuiHost, CommandsAndTheUnknownCommandReply) {
  guihostfix_archive archive({{"gui/gui.bin", guihostfix_compile(guihostfix_upsource("gp"))},
                              {"gui/mini.bin", guihostfix_compile(guihostfix_upsource("mp"))}});
  Open(CTRLWIN_GUI);
  Open(CTRLWIN_MINI);
  for (const char* to : {"guihost", "minihost"})
    for (const char* name : {"help", "info", "bogus"}) Send(to, name);
  std::string log = Cycle();
  std::vector<Got> got = Take(peer_);
  ASSERT_EQ(got.size(), 5u);
  for (u32 i : {0u, 2u}) {
    EXPECT_EQ(got[i].name, "reply_help");
    EXPECT_EQ(got[i].text, "help\r\ninfo\r\nmemdump\r\n");
    EXPECT_EQ(got[i + 1].name, "reply_info");
    EXPECT_EQ(got[i + 1].text, "info...\n");
  }
  EXPECT_EQ(got[4].name, "error");
  EXPECT_EQ(got[4].text, "bogus");
  size_t first = log.find("msg=bogus");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find("msg=bogus", first + 1), std::string::npos) << "both hosts log it\n" << log;
}

// "memdump" reports the host's own memory object, and only to a module of
// this instance: a linked instance and a browser page get nothing.
TEST_F(GuiHost, MemdumpIsTheHostsOwnMemoryForThisInstanceOnly) {
  guihostfix_archive archive({{"gui/mini.bin", guihostfix_compile(guihostfix_upsource("mp"))}});
  Open(CTRLWIN_MINI);
  auto firstline = [](memory* m) {
    strbuf sb;
    strbuf_init(&sb, &g_app.mem);
    memory_debugmem(m, &sb);
    std::string s(sb.buf != nullptr ? sb.buf : "");
    strbuf_free(&sb);
    return s.substr(0, s.find('\n'));
  };
  Send("minihost", "memdump");
  Cycle();
  std::vector<Got> got = Take(peer_);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "reply_memdump");
  std::string own = firstline(c_->minichild->mem);
  EXPECT_EQ(got[0].text.substr(0, got[0].text.find('\n')), own);
  EXPECT_NE(own, firstline(&g_app.mem));
  EXPECT_NE(got[0].text.find("\nbuf1k: "), std::string::npos);

  u32 page = messenger_addreceiver(&g_messenger, t_, "websess_0123456789abcdef0123456789abcd");
  Send("minihost", "memdump", MSG_ORIGIN_REMOTE);
  Send("minihost", "memdump", MSG_ORIGIN_MODULE, page);
  std::string log = Cycle();
  EXPECT_TRUE(Take(peer_).empty());
  EXPECT_TRUE(Take(page).empty());
  size_t first = log.find("minihost: memdump refused from ");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find("minihost: memdump refused from ", first + 1), std::string::npos) << log;
}

// Without its program a host idles: nothing started, its commands answered.
TEST_F(GuiHost, MissingProgramLeavesAnIdleHost) {
  guihostfix_archive archive({{"gui/mini.bin", guihostfix_compile(guihostfix_upsource("mp"))}});
  EXPECT_EQ(Open(CTRLWIN_GUI), "guihost: no program gui/gui.bin\n");
  EXPECT_EQ(reinterpret_cast<guihostctx*>(c_->guichild)->started, 0);
  Send("guihost", "info");
  Cycle(3);
  EXPECT_TRUE(Take(winlog_).empty());
  std::vector<Got> got = Take(peer_);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "reply_info");
}

// A reopened window is a new host whose program starts from the beginning,
// the GUI's with 1 and the mini's with 0, whatever the old one had done.
TEST_F(GuiHost, ReopeningStartsTheProgramAgain) {
  std::string count = "int n;\nn = n + 1;\nm.sendmessage(\"winlog\", \"count\", n);\n";
  guihostfix_archive archive({{"gui/gui.bin", guihostfix_compile(guihostfix_upsource("gp", count))},
                              {"gui/mini.bin", guihostfix_compile(guihostfix_upsource("mp", count))}});
  for (u32 round = 0; round < 2; round++) {
    Open(CTRLWIN_GUI);
    Open(CTRLWIN_MINI);
    Cycle(5);
    std::vector<Got> got = Take(winlog_);
    ASSERT_EQ(got.size(), 4u) << round;
    EXPECT_EQ(got[0].name, "up");
    EXPECT_EQ(got[0].ints, std::vector<u32>{1});
    EXPECT_EQ(got[1].ints, std::vector<u32>{1}) << "the count of a fresh program";
    EXPECT_EQ(got[2].ints, std::vector<u32>{0});
    EXPECT_EQ(got[3].ints, std::vector<u32>{1});
  }
  ctrl_closewindow(c_, CTRLWIN_GUI);
  for (const char* name : {"guihost", "gui_rt", "gui_w", "gp"})
    EXPECT_EQ(messenger_findname(&g_messenger, name, false, nullptr), nullptr) << name;
  EXPECT_NE(messenger_findname(&g_messenger, "minihost", false, nullptr), nullptr);
}

image MakeImage(u32 w, u32 h, u32 seed) {
  image im;
  image_init(&im, &g_app.mem);
  image_create(&im, w, h, PIXFMT_888, 0);
  for (u32 y = 0; y < h; y++)
    for (u32 x = 0; x < w; x++)
      image_setpixel(&im, static_cast<i32>(x), static_cast<i32>(y),
                     (seed * 0x010305u + x * 0x1100u + y * 0x11u) & 0xFFFFFF);
  return im;
}

// File images come through the host's worker: from the archive when it
// holds the name, else from the data folder; a missing one stays unloaded,
// and requests from anyone but the runtime are refused.
TEST_F(GuiHost, FileImagesFromTheArchiveAndTheDataFolder) {
  image a = MakeImage(6, 3, 1), b = MakeImage(5, 4, 2);
  ASSERT_TRUE(image_savevx3(&a, (dir_ + "/a.vx3").c_str()));
  ASSERT_TRUE(image_savevx3(&b, (dir_ + "/disk.vx3").c_str()));
  std::string wait =
      "display.open();\nobject a;\na.file = \"pic.vx3\";\na.open();\nobject b;\nb.file = \"disk.vx3\";\nb.open();\n"
      "object c;\nc.file = \"none.vx3\";\nc.open();\n"
      "program w() {\n  while (a.ok == 0 || b.ok == 0) {\n    framesleep(1);\n  }\n"
      "  m.sendmessage(\"winlog\", \"loaded\", a.xs, a.ys, b.xs, b.ys);\n}\nw.start();\n";
  guihostfix_archive archive({{"gui/gui.bin", guihostfix_compile(guihostfix_upsource("gp", wait))},
                              {"pic.vx3", testutil_readfile(dir_ + "/a.vx3")}});
  Open(CTRLWIN_GUI);
  std::string log = Cycle(10);
  EXPECT_NE(log.find("guihost: no image none.vx3\n"), std::string::npos) << log;
  std::vector<Got> got = Take(winlog_);
  ASSERT_EQ(got.size(), 2u) << log;
  EXPECT_EQ(got[1].name, "loaded");
  EXPECT_EQ(got[1].ints, (std::vector<u32>{6, 3, 5, 4}));
  // Each image as the runtime holds it, pixel by pixel.
  rtgrproc* rt = guihost_runtime(c_->guichild);
  for (image* want : {&a, &b}) {
    image* im = nullptr;
    for (i32 i = 1; i < rt->highmark; i++) {
      rtgrobject* o = rtgrproc_object(rt, i);
      image* p = o != nullptr && o->type == RTGRT_IMAGE ? static_cast<image*>(o->payload) : nullptr;
      if (p != nullptr && p->width == want->width && p->height == want->height) im = p;
    }
    ASSERT_NE(im, nullptr) << want->width;
    for (i32 y = 0; y < static_cast<i32>(want->height); y++)
      for (i32 x = 0; x < static_cast<i32>(want->width); x++)
        EXPECT_EQ(image_getpixel(im, x, y) & 0xFFFFFF, image_getpixel(want, x, y) & 0xFFFFFF) << x << "," << y;
  }
  Send("gui_w", "getimage");
  log = Cycle();
  EXPECT_EQ(log, "guihost: getimage refused\n");
  image_free(&a);
  image_free(&b);
}

// Memory refused anywhere in opening a window (the host's record, its
// runtime, the program's load and start, its receivers) leaves either no
// host or one that cycles and closes without a trace.
TEST_F(GuiHost, OpeningUnderRefusedMemory) {
  guihostfix_archive archive({{"gui/gui.bin", guihostfix_compile(guihostfix_upsource("gp"))}});
  // Once first: the messenger's tables grow to what a window needs.
  Open(CTRLWIN_GUI);
  Cycle(2);
  ctrl_closewindow(c_, CTRLWIN_GUI);
  Take(winlog_);
  ctrlctx* k = nullptr;
  u32 refused = allocfail_sweep({
      [&](memory*) {
        k = new ctrlctx{};
        k->hdr = c_->hdr;
        // The hub's own tables on a memory object of their own.
        k->hdr.mem = memory_new();
      },
      [&] {
        if (!ctrl_openwindow(k, CTRLWIN_GUI)) return false;
        return reinterpret_cast<guihostctx*>(k->guichild)->started != 0;
      },
      [&](bool ok) {
        // A host that was made still answers; the program's own message may
        // have been refused.
        Take(winlog_);
        if (k->guichild == nullptr) {
          EXPECT_FALSE(ok);
          return;
        }
        Send("guihost", "info");
        for (u32 i = 0; i < 3; i++) guihost_handler(k->guichild, MODULE_CYCLE, nullptr);
        messenger_cycle(&g_messenger);
        std::vector<Got> got = Take(peer_);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].name, "reply_info");
      },
      [&] {
        ctrl_closewindow(k, CTRLWIN_GUI);
        EXPECT_EQ(messenger_findname(&g_messenger, "gui_rt", false, nullptr), nullptr);
        memory_freemem(k->hdr.mem);
        delete k;
      },
  });
  EXPECT_GT(refused, 0u);
}

// The start the installer shares: source entries (".c", any case) are
// compiled, others loaded; a missing entry or a program that does not load
// or compile starts nothing. Without an archive of its own the runtime reads
// the linked one. A source's includes come from the archive, next to it
// (never from the working folder); one that is not there is named with the
// line that includes it.
TEST_F(GuiHost, StartProgramCompilesSourceAndRefusesTheRest) {
  guihostfix_archive archive({{"x/prog.c", guihostfix_upsource("xp")},
                              {"x/prog.bin", guihostfix_compile(guihostfix_upsource("xb"))},
                              {"x/bad.C", "while (1 {\n"},
                              {"x/words.bin", "abc"},
                              {"x/inc.c", "#include \"y/up.h\"\n"},
                              {"x/y/up.h", guihostfix_upsource("xi")},
                              {"x/lost.c", guihostfix_upsource("xl") + "#include \"up.h\"\n"}});
  struct Row {
    const char* entry;
    bool ownarchive;
    bool started;
    const char* log;
  } rows[] = {
      {"x/prog.c", true, true, ""},
      {"x/prog.bin", true, true, ""},
      {"x/inc.c", true, true, ""},
      {"x/lost.c", true, true, "x/lost.c:4: include file not found: x/up.h\n"},
      {"x/bad.C", true, false, "guihost: program x/bad.C not started\n"},
      {"x/words.bin", true, false, "guihost: program x/words.bin not started\n"},
      {"x/none.bin", true, false, "guihost: no program x/none.bin\n"},
      {"x/prog.c", false, false, "guihost: no program x/prog.c\n"},
  };
  for (const Row& r : rows) {
    memory mem;
    memory_create(&mem);
    resources res;
    resources_initarchive(&res, &mem, archive.data(), archive.len());
    rtgrproc* rt = new rtgrproc();
    rtgrproc_init(rt, nullptr, nullptr, &g_messenger, t_, &mem, &g_rt.clock, "x");
    rt->res = r.ownarchive ? &res : nullptr;
    testutil_capture cap;
    EXPECT_EQ(guihost_startprogram(rt, r.entry, 7), r.started) << r.entry;
    std::string log = cap.text();
    // A compile error adds the compiler's own line first.
    EXPECT_EQ(log.substr(log.size() - std::min(log.size(), std::string(r.log).size())), r.log) << r.entry;
    std::vector<Got> got = Take(winlog_);
    if (r.started) {
      ASSERT_EQ(got.size(), 1u) << r.entry;
      EXPECT_EQ(got[0].ints, std::vector<u32>{7}) << r.entry;
    } else {
      EXPECT_TRUE(got.empty()) << r.entry;
    }
    rtgrproc_free(rt);
    rtgrproc_destruct(rt);
    delete rt;
    resources_free(&res);
    memory_freemem(&mem);
  }
}

}  // namespace
