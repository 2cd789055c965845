// Headless Chromium driven through its DevTools protocol on a pipe
// (--remote-debugging-pipe: the browser reads commands from fd 3 and writes
// answers and events to fd 4, each a JSON text ending in a NUL), for the
// tests and benchmarks that run the browser GUI: pages opened, script run in
// them, mouse input given as a user's, the hub page's canvas read back. Only
// answers are read; events are skipped.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/base64.h"
#include "runtime/types.h"
#include "support/testutil.h"

// What a browser test may spend waiting on the browser and the page, all
// steps together, counted from the browser's start: within ctest's 300 s for
// a test, with room for the hub's start and stop and for the report of a
// step that did not come. A step has no bound of its own, so that one that
// is slow on a loaded 2-core machine (such a step has taken more than a
// minute) may use what the steps before it left; only a page that stopped
// fails, and then it says at which step.
constexpr int DEVTOOLS_TESTSECONDS = 200;
// How long the report of a failed step may ask the page for its state.
constexpr int DEVTOOLS_REPORTSECONDS = 10;

class devtools {
 public:
  // Starts the browser with its own profile folder below dir; its output
  // goes to dir/chromium.log. started() tells whether it runs. Every wait
  // for it ends seconds from now at the latest.
  explicit devtools(const std::string& dir, int seconds = DEVTOOLS_TESTSECONDS)
      : dir_(dir), end_(std::chrono::steady_clock::now() + std::chrono::seconds(seconds)) {
    int to[2], from[2];
    if (pipe2(to, O_CLOEXEC) != 0) return;
    if (pipe2(from, O_CLOEXEC) != 0) {
      close(to[0]);
      close(to[1]);
      return;
    }
    // Above 4, so that placing them on 3 and 4 overwrites none of them.
    int in = high(to[0]), out = high(from[1]);
    wr_ = high(to[1]);
    rd_ = high(from[0]);
    std::vector<std::string> words = {"/usr/bin/chromium",
                                      "--headless",
                                      "--no-sandbox",
                                      "--disable-gpu",
                                      "--disable-quic",
                                      "--no-first-run",
                                      "--disable-background-networking",
                                      "--disable-component-update",
                                      "--disable-sync",
                                      "--disable-background-timer-throttling",
                                      "--disable-renderer-backgrounding",
                                      "--remote-debugging-pipe",
                                      "--user-data-dir=" + dir + "/profile",
                                      "about:blank"};
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in, 3);
    posix_spawn_file_actions_adddup2(&fa, out, 4);
    posix_spawn_file_actions_addopen(&fa, 1, (dir + "/chromium.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // A group of its own: its helper processes end with it.
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&at, 0);
    if (posix_spawn(&pid_, argv[0], &fa, &at, argv.data(), environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&at);
    posix_spawn_file_actions_destroy(&fa);
    close(in);
    close(out);
  }
  ~devtools() {
    if (pid_ > 0) {
      if (!session_.empty()) send("Browser.close", "{}", false);
      // A little time to end by itself, then the whole group goes.
      bool ended = false;
      for (int i = 0; i < 100 && !ended; i++) {
        ended = waitpid(pid_, nullptr, WNOHANG) == pid_;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      kill(-pid_, SIGKILL);
      if (!ended) waitpid(pid_, nullptr, 0);
    }
    if (wr_ >= 0) close(wr_);
    if (rd_ >= 0) close(rd_);
  }
  devtools(const devtools&) = delete;
  devtools& operator=(const devtools&) = delete;

  bool started() const { return pid_ > 0; }
  std::string log() const { return testutil_readfile(dir_ + "/chromium.log"); }
  // Seconds left of the browser's time (0 once it is over).
  int left() const {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(end_ - std::chrono::steady_clock::now()).count();
    return s > 0 ? static_cast<int>(s) : 0;
  }
  // Why the last command got no answer: "" when it did.
  const std::string& silence() const { return silence_; }

  // Attaches to a new page; false when the browser does not answer. A
  // browser that is still starting on a busy computer answers its first
  // command late: it is waited for while it runs.
  bool open(bool window = false) {
    std::string r = call("Target.createTarget",
                         window ? "{\"url\":\"about:blank\",\"newWindow\":true}" : "{\"url\":\"about:blank\"}", false);
    std::string target = field(r, "targetId");
    if (target.empty()) return false;
    r = call("Target.attachToTarget", "{\"targetId\":\"" + target + "\",\"flatten\":true}", false);
    session_ = field(r, "sessionId");
    return !session_.empty();
  }
  // The page that commands go to (each open() makes a new one its own tab),
  // so that a test of several tabs can come back to one with use().
  const std::string& page() const { return session_; }
  void use(const std::string& page) { session_ = page; }
  bool navigate(const std::string& url) { return !call("Page.navigate", "{\"url\":\"" + url + "\"}").empty(); }
  // The value of a script expression that gives a string, number or
  // boolean (as its JSON text without quotes); "" when it fails.
  std::string eval(const std::string& expression, int seconds = DEVTOOLS_TESTSECONDS) {
    std::string r = call("Runtime.evaluate",
                         "{\"expression\":\"" + quote(expression) + "\",\"returnByValue\":true,\"awaitPromise\":true}",
                         true, seconds);
    if (r.find("\"exceptionDetails\"") != std::string::npos) return "";
    return field(r, "value");
  }
  // Waits until expression gives a value other than "", false or undefined,
  // or seconds pass (at most the browser's time); its last value. The page
  // looks itself, every 50 ms, so that the waiting costs it no round trips;
  // a page that loads anew meanwhile is looked at again.
  std::string until(const std::string& expression, int seconds = DEVTOOLS_TESTSECONDS) {
    auto end = std::min(end_, std::chrono::steady_clock::now() + std::chrono::seconds(seconds));
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      std::string v = eval("new Promise(function(done) { var end = Date.now() + " + std::to_string(left.count()) +
                               "; (function look() { var v; try { v = (" + expression +
                               "); } catch (e) { v = ''; } if ((v !== '' && v !== false && v !== undefined) ||"
                               " Date.now() >= end) done(v); else setTimeout(look, 50); })(); })",
                           static_cast<int>(left.count() / 1000) + 1);
      if ((!v.empty() && v != "false") || std::chrono::steady_clock::now() >= end || closed_) return v;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // A mouse click at page position x, y with the left (0) or right (2)
  // button, the pointer moved there first.
  bool click(double x, double y, int button = 0) {
    const char* name = button == 2 ? "right" : "left";
    std::string at = "\"x\":" + std::to_string(x) + ",\"y\":" + std::to_string(y);
    return !call("Input.dispatchMouseEvent", "{\"type\":\"mouseMoved\"," + at + "}").empty() &&
           !call("Input.dispatchMouseEvent",
                 "{\"type\":\"mousePressed\"," + at + ",\"button\":\"" + name + "\",\"clickCount\":1}")
                .empty() &&
           !call("Input.dispatchMouseEvent",
                 "{\"type\":\"mouseReleased\"," + at + ",\"button\":\"" + name + "\",\"clickCount\":1}")
                .empty();
  }

  // A command and its answer: "" when none comes within seconds (at most
  // the browser's time; the answer to a report may take a little more) or
  // the browser has ended, with the reason in silence().
  std::string call(const std::string& method, const std::string& params, bool insession = true,
                   int seconds = DEVTOOLS_TESTSECONDS, bool report = false) {
    silence_.clear();
    u32 id = send(method, params, insession);
    if (id == 0) {
      silence_ = "the browser takes no commands";
      return "";
    }
    std::string prefix = "{\"id\":" + std::to_string(id) + ",";
    auto now = std::chrono::steady_clock::now();
    auto end = now + std::chrono::seconds(seconds);
    if (!report) end = std::min(end, end_);
    while (!closed_ && std::chrono::steady_clock::now() < end) {
      std::string m = next(end);
      if (m.rfind(prefix, 0) == 0) return m;
    }
    silence_ = closed_ ? "the browser ended"
                       : "the browser did not answer " + method + " within " +
                             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                std::chrono::steady_clock::now() - now)
                                                .count()) +
                             " s";
    return "";
  }

  // The text of the first "name":"..." in a JSON text, unescaped.
  static std::string field(const std::string& json, const std::string& name) {
    std::string key = "\"" + name + "\":";
    size_t at = json.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    if (at >= json.size()) return "";
    if (json[at] != '"') {
      size_t e = json.find_first_of(",}", at);
      return json.substr(at, e == std::string::npos ? std::string::npos : e - at);
    }
    std::string v;
    for (size_t i = at + 1; i < json.size() && json[i] != '"'; i++) {
      if (json[i] != '\\' || i + 1 >= json.size()) {
        v += json[i];
        continue;
      }
      char c = json[++i];
      if (c == 'n') {
        v += '\n';
      } else if (c == 't') {
        v += '\t';
      } else if (c == 'u' && i + 4 < json.size()) {
        v += static_cast<char>(std::stoi(json.substr(i + 1, 4), nullptr, 16) & 0x7F);
        i += 4;
      } else {
        v += c;
      }
    }
    return v;
  }
  static std::string quote(const std::string& s) {
    std::string q;
    for (char c : s) {
      if (c == '"' || c == '\\') {
        q += '\\';
        q += c;
      } else if (c == '\n') {
        q += "\\n";
      } else {
        q += c;
      }
    }
    return q;
  }

 private:
  static int high(int fd) {
    int h = fcntl(fd, F_DUPFD_CLOEXEC, 10);
    close(fd);
    return h;
  }
  u32 send(const std::string& method, const std::string& params, bool insession) {
    if (wr_ < 0) return 0;
    u32 id = ++ids_;
    std::string m = "{\"id\":" + std::to_string(id) + ",\"method\":\"" + method + "\",\"params\":" + params;
    if (insession && !session_.empty()) m += ",\"sessionId\":\"" + session_ + "\"";
    m += "}";
    m += '\0';
    for (size_t done = 0; done < m.size();) {
      ssize_t n = write(wr_, m.data() + done, m.size() - done);
      if (n <= 0) return 0;
      done += static_cast<size_t>(n);
    }
    return id;
  }
  // The next whole message, "" when none comes before end.
  std::string next(std::chrono::steady_clock::time_point end) {
    for (;;) {
      size_t nul = buf_.find('\0');
      if (nul != std::string::npos) {
        std::string m = buf_.substr(0, nul);
        buf_.erase(0, nul + 1);
        return m;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || rd_ < 0) return "";
      pollfd p{rd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char chunk[65536];
      ssize_t n = read(rd_, chunk, sizeof(chunk));
      if (n <= 0) {
        closed_ = true;
        return "";
      }
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  std::string dir_;
  std::chrono::steady_clock::time_point end_;
  bool closed_ = false;
  std::string silence_;
  pid_t pid_ = -1;
  int wr_ = -1, rd_ = -1;
  u32 ids_ = 0;
  std::string session_;
  std::string buf_;
};

// What the hub's page says of itself, for the message of a step that did not
// come: how far its loading got, its GUI runtime, the hub, its signs, and
// the last thing it wrote to the console or the last error it met.
inline std::string devtools_pagestate(devtools& b) {
  static const char* state = R"((function() {
  function sign(id) { var e = document.getElementById(id); return e == null ? "-" : e.style.display || "shown"; }
  function has(name) { return typeof window[name] != "undefined"; }
  var s = "document " + document.readyState + " at " + location.href;
  s += ", client script " + (has("comm_start") ? "ran" : "not run");
  if (has("comm_guiprogram"))
    s += ", GUI program " + (comm_guiprogram != null ? "held" : "none held") + ", runtime " +
         (comm_guistarted ? "running" : comm_guistarting ? "starting" : "not started") + " after " + comm_guifails +
         " failures";
  if (has("vozad_page") && vozad_page != null) s += ", frame " + vozad_page.shown;
  if (has("comm_lost")) s += ", hub " + (comm_lost ? "lost" : "answering") + " after " + comm_fails + " failures";
  s += ", signs loading/lost/guifailed " + sign("loading") + "/" + sign("lost") + "/" + sign("guifailed");
  if (has("zlastsaid")) s += ", last said: " + zlastsaid;
  return s;
})())";
  std::string r =
      b.call("Runtime.evaluate", "{\"expression\":\"" + devtools::quote(state) + "\",\"returnByValue\":true}", true,
             DEVTOOLS_REPORTSECONDS, true);
  std::string v = devtools::field(r, "value");
  return v.empty() ? "the page told nothing (" + (b.silence().empty() ? "an error" : b.silence()) + ")" : v;
}

// Every page of the browser keeps the last line it wrote to the console and
// the last error it met (script errors and failed loads) for
// devtools_pagestate.
inline bool devtools_keeplastsaid(devtools& b) {
  static const char* keep = R"((function() {
  window.zlastsaid = "nothing";
  function keep(kind, text) { window.zlastsaid = kind + " " + String(text).substr(0, 300); }
  ["log", "warn", "error"].forEach(function(k) {
    var was = console[k];
    console[k] = function() { keep(k, Array.prototype.join.call(arguments, " ")); return was.apply(console, arguments); };
  });
  window.addEventListener("error", function(e) {
    keep("error", e.message || ("failed to load " + (e.target && (e.target.src || e.target.href))));
  }, true);
})();)";
  // Without the page events on, the browser takes the script and never runs it.
  return !b.call("Page.enable", "{}").empty() &&
         !b.call("Page.addScriptToEvaluateOnNewDocument", "{\"source\":\"" + devtools::quote(keep) + "\"}").empty();
}

