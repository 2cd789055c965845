// The messenger's servers against the programs a user would pick instead,
// side by side in one run on loopback:
// - HTTP: wrk with kept connections on a small archive file, our server
//   against nginx (one worker) serving the same bytes from disk;
// - Modbus TCP: read-holding-registers round trips from one client, our
//   server against a libmodbus server.
// Each reports requests per second (and wrk's 99th percentile latency).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "modules/appctx.h"
#include "modules/messenger/messenger_modbus.h"
#include "modules/messenger/messenger_web.h"
#include "runtime/cal.h"
#include "storage/resources.h"

extern char** environ;

namespace {

u32 FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  socklen_t len = sizeof(sa);
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

// Our server in a thread of its own: a messenger that serves HTTP and
// Modbus on one port until stopped.
struct OurServer {
  std::atomic<bool> stop{false};
  std::atomic<bool> ready{false};
  u32 port = FreePort();
  std::thread t;
  void Start() {
    t = std::thread([this] {
      memory* mem = memory_new();
      appclock clock{};
      cal_init(&clock);
      hostthread host{};
      host.mem = mem;
      host.clock = &clock;
      messenger m{};
      messenger_init(&m, &host);
      messenger_addserver(&m, port, 0, 1);
      messenger_addwebroot(&m, "web", 0);
      messenger_modbus(&m)->enabled = 1;
      while (!stop.load()) {
        cal_getms(&clock);
        messenger_cycle(&m);
        ready.store(true);
        messenger_wait(&m, 10);
      }
      messenger_close(&m);
      messenger_free(&m);
      memory_freemem(mem);
    });
    while (!ready.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~OurServer() {
    stop.store(true);
    if (t.joinable()) t.join();
  }
};

std::string Run(std::vector<std::string> args) {
  std::string cmd;
  for (const std::string& a : args) cmd += "'" + a + "' ";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// wrk's requests per second and 99th percentile (ms).
void Wrk(benchmark::State& state, u32 port, const char* path) {
  std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  std::string out = Run({"wrk", "-t1", "-c32", "-d5s", "--latency", url});
  double rps = 0, p99 = 0;
  size_t at = out.find("Requests/sec:");
  if (at != std::string::npos) rps = atof(out.c_str() + at + 13);
  at = out.find("99%");
  if (at != std::string::npos) {
    p99 = atof(out.c_str() + at + 3);
    std::string unit = out.substr(at + 3, 16);
    if (unit.find("us") != std::string::npos) p99 /= 1000;
    if (unit.find("ms") == std::string::npos && unit.find("us") == std::string::npos) p99 *= 1000;
  }
  if (out.find("Non-2xx") != std::string::npos || out.find("Socket errors") != std::string::npos)
    state.SkipWithError(out.c_str());
  state.counters["requests_per_s"] = rps;
  state.counters["p99_ms"] = p99;
}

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

void BM_HttpOurs(benchmark::State& state) {
  app_init(&g_app);
  g_app.computer = const_cast<char*>("bench");
  OurServer s;
  s.Start();
  for (auto _ : state) Wrk(state, s.port, "/img/cancel.png");
}

void BM_HttpNginx(benchmark::State& state) {
  char dir[] = "/tmp/netbench_XXXXXX";
  if (mkdtemp(dir) == nullptr) return;
  chmod(dir, 0755);  // nginx's worker runs as another user when we are root
  std::string d = dir;
  std::string www = d + "/www/img";
  Run({"mkdir", "-p", www});
  std::ofstream(www + "/cancel.png", std::ios::binary) << ArchiveFile("web/img/cancel.png");
  u32 port = FreePort();
  std::ofstream(d + "/nginx.conf") << "worker_processes 1;\ndaemon off;\npid " << d << "/nginx.pid;\nerror_log " << d
                                   << "/error.log;\nevents { worker_connections 1024; }\nhttp {\n access_log off;\n"
                                   << " server { listen 127.0.0.1:" << port << "; root " << d << "/www; }\n}\n";
  pid_t pid = 0;
  std::string conf = d + "/nginx.conf";
  const char* argv[] = {"nginx", "-c", conf.c_str(), "-p", dir, nullptr};
  if (posix_spawnp(&pid, "nginx", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    state.SkipWithError("no nginx");
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (auto _ : state) Wrk(state, port, "/img/cancel.png");
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  Run({"rm", "-rf", d});
}

// Round trips of one client reading 10 holding registers.
void ModbusClient(benchmark::State& state, u32 port) {
  modbus_t* c = modbus_new_tcp("127.0.0.1", static_cast<int>(port));
  modbus_set_slave(c, 1);
  if (modbus_connect(c) != 0) {
    state.SkipWithError("no connection");
    modbus_free(c);
    return;
  }
  uint16_t regs[10];
  u64 n = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (modbus_read_registers(c, 0, 10, regs) != 10) {
      state.SkipWithError("read failed");
      break;
    }
    n++;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.counters["requests_per_s"] = secs > 0 ? static_cast<double>(n) / secs : 0;
  modbus_close(c);
  modbus_free(c);
}

void BM_ModbusOurs(benchmark::State& state) {
  app_init(&g_app);
  OurServer s;
  s.Start();
  ModbusClient(state, s.port);
}

void BM_ModbusLibmodbus(benchmark::State& state) {
  u32 port = FreePort();
  std::atomic<bool> stop{false};
  std::atomic<int> listening{-1};
  std::thread server([&] {
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", static_cast<int>(port));
    modbus_mapping_t* map = modbus_mapping_new(0, 0, 10240, 0);
    int s = modbus_tcp_listen(ctx, 1);
    listening.store(s);
    modbus_tcp_accept(ctx, &s);
    uint8_t q[MODBUS_TCP_MAX_ADU_LENGTH];
    while (!stop.load()) {
      int rc = modbus_receive(ctx, q);
      if (rc > 0) modbus_reply(ctx, q, rc, map);
      if (rc == -1) break;
    }
    modbus_mapping_free(map);
    modbus_close(ctx);
    modbus_free(ctx);
  });
  while (listening.load() < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ModbusClient(state, port);
  stop.store(true);
  server.join();
}

BENCHMARK(BM_HttpOurs)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_HttpNginx)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_ModbusOurs)->Iterations(20000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ModbusLibmodbus)->Iterations(20000)->Unit(benchmark::kMicrosecond);

}  // namespace
