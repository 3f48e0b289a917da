#!/usr/bin/env python3
"""What a conversation runtime's odd answers cost the running application: peaks, what is stored,
listed and logged, the replay, a reader left behind and a cancel no answer follows.

    bench/turn_stream_bench.py --build build/debug [--only orphans,replay,long,reasoning,interim,behind]

Starts the application headless with a home of its own (one start per case), a slot served by the
stand-in model server, the scripted command-line tool (tests/fakes/runtime-cli) reporting the
scripted conversation runtime (tests/fakes/conversation_runtime.mjs) ready, and sends turns over
/v1/conversations/{id}/turns. The application's resident memory is sampled every 10 ms from /proc.

  orphans    500,000 tool calls left without results (ids of 120 bytes, about 250 MB): peak, the stored
             chat_runs.error, the log's growth, GET /api/chat/runs?limit=5, the stream's last line
  replay     300,000 envelopes (about 84 MB) streamed and stored, then GET /v1/runs/{id}/events
  long       twelve deltas of 15.5 MiB, twice: peak and what stays resident after each turn
  reasoning  the same as reasoning text, once
  interim    a run answered only with "100 Continue" heads: the cancel, whether it reaches the
             runtime, and when the session takes a turn again
  behind     a reader that reads nothing while 300,000 envelopes stream: what it is sent
"""

import argparse
import http.client
import json
import os
import shutil
import socket
import sqlite3
import subprocess
import tempfile
import threading
import time
import urllib.error
import urllib.request
from pathlib import Path

from headless_app import HeadlessApp

