#!/usr/bin/env python3
"""Local senders of the flow and burst tests, run inside the client's network
namespace against a UDP tunnel's local port on 127.0.0.1, with an echo server
behind the tunnel. Each command prints one JSON object as its last line.

  udp_load.py burst PORT COUNT MIN MAX
      One socket whose flow is made first ({"ready": ...} is printed then,
      and a line is read from the input, which an empty input gives at once);
      then COUNT datagrams of MIN to MAX bytes back to back, and every echo
      within a few seconds.
  udp_load.py sockets PORT COUNT
      COUNT sockets one after another, as a DNS client opens one per query:
      each sends a datagram (again after a second) and closes once it is
      answered or after two seconds. Three unanswered in a row end the run.
  udp_load.py hold PORT COUNT SECONDS
      COUNT sockets, each answered once ("ready" is printed then), that go on
      sending ten datagrams a second each for SECONDS more; of each what it
      sent and what of that came back (answers have half a second more to
      come).
  udp_load.py churn RATE SECONDS PORT...
      A new socket for every datagram, RATE a second for SECONDS, the ports
      taken in turn, each socket closed once it has sent; how many were sent.

Every wait is bounded: nothing here runs much longer than its counts ask."""

import json
import os
import random
import select
import socket
import struct
import sys
import time

SO_RCVBUFFORCE = 33  # Linux; as root it passes net.core.rmem_max
BUFFER = 8 << 20


def local_socket(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, BUFFER)
    except OSError:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, BUFFER)
    s.connect(("127.0.0.1", port))
    return s


def answered(s, datagram, timeout, resend_after=1.0):
    """Sends the datagram, again after resend_after, until its echo comes or
    the time is up; echoes of earlier datagrams are read past."""
    end = time.monotonic() + timeout
    next_send = 0.0
    while True:
        now = time.monotonic()
        if now >= end:
            return False
        if now >= next_send:
            try:
                s.send(datagram)
            except ConnectionRefusedError:
                pass  # nothing bound yet on the port: try again
            next_send = now + resend_after
        ready, _, _ = select.select([s], [], [], min(end, next_send) - now)
        if ready:
            try:
                if s.recv(65535) == datagram:
                    return True
            except ConnectionRefusedError:
                pass


def burst(port, count, smallest, largest):
    s = local_socket(port)
    ready = answered(s, b"first", 10)
    print(json.dumps({"ready": ready}), flush=True)
    if not ready:
        return {"ready": False}
    sys.stdin.readline()
    rng = random.Random(count * 7919 + smallest)
    sent = []
    for i in range(count):
        size = rng.randint(smallest, largest)
        sent.append(struct.pack("!I", i) + os.urandom(size - 4))
    for datagram in sent:
        s.send(datagram)
    back = []
    end = time.monotonic() + 5
    while len(back) < count and time.monotonic() < end:
        ready, _, _ = select.select([s], [], [], end - time.monotonic())
        if ready:
            back.append(s.recv(65535))
    intact = set(sent)
    return {"ready": True, "sent": count, "back": len(back),
            "corrupt": sum(1 for d in back if d not in intact),
            "duplicates": len(back) - len(set(back)),
            "in_order": [d for d in back if d in intact] == [d for d in sent if d in set(back)],
            "first_missing": next((i for i, d in enumerate(sent) if d not in set(back)), None)}


def sockets(port, count):
    result = {"tried": 0, "answered": 0, "unanswered": []}
    in_a_row = 0
    for i in range(count):
        s = local_socket(port)
        ok = answered(s, b"socket %d" % i, 2)
        s.close()
        result["tried"] += 1
        if ok:
            result["answered"] += 1
            in_a_row = 0
        else:
            result["unanswered"].append(i)
            in_a_row += 1
            if in_a_row == 3:
                break
    return result


def hold(port, count, seconds):
    socks = [local_socket(port) for _ in range(count)]
    up = [answered(s, b"hold %d" % i, 5) for i, s in enumerate(socks)]
    print(json.dumps({"ready": sum(up)}), flush=True)
    sent = [0] * count
    back = [set() for _ in range(count)]
    start = time.monotonic()
    end = start + seconds
    next_round = start
    by_fd = {s.fileno(): i for i, s in enumerate(socks)}
    while True:
        now = time.monotonic()
        if now >= end + 0.5:
            break
        if now >= next_round and now < end:
            for i, s in enumerate(socks):
                s.send(b"hold %d %d" % (i, sent[i]))
                sent[i] += 1
            next_round += 0.1
        wake = next_round if now < end else end + 0.5
        ready, _, _ = select.select(socks, [], [], max(0.0, wake - now))
        for s in ready:
            try:
                reply = s.recv(65535)
            except ConnectionRefusedError:
                continue
            i = by_fd[s.fileno()]
            parts = reply.split()
            if len(parts) == 3 and parts[0] == b"hold" and int(parts[1]) == i:
                back[i].add(int(parts[2]))
    return {"ready": sum(up), "sent": sent, "answered": [len(b) for b in back]}


def churn(rate, seconds, *ports):
    sent = 0
    start = time.monotonic()
    while True:
        now = time.monotonic()
        if now >= start + seconds:
            break
        # Behind the pace it catches up at once, never with more than a
        # tenth of a second's worth.
        due = min(int((now - start) * rate) + 1, sent + rate // 10)
        while sent < due:
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                s.sendto(b"churn %d" % sent, ("127.0.0.1", ports[sent % len(ports)]))
            except OSError:
                pass
            s.close()
            sent += 1
        time.sleep(max(0.0, start + sent / rate - time.monotonic()))
    return {"sent": sent, "seconds": round(time.monotonic() - start, 2)}


if __name__ == "__main__":
    command, args = sys.argv[1], [int(a) for a in sys.argv[2:]]
    commands = {"burst": burst, "sockets": sockets, "hold": hold, "churn": churn}
    print(json.dumps(commands[command](*args)), flush=True)
