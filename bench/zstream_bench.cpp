// Inflate and deflate against the system zlib (linked into this benchmark
// only) on text of 1 KB, 16 KB and 1 MB, a binary file (this executable) and
// already compressed data (stored blocks; 1 KB and whole). Every round times
// ours and then zlib on the same bytes (which side goes first alternates),
// in this thread's CPU time, so that the ratio ("x zlib", zlib's time over
// ours) is taken under the same load as the figures; small inputs are
// decoded many times a round. Inflate
// stands beside two of zlib's: uncompress, which also checks the Adler-32,
// and the raw inflate (windowBits -15: the same deflate data without the
// zlib header and checksum, what ours does), "x raw". A figure counts only
// once the output is checked: every inflater must give back the input of
// zlib's level-6 stream, and our deflate stream must inflate back to its
// input through zlib; the sizes of our stream and of zlib's at levels 1 and
// 6 stand beside each other.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "benchcheck.h"
#include "runtime/memory.h"
#include "storage/zstream.h"

namespace {

typedef std::vector<u8> bytes;

enum corpuskind { TEXT, BINARY, COMPRESSED, TEXT1K, TEXT16K, COMPRESSED1K };

bytes corpus(int kind) {
  bytes b;
  if (kind == TEXT) {
    static const char* words[] = {"lamp ",       "segment ", "green ",  "blink ", "red ",     "the ",
                                  "controller ", "\r\n",     "buzzer ", "phase ", "register "};
    std::mt19937 rng(1);
    while (b.size() < (1u << 20)) {
      const char* w = words[rng() % 11];
      b.insert(b.end(), w, w + std::char_traits<char>::length(w));
    }
  } else if (kind == BINARY) {
    std::ifstream f("/proc/self/exe", std::ios::binary);
    b.assign(std::istreambuf_iterator<char>(f), {});
    if (b.size() > (4u << 20)) b.resize(4u << 20);
  } else if (kind == COMPRESSED) {
    bytes t = corpus(TEXT);
    uLongf n = compressBound(t.size());
    b.resize(n);
    compress2(b.data(), &n, t.data(), t.size(), 9);
    b.resize(n);
    bytes more = corpus(BINARY);
    b.insert(b.end(), more.begin(), more.begin() + static_cast<long>(more.size() / 4));
  } else {
    b = corpus(kind == COMPRESSED1K ? COMPRESSED : TEXT);
    b.resize(kind == TEXT16K ? 16384 : 1024);
  }
  return b;
}

const char* kindname(int k) {
  static const char* names[] = {"text 1 MB", "binary", "compressed", "text 1 KB", "text 16 KB", "compressed 1 KB"};
  return names[k];
}

bytes zlibcompress(const bytes& in, int level) {
  bytes z(compressBound(in.size()));
  uLongf n = z.size();
  if (compress2(z.data(), &n, in.data(), in.size(), level) != Z_OK) return {};
  z.resize(n);
  return z;
}

// Each round times every side in turn, each `repeat` times, ours first in
// even rounds and last in odd ones, in this thread's CPU time; ours' time is
// the round's. size counts the bytes of one round. Counters: throughput of
// each and the ratios (a peer's time over ours), with their spread over the
// rounds (p10, p90) and the load.
template <u32 N>
void inturn(benchmark::State& st, u64 size, u32 repeat, const std::function<void()> (&sides)[N],
            const char* const (&names)[N]) {
  double times[N] = {};
  std::vector<double> ratios[N];
  u64 round = 0;
  for (auto _ : st) {
    double one[N] = {};
    for (u32 k = 0; k < N; k++) {
      const u32 i = round % 2 == 0 ? k : (k + 1) % N;
      const double t = bench_cputime();
      for (u32 r = 0; r < repeat; r++) {
        sides[i]();
        benchmark::ClobberMemory();
      }
      one[i] = bench_cputime() - t;
      times[i] += one[i];
    }
    st.SetIterationTime(one[0]);
    for (u32 i = 1; i < N; i++)
      if (one[0] > 0) ratios[i].push_back(one[i] / one[0]);
    round++;
  }
  const double bytes = static_cast<double>(size * repeat) * static_cast<double>(st.iterations());
  st.counters["ours MB/s"] = bytes / times[0] / 1e6;
  for (u32 i = 1; i < N; i++) {
    const std::string x = std::string("x ") + names[i];
    st.counters[std::string(names[i]) + " MB/s"] = bytes / times[i] / 1e6;
    st.counters[x] = times[i] / times[0];
    st.counters[x + " p10"] = bench_quantile(ratios[i], 0.1);
    st.counters[x + " p90"] = bench_quantile(ratios[i], 0.9);
  }
  st.counters["load"] = bench_load();
  st.SetLabel(kindname(static_cast<int>(st.range(0))));
}

// Decodes of one input per round, enough for a round to outlast the clock's
// reading by far.
u32 repeats(u64 size) { return size >= (256u << 10) ? 1 : static_cast<u32>((256u << 10) / size); }

// The inflaters decode zlib's level-6 stream (dynamic blocks, stored ones
// for data that does not shrink); zlib's raw inflate gets its deflate data.
void BM_Inflate(benchmark::State& st) {
  const bytes in = corpus(static_cast<int>(st.range(0)));
  const bytes z = zlibcompress(in, 6);
  memory mem;
  memory_create(&mem);
  zstream zs;
  zstream_init(&zs, &mem);
  bytes out(in.size()), theirs(in.size()), raw(in.size());
  auto ours = [&] {
    u32 len = static_cast<u32>(z.size());
    return inflate_into(&zs, z.data(), &len, out.data(), static_cast<u32>(out.size())) != nullptr && len == in.size();
  };
  auto zlib = [&] {
    uLongf n = theirs.size();
    return uncompress(theirs.data(), &n, z.data(), z.size()) == Z_OK && n == in.size();
  };
  auto rawinflate = [&] {
    z_stream s{};
    if (inflateInit2(&s, -15) != Z_OK) return false;
    s.next_in = const_cast<u8*>(z.data() + 2);
    s.avail_in = static_cast<uInt>(z.size() - 6);
    s.next_out = raw.data();
    s.avail_out = static_cast<uInt>(raw.size());
    const bool ok = inflate(&s, Z_FINISH) == Z_STREAM_END && s.total_out == in.size();
    inflateEnd(&s);
    return ok;
  };
  const char* fail = !ours() || out != in         ? "our inflate does not give back the input"
                     : !zlib() || theirs != in    ? "zlib's inflate does not give back the input"
                     : !rawinflate() || raw != in ? "zlib's raw inflate does not give back the input"
                                                  : nullptr;
  if (fail != nullptr) {
    memory_freemem(&mem);
    return st.SkipWithError(fail);
  }
  const std::function<void()> sides[3] = {[&] { benchmark::DoNotOptimize(ours()); },
                                          [&] { benchmark::DoNotOptimize(zlib()); },
                                          [&] { benchmark::DoNotOptimize(rawinflate()); }};
  const char* const names[3] = {"ours", "zlib", "raw"};
  inturn<3>(st, in.size(), repeats(in.size()), sides, names);
  // The last round's outputs too.
  if (out != in || theirs != in || raw != in) st.SkipWithError("an inflater's last output is not the input");
  st.counters["in bytes"] = static_cast<double>(z.size());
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
  const std::function<void()> sides[2] = {[&] {
                                            u8* s = ours();
                                            benchmark::DoNotOptimize(s);
                                            memory_tfree(&mem, s);
                                          },
                                          [&] { benchmark::DoNotOptimize(zlib()); }};
  const char* const names[2] = {"ours", "zlib"};
  inturn<2>(st, in.size(), 1, sides, names);
  st.counters["ours bytes"] = ourlen;
  st.counters["zlib1 bytes"] = static_cast<double>(z1len);
  st.counters["zlib6 bytes"] = static_cast<double>(zlibcompress(in, 6).size());
  memory_freemem(&mem);
}

}  // namespace

BENCHMARK(BM_Inflate)
    ->Arg(TEXT1K)
    ->Arg(TEXT16K)
    ->Arg(TEXT)
    ->Arg(BINARY)
    ->Arg(COMPRESSED1K)
    ->Arg(COMPRESSED)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Deflate)->DenseRange(0, 2)->UseManualTime()->Unit(benchmark::kMicrosecond);
