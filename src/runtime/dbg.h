// dbg: the one sink for diagnostic text. Every call formats into a buffer of
// its own and issues exactly one write, so lines of different threads never
// mix within a line. Which trace lines are written is decided by the callers
// from the switches in dbgflags (g_rt.dbgflags, runtime/rtctx.h).
#pragma once
#include <atomic>

#include "runtime/types.h"

struct memory;

// Per-thread line writer; linebuf (1024 bytes, static block of mem) is taken
// on the first formatted write.
struct dbgstream {
  memory* mem;
  char* linebuf;
};

// Debug switches: read by every thread, flipped by commands at run time.
// The byte switches are 0 or 1; logpath is written only by app_setlogfile
// and app_endlogfile.
struct dbgflags {
  std::atomic<u8> systemmemory;
  std::atomic<u8> memory;
  std::atomic<u8> messenger;
  std::atomic<u8> mapfile64;
  char* logpath;  // log file in use, NULL while output goes to stdout
  std::atomic<u8> withthreadid;
  std::atomic<u8> withmilliseconds;
  std::atomic<u8> withdate;
  std::atomic<u8> withtime;
  std::atomic<u32> userlevel;
};

#define DBG_LINESIZE 1024

// Typed formatting (letters as in runtime/fmt.h: i i32, s UTF-8, l u64,
// p pointer). Output is cut at 1022 characters; no line end is added.
void dbg_printf_i(const char* f, i32 a);
void dbg_printf_ii(const char* f, i32 a, i32 b);
void dbg_printf_iii(const char* f, i32 a, i32 b, i32 c);
void dbg_printf_iiii(const char* f, i32 a, i32 b, i32 c, i32 d);
void dbg_printf_iiiii(const char* f, i32 a, i32 b, i32 c, i32 d, i32 e);
void dbg_printf_iiiiii(const char* f, i32 a, i32 b, i32 c, i32 d, i32 e, i32 g);
void dbg_printf_l(const char* f, u64 a);
void dbg_printf_s(const char* f, const char* a);
void dbg_printf_ss(const char* f, const char* a, const char* b);
void dbg_printf_sss(const char* f, const char* a, const char* b, const char* c);
void dbg_printf_si(const char* f, const char* a, i32 b);
void dbg_printf_sii(const char* f, const char* a, i32 b, i32 c);
void dbg_printf_siii(const char* f, const char* a, i32 b, i32 c, i32 d);
void dbg_printf_siiii(const char* f, const char* a, i32 b, i32 c, i32 d, i32 e);
void dbg_printf_is(const char* f, i32 a, const char* b);
void dbg_printf_iis(const char* f, i32 a, i32 b, const char* c);
void dbg_printf_p(const char* f, const void* a);
void dbg_printf_pi(const char* f, const void* a, i32 b);
void dbg_printf_pp(const char* f, const void* a, const void* b);
void dbg_printf_pip(const char* f, const void* a, i32 b, const void* c);
void dbg_printf_pipi(const char* f, const void* a, i32 b, const void* c, i32 d);
void dbg_printf_lp(const char* f, u64 a, const void* b);
void dbg_printf_pl(const char* f, const void* a, u64 b);
void dbg_printf_plp(const char* f, const void* a, u64 b, const void* c);
void dbg_printf_pipl(const char* f, const void* a, i32 b, const void* c, u64 d);
void dbg_printf_w(const char* f, const u16* a);
void dbg_printf_sw(const char* f, const char* a, const u16* b);
void dbg_streamprintf_i(dbgstream* st, const char* f, i32 a);

void dbg_print(const char* text);    // unchanged, no line end
void dbg_println(const char* text);  // text (if any) and "\n"
void dbg_streamprintln(dbgstream* st, const char* text);
void dbg_printlnlen(const char* text, i32 n);  // first n chars and "\n"
void dbg_printw(const u16* text);              // UTF-16 as UTF-8
void dbg_dumpmem(const void* adr, i32 n);      // hex dump, 16 bytes a line

// A line that outside input can make the program write over and over (a
// refusal per connection, a failed allocation per block) would bury the log
// and could fill the disk. Each such kind has a limiter: the first burst
// lines of a period of periodms are written as they come, then none until
// the period ends; the next line written carries the count since the last
// one, and a period that ends with lines left unwritten has that count
// written on its own (dbg_limitflush), so a flood that stops still says how
// large it was. Any thread; the caller gives the time (ms of one clock).
struct dbglimit {
  std::atomic<u32> count;  // since the last line, the one that wrote it included
  std::atomic<u32> left;   // lines the kind may still write before next
  std::atomic<u64> next;   // ms at which the kind's lines begin anew
};
// One more of the kind: true when its line is to be written now, with
// *count the ones since the last line (this one included).
bool dbg_limitdue(dbglimit* l, u64 now, u32 burst, u32 periodms, u32* count);
// Writes such a line: as it is when it is the only one since the last, else
// with the count.
void dbg_limitline(const char* line, u32 count);
// Once the period has ended: the count of lines left unwritten in it (0 when
// none), taken, so that it is written once. The next line begins a period.
u32 dbg_limitflush(dbglimit* l, u64 now);
// The ms at which dbg_limitflush has a count to write (~0 when none).
u64 dbg_limitdueat(const dbglimit* l);

// Debug on sets every trace switch of the runtime and userlevel 1 (withdate
// is left as it is); debug off clears the component switches and userlevel
// and leaves the prefix switches alone.
void dbg_debugon(dbgflags* f);
void dbg_debugoff(dbgflags* f);
// One switch by its key name ("memory", "withdate", ..., "userlevel"); byte
// switches become 0 or 1, userlevel takes the value. False for unknown keys.
bool dbg_setswitch(dbgflags* f, const char* key, u32 value);

struct appclock;
// Name of a new log file in folder, from the clock's date and time:
// folder/dbg_YYYYMMDD_HHMMSS.txt. Returns the characters written.
u32 dbg_logname(char* out, u32 size, const char* folder, const appclock* c);

// The output: standard output until a log file is opened.
void os_consolewrite(const char* text);
// Opens path for appending and sends all further output there. On failure
// (false) the output in use is kept. Standard output is never closed. A log
// file that reaches DBG_LOGMAX bytes is moved aside to its name with ".old"
// (replacing an older one) and begun anew, so a busy log, or one that a
// peer's traffic fills, holds at most about twice that on the disk.
#define DBG_LOGMAX (16ull << 20)
bool os_redirectconsole(const char* path);
// Ends the log file: output goes to standard output again. The log's
// descriptor number stays in use (it names standard output now), so a
// writer that picked it up a moment before never hits a reused number.
void os_consoleendlog();
// A line for the person at the terminal (standard error), wherever the
// debug output goes.
void os_errorwrite(const char* text);
// The descriptor written to (tests check the switch with it).
int os_consolefd();
// Test hook: the bound of a log file (0: DBG_LOGMAX again).
void os_consolesetlogmax(u64 bytes);
// Test hook: back to standard output, closing the log. Not for the program:
// a thread writing at that moment could hit a reused descriptor number.
void os_consoletostdout();
