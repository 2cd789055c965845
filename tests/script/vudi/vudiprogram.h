// Script programs written in the test, compiled by the runtime after the
// prelude and started headless on a fresh runtime each: what they print and
// what the host logs.
#pragma once
#include "runtime/strbuf.h"
#include "script/vudi/vudifix.h"

class vudiprogram : public vudifix {
 public:
  void SetUp() override {
    vudifix::SetUp();
    probing = false;
    strbuf_init(&out, &mem);
  }
  void TearDown() override {
    rt.program.output = nullptr;
    strbuf_free(&out);
    vudifix::TearDown();
  }
  // Compiles and starts source on a fresh runtime; false when it does not
  // compile. The host's log lines go to log, the printed text waits.
  bool compile(const std::string& source) {
    if (used) {
      rt.program.output = nullptr;
      strbuf_free(&out);
      done();
      init(nullptr, nullptr);
      strbuf_init(&out, &mem);
    }
    used = true;
    testutil_capture cap;
    i32 ok = rtgrproc_compile(&rt, source.c_str());
    rt.program.output = &out;
    if (ok == 1) rtgrproc_start(&rt, 0);
    log = cap.text();
    EXPECT_EQ(ok, 1) << log;
    return ok == 1;
  }
  // The same, and what the main program printed.
  std::string run(const std::string& source) {
    compile(source);
    return printed();
  }
  // What the program printed since the last call.
  std::string printed() {
    std::string s(out.buf != nullptr ? out.buf : "", out.len);
    strbuf_reset(&out);
    return s;
  }
  strbuf out{};
  std::string log;
  bool used = false;
};
