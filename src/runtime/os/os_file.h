// os_file: files, folders, listings and memory mapping at the system
// boundary. Paths are program paths (UTF-8, '/' separators), which on this
// system are the native paths. Nothing here allocates from a memory object;
// callers add the bookkeeping.
//
// Handles: a file handle is the descriptor + 1 (so 0 can stay "failure"),
// a listing handle is a pointer (always >= 2), a mapping handle points to a
// small record. Every descriptor is opened close-on-exec.
#pragma once
#include "runtime/types.h"

// Longest program path in characters. Longer paths are refused, never cut:
// a cut path names another file.
#define OS_MAXPATH 260

// Open modes of os_openfile.
enum : i32 {
  OS_OPEN_READ = 1,       // existing file, read only
  OS_OPEN_WRITENEW = 2,   // create or truncate, write only
  OS_OPEN_APPEND = 3,     // open or create, write only, positioned at the end
  OS_OPEN_READWRITE = 4,  // open or create, read and write
  OS_OPEN_EXISTING = 5,   // existing file, read and write
};

// Path conversion. A path starting with "//" (a network path elsewhere) or
// longer than OS_MAXPATH characters is refused. os_nativepath copies an
// accepted path into dst (cap bytes, NUL included); os_programpath is its
// reverse for paths the system hands out. Both return false and leave dst
// empty when the path is refused or does not fit.
bool os_pathok(const char* path);
bool os_nativepath(const char* path, char* dst, u32 cap);
bool os_programpath(const char* native, char* dst, u32 cap);

// Files. Failures give NULL, 0 or false.
void* os_openfile(const char* path, i32 mode);  // folders are refused
u32 os_seek(void* h, i32 offset);               // from the start; -1 = to the end; new position or 0xFFFFFFFF
u32 os_tell(void* h);
u32 os_readfile(void* h, void* buf, u32 n);         // bytes read (may be short)
u32 os_writefile(void* h, const void* buf, u32 n);  // bytes written (may be short)
void os_closefile(void* h);
u64 os_getfilesize(void* h);  // leaves the position at the end of the file
// Sets the length and positions there. A shrink is refused while any view
// of the file is mapped in this process: the pages past the new end would
// fault on the next touch.
bool os_setfilesize(void* h, u64 size);
bool os_exists(const char* path);  // a file or a folder
bool os_deletefile(const char* path);
bool os_renamefile(const char* from, const char* to);  // replaces an existing target
// Data and length of the file on the disk.
bool os_syncfile(void* h);
// The folder entry of path (after a create or a rename) on the disk.
bool os_syncfolder(const char* path);
u32 os_pathtype(const char* path);  // always 0 (no type)

// Folders.
bool os_mkdir(const char* path);
// A new folder with exactly the access bits mode, whatever the umask; the
// bits go on the folder just made, never through a link put in its place.
bool os_mkdirmode(const char* path, u32 mode);
bool os_rmdir(const char* path);
// A folder for this user's eyes alone: made 0700 when missing; an existing
// one of this user loses every access bit of group and others. Never
// through a link, never another user's folder. True when path is then a
// folder that only its owner, this user, can enter.
bool os_privatefolder(const char* path);
// The file behind h, when it is this user's, loses every access bit of
// group and others. True when only its owner may read it then.
bool os_privatefile(void* h);
bool os_chdir(const char* path);

// For tree walks, which never follow symbolic links: what is at path
// itself (trailing '/' ignored).
enum : u32 { OS_LT_NONE = 0, OS_LT_FILE = 1, OS_LT_DIR = 2, OS_LT_LINK = 3 };
u32 os_lstattype(const char* path);
// A folder at the top of a file system: "/" or a mount point.
bool os_isfsroot(const char* path);
// The user's home folder ($HOME), by identity rather than spelling.
bool os_ishome(const char* path);

// Listing state, cleared by the caller before os_findfirst. The drive fields
// exist for the record's shape; this system has no drives and "/" is
// listed as an ordinary folder.
struct osfind {
  u8 started;
  u8 drivesread;
  u32 drivecursor;
  u8 drivesdone;
  char drives[26];
  u32 drivecount;
  // Set by the caller: refuse a folder path whose last part is a symbolic
  // link, so that tree walks never step through one.
  u8 nofollow;
  // The entry last returned: a symbolic link (reported as a file).
  u8 islink;
};

// folder must end in '/'. Returns a listing handle, 0 on failure.
void* os_findfirst(const char* folder, osfind* f);
// 0 at the end, 1 for a file (symbolic links included), 2 for a folder.
// "." and ".." are returned like any other entry. A name that does not fit
// in cap bytes (NUL included) is skipped, never cut.
i32 os_findnext(void* h, char* name, osfind* f, u32 cap);
void os_findclose(void* h);  // nothing for 0 and 1

// One mapped view.
struct osview {
  void* file;
  u8* view;  // NULL when mapping failed
  u32 size;  // length in bytes
  u32 pad;
  u64 offset;  // file offset of the view
};
// 32 bytes with 8-byte pointers (the browser build has 4-byte ones).
static_assert(sizeof(void*) != 8 || sizeof(osview) == 32, "osview is 32 bytes");

// Whole-file mappings. Each returns the file handle even when no view could
// be mapped (*view NULL); the caller closes it. A read/write mapping longer
// than the file lengthens it; a read-only one longer than the file, or a
// size 0 on an empty file, fails.
void* os_createmappedfile(const char* path, u32 pages, u8** view, void** mapping);
void* os_openmappedfile_ro(const char* path, u32 offset, u32 size, u8** view, void** mapping);
void* os_openmappedfile(const char* path, u32 offset, u32 size, u8** view, void** mapping);
// Flush, unmap the view made with the mapping, close mapping and file.
void os_closemappedfile(void* file, void* view, void** mapping);
// Unmap (no flush), close the mapping, set the length (0xFFFFFFFF keeps
// it) and close the file.
void os_closemappedfilesize(void* file, u32 size, void* view, void** mapping);

// A view at a 64-bit offset. The mapping is made at the first call (when
// *mapping is NULL) and covers the file's length at that moment; a view
// past that length fails. size 0 maps to the end of the mapping.
u8* os_mapfile64(u8 readonly, void* file, void** mapping, osview* v, u64 offset, u32 size);
void os_unmapfile64(osview* v);  // flush, unmap, clear v->view
void os_flushview(void* mapping, osview* v);
void os_closemapping(void** mapping);

// The descriptor behind a file handle and back (-1 for NULL).
int os_fd(void* h);
void* os_handle(int fd);
// True when this process has any mapping of the file behind fd.
bool os_filehasviews(int fd);

// Test hook: the retry loops of the mapping functions keep their attempt
// counts and log lines but skip the 1 ms waits between attempts.
void os_file_setretrywait(bool wait);

// Exclusive locks between processes. The lock file (made 0600 when missing)
// must be a regular file of this user; the lock lasts until os_unlockfile or
// the end of the process, and no child process inherits it. Result: a
// handle (> 0), 0 when another process holds the lock, -1 when the file
// cannot serve as a lock (logged with the path and the reason).
i64 os_lockfile(const char* path);
void os_unlockfile(i64 h);
