#!/usr/bin/env python3
"""The README's usage section is true of the programs: its device files are
the device's files, and every command line of its shell examples is run as
written (the homes and the banner's password put in), inside a network
namespace whose veth pair carries mDNS, with a UDP echo server behind the
device's echo service. The VPN example runs in two namespaces joined by a
veth pair, device and client apart, with certificates made for the run and
the addresses of the VPN taken from 203.0.113.0/24. A command line of the
README that this test does not know fails it, so that no example goes
untried.

Usage: readme_usage_test.py <source dir> <tunnel_device> <tunnel_client>
"""

import json
import os
import re
import shlex
import shutil
import signal
import sys
import tempfile
import time
import unittest

SOURCE = os.path.abspath(sys.argv.pop(1))
DEVICE_BINARY, CLIENT_BINARY = os.path.abspath(sys.argv.pop(1)), os.path.abspath(sys.argv.pop(1))
sys.path.insert(0, os.path.join(SOURCE, "apps", "tunnel_client", "test", "end_to_end"))

from e2e_support import (DEVICE_ADDRESS, EchoServer, Lan, Namespace, Process, require_module,  # noqa: E402
                         require_namespaces, run, udp_round_trips)

# README command lines run elsewhere: the file that runs them and the part of
# the command it runs.
RUN_ELSEWHERE = {
    "cc -o app app.c $(pkg-config --cflags --libs velto_client)":
        ("test/install/install_test.sh", "$(pkg-config --cflags --libs velto_client)"),
}


def usage_section():
    with open(os.path.join(SOURCE, "README.md")) as f:
        text = f.read()
    start = text.index("## Using the programs\n")
    end = text.index("\n## ", start + 1)
    return text[start:end]


def code_blocks(section, language):
    return re.findall(r"```" + language + r"\n(.*?)```", section, re.S)


def readme_commands():
    """Every command line of the shell examples, a line that ends in a
    backslash joined with the next."""
    commands = []
    for block in code_blocks(usage_section(), "sh"):
        for line in block.replace("\\\n", " ").splitlines():
            if line.strip():
                commands.append(" ".join(line.split()))
    return commands


def readme_file(name):
    """The JSON example that the text names just before it."""
    section = usage_section()
    m = re.search(r"`" + re.escape(name) + r"`(?:(?!```).)*```json\n(.*?)```", section, re.S)
    if m is None:
        raise AssertionError(f"the README shows no example of {name}")
    return json.loads(m.group(1))


