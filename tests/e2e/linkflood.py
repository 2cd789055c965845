#!/usr/bin/env python3
# Floods a hub's port with instance links (or connections) from many
# addresses while a legitimate user on other addresses uses every door once a
# second, from a few seconds before the flood's first moment on.
#   linkflood.py PORT SECONDS KIND ADDRESSES LINKS [churn] [names] [frames=N] [every=S]
# KIND: "ask"  links that ask the lamps for their list again and again and
#              never read the answers;
#       "hold" links that send most of the largest frame and then nothing
#              more (a partial frame held until its deadline);
#       "trickle" as hold, then a byte of the frame every 20 s;
#       "refused" links that send frames in another instance's name as fast
#              as the hub reads them (each is refused);
#       "relay" links that send N frames of 1 MB to the user's instance name
#              every S seconds (the hub passes them on to the user's link)
#              and read what comes;
#       "slow" connections (LINKS from each address) that ask for the page
#              script with a receive window of 1 KB and read a byte every
#              50 s;
#       "pairs" per address, rounds=N times: a link sends frames of 1 MB
#              for=S seconds to a link of another address that reads
#              everything at rate=K KB/s (with "same", of the sender's
#              address), then both close; then a new link of the sender's
#              address asks the lamps for their list (a probe: answered
#              within 20 s);
#       "largest" per address, a link sends one frame of the largest size to
#              a link of another address that reads everything (a probe:
#              it arrives whole, and the sender's link is answered after);
#       "kept" LINKS kept HTTP connections from each address, each asking
#              for the lamps' states every 20 s, and newcomers of fresh
#              addresses, 2 a second, each asking once (the user then keeps
#              6 HTTP connections and one Modbus connection, each asking
#              every second: a request that finds its connection closed
#              counts as unanswered);
#       "pause" per address, a link with a small receive window reads
#              nothing for 40 s, while (with "frame") a link of another
#              address sends it one frame of 1 MB (a probe: the pausing link
#              is answered after its pause).
#       "beside" links from ADDRESSES addresses send frames of 1 MB as fast
#              as the hub reads them to a receiver (its own address) that
#              reads rate=K KB/s, while the receiver's second instance (of
#              another address) asks the hub each second and sends the
#              receiver a small frame (two probes: its answers come within
#              answer=S seconds by the median; its small frames all arrive,
#              behind at most ahead=M MB by the median of what the receiver
#              took between a frame's sending and its arrival).
# ADDRESSES of 127.0.0.2 on, LINKS links from each. churn: a link the hub
# ends is opened again at once (else the flood ends with its last link);
# names: with a new instance name each time.
# The user (127.0.0.200-202) asks each second: a command on the web path, a
# Modbus read, a request over its own link (whose burst of answers it takes,
# and whatever else comes to it), and keeps a page session polling. Prints
# one line of figures:
#   served C of C' modbus M of M' link L of L' slowest S s ... reloads R
#   linkends E links F opened O first T s before B s probes P of P'
# (and for "beside", the second instance's figures after it).
# where T is the slowest answer to a command or Modbus read asked in the
# flood's first 10 s, B the slowest of those asked before the flood, P the
# probes of the kinds that make them that passed.
import multiprocessing
import os
import re
import select
import selectors
import socket
import struct
import sys
import threading
import time

port = int(sys.argv[1])
seconds = float(sys.argv[2])
kind = sys.argv[3]
addresses = int(sys.argv[4])
perlink = int(sys.argv[5])
opts = sys.argv[6:]
churn = "churn" in opts
names = "names" in opts
value = {k: float(v) for k, v in (o.split("=") for o in opts if "=" in o)}

FRAME_MAX = 4 << 20
BEFORE = 3.0  # the user's seconds before the flood
FIRST = 10.0  # the flood's first seconds, timed on their own


def codes():
    """The handshake's table and the opening side's addends, from the header
    that defines them for the program."""
    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "..", "..", "src", "modules", "messenger", "linkcodes.h")) as f:
        src = f.read()

    def array(name):
        body = src[src.index(name):]
        body = body[body.index("{") + 1:body.index("}")]
        return bytes(int(x, 16) for x in re.findall(r"0x([0-9A-Fa-f]{2})", body))

    table, add3 = array("kLinkTable["), array("kLinkAddStep3[")
    if len(table) != 256 or len(add3) != 6:
        raise SystemExit("linkcodes.h: no table of 256 and 6 addends")
    return table, add3


