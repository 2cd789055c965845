// The hub's network doors against the programs a user would pick instead,
// on loopback. Ours is the real hub: the pelux program started as a user
// starts it, its TCP server on a loopback port from its GUI settings, two
// simulated lamps (lamp IDs 1 and 2) showing red and blue.
// - HTTP: wrk (one thread, 32 kept connections: below the 64 one address
//   may hold, loopback included) on an archive file, 5 s per run, against
//   nginx with one worker serving the same bytes from disk, tuned as a
//   careful user would (sendfile, open_file_cache, no access log). Before
//   the runs and after them each server's body must equal the archive's
//   bytes (and so each other), and wrk must see no error and no other
//   status than 200. Goal: ours at least 1.0x nginx in requests per second,
//   p99 under 20 ms, in every run.
// - Modbus TCP: one libmodbus client reading 10 holding registers of unit 1
//   in round trips, against a libmodbus server holding the same values;
//   every answer must carry the registers the lamps show (colour mask, the
//   state codes, one lamp with that ID) or the run does not count. Goal:
//   ours at least 0.8x, no run below 0.6x.
// - Lamp states over kept connections: wrk on command.cgi?getstates (one
//   and 16 kept connections), against nginx serving the same bytes; every
//   body wrk reads is compared with them. Goal: at least 0.5x nginx, p50
//   under 2 ms.
// - Many local clients: 256 kept connections from 127.0.0.1 (every local
//   client has that one address) on the archive picture, on the page
//   script and as Modbus clients reading in round trips, against nginx and
//   a libmodbus server serving every client; each answer checked (the page
//   script's bodies in an untimed run before and after the timed ones, whose
//   answers must be whole and of its length), and no connection may be
//   reset. Goal: at least 1.0x nginx and libmodbus.
// - A link's transfer: 64 KB frames relayed by the hub from one link
//   client to another that reads everything, with no other connection and
//   beside 500 kept HTTP connections that sit idle; every frame must arrive
//   whole. The row gives MB/s and the hub's CPU time per MB for each. Goal:
//   the two at parity (the hub's work follows the connections that have
//   something to do, not the size of its table).
// The runs of the two sides alternate (5 each, the side that goes first
// changing every pair), so that the machine's load falls on both alike.
// Besides the wall-time rates, each side's server CPU time per request is
// given: on a loaded machine the wall time also holds the time a server
// waited for a core.
#include <benchmark/benchmark.h>
#include <modbus/modbus.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include "benchcheck.h"
#include "hubrun.h"
#include "modules/messenger/linkcodes.h"
#include "runtime/memory.h"
#include "storage/resources.h"

extern char** environ;

