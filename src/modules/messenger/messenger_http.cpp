// messenger web: reading a request head, and the checks of the texts a
// request brings (host, origin, session id). Nothing here keeps state.
#include <cstring>

#include "modules/messenger/messenger_web.h"
#include "runtime/str.h"

static char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

static bool starts_nocase(const char* line, u32 n, const char* prefix) {
  u32 k = str_len(prefix);
  if (n < k) return false;
  for (u32 i = 0; i < k; i++)
    if (lower(line[i]) != prefix[i]) return false;
  return true;
}

// The end of the head: the byte after CR LF CR LF, LF LF, CR CR or LF CR LF
// CR, whichever comes first; 0 when there is none yet.
static u32 head_end(const u8* p, u32 len) {
  for (u32 i = 0; i + 1 < len; i++) {
    if ((p[i] == '\n' && p[i + 1] == '\n') || (p[i] == '\r' && p[i + 1] == '\r')) return i + 2;
    if (i + 3 < len && p[i] == '\r' && p[i + 1] == '\n' && p[i + 2] == '\r' && p[i + 3] == '\n') return i + 4;
    if (i + 3 < len && p[i] == '\n' && p[i + 1] == '\r' && p[i + 2] == '\n' && p[i + 3] == '\r') return i + 4;
  }
  return 0;
}

// The value after a header's colon, blanks skipped, into out.
static void value_of(const char* line, u32 n, u32 namelen, char* out, bool tolower) {
  u32 i = namelen;
  while (i < n && (line[i] == ' ' || line[i] == '\t')) i++;
  u32 k = 0;
  for (; i < n && k < HTTP_LINEMAX; i++) out[k++] = tolower ? lower(line[i]) : line[i];
  while (k != 0 && (out[k - 1] == ' ' || out[k - 1] == '\t')) k--;
  out[k] = 0;
}

// Content-Length: digits only, no larger than a request can be.
static bool read_length(const char* v, u32* out) {
  if (*v == 0) return false;
  u32 n = 0;
  for (; *v != 0; v++) {
    if (*v < '0' || *v > '9') return false;
    n = n * 10 + static_cast<u32>(*v - '0');
    if (n > WEB_CONTENTMAX) return false;
  }
  *out = n;
  return true;
}

// A method name's characters (a token).
static bool token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         str_chr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool http_methodcould(const u8* b, u32 n, bool* full) {
  *full = false;
  for (u32 i = 0; i < n && i <= HTTP_METHODMAX; i++) {
    if (b[i] == ' ' && i >= HTTP_METHODMIN) {
      *full = true;
      return true;
    }
    if (!token_char(static_cast<char>(b[i]))) return false;
  }
  return n <= HTTP_METHODMAX;
}

static bool request_line(const char* line, u32 n, httprequest* r) {
  u32 skip;
  if (starts_nocase(line, n, "get ")) {
    skip = 4;
  } else if (starts_nocase(line, n, "head ")) {
    skip = 5;
    r->head = 1;
  } else if (starts_nocase(line, n, "post ")) {
    skip = 5;
    r->post = 1;
  } else {
    // Another method is answered, and refused, by its target.
    u32 k = 0;
    while (k < n && k < HTTP_METHODMAX && line[k] != 0 && token_char(line[k])) k++;
    if (k < HTTP_METHODMIN || k >= n || line[k] != ' ') return false;
    skip = k + 1;
    r->othermethod = 1;
  }
  // The target ends at the line's last blank (the version follows it); a
  // line without one is all target.
  u32 end = n;
  while (end > skip && line[end - 1] != ' ') end--;
  if (end == skip) {
    end = n;
  } else {
    r->http10 = n - end == 8 && starts_nocase(line + end, 8, "http/1.0");
    end--;
  }
  u32 start = skip;
  if (start < end && line[start] == '/') start++;
  u32 k = 0;
  u32 i = start;
  for (; i < end && line[i] != '?'; i++) r->path[k++] = line[i];
  r->path[k] = 0;
  k = 0;
  if (i < end) i++;
  for (; i < end; i++) r->query[k++] = line[i];
  r->query[k] = 0;
  if (r->path[0] == 0) str_copy(r->path, "index.html", HTTP_LINEMAX);
  return true;
}

