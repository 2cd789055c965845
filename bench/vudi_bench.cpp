// The GUI runtime, side by side with the peers a developer would pick:
// 200 moving 64x64 sprites with per-pixel alpha over a 1280x720 background,
// one set() per sprite per frame, against python3-pygame (SDL2 software
// blits, dummy video driver) doing the same; the same frames with the
// compositor left out (the runtime's own share: VM, dispatch, command
// words); a memcpy of the bytes a frame must read and write (the physical
// limit); and 10^6 host calls o.setpixel(x, y, c) against Lua 5.4 calling
// a registered C function with three arguments.
//
// A figure counts once the output is checked: the first frame of ours
// against pygame's first frame of the same scene drawn over our background
// (mean and largest pixel difference printed; beyond the two blends'
// rounding it fails), and the pixels the setpixel loops set. Ours and the
// peer run in turns, blocks of frames or of calls, each side in CPU time
// (pygame's in its own process's, which serves frames on request), so that
// both are counted on one clock and a neighbour falls on both alike.
#include <benchmark/benchmark.h>
#include <lua5.4/lauxlib.h>
#include <lua5.4/lua.h>
#include <lua5.4/lualib.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "benchcheck.h"
#include "runtime/rtctx.h"
#include "vudibench.h"

namespace {

constexpr u32 SPRITES = 200, W = 1280, H = 720, S = 64;
constexpr u32 kBlock = 10;  // frames of each side in a turn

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

// Without arguments pygame serves frames: each line on its input asks for n
// frames, answered with the CPU seconds they took. With two files it draws
// one frame over ours's background into the second file (the check).
const char* PYGAME = R"(
import os, sys, time
os.environ["SDL_VIDEODRIVER"] = "dummy"
os.environ["PYGAME_HIDE_SUPPORT_PROMPT"] = "1"
import pygame
pygame.display.init()
screen = pygame.display.set_mode((1280, 720))
bg = pygame.Surface((1280, 720)).convert()
bg.fill((0x20, 0x40, 0x60))
if len(sys.argv) > 2:
    with open(sys.argv[1], "rb") as f:
        bg = pygame.image.frombuffer(f.read(), (1280, 720), "RGB").convert()
spr = pygame.Surface((64, 64), pygame.SRCALPHA)
spr.fill((0xFF, 0x80, 0x00, 0x80))
spr.fill((0x20, 0x80, 0xFF, 0xFF), (16, 16, 32, 32))
f = 0
def frame():
    global f
    screen.blit(bg, (0, 0))
    for i in range(200):
        screen.blit(spr, ((i * 37 + f * 3) % 1216, (i * 53 + f * 2) % 656))
    f += 1
if len(sys.argv) > 2:
    frame()
    with open(sys.argv[2], "wb") as out:
        out.write(pygame.image.tostring(screen, "RGB"))
    sys.exit(0)
for line in sys.stdin:
    n = int(line)
    t = time.process_time()
    for k in range(n):
        frame()
    print(time.process_time() - t, flush=True)
)";

const char* PYGAMESCRIPT = "/tmp/vudi_bench_pygame.py";

bool writepygame() {
  FILE* f = std::fopen(PYGAMESCRIPT, "w");
  if (f == nullptr) return false;
  std::fputs(PYGAME, f);
  std::fclose(f);
  return true;
}

// Our first frame beside pygame's first frame of the same sprites over our
// background; "" when they agree within the two blends' rounding (or pygame
// is missing: nothing to compare with).
std::string checksprites(vudibench_runtime& r, benchmark::State& st) {
  const image* bg = nullptr;
  for (i32 i = 0; i < r.rt->highmark && bg == nullptr; i++) {
    const rtgrobject* o = rtgrproc_object(r.rt, i);
    const image* im = o != nullptr && o->type == RTGRT_IMAGE ? static_cast<const image*>(o->payload) : nullptr;
    if (im != nullptr && im->width == W && im->height == H && im->pixels != nullptr) bg = im;
  }
  if (bg == nullptr) return "the script's background is missing";
  r.frame();
  image* frame = &r.rt->window.frame;
  rtgrproc_renderto(r.rt, frame);
  if (frame->pixels == nullptr || frame->width != W || frame->height != H) return "no frame";
  const std::string bgfile = "/tmp/vudi_bench_bg.rgb", outfile = "/tmp/vudi_bench_pygame.rgb";
  FILE* f = std::fopen(bgfile.c_str(), "wb");
  if (f == nullptr || !writepygame()) return "cannot write the pygame files";
  for (u32 y = 0; y < H; y++)
    for (u32 x = 0; x < W; x++) {
      const u32 p = image_getpixel(bg, i32(x), i32(y));
      const u8 rgb[3] = {u8(p >> 16), u8(p >> 8), u8(p)};
      std::fwrite(rgb, 1, 3, f);
    }
  std::fclose(f);
  const int rc = std::system(
      ("/usr/bin/python3 " + std::string(PYGAMESCRIPT) + " " + bgfile + " " + outfile + " >/dev/null 2>&1").c_str());
  std::vector<u8> rgb(size_t(W) * H * 3);
  FILE* g = rc == 0 ? std::fopen(outfile.c_str(), "rb") : nullptr;
  const bool read = g != nullptr && std::fread(rgb.data(), 1, rgb.size(), g) == rgb.size();
  if (g != nullptr) std::fclose(g);
  std::remove(bgfile.c_str());
  std::remove(outfile.c_str());
  if (!read) return "";
  std::vector<u32> ours(size_t(W) * H), theirs(ours.size());
  for (u32 y = 0; y < H; y++)
    for (u32 x = 0; x < W; x++) {
      const size_t i = size_t(y) * W + x;
      ours[i] = image_getpixel(frame, i32(x), i32(y));
      theirs[i] = u32(rgb[3 * i]) << 16 | u32(rgb[3 * i + 1]) << 8 | rgb[3 * i + 2];
    }
  const benchdiff d = bench_diff(ours.data(), theirs.data(), ours.size());
  st.counters["diff_mean"] = d.mean;
  st.counters["diff_max"] = d.max;
  // Each side weighs a half-transparent sprite in its own rounding, up to 2
  // apart, and a few sprites overlap.
  return d.max <= 6 ? "" : "our frame is not pygame's: " + bench_difftext(d);
}

