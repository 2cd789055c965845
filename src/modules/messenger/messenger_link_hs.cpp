// messenger links: the three-step peer handshake, on any transport.
#include <cstring>

#include "modules/appctx.h"
#include "modules/messenger/linkcodes.h"
#include "modules/messenger/messenger_link.h"

// Runs both ends of the link handshake as a state machine that advances at most one state per
// linkhs_step call. Each end sends a random challenge and checks the other's answer to it; the
// acceptor then sends its host name, and the opener replies with its own. All bytes go through the
// linkio passed in, and progress lives in linkhs, so a call that finds nothing to read returns and
// the next one resumes. The caller closes the handle when a step fails.
enum : u32 { STEP1 = 11, STEP2 = 17, STEP3 = 10 };

static bool magic(const u8* b) { return b[0] == 'v' && b[1] == 'x' && b[2] == '3'; }

static void put_magic(u8* b) {
  b[0] = 'v';
  b[1] = 'x';
  b[2] = '3';
}

// Low byte first whatever the host's byte order: 0x1234 goes out as 34 12.
static void put_challenge(u8* b, const u16 c[3]) {
  for (u32 i = 0; i < 3; i++) {
    b[2 * i] = static_cast<u8>(c[i]);
    b[2 * i + 1] = static_cast<u8>(c[i] >> 8);
  }
}

static void get_challenge(const u8* b, u16 c[3]) {
  for (u32 i = 0; i < 3; i++) c[i] = static_cast<u16>(b[2 * i] | (b[2 * i + 1] << 8));
}

static void draw(messenger* m, linkhs* hs) {
  app_srandom(static_cast<u32>(messenger_now(m)));
  for (u32 i = 0; i < 3; i++) hs->challenge[i] = static_cast<u16>(app_random(65535));
}

// Counts the terminating zero, so a 4-character name gives 5. The length must fit one byte: a
// hostnamelen of 255 would wrap to 0, which the peer refuses.
static u8 own_namelen(messenger* m) { return static_cast<u8>(m->hostnamelen + 1); }

static bool write_all(const linkio* io, u64 h, const void* b, u32 n) {
  return io->write(h, b, n) == static_cast<i32>(n);
}

static bool answers_match(const u8* got, const u16 challenge[3], u32 step) {
  u8 want[6];
  linkcodes_answer(challenge, step, want);
  return memcmp(got, want, 6) == 0;
}

// Each step arrives in one read of exactly its size; anything shorter is
// thrown away and the step waits for its deadline. 1 read, 0 wait, -1 gone.
static i32 read_step(const linkio* io, u64 h, u8* b, u32 n) {
  i32 r = io->read(h, b, n);
  if (r == -2) return 0;
  if (r < 0) return -1;
  return r == static_cast<i32>(n) ? 1 : 0;
}

// Takes a step 1 that has already been read. hs->challenge must be drawn before, since it goes out
// here and step 3 is checked against it.
i32 linkhs_acceptstep1(messenger* m, linkhs* hs, const linkio* io, u64 h, const u8 step1[11]) {
  if (!magic(step1) || step1[9] != 1 || step1[10] == 0) return -1;
  hs->peernamelen = step1[10];
  u16 theirs[3];
  get_challenge(step1 + 3, theirs);
  u8 b[STEP2];
  put_magic(b);
  linkcodes_answer(theirs, 2, b + 3);
  put_challenge(b + 9, hs->challenge);
  b[15] = 2;
  b[16] = own_namelen(m);
  if (!write_all(io, h, b, STEP2)) return -1;
  hs->deadline = messenger_now(m) + LINK_STEPMS;
  hs->state = LINKHS_WAITSTEP3;
  return 0;
}

// Returns 1 when the peer's name is in name, 0 while the handshake goes on, -1 when it has failed.
i32 linkhs_step(messenger* m, linkhs* hs, const linkio* io, u64 h, char name[256]) {
  u64 now = messenger_now(m);
  u8 b[256];
  switch (hs->state) {
    case LINKHS_ACCEPTED:
      draw(m, hs);
      hs->deadline = now + LINK_STEPMS;
      hs->state = LINKHS_WAITSTEP1;
      return 0;
    case LINKHS_OPENED: {
      draw(m, hs);
      put_magic(b);
      put_challenge(b + 3, hs->challenge);
      b[9] = 1;
      b[10] = own_namelen(m);
      i32 w = io->write(h, b, STEP1);
      // Nothing was sent and the state stays LINKHS_OPENED, so the next call can draw a fresh
      // challenge.
      if (w == 0) return 0;  // try again next tick; no deadline yet
      if (w != STEP1) return -1;
      hs->deadline = now + LINK_STEPMS;
      hs->state = LINKHS_WAITSTEP2;
      return 0;
    }
    default: break;
  }
  // Checked only here because the two starting states above have no deadline yet.
  if (now > hs->deadline) return -1;
  switch (hs->state) {
    case LINKHS_WAITSTEP1: {
      i32 r = read_step(io, h, b, STEP1);
      if (r <= 0) return r;
      return linkhs_acceptstep1(m, hs, io, h, b);
    }
    case LINKHS_WAITSTEP3: {
      i32 r = read_step(io, h, b, STEP3);
      if (r <= 0) return r;
      if (!magic(b) || b[9] != 3 || !answers_match(b + 3, hs->challenge, 3)) return -1;
      if (!write_all(io, h, m->hostname, own_namelen(m))) return -1;
      hs->deadline = now + LINK_STEPMS;
      hs->state = LINKHS_WAITOPENERNAME;
      return 0;
    }
    case LINKHS_WAITSTEP2: {
      i32 r = read_step(io, h, b, STEP2);
      if (r <= 0) return r;
      if (!magic(b) || b[15] != 2 || b[16] == 0 || !answers_match(b + 3, hs->challenge, 2)) return -1;
      hs->peernamelen = b[16];
      u16 theirs[3];
      get_challenge(b + 9, theirs);
      u8 s3[STEP3];
      put_magic(s3);
      linkcodes_answer(theirs, 3, s3 + 3);
      s3[9] = 3;
      if (!write_all(io, h, s3, STEP3)) return -1;
      hs->deadline = now + LINK_STEPMS;
      hs->state = LINKHS_WAITACCEPTERNAME;
      return 0;
    }
    case LINKHS_WAITOPENERNAME:
    case LINKHS_WAITACCEPTERNAME: {
      // Exactly the announced length: frames may follow right behind it.
      u32 n = hs->peernamelen;
      if (n == 0 || n > 255) return -1;
      i32 r = read_step(io, h, b, n);
      if (r <= 0) return r;
      // The announced length includes the zero, so name is a terminated string for the caller.
      if (b[n - 1] != 0) return -1;
      memcpy(name, b, n);
      // The opener sends its name last, only after the acceptor's has arrived; the acceptor sent
      // its own after step 3.
      if (hs->state == LINKHS_WAITACCEPTERNAME && !write_all(io, h, m->hostname, own_namelen(m))) return -1;
      return 1;
    }
    default: return -1;
  }
}
