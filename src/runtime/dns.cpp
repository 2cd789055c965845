// dns: the resolver. Every read of an answer is bounded by its length.
#include "runtime/dns.h"

#include <cstring>

#include "runtime/os/os_file.h"
#include "runtime/os/os_net.h"
#include "runtime/os/os_system.h"
#include "runtime/rtctx.h"
#include "runtime/str.h"

// Used only when /etc/resolv.conf names no server.
static const u8 kFallbackServer[4] = {8, 8, 8, 8};

static u16 rd16(const u8* p) { return static_cast<u16>((p[0] << 8) | p[1]); }

void dns_init(dns* d, memory* m, appclock* clock) {
  memset(d, 0, sizeof(*d));
  d->mem = m;
  d->clock = clock != nullptr ? clock : &g_rt.clock;
  d->port = DNS_PORT;
  d->polls = DNS_POLLS;
}

void dns_localaddress(u8 out[4]) { os_localaddress(out); }

// Digits and dots (and anything else below ':', bytes of 0x80 and up
// included, as signed chars) make an address, field by field.
static bool is_dotted(const char* name) {
  for (const char* p = name; *p != 0; p++)
    if (static_cast<signed char>(*p) > '9') return false;
  return true;
}

static void read_dotted(const char* name, u8 out[4]) {
  const char* p = name;
  for (u32 i = 0; i < 4; i++) {
    out[i] = static_cast<u8>(str_atoi(p));
    const char* dot = str_chr(p, '.');
    if (dot == nullptr) break;
    p = dot + 1;
  }
}

u32 dns_buildquery(const char* name, u16 id, u8* out, u32 size) {
  u32 n = str_len(name);
  if (n != 0 && name[n - 1] == '.') n--;  // the root's dot
  if (n > DNS_NAMEMAX || size < 12 + n + 2 + 4) return 0;
  memset(out, 0, 12);
  out[0] = static_cast<u8>(id >> 8);
  out[1] = static_cast<u8>(id);
  out[2] = 0x01;  // recursion desired
  out[5] = 1;     // one question
  u32 pos = 12;
  u32 start = 0;
  while (start < n) {
    u32 end = start;
    while (end < n && name[end] != '.') end++;
    u32 label = end - start;
    if (label == 0 || label > 63) return 0;
    out[pos++] = static_cast<u8>(label);
    memcpy(out + pos, name + start, label);
    pos += label;
    start = end + 1;
    if (end == n - 1 && name[end] == '.') return 0;  // "a..": an empty label at the end
  }
  out[pos++] = 0;
  out[pos++] = 0;
  out[pos++] = 1;  // type A
  out[pos++] = 0;
  out[pos++] = 1;  // class IN
  return pos;
}

// The end of the name at pos: labels up to the zero byte, or up to a
// compression pointer. 0 when it runs past len or holds a reserved label type.
static u32 skip_name(const u8* p, u32 len, u32 pos) {
  while (pos < len) {
    u8 b = p[pos];
    if (b == 0) return pos + 1;
    if ((b & 0xC0) == 0xC0) return pos + 2 <= len ? pos + 2 : 0;
    if ((b & 0xC0) != 0) return 0;
    pos += 1u + b;
  }
  return 0;
}

static u8 lower(u8 c) { return c >= 'A' && c <= 'Z' ? static_cast<u8>(c + 32) : c; }

i32 dns_parseanswer(const u8* p, u32 len, const u8* query, u32 qlen, u8 out[4]) {
  memset(out, 0, 4);
  if (p == nullptr || len < 12) return 0;
  if (query == nullptr || qlen < 12) return -1;
  // Our id, a response, no error, one question: the one we asked.
  if (p[0] != query[0] || p[1] != query[1] || !(p[2] & 0x80) || (p[3] & 0x0F) != 0) return -1;
  if (rd16(p + 4) != 1) return -1;
  if (len < qlen) return 0;
  for (u32 i = 12; i < qlen; i++)
    if (lower(p[i]) != lower(query[i])) return -1;
  u32 answers = rd16(p + 6);
  u32 pos = qlen;
  for (u32 a = 0; a < answers; a++) {
    u32 fixed = skip_name(p, len, pos);
    if (fixed == 0 || fixed + 10 > len) return 0;
    u16 type = rd16(p + fixed);
    u16 klass = rd16(p + fixed + 2);
    u32 rdlen = rd16(p + fixed + 8);
    u32 data = fixed + 10;
    if (data + rdlen > len) return 0;
    pos = data + rdlen;
    if (type == 1 && klass == 1 && rdlen == 4) {
      memcpy(out, p + data, 4);
      return static_cast<i32>(pos);
    }
  }
  return static_cast<i32>(pos);
}

