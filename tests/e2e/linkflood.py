#!/usr/bin/env python3
# Floods a hub's port with instance links from many addresses while a
# legitimate user on other addresses uses every door once a second.
#   linkflood.py PORT SECONDS KIND ADDRESSES LINKS [churn] [names]
# KIND: "ask"  links that ask the lamps for their list again and again and
#              never read the answers;
#       "hold" links that send most of the largest frame and then nothing
#              more (a partial frame held until its deadline);
#       "trickle" as hold, then a byte of the frame every 20 s.
# ADDRESSES of 127.0.0.2 on, LINKS links from each. churn: a link the hub
# ends is opened again at once (else the flood ends with its last link);
# names: with a new instance name each time.
# The user (127.0.0.200-202) asks each second: a command on the web path, a
# Modbus read, a request over its own link (whose burst of answers it takes),
# and keeps a page session polling. Prints one line of figures:
#   served C of C' modbus M of M' link L of L' slowest S s ... reloads R
#   linkends E links F opened O
import multiprocessing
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
churn = "churn" in sys.argv[6:]
names = "names" in sys.argv[6:]

FRAME_MAX = 4 << 20

TABLE = bytes([
    0x94, 0x2A, 0x2E, 0x25, 0x2B, 0xA1, 0x47, 0xEC, 0x29, 0x4F, 0x74, 0xAE, 0xF9, 0xE7, 0x36, 0x79, 0xD2, 0x3E, 0x6B,
    0x37, 0x31, 0xBF, 0x48, 0x8E, 0x68, 0x3D, 0xB9, 0xB7, 0x00, 0x4E, 0xB0, 0xF8, 0xE2, 0x60, 0x8F, 0x55, 0xBA, 0x10,
    0xE3, 0x41, 0x81, 0x1E, 0xED, 0x52, 0xC9, 0x7B, 0x40, 0xAC, 0xF6, 0x9A, 0x59, 0xFF, 0x69, 0x2C, 0x08, 0xF7, 0x17,
    0x28, 0xD8, 0x5A, 0x20, 0xBD, 0x9F, 0x66, 0xEF, 0xF2, 0xA5, 0x64, 0xEE, 0xB2, 0x65, 0x6D, 0xA8, 0xA6, 0x49, 0x89,
    0xE0, 0x2F, 0x9C, 0x9B, 0xDB, 0x56, 0x99, 0x19, 0x26, 0xE1, 0x44, 0xE4, 0x8D, 0x7F, 0xFB, 0x23, 0x5E, 0x32, 0x01,
    0xAA, 0x1C, 0x0D, 0x9E, 0xFE, 0x06, 0x11, 0xC2, 0x35, 0x85, 0x14, 0x9D, 0xCD, 0xA0, 0xF1, 0xAD, 0x34, 0x5F, 0xB8,
    0xF5, 0xB3, 0xF3, 0xFC, 0x04, 0x18, 0x62, 0x6C, 0x75, 0xCC, 0x67, 0xB1, 0xD1, 0x82, 0x7C, 0x7E, 0x33, 0x02, 0x61,
    0x3F, 0xF0, 0x15, 0x53, 0x1D, 0x58, 0x0F, 0xEB, 0xE5, 0x42, 0x4A, 0x90, 0x27, 0xD9, 0x46, 0xC7, 0x86, 0x83, 0xCE,
    0x98, 0x70, 0x95, 0x5B, 0xAB, 0x63, 0xC6, 0xCF, 0x1A, 0x50, 0xCB, 0x8B, 0xD4, 0x80, 0x07, 0x1B, 0x3C, 0xC0, 0xBC,
    0xBB, 0x57, 0x24, 0x4C, 0x72, 0xDF, 0x0C, 0x22, 0x8A, 0x0A, 0x38, 0x84, 0x76, 0x1F, 0xD5, 0xEA, 0xA4, 0xDD, 0x77,
    0xA7, 0x4D, 0x13, 0xE6, 0xA3, 0x09, 0xBE, 0x3A, 0xFA, 0x0B, 0x30, 0xF4, 0x5D, 0xB5, 0x5C, 0x96, 0xD7, 0x78, 0xC8,
    0xDE, 0xD0, 0x93, 0xD6, 0x6E, 0xA9, 0x0E, 0x87, 0x88, 0xCA, 0x03, 0x16, 0x92, 0x97, 0xDC, 0x21, 0x45, 0xAF, 0x6F,
    0x3B, 0x51, 0xB4, 0xC5, 0xDA, 0xC1, 0x4B, 0xC3, 0x54, 0x39, 0x73, 0x71, 0xE8, 0xE9, 0x43, 0xD3, 0xFD, 0xB6, 0x12,
    0xA2, 0x05, 0x7A, 0x91, 0x8C, 0x6A, 0x2D, 0xC4, 0x7D,
])
ADD3 = bytes([0xF5, 0xD4, 0x47, 0xAB, 0xDD, 0x03])


def answer3(challenge):
    return bytes((TABLE[b] + ADD3[k]) & 0xFF for k, b in enumerate(challenge))


