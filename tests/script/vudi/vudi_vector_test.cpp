// Vector objects in compiled script programs: the command words their
// methods append, render() through the worker inbox of a real messenger
// (ok 0 in the same frame, pixels and ok 1 after the next cycle), targets
// that cannot be drawn into, SVG and PNG files checked by outside tools, the
// rounded rectangles as golden pictures, and refused memory.
#include <functional>

#include "codecs/codecs_fixture.h"
#include "graphics/vector.h"
#include "script/vudi/vudifix.h"
#include "script/vudi/vudiscene.h"
#include "support/golden.h"

namespace {

using wordlist = std::vector<u32>;

class vudivector : public vudimsgfix {
 public:
  // Compiles the program after the prelude and runs its main part; the log.
  std::string run(const std::string& source) {
    testutil_capture cap;
    EXPECT_EQ(rtgrproc_compile(&rt, source.c_str()), 1);
    rtgrproc_start(&rt, 0);
    return cap.text();
  }
  vectorgraphic* graphic(u32 slot) {
    rtgrobject* o = rtgrproc_object(&rt, static_cast<i32>(slot));
    return o != nullptr && o->type == RTGRT_VECTOR ? static_cast<vectorgraphic*>(o->payload) : nullptr;
  }
  wordlist wordsof(u32 slot) {
    vectorgraphic* v = graphic(slot);
    return v != nullptr ? wordlist(v->words, v->words + v->used) : wordlist{};
  }
  image* imageof(u32 slot) {
    rtgrobject* o = rtgrproc_object(&rt, static_cast<i32>(slot));
    return o != nullptr ? static_cast<image*>(o->payload) : nullptr;
  }
  i32 ok(u32 slot, u32 member) { return rtgrproc_object(&rt, static_cast<i32>(slot))->members[member].value; }
  // The words a graphic set up as a vector object's is (filling on) gets
  // from the calls of build.
  wordlist expected(const std::function<void(vectorgraphic*)>& build) {
    vectorgraphic v;
    vector_setup(&v, &mem);
    vector_fill(&v);
    build(&v);
    wordlist w(v.words, v.words + v.used);
    vector_reset(&v);
    return w;
  }
};

// The rounded rectangle (10, 20, 100 x 50, radius 8) as the class builds it,
// written out from its corners.
void filled(vectorgraphic* v) {
  vector_beginpath(v, 18, 20);
  vector_drawlineto(v, 102, 20);
  vector_drawarcto(v, 110, 28, 8, 8, 0, 0, 1);
  vector_drawlineto(v, 110, 62);
  vector_drawarcto(v, 102, 70, 8, 8, 0, 0, 1);
  vector_drawlineto(v, 18, 70);
  vector_drawarcto(v, 10, 62, 8, 8, 0, 0, 1);
  vector_drawlineto(v, 10, 28);
  vector_drawarcto(v, 18, 20, 8, 8, 0, 0, 1);
  vector_endpath(v);
}

// Its ring t whole pixels wide: the outer path in 16.16, then the inner one,
// inset by t with the same radius, the other way round; one end of path.
void ring(vectorgraphic* v, i32 t) {
  const i32 F = 65536, R = 8 * F;
  vector_beginpathfix(v, 18 * F, 20 * F);
  vector_lineto(v, 102 * F, 20 * F);
  vector_drawarctofix(v, 110 * F, 28 * F, R, R, 0, 0, 1);
  vector_lineto(v, 110 * F, 62 * F);
  vector_drawarctofix(v, 102 * F, 70 * F, R, R, 0, 0, 1);
  vector_lineto(v, 18 * F, 70 * F);
  vector_drawarctofix(v, 10 * F, 62 * F, R, R, 0, 0, 1);
  vector_lineto(v, 10 * F, 28 * F);
  vector_drawarctofix(v, 18 * F, 20 * F, R, R, 0, 0, 1);
  const i32 l = (10 + t) * F, top = (20 + t) * F, r = (110 - t) * F, b = (70 - t) * F;
  vector_movetofix(v, l, top + R);
  vector_lineto(v, l, b - R);
  vector_drawarctofix(v, l + R, b, R, R, 0, 0, 0);
  vector_lineto(v, r - R, b);
  vector_drawarctofix(v, r, b - R, R, R, 0, 0, 0);
  vector_lineto(v, r, top + R);
  vector_drawarctofix(v, r - R, top, R, R, 0, 0, 0);
  vector_lineto(v, l + R, top);
  vector_drawarctofix(v, l, top + R, R, R, 0, 0, 0);
  vector_endpath(v);
}

// How often op stands in the list, read command by command.
u32 countop(const wordlist& w, u32 op) {
  u32 n = 0;
  for (u32 i = 0; i < w.size();) {
    u32 o = w[i] & 0xFF;
    n += o == op;
    i += o == VECOP_DIMENSION || o == VECOP_WIDTH                                          ? 2
         : o == VECOP_BEGIN || o == VECOP_LINETO || o == VECOP_MOVETO || o == VECOP_ROTATE ? 3
                                                                                           : 1;
  }
  return n;
}

TEST_F(vudivector, RoundedRectanglesAppendTheirPaths) {
  struct row {
    const char* call;
    std::function<void(vectorgraphic*)> build;
  } rows[] = {
      {"v.fillroundedrect(10, 20, 100, 50, 8);", filled},
      {"v.drawroundedrect(10, 20, 100, 50, 8);", [](vectorgraphic* v) { ring(v, 1); }},
      {"v.drawroundedrect(10, 20, 100, 50, 8, 64);", [](vectorgraphic* v) { ring(v, 1); }},
      {"v.drawroundedrect(10, 20, 100, 50, 8, 192);", [](vectorgraphic* v) { ring(v, 3); }},
      // A width given to an earlier call is not the next call's.
      {"v.drawroundedrect(10, 20, 100, 50, 8, 192); v.clear(); v.drawroundedrect(10, 20, 100, 50, 8);",
       [](vectorgraphic* v) {
         ring(v, 3);
         vector_clear(v);
         ring(v, 1);
       }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.call);
    done();
    init(&g_messenger, thread);
    EXPECT_EQ(run(std::string("vector v;\n") + r.call + "\n"), "");
    wordlist got = wordsof(1);
    EXPECT_EQ(got, expected(r.build));
    // One closed path: a ring is two subpaths under one end.
    EXPECT_EQ(countop(got, VECOP_END), 1u);
    EXPECT_EQ(countop(got, VECOP_MOVETO), std::string(r.call).find("draw") != std::string::npos ? 1u : 0u);
  }
}

TEST_F(vudivector, MethodsPassTheirArgumentsAsWritten) {
  struct row {
    const char* calls;
    std::function<void(vectorgraphic*)> build;
  } rows[] = {
      {"v.solidalpha();", [](vectorgraphic* v) { vector_solidalpha(v, 255); }},
      {"v.solidalpha(7);", [](vectorgraphic* v) { vector_solidalpha(v, 7); }},
      {"v.open(640, 480); v.rotate(5, 6, 0 - 90); v.offset(3, 4); v.rect(1, 2, 30, 40);",
       [](vectorgraphic* v) {
         vector_dimension(v, 640, 480);
         vector_rotate(v, 5, 6, 270);
         vector_offset(v, 3, 4);
         vector_rect(v, 1, 2, 30, 40);
       }},
      // p4 to p7 of the first arc are not the second's.
      {"v.beginpath(0, 0); v.drawarcto(50, 0, 25, 30, 10, 1, 1); v.drawarcto(100, 0, 25); v.endpath();",
       [](vectorgraphic* v) {
         vector_beginpath(v, 0, 0);
         vector_drawarcto(v, 50, 0, 25, 30, 10, 1, 1);
         vector_drawarcto(v, 100, 0, 25, 0, 0, 0, 0);
         vector_endpath(v);
       }},
      {"v.nofill(); v.linewidth(3); v.color(0x123456); v.alpha(9); v.circle(50, 50, 20); v.fill();",
       [](vectorgraphic* v) {
         vector_nofill(v);
         vector_linewidth(v, 3);
         vector_color(v, 0x123456);
         vector_alpha(v, 9);
         vector_circle(v, 50, 50, 20);
         vector_fill(v);
       }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.calls);
    done();
    init(&g_messenger, thread);
    run(std::string("vector v;\n") + r.calls + "\n");
    EXPECT_EQ(wordsof(1), expected(r.build));
  }
}

TEST_F(vudivector, RenderDrawsInTheNextCycle) {
  const char* program =
      "display.open();\n"
      "object img; img.xs = 64; img.ys = 48; img.open(); img.set();\n"
      "vector v; v.open(64, 48); v.color(0xFF8000); v.fillroundedrect(4, 4, 50, 36, 9);\n"
      "v.nofill(); v.linewidth(2); v.color(0x2040FF); v.circle(30, 22, 12);\n"
      "v.render(img);\n";
  run(program);
  EXPECT_EQ(ok(2, VM_VECTOR_OK), 0);
  EXPECT_EQ(ok(1, VM_OBJECT_OK), 0);
  image* im = imageof(1);
  ASSERT_NE(im, nullptr);
  EXPECT_EQ(image_getpixel(im, 30, 10), 0u) << "nothing drawn in the frame of the call";
  EXPECT_EQ(cycle(), "");
  EXPECT_EQ(ok(2, VM_VECTOR_OK), 1);
  EXPECT_EQ(ok(1, VM_OBJECT_OK), 1);
  // The same words drawn directly.
  image want;
  image_init(&want, &mem);
  image_create(&want, 64, 48, PIXFMT_888, 0);
  image_clear(&want, 0);
  vectorgraphic d;
  vector_setup(&d, &mem);
  wordlist w = wordsof(2);
  vector_renderlist(&d, &want, w.data(), static_cast<u32>(w.size()));
  vector_reset(&d);
  EXPECT_EQ(golden_toppm(im), golden_toppm(&want));
  EXPECT_NE(image_getpixel(im, 30, 6) & 0xFFFFFF, 0u) << "the fill reached the image";
  image_free(&want);
}

TEST_F(vudivector, RenderWithoutATargetDrawsNothingAndGoesOn) {
  // c's member at the place of an image object's index holds img's slot:
  // c is still no image object.
  const char* targets[] = {"v.render(4);", "v.render(w);", "v.render(empty);", "v.render(c);"};
  for (const char* t : targets) {
    SCOPED_TRACE(t);
    done();
    init(&g_messenger, thread);
    std::string log =
        run(std::string("object empty; vector w; vector v; object img; img.xs = 8; img.ys = 8; img.open();\n"
                        "communicator c; c.recpar2 = 4; v.rect(0, 0, 10, 10);\n") +
            t + "\n");
    EXPECT_EQ(log, "vector render: no target\n");
    EXPECT_EQ(ok(3, VM_VECTOR_OK), 1);
    EXPECT_EQ(ok(4, VM_OBJECT_OK), 1) << "img was not asked to wait";
    EXPECT_EQ(cycle(), "") << "no request was sent";
    EXPECT_EQ(image_getpixel(imageof(4), 5, 5), 0u);
  }
  // A target freed before the worker step.
  done();
  init(&g_messenger, thread);
  run("object img; img.xs = 8; img.ys = 8; img.open(); vector v; v.render(img); img.freemem();\n");
  EXPECT_EQ(cycle(), "vector render: no target\n");
  EXPECT_EQ(ok(2, VM_VECTOR_OK), 1);
}

TEST_F(vudivector, SavedSvgIsWellFormedAndLongPathsAreRefused) {
  if (!codectest_have("xmllint")) GTEST_SKIP() << "xmllint is missing";
  std::string path = tmp.file("d.svg");
  std::string longpath = tmp.path() + "/" + std::string(520 - tmp.path().size(), 'a') + ".svg";
  run("vector v; v.open(200, 100); v.color(0xFF0000); v.fillroundedrect(10, 10, 80, 40, 6);\n"
      "v.drawroundedrect(100, 10, 80, 40, 6, 128); v.savesvg(\"" +
      path + "\");\n");
  std::string doc = testutil_readfile(path);
  EXPECT_NE(doc.find("<path stroke=\"none\" fill=\"#ff0000\""), std::string::npos);
  int st = -1;
  std::string out = codectest_sh("xmllint --noout --nonet '" + path + "' 2>&1", &st);
  EXPECT_EQ(st, 0) << out;
  // Over 511 bytes: refused, not cut.
  done();
  init(&g_messenger, thread);
  run("vector v; v.rect(1, 1, 5, 5);\n");
  // Longer than a script's text constant may be: the member is set here.
  vmvar* mb = rtgrproc_object(&rt, 1)->members;
  vudi_setstring(&rt, &mb[VM_VECTOR_P1], longpath.c_str());
  testutil_capture cap;
  vudi_vector(&rt, VF_VECTOR_SAVESVG, mb);
  EXPECT_EQ(cap.text(), "text of " + std::to_string(longpath.size()) + " bytes refused\n");
}

TEST_F(vudivector, SavePngWritesTheObjectsPixels) {
  if (!codectest_have("pngcheck")) GTEST_SKIP() << "pngcheck is missing";
  std::string path = tmp.file("o.png");
  run("object img; img.xs = 23; img.ys = 11; img.format = 8888; img.open(); img.clear(0x80102030);\n"
      "img.fillrect(2, 3, 7, 5, 0xFFFF0000); img.fillroundedrect(10, 1, 12, 9, 3, 0x4000FF00);\n"
      "img.savepng(\"" +
      path + "\");\n");
  image* im = imageof(1);
  ASSERT_NE(im, nullptr);
  ASSERT_NE(im->pixels, nullptr) << "the object keeps its pixels";
  int st = -1;
  std::string check = codectest_sh("pngcheck -v '" + path + "' 2>&1", &st);
  EXPECT_EQ(st, 0) << check;
  std::string pil = codectest_sh("/usr/bin/python3 -c \"import sys; from PIL import Image; im = Image.open('" + path +
                                 "'); sys.stdout.buffer.write(im.mode.encode() + b' ' + im.tobytes())\"");
  std::string want = "RGBA ";
  for (u32 y = 0; y < im->height; y++)
    for (u32 x = 0; x < im->width; x++) {
      u32 p = image_getpixel(im, static_cast<i32>(x), static_cast<i32>(y));
      want += {static_cast<char>(p >> 16), static_cast<char>(p >> 8), static_cast<char>(p), static_cast<char>(p >> 24)};
    }
  EXPECT_EQ(pil, want);
  // The rounded rectangle wrote the colour's alpha inside it.
  EXPECT_EQ(image_getpixel(im, 16, 5), 0x4000FF00u);
  EXPECT_EQ(image_getpixel(im, 9, 5), 0x80102030u);
}

TEST_F(vudivector, GoldenRoundedRectangles) {
  run(vudiscene::ROUNDEDRECTS);
  cycle();
  image* im = imageof(1);
  ASSERT_NE(im, nullptr);
  golden_check(im, TEST_SOURCE_DIR "/tests/script/vudi/golden", "roundedrects.ppm");
}

// Vector objects, their paths, a render and an image's rounded rectangle
// with refused memory: nothing leaks and the runtime still runs.
TEST_F(vudifix, VectorObjectsUnderRefusedMemory) {
  done();
  init(nullptr, nullptr);
  constexpr auto m = vudifix_setm;
  constexpr auto call = vudifix_call;
  std::string p = "varmem 16; declobj 1 0.21; call 0 0.1; " + vudifix_decl(VC_OBJECT, 1, VM_OBJECT_COUNT) + "; " +
                  m(1, VM_OBJECT_XS, 40) + m(1, VM_OBJECT_YS, 30) + call(1, VC_OBJECT, VF_OBJECT_OPEN) +
                  vudifix_decl(VC_VECTOR, 2, VM_VECTOR_COUNT) + "; ";
  for (i32 i = 0; i < 8; i++)
    p += m(2, VM_VECTOR_P1, i) + m(2, VM_VECTOR_P2, i) + m(2, VM_VECTOR_P3, 30) + m(2, VM_VECTOR_P4, 20) +
         m(2, VM_VECTOR_P5, 6) + call(2, VC_VECTOR, VF_VECTOR_DRAWROUNDEDRECT);
  p += "refobj 1 2." + std::to_string(VM_VECTOR_P1) + "; " + call(2, VC_VECTOR, VF_VECTOR_RENDER) +
       m(1, VM_OBJECT_P3, 20) + m(1, VM_OBJECT_P4, 20) + m(1, VM_OBJECT_P5, 5) + m(1, VM_OBJECT_P6, 0xFFFFFF) +
       call(1, VC_OBJECT, VF_OBJECT_FILLROUNDEDRECT) + "end";
  u32 refused = vudifix_sweep(
      &clock, vmasm(p),
      [](rtgrproc* r) {
        rtgrobject* v = rtgrproc_object(r, 2);
        return v != nullptr && v->members[VM_VECTOR_OK].value == 1;
      },
      [](rtgrproc* r) { rtgrproc_cycle(r); });
  EXPECT_GE(refused, 1u);
}

}  // namespace
