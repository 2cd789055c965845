/*
 * Starts Xvfb as a child process, learns its display number through a pipe and points DISPLAY at
 * it until the destructor restores the old value. The functions below the class read the screen
 * through a connection the caller opened, using the colour masks to bring pixels to 8 bits a
 * channel.
 */
#include "support/xvfb.h"

#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace {

void maskbits(unsigned long mask, u32* shift, u32* bits) {
  *shift = *bits = 0;
  // An empty mask has no set bit to stop the first loop. For 0xF800 the loops give shift 11 and 5
  // bits.
  if (mask == 0) return;
  while (!(mask & 1)) mask >>= 1, (*shift)++;
  while (mask & 1) mask >>= 1, (*bits)++;
}

// A channel of bits bits widened to 8 by repeating its top bits.
u32 widen(u32 v, u32 bits) {
  if (bits == 0) return 0;
  if (bits >= 8) return v >> (bits - 8);
  // Five bits take two rounds, v << 3 and v >> 2: 0x1F becomes 0xFF and 0x10 becomes 0x84.
  u32 out = 0;
  for (i32 shift = 8 - static_cast<i32>(bits); shift > -static_cast<i32>(bits); shift -= static_cast<i32>(bits))
    out |= shift >= 0 ? v << shift : v >> -shift;
  return out & 0xFF;
}

}  // namespace

xvfbserver::xvfbserver(const std::vector<std::string>& args) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  std::string fdtext = std::to_string(fds[1]);
  // -noreset: the server would otherwise start over (refusing connections
  // meanwhile) whenever its last client leaves.
  std::vector<std::string> all = {"Xvfb", "-displayfd", fdtext, "-nolisten", "tcp", "-noreset"};
  all.insert(all.end(), args.begin(), args.end());
  // Built before the fork, since the child must not allocate; the pointers refer to the strings in
  // all, which outlives the exec.
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls until exec. The server ends with the
    // thread that started it, should the test die first.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Both pipe ends close on exec; clearing the flag here lets the server inherit the writing end
    // alone.
    fcntl(fds[1], F_SETFD, 0);
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
    }
    execvp("Xvfb", argv.data());
    _exit(127);
  }
  // While the parent held this end open, the read below would never see end of file from a dead
  // server.
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return;
  }
  pid_ = pid;
  // The number arrives once the server listens; end of file when it died.
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (number.empty()) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return;
  }
  name_ = ":" + number;
  const char* old = getenv("DISPLAY");
  // Remembered apart from the text, so that an empty DISPLAY and an unset one are each restored as
  // they were.
  hadold_ = old != nullptr;
  if (old != nullptr) olddisplay_ = old;
  setenv("DISPLAY", name_.c_str(), 1);
}

void xvfbserver::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  // 0 means killed, -1 never started. The destructor then has no process left to stop but still
  // restores DISPLAY, which it leaves alone after a failed start.
  pid_ = 0;
}

xvfbserver::~xvfbserver() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  if (pid_ < 0 && name_.empty()) return;
  if (hadold_)
    setenv("DISPLAY", olddisplay_.c_str(), 1);
  else
    unsetenv("DISPLAY");
}

void xvfb_channelbits(Display* d, u32* r, u32* g, u32* b) {
  Visual* v = DefaultVisual(d, DefaultScreen(d));
  u32 s;
  maskbits(v->red_mask, &s, r);
  maskbits(v->green_mask, &s, g);
  maskbits(v->blue_mask, &s, b);
}

std::vector<u32> xvfb_grab(Display* d, i32 x, i32 y, u32 w, u32 h) {
  std::vector<u32> out;
  // The rectangle must lie within the screen, or the X server answers with a BadMatch error.
  XImage* im = XGetImage(d, DefaultRootWindow(d), x, y, w, h, AllPlanes, ZPixmap);
  if (im == nullptr) return out;
  u32 rs, rb, gs, gb, bs, bb;
  maskbits(im->red_mask, &rs, &rb);
  maskbits(im->green_mask, &gs, &gb);
  maskbits(im->blue_mask, &bs, &bb);
  out.reserve(static_cast<size_t>(w) * h);
  for (u32 j = 0; j < h; j++)
    for (u32 i = 0; i < w; i++) {
      unsigned long p = XGetPixel(im, static_cast<int>(i), static_cast<int>(j));
      u32 r = widen(static_cast<u32>((p >> rs) & ((1ul << rb) - 1)), rb);
      u32 g = widen(static_cast<u32>((p >> gs) & ((1ul << gb) - 1)), gb);
      u32 b = widen(static_cast<u32>((p >> bs) & ((1ul << bb) - 1)), bb);
      out.push_back(r << 16 | g << 8 | b);
    }
  XDestroyImage(im);
  return out;
}

u32 xvfb_pixel(Display* d, i32 x, i32 y) {
  std::vector<u32> p = xvfb_grab(d, x, y, 1, 1);
  // A real pixel has a zero top byte, so the failure value cannot be mistaken for a colour.
  return p.empty() ? 0xFFFFFFFFu : p[0];
}
