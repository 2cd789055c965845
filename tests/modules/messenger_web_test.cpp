// The HTTP server against curl and raw sockets: exact heads, the index page
// and its session, the client script, requests for the application, and
// hostile requests.
#include <string>

#include "net_fixture.h"
#include "runtime/fmt.h"
#include "runtime/glyph6x13.h"
#include "runtime/strbuf.h"
#include "storage/resources.h"
#include "storage/zstream.h"

namespace {

using nettest::Fixture;

class Web : public Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    port_ = a_.Serve();
  }
  std::string Url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port_) + "/" + path; }
  // curl's whole reply, head included.
  std::string Curl(std::vector<std::string> args) {
    std::vector<std::string> cmd = {"curl", "-s", "-i", "--max-time", "20"};
    cmd.insert(cmd.end(), args.begin(), args.end());
    std::string out;
    EXPECT_EQ(RunPeer(cmd, &out), 0) << out;
    return out;
  }
  std::string Archive(const char* name) {
    resources r;
    resources_init(&r, a_.mem);
    u32 len = 0;
    const u8* d = resources_get(&r, name, &len);
    std::string s = d != nullptr ? std::string(reinterpret_cast<const char*>(d), len) : "";
    resources_free(&r);
    return s;
  }
  // A request on a new connection and its reply (or nothing, when closed).
  std::string Raw(const std::string& request, bool* closed = nullptr) {
    int fd = Connect(port_);
    SendAll(fd, request);
    return ReceiveReply(fd, closed);
  }
  // The next n whole replies on fd, each apart (replies sent together come
  // in one read).
  std::vector<std::string> ReceiveReplies(int fd, size_t n) {
    std::string got;
    std::vector<std::string> out;
    bool end = false;
    PumpUntil([&] {
      ReadWaiting(fd, &got, &end);
      for (;;) {
        size_t h = got.find("\r\n\r\n");
        if (h == std::string::npos) break;
        size_t cl = got.find("Content-Length: ");
        size_t len = cl != std::string::npos && cl < h ? std::stoul(got.substr(cl + 16)) : 0;
        if (got.size() < h + 4 + len) break;
        out.push_back(got.substr(0, h + 4 + len));
        got.erase(0, h + 4 + len);
      }
      return end || out.size() >= n;
    });
    return out;
  }
  // A new session's id, from the index page.
  std::string PageId() {
    std::string page = Raw("GET / HTTP/1.1\r\n\r\n");
    size_t at = page.find(".js?");
    return at == std::string::npos ? "" : page.substr(at + 4, 30);
  }
  // The head of a reply up to its empty line.
  static std::string Head(const std::string& reply) { return reply.substr(0, reply.find("\r\n\r\n") + 4); }
  static std::string Body(const std::string& reply) { return reply.substr(reply.find("\r\n\r\n") + 4); }
  std::vector<nettest::Note> Notices() { return a_.Drain(); }
  // Pumps until the probe holds something; what it holds.
  std::vector<nettest::Note> AwaitNotices() {
    std::vector<nettest::Note> n;
    PumpUntil([&] {
      n = a_.Drain();
      return !n.empty();
    });
    return n;
  }
  u32 port_ = 0;
};

const char kCsp[] =
    "Content-Security-Policy: default-src 'self' 'unsafe-inline' 'unsafe-eval' data: ; img-src 'self' data: ; \r\n";

TEST_F(Web, ArchiveFileHasItsExactHead) {
  std::string png = Archive("web/img/cancel.png");
  ASSERT_FALSE(png.empty());
  std::string got = Curl({Url("img/cancel.png")});
  std::string want = std::string("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\n") + kCsp +
                     "Cache-Control: max-age=30\r\nContent-Length: " + std::to_string(png.size()) +
                     "\r\nConnection: keep-alive\r\n\r\n" + png;
  EXPECT_EQ(got, want);
}

// The head of every 200 reply that is not the application's.
std::string Head200(const std::string& type, size_t len, const char* cache = "no-cache") {
  return "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\n" + kCsp + "Content-Length: " + std::to_string(len) +
         "\r\nCache-Control: " + cache + "\r\nConnection: keep-alive\r\n\r\n";
}

