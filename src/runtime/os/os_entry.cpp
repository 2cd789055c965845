// os_entry: the program's entry, the quit and crash handlers on signals, and
// thread creation.
#include "runtime/os/os_entry.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>

#include "runtime/rtctx.h"

// Where crash files go; a pointer the main thread publishes whenever its
// data folder changes, read by a handler on whatever thread faults.
static std::atomic<const char*> os_crashdir{nullptr};
static std::atomic<u8> os_handlersset{0};
// The calling thread's alternate signal stack, when os_runtimeinit made it.
static thread_local void* os_altstack = nullptr;

#define OS_ALTSTACKSIZE (64 * 1024)

void os_setcrashfolder(const char* folder) { os_crashdir.store(folder, std::memory_order_release); }

i32 os_consolectrlhandler(u32 event) {
  if (event == OS_CTRL_C)
    rt_quit("CTRL-C");
  else if (event == OS_CTRL_SHUTDOWN)
    rt_quit("terminated");
  return 1;
}

u32 os_crashcode(int signal) {
  switch (signal) {
    case SIGSEGV:
    case SIGBUS: return 0xC0000005u;   // access violation
    case SIGFPE: return 0xC0000094u;   // integer division by zero
    case SIGILL: return 0xC000001Du;   // illegal instruction
    case SIGABRT: return 0xC0000409u;  // the program ended itself on a broken check
  }
  return 0xC0000001u;
}

// Upper-case hex without leading zeros; async-signal-safe.
static u32 os_puthex(char* out, u64 v) {
  char tmp[16];
  u32 n = 0;
  do {
    u32 d = static_cast<u32>(v & 15);
    tmp[n++] = static_cast<char>(d < 10 ? '0' + d : 'A' + d - 10);
    v >>= 4;
  } while (v);
  for (u32 i = 0; i < n; i++) out[i] = tmp[n - 1 - i];
  return n;
}

// Decimal with at least width digits.
static u32 os_putdec(char* out, u32 v, u32 width) {
  char tmp[10];
  u32 n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  while (n < width) tmp[n++] = '0';
  for (u32 i = 0; i < n; i++) out[i] = tmp[n - 1 - i];
  return n;
}

u32 os_crashtext(char* out, u32 size, u32 code, u64 address) {
  // 8 + 1 + 16 digits at most, and the NUL.
  if (size < 26) return 0;
  u32 n = os_puthex(out, code);
  out[n++] = '@';
  n += os_puthex(out + n, address);
  out[n] = 0;
  return n;
}

u32 os_crashpath(char* out, u32 size, const char* folder, u32 year, u32 month, u32 day, u32 hour, u32 minute,
                 u32 second) {
  char stamp[80];
  u32 sn = 0;
  const char* mid = "/crash_";
  for (u32 i = 0; mid[i]; i++) stamp[sn++] = mid[i];
  sn += os_putdec(stamp + sn, year, 4);
  sn += os_putdec(stamp + sn, month, 2);
  sn += os_putdec(stamp + sn, day, 2);
  stamp[sn++] = '_';
  sn += os_putdec(stamp + sn, hour, 2);
  sn += os_putdec(stamp + sn, minute, 2);
  sn += os_putdec(stamp + sn, second, 2);
  const char* ext = ".txt";
  for (u32 i = 0; ext[i]; i++) stamp[sn++] = ext[i];
  u32 flen = 0;
  while (folder[flen] && flen < size) flen++;
  // A cut path would name another file: refuse instead.
  if (flen + sn >= size) return 0;
  u32 n = 0;
  for (u32 i = 0; i < flen; i++) out[n++] = folder[i];
  for (u32 i = 0; i < sn; i++) out[n++] = stamp[i];
  out[n] = 0;
  return n;
}

// SIGHUP (the terminal closed) ends the program as a shutdown does.
static const int os_quitsignals[] = {SIGINT, SIGTERM, SIGHUP};

static void os_quitsignal(int sig) {
  int saved = errno;
  os_consolectrlhandler(sig == SIGINT ? OS_CTRL_C : OS_CTRL_SHUTDOWN);
  errno = saved;
}

static void os_maskquitsignals(int how) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : os_quitsignals) sigaddset(&set, s);
  pthread_sigmask(how, &set, nullptr);
}

void os_acceptquitsignals() { os_maskquitsignals(SIG_UNBLOCK); }

