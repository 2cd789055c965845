// The simulated lamps behind the HID layer: the lamps, their clock and their
// state files. One process owns them; the lamps thread talks to them through
// the HID functions and a viewer may print them, so every entry point takes
// the backend's lock.
#include <string.h>

#include <atomic>

#include "app/device/simlamp.h"
#include "runtime/cal.h"
#include "runtime/dbg.h"
#include "runtime/memory.h"
#include "runtime/os/os_file.h"
#include "runtime/os/os_hid.h"
#include "runtime/os/os_process.h"
#include "runtime/os/os_system.h"
#include "runtime/str.h"
#include "runtime/strbuf.h"
#include "storage/fileutil.h"

namespace {

// Holds a set of lamps in one static record and serves them to the HID layer through a table of
// callbacks. simlamps_start fills the record, loads or creates each lamp's state file and only
// then registers the table; simlamps_stop undoes this in reverse order. A report travels from its
// handle through lampof to the lamp model, and a set that changed the flash is written to disk
// before the lock is released. The lamps live in the record's own memory object, so their pointers
// end with simlamps_stop. Start can also be driven by environment variables, which choose count,
// folder and knobs.
struct simbackend {
  std::atomic_flag busy = ATOMIC_FLAG_INIT;
  u32 count;
  memory* mem;
  simlamp* lamps[SIMLAMP_MAX];
  char folder[1000];  // empty: no state files
  simclockfn clock;
  void* user;
};

simbackend s_sim;

const char STATEMAGIC[8] = {'S', 'I', 'M', 'L', 'A', 'M', 'P', '1'};
enum : u32 { STATEHEADER = 16 };

u64 now() { return s_sim.clock != nullptr ? s_sim.clock(s_sim.user) : os_tickms(); }

// Builds folder + "simlamp" + index + ext; with folder "/a/" and index 0 the state file is
// "/a/simlamp0.state". The index becomes a single character, so it must stay below 10. An empty
// folder gives false, which is how running without state files works.
bool statepath(u32 index, const char* ext, char* out, u32 cap) {
  u32 n = static_cast<u32>(strlen(s_sim.folder));
  // The 32 spare bytes cover the 8 characters of name and index, the extension and the final NUL;
  // ".state" needs 15 in all.
  if (n == 0 || n + 32 > cap) return false;
  memcpy(out, s_sim.folder, n);
  out[n++] = 's';
  memcpy(out + n, "imlamp", 6);
  n += 6;
  out[n++] = static_cast<char>('0' + index);
  strcpy(out + n, ext);
  return true;
}

void savestate(simlamp* l) {
  if (!l->dirty) return;
  // Cleared even when no folder is set, so the next write waits for a new change.
  l->dirty = 0;
  char path[1000];
  if (statepath(l->index, ".state", path, sizeof(path))) simlamp_save(l, path);
}

// Handle: lamp index + 1 in the low byte, the plug generation above it.
simlamp* lampof(i64 handle) {
  if (handle <= 0) return nullptr;
  // Lamp 2 at generation 5 has handle 0x503: the low byte 3 gives index 2, the rest gives 5. A low
  // byte of 0 wraps to the largest u32 and fails the count check below.
  u32 idx = static_cast<u32>(handle & 0xFF) - 1;
  if (idx >= s_sim.count) return nullptr;
  simlamp* l = s_sim.lamps[idx];
  // A handle opened before the generation changed no longer matches, so its holder has to open the
  // path again.
  if (!l->plugged || l->generation != static_cast<u32>(handle >> 8)) return nullptr;
  return l;
}

u32 be_enumerate(strbuf* out) {
  simlamps_lock();
  u32 n = 0;
  for (u32 i = 0; i < s_sim.count; i++) n += simlamp_enumline(s_sim.lamps[i], out) ? 1 : 0;
  simlamps_unlock();
  return n;
}

i64 be_open(const char* path) {
  simlamps_lock();
  // 0 stands for "not found"; a real handle is never 0 because its low byte holds index + 1.
  i64 h = 0;
  for (u32 i = 0; i < s_sim.count; i++) {
    simlamp* l = s_sim.lamps[i];
    if (l->plugged && strcmp(l->path, path) == 0) h = (static_cast<i64>(l->generation) << 8) | (i + 1);
  }
  simlamps_unlock();
  return h;
}

bool be_setreport(i64 handle, const u8* report, u32 n) {
  simlamps_lock();
  simlamp* l = lampof(handle);
  bool ok = false;
  // The first byte is the report id, which must be 0; the lamp model gets only the SIMLAMP_REPORT
  // bytes after it.
  if (l != nullptr && n == SIMLAMP_REPORT + 1 && report[0] == 0) {
    ok = simlamp_set(l, report + 1, now());
    savestate(l);
  } else if (l != nullptr) {
    // A report of the wrong size or id is still counted on the lamp, but it never reaches
    // simlamp_set.
    l->setcount++;
  }
  simlamps_unlock();
  return ok;
}

bool be_getreport(i64 handle, u8* report, u32 n) {
  simlamps_lock();
  simlamp* l = lampof(handle);
  // The tests run left to right, so a stale handle or a wrong size leaves the lamp and the buffer
  // untouched.
  bool ok = l != nullptr && n == SIMLAMP_REPORT + 1 && simlamp_get(l, report + 1, now());
  simlamps_unlock();
  return ok;
}

void be_close(i64 handle) { (void)handle; }

const oshidbackend s_backend = {"sim:", be_enumerate, be_open, be_setreport, be_getreport, be_close};

}  // namespace

