// The Modbus TCP server: requests to exact replies, the bounds that keep a
// request inside its unit, the notices, the stream of a connection, and
// outside clients (python3-pymodbus and mbpoll) as oracles.
#include <atomic>
#include <string>
#include <thread>

#include "net_fixture.h"

namespace {

using nettest::Fixture;
using nettest::Note;

std::string Bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s += static_cast<char>(b);
  return s;
}

// An ADU of unit 1 with transaction 0x0102 around the PDU.
std::string Adu(const std::string& pdu, u8 unit = 1) {
  return Bytes({0x01, 0x02, 0, 0, 0, static_cast<int>(pdu.size() + 1), unit}) + pdu;
}

TEST(ModbusParse, LengthsDecide) {
  struct Case {
    std::string bytes;
    i32 want;
  } cases[] = {
      {"", 0},
      {Bytes({0, 1, 0, 0, 0}), 0},
      {Bytes({0, 1, 0, 0, 0, 6, 1, 3}), 0},
      {Bytes({0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 1}), 12},
      {Bytes({0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 1, 9, 9}), 12},
      {Bytes({0, 1, 0, 0, 0, 2, 1, 3}), -1},
      {Bytes({0, 1, 0, 0, 0, 255, 1, 3}), -1},
      {Bytes({0, 1, 0, 0, 0, 254}), 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(modbus_parse(reinterpret_cast<const u8*>(c.bytes.data()), static_cast<u32>(c.bytes.size())), c.want);
  EXPECT_EQ(modbus_parse(nullptr, 0), 0);
}

class ModbusServe : public ::testing::Test {
 protected:
  // The reply, or "refused".
  std::string Serve(const std::string& adu, modbuswrite* w = nullptr) {
    u8 reply[MODBUS_ADUMAX];
    modbuswrite dummy;
    i32 n = modbus_serve(unit_.data(), reinterpret_cast<const u8*>(adu.data()), static_cast<u32>(adu.size()), reply,
                         w != nullptr ? w : &dummy);
    return n < 0 ? "refused" : std::string(reinterpret_cast<char*>(reply), static_cast<size_t>(n));
  }
  std::vector<u8> unit_ = std::vector<u8>(MODBUS_UNITBYTES);
};

TEST_F(ModbusServe, RequestsToExactReplies) {
  struct Case {
    const char* what;
    std::string pdu;
    std::string reply;  // after the MBAP header
  } cases[] = {
      {"write register 3", Bytes({6, 0, 3, 0x12, 0x34}), Bytes({6, 0, 3, 0x12, 0x34})},
      {"read it as 10003", Bytes({3, 0x27, 0x13, 0, 1}), Bytes({3, 2, 0x12, 0x34})},
      {"its bits as coils 48-63", Bytes({1, 0, 48, 0, 16}), Bytes({1, 2, 0x34, 0x12})},
      {"discrete inputs alike", Bytes({2, 0, 48, 0, 3}), Bytes({2, 1, 0x04})},
      {"input registers alike", Bytes({4, 0, 3, 0, 2}), Bytes({4, 4, 0x12, 0x34, 0, 0})},
      {"coil 5 set by any value", Bytes({5, 0, 5, 0, 1}), Bytes({5, 0, 5, 0, 1})},
      {"coil echo uses the reduced address", Bytes({5, 0x27, 0x15, 0, 0}), Bytes({5, 0, 5, 0, 0})},
      {"ten coils from 3", Bytes({15, 0, 3, 0, 10, 2, 0xFF, 0x03}), Bytes({15, 0, 3, 0, 10})},
      {"read them back", Bytes({1, 0, 0, 0, 16}), Bytes({1, 2, 0xF8, 0x1F})},
      {"two registers", Bytes({16, 0, 7, 0, 2, 4, 0xAB, 0xCD, 0, 9}), Bytes({16, 0, 7, 0, 2})},
      {"read them", Bytes({3, 0, 7, 0, 2}), Bytes({3, 4, 0xAB, 0xCD, 0, 9})},
      {"diagnostics", Bytes({8, 0, 0, 0, 0}), "refused"},
  };
  for (const Case& c : cases) {
    std::string want =
        c.reply == "refused" ? c.reply : Bytes({1, 2, 0, 0, 0, static_cast<int>(c.reply.size() + 1), 1}) + c.reply;
    EXPECT_EQ(Serve(Adu(c.pdu)), want) << c.what;
  }
  // Coils 3 to 12 are bits 3-7 of byte 0 and 0-4 of byte 1: register 0.
  EXPECT_EQ(unit_[0], 0xF8);
  EXPECT_EQ(unit_[1], 0x1F);
}

TEST_F(ModbusServe, BoundsKeepEveryRequestInsideItsUnit) {
  struct Case {
    const char* what;
    std::string pdu;
    bool served;
  } cases[] = {
      {"read registers q 0", Bytes({3, 0, 0, 0, 0}), false},
      {"read registers q 126", Bytes({3, 0, 0, 0, 126}), false},
      {"read registers from 9999, q 125", Bytes({3, 0x27, 0x0F, 0, 125}), true},
      {"read coils from 9999, q 2000", Bytes({1, 0x27, 0x0F, 0x07, 0xD0}), true},
      {"read coils q 2001", Bytes({1, 0, 0, 0x07, 0xD1}), false},
      {"read registers q 65535", Bytes({3, 0, 0, 0xFF, 0xFF}), false},
      {"write coils q 1969", Bytes({15, 0, 0, 0x07, 0xB1, 247}) + std::string(247, '\0'), false},
      {"write coils byte count off", Bytes({15, 0, 0, 0, 10, 1, 0xFF}), false},
      {"write coils data missing", Bytes({15, 0, 0, 0, 10, 2, 0xFF}), false},
      {"write registers q 124", Bytes({16, 0, 0, 0, 124, 248}) + std::string(248, '\0'), false},
      {"write registers byte count off", Bytes({16, 0, 0, 0, 2, 3, 0, 0, 0}), false},
      {"write registers from 9999, q 123", Bytes({16, 0x27, 0x0F, 0, 123, 246}) + std::string(246, '\x11'), true},
      {"read too short", Bytes({3, 0, 0}), false},
  };
  for (const Case& c : cases) EXPECT_EQ(Serve(Adu(c.pdu)) != "refused", c.served) << c.what;
  // A length field below 3 is no request at all.
  std::string shortlen = Bytes({0, 1, 0, 0, 0, 2, 1, 3, 0, 0, 0, 1});
  EXPECT_EQ(modbus_parse(reinterpret_cast<const u8*>(shortlen.data()), 12), -1);
}

// The notices name every register a write touched.
TEST_F(ModbusServe, WriteNoticesCoverTheRegistersTouched) {
  struct Case {
    std::string pdu;
    u32 address, count;
  } cases[] = {
      {Bytes({5, 0, 37, 0xFF, 0}), 2, 1},
      {Bytes({6, 0, 37, 0, 1}), 37, 1},
      {Bytes({15, 0, 15, 0, 2, 1, 3}), 0, 2},  // coils 15 and 16: registers 0 and 1
      {Bytes({15, 0, 0, 0, 16, 2, 0, 0}), 0, 1},
      {Bytes({15, 0, 8, 0, 33, 5, 0, 0, 0, 0, 0}), 0, 3},
      {Bytes({16, 0, 4, 0, 3, 6, 0, 1, 0, 2, 0, 3}), 4, 3},
      {Bytes({3, 0, 4, 0, 3}), 0, 0},
  };
  for (const Case& c : cases) {
    modbuswrite w;
    ASSERT_NE(Serve(Adu(c.pdu), &w), "refused");
    EXPECT_EQ(w.address, c.address);
    EXPECT_EQ(w.count, c.count);
    EXPECT_EQ(w.written, c.count != 0);
  }
}

class ModbusServer : public Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    port_ = a_.Serve(false);
    a_.Command("getmodbusinfo");
  }
  u32 port_ = 0;
};

