// messenger Modbus: units, the request stream of a connection and serving
// the function codes.
#include "modules/messenger/messenger_modbus.h"

#include <atomic>
#include <cstring>

#include "runtime/dbg.h"
#include "runtime/os/os_net.h"
#include "runtime/str.h"

static u16 be16(const u8* p) { return static_cast<u16>((p[0] << 8) | p[1]); }
static void put16(u8* p, u32 v) {
  p[0] = static_cast<u8>(v >> 8);
  p[1] = static_cast<u8>(v);
}

u16 modbus_getregister(u8* unit, u32 reg) {
  return std::atomic_ref<u16>(*reinterpret_cast<u16*>(unit + 2 * reg)).load(std::memory_order_relaxed);
}

void modbus_setregister(u8* unit, u32 reg, u16 v) {
  std::atomic_ref<u16>(*reinterpret_cast<u16*>(unit + 2 * reg)).store(v, std::memory_order_relaxed);
}

// Coil n within its register: the memory is little-endian, so byte n / 8
// is the low byte of register n / 16 when (n / 8) is even.
static u16 coil_mask(u32 n) { return static_cast<u16>(1u << ((n / 8 % 2) * 8 + n % 8)); }

static bool get_coil(u8* unit, u32 n) { return (modbus_getregister(unit, n / 16) & coil_mask(n)) != 0; }

static void set_coil(u8* unit, u32 n, bool on) {
  std::atomic_ref<u16> r(*reinterpret_cast<u16*>(unit + 2 * (n / 16)));
  if (on) {
    r.fetch_or(coil_mask(n), std::memory_order_relaxed);
  } else {
    r.fetch_and(static_cast<u16>(~coil_mask(n)), std::memory_order_relaxed);
  }
}

static void unit_close(messenger* m) {
  modbusstate* ms = messenger_modbusmade(m);
  if (ms == nullptr) return;
  for (u32 i = 0; i < MODBUS_UNITS; i++)
    if (ms->units[i] != nullptr) memory_free(m->mem, ms->units[i]);
  memory_free(m->mem, ms);
  m->layers.modbus = messengerlayer{};
}

modbusstate* messenger_modbus(messenger* m) {
  modbusstate* ms = messenger_modbusmade(m);
  if (ms != nullptr) return ms;
  ms = static_cast<modbusstate*>(memory_allocz(m->mem, static_cast<u32>(sizeof(modbusstate))));
  if (ms == nullptr) return nullptr;
  m->layers.modbus = messengerlayer{ms, nullptr, unit_close, nullptr};
  return ms;
}

i32 modbus_parse(const u8* p, u32 len) {
  if (p == nullptr || len < 6) return 0;
  u32 n = be16(p + 4);
  if (n < 3 || n > 254) return -1;
  return len >= n + 6 ? static_cast<i32>(n + 6) : 0;
}

i32 modbus_serve(u8* unit, const u8* a, u32 n, u8* reply, modbuswrite* w) {
  memset(w, 0, sizeof(*w));
  if (n < 12) return -1;  // every function served has address and quantity
  u32 fn = a[7];
  u32 addr = be16(a + 8) % MODBUS_ADDRMOD;
  u32 q = be16(a + 10);
  memcpy(reply, a, 8);  // transaction, protocol, (length), unit, function
  reply[2] = reply[3] = 0;
  if (fn <= 6 && n != 12) return -1;
  u32 len = 0;  // bytes after the function code
  switch (fn) {
    case 1:
    case 2: {
      if (q < 1 || q > 2000) return -1;
      u32 bytes = (q + 7) / 8;
      reply[8] = static_cast<u8>(bytes);
      memset(reply + 9, 0, bytes);
      for (u32 i = 0; i < q; i++)
        if (get_coil(unit, addr + i)) reply[9 + i / 8] = static_cast<u8>(reply[9 + i / 8] | (1u << (i % 8)));
      len = 1 + bytes;
      break;
    }
    case 3:
    case 4: {
      if (q < 1 || q > 125) return -1;
      reply[8] = static_cast<u8>(2 * q);
      for (u32 i = 0; i < q; i++) put16(reply + 9 + 2 * i, modbus_getregister(unit, addr + i));
      len = 1 + 2 * q;
      break;
    }
    case 5:
      set_coil(unit, addr, q != 0);
      put16(reply + 8, addr);
      put16(reply + 10, q);
      len = 4;
      *w = {1, addr / 16, 1};
      break;
    case 6:
      modbus_setregister(unit, addr, static_cast<u16>(q));
      put16(reply + 8, addr);
      put16(reply + 10, q);
      len = 4;
      *w = {1, addr, 1};
      break;
    case 15: {
      if (q < 1 || q > 1968 || n < 13 || a[12] != (q + 7) / 8 || n != 13u + a[12]) return -1;
      for (u32 i = 0; i < q; i++) set_coil(unit, addr + i, (a[13 + i / 8] >> (i % 8)) & 1);
      put16(reply + 8, addr);
      put16(reply + 10, q);
      len = 4;
      // Every register the coils touched, the last one included.
      *w = {1, addr / 16, (addr + q - 1) / 16 - addr / 16 + 1};
      break;
    }
    case 16: {
      if (q < 1 || q > 123 || n < 13 || a[12] != 2 * q || n != 13u + a[12]) return -1;
      for (u32 i = 0; i < q; i++) modbus_setregister(unit, addr + i, be16(a + 13 + 2 * i));
      put16(reply + 8, addr);
      put16(reply + 10, q);
      len = 4;
      *w = {1, addr, q};
      break;
    }
    default: return -1;
  }
  put16(reply + 4, 2 + len);  // unit and function, then the data
  return static_cast<i32>(8 + len);
}

