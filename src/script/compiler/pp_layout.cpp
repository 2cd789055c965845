// pp: the layout pass. Every if, for and while head and every else gets a
// line of its own and its body in braces, so that the statement compiler sees
// only statements, heads, { and }.
#include <string.h>

#include "runtime/rtctx.h"
#include "runtime/str.h"
#include "runtime/strbuf.h"
#include "script/compiler/compiler.h"
#include "script/compiler/pp.h"

namespace {

// Bodies nest as deep as the source's blocks; deeper than the compiler could
// take is refused here, before the recursion could exhaust the stack.
constexpr u32 maxdepth = 4 * CC_MAXBLOCKS;

struct layout {
  programctx* p;
  const char* text;      // the work text
  ccvec* starts;         // offset of every line of text
  const ccvec* origins;  // origin of every line of text (or NULL)
  strbuf* out;
  ccvec* outorigins;
  u32* hint;  // the line found last: lines are mostly asked for in order
};

u32 originat(const layout& l, u32 offset) {
  if (l.origins == nullptr || l.starts == nullptr || l.starts->n == 0) return 0;
  const u32* v = l.starts->v;
  u32 n = l.starts->n;
  u32 h = *l.hint;
  for (u32 k = h; k < n && k < h + 2; k++) {
    if (v[k] <= offset && (k + 1 == n || v[k + 1] > offset)) {
      *l.hint = k;
      return k < l.origins->n ? l.origins->v[k] : 0;
    }
  }
  u32 lo = 0, hi = n;
  while (hi - lo > 1) {
    u32 mid = (lo + hi) / 2;
    if (l.starts->v[mid] <= offset)
      lo = mid;
    else
      hi = mid;
  }
  *l.hint = lo;
  return lo < l.origins->n ? l.origins->v[lo] : 0;
}

void writeline(const layout& l, const char* s, u32 n, u32 origin) {
  if (l.outorigins != nullptr && !ccvec_push(l.p, l.outorigins, origin)) return;
  if (cc_add(l.p, l.out, s, n)) cc_add(l.p, l.out, "\n", 1);
}

bool same(const char* s, u32 n, const char* w) { return n == str_len(w) && memcmp(s, w, n) == 0; }

bool starts(const char* s, u32 n, const char* w) {
  u32 k = str_len(w);
  return n >= k && memcmp(s, w, k) == 0;
}

bool namechar(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

bool ishead(const char* s, u32 n) { return starts(s, n, "if(") || starts(s, n, "for(") || starts(s, n, "while("); }

// The position of the bracket that closes the one at open (string literals
// skipped), or length when it is not closed.
u32 matching(const char* s, u32 length, u32 open, char o, char c) {
  i32 depth = 0;
  bool instring = false;
  for (u32 i = open; i < length; i++) {
    char ch = s[i];
    if (ch == '"' && (i == 0 || s[i - 1] != '\\')) instring = !instring;
    if (instring) continue;
    if (ch == o) depth++;
    if (ch == c && --depth == 0) return i;
  }
  return length;
}

u32 lineend(const char* s, u32 from, u32 to) {
  while (from < to && s[from] != '\n') from++;
  return from;
}

void block(const layout& l, u32 from, u32 to, u32 depth);

// Writes { and the body of the head whose line ends at eol (and its } when
// close is set); returns the position after what the body consumed.
u32 body(const layout& l, u32 eol, u32 to, u32 origin, u32 depth, bool close) {
  u32 at = eol < to ? eol + 1 : to;
  const char* b = nullptr;
  u32 bn = 0, consumed = 0;
  pp_blockextent(l.p, l.text + at, to - at, &b, &bn, &consumed);
  writeline(l, "{", 1, origin);
  u32 bfrom = static_cast<u32>(b - l.text);
  block(l, bfrom, bfrom + bn, depth + 1);
  if (close) writeline(l, "}", 1, origin);
  return at + consumed;
}

void block(const layout& l, u32 from, u32 to, u32 depth) {
  if (depth > maxdepth) {
    cc_failtext(l.p, "blocks nested too deeply");
    return;
  }
  u32 pos = from;
  while (pos < to && !cc_failed(l.p)) {
    if (rt_quitting()) {
      cc_failtext(l.p, "compilation stopped");
      return;
    }
    u32 eol = lineend(l.text, pos, to);
    const char* s = l.text + pos;
    u32 n = eol - pos;
    u32 origin = originat(l, pos);
    if (n == 0) {
      pos = eol + 1;
    } else if (same(s, n, "{")) {
      u32 close = matching(l.text, to, pos, '{', '}');
      writeline(l, "{", 1, origin);
      block(l, eol + 1 < close ? eol + 1 : close, close, depth + 1);
      writeline(l, "}", 1, origin);
      pos = lineend(l.text, close, to) + 1;
    } else if (ishead(s, n)) {
      writeline(l, s, n, origin);
      pos = body(l, eol, to, origin, depth, true);
    } else if (same(s, n, "else")) {
      // An else that follows directly nests inside the one before it.
      u32 count = 0;
      for (;;) {
        writeline(l, "else", 4, origin);
        count++;
        pos = body(l, eol, to, origin, depth + count - 1, false);
        while (pos < to && l.text[pos] == '\n') pos++;
        eol = lineend(l.text, pos, to);
        if (pos >= to || !same(l.text + pos, eol - pos, "else") || cc_failed(l.p)) break;
        origin = originat(l, pos);
      }
      while (count-- > 0) writeline(l, "}", 1, origin);
    } else {
      writeline(l, s, n, origin);
      pos = eol + 1;
    }
  }
}

// pp_splitheads with the origin of the line for every line it writes.
void split(programctx* p, const char* line, u32 length, strbuf* out, ccvec* origins, u32 origin) {
  auto write = [&](const char* s, u32 n) {
    if (origins != nullptr && !ccvec_push(p, origins, origin)) return;
    if (cc_add(p, out, s, n)) cc_add(p, out, "\n", 1);
  };
  while (length > 0 && !cc_failed(p)) {
    if (same(line, length, "else")) {
      write(line, length);
      return;
    }
    // else x; else ++x; else ;: the statement after it, whatever it
    // begins with, is its body.
    if (starts(line, length, "else") && !namechar(line[4])) {
      write(line, 4);
      u32 skip = line[4] == ' ' ? 5 : 4;
      line += skip;
      length -= skip;
      continue;
    }
    if (!ishead(line, length)) {
      write(line, length);
      return;
    }
    u32 open = static_cast<u32>(static_cast<const char*>(memchr(line, '(', length)) - line);
    u32 close = matching(line, length, open, '(', ')');
    if (close >= length) {
      write(line, length);
      return;
    }
    write(line, close + 1);
    u32 rest = close + 1;
    if (rest < length && line[rest] == ' ') rest++;
    line += rest;
    length -= rest;
    if (same(line, length, ";")) {
      write("{", 1);
      write("}", 1);
      return;
    }
  }
}

}  // namespace

namespace {

// A head line as pp_splitheads writes it: the head alone, its ) ending it.
bool headline(const char* s, u32 n) {
  if (!ishead(s, n)) return false;
  u32 open = static_cast<u32>(static_cast<const char*>(memchr(s, '(', n)) - s);
  return matching(s, n, open, '(', ')') == n - 1;
}

u32 skipblanks(const char* text, u32 i, u32 length) {
  while (i < length && static_cast<u8>(text[i]) <= 32) i++;
  return i;
}

// The end of one statement that is no head: through its ; at parenthesis
// depth 0, or through the } of a block that comes first.
u32 simpleend(const char* text, u32 length, u32 i) {
  i32 depth = 0;
  bool instring = false;
  for (u32 k = i; k < length; k++) {
    char c = text[k];
    if (c == '"' && (k == 0 || text[k - 1] != '\\')) instring = !instring;
    if (instring) continue;
    if (c == '(') depth++;
    if (c == ')') depth--;
    if (depth != 0) continue;
    if (c == ';') return k + 1;
    if (c == '{') {
      u32 close = matching(text, length, k, '{', '}');
      return close < length ? close + 1 : length;
    }
  }
  return length;
}

// The end of the statement at i, as C reads it: a head takes the statement
// after it, and an else that follows a statement belongs to the nearest if
// still without one (so an if-else is one statement, also as the body of
// another head), the else taking the statement after it in turn.
u32 statementend(const char* text, u32 length, u32 i) {
  u32 ifs = 0;  // heads of if before this statement that have no else yet
  for (;;) {
    i = skipblanks(text, i, length);
    if (i >= length) return length;
    u32 eol = lineend(text, i, length);
    u32 end;
    if (text[i] == '{') {
      u32 close = matching(text, length, i, '{', '}');
      end = close < length ? close + 1 : length;
    } else if (headline(text + i, eol - i)) {
      if (starts(text + i, eol - i, "if(")) ifs++;
      i = eol;
      continue;
    } else if (text[i] == '#') {
      end = eol;
    } else {
      end = simpleend(text, length, i);
    }
    u32 next = skipblanks(text, end, length);
    u32 nexteol = lineend(text, next, length);
    if (ifs == 0 || !same(text + next, nexteol - next, "else")) return end;
    ifs--;
    i = nexteol;
  }
}

}  // namespace

void pp_blockextent(programctx*, const char* text, u32 length, const char** body, u32* bodylength, u32* consumed) {
  u32 i = skipblanks(text, 0, length);
  u32 end = length;
  if (i < length && text[i] == '{') {
    u32 close = matching(text, length, i, '{', '}');
    *body = text + i + 1;
    *bodylength = close > i + 1 ? close - i - 1 : 0;
    end = close < length ? close + 1 : length;
  } else {
    *body = text + i;
    end = statementend(text, length, i);
    *bodylength = end - i;
  }
  for (u32 blanks = 0; end < length && blanks < 128 && static_cast<u8>(text[end]) <= 32; blanks++) end++;
  *consumed = end;
}

void pp_splitheads(programctx* p, const char* line, u32 length, strbuf* out) {
  if (vx3pl_cc(p) != nullptr) split(p, line, length, out, nullptr, 0);
}

void pp_layoutblock(programctx* p, const char* text, u32 length, strbuf* out) {
  if (vx3pl_cc(p) == nullptr) return;
  u32 hint = 0;
  layout l{p, text, nullptr, nullptr, out, nullptr, &hint};
  block(l, 0, length, 0);
}

bool pp_layoutlines(programctx* p, const char* text, const ccvec* inorigins, strbuf* out, ccvec* outorigins) {
  if (vx3pl_cc(p) == nullptr || text == nullptr || text[0] == 0) return false;
  strbuf work;
  strbuf_init(&work, p->mem);
  ccvec workorigins{}, starts{};
  u32 index = 0;
  for (const char* s = text; *s != 0 && !cc_failed(p); index++) {
    const char* e = strchr(s, '\n');
    u32 n = e != nullptr ? static_cast<u32>(e - s) : str_len(s);
    u32 origin = inorigins != nullptr && index < inorigins->n ? inorigins->v[index] : 0;
    split(p, s, n, &work, inorigins != nullptr ? &workorigins : nullptr, origin);
    s += n;
    if (*s == '\n') s++;
  }
  cc_add(p, &work, "\n", 1);
  if (inorigins != nullptr && !cc_failed(p)) {
    for (u32 i = 0; i < static_cast<u32>(work.len) && !cc_failed(p); i++)
      if (i == 0 || work.buf[i - 1] == '\n') ccvec_push(p, &starts, i);
  }
  if (!cc_failed(p)) {
    u32 hint = 0;
    layout l{p, work.buf, &starts, inorigins != nullptr ? &workorigins : nullptr, out, outorigins, &hint};
    block(l, 0, static_cast<u32>(work.len), 0);
  }
  strbuf_free(&work);
  ccvec_free(p, &workorigins);
  ccvec_free(p, &starts);
  return !cc_failed(p);
}

void pp_layout(programctx* p, const char* text, strbuf* out) { pp_layoutlines(p, text, nullptr, out, nullptr); }
