// Files that another program cuts while a door holds them: pictures, fonts,
// files and trees a script compares, copies or rewrites. Each door meets a
// file cut under its read (the OS layer's cut hook, which cuts a file the
// moment it is mapped too) or, for the doors that keep a file for later
// calls, cut after it was opened; it must give what the file held and say
// so. A door that mapped the file would die of SIGBUS on the pages past the
// cut, so each row runs in a child process of its own.
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "codecs/gif.h"
#include "codecs/imagefile.h"
#include "codecs/jpeg.h"
#include "image/image.h"
#include "runtime/os/os_faults.h"
#include "script/vudi/vudiprogram.h"
#include "storage/dirlist.h"
#include "storage/fileutil.h"

namespace {

// What op returned in a child process, or the signal that ended it.
std::string inchild(const std::function<std::string()>& op) {
  int fds[2];
  if (pipe(fds) != 0) return "no pipe";
  fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const std::string r = op();
    _exit(write(fds[1], r.data(), r.size()) == ssize_t(r.size()) ? 0 : 1);
  }
  close(fds[1]);
  std::string r;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) r.append(buf, size_t(n));
  close(fds[0]);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return "no child";
  if (WIFSIGNALED(status)) return std::string("died of ") + strsignal(WTERMSIG(status));
  return r;
}

std::string hashof(const void* p, u64 n) {
  u64 h = 14695981039346656037ull;
  for (u64 i = 0; i < n; i++) h = (h ^ static_cast<const u8*>(p)[i]) * 1099511628211ull;
  return std::to_string(h);
}

// A picture no coder shrinks much, so that its file spans many pages.
std::vector<u32> noise(u32 n) {
  std::vector<u32> px(n);
  u32 s = 12345;
  for (u32& p : px) p = (s = s * 1103515245u + 12345u) >> 8 & 0xFFFFFF;
  return px;
}

class filecut : public vudiprogram {
 public:
  std::string p(const std::string& name) const { return dir.file(name); }
  std::string bytes(const std::string& name) const { return testutil_readfile(p(name)); }
  std::string cutline(const std::string& name, u64 got, u64 size) const {
    return "file " + p(name) + " cut while read: " + std::to_string(got) + " of " + std::to_string(size) + " bytes\n";
  }
  // The JPEG decoder's pixels of the first n bytes of a file, with its lines.
  std::string jpegmem(const std::string& file, u32 n, bool planes) {
    jpegdecoder c;
    jpeg_init(&c, &mem);
    testutil_capture cap;
    u32 w = 0, h = 0, fmt = 0, used = 0;
    const u8* d = reinterpret_cast<const u8*>(file.data());
    std::string r;
    if (planes) {
      u8* yuv = jpeg_decodemem4411(&c, d, n, &w, &h, &used);
      r = yuv != nullptr ? hashof(yuv, yuv420_layout(w, h).total) : "none";
      if (yuv != nullptr) memory_tfree(&mem, yuv);
    } else {
      u32* px = jpeg_decodemem(&c, d, n, &w, &h, &fmt, &used, 0);
      r = px != nullptr ? hashof(px, 4ull * w * h) : "none";
      if (px != nullptr) memory_tfree(&mem, px);
    }
    jpeg_free(&c);
    return cap.text() + std::to_string(w) + "x" + std::to_string(h) + " " + r + "\n";
  }
  // Frame 0 of the first n bytes of a GIF file, with the reader's lines.
  std::string gifmem(const std::string& file, u32 n) {
    gifcodec gif;
    gif_init(&gif, &mem);
    image im;
    image_init(&im, &mem);
    testutil_capture cap;
    const bool ok = gif_openmem(&gif, reinterpret_cast<const u8*>(file.data()), n) && gif_decodeframe(&gif, &im, 0);
    const std::string r = ok ? hashof(im.pixels, 4ull * im.width * im.height) : "none";
    gif_free(&gif);
    image_free(&im);
    return cap.text() + r + "\n";
  }
  testutil_tempdir dir{"filecut"};
};

