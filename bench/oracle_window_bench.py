#!/usr/bin/env python3
"""An oracle agent's flood of output in the real window: what the application and its web process
hold, and how far the page falls behind the back end.

    bench/oracle_window_bench.py --build build/debug [--line-bytes 1048576] [--seconds 30]

Starts Xvfb and the application with a HOME of its own and the window test's probe, which opens
Evaluations, runs an approved oracle task whose stand-in agent (tests/fakes/oracle-agent.mjs)
writes lines of --line-bytes for --seconds and then its answer, asks for a plain setting while
the flood runs, and waits for the report ("Exit code"). Prints the peaks of the application and
the web process (resident memory sampled every 50 ms), how long after the back end sent its last
record the page showed the report, how late the plain command's reply reached the page, and the
answer the page showed.
"""

import argparse
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_mib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return 0.0


def descendants(pid):
    out = []
    try:
        children = Path(f"/proc/{pid}/task/{pid}/children").read_text().split()
    except OSError:
        return out
    for child in children:
        out.append(int(child))
        out.extend(descendants(int(child)))
    return out


def web_process(pid):
    for child in descendants(pid):
        try:
            if "WebKitWebProcess" in Path(f"/proc/{child}/cmdline").read_text():
                return child
        except OSError:
            pass
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/debug")
    parser.add_argument("--line-bytes", type=int, default=1 << 20)
    parser.add_argument("--seconds", type=float, default=30)
    args = parser.parse_args()
    build = Path(args.build) if Path(args.build).is_absolute() else ROOT / args.build
    exe = (build / "tarnquiver-desktop").resolve()
    home = Path(tempfile.mkdtemp(prefix="tq-oracle-window-"))
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", "1400x1000x24", "-nolisten", "tcp"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    display = ":" + xvfb.stdout.readline().decode().strip()
    try:
        root = home / "workload"
        (root / "oracle-tasks").mkdir(parents=True)
        task_id = "0b9c3f1e-5d7a-4c2b-9e8f-1a2b3c4d5e6f"
        task = {"schema_version": "tarnquiver.oracle_task.v1", "task_id": task_id, "created_at": "2026-01-01T00:00:00Z",
                "kind": "custom", "prompt": "look", "workload_artifact_root": str(root), "inputs": [],
                "constraints": {"max_runtime_seconds": 3600}, "status": "approved",
                "approved_at": "2026-01-01T00:00:00Z"}
        task_path = root / "oracle-tasks" / f"{task_id}.json"
        task_path.write_text(json.dumps(task))
        steps = [{"show": "#/evaluations", "settle_ms": 0},
                 {"fill": "Task file", "text": str(task_path), "timeout_ms": 60000},
                 {"click": "Run task"},
                 {"wait_text": "running", "timeout_ms": 60000},
                 {"id": 900001, "cmd": "get_setting", "args": {"key": "probe.plain"}},
                 {"wait_text": "Exit code", "timeout_ms": 3600000},
                 {"snapshot": str(home / "oracle.png")}]
        runtime = home / "runtime"
        runtime.mkdir()
        runtime.chmod(0o700)
        env = {"HOME": str(home), "PATH": os.environ["PATH"], "DISPLAY": display, "XDG_RUNTIME_DIR": str(runtime),
               "NO_AT_BRIDGE": "1", "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
               "TARNQUIVER_GUI_PROBE": json.dumps(steps), "TARNQUIVER_SERVER_PORT": str(free_port()),
               "TARNQUIVER_CATALOG_URL": f"http://127.0.0.1:{free_port()}/catalog.json",
               "TARNQUIVER_ORACLE_BIN": str(ROOT / "tests/fakes/oracle-agent.mjs"),
               "FAKE_ORACLE_MODE": "flood", "FAKE_ORACLE_LINE_BYTES": str(args.line_bytes),
               "FAKE_ORACLE_FOR_MS": str(int(args.seconds * 1000)), "FAKE_ORACLE_THEN_ANSWER": "1",
               "FAKE_ORACLE_ENDED": str(home / "agent-ended")}
        app = subprocess.Popen([str(exe)], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE)
        marks = {}
        last_record = [0.0, ""]
        records = [0]

        def read_log():
            for raw in app.stderr:
                now = time.monotonic()
                line = raw[:400].decode("utf-8", "replace")
                if line.startswith("tarnquiver probe: channel "):
                    records[0] += 1
                    last_record[0] = now
                    if '"type":"status"' in line:
                        last_record[1] = line.strip()
                    continue
                m = re.match(r"tarnquiver probe: (done (\d+)|reply 900001|step (\d+) failed)", line)
                if m:
                    marks[m.group(1)] = now
                    print(f"  {now - started:7.1f} s  {line.strip()[:160]}", flush=True)

        started = time.monotonic()
        reader = threading.Thread(target=read_log, daemon=True)
        reader.start()
        peak_app = peak_web = 0.0
        web = None
        while app.poll() is None:
            web = web or web_process(app.pid)
            peak_app = max(peak_app, rss_mib(app.pid))
            if web:
                peak_web = max(peak_web, rss_mib(web))
            time.sleep(0.05)
        reader.join(10)
        ended = (home / "agent-ended").read_text() if (home / "agent-ended").exists() else None
        print(f"lines of {args.line_bytes} bytes for {args.seconds} s: exit {app.returncode}; peak resident: "
              f"application {peak_app:.0f} MiB, web process {peak_web:.0f} MiB; {records[0]} channel records")
        clicked = marks.get("done 4")  # the page shows "running": the flood is under way
        replied = marks.get("reply 900001")
        if clicked and replied:
            print(f"  the plain command's reply reached the page {replied - clicked:.1f} s after it was sent")
        shown = marks.get("done 6")
        if shown and last_record[0]:
            print(f"  the report was shown {shown - last_record[0]:.1f} s after the back end's last record "
                  f"({last_record[1][-60:]})")
        print(f"  the agent ended at {ended} (ms since the epoch); snapshot {home / 'oracle.png'}")
    finally:
        xvfb.kill()
        xvfb.wait()


if __name__ == "__main__":
    main()
