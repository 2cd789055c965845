// The Windows command-line split that gives a child its argv, and the
// program's own arguments.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "runtime/os/os_process.h"
#include "support/testutil.h"

namespace {

using words = std::vector<std::string>;

// Runs the splitter on storage sized from the line itself, so a refusal here would mean a wrong
// answer and not a short buffer. The raw result goes to count, because a refused line (-1) and an
// empty one (0) both come back as an empty list.
words split(const std::string& line, i32* count = nullptr) {
  // Quotes and separators make room for the terminators: "a b" has 3 characters and becomes a,
  // NUL, b, NUL, which is 4 bytes.
  std::vector<char> text(line.size() + 1);
  // Words are at least one separator apart, so "a b c" with 5 characters holds 3 at the most; 5 /
  // 2 + 2 = 4 slots take them and the closing NULL.
  std::vector<char*> argv(line.size() / 2 + 2);
  i32 n = os_splitcmdline(line.c_str(), text.data(), (u32)text.size(), argv.data(), (i32)argv.size());
  if (count) *count = n;
  words out;
  for (i32 i = 0; i < n; ++i) out.push_back(argv[i]);
  // A result of -1 must not be used as an index; 0 is still checked, since an empty line also has
  // to leave a NULL in slot 0.
  if (n >= 0) {
    EXPECT_EQ(argv[n], nullptr);
  }
  return out;
}

TEST(OsSplitCmdline, WindowsRuntimeRules) {
  struct row {
    const char* line;
    words want;
  };
  // Backslashes matter only in front of a quote: each pair gives one, and an odd one left over
  // makes the quote literal. Three before a quote in a\\\"b give a\"b; four in a\\\\"b c" give
  // two, and the quote opens a group. In a\\\b no quote follows, so all three stay.
  const row rows[] = {
      {R"("exe" "a b c" d e)", {"exe", "a b c", "d", "e"}},
      {R"("exe" "ab\"c" "\\" d)", {"exe", "ab\"c", "\\", "d"}},
      {R"("exe" a\\\b d"e f"g h)", {"exe", "a\\\\\\b", "de fg", "h"}},
      {R"("exe" a\\\"b c d)", {"exe", "a\\\"b", "c", "d"}},
      {R"("exe" a\\\\"b c" d e)", {"exe", "a\\\\b c", "d", "e"}},
      // "" inside a quoted group is a literal quote and the group goes on.
      {R"("exe" a"b"" c d)", {"exe", "ab\" c d"}},
      {R"("exe" "")", {"exe", ""}},
      {"\"exe\"  \ta\t b  ", {"exe", "a", "b"}},
      {R"("exe" "runs to the end)", {"exe", "runs to the end"}},
      {R"("exe" \\server\share\)", {"exe", "\\\\server\\share\\"}},
      {R"("exe" "a\\")", {"exe", "a\\"}},
      // The program name knows no backslash rule; quotes only group.
      {R"(c:\prog"ram files\"x a)", {"c:\\program files\\x", "a"}},
      {R"("C:\a b\p.exe"tail x)", {"C:\\a b\\p.exetail", "x"}},
      {"", {}},
      {"   ", {}},
  };
  for (const row& r : rows) {
    i32 n = 0;
    EXPECT_EQ(split(r.line, &n), r.want) << r.line;
    EXPECT_EQ(n, (i32)r.want.size()) << r.line;
  }
}

TEST(OsSplitCmdline, RefusesStorageThatIsTooSmall) {
  char text[8];
  char* argv[3];
  EXPECT_EQ(os_splitcmdline("\"exe\" a b", text, sizeof text, argv, 3), -1);  // a, b and NULL need 4 slots
  EXPECT_EQ(os_splitcmdline("\"exe\" abcdefgh", text, sizeof text, argv, 4), -1);
  // The limits themselves are accepted: exe and a with their terminators take 6 of the 8 bytes,
  // and two pointers and the NULL fill all 3 slots.
  EXPECT_EQ(os_splitcmdline("\"exe\" a", text, sizeof text, argv, 3), 2);
}

