#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target: a few small valid inputs per
target, each the kind of message or file the target's parser takes. Run it
again after changing it; the files it writes are kept in the tree.

    test/fuzz/make_seeds.py            # writes test/fuzz/<target>/seeds/
    test/fuzz/make_seeds.py --check    # fails when a seed file differs

CoAP and STUN seeds also take the messages of the published vectors in
test/vectors (or VELTO_VECTORS_DIR).
"""

import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def pieces(*items):
    """The framing of support/fuzz_input.h: a two-byte length before each piece."""
    return b"".join(struct.pack(">H", len(p)) + p for p in items)


# --- CoAP ------------------------------------------------------------------

def coap(mtype, code, mid, token=b"", options=(), payload=b""):
    out = bytes([0x40 | mtype << 4 | len(token), code]) + struct.pack(">H", mid) + token
    last = 0
    for number, value in sorted(options, key=lambda o: o[0]):
        out += option(number - last, value)
        last = number
    if payload:
        out += b"\xff" + payload
    return out


def ext(n):
    if n < 13:
        return n, b""
    if n < 269:
        return 13, bytes([n - 13])
    return 14, struct.pack(">H", n - 269)


def option(delta, value):
    dn, dx = ext(delta)
    ln, lx = ext(len(value))
    return bytes([dn << 4 | ln]) + dx + lx + value


def uint(v):
    out = b""
    while v:
        out = bytes([v & 0xFF]) + out
        v >>= 8
    return out


def path(*segments):
    return [(11, s.encode()) for s in segments]


def block(num, more, szx):
    return uint(num << 4 | (8 if more else 0) | szx)


CON, NON, ACK, RST = 0, 1, 2, 3
GET, POST, PUT, DELETE = 1, 2, 3, 4
C205, C201, C231, C404 = 0x45, 0x41, 0x5F, 0x84


def vector_messages():
    folder = os.environ.get("VELTO_VECTORS_DIR", os.path.join(ROOT, "test", "vectors"))
    name = os.path.join(folder, "coap-rfc7252.txt")
    if not os.path.exists(name):
        return []
    out = []
    for line in open(name):
        line = line.strip()
        if line.startswith("hex = "):
            out.append(bytes.fromhex(line[6:]))
    return out


def coap_client_seeds():
    tok = b"\x00" * 8
    seeds = {
        # flags 3: take the last message id and token, so the answer matches.
        "piggybacked": bytes([0]) + pieces(bytes([3]) + coap(ACK, C205, 0, tok, [(12, uint(60))], b"\xa1aXb")),
        "separate": bytes([0]) + pieces(bytes([3]) + coap(ACK, 0, 0), bytes([2]) + coap(CON, C205, 9, tok, [], b"ok")),
        "block2": bytes([0]) + pieces(
            bytes([3]) + coap(ACK, C205, 0, tok, [(23, block(0, True, 2))], b"x" * 64),
            bytes([3]) + coap(ACK, C205, 0, tok, [(23, block(1, False, 2))], b"y" * 10)),
        "block1": bytes([16 | 2]) + pieces(
            bytes([3]) + coap(ACK, C231, 0, tok, [(27, block(0, True, 6))]),
            bytes([3]) + coap(ACK, C231, 0, tok, [(27, block(1, True, 6))]),
            bytes([3]) + coap(ACK, C201, 0, tok, [(27, block(2, False, 6))])),
        "observe": bytes([8 | 4]) + pieces(
            bytes([3]) + coap(NON, C205, 5, tok, [(6, uint(2))], b"a"),
            bytes([3]) + coap(NON, C205, 6, tok, [(6, uint(3))], b"b")),
        "reset_then_timeout": bytes([0]) + pieces(bytes([1]) + coap(RST, 0, 0), bytes([4]) + b""),
    }
    for i, m in enumerate(vector_messages()):
        seeds["vector_%02d" % i] = bytes([0]) + pieces(bytes([3]) + m)
    return seeds


def coap_server_seeds():
    t = b"\x12\x34"
    seeds = {
        "get": pieces(bytes([0]) + coap(CON, GET, 1, t, path("iam", "me"))),
        "get_block2": pieces(bytes([0]) + coap(CON, GET, 2, t, path("iam", "me") + [(23, block(0, False, 2))]),
                             bytes([0]) + coap(CON, GET, 3, t, path("iam", "me") + [(23, block(1, False, 2))])),
        "parameter": pieces(bytes([2]) + coap(NON, PUT, 4, t, path("iam", "users", "alice") + [(12, uint(60))],
                                               b"\xa1hUsernameealice")),
        "late_answer": pieces(bytes([0]) + coap(CON, GET, 5, t, path("iam", "users", "dave")),
                              bytes([1]) + coap(ACK, 0, 0x100)),
        "not_found": pieces(bytes([0]) + coap(CON, GET, 6, t, path("iam", "users", "x"))),
        "upload_block1": pieces(
            bytes([0]) + coap(CON, POST, 7, t, path("upload") + [(27, block(0, True, 2)), (12, uint(60))], b"a" * 64),
            bytes([0]) + coap(CON, POST, 8, t, path("upload") + [(27, block(1, False, 2)), (12, uint(60))], b"b" * 20)),
        "duplicate_and_reset": pieces(bytes([0]) + coap(CON, GET, 9, t, path("iam", "me")),
                                      bytes([0]) + coap(CON, GET, 9, t, path("iam", "me")),
                                      bytes([4]) + coap(RST, 0, 9)),
        # With the hold: an answer in the ACK and its retransmission, a late
        # answer after the held ACK went alone, and a download in ACKs.
        "held_answers": pieces(bytes([8]) + coap(CON, GET, 10, t, path("iam", "me")),
                               bytes([0]) + coap(CON, GET, 10, t, path("iam", "me")),
                               bytes([0]) + coap(CON, GET, 11, b"\x56", path("iam", "users", "dave")),
                               bytes([16]) + coap(CON, GET, 12, b"\x57", path("iam", "me") + [(23, block(0, False, 2))]),
                               bytes([0]) + coap(CON, GET, 13, b"\x57", path("iam", "me") + [(23, block(1, False, 2))])),
    }
    for i, m in enumerate(vector_messages()):
        seeds["vector_%02d" % i] = pieces(bytes([0]) + m)
    return seeds


# --- stream packets --------------------------------------------------------

SYN, SYN_ACK, ACKF, RSTF, FIN_ACK = 0x80, 0x90, 0x10, 0x20, 0x50


def sx(kind, value):
    return struct.pack(">HH", kind, len(value)) + value


def spkt(flags, ts, *exts):
    return bytes([flags]) + struct.pack(">I", ts) + b"".join(exts)


def sack(max_acked, window, echo, pairs=()):
    value = struct.pack(">IIII", max_acked, window, echo, 0) + b"".join(struct.pack(">II", a, b) for a, b in pairs)
    return sx(0x1001, value)


def sdata(seq, payload):
    return sx(0x1002, struct.pack(">I", seq) + payload)


SIZES = sx(0x1000, struct.pack(">HH", 256, 256))
NONCE = b"\x09\x08\x07\x06\x05\x04\x03\x02"


def stream_seeds():
    syn = spkt(SYN, 0, sx(0x1006, struct.pack(">I", 0)), SIZES, sx(0x1003, struct.pack(">I", 7)), sx(0x1009, b""))
    confirm = spkt(ACKF, 1, sx(0x1008, NONCE), sack(0, 10000, 0))
    synack = spkt(SYN_ACK, 0, sack(0, 10000, 0), sx(0x1006, struct.pack(">I", 0)), SIZES, sx(0x1007, NONCE))
    return {
        # responder: the peer opens, confirms, sends data, acknowledges and closes
        "accept": bytes([0]) + pieces(
            bytes([0]) + syn, bytes([0]) + confirm,
            bytes([0]) + spkt(ACKF, 2, sack(0, 10000, 1), sdata(1, b"hello")),
            bytes([4]) + spkt(ACKF, 3, sack(5, 10000, 2, [(7, 9)]), sdata(2, b"world")),
            bytes([1]) + spkt(ACKF, 4, sx(0x1004, struct.pack(">I", 3)), sack(20, 10000, 3)),
            bytes([2]) + spkt(FIN_ACK, 5, sack(40, 10000, 4))),
        # initiator: the device answers the engine's SYN
        "open": bytes([1]) + pieces(
            bytes([0]) + synack,
            bytes([0]) + spkt(ACKF, 1, sack(3, 10000, 1), sdata(1, b"data")),
            bytes([1]) + spkt(RSTF, 2)),
        "reset": bytes([0]) + pieces(bytes([0]) + syn, bytes([0]) + spkt(RSTF, 1)),
    }


# --- UDP tunnel datagrams --------------------------------------------------

def udp_tunnel_seeds():
    def frag(ident, index, count, data):
        return bytes([1, ident, index, count]) + data
    return {
        "whole": pieces(b"\x00hello"),
        "fragments": pieces(frag(1, 0, 3, b"a" * 100), frag(1, 2, 3, b"c" * 40), frag(1, 1, 3, b"b" * 100)),
        "last_first": pieces(frag(2, 1, 2, b"z" * 5), frag(2, 0, 2, b"y" * 50)),
        "long_id": pieces(bytes([1, 0x80, 0, 0, 7, 0, 2]) + b"q" * 30, bytes([1, 0x80, 0, 0, 7, 1, 2]) + b"r"),
        "expired": pieces(frag(3, 0, 2, b"a" * 10), b"\xff" + b"\x00", frag(3, 1, 2, b"b")),
    }


# --- mDNS ------------------------------------------------------------------

def dns_name(name):
    out = b""
    for label in name.split("."):
        if label:
            out += bytes([len(label)]) + label.encode()
    return out + b"\x00"


def dns_header(ident, flags, qd, an, ns=0, ar=0):
    return struct.pack(">HHHHHH", ident, flags, qd, an, ns, ar)


def question(name, qtype, qclass=1):
    return dns_name(name) + struct.pack(">HH", qtype, qclass)


def rr(name, rtype, rdata, ttl=120, rclass=0x8001):
    return name + struct.pack(">HHIH", rtype, rclass, ttl, len(rdata)) + rdata


def mdns_query_seeds():
    return {
        "service": dns_header(0, 0, 1, 0) + question("_velto._udp.local", 12),
        "subtype": dns_header(7, 0, 1, 0) + question("pr-1-de-1._sub._velto._udp.local", 12),
        "instance_any": dns_header(9, 0, 1, 0) + question("pr-1-de-1._velto._udp.local", 255, 0x8001),
        "compressed": dns_header(1, 0, 2, 0) + question("_velto._udp.local", 12) + b"\xc0\x0c\x00\x0c\x00\x01",
    }


def mdns_response_seeds():
    service = dns_name("_velto._udp.local")
    instance = dns_name("pr-1-de-1._velto._udp.local")
    host = dns_name("pr-1-de-1.local")
    txt = b"\x0eproductid=pr-1\x0ddeviceid=de-1"
    full = dns_header(0, 0x8400, 0, 5) + rr(service, 12, instance, rclass=1) + \
        rr(instance, 33, struct.pack(">HHH", 0, 0, 5353) + host) + rr(instance, 16, txt) + \
        rr(host, 1, bytes([192, 0, 2, 7])) + rr(host, 28, bytes([0xfe, 0x80] + [0] * 13 + [7]))
    # The PTR's target and the SRV's owner point back at earlier names.
    compressed = dns_header(0, 0x8400, 0, 2) + rr(service, 12, b"\x09pr-1-de-1\xc0\x0c", rclass=1) + \
        rr(b"\xc0\x23", 33, struct.pack(">HHH", 0, 0, 4444) + b"\x04host\xc0\x17")
    goodbye = dns_header(0, 0x8400, 0, 1) + rr(service, 12, instance, ttl=0, rclass=1)
    return {"full": full, "compressed": compressed, "goodbye": goodbye,
            "with_question": dns_header(0, 0x8400, 1, 1) + question("_velto._udp.local", 12) +
            rr(b"\xc0\x0c", 12, instance, rclass=1)}


# --- CBOR ------------------------------------------------------------------

def cbor_head(major, n):
    if n < 24:
        return bytes([major << 5 | n])
    if n < 256:
        return bytes([major << 5 | 24, n])
    if n < 65536:
        return bytes([major << 5 | 25]) + struct.pack(">H", n)
    return bytes([major << 5 | 26]) + struct.pack(">I", n)


def ctext(s):
    b = s.encode()
    return cbor_head(3, len(b)) + b


def cmap(pairs):
    return cbor_head(5, len(pairs)) + b"".join(k + v for k, v in pairs)


def carray(items):
    return cbor_head(4, len(items)) + b"".join(items)


def cbor_seeds():
    user = cmap([(ctext("Username"), ctext("alice")), (ctext("DisplayName"), ctext("Alice")),
                 (ctext("Role"), ctext("Administrator")), (ctext("Fingerprints"), carray([ctext("ab" * 32)]))])
    return {
        "user": user,
        "nested": carray([cmap([(ctext("a"), carray([cbor_head(0, 1), cbor_head(1, 5), b"\xf5", b"\xf6"]))])]),
        "indefinite": b"\xbf" + ctext("k") + b"\x9f\x01\x02\xff" + b"\x7f" + ctext("ab") + ctext("cd") + b"\xff" + b"\xff",
        "bytes_and_floats": carray([cbor_head(2, 3) + b"\x01\x02\x03", b"\xfb" + struct.pack(">d", 1.5),
                                    b"\xf9\x3c\x00", cbor_head(0, 70000), cbor_head(1, 300)]),
        "tagged": b"\xc1\x1a\x51\x4b\x67\xb0",
    }


def iam_cbor_seeds():
    return {
        "text": ctext("alice"),
        "password": cmap([(ctext("Username"), ctext("admin")), (ctext("Password"), ctext("open-sesame"))]),
        "fcm": cmap([(ctext("ProjectId"), ctext("project")), (ctext("Token"), ctext("t" * 40))]),
        "fingerprint_name": cmap([(ctext("FingerprintName"), ctext("laptop"))]),
        "null": b"\xf6",
        "true": b"\xf5",
        "categories": carray([ctext("Info"), ctext("Warn")]),
        "indefinite_text": cmap([(ctext("Username"), b"\x7f" + ctext("al") + ctext("ice") + b"\xff")]),
    }


# --- JSON files ------------------------------------------------------------

IAM_CONFIGURATION = {
    "minimal": '{"Version":1,"Policies":[],"Roles":[],"Config":{}}',
    "full": '{"Version":1,"Policies":[{"Id":"Pairing","Statements":[{"Effect":"Allow","Actions":'
            '["IAM:GetPairing","Pairing:Get","Pairing:Password"]}]},{"Id":"ManageOwnUser","Statements":'
            '[{"Effect":"Allow","Actions":["IAM:GetUser","IAM:DeleteUser","IAM:SetDisplayName"],"Conditions":'
            '[{"StringEquals":{"IAM:Username":["${Connection:Username}"]}}]},{"Effect":"Deny","Actions":'
            '["IAM:SetUserRole"],"Conditions":[{"Bool":{"Connection:IsLocal":true}},{"NumericEquals":'
            '{"Tunnel:Port":[22]}}]}]}],"Roles":[{"Id":"Unpaired","Policies":["Pairing"]},{"Id":"Administrator",'
            '"Policies":["Pairing","ManageOwnUser"]}],"Config":{"UnpairedRole":"Unpaired"}}',
    "pretty": '{\n  "Version": 1,\n  "Policies": [],\n  "Roles": [ { "Id": "Guest", "Policies": [] } ],\n'
              '  "Config": { "UnpairedRole": "Guest" }\n}\n',
}

IAM_STATE = {
    "empty": '{"Version":2,"LocalOpenPairing":false,"PasswordOpenPairing":false,'
             '"PasswordInvitePairing":false,"LocalInitialPairing":false,"Users":[]}',
    "users": '{"Version":2,"FriendlyName":"Garage","OpenPairingPassword":"seed-password-1",'
             '"OpenPairingSct":"seed-sct-1","OpenPairingRole":"Guest","InitialPairingUsername":"admin",'
             '"LocalOpenPairing":true,"PasswordOpenPairing":true,"PasswordInvitePairing":true,'
             '"LocalInitialPairing":true,"Users":[{"Username":"admin","DisplayName":"Admin",'
             '"Role":"Administrator","Password":"seed-password-2","ServerConnectToken":"seed-sct-2",'
             '"Fingerprints":[{"Fingerprint":"' + "ab" * 32 + '","Name":"laptop"}],'
             '"Fcm":{"Token":"seed-fcm-token","ProjectId":"project"},"NotificationCategories":["Info"],'
             '"OauthSubject":"subject"}]}',
    "version1": '{"Version":1,"LocalOpenPairing":true,"Users":[{"Username":"alice","Fingerprint":"' + "cd" * 32 +
                '"}]}',
}

OPTIONS = {
    "remote": '{"ProductId":"pr-12345678","DeviceId":"de-abcdefgh","ServerUrl":"https://pr-12345678.clients.example",'
              '"ServerKey":"sk-0123","ServerConnectToken":"seed-sct","AppName":"fuzz","AppVersion":"1.0"}',
    "flags_and_numbers": '{"Local":true,"Remote":false,"Rendezvous":false,"ScanLocalConnect":true,'
                         '"IgnoreDeviceNotAttached":true,"KeepAliveInterval":30000,"KeepAliveRetryInterval":2000,'
                         '"KeepAliveMaxRetries":15,"DtlsHelloTimeout":1000,"MdnsTimeout":500,'
                         '"ConnectTimeout":120000}',
    "jwt": '{"ServerJwtToken":"aaa.bbb.ccc","ConnectionId":"c1"}',
    "empty": '{}',
}

TUNNEL_CLIENT = {
    "bookmarks": "\x00" + '{\n  "devices": [\n    {\n      "DeviceFingerprint": "' + "ef" * 32 + '",\n'
                 '      "DeviceId": "de-abcdefgh",\n      "ProductId": "pr-12345678",\n      "Sct": "seed-sct",\n'
                 '      "DirectCandidate": "127.0.0.1"\n    },\n    {"DeviceFingerprint": "00", "DeviceId": "d2",'
                 ' "ProductId": "p2", "Sct": ""}\n  ]\n}\n',
    "no_devices": "\x00" + '{"devices": null}',
    "config": "\x01" + '{"ServerUrl": "https://pr-12345678.clients.example"}',
    "config_empty_url": "\x01" + '{"ServerUrl": ""}',
}


# --- device dispatch -------------------------------------------------------

def device_dispatch_seeds():
    # flags 2: the rest is a record of connection 1 (id bytes 0x11); its first
    # record stands for the handshake.
    rec = 0x12
    hello = bytes([rec]) + b"\x16\xfe\xfd"
    get = coap(CON, GET, 1, b"\x01", path("experimental", "udp-tunnels", "services", "echo"))
    open_flow = coap(CON, POST, 2, b"\x02", path("experimental", "udp-tunnels", "services", "echo", "flows") +
                     [(12, uint(60))], cmap([(ctext("MaxDatagramSize"), cbor_head(0, 2048))]))
    stream_syn = b"\x05\x00" + spkt(SYN, 0, sx(0x1006, struct.pack(">I", 0)), SIZES, sx(0x1003, struct.pack(">I", 7)))
    keep_alive = b"\x04\x03" + b"\x00" * 16
    # experimental type 1 (datagram), connection datagram port 64, a whole tunnel datagram
    datagram = b"\x06\x00\x01\x40\x40\x00hi"
    raw_f0 = b"\xf0" + b"\x22" * 14 + b"\x01" + b"\x16\xfe\xfd\x00\x00"
    return {
        "coap": pieces(hello, bytes([rec]) + get, bytes([rec | 1]) + get),
        "udp_tunnel_flow": pieces(hello, bytes([rec]) + open_flow, bytes([rec]) + datagram),
        "stream": pieces(hello, bytes([rec]) + stream_syn, bytes([rec | 1]) + b""),
        "keep_alive_and_move": pieces(hello, bytes([rec]) + keep_alive, bytes([rec | 4]) + get),
        "raw": pieces(b"\x00" + raw_f0, b"\x00\xf1" + b"\x33" * 20, b"\x00\x00\x01\x00\x00" + b"\x21\x12\xa4\x42",
                      b"\x00\x17\xfe\xfd"),
    }

# --- STUN ------------------------------------------------------------------

def stun_attr(kind, value):
    return struct.pack(">HH", kind, len(value)) + value + b"\x00" * ((4 - len(value) % 4) % 4)


def stun_address(ip, port, xor):
    if xor:
        port ^= 0x2112
        ip = bytes(a ^ b for a, b in zip(ip, b"\x21\x12\xa4\x42"))
    return b"\x00\x01" + struct.pack(">H", port) + ip


def stun_response(*attrs):
    body = b"".join(attrs)
    return struct.pack(">HHI", 0x0101, len(body), 0x2112A442) + b"\x00" * 12 + body


def stun_vectors():
    folder = os.environ.get("VELTO_VECTORS_DIR", os.path.join(ROOT, "test", "vectors"))
    name = os.path.join(folder, "stun-rfc5769.txt")
    if not os.path.exists(name):
        return []
    return [bytes.fromhex(line.strip()[6:]) for line in open(name) if line.strip().startswith("hex = ")]


def stun_seeds():
    # flags 2: the datagram takes the transaction id of the test in flight.
    full = stun_response(stun_attr(0x0020, stun_address(bytes([203, 0, 113, 5]), 40000, True)),
                         stun_attr(0x802B, stun_address(bytes([192, 0, 2, 1]), 3478, False)),
                         stun_attr(0x802C, stun_address(bytes([192, 0, 2, 2]), 3479, False)))
    old = stun_response(stun_attr(0x8020, stun_address(bytes([203, 0, 113, 6]), 40001, True)),
                        stun_attr(0x8022, b"server"))
    v6 = stun_response(stun_attr(0x0020, b"\x00\x02" + struct.pack(">H", 1) + b"\x20\x01" + b"\x00" * 14))
    seeds = {
        "full_analysis": pieces(*([bytes([2]) + full] * 6)),
        "simple": pieces(bytes([4 | 2]) + full),
        "timeouts": pieces(bytes([2]) + full, b"\x01", b"\x01", b"\x01", bytes([2]) + full, b"\x01"),
        "old_and_ipv6": pieces(bytes([2]) + old, bytes([2]) + v6, bytes([2]) + full),
        "unmatched": pieces(bytes([0]) + full),
    }
    for i, m in enumerate(stun_vectors()):
        seeds["vector_%d" % i] = pieces(bytes([2]) + m)
    return seeds


# --- HTTP ------------------------------------------------------------------

def http_response(status_line, fields, body=b"", step=0):
    head = status_line + "\r\n" + "".join("%s: %s\r\n" % f for f in fields) + "\r\n"
    return bytes([step]) + head.encode() + body


def http_response_seeds():
    answer = b'{"status":"relay","relayToken":"t"}'
    return {
        "json": http_response("HTTP/1.1 200 OK", [("Content-Type", "application/json"),
                                                  ("Content-Length", str(len(answer)))], answer),
        "chunked_in_small_reads": http_response("HTTP/1.1 200 OK", [("Transfer-Encoding", "chunked")],
                                                b"5\r\nhello\r\n6;x=y\r\n world\r\n0\r\nTrailer: z\r\n\r\n", 3),
        "until_close": http_response("HTTP/1.0 404 Not Found", [("Content-Type", "text/plain")], b"no such device"),
        "no_content": http_response("HTTP/1.1 204 No Content", [("Content-Length", "0")]),
        "over_body_limit": http_response("HTTP/1.1 200 OK", [("Content-Length", "8388609")], b"x" * 16),
        "continue_first": http_response("HTTP/1.1 100 Continue", []) +
            b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
    }


HTTP_URIS = {
    "https": "https://pr-12345678.clients.example/v1/client/connect",
    "port_query": "http://127.0.0.1:8080/path?a=1&b=two#frag",
    "ipv6": "https://[::1]:4433/x",
    "upper_scheme_no_path": "HTTPS://example.net?q",
    "default_port_written": "http://host.example:80",
}


# --- load balancer and relay answers ---------------------------------------

LB_ANSWERS = {
    "relay": '{"status":"relay","relayToken":"seed-relay-token","relayFingerprintsFull":["aa11","bb22"],'
             '"stun":{"host":"127.0.0.1","port":3479},'
             '"keepAlive":{"interval":25000,"retryInterval":1500,"maxRetries":9},'
             '"relays":[{"protocol":"udp","host":"127.0.0.1","port":4433,"az":"eu-1a"},'
             '{"protocol":"udp","host":"::1","port":4434.0,"az":"eu-1b"}]}',
    "redirect": '{"status":"redirect","server":"https://other.example/v1"}',
    "error": '{"error":{"code":2,"message":"device not attached"}}',
    "error_float_code": '{"error":{"code":9.5,"message":"authorization type mismatch"}}',
    "wide_numbers": '{"status":"relay","relayToken":"t","keepAlive":{"interval":-1,"retryInterval":1e30,'
                    '"maxRetries":18446744073709551615},"relays":[{"protocol":"udp","host":"h","port":-1,"az":""}]}',
}


def cuint(n):
    return cbor_head(0, n)


def cbytes(b):
    return cbor_head(2, len(b)) + b


def relay_cbor_seeds():
    return {
        "error": cmap([(ctext("Error"), cmap([(ctext("Code"), cuint(2)), (ctext("Message"), ctext("not attached"))]))]),
        "error_negative_code": cmap([(ctext("Error"), cmap([(ctext("Code"), cbor_head(1, 4))]))]),
        "keep_alive": cmap([(ctext("KeepAlive"), cmap([(ctext("Interval"), cuint(30000)),
                                                        (ctext("RetryInterval"), cuint(2000)),
                                                        (ctext("MaxRetries"), cuint(15))]))]),
        "keep_alive_huge": cmap([(ctext("KeepAlive"), cmap([(ctext("Interval"), b"\x1b" + b"\xff" * 8),
                                                             (ctext("RetryInterval"), cuint(1)),
                                                             (ctext("MaxRetries"), cuint(0))]))]),
        "attached": cmap([(ctext("Attached"), b"\xf5"), (ctext("InCurrentRegion"), b"\xf4")]),
        "attached_indefinite": b"\xbf" + ctext("Attached") + b"\xf4" + ctext("Extra") + cbytes(b"\xff\xfe") + b"\xff",
    }


# --- device: attach answers and endpoint lists -----------------------------

def attach_answers_seeds():
    keep_alive = cmap([(ctext("Interval"), cuint(30000)), (ctext("RetryInterval"), cuint(2000)),
                       (ctext("MaxRetries"), cuint(15))])
    stun = cmap([(ctext("Host"), ctext("stun.example")), (ctext("Port"), cuint(3478))])
    return {
        "attached": cmap([(ctext("Status"), cuint(0)), (ctext("KeepAlive"), keep_alive), (ctext("Stun"), stun)]),
        "attached_bare": cmap([(ctext("Status"), cuint(0))]),
        "redirect": cmap([(ctext("Status"), cuint(1)), (ctext("Redirect"), cmap([
            (ctext("Host"), ctext("other.devices.example")), (ctext("Port"), cuint(443)),
            (ctext("Fingerprint"), cbytes(b"\xab" * 32))]))]),
        "rest_error": cmap([(ctext("Error"), cmap([(ctext("Code"), cuint(3)),
                                                   (ctext("Message"), ctext("unknown \\ fingerprint\n"))]))]),
        "plain_text": b"service unavailable \x01\xff",
        "push_answer": cmap([(ctext("StatusCode"), cuint(200)), (ctext("Body"), ctext('{"name":"m1"}'))]),
        "indefinite": b"\xbf" + ctext("Status") + cuint(0) + ctext("Stun") + b"\xbf" + ctext("Host") +
            b"\x7f" + ctext("st") + ctext("un") + b"\xff" + ctext("Port") + cuint(1) + b"\xff" + b"\xff",
    }


def endpoints_seeds():
    def ep(ip, port):
        return cmap([(ctext("Ip"), cbytes(bytes(ip))), (ctext("Port"), cuint(port))])
    v6 = [0x20, 0x01, 0x0d, 0xb8] + [0] * 11 + [1]
    return {
        "two": carray([ep([192, 0, 2, 7], 4433), ep(v6, 5000)]),
        "skipped": carray([ep([0, 0, 0, 0], 1), ep([224, 0, 0, 1], 2), ep([255] * 4, 3), ep([192, 0, 2, 1], 0),
                           ep([192, 0, 2, 1], 70000), ep([1, 2, 3], 4), ep([198, 51, 100, 1], 5)]),
        "indefinite_with_extra_keys": b"\x9f" + b"\xbf" + ctext("Port") + cuint(9) + ctext("X") + ctext("y") +
            ctext("Ip") + cbytes(bytes([203, 0, 113, 9])) + b"\xff" + b"\xff",
        "mapped_v6": carray([ep([0] * 10 + [0xff, 0xff, 192, 0, 2, 9], 7)]),
        "not_a_map": carray([ep([192, 0, 2, 7], 1), cuint(5), ep([192, 0, 2, 8], 2)]),
    }


def targets():
    cbor = cbor_seeds()
    return {
        "varint": {"one": b"\x25", "two": b"\x7b\xbd", "four": b"\x9d\x7f\x3e\x7d",
                   "eight": bytes.fromhex("c2197c5eff14e88c"), "long_form_and_more": b"\x40\x25\x25\x7b"},
        "coap_client": coap_client_seeds(),
        "coap_server": coap_server_seeds(),
        "stream_packet": stream_seeds(),
        "udp_tunnel": udp_tunnel_seeds(),
        "mdns_query": mdns_query_seeds(),
        "mdns_response": mdns_response_seeds(),
        "device_cbor": cbor,
        "client_cbor": cbor,
        "iam_cbor": iam_cbor_seeds(),
        "iam_configuration": {k: v.encode() for k, v in IAM_CONFIGURATION.items()},
        "iam_state": {k: v.encode() for k, v in IAM_STATE.items()},
        "options_json": {k: v.encode() for k, v in OPTIONS.items()},
        "tunnel_client_state": {k: v.encode() for k, v in TUNNEL_CLIENT.items()},
        "device_dispatch": device_dispatch_seeds(),
        "stun": stun_seeds(),
        "http_response": http_response_seeds(),
        "http_uri": {k: v.encode() for k, v in HTTP_URIS.items()},
        "lb_answer": {k: v.encode() for k, v in LB_ANSWERS.items()},
        "relay_cbor": relay_cbor_seeds(),
        "attach_answers": attach_answers_seeds(),
        "device_endpoints": endpoints_seeds(),
        "client_endpoints": endpoints_seeds(),
        "tool_services": {
            "list": carray([ctext("ssh"), ctext("http")]),
            "service": cmap([(ctext("Id"), ctext("ssh")), (ctext("Type"), ctext("ssh")),
                             (ctext("Host"), ctext("127.0.0.1")), (ctext("Port"), cuint(22))]),
            "port_too_large": cmap([(ctext("Id"), ctext("x")), (ctext("Type"), ctext("y")),
                                    (ctext("Host"), ctext("\x1b[2J")), (ctext("Port"), cuint(70000))]),
        },
        "pwd_auth": {
            "request": cmap([(ctext("Username"), ctext("admin")), (ctext("T"), cbytes(b"\x04" + b"\x11" * 64))]),
            "extra_keys_indefinite": b"\xbf" + ctext("X") + carray([cuint(1)]) + ctext("T") +
                b"\x5f" + cbytes(b"ab") + cbytes(b"cd") + b"\xff" + ctext("Username") + ctext("") + b"\xff",
        },
    }


def main():
    check = "--check" in sys.argv[1:]
    stale = []
    for target, seeds in targets().items():
        folder = os.path.join(HERE, target, "seeds")
        os.makedirs(folder, exist_ok=True)
        for name, data in seeds.items():
            path = os.path.join(folder, name)
            old = open(path, "rb").read() if os.path.exists(path) else None
            if old == data:
                continue
            if check:
                stale.append(path)
            else:
                with open(path, "wb") as f:
                    f.write(data)
    if stale:
        print("seed files differ from make_seeds.py:\n  " + "\n  ".join(stale))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
