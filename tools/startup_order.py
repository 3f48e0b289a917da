#!/usr/bin/env python3
"""Writes the link order of the application's start-up code.

Runs a built application headless under callgrind with a fresh home until /health answers, lets
it idle, stops it, and lists every function of the executable that ran, one mangled name per
line. The release link puts those functions first, so start-up and idle touch a few hundred
kilobytes of code instead of pages spread over the whole text. A stale list only costs locality.

Usage: tools/startup_order.py BUILT_EXECUTABLE OUTPUT [--idle SECONDS]
"""
import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

SYMBOL = re.compile(r"[A-Za-z_][A-Za-z0-9_.$]*")


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("exe")
    ap.add_argument("output")
    ap.add_argument("--idle", type=float, default=5.0)
    args = ap.parse_args()
    exe = os.path.realpath(args.exe)
    if shutil.which("valgrind") is None:
        print("valgrind is needed (apt-get install valgrind)", file=sys.stderr)
        return 1
    home = tempfile.mkdtemp(prefix="tq-order-")
    profile = os.path.join(home, "callgrind.out")
    env = {"HOME": home, "PATH": "/usr/bin:/bin", "TARNQUIVER_SERVER_PORT": "0"}
    try:
        proc = subprocess.Popen(
            ["valgrind", "--tool=callgrind", "--demangle=no", "--compress-strings=no",
             "--compress-pos=no", f"--callgrind-out-file={profile}", exe, "--headless"],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        discovery = os.path.join(home, ".tarnquiver", "desktop-api.json")
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            try:
                with open(discovery) as f:
                    base = json.load(f)["base_url"]
                with urllib.request.urlopen(base + "/health", timeout=5) as r:
                    if r.status == 200:
                        break
            except (OSError, ValueError, KeyError):
                time.sleep(0.2)
        else:
            print("the application did not answer /health", file=sys.stderr)
            proc.kill()
            return 1
        time.sleep(args.idle)
        proc.send_signal(signal.SIGINT)
        proc.wait(timeout=120)
        names, obj = set(), None
        with open(profile, errors="replace") as f:
            for line in f:
                if line.startswith("ob="):
                    obj = line[3:].strip()
                elif line.startswith("fn=") and obj == exe:
                    # "name'2" marks a recursion level; unresolved code shows as an address.
                    name = line[3:].strip().split("'", 1)[0]
                    if SYMBOL.fullmatch(name):
                        names.add(name)
        if not names:
            print("no functions of the executable were recorded", file=sys.stderr)
            return 1
        # Sorted: where in the group a function sits hardly matters, and a sorted list keeps
        # the file's changes small from one run to the next.
        with open(args.output, "w") as f:
            f.write("\n".join(sorted(names)) + "\n")
        print(f"{len(names)} functions written to {args.output}")
        return 0
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