i32 http_parse(const u8* p, u32 len, httprequest* r) {
  memset(r, 0, sizeof(*r));
  if (p == nullptr || len == 0) return 0;
  u32 head = head_end(p, len);
  if (head == 0) return 0;
  r->headlen = head;
  const char* text = reinterpret_cast<const char*>(p);
  bool first = true;
  u32 pos = 0;
  while (pos < head) {
    u32 e = pos;
    while (e < head && p[e] != '\n') e++;
    u32 n = e - pos;
    const char* line = text + pos;
    if (n != 0 && line[n - 1] == '\r') n--;
    // CR alone may end the head (CR CR): a line ends there too.
    for (u32 i = 0; i < n; i++)
      if (line[i] == '\r') n = i;
    pos = e + 1;
    if (first) {
      if (n > HTTP_LINEMAX || !request_line(line, n, r)) return -1;
      first = false;
      continue;
    }
    if (n == 0) break;
    // An over-long line is dropped whole: its tail must never pass for a
    // header of its own.
    if (n > HTTP_LINEMAX) continue;
    if (starts_nocase(line, n, "content-length:")) {
      char v[HTTP_LINEMAX + 1];
      value_of(line, n, 15, v, false);
      if (!read_length(v, &r->contentlength)) return -1;
    } else if (starts_nocase(line, n, "host:")) {
      value_of(line, n, 5, r->host, true);
    } else if (starts_nocase(line, n, "origin:")) {
      value_of(line, n, 7, r->origin, true);
      r->hasorigin = 1;
    } else if (starts_nocase(line, n, "sec-fetch-site:")) {
      char v[HTTP_LINEMAX + 1];
      value_of(line, n, 15, v, true);
      if (!str_equal(v, "same-origin") && !str_equal(v, "none")) r->othersite = 1;
    } else if (starts_nocase(line, n, "range:")) {
      value_of(line, n, 6, r->range, false);
    } else if (starts_nocase(line, n, "if-range:")) {
      value_of(line, n, 9, r->ifrange, false);
    } else if (starts_nocase(line, n, "connection:")) {
      char v[HTTP_LINEMAX + 1];
      value_of(line, n, 11, v, true);
      if (str_find(v, "keep-alive") != nullptr) r->keepalive = 1;
      if (str_find(v, "close") != nullptr) r->close = 1;
    }
  }
  if (first) return -1;
  if (r->http10 && !r->keepalive) r->close = 1;
  u32 body = r->post ? r->contentlength : 0;
  if (len - head < body) return 0;
  return static_cast<i32>(head + body);
}

bool web_hostvalid(const char* host) {
  if (host == nullptr || host[0] == 0) return false;
  for (const char* p = host; *p != 0; p++) {
    char c = *p;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == ':' || c == '[' || c == ']';
    if (!ok) return false;
  }
  return true;
}

static bool is_ipv4(const char* s, u32 n) {
  u32 fields = 0;
  u32 digits = 0;
  u32 v = 0;
  for (u32 i = 0; i <= n; i++) {
    if (i < n && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + static_cast<u32>(s[i] - '0');
      if (++digits > 3 || v > 255) return false;
    } else if (i == n || s[i] == '.') {
      if (digits == 0) return false;
      fields++;
      digits = v = 0;
    } else {
      return false;
    }
  }
  return fields == 4;
}

static bool same_nocase(const char* a, u32 n, const char* b) {
  if (str_len(b) != n) return false;
  for (u32 i = 0; i < n; i++)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool web_hostallowed(const char* host, const char* computer) {
  if (host == nullptr || host[0] == 0) return true;
  if (!web_hostvalid(host)) return false;
  u32 n = str_len(host);
  if (host[0] == '[') {
    // An IPv6 literal: hex digits and colons inside the brackets.
    const char* close = str_chr(host, ']');
    if (close == nullptr || close == host + 1) return false;
    for (const char* p = host + 1; p < close; p++) {
      char c = lower(*p);
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == ':' || c == '.')) return false;
    }
    n = static_cast<u32>(close - host + 1);
    if (host[n] != 0 && host[n] != ':') return false;
    return true;
  }
  const char* colon = str_chr(host, ':');
  if (colon != nullptr) {
    for (const char* p = colon + 1; *p != 0; p++)
      if (*p < '0' || *p > '9') return false;
    n = static_cast<u32>(colon - host);
  }
  if (n != 0 && host[n - 1] == '.') n--;  // "localhost." is localhost
  if (is_ipv4(host, n) || same_nocase(host, n, "localhost")) return true;
  if (computer == nullptr || computer[0] == 0) return false;
  if (same_nocase(host, n, computer)) return true;
  // The computer's name without its domain, or with the local one.
  const char* dot = str_chr(computer, '.');
  u32 shortn = dot != nullptr ? static_cast<u32>(dot - computer) : str_len(computer);
  auto prefix_same = [&](u32 k) {
    for (u32 i = 0; i < k; i++)
      if (lower(host[i]) != lower(computer[i])) return false;
    return true;
  };
  if (n == shortn && prefix_same(n)) return true;
  if (n == shortn + 6 && prefix_same(shortn) && same_nocase(host + shortn, 6, ".local")) return true;
  return false;
}