TABLE, ADD3 = codes()
USER = "71ca_user127_0_0_202:pelux"  # the user's instance name: nothing secret


def answer3(challenge):
    return bytes((TABLE[b] + ADD3[k]) & 0xFF for k, b in enumerate(challenge))


def text(s):
    b = s.encode() + b"\0"
    return b + b"\0" * ((4 - len(b) % 4) % 4)


def frame(sender, dest, name, data=b""):
    """A named message; with data, one data value."""
    n = 1 if data else 0
    texts = text(sender) + text(dest) + text(name)
    start = 40 + 12 * n
    body = texts + data + b"\0" * ((4 - len(data) % 4) % 4)
    total = (start + len(body) + 15) & ~15
    head = struct.pack("<4sIIIIIII", b"vx3\0", total, 1, start + len(text(sender)) + len(text(dest)), start,
                       start + len(text(sender)), n, 0)
    params = struct.pack("<III", 4, start + len(texts), len(data)) if data else b""
    return (head + params + b"\0" * 8 + body).ljust(total, b"\0")


def recv_exact(s, n):
    got = b""
    while len(got) < n:
        d = s.recv(n - len(got))
        if not d:
            raise OSError("closed")
        got += d
    return got


serial = [0]


def open_link(src, me=None, rcvbuf=0):
    """A finished handshake from src: (socket, our name, the hub's name)."""
    serial[0] += 1
    if me is None:
        me = "%x_flood%s:pelux" % (0x7100 + (serial[0] if names else int(src.split(".")[3])), src.replace(".", "_"))
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(3)
    try:
        s.bind((src, 0))
        s.connect(("127.0.0.1", port))
        s.sendall(b"vx3" + bytes([1, 2, 3, 4, 5, 6]) + bytes([1, len(me) + 1]))
        step2 = recv_exact(s, 17)
        if step2[:3] != b"vx3" or step2[15] != 2:
            raise OSError("step 2")
        s.sendall(b"vx3" + answer3(step2[9:15]) + bytes([3]))
        hub = recv_exact(s, step2[16])[:-1].decode()
        s.sendall(me.encode() + b"\0")
    except OSError:
        s.close()
        raise
    s.setblocking(False)
    return s, me, hub


stats = {"links": 0, "opened": 0}
lock = threading.Lock()


class Flooder:
    def __init__(self, sel, src):
        self.sel = sel
        self.src = src
        self.s = None
        self.open()

    def open(self):
        try:
            self.s, me, hub = open_link(self.src)
        except OSError:
            self.s = None
            self.retry = time.time() + 0.2
            return
        with lock:
            stats["opened"] += 1
        if kind == "ask":
            self.burst = frame(me + ".probe", hub + ".lamps", "intlist") * 200
        elif kind == "refused":
            self.burst = frame(USER + ".probe", hub + ".lamps", "intlist") * 200
        elif kind == "relay":
            one = frame(me + ".probe", USER + ".x", "junk", b"j" * (1 << 20))
            self.burst = one * int(value.get("frames", 1))
        else:
            f = frame(me + ".probe", hub + ".lamps", "intlist")
            self.burst = f[:4] + struct.pack("<I", FRAME_MAX) + f[8:].ljust((3 << 20) - 8, b"p")
        self.off = 0
        self.tick = time.time() + (value.get("every", 1) if kind == "relay" else 20)
        reads = selectors.EVENT_READ if kind not in ("ask", "refused") else 0
        self.sel.register(self.s, selectors.EVENT_WRITE | reads, self)

    def gone(self):
        try:
            self.sel.unregister(self.s)
        except (KeyError, ValueError):
            pass
        self.s.close()
        self.s = None
        with lock:
            stats["links"] += 1
        if churn:
            self.open()
        else:
            self.retry = None

    def step(self, mask):
        try:
            if mask & selectors.EVENT_READ:
                # Only a link that holds its frame (or relays) reads, and drops what comes.
                if self.s.recv(65536) == b"":
                    self.gone()
                    return
            if mask & selectors.EVENT_WRITE:
                n = self.s.send(self.burst[self.off:self.off + 262144])
                self.off += n
                if kind in ("ask", "refused"):
                    self.off %= len(self.burst)
                elif self.off >= len(self.burst):
                    self.sel.modify(self.s, selectors.EVENT_READ, self)
        except BlockingIOError:
            pass
        except OSError:
            self.gone()

    def later(self, now):
        """Timed steps: a trickle's byte, a relay's next burst."""
        if self.s is None or self.off < len(self.burst) or now < self.tick:
            return
        if kind == "trickle":
            self.tick += 20
            try:
                self.s.send(b"p")
            except OSError:
                self.gone()
        elif kind == "relay":
            self.tick += value.get("every", 1)
            self.off = 0
            self.sel.modify(self.s, selectors.EVENT_READ | selectors.EVENT_WRITE, self)