def text(s):
    b = s.encode() + b"\0"
    return b + b"\0" * ((4 - len(b) % 4) % 4)


def frame(sender, dest, name):
    texts = text(sender) + text(dest) + text(name)
    total = (40 + len(texts) + 15) & ~15
    head = struct.pack("<4sIIIIIII", b"vx3\0", total, 1, 40 + len(text(sender)) + len(text(dest)), 40,
                       40 + len(text(sender)), 0, 0)
    return (head + b"\0" * 8 + texts).ljust(total, b"\0")


def recv_exact(s, n):
    got = b""
    while len(got) < n:
        d = s.recv(n - len(got))
        if not d:
            raise OSError("closed")
        got += d
    return got


serial = [0]


def open_link(src):
    """A finished handshake from src: (socket, our name, the hub's name)."""
    serial[0] += 1
    me = "%x_flood%s:pelux" % (0x7100 + (serial[0] if names else int(src.split(".")[3])), src.replace(".", "_"))
    s = socket.create_connection(("127.0.0.1", port), timeout=3, source_address=(src, 0))
    try:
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
        else:
            f = frame(me + ".probe", hub + ".lamps", "intlist")
            self.burst = f[:4] + struct.pack("<I", FRAME_MAX) + f[8:].ljust((3 << 20) - 8, b"p")
        self.off = 0
        self.tick = time.time() + 20
        self.sel.register(self.s, selectors.EVENT_WRITE | (selectors.EVENT_READ if kind != "ask" else 0), self)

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
                # Only a link that holds its frame reads (and drops) what comes.
                if self.s.recv(65536) == b"":
                    self.gone()
                    return
            if mask & selectors.EVENT_WRITE:
                n = self.s.send(self.burst[self.off:self.off + 262144])
                self.off += n
                if kind == "ask":
                    self.off %= len(self.burst)
                elif self.off >= len(self.burst):
                    self.sel.modify(self.s, selectors.EVENT_READ, self)
        except BlockingIOError:
            pass
        except OSError:
            self.gone()


def flood(stop, ended, results):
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
            elif f.s is not None and kind == "trickle" and f.off >= len(f.burst) and now >= f.tick:
                f.tick += 20
                try:
                    f.s.send(b"p")
                except OSError:
                    f.gone()
    for f in flooders:
        if f.s is not None:
            f.s.close()
    results.put((stats["links"], stats["opened"]))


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
        self.reloads = 0
        self.linkends = 0
        self.link = None

    def timed(self, what, fn):
        t = time.time()
        ok = False
        try:
            ok = fn()
        except OSError:
            ok = False
        took = time.time() - t
        self.n[what][1] += 1
        self.n[what][0] += 1 if ok else 0
        self.slowest[what] = max(self.slowest[what], took)

    def command(self):
        return http("127.0.0.200", b"command.cgi?getstates").startswith(b"HTTP/1.1 200")

    def modbus(self):
        with socket.create_connection(("127.0.0.1", port), timeout=20, source_address=("127.0.0.201", 0)) as s:
            s.sendall(struct.pack(">HHHBBHH", 1, 0, 6, 1, 3, 0, 4))
            head = recv_exact(s, 7)
            return len(recv_exact(s, struct.unpack(">HHHB", head)[2] - 1)) > 0

    def linkask(self):
        # A burst of requests whose answers it takes, as a remote GUI would.
        if self.link is None:
            s, me, hub = open_link("127.0.0.202")
            s.setblocking(True)
            s.settimeout(20)
            self.link = (s, me, hub)
            self.buf = b""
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
                d = s.recv(65536)
                if not d:
                    raise OSError("ended")
                buf += d
                while len(buf) >= 8:
                    flen = struct.unpack("<I", buf[4:8])[0]
                    if buf[:4] != b"vx3\0" or flen < 48:
                        raise OSError("not a frame")
                    if len(buf) < flen:
                        break
                    if b"lamps_intlist" in buf[:flen]:
                        got += 1
                    buf = buf[flen:]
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
                if body == b"rl":
                    self.reloads += 1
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
# their own, not behind the flood's share of the interpreter.
stop = multiprocessing.Event()
ended = multiprocessing.Event()
results = multiprocessing.Queue()
flooding = multiprocessing.Process(target=flood, args=(stop, ended, results))
flooding.start()
user = User()
using_stop = threading.Event()
using = threading.Thread(target=user.run, args=(using_stop,))
time.sleep(1.0)
using.start()
ended.wait(seconds)
stop.set()
using_stop.set()
using.join()
gone, opened = results.get()
flooding.join()
n, w = user.n, user.slowest
print("served %d of %d modbus %d of %d link %d of %d slowest %.2f %.2f %.2f s reloads %d linkends %d links %d opened %d"
      % (n["command"][0], n["command"][1], n["modbus"][0], n["modbus"][1], n["link"][0], n["link"][1], w["command"],
         w["modbus"], w["link"], user.reloads, user.linkends, gone, opened), flush=True)
