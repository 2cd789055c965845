// What the benchmarks share to check their output and to time under load:
// the difference of two pictures, this thread's CPU time, and ours and a
// peer's in turns on the same clock.
#pragma once
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/types.h"

// Per-channel difference of n 32-bit pixels (the low three bytes, or all
// four): the mean over all channel values and the largest one.
struct benchdiff {
  double mean = 0;
  u32 max = 0;
  u64 pixels = 0;  // pixels that differ at all
};
inline benchdiff bench_diff(const u32* a, const u32* b, u64 n, bool alpha = false) {
  benchdiff d;
  u64 sum = 0;
  const u32 channels = alpha ? 4 : 3;
  for (u64 i = 0; i < n; i++) {
    bool differs = false;
    for (u32 c = 0; c < channels; c++) {
      const i32 x = static_cast<i32>((a[i] >> (8 * c)) & 255), y = static_cast<i32>((b[i] >> (8 * c)) & 255);
      const u32 e = static_cast<u32>(std::abs(x - y));
      sum += e;
      if (e > d.max) d.max = e;
      differs |= e != 0;
    }
    d.pixels += differs;
  }
  d.mean = n == 0 ? 0 : static_cast<double>(sum) / static_cast<double>(n * channels);
  return d;
}
inline std::string bench_difftext(const benchdiff& d) {
  return "mean difference " + std::to_string(d.mean) + ", maximum " + std::to_string(d.max) + " in " +
         std::to_string(d.pixels) + " pixels";
}

// Two pictures of the same text on one background drawn by two rasterisers
// (w x h pixels, 0xRRGGBB): laid over each other at the offset (within 4
// pixels) where they agree best, they differ pixel for pixel only where the
// two shape a glyph's edge or place it a pixel apart (diff: mean and largest
// difference at that offset). Averaged over 8 x 8 blocks those differences
// mostly cancel, while text that is missing, cut or elsewhere differs there
// as much as its ink: blockdiff, the blocks' mean difference, against ink,
// the mean distance of b's blocks from the background.
struct benchtextdiff {
  benchdiff diff;
  i32 dx = 0, dy = 0;
  double blockdiff = 0, ink = 0;
  bool same() const { return blockdiff <= ink / 3; }
};
inline benchtextdiff bench_textdiff(const u32* a, const u32* b, u32 w, u32 h, u32 bg) {
  benchtextdiff r;
  std::vector<u32> best;
  for (i32 dy = -4; dy <= 4; dy++)
    for (i32 dx = -4; dx <= 4; dx++) {
      std::vector<u32> m(size_t(w) * h, bg);
      for (i32 y = 0; y < i32(h); y++)
        for (i32 x = 0; x < i32(w); x++)
          if (x - dx >= 0 && x - dx < i32(w) && y - dy >= 0 && y - dy < i32(h))
            m[size_t(y) * w + size_t(x)] = a[size_t(y - dy) * w + size_t(x - dx)] & 0xFFFFFF;
      const benchdiff e = bench_diff(m.data(), b, m.size());
      if (best.empty() || e.mean < r.diff.mean) {
        r.diff = e;
        r.dx = dx;
        r.dy = dy;
        best = std::move(m);
      }
    }
  auto blocks = [&](const u32* px) {
    std::vector<double> v(size_t(w / 8) * (h / 8), 0);
    for (u32 y = 0; y < h / 8 * 8; y++)
      for (u32 x = 0; x < w / 8 * 8; x++)
        for (u32 c = 0; c < 24; c += 8)
          v[size_t(y / 8) * (w / 8) + x / 8] +=
              std::abs(i32((px[size_t(y) * w + x] >> c) & 255) - i32((bg >> c) & 255));
    for (double& x : v) x /= 8 * 8 * 3;
    return v;
  };
  const std::vector<double> p = blocks(best.data()), q = blocks(b);
  for (size_t i = 0; i < p.size(); i++) {
    r.blockdiff += std::fabs(p[i] - q[i]);
    r.ink += q[i];
  }
  r.blockdiff /= static_cast<double>(p.size());
  r.ink /= static_cast<double>(p.size());
  return r;
}
inline std::string bench_textdifftext(const benchtextdiff& d) {
  return "blocks differ by " + std::to_string(d.blockdiff) + " of " + std::to_string(d.ink) + " ink, " +
         bench_difftext(d.diff);
}

// Seconds of CPU time of the calling thread: a figure that a loaded machine
// stretches much less than the wall clock.
inline double bench_cputime() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// PSNR of n bytes, and of the colour bytes of n 32-bit pixels.
inline double bench_psnr8(const u8* a, const u8* b, u64 n) {
  double se = 0;
  for (u64 i = 0; i < n; i++) se += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  return se == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * double(n) / se);
}
inline double bench_psnr32(const u32* a, const u32* b, u64 n) {
  double se = 0;
  for (u64 i = 0; i < n; i++)
    for (u32 k = 0; k < 24; k += 8) {
      const double d = double((a[i] >> k) & 255) - double((b[i] >> k) & 255);
      se += d * d;
    }
  return se == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * 3 * double(n) / se);
}

// The 1-minute load average, which every side-by-side figure carries so
// that a result names the load it was taken at.
inline double bench_load() {
  double l[1] = {-1};
  return getloadavg(l, 1) == 1 ? l[0] : -1;
}