ROOT = Path(__file__).resolve().parent.parent
FAKES = ROOT / "tests" / "fakes"
RUNTIME_TOKEN = "7" * 64


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_mib(pid, field="VmRSS"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    return 0.0


class Sampler:
    """The largest resident size of a process while it runs."""

    def __init__(self, pid):
        self.pid, self.peak, self.done = pid, 0.0, False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.done:
            try:
                self.peak = max(self.peak, rss_mib(self.pid))
            except OSError:
                return
            time.sleep(0.01)

    def stop(self):
        self.done = True
        self.thread.join()
        return self.peak


class Setup:
    def __init__(self, exe, home, extra_env=None):
        node = shutil.which("node")
        self.home = home
        bin_dir = home / "bin"
        bin_dir.mkdir()
        # The scripted runtime and the tool that reports it ready.
        self.runtime = subprocess.Popen([node, str(FAKES / "conversation_runtime.mjs"), "--token", RUNTIME_TOKEN],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.runtime_url = f"http://127.0.0.1:{json.loads(self.runtime.stdout.readline())['port']}"
        (home / "runtime-token").write_text(RUNTIME_TOKEN + "\n")
        status = {"installed": True, "running": True, "healthy": True, "runtime_version": "0.3.44",
                  "event_schema": "tarnquiver-conversation-runtime-event-v1", "detail": "runtime is running",
                  "base_url": self.runtime_url, "token_path": str(home / "runtime-token"),
                  "tool_token_path": str(home / "tool-token")}
        answer = {"out": json.dumps(status), "adopt_tool_token": str(home / "tool-token")}
        # The stand-in model server serves the slot, as the model runtime's own server.
        model = home / ".tarnquiver" / "models" / "stand-in-4bit"
        model.mkdir(parents=True)
        (model / "config.json").write_text("{}")
        (model / "fake-server.json").write_text("{}")
        launcher = bin_dir / "model_server.mjs"
        launcher.write_text(f"#!{node}\n" + (FAKES / "model_server.mjs").read_text().split("\n", 1)[1])
        launcher.chmod(0o755)
        models = {"healthy": True, "runtime_version": "stand-in", "server_binary": str(launcher),
                  "detail": "the stand-in model server"}
        script = home / "cli-script.json"
        script.write_text(json.dumps({"runtime status --json": answer, "runtime start --json": answer,
                                      "models runtime status --json": {"out": json.dumps(models)}}))
        env = {"HOME": str(home), "PATH": f"{Path(node).parent}:/usr/bin:/bin",
               "TARNQUIVER_BIN": str(FAKES / "runtime-cli"), "FAKE_RUNTIME_CLI_SCRIPT": str(script),
               "TARNQUIVER_SERVER_PORT": str(free_port()), "TARNQUIVER_MLX_VLM_SERVER": str(launcher),
               "TARNQUIVER_TEST_MEMORY_GB": "64", "TARNQUIVER_TEST_FIRST_SLOT_PORT": str(free_port())}
        env.update(extra_env or {})
        self.log = home / "app.log"
        self.app = HeadlessApp(exe, home, env=env, log=self.log)
        self.pid = self.app.proc.pid
        self.slot = self.warm("stand-in-4bit")

    def call(self, method, path, body=None, timeout=600):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.app.base_url + path, data=data, method=method,
                                     headers={"Authorization": f"Bearer {self.app.token}",
                                              "Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return r.status, r.read(), dict(r.headers)
        except urllib.error.HTTPError as e:
            return e.code, e.read(), dict(e.headers)

    def warm(self, model):
        _, text, _ = self.call("POST", "/api/residency/slots", {})
        slot = json.loads(text)["slot_id"]
        self.call("POST", "/api/residency/assign", {"slot_id": slot, "model_id": model})
        self.call("POST", "/api/residency/warm", {"slot_id": slot})
        for _ in range(600):
            _, text, _ = self.call("GET", "/api/residency")
            if any(s["id"] == slot and s["state"] == "running" for s in json.loads(text)["slots"]):
                return slot
            time.sleep(0.1)
        raise SystemExit("the slot never ran")

    def scenario(self, **config):
        req = urllib.request.Request(self.runtime_url + "/__config", data=json.dumps(config).encode(), method="PUT")
        urllib.request.urlopen(req).read()

    def runtime_requests(self):
        return json.loads(urllib.request.urlopen(self.runtime_url + "/__requests").read())

    def turn(self, session, text="hello", run_id=None):
        body = {"slotId": self.slot, "text": text}
        if run_id:
            body["runId"] = run_id
        status, answer, headers = self.call("POST", f"/v1/conversations/{session}/turns", body)
        return status, answer, headers

    def stop(self):
        self.app.stop()
        self.runtime.stdin.close()
        self.runtime.wait(10)


def last_line(body):
    lines = [l for l in body.split(b"\n") if l.strip()]
    return json.loads(lines[-1]) if lines else None


def case_orphans(s):
    s.scenario(scenario="orphans", fake_envelopes=500_000, fake_id_bytes=120)
    log_before = s.log.stat().st_size
    sampler = Sampler(s.pid)
    started = time.perf_counter()
    status, body, headers = s.turn("orphans")
    took = time.perf_counter() - started
    peak = sampler.stop()
    last = last_line(body)
    db = sqlite3.connect(next(s.home.glob(".local/share/*/tarnquiver.db")))
    error = db.execute("SELECT length(CAST(error AS BLOB)) FROM chat_runs WHERE run_id=?",
                       (headers.get("x-tarnquiver-run-id"),)).fetchone()
    _, listed, _ = s.call("GET", "/api/chat/runs?limit=5")
    print(f"orphans: stream {len(body):,} bytes in {took:.1f} s, peak {peak:.0f} MiB; "
          f"last line: {last['event'] if last else None} {json.dumps(last['data'])[:300] if last else ''}")
    print(f"  chat_runs.error {error[0] if error else None} bytes, log grew {s.log.stat().st_size - log_before:,} "
          f"bytes, /api/chat/runs?limit=5 answered {len(listed):,} bytes")


def case_replay(s):
    s.scenario(scenario="flood", fake_envelopes=300_000, fake_text="y" * 8)
    status, body, headers = s.turn("replay")
    run_id = headers.get("x-tarnquiver-run-id")
    print(f"replay: the turn streamed {len(body):,} bytes ({status})")
    sampler = Sampler(s.pid)
    started = time.perf_counter()
    status, replayed, _ = s.call("GET", f"/v1/runs/{run_id}/events")
    took = time.perf_counter() - started
    peak = sampler.stop()
    same = replayed == body
    print(f"  GET /v1/runs/{{id}}/events: {status}, {len(replayed):,} bytes in {took:.1f} s, same as the stream: "
          f"{same}, peak {peak:.0f} MiB" + ("" if status == 200 else f": {replayed[:200]!r}"))


def case_long(s, reasoning=False):
    s.scenario(scenario="long_lines", fake_lines=12, fake_line_bytes=int(15.5 * (1 << 20)), fake_reasoning=reasoning)
    for attempt in (1, 2) if not reasoning else (1,):
        before = rss_mib(s.pid)
        sampler = Sampler(s.pid)
        status, body, _ = s.turn(f"long-{reasoning}-{attempt}")
        peak = sampler.stop()
        time.sleep(2)
        after = rss_mib(s.pid)
        kind = "reasoning" if reasoning else "visible"
        print(f"{kind} lines, turn {attempt}: {status}, {len(body):,} bytes; application {before:.0f} -> peak "
              f"{peak:.0f} MiB, {after:.0f} MiB resident 2 s after")


def case_interim(s):
    s.scenario(scenario="interim_forever")
    conn = http.client.HTTPConnection("127.0.0.1", int(s.app.base_url.rsplit(":", 1)[1]), timeout=600)
    body = json.dumps({"slotId": s.slot, "text": "hello", "runId": "interim-run-1"})
    conn.request("POST", "/v1/conversations/interim/turns", body=body,
                 headers={"Authorization": f"Bearer {s.app.token}", "Content-Type": "application/json"})
    answer = conn.getresponse()
    time.sleep(1.5)
    status, text, _ = s.call("POST", "/v1/runs/interim-run-1/cancel")
    cancelled = time.perf_counter()
    s.scenario(scenario="ok")  # the next turn, once the session takes one, ends at once
    print(f"interim: cancel answered {status} {text.decode()[:120]}")
    free_after = None
    for _ in range(600):
        st, txt, _ = s.call("POST", "/v1/conversations/interim/turns", {"slotId": s.slot, "text": "again"}, timeout=5)
        if st != 409:
            free_after = time.perf_counter() - cancelled
            break
        time.sleep(0.1)
    deletes = [r for r in s.runtime_requests() if r["method"] == "DELETE"]
    conn.sock.settimeout(10)
    try:
        ending = f"the stream ended with: {answer.read().decode()[-300:]!r}"
    except (TimeoutError, socket.timeout):
        ending = "the stream had not ended"
    print(f"  the runtime got {len(deletes)} DELETE; the session took a turn again "
          f"{'after %.1f s' % free_after if free_after is not None else 'never within 60 s'}; {ending}")


def case_behind(s):
    s.scenario(scenario="flood", fake_envelopes=300_000, fake_text="y" * 60)
    sock = socket.create_connection(("127.0.0.1", int(s.app.base_url.rsplit(":", 1)[1])))
    body = json.dumps({"slotId": s.slot, "text": "hello"})
    sock.sendall((f"POST /v1/conversations/behind/turns HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                  f"Authorization: Bearer {s.app.token}\r\nContent-Type: application/json\r\n"
                  f"Content-Length: {len(body)}\r\n\r\n{body}").encode())
    time.sleep(20)  # reads nothing meanwhile
    got = b""
    while True:
        piece = sock.recv(1 << 20)
        if not piece:
            break
        got += piece
    ended_normally = got.endswith(b"0\r\n\r\n")
    body = dechunk(got[got.find(b"\r\n\r\n") + 4:])
    lines = body.split(b"\n")
    whole = [l for l in lines[:-1] if l.strip()]
    last = json.loads(whole[-1]) if whole else None
    print(f"behind: read {len(got):,} bytes after 20 s ({len(whole):,} whole lines); body ended normally: "
          f"{ended_normally}; last whole line: "
          f"{last['data'] if last and last['event'] == 'error' else (last['event'] if last else None)}")


def dechunk(data):
    """The body of a chunked answer, as far as it came whole."""
    out, at = b"", 0
    while True:
        end = data.find(b"\r\n", at)
        if end < 0:
            return out
        size = int(data[at:end].split(b";")[0] or b"0", 16)
        if size == 0 or end + 2 + size > len(data):
            return out + data[end + 2:end + 2 + size]
        out += data[end + 2:end + 2 + size]
        at = end + 2 + size + 2


CASES = {"orphans": case_orphans, "replay": case_replay, "long": case_long,
         "reasoning": lambda s: case_long(s, True), "interim": case_interim, "behind": case_behind}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/debug")
    parser.add_argument("--only", default=",".join(CASES))
    parser.add_argument("--env", action="append", default=[], help="NAME=VALUE for the application")
    args = parser.parse_args()
    extra = dict(e.split("=", 1) for e in args.env)
    exe = (Path(args.build) if Path(args.build).is_absolute() else ROOT / args.build) / "tarnquiver-desktop"
    for name in args.only.split(","):
        home = Path(tempfile.mkdtemp(prefix=f"tq-stream-{name}-"))
        setup = None
        try:
            setup = Setup(exe.resolve(), home, extra)
            CASES[name](setup)
        finally:
            if setup:
                setup.stop()
            shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
