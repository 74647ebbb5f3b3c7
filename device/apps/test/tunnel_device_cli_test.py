"""tunnel_device from its command line: help, version, option errors,
missing, broken and refused files, and a run in the background stopped by
SIGINT."""

import os
import signal
import socket
import sys
import unittest

from tunnel_device_support import Background, Home, default_state, run, write_complete_home

BINARY = sys.argv.pop(1)


def held_udp_socket():
    """A UDP socket on a port the system picked, on every address as the
    device binds its own."""
    s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    s.bind(("::", 0))
    return s


class CommandLine(unittest.TestCase):
    def test_table(self):
        parse_failed = "Could not parse arguments.\r\nTunnel Device Help.\n"
        prog = BINARY
        # (arguments, exit code, text expected on stdout, text expected on stderr)
        cases = [
            (["--help"], 0, "Tunnel Device Help.\n", ""),
            (["--hel"], 0, "END OF GENERIC HELP\n", ""),
            (["-hv"], 0, "Tunnel Device Help.\n", ""),
            (["-v"], 0, "Tunnel Device Version: ", ""),
            (["--log-level", "loud", "-v"], 0, "The log level loud is not valid\r\n"
             "Use --log-level error, warn, info or trace.\r\nTunnel Device Version: ", ""),
            (["--limit-flows", "a:b:3", "--limit-flows", "video:5", "-v"], 0, "Tunnel Device Version: ", ""),
            (["--local-port", "65535", "--p2p-port", "1", "--limit-connections", "0", "--fragment-threshold",
              "1423", "-v"], 0, "Tunnel Device Version: ", ""),
            (["--i"], 1, "", f"{prog}: --i: abbreviated option is ambiguous\n"),
            (["--limit=3"], 1, "", f"{prog}: --limit: abbreviated option is ambiguous\n"),
            (["--bogus"], 1, "", f"{prog}: --bogus: unknown option\n"),
            (["-x"], 1, "", f"{prog}: -x: unknown option\n"),
            (["--help=yes"], 1, "", f"{prog}: --help: option may not take an option argument\n"),
            (["-H"], 1, "", f"{prog}: -H: option requires an option argument\n"),
            (["--home-dir", "--init"], 1, "", f"{prog}: --home-dir: option requires an option argument\n"),
            (["-v", "--version"], 1, "", f"{prog}: --version: option may not be repeated (in any long or short form)\n"),
            (["--idle-timeout", "0"], 1, "Invalid --idle-timeout 0, use 1 to 86400 seconds\r\n" + parse_failed, ""),
            (["--idle-timeout", "86401"], 1, "Invalid --idle-timeout 86401, use 1 to 86400 seconds\r\n", ""),
            (["--max-datagram-size", "65508"], 1, "Invalid --max-datagram-size 65508, use 1 to 65507 bytes\r\n", ""),
            (["--fragment-threshold", "0"], 1, "Invalid --fragment-threshold 0\r\n", ""),
            # The help's range, which the device takes: refused before the
            # home directory or the key is made.
            (["--fragment-threshold", "1424"], 1, "Invalid --fragment-threshold 1424\r\n" + parse_failed, ""),
            # Ports are not wrapped into 16 bits, nor is 0 taken as "not given".
            (["--local-port", "70000"], 1, "Invalid --local-port 70000, use a UDP port from 1 to 65535\r\n", ""),
            (["--local-port", "0"], 1, "Invalid --local-port 0, use a UDP port from 1 to 65535\r\n", ""),
            (["--p2p-port", "55x"], 1, "Invalid --p2p-port 55x, use a UDP port from 1 to 65535\r\n", ""),
            (["--p2p-port", "-1"], 1, "", f"{prog}: --p2p-port: option requires an option argument\n"),
            (["--limit-connections", "abc"], 1, "Invalid --limit-connections abc, use 0 or more connections\r\n", ""),
            (["--limit-connections", "2147483648"], 1, "Invalid --limit-connections 2147483648, use 0 or more "
             "connections\r\n", ""),
            (["--limit-flows", ":5"], 1, "Invalid --limit-flows :5, use <type>:<limit>\r\n", ""),
            (["--limit-flows", "video:"], 1, "Invalid --limit-flows video:, use <type>:<limit>\r\n", ""),
            (["--limit-flows", "video:5x"], 1, "Invalid --limit-flows video:5x, use <type>:<limit>\r\n", ""),
            (["--limit-flows", "video:1000001"], 1, "Invalid --limit-flows video:1000001, use <type>:<limit>\r\n", ""),
        ]
        for args, code, out, err in cases:
            with self.subTest(args=args), Home() as home:
                # A refused command line writes nothing, not even the default home.
                env = {"PATH": os.environ.get("PATH", ""), "HOME": home.path}
                r = run(BINARY, args, env=env)
                self.assertEqual(r.returncode, code, r.stdout[:300] + r.stderr)
                self.assertIn(out, r.stdout[:300] if out != "END OF GENERIC HELP\n" else r.stdout)
                self.assertEqual(r.stderr, err)
                self.assertEqual(os.listdir(home.path), [])
                if args == ["--help"]:
                    self.assertTrue(r.stdout.startswith(out))
                    self.assertTrue(r.stdout.endswith("END OF GENERIC HELP\n"))

    def test_home_directory_and_missing_files(self):
        with Home() as home:
            base = home.path
            env = {"PATH": os.environ.get("PATH", "")}
            r = run(BINARY, [], env=env)
            self.assertEqual(r.returncode, 1)
            self.assertEqual(r.stdout, "Missing HomeDir option or HOME environment variable one of these needs "
                                       "to be set.\r\n")
            # The tunnel client's rule: XDG_CONFIG_HOME, else HOME/.config; APPDATA first.
            r = run(BINARY, [], env=dict(env, HOME=base))
            self.assertIn(f"Missing device config {base}/.config/velto/rimo/config/device.json, initialize it with "
                          "--init or --demo-init\r\n", r.stdout)
            self.assertEqual(r.returncode, 1)
            self.assertEqual(home.mode(".config/velto/rimo"), 0o700)
            r = run(BINARY, [], env=dict(env, HOME=base, XDG_CONFIG_HOME=base + "/xdg"))
            self.assertIn(f"Missing device config {base}/xdg/velto/rimo/config/device.json", r.stdout)
            self.assertEqual(home.mode("xdg/velto/rimo/keys"), 0o700)
            r = run(BINARY, [], env=dict(env, HOME=base, XDG_CONFIG_HOME=base + "/xdg", APPDATA=base + "/appdata"))
            self.assertIn(f"Missing device config {base}/appdata/velto/rimo/config/device.json", r.stdout)

        with Home() as home:
            config = home.file("config/device.json")
            iam_config = home.file("config/tunnel_device_iam_config.json")
            state = home.file("state/tunnel_device_iam_state.json")
            r = run(BINARY, ["-H", home.path])
            self.assertEqual(r.stdout, f"Missing device config {config}, initialize it with --init or "
                                       "--demo-init\r\n")
            home.write("config/device.json", {"ProductId": "pr-test"})
            r = run(BINARY, ["-H", home.path])
            self.assertEqual(r.stdout, f"Missing IAM configuration file {iam_config}, create it with --init or "
                                       "--demo-init\r\n")
            home.write("config/tunnel_device_iam_config.json", "{}")
            r = run(BINARY, ["-H", home.path])
            self.assertEqual(r.stdout, f"Missing IAM state file {state}, create it with --init or --demo-init\r\n")
            home.write("state/tunnel_device_iam_state.json", default_state())
            r = run(BINARY, ["-H", home.path])
            self.assertIn("Missing required device config options", r.stdout)
            self.assertIn(f"Failed to start device because a valid `{config}` configuration file is missing. see "
                          "--help for information about this file.\r\n", r.stdout)
            self.assertEqual(r.returncode, 1)
            home.write("config/device.json", {"productid": "pr-test", "deviceid": "de-test", "ServerPort": "x"})
            r = run(BINARY, ["-H", home.path])
            self.assertIn(f"Could not open or parse IAM config file ({iam_config})\r\n", r.stdout)
            self.assertEqual(r.returncode, 1)

    def test_broken_state_file_is_reported_without_its_secrets(self):
        with Home() as home:
            write_complete_home(home, BINARY)
            state_path = home.file("state/tunnel_device_iam_state.json")
            home.write("state/tunnel_device_iam_state.json",
                       '{"Version":2,"OpenPairingPassword":"hunter22secret" "Users":[]}')
            r = run(BINARY, ["-H", home.path, "--random-ports"])
            self.assertEqual(r.returncode, 1)
            self.assertIn("JSON parse error: byte offset ", r.stdout)
            self.assertNotIn("hunter22", r.stdout)
            self.assertIn(f"Could not load UDP tunnel state file ({state_path})\r\n", r.stdout)

    def test_runs_in_the_background_until_sigint_or_sigterm(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(sig.name):
                self.run_until(sig)

    def run_until(self, sig):
        with Home() as home:
            state = default_state()
            del state["FriendlyName"]
            write_complete_home(home, BINARY, state)
            device = Background(BINARY, ["-H", home.path, "--random-ports"])
            self.assertTrue(device.wait_for_line("######## Configured UDP Services ########"), device.output())
            self.assertTrue(device.wait_for_line("########\r\n"), device.output())
            # Closed as Ctrl-C closes it: the closed event ends the program with 0.
            self.assertEqual(device.stop(sig=sig), 0, device.output())
            out = device.output()
            self.assertIn("######## Velto Tunnel Device ########\r\n# Product ID:        pr-test\r\n"
                          "# Device ID:         de-test\r\n", out)
            self.assertNotIn("# Local UDP Port:", out)
            self.assertIn("# Open Pairing String:    p=pr-test,d=de-test,pwd=pwd4testing,sct=sct4testing\r\n", out)
            self.assertIn("# unreal           unreal           127.0.0.1        7777             \r\n", out)
            # A state without a friendly name is given the default one and saved.
            self.assertIn('# Friendly Name:     "Udp Tunnel"\r\n', out)
            self.assertEqual(home.read_json("state/tunnel_device_iam_state.json")["FriendlyName"], "Udp Tunnel")
            self.assertEqual(home.read_json("config/tunnel_device_services.json"),
                             [{"Id": "unreal", "Type": "unreal", "Host": "127.0.0.1", "Port": 7777, "Metadata": {}}])
            self.assertEqual(home.mode("keys/device.key"), 0o600)

    def test_ports_another_program_holds_are_reported_in_use(self):
        # The ports are held by sockets of this test, as another device
        # program on the same ports would hold them.
        with Home() as home, held_udp_socket() as local, held_udp_socket() as p2p:
            write_complete_home(home, BINARY)
            local_port = local.getsockname()[1]
            ports = ["--local-port", str(local_port), "--p2p-port", str(p2p.getsockname()[1])]
            r = run(BINARY, ["-H", home.path] + ports)
            self.assertEqual(r.returncode, 1)
            self.assertIn("The device could not be started as one or more udp sockets\r\n"
                          "could not be bound to the specified ports. This is most likely\r\n", r.stdout)
            self.assertIn(f"# Local UDP Port:    {local_port}\r\n", r.stdout)

    def test_show_state_lists_the_users(self):
        with Home() as home:
            fp = "ab" * 32
            write_complete_home(home, BINARY, default_state(Users=[
                {"Username": "alice", "Fingerprints": [{"Fingerprint": fp}], "Role": "Guest"}]))
            r = run(BINARY, ["-H", home.path, "--show-state", "--random-ports"])
            self.assertEqual(r.returncode, 0, r.stdout)
            self.assertIn(f"User: alice, fingerprints: [{fp}, ]\r\n", r.stdout)

    def test_bad_values_and_files_that_are_not_regular_are_refused_before_anything_is_written(self):
        files = ["config/device.json", "config/tunnel_device_iam_config.json", "state/tunnel_device_iam_state.json",
                 "config/tunnel_device_services.json", "keys/device.key"]

        def services(port):
            return [{"Id": "game", "Type": "game", "Host": "127.0.0.1", "Port": port}]

        def device(port):
            return {"ProductId": "pr-test", "DeviceId": "de-test", "ServerPort": port}

        # (what, files to write, a kind ("dir"/"fifo") for one path, text expected on stdout)
        services_file = "config/tunnel_device_services.json"
        port_text = "a port must be from 1 to 65535"
        cases = [
            ("service port beyond 65535", {services_file: services(112437)}, None,
             f"the Port of service game is 112437, {port_text}"),
            ("negative service port", {services_file: services(-5)}, None,
             f"the Port of service game is -5, {port_text}"),
            ("service port 0", {services_file: services(0)}, None, f"the Port of service game is 0, {port_text}"),
            ("huge service port", {services_file: "[{\"Id\":\"game\",\"Type\":\"game\",\"Host\":\"127.0.0.1\","
                                                   "\"Port\":1e300}]"}, None,
             f"the Port of service game is 1e+300, {port_text}"),
            ("server port beyond 65535", {"config/device.json": device(70000)}, None,
             f"the ServerPort is 70000, {port_text}"),
            ("negative server port", {"config/device.json": device(-1)}, None, f"the ServerPort is -1, {port_text}"),
            ("huge server port", {"config/device.json": '{"ProductId":"pr-test","DeviceId":"de-test",'
                                                        '"ServerPort":-1e300}'}, None,
             f"the ServerPort is -1e+300, {port_text}"),
            ("huge IAM configuration version", {}, None, None),
            ("a state without a friendly name and a bad service port",
             {services_file: services(65536),
              "state/tunnel_device_iam_state.json": {k: v for k, v in default_state().items() if k != "FriendlyName"}},
             None, f"the Port of service game is 65536, {port_text}"),
        ]
        cases[7] = ("huge IAM state version", {"state/tunnel_device_iam_state.json": default_state(Version=1e300)},
                    None, "Unsupported IAM state version")
        for name in files:
            cases.append((f"a directory as {name}", {}, (name, "dir"), "is not a regular file"))
            cases.append((f"a FIFO as {name}", {}, (name, "fifo"), "is not a regular file"))

        for what, writes, special, expected in cases:
            with self.subTest(what), Home() as home:
                write_complete_home(home, BINARY)
                for name, content in writes.items():
                    home.write(name, content)
                if special is not None:
                    name, kind = special
                    path = home.file(name)
                    if os.path.exists(path):
                        os.remove(path)
                    os.makedirs(os.path.dirname(path), exist_ok=True)
                    os.mkdir(path) if kind == "dir" else os.mkfifo(path)
                # The program makes its three folders first; they are there already.
                os.makedirs(home.file("keys"), exist_ok=True)
                before = snapshot(home.path)
                r = run(BINARY, ["-H", home.path, "--random-ports"], timeout=30)
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertIn(expected, r.stdout)
                if special is not None:
                    self.assertIn(f"{home.file(special[0])} is not a regular file\r\n", r.stdout)
                self.assertEqual(snapshot(home.path), before, "a file was written: " + r.stdout)

        # Edge values that are ports: the integer part of a number counts.
        with Home() as home:
            write_complete_home(home, BINARY)
            home.write(services_file, [{"Id": "low", "Type": "t", "Host": "127.0.0.1", "Port": 1},
                                       {"Id": "high", "Type": "t", "Host": "127.0.0.1", "Port": 65535.9}])
            home.write("config/device.json", device(65535))
            r = run(BINARY, ["-H", home.path, "--show-state", "--random-ports"])
            self.assertEqual(r.returncode, 0, r.stdout)
            self.assertIn("# low              t                127.0.0.1        1                \r\n", r.stdout)
            self.assertIn("# high             t                127.0.0.1        65535            \r\n", r.stdout)


def snapshot(folder):
    """Every entry under the folder with its kind, and a file's size, time and bytes."""
    entries = {}
    for root, dirs, names in os.walk(folder):
        for name in dirs + names:
            path = os.path.join(root, name)
            st = os.lstat(path)
            content = None
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, "rb") as f:
                    content = f.read()
            entries[os.path.relpath(path, folder)] = (st.st_mode, st.st_size, st.st_mtime_ns, content)
    return entries


if __name__ == "__main__":
    unittest.main()
