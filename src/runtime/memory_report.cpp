// memory: the memory report.
#include "runtime/dbg.h"
#include "runtime/memory.h"
#include "runtime/os/os_system.h"
#include "runtime/strbuf.h"

// Builds a text listing of a memory object's system blocks, temporary blocks, used blocks with
// their first 16 bytes, and empty regions, ending in totals. The object is compacted first; the
// text is then gathered in a builder over a separate scratch object and added to the caller's
// builder in one piece at the end. The logging variant puts its own builder on the examined object
// and prints the result.
static inline u32 memory_kb(u64 bytes) { return static_cast<u32>((bytes + 512) >> 10); }

// Room for the whole report: 160 characters a line, with the slack each
// formatted append asks for.
static u32 memory_reportbytes(memory* m) {
  // The sum is made in 64 bits, so large tables cannot wrap it before the cap. With 2 system
  // blocks, 8 temporary records, 100 used slots and 10 empty ones it gives 136 lines, or 23808
  // bytes.
  u64 lines = 16 + static_cast<u64>(m->osblockcount) + m->tmpcount + m->usedcap + m->emptycount;
  u64 bytes = lines * 160 + 2048;
  return bytes > 0x7FFFF000ull ? 0x7FFFF000u : static_cast<u32>(bytes);
}

void memory_debugmem(memory* m, strbuf* out) {
  memory_compactmem(m);
  // Both counts are read before scratch exists, so pages it takes do not show in them.
  u32 total = memory_totalpages.load();
  u32 peak = memory_peakpages.load();
  // Written from a separate object so that the report leaves m unchanged.
  memory scratch;
  memory_create(&scratch);
  strbuf sb;
  strbuf_init(&sb, &scratch);
  // Everything reserved at once: a report must not fail half written when
  // the system refuses pages.
  strbuf_reserve(&sb, memory_reportbytes(m));
  if (sb.buf == nullptr) {
    dbg_println("memory report: no pages");
    strbuf_free(&sb);
    memory_freemem(&scratch);
    return;
  }
  strbuf_printf(&sb, "*** debugmem *** %x\n", static_cast<const void*>(m));
  strbuf_printf(&sb, "os: %uk, max %uk\n", static_cast<i32>(total * 4), static_cast<i32>(peak * 4));
  strbuf_printf(&sb, "buf1k: %d\n\n", static_cast<i32>(m->buf1kcount));

  u64 allocated = 0;
  for (u32 i = 0; i < m->osblockcount; i++) {
    memrec* r = &m->osblocks[i];
    if (r->size == 0) continue;
    u32 bytes = r->size * OS_PAGESIZE;
    allocated += bytes;
    strbuf_printf(&sb, "osblock[%4d] size=%12u 0x%08x adr=%16x\n", static_cast<i32>(i), static_cast<i32>(bytes),
                  static_cast<i32>(bytes), r->adr);
  }
  strbuf_addstr(&sb, "\n");

  for (u32 i = 0; i < m->tmpcount; i++) {
    memtmprec* t = &m->tmp[i];
    if (t->adr == 0) continue;
    strbuf_printf(&sb, "tmp    [%4d] size=%12u 0x%08x adr=%16x inuse=%d\n", static_cast<i32>(i),
                  static_cast<i32>(t->size), static_cast<i32>(t->size), t->adr, static_cast<i32>(t->inuse));
  }
  strbuf_addstr(&sb, "\n");

  for (u32 i = 0; i < m->usedcap; i++) {
    memrec* r = m->used[i];
    if (r->adr == 0) continue;
    const u8* b = reinterpret_cast<const u8*>(static_cast<uintptr_t>(r->adr));
    char chars[17];
    // Bytes 32 to 125 show as themselves, the rest as a dot: 0x41 gives A, 0x7E gives a dot.
    for (u32 k = 0; k < 16; k++) chars[k] = b[k] >= 32 && b[k] <= 125 ? static_cast<char>(b[k]) : '.';
    chars[16] = 0;
    strbuf_printf(&sb, "block  [%4d] size=%12u 0x%08x adr=%16x ", static_cast<i32>(i), static_cast<i32>(r->size),
                  static_cast<i32>(r->size), r->adr);
    strbuf_addstr(&sb, chars);
    for (u32 k = 0; k < 16; k++) strbuf_printf(&sb, " %02x", static_cast<i32>(b[k]));
    strbuf_addstr(&sb, "\n");
  }
  strbuf_addstr(&sb, "\n");

  u64 freebytes = 0;
  for (u32 i = 0; i < m->emptycount; i++) {
    memrec* r = m->emptylist[i];
    if (memory_isvacant(r)) continue;
    freebytes += r->size;
    // The end is printed as the first address past the region with a literal -1 behind it: 0x200
    // bytes at 0x1000 read 1200-1.
    strbuf_printf(&sb, "empty  [%4d] size=%12u 0x%08x adr=%16x ==> %16x-1\n", static_cast<i32>(i),
                  static_cast<i32>(r->size), static_cast<i32>(r->size), r->adr, r->adr + r->size);
  }
  strbuf_addstr(&sb, "\n");

  u32 a = static_cast<u32>(allocated);
  u32 f = static_cast<u32>(freebytes);
  // Used is what the empty regions leave of the system blocks, not a sum over the used list:
  // 1048576 allocated and 262144 free give 786432, shown as 768k.
  u32 u = a - f;
  strbuf_printf(&sb, "total:   allocated=%12u 0x%08x %8uk\n", static_cast<i32>(a), static_cast<i32>(a),
                static_cast<i32>(memory_kb(a)));
  strbuf_printf(&sb, "         used=     %12u 0x%08x %8uk\n", static_cast<i32>(u), static_cast<i32>(u),
                static_cast<i32>(memory_kb(u)));
  strbuf_printf(&sb, "         free=     %12u 0x%08x %8uk\n", static_cast<i32>(f), static_cast<i32>(f),
                static_cast<i32>(memory_kb(f)));
  // The caller's builder grows only now, so the report does not show it;
  // when it cannot grow the report is dropped rather than half written.
  strbuf_reserve(out, static_cast<u32>(sb.len) + 16);
  if (out->buf != nullptr) {
    strbuf_addline(out, sb.buf);
  } else {
    out->cap = 0;
    dbg_println("memory report: no pages");
  }
  strbuf_free(&sb);
  memory_freemem(&scratch);
}

void memory_logdebugmem(memory* m) {
  strbuf sb;
  strbuf_init(&sb, m);
  memory_debugmem(m, &sb);
  // buf is null when the report was dropped; memory_debugmem has logged that already.
  if (sb.buf != nullptr) dbg_println(sb.buf);
  strbuf_free(&sb);
}