// The hub's page, step by step, until the GUI shows its first frame: "" when
// every step came, else the first that did not and what the page said of
// itself then. The steps share the browser's time: a slow one may take what
// the others left.
inline std::string devtools_pageopen(devtools& b) {
  static const char* const steps[][2] = {
      {"the page loaded", "document.readyState == 'complete' && typeof vudi_start == 'function'"},
      {"the GUI program came",
       "typeof comm_guiprogram != 'undefined' && (comm_guiprogram != null || comm_guistarted == 1)"},
      {"the GUI runtime running", "comm_guistarted == 1 && vozad_page != null"},
      {"the first frame", "vozad_page.shown > 0"},
      {"the loading sign gone", "document.getElementById('loading').style.display == 'none'"},
  };
  for (const auto& s : steps)
    if (b.until(s[1]) != "true")
      return std::string(s[0]) + " (" + std::to_string(b.left()) +
             " s of the browser's time left); the page: " + devtools_pagestate(b);
  return "";
}

// On the hub's page: a script expression that sends name to the receiver rec
// from the page's own receiver; the first answer called answer, its ints
// joined by commas, is then found in zanswers[answer] (taken on its way to
// the console).
inline std::string devtools_ask(const std::string& rec, const std::string& name, const std::string& answer) {
  return R"((function() {
  if (typeof zanswers == "undefined") {
    var print = message_print;
    window.zanswers = {};
    message_print = function() {
      if (comm_cur != null && !(comm_cur.name in zanswers))
        zanswers[comm_cur.name] = comm_cur.params.map(function(p) { return p.a | 0; }).join(",");
      print();
    };
  }
  delete zanswers[")" +
         answer + R"("];
  sendmessage(")" +
         rec + "\", \"" + name + R"(");
  return "asked";
})())";
}

