// vudi settingsfile: key=value text files for scripts. Lines end in CR LF;
// a value is a decimal number (digits only, or empty), a hexadecimal number
// ("0x..." , written back as "0x%x" in lower case) or text (anything else, a
// minus sign included). Lines longer than a scratch buffer are skipped whole,
// never half read, and an entry that would not read back as it was set is
// refused.
#include <string.h>

#include "runtime/dbg.h"
#include "runtime/memory.h"
#include "runtime/str.h"
#include "script/vm/vm.h"
#include "script/vudi/vudi.h"
#include "storage/fileutil.h"

namespace {

// Keeps the key=value entries of one file in an array and serves scripts from that array.
// vudi_settingsfile turns P1 into a path or key and picks the operation: opening drops the old
// entries, remembers the path and parses the file, getting and setting touch memory alone, and
// saving writes the whole array out. A plain save needs an earlier open, which is where the path
// comes from. Entries own their copies of key and text, so these are freed when the entries are
// dropped or a text is replaced.
constexpr u32 klinemax = 1023;

// Gives null for an object of another type, so the caller has one result to test before it touches
// the payload.
vudisettings* settingsof(rtgrproc* rt, vmvar* mb) {
  rtgrobject* o = vudi_self(rt, mb, VM_SETTINGSFILE_INDEX);
  return o != nullptr && o->type == RTGRT_SETTINGSFILE ? static_cast<vudisettings*>(o->payload) : nullptr;
}

char* dup(rtgrproc* rt, const char* text, u32 n) {
  char* d = static_cast<char*>(memory_alloc(rt->mem, n + 1));
  if (d == nullptr) return nullptr;
  memcpy(d, text, n);
  d[n] = 0;
  return d;
}

// Frees the entries but leaves the path to the callers. Capacity returns to 0 together with the
// table, so room starts afresh.
void clear(rtgrproc* rt, vudisettings* s) {
  for (u32 i = 0; i < s->count; i++) {
    memory_free(rt->mem, s->entries[i].key);
    if (s->entries[i].text != nullptr) memory_free(rt->mem, s->entries[i].text);
  }
  if (s->entries != nullptr) memory_free(rt->mem, s->entries);
  s->entries = nullptr;
  s->capacity = s->count = 0;
}

// Room for one more entry; the array grows by VUDI_SETSTEP.
bool room(rtgrproc* rt, vudisettings* s, u32 want) {
  if (want <= s->capacity) return true;
  // want is the total needed, rounded up to whole steps: with a step of 8, a want of 9 gives 16.
  // The table may move here, so a pointer from find must not be kept across this call.
  u32 cap = (want + VUDI_SETSTEP - 1) / VUDI_SETSTEP * VUDI_SETSTEP;
  void* table = s->entries;
  if (!memory_growtable(rt->mem, &table, s->capacity, cap, static_cast<u32>(sizeof(vudisetting)))) return false;
  s->entries = static_cast<vudisetting*>(table);
  s->capacity = cap;
  return true;
}

// An empty value passes, as the loop finds nothing to reject, so "key=" becomes a decimal entry.
bool isdigits(const char* v) {
  for (; *v != 0; v++)
    if (*v < '0' || *v > '9') return false;
  return true;
}

// One line (at most klinemax bytes) holding '=' into an entry.
void parseline(rtgrproc* rt, vudisettings* s, const char* line, u32 n) {
  char buf[klinemax + 1];
  memcpy(buf, line, n);
  buf[n] = 0;
  // The first '=' splits the line, so "a=b=c" gives key a and text b=c. That is why readsback bars
  // '=' from keys but not from texts.
  char* eq = strchr(buf, '=');
  if (eq == nullptr) return;
  *eq = 0;
  char* value = eq + 1;
  str_trim(buf);
  str_trim(value);
  if (buf[0] == 0 || !room(rt, s, s->count + 1)) return;
  vudisetting e{};
  // The prefix test is case-sensitive: "0X1F" ends up as text.
  if (value[0] == '0' && value[1] == 'x') {
    e.kind = VUDI_SETHEX;
    e.value = static_cast<i32>(str_hextoi(value + 2));
  } else if (isdigits(value)) {
    e.kind = VUDI_SETDECIMAL;
    e.value = str_atoi(value);
  } else {
    e.kind = VUDI_SETTEXT;
    e.text = dup(rt, value, str_len(value));
    if (e.text == nullptr) return;
  }
  e.key = dup(rt, buf, str_len(buf));
  if (e.key == nullptr) {
    // The entry is not in the array yet, so clear would not find this text to free it.
    if (e.text != nullptr) memory_free(rt->mem, e.text);
    return;
  }
  // Appended only once complete. A repeated key is not merged; find returns the first of the two.
  s->entries[s->count++] = e;
}

// Calls each(line, length) for every non-empty line of text; lines too long
// are skipped, with one log line each when log is set.
template <typename F>
void eachline(const char* text, u32 len, bool log, F each) {
  u32 i = 0;
  while (i < len) {
    u32 start = i;
    while (i < len && text[i] != '\r' && text[i] != '\n') i++;
    if (i - start > klinemax && log)
      dbg_printf_i("settingsfile: line of %d bytes skipped\n", static_cast<i32>(i - start));
    else if (i > start && i - start <= klinemax)
      each(text + start, i - start);
    // Steps over one line end character. In "a=1\r\nb=2" the scan stops at 3 and again at 4, where
    // the length is 0 and nothing is called, and then goes on with "b=2" at 5.
    i++;
  }
}

void open(rtgrproc* rt, vudisettings* s, const char* path) {
  clear(rt, s);
  // The path is stored before loading, so after a file that could not be loaded a save still knows
  // where to write.
  if (s->path != nullptr) memory_free(rt->mem, s->path);
  s->path = dup(rt, path, str_len(path));
  u32 len = 0;
  char* text = file_loadlen(rt->mem, path, &len);
  if (text == nullptr) return;
  u32 lines = 0;
  // The first pass counts the lines with '=' so that the table is sized once. It alone logs, or a
  // long line would be reported twice.
  eachline(text, len, true, [&](const char* l, u32 n) { lines += memchr(l, '=', n) != nullptr ? 1 : 0; });
  if (lines > 0 && room(rt, s, lines))
    eachline(text, len, false, [&](const char* l, u32 n) { parseline(rt, s, l, n); });
  memory_tfree(rt->mem, text);
}

// The value's text as the file holds it; out has 16 bytes.
const char* valuetext(const vudisetting* e, char* out) {
  if (e->kind == VUDI_SETTEXT) return e->text;
  char digits[16];
  u32 n = 0;
  u32 v = static_cast<u32>(e->value);
  bool hex = e->kind == VUDI_SETHEX;
  bool negative = !hex && e->value < 0;
  // Negating as unsigned also works for -2147483648, whose magnitude does not fit an i32. With
  // sign and NUL that value takes 12 of the 16 bytes.
  if (negative) v = 0u - v;
  // Digits come out lowest first and are reversed below; the body runs once even for 0, which
  // gives "0".
  do {
    u32 d = hex ? v & 15 : v % 10;
    digits[n++] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
    v = hex ? v >> 4 : v / 10;
  } while (v != 0);
  u32 k = 0;
  if (hex) {
    out[k++] = '0';
    out[k++] = 'x';
  }
  if (negative) out[k++] = '-';
  while (n > 0) out[k++] = digits[--n];
  out[k] = 0;
  return out;
}

void save(rtgrproc* rt, vudisettings* s, const char* path) {
  char num[16];
  u64 total = 0;
  // Adds one byte for '=' and two for the line end, the same 3 that n advances by below: key ab
  // with value 5 takes 6 bytes.
  for (u32 i = 0; i < s->count; i++)
    total += str_len(s->entries[i].key) + 1 + str_len(valuetext(&s->entries[i], num)) + 2;
  char* text = static_cast<char*>(memory_tmalloc(rt->mem, static_cast<u32>(total) + 1));
  if (text == nullptr) return;
  u32 n = 0;
  for (u32 i = 0; i < s->count; i++) {
    const vudisetting* e = &s->entries[i];
    const char* v = valuetext(e, num);
    u32 k = str_len(e->key), m = str_len(v);
    memcpy(text + n, e->key, k);
    text[n + k] = '=';
    memcpy(text + n + k + 1, v, m);
    memcpy(text + n + k + 1 + m, "\r\n", 2);
    n += k + m + 3;
  }
  if (!file_replace(path, text, n)) dbg_printf_s("settingsfile: %s not saved\n", path);
  memory_tfree(rt->mem, text);
}

vudisetting* find(vudisettings* s, const char* key) {
  for (u32 i = 0; i < s->count; i++)
    if (str_equal(s->entries[i].key, key)) return &s->entries[i];
  return nullptr;
}

// A key or text that would change other entries when read back: empty, with
// '=' in the key, or with a line end in either.
bool readsback(const char* key, const char* text) {
  if (key[0] == 0 || strpbrk(key, "=\r\n") != nullptr) return false;
  return text == nullptr || strpbrk(text, "\r\n") == nullptr;
}

void set(rtgrproc* rt, vudisettings* s, const char* key, vmvar* value) {
  char* text = nullptr;
  u32 textlen = 0;
  if (vudi_isstring(value)) {
    // A UTF-16 unit needs at most 3 bytes in UTF-8; a surrogate pair needs 4 for its two units.
    u32 units = str_wlen(value->text);
    text = static_cast<char*>(memory_tmalloc(rt->mem, units * 3 + 1));
    if (text == nullptr) return;
    textlen = str_wtoutf8(value->text, text, units * 3 + 1);
  }
  // 11 is the length of "-2147483648", the longest number text, so a numeric entry may have a key
  // of up to 1011 bytes.
  if (!readsback(key, text) || str_len(key) + 1 + (text != nullptr ? textlen : 11) > klinemax) {
    dbg_printf_s("settingsfile: entry %s refused\n", key);
    if (text != nullptr) memory_tfree(rt->mem, text);
    return;
  }
  vudisetting* e = find(s, key);
  if (e == nullptr && room(rt, s, s->count + 1)) {
    char* k = dup(rt, key, str_len(key));
    if (k != nullptr) {
      e = &s->entries[s->count++];
      *e = vudisetting{};
      e->key = k;
    }
  }
  if (e != nullptr && text != nullptr) {
    // The new text is copied before the old one is freed, so a failed allocation leaves the old
    // value in place.
    char* t = dup(rt, text, textlen);
    if (t != nullptr) {
      if (e->text != nullptr) memory_free(rt->mem, e->text);
      e->text = t;
      e->kind = VUDI_SETTEXT;
      e->value = 0;
    }
  } else if (e != nullptr) {
    if (e->text != nullptr) memory_free(rt->mem, e->text);
    e->text = nullptr;
    // A hexadecimal entry stays hexadecimal: 0x10 set to 32 is saved as 0x20.
    if (e->kind == VUDI_SETTEXT) e->kind = VUDI_SETDECIMAL;
    e->value = vudi_int(value);
  }
  if (text != nullptr) memory_tfree(rt->mem, text);
}

}  // namespace

