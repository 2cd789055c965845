// The script VM's tests: a context on a fresh memory object, a recording
// handler that plays the host, programs from the test assembler, captured
// log lines and the quit request put back after each test.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "runtime/memory.h"
#include "script/vm/programctx.h"
#include "script/vm/vm.h"
#include "script/vm/vmop.h"
#include "support/testutil.h"
#include "support/vmasm.h"

// The quit request as a test sees it: cleared, asked for, its text.
void vmtest_clearquit();
bool vmtest_quitting();
std::string vmtest_quittext();

struct vmcall {
  u32 code, method, klass;
  vmvar* members;
  u32 depth;      // *depth when the call came (the position for code 5)
  u32* intstack;  // the code array for code 5
};

class vmtest : public ::testing::Test {
 public:
  void SetUp() override;
  void TearDown() override;
  static void handler(void* user, programctx* p, u32 code, u32 method, u32 klass, vmvar* members, u32* is, u32* depth,
                      u64* ps);
  // Frees the context and starts it anew with the recording handler.
  void reset();
  // Assembles and loads a program as the compiler leaves it.
  void load(const std::string& text);
  // Runs the main program once; returns what was logged.
  std::string runmain();
  std::string cont();
  i32 G(u32 n) const { return ctx.globals[n].value; }
  std::u16string text(const vmvar& v) const {
    return v.text != nullptr ? std::u16string(reinterpret_cast<const char16_t*>(v.text)) : u"(null)";
  }
  std::vector<u32> codes() const;  // request codes in order

  memory mem{};
  u32 baseblocks = 0;
  programctx ctx{};
  std::vector<vmcall> calls;
  std::function<void(u32 code, u32 method, u32 klass, vmvar* members, u32* is, u32* depth, u64* ps)> host;
};
