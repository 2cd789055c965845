// The GUI runtime's text and video objects, side by side with what a
// developer would pick instead.
//
// Text: a 60-line help page (two columns of 30 lines) drawn with
// textrenderer.printrect into an 800x600 image, one page per frame of a
// headless runtime, against python3-pil's ImageDraw.multiline_text drawing the
// same lines with the same TrueType file at the same pixel size. Our glyphs
// are rendered ahead of time into the archive's font; PIL rasterises as it
// goes. The runtime's figure includes clearing the image, as PIL's does.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "graphics/font.h"
#include "vudibench.h"

namespace {

// ---- text --------------------------------------------------------------------------------

constexpr u32 TEXTW = 800, TEXTH = 600, TEXTLINES = 60, TEXTPX = 12;
const char* TEXTFONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// The help page's lines: help-like sentences of 38 to 50 characters.
std::string helpline(u32 i) {
  static const char* words[] = {"lamp",   "colour",  "segment", "blink", "the",  "window", "settings", "server",
                                "green",  "yellow",  "program", "size",  "red",  "state",  "device",   "buzzer",
                                "mini",   "web",     "address", "mode",  "a",    "of",     "is",       "when",
                                "select", "command", "blue",    "white", "port", "phase",  "start",    "click"};
  std::string s = std::to_string(i + 1) + ".";
  u32 k = i * 2654435761u + 7;
  while (s.size() < 38 + i % 12) {
    k = k * 1103515245u + 12345u;
    const char* w = words[(k >> 16) % (sizeof words / sizeof *words)];
    if (s.size() + 1 + std::strlen(w) > 50) break;
    s += ' ';
    s += w;
  }
  return s;
}

// A column of lines as plain text (LF), or as script statements that build
// it as markup (one "br" a line; a source line holds at most 999 characters).
std::string column(u32 first) {
  std::string s;
  for (u32 i = first; i < first + TEXTLINES / 2; i++) s += helpline(i) + "\n";
  return s;
}
std::string markupcolumn(const char* var, u32 first) {
  std::string s = std::string(var) + " = \"\";\n";
  for (u32 i = first; i < first + TEXTLINES / 2; i++)
    s += "strcat(" + std::string(var) + ", \"" + helpline(i) + "<br>\");\n";
  return s;
}

std::string textscript() {
  return markupcolumn("col1", 0) + markupcolumn("col2", TEXTLINES / 2) +
         "display.open();\n"
         "object img;\n"
         "img.xs = " +
         std::to_string(TEXTW) +
         ";\n"
         "img.ys = " +
         std::to_string(TEXTH) +
         ";\n"
         "img.open();\n"
         "textrenderer r;\n"
         "r.setfont(\"fnt/sans_12.vx3\");\n"
         "callback page(code, a, b) {\n"
         "  getframeticks();\n"
         "  if (code == CB_FRAMETICK) {\n"
         "    img.clear(0x203040);\n"
         "    r.printrect(img, 10, 4, 380, 0xFFFFFF, col1);\n"
         "    r.printrect(img, 410, 4, 380, 0xFFFFFF, col2);\n"
         "  }\n"
         "}\n";
}

void ours_helppage(benchmark::State& st) {
  const std::string source = textscript();
  vudibench_runtime r(source.c_str());
  if (r.rt->fonts == nullptr || r.rt->fonts->current == nullptr) return st.SkipWithError("no archive font");
  for (auto _ : st) r.frame();
  st.counters["pages/s"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}

const char* PILTEXT = R"(
import sys, time
from PIL import Image, ImageDraw, ImageFont
font = ImageFont.truetype(sys.argv[1], int(sys.argv[2]))
cols = sys.stdin.read().split("\f")
n = int(sys.argv[3])
im = Image.new("RGB", (800, 600))
d = ImageDraw.Draw(im)
t = time.perf_counter()
for i in range(n):
    d.rectangle((0, 0, 799, 599), fill=(0x20, 0x30, 0x40))
    d.multiline_text((10, 4), cols[0], font=font, fill=(255, 255, 255), spacing=0)
    d.multiline_text((410, 4), cols[1], font=font, fill=(255, 255, 255), spacing=0)
print(n / (time.perf_counter() - t))
)";

void pil_helppage(benchmark::State& st) {
  const std::string script = "/tmp/vudi2_bench_pil.py", input = "/tmp/vudi2_bench_pil.txt";
  FILE* f = std::fopen(script.c_str(), "w");
  FILE* g = std::fopen(input.c_str(), "w");
  if (f == nullptr || g == nullptr) {
    if (f != nullptr) std::fclose(f);
    if (g != nullptr) std::fclose(g);
    return st.SkipWithError("cannot write the PIL script");
  }
  std::fputs(PILTEXT, f);
  std::fclose(f);
  std::fputs((column(0) + "\f" + column(TEXTLINES / 2)).c_str(), g);
  std::fclose(g);
  double pages = 0;
  for (auto _ : st) {
    std::string command = "/usr/bin/python3 " + script + " " + TEXTFONT + " " + std::to_string(TEXTPX) + " 200 < " +
                          input + " 2>/dev/null";
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr || std::fscanf(p, "%lf", &pages) != 1) {
      if (p != nullptr) pclose(p);
      return st.SkipWithError("python3-pil or the DejaVu font is not installed");
    }
    pclose(p);
  }
  st.counters["pages/s"] = pages;
}

}  // namespace

BENCHMARK(ours_helppage)->Unit(benchmark::kMicrosecond);
BENCHMARK(pil_helppage)->Unit(benchmark::kMillisecond)->Iterations(1);

// ---- video -------------------------------------------------------------------------------