// The first request of a unit makes its memory and tells the subscribers
// before the reply; requests may come split or several at once.
TEST_F(ModbusServer, StreamOfRequestsAndNotices) {
  int fd = Connect(port_);
  std::string write = Adu(Bytes({6, 0, 3, 0x12, 0x34}), 7);
  std::string read = Adu(Bytes({3, 0, 3, 0, 1}), 7);
  SendAll(fd, write.substr(0, 11));
  Pump();
  SendAll(fd, write.substr(11) + read);  // the rest, and the next whole
  std::string want = write + Bytes({1, 2, 0, 0, 0, 5, 7, 3, 2, 0x12, 0x34});
  EXPECT_EQ(Receive(fd, want.size()), want);
  std::vector<Note> n = a_.Drain();
  ASSERT_EQ(n.size(), 2u);
  EXPECT_EQ(n[0].name, "modbusconnected");
  EXPECT_EQ(n[0].ints[0], 7u);
  EXPECT_EQ(n[1].name, "modbuswritten");
  EXPECT_EQ((std::vector<u32>{n[1].ints[0], n[1].ints[2], n[1].ints[3]}), (std::vector<u32>{7, 3, 1}));
  modbusstate* ms = messenger_modbusmade(&a_.m);
  EXPECT_EQ(modbus_getregister(ms->units[7], 3), 0x1234);
  // A request out of bounds closes the connection without a reply.
  SendAll(fd, Adu(Bytes({3, 0, 0, 0, 200}), 7));
  bool closed = false;
  EXPECT_EQ(Receive(fd, 1, &closed), "");
  EXPECT_TRUE(closed);
}

