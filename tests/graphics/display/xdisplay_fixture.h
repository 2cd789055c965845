// A private Xvfb per test and the test's own connection to it (the oracle
// of what the windows show), for the tests of the real drivers.
#pragma once
// clang-format off
// gtest before the X headers, whose macros (None) would break it.
#include <gtest/gtest.h>
// clang-format on

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "graphics/display/driver.h"
#include "graphics/display/drvgdi_x.h"
#include "graphics/display/rtgrwin.h"
#include "runtime/memory.h"
#include "support/xvfb.h"

struct XDisplayTest : ::testing::Test {
  memory mem;
  std::unique_ptr<xvfbserver> server;
  Display* oracle = nullptr;

  void SetUp() override {
    XInitThreads();
    memory_create(&mem);
  }
  void TearDown() override {
    stop();
    memory_freemem(&mem);
  }

  // A fresh server (and fresh driver state records for it). An X test needs
  // the server: without Xvfb it fails.
  void start(const std::vector<std::string>& args = {"-screen", "0", "640x480x24"}) {
    stop();
    server = std::make_unique<xvfbserver>(args);
    ASSERT_TRUE(server->started()) << "cannot start Xvfb (package xvfb)";
    driver_testforget();
    oracle = XOpenDisplay(server->name().c_str());
    ASSERT_NE(oracle, nullptr);
  }
  void stop() {
    driver_testforget();
    if (oracle != nullptr) XCloseDisplay(oracle);
    oracle = nullptr;
    server.reset();
  }

  // Everything the driver's connection of this thread sent is done in the
  // server: the oracle then sees it, and the events it caused are ours.
  void syncdriver() {
    drvgdiconn* c = drvgdi_conn();
    if (c->dpy != nullptr && !c->dead) XSync(c->dpy, False);
  }

  std::vector<u32> grab(i32 x, i32 y, u32 w, u32 h) {
    syncdriver();
    return xvfb_grab(oracle, x, y, w, h);
  }

  XWindowAttributes attributes(u64 window) {
    syncdriver();
    XWindowAttributes a{};
    XGetWindowAttributes(oracle, static_cast<Window>(window), &a);
    return a;
  }

  // A property as 8-bit bytes (with its type) or 32-bit items.
  std::string propbytes(u64 window, const char* name, Atom* type = nullptr) {
    std::vector<u8> raw = property(window, name, 8, type);
    return std::string(raw.begin(), raw.end());
  }
  std::vector<long> prop32(u64 window, const char* name) {
    std::vector<u8> raw = property(window, name, 32, nullptr);
    std::vector<long> out(raw.size() / sizeof(long));
    if (!out.empty()) memcpy(out.data(), raw.data(), out.size() * sizeof(long));
    return out;
  }
  Atom atom(const char* name) { return XInternAtom(oracle, name, False); }

 private:
  std::vector<u8> property(u64 window, const char* name, int format, Atom* typeout) {
    syncdriver();
    Atom type = 0;
    int fmt = 0;
    unsigned long n = 0, after = 0;
    u8* data = nullptr;
    std::vector<u8> out;
    if (XGetWindowProperty(oracle, static_cast<Window>(window), atom(name), 0, 4096, False, AnyPropertyType, &type,
                           &fmt, &n, &after, &data) == Success &&
        data != nullptr) {
      if (fmt == format) {
        size_t unit = format == 32 ? sizeof(long) : format / 8;
        out.assign(data, data + n * unit);
      }
      XFree(data);
    }
    if (typeout != nullptr) *typeout = type;
    return out;
  }
};
