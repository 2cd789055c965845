// The lamp controller's report protocol on the host side.
#include "app/device/picusb.h"

#include <string.h>

#include "runtime/dbg.h"
#include "runtime/os/os_system.h"

namespace {

// Exchanges HID reports with the controller through the single buffer p->report, which carries the
// request out and is overwritten by the reply, so data must be copied out before the next
// exchange. picusb_sendcmd waits until the controller is no longer busy, while picusb_getreport
// fetches data and checks that it belongs to the request. A failure in either closes the device
// and clears p->open, and only picusb_open brings it back. Changes to the configuration stay in
// p->config until picusb_writeconfig or picusb_saveconfig sends them.
const picchip s_chips[2] = {
    {"PIC18F14K50", 0x2780, 0x2800, 0x27C0, 0x28},
    {"PIC18F46J50", 0x3400, 0x3800, 0x3000, 0x38},
};

// One hook for all devices; while it is null, pause uses os_sleep.
picusb_sleepfn s_sleep = nullptr;

// The waits are in milliseconds. BUSYPOLLS counts polls with a pause of 1 ms before each, so a
// busy controller gets at least about 5 seconds.
enum : u32 { SENDTRIES = 3, GETTRIES = 3, BUSYPOLLS = 5000, IDWAIT = 5, READWAIT = 5, VERIFYWAIT = 10 };

void pause(u32 ms) {
  if (s_sleep != nullptr) {
    s_sleep(ms);
  } else {
    os_sleep(ms);
  }
}

// A failed transfer means the device is gone or broken: the handles are
// closed and the caller sees it in the open flag.
bool fail(picusb* p) {
  if (p->open) os_hidclose(&p->hid);
  p->open = 0;
  return false;
}

// The parameter goes low byte first: 0x27C0 is stored as C0, 27. The other bytes stay as they are,
// so a payload is put into the report before this call.
void setcmd(picusb* p, u8 cmd, u16 param) {
  p->report[PICUSB_CMD] = cmd;
  p->report[PICUSB_PARAM] = static_cast<u8>(param);
  p->report[PICUSB_PARAM + 1] = static_cast<u8>(param >> 8);
}

bool send(picusb* p) {
  for (u32 i = 0; i < SENDTRIES; i++) {
    if (os_hidsetreport(&p->hid, p->report, PICUSB_REPORT)) return true;
    if (i + 1 < SENDTRIES) pause(1);
  }
  return false;
}

u32 parsedec(const char* s) {
  u32 v = 0;
  // Nine digits at most, because 999999999 still fits a u32 and a tenth digit could overflow it.
  for (u32 i = 0; i < 9 && s[i] >= '0' && s[i] <= '9'; i++) v = v * 10 + static_cast<u32>(s[i] - '0');
  return v;
}

u32 parsehex(const char* s, u32 n) {
  u32 v = 0;
  // Eight digits fill a u32. The first character that is no hex digit ends the number, so "1A,5"
  // gives 26.
  for (u32 i = 0; i < n && i < 8; i++) {
    char c = s[i];
    u32 d;
    if (c >= '0' && c <= '9') {
      d = static_cast<u32>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<u32>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<u32>(c - 'A' + 10);
    } else {
      break;
    }
    v = v * 16 + d;
  }
  return v;
}

// Field i (0-based) of a device line: its start and length.
const char* field(const char* line, u32 i, u32* len) {
  // The result points into the line and is not terminated, so callers must use len: field 1 of
  // "a,bc,d" is "bc,d" with length 2. A missing field gives length 0.
  const char* s = line;
  for (u32 k = 0; k < i; k++) {
    s = strchr(s, ',');
    if (s == nullptr) {
      *len = 0;
      return "";
    }
    s++;
  }
  u32 n = 0;
  while (s[n] != 0 && s[n] != ',' && s[n] != '\r' && s[n] != '\n') n++;
  *len = n;
  return s;
}

void settext(u8* dst, const char* text) {
  // The slot is 28 bytes and at most 27 are filled, so the text stays zero-terminated. A null text
  // clears the slot.
  memset(dst, 0, 28);
  for (u32 i = 0; i < 27 && text != nullptr && text[i] != 0; i++) dst[i] = static_cast<u8>(text[i]);
}

void putu16(u8* dst, u32 v) {
  dst[0] = static_cast<u8>(v);
  dst[1] = static_cast<u8>(v >> 8);
}

}  // namespace

