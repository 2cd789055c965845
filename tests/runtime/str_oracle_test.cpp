// Text strings checked against python3 on generated inputs: UTF-8 encoding
// and decoding, and wildcard matching against fnmatch.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "runtime/str.h"
#include "support/testutil.h"

namespace {

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> v;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\n') {
      v.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return v;
}

std::string hex_bytes(const std::string& b) {
  static const char digits[] = "0123456789abcdef";
  std::string h;
  for (unsigned char c : b) {
    h += digits[c >> 4];
    h += digits[c & 15];
  }
  return h;
}

std::string hex_units(const std::vector<u16>& u) {
  std::string h;
  char part[8];
  for (u16 x : u) {
    snprintf(part, sizeof part, "%04x", x);
    h += part;
  }
  return h;
}

TEST(StrOracle, WideToUtf8AndBack) {
  std::mt19937 rng(1234);
  // Boundaries of the 1, 2 and 3 byte forms, then random text weighted
  // towards each form; surrogates and U+FFFF are left out (no BMP text).
  std::vector<std::vector<u16>> cases = {{0x7F, 0x80, 0x7FF, 0x800, 0xD7FF, 0xE000, 0xFFFE}};
  const u16 bounds[][2] = {{1, 0x7F}, {0x80, 0x7FF}, {0x800, 0xD7FF}, {0xE000, 0xFFFE}};
  for (int i = 0; i < 400; i++) {
    std::vector<u16> c(rng() % 12 + 1);
    for (u16& u : c) {
      const u16* b = bounds[rng() % 4];
      u = static_cast<u16>(b[0] + rng() % (b[1] - b[0] + 1));
    }
    cases.push_back(c);
  }
  std::string input;
  for (const auto& c : cases) input += hex_units(c) + "\n";
  std::string out;
  ASSERT_TRUE(
      testutil_python("import sys\n"
                      "for l in sys.stdin:\n"
                      "  l = l.strip()\n"
                      "  s = \"\".join(chr(int(l[i:i+4], 16)) for i in range(0, len(l), 4))\n"
                      "  print(s.encode(\"utf-8\").hex())\n",
                      input, &out));
  std::vector<std::string> want = lines(out);
  ASSERT_EQ(want.size(), cases.size());
  for (size_t i = 0; i < cases.size(); i++) {
    std::vector<u16> w = cases[i];
    w.push_back(0);
    char utf8[64];
    u32 n = str_wtoutf8(w.data(), utf8, sizeof utf8);
    ASSERT_EQ(hex_bytes(std::string(utf8, n)), want[i]) << hex_units(cases[i]);
    u16 back[64];
    u32 m = str_utf8tow(utf8, back, 64);
    EXPECT_EQ(hex_units(std::vector<u16>(back, back + m)), hex_units(cases[i]));
  }
}

TEST(StrOracle, Utf8DecodingOfArbitraryBytes) {
  // Random bytes, mostly lead and continuation bytes, so that cut, overlong
  // and stray sequences come up often. Python decodes with "replace"; the
  // one rule of our own is that characters beyond U+FFFF keep their low 16
  // bits unless that gives ASCII. Encoded surrogates (ED A0..BF), which we
  // accept, are left out.
  std::mt19937 rng(99);
  const unsigned char pick[] = {0x41, 0x2F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xAF, 0xBF, 0xC0, 0xC1, 0xC2,
                                0xC3, 0xDF, 0xE0, 0xE2, 0xED, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5, 0xF8, 0xFF};
  std::vector<std::string> cases;
  for (int i = 0; i < 2000; i++) {
    std::string s(rng() % 8 + 1, 'x');
    for (char& c : s) {
      c = static_cast<char>(rng() % 3 == 0 ? 0x80 + rng() % 0x80 : pick[rng() % sizeof pick]);
    }
    for (size_t k = 0; k + 1 < s.size(); k++) {
      if (static_cast<unsigned char>(s[k]) == 0xED && static_cast<unsigned char>(s[k + 1]) >= 0xA0) {
        s[k + 1] = static_cast<char>(0x80);
      }
    }
    cases.push_back(s);
  }
  std::string input;
  for (const auto& c : cases) input += hex_bytes(c) + "\n";
  std::string out;
  ASSERT_TRUE(
      testutil_python("import sys\n"
                      "def unit(c):\n"
                      "  v = ord(c)\n"
                      "  if v > 0xFFFF:\n"
                      "    v &= 0xFFFF\n"
                      "    if v < 0x80: v = 0xFFFD\n"
                      "  return \"%04x\" % v\n"
                      "for l in sys.stdin:\n"
                      "  s = bytes.fromhex(l.strip()).decode(\"utf-8\", \"replace\")\n"
                      "  print(\"\".join(unit(c) for c in s))\n",
                      input, &out));
  std::vector<std::string> want = lines(out);
  ASSERT_EQ(want.size(), cases.size());
  for (size_t i = 0; i < cases.size(); i++) {
    // Exactly sized heap copy, so that a read past the NUL shows under ASan.
    std::vector<char> text(cases[i].begin(), cases[i].end());
    text.push_back(0);
    u16 w[16];
    u32 n = str_utf8tow(text.data(), w, 16);
    ASSERT_EQ(hex_units(std::vector<u16>(w, w + n)), want[i]) << hex_bytes(cases[i]);
  }
}

TEST(StrOracle, WildcardAgainstFnmatch) {
  // Our '*' takes one or more characters, except in a trailing run of stars,
  // which may take nothing: for fnmatch an inner '*' becomes "?*".
  std::mt19937 rng(7);
  const char pchars[] = "ab*?.A";
  const char tchars[] = "abAB.";
  std::vector<std::pair<std::string, std::string>> cases;
  for (int i = 0; i < 4000; i++) {
    std::string p(rng() % 7, 'x'), t(rng() % 8, 'x');
    for (char& c : p) c = pchars[rng() % (sizeof pchars - 1)];
    for (char& c : t) c = tchars[rng() % (sizeof tchars - 1)];
    cases.emplace_back(p, t);
  }
  std::string input;
  for (const auto& c : cases) input += "[" + c.first + "][" + c.second + "]\n";
  std::string out;
  ASSERT_TRUE(
      testutil_python("import sys, fnmatch\n"
                      "def glob(p):\n"
                      "  if p == \"*\": return p\n"
                      "  body = p.rstrip(\"*\")\n"
                      "  return body.replace(\"*\", \"?*\") + (\"*\" if len(body) < len(p) else \"\")\n"
                      "for l in sys.stdin:\n"
                      "  p, t = l.rstrip(\"\\n\")[1:-1].split(\"][\")\n"
                      "  print(1 if fnmatch.fnmatchcase(t.lower(), glob(p.lower())) else 0)\n",
                      input, &out));
  std::vector<std::string> want = lines(out);
  ASSERT_EQ(want.size(), cases.size());
  for (size_t i = 0; i < cases.size(); i++) {
    bool m = str_wildcardmatch(cases[i].first.c_str(), cases[i].second.c_str());
    ASSERT_EQ(m ? "1" : "0", want[i]) << '"' << cases[i].first << "\" vs \"" << cases[i].second << '"';
  }
}

}  // namespace
