#!/usr/bin/env python3
"""Explore queries through the running application's route, next to the sqlite3 shell.

Starts the built application headless with a HOME of its own, fills that HOME's scan.sqlite with
a session table (2.5 million rows by default, as a scan leaves it), then times each statement
through `POST /api/explore/sqlite`, through the query worker started directly (the same request
the application writes it, so route minus worker is the route's own time) and through
`sqlite3 -readonly -json` on the same file, the three interleaved round by round in turn so none
gets a warmer cache. With --load N it runs N busy loops at the same priority while it measures a
second time, as on a machine that is doing other work. A statement the route refuses (past the
memory or temporary-space bounds) is shown with the route's message. Target: the route within 1.5x the shell
for every statement.

Then two sets of cases, each answer beside the shell's: three and four queries sent at once while
another program holds the database's write lock, let go once every query has its worker (so they
run together), some that spill to temporary files and some that do not, with the scan status
among them; and a stored text of 17 MiB read by its length, a part of it, a LIKE and the table
browser's query. Target: every answer the shell's.

    bench/explore_route_bench.py [--build build/release] [--rows 2500000] [--rounds 5] [--load 0]
                                 [--only SUBSTRING ...] [--skip-timing]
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
import threading
import time
from pathlib import Path

from headless_app import HeadlessApp

# The count of temporary disk the application shares with its query workers (descriptor 3): the
# worker started directly is handed an empty one of its own.
LEDGER_FD = 3
LEDGER_BYTES = 128 * 8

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


def worker_names(pid):
    """The query workers the application has running."""
    found = 0
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            children = (task / "children").read_text().split()
        except OSError:
            continue
        for child in children:
            try:
                stat = Path(f"/proc/{child}/stat").read_text()
            except OSError:
                continue
            name, state = stat[stat.find("(") + 1:stat.rfind(")")], stat[stat.rfind(")") + 2:][:1]
            if name == "tarnquiver-expl" and state != "Z":
                found += 1
    return found


class App(HeadlessApp):
    def __init__(self, exe, home):
        super().__init__(exe, home)
        host, port = self.base_url.removeprefix("http://").rsplit(":", 1)
        self.address = (host, int(port))
        self.conn = http.client.HTTPConnection(host, int(port), timeout=600)

    def query(self, sql):
        status, elapsed, data = self.ask(self.conn, sql)
        if status != 200:
            raise Refused(data[:200].decode(errors="replace"))
        return elapsed, data

    def ask(self, conn, sql):
        """Status, seconds and body of one query (None: the scan status) on `conn`."""
        headers = {"Authorization": f"Bearer {self.token}", "Content-Type": "application/json"}
        start = time.perf_counter()
        if sql is None:
            conn.request("GET", "/api/explore/scan", headers=headers)
        else:
            conn.request("POST", "/api/explore/sqlite", json.dumps({"db": "scan", "sql": sql, "params": []}), headers)
        response = conn.getresponse()
        data = response.read()
        return response.status, time.perf_counter() - start, data


def worker(exe, db, sql):
    """The query worker alone, given what the application gives it by default."""
    request = f"5000 10000 {256 << 20} {2 << 30} {4 << 30} 0 0\n{len(sql.encode())}\n{sql}"
    start = time.perf_counter()
    done = subprocess.run([str(exe), str(db.parent), db.name, str(os.getpid())], input=request.encode(),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, pass_fds=(LEDGER_FD,), check=False)
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        raise Refused(done.stderr[:200].decode(errors="replace"))
    return elapsed


def shell(db, sql):
    return shell_answer(db, sql)[1]


def shell_answer(db, sql):
    start = time.perf_counter()
    done = subprocess.run(["sqlite3", "-readonly", "-json", str(db), sql], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, check=False)
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        raise SystemExit(f"sqlite3: {done.stderr[:300]!r}")
    # The shell writes nothing for no rows, and its own key order.
    return json.loads(done.stdout or b"[]"), elapsed


def shown(data, limit=90):
    text = data if isinstance(data, str) else json.dumps(data, separators=(",", ":"))
    return text if len(text) <= limit else f"{text[:limit]}... ({len(text)} bytes)"


SPILL = [
    ("DISTINCT of 300,000 sids", "SELECT count(*) AS n FROM (SELECT DISTINCT sid FROM session_scan LIMIT 300000)"),
    ("GROUP BY over 300,000 rows",
     "SELECT count(*) AS n FROM (SELECT sid, sum(tokens) FROM (SELECT * FROM session_scan LIMIT 300000) GROUP BY sid)"),
    ("DISTINCT count (every row)", "SELECT count(*) AS n FROM (SELECT DISTINCT sid FROM session_scan)"),
    ("GROUP BY sid (every row a group)",
     "SELECT count(*) AS n FROM (SELECT sid, sum(tokens) FROM session_scan GROUP BY sid)"),
]
PLAIN = [
    ("count(*)", "SELECT count(*) AS n FROM session_scan"),
    ("max(tokens)", "SELECT max(tokens) AS n FROM session_scan"),
    ("one repo's rows counted", "SELECT count(*) AS n FROM session_scan WHERE repo = 'repo-7'"),
    ("the scan status", None),
]
BATCHES = [
    ("three that do not spill", PLAIN[:3]),
    ("four that do not spill (one the scan status)", PLAIN),
    ("three that spill", SPILL[:3]),
    ("four that spill", SPILL),
    ("two that do not spill, then two that spill", PLAIN[:2] + SPILL[:2]),
]


def at_once(app, db, rows):
    """Each batch sent while another program holds the write lock, let go once every query of it has its worker."""
    print("\nat once (each answer against the shell's; seconds from the lock's release)")
    wrong = 0
    for label, asks in BATCHES:
        print(f"{label}:")
        lock = sqlite3.connect(db, isolation_level=None, timeout=60)
        lock.execute("BEGIN EXCLUSIVE")
        answers = [None] * len(asks)
        released = [0.0]

        def send(i, sql):
            conn = http.client.HTTPConnection(*app.address, timeout=600)
            status, _, data = app.ask(conn, sql)
            answers[i] = (status, time.perf_counter() - released[0], data)
            conn.close()

        threads = [threading.Thread(target=send, args=(i, sql)) for i, (_, sql) in enumerate(asks)]
        for thread in threads:
            thread.start()
        deadline = time.time() + 20
        while worker_names(app.proc.pid) < len(asks) and time.time() < deadline:
            time.sleep(0.005)
        running = worker_names(app.proc.pid)
        released[0] = time.perf_counter()
        lock.execute("COMMIT")
        lock.close()
        for thread in threads:
            thread.join()
        for (name, sql), (status, seconds, data) in zip(asks, answers):
            if sql is None:
                want = {"error": None, "running": False, "scannedSessions": rows, "stage": None}
                got = json.loads(data) if status == 200 else data.decode(errors="replace")
            else:
                want = shell_answer(db, sql)[0]
                got = json.loads(data) if status == 200 else data.decode(errors="replace")
            same = got == want
            wrong += not same
            print(f"  {name:<34} {status} {seconds:>7.2f} s  {shown(got, 70):<72} "
                  f"{'= shell' if same else 'DIFFERS from ' + shown(want, 60)}")
        if running < len(asks):
            print(f"  (only {running} of {len(asks)} workers were seen together before the lock was let go)")
    return wrong


def large_value(app, db):
    """A stored text of 17 MiB read through the route and by the shell."""
    big = 17 << 20
    with sqlite3.connect(db) as conn:
        conn.execute("DROP TABLE IF EXISTS notes")
        conn.execute("CREATE TABLE notes(id INTEGER, v TEXT)")
        conn.execute("INSERT INTO notes VALUES (1, printf('%.*c', ?, 'x')), (2, 'hello')", (big,))
    print(f"\na stored text of {big} bytes (17 MiB)")
    print(f"{'statement':<52} {'route':>6} {'route s':>8} {'shell s':>8}  answer")
    wrong = 0
    for sql in ["SELECT id, length(v) AS n FROM notes ORDER BY id",
                "SELECT id, substr(v, 1, 5) AS head FROM notes ORDER BY id",
                "SELECT id FROM notes WHERE v LIKE 'x%'",
                'SELECT * FROM "notes" LIMIT 10000']:
        status, seconds, data = app.ask(app.conn, sql)
        want, shell_seconds = shell_answer(db, sql)
        got = json.loads(data) if status == 200 else data.decode(errors="replace")
        same = got == want
        wrong += not same
        summary = shown(got, 60) if status != 200 or len(data) < 200 else \
            f"{len(got)} rows, values of {', '.join(str(len(str(v))) for row in got for v in row.values())} bytes"
        print(f"{sql:<52} {status:>6} {seconds:>8.3f} {shell_seconds:>8.3f}  {summary} "
              f"{'= shell' if same else '!= shell'}")
    return wrong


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
    parser.add_argument("--skip-timing", action="store_true", help="only the cases at once and the large value")
    args = parser.parse_args()
    ledger = os.memfd_create("tq-explore-temp")
    os.ftruncate(ledger, LEDGER_BYTES)
    if ledger != LEDGER_FD:
        raise SystemExit(f"descriptor {LEDGER_FD} is taken: the worker started directly could not be handed its count")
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
            wrong = at_once(app, db, args.rows) + large_value(app, db)
            print(f"\n{wrong} answers differ from the shell's (target 0)")
            if args.skip_timing:
                return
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