// File layout: magic at 0, chip at 8, flash size at 12, flash from 16. The two numbers are copied
// in the machine's own byte order, and simlamp_load reads them back the same way.
bool simlamp_save(const simlamp* l, const char* path) {
  const simchip* c = simlamp_chip(l->knobs.chip);
  if (c == nullptr) return false;
  // A memory object of the save's own: a lamp is saved on its own too, and
  // saves are rare (only after the flash changed).
  memory m;
  memory_create(&m);
  u32 size = c->flashsize;
  u8* bytes = static_cast<u8*>(memory_tmalloc(&m, STATEHEADER + size));
  bool ok = bytes != nullptr;
  if (ok) {
    memcpy(bytes, STATEMAGIC, 8);
    u32 chip = l->knobs.chip;
    memcpy(bytes + 8, &chip, 4);
    memcpy(bytes + 12, &size, 4);
    memcpy(bytes + STATEHEADER, l->flash, size);
    // A crash while a lamp is being programmed leaves the old state whole.
    ok = file_replace(path, bytes, STATEHEADER + size);
  }
  memory_freemem(&m);
  return ok;
}

bool simlamp_load(simlamp* l, const char* path, u64 t) {
  const simchip* c = simlamp_chip(l->knobs.chip);
  if (c == nullptr) return false;
  void* h = os_openfile(path, OS_OPEN_READ);
  if (h == nullptr) return false;
  u8 head[STATEHEADER];
  u32 chip = 0;
  u32 size = 0;
  bool ok = os_readfile(h, head, sizeof(head)) == sizeof(head) && memcmp(head, STATEMAGIC, 8) == 0;
  if (ok) {
    memcpy(&chip, head + 8, 4);
    // The size must equal this chip's flash size before it is used as the read length into
    // l->flash.
    memcpy(&size, head + 12, 4);
    // A file of another chip or a cut file is not this lamp's state.
    ok = chip == l->knobs.chip && size == c->flashsize && os_getfilesize(h) == STATEHEADER + size;
  }
  if (ok) ok = os_seek(h, STATEHEADER) == STATEHEADER && os_readfile(h, l->flash, size) == size;
  os_closefile(h);
  if (!ok) return false;
  // Power-up with the stored flash.
  l->dirty = 0;
  simlamp_replug(l, false, t);
  // Set after the replug, so handles of a freshly loaded lamp start from generation 0: lamp 0
  // opens as handle 1.
  l->generation = 0;
  return true;
}

// A spin lock that yields between tries. It is not recursive: a thread that takes it twice waits
// for itself forever, so code already holding it must not call simlamps_view, simlamps_stop or the
// HID callbacks.
void simlamps_lock() {
  while (s_sim.busy.test_and_set(std::memory_order_acquire)) os_sleep(0);
}

