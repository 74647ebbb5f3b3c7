"""UDP tunnels under the load that real applications put on them, tunnel_device
and tunnel_client in two namespaces on one LAN (a veth pair), a UDP echo
server behind the device: bursts come back whole, every short-lived local
socket gets its flow, busy flows are not given away (neither to a second
connection nor to another user's churn of new flows, which get the idle ones
or are refused), and a service's answer above the flows' largest datagram is
warned of at the device's default log level."""

import json
import re
import sys
import time
import unittest

from e2e_support import (DEVICE_ADDRESS, Client, Device, EchoServer, Lan, device_state, open_udp_tunnel,
                         raise_receive_buffers, require_namespaces, skip_or_fail, start_udp_load, udp_load,
                         udp_round_trips, wait_until)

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

    def invited_client(self):
        # The invited user pairs after the initial one: the only mode left.
        return self.paired_client(f"{INVITED['Username']}\n{INVITED['Password']}\n")

    def test_busy_flows_are_not_given_away_and_idle_ones_are(self):
        _, first_port = open_udp_tunnel(self, self.client, "echo")
        second = self.invited_client()
        second_tool, second_port = open_udp_tunnel(self, second, "echo")
        holder = start_udp_load(self.lan.client, "hold", first_port, DEVICE_FLOWS, 7)
        self.addCleanup(holder.kill)
        # Every flow of the device is the first user's, and busy.
        self.assertEqual(json.loads(holder.stdout.readline()), {"ready": DEVICE_FLOWS})
        # Five tries, a second apart, all within the hold.
        self.assertEqual(udp_round_trips(self.lan.client, second_port, [b"second"]), [None],
                         "a busy flow was given away")
        second_tool.expect(r"The device refused a UDP tunnel flow for the local sender \S+: too many flows",
                           timeout=5)
        out, _ = holder.communicate(timeout=60)
        r = json.loads(out.splitlines()[-1])
        self.assertEqual(r["answered"], r["sent"], "every busy flow kept carrying")
        # Idle for a second now, the first user's flows give way.
        time.sleep(1.2)
        self.assertEqual(udp_round_trips(self.lan.client, second_port, [b"second"]), [b"second"],
                         "the second connection got no flow once the first's were idle")

    def test_churn_of_new_flows_leaves_another_users_busy_flows_alone(self):
        # The initial user churns: four connections (four tools sharing one
        # key), a new local socket for every datagram, 1,000 a second in all.
        churn_ports = [open_udp_tunnel(self, self.client, "echo")[1] for _ in range(4)]
        honest = self.invited_client()
        _, honest_port = open_udp_tunnel(self, honest, "echo")
        holder = start_udp_load(self.lan.client, "hold", honest_port, DEVICE_FLOWS // 2, 6)
        self.addCleanup(holder.kill)
        self.assertEqual(json.loads(holder.stdout.readline()), {"ready": DEVICE_FLOWS // 2})
        churn = udp_load(self.lan.client, "churn", 1000, 5, *churn_ports)
        out, _ = holder.communicate(timeout=60)
        r = json.loads(out.splitlines()[-1])
        print(f"churn: {churn}; honest: sent {sum(r['sent'])}, answered {sum(r['answered'])}", flush=True)
        self.assertGreaterEqual(churn["sent"], 2500, "the churn fell far behind its pace")
        self.assertEqual(r["answered"], r["sent"], "the honest client lost answers to the churn")


# The answers of the service behind "big", larger than a flow carries by
# default, as an SNMP bulk request or a DNS query with a large EDNS buffer may
# be answered.
ANSWER_PORT = 40008
ANSWER_BYTES = 2600
TOO_LARGE = (r"WARN  - Dropped a datagram of 2600 bytes from the udp tunnel service big: its flows carry at most "
             r"2048 bytes, tunnel_device --max-datagram-size raises that")


class LargeAnswers(unittest.TestCase):
    def start(self, args=()):
        self.lan = Lan()
        self.addCleanup(self.lan.remove)
        server = EchoServer(self.lan.device, ANSWER_PORT, ANSWER_BYTES)
        self.addCleanup(server.stop)
        services = [{"Id": "big", "Type": "big", "Host": "127.0.0.1", "Port": ANSWER_PORT, "Metadata": {}}]
        self.device = Device(DEVICE, self.lan.device,
                             device_state(LocalInitialPairing=True, InitialPairingUsername="admin", Users=[ADMIN]),
                             services=services, args=args)
        self.addCleanup(self.device.remove)
        self.device.start()
        client = Client(CLIENT, self.lan.client)
        self.addCleanup(client.remove)
        r = client.run(["--pair-direct", DEVICE_ADDRESS])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return open_udp_tunnel(self, client, "big")[1]

    def test_an_answer_too_large_is_warned_at_the_default_level_once_a_second(self):
        port = self.start()
        started = time.monotonic()
        # Five tries a second apart: five answers, none carried.
        self.assertEqual(udp_round_trips(self.lan.client, port, [b"ask"]), [None])
        self.assertTrue(wait_until(lambda: re.search(TOO_LARGE, self.device.output()) is not None, 10),
                        self.device.output())
        warnings = len(re.findall(r"Dropped a datagram of 2600 bytes", self.device.output()))
        self.assertLessEqual(warnings, int(time.monotonic() - started) + 1, self.device.output())
        # At the default level the device's other warnings stay hidden.
        lines = self.device.output().splitlines()
        self.assertEqual([line for line in lines if " WARN  - " in line and "udp tunnel" not in line], [])

    def test_a_larger_max_datagram_size_carries_it(self):
        port = self.start(["--max-datagram-size", "4096"])
        self.assertEqual(udp_round_trips(self.lan.client, port, [b"ask"]), [b"A" * ANSWER_BYTES])
        self.assertNotIn("Dropped a datagram", self.device.output())


if __name__ == "__main__":
    require_namespaces()
    unittest.main()
