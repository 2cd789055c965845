// messenger frames: cutting a link's byte stream into frames.
#include <cstring>

#include "modules/messenger/messenger_link.h"
#include "runtime/dbg.h"
#include "runtime/fmt.h"

static u32 rd32(const u8* p) {
  return static_cast<u32>(p[0]) | (static_cast<u32>(p[1]) << 8) | (static_cast<u32>(p[2]) << 16) |
         (static_cast<u32>(p[3]) << 24);
}

bool messenger_linkmidframe(const hostlink* l) {
  return l->kept != nullptr && (l->keptlen < 8 || rd32(l->kept + 4) > l->keptlen);
}

// The link ends; a peer that links again and again to send such bytes
// makes a line (and its dump) now and then.
static void broken(messenger* m, const linkio* io, const char* why, const u8* at, u32 avail) {
  u32 n = 0;
  if (!messenger_linedue(m, MSGLINE_BROKEN, &n)) return;
  char line[DBG_LINESIZE];
  fmt_sprintf(line, static_cast<u32>(sizeof(line)), "messenger %s %s, reset!!", io->name, why);
  messenger_refusedline(line, n);
  dbg_dumpmem(at, static_cast<i32>(avail < 128 ? avail : 128));
}

// The buffer only grows when one incomplete frame fills it. Once the frame's
// length is known it grows to hold it at once: step by step, a large frame
// would be copied over and over. It never grows past the largest frame, whose
// length was checked before its first bytes were kept.
// front: the incomplete frame (held bytes of it in the buffer, or len in
// the link's block).
static bool grow(messenger* m, linkstate* ls, u32 held, const u8* front, u32 len) {
  u32 want = ls->recvcap + (ls->recvcap < 65536 ? 61440 : 65536);
  if (want > FRAME_MAX) want = FRAME_MAX;
  if (len >= 8) {
    u32 flen = rd32(front + 4);
    if (flen > want) want = flen;
  }
  if (want <= ls->recvcap) return false;
  u8* b = static_cast<u8*>(memory_alloc(m->mem, want));
  if (b == nullptr) return false;
  if (held != 0) memcpy(b, ls->recvbuf, held);
  memory_free(m->mem, ls->recvbuf);
  ls->recvbuf = b;
  ls->recvcap = want;
  char line[48];
  fmt_sprintf_i(line, static_cast<u32>(sizeof(line)), "messenger increase recbuf => %u", static_cast<i32>(want));
  messenger_refused(m, MSGLINE_RECBUF, line);
  return true;
}

// The link's bytes between passes go into a block of their own (other links
// use the buffer too), taken from the budget; false when it cannot be had:
// the bytes cannot be dropped from the middle of a stream, so the link has
// to end. A partial frame's deadline runs from the pass that first kept it.
// A partial frame's block is 64 KB while it holds less, then the frame's
// whole length: a few bytes with a head that announces the largest frame
// make the hub hold 64 KB, not 4 MB. No step between: blocks of a third
// size, cut from the holes the others leave, left the heap in pieces and
// the hub holding a third more under a churn of such links. The link's
// block of the last pass is used again while it is large enough: a frame
// that comes slowly is not copied into a new block at every pass.
static u32 keep_cap(const u8* p, u32 n) {
  if (n < 8 || rd32(p + 4) <= n) return n;
  u32 flen = rd32(p + 4);  // checked against FRAME_MAX before it was kept
  return n < 65536 && flen > 65536 ? 65536 : flen;
}

// The link's block is full and its frame is not whole yet: the frame's
// length (false when the budget or the memory refuses it; the link then
// ends).
static bool grow_kept(messenger* m, hostlink* l) {
  u32 cap = keep_cap(l->kept, l->keptlen);
  if (!messenger_linktake(m, l, cap - l->keptcap)) return false;
  u8* b = static_cast<u8*>(memory_alloc(m->mem, cap));
  if (b == nullptr) {
    messenger_budgetgive(m, l->ip, cap - l->keptcap);
    return false;
  }
  memcpy(b, l->kept, l->keptlen);
  memory_free(m->mem, l->kept);
  l->kept = b;
  l->keptcap = cap;
  return true;
}

static bool keep(messenger* m, linkstate* ls, hostlink* l, const u8* p, u32 n) {
  const bool partial = n < 8 || rd32(p + 4) > n;
  l->framesince = !partial ? 0 : l->framesince != 0 ? l->framesince : messenger_now(m);
  if (ls->spare != nullptr && ls->sparecap >= n) {
    if (!messenger_linktake(m, l, ls->sparecap)) return false;
    l->kept = ls->spare;
    l->keptcap = ls->sparecap;
    ls->spare = nullptr;
  } else {
    u32 cap = keep_cap(p, n);
    if (!messenger_linktake(m, l, cap)) return false;
    l->kept = static_cast<u8*>(memory_alloc(m->mem, cap));
    if (l->kept == nullptr) {
      messenger_budgetgive(m, l->ip, cap);
      return false;
    }
    l->keptcap = cap;
  }
  memcpy(l->kept, p, n);
  l->keptlen = n;
  return true;
}