bool IsId(const std::string& s) {
  if (s.size() != 30) return false;
  for (char c : s)
    if (!isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

TEST_F(Web, IndexPageWithItsIncludesSessionAndNotice) {
  UseArchive(
      {{"web/index.html", "<html>\n<head>\n#include \"a.html\"\n#include \"none.html\"\n</head>\n<body>\nx\n</body>\n"},
       {"web/inc/a.html", "<style></style>"},
       {"web/sub/index.html", "<head>\r\n<body>\r\n"}});
  a_.Command("getwebconnections");
  std::string got = Curl({"-H", "Host: LocalHost:" + std::to_string(port_), Url("")});
  std::string body = Body(got);
  size_t at = body.find("src=\"pelux.js?");
  ASSERT_NE(at, std::string::npos) << got;
  std::string id = body.substr(at + 14, 30);
  EXPECT_TRUE(IsId(id)) << id;
  std::string want =
      "<html>\r\n<head>\r\n<style></style>\r\n</head>\r\n<body>\r\n"
      "<script type=\"application/javascript\" charset=\"UTF-8\" src=\"pelux.js?" +
      id + "\"></script>\r\nx\r\n</body>\r\n";
  EXPECT_EQ(body, want);
  EXPECT_EQ(Head(got), Head200("text/html", want.size()));
  std::vector<nettest::Note> n = Notices();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].name, "webconnected");
  EXPECT_EQ(n[0].strs[0], id);
  EXPECT_EQ(n[0].strs[1], "localhost:" + std::to_string(port_));
  EXPECT_EQ(n[0].ints[2], 0x7F000001u);
  EXPECT_EQ(n[0].strs[3], "/");
  EXPECT_EQ(n[0].ints[4], port_);
  ASSERT_NE(messenger_findname(&a_.m, ("websess_" + id).c_str(), false, nullptr), nullptr);

  // A folder with a page: its base line names the host (lower case) and the folder.
  got = Curl({"-H", "Host: LocalHost:" + std::to_string(port_), Url("sub")});
  EXPECT_EQ(Body(got).find("<head>\r\n<base href=\"http://localhost:" + std::to_string(port_) + "/sub/\">\r\n"), 0u)
      << got;
  // The page itself as a file: no includes, no session.
  got = Curl({Url("sub/index.html")});
  EXPECT_EQ(Body(got), "<head>\r\n<body>\r\n");
  // Each folder's own page again, after the other's.
  body = Body(Curl({Url("")}));
  EXPECT_EQ(body.substr(0, 50), want.substr(0, 50)) << body;
  EXPECT_EQ(body.size(), want.size()) << body;
}

TEST_F(Web, BaseLineOnlyForAPlainHost) {
  UseArchive({{"web/sub/index.html", "<head>\n<body>\n"}});
  for (const char* host : {"localhost\"><script>", "127.0.0.1:80/x"}) {
    std::string got = Raw(std::string("GET /sub HTTP/1.1\r\nHost: ") + host + "\r\n\r\n");
    EXPECT_EQ(got, "") << host;  // not a name of this computer: refused
  }
  std::string got = Raw("GET /sub HTTP/1.1\r\n\r\n");
  EXPECT_EQ(Body(got).find("<head>\r\n<body>\r\n<script"), 0u) << got;  // no Host: no base line
}

// The page script's tag: its version (the client and the archive's
// scripts behind the session line).
std::string ScriptTag(const std::string& script) {
  char tag[48];
  fmt_sprintf_ii(
      tag, sizeof(tag), "\"%08x-%x\"",
      static_cast<i32>(zstream_crc32(0, reinterpret_cast<const u8*>(script.data()), static_cast<u32>(script.size()))),
      static_cast<i32>(script.size()));
  return tag;
}

// The page script's head: a 200 with its tag, of which a page may ask for
// a part.
std::string ScriptHead(const std::string& script, size_t len) {
  std::string h = Head200("application/javascript", len);
  return h.insert(h.find("Content-Length: "), "ETag: " + ScriptTag(script) + "\r\nAccept-Ranges: bytes\r\n");
}

