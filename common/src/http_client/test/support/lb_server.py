#!/usr/bin/env python3
"""A stand-in for the cloud service's load balancer, on loopback only.

Answers every request with the next step of a scenario and logs each request
it gets, so that tests can check what the client sent.

  lb_server.py [--port N] [--port-file F] [--cert C --key K] [--request-log L]
               (--scenario FILE | --relay-host H --relay-port P --relay-fingerprint F
                [--relay-token T] [--stun-host H --stun-port P])

Without --cert the server speaks plain HTTP. --port 0 (the default) picks a
free port; the port is written to --port-file once the server listens.

The scenario file is a JSON object {"steps": [step, ...]}; each request takes
the next step and the last step repeats. The file is read again for every
request: when its "generation" value differs from the one in use, its steps
replace the running scenario from its first step, so one started server can
serve test after test (replace the file whole, e.g. by a rename). A step is an
object with:
  "status"       HTTP status, default 200
  "json"         a JSON value sent as the body (content type application/json)
  "body"         a text sent as the body instead
  "bodyBytes"    a body of that many "x" bytes instead
  "contentType"  the Content-Type value; null sends none
  "delayMs"      wait this long before answering
  "action"       "close": close without answering; "hang": never answer;
                 "truncate": announce more body than is sent, then close;
                 "garbage": answer with bytes that are not HTTP
In every text of "json" and "body", "{base}" stands for this server's own
base URL (scheme, 127.0.0.1 and port).

The relay options give every request the same success answer instead:
{"status": "relay", "relayToken": T, "relayFingerprintsFull": [F],
 "relays": [{"protocol": "udp", "host": H, "port": P, "az": "test"}]}, with
"stun" when --stun-host is given.

Each request is appended to --request-log as one JSON line:
{"method", "path", "headers" (names in lower case), "body"}.
"""

import argparse
import http.server
import ipaddress
import json
import os
import socket
import ssl
import sys
import threading
import time


class Scenario:
    def __init__(self, steps, path=None):
        self.path = path
        self.generation = None
        self.steps = []
        self.next = 0
        self.lock = threading.Lock()
        self.replace(steps)

    def replace(self, steps):
        self.steps = steps or [{"status": 404}]
        self.next = 0

    def reload(self):
        if self.path is None:
            return
        try:
            with open(self.path) as f:
                content = json.load(f)
        except (OSError, ValueError):
            return
        generation = content.get("generation")
        if generation != self.generation:
            self.generation = generation
            self.replace(content.get("steps"))

    def take(self):
        with self.lock:
            self.reload()
            step = self.steps[min(self.next, len(self.steps) - 1)]
            self.next += 1
            return step


def substitute(value, base):
    if isinstance(value, str):
        return value.replace("{base}", base)
    if isinstance(value, list):
        return [substitute(v, base) for v in value]
    if isinstance(value, dict):
        return {k: substitute(v, base) for k, v in value.items()}
    return value


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        if isinstance(self.request, ssl.SSLSocket):
            self.request.settimeout(10)
            try:
                self.request.do_handshake()
            except (ssl.SSLError, OSError):
                # The client refused us (the tests expect that) or went away.
                self.request.close()
                raise ConnectionAbortedError()
            self.request.settimeout(None)
        super().setup()

    def log_message(self, format, *args):
        pass

    def handle_one(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        server = self.server
        entry = {"method": self.command, "path": self.path,
                 "headers": {k.lower(): v for k, v in self.headers.items()},
                 "body": body.decode("utf-8", "replace")}
        if server.request_log:
            with server.log_lock, open(server.request_log, "a") as f:
                f.write(json.dumps(entry) + "\n")
        self.answer(server.scenario.take())

    do_GET = do_POST = do_PUT = do_DELETE = handle_one

    def answer(self, step):
        base = self.server.base
        if step.get("delayMs"):
            time.sleep(step["delayMs"] / 1000.0)
        action = step.get("action")
        if action == "close":
            self.close_connection = True
            self.connection.close()
            return
        if action == "hang":
            time.sleep(120)
            return
        if action == "garbage":
            self.wfile.write(b"\x00\x01 this is not HTTP\r\n\r\n")
            self.wfile.flush()
            self.close_connection = True
            return
        content_type = step.get("contentType", "application/json" if "json" in step else "text/plain")
        if "json" in step:
            payload = json.dumps(substitute(step["json"], base)).encode()
        elif "bodyBytes" in step:
            payload = b"x" * int(step["bodyBytes"])
        else:
            payload = substitute(step.get("body", ""), base).encode()
        self.send_response_only(int(step.get("status", 200)))
        if content_type is not None:
            self.send_header("Content-Type", content_type)
        announced = len(payload) + (10 if action == "truncate" else 0)
        self.send_header("Content-Length", str(announced))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(payload)
        self.wfile.flush()
        self.close_connection = True


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass


def relay_scenario(args):
    answer = {"status": "relay", "relayToken": args.relay_token, "relayFingerprintsFull": [args.relay_fingerprint],
              "relays": [{"protocol": "udp", "host": args.relay_host, "port": args.relay_port, "az": "test"}]}
    if args.stun_host:
        answer["stun"] = {"host": args.stun_host, "port": args.stun_port}
    return [{"status": 200, "json": answer}]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bind", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--request-log")
    parser.add_argument("--scenario")
    parser.add_argument("--relay-host")
    parser.add_argument("--relay-port", type=int)
    parser.add_argument("--relay-fingerprint", default="")
    parser.add_argument("--relay-token", default="test-relay-token")
    parser.add_argument("--stun-host")
    parser.add_argument("--stun-port", type=int, default=3478)
    args = parser.parse_args()

    if not ipaddress.ip_address(args.bind).is_loopback:
        sys.exit("the test load balancer listens on loopback addresses only")
    scenario_file = None
    if args.scenario:
        with open(args.scenario) as f:
            content = json.load(f)
        steps = content["steps"]
        scenario_file = args.scenario
    elif args.relay_host and args.relay_port is not None:
        steps = relay_scenario(args)
    else:
        sys.exit("give --scenario or --relay-host and --relay-port")

    Server.address_family = socket.AF_INET6 if ":" in args.bind else socket.AF_INET
    server = Server((args.bind, args.port), Handler)
    scheme = "http"
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
        scheme = "https"
    port = server.server_address[1]
    host = f"[{args.bind}]" if ":" in args.bind else args.bind
    server.base = f"{scheme}://{host}:{port}"
    server.scenario = Scenario(steps, scenario_file)
    if scenario_file:
        server.scenario.generation = content.get("generation")
    server.request_log = args.request_log
    server.log_lock = threading.Lock()
    if args.port_file:
        temporary = args.port_file + ".tmp"
        with open(temporary, "w") as f:
            f.write(str(port))
        os.replace(temporary, args.port_file)
    print(f"listening on {server.base}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
