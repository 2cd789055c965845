// Debug output: what reaches descriptor 1 and the log file switch.
#include "runtime/dbg.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <functional>
#include <string>

#include "runtime/cal.h"
#include "runtime/memory.h"
#include "runtime/rtctx.h"
#include "support/testutil.h"

namespace {

std::string Captured(const std::function<void()>& fn) {
  testutil_capture c;
  fn();
  return c.text();
}

TEST(DbgLines, FormattedLines) {
  g_rt.dbgflags.withdate = 0;
  g_rt.dbgflags.withtime = 0;
  g_rt.dbgflags.withmilliseconds = 0;
  g_rt.dbgflags.withthreadid = 0;
  EXPECT_EQ(Captured([] { dbg_printf_si("%s=%d\n", "a", -5); }), "a=-5\n");
  EXPECT_EQ(Captured([] { dbg_printf_pip("%x %d %x\n", reinterpret_cast<void*>(0xab), 7, nullptr); }), "AB 7 0\n");
  EXPECT_EQ(Captured([] { dbg_printf_l("%u\n", 18446744073709551615ull); }), "18446744073709551615\n");
  // With every prefix switch off, "%D" contributes nothing.
  EXPECT_EQ(Captured([] { dbg_printf_s("%Dmemory %s\n", "x"); }), "memory x\n");
  // A line is cut at 1022 characters.
  std::string big(2000, 'q');
  EXPECT_EQ(Captured([&] { dbg_printf_i(big.c_str(), 1); }), std::string(1022, 'q'));
}

// A text handed in (a name or address a peer chose) cannot start a line of
// its own or send codes to a terminal: its control characters are escaped,
// the format's own line end stays, other text passes as it is.
TEST(DbgLines, TextArgumentsShowTheirControlCharactersEscaped) {
  struct {
    std::string arg, want;
  } rows[] = {
      {"two\nlines", "[two\\nlines]\n"},
      {"cr\r tab\t", "[cr\\r tab\\t]\n"},
      {"\x1b[2Jclear", "[\\x1b[2Jclear]\n"},
      {"del\x7f bell\x07", "[del\\x7f bell\\x07]\n"},
      {"csi \xc2\x9b"
       "31m",
       "[csi \\xc2\\x9b31m]\n"},
      {"caf\xc3\xa9 \xc2\xa0", "[caf\xc3\xa9 \xc2\xa0]\n"},
  };
  for (auto& r : rows) EXPECT_EQ(Captured([&] { dbg_printf_s("[%s]\n", r.arg.c_str()); }), r.want) << r.arg;
  EXPECT_EQ(Captured([] { dbg_printf_sss("%s %s %s\n", "a\n", "b\n", "c\n"); }), "a\\n b\\n c\\n\n");
  // A long text is cut to the line's length, still one line.
  std::string many(600, '\n');
  std::string got = Captured([&] { dbg_printf_s("%s", many.c_str()); });
  EXPECT_EQ(got.find('\n'), std::string::npos);
  EXPECT_GE(got.size(), 1000u);
}

TEST(DbgLines, PlainTexts) {
  std::string long2000(2000, 'z');
  struct {
    const char* name;
    std::function<void()> call;
    std::string want;
  } rows[] = {
      {"println NULL", [] { dbg_println(nullptr); }, "\n"},
      {"println", [] { dbg_println("ab"); }, "ab\n"},
      {"println long", [&] { dbg_println(long2000.c_str()); }, long2000 + "\n"},
      {"print", [] { dbg_print("no end"); }, "no end"},
      {"print NULL", [] { dbg_print(nullptr); }, ""},
      {"streamprintln", [] { dbg_streamprintln(nullptr, "s"); }, "s\n"},
      {"printlnlen NULL", [] { dbg_printlnlen(nullptr, 5); }, ""},
      {"printlnlen cut", [] { dbg_printlnlen("abcdef", 3); }, "abc\n"},
      {"printlnlen stops at NUL", [] { dbg_printlnlen("ab", 10); }, "ab\n"},
      {"printlnlen 0", [] { dbg_printlnlen("ab", 0); }, "\n"},
      {"printlnlen over 1023", [&] { dbg_printlnlen(long2000.c_str(), 5000); }, std::string(1023, 'z') + "\n"},
  };
  for (auto& r : rows) EXPECT_EQ(Captured(r.call), r.want) << r.name;
}

TEST(DbgLines, PrintwConvertsUnitByUnit) {
  std::u16string euros(600, u'\u20AC');  // 1800 bytes: cut to whole sequences
  std::string euros341;
  for (int i = 0; i < 341; i++) euros341 += "\xE2\x82\xAC";
  struct {
    std::u16string in;
    std::string want;
  } rows[] = {
      {u"A\u00E4\u20AC", "A\xC3\xA4\xE2\x82\xAC"},
      {std::u16string(u"x") + char16_t(0xFFFF) + u"y", "xy"},
      {std::u16string(1, char16_t(0xD83D)), "\xED\xA0\xBD"},
      {euros, euros341},
  };
  for (auto& r : rows) EXPECT_EQ(Captured([&] { dbg_printw(reinterpret_cast<const u16*>(r.in.c_str())); }), r.want);
  EXPECT_EQ(Captured([] { dbg_printw(nullptr); }), "");
}

std::string Header(const void* p, int n) {
  char buf[80];
  snprintf(buf, sizeof buf, "dumpmem %d bytes at %" PRIX64 ":\n", n,
           static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)));
  return buf;
}

