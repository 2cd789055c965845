// dbg: formatted debug lines, plain texts and the memory dump.
#include "runtime/dbg.h"

#include "runtime/fmt.h"
#include "runtime/memory.h"
#include "runtime/str.h"

// Texts handed in as arguments (names, addresses, whatever a peer sent)
// are shown with their control characters escaped: only the format's own
// line ends end a line.
namespace {

enum : u32 { SHOWN = 3 };  // the most text arguments of any entry point

struct shownbufs {
  char text[SHOWN][DBG_LINESIZE];
  u32 used = 0;
};

template <typename T>
T shown(T v, shownbufs*) {
  return v;
}

const char* shown(const char* s, shownbufs* b) {
  if (!str_hascontrols(s) || b->used == SHOWN) return s;
  char* out = b->text[b->used++];
  str_escapecontrols(out, s, DBG_LINESIZE);
  return out;
}

}  // namespace

// Every line is formatted with the size 1023, so it holds at most 1022
// characters, and leaves in one write.
template <typename... A>
static void dbg_out(const char* f, A... args) {
  char buf[DBG_LINESIZE];
  shownbufs b;
  fmt_sprintf(buf, DBG_LINESIZE - 1, f, shown(args, &b)...);
  os_consolewrite(buf);
}

void dbg_printf_i(const char* f, i32 a) { dbg_out(f, a); }
void dbg_printf_ii(const char* f, i32 a, i32 b) { dbg_out(f, a, b); }
void dbg_printf_iii(const char* f, i32 a, i32 b, i32 c) { dbg_out(f, a, b, c); }
void dbg_printf_iiii(const char* f, i32 a, i32 b, i32 c, i32 d) { dbg_out(f, a, b, c, d); }
void dbg_printf_iiiii(const char* f, i32 a, i32 b, i32 c, i32 d, i32 e) { dbg_out(f, a, b, c, d, e); }
void dbg_printf_iiiiii(const char* f, i32 a, i32 b, i32 c, i32 d, i32 e, i32 g) { dbg_out(f, a, b, c, d, e, g); }
void dbg_printf_l(const char* f, u64 a) { dbg_out(f, a); }
void dbg_printf_s(const char* f, const char* a) { dbg_out(f, a); }
void dbg_printf_ss(const char* f, const char* a, const char* b) { dbg_out(f, a, b); }
void dbg_printf_sss(const char* f, const char* a, const char* b, const char* c) { dbg_out(f, a, b, c); }
void dbg_printf_si(const char* f, const char* a, i32 b) { dbg_out(f, a, b); }
void dbg_printf_sii(const char* f, const char* a, i32 b, i32 c) { dbg_out(f, a, b, c); }
void dbg_printf_siii(const char* f, const char* a, i32 b, i32 c, i32 d) { dbg_out(f, a, b, c, d); }
void dbg_printf_siiii(const char* f, const char* a, i32 b, i32 c, i32 d, i32 e) { dbg_out(f, a, b, c, d, e); }
void dbg_printf_is(const char* f, i32 a, const char* b) { dbg_out(f, a, b); }
void dbg_printf_iis(const char* f, i32 a, i32 b, const char* c) { dbg_out(f, a, b, c); }
void dbg_printf_p(const char* f, const void* a) { dbg_out(f, a); }
void dbg_printf_pi(const char* f, const void* a, i32 b) { dbg_out(f, a, b); }
void dbg_printf_pp(const char* f, const void* a, const void* b) { dbg_out(f, a, b); }
void dbg_printf_pip(const char* f, const void* a, i32 b, const void* c) { dbg_out(f, a, b, c); }
void dbg_printf_pipi(const char* f, const void* a, i32 b, const void* c, i32 d) { dbg_out(f, a, b, c, d); }
void dbg_printf_lp(const char* f, u64 a, const void* b) { dbg_out(f, a, b); }
void dbg_printf_pl(const char* f, const void* a, u64 b) { dbg_out(f, a, b); }
void dbg_printf_plp(const char* f, const void* a, u64 b, const void* c) { dbg_out(f, a, b, c); }
void dbg_printf_pipl(const char* f, const void* a, i32 b, const void* c, u64 d) { dbg_out(f, a, b, c, d); }
void dbg_printf_w(const char* f, const u16* a) { dbg_out(f, a); }
void dbg_printf_sw(const char* f, const char* a, const u16* b) { dbg_out(f, a, b); }

void dbg_streamprintf_i(dbgstream* st, const char* f, i32 a) {
  if (st && !st->linebuf && st->mem) st->linebuf = static_cast<char*>(memory_allocstatic(st->mem, DBG_LINESIZE));
  if (!st || !st->linebuf) {
    dbg_out(f, a);
    return;
  }
  fmt_sprintf(st->linebuf, DBG_LINESIZE - 1, f, a);
  os_consolewrite(st->linebuf);
}

void dbg_print(const char* text) { os_consolewrite(text); }

