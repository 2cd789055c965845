// The browser client script the server embeds, run by node against frames
// this test makes with the messenger's own framing (the harness stands in
// for the browser's requests and timers).
#include <fstream>
#include <map>
#include <string>

#include "modules/messenger/messenger_link.h"
#include "net_fixture.h"

namespace {

using nettest::Fixture;

// The test writes the embedded script and a set of frames into a temporary directory, lets node
// run the harness on them, and reads its output as key=value lines. Frames come from the messenger
// of peer a_, so the script has to read the real wire form. All input files must be written before
// RunPeer starts node, since the harness gets nothing but the paths of the script and the
// directory.
class WebClient : public Fixture {
 protected:
  void Write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_.path() + "/" + name, std::ios::binary) << bytes;
  }
  // The name is set before fill adds the parameters; without fill the message has none. The frame
  // is copied by its length, since it may hold zero bytes, and only then are the frame and the
  // message given back.
  std::string Frame(const char* dest, const char* name, std::function<void(message*)> fill = nullptr) {
    message* msg = messenger_newmessage(&a_.m, &a_.host, a_.probe, dest);
    msg_setname(msg, name);
    if (fill) fill(msg);
    u32 len = 0;
    u8* f = messenger_frame(&a_.m, msg, &len);
    std::string s(reinterpret_cast<char*>(f), len);
    memory_tfree(a_.mem, f);
    messenger_releasemsg(&a_.m, messenger_threadctx(&a_.m, &a_.host), msg);
    return s;
  }
  testutil_tempdir dir_{"webclient"};
};

TEST_F(WebClient, ReadsFramesPostsInOrderAndFormats) {
  Write("client.js", std::string(webclient_js, webclient_jslen));
  Write("keepalive.bin", Frame("websess_x", "keepalive"));
  // The number goes in as the unsigned 0xFFFFFFF9 and must come out as -7, so the script has to
  // read it signed.
  Write("params.bin", Frame("websess_x", "hello", [](message* m) {
          msg_addint(m, static_cast<u32>(-7));
          msg_addstring(m, "a\xC3\xA4");
          u8 d[3] = {1, 2, 3};
          msg_adddata(m, d, 3);
        }));
  // The second word tells the two ways of reading apart: 4294967295 under "words" and -1 under
  // "signed".
  Write("words.bin", Frame("websess_x", "words", [](message* m) {
          u32 w[2] = {1, 0xFFFFFFFFu};
          msg_adddata(m, w, 8);
        }));
  std::string sub = Frame(("websess_" + std::string(30, 'S') + "_gui").c_str(), "forsub");
  // Only the first byte of the finished frame changes; the rest stays as the messenger made it.
  sub[0] = 's';
  Write("sub.bin", sub);
  std::string pdf = Frame(("websess_" + std::string(30, 'S') + "_gui").c_str(), "showpdf",
                          [](message* m) { msg_addstring(m, "JVBERi0xLjM="); });
  pdf[0] = 's';
  Write("subpdf.bin", pdf);
  std::string out;
  int rc = RunPeer({"node", std::string(TEST_SOURCE_DIR) + "/tests/modules/webclient_harness.js",
                    dir_.path() + "/client.js", dir_.path()},
                   &out);
  ASSERT_EQ(rc, 0) << out;
  std::map<std::string, std::string> got;
  // Only the first '=' splits a line, so a value such as the base64 text of "pdf" keeps its own.
  // Lines without one are skipped, and a repeated key keeps its last value. A last line without a
  // line end is still read: substr stops at the end of the text and pos then ends the loop.
  for (size_t pos = 0; pos < out.size();) {
    size_t e = out.find('\n', pos);
    std::string line = out.substr(pos, e - pos);
    size_t eq = line.find('=');
    if (eq != std::string::npos) got[line.substr(0, eq)] = line.substr(eq + 1);
    pos = e == std::string::npos ? out.size() : e + 1;
  }
  std::string probe = std::string(a_.m.hostname) + ".probe";
  std::map<std::string, std::string> want = {
      {"polls", "1"},
      {"pollurl", "vx3gfs?websession=" + std::string(30, 'S') + "&rnd=N"},
      {"polls after two replies", "3"},
      {"getmessage", "1"},
      {"sender", probe},
      {"name", "hello"},
      {"int", "-7"},
      {"string", "a%C3%A4"},  // one character per byte
      {"data", "1,2,3"},
      {"after the last", "0"},
      {"more", "0"},
      {"words", "1,4294967295"},
      {"signed", "1,-1"},
      {"sub count", "1"},
      {"pdf", "data:application/pdf;base64,JVBERi0xLjM= block block"},
      {"sub count after the pdf", "1"},
      {"quiet print", "0"},
      {"sub log", "to submessenger!! " + std::string(a_.m.hostname) + ".websess_" + std::string(30, 'S') + "_gui"},
      {"retry", "100"},
      {"reloads", "1"},
      {"posts outstanding", "1"},
      {"posted", "201"},
      {"repost pause", "100"},
      {"fifth and sixth", "2,4 2,4"},
      {"in order", "1"},
      {"first body", "\"\\nprobe\\nm\\n2,0\\n3,4,eA==\\n\""},
      {"header", "text/html"},
      {"base64", "w6TDtuKCrA=="},  // what the server decodes to the same UTF-8
      {"sprintf", "a1bxc9"},
      {"hex", "#000000 #0000ff #123456"},
      {"sgn", "-1 0 1 1 0"},
      {"lost", "block 0.4"},
      {"lost pauses", "1000,2000,4000,5000,5000"},
      {"requests while lost", "5"},
      {"found", "none "},
      {"after the answer", "GET vx3cmd,POST vx3cmd,GET vx3gfs"},
      {"direct", "vx3cmd?rec=host&msg=getresfile&par0=3,4,YQ==&par1=2,1&websession=" + std::string(30, 'S')},
      {"directs on their way", "2,3,4,5,5,5 f0f1f2f3f4"},
      {"lost before the signs", "block"},
      {"post behind answers", "none"},
      {"silent post", "5 block"},
      {"post answered", "none"},
      {"silent poll", "15 block"},
      {"poll given up", "30 true true"},
      {"gateway",
       "502 poll block none,502 post block none,502 direct block none,"
       "504 poll block none,504 post block none,504 direct block none"},
  };
  // A key the harness did not print reads as an empty string here and fails, as no wanted value is
  // empty.
  for (const auto& [k, v] : want) EXPECT_EQ(got[k], v) << k << "\n" << out;
  // Position 0 means the print must begin with this text. It stops after the "a" of the string
  // parameter, so the form of the two bytes after it is left open.
  EXPECT_EQ(got["print"].find("message from " + probe + ":|msg=hello|par[0]: type=2 int -7|par[1]: type=3 string a"),
            0u)
      << got["print"];
  EXPECT_NE(got["print"].find("|par[2]: type=4 data len 3"), std::string::npos) << got["print"];
}

}  // namespace
