#!/usr/bin/env python3
"""Explore queries through the running application's route, next to the sqlite3 shell.

Starts the built application headless with a HOME of its own, fills that HOME's scan.sqlite with
a session table (2.5 million rows by default, as a scan leaves it), then times each statement
through `POST /api/explore/sqlite`, through the query worker started directly (the same request
the application writes it, so route minus worker is the route's own time) and through
`sqlite3 -readonly -json` on the same file, the three interleaved round by round in turn so none
gets a warmer cache. With --load N it runs N busy loops at the same priority while it measures a
second time, as on a machine that is doing other work. A statement the route refuses (one past
the 30 s deadline) is shown with the route's message. Target: the route within 1.5x the shell
for every statement.

    bench/explore_route_bench.py [--build build/release] [--rows 2500000] [--rounds 5] [--load 0]
                                 [--only SUBSTRING ...]
"""

import argparse
import http.client
import json
import multiprocessing
import os
import shutil
import signal
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from headless_app import HeadlessApp

QUERIES = [
    ("GROUP BY repo (500 groups)",
     "SELECT repo, count(*) AS n, sum(tokens) AS t FROM session_scan GROUP BY repo ORDER BY n DESC, repo LIMIT 3"),
    ("GROUP BY sid (every row a group)",
     "SELECT count(*) AS n FROM (SELECT sid, sum(tokens) FROM session_scan GROUP BY sid)"),
    ("ORDER BY tokens, whole rows", "SELECT * FROM session_scan ORDER BY tokens DESC, sid LIMIT 5"),
    ("DISTINCT count", "SELECT count(*) AS n FROM (SELECT DISTINCT sid FROM session_scan)"),
    ("count(*)", "SELECT count(*) AS n FROM session_scan"),
    ("one repo's rows (sub-second)", "SELECT sid, tokens FROM session_scan WHERE repo = 'repo-7' LIMIT 200"),
    ("first 1000 rows (sub-second)", "SELECT * FROM session_scan LIMIT 1000"),
    ("max(tokens)", "SELECT max(tokens) AS m FROM session_scan"),
    # Next to no work in SQLite: what is left is the cost of a query's road.
    ("SELECT 1 (the road alone)", "SELECT 1 AS one"),
]


class Refused(Exception):
    pass


def make_sessions(path, rows):
    db = sqlite3.connect(path)
    db.executescript("PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF;")
    db.execute("CREATE TABLE session_scan(sid TEXT, repo TEXT, started_at TEXT, turns INTEGER, tokens INTEGER, "
               "summary TEXT)")
    db.execute(f"WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < {rows}) "
               "INSERT INTO session_scan SELECT lower(hex(randomblob(16))), 'repo-' || (i % 500), "
               "datetime(1700000000 + i * 37, 'unixepoch'), i % 97, (i * 7919) % 200000, "
               "'session ' || i || ' worked on the parser and the tests of repo-' || (i % 500) FROM c")
    db.commit()
    db.close()


def busy():
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    while True:
        pass


class App(HeadlessApp):
    def __init__(self, exe, home):
        super().__init__(exe, home)
        host, port = self.base_url.removeprefix("http://").rsplit(":", 1)
        self.conn = http.client.HTTPConnection(host, int(port), timeout=600)

    def query(self, sql):
        body = json.dumps({"db": "scan", "sql": sql, "params": []})
        start = time.perf_counter()
        self.conn.request("POST", "/api/explore/sqlite", body,
                          {"Authorization": f"Bearer {self.token}", "Content-Type": "application/json"})
        response = self.conn.getresponse()
        data = response.read()
        elapsed = time.perf_counter() - start
        if response.status != 200:
            raise Refused(data[:200].decode(errors="replace"))
        return elapsed, data


def worker(exe, db, sql):
    """The query worker alone, given what the application gives it by default."""
    request = f"5000 30000 10000 {256 << 20} {2 << 30} {2 << 30} {4 << 30} 0\n{len(sql.encode())}\n{sql}"
    start = time.perf_counter()
    done = subprocess.run([str(exe), str(db.parent), db.name, str(os.getpid())], input=request.encode(),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        raise Refused(done.stderr[:200].decode(errors="replace"))
    return elapsed


def shell(db, sql):
    start = time.perf_counter()
    done = subprocess.run(["sqlite3", "-readonly", "-json", str(db), sql], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, check=False)
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        raise SystemExit(f"sqlite3: {done.stderr[:300]!r}")
    return elapsed


def measure(app, worker_exe, db, rounds, label, queries):
    print(f"\n{label}")
    print(f"{'statement':<36} {'route s':>8} {'worker s':>9} {'shell s':>8} {'route/shell':>12} "
          f"{'worker/shell':>13}  target")
    worst = 0.0
    for name, sql in queries:
        runs = {"route": lambda: app.query(sql)[0], "worker": lambda: worker(worker_exe, db, sql),
                "shell": lambda: shell(db, sql)}
        times = {key: [] for key in runs}
        key = ""
        try:
            for key, run in runs.items():  # each reads the file once before timing
                run()
            order = list(runs)
            for i in range(rounds):
                for key in order[i % 3:] + order[:i % 3]:
                    times[key].append(runs[key]())
        except Refused as refused:
            print(f"{name:<36} refused by the {key}: {str(refused).strip()}", flush=True)
            continue
        r, w, s = (statistics.median(times[key]) for key in ("route", "worker", "shell"))
        worst = max(worst, r / s)
        print(f"{name:<36} {r:>8.3f} {w:>9.3f} {s:>8.3f} {r / s:>12.2f} {w / s:>13.2f}  <=1.5", flush=True)
    return worst


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/release")
    parser.add_argument("--rows", type=int, default=2500000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--load", type=int, default=0, help="busy loops while measuring a second time")
    parser.add_argument("--only", nargs="*", default=[], help="statements whose label holds one of these")
    args = parser.parse_args()
    queries = [q for q in QUERIES if not args.only or any(part in q[0] for part in args.only)]
    exe = Path(args.build) / "tarnquiver-desktop"
    if not exe.exists():
        exe = Path(args.build) / "tarnquiver-desktop"
    worker_exe = exe.parent / "tarnquiver-explore-query"
    if not exe.exists() or not worker_exe.exists() or not shutil.which("sqlite3"):
        raise SystemExit("needs the built application, its query worker and the sqlite3 shell")
    with tempfile.TemporaryDirectory(prefix="tq-explore-route-") as tmp:
        home = Path(tmp) / "home"
        explore = home / ".tarnquiver" / "explore"
        explore.mkdir(parents=True)
        db = explore / "scan.sqlite"
        start = time.perf_counter()
        make_sessions(db, args.rows)
        print(f"built {args.rows} sessions in {time.perf_counter() - start:.1f} s "
              f"({db.stat().st_size / 2**20:.0f} MiB)", file=sys.stderr)
        app = App(exe.resolve(), home)
        try:
            worst = measure(app, worker_exe, db, args.rounds, "quiet", queries)
            if args.load:
                loops = [multiprocessing.Process(target=busy, daemon=True) for _ in range(args.load)]
                for loop in loops:
                    loop.start()
                try:
                    worst = max(worst, measure(app, worker_exe, db, args.rounds, f"loaded ({args.load} busy loops)",
                                              queries))
                finally:
                    for loop in loops:
                        loop.terminate()
                        loop.join()
        finally:
            app.stop()
    print(f"\nworst ratio {worst:.2f} (target <=1.5)")


if __name__ == "__main__":
    main()
