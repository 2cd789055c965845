#!/usr/bin/env python3
# Floods a hub's web port for a while, as a crowd of browsers or a program
# posing as pages would, while another client loads a file every second.
#   webflood.py PORT SECONDS pages CONNECTIONS
#       connections that load "/" again and again (a page and a session each)
#   webflood.py PORT SECONDS posts PAGES ADDRESSES
#       pages (spread over 127.0.1.1 ...) that post requests with answers
#       (the GUI program) and never poll
# Prints "served N of M" for the other client's loads (each given 5 s).
import selectors
import socket
import sys
import time

port = int(sys.argv[1])
seconds = float(sys.argv[2])
kind = sys.argv[3]
count = int(sys.argv[4])
addresses = int(sys.argv[5]) if len(sys.argv) > 5 else 1

ASK = b"\nhost\ngetresfile\n3,16,Z3VpL2d1aS5iaW4=\n2,1\n"


def connect(src):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if src:
        s.bind((src, 0))
    s.setblocking(False)
    try:
        s.connect(("127.0.0.1", port))
    except BlockingIOError:
        pass
    return s


class Conn:
    def __init__(self, sel, src):
        self.sel = sel
        self.src = src
        self.sid = None
        self.open()

    def open(self):
        self.s = connect(self.src)
        self.out = self.request()
        self.got = b""
        self.sel.register(self.s, selectors.EVENT_READ | selectors.EVENT_WRITE, self)

    def reopen(self):
        try:
            self.sel.unregister(self.s)
        except (KeyError, ValueError):
            pass
        self.s.close()
        self.sid = None
        self.open()

    def request(self):
        if kind == "posts" and self.sid:
            return (b"POST /vx3cmd?websession=" + self.sid + b" HTTP/1.1\r\nContent-Length: " +
                    str(len(ASK)).encode() + b"\r\n\r\n" + ASK)
        return b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"

    def step(self, mask):
        try:
            if mask & selectors.EVENT_WRITE and self.out:
                n = self.s.send(self.out)
                self.out = self.out[n:]
                if not self.out:
                    self.sel.modify(self.s, selectors.EVENT_READ, self)
            if mask & selectors.EVENT_READ:
                d = self.s.recv(65536)
                if not d:
                    self.reopen()
                    return
                self.got += d
                self.done()
        except OSError:
            self.reopen()

    def done(self):
        h = self.got.find(b"\r\n\r\n")
        if h < 0:
            return
        cl = 0
        for line in self.got[:h].split(b"\r\n"):
            if line.lower().startswith(b"content-length:"):
                cl = int(line[15:])
        if len(self.got) < h + 4 + cl:
            return
        body = self.got[h + 4:h + 4 + cl]
        self.got = self.got[h + 4 + cl:]
        if self.sid is None:
            at = body.find(b".js?")
            if at >= 0:
                self.sid = body[at + 4:at + 34]
        self.out = self.request()
        self.sel.modify(self.s, selectors.EVENT_READ | selectors.EVENT_WRITE, self)


def probe():
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=5.0, source_address=("127.0.0.250", 0))
        s.sendall(b"GET /img/cancel.png HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        got = b""
        while b"\r\n\r\n" not in got:
            d = s.recv(4096)
            if not d:
                break
            got += d
        s.close()
        return got.startswith(b"HTTP/1.1 200")
    except OSError:
        return False


sel = selectors.DefaultSelector()
conns = []
for i in range(count):
    src = "127.0.1.%d" % (i % addresses + 1) if kind == "posts" else None
    conns.append(Conn(sel, src))
end = time.time() + seconds
nextprobe = time.time()
served = tried = 0
while time.time() < end:
    for key, mask in sel.select(timeout=0.1):
        key.data.step(mask)
    if time.time() >= nextprobe:
        tried += 1
        served += probe()
        nextprobe = time.time() + 1.0
for c in conns:
    c.s.close()
print("served %d of %d" % (served, tried))
