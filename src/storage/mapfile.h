// mapfile: files as memory. mapfile64 keeps one file open with up to four
// independent views at 64-bit offsets; mappedfile maps a whole file in one
// view. Both sit on the mapping calls of runtime/os/os_file.h.
#pragma once
#include "runtime/os/os_file.h"
#include "runtime/types.h"

struct mapfile64view {
  u64 offset;
  u32 size;
  u8* ptr;
  u8 mapped;
};

struct mapfile64 {
  void* file;  // NULL when closed
  osview views[4];
  void* mapping;  // made by the first map after open, kept until close
  u64 size;       // the file's size when it was opened
  u8 readonly;
  mapfile64view v[4];
};

void mapfile64_init(mapfile64* m);
// Closes what m had open, then opens path read/write; a missing file is
// created with the given size (an existing file keeps its own).
bool mapfile64_open(mapfile64* m, const char* path, u32 size);
bool mapfile64_openro(mapfile64* m, const char* path);
// Map view 0..3 (unmapping it first); the address or NULL.
u8* mapfile64_map(mapfile64* m, u64 offset, u32 len);
u8* mapfile64_map1(mapfile64* m, u64 offset, u32 len);
u8* mapfile64_map2(mapfile64* m, u64 offset, u32 len);
u8* mapfile64_map3(mapfile64* m, u64 offset, u32 len);
u8* mapfile64_mapview(mapfile64* m, u32 view, u64 offset, u32 len);
void mapfile64_unmap(mapfile64* m);
void mapfile64_unmap1(mapfile64* m);
void mapfile64_unmap2(mapfile64* m);
void mapfile64_unmap3(mapfile64* m);
void mapfile64_unmapall(mapfile64* m);
void mapfile64_flush(mapfile64* m);  // view 0, when mapped
void mapfile64_close(mapfile64* m);
void mapfile64_close2(mapfile64* m);

struct mappedfile {
  u8* view;
  void* file;  // NULL when closed
  u32 size;    // created: rounded up to 4096; opened: the exact size
  u32 pages;
  void* mapping;
};

void mappedfile_init(mappedfile* mf);
u8* mappedfile_create(mappedfile* mf, const char* path, u32 size);
u8* mappedfile_open(mappedfile* mf, const char* path);
u8* mappedfile_openro(mappedfile* mf, const char* path);
void mappedfile_close(mappedfile* mf);
void mappedfile_close2(mappedfile* mf);
void mappedfile_close3(mappedfile* mf);
// Unmaps, sets the length (0xFFFFFFFF keeps it) and closes; mf is not zeroed.
void mappedfile_closesize(mappedfile* mf, u32 size);