const picchip* picusb_chipinfo(u32 chip) {
  // The table is indexed by chip - 1, so its order must follow the PICUSB_CHIP constants. Other
  // values give null, which callers have to test.
  return chip == PICUSB_CHIP14K50 || chip == PICUSB_CHIP46J50 ? &s_chips[chip - 1] : nullptr;
}

void picusb_setsleep(picusb_sleepfn fn) { s_sleep = fn; }

void picusb_init(picusb* p, memory* m) {
  // Overwrites everything without releasing it, so an object in use must go through picusb_close
  // instead.
  memset(p, 0, sizeof(*p));
  p->mem = m;
  vx3pl_init(&p->program, m);
  picvm_init(&p->vm, m);
}

void picusb_close(picusb* p) {
  // Kept aside because the memset below wipes it; the object ends up as after picusb_init and can
  // be opened again.
  memory* m = p->mem;
  picusb_freecompiler(p);
  vx3pl_freemem(&p->program);
  picusb_unbind(p);
  picvm_free(&p->vm);
  // Handles that a failed open left behind are closed as well.
  os_hidclose(&p->hid);
  memset(p, 0, sizeof(*p));
  p->mem = m;
  vx3pl_init(&p->program, m);
  picvm_init(&p->vm, m);
}

bool picusb_sendcmd(picusb* p, u8 cmd, u16 param) {
  setcmd(p, cmd, param);
  if (!send(p)) return fail(p);
  // A failing input report is not an answer: the controller may still be
  // busy. Three in a row count as a lost device.
  u32 failed = 0;
  for (u32 i = 0; i < BUSYPOLLS; i++) {
    pause(1);
    p->report[PICUSB_BUSY] = 0;
    if (!os_hidgetreport(&p->hid, p->report, PICUSB_REPORT)) {
      if (++failed >= GETTRIES) return fail(p);
      continue;
    }
    // Only failures in a row count, so a good read starts the count anew.
    failed = 0;
    if (p->report[PICUSB_BUSY] == 0) return true;
  }
  return fail(p);
}

bool picusb_getreport(picusb* p, u8 cmd, u16 param, u32 waitms) {
  setcmd(p, cmd, param);
  bool sent = send(p);
  if (waitms != 0) pause(waitms);
  if (!sent) return fail(p);
  bool got = false;
  for (u32 i = 0; i < GETTRIES && !got; i++) {
    got = os_hidgetreport(&p->hid, p->report, PICUSB_REPORT);
    if (!got) pause(1);
  }
  if (!got) return fail(p);
  u32 rcmd = p->report[PICUSB_CMD];
  u32 rparam = p->report[PICUSB_PARAM] | (p->report[PICUSB_PARAM + 1] << 8);
  // The reply must repeat the command and parameter. Without this check, the reply for register
  // offset 64 could be stored as that for 128.
  if (rcmd != cmd || rparam != param) {
    dbg_printf_iiii("getreport error: c=%02x p=%04x  ret=%02x %04x\n", cmd, param, static_cast<i32>(rcmd),
                    static_cast<i32>(rparam));
    return fail(p);
  }
  return true;
}

