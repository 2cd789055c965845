// Linux side of the HID layer: hidraw nodes, with the ids from
// HIDIOCGRAWINFO, the product from the USB device's sysfs attribute, and the
// reports through HIDIOCSOUTPUT / HIDIOCGINPUT. Those are control transfers,
// as the lamp firmware expects; read() and write() would go through the
// interrupt endpoints instead and see other reports.
#include "runtime/os/os_hid.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/hidraw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "runtime/dbg.h"
#include "runtime/strbuf.h"

namespace {

struct hidload {
  u32 state;
  bool forcemissing;
  const oshidbackend* backend;
  const char* sysclass;
  const char* dev;
  oshidstarter starter;
};

hidload s_load = {OSHID_NOTTRIED, false, nullptr, "/sys/class/hidraw/", "/dev/", nullptr};

enum : u32 { WATCHPIDS = 4, WATCHNODES = 32 };

// Ids whose unopenable nodes are reported, and the nodes reported so far
// that are still unopenable (kept between listings, so each is named once).
struct hidwatch {
  u16 vid;
  u16 pids[WATCHPIDS];
  u32 npids;
  const char* hint;
  i32 reported[WATCHNODES];
  u32 nreported;
};

hidwatch s_watch = {};

bool startswith(const char* s, const char* prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

bool isbackendpath(const char* path) { return s_load.backend != nullptr && startswith(path, s_load.backend->prefix); }

// Copies the text of a sysfs attribute without its line end; false when
// it cannot be read.
bool readattr(const char* path, char* out, u32 cap) {
  out[0] = 0;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = ::read(fd, out, cap - 1);
  close(fd);
  if (n < 0) return false;
  out[n] = 0;
  while (n > 0 && (out[n - 1] == '\n' || out[n - 1] == '\r')) out[--n] = 0;
  return true;
}

}  // namespace

// The USB device sits two levels above the HID device that .../device
// points at (the HID device, then the interface).
bool os_hidusbproduct(const char* node, char* out, u32 cap) {
  out[0] = 0;
  char link[PATH_MAX];
  char real[PATH_MAX];
  if (snprintf(link, sizeof(link), "%s%s/device", s_load.sysclass, node) >= static_cast<int>(sizeof(link)))
    return false;
  if (realpath(link, real) == nullptr) return false;
  for (int up = 0; up < 2; up++) {
    char* slash = strrchr(real, '/');
    if (slash == nullptr || slash == real) return false;
    *slash = 0;
  }
  size_t len = strlen(real);
  if (len + sizeof("/product") > sizeof(real)) return false;
  memcpy(real + len, "/product", sizeof("/product"));
  return readattr(real, out, cap) && out[0] != 0;
}

namespace {

// Vendor and product id of a hidraw node from its sysfs uevent
// ("HID_ID=0003:000004D8:0000F33B"), readable where the node itself is not.
bool ueventids(const char* node, u32* vid, u32* pid) {
  char path[PATH_MAX];
  char text[1024];
  if (snprintf(path, sizeof(path), "%s%s/device/uevent", s_load.sysclass, node) >= static_cast<int>(sizeof(path)))
    return false;
  if (!readattr(path, text, sizeof(text))) return false;
  const char* p = strstr(text, "HID_ID=");
  if (p == nullptr) return false;
  unsigned bus = 0, v = 0, d = 0;
  if (sscanf(p + 7, "%x:%x:%x", &bus, &v, &d) != 3) return false;
  *vid = v;
  *pid = d;
  return true;
}

bool watched(u32 vid, u32 pid) {
  if (s_watch.npids == 0 || vid != s_watch.vid) return false;
  for (u32 i = 0; i < s_watch.npids; i++)
    if (pid == s_watch.pids[i]) return true;
  return false;
}

bool wasreported(i32 number) {
  for (u32 i = 0; i < s_watch.nreported; i++)
    if (s_watch.reported[i] == number) return true;
  return false;
}

// A node that could not be opened: one of the watched devices is named
// unless it was at an earlier listing, and kept in seen.
void unopenable(const char* node, i32 number, const char* path, int err, i32* seen, u32* nseen) {
  u32 vid = 0, pid = 0;
  if (!ueventids(node, &vid, &pid) || !watched(vid, pid)) return;
  if (!wasreported(number)) {
    // A debug line holds 1022 characters; a longer one is cut like any other.
    char line[1023];
    if (snprintf(line, sizeof(line), "hidraw %s (%04X:%04X) cannot be opened: %s; %s", path, vid & 0xFFFF, pid & 0xFFFF,
                 strerror(err), s_watch.hint != nullptr ? s_watch.hint : "") >= 0)
      dbg_println(line);
  }
  if (*nseen < WATCHNODES) seen[(*nseen)++] = number;
}

i32 nodenumber(const char* name) {
  if (strncmp(name, "hidraw", 6) != 0 || name[6] == 0) return -1;
  i32 v = 0;
  for (const char* p = name + 6; *p; p++) {
    if (*p < '0' || *p > '9' || v > 100000) return -1;
    v = v * 10 + (*p - '0');
  }
  return v;
}

int cmpint(const void* a, const void* b) {
  i32 x = *static_cast<const i32*>(a);
  i32 y = *static_cast<const i32*>(b);
  return x < y ? -1 : x > y;
}

enum : u32 { MAXNODES = 1000, PRODUCTCAP = 256 };

void appendline(strbuf* out, const char* path, const char* product, u32 vid, u32 pid) {
  strbuf_addstr(out, path);
  strbuf_addchar(out, ',');
  for (const char* p = product; *p; p++) strbuf_addchar(out, *p == ',' ? '_' : *p);
  strbuf_addstr(out, ",manufacturer,");
  strbuf_printf_ii(out, "%04x,%04x", static_cast<i32>(vid & 0xFFFF), static_cast<i32>(pid & 0xFFFF));
  strbuf_addline(out, nullptr);
}

u32 enumeratehidraw(strbuf* out) {
  DIR* d = opendir(s_load.sysclass);
  if (d == nullptr) return 0;
  i32 nodes[MAXNODES];
  u32 count = 0;
  struct dirent* e;
  while (count < MAXNODES && (e = readdir(d)) != nullptr) {
    i32 n = nodenumber(e->d_name);
    if (n >= 0) nodes[count++] = n;
  }
  closedir(d);
  qsort(nodes, count, sizeof(nodes[0]), cmpint);
  u32 listed = 0;
  i32 seen[WATCHNODES];
  u32 nseen = 0;
  for (u32 i = 0; i < count; i++) {
    char node[32];
    char path[PATH_MAX];
    snprintf(node, sizeof(node), "hidraw%d", nodes[i]);
    if (snprintf(path, sizeof(path), "%s%s", s_load.dev, node) >= static_cast<int>(sizeof(path))) continue;
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      unopenable(node, nodes[i], path, errno, seen, &nseen);
      continue;
    }
    struct hidraw_devinfo info;
    memset(&info, 0, sizeof(info));
    char product[PRODUCTCAP];
    bool ok = ioctl(fd, HIDIOCGRAWINFO, &info) >= 0;
    if (ok && !os_hidusbproduct(node, product, sizeof(product))) {
      memset(product, 0, sizeof(product));
      ok = ioctl(fd, HIDIOCGRAWNAME(sizeof(product) - 1), product) >= 0;
      product[sizeof(product) - 1] = 0;
    }
    close(fd);
    if (!ok || strlen(product) <= 1) continue;
    appendline(out, path, product, static_cast<u16>(info.vendor), static_cast<u16>(info.product));
    listed++;
  }
  // A node that opens again, or is gone, is named anew should it fail later.
  memcpy(s_watch.reported, seen, nseen * sizeof(seen[0]));
  s_watch.nreported = nseen;
  return listed;
}

void closefd(i64* h) {
  if (*h > 0) close(static_cast<int>(*h - 1));
  *h = 0;
}

i64 openfd(const char* path, int flags) {
  int fd = open(path, flags | O_CLOEXEC);
  return fd < 0 ? 0 : static_cast<i64>(fd) + 1;
}

}  // namespace