void dbg_println(const char* text) {
  // Text and line end in one write when they fit, so that lines of
  // different threads cannot interleave between the two.
  char buf[DBG_LINESIZE];
  u32 n = 0;
  if (text)
    while (n < DBG_LINESIZE - 2 && text[n]) buf[n] = text[n], n++;
  if (text && text[n]) {
    os_consolewrite(text);
    os_consolewrite("\n");
    return;
  }
  buf[n] = '\n';
  buf[n + 1] = 0;
  os_consolewrite(buf);
}

void dbg_streamprintln(dbgstream*, const char* text) { dbg_println(text); }

void dbg_printlnlen(const char* text, i32 n) {
  if (!text) return;
  if (n < 0) n = 0;
  if (n > DBG_LINESIZE - 1) n = DBG_LINESIZE - 1;
  char buf[DBG_LINESIZE + 1];
  i32 k = 0;
  while (k < n && text[k]) buf[k] = text[k], k++;
  buf[k] = '\n';
  buf[k + 1] = 0;
  os_consolewrite(buf);
}

void dbg_printw(const u16* text) {
  if (!text) return;
  // Unit by unit as the string functions do it (a surrogate pair becomes
  // two 3-byte sequences; 0xFFFF is dropped), stopping before a sequence
  // that would not fit whole.
  char buf[DBG_LINESIZE];
  u32 n = 0;
  for (; *text; text++) {
    u32 u = *text;
    if (u < 0x80) {
      if (n + 1 > DBG_LINESIZE - 1) break;
      buf[n++] = static_cast<char>(u);
    } else if (u < 0x800) {
      if (n + 2 > DBG_LINESIZE - 1) break;
      buf[n++] = static_cast<char>(0xC0 | (u >> 6));
      buf[n++] = static_cast<char>(0x80 | (u & 0x3F));
    } else if (u != 0xFFFF) {
      if (n + 3 > DBG_LINESIZE - 1) break;
      buf[n++] = static_cast<char>(0xE0 | (u >> 12));
      buf[n++] = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      buf[n++] = static_cast<char>(0x80 | (u & 0x3F));
    }
  }
  buf[n] = 0;
  os_consolewrite(buf);
}

void dbg_dumpmem(const void* adr, i32 n) {
  char line[DBG_LINESIZE];
  u32 h = fmt_sprintf(line, DBG_LINESIZE - 1, "dumpmem %d bytes at ", n);
  fmt_sprintf(line + h, DBG_LINESIZE - 1 - h, "%x:", static_cast<u64>(reinterpret_cast<uintptr_t>(adr)));
  os_consolewrite(line);
  os_consolewrite("\n");
  if (n < 1) return;
  const u8* p = static_cast<const u8*>(adr);
  for (i32 off = 0; off < n; off += 16) {
    i32 cnt = n - off < 16 ? n - off : 16;
    u32 k = fmt_sprintf(line, DBG_LINESIZE - 1, "%x: ", off);
    for (i32 j = 0; j < cnt; j++)
      k += fmt_sprintf(line + k, DBG_LINESIZE - 1 - k, "%02x ", static_cast<i32>(p[off + j]));
    // Only a short last line is padded, so its characters do not line up
    // with those of the full lines above it; readers expect that layout.
    if (cnt < 16)
      while (k < 48) line[k++] = ' ';
    line[k++] = ' ';
    for (i32 j = 0; j < cnt; j++) {
      u8 ch = p[off + j];
      line[k++] = (ch >= 0x20 && ch <= 0x7E) ? static_cast<char>(ch) : '.';
    }
    line[k] = 0;
    os_consolewrite(line);
    os_consolewrite("\n");
  }
}

bool dbg_limitdue(dbglimit* l, u64 now, u32 burst, u32 periodms, u32* count) {
  l->count.fetch_add(1, std::memory_order_relaxed);
  u64 next = l->next.load(std::memory_order_relaxed);
  if (now >= next) {
    // One thread begins the new period and writes its first line.
    if (!l->next.compare_exchange_strong(next, now + periodms, std::memory_order_relaxed)) return false;
    l->left.store(burst != 0 ? burst - 1u : 0u, std::memory_order_relaxed);
  } else {
    u32 left = l->left.load(std::memory_order_relaxed);
    do {
      if (left == 0) return false;
    } while (!l->left.compare_exchange_weak(left, left - 1, std::memory_order_relaxed));
  }
  *count = l->count.exchange(0, std::memory_order_relaxed);
  if (*count == 0) *count = 1;  // another thread's line took this one's count
  return true;
}

void dbg_limitline(const char* line, u32 count) {
  if (count > 1) {
    dbg_printf_si("%s (%u since the last line)\n", line, static_cast<i32>(count));
  } else {
    dbg_printf_s("%s\n", line);
  }
}

u32 dbg_limitflush(dbglimit* l, u64 now) {
  if (l->count.load(std::memory_order_relaxed) == 0 || now < l->next.load(std::memory_order_relaxed)) return 0;
  return l->count.exchange(0, std::memory_order_relaxed);
}

u64 dbg_limitdueat(const dbglimit* l) {
  return l->count.load(std::memory_order_relaxed) != 0 ? l->next.load(std::memory_order_relaxed) : ~0ull;
}
