// The browser build's archive: the page's file cache (resources_web.h) behind
// the calls of resources.h that the GUI runtime uses.
#include <cstring>

#include "runtime/dbg.h"
#include "runtime/os/os_web.h"
#include "runtime/str.h"
#include "storage/resources.h"
#include "storage/resources_web.h"

enum : u32 { WEBCACHE_STEP = 32, WEBCACHE_NAMEMAX = 255 };
enum : u8 { WEBFILE_ASKED = 0, WEBFILE_PRESENT = 1, WEBFILE_MISSING = 2 };

struct webfile {
  char name[WEBCACHE_NAMEMAX + 1];
  u8 state;
  u8* data;
  u32 len;
};

// The page's one cache: every runtime of the page reads the same files.
static struct {
  memory* mem;
  webfile** files;
  u32 count;
  u32 capacity;
  u32 requests;
} webcache;

void resources_webinit(memory* m) {
  std::memset(&webcache, 0, sizeof(webcache));
  webcache.mem = m;
}

void resources_webfree() {
  for (u32 i = 0; i < webcache.count; i++) {
    if (webcache.files[i]->data != nullptr) memory_free(webcache.mem, webcache.files[i]->data);
    memory_free(webcache.mem, webcache.files[i]);
  }
  if (webcache.files != nullptr) memory_free(webcache.mem, webcache.files);
  resources_webinit(nullptr);
}

static webfile* lookup(const char* name) {
  for (u32 i = 0; i < webcache.count; i++)
    if (str_equal(webcache.files[i]->name, name)) return webcache.files[i];
  return nullptr;
}

static webfile* add(const char* name) {
  if (webcache.mem == nullptr || str_len(name) > WEBCACHE_NAMEMAX) return nullptr;
  if (webcache.count == webcache.capacity) {
    u32 cap = webcache.capacity + WEBCACHE_STEP;
    webfile** t = static_cast<webfile**>(memory_allocz(webcache.mem, cap * static_cast<u32>(sizeof(webfile*))));
    if (t == nullptr) return nullptr;
    if (webcache.files != nullptr) {
      std::memcpy(t, webcache.files, webcache.count * sizeof(webfile*));
      memory_free(webcache.mem, webcache.files);
    }
    webcache.files = t;
    webcache.capacity = cap;
  }
  webfile* f = static_cast<webfile*>(memory_allocz(webcache.mem, sizeof(webfile)));
  if (f == nullptr) return nullptr;
  str_copy(f->name, name, WEBCACHE_NAMEMAX);
  webcache.files[webcache.count++] = f;
  return f;
}

bool resources_webput(const char* name, u32 found, const u8* data, u32 len) {
  webfile* f = lookup(name);
  if (f == nullptr) f = add(name);
  if (f == nullptr || f->state == WEBFILE_PRESENT) return f != nullptr;
  if (found == 0) {
    f->state = WEBFILE_MISSING;
    return true;
  }
  // One byte more, so that an empty file has a block too.
  u8* copy = static_cast<u8*>(memory_alloc(webcache.mem, len + 1));
  if (copy == nullptr) return false;
  if (len != 0) std::memcpy(copy, data, len);
  f->data = copy;
  f->len = len;
  f->state = WEBFILE_PRESENT;
  return true;
}

i32 resources_webstate(const char* name) {
  const webfile* f = lookup(name);
  if (f == nullptr || f->state == WEBFILE_ASKED) return -1;
  return f->state == WEBFILE_PRESENT ? 1 : 0;
}

// The file when it is there; else it is asked for (once) and reads as
// missing for now.
static const webfile* fetch(const char* name) {
  webfile* f = lookup(name);
  if (f != nullptr) return f->state == WEBFILE_PRESENT ? f : nullptr;
  f = add(name);
  if (f != nullptr) os_webgetresfile(name, ++webcache.requests);
  return nullptr;
}

void resources_init(resources* r, memory* m) {
  std::memset(r, 0, sizeof(*r));
  r->mem = m;
}

void resources_initarchive(resources* r, memory* m, const u8*, u32) { resources_init(r, m); }

void resources_free(resources* r) { std::memset(r, 0, sizeof(*r)); }

bool resources_exists(resources*, const char* name) { return fetch(name) != nullptr; }

const u8* resources_get(resources*, const char* name, u32* len) {
  const webfile* f = fetch(name);
  *len = f != nullptr ? f->len : 0;
  return f != nullptr ? f->data : nullptr;
}

// The page links no archive: the files come from the cache.
extern const u8 resarchive_data[] = {0};
extern const u32 resarchive_size = 0;
