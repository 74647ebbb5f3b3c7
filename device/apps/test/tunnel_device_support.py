"""Helpers for the tests that run the tunnel_device program."""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIP = 77  # ctest SKIP_RETURN_CODE

ALPHABET = set("abcdefghijkmnopqrstuvwxyzACEFHJKLMNPRTUVWXY3479")


def require_module(name):
    """Imports a module; without it the test fails under CI and is skipped otherwise."""
    try:
        return __import__(name)
    except ImportError:
        if os.environ.get("CI") == "true":
            print(f"FAIL: python module {name} is missing (install python3-{name})")
            sys.exit(1)
        print(f"SKIP: python module {name} is missing (install python3-{name})")
        sys.exit(SKIP)


class Home:
    """A temporary home directory with the program's folders."""

    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="tunnel_device_")

    def file(self, name):
        return os.path.join(self.path, name)

    def write(self, name, content):
        path = self.file(name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(content if isinstance(content, str) else json.dumps(content))

    def read_text(self, name):
        with open(self.file(name)) as f:
            return f.read()

    def read_json(self, name):
        with open(self.file(name)) as f:
            return json.load(f)

    def mode(self, name):
        return os.stat(self.file(name)).st_mode & 0o777

    def remove(self):
        shutil.rmtree(self.path, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *args):
        self.remove()


def default_state(**overrides):
    state = {
        "Version": 2,
        "OpenPairingPassword": "pwd4testing",
        "OpenPairingSct": "sct4testing",
        "LocalOpenPairing": True,
        "PasswordOpenPairing": True,
        "PasswordInvitePairing": False,
        "LocalInitialPairing": False,
        "OpenPairingRole": "Administrator",
        "FriendlyName": "Udp Tunnel",
        "Users": [],
    }
    state.update(overrides)
    return state


def write_complete_home(home, binary, state=None):
    """Device configuration, default IAM configuration (made by the program),
    a state and the default services."""
    home.write("config/device.json", {"ProductId": "pr-test", "DeviceId": "de-test"})
    # The program writes its own default configuration on a demo init; borrow
    # it from a scratch home so the tests never restate it.
    with Home() as scratch:
        r = run(binary, ["--demo-init", "-H", scratch.path], input_text="pr-x\nde-x\n0\n")
        assert r.returncode == 0, r.stdout + r.stderr
        with open(scratch.file("config/tunnel_device_iam_config.json")) as f:
            home.write("config/tunnel_device_iam_config.json", f.read())
    home.write("state/tunnel_device_iam_state.json", state if state is not None else default_state())


def run(binary, args, env=None, input_text="", timeout=60):
    full_env = dict(os.environ)
    if env is not None:
        full_env = env
    # Bytes, decoded here: the program's "\r\n" line ends must stay as written.
    r = subprocess.run([binary] + args, input=input_text.encode(), capture_output=True, env=full_env,
                       timeout=timeout)
    return subprocess.CompletedProcess(r.args, r.returncode, r.stdout.decode(errors="replace"),
                                       r.stderr.decode(errors="replace"))


class Background:
    """The program running in the background, its output collected."""

    def __init__(self, binary, args):
        self.proc = subprocess.Popen([binary] + args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        self.lines = []

    def wait_for_line(self, text, timeout=30):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            line = self.proc.stdout.readline().decode(errors="replace")
            if line == "":
                return False
            self.lines.append(line)
            if text in line:
                return True
        return False

    def stop(self, timeout=20, sig=signal.SIGINT):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            rest, _ = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            rest, _ = self.proc.communicate()
            self.lines.append((rest or b"").decode(errors="replace"))
            return None
        self.lines.append((rest or b"").decode(errors="replace"))
        return self.proc.returncode

    def output(self):
        return "".join(self.lines)
