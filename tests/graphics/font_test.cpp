// Font files and the font cache: parsed fields, the slot table and selection,
// expiry, loading from the archive and from disk, and damaged files.
#include "graphics/font.h"

#include <gtest/gtest.h>

#include <string>

#include "font_fixture.h"
#include "support/allocfail.h"
#include "support/testutil.h"

namespace {

// The smallest font the tests need: A advances 7, V advances 6 with a kerning of -1 after A, and x
// has no bitmap. "AV" is therefore 7 + 6 - 1 = 12 wide, which is the width DamagedFilesAreRefused
// expects of the undamaged file.
synthfont tiny(u16 format, i16 leading, const char* name = "Tiny") {
  synthfont f;
  f.format = format;
  f.leading = leading;
  f.lineheight = 13;
  f.space = 3;
  f.name = name;
  f.glyphs = {fonttest_block('A', 7, 5, 6, -6), fonttest_block('V', 6, 5, 6, -6), synthglyph{'x', 4}};
  f.glyphs[1].kerns = {{'A', -1}};
  return f;
}

using Font = fonttest_fixture;

// Formats 1 and 5 both load as type 1, format 2 as type 2. A leading outside the line height
// counts as none: with a line height of 13, both -1 and 14 read back as 0.
TEST_F(Font, FieldsOfEachFormat) {
  struct row {
    u16 format;
    i16 leading;
    u32 type, wantleading;
  } rows[] = {{1, 2, 1, 2}, {5, 0, 1, 0}, {2, 1, 2, 1}, {1, -1, 1, 0}, {1, 14, 1, 0}};
  for (const row& r : rows) {
    // Tells the rows apart in a failure message: format 5 with leading 0 gives 500, format 1 with
    // leading -1 gives 99.
    SCOPED_TRACE(r.format * 100 + r.leading);
    fontbytes f = fonttest_write(tiny(r.format, r.leading));
    ASSERT_EQ(load(f, "tiny.vx3"), 1u);
    const font* ft = c.current;
    ASSERT_NE(ft, nullptr);
    EXPECT_EQ(ft->type, r.type);
    EXPECT_EQ(ft->leading, r.wantleading);
    EXPECT_EQ(ft->lineheight, 13u);
    EXPECT_EQ(ft->spacewidth, 3u);
    EXPECT_EQ(ft->count, 3u);
    EXPECT_STREQ(ft->fontname, "Tiny");
    EXPECT_STREQ(ft->filename, "tiny.vx3");
    EXPECT_NE(ft->data, f.data());  // a copy of its own
    const fontglyph* v = font_glyph(ft, 'V');
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->advance, 6);
    EXPECT_EQ(textrender_kerning(v, 'A'), -1);
    // No pair is listed for x before V, so the search runs to the end of the list and yields 0.
    EXPECT_EQ(textrender_kerning(v, 'x'), 0);
    EXPECT_EQ(font_glyph(ft, 'q'), nullptr);
    // Empties the cache so that the next row starts without this row's font.
    font_freecache(&c);
  }
}

// Both sides of code 256 are tried, each with a duplicate whose advance differs, so the advance
// tells which glyph was found.
TEST_F(Font, FirstOfDuplicateCodesWinsAboveAndBelow256) {
  synthfont f = tiny(1, 0);
  f.glyphs = {synthglyph{'A', 3}, synthglyph{'A', 9}, synthglyph{0x20AC, 5}, synthglyph{0x20AC, 11}};
  ASSERT_EQ(load(fonttest_write(f), "d.vx3"), 1u);
  EXPECT_EQ(font_glyph(c.current, 'A')->advance, 3);
  EXPECT_EQ(font_glyph(c.current, 0x20AC)->advance, 5);
}

TEST_F(Font, NinthLoadEvictsTheOldestEvenWhenCurrent) {
  fontbytes f = fonttest_write(tiny(1, 0));
  const char* names[] = {"f0.vx3", "f1.vx3", "f2.vx3", "f3.vx3", "f4.vx3", "f5.vx3", "f6.vx3", "f7.vx3"};
  // Eight loads fill slots 0 to 7 in order; the next load has to evict.
  for (const char* n : names) ASSERT_EQ(load(f, n), 1u);
  // The oldest load made current again, then used: still the oldest.
  ASSERT_EQ(font_loadfile(&c, "f0.vx3"), 1u);
  // Eviction reuses the record in place, so this pointer stays valid while the font behind it
  // changes.
  font* f0 = c.current;
  EXPECT_EQ(f0, c.fonts[0]);
  ASSERT_EQ(load(f, "f8.vx3"), 1u);
  EXPECT_EQ(c.current, f0) << "the evicted record took the new font";
  EXPECT_STREQ(f0->filename, "f8.vx3");
  EXPECT_FALSE(font_isloaded(&c, "f0.vx3"));
  EXPECT_TRUE(font_isloaded(&c, "f1.vx3"));
  // The next one goes to the next oldest, slot 1.
  ASSERT_EQ(load(f, "f9.vx3"), 1u);
  EXPECT_STREQ(c.fonts[1]->filename, "f9.vx3");
  // Eight loads, f8 and f9 make 10; selecting the already loaded f0 again did not count. The byte
  // total likewise only grows, as eviction takes nothing off it.
  EXPECT_EQ(c.serial, 10u);
  EXPECT_EQ(c.bytesloaded, 10 * f.size());
}

