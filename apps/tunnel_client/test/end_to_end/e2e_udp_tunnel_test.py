"""UDP tunnels of tunnel_client through a real tunnel_device to a UDP echo
server: datagrams sent to the local port come back intact, Ctrl-C or SIGTERM
ends the tool with success, the device going away (stopped, or killed and
found silent by the keep-alive) with a failure, and tunnels that cannot be
opened fail."""

import os
import signal
import sys
import time
import unittest

from e2e_support import (ECHO_PORT, Client, Device, EchoServer, Namespace, device_state, finish, open_udp_tunnel,
                         require_namespaces, udp_round_trips)

DEVICE, CLIENT = sys.argv.pop(1), sys.argv.pop(1)

CLOSED = "Connection closed, closing application"
# A port in the namespace that nothing else binds.
LOCAL_PORT = 41001


class UdpTunnel(unittest.TestCase):
    def setUp(self):
        self.namespace = Namespace()
        self.addCleanup(self.namespace.remove)
        self.echo = EchoServer(self.namespace)
        self.addCleanup(self.echo.stop)
        self.device = Device(DEVICE, self.namespace,
                             device_state(LocalInitialPairing=True, InitialPairingUsername="admin",
                                          Users=[{"Username": "admin", "Role": "Administrator"}]))
        self.addCleanup(self.device.remove)
        self.device.start()
        self.client = Client(CLIENT, self.namespace)
        self.addCleanup(self.client.remove)
        r = self.client.run(["--pair-direct", "127.0.0.1"])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def open_tunnel(self, service):
        return open_udp_tunnel(self, self.client, service)

    def assertEchoed(self, port):
        # Sizes around the device's fragment threshold (1024) and up to its
        # largest datagram (2048), and a run of small ones.
        payloads = [b"x", bytes(range(256)), os.urandom(1023), os.urandom(1025), os.urandom(1500),
                    os.urandom(2048)] + [b"datagram %d" % i for i in range(20)]
        replies = udp_round_trips(self.namespace, port, payloads)
        for sent, got in zip(payloads, replies):
            self.assertEqual(got, sent, f"{len(sent)} bytes sent")

    def test_datagrams_come_back_and_ctrl_c_ends_the_tool(self):
        child, port = self.open_tunnel("echo")
        self.assertEqual(child.match.group(1), "echo")
        self.assertNotEqual(port, 0)
        self.assertEchoed(port)
        child.sendintr()
        child.expect_exact("Caught signal 2")
        child.expect_exact(CLOSED)
        self.assertEqual(finish(child), 0, child.before)

    def test_sigterm_ends_the_tool_as_ctrl_c_does(self):
        child, port = self.open_tunnel("echo")
        self.assertEqual(udp_round_trips(self.namespace, port, [b"before"]), [b"before"])
        child.kill(signal.SIGTERM)
        child.expect_exact("Caught signal 15")
        child.expect_exact(CLOSED)
        self.assertEqual(finish(child), 0, child.before)

    def test_chosen_local_port_and_device_going_away(self):
        child, port = self.open_tunnel(f"echo:{LOCAL_PORT}")
        self.assertEqual(port, LOCAL_PORT)
        self.assertEchoed(port)
        self.assertEqual(self.device.stop(), 0, self.device.output())
        child.expect_exact(CLOSED, timeout=90)
        self.assertNotIn("Caught signal", child.before)
        # The same text as after Ctrl-C, but the tunnel ended unasked: a failure.
        self.assertEqual(finish(child), 1, child.before)

    def test_device_that_dies_is_noticed_by_the_keep_alive(self):
        # A device killed outright says nothing; the client's keep-alive with
        # its defaults (30 s quiet, then 16 requests 2 s apart) gives up about
        # 64 s after the last traffic in both directions, as the README says.
        child, port = self.open_tunnel("echo")
        self.assertEqual(udp_round_trips(self.namespace, port, [b"before"]), [b"before"])
        self.assertEqual(self.device.stop(signal.SIGKILL), -signal.SIGKILL)
        killed = time.monotonic()
        child.expect_exact(CLOSED, timeout=120)
        noticed = time.monotonic() - killed
        self.assertNotIn("Caught signal", child.before)
        self.assertEqual(finish(child), 1, child.before)
        self.assertGreater(noticed, 58, "not before the keep-alive's allowance")
        self.assertLess(noticed, 100)

    def test_tunnels_that_cannot_be_opened(self):
        # (arguments, text expected on standard output or error)
        cases = [
            (["--service", "nope"], "Failed to open a UDP tunnel to nope error: "),
            (["--service", "echo:abc"], "the format for the service is not correct the string echo:abc cannot be "
                                        "parsed as service:port"),
            # The echo server holds that port.
            (["--service", f"echo:{ECHO_PORT}"], f"Failed to open a UDP tunnel to echo:{ECHO_PORT} "
                                                        "error: "),
            # The first tunnel opens, the second fails: the command fails.
            (["--service", "echo", "--service", "nope"], "Failed to open a UDP tunnel to nope error: "),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                r = self.client.run(["--experimental-udp"] + args, timeout=60)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertIn(expected, r.stdout + r.stderr)
                if args.count("--service") == 2:
                    self.assertIn("UDP Tunnel opened for the service echo listening on the local UDP endpoint "
                                  "127.0.0.1:", r.stdout)


if __name__ == "__main__":
    require_namespaces()
    unittest.main()
