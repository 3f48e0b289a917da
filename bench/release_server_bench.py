#!/usr/bin/env python3
"""The status routes of the application users run, against its own /health and a bare server.

Starts the built application headless, as a user would, with a HOME of its own, and the bare Beast
server of bench/bare_server.h as a process of its own beside it (as many threads as the
application's server). Each is loaded in turn by wrk with 64 keep-alive connections: the bare
server's /health, the application's /health, GET /v1/status and POST /mcp with `tools/call` of
`status`. Every round runs all four, starting one further along each round, so drift in machine
load hits figure and reference alike. For each it prints requests a second and the server
process's processor time per request (from /proc, the load's own processes apart), the wall time
per request and wrk's mean latency, and for the two status routes each against the application's
/health. Target: each status route within 1.25x of /health, in time and in processor time per
request. Before any load, each process's resident memory and threads 5 s after its start, the
application's within 3x of the bare server's.

wrk comes from Debian with the rest of the set-up (scripts/setup.sh); CI does not run this benchmark.
Build the application and the bare server with

    cmake --preset release && cmake --build build/release

    bench/release_server_bench.py [--build build/release] [--seconds 5] [--rounds 3]
                                  [--connections 64] [--wrk-threads 2]
"""

import argparse
import http.client
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from headless_app import HeadlessApp

TARGET = 1.25
# Resident memory at rest, IDLE seconds after start, against the bare server's.
IDLE, IDLE_TARGET = 5.0, 3.0
TOOLS_CALL_STATUS = '{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"status"}}'
TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """User and system time of every thread of `pid` so far."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


class Bare:
    def __init__(self, exe, token, threads):
        self.proc = subprocess.Popen([str(exe), token, str(threads)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE)
        line = self.proc.stdout.readline().decode()
        if not line.startswith("port "):
            raise SystemExit("the bare server did not start")
        self.base_url = f"http://127.0.0.1:{int(line.split()[1])}"

    def stop(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def check(base, method, path, body, token, want):
    """One request answered as the load expects it, before the load counts anything."""
    host, port = base.removeprefix("http://").rsplit(":", 1)
    conn = http.client.HTTPConnection(host, int(port), timeout=30)
    headers = {"Authorization": f"Bearer {token}"} if token else {}
    if body:
        headers["Content-Type"] = "application/json"
    conn.request(method, path, body, headers)
    response = conn.getresponse()
    data = response.read().decode(errors="replace")
    conn.close()
    if response.status != 200 or want not in data:
        raise SystemExit(f"{method} {path}: {response.status} {data[:300]}")


UNITS = {"us": 1.0, "ms": 1e3, "s": 1e6, "m": 60e6}


def wrk(args, base, path, script, seconds):
    """Requests answered, and wrk's mean latency of one request in microseconds."""
    out = subprocess.run(["wrk", "-t", str(args.wrk_threads), "-c", str(args.connections), "-d", f"{seconds:g}s",
                          "-s", str(script), base + path], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         check=True).stdout.decode()
    if "Non-2xx" in out or "Socket errors" in out:
        raise SystemExit(f"wrk saw failures on {path}:\n{out}")
    total = int(re.search(r"(\d+) requests in", out).group(1))
    latency = re.search(r"Latency\s+([\d.]+)(us|ms|s|m)\b", out)
    return total, float(latency.group(1)) * UNITS[latency.group(2)]


def footprint(pid):
    """Resident memory in kB (all, anonymous, file-backed) and the number of threads of `pid` just now."""
    lines = Path(f"/proc/{pid}/status").read_text().splitlines()
    fields = dict(line.split(":", 1) for line in lines if ":" in line)
    kb = [int(fields[k].split()[0]) for k in ("VmRSS", "RssAnon", "RssFile")]
    return kb, int(fields["Threads"])


