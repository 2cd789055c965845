// Text and text renderer objects: lines of a text, archive texts, the PDF
// help page (checked by qpdf and pdftotext) with the desktop opener replaced
// by a recorder, font selection from the cache and the archive, the font
// keep-alive, long font names, and a rich-text help excerpt drawn into an
// image (golden picture).
#include <cstdio>
#include <cstring>

#include "graphics/font.h"
#include "graphics/markup.h"
#include "image/image.h"
#include "runtime/str.h"
#include "script/vm/vm.h"
#include "script/vudi/vudiprogram.h"
#include "script/vudi/vudiscene.h"
#include "storage/resources.h"
#include "support/golden.h"

namespace {

// UTF-8 never needs more 16-bit units than it has bytes, so the size plus one for the end is
// enough room. The string is then cut to the length the conversion returns.
std::u16string widen(const std::string& s) {
  std::u16string w(s.size() + 1, 0);
  w.resize(str_utf8tow(s.c_str(), reinterpret_cast<u16*>(w.data()), static_cast<u32>(w.size())));
  return w;
}

// The pointer is good only as long as the string lives, so a temporary may be passed only within
// one call expression.
const u16* units(const std::u16string& s) { return reinterpret_cast<const u16*>(s.c_str()); }

// An archive entry's bytes from the program's own archive.
std::string linked(const char* name) {
  // The bytes are copied into the string before the archive and its memory are released, since d
  // points into them. A missing entry gives an empty string.
  memory m{};
  memory_create(&m);
  resources r;
  resources_init(&r, &m);
  u32 len = 0;
  const u8* d = resources_get(&r, name, &len);
  std::string bytes = d != nullptr ? std::string(reinterpret_cast<const char*>(d), len) : std::string();
  resources_free(&r);
  memory_freemem(&m);
  return bytes;
}

// Names the long-name test selects: one of exactly 127 bytes, and the 126
// bytes that a 200-byte name cut on a character boundary leaves.
const std::string NAME127 = "fnt/" + std::string(119, 'b') + ".vx3";
// The lengths are 4 + 119 + 4 = 127 and 4 + 118 + 4 = 126. The different letters keep one name
// from being the start of the other.
const std::string NAME126 = "fnt/" + std::string(118, 'a') + ".vx3";

// Returns standard output only. The exit status is dropped, and a command that cannot be started
// gives an empty string.
std::string shell(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

bool have(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null").c_str()) == 0;
}

// The runtime's opener is a plain function without an object to store into, so the paths go into
// this list, which SetUp clears for each test.
std::vector<std::string> g_opened;
bool recordopen(const char* path) {
  g_opened.push_back(path);
  return true;
}

// SetUp packs a small archive and hands it to the runtime in place of its own. A test compiles a
// script, then often goes on by writing an object's members with arg or argtext and calling a
// method through call, without further script code.
class vuditext : public vudiprogram {
 public:
  void SetUp() override {
    vudiprogram::SetUp();
    // The fonts come from the program's own archive and are packed again below, under their names
    // and under the long names: NAME127 is the regular face and NAME126 the bold one.
    sans = linked("fnt/sans_16.vx3");
    bold = linked("fnt/sans_16_bold.vx3");
    ASSERT_FALSE(sans.empty());
    const std::string help =
        "Lamps\nGr\xC3\xB6\xC3\x9F"
        "e\n";
    entry("txt/help.txt", help);
    entry("fnt/sans_16.vx3", sans);
    entry("fnt/sans_16_bold.vx3", bold);
    entry(NAME127, sans);
    entry(NAME126, bold);
    // These inputs only point into the entries, so the entries must stay unchanged until the
    // archive is packed.
    std::vector<resinput> in;
    for (const auto& e : entries)
      in.push_back({e.first.c_str(), reinterpret_cast<const u8*>(e.second.data()), static_cast<u32>(e.second.size())});
    archive = resources_pack(&mem, in.data(), static_cast<u32>(in.size()), &archivelen);
    ASSERT_NE(archive, nullptr);
    resources_initarchive(&res, &mem, archive, archivelen);
    rt.res = &res;
    g_opened.clear();
  }
  void TearDown() override {
    // The resources go first because they read from the archive. The archive goes back to mem
    // before the base takes its turn.
    resources_free(&res);
    memory_free(&mem, archive);
    vudiprogram::TearDown();
  }
  // Has an effect only before SetUp packs the archive.
  void entry(const std::string& name, const std::string& bytes) { entries.emplace_back(name, bytes); }
  // Compiles the program and runs its main part; what the host logged.
  std::string load(const std::string& source) {
    compile(source);
    return log;
  }
  // The nth declared object of a class.
  u32 object(u32 klass, u32 nth = 0) {
    // The countdown runs only on objects of the wanted class, because the class is compared first.
    // With nth 1 the first match is passed over and the second one's number is returned.
    for (u32 i = 0; i < rt.program.objectcapacity; i++) {
      vmobject* o = rt.program.objects[i];
      if (o != nullptr && o->klass == klass && nth-- == 0) return i;
    }
    ADD_FAILURE() << "no object of class " << klass;
    return 0;
  }
  // Host calls with arguments given as the script gives them.
  void arg(u32 obj, u32 member, i32 v) {
    vmvar* x = &members(obj)[member];
    vudi_setint(x, v);
    // The state marks the value as an argument given for this call. Without it the value would be
    // taken for a leftover.
    x->state = VMSTATE_WRITTEN;
  }
  void argtext(u32 obj, u32 member, const std::u16string& t) {
    vm_setvarstringw(&rt.program, &members(obj)[member], units(t));
  }
  // Goes straight to the dispatcher with the object's members, as a script's call would, and
  // returns what was logged meanwhile. Results are then read from the members.
  std::string call(u32 obj, u32 klass, u32 method) {
    testutil_capture cap;
    vudi_dispatch(&rt, &rt.program, VMREQ_CALL, method, klass, members(obj), nullptr, nullptr, nullptr);
    return cap.text();
  }
  std::u16string textof(u32 obj, u32 member) { return wtext(members(obj)[member]); }
  vuditextrenderer* payload(u32 obj) {
    // The payload belongs to the runtime's object, whose number the script object keeps in its
    // index member.
    return static_cast<vuditextrenderer*>(rtgrproc_object(&rt, members(obj)[VM_TEXTRENDERER_INDEX].value)->payload);
  }
  // A cache of P1's own with one archive font loaded and current.
  struct ownfont {
    memory m{};
    fontcache c{};
    // Gives the tests a width or height to compare with, from the same font bytes but apart from
    // the runtime's cache.
    explicit ownfont(const std::string& bytes) {
      memory_create(&m);
      font_initcache(&c, &m);
      font_load(&c, reinterpret_cast<const u8*>(bytes.data()), static_cast<u32>(bytes.size()), "f.vx3");
    }
    ~ownfont() {
      // The cache is cleared while the memory it was allocated from still exists.
      font_clearcache(&c);
      memory_freemem(&m);
    }
  };

  std::vector<std::pair<std::string, std::string>> entries;
  std::string sans, bold;
  u8* archive = nullptr;
  u32 archivelen = 0;
  resources res{};
};

TEST_F(vuditext, LinesOfAText) {
  load("text t;");
  const u32 t = object(VC_TEXT);
  struct row {
    std::u16string text;
    i32 n;
    std::u16string line;
  } rows[] = {
      {u"one\ntwo\nthree", 0, u"one"},
      {u"one\ntwo\nthree", 2, u"three"},
      {u"one\ntwo\nthree", 3, u""},  // past the last line
      {u"one\ntwo\n", 9, u""},
      {u"a\r\nb\r\n", 0, u"a\r"},  // CR LF: the CR stays in the line
      {u"a\r\nb\r\n", 1, u"b\r"},
      {u"a\n\n\r\t\x01"
       u"b\nc",
       1, u"b"},                       // the control run after a line feed
      {u"\x01\ta\nb", 0, u"\x01\ta"},  // ... only after one
      {u"", 0, u""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::to_string(r.n));
    argtext(t, VM_TEXT_TEXT, r.text);
    arg(t, VM_TEXT_P1, r.n);
    call(t, VC_TEXT, VF_TEXT_GETTEXTLINE);
    EXPECT_EQ(textof(t, VM_TEXT_TEXTLINE), r.line);
    // The length counts the CR too: "a\r" has 2.
    EXPECT_EQ(members(t)[VM_TEXT_TEXTLINELENGTH].value, static_cast<i32>(r.line.size()));
  }
}

TEST_F(vuditext, ArchiveTextsAndUnservedReads) {
  std::string log = load(R"(
text t;
t.loadresfile("txt/help.txt");
t.waitload();
t.gettextline(1);
printf("%d %d %d\n", t.textlinelength, strlen(t.text), t.ok);
t.loadresfile("txt/missing.txt");
printf("%d %d\n", strlen(t.text), t.ok);
text r;
program reader() {
  r.readtext();
  r.readtextlineids();
  printf("%d\n", r.ok);
  r.waitload();
  printf("never\n");
}
reader.start();
)");
  // A missing text keeps the old one, but says that it is not there.
  EXPECT_EQ(printed(), "5 12 1\n12 0\n");
  EXPECT_EQ(textof(object(VC_TEXT), VM_TEXT_TEXT), u"Lamps\nGr\u00F6\u00DFe\n");
  // Gives the reader several frames, so that a wait which ended by mistake would print "never".
  for (int i = 0; i < 3; i++) {
    advance(17);
    cycle();
  }
  EXPECT_EQ(printed(), "0\n") << "nobody answers the reads: the program context waits";
  // The second text object is r. Its two reads took requests 1 and 2, and neither was answered.
  rtgrobject* r = rtgrproc_object(&rt, members(object(VC_TEXT, 1))[VM_TEXT_INDEX].value);
  EXPECT_EQ(r->request, 2u) << "each read takes the next request number";
  EXPECT_EQ(r->loaded, 0);
  EXPECT_EQ(call(object(VC_TEXT), VC_TEXT, VF_TEXT_OPEN), "vx3pl call text fct 0\n");
}

TEST_F(vuditext, HelpPageAsPdf) {
  if (!have("qpdf") || !have("pdftotext")) GTEST_SKIP() << "qpdf and pdftotext (poppler-utils) are needed";
  // A folder of its own, so that its listing further down shows exactly what savepdf wrote.
  testutil_tempdir data("vuditext");
  rt.datafolder = data.path().c_str();
  // Set before the program runs, so that saving records the path instead of starting a viewer.
  rt.shellopen = recordopen;
  load(R"(
text t;
t.text = "<b>Lamp colours</b><br>Green means ready, <b>red</b> means stop.<hr>Segments blink in step.";
t.savepdf("help page.pdf", 14);
)");
  const std::string pdf = data.file("help page.pdf");
  ASSERT_EQ(g_opened, std::vector<std::string>{pdf});
  EXPECT_EQ(std::system(("qpdf --check '" + pdf + "' >/dev/null 2>&1").c_str()), 0);
  std::string words = shell("pdftotext '" + pdf + "' - 2>/dev/null");
  // The words are looked for one by one, because the page may break the lines between them.
  for (const char* w : {"Lamp", "colours", "Green", "ready,", "red", "stop.", "Segments", "step."})
    EXPECT_NE(words.find(w), std::string::npos) << w << " in " << words;

  // Names that would leave the data folder, and a name over 511 bytes.
  const u32 t = object(VC_TEXT);
  // Each name must be refused before a file is made or opened. The last has 600 bytes, over the
  // limit of 511.
  for (const std::string& name :
       std::vector<std::string>{"../up.pdf", "a/b.pdf", "a\\b.pdf", "..", "/tmp/x.pdf", std::string(600, 'x')}) {
    SCOPED_TRACE(name);
    argtext(t, VM_TEXT_P1, widen(name));
    EXPECT_EQ(call(t, VC_TEXT, VF_TEXT_SAVEPDF), "savepdf: name " + name + " refused\n");
  }
  EXPECT_EQ(g_opened.size(), 1u);
  // With -A the list has hidden files too, so a half-written or oddly named file would also show.
  EXPECT_EQ(shell("ls -A '" + data.path() + "'"), "help page.pdf\n");
  // Without text nothing is written.
  argtext(t, VM_TEXT_P1, u"empty.pdf");
  // A fresh variable takes the text away. The file name is a good one, so the empty log shows that
  // the lack of text ends the call quietly.
  members(t)[VM_TEXT_TEXT] = vmvar{};
  EXPECT_EQ(call(t, VC_TEXT, VF_TEXT_SAVEPDF), "");
  EXPECT_EQ(g_opened.size(), 1u);
}

TEST_F(vuditext, ArchiveFontsAndTheSameFontTwice) {
  load(R"(
textrenderer r;
r.setfont("fnt/sans_16.vx3");
r.calcstringwidth("Lamp colours");
printf("%d %d\n", r.ok, r.stringwidth);
)");
  const u32 r = object(VC_TEXTRENDERER);
  // The expected width and height come from this separate cache, so they do not depend on what the
  // runtime loaded.
  ownfont own(sans);
  EXPECT_EQ(printed(), "1 " + std::to_string(textrender_textwidth(&own.c, units(u"Lamp colours"))) + "\n");
  EXPECT_EQ(members(r)[VM_TEXTRENDERER_FONTHEIGHT].value, static_cast<i32>(own.c.current->lineheight));
  EXPECT_EQ(textof(r, VM_TEXTRENDERER_NAME), u"Sans");
  EXPECT_EQ(textof(r, VM_TEXTRENDERER_FONT), u"fnt/sans_16.vx3");
  ASSERT_NE(rt.fonts, nullptr);
  const font* first = rt.fonts->current;
  EXPECT_EQ(first->expiry, cal_getms(&clock) + VUDI_FONTKEEPMS);

  // The same name again: ok and nothing else, not even the current font.
  const u32 loads = rt.fonts->serial;
  // Emptied on purpose: had setfont selected the font again, current would no longer be null.
  rt.fonts->current = nullptr;
  argtext(r, VM_TEXTRENDERER_P1, u"fnt/sans_16.vx3");
  call(r, VC_TEXTRENDERER, VF_TEXTRENDERER_SETFONT);
  EXPECT_EQ(members(r)[VM_TEXTRENDERER_OK].value, 1);
  EXPECT_EQ(rt.fonts->current, nullptr);
  EXPECT_EQ(rt.fonts->serial, loads);
  // A font the cache holds is selected by its own name without a load.
  argtext(r, VM_TEXTRENDERER_P1, u"Sans");
  call(r, VC_TEXTRENDERER, VF_TEXTRENDERER_SETFONT);
  EXPECT_EQ(members(r)[VM_TEXTRENDERER_OK].value, 1);
  // Here the font is selected again, since "Sans" is not the name given last.
  EXPECT_EQ(rt.fonts->current, first);
  EXPECT_EQ(rt.fonts->serial, loads);
}

TEST_F(vuditext, AMissingFontIsRequestedAndNeverServed) {
  // The archive has neither file, and the cache is still empty, so "Sans" finds nothing although a
  // font of that name lies in the archive under its file name.
  std::string log = load(R"(
textrenderer r;
r.open();
r.open("fnt/none.vx3");
printf("%d\n", r.ok);
r.setfont("Sans");
r.setboldfont("fnt/none_bold.vx3");
)");
  // Three requests, traced only while debugging.
  EXPECT_EQ(log, "");
  EXPECT_EQ(printed(), "0\n");
  const u32 r = object(VC_TEXTRENDERER);
  EXPECT_EQ(members(r)[VM_TEXTRENDERER_OK].value, 0);
  // The font member takes only a name that was really selected, so it stays empty.
  EXPECT_EQ(textof(r, VM_TEXTRENDERER_FONT), u"");
  EXPECT_EQ(payload(r)->request, 3u);
  EXPECT_EQ(call(r, VC_TEXTRENDERER, 8), "vx3pl call txtrend fct 8\n");
}

TEST_F(vuditext, LongFontNamesAreCutOnACharacterBoundary) {
  load("textrenderer r;");
  const u32 r = object(VC_TEXTRENDERER);
  std::string accents;
  // 37 letters of two bytes make 74, and 126 + 74 = 200. Byte 127 is the first half of an é, so a
  // cut at 127 has to step back to 126.
  for (int i = 0; i < 37; i++) accents += "\xC3\xA9";
  struct row {
    std::string given, selected;
  } rows[] = {
      {NAME127, NAME127}, {NAME126 + accents, NAME126},  // 200 bytes; a byte cut would split an é
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.given.size());
    argtext(r, VM_TEXTRENDERER_P1, widen(w.given));
    EXPECT_EQ(call(r, VC_TEXTRENDERER, VF_TEXTRENDERER_SETFONT), "");
    // The cut name is an entry of the archive, so the font loads and ok is 1.
    EXPECT_EQ(members(r)[VM_TEXTRENDERER_OK].value, 1);
    EXPECT_EQ(std::string(payload(r)->regular), w.selected);
    // The script reads back the name as it gave it, while the payload holds the cut one.
    EXPECT_EQ(textof(r, VM_TEXTRENDERER_FONT), widen(w.given));
  }
}

TEST_F(vuditext, FontsUnusedFor30SecondsLeaveTheCache) {
  load(R"(
textrenderer r;
r.setfont("fnt/sans_16.vx3");
)");
  const u32 r = object(VC_TEXTRENDERER);
  // Kept across the drop: the test goes on reading this record, whose type turns to 0 when the
  // font leaves.
  font* f = rt.fonts->current;
  // Exactly the keep time, so the clock stands on the expiry itself, which still counts as in
  // time.
  advance(VUDI_FONTKEEPMS);
  cycle();
  EXPECT_EQ(f->type, 1u) << "kept up to its expiry";
  advance(1000);
  cycle();
  EXPECT_EQ(f->type, 0u) << "dropped by the next second's housekeeping";
  // A later use loads it again from the archive.
  argtext(r, VM_TEXTRENDERER_P1, u"Lamp");
  call(r, VC_TEXTRENDERER, VF_TEXTRENDERER_CALCSTRINGWIDTH);
  ownfont own(sans);
  // The renderer remembers which font it had, so measuring is enough to bring it back. The width
  // must be the same as before the drop.
  EXPECT_EQ(members(r)[VM_TEXTRENDERER_STRINGWIDTH].value, textrender_textwidth(&own.c, units(u"Lamp")));
  // The keep time starts again from this use.
  EXPECT_EQ(rt.fonts->current->expiry, cal_getms(&clock) + VUDI_FONTKEEPMS);
}

TEST_F(vuditext, RichTextHelpExcerpt) {
  std::string log = load(vudiscene::help());
  EXPECT_EQ(log, "");
  std::string lines = printed();
  // The start values of ok and the heights differ from what is expected, so a value that was not
  // read cannot pass.
  i32 h = 0, h2 = 0, ok = -1, sx = 0, sy = 0, h3 = 0;
  // The scene prints three lines: the measured height, then the drawn height with ok and the end
  // position, then the height from the call without a target.
  ASSERT_EQ(std::sscanf(lines.c_str(), "%d\n%d %d %d %d\n%d", &h, &h2, &ok, &sx, &sy, &h3), 6) << lines;
  EXPECT_EQ(h2, h) << "measured and drawn alike";
  EXPECT_GT(h, 5 * 18);
  EXPECT_EQ(ok, 0) << "the target's ok drops while it is drawn on";
  EXPECT_EQ(sx, 10);
  EXPECT_GT(sy, 30 + 3 * 18);
  EXPECT_EQ(h3, 7) << "without a target nothing is done";
  rtgrobject* img = rtgrproc_object(&rt, members(object(VC_OBJECT))[VM_OBJECT_INDEX].value);
  // The numbers above cover only the layout. The picture also catches changes in colour, weight
  // and the place of each letter.
  golden_check(static_cast<image*>(img->payload), std::string(TEST_SOURCE_DIR) + "/tests/script/vudi/golden",
               "texthelp.ppm");
}

TEST_F(vuditext, RefusedMemoryLeavesTheRuntimeWhole) {
  compile(R"(
t = "<b>Lamp</b> colours<br><savepos=2>ready";
object img;
img.xs = 64;
img.ys = 48;
img.open();
textrenderer r;
callback draw(code, a, b) {
  getframeticks();
  if (code == CB_FRAMETICK) {
    r.setfont("fnt/sans_16.vx3");
    r.setboldfont("fnt/sans_16_bold.vx3");
    r.printrect(img, 2, 2, 60, 0xFFFFFF, t);
  }
}
)");
  // The code is copied out, because the sweep runs it in runtimes of its own and not in rt.
  std::vector<u32> code(rt.program.code, rt.program.code + rt.program.codecount);
  u32 refused = vudifix_sweep(
      &clock, code,
      [&](rtgrproc* r) {
        // A runtime of the sweep needs this archive too, or the two setfont calls would find no
        // fonts.
        r->res = &res;
        rtgrproc_cycle(r);
        // The goal is reached when a font is current and the saved positions have room for index
        // 2, which the tag savepos=2 uses. That takes a capacity of at least 3.
        return r->fonts != nullptr && r->fonts->current != nullptr && r->fonts->savedcapacity > 2;
      },
      [&](rtgrproc* r) {
        // One second past the keep time, so that the housekeeping drops the fonts, also after a
        // run in which memory was refused.
        advance(VUDI_FONTKEEPMS + 1000);
        rtgrproc_cycle(r);
      });
  // With no refusal at all the sweep would have tested nothing.
  EXPECT_GE(refused, 1u);
}

}  // namespace
