// The HTTP server against curl and raw sockets: exact heads, the index page
// and its session, the client script, requests for the application, and
// hostile requests.
#include <string>

#include "net_fixture.h"
#include "runtime/strbuf.h"
#include "storage/resources.h"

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

}  // namespace
