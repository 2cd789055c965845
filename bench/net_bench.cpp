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
// The runs of the two sides alternate (5 each), so that the machine's load
// falls on both alike. Besides the wall-time rates, each side's server CPU
// time per request is given: on a loaded machine the wall time also holds
// the time a server waited for a core.
#include <benchmark/benchmark.h>
#include <modbus/modbus.h>
#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include "hubrun.h"
#include "runtime/memory.h"
#include "storage/resources.h"

extern char** environ;

namespace {

constexpr int kRuns = 5;
constexpr int kConnections = 32;  // below TCP_PEERMAX (64 per address)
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

struct nginx {
  std::string dir;
  int port = hubrun::FreePort();
  pid_t pid = -1;
  std::string why;
  nginx(const std::string& body) {
    char tmpl[] = "/tmp/netbench_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      why = "no temporary folder";
      return;
    }
    dir = tmpl;
    chmod(tmpl, 0755);  // the worker runs as another user when we are root
    std::filesystem::create_directories(dir + "/www/img");
    std::ofstream(dir + "/www" + kFile, std::ios::binary) << body;
    chmod((dir + "/www").c_str(), 0755);
    chmod((dir + "/www/img").c_str(), 0755);
    chmod((dir + "/www" + kFile).c_str(), 0644);
    std::ofstream(dir + "/nginx.conf") << "worker_processes 1;\ndaemon off;\npid " << dir << "/nginx.pid;\n"
                                       << "error_log " << dir << "/error.log;\n"
                                       << "events { worker_connections 1024; }\n"
                                       << "http {\n access_log off;\n sendfile on;\n tcp_nopush on;\n"
                                       << " tcp_nodelay on;\n keepalive_requests 100000;\n"
                                       << " open_file_cache max=64 inactive=60s;\n open_file_cache_valid 60s;\n"
                                       << " types { image/png png; }\n"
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

std::string Url(int port) { return "http://127.0.0.1:" + std::to_string(port) + kFile; }

// The body a server sends for the file; "" when the request fails.
std::string Fetch(int port) { return hubrun::Sh("curl -s -f -m 20 '" + Url(port) + "'"); }

struct wrkrun {
  double rps = 0, p99ms = 0;
  std::string error;  // not empty: the run does not count
};

wrkrun Wrk(int port) {
  std::string out =
      hubrun::Sh("wrk -t1 -c" + std::to_string(kConnections) + " -d5s --latency '" + Url(port) + "' 2>&1");
  wrkrun r;
  size_t at = out.find("Requests/sec:");
  if (at != std::string::npos) r.rps = atof(out.c_str() + at + 13);
  at = out.find(" 99%");
  if (at != std::string::npos) {
    r.p99ms = atof(out.c_str() + at + 4);
    std::string unit = out.substr(at + 4, 16);
    if (unit.find("us") != std::string::npos) {
      r.p99ms /= 1000;
    } else if (unit.find("ms") == std::string::npos) {
      r.p99ms *= 1000;
    }
  }
  if (r.rps == 0 || out.find("Non-2xx") != std::string::npos || out.find("Socket errors") != std::string::npos)
    r.error = out;
  return r;
}

void BM_Http(benchmark::State& state) {
  hubrun::hub& h = Hub();
  if (!h.why().empty()) {
    state.SkipWithError(h.why().c_str());
    return;
  }
  std::string file = ArchiveFile("web/img/cancel.png");
  nginx ng(file);
  if (!ng.why.empty()) {
    state.SkipWithError(ng.why.c_str());
    return;
  }
  auto check = [&]() -> std::string {
    std::string ours = Fetch(h.port()), theirs = Fetch(ng.port);
    if (file.empty()) return "no file in the archive";
    if (ours != file) return "the hub's body is not the file (" + std::to_string(ours.size()) + " bytes)";
    if (theirs != file) return "nginx's body is not the file (" + std::to_string(theirs.size()) + " bytes)";
    return "";
  };
  std::string bad = check();
  if (!bad.empty()) {
    state.SkipWithError(bad.c_str());
    return;
  }
  std::vector<double> ratio, p99, ours, theirs, ourcpu, theircpu;
  for (auto _ : state) {
    for (int i = 0; i < kRuns; i++) {
      double c0 = hubrun::CpuNs(h.pid());
      wrkrun a = Wrk(h.port());
      double c1 = hubrun::CpuNs(h.pid());
      double n0 = ng.CpuNs();
      wrkrun b = Wrk(ng.port);
      double n1 = ng.CpuNs();
      if (!a.error.empty() || !b.error.empty()) {
        state.SkipWithError((a.error + b.error).c_str());
        return;
      }
      ours.push_back(a.rps);
      theirs.push_back(b.rps);
      ratio.push_back(a.rps / b.rps);
      p99.push_back(a.p99ms);
      // CPU microseconds per request (wrk runs 5 s).
      ourcpu.push_back((c1 - c0) / 1000 / (a.rps * 5));
      theircpu.push_back((n1 - n0) / 1000 / (b.rps * 5));
      fprintf(stderr, "http run %d: ours %.0f/s p99 %.2f ms, nginx %.0f/s p99 %.2f ms, ratio %.2f\n", i + 1, a.rps,
              a.p99ms, b.rps, b.p99ms, a.rps / b.rps);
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
  state.counters["p99_max_ms"] = *std::max_element(p99.begin(), p99.end());
  state.counters["ours_cpu_us_per_req"] = Median(ourcpu);
  state.counters["nginx_cpu_us_per_req"] = Median(theircpu);
}
BENCHMARK(BM_Http)->Iterations(1)->Unit(benchmark::kSecond);

// ---- Modbus -------------------------------------------------------------------------

// Registers 0-9 of unit 1 while its lamp shows red and blue: colour mask
// (4 red + 8 blue), the codes of green, yellow, red, blue, white, register
// 6, one running lamp with ID 1, registers 8-9 (cleared after each write).
const uint16_t kRegs[10] = {12, 0, 0, 1, 1, 0, 0, 1, 0, 0};
constexpr int kRoundTrips = 20000;

// Round trips per second of one client; -1 when an answer was wrong.
double ModbusRun(int port, int unit, std::string* why) {
  modbus_t* c = modbus_new_tcp("127.0.0.1", port);
  modbus_set_slave(c, unit);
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
  return n / secs;
}

// A libmodbus server in a thread of its own, holding kRegs for every unit.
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
      int s = modbus_tcp_listen(ctx, 1);
      listening.store(s);
      uint8_t q[MODBUS_TCP_MAX_ADU_LENGTH];
      // One client at a time, as long as the benchmark runs.
      while (!stop.load()) {
        int fd = s;
        if (modbus_tcp_accept(ctx, &fd) < 0) break;
        for (;;) {
          int rc = modbus_receive(ctx, q);
          if (rc > 0) modbus_reply(ctx, q, rc, map);
          if (rc == -1) break;
        }
        close(modbus_get_socket(ctx));
      }
      modbus_mapping_free(map);
      modbus_free(ctx);
      close(s);
    });
    while (listening.load() < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~libmodbusserver() {
    stop.store(true);
    // A last connection lets the accept return.
    hubrun::Accepts(port);
    if (t.joinable()) t.join();
  }
};

void BM_ModbusRead10(benchmark::State& state) {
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
      double c0 = hubrun::CpuNs(h.pid());
      double a = ModbusRun(h.port(), 1, &why);
      double c1 = hubrun::CpuNs(h.pid());
      double l0 = hubrun::ThreadCpuNs(lib.tid.load());
      double b = a > 0 ? ModbusRun(lib.port, 1, &why) : -1;
      double l1 = hubrun::ThreadCpuNs(lib.tid.load());
      if (a <= 0 || b <= 0) {
        state.SkipWithError(((a <= 0 ? "hub: " : "libmodbus: ") + why).c_str());
        return;
      }
      ours.push_back(a);
      theirs.push_back(b);
      ratio.push_back(a / b);
      ourcpu.push_back((c1 - c0) / 1000 / kRoundTrips);
      theircpu.push_back((l1 - l0) / 1000 / kRoundTrips);
      fprintf(stderr, "modbus run %d: ours %.0f/s, libmodbus %.0f/s, ratio %.2f\n", i + 1, a, b, a / b);
    }
  }
  state.counters["ours_rps"] = Median(ours);
  state.counters["libmodbus_rps"] = Median(theirs);
  state.counters["ratio_min"] = *std::min_element(ratio.begin(), ratio.end());
  state.counters["ratio_median"] = Median(ratio);
  state.counters["ours_cpu_us_per_req"] = Median(ourcpu);
  state.counters["libmodbus_cpu_us_per_req"] = Median(theircpu);
}
BENCHMARK(BM_ModbusRead10)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