void simlamps_unlock() { s_sim.busy.clear(std::memory_order_release); }

bool simlamps_start(u32 count, const char* statefolder, const simknobs* knobs, simclockfn clock, void* user) {
  // Runs before the lock is taken because it takes the lock itself. An invalid count therefore
  // still ends the previous set.
  simlamps_stop();
  if (count == 0 || count > SIMLAMP_MAX) return false;
  memory* m = memory_new();
  if (m == nullptr) return false;
  simlamps_lock();
  s_sim.mem = m;
  s_sim.clock = clock;
  s_sim.user = user;
  s_sim.folder[0] = 0;
  if (statefolder != nullptr && statefolder[0] != 0) {
    u32 n = static_cast<u32>(strlen(statefolder));
    // A folder too long for the buffer leaves the name empty, and the lamps then run without state
    // files.
    if (n + 2 < sizeof(s_sim.folder)) {
      memcpy(s_sim.folder, statefolder, n);
      if (statefolder[n - 1] != '/') s_sim.folder[n++] = '/';
      s_sim.folder[n] = 0;
    }
  }
  u64 t = now();
  for (u32 i = 0; i < count; i++) {
    simlamp* l = static_cast<simlamp*>(memory_allocz(m, sizeof(simlamp)));
    if (l == nullptr) break;
    simlamp_init(l, i, knobs, t);
    // simlamp_vmstart creates the interpreter from this memory and skips that while it is null, so
    // it must be set before the restart.
    l->mem = m;
    if (l->knobs.bytecode) simlamp_restart(l, t);  // now with its interpreter
    char path[1000];
    if (statepath(i, ".state", path, sizeof(path))) {
      if (!simlamp_load(l, path, t)) {
        // A file that is there but unusable (cut, of another chip, not a
        // state file) is worth a line: the lamp starts new and forgets what
        // it was given.
        if (os_exists(path)) dbg_printf_s("simlamps: damaged state file %s replaced\n", path);
        // savestate ignores a clean lamp; the flag forces a first file, also when none existed.
        l->dirty = 1;
        savestate(l);
      }
    }
    s_sim.lamps[s_sim.count++] = l;
  }
  simlamps_unlock();
  os_hidsetbackend(&s_backend);
  return s_sim.count == count;
}

void simlamps_stop() {
  // Unregistered before the lamps are freed, and only if the current backend is this one.
  if (os_hidgetbackend() == &s_backend) os_hidsetbackend(nullptr);
  simlamps_lock();
  if (s_sim.mem != nullptr) memory_freemem(s_sim.mem);
  s_sim.mem = nullptr;
  s_sim.count = 0;
  memset(s_sim.lamps, 0, sizeof(s_sim.lamps));
  simlamps_unlock();
}

u32 simlamps_count() { return s_sim.count; }

// Takes no lock: the caller holds it from this call until it is done with the pointer, as
// simuhid's answer functions do.
simlamp* simlamps_get(u32 index) { return index < s_sim.count ? s_sim.lamps[index] : nullptr; }

u64 simlamps_now() { return now(); }

void simlamps_view(strbuf* out) {
  simlamps_lock();
  u64 t = now();
  for (u32 i = 0; i < s_sim.count; i++) simlamp_view(s_sim.lamps[i], out, t);
  simlamps_unlock();
}