// Seconds of CPU time of the children this process has waited for (and of
// theirs that they waited for): the clock of a peer that runs as a command.
inline double bench_childcputime() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The value a fraction q of the way up the sorted values.
inline double bench_quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

// Page faults this thread has taken (minor and major): memory a call took
// fresh from the system, whose cost follows what the host does more than
// the call's own work.
inline double bench_faults() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return static_cast<double>(u.ru_minflt + u.ru_majflt);
}

// Ours and the peer's in turns: every round runs one block of each, the side
// that goes first alternating, and each side returns the seconds its block
// took on the same kind of clock (this thread's CPU time for a call in this
// process, the peer process's CPU time for a child), so that a neighbour
// who comes or goes falls on both sides alike and neither is charged the
// time it waited for a core. A block holds `units` units of work.
// Counters: ours_s and peer_s per unit, ratio = the peer's time over ours
// (above 1 ours is faster), ratio_p10 and ratio_p90 over the rounds (the
// spread within the run), the load, and ours_faults and peer_faults, the
// page faults this thread took per unit (a peer in a child process takes
// its own, which peer_faults leaves out: pass peerhere = false). A side
// returns a negative time when it failed (having called SkipWithError
// itself to say why, or not).
template <class Ours, class Peer>
void bench_turns(benchmark::State& st, double units, Ours ours, Peer peer, bool peerhere = true) {
  double a = 0, b = 0, fa = 0, fb = 0;
  std::vector<double> rounds;
  u64 round = 0;
  auto side = [](auto& f, double* faults) {
    const double f0 = bench_faults();
    const double t = f();
    *faults += bench_faults() - f0;
    return t;
  };
  for (auto _ : st) {
    double x = 0, y = 0;
    if (round++ % 2 == 0) {
      x = side(ours, &fa);
      y = side(peer, &fb);
    } else {
      y = side(peer, &fb);
      x = side(ours, &fa);
    }
    if (x < 0 || y < 0) {
      // A side that failed may have said why.
      if (!st.error_occurred()) st.SkipWithError("a side failed while it was timed");
      return;
    }
    a += x;
    b += y;
    if (x > 0) rounds.push_back(y / x);
  }
  const double n = static_cast<double>(st.iterations()) * units;
  st.counters["ours_s"] = a / n;
  st.counters["peer_s"] = b / n;
  st.counters["ratio"] = a > 0 ? b / a : 0;
  st.counters["ratio_p10"] = bench_quantile(rounds, 0.1);
  st.counters["ratio_p90"] = bench_quantile(rounds, 0.9);
  st.counters["load"] = bench_load();
  st.counters["ours_faults"] = fa / n;
  if (peerhere) st.counters["peer_faults"] = fb / n;
}

// block calls of f in this thread's CPU time.
template <class F>
double bench_block(u32 block, F& f) {
  const double t = bench_cputime();
  for (u32 i = 0; i < block; i++) {
    f();
    benchmark::ClobberMemory();
  }
  return bench_cputime() - t;
}

// Two calls in this process in turns (bench_turns), block calls of each a
// round in this thread's CPU time.
template <class Ours, class Peer>
void bench_pair(benchmark::State& st, u32 block, Ours ours, Peer peer) {
  bench_turns(
      st, block, [&] { return bench_block(block, ours); }, [&] { return bench_block(block, peer); });
}

// The same with prepare (not timed) before every call of either side: the
// bytes both work on are put where a call finds them (a picture copied into
// the buffer it changes), so that both start from the same cache state.
template <class Prepare, class Ours, class Peer>
void bench_pair(benchmark::State& st, u32 block, Prepare prepare, Ours ours, Peer peer) {
  auto timed = [&](auto& f) {
    double s = 0;
    for (u32 i = 0; i < block; i++) {
      prepare();
      benchmark::ClobberMemory();
      s += bench_block(1, f);
    }
    return s;
  };
  bench_turns(
      st, block, [&] { return timed(ours); }, [&] { return timed(peer); });
}

// A peer in a child process (sh -c command) that serves requests: each line
// written to it asks for n units of work, and it answers with one line, the
// CPU seconds they took on its process's clock. Closing its input ends it.
struct benchchild {
  pid_t pid = -1;
  FILE* to = nullptr;
  FILE* from = nullptr;
  explicit benchchild(const std::string& command) {
    // A peer that ended (a library missing) must fail its request, not end
    // this process with its pipe.
    signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    if (posix_spawn(&pid, "/bin/sh", &fa, nullptr, const_cast<char**>(argv), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    to = fdopen(in[1], "w");
    from = fdopen(out[0], "r");
  }
  benchchild(const benchchild&) = delete;
  benchchild& operator=(const benchchild&) = delete;
  ~benchchild() {
    if (to != nullptr) std::fclose(to);
    if (from != nullptr) std::fclose(from);
    if (pid > 0) waitpid(pid, nullptr, 0);
  }
  // The peer's CPU seconds for n units; -1 when it did not answer.
  double run(u32 n) {
    double s = -1;
    if (pid <= 0 || to == nullptr || from == nullptr || std::fprintf(to, "%u\n", n) < 0 || std::fflush(to) != 0 ||
        std::fscanf(from, "%lf", &s) != 1)
      return -1;
    return s;
  }
};