static u32 parse_ip(const char* s, u8 out[4]) {
  u32 fields = 0;
  u32 v = 0;
  bool digit = false;
  for (;; s++) {
    if (*s >= '0' && *s <= '9') {
      v = v * 10 + static_cast<u32>(*s - '0');
      if (v > 255) return 0;
      digit = true;
    } else if ((*s == '.' || *s == 0 || *s == ' ' || *s == '\t' || *s == '\n' || *s == '\r') && digit) {
      if (fields == 4) return 0;
      out[fields++] = static_cast<u8>(v);
      v = 0;
      digit = false;
      if (*s != '.') break;
    } else {
      return 0;
    }
  }
  return fields;
}

// The first IPv4 "nameserver" of the system's resolver configuration.
static bool system_server(u8 out[4]) {
  void* h = os_openfile("/etc/resolv.conf", OS_OPEN_READ);
  if (h == nullptr) return false;
  char buf[4096];
  u32 n = os_readfile(h, buf, static_cast<u32>(sizeof(buf)) - 1);
  os_closefile(h);
  buf[n] = 0;
  for (char* line = buf; line != nullptr && *line != 0;) {
    char* next = str_chr(line, '\n');
    if (next != nullptr) *next++ = 0;
    if (str_startswith(line, "nameserver")) {
      char* v = line + 10;
      while (*v == ' ' || *v == '\t') v++;
      if (parse_ip(v, out) == 4 && out[0] != 0) return true;
    }
    line = next;
  }
  return false;
}

static bool ask_server(dns* d, const char* name, u8 out[4]) {
  u16 id = 0;
  if (!os_randombytes(&id, sizeof(id))) return false;
  u8* buf = static_cast<u8*>(memory_tmalloc(d->mem, 1024));
  if (buf == nullptr) return false;
  u8* query = buf;
  u8* answer = buf + 512;
  bool found = false;
  u32 qlen = dns_buildquery(name, id, query, 512);
  i64 s = qlen != 0 ? os_socketconnect(d->server[0], d->server[1], d->server[2], d->server[3], d->port, 1, 0) : -1;
  if (s > 0) {
    bool sent = false;
    for (u32 i = 0; i < 1000 && !sent; i++) {
      sent = os_socketsend(s, query, qlen) > 0;
      if (!sent) os_sleep(1);
    }
    u64 h = static_cast<u64>(s);
    for (u32 i = 0; sent && i < d->polls && !found; i++) {
      os_socketwait(&h, nullptr, nullptr, 1, 1);
      i32 r = os_socketrecv(s, answer, DNS_ANSWERMAX);
      if (r == -1) break;  // refused: nobody listens there
      // Anything that is not the answer to this query is ignored: a forged
      // or stray datagram does not end the wait.
      if (r > 0 && dns_parseanswer(answer, static_cast<u32>(r), query, qlen, out) > 0) found = out[0] != 0;
    }
    os_socketclose(s);
  }
  memory_tfree(d->mem, buf);
  if (!found) memset(out, 0, 4);
  return found;
}

bool dns_resolve(dns* d, const char* name, u8 out[4]) {
  memset(out, 0, 4);
  if (name == nullptr) return false;
  if (str_equal(name, "localhost")) {
    out[0] = 127;
    out[3] = 1;
    return true;
  }
  if (is_dotted(name)) {
    read_dotted(name, out);
    return true;
  }
  if (str_len(name) > DNS_NAMEMAX + 1) return false;
  if (!d->nosystem && os_gethostbyname(name, out)) return true;
  memset(out, 0, 4);
  if ((d->server[0] | d->server[1] | d->server[2] | d->server[3]) == 0 && !system_server(d->server))
    memcpy(d->server, kFallbackServer, 4);
  return ask_server(d, name, out);
}