bool os_hidload() {
  if (s_load.state != OSHID_NOTTRIED) return s_load.state == OSHID_PRESENT;
  if (s_load.forcemissing) {
    s_load.state = OSHID_FAILED;
    return false;
  }
  if (s_load.backend == nullptr && s_load.starter != nullptr) s_load.starter();
  bool present = s_load.backend != nullptr || access(s_load.sysclass, R_OK | X_OK) == 0;
  s_load.state = present ? OSHID_PRESENT : OSHID_FAILED;
  return present;
}

u32 os_hidenumerate(strbuf* out) {
  if (!os_hidload()) return 0;
  u32 n = enumeratehidraw(out);
  if (s_load.backend != nullptr) n += s_load.backend->enumerate(out);
  return n;
}

bool os_hidopen(memory* m, const char* line, oshid* h) {
  (void)m;
  memset(h, 0, sizeof(*h));
  if (!os_hidload() || line == nullptr) return false;
  char path[1000];
  u32 n = 0;
  while (n < sizeof(path) - 1 && line[n] != 0 && line[n] != ',') {
    path[n] = line[n];
    n++;
  }
  path[n] = 0;
  u32 k = 0;
  for (; k + 1 < sizeof(h->path) && path[k] != 0; k++) h->path[k] = path[k];
  h->path[k] = 0;
  if (isbackendpath(path)) {
    i64 b = s_load.backend->open(path);
    if (b <= 0) return false;
    h->readwrite = h->write = h->read = b;
    h->backend = 1;
    return true;
  }
  h->readwrite = openfd(path, O_RDWR);
  h->write = openfd(path, O_WRONLY);
  h->read = openfd(path, O_RDONLY);
  return h->readwrite != 0;
}

