// compiler: the state, its errors and the tables (names, classes, objects,
// variables, blocks, declaration records, constant data, labels), the
// emission primitives and the resolution of names.
//
// Slot numbers and the order of resolution are the language's; beside the
// tables, names are found through a hash index and every record carries the
// next record of the same name, so that programs of many names compile in
// linear time.
#include <string.h>

#include "runtime/dbg.h"
#include "runtime/str.h"
#include "runtime/strbuf.h"
#include "script/compiler/compiler.h"
#include "script/compiler/lexer.h"
#include "script/vm/vm.h"
#include "script/vm/vmop.h"

namespace {

// Grows a table of elemsize-byte entries to hold need entries, doubling.
bool grow(programctx* p, void** table, u32* capacity, u32 need, u32 elemsize) {
  // Room is checked before any work, so callers can ask for count + 1 on each append. Doubling
  // from 8 keeps the copying small: a full table of 8 goes to 16, while an empty one asked for 40
  // goes straight to 40.
  if (need <= *capacity) return true;
  // The new capacity is computed in 64 bits, so neither the doubling nor the product with elemsize
  // below can wrap before it is compared with the limit of 0x7FFFFFFF bytes.
  u64 cap = *capacity < 8 ? 8 : static_cast<u64>(*capacity) * 2;
  if (cap < need) cap = need;
  if (cap * elemsize > 0x7FFFFFFFu || !memory_growtable(p->mem, table, *capacity, static_cast<u32>(cap), elemsize)) {
    cc_failtext(p, "out of memory");
    return false;
  }
  *capacity = static_cast<u32>(cap);
  return true;
}

// FNV-1a over the n bytes of the name, which need not be terminated. The cast to u8 gives bytes
// above 127 the same hash whether char is signed or not.
u32 hashof(const char* s, u32 n) {
  u32 h = 2166136261u;
  for (u32 i = 0; i < n; i++) h = (h ^ static_cast<u8>(s[i])) * 16777619u;
  return h;
}

// Builds a new index from the name table and swaps it in only once it is complete, so a failed
// allocation leaves the old index usable. cap must be a power of two, because cap - 1 serves as
// the mask, and must exceed the number of names, or the probing would find no free cell.
bool rehash(vx3plcc* cc, memory* m, u32 cap) {
  u32* h = static_cast<u32*>(memory_allocz(m, cap * 4));
  if (h == nullptr) return false;
  for (u32 i = 0; i < cc->namecount; i++) {
    if (cc->names[i] == nullptr) continue;
    u32 k = hashof(cc->names[i], str_len(cc->names[i])) & (cap - 1);
    while (h[k] != 0) k = (k + 1) & (cap - 1);
    // Cells hold the name number plus one, so that 0, which the zeroed allocation gives, can mark
    // a free cell. Name 0 is stored as 1.
    h[k] = i + 1;
  }
  if (cc->hash != nullptr) memory_free(m, cc->hash);
  cc->hash = h;
  cc->hashcapacity = cap;
  return true;
}

// Accepts a letter or underscore followed by letters, digits and underscores. An empty name is
// refused before s[0] is read.
bool validname(const char* s, u32 n) {
  if (n == 0 || !(vx3pl_isalpha(nullptr, s[0]) || s[0] == '_')) return false;
  for (u32 i = 1; i < n; i++)
    if (!(vx3pl_isalpha(nullptr, s[i]) || vx3pl_isdigit(nullptr, s[i]) || s[i] == '_')) return false;
  return true;
}

}  // namespace

// ---- state ------------------------------------------------------------------

void cc_freestate(programctx* p) {
  // Releases what the state holds on the heap. Names, classes, objects, blocks and records
  // themselves come from p->pool, so only the tables that point to them are freed here.
  vx3plcc* cc = p->cc;
  if (cc == nullptr) return;
  memory* m = p->mem;
  // Compilation can stop between vx3pl_beginredirect and vx3pl_endredirect. Without this swap
  // p->code would go on pointing at the scratch array, and the program's real code would be lost
  // along with the state.
  if (cc->redirected) {
    // The scratch array is the compiler's; the real one goes back in place.
    if (p->code != nullptr) memory_free(m, p->code);
    p->code = cc->savedcode;
    p->codecount = cc->savedcount;
    p->codecapacity = cc->savedcapacity;
  }
  // Each constant's values are a separate allocation, so they have to go before the consts table
  // that holds the pointers to them.
  for (u32 i = 0; i < cc->constcount; i++)
    if (cc->consts[i].values != nullptr) memory_free(m, cc->consts[i].values);
  void* blocks[] = {cc->names,  cc->nameinfo, cc->hash,   cc->classes, cc->objects,  cc->vars,
                    cc->blocks, cc->records,  cc->consts, cc->labels,  cc->segments, cc->files};
  for (void* b : blocks)
    if (b != nullptr) memory_free(m, b);
  ccvec_free(p, &cc->missingincludes);
  ccvec_free(p, &cc->codeorigins);
  ccvec_free(p, &cc->definedincludes);
  memory_free(m, cc);
  p->cc = nullptr;
  p->ccfree = nullptr;
}

// Returns the compiler state of the context, made on first use. The zeroed allocation gives empty
// tables with capacity 0, which grow and cc_findname both accept. NULL means that memory ran out,
// and then there is no state to record an error in.
vx3plcc* vx3pl_cc(programctx* p) {
  if (p->cc != nullptr) return p->cc;
  vx3plcc* cc = static_cast<vx3plcc*>(memory_allocz(p->mem, sizeof(vx3plcc)));
  if (cc == nullptr) return nullptr;
  cc->mem = p->mem;
  // Scopes and origins are numbered from 1 because 0 has a meaning of its own: scope 0 is the one
  // that resolution falls back to from other scopes, and origin 0 means no known line.
  cc->nextscope = 1;
  cc->nextorigin = 1;
  p->cc = cc;
  p->ccfree = cc_freestate;
  return cc;
}

// Records a failure that ends the compilation. Only the first one is kept, with the file and line
// of the current origin; later calls return at once, so an error that follows from the first can't
// replace it. The functions that emit code or add records test cc->failed and then do nothing.
void cc_failtext(programctx* p, const char* text) {
  vx3plcc* cc = vx3pl_cc(p);
  if (cc == nullptr || cc->failed) return;
  cc->failed = 1;
  str_copy(cc->error, text, sizeof(cc->error) - 1);
  cc->errorline = cc_originline(cc, cc->origin);
  const char* name = cc_originfile(cc, cc->origin);
  str_copy(cc->errorfile, name != nullptr ? name : "", sizeof(cc->errorfile) - 1);
}

// Marks the current statement as one to drop. Nothing is removed here: cc_endskip later cuts the
// code back and prints the reason. The first reason stands, and in strict mode the statement
// becomes a failure instead.
void cc_skipstatement(programctx* p, const char* why) {
  vx3plcc* cc = vx3pl_cc(p);
  if (cc == nullptr || cc->failed || cc->skip) return;
  if (cc->strict) {
    cc_failtext(p, why);
    return;
  }
  cc->skip = 1;
  str_copy(cc->skipwhy, why, sizeof(cc->skipwhy) - 1);
}