TEST_F(ModbusServer, SetByteStaysInsideTheUnit) {
  testutil_capture cap;
  a_.Command("modbus_setbyte_ifexists", [](message* m) {
    msg_addint(m, 3);
    msg_addint(m, 1);
    msg_addint(m, 5);
  });
  modbusstate* ms = messenger_modbusmade(&a_.m);
  EXPECT_EQ(ms->units[3], nullptr);
  a_.Command("modbus_setbyte", [](message* m) {
    msg_addint(m, 3);
    msg_addint(m, 999999);
    msg_addint(m, 5);
  });
  EXPECT_EQ(ms->units[3], nullptr);
  EXPECT_EQ(cap.text(), "modbus_setbyte: register 999999 outside unit 3\n");
  a_.Command("modbus_setbyte", [](message* m) {
    msg_addint(m, 3);
    msg_addint(m, MODBUS_REGISTERS - 1);
    msg_addint(m, 0xBEEF);
  });
  ASSERT_NE(ms->units[3], nullptr);
  EXPECT_EQ(modbus_getregister(ms->units[3], MODBUS_REGISTERS - 1), 0xBEEF);
}

// A subscriber that takes registers gets their values with each write
// notice; the server clears them at once, so the next write starts empty.
// "modbusregs" stores values inside the unit only.
TEST_F(ModbusServer, TakenRegistersTravelByValue) {
  a_.Command("getmodbusinfo", [](message* m) {
    msg_addint(m, 8);
    msg_addint(m, 8);
  });
  int fd = Connect(port_);
  std::string write = Adu(Bytes({16, 0, 8, 0, 3, 6, 0, 4, 0, 0, 0, 2}), 2);
  SendAll(fd, write);
  EXPECT_EQ(Receive(fd, 12), Adu(Bytes({16, 0, 8, 0, 3}), 2));
  std::vector<Note> n = a_.Drain();
  ASSERT_EQ(n.size(), 2u);
  EXPECT_EQ(n[1].name, "modbuswritten");
  // unit, the memory (no int), address, count, registers 8-15
  EXPECT_EQ(n[1].ints, (std::vector<u32>{2, 0, 8, 3, 4, 0, 2, 0, 0, 0, 0, 0}));
  modbusstate* ms = messenger_modbusmade(&a_.m);
  for (u32 r = 8; r < 16; r++) EXPECT_EQ(modbus_getregister(ms->units[2], r), 0) << r;

  a_.Command("modbusregs", [](message* m) {
    for (u32 v : {2u, 0u, 5u, 1u}) msg_addint(m, v);
  });
  EXPECT_EQ(modbus_getregister(ms->units[2], 0), 5);
  EXPECT_EQ(modbus_getregister(ms->units[2], 1), 1);
  testutil_capture cap;
  a_.Command("modbusregs", [](message* m) {
    for (u32 v : {2u, MODBUS_REGISTERS - 1, 7u, 7u}) msg_addint(m, v);
  });
  a_.Command("modbusregs", [](message* m) {
    for (u32 v : {256u, 0u, 7u}) msg_addint(m, v);
  });
  EXPECT_EQ(modbus_getregister(ms->units[2], MODBUS_REGISTERS - 1), 0);
  EXPECT_EQ(cap.text(),
            "modbusregs: registers from 10239 outside unit 2\nmodbusregs: registers from 0 outside unit 256\n");
}

