#!/usr/bin/env python3
"""A flood of conversation turns on a slot whose model accepts and never answers, through the
running application with the real command-line tool and conversation runtime.

    bench/turn_flood.py --build build/debug [--turns 300]

Starts the application headless with a home of its own, warms two slots served by the stand-in
model server (tests/fakes/model_server.mjs): one that never answers a prompt holding "hold on",
one that answers. Then sends the turns, a third each over /v1/conversations/{id}/turns,
/api/chat/completion and the MCP tool chat_completion, all on the hung slot, each on a
connection of its own that stays open: the slot's places reach the model and the rest wait their
turn. Prints the application's threads, descriptors and memory before, during and after, each
unrelated call's answer and time while the flood waits (the run list, the classifier listing, the
status, a burst on the working slot), then lets waiting callers and running ones hang up (their
entries and runs go with them) and cancels the held /v1 turns.
"""

import argparse
import asyncio
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

from headless_app import HeadlessApp

ROOT = Path(__file__).resolve().parent.parent


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def figures(pid):
    threads, rss = 0, 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                threads = int(line.split()[1])
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1]) / 1024
    return threads, len(os.listdir(f"/proc/{pid}/fd")), rss


def show(what, f):
    print(f"{what}: {f[0]} threads, {f[1]} descriptors, {f[2]:.1f} MB")


class App(HeadlessApp):
    def __init__(self, exe, home, env):
        super().__init__(exe, home, env=env, log=home / "app.log")
        self.home = home
        self.base = self.base_url
        self.port = int(self.base.rsplit(":", 1)[1])

    def call(self, method, path, body=None, timeout=120):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Authorization": f"Bearer {self.token}",
                                              "Content-Type": "application/json"})
        start = time.perf_counter()
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                status, text = r.status, r.read().decode("utf-8", "replace")
        except urllib.error.HTTPError as e:
            status, text = e.code, e.read().decode("utf-8", "replace")
        return status, text, time.perf_counter() - start

    def raw(self, method, path, body):
        text = json.dumps(body)
        return (f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {self.token}\r\n"
                f"Content-Type: application/json\r\nContent-Length: {len(text.encode())}\r\n\r\n{text}").encode()

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        # The runtime outlives the application that started it; stop the one this run started.
        try:
            state = json.loads((self.home / ".tarnquiver/runtime/conversation/runtime.json").read_text())
            os.kill(int(state["pid"]), 15)
        except (OSError, ValueError, KeyError):
            pass


async def flood(app, slot, n):
    """Opens n connections, each with one turn; returns the connections and their run ids."""
    conns = []
    for i in range(n):
        run_id, session, prompt = f"flood-{i}", f"flood-session-{i}", f"hold on {i} "
        if i % 3 == 0:
            req = app.raw("POST", f"/v1/conversations/{session}/turns",
                          {"slotId": slot, "text": prompt, "runId": run_id})
        elif i % 3 == 1:
            req = app.raw("POST", "/api/chat/completion",
                          {"slot_id": slot, "prompt": prompt, "session_id": session, "capture_run_id": run_id})
        else:
            req = app.raw("POST", "/mcp", {"jsonrpc": "2.0", "id": i, "method": "tools/call",
                                           "params": {"name": "chat_completion",
                                                      "arguments": {"slot_id": slot, "prompt": prompt,
                                                                    "session_id": session,
                                                                    "capture_run_id": run_id}}})
        reader, writer = await asyncio.open_connection("127.0.0.1", app.port)
        writer.write(req)
        await writer.drain()
        conns.append((run_id, reader, writer))
    return conns


async def read_now(reader, wait=0.05):
    got = b""
    try:
        while True:
            piece = await asyncio.wait_for(reader.read(65536), wait)
            if not piece:
                break
            got += piece
    except asyncio.TimeoutError:
        pass
    return got.decode("utf-8", "replace")