TEST_F(Font, SelectingByFontNameAndByFileName) {
  // The cache keeps only a pointer to these bytes, so the vector must outlive every load from it.
  std::vector<u8> archive = fonttest_archive(
      &m, {{"fnt/a.vx3", fonttest_write(tiny(1, 0, "Alpha"))}, {"fnt/b.vx3", fonttest_write(tiny(1, 0, "Beta"))}});
  usearchive(archive);
  // A family name of a font not loaded leaves no current font.
  EXPECT_EQ(font_setfont(&c, "Alpha"), 0u);
  EXPECT_EQ(c.current, nullptr);
  // The requested name is remembered even though the call failed.
  EXPECT_STREQ(c.fontname, "Alpha");
  // The file name loads it; the font name then finds it.
  EXPECT_EQ(font_setfont(&c, "fnt/a.vx3"), 1u);
  ASSERT_NE(c.current, nullptr);
  EXPECT_STREQ(c.current->fontname, "Alpha");
  font* alpha = c.current;
  EXPECT_EQ(font_setfont(&c, "fnt/b.vx3"), 1u);
  EXPECT_EQ(font_setfont(&c, "Alpha"), 1u);
  EXPECT_EQ(c.current, alpha);
  // Bold keeps the current font when its name is unknown.
  EXPECT_EQ(font_setboldfont(&c, "Gamma"), 0u);
  EXPECT_EQ(c.current, alpha);
  EXPECT_STREQ(c.boldfontname, "Gamma");
  EXPECT_EQ(font_select(&c, "Beta"), 1u);
  EXPECT_STREQ(c.current->fontname, "Beta");
  EXPECT_EQ(font_selectw(&c, W(u"Alpha")), 1u);
  EXPECT_EQ(c.current, alpha);
  // Names with '.' compare file names, others font names.
  EXPECT_TRUE(font_isloaded(&c, "Alpha"));
  EXPECT_TRUE(font_isloaded(&c, "fnt/a.vx3"));
  // The dot makes this a file name, and it must match in full: the folder part "fnt/" is missing.
  EXPECT_FALSE(font_isloaded(&c, "a.vx3"));
  EXPECT_FALSE(font_isloaded(&c, "Alpha.x"));
  // A missing file: "error" and the current font stays.
  memhooks_capture cap;
  EXPECT_EQ(font_loadfile(&c, "fnt/none.vx3"), 0u);
  EXPECT_EQ(font_loadfilew(&c, W(u"fnt/a.png")), 0u);
  EXPECT_EQ(cap.text(), "error fnt/none.vx3\nerror fnt/a.png\n");
  EXPECT_EQ(c.current, alpha);
}

TEST_F(Font, ExpiryIsStrictlyEarlierThanNow) {
  ASSERT_EQ(load(fonttest_write(tiny(1, 0)), "e.vx3"), 1u);
  ASSERT_EQ(load(fonttest_write(tiny(1, 0, "Never")), "n.vx3"), 1u);
  // Set by hand in slot 0, the first load; the second font keeps the expiry that loading gave it.
  c.fonts[0]->expiry = 5000;
  font_freeexpired(&c, 5000);
  EXPECT_TRUE(font_isloaded(&c, "e.vx3"));
  font_freeexpired(&c, 5001);
  EXPECT_FALSE(font_isloaded(&c, "e.vx3"));
  // Expiry releases the file's bytes but leaves the record in its slot for reuse.
  EXPECT_EQ(c.fonts[0]->data, nullptr);
  EXPECT_TRUE(font_isloaded(&c, "Never")) << "expiry 0 never expires";
  // The freed slot is the next one taken.
  ASSERT_EQ(load(fonttest_write(tiny(1, 0)), "again.vx3"), 1u);
  EXPECT_STREQ(c.fonts[0]->filename, "again.vx3");
}

TEST_F(Font, ArchiveFirstThenDisk) {
  testutil_tempdir dir("font");
  const std::string path = dir.file("disk.vx3");
  const fontbytes f = fonttest_write(tiny(2, 0, "Disk"));
  testutil_writefile(path, std::string(f.begin(), f.end()));
  EXPECT_EQ(font_loadfile(&c, path.c_str()), 1u);
  EXPECT_STREQ(c.current->fontname, "Disk");
  EXPECT_EQ(c.current->type, 2u);
  // The shipped archive's fonts.
  EXPECT_EQ(font_loadfile(&c, "fnt/sans_16.vx3"), 1u);
  EXPECT_STREQ(c.current->fontname, "Sans");
  EXPECT_EQ(c.current->lineheight, 19u);
  EXPECT_EQ(c.current->count, 105u);
  EXPECT_EQ(font_setfont(&c, "fnt/mono_12.vx3"), 1u);
  EXPECT_STREQ(c.current->fontname, "Mono");
}

