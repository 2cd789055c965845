// What the foreign-format codec tests share: a folder of fixtures made once
// per test program by Debian's tools, running those tools, reading their
// PNM output, and python3 with PIL as /usr/bin/python3.
#pragma once
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/memhooks.h"
#include "support/testutil.h"

using codecbytes = std::vector<u8>;

// The program's fixture folder, made on first use and kept to the end.
inline const std::string& codectest_dir() {
  static testutil_tempdir dir("codecs");
  return dir.path();
}

inline std::string codectest_file(const std::string& name) { return codectest_dir() + "/" + name; }

// Runs a shell command; its standard output, and its exit status in *status.
inline std::string codectest_sh(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) {
    if (status != nullptr) *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int rc = pclose(p);
  if (status != nullptr) *status = rc;
  return out;
}

// Runs a python3 program (with PIL and numpy) in the fixture folder; its output.
inline std::string codectest_py(const std::string& script, int* status = nullptr) {
  static int n = 0;
  const std::string path = codectest_file("p" + std::to_string(n++) + ".py");
  testutil_writefile(path, script);
  return codectest_sh("cd '" + codectest_dir() + "' && /usr/bin/python3 '" + path + "'", status);
}

inline codecbytes codectest_read(const std::string& path) {
  const std::string s = testutil_readfile(path);
  return codecbytes(s.begin(), s.end());
}

inline void codectest_write(const std::string& path, const codecbytes& b) {
  testutil_writefile(path, std::string(b.begin(), b.end()));
}

// A binary PGM or PPM file: channels 1 or 3, samples row by row.
struct codectest_pnm {
  u32 w = 0, h = 0, channels = 0;
  codecbytes px;
};

inline bool codectest_readpnm(const std::string& path, codectest_pnm* p) {
  const codecbytes f = codectest_read(path);
  if (f.size() < 2 || f[0] != 'P' || (f[1] != '5' && f[1] != '6')) return false;
  p->channels = f[1] == '5' ? 1 : 3;
  size_t pos = 2;
  u32 vals[3] = {0, 0, 0};
  for (u32 k = 0; k < 3; k++) {
    while (pos < f.size() && (f[pos] == ' ' || f[pos] == '\n' || f[pos] == '\r' || f[pos] == '\t')) pos++;
    while (pos < f.size() && f[pos] >= '0' && f[pos] <= '9') vals[k] = vals[k] * 10 + (f[pos++] - '0');
  }
  pos++;
  p->w = vals[0];
  p->h = vals[1];
  const size_t n = size_t(p->w) * p->h * p->channels;
  if (vals[2] != 255 || f.size() < pos + n) return false;
  p->px.assign(f.begin() + static_cast<long>(pos), f.begin() + static_cast<long>(pos + n));
  return true;
}

// Whether a tool is on this machine (the fixtures need Debian's packages).
inline bool codectest_have(const char* tool) {
  int st = 0;
  codectest_sh(std::string("command -v ") + tool + " >/dev/null 2>&1", &st);
  return st == 0;
}

// A value of /proc/self/status in kB ("VmRSS", "VmHWM").
inline long codectest_statuskb(const char* key) {
  const std::string s = testutil_readfile("/proc/self/status");
  const size_t at = s.find(std::string(key) + ":");
  return at == std::string::npos ? -1 : atol(s.c_str() + at + strlen(key) + 1);
}

// What a decode cost in a child process: its result, and how far its
// resident set rose above where it began (kB).
struct codectest_cost {
  bool finished = false;  // false: the child passed its CPU limit or died
  int result = 0;
  long growkb = 0;
};

// Runs op in a child limited to cpuseconds of CPU time, so that a decoder
// whose work follows a declared size instead of its data is stopped by the
// limit and seen as unfinished, whatever the machine's load.
inline codectest_cost codectest_bounded(const std::function<int()>& op, u32 cpuseconds) {
  codectest_cost cost;
  int fds[2];
  if (pipe(fds) != 0) return cost;
  fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const rlimit lim{cpuseconds, cpuseconds};
    setrlimit(RLIMIT_CPU, &lim);
    testutil_writefile("/proc/self/clear_refs", "5");  // the peak starts again from here
    const long before = codectest_statuskb("VmRSS");
    const long r[2] = {op(), codectest_statuskb("VmHWM") - before};
    if (write(fds[1], r, sizeof(r)) != sizeof(r)) _exit(2);
    _exit(0);
  }
  close(fds[1]);
  long r[2] = {0, 0};
  const bool got = pid > 0 && read(fds[0], r, sizeof(r)) == sizeof(r);
  close(fds[0]);
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
  cost.finished = got && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  cost.result = static_cast<int>(r[0]);
  cost.growkb = r[1];
  return cost;
}
