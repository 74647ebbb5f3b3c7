"""Real programs through a UDP tunnel of tunnel_client and tunnel_device, in
two namespaces on one LAN (a veth pair), each service on the device's
loopback, where only the tunnel reaches it: dig asks dnsmasq, and an OpenVPN
client reaches an OpenVPN server (TLS mode, certificates made for the run)
and carries an iperf3 TCP transfer inside the VPN, then a TCP transfer whose
every byte is checked at the far end. iperf3 needs TCP for its control
connection, so it runs inside the VPN and not through a UDP tunnel.

dnsmasq holds fixed records only: no upstream server, no hosts file, so no
name is resolved outside the test."""

import json
import os
import signal
import subprocess
import sys
import shutil
import tempfile
import unittest

from e2e_support import (DEVICE_ADDRESS, Client, Device, Lan, Process, device_state, open_udp_tunnel,
                         require_module, require_namespaces, require_programs, skip_or_fail)

require_module("cryptography")
import vpn_pki  # noqa: E402

DEVICE, CLIENT = sys.argv.pop(1), sys.argv.pop(1)

ADMIN = {"Username": "admin", "Role": "Administrator"}
# Fixed ports inside the device's namespace, which is the test's own.
DNS_PORT = 40053
VPN_PORT = 41194
IPERF_PORT = 45201
RECORD = ("box.velto.test", "203.0.113.7")
# A TXT answer larger than the fragment threshold (1,024): it reaches the
# client in fragments. dig asks with room for it (EDNS), so no TCP retry.
BIG_TXT = ["%03d-" % i + "x" * 245 for i in range(5)]
# Inside the VPN: the server's and the client's address.
VPN_SERVER, VPN_CLIENT = "203.0.113.1", "203.0.113.2"
TRANSFER = 4 << 20
CHECKED_PORT = 45202

# Inside the VPN on the device's side: takes one TCP connection, reads it to
# its end and answers with the count and SHA-256 of what came.
_CHECKED_RECEIVER = ("import hashlib,socket,sys\n"
                     "l=socket.socket()\n"
                     "l.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
                     "l.bind((sys.argv[1],int(sys.argv[2])))\n"
                     "l.listen(1)\n"
                     "l.settimeout(60)\n"
                     "print('listening',flush=True)\n"
                     "c,_=l.accept()\n"
                     "c.settimeout(60)\n"
                     "h=hashlib.sha256()\n"
                     "n=0\n"
                     "while True:\n"
                     "    d=c.recv(1<<16)\n"
                     "    if not d:\n"
                     "        break\n"
                     "    h.update(d)\n"
                     "    n+=len(d)\n"
                     "c.sendall(b'%d %s'%(n,h.hexdigest().encode()))\n"
                     "c.close()\n")
# On the client's side: sends a seeded random body, ends its sending and
# prints the body's count and SHA-256 beside the receiver's answer.
_CHECKED_SENDER = ("import hashlib,json,random,socket,sys\n"
                   "body=random.Random(int(sys.argv[3])).randbytes(int(sys.argv[4]))\n"
                   "s=socket.create_connection((sys.argv[1],int(sys.argv[2])),timeout=60)\n"
                   "s.sendall(body)\n"
                   "s.shutdown(socket.SHUT_WR)\n"
                   "answer=b''\n"
                   "while True:\n"
                   "    d=s.recv(4096)\n"
                   "    if not d:\n"
                   "        break\n"
                   "    answer+=d\n"
                   "print(json.dumps({'sent':'%d %s'%(len(body),hashlib.sha256(body).hexdigest()),"
                   "'received':answer.decode()}))\n")


