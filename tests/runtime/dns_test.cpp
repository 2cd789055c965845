// The resolver: names that need no query, and answers from a name server of
// the test's own on loopback (a forged, cut or lying answer among them).
#include "runtime/dns.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "runtime/memory.h"

namespace {

// Taking ints lets callers list values above 127, such as 0xC0, without a narrowing error. Zeros
// are kept too, because bytes are appended one at a time and not read as a C string.
std::string Bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s += static_cast<char>(b);
  return s;
}

// A name server on 127.0.0.1 that answers each query through reply (the
// query in, the datagram out; "" sends nothing), and counts the queries.
class FakeServer {
 public:
  // sin_port stays 0, so the system picks a free port and getsockname reads it back for port().
  // The thread starts last because Run uses fd_ and reply_ at once.
  explicit FakeServer(std::function<std::string(const std::string&)> reply) : reply_(std::move(reply)) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    socklen_t len = sizeof(sa);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  // The order matters: the flag ends the loop, join waits for Run to leave it, and only then is
  // the descriptor closed, so the thread never polls a closed one.
  ~FakeServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  u32 port() const { return port_; }
  int queries() const { return queries_.load(); }

 private:
  void Run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 5 ms limit lets the loop look at stop_ again when no query comes; a blocking wait
      // would hang the destructor's join.
      if (poll(&p, 1, 5) != 1) continue;
      char buf[1024];
      sockaddr_in from{};
      socklen_t len = sizeof(from);
      ssize_t n = recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      // Counted before the reply is made, so a test that has its answer already sees the query in
      // queries(), and a query left unanswered counts as well.
      queries_++;
      std::string out = reply_(std::string(buf, static_cast<size_t>(n)));
      if (!out.empty()) sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  int fd_ = -1;
  u32 port_ = 0;
  std::function<std::string(const std::string&)> reply_;
  // Atomic because the test's thread and the server's thread both touch these two while Run is
  // going.
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

// The answer to a query: its header turned into a response with the
// answers given, then the question as asked and the records.
std::string Answer(const std::string& q, int count, const std::string& records, int rcode = 0) {
  std::string a = q;
  // 0x81 sets the response bit and keeps recursion desired. The next byte holds recursion
  // available and the error code, so rcode 3 gives 0x83.
  a[2] = static_cast<char>(0x81);
  a[3] = static_cast<char>(0x80 | rcode);
  a[6] = 0;
  // Low byte of the answer count. It is written as given, whether or not that many records follow.
  a[7] = static_cast<char>(count);
  return a + records;
}

std::string ARecord(const std::string& name, int a, int b, int c, int d) {
  // Type 1 (A), class 1 (IN), a 60 second lifetime and a data length of 4, then the address: 14
  // bytes after the name.
  return name + Bytes({0, 1, 0, 1, 0, 0, 0, 60, 0, 4, a, b, c, d});
}

class Dns : public ::testing::Test {
 protected:
  void SetUp() override {
    mem_ = memory_new();
    dns_init(&d_, mem_, nullptr);
    // Keeps the system's own lookup out, so that names go to the fake server; SystemNamesComeFirst
    // turns it back on.
    d_.nosystem = 1;
    d_.polls = 300;
    d_.server[0] = 127;
    d_.server[3] = 1;
  }
  void TearDown() override { memory_freemem(mem_); }
  std::string Resolve(const char* name, bool* ok = nullptr) {
    u8 out[4];
    bool r = dns_resolve(&d_, name, out);
    if (ok != nullptr) *ok = r;
    char text[20];
    snprintf(text, sizeof(text), "%u.%u.%u.%u", out[0], out[1], out[2], out[3]);
    return text;
  }
  memory* mem_ = nullptr;
  dns d_{};
};

TEST_F(Dns, NamesThatNeedNoQuery) {
  FakeServer server([](const std::string&) { return std::string(); });
  d_.port = server.port();
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"localhost", "127.0.0.1"}, {"192.168.1.20", "192.168.1.20"}, {"10.1", "10.1.0.0"}, {"", "0.0.0.0"},
      {"300.1.1.1", "44.1.1.1"},
  };
  for (const Case& c : cases) {
    bool ok = false;
    EXPECT_EQ(Resolve(c.name, &ok), c.want) << c.name;
    EXPECT_TRUE(ok) << c.name;
  }
  EXPECT_EQ(server.queries(), 0);
}

// A name the system knows (its hosts file) never reaches the name server.
TEST_F(Dns, SystemNamesComeFirst) {
  std::ifstream hosts("/etc/hosts");
  std::string line, name;
  while (name.empty() && std::getline(hosts, line)) {
    std::istringstream words(line);
    std::string ip, n;
    // localhost is passed over because it resolves even with nosystem set, so it would prove
    // nothing about the hosts file.
    if (words >> ip >> n && ip.rfind("127.", 0) == 0 && n != "localhost" && n.find(':') == std::string::npos) name = n;
  }
  if (name.empty()) GTEST_SKIP() << "no loopback name in /etc/hosts";
  FakeServer server([](const std::string&) { return std::string(); });
  d_.port = server.port();
  d_.nosystem = 0;
  bool ok = false;
  EXPECT_EQ(Resolve(name.c_str(), &ok).substr(0, 4), "127.");
  EXPECT_TRUE(ok);
  EXPECT_EQ(server.queries(), 0);
}