async def exchange(port, request):
    """One request on a connection of its own; its whole answer (the connection is closed after)."""
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    writer.write(request.replace(b"Host: 127.0.0.1\r\n", b"Host: 127.0.0.1\r\nConnection: close\r\n", 1))
    await writer.drain()
    answer = await reader.read()
    writer.close()
    return answer.decode("utf-8", "replace")


def warm(app, models):
    ids = []
    for model in models:
        _, text, _ = app.call("POST", "/api/residency/slots", {})
        slot = json.loads(text)["slot_id"]
        app.call("POST", "/api/residency/assign", {"slot_id": slot, "model_id": model})
        app.call("POST", "/api/residency/warm", {"slot_id": slot})
        ids.append(slot)
    for _ in range(600):
        _, text, _ = app.call("GET", "/api/residency")
        states = {s["id"]: s["state"] for s in json.loads(text)["slots"]}
        if all(states.get(i) == "running" for i in ids):
            return ids
        time.sleep(0.1)
    raise SystemExit(f"the slots never ran: {states}")


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/debug")
    parser.add_argument("--turns", type=int, default=300)
    parser.add_argument("--honest", type=int, default=200,
                        help="meanwhile this many turns at once on the working slot, each of which must be served")
    parser.add_argument("--places", type=int, default=8, help="the turns one slot runs at once")
    args = parser.parse_args()
    exe = (ROOT / args.build / "tarnquiver-desktop").resolve()
    node = shutil.which("node")
    home = Path(tempfile.mkdtemp(prefix="tq-flood-"))
    try:
        record = home / "hung.requests.jsonl"
        for model, config in (("hung-4bit", {"stall_on": "hold on", "record": str(record)}), ("live-4bit", {})):
            d = home / ".tarnquiver" / "models" / model
            d.mkdir(parents=True)
            (d / "config.json").write_text("{}")
            (d / "fake-server.json").write_text(json.dumps(config))
        source = (ROOT / "tests/fakes/model_server.mjs").read_text()
        launcher = home / "bin" / "model_server.mjs"
        launcher.parent.mkdir()
        launcher.write_text(f"#!{node}\n" + source.split("\n", 1)[1])
        launcher.chmod(0o755)
        # The real tool, but for the model runtime's status: the stand-in model server is the
        # runtime here, on any platform.
        tool = home / "bin" / "tarnquiver"
        status = json.dumps({"healthy": True, "runtime_version": "stand-in", "server_binary": str(launcher),
                             "detail": "the stand-in model server"})
        tool.write_text("#!/bin/sh\n"
                        f"if [ \"$*\" = \"models runtime status --json\" ]; then echo '{status}'; exit 0; fi\n"
                        f"exec {node} {ROOT / 'resources/tarnquiver-cli/bundle/tarnquiver.js'} \"$@\"\n")
        tool.chmod(0o755)
        env = {"HOME": str(home), "PATH": f"{Path(node).parent}:/usr/bin:/bin", "TARNQUIVER_BIN": str(tool),
               "TARNQUIVER_SERVER_PORT": str(free_port()), "TARNQUIVER_MLX_VLM_SERVER": str(launcher),
               "TARNQUIVER_TEST_MEMORY_GB": "64", "TARNQUIVER_TEST_FIRST_SLOT_PORT": str(free_port())}
        app = App(exe, home, env)
        try:
            hung, live = warm(app, ["hung-4bit", "live-4bit"])
            status, text, took = app.call("POST", "/api/chat/completion", {"slot_id": live, "prompt": "hello"})
            print(f"first turn on the working slot (starts the runtime): {status} in {took:.3f} s")
            time.sleep(1)
            before = figures(app.proc.pid)
            show("before", before)

            def held_now():
                held = []
                if record.exists():
                    for line in record.read_text().splitlines():
                        found = re.search(r"hold on (\d+)", line)
                        if found:
                            held.append(int(found.group(1)))
                return held

            started = time.perf_counter()
            conns = await flood(app, hung, args.turns)
            print(f"{args.turns} turns sent in {time.perf_counter() - started:.3f} s")
            for _ in range(600):
                if len(held_now()) >= min(args.places, args.turns):
                    break
                await asyncio.sleep(0.1)
            await asyncio.sleep(1)
            answers = [await read_now(r) for _, r, _ in conns]
            answered = [i for i, a in enumerate(answers) if a]
            first_held = held_now()
            during = figures(app.proc.pid)
            print(f"the model holds {len(first_held)} turns; {len(answered)} callers answered while they wait "
                  f"{answers[answered[0]].splitlines()[-1] if answered else ''}")
            show(f"during (the flood's {args.turns} client connections are the flood's own)", during)
            for name, method, path, body in (
                    ("GET /v1/classifiers", "GET", "/v1/classifiers", None),
                    ("GET /api/chat/runs", "GET", "/api/chat/runs", None),
                    ("GET /v1/status", "GET", "/v1/status", None),
                    ("a turn on the working slot", "POST", "/api/chat/completion",
                     {"slot_id": live, "prompt": "hello"})):
                status, text, took = app.call(method, path, body)
                print(f"  {name}: {status} in {took:.3f} s: {text[:100]}")
            if args.honest:
                started = time.perf_counter()
                burst = [app.raw("POST", "/api/chat/completion",
                                 {"slot_id": live, "prompt": f"hello {i}", "session_id": f"honest-{i}"})
                         for i in range(args.honest)]
                answers = await asyncio.gather(*(exchange(app.port, req) for req in burst))
                served = sum(a.startswith("HTTP/1.1 200") and '"status":"ok"' in a for a in answers)
                other = next((a for a in answers if not a.startswith("HTTP/1.1 200")), "")
                print(f"{args.honest} honest turns at once on the working slot: {served} served in "
                      f"{time.perf_counter() - started:.3f} s {other[:200]}")
            # Threads the burst's short disk work woke stay idle in the pool for its 30 s idle
            # limit; past it, only what the held turns really hold is left.
            await asyncio.sleep(31)
            show("with the turns held 31 s on", figures(app.proc.pid))

            # Waiting callers hang up: they leave the line, and none reaches the model.
            leaving = [i for i in range(args.turns - 1, -1, -1) if i not in first_held][:100]
            for i in leaving:
                conns[i][2].close()
            await asyncio.sleep(3)
            print(f"{len(leaving)} waiting callers hung up: the model holds {len(held_now())} turns")
            show("after they left", figures(app.proc.pid))
            # Running completions whose callers hang up: their runs are cancelled, and the next in
            # line reach the model.
            running_gone = [i for i in first_held if i % 3 != 0]
            started = time.perf_counter()
            for i in running_gone:
                conns[i][2].close()
            for _ in range(300):
                if len(held_now()) >= len(first_held) + len(running_gone):
                    break
                await asyncio.sleep(0.1)
            print(f"{len(running_gone)} running completions whose callers hung up: the model holds "
                  f"{len(held_now())} turns after {time.perf_counter() - started:.3f} s")
            for i in [i for i in first_held if i % 3 == 0][:3]:
                status, text, took = app.call("POST", f"/v1/runs/{conns[i][0]}/cancel", {})
                print(f"  POST /v1/runs/{conns[i][0]}/cancel: {status} in {took:.3f} s: {text}")
            # Every caller goes; the /v1 turns the model still holds are cancelled.
            for _, _, writer in conns:
                writer.close()
            for _ in range(60):
                for i in held_now():
                    if i % 3 == 0:
                        app.call("POST", f"/v1/runs/{conns[i][0]}/cancel", {})
                await asyncio.sleep(0.5)
                status, text, _ = app.call("GET", "/api/chat/runs")
            await asyncio.sleep(2)
            print(f"the model saw {len(held_now())} of the {args.turns} turns")
            show("after", figures(app.proc.pid))
        finally:
            app.stop()
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
