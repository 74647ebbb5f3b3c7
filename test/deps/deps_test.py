#!/usr/bin/env python3
"""scripts/deps.sh installs without leaving a service running or enabled.

The install mechanism runs against a scratch root with stand-ins for apt-get
and dpkg-query (fake_bin/): the stand-in apt-get does what a daemon
package's install scripts do, enabling its unit with the real systemctl and
starting a listening daemon unless the policy-rc.d in place answers 101. Each
run is inside a network namespace of its own, so a daemon that did start
would show as a listening socket there, apart from every other test.

Last, the real package sets run against this machine as `make deps` and
`make test-deps` do: with everything installed they must not call apt-get.

Usage: deps_test.py <source dir>
"""

import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.path.abspath(sys.argv.pop(1))
SCRIPT = os.path.join(SOURCE, "scripts", "deps.sh")
FAKE_BIN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_bin")
SKIP = 77

UNIT = "[Unit]\nDescription=stand-in daemon\n[Service]\nExecStart=/bin/true\n" \
       "[Install]\nWantedBy=multi-user.target\nAlias=velto-fake-alias.service\n"
OLD_LINK = "etc/systemd/system/multi-user.target.wants/old.service"
NEW_LINK = "etc/systemd/system/multi-user.target.wants/velto-fake-daemon.service"
POLICY = "usr/sbin/policy-rc.d"
ALLOWING_POLICY = "#!/bin/sh\n# the machine's own\nexit 0\n"


def unavailable(message):
    if os.environ.get("CI") == "true":
        print(f"FAIL: {message}")
        sys.exit(1)
    print(f"SKIP: {message}")
    sys.exit(SKIP)


class Root:
    """A scratch root with one unit enabled before the install."""

    def __init__(self, policy=None, left_by_killed_run=False):
        self.path = tempfile.mkdtemp(prefix="velto_deps_")
        self.packages = os.path.join(self.path, "packages")
        os.makedirs(self.packages)
        with open(os.path.join(self.packages, "velto-fake-daemon.service"), "w") as f:
            f.write(UNIT)
        os.makedirs(os.path.dirname(self.file(OLD_LINK)))
        os.symlink("/lib/systemd/system/old.service", self.file(OLD_LINK))
        os.makedirs(os.path.dirname(self.file(POLICY)))
        if policy is not None:
            self.write(POLICY, policy, 0o755)
        if left_by_killed_run:
            os.rename(self.file(POLICY), self.file(POLICY) + ".velto-deps-saved")
            self.write(POLICY, "#!/bin/sh\n# velto deps: no service starts during the install\nexit 101\n", 0o755)

    def file(self, name):
        return os.path.join(self.path, name)

    def write(self, name, text, mode):
        with open(self.file(name), "w") as f:
            f.write(text)
        os.chmod(self.file(name), mode)

    def read(self, name):
        with open(self.file(name)) as f:
            return f.read()

    def log(self):
        return self.read("apt-get.log").splitlines() if os.path.exists(self.file("apt-get.log")) else []

    def run(self, packages, **fake_env):
        """Runs the script in a namespace of its own; its result and the
        sockets listening in the namespace when it has ended."""
        env = dict(os.environ, VELTO_DEPS_ROOT=self.path, FAKE_PACKAGES=self.packages,
                   PATH=FAKE_BIN + os.pathsep + os.environ.get("PATH", ""), **fake_env)
        probe = ('ip link set lo up || exit 99; "$@"; code=$?; echo "--- listening"; ss -Hltnu; exit $code')
        r = subprocess.run(["unshare", "--net", "--", "bash", "-c", probe, "deps", SCRIPT, "--"] + packages,
                           env=env, capture_output=True, text=True, timeout=120)
        out, _, listening = r.stdout.partition("--- listening\n")
        return r.returncode, out + r.stderr, listening.strip()

    def remove(self):
        pid_file = self.file("velto-fake-daemon.pid")
        if os.path.exists(pid_file):
            try:
                os.kill(int(open(pid_file).read()), signal.SIGKILL)
            except (ValueError, ProcessLookupError):
                pass
        shutil.rmtree(self.path, ignore_errors=True)


