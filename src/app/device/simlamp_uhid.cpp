// A simulated lamp as a kernel HID device: the kernel hands the control
// transfers of the hidraw node (HIDIOCSOUTPUT, HIDIOCGINPUT) to us as
// SET_REPORT and GET_REPORT events, and a thread per lamp answers them from
// the lamp model. The report buffers of both events carry the report id in
// their first byte.
#include <errno.h>
#include <fcntl.h>
#include <linux/uhid.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "app/device/simlamp.h"
#include "runtime/os/os_entry.h"
#include "runtime/os/os_system.h"

namespace {

struct simuhid {
  int fd;
  u32 index;
  std::atomic<u8> stop;
  std::atomic<u8> running;
};

simuhid s_uhid[SIMLAMP_MAX];

// One vendor-defined collection with a 68-byte input and a 68-byte output
// report and no report ids.
const u8 DESCRIPTOR[] = {
    0x06, 0x00, 0xFF,  // usage page (vendor 0xFF00)
    0x09, 0x01,        // usage 1
    0xA1, 0x01,        // collection (application)
    0x15, 0x00,        // logical minimum 0
    0x26, 0xFF, 0x00,  // logical maximum 255
    0x75, 0x08,        // report size 8
    0x95, 0x44,        // report count 68
    0x09, 0x01,        // usage 1
    0x81, 0x02,        // input (data, variable, absolute)
    0x95, 0x44,        // report count 68
    0x09, 0x01,        // usage 1
    0x91, 0x02,        // output (data, variable, absolute)
    0xC0,              // end collection
};

bool sendevent(int fd, const uhid_event* ev) {
  ssize_t n = write(fd, ev, sizeof(*ev));
  return n == static_cast<ssize_t>(sizeof(*ev));
}

void answerset(simuhid* u, const uhid_event* in) {
  uhid_event ev;
  memset(&ev, 0, sizeof(ev));
  ev.type = UHID_SET_REPORT_REPLY;
  ev.u.set_report_reply.id = in->u.set_report.id;
  bool ok = false;
  u32 size = in->u.set_report.size;
  if (in->u.set_report.rtype == UHID_OUTPUT_REPORT && size == SIMLAMP_REPORT + 1 && size <= UHID_DATA_MAX) {
    simlamps_lock();
    simlamp* l = simlamps_get(u->index);
    ok = l != nullptr && simlamp_set(l, in->u.set_report.data + 1, simlamps_now());
    simlamps_unlock();
  }
  ev.u.set_report_reply.err = ok ? 0 : EIO;
  sendevent(u->fd, &ev);
}

void answerget(simuhid* u, const uhid_event* in) {
  uhid_event ev;
  memset(&ev, 0, sizeof(ev));
  ev.type = UHID_GET_REPORT_REPLY;
  ev.u.get_report_reply.id = in->u.get_report.id;
  bool ok = false;
  if (in->u.get_report.rtype == UHID_INPUT_REPORT) {
    simlamps_lock();
    simlamp* l = simlamps_get(u->index);
    ok = l != nullptr && simlamp_get(l, ev.u.get_report_reply.data + 1, simlamps_now());
    simlamps_unlock();
  }
  ev.u.get_report_reply.err = ok ? 0 : EIO;
  ev.u.get_report_reply.size = ok ? SIMLAMP_REPORT + 1 : 0;
  sendevent(u->fd, &ev);
}

void serve(void* arg) {
  simuhid* u = static_cast<simuhid*>(arg);
  uhid_event ev;
  while (!u->stop.load()) {
    pollfd p = {u->fd, POLLIN, 0};
    int r = poll(&p, 1, 50);
    if (r <= 0) continue;
    ssize_t n = read(u->fd, &ev, sizeof(ev));
    if (n <= 0) continue;
    switch (ev.type) {
      case UHID_SET_REPORT: answerset(u, &ev); break;
      case UHID_GET_REPORT: answerget(u, &ev); break;
      default: break;  // start, stop, open, close and interrupt output
    }
  }
  memset(&ev, 0, sizeof(ev));
  ev.type = UHID_DESTROY;
  sendevent(u->fd, &ev);
  close(u->fd);
  u->fd = -1;
  u->running.store(0);
}

}  // namespace

bool simuhid_start(u32 index) {
  if (index >= SIMLAMP_MAX || s_uhid[index].running.load()) return false;
  simlamps_lock();
  simlamp* l = simlamps_get(index);
  uhid_event ev;
  memset(&ev, 0, sizeof(ev));
  if (l != nullptr) {
    ev.type = UHID_CREATE2;
    strncpy(reinterpret_cast<char*>(ev.u.create2.name), l->product, sizeof(ev.u.create2.name) - 1);
    strncpy(reinterpret_cast<char*>(ev.u.create2.uniq), l->path, sizeof(ev.u.create2.uniq) - 1);
    ev.u.create2.rd_size = sizeof(DESCRIPTOR);
    ev.u.create2.bus = 0x03;  // USB
    ev.u.create2.vendor = l->vid;
    ev.u.create2.product = l->pid;
    memcpy(ev.u.create2.rd_data, DESCRIPTOR, sizeof(DESCRIPTOR));
  }
  simlamps_unlock();
  if (l == nullptr) return false;
  int fd = open("/dev/uhid", O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  if (!sendevent(fd, &ev)) {
    close(fd);
    return false;
  }
  simuhid* u = &s_uhid[index];
  u->fd = fd;
  u->index = index;
  u->stop.store(0);
  u->running.store(1);
  if (!os_createthread(serve, 0, u)) {
    memset(&ev, 0, sizeof(ev));
    ev.type = UHID_DESTROY;
    sendevent(fd, &ev);
    close(fd);
    u->running.store(0);
    return false;
  }
  return true;
}

void simuhid_stop(u32 index) {
  if (index >= SIMLAMP_MAX) return;
  simuhid* u = &s_uhid[index];
  u->stop.store(1);
  while (u->running.load()) os_sleep(1);
}
