// lexer: leading words, item and argument cursors, argument lists and the
// token lexer of expressions.
#include "script/compiler/lexer.h"

#include "script/compiler/compiler.h"

namespace {

bool namechar(char c) { return vx3pl_isalpha(nullptr, c) || vx3pl_isdigit(nullptr, c) || c == '_'; }

// Setting bit 0x20 folds upper case onto lower, so 'F' (0x46) tests as 'f' (0x66).
bool hexchar(char c) { return vx3pl_isdigit(nullptr, c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

// Takes the next item of a cursor: one separator skipped first when skip is
// set (a , with a ; right after it skips both), then up to the next separator.
// args: separators inside string literals and nested brackets do not count.
bool takeitem(const char** cur, u32* left, bool skip, bool semicolononly, bool args, const char** item, u32* n) {
  const char* c = *cur;
  u32 l = *left;
  auto sep = [&](char ch) { return ch == ';' || (!semicolononly && ch == ','); };
  if (skip && l > 0 && sep(*c)) {
    bool both = *c == ',' && l > 1 && c[1] == ';';
    c += both ? 2 : 1;
    l -= both ? 2 : 1;
  }
  // This is tested after the skip, so a separator at the very end adds no empty item: "a;" gives a
  // and then false. On false, item and n keep their old values.
  if (l == 0) {
    *cur = c;
    *left = 0;
    return false;
  }
  const char* s = c;
  bool instring = false;
  i32 depth = 0;
  while (l > 0) {
    char ch = *c;
    if (args) {
      // The c > s test keeps the look back for a backslash inside this item.
      if (ch == '"' && !(c > s && c[-1] == '\\')) instring = !instring;
      if (!instring) {
        if (ch == '(' || ch == '[') depth++;
        // An unmatched closer must not take depth below 0, or the depth == 0 test would fail for
        // the separators after it.
        if ((ch == ')' || ch == ']') && depth > 0) depth--;
      }
    }
    if (!instring && depth == 0 && sep(ch)) break;
    c++;
    l--;
  }
  *item = s;
  *n = static_cast<u32>(c - s);
  *cur = c;
  *left = l;
  return true;
}

}  // namespace

u32 lexer_tokenlength(programctx* p, const char* text, u32 length) {
  u32 n = 0;
  while (n < length) {
    char c = text[n];
    if (vx3pl_isblank(p, c) || vx3pl_isoperator(p, c)) break;
    if (c == '(' || c == '{' || c == '}' || c == '[' || c == ',' || c == ';' || c == '.') break;
    n++;
  }
  return n;
}

bool vx3pl_setitems(programctx* p, const char* text, u32 length, const char** item, u32* itemlength) {
  // The address alone tells a new text from the current one; the characters and length are not
  // compared. Once a text is used up, passing it again keeps returning false rather than starting
  // over.
  if (text != p->stmtstart) {
    p->stmtstart = text;
    p->stmtcur = text;
    p->stmtleft = length;
    return takeitem(&p->stmtcur, &p->stmtleft, false, false, false, item, itemlength);
  }
  return vx3pl_nextitem(p, item, itemlength);
}

bool vx3pl_nextitem(programctx* p, const char** item, u32* itemlength) {
  return takeitem(&p->stmtcur, &p->stmtleft, true, false, false, item, itemlength);
}

bool vx3pl_nextstatement(programctx* p, const char* text, u32 length, const char** item, u32* itemlength) {
  // This is the same cursor that vx3pl_setitems and vx3pl_nextitem move. Mixing the calls on one
  // text continues from the shared position, and only the separators differ.
  if (text != p->stmtstart) {
    p->stmtstart = text;
    p->stmtcur = text;
    p->stmtleft = length;
    return takeitem(&p->stmtcur, &p->stmtleft, false, true, false, item, itemlength);
  }
  return takeitem(&p->stmtcur, &p->stmtleft, true, true, false, item, itemlength);
}

bool vx3pl_setargs(programctx* p, const char* text, u32 length, const char** item, u32* itemlength) {
  // Arguments have a cursor of their own, so walking them leaves the statement cursor in place.
  // There is just one: after a walk over another argument text, coming back to the first starts it
  // again at its first argument.
  if (text != p->argstart) {
    p->argstart = text;
    p->argcur = text;
    p->argleft = length;
    return takeitem(&p->argcur, &p->argleft, false, false, true, item, itemlength);
  }
  return vx3pl_nextarg(p, item, itemlength);
}

bool vx3pl_nextarg(programctx* p, const char** item, u32* itemlength) {
  return takeitem(&p->argcur, &p->argleft, true, false, true, item, itemlength);
}

void vx3pl_findargs(programctx*, const char* text, u32 length, const char** args, u32* argslength) {
  u32 i = 0;
  while (i < length && text[i] != '(') i++;
  *args = text + (i < length ? i + 1 : length);
  *argslength = 0;
  // Without a ( args already points at the end of the text, which vx3pl_skipargs relies on.
  if (i + 1 >= length) return;
  u32 start = i + 1;
  // The opening ( is already behind start, so the count begins at 1. For "f(a,(b))c" it goes to 2
  // and back to 1 around b, reaches 0 at index 7, and the length is 7 - 2 = 5.
  i32 depth = 1;
  bool instring = false;
  for (u32 k = start; k < length; k++) {
    char c = text[k];
    if (c == '"' && text[k - 1] != '\\') instring = !instring;
    if (instring) continue;
    if (c == '(') depth++;
    if (c == ')' && --depth == 0) {
      *argslength = k - start;
      return;
    }
  }
  *argslength = length - start;
}

// Every character is looked at, so a ( inside a string literal counts too.
bool vx3pl_hasparen(programctx*, const char* text, u32 length) {
  for (u32 i = 0; i < length; i++)
    if (text[i] == '(') return true;
  return false;
}

bool vx3pl_hasbracket(programctx*, const char* text, u32 length) {
  for (u32 i = 0; i < length; i++)
    if (text[i] == '[') return true;
  return false;
}

void vx3pl_skipargs(programctx* p, const char** text, u32* length) {
  const char* args = nullptr;
  u32 n = 0;
  vx3pl_findargs(p, *text, *length, &args, &n);
  // For "f(a) b" this is 2 + 1 = 3; the ) and the blank make it 5 and leave "b". Without a ( it
  // equals the whole length, so nothing is left.
  u32 skip = static_cast<u32>(args - *text) + n;
  if (skip < *length && (*text)[skip] == ')') skip++;
  if (skip < *length && (*text)[skip] == ' ') skip++;
  if (skip > *length) skip = *length;
  *text += skip;
  *length -= skip;
}

bool lexer_nexttoken(programctx* p, const char** start, u32* length, u32* kind) {
  enum { START, NUMBER, DIGITS, NAME, SUBSCRIPT, SUBMEMBER, MEMBER, STRING };
  // Scanning runs on copies. The program's cursor moves only through done, or at the end when the
  // characters run out.
  const char* cur = p->termcur;
  u32 left = p->termleft;
  int state = START;
  *start = cur;
  *length = 0;
  auto consume = [&]() {
    cur++;
    left--;
    (*length)++;
  };
  auto done = [&](u32 k) {
    *kind = k;
    p->termcur = cur;
    p->termleft = left;
    return true;
  };
  while (left > 0) {
    char c = *cur;
    // 0 stands for no next character, so the lookahead tests below fail at the end instead of
    // reading past the cursor.
    char n = left > 1 ? cur[1] : 0;
    switch (state) {
      case START:
        // The comma is stepped over without consume, so it adds nothing to the length. A comma
        // that is the cursor's last character is not taken here, as it only ends the term.
        if (c == ',' && left > 1) {
          cur++;
          left--;
          *start = cur - 1;
          return done(LEX_COMMA);
        }
        if (vx3pl_isdigit(p, c)) {
          consume();
          state = NUMBER;
        } else if (vx3pl_isoperator(p, c)) {
          consume();
          // n was read before the first operator was consumed, so it is now the character at cur.
          if (left > 0 && vx3pl_isoperator(p, n)) {
            consume();
            return done(LEX_OP2);
          }
          return done(LEX_OP1);
        } else if (vx3pl_isalpha(p, c) || c == '_') {
          consume();
          state = NAME;
        } else if (c == '.') {
          // The dot is dropped and the token restarted after it, so ".len(" gives "len" as
          // LEX_METHOD.
          cur++;
          left--;
          *start = cur;
          *length = 0;
          state = MEMBER;
        } else if (c == '(' || c == ')') {
          consume();
          return done(c == '(' ? LEX_OPEN : LEX_CLOSE);
        } else if (c == '"') {
          // The kind is set before the closing quote is found, so a literal that never closes
          // returns false with LEX_STRING in kind.
          consume();
          *kind = LEX_STRING;
          state = STRING;
        } else if (vx3pl_isblank(p, c) || left == 1) {
          // Blanks go with the token after them; the character after the
          // term only ends its last token.
          consume();
        } else {
          consume();
          return done(LEX_OTHER);
        }
        break;
      case NUMBER:
        // For "0x1F;" START takes the 0, the x sets LEX_HEX here, and DIGITS takes 1F and stops at
        // the semicolon. Without an x the kind stays as the caller set it, which must be LEX_DEC.
        if (c == 'x') {
          *kind = LEX_HEX;
          consume();
          state = DIGITS;
        } else if (vx3pl_isdigit(p, c)) {
          consume();
          state = DIGITS;
        } else if (c == ';' || vx3pl_isalpha(p, c) || c == '_' || c == '(' || c == ')' || c == ',' ||
                   vx3pl_isoperator(p, c) || left == 1) {
          return done(*kind);
        } else {
          consume();
        }
        break;
      case DIGITS:
        if (!hexchar(c)) return done(*kind);
        consume();
        break;
      case NAME:
        // One character that is no name character may stand before the bracket, so "a [0]" is a
        // single token of five characters.
        if (c == '[' || (!namechar(c) && n == '[')) {
          consume();
          state = SUBSCRIPT;
        } else if (namechar(c)) {
          consume();
        } else {
          // The character that ends a name is not consumed; the next call begins with it.
          return done(LEX_NAME);
        }
        break;
      case SUBSCRIPT:
        // A ] directly before another [ does not end the token. In "a[1][2].y" the first ] goes on
        // to the second group, the second ] takes the dot with it, and the whole text becomes one
        // LEX_ELEMMEMBER.
        if (n == '[' || c != ']') {
          consume();
        } else if (n == '.') {
          consume();
          if (left > 0) consume();
          state = SUBMEMBER;
        } else {
          consume();
          return done(LEX_SUBSCRIPT);
        }
        break;
      case SUBMEMBER:
        // The ( stays in the cursor and comes next as LEX_OPEN.
        if (c == '(') return done(LEX_METHOD);
        if (!namechar(c)) return done(LEX_ELEMMEMBER);
        consume();
        break;
      case MEMBER:
        if (c == '(') return done(LEX_METHOD);
        if (!namechar(c)) return done(LEX_OP1);
        consume();
        break;
      case STRING:
        consume();
        if (c == '"') return done(LEX_STRING);
        break;
    }
  }
  // The characters ran out before a token was finished. Zeroing the count makes later calls of
  // vx3pl_nexttermtoken return false at once.
  p->termcur = cur;
  p->termleft = 0;
  return false;
}

// Clearing kind first is what makes a decimal number come out as LEX_DEC, since the lexer writes
// no kind of its own for one.
bool vx3pl_nexttermtoken(programctx* p, const char** start, u32* length, u32* kind) {
  *kind = 0;
  if (p->termleft == 0) return false;
  return lexer_nexttoken(p, start, length, kind);
}