class Applications(unittest.TestCase):
    def setUp(self):
        self.lan = Lan()
        self.addCleanup(self.lan.remove)
        services = [{"Id": "dns", "Type": "dns", "Host": "127.0.0.1", "Port": DNS_PORT},
                    {"Id": "vpn", "Type": "vpn", "Host": "127.0.0.1", "Port": VPN_PORT}]
        self.device = Device(DEVICE, self.lan.device,
                             device_state(LocalInitialPairing=True, InitialPairingUsername="admin", Users=[ADMIN]),
                             services=services)
        self.addCleanup(self.device.remove)
        self.device.start()
        self.client = Client(CLIENT, self.lan.client)
        self.addCleanup(self.client.remove)
        r = self.client.run(["--pair-direct", DEVICE_ADDRESS])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.folder = tempfile.mkdtemp(prefix="e2e_applications_")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)

    def background(self, namespace, args, sig=signal.SIGTERM):
        process = Process(namespace.command(args))
        self.addCleanup(process.stop, sig)
        return process

    def test_dig_through_the_tunnel_answers_from_dnsmasq(self):
        require_programs(self, "dnsmasq", "dig")
        dnsmasq = self.background(self.lan.device, [
            "dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--pid-file=", "--no-resolv", "--no-hosts",
            "--listen-address=127.0.0.1", "--bind-interfaces", f"--port={DNS_PORT}", "--edns-packet-max=4096",
            f"--host-record={RECORD[0]},{RECORD[1]}", "--txt-record=big.velto.test," + ",".join(BIG_TXT),
            "--log-facility=-"])
        self.assertIsNotNone(dnsmasq.wait_for(r"started, version"), dnsmasq.output())
        _, port = open_udp_tunnel(self, self.client, "dns")

        def dig(*args):
            r = subprocess.run(self.lan.client.command(["dig", "@127.0.0.1", "-p", str(port), "+short",
                                                        "+tries=2", "+time=2", "+ignore"] + list(args)),
                               capture_output=True, text=True, timeout=30)
            return r.stdout.strip()

        self.assertEqual(dig(RECORD[0], "A"), RECORD[1])
        self.assertEqual(dig("+bufsize=4096", "big.velto.test", "TXT"), " ".join('"%s"' % t for t in BIG_TXT))
        # Each dig is a new local socket, so a new flow: more of them than the
        # device holds flows in all, one after another.
        answered = 0
        for run in range(40):
            if dig(RECORD[0], "A") != RECORD[1]:
                break
            answered += 1
        self.assertEqual(answered, 40, dnsmasq.output()[-2000:])

    def test_openvpn_through_the_tunnel_carries_an_iperf3_transfer(self):
        require_programs(self, "openvpn", "iperf3")
        if not os.path.exists("/dev/net/tun"):
            skip_or_fail(self, "/dev/net/tun is missing")
        vpn_pki.make(self.folder)
        pki = {name: os.path.join(self.folder, name) for name in vpn_pki.FILES}
        # TLS mode, one peer each side, no scripts; the server listens on the
        # device's loopback, the client reaches it through the tunnel.
        common = ["openvpn", "--dev", "tun", "--proto", "udp4", "--ca", pki["ca.pem"], "--script-security", "0",
                  "--verb", "3", "--connect-retry", "1", "1"]
        server = self.background(self.lan.device, common + [
            "--tls-server", "--dh", "none", "--cert", pki["server.pem"], "--key", pki["server.key"],
            "--remote-cert-tls", "client", "--local", "127.0.0.1", "--lport", str(VPN_PORT),
            "--ifconfig", VPN_SERVER, VPN_CLIENT])
        self.assertIsNotNone(server.wait_for(r"UDPv4 link local \(bound\)"), server.output())
        _, port = open_udp_tunnel(self, self.client, "vpn")
        client = self.background(self.lan.client, common + [
            "--tls-client", "--cert", pki["client.pem"], "--key", pki["client.key"], "--remote-cert-tls", "server",
            "--remote", "127.0.0.1", str(port), "--nobind", "--ifconfig", VPN_CLIENT, VPN_SERVER])
        for end in (client, server):
            self.assertIsNotNone(end.wait_for("Initialization Sequence Completed", timeout=60),
                                 "client:\n" + client.output() + "\nserver:\n" + server.output())

        iperf_server = self.background(self.lan.device, ["iperf3", "--server", "--one-off", "--bind", VPN_SERVER,
                                                         "--port", str(IPERF_PORT), "--forceflush"])
        self.assertIsNotNone(iperf_server.wait_for("Server listening"), iperf_server.output())
        # A fixed amount, so that a slow path takes longer instead of moving
        # less. (Not iperf3's --file: it skips the rest of a block that the
        # socket took only in part.)
        r = subprocess.run(self.lan.client.command([
            "iperf3", "--client", VPN_SERVER, "--port", str(IPERF_PORT), "--bytes", str(TRANSFER),
            "--connect-timeout", "5000", "--json"]), capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIsNotNone(iperf_server.proc.wait(timeout=30))
        report = json.loads(r.stdout)["end"]
        self.assertEqual(report["sum_sent"]["bytes"], TRANSFER)
        # The server stops counting when the client says it has sent all, so
        # what is still on its way then is missing from its count.
        self.assertGreater(report["sum_received"]["bytes"], TRANSFER // 2, r.stdout)

        # So the bytes are checked by a receiver that reads to the end: every
        # one sent through the VPN arrives, intact and in order.
        receiver = self.background(self.lan.device, [sys.executable, "-c", _CHECKED_RECEIVER, VPN_SERVER,
                                                     str(CHECKED_PORT)])
        self.assertIsNotNone(receiver.wait_for("listening"), receiver.output())
        sender = [sys.executable, "-c", _CHECKED_SENDER, VPN_SERVER, str(CHECKED_PORT), "53", str(TRANSFER)]
        r = subprocess.run(self.lan.client.command(sender), capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr + receiver.output())
        checked = json.loads(r.stdout)
        self.assertEqual(checked["received"], checked["sent"])

if __name__ == "__main__":
    require_namespaces()
    unittest.main()