// The ints of such an answer.
inline std::vector<i32> devtools_ints(const std::string& list) {
  std::vector<i32> v;
  std::stringstream ss(list);
  for (std::string n; std::getline(ss, n, ',');) v.push_back(static_cast<i32>(std::stol(n)));
  return v;
}

// The hub page's canvas as a binary PPM ("" until it shows the GUI's 640x480
// window), to be held against the desktop runtime's picture.
inline std::string devtools_canvas(devtools& b) {
  static const char* grab = R"((function() {
  var c = document.getElementById("screen");
  if (c == null || c.width != 640 || c.height != 480) return "";
  var d = c.getContext("2d").getImageData(0, 0, 640, 480).data;
  var rows = [];
  for (var y = 0; y < 480; y++) {
    var s = "";
    for (var x = 0, i = y * 2560; x < 640; x++, i += 4) s += String.fromCharCode(d[i], d[i + 1], d[i + 2]);
    rows.push(s);
  }
  return btoa(rows.join(""));
})())";
  std::string text = b.eval(grab);
  if (text.empty()) return "";
  std::string rgb(text.size() / 4 * 3 + 1, '\0');
  base64 dec{};
  base64_init(&dec, nullptr);
  base64_decode(&dec, text.data(), static_cast<u32>(text.size()), reinterpret_cast<u8*>(rgb.data()));
  if (rgb.size() < 640 * 480 * 3) return "";
  rgb.resize(640 * 480 * 3);
  return "P6\n640 480\n255\n" + rgb;
}

