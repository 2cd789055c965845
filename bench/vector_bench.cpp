// The filler against cairo (the yardstick a user would pick instead), side by
// side: a fixed scene of 1000 filled paths at 1920 x 1080, the same paths
// stroked at width 3 (mitre joins), and the mean and largest alpha error of
// both against the exact area for the first 50 paths, filled and stroked.
// Ours and cairo's run in turns on one clock (benchcheck.h).
// The points lie on the 1/16 pixel grid our lists hold, so both draw the
// same shapes.
#include <benchmark/benchmark.h>
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "benchcheck.h"
#include "graphics/vector.h"
#include "image/image.h"
#include "runtime/memory.h"
#include "runtime/os/os_system.h"

namespace {

constexpr u32 W = 1920, H = 1080;
typedef std::vector<std::pair<double, double>> poly;

std::vector<poly> scene(u32 count) {
  std::mt19937 rng(1000);
  std::uniform_real_distribution<double> pos(0, 1), size(10, 200);
  std::vector<poly> out;
  for (u32 i = 0; i < count; i++) {
    double cx = pos(rng) * W, cy = pos(rng) * H, r = size(rng) / 2;
    poly p;
    switch (i % 3) {
      case 0:
        for (int k = 0; k < 3; k++) p.push_back({cx + r * cos(k * 2.1 + i), cy + r * sin(k * 2.1 + i)});
        break;
      case 1:
        for (int k = 0; k < 10; k++) {
          double rr = k % 2 ? r * 0.4 : r, a = k * M_PI / 5;
          p.push_back({cx + rr * cos(a), cy + rr * sin(a)});
        }
        break;
      default:
        for (int k = 0; k < 64; k++) p.push_back({cx + r * cos(k * M_PI / 32), cy + r * sin(k * M_PI / 32)});
        break;
    }
    for (auto& q : p) q = {std::round(q.first * 16) / 16, std::round(q.second * 16) / 16};
    out.push_back(p);
  }
  return out;
}

void ourlist(vectorgraphic* v, const std::vector<poly>& s, bool stroke) {
  vector_dimension(v, W, H);
  if (stroke) {
    vector_nofill(v);
    vector_linewidth(v, 3);
  } else {
    vector_fill(v);
  }
  for (const poly& p : s) {
    for (size_t k = 0; k < p.size(); k++) {
      i32 x = static_cast<i32>(p[k].first * 65536), y = static_cast<i32>(p[k].second * 65536);
      if (k == 0)
        vector_beginpathfix(v, x, y);
      else
        vector_lineto(v, x, y);
    }
    vector_endpath(v);
  }
}

double area(const poly& p) {
  double a = 0;
  for (size_t k = 0; k < p.size(); k++) {
    auto& q = p[(k + 1) % p.size()];
    a += p[k].first * q.second - q.first * p[k].second;
  }
  return std::fabs(a / 2);
}

void cairopath(cairo_t* cr, const poly& p) {
  for (size_t k = 0; k < p.size(); k++) {
    if (k == 0)
      cairo_move_to(cr, p[k].first, p[k].second);
    else
      cairo_line_to(cr, p[k].first, p[k].second);
  }
  cairo_close_path(cr);
}

void cairodraw(cairo_t* cr, const poly& p, bool stroke) {
  cairopath(cr, p);
  if (stroke)
    cairo_stroke(cr);
  else
    cairo_fill(cr);
}

// The scene filled (or stroked) by ours and by cairo in turns, each onto its
// own picture, in this thread's CPU time (benchcheck.h: "ratio" is cairo's
// time over ours); paths/s and Mpx/s (the paths' area) of each.
void BM_FillAgainstCairo(benchmark::State& st) {
  const bool stroke = st.range(0) != 0;
  memory m;
  memory_create(&m);
  std::vector<poly> s = scene(1000);
  vectorgraphic v;
  vector_init(&v, &m);
  ourlist(&v, s, stroke);
  image im;
  image_init(&im, &m);
  image_create(&im, W, H, PIXFMT_8888, 0);
  double px = 0;
  for (const poly& p : s) px += area(p);
  // The picture of one pass over a clear image, as a checksum: a change made
  // for speed must leave it as it is.
  image_clear(&im, 0);
  vector_render(&v, &im);
  u64 sum = 14695981039346656037ull;
  for (u32 y = 0; y < H; y++)
    for (u32 x = 0; x < W; x++) sum = (sum ^ image_getpixel(&im, x, y)) * 1099511628211ull;
  char label[32];
  snprintf(label, sizeof label, "checksum %016llx", static_cast<unsigned long long>(sum));
  st.SetLabel(label);
  cairo_surface_t* surf = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, W, H);
  cairo_t* cr = cairo_create(surf);
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_MITER);
  cairo_set_miter_limit(cr, 1000);  // ours has no limit
  cairo_set_line_width(cr, 3);
  cairo_set_source_rgb(cr, 0, 1, 0);
  bench_pair(
      st, 1, [&] { vector_render(&v, &im); },
      [&] {
        for (const poly& p : s) cairodraw(cr, p, stroke);
        cairo_surface_flush(surf);
      });
  cairo_destroy(cr);
  cairo_surface_destroy(surf);
  image_free(&im);
  vector_reset(&v);
  memory_freemem(&m);
  st.counters["ours paths/s"] = 1000 / st.counters["ours_s"];
  st.counters["cairo paths/s"] = 1000 / st.counters["peer_s"];
  st.counters["ours Mpx/s"] = px / 1e6 / st.counters["ours_s"];
  st.counters["cairo Mpx/s"] = px / 1e6 / st.counters["peer_s"];
}