TEST_F(Dns, AnswersFromTheNameServer) {
  // The question's name is at 12; 0xC0 0x0C points back at it.
  const std::string ptr = Bytes({0xC0, 0x0C});
  struct Case {
    const char* what;
    std::function<std::string(const std::string&)> reply;
    bool ok;
    const char* want;
  } cases[] = {
      {"a CNAME then the address",
       [&](const std::string& q) {
         // Type 5 with two bytes of data, a pointer to the question's name. The resolver has to
         // step over this record to reach the address.
         std::string cname = ptr + Bytes({0, 5, 0, 1, 0, 0, 0, 60, 0, 2, 0xC0, 0x0C});
         return Answer(q, 2, cname + ARecord(ptr, 10, 0, 0, 7));
       },
       true, "10.0.0.7"},
      {"an uncompressed name of two labels",
       [](const std::string& q) {
         // The name takes 8 bytes (3+1, 2+1 and the closing 0), which must be walked label by
         // label to find the record's type.
         return Answer(q, 1, ARecord(Bytes({3, 'w', 'w', 'w', 2, 'e', 'x', 0}), 10, 1, 2, 3));
       },
       true, "10.1.2.3"},
      {"no answer", [](const std::string&) { return std::string(); }, false, "0.0.0.0"},
      {"an error code", [&](const std::string& q) { return Answer(q, 1, ARecord(ptr, 1, 2, 3, 4), 3); }, false,
       "0.0.0.0"},
      {"another id",
       [&](const std::string& q) {
         std::string a = Answer(q, 1, ARecord(ptr, 1, 2, 3, 4));
         // XOR with a nonzero value changes the id whatever the query carried.
         a[0] = static_cast<char>(a[0] ^ 0x55);
         return a;
       },
       false, "0.0.0.0"},
      {"another question",
       [&](const std::string& q) {
         std::string a = Answer(q, 1, ARecord(ptr, 1, 2, 3, 4));
         // Byte 12 is the first label's length and byte 13 its first letter, so the echoed
         // question becomes "zww.example".
         a[13] = 'z';
         return a;
       },
       false, "0.0.0.0"},
      {"a lying count", [&](const std::string& q) { return Answer(q, 200, ARecord(ptr, 0, 0, 0, 0)); }, false,
       "0.0.0.0"},
      {"a cut record", [&](const std::string& q) { return Answer(q, 1, ARecord(ptr, 1, 2, 3, 4).substr(0, 12)); },
       false, "0.0.0.0"},
      {"a long label run past the end",
       [&](const std::string& q) {
         // The label claims 63 bytes, the most a label may have, but one follows.
         return Answer(q, 1, Bytes({63, 'a'}));
       },
       false, "0.0.0.0"},
      {"a long answer, cut",
       [&](const std::string& q) {
         std::string junk;
         // Each filler record is 12 bytes. After the 12 byte header and 17 byte question, 60 of
         // them put the address record at offset 749, past the 512 bytes of a classic DNS
         // datagram.
         for (int i = 0; i < 60; i++) junk += ptr + Bytes({0, 16, 0, 1, 0, 0, 0, 1, 0, 0});
         return Answer(q, 61, junk + ARecord(ptr, 9, 9, 9, 9));
       },
       false, "0.0.0.0"},
  };
  for (const Case& c : cases) {
    FakeServer server(c.reply);
    d_.port = server.port();
    // An answer that comes must be waited for however loaded the machine
    // is; the refusals end the wait at its bound whatever the timing.
    d_.polls = c.ok ? 20000 : 300;
    bool ok = false;
    EXPECT_EQ(Resolve("www.example", &ok), c.want) << c.what;
    EXPECT_EQ(ok, c.ok) << c.what;
    // Shows that a refusal came after a query was really sent. More than one is allowed, as the
    // resolver may ask again.
    EXPECT_GE(server.queries(), 1) << c.what;
  }
}

TEST_F(Dns, NamesThatCannotBeAskedFor) {
  u8 q[600];
  EXPECT_EQ(dns_buildquery(std::string(254, 'a').c_str(), 1, q, sizeof(q)), 0u);
  // A label may have at most 63 bytes, so 64 is one too many.
  EXPECT_EQ(dns_buildquery((std::string(64, 'a') + ".b").c_str(), 1, q, sizeof(q)), 0u);
  EXPECT_EQ(dns_buildquery("a..b", 1, q, sizeof(q)), 0u);
  // The closing dot adds no label: "a.b." encodes as 1 a 1 b 0, five bytes, between the 12 byte
  // header and 4 bytes of type and class.
  EXPECT_EQ(dns_buildquery("a.b.", 0x1234, q, sizeof(q)), 12u + 5 + 4);
  // The id goes out high byte first, then the recursion desired flag and a count of one question.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(q), 12), Bytes({0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
  u8 out[4];
  // Uses the 21 byte query left in q by the last successful build, so it must come after it.
  EXPECT_EQ(dns_parseanswer(nullptr, 0, q, 21, out), 0);
}

}  // namespace