TEST_F(filecut, DoorsGiveWhatACutFileHeldAndSaySo) {
  // A photo-like JPEG, a GIF frame, a text glyph table of 95 glyphs, two
  // equal files (also as two trees) and an executable whose manifest lies
  // past the middle: each spans a few pages at least.
  const u32 side = 160;
  const std::vector<u32> px = noise(side * side);
  image im;
  image_init(&im, &mem);
  image_create(&im, side, side, PIXFMT_888, 0);
  ASSERT_NE(im.pixels, nullptr);
  memcpy(im.pixels, px.data(), px.size() * 4);
  jpegdecoder enc;
  jpeg_init(&enc, &mem);
  u32 jlen = 0;
  u8* j = jpeg_encode(&enc, &jlen, px.data(), PIXFMT_888, side, side, 95);
  ASSERT_NE(j, nullptr);
  const std::string jpg(reinterpret_cast<char*>(j), jlen);
  memory_tfree(&mem, j);
  jpeg_free(&enc);
  gifcodec gw;
  gif_init(&gw, &mem);
  u32 glen = 0;
  u8* g = gif_creatememory(&gw, side, side, 1) && gif_addframe(&gw, &im, 100) ? gif_getdata(&gw, &glen) : nullptr;
  gif_free(&gw);
  ASSERT_NE(g, nullptr);
  const std::string gif(reinterpret_cast<char*>(g), glen);
  memory_tfree(&mem, g);
  std::string font;
  for (u32 code = 32; code < 127; code++) {
    std::string rec = std::to_string(code) + "\n16 16 0 0 17 18 14 0\n";
    for (u32 r = 0; r < 16; r++) rec += std::string(16, (r + code) % 3 != 0 ? '#' : '.') + "\n";
    const u32 n = static_cast<u32>(rec.size());
    font += std::string{char(n), char(n >> 8), char(n >> 16), char(n >> 24)} + rec;
  }
  std::string data(20000, 0);
  for (size_t i = 0; i < data.size(); i++) data[i] = char(i * 7 + i / 251);
  std::string exe = std::string(12000, '\x7f') +
                    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\r\n"
                    "  <assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\">\r\n"
                    "  </assembly>\r\n";
  exe.resize(12000 + 821, ' ');
  exe += std::string(1, '\0') + std::string(200, 'Z');
  ASSERT_EQ(mkdir(p("t1").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(p("t2").c_str(), 0700), 0);
  // Each row finds the files whole: a mapping cut by the hook is cut on the disk.
  auto writefiles = [&] {
    testutil_writefile(p("photo.jpg"), jpg);
    testutil_writefile(p("anim.gif"), gif);
    testutil_writefile(p("font.txt"), font);
    for (const char* name : {"a", "b", "t1/f", "t2/f"}) testutil_writefile(p(name), data);
    testutil_writefile(p("prog"), exe);
  };

  run("file f;\n");
  vmvar* fo = rt.program.objects[2]->members;
  // The script's file object: a method on p1 and p2, and its result member.
  auto fileop = [&](u32 method, const std::string& a, const std::string& b, u32 member) {
    vudi_setstring(&rt, &fo[VM_FILE_P1], p(a).c_str());
    vudi_setstring(&rt, &fo[VM_FILE_P2], b.c_str());
    vudi_setint(&fo[member], 7);
    vudi_file(&rt, method, fo);
    return std::to_string(fo[member].value);
  };
  auto jpegfile = [&](bool planes) {
    jpegdecoder c;
    jpeg_init(&c, &mem);
    u32 w = 0, h = 0, fmt = 0;
    std::string r = "none";
    if (planes) {
      u8* yuv = jpeg_loadfile4411(&c, p("photo.jpg").c_str(), &w, &h);
      if (yuv != nullptr) r = hashof(yuv, yuv420_layout(w, h).total);
      if (yuv != nullptr) memory_tfree(&mem, yuv);
    } else {
      u32* d = jpeg_loadfile(&c, p("photo.jpg").c_str(), &w, &h, &fmt);
      if (d != nullptr) r = hashof(d, 4ull * w * h);
      if (d != nullptr) memory_free(&mem, d);
    }
    jpeg_free(&c);
    return std::to_string(w) + "x" + std::to_string(h) + " " + r + "\n";
  };
  // The doors that keep a file for later calls meet a cut between the open
  // and the use too, at a page boundary.
  auto giffile = [&](bool cutafteropen) {
    gifcodec gr;
    gif_init(&gr, &mem);
    image frame;
    image_init(&frame, &mem);
    bool ok = gif_openfile(&gr, p("anim.gif").c_str());
    if (cutafteropen) ok = ok && truncate(p("anim.gif").c_str(), 8192) == 0;
    ok = ok && gif_decodeframe(&gr, &frame, 0);
    const std::string r = ok ? hashof(frame.pixels, 4ull * frame.width * frame.height) : "none";
    gif_free(&gr);
    image_free(&frame);
    return r + "\n";
  };
  auto fontfile = [&](bool cutafteropen) {
    glyphfont gf;
    glyphfont_open(&gf, &mem);
    bool ok = glyphfont_load(&gf, p("font.txt").c_str());
    if (cutafteropen) ok = ok && truncate(p("font.txt").c_str(), 8192) == 0;
    // The last glyph's record lies at the file's end.
    ok = ok && glyphfont_glyph(&gf, 126) && gf.width == 16;
    glyphfont_close(&gf);
    return std::string(ok ? "glyph\n" : "none\n");
  };
  const u32 jhalf = jlen / 2, ghalf = glen / 2;
  const u32 fhalf = static_cast<u32>(font.size() / 2), xhalf = static_cast<u32>(exe.size() / 2);
  struct row {
    const char* door;
    bool cutunder;  // cut under the first read or mapping, else by the row itself
    std::function<std::string()> use;
    std::string want;  // the door's lines and result
  } rows[] = {
      {"jpeg_loadfile", true, [&] { return jpegfile(false); },
       cutline("photo.jpg", jhalf, jlen) + jpegmem(jpg, jhalf, false)},
      {"jpeg_loadfile4411", true, [&] { return jpegfile(true); },
       cutline("photo.jpg", jhalf, jlen) + jpegmem(jpg, jhalf, true)},
      {"gif_openfile", true, [&] { return giffile(false); }, cutline("anim.gif", ghalf, glen) + gifmem(gif, ghalf)},
      {"gif_openfile, cut after the open", false, [&] { return giffile(true); }, gifmem(gif, glen)},
      {"glyphfont_load", true, [&] { return fontfile(false); },
       cutline("font.txt", fhalf, font.size()) + "glyphfont load " + p("font.txt") + " failed\nnone\n"},
      {"glyphfont_load, cut after the load", false, [&] { return fontfile(true); }, "glyph\n"},
      {"file_copy", true,
       [&] {
         const i32 r = file_copy(p("a").c_str(), p("copy").c_str());
         return std::to_string(r) + " " + std::to_string(bytes("copy") == data.substr(0, 4096)) + "\n";
       },
       cutline("a", 4096, 20000) + "1 1\n"},
      {"file.compare", true, [&] { return fileop(VF_FILE_COMPARE, "a", p("b"), VM_FILE_EQUAL) + "\n"; },
       cutline("a", 10000, 20000) + "0\n"},
      {"dirlist_comparetrees", true,
       [&] { return std::to_string(dirlist_comparetrees(&mem, p("t1").c_str(), p("t2").c_str())) + "\n"; },
       cutline("t1/f", 10000, 20000) + "0\n"},
      {"file.winexe_setadmin", true,
       [&] {
         fileop(VF_FILE_WINEXE_SETADMIN, "prog", "Lamp", VM_FILE_OK);
         return std::string(bytes("prog") == exe ? "left alone\n" : "rewritten\n");
       },
       cutline("prog", xhalf, exe.size()) + "left alone\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.door);
    writefiles();
    const std::string got = inchild([&] {
      testutil_capture cap;
      os_fault_set(OS_FAULT_CUT, r.cutunder ? 1 : 0);
      const std::string result = r.use();
      os_fault_clearall();
      return cap.text() + result;
    });
    EXPECT_EQ(got, r.want);
  }
  image_free(&im);
}

}  // namespace
