#!/usr/bin/env python3
"""Bursts at the places where callers wait, through the running application with stand-ins.

    bench/place_trials.py --build build/debug listings|cools|readiness

listings   300 listings of the classifier registry at once while the tool holds them, then 30,000
           callers that connect, ask for a listing and hang up while every place is held.
cools      200 POST /v1/residency/cool at once while the trace tool's status takes 20 s and its
           state is not cached, and the run list meanwhile.
readiness  150 completions on each of two working slots at once beside a readiness check of 3 s.

Each prints the application's threads, descriptors and memory before, during and after, and how
the burst and the honest calls beside it were answered, and how long they took.
"""

import argparse
import asyncio
import json
import shutil
import sys
import tempfile
import time
from pathlib import Path

from turn_flood import App, exchange, figures, free_port, show, warm

ROOT = Path(__file__).resolve().parent.parent


async def answers_of(app, requests):
    return await asyncio.gather(*(exchange(app.port, r) for r in requests))


def tool_script(home, body):
    """A stand-in command-line tool: `body` is shell run before the real tool for the rest."""
    node = shutil.which("node")
    tool = home / "bin" / "tarnquiver"
    tool.parent.mkdir(exist_ok=True)
    tool.write_text("#!/bin/sh\n" + body +
                    f"exec {node} {ROOT / 'resources/tarnquiver-cli/bundle/tarnquiver.js'} \"$@\"\n")
    tool.chmod(0o755)
    return tool


def base_env(home, tool):
    node = shutil.which("node")
    return {"HOME": str(home), "PATH": f"{home / 'bin'}:{Path(node).parent}:/usr/bin:/bin",
            "TARNQUIVER_BIN": str(tool), "TARNQUIVER_SERVER_PORT": str(free_port())}


async def listings(exe, home):
    hold = home / "hold"
    hold.write_text("")
    tool = tool_script(home, 'if [ "$1 $2" = "capture-import list-classification-runs" ]; then\n'
                             f'  while [ -e {hold} ]; do sleep 0.05; done; echo "[]"; exit 0\nfi\n')
    app = App(exe, home, base_env(home, tool))
    try:
        show("before", figures(app.proc.pid))
        request = app.raw("GET", "/v1/classifiers", None).replace(b"Content-Length: 4", b"Content-Length: 0")
        request = request[:request.index(b"\r\n\r\n") + 4]
        started = time.perf_counter()
        burst = asyncio.ensure_future(answers_of(app, [request] * 300))
        await asyncio.sleep(3)
        show("300 listings waiting 3 s on", figures(app.proc.pid))
        status, text, took = app.call("GET", "/api/chat/runs")
        print(f"  GET /api/chat/runs meanwhile: {status} in {took:.3f} s")
        hold.unlink()
        answers = await burst
        ok = sum(a.startswith("HTTP/1.1 200") for a in answers)
        other = next((a for a in answers if not a.startswith("HTTP/1.1 200")), "")
        print(f"300 listings: {ok} answered 200 in {time.perf_counter() - started:.3f} s {other[:200]}")
        show("after", figures(app.proc.pid))

        # Every place held, then callers that ask and hang up at once.
        hold.write_text("")
        held = asyncio.ensure_future(answers_of(app, [request] * 4))
        await asyncio.sleep(2)
        before = figures(app.proc.pid)
        show("4 listings held", before)
        started = time.perf_counter()
        for batch in range(300):
            conns = [await asyncio.open_connection("127.0.0.1", app.port) for _ in range(100)]
            for _, writer in conns:
                writer.write(request)
            for _, writer in conns:
                await writer.drain()
                writer.close()
            if batch % 100 == 99:
                show(f"  after {(batch + 1) * 100} connect-and-leave listings", figures(app.proc.pid))
        await asyncio.sleep(3)
        print(f"30,000 connect-and-leave listings in {time.perf_counter() - started:.1f} s")
        show("3 s later", figures(app.proc.pid))
        hold.unlink()
        answers = await held
        print(f"the 4 held listings: {sum(a.startswith('HTTP/1.1 200') for a in answers)} answered 200")
        status, text, took = app.call("GET", "/v1/classifiers")
        print(f"  a listing afterwards: {status} in {took:.3f} s")
    finally:
        app.stop()