void vudi_settingsfile(rtgrproc* rt, u32 method, vmvar* mb) {
  vudisettings* s = settingsof(rt, mb);
  if (s == nullptr) return;
  char* key = memory_getbuf1k(rt->mem);
  if (key == nullptr) return;
  bool has = method != VF_SETTINGSFILE_SAVE && vudi_path(&mb[VM_SETTINGSFILE_P1], key);
  switch (method) {
    case VF_SETTINGSFILE_OPEN:
      if (has) open(rt, s, key);
      break;
    case VF_SETTINGSFILE_SAVE:
      if (s->path != nullptr) save(rt, s, s->path);
      break;
    case VF_SETTINGSFILE_SAVECOPY:
      if (has) save(rt, s, key);
      break;
    case VF_SETTINGSFILE_GET: {
      // Set first, so a missing key or an unusable P1 reads as 0.
      vudi_setint(&mb[VM_SETTINGSFILE_VALUE], 0);
      vudisetting* e = has ? find(s, key) : nullptr;
      if (e != nullptr && e->kind == VUDI_SETTEXT)
        vudi_setstring(rt, &mb[VM_SETTINGSFILE_VALUE], e->text);
      else if (e != nullptr)
        vudi_setint(&mb[VM_SETTINGSFILE_VALUE], e->value);
      break;
    }
    case VF_SETTINGSFILE_SET:
      if (has) set(rt, s, key, &mb[VM_SETTINGSFILE_VALUE]);
      break;
    default: break;
  }
  // The cases leave by break to reach this release; a return inside the switch would keep the
  // buffer.
  memory_releasebuf1k(rt->mem);
}

// Frees what s holds, not s itself.
void vudi_releasesettings(rtgrproc* rt, vudisettings* s) {
  clear(rt, s);
  if (s->path != nullptr) memory_free(rt->mem, s->path);
  s->path = nullptr;
}
