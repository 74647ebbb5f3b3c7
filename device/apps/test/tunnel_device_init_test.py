"""tunnel_device --init and --demo-init driven through a terminal: the
answers give the files with their contents and modes, and an input that ends
at any question fails the initialisation cleanly."""

import sys
import termios
import unittest

from tunnel_device_support import ALPHABET, Home, require_module, run

pexpect = require_module("pexpect")

BINARY = sys.argv.pop(1)

STATE = "state/tunnel_device_iam_state.json"
CONFIG = "config/tunnel_device_iam_config.json"
SERVICES = "config/tunnel_device_services.json"
DEVICE = "config/device.json"


def raw_line_ends():
    # The program writes its own "\r\n"; the terminal must not add a "\r".
    attributes = termios.tcgetattr(1)
    attributes[1] &= ~termios.ONLCR
    termios.tcsetattr(1, termios.TCSANOW, attributes)


def spawn(home, option):
    return pexpect.spawn(BINARY, [option, "-H", home.path], encoding="utf-8", timeout=30,
                         preexec_fn=raw_line_ends)


def answer(child, prompt, text):
    child.expect_exact(prompt)
    child.sendline(text)


def finish(child):
    child.expect(pexpect.EOF)
    child.close()
    return child.exitstatus


class Init(unittest.TestCase):
    def assertSecret(self, value):
        self.assertEqual(len(value), 12)
        self.assertTrue(set(value) <= ALPHABET, value)

    def assertPrivate(self, home):
        for folder in ("", "config", "state", "keys"):
            self.assertEqual(home.mode(folder), 0o700, folder)
        for name in (STATE, CONFIG, SERVICES, DEVICE, "keys/device.key"):
            self.assertEqual(home.mode(name), 0o600, name)

    def test_interactive_defaults(self):
        with Home() as home:
            child = spawn(home, "--init")
            answer(child, "Product Id: ", "pr-abc")
            answer(child, "Device Id: ", "de-abc")
            answer(child, "Do you want to create a custom IAM State? [y/n]: ", "n")
            answer(child, "Do you want to create a custom services configuration? [y/n]: ", "n")
            child.expect_exact("The configuration and state has been initialized\r\n")
            child.expect(r"The device Fingerprint is: ([0-9a-f]{64})\r\n")
            self.assertEqual(finish(child), 0)

            self.assertEqual(home.read_json(DEVICE), {"ProductId": "pr-abc", "DeviceId": "de-abc"})
            state = home.read_json(STATE)
            admin = state["Users"][0]
            self.assertEqual((admin["Username"], admin["Role"], admin["Fingerprints"]), ("admin", "Administrator", []))
            for secret in (admin["Password"], admin["ServerConnectToken"], state["OpenPairingPassword"],
                           state["OpenPairingSct"]):
                self.assertSecret(secret)
            self.assertEqual(len({admin["Password"], state["OpenPairingPassword"]}), 2)
            self.assertEqual((state["InitialPairingUsername"], state["OpenPairingRole"], state["FriendlyName"]),
                             ("admin", "Guest", "Udp Tunnel"))
            self.assertEqual([state[k] for k in ("PasswordInvitePairing", "LocalInitialPairing", "LocalOpenPairing",
                                                 "PasswordOpenPairing")], [True, False, False, False])
            config = home.read_json(CONFIG)
            self.assertEqual([r["Id"] for r in config["Roles"]], ["Unpaired", "Administrator", "Standard", "Guest"])
            self.assertEqual(config["Config"], {"UnpairedRole": "Unpaired"})
            self.assertEqual(home.read_json(SERVICES),
                             [{"Id": "unreal", "Type": "unreal", "Host": "127.0.0.1", "Port": 7777, "Metadata": {}}])
            self.assertPrivate(home)

            # Again on the same home: everything exists, nothing is recreated.
            before = {name: home.read_text(name) for name in (STATE, CONFIG, SERVICES, DEVICE)}
            child = spawn(home, "--init")
            child.expect_exact("Not creating a new Product ID and Device ID configuration since they have already "
                               "been configured in")
            answer(child, "Do you want to recreate it? [y/n]: ", "no")
            answer(child, "Do you want to recreate it? [y/n]: ", "N")
            answer(child, "Do you want to recreate it? [y/n]: ", "n")
            self.assertEqual(finish(child), 0)
            after = {name: home.read_text(name) for name in before}
            self.assertEqual(before, after)

    def test_interactive_custom_state_and_services(self):
        with Home() as home:
            child = spawn(home, "--init")
            answer(child, "Product Id: ", "pr-abc")
            answer(child, "Device Id: ", "de-abc")
            answer(child, "Do you want to create a custom IAM State? [y/n]: ", "y")
            for mode in ("Local Initial", "Local Open", "Password Invite", "Password Open"):
                answer(child, f"Enable {mode} Pairing [y/n]: ", "n")
            answer(child, "Is it ok not to be able to create an Administrator? [y/n]: ", "maybe")
            answer(child, "Is it ok not to be able to create an Administrator? [y/n]: ", "no")
            answer(child, "Enable Local Initial Pairing [y/n]: ", "YES")
            answer(child, "Enable Local Open Pairing [y/n]: ", "y")
            answer(child, "Enable Password Invite Pairing [y/n]: ", "n")
            answer(child, "Enable Password Open Pairing [y/n]: ", "n")
            answer(child, "(default: 1) [0-3]: ", "4")
            answer(child, "(default: 1) [0-3]: ", "2")
            answer(child, 'empty string will default to "Udp Tunnel"): ', "Garage Box")
            answer(child, "Do you want to create a custom services configuration? [y/n]: ", "y")
            answer(child, "Service ID (max 20 characters): ", "game")
            answer(child, "Service Host (max 20 characters): ", "127.0.0.1")
            answer(child, "Service Port [0-65535]: ", "65536")
            answer(child, "Service Port [0-65535]: ", "7000")
            answer(child, "Do you want to add metadata to this service? [y/n]: ", "y")
            answer(child, "Metadata entry key: ", "map")
            answer(child, "Metadata entry value: ", "dust")
            answer(child, "Do you want to add another key-value pair? [y/n]: ", "n")
            answer(child, "Do you want to add another service? [y/n]: ", "n")
            self.assertEqual(finish(child), 0)

            state = home.read_json(STATE)
            self.assertEqual([state[k] for k in ("LocalInitialPairing", "LocalOpenPairing", "PasswordInvitePairing",
                                                 "PasswordOpenPairing")], [True, True, False, False])
            self.assertEqual((state["OpenPairingRole"], state["FriendlyName"], state["InitialPairingUsername"]),
                             ("Standard", "Garage Box", "admin"))
            self.assertEqual(state["Users"][0]["Role"], "Administrator")
            self.assertEqual(home.read_json(SERVICES), [
                {"Id": "game", "Type": "game", "Host": "127.0.0.1", "Port": 7000, "Metadata": {"map": "dust"}}])
            self.assertPrivate(home)

    def test_demo_init(self):
        with Home() as home:
            child = spawn(home, "--demo-init")
            answer(child, "Product Id: ", "pr-demo")
            answer(child, "Device Id: ", "de-demo")
            answer(child, "Enter a valid number (default: 1) [0-2]: ", "2")
            answer(child, "Service ID (max 20 characters): ", "voice")
            answer(child, "Service Type (max 20 characters): ", "mumble")
            answer(child, "Enter the UDP port of the service [0-65535]: ", "64738")
            child.expect_exact("Added voice service of type mumble on localhost UDP port 64738\r\n")
            answer(child, "Enter a valid number (default: 0) [0-2]: ", "")
            self.assertEqual(finish(child), 0)
            state = home.read_json(STATE)
            self.assertEqual([state[k] for k in ("LocalOpenPairing", "PasswordOpenPairing", "PasswordInvitePairing",
                                                 "LocalInitialPairing")], [True, True, False, False])
            self.assertEqual((state["OpenPairingRole"], state["Users"]), ("Administrator", []))
            self.assertSecret(state["OpenPairingPassword"])
            self.assertEqual(home.read_json(SERVICES), [
                {"Id": "voice", "Type": "mumble", "Host": "127.0.0.1", "Port": 64738, "Metadata": {}}])
            self.assertPrivate(home)

            # Existing files are kept when the user says so, and the run fails.
            child = spawn(home, "--demo-init")
            answer(child, "Overwrite Existing UDP Tunnel State and Configuration? (default: y) [y/n]: ", "n")
            child.expect_exact("Not creating a new configuration.\r\n")
            self.assertEqual(finish(child), 1)

    def test_end_of_input_at_each_question_fails_cleanly(self):
        # The answers of a whole run; the input ends after the first k of them.
        runs = {
            "--init": ["pr-a", "de-a", "y", "y", "y", "y", "y", "1", "", "y", "svc", "127.0.0.1", "9", "n", "n"],
            "--demo-init": ["pr-a", "de-a", "1", "7777", "0"],
        }
        for option, answers in runs.items():
            for k in range(len(answers)):
                with self.subTest(option=option, answered=k), Home() as home:
                    child = spawn(home, option)
                    for text in answers[:k]:
                        child.sendline(text)
                    child.sendeof()
                    child.expect_exact("The input ended before the question was answered.\r\n")
                    child.expect_exact("Init of the configuration and state failed\r\n")
                    self.assertEqual(finish(child), 1)
            # The full answers succeed.
            with Home() as home:
                r = run(BINARY, [option, "-H", home.path], input_text="\n".join(answers) + "\n")
                self.assertEqual(r.returncode, 0, r.stdout)


if __name__ == "__main__":
    unittest.main()