class Deps(unittest.TestCase):
    def root(self, **kwargs):
        root = Root(**kwargs)
        self.addCleanup(root.remove)
        return root

    def test_install_starts_and_enables_nothing(self):
        # (case, policy-rc.d before, left by a killed run)
        cases = [
            ("the machine's own policy is put back", ALLOWING_POLICY, False),
            ("no policy before, none after", None, False),
            ("a killed run's policy gives way to the one it set aside", ALLOWING_POLICY, True),
        ]
        for case, policy, killed in cases:
            with self.subTest(case):
                root = self.root(policy=policy, left_by_killed_run=killed)
                code, out, listening = root.run(["velto-fake-daemon", "coreutils>=99", "bash>=1"])
                self.assertEqual(code, 0, out)
                self.assertEqual(listening, "", "a service was started and listens:\n" + out)
                self.assertFalse(os.path.exists(root.file("velto-fake-daemon.pid")), out)
                log = root.log()
                self.assertTrue(log[0].startswith("apt-get update "), log)
                # Only what is missing, an older version counting as missing.
                self.assertEqual(log[1], "apt-get install -y --no-install-recommends velto-fake-daemon coreutils "
                                         "DEBIAN_FRONTEND=noninteractive", log)
                self.assertEqual(log[2], "policy-rc.d velto-fake-daemon.service start: 101", log)
                self.assertIn("Disabling velto-fake-daemon.service, which the install enabled", out)
                self.assertFalse(os.path.lexists(root.file(NEW_LINK)), out)
                self.assertFalse(os.path.lexists(root.file("etc/systemd/system/velto-fake-alias.service")), out)
                self.assertTrue(os.path.islink(root.file(OLD_LINK)), "a unit enabled before must stay enabled")
                self.assertFalse(os.path.lexists(root.file(POLICY) + ".velto-deps-saved"))
                if policy is None:
                    self.assertFalse(os.path.lexists(root.file(POLICY)))
                else:
                    self.assertEqual(root.read(POLICY), policy)
                    self.assertEqual(stat.S_IMODE(os.stat(root.file(POLICY)).st_mode), 0o755)

    def test_nothing_runs_when_everything_is_there(self):
        root = self.root(policy=ALLOWING_POLICY)
        code, out, _ = root.run(["coreutils", "coreutils>=1", "bash"], FAKE_APT_FAILS="1")
        self.assertEqual((code, out), (0, ""))
        self.assertEqual(root.log(), [])
        self.assertEqual(root.read(POLICY), ALLOWING_POLICY)

    def test_a_package_still_too_old_after_the_install_fails(self):
        root = self.root()
        code, out, _ = root.run(["coreutils>=99"], FAKE_VERSION="1")
        self.assertEqual(code, 1, out)
        self.assertIn("Still missing or too old after the install: coreutils", out)
        self.assertFalse(os.path.lexists(root.file(POLICY)))

    def test_the_package_sets_are_installed_here(self):
        # As `make deps` and `make test-deps` run it, after `make test-deps`:
        # the machine's real root and dpkg, and an apt-get that must not run.
        env = dict(os.environ, PATH=FAKE_BIN + os.pathsep + os.environ.get("PATH", ""), FAKE_APT_FAILS="1")
        env.pop("VELTO_DEPS_ROOT", None)
        for package_set in ("demo", "test"):
            with self.subTest(package_set):
                r = subprocess.run([SCRIPT, package_set], env=env, capture_output=True, text=True, timeout=120)
                self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))


if __name__ == "__main__":
    if os.geteuid() != 0 or shutil.which("systemctl") is None:
        unavailable("needs root (network namespaces) and systemctl")
    if subprocess.run(["unshare", "--net", "true"], capture_output=True).returncode != 0:
        unavailable("cannot make a network namespace")
    unittest.main()
