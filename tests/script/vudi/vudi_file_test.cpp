// file and settingsfile objects: files and trees on a temporary folder
// (symbolic links inside trees never followed), the manifest rewrite of an
// executable, pictures converted to vx3 image files and read back, and the
// key=value round trip of settings files.
#include <sys/stat.h>
#include <unistd.h>

#include "codecs/codecs_fixture.h"
#include "codecs/imagefile.h"
#include "image/image.h"
#include "script/vudi/vudiprogram.h"
#include "storage/fileutil.h"

namespace {

// Runs scripts with file and settingsfile objects against a temporary folder and checks the
// printed results, the log and the files left on disk. Most tests lay out their files first, join
// fileop() statements into one script and compare the printed numbers as one string, so the order
// of the statements is the order of the results. The settings tests extend the same fixture and
// also look into the object's payload for its entry count and capacity.
class vudifile : public vudiprogram {
 public:
  std::string p(const std::string& name) const { return dir.file(name); }
  // A file object's statement with the two paths, then its result member.
  std::string fileop(const std::string& a, const std::string& b, const char* method, const char* member) {
    // The blank after each number lets several operations be compared as one string. Paths go into
    // the script unescaped, so they may hold no quote or backslash.
    return "f.p1 = \"" + a + "\"; f.p2 = \"" + b + "\"; f." + method + "(); printf(\"%d \", f." + member + ");\n";
  }
  testutil_tempdir dir{"vudifile"};
};

TEST_F(vudifile, CompareCopyMkdirDelExists) {
  testutil_writefile(p("a"), "abc");
  testutil_writefile(p("b"), "abc");
  testutil_writefile(p("c"), "abd");
  testutil_writefile(p("d"), "abcd");
  testutil_writefile(p("e1"), "");
  testutil_writefile(p("e2"), "");
  // The results stand in statement order. The sixth, after mkdir, is 0 although the folder is
  // made, as the copies into it show. copy reports through ok and leaves equal at 0, which is why
  // it is run twice here, once for each member.
  std::string src = "file f;\n" + fileop(p("a"), p("b"), "compare", "equal") +
                    fileop(p("a"), p("c"), "compare", "equal") + fileop(p("a"), p("d"), "compare", "equal") +
                    fileop(p("e1"), p("e2"), "compare", "equal") + fileop(p("a"), p("none"), "compare", "equal") +
                    fileop(p("sub"), "", "mkdir", "ok") + fileop(p("c"), p("sub/c2"), "copy", "equal") +
                    fileop(p("c"), p("sub/c2"), "copy", "ok") + fileop(p("none"), p("sub/n"), "copy", "ok") +
                    fileop(p("sub/c2"), "", "exists", "ok") + fileop(p("sub"), "", "exists", "ok") +
                    fileop(p("sub/c2"), "", "del", "ok") + fileop(p("sub/c2"), "", "exists", "ok");
  // Two empty files stay "not equal", as scripts have always seen them.
  EXPECT_EQ(run(src), "1 0 0 0 0 0 0 1 0 1 1 1 0 ");
  EXPECT_EQ(testutil_readfile(p("sub/c2")), "");
  // A copy whose source is missing may not leave an empty destination behind.
  EXPECT_FALSE(file_exists(p("sub/n").c_str()));
}

TEST_F(vudifile, PathsAreRefusedNeverCutAbove511Bytes) {
  // UTF-16 units count by their UTF-8 bytes: 170 three-byte characters and
  // two more bytes make 512.
  std::string euros;
  // Each of these characters is one UTF-16 unit but three UTF-8 bytes. The path in the last row
  // has only 172 units, so a limit counted in units would let it through.
  for (int i = 0; i < 170; i++) euros += "\u20ac";
  run("file f;\n");
  // The pointer is used for all rows, which works because no other program is run in between.
  vmvar* f = rt.program.objects[2]->members;
  // The first path has exactly 511 bytes and is accepted, the other two have 512. An empty log
  // marks the accepted row.
  struct row {
    std::string path;
    u32 method;
    const char* log;
  } rows[] = {
      {"/" + std::string(510, 'y'), VF_FILE_EXISTS, ""},
      {"/" + std::string(511, 'x'), VF_FILE_MKDIR, "text of 512 bytes refused\n"},
      {"/" + euros + "z", VF_FILE_EXISTS, "text of 512 bytes refused\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.path.size());
    vudi_setstring(&rt, &f[VM_FILE_P1], r.path.c_str());
    // 7 is a value the method would not write, so it shows whether ok was touched at all.
    vudi_setint(&f[VM_FILE_OK], 7);
    // Made anew for each row, so the text compared is that of this one call.
    testutil_capture cap;
    vudi_file(&rt, r.method, f);
    EXPECT_EQ(cap.text(), r.log);
    // The accepted path names no file and gives 0. A refused call returns before it writes ok, so
    // the 7 stays.
    EXPECT_EQ(f[VM_FILE_OK].value, r.method == VF_FILE_EXISTS && r.log[0] == 0 ? 0 : 7);
  }
}

TEST_F(vudifile, TreesWithLinksAreNeverFollowed) {
  // Outside the tree: a file and a folder that links inside it point to.
  testutil_writefile(p("outside.txt"), "keep");
  ASSERT_EQ(mkdir(p("outdir").c_str(), 0700), 0);
  testutil_writefile(p("outdir/inner"), "keep too");
  ASSERT_EQ(mkdir(p("src").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(p("src/d").c_str(), 0700), 0);
  testutil_writefile(p("src/f1"), "one");
  testutil_writefile(p("src/d/f2"), "two");
  ASSERT_EQ(symlink(p("outside.txt").c_str(), p("src/link").c_str()), 0);
  // A removal or copy that entered this link would reach outdir/inner, which lies outside the
  // tree.
  ASSERT_EQ(symlink(p("outdir").c_str(), p("src/d/dirlink").c_str()), 0);
  // The second result is 1 although the copy lacks both links, so comparefolder does not count
  // them as a difference. The third compares folders with different contents and has to give 0.
  std::string out = run("file f;\n" + fileop(p("src"), p("dst"), "copyfolder", "ok") +
                        fileop(p("src"), p("dst"), "comparefolder", "equal") +
                        fileop(p("src/d"), p("dst"), "comparefolder", "equal") + fileop(p("src"), "", "rmdir", "ok"));
  EXPECT_EQ(out, "1 1 0 1 ");
  EXPECT_EQ(testutil_readfile(p("dst/d/f2")), "two");
  struct stat st {};
  // lstat looks at the name itself, whereas stat would follow a link and fail for one that points
  // nowhere, hiding that it was copied.
  EXPECT_NE(lstat(p("dst/link").c_str(), &st), 0) << "a link is left out of the copy";
  EXPECT_NE(lstat(p("dst/d/dirlink").c_str(), &st), 0);
  EXPECT_NE(lstat(p("src").c_str(), &st), 0) << "the tree is gone";
  EXPECT_EQ(testutil_readfile(p("outside.txt")), "keep");
  EXPECT_EQ(testutil_readfile(p("outdir/inner")), "keep too");
}

// An executable-like file: bytes, the manifest padded with blanks to 821
// characters and its NUL, more bytes.
std::string manifested() {
  std::string m =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\r\n"
      "  <assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\">\r\n"
      "  </assembly>\r\n";
  // Also cuts: the text above has to stay shorter than 821 characters, or its end would be lost.
  m.resize(821, ' ');
  return std::string(300, '\x7f') + m + std::string(1, '\0') + std::string(200, 'Z');
}

TEST_F(vudifile, ManifestRewriteInPlace) {
  testutil_writefile(p("prog"), manifested());
  // An unusual mode for a data file, set so that a rewrite through a newly created file would show
  // up as changed permissions.
  ASSERT_EQ(chmod(p("prog").c_str(), 0755), 0);
  run("file f;\n" + fileop(p("prog"), "Lamp", "winexe_setadmin", "ok"));
  std::string once = testutil_readfile(p("prog"));
  EXPECT_EQ(once.size(), manifested().size());
  EXPECT_NE(once.find("name=\"Lamp\""), std::string::npos);
  EXPECT_NE(once.find("level=\"requireAdministrator\""), std::string::npos);
  // Works on the result of the first rewrite, so the manifest written there must itself be found
  // and replaced again.
  run("file f;\n" + fileop(p("prog"), "Lamp", "winexe_setuser", "ok"));
  std::string twice = testutil_readfile(p("prog"));
  EXPECT_EQ(twice.size(), once.size());
  EXPECT_NE(twice.find("level=\"asInvoker\""), std::string::npos);
  // The manifest occupies bytes 300 to 1120 and its NUL is byte 1121. The slice starts at 1081, so
  // the new text may use at most 781 characters and the rest must be blanks again, with the NUL
  // unmoved.
  EXPECT_EQ(twice.substr(300 + 821 - 40, 41), std::string(40, ' ') + std::string(1, '\0'));
  struct stat st {};
  ASSERT_EQ(stat(p("prog").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u) << "the file is rewritten in place";
}

// Pictures made by PIL (JPEGs of flat 8x8 blocks; a JPEG is kept as a DCT
// image, re-coded with a quantiser step of 10, hence the tolerance): an RGB PNG, an RGBA PNG, two JPEGs, a link to a
// PNG and a folder named like a picture; PIL's own pixels in NAME.px.
const char* kpictures = R"(
from PIL import Image
import os, sys
d = sys.argv[1]
os.makedirs(d + '/in/x.png')
a = Image.new('RGB', (7, 5))
a.putdata([(x * 37 % 256, y * 51, (x * y * 13) % 256) for y in range(5) for x in range(7)])
a.save(d + '/in/a.png')
b = Image.new('RGBA', (3, 2))
b.putdata([(10, 20, 30, 255), (40, 50, 60, 128), (70, 80, 90, 0), (1, 2, 3, 4), (5, 6, 7, 8), (9, 9, 9, 9)])
b.save(d + '/in/b.png')
c = Image.new('RGB', (16, 16))
c.putdata([((x // 8) * 120 + 40, (y // 8) * 90 + 60, 150) for y in range(16) for x in range(16)])
c.save(d + '/in/c.jpg', quality=95, subsampling=0)
c.transpose(Image.FLIP_LEFT_RIGHT).save(d + '/in/e.f.jpeg', quality=95, subsampling=0)
os.symlink(d + '/in/a.png', d + '/in/l.png')
for n in ['a.png', 'b.png', 'c.jpg', 'e.f.jpeg']:
    im = Image.open(d + '/in/' + n)
    open(d + '/' + n + '.px', 'wb').write(im.convert('RGBA').tobytes())
)";

TEST_F(vudifile, FolderPicturesBecomeVx3Files) {
  testutil_writefile(p("mk.py"), kpictures);
  int status = 0;
  // Needs python3 with PIL; without them the status is not 0 and the test fails here.
  codectest_sh("/usr/bin/python3 '" + p("mk.py") + "' '" + dir.path() + "'", &status);
  ASSERT_EQ(status, 0);
  ASSERT_EQ(mkdir(p("out").c_str(), 0700), 0);
  run("file f;\n" + fileop(p("in"), p("out"), "copyconvertfolderimages", "ok"));
  // Only the last extension is replaced: e.f.jpeg becomes e.f.vx3. The PNGs must match exactly,
  // the JPEGs within 5 steps per channel.
  struct row {
    const char* file;
    const char* vx3;
    int tolerance;
  } rows[] = {{"a.png", "a.vx3", 0}, {"b.png", "b.vx3", 0}, {"c.jpg", "c.vx3", 5}, {"e.f.jpeg", "e.f.vx3", 5}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.file);
    std::string data = testutil_readfile(p(std::string("out/") + r.vx3));
    ASSERT_FALSE(data.empty());
    std::string want = testutil_readfile(p(std::string(r.file) + ".px"));
    image im;
    image_init(&im, &mem);
    ASSERT_EQ(image_loadvx3(&im, reinterpret_cast<const u8*>(data.data()), static_cast<u32>(data.size())), 1u);
    // Guards the loop below, which takes its pixel count from the image and indexes the reference
    // with it.
    ASSERT_EQ(static_cast<size_t>(im.width) * im.height * 4, want.size());
    int worst = 0;
    for (u32 i = 0; i < im.width * im.height; i++) {
      // Reads the pixels as one run, so it relies on loaded rows following each other without
      // spare units.
      u32 px = image_pix32(&im)[i];
      for (u32 c = 0; c < 3; c++) {
        // Red sits in bits 16 to 23, while PIL's bytes run R, G, B, A: channel 0 is shifted by 16
        // and channel 2 by 0. The reference goes through u8 because a plain char may be negative
        // above 127.
        int got = static_cast<int>((px >> (16 - 8 * c)) & 0xFF), ref = static_cast<u8>(want[i * 4 + c]);
        worst = std::max(worst, std::abs(got - ref));
      }
      // Other formats carry no alpha to compare, so their top byte is ignored.
      if (im.fmt == PIXFMT_8888) {
        EXPECT_EQ(px >> 24, static_cast<u8>(want[i * 4 + 3])) << i;
      }
    }
    EXPECT_LE(worst, r.tolerance);
    image_free(&im);
  }
  struct stat st {};
  EXPECT_NE(lstat(p("out/l.vx3").c_str(), &st), 0) << "a link is no picture of the folder";
  EXPECT_NE(lstat(p("out/x.vx3").c_str(), &st), 0) << "nor is a folder";
  // Folders over 255 bytes are refused.
  std::string deep = p(std::string(300, 'q'));
  run("file f;\n" + fileop(deep, p("out"), "copyconvertfolderimages", "ok"));
  EXPECT_EQ(log, "copyconvertfolderimages: folder too long\n");
}

// ---- settings files ------------------------------------------------------------------
class vudisettingsfile : public vudifile {
 public:
  // Looks the object up on each call, so the result belongs to the program run last. It is null
  // when no settingsfile is declared.
  vudisettings* payload() {
    for (i32 s = 1; s < rt.highmark; s++)
      if (rt.objects[s] != nullptr && rt.objects[s]->type == RTGRT_SETTINGSFILE)
        return static_cast<vudisettings*>(rt.objects[s]->payload);
    return nullptr;
  }
};

TEST_F(vudisettingsfile, RoundTrip) {
  // Covers one odd line each: an empty value, blanks and a tab around key and value, no equals
  // sign, an empty key, a second equals sign, a line of 5 + 1100 bytes and a last line without its
  // end.
  testutil_writefile(p("s.txt"), "a=-5\r\nb=0x1F\r\nc=\r\n  d \t=  42  \r\nnoequals\r\n = 7\r\ne=x=y\r\nlong=" +
                                     std::string(1100, 'v') + "\r\nf=9");
  std::string out = run("settingsfile s;\ns.open(\"" + p("s.txt") +
                        "\");\n"
                        "s.get(\"a\"); printf(\"%s|\", s.value);\n"
                        "s.get(\"b\"); printf(\"%d|\", s.value);\n"
                        "s.get(\"c\"); printf(\"%d|\", s.value);\n"
                        "s.get(\"d\"); printf(\"%d|\", s.value);\n"
                        "s.get(\"e\"); printf(\"%s|\", s.value);\n"
                        "s.get(\"none\"); printf(\"%d|\", s.value);\n"
                        "s.save();\n");
  EXPECT_EQ(out, "-5|31|0|42|x=y|0|");
  EXPECT_EQ(log, "settingsfile: line of 1105 bytes skipped\n");
  // save() writes the entries, not the old text: hexadecimal digits turn lower case, the empty
  // value becomes 0, blanks around the equals sign go, skipped lines vanish and the last line
  // gains its CR LF.
  EXPECT_EQ(testutil_readfile(p("s.txt")), "a=-5\r\nb=0x1f\r\nc=0\r\nd=42\r\ne=x=y\r\nf=9\r\n");
}

TEST_F(vudisettingsfile, SetKindsRefusalsAndCopy) {
  testutil_writefile(p("s.txt"), "a=-5\r\nb=0x1F\r\nc=3\r\n");
  // Changed entries keep their place and new ones go to the end. A name with an equals sign is
  // refused because k=x=1 would read back as entry k. Refusals are logged and the script carries
  // on.
  run("settingsfile s;\ns.open(\"" + p("s.txt") +
      "\");\n"
      "s.value = 5; s.set(\"b\");\n"            // a hexadecimal entry stays one
      "s.value = 7; s.set(\"a\");\n"            // a text entry becomes decimal
      "s.value = \"t\"; s.set(\"c\");\n"        // a text makes it text
      "s.value = 0 - 1; s.set(\"g\");\n"        // appended
      "s.value = \"a\\nz=1\"; s.set(\"h\");\n"  // a line end would add an entry
      "s.value = 1; s.set(\"k=x\");\n"
      "s.savecopy(\"" +
      p("copy.txt") + "\");\n");
  EXPECT_EQ(log, "settingsfile: entry h refused\nsettingsfile: entry k=x refused\n");
  EXPECT_EQ(testutil_readfile(p("copy.txt")), "a=7\r\nb=0x5\r\nc=t\r\ng=-1\r\n");
  EXPECT_EQ(testutil_readfile(p("s.txt")), "a=-5\r\nb=0x1F\r\nc=3\r\n") << "save() was not called";
}

TEST_F(vudisettingsfile, EntriesGrowBy16) {
  std::string text;
  for (int i = 0; i < 16; i++) text += "k" + std::to_string(i) + "=" + std::to_string(i) + "\r\n";
  // The seventeenth line has no equals sign and may not take up an entry, or the capacity would
  // already have grown.
  testutil_writefile(p("16.txt"), text + "no line\r\n");
  testutil_writefile(p("17.txt"), text + "k16=1\r\n");
  run("settingsfile s;\ns.open(\"" + p("16.txt") + "\");\n");
  ASSERT_NE(payload(), nullptr);
  EXPECT_EQ(payload()->capacity, 16u);
  // The seventeenth entry is added by set(), so growth is tested apart from reading a file.
  run("settingsfile s;\ns.open(\"" + p("16.txt") + "\");\ns.value = 1; s.set(\"new\");\n");
  EXPECT_EQ(payload()->capacity, 32u);
  EXPECT_EQ(payload()->count, 17u);
  // The second open() has to drop the 17 entries of the first even though it reads nothing.
  run("settingsfile s;\ns.open(\"" + p("17.txt") + "\");\ns.open(\"" + p("missing") + "\");\n");
  EXPECT_EQ(payload()->count, 0u) << "a missing file gives no entries";
}

TEST_F(vudisettingsfile, AllocationFailures) {
  testutil_writefile(p("s.txt"), "a=1\r\nb=text\r\nc=0x2\r\n");
  std::vector<u32> code = vmasm(
      "varmem 4; " + vudifix_decl(VC_SETTINGSFILE, 0, VM_SETTINGSFILE_COUNT) + "; " +
      vudifix_settext(0, VM_SETTINGSFILE_P1, p("s.txt")) + vudifix_call(0, VC_SETTINGSFILE, VF_SETTINGSFILE_OPEN) +
      vudifix_settext(0, VM_SETTINGSFILE_VALUE, "new") + vudifix_settext(0, VM_SETTINGSFILE_P1, "d") +
      vudifix_call(0, VC_SETTINGSFILE, VF_SETTINGSFILE_SET) + vudifix_settext(0, VM_SETTINGSFILE_P1, p("o.txt")) +
      vudifix_call(0, VC_SETTINGSFILE, VF_SETTINGSFILE_SAVECOPY) + "end");
  // The result counts as complete only if the copy holds all three old entries and the new one.
  // The copy is deleted by the last function because a file left from an earlier pass would
  // satisfy that test.
  u32 refused = vudifix_sweep(
      &clock, code, [&](rtgrproc*) { return testutil_readfile(p("o.txt")) == "a=1\r\nb=text\r\nc=0x2\r\nd=new\r\n"; },
      {}, [&]() { unlink(p("o.txt").c_str()); });
  // With no refusal at all the sweep would not have tested a single failure.
  EXPECT_GE(refused, 1u);
}

}  // namespace