class SlowReader:
    """A connection that asks for the page script and takes a byte every 50 s."""

    def __init__(self, src):
        self.src = src
        self.open()

    def open(self):
        self.s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
        self.s.bind((self.src, 0))
        self.s.setblocking(False)
        try:
            self.s.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        self.out = b"GET /pelux.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
        self.tick = time.time() + 50
        with lock:
            stats["opened"] += 1

    def step(self, now, events):
        try:
            if events & (select.POLLERR | select.POLLHUP):
                raise OSError("ended")
            if self.out and events & select.POLLOUT:
                self.out = self.out[self.s.send(self.out):]
            if now >= self.tick:
                self.tick += 50
                if self.s.recv(1) == b"":
                    raise OSError("ended")
        except BlockingIOError:
            pass
        except OSError:
            self.s.close()
            with lock:
                stats["links"] += 1
            self.open()


def slow(stop, results):
    readers = [SlowReader("127.0.0.%d" % (a + 2)) for a in range(addresses) for _ in range(perlink)]
    while not stop.is_set():
        p = select.poll()
        byfd = {}
        for r in readers:
            p.register(r.s, select.POLLOUT if r.out else 0)
            byfd[r.s.fileno()] = r
        ready = dict(p.poll(200))
        now = time.time()
        for fd, r in list(byfd.items()):
            r.step(now, ready.get(fd, 0))
    for r in readers:
        r.s.close()
    results.put((stats["links"], stats["opened"], 0, 0))


def asked(s, me, hub, within=20.0):
    """The lamps' list asked over a link: True when the answer comes."""
    s.setblocking(True)
    s.settimeout(within)
    got = b""
    end = time.time() + within
    try:
        s.sendall(frame(me + ".probe", hub + ".lamps", "intlist"))
        while b"lamps_intlist" not in got and time.time() < end:
            d = s.recv(1 << 20)
            if not d:
                break
            got += d
    except OSError:
        pass
    return b"lamps_intlist" in got


def largest(sender, receiver):
    """A frame of exactly FRAME_MAX bytes from sender to receiver's "x"."""
    # Sized by frame()'s own arithmetic (head, one value's entry and eight
    # bytes before the texts and the data; data a multiple of 4, the whole
    # rounded up to 16), not by building frames of 4 MB until one fits: on a
    # loaded machine those took the probe more than the 60 s of silence after
    # which the hub ends the two links it had opened.
    texts = len(text(sender + ".probe")) + len(text(receiver + ".x")) + len(text("junk"))
    data = (FRAME_MAX - 52 - texts) // 4 * 4
    return frame(sender + ".probe", receiver + ".x", "junk", b"l" * data)


