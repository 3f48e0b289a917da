"""The built application started headless, as a user would, with a HOME of its own (for the benchmarks)."""

import json
import signal
import subprocess
import time


class HeadlessApp:
    """Runs `exe --headless` with HOME set to `home` and a free port; `base_url` and `token` are read
    from the discovery file the application writes once its server listens."""

    def __init__(self, exe, home, env=None, log=None):
        """`env` replaces the default environment; `log` names a file for standard error."""
        if env is None:
            env = {"HOME": str(home), "PATH": "/usr/bin:/bin", "TARNQUIVER_SERVER_PORT": "0"}
        stderr = open(log, "wb") if log else subprocess.DEVNULL
        self.proc = subprocess.Popen([str(exe), "--headless"], env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=stderr)
        discovery = home / ".tarnquiver" / "desktop-api.json"
        for _ in range(600):
            try:
                doc = json.loads(discovery.read_text())
                if doc.get("base_url") and doc.get("token"):
                    break
            except (OSError, ValueError):
                pass
            if self.proc.poll() is not None:
                raise SystemExit(f"the application exited with status {self.proc.returncode}")
            time.sleep(0.1)
        else:
            raise SystemExit("the application wrote no discovery file")
        self.base_url = doc["base_url"].rstrip("/")
        self.token = doc["token"]

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