// Blocks of frames of ours and of pygame's in turns, both in CPU time (this
// thread's, pygame's process's): fps counts frames per CPU second of each.
void sprites_against_pygame(benchmark::State& st) {
  {
    vudibench_runtime r(SPRITESCRIPT);
    const std::string bad = checksprites(r, st);
    if (!bad.empty()) return st.SkipWithError(bad.c_str());
  }
  if (!writepygame()) return st.SkipWithError("cannot write the pygame script");
  benchchild pygame("exec /usr/bin/python3 " + std::string(PYGAMESCRIPT) + " 2>/dev/null");
  if (pygame.run(kBlock) < 0) return st.SkipWithError("python3-pygame is not installed");
  vudibench_runtime r(SPRITESCRIPT);
  auto frame = [&] {
    r.frame();
    rtgrproc_renderto(r.rt, r.rt->window.frame.pixels != nullptr ? &r.rt->window.frame : nullptr);
  };
  for (u32 i = 0; i < kBlock; i++) frame();
  bench_turns(
      st, kBlock, [&] { return bench_block(kBlock, frame); }, [&] { return pygame.run(kBlock); }, false);
  st.counters["ours_fps"] = 1 / st.counters["ours_s"];
  st.counters["pygame_fps"] = 1 / st.counters["peer_s"];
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

u32 g_pixels[256 * 256];

int luasetpixel(lua_State* L) {
  lua_Integer x = luaL_checkinteger(L, 1), y = luaL_checkinteger(L, 2), c = luaL_checkinteger(L, 3);
  if (x >= 0 && x < 256 && y >= 0 && y < 256) g_pixels[y * 256 + x] = static_cast<u32>(c);
  return 0;
}

// 10^6 host calls of each, in turns; calls_per_s of each from its CPU time.
void setpixel_against_lua(benchmark::State& st) {
  vudibench_runtime r(SETPIXELS);
  const image* o = nullptr;
  for (i32 i = 0; i < r.rt->highmark && o == nullptr; i++) {
    const rtgrobject* obj = rtgrproc_object(r.rt, i);
    if (obj != nullptr && obj->type == RTGRT_IMAGE && obj->payload != nullptr)
      o = static_cast<const image*>(obj->payload);
  }
  for (i32 x = 0; o != nullptr && x < 256; x++)
    if ((image_getpixel(o, x, 100) & 0xFFFFFF) != 0xFF || (image_getpixel(o, x, 99) & 0xFFFFFF) == 0xFF) o = nullptr;
  if (o == nullptr) return st.SkipWithError("the script's row 100 is not the pixels it set");
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  lua_register(L, "setpixel", luasetpixel);
  if (luaL_loadstring(L, "for i = 0, 999999 do setpixel(i & 255, 100, 0xFF) end") != LUA_OK) abort();
  lua_pushvalue(L, -1);
  lua_call(L, 0, 0);
  for (u32 x = 0; x < 256; x++)
    if (g_pixels[100 * 256 + x] != 0xFF || g_pixels[99 * 256 + x] != 0) {
      lua_close(L);
      return st.SkipWithError("Lua's row 100 is not the pixels it set");
    }
  bench_pair(
      st, 1, [&] { rtgrproc_start(r.rt, 0); },
      [&] {
        lua_pushvalue(L, -1);
        lua_call(L, 0, 0);
      });
  lua_close(L);
  st.counters["ours_calls_per_s"] = 1e6 / st.counters["ours_s"];
  st.counters["lua_calls_per_s"] = 1e6 / st.counters["peer_s"];
}

}  // namespace

BENCHMARK(sprites_against_pygame)->MinTime(2)->Unit(benchmark::kMillisecond);
BENCHMARK(ours_sprites_nocompositor)->Unit(benchmark::kMillisecond);
BENCHMARK(memcpy_limit)->Unit(benchmark::kMillisecond);
BENCHMARK(setpixel_against_lua)->MinTime(2)->Unit(benchmark::kMillisecond);
