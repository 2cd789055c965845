// The manifest rewrite over an executable's bytes: length and layout kept,
// blanks to the old manifest's end, rewritable again, names escaped, and
// images it cannot rewrite left exactly as they were.
#include "runtime/os/os_manifest.h"

#include <gtest/gtest.h>

#include <string>

#include "support/testutil.h"

namespace {

const std::string kstart =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\r\n"
    "  <assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\">";

// Bytes before, the manifest padded with blanks to 821 characters, its NUL,
// bytes after.
std::string shipped() {
  std::string m = kstart + "\r\n    <assemblyIdentity name=\"x\"/>\r\n  </assembly>\r\n";
  m.resize(821, ' ');
  std::string before;
  for (int i = 0; i < 700; i++) before.push_back(static_cast<char>(i * 7 + 1));
  return before + m + std::string(1, '\0') + std::string(300, '\xee');
}

bool rewrite(std::string* image, const char* name, bool admin) {
  u8* bytes = reinterpret_cast<u8*>(image->data());
  u32 n = static_cast<u32>(image->size());
  return admin ? os_patchmanifestadmin(nullptr, bytes, n, name) : os_patchmanifestinvoker(nullptr, bytes, n, name);
}

TEST(osmanifest, RewritesKeepLengthAndEndInBlanks) {
  const std::string original = shipped();
  std::string image = original;
  struct step {
    const char* name;
    bool admin;
    const char* level;
    const char* written;  // the name as the text holds it
    size_t length;        // the new text before its blanks
  } steps[] = {
      {"Lamp", true, "requireAdministrator", "Lamp", 558 + 8},
      {"Lamp", false, "asInvoker", "Lamp", 547 + 8},  // a rewritten copy again
      {"a<b & \"c\"", true, "requireAdministrator", "a&lt;b &amp; &quot;c&quot;", 558 + 2 * 26},
  };
  for (const step& s : steps) {
    SCOPED_TRACE(s.name);
    ASSERT_TRUE(rewrite(&image, s.name, s.admin));
    ASSERT_EQ(image.size(), original.size());
    EXPECT_EQ(image.substr(0, 700), original.substr(0, 700));
    EXPECT_EQ(image.substr(700 + 821), original.substr(700 + 821));
    std::string m = image.substr(700, 821);
    EXPECT_EQ(m.substr(0, kstart.size()), kstart);
    EXPECT_NE(m.find(std::string("name=\"") + s.written + "\"\r\n"), std::string::npos);
    EXPECT_NE(m.find(std::string("<description>") + s.written + "</description>"), std::string::npos);
    EXPECT_NE(m.find(std::string("level=\"") + s.level + "\"/>"), std::string::npos);
    EXPECT_EQ(m.find_last_not_of(' ') + 1, s.length);
    EXPECT_EQ(m.substr(s.length - 17), "    </assembly>\r\n" + std::string(821 - s.length, ' '));
  }
}

// The program's own manifest is one a rewrite finds, and exactly what the
// rewrite for "pelux" as administrator writes.
TEST(osmanifest, TheCarriedManifestIsTheAdministratorOneForPelux) {
  std::string m(os_manifest.text, sizeof os_manifest.text);
  ASSERT_EQ(m.size(), 822u);
  EXPECT_EQ(m.substr(0, kstart.size()), kstart);
  EXPECT_EQ(m.back(), '\0');
  std::string image = std::string(200, 'x') + m + std::string(200, 'y');
  const std::string original = image;
  ASSERT_TRUE(rewrite(&image, "pelux", true));
  EXPECT_EQ(image, original);
  ASSERT_TRUE(rewrite(&image, "pelux", false));
  EXPECT_NE(image.find("level=\"asInvoker\""), std::string::npos);
  EXPECT_EQ(image.find_last_not_of(' ', 200 + 820) + 1, 200 + 547 + 10u);
}

TEST(osmanifest, ImagesItCannotRewriteStayUnchanged) {
  std::string small = kstart.substr(0, 100);
  std::string none = shipped();
  none[700 + 5] = 'X';  // "<?xmX": no manifest
  // A manifest that runs to the image's end with no room for any text.
  std::string late = std::string(50, 'a') + kstart;
  std::string cut = std::string(50, 'a') + kstart.substr(0, kstart.size() - 1);
  // 131 characters fit the 821 of the shipped manifest with administrator
  // rights (558 + 262), 132 do not; the shorter invoker text takes 137.
  struct row {
    std::string image;
    std::string name;
    bool admin;
    bool changed;
    const char* log;
  } rows[] = {
      {small, "n", true, false, ""},
      {none, "n", true, false, ""},
      {cut, "n", true, false, ""},
      {late, "n", true, false, "manifest: name too long\n"},
      {shipped(), std::string(131, 'n'), true, true, ""},
      {shipped(), std::string(132, 'n'), true, false, "manifest: name too long\n"},
      {shipped(), std::string(137, 'n'), false, true, ""},
      {shipped(), std::string(66, '&'), false, false, "manifest: name too long\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name.size());
    std::string image = r.image;
    testutil_capture cap;
    EXPECT_EQ(rewrite(&image, r.name.c_str(), r.admin), r.changed);
    EXPECT_EQ(cap.text(), r.log);
    EXPECT_EQ(image.size(), r.image.size());
    if (!r.changed) {
      EXPECT_EQ(image, r.image);
    }
  }
}

}  // namespace
