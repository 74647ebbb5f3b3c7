"""The device commands of tunnel_client against a real tunnel_device: an
administrator lists and changes the device's users, roles, settings and
services, a second user whose role forbids a command is refused, and the
bookmark commands."""

import re
import sys
import unittest

from e2e_support import (DEVICE_ID, ECHO_PORT, PRODUCT_ID, Client, Device, Namespace, device_state, finish,
                         require_namespaces, stop_spawned)

DEVICE, CLIENT = sys.argv.pop(1), sys.argv.pop(1)

ADMIN = {"Username": "admin", "Role": "Administrator", "ServerConnectToken": "sct4admin"}
HINT = ("This is potentially due to insufficient privileges,\n"
        "check the IAM policies file if you are the owner of this device.\n")
DENIED = "Coap request failed with status code 403"


class Admin(unittest.TestCase):
    def setUp(self):
        self.namespace = Namespace()
        self.addCleanup(self.namespace.remove)
        self.device = Device(DEVICE, self.namespace,
                             device_state(LocalInitialPairing=True, PasswordInvitePairing=True,
                                          InitialPairingUsername="admin", Users=[ADMIN]))
        self.addCleanup(self.device.remove)
        self.device.start()
        self.admin = self.client()
        # Two modes, so a menu: [0] Password Invite, [1] Local Initial.
        r = self.admin.run(["--pair-direct", "127.0.0.1"], input_text="1\n")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def client(self):
        client = Client(CLIENT, self.namespace)
        self.addCleanup(client.remove)
        return client

    def ok(self, client, args, input_text=""):
        """Runs a command that must succeed; its standard output."""
        r = client.run(args, input_text=input_text)
        self.assertEqual(r.returncode, 0, f"{args}\n{r.stdout}{r.stderr}")
        self.assertIn(f"Connected to the device [0] {PRODUCT_ID}.{DEVICE_ID}\n", r.stdout)
        return r.stdout

    def users(self):
        return {u["Username"]: u for u in self.device.state()["Users"]}

    def test_information_and_services(self):
        out = self.ok(self.admin, ["--get-device-info"])
        self.assertIn(f"Successfully retrieved device info:\n# Product ID   : {PRODUCT_ID}\n"
                      f"# Device ID    : {DEVICE_ID}\n# Friendly Name: E2E Box\n# Velto Version: ", out)
        self.assertIn("# App Name     : Udp Tunnel\n", out)
        self.assertNotIn("# App Version", out)
        # The initial user is paired now: only the invitation is left.
        self.assertTrue(out.endswith("# Pairing modes:\n# * Password Invite\n"), out)

        out = self.ok(self.admin, ["--experimental-udp", "--services"])
        self.assertIn("Available UDP services ...\n"
                      f"Service: echo       Type: echo       Host: 127.0.0.1  Port: {ECHO_PORT}\n", out)
        # The device has no TCP tunnel services; its access rules refuse the
        # listing, and the tool points at the UDP one.
        r = self.admin.run(["--services"])
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("could not get list of services\nIf this is a UDP tunnel device, list its services with "
                      "--experimental-udp --services\n", r.stderr)

        self.assertIn("[1]: Administrator\n[2]: Guest\n[3]: Standard\n[4]: Unpaired\n",
                      self.ok(self.admin, ["--roles"]))
        self.assertIn("Listing all users on the device ...\n[1] Username: admin\n", self.ok(self.admin, ["--users"]))

        # A friendly name with a terminal control sequence is shown escaped.
        self.assertIn("Device successfully renamed to Garage Box", self.ok(self.admin, ["--set-friendly-name",
                                                                                         "Garage Box"]))
        self.assertEqual(self.device.state()["FriendlyName"], "Garage Box")
        self.ok(self.admin, ["--set-friendly-name", "Box\x1b[2J"])
        self.assertEqual(self.device.state()["FriendlyName"], "Box\x1b[2J")
        out = self.ok(self.admin, ["--get-device-info"])
        self.assertIn("# Friendly Name: Box", out)
        self.assertNotIn("\x1b", out)

    def test_users_roles_and_open_pairing(self):
        # A new user with a fresh password and its pairing string.
        child = self.admin.spawn(["--create-user"])
        try:
            child.expect_exact("Choose a username for the new user.\r\nUsername: ")
            child.sendline("frank")
            child.expect_exact("Pick a role for the user\r\n[q] Quit\r\n[0] Administrator\r\n[1] Guest\r\n"
                               "[2] Standard\r\n[3] Unpaired\r\n")
            child.expect_exact("Choose a role: ")
            child.sendline("2")
            self.assertEqual(finish(child), 0, child.before)
        finally:
            stop_spawned(child)
        m = re.search(r"Created a new user in the system\r\nUsername:        frank\r\nRole:            Standard\r\n"
                      r"SCT:             (\S+)\r\nPassword:        ([0-9A-Za-z]{12})\r\n"
                      r"Pairing String:  p=(\S+),d=(\S+),u=frank,pwd=(\S+),sct=(\S+)\r\n", child.before)
        self.assertIsNotNone(m, child.before)
        sct, password = m.group(1), m.group(2)
        self.assertEqual(m.groups()[2:], (PRODUCT_ID, DEVICE_ID, password, sct))
        frank = self.users()["frank"]
        self.assertEqual((frank["Role"], frank["Password"], frank["ServerConnectToken"]), ("Standard", password, sct))
        self.assertIn("[1] Username: admin\n[2] Username: frank\n", self.ok(self.admin, ["--users"]))

        # The invited user pairs with that password (the only mode left).
        other = self.client()
        r = other.run(["--pair-direct", "127.0.0.1"], input_text=f"frank\n{password}\n")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("Username: frank, Role: Standard", self.ok(other, ["--get-me"]))

        # Roles that forbid commands: (arguments, answers, text expected, roles refused).
        refusals = [
            (["--users"], "", "The request to list users (/iam/users) was denied.\n" + HINT, {"Unpaired"}),
            (["--roles"], "", DENIED, {"Unpaired"}),
            (["--experimental-udp", "--services"], "", "could not get list of UDP services", {"Guest", "Unpaired"}),
            (["--experimental-udp", "--service", "echo"], "", "Failed to open a UDP tunnel to echo error: ",
             {"Guest", "Unpaired"}),
            (["--create-user"], "gina\n0\n", "Could not create the user gina", {"Guest"}),
            (["--set-friendly-name", "mine"], "", DENIED, {"Guest", "Unpaired"}),
            (["--configure-open-pairing"], "y\ny\n", "Set local open pairing  failed.", {"Guest", "Unpaired"}),
        ]
        for index, role in ((1, "Guest"), (3, "Unpaired")):
            out = self.ok(self.admin, ["--set-role"], input_text=f"1\n{index}\ny\n")
            self.assertIn("Choose a user to assign a role\n[q] Quit\n[0] admin\n[1] frank\n", out)
            self.assertIn("Choose a role to assign to the user frank\n", out)
            # The question ends in "? " and the prompt adds " [y/n]: ".
            self.assertIn(f'Assign the role "{role}" to the user "frank"?  [y/n]: ', out)
            self.assertIn(f"Success. Assigned the role: {role} to the user with the id: frank\n", out)
            self.assertEqual(self.users()["frank"]["Role"], role)
            self.assertIn(f"Username: frank, Role: {role}", self.ok(other, ["--get-me"]))
            for args, answers, expected, refused in refusals:
                if role not in refused:
                    continue
                with self.subTest(role=role, args=args):
                    r = other.run(args, input_text=answers)
                    self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                    self.assertIn(expected, r.stdout + r.stderr)
        self.assertEqual(set(self.users()), {"admin", "frank"})
        self.assertEqual(self.device.state()["FriendlyName"], "E2E Box")

        # Declining a confirmation changes nothing and succeeds.
        out = self.ok(self.admin, ["--set-role"], input_text="1\n0\nn\n")
        self.assertIn("Action cancelled.", out)
        self.assertEqual(self.users()["frank"]["Role"], "Unpaired")

        # Open pairing switched on, with the details to pair by password; then off.
        out = self.ok(self.admin, ["--configure-open-pairing"], input_text="y\ny\n")
        state = self.device.state()
        self.assertEqual((state["LocalOpenPairing"], state["PasswordOpenPairing"]), (True, True))
        self.assertIn("Configuring open pairing.\nOpen pairing allows users to register themselves in the device.\n",
                      out)
        pwd, sct = state["OpenPairingPassword"], state["OpenPairingSct"]
        self.assertIn("To pair with the device using the password open pairing method use the following "
                      "information \n"
                      f"# Product Id:                          {PRODUCT_ID}\n"
                      f"# Device Id:                           {DEVICE_ID}\n"
                      f"# Password Open Password:              {pwd}\n"
                      f"# Password Open Server Connect Token:  {sct}\n"
                      f"# Password Open Pairing String:        p={PRODUCT_ID},d={DEVICE_ID},pwd={pwd},sct={sct}\n",
                      out)
        self.assertIn("# Pairing modes:\n# * Password Open\n# * Local Open\n# * Password Invite\n",
                      self.ok(self.admin, ["--get-device-info"]))
        out = self.ok(self.admin, ["--configure-open-pairing"], input_text="n\nn\n")
        self.assertNotIn("To pair with the device", out)
        state = self.device.state()
        self.assertEqual((state["LocalOpenPairing"], state["PasswordOpenPairing"]), (False, False))

        # Deleting a user: declined first, then done; the user's client is out.
        out = self.ok(self.admin, ["--delete-user"], input_text="1\nn\n")
        self.assertIn('Pick a user to delete\n[q] Quit\n[0] admin\n[1] frank\n', out)
        self.assertIn('Delete the user "frank"?  [y/n]: Action cancelled.', out)
        self.assertIn("frank", self.users())
        self.assertIn("Success.", self.ok(self.admin, ["--delete-user"], input_text="1\ny\n"))
        self.assertEqual(set(self.users()), {"admin"})
        r = other.run(["--get-me"])
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("The client is not paired with device, do the pairing again", r.stderr)

    def test_menus_do_not_choose_at_end_of_input(self):
        # Neither the end of the input nor a word that is no number picks an
        # entry: the command quits, fails, and the device is unchanged.
        cases = [
            (["--set-role"], ""),
            (["--set-role"], "abc\n"),
            (["--set-role"], "5\n"),
            (["--delete-user"], ""),
            (["--create-user"], "henry\n"),
            (["--create-user"], "henry\nabc\n"),
        ]
        before = self.device.state()
        for args, answers in cases:
            with self.subTest(args=args, answers=answers):
                r = self.admin.run(args, input_text=answers)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertNotIn("Success.", r.stdout)
                self.assertEqual(self.device.state(), before)

    def test_bookmarks(self):
        r = self.admin.run(["--bookmarks"])
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout, "The following devices are saved in your bookmarks:\n"
                                   f"[0] ProductId: {PRODUCT_ID} DeviceId: {DEVICE_ID}\n")
        r = self.admin.run(["--get-me", "--bookmark", "1"])
        self.assertEqual((r.returncode, r.stderr), (1, "The bookmark 1 does not exist\n"))
        r = self.admin.run(["--delete-bookmark"])
        self.assertEqual((r.returncode, r.stderr), (1, "The argument --bookmark is required when deleting a "
                                                       "bookmark.\n"))
        self.assertEqual(len(self.admin.bookmarks()), 1)
        r = self.admin.run(["--delete-bookmark", "--bookmark", "0"])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(self.admin.bookmarks(), [])
        r = self.admin.run(["--bookmarks"])
        self.assertEqual(r.stdout, "No bookmarked devices were found. Maybe you should pair with a few devices?\n")
        r = self.admin.run(["--get-me"])
        self.assertEqual((r.returncode, r.stderr),
                         (1, "No devices have been paired, start by pairing the client with a device.\n"))
        # The device still knows the client: pairing again rebuilds the bookmark.
        r = self.admin.run(["--pair-direct", "127.0.0.1"])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("The client is already paired with the device. However the client does not have the state "
                      "saved, recreating the client state", r.stdout)
        self.assertEqual(len(self.admin.bookmarks()), 1)
        self.assertEqual(self.admin.bookmarks()[0]["DeviceFingerprint"], self.device.fingerprint)


if __name__ == "__main__":
    require_namespaces()
    unittest.main()