// Registers a subscriber mirrors read its values whatever a client wrote
// there, from the reply to that very write on (register 7: the running
// lamps; a write of 99 and a coil write that sets all of register 0), and
// the other registers keep what clients write.
TEST_F(ModbusServer, MirroredRegistersShowTheSubscribersValues) {
  a_.Command("getmodbusinfo", [](message* m) {
    for (u32 v : {8u, 8u, 0u, 8u}) msg_addint(m, v);
  });
  a_.Command("modbusregs", [](message* m) {
    for (u32 v : {2u, 0u, 4u, 0u, 0u, 1u}) msg_addint(m, v);
  });
  a_.Command("modbusregs", [](message* m) {
    for (u32 v : {2u, 7u, 2u}) msg_addint(m, v);
  });
  int fd = Connect(port_);
  std::string read = Adu(Bytes({3, 0, 0, 0, 8}), 2);
  std::string want = Adu(Bytes({3, 16, 0, 4, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2}), 2);
  struct Case {
    const char* what;
    std::string write;
  } cases[] = {
      {"register 7", Adu(Bytes({6, 0, 7, 0, 99}), 2)},
      {"registers 0-7", Adu(Bytes({16, 0, 0, 0, 8, 16, 0, 31, 0, 14, 0, 14, 0, 14, 0, 14, 0, 14, 0, 0, 0, 99}), 2)},
      {"coils of register 0", Adu(Bytes({15, 0, 0, 0, 16, 2, 0xFF, 0xFF}), 2)},
  };
  for (const Case& c : cases) {
    // The read goes out with the write, before any further pass.
    SendAll(fd, c.write + read);
    std::string got = Receive(fd, 12 + want.size());
    ASSERT_EQ(got.size(), 12 + want.size()) << c.what;
    EXPECT_EQ(got.substr(12), want) << c.what;
  }
  // Outside the mirrored range a client's value stays.
  SendAll(fd, Adu(Bytes({6, 0, 20, 0, 99}), 2) + Adu(Bytes({3, 0, 20, 0, 1}), 2));
  EXPECT_EQ(Receive(fd, 23).substr(12), Adu(Bytes({3, 2, 0, 99}), 2));
}

// A unit's first read answers with what the subscriber mirrors there, not
// with the zeros of a memory just made: the request waits for the values
// the notice asked for; from a subscriber that never sends them, a second
// at most.
TEST_F(ModbusServer, ANewUnitsFirstReadWaitsForTheMirroredValues) {
  a_.Command("getmodbusinfo", [](message* m) {
    for (u32 v : {8u, 8u, 0u, 8u}) msg_addint(m, v);
  });
  int fd = Connect(port_);
  SendAll(fd, Adu(Bytes({3, 0, 0, 0, 8}), 4));
  std::string got;
  bool closed = false;
  for (int i = 0; i < 20; i++) {
    Pump(1);
    ReadWaiting(fd, &got, &closed);
  }
  EXPECT_EQ(got, "") << "answered before the values came";
  std::vector<Note> n = a_.Drain();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].name, "modbusconnected");
  a_.Command("modbusregs", [](message* m) {
    for (u32 v : {4u, 0u, 12u, 0u, 0u, 1u, 1u, 0u, 0u, 1u}) msg_addint(m, v);
  });
  EXPECT_EQ(Receive(fd, 12 + 16), Adu(Bytes({3, 16, 0, 12, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 1}), 4));

  SendAll(fd, Adu(Bytes({3, 0, 0, 0, 1}), 5));
  EXPECT_EQ(Receive(fd, 12 + 2, nullptr, 200, 10), Adu(Bytes({3, 2, 0, 0}), 5));
}

