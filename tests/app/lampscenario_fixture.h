// Shared set-up of the lamp road tests: simulated lamps on a fake clock, a
// lamps context with its store in a temporary folder, the program constants,
// and the messenger with a "gui" member of the group "lamps" that counts the
// lamp lists. tick() runs what the lamps cycle runs for the devices: the
// phase clock, one step of every record, discovery on a new second.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "app/cfg.h"
#include "app/device/simlamp.h"
#include "app/lampdevice.h"
#include "app/lamps.h"
#include "app/lampstates.h"
#include "modules/appctx.h"
#include "modules/messenger/messenger.h"
#include "runtime/cal.h"
#include "runtime/memory.h"
#include "runtime/os/os_hid.h"
#include "storage/resources.h"
#include "support/testutil.h"

namespace lamptest {

inline std::atomic<u64> g_now{10000000};
inline u64 fakeclock(void*) { return g_now; }
inline void fakesleep(u32 ms) { g_now += ms; }

// A test firmware image of len bytes.
inline std::vector<u8> image(u32 len) {
  std::vector<u8> v(len);
  for (u32 i = 0; i < len; i++) v[i] = static_cast<u8>(i * 29 + 5);
  return v;
}

class LampRoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { app_init(&g_app); }

  void SetUp() override {
    g_now = 10000000;
    os_settimesource(testutil_faketime<g_now>);
    memory_create(&m);
    cal_init(&clock);
    host.mem = &m;
    host.clock = &clock;
    g_app.computer = const_cast<char*>("PC.local");
    g_app.progname = const_cast<char*>("prog");
    g_app.pid = 0x1a2b;
    messenger_init(&g_messenger, &host);
    lampsid = messenger_addreceiver(&g_messenger, &host, "lamps");
    guiid = messenger_addreceiver(&g_messenger, &host, "gui");
    messenger_groupadd(&g_messenger, "lamps", "gui");

    os_hidresetload();
    os_hidsetroots("/nonexistent-hidraw/", "/nonexistent-dev/");
    picusb_setsleep(fakesleep);
    simlamp_defaultknobs(&knobs);

    // The road runs with the program constants the archive ships.
    cfg = {};
    cfg.pic_ma = 500;
    cfg.picbuiltnumber = 293;
    g_cfg = &cfg;
    std::string shipped = shippedsettings();
    ASSERT_NE(shipped.find("pic_ma=500\r\n"), std::string::npos) << shipped;
    ASSERT_NE(shipped.find("picbuiltnumber=293"), std::string::npos) << shipped;

    ASSERT_TRUE(tmp.made());
    c.reset(static_cast<lampsctx*>(calloc(1, sizeof(lampsctx))));
    c->hdr.mem = &m;
    c->hdr.thread = &host;
    c->hdr.receiver = lampsid;
    c->tickscale = LAMPS_TICKSCALE;
    c->userid = 777;
    treestore_init(&c->store, &m);
    ASSERT_TRUE(treestore_open(&c->store, tmp.file("LAMPS").c_str(), 64, 64, 4096));
    treestore_setint1(&c->store, LAMPS_PATHUSERID, c->userid);
  }

  // Ends every record and the simulated lamps, for the next case of a table.
  void restart() {
    for (u32 i = 0; i < c->capacity; i++)
      if (c->devices[i] != nullptr) {
        picusb_close(&c->devices[i]->dev);
        c->devices[i]->id = 0;
      }
    simlamps_stop();
    drain();
    if (archive != nullptr) memory_free(&m, archive);
    archive = nullptr;
  }

  void TearDown() override {
    lamps_setfirmwarearchive(nullptr, 0);
    restart();
    treestore_close(&c->store);
    picusb_setsleep(nullptr);
    os_hidsetroots(nullptr, nullptr);
    os_hidresetload();
    messenger_free(&g_messenger);
    g_cfg = nullptr;
    memory_freemem(&m);
    os_settimesource(nullptr);
  }