def pair(a, stop):
    """One address's probe of the kinds "pairs", "largest" and "pause"."""
    src, dst = "127.0.0.%d" % (a + 2), "127.0.0.%d" % (a + 100)
    if "same" in opts:
        dst = src
    if kind == "pairs":
        for r in range(int(value.get("rounds", 3))):
            rs, rme, hub = open_link(dst, "%x_rcv%d:pelux" % (0x7200 + a, r))
            ss, sme, _ = open_link(src, "%x_snd%d:pelux" % (0x7300 + a, r))
            one = frame(sme + ".probe", rme + ".x", "junk", b"r" * (1 << 20))
            out = b""
            end = time.time() + value.get("for", 3)
            pace = int(value.get("rate", 1024) * 1024 * 0.05)  # read a tick
            tick = time.time()
            while time.time() < end and not stop.is_set():
                out = out or one
                ticked = time.time() >= tick
                readable, writable, _ = select.select([rs] if ticked else [], [ss], [], 0.05)
                try:
                    if readable:
                        rs.recv(pace)
                        tick += 0.05
                    if writable:
                        out = out[ss.send(out[:262144]):]
                except BlockingIOError:
                    pass
            ss.close()
            rs.close()
        s, me, hub = open_link(src, "%x_again:pelux" % (0x7400 + a))
        ok = asked(s, me, hub)
        s.close()
        return ok
    if kind == "largest":
        rs, rme, hub = open_link(dst, "%x_rcv:pelux" % (0x7200 + a))
        ss, sme, _ = open_link(src, "%x_snd:pelux" % (0x7300 + a))
        out = largest(sme, rme)
        got = bytearray()
        whole = False
        end = time.time() + 45
        while not whole and time.time() < end and not stop.is_set():
            readable, writable, _ = select.select([rs], [ss] if out else [], [], 0.05)
            try:
                if readable:
                    d = rs.recv(1 << 20)
                    if not d:
                        break
                    got += d
                if writable:
                    out = out[ss.send(out[:262144]):]
            except BlockingIOError:
                pass
            except OSError:
                break
            while len(got) >= 8:
                flen = struct.unpack_from("<I", got, 4)[0]
                if len(got) < flen:
                    break
                whole = whole or flen == FRAME_MAX
                del got[:flen]
        ok = whole and asked(ss, sme, hub)
        ss.close()
        rs.close()
        return ok
    # "pause"
    rs, rme, hub = open_link(dst, "%x_rcv:pelux" % (0x7200 + a), rcvbuf=4096)
    ss = None
    if "frame" in opts:
        ss, sme, _ = open_link(src, "%x_snd:pelux" % (0x7300 + a))
        ss.setblocking(True)
        ss.settimeout(10)
        ss.sendall(frame(sme + ".probe", rme + ".x", "junk", b"p" * (1 << 20)))
    end = time.time() + 40
    while time.time() < end and not stop.is_set():
        time.sleep(0.2)
    # What waits first (the frame, if any), then the answer.
    ok = asked(rs, rme, hub, 20)
    rs.close()
    if ss is not None:
        ss.close()
    return ok


STATES = b"GET /command.cgi?getstates HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


