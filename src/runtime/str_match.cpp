// Wildcard matching.
#include "runtime/str.h"

// '*' takes at least one character, except that stars at the end of the
// pattern may also take nothing ("a*" matches "a", "a*x" does not). On a
// mismatch the last '*' takes one character more and the rest is tried
// again, so a match is never missed.
bool str_wildcardmatch(const char* pattern, const char* text) {
  char p[str_maxchars + 1];
  char t[str_maxchars + 1];
  str_copy(p, pattern, str_maxchars);
  str_copy(t, text, str_maxchars);
  str_tolower(p);
  str_tolower(t);

  u32 pi = 0, ti = 0;
  bool havestar = false;
  u32 star = 0;      // pattern position of the last '*'
  u32 starnext = 0;  // text position after what that '*' took
  while (t[ti] != 0) {
    if (p[pi] == '*') {
      havestar = true;
      star = pi;
      starnext = ti + 1;
      pi++;
      ti = starnext;
    } else if (p[pi] != 0 && (p[pi] == '?' || p[pi] == t[ti])) {
      pi++;
      ti++;
    } else if (havestar) {
      pi = star + 1;
      ti = ++starnext;
    } else {
      return false;
    }
  }
  while (p[pi] == '*') pi++;
  return p[pi] == 0;
}