async def cools(exe, home):
    gate = home / "status-gate"
    node = shutil.which("node")
    scarvane = home / "bin" / "scarvane"
    scarvane.parent.mkdir(exist_ok=True)
    scarvane.write_text(f"#!{node}\n" + (ROOT / "tests/fakes/scarvane").read_text().split("\n", 1)[1])
    scarvane.chmod(0o755)
    tool = tool_script(home, "")
    env = base_env(home, tool)
    env["FAKE_SCARVANE_STATUS_GATE"] = str(gate)
    app = App(exe, home, env)
    try:
        _, text, _ = app.call("POST", "/v1/residency/slots", {})
        slot = json.loads(text)["slot_id"]
        time.sleep(1)
        show("before", figures(app.proc.pid))
        request = app.raw("POST", "/v1/residency/cool", {"slot_id": slot})
        started = time.perf_counter()
        burst = asyncio.ensure_future(answers_of(app, [request] * 200))
        await asyncio.sleep(1)
        show("200 cools sent, the status probe held", figures(app.proc.pid))
        status, text, took = app.call("GET", "/api/chat/runs")
        print(f"  GET /api/chat/runs meanwhile: {status} in {took:.3f} s")
        answers = await burst
        ok = sum(a.startswith("HTTP/1.1 200") for a in answers)
        print(f"200 cools: {ok} answered 200 in {time.perf_counter() - started:.3f} s")
        show("after the cools", figures(app.proc.pid))
        gate.write_text("")
        await asyncio.sleep(2)
        show("after the probe answered", figures(app.proc.pid))
    finally:
        app.stop()


async def readiness(exe, home):
    node = shutil.which("node")
    for model in ("one-4bit", "two-4bit"):
        d = home / ".tarnquiver" / "models" / model
        d.mkdir(parents=True)
        (d / "config.json").write_text("{}")
        (d / "fake-server.json").write_text("{}")
    launcher = home / "bin" / "model_server.mjs"
    launcher.parent.mkdir(exist_ok=True)
    launcher.write_text(f"#!{node}\n" + (ROOT / "tests/fakes/model_server.mjs").read_text().split("\n", 1)[1])
    launcher.chmod(0o755)
    status = json.dumps({"healthy": True, "runtime_version": "stand-in", "server_binary": str(launcher),
                         "detail": "the stand-in model server"})
    # Every readiness check takes 3 s.
    tool = tool_script(home, f"if [ \"$*\" = \"models runtime status --json\" ]; then echo '{status}'; exit 0; fi\n"
                             "if [ \"$1\" = runtime ]; then sleep 3; fi\n")
    env = base_env(home, tool)
    env.update({"TARNQUIVER_MLX_VLM_SERVER": str(launcher), "TARNQUIVER_TEST_MEMORY_GB": "64",
                "TARNQUIVER_TEST_FIRST_SLOT_PORT": str(free_port())})
    app = App(exe, home, env)
    try:
        one, two = warm(app, ["one-4bit", "two-4bit"])
        status, text, took = app.call("POST", "/api/chat/completion", {"slot_id": one, "prompt": "hello"})
        print(f"first turn (starts the runtime): {status} in {took:.3f} s")
        show("before", figures(app.proc.pid))
        requests = [app.raw("POST", "/api/chat/completion",
                            {"slot_id": slot, "prompt": f"hello {i}", "session_id": f"r-{slot}-{i}"})
                    for slot in (one, two) for i in range(150)]
        started = time.perf_counter()
        burst = asyncio.ensure_future(answers_of(app, requests))
        await asyncio.sleep(2)
        show("300 turns sent", figures(app.proc.pid))
        answers = await burst
        served = sum(a.startswith("HTTP/1.1 200") and '"status":"ok"' in a for a in answers)
        other = next((a for a in answers if not a.startswith("HTTP/1.1 200")), "")
        print(f"150 completions on each of two slots beside a 3 s check: {served} of 300 served in "
              f"{time.perf_counter() - started:.3f} s {other[:200]}")
        show("after", figures(app.proc.pid))
    finally:
        app.stop()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/debug")
    parser.add_argument("trial", choices=["listings", "cools", "readiness"])
    args = parser.parse_args()
    exe = (ROOT / args.build / "tarnquiver-desktop").resolve()
    home = Path(tempfile.mkdtemp(prefix=f"tq-{args.trial}-"))
    try:
        await {"listings": listings, "cools": cools, "readiness": readiness}[args.trial](exe, home)
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