// Puts the caller's n bytes behind report ID 0; the reason when no HID
// layer is loaded or the report is too long, else NULL.
static const char* frame(u8* buf, const u8* data, u32 n) {
  if (s_load.state != OSHID_PRESENT) return "no hid layer";
  if (n > OSHID_MAXREPORT) return "report too long";
  buf[0] = 0;
  memcpy(buf + 1, data, n);
  return nullptr;
}

// One line for a failed transfer: the device, and why where it is known (a
// backend's refusal has no errno).
static void transfererror(const char* what, const oshid* h, const char* why, int err) {
  char line[200];
  int r = err != 0 ? snprintf(line, sizeof(line), "error %s %s: %s (errno %d)", what, h->path, strerror(err), err)
          : why != nullptr ? snprintf(line, sizeof(line), "error %s %s: %s", what, h->path, why)
                           : snprintf(line, sizeof(line), "error %s %s", what, h->path);
  if (r >= 0) dbg_println(line);
}

bool os_hidsetreport(oshid* h, const u8* data, u32 n) {
  u8 buf[OSHID_MAXREPORT + 1];
  bool ok = false;
  int err = 0;
  const char* why = frame(buf, data, n);
  if (why == nullptr) {
    if (h->backend) {
      ok = s_load.backend != nullptr && s_load.backend->setreport(h->write, buf, n + 1);
    } else if (h->write > 0) {
      ok = ioctl(static_cast<int>(h->write - 1), HIDIOCSOUTPUT(n + 1), buf) >= 0;
      err = ok ? 0 : errno;
    } else {
      why = "not open";
    }
  }
  if (!ok) transfererror("setreport", h, why, err);
  return ok;
}

bool os_hidgetreport(oshid* h, u8* data, u32 n) {
  u8 buf[OSHID_MAXREPORT + 1];
  bool ok = false;
  int err = 0;
  const char* why = frame(buf, data, n);
  if (why == nullptr) {
    if (h->backend) {
      ok = s_load.backend != nullptr && s_load.backend->getreport(h->read, buf, n + 1);
    } else if (h->read > 0) {
      ok = ioctl(static_cast<int>(h->read - 1), HIDIOCGINPUT(n + 1), buf) >= 0;
      err = ok ? 0 : errno;
    } else {
      why = "not open";
    }
    // Only a successful transfer may change the caller's bytes.
    if (ok) memcpy(data, buf + 1, n);
  }
  if (!ok) transfererror("getreport", h, why, err);
  return ok;
}

bool os_hidclose(oshid* h) {
  if (h->backend) {
    if (s_load.backend != nullptr && h->readwrite > 0) s_load.backend->close(h->readwrite);
    h->readwrite = h->write = h->read = 0;
    h->backend = 0;
    return true;
  }
  closefd(&h->readwrite);
  closefd(&h->write);
  closefd(&h->read);
  return true;
}

void os_makeguid(osguid* g, u32 d1, u16 d2, u16 d3, const u8 d4[8]) {
  g->data1 = d1;
  g->data2 = d2;
  g->data3 = d3;
  memcpy(g->data4, d4, 8);
}

void os_hidwatchids(u16 vid, const u16* pids, u32 npids, const char* hint) {
  s_watch.vid = vid;
  s_watch.npids = 0;
  for (u32 i = 0; i < npids && i < WATCHPIDS; i++) s_watch.pids[s_watch.npids++] = pids[i];
  s_watch.hint = hint;
  s_watch.nreported = 0;
}

void os_hidsetbackend(const oshidbackend* b) { s_load.backend = b; }
void os_hidsetstarter(oshidstarter starter) { s_load.starter = starter; }
const oshidbackend* os_hidgetbackend() { return s_load.backend; }

void os_hidresetload() { s_load.state = OSHID_NOTTRIED; }
void os_hidforcemissing(bool missing) { s_load.forcemissing = missing; }
u32 os_hidloadstate() { return s_load.state; }

void os_hidsetroots(const char* sysclass, const char* dev) {
  s_load.sysclass = sysclass != nullptr ? sysclass : "/sys/class/hidraw/";
  s_load.dev = dev != nullptr ? dev : "/dev/";
}