// Reads a comma-separated list such as "blank,p0=512": a bare key means 1, so blank becomes 1 and
// present[0] becomes 512. Parsing stops at the first unknown key and returns false, with the
// entries before it already applied. Null or empty text changes nothing and returns true.
bool simlamp_parseknobs(simknobs* k, const char* text) {
  struct knob {
    const char* key;
    i32* i;
    u32* u;
    u8* b;
  };
  // The table has no 16-bit column, so power goes through a u32 and is narrowed back at the end.
  u32 power = k->power;
  const knob knobs[] = {
      {"chip", nullptr, &k->chip, nullptr},
      {"blank", nullptr, nullptr, &k->blank},
      {"busy", nullptr, &k->busypolls, nullptr},
      {"build", &k->buildinitial, nullptr, nullptr},
      {"buildafter", &k->buildafterupload, nullptr, nullptr},
      {"p0", &k->present[0], nullptr, nullptr},
      {"p1", &k->present[1], nullptr, nullptr},
      {"p2", &k->present[2], nullptr, nullptr},
      {"p3", &k->present[3], nullptr, nullptr},
      {"segcount", &k->segcount, nullptr, nullptr},
      {"measurems", nullptr, &k->measurems, nullptr},
      {"phase", nullptr, &k->phaseoffset, nullptr},
      {"phasestep", nullptr, &k->phasestep, nullptr},
      {"driftms", nullptr, &k->driftms, nullptr},
      {"drift", &k->drift, nullptr, nullptr},
      {"resetonend", nullptr, nullptr, &k->resetonend},
      {"bytecode", nullptr, nullptr, &k->bytecode},
      {"power", nullptr, &power, nullptr},
      {"lampid", nullptr, &k->lampid, nullptr},
      {"lampidstep", nullptr, &k->lampidstep, nullptr},
  };
  const char* p = text;
  bool ok = true;
  while (ok && p != nullptr && *p != 0) {
    const char* end = strchr(p, ',');
    u32 len = end != nullptr ? static_cast<u32>(end - p) : static_cast<u32>(strlen(p));
    const char* eq = static_cast<const char*>(memchr(p, '=', len));
    u32 keylen = eq != nullptr ? static_cast<u32>(eq - p) : len;
    i32 value = 1;
    if (eq != nullptr) {
      char digits[16];
      u32 n = len - keylen - 1;
      if (n >= sizeof(digits)) n = sizeof(digits) - 1;
      memcpy(digits, eq + 1, n);
      digits[n] = 0;
      value = str_atoi(digits);
    }
    ok = false;
    for (const knob& e : knobs) {
      // Comparing the length as well keeps "drift" from matching "driftms".
      if (strlen(e.key) != keylen || memcmp(e.key, p, keylen) != 0) continue;
      if (e.i != nullptr) *e.i = value;
      if (e.u != nullptr) *e.u = static_cast<u32>(value);
      if (e.b != nullptr) *e.b = value != 0;
      ok = true;
    }
    p = end != nullptr ? end + 1 : nullptr;
  }
  k->power = static_cast<u16>(power);
  return ok;
}

i32 simlamps_envcount(const char* value) {
  // Unset or empty gives 0, a single digit 1 to 8 its value, and anything else, such as "12",
  // gives -1.
  if (value == nullptr || value[0] == 0) return 0;
  if (value[0] < '1' || value[0] > '8' || value[1] != 0) return -1;
  return value[0] - '0';
}

bool simlamps_startfromenv() {
  i32 count = simlamps_envcount(os_getenv("PELUX_SIMLAMPS"));
  if (count <= 0) return false;
  char folder[1000];
  const char* dir = os_getenv("PELUX_SIMLAMPS_DIR");
  if (dir != nullptr && dir[0] != 0) {
    if (strlen(dir) >= sizeof(folder)) return false;
    strcpy(folder, dir);
  } else {
    os_datafolder(folder);
    u32 n = static_cast<u32>(strlen(folder));
    if (n == 0 || n + 12 >= sizeof(folder)) return false;
    strcpy(folder + n, folder[n - 1] == '/' ? "simlamps" : "/simlamps");
  }
  // The data folder itself may not exist yet on a first run.
  for (char* p = folder + 1; *p; p++) {
    // Creates each parent in turn by cutting the path at its slashes: "/a/b" makes "/a" here and
    // "/a/b" after the loop. Starting at the second character skips the root slash.
    if (*p != '/') continue;
    *p = 0;
    file_mkdir(folder);
    *p = '/';
  }
  file_mkdir(folder);
  simknobs knobs;
  simlamp_defaultknobs(&knobs);
  const char* text = os_getenv("PELUX_SIMLAMPS_KNOBS");
  // An unknown knob is only logged; the lamps start with the knobs read before it and defaults for
  // the rest.
  if (text != nullptr && !simlamp_parseknobs(&knobs, text)) dbg_printf_s("simlamps: unknown knob in %s\n", text);
  return simlamps_start(static_cast<u32>(count), folder, &knobs, nullptr, nullptr);
}
