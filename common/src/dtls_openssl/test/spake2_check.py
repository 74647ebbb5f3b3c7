#!/usr/bin/python3
"""Independent P-256 arithmetic with python3-ecdsa for the SPAKE2 group tests.

Reads one operation per line on stdin and writes one result per line:
  muladd A P B Q  -> A*P + B*Q as uncompressed hex, or "infinity"
  negmul A B      -> -(A*B) mod n as hex
  base X          -> X*G as uncompressed hex
  password HEX    -> SHA-256 of the bytes as a hex number
Scalars are hex numbers, points uncompressed SEC1 hex.
"""
import hashlib
import sys

from ecdsa import NIST256p
from ecdsa.ellipticcurve import INFINITY, Point

CURVE = NIST256p.curve
G = NIST256p.generator
N = NIST256p.order


def point(text):
    raw = bytes.fromhex(text)
    if len(raw) != 65 or raw[0] != 4:
        raise ValueError("not an uncompressed point")
    return Point(CURVE, int.from_bytes(raw[1:33], "big"), int.from_bytes(raw[33:], "big"))


def encode(p):
    if p == INFINITY:
        return "infinity"
    return "04" + p.x().to_bytes(32, "big").hex() + p.y().to_bytes(32, "big").hex()


def main():
    for line in sys.stdin:
        parts = line.split()
        if not parts:
            continue
        op = parts[0]
        if op == "muladd":
            a, p, b, q = int(parts[1], 16), point(parts[2]), int(parts[3], 16), point(parts[4])
            print(encode(p * a + q * b))
        elif op == "negmul":
            print(format((-(int(parts[1], 16) * int(parts[2], 16))) % N, "x"))
        elif op == "base":
            print(encode(G * int(parts[1], 16)))
        elif op == "password":
            data = bytes.fromhex(parts[1]) if len(parts) > 1 else b""
            print(format(int.from_bytes(hashlib.sha256(data).digest(), "big"), "x"))
        else:
            raise ValueError("unknown operation " + op)


if __name__ == "__main__":
    main()
