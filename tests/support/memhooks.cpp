/*
 * Brackets each test with a page count: SetUp takes it before the memory object is made, and
 * TearDown checks the object while it is still alive, frees it and expects the same count.
 */
#include "support/memhooks.h"

#include "runtime/os/os_system.h"
#include "support/memcheck.h"

void memhooks_fixture::SetUp() {
  pagesbefore = os_pagesheld();
  memory_create(&m);
  ASSERT_NE(m.buf1k, nullptr);
}

void memhooks_fixture::TearDown() {
  const char* why = memory_check(&m);
  EXPECT_EQ(why, nullptr) << why;
  memory_freemem(&m);
  EXPECT_EQ(os_pagesheld(), pagesbefore);
}

void memhooks_fill(void* p, unsigned n, unsigned seed) {
  unsigned char* b = static_cast<unsigned char*>(p);
  // The i >> 8 term keeps the pattern from repeating every 256 bytes: with seed 0, byte 0 is 0 and
  // byte 256 is 1. memhooks_holds must use the same formula.
  for (unsigned i = 0; i < n; i++) b[i] = static_cast<unsigned char>(seed * 31u + i * 7u + (i >> 8));
}

bool memhooks_holds(const void* p, unsigned n, unsigned seed) {
  const unsigned char* b = static_cast<const unsigned char*>(p);
  for (unsigned i = 0; i < n; i++)
    if (b[i] != static_cast<unsigned char>(seed * 31u + i * 7u + (i >> 8))) return false;
  return true;
}
