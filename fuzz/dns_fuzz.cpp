// Feeds arbitrary bytes to the answer reader as the answer to one query. In
// half the runs the id and question are made to match, so that the records
// behind them are read too; nothing may be read past the datagram.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/dns.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  u8 out[4];
  if (dns_parseanswer(nullptr, 0, nullptr, 0, out) != 0) abort();
  u8 query[512];
  u32 qlen = dns_buildquery("www.example.org", 0x4242, query, sizeof(query));
  if (qlen == 0) abort();
  if (size > DNS_ANSWERMAX) size = DNS_ANSWERMAX;
  std::vector<u8> copy(data, data + size);
  if (size > qlen && (data[0] & 1)) {
    memcpy(copy.data(), query, 2);
    copy[2] |= 0x80;
    copy[3] &= 0xF0;
    copy[4] = 0;
    copy[5] = 1;
    memcpy(copy.data() + 12, query + 12, qlen - 12);
  }
  i32 n = dns_parseanswer(copy.data(), static_cast<u32>(size), query, qlen, out);
  if (n > static_cast<i32>(size)) abort();
  return 0;
}
