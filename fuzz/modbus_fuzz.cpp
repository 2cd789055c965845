// Feeds arbitrary bytes to the Modbus request reader and serves every whole
// request it measures on a unit memory of exactly its size: no request may
// reach outside the unit, and no reply may exceed the largest ADU.
#include <cstdlib>
#include <vector>

#include "modules/messenger/messenger_modbus.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (modbus_parse(nullptr, 0) != 0) abort();
  static std::vector<u8> unit(MODBUS_UNITBYTES);
  std::vector<u8> copy(data, data + size);
  u32 pos = 0;
  while (pos < size) {
    i32 n = modbus_parse(copy.data() + pos, static_cast<u32>(size - pos));
    if (n <= 0) break;
    if (static_cast<u32>(n) > size - pos || n < 9) abort();
    u8 reply[MODBUS_ADUMAX];
    modbuswrite w;
    i32 r = modbus_serve(unit.data(), copy.data() + pos, static_cast<u32>(n), reply, &w);
    if (r > static_cast<i32>(MODBUS_ADUMAX)) abort();
    if (w.written && (w.address + w.count > MODBUS_REGISTERS)) abort();
    pos += static_cast<u32>(n);
  }
  return 0;
}