// The canvas shows (or comes to show) the picture want: the canvas is read
// again whenever the page draws into it (counted as it draws), each wait
// with its own bound. The last picture read ("" when none was) into *got.
inline bool devtools_cometoshow(devtools& b, const std::string& want, std::string* got) {
  static const char* draws = R"((function() {
  if (typeof zdraws == "undefined") {
    window.zdraws = 0;
    var put = CanvasRenderingContext2D.prototype.putImageData;
    CanvasRenderingContext2D.prototype.putImageData = function() {
      zdraws++;
      return put.apply(this, arguments);
    };
  }
  return zdraws;
})())";
  // A page that keeps drawing something else this often is wrong.
  for (u32 tries = 0; tries < 1000; tries++) {
    std::string drawn = b.eval(draws);
    if ((*got = devtools_canvas(b)) == want) return true;
    if (drawn.empty() || b.until("zdraws != " + drawn) != "true") return false;
  }
  return false;
}

// Where two such pictures differ first: "pixel x,y", their sizes when
// those differ, or "none".
inline std::string devtools_firstdifference(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size());
  const size_t head = 15;  // "P6\n640 480\n255\n"
  for (size_t i = head; i < a.size(); i++)
    if (a[i] != b[i]) {
      size_t px = (i - head) / 3;
      return "pixel " + std::to_string(px % 640) + "," + std::to_string(px / 640);
    }
  return "none";
}
