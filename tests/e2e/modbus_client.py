#!/usr/bin/env python3
"""A plain Modbus TCP client: PORT UNIT write REG VALUE... | read REG COUNT.
Prints the registers read, one line, blank-separated."""
import socket
import struct
import sys


def request(sock, unit, pdu, tid=[0]):
    tid[0] += 1
    sock.sendall(struct.pack(">HHHB", tid[0], 0, len(pdu) + 1, unit) + pdu)
    head = b""
    while len(head) < 7:
        head += sock.recv(7 - len(head))
    _, _, length, _ = struct.unpack(">HHHB", head)
    body = b""
    while len(body) < length - 1:
        body += sock.recv(length - 1 - len(body))
    return body


def main():
    port, unit, op = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    with socket.create_connection(("127.0.0.1", port), timeout=70) as s:
        if op == "write":
            reg, values = int(sys.argv[4]), [int(v) for v in sys.argv[5:]]
            pdu = struct.pack(">BHHB", 16, reg, len(values), 2 * len(values))
            pdu += struct.pack(">%dH" % len(values), *values)
            body = request(s, unit, pdu)
            assert body[0] == 16, body
        else:
            reg, count = int(sys.argv[4]), int(sys.argv[5])
            body = request(s, unit, struct.pack(">BHH", 3, reg, count))
            assert body[0] == 3 and body[1] == 2 * count, body
            print(" ".join(str(v) for v in struct.unpack(">%dH" % count, body[2:])))


main()
