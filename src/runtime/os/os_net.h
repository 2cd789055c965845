// os_net: named pipes between instances of the program and IPv4 sockets
// that never block. Everything here is polled from the messenger cycle;
// nothing waits.
//
// Named pipes are Unix stream sockets, one socket file per pipe name in the
// user's pipe folder: $XDG_RUNTIME_DIR/pelux, else "run" below the program's
// data folder (never a shared folder such as /tmp, where another user could
// take the name first). The folder is made 0700 and refused, with a log line
// that says why, unless it is a folder this user owns that nobody else can
// enter, in a folder of this user. Both ends check with SO_PEERCRED that the
// other side runs as the same user, so another account can neither command
// an instance nor pose as one.
//
// Handles are descriptor + 1, so 0 never names an open pipe or socket.
#pragma once
#include "runtime/types.h"

enum : u32 {
  OS_PIPENAMEMAX = 80,   // characters of a pipe name
  OS_PIPEPATHCAP = 108,  // bytes of a socket file's path, its NUL included
  OS_MAXLOCALADDR = 20,
};

// Pipe names come from messages too; only [A-Za-z0-9_.:-], 1 to
// OS_PIPENAMEMAX characters, so that no name leaves the runtime folder.
bool os_pipenamevalid(const char* name);
// The data folder whose "run" folder holds the pipes when XDG_RUNTIME_DIR
// is not set (an absolute path; anything else forgets it).
void os_pipesetdatafolder(const char* folder);
// The socket file of a pipe name (the folder is made and checked first).
// False, with a log line, when the folder is unusable or the path does not
// fit (out of OS_PIPEPATHCAP bytes).
bool os_pipepath(const char* name, char* out, u32 size);

// A listening pipe server, or 0. A socket file left by an ended instance
// is replaced; one with a live server behind it gives 0.
u64 os_createpipeserver(const char* name);
// Closes the listener and removes its socket file.
void os_closepipeserver(u64 server);
// A client waiting on the server: its own handle (ok set to 1), or 0 (ok
// unchanged). The server keeps listening. A client of another user is
// closed unheard (0).
u64 os_peekpipe(u64 server, u8* ok);
// The client end, or 0 when no server of that name is there.
u64 os_openpipe(const char* name);
// 1..n bytes; -2 nothing waiting (never 0); -1 the other end is gone.
i32 os_readpipe(u64 h, void* buf, u32 n);
// Bytes taken (0 when the pipe is full); -2 on failure.
i32 os_writepipe(u64 h, const void* buf, u32 n);
void os_closepipe(u64 h);

// Sockets. Addresses are the bytes a.b.c.d, ports in host order.
// Marks the network present (the first socket call does it too).
void os_socketinit();
// Test hook: the network counts as absent while set.
void os_socketsetmissing(bool missing);
// A socket with its connect under way; -2 without network, -1 when no
// socket could be made.
i64 os_socketconnect(u8 a, u8 b, u8 c, u8 d, u32 port, u8 udp, u32 bufsize);
// A listening socket on 0.0.0.0 (127.0.0.1 with localonly); -1 without
// network or socket, else below 1 when the port cannot be bound or listened
// on (no descriptor is left open), saying why: in use, refused (a port this
// user may not take), or failed otherwise.
enum : i64 { OS_LISTENINUSE = -3, OS_LISTENREFUSED = -4, OS_LISTENFAILED = -5 };
i64 os_socketlisten(u32 port, u32 bufsize, u8 localonly);
// A connected client (peer = its address), below 1 when none is waiting.
i64 os_socketaccept(i64 server, u8 peer[4]);
// Whether the other end of an accepted connection over loopback runs as
// this process's user: the owner of the peer's socket as the kernel's table
// of TCP sockets gives it (the socket whose own address is this
// connection's remote one, and the other way round). 1 this user, 0 another
// user (its id in *uid when given), -1 when it cannot be told (the peer has
// gone, or closed its socket and the kernel shows no owner of it but root;
// the table cannot be read).
i32 os_socketpeerisuser(i64 s, u32* uid = nullptr);
// Bytes; 0 the peer closed; -2 try again (also while connecting); -1 error.
i32 os_socketrecv(i64 s, void* buf, u32 n);
// Bytes; -2 try again; -1 error (a vanished peer raises no signal).
i32 os_socketsend(i64 s, const void* buf, u32 n);
// Looks without taking: 1 something waits, 0 the peer closed, -2 nothing
// yet, -1 error.
i32 os_socketpeek(i64 s);
// What os_socketwait waits for on a handle.
enum : u8 { OS_WAITREAD = 1, OS_WAITWRITE = 2 };
// Waits up to ms for any of n handles (sockets, pipe ends and wake-up
// calls, as the calls here and in os_system hand them out; 0 entries are
// skipped) to be ready for what its events entry asks (NULL: reading).
// Returns the number of handles ready, 0 after the wait, -1 on error. ready
// (may be events itself, or NULL) gets for each handle what was found
// ready; an end or an error counts as ready. n = 0 only sleeps.
i32 os_socketwait(const u64* handles, const u8* events, u8* ready, u32 n, u32 ms);
void os_socketclose(i64 s);
// A set the kernel watches between waits (a handle os_socketwait takes,
// ready when a handle in it is), or 0. Handles stay in it until watched for
// nothing or closed.
u64 os_waitsetopen();
void os_waitsetclose(u64 set);
// Watches handle for events (0: no longer) with tag, what it was watched
// for until now being was (0: not watched, or closed since). False when
// the set refuses it.
bool os_waitsetwatch(u64 set, u64 handle, u8 was, u8 events, u64 tag);
// Without waiting: up to max handles ready now, each as its tag and what it
// is ready for (an end or an error: both); -1 on error.
i32 os_waitsetready(u64 set, u64* tags, u8* ready, u32 max);
// True when name resolves to an IPv4 address whose first byte is not 0.
bool os_gethostbyname(const char* name, u8 out[4]);
// IPv4 addresses of the interfaces that are up, loopback left out.
u32 os_localaddresses(u8 out[OS_MAXLOCALADDR][4]);
// The first of them; 0.0.0.0 when there is none.
void os_localaddress(u8 out[4]);
