#!/usr/bin/env python3
"""Runs the real tunnel_client with a temporary home for every command that
needs no device, and checks exit code, output and the files it leaves.

Usage: tunnel_client_cli_test.py <path to tunnel_client>
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile

VERSION = "1.0.0-HEAD.142+f1065dc"
NO_BOOKMARKS = "No bookmarked devices were found. Maybe you should pair with a few devices?"
OPTION_HELP = "List available services on the device"
LONG_HELP = "This client application is designed to be used with a tcp tunnel"
LAST_LONG_HELP_LINE = "lose and reorder packets.\n"
GROUPS = [" General options:", " Bookmarks options:", " Pairing options:", " IAM options:",
          " TCP Tunnelling options:", " UDP Tunnelling (EXPERIMENTAL) options:"]
# What the tool says when the object layer cannot give it a client context.
NO_LIBRARY = "The client library could not be started"


def bookmark(name):
    return {"DeviceFingerprint": "fp-" + name, "DeviceId": "de-" + name,
            "ProductId": "pr-" + name, "Sct": "sct-" + name}


TWO_BOOKMARKS = json.dumps({"devices": [bookmark("a"), bookmark("b")]})
BROKEN_KEY = "-----BEGIN EC PRIVATE KEY-----\nbm90IGEga2V5\n-----END EC PRIVATE KEY-----\n"
LEVELS = "use error, warn, info, debug or trace"


def state_path(home):
    return os.path.join(home, "state", "tcp_tunnel_client_state.json")


def read_state(home):
    with open(state_path(home)) as f:
        return json.load(f)


def aside_files(home):
    return [n for n in os.listdir(os.path.join(home, "state"))
            if n.startswith("tcp_tunnel_client_state.json.corrupt-")]


def check_deleted_first(home):
    devices = read_state(home)["devices"]
    assert [d["DeviceId"] for d in devices] == ["de-b"], devices


def check_set_aside(home):
    aside = aside_files(home)
    assert len(aside) == 1, aside
    with open(os.path.join(home, "state", aside[0])) as f:
        assert f.read() == "[1, 2", "the unreadable text is kept"


def check_default_tree(tmp):
    for sub in ("config", "state", "keys"):
        path = os.path.join(tmp, "appdata", "velto", "rimo", sub)
        assert os.path.isdir(path), path


def check_nothing_created(tmp):
    assert not os.path.exists(os.path.join(tmp, "unused")), "help must not create the home directory"


def check_fresh_home_not_created(tmp):
    assert not os.path.exists(os.path.join(tmp, "fresh")), "a refused command line must not create the home"


def check_both_bookmarks_kept(home):
    assert [d["DeviceId"] for d in read_state(home)["devices"]] == ["de-a", "de-b"], read_state(home)


def check_key_kept(home):
    with open(os.path.join(home, "keys", "client.key")) as f:
        assert f.read() == BROKEN_KEY, "the key file must be left as it was"


# args and the expected texts: "{home}" stands for the row's home directory,
# "{tmp}" for its temporary folder. state: text of the state file before the
# run (None: no file; state_fifo: a FIFO in its place); key: text of the key file. library: the row needs a
# client context. check: called with the home (or tmp for check_tmp rows)
# after the run.
ROWS = [
    dict(name="help", args=["--help", "--home", "{tmp}/unused"], code=0,
         out=[OPTION_HELP, "Show version", LONG_HELP, LAST_LONG_HELP_LINE], out_order=GROUPS,
         check=check_nothing_created, check_tmp=True),
    dict(name="help wins over version", args=["--version", "-h"], code=0,
         out=[OPTION_HELP, LONG_HELP], no_out=[VERSION]),
    dict(name="version", args=["--version"], code=0, out=[VERSION + " (SDK version "],
         no_out=[OPTION_HELP], out_ends=")\n"),
    dict(name="no options gives option help only and makes the default tree", args=[], code=0,
         default_home=True, library=True, out=[OPTION_HELP], no_out=[LONG_HELP], check=check_default_tree, check_tmp=True),
    # Option errors, and only they, say "Invalid Option" and show the option
    # help; none of them creates the home directory.
    dict(name="option named only in the long help", args=["--home", "{tmp}/fresh", "--pair"], code=1,
         err=["Invalid Option ", "pair"], out=[OPTION_HELP], check=check_fresh_home_not_created, check_tmp=True),
    dict(name="bookmarks that are no bookmark numbers", args=["--bookmark", "abc", "--services"], code=1,
         err=["Invalid Option --bookmark abc, use the number of a bookmark (see --bookmarks)\n"], out=[OPTION_HELP]),
    dict(name="negative bookmark", args=["-b", "-1", "--delete-bookmark"], state=TWO_BOOKMARKS, code=1,
         err=["Invalid Option --bookmark -1, "], check=check_both_bookmarks_kept),
    dict(name="bookmark past an unsigned int", args=["--bookmark=4294967296", "--services"], code=1,
         err=["Invalid Option --bookmark 4294967296, "]),
    dict(name="level the library does not know", args=["--home", "{tmp}/fresh", "--log-level", "loud", "--services"],
         code=1, err=["Invalid Option --log-level loud, " + LEVELS + "\n"], out=[OPTION_HELP],
         check=check_fresh_home_not_created, check_tmp=True),
    dict(name="level none is refused also for listing", args=["--home", "{tmp}/fresh", "--log-level", "none",
                                                               "--bookmarks"],
         code=1, err=["Invalid Option --log-level none, " + LEVELS], no_out=[NO_BOOKMARKS],
         check=check_fresh_home_not_created, check_tmp=True),
    dict(name="every level the library knows", args=["--log-level", "debug", "--bookmarks"], code=0,
         out=[NO_BOOKMARKS]),
    dict(name="tunnel port out of range", args=["--home", "{tmp}/fresh", "--experimental-udp", "--service",
                                                "echo:70000"],
         code=1, err=["cannot be parsed as service:port\n",
                      "Use --service <service>[:<port>] with a local port from 0 to 65535.\n"],
         no_err=["Invalid Option"], check=check_fresh_home_not_created, check_tmp=True),
    dict(name="listing", args=["--bookmarks"], state=TWO_BOOKMARKS, code=0,
         out=["The following devices are saved in your bookmarks:\n"
              "[0] ProductId: pr-a DeviceId: de-a\n[1] ProductId: pr-b DeviceId: de-b\n"]),
    dict(name="listing wins over a device command", args=["--services", "--bookmarks"], state=TWO_BOOKMARKS,
         code=0, out=["[1] ProductId: pr-b"], no_err=["paired"]),
    dict(name="delete without a bookmark", args=["--delete-bookmark"], state=TWO_BOOKMARKS, code=1,
         err=["The argument --bookmark is required when deleting a bookmark."], check=check_both_bookmarks_kept),
    dict(name="delete the first bookmark", args=["--delete-bookmark", "--bookmark", "0"], state=TWO_BOOKMARKS,
         code=0, check=check_deleted_first),
    dict(name="delete a bookmark that does not exist", args=["--delete-bookmark", "-b", "9"],
         state=TWO_BOOKMARKS, code=1, err=["The bookmark 9 does not exist"], check=check_both_bookmarks_kept),
    dict(name="device command without bookmarks", args=["--services"], code=1, library=True,
         err=["No devices have been paired, start by pairing the client with a device."]),
    dict(name="device command with a missing bookmark", args=["--services", "--bookmark", "5"],
         state=TWO_BOOKMARKS, code=1, library=True, err=["The bookmark 5 does not exist"]),
    # Other failures say what failed, without the option help.
    dict(name="a key file that holds no key", args=["--experimental-udp", "--services"], state=TWO_BOOKMARKS,
         key=BROKEN_KEY, code=1, library=True,
         err=["The private key file {home}/keys/client.key holds no private key the client can use ("],
         no_err=["Invalid Option"], no_out=[OPTION_HELP, "Connected"], check=check_key_kept),
    dict(name="empty home is refused", args=["--home", "", "--bookmarks"], code=1, home_arg=False,
         err=["--home"], no_out=[NO_BOOKMARKS]),
    dict(name="unreadable state file is kept aside", args=["--bookmarks"], state="[1, 2", code=0,
         err=["IMPORTANT: Your state file (", ") seems to be incorrect.",
              "As a result no paired devices were loaded from it.", ".corrupt-"],
         out=[NO_BOOKMARKS], check=check_set_aside),
    dict(name="a FIFO as the state file is refused, not waited on", args=["--bookmarks"], state_fifo=True, code=1,
         err=["The state file ", " is not a regular file."], no_out=[NO_BOOKMARKS]),
]


def make_home(tmp, row):
    home = os.path.join(tmp, "home")
    for sub in ("config", "state", "keys"):
        os.makedirs(os.path.join(home, sub))
    # Loopback, refused at once, in case anything tries to go remote.
    with open(os.path.join(home, "config", "tcp_tunnel_client_config.json"), "w") as f:
        f.write('{"ServerUrl": "https://127.0.0.1:1"}')
    if row.get("state") is not None:
        with open(state_path(home), "w") as f:
            f.write(row["state"])
    if row.get("key") is not None:
        with open(os.path.join(home, "keys", "client.key"), "w") as f:
            f.write(row["key"])
    if row.get("state_fifo"):
        os.mkfifo(state_path(home))
    return home


def run_row(binary, row):
    """Returns a list of problems, or None when the row could not run here."""
    tmp = tempfile.mkdtemp(prefix="tunnel_client_cli_")
    try:
        home = make_home(tmp, row)
        args = [a.replace("{home}", home).replace("{tmp}", tmp) for a in row["args"]]
        if not row.get("default_home") and row.get("home_arg", True) and "--home" not in args:
            args = ["--home", home] + args
        env = dict(os.environ)
        env.pop("APPDATA", None)
        env.pop("XDG_CONFIG_HOME", None)
        env["HOME"] = tmp
        if row.get("default_home"):
            env["APPDATA"] = os.path.join(tmp, "appdata")
            os.mkdir(env["APPDATA"])
        proc = subprocess.run([binary] + args, cwd=tmp, env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=60)
        if row.get("library") and NO_LIBRARY in proc.stderr:
            return None
        problems = []
        if proc.returncode != row["code"]:
            problems.append("exit code %d, expected %d" % (proc.returncode, row["code"]))
        for stream, text in (("out", proc.stdout), ("err", proc.stderr)):
            for fragment in row.get(stream, []):
                fragment = fragment.replace("{home}", home)
                if fragment not in text:
                    problems.append("std%s lacks %r" % (stream, fragment))
            for fragment in row.get("no_" + stream, []):
                if fragment in text:
                    problems.append("std%s has %r" % (stream, fragment))
        positions = [proc.stdout.find(g) for g in row.get("out_order", [])]
        if -1 in positions or positions != sorted(positions):
            problems.append("stdout does not show %r in this order" % row["out_order"])
        if "out_ends" in row and not proc.stdout.endswith(row["out_ends"]):
            problems.append("stdout does not end with %r" % row["out_ends"])
        if "check" in row and not problems:
            try:
                row["check"](tmp if row.get("check_tmp") else home)
            except AssertionError as e:
                problems.append("files: %s" % e)
        if problems:
            problems.append("stdout:\n%s\nstderr:\n%s" % (proc.stdout, proc.stderr))
        return problems
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    binary = os.path.abspath(sys.argv[1])
    failed = skipped = 0
    for row in ROWS:
        problems = run_row(binary, row)
        if problems is None:
            skipped += 1
            if os.environ.get("CI") == "true":
                failed += 1
                print("FAIL %s: needs the client library's context, required when CI=true" % row["name"])
            else:
                print("SKIP %s: no client context in this build" % row["name"])
        elif problems:
            failed += 1
            print("FAIL %s:\n  %s" % (row["name"], "\n  ".join(problems)))
        else:
            print("ok   %s" % row["name"])
    print("%d rows, %d failed, %d skipped" % (len(ROWS), failed, skipped))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
