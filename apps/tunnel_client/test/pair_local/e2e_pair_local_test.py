"""--pair-local against a real tunnel_device: the tool finds the device by
mDNS, lists it, connects by the local attempt alone and pairs with it; the
bookmark then connects again without any direct candidate. Everything runs in
a network namespace of the test's own, whose veth pair carries the multicast;
and once more across two namespaces whose link has no routes at all but its
own, as on a LAN without a gateway."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "end_to_end"))

from e2e_support import (DEVICE_ID, PRODUCT_ID, Client, Device, Namespace, device_state,  # noqa: E402
                         require_namespaces)

DEVICE, CLIENT = sys.argv.pop(1), sys.argv.pop(1)

ADMIN = {"Username": "admin", "Role": "Administrator", "ServerConnectToken": "sct4admin"}


class PairLocal(unittest.TestCase):
    def setUp(self):
        self.namespace = Namespace(lan=True)
        self.addCleanup(self.namespace.remove)
        self.device = Device(DEVICE, self.namespace,
                             device_state(LocalInitialPairing=True, InitialPairingUsername="admin", Users=[ADMIN]))
        self.addCleanup(self.device.remove)
        self.device.start()
        self.client = Client(CLIENT, self.namespace)
        self.addCleanup(self.client.remove)

    def test_lists_the_device_and_pairs_with_it(self):
        r = self.client.run(["--pair-local", "--experimental-udp"], input_text="0\n")
        out = r.stdout + r.stderr
        self.assertEqual(r.returncode, 0, out)
        self.assertIn("Scanning for local devices for 2 seconds.", r.stdout)
        self.assertIn("Found 1 local devices.", r.stdout)
        self.assertIn(f"[0]: ProductId: {PRODUCT_ID} DeviceId: {DEVICE_ID} Name: E2E Box", r.stdout)
        self.assertIn(f"Connected to the device. ProductId: {PRODUCT_ID} DeviceId: {DEVICE_ID}", r.stdout)
        self.assertIn(f"The device [0] {PRODUCT_ID}.{DEVICE_ID} has been set into the bookmarks as index 0",
                      r.stdout)

        bookmarks = self.client.bookmarks()
        self.assertEqual(len(bookmarks), 1, bookmarks)
        self.assertEqual(bookmarks[0]["DeviceFingerprint"], self.device.fingerprint)
        self.assertNotIn("DirectCandidate", bookmarks[0])
        users = {u["Username"]: u for u in self.device.state()["Users"]}
        self.assertEqual(len(users["admin"].get("Fingerprints", [])), 1, users)

        # The bookmark has no direct candidate: the local attempt finds the
        # device again.
        r = self.client.run(["--experimental-udp", "--services"])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("Available UDP services ...", r.stdout)
        self.assertIn("Service: echo", r.stdout)

    def test_quitting_the_device_menu_pairs_nothing(self):
        r = self.client.run(["--pair-local", "--experimental-udp"], input_text="q\n")
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn(f"[0]: ProductId: {PRODUCT_ID} DeviceId: {DEVICE_ID}", r.stdout)
        self.assertEqual(self.client.bookmarks(), [])
        self.assertEqual(len(self.device.state()["Users"][0].get("Fingerprints", [])), 0)

    def test_a_device_without_the_subtype_is_not_listed(self):
        # The device announces the UDP tunnel subtype only.
        r = self.client.run(["--pair-local"])
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("Did not find any local devices, is the device on the same local network as the client?",
                      r.stdout)


class PairLocalWithoutRoutes(unittest.TestCase):
    """Device and client in two namespaces joined by a veth pair that has no
    route but the link's own: no default route and none for the mDNS group,
    as on a LAN without a gateway. IPv6 is off, so that only IPv4 mDNS can
    find the device."""

    def setUp(self):
        device_side, client_side = Namespace(), Namespace()
        self.addCleanup(device_side.remove)
        self.addCleanup(client_side.remove)
        device_side.link_to(client_side, "192.0.2.1/24", "192.0.2.2/24", ipv6=False)
        self.device = Device(DEVICE, device_side,
                             device_state(LocalInitialPairing=True, InitialPairingUsername="admin", Users=[ADMIN]),
                             args=["--log-level", "warn"])
        self.addCleanup(self.device.remove)
        self.device.start()
        self.client = Client(CLIENT, client_side)
        self.addCleanup(self.client.remove)

    def test_the_device_is_found_and_paired_on_the_link(self):
        # The join on the default interface fails as it must here; the group
        # is joined on the link instead, so it is a warning, not an error.
        self.assertIsNotNone(
            self.device.process.wait_for(
                r"WARN.*LAN discovery over IPv4 is off on the default interface \(19\).*one by one \(1\)", 10),
            self.device.output())
        self.assertNotIn("Cannot add ipv4 default membership", self.device.output())
        self.assertNotIn("is off on interface", self.device.output())
        r = self.client.run(["--pair-local", "--experimental-udp"], input_text="0\n")
        out = r.stdout + r.stderr
        self.assertEqual(r.returncode, 0, out + self.device.output())
        self.assertIn("Found 1 local devices.", r.stdout)
        self.assertIn(f"[0]: ProductId: {PRODUCT_ID} DeviceId: {DEVICE_ID} Name: E2E Box", r.stdout)
        self.assertIn(f"Connected to the device. ProductId: {PRODUCT_ID} DeviceId: {DEVICE_ID}", r.stdout)
        self.assertEqual(len(self.client.bookmarks()), 1)

        # The bookmark finds the device on the link again.
        r = self.client.run(["--experimental-udp", "--services"])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("Service: echo", r.stdout)


if __name__ == "__main__":
    require_namespaces()
    unittest.main()
