// pp: includes, definitions and the character machine.
#include "script/compiler/pp.h"

#include <string.h>

#include "runtime/linereader.h"
#include "runtime/memory.h"
#include "runtime/str.h"
#include "runtime/strbuf.h"
#include "script/compiler/compiler.h"
#include "storage/fileutil.h"

namespace {

// Output of a pass: the text, and the origin of every line begun in it.
struct ppout {
  programctx* p;
  strbuf* sb;
  ccvec* origins;  // NULL: not kept
  u32 origin;      // of the input being read
  bool linestart;
};

bool room(ppout& o, u32 n) {
  if (static_cast<i64>(o.sb->len) + n + 16 < o.sb->cap) return true;
  u32 more = n > static_cast<u32>(o.sb->len) ? n : static_cast<u32>(o.sb->len);
  if (strbuf_reserve(o.sb, more + 4096)) return true;
  cc_failtext(o.p, "out of memory");
  return false;
}

// Characters go in one at a time; the NUL after them is written by the
// pass's end (finish).
inline void put(ppout& o, char c) {
  if (o.sb->len + 16 >= o.sb->cap && !room(o, 1)) return;
  if (o.linestart && o.origins != nullptr && !ccvec_push(o.p, o.origins, o.origin)) return;
  o.linestart = c == '\n';
  o.sb->buf[o.sb->len++] = c;
}

void putn(ppout& o, const char* s, u32 n) {
  if (n == 0 || !room(o, n)) return;
  if (o.linestart && o.origins != nullptr && !ccvec_push(o.p, o.origins, o.origin)) return;
  // An origin is kept for every line begun inside the run too.
  for (u32 i = 0; i + 1 < n; i++)
    if (s[i] == '\n' && o.origins != nullptr && !ccvec_push(o.p, o.origins, o.origin)) return;
  memcpy(o.sb->buf + o.sb->len, s, n);
  o.sb->len += static_cast<i32>(n);
  o.linestart = s[n - 1] == '\n';
}

void puts(ppout& o, const char* s) { putn(o, s, str_len(s)); }

void finish(ppout& o) {
  if (o.sb->buf != nullptr) o.sb->buf[o.sb->len] = 0;
}

bool endslf(const ppout& o) { return o.sb->len > 0 && o.sb->buf[o.sb->len - 1] == '\n'; }

bool failed(const ppout& o) { return cc_failed(o.p); }

// Calls fn(start, length, index) for every line of text (LF, CR LF or CR),
// empty lines included; false when fn stops.
template <typename F>
bool eachline(const char* text, F fn) {
  linereader lr;
  linereader_init(&lr);
  linereader_settext(&lr, text);
  u32 index = 0;
  // The reader steps over one line break before each line, so a text that
  // starts with one has an empty first line of its own.
  if (text[0] == '\n' || text[0] == '\r') {
    if (!fn(text, 0u, index++)) return false;
  }
  const char* start = nullptr;
  u32 len = 0;
  while (linereader_nextline(&lr, &start, &len) != 0)
    if (!fn(start, len, index++)) return false;
  return true;
}

// Whether a block comment is open at the end of the line, given whether one
// was open at its start; strings, character constants and // comments as C
// reads them.
bool commentopen(const char* s, u32 n, bool open) {
  char quote = 0;
  for (u32 i = 0; i < n; i++) {
    char c = s[i];
    if (open) {
      if (c == '*' && i + 1 < n && s[i + 1] == '/') {
        open = false;
        i++;
      }
    } else if (quote != 0) {
      if (c == '\\')
        i++;
      else if (c == quote)
        quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '/' && i + 1 < n && s[i + 1] == '/') {
      return false;
    } else if (c == '/' && i + 1 < n && s[i + 1] == '*') {
      open = true;
      i++;
    }
  }
  return open;
}

// A comment open at the end of a file takes the rest of it along: said with
// the line it began on (an error in strict mode).
void opencomment(programctx* p, u32 origin) {
  p->cc->origin = origin;
  cc_diag(p, "comment not closed: the rest of its file is not compiled\n");
}

// Blanks and comments from i on, as C reads them in a directive's line:
// where the next token begins, n when none (a // comment, or a block
// comment that runs past the line's end: open).
u32 skipspace(const char* s, u32 i, u32 n, bool* open) {
  *open = false;
  for (;;) {
    while (i < n && static_cast<u8>(s[i]) <= 32) i++;
    if (i + 1 >= n || s[i] != '/' || (s[i + 1] != '/' && s[i + 1] != '*')) return i;
    if (s[i + 1] == '/') return n;
    u32 e = i + 2;
    while (e + 1 < n && !(s[e] == '*' && s[e + 1] == '/')) e++;
    if (e + 1 >= n) {
      *open = true;
      return n;
    }
    i = e + 2;
  }
}

bool namechar(u8 c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// A directive is one only where C takes it: its # first on its line outside
// a comment, the word after it not going on as a name. Comments are blanks
// before the #, between it and the word, and a comment open at the line's
// start (commented) may end before the #. Then where the word ends, else
// NULL: a directive commented out or written behind a statement neither acts
// nor takes the line.
const char* directive(const char* s, u32 n, const char* word, bool commented) {
  u32 i = 0;
  if (commented) {
    while (i + 1 < n && !(s[i] == '*' && s[i + 1] == '/')) i++;
    if (i + 1 >= n) return nullptr;
    i += 2;
  }
  bool open = false;
  i = skipspace(s, i, n, &open);
  if (i >= n || s[i] != '#') return nullptr;
  i = skipspace(s, i + 1, n, &open);
  u32 m = str_len(word) - 1;
  if (n - i < m || memcmp(s + i, word + 1, m) != 0) return nullptr;
  if (i + m < n && namechar(static_cast<u8>(s[i + m]))) return nullptr;
  return s + i + m;
}

// ---- includes ------------------------------------------------------------------

// The folder of a text: relative include names are looked up in it.
struct folder {
  const char* path;  // NULL: none
  u32 length;
};

bool includetext(ppout& o, const char* text, u32 file, u32 splitline, u32 depth, folder dir);

u32 readfile(void*, memory* m, const char* path, char** text, u32* length) {
  *text = file_loadlen(m, path, length);
  if (*text != nullptr) return VX3PL_READ_OK;
  if (!file_exists(path)) return VX3PL_READ_MISSING;
  // An empty file has no text.
  return file_size(path) > 0 ? VX3PL_READ_NOMEMORY : VX3PL_READ_OK;
}

// The file an include line names, expanded in its place. A missing one is
// an error in strict mode; otherwise its line goes on in its place, so that
// the statement compiler says it was lost where it stood (the loop around
// it goes too).
bool includefile(ppout& o, const char* name, u32 n, u32 depth, folder dir) {
  programctx* p = o.p;
  vx3plcc* cc = p->cc;
  if (depth >= CC_MAXINCLUDES) {
    cc_fail(p, "includes nested deeper than %d", static_cast<i32>(CC_MAXINCLUDES));
    return false;
  }
  char path[1024];
  u32 at = 0;
  bool relative = n == 0 || name[0] != '/';
  if (relative && dir.path != nullptr && dir.length > 0) {
    if (dir.length + 1 >= sizeof(path)) {
      cc_failtext(p, "include name too long");
      return false;
    }
    memcpy(path, dir.path, dir.length);
    at = dir.length;
    if (path[at - 1] != '/') path[at++] = '/';
  }
  if (at + n >= sizeof(path)) {
    cc_failtext(p, "include name too long");
    return false;
  }
  memcpy(path + at, name, n);
  path[at + n] = 0;
  char* body = nullptr;
  u32 len = 0;
  u32 got = VX3PL_READ_MISSING;
  // A text without a folder has nowhere to look a relative name up.
  if (!relative || dir.path != nullptr)
    got = (cc->reader != nullptr ? cc->reader : readfile)(cc->readeruser, p->mem, path, &body, &len);
  if (got == VX3PL_READ_NOMEMORY) {
    cc_failtext(p, "out of memory");
    return false;
  }
  if (got == VX3PL_READ_MISSING) {
    if (cc->strict) {
      cc_fail(p, "include file not found: %s", static_cast<const char*>(path));
      return false;
    }
    // The statement compiler tells this line from an #include it was given
    // otherwise by its origin.
    if (!ccvec_push(p, &cc->missingincludes, o.origin)) return false;
    puts(o, "#include \"");
    puts(o, path);
    puts(o, "\"\n");
    return !failed(o);
  }
  if (body == nullptr) return true;
  // Its name for the lines that name its lines, and its folder, in which
  // its own includes are looked up.
  char* kept = pool_strdup(&p->pool, path);
  if (kept == nullptr) {
    memory_tfree(p->mem, body);
    cc_failtext(p, "out of memory");
    return false;
  }
  u32 file = cc_addfile(p, kept);
  if (file == CC_NOFILE) {
    memory_tfree(p->mem, body);
    return false;
  }
  const char* slash = strrchr(kept, '/');
  folder own{kept, slash == nullptr ? 0 : slash == kept ? 1 : static_cast<u32>(slash - kept)};
  u32 saved = o.origin;
  cc->includedepth = depth + 1;
  bool ok = includetext(o, body, file, CC_NOFILE, depth + 1, own);
  o.origin = saved;
  memory_tfree(p->mem, body);
  return ok;
}

folder textfolder(programctx* p) {
  const char* dir = p->cc->includedir;
  return folder{dir, dir != nullptr ? str_len(dir) : 0};
}

bool includetext(ppout& o, const char* text, u32 file, u32 splitline, u32 depth, folder dir) {
  bool incomment = false;
  u32 opened = 0;  // the origin of the line the open comment began on
  bool ok = eachline(text, [&](const char* s, u32 n, u32 index) {
    u32 f = file, line = index + 1;
    if (index >= splitline) {
      f = file + 1;
      line = index - splitline + 1;
    }
    o.origin = cc_lineorigin(o.p, f, line);
    o.p->cc->origin = o.origin;
    if (failed(o)) return false;
    bool commented = incomment;
    incomment = commentopen(s, n, incomment);
    if (incomment && !commented) opened = o.origin;
    const char* inc = directive(s, n, "#include", commented);
    if (inc != nullptr) {
      const char* end = s + n;
      const char* q1 = static_cast<const char*>(memchr(inc, '"', static_cast<u32>(end - inc)));
      const char* q2 =
          q1 != nullptr ? static_cast<const char*>(memchr(q1 + 1, '"', static_cast<u32>(end - q1 - 1))) : nullptr;
      if (q2 != nullptr) {
        // The comment it follows ends before it, one it opens goes on
        // after it: the passes after this one see both.
        if (commented) puts(o, "*/\n");
        if (!includefile(o, q1 + 1, static_cast<u32>(q2 - q1 - 1), depth, dir)) return false;
        if (incomment) puts(o, "/*\n");
        return !failed(o);
      }
    }
    putn(o, s, n);
    put(o, '\n');
    return !failed(o);
  });
  // A comment ends with its file, as in C, never in the file that included
  // it: the character machine reports the one the text itself leaves open.
  if (ok && depth > 0 && incomment) {
    opencomment(o.p, opened);
    puts(o, "*/\n");
  }
  return ok && !failed(o);
}

// ---- definitions ----------------------------------------------------------------

struct defentry {
  const char* name;
  const char* value;
  u32 namelength;
  u32 valuelength;
  bool active;  // its value is being replaced: it does not name itself
};

// A text being replaced: the line (DEF_LINE) or the value of a definition.
enum : u32 { DEF_LINE = 0xFFFFFFFFu };
struct defframe {
  const char* text;
  u32 length;
  u32 at;
  u32 def;
};

// The definitions in force, by first character and longest name first, so
// that a name is never replaced inside a longer one: defs[first[c]] up to
// defs[first[c + 1]] begin with c. Room for a frame per definition and one
// for the line: a definition is replaced at most once at a time.
struct deftable {
  pool pl;
  defentry* defs;
  defframe* frames;
  u32 count;
  u32 capacity;
  u32 first[257];
};

// A piece of a definition's value as C takes it: the rest of its line, each
// comment one blank (// ends the line; strings and character constants are
// no comments), appended to value. A comment the line leaves open goes on
// over the lines after it (open).
bool definition(programctx* p, const char* s, u32 n, strbuf* value, bool* open) {
  char quote = 0;
  *open = false;
  u32 from = 0;
  for (u32 i = 0; i < n; i++) {
    char c = s[i];
    if (quote != 0) {
      if (c == '\\' && i + 1 < n)
        i++;
      else if (c == quote)
        quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '/' && i + 1 < n && s[i + 1] == '/') {
      n = i;
      break;
    } else if (c == '/' && i + 1 < n && s[i + 1] == '*') {
      if (!cc_add(p, value, s + from, i - from) || !cc_add(p, value, " ", 1)) return false;
      u32 e = i + 2;
      while (e + 1 < n && !(s[e] == '*' && s[e + 1] == '/')) e++;
      if (e + 1 >= n) {
        *open = true;
        return true;
      }
      i = e + 1;
      from = i + 1;
    }
  }
  return cc_add(p, value, s + from, n - from);
}

i32 finddef(const deftable& d, const char* name, u32 nn) {
  if (nn == 0) return -1;
  u8 c = static_cast<u8>(name[0]);
  for (u32 k = d.first[c]; k < d.first[c + 1]; k++)
    if (d.defs[k].namelength == nn && memcmp(d.defs[k].name, name, nn) == 0) return static_cast<i32>(k);
  return -1;
}

// n characters and a NUL in the table's pool.
char* poolcopy(programctx* p, deftable& d, const char* s, u32 n) {
  char* t = static_cast<char*>(pool_alloc(&d.pl, n + 1));
  if (t == nullptr) {
    cc_failtext(p, "out of memory");
    return nullptr;
  }
  memcpy(t, s, n);
  t[n] = 0;
  return t;
}

// A definition, or a new value for one: in force from its line on.
bool adddef(programctx* p, deftable& d, const char* name, u32 nn, const char* value, u32 vn) {
  cc_trim(&value, &vn);
  if (nn == 0) return true;
  char* v = poolcopy(p, d, value, vn);
  if (v == nullptr) return false;
  i32 known = finddef(d, name, nn);
  if (known >= 0) {
    d.defs[known].value = v;
    d.defs[known].valuelength = vn;
    return true;
  }
  if (d.count == d.capacity) {
    u32 cap = d.capacity < 128 ? 128 : d.capacity * 2;
    defentry* defs = static_cast<defentry*>(pool_alloc(&d.pl, cap * sizeof(defentry)));
    defframe* frames =
        defs != nullptr ? static_cast<defframe*>(pool_alloc(&d.pl, (cap + 1) * sizeof(defframe))) : nullptr;
    if (frames == nullptr) {
      cc_failtext(p, "out of memory");
      return false;
    }
    if (d.count > 0) memcpy(defs, d.defs, d.count * sizeof(defentry));
    d.defs = defs;
    d.frames = frames;
    d.capacity = cap;
  }
  char* n = poolcopy(p, d, name, nn);
  if (n == nullptr) return false;
  u8 c = static_cast<u8>(name[0]);
  u32 at = d.first[c];
  while (at < d.first[c + 1] && d.defs[at].namelength >= nn) at++;
  memmove(d.defs + at + 1, d.defs + at, (d.count - at) * sizeof(defentry));
  d.defs[at] = defentry{n, v, nn, vn, false};
  d.count++;
  for (u32 k = c + 1u; k <= 256; k++) d.first[k]++;
  return true;
}

// #undef NAME forgets NAME; #undef alone forgets every definition.
void undef(deftable& d, const char* name, u32 nn) {
  if (nn == 0) {
    d.count = 0;
    memset(d.first, 0, sizeof(d.first));
    return;
  }
  i32 k = finddef(d, name, nn);
  if (k < 0) return;
  u32 at = static_cast<u32>(k);
  memmove(d.defs + at, d.defs + at + 1, (d.count - at - 1) * sizeof(defentry));
  d.count--;
  for (u32 c = static_cast<u8>(name[0]) + 1u; c <= 256; c++) d.first[c]--;
}

// The line with every defined name replaced by its value, wherever the name
// stands (inside words and strings too), and the names in a value replaced
// in turn as C does: when it is used, whatever the order of definition,
// never a definition inside its own value. False (and the error set) when
// the result would pass the line limit, or the replacements their bound:
// values that each name the next twice would cost 2^n replacements, even
// where they come to nothing.
bool expand(programctx* p, deftable& d, const char* s, u32 n, char* out, u32* outlength) {
  u32 len = 0, top = 0, replaced = 0, limit = 0;
  const char* why = nullptr;
  d.frames[top++] = defframe{s, n, 0, DEF_LINE};
  while (top > 0 && why == nullptr) {
    defframe& f = d.frames[top - 1];
    if (f.at == f.length) {
      if (f.def != DEF_LINE) d.defs[f.def].active = false;
      top--;
      continue;
    }
    const char* t = f.text + f.at;
    u32 rest = f.length - f.at;
    u8 c = static_cast<u8>(*t);
    u32 k = d.first[c];
    for (; k < d.first[c + 1]; k++) {
      const defentry& e = d.defs[k];
      if (!e.active && e.namelength <= rest && memcmp(e.name, t, e.namelength) == 0) break;
    }
    if (k < d.first[c + 1]) {
      if (++replaced > CC_MAXREPLACE) {
        why = "more than %d definitions replaced in one line";
        limit = CC_MAXREPLACE;
        continue;
      }
      f.at += d.defs[k].namelength;
      d.defs[k].active = true;
      d.frames[top++] = defframe{d.defs[k].value, d.defs[k].valuelength, 0, k};
      continue;
    }
    if (len == CC_MAXLINE) {
      why = "line longer than %d characters after its definitions";
      limit = CC_MAXLINE;
      continue;
    }
    out[len++] = static_cast<char>(c);
    f.at++;
  }
  if (why == nullptr) {
    *outlength = len;
    return true;
  }
  for (u32 i = 1; i < top; i++) d.defs[d.frames[i].def].active = false;
  cc_fail(p, why, static_cast<i32>(limit));
  return false;
}

u32 skipblanks(const char* s, u32 i, u32 n) {
  while (i < n && static_cast<u8>(s[i]) <= 32) i++;
  return i;
}

bool startsinclude(const char* s, u32 n) {
  u32 i = skipblanks(s, 0, n);
  return n - i >= 8 && memcmp(s + i, "#include", 8) == 0;
}

u32 includes(const char* s, u32 n) {
  u32 count = 0;
  for (u32 i = 0; i + 8 <= n; i++)
    if (s[i] == '#' && memcmp(s + i, "#include", 8) == 0) count++;
  return count;
}

// A name as a directive needs one: a letter or _ first.
bool namestart(u8 c) { return namechar(c) && !(c >= '0' && c <= '9'); }

// A #define or #undef whose line (each comment one blank, over lines while
// one is open) has been read: its name, what it does, and in strict mode an
// error when it has no name (a line otherwise).
bool applydirective(programctx* p, deftable& d, bool define, const char* t, u32 tn) {
  u32 i = skipblanks(t, 0, tn);
  u32 e = i;
  while (e < tn && static_cast<u8>(t[e]) >= 33) e++;
  u32 shown = e - i > 40 ? 40 : e - i;
  char word[48];
  memcpy(word, t + i, shown);
  word[shown] = 0;
  if (e > i && namestart(static_cast<u8>(t[i])))
    return define ? adddef(p, d, t + i, e - i, t + e, tn - e) : (undef(d, t + i, e - i), true);
  if (define && e == i)
    cc_diag(p, "#define without a name defines nothing\n");
  else if (define)
    cc_diagf(p, "#define of %s, which is no name, defines nothing\n", static_cast<const char*>(word));
  else if (e == i)
    cc_diag(p, "#undef without a name forgets every definition\n");
  else
    cc_diagf(p, "#undef of %s, which is no name, forgets nothing\n", static_cast<const char*>(word));
  // Lax mode keeps what a bare #undef always did.
  if (!define && e == i) undef(d, "", 0);
  return !cc_failed(p);
}

bool definepass(ppout& o, const char* text, const ccvec* inorigins) {
  programctx* p = o.p;
  deftable d{};
  pool_init(&d.pl, p->mem);
  char* buf = memory_getbuf1k(p->mem);
  if (buf == nullptr) {
    cc_failtext(p, "out of memory");
    return false;
  }
  bool incomment = false;
  // A directive's text after its word, each comment one blank. A line that
  // leaves a comment open goes on after the comment's end, as in C, where
  // the comment is one blank.
  strbuf rest;
  strbuf_init(&rest, p->mem);
  bool gathering = false, defining = false;
  u32 gatheredat = 0;
  auto gather = [&](const char* s, u32 n) {
    if (!definition(p, s, n, &rest, &gathering)) return false;
    if (gathering) return true;
    p->cc->origin = gatheredat;
    bool ok = applydirective(p, d, defining, rest.buf != nullptr ? rest.buf : "", static_cast<u32>(rest.len));
    p->cc->origin = o.origin;
    return ok;
  };
  bool ok = eachline(text, [&](const char* s, u32 n, u32 index) {
    if (inorigins != nullptr && index < inorigins->n) o.origin = inorigins->v[index];
    p->cc->origin = o.origin;
    bool commented = incomment;
    incomment = commentopen(s, n, incomment);
    if (gathering) {
      const char* end = nullptr;
      for (u32 k = 0; k + 1 < n && end == nullptr; k++)
        if (s[k] == '*' && s[k + 1] == '/') end = s + k + 2;
      return end == nullptr || gather(end, n - static_cast<u32>(end - s));
    }
    const char* def = directive(s, n, "#define", commented);
    const char* un = def == nullptr ? directive(s, n, "#undef", commented) : nullptr;
    if (def != nullptr || un != nullptr) {
      // The comment the directive follows ends before it.
      if (commented) puts(o, "*/\n");
      const char* after = def != nullptr ? def : un;
      strbuf_reset(&rest);
      defining = def != nullptr;
      gatheredat = o.origin;
      return !failed(o) && gather(after, n - static_cast<u32>(after - s));
    }
    // The line of an include that was not found names its file as written.
    if (d.count == 0 || startsinclude(s, n)) {
      putn(o, s, n);
      put(o, '\n');
      return !failed(o);
    }
    // Replacement works in a line of at most 999 characters; a line that
    // would be cut is refused rather than compiled short.
    if (n > CC_MAXLINE) {
      cc_fail(p, "line longer than %d characters", static_cast<i32>(CC_MAXLINE));
      return false;
    }
    u32 len = 0;
    if (!expand(p, d, s, n, buf, &len)) return false;
    if (includes(buf, len) > includes(s, n) && !ccvec_push(p, &p->cc->definedincludes, o.origin)) return false;
    putn(o, buf, len);
    put(o, '\n');
    return !failed(o);
  });
  // Its comment is still open at the end of the text: the character machine
  // says so with the directive's line.
  if (ok && gathering) {
    o.origin = gatheredat;
    puts(o, "/*\n");
  }
  strbuf_free(&rest);
  memory_releasebuf1k(p->mem);
  pool_freeall(&d.pl);
  return ok && !failed(o);
}

// ---- the character machine ----------------------------------------------------------

bool letter(u8 c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(u8 c) { return c >= '0' && c <= '9'; }
bool blank(u8 c) { return (c >= 1 && c <= 32) || c >= 128; }
bool oper(u8 c) { return vx3pl_isoperator(nullptr, static_cast<char>(c)); }

void putcode(ppout& o, u8 c) {
  char num[12];
  str_utoa(c, num);
  puts(o, num);
}

// States of the character machine.
enum : u8 {
  S_START,         // between tokens at statement level
  S_SLASH,         // after a '/' at statement level: a comment must follow
  S_LINECOMMENT,   // in a // comment, to the line's end
  S_BLOCKCOMMENT,  // in a /* comment
  S_BLOCKEND,      // on the '/' of the */ that ends it
  S_WORD,          // in a word at statement level
  S_SUBSCRIPTED,   // after the outermost ] of a word's subscripts
  S_AFTERWORD,     // in the blanks after a word
  S_PARENS,        // inside parentheses, between tokens
  S_PARENWORD,     // in a word inside parentheses
  S_AFTERPARENS,   // after the ) that closes the outermost parenthesis
  S_PARENSTRING,   // in a string inside parentheses
  S_PARENBLANK,    // in the blanks after a word inside parentheses
  S_MEMBER,        // after the '.' of a member or method
  S_STRING,        // in a string at statement level
  S_CASECHAR,      // after case 'x', to the ':' that ends the label
  S_PARENCHAR,     // after a character constant inside parentheses, to its closing '
  S_LABEL,         // in the blanks after a label's ':'
  S_HASHLINE,      // in a # line, copied to its end
};

// The machine between two characters. The depths count what is open; the
// input must close all of them by its end.
struct charmachine {
  ppout& o;
  const char* text;
  u8 st;
  i32 parens, braces, brackets;
  u32 ws, wl;  // the word being read: its start and length
  u32 wo;      // the origin of its first character
  u32 co;      // the origin of the line the block comment began on
  bool head;   // the outermost parenthesis is that of an if, for or while
  u8 resume;   // the state a comment was met in, which it is a blank of
  const char* err;
  bool reread;    // the character is read again in the new state
  bool takenext;  // the next character was used too
};

// A word that begins an output line gives the line its own origin, though
// it is written only when what ends it arrives (do, a line break, {).
void word(charmachine& m) {
  u32 saved = m.o.origin;
  if (m.o.linestart) m.o.origin = m.wo;
  putn(m.o, m.text + m.ws, m.wl);
  m.o.origin = saved;
  m.wl = 0;
}

bool isword(const charmachine& m, const char* w) { return str_len(w) == m.wl && memcmp(m.text + m.ws, w, m.wl) == 0; }

void closebracket(charmachine& m) {
  if (m.brackets == 0) {
    m.err = " error []";
    return;
  }
  put(m.o, ']');
  m.brackets--;
}

// What ends a word outside parentheses in S_WORD and S_AFTERWORD alike: the
// word is written with what follows it. False for other characters.
bool endword(charmachine& m, u8 c) {
  ppout& o = m.o;
  if (c == '(') {
    m.head = isword(m, "if") || isword(m, "for") || isword(m, "while");
    word(m);
    put(o, '(');
    m.parens = 1;
    m.st = S_PARENS;
  } else if (c == '{') {
    word(m);
    puts(o, "\n{\n");
    m.braces++;
    m.st = S_START;
  } else if (c == ';') {
    word(m);
    puts(o, ";\n");
    m.st = S_START;
  } else if (c == ',' || oper(c)) {
    word(m);
    put(o, static_cast<char>(c));
    m.st = S_START;
  } else if (c == '.') {
    word(m);
    put(o, '.');
    m.st = S_MEMBER;
  } else {
    return false;
  }
  return true;
}

// A comment is one blank of the state it was met in, as in C; only // and
// /* may follow a '/' where a statement or an operand begins.
void comment(charmachine& m, u8 c, u8 n) {
  switch (m.st) {
    case S_SLASH:
      if (c == '/')
        m.st = S_LINECOMMENT;
      else if (c == '*') {
        m.st = S_BLOCKCOMMENT;
        m.co = m.o.origin;
      } else
        m.err = " error comment";
      break;
    case S_LINECOMMENT:
      // The line end is the blank.
      if (c == '\n' || c == '\r') {
        m.st = m.resume;
        m.reread = true;
      }
      break;
    case S_BLOCKCOMMENT:
      if (c == '*' && n == '/') m.st = S_BLOCKEND;
      break;
    default: m.st = m.resume; break;
  }
}

// The states in which a comment may begin: outside strings, character
// constants and # lines.
bool commentstate(u8 st) {
  switch (st) {
    case S_START:
    case S_WORD:
    case S_SUBSCRIPTED:
    case S_AFTERWORD:
    case S_PARENS:
    case S_PARENWORD:
    case S_AFTERPARENS:
    case S_PARENBLANK:
    case S_MEMBER:
    case S_LABEL: return true;
    default: return false;
  }
}

// Strings are copied as they are; \" does not end one.
void quoted(charmachine& m, u8 c, u8 n) {
  put(m.o, static_cast<char>(c));
  if (c == '"') {
    m.st = m.st == S_PARENSTRING ? S_PARENS : S_START;
  } else if (c == '\\' && n == '"') {
    put(m.o, '"');
    m.takenext = true;
  }
}

void hashline(charmachine& m, u8 c) {
  if (c == '\n' || c == '\r') {
    put(m.o, '\n');
    m.st = S_START;
  } else {
    put(m.o, static_cast<char>(c));
  }
}

void start(charmachine& m, u32 i, u8 c) {
  ppout& o = m.o;
  if (namechar(c)) {
    m.ws = i;
    m.wo = m.o.origin;
    m.wl = 1;
    m.st = S_WORD;
  } else if (blank(c)) {
  } else if (c == '(') {
    put(o, '(');
    m.parens = 1;
    m.head = false;
    m.st = S_PARENS;
  } else if (c == '[') {
    put(o, '[');
    m.brackets++;
  } else if (c == ']') {
    // As after a word: the outermost ] is followed by what may follow
    // a subscript (int b[], c;).
    closebracket(m);
    if (m.brackets == 0) m.st = S_SUBSCRIPTED;
  } else if (c == '{') {
    puts(o, "\n{\n");
    m.braces++;
  } else if (c == '}') {
    if (m.braces == 0) {
      m.err = " error {}";
    } else {
      if (!endslf(o)) put(o, '\n');
      puts(o, "}\n");
      m.braces--;
    }
  } else if (c == ';') {
    puts(o, ";\n");
  } else if (c == '"') {
    put(o, '"');
    m.st = S_STRING;
  } else if (c == '#') {
    put(o, '#');
    m.st = S_HASHLINE;
  } else if (c == '/') {
    m.st = S_SLASH;
  } else if (oper(c)) {
    put(o, static_cast<char>(c));
  } else {
    m.err = " error token(1)";
  }
}

// A word at statement level, its subscripts and the blanks after it.
void statementword(charmachine& m, u32 i, u8 c, u8 n) {
  ppout& o = m.o;
  switch (m.st) {
    case S_WORD:
      if (namechar(c)) {
        if (m.wl == 0) {
          m.ws = i;
          m.wo = m.o.origin;
        }
        m.wl++;
      } else if (blank(c)) {
        m.st = S_AFTERWORD;
      } else if (c == '[') {
        word(m);
        put(o, '[');
        m.brackets++;
        m.st = S_START;
      } else if (c == ']') {
        word(m);
        closebracket(m);
        m.st = m.brackets == 0 ? S_SUBSCRIPTED : S_WORD;
      } else if (c == ':') {
        word(m);
        puts(o, ":\n");
        m.st = S_LABEL;
      } else if (!endword(m, c)) {
        m.err = " error token";
      }
      break;
    case S_SUBSCRIPTED:
      if (blank(c)) {
      } else if (c == '[') {
        put(o, '[');
        m.brackets++;
        m.wl = 0;
        m.st = S_WORD;
      } else if (c == ';') {
        puts(o, ";\n");
        m.st = S_START;
      } else if (c == ',') {
        // A list of declarations goes on after an array (int a[3], b;).
        put(o, ',');
        m.st = S_START;
      } else if (c == '.') {
        put(o, '.');
        m.st = S_MEMBER;
      } else if (oper(c)) {
        put(o, static_cast<char>(c));
        m.st = S_START;
      } else {
        m.err = " error []";
      }
      break;
    default:  // S_AFTERWORD
      if (blank(c)) {
      } else if (isword(m, "case") && digit(c)) {
        puts(o, "case ");
        m.wl = 0;
        m.st = S_START;
        m.reread = true;
      } else if (isword(m, "case") && c == '\'') {
        puts(o, "case ");
        putcode(o, n);
        put(o, ':');
        m.wl = 0;
        m.takenext = n != 0;
        m.st = S_CASECHAR;
      } else if (letter(c)) {
        word(m);
        put(o, ' ');
        m.st = S_START;
        m.reread = true;
      } else if (c == '#' && isword(m, "else")) {
        // A # line as the body of an else (an include not found) is its
        // statement, on a line of its own.
        word(m);
        put(o, '\n');
        m.st = S_START;
        m.reread = true;
      } else if (endword(m, c)) {
      } else if (isword(m, "return")) {
        word(m);
        put(o, ' ');
        put(o, static_cast<char>(c));
        m.st = S_START;
      } else {
        m.err = " error token2";
      }
      break;
  }
}

// Where a statement goes on after a member's '.', a case label's character
// or a label.
void statementtail(charmachine& m, u8 c) {
  switch (m.st) {
    case S_MEMBER:
      if (blank(c)) {
      } else if (letter(c)) {
        m.st = S_START;
        m.reread = true;
      } else {
        m.err = " error method/property";
      }
      break;
    case S_CASECHAR:
      if (c == ':') {
        put(m.o, '\n');
        m.st = S_START;
      }
      break;
    default:  // S_LABEL
      // The label's statement is read as any other, whatever it begins
      // with (++i, (x), "s", a comment); only its { follows on the next line
      // without an empty one.
      if (c == '{') {
        puts(m.o, "{\n");
        m.braces++;
        m.st = S_START;
      } else if (!blank(c)) {
        m.st = S_START;
        m.reread = true;
      }
      break;
  }
}

// A ) that may close the outermost parenthesis.
void closeparen(charmachine& m) {
  put(m.o, ')');
  m.parens--;
  m.st = m.parens == 0 ? S_AFTERPARENS : S_PARENS;
}

// Between tokens inside parentheses, and a character constant there.
void inparens(charmachine& m, u32 i, u8 c, u8 n) {
  ppout& o = m.o;
  if (m.st == S_PARENCHAR) {
    if (c == '\'') m.st = S_PARENS;
    return;
  }
  if (namechar(c)) {
    m.ws = i;
    m.wo = m.o.origin;
    m.wl = 1;
    m.st = S_PARENWORD;
  } else if (blank(c)) {
  } else if (c == '(') {
    put(o, '(');
    m.parens++;
  } else if (c == ')') {
    closeparen(m);
  } else if (c == '[') {
    put(o, '[');
    m.brackets++;
    m.wl = 0;
    m.st = S_PARENWORD;
  } else if (c == ']') {
    closebracket(m);
  } else if (c == '"') {
    put(o, '"');
    m.st = S_PARENSTRING;
  } else if (c == '\'') {
    putcode(o, n);
    m.takenext = n != 0;
    m.st = S_PARENCHAR;
  } else if (c == '{' || c == '}' || c == ';' || c == ',' || c == '.' || c == ':' || oper(c)) {
    put(o, static_cast<char>(c));
  } else {
    m.err = " error ()";
  }
}

// A word inside parentheses and the blanks after it.
void parenword(charmachine& m, u32 i, u8 c) {
  ppout& o = m.o;
  if (m.st == S_PARENBLANK) {
    if (blank(c)) {
    } else if (letter(c)) {
      put(o, ' ');
      put(o, static_cast<char>(c));
      m.st = S_PARENS;
    } else if (c == ')') {
      closeparen(m);
    } else if (c == '[') {
      put(o, '[');
      m.brackets++;
      m.st = S_PARENS;
    } else if (c == ']') {
      closebracket(m);
      m.st = S_PARENS;
    } else if (c == ';' || c == ',' || oper(c)) {
      put(o, static_cast<char>(c));
      m.st = S_PARENS;
    } else {
      m.err = " error3 ()";
    }
    return;
  }
  if (namechar(c) || c == ':') {
    if (m.wl == 0) {
      m.ws = i;
      m.wo = m.o.origin;
    }
    m.wl++;
  } else if (blank(c)) {
    word(m);
    m.st = S_PARENBLANK;
  } else if (c == '(') {
    word(m);
    put(o, '(');
    m.parens++;
    m.st = S_PARENS;
  } else if (c == ')') {
    word(m);
    closeparen(m);
  } else if (c == '[') {
    word(m);
    put(o, '[');
    m.brackets++;
    m.st = S_PARENS;
  } else if (c == ']') {
    word(m);
    closebracket(m);
    m.st = S_PARENS;
  } else if (c == '}') {
    word(m);
    put(o, '}');
  } else if (c == ';' || c == ',' || c == '.' || oper(c)) {
    word(m);
    put(o, static_cast<char>(c));
    m.st = S_PARENS;
  } else {
    m.err = " error5 ()";
  }
}

void afterparens(charmachine& m, u8 c) {
  ppout& o = m.o;
  if (blank(c)) {
  } else if (letter(c) || c == '_') {
    put(o, ' ');
    m.st = S_START;
    m.reread = true;
  } else if (c == '{') {
    puts(o, "\n{\n");
    m.braces++;
    m.st = S_START;
  } else if (c == ';') {
    puts(o, ";\n");
    m.st = S_START;
  } else if (c == ']') {
    closebracket(m);
    m.st = S_START;
  } else if (oper(c)) {
    put(o, static_cast<char>(c));
    m.st = S_START;
  } else if (c == '#' && m.head) {
    // A # line as the body of a head (an include not found) is its
    // statement, on a line of its own.
    put(o, '\n');
    m.st = S_START;
    m.reread = true;
  } else {
    m.err = " error end ()";
  }
}

// One character in the machine's state.
void step(charmachine& m, u32 i, u8 c, u8 n) {
  switch (m.st) {
    case S_START: start(m, i, c); break;
    case S_SLASH:
    case S_LINECOMMENT:
    case S_BLOCKCOMMENT:
    case S_BLOCKEND: comment(m, c, n); break;
    case S_WORD:
    case S_SUBSCRIPTED:
    case S_AFTERWORD: statementword(m, i, c, n); break;
    case S_MEMBER:
    case S_CASECHAR:
    case S_LABEL: statementtail(m, c); break;
    case S_PARENS:
    case S_PARENCHAR: inparens(m, i, c, n); break;
    case S_PARENWORD:
    case S_PARENBLANK: parenword(m, i, c); break;
    case S_AFTERPARENS: afterparens(m, c); break;
    case S_STRING:
    case S_PARENSTRING: quoted(m, c, n); break;
    case S_HASHLINE: hashline(m, c); break;
  }
}

bool runmachine(ppout& o, const char* text, const ccvec* inorigins) {
  const u8* t = reinterpret_cast<const u8*>(text);
  charmachine m{o, text, S_START, 0, 0, 0, 0, 0, 0, 0, false, S_START, nullptr, false, false};
  u32 line = 0;
  u32 i = 0;
  while (t[i] != 0 && m.err == nullptr && !failed(o)) {
    if (inorigins != nullptr && line < inorigins->n) o.origin = inorigins->v[line];
    u8 c = t[i], n = t[i + 1];
    m.reread = false;
    m.takenext = false;
    if (c == '/' && (n == '/' || n == '*') && commentstate(m.st)) {
      m.resume = m.st;
      m.st = n == '/' ? S_LINECOMMENT : S_BLOCKCOMMENT;
      m.co = o.origin;
      m.takenext = true;
    } else {
      u8 before = m.st;
      step(m, i, c, n);
      // The end of a block comment: a blank in the state it was met in.
      if (before == S_BLOCKEND && m.err == nullptr) step(m, i, ' ', n);
    }
    if (m.reread || m.err != nullptr) continue;
    for (u32 k = m.takenext ? 2 : 1; k > 0; k--, i++)
      if (t[i] == '\n') line++;
  }
  if (failed(o)) return false;
  if (m.err == nullptr && m.st == S_BLOCKCOMMENT) {
    opencomment(o.p, m.co);
    if (failed(o)) return false;
  }
  if (m.err == nullptr) {
    if (m.parens > 0)
      m.err = " error2 ()";
    else if (m.braces > 0)
      m.err = " error2 {}";
    else if (m.brackets > 0)
      m.err = " error2 []";
  }
  if (m.err == nullptr) return true;
  puts(o, m.err);
  put(o, '\n');
  o.p->cc->origin = o.origin;
  cc_failtext(o.p, m.err + 1);
  return false;
}

}  // namespace

// ---- entry points -----------------------------------------------------------------

bool pp_preprocesslines(programctx* p, const char* text, u32 splitline, strbuf* out, ccvec* origins) {
  if (vx3pl_cc(p) == nullptr) return false;
  ppout o{p, out, origins, 0, true};
  if (text == nullptr) {
    puts(o, "no code");
    put(o, '\n');
    finish(o);
    cc_failtext(p, "no code");
    return false;
  }
  strbuf inc, def;
  strbuf_init(&inc, p->mem);
  strbuf_init(&def, p->mem);
  ccvec incorigins{}, deforigins{};
  ppout oi{p, &inc, &incorigins, o.origin, true};
  ppout od{p, &def, &deforigins, o.origin, true};
  bool ok = includetext(oi, text, p->cc->textfile, splitline, 0, textfolder(p)) && !failed(oi);
  finish(oi);
  // Each pass ends every line it copies; a text whose last line has no line
  // end keeps it so (an open string then runs to the very end).
  u32 tn = str_len(text);
  bool open = tn > 0 && text[tn - 1] != '\n' && text[tn - 1] != '\r';
  if (open && inc.len > 0 && inc.buf[inc.len - 1] == '\n') inc.buf[--inc.len] = 0;
  ok = ok && definepass(od, inc.buf != nullptr ? inc.buf : "", &incorigins);
  finish(od);
  if (open && def.len > 0 && def.buf[def.len - 1] == '\n') def.buf[--def.len] = 0;
  strbuf_free(&inc);
  ccvec_free(p, &incorigins);
  ok = ok && runmachine(o, def.buf != nullptr ? def.buf : "", &deforigins);
  finish(o);
  strbuf_free(&def);
  ccvec_free(p, &deforigins);
  return ok && !failed(o);
}

bool pp_preprocess(programctx* p, const char* text, strbuf* out, u32 mode) {
  if (mode == PP_COMPILE) return pp_preprocesslines(p, text, 0xFFFFFFFFu, out, nullptr);
  if (vx3pl_cc(p) == nullptr) return false;
  ppout o{p, out, nullptr, 0, true};
  if (text == nullptr) {
    puts(o, "no code");
    put(o, '\n');
    finish(o);
    cc_failtext(p, "no code");
    return false;
  }
  bool ok = runmachine(o, text, nullptr);
  finish(o);
  return ok;
}

void pp_include(programctx* p, const char* text, strbuf* out) {
  if (vx3pl_cc(p) == nullptr || text == nullptr) return;
  ppout o{p, out, nullptr, 0, true};
  includetext(o, text, p->cc->textfile, CC_NOFILE, 0, textfolder(p));
  finish(o);
}

void pp_indent(programctx* p, const char* text, strbuf* out) {
  if (text == nullptr) return;
  i32 level = 0;
  eachline(text, [&](const char* s, u32 n, u32) {
    const char* t = s;
    u32 tn = n;
    cc_trim(&t, &tn);
    if (tn > 0 && t[0] == '}' && level > 0) level--;
    do {
      u32 piece = tn > 128 ? 128 : tn;
      for (i32 k = 0; k < level; k++) strbuf_addstr(out, "    ");
      strbuf_addbytes(out, t, piece);
      strbuf_addchar(out, '\n');
      t += piece;
      tn -= piece;
    } while (tn > 0);
    if (n > 0 && memchr(s, '{', n) != nullptr && memchr(s, '}', n) == nullptr) level++;
    (void)p;
    return true;
  });
}
