// os_uhid: kernel HID devices over /dev/uhid, one serving thread each.
#include "runtime/os/os_uhid.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/uhid.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "runtime/os/os_entry.h"
#include "runtime/os/os_system.h"

namespace {

// State shared by a device's owner and its serving thread. The plain fields are filled before the
// thread starts, and from then on the thread alone uses and closes fd. stop carries the owner's
// request, running the thread's answer that the slot is free again.
struct uhidslot {
  int fd;
  bool (*setreport)(void* user, const u8* report, u32 n);
  u32 (*getreport)(void* user, u8* report, u32 cap);
  void* user;
  std::atomic<u8> stop;
  std::atomic<u8> running;
};

uhidslot s_slots[OSUHID_MAX];

bool sendevent(int fd, const uhid_event* ev) {
  ssize_t n = write(fd, ev, sizeof(*ev));
  return n == static_cast<ssize_t>(sizeof(*ev));
}

void answerset(uhidslot* u, const uhid_event* in) {
  uhid_event ev;
  memset(&ev, 0, sizeof(ev));
  ev.type = UHID_SET_REPORT_REPLY;
  ev.u.set_report_reply.id = in->u.set_report.id;
  u32 size = in->u.set_report.size;
  // The tests run left to right, so the callback sees only output reports whose size fits the
  // event's data array; the rest get EIO.
  bool ok = in->u.set_report.rtype == UHID_OUTPUT_REPORT && size <= UHID_DATA_MAX &&
            u->setreport(u->user, in->u.set_report.data, size);
  ev.u.set_report_reply.err = ok ? 0 : EIO;
  sendevent(u->fd, &ev);
}

void answerget(uhidslot* u, const uhid_event* in) {
  uhid_event ev;
  memset(&ev, 0, sizeof(ev));
  ev.type = UHID_GET_REPORT_REPLY;
  ev.u.get_report_reply.id = in->u.get_report.id;
  u32 n = 0;
  // Other report types leave n at 0, which is answered with EIO just like a callback that returns
  // 0.
  if (in->u.get_report.rtype == UHID_INPUT_REPORT)
    n = u->getreport(u->user, ev.u.get_report_reply.data, sizeof(ev.u.get_report_reply.data));
  ev.u.get_report_reply.err = n > 0 ? 0 : EIO;
  ev.u.get_report_reply.size = static_cast<u16>(n);
  sendevent(u->fd, &ev);
}

void destroyfd(int fd) {
  uhid_event ev;
  memset(&ev, 0, sizeof(ev));
  ev.type = UHID_DESTROY;
  sendevent(fd, &ev);
  close(fd);
}

void serve(void* arg) {
  uhidslot* u = static_cast<uhidslot*>(arg);
  uhid_event ev;
  while (!u->stop.load()) {
    pollfd p = {u->fd, POLLIN, 0};
    // The 50 ms limit brings the loop back to stop even when no event comes.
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
  destroyfd(u->fd);
  // Reset before running drops to 0: after that os_uhidcreate may reuse the slot, and a later
  // reset would wipe the new device's fd.
  u->fd = -1;
  u->running.store(0);
}

}  // namespace

bool os_uhidcreate(u32 slot, const osuhiddevice* dev) {
  if (slot >= OSUHID_MAX || s_slots[slot].running.load()) return false;
  if (dev->descriptorlen > HID_MAX_DESCRIPTOR_SIZE) return false;
  uhid_event ev;
  memset(&ev, 0, sizeof(ev));
  ev.type = UHID_CREATE2;
  // The event is zeroed and the copy stops one byte short, so a longer name is cut but still ends
  // in NUL.
  strncpy(reinterpret_cast<char*>(ev.u.create2.name), dev->name, sizeof(ev.u.create2.name) - 1);
  strncpy(reinterpret_cast<char*>(ev.u.create2.uniq), dev->uniq, sizeof(ev.u.create2.uniq) - 1);
  ev.u.create2.rd_size = static_cast<u16>(dev->descriptorlen);
  ev.u.create2.bus = 0x03;  // USB
  ev.u.create2.vendor = dev->vendor;
  ev.u.create2.product = dev->product;
  memcpy(ev.u.create2.rd_data, dev->descriptor, dev->descriptorlen);
  int fd = open("/dev/uhid", O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  if (!sendevent(fd, &ev)) {
    close(fd);
    return false;
  }
  uhidslot* u = &s_slots[slot];
  u->fd = fd;
  u->setreport = dev->setreport;
  u->getreport = dev->getreport;
  u->user = dev->user;
  // An earlier os_uhiddestroy leaves stop at 1, which would end the new thread at once. running is
  // set before the thread starts because the thread clears it when it ends.
  u->stop.store(0);
  u->running.store(1);
  if (!os_createthread(serve, 0, u)) {
    destroyfd(fd);
    u->fd = -1;
    u->running.store(0);
    return false;
  }
  return true;
}

// Returns once the thread has cleared running, after its last callback; a slot without a thread
// returns at once.
void os_uhiddestroy(u32 slot) {
  if (slot >= OSUHID_MAX) return;
  uhidslot* u = &s_slots[slot];
  u->stop.store(1);
  while (u->running.load()) os_sleep(1);
}