void modbus_notify(messenger* m, const char* name, u32 unit, u32 address, u32 count) {
  modbusstate* ms = messenger_modbusmade(m);
  if (ms == nullptr || unit >= MODBUS_UNITS) return;
  u8* mem = ms->units[unit];
  u16 taken[MODBUS_TAKEMAX];
  u32 n = 0;
  if (mem != nullptr && str_equal(name, "modbuswritten")) {
    // Taken once for every subscriber, then cleared: a write that comes
    // after this one finds the registers empty and is never overwritten by
    // a late clear from the module that handles this one.
    for (; n < ms->takecount && ms->takefirst + n < MODBUS_REGISTERS; n++) {
      taken[n] = modbus_getregister(mem, ms->takefirst + n);
      modbus_setregister(mem, ms->takefirst + n, 0);
    }
  }
  messenger_notify(m, RCV_MODBUS, name, [&](message* msg) {
    msg_addint(msg, unit);
    msg_addpointer(msg, mem);
    msg_addint(msg, address);
    msg_addint(msg, count);
    for (u32 i = 0; i < n; i++) msg_addint(msg, taken[i]);
  });
}

bool modbus_setregs(messenger* m, message* msg) {
  u32 unit = msg_nextint(msg);
  u32 first = msg_nextint(msg);
  u32 n = msg->count >= 2 ? msg->count - 2 : 0;
  if (unit >= MODBUS_UNITS || first >= MODBUS_REGISTERS || n > MODBUS_REGISTERS - first) {
    dbg_printf_ii("modbusregs: registers from %u outside unit %u\n", static_cast<i32>(first), static_cast<i32>(unit));
    return false;
  }
  u8* u = modbus_unit(m, unit);
  modbusstate* ms = messenger_modbusmade(m);
  if (u == nullptr || ms == nullptr) return false;
  for (u32 i = 0; i < n; i++) {
    u32 reg = first + i;
    u16 v = static_cast<u16>(msg_nextint(msg));
    modbus_setregister(u, reg, v);
    if (reg >= ms->mirrorfirst && reg - ms->mirrorfirst < ms->mirrorcount) {
      ms->mirror[unit][reg - ms->mirrorfirst] = v;
      ms->mirrorset[unit] = static_cast<u16>(ms->mirrorset[unit] | (1u << (reg - ms->mirrorfirst)));
    }
  }
  if (ms->mirrorset[unit] == static_cast<u16>((1u << ms->mirrorcount) - 1)) ms->awaited[unit] = 0;
  return true;
}

void modbus_setranges(modbusstate* ms, u32 takefirst, u32 takecount, u32 mirrorfirst, u32 mirrorcount) {
  ms->enabled = 1;
  if (takecount != 0 && takecount <= MODBUS_TAKEMAX && takefirst < MODBUS_REGISTERS) {
    ms->takefirst = takefirst;
    ms->takecount = takecount;
  }
  if (mirrorcount != 0 && mirrorcount <= MODBUS_MIRRORMAX && mirrorfirst <= MODBUS_REGISTERS - mirrorcount) {
    ms->mirrorfirst = mirrorfirst;
    ms->mirrorcount = mirrorcount;
  }
}

void modbus_setvaluewait(modbusstate* ms, u32 waitms) {
  if (waitms != 0) ms->mirrorwaitms = waitms < MODBUS_MIRRORWAITMAX ? waitms : MODBUS_MIRRORWAITMAX;
}

// After a client's write: the mirrored registers hold the module's values
// again before anyone can read them.
static void restore_mirror(modbusstate* ms, u32 unit) {
  u8* u = ms->units[unit];
  if (u == nullptr) return;
  for (u32 i = 0; i < ms->mirrorcount; i++) modbus_setregister(u, ms->mirrorfirst + i, ms->mirror[unit][i]);
}

u8* modbus_unit(messenger* m, u32 unit) {
  modbusstate* ms = messenger_modbus(m);
  if (ms == nullptr || unit >= MODBUS_UNITS) return nullptr;
  if (ms->units[unit] != nullptr) return ms->units[unit];
  ms->units[unit] = static_cast<u8*>(memory_allocz(m->mem, MODBUS_UNITBYTES));
  if (ms->units[unit] == nullptr) return nullptr;
  // Until the module's values come, a read would show zeros where they
  // belong.
  ms->mirrorset[unit] = 0;
  if (ms->mirrorcount != 0)
    ms->awaited[unit] = messenger_now(m) + (ms->mirrorwaitms != 0 ? ms->mirrorwaitms : MODBUS_MIRRORWAITMS);
  modbus_notify(m, "modbusconnected", unit, 0, 0);
  return ms->units[unit];
}

