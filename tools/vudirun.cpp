// Developer tool: runs a GUI script program headless and writes its last
// frame as a picture.
//   vudirun [--frames=N] [--size=WxH] [--out=FILE.ppm] PROGRAM
// PROGRAM ending in ".sc" is compiled after the prelude (strict; its
// includes are read from its folder), any other is loaded as code words. N
// frames run (default 10) at the headless rate on a clock of the tool's own,
// fewer when the program asks to quit; the screen follows display.open()
// unless --size is given. The program reads the archive linked into the tool.
// Its printf output goes to standard output.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "image/image.h"
#include "runtime/cal.h"
#include "runtime/memory.h"
#include "runtime/rtctx.h"
#include "script/compiler/compiler.h"
#include "script/vudi/rtgrproc.h"
#include "storage/resources.h"

namespace {

u64 g_tick = 0;

void tooltime(u64* tick, u32* seconds) {
  if (tick != nullptr) *tick = g_tick;
  if (seconds != nullptr) *seconds = static_cast<u32>(g_tick / 1000);
}

int usage() {
  std::fprintf(stderr, "usage: vudirun [--frames=N] [--size=WxH] [--out=FILE.ppm] PROGRAM\n");
  return 2;
}

bool writeppm(const std::string& path, const image* im) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) return false;
  f << "P6\n" << im->width << " " << im->height << "\n255\n";
  std::string row;
  for (u32 y = 0; y < im->height; y++) {
    row.clear();
    for (u32 x = 0; x < im->width; x++) {
      u32 p = image_getpixel(im, static_cast<i32>(x), static_cast<i32>(y));
      row.push_back(static_cast<char>((p >> 16) & 0xFF));
      row.push_back(static_cast<char>((p >> 8) & 0xFF));
      row.push_back(static_cast<char>(p & 0xFF));
    }
    f.write(row.data(), static_cast<std::streamsize>(row.size()));
  }
  return f.good();
}

}  // namespace

int main(int argc, char** argv) {
  u32 frames = 10, width = 0, height = 0;
  std::string out, program;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a.rfind("--frames=", 0) == 0) {
      frames = static_cast<u32>(std::strtoul(a.c_str() + 9, nullptr, 10));
    } else if (a.rfind("--size=", 0) == 0) {
      if (std::sscanf(a.c_str() + 7, "%ux%u", &width, &height) != 2 || width == 0 || height == 0) return usage();
    } else if (a.rfind("--out=", 0) == 0) {
      out = a.substr(6);
    } else if (!a.empty() && a[0] == '-') {
      return usage();
    } else if (program.empty()) {
      program = a;
    } else {
      return usage();
    }
  }
  if (program.empty()) return usage();
  std::ifstream f(program, std::ios::binary);
  if (!f) {
    std::fprintf(stderr, "vudirun: cannot read %s\n", program.c_str());
    return 1;
  }
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  os_settimesource(tooltime);
  rt_init();
  appclock clock{};
  cal_init(&clock);
  memory mem;
  memory_create(&mem);
  rtgrproc* rt = new rtgrproc();
  rtgrproc_init(rt, nullptr, nullptr, nullptr, nullptr, &mem, &clock, "vudirun");
  rtgrproc_setheadless(rt, width, height);
  // The program's own archive: images, texts and fonts as the hosts give them.
  resources res;
  resources_init(&res, &mem);
  rt->res = &res;
  bool source = program.size() > 3 && program.compare(program.size() - 3, 3, ".sc") == 0;
  bool ok;
  if (source) {
    if (bytes.find('\0') != std::string::npos) {
      std::fprintf(stderr, "vudirun: %s holds a NUL byte\n", program.c_str());
      return 1;
    }
    // Its includes are read beside it, as scriptc reads them.
    size_t slash = program.rfind('/');
    std::string dir = slash == std::string::npos ? "." : program.substr(0, slash == 0 ? 1 : slash);
    ok = vx3pl_setstrict(&rt->program, true) && vx3pl_setincludedir(&rt->program, dir.c_str()) &&
         vx3pl_setsourcename(&rt->program, program.c_str(), "prelude") && rtgrproc_compile(rt, bytes.c_str()) == 1;
  } else {
    ok = rtgrproc_loadprogram(rt, bytes.data(), static_cast<u32>(bytes.size())) != 0;
  }
  if (!ok) {
    std::fprintf(stderr, "vudirun: %s does not run\n", program.c_str());
    return 1;
  }
  rtgrproc_start(rt, 0);
  for (u32 guard = 0; rt->frame < frames && !rt_quitting() && guard < frames * 20 + 100; guard++) {
    rtgrproc_cycle(rt);
    g_tick++;
  }
  int status = 0;
  if (!out.empty()) {
    if (rt->window.frame.pixels == nullptr) {
      std::fprintf(stderr, "vudirun: the program opened no display\n");
      status = 1;
    } else {
      rtgrproc_renderto(rt, &rt->window.frame);
      if (!writeppm(out, &rt->window.frame)) {
        std::fprintf(stderr, "vudirun: cannot write %s\n", out.c_str());
        status = 1;
      }
    }
  }
  rtgrproc_free(rt);
  rtgrproc_destruct(rt);
  delete rt;
  resources_free(&res);
  memory_freemem(&mem);
  return status;
}
