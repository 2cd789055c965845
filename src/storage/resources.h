// resources: reads entries of the resource archive linked into the program,
// by name and optionally below a folder prefix. Stored entries are returned
// in place; compressed ones are inflated into a ring of four buffers.
#pragma once
#include "runtime/memory.h"
#include "runtime/types.h"

struct strbuf;

// The archive the build links in (generated from res/ by tools/respack).
extern const u8 resarchive_data[];
extern const u32 resarchive_size;

struct archiveentry {
  u32 nameoffset;
  u32 dataoffset;
  u32 storedlen;
  u32 origlen;  // 0: stored as it is; else the inflated length
};

struct resourceentry {
  const char* name;  // inside the archive
  u8 compressed;
  u32 storedlen;
  u32 origlen;
  u8 builtin;
  const u8* data;  // inside the archive
};

struct resources {
  memory* mem;
  pool pl;
  resourceentry** index;
  u32 capacity;
  u32 count;
  char* prefix;
  u32 prefixlen;
  u8 nodir;  // the last folder could not be stored: nothing is found
  u8* buffers[4];
  u32 ring;
  const u8* archive;  // the linked archive unless a test gave another
  u32 archivelen;
};

void resources_init(resources* r, memory* m);
// Reads another archive image (tests, the packer's own check).
void resources_initarchive(resources* r, memory* m, const u8* archive, u32 len);
void resources_free(resources* r);
void resources_setdir(resources* r, const char* dir);
resourceentry* resources_find(resources* r, const char* name);
bool resources_exists(resources* r, const char* name);
// Valid until four further compressed entries are read through r.
const u8* resources_get(resources* r, const char* name, u32* len);
const u8* resources_getdata(resources* r, const char* name);
void resources_appenddir(resources* r, const char* dir, strbuf* sb);
// There is no global store: always "not found".
const u8* resources_getptrlen(const char* name, u32* len);

// Builds an archive image from named entries; each is compressed when that
// makes it smaller. The image is a dynamic block of m; NULL on failure.
struct resinput {
  const char* name;
  const u8* data;
  u32 len;
};
u8* resources_pack(memory* m, const resinput* entries, u32 count, u32* outlen);