// Every file a load refuses: it logs, frees its copy and leaves a free record
// current (text calls then report a bad type).
TEST_F(Font, DamagedFilesAreRefused) {
  const fontbytes good = fonttest_write(tiny(1, 0));
  // Follows the layout of fonttest_write. With 3 glyphs the offset table is at 136 and ends at
  // 148, already a multiple of 4, so the first record starts there.
  const size_t n = 3, table = 130 + 2 * n, rec0 = (table + 4 * n + 3) & ~size_t(3);
  ASSERT_EQ(good.size() > rec0 + 64, true);
  // Each row edits its own copy of the good file, so a refusal can only come from that one change.
  auto with = [&](auto edit) {
    fontbytes f = good;
    edit(f);
    return f;
  };
  // Record A takes 64 + 32 bytes, so V starts at 148 + 96 = 244; two bytes of the offset are
  // enough in so small a file.
  const u32 vrec = good[table + 4] | good[table + 5] << 8;
  const u32 vkern = vrec + 64 + 32;  // V: 5 x 6 bitmap padded to 32
  // Offsets within a record: 20 its size, 28 the bitmap's offset, 32 the kerning list's offset, 48
  // the width, 52 the height. V's list is one pair and a zero item, so overwriting the item at
  // vkern + 4 removes its end. The record put 32 bytes before the end of the file is aligned but
  // has no room for its 64-byte head.
  struct row {
    const char* label;
    fontbytes file;
  } rows[] = {
      {"format 7", with([](fontbytes& f) { fonttest_put16(f, 10, 7); })},
      {"count beyond the file", with([](fontbytes& f) { fonttest_put16(f, 14, 4000); })},
      {"record outside", with([&](fontbytes& f) { fonttest_put32(f, table, u32(f.size()) - 32); })},
      {"record unaligned", with([&](fontbytes& f) { fonttest_put32(f, table, u32(rec0) + 2); })},
      {"record size past the end", with([&](fontbytes& f) { fonttest_put32(f, rec0 + 20, 0x7FFFFFF0); })},
      {"bitmap outside", with([&](fontbytes& f) { fonttest_put32(f, rec0 + 52, 1000); })},
      {"negative width", with([&](fontbytes& f) { fonttest_put32(f, rec0 + 48, u32(-5)); })},
      {"bitmap offset before the bitmap", with([&](fontbytes& f) { fonttest_put32(f, rec0 + 28, 8); })},
      {"kerning list outside", with([&](fontbytes& f) { fonttest_put32(f, vrec + 32, 4096); })},
      {"kerning list not ended", with([&](fontbytes& f) { fonttest_put32(f, vkern + 4, 0x12345678); })},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.label);
    memhooks_capture cap;
    EXPECT_EQ(load(r.file, "bad.vx3"), 0u);
    EXPECT_NE(cap.text().find("load vx3 font"), std::string::npos);
    ASSERT_NE(c.current, nullptr);
    EXPECT_EQ(c.current->type, 0u);
    EXPECT_EQ(c.current->data, nullptr);
    EXPECT_EQ(textrender_textwidth(&c, W(u"AV")), FONT_BADTYPE);
  }
  // Cut at every length: refused, never read past.
  for (size_t len = 0; len < good.size(); len++) {
    // A vector of exactly this length puts any read past the cut outside the allocation, where a
    // memory checker can see it.
    std::vector<u8> cut(good.begin(), good.begin() + len);
    memhooks_capture cap;
    EXPECT_EQ(font_load(&c, cut.data(), u32(len), "cut.vx3"), 0u) << len;
  }
  // After all the refusals the same cache must still load and measure a good file.
  EXPECT_EQ(load(good, "good.vx3"), 1u);
  EXPECT_EQ(textrender_textwidth(&c, W(u"AV")), 12);
}

// Uses no fixture, because the cache has to run on the memory object that the sweep hands to
// setup.
TEST(FontAlloc, LoadingUnderRefusedPages) {
  const fontbytes f = fonttest_write(tiny(1, 0));
  fontcache c{};
  allocfail_case k;
  k.setup = [&](memory* m) {
    font_initcache(&c, m);
    font_load(&c, f.data(), u32(f.size()), "first.vx3");
  };
  k.op = [&] {
    // The second load is tried only if the first succeeded, so false can mean that second.vx3 is
    // loaded and only the archive font is not.
    return font_load(&c, f.data(), u32(f.size()), "second.vx3") == 1 && font_loadfile(&c, "fnt/sans_12.vx3");
  };
  k.check = [&](bool ok) {
    // Whatever failed, the font loaded before must survive, the result must agree with what is
    // loaded, and a further load must succeed.
    EXPECT_TRUE(font_isloaded(&c, "first.vx3"));
    EXPECT_EQ(ok, font_isloaded(&c, "second.vx3") && font_isloaded(&c, "fnt/sans_12.vx3"));
    EXPECT_EQ(font_load(&c, f.data(), u32(f.size()), "third.vx3"), 1u);
  };
  k.teardown = [&] {
    font_freecache(&c);
    pool_freeall(&c.pl);
  };
  EXPECT_GT(allocfail_sweep(k), 0u);
}

}  // namespace
