// Inflate and deflate against the system zlib (linked into this benchmark
// only) on a text corpus, a binary file (this executable) and already
// compressed data. Every round times ours and then zlib on the same bytes,
// so that the ratio ("x zlib", zlib's time over ours) is taken under the same
// load as the figures. A figure counts only once the output is checked:
// both inflaters must give back the input of zlib's level-6 stream, and our
// deflate stream must inflate back to its input through zlib; the sizes of
// our stream and of zlib's at levels 1 and 6 stand beside each other.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "runtime/memory.h"
#include "storage/zstream.h"

namespace {

typedef std::vector<u8> bytes;
using benchclock = std::chrono::steady_clock;

double since(benchclock::time_point t) { return std::chrono::duration<double>(benchclock::now() - t).count(); }

bytes corpus(int kind) {
  bytes b;
  if (kind == 0) {
    static const char* words[] = {"lamp ",       "segment ", "green ",  "blink ", "red ",     "the ",
                                  "controller ", "\r\n",     "buzzer ", "phase ", "register "};
    std::mt19937 rng(1);
    while (b.size() < (1u << 20)) {
      const char* w = words[rng() % 11];
      b.insert(b.end(), w, w + std::char_traits<char>::length(w));
    }
  } else if (kind == 1) {
    std::ifstream f("/proc/self/exe", std::ios::binary);
    b.assign(std::istreambuf_iterator<char>(f), {});
    if (b.size() > (4u << 20)) b.resize(4u << 20);
  } else {
    bytes t = corpus(0);
    uLongf n = compressBound(t.size());
    b.resize(n);
    compress2(b.data(), &n, t.data(), t.size(), 9);
    b.resize(n);
    bytes more = corpus(1);
    b.insert(b.end(), more.begin(), more.begin() + static_cast<long>(more.size() / 4));
  }
  return b;
}

const char* kindname(int k) { return k == 0 ? "text" : k == 1 ? "binary" : "compressed"; }

bytes zlibcompress(const bytes& in, int level) {
  bytes z(compressBound(in.size()));
  uLongf n = z.size();
  if (compress2(z.data(), &n, in.data(), in.size(), level) != Z_OK) return {};
  z.resize(n);
  return z;
}

// Sets the counters of a side-by-side run: throughput of both and the ratio.
void report(benchmark::State& st, u64 size, double ours, double zlib) {
  const double n = static_cast<double>(st.iterations());
  st.counters["ours MB/s"] = static_cast<double>(size) * n / ours / 1e6;
  st.counters["zlib MB/s"] = static_cast<double>(size) * n / zlib / 1e6;
  st.counters["x zlib"] = zlib / ours;
  st.SetLabel(kindname(static_cast<int>(st.range(0))));
}

// Each round times ours and then zlib; ours' time is the round's.
template <class O, class Z>
void inturn(benchmark::State& st, u64 size, O ours, Z zlib) {
  double ourtime = 0, zlibtime = 0;
  for (auto _ : st) {
    benchclock::time_point t = benchclock::now();
    ours();
    benchmark::ClobberMemory();
    const double one = since(t);
    ourtime += one;
    st.SetIterationTime(one);
    t = benchclock::now();
    zlib();
    benchmark::ClobberMemory();
    zlibtime += since(t);
  }
  report(st, size, ourtime, zlibtime);
}

// Both inflaters decode zlib's level-6 stream (dynamic blocks).
void BM_Inflate(benchmark::State& st) {
  const bytes in = corpus(static_cast<int>(st.range(0)));
  const bytes z = zlibcompress(in, 6);
  memory mem;
  memory_create(&mem);
  zstream zs;
  zstream_init(&zs, &mem);
  bytes out(in.size()), theirs(in.size());
  auto ours = [&] {
    u32 len = static_cast<u32>(z.size());
    return inflate_into(&zs, z.data(), &len, out.data(), static_cast<u32>(out.size())) != nullptr && len == in.size();
  };
  auto zlib = [&] {
    uLongf n = theirs.size();
    return uncompress(theirs.data(), &n, z.data(), z.size()) == Z_OK && n == in.size();
  };
  if (!ours() || out != in) {
    memory_freemem(&mem);
    return st.SkipWithError("our inflate does not give back the input");
  }
  if (!zlib() || theirs != in) {
    memory_freemem(&mem);
    return st.SkipWithError("zlib's inflate does not give back the input");
  }
  inturn(
      st, in.size(), [&] { benchmark::DoNotOptimize(ours()); }, [&] { benchmark::DoNotOptimize(zlib()); });
  memory_freemem(&mem);
}

// Our one fixed-code block against zlib's level 1 (timed) and level 6
// (size only).
void BM_Deflate(benchmark::State& st) {
  const bytes in = corpus(static_cast<int>(st.range(0)));
  memory mem;
  memory_create(&mem);
  zstream zs;
  zstream_init(&zs, &mem);
  bytes z1(compressBound(in.size()));
  uLongf z1len = 0;
  u32 ourlen = 0;
  auto ours = [&] {
    zstream_reset(&zs);
    ourlen = static_cast<u32>(in.size());
    return deflate_compress(&zs, in.data(), &ourlen);
  };
  auto zlib = [&] {
    z1len = z1.size();
    return compress2(z1.data(), &z1len, in.data(), in.size(), 1) == Z_OK;
  };
  u8* stream = ours();
  bytes back(in.size());
  uLongf backlen = back.size();
  const bool roundtrip = stream != nullptr && uncompress(back.data(), &backlen, stream, ourlen) == Z_OK &&
                         backlen == in.size() && back == in;
  if (stream != nullptr) memory_tfree(&mem, stream);
  if (!roundtrip) {
    memory_freemem(&mem);
    return st.SkipWithError("our deflate stream does not inflate back to the input through zlib");
  }
  inturn(
      st, in.size(),
      [&] {
        u8* s = ours();
        benchmark::DoNotOptimize(s);
        memory_tfree(&mem, s);
      },
      [&] { benchmark::DoNotOptimize(zlib()); });
  st.counters["ours bytes"] = ourlen;
  st.counters["zlib1 bytes"] = static_cast<double>(z1len);
  st.counters["zlib6 bytes"] = static_cast<double>(zlibcompress(in, 6).size());
  memory_freemem(&mem);
}

}  // namespace

BENCHMARK(BM_Inflate)->DenseRange(0, 2)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Deflate)->DenseRange(0, 2)->UseManualTime()->Unit(benchmark::kMicrosecond);