class Usage(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="velto_readme_")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.namespace = Namespace(lan=True)
        self.addCleanup(self.namespace.remove)
        self.commands = readme_commands()
        self.tried = set()

    def command(self, start):
        """The README's command line that is this text, or else the one that
        begins with it."""
        found = [c for c in self.commands if c == start] or [c for c in self.commands if c.startswith(start)]
        self.assertEqual(len(found), 1, f"README lines beginning {start!r}: {found}")
        self.tried.add(found[0])
        return found[0]

    def argv(self, line, home=None, **replace):
        args = shlex.split(line)
        # The other programs of the examples come from the system.
        binary = {"tunnel_device": DEVICE_BINARY, "tunnel_client": CLIENT_BINARY}.get(args[0], args[0])
        args = [binary] + [a.replace("~/device", home or "~/device") for a in args[1:]]
        for old, new in replace.items():
            args = [a.replace(old, new) for a in args]
        return args

    def client_env(self, name):
        """A user of its own: the client's default home is under its
        XDG_CONFIG_HOME. Its server URL is loopback, refused at once, so that
        the remote attempt looks no name up."""
        user = os.path.join(self.tmp, name)
        config = os.path.join(user, "config", "velto", "rimo", "config")
        os.makedirs(config)
        with open(os.path.join(config, "tcp_tunnel_client_config.json"), "w") as f:
            json.dump({"ServerUrl": "https://127.0.0.1:1"}, f)
        return {"HOME": user, "XDG_CONFIG_HOME": os.path.join(user, "config")}

    def in_namespace(self, args, env, namespace=None):
        namespace = namespace or self.namespace
        return namespace.command(["env", "-u", "APPDATA"] + [f"{k}={v}" for k, v in env.items()] + args)

    def run_client(self, line, env, input_text="", namespace=None, **replace):
        cmd = self.in_namespace(self.argv(line, **replace), env, namespace)
        r = run(cmd[0], cmd[1:], input_text=input_text, timeout=90)
        self.assertEqual(r.returncode, 0, f"{line}\n{r.stdout}{r.stderr}")
        return r.stdout

    def bookmarks(self, env):
        path = os.path.join(env["XDG_CONFIG_HOME"], "velto", "rimo", "state", "tcp_tunnel_client_state.json")
        with open(path) as f:
            return json.load(f)["devices"]

    def start_device(self, line, home, namespace=None):
        device = Process((namespace or self.namespace).command(self.argv(line, home)))
        self.addCleanup(device.stop)
        banner = device.wait_for(r"(?s)######## Configured UDP Services.*\n########\r\n")
        self.assertIsNotNone(banner, device.output())
        return device

    @staticmethod
    def eventually(predicate, seconds=10.0):
        deadline = time.monotonic() + seconds
        while not predicate():
            if time.monotonic() > deadline:
                return False
            time.sleep(0.05)
        return True

    def banner_value(self, device, label):
        m = re.search(r"# " + re.escape(label) + r":\s+(\S+)\r\n", device.output())
        self.assertIsNotNone(m, device.output())
        return m.group(1)

    def test_every_example(self):
        services = readme_file("config/tunnel_device_services.json")
        echo_port = services[0]["Port"]
        echo = EchoServer(self.namespace, echo_port)
        self.addCleanup(echo.stop)

        # The device by hand, then --init for the rest; the attach server is
        # pointed at loopback so that no name is looked up.
        initialised = os.path.join(self.tmp, "device")
        config = dict(readme_file("config/device.json"), Server="127.0.0.1")
        os.makedirs(os.path.join(initialised, "config"))
        with open(os.path.join(initialised, "config", "device.json"), "w") as f:
            json.dump(config, f)
        with open(os.path.join(initialised, "config", "tunnel_device_services.json"), "w") as f:
            json.dump(services, f)
        init = self.argv(self.command("tunnel_device -H ~/device --init"), initialised)
        r = run(init[0], init[1:], input_text="n\nn\n")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("The configuration and state has been initialized", r.stdout)
        for name in ("config/tunnel_device_iam_config.json", "state/tunnel_device_iam_state.json", "keys/device.key"):
            self.assertTrue(os.path.exists(os.path.join(initialised, name)), name)
        with open(os.path.join(initialised, "config", "tunnel_device_services.json")) as f:
            self.assertEqual(json.load(f), services, "--init answered n keeps the services")

        def fresh_device(line, name):
            home = os.path.join(self.tmp, name)
            shutil.copytree(initialised, home)
            return self.start_device(line, home), home

        # By address, then the bookmarks, the services and a tunnel.
        device, home = fresh_device(self.command("tunnel_device -H ~/device"), "device_direct")
        self.assertEqual(self.banner_value(device, "Local UDP Port"), "5592")
        # The banner comes before the sockets are bound; give the start a moment.
        self.assertTrue(self.eventually(lambda: {5592, 5593} <= self.namespace.udp_ports_in_use()),
                        self.namespace.udp_ports_in_use())
        self.assertEqual(self.banner_value(device, "-- Initial Pairing Username"), "admin")
        password = self.banner_value(device, "-- Initial Pairing Password")
        user = self.client_env("direct")
        self.run_client(self.command("tunnel_client --pair-direct 127.0.0.1"), user,
                        input_text=f"admin\n{password}\n")
        self.assertEqual(len(self.bookmarks(user)), 1)
        out = self.run_client(self.command("tunnel_client --bookmarks"), user)
        self.assertIn(f"[0] ProductId: {config['ProductId']} DeviceId: {config['DeviceId']}", out)
        out = self.run_client(self.command("tunnel_client --experimental-udp --services"), user)
        self.assertIn(f"Service: echo       Type: echo       Host: 127.0.0.1  Port: {echo_port}\n", out)
        # The log lines come from the library's threads, between the tool's own.
        out = self.run_client(self.command("tunnel_client --log-level trace "), user)
        self.assertIn(" [trace] - velto_client_coap_new ", out)
        self.assertIn("path: /experimental/udp-tunnels/services/echo\n", out)
        tunnel = Process(self.in_namespace(self.argv(self.command("tunnel_client --experimental-udp --service echo:")),
                                           user))
        self.addCleanup(tunnel.stop)
        self.assertIsNotNone(tunnel.wait_for(r"listening on the local UDP endpoint 127\.0\.0\.1:4000\r?\n"),
                             tunnel.output())
        self.assertEqual(udp_round_trips(self.namespace, 4000, [b"through the tunnel"]), [b"through the tunnel"])
        self.assertEqual(tunnel.stop(), 0, tunnel.output())

        # Further clients, once the initial user is paired: the administrator
        # makes a Standard user ([2] in the role menu) for each, whose
        # password serves one pairing, and hands over its string.
        def invite(name):
            out = self.run_client(self.command("tunnel_client --create-user"), user, input_text=f"{name}\n2\n")
            m = re.search(r"Password:\s+(\S+)\n.*Pairing String:\s+(p=\S+,u=" + name + r",\S+)\n", out, re.S)
            self.assertIsNotNone(m, out)
            return m.group(1), m.group(2)

        _, string = invite("bob")
        second = self.client_env("second")
        line = self.command("tunnel_client --pair-string p=pr-abcd1234,d=de-abcd1234,u=bob,")
        self.run_client(line, second, **{line.split()[-1]: string})
        invited, _ = invite("carol")
        third = self.client_env("third")
        self.run_client(self.command("tunnel_client --pair-direct 192.0.2.10"), third,
                        input_text=f"carol\n{invited}\n", **{"192.0.2.10": "192.0.2.1"})
        for env in (second, third):
            self.assertEqual(self.bookmarks(env)[0]["DeviceFingerprint"], self.banner_value(device, "Fingerprint"))
        self.assertEqual(device.stop(signal.SIGTERM), 0, device.output())

        # On the local network, with the device logging at info level.
        device, home = fresh_device(self.command("tunnel_device -H ~/device --log-level info"), "device_local")
        password = self.banner_value(device, "-- Initial Pairing Password")
        user = self.client_env("local")
        out = self.run_client(self.command("tunnel_client --pair-local "), user, input_text=f"0\nadmin\n{password}\n")
        self.assertIn(f"[0]: ProductId: {config['ProductId']} DeviceId: {config['DeviceId']}", out)
        self.assertEqual(len(self.bookmarks(user)), 1)
        self.assertIn("INFO  - ", device.output())
        self.assertEqual(device.stop(), 0, device.output())

        # With the string the banner prints.
        device, home = fresh_device(self.command("tunnel_device -H ~/device"), "device_string")
        string = self.banner_value(device, "-- Initial Pairing String")
        secrets = string[string.index(",pwd="):]
        user = self.client_env("string")
        self.run_client(self.command("tunnel_client --pair-string p=pr-abcd1234,d=de-abcd1234,u=admin,"), user,
                        **{",pwd=...,sct=...": secrets})
        self.assertEqual(device.stop(), 0, device.output())

        self.vpn_example(initialised)
        self.assertEqual(self.bookmarks(user)[0]["DeviceFingerprint"], self.banner_value(device, "Fingerprint"))

        for line, (path, fragment) in RUN_ELSEWHERE.items():
            if line in self.commands:
                with open(os.path.join(SOURCE, path)) as f:
                    self.assertIn(fragment, f.read(), f"{path} no longer runs the README's {line!r}")
                self.tried.add(line)
        self.assertEqual(sorted(set(self.commands) - self.tried), [], "README examples that no test runs")


    def vpn_example(self, initialised):
        """OpenVPN through a UDP tunnel, and iperf3 inside it, device and
        client on a LAN of their own."""
        lines = [self.command("openvpn --proto udp4 --local "), self.command("iperf3 -s "),
                 self.command("tunnel_client --experimental-udp --service vpn:"),
                 self.command("openvpn --proto udp4 --remote "), self.command("iperf3 -c ")]
        missing = [p for p in ("openvpn", "iperf3") if shutil.which(p) is None]
        if missing or not os.path.exists("/dev/net/tun"):
            message = f"the VPN example needs {', '.join(missing) or '/dev/net/tun'}"
            if os.environ.get("CI") == "true":
                self.fail(message)
            print(f"SKIP: {message}")
            return
        require_module("cryptography")
        import vpn_pki
        pki = os.path.join(self.tmp, "pki")
        os.makedirs(pki)
        vpn_pki.make(pki)
        files = {name: os.path.join(pki, name) for name in vpn_pki.FILES}
        inside = {"10.8.0.": "203.0.113."}
        lan = Lan()
        self.addCleanup(lan.remove)

        home = os.path.join(self.tmp, "device_vpn")
        shutil.copytree(initialised, home)
        m = re.search(r'`(\{"Id": "vpn"[^`]*\})`', usage_section())
        self.assertIsNotNone(m, "the README shows no vpn service")
        with open(os.path.join(home, "config", "tunnel_device_services.json"), "w") as f:
            json.dump([json.loads(m.group(1))], f)
        device = self.start_device("tunnel_device -H ~/device", home, lan.device)
        password = self.banner_value(device, "-- Initial Pairing Password")
        user = self.client_env("vpn")
        self.run_client(f"tunnel_client --pair-direct {DEVICE_ADDRESS}", user, input_text=f"admin\n{password}\n",
                        namespace=lan.client)

        def background(line, namespace, env=None):
            process = Process(self.in_namespace(self.argv(line, **files, **inside), env or {}, namespace))
            self.addCleanup(process.stop, signal.SIGTERM)
            return process

        server = background(lines[0], lan.device)
        tunnel = background(lines[2], lan.client, user)
        self.assertIsNotNone(tunnel.wait_for(r"listening on the local UDP endpoint"), tunnel.output())
        client = background(lines[3], lan.client)
        for end in (server, client):
            self.assertIsNotNone(end.wait_for("Initialization Sequence Completed", timeout=60),
                                 f"server:\n{server.output()}\nclient:\n{client.output()}")
        # Its address exists once the VPN is up.
        iperf_server = background(lines[1], lan.device)
        self.assertTrue(self.eventually(lambda: "203.0.113.1:5201" in lan.device.tcp_listening(), 20),
                        iperf_server.output())
        cmd = lan.client.command(self.argv(lines[4], **inside))
        r = run(cmd[0], cmd[1:], timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertRegex(r.stdout, r"10\.0 MBytes .* sender")


if __name__ == "__main__":
    require_namespaces()
    unittest.main()
