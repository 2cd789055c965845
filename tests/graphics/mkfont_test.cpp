// The archive's fonts against the TrueType files they are made from, read by
// an independent reader (python3-fonttools): advances, kerning pairs, inked
// boxes and coverage (mkfont_oracle.py says what is compared).
#include <gtest/gtest.h>

#include <string>

#include "codecs/pdf_fixture.h"

namespace {

TEST(MkFont, ArchiveFontsMatchTheirSources) {
  struct row {
    const char *file, *source;
    int pixels;
    const char* name;
  } rows[] = {
      {"sans_12", "DejaVuSans", 12, "Sans"},
      {"sans_16", "DejaVuSans", 16, "Sans"},
      {"sans_16_bold", "DejaVuSans-Bold", 16, "Sans Bold"},
      {"sans_24", "DejaVuSans", 24, "Sans"},
      {"sans_24_bold", "DejaVuSans-Bold", 24, "Sans Bold"},
      {"narrow_12", "DejaVuSansCondensed", 12, "Narrow"},
      {"narrow_14", "DejaVuSansCondensed", 14, "Narrow"},
      {"narrow_14_bold", "DejaVuSansCondensed-Bold", 14, "Narrow Bold"},
      {"narrow_16", "DejaVuSansCondensed", 16, "Narrow"},
      {"narrow_16_bold", "DejaVuSansCondensed-Bold", 16, "Narrow Bold"},
      {"mono_12", "DejaVuSansMono", 12, "Mono"},
      {"mono_14", "DejaVuSansMono", 14, "Mono"},
      {"mono_16", "DejaVuSansMono", 16, "Mono"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.file);
    // Debian's python3 modules import under /usr/bin/python3.
    int st = -1;
    const std::string out =
        pdftest_run(std::string("/usr/bin/python3 '") + TEST_SOURCE_DIR + "/tests/graphics/mkfont_oracle.py' '" +
                        TEST_BINARY_DIR + "/gen/fnt/" + r.file + ".vx3' '/usr/share/fonts/truetype/dejavu/" + r.source +
                        ".ttf' " + std::to_string(r.pixels) + " '" + r.name + "'",
                    &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(out, "ok\n");
  }
}

}  // namespace