bool picusb_open(picusb* p, const char* devline) {
  if (p->open) os_hidclose(&p->hid);
  p->open = 0;
  if (devline == nullptr || !os_hidopen(p->mem, devline, &p->hid)) {
    os_hidclose(&p->hid);
    return false;
  }
  p->open = 1;
  u32 n;
  const char* s = field(devline, 1, &n);
  if (n > sizeof(p->devname) - 1) n = sizeof(p->devname) - 1;
  memcpy(p->devname, s, n);
  p->devname[n] = 0;
  s = field(devline, 3, &n);
  p->vid = static_cast<u16>(parsehex(s, n));
  s = field(devline, 4, &n);
  p->pid = static_cast<u16>(parsehex(s, n));

  if (!picusb_getreport(p, PICUSB_IDENTIFY, 0, IDWAIT)) return false;
  // The version follows the name ("NAME V1.2"), so it is read from the
  // whole reply; the name alone goes into procname.
  char text[64];
  u32 len = 0;
  // The text ends at the first zero byte or after 63 characters, which leaves room for the
  // terminator.
  while (len < sizeof(text) - 1 && p->report[len] != 0) {
    text[len] = static_cast<char>(p->report[len]);
    len++;
  }
  text[len] = 0;
  char* v = strstr(text, " V");
  if (v != nullptr) {
    // v points at the blank before the V: in " V1.2" the major number starts at v + 2 and the
    // minor one at v + 4.
    p->vermajor = v[2] != 0 ? parsedec(v + 2) : 0;
    p->verminor = v[2] != 0 && v[3] != 0 ? parsedec(v + 4) : 0;
    *v = 0;
  }
  u32 plen = static_cast<u32>(strlen(text));
  if (plen > sizeof(p->procname) - 1) plen = sizeof(p->procname) - 1;
  memcpy(p->procname, text, plen);
  p->procname[plen] = 0;
  p->chip = PICUSB_CHIPUNKNOWN;
  if (v != nullptr) {
    if (strcmp(text, s_chips[0].name) == 0) p->chip = PICUSB_CHIP14K50;
    if (strcmp(text, s_chips[1].name) == 0) p->chip = PICUSB_CHIP46J50;
  }
  // The flash address of the configuration depends on the chip, so an unrecognised controller is
  // closed again.
  if (p->chip == PICUSB_CHIPUNKNOWN) return fail(p);

  if (picusb_getreport(p, PICUSB_READFLASH, picusb_chipinfo(p->chip)->config, READWAIT)) {
    memcpy(p->config, p->report, 64);
    // Low byte first: 2C, 01 in bytes 60 and 61 give 300.
    p->power = static_cast<u32>(p->config[60] | (p->config[61] << 8));
  }
  // A failed configuration read has already closed the device, so the open flag carries its
  // result.
  return p->open != 0;
}

bool picusb_readregs(picusb* p, u32 part) {
  // Parts 0 to 3 are single pages of 64 bytes, so part 2 fills regs from byte 128. A larger part
  // reads all four.
  if (part <= 3) {
    if (!picusb_getreport(p, PICUSB_READREGS, static_cast<u16>(part * 64), READWAIT)) return false;
    memcpy(p->regs + part * 64, p->report, 64);
    return true;
  }
  // All pages, up to the first failure: that failure has closed the device.
  for (u32 page = 0; page < 4; page++) {
    if (!picusb_readregs(p, page)) return false;
  }
  return true;
}

bool picusb_writeregs(picusb* p, u32 word) {
  if (word >= 128) return false;
  u32 off = word * 2;
  // Near the end fewer than 64 bytes are left: word 120 starts at byte 240, so 16 bytes are copied
  // and the rest of the payload stays zero.
  u32 n = 256 - off < 64 ? 256 - off : 64;
  memset(p->report, 0, 64);
  memcpy(p->report, p->regs + off, n);
  return picusb_sendcmd(p, PICUSB_WRITEREGS, static_cast<u16>(off & 0xFFFE));
}

void picusb_setproduct(picusb* p, const char* text, u16 pid) {
  // Layout of the block: manufacturer text at 0, product text at 28, vid at 56, pid at 58, power
  // at 60, and the two bytes set by picusb_saveconfig at 62.
  settext(p->config + 28, text);
  putu16(p->config + 58, pid);
}

void picusb_setmanufacturer(picusb* p, const char* text, u16 vid) {
  settext(p->config, text);
  putu16(p->config + 56, vid);
}

void picusb_setpower(picusb* p, u32 ma) {
  // Values outside 100 to 500 are moved to the nearer limit: 50 becomes 100 and 900 becomes 500.
  if (ma < 100) ma = 100;
  if (ma > 500) ma = 500;
  putu16(p->config + 60, ma);
}

bool picusb_writeconfig(picusb* p) {
  const picchip* c = picusb_chipinfo(p->chip);
  // Without a known chip there is no address to write to; this counts as success and sends
  // nothing.
  if (c == nullptr) return true;
  memcpy(p->report, p->config, 64);
  return picusb_sendcmd(p, PICUSB_WRITEFLASH, c->config);
}

bool picusb_saveconfig(picusb* p) {
  const picchip* c = picusb_chipinfo(p->chip);
  p->config[62] = 0;
  // The marker is the chip's own, taken from s_chips, and has to be in place before the block is
  // copied into the report.
  p->config[63] = c != nullptr ? c->marker : 0;
  if (c != nullptr) {
    memcpy(p->report, p->config, 64);
    if (!picusb_sendcmd(p, PICUSB_WRITEFLASH, c->config)) return false;
  }
  // Sent only after the flash write has succeeded; for an unknown chip it is the only command
  // sent.
  return picusb_sendcmd(p, PICUSB_ENDUPLOAD, 0);
}