TEST(DbgDump, TwentyLetters) {
  const char letters[] = "ABCDEFGHIJKLMNOPQRST";
  std::string want = Header(letters, 20) +
                     "0: 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50  ABCDEFGHIJKLMNOP\n"
                     "10: 51 52 53 54                                  QRST\n";
  EXPECT_EQ(Captured([&] { dbg_dumpmem(letters, 20); }), want);
}

TEST(DbgDump, ShortInputsAndUnprintableBytes) {
  const u8 bytes[] = {0x00, 0x1F, 0x20, 0x7E, 0x7F, 0x80, 0xFF, 'z', 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0x0A};
  EXPECT_EQ(Captured([&] { dbg_dumpmem(bytes, 0); }), Header(bytes, 0));
  EXPECT_EQ(Captured([&] { dbg_dumpmem(bytes, -3); }), Header(bytes, -3));
  std::string want = Header(bytes, 17) +
                     "0: 00 1F 20 7E 7F 80 FF 7A 61 62 63 64 65 66 67 68  .. ~...zabcdefgh\n"
                     "10: 0A                                           .\n";
  EXPECT_EQ(Captured([&] { dbg_dumpmem(bytes, 17); }), want);
}

TEST(DbgStream, LineBufferTakenOnceFromItsMemory) {
  memory m;
  memory_create(&m);
  dbgstream st = {&m, nullptr};
  EXPECT_EQ(Captured([&] { dbg_streamprintf_i(&st, "n=%d\n", 3); }), "n=3\n");
  ASSERT_NE(st.linebuf, nullptr);
  char* first = st.linebuf;
  std::string big(1500, 'k');
  EXPECT_EQ(Captured([&] { dbg_streamprintf_i(&st, big.c_str(), 0); }), std::string(1022, 'k'));
  EXPECT_EQ(st.linebuf, first);
  memory_freemem(&m);
}

// Switches as a bit string in field order, for compact comparisons.
std::string Bits(const dbgflags& f) {
  std::string s;
  for (int v : {+f.systemmemory, +f.memory, +f.messenger, +f.mapfile64, +f.withthreadid, +f.withmilliseconds,
                +f.withdate, +f.withtime})
    s += static_cast<char>('0' + v);
  return s + ":" + std::to_string(f.userlevel);
}

TEST(DbgSwitches, DebugOnOffAndKeys) {
  dbgflags f{};
  dbg_debugon(&f);
  EXPECT_EQ(Bits(f), "11111101:1");  // withdate untouched
  f.withdate = 1;
  dbg_debugoff(&f);
  EXPECT_EQ(Bits(f), "00001111:0");  // prefix switches stay

  dbgflags g{};
  struct {
    const char* key;
    u32 value;
    bool known;
    const char* bits;
  } rows[] = {
      {"memory", 1, true, "01000000:0"},  {"withdate", 7, true, "01000010:0"}, {"userlevel", 42, true, "01000010:42"},
      {"memory", 0, true, "00000010:42"}, {"Memory", 1, false, "00000010:42"}, {"memor", 1, false, "00000010:42"},
      {"", 1, false, "00000010:42"},      {nullptr, 1, false, "00000010:42"},
  };
  for (auto& r : rows) {
    EXPECT_EQ(dbg_setswitch(&g, r.key, r.value), r.known) << (r.key ? r.key : "NULL");
    EXPECT_EQ(Bits(g), r.bits) << (r.key ? r.key : "NULL");
  }
}

TEST(DbgSwitches, LogFileName) {
  appclock c;
  cal_setfields(&c, (cal_tominutes(2024, 3, 5, 7, 8) - CAL_MINUTES1970) * 60 + 9);
  char out[300];
  EXPECT_EQ(dbg_logname(out, sizeof out, "/data/x", &c), 31u);
  EXPECT_STREQ(out, "/data/x/dbg_20240305_070809.txt");
}