def kept(stop, results):
    """A crowd of kept connections that ask now and then, and newcomers."""
    crowd = []
    start = time.time()
    for a in range(addresses):
        for k in range(perlink):
            try:
                s = socket.create_connection(("127.0.0.1", port), timeout=3, source_address=("127.0.0.%d" % (a + 2), 0))
            except OSError:
                continue
            s.setblocking(False)
            crowd.append([s, "127.0.0.%d" % (a + 2), start + 20.0 * len(crowd) / (addresses * perlink)])
    served = asked = 0
    fresh = 0
    nextnew = time.time()
    while not stop.is_set():
        now = time.time()
        for c in crowd:
            try:
                while c[0].recv(65536):
                    pass
            except BlockingIOError:
                pass
            except OSError:
                pass
            if now >= c[2]:
                c[2] += 20
                try:
                    c[0].send(STATES)
                except OSError:
                    c[0].close()
                    try:
                        c[0] = socket.create_connection(("127.0.0.1", port), timeout=3, source_address=(c[1], 0))
                        c[0].setblocking(False)
                        c[0].send(STATES)
                    except OSError:
                        pass
        if now >= nextnew:
            nextnew += 0.5
            fresh += 1
            asked += 1
            try:
                reply = http("127.0.%d.%d" % (10 + fresh // 250, fresh % 250 + 1), b"command.cgi?getstates", 5)
                served += 1 if reply.startswith(b"HTTP/1.1 200") else 0
            except OSError:
                pass
        time.sleep(0.05)
    for c in crowd:
        c[0].close()
    results.put((0, 0, served, asked))


def pairs(stop, results):
    ok = multiprocessing.Value("i", 0)
    threads = []

    def run(a):
        try:
            good = pair(a, stop)
        except OSError:
            good = False
        with ok.get_lock():
            ok.value += 1 if good else 0

    for a in range(addresses):
        threads.append(threading.Thread(target=run, args=(a,)))
        threads[-1].start()
    for t in threads:
        t.join()
    results.put((0, 0, ok.value, addresses))


def beside(stop, results):
    """A flood to a slow receiver beside its own second instance."""
    rs, rme, hub = open_link("127.0.0.150", "%x_rcv:pelux" % 0x7500, rcvbuf=65536)
    pace = int(value.get("rate", 200) * 1024 * 0.05)  # read a tick
    arrived = []  # seconds each small frame took
    ahead = []  # MB the receiver took between its sending and its arrival
    sent = []  # when each was sent, and what the receiver had taken then
    taken = [0]
    asked_in = []  # seconds each of the second instance's requests took

    def receive():
        got = bytearray()
        tick = time.time()
        while not stop.is_set():
            time.sleep(max(0.0, tick - time.time()))
            tick += 0.05
            try:
                d = rs.recv(pace)
            except BlockingIOError:
                continue
            except OSError:
                return
            if not d:
                return
            got += d
            taken[0] += len(d)
            while len(got) >= 8:
                flen = struct.unpack_from("<I", got, 4)[0]
                if len(got) < flen:
                    break
                at = got.find(b"stamp", 0, min(flen, 4096))
                if at >= 0 and flen < 4096:
                    k = struct.unpack_from("<I", got, got.find(b"T=", at) + 2)[0]
                    arrived.append(time.time() - sent[k][0])
                    ahead.append((taken[0] - len(got) - sent[k][1]) / (1 << 20))
                del got[:flen]

    def second():
        s, me, _ = open_link("127.0.0.151", "%x_second:pelux" % 0x7501)
        s.setblocking(True)
        s.settimeout(20)
        buf = bytearray()
        while not stop.is_set():
            t = time.time()
            sent.append((t, taken[0]))
            try:
                s.sendall(frame(me + ".probe", rme + ".stamp", "stamp", b"T=" + struct.pack("<I", len(sent) - 1) + b"\0\0") +
                          frame(me + ".probe", hub + ".lamps", "intlist"))
                while b"lamps_intlist" not in buf:
                    if time.time() > t + 20:
                        raise OSError("unanswered")
                    d = s.recv(65536)
                    if not d:
                        raise OSError("ended")
                    buf += d
                del buf[:buf.find(b"lamps_intlist") + 13]
                asked_in.append(time.time() - t)
            except OSError:
                asked_in.append(99.0)
                return
            time.sleep(max(0.0, t + 1.0 - time.time()))

    sel = selectors.DefaultSelector()
    flooders = []
    for a in range(addresses):
        for _ in range(perlink):
            f = Flooder.__new__(Flooder)
            f.sel, f.src = sel, "127.0.0.%d" % (a + 2)
            f.s, f.off, f.tick = None, 0, 0
            try:
                f.s, me, _ = open_link(f.src)
            except OSError:
                continue
            f.burst = frame(me + ".probe", rme + ".x", "junk", b"b" * (1 << 20))
            sel.register(f.s, selectors.EVENT_READ | selectors.EVENT_WRITE, f)
            flooders.append(f)
    threads = [threading.Thread(target=receive), threading.Thread(target=second)]
    for t in threads:
        t.start()
    while not stop.is_set():
        for key, mask in sel.select(timeout=0.05):
            f = key.data
            try:
                if mask & selectors.EVENT_READ and f.s.recv(65536) == b"":
                    raise OSError("ended")
                if mask & selectors.EVENT_WRITE:
                    f.off = (f.off + f.s.send(f.burst[f.off:f.off + 262144])) % len(f.burst)
            except BlockingIOError:
                pass
            except OSError:
                sel.unregister(f.s)
                f.s.close()
    end = time.time()
    for t in threads:
        t.join()
    for key in list(sel.get_map().values()):
        key.fileobj.close()
    rs.close()
    # Every small frame sent 20 s or more before the end has arrived (a
    # later one may still wait behind a frame going out).
    due = sum(1 for t, _ in sent if t < end - 20)
    arrived.sort()
    ahead.sort()
    asked_in.sort()
    median_a = asked_in[len(asked_in) // 2] if asked_in else 99.0
    median_f = arrived[len(arrived) // 2] if arrived else 99.0
    median_b = ahead[len(ahead) // 2] if ahead else 99.0
    ok = int(median_a < value.get("answer", 3)) + int(median_b < value.get("ahead", 2) and len(arrived) >= due)
    results.put((0, 0, ok, 2, " second asked %d median %.2f max %.2f s frames %d (%d due) median %.2f max %.2f s, %.2f %.2f MB ahead" %
                 (len(asked_in), median_a, asked_in[-1] if asked_in else 99.0, len(arrived), due, median_f,
                  arrived[-1] if arrived else 99.0, median_b, ahead[-1] if ahead else 99.0)))


def flood(stop, ended, results):
    if kind == "beside":
        return beside(stop, results)
    if kind == "slow":
        return slow(stop, results)
    if kind == "kept":
        return kept(stop, results)
    if kind in ("pairs", "largest", "pause"):
        pairs(stop, results)
        ended.set()
        return
    sel = selectors.DefaultSelector()
    flooders = []
    for a in range(addresses):
        for _ in range(perlink):
            flooders.append(Flooder(sel, "127.0.0.%d" % (a + 2)))
    while not stop.is_set():
        if all(f.s is None and f.retry is None for f in flooders):
            ended.set()
        if not sel.get_map():
            time.sleep(0.05)
        else:
            for key, mask in sel.select(timeout=0.05):
                key.data.step(mask)
        now = time.time()
        for f in flooders:
            if f.s is None and f.retry is not None and now >= f.retry:
                f.open()
            else:
                f.later(now)
    for f in flooders:
        if f.s is not None:
            f.s.close()
    results.put((stats["links"], stats["opened"], 0, 0))


def http(src, path, timeout=20):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout, source_address=(src, 0))
    try:
        s.sendall(b"GET /" + path + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        got = b""
        while True:
            h = got.find(b"\r\n\r\n")
            if h >= 0:
                cl = 0
                for line in got[:h].split(b"\r\n"):
                    if line.lower().startswith(b"content-length:"):
                        cl = int(line[15:])
                if len(got) >= h + 4 + cl:
                    return got[:h + 4 + cl]
            d = s.recv(65536)
            if not d:
                return got
            got += d
    finally:
        s.close()


class User:
    """The legitimate user: every door once a second, each timed."""

    def __init__(self):
        self.n = {"command": [0, 0], "modbus": [0, 0], "link": [0, 0]}
        self.slowest = {"command": 0.0, "modbus": 0.0, "link": 0.0}
        self.before = 0.0
        self.first = 0.0
        self.start = None  # the flood's first moment
        self.reloads = 0
        self.linkends = 0
        self.link = None
        self.keptconns = [None] * 6
        self.keptmodbus = None

    def timed(self, what, fn):
        t = time.time()
        ok = False
        try:
            ok = fn()
        except OSError:
            ok = False
        took = time.time() - t
        if self.start is None:
            if what != "link":
                self.before = max(self.before, took)
            return
        self.n[what][1] += 1
        self.n[what][0] += 1 if ok else 0
        self.slowest[what] = max(self.slowest[what], took)
        if what != "link" and t < self.start + FIRST:
            self.first = max(self.first, took)

    def command(self):
        if kind != "kept":
            return http("127.0.0.200", b"command.cgi?getstates").startswith(b"HTTP/1.1 200")
        # Six kept connections, each asking every second; one the hub closed
        # costs its request, and is opened again.
        ok = True
        for i in range(6):
            try:
                if self.keptconns[i] is None:
                    self.keptconns[i] = socket.create_connection(("127.0.0.1", port), timeout=20,
                                                                 source_address=("127.0.0.200", 0))
                s = self.keptconns[i]
                s.sendall(STATES)
                got = b""
                while True:
                    h = got.find(b"\r\n\r\n")
                    if h >= 0:
                        cl = int(got[got.lower().find(b"content-length:") + 15:].split(b"\r\n")[0])
                        if len(got) >= h + 4 + cl:
                            break
                    d = s.recv(65536)
                    if not d:
                        raise OSError("closed")
                    got += d
                ok = ok and got.startswith(b"HTTP/1.1 200")
            except (OSError, ValueError):
                ok = False
                if self.keptconns[i] is not None:
                    self.keptconns[i].close()
                self.keptconns[i] = None
        return ok

    def modbus(self):
        if kind != "kept":
            with socket.create_connection(("127.0.0.1", port), timeout=20, source_address=("127.0.0.201", 0)) as s:
                s.sendall(struct.pack(">HHHBBHH", 1, 0, 6, 1, 3, 0, 4))
                head = recv_exact(s, 7)
                return len(recv_exact(s, struct.unpack(">HHHB", head)[2] - 1)) > 0
        try:
            if self.keptmodbus is None:
                self.keptmodbus = socket.create_connection(("127.0.0.1", port), timeout=20,
                                                           source_address=("127.0.0.201", 0))
            s = self.keptmodbus
            s.sendall(struct.pack(">HHHBBHH", 1, 0, 6, 1, 3, 0, 4))
            head = recv_exact(s, 7)
            return len(recv_exact(s, struct.unpack(">HHHB", head)[2] - 1)) > 0
        except OSError:
            if self.keptmodbus is not None:
                self.keptmodbus.close()
            self.keptmodbus = None
            return False

    def linkask(self):
        # A burst of requests whose answers it takes, as a remote GUI would.
        if self.link is None:
            s, me, hub = open_link("127.0.0.202", USER)
            s.setblocking(True)
            s.settimeout(20)
            self.link = (s, me, hub)
            self.buf = bytearray()
        s, me, hub = self.link
        burst = 20
        try:
            s.sendall(frame(me + ".probe", hub + ".lamps", "intlist") * burst)
            got = 0
            buf = self.buf
            end = time.time() + 20
            while got < burst:
                if time.time() > end:
                    raise OSError("unanswered")
                d = s.recv(1 << 20)
                if not d:
                    raise OSError("ended")
                buf += d
                at = 0
                while len(buf) - at >= 8:
                    flen = struct.unpack_from("<I", buf, at + 4)[0]
                    if buf[at:at + 4] != b"vx3\0" or flen < 48:
                        raise OSError("not a frame")
                    if len(buf) - at < flen:
                        break
                    if buf.find(b"lamps_intlist", at, at + flen) >= 0:
                        got += 1
                    at += flen
                del buf[:at]
            self.buf = buf
            return True
        except OSError:
            self.linkends += 1
            s.close()
            self.link = None
            return False

    def session(self, stop):
        sid = None
        while not stop.is_set():
            try:
                if sid is None:
                    page = http("127.0.0.200", b"")
                    at = page.find(b".js?")
                    if at < 0:
                        time.sleep(0.5)
                        continue
                    sid = page[at + 4:at + 34]
                reply = http("127.0.0.200", b"vx3gfs?websession=" + sid, timeout=30)
                body = reply[reply.find(b"\r\n\r\n") + 4:]
                if body == b"rl" and self.start is not None:
                    self.reloads += 1
                if body == b"rl":
                    sid = None
            except OSError:
                time.sleep(0.2)

    def run(self, stop):
        poller = threading.Thread(target=self.session, args=(stop,))
        poller.start()
        while not stop.is_set():
            t = time.time()
            self.timed("command", self.command)
            self.timed("modbus", self.modbus)
            self.timed("link", self.linkask)
            time.sleep(max(0.0, t + 1.0 - time.time()))
        poller.join()
        if self.link is not None:
            self.link[0].close()


# The flood runs in a process of its own: the user's requests are timed on
# their own, not behind the flood's share of the interpreter. The user comes
# first, so that the flood's first moment is among what it times.
stop = multiprocessing.Event()
ended = multiprocessing.Event()
results = multiprocessing.Queue()
flooding = multiprocessing.Process(target=flood, args=(stop, ended, results))
user = User()
using_stop = threading.Event()
using = threading.Thread(target=user.run, args=(using_stop,))
using.start()
time.sleep(BEFORE)
user.start = time.time()
flooding.start()
ended.wait(seconds)
stop.set()
using_stop.set()
using.join()
got = results.get()
gone, opened, probes, probed = got[:4]
flooding.join()
n, w = user.n, user.slowest
print("served %d of %d modbus %d of %d link %d of %d slowest %.2f %.2f %.2f s reloads %d linkends %d links %d opened %d"
      " first %.2f s before %.2f s probes %d of %d"
      % (n["command"][0], n["command"][1], n["modbus"][0], n["modbus"][1], n["link"][0], n["link"][1], w["command"],
         w["modbus"], w["link"], user.reloads, user.linkends, gone, opened, user.first, user.before, probes, probed)
      + (got[4] if len(got) > 4 else ""), flush=True)