bool modbus_setbyte(messenger* m, u32 unit, u32 reg, u32 value, bool ifexists) {
  if (unit >= MODBUS_UNITS) return false;
  if (reg >= MODBUS_REGISTERS) {
    dbg_printf_ii("modbus_setbyte: register %u outside unit %u\n", static_cast<i32>(reg), static_cast<i32>(unit));
    return false;
  }
  modbusstate* ms = messenger_modbus(m);
  if (ms == nullptr || (ifexists && ms->units[unit] == nullptr)) return false;
  u8* u = modbus_unit(m, unit);
  if (u == nullptr) return false;
  modbus_setregister(u, reg, static_cast<u16>(value));
  return true;
}

static void refuse(messenger* m, socketconn* c, const char* why) {
  char line[96];
  str_concat3(line, "modbus request refused: ", why, "", static_cast<u32>(sizeof(line)));
  messenger_refused(m, MSGLINE_MODBUS, line);
  messenger_closesocketconn(m, c);
}

// Serves every whole request in the buffer; false when the connection closed.
static bool serve_all(messenger* m, socketconn* c) {
  for (;;) {
    i32 n = modbus_parse(c->req, c->reqlen);
    if (n < 0) {
      refuse(m, c, "length");
      return false;
    }
    if (n == 0) return true;
    const u8* a = c->req;
    if (a[2] != 0 || a[3] != 0) {
      // Not ours to answer: skipped, as a later request with another
      // protocol id always was.
      c->reqlen -= static_cast<u32>(n);
      memmove(c->req, c->req + n, c->reqlen);
      continue;
    }
    u8* unit = modbus_unit(m, a[6]);
    if (unit == nullptr || c->state != CONN_MODBUS) {
      if (c->state != CONN_FREE) messenger_closesocketconn(m, c);
      return false;
    }
    // A new unit's mirrored values are on their way: the request waits in
    // the buffer for them (the connection's next step serves it).
    modbusstate* ms = messenger_modbusmade(m);
    if (ms->awaited[a[6]] != 0) {
      if (messenger_now(m) < ms->awaited[a[6]]) return true;
      ms->awaited[a[6]] = 0;
    }
    u8 reply[MODBUS_ADUMAX];
    modbuswrite w;
    i32 r = modbus_serve(unit, a, static_cast<u32>(n), reply, &w);
    if (r < 0) {
      refuse(m, c, "function or quantity");
      return false;
    }
    if (w.written) {
      modbus_notify(m, "modbuswritten", a[6], w.address, w.count);
      if (c->state != CONN_MODBUS) return false;
      restore_mirror(messenger_modbusmade(m), a[6]);
    }
    if (os_socketsend(c->socket, reply, static_cast<u32>(r)) != r) {
      dbg_println("send more modbus data!!");
      messenger_closesocketconn(m, c);
      return false;
    }
    c->reqlen -= static_cast<u32>(n);
    memmove(c->req, c->req + n, c->reqlen);
    u64 now = messenger_now(m);
    c->since = now;
    c->served = 1;
    c->hs.deadline = now + TCP_IDLEMS;
  }
}

void modbus_start(messenger* m, socketconn* c) {
  if (c->req == nullptr) c->req = static_cast<u8*>(memory_alloc(m->mem, TCP_REQBUF + 1));
  if (c->req == nullptr) {
    messenger_closesocketconn(m, c);
    return;
  }
  memcpy(c->req, c->first, c->collected);
  c->reqlen = c->collected;
  c->state = CONN_MODBUS;
  c->hs.deadline = messenger_now(m) + TCP_IDLEMS;
  modbus_connstep(m, c);
}

void modbus_connstep(messenger* m, socketconn* c) {
  // A client has as long for each request as a kept HTTP connection
  // between two: one that sends nothing, or only part of a request, goes.
  if (messenger_now(m) > c->hs.deadline) {
    messenger_closesocketconn(m, c);
    return;
  }
  // A client that sends as fast as it is answered would keep the hub in this
  // step, and every other peer waiting: a step reads a few buffers, the rest
  // waits in the socket for the next tick.
  enum : u32 { STEPREADS = 4 };
  for (u32 k = 0; k < STEPREADS; k++) {
    // The buffer holds at most one partial request (MODBUS_ADUMAX bytes).
    i32 r = os_socketrecv(c->socket, c->req + c->reqlen, TCP_REQBUF - c->reqlen);
    if (r == -2 || (r == 0 && c->reqlen == TCP_REQBUF)) break;
    if (r <= 0) {
      messenger_closesocketconn(m, c);
      return;
    }
    c->reqlen += static_cast<u32>(r);
    if (!serve_all(m, c)) return;
  }
  serve_all(m, c);
}
