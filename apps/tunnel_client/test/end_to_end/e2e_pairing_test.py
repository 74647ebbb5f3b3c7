"""Pairing tunnel_client with a real tunnel_device: --pair-direct in every
pairing mode the device offers, --pair-string with the strings the device
prints, the bookmark that pairing stores, the device's refusals, and a device
whose key changed after the pairing."""

import os
import sys
import unittest

from e2e_support import (CLIENT_STATE, DEVICE_ID, PRODUCT_ID, Client, Device, Namespace, device_state, finish,
                         require_namespaces, stop_spawned)

DEVICE, CLIENT = sys.argv.pop(1), sys.argv.pop(1)

ADMIN = {"Username": "admin", "Role": "Administrator", "ServerConnectToken": "sct4admin"}
INVITED = {"Username": "erin", "Role": "Standard", "Password": "invite4erin", "ServerConnectToken": "sct4erin"}
SAVED = f"The device [0] {PRODUCT_ID}.{DEVICE_ID} has been set into the bookmarks as index 0"


class Setup:
    """A namespace with a device started in it and one client; all removed
    when the block ends."""

    def __init__(self, state, lan=False):
        self.namespace = Namespace(lan=lan)
        self.device = self.client = None
        try:
            self.device = Device(DEVICE, self.namespace, state)
            self.device.start()
            self.client = Client(CLIENT, self.namespace)
        except BaseException:
            self.close()
            raise

    def close(self):
        for part in (self.client, self.device, self.namespace):
            if part is not None:
                part.remove()

    def __enter__(self):
        return self

    def __exit__(self, *args):
        self.close()

    def device_user(self, username):
        return next((u for u in self.device.state()["Users"] if u["Username"] == username), None)


class PairDirect(unittest.TestCase):
    def assertPaired(self, setup, out, username, role):
        """The bookmark names the device and its fingerprint, the device knows
        the client's key under the user, and the bookmark connects."""
        self.assertIn(SAVED, out)
        bookmarks = setup.client.bookmarks()
        self.assertEqual(len(bookmarks), 1, bookmarks)
        bookmark = bookmarks[0]
        self.assertEqual((bookmark["ProductId"], bookmark["DeviceId"]), (PRODUCT_ID, DEVICE_ID))
        self.assertIsNotNone(setup.device.fingerprint)
        self.assertEqual(bookmark["DeviceFingerprint"], setup.device.fingerprint)
        self.assertEqual(bookmark.get("DirectCandidate"), "127.0.0.1")
        user = setup.device_user(username)
        self.assertIsNotNone(user, setup.device.state())
        self.assertEqual(bookmark["Sct"], user.get("ServerConnectToken", ""))
        self.assertEqual(user["Role"], role)
        self.assertEqual(len(user["Fingerprints"]), 1, user)
        me = setup.client.run(["--get-me"])
        self.assertEqual(me.returncode, 0, me.stdout + me.stderr)
        self.assertIn(f"Connected to the device [0] {PRODUCT_ID}.{DEVICE_ID}", me.stdout)
        self.assertIn(f"Username: {username}, Role: {role}, SCT: {bookmark['Sct']}, Fingerprints: "
                      f"{user['Fingerprints'][0]['Fingerprint']}", me.stdout)

    def test_each_pairing_mode(self):
        all_modes = dict(LocalInitialPairing=True, LocalOpenPairing=True, PasswordOpenPairing=True,
                         PasswordInvitePairing=True, InitialPairingUsername="admin", Users=[ADMIN, INVITED])
        # (case, IAM state, (prompt, answer) pairs, paired username, role)
        cases = [
            ("local initial", device_state(LocalInitialPairing=True, InitialPairingUsername="admin", Users=[ADMIN]),
             [], "admin", "Administrator"),
            ("local open", device_state(LocalOpenPairing=True, OpenPairingRole="Guest"),
             [("The pairing needs a username, the username needs to be unique among the users registered in the "
               "device.", ""), ("Username: ", "carol")], "carol", "Guest"),
            ("password open", device_state(PasswordOpenPairing=True, OpenPairingRole="Standard"),
             [("New Username: ", "dave"), ("Password: ", "pwd4testing")], "dave", "Standard"),
            ("password invite", device_state(PasswordInvitePairing=True, Users=[INVITED]),
             [("Enter the username for the user in the device.", ""), ("Username: ", "erin"),
              ("Enter the password for the user: erin", ""), ("Password: ", "invite4erin")], "erin", "Standard"),
            # Several modes: a menu in ascending mode order.
            ("menu", device_state(**all_modes),
             [("Several pairing modes exists choose one of the following.\r\n[0]: Password Open\r\n"
               "[1]: Local Open\r\n[2]: Password Invite\r\n[3]: Local Initial\r\n", ""),
              ("Choose a pairing mode: ", "3")], "admin", "Administrator"),
        ]
        for case, state, answers, username, role in cases:
            with self.subTest(case), Setup(state) as setup:
                child = setup.client.spawn(["--pair-direct", "127.0.0.1"])
                try:
                    for prompt, reply in answers:
                        child.expect_exact(prompt)
                        if reply:
                            child.sendline(reply)
                    self.assertEqual(finish(child), 0, child.before)
                finally:
                    stop_spawned(child)
                self.assertPaired(setup, child.before or "", username, role)

                # Pairing again finds the bookmark and changes nothing.
                before = setup.client.home.read_text(CLIENT_STATE)
                again = setup.client.run(["--pair-direct", "127.0.0.1"])
                self.assertEqual(again.returncode, 0, again.stdout + again.stderr)
                self.assertIn("The client is alredy paired with the device the pairing has the bookmark 0",
                              again.stdout)
                self.assertEqual(setup.client.home.read_text(CLIENT_STATE), before)

    def test_refusals(self):
        taken = {"Username": "carol", "Role": "Guest"}
        # (case, IAM state, answers piped in, text expected in the output)
        cases = [
            ("no mode", device_state(), "", "No supported pairing modes"),
            ("wrong open password", device_state(PasswordOpenPairing=True), "dave\nnot-the-password\n",
             "Could not password authenticate with device. Ensure you typed the correct password. The error "
             "message is "),
            ("wrong invite password", device_state(PasswordInvitePairing=True, Users=[INVITED]), "erin\nwrong\n",
             "Could not password authenticate with the device. Ensure you typed the correct password. The error "
             "message is "),
            ("username taken", device_state(LocalOpenPairing=True, Users=[taken]), "carol\n",
             "Could not pair with the device status: 409 Conflict"),
            ("menu quit", device_state(LocalOpenPairing=True, PasswordOpenPairing=True), "q\n",
             "Choose a pairing mode: "),
            # Neither the end of the input nor a word that is no number is a choice.
            ("menu at end of input", device_state(LocalOpenPairing=True, PasswordOpenPairing=True), "",
             "No choice made, quitting."),
            ("menu answered with a word", device_state(LocalOpenPairing=True, PasswordOpenPairing=True), "abc\n",
             "abc is not a number between 0 and 1"),
        ]
        for case, state, answers, expected in cases:
            with self.subTest(case), Setup(state) as setup:
                users_before = setup.device.state()["Users"]
                r = setup.client.run(["--pair-direct", "127.0.0.1"], input_text=answers)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertIn(expected, r.stdout + r.stderr)
                self.assertEqual(setup.client.bookmarks(), [])
                self.assertEqual(setup.device.state()["Users"], users_before)

    def test_no_device_at_the_address(self):
        with Namespace() as namespace:
            client = Client(CLIENT, namespace)
            self.addCleanup(client.remove)
            r = client.run(["--pair-direct", "127.0.0.1"])
            self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
            self.assertIn("Could not make a direct connection to the host: 127.0.0.1. The error code is: ", r.stderr)
            self.assertEqual(client.bookmarks(), [])


