// Video key-frame groups (built by the test support's group builder),
// decoded by key frame and delta steps, and damaged groups.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codecs/dct.h"
#include "codecs/vx3img.h"
#include "support/testutil.h"
#include "support/videogroup.h"

namespace {

using bytes = videobytes;
using coefs = videocoefs;

struct decoder {
  std::vector<coefs> c{3};
  std::vector<bytes> px{3}, flags{3};
  dctvideoframe f{};
  bool load(const bytes& g, u32 k, bool key) {
    if (!dct_videoframe(g.data(), static_cast<u32>(g.size()), k, &f)) return false;
    for (u32 i = 0; i < 3; i++) {
      c[i].resize(size_t(f.blocks[i]) * 64);
      px[i].resize(size_t(f.blocks[i]) * 64);
      flags[i].resize(f.blocks[i]);
    }
    i16* planes[3] = {c[0].data(), c[1].data(), c[2].data()};
    u8* fl[3] = {flags[0].data(), flags[1].data(), flags[2].data()};
    return dct_videodecode(&f, planes, fl, key);
  }
  void idct(bool changedonly) {
    for (u32 i = 0; i < 3; i++) {
      if (changedonly)
        dct_idctchangedblocks(c[i].data(), px[i].data(), f.q, f.blocks[i], flags[i].data());
      else
        dct_idctblocks(c[i].data(), px[i].data(), f.q, f.blocks[i]);
    }
  }
};

// The key frame gives the pixels that the type-26 plane decoder gives for the
// same coefficients.
TEST(Video, KeyFrameMatchesThePlaneDecoder) {
  const u32 w = 37, h = 22, q = 6;
  std::vector<std::vector<coefs>> all;
  const bytes g = videogroup_make(w, h, q, 1, &all);
  decoder d;
  ASSERT_TRUE(d.load(g, 0, true));
  EXPECT_EQ(d.f.width, w);
  EXPECT_EQ(d.f.q, q);
  d.idct(false);
  dctctx ctx;
  for (u32 i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    ASSERT_EQ(d.c[i], all[0][i]);
    const u32 pw = i == 0 ? w : w / 2, ph = i == 0 ? h : h / 2, bw = (pw + 7) / 8;
    bytes plane(size_t(pw) * ph);
    dct_decodeplane(&ctx, all[0][i].data(), pw, ph, plane.data(), q);
    for (u32 y = 0; y < ph; y++)
      for (u32 x = 0; x < pw; x++)
        ASSERT_EQ(d.px[i][((y / 8) * bw + x / 8) * 64 + (y % 8) * 8 + x % 8], plane[y * pw + x]) << x << "," << y;
  }
}

// Stepping delta by delta with the changed-block transform equals decoding
// the same frame from the key frame with the full transform.
TEST(Video, DeltaStepsEqualASeek) {
  const u32 w = 48, h = 32, q = 4;
  std::vector<std::vector<coefs>> all;
  const bytes g = videogroup_make(w, h, q, 6, &all);
  decoder step;
  ASSERT_TRUE(step.load(g, 0, true));
  step.idct(false);
  for (u32 k = 1; k < 6; k++) {
    SCOPED_TRACE(k);
    ASSERT_TRUE(step.load(g, k, false));
    step.idct(true);
    decoder seek;
    ASSERT_TRUE(seek.load(g, 0, true));
    for (u32 j = 1; j <= k; j++) ASSERT_TRUE(seek.load(g, j, false));
    seek.idct(false);
    for (u32 i = 0; i < 3; i++) {
      EXPECT_EQ(step.c[i], all[k][i]);
      EXPECT_EQ(step.px[i], seek.px[i]);
    }
  }
}

TEST(Video, BlockCases) {
  // 10 x 6: 2 x 1 luma blocks, one block per chroma plane.
  std::vector<coefs> c = videogroup_coefs(10, 6, 1, videogroup_planes(10, 6, 0));
  EXPECT_EQ(c[0].size(), 2u * 64);
  EXPECT_EQ(c[1].size(), 64u);
  // An end-of-block-only block: zeros in a key frame; flagged and left alone
  // in a delta, its pixels kept by the changed-block transform.
  const u8 eob[] = {0xBF};
  coefs blk(64, 5);
  ASSERT_EQ(dct_decodeblocks(blk.data(), eob, eob + 1, 1), eob + 1);
  EXPECT_EQ(blk, coefs(64, 0));
  blk.assign(64, 5);
  u8 flag = 9;
  ASSERT_EQ(dct_decodedeltablocks(blk.data(), eob, eob + 1, 1, &flag), eob + 1);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(blk, coefs(64, 5));
  u8 px[64];
  memset(px, 77, sizeof(px));
  dct_idctchangedblocks(blk.data(), px, 3, 1, &flag);
  EXPECT_EQ(px[0], 77);
  // DC only: d * q = 64 gives 8 everywhere, 2040 gives 255.
  for (auto [d, q, want] : {std::tuple<i16, u32, u8>{64, 1, 8}, {8, 8, 8}, {2040, 1, 255}, {255, 8, 255}, {-4, 9, 0}}) {
    coefs dc(64, 0);
    dc[0] = d;
    dct_idctblocks(dc.data(), px, q, 1);
    for (u8 v : px) EXPECT_EQ(v, want) << d << " x " << q;
  }
  // A delta that passes 16 bits wraps.
  const u8 plus[] = {0x02, 0x00, 0xBF};  // +512 at position 0
  blk.assign(64, 0);
  blk[0] = 32600;
  ASSERT_EQ(dct_decodedeltablocks(blk.data(), plus, plus + 3, 1, &flag), plus + 3);
  EXPECT_EQ(blk[0], static_cast<i16>(32600 + 512 - 65536));
  EXPECT_EQ(flag, 0);
  // "Previous" follows the decoded values, not the sums: +40, then step +1.
  const u8 steps[] = {0x00, 40, 0x60, 0xBF};
  blk.assign(64, 1000);
  ASSERT_EQ(dct_decodedeltablocks(blk.data(), steps, steps + 4, 1, &flag), steps + 4);
  EXPECT_EQ(blk[0], 1040);
  EXPECT_EQ(blk[1], 1041);
  EXPECT_EQ(blk[2], 1000);
}

// The block transforms against the plain way (every position dequantised,
// the scalar transform, clamped): sparse, dense and DC-only blocks, and
// products past 16 bits at a large quantiser.
TEST(Video, BlockTransformsEqualThePlainWay) {
  std::mt19937 rng(8);
  const u32 count = 400;
  for (u32 q : {1u, 6u, 40u, 65535u}) {
    SCOPED_TRACE(q);
    coefs c(size_t(count) * 64, 0);
    std::vector<u8> unchanged(count);
    for (u32 b = 0; b < count; b++) {
      const u32 kind = b % 4;
      for (u32 i = 0; i < 64; i++) {
        const i32 r = static_cast<i32>(rng() % 65536) - 32768;
        i32 v = 0;
        if (kind == 0) v = i == 0 ? r : 0;                           // DC only
        if (kind == 1) v = i < 10 || rng() % 16 == 0 ? r % 200 : 0;  // a few low positions
        if (kind == 2) v = r % 50;                                   // dense
        if (kind == 3) v = i == 63 ? 1 : rng() % 8 == 0 ? r : 0;     // wide, the last position set
        c[b * 64 + i] = static_cast<i16>(v);
      }
      unchanged[b] = b % 3 == 0;
    }
    bytes all(size_t(count) * 64), changed(size_t(count) * 64, 0x5A);
    dct_idctblocks(c.data(), all.data(), q, count);
    dct_idctchangedblocks(c.data(), changed.data(), q, count, unchanged.data());
    for (u32 b = 0; b < count; b++) {
      i32 blk[64], ws[64];
      dct_dequantise(c.data() + b * 64, nullptr, q, blk);
      dct_idctcore_scalar(blk, ws);
      for (u32 i = 0; i < 64; i++) {
        const u8 want = static_cast<u8>(blk[i] < 0 ? 0 : blk[i] > 255 ? 255 : blk[i]);
        ASSERT_EQ(all[b * 64 + i], want) << "block " << b << " index " << i;
        ASSERT_EQ(changed[b * 64 + i], unchanged[b] ? 0x5A : want) << "block " << b << " index " << i;
      }
    }
  }
}

// Damaged groups: each gives "error video data!" and no frame.
TEST(Video, DamagedGroups) {
  const u32 w = 16, h = 16, q = 5;
  const bytes good = videogroup_make(w, h, q, 3);
  decoder ok;
  ASSERT_TRUE(ok.load(good, 2, false));
  auto sizeof0 = [&](u32 k) { return vx3img_get32(good.data(), 4 * k); };
  const u32 frame1 = 128 + sizeof0(0);
  bytes missing = good, pastbuffer = good, ylies = good, ulies = good, short1 = good, huge = good;
  vx3img_put32(missing.data(), 4, 0);
  vx3img_put32(pastbuffer.data(), 8, static_cast<u32>(good.size()));
  vx3img_put32(ylies.data() + frame1, 22, sizeof0(1));
  vx3img_put32(ulies.data() + frame1, 26, 0xFFFFFFF0);
  vx3img_put32(short1.data() + frame1, 22, 1);  // the Y blocks run out inside their stream
  vx3img_put32(huge.data(), 0, 0xFFFFFFFF);
  struct damaged {
    const char* name;
    bytes g;
    u32 k;
  } cases[] = {
      {"a missing frame", missing, 1},
      {"a frame past the group", pastbuffer, 2},
      {"a frame after a huge one", huge, 1},
      {"a Y length past the frame", ylies, 1},
      {"a U length past the frame", ulies, 1},
      {"blocks that run out of data", short1, 1},
      {"a group shorter than its table", bytes(100, 0), 0},
      {"frame 32", good, 32},
  };
  for (const damaged& c : cases) {
    SCOPED_TRACE(c.name);
    decoder d;
    testutil_capture cap;
    EXPECT_FALSE(d.load(c.g, c.k, false));
    EXPECT_EQ(cap.text(), "error video data!\n");
  }
}

}  // namespace