namespace {

// "file:line: " of the statement being compiled, as an error names it; empty
// where it has no line.
void where(const vx3plcc* cc, char* out, u32 size) {
  out[0] = 0;
  u32 line = cc_originline(cc, cc->origin);
  if (line == 0) return;
  const char* name = cc_originfile(cc, cc->origin);
  fmt_sprintf(out, size, "%s:%d: ", name != nullptr && name[0] != 0 ? name : "source", static_cast<i32>(line));
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Past blanks and comments of the source.
const char* overblanks(const char* s) {
  for (;;) {
    while (blank(*s)) s++;
    if (s[0] == '/' && s[1] == '*') {
      const char* e = strstr(s + 2, "*/");
      if (e == nullptr) return s;
      s = e + 2;
    } else if (s[0] == '/' && s[1] == '/') {
      while (*s != 0 && *s != '\n' && *s != '\r') s++;
    } else {
      return s;
    }
  }
}

// The end of the statement's characters in the source from s on, blanks and
// comments between them aside; NULL when they differ.
const char* matchat(const char* s, const char* statement, u32 n) {
  for (u32 i = 0; i < n; i++) {
    if (blank(statement[i])) continue;
    if (*s != statement[i]) s = overblanks(s);
    if (*s != statement[i]) return nullptr;
    s++;
  }
  return s;
}

// The start of the source line of the statement being compiled, or NULL
// (an included file, or a line past the text).
const char* sourceline(vx3plcc* cc) {
  u32 file = cc_originfileno(cc, cc->origin), line = cc_originline(cc, cc->origin);
  if (cc->source == nullptr || line == 0 || file == CC_NOFILE || file < cc->textfile || file > cc->textfile + 1)
    return nullptr;
  u32 index = line - 1;
  if (file == cc->textfile + 1) {
    if (cc->sourcesplit == 0xFFFFFFFFu) return nullptr;
    index += cc->sourcesplit;
  }
  // Statements mostly come in order: the search goes on from the last line.
  if (cc->lineat == nullptr || cc->lineindex > index) {
    cc->lineat = cc->source;
    cc->lineindex = 0;
  }
  const char* s = cc->lineat;
  for (u32 k = cc->lineindex; k < index; k++) {
    while (*s != 0 && *s != '\n' && *s != '\r') s++;
    if (*s == 0) return nullptr;
    // A carriage return followed by a line feed counts as one line end. Counting both would put
    // every later line number off by one.
    s += s[0] == '\r' && s[1] == '\n' ? 2 : 1;
    cc->lineat = s;
    cc->lineindex = k + 1;
  }
  return s;
}

// The statement as it was written (the layout took its blanks), so that a
// search of the source finds it; as laid out where it is not found there.
void shownstatement(vx3plcc* cc, const char* statement, u32 length, char* out, u32 size) {
  if (length > size - 1) length = size - 1;
  // The laid-out statement goes into out first, so that each early return below, and a search
  // without a match, still leaves text to show.
  str_copyn(out, statement, length);
  const char* s = sourceline(cc);
  u32 first = 0;
  while (first < length && blank(statement[first])) first++;
  if (s == nullptr || first == length) return;
  // Bounded: a long line is searched only so far.
  for (u32 k = 0; k < 4096 && s[k] != 0 && s[k] != '\n' && s[k] != '\r'; k++) {
    if (s[k] != statement[first]) continue;
    // Only the start of the match is bound to this line. matchat crosses line ends, so a statement
    // written over several lines is still found as a whole.
    const char* e = matchat(s + k, statement + first, length - first);
    if (e == nullptr) continue;
    u32 n = static_cast<u32>(e - (s + k));
    if (n > size - 1) n = size - 1;
    // Control characters, line ends among them, become spaces to keep the message on one line. The
    // cast to u8 keeps bytes above 127 from being taken for negative values and blanked.
    for (u32 i = 0; i < n; i++) out[i] = static_cast<u8>(s[k + i]) < 32 ? ' ' : s[k + i];
    out[n] = 0;
    return;
  }
}

}  // namespace

// Finishes a statement marked by cc_skipstatement: drops the words emitted since from, counts the
// loss and prints the statement with its reason. Returns false, changing nothing, when no skip is
// pending. Clearing the flag lets the next statement compile normally.
bool cc_endskip(programctx* p, u32 from, const char* statement, u32 length) {
  vx3plcc* cc = p->cc;
  if (cc == nullptr || !cc->skip) return false;
  cc->skip = 0;
  cc->losses++;
  // Words below cc->keep survive even if they belong to the skipped statement. With from 100 and
  // keep 104 the code is cut back to 104 words, and it is never lengthened if it is already
  // shorter.
  if (cc->keep > from) from = cc->keep;
  if (p->codecount > from) p->codecount = from;
  char shown[200], at[128];
  shownstatement(cc, statement, length, shown, sizeof(shown));
  where(cc, at, sizeof(at));
  char line[600];
  fmt_sprintf(line, sizeof(line), "%sstatement skipped (%s): %s\n", static_cast<const char*>(at),
              static_cast<const char*>(cc->skipwhy), static_cast<const char*>(shown));
  dbg_print(line);
  return true;
}

// Reports a diagnostic in one of three ways. In strict mode it is printed and becomes the failure;
// outside strict mode, with loophead set, it only marks the statement as skipped, and cc_endskip
// does the printing; otherwise it is printed with its position, counted as a loss, and compilation
// goes on.
void cc_diag(programctx* p, const char* line) {
  vx3plcc* cc = vx3pl_cc(p);
  // The error names the line without its line end.
  char text[160];
  u32 n = str_copy(text, line, sizeof(text) - 1);
  while (n > 0 && static_cast<u8>(text[n - 1]) <= 32) text[--n] = 0;
  if (cc != nullptr && !cc->strict && cc->loophead) {
    cc_skipstatement(p, text);
    return;
  }
  if (cc == nullptr || cc->strict) {
    dbg_print(line);
    if (cc != nullptr) cc_failtext(p, text);
    return;
  }
  // The runtime's hosts go on: the line says where.
  cc->losses++;
  char at[128], shown[1200];
  where(cc, at, sizeof(at));
  fmt_sprintf(shown, sizeof(shown), "%s%s", static_cast<const char*>(at), line);
  dbg_print(shown);
}

// Adds a file name and returns its number, or CC_NOFILE on failure. The pointer is stored without
// a copy and is not freed with the state, so the caller's string must stay valid as long as the
// state is used.
u32 cc_addfile(programctx* p, const char* name) {
  vx3plcc* cc = vx3pl_cc(p);
  if (cc == nullptr) return CC_NOFILE;
  if (!grow(p, reinterpret_cast<void**>(&cc->files), &cc->filecapacity, cc->filecount + 1, sizeof(char*)))
    return CC_NOFILE;
  cc->files[cc->filecount] = const_cast<char*>(name);
  return cc->filecount++;
}

// Gives each source line read a number of its own, the origin, from which file and line can be
// found again. Consecutive lines of one file share a segment, so the table grows with the jumps
// between files and lines and not with the number of lines.
u32 cc_lineorigin(programctx* p, u32 file, u32 line) {
  vx3plcc* cc = vx3pl_cc(p);
  // Past four thousand million lines read by one context lines are no longer
  // told apart.
  if (cc == nullptr || cc->nextorigin == 0) return 0;
  u32 origin = cc->nextorigin;
  ccsegment* last = cc->segmentcount > 0 ? &cc->segments[cc->segmentcount - 1] : nullptr;
  if (last == nullptr || last->file != file || last->line + (origin - last->first) != line) {
    if (!grow(p, reinterpret_cast<void**>(&cc->segments), &cc->segmentcapacity, cc->segmentcount + 1,
              sizeof(ccsegment)))
      return 0;
    cc->segments[cc->segmentcount++] = ccsegment{origin, file, line};
  }
  // When the counter wraps to 0 it stays there, because the test at the top then returns 0 for
  // every further line. An origin already given out is therefore never used twice.
  cc->nextorigin++;
  return origin;
}

namespace {

// Finds the last segment that starts at or before origin. Segments are appended with rising first
// values, which the binary search relies on. Throughout the loop segments[lo].first <= origin
// holds; the test against segments[0] makes that true at the start.
const ccsegment* segmentof(const vx3plcc* cc, u32 origin) {
  if (cc == nullptr || origin == 0 || cc->segmentcount == 0 || origin < cc->segments[0].first) return nullptr;
  u32 lo = 0, hi = cc->segmentcount;
  while (hi - lo > 1) {
    u32 mid = (lo + hi) / 2;
    if (cc->segments[mid].first <= origin)
      lo = mid;
    else
      hi = mid;
  }
  return &cc->segments[lo];
}

}  // namespace

// A segment may carry a file number that was never registered, such as CC_NOFILE after a failed
// cc_addfile. The comparison with filecount turns it into CC_NOFILE before anyone indexes files
// with it.
u32 cc_originfileno(const vx3plcc* cc, u32 origin) {
  const ccsegment* s = segmentof(cc, origin);
  return s != nullptr && s->file < cc->filecount ? s->file : CC_NOFILE;
}

const char* cc_originfile(const vx3plcc* cc, u32 origin) {
  u32 file = cc_originfileno(cc, origin);
  return file != CC_NOFILE ? cc->files[file] : nullptr;
}

u32 cc_originline(const vx3plcc* cc, u32 origin) {
  const ccsegment* s = segmentof(cc, origin);
  return s != nullptr ? s->line + (origin - s->first) : 0;
}

bool ccvec_push(programctx* p, ccvec* a, u32 x) {
  if (a->n == a->cap && !grow(p, reinterpret_cast<void**>(&a->v), &a->cap, a->n + 1, 4)) return false;
  a->v[a->n++] = x;
  return true;
}

// Resets the pointer and both counters, so the vector can be freed again or filled anew.
void ccvec_free(programctx* p, ccvec* a) {
  if (a->v != nullptr) memory_free(p->mem, a->v);
  a->v = nullptr;
  a->n = a->cap = 0;
}

bool cc_add(programctx* p, strbuf* sb, const char* text, u32 n) {
  if (static_cast<i64>(sb->len) + n + 16 >= sb->cap) {
    // The amount asked for is the larger of the text held and the text to add, plus 4096. With
    // 10000 bytes held and 20 to add, it asks for 14096, so small additions to a long text don't
    // each reserve anew.
    u32 more = n > static_cast<u32>(sb->len) ? n : static_cast<u32>(sb->len);
    if (!strbuf_reserve(sb, more + 4096)) {
      cc_failtext(p, "out of memory");
      return false;
    }
  }
  strbuf_addbytes(sb, text, n);
  return true;
}

// Narrows the range in place without touching the characters. Every byte up to 32 counts as blank;
// the casts to u8 keep bytes above 127 as text. A range of blanks only ends with length 0.
void cc_trim(const char** text, u32* length) {
  while (*length > 0 && static_cast<u8>(**text) <= 32) {
    (*text)++;
    (*length)--;
  }
  while (*length > 0 && static_cast<u8>((*text)[*length - 1]) <= 32) (*length)--;
}

// ---- names ------------------------------------------------------------------

i32 cc_findname(programctx* p, const char* name, u32 length) {
  vx3plcc* cc = p->cc;
  if (cc == nullptr || cc->hashcapacity == 0) return -1;
  u32 k = hashof(name, length) & (cc->hashcapacity - 1);
  // Linear probing ends at the first free cell. vx3pl_internname keeps the index at most half
  // full, so there is one.
  for (; cc->hash[k] != 0; k = (k + 1) & (cc->hashcapacity - 1)) {
    const char* s = cc->names[cc->hash[k] - 1];
    // The comparison covers length characters only, so the terminator is tested as well. Otherwise
    // a search for "ab" would accept the stored name "abc".
    if (s != nullptr && str_equaltoken(s, name, static_cast<i32>(length)) && s[length] == 0)
      return static_cast<i32>(cc->hash[k] - 1);
  }
  return -1;
}

// Meant for messages: an unknown number gives "?" and never NULL, so the result can be printed
// without a test.
const char* cc_name(const programctx* p, u32 number) {
  const vx3plcc* cc = p->cc;
  if (cc == nullptr || number >= cc->namecount || cc->names[number] == nullptr) return "?";
  return cc->names[number];
}

// Puts the current qualifier, qualifiers[0], directly before the name, with no separator added.
// The result lies in the shared buffer qualifiers[1] and lasts only until the next call, so it
// must be interned or looked up before another name is qualified.
const char* vx3pl_qualifyname(programctx* p, const char* name, u32 length) {
  vx3pl_allocqualifiers(p);
  char* out = p->qualifiers[1];
  if (out == nullptr) {
    cc_failtext(p, "out of memory");
    return nullptr;
  }
  u32 q = str_len(p->qualifiers[0]);
  // Each qualifier buffer has 64 bytes, so the joined name must leave one for the terminator. The
  // test comes before the copies because they don't check the size.
  if (q + length > CC_MAXNAME) {
    cc_fail(p, "name longer than 63 characters: %s", p->qualifiers[0]);
    return nullptr;
  }
  memcpy(out, p->qualifiers[0], q);
  memcpy(out + q, name, length);
  out[q + length] = 0;
  return out;
}

// Returns the number of a name, adding it if it is new. Equal names share one number, which lets
// the rest of the compiler compare numbers instead of text. A failure returns 0, which is also the
// number of the first name, so callers have to test cc->failed.
u32 vx3pl_internname(programctx* p, const char* name, u32 length, bool qualify) {
  vx3plcc* cc = vx3pl_cc(p);
  if (cc == nullptr) return 0;
  if (qualify && p->qualifiers[0] != nullptr && p->qualifiers[0][0] != 0) {
    name = vx3pl_qualifyname(p, name, length);
    if (name == nullptr) return 0;
    length = str_len(name);
  }
  if (length > CC_MAXNAME) {
    char shown[CC_MAXNAME + 1];
    str_copyn(shown, name, CC_MAXNAME);
    cc_fail(p, "name longer than 63 characters: %s", static_cast<const char*>(shown));
    return 0;
  }
  i32 found = cc_findname(p, name, length);
  if (found >= 0) return static_cast<u32>(found);
  // All room is made before the name is entered. A failure in any of the allocations below returns
  // with namecount unchanged, so there is never a counted name without its heads or its index
  // cell.
  if (cc->namecount == cc->namecapacity) {
    // The name table and its records of heads grow together.
    u32 oldcap = cc->namecapacity;
    if (!grow(p, reinterpret_cast<void**>(&cc->names), &cc->namecapacity, cc->namecount + 1, sizeof(char*))) return 0;
    void* info = cc->nameinfo;
    if (!memory_growtable(p->mem, &info, oldcap, cc->namecapacity, sizeof(ccname))) {
      // names has already grown, but nameinfo has not. Putting the old capacity back keeps
      // namecapacity within what both tables hold.
      cc->namecapacity = oldcap;
      cc_failtext(p, "out of memory");
      return 0;
    }
    cc->nameinfo = static_cast<ccname*>(info);
  }
  // Keeps the index at most half full. The first name creates 128 cells; the 65th makes 65 * 2 =
  // 130 > 128 and doubles it to 256. Sizes thus stay powers of two, as rehash requires.
  if ((cc->namecount + 1) * 2 > cc->hashcapacity &&
      !rehash(cc, p->mem, cc->hashcapacity < 64 ? 128 : cc->hashcapacity * 2)) {
    cc_failtext(p, "out of memory");
    return 0;
  }
  char* copy = static_cast<char*>(pool_alloc(&p->pool, length + 1));
  if (copy == nullptr) {
    cc_failtext(p, "out of memory");
    return 0;
  }
  memcpy(copy, name, length);
  copy[length] = 0;
  u32 n = cc->namecount++;
  cc->names[n] = copy;
  // The five chain heads (class, object, variable, block and record) start at -1, the end mark of
  // each chain.
  cc->nameinfo[n] = ccname{-1, -1, -1, -1, -1};
  u32 k = hashof(copy, length) & (cc->hashcapacity - 1);
  while (cc->hash[k] != 0) k = (k + 1) & (cc->hashcapacity - 1);
  cc->hash[k] = n + 1;
  return n;
}

// Appends slot to the chain of records of one name (slots only grow, so the
// chain stays in slot order and the first match is the lowest slot).
#define CC_LINK(cc, head, table, slot)            \
  do {                                            \
    i32* at_ = &(head);                           \
    while (*at_ >= 0) at_ = &(table)[*at_]->next; \
    *at_ = static_cast<i32>(slot);                \
  } while (0)

// ---- classes ------------------------------------------------------------------

ccclass* cc_class(programctx* p, u32 number) {
  vx3plcc* cc = p->cc;
  return cc != nullptr && number < cc->classcount ? cc->classes[number] : nullptr;
}

ccclass* vx3pl_declareclass(programctx* p, const char* name, u32 length) {
  vx3plcc* cc = vx3pl_cc(p);
  if (cc == nullptr) return nullptr;
  if (!validname(name, length)) {
    cc_failtext(p, "a class needs a name");
    return nullptr;
  }
  u32 n = vx3pl_internname(p, name, length, true);
  // The name number can't show a failure, since 0 is a valid one; only cc->failed tells.
  if (cc->failed) return nullptr;
  if (cc->classcount >= 0xFFFF) {
    cc_failtext(p, "too many classes");
    return nullptr;
  }
  if (!grow(p, reinterpret_cast<void**>(&cc->classes), &cc->classcapacity, cc->classcount + 1, sizeof(void*)))
    return nullptr;
  ccclass* c = static_cast<ccclass*>(pool_alloczero(&p->pool, sizeof(ccclass)));
  if (c == nullptr) {
    cc_failtext(p, "out of memory");
    return nullptr;
  }
  c->name = n;
  c->number = cc->classcount;
  c->next = -1;
  cc->classes[cc->classcount] = c;
  // The record is complete and in the table, with next at -1, before it is linked, because a later
  // walk of the chain reads its next field. The other declarations keep the same order.
  CC_LINK(cc, cc->nameinfo[n].klass, cc->classes, cc->classcount);
  cc->classcount++;
  cc->nextclass = c->number + 1;
  return c;
}

// Returns the position of a member in its class, or -1. Members are stored as pairs of name number
// and kind, so member i has its name at 2 * i and its kind at 2 * i + 1. A name that was never
// interned can't be a member, which saves the walk.
i32 vx3pl_findfield(programctx* p, u32 klass, const char* name, u32 length) {
  ccclass* c = cc_class(p, klass);
  i32 n = c != nullptr ? cc_findname(p, name, length) : -1;
  if (n < 0) return -1;
  for (u32 i = 0; i < c->membercount; i++)
    if (c->members[2 * i] == static_cast<u32>(n)) return static_cast<i32>(i);
  return -1;
}

// ---- variables ------------------------------------------------------------------

u32* cc_word0(programctx* p) {
  vx3plcc* cc = p->cc;
  if (cc != nullptr && cc->redirected) return cc->savedcount > 0 ? cc->savedcode : nullptr;
  return p->codecount > 0 ? p->code : nullptr;
}

// Makes room for one more variable. varcapacity is what the program reserves and rises by 16;
// varalloc is what the table really has and may be ahead. When 48 are needed and 32 are allocated,
// grow takes 64, and the next step to 64 needs no allocation.
bool cc_growvars(programctx* p) {
  vx3plcc* cc = p->cc;
  if (cc->varcount < cc->varcapacity) return true;
  // OP_VARMEM takes a signed 16-bit count in steps of 16.
  if (cc->varcapacity + 16 > CC_MAXVARS) {
    cc_failtext(p, "too many variables");
    return false;
  }
  if (!grow(p, reinterpret_cast<void**>(&cc->vars), &cc->varalloc, cc->varcapacity + 16, sizeof(ccvar))) return false;
  cc->varcapacity += 16;
  // Word 0 reserves the variables; it is rewritten only while it is OP_VARMEM,
  // so that a real instruction there is never overwritten.
  u32* w0 = cc_word0(p);
  if (w0 != nullptr && vmop_op(*w0) == OP_VARMEM) *w0 = cc_word(OP_VARMEM, static_cast<i32>(cc->varcapacity));
  return true;
}

// Adds a variable to the current scope without looking for an existing one; vx3pl_declarevar does
// that first. p->cc must exist and name must be an interned number.
bool cc_newvar(programctx* p, u32 name, u32 type, u32* number) {
  vx3plcc* cc = p->cc;
  if (cc->failed || !cc_growvars(p)) return false;
  u32 slot = cc->varcount++;
  cc->vars[slot] = ccvar{cc->scope, name, type, 0, -1};
  // The chain is walked here by hand because vars holds the records themselves and not pointers,
  // which CC_LINK expects. For the same reason a pointer to a ccvar is good only until the table
  // next grows.
  i32* at = &cc->nameinfo[name].var;
  while (*at >= 0) at = &cc->vars[*at].next;
  *at = static_cast<i32>(slot);
  *number = slot;
  return true;
}

// Looks in scope s alone, with no fallback to other scopes, and returns the slot or -1.
i32 cc_varinscope(programctx* p, u32 name, u32 s) {
  vx3plcc* cc = p->cc;
  if (cc == nullptr || name >= cc->namecount) return -1;
  for (i32 v = cc->nameinfo[name].var; v >= 0; v = cc->vars[v].next)
    if (cc->vars[v].scope == s) return v;
  return -1;
}

u32 cc_newscope(programctx* p) { return p->cc->nextscope++; }

// Gives the number of the variable under this name, creating it only if resolution finds none.
// Declaring a visible variable again, even one from an outer scope, therefore yields the existing
// one. A name that resolves to something other than a variable still gets a new variable.
bool vx3pl_declarevar(programctx* p, const char* name, u32 length, u32* number) {
  vx3plcc* cc = vx3pl_cc(p);
  if (cc == nullptr || cc->failed) return false;
  u32 index = 0;
  if (vx3pl_resolvename(p, name, length, &index) == VX3PL_VAR) {
    *number = index;
    return true;
  }
  // Resolution can fail by itself, for example when the qualified name is too long. That must not
  // be mistaken for a name that is merely unknown.
  if (cc->failed) return false;
  if (!validname(name, length)) {
    char shown[64];
    str_copyn(shown, name, length < 63 ? length : 63);
    cc_diagf(p, "name?? %s\n", static_cast<const char*>(shown));
    return false;
  }
  u32 n = vx3pl_internname(p, name, length, true);
  return !cc->failed && cc_newvar(p, n, CCVAR_PLAIN, number);
}

namespace {

// The name before the first [ and the dimensions of an int or var item.
struct arrayitem {
  const char* name;
  u32 namelength;
  u32 levels;
  u32 size[8];
};

// Splits an item such as "a[10]" into the name "a", one level and size 10. Brackets without
// leading digits, as in "a[]" or "a[n]", give size 0. Returns false after a diagnostic when the
// part before the first bracket is not a name.
bool parseitem(programctx* p, const char* item, u32 length, arrayitem* a) {
  cc_trim(&item, &length);
  *a = arrayitem{item, length, 0, {}};
  for (u32 i = 0; i < length; i++) {
    if (item[i] != '[') continue;
    if (a->levels == 0) a->namelength = i;
    u32 k = i + 1;
    while (k < length && item[k] != ']') k++;
    u32 v = 0;
    for (u32 d = i + 1; d < k && vx3pl_isdigit(p, item[d]); d++) {
      v = v * 10 + static_cast<u32>(item[d] - '0');
      // The clamp keeps long digit strings from wrapping: 0xFFFFFF * 10 + 9 still fits in 32 bits.
      // The clamped value remains above 65535, so the array limit of the callers still rejects it.
      if (v > 0xFFFFFF) v = 0xFFFFFF;
    }
    // Levels beyond the eighth are counted but their sizes are not stored, so the callers see the
    // true number of dimensions without a write past the array.
    if (a->levels < 8) a->size[a->levels] = v;
    a->levels++;
    // Continues after the closing bracket, so a bracket inside an index doesn't count as a further
    // dimension.
    i = k;
  }
  if (!validname(a->name, a->namelength)) {
    char shown[64];
    str_copyn(shown, item, length < 63 ? length : 63);
    cc_diagf(p, "name?? %s\n", static_cast<const char*>(shown));
    return false;
  }
  return true;
}

}  // namespace

u32 vx3pl_declarearray(programctx* p, const char* item, u32 length) {
  arrayitem a;
  u32 v = 0;
  if (vx3pl_cc(p) == nullptr || !parseitem(p, item, length, &a)) return 0;
  if (a.levels == 2) {
    char shown[CC_MAXNAME + 1];
    str_copyn(shown, a.name, a.namelength < CC_MAXNAME ? a.namelength : CC_MAXNAME);
    cc_fail(p, "two-dimensional int arrays are not supported: %s", static_cast<const char*>(shown));
    return 0;
  }
  if (a.levels == 1 && a.size[0] > 0xFFFF) {
    cc_failtext(p, "array size over 65535");
    return 0;
  }
  // Dimensions and size are checked before the variable is declared, so an item refused for them
  // leaves no variable behind.
  if (!vx3pl_declarevar(p, a.name, a.namelength, &v)) return 0;
  if (a.levels > 2) {
    cc_diagf(p, "arrlevels %d\n", static_cast<i32>(a.levels));
    return v;
  }
  if (a.levels == 1) {
    // The variable becomes an array through its type and through two emitted words: OP_INTARRAY
    // with the variable as operand, then the element count.
    p->cc->vars[v].type = CCVAR_ARRAY;
    vx3pl_emit(p, cc_word(OP_INTARRAY, static_cast<i32>(v)));
    vx3pl_emit(p, a.size[0]);
  }
  return v;
}

void vx3pl_declarevararray(programctx* p, const char* item, u32 length) {
  arrayitem a;
  u32 v = 0;
  if (vx3pl_cc(p) == nullptr || !parseitem(p, item, length, &a)) return;
  if (a.levels == 1 && a.size[0] > 0xFFFF) {
    cc_failtext(p, "array size over 65535");
    return;
  }
  if (!vx3pl_declarevar(p, a.name, a.namelength, &v)) return;
  if (a.levels > 1) {
    cc_diagf(p, "arrlevels varvar %d\n", static_cast<i32>(a.levels));
    return;
  }
  if (a.levels == 1) {
    p->cc->vars[v].type = CCVAR_VARARRAY;
    vx3pl_emit(p, cc_word(OP_VARARRAY, static_cast<i32>(v)));
    vx3pl_emit(p, a.size[0]);
  }
}

// ---- objects ------------------------------------------------------------------

void vx3pl_declarelist(programctx* p, const char* list, u32 length, u32 klass) {
  vx3plcc* cc = vx3pl_cc(p);
  ccclass* c = cc_class(p, klass);
  if (cc == nullptr || c == nullptr) return;
  const char* item = nullptr;
  u32 itemlength = 0;
  p->stmtstart = nullptr;
  for (bool more = vx3pl_setitems(p, list, length, &item, &itemlength); more && !cc->failed;
       more = vx3pl_nextitem(p, &item, &itemlength)) {
    arrayitem a;
    if (itemlength == 0 || !parseitem(p, item, itemlength, &a)) continue;
    if (a.levels > 1) {
      cc_failtext(p, "two-dimensional object arrays are not supported");
      return;
    }
    if (a.levels == 1 && a.size[0] > VM_MAXELEMENTS) {
      cc_failtext(p, "object array too large");
      return;
    }
    u32 n = vx3pl_internname(p, a.name, a.namelength, true);
    if (cc->failed) return;
    // Slot and member count each get 16 bits of one code word, so both must stay within 0xFFFF.
    if (cc->objectcount >= 0xFFFF || c->membercount > 0xFFFF) {
      cc_failtext(p, "too many objects");
      return;
    }
    if (!grow(p, reinterpret_cast<void**>(&cc->objects), &cc->objectcapacity, cc->objectcount + 1, sizeof(void*)))
      return;
    ccobject* o = static_cast<ccobject*>(pool_alloczero(&p->pool, sizeof(ccobject)));
    if (o == nullptr) {
      cc_failtext(p, "out of memory");
      return;
    }
    u32 slot = cc->objectcount++;
    *o = ccobject{n, cc->scope, klass, a.levels, {a.size[0], 0}, -1};
    cc->objects[slot] = o;
    CC_LINK(cc, cc->nameinfo[n].object, cc->objects, slot);
    cc->objectsplusone = cc->objectcount + 1;
    // For slot 3 in a class of 5 members the word is 0x00030005.
    u32 w1 = slot << 16 | c->membercount;
    if (a.levels == 0) {
      vx3pl_emit(p, cc_word(c->own ? OP_DECLOWN : OP_DECLOBJ, static_cast<i32>(klass)));
      vx3pl_emit(p, w1);
    } else {
      vx3pl_emit(p, cc_word(OP_DECLARR, static_cast<i32>(klass)));
      vx3pl_emit(p, w1);
      vx3pl_emit(p, a.size[0]);
    }
    // Array members need their type set in the new object, one OP_SETTYPE each, with the type in
    // the high half of the second word and the member index in the low half. These words come
    // after the declaration because they refer to the object it creates.
    for (u32 m = 0; m < c->membercount; m++) {
      u32 kind = c->members[2 * m + 1];
      if (kind != 1 && kind != CCMEMBER_BYTES) continue;
      vx3pl_emit(p, cc_word(OP_SETTYPE, static_cast<i32>(slot)));
      vx3pl_emit(p, (kind == 1 ? VMVAR_INTARRAY : VMVAR_BYTEARRAY) << 16 | m);
    }
  }
}

// Writes the method's position in the object's class to *method, and leaves *method alone when it
// returns false.
bool vx3pl_findmethod(programctx* p, u32 object, const char* name, u32 length, u32* method) {
  vx3plcc* cc = p->cc;
  if (cc == nullptr || object >= cc->objectcount) return false;
  ccclass* c = cc_class(p, cc->objects[object]->klass);
  i32 n = c != nullptr ? cc_findname(p, name, length) : -1;
  if (n < 0) return false;
  for (u32 i = 0; i < c->methodcount; i++) {
    if (c->methods[i] == static_cast<u32>(n)) {
      *method = i;
      return true;
    }
  }
  return false;
}

// Recognises an argument written as name=value and returns the member it names, or -1 for an
// ordinary argument. In "x=5" the name ends at i = 1 and x is looked up; "x==5" is refused as a
// comparison. *namelength is set only on success, and the value then starts one character after
// it.
i32 vx3pl_findparam(programctx* p, u32 object, const char* argument, u32 length, u32* namelength) {
  vx3plcc* cc = p->cc;
  if (cc == nullptr || object >= cc->objectcount) return -1;
  u32 i = 0;
  while (i < length && (vx3pl_isalpha(p, argument[i]) || vx3pl_isdigit(p, argument[i]) || argument[i] == '_')) i++;
  // name=value: a plain = after a non-empty name (== is a comparison).
  if (i == 0 || i >= length || argument[i] != '=' || (i + 1 < length && argument[i + 1] == '=')) return -1;
  i32 m = vx3pl_findfield(p, cc->objects[object]->klass, argument, i);
  if (m >= 0) *namelength = i;
  return m;
}

// ---- blocks, records, constant data, labels -----------------------------------------

ccblock* vx3pl_newblock(programctx* p) {
  vx3plcc* cc = vx3pl_cc(p);
  if (cc == nullptr || cc->failed) return nullptr;
  if (cc->blockcount >= 0x7FFF) {
    cc_failtext(p, "too many blocks");
    return nullptr;
  }
  if (!grow(p, reinterpret_cast<void**>(&cc->blocks), &cc->blockcapacity, cc->blockcount + 1, sizeof(void*)))
    return nullptr;
  ccblock* b = static_cast<ccblock*>(pool_alloczero(&p->pool, sizeof(ccblock)));
  if (b == nullptr) {
    cc_failtext(p, "out of memory");
    return nullptr;
  }
  b->next = -1;
  cc->blocks[cc->blockcount++] = b;
  return b;
}

// Enters a block under its (already interned) name for resolution.
void cc_nameblock(programctx* p, ccblock* b, u32 name) {
  vx3plcc* cc = p->cc;
  b->name = name;
  // The slot is taken from the count, so b must be the newest block: naming it after another
  // vx3pl_newblock would link the wrong slot.
  u32 slot = cc->blockcount - 1;
  CC_LINK(cc, cc->nameinfo[name].block, cc->blocks, slot);
}

ccrecord* vx3pl_newrecord(programctx* p) {
  vx3plcc* cc = vx3pl_cc(p);
  if (cc == nullptr || cc->failed) return nullptr;
  if (!grow(p, reinterpret_cast<void**>(&cc->records), &cc->recordcapacity, cc->recordcount + 1, sizeof(void*)))
    return nullptr;
  ccrecord* r = static_cast<ccrecord*>(pool_alloczero(&p->pool, sizeof(ccrecord)));
  if (r == nullptr) {
    cc_failtext(p, "out of memory");
    return nullptr;
  }
  r->next = -1;
  cc->records[cc->recordcount++] = r;
  return r;
}

void cc_namerecord(programctx* p, ccrecord* r, u32 name) {
  vx3plcc* cc = p->cc;
  r->name = name;
  u32 slot = cc->recordcount - 1;
  while (slot > 0 && cc->records[slot] != r) slot--;
  CC_LINK(cc, cc->nameinfo[name].record, cc->records, slot);
}

// The returned pointer leads into the consts table itself and not to pool memory, so it is valid
// only until the next call, which may move the table.
ccconst* vx3pl_newconstdata(programctx* p) {
  vx3plcc* cc = vx3pl_cc(p);
  if (cc == nullptr || cc->failed) return nullptr;
  if (!grow(p, reinterpret_cast<void**>(&cc->consts), &cc->constcapacity, cc->constcount + 1, sizeof(ccconst)))
    return nullptr;
  ccconst* k = &cc->consts[cc->constcount++];
  *k = ccconst{};
  // The two words of OP_CONSTARR that receive the data's position and length.
  k->pos = p->codecount - 1;
  vx3pl_emit(p, 0);
  vx3pl_emit(p, 0);
  return k;
}

bool cc_addlabel(programctx* p, u32 name, u32 pos) {
  vx3plcc* cc = p->cc;
  // An entry with name 0 counts as free and is used again before the table grows, so entries don't
  // stay in the order in which labels were added.
  for (u32 i = 0; i < cc->labelcount; i++) {
    if (cc->labels[i].name == 0) {
      cc->labels[i] = cclabel{name, pos};
      return true;
    }
  }
  if (!grow(p, reinterpret_cast<void**>(&cc->labels), &cc->labelcapacity, cc->labelcount + 1, sizeof(cclabel)))
    return false;
  cc->labels[cc->labelcount++] = cclabel{name, pos};
  return true;
}

// ---- code ------------------------------------------------------------------------

void vx3pl_emit(programctx* p, u32 word) {
  vx3plcc* cc = vx3pl_cc(p);
  if (cc == nullptr || cc->failed) return;
  if (p->codecount == p->codecapacity) {
    // The size limit is tested only when the array is full, so it takes effect at a step of the
    // doubling and not at each word.
    if (p->codecount >= CC_MAXCODE) {
      cc_failtext(p, "program too large");
      return;
    }
    u32 cap = p->codecapacity < 1024 ? 1024 : p->codecapacity * 2;
    void* t = p->code;
    if (!memory_growtable(p->mem, &t, p->codecapacity, cap, 4)) {
      cc_failtext(p, "out of memory");
      return;
    }
    p->code = static_cast<u32*>(t);
    p->codecapacity = cap;
  }
  p->code[p->codecount++] = word;
}

void vx3pl_emitwords(programctx* p, const u32* words, u32 count) {
  for (u32 i = 0; i < count; i++) vx3pl_emit(p, words[i]);
}

// Packs bytes into words with the first byte lowest and fills the last word with zeros. "ABCDE"
// becomes 0x44434241 and 0x00000045. No terminator is added, so 4 bytes give exactly one word.
void vx3pl_emitstring(programctx* p, const void* bytes, u32 length) {
  const u8* b = static_cast<const u8*>(bytes);
  for (u32 i = 0; i < length; i += 4) {
    u32 w = 0;
    for (u32 k = 0; k < 4 && i + k < length; k++) w |= static_cast<u32>(b[i + k]) << (8 * k);
    vx3pl_emit(p, w);
  }
}

// Turns an OP_PUSHTEXT at position into an instruction that stores the text directly in a target.
// The text must be the last thing emitted, because codecount is set to its new end. Any other
// opcode at position leaves the code as it is.
void vx3pl_storestring(programctx* p, u32 position, u32 opcode, u32 target, u32 targethigh) {
  vx3plcc* cc = vx3pl_cc(p);
  if (cc == nullptr || cc->failed || position >= p->codecount || vmop_op(p->code[position]) != OP_PUSHTEXT) return;
  u32 units = static_cast<u32>(vmop_a(p->code[position]));
  // The store is one word longer than the push: room first, then the text
  // moves up by one word (the regions overlap).
  vx3pl_emit(p, 0);
  vx3pl_emit(p, 0);
  vx3pl_emit(p, 0);
  if (cc->failed) return;
  // The text takes units 16-bit values and one more, rounded up to whole words. For 3 units that
  // is (6 + 5) / 4 = 2 words, for 1 unit 7 / 4 = 1.
  u32 words = (2 * units + 5) / 4;
  memmove(p->code + position + 2, p->code + position + 1, static_cast<size_t>(words) * 4);
  p->code[position] = cc_word(opcode, static_cast<i32>(units));
  p->code[position + 1] = targethigh << 16 | (target & 0xFFFF);
  // Sets the exact end again, which drops those of the three zero words that were not needed as
  // room.
  p->codecount = position + 2 + words;
}

// Replaces the pop just emitted by a more special one when the member's kind calls for it. It
// reads the last two words as an instruction and its object and member operand, so it has to run
// right after the pop is emitted. Only the opcode changes, so no position in the code moves.
void vx3pl_peephole(programctx* p) {
  vx3plcc* cc = p->cc;
  if (cc == nullptr || p->codecount < 2) return;
  u32* op = &p->code[p->codecount - 2];
  u32 om = p->code[p->codecount - 1];
  // The operand 0x00020005 means object 2, member 5. Both halves are checked against the tables
  // before they are used as indexes.
  u32 o = om >> 16, m = om & 0xFFFF;
  if (o >= cc->objectcount) return;
  ccclass* c = cc_class(p, cc->objects[o]->klass);
  if (c == nullptr || m >= c->membercount) return;
  u32 kind = c->members[2 * m + 1];
  if (vmop_op(*op) == OP_POPM && kind == CCMEMBER_SHORT2D) *op = cc_word(OP_POP2DM, vmop_a(*op));
  // Only an element's reference (OP_PUSHREF, which leaves nothing on the stack)
  // goes through the reference register; a value stays an OP_POPMIDX pop.
  if (vmop_op(*op) == OP_POPMIDX && kind == CCMEMBER_REF && cc->termref) *op = cc_word(OP_POPREF, vmop_a(*op));
}

// Sends the words emitted from here on into a scratch array, so that code can be produced without
// entering the program. There is one set of saved fields, so a second redirect would overwrite the
// real code pointer; it fails instead.
bool vx3pl_beginredirect(programctx* p) {
  vx3plcc* cc = vx3pl_cc(p);
  if (cc == nullptr || cc->failed) return false;
  if (cc->redirected) {
    cc_failtext(p, "nested scratch code");
    return false;
  }
  u32* scratch = static_cast<u32*>(memory_alloc(p->mem, 256 * 4));
  if (scratch == nullptr) {
    cc_failtext(p, "out of memory");
    return false;
  }
  cc->savedcode = p->code;
  cc->savedcount = p->codecount;
  cc->savedcapacity = p->codecapacity;
  cc->redirected = 1;
  p->code = scratch;
  p->codecount = 0;
  p->codecapacity = 256;
  return true;
}

// Discards the scratch words, so a caller that wants them must copy them before this call. It
// works after a failure too, which puts the real code back in every case.
void vx3pl_endredirect(programctx* p) {
  vx3plcc* cc = p->cc;
  if (cc == nullptr || !cc->redirected) return;
  memory_free(p->mem, p->code);
  p->code = cc->savedcode;
  p->codecount = cc->savedcount;
  p->codecapacity = cc->savedcapacity;
  cc->savedcode = nullptr;
  cc->redirected = 0;
}

// ---- small services ----------------------------------------------------------------

i32 vx3pl_parsenumber(const char* text, u32 length) {
  bool minus = length > 0 && text[0] == '-';
  if (minus) {
    text++;
    length--;
  }
  u32 v = 0;
  if (length > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    u32 n = 2;
    while (n < length && (vx3pl_isdigit(nullptr, text[n]) || ((text[n] | 0x20) >= 'a' && (text[n] | 0x20) <= 'f'))) n++;
    v = static_cast<u32>(vx3pl_parsehex(nullptr, text + 2, n - 2));
  } else {
    u32 n = 0;
    while (n < length && vx3pl_isdigit(nullptr, text[n])) n++;
    v = static_cast<u32>(vx3pl_parsedec(nullptr, text, n));
  }
  // Negation is done on the unsigned value, where it is defined for every v. Negating 0x80000000
  // as a signed number would overflow.
  return static_cast<i32>(minus ? 0u - v : v);
}

void vx3pl_dumpvars(programctx* p, strbuf* out) {
  vx3plcc* cc = p->cc;
  if (cc == nullptr) return;
  for (u32 i = 0; i < cc->varcount; i++)
    strbuf_printf_iis(out, "[%d] (scope=%d) %s\n", static_cast<i32>(cc_varnumber(cc, i)),
                      static_cast<i32>(cc->vars[i].scope), cc_name(p, cc->vars[i].name));
}

// Writes 16-bit text so that it stays readable in a plain output: printable ASCII as it is,
// everything else as hexadecimal in brackets. 0x0A becomes [0a] and 0x20AC becomes [20ac]. NULL
// writes nothing.
void vx3pl_wtextout(strbuf* out, const u16* text) {
  for (; text != nullptr && *text != 0; text++) {
    if (*text >= 0x20 && *text < 0x7F)
      strbuf_addchar(out, static_cast<char>(*text));
    else
      strbuf_printf_i(out, *text < 0x100 ? "[%02x]" : "[%x]", *text);
  }
}

void vx3pl_allocqualifiers(programctx* p) {
  // One pool block is divided into three buffers of 64 bytes, once for each context. If the
  // allocation fails the pointers stay NULL, which vx3pl_qualifyname tests after the call.
  if (p->qualifiers[0] != nullptr) return;
  char* q = static_cast<char*>(pool_alloczero(&p->pool, 3 * 64));
  if (q == nullptr) return;
  p->qualifiers[0] = q;
  p->qualifiers[1] = q + 64;
  p->qualifiers[2] = q + 128;
}

// ---- resolution ---------------------------------------------------------------------

namespace {

// Takes the first record of the wanted kind in the name's chain. With anyscope set the scope
// argument has no effect.
i32 findrecord(vx3plcc* cc, i32 head, u32 kind, bool anyscope, u32 scope) {
  for (i32 r = head; r >= 0; r = cc->records[r]->next)
    if (cc->records[r]->kind == kind && (anyscope || cc->records[r]->scope == scope)) return r;
  return -1;
}

i32 findvar(vx3plcc* cc, i32 head, u32 scope) {
  for (i32 v = head; v >= 0; v = cc->vars[v].next)
    if (cc->vars[v].scope == scope) return v;
  return -1;
}

i32 findobject(vx3plcc* cc, i32 head, u32 scope) {
  for (i32 o = head; o >= 0; o = cc->objects[o]->next)
    if (cc->objects[o]->scope == scope) return o;
  return -1;
}

// Blocks of other kinds may carry a name as well; they are passed over because only programs and
// functions can be resolved by name.
i32 findblock(vx3plcc* cc, i32 head) {
  for (i32 b = head; b >= 0; b = cc->blocks[b]->next)
    if (cc->blocks[b]->kind == CCBLOCK_PROGRAM || cc->blocks[b]->kind == CCBLOCK_FUNCTION) return b;
  return -1;
}

i32 findmethod0(programctx* p, u32 name) {
  ccclass* c = cc_class(p, 0);
  if (c == nullptr) return -1;
  for (u32 i = 0; i < c->methodcount; i++)
    if (c->methods[i] == name) return static_cast<i32>(i);
  return -1;
}

u32 found(u32 kind, i32 slot, u32* index) {
  *index = static_cast<u32>(slot);
  return kind;
}

// Objects, class-0 methods and blocks: the end of both orders.
u32 resolvetail(programctx* p, u32 name, u32* index) {
  vx3plcc* cc = p->cc;
  const ccname& ni = cc->nameinfo[name];
  i32 s;
  if ((s = findobject(cc, ni.object, cc->scope)) >= 0) return found(VX3PL_OBJECT, s, index);
  // Objects of scope 0 are visible from every scope, even when cc->hidden is set; that flag
  // affects only instances and variables of scope 0.
  if (cc->scope != 0 && (s = findobject(cc, ni.object, 0)) >= 0) return found(VX3PL_OBJECT, s, index);
  if ((s = findmethod0(p, name)) >= 0) return found(VX3PL_METHOD0, s, index);
  if ((s = findblock(cc, ni.block)) >= 0)
    return found(cc->blocks[s]->isfunction ? VX3PL_FUNCTION : VX3PL_PROGRAM, s, index);
  return VX3PL_UNKNOWN;
}

// The order for a name found with its qualifier. Script classes, instances and methods come before
// the variables of the current scope, the reverse of resolveplain, and the enclosing scope is not
// searched. Moving a line here changes what existing scripts mean.
u32 resolvequalified(programctx* p, u32 name, u32* index) {
  vx3plcc* cc = p->cc;
  const ccname& ni = cc->nameinfo[name];
  i32 s;
  if (ni.klass >= 0) return found(VX3PL_CLASS, ni.klass, index);
  if ((s = findrecord(cc, ni.record, CCREC_SUBROUTINE, true, 0)) >= 0) return found(VX3PL_SUBROUTINE, s, index);
  if ((s = findrecord(cc, ni.record, CCREC_CLASS, true, 0)) >= 0) return found(VX3PL_SCRIPTCLASS, s, index);
  if (!cc->hidden && (s = findrecord(cc, ni.record, CCREC_INSTANCE, true, 0)) >= 0)
    return found(VX3PL_INSTANCE, s, index);
  if ((s = findrecord(cc, ni.record, CCREC_METHOD, false, cc->scope)) >= 0) return found(VX3PL_INSTMETHOD, s, index);
  if ((s = findvar(cc, ni.var, cc->scope)) >= 0) return found(VX3PL_VAR, s, index);
  if (!cc->hidden && cc->scope != 0 && (s = findvar(cc, ni.var, 0)) >= 0) return found(VX3PL_VAR, s, index);
  return resolvetail(p, name, index);
}

// The order for a name as written. A variable of the current scope hides script classes, instances
// and methods of the same name; after those come the enclosing scope and then scope 0. Classes and
// subroutines come before any variable.
u32 resolveplain(programctx* p, u32 name, u32* index) {
  vx3plcc* cc = p->cc;
  const ccname& ni = cc->nameinfo[name];
  i32 s;
  if (ni.klass >= 0) return found(VX3PL_CLASS, ni.klass, index);
  if ((s = findrecord(cc, ni.record, CCREC_SUBROUTINE, true, 0)) >= 0) return found(VX3PL_SUBROUTINE, s, index);
  if ((s = findvar(cc, ni.var, cc->scope)) >= 0) return found(VX3PL_VAR, s, index);
  if ((s = findrecord(cc, ni.record, CCREC_CLASS, true, 0)) >= 0) return found(VX3PL_SCRIPTCLASS, s, index);
  if (!cc->hidden && (s = findrecord(cc, ni.record, CCREC_INSTANCE, true, 0)) >= 0)
    return found(VX3PL_INSTANCE, s, index);
  if ((s = findrecord(cc, ni.record, CCREC_METHOD, false, cc->scope)) >= 0) return found(VX3PL_INSTMETHOD, s, index);
  if (cc->enclosing != cc->scope && cc->enclosing != 0 && (s = findvar(cc, ni.var, cc->enclosing)) >= 0)
    return found(VX3PL_VAR, s, index);
  if (!cc->hidden && cc->scope != 0 && (s = findvar(cc, ni.var, 0)) >= 0) return found(VX3PL_VAR, s, index);
  return resolvetail(p, name, index);
}

}  // namespace

// Decides what a name stands for: returns its kind and puts the slot in *index, which is 0 when
// the name is unknown. The qualified form is tried first, and only if that gives nothing the name
// as written. No name is added to the tables here.
u32 vx3pl_resolvename(programctx* p, const char* name, u32 length, u32* index) {
  vx3plcc* cc = vx3pl_cc(p);
  *index = 0;
  if (cc == nullptr) return VX3PL_UNKNOWN;
  // Built-in value functions are compared before anything else, so no declaration can take over
  // their names. The first character and the length rule out nearly all entries before the full
  // comparison.
  for (i32 n = 1; n < VMVAL_COUNT; n++) {
    const char* f = vmval_table[n].name;
    if (f != nullptr && f[0] == name[0] && str_len(f) == length && str_equaltoken(f, name, static_cast<i32>(length)))
      return found(VX3PL_VALUEFN, n, index);
  }
  u32 kind = VX3PL_UNKNOWN;
  if (p->qualifiers[0] != nullptr && p->qualifiers[0][0] != 0) {
    const char* q = vx3pl_qualifyname(p, name, length);
    if (q == nullptr) return VX3PL_UNKNOWN;
    i32 n = cc_findname(p, q, str_len(q));
    if (n >= 0) kind = resolvequalified(p, static_cast<u32>(n), index);
    if (kind != VX3PL_UNKNOWN) {
      // The search yields a slot of the vars table, while callers expect the variable's number, so
      // it is converted by cc_varnumber on both paths.
      if (kind == VX3PL_VAR) *index = cc_varnumber(cc, *index);
      return kind;
    }
  }
  i32 n = cc_findname(p, name, length);
  if (n >= 0) kind = resolveplain(p, static_cast<u32>(n), index);
  if (kind == VX3PL_VAR) *index = cc_varnumber(cc, *index);
  return kind;
}

// Notes that code from the current position on belongs to origin. The vector holds pairs of
// position and origin with rising positions. Scratch code is left out, since its positions are not
// those of the program.
void cc_markcode(programctx* p, u32 origin) {
  vx3plcc* cc = p->cc;
  if (cc == nullptr || cc->failed || cc->redirected) return;
  ccvec& v = cc->codeorigins;
  u32 at = p->codecount;
  while (v.n >= 2 && v.v[v.n - 2] >= at) v.n -= 2;
  if (v.n >= 2 && v.v[v.n - 1] == origin) return;
  if (ccvec_push(p, &v, at)) ccvec_push(p, &v, origin);
}

// Gives the origin of a code word, or 0 if no mark covers it; cc_originfile and cc_originline turn
// it into a place in the source.
u32 cc_codeorigin(const vx3plcc* cc, u32 word) {
  if (cc == nullptr || cc->codeorigins.n < 2) return 0;
  const ccvec& v = cc->codeorigins;
  // The last pair at or before the word.
  u32 lo = 0, hi = v.n / 2;
  while (lo < hi) {
    u32 mid = (lo + hi) / 2;
    if (v.v[2 * mid] <= word)
      lo = mid + 1;
    else
      hi = mid;
  }
  // lo is now the number of pairs that start at or before word, so the wanted pair is lo - 1. With
  // pairs (0,1) and (10,2), word 9 ends with lo = 1 and origin 1, word 10 with lo = 2 and origin
  // 2.
  return lo == 0 ? 0 : v.v[2 * (lo - 1) + 1];
}
