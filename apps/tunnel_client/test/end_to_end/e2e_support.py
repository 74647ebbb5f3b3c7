"""Helpers for the tests that run tunnel_client against a real tunnel_device.

Both programs of a test run inside a network namespace that the test makes and
removes: the client's local attempt sends mDNS, which must never reach the
host's network, and every namespace has its own UDP port 5592, so tests can run
in parallel."""

import atexit
import ctypes
import itertools
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "device",
                                "apps", "test"))

from tunnel_device_support import SKIP, Home, default_state, require_module, run  # noqa: E402
from tunnel_device_support import write_complete_home  # noqa: E402

pexpect = require_module("pexpect")

PRODUCT_ID = "pr-e2e"
DEVICE_ID = "de-e2e"
CLIENT_CONFIG = "config/tcp_tunnel_client_config.json"
CLIENT_STATE = "state/tcp_tunnel_client_state.json"
# Loopback, refused at once: the client never resolves a server name.
CLIENT_CONFIG_TEXT = {"ServerUrl": "https://127.0.0.1:1"}
# Port of the UDP echo server behind the device's "echo" service; every
# namespace has its own ports, so a fixed one is free.
ECHO_PORT = 40007
# The device's and the client's end of the veth pair of a Lan.
DEVICE_ADDRESS = "198.51.100.1"
CLIENT_ADDRESS = "198.51.100.2"
# The local senders of the flow and burst tests (udp_load.py).
UDP_LOAD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "udp_load.py")

_names = itertools.count()


def _unavailable(message):
    if os.environ.get("CI") == "true":
        print(f"FAIL: {message}")
        sys.exit(1)
    print(f"SKIP: {message}")
    sys.exit(SKIP)


def skip_or_fail(test, message):
    """Skips the test for want of something it needs; fails it under CI=true."""
    if os.environ.get("CI") == "true":
        test.fail(message)
    test.skipTest(message)


def require_programs(test, *programs):
    """Skips the test (fails it under CI=true) when a program is missing."""
    missing = [p for p in programs if shutil.which(p) is None]
    if missing:
        skip_or_fail(test, f"not installed: {', '.join(missing)} (see `make test-deps`)")


def _ip(args, timeout=10):
    return subprocess.run(["ip"] + args, capture_output=True, text=True, timeout=timeout)


def require_namespaces():
    """Network namespaces need root (or CAP_SYS_ADMIN); without them the tests
    fail under CI=true and are skipped otherwise."""
    try:
        probe = Namespace()
    except (OSError, RuntimeError, subprocess.TimeoutExpired) as e:
        _unavailable(f"cannot make a network namespace ({e}); run the test as root")
    probe.remove()


class Namespace:
    """A network namespace with its loopback up. With lan=True it also has a
    veth pair whose both ends stay in it, one on 192.0.2.1 with the multicast
    and default routes, so that mDNS works between programs inside it and
    nothing leaves it."""

    def __init__(self, lan=False):
        self.name = f"tce2e{os.getpid()}n{next(_names)}"
        self.made = False
        r = _ip(["netns", "add", self.name])
        if r.returncode != 0:
            raise RuntimeError(r.stderr.strip())
        self.made = True
        atexit.register(self.remove)
        setup = [["link", "set", "lo", "up"]]
        if lan:
            setup += [["link", "add", "e2e0", "type", "veth", "peer", "name", "e2e1"],
                      ["addr", "add", "192.0.2.1/24", "dev", "e2e0"],
                      ["link", "set", "e2e0", "up"],
                      ["link", "set", "e2e1", "up"],
                      ["route", "add", "224.0.0.0/4", "dev", "e2e0"],
                      ["route", "add", "default", "dev", "e2e0"]]
        for args in setup:
            r = _ip(["-n", self.name] + args)
            if r.returncode != 0:
                self.remove()
                raise RuntimeError(f"ip -n {self.name} {' '.join(args)}: {r.stderr.strip()}")

    def link_to(self, other, address, other_address, ipv6=True):
        """A veth pair from this namespace to another one, with an address
        (a.b.c.d/len) at each end and no route but the link's own: a LAN
        without a gateway. With ipv6=False both namespaces have IPv6 off."""
        if not ipv6:
            for namespace in (self, other):
                for scope in ("all", "default"):
                    r = subprocess.run(namespace.command(["sysctl", "-qw", f"net.ipv6.conf.{scope}.disable_ipv6=1"]),
                                       capture_output=True, text=True, timeout=10)
                    if r.returncode != 0:
                        raise RuntimeError(f"turning IPv6 off in {namespace.name}: {r.stderr.strip()}")
        steps = [["-n", self.name, "link", "add", "e2ea", "type", "veth", "peer", "name", "e2eb", "netns",
                  other.name],
                 ["-n", self.name, "addr", "add", address, "dev", "e2ea"],
                 ["-n", other.name, "addr", "add", other_address, "dev", "e2eb"],
                 ["-n", self.name, "link", "set", "e2ea", "up"],
                 ["-n", other.name, "link", "set", "e2eb", "up"]]
        for args in steps:
            r = _ip(args)
            if r.returncode != 0:
                raise RuntimeError(f"ip {' '.join(args)}: {r.stderr.strip()}")

    def command(self, args):
        return ["ip", "netns", "exec", self.name] + list(args)

    def udp_ports_in_use(self):
        r = subprocess.run(self.command(["ss", "-Hnlu"]), capture_output=True, text=True, timeout=10)
        return {int(m.group(1)) for m in re.finditer(r"[\]:*0-9.]+:(\d+)\s", r.stdout)}

    def tcp_listening(self):
        """The address:port of every listening TCP socket, as ss prints them."""
        r = subprocess.run(self.command(["ss", "-Hnlt"]), capture_output=True, text=True, timeout=10)
        return r.stdout

    def remove(self):
        if self.made:
            _ip(["netns", "del", self.name])
            self.made = False

    def __enter__(self):
        return self

    def __exit__(self, *args):
        self.remove()


