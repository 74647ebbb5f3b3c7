#!/usr/bin/env python3
"""Sends unicast mDNS queries for _velto._udp.local to one address and counts
the answers, as a querier elsewhere on the network would.

  mdns_unicast_query.py TARGET COUNT SECONDS

First checks that TARGET is reachable at all (a datagram to its closed port 9
comes back as an ICMP port-unreachable), then sends COUNT queries spread over
SECONDS from one ephemeral port and listens one more second. Prints
"REACHABLE yes|no", then "QUERIES <n> <bytes> ANSWERS <n> <bytes>".
"""
import socket
import struct
import sys
import time


def reachable(target):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(2)
    try:
        s.connect((target, 9))
        s.send(b"x")
        s.recv(16)
    except ConnectionRefusedError:
        return True
    except OSError:
        return False
    finally:
        s.close()
    return True


def query(ident):
    name = b"".join(bytes([len(label)]) + label for label in (b"_velto", b"_udp", b"local")) + b"\0"
    return struct.pack("!HHHHHH", ident, 0, 1, 0, 0, 0) + name + struct.pack("!HH", 12, 1)


def main():
    target, count, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    print("REACHABLE", "yes" if reachable(target) else "no", flush=True)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("0.0.0.0", 0))
    s.setblocking(False)
    sent = sent_bytes = answers = answer_bytes = 0
    gap = seconds / count if count else 0
    end = time.monotonic() + seconds + 1
    next_send = time.monotonic()
    while time.monotonic() < end:
        now = time.monotonic()
        if sent < count and now >= next_send:
            q = query(sent + 1)
            s.sendto(q, (target, 5353))
            sent += 1
            sent_bytes += len(q)
            next_send += gap
        try:
            data, source = s.recvfrom(2048)
            if source[0] == target and len(data) >= 12 and data[2] & 0x80:
                answers += 1
                answer_bytes += len(data)
        except BlockingIOError:
            time.sleep(0.002)
    print("QUERIES", sent, sent_bytes, "ANSWERS", answers, answer_bytes, flush=True)


if __name__ == "__main__":
    main()
