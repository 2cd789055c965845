// Feeds arbitrary bytes to the frame reader, once as one frame and once as a
// link's byte stream cut into reads of varying size. A frame the check lets
// through must come out as a message that frames again soundly.
#include <cstdlib>
#include <cstring>

#include "modules/appctx.h"
#include "modules/host.h"
#include "modules/messenger/messenger_link.h"
#include "runtime/cal.h"

namespace {

messenger g_m;
hostthread g_host;
appclock g_clock;
u32 g_sink;

const u8* g_data;
size_t g_size, g_pos;
u32 g_step;

i32 fuzz_read(u64, void* buf, u32 n) {
  if (g_pos >= g_size) return -2;
  size_t take = g_size - g_pos;
  if (take > n) take = n;
  if (take > g_step) take = g_step;
  memcpy(buf, g_data + g_pos, take);
  g_pos += take;
  return static_cast<i32>(take);
}
i32 fuzz_write(u64, const void*, u32 n) { return static_cast<i32>(n); }
const linkio kIo = {fuzz_read, fuzz_write, "socketrec"};

void setup() {
  app_init(&g_app);
  g_app.pid = 1;
  g_app.computer = const_cast<char*>("PC");
  g_app.progname = const_cast<char*>("prog");
  cal_init(&g_clock);
  g_host.mem = &g_app.mem;
  g_host.clock = &g_clock;
  messenger_init(&g_m, &g_host);
  g_sink = messenger_addreceiver(&g_m, &g_host, "sink");
}

void drain() {
  while (message* msg = messenger_getmessage(&g_m, &g_host, g_sink)) {
    u32 len = 0;
    u8* f = messenger_frame(&g_m, msg, &len);
    if (f != nullptr && messenger_framecheck(f, len) != nullptr) abort();
    if (f != nullptr) memory_tfree(g_m.mem, f);
  }
  // Commands to "host" wait for a messenger pass that never comes here.
  while (messenger_getmessage(&g_m, &g_host, 1) != nullptr) {
  }
  messenger_expireheld(&g_m, ~0ull);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  static bool made = (setup(), true);
  (void)made;
  if (size > (1u << 20)) return 0;

  // An exact copy, so that a read past the frame is caught.
  u8* exact = static_cast<u8*>(malloc(size ? size : 1));
  if (size) memcpy(exact, data, size);
  bool sound = size >= FRAME_MIN && messenger_framecheck(exact, static_cast<u32>(size)) == nullptr;
  if (messenger_framemessage(&g_m, exact, static_cast<u32>(size), 0, 1) != sound) abort();
  free(exact);
  drain();

  hostlink l{};
  l.id = 5;
  g_data = data;
  g_size = size;
  g_pos = 0;
  g_step = size ? 1 + data[size - 1] * 7u : 1;
  messenger_framestream(&g_m, &l, &kIo);
  if (l.kept != nullptr) memory_free(g_m.mem, l.kept);
  drain();
  return 0;
}
