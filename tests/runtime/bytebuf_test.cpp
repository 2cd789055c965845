/*
 * Checks the growth of a byte buffer, a bit writer that fills bytes from the top bit down, and a
 * timer that logs a label with the milliseconds passed. The first two work on the memory of the
 * shared fixture, and their tests pin exact capacities, so a changed growth rule shows up here.
 * The timer runs on a fake tick set by the test.
 */
#include "runtime/bytebuf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/cal.h"
#include "support/memhooks.h"

namespace {

struct ByteBuf : memhooks_fixture {
  bytebuf b;
  void SetUp() override {
    memhooks_fixture::SetUp();
    bytebuf_construct(&b);
    bytebuf_init(&b, &m);
  }
  void TearDown() override {
    bytebuf_free(&b);
    memhooks_fixture::TearDown();
  }
};

TEST_F(ByteBuf, GrowthStepsKeepContents) {
  bytebuf_addbyte(&b, 1);
  // A growth adds the requested length and 60000 spare bytes to the old capacity, not to the used
  // size: here 0 + 1 + 60000.
  EXPECT_EQ(b.cap, 60001u);
  EXPECT_EQ(b.used, 1u);

  std::vector<u8> chunk(60001);
  memhooks_fill(chunk.data(), 60001, 7);
  bytebuf_add(&b, chunk.data(), 60000);  // exactly fills
  EXPECT_EQ(b.cap, 60001u);
  bytebuf_add2bytes(&b, 2, 3);  // used + 2 > cap
  EXPECT_EQ(b.cap, 120003u);
  bytebuf_add(&b, chunk.data(), 60001);  // 120003 + 60001 + 60000
  EXPECT_EQ(b.cap, 240004u);
  EXPECT_EQ(b.used, 120004u);
  bytebuf_add(&b, nullptr, 0);
  EXPECT_EQ(b.used, 120004u);

  EXPECT_EQ(b.data[0], 1);
  EXPECT_TRUE(memhooks_holds(b.data + 1, 60000, 7));
  EXPECT_EQ(b.data[60001], 2);
  EXPECT_EQ(b.data[60002], 3);
  EXPECT_TRUE(memhooks_holds(b.data + 60003, 60001, 7));

  u32 len = 0;
  // Detaching hands the block to the caller, who must free it, and leaves the buffer empty but
  // ready for use.
  u8* p = bytebuf_detach(&b, &len);
  EXPECT_EQ(len, 120004u);
  EXPECT_EQ(b.data, nullptr);
  EXPECT_EQ(b.used, 0u);
  EXPECT_EQ(b.cap, 0u);
  EXPECT_EQ(p[60002], 3);
  memory_tfree(&m, p);

  bytebuf_add2bytes(&b, 9, 8);  // a fresh buffer after detach
  EXPECT_EQ(b.cap, 60002u);
  EXPECT_EQ(b.data[1], 8);
}

TEST_F(ByteBuf, SizeBeyond32BitsIsRefused) {
  bytebuf_addbyte(&b, 5);
  memhooks_capture cap;
  u8 dummy = 0;
  // The refusal has to come before any copying, since only one byte stands behind the pointer; the
  // old block and its content stay as they were.
  bytebuf_add(&b, &dummy, 0xFFFFFFF0u);  // would wrap the new capacity to a few bytes
  EXPECT_EQ(cap.text(), "bytebuf too large\n");
  EXPECT_EQ(b.used, 1u);
  EXPECT_EQ(b.cap, 60001u);
  EXPECT_EQ(b.data[0], 5);
}

struct BitWriter : memhooks_fixture {
  bitwriter w;
  void SetUp() override {
    memhooks_fixture::SetUp();
    bitwriter_construct(&w);
    bitwriter_init(&w, &m);
  }
  void TearDown() override {
    bitwriter_free(&w);
    // Freeing drops the block but keeps the memory pointer.
    EXPECT_EQ(w.data, nullptr);
    EXPECT_EQ(w.memory, &m);
    memhooks_fixture::TearDown();
  }
  void putbyte(u8 v) { bitwriter_putbits(&w, v, 8); }
};

TEST_F(BitWriter, MsbFirstAndFlush) {
  bitwriter_putbits(&w, 0, 0);
  EXPECT_EQ(w.data, nullptr);
  // The bits 101 and then five ones make 10111111, which is 0xBF.
  bitwriter_putbits(&w, 0x5, 3);
  for (int k = 0; k < 5; k++) bitwriter_putbit(&w, 1);
  EXPECT_EQ(w.cap, 3072u);
  EXPECT_EQ(w.data[0], 0xBF);
  EXPECT_EQ(w.byteindex, 1u);
  EXPECT_EQ(w.bits, 8u);

  bitwriter_putbits(&w, 0x80000001u, 32);
  EXPECT_EQ(w.data[1], 0x80);
  EXPECT_EQ(w.data[4], 0x01);
  // After 40 bits, these 34 fill bytes 5 to 8 with zeros and put 11 at the top of byte 9; six
  // flushed bits bring the count to 80.
  bitwriter_putbits(&w, 0x3, 34);  // two leading zero bits, then the 32-bit value
  bitwriter_flush(&w, 1);
  EXPECT_EQ(w.bitpos, 0u);
  EXPECT_EQ(w.data[5], 0x00);
  EXPECT_EQ(w.data[8], 0x00);
  EXPECT_EQ(w.data[9], 0xFF);  // the value's low bits 11, then six flushed 1 bits
  EXPECT_EQ(w.bits, 80u);
  bitwriter_flush(&w, 1);  // already on a byte boundary
  EXPECT_EQ(w.bits, 80u);
}

TEST_F(BitWriter, Stuffing) {
  w.stuff = 1;
  putbyte(0xFF);
  EXPECT_EQ(w.data[0], 0xFF);
  EXPECT_EQ(w.data[1], 0x00);
  EXPECT_EQ(w.bits, 16u);
  EXPECT_EQ(w.byteindex, 2u);
  putbyte(0xFE);
  // One bit and seven flushed ones make 0xFF, and its stuffed zero counts too: 16 + 8 + 8 + 8 = 40
  // bits.
  bitwriter_putbit(&w, 1);
  bitwriter_flush(&w, 1);  // a flushed 0xFF is stuffed too
  EXPECT_EQ(w.data[2], 0xFE);
  EXPECT_EQ(w.data[3], 0xFF);
  EXPECT_EQ(w.data[4], 0x00);
  EXPECT_EQ(w.bits, 40u);

  // Freeing and initialising again also switches stuffing off, so a test that needs it must set it
  // anew.
  bitwriter_free(&w);
  bitwriter_init(&w, &m);
  putbyte(0xFF);  // without stuff
  EXPECT_EQ(w.bits, 8u);
  EXPECT_EQ(w.byteindex, 1u);
}

TEST_F(BitWriter, GrowthZeroesTheNewPart) {
  for (u32 k = 0; k < 3072; k++) putbyte(0xA5);
  // The block grows as soon as its last byte is full, before another one is written.
  EXPECT_EQ(w.cap, 6144u);
  EXPECT_EQ(w.byteindex, 3072u);
  putbyte(0x5A);
  for (u32 k = 0; k < 3072; k++) ASSERT_EQ(w.data[k], 0xA5) << k;
  EXPECT_EQ(w.data[3072], 0x5A);
  for (u32 k = 3073; k < 6144; k++) ASSERT_EQ(w.data[k], 0) << k;

  // A stuffed byte that falls on the end of the block.
  bitwriter_free(&w);
  bitwriter_init(&w, &m);
  w.stuff = 1;
  for (u32 k = 0; k < 3071; k++) putbyte(0x00);
  // 0xFF takes the last byte of the old block, and its stuffed zero lands in the newly added part.
  putbyte(0xFF);
  EXPECT_EQ(w.cap, 6144u);
  EXPECT_EQ(w.data[3071], 0xFF);
  EXPECT_EQ(w.data[3072], 0x00);
  EXPECT_EQ(w.byteindex, 3073u);
  putbyte(0x81);
  EXPECT_EQ(w.data[3073], 0x81);

  // Doubling stops once the block is 256 KB or more; then it grows by 256 KB at a time.
  bitwriter_free(&w);
  bitwriter_init(&w, &m);
  for (u32 k = 0; k < 393215; k++) putbyte(0x11);
  EXPECT_EQ(w.cap, 393216u);  // 3072 doubled seven times
  putbyte(0x11);
  // The full block of 393216 is past the doubling limit, so it gains 262144 bytes.
  EXPECT_EQ(w.cap, 655360u);
  for (u32 k = 0; k < 262144; k++) putbyte(0x22);
  EXPECT_EQ(w.cap, 917504u);
  EXPECT_EQ(w.data[393215], 0x11);
  EXPECT_EQ(w.data[655359], 0x22);
  EXPECT_EQ(w.data[655360], 0x00);
}

u64 faketick = 0;
void faketime(u64* tick, u32* seconds) {
  *tick = faketick;
  *seconds = 0;
}

TEST(BenchTime, LogsLabelAndMilliseconds) {
  os_settimesource(faketime);
  faketick = 1000;
  benchtime_start();
  faketick = 1250;
  memhooks_capture cap;
  benchtime_log("encode");
  // Each log call measures from the one before it: 1245 - 1250 gives -5, and the next call, at the
  // same tick, gives 0.
  faketick = 1245;  // a clock that went back prints a negative difference
  const u16 wl[] = {'d', 0xE4, 't', 0};
  benchtime_logw(wl);
  benchtime_log(nullptr);
  std::string longlabel(3000, 'x');
  benchtime_log(longlabel.c_str());
  // This character takes three bytes in UTF-8, the last of them 0xAC, so a cut inside it would
  // show at the end of the label.
  std::u16string wlong(3000, u'\u20AC');
  benchtime_logw(reinterpret_cast<const u16*>(wlong.c_str()));
  std::string out = cap.text();
  // The time source is global and is put back before the checks, because a failing ASSERT leaves
  // the test at once.
  os_settimesource(nullptr);

  std::string want = "encode 250\nd\xC3\xA4t -5\n 0\n";
  ASSERT_EQ(out.substr(0, want.size()), want);
  std::string rest = out.substr(want.size());
  size_t nl = rest.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_LE(nl, 1022u);
  EXPECT_EQ(rest.substr(nl - 2, 2), " 0");
  std::string last = rest.substr(nl + 1);
  EXPECT_LE(last.size(), 1023u);
  EXPECT_EQ(last.substr(last.size() - 4), "\xAC 0\n");  // cut on a whole character
}

}  // namespace
