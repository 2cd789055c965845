// appctx: the command line and option look-up.
#include <string.h>

#include "modules/appctx.h"
#include "runtime/os/os_process.h"

i32 app_splitcmdline(const char* line, char* text, u32 size, char** argv, i32 max) {
  i32 count = 0;
  u32 used = 0;
  const char* p = line;
  while (*p && count < max) {
    while (*p == ' ') p++;
    if (!*p) break;
    const char* start;
    u32 len;
    if (*p == '"') {
      // Runs to the next quote (or the end); the next word may follow
      // the closing quote without a blank.
      start = ++p;
      while (*p && *p != '"') p++;
      len = static_cast<u32>(p - start);
      if (*p == '"') p++;
    } else {
      start = p;
      while (*p && *p != ' ') p++;
      len = static_cast<u32>(p - start);
    }
    if (used + len + 1 > size) break;
    memcpy(text + used, start, len);
    text[used + len] = 0;
    argv[count++] = text + used;
    used += len + 1;
  }
  return count;
}

i32 app_parseargs(appctx* app, i32 n, const char* const* words) {
  if (n > APP_MAXARGS) n = APP_MAXARGS;
  if (n <= 0) {
    app->argv = static_cast<char**>(memory_allocstaticz(&app->mem, 2 * sizeof(char*)));
    app->argv[0] = app->progname;
    app->argc = 1;
    return 1;
  }
  char** argv = static_cast<char**>(memory_allocstaticz(&app->mem, static_cast<u32>(n + 1) * sizeof(char*)));
  for (i32 i = 0; i < n; i++) argv[i] = memory_strdup(&app->mem, words[i]);
  app->argv = argv;
  app->argc = n;
  return n;
}

i32 app_parsecmdline(appctx* app) {
  // Pointer slots first, the words behind them: the sizes the OS layer's
  // reader is made for.
  char* block = static_cast<char*>(memory_tmalloc(&app->mem, 65536));
  char** words = reinterpret_cast<char**>(block);
  i32 n = os_commandline(words, block + OS_CMDLINEARGS * sizeof(char*));
  i32 argc = app_parseargs(app, n, words);
  memory_tfree(&app->mem, block);
  memory_compactmem(&app->mem);
  return argc;
}

static void app_needargs(appctx* app) {
  if (app->argc == 0) app_parsecmdline(app);
}

u32 app_argcount(appctx* app) {
  app_needargs(app);
  return app->argc < 2 ? 0 : static_cast<u32>(app->argc - 1);
}

bool app_hasoption(appctx* app, const char* name) {
  app_needargs(app);
  size_t len = strlen(name);
  for (i32 i = 1; i < app->argc; i++) {
    const char* a = app->argv[i];
    if (a[0] == '-' && strncmp(a + 1, name, len) == 0) return true;
  }
  return false;
}

bool app_getoption(appctx* app, const char* name, char out[1000]) {
  out[0] = 0;
  app_needargs(app);
  // "-" name "=" in 99 bytes: a longer name matches nothing rather than a
  // cut pattern matching the wrong option.
  char pattern[99];
  size_t len = strlen(name);
  if (len + 2 > sizeof pattern - 1) return false;
  pattern[0] = '-';
  memcpy(pattern + 1, name, len);
  pattern[len + 1] = '=';
  pattern[len + 2] = 0;
  for (i32 i = 1; i < app->argc; i++) {
    const char* a = app->argv[i];
    if (strncmp(a, pattern, len + 2) != 0) continue;
    const char* v = strchr(a, '=') + 1;
    size_t n = strnlen(v, 999);
    memcpy(out, v, n);
    out[n] = 0;
    return true;
  }
  return false;
}