// Runs on the faulting thread's alternate stack: only async-signal-safe
// calls, no allocation, and the clock fields as the main loop last set them.
static void os_crashhandler(int sig, siginfo_t* si, void* ucv) {
  u64 address = reinterpret_cast<u64>(si->si_addr);
#if defined(__x86_64__)
  // The faulting instruction, not the data address.
  const ucontext_t* uc = static_cast<const ucontext_t*>(ucv);
  if (uc) address = static_cast<u64>(uc->uc_mcontext.gregs[REG_RIP]);
#else
  (void)ucv;
#endif
  char text[32];
  char path[299];
  u32 n = os_crashtext(text, sizeof text, os_crashcode(sig), address);
  const char* folder = os_crashdir.load(std::memory_order_acquire);
  const appclock& c = g_rt.clock;
  if (folder && os_crashpath(path, sizeof path, folder, c.year.load(std::memory_order_relaxed),
                             c.month.load(std::memory_order_relaxed), c.day.load(std::memory_order_relaxed),
                             c.hour.load(std::memory_order_relaxed), c.minute.load(std::memory_order_relaxed),
                             c.second.load(std::memory_order_relaxed))) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      u32 done = 0;
      while (done < n) {
        ssize_t w = write(fd, text + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        done += static_cast<u32>(w);
      }
      close(fd);
    }
  }
  rt_quit("exception");
  // The process ends here: the quit text (this one, or an earlier
  // request's) is its last line.
  rt_quitprint();
  // The handler is back at the default now. A fault re-executes and ends
  // the process; a signal that was sent (kill, abort) would not come back,
  // so it is sent again.
  if (si->si_code <= 0) raise(sig);
}

static void os_installhandlers() {
  struct sigaction sa = {};
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = os_quitsignal;
  sa.sa_flags = SA_RESTART;
  for (int s : os_quitsignals) sigaction(s, &sa, nullptr);

  struct sigaction ign = {};
  sigemptyset(&ign.sa_mask);
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, nullptr);

  struct sigaction cr = {};
  sigemptyset(&cr.sa_mask);
  cr.sa_sigaction = os_crashhandler;
  cr.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  const int crash[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
  for (int s : crash) sigaction(s, &cr, nullptr);
}

void os_runtimeinit() {
  u8 expected = 0;
  if (os_handlersset.compare_exchange_strong(expected, 1)) os_installhandlers();
  // Without a stack of its own the handler of a stack overflow would
  // fault again at once. A thread that has one (a sanitizer's) keeps it.
  stack_t cur;
  if (os_altstack || sigaltstack(nullptr, &cur) != 0 || !(cur.ss_flags & SS_DISABLE)) return;
  void* p = mmap(nullptr, OS_ALTSTACKSIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return;
  stack_t st = {};
  st.ss_sp = p;
  st.ss_size = OS_ALTSTACKSIZE;
  st.ss_flags = 0;
  if (sigaltstack(&st, nullptr) != 0) {
    munmap(p, OS_ALTSTACKSIZE);
    return;
  }
  os_altstack = p;
}

void os_runtimethreadend() {
  if (!os_altstack) return;
  stack_t st = {};
  st.ss_flags = SS_DISABLE;
  if (sigaltstack(&st, nullptr) == 0) munmap(os_altstack, OS_ALTSTACKSIZE);
  os_altstack = nullptr;
}

struct os_threadstart {
  os_threadfn entry;
  void* arg;
  u32 priority;
};

static void* os_threadtrampoline(void* p) {
  os_threadstart s = *static_cast<os_threadstart*>(p);
  free(p);
  if (s.priority == 2) {
    // Time-critical where the system permits it; refused, the thread
    // simply runs at the normal policy. The priority is this thread's
    // alone: threads it starts, a renderer's helpers among them, begin at
    // the normal policy, or they would hold every processor at the top
    // priority, the display server's included.
    sched_param sp = {};
    sp.sched_priority = sched_get_priority_max(SCHED_FIFO);
    sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &sp);
  }
  s.entry(s.arg);
  return nullptr;
}

bool os_createthread(os_threadfn entry, u32 priority, void* arg) {
  os_threadstart* s = static_cast<os_threadstart*>(malloc(sizeof(os_threadstart)));
  if (!s) return false;
  s->entry = entry;
  s->arg = arg;
  s->priority = priority;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t th;
  int rc = pthread_create(&th, &attr, os_threadtrampoline, s);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    free(s);
    dbg_printf_i("thread start failed err=%d\n", rc);
    return false;
  }
  return true;
}

void os_exitprocess(i32 code) { _exit(code); }

// Descriptors 0-2 must be taken before any file is opened, or a log file
// could become "standard output" of a child or of our own prints.
static void os_ensurestdfds() {
  for (int fd = 0; fd < 3; fd++) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int n = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (n >= 0 && n != fd) {
      dup2(n, fd);
      close(n);
    }
  }
}

void os_entry(int argc, char** argv, os_mainfn mainfn) {
  // The words come again from the process's own command line.
  (void)argc;
  (void)argv;
  os_ensurestdfds();
  // A quit request before main has set up the record it goes into would be
  // cleared with it: the signals wait until main lets them in.
  os_maskquitsignals(SIG_BLOCK);
  os_runtimeinit();
  os_exitprocess(mainfn());
}