  void startlamps(u32 n = 1, const simknobs* each = nullptr) {
    ASSERT_TRUE(simlamps_start(n, nullptr, each != nullptr ? each : &knobs, fakeclock, nullptr));
  }
  std::string shippedsettings() {
    resources r;
    resources_initarchive(&r, &m, resarchive_data, resarchive_size);
    u32 len = 0;
    const u8* text = resources_get(&r, "settings.txt", &len);
    std::string out = text != nullptr ? std::string(reinterpret_cast<const char*>(text), len) : "";
    resources_free(&r);
    return out;
  }
  // The shipped archive's settings and a firmware entry of len bytes (none
  // when len < 0).
  void firmware(i32 len) {
    fw = image(len > 0 ? static_cast<u32>(len) : 0);
    resources shipped;
    resources_initarchive(&shipped, &m, resarchive_data, resarchive_size);
    u32 slen = 0;
    const u8* settings = resources_get(&shipped, "settings.txt", &slen);
    ASSERT_NE(settings, nullptr);
    resinput in[2] = {{"settings.txt", settings, slen},
                      {"pelux.14k50", fw.data(), static_cast<u32>(len > 0 ? len : 0)}};
    u32 alen = 0;
    archive = resources_pack(&m, in, len < 0 ? 1 : 2, &alen);
    resources_free(&shipped);
    ASSERT_NE(archive, nullptr);
    lamps_setfirmwarearchive(archive, alen);
  }

  void tick() {
    g_now += LAMPS_CYCLEMS;
    lamps_phasestep(c.get(), g_now);
    for (u32 i = 0; i < c->capacity; i++) {
      lampdevice* d = c->devices[i];
      if (d != nullptr && d->id != 0) lamps_devicestep(c.get(), d);
    }
    i64 second = static_cast<i64>(g_now / 1000);
    if (second != lastsecond) {
      lastsecond = second;
      lamps_discover(c.get());
    }
    ticks++;
  }
  // Ticks until pred holds (at most max); false when it never did.
  template <class P>
  bool until(P pred, u32 max = 4000) {
    for (u32 i = 0; i < max; i++) {
      if (pred()) return true;
      tick();
    }
    return pred();
  }
  // The live record of a simulated lamp by its path ("sim:0").
  lampdevice* rec(const char* path = "sim:0") {
    size_t n = strlen(path);
    for (u32 i = 0; i < c->capacity; i++) {
      lampdevice* d = c->devices[i];
      if (d != nullptr && d->id != 0 && strncmp(d->path, path, n) == 0 && d->path[n] == ',') return d;
    }
    return nullptr;
  }
  bool isrunning(const char* path = "sim:0") {
    lampdevice* d = rec(path);
    return d != nullptr && d->state == LAMPST_RUNNING;
  }
  simlamp* lamp(u32 i = 0) { return simlamps_get(i); }
  i16 word(u32 w, u32 i = 0) { return simlamp_word(lamp(i), w, g_now); }
  // Commands with that code among the lamp's newest ones (all kept ones, or
  // those after the lamp's command count was since).
  u32 count(u8 cmd, u32 i = 0, u32 since = 0) {
    u32 n = 0;
    u32 newer = lamp(i)->logcount - since;
    for (u32 k = 0; k < SIMLAMP_LOG && k < newer; k++) {
      const simlogentry* e = simlamp_logentry(lamp(i), k);
      if (e == nullptr) break;
      if (e->cmd == cmd) n++;
    }
    return n;
  }
  // Lamp lists that reached the group member; each as its ints.
  std::vector<std::vector<u32>> drain() {
    std::vector<std::vector<u32>> out;
    messenger_cycle(&g_messenger);
    while (message* got = messenger_getmessage(&g_messenger, &host, guiid)) {
      EXPECT_STREQ(got->name, "lamps_intlist");
      std::vector<u32> v;
      for (u32 i = 0; i < got->count; i++) v.push_back(msg_getint(got, i));
      out.push_back(v);
    }
    return out;
  }
  u32 lampfield(u32 key, u32 field) { return treestore_getint3(&c->store, LAMPS_PATHLAMP, key, field); }
  u32 lampfield(u32 key, u32 field, u32 i) { return treestore_getint4(&c->store, LAMPS_PATHLAMP, key, field, i); }

  memory m{};
  appclock clock{};
  hostthread host{};
  u32 lampsid = 0;
  u32 guiid = 0;
  cfgctx cfg{};
  simknobs knobs{};
  testutil_tempdir tmp{"lampscenario"};
  struct freer {
    void operator()(lampsctx* p) { free(p); }
  };
  std::unique_ptr<lampsctx, freer> c;
  std::vector<u8> fw;
  u8* archive = nullptr;
  i64 lastsecond = -1;
  u32 ticks = 0;
};

}  // namespace lamptest