bool web_originmatches(const char* origin, const char* host) {
  if (!str_startswith(origin, "http://")) return false;
  const char* o = origin + 7;
  u32 n = str_len(o);
  if (n != 0 && o[n - 1] == '/') n--;
  return host != nullptr && host[0] != 0 && same_nocase(o, n, host);
}

const char* web_mimetype(const char* ext) {
  static const char* const kTypes[][2] = {
      {"html", "text/html"},          {"txt", "text/plain"},      {"ico", "image/x-icon"},
      {"xls", "application/msexcel"}, {"pdf", "application/pdf"}, {"svg", "image/svg+xml"},
      {"png", "image/png"},           {"css", "text/css"},        {"js", "application/javascript"},
      {"jpg", "image/jpeg"},          {"jpeg", "image/jpeg"},     {"exe", "application/octet-stream"},
      {"zip", "application/zip"},
  };
  for (const auto& t : kTypes)
    if (same_nocase(ext, str_len(ext), t[0])) return t[1];
  return nullptr;
}

static bool id_char(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

void web_sessionid(const char* query, char out[WEB_IDLEN + 1]) {
  out[0] = 0;
  const char* v = str_find(query, "websession=");
  if (v == nullptr) return;
  v += 11;
  for (u32 i = 0; i < WEB_IDLEN; i++)
    if (!id_char(v[i])) return;
  memcpy(out, v, WEB_IDLEN);
  out[WEB_IDLEN] = 0;
}

// A byte position of a range: digits only; one past every body the hub
// serves when it has more of them than such a body's length can have.
static bool range_pos(const char* p, u32 n, u64* out) {
  if (n == 0) return false;
  u64 v = 0;
  for (u32 i = 0; i < n; i++) {
    if (p[i] < '0' || p[i] > '9') return false;
    if (v <= 0xFFFFFFFFull) v = v * 10 + static_cast<u64>(p[i] - '0');
  }
  *out = v;
  return true;
}

u32 http_range(const char* range, u32 len, u32* first, u32* last) {
  if (range == nullptr || !starts_nocase(range, str_len(range), "bytes=")) return HTTP_RANGEWHOLE;
  const char* asked = range + 6;
  // One range only: a list is answered whole, which a client must take.
  if (str_chr(asked, ',') != nullptr) return HTTP_RANGEWHOLE;
  const char* dash = str_chr(asked, '-');
  if (dash == nullptr) return HTTP_RANGEWHOLE;
  const u32 an = static_cast<u32>(dash - asked);
  const u32 bn = str_len(dash + 1);
  u64 a = 0;
  u64 b = 0;
  if (an == 0) {
    // The last b bytes.
    if (!range_pos(dash + 1, bn, &b)) return HTTP_RANGEWHOLE;
    if (b == 0 || len == 0) return HTTP_RANGEUNSATISFIABLE;
    *first = b >= len ? 0 : static_cast<u32>(len - b);
    *last = len - 1;
    return HTTP_RANGEPART;
  }
  if (!range_pos(asked, an, &a)) return HTTP_RANGEWHOLE;
  if (bn == 0) {
    b = UINT64_MAX;
  } else if (!range_pos(dash + 1, bn, &b) || b < a) {
    return HTTP_RANGEWHOLE;
  }
  if (a >= len) return HTTP_RANGEUNSATISFIABLE;
  *first = static_cast<u32>(a);
  *last = b >= len ? len - 1 : static_cast<u32>(b);
  return HTTP_RANGEPART;
}
