// The GUI runtime, side by side with the peers a developer would pick:
// 200 moving 64x64 sprites with per-pixel alpha over a 1280x720 background,
// one set() per sprite per frame, against python3-pygame (SDL2 software
// blits, dummy video driver) doing the same; the same frames with the
// compositor left out (the runtime's own share: VM, dispatch, command
// words); a memcpy of the bytes a frame must read and write (the physical
// limit); and 10^6 host calls o.setpixel(x, y, c) against Lua 5.4 calling
// a registered C function with three arguments.
#include <benchmark/benchmark.h>
#include <lua5.4/lauxlib.h>
#include <lua5.4/lua.h>
#include <lua5.4/lualib.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/rtctx.h"
#include "vudibench.h"

namespace {

constexpr u32 SPRITES = 200, W = 1280, H = 720, S = 64;

const char* SPRITESCRIPT = R"(
int i;
int f;
display.xs = 1280;
display.ys = 720;
display.open();
object bg;
bg.xs = 1280;
bg.ys = 720;
bg.z = 1;
bg.open();
bg.gradientrect(0x204060, 0x603020);
bg.set();
object spr[200];
for (i = 0; i < 200; i++) {
  spr[i].xs = 64;
  spr[i].ys = 64;
  spr[i].format = 8888;
  spr[i].z = 2;
  spr[i].open();
  spr[i].clear(0x80FF8000);
  spr[i].fillrect(16, 16, 32, 32, 0xFF2080FF);
}
callback tick(code, a, b) {
  getframeticks();
  if (code == CB_FRAMETICK) {
    for (i = 0; i < 200; i++) {
      spr[i].x = (i * 37 + f * 3) % 1216;
      spr[i].y = (i * 53 + f * 2) % 656;
      spr[i].set();
    }
    f++;
  }
}
)";

void ours_sprites(benchmark::State& st) {
  vudibench_runtime r(SPRITESCRIPT);
  for (auto _ : st) {
    r.frame();
    rtgrproc_renderto(r.rt, r.rt->window.frame.pixels != nullptr ? &r.rt->window.frame : nullptr);
  }
  st.counters["fps"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}

void ours_sprites_nocompositor(benchmark::State& st) {
  vudibench_runtime r(SPRITESCRIPT);
  for (auto _ : st) r.frame();
  st.counters["fps"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}

// What a frame must at least move: the background read and written, each
// sprite read and the pixels under it read and written.
void memcpy_limit(benchmark::State& st) {
  u64 bytes = u64{W} * H * 4 * 2 + u64{SPRITES} * S * S * 4 * 3;
  std::vector<u8> a(bytes / 2), b(bytes / 2);
  for (auto _ : st) {
    std::memcpy(b.data(), a.data(), a.size());
    benchmark::DoNotOptimize(b.data());
  }
  st.counters["fps"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}

const char* PYGAME = R"(
import os, sys, time
os.environ["SDL_VIDEODRIVER"] = "dummy"
os.environ["PYGAME_HIDE_SUPPORT_PROMPT"] = "1"
import pygame
pygame.display.init()
screen = pygame.display.set_mode((1280, 720))
bg = pygame.Surface((1280, 720)).convert()
bg.fill((0x20, 0x40, 0x60))
spr = pygame.Surface((64, 64), pygame.SRCALPHA)
spr.fill((0xFF, 0x80, 0x00, 0x80))
spr.fill((0x20, 0x80, 0xFF, 0xFF), (16, 16, 32, 32))
n = int(sys.argv[1])
t = time.perf_counter()
for f in range(n):
    screen.blit(bg, (0, 0))
    for i in range(200):
        screen.blit(spr, ((i * 37 + f * 3) % 1216, (i * 53 + f * 2) % 656))
print(n / (time.perf_counter() - t))
)";

void pygame_sprites(benchmark::State& st) {
  std::string path = "/tmp/vudi_bench_pygame.py";
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return st.SkipWithError("cannot write the pygame script");
  std::fputs(PYGAME, f);
  std::fclose(f);
  double fps = 0;
  for (auto _ : st) {
    FILE* p = popen(("/usr/bin/python3 " + path + " 200 2>/dev/null").c_str(), "r");
    if (p == nullptr || std::fscanf(p, "%lf", &fps) != 1) {
      if (p != nullptr) pclose(p);
      return st.SkipWithError("python3-pygame is not installed");
    }
    pclose(p);
  }
  st.counters["fps"] = fps;
}

const char* SETPIXELS = R"(
object o;
int i;
o.xs = 256;
o.ys = 256;
o.open();
for (i = 0; i < 1000000; i++) {
  o.setpixel(i & 255, 100, 0xFF);
}
)";

void ours_setpixel(benchmark::State& st) {
  vudibench_runtime r(SETPIXELS);
  for (auto _ : st) rtgrproc_start(r.rt, 0);
  st.counters["calls"] = benchmark::Counter(1e6, benchmark::Counter::kIsIterationInvariantRate);
}

u32 g_pixels[256 * 256];

int luasetpixel(lua_State* L) {
  lua_Integer x = luaL_checkinteger(L, 1), y = luaL_checkinteger(L, 2), c = luaL_checkinteger(L, 3);
  if (x >= 0 && x < 256 && y >= 0 && y < 256) g_pixels[y * 256 + x] = static_cast<u32>(c);
  return 0;
}

void lua_setpixel(benchmark::State& st) {
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  lua_register(L, "setpixel", luasetpixel);
  if (luaL_loadstring(L, "for i = 0, 999999 do setpixel(i & 255, 100, 0xFF) end") != LUA_OK) abort();
  for (auto _ : st) {
    lua_pushvalue(L, -1);
    lua_call(L, 0, 0);
  }
  lua_close(L);
  st.counters["calls"] = benchmark::Counter(1e6, benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

BENCHMARK(ours_sprites)->Unit(benchmark::kMillisecond);
BENCHMARK(pygame_sprites)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(ours_sprites_nocompositor)->Unit(benchmark::kMillisecond);
BENCHMARK(memcpy_limit)->Unit(benchmark::kMillisecond);
BENCHMARK(ours_setpixel)->Unit(benchmark::kMillisecond);
BENCHMARK(lua_setpixel)->Unit(benchmark::kMillisecond);
