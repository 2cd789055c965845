// Inflate and deflate throughput against the system zlib (linked into this
// benchmark only) on a text corpus, a binary file and compressed data.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "runtime/memory.h"
#include "storage/zstream.h"

namespace {

typedef std::vector<u8> bytes;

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
    b.insert(b.end(), more.begin(), more.begin() + (more.size() / 4));
  }
  return b;
}

const char* kindname(int k) { return k == 0 ? "text" : k == 1 ? "binary" : "compressed"; }

void BM_OurDeflate(benchmark::State& st) {
  bytes in = corpus(static_cast<int>(st.range(0)));
  memory mem;
  memory_create(&mem);
  zstream zs;
  zstream_init(&zs, &mem);
  for (auto _ : st) {
    zstream_reset(&zs);
    u32 len = static_cast<u32>(in.size());
    u8* out = deflate_compress(&zs, in.data(), &len);
    benchmark::DoNotOptimize(out);
    memory_tfree(&mem, out);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * in.size()));
  st.SetLabel(kindname(static_cast<int>(st.range(0))));
  memory_freemem(&mem);
}

void BM_ZlibDeflateLevel1(benchmark::State& st) {
  bytes in = corpus(static_cast<int>(st.range(0)));
  bytes out(compressBound(in.size()));
  for (auto _ : st) {
    uLongf n = out.size();
    compress2(out.data(), &n, in.data(), in.size(), 1);
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * in.size()));
  st.SetLabel(kindname(static_cast<int>(st.range(0))));
}

// Both inflaters decode zlib's level-6 stream (dynamic blocks).
void BM_OurInflate(benchmark::State& st) {
  bytes in = corpus(static_cast<int>(st.range(0)));
  bytes z(compressBound(in.size()));
  uLongf zn = z.size();
  compress2(z.data(), &zn, in.data(), in.size(), 6);
  memory mem;
  memory_create(&mem);
  zstream zs;
  zstream_init(&zs, &mem);
  bytes out(in.size());
  for (auto _ : st) {
    u32 len = static_cast<u32>(zn);
    benchmark::DoNotOptimize(inflate_into(&zs, z.data(), &len, out.data(), static_cast<u32>(out.size())));
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * in.size()));
  st.SetLabel(kindname(static_cast<int>(st.range(0))));
  memory_freemem(&mem);
}

void BM_ZlibInflate(benchmark::State& st) {
  bytes in = corpus(static_cast<int>(st.range(0)));
  bytes z(compressBound(in.size()));
  uLongf zn = z.size();
  compress2(z.data(), &zn, in.data(), in.size(), 6);
  bytes out(in.size());
  for (auto _ : st) {
    uLongf n = out.size();
    uncompress(out.data(), &n, z.data(), zn);
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * in.size()));
  st.SetLabel(kindname(static_cast<int>(st.range(0))));
}

}  // namespace

BENCHMARK(BM_OurDeflate)->DenseRange(0, 2);
BENCHMARK(BM_ZlibDeflateLevel1)->DenseRange(0, 2);
BENCHMARK(BM_OurInflate)->DenseRange(0, 2);
BENCHMARK(BM_ZlibInflate)->DenseRange(0, 2);
