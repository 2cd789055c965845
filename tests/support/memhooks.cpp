#include "support/memhooks.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "runtime/os/os_system.h"

memhooks_capture::memhooks_capture() {
  fflush(stdout);
  char name[] = "/tmp/memhooksXXXXXX";
  file_ = mkstemp(name);
  unlink(name);
  saved_ = dup(1);
  dup2(file_, 1);
}

memhooks_capture::~memhooks_capture() {
  if (saved_ >= 0) text();
}

std::string memhooks_capture::text() {
  if (saved_ < 0) return "";
  fflush(stdout);
  dup2(saved_, 1);
  close(saved_);
  saved_ = -1;
  std::string s;
  lseek(file_, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = read(file_, buf, sizeof(buf))) > 0) s.append(buf, static_cast<size_t>(n));
  close(file_);
  return s;
}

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
  for (unsigned i = 0; i < n; i++) b[i] = static_cast<unsigned char>(seed * 31u + i * 7u + (i >> 8));
}

bool memhooks_holds(const void* p, unsigned n, unsigned seed) {
  const unsigned char* b = static_cast<const unsigned char*>(p);
  for (unsigned i = 0; i < n; i++)
    if (b[i] != static_cast<unsigned char>(seed * 31u + i * 7u + (i >> 8))) return false;
  return true;
}