// Long paths of 100,000 points over the default 1000 x 1000 drawing, on the
// 1/16 pixel grid our lists hold, each a shape whose rows meet many edges:
// 0 the zigzag (every edge from row 100 to row 900, sweeping across and back
// by 1/16 pixel a point, so the sweeps cross each other), 1 a filled chart
// (x rising from 2 to 998, y alternating between 50 and 950, closed along
// the bottom), 2 a star of 100,000 spikes, 3 a random walk, 4 a scribble of
// uniform random points.
const char* const longnames[] = {"zigzag", "chart", "star", "walk", "scribble"};

poly longpath(int family) {
  poly p;
  std::mt19937 rng(48);
  std::uniform_real_distribution<double> unit(0, 1);
  const int n = 100000;
  switch (family) {
    case 0:
      for (int i = 0; i < n; i++) {
        const int k = i % 32000;
        p.push_back({(k < 16000 ? k : 31999 - k) / 16.0, i % 2 ? 900.0 : 100.0});
      }
      break;
    case 1:
      for (int i = 0; i < n; i++) p.push_back({2 + 996.0 * i / (n - 1), i % 2 ? 950.0 : 50.0});
      p.push_back({998, 990});
      p.push_back({2, 990});
      break;
    case 2:
      for (int i = 0; i < 2 * n; i++) {
        const double a = M_PI * i / n, r = i % 2 ? 196 : 490;
        p.push_back({500 + r * std::cos(a), 500 + r * std::sin(a)});
      }
      break;
    case 3: {
      double x = 500, y = 500;
      for (int i = 0; i < n; i++) {
        x = std::clamp(x + 20 * unit(rng) - 10, 0.0, 1000.0);
        y = std::clamp(y + 20 * unit(rng) - 10, 0.0, 1000.0);
        p.push_back({x, y});
      }
      break;
    }
    default:
      for (int i = 0; i < n; i++) p.push_back({1000 * unit(rng), 1000 * unit(rng)});
      break;
  }
  for (auto& q : p) q = {std::round(q.first * 16) / 16, std::round(q.second * 16) / 16};
  return p;
}

// Adds the exact coverage of pixel row `row` (pixels 0 .. w - 1) of a set of
// closed polygons under the non-zero rule, exact in x, on `lines` lines per
// pixel, to out.
void exactrow(const std::vector<poly>& ps, int row, int lines, int w, double* out) {
  std::vector<std::pair<double, int>> xs;
  for (int k = 0; k < lines; k++) {
    const double y = row + (k + 0.5) / lines;
    xs.clear();
    for (const poly& p : ps)
      for (size_t i = 0; i < p.size(); i++) {
        const auto &s = p[i], &e = p[(i + 1) % p.size()];
        if ((s.second <= y && y < e.second) || (e.second <= y && y < s.second))
          xs.push_back(
              {s.first + (y - s.second) * (e.first - s.first) / (e.second - s.second), e.second > s.second ? 1 : -1});
      }
    std::sort(xs.begin(), xs.end());
    int wind = 0;
    for (size_t i = 0; i + 1 < xs.size(); i++) {
      wind += xs[i].second;
      const double l = std::max(0.0, xs[i].first), r = std::min<double>(w, xs[i + 1].first);
      if (wind == 0 || l >= r) continue;
      for (int x = static_cast<int>(l); x < w && x <= r; x++) {
        const double lo = std::max(l, static_cast<double>(x)), hi = std::min(r, x + 1.0);
        if (hi > lo) out[x] += (hi - lo) / lines;
      }
    }
  }
}

