// The script compiler's tests: a context on a fresh memory object, sources
// compiled with or without the GUI prelude, and a small host that runs what
// was compiled on the VM: printf into an output buffer, framesleep as a wait
// of whole frames, callbacks run by the host with codes.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/memory.h"
#include "runtime/strbuf.h"
#include "script/compiler/compiler.h"
#include "script/compiler/prelude.h"
#include "script/vm/programctx.h"
#include "script/vm/vm.h"
#include "support/testutil.h"
#include "support/vmasm.h"

// The GUI prelude as text.
std::string cctest_prelude();

class cctest : public ::testing::Test {
 public:
  void SetUp() override;
  void TearDown() override;
  // Frees the context and starts it anew (options too).
  void reset();
  // Compiles the source after the GUI prelude (one text, as the build tool
  // does) or alone; true when it compiled. log gets what was written to the
  // debug output.
  bool compile(const std::string& source, bool prelude = true, bool strict = true);
  // The code words from position from on.
  std::vector<u32> words(u32 from = 0) const;
  // Where the source's code begins after the prelude's (op 7 and the op 1s).
  u32 programstart() const { return preludewords; }
  std::string error() const;  // "LINE: TEXT"
  std::string listing();      // vx3pl_listcode
  // Runs the compiled program as a host would: the main program, then frames
  // while program contexts are awake or waiting (each framesleep(n) waits n
  // frames), and in frames 1 to 3 every registered callback, called with
  // (frame, 10 * frame, id). Returns the printf output, with a line
  // "-- frame N" at the start of every frame after the first.
  std::string run(u32 maxframes = 50);
  i32 global(const std::string& name);  // the value of a global of scope 0 after run()

  memory mem{};
  u32 baseblocks = 0;
  programctx ctx{};
  strbuf out{};
  std::string log;
  u32 preludewords = 0;
  struct callback {
    u32 id, params, body;
  };
  std::vector<callback> callbacks;
  u32 frames = 0;
};

// The number of the first variable of that name in any scope; -1 if none.
i32 cctest_var(programctx* p, const std::string& name);
// Assembles text after replacing every {name} by cctest_var(name).
std::vector<u32> cctest_asm(programctx* p, const std::string& text);