// The block of the last pass, when the pass did not use it again.
static void drop_spare(messenger* m, linkstate* ls) {
  if (ls->spare == nullptr) return;
  memory_free(m->mem, ls->spare);
  ls->spare = nullptr;
  ls->sparecap = 0;
}

// True while a message the link delivered waits for room in a worker's
// hand-over, or a receiver's queue it filled (a worker's own one too) has not
// drained to half:
// the link then neither reads nor delivers, and its peer's further frames
// stay with the peer (TCP holds them in its window).
static bool queue_long(messenger* m, u32 id) {
  receiver* r = messenger_findreceiver(m, id);
  return r != nullptr && r->queue.count.load(std::memory_order_relaxed) > static_cast<i32>(MESSENGER_LINKQUEUED / 2);
}

// True while ip's frames waiting for the link id still hold more than half
// of its share there.
static bool relay_long(messenger* m, u32 id, u32 ip) {
  const hostlink* to = messenger_linkbyid(m, id);
  return to != nullptr && messenger_relayheavy(to, ip, 2);
}

// A link also waits while its address holds its share of the messages the
// hub holds for peers (however many links it has, under whatever names).
static bool waiting(messenger* m, hostlink* l) {
  if (l->waitqueue != 0 && !queue_long(m, l->waitqueue)) l->waitqueue = 0;
  if (l->waitthread != 0 && messenger_backlog(m, l->waitthread) == 0) l->waitthread = 0;
  if (l->waitrelay != 0 && !relay_long(m, l->waitrelay, l->ip)) l->waitrelay = 0;
  return l->waitthread != 0 || l->waitqueue != 0 || l->waitrelay != 0 || messenger_linkfull(m, l) ||
         messenger_budgetaskedout(m, l->ip);
}

bool messenger_linkheld(messenger* m, const hostlink* l) {
  return l->waitthread != 0 || (l->waitqueue != 0 && queue_long(m, l->waitqueue)) ||
         (l->waitrelay != 0 && relay_long(m, l->waitrelay, l->ip)) || messenger_linkfull(m, l) ||
         messenger_budgetaskedout(m, l->ip);
}

// A buffer grown for a large frame goes back once the frame is through
// (not while its rest is still to come): a burst of large frames leaves
// nothing held behind it. Another link's kept bytes may then be more than the
// buffer holds: it is made big enough again before they return to it.
static i32 done(messenger* m, linkstate* ls, const hostlink* l, i32 r) {
  drop_spare(m, ls);
  if (ls->recvcap > 65536 && (l->kept == nullptr || l->id == 0)) {
    memory_free(m->mem, ls->recvbuf);
    ls->recvbuf = nullptr;
    ls->recvcap = 0;
  }
  return r;
}