TEST_F(Web, ClientScriptCarriesOnlyAValidId) {
  UseArchive({{"web/index.html", "<body>\n"}, {"web/js/a.js", "var a;"}, {"web/js/b.js", "var b;"}});
  std::string script(webclient_js, webclient_jslen);
  const std::string id = PageId();
  struct Case {
    std::string path;
    std::string sessionline;
    std::string files;
  } cases[] = {
      {"pelux.js?" + id, "var sessionid=\"" + id + "\";\n", "var a;\r\nvar b;\r\n"},
      {"js/comm.js", "var sessionid=\"\";\n", ""},
      {"x.json?\";alert(1);//", "var sessionid=\"\";\n", "var a;\r\nvar b;\r\n"},
      {"pelux.js?" + id + "x", "var sessionid=\"\";\n", "var a;\r\nvar b;\r\n"},
  };
  for (const Case& c : cases) {
    std::string got = Raw("GET /" + c.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    std::string want = c.sessionline + script + "\r\n" + c.files;
    EXPECT_EQ(Head(got), ScriptHead(script + "\r\n" + c.files, want.size())) << c.path;
    EXPECT_EQ(Body(got), want) << c.path;
  }
  // A page whose session is gone is told at once to load again, whatever
  // part it asks for.
  for (const char* range : {"", "Range: bytes=100-\r\n"}) {
    std::string got = Raw("GET /pelux.js?" + std::string(30, 'Q') + " HTTP/1.1\r\n" + range + "\r\n");
    EXPECT_EQ(Head(got), Head200("application/javascript", 19)) << range;
    EXPECT_EQ(Body(got), "location.reload();\n") << range;
  }
}

// A page whose script stopped coming (a link that hiccuped) asks for the
// rest of it: a range of the whole reply (session line and script) of the
// version it got (If-Range: the tag). One well-formed range is answered
// with that part (206), its last byte cut to the end; one past the end
// with 416; a list, another unit, a malformed range, another version or a
// HEAD with the whole. Ranges of any size name no more than the reply.
TEST_F(Web, ThePageScriptIsAnsweredInPartsAskedFor) {
  UseArchive({{"web/index.html", "<body>\n"}, {"web/js/a.js", std::string(5000, 'a')}});
  const std::string id = PageId();
  const std::string script = std::string(webclient_js, webclient_jslen) + "\r\n" + std::string(5000, 'a') + "\r\n";
  const std::string whole = "var sessionid=\"" + id + "\";\n" + script;
  const size_t n = whole.size();
  const std::string tag = ScriptTag(script);
  const std::string all = std::to_string(n);
  struct Case {
    std::string range;
    std::string ifrange;  // "": none
    int status;           // 206: from, to; 200: the whole
    size_t from, to;
  } cases[] = {
      {"bytes=0-", "", 206, 0, n - 1},
      {"bytes=10-", tag, 206, 10, n - 1},
      {"bytes=5-20", "", 206, 5, 20},
      {"bytes=40-59", tag, 206, 40, 59},  // the session line's end and the script's start
      {"bytes=48-", tag, 206, 48, n - 1},
      {"bytes=3000-3999", "", 206, 3000, 3999},
      {"bytes=-10", "", 206, n - 10, n - 1},
      {"bytes=-" + std::to_string(n + 5), "", 206, 0, n - 1},
      {"BYTES=100-99999999999999999999999", "", 206, 100, n - 1},
      {"bytes=" + all + "-", "", 416, 0, 0},
      {"bytes=99999999999999999999-", "", 416, 0, 0},
      {"bytes=-0", "", 416, 0, 0},
      {"bytes=20-5", "", 200, 0, 0},
      {"bytes=0-1,5-6", "", 200, 0, 0},
      {"bytes=x-5", "", 200, 0, 0},
      {"bytes= 5-", "", 200, 0, 0},
      {"bytes=-", "", 200, 0, 0},
      {"lines=0-5", "", 200, 0, 0},
      {"bytes=10-", "\"0-0\"", 200, 0, 0},
      {"bytes=10-", "Wed, 21 Oct 2015 07:28:00 GMT", 200, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range + " / " + c.ifrange);
    std::string ask = "GET /pelux.js?" + id + " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: " + c.range + "\r\n";
    if (!c.ifrange.empty()) ask += "If-Range: " + c.ifrange + "\r\n";
    bool closed = false;
    std::string got = Raw(ask + "\r\n", &closed);
    EXPECT_FALSE(closed);
    if (c.status == 200) {
      EXPECT_EQ(Head(got), ScriptHead(script, n));
      EXPECT_EQ(Body(got), whole);
    } else if (c.status == 416) {
      EXPECT_EQ(Head(got), "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" + all +
                               "\r\nContent-Length: 0\r\nCache-Control: no-cache\r\nConnection: keep-alive\r\n\r\n");
    } else {
      std::string head = ScriptHead(script, c.to - c.from + 1);
      head.replace(0, head.find("\r\n"), "HTTP/1.1 206 Partial Content");
      head.insert(head.find("ETag: "),
                  "Content-Range: bytes " + std::to_string(c.from) + "-" + std::to_string(c.to) + "/" + all + "\r\n");
      EXPECT_EQ(Head(got), head);
      EXPECT_EQ(Body(got), whole.substr(c.from, c.to - c.from + 1));
    }
  }
  // Parts one after the other on one kept connection; a HEAD and an
  // archive file are answered whole.
  int fd = Connect(port_);
  std::string joined;
  for (size_t at = 0; at < n; at += 2000) {
    SendAll(fd, "GET /pelux.js?" + id + " HTTP/1.1\r\nRange: bytes=" + std::to_string(at) + "-" +
                    std::to_string(at + 1999) + "\r\n\r\n");
    joined += Body(ReceiveReply(fd));
  }
  EXPECT_EQ(joined, whole);
  SendAll(fd, "HEAD /pelux.js?" + id + " HTTP/1.1\r\nRange: bytes=10-\r\n\r\n");
  EXPECT_EQ(Receive(fd, ScriptHead(script, n).size()), ScriptHead(script, n));
  const std::string png = Archive("web/img/cancel.png");
  UseArchive({{"web/img/cancel.png", png}});
  SendAll(fd, "GET /img/cancel.png HTTP/1.1\r\nRange: bytes=10-\r\n\r\n");
  std::string file = ReceiveReply(fd);
  EXPECT_EQ(file.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(Body(file), png);
}

// Two versions of the script that differ in three neighbouring bytes by
// +1, -2 and +1 keep their length and any sum of their bytes: their tags
// differ all the same, and the rest of the one is never given for the
// other (a page would run a mix of both).
TEST_F(Web, TheScriptsTagChangesWithItsBytes) {
  std::string tags[2];
  for (int k = 0; k < 2; k++) {
    UseArchive(
        {{"web/index.html", "<body>\n"}, {"web/js/a.js", std::string("var v = '") + (k == 0 ? "1ID" : "2GE") + "';"}});
    const std::string id = PageId();
    std::string ask = "GET /pelux.js?" + id + " HTTP/1.1\r\n";
    if (k == 1) ask += "Range: bytes=40-\r\nIf-Range: " + tags[0] + "\r\n";
    std::string got = Raw(ask + "\r\n");
    const size_t at = got.find("ETag: ");
    ASSERT_NE(at, std::string::npos) << got.substr(0, 300);
    tags[k] = got.substr(at + 6, got.find("\r\n", at) - at - 6);
    EXPECT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK") << "version " << k;
  }
  EXPECT_NE(tags[0], tags[1]);
}

TEST_F(Web, MimeTypesByExtension) {
  std::string bytes = "12345";
  UseArchive({{"web/a.PNG", bytes}, {"web/b.bin", bytes}, {"web/c.txt", bytes}, {"web/d.jpeg", bytes}});
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"a.PNG", "image/png"}, {"b.bin", "application/binary"}, {"c.txt", "text/plain"}, {"d.jpeg", "image/jpeg"}};
  for (const Case& c : cases) {
    testutil_capture cap;
    std::string got = Raw(std::string("GET /") + c.path + " HTTP/1.1\r\n\r\n");
    EXPECT_NE(got.find(std::string("Content-Type: ") + c.type + "\r\n"), std::string::npos) << got;
    EXPECT_EQ(Body(got), bytes);
    if (std::string(c.type) == "application/binary") {
      EXPECT_EQ(cap.text(), "unknown ext for mime: bin\n");
    }
  }
}