namespace {

constexpr int kRuns = 5;
constexpr int kConnections = 32;
constexpr int kLocalClients = 256;  // every local client comes from 127.0.0.1
const char* const kFile = "/img/cancel.png";

std::string ArchiveFile(const char* name) {
  memory* mem = memory_new();
  resources r;
  resources_init(&r, mem);
  u32 len = 0;
  const u8* d = resources_get(&r, name, &len);
  std::string s = d != nullptr ? std::string(reinterpret_cast<const char*>(d), len) : "";
  resources_free(&r);
  memory_freemem(mem);
  return s;
}

// The hub, made once for both benchmarks.
hubrun::hub& Hub() {
  static hubrun::hub h(2, true, "", {"PELUX_SIMLAMPS_KNOBS=lampid=1,lampidstep=1"});
  static bool set = false;
  if (!set && h.why().empty()) {
    set = true;
    h.Command({"-setcolors=red,blue"});
  }
  return h;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// ---- HTTP ---------------------------------------------------------------------------

// One path of a server, and the bytes it must answer with.
struct served {
  std::string path;  // from the root, with its leading "/"
  std::string body;
};

struct nginx {
  std::string dir;
  int port = hubrun::FreePort();
  pid_t pid = -1;
  std::string why;
  explicit nginx(const std::vector<served>& files) {
    char tmpl[] = "/tmp/netbench_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      why = "no temporary folder";
      return;
    }
    dir = tmpl;
    chmod(tmpl, 0755);  // the worker runs as another user when we are root
    for (const served& f : files) {
      std::filesystem::path file = dir + "/www" + f.path;
      std::filesystem::create_directories(file.parent_path());
      std::ofstream(file, std::ios::binary) << f.body;
      chmod(file.c_str(), 0644);
      for (std::filesystem::path d = file.parent_path(); d.string().size() > dir.size(); d = d.parent_path())
        chmod(d.c_str(), 0755);
    }
    std::ofstream(dir + "/nginx.conf") << "worker_processes 1;\ndaemon off;\npid " << dir << "/nginx.pid;\n"
                                       << "error_log " << dir << "/error.log;\n"
                                       << "events { worker_connections 1024; }\n"
                                       << "http {\n access_log off;\n sendfile on;\n tcp_nopush on;\n"
                                       << " tcp_nodelay on;\n keepalive_requests 100000;\n"
                                       << " open_file_cache max=64 inactive=60s;\n open_file_cache_valid 60s;\n"
                                       << " types { image/png png; application/javascript js; }\n"
                                       << " default_type text/html;\n"
                                       << " server { listen 127.0.0.1:" << port << "; root " << dir << "/www; }\n}\n";
    std::string conf = dir + "/nginx.conf";
    const char* argv[] = {"nginx", "-c", conf.c_str(), "-p", dir.c_str(), nullptr};
    if (posix_spawnp(&pid, "nginx", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      pid = -1;
      why = "no nginx";
      return;
    }
    if (!hubrun::Until([&] { return hubrun::Accepts(port); }, 30)) why = "nginx does not listen";
  }
  ~nginx() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    if (!dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  }
  // The master and its worker.
  double CpuNs() const {
    double ns = hubrun::CpuNs(pid);
    std::stringstream kids(
        hubrun::ReadFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
    for (pid_t k; kids >> k;) ns += hubrun::CpuNs(k);
    return ns;
  }
};

std::string Url(int port, const std::string& target) { return "http://127.0.0.1:" + std::to_string(port) + target; }

// The body a server sends for the target; "" when the request fails.
std::string Fetch(int port, const std::string& target) {
  return hubrun::Sh("curl -s -f -m 20 '" + Url(port, target) + "'");
}

// What wrk is asked to do: the target, kept connections, its threads, and
// the body every answer must carry.
struct wrkload {
  std::string target;
  int connections;
  int threads;
  std::string body;
  bool session = false;  // each answer names a session of its own: compared without it
};

// A page without the id of its session (what follows ".js?" in its script
// line), so that two pages of the same folder compare equal.
std::string WithoutSession(std::string page) {
  size_t at = page.find(".js?");
  if (at == std::string::npos) return page;
  size_t end = at + 4;
  while (end < page.size() && isalnum(static_cast<unsigned char>(page[end]))) end++;
  return page.erase(at + 4, end - at - 4);
}

struct wrkrun {
  double rps = 0, p50ms = 0, p99ms = 0;
  std::string error;  // not empty: the run does not count
};

double WrkMs(const std::string& out, const char* label) {
  size_t at = out.find(label);
  if (at == std::string::npos) return 0;
  at += strlen(label);
  double v = atof(out.c_str() + at);
  std::string unit = out.substr(at, 16);
  if (unit.find("us") != std::string::npos) return v / 1000;
  if (unit.find("ms") == std::string::npos) return v * 1000;
  return v;
}

// A wrk script that compares every answer with the body in the file and
// counts those that differ (or are not 200) in "mismatched".
std::string CheckScript(const std::string& dir, const std::string& body, bool session) {
  std::string bodyfile = dir + "/want.bin", script = dir + "/check.lua";
  std::ofstream(bodyfile, std::ios::binary) << (session ? WithoutSession(body) : body);
  std::ofstream(script) << "local f = io.open('" << bodyfile << "', 'rb')\n"
                        << "local want = f:read('*a')\nf:close()\nbad = 0\n"
                        << "local threads = {}\n"
                        << "function setup(t) table.insert(threads, t) end\n"
                        << "function response(status, headers, body)\n"
                        << (session ? "  body = body:gsub('%.js%?%w+', '.js?', 1)\n" : "")
                        << "  if status ~= 200 or body ~= want then bad = bad + 1 end\nend\n"
                        << "function done(summary, latency, requests)\n"
                        << "  local n = 0\n  for _, t in ipairs(threads) do n = n + t:get('bad') end\n"
                        << "  io.write(string.format('mismatched %d\\n', n))\nend\n";
  return script;
}

// A wrk script that gathers no body: it prints the requests answered and
// the bytes read ("counted N BYTES").
std::string CountScript(const std::string& dir) {
  std::string script = dir + "/count.lua";
  std::ofstream(script) << "function done(summary, latency, requests)\n"
                        << "  io.write(string.format('counted %d %d\\n', summary.requests, summary.bytes))\nend\n";
  return script;
}

// wrk gathers each body it hands a script's response() in a buffer that
// grows 1 KB at a time, kept for the connection's later answers. Past
// glibc's mmap threshold each step is an mremap: on a host where page-table
// updates are dear (a paravirtualised MMU) the first 478 KB page script of
// each of 256 connections took wrk seconds, and in the heap (a threshold of
// 4 MB) each step a copy, a third of the two cores the servers share. Either
// way wrk set the rate, on both sides alike. So a body above kGatherMax is
// not gathered in the timed runs: their script counts the bytes read, which
// must be the answers' (none short, none over), and an untimed run on as
// many connections compares every body before the timed runs and after.
constexpr size_t kGatherMax = 64 << 10;
constexpr size_t kHeadMax = 1024;  // an answer's head, either server's
const char* const kWrkEnv = "GLIBC_TUNABLES=glibc.malloc.mmap_threshold=4194304 ";

bool Gathered(const wrkload& load) { return load.body.size() <= kGatherMax; }

// A run of wrk on the target: timed (5 s, its body compared or its bytes
// counted), or compare (every body compared, waited for however long wrk
// takes to gather it).
wrkrun Wrk(int port, const wrkload& load, const std::string& dir, bool compare = false) {
  const bool gather = compare || Gathered(load);
  std::string script = " -s '" + (gather ? CheckScript(dir, load.body, load.session) : CountScript(dir)) + "'";
  std::string run = compare ? " -d3s --timeout 60s" : " -d5s --latency";
  std::string out =
      hubrun::Sh(std::string(kWrkEnv) + "wrk -t" + std::to_string(load.threads) + " -c" +
                 std::to_string(load.connections) + run + script + " '" + Url(port, load.target) + "' 2>&1");
  wrkrun r;
  size_t at = out.find("Requests/sec:");
  if (at != std::string::npos) r.rps = atof(out.c_str() + at + 13);
  r.p50ms = WrkMs(out, " 50%");
  r.p99ms = WrkMs(out, " 99%");
  bool checked = out.find("mismatched 0\n") != std::string::npos;
  if (!gather) {
    // Every answer whole and of its length: the bytes read are the answers'
    // and at most a part of one more on each connection, cut at the end.
    double n = 0, bytes = 0;
    at = out.find("counted ");
    if (at != std::string::npos) sscanf(out.c_str() + at, "counted %lf %lf", &n, &bytes);
    const double len = static_cast<double>(load.body.size());
    checked = n > 0 && bytes >= n * len && bytes < (n + load.connections) * (len + kHeadMax);
  }
  if (r.rps == 0 || !checked || out.find("Non-2xx") != std::string::npos ||
      out.find("Socket errors") != std::string::npos)
    r.error = out;
  return r;
}

// ours and nginx's answers to the target, side by side in alternating runs
// of wrk; both must answer with body before and after the runs (every
// answer of a run on the load's connections, where the timed runs do not
// compare them).
void HttpSideBySide(benchmark::State& state, hubrun::hub& h, const wrkload& load) {
  std::string path = load.target.substr(0, load.target.find('?'));
  if (path.back() == '/') path += "index.html";
  nginx ng({{path, load.body}});
  if (!ng.why.empty()) {
    state.SkipWithError(ng.why.c_str());
    return;
  }
  auto check = [&]() -> std::string {
    std::string ours = Fetch(h.port(), load.target), theirs = Fetch(ng.port, load.target);
    if (load.session ? WithoutSession(ours) != WithoutSession(load.body) : ours != load.body)
      return "the hub's body is not the one expected (" + std::to_string(ours.size()) + " bytes)";
    if (theirs != load.body)
      return "nginx's body is not the one expected (" + std::to_string(theirs.size()) + " bytes)";
    if (Gathered(load)) return "";
    wrkrun a = Wrk(h.port(), load, ng.dir, true), b = Wrk(ng.port, load, ng.dir, true);
    if (!a.error.empty()) return "the hub's answers compared: " + a.error;
    if (!b.error.empty()) return "nginx's answers compared: " + b.error;
    return "";
  };
  std::string bad = check();
  if (!bad.empty()) {
    state.SkipWithError(bad.c_str());
    return;
  }
  std::vector<double> ratio, p50, p99, ours, theirs, ourcpu, theircpu;
  for (auto _ : state) {
    for (int i = 0; i < kRuns; i++) {
      // The side that goes first alternates.
      double c0 = 0, c1 = 0, n0 = 0, n1 = 0;
      wrkrun a, b;
      auto oursrun = [&] {
        c0 = hubrun::CpuNs(h.pid());
        a = Wrk(h.port(), load, ng.dir);
        c1 = hubrun::CpuNs(h.pid());
      };
      auto theirsrun = [&] {
        n0 = ng.CpuNs();
        b = Wrk(ng.port, load, ng.dir);
        n1 = ng.CpuNs();
      };
      if (i % 2 == 0) {
        oursrun();
        theirsrun();
      } else {
        theirsrun();
        oursrun();
      }
      if (!a.error.empty() || !b.error.empty()) {
        state.SkipWithError((a.error + b.error).c_str());
        return;
      }
      ours.push_back(a.rps);
      theirs.push_back(b.rps);
      ratio.push_back(a.rps / b.rps);
      p50.push_back(a.p50ms);
      p99.push_back(a.p99ms);
      // CPU microseconds per request (wrk runs 5 s).
      ourcpu.push_back((c1 - c0) / 1000 / (a.rps * 5));
      theircpu.push_back((n1 - n0) / 1000 / (b.rps * 5));
      fprintf(stderr,
              "%s x%d run %d: ours %.0f/s p50 %.2f p99 %.2f ms, nginx %.0f/s p50 %.2f p99 %.2f ms, ratio %.2f\n",
              load.target.c_str(), load.connections, i + 1, a.rps, a.p50ms, a.p99ms, b.rps, b.p50ms, b.p99ms,
              a.rps / b.rps);
    }
  }
  bad = check();
  if (!bad.empty()) {
    state.SkipWithError(("after the runs: " + bad).c_str());
    return;
  }
  state.counters["ours_rps"] = Median(ours);
  state.counters["nginx_rps"] = Median(theirs);
  state.counters["ratio_min"] = *std::min_element(ratio.begin(), ratio.end());
  state.counters["ratio_median"] = Median(ratio);
  state.counters["ratio_max"] = *std::max_element(ratio.begin(), ratio.end());
  state.counters["load"] = bench_load();
  state.counters["p50_max_ms"] = *std::max_element(p50.begin(), p50.end());
  state.counters["p99_max_ms"] = *std::max_element(p99.begin(), p99.end());
  state.counters["ours_cpu_us_per_req"] = Median(ourcpu);
  state.counters["nginx_cpu_us_per_req"] = Median(theircpu);
}

// The archive picture: 32 kept connections (one thread of wrk), or 256
// local clients (two).
void BM_Http(benchmark::State& state) {
  hubrun::hub& h = Hub();
  if (!h.why().empty()) {
    state.SkipWithError(h.why().c_str());
    return;
  }
  std::string file = ArchiveFile("web/img/cancel.png");
  if (file.empty()) {
    state.SkipWithError("no file in the archive");
    return;
  }
  int n = static_cast<int>(state.range(0));
  HttpSideBySide(state, h, {kFile, n, n > 64 ? 2 : 1, file});
}
BENCHMARK(BM_Http)->Arg(kConnections)->Arg(kLocalClients)->Iterations(1)->Unit(benchmark::kSecond);

// The lamps' states over kept connections: the page the web path answers
// must name both lamps; nginx serves the same bytes.
void BM_GetStates(benchmark::State& state) {
  hubrun::hub& h = Hub();
  if (!h.why().empty()) {
    state.SkipWithError(h.why().c_str());
    return;
  }
  const std::string target = "/command.cgi?getstates";
  std::string page = Fetch(h.port(), target);
  if (page.find("ID 1") == std::string::npos || page.find("ID 2") == std::string::npos) {
    state.SkipWithError(("the states page does not name both lamps: " + page).c_str());
    return;
  }
  HttpSideBySide(state, h, {target, static_cast<int>(state.range(0)), 1, page});
}
BENCHMARK(BM_GetStates)->Arg(1)->Arg(16)->Iterations(1)->Unit(benchmark::kSecond);

// The page script for 256 local clients: the script a page without a
// session gets (its session line empty), the client and the archive's
// scripts after it.
void BM_PageScript(benchmark::State& state) {
  hubrun::hub& h = Hub();
  if (!h.why().empty()) {
    state.SkipWithError(h.why().c_str());
    return;
  }
  const std::string target = "/pelux.js";
  std::string script = Fetch(h.port(), target);
  std::string runtime = ArchiveFile("web/js/vozad.js");
  if (script.rfind("var sessionid=\"\";\n", 0) != 0 || runtime.empty() || script.find(runtime) == std::string::npos) {
    state.SkipWithError(
        ("the page script is not the client and the archive's scripts (" + std::to_string(script.size()) + " bytes)")
            .c_str());
    return;
  }
  HttpSideBySide(state, h, {target, static_cast<int>(state.range(0)), 2, script});
}
BENCHMARK(BM_PageScript)->Arg(kLocalClients)->Iterations(1)->Unit(benchmark::kSecond);

// The index page, a session made for each (and ended as the sessions'
// table fills), over 64 kept connections; nginx serves one such page as a
// file. Compared without the session's id, which every page has its own of.
void BM_IndexPage(benchmark::State& state) {
  hubrun::hub& h = Hub();
  if (!h.why().empty()) {
    state.SkipWithError(h.why().c_str());
    return;
  }
  std::string page = Fetch(h.port(), "/");
  if (page.find(".js?") == std::string::npos) {
    state.SkipWithError(("the index page names no session: " + page).c_str());
    return;
  }
  HttpSideBySide(state, h, {"/", static_cast<int>(state.range(0)), 2, page, true});
}
BENCHMARK(BM_IndexPage)->Arg(64)->Iterations(1)->Unit(benchmark::kSecond);

// ---- Links ---------------------------------------------------------------------------

// A blocking loopback socket to port, NULL-safe: -1 when it cannot connect.
int Dial(int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<u16>(port));
  if (s >= 0 && connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(s);
    s = -1;
  }
  return s;
}

bool SendAllBytes(int s, const char* p, size_t n) {
  while (n != 0) {
    ssize_t w = send(s, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool RecvExact(int s, char* p, size_t n) {
  while (n != 0) {
    ssize_t r = recv(s, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// An instance link opened to the hub under name: the socket (-1 when the
// handshake fails) and the hub's name.
int OpenLink(int port, const std::string& name, std::string* hubname) {
  int s = Dial(port);
  if (s < 0) return -1;
  std::string step1 = std::string("vx3\x01\x02\x03\x04\x05\x06\x01", 10);
  step1 += static_cast<char>(name.size() + 1);
  char step2[17];
  bool ok = SendAllBytes(s, step1.data(), step1.size()) && RecvExact(s, step2, 17) && step2[15] == 2;
  if (ok) {
    const u16 challenge[3] = {static_cast<u16>(static_cast<u8>(step2[9]) | static_cast<u8>(step2[10]) << 8),
                              static_cast<u16>(static_cast<u8>(step2[11]) | static_cast<u8>(step2[12]) << 8),
                              static_cast<u16>(static_cast<u8>(step2[13]) | static_cast<u8>(step2[14]) << 8)};
    u8 answer[6];
    linkcodes_answer(challenge, 3, answer);
    std::string step3 = "vx3" + std::string(reinterpret_cast<const char*>(answer), 6) + "\x03";
    std::string hub(static_cast<u8>(step2[16]), '\0');
    ok = SendAllBytes(s, step3.data(), step3.size()) && RecvExact(s, hub.data(), hub.size()) &&
         SendAllBytes(s, name.c_str(), name.size() + 1);
    *hubname = hub.c_str();
  }
  if (!ok) {
    close(s);
    return -1;
  }
  return s;
}

// A frame of one data value (as the link format lays it out).
std::string DataFrame(const std::string& sender, const std::string& dest, const std::string& name, size_t n) {
  auto text = [](const std::string& t) {
    std::string b = t + '\0';
    b.resize((b.size() + 3) & ~size_t{3}, '\0');
    return b;
  };
  const std::string texts = text(sender) + text(dest) + text(name);
  const u32 start = 40 + 12;
  std::string body = texts + std::string(n, 'b');
  body.resize((body.size() + 3) & ~size_t{3}, '\0');
  const u32 total = static_cast<u32>((start + body.size() + 15) & ~size_t{15});
  auto u32le = [](u32 v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  std::string f = std::string("vx3\0", 4) + u32le(total) + u32le(1) +
                  u32le(start + static_cast<u32>(text(sender).size() + text(dest).size())) + u32le(start) +
                  u32le(start + static_cast<u32>(text(sender).size())) + u32le(1) + u32le(0);
  f += u32le(4) + u32le(start + static_cast<u32>(texts.size())) + u32le(static_cast<u32>(n)) + std::string(8, '\0');
  f += body;
  f.resize(total, '\0');
  return f;
}

// Frames of 64 KB relayed between two link clients, beside state.range(0)
// kept HTTP connections that sit idle.
void BM_LinkRelay(benchmark::State& state) {
  hubrun::hub& h = Hub();
  if (!h.why().empty()) {
    state.SkipWithError(h.why().c_str());
    return;
  }
  std::vector<int> held;
  const std::string get = std::string("GET ") + kFile + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (int i = 0; i < state.range(0); i++) {
    int s = Dial(h.port());
    char buf[4096];
    if (s < 0 || !SendAllBytes(s, get.data(), get.size()) || recv(s, buf, sizeof(buf), 0) <= 0) {
      if (s >= 0) close(s);
      break;
    }
    held.push_back(s);
  }
  auto closeheld = [&] {
    for (int s : held) close(s);
  };
  if (held.size() != static_cast<size_t>(state.range(0))) {
    closeheld();
    state.SkipWithError("the hub did not keep the idle connections");
    return;
  }
  std::string hubname;
  const int rcv = OpenLink(h.port(), "7a01_benchrcv:pelux", &hubname);
  const int snd = OpenLink(h.port(), "7a02_benchsnd:pelux", &hubname);
  if (rcv < 0 || snd < 0) {
    closeheld();
    state.SkipWithError("a link was refused");
    return;
  }
  const std::string frame = DataFrame("7a02_benchsnd:pelux.probe", "7a01_benchrcv:pelux.x", "junk", (64 << 10) - 256);
  constexpr int kFrames = 1024;  // 64 MB a run
  std::vector<double> rates, cpu;
  std::string why;
  for (auto _ : state) {
    for (int run = 0; run < kRuns && why.empty(); run++) {
      const double c0 = hubrun::CpuNs(h.pid());
      const auto t0 = std::chrono::steady_clock::now();
      std::thread writer([&] {
        for (int i = 0; i < kFrames; i++)
          if (!SendAllBytes(snd, frame.data(), frame.size())) return;
      });
      // Every frame whole and in order: the hub's own frames (notices) pass.
      std::string buf;
      int got = 0;
      char chunk[1 << 16];
      while (got < kFrames) {
        ssize_t r = recv(rcv, chunk, sizeof(chunk), 0);
        if (r <= 0) {
          why = "the receiver's link ended";
          break;
        }
        buf.append(chunk, static_cast<size_t>(r));
        size_t at = 0;
        while (buf.size() - at >= 8) {
          u32 len = 0;
          memcpy(&len, buf.data() + at + 4, 4);
          if (buf.size() - at < len) break;
          if (len == frame.size()) {
            if (buf.compare(at, len, frame) != 0) why = "a frame arrived changed";
            got++;
          }
          at += len;
        }
        buf.erase(0, at);
      }
      writer.join();
      const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      const double mb = static_cast<double>(frame.size()) * kFrames / (1 << 20);
      rates.push_back(mb / secs);
      cpu.push_back((hubrun::CpuNs(h.pid()) - c0) / 1e6 / mb);
    }
  }
  close(snd);
  close(rcv);
  closeheld();
  if (!why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  state.counters["MB_per_s"] = Median(rates);
  state.counters["hub_cpu_ms_per_MB"] = Median(cpu);
  state.counters["load"] = bench_load();
}
BENCHMARK(BM_LinkRelay)->Arg(0)->Arg(500)->Iterations(1)->Unit(benchmark::kSecond);

// ---- Modbus -------------------------------------------------------------------------

// Registers 0-9 of unit 1 while its lamp shows red and blue: colour mask
// (4 red + 8 blue), the codes of green, yellow, red, blue, white, register
// 6, one running lamp with ID 1, registers 8-9 (cleared after each write).
const uint16_t kRegs[10] = {12, 0, 0, 1, 1, 0, 0, 1, 0, 0};
constexpr int kRoundTrips = 20000;

// Round trips per second of one client reading unit 1, and how many it
// made; -1 with why when an answer was wrong.
double ModbusOne(int port, std::string* why, long* trips) {
  modbus_t* c = modbus_new_tcp("127.0.0.1", port);
  modbus_set_slave(c, 1);
  modbus_set_response_timeout(c, 10, 0);
  if (modbus_connect(c) != 0) {
    *why = "no connection";
    modbus_free(c);
    return -1;
  }
  uint16_t regs[10];
  auto start = std::chrono::steady_clock::now();
  int n = 0;
  for (; n < kRoundTrips; n++) {
    if (modbus_read_registers(c, 0, 10, regs) != 10 || memcmp(regs, kRegs, sizeof(regs)) != 0) break;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  modbus_close(c);
  modbus_free(c);
  if (n < kRoundTrips) {
    *why = "answer " + std::to_string(n + 1) + " is not the registers: " + std::to_string(regs[0]) + " " +
           std::to_string(regs[3]) + " " + std::to_string(regs[4]) + " " + std::to_string(regs[7]);
    return -1;
  }
  *trips = n;
  return n / secs;
}

// Round trips per second of 256 local clients at once, each reading the
// 10 registers of unit 1 and sending its next request when its answer is
// in, for 5 s; -1 with why when an answer was wrong or a connection ended.
double ModbusLocal(int port, std::string* why, long* trips) {
  const int clients = kLocalClients;
  uint8_t want[29] = {0, 0, 0, 0, 0, 23, 1, 3, 20};
  for (int i = 0; i < 10; i++) {
    want[9 + 2 * i] = static_cast<uint8_t>(kRegs[i] >> 8);
    want[10 + 2 * i] = static_cast<uint8_t>(kRegs[i]);
  }
  struct client {
    int fd = -1;
    uint16_t tid = 0;
    uint8_t got[64];
    size_t have = 0;
  };
  std::vector<client> cs(static_cast<size_t>(clients));
  int ep = epoll_create1(EPOLL_CLOEXEC);
  auto ask = [&](client& c) {
    c.tid++;
    uint8_t q[12] = {static_cast<uint8_t>(c.tid >> 8), static_cast<uint8_t>(c.tid), 0, 0, 0, 6, 1, 3, 0, 0, 0, 10};
    return send(c.fd, q, sizeof(q), MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof(q));
  };
  double rate = -1;
  auto end = [&](const std::string& w) {
    *why = w;
    for (client& c : cs)
      if (c.fd >= 0) close(c.fd);
    close(ep);
    return rate;
  };
  for (size_t i = 0; i < cs.size(); i++) {
    client& c = cs[i];
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    int one = 1;
    setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
      return end("client " + std::to_string(i) + " cannot connect");
    fcntl(c.fd, F_SETFL, fcntl(c.fd, F_GETFL) | O_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
  }
  for (client& c : cs)
    if (!ask(c)) return end("a first request was not sent");
  long answers = 0;
  auto start = std::chrono::steady_clock::now();
  auto stop = start + std::chrono::seconds(5);
  epoll_event evs[64];
  while (std::chrono::steady_clock::now() < stop) {
    int n = epoll_wait(ep, evs, 64, 100);
    for (int k = 0; k < n; k++) {
      client& c = cs[evs[k].data.u64];
      ssize_t r = recv(c.fd, c.got + c.have, sizeof(c.got) - c.have, 0);
      if (r == 0 || (r < 0 && errno != EAGAIN)) return end("a connection was closed or reset");
      if (r < 0) continue;
      c.have += static_cast<size_t>(r);
      if (c.have < sizeof(want)) continue;
      want[0] = static_cast<uint8_t>(c.tid >> 8);
      want[1] = static_cast<uint8_t>(c.tid);
      if (c.have != sizeof(want) || memcmp(c.got, want, sizeof(want)) != 0)
        return end("an answer is not the registers");
      c.have = 0;
      answers++;
      if (!ask(c)) return end("a request was not sent");
    }
  }
  rate = answers / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  *trips = answers;
  return end("");
}

// A libmodbus server in a thread of its own, holding kRegs for every unit
// and serving every client that connects.
struct libmodbusserver {
  int port = hubrun::FreePort();
  std::atomic<bool> stop{false};
  std::atomic<int> listening{-1};
  std::atomic<pid_t> tid{0};
  std::thread t;
  libmodbusserver() {
    t = std::thread([this] {
      tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
      modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
      modbus_mapping_t* map = modbus_mapping_new(0, 0, 100, 0);
      memcpy(map->tab_registers, kRegs, sizeof(kRegs));
      int s = modbus_tcp_listen(ctx, 1024);
      listening.store(s);
      uint8_t q[MODBUS_TCP_MAX_ADU_LENGTH];
      std::vector<pollfd> fds = {{s, POLLIN, 0}};
      while (!stop.load()) {
        if (poll(fds.data(), fds.size(), 100) <= 0) continue;
        if (fds[0].revents & POLLIN) {
          int c = accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
          if (c >= 0) fds.push_back({c, POLLIN, 0});
        }
        for (size_t i = 1; i < fds.size();) {
          if (fds[i].revents != 0) {
            modbus_set_socket(ctx, fds[i].fd);
            int rc = modbus_receive(ctx, q);
            if (rc > 0) modbus_reply(ctx, q, rc, map);
            if (rc == -1) {
              close(fds[i].fd);
              fds[i] = fds.back();
              fds.pop_back();
              continue;
            }
          }
          i++;
        }
      }
      for (size_t i = 1; i < fds.size(); i++) close(fds[i].fd);
      modbus_set_socket(ctx, -1);
      modbus_mapping_free(map);
      modbus_free(ctx);
      close(s);
    });
    while (listening.load() < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~libmodbusserver() {
    stop.store(true);
    if (t.joinable()) t.join();
  }
};

// Ours and libmodbus's server side by side in alternating runs of the
// clients.
void ModbusSideBySide(benchmark::State& state, double (*run)(int, std::string*, long*), const char* label) {
  hubrun::hub& h = Hub();
  if (!h.why().empty()) {
    state.SkipWithError(h.why().c_str());
    return;
  }
  libmodbusserver lib;
  std::vector<double> ratio, ours, theirs, ourcpu, theircpu;
  for (auto _ : state) {
    for (int i = 0; i < kRuns; i++) {
      std::string why;
      long na = 0, nb = 0;
      // The side that goes first alternates.
      double c0 = 0, c1 = 0, l0 = 0, l1 = 0, a = 0, b = 0;
      auto oursrun = [&] {
        c0 = hubrun::CpuNs(h.pid());
        a = run(h.port(), &why, &na);
        c1 = hubrun::CpuNs(h.pid());
      };
      auto theirsrun = [&] {
        l0 = hubrun::ThreadCpuNs(lib.tid.load());
        b = run(lib.port, &why, &nb);
        l1 = hubrun::ThreadCpuNs(lib.tid.load());
      };
      if (i % 2 == 0) {
        oursrun();
        if (a > 0) theirsrun();
      } else {
        theirsrun();
        if (b > 0) oursrun();
      }
      if (a <= 0 || b <= 0) {
        // The second side does not run once the first failed.
        const bool hubfailed = a <= 0 && (i % 2 == 0 || b > 0);
        state.SkipWithError(((hubfailed ? "hub: " : "libmodbus: ") + why).c_str());
        return;
      }
      ours.push_back(a);
      theirs.push_back(b);
      ratio.push_back(a / b);
      ourcpu.push_back((c1 - c0) / 1000 / static_cast<double>(na));
      theircpu.push_back((l1 - l0) / 1000 / static_cast<double>(nb));
      fprintf(stderr, "%s run %d: ours %.0f/s, libmodbus %.0f/s, ratio %.2f\n", label, i + 1, a, b, a / b);
    }
  }
  state.counters["ours_rps"] = Median(ours);
  state.counters["libmodbus_rps"] = Median(theirs);
  state.counters["ratio_min"] = *std::min_element(ratio.begin(), ratio.end());
  state.counters["ratio_median"] = Median(ratio);
  state.counters["ratio_max"] = *std::max_element(ratio.begin(), ratio.end());
  state.counters["load"] = bench_load();
  state.counters["ours_cpu_us_per_req"] = Median(ourcpu);
  state.counters["libmodbus_cpu_us_per_req"] = Median(theircpu);
}

void BM_ModbusRead10(benchmark::State& state) { ModbusSideBySide(state, ModbusOne, "modbus"); }
BENCHMARK(BM_ModbusRead10)->Iterations(1)->Unit(benchmark::kSecond);

void BM_ModbusLocalClients(benchmark::State& state) { ModbusSideBySide(state, ModbusLocal, "modbus x256"); }
BENCHMARK(BM_ModbusLocalClients)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace