// Text and documents side by side with what a user would pick instead:
// - a 50-page help document through markup_topdf against groff -ms -Tpdf on
//   the same text (run as a child; skipped when groff is missing), with a
//   memcpy of the PDF's size as the physical limit;
// - paragraphs printed in sans 16 into an 888 image against FreeType's
//   small-bitmap cache of the same DejaVu font at 16 pixels, drawing the same
//   glyphs with the same blend into the same image (ns per covered pixel as
//   a counter);
// - markup_calcrect of a help page.
// A figure counts once the output is checked: both PDFs hold the document's
// pages and text (pdfinfo's page count, pdftotext's count of the headings
// and of the bold words); our printed lines show the text FreeType's do
// (bench_textdiff: mean and largest pixel difference, and over 8 x 8 blocks);
// the help page has a height. Ours and the peer run in turns, on one kind
// of clock: this thread's CPU time, and the CPU time of groff's processes.
#include <benchmark/benchmark.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_CACHE_H
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "benchcheck.h"
#include "codecs/vx3img.h"
#include "graphics/font.h"
#include "graphics/markup.h"
#include "image/image.h"
#include "runtime/memory.h"
#include "runtime/str.h"
#include "storage/resources.h"

namespace {

memory* mem() {
  static memory m;
  static bool made = (memory_create(&m), true);
  (void)made;
  return &m;
}

const char* kWords[] = {"lamp",  "colour", "segment", "blink",   "the",    "window", "settings", "server",
                        "green", "yellow", "program", "Größe",   "device", "state",  "Übung",    "buzzer",
                        "mini",  "web",    "address", "command", "a",      "of",     "is",       "mode"};

// Paragraphs of help-like text; the same words for every reader.
std::vector<std::string> paragraphs(u32 n) {
  std::vector<std::string> out;
  u32 k = 7;
  for (u32 i = 0; i < n; i++) {
    std::string p;
    for (u32 w = 0; w < 40 + i % 30; w++) {
      k = k * 1103515245u + 12345u;
      p += kWords[(k >> 16) % (sizeof kWords / sizeof *kWords)];
      p += ' ';
    }
    out.push_back(p);
  }
  return out;
}

std::u16string widen(const std::string& s) {
  std::u16string w(s.size() + 1, 0);
  u32 n = str_utf8tow(s.c_str(), reinterpret_cast<u16*>(w.data()), u32(w.size()));
  w.resize(n);
  return w;
}

// About 50 A4 pages: headings, bold words, rules and one archive picture.
constexpr u32 kHelpParagraphs = 640;

std::u16string helpmarkup() {
  std::string m;
  const auto ps = paragraphs(kHelpParagraphs);
  for (u32 i = 0; i < ps.size(); i++) {
    if (i % 12 == 0) m += "<b>Chapter " + std::to_string(i / 12 + 1) + "</b><br><hr>";
    if (i == 1) m += "<img src=gui/logo.vx3>";
    m += ps[i].substr(0, 30) + "<b>important </b>" + ps[i].substr(30) + "<br>";
  }
  return widen(m);
}

std::string helproff() {
  std::string m;
  const auto ps = paragraphs(kHelpParagraphs);
  for (u32 i = 0; i < ps.size(); i++) {
    if (i % 12 == 0) m += ".SH\nChapter " + std::to_string(i / 12 + 1) + "\n.LP\n\\l'6i'\n";
    m += ".PP\n" + ps[i].substr(0, 30) + "\\fBimportant\\fP " + ps[i].substr(30) + "\n";
  }
  return m;
}

// An archive holding the help document's picture (gui/logo.vx3, 240 x 120,
// smooth colours), so that the PDF carries a real image object.
const std::vector<u8>& helparchive() {
  static std::vector<u8> archive;
  if (!archive.empty()) return archive;
  image im;
  image_init(&im, mem());
  image_create(&im, 240, 120, PIXFMT_888, 0);
  for (u32 y = 0; y < 120; y++)
    for (u32 x = 0; x < 240; x++) image_setpixel(&im, i32(x), i32(y), 0xFF000000u | x << 16 | (2 * y) << 8 | 90);
  u32 q = 0;
  const u32 type = vx3img_choosetype(im.fmt, im.cmpfmt, im.quality, &q);
  std::vector<u8> pic(vx3img_maxsize(type, im.width, im.height, im.datasize));
  vx3imgcodec codec;
  vx3img_init(&codec, mem());
  u32 piclen = 0;
  vx3img_savevx3(&codec, im.datasize, pic.data(), u32(pic.size()), &piclen, im.pixels, im.width, im.height, im.fmt,
                 im.cmpfmt, im.quality, im.palette, im.alpha);
  vx3img_free(&codec);
  image_free(&im);
  const resinput in = {"gui/logo.vx3", pic.data(), piclen};
  u32 len = 0;
  u8* a = resources_pack(mem(), &in, 1, &len);
  archive.assign(a, a + len);
  memory_free(mem(), a);
  return archive;
}

void usehelparchive(fontcache* c) {
  c->archive = helparchive().data();
  c->archivelen = u32(helparchive().size());
}

// "" when the PDF file holds the help document: every chapter heading and
// every bold word in its text, on as many pages as it says it has.
std::string checkpdf(const std::string& path, u32 pages) {
  auto run = [](const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
    return out;
  };
  auto count = [](const std::string& text, const std::string& word) {
    u32 n = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) n++;
    return n;
  };
  const std::string info = run("pdfinfo '" + path + "' 2>/dev/null");
  const size_t at = info.find("Pages:");
  if (at == std::string::npos) return "pdfinfo cannot read the PDF";
  const u32 got = u32(std::atoi(info.c_str() + at + 6));
  if (pages != 0 && got != pages) return "pdfinfo counts " + std::to_string(got) + " pages";
  const std::string text = run("pdftotext '" + path + "' - 2>/dev/null");
  const u32 chapters = (kHelpParagraphs + 11) / 12;
  if (count(text, "Chapter") != chapters || count(text, "important") != kHelpParagraphs)
    return "the PDF's text holds " + std::to_string(count(text, "Chapter")) + " headings and " +
           std::to_string(count(text, "important")) + " bold words";
  return "";
}

// The PDF of the help document: ours in this thread's CPU time and groff's
// in its processes' (the shell, groff, troff and gropdf), in turns, a round
// being ten of ours (the time of one given) and one of groff's. Both PDFs
// are checked first: ours before the timing, groff's of the first round
// before its time counts.
// pdfinfo's page count of a PDF file; 0 when it cannot read it.
u32 pdfpages(const std::string& path) {
  FILE* p = popen(("pdfinfo '" + path + "' 2>/dev/null | grep Pages:").c_str(), "r");
  char line[128] = {};
  const u32 n = p != nullptr && std::fgets(line, sizeof line, p) != nullptr ? u32(std::atoi(line + 6)) : 0;
  if (p != nullptr) pclose(p);
  return n;
}

void BM_HelpToPdf(benchmark::State& state) {
  char dir[] = "/tmp/textbench_XXXXXX";
  if (!mkdtemp(dir) || std::system("command -v groff >/dev/null 2>&1") != 0) {
    state.SkipWithError("groff is missing");
    return;
  }
  fontcache c;
  font_initcache(&c, mem());
  usehelparchive(&c);
  const std::u16string text = helpmarkup();
  const std::string src = std::string(dir) + "/help.ms", out = std::string(dir) + "/help.pdf";
  const std::string path = std::string(dir) + "/ours.pdf";
  u32 len = 0, pages = 0, groffpages = 0;
  std::string bad;
  {
    u8* pdf = markup_topdf(&c, reinterpret_cast<const u16*>(text.c_str()), 0, &len);
    FILE* f = pdf != nullptr ? std::fopen(path.c_str(), "wb") : nullptr;
    if (f != nullptr) {
      std::fwrite(pdf, 1, len, f);
      std::fclose(f);
    }
    const std::string s(pdf != nullptr ? reinterpret_cast<char*>(pdf) : "", pdf != nullptr ? len : 0);
    const size_t at = s.find("/Type /Pages\n/Count ");
    pages = at == std::string::npos ? 0 : u32(std::atoi(s.c_str() + at + 20));
    state.counters["images"] = s.find("/Subtype /Image") != std::string::npos;
    if (pdf != nullptr) memory_tfree(mem(), pdf);
    bad = f == nullptr ? "no PDF" : pages == 0 ? "the PDF has no pages" : checkpdf(path, pages);
    std::remove(path.c_str());
  }
  FILE* f = bad.empty() ? std::fopen(src.c_str(), "w") : nullptr;
  if (f != nullptr) {
    const std::string roff = helproff();
    std::fwrite(roff.data(), 1, roff.size(), f);
    std::fclose(f);
    const std::string cmd = "groff -ms -Tpdf '" + src + "' > '" + out + "' 2>/dev/null";
    bool checked = false;
    bench_turns(
        state, 1,
        [&] {
          const double t = bench_cputime();
          for (u32 i = 0; i < 10; i++) {
            u8* pdf = markup_topdf(&c, reinterpret_cast<const u16*>(text.c_str()), 0, &len);
            benchmark::DoNotOptimize(pdf);
            memory_tfree(mem(), pdf);
          }
          return (bench_cputime() - t) / 10;
        },
        [&] {
          const double t = bench_childcputime();
          if (std::system(cmd.c_str()) != 0) return -1.0;
          const double s = bench_childcputime() - t;
          if (!checked) {
            checked = true;
            if (const std::string groffbad = checkpdf(out, 0); !groffbad.empty()) {
              state.SkipWithError(("groff's " + groffbad).c_str());
              return -1.0;
            }
            groffpages = pdfpages(out);
          }
          return s;
        },
        false);
    std::remove(src.c_str());
    std::remove(out.c_str());
  }
  rmdir(dir);
  font_freecache(&c);
  if (!bad.empty()) return state.SkipWithError(bad.c_str());
  if (state.error_occurred()) return;
  state.counters["pages"] = pages;
  state.counters["bytes"] = len;
  state.counters["groff_pages"] = groffpages;
  state.counters["ours pages/s"] = pages / state.counters["ours_s"];
  state.counters["groff pages/s"] = groffpages / state.counters["peer_s"];
}
BENCHMARK(BM_HelpToPdf)->Unit(benchmark::kMillisecond)->Iterations(6);

void BM_HelpPdfMemcpy(benchmark::State& state) {
  fontcache c;
  font_initcache(&c, mem());
  usehelparchive(&c);
  const std::u16string text = helpmarkup();
  u32 len = 0;
  u8* pdf = markup_topdf(&c, reinterpret_cast<const u16*>(text.c_str()), 0, &len);
  std::vector<u8> dst(len);
  for (auto _ : state) {
    std::memcpy(dst.data(), pdf, len);
    benchmark::DoNotOptimize(dst.data());
  }
  memory_tfree(mem(), pdf);
  font_freecache(&c);
  state.SetBytesProcessed(static_cast<i64>(state.iterations()) * len);
}
BENCHMARK(BM_HelpPdfMemcpy);

// ---- glyphs ---------------------------------------------------------------
constexpr u32 kLines = 40;

struct textscene {
  image im;
  std::vector<std::u16string> lines;
  u32 glyphs = 0;
  textscene() {
    image_init(&im, mem());
    image_create(&im, 1200, 800, PIXFMT_888, 0);
    image_clear(&im, 0xFFFFFFFFu);
    for (const std::string& p : paragraphs(kLines)) {
      lines.push_back(widen(p.substr(0, 140)));
      for (char16_t ch : lines.back()) glyphs += ch != u' ';
    }
  }
  ~textscene() { image_free(&im); }
};

FT_Error facerequester(FTC_FaceID, FT_Library lib, FT_Pointer, FT_Face* face) {
  return FT_New_Face(lib, "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 0, face);
}

// FreeType's small-bitmap cache of DejaVu Sans at 16 pixels, the scene's
// glyphs held in it, drawing with our blend (our contrast table).
struct ftprinter {
  FT_Library lib{};
  FTC_Manager manager{};
  FTC_SBitCache sbits{};
  FTC_CMapCache cmaps{};
  FTC_ImageTypeRec type{};
  std::vector<FTC_Node> held;  // so that none is flushed between lookups
  fontcache c{};
  bool ok = false;
  explicit ftprinter(const textscene& s) {
    font_initcache(&c, mem());
    if (FT_Init_FreeType(&lib) || FTC_Manager_New(lib, 1, 1, 1 << 22, facerequester, nullptr, &manager) ||
        FTC_SBitCache_New(manager, &sbits) || FTC_CMapCache_New(manager, &cmaps))
      return;
    type.face_id = reinterpret_cast<FTC_FaceID>(1);
    type.width = 0;
    type.height = 16;
    type.flags = FT_LOAD_DEFAULT | FT_LOAD_RENDER;
    for (const auto& l : s.lines)
      for (char16_t ch : l) {
        FTC_SBit sb;
        FTC_Node node = nullptr;
        if (!FTC_SBitCache_Lookup(sbits, &type, FTC_CMapCache_Lookup(cmaps, type.face_id, -1, ch), &sb, &node))
          held.push_back(node);
      }
    ok = true;
  }
  ~ftprinter() {
    font_freecache(&c);
    for (FTC_Node n : held) FTC_Node_Unref(n, manager);
    if (manager != nullptr) FTC_Manager_Done(manager);
    if (lib != nullptr) FT_Done_FreeType(lib);
  }
  // The scene's lines into im; covered counts the pixels a glyph reaches.
  void draw(const textscene& s, image* im, u64* covered) {
    u32* pix = image_pix32(im);
    for (u32 i = 0; i < s.lines.size(); i++) {
      i32 x = 4;
      const i32 y = 18 + 19 * i32(i);
      for (char16_t ch : s.lines[i]) {
        const FT_UInt gi = FTC_CMapCache_Lookup(cmaps, type.face_id, -1, ch);
        FTC_SBit sb;
        if (FTC_SBitCache_Lookup(sbits, &type, gi, &sb, nullptr)) continue;
        for (i32 r = 0; r < sb->height; r++) {
          const i32 py = y - sb->top + r;
          if (py < 0 || py >= i32(im->height)) continue;
          for (i32 q = 0; q < sb->width; q++) {
            const i32 px = x + sb->left + q;
            if (px < 0 || px >= i32(im->width)) continue;
            const u32 t = c.contrast[sb->buffer[r * sb->pitch + q]];
            if (t == 0) continue;
            if (covered != nullptr) (*covered)++;
            if (t == 255)
              pix[u32(py) * im->width + u32(px)] = 0xFF202020u;
            else
              image_setpixelalpha(im, px, py, 0xFF202020u, t);
          }
        }
        x += sb->xadvance;
      }
    }
  }
};

void printours(fontcache* c, const textscene& s, image* im) {
  for (u32 i = 0; i < s.lines.size(); i++)
    textrender_print(c, im, 4, 18 + 19 * i32(i), 0xFF202020u, reinterpret_cast<const u16*>(s.lines[i].c_str()));
}

// One pass of ours and one of FreeType's, each on a white page, compared as
// two rasterisers' pictures of the same text (bench_textdiff); "" when ours
// shows FreeType's text. Made once, reported by both benchmarks.
const std::string& glyphcheck(benchmark::State& state) {
  static benchtextdiff d;
  static const std::string bad = [] {
    fontcache c;
    font_initcache(&c, mem());
    font_loadfile(&c, "fnt/sans_16.vx3");
    textscene ours, theirs;
    printours(&c, ours, &ours.im);
    font_freecache(&c);
    ftprinter ft(theirs);
    if (!ft.ok) return std::string("freetype");
    ft.draw(theirs, &theirs.im, nullptr);
    const u32 w = ours.im.width, h = ours.im.height;
    d = bench_textdiff(image_pix32(&ours.im), image_pix32(&theirs.im), w, h, 0xFFFFFF);
    return d.same() ? std::string() : "our lines do not show FreeType's text: " + bench_textdifftext(d);
  }();
  state.counters["diff_mean"] = d.diff.mean;
  state.counters["diff_max"] = d.diff.max;
  state.counters["block_diff_mean"] = d.blockdiff;
  state.counters["block_ink_mean"] = d.ink;
  return bad;
}

// Ours and FreeType's in turns, each onto its own page, blocks of passes in
// this thread's CPU time; glyphs/s and ns per covered pixel of each.
void BM_PrintSans16AgainstFreeType(benchmark::State& state) {
  if (!glyphcheck(state).empty()) return state.SkipWithError(glyphcheck(state).c_str());
  fontcache c;
  font_initcache(&c, mem());
  font_loadfile(&c, "fnt/sans_16.vx3");
  textscene s, theirs;
  ftprinter ft(theirs);
  if (!ft.ok) {
    font_freecache(&c);
    return state.SkipWithError("freetype");
  }
  // Covered pixels of one pass: those a glyph's coverage reaches.
  u64 covered = 0, ftcovered = 0;
  for (const auto& l : s.lines)
    for (char16_t ch : l)
      if (const fontglyph* g = font_glyph(c.current, ch)) {
        const u8* b = reinterpret_cast<const u8*>(g) + g->bitmapoffset;
        for (i32 i = 0; i < g->width * g->height; i++) covered += c.contrast[b[i]] != 0;
      }
  ft.draw(theirs, &theirs.im, &ftcovered);
  bench_pair(
      state, 20, [&] { printours(&c, s, &s.im); }, [&] { ft.draw(theirs, &theirs.im, nullptr); });
  state.counters["ours glyphs/s"] = s.glyphs / state.counters["ours_s"];
  state.counters["freetype glyphs/s"] = theirs.glyphs / state.counters["peer_s"];
  state.counters["ours ns/covered px"] = state.counters["ours_s"] * 1e9 / double(covered);
  state.counters["freetype ns/covered px"] = state.counters["peer_s"] * 1e9 / double(ftcovered);
  font_freecache(&c);
}
BENCHMARK(BM_PrintSans16AgainstFreeType)->MinTime(2);

void BM_CalcRectHelpPage(benchmark::State& state) {
  fontcache c;
  font_initcache(&c, mem());
  font_setboldfont(&c, "fnt/sans_16_bold.vx3");
  font_setfont(&c, "fnt/sans_16.vx3");
  std::string m;
  u32 glyphs = 0;
  for (const std::string& p : paragraphs(12)) {
    m += "<b>Heading </b><br>" + p + "<br><hr>";
    for (char ch : p) glyphs += ch != ' ' && (ch & 0xC0) != 0x80;
  }
  const std::u16string text = widen(m);
  // Twelve paragraphs, headings and rules are taller than the 19-pixel
  // lines of their headings alone.
  const i32 height = markup_calcrect(&c, 560, reinterpret_cast<const u16*>(text.c_str()));
  if (height < 12 * 2 * 19) {
    font_freecache(&c);
    return state.SkipWithError(("the help page is " + std::to_string(height) + " pixels high").c_str());
  }
  state.counters["height"] = height;
  for (auto _ : state) benchmark::DoNotOptimize(markup_calcrect(&c, 560, reinterpret_cast<const u16*>(text.c_str())));
  state.counters["glyphs/s"] = benchmark::Counter(glyphs, benchmark::Counter::kIsIterationInvariantRate);
  font_freecache(&c);
}
BENCHMARK(BM_CalcRectHelpPage);

}  // namespace