def lua(folder, name, method, token, body):
    lines = [f'wrk.method = "{method}"']
    if token:
        lines.append(f'wrk.headers["Authorization"] = "Bearer {token}"')
    if body:
        lines.append('wrk.headers["Content-Type"] = "application/json"')
        lines.append(f"wrk.body = '{body}'")
    path = folder / f"{name}.lua"
    path.write_text("\n".join(lines) + "\n")
    return path


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/release")
    parser.add_argument("--seconds", type=float, default=5)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--connections", type=int, default=64)
    parser.add_argument("--wrk-threads", type=int, default=2)
    args = parser.parse_args()
    if not shutil.which("wrk"):
        raise SystemExit("wrk is not installed: apt-get install wrk")
    build = Path(args.build)
    exe, bare_exe = build / "tarnquiver-desktop", build / "bench" / "bench_bare_beast_server"
    for path in (exe, bare_exe):
        if not path.exists():
            raise SystemExit(f"{path} is missing: cmake --preset release && cmake --build {build}")

    home = Path(tempfile.mkdtemp(prefix="tq-release-server-bench-"))
    app = bare = None
    try:
        app_started = time.monotonic()
        app = HeadlessApp(exe, home)
        bare_started = time.monotonic()
        bare = Bare(bare_exe, app.token, os.cpu_count())
        # At rest: each process IDLE seconds after it was started, before any load has reached it.
        time.sleep(max(0.0, app_started + IDLE - time.monotonic()))
        idle = {"application": footprint(app.proc.pid)}
        time.sleep(max(0.0, bare_started + IDLE - time.monotonic()))
        idle["bare server"] = footprint(bare.proc.pid)
        scripts = home / "wrk"
        scripts.mkdir()
        # name, server, path, wrk script, what its answer holds
        cases = [
            ("bare /health", bare, "/health", lua(scripts, "health", "GET", None, None), "ok"),
            ("/health", app, "/health", lua(scripts, "health", "GET", None, None), "ok"),
            ("/v1/status", app, "/v1/status", lua(scripts, "status", "GET", app.token, None), '"residency"'),
            ("tools/call status", app, "/mcp", lua(scripts, "mcp", "POST", app.token, TOOLS_CALL_STATUS),
             '"structuredContent"'),
        ]
        for name, server, path, script, want in cases:
            body = TOOLS_CALL_STATUS if path == "/mcp" else None
            check(server.base_url, "POST" if body else "GET", path, body, None if path == "/health" else app.token, want)
            wrk(args, server.base_url, path, script, 1)  # warm: connections, caches, the pools
        figures = {name: {"requests": 0, "seconds": 0.0, "cpu": 0.0, "rps": [], "latency": []} for name, *_ in cases}
        for r in range(args.rounds):
            for i in range(len(cases)):
                name, server, path, script, _ = cases[(i + r) % len(cases)]
                cpu = cpu_seconds(server.proc.pid)
                start = time.perf_counter()
                n, latency = wrk(args, server.base_url, path, script, args.seconds)
                elapsed = time.perf_counter() - start
                f = figures[name]
                f["cpu"] += cpu_seconds(server.proc.pid) - cpu
                f["requests"] += n
                f["seconds"] += elapsed
                f["rps"].append(n / elapsed)
                f["latency"].append(latency)
    finally:
        for server in (app, bare):
            if server:
                server.stop()
        shutil.rmtree(home, ignore_errors=True)

    print(f"{args.connections} keep-alive connections (wrk, {args.wrk_threads} threads), "
          f"{args.rounds} rounds of {args.seconds:g} s each, {os.cpu_count()} CPUs")
    missed = False
    for name, (kb, threads) in idle.items():
        print(f"{name:<12} at rest {IDLE:g} s after start: {kb[0] / 1024:.1f} MB resident (anonymous "
              f"{kb[1] / 1024:.1f} MB, file-backed {kb[2] / 1024:.1f} MB), {threads} threads")
    app_kb, bare_kb = idle["application"][0][0], idle["bare server"][0][0]
    rss_met = app_kb <= IDLE_TARGET * bare_kb
    missed |= not rss_met
    print(f"resident at rest, application / bare: {app_kb / bare_kb:.2f}x  target <= {IDLE_TARGET:g}x: "
          f"{'met' if rss_met else 'MISSED'}")
    # us/req: the load's wall time over the requests answered (all connections together);
    # latency: wrk's mean time from sending one request to its answer, averaged over the rounds.
    print(f"{'':<20} {'requests/s':>11} {'min':>9} {'max':>9} {'us/req':>8} {'latency us':>11} {'cpu us/req':>11} "
          f"{'time vs /health':>16} {'latency vs':>11} {'cpu vs /health':>15}")
    health = figures["/health"]
    health_us = health["seconds"] * 1e6 / health["requests"]
    health_latency = sum(health["latency"]) / len(health["latency"])
    health_cpu = health["cpu"] * 1e6 / health["requests"]
    for name, *_ in cases:
        f = figures[name]
        us = f["seconds"] * 1e6 / f["requests"]
        latency = sum(f["latency"]) / len(f["latency"])
        cpu = f["cpu"] * 1e6 / f["requests"]
        line = (f"{name:<20} {f['requests'] / f['seconds']:>11.0f} {min(f['rps']):>9.0f} {max(f['rps']):>9.0f} "
                f"{us:>8.2f} {latency:>11.1f} {cpu:>11.2f} {us / health_us:>15.2f}x {latency / health_latency:>10.2f}x "
                f"{cpu / health_cpu:>14.2f}x")
        if name in ("/v1/status", "tools/call status"):
            met = us / health_us <= TARGET and cpu / health_cpu <= TARGET
            missed |= not met
            line += f"  target <= {TARGET}x: {'met' if met else 'MISSED'}"
        print(line)
    return 2 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