class PairString(unittest.TestCase):
    """--pair-string connects by the library's own attempts: the remote one is
    refused at once (loopback server), the local one finds the device by mDNS
    inside the namespace."""

    def test_strings_printed_by_the_device(self):
        initial = dict(ADMIN, Password="initial4admin")
        # (case, IAM state, banner line with the string, answers, paired username)
        cases = [
            ("password invite", device_state(PasswordInvitePairing=True, InitialPairingUsername="admin",
                                             Users=[initial]), "-- Initial Pairing String", "", "admin"),
            ("password open", device_state(PasswordOpenPairing=True), "Open Pairing String", "frank\n", "frank"),
        ]
        for case, state, label, answers, username in cases:
            with self.subTest(case), Setup(state, lan=True) as setup:
                text = setup.device.banner_value(label)
                self.assertIsNotNone(text, setup.device.output())
                r = setup.client.run(["--pair-string", text], input_text=answers)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertIn(f"Connected to device ProductId: {PRODUCT_ID} DeviceId: {DEVICE_ID}", r.stdout)
                self.assertIn(SAVED, r.stdout)
                bookmark = setup.client.bookmarks()[0]
                self.assertEqual(bookmark["DeviceFingerprint"], setup.device.fingerprint)
                self.assertNotIn("DirectCandidate", bookmark)
                self.assertIsNotNone(setup.device_user(username))
                me = setup.client.run(["--get-me"])
                self.assertEqual(me.returncode, 0, me.stdout + me.stderr)
                self.assertIn(f"Username: {username}, ", me.stdout)


class ChangedDevice(unittest.TestCase):
    def test_device_with_a_new_key_is_refused(self):
        setup = Setup(device_state(LocalInitialPairing=True, InitialPairingUsername="admin", Users=[ADMIN]))
        self.addCleanup(setup.close)
        r = setup.client.run(["--pair-direct", "127.0.0.1"])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        old = setup.device.fingerprint
        self.assertEqual(setup.client.bookmarks()[0]["DeviceFingerprint"], old)

        # Same product and device id, same users, a new key.
        self.assertEqual(setup.device.stop(), 0, setup.device.output())
        os.remove(setup.device.home.file("keys/device.key"))
        setup.device.start()
        self.assertNotEqual(setup.device.fingerprint, old)

        users_before = setup.device.state()["Users"]
        for command in (["--get-me"], ["--users"], ["--experimental-udp", "--services"]):
            with self.subTest(command=command):
                r = setup.client.run(command)
                out = r.stdout + r.stderr
                self.assertEqual(r.returncode, 1, out)
                self.assertIn(old, out)
                self.assertIn(setup.device.fingerprint, out)
                self.assertNotIn("Connected to the device", out)
        self.assertEqual(setup.device.state()["Users"], users_before)
        self.assertEqual(setup.client.bookmarks()[0]["DeviceFingerprint"], old)


if __name__ == "__main__":
    require_namespaces()
    unittest.main()