TEST_F(Web, TwoRequestsOnOneKeptConnection) {
  int fd = Connect(port_);
  std::string png = Archive("web/img/cancel.png");
  for (int i = 0; i < 2; i++) {
    SendAll(fd, "GET /img/cancel.png HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(Body(ReceiveReply(fd)), png) << i;
  }
}

// The application answers what the archive does not hold.
TEST_F(Web, RequestsForTheApplication) {
  a_.Command("getwebconnections");
  int fd = Connect(port_);
  SendAll(fd, "GET /command.cgi?setcolors=green HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::vector<nettest::Note> n = AwaitNotices();
  ASSERT_FALSE(n.empty());
  ASSERT_EQ(n[0].name, "webgetfile");
  EXPECT_EQ(n[0].strs[0], "command.cgi");
  u32 no = n[0].ints[1];
  EXPECT_EQ(n[0].strs[2], "127.0.0.1");
  EXPECT_EQ(n[0].ints[3], 0x7F000001u);
  EXPECT_EQ(n[0].ints[4], port_);
  EXPECT_EQ(n[0].strs[5], "setcolors=green");
  EXPECT_EQ(n[0].ints[6], 0u) << "a GET";
  a_.Command("webhtml", [&](message* msg) {
    msg_addint(msg, no);
    msg_addstring(msg, "green");
  });
  std::string body =
      "<!DOCTYPE HTML>\r\n<html>\r\n<head>\r\n<meta http-equiv=\"Content-Type\" content=\"text/html; "
      "charset=UTF-8\">\r\n</head>\r\n<body>\r\ngreen\r\n</body>\r\n</html>\r\n";
  std::string want = std::string("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nAccess-Control-Allow-Origin: *\r\n") +
                     kCsp + "Cache-Control: no-cache\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: keep-alive\r\n\r\n" + body;
  EXPECT_EQ(ReceiveReply(fd), want);
  // Answered already: a second completion does nothing.
  a_.Command("webtext", [&](message* msg) {
    msg_addint(msg, no);
    msg_addstring(msg, "again");
  });
  EXPECT_EQ(Receive(fd, 1, nullptr, 20), "");

  // A HEAD is announced as one (the application must not carry it out),
  // and its answer is the GET's head.
  SendAll(fd, "HEAD /command.cgi?setcolors=green HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  n = AwaitNotices();
  ASSERT_FALSE(n.empty());
  EXPECT_EQ(n[0].ints[6], 1u);
  a_.Command("webhtml", [&](message* msg) {
    msg_addint(msg, n[0].ints[1]);
    msg_addstring(msg, "green");
  });
  const std::string head = want.substr(0, want.size() - body.size());
  EXPECT_EQ(Receive(fd, head.size()), head);
  EXPECT_EQ(Receive(fd, 1, nullptr, 20), "");

  // "web404" escapes the path it echoes.
  SendAll(fd, "GET /<b>x HTTP/1.1\r\n\r\n");
  n = AwaitNotices();
  ASSERT_FALSE(n.empty());
  a_.Command("web404", [&](message* msg) { msg_addint(msg, n[0].ints[1]); });
  std::string got = ReceiveReply(fd);
  EXPECT_EQ(got.substr(0, 24), "HTTP/1.1 404 NOT FOUND\r\n");
  EXPECT_NE(got.find("Cache-Control: no-cache\r\nContent-Length: "), std::string::npos) << got;
  EXPECT_NE(got.find("404 file not found: &#60;b&#62;x\r\n"), std::string::npos) << got;

  // An error page named so goes out as a refused request, its text as given.
  SendAll(fd, "GET /command.cgi?nonsense HTTP/1.1\r\n\r\n");
  n = AwaitNotices();
  ASSERT_FALSE(n.empty());
  a_.Command("webhtml", [&](message* msg) {
    msg_addint(msg, n[0].ints[1]);
    msg_addstring(msg, "green");
    msg_addint(msg, WEB_STATUSBADREQUEST);
  });
  got = ReceiveReply(fd);
  EXPECT_EQ(got, "HTTP/1.1 400 Bad Request" + want.substr(want.find("\r\n")));
  // And the other refusals of the lamps' path, each with its reason.
  for (const auto& refusal : {std::pair<u32, std::string>{WEB_STATUSNOTFOUND, "404 Not Found"},
                              {WEB_STATUSUNAVAILABLE, "503 Service Unavailable"}}) {
    const u32 status = refusal.first;
    const std::string& line = refusal.second;
    SendAll(fd, "GET /command.cgi?getstates HTTP/1.1\r\n\r\n");
    n = AwaitNotices();
    ASSERT_FALSE(n.empty());
    a_.Command("webhtml", [&](message* msg) {
      msg_addint(msg, n[0].ints[1]);
      msg_addstring(msg, "green");
      msg_addint(msg, status);
    });
    EXPECT_EQ(ReceiveReply(fd), "HTTP/1.1 " + line + want.substr(want.find("\r\n")));
  }

  // Nobody answers: after 60 s the service is unavailable (the
  // application would have said at once that it does not serve the path).
  SendAll(fd, "GET /nothing HTTP/1.1\r\n\r\n");
  got = Receive(fd, 1, nullptr, 59, 1000);
  EXPECT_EQ(got, "");
  got = ReceiveReply(fd, nullptr, 300, 10);
  EXPECT_EQ(Head(got),
            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/html\r\nAccess-Control-Allow-Origin: *\r\n"
            "Content-Security-Policy: default-src 'self' 'unsafe-inline' 'unsafe-eval' ; img-src 'self' data: ; \r\n"
            "Content-Length: 7\r\nCache-Control: no-cache\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(Body(got), "nothing");
  a_.Drain();

  // A client that leaves before the answer: the application hears that
  // its request is gone (and carries nothing out for nobody); the answered
  // ones and those of the other clients are not named.
  int other = Connect(port_);
  SendAll(other, "GET /command.cgi?getstates HTTP/1.1\r\n\r\n");
  n = AwaitNotices();
  ASSERT_EQ(n.size(), 1u);
  const u32 stays = n[0].ints[1];
  SendAll(fd, "GET /command.cgi?setcolors=blue HTTP/1.1\r\n\r\n");
  n = AwaitNotices();
  ASSERT_EQ(n.size(), 1u);
  const u32 gone = n[0].ints[1];
  close(fd);
  fds_.erase(std::find(fds_.begin(), fds_.end(), fd));
  n = AwaitNotices();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].name, "webrequestgone");
  EXPECT_EQ(n[0].ints[0], gone);
  a_.Command("webtext", [&](message* msg) {
    msg_addint(msg, stays);
    msg_addstring(msg, "states");
  });
  EXPECT_EQ(Body(ReceiveReply(other)), "states");
  close(other);
  fds_.erase(std::find(fds_.begin(), fds_.end(), other));
  PumpUntil([&] { return messenger_tcpmade(&a_.m)->conncount == 0; });
  EXPECT_TRUE(a_.Drain().empty());
}

// Requests that name a session are never handed to the application: a
// path the archive does not hold is answered at once, so 64 of them from
// one program lock nobody out. curl and a Modbus read are answered beside.
TEST_F(Web, UnfoundFilesWithASessionAreAnsweredAtOnce) {
  a_.Command("getmodbusinfo");
  std::vector<int> fds;
  for (int i = 0; i < 64; i++) {
    fds.push_back(Connect(port_));
    SendAll(fds.back(),
            "GET /nothing" + std::to_string(i) + "?websession=" + std::string(30, 'a') + " HTTP/1.1\r\n\r\n");
  }
  for (int i = 0; i < 64; i++) {
    std::string got = ReceiveReply(fds[i], nullptr, 100);
    EXPECT_EQ(got.substr(0, 29), "HTTP/1.1 404 FILE NOT FOUND\r\n") << i;
    EXPECT_EQ(Body(got), "nothing" + std::to_string(i));
  }
  EXPECT_EQ(Curl({"-o", "/dev/null", "-w", "%{http_code}", Url("img/cancel.png")}), "200");
  int fd = Connect(port_);
  SendAll(fd, std::string("\x00\x01\x00\x00\x00\x06\x01\x03\x00\x00\x00\x01", 12));
  EXPECT_EQ(Receive(fd, 11), std::string("\x00\x01\x00\x00\x00\x05\x01\x03\x02\x00\x00", 11));
}

// Requests that must end with the connection closed and nothing answered
// (or answered without a byte the request brought, unescaped).
TEST_F(Web, HostileRequests) {
  struct Case {
    const char* what;
    std::string bytes;
    bool closed;    // the server closes
    bool answered;  // something comes back
  } cases[] = {
      {"five thousand bytes", "GET /" + std::string(5000, 'a'), true, false},
      {"Content-Length -1", "POST /vx3cmd HTTP/1.1\r\nContent-Length: -1\r\n\r\n", true, false},
      {"Content-Length huge", "POST /vx3cmd HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n", true, false},
      {"Content-Length abc", "POST /vx3cmd HTTP/1.1\r\nContent-Length: abc\r\n\r\n", true, false},
      {"body beyond the buffer", "POST /vx3cmd HTTP/1.1\r\nContent-Length: 4095\r\n\r\n" + std::string(4090, 'x'), true,
       false},
      {"foreign host", "GET / HTTP/1.1\r\nHost: attacker.example\r\n\r\n", true, false},
      {"post from another origin", "POST /vx3cmd HTTP/1.1\r\nHost: localhost\r\nOrigin: http://evil.example\r\n\r\n",
       true, false},

      {"application request by another site's page",
       "GET /command.cgi?setcolors=red HTTP/1.1\r\nHost: localhost\r\nSec-Fetch-Site: cross-site\r\n\r\n", true, false},
  };
  for (const Case& c : cases) {
    bool closed = false;
    std::string got = Raw(c.bytes, &closed);
    EXPECT_EQ(closed, c.closed) << c.what << ": " << got;
    EXPECT_EQ(!got.empty(), c.answered) << c.what << ": " << got;
  }
  // Not a request line behind an answered request: that one is answered,
  // then the connection ends.
  int bad = Connect(port_);
  SendAll(bad, "GET /favicon.ico HTTP/1.1\r\n\r\n\x01 / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(ReceiveReply(bad).substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_TRUE(ClosedByPeer(bad));
  // A header line of 600 characters is dropped whole: the "host:" at its
  // 512th character is no header.
  a_.Command("getwebconnections");
  std::string line = "X-Long: " + std::string(504, 'a') + "host: evil.example" + std::string(70, 'b');
  std::string got = Raw("GET / HTTP/1.1\r\nHost: localhost\r\n" + line + "\r\n\r\n");
  EXPECT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK");
  std::vector<nettest::Note> n = Notices();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].strs[1], "localhost");
  // Paths reach only the archive's own names; the rest goes to the
  // application, as written.
  a_.Command("getwebconnections");
  for (const char* path : {"../settings.txt", "%2e%2e/settings.txt", "/etc/passwd", "web/index.html"}) {
    int fd = Connect(port_);
    // The user's own address bar, or a page of this server.
    SendAll(fd, std::string("GET /") + path + " HTTP/1.1\r\nSec-Fetch-Site: none\r\n\r\n");
    n = AwaitNotices();
    ASSERT_FALSE(n.empty());
    EXPECT_EQ(n[0].name, "webgetfile");
    EXPECT_EQ(n[0].strs[0], std::string(path));
  }
  // A request line without a version is all path.
  got = Raw("GET /img/cancel.png\r\n\r\n");
  EXPECT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK");
}

// HEAD gets GET's head without the body, on a connection that stays; a
// method a path does not take is refused with the ones it does, and the
// connection ends (a body it brought is never read as a request).
TEST_F(Web, HeadAndOtherMethodsByPath) {
  a_.Command("getwebconnections");
  std::string png = Archive("web/img/cancel.png");
  std::string get = Curl({Url("img/cancel.png")});
  int fd = Connect(port_);
  SendAll(fd, "HEAD /img/cancel.png HTTP/1.1\r\nHost: localhost\r\n\r\n");
  std::string head = Receive(fd, Head(get).size());
  EXPECT_EQ(head, Head(get));
  EXPECT_EQ(Receive(fd, 1, nullptr, 20), "") << "no body";
  SendAll(fd, "GET /img/cancel.png HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(Body(ReceiveReply(fd)), png);
  // The index page's head makes no session that nobody could use.
  std::string page = Head(Raw("GET / HTTP/1.1\r\n\r\n"));
  SendAll(fd, "HEAD / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(Receive(fd, page.size()), page);
  EXPECT_EQ(Receive(fd, 1, nullptr, 20), "") << "no body";
  size_t sessions = 0;
  for (auto& n : Notices()) sessions += n.name == "webconnected";
  EXPECT_EQ(sessions, 1u) << "the GET's only";

  struct Case {
    std::string request;
    const char* allow;
  } cases[] = {
      {"POST /command.cgi?getstates HTTP/1.1\r\nContent-Length: 4\r\n\r\nGET ", "GET, HEAD"},
      {"PUT / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "GET, HEAD"},
      {"OPTIONS * HTTP/1.1\r\n\r\n", "GET, HEAD"},
      {"DELETE /vx3cmd HTTP/1.1\r\n\r\n", "GET, POST"},
      {"HEAD /vx3cmd?websession=x&msg=getresfile HTTP/1.1\r\n\r\n", "GET, POST"},
      {"HEAD /vx3gfs?websession=123456789012345678901234567890 HTTP/1.1\r\n\r\n", "GET"},
  };
  for (const Case& c : cases) {
    bool closed = false;
    std::string got = Raw(c.request, &closed);
    EXPECT_EQ(got, std::string("HTTP/1.1 405 Method Not Allowed\r\nAllow: ") + c.allow +
                       "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        << c.request;
    EXPECT_TRUE(closed) << c.request;
  }
  EXPECT_TRUE(Notices().empty()) << "nothing reached the application";

  // HEAD of the application's paths: its answer's head alone.
  SendAll(fd, "HEAD /command.cgi?getstates HTTP/1.1\r\n\r\n");
  std::vector<nettest::Note> n = AwaitNotices();
  ASSERT_FALSE(n.empty());
  a_.Command("webhtml", [&](message* msg) {
    msg_addint(msg, n[0].ints[1]);
    msg_addstring(msg, "no lamp found");
    msg_addint(msg, WEB_STATUSUNAVAILABLE);
  });
  head = Receive(fd, 34);
  head += Receive(fd, SIZE_MAX, nullptr, 20);
  EXPECT_EQ(head.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("Content-Length: 152\r\n"), std::string::npos) << head;
  EXPECT_EQ(Body(head), "") << head;
}

// The head has 30 s from its first byte, however slowly it trickles; a
// kept connection 60 s between requests.
TEST_F(Web, DeadlinesOfHeadAndIdleConnection) {
  int fd = Connect(port_);
  SendAll(fd, "GET / HTTP/1.1\r\n");
  Pump();  // the first bytes are read
  bool closed = false;
  for (int i = 0; i < 3 && !closed; i++) {
    Receive(fd, 1, &closed, 1, 9000);  // 9 s later, one more byte
    if (!closed) SendAll(fd, "X");
  }
  EXPECT_FALSE(closed);
  Receive(fd, 1, &closed, 2, 2000);  // 31 s after the first byte
  EXPECT_TRUE(closed);

  fd = Connect(port_);
  SendAll(fd, "GET /img/cancel.png HTTP/1.1\r\n\r\n");
  ReceiveReply(fd);
  Receive(fd, 1, &closed, 59, 1000);
  EXPECT_FALSE(closed);
  Receive(fd, 1, &closed, 3, 1000);
  EXPECT_TRUE(closed);

  // Fewer than 11 bytes never choose a protocol: closed after 30 s.
  fd = Connect(port_);
  SendAll(fd, "GET /");
  Receive(fd, 1, &closed, 29, 1000);
  EXPECT_FALSE(closed);
  Receive(fd, 1, &closed, 3, 1000);
  EXPECT_TRUE(closed);
}

TEST_F(Web, PostSplitOverSeveralReads) {
  std::string page = Raw("GET / HTTP/1.1\r\n\r\n");
  size_t at = page.find("pelux.js?");
  ASSERT_NE(at, std::string::npos);
  std::string id = page.substr(at + 9, 30);
  std::string body = "\nprobe\nhello\n2,-5\n3,12,w6TDtuKCrA==\n";  // "äö€"
  std::string head = "POST /vx3cmd?websession=" + id +
                     "&rnd=1 HTTP/1.1\r\nHost: localhost\r\nOrigin: http://localhost\r\n"
                     "Connection: keep-alive\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n";
  int fd = Connect(port_);
  std::string all = head + body;
  for (size_t i = 0; i < all.size(); i += 20) {
    SendAll(fd, all.substr(i, 20));
    Pump();
  }
  std::string got = ReceiveReply(fd);
  EXPECT_EQ(Body(got), "ok");
  EXPECT_EQ(Head(got), Head200("text/html", 2));
  std::vector<nettest::Note> n = Notices();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].name, "hello");
  EXPECT_EQ(n[0].origin, MSG_ORIGIN_SESSION);
  EXPECT_EQ(n[0].sender, "websess_" + id);
  EXPECT_EQ(n[0].ints[0], static_cast<u32>(-5));
  EXPECT_EQ(n[0].strs[1], "\xC3\xA4\xC3\xB6\xE2\x82\xAC");
}

// Requests sent together in one write are each answered, in order, the
// application's among them (the next is read only once the one before is
// answered); a short one is answered at once.
TEST_F(Web, PipelinedRequestsAreAnsweredInOrder) {
  a_.Command("getwebconnections");
  int fd = Connect(port_);
  std::string all;
  for (const char* q : {"setcolors=red", "setcolors=green", "setcolors=blue"})
    all += std::string("GET /command.cgi?") + q + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  SendAll(fd, all);
  for (const char* q : {"setcolors=red", "setcolors=green", "setcolors=blue"}) {
    std::vector<nettest::Note> n = AwaitNotices();
    ASSERT_EQ(n.size(), 1u) << q;
    EXPECT_EQ(n[0].strs[5], q);
    u32 no = n[0].ints[1];
    a_.Command("webtext", [&](message* msg) {
      msg_addint(msg, no);
      msg_addstring(msg, q);
    });
    std::vector<std::string> r = ReceiveReplies(fd, 1);
    ASSERT_EQ(r.size(), 1u) << q;
    EXPECT_EQ(Body(r[0]), q);
  }
  // Files and a posted message in one write.
  std::string page = Raw("GET / HTTP/1.1\r\n\r\n");
  size_t at = page.find("pelux.js?");
  ASSERT_NE(at, std::string::npos);
  std::string body = "\nprobe\nhello\n";
  std::string post = "POST /vx3cmd?websession=" + page.substr(at + 9, 30) +
                     " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  std::string png = Archive("web/img/cancel.png");
  SendAll(fd, "GET /img/cancel.png HTTP/1.1\r\n\r\n" + post + "GET /img/cancel.png HTTP/1.1\r\n\r\n");
  std::vector<std::string> r = ReceiveReplies(fd, 3);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(Body(r[0]), png);
  EXPECT_EQ(Body(r[1]), "ok");
  EXPECT_EQ(Body(r[2]), png);
  std::vector<nettest::Note> n = Notices();
  ASSERT_EQ(n.size(), 2u);
  EXPECT_EQ(n[1].name, "hello");

  // Seven bytes in all: no wait for the eleven that choose a protocol (the
  // clock stands still here).
  int shortfd = Connect(port_);
  SendAll(shortfd, "GET /\n\n");
  EXPECT_EQ(ReceiveReply(shortfd, nullptr, 3000, 0).substr(0, 15), "HTTP/1.1 200 OK");
}

// "Connection: close" (or HTTP/1.0 without keep-alive) ends the connection
// after the answer, whose head says so; other requests keep it.
TEST_F(Web, ConnectionCloseIsHonoured) {
  struct Case {
    const char* what;
    std::string request;
    bool close;
  } cases[] = {
      {"close", "GET /img/cancel.png HTTP/1.1\r\nConnection: close\r\n\r\n", true},
      {"HTTP/1.0", "GET /img/cancel.png HTTP/1.0\r\n\r\n", true},
      {"HTTP/1.0 keep-alive", "GET /img/cancel.png HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false},
      {"HTTP/1.1", "GET /img/cancel.png HTTP/1.1\r\n\r\n", false},
      {"short reply, close",
       "GET /vx3gfs?websession=" + std::string(30, 'a') + " HTTP/1.1\r\nConnection: Close\r\n\r\n", true},
      {"short reply, HTTP/1.1", "GET /vx3gfs?websession=" + std::string(30, 'a') + " HTTP/1.1\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    int fd = Connect(port_);
    SendAll(fd, c.request + c.request);
    // The request sent behind one that closes is not answered.
    std::vector<std::string> r = ReceiveReplies(fd, 2);
    ASSERT_EQ(r.size(), c.close ? 1u : 2u) << c.what;
    for (const std::string& got : r)
      EXPECT_NE(Head(got).find(c.close ? "\r\nConnection: close\r\n" : "\r\nConnection: keep-alive\r\n"),
                std::string::npos)
          << c.what << ": " << got;
    EXPECT_EQ(ClosedByPeer(fd, 20), c.close) << c.what;
  }
}

// What makes a session or acts is refused when the browser says another
// page asked for it: another site's, or another port's or name's of this
// host ("same-site"); a value with more in it is no "same-origin". The
// user's own address bar ("none") and the page itself pass; so does a
// request without the header (curl, older browsers).
TEST_F(Web, OnlyThePageItselfMakesSessionsOrActs) {
  a_.Command("getwebconnections");
  std::string body = "\nprobe\nhello\n";
  struct Case {
    const char* site;  // NULL: no header
    bool passes;
  } cases[] = {{"cross-site", false}, {"same-site", false},  {"same-origin x", false}, {"same-origin", true},
               {"none", true},        {"Same-Origin", true}, {nullptr, true}};
  for (const Case& c : cases) {
    std::string head = c.site != nullptr ? std::string("Sec-Fetch-Site: ") + c.site + "\r\n" : "";
    std::string what = c.site != nullptr ? c.site : "(none)";
    bool closed = false;
    std::string page = Raw("GET / HTTP/1.1\r\n" + head + "\r\n", &closed);
    EXPECT_EQ(page.substr(0, 15) == "HTTP/1.1 200 OK", c.passes) << what << ": page";
    std::string app = Raw("GET /command.cgi?setcolors=red HTTP/1.1\r\n" + head + "\r\n", &closed);
    EXPECT_EQ(closed, !c.passes) << what << ": application";
    std::vector<nettest::Note> n = Notices();
    size_t sessions = 0;
    for (auto& x : n) sessions += x.name == "webconnected";
    EXPECT_EQ(sessions, c.passes ? 1u : 0u) << what;
    // A page's post, with the session of a page that passed.
    std::string ok = Raw("GET / HTTP/1.1\r\n\r\n");
    size_t at = ok.find("pelux.js?");
    ASSERT_NE(at, std::string::npos);
    Notices();
    std::string reply = Raw("POST /vx3cmd?websession=" + ok.substr(at + 9, 30) + " HTTP/1.1\r\n" + head +
                            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(!reply.empty() && Body(reply) == "ok", c.passes) << what << ": post";
    Notices();
  }
  // 65 page loads by another site's frames make no session: the user's
  // own page still gets one.
  for (int i = 0; i < 65; i++) Raw("GET / HTTP/1.1\r\nSec-Fetch-Site: cross-site\r\n\r\n");
  EXPECT_EQ(Raw("GET / HTTP/1.1\r\nSec-Fetch-Site: none\r\n\r\n").substr(0, 15), "HTTP/1.1 200 OK");
}

// A real browser loads the page from the server, its script posts a
// message, asks "host" for the font and reports what came back.
TEST_F(Web, HeadlessBrowserRoundTrip) {
  if (access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "no chromium";
  UseArchive({{"web/index.html", "<html>\n<head>\n</head>\n<body>\n<p>page</p>\n</body>\n</html>\n"},
              {"web/js/page.js",
               "function vudi_gotfont6x13(d) { sendmessage('probe', 'gotfont', d.length); }\n"
               "sendmessage('probe', 'hello', 'from the page \u00e4');\n"
               "sendmessage('host', 'getf6x13');\n"
               "setInterval(function() { while (getmessage()) {} }, 10);\n"}});
  testutil_tempdir profile("chromium");
  std::vector<nettest::Note> got;
  bool font = false;
  std::string out;
  RunPeer({"/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync",
           "--user-data-dir=" + profile.path(), Url("")},
          &out, 30000, 1, [&] {
            for (const nettest::Note& n : a_.Drain()) {
              got.push_back(n);
              font |= n.name == "gotfont";
            }
            return font;
          });
  ASSERT_TRUE(font) << out;
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[0].name, "hello");
  EXPECT_EQ(got[0].strs[0], "from the page \xC3\xA4");
  EXPECT_EQ(got[0].origin, MSG_ORIGIN_SESSION);
  EXPECT_EQ(got[1].ints[0], static_cast<u32>(GLYPH6X13_BYTES));
}

}  // namespace
