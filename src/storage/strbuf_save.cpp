// strbuf_save: a builder's text written to a file.
#include "runtime/strbuf.h"
#include "storage/fileutil.h"

bool strbuf_save(strbuf* sb, const char* path) {
  if (!sb->buf) return false;
  file f;
  file_init(&f, sb->memory);
  bool ok = file_save(&f, path, sb->buf, sb->len);
  file_close(&f);
  return ok;
}
