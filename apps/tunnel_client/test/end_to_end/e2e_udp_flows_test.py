"""UDP tunnels under the load that real applications put on them, tunnel_device
and tunnel_client in two namespaces on one LAN (a veth pair), a UDP echo
server behind the device: bursts come back whole, every short-lived local
socket gets its flow, and one connection that holds as many busy flows as the
device allows in all does not keep a second connection out."""

import json
import sys
import unittest

from e2e_support import (DEVICE_ADDRESS, Client, Device, EchoServer, Lan, device_state, open_udp_tunnel,
                         raise_receive_buffers, require_namespaces, skip_or_fail, start_udp_load, udp_load,
                         udp_round_trips)

DEVICE, CLIENT = sys.argv.pop(1), sys.argv.pop(1)

ADMIN = {"Username": "admin", "Role": "Administrator"}
INVITED = {"Username": "erin", "Role": "Standard", "Password": "invite4erin", "ServerConnectToken": "sct4erin"}
# The device's flow table in all, and what one client holds in the test.
DEVICE_FLOWS = 32
# The receive buffer that each socket of both programs asks for at least;
# the longest burst takes about 600 KB of it where it waits. A host whose
# net.core.rmem_max is lower grants less, and the burst test then gives the
# sockets this much itself.
BURST_ROOM = 1 << 20
TUNNEL_PROGRAMS = ("tunnel_client", "tunnel_device")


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
                load = start_udp_load(self.lan.client, "burst", port, count, smallest, largest, stdin=True)
                self.addCleanup(load.kill)
                self.assertEqual(json.loads(load.stdout.readline()), {"ready": True}, "the flow did not open")
                # Every socket on the way, the new flow's too, has room for
                # the whole burst, whatever the host's limit: a datagram
                # lost is the tunnel's.
                self.give_room()
                out, _ = load.communicate("go\n", timeout=60)
                r = json.loads(out.splitlines()[-1])
                self.assertEqual((r["back"], r["corrupt"], r["duplicates"]), (count, 0, 0),
                                 f"first missing: {r['first_missing']}")
                self.assertTrue(r["in_order"], r)

    def give_room(self):
        try:
            raised = raise_receive_buffers((self.lan.client, self.lan.device), TUNNEL_PROGRAMS, BURST_ROOM)
        except OSError as e:
            skip_or_fail(self, f"cannot give the tunnel's sockets {BURST_ROOM} bytes of receive buffer, which "
                               f"net.core.rmem_max holds them below: {e}")
        with open("/proc/sys/net/core/rmem_max") as f:
            limit = int(f.read())
        if raised and limit < BURST_ROOM:
            print(f"net.core.rmem_max ({limit}) is below what the tunnel's sockets ask for ({BURST_ROOM}); the test "
                  f"raised: {', '.join(raised)}", file=sys.stderr)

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