// The exact coverage of rows of a closed polygon (64 lines per pixel).
std::vector<double> exactrows(const poly& p, const std::vector<int>& rows, int w) {
  std::vector<double> a(rows.size() * w, 0);
  for (size_t r = 0; r < rows.size(); r++) exactrow({p}, rows[r], 64, w, a.data() + r * w);
  return a;
}

// Ours and cairo's in turn on the same core, in CPU time (ratio = cairo's
// time over ours: above 1 ours is faster). Ours reports the most memory its
// render took. Its picture must keep as close to the exact area as cairo's
// on sample rows (mean and largest alpha error printed beside cairo's)
// before the times count.
void BM_LongPath(benchmark::State& st) {
  memory m;
  memory_create(&m);
  const poly p = longpath(static_cast<int>(st.range(0)));
  st.SetLabel(longnames[st.range(0)]);
  vectorgraphic v;
  vector_init(&v, &m);
  vector_fill(&v);
  for (size_t k = 0; k < p.size(); k++) {
    i32 x = static_cast<i32>(std::lround(p[k].first * 65536)), y = static_cast<i32>(std::lround(p[k].second * 65536));
    if (k == 0)
      vector_beginpathfix(&v, x, y);
    else
      vector_lineto(&v, x, y);
  }
  vector_endpath(&v);
  image im;
  image_init(&im, &m);
  image_create(&im, 1000, 1000, PIXFMT_8888, 0);
  image_clear(&im, 0);
  const u32 before = memory_totalpages.load();
  memory_peakpages.store(before);
  vector_render(&v, &im);
  const double mb = (memory_peakpages.load() - before) * double(OS_PAGESIZE) / 1e6;
  cairo_surface_t* surf = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1000, 1000);
  cairo_t* cr = cairo_create(surf);
  auto theirs = [&] {
    cairopath(cr, p);
    cairo_fill(cr);
    cairo_surface_flush(surf);
  };
  theirs();
  const u8* cd = cairo_image_surface_get_data(surf);
  const std::vector<int> rows = {51, 120, 333, 499, 500, 677, 871, 949};
  const std::vector<double> want = exactrows(p, rows, 1000);
  double ourerr = 0, ourmax = 0, cairoerr = 0, cairomax = 0;
  for (size_t r = 0; r < rows.size(); r++)
    for (u32 x = 0; x < 1000; x++) {
      const double a = 255 * want[r * 1000 + x];
      const double o = std::fabs(double(image_getpixel(&im, x, rows[r]) >> 24) - a),
                   c = std::fabs(cd[rows[r] * cairo_image_surface_get_stride(surf) + 4 * x + 3] - a);
      ourerr += o;
      cairoerr += c;
      ourmax = std::max(ourmax, o);
      cairomax = std::max(cairomax, c);
    }
  const double n = 1000.0 * rows.size();
  // Slivers thinner than a 256th of a pixel are lost by both (the zigzag's
  // and the chart's ends): ours must be as close to the area as cairo's.
  if (ourerr / n > cairoerr / n + 0.5 || ourmax > std::max(cairomax, 32.0) + 16) {
    st.SkipWithError(("the picture is further off the exact area than cairo's: mean " + std::to_string(ourerr / n) +
                      ", largest " + std::to_string(ourmax))
                         .c_str());
  } else {
    bench_pair(
        st, 1, [&] { vector_render(&v, &im); }, theirs);
  }
  st.counters["MB"] = mb;
  st.counters["err_mean"] = ourerr / n;
  st.counters["err_max"] = ourmax;
  st.counters["cairo_err_mean"] = cairoerr / n;
  st.counters["cairo_err_max"] = cairomax;
  cairo_destroy(cr);
  cairo_surface_destroy(surf);
  image_free(&im);
  vector_reset(&v);
  memory_freemem(&m);
}

// Exact coverage of a set of closed polygons under the non-zero rule, exact
// in x, on 256 lines per pixel.
std::vector<double> exact(const std::vector<poly>& ps) {
  std::vector<double> a(W * H, 0);
  double top = 1e9, bot = -1e9;
  for (const poly& p : ps)
    for (auto& q : p) top = std::min(top, q.second), bot = std::max(bot, q.second);
  for (int row = std::max(0, static_cast<int>(top)); row <= std::min<int>(H - 1, static_cast<int>(bot)); row++)
    exactrow(ps, row, 256, W, a.data() + row * W);
  return a;
}

