// Feeds arbitrary bytes to the request head reader, whole and cut short: it
// must never read past what it is given, a request it measures must measure
// the same on its own bytes and begin with a method the connection's first
// bytes take for HTTP, and the texts it hands on are bounded. The bytes are
// also a Range value, as is the one a request brings: a part it names lies
// within the body, whatever the body's length.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "modules/messenger/messenger_web.h"

static void check_range(const char* range) {
  for (u32 len : {0u, 1u, 48u, 535000u, 0xFFFFFFFFu}) {
    u32 first = 0;
    u32 last = 0;
    u32 k = http_range(range, len, &first, &last);
    if (k > HTTP_RANGEUNSATISFIABLE) abort();
    if (k == HTTP_RANGEPART && (first > last || last >= len)) abort();
  }
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  httprequest r;
  if (http_parse(nullptr, 0, &r) != 0) abort();
  if (size > TCP_REQBUF) size = TCP_REQBUF;
  // A copy of exactly the size, so that a read past it is caught.
  std::vector<u8> copy(data, data + size);
  i32 n = http_parse(copy.data(), static_cast<u32>(size), &r);
  if (n > static_cast<i32>(size)) abort();
  if (n > 0) {
    // The connection's first bytes chose HTTP for every request the reader
    // takes.
    bool full = false;
    if (!http_methodcould(copy.data(), static_cast<u32>(size), &full) || !full) abort();
    httprequest again;
    if (http_parse(copy.data(), static_cast<u32>(n), &again) != n) abort();
    if (strlen(r.path) > HTTP_LINEMAX || strlen(r.query) > HTTP_LINEMAX || strlen(r.host) > HTTP_LINEMAX ||
        strlen(r.range) > HTTP_LINEMAX || strlen(r.ifrange) > HTTP_LINEMAX)
      abort();
    check_range(r.range);
    char id[WEB_IDLEN + 1];
    web_sessionid(r.query, id);
    web_hostallowed(r.host, "pc");
    web_originmatches(r.origin, r.host);
  }
  std::string value(reinterpret_cast<const char*>(data), size < HTTP_LINEMAX ? size : HTTP_LINEMAX);
  check_range(value.c_str());
  // Cut anywhere before its end, a request is never complete.
  if (n > 0 && size > 1) {
    u32 cut = static_cast<u32>(size / 2);
    if (static_cast<i32>(cut) < n && http_parse(copy.data(), cut, &r) > 0) abort();
  }
  return 0;
}
