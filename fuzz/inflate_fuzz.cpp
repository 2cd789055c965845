// Feeds arbitrary bytes to the inflater in every output mode (what one mode
// decodes, the caller's exact buffer decodes alike), and checks that whatever
// the compressor makes of the same bytes inflates back to them.
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"
#include "runtime/memory.h"
#include "storage/zstream.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size > 65536) return 0;
  memory& mem = *fuzz_memory();
  zstream zs;
  zstream_init(&zs, &mem);
  u32 len = static_cast<u32>(size);
  u8* out = inflate_alloc(&zs, data, &len, 0);
  if (out) {
    // The caller's buffer of exactly that size takes the careful path near
    // its end where the growing block did not: the same bytes, and one byte
    // less fails.
    u32 n = len;
    if (n <= (1u << 24)) {
      u8* exact = static_cast<u8*>(std::malloc(n + 1));
      len = static_cast<u32>(size);
      if (exact == nullptr || inflate_into(&zs, data, &len, exact, n) != exact || len != n ||
          std::memcmp(exact, out, n) != 0)
        abort();
      len = static_cast<u32>(size);
      if (n > 0 && inflate_into(&zs, data, &len, exact, n - 1) != nullptr) abort();
      std::free(exact);
    }
    memory_free(&mem, out);
  }
  len = static_cast<u32>(size);
  out = inflate_tmp(&zs, data, &len, 100000);
  if (out) memory_tfree(&mem, out);
  static u8 dst[4096];
  len = static_cast<u32>(size);
  inflate_into(&zs, data, &len, dst, sizeof dst);

  len = static_cast<u32>(size);
  zstream_reset(&zs);
  u8* stream = deflate_compress(&zs, data, &len);
  if (size == 0) return 0;
  if (!stream) abort();
  u32 slen = len;
  zstream_reset(&zs);
  u8* back = inflate_alloc(&zs, stream, &slen, static_cast<u32>(size));
  if (!back || slen != size || std::memcmp(back, data, size) != 0) abort();
  memory_free(&mem, back);
  memory_tfree(&mem, stream);
  return 0;
}
