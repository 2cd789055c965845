#!/usr/bin/env python3
# Pages of the hub as a crowd of browsers' pages behave: each loads the page
# from one source address, keeps a long poll outstanding on a kept
# connection, polls again after each answer (after a second when its
# connection ended), loads the page again at once when its poll says "rl",
# and waits for the Retry-After when the hub refuses it (503). The pages do
# not ask for their scripts.
#   pagecrowd.py HUBPORT SOURCE PAGES FLAG [crawl]
#       SOURCE the address the pages' connections come from (loopback)
#       FLAG once this file exists, every page goes (its connections end)
#       crawl: instead, two loads of the page a second that take their
#           script whole and never poll (crawlers, link checkers), PAGES in
#           all
# Prints "up" once every page has polled, "reloaded" each time a page loads
# again, "refused" each time the hub refuses one, "crawled" for each load
# that took its script, and "gone" at the end.
import os
import re
import socket
import sys
import threading
import time

hubport, source, pages, flag = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]
lock = threading.Lock()
polled = [0]


def say(text):
    with lock:
        print(text, flush=True)


def connect():
    s = socket.create_connection(("127.0.0.1", hubport), timeout=5, source_address=(source, 0))
    s.settimeout(1)
    return s


# One whole reply on s: (status, body); None when the connection ended or
# the flag came.
def reply(s):
    got = b""
    while b"\r\n\r\n" not in got:
        chunk = read(s)
        if not chunk:
            return None
        got += chunk
    head, _, body = got.partition(b"\r\n\r\n")
    m = re.search(rb"Content-Length: (\d+)", head)
    want = int(m.group(1)) if m else 0
    while len(body) < want:
        chunk = read(s)
        if not chunk:
            return None
        body += chunk
    return int(head.split(b" ")[1]), body


def read(s):
    while not os.path.exists(flag):
        try:
            return s.recv(65536)
        except socket.timeout:
            continue
        except OSError:
            return b""
    return b""


# A new session's id, the hub's refusals waited out; None at the flag.
def load():
    while not os.path.exists(flag):
        try:
            s = connect()
            s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            r = reply(s)
            s.close()
        except OSError:
            r = None
        if r is not None and r[0] == 200:
            m = re.search(rb"\.js\?([0-9A-Za-z]{30})", r[1])
            if m:
                return m.group(1).decode()
        if r is not None and r[0] == 503:
            say("refused")
            wait(30)
        else:
            wait(1)
    return None


def wait(seconds):
    end = time.time() + seconds
    while time.time() < end and not os.path.exists(flag):
        time.sleep(0.2)


def page():
    sid = load()
    first = True
    s = None
    rnd = 0
    while sid is not None and not os.path.exists(flag):
        try:
            if s is None:
                s = connect()
            rnd += 1
            s.sendall(("GET /vx3gfs?websession=%s&rnd=%d HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % (sid, rnd)).encode())
            r = reply(s)
        except OSError:
            r = None
        if r is None:
            if s is not None:
                s.close()
            s = None
            wait(1)
            continue
        if first:
            first = False
            with lock:
                polled[0] += 1
                if polled[0] == pages:
                    print("up", flush=True)
        if r[1] == b"rl":
            say("reloaded")
            sid = load()
    if s is not None:
        s.close()


def crawl():
    for _ in range(pages):
        if os.path.exists(flag):
            break
        start = time.time()
        try:
            s = connect()
            s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            r = reply(s)
            m = re.search(rb"src=\"([^\"]*\.js\?[0-9A-Za-z]{30})\"", r[1]) if r is not None and r[0] == 200 else None
            if m:
                s.sendall(b"GET /" + m.group(1) + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                if reply(s) is not None:
                    say("crawled")
            elif r is not None:
                say("refused")
            s.close()
        except OSError:
            pass
        wait(0.5 - (time.time() - start))
    say("gone")
    sys.exit(0)


if len(sys.argv) > 5 and sys.argv[5] == "crawl":
    crawl()
threads = [threading.Thread(target=page) for _ in range(pages)]
for t in threads:
    t.start()
    time.sleep(0.02)
for t in threads:
    t.join()
say("gone")