i32 messenger_framestream(messenger* m, hostlink* l, const linkio* io) {
  linkstate* ls = messenger_links(m);
  // A delivery can end up in another link's pass (a notice makes a message,
  // which runs a messenger pass); the shared buffer is busy until it returns.
  if (ls == nullptr || ls->receiving || waiting(m, l)) return 0;
  // A partial frame whose length is known grows in its own block, which has
  // room for all of it: a pass that finds nothing new touches no shared
  // buffer, and one that brings a few bytes copies nothing. Many links
  // holding large partial frames otherwise cost two copies of each, and a
  // grown buffer, at every pass.
  // A pass reads at most LINK_PASSBYTES of one link: a peer that sends as
  // fast as the hub reads (frames refused or dropped hold nothing, so
  // nothing else stops it) would otherwise keep the hub in its pass, and
  // every other peer waiting. Its further bytes wait for the next pass.
  u32 got = 0;
  while (l->kept != nullptr && l->keptlen >= 8 && l->keptlen < rd32(l->kept + 4)) {
    if (got >= LINK_PASSBYTES) return 0;
    if (l->keptlen == l->keptcap && !grow_kept(m, l)) return -1;
    u32 want = l->keptcap - l->keptlen;
    if (want > LINK_PASSBYTES - got) want = LINK_PASSBYTES - got;
    i32 r = messenger_linkread(m, l, io, l->kept + l->keptlen, want);
    if (r == -2 || r == 0) {
      if (l->burst) {
        l->burst = 0;
        messenger_compactsoon(m);
      }
      return 0;
    }
    if (r < 0) return -1;
    l->heard = messenger_now(m);
    l->keptlen += static_cast<u32>(r);
    got += static_cast<u32>(r);
  }
  if (ls->recvbuf == nullptr) {
    ls->recvbuf = static_cast<u8*>(memory_alloc(m->mem, FRAME_RECVBUF));
    if (ls->recvbuf == nullptr) return 0;
    ls->recvcap = FRAME_RECVBUF;
  }
  if (l->kept != nullptr && l->keptlen > ls->recvcap) {
    u8* b = static_cast<u8*>(memory_alloc(m->mem, l->keptlen));
    if (b == nullptr) return 0;
    memory_free(m->mem, ls->recvbuf);
    ls->recvbuf = b;
    ls->recvcap = l->keptlen;
  }
  const u32 id = l->id;
  // Bytes at the front of the buffer from this pass; between passes they
  // live in the link's own block, since other links use the buffer too.
  u32 held = 0;
  // Whole frames kept while the link waited go out before anything is read.
  bool keptwhole = l->kept != nullptr && l->keptlen >= 8 && rd32(l->kept + 4) <= l->keptlen;
  for (;;) {
    u32 avail;
    if (keptwhole) {
      keptwhole = false;
      avail = l->keptlen;  // it came out of the buffer, which never shrinks
    } else {
      // The socket is still ready: the main thread's sleep ends at once.
      if (got >= LINK_PASSBYTES) return done(m, ls, l, held != 0 && !keep(m, ls, l, ls->recvbuf, held) ? -1 : 0);
      u32 base = l->kept != nullptr ? l->keptlen : held;
      bool inblock = l->kept != nullptr;
      if (base >= ls->recvcap && !grow(m, ls, inblock ? 0 : held, inblock ? l->kept : ls->recvbuf, base))
        return done(m, ls, l, -1);
      i32 r = messenger_linkread(m, l, io, ls->recvbuf + base, ls->recvcap - base);
      if ((r == -2 || r == 0) && held == 0 && l->burst) {
        // The burst is over: what its messages took goes back.
        l->burst = 0;
        messenger_compactsoon(m);
      }
      if (r == -2 || r == 0) {
        if (held == 0 && l->kept == nullptr) l->framesince = 0;
        return done(m, ls, l, held != 0 && !keep(m, ls, l, ls->recvbuf, held) ? -1 : 0);
      }
      if (r < 0) return done(m, ls, l, -1);
      l->heard = messenger_now(m);
      got += static_cast<u32>(r);
      avail = base + static_cast<u32>(r);
    }
    if (l->kept != nullptr) {
      // Its bytes are in the buffer now: the block is the hub's own until a
      // rest is kept in it again, so that a frame as large as its address's
      // share allows is not charged twice when it becomes a message.
      memcpy(ls->recvbuf, l->kept, l->keptlen);
      drop_spare(m, ls);
      messenger_budgetgive(m, l->ip, l->keptcap);
      ls->spare = l->kept;
      ls->sparecap = l->keptcap;
      l->kept = nullptr;
      l->keptlen = l->keptcap = 0;
    }
    u32 pos = 0;
    bool paused = false;
    while (avail - pos >= 8) {
      const u8* at = ls->recvbuf + pos;
      if (at[0] != 'v' || at[1] != 'x' || at[2] != '3' || at[3] != 0) {
        broken(m, io, "fatal", at, avail - pos);
        return done(m, ls, l, -3);
      }
      u32 flen = rd32(at + 4);
      // Checked before waiting for the rest: a length of 0 would never
      // advance, a huge one would grow the buffer without end.
      if (flen < FRAME_MIN || flen % 16 != 0 || flen > FRAME_MAX) {
        broken(m, io, "bad frame length", at, avail - pos);
        return done(m, ls, l, -3);
      }
      if (flen > avail - pos) break;
      if (waiting(m, l)) {
        paused = true;
        break;
      }
      m->heldback = 0;
      m->heldqueue = 0;
      m->heldrelay = 0;
      ls->receiving = 1;
      bool ok = messenger_framemessage(m, at, flen, l->ip, l->id);
      ls->receiving = 0;
      if (!ok) {
        broken(m, io, "bad frame", at, avail - pos);
        return done(m, ls, l, -3);
      }
      if (l->id != id) return done(m, ls, l, -4);
      if (m->heldback != 0) l->waitthread = m->heldback;
      if (m->heldqueue != 0) l->waitqueue = m->heldqueue;
      if (m->heldrelay != 0 && m->heldrelay != l->id) l->waitrelay = m->heldrelay;
      if (l->waitthread != 0 || l->waitqueue != 0) l->burst = 1;
      pos += flen;
    }
    held = avail - pos;
    if (pos != 0) l->framesince = 0;  // the frame at the front is a new one
    if (held != 0 && pos != 0) memmove(ls->recvbuf, ls->recvbuf + pos, held);
    if (paused) return done(m, ls, l, held != 0 && !keep(m, ls, l, ls->recvbuf, held) ? -1 : 0);
  }
}
