"""UDP tunnels under the load that real applications put on them, tunnel_device
and tunnel_client in two namespaces on one LAN (a veth pair), a UDP echo
server behind the device: bursts come back whole, every short-lived local
socket gets its flow, and one connection that holds as many busy flows as the
device allows in all does not keep a second connection out."""

import json
import sys
import unittest

from e2e_support import (DEVICE_ADDRESS, Client, Device, EchoServer, Lan, device_state, open_udp_tunnel,
                         require_namespaces, start_udp_load, udp_load, udp_round_trips)

DEVICE, CLIENT = sys.argv.pop(1), sys.argv.pop(1)

ADMIN = {"Username": "admin", "Role": "Administrator"}
INVITED = {"Username": "erin", "Role": "Standard", "Password": "invite4erin", "ServerConnectToken": "sct4erin"}
# The device's flow table in all, and what one client holds in the test.
DEVICE_FLOWS = 32


class UdpFlows(unittest.TestCase):
    def setUp(self):
        self.lan = Lan()
        self.addCleanup(self.lan.remove)
        self.echo = EchoServer(self.lan.device)
        self.addCleanup(self.echo.stop)
        self.device = Device(DEVICE, self.lan.device,
                             device_state(LocalInitialPairing=True, PasswordInvitePairing=True,
                                          InitialPairingUsername="admin", Users=[ADMIN, INVITED]))
        self.addCleanup(self.device.remove)
        self.device.start()
        # The initial user first: two modes, [0] Password Invite, [1] Local Initial.
        self.client = self.paired_client("1\n")

    def paired_client(self, answers):
        client = Client(CLIENT, self.lan.client)
        self.addCleanup(client.remove)
        r = client.run(["--pair-direct", DEVICE_ADDRESS], input_text=answers)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return client

    def test_bursts_come_back_whole(self):
        _, port = open_udp_tunnel(self, self.client, "echo")
        # (datagrams, smallest, largest): sent back to back on one socket whose
        # flow is open; 1,200 bytes pass the fragment threshold (1,024), so
        # those go as two fragments each way.
        for count, smallest, largest in [(16, 200, 1200), (64, 200, 200), (128, 1200, 1200), (128, 200, 1200)]:
            with self.subTest(count=count, sizes=(smallest, largest)):
                r = udp_load(self.lan.client, "burst", port, count, smallest, largest)
                self.assertTrue(r["ready"], "the flow did not open")
                self.assertEqual((r["back"], r["corrupt"], r["duplicates"]), (count, 0, 0),
                                 f"first missing: {r['first_missing']}")
                self.assertTrue(r["in_order"], r)

    def test_every_short_lived_socket_is_answered(self):
        # A DNS client's way: one new socket per query. More sockets than the
        # device holds flows, each gone long before the idle timeout (120 s).
        _, port = open_udp_tunnel(self, self.client, "echo")
        r = udp_load(self.lan.client, "sockets", port, 60)
        self.assertEqual((r["answered"], r["tried"]), (60, 60), f"unanswered: {r['unanswered']}")

    def test_a_second_connection_gets_a_flow_while_the_first_holds_every_one(self):
        _, first_port = open_udp_tunnel(self, self.client, "echo")
        # The invited user pairs after the initial one: the only mode left.
        second = self.paired_client(f"{INVITED['Username']}\n{INVITED['Password']}\n")
        _, second_port = open_udp_tunnel(self, second, "echo")
        holder = start_udp_load(self.lan.client, "hold", first_port, DEVICE_FLOWS, 6)
        self.addCleanup(holder.kill)
        # Every flow of the device is the first connection's, and busy.
        self.assertEqual(json.loads(holder.stdout.readline()), {"ready": DEVICE_FLOWS})
        self.assertEqual(udp_round_trips(self.lan.client, second_port, [b"second"]), [b"second"],
                         "the second connection got no flow")
        out, _ = holder.communicate(timeout=60)
        r = json.loads(out.splitlines()[-1])
        # The flow that gave way was one of the first connection's; the rest
        # still carry its traffic.
        answering = sum(1 for n in r["last_second"] if n > 0)
        self.assertGreaterEqual(answering, DEVICE_FLOWS - 1, r["last_second"])


if __name__ == "__main__":
    require_namespaces()
    unittest.main()