class DbgRedirect : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp_.made()); }
  void TearDown() override { os_consoletostdout(); }
  testutil_tempdir tmp_{"dbgredirect"};
  std::string dir_ = tmp_.path();
};

TEST_F(DbgRedirect, MissingFolderKeepsStandardOutput) {
  testutil_capture c;
  EXPECT_FALSE(os_redirectconsole((dir_ + "/missing/dbg.txt").c_str()));
  dbg_print("a");
  // The next descriptor anybody opens must not catch the debug lines.
  std::string other = dir_ + "/other.txt";
  int fd = open(other.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 3);
  dbg_print("b");
  close(fd);
  EXPECT_EQ(c.text(), "ab");
  EXPECT_EQ(testutil_readfile(other), "");
}

TEST_F(DbgRedirect, SwitchesBetweenLogsAndKeepsTheOldOneOnFailure) {
  std::string a = dir_ + "/a.txt", b = dir_ + "/b.txt";
  testutil_writefile(a, "old\n");
  testutil_capture c;
  ASSERT_TRUE(os_redirectconsole(a.c_str()));
  int logfd = os_consolefd();
  EXPECT_GT(logfd, 2);
  dbg_println("1");
  ASSERT_TRUE(os_redirectconsole(b.c_str()));
  EXPECT_EQ(os_consolefd(), logfd);  // same number, now on the new file
  dbg_println("2");
  EXPECT_FALSE(os_redirectconsole((dir_ + "/no/such/dir.txt").c_str()));
  EXPECT_FALSE(os_redirectconsole(("/" + dir_).c_str()));  // "//" network path
  EXPECT_FALSE(os_redirectconsole(dir_.c_str()));          // a folder
  EXPECT_FALSE(os_redirectconsole(nullptr));
  dbg_println("3");
  // Standard output was never closed on the way.
  EXPECT_NE(fcntl(1, F_GETFD), -1);
  EXPECT_EQ(c.text(), "");
  EXPECT_EQ(testutil_readfile(a), "old\n1\n");
  EXPECT_EQ(testutil_readfile(b), "2\n3\n");
  EXPECT_EQ(fcntl(logfd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

// Whatever is written (a peer's traffic with the debug log on), a log file
// stays about its bound: when full it moves to ".old", replacing the one
// before, and begins anew; every line lands whole in one of the two.
TEST_F(DbgRedirect, AFullLogMovesAsideAndBeginsAnew) {
  std::string log = dir_ + "/dbg.txt";
  testutil_writefile(log, std::string(500, 'o') + "\n");  // counted from its size
  os_consolesetlogmax(1000);
  ASSERT_TRUE(os_redirectconsole(log.c_str()));
  std::string line(99, 'x');
  for (int i = 0; i < 100; i++) dbg_println((line.substr(0, 95) + std::to_string(1000 + i)).c_str());
  os_consolesetlogmax(0);
  std::string now = testutil_readfile(log), old = testutil_readfile(log + ".old");
  EXPECT_LE(now.size(), 1100u);
  EXPECT_GE(old.size(), 1000u);
  EXPECT_LE(old.size(), 1100u);
  EXPECT_EQ(old.find(std::string(500, 'o')), std::string::npos) << "older logs go";
  EXPECT_NE(now.find(line.substr(0, 95) + "1099\n"), std::string::npos) << "the last line is in the new log";
  EXPECT_EQ((old.size() + now.size()) % 100, 0u) << "whole lines";
  struct stat st;
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Only a plain file is moved aside: a log sent to a device or a pipe (a
// quiet run's /dev/null) must never have its name taken over by a file.
TEST_F(DbgRedirect, OnlyAPlainFileIsMovedAside) {
  std::string fifo = dir_ + "/pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  os_consolesetlogmax(100);
  ASSERT_TRUE(os_redirectconsole(fifo.c_str()));
  char buf[4096];
  for (int i = 0; i < 50; i++) {
    dbg_println(std::string(40, 'p').c_str());
    while (read(reader, buf, sizeof buf) > 0) {
    }
  }
  os_consolesetlogmax(0);
  os_consoletostdout();
  close(reader);
  struct stat st;
  ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_NE(lstat((fifo + ".old").c_str(), &st), 0);
}

TEST_F(DbgRedirect, OverlongPathRefused) {
  std::string p = dir_ + "/" + std::string(300, 'p');
  testutil_capture c;
  EXPECT_FALSE(os_redirectconsole(p.c_str()));
  dbg_print("still here");
  EXPECT_EQ(c.text(), "still here");
}

}  // namespace
