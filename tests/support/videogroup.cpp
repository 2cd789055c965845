/*
 * Builds key-frame groups in memory from generated pictures. For each frame, videogroup_build gets
 * three planes from make, turns them into quantised coefficients, subtracts the previous frame's
 * and has videogroup_frame serialise the result; videogroup_pack then joins the frames behind a
 * size table. Nothing is kept between calls: the previous coefficients live only in the build
 * loop.
 */
#include "support/videogroup.h"

#include <cmath>
#include <cstring>

#include "codecs/dct.h"
#include "codecs/vx3img.h"

videoplanes videogroup_planes(u32 w, u32 h, u32 t) {
  videoplanes p(3);
  for (u32 i = 0; i < 3; i++) {
    const u32 pw = i == 0 ? w : w / 2, ph = i == 0 ? h : h / 2;
    p[i].resize(size_t(pw) * ph);
    for (u32 y = 0; y < ph; y++)
      for (u32 x = 0; x < pw; x++)
        p[i][y * pw + x] = static_cast<u8>(128 + 100 * std::sin((x + 3.0 * t) * 0.2 + y * 0.13 + i));
  }
  return p;
}

std::vector<videocoefs> videogroup_coefs(u32 w, u32 h, u32 q, const videoplanes& planes) {
  std::vector<videocoefs> c(3);
  dctctx ctx;
  for (u32 i = 0; i < 3; i++) {
    const u32 pw = i == 0 ? w : w / 2, ph = i == 0 ? h : h / 2;
    c[i].resize(size_t(dct_blockcount(pw, ph)) * 64);
    dct_encodeplane(&ctx, planes[i].data(), pw, ph, c[i].data(), static_cast<i32>(8 * q), 1);
  }
  return c;
}

videobytes videogroup_frame(u32 w, u32 h, u32 q, const std::vector<videocoefs>& c) {
  videobytes f(32, 0);
  memcpy(f.data(), "vx3 \xCD\xEF", 6);
  vx3img_put16(f.data(), 6, 26);
  vx3img_put16(f.data(), 8, w);
  vx3img_put16(f.data(), 10, h);
  vx3img_put16(f.data(), 12, q);
  for (u32 i = 0; i < 3; i++) {
    videobytes s(c[i].size() * 2 + 1);
    s.resize(dct_encodeblocks(nullptr, c[i].data(), s.data(), static_cast<u32>(c[i].size() / 64), 0, nullptr));
    // Only the first two stream lengths are stored, at offsets 22 and 26; the third stream is
    // whatever remains of the frame.
    if (i < 2) vx3img_put32(f.data(), 22 + 4 * i, static_cast<u32>(s.size()));
    f.insert(f.end(), s.begin(), s.end());
  }
  return f;
}

videobytes videogroup_pack(const std::vector<videobytes>& frames) {
  // 128 bytes give room for 32 sizes of 4 bytes, so frames must not exceed 32. Entries beyond the
  // last frame stay zero.
  videobytes g(128, 0);
  for (size_t i = 0; i < frames.size(); i++) {
    vx3img_put32(g.data(), static_cast<u32>(4 * i), static_cast<u32>(frames[i].size()));
    g.insert(g.end(), frames[i].begin(), frames[i].end());
  }
  return g;
}

videobytes videogroup_build(u32 w, u32 h, u32 q, u32 n, const std::function<videoplanes(u32)>& make,
                            std::vector<std::vector<videocoefs>>* all) {
  std::vector<videobytes> frames;
  std::vector<videocoefs> prev;
  for (u32 t = 0; t < n; t++) {
    std::vector<videocoefs> c = videogroup_coefs(w, h, q, make(t));
    if (all != nullptr) all->push_back(c);
    // The subtraction works on a copy, because c must keep its absolute values as the next frame's
    // prev: 40 followed by 37 is coded as -3.
    std::vector<videocoefs> d = c;
    if (t > 0)
      for (u32 i = 0; i < 3; i++)
        for (size_t k = 0; k < d[i].size(); k++) d[i][k] = static_cast<i16>(c[i][k] - prev[i][k]);
    frames.push_back(videogroup_frame(w, h, q, d));
    prev = std::move(c);
  }
  return videogroup_pack(frames);
}

videobytes videogroup_make(u32 w, u32 h, u32 q, u32 n, std::vector<std::vector<videocoefs>>* all) {
  return videogroup_build(
      w, h, q, n, [&](u32 t) { return videogroup_planes(w, h, t); }, all);
}
