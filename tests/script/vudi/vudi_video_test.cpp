// Video objects on key-frame groups from the test support's group builder:
// the order and number of decodes per cycle, group boundaries and re-syncs,
// missing groups and frames, a key frame of another size, scaling, the
// refusals, the buffer's release, golden frames and refused memory.
#include "script/vudi/vudi_video.h"

#include <cstring>

#include "codecs/dct.h"
#include "graphics/swrast.h"
#include "script/vudi/vudifix.h"
#include "support/golden.h"
#include "support/videogroup.h"

namespace {

constexpr u32 W = 64, H = 48, Q = 3;

// Group g of a stream whose frame f shows videogroup_planes at time f.
videobytes groupof(u32 g, u32 w = W, u32 h = H, std::vector<std::vector<videocoefs>>* all = nullptr) {
  return videogroup_build(
      w, h, Q, 32, [&](u32 t) { return videogroup_planes(w, h, 32 * g + t); }, all);
}

// What frame f (of a w x h stream) must look like: the builder's
// coefficients through the block transform and the converter.
image expected(memory* m, u32 f, u32 fmt, u32 w = W, u32 h = H) {
  std::vector<std::vector<videocoefs>> all;
  groupof(f / 32, w, h, &all);
  const std::vector<videocoefs>& c = all[f % 32];
  std::vector<u8> px[3];
  for (u32 i = 0; i < 3; i++) {
    px[i].resize(c[i].size());
    dct_idctblocks(c[i].data(), px[i].data(), Q, static_cast<u32>(c[i].size() / 64));
  }
  image im;
  image_init(&im, m);
  const u32 mc = ((w / 2) + 7) / 8, mr = ((h / 2) + 7) / 8;
  image_create(&im, mc * 16, mr * 16, fmt, 0);
  if (fmt == PIXFMT_565)
    swrast_yuvtorgb565(image_pix16(&im), px[0].data(), px[2].data(), px[1].data(), mc, mr);
  else
    swrast_yuvtorgb32(image_pix32(&im), px[0].data(), px[2].data(), px[1].data(), mc, mr);
  return im;
}

// The picture of im scaled into a w x h image, as the runtime scales.
image scaled(memory* m, const image& from, u32 w, u32 h, bool nearest) {
  image im;
  image_init(&im, m);
  image_create(&im, w, h, from.fmt, 0);
  swrast sw;
  swrast_init(&sw);
  swrast_setdst(&sw, &im);
  swrast_setsrc(&sw, &from);
  if (nearest)
    swrast_bltzoomnn(&sw, 0, 0, static_cast<i32>(w), static_cast<i32>(h));
  else
    swrast_bltzoominterpolated(&sw, m, 0, 0, static_cast<i32>(w), static_cast<i32>(h));
  swrast_free(&sw);
  return im;
}

// The first differing pixel of the a.width x a.height picture, or "".
std::string differs(const image* a, const image* b) {
  if (a == nullptr || b == nullptr) return "no image";
  if (a->width != b->width || a->height != b->height) return "size";
  for (u32 y = 0; y < a->height; y++)
    for (u32 x = 0; x < a->width; x++)
      if (image_getpixel(a, static_cast<i32>(x), static_cast<i32>(y)) !=
          image_getpixel(b, static_cast<i32>(x), static_cast<i32>(y)))
        return std::to_string(x) + "," + std::to_string(y);
  return "";
}

class vudivideo : public vudifix {
 public:
  u32 slot = 0;
  i32 place = -1;
  // Object 1 becomes a video of frames w x h frames with bufferframes frame
  // images of iw x ih.
  void open(u32 frames, u32 fmt = PIXFMT_888, u32 iw = W, u32 ih = H, u32 w = W, u32 h = H) {
    start("varmem 16; declobj 1 0.21; call 0 0.1; " + vudifix_decl(VC_OBJECT, 1, VM_OBJECT_COUNT) + "; end");
    slot = static_cast<u32>(members(1)[VM_OBJECT_INDEX].value);
    ASSERT_TRUE(vudi_videosetup(&rt, slot, w, h, frames, fmt, 2500, iw, ih));
    place = vudi_videoregister(&rt, slot);
    ASSERT_GE(place, 0);
  }
  bool add(u32 g, const videobytes& data) {
    return vudi_videoaddgroup(&rt, static_cast<u32>(place), slot, g, data.data(), static_cast<u32>(data.size()));
  }
  // decodevideoframe() for each (frame, frame image) pair; what it logged.
  std::string request(std::initializer_list<std::pair<i32, i32>> pairs) {
    std::string s = "varmem 16; ";
    for (auto [f, n] : pairs)
      s += vudifix_setm(1, VM_OBJECT_P1, f) + vudifix_setm(1, VM_OBJECT_P2, n) +
           vudifix_call(1, VC_OBJECT, VF_OBJECT_DECODEVIDEOFRAME);
    return start(s + "end");
  }
  i32 M(u32 member) { return members(1)[member].value; }
  image* frameimage(u32 n) { return vudi_videoframe(rtgrproc_object(&rt, static_cast<i32>(slot)), n); }
  tvideo* video() { return static_cast<tvideo*>(rtgrproc_object(&rt, static_cast<i32>(slot))->payload); }
  // Frame image n against frame f.
  std::string check(u32 n, u32 f, u32 fmt = PIXFMT_888) {
    image want = expected(&mem, f, fmt);
    std::string d = differs(frameimage(n), &want);
    image_free(&want);
    return d;
  }
};

TEST_F(vudivideo, SetupMembersAndLayout) {
  open(70);
  EXPECT_EQ(rtgrproc_object(&rt, static_cast<i32>(slot))->type, u32{RTGRT_VIDEO});
  EXPECT_EQ(M(VM_OBJECT_MOVIE), 1);
  EXPECT_EQ(M(VM_OBJECT_BUFFERFRAMES), 12);
  EXPECT_EQ(M(VM_OBJECT_BUFFERSIZE_MB), 64);
  EXPECT_EQ(M(VM_OBJECT_VIDEOSECONDS), 3);
  EXPECT_EQ(M(VM_OBJECT_FPS1000), 70 * 1000 / 3);
  EXPECT_EQ(M(VM_OBJECT_KEYFRAMES), 3);
  EXPECT_EQ(M(VM_OBJECT_OK), 1);
  tvideo* v = video();
  // 8 x 6 luma blocks, 4 x 3 chroma blocks, two spare block rows each.
  EXPECT_EQ(v->capacity[0], 64u);
  EXPECT_EQ(v->capacity[1], 32u);
  EXPECT_EQ(members(1)[VM_OBJECT_KEYFRAMEAVAILABLE].bytes, v->buffer);
  // A frame image has pixels once a frame is decoded into it.
  ASSERT_TRUE(add(0, groupof(0)));
  EXPECT_EQ(frameimage(0), nullptr);
  request({{0, 0}});
  cycle();
  EXPECT_EQ(check(0, 0), "");
  EXPECT_EQ(frameimage(1), nullptr);
  // Under a second of duration the rate counts one second.
  ASSERT_TRUE(vudi_videosetup(&rt, slot, W, H, 10, PIXFMT_888, 400, W, H));
  EXPECT_EQ(M(VM_OBJECT_FPS1000), 10000);
}

TEST_F(vudivideo, LowestFrameFirstAtMostFourPerCycle) {
  open(32);
  ASSERT_TRUE(add(0, groupof(0)));
  EXPECT_EQ(M(VM_OBJECT_LOADEDKEYFRAMES), 1);
  EXPECT_EQ(request({{5, 0}, {3, 1}, {4, 2}, {7, 3}, {6, 4}}), "");
  EXPECT_EQ(M(VM_OBJECT_DECODEVIDEOFRAMECOUNT), 5);
  // 3 first (from the key frame: the one re-sync), then 4, 5 and 6 one
  // delta each; 7 waits for the next cycle.
  EXPECT_EQ(cycle(), "korr 2 0 => 3\n");
  EXPECT_EQ(M(VM_OBJECT_DECODEVIDEOFRAMECOUNT), 1);
  EXPECT_EQ(check(1, 3), "");
  EXPECT_EQ(check(2, 4), "");
  EXPECT_EQ(check(0, 5), "");
  EXPECT_EQ(check(4, 6), "");
  EXPECT_NE(check(3, 7), "");
  EXPECT_EQ(cycle(), "");
  EXPECT_EQ(check(3, 7), "");
  EXPECT_EQ(M(VM_OBJECT_DECODEVIDEOFRAMECOUNT), 0);
  EXPECT_EQ(M(VM_OBJECT_VIDEOFRAMESDECODED), 5);
  // The compositor finds frame image n as element n.
  swrastscrequest req{};
  req.imageid = rtgrproc_object(&rt, static_cast<i32>(slot))->serial;
  req.subid = 3;
  rtgrproc_lookup(&rt, &req);
  EXPECT_EQ(req.image, frameimage(3));
  req.image = nullptr;
  req.subid = 12;
  rtgrproc_lookup(&rt, &req);
  EXPECT_EQ(req.image, nullptr);
}

// Shown with set(), the compositor draws the frame image the member frame
// names.
TEST_F(vudivideo, TheCompositorDrawsTheFrameImage) {
  open(32);
  ASSERT_TRUE(add(0, groupof(0)));
  request({{3, 2}, {6, 5}});
  cycle();
  for (u32 n : {2u, 5u}) {
    SCOPED_TRACE(n);
    start("varmem 16; " + vudifix_setm(1, VM_OBJECT_X, 10) + vudifix_setm(1, VM_OBJECT_Y, 20) +
          vudifix_setm(1, VM_OBJECT_FRAME, static_cast<i32>(n)) + vudifix_call(1, VC_OBJECT, VF_OBJECT_SET) + "end");
    advance(20);
    cycle();
    image* screen = rtgrproc_frameimage(&rt);
    rtgrproc_renderto(&rt, screen);
    image shown;
    image_init(&shown, &mem);
    image_create(&shown, W, H, PIXFMT_888, 0);
    for (u32 y = 0; y < H; y++)
      for (u32 x = 0; x < W; x++)
        image_setpixel(&shown, static_cast<i32>(x), static_cast<i32>(y),
                       image_getpixel(screen, static_cast<i32>(x + 10), static_cast<i32>(y + 20)) & 0xFFFFFF);
    image want = expected(&mem, n == 2 ? 3 : 6, PIXFMT_888);
    for (u32 y = 0; y < H; y++)
      for (u32 x = 0; x < W; x++) image_pix32(&want)[y * want.linelength + x] &= 0xFFFFFF;
    EXPECT_EQ(differs(&shown, &want), "");
    image_free(&shown);
    image_free(&want);
  }
}

TEST_F(vudivideo, GroupBoundaryResyncAndMissingGroups) {
  open(96);
  ASSERT_TRUE(add(0, groupof(0)));
  ASSERT_TRUE(add(1, groupof(1)));
  struct step {
    i32 frame, image;
    const char* log;
  } steps[] = {
      {0, 0, ""},
      {31, 1, ""},  // ahead inside the group
      {32, 2, ""},  // group 1's key frame
      {45, 3, ""},
      {40, 4, "korr 2 45 => 40\n"},
      {64, 5, "kf not found! f=64 kf=2\n"},
      {70, 6, "korr 2 64 => 70\nnkf out of order! l=64 c=70 lkf=1 kf=2\n"},
      {33, 7, "korr 2 70 => 33\n"},
  };
  for (const step& s : steps) {
    SCOPED_TRACE(s.frame);
    request({{s.frame, s.image}});
    EXPECT_EQ(cycle(), s.log);
    if (s.frame < 64) {
      EXPECT_EQ(check(static_cast<u32>(s.image), static_cast<u32>(s.frame)), "");
    }
  }
  EXPECT_EQ(M(VM_OBJECT_VIDEOFRAMESDECODED), 6);
  // A deleted group is gone, also as the current one.
  vudi_videodeletegroup(&rt, slot, 1);
  EXPECT_EQ(M(VM_OBJECT_LOADEDKEYFRAMES), 1);
  EXPECT_EQ(members(1)[VM_OBJECT_KEYFRAMEAVAILABLE].bytes[1], 0);
  request({{34, 8}});
  EXPECT_EQ(cycle(), "korr 2 33 => 34\nnkf out of order! l=33 c=34 lkf=1 kf=1\n");
}

TEST_F(vudivideo, DamagedAndMissingFramesLeaveTheImage) {
  open(32);
  videobytes g = groupof(0);
  videobytes missing = g;
  memset(missing.data() + 4 * 3, 0, 4);  // frame 3 missing
  ASSERT_TRUE(add(0, missing));
  request({{1, 1}, {2, 0}});
  EXPECT_EQ(cycle(), "korr 2 0 => 1\n");
  image* im = frameimage(1);
  ASSERT_NE(im, nullptr);
  image_clear(im, 0x123456);
  request({{3, 1}});
  EXPECT_EQ(cycle(), "error video data!\n");
  EXPECT_EQ(image_getpixel(im, 5, 5), 0x123456u);
  EXPECT_EQ(M(VM_OBJECT_DECODEVIDEOFRAMECOUNT), 0);
  // Past it with a skip: the decode stops there.
  request({{6, 1}});
  EXPECT_EQ(cycle(), "korr 2 3 => 6\nerror video data!\n");
  EXPECT_EQ(image_getpixel(im, 5, 5), 0x123456u);
  // A group whose table points past its data.
  vudi_videodeletegroup(&rt, slot, 0);
  videobytes cut(g.begin(), g.begin() + 200);
  ASSERT_TRUE(add(0, cut));
  request({{0, 1}});
  EXPECT_EQ(cycle(), "error video data!\n");
  EXPECT_EQ(image_getpixel(im, 5, 5), 0x123456u);
}

TEST_F(vudivideo, KeyFrameOfAnotherSize) {
  open(96);
  ASSERT_TRUE(add(0, groupof(0)));
  ASSERT_TRUE(add(1, groupof(1, 32, 32)));
  ASSERT_TRUE(add(2, groupof(2, 256, 256)));
  request({{32, 0}});
  EXPECT_EQ(cycle(), "");
  EXPECT_EQ(M(VM_OBJECT_CURRENTVIDEOXS), 32);
  EXPECT_EQ(M(VM_OBJECT_CURRENTVIDEOYS), 32);
  image small = expected(&mem, 32, PIXFMT_888, 32, 32);
  image want = scaled(&mem, small, W, H, false);
  EXPECT_EQ(differs(frameimage(0), &want), "");
  image_free(&small);
  image_free(&want);
  // A size whose planes the buffer cannot hold is refused.
  image_clear(frameimage(0), 7);
  request({{64, 0}});
  EXPECT_EQ(cycle(), "error video data!\n");
  EXPECT_EQ(image_getpixel(frameimage(0), 0, 0), 7u);
  // Back to the set-up size.
  request({{0, 2}});
  EXPECT_EQ(cycle(), "");
  EXPECT_EQ(check(2, 0), "");
}

TEST_F(vudivideo, ScaledNearestWhileRenderfastElseInterpolated) {
  open(32, PIXFMT_888, 40, 30);
  ASSERT_TRUE(add(0, groupof(0)));
  image full = expected(&mem, 4, PIXFMT_888);
  image smooth = scaled(&mem, full, 40, 30, false), nearest = scaled(&mem, full, 40, 30, true);
  ASSERT_NE(differs(&smooth, &nearest), "");
  request({{4, 0}});
  rt.renderfast = 0;
  cycle();
  EXPECT_EQ(differs(frameimage(0), &smooth), "");
  request({{4, 1}});
  rt.renderfast = 20;
  cycle();
  EXPECT_EQ(differs(frameimage(1), &nearest), "");
  for (image* im : {&full, &smooth, &nearest}) image_free(im);
}

TEST_F(vudivideo, Refusals) {
  open(129 * 32);
  for (i32 n : {-1, 12, 32, 40}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(request({{0, n}}), "decodevideoframe 0 into " + std::to_string(n) + " refused\n");
  }
  EXPECT_EQ(M(VM_OBJECT_DECODEVIDEOFRAMECOUNT), 0);
  const videobytes g = groupof(0);
  for (u32 i = 0; i < 128; i++) ASSERT_TRUE(add(i, g)) << i;
  {
    testutil_capture cap;
    EXPECT_FALSE(add(128, g));
    EXPECT_TRUE(add(5, g));
    EXPECT_FALSE(add(129, g));
    EXPECT_EQ(cap.text(), "oha!! datasize in tvideo...\ngot double kf 5\nkf error 129\n");
  }
  EXPECT_EQ(M(VM_OBJECT_LOADEDKEYFRAMES), 128);
  EXPECT_EQ(M(VM_OBJECT_LOADEDKEYFRAMEDATASIZE), static_cast<i32>(128 * g.size()));
  EXPECT_EQ(members(1)[VM_OBJECT_KEYFRAMEAVAILABLE].bytes[127], 1);
  EXPECT_EQ(members(1)[VM_OBJECT_KEYFRAMEAVAILABLE].bytes[128], 0);
  // A second request into the same image replaces the first.
  request({{3, 0}, {1, 0}});
  EXPECT_EQ(M(VM_OBJECT_DECODEVIDEOFRAMECOUNT), 1);
  EXPECT_EQ(cycle(), "korr 2 0 => 1\n");
  EXPECT_EQ(check(0, 1), "");
  EXPECT_FALSE(vudi_videosetup(&rt, slot, 0, 48, 32, PIXFMT_888, 0, W, H));
}

TEST_F(vudivideo, ReleaseAndDecodeAgain) {
  open(32);
  ASSERT_TRUE(add(0, groupof(0)));
  request({{0, 0}});
  cycle();
  // A scaled copy of the current frame image.
  start("varmem 16; " + vudifix_decl(VC_OBJECT, 2, VM_OBJECT_COUNT) + "; refobj 1 2." +
        std::to_string(VM_OBJECT_IMAGE) + "; " + vudifix_setm(2, VM_OBJECT_XS, 40) + vudifix_setm(2, VM_OBJECT_YS, 30) +
        vudifix_call(2, VC_OBJECT, VF_OBJECT_LOADSCALED) + "end");
  image want = scaled(&mem, *frameimage(0), 40, 30, false);
  rtgrobject* copy = rtgrproc_object(&rt, members(2)[VM_OBJECT_INDEX].value);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(differs(static_cast<image*>(copy->payload), &want), "");
  image_free(&want);
  start("varmem 16; " + vudifix_call(1, VC_OBJECT, VF_OBJECT_RELEASEVIDEOBUFFER) + "end");
  EXPECT_EQ(frameimage(0), nullptr);
  EXPECT_EQ(video()->buffer, nullptr);
  request({{1, 0}});
  EXPECT_EQ(members(1)[VM_OBJECT_KEYFRAMEAVAILABLE].bytes[0], 1);
  EXPECT_EQ(cycle(), "korr 2 0 => 1\n");
  EXPECT_EQ(check(0, 1), "");
  start("varmem 16; " + vudifix_call(1, VC_OBJECT, VF_OBJECT_FREEMEM) + "end");
  EXPECT_EQ(frameimage(0), nullptr);
  EXPECT_EQ(M(VM_OBJECT_OK), 0);
  // Opened as an image, the object gives its video up.
  start("varmem 16; " + vudifix_call(1, VC_OBJECT, VF_OBJECT_OPEN) + "end");
  rtgrobject* o = rtgrproc_object(&rt, static_cast<i32>(slot));
  EXPECT_EQ(o->type, u32{RTGRT_IMAGE});
  EXPECT_EQ(static_cast<image*>(o->payload)->width, W);
  request({{2, 0}});
  EXPECT_EQ(cycle(), "");
}

TEST_F(vudivideo, GoldenFrames) {
  for (u32 fmt : {u32{PIXFMT_565}, u32{PIXFMT_888}}) {
    SCOPED_TRACE(fmt);
    done();
    init(nullptr, nullptr);
    open(32, fmt);
    ASSERT_TRUE(add(0, groupof(0)));
    request({{9, 0}});
    cycle();
    EXPECT_EQ(check(0, 9, fmt), "");
    golden_check(frameimage(0), std::string(TEST_SOURCE_DIR) + "/tests/script/vudi/golden",
                 fmt == PIXFMT_565 ? "video565.ppm" : "video888.ppm");
  }
}

// Set-up, registration, a group and a decode with refused memory.
TEST_F(vudivideo, RefusedMemoryLeavesNothingBehind) {
  const videobytes g = groupof(0);
  std::vector<u32> code =
      vmasm("varmem 16; declobj 1 0.21; call 0 0.1; " + vudifix_decl(VC_OBJECT, 1, VM_OBJECT_COUNT) + "; end");
  u32 refused = vudifix_sweep(
      &clock, code,
      [&](rtgrproc* r) {
        rtgrobject* o = r->highmark > 1 ? rtgrproc_object(r, r->highmark - 1) : nullptr;
        if (o == nullptr || !vudi_videosetup(r, o->slot, W, H, 32, PIXFMT_888, 0, W, H)) return false;
        i32 pl = vudi_videoregister(r, o->slot);
        if (pl < 0 || !vudi_videoaddgroup(r, static_cast<u32>(pl), o->slot, 0, g.data(), static_cast<u32>(g.size())))
          return false;
        vmvar* mb = o->members;
        vudi_setint(&mb[VM_OBJECT_P1], 3);
        vudi_setint(&mb[VM_OBJECT_P2], 1);
        mb[VM_OBJECT_P1].state = mb[VM_OBJECT_P2].state = VMSTATE_WRITTEN;
        vudi_decodevideoframe(r, o, mb);
        rtgrproc_cycle(r);
        return vudi_int(&mb[VM_OBJECT_VIDEOFRAMESDECODED]) == 1;
      },
      [&](rtgrproc* r) { rtgrproc_cycle(r); });
  EXPECT_GE(refused, 1u);
}

}  // namespace