class Lan:
    """A device and a client on one LAN: two namespaces joined by a veth pair,
    the device's end on DEVICE_ADDRESS and the client's on CLIENT_ADDRESS.
    What the device serves on its loopback is out of the client's reach but
    through a tunnel."""

    def __init__(self):
        self.device = Namespace()
        try:
            self.client = Namespace()
            self.device.link_to(self.client, DEVICE_ADDRESS + "/24", CLIENT_ADDRESS + "/24", ipv6=False)
        except (OSError, RuntimeError, subprocess.TimeoutExpired):
            self.remove()
            raise

    def remove(self):
        for namespace in (getattr(self, "client", None), self.device):
            if namespace is not None:
                namespace.remove()


class Process:
    """A program in the background whose output (stdout and stderr) a thread
    collects, so that every wait for a line is bounded."""

    def __init__(self, args):
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.lock = threading.Lock()
        self.text = ""
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in iter(self.proc.stdout.readline, b""):
            with self.lock:
                self.text += line.decode(errors="replace")

    def output(self):
        with self.lock:
            return self.text

    def wait_for(self, pattern, timeout=30):
        """The first match of the regular expression in the output, or None
        when it does not come in time (or the program ended without it)."""
        end = time.monotonic() + timeout
        while True:
            m = re.search(pattern, self.output())
            if m is not None or time.monotonic() > end:
                return m
            if self.proc.poll() is not None:
                self.reader.join(timeout=5)
                return re.search(pattern, self.output())
            time.sleep(0.05)

    def stop(self, sig=signal.SIGINT, timeout=30):
        """Sends the signal and waits; the exit code, or None when the program
        had to be killed."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            code = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=10)
            code = None
        self.reader.join(timeout=5)
        self.proc.stdout.close()
        return code


class EchoServer:
    """A UDP echo server on 127.0.0.1 inside the namespace; it ends by itself
    after a minute without datagrams. With answer_bytes it answers every
    datagram with that many bytes instead of echoing it."""

    CODE = ("import socket,sys\n"
            "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
            # Room for the longest burst a test sends (forced past
            # net.core.rmem_max as root), so that no echo is lost here.
            "try:\n"
            "    s.setsockopt(socket.SOL_SOCKET,33,8<<20)\n"
            "except OSError:\n"
            "    pass\n"
            "s.bind(('127.0.0.1',int(sys.argv[1])))\n"
            "s.settimeout(60)\n"
            "print('ready',flush=True)\n"
            "try:\n"
            "    while True:\n"
            "        d,a=s.recvfrom(65535)\n"
            "        s.sendto(d if len(sys.argv)<3 else b'A'*int(sys.argv[2]),a)\n"
            "except socket.timeout:\n"
            "    pass\n")

    def __init__(self, namespace, port=ECHO_PORT, answer_bytes=None):
        args = [str(port)] + ([] if answer_bytes is None else [str(answer_bytes)])
        self.proc = subprocess.Popen(namespace.command([sys.executable, "-c", self.CODE] + args),
                                     stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
        if self.proc.stdout.readline().strip() != "ready":
            self.stop()
            raise RuntimeError("the UDP echo server did not start")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()


# Sends each payload (hex on the command line) to 127.0.0.1:<port> and prints
# the replies as JSON hex; a payload without a reply within a second is sent
# again, at most five times.
_SEND_CODE = ("import json,socket,sys\n"
              "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
              "s.settimeout(1)\n"
              "port=int(sys.argv[1])\n"
              "back=[]\n"
              "for p in sys.argv[2:]:\n"
              "    d=bytes.fromhex(p)\n"
              "    got=None\n"
              "    for attempt in range(5):\n"
              "        s.sendto(d,('127.0.0.1',port))\n"
              "        try:\n"
              "            got=s.recv(65535)\n"
              "            break\n"
              "        except socket.timeout:\n"
              "            pass\n"
              "    back.append(None if got is None else got.hex())\n"
              "print(json.dumps(back))\n")


def udp_round_trips(namespace, port, payloads):
    """The reply to each payload sent to 127.0.0.1:<port> in the namespace, or
    None where none came back."""
    r = subprocess.run(namespace.command([sys.executable, "-c", _SEND_CODE, str(port)] +
                                         [p.hex() for p in payloads]),
                       capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        raise RuntimeError(r.stderr)
    return [None if h is None else bytes.fromhex(h) for h in json.loads(r.stdout)]


SO_RCVBUFFORCE = 33  # Linux; as root it passes net.core.rmem_max
_SYS_PIDFD_GETFD = 438


def udp_receive_buffers(namespace, programs):
    """The UDP sockets that the programs (by name) hold in the namespace, as
    ss shows them: (program, pid, fd, receive buffer the kernel granted)."""
    r = subprocess.run(namespace.command(["ss", "-Huanmp"]), capture_output=True, text=True, timeout=10)
    sockets = []
    users = []
    # A socket's line names its holders, users:(("tunnel_device",pid=7,fd=9));
    # the next one holds its counters, skmem:(r0,rb425984,...).
    for line in r.stdout.splitlines():
        named = re.findall(r'\("([^"]+)",pid=(\d+),fd=(\d+)\)', line)
        if named:
            users = [(name, int(pid), int(fd)) for name, pid, fd in named if name in programs]
        granted = re.search(r"skmem:\(r\d+,rb(\d+),", line)
        if granted and users:
            sockets.append(users[0] + (int(granted.group(1)),))
            users = []
    return sockets


def raise_receive_buffers(namespaces, programs, size):
    """Gives each UDP socket of the programs at least `size` bytes of receive
    buffer, as they would get on a host whose net.core.rmem_max lets them
    have what they ask for: through a copy of the program's own socket
    (pidfd_getfd, as root), so that nothing outside the test's programs
    changes and nothing needs restoring. Returns a line for each socket
    raised, with what the kernel had granted; raises OSError when a socket
    cannot be reached."""
    libc = ctypes.CDLL(None, use_errno=True)
    raised = []
    for namespace in namespaces:
        for program, pid, fd, granted in udp_receive_buffers(namespace, programs):
            # The kernel keeps twice what is asked, for its own overhead.
            if granted >= 2 * size:
                continue
            pidfd = os.pidfd_open(pid)
            try:
                copy = libc.syscall(_SYS_PIDFD_GETFD, pidfd, fd, 0)
                if copy < 0:
                    error = ctypes.get_errno()
                    raise OSError(error, f"pidfd_getfd of {program}'s socket: {os.strerror(error)}")
                with socket.socket(fileno=copy) as s:
                    s.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, size)
            finally:
                os.close(pidfd)
            raised.append(f"{program} fd {fd} (granted {granted})")
    return raised


def _udp_load_command(namespace, args):
    return namespace.command([sys.executable, UDP_LOAD] + [str(a) for a in args])


def udp_load(namespace, *args, timeout=120):
    """Runs a command of udp_load.py in the namespace; its JSON result."""
    r = subprocess.run(_udp_load_command(namespace, args), capture_output=True, text=True, timeout=timeout)
    if r.returncode != 0:
        raise RuntimeError(r.stderr)
    return json.loads(r.stdout.splitlines()[-1])


def start_udp_load(namespace, *args, stdin=False):
    """A command of udp_load.py running in the namespace, its output on a
    pipe, and its input on one too when asked."""
    return subprocess.Popen(_udp_load_command(namespace, args),
                            stdin=subprocess.PIPE if stdin else subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)


def device_state(**overrides):
    """An IAM state with every pairing mode off unless the overrides turn it on."""
    state = default_state(LocalOpenPairing=False, PasswordOpenPairing=False, PasswordInvitePairing=False,
                          LocalInitialPairing=False, OpenPairingRole="Guest", FriendlyName="E2E Box")
    state.update(overrides)
    return state


class Device:
    """tunnel_device in a temporary home inside a namespace, on its default
    local port 5592, with one UDP service "echo" to 127.0.0.1:ECHO_PORT
    unless other services are given (objects as the services file holds),
    and the extra command-line arguments."""

    def __init__(self, binary, namespace, state, services=None, args=()):
        self.binary = binary
        self.namespace = namespace
        self.home = Home()
        write_complete_home(self.home, binary, state)
        # An IP literal: the device never resolves its attach server's name.
        self.home.write("config/device.json", {"ProductId": PRODUCT_ID, "DeviceId": DEVICE_ID, "Server": "127.0.0.1"})
        if services is None:
            services = [{"Id": "echo", "Type": "echo", "Host": "127.0.0.1", "Port": ECHO_PORT, "Metadata": {}}]
        self.home.write("config/tunnel_device_services.json", services)
        self.args = list(args)
        self.process = None
        self.fingerprint = None

    def start(self, timeout=30):
        """Starts the program and waits until it has bound its sockets (it
        flushes its banner only then)."""
        self.process = Process(self.namespace.command([self.binary, "-H", self.home.path] + self.args))
        if self.process.wait_for(r"(?s)######## Configured UDP Services.*\n########\r\n", timeout) is None:
            output = self.output()
            self.stop()
            raise RuntimeError("tunnel_device did not start:\n" + output)
        m = re.search(r"# Fingerprint:\s+([0-9a-f]{64})\r\n", self.output())
        self.fingerprint = m.group(1) if m else None
        return self

    def output(self):
        return self.process.output() if self.process is not None else ""

    def state(self):
        return self.home.read_json("state/tunnel_device_iam_state.json")

    def banner_value(self, label):
        """The value of a "# <label>: value" line of the banner."""
        m = re.search(r"# " + re.escape(label) + r":\s+(\S+)\r\n", self.output())
        return m.group(1) if m else None

    def stop(self, sig=signal.SIGINT):
        code = None
        if self.process is not None:
            code = self.process.stop(sig)
            self.process = None
        return code

    def remove(self):
        self.stop()
        self.home.remove()


class Client:
    """tunnel_client with a temporary home inside a namespace."""

    def __init__(self, binary, namespace):
        self.binary = binary
        self.namespace = namespace
        self.home = Home()
        self.home.write(CLIENT_CONFIG, CLIENT_CONFIG_TEXT)

    def command(self, args):
        return self.namespace.command([self.binary, "-H", self.home.path] + list(args))

    def run(self, args, input_text="", timeout=90):
        """Runs a command to its end; the answers to its questions come from
        input_text (the tool reads words, so a pipe does)."""
        cmd = self.command(args)
        return run(cmd[0], cmd[1:], input_text=input_text, timeout=timeout)

    def spawn(self, args, timeout=30):
        cmd = self.command(args)
        return pexpect.spawn(cmd[0], cmd[1:], encoding="utf-8", timeout=timeout, codec_errors="replace")

    def bookmarks(self):
        if not os.path.exists(self.home.file(CLIENT_STATE)):
            return []
        return self.home.read_json(CLIENT_STATE)["devices"]

    def remove(self):
        self.home.remove()


OPENED = r"UDP Tunnel opened for the service (\S+) listening on the local UDP endpoint 127\.0\.0\.1:(\d+)\r\n"


def open_udp_tunnel(test, client, service):
    """tunnel_client's UDP tunnel to the service, stopped when the test ends;
    the spawned tool and the local port it listens on."""
    child = client.spawn(["--experimental-udp", "--service", service])
    test.addCleanup(stop_spawned, child)
    child.expect(OPENED)
    return child, int(child.match.group(2))


def finish(child, timeout=60):
    """Waits for a spawned program to end; its exit code (or -signal)."""
    child.expect(pexpect.EOF, timeout=timeout)
    child.close()
    return child.exitstatus if child.exitstatus is not None else -child.signalstatus


def stop_spawned(child):
    if child.isalive():
        child.kill(signal.SIGKILL)
    child.close(force=True)


def wait_until(condition, timeout=30, interval=0.2):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(interval)
    return condition()
