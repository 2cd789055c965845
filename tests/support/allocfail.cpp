/*
 * Reruns an operation with its first page request refused, then its second and so on, each run on
 * a fresh memory object whose block and page counts must come back to where they started. A run
 * with nothing refused goes first, and the first run that ends without meeting its refusal ends
 * the sweep.
 */
#include "support/allocfail.h"

#include <gtest/gtest.h>

#include "runtime/memory.h"
#include "runtime/os/os_system.h"
#include "support/memcheck.h"
#include "support/testutil.h"

namespace {

// One run with the n-th request refused (0: none). True when the run made at
// least n requests, that is, met the refusal.
bool allocfail_run(const allocfail_case& c, u32 n) {
  u64 pages = os_pagesheld();
  memory m;
  memory_create(&m);
  u32 blocks = memory_liveblocks(&m);
  c.setup(&m);
  u64 start = os_pageallocs();
  bool ok;
  {
    testutil_capture quiet;  // the failure lines are expected
    os_pagefail_set(n);
    ok = c.op();
    os_pagefail_set(0);
    quiet.text();
  }
  // Only requests made after setup count: for n = 3, an operation that made 2 gives 2 >= 3, so no
  // refusal was met.
  bool refused = n != 0 && os_pageallocs() - start >= n;
  if (n == 0) {
    EXPECT_TRUE(ok) << "the operation fails with nothing refused";
  }
  if (c.check) c.check(ok);
  c.teardown();
  memory_tpurge(&m);
  const char* why = memory_check(&m);
  EXPECT_EQ(why, nullptr) << "refusal " << n << ": " << why;
  EXPECT_EQ(memory_liveblocks(&m), blocks) << "blocks left behind after refusal " << n;
  memory_freemem(&m);
  EXPECT_EQ(os_pagesheld(), pages) << "pages left behind after refusal " << n;
  return refused;
}

}  // namespace

void allocfail_fill(memory* m) {
#ifndef ZIDIR3_MALLOC_MEMORY
  for (bool more = true; more;) {
    // An allocation may change the empty list, so the scan starts over after each one.
    more = false;
    for (u32 i = 0; i < m->emptycount && !more; i++) {
      more = !memory_isvacant(m->emptylist[i]);
      if (more) memory_allocstatic(m, m->emptylist[i]->size);
    }
  }
#else
  (void)m;
#endif
}

u32 allocfail_sweep(const allocfail_case& c, u32 maxruns) {
  allocfail_run(c, 0);
  for (u32 n = 1; n <= maxruns; n++) {
    if (!allocfail_run(c, n)) return n - 1;
    // HasFailure() covers the whole current test, so a failure recorded before the sweep stops it
    // here too.
    if (::testing::Test::HasFailure()) return n;
  }
  ADD_FAILURE() << "the operation still met a refusal after " << maxruns << " runs";
  return maxruns;
}
