// Test helpers around the memory manager: capture of the debug output and a
// fixture that checks an object and the page balance after each test.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "runtime/memory.h"
#include "support/testutil.h"

// The tests' capture of standard output (where debug lines go).
using memhooks_capture = testutil_capture;

// An object made with the default settings, checked and destroyed after the
// test; pages held by the process must be back where they were.
class memhooks_fixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  memory m{};
  unsigned long long pagesbefore = 0;
};

// Fills n bytes with a pattern derived from seed, and checks it.
void memhooks_fill(void* p, unsigned n, unsigned seed);
bool memhooks_holds(const void* p, unsigned n, unsigned seed);

#ifdef ZIDIR3_MALLOC_MEMORY
#define MEMHOOKS_SKIP_IF_MALLOC() GTEST_SKIP() << "checks the page layout"
#else
#define MEMHOOKS_SKIP_IF_MALLOC() (void)0
#endif