// A subscriber that sends a new unit's values only once it knows them
// names how long the requests may wait; past that they are served.
TEST_F(ModbusServer, ASubscriberNamesHowLongANewUnitWaits) {
  a_.Command("getmodbusinfo", [](message* m) {
    for (u32 v : {8u, 8u, 0u, 8u, 5000u}) msg_addint(m, v);
  });
  int fd = Connect(port_);
  SendAll(fd, Adu(Bytes({3, 0, 7, 0, 1}), 6));
  std::string got;
  bool closed = false;
  for (int i = 0; i < 400; i++) {  // 4 s of the fake clock
    Pump(10);
    ReadWaiting(fd, &got, &closed);
  }
  EXPECT_EQ(got, "") << "answered before the values came";
  a_.Command("modbusregs", [](message* m) {
    for (u32 v : {6u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 2u}) msg_addint(m, v);
  });
  EXPECT_EQ(Receive(fd, 12 + 2), Adu(Bytes({3, 2, 0, 2}), 6));

  // Another new unit without values: served once the wait is over.
  SendAll(fd, Adu(Bytes({3, 0, 7, 0, 1}), 7));
  for (int i = 0; i < 400; i++) {
    Pump(10);
    ReadWaiting(fd, &got, &closed);
  }
  EXPECT_EQ(got, "");
  EXPECT_EQ(Receive(fd, 12 + 2, nullptr, 200, 10), Adu(Bytes({3, 2, 0, 0}), 7));
}

// Outside clients read and write through the server.
TEST_F(ModbusServer, PymodbusAndMbpoll) {
  std::string script =
      "import sys\n"
      "from pymodbus.client import ModbusTcpClient\n"
      "c = ModbusTcpClient('127.0.0.1', port=" +
      std::to_string(port_) +
      ", timeout=10)\n"
      "assert c.connect()\n"
      "assert not c.write_registers(10, [1, 2, 0xFFFF], slave=2).isError()\n"
      "r = c.read_holding_registers(10010, 3, slave=2)\n"
      "print('regs', r.registers)\n"
      "assert not c.write_coils(3, [True] * 10, slave=2).isError()\n"
      "b = c.read_coils(0, 16, slave=2)\n"
      "print('coils', [int(x) for x in b.bits[:16]])\n"
      "c.close()\n";
  std::string out;
  int rc = RunPeer({"/usr/bin/python3", "-c", script}, &out);
  ASSERT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("regs [1, 2, 65535]"), std::string::npos) << out;
  EXPECT_NE(out.find("coils [0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0]"), std::string::npos) << out;

  out.clear();
  rc = RunPeer({"mbpoll", "-m", "tcp", "-0", "-1", "-p", std::to_string(port_), "-a", "2", "-t", "4:hex", "-r", "10",
                "-c", "2", "127.0.0.1"},
               &out);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("[10]: \t0x0001"), std::string::npos) << out;
  EXPECT_NE(out.find("[11]: \t0x0002"), std::string::npos) << out;
}

// A module in another thread reads and writes the registers while the
// main thread serves requests on the same memory.
TEST(ModbusThreads, RegistersSharedWithAnotherThread) {
  std::vector<u8> unit(MODBUS_UNITBYTES);
  std::atomic<bool> stop{false};
  std::thread other([&] {
    for (u32 i = 0; !stop.load(); i++) {
      modbus_setregister(unit.data(), 1, static_cast<u16>(i));
      (void)modbus_getregister(unit.data(), 2);
    }
  });
  for (int i = 0; i < 20000; i++) {
    std::string adu = Adu(i % 2 ? Bytes({3, 0, 0, 0, 4}) : Bytes({16, 0, 2, 0, 1, 2, 0, i & 0xFF}));
    u8 reply[MODBUS_ADUMAX];
    modbuswrite w;
    ASSERT_GT(
        modbus_serve(unit.data(), reinterpret_cast<const u8*>(adu.data()), static_cast<u32>(adu.size()), reply, &w), 0);
  }
  stop.store(true);
  other.join();
}

}  // namespace
