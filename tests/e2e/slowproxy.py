#!/usr/bin/env python3
# A TCP forwarder between a browser and the hub, as a slow link behind a
# buffering proxy is: it reads what the hub sends at once and sends it on
# towards the browser at a rate shared by every connection.
#   slowproxy.py PORT HUBPORT RATE [MODE [FLAG]]
#       RATE bytes a second towards the browser (0: as fast as it takes them)
#       MODE "stall": the first page script goes silent after its first
#           64 KB, its connection kept open (later ones are served whole)
#       MODE "hold": the first page script's last KB waits until the file
#           FLAG exists
#       MODE "hiccup": the link goes silent for 12 s after the first page
#           script's first 250 KB, its connection kept, then goes on
#       MODE "drop": the link drops after the first page script's first
#           250 KB (the browser's connection ends) and takes no connection
#           for 12 s
# Prints "listening" once it takes connections, "stalled", "holding",
# "silent" and "dropped" when it does so, and "script" with the request's
# Range (or "whole") for each page script asked for, each on a line of its
# own. A hub that cannot be reached ends the browser's connection at once,
# as a TCP forwarder does.
import os
import selectors
import socket
import sys
import time

port, hubport, rate = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
mode = sys.argv[4] if len(sys.argv) > 4 else ""
flag = sys.argv[5] if len(sys.argv) > 5 else ""
STALLAT = 64 << 10
HELD = 1024
HICCUPAT = 250 << 10
HICCUPS = 12
sel = selectors.DefaultSelector()
conns = []
special = [mode]  # the first page script gets the mode; later ones are served whole
down = [0.0]  # no connection is taken before this time (the link dropped)


def say(text):
    print(text, flush=True)


class Conn:
    def __init__(self, client):
        self.client = client
        self.hub = socket.create_connection(("127.0.0.1", hubport))
        for s in (self.client, self.hub):
            s.setblocking(False)
        self.down = b""  # from the hub, for the browser
        self.up = b""  # from the browser, for the hub
        self.hubdone = False
        self.script = False  # a page script's reply is on its way
        self.sent = 0  # bytes of it sent on
        self.length = -1  # its length, head included, once its head is in
        self.mode = ""
        self.said = False
        self.quiet = 0.0  # nothing goes on before this time (a hiccup)
        sel.register(self.client, selectors.EVENT_READ, (self, "client"))
        sel.register(self.hub, selectors.EVENT_READ, (self, "hub"))

    def close(self):
        for s in (self.client, self.hub):
            try:
                sel.unregister(s)
            except (KeyError, ValueError):
                pass
            s.close()
        conns.remove(self)

    def read(self, side):
        s = self.client if side == "client" else self.hub
        try:
            d = s.recv(65536)
        except BlockingIOError:
            return
        except OSError:
            d = b""
        if side == "client":
            if not d:
                self.close()
                return
            if d.startswith(b"GET /") and b".js?" in d.split(b"\r\n", 1)[0]:
                self.script, self.sent, self.length = True, 0, -1
                self.mode, special[0] = special[0], ""
                asked = "whole"
                for line in d.split(b"\r\n\r\n", 1)[0].split(b"\r\n")[1:]:
                    if line.lower().startswith(b"range:"):
                        asked = line[6:].strip().decode("latin-1")
                say("script " + asked)
            self.up += d
            self.flushup()
            return
        if not d:
            self.hubdone = True
            sel.unregister(self.hub)
            return
        self.down += d

    def flushup(self):
        try:
            n = self.hub.send(self.up)
            self.up = self.up[n:]
        except BlockingIOError:
            pass
        except OSError:
            self.close()

    # How much of the page script may go on now.
    def allowed(self, want):
        if not self.script:
            return want
        if self.length < 0:
            h = (self.down).find(b"\r\n\r\n") if self.sent == 0 else -1
            if h >= 0:
                for line in self.down[:h].split(b"\r\n"):
                    if line.lower().startswith(b"content-length:"):
                        self.length = h + 4 + int(line[15:])
        stop = None
        if self.mode in ("hiccup", "drop") and self.sent >= HICCUPAT:
            if self.mode == "drop":
                say("dropped")
                down[0] = time.monotonic() + HICCUPS
                self.close()
                return 0
            say("silent")
            self.quiet = time.monotonic() + HICCUPS
            self.mode = ""
        if time.monotonic() < self.quiet:
            return 0
        if self.mode in ("hiccup", "drop"):
            stop = HICCUPAT
        elif self.mode == "stall":
            stop = STALLAT
        elif self.mode == "hold" and self.length > 0 and not (flag and os.path.exists(flag)):
            stop = self.length - HELD
        if stop is None:
            return want
        left = max(0, stop - self.sent)
        if left == 0 and not self.said:
            say("stalled" if self.mode == "stall" else "holding")
            self.said = True
        return min(want, left)

    def send(self, budget):
        if not self.down:
            if self.hubdone:
                self.close()
            return 0
        n = self.allowed(min(len(self.down), budget, 16384))
        if n <= 0 or self not in conns:
            return 0
        try:
            w = self.client.send(self.down[:n])
        except BlockingIOError:
            return 0
        except OSError:
            self.close()
            return 0
        self.down = self.down[w:]
        if self.script:
            self.sent += w
            if self.length >= 0 and self.sent >= self.length:
                self.script = False
        return w


listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", port))
listener.listen(64)
listener.setblocking(False)
sel.register(listener, selectors.EVENT_READ, None)
say("listening")
budget = 0.0
last = time.monotonic()
while True:
    for key, _ in sel.select(timeout=0.01):
        if key.data is None:
            client, _ = listener.accept()
            if time.monotonic() < down[0]:
                client.close()
                continue
            try:
                conns.append(Conn(client))
            except OSError:
                client.close()
            continue
        conn, side = key.data
        if conn in conns:
            conn.read(side)
    now = time.monotonic()
    if rate > 0:
        # A burst of a tenth of a second at most.
        budget = min(budget + rate * (now - last), rate / 10)
    else:
        budget = 1 << 30
    last = now
    for c in list(conns):
        if c in conns and c.up:
            c.flushup()
    for c in list(conns):
        if c in conns and budget >= 1:
            budget -= c.send(int(budget))