// Whatever the standard library of python writes for a Windows child must
// come back as the list it started from.
TEST(OsSplitCmdline, RoundTripsWindowsQuoting) {
  const std::vector<words> cases = {
      {"plain", "two words"},
      {"quote\"inside", "\"", "\"\""},
      {"trailing\\", "trail ing\\", "two\\\\", "bs\\\"q"},
      {""},
      {"", "", "x"},
      {"\\\\server\\share\\dir with space\\"},
      {"tab\there", "a  b", " lead", "trail "},
      {"a\\\\\\\"b c", "\"quoted\"", "'single'"},
      {"ünï cödé", "mixed \"\\ all\\\\\" "},
  };
  // Words travel as hex, so quotes, commas and blanks inside them cannot be taken for the framing:
  // a comma parts words and a newline ends a case. The case of two empty words and x is sent as
  // -,-,78.
  std::string input;
  for (const words& c : cases) {
    for (size_t i = 0; i < c.size(); ++i) {
      if (i) input += ',';
      // Without unsigned, a byte from 0x80 up, as in the UTF-8 of ü, would be sign-extended and
      // print as ffffffc3 instead of c3.
      for (unsigned char ch : c[i]) {
        char hex[3];
        snprintf(hex, sizeof hex, "%02x", ch);
        input += hex;
      }
      if (c[i].empty()) input += '-';
    }
    input += '\n';
  }
  std::string out;
  ASSERT_TRUE(
      testutil_python("import sys,subprocess\n"
                      "for l in sys.stdin.read().splitlines():\n"
                      "  a=[bytes.fromhex(x.strip(\"-\")).decode() for x in l.split(\",\")]\n"
                      "  print(subprocess.list2cmdline(a))\n",
                      input, &out));
  // Python answers with one line per case in the same order. Cutting at newlines works because no
  // word in the cases contains one.
  size_t at = 0;
  for (const words& c : cases) {
    size_t end = out.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    std::string l = out.substr(at, end - at);
    at = end + 1;
    // The first word follows the program name's rules, where a backslash escapes nothing. A quoted
    // name goes in front so that the words of the case are parsed as arguments.
    words want = {"/some dir/exe"};
    want.insert(want.end(), c.begin(), c.end());
    EXPECT_EQ(split("\"/some dir/exe\" " + l), want) << l;
  }
}

TEST(OsCommandline, KeepsTheCallersCaps) {
  std::vector<char*> argv(OS_CMDLINEARGS);
  std::vector<char> buf(OS_CMDLINETEXT);

  // The length is given because the text holds NULs: 5 bytes for prog, 4 for a b, 1 for the empty
  // word and 1 for c make 11. The last word has no terminator and still counts.
  std::string raw("prog\0a b\0\0c", 11);
  ASSERT_EQ(os_commandlinefrom(raw.data(), (u32)raw.size(), argv.data(), buf.data()), 4);
  EXPECT_STREQ(argv[1], "a b");
  EXPECT_STREQ(argv[2], "");
  EXPECT_STREQ(argv[3], "c");
  EXPECT_EQ(argv[4], nullptr);

  // 200 words: the array holds 127 and its NULL.
  std::string many;
  for (int i = 0; i < 200; ++i) many += std::to_string(i) + '\0';
  ASSERT_EQ(os_commandlinefrom(many.data(), (u32)many.size(), argv.data(), buf.data()), OS_CMDLINEARGS - 1);
  EXPECT_STREQ(argv[126], "126");
  EXPECT_EQ(argv[127], nullptr);

  // A word that does not fit the text buffer is dropped whole, never cut.
  std::string big = "a" + std::string(1, '\0') + std::string(OS_CMDLINETEXT, 'x');
  // The run of x alone fills OS_CMDLINETEXT and leaves no byte for its terminator, so it could not
  // fit even into an empty buffer.
  ASSERT_EQ(os_commandlinefrom(big.data(), (u32)big.size(), argv.data(), buf.data()), 1);
  EXPECT_STREQ(argv[0], "a");
}

TEST(OsCommandline, GivesThisProcessArguments) {
  std::vector<char*> argv(OS_CMDLINEARGS);
  std::vector<char> buf(OS_CMDLINETEXT);
  i32 n = os_commandline(argv.data(), buf.data());
  ASSERT_GE(n, 1);
  EXPECT_STREQ(argv[0], program_invocation_name);
  EXPECT_EQ(argv[n], nullptr);
}

}  // namespace
