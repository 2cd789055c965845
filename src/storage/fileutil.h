// fileutil: whole-file helpers over the OS layer (runtime/os/os_file.h).
// Paths are program paths. Files are read through reads, never mapped:
// another program may cut a file under us, and a mapped page past the cut
// would end the process. Missing files read as NULL or 0; nothing is
// logged but a file cut while it was read.
#pragma once
#include "runtime/types.h"

struct memory;
struct strbuf;

// A minimal write handle.
struct file {
  memory* mem;
  void* handle;  // NULL when closed
};

void file_init(file* f, memory* m);
void file_close(file* f);

// Creates or truncates the file and writes n bytes; true when all n were
// written (n = 0 leaves an empty file and gives false).
bool file_save(file* f, const char* path, const void* bytes, i32 n);
// Each write gets the rest until all n bytes are written; false when a write
// writes nothing.
bool file_writeall(void* h, const void* bytes, u64 n);

// Puts the finished file aside in place of path for good: aside's data on the
// disk, one atomic rename over path, then the folder entry on the disk. On
// failure path is untouched (aside may remain; the caller removes it).
bool file_putinplace(const char* aside, const char* path);
// Replaces the whole file at path with n bytes so that a crash at any moment
// leaves either the old file or the new one, never a mix: written aside (path
// + ".new"), then file_putinplace. False, with path untouched and no aside file
// left, when any step fails.
bool file_replace(const char* path, const void* bytes, u32 n);

// Writes the builder's text to a new file (file_save); false without writing
// when there is none.
bool strbuf_save(strbuf* sb, const char* path);

// The whole file in a temporary block of m (size + 1 bytes, NUL after the
// data; give it back with memory_tfree). NULL when missing or empty. A file
// cut after its size was taken gives the bytes that were read (*len of them,
// NULL for none) and a line that names it.
char* file_load(memory* m, const char* path);
char* file_loadlen(memory* m, const char* path, u32* len);

// n > 0: one read of at most n bytes, no NUL. n = 0: the whole file and a
// NUL after it; the buffer must hold file_size + 1 bytes. Bytes read.
u32 file_read(const char* path, void* buf, u32 n);
// n = 0 means the length of the NUL-terminated text. Creates or truncates.
bool file_write(const char* path, const void* bytes, u32 n);
// Writes n bytes to an open handle, stopping at the first failed write.
void file_writehandle(void* h, const void* bytes, i32 n);

u32 file_size(const char* path);         // 0 when it cannot be opened
bool file_exists(const char* path);      // a readable file (folders are not files)
bool file_pathexists(const char* path);  // a file or a folder
bool file_delete(const char* path);
bool file_mkdir(const char* path);
// Makes the folder and each missing folder above it (a fresh account has no
// ~/.local/share yet); true when path is a folder at the end. With mode the
// folders it makes get exactly those access bits (installed folders are
// 0755 under any umask).
bool file_mkdirs(const char* path);
bool file_mkdirs(const char* path, u32 mode);
bool file_rmdir(const char* path);
void* file_openhandle(const char* path, i32 mode);
void file_closehandle(void* h);

// Copies the source's bytes over the destination (created when missing)
// and ends it at their length; 1 when copied, 0 when the source is missing
// or empty (nothing is created then) or a read or write fails. A source cut
// while it was read gives a copy of the bytes read and a line that names it.
i32 file_copy(const char* src, const char* dst);
// Both files non-empty, of one size and with the same bytes, read in
// chunks of a temporary block of m; a file cut while it was read is not the
// same (and a line names it), nor are files when the block cannot be had.
bool file_same(memory* m, const char* a, const char* b);