// A closed polygon stroked with mitre joins, as pieces of one turning
// sense: a rectangle along each edge and the wedge out to the mitre at each
// corner. Their union under the non-zero rule is the stroke.
std::vector<poly> strokepieces(const poly& p, double width) {
  const double h = width / 2;
  const size_t n = p.size();
  std::vector<poly> out;
  auto unit = [](std::pair<double, double> d) {
    double l = std::hypot(d.first, d.second);
    return std::pair<double, double>{d.first / l, d.second / l};
  };
  auto add = [&](poly q) {
    double a = 0;
    for (size_t k = 0; k < q.size(); k++) {
      auto& r = q[(k + 1) % q.size()];
      a += q[k].first * r.second - r.first * q[k].second;
    }
    if (std::fabs(a) < 1e-12) return;
    if (a < 0) std::reverse(q.begin(), q.end());
    out.push_back(q);
  };
  for (size_t i = 0; i < n; i++) {
    auto a = p[i], b = p[(i + 1) % n], c = p[(i + 2) % n];
    if (a == b) continue;
    auto d1 = unit({b.first - a.first, b.second - a.second});
    std::pair<double, double> n1{-d1.second * h, d1.first * h};
    add({{a.first + n1.first, a.second + n1.second},
         {b.first + n1.first, b.second + n1.second},
         {b.first - n1.first, b.second - n1.second},
         {a.first - n1.first, a.second - n1.second}});
    if (b == c) continue;
    auto d2 = unit({c.first - b.first, c.second - b.second});
    // The outer side of the corner at b: the normal the next edge turns from.
    std::pair<double, double> m1{-d1.second, d1.first}, m2{-d2.second, d2.first};
    if (m1.first * d2.first + m1.second * d2.second > 0) {
      m1 = {-m1.first, -m1.second};
      m2 = {-m2.first, -m2.second};
    }
    const double cosm = 1 + m1.first * m2.first + m1.second * m2.second;
    if (cosm < 1e-9) continue;
    add({b,
         {b.first + h * m1.first, b.second + h * m1.second},
         {b.first + h * (m1.first + m2.first) / cosm, b.second + h * (m1.second + m2.second) / cosm},
         {b.first + h * m2.first, b.second + h * m2.second}});
  }
  return out;
}

// Mean and largest |alpha - 255 area| over the pixels either touches, ours
// and cairo's, for the paths filled (0) or stroked at width 3 (1).
void BM_Quality(benchmark::State& st) {
  memory m;
  memory_create(&m);
  const bool stroke = st.range(0) != 0;
  std::vector<poly> s = scene(50);
  double ourerr = 0, cairoerr = 0, ourmax = 0, cairomax = 0, n = 0;
  for (auto _ : st) {
    ourerr = cairoerr = ourmax = cairomax = n = 0;
    for (const poly& p : s) {
      std::vector<double> a = exact(stroke ? strokepieces(p, 3) : std::vector<poly>{p});
      vectorgraphic v;
      vector_init(&v, &m);
      ourlist(&v, {p}, stroke);
      image im;
      image_init(&im, &m);
      image_create(&im, W, H, PIXFMT_8888, 0);
      image_clear(&im, 0);
      vector_render(&v, &im);
      cairo_surface_t* surf = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, W, H);
      cairo_t* cr = cairo_create(surf);
      cairo_set_line_join(cr, CAIRO_LINE_JOIN_MITER);
      cairo_set_miter_limit(cr, 1000);
      cairo_set_line_width(cr, 3);
      cairodraw(cr, p, stroke);
      cairo_surface_flush(surf);
      const u8* cd = cairo_image_surface_get_data(surf);
      int stride = cairo_image_surface_get_stride(surf);
      for (u32 y = 0; y < H; y++)
        for (u32 x = 0; x < W; x++) {
          u32 ours = image_getpixel(&im, x, y) >> 24, theirs = cd[y * stride + 4 * x + 3];
          double want = 255 * a[y * W + x];
          if (ours == 0 && theirs == 0 && want == 0) continue;
          ourerr += std::fabs(ours - want);
          cairoerr += std::fabs(theirs - want);
          ourmax = std::max(ourmax, std::fabs(ours - want));
          cairomax = std::max(cairomax, std::fabs(theirs - want));
          n++;
        }
      cairo_destroy(cr);
      cairo_surface_destroy(surf);
      image_free(&im);
      vector_reset(&v);
    }
  }
  st.counters["ours"] = ourerr / n;
  st.counters["ours_max"] = ourmax;
  st.counters["cairo"] = cairoerr / n;
  st.counters["cairo_max"] = cairomax;
  memory_freemem(&m);
}

}  // namespace

BENCHMARK(BM_FillAgainstCairo)->Arg(0)->Arg(1)->MinTime(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LongPath)->DenseRange(0, 3)->Iterations(3)->Unit(benchmark::kMillisecond);
// The scribble takes both sides a minute or more: once each.
BENCHMARK(BM_LongPath)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Quality)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
